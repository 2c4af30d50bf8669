// The Squish reader of the exporter: loads one message of an open base into baseMessage, decides
// whether it needs exporting, and marks it as scanned in the base.
#pragma once

#include <cstdint>

namespace quendal {

struct RunState;
struct AreaSlot;

// Results of readSquishMessage.
enum SquishReadResult : int {
  kReadNew = 0,        // read; it had not been exported
  kReadScanned = 1,    // it had been scanned already (it may or may not have been read)
  kReadDamaged = -1,   // the frame at its index record is not a message frame
  kReadEmptySlot = -2  // the index record has frame offset 0
};

// Loads message number (0-based position in the index) of the base open in slot into
// run.messages.baseMessage: header, control lines (scanned with the AREA line of the area and,
// for a local message, our TID line), text, SEEN-BY and PATH (merged against the area, which
// fills its forwardTo list). A message is read only when (the area has more than one link or the
// message is local) and (it is not scanned or run.rescan is set), or when the run purges, retosses
// the BadArea or untosses. A read message is marked scanned (local ones also sent) in the base,
// unless the run purges. During a rescan or a purge nothing is added to the duplicate ring.
int readSquishMessage(RunState& run, AreaSlot& slot, uint32_t number);

}  // namespace quendal
