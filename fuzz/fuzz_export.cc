// Fuzz target of the exporter's readers of outside input: a Squish base of an echo area as a
// message editor or another program might have left it, and a packet an earlier run left in the
// work outbound.
//
// Input: first byte settings; a 32-bit little-endian length and that many bytes of .sqd; another
// 32-bit length and that many bytes of .sqi; the rest, when there is any, is a leftover packet in
// the work outbound whose header origin is patched to one of our addresses.
//
// One run takes over the leftover packet, exports the base of an echo area with three links and
// forwards one tossed message to the area's links; a second run exports the same base again.
// No input may end a run, and no export moves the base's high-water mark back. After each run
// every packet in the work outbound is whole (its whole messages, then the two-byte terminator
// and nothing after it), but for a leftover packet that was not ours to take over, which stays
// as it was. The second run writes nothing: a message goes out once (a rescan writes only to the
// link it is for).
//
// Seeds (corpus/export): made once by a throwaway Python script that laid out each input byte by
// byte as described above. The bases are as another Squish program writes them (a 256-byte
// header, 28-byte frame headers, message frames chained in index order, index records with the
// To-name hash): messages from the uplink with SEEN-BY and PATH lines, a local message, one
// already scanned, the high-water mark after the first message, a free frame, 32-byte frame
// headers, an index record that points into the middle of a frame, or no base at all. Some are
// followed by a leftover packet (2+, 2.2 or 2.0 header): whole, cut short in its second message,
// with garbage after its terminator, a header alone, or shorter than a header. Each file name
// says what it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "config/areas.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/runstate.h"
#include "export/outbound.h"
#include "export/packets.h"
#include "export/scanbase.h"
#include "export/scannote.h"
#include "fuzz_support.h"
#include "message/chains.h"
#include "message/kludges.h"
#include "message/seenby.h"
#include "squish/qendsqd.h"
#include "toss/headers.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

using fuzz::check;
using fuzz::writeFile;
using fuzz::readFile;

// Settings bits of the first input byte.
constexpr uint8_t kSecondRunRescans = 0x01;   // the second run is a rescan for kRescanned
constexpr uint8_t kScanAll = 0x02;            // -s: from the first message, not the mark
constexpr uint8_t kSafeExport = 0x04;         // ExportStyle 1
constexpr uint8_t kSmallPackets = 0x08;       // MaxPktSize 600: packets fill up
constexpr uint8_t kLeftoverToLink = 0x10;     // the leftover is addressed to kRescanned
constexpr uint8_t kDupeRing = 0x20;           // the area keeps a duplicate ring
constexpr uint8_t kLeftoverFromPoint = 0x40;  // the leftover comes from our point AKA
constexpr uint8_t kLeftoverPkt = 0x80;        // the leftover is a "*.pkt", not a "*.out"

constexpr FtnAddress kOurNode{2, 5020, 100, 0};
constexpr FtnAddress kOurPoint{2, 5021, 7, 3};
constexpr FtnAddress kUplink{2, 5020, 1, 0};
constexpr FtnAddress kRescanned{2, 5020, 10, 0};
constexpr FtnAddress kDownlink{2, 5020, 20, 0};
constexpr std::string_view kTag = "FUZZ.ECHO";

struct Paths {
  fs::path root, base, outbound, staging;
};

const Paths& paths() {
  static const fuzz::ScratchDirectory dir("export");
  static const Paths p{dir.path(), dir.path() / "echo", dir.path() / "out",
                       dir.path() / "outbound.sq"};
  return p;
}

// The packet files of the work outbound by name, with their bytes.
std::map<std::string, std::string> outboundPackets() {
  std::map<std::string, std::string> packets;
  for (const auto& entry : fs::directory_iterator(paths().outbound)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".out" || extension == ".pkt")
      packets[entry.path().filename().string()] = readFile(entry.path());
  }
  return packets;
}

// What the previous input left is gone: no base, packet, ring or note of it stays.
void clearScratch() {
  const Paths& p = paths();
  std::error_code ignored;
  fs::remove_all(p.outbound, ignored);
  fs::remove_all(p.staging, ignored);
  for (const char* extension : {".sqd", ".sqi", ".sqp", ".sql"})
    fs::remove(p.base.string() + extension, ignored);
  fs::remove(p.root / "scannote.$$$", ignored);
  fs::create_directories(p.outbound);
  fs::create_directories(p.staging);
}

AddressEntry entryOf(const FtnAddress& a) {
  AddressEntry e;
  e.address = a;
  return e;
}

void configure(RunState& run, uint8_t options, std::string& console) {
  const Paths& p = paths();
  run.consoleCapture = &console;
  run.quiet = true;
  run.version = "0.1";
  run.programDir = p.root.string() + "/";
  run.scanAll = options & kScanAll;
  Settings& s = run.settings;
  s.addresses = {entryOf(kOurNode), entryOf(kOurPoint)};
  s.WorkDir = p.root.string() + "/";
  s.WorkOutbound = p.outbound.string() + "/";
  s.outboundStaging = p.staging.string() + "/";
  s.Outbound = (p.root / "outbound").string();
  s.ExportStyle = options & kSafeExport ? 1 : 0;
  s.MaxPktSize = options & kSmallPackets ? 600 : 0;
  run.areas.Duplicates = options & kDupeRing ? 100 : 0;

  AreaEntry& area = run.areaSlots.currentArea.area;
  area.tag = kTag;
  area.path = p.base.string();
  area.kind = kAreaEcho;
  area.ownAddress = entryOf(kOurNode);
  area.ringSize = options & kDupeRing ? 100 : 0;
  area.links = {entryOf(kUplink), entryOf(kRescanned), entryOf(kDownlink)};
}

// Makes the 58-byte header say the packet is from one of our addresses (in every field a header
// variant may carry the origin in) and, when asked, to the rescanned link. The variant stays.
void patchLeftoverHeader(std::string& packet, uint8_t options) {
  std::span<uint8_t, PacketHeader::kSize> bytes(reinterpret_cast<uint8_t*>(packet.data()),
                                                PacketHeader::kSize);
  PacketHeader h;
  decodePacketHeader(bytes, h);
  const FtnAddress& from = options & kLeftoverFromPoint ? kOurPoint : kOurNode;
  h.origZone = from.zone;
  h.origNet = from.net;
  h.origNode = from.node;
  h.year = from.point;       // 2.2
  h.origPoint = from.point;  // 2+
  if (options & kLeftoverToLink) {
    h.destZone = kRescanned.zone;
    h.destNet = kRescanned.net;
    h.destNode = kRescanned.node;
    h.month = kRescanned.point;
    h.destPoint = kRescanned.point;
  }
  encodePacketHeader(h, bytes);
}

std::optional<PacketAddressing> addressingOf(std::string_view packet) {
  if (packet.size() < PacketHeader::kSize) return std::nullopt;
  PacketHeader h;
  decodePacketHeader(std::span<const uint8_t, PacketHeader::kSize>(
                         reinterpret_cast<const uint8_t*>(packet.data()), PacketHeader::kSize),
                     h);
  return packetAddressing(h);
}

bool isOurs(const FtnAddress& a) { return a == kOurNode || a == kOurPoint; }

// A header, whole messages, and the terminator at the very end.
bool isWholePacket(std::string_view packet) {
  return packet.size() >= PacketHeader::kSize + kPacketTerminator.size() &&
         wholeMessagesEnd(packet) + kPacketTerminator.size() == packet.size() &&
         packet.ends_with(kPacketTerminator);
}

// Fills packetMessage as the packet reader leaves an echomail message of the uplink, merged
// against the area (the downlinks have not seen it).
void fillTossedMessage(RunState& run, const AreaEntry& area) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.packetMessage;
  freeMessage(w, MessageInstance::kPacket);
  clearHeader(m.header);
  m.header.fromName = "Uplink";
  m.header.toName = "All";
  m.header.subject = "Tossed";
  m.header.origZone = kUplink.zone;
  m.header.origNet = kUplink.net;
  m.header.origNode = kUplink.node;
  m.header.destZone = kOurNode.zone;
  m.header.destNet = kOurNode.net;
  m.header.destNode = kOurNode.node;
  setDateTime(m.header, "01 Jan 24  12:00:00");
  w.packetOrigin = kUplink;
  m.text =
      "AREA:FUZZ.ECHO\r\001MSGID: 2:5020/1 0badcafe\rTossed while the base was exported\r--- \r"
      " * Origin: Uplink (2:5020/1)\rSEEN-BY: 5020/1\r\001PATH: 5020/1\r";
  m.textLength = static_cast<int32_t>(m.text.size());
  const std::string_view text = m.text;
  scanControlLines(run, text, MessageInstance::kPacket);
  m.header.body = w.controlEnd;
  const size_t seenBy = findSeenBy(text.substr(m.header.body));
  m.seenByOffset =
      static_cast<int32_t>(seenBy == std::string_view::npos ? text.size() : m.header.body + seenBy);
  m.bodyLength = m.textLength - static_cast<int32_t>(m.header.body);
  mergeSeenBy(run, text.substr(static_cast<size_t>(m.seenByOffset)), MessageInstance::kPacket,
              seenByArea(area));
}

// One export run as the Out phase makes it, for the one area: leftover packets taken over, the
// base scanned from its mark, and (first run) a tossed message forwarded as well.
void exportRun(uint8_t options, bool firstRun) {
  RunState run;
  std::string console;
  configure(run, options, console);
  if (!firstRun && (options & kSecondRunRescans)) {
    run.rescan = true;
    run.commandNode = kRescanned;
  }
  AreaSlot& slot = run.areaSlots.currentArea;
  const AreaEntry area = slot.area;  // closing the base clears the slot's links
  try {
    collectOutbound(run);
    if (openBase(run, slot, true, true, false) == 0) {
      // The mark passes the messages the scan looked at; it never moves back, or the next
      // export would send what lay below it.
      const uint32_t mark = slot.base->header.highWater;
      scanSquishArea(run, slot);
      check(slot.base->header.highWater >= mark);
    }
    closeBase(run, slot, true);
    if (firstRun) {
      fillTossedMessage(run, area);
      distributeToLinks(run, PacketMessageKind::kTossed, area);
      freeMessage(run.messages, MessageInstance::kPacket);
    }
    closeAllPackets(run);
    finishExportNotes(run);
  } catch (const RunEnded& ended) {
    // A base or packet, however damaged, never ends the run.
    std::fprintf(stderr, "run ended with status %d: %s\n", ended.status, run.logLine.c_str());
    std::abort();
  }
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size < 5) return 0;
  const uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // A 32-bit length and up to that many of the bytes that follow it.
  auto takePart = [&rest]() {
    if (rest.size() < 4) {
      rest = {};
      return std::string_view();
    }
    const auto* length = reinterpret_cast<const uint8_t*>(rest.data());
    const size_t n = std::min<size_t>(getU32(length), rest.size() - 4);
    const std::string_view part = rest.substr(4, n);
    rest.remove_prefix(4 + n);
    return part;
  };
  const std::string_view sqd = takePart();
  const std::string_view sqi = takePart();

  clearScratch();
  const Paths& p = paths();
  writeFile(p.base.string() + ".sqd", sqd);
  writeFile(p.base.string() + ".sqi", sqi);
  std::string leftover(rest);
  const std::string leftoverName = options & kLeftoverPkt ? "0badf00d.pkt" : "0badf00d.out";
  bool leftoverOurs = false;
  if (!leftover.empty()) {
    if (leftover.size() >= PacketHeader::kSize) {
      patchLeftoverHeader(leftover, options);
      // A 2.0 header carries no point: the packet of our point reads as another system's.
      leftoverOurs = isOurs(addressingOf(leftover)->origin);
    }
    writeFile(p.outbound / leftoverName, leftover);
  }

  exportRun(options, true);
  const std::map<std::string, std::string> first = outboundPackets();
  for (const auto& [name, bytes] : first) {
    if (name == leftoverName && !leftoverOurs) {
      check(bytes == leftover);  // not ours to take over: untouched
      continue;
    }
    check(isWholePacket(bytes));
    // Packets this run made go from our address to a link of the area.
    if (name != leftoverName) {
      const PacketAddressing a = *addressingOf(bytes);
      check(a.origin == kOurNode);
      check(a.dest == kUplink || a.dest == kRescanned || a.dest == kDownlink);
    }
  }
  check(leftover.empty() || first.count(leftoverName) == 1);
  // A leftover of our node to a link, with room left, takes that link's messages: the tossed
  // message goes into it, not into a packet of its own.
  if (leftoverOurs && !(options & (kLeftoverFromPoint | kSmallPackets)) &&
      (options & kLeftoverToLink)) {
    for (const auto& [name, bytes] : first)
      check(name == leftoverName || addressingOf(bytes)->dest != kRescanned);
  }

  exportRun(options, false);
  const std::map<std::string, std::string> second = outboundPackets();
  const bool rescan = options & kSecondRunRescans;
  for (const auto& [name, bytes] : second) {
    const auto before = first.find(name);
    if (before != first.end() && before->second == bytes) continue;
    // Something was written: only a rescan writes, and only to the rescanned link's packets.
    check(rescan);
    check(isWholePacket(bytes));
    check(addressingOf(bytes)->dest == kRescanned);
  }
  for (const auto& [name, bytes] : first) check(second.count(name) == 1);
  return 0;
}
