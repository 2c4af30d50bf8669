// Fuzz target of SEEN-BY and PATH handling: the first input byte chooses the settings and the
// area's links, the rest is a message text. The SEEN-BY and PATH blocks are found and parsed,
// sorted, merged for the area and written again. What is written must be lines of at most 76
// characters that parse back to the same chain.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "config/areas.h"
#include "config/settings.h"
#include "fuzz_support.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "message/seenby.h"

namespace quendal {
namespace {

using fuzz::check;

// Parsing never yields 65535/65535, so this skips nothing.
constexpr NetNodeEntry kNoSkip{0xFFFF, 0xFFFF, 0};

std::vector<std::pair<uint16_t, uint16_t>> entries(const NetNodeChain& chain) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const NetNodeEntry& e : chain) out.emplace_back(e.net, e.node);
  return out;
}

bool isSorted(const NetNodeChain& chain) {
  return std::is_sorted(chain.begin(), chain.end(),
                        [](const NetNodeEntry& a, const NetNodeEntry& b) {
                          return a.net < b.net || (a.net == b.net && a.node < b.node);
                        });
}

// The written lines: each ends with CR, is at most 76 characters long and starts with the
// prefix of its kind; they parse back to chain and are read to their end.
void checkWritten(const NetNodeChain& chain, NetNodeKind kind) {
  std::string out;
  writeNetNodes(out, chain, kind);
  if (chain.empty()) {
    check(out.empty());
    return;
  }
  check(!out.empty() && out.back() == '\r');
  const std::string_view prefix = kind == kSeenByLines ? "SEEN-BY:" : "\001PATH:";
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\r', start);
    check(end != std::string::npos && end - start <= kNetNodeLineMax);
    check(std::string_view(out).substr(start).starts_with(prefix));
    start = end + 1;
  }
  NetNodeChain again;
  const size_t stop = parseNetNodes(out, kind, again, kNoSkip);
  check(stop == out.size());
  // 65535/65535 is the one entry a parse with kNoSkip leaves out.
  std::vector<std::pair<uint16_t, uint16_t>> expected = entries(chain);
  std::erase(expected, std::pair<uint16_t, uint16_t>{0xFFFF, 0xFFFF});
  check(entries(again) == expected);
  check((kind == kSeenByLines ? findSeenBy(out) : findPath(out)) == 0);
}

AddressEntry link(FtnAddress a, uint16_t passive) {
  AddressEntry e;
  e.address = a;
  e.opt2 = passive;
  return e;
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Finding: a block starts a line and with its prefix.
  const size_t seenByAt = findSeenBy(text);
  const size_t pathAt = findPath(text);
  if (seenByAt != std::string_view::npos) check(text.substr(seenByAt).starts_with(kSeenByPrefix));
  if (pathAt != std::string_view::npos) check(text.substr(pathAt).starts_with(kPathPrefix));

  // Parsing, sorting and writing each block on its own.
  NetNodeChain seenBy, path;
  if (seenByAt != std::string_view::npos) {
    const std::string_view block = text.substr(seenByAt);
    check(parseNetNodes(block, kSeenByLines, seenBy, kNoSkip) <= block.size());
  }
  if (pathAt != std::string_view::npos) {
    const std::string_view block = text.substr(pathAt);
    check(parseNetNodes(block, kPathLines, path, kNoSkip) <= block.size());
  }
  checkWritten(path, kPathLines);
  std::vector<std::pair<uint16_t, uint16_t>> before = entries(seenBy);
  sortNetNodes(seenBy);
  check(isSorted(seenBy));
  std::vector<std::pair<uint16_t, uint16_t>> after = entries(seenBy);
  std::sort(before.begin(), before.end());
  check(before == after);
  checkWritten(seenBy, kSeenByLines);

  // The merge for an area with links chosen by the settings byte.
  RunState run;
  std::string console;
  run.consoleCapture = &console;
  run.quiet = true;
  const FtnAddress our = options & 0x01 ? FtnAddress{2, 5020, 1, 1} : FtnAddress{2, 5020, 1, 0};
  run.settings.addresses = {link(our, 0)};
  run.settings.DupeLookPath = options & 0x02;
  run.settings.EnableSelfAKAs = options & 0x04;
  if (options & 0x08) run.settings.AddToSeen = {link({2, 5020, 999, 0}, 0)};
  if (options & 0x10) run.settings.DelFromSeen = NetNode{5020, 1};
  std::vector<AddressEntry> links = {link({2, 5020, 2, 0}, 0),
                                     link({2, 5020, 3, 0}, options & 0x20),
                                     link({2, 5020, 1, 7}, 0), link({1, 1, 1, 0}, 0)};
  if (options & 0x40) links.push_back(link(our, 0));
  run.messages.packetOrigin = {2, 5020, 2, 0};
  const MessageInstance which = options & 0x80 ? MessageInstance::kBase : MessageInstance::kPacket;
  MessageBuffer& m = run.messages.instance(which);
  m.header.origZone = 2;
  m.header.origNet = 5020;
  m.header.origNode = 3;
  const std::string_view seenByText =
      seenByAt == std::string_view::npos ? std::string_view() : text.substr(seenByAt);
  mergeSeenBy(run, seenByText, which, {our, links});

  check(isSorted(m.seenBy));
  if (our.point == 0) {
    check(m.seenBy.contains(our.net, our.node));
    check(!m.path.empty() && m.path.back().sameNetNode(our.net, our.node));
  }
  for (const AddressEntry& e : m.forwardTo) {
    check(e.opt2 == 0);
    check(std::any_of(links.begin(), links.end(),
                      [&](const AddressEntry& l) { return l.address == e.address; }));
    // A link in our zone that is not a point is in the SEEN-BY that goes out.
    if (e.address.zone == our.zone && e.address.point == 0)
      check(m.seenBy.contains(e.address.net, e.address.node));
  }
  for (size_t i = 0; i < m.forwardTo.size(); ++i)
    for (size_t j = i + 1; j < m.forwardTo.size(); ++j)
      check(!(m.forwardTo[i].address == m.forwardTo[j].address));
  checkWritten(m.seenBy, kSeenByLines);
  checkWritten(m.path, kPathLines);

  // What goes to a link in our zone is the merged chains as they are written.
  std::string out;
  writeControlFor(run, out, {2, 5020, 2, 0}, which, {our, links});
  std::string expected;
  writeNetNodes(expected, m.seenBy, kSeenByLines);
  writeNetNodes(expected, m.path, kPathLines);
  check(out == expected);
  return 0;
}
