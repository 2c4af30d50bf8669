// Writing messages into Squish bases: the maximum-count rule, frame reuse, the frame and
// message headers, the control information, the text, the base header and the index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "squish/areaslots.h"

namespace quendal {

struct RunState;

// The text of a BadArea reason ("Unknown area" ...); empty for kNone.
std::string_view badReasonText(BadReason reason);

// Which message buffer storeMessage stores.
enum class StoreSource {
  kPacket,  // run.messages.packetMessage: tossed, carbon-copied or posted
  kBase,    // run.messages.baseMessage: read from a base (Purge, Bad)
};

// What one store needs to know besides the message; every field keeps its default unless the
// caller's case needs it.
struct StoreOptions {
  bool areaKnown = false;                  // the AREA line named the area the message is stored in
  bool isCarbon = false;                   // a carbon copy: forwardText is written before the text
  bool keepLocal = false;                  // posting: the local attribute is kept
  bool touchEchoSemaphore = false;         // posting: create EchoMailSemaphore after writing
  BadReason badReason = BadReason::kNone;  // for a message stored in the BadArea
  std::string postTrailer;  // posting: tear line and Origin line written after the text
  std::string forwardText;  // the expanded ForwardString of a carbon copy
  // Posting: orig and dest are taken from here instead of the message header.
  bool explicitAddresses = false;
  FtnAddress orig, dest;
  // Of baseMessage, as read from its base: the 32-bit attribute word and the unique id. Purge
  // keeps the attribute bits above the low word and the unique id of the copied message.
  uint32_t baseAttr = 0;
  uint32_t baseUmsgid = 0;
  // The tosser's checkpoints: the frame is written at once, the base header, the index record
  // and the link of the previous frame wait in memory for the next checkpoint. Only for a store
  // that storesByAppend allows.
  bool deferCommit = false;
};

// Whether the next store into slot can append at the end of its base without removing a
// message (the maximum count) or reusing a free frame, into a base held locked: the stores a
// checkpoint may defer.
bool storesByAppend(const RunState& run, const AreaSlot& slot);

// Appends the message of source to the open base of slot. Returns 0 when stored; -1 when the
// base is damaged (reported as such; nothing was changed and the caller must save the message
// to the backup packet); -2 when the slot has no base to write to (not open, locked, or a
// pass-through base left uncreated; the caller saves the message to the backup packet too).
// Write errors end the run. Costs a bounded number of writes whatever the size of the base:
// one for the message frame, one per changed neighbour frame header, one for the base header
// and one or two for the index; a deferred store (deferCommit) writes the frame alone, and the
// link of the previous frame after each checkpoint.
int storeMessage(RunState& run, AreaSlot& slot, StoreSource source,
                 const StoreOptions& options = {});

// Appends tag and CR LF to the open echolog file unless a word of the file already names it
// (same length, letter case ignored). Nothing when no echolog is open.
void appendEchologTag(RunState& run, std::string_view tag);

}  // namespace quendal
