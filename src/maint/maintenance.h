// The maintenance commands as the run driver uses them.
#pragma once

namespace quendal {

struct RunState;

// Fills the area loop's maintenance operations (run.outbound.areaLoop): link, purge, untoss and
// the Purge totals report.
void installMaintenance(RunState& run);

// The Link phase (Link, LinkF): the area loop in link mode over the echo log (every area without
// one).
void runLink(RunState& run);
// The Purge phase: the area loop in purge mode over the echo log (every area without one); bases
// a slot holds are closed first, since a purge replaces their files.
void runPurge(RunState& run);
// The UnToss phase: the area loop in untoss mode, as Purge.
void runUnToss(RunState& run);
// The Bad phase: the BadArea tossed again.
void runBad(RunState& run);

}  // namespace quendal
