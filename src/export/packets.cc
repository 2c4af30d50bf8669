// Outbound packet files: the run's packet list, unique packet names, packets of earlier runs taken
// over, the distribution of one message to the packets of its links, and closing them all.
#include "export/packets.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "config/areas.h"
#include "config/links.h"
#include "config/settings.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "export/buftopkt.h"
#include "squish/qendsqd.h"
#include "toss/archives.h"
#include "toss/headers.h"

namespace quendal {

namespace {

// With ExportStyle 0 the packets of a phase stay open between messages, at most this many at a
// time: tossing keeps bases open too, and both draw on the same handle limit.
constexpr size_t kMaxOpenPackets = 64;

std::string_view withoutExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t separator = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator))
    return path;
  return path.substr(0, dot);
}

bool isOurAka(const RunState& run, const FtnAddress& a) {
  const auto& ours = run.settings.addresses;
  return std::any_of(ours.begin(), ours.end(),
                     [&](const AddressEntry& e) { return e.address == a; });
}

FtnAddress firstAka(const RunState& run) {
  return run.settings.addresses.empty() ? FtnAddress{} : run.settings.addresses.front().address;
}

// The first of our AKAs for which test holds, or none.
template <typename Test>
const FtnAddress* findAka(const RunState& run, Test test) {
  for (const AddressEntry& e : run.settings.addresses)
    if (test(e.address)) return &e.address;
  return nullptr;
}

// The origin AKA of a packet of a netmail area: our address as the boss of a point link, else
// one in the link's net, our point in the link's node, one in the link's zone, our first.
FtnAddress netmailAka(const RunState& run, const FtnAddress& dest) {
  const FtnAddress* found = nullptr;
  if (dest.point != 0) {
    found = findAka(run, [&](const FtnAddress& a) {
      return a.zone == dest.zone && a.net == dest.net && a.node == dest.node && a.point == 0;
    });
  } else {
    found = findAka(run, [&](const FtnAddress& a) {
      return a.zone == dest.zone && a.net == dest.net && a.point == 0;
    });
    if (!found)
      found = findAka(run, [&](const FtnAddress& a) {
        return a.zone == dest.zone && a.net == dest.net && a.node == dest.node && a.point != 0;
      });
    if (!found)
      found = findAka(run, [&](const FtnAddress& a) { return a.zone == dest.zone && a.point == 0; });
  }
  return found ? *found : firstAka(run);
}

// The AKA of FixedOutAddress: the first in the link's node (only AKAs with a point unless the
// link has one), in its net, in its zone, else our first.
FtnAddress fixedOutAka(const RunState& run, const FtnAddress& link) {
  const FtnAddress* found = findAka(run, [&](const FtnAddress& a) {
    return a.zone == link.zone && a.net == link.net && a.node == link.node &&
           (link.point != 0 || a.point != 0);
  });
  if (!found)
    found = findAka(run, [&](const FtnAddress& a) { return a.zone == link.zone && a.net == link.net; });
  if (!found) found = findAka(run, [&](const FtnAddress& a) { return a.zone == link.zone; });
  return found ? *found : firstAka(run);
}

// The AKA a message goes out with to link, and whether a DomainGate rule fixed it.
struct LinkAka {
  FtnAddress aka;
  bool gateFixed = false;
};

LinkAka akaForLink(const RunState& run, const MessageHeader& h, const AreaEntry& area,
                   const FtnAddress& link, bool withGate) {
  if (withGate) {
    if (const DomainGateRule* rule = findDomainGate(run, h, &area, link, GateAreaTest::kWildcard);
        rule && (rule->flags & kGateUseAddress)) {
      return {gateAkaFor(run, *rule, h.origPoint, link), rule->gateAddress.zone != 0};
    }
  }
  if (run.settings.FixedOutAddress) return {fixedOutAka(run, link), false};
  return {area.ownAddress.address, false};
}

// The size limit of packets for link: its own, else MaxPktSize; 0 = none.
uint32_t packetLimit(const RunState& run, const FtnAddress& link) {
  const LinkEntry* entry = findLink(run, link);
  if (entry && entry->maxPacket != 0) return entry->maxPacket;
  return run.settings.MaxPktSize;
}

OutboundPacket* findRecord(RunState& run, const FtnAddress& link, const LinkAka& choice) {
  for (auto& p : run.outbound.packetList) {
    if (p->full || p->sent || p->asIs || p->dest != link) continue;
    if (p->gateFixed || p->orig == choice.aka) return p.get();
  }
  return nullptr;
}

size_t openPacketCount(const RunState& run) {
  return static_cast<size_t>(std::count_if(run.outbound.packetList.begin(),
                                           run.outbound.packetList.end(),
                                           [](const auto& p) { return p->isOpen(); }));
}

void closeOpenPackets(RunState& run) {
  for (auto& p : run.outbound.packetList)
    if (p->isOpen()) checkedClose(run, p->file);
}

// Opens (creating it when missing) the packet's file for appending; false when the system has no
// handle left, after which the caller closes packets and tries again.
bool openPacketFile(RunState& run, OutboundPacket& packet) {
  const platform::Opened opened =
      platform::openFile(packet.path, platform::Access::kReadWriteCreate,
                         platform::Share::kSharedRead, run.settings.Umask);
  if (opened.handle == 0) {
    if (opened.error == platform::OsError::kTooManyFiles) return false;
    fatalExit(run, Reason::kInternal);
  }
  packet.file = FileHandle(opened.handle);
  return true;
}

// Makes sure the packet's file is open: closes the other packets when too many are open (or the
// system refuses another handle) and retries once.
void ensureOpen(RunState& run, OutboundPacket& packet) {
  if (packet.isOpen()) return;
  if (run.settings.ExportStyle == 0 && openPacketCount(run) >= kMaxOpenPackets)
    closeOpenPackets(run);
  if (openPacketFile(run, packet)) return;
  closeOpenPackets(run);
  if (!openPacketFile(run, packet)) fatalExit(run, Reason::kInternal);
}

bool rescanning(const RunState& run) {
  return run.rescan || (run.commandMask & kCmdRescan) != 0;
}

// The links of area that get the message of kind: in its forwardTo list and, during a rescan,
// the link rescanned for.
std::vector<FtnAddress> receivingLinks(const RunState& run, const MessageBuffer& m,
                                       const AreaEntry& area) {
  std::vector<FtnAddress> out;
  for (const AddressEntry& link : area.links) {
    const FtnAddress& a = link.address;
    if (rescanning(run) && a != run.commandNode) continue;
    if (m.forwardTo.find(a) == nullptr) continue;
    out.push_back(a);
  }
  return out;
}

const MessageBuffer& messageOf(const RunState& run, PacketMessageKind kind) {
  return kind == PacketMessageKind::kExported ? run.messages.baseMessage
                                               : run.messages.packetMessage;
}

// The record the message goes to for link, made (without its file) when there is none.
OutboundPacket& recordFor(RunState& run, const MessageHeader& h, const AreaEntry& area,
                          const FtnAddress& link) {
  const LinkAka choice = akaForLink(run, h, area, link, true);
  if (OutboundPacket* found = findRecord(run, link, choice)) {
    found->gateFixed = choice.gateFixed;
    return *found;
  }
  OutboundPacket& made = createPacket(run, link, choice.aka, &area);
  made.gateFixed = choice.gateFixed;
  return made;
}

void countSent(RunState& run, const AreaEntry& area) {
  ++run.totals.sent;
  const int position = findAreaPosition(run, area.tag);
  if (position >= 0) ++areaIndexAt(run.areas, static_cast<size_t>(position)).sentCount;
}

// Ends a packet of ours at its last whole message with a terminator; returns the new length.
uint64_t cutBack(RunState& run, const FileHandle& file, uint64_t size) {
  const uint64_t end = wholeMessagesEnd(size, [&](uint64_t at, char* out, size_t length) {
    return checkedReadAt(run, file, out, length, static_cast<long long>(at));
  });
  if (end == 0) return size;  // no whole header: nothing to keep or to cut
  std::array<char, 2> tail{};
  const bool sound = size == end + 2 &&
                     checkedReadAt(run, file, tail.data(), 2, static_cast<long long>(end)) == 2 &&
                     std::string_view(tail.data(), 2) == kPacketTerminator;
  if (!sound) {
    checkedWriteAt(run, file, kPacketTerminator.data(), 2, static_cast<long long>(end));
    truncateFile(run, file, static_cast<long long>(end + 2));
    flushFile(run, file);
  }
  return end + 2;
}

// The last packet name handed out, kept in the work directory from run to run.
constexpr const char* kLastNameFile = "packets.id";

uint32_t lastPacketName(RunState& run) {
  OutboundWork& out = run.outbound;
  if (out.lastNameRead) return out.lastName;
  out.lastNameRead = true;
  const std::string path = workDirectory(run) + kLastNameFile;
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return out.lastName = 0;
  FileHandle file(opened.handle);
  char text[9] = {};
  const platform::IoResult got = platform::readFile(file.get(), text, 8);
  uint32_t value = 0;
  for (long long i = 0; i < got.bytes; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return out.lastName = value;
}

// Written before the packet file is made: a run killed in between only leaves a name unused.
void rememberPacketName(RunState& run, uint32_t value) {
  OutboundWork& out = run.outbound;
  out.lastName = value;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%08x\r\n", value);
  FileHandle file =
      openCreate(run, workDirectory(run) + kLastNameFile, platform::Share::kSharedRead);
  checkedWriteAt(run, file, text, static_cast<size_t>(n), 0);
  checkedClose(run, file);
}

}  // namespace

OutboundPacket& addPacketRecord(RunState& run) {
  run.outbound.packetList.push_back(std::make_unique<OutboundPacket>());
  return *run.outbound.packetList.back();
}

OutboundPacket& createPacket(RunState& run, const FtnAddress& link, const FtnAddress& aka,
                             const AreaEntry* area) {
  OutboundWork& out = run.outbound;
  const std::string& dir = run.settings.WorkOutbound;
  ++out.packetSerial;
  std::string path;
  // Names only grow from run to run: a packet made in the same second as one of the run before
  // must not take its name, which the bundle it went into holds already (an archiver replaces an
  // entry of the same name).
  const uint32_t last = lastPacketName(run);
  uint32_t value = static_cast<uint32_t>(platform::unixNow() + static_cast<int16_t>(out.packetSerial));
  if (value - last - 1 >= 0x80000000u) value = last + 1;  // not above last (modulo 2^32)
  for (;; ++value) {
    ++out.packetSerial;
    char name[16];
    std::snprintf(name, sizeof name, "%08x", value);
    path = dir + name + ".out";
    const std::string_view stem = withoutExtension(path);
    const bool listed = std::any_of(out.packetList.begin(), out.packetList.end(), [&](const auto& p) {
      return isEqualNoCase(withoutExtension(p->path), stem);
    });
    // A file of that name that is not ours (a foreign packet left in the outbound) is never
    // appended to.
    if (!listed && !platform::fileExists(path) && !platform::fileExists(std::string(stem) + ".pkt"))
      break;
  }
  rememberPacketName(run, value);
  OutboundPacket& p = addPacketRecord(run);
  p.path = std::move(path);
  p.dest = link;
  p.orig = (area == nullptr || area->kind == kAreaNetmail) ? netmailAka(run, link) : aka;
  if (const LinkEntry* entry = findLink(run, link); entry && (entry->given & kGivenPasswordSend)) {
    const std::string& password = entry->packetPassword;
    std::copy_n(password.begin(), std::min(password.size(), p.password.size()),
                p.password.begin());
  }
  return p;
}

void closeAllPackets(RunState& run) {
  closeOpenPackets(run);
  OutboundWork& out = run.outbound;
  for (const auto& p : out.packetList)
    if (p->hasHeader && !p->asIs && !p->sent) out.closedSound[p->path] = p->length;
  out.packetList.clear();
}

uint64_t wholeMessagesEnd(std::string_view packet) {
  return wholeMessagesEnd(packet.size(), [&](uint64_t at, char* out, size_t length) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, packet.size() - at));
    std::copy_n(packet.data() + at, n, out);
    return n;
  });
}

uint64_t wholeMessagesEnd(uint64_t size, const PacketReadAt& read) {
  constexpr size_t kPiece = 64 * 1024;
  if (size < PacketHeader::kSize) return 0;
  std::string window;  // bytes of the packet from windowAt on
  uint64_t windowAt = 0;
  // Makes the bytes [from, from + n) available; false at the end of the packet.
  auto need = [&](uint64_t from, uint64_t n) {
    if (from < windowAt) return false;
    if (from > windowAt + window.size() || from - windowAt > kPiece) {
      window.erase(0, static_cast<size_t>(std::min<uint64_t>(from - windowAt, window.size())));
      windowAt = from;
    }
    while (windowAt + window.size() < from + n) {
      const uint64_t at = windowAt + window.size();
      if (at >= size) return false;
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, size - at));
      const size_t old = window.size();
      window.resize(old + length);
      const size_t got = read(at, window.data() + old, length);
      window.resize(old + got);
      if (got == 0) return false;
    }
    return true;
  };
  uint64_t at = PacketHeader::kSize;
  for (;;) {
    if (!need(at, 2)) return at;
    const auto* bytes = reinterpret_cast<const uint8_t*>(window.data());
    if (getU16(bytes + (at - windowAt)) != kPackedMessageType) return at;
    // The fixed part, then To, From, subject and text, each ended by a NUL.
    uint64_t p = at + kPackedFixedSize;
    for (int field = 0; field < 4; ++field) {
      for (;;) {
        if (!need(p, 1)) return at;
        const size_t nul = window.find('\0', static_cast<size_t>(p - windowAt));
        if (nul != std::string::npos) {
          p = windowAt + nul + 1;
          break;
        }
        p = windowAt + window.size();
      }
    }
    at = p;
  }
}

void adoptLeftoverPackets(RunState& run, const std::string& directory, std::string_view mask) {
  OutboundWork& out = run.outbound;
  std::vector<std::string> names;
  platform::FindEntry entry;
  for (int r = platform::findFirst(directory + std::string(mask), entry); r == 0;
       r = platform::findNext(entry))
    names.push_back(entry.name);
  platform::findClose(entry);

  for (const std::string& name : names) {
    const std::string path = directory + name;
    const std::string_view stem = withoutExtension(path);
    // Known already (taken over before, or "x.out" beside "x.pkt"): one record per name.
    if (std::any_of(out.packetList.begin(), out.packetList.end(),
                    [&](const auto& p) { return withoutExtension(p->path) == stem; }))
      continue;
    if (!platform::fileExists(path)) continue;
    const platform::Opened opened =
        platform::openFile(path, platform::Access::kReadWrite, platform::Share::kSharedRead);
    if (opened.handle == 0) continue;  // held by another program: it stays where it is
    FileHandle file(opened.handle);
    const uint64_t size = static_cast<uint64_t>(std::max(0LL, fileLength(run, file)));
    if (size == 0) {
      file.reset();
      platform::deleteFile(path);
      continue;
    }
    logf(run, 11, "--- Adding of %s", path.c_str());
    std::array<uint8_t, PacketHeader::kSize> head{};
    if (size < PacketHeader::kSize || checkedReadAt(run, file, head.data(), head.size(), 0) !=
                                          head.size())
      continue;
    PacketHeader header;
    decodePacketHeader(head, header);
    const PacketAddressing addressing = packetAddressing(header);
    if (!isOurAka(run, addressing.origin)) continue;  // not ours: left untouched
    // A packet this run closed itself is whole; one of an earlier run may end in a message a
    // kill cut short.
    const auto closed = out.closedSound.find(path);
    const uint64_t length =
        closed != out.closedSound.end() && closed->second == size ? size : cutBack(run, file, size);
    OutboundPacket& p = addPacketRecord(run);
    ++out.packetSerial;
    p.path = path;
    p.orig = addressing.origin;
    p.dest = addressing.dest;
    p.hasHeader = true;
    p.length = length;
    std::copy_n(header.password.begin(), p.password.size(), p.password.begin());
    const uint32_t limit = packetLimit(run, p.dest);
    if (limit != 0 && length >= limit) p.full = true;
  }
}

void collectOutbound(RunState& run) {
  if (!run.outbound.packetList.empty()) return;
  const Settings& s = run.settings;
  for (const std::string* dir : {&s.WorkOutbound, &s.outboundStaging}) {
    logf(run, 11, "Processing outbound directory %s",
         dir == &s.WorkOutbound ? dir->c_str() : s.Outbound.c_str());
    adoptLeftoverPackets(run, *dir, "*.out");
    adoptLeftoverPackets(run, *dir, "*.pkt");
    if (s.WorkOutbound == s.outboundStaging) break;
  }
}

void removeEmptyPackets(RunState& run) {
  const std::string& dir = run.settings.WorkOutbound;
  if (dir.empty()) return;
  std::vector<std::string> empty;
  platform::FindEntry entry;
  for (int r = platform::findFirst(dir + "*.out", entry); r == 0; r = platform::findNext(entry))
    if (entry.size == 0) empty.push_back(dir + entry.name);
  platform::findClose(entry);
  for (const std::string& name : empty) platform::deleteFile(name);
}

std::vector<PacketMark> planPackets(RunState& run, PacketMessageKind kind, const AreaEntry& area) {
  const MessageBuffer& m = messageOf(run, kind);
  std::vector<PacketMark> marks;
  for (const FtnAddress& link : receivingLinks(run, m, area)) {
    const OutboundPacket& p = recordFor(run, m.header, area, link);
    marks.push_back({p.path, p.hasHeader ? p.length : 0});
  }
  return marks;
}

void distributeToLinks(RunState& run, PacketMessageKind kind, const AreaEntry& area) {
  const MessageBuffer& m = messageOf(run, kind);
  const uint16_t style = run.settings.ExportStyle;
  bool written = false;
  unsigned openedForMessage = 0;
  for (const FtnAddress& link : receivingLinks(run, m, area)) {
    OutboundPacket& p = recordFor(run, m.header, area, link);
    if (!p.isOpen()) {
      ensureOpen(run, p);
      ++openedForMessage;
    }
    const uint32_t limit = packetLimit(run, link);
    if (limit != 0 && static_cast<uint64_t>(std::max(0, m.textLength)) + p.length >= limit)
      p.full = true;
    writeMessageToPacket(run, p, kind, &area);
    written = true;
    if (p.full) checkedClose(run, p.file);
    // ExportStyle bounds the packet files open at a time.
    if (style != 0 && openedForMessage >= style) {
      closeOpenPackets(run);
      openedForMessage = 0;
    }
  }
  if (style != 0) closeOpenPackets(run);
  // The files attached to the message went into the companion list of every packet it went to.
  run.messages.attachList.clear();
  if (written) {
    run.outbound.exported = true;
    countSent(run, area);
  }
}

OutboundPacket& netmailRecordFor(RunState& run, const FtnAddress& target) {
  for (auto& p : run.outbound.packetList)
    if (!p->full && !p->sent && !p->asIs && p->dest == target) return *p;
  return createPacket(run, target, firstAka(run), nullptr);
}

void writeNetmailTo(RunState& run, OutboundPacket& packet) {
  ensureOpen(run, packet);
  const MessageBuffer& m = run.messages.netmailMessage;
  const uint32_t limit = packetLimit(run, packet.dest);
  if (limit != 0 && static_cast<uint64_t>(std::max(0, m.textLength)) + packet.length >= limit)
    packet.full = true;
  writeMessageToPacket(run, packet, PacketMessageKind::kNetmail, nullptr);
  run.messages.attachList.clear();
  run.outbound.exported = true;
  checkedClose(run, packet.file);
}

void cutBackPackets(RunState& run, const std::vector<PacketMark>& marks) {
  for (const PacketMark& mark : marks) {
    if (!platform::fileExists(mark.path)) continue;
    if (mark.length == 0) {
      platform::deleteFile(mark.path);
      continue;
    }
    const platform::Opened opened =
        platform::openFile(mark.path, platform::Access::kReadWrite, platform::Share::kSharedRead);
    if (opened.handle == 0) continue;
    FileHandle file(opened.handle);
    if (static_cast<uint64_t>(fileLength(run, file)) <= mark.length) continue;
    // The packet ended with a terminator at the mark; what follows is the interrupted message.
    checkedWriteAt(run, file, kPacketTerminator.data(), 2, static_cast<long long>(mark.length) - 2);
    truncateFile(run, file, static_cast<long long>(mark.length));
    flushFile(run, file);
  }
}

}  // namespace quendal
