// The main of every benchmark program: the library is initialised first,
// as the module's import and the command line's start initialise it.

#include <benchmark/benchmark.h>

#include "util/process_init.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korvex::init_library();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
