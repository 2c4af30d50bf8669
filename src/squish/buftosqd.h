// Writing messages into Squish bases: the maximum-count rule, frame reuse, the frame and
// message headers, the control information, the text, the base header and the index.
#pragma once

#include <cstdint>
#include <string_view>

#include "squish/areaslots.h"

namespace quendal {

struct RunState;

// The text of a BadArea reason ("Unknown area" ...); empty for kNone.
std::string_view badReasonText(BadReason reason);

// Appends the message of source (1 packetMessage, otherwise baseMessage) to the open base of
// slot, with the caller's options in run.areaSlots.store. Returns 0 when stored; -1 when the
// base is damaged (reported as such; nothing was changed and the caller must save the message
// to the backup packet); -2 when the slot has no base to write to (not open, locked, or a
// pass-through base left uncreated; the caller saves the message to the backup packet too).
// Write errors end the run. Costs a bounded number of writes whatever the size of the base:
// one for the message frame, one per changed neighbour frame header, one for the base header
// and one or two for the index.
int storeMessage(RunState& run, AreaSlot& slot, int source);

// Appends tag and CR LF to the open echolog file unless a word of the file already names it
// (same length, letter case ignored). Nothing when no echolog is open.
void appendEchologTag(RunState& run, std::string_view tag);

}  // namespace quendal
