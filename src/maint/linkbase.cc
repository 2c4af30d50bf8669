// Reply linking of Squish and *.MSG areas.
#include "maint/linkbase.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "config/areas.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "netmail/buftomsg.h"
#include "platform/platform.h"
#include "squish/qendsqd.h"
#include "squish/sqformat.h"

namespace quendal {

namespace {

// Where the link fields lie in a message header: the reply-to word, then the ten reply slots.
constexpr size_t kLinkFieldsAt = 174;
constexpr size_t kLinkFieldsSize = 44;
// How much of a message the text linker looks at for its MSGID and REPLY lines.
constexpr size_t kTextLinkerBytes = 512;
// The longest MSGID or REPLY text the text linker compares.
constexpr size_t kLineKeyLength = 79;
constexpr size_t kDefaultMsgLinkCount = 1024;
// *.MSG header words of the reply links.
constexpr size_t kMsgReplyToAt = 184, kMsgNextReplyAt = 188;

LinkStyle styleOf(const RunState& run, const AreaEntry& area) {
  if (area.linkMode >= 1 && area.linkMode <= 5) return static_cast<LinkStyle>(area.linkMode);
  const uint16_t setting = run.settings.LinkType;
  return setting <= 4 ? static_cast<LinkStyle>(setting + 1) : LinkStyle::kReplies;
}

// One message of the area being linked.
struct LinkRecord {
  uint32_t uid = 0;
  uint32_t frameOffset = 0;
  size_t slotCount = SquishMessageHeader::kReplySlots;  // 9 when the last slot holds the uid
  uint32_t replyTo = 0;
  std::array<uint32_t, SquishMessageHeader::kReplySlots> slots{};
  uint32_t oldReplyTo = 0;
  std::array<uint32_t, SquishMessageHeader::kReplySlots> oldSlots{};
  std::string subject;                      // subject key
  std::optional<std::string> msgid, reply;  // text keys (text linker)
  uint32_t msgidValue = 0, replyValue = 0;  // serials (serial linker)
  // Threads of the serial linker.
  bool visited = false;
  size_t root = 0;  // the record (or placeholder) the thread starts with
};

// The text of the control line that starts with keyword ("MSGID:" or "REPLY:"), up to the next
// ^A, CR, LF or NUL; nullopt when the control information has none.
std::optional<std::string_view> controlLine(std::string_view control, std::string_view keyword) {
  for (size_t at = control.find('\001'); at != std::string_view::npos;
       at = control.find('\001', at + 1)) {
    const std::string_view rest = control.substr(at + 1);
    if (!rest.starts_with(keyword)) continue;
    const size_t end = rest.find_first_of(std::string_view("\001\r\n\0", 4));
    return rest.substr(keyword.size(), end == std::string_view::npos ? std::string_view::npos
                                                                      : end - keyword.size());
  }
  return std::nullopt;
}

// The text key of a MSGID or REPLY line: what follows the colon, upper-cased, at most 79
// characters.
std::optional<std::string> lineKey(std::string_view control, std::string_view keyword) {
  const std::optional<std::string_view> line = controlLine(control, keyword);
  if (!line) return std::nullopt;
  return upperText(line->substr(0, kLineKeyLength));
}

uint32_t lineValue(std::string_view control, std::string_view keyword) {
  const std::optional<std::string_view> line = controlLine(control, keyword);
  return line ? serialValue(*line) : 0;
}

// The messages of the open area with their link fields; nullopt when a frame is damaged (the text
// linker reports it).
std::optional<std::vector<LinkRecord>> loadRecords(RunState& run, AreaSlot& slot, bool serials,
                                                   LinkStyle style, bool report) {
  SquishBase& base = *slot.base;
  const uint32_t count = base.header.highMsg;
  std::vector<LinkRecord> records;
  records.reserve(count);
  const size_t subjectLength = std::min<size_t>(run.settings.Linklength, 72);
  for (uint32_t n = 0; n < count; ++n) {
    IndexRecord index;
    if (!indexRecordAt(run, slot, n, index)) break;
    if (index.frameOffset == 0) continue;
    std::array<uint8_t, FrameHeader::kSize + SquishMessageHeader::kSize> head{};
    FrameHeader frame;
    if (!readAt(run, base.dataHandle, index.frameOffset, head.data(), head.size()) ||
        !decodeFrameHeader(std::span<const uint8_t, FrameHeader::kSize>(head.data(),
                                                                          FrameHeader::kSize),
                           frame) ||
        frame.frameType != FrameHeader::kMessageFrame ||
        frame.frameLength < SquishMessageHeader::kSize) {
      if (report) {
        setLogLine(run, "??? Area %s is damaged or index file is corrupted (# %ld)",
                   slot.area.tag.c_str(), static_cast<long>(n) + 1);
        writeLog(run, true, 1);
        consolePrint(run, "\r\n" + run.logLine + "\r\n");
        writeBadLog(run, BadLogArea{slot.area.ownAddress.address, slot.area.path, slot.area.tag});
      }
      return std::nullopt;
    }
    SquishMessageHeader header;
    decodeMessageHeader(std::span<const uint8_t, SquishMessageHeader::kSize>(
                            head.data() + FrameHeader::kSize, SquishMessageHeader::kSize),
                        header);
    LinkRecord r;
    r.uid = index.umsgid;
    r.frameOffset = index.frameOffset;
    r.slotCount = header.replySlots();
    r.replyTo = r.oldReplyTo = header.replyTo;
    r.slots = r.oldSlots = header.replies;
    if (style == LinkStyle::kSubject) {
      r.subject = subjectKey(std::string_view(header.subject.data(),
                                              std::find(header.subject.begin(),
                                                        header.subject.end(), '\0') -
                                                  header.subject.begin()),
                             subjectLength);
    } else {
      // The control information follows the message header; the text linker looks at the first
      // bytes of the message only.
      size_t length = std::min<uint32_t>(frame.controlLength,
                                         frame.frameLength - SquishMessageHeader::kSize);
      if (!serials) length = std::min(length, kTextLinkerBytes);
      std::string control(length, '\0');
      if (length != 0 &&
          !readAt(run, base.dataHandle,
                  uint64_t{index.frameOffset} + FrameHeader::kSize + SquishMessageHeader::kSize,
                  control.data(), length))
        control.clear();
      if (serials) {
        r.msgidValue = lineValue(control, "MSGID:");
        r.replyValue = lineValue(control, "REPLY:");
        if (r.replyValue == r.msgidValue) r.replyValue = 0;
      } else {
        r.msgid = lineKey(control, "MSGID:");
        r.reply = lineKey(control, "REPLY:");
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

class Linker {
 public:
  // onLoop is told the position (from 1) of a message whose chain leads back on itself.
  Linker(std::vector<LinkRecord>& records, LinkStyle style, std::function<void(size_t)> onLoop)
      : r_(records), style_(style), onLoop_(std::move(onLoop)) {
    for (size_t i = 0; i < r_.size(); ++i) byUid_.emplace(r_[i].uid, i);
  }

  // The text linker: every link is made anew from the keys.
  void linkByText() {
    for (LinkRecord& m : r_) {
      m.replyTo = 0;
      std::fill(m.slots.begin(), m.slots.begin() + static_cast<long>(m.slotCount), 0);
    }
    switch (style_) {
      case LinkStyle::kSubject: {
        std::unordered_map<std::string, size_t> last;  // the latest message of each subject
        for (size_t i = r_.size(); i-- > 0;) {
          // The first later message of the same subject.
          const auto later = last.find(r_[i].subject);
          const std::optional<size_t> next =
              later == last.end() ? std::nullopt : std::optional<size_t>(later->second);
          last[r_[i].subject] = i;
          if (next) pending_.push_back({i, *next});
        }
        std::reverse(pending_.begin(), pending_.end());
        for (const auto& [parent, child] : pending_) attach(parent, child);
        break;
      }
      case LinkStyle::kReplies:
      case LinkStyle::kFlat:
      case LinkStyle::kSlots: {
        std::unordered_map<std::string, std::vector<size_t>> repliesTo;
        for (size_t i = 0; i < r_.size(); ++i)
          if (r_[i].reply) repliesTo[*r_[i].reply].push_back(i);
        for (size_t j = 0; j < r_.size(); ++j) {
          if (!r_[j].msgid) continue;
          const auto found = repliesTo.find(*r_[j].msgid);
          if (found == repliesTo.end()) continue;
          size_t slot = 0;
          for (size_t m : found->second) {
            if (m == j) continue;
            if (style_ == LinkStyle::kSlots) {
              if (slot >= r_[j].slotCount) break;
              r_[j].slots[slot++] = r_[m].uid;
              r_[m].replyTo = r_[j].uid;
            } else {
              attach(j, m);
            }
          }
        }
        if (style_ == LinkStyle::kReplies) {
          // Replies to a parent that is not in the area are chained to each other.
          for (const auto& [key, replies] : repliesTo)
            for (size_t a = 0; a < replies.size(); ++a)
              for (size_t b = a + 1; b < replies.size(); ++b) attach(replies[a], replies[b]);
        }
        break;
      }
      case LinkStyle::kNone:
        break;
    }
  }

  // The serial linker: the links are corrected where they differ from what the serials say.
  void linkBySerial() {
    if (style_ != LinkStyle::kSlots)
      for (LinkRecord& m : r_)
        std::fill(m.slots.begin() + 1, m.slots.begin() + static_cast<long>(m.slotCount), 0);
    std::unordered_multimap<uint32_t, size_t> byMsgid;
    for (size_t i = 0; i < r_.size(); ++i)
      if (r_[i].msgidValue != 0) byMsgid.emplace(r_[i].msgidValue, i);
    const auto parentOf = [&](const LinkRecord& m) -> std::optional<size_t> {
      if (m.replyValue == 0) return std::nullopt;
      const auto found = byMsgid.find(m.replyValue);
      if (found == byMsgid.end()) return std::nullopt;
      return found->second;
    };
    switch (style_) {
      case LinkStyle::kSubject: {
        std::unordered_map<std::string, size_t> chainLast;
        for (size_t i = 0; i < r_.size(); ++i) {
          LinkRecord& m = r_[i];
          if (m.slots[0] != 0 && m.slots[0] <= m.uid) m.slots[0] = 0;
          const auto found = chainLast.find(m.subject);
          if (found != chainLast.end()) {
            m.replyTo = r_[found->second].uid;
            r_[found->second].slots[0] = m.uid;
            found->second = i;
          } else {
            m.replyTo = 0;
            chainLast.emplace(m.subject, i);
          }
        }
        break;
      }
      case LinkStyle::kSlots: {
        for (size_t i = 0; i < r_.size(); ++i) {
          LinkRecord& m = r_[i];
          if (m.slots[0] != 0) {
            const std::optional<size_t> named = find(m.slots[0]);
            if (!named || m.msgidValue == 0 || r_[*named].replyValue != m.msgidValue)
              m.slots[0] = 0;
          }
          const std::optional<size_t> parent = parentOf(m);
          if (!parent) {
            m.replyTo = 0;
            continue;
          }
          LinkRecord& p = r_[*parent];
          m.replyTo = p.uid;
          const auto used = p.slots.begin() + static_cast<long>(p.slotCount);
          if (std::find(p.slots.begin(), used, m.uid) != used) continue;
          const auto empty = std::find(p.slots.begin(), used, 0u);
          if (empty != used) *empty = m.uid;
        }
        break;
      }
      case LinkStyle::kReplies:
      case LinkStyle::kFlat:
        linkThreads(byMsgid);
        break;
      case LinkStyle::kNone:
        break;
    }
  }

  size_t changed() const {
    return static_cast<size_t>(std::count_if(r_.begin(), r_.end(), [](const LinkRecord& m) {
      return m.replyTo != m.oldReplyTo || m.slots != m.oldSlots;
    }));
  }

 private:
  std::optional<size_t> find(uint32_t uid) const {
    const auto found = byUid_.find(uid);
    if (found == byUid_.end()) return std::nullopt;
    return found->second;
  }

  // Puts child at the end of the slot-0 chain that starts with parent (the text linker). A child
  // with a reply-to already stays where it is; a chain that loops is reported by giving up.
  void attach(size_t parent, size_t child) {
    LinkRecord& c = r_[child];
    if (c.replyTo != 0 || parent == child) return;
    size_t last = parent;
    for (size_t steps = 0; r_[last].slots[0] != 0; ++steps) {
      const std::optional<size_t> next = find(r_[last].slots[0]);
      if (!next) break;
      if (*next == parent || *next == child || steps > r_.size()) {
        if (onLoop_) onLoop_(last + 1);
        return;
      }
      last = *next;
    }
    r_[last].slots[0] = c.uid;
    c.replyTo = r_[last].uid;
  }

  // Threads of MSGID/REPLY serials (flat and reply styles): each record is chained below the
  // thread its parents lead to, through slot 0; replies whose parent is missing share a
  // placeholder parent in the reply style.
  void linkThreads(std::unordered_multimap<uint32_t, size_t>& byMsgid) {
    // Index of a record, or of a placeholder after the records; the thread's root and last record.
    std::vector<size_t> threadLast(r_.size(), SIZE_MAX);
    std::unordered_map<uint32_t, size_t> placeholders;  // missing parent's serial -> its root
    const auto lastOf = [&](size_t root) { return threadLast[root]; };
    for (LinkRecord& m : r_) m.root = SIZE_MAX;
    for (size_t start = 0; start < r_.size(); ++start) {
      if (r_[start].visited) continue;
      std::vector<size_t> chain{start};
      r_[start].visited = true;
      size_t cur = start;
      std::optional<size_t> joinRoot;
      for (;;) {
        const LinkRecord& m = r_[cur];
        if (m.replyValue == 0) break;
        const auto found = byMsgid.find(m.replyValue);
        if (found == byMsgid.end()) {
          const auto held = placeholders.find(m.replyValue);
          if (style_ == LinkStyle::kReplies && held != placeholders.end()) joinRoot = held->second;
          break;
        }
        const size_t p = found->second;
        if (p == cur) break;
        if (r_[p].visited) {
          joinRoot = r_[p].root;
          break;
        }
        // The child hangs below its parent.
        r_[cur].replyTo = r_[p].uid;
        r_[p].slots[0] = r_[cur].uid;
        r_[p].visited = true;
        chain.push_back(p);
        cur = p;
      }
      const size_t top = chain.back();
      if (joinRoot) {
        // Appended after the last record of the thread it reached.
        const size_t root = *joinRoot;
        const size_t last = lastOf(root);
        r_[last].slots[0] = r_[top].uid;
        r_[top].replyTo = r_[last].uid;
        for (size_t i : chain) r_[i].root = root;
        threadLast[root] = completeThread(root, top);
        continue;
      }
      // A new thread with top as its root.
      r_[top].replyTo = 0;
      for (size_t i : chain) r_[i].root = top;
      if (style_ == LinkStyle::kReplies && r_[top].replyValue != 0)
        placeholders.emplace(r_[top].replyValue, top);
      threadLast[top] = completeThread(top, top);
    }
  }

  // Follows the slot-0 links from the record from on, within the thread of root: a link to a
  // message that is no reply, that is not (yet) of this thread, that does not name the message
  // back as its reply-to, or that is reached a second time, ends the chain there and is cleared.
  // Returns the last record.
  size_t completeThread(size_t root, size_t from) {
    if (seen_.size() != r_.size()) seen_.assign(r_.size(), 0);
    ++stamp_;
    size_t cur = from;
    seen_[cur] = stamp_;
    for (;;) {
      LinkRecord& m = r_[cur];
      if (m.slots[0] == 0) return cur;
      const std::optional<size_t> next = find(m.slots[0]);
      if (!next || seen_[*next] == stamp_ || !r_[*next].visited || r_[*next].root != root ||
          r_[*next].replyValue == 0 || r_[*next].replyTo != m.uid) {
        m.slots[0] = 0;
        return cur;
      }
      seen_[*next] = stamp_;
      cur = *next;
    }
  }

  std::vector<LinkRecord>& r_;
  LinkStyle style_;
  std::function<void(size_t)> onLoop_;
  std::unordered_map<uint32_t, size_t> byUid_;
  std::vector<std::pair<size_t, size_t>> pending_;
  std::vector<uint32_t> seen_;
  uint32_t stamp_ = 0;
};

// Writes the 44 link bytes of every record whose links changed.
void writeLinks(RunState& run, SquishBase& base, const std::vector<LinkRecord>& records) {
  for (const LinkRecord& m : records) {
    if (m.replyTo == m.oldReplyTo && m.slots == m.oldSlots) continue;
    std::array<uint8_t, kLinkFieldsSize> bytes{};
    putU32(bytes.data(), m.replyTo);
    for (size_t i = 0; i < SquishMessageHeader::kReplySlots; ++i)
      putU32(bytes.data() + 4 + 4 * i, i < m.slotCount ? m.slots[i] : m.oldSlots[i]);
    writeAt(run, base.dataHandle, uint64_t{m.frameOffset} + FrameHeader::kSize + kLinkFieldsAt,
            bytes.data(), bytes.size());
  }
}

void linkSquishArea(RunState& run, size_t position, LinkStyle style) {
  AreaSlot& slot = run.areaSlots.currentArea;
  const bool serials = run.fullLink;
  if (serials && !run.quiet) consolePrintf(run, "%-60s\r", areaIndexAt(run.areas, position).tag.c_str());
  if (loadArea(run, position, slot, !serials) != 0 || !slot.base ||
      !slot.base->dataHandle.isOpen()) {
    closeBase(run, slot, true);
    return;
  }
  std::optional<std::vector<LinkRecord>> records =
      loadRecords(run, slot, serials, style, !serials);
  if (records && !records->empty()) {
    const std::string& tag = slot.area.tag;
    Linker linker(*records, style, [&run, &tag](size_t position) {
      logf(run, 1, "??? Index/Chain loop in area %s (# %ld), use SQFix", tag.c_str(),
           static_cast<long>(position));
    });
    const unsigned long total = records->size();
    if (serials && run.settings.LinkFVerbStep != 0)
      consolePrintf(run, "%s: read %-6lu of %-6lu\r", tag.c_str(), total, total);
    if (serials)
      linker.linkBySerial();
    else
      linker.linkByText();
    const size_t changed = linker.changed();
    if (serials && run.settings.LinkFVerbStep != 0)
      consolePrintf(run, "%s: linked %-6lu of %-6lu, changed %-6lu\r", tag.c_str(), total, total,
                    static_cast<unsigned long>(changed));
    {
      UpdateLock lock(run, *slot.base);
      writeLinks(run, *slot.base, *records);
    }
    if (serials && (!run.quiet || run.settings.LinkFVerbStep != 0))
      consolePrintf(run, "%-78s\r%s: %lu of %lu\r\n", "", slot.area.tag.c_str(),
                    static_cast<unsigned long>(changed),
                    static_cast<unsigned long>(records->size()));
    if (serials && changed != 0)
      logf(run, 1, "Linking %s: %lu of %lu", slot.area.tag.c_str(),
           static_cast<unsigned long>(changed), static_cast<unsigned long>(records->size()));
  }
  closeBase(run, slot, true);
}

struct MsgLinkFile {
  uint64_t number = 0;
  std::string path;
  std::string subject;
};

// *.MSG areas by subject: the earlier file's next-reply names the next file of its subject, whose
// reply-to names it back. Every other link is cleared.
void linkMsgArea(RunState& run, const AreaEntry& area) {
  std::string directory = area.path;
  if (directory.empty()) return;
  addSeparator(directory);
  const size_t limit =
      run.settings.linkNetMailCount != 0 ? run.settings.linkNetMailCount : kDefaultMsgLinkCount;
  std::vector<MsgLinkFile> files;
  for (const NumberedMsgFile& file : numberedMsgFiles(directory)) {
    if (files.size() == limit) break;
    files.push_back({file.number, directory + file.name, {}});
  }
  const size_t subjectLength = std::min<size_t>(run.settings.Linklength, 72);
  std::vector<std::pair<uint16_t, uint16_t>> links(files.size());  // reply-to, next-reply
  std::vector<bool> readable(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    FileHandle file = openWait(run, files[i].path, OpenMode::kRead);
    if (!file.isOpen()) continue;
    std::array<char, MsgFileHeader::kSubjectSize> subject{};
    if (checkedReadAt(run, file, subject.data(), subject.size(), MsgFileHeader::kSubjectOffset) ==
        subject.size()) {
      readable[i] = true;
      files[i].subject = subjectKey(
          std::string_view(subject.data(),
                           std::find(subject.begin(), subject.end() - 1, '\0') - subject.begin()),
          subjectLength);
    }
    checkedClose(run, file);
  }
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < files.size(); ++i) {
    // The link words hold 16 bits: a file numbered above that cannot be named by one.
    if (!readable[i] || files[i].number > UINT16_MAX) continue;
    const auto found = last.find(files[i].subject);
    if (found != last.end()) {
      links[found->second].second = static_cast<uint16_t>(files[i].number);
      links[i].first = static_cast<uint16_t>(files[found->second].number);
      found->second = i;
    } else {
      last.emplace(files[i].subject, i);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!readable[i]) continue;
    FileHandle file = openWait(run, files[i].path, OpenMode::kReadWrite);
    if (!file.isOpen()) continue;
    std::array<uint8_t, 2> word{};
    putU16(word.data(), links[i].first);
    checkedWriteAt(run, file, word.data(), word.size(), kMsgReplyToAt);
    putU16(word.data(), links[i].second);
    checkedWriteAt(run, file, word.data(), word.size(), kMsgNextReplyAt);
    checkedClose(run, file);
  }
}

}  // namespace

std::string subjectKey(std::string_view subject, size_t length) {
  size_t at = subject.find_first_not_of(' ');
  if (at == std::string_view::npos) at = subject.size();
  while (subject.size() - at >= 3 && isEqualNoCase(subject.substr(at, 3), "Re:")) {
    at += 3;
    while (at < subject.size() && subject[at] == ' ') ++at;
  }
  std::string key(subject.substr(at));
  if (length != 0 && key.size() > length) key.resize(length);
  return key;
}

uint32_t serialValue(std::string_view line) {
  uint32_t value = 0, weight = 1;
  for (size_t i = line.size(); i-- > 0;) {
    const char c = line[i];
    uint32_t digit = 0;
    if (isDigit(c))
      digit = static_cast<uint32_t>(c - '0');
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      digit = static_cast<uint32_t>(foldUpper(c) - 55);
    else
      break;
    value += digit * weight;
    weight *= 16;
  }
  return value;
}

void linkArea(RunState& run, size_t position) {
  const AreaIndexEntry& entry = areaIndexAt(run.areas, position);
  if (entry.kind == kAreaBad || entry.kind == kAreaDupe) return;
  const AreaEntry area = readAreaRecord(run, entry.recordOffset);
  if (area.kind == kAreaNetmail) {
    if (run.settings.LinkNetMail) linkMsgArea(run, area);
    return;
  }
  if (area.passThrough) return;
  const LinkStyle style = styleOf(run, area);
  if (style == LinkStyle::kNone) return;
  linkSquishArea(run, position, style);
}

}  // namespace quendal
