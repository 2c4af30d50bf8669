// The packet writer: appends one message of a message instance to one outbound packet, with the
// packet header when the packet is new, the per-link and per-rule changes of the message, the
// SEEN-BY and PATH lines meant for the link, and the terminator after every message.
#pragma once

#include "driver/address.h"
#include "export/outbound.h"

namespace quendal {

struct RunState;
struct AreaEntry;
struct DomainGateRule;
struct MessageHeader;

// How a DomainGate rule's area mask is compared: the writer takes the part before the first "*"
// as a prefix of the tag; the link distribution matches masks with "*" or "?" as wildcards.
enum class GateAreaTest { kPrefix, kWildcard };

// The first DomainGate rule that matches a message from origin h (its origZone, origNet,
// origNode, origPoint) in area (null: no area, e.g. netmail: only rules for every area match)
// written to the link dest; nullptr when none does.
const DomainGateRule* findDomainGate(const RunState& run, const MessageHeader& h,
                                     const AreaEntry* area, const FtnAddress& dest,
                                     GateAreaTest test);

// The AKA a rule with flag H gives a message from origPoint to dest: the rule's gate address
// (a point of 0xFFFF taken from origPoint); without one, the first of our AKAs with dest's zone
// (when both points are 0) or with dest's zone, net and node, else our first AKA.
FtnAddress gateAkaFor(const RunState& run, const DomainGateRule& rule, uint16_t origPoint,
                      const FtnAddress& dest);

// Appends the message of kind to packet, whose file is open for reading and writing; packet.dest
// is the link the message is written for. area is the area of an echomail message (kTossed,
// kExported; its links and own address give the SEEN-BY and PATH lines) and may be null for
// kNetmail and kVerbatim. A new packet (hasHeader false) gets its header first; otherwise the
// message overwrites the 2-byte terminator. After the message the packet ends with a terminator
// again and is flushed (unless Kamikadze), so the file is a valid packet between any two calls.
// The message in memory is left as it was, so the caller can write it to the next link. The files
// of run.messages.attachList are listed in the packet's companion list ("*.ouf"); the caller
// empties the list once the message went to its last packet, so every link gets the files.
// Write errors end the run through the file layer.
void writeMessageToPacket(RunState& run, OutboundPacket& packet, PacketMessageKind kind,
                          const AreaEntry* area);

}  // namespace quendal
