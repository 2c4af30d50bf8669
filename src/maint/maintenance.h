// The maintenance commands as the run driver uses them.
#pragma once

namespace quendal {

struct RunState;

// The Link phase (Link, LinkF): the area loop in link mode over the echo log (every area without
// one).
void runLink(RunState& run);

}  // namespace quendal
