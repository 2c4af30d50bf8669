// The packet writer: one message of a message instance appended to one outbound packet, as one
// positioned write of the packed message and the packet's new terminator.
#include "export/buftopkt.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/areas.h"
#include "config/links.h"
#include "config/settings.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/chains.h"
#include "message/kludges.h"
#include "message/seenby.h"
#include "netmail/buftomsg.h"
#include "platform/platform.h"
#include "toss/headers.h"

namespace quendal {
namespace {

// The attribute bits a packed message keeps: private, crash, file attached, kill/sent, bit 10,
// the return-receipt and audit bits. Received, sent, in transit, orphan, local, hold and the
// request bits describe our copy and do not travel.
constexpr uint16_t kAttrKeptInPackets = 0x7493;

constexpr std::string_view kAreaPrefix = "AREA:";
constexpr std::string_view kReasonPrefix = "\001Reason:";
constexpr std::string_view kOriginMark = " * Origin: ";
constexpr std::string_view kCompanionExtension = ".ouf";

MessageInstance instanceOf(PacketMessageKind kind) {
  switch (kind) {
    case PacketMessageKind::kExported:
      return MessageInstance::kBase;
    case PacketMessageKind::kNetmail:
      return MessageInstance::kNetmail;
    case PacketMessageKind::kTossed:
    case PacketMessageKind::kVerbatim:
      break;
  }
  return MessageInstance::kPacket;
}

bool isEchomail(PacketMessageKind kind) {
  return kind == PacketMessageKind::kTossed || kind == PacketMessageKind::kExported;
}

FtnAddress originOf(const MessageHeader& h) {
  return {h.origZone, h.origNet, h.origNode, h.origPoint};
}

// Each part equals the mask's or the mask's is the wildcard.
bool matchesAddressMask(const FtnAddress& mask, const FtnAddress& a) {
  const auto part = [](uint16_t m, uint16_t v) { return m == kWildcard || m == v; };
  return part(mask.zone, a.zone) && part(mask.net, a.net) && part(mask.node, a.node) &&
         part(mask.point, a.point);
}

bool groupListed(const RunState& run, std::string_view letters, char group) {
  if (!run.settings.GroupsIgnoreCase) return letters.find(group) != std::string_view::npos;
  const char wanted = foldUpper(group);
  return std::any_of(letters.begin(), letters.end(),
                     [&](char c) { return foldUpper(c) == wanted; });
}

// The tag test of a rule's area mask.
bool tagMatches(std::string_view mask, std::string_view tag, GateAreaTest test) {
  if (test == GateAreaTest::kWildcard) {
    if (mask.find_first_of("*?") != std::string_view::npos) return matchesMask(mask, tag);
    return sameTextNoCase(mask, tag);
  }
  const size_t star = mask.find('*');
  if (star == std::string_view::npos) return sameTextNoCase(mask, tag);
  return isEqualNoCasePrefix(tag, mask, star);
}

// Whether a mask selects every area, so that it also holds for a message of no area.
bool selectsEveryArea(std::string_view mask, GateAreaTest test) {
  if (test == GateAreaTest::kWildcard)
    return !mask.empty() && mask.find_first_not_of('*') == std::string_view::npos;
  return mask.starts_with('*');
}

bool areaMatches(const RunState& run, const DomainGateRule& rule, const AreaEntry* area,
                 GateAreaTest test) {
  if (rule.byGroup) return area != nullptr && groupListed(run, rule.areaSpec, area->group);
  if (area == nullptr) return selectsEveryArea(rule.areaSpec, test);
  return tagMatches(rule.areaSpec, area->tag, test);
}

// The 34 fixed bytes of the message as this packet gets them; the names are not copied.
MessageHeader packedHeaderFor(const MessageHeader& in, const OutboundPacket& packet,
                              PacketMessageKind kind) {
  MessageHeader h;
  h.type = kPackedMessageType;
  h.origNode = in.origNode;
  h.destNode = in.destNode;
  h.origNet = in.origNet;
  h.destNet = in.destNet;
  h.attr = in.attr;
  h.cost = in.cost;
  h.dateTime = in.dateTime;
  if (kind != PacketMessageKind::kNetmail) {
    // Echomail and the verbatim copy travel from the packet's origin to its destination;
    // netmail in transit keeps the addresses of its sender and its addressee.
    h.destNet = packet.dest.net;
    h.destNode = packet.dest.node;
    h.origNet = packet.orig.net;
    h.origNode = packet.orig.node;
  }
  if (kind != PacketMessageKind::kVerbatim) {
    h.attr &= kAttrKeptInPackets;
    if (dateTimeText(h).empty())
      setDateTime(h,
                  in.written != 0 ? formatDateText(partsFromStamp(in.written)) : currentDateText());
  }
  return h;
}

// The address of a new MSGID line under a rule with flag M: the rule's gate address (a wildcard
// point is the message's own), or the gate AKA of the message when the rule gives none, so that
// no MSGID is ever made for 0:0/0.0.
FtnAddress newMsgidAddress(const DomainGateRule& rule, const MessageHeader& h,
                           const FtnAddress& gateAka) {
  if (rule.gateAddress.zone == 0) return gateAka;
  FtnAddress a = rule.gateAddress;
  if (a.point == kWildcard) a.point = h.origPoint;
  return a;
}

// What a call writes besides the message itself.
struct WriteContext {
  const OutboundPacket& packet;
  PacketMessageKind kind;
  bool pointStripped = false;            // the sender's link has option +L
  const DomainGateRule* rule = nullptr;  // the DomainGate rule that matched
  FtnAddress gateAka{};                  // the address used as ours for this message
};

bool ruleHas(const WriteContext& c, uint8_t flag) {
  return c.rule != nullptr && (c.rule->flags & flag) != 0;
}

void appendControlLines(RunState& run, std::string& out, const MessageBuffer& m,
                        const WriteContext& c) {
  std::string single;
  for (const KludgeNode line : m.kludges) {
    // Each line of the chain stays one line of the packet.
    const std::string_view text = singleControlLine(line.text, single);
    if (text.starts_with(kReasonPrefix)) continue;  // the BadArea's reason stays with us
    if (c.pointStripped && text.starts_with(controlLineTable[kControlFmpt])) continue;
    const size_t start = out.size();
    if (text.starts_with(kAreaPrefix)) {
      out += kAreaPrefix;
      out += aliasToLinkTag(run, c.packet.dest, text.substr(kAreaPrefix.size()));
    } else if (text.starts_with(controlLineTable[kControlMsgid]) && c.pointStripped) {
      out += stripMsgidPoint(text);
    } else if (text.starts_with(controlLineTable[kControlMsgid]) && ruleHas(c, kGateNewMsgid)) {
      const FtnAddress a = newMsgidAddress(*c.rule, m.header, c.gateAka);
      // The time plus a counter that grows by one per serial: the serials of a run never repeat.
      std::array<char, 8> serial;
      toHex8(static_cast<uint32_t>(platform::unixNow()) + run.msgidCounter, serial.data());
      ++run.msgidCounter;
      out += controlLineTable[kControlMsgid];
      out += formatAddress(a);
      out += ' ';
      out.append(serial.data(), serial.size());
    } else {
      out += text;
    }
    if (out.size() == start || out.back() != '\r') out += '\r';
  }
}

// The origin line of a rule with flag O: the origin text (the rule's, or the message's own
// without the address) and the gate AKA. originRest is the text after " * Origin: ".
void appendGateOrigin(std::string& out, std::string_view originRest, const WriteContext& c) {
  if (!c.rule->originText.empty()) {
    out += c.rule->originText;
  } else {
    std::string_view own = originRest.substr(0, originRest.find_first_of("\r\n"));
    const size_t open = own.rfind('(');
    if (open != std::string_view::npos) {
      own = own.substr(0, open);
      if (own.ends_with(' ')) own.remove_suffix(1);
    }
    out += own;
  }
  out += " (";
  out += formatAddress(c.gateAka);
  out += ")\r";
}

// The message text after the control lines, ended at its first NUL.
std::string_view bodyOf(const MessageBuffer& m) {
  std::string_view body(m.text);
  body = body.substr(std::min<size_t>(m.header.body, body.size()));
  return body.substr(0, body.find('\0'));
}

void appendBody(std::string& out, std::string_view body, const WriteContext& c) {
  const bool echomail = isEchomail(c.kind);
  const size_t seenBy = echomail ? findSeenBy(body) : std::string_view::npos;
  if (ruleHas(c, kGateOrigin)) {
    // The last origin line is the message's own; a quoted one higher up is text.
    const size_t origin = body.substr(0, seenBy).rfind(kOriginMark);
    if (origin != std::string_view::npos) {
      const size_t rest = origin + kOriginMark.size();
      out += body.substr(0, rest);
      appendGateOrigin(out, body.substr(rest), c);
      return;
    }
  }
  if (seenBy != std::string_view::npos) {
    out += body.substr(0, seenBy);
    return;
  }
  out += body;
  if (!body.empty() && body.back() != '\r') out += '\r';
}

void appendTrailer(RunState& run, std::string& out, const MessageBuffer& m, const AreaEntry* area,
                   const WriteContext& c) {
  switch (c.kind) {
    case PacketMessageKind::kNetmail:
      out += "\001Via Quendal ";
      out += run.version;
      out += ' ';
      out += formatAddress(c.packet.orig);
      out += ", ";
      out += currentDateText();
      out += '\r';
      return;
    case PacketMessageKind::kVerbatim:
      return;
    case PacketMessageKind::kTossed:
    case PacketMessageKind::kExported:
      break;
  }
  if (area == nullptr) {
    // No area to choose lines by: the message's own chains go out as they are.
    writeNetNodes(out, m.seenBy, kSeenByLines);
    writeNetNodes(out, m.path, kPathLines);
    return;
  }
  const DomainGateSeenBy gate{c.packet.orig, c.gateAka};
  writeControlFor(run, out, c.packet.dest, instanceOf(c.kind), seenByArea(*area),
                  ruleHas(c, kGateSeenBy) ? &gate : nullptr);
}

// Logs the new packet, and shows it unless the run is quiet.
void announceNewPacket(RunState& run, const OutboundPacket& packet, PacketMessageKind kind) {
  if (kind == PacketMessageKind::kVerbatim) {
    setLogLine(run, "??? Create temporary packet");
  } else {
    const auto separator =
        std::find_if(packet.path.rbegin(), packet.path.rend(), platform::isPathSeparator);
    const std::string name(separator.base(), packet.path.end());
    const FtnAddress& o = packet.orig;
    const FtnAddress& d = packet.dest;
    setLogLine(run, "Create packet %s from %u:%u/%u.%u to %u:%u/%u.%u", name.c_str(), o.zone, o.net,
               o.node, o.point, d.zone, d.net, d.node, d.point);
  }
  writeLog(run, true, 3);
  if (!run.quiet) consolePrint(run, "\r\n" + run.logLine + "\r\n");
}

void appendPacketHeader(std::string& out, const OutboundPacket& packet) {
  const auto& p = packet.password;
  const std::string_view password(
      p.data(), static_cast<size_t>(std::find(p.begin(), p.end(), '\0') - p.begin()));
  std::array<uint8_t, PacketHeader::kSize> bytes;
  encodePacketHeader(makePacketHeader(packet.orig, packet.dest, password, platform::localNow()),
                     bytes);
  out.append(bytes.begin(), bytes.end());
}

// The packet's path with its extension (or, without one, its end) replaced by ".ouf".
std::string companionPath(const std::string& packetPath) {
  const auto separator =
      std::find_if(packetPath.rbegin(), packetPath.rend(), platform::isPathSeparator);
  const size_t nameStart = static_cast<size_t>(packetPath.rend() - separator);
  const size_t dot = packetPath.rfind('.');
  const size_t stem = (dot == std::string::npos || dot < nameStart) ? packetPath.size() : dot;
  return packetPath.substr(0, stem) + std::string(kCompanionExtension);
}

// Appends the files attached to the message to the packet's companion list, which the packer
// reads to put them into the bundle with the packet, and empties the attach list.
void writeCompanionList(RunState& run, const OutboundPacket& packet) {
  const std::vector<AttachRecord>& attached = run.messages.attachList;
  if (attached.empty()) return;
  std::string lines;
  for (const AttachRecord& record : attached) {
    // Only a regular file (no link) that the record names as directory + plain name is packed:
    // the archiver would take any path the list names.
    const std::string& name = record.fileName;
    const std::string& path = record.targetPath;
    const bool plainName =
        !name.empty() && name != "." && name.find("..") == std::string::npos &&
        std::none_of(name.begin(), name.end(), [](char c) {
          return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) <= 0x20 ||
                 platform::isPathSeparator(c);
        });
    if (!plainName || path.size() <= name.size() ||
        path.compare(path.size() - name.size(), name.size(), name) != 0 ||
        !platform::isPathSeparator(path[path.size() - name.size() - 1]) ||
        platform::fileStatus(path).kind != platform::FileKind::kRegular) {
      logf(run, 2, "??? Attached file %s is not sent", path.c_str());
      continue;
    }
    lines += path;
    lines += '\r';
  }
  if (lines.empty()) return;
  FileHandle list = openCreate(run, companionPath(packet.path), platform::Share::kSharedRead);
  const long long end = fileLength(run, list);
  if (checkedWriteAt(run, list, lines.data(), lines.size(), end) !=
      static_cast<long long>(lines.size()))
    fatalExit(run, Reason::kDiskFull);
  checkedClose(run, list);
}

}  // namespace

const DomainGateRule* findDomainGate(const RunState& run, const MessageHeader& h,
                                     const AreaEntry* area, const FtnAddress& dest,
                                     GateAreaTest test) {
  const FtnAddress origin = originOf(h);
  for (const DomainGateRule& rule : run.settings.DomainGate) {
    if (!areaMatches(run, rule, area, test)) continue;
    // A mask of zone 0 sets no condition on its side.
    if (rule.origMask.zone != 0 && !matchesAddressMask(rule.origMask, origin)) continue;
    if (rule.destMask.zone != 0 && !matchesAddressMask(rule.destMask, dest)) continue;
    return &rule;
  }
  return nullptr;
}

FtnAddress gateAkaFor(const RunState& run, const DomainGateRule& rule, uint16_t origPoint,
                      const FtnAddress& dest) {
  if (rule.gateAddress.zone != 0) {
    FtnAddress a = rule.gateAddress;
    if (a.point == kWildcard) a.point = origPoint;
    return a;
  }
  const std::vector<AddressEntry>& ours = run.settings.addresses;
  for (const AddressEntry& e : ours) {
    const FtnAddress& a = e.address;
    const bool sameZone = a.zone == dest.zone;
    const bool sameNode = sameZone && a.net == dest.net && a.node == dest.node;
    if (a.point == 0 && dest.point == 0 ? sameZone : sameNode) return a;
  }
  return ours.empty() ? FtnAddress{} : ours.front().address;
}

void writeMessageToPacket(RunState& run, OutboundPacket& packet, PacketMessageKind kind,
                          const AreaEntry* area) {
  const MessageBuffer& m = run.messages.instance(instanceOf(kind));
  const MessageHeader& in = m.header;

  WriteContext c{.packet = packet, .kind = kind};
  if (kind != PacketMessageKind::kVerbatim) {
    const LinkEntry* sender = findLink(run, originOf(in));
    c.pointStripped = sender != nullptr && sender->optionL != 0;
    c.rule = findDomainGate(run, in, area, packet.dest, GateAreaTest::kPrefix);
  }
  if (ruleHas(c, kGateUseAddress))
    c.gateAka = gateAkaFor(run, *c.rule, in.origPoint, packet.dest);
  else
    c.gateAka = area != nullptr ? area->ownAddress.address : packet.orig;

  std::string out;
  uint64_t offset = 0;
  if (!packet.hasHeader) {
    announceNewPacket(run, packet, kind);
    appendPacketHeader(out, packet);
  } else {
    // The message goes over the terminator, which a packet that holds a header always has.
    if (packet.length < PacketHeader::kSize + kPacketTerminator.size())
      fatalExit(run, Reason::kInternal);
    offset = packet.length - kPacketTerminator.size();
  }

  appendPackedHead(out, packedHeaderFor(in, packet, kind), in.toName, in.fromName, in.subject);
  const size_t textStart = out.size();
  appendControlLines(run, out, m, c);
  const std::string_view body = bodyOf(m);
  if (c.pointStripped) {
    std::string stripped(body);
    stripOriginPoint(stripped);
    appendBody(out, stripped, c);
  } else {
    appendBody(out, body, c);
  }
  appendTrailer(run, out, m, area, c);
  // A NUL inside the text would end it early and make its rest read as the next message.
  if (std::memchr(out.data() + textStart, '\0', out.size() - textStart) != nullptr)
    out.erase(std::remove(out.begin() + static_cast<std::ptrdiff_t>(textStart), out.end(), '\0'),
              out.end());
  out += '\0';
  out += kPacketTerminator;

  if (!packet.hasHeader && packet.length > out.size()) {
    // A file that held no header is started anew; nothing of what it held may trail the packet.
    truncateFile(run, packet.file, 0);
  }
  if (checkedWriteAt(run, packet.file, out.data(), out.size(), static_cast<long long>(offset)) !=
      static_cast<long long>(out.size()))
    fatalExit(run, Reason::kDiskFull);
  packet.length = offset + out.size();
  packet.hasHeader = true;
  flushFile(run, packet.file);

  writeCompanionList(run, packet);
}

}  // namespace quendal
