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
// unless the run purges or a rescan reads a message that was never exported (it stays pending
// for the area's other links). During a rescan or a purge no magic number is computed.
// baseMessage.text is the control-information block ending in its NUL (nothing when the message
// has none), then the message text up to its first NUL; header.body is the offset of that text,
// bodyLength its length, textLength the size of the whole, and seenByOffset the offset of its
// SEEN-BY block in the whole (textLength when it has none).
int readSquishMessage(RunState& run, AreaSlot& slot, uint32_t number);

// What loadSquishMessage found besides its result, and the mark it leaves to markSquishMessage.
struct SquishMessageRead {
  // baseMessage holds the message. A result of kReadNew or kReadScanned comes with or without
  // it: a message the area does not export (one of a single link's own) is not read.
  bool loaded = false;
  uint32_t attr = 0;  // the 32-bit attribute word as read
  // The word the message carries once handled: attr with the scanned bit (and for a local
  // message the sent bit) as readSquishMessage marks it, or attr when it stays as it is.
  uint32_t markedAttr = 0;
  uint32_t frameOffset = 0;  // of its index record
  uint32_t umsgid = 0;       // the unique id of its index record
  uint32_t indexHash = 0;    // the hash word of its index record
};
// readSquishMessage without its write: loads the message and works out its mark, which
// markSquishMessage writes once the message went out, so that a run killed in between finds the
// message unmarked.
int loadSquishMessage(RunState& run, AreaSlot& slot, uint32_t number, SquishMessageRead& read);
// Writes read.markedAttr into the message's header when it differs from read.attr (every other
// bit of the word is kept) and flushes the base.
void markSquishMessage(RunState& run, AreaSlot& slot, const SquishMessageRead& read);

// A rescan runs: the ReScan command or an Echo Manager rescan (run.rescan).
bool rescanRunning(const RunState& run);

}  // namespace quendal
