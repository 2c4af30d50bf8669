// SEEN-BY and PATH: parsing the lines into chains, loop detection, choosing the links a message
// goes to, completing and sorting the chains and writing the lines for each destination.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "driver/address.h"
#include "message/chains.h"

namespace quendal {

struct RunState;
struct AreaEntry;
class FileHandle;

// Kinds of net/node line.
enum NetNodeKind : int { kSeenByLines = 1, kPathLines = 2 };

inline constexpr std::string_view kSeenByPrefix = "SEEN-BY: ";
inline constexpr std::string_view kPathPrefix = "\001PATH: ";
// A written line never exceeds this many characters before its CR.
inline constexpr size_t kNetNodeLineMax = 76;

// What the SEEN-BY code needs of the area a message belongs to: its own address (the AKA) and
// its links with their marks (opt2 = passive).
struct SeenByArea {
  FtnAddress address;
  std::span<const AddressEntry> links;
};
SeenByArea seenByArea(const AreaEntry& area);

// Offset of the first "SEEN-BY: " that starts a line of text (at its start, or after a CR with
// any LF characters between), or npos. findPath does the same for ^A "PATH: ".
size_t findSeenBy(std::string_view text);
size_t findPath(std::string_view text);

// Parses the net/node entries of a block of SEEN-BY (kSeenByLines) or PATH (kPathLines) lines
// into chain. text starts with the line's prefix; entries equal to skip (the DelFromSeen
// net/node) are left out. Malformed text ends the block. Returns the offset in text where
// parsing stopped.
size_t parseNetNodes(std::string_view text, NetNodeKind kind, NetNodeChain& chain,
                     NetNodeEntry skip);
// The same into the SEEN-BY or PATH chain of the instance which, with DelFromSeen.
size_t parseNetNodes(RunState& run, std::string_view text, NetNodeKind kind, MessageInstance which);

// The full merge for packetMessage (kPacket, tossing) or baseMessage (kBase, exporting): parses
// seenByText (from the first SEEN-BY line to the end of the text; empty when there is none) and
// the PATH block after it, marks a PATH loop (kPacket only: run.messages.dupeState becomes
// DupeState::kPathLoop), appends the links that get the message to forwardTo, completes SEEN-BY and
// PATH with them, AddToSeen and the area's address, and sorts SEEN-BY.
void mergeSeenBy(RunState& run, std::string_view seenByText, MessageInstance which,
                 const SeenByArea& area);

// Sorts ascending by net, then node; equal entries stay.
void sortNetNodes(NetNodeChain& chain);

// Appends the chain as "SEEN-BY:" lines (kSeenByLines) or ^A "PATH:" lines (kPathLines), each
// ended by CR and at most 76 characters long; a net is written only where it changes and at the
// start of every line. An empty chain writes nothing.
void writeNetNodes(std::string& out, const NetNodeChain& chain, NetNodeKind kind);
void writeNetNodes(RunState& run, const FileHandle& file, const NetNodeChain& chain,
                   NetNodeKind kind);

// A DomainGate rule with flag S that matched the message for the link: SEEN-BY and PATH are
// rebuilt for the gate's zone.
struct DomainGateSeenBy {
  FtnAddress packetOrig;  // the origin address of the packet being written
  FtnAddress gateAka;     // the address used as ours for this message
};

// Appends the SEEN-BY and PATH lines meant for one destination link of the message in the
// instance which: the gate's lines, the tiny lines (TinySeenBys), the full chains (link in the
// area's zone), or for another zone the ZoneGate rule's SEEN-BY and, with PreservePath, the PATH.
void writeControlFor(RunState& run, std::string& out, const FtnAddress& link, MessageInstance which,
                     const SeenByArea& area, const DomainGateSeenBy* gate = nullptr);

}  // namespace quendal
