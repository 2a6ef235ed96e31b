// The set-up of every fuzz target, as libFuzzer (or replay_main) runs it
// before the first input: the library is initialised first, as the module's
// import and the command line's start initialise it; then a target's own
// set-up, when it has one.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "util/process_init.h"

extern "C" __attribute__((weak)) int korvex_fuzz_setup(int* argc, char*** argv);

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  try {
    korvex::init_library();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz: the library could not be initialised: %s\n", e.what());
    std::exit(1);
  }
  return korvex_fuzz_setup != nullptr ? korvex_fuzz_setup(argc, argv) : 0;
}
