// Writing messages into Squish bases: the maximum-count rule, frame reuse, the frame and
// message headers, the control information, the text, the base header and the index.
#include "squish/buftosqd.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/areas.h"
#include "config/settings.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/chains.h"
#include "message/kludges.h"
#include "message/seenby.h"
#include "squish/qendsqd.h"
#include "squish/sqformat.h"

namespace quendal {
namespace {

// The packet attribute bits a stored message keeps: private, received, sent and bit 10; with
// keepLocal also local.
constexpr uint32_t kStoredAttr = 0x040D;
constexpr uint32_t kStoredLocalAttr = 0x050D;

// The frame headers one store reads and changes. Each is checked when first read; every change
// is made here first, so that nothing is written before the whole change is known to fit the
// base, and each changed header is written once.
class ChainEditor {
 public:
  ChainEditor(RunState& run, const SquishBase& base, BaseHeader& h)
      : run_(run), base_(base), h_(h), asRead_(h) {}

  // The frame at offset, read and checked on first use; nullptr when it cannot be used.
  FrameHeader* frame(uint32_t offset) {
    if (offset == 0) return nullptr;
    if (auto it = frames_.find(offset); it != frames_.end()) return &it->second.header;
    std::array<uint8_t, FrameHeader::kSize> bytes;
    FrameHeader f;
    if (!readAt(run_, base_.dataHandle, offset, bytes.data(), bytes.size()) ||
        !decodeFrameHeader(bytes, f) || frameFault(f, offset, asRead_) != nullptr)
      return nullptr;
    return &frames_.emplace(offset, Entry{f, false}).first->second.header;
  }

  // Moves the message frame at offset from the message chain to the end of the free chain.
  bool deleteMessage(uint32_t offset) {
    FrameHeader* f = frame(offset);
    if (f == nullptr || f->frameType != FrameHeader::kMessageFrame) return false;
    const uint32_t prev = f->prevFrame, next = f->nextFrame;
    if (prev == offset || next == offset || (prev != 0 && prev == next)) return false;
    FrameHeader* p = prev != 0 ? frame(prev) : nullptr;
    FrameHeader* n = next != 0 ? frame(next) : nullptr;
    if (prev != 0 ? !isMessageLinked(p, &FrameHeader::nextFrame, offset) : h_.beginFrame != offset)
      return false;
    if (next != 0 ? !isMessageLinked(n, &FrameHeader::prevFrame, offset) : h_.lastFrame != offset)
      return false;
    if (p != nullptr) {
      p->nextFrame = next;
      changed(prev);
    } else {
      h_.beginFrame = next;
    }
    if (n != nullptr) {
      n->prevFrame = prev;
      changed(next);
    } else {
      h_.lastFrame = prev;
    }

    const uint32_t lastFree = h_.lastFreeFrame;
    if (lastFree != 0) {
      FrameHeader* l = frame(lastFree);
      if (l == nullptr || l->frameType != FrameHeader::kFreeFrame || l->nextFrame != 0)
        return false;
      l->nextFrame = offset;
      changed(lastFree);
    } else {
      if (h_.freeFrame != 0) return false;
      h_.freeFrame = offset;
    }
    f->frameType = FrameHeader::kFreeFrame;
    f->prevFrame = lastFree;
    f->nextFrame = 0;
    changed(offset);
    h_.lastFreeFrame = offset;
    return true;
  }

  // First fit along the free chain: the first free frame with at least need bytes, taken off
  // the chain (offset), or offset 0 when none fits. False when the chain is damaged.
  bool takeFreeFrame(uint32_t need, uint32_t& offset) {
    offset = 0;
    std::set<uint32_t> visited;
    uint32_t prev = 0;
    for (uint32_t at = h_.freeFrame; at != 0;) {
      if (!visited.insert(at).second) return false;  // the chain loops
      FrameHeader* f = frame(at);
      if (f == nullptr || f->frameType != FrameHeader::kFreeFrame || f->prevFrame != prev)
        return false;
      if (f->frameLength >= need) {
        const uint32_t next = f->nextFrame;
        if (next != 0) {
          FrameHeader* n = frame(next);
          if (n == nullptr || n->frameType != FrameHeader::kFreeFrame || n->prevFrame != at)
            return false;
          n->prevFrame = prev;
          changed(next);
        } else {
          if (h_.lastFreeFrame != at) return false;
          h_.lastFreeFrame = prev;
        }
        if (prev != 0) {
          frame(prev)->nextFrame = next;
          changed(prev);
        } else {
          h_.freeFrame = next;
        }
        f->prevFrame = f->nextFrame = 0;
        offset = at;
        return true;
      }
      prev = at;
      at = f->nextFrame;
    }
    return prev == h_.lastFreeFrame;
  }

  // A frame appended at the end of the data file.
  void addNewFrame(uint32_t offset, const FrameHeader& f) {
    frames_.insert_or_assign(offset, Entry{f, true});
  }

  // Links the frame at offset (new or taken from the free chain) as the last message.
  bool appendMessage(uint32_t offset) {
    const uint32_t last = h_.lastFrame;
    if (last != 0) {
      FrameHeader* l = frame(last);
      if (l == nullptr || l->frameType != FrameHeader::kMessageFrame || l->nextFrame != 0)
        return false;
      l->nextFrame = offset;
      changed(last);
    } else {
      if (h_.beginFrame != 0) return false;
      h_.beginFrame = offset;
    }
    FrameHeader* f = &frames_.at(offset).header;
    f->frameType = FrameHeader::kMessageFrame;
    f->prevFrame = last;
    f->nextFrame = 0;
    changed(offset);
    h_.lastFrame = offset;
    return true;
  }

  // Writes every changed frame header but the one at except (written with its message).
  void writeChanged(uint32_t except) {
    for (const auto& [offset, entry] : frames_) {
      if (!entry.changed || offset == except) continue;
      std::array<uint8_t, FrameHeader::kSize> bytes;
      encodeFrameHeader(entry.header, bytes);
      writeAt(run_, base_.dataHandle, offset, bytes.data(), bytes.size());
    }
  }

 private:
  struct Entry {
    FrameHeader header;
    bool changed = false;
  };

  static bool isMessageLinked(const FrameHeader* f, uint32_t FrameHeader::*link, uint32_t to) {
    return f != nullptr && f->frameType == FrameHeader::kMessageFrame && f->*link == to;
  }
  void changed(uint32_t offset) { frames_.at(offset).changed = true; }

  RunState& run_;
  const SquishBase& base_;
  BaseHeader& h_;
  const BaseHeader asRead_;  // frames are checked against the header as it was read
  std::map<uint32_t, Entry> frames_;
};

bool isBadTarget(const AreaEntry& area) { return area.kind == kAreaBad; }
bool isDupeTarget(const AreaEntry& area) { return area.kind == kAreaDupe; }

// The control-information block: the kludge lines chosen from the chain, each with its ^A,
// the BadArea reason, and one NUL.
std::string controlBlock(const RunState& run, const MessageBuffer& m, const AreaEntry& area,
                         bool finalStore) {
  const StoreOptions& o = run.areaSlots.store;
  const bool badRunning = (run.commandMask & kCmdBad) != 0;
  const bool toBadOrDupe = isBadTarget(area) || isDupeTarget(area);
  bool areaLineSkipped = false, kludgeAreaSkipped = false;
  std::string block;
  for (const KludgeNode node : m.kludges) {
    const int kind = controlLineKind(node.text);
    if (kind == kControlArea && o.areaKnown && !areaLineSkipped) {
      areaLineSkipped = true;
      continue;
    }
    if (kind == kControlKludgeArea && badRunning && !toBadOrDupe && !kludgeAreaSkipped) {
      kludgeAreaSkipped = true;
      continue;
    }
    if (node.unrecognised && run.settings.SaveLeftKludges == 1 && finalStore) continue;
    // An AREA line that stays is kept as a kludge, so that the tag survives; no line of the
    // block may go without its ^A.
    if (node.text.empty() || node.text.front() != '\001') block += '\001';
    block += node.text;
  }
  if (isBadTarget(area) && o.badReason != BadReason::kNone) {
    block += "\001Reason: ";
    block += badReasonText(o.badReason);
  }
  block += '\0';
  return block;
}

// The text to store after the control information (without its final NUL).
std::string storedText(const RunState& run, const MessageBuffer& m, const AreaEntry& area,
                       bool finalStore) {
  const size_t end = std::min(m.text.size(), static_cast<size_t>(std::max(0, m.textLength)));
  const std::string_view all(m.text.data(), end);
  const size_t body = std::min<size_t>(m.header.body, end);
  std::string text;
  const uint16_t saveControlInfo = run.settings.SaveControlInfo;
  if (saveControlInfo != 0 && finalStore && area.kind == kAreaEcho && area.optionAt == 0) {
    const size_t seenBy =
        std::clamp<size_t>(static_cast<size_t>(std::max(0, m.seenByOffset)), body, end);
    text.assign(all.substr(body, seenBy - body));
    if (saveControlInfo == 2) {
      const std::string_view tail = all.substr(seenBy);
      if (const size_t path = findPath(tail); path != std::string_view::npos)
        text.append(tail.substr(path));
    }
  } else {
    text.assign(all.substr(body));
  }
  // A NUL ends the text for every reader; nothing after one would be seen.
  text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

void logBadArea(RunState& run, const SquishMessageHeader& mh) {
  const MessageWork& w = run.messages;
  const std::string from = fieldText(mh.from), to = fieldText(mh.to),
                    subject = fieldText(mh.subject);
  logf(run, 6, "* Message in area %s from %s to %s (%s) moved to BadArea", w.areaTag.c_str(),
       from.c_str(), to.c_str(), subject.c_str());
  const FtnAddress& p = w.packetOrigin;
  switch (run.areaSlots.store.badReason) {
    case BadReason::kUnknownArea:
      logf(run, 6, "** Reason: Unknown area %s", w.areaTag.c_str());
      break;
    case BadReason::kReadOnlyArea:
      logf(run, 6, "** Reason: Read-Only area %s", w.areaTag.c_str());
      break;
    case BadReason::kSecurityViolation:
      logf(run, 6, "** Reason: Security violation (packet from %u:%u/%u.%u)", p.zone, p.net, p.node,
           p.point);
      break;
    case BadReason::kLockedArea:
      logf(run, 6, "** Reason: Locked area %s", w.areaTag.c_str());
      break;
    case BadReason::kNone:
      break;
  }
}

void touchEchoSemaphore(RunState& run) {
  const Settings& s = run.settings;
  // The reserve handle makes room for one more open file.
  run.reserve.reset();
  const platform::Opened semaphore = platform::openFile(
      s.EchoMailSemaphore, platform::Access::kReadWriteCreate, platform::Share::kShared, s.Umask);
  if (semaphore.handle != 0) platform::closeFile(semaphore.handle);
  const platform::Opened nul = platform::openFile(
      platform::nullDevice(), platform::Access::kReadWrite, platform::Share::kShared);
  if (nul.handle == 0) fatalExitFor(run, Reason::kOpenCreate, platform::nullDevice(), nul.osCode);
  run.reserve = FileHandle(nul.handle);
}

// Reads count index records from record first on; false when the index ends before them.
bool readIndexBytes(RunState& run, const SquishBase& base, uint32_t first, uint32_t count,
                    std::vector<uint8_t>& out) {
  out.resize(size_t{count} * IndexRecord::kSize);
  if (out.empty()) return true;
  return readAt(run, base.indexHandle, uint64_t{first} * IndexRecord::kSize, out.data(),
                out.size());
}

IndexRecord indexRecordIn(const std::vector<uint8_t>& bytes, size_t n) {
  IndexRecord r;
  decodeIndexRecord(std::span<const uint8_t, IndexRecord::kSize>(
                        bytes.data() + n * IndexRecord::kSize, IndexRecord::kSize),
                    r);
  return r;
}

}  // namespace

std::string_view badReasonText(BadReason reason) {
  switch (reason) {
    case BadReason::kUnknownArea:
      return "Unknown area";
    case BadReason::kReadOnlyArea:
      return "Read-Only area";
    case BadReason::kSecurityViolation:
      return "Security violation";
    case BadReason::kLockedArea:
      return "Locked area";
    case BadReason::kNone:
      break;
  }
  return {};
}

int storeMessage(RunState& run, AreaSlot& slot, int source) {
  AreaSlots& slots = run.areaSlots;
  StoreOptions& o = slots.store;
  const Settings& s = run.settings;
  MessageWork& w = run.messages;
  const bool fromBase = source != 1;
  const MessageBuffer& m = fromBase ? w.baseMessage : w.packetMessage;
  AreaEntry& area = slot.area;

  if (s.LogLevel >= 12)
    logf(run, 12, "***** Debug info: [%s] [%s] [%s] [%s]", area.tag.c_str(),
         slots.currentArea.area.tag.c_str(), slots.secondArea.area.tag.c_str(), w.areaTag.c_str());
  if (slot.state == kBaseDamaged) {
    reportDamagedArea(run, slot);
    return -1;
  }
  if (!slot.base || !slot.base->dataHandle.isOpen() || !slot.base->indexHandle.isOpen()) return -2;
  SquishBase& base = *slot.base;

  // Step 7: the message will not be exported from this base later.
  const bool purgeCopy = fromBase && (run.commandMask & kCmdPurge) != 0;
  if (!fromBase) {
    o.finalStore = run.tossAndExport || area.links.size() < 2;
  } else {
    o.finalStore = (run.commandMask & (kCmdPurge | kCmdBad)) != 0 &&
                   (o.baseAttr & kAttrScanned) != 0 &&
                   (area.kind == kAreaEcho || isDupeTarget(area)) && s.PurgeKillTrash;
  }

  const std::string control = controlBlock(run, m, area, o.finalStore);
  const std::string text = storedText(run, m, area, o.finalStore);
  const std::string prefix = o.isCarbon ? o.forwardText : std::string();
  const uint64_t need = uint64_t{SquishMessageHeader::kSize} + control.size() + prefix.size() +
                        text.size() + o.postTrailer.size() + 1;

  UpdateLock lock(run, base);
  // Step 4: the header as the file holds it now (another program may have written since). A
  // base held locked while open cannot have changed: the header kept in memory is the file's.
  BaseHeader h;
  if ((s.LockedAreaBehavior & kLockedNoLock) == 0) {
    h = base.header;
  } else {
    std::array<uint8_t, BaseHeader::kSize> bytes;
    const long long size = fileLength(run, base.dataHandle);
    if (!readAt(run, base.dataHandle, 0, bytes.data(), bytes.size())) {
      reportDamagedArea(run, slot);
      return -1;
    }
    decodeBaseHeader(bytes, h);
    if (baseHeaderFault(h, static_cast<uint64_t>(size)) != nullptr) {
      reportDamagedArea(run, slot);
      return -1;
    }
    // As on open: an index shorter than the count limits it (with ExternalLimits the header
    // on disk was left as it was).
    const uint64_t records =
        static_cast<uint64_t>(fileLength(run, base.indexHandle)) / IndexRecord::kSize;
    if (records < h.numMsg) h.numMsg = static_cast<uint32_t>(records);
    h.highMsg = h.numMsg;
    if (h.highWater >= h.uid) h.highWater = h.uid == 0 ? 0 : h.uid - 1;
  }
  const uint32_t numMsg = h.numMsg;
  ChainEditor editor(run, base, h);

  // Step 5: the maximum count. The messages after the first skipMsg go, oldest first, until
  // there is room for this one; the index is moved once for all of them.
  uint32_t removed = 0;
  if (h.maxMsg != 0 && !area.passThrough && numMsg >= h.maxMsg && numMsg > h.skipMsg)
    removed = std::min(numMsg - h.maxMsg + 1, numMsg - h.skipMsg);
  const uint32_t firstKept = removed != 0 ? h.skipMsg : numMsg;
  std::vector<uint8_t> tail;  // index records from firstKept on, the removed ones first
  uint32_t lastUmsgid = 0;
  const bool windowHasLast = removed == 0 && numMsg > slot.area.indexWindowStart &&
                             numMsg - slot.area.indexWindowStart == slot.indexWindow.size();
  if (windowHasLast) {
    lastUmsgid = slot.indexWindow.back().umsgid;
  } else if (numMsg != 0) {
    const uint32_t first = std::min(firstKept, numMsg - 1);
    if (!readIndexBytes(run, base, first, numMsg - first, tail)) {
      reportDamagedArea(run, slot);
      return -1;
    }
    lastUmsgid = indexRecordIn(tail, numMsg - 1 - first).umsgid;
  }
  for (uint32_t i = 0; i < removed; ++i) {
    if (!editor.deleteMessage(indexRecordIn(tail, i).frameOffset)) {
      reportDamagedArea(run, slot);
      return -1;
    }
  }

  // Step 6: the unique id, above every id of the index. A purge keeps the ids of the messages
  // it copies, as long as they keep rising. A base whose ids are used up cannot take more.
  uint64_t nextId = std::max<uint64_t>({h.uid, uint64_t{lastUmsgid} + 1, 1});
  if (purgeCopy && o.baseUmsgid >= nextId) nextId = o.baseUmsgid;
  if (nextId >= UINT32_MAX) {
    reportDamagedArea(run, slot);
    return -1;
  }
  const uint32_t umsgid = static_cast<uint32_t>(nextId);
  h.uid = umsgid + 1;

  // Steps 9 and 10: a free frame that fits, or a new one at the end.
  const uint32_t frameHeaderSize = h.frameHeaderSize;
  if (need > UINT32_MAX) fatalExit(run, Reason::kDiskFull);  // a base ends at 4 GB
  uint32_t offset = 0;
  if (!editor.takeFreeFrame(static_cast<uint32_t>(need), offset)) {
    reportDamagedArea(run, slot);
    return -1;
  }
  const bool appended = offset == 0;
  if (appended) {
    const uint64_t end = uint64_t{h.endFrame} + frameHeaderSize + need;
    if (end > UINT32_MAX) fatalExit(run, Reason::kDiskFull);  // a base ends at 4 GB
    offset = h.endFrame;
    FrameHeader fresh;
    fresh.frameLength = static_cast<uint32_t>(need);
    editor.addNewFrame(offset, fresh);
    h.endFrame = static_cast<uint32_t>(end);
  }
  if (!editor.appendMessage(offset)) {
    reportDamagedArea(run, slot);
    return -1;
  }
  FrameHeader& frame = *editor.frame(offset);
  frame.msgLength = static_cast<uint32_t>(need);
  frame.controlLength = static_cast<uint32_t>(control.size());

  // Step 12: the message header.
  SquishMessageHeader mh;
  const MessageHeader& mhIn = m.header;
  mh.attr = mhIn.attr & (o.keepLocal ? kStoredLocalAttr : kStoredAttr);
  if (o.isCarbon && s.CarbonSetLocal) mh.attr |= kAttrLocal;
  if (purgeCopy) {
    // The bits above the packet word are kept as read: the scanned mark and those of other
    // programs alike.
    mh.attr |= o.baseAttr & 0xFFFF0000u;
  } else if (o.isCarbon) {
    // A copy was forwarded, if at all, from the area it came from.
    mh.attr |= kAttrScanned;
  } else if (run.tossAndExport) {
    mh.attr |= kAttrScanned;
    // The mark moves only over messages that are all exported, so that none is passed over.
    if (h.highWater + 1 == umsgid) h.highWater = umsgid;
  }
  setFieldText(mh.from, mhIn.fromName);
  setFieldText(mh.to, mhIn.toName);
  setFieldText(mh.subject, mhIn.subject);
  if (o.explicitAddresses) {
    mh.orig = o.orig;
    mh.dest = o.dest;
  } else {
    // The message's own origin; the packet's where the message names none.
    const bool hasOrigin = mhIn.origNet != 0 || mhIn.origNode != 0;
    mh.orig = hasOrigin ? FtnAddress{mhIn.origZone != 0 ? mhIn.origZone : w.packetOrigin.zone,
                                     mhIn.origNet, mhIn.origNode, mhIn.origPoint}
                        : w.packetOrigin;
    mh.dest = FtnAddress{mhIn.destZone != 0 ? mhIn.destZone : mh.orig.zone, mhIn.destNet,
                         mhIn.destNode, mhIn.destPoint};
  }
  mh.dateWritten = mhIn.written;
  mh.dateArrived = mhIn.arrived;
  setFieldText(mh.ftscDate, dateTimeText(mhIn));
  if (mh.hasUmsgid()) mh.replies[SquishMessageHeader::kUmsgidSlot] = umsgid;
  if (isBadTarget(area)) logBadArea(run, mh);

  // Steps 13 to 17: the frame in one write, then the changed neighbours.
  std::vector<uint8_t> bytes(frameHeaderSize + SquishMessageHeader::kSize, 0);
  bytes.reserve(frameHeaderSize + need);
  encodeFrameHeader(frame,
                    std::span<uint8_t, FrameHeader::kSize>(bytes.data(), FrameHeader::kSize));
  encodeMessageHeader(mh, std::span<uint8_t, SquishMessageHeader::kSize>(
                              bytes.data() + frameHeaderSize, SquishMessageHeader::kSize));
  for (const std::string_view part : {std::string_view(control), std::string_view(prefix),
                                      std::string_view(text), std::string_view(o.postTrailer)})
    bytes.insert(bytes.end(), part.begin(), part.end());
  bytes.push_back(0);
  writeAt(run, base.dataHandle, offset, bytes.data(), bytes.size());
  editor.writeChanged(offset);

  // Step 19: the index, before the header that counts the message.
  const uint32_t count = numMsg - removed + 1;
  IndexRecord record;
  record.frameOffset = offset;
  record.umsgid = umsgid;
  record.toHash = toNameHash(fieldText(mh.to));
  std::vector<uint8_t> index;
  if (removed != 0) index.assign(tail.begin() + size_t{removed} * IndexRecord::kSize, tail.end());
  index.resize(index.size() + IndexRecord::kSize);
  encodeIndexRecord(record,
                    std::span<uint8_t, IndexRecord::kSize>(
                        index.data() + index.size() - IndexRecord::kSize, IndexRecord::kSize));
  writeAt(run, base.indexHandle, uint64_t{firstKept} * IndexRecord::kSize, index.data(),
          index.size());
  const long long indexBytes = static_cast<long long>(count) * IndexRecord::kSize;
  if (removed != 0 && fileLength(run, base.indexHandle) > indexBytes)
    truncateFile(run, base.indexHandle, indexBytes);

  // Step 18: the base header.
  h.numMsg = h.highMsg = count;
  base.header = h;
  std::array<uint8_t, BaseHeader::kSize> headerBytes;
  encodeBaseHeader(h, headerBytes);
  writeAt(run, base.dataHandle, 0, headerBytes.data(), headerBytes.size());
  flushFile(run, base.indexHandle);
  flushFile(run, base.dataHandle);

  // Every slot on this base sees the new index; the slot's own window grows by the new record
  // when it held the last ones.
  const uint32_t windowStart = (count - 1) / kIndexWindowSize * kIndexWindowSize;
  if (windowHasLast && slot.area.indexWindowStart == windowStart)
    slot.indexWindow.push_back(record);
  else
    loadIndexWindow(run, slot, windowStart);
  for (const SlotId id : {SlotId::kCurrent, SlotId::kSecond, SlotId::kBad, SlotId::kDupe}) {
    AreaSlot& other = areaSlot(run, id);
    if (&other != &slot && other.base == slot.base)
      loadIndexWindow(run, other, other.area.indexWindowStart);
  }

  // Step 20: the echolog.
  if (!area.echologNoted) {
    appendEchologTag(run, area.tag);
    area.echologNoted = 1;
  }
  // Step 21.
  if (o.touchEchoSemaphore && !s.EchoMailSemaphore.empty()) touchEchoSemaphore(run);
  return 0;
}

void appendEchologTag(RunState& run, std::string_view tag) {
  if (run.echologState == 0 || !run.echologFile.isOpen() || tag.empty()) return;
  const FileHandle& file = run.echologFile;
  const long long size = fileLength(run, file);
  std::string content(static_cast<size_t>(std::max(0LL, size)), '\0');
  if (!content.empty()) {
    checkedSeek(run, file, 0, platform::Whence::kSet);
    content.resize(checkedRead(run, file, content.data(), content.size()));
  }
  const auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (size_t i = 0; i < content.size();) {
    while (i < content.size() && isSeparator(content[i])) ++i;
    size_t j = i;
    while (j < content.size() && !isSeparator(content[j])) ++j;
    const std::string_view word(content.data() + i, j - i);
    if (sameTextNoCase(word, tag)) return;
    i = j;
  }
  checkedSeek(run, file, 0, platform::Whence::kEnd);
  std::string line(tag);
  line += "\r\n";
  writeText(run, file, line);
  flushFile(run, file);
}

}  // namespace quendal
