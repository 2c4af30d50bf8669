// The outbound packet files of a run (types only; the operations are in export/packets.h and
// export/buftopkt.h). RunState holds one OutboundWork.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/address.h"
#include "driver/lowlevel.h"
#include "message/notecodec.h"

namespace quendal {

struct RunState;

// Which message a packet write takes, and how it is treated.
enum class PacketMessageKind : int {
  kTossed = 1,    // packetMessage: inbound echomail forwarded to links while tossing
  kExported = 2,  // baseMessage: echomail exported from a Squish base
  kNetmail = 3,   // netmailMessage: netmail packed from a *.MSG area (gets a Via line)
  kVerbatim = 4,  // packetMessage: an unchanged copy (attribute word, date, SEEN-BY and PATH kept)
};

// One packet file known to the run. Records are appended to OutboundWork::packetList and never
// removed singly, so a reference to one stays valid until closeAllPackets.
struct OutboundPacket {
  static constexpr size_t kPasswordSize = 8;

  std::string path;  // full path of the packet file
  FtnAddress orig;   // the AKA written as the packet's origin
  FtnAddress dest;   // the link the packet is for (0:0/0.0: a record that holds no file)
  FileHandle file;   // open for reading and writing while the packet takes messages
  bool hasHeader = false;  // the file holds a packet header and its terminator
  bool full = false;       // reached its size limit: takes no further message
  bool sent = false;       // packed and attached for the mailer
  bool asIs = false;       // a plain file sent to the link as it is, not a packet
  bool gateFixed = false;  // orig was fixed by a DomainGate rule with flag H: matched by dest alone
  std::array<char, kPasswordSize> password{};  // NUL-padded; all zero: none
  // Bytes in the file: header, messages and the 2-byte terminator (0 while the file does not
  // exist). Kept up to date by every write, so that no write asks the system for it.
  uint64_t length = 0;

  bool isOpen() const { return file.isOpen(); }
};

// Where a message is about to be written: a packet's path and its length before the write. A
// run killed while the message is written cuts each packet back to this length (0: the packet
// was made for the message and is removed).
struct PacketMark {
  std::string path;
  uint64_t length = 0;
};

// The marks of a note: their number (16-bit), then each path and length (64-bit).
inline void writeMarks(NoteWriter& out, const std::vector<PacketMark>& marks) {
  const size_t count = std::min<size_t>(marks.size(), UINT16_MAX);
  out.u16(static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    out.text(marks[i].path);
    out.u64(marks[i].length);
  }
}
inline bool readMarks(NoteReader& in, std::vector<PacketMark>& marks) {
  uint16_t count = 0;
  if (!in.u16(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    PacketMark mark;
    if (!in.text(mark.path) || !in.u64(mark.length)) return false;
    marks.push_back(std::move(mark));
  }
  return true;
}

// The bytes of the purged bases before and after, summed over one Purge loop.
struct PurgeTotals {
  uint64_t before = 0, after = 0;
};

// The per-area operations of the maintenance commands in the area loop (the maintenance
// subsystem fills them in; an empty one visits nothing), and the Purge loop's closing report.
struct AreaLoopHooks {
  std::function<void(RunState& run, size_t position)> link;
  std::function<void(RunState& run, size_t position, PurgeTotals& totals)> purge;
  std::function<void(RunState& run, size_t position, PurgeTotals& totals)> untoss;
  std::function<void(RunState& run, const PurgeTotals& totals)> reportPurge;
};

// The outbound state of a run.
struct OutboundWork {
  AreaLoopHooks areaLoop;
  std::vector<std::unique_ptr<OutboundPacket>> packetList;
  // Grows at every createPacket call, once more per name tried, and once per packet taken over;
  // the unique packet names are made from the time plus this counter.
  uint16_t packetSerial = 0;
  // The last packet name handed out (its 8 hexadecimal digits as a number), read once from the
  // work directory: names keep growing from one run to the next.
  uint32_t lastName = 0;
  bool lastNameRead = false;
  // A message was written to a packet in this phase.
  bool exported = false;
  // Upper-case tags of the areas whose pending local messages were exported in this run while
  // tossing (In and Out together): each area is exported once, before its first tossed message.
  std::unordered_set<std::string> exportedAreas;
  // The packets this run wrote and closed, with their lengths: taken over again in a later pass,
  // they need no check for a message cut short.
  std::unordered_map<std::string, uint64_t> closedSound;
  // The export note "scannote.$$$", open while an export writes it.
  FileHandle exportNote;
};

}  // namespace quendal
