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
                         const StoreOptions& o, bool finalStore) {
  const bool badRunning = (run.commandMask & kCmdBad) != 0;
  const bool toBadOrDupe = isBadTarget(area) || isDupeTarget(area);
  bool areaLineSkipped = false, kludgeAreaSkipped = false;
  std::string block, single;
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
    // Each line of the chain stays one line of the block.
    block += singleControlLine(node.text, single);
  }
  if (isBadTarget(area) && o.badReason != BadReason::kNone) {
    block += "\001Reason: ";
    block += badReasonText(o.badReason);
  }
  block += '\0';
  return block;
}

// The text to store after the control information (without its final NUL). The body is taken
// from the text as it stands: the lengths the reader counts leave out the LF characters and the
// blanks of the AREA line it stepped over, so they are no offsets into it.
std::string storedText(const RunState& run, const MessageBuffer& m, const AreaEntry& area,
                       bool finalStore) {
  const std::string_view all(m.text);
  const size_t body = std::min<size_t>(m.header.body, all.size());
  std::string text;
  const uint16_t saveControlInfo = run.settings.SaveControlInfo;
  if (saveControlInfo != 0 && finalStore && area.kind == kAreaEcho && area.optionAt == 0) {
    const size_t found = findSeenBy(all.substr(body));
    const size_t seenBy = found == std::string_view::npos ? all.size() : body + found;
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

void logBadArea(RunState& run, const SquishMessageHeader& mh, BadReason reason) {
  const MessageWork& w = run.messages;
  const std::string from = fieldText(mh.from), to = fieldText(mh.to),
                    subject = fieldText(mh.subject);
  // The subject of a message to an Echo Manager is a password.
  logf(run, 6, "* Message in area %s from %s to %s (%s) moved to BadArea", w.areaTag.c_str(),
       from.c_str(), to.c_str(), isRobotName(run.settings, to) ? "********" : subject.c_str());
  const FtnAddress& p = w.packetOrigin;
  switch (reason) {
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
  return readIndexRecords(run, base, first, count, out);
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

namespace {

// What a store writes into its frame, worked out before anything is written.
struct StoredParts {
  std::string control;  // the control information with its NUL
  std::string prefix;   // the ForwardString of a carbon copy
  std::string text;     // the text without its NUL
  uint64_t need = 0;    // the frame's message length: header, parts, trailer and the final NUL
};

// A message that will not be exported from this base later: it keeps less (no unknown kludges
// with SaveLeftKludges, the SaveControlInfo form of its SEEN-BY and PATH).
bool isFinalStore(const RunState& run, const AreaEntry& area, StoreSource source,
                  const StoreOptions& o) {
  if (source == StoreSource::kPacket) return run.tossAndExport || area.links.size() < 2;
  return (run.commandMask & (kCmdPurge | kCmdBad)) != 0 && (o.baseAttr & kAttrScanned) != 0 &&
         (area.kind == kAreaEcho || isDupeTarget(area)) && run.settings.PurgeKillTrash;
}

StoredParts storedParts(const RunState& run, const MessageBuffer& m, const AreaEntry& area,
                        const StoreOptions& o, bool finalStore) {
  StoredParts parts;
  parts.control = controlBlock(run, m, area, o, finalStore);
  parts.text = storedText(run, m, area, finalStore);
  if (o.isCarbon) parts.prefix = o.forwardText;
  parts.need = uint64_t{SquishMessageHeader::kSize} + parts.control.size() + parts.prefix.size() +
               parts.text.size() + o.postTrailer.size() + 1;
  return parts;
}

// The base header as the file holds it now. A base held locked while open cannot have changed
// since it was read, so the copy in memory is the file's; under NoLock another program may have
// written, and the header is read again. False when it is damaged (reported).
bool currentBaseHeader(RunState& run, AreaSlot& slot, BaseHeader& h) {
  SquishBase& base = *slot.base;
  if ((run.settings.LockedAreaBehavior & kLockedNoLock) == 0) {
    h = base.header;
    return true;
  }
  std::array<uint8_t, BaseHeader::kSize> bytes;
  const long long size = fileLength(run, base.dataHandle);
  if (!readAt(run, base.dataHandle, 0, bytes.data(), bytes.size())) return false;
  decodeBaseHeader(bytes, h);
  if (baseHeaderFault(h, static_cast<uint64_t>(size)) != nullptr) return false;
  // As on open: an index shorter than the count limits it (with ExternalLimits the header on
  // disk was left as it was).
  const uint64_t records =
      static_cast<uint64_t>(fileLength(run, base.indexHandle)) / IndexRecord::kSize;
  if (records < h.numMsg) h.numMsg = static_cast<uint32_t>(records);
  h.highMsg = h.numMsg;
  if (h.highWater >= h.uid) h.highWater = h.uid == 0 ? 0 : h.uid - 1;
  return true;
}

// The maximum-count rule: the messages after the first skipMsg go, oldest first, until there is
// room for the new one; the index is moved once for all of them.
struct RoomMade {
  uint32_t removed = 0;        // messages taken out of the chain
  uint32_t firstKept = 0;      // the index position the rewritten index part starts at
  std::vector<uint8_t> tail;   // index records from firstKept on, the removed ones first
  uint32_t lastUmsgid = 0;     // the unique id of the last message before the store
  bool windowHasLast = false;  // the slot's index window holds the last records
};

// False when the base turned out to be damaged.
bool makeRoom(RunState& run, AreaSlot& slot, const BaseHeader& h, ChainEditor& editor,
              RoomMade& room) {
  const uint32_t numMsg = h.numMsg;
  if (h.maxMsg != 0 && !slot.area.passThrough && numMsg >= h.maxMsg && numMsg > h.skipMsg)
    room.removed = std::min(numMsg - h.maxMsg + 1, numMsg - h.skipMsg);
  room.firstKept = room.removed != 0 ? h.skipMsg : numMsg;
  room.windowHasLast = room.removed == 0 && numMsg > slot.area.indexWindowStart &&
                       numMsg - slot.area.indexWindowStart == slot.indexWindow.size();
  if (room.windowHasLast) {
    room.lastUmsgid = slot.indexWindow.back().umsgid;
  } else if (numMsg != 0) {
    const uint32_t first = std::min(room.firstKept, numMsg - 1);
    if (!readIndexBytes(run, *slot.base, first, numMsg - first, room.tail)) return false;
    room.lastUmsgid = indexRecordIn(room.tail, numMsg - 1 - first).umsgid;
  }
  for (uint32_t i = 0; i < room.removed; ++i)
    if (!editor.deleteMessage(indexRecordIn(room.tail, i).frameOffset)) return false;
  return true;
}

// The unique id of the new message, above every id of the index. A purge keeps the ids of the
// messages it copies, as long as they keep rising. 0 when the base's ids are used up.
uint32_t nextUniqueId(const BaseHeader& h, uint32_t lastUmsgid, bool purgeCopy,
                      const StoreOptions& o) {
  uint64_t nextId = std::max<uint64_t>({h.uid, uint64_t{lastUmsgid} + 1, 1});
  if (purgeCopy && o.baseUmsgid >= nextId) nextId = o.baseUmsgid;
  return nextId >= UINT32_MAX ? 0 : static_cast<uint32_t>(nextId);
}

// A free frame that fits, or a new one at the end of the data file, linked as the last message.
// Returns its offset, or 0 when the chains are damaged. A base ends at 4 GB: a message that
// would pass that ends the run as a full disk does.
uint32_t placeFrame(RunState& run, BaseHeader& h, ChainEditor& editor, uint64_t need) {
  if (need > UINT32_MAX) fatalExit(run, Reason::kDiskFull);
  uint32_t offset = 0;
  if (!editor.takeFreeFrame(static_cast<uint32_t>(need), offset)) return 0;
  if (offset == 0) {
    const uint64_t end = uint64_t{h.endFrame} + h.frameHeaderSize + need;
    if (end > UINT32_MAX) fatalExit(run, Reason::kDiskFull);
    offset = h.endFrame;
    FrameHeader fresh;
    fresh.frameLength = static_cast<uint32_t>(need);
    editor.addNewFrame(offset, fresh);
    h.endFrame = static_cast<uint32_t>(end);
  }
  return editor.appendMessage(offset) ? offset : 0;
}

// The Squish message header of the stored message.
SquishMessageHeader squishHeaderFor(const RunState& run, const MessageBuffer& m,
                                    const StoreOptions& o, bool purgeCopy, uint32_t umsgid,
                                    BaseHeader& h) {
  const Settings& s = run.settings;
  const MessageHeader& in = m.header;
  SquishMessageHeader mh;
  mh.attr = in.attr & (o.keepLocal ? kStoredLocalAttr : kStoredAttr);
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
  setFieldText(mh.from, in.fromName);
  setFieldText(mh.to, in.toName);
  setFieldText(mh.subject, in.subject);
  if (o.explicitAddresses) {
    mh.orig = o.orig;
    mh.dest = o.dest;
  } else {
    // The message's own origin; the packet's where the message names none.
    const FtnAddress& packetOrigin = run.messages.packetOrigin;
    const bool hasOrigin = in.origNet != 0 || in.origNode != 0;
    mh.orig = hasOrigin ? FtnAddress{in.origZone != 0 ? in.origZone : packetOrigin.zone, in.origNet,
                                     in.origNode, in.origPoint}
                        : packetOrigin;
    mh.dest = FtnAddress{in.destZone != 0 ? in.destZone : mh.orig.zone, in.destNet, in.destNode,
                         in.destPoint};
  }
  mh.dateWritten = in.written;
  mh.dateArrived = in.arrived;
  setFieldText(mh.ftscDate, dateTimeText(in));
  // Other Squish programs keep a copy of the unique id in the header, flagged by kAttrUmsgid;
  // index-repair tools rebuild the index from it.
  mh.attr |= kAttrUmsgid;
  mh.replies[SquishMessageHeader::kUmsgidSlot] = umsgid;
  return mh;
}

// The frame in one write (frame header, message header, control information, text), then the
// neighbour frame headers the store changed.
void writeFrame(RunState& run, const SquishBase& base, const BaseHeader& h, ChainEditor& editor,
                uint32_t offset, const SquishMessageHeader& mh, const StoredParts& parts,
                const StoreOptions& o) {
  const FrameHeader& frame = *editor.frame(offset);
  std::vector<uint8_t> bytes(h.frameHeaderSize + SquishMessageHeader::kSize, 0);
  bytes.reserve(h.frameHeaderSize + parts.need);
  encodeFrameHeader(frame,
                    std::span<uint8_t, FrameHeader::kSize>(bytes.data(), FrameHeader::kSize));
  encodeMessageHeader(mh, std::span<uint8_t, SquishMessageHeader::kSize>(
                              bytes.data() + h.frameHeaderSize, SquishMessageHeader::kSize));
  for (const std::string_view part :
       {std::string_view(parts.control), std::string_view(parts.prefix),
        std::string_view(parts.text), std::string_view(o.postTrailer)})
    bytes.insert(bytes.end(), part.begin(), part.end());
  bytes.push_back(0);
  writeAt(run, base.dataHandle, offset, bytes.data(), bytes.size());
  editor.writeChanged(offset);
}

// The index records from firstKept on: the kept ones moved down over the removed ones, then the
// new record. Written before the base header that counts the message, so that a reader never
// finds a count without its record.
void writeIndex(RunState& run, const SquishBase& base, const RoomMade& room,
                const IndexRecord& record, uint32_t count) {
  std::vector<uint8_t> index;
  if (room.removed != 0)
    index.assign(room.tail.begin() + size_t{room.removed} * IndexRecord::kSize, room.tail.end());
  index.resize(index.size() + IndexRecord::kSize);
  encodeIndexRecord(record,
                    std::span<uint8_t, IndexRecord::kSize>(
                        index.data() + index.size() - IndexRecord::kSize, IndexRecord::kSize));
  writeAt(run, base.indexHandle, uint64_t{room.firstKept} * IndexRecord::kSize, index.data(),
          index.size());
  const long long indexBytes = static_cast<long long>(count) * IndexRecord::kSize;
  if (room.removed != 0 && fileLength(run, base.indexHandle) > indexBytes)
    truncateFile(run, base.indexHandle, indexBytes);
}

// The base header that counts the message, then both files flushed.
void commitBaseHeader(RunState& run, SquishBase& base, BaseHeader& h, uint32_t count) {
  h.numMsg = h.highMsg = count;
  base.header = h;
  base.committedCount = count;
  base.lastFrameAt = 0;
  base.linkedAhead = 0;
  std::array<uint8_t, BaseHeader::kSize> headerBytes;
  encodeBaseHeader(h, headerBytes);
  writeAt(run, base.dataHandle, 0, headerBytes.data(), headerBytes.size());
  base.diskHeader.assign(headerBytes.begin(), headerBytes.end());
  flushFile(run, base.indexHandle);
  flushFile(run, base.dataHandle);
}

// Every slot on this base sees the new index; the slot's own window grows by the new record
// when it held the last ones.
void refreshIndexWindows(RunState& run, AreaSlot& slot, bool windowHasLast,
                         const IndexRecord& record, uint32_t count) {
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
}

// A deferred store (see StoreOptions::deferCommit): the frame goes at endFrame in one write,
// its nextFrame already pointing at its own end, where the next append will go; the previous
// last frame needs a write of its link only when it was not written that way (the first append
// after a checkpoint). The header, the index record and the index windows change in memory.
int appendDeferred(RunState& run, AreaSlot& slot, const MessageBuffer& m, const StoredParts& parts,
                   const StoreOptions& o) {
  SquishBase& base = *slot.base;
  AreaEntry& area = slot.area;
  BaseHeader h = base.header;
  const uint32_t numMsg = h.numMsg;
  uint32_t lastUmsgid = 0;
  const bool windowHasLast = numMsg > area.indexWindowStart &&
                             numMsg - area.indexWindowStart == slot.indexWindow.size();
  if (windowHasLast) {
    lastUmsgid = slot.indexWindow.back().umsgid;
  } else if (numMsg != 0) {
    std::vector<uint8_t> last;
    if (!readIndexBytes(run, base, numMsg - 1, 1, last)) {
      reportDamagedArea(run, slot);
      return -1;
    }
    lastUmsgid = indexRecordIn(last, 0).umsgid;
  }
  const uint32_t umsgid = nextUniqueId(h, lastUmsgid, false, o);
  if (parts.need > UINT32_MAX) fatalExit(run, Reason::kDiskFull);
  const uint32_t offset = h.endFrame;
  const uint64_t end = uint64_t{offset} + h.frameHeaderSize + parts.need;
  if (end > UINT32_MAX) fatalExit(run, Reason::kDiskFull);
  if (umsgid == 0 || (h.lastFrame == 0) != (h.beginFrame == 0)) {
    reportDamagedArea(run, slot);
    return -1;
  }

  // The previous last frame, checked as the chain editor checks it, and linked to the new one.
  const uint32_t previous = h.lastFrame;
  if (previous != 0 && base.linkedAhead != previous) {
    if (base.lastFrameAt != previous) {
      std::array<uint8_t, FrameHeader::kSize> bytes;
      FrameHeader f;
      if (!readAt(run, base.dataHandle, previous, bytes.data(), bytes.size()) ||
          !decodeFrameHeader(bytes, f) || frameFault(f, previous, h) != nullptr ||
          f.frameType != FrameHeader::kMessageFrame || f.nextFrame != 0) {
        reportDamagedArea(run, slot);
        return -1;
      }
      base.lastFrameHeader = f;
      base.lastFrameAt = previous;
    }
    FrameHeader linked = base.lastFrameHeader;
    linked.nextFrame = offset;
    std::array<uint8_t, FrameHeader::kSize> bytes;
    encodeFrameHeader(linked, bytes);
    writeAt(run, base.dataHandle, previous, bytes.data(), bytes.size());
    base.lastFrameHeader = linked;
    base.linkedAhead = previous;
  }

  h.uid = umsgid + 1;
  FrameHeader frame;
  frame.frameType = FrameHeader::kMessageFrame;
  frame.prevFrame = previous;
  frame.nextFrame = static_cast<uint32_t>(end);
  frame.frameLength = frame.msgLength = static_cast<uint32_t>(parts.need);
  frame.controlLength = static_cast<uint32_t>(parts.control.size());
  const SquishMessageHeader mh = squishHeaderFor(run, m, o, false, umsgid, h);
  if (isBadTarget(area)) logBadArea(run, mh, o.badReason);

  // The whole frame, sized once: the parts are copied into place.
  std::vector<uint8_t> bytes(h.frameHeaderSize + parts.need, 0);
  encodeFrameHeader(frame,
                    std::span<uint8_t, FrameHeader::kSize>(bytes.data(), FrameHeader::kSize));
  encodeMessageHeader(mh, std::span<uint8_t, SquishMessageHeader::kSize>(
                              bytes.data() + h.frameHeaderSize, SquishMessageHeader::kSize));
  size_t at = h.frameHeaderSize + SquishMessageHeader::kSize;
  for (const std::string_view part :
       {std::string_view(parts.control), std::string_view(parts.prefix),
        std::string_view(parts.text), std::string_view(o.postTrailer)}) {
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    at += part.size();
  }
  writeAt(run, base.dataHandle, offset, bytes.data(), bytes.size());

  // Written: from here on the message counts in memory.
  if (previous == 0) h.beginFrame = offset;
  h.lastFrame = offset;
  h.endFrame = static_cast<uint32_t>(end);
  const uint32_t count = numMsg + 1;
  h.numMsg = h.highMsg = count;
  base.header = h;
  base.pending = true;
  frame.nextFrame = 0;
  base.lastFrameHeader = frame;
  base.lastFrameAt = offset;
  base.linkedAhead = offset;
  IndexRecord record;
  record.frameOffset = offset;
  record.umsgid = umsgid;
  record.toHash = indexHashFor(mh);
  const size_t indexAt = base.pendingIndex.size();
  base.pendingIndex.resize(indexAt + IndexRecord::kSize);
  encodeIndexRecord(record, std::span<uint8_t, IndexRecord::kSize>(
                                base.pendingIndex.data() + indexAt, IndexRecord::kSize));
  refreshIndexWindows(run, slot, windowHasLast, record, count);
  return 0;
}

}  // namespace

bool storesByAppend(const RunState& run, const AreaSlot& slot) {
  if (!slot.base || !slot.base->dataHandle.isOpen() || !slot.base->indexHandle.isOpen() ||
      slot.state != 0 || (run.settings.LockedAreaBehavior & kLockedNoLock) != 0)
    return false;
  const BaseHeader& h = slot.base->header;
  const bool removes = h.maxMsg != 0 && !slot.area.passThrough && h.numMsg >= h.maxMsg &&
                       h.numMsg > h.skipMsg;
  return !removes && h.freeFrame == 0 && h.lastFreeFrame == 0;
}

int storeMessage(RunState& run, AreaSlot& slot, StoreSource source, const StoreOptions& o) {
  const AreaSlots& slots = run.areaSlots;
  const MessageWork& w = run.messages;
  const MessageBuffer& m = source == StoreSource::kPacket ? w.packetMessage : w.baseMessage;
  AreaEntry& area = slot.area;

  if (run.settings.LogLevel >= 12)
    logf(run, 12, "***** Debug info: [%s] [%s] [%s] [%s]", area.tag.c_str(),
         slots.currentArea.area.tag.c_str(), slots.secondArea.area.tag.c_str(), w.areaTag.c_str());
  if (slot.state == kBaseDamaged) {
    reportDamagedArea(run, slot);
    return -1;
  }
  if (!slot.base || !slot.base->dataHandle.isOpen() || !slot.base->indexHandle.isOpen()) return -2;
  SquishBase& base = *slot.base;

  const bool purgeCopy = source == StoreSource::kBase && (run.commandMask & kCmdPurge) != 0;
  const StoredParts parts = storedParts(run, m, area, o, isFinalStore(run, area, source, o));

  if (o.deferCommit && source == StoreSource::kPacket && storesByAppend(run, slot)) {
    const int stored = appendDeferred(run, slot, m, parts, o);
    if (stored == 0 && !area.echologNoted) {
      appendEchologTag(run, area.tag);
      area.echologNoted = 1;
    }
    return stored;
  }
  // A store written at once follows what the base has deferred.
  if (base.pending && run.areaSlots.checkpoint) run.areaSlots.checkpoint(run);

  UpdateLock lock(run, base);
  // Nothing is written until every check has passed: a damaged base is left as it was.
  const auto damaged = [&] {
    reportDamagedArea(run, slot);
    return -1;
  };
  BaseHeader h;
  if (!currentBaseHeader(run, slot, h)) return damaged();
  const uint32_t numMsg = h.numMsg;
  ChainEditor editor(run, base, h);
  RoomMade room;
  if (!makeRoom(run, slot, h, editor, room)) return damaged();
  const uint32_t umsgid = nextUniqueId(h, room.lastUmsgid, purgeCopy, o);
  if (umsgid == 0) return damaged();
  h.uid = umsgid + 1;
  const uint32_t offset = placeFrame(run, h, editor, parts.need);
  if (offset == 0) return damaged();
  FrameHeader& frame = *editor.frame(offset);
  frame.msgLength = static_cast<uint32_t>(parts.need);
  frame.controlLength = static_cast<uint32_t>(parts.control.size());

  const SquishMessageHeader mh = squishHeaderFor(run, m, o, purgeCopy, umsgid, h);
  if (isBadTarget(area)) logBadArea(run, mh, o.badReason);
  writeFrame(run, base, h, editor, offset, mh, parts, o);

  const uint32_t count = numMsg - room.removed + 1;
  IndexRecord record;
  record.frameOffset = offset;
  record.umsgid = umsgid;
  record.toHash = indexHashFor(mh);
  writeIndex(run, base, room, record, count);
  commitBaseHeader(run, base, h, count);
  refreshIndexWindows(run, slot, room.windowHasLast, record, count);

  // The area is noted for the export scan.
  if (!area.echologNoted) {
    appendEchologTag(run, area.tag);
    area.echologNoted = 1;
  }
  if (o.touchEchoSemaphore && !run.settings.EchoMailSemaphore.empty()) touchEchoSemaphore(run);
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
