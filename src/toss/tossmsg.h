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

#include "export/outbound.h"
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
// Returns true when the store was deferred to the next checkpoint.
bool tossToArea(RunState& run, bool fromToss);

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

// Forwards the message in packetMessage to the links of the current area in its forwardTo list
// while In and Out run together (through the export subsystem's hooks in run.toss.hooks).
void forwardToLinks(RunState& run);

// Whether this run's toss defers the writes of plain appends to checkpoints: In without Out and
// without Bad, no carbon-copy rules, bases held locked (not NoLock) and kept open between
// messages (parked).
bool checkpointsStores(const RunState& run);

// The checkpoint "checkpnt.$$$" (work directory): the writes that bring every held base and
// duplicate ring up to the messages stored so far, the progress of the packet being read and
// the packets read to their end, written whole under another name and then renamed into place;
// then the writes are made and the finished packets deleted (those that cannot be are left in
// run.toss.undeletedPackets). The file stays until the next checkpoint replaces it or a note
// written at once (tossnote.$$$) takes over: a run killed meanwhile is completed from it by
// redoCheckpoint.
void checkpointToss(RunState& run);
// At the start of a run: redoes the writes of a checkpoint file a killed run left, deletes the
// packets it names as finished, and turns its progress into the store note, so that the toss
// goes on from there; the file is then deleted. Before any base is opened.
void redoCheckpoint(RunState& run);

// Fills the tosser's hooks: run.toss.hooks (tossMessage, currentArea, closeCurrentArea) and the
// netmail hooks of run.messages.hooks (carbonNetmail, netmailToDupeArea).
void installTosser(RunState& run);

// The store note "tossnote.$$$" in the work directory, written before a message is stored (when
// its magic number entered its area's ring, or while In and Out run together, or into the
// BadArea or the DupeArea): the area, the unique id of the base's last message before the store,
// the magic number (0: none entered a ring), and the progress of the inbound packet: which packed
// message the note is about, where the next one starts, and the outbound packets the message is
// forwarded to with their lengths before it.
struct StoreNote {
  static constexpr size_t kFixedSize = 10;  // the fields before the tag
  uint32_t magic = 0;
  uint32_t lastUmsgid = 0;
  std::string tag;
  std::string packet;  // empty: the note carries no progress
  long long packetSize = 0;
  uint32_t messageOffset = 0;
  uint32_t nextOffset = 0;
  std::vector<PacketMark> marks;
  // Netmail: the *.MSG file the message is written to; it was handled once that file exists.
  std::string netmailFile;
};
// The note's bytes: magic and last unique id (32-bit little-endian), tag length (16-bit), tag;
// then, with progress, "QPRG", the packet path (16-bit length and text), its size (64-bit), the
// two offsets (32-bit), the number of marks (16-bit) and each mark's path and length (64-bit),
// the netmail file (16-bit length and text), and a CRC-32 of every byte before it.
std::vector<uint8_t> encodeStoreNote(const StoreNote& note);
// nullopt when the bytes are shorter than the note they announce; a progress part that is torn
// (its CRC does not match) is left out.
std::optional<StoreNote> decodeStoreNote(std::span<const uint8_t> bytes);

// Before tossing: when the last run was killed between storing a message and writing its
// duplicate ring entry, the entry is added now (from the store note the run left behind). When
// the note carries progress, the packet it names goes on with the message after the noted one if
// that message was stored, else with the noted message itself, after the packets it was being
// forwarded to are cut back to where they stood before it (run.toss.resume).
void completeInterruptedStore(RunState& run);
// After tossing: the store note is closed and deleted.
void finishStoreNotes(RunState& run);

}  // namespace quendal
