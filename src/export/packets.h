// Outbound packet files: the run's packet list, unique packet names, packets of earlier runs taken
// over (and cut back to their last whole message), the distribution of one message to the
// packets of the links that are to receive it, and closing them all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/address.h"
#include "export/outbound.h"

namespace quendal {

struct RunState;
struct AreaEntry;

// Appends an empty record to the packet list and returns it.
OutboundPacket& addPacketRecord(RunState& run);

// A new packet record for link: a unique name in the work outbound ("%08x.out" from the time and
// packetSerial), orig per aka (for a netmail area, area null or of kind netmail, the AKA is chosen
// from our addresses against link instead), the link's packet password when its Link line asks
// for it. The file is not created.
OutboundPacket& createPacket(RunState& run, const FtnAddress& link, const FtnAddress& aka,
                             const AreaEntry* area);

// Closes every open packet file and empties the list.
void closeAllPackets(RunState& run);

// The length of the valid part of a packet: its header and its whole packed messages, before
// the terminator (or where a torn message begins). 0 when the header itself is incomplete. The
// packet of size bytes is read through read (bytes at an offset into out; the count read) in
// pieces, so a packet of any size takes little memory.
using PacketReadAt = std::function<size_t(uint64_t at, char* out, size_t length)>;
uint64_t wholeMessagesEnd(uint64_t size, const PacketReadAt& read);
uint64_t wholeMessagesEnd(std::string_view packet);

// Takes over the packet files of directory (with its separator) that match mask: zero-length
// files are deleted, packets from one of our AKAs become records (cut back to their last whole
// message and terminated first, so that appending to them is safe), others stay untouched.
void adoptLeftoverPackets(RunState& run, const std::string& directory, std::string_view mask);

// When the packet list is empty: adopts the "*.out" and "*.pkt" files of the work outbound, then
// those of the outbound staging directory.
void collectOutbound(RunState& run);

// Deletes every zero-length "*.out" file of the work outbound.
void removeEmptyPackets(RunState& run);

// The packets the message of kind (kTossed: packetMessage, kExported: baseMessage) will be
// written to by distributeToLinks for area: for each link in its forwardTo list the record it
// goes to (created, without its file, when there is none), with the record's length now.
std::vector<PacketMark> planPackets(RunState& run, PacketMessageKind kind, const AreaEntry& area);

// Writes the message of kind to the packets of the links of area that are in its forwardTo list
// (during a rescan only to run.commandNode), opening at most ExportStyle packet files at a time,
// and counts it as sent when it was written anywhere.
void distributeToLinks(RunState& run, PacketMessageKind kind, const AreaEntry& area);

// The packet netmail for target goes to: one of the list that is neither full nor sent with
// target as its destination, else a new record (without its file) whose AKA is chosen for target
// from our addresses.
OutboundPacket& netmailRecordFor(RunState& run, const FtnAddress& target);
// Writes netmailMessage (with its Via line) to packet, opening its file first and closing it
// after; a packet that reaches its size limit with the message takes no further one.
void writeNetmailTo(RunState& run, OutboundPacket& packet);

// Cuts the packet files of marks back to their lengths (a mark of length 0: the file is deleted),
// ending each with a terminator: undoes the writes of a message whose handling was interrupted.
void cutBackPackets(RunState& run, const std::vector<PacketMark>& marks);

}  // namespace quendal
