// SEEN-BY and PATH: parsing the lines into chains, loop detection, choosing the links a message
// goes to, completing and sorting the chains and writing the lines for each destination.
#include "message/seenby.h"

#include <algorithm>
#include <charconv>

#include "config/areas.h"
#include "config/settings.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"

namespace quendal {

namespace {

// The settings the SEEN-BY code reads, gathered in one place.
struct SeenBySettings {
  // Our own AKAs. isOurAddress compares whole addresses against them, zone and point included, so
  // a link that is one of ours stays out of forwardTo unless enableSelfAKAs is set.
  std::span<const AddressEntry> ourAddresses;
  std::span<const AddressEntry> addToSeen;
  std::span<const AddressEntry> tinySeenBys;
  std::span<const ZoneGateRule> zoneGates;
  // Only net and node count here. seenBySettings zeroes the third field, and parseNetNodes drops
  // every entry equal to this one.
  NetNodeEntry delFromSeen;
  bool enableSelfAKAs = false;
  bool dupeLookPath = false;
  bool preservePath = false;
};

// The spans view the lists in run.settings instead of copying them, so each caller uses the result
// only inside the call that built it.
SeenBySettings seenBySettings(const RunState& run) {
  const Settings& s = run.settings;
  SeenBySettings out;
  out.ourAddresses = s.addresses;
  out.addToSeen = s.AddToSeen;
  out.tinySeenBys = s.TinySeenBys;
  out.zoneGates = s.ZoneGate;
  out.delFromSeen = {s.DelFromSeen.net, s.DelFromSeen.node, 0};
  out.enableSelfAKAs = s.EnableSelfAKAs;
  out.dupeLookPath = s.DupeLookPath;
  out.preservePath = s.PreservePath;
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// The prefix words that continue a block on its next line.
std::string_view continuationWord(NetNodeKind kind) {
  // There is no colon here. parseNetNodes matches the bare word and then skips the whole non-blank
  // run, so both "SEEN-BY:" and "SEEN-BY" continue a block.
  return kind == kSeenByLines ? "SEEN-BY" : "\001PATH";
}
std::string_view linePrefix(NetNodeKind kind) {
  return kind == kSeenByLines ? "SEEN-BY:" : "\001PATH:";
}

// A line starts at the start of text or after a CR, with any LF characters between.
bool startsLine(std::string_view text, size_t at) {
  while (at > 0 && text[at - 1] == '\n') --at;
  // Example: in "Body\r\n\nSEEN-BY" the prefix is at 7. The loop steps back over both LFs to 5,
  // and text[4] is a CR, so 7 counts as a line start.
  return at == 0 || text[at - 1] == '\r';
}

size_t findLineStarting(std::string_view text, std::string_view prefix) {
  // Each occurrence is tried in turn. In "Body SEEN-BY: 1/2\rSEEN-BY: 3/4" the one at 5 is passed
  // over and 18 is returned.
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    if (startsLine(text, at)) return at;
  }
  return std::string_view::npos;
}

// Reads a decimal number at text[i]; the low 16 bits are kept, as for every 16-bit field.
uint16_t readNetNodeNumber(std::string_view text, size_t& i) {
  // The sum wraps in 32 bits and the cast keeps the low 16, so "70000" gives 70000 - 65536 = 4464.
  // With no digit at i it returns 0 and leaves i where it was.
  uint32_t n = 0;
  while (i < text.size() && isDigitChar(text[i]))
    n = n * 10 + static_cast<uint32_t>(text[i++] - '0');
  return static_cast<uint16_t>(n);
}

bool hasNetNode(std::span<const NetNodeEntry> entries, uint16_t net, uint16_t node) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const NetNodeEntry& e) { return e.sameNetNode(net, node); });
}

std::span<const NetNodeEntry> entriesOf(const NetNodeChain& chain) {
  return {chain.begin(), chain.end()};
}

bool isOurAddress(const SeenBySettings& s, const FtnAddress& a) {
  return std::any_of(s.ourAddresses.begin(), s.ourAddresses.end(),
                     [&](const AddressEntry& e) { return e.address == a; });
}

// Starts a chain with net/node and adds every non-point link of the area in zone (passive
// links too unless skipPassive) that is not in it yet; sorted.
void buildLinkSeenBy(NetNodeChain& chain, const FtnAddress& first, const SeenByArea& area,
                     uint16_t zone, bool skipPassive) {
  // first goes in unconditionally. The contains check below keeps a link with the same net/node
  // from being added a second time.
  chain.append(first.net, first.node);
  for (const AddressEntry& link : area.links) {
    const FtnAddress& a = link.address;
    // Only nodes of the given zone qualify, and a nonzero opt2 marks a link passive.
    if (a.zone != zone || a.point != 0 || (skipPassive && link.opt2 != 0)) continue;
    if (!chain.contains(a.net, a.node)) chain.append(a.net, a.node);
  }
  // Sorting can move first away from the front. With first 5020/1 and zone-3 links 50/2 and 50/3,
  // the chain becomes 50/2 50/3 5020/1.
  sortNetNodes(chain);
}

}  // namespace

SeenByArea seenByArea(const AreaEntry& area) { return {area.ownAddress.address, area.links}; }

size_t findSeenBy(std::string_view text) { return findLineStarting(text, kSeenByPrefix); }

size_t findPath(std::string_view text) { return findLineStarting(text, kPathPrefix); }

size_t parseNetNodes(std::string_view text, NetNodeKind kind, NetNodeChain& chain,
                     NetNodeEntry skip) {
  text = text.substr(0, text.find('\0'));  // a NUL ends the message text
  // The length includes the blank after the colon. The min keeps "SEEN-BY:" with no blank, eight
  // characters, from starting past the end. The prefix itself is only stepped over, not checked.
  const size_t prefix = kind == kSeenByLines ? kSeenByPrefix.size() : kPathPrefix.size();
  const std::string_view next = continuationWord(kind);
  size_t i = std::min(prefix, text.size());
  // net carries over between entries and lines, so a bare node uses the last net seen. Before any
  // net it is 0, so "5 6" gives 0/5 0/6.
  uint16_t net = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  while (i < text.size()) {
    // This check comes before the digit test, so a new "SEEN-BY" line continues a SEEN-BY block,
    // while a ^A "PATH" word is not a digit and ends it.
    if (text.substr(i).starts_with(next)) {
      // The block goes on in the next line.
      while (i < text.size() && !isSpace(text[i])) ++i;
      while (i < text.size() && isSpace(text[i])) ++i;
      continue;
    }
    // Any other non-digit ends the block with i resting on it. That is how mergeSeenBy finds the
    // PATH block right at the returned offset.
    if (!isDigitChar(text[i])) break;
    uint16_t node = readNetNodeNumber(text, i);
    // "450/" reads node 0 after the slash, giving 450/0.
    if (i < text.size() && text[i] == '/') {
      ++i;
      net = node;
      node = readNetNodeNumber(text, i);
    }
    // The entry is kept or dropped before the rest of its word is skipped, so trailers such as "x"
    // in "450/1x" or ".5" in "450/1.5" are ignored.
    if (!skip.sameNetNode(net, node)) chain.append(net, node);
    while (i < text.size() && !isSpace(text[i])) ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
  }
  return i;
}

size_t parseNetNodes(RunState& run, std::string_view text, NetNodeKind kind,
                     MessageInstance which) {
  MessageBuffer& m = run.messages.instance(which);
  return parseNetNodes(text, kind, kind == kSeenByLines ? m.seenBy : m.path,
                       seenBySettings(run).delFromSeen);
}

void mergeSeenBy(RunState& run, std::string_view seenByText, MessageInstance which,
                 const SeenByArea& area) {
  const SeenBySettings s = seenBySettings(run);
  MessageWork& w = run.messages;
  MessageBuffer& m = w.instance(which);
  // kPacket means tossing. Only then is the packet origin taken as the sender, the loop checked
  // and seenByMerged set.
  const bool tossing = which == MessageInstance::kPacket;
  const FtnAddress& our = area.address;
  if (tossing) w.seenByMerged = true;

  // Both chains start empty, so an empty seenByText leaves only what the steps below add.
  // forwardTo is not cleared here and is only appended to.
  m.seenBy.clear();
  m.path.clear();
  if (!seenByText.empty()) {
    const size_t stop = parseNetNodes(seenByText, kSeenByLines, m.seenBy, s.delFromSeen);
    // The PATH block must follow the SEEN-BY block directly.
    if (seenByText.substr(stop).starts_with(kPathPrefix))
      parseNetNodes(seenByText.substr(stop), kPathLines, m.path, s.delFromSeen);
  }

  // Only a node AKA is looked for, and i + 1 < size leaves out the last entry, where ours is only
  // the last hop. PATH 5020/1 5020/9 is a loop for 5020/1, but PATH 5020/9 5020/1 is not.
  if (tossing && s.dupeLookPath && our.point == 0) {
    for (size_t i = 0; i + 1 < m.path.size(); ++i) {
      if (!m.path[i].sameNetNode(our.net, our.node)) continue;
      w.dupeState = DupeState::kPathLoop;
      if (run.settings.LogLevel > 10)
        logf(run, 11, "Path loop detected. Our AKA - %u:%u/%u.%u, found in path - %u/%u", our.zone,
             our.net, our.node, our.point, m.path[i].net, m.path[i].node);
      break;
    }
  }

  const MessageHeader& h = m.header;
  const FtnAddress sender =
      tossing ? w.packetOrigin : FtnAddress{h.origZone, h.origNet, h.origNode, h.origPoint};
  const std::span<const NetNodeEntry> path = entriesOf(m.path);
  for (const AddressEntry& link : area.links) {
    if (link.opt2 != 0) continue;  // passive: gets no echomail from this area
    const FtnAddress& a = link.address;
    // Links in other zones are never checked against the chains, whose entries carry no zone.
    if (a.zone == our.zone) {
      // SEEN-BY cannot speak for points; for a point only an earlier PATH entry counts.
      if (a.point == 0 && m.seenBy.contains(a.net, a.node)) continue;
      // For a point the last PATH entry is dropped. With PATH 5020/9 5020/5 only 5020/9 is
      // searched, so 5020/5.1 still gets the message.
      const auto pathSeen = a.point == 0 ? path : path.first(path.empty() ? 0 : path.size() - 1);
      if (hasNetNode(pathSeen, a.net, a.node)) continue;
    }
    // The sender is skipped even when no chain names it.
    if (a == sender) continue;
    if (!s.enableSelfAKAs && isOurAddress(s, a)) continue;
    // appendUnique makes a link listed twice appear once.
    m.forwardTo.appendUnique(link);
  }

  // Same-zone nodes chosen above go into SEEN-BY; points and other zones do not.
  for (const AddressEntry& e : m.forwardTo)
    if (e.address.point == 0 && e.address.zone == our.zone)
      m.seenBy.append(e.address.net, e.address.node);
  for (const AddressEntry& e : s.addToSeen)
    if (e.address.zone == our.zone && !m.seenBy.contains(e.address.net, e.address.node))
      m.seenBy.append(e.address.net, e.address.node);
  // A point AKA adds nothing. A node adds itself to SEEN-BY once, and to PATH unless it is already
  // the last entry, so PATH 5020/1 450/1 becomes 5020/1 450/1 5020/1.
  if (our.point == 0) {
    if (!m.seenBy.contains(our.net, our.node)) m.seenBy.append(our.net, our.node);
    if (m.path.empty() || !m.path.back().sameNetNode(our.net, our.node))
      m.path.append(our.net, our.node);
  }
  // Only SEEN-BY is sorted; PATH keeps its order.
  sortNetNodes(m.seenBy);
}

void sortNetNodes(NetNodeChain& chain) {
  // The key packs net above node, so 0/65535 sorts before 65535/0.
  std::sort(chain.begin(), chain.end(), [](const NetNodeEntry& a, const NetNodeEntry& b) {
    return (uint32_t{a.net} << 16 | a.node) < (uint32_t{b.net} << 16 | b.node);
  });
}

void writeNetNodes(std::string& out, const NetNodeChain& chain, NetNodeKind kind) {
  if (chain.empty()) return;
  const std::string_view prefix = linePrefix(kind);
  // Holds one line at a time, at most kNetNodeLineMax characters.
  char line[kNetNodeLineMax + 1];
  size_t length = 0;
  bool lineHasNet = false;
  uint16_t lineNet = 0;
  auto startLine = [&] {
    std::copy(prefix.begin(), prefix.end(), line);
    length = prefix.size();
    lineHasNet = false;
  };
  startLine();
  for (const NetNodeEntry& e : chain) {
    // " net/node", or " node" when the net is the line's last one.
    char piece[16];
    // piece holds at most 12 characters, " 65535/65535".
    auto format = [&] {
      char* p = piece;
      *p++ = ' ';
      // A net is written at the start of each line and whenever it differs from the previous
      // entry's, so 1/1 2/2 2/3 1/4 becomes "1/1 2/2 3 1/4".
      if (!lineHasNet || e.net != lineNet) {
        p = std::to_chars(p, piece + sizeof piece, e.net).ptr;
        *p++ = '/';
      }
      p = std::to_chars(p, piece + sizeof piece, e.node).ptr;
      return static_cast<size_t>(p - piece);
    };
    size_t n = format();
    // A piece that would pass 76 flushes the line. It is formatted again because the new line must
    // repeat the net. A line of exactly 76 still fits.
    if (length + n > kNetNodeLineMax) {
      out.append(line, length).push_back('\r');
      startLine();
      n = format();
    }
    std::copy(piece, piece + n, line + length);
    length += n;
    lineHasNet = true;
    lineNet = e.net;
  }
  out.append(line, length).push_back('\r');
}

void writeNetNodes(RunState& run, const FileHandle& file, const NetNodeChain& chain,
                   NetNodeKind kind) {
  std::string lines;
  writeNetNodes(lines, chain, kind);
  if (!lines.empty()) writeText(run, file, lines);
}

void writeControlFor(RunState& run, std::string& out, const FtnAddress& link, MessageInstance which,
                     const SeenByArea& area, const DomainGateSeenBy* gate) {
  const SeenBySettings s = seenBySettings(run);
  const MessageBuffer& m = run.messages.instance(which);
  NetNodeChain seenBy, path;
  // The cases are tried in order: a DomainGate rule, a TinySeenBys match, the area's own zone,
  // then any other zone.
  if (gate) {
    // Passive links are kept here, unlike in the tiny case.
    buildLinkSeenBy(seenBy, gate->packetOrig, area, gate->gateAka.zone, false);
    path.append(gate->gateAka.net, gate->gateAka.node);
  } else if (std::any_of(s.tinySeenBys.begin(), s.tinySeenBys.end(), [&](const AddressEntry& e) {
               // A link counts as tiny when matchAddress against any TinySeenBys entry returns 0.
               return matchAddress(e.address, link) == 0;
             })) {
    // Tiny lines hold our node and the area's non-passive node links in our zone, with only ours
    // in PATH.
    buildLinkSeenBy(seenBy, area.address, area, area.address.zone, true);
    path.append(area.address.net, area.address.node);
  } else if (link.zone == area.address.zone) {
    writeNetNodes(out, m.seenBy, kSeenByLines);
    writeNetNodes(out, m.path, kPathLines);
    return;
  } else {
    // The first rule whose gate equals link gives the SEEN-BY. Without one the chain stays empty
    // and no SEEN-BY line is written.
    for (const ZoneGateRule& rule : s.zoneGates) {
      if (rule.gate.address != link) continue;
      for (const NetNode& e : rule.seenBy) seenBy.append(e.net, e.node);
      break;
    }
    writeNetNodes(out, seenBy, kSeenByLines);
    if (s.preservePath) writeNetNodes(out, m.path, kPathLines);
    return;
  }
  writeNetNodes(out, seenBy, kSeenByLines);
  writeNetNodes(out, path, kPathLines);
}

}  // namespace quendal
