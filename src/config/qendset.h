// Loading the configuration of a run: the three configuration files and the derived settings.
#pragma once

#include "driver/runstate.h"

namespace quendal {

// Reads quendal.cfg (with its includes), compress.cfg and, with PackNetmail, route.cfg;
// builds the compiled configuration files and derives directories and defaults. Every failure
// ends the run through fatalExit.
void loadConfiguration(RunState& run);

// The last step of loadConfiguration: derives the outbound staging directory, WorkOutbound and
// WorkDir, and creates every configured directory that must exist before a phase runs.
void createConfiguredDirectories(RunState& run);

}  // namespace quendal
