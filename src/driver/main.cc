// The process entry: one RunState, the run driver, and the status the run ended with.
#include <string>
#include <vector>

#include "driver/control.h"
#include "driver/quendal.h"

int main(int argc, char** argv) {
  quendal::RunState run;
  try {
    quendal::runDriver(run, std::vector<std::string>(argv, argv + argc));
  } catch (const quendal::RunEnded& end) {
    return end.status;
  }
}
