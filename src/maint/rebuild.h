// The commands that rewrite whole Squish areas: Purge (drops old messages and the space of deleted
// ones by copying the kept messages into a fresh base), UnToss (each message of an area as a text
// file) and Bad (every message of the BadArea tossed again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "export/outbound.h"

namespace quendal {

struct RunState;
struct AreaSlot;

// What maintainArea does with an area.
enum class MaintainOperation : int { kPurge = 1, kUnToss = 3 };

// The per-area operation of the Purge and UnToss loops: reads the area at position of the area
// index; *.MSG areas, deleted areas and (unless PurgePassThrough) pass-through areas are
// skipped, and so is an area without a data file or whose base cannot be opened.
void maintainArea(RunState& run, size_t position, MaintainOperation operation,
                  PurgeTotals& totals);

// Purges the base open in slot and closes it. The kept messages are copied byte for byte into
// area path + "._qd"/"._qi", which then take the place of the .sqd and .sqi (see
// completeInterruptedPurge); a purge that keeps nothing deletes the base files.
void purgeArea(RunState& run, AreaSlot& slot, PurgeTotals& totals);

// "Total compressing: ..." of a Purge loop, when both totals are not 0.
void reportPurgeTotals(RunState& run, const PurgeTotals& totals);

// Exports every message of the base open in slot as a text file below UnTossDir (a directory per
// written date, files named after the sender), then empties the base with UnTossDir Kill.
void untossArea(RunState& run, AreaSlot& slot);

// The Bad command: every message the BadArea held when it started is tossed again, to the area
// its AREA kludge names (created with AutoCreateFromBad), back to the BadArea, to the DupeArea
// or to the backup packet; then the BadArea keeps only what went back into it.
void retossBadArea(RunState& run);

// At the start of a run: a switch of base files that a killed run began ("purgenote.$$$" in the
// work directory) is completed, so that no base is left with a data file and an index of
// different generations.
void completeInterruptedPurge(RunState& run);
// Writes the purge note for the base at basePath (flushed): its "._qd" and "._qi" are complete and
// take the base's place, or with dropAll the base files are deleted.
void writePurgeNote(RunState& run, const std::string& basePath, bool dropAll);

// Which messages a rewritten base keeps: those for which byIndex(message number, unique id)
// holds and, with days, whose arrival (now when the header has none) is less than days before now.
struct KeepRule {
  std::function<bool(uint32_t number, uint32_t umsgid)> byIndex;
  uint16_t days = 0;
  uint32_t now = 0;  // SquishStamp
};
// Copies the messages of the base open in slot that rule keeps into path + "._qd"/"._qi" and
// puts them in the base's place. before and after are the sizes of both files; done is false when
// the base header was unusable and nothing was done. The slot is closed on return.
struct CompactResult {
  bool done = false;
  uint32_t kept = 0;
  uint64_t before = 0, after = 0;
};
CompactResult compactBase(RunState& run, AreaSlot& slot, const KeepRule& rule);

// What the Purge decision found for the base open in slot: whether it is rewritten, and for the
// modes that mark messages (PurgeAnalyse Improved, PurgeProcents) which ones stay.
struct PurgePlan {
  bool need = false;
  bool marked = false;          // keepMarks decides (modes 2 and 3 with purge days)
  std::vector<bool> keepMarks;  // by message number
  uint32_t removable = 0;       // mode 3: free frames and old messages
};
PurgePlan planPurge(RunState& run, AreaSlot& slot, uint32_t now);

}  // namespace quendal
