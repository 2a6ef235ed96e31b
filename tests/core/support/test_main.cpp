// The main of every C++ test program: the library is initialised first, as
// the module's import and the command line's start initialise it, so the
// tests see what a program sees.

#include <gtest/gtest.h>

#include "util/process_init.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  korvex::init_library();
  return RUN_ALL_TESTS();
}
