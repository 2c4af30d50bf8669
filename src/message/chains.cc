// The message model: message header and buffers, the kludge, SEEN-BY/PATH and address chains.
#include "message/chains.h"

#include <algorithm>
#include <cstring>

#include "config/areas.h"
#include "config/links.h"

namespace quendal {

namespace {

// Keeps at most max leading bytes of in; a shorter input is copied whole, and max 0 gives an empty
// string.
void assignCut(std::string& out, std::string_view in, size_t max) {
  out.assign(in.substr(0, std::min(in.size(), max)));
}

}  // namespace

void clearHeader(MessageHeader& h) {
  // The three strings are moved out before the header is reset, then cleared and moved back. Their
  // buffers return to the header, while the reset zeroes every other field, dateTime included.
  std::string to = std::move(h.toName), from = std::move(h.fromName),
              subject = std::move(h.subject);
  h = MessageHeader{};
  to.clear();
  from.clear();
  subject.clear();
  h.toName = std::move(to);
  h.fromName = std::move(from);
  h.subject = std::move(subject);
}

void setOrigin(MessageHeader& h, const FtnAddress& a) {
  h.origZone = a.zone;
  h.origNet = a.net;
  h.origNode = a.node;
  h.origPoint = a.point;
}

void setDestination(MessageHeader& h, const FtnAddress& a) {
  h.destZone = a.zone;
  h.destNet = a.net;
  h.destNode = a.node;
  h.destPoint = a.point;
}

std::string_view dateTimeText(const MessageHeader& h) {
  // The view ends at the first NUL, or covers all 20 bytes when there is none; a NUL in the first
  // byte gives an empty view.
  const char* p = h.dateTime.data();
  const void* nul = std::memchr(p, 0, h.dateTime.size());
  return {p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : h.dateTime.size()};
}

void setDateTime(MessageHeader& h, std::string_view text) {
  // Filling with NUL first leaves every byte after the text zero. n is at most 19, so the last
  // byte always stays NUL: a 36-character text keeps its first 19 characters.
  h.dateTime.fill(0);
  const size_t n = std::min(text.size(), h.dateTime.size() - 1);
  std::copy_n(text.data(), n, h.dateTime.data());
}

// A linear scan that compares only net and node; the flag plays no part.
bool NetNodeChain::contains(uint16_t net, uint16_t node) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const NetNodeEntry& e) { return e.sameNetNode(net, node); });
}

// Addresses are compared as a whole, point included. On a match only the option words still 0 take
// the new value, so an existing (1,0,0) meeting (5,6,0) becomes (1,6,0), and incoming zeros never
// clear a set word.
int AddressChain::appendUnique(const AddressEntry& entry) {
  for (AddressEntry& e : entries_) {
    if (e.address != entry.address) continue;
    if (e.opt1 == 0) e.opt1 = entry.opt1;
    if (e.opt2 == 0) e.opt2 = entry.opt2;
    if (e.opt3 == 0) e.opt3 = entry.opt3;
    return 0;
  }
  entries_.push_back(entry);
  return 1;
}

const AddressEntry* AddressChain::find(const FtnAddress& address) const {
  for (const AddressEntry& e : entries_)
    if (e.address == address) return &e;
  return nullptr;
}

// A single line is handled as a join of one part.
void KludgeChain::append(std::string_view text, int16_t unrecognised) {
  appendJoined({text}, unrecognised);
}

void KludgeChain::appendJoined(std::initializer_list<std::string_view> parts,
                               int16_t unrecognised) {
  Entry e;
  // The line starts where the store ended, and its length is whatever the parts added; an empty
  // parts list gives a line of length 0.
  e.offset = store_.size();
  for (std::string_view part : parts) store_.append(part);
  e.length = store_.size() - e.offset;
  e.unrecognised = unrecognised;
  entries_.push_back(e);
}

// i must be below size(); entries_[i] is used without a check. A growing line moves to the end of
// the store and leaves its old bytes behind unused.
void KludgeChain::replaceText(size_t i, std::string_view text) {
  Entry& e = entries_[i];
  if (text.size() <= e.length) {
    // Shorter or equal: rewrite in place; the rest of the old text is simply no longer used.
    // memmove, since text may be a view of this very line.
    std::memmove(store_.data() + e.offset, text.data(), text.size());
  } else {
    const std::string copy(text);  // text may point into the store, which may move
    e.offset = store_.size();
    store_.append(copy);
  }
  // The length is updated in both branches; the offset changes only when the text grew.
  e.length = text.size();
}

void copyNames(MessageWork& work, const MessageHeader& h) {
  // The cuts are byte counts: 35 for the two names and 71 for the subject.
  assignCut(work.toNameCopy, h.toName, 35);
  assignCut(work.fromNameCopy, h.fromName, 35);
  assignCut(work.subjectCopy, h.subject, 71);
}

void freeMessage(MessageWork& work, MessageInstance which) {
  MessageBuffer& m = work.instance(which);
  // The netmail instance has only its kludges cleared; its seenBy, path and forwardTo stay as they
  // are.
  if (which != MessageInstance::kNetmail) {
    m.seenBy.clear();
    m.path.clear();
    m.forwardTo.clear();
  }
  m.kludges.clear();
}

}  // namespace quendal
