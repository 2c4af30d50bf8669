// The Squish tests' main(): with --hold-base=PATH,SECONDS the program is the other process
// that holds a base (the byte-0 lock on POSIX, a deny-write open on Win32).
#include <gtest/gtest.h>

#include "squish/squish_test_child.h"

int main(int argc, char** argv) {
  if (argc >= 2) {
    if (auto status = quendal::testing::runSquishChild(argv[1])) return *status;
  }
  quendal::testing::squishTestProgram() = std::filesystem::absolute(argv[0]).string();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
