// Test tool: sleeps the given number of seconds and exits 0. End-to-end tests run it as an
// operator command to keep a run busy for a while.
#include <cstdlib>

#include "platform/platform.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
  quendal::platform::sleepMillis(static_cast<unsigned>(seconds) * 1000);
  return 0;
}
