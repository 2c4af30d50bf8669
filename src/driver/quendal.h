// The program entry and the run driver: command line, start of the run, phases in fixed order.
#pragma once

#include <string>
#include <vector>

#include "driver/runstate.h"

namespace quendal {

// Runs the whole program for an argument vector (argv[0] included). Returns only by throwing
// RunEnded from fatalExit.
[[noreturn]] void runDriver(RunState& run, const std::vector<std::string>& args);

// The start of the run: banner, program directory, null device, keys and commands. Exposed for
// tests; ends the run with Reason::kUsage when no command is given.
void readCommandLine(RunState& run, const std::vector<std::string>& args);

// The version text of this build.
std::string versionText();

}  // namespace quendal
