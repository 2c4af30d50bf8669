// The area loop shared by Out (export), Link, Purge and UnToss, the export of one Squish area
// from its high-water mark, and the echo log through which the tosser, Post and the Echo Manager
// name the areas that received new mail.
#pragma once

#include <cstddef>
#include <string_view>

namespace quendal {

struct RunState;
struct AreaSlot;

// What the area loop does in each area.
enum class ScanMode : int { kScan = 1, kLink = 2, kPurge = 3, kUnToss = 5 };

// Visits the areas named by maskOrLog: the words of the open echo log (run.echologFile) when
// the run has one, else the areas whose tags match maskOrLog as a mask; with maskOrLog empty (and
// no ReScan, Serv or Hand) every area in list order. Takes over leftover packets first and closes
// every packet at the end.
void scanAreas(RunState& run, std::string_view maskOrLog, ScanMode mode);

// Exports the area at position of the area index (mode kScan).
void scanOneArea(RunState& run, size_t position);

// The export loop over the base open in slot: from the message after the high-water mark (from
// the first one during a rescan or with -s) to the last, each new message (every message during a
// rescan) distributed to the area's links and then marked scanned; outside a rescan the mark
// moves on after each message.
void scanSquishArea(RunState& run, AreaSlot& slot);

// While tossing with export: the pending local messages of the area open in slot are exported once
// per run, before its first tossed message. The message being tossed (packetMessage and the
// scanner's shared fields) is left as it was. Only echo areas with links are scanned.
void exportPendingOnce(RunState& run, AreaSlot& slot);

}  // namespace quendal
