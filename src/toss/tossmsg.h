// The tosser: where one message read from a packet goes (netmail directory, its echo area, the
// BadArea, the DupeArea, the backup packet or nowhere) and its carbon copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "squish/areaslots.h"

namespace quendal {

struct RunState;

// Handles the message in packetMessage and releases its chains; called once per packed message
// by the packet reader. Netmail for one of our addresses (all four parts) becomes a *.MSG file
// in the inbound netmail directory, other netmail a *.MSG file with the in-transit bit in the
// outbound netmail directory. Echomail is checked in a fixed order (deleted, unknown, locked,
// read-only and insecure areas, duplicates and PATH loops) and stored in its area, the BadArea,
// the DupeArea or the backup packet "qdbackup.tkp"; deleted areas and killed dupes drop it with
// a log line. Ends the run with Reason::kEmergency when the open area is not the message's.
void tossMessage(RunState& run);

// Stores the echomail message of packetMessage that passed every check: counts it, makes its
// carbon copies and stores it in currentArea unless a move rule took it or the area is
// pass-through while In and Out run together. Without fromToss only the carbon copies are made (the
// copies of netmail, which is not stored in an area). A damaged base sends the message to the
// backup packet.
void tossToArea(RunState& run, bool fromToss);

// Stores packetMessage in the BadArea with reason; a locked or damaged BadArea sends it to the
// backup packet instead. The bad counter grows by 1.
void sendToBad(RunState& run, BadReason reason);

// Stores packetMessage in the DupeArea (opened on demand when KillDupes kept it closed); a
// locked or damaged DupeArea sends it to the backup packet instead. reason is the text of the
// log line ("CRC32 match" or "@PATH loop").
void sendToDupe(RunState& run, std::string_view reason);

// Runs the carbon-copy rules on the message of packetMessage as if it were tossed into the area
// of tag. Returns true when a move rule took the message (its copy is in the rule's target area).
bool applyCarbonRules(RunState& run, std::string_view tag, bool passThrough, bool fromToss);

// Forwards the message to the links in forwardTo while In and Out run together. The outbound
// packet writer is not built yet, so this forwards nothing; the run driver tosses In and Out as
// In alone until it exists, so that the messages stay unscanned for the Out scan.
void forwardToLinks(RunState& run);

// Fills the tosser's hooks: run.toss.hooks (tossMessage, currentArea, closeCurrentArea) and the
// netmail hooks of run.messages.hooks (carbonNetmail, netmailToDupeArea).
void installTosser(RunState& run);

// The store note "tossnote.$$$" in the work directory, written before a message whose magic
// number entered its area's ring is stored: the area, the unique id of the base's last message
// before the store, and the magic number.
struct StoreNote {
  static constexpr size_t kFixedSize = 10;  // the fields before the tag
  uint32_t magic = 0;
  uint32_t lastUmsgid = 0;
  std::string tag;
};
// The note's bytes: magic and last unique id (32-bit little-endian), tag length (16-bit), tag.
std::vector<uint8_t> encodeStoreNote(const StoreNote& note);
// nullopt when the bytes are shorter than the note they announce.
std::optional<StoreNote> decodeStoreNote(std::span<const uint8_t> bytes);

// Before tossing: when the last run was killed between storing a message and writing its
// duplicate ring entry, the entry is added now (from the store note the run left behind).
void completeInterruptedStore(RunState& run);
// After tossing: the store note is closed and deleted.
void finishStoreNotes(RunState& run);

}  // namespace quendal
