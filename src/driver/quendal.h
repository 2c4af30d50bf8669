// The program entry and the run driver: command line, start of the run, phases in fixed order.
#pragma once

#include <string>
#include <vector>

#include "driver/runstate.h"

namespace quendal {

// Runs the whole program for an argument vector (argv[0] included). Returns only by throwing
// RunEnded from fatalExit.
[[noreturn]] void runDriver(RunState& run, const std::vector<std::string>& args);

// Steps 1-9 of the start: banner, program directory, null device, keys and commands.
// Exposed for tests; ends the run with reason 10 when no command is given.
void readCommandLine(RunState& run, const std::vector<std::string>& args);

// The version text of this build.
std::string versionText();

// Resolves a configured file name against the program directory and checks that it exists:
// 1 (with a warning) when it does not, otherwise 0 with the resolved name stored back.
int checkConfiguredFile(RunState& run, std::string& setting);

}  // namespace quendal
