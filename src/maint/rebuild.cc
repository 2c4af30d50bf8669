// The commands that rewrite whole Squish areas: Purge, UnToss and the retoss of the BadArea.
//
// A base is rewritten by copying the messages it keeps, frame by frame and byte for byte, into
// the area path + "._qd" and "._qi"; every field but the frame links, the header's counts and
// frame pointers and the index's frame offsets stays as the writing program left it. The new
// files are complete and flushed before the purge note "purgenote.$$$" (work directory) names
// them; only then do they replace the .sqd and the .sqi, and the note goes once both are in place.
// A run killed in between leaves the note, and the next run finishes the switch before it opens
// any base (completeInterruptedPurge). Without a note the old base is untouched and the temporary
// files are leftovers, which the next purge of the area deletes.
#include "maint/rebuild.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/areas.h"
#include "config/nodepaths.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "export/sqdtobuf.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "message/notecodec.h"
#include "squish/areaslots.h"
#include "squish/buftosqd.h"
#include "squish/qendsqd.h"
#include "squish/sqformat.h"
#include "toss/archives.h"
#include "toss/tossarcs.h"

namespace quendal {
namespace {

constexpr const char* kPurgeNote = "purgenote.$$$";
constexpr const char* kBadNote = "badnote.$$$";
constexpr std::string_view kPurgeNoteMark = "QPRG", kBadNoteMark = "QBAD";
// Bytes of the copy that are written at once.
constexpr size_t kCopyChunk = size_t{1} << 20;

std::string notePath(const RunState& run, const char* name) { return workDirectory(run) + name; }

// What the purge note says is under way for the base at path.
enum class SwitchKind : uint16_t { kReplace = 1, kDrop = 2 };

struct PurgeNote {
  SwitchKind kind = SwitchKind::kReplace;
  std::string path;
};

std::vector<uint8_t> encodePurgeNote(const PurgeNote& note) {
  std::vector<uint8_t> out;
  NoteWriter w(out);
  w.raw(kPurgeNoteMark);
  w.u16(static_cast<uint16_t>(note.kind));
  w.text(note.path);
  w.seal();
  return out;
}

bool decodePurgeNote(std::span<const uint8_t> bytes, PurgeNote& note) {
  NoteReader r(bytes);
  uint16_t kind = 0;
  if (!r.mark(kPurgeNoteMark) || !r.u16(kind) || !r.text(note.path) || !r.sealed()) return false;
  if (kind != static_cast<uint16_t>(SwitchKind::kReplace) &&
      kind != static_cast<uint16_t>(SwitchKind::kDrop))
    return false;
  note.kind = static_cast<SwitchKind>(kind);
  return !note.path.empty();
}

// Writes a note file and flushes it: the note is what the next run trusts. The new note is written
// over the old one in one write and only then cut to its length, so that a run killed in between
// leaves a whole note (its seal ends it; the old note's tail after it is not read), never an empty
// one.
void writeNoteFile(RunState& run, const std::string& path, const std::vector<uint8_t>& bytes) {
  FileHandle file = openCreate(run, path, platform::Share::kSharedRead);
  checkedWriteAt(run, file, bytes.data(), bytes.size(), 0);
  if (fileLength(run, file) > static_cast<long long>(bytes.size()))
    truncateFile(run, file, static_cast<long long>(bytes.size()));
  flushFile(run, file);
  checkedClose(run, file);
}

// Gives the file from the name to, replacing what has that name in one step. A failure ends the
// run.
void replaceFile(RunState& run, const std::string& from, const std::string& to) {
  if (!platform::replaceFile(from, to)) fatalExitFor(run, Reason::kRename, from);
}

// Takes the byte-0 lock other Squish programs expect on the .sqd at path, while the object
// lives (POSIX; nothing on Win32 and when the file is missing). Waits while another program
// holds it.
class PathLock {
 public:
  PathLock(RunState& run, const std::string& dataPath) {
    if (!usesByteLocks() || (run.settings.LockedAreaBehavior & kLockedNoLock) != 0) return;
    const platform::Opened opened =
        platform::openFile(dataPath, platform::Access::kReadWrite, platform::Share::kShared);
    if (opened.handle == 0) return;
    file_ = FileHandle(opened.handle);
    while (!platform::tryLockRange(file_.get(), 0, 1)) sleepSeconds(run, 5);
  }

 private:
  FileHandle file_;
};

// Finishes what the note says for its base. withLocks takes the locks other Squish programs
// expect on the old data file and on the new one, which carries its lock to its new name; the
// purge that writes the note holds them already.
void finishSwitch(RunState& run, const PurgeNote& note, bool withLocks) {
  const std::string& p = note.path;
  std::optional<PathLock> oldLock, newLock;
  if (withLocks) {
    oldLock.emplace(run, p + ".sqd");
    newLock.emplace(run, p + "._qd");
  }
  if (note.kind == SwitchKind::kDrop) {
    for (const char* ext : {".sqd", ".sqi", ".sql", "._qd", "._qi"}) platform::deleteFile(p + ext);
    return;
  }
  // The data file is replaced first, so a remaining "._qd" means neither file was yet.
  if (platform::fileExists(p + "._qd")) replaceFile(run, p + "._qd", p + ".sqd");
  if (platform::fileExists(p + "._qi")) replaceFile(run, p + "._qi", p + ".sqi");
}

// The day count of a message's arrival stamp to now; a message without one arrived now.
unsigned ageOf(uint32_t dateArrived, uint32_t now) {
  return dateArrived == 0 ? 0 : daysBetweenStamps(dateArrived, now);
}

uint32_t nowStamp() { return stampFromDateText(currentDateText()); }

// The message frame at offset of base h with its message header, or false when the frame cannot
// be a message of the base.
bool readMessageFrame(RunState& run, const SquishBase& base, const BaseHeader& h, uint32_t offset,
                      FrameHeader& frame, SquishMessageHeader* header) {
  std::array<uint8_t, FrameHeader::kSize> bytes;
  if (offset == 0 || !readAt(run, base.dataHandle, offset, bytes.data(), bytes.size()) ||
      !decodeFrameHeader(bytes, frame) || frame.frameType != FrameHeader::kMessageFrame ||
      frameFault(frame, offset, h) != nullptr || frame.msgLength < SquishMessageHeader::kSize)
    return false;
  if (header == nullptr) return true;
  std::array<uint8_t, SquishMessageHeader::kSize> mh;
  if (!readAt(run, base.dataHandle, uint64_t{offset} + h.frameHeaderSize, mh.data(), mh.size()))
    return false;
  decodeMessageHeader(mh, *header);
  return true;
}

void reportDamagedMessage(RunState& run, const AreaSlot& slot, uint32_t number) {
  setLogLine(run, "??? Area %s is damaged or index file is corrupted (# %u)",
             slot.area.tag.c_str(), number);
  writeLog(run, true, 1);
  consolePrint(run, "\r\n" + run.logLine + "\r\n");
  writeBadLog(run, BadLogArea{slot.area.ownAddress.address, slot.area.path, slot.area.tag});
}

// The base header as the file holds it now, with the bytes of a longer header after it.
bool readHeaderBytes(RunState& run, const SquishBase& base, std::vector<uint8_t>& raw,
                     BaseHeader& h) {
  const long long size = fileLength(run, base.dataHandle);
  if (size < static_cast<long long>(BaseHeader::kSize)) return false;
  raw.resize(BaseHeader::kSize);
  if (!readAt(run, base.dataHandle, 0, raw.data(), raw.size())) return false;
  decodeBaseHeader(std::span<const uint8_t, BaseHeader::kSize>(raw.data(), BaseHeader::kSize), h);
  if (baseHeaderFault(h, static_cast<uint64_t>(size)) != nullptr) return false;
  raw.resize(h.len);
  return readAt(run, base.dataHandle, 0, raw.data(), raw.size());
}

// The index records of the first count messages, read from the .sqi at once.
std::vector<IndexRecord> readIndex(RunState& run, const SquishBase& base, uint32_t count) {
  std::vector<uint8_t> bytes(size_t{count} * IndexRecord::kSize);
  const size_t got =
      base.indexHandle.isOpen() ? checkedReadAt(run, base.indexHandle, bytes.data(), bytes.size(), 0)
                                : 0;
  std::vector<IndexRecord> records(got / IndexRecord::kSize);
  for (size_t i = 0; i < records.size(); ++i)
    decodeIndexRecord(std::span<const uint8_t, IndexRecord::kSize>(
                          bytes.data() + i * IndexRecord::kSize, IndexRecord::kSize),
                      records[i]);
  return records;
}

// Appends to a file in large writes.
class SequentialWriter {
 public:
  SequentialWriter(RunState& run, const FileHandle& file, uint64_t at)
      : run_(run), file_(file), at_(at) {}
  void append(const uint8_t* data, size_t length) {
    buffer_.insert(buffer_.end(), data, data + length);
    if (buffer_.size() >= kCopyChunk) flush();
  }
  void flush() {
    if (buffer_.empty()) return;
    checkedWriteAt(run_, file_, buffer_.data(), buffer_.size(), static_cast<long long>(at_));
    at_ += buffer_.size();
    buffer_.clear();
  }

 private:
  RunState& run_;
  const FileHandle& file_;
  uint64_t at_;
  std::vector<uint8_t> buffer_;
};

void reportLine(RunState& run) {
  if (run.settings.LogLevel != 0) writeLog(run, true, 1);
  consolePrint(run, run.logLine + "\r\n");
}

// The purge mode: 0 plain, 1 PurgeAnalyse, 2 PurgeAnalyse Improved, 3 PurgeProcents.
int purgeMode(const RunState& run) {
  if (run.settings.PurgeProcents != 0) return 3;
  return std::min<int>(run.settings.PurgeAnalyse, 3);
}

// The free frames on the free chain of h, each counted once: a chain that loops back on itself or
// leaves the frames ends where it does.
uint32_t countFreeFrames(RunState& run, const SquishBase& base, const BaseHeader& h) {
  uint32_t count = 0;
  std::unordered_set<uint32_t> seen;
  for (uint32_t at = h.freeFrame; at != 0;) {
    if (at < h.len || at >= h.endFrame || !seen.insert(at).second) break;
    std::array<uint8_t, FrameHeader::kSize> bytes;
    FrameHeader frame;
    if (!readAt(run, base.dataHandle, at, bytes.data(), bytes.size()) ||
        !decodeFrameHeader(bytes, frame))
      break;
    ++count;
    at = frame.nextFrame;
  }
  return count;
}

}  // namespace

PurgePlan planPurge(RunState& run, AreaSlot& slot, uint32_t now) {
  PurgePlan plan;
  SquishBase& base = *slot.base;
  const long long before = fileLength(run, base.dataHandle) +
                           (base.indexHandle.isOpen() ? fileLength(run, base.indexHandle) : 0);
  if (before < static_cast<long long>(BaseHeader::kSize) + 1) return plan;
  std::vector<uint8_t> raw;
  BaseHeader h;
  if (!readHeaderBytes(run, base, raw, h)) return plan;
  const int mode = purgeMode(run);
  const uint16_t days = slot.area.keepDays;
  const uint32_t n = h.numMsg;

  if (h.lastFreeFrame != 0) {
    plan.need = true;
    if (mode == 3) plan.removable += countFreeFrames(run, base, h);
  }
  const bool scanAges = days != 0 && (mode >= 2 || (mode == 1 && !plan.need));
  if (days != 0 && mode == 0) plan.need = true;
  if (scanAges) {
    const std::vector<IndexRecord> index = readIndex(run, base, n);
    if (mode >= 2) {
      plan.marked = true;
      plan.keepMarks.assign(n, false);
    }
    for (uint32_t i = 0; i < index.size(); ++i) {
      FrameHeader frame;
      SquishMessageHeader mh;
      if (index[i].frameOffset == 0) continue;
      if (!readMessageFrame(run, base, h, index[i].frameOffset, frame, &mh)) {
        // Left to the copy, which reports it.
        if (plan.marked) plan.keepMarks[i] = true;
        continue;
      }
      if (ageOf(mh.dateArrived, now) >= days) {
        plan.need = true;
        if (mode == 1) break;
        if (mode == 3) ++plan.removable;
      } else if (plan.marked) {
        plan.keepMarks[i] = true;
      }
    }
  }
  if (mode == 3)
    plan.need = uint64_t{plan.removable} * 100 >= uint64_t{n} * run.settings.PurgeProcents;
  return plan;
}

CompactResult compactBase(RunState& run, AreaSlot& slot, const KeepRule& rule) {
  CompactResult result;
  SquishBase& base = *slot.base;
  const std::string path = base.path;
  const std::string newData = path + "._qd", newIndex = path + "._qi";
  platform::deleteFile(newData);
  platform::deleteFile(newIndex);
  result.before = static_cast<uint64_t>(fileLength(run, base.dataHandle)) +
                  (base.indexHandle.isOpen() ? fileLength(run, base.indexHandle) : 0);

  std::vector<uint8_t> raw;
  BaseHeader h;
  if (!readHeaderBytes(run, base, raw, h)) {
    reportDamagedArea(run, slot);
    closeBase(run, slot, true);
    return result;
  }
  const std::vector<IndexRecord> index = readIndex(run, base, h.numMsg);

  FileHandle data = openCreate(run, newData, platform::Share::kSharedRead);
  FileHandle indexFile = openCreate(run, newIndex, platform::Share::kSharedRead);
  truncateFile(run, data, 0);
  truncateFile(run, indexFile, 0);

  BaseHeader out = h;
  out.numMsg = out.highMsg = 0;
  out.beginFrame = out.lastFrame = out.freeFrame = out.lastFreeFrame = 0;
  out.endFrame = h.len;

  SequentialWriter writer(run, data, h.len);
  std::vector<uint8_t> newIndexBytes;
  // A frame waits here until the next one is known, which its link points to.
  std::vector<uint8_t> pending;
  FrameHeader pendingFrame;
  uint32_t pendingOffset = 0;
  std::vector<uint8_t> frameBytes;
  for (uint32_t i = 0; i < index.size(); ++i) {
    const IndexRecord& record = index[i];
    if (record.frameOffset == 0 || (rule.byIndex && !rule.byIndex(i, record.umsgid))) continue;
    FrameHeader frame;
    if (!readMessageFrame(run, base, h, record.frameOffset, frame, nullptr)) {
      reportDamagedMessage(run, slot, i);
      continue;
    }
    // The frame header as the base declares its size, then the message; the frame's slack stays
    // behind.
    frameBytes.resize(size_t{h.frameHeaderSize} + frame.msgLength);
    if (!readAt(run, base.dataHandle, record.frameOffset, frameBytes.data(), frameBytes.size())) {
      reportDamagedMessage(run, slot, i);
      continue;
    }
    if (rule.days != 0) {
      SquishMessageHeader mh;
      decodeMessageHeader(std::span<const uint8_t, SquishMessageHeader::kSize>(
                              frameBytes.data() + h.frameHeaderSize, SquishMessageHeader::kSize),
                          mh);
      if (ageOf(mh.dateArrived, rule.now) >= rule.days) continue;
    }
    const uint32_t offset = out.endFrame;
    FrameHeader copy = frame;
    copy.prevFrame = out.lastFrame;
    copy.nextFrame = 0;
    copy.frameLength = frame.msgLength;
    encodeFrameHeader(copy, std::span<uint8_t, FrameHeader::kSize>(frameBytes.data(),
                                                                    FrameHeader::kSize));
    if (!pending.empty()) {
      pendingFrame.nextFrame = offset;
      encodeFrameHeader(pendingFrame, std::span<uint8_t, FrameHeader::kSize>(pending.data(),
                                                                             FrameHeader::kSize));
      writer.append(pending.data(), pending.size());
    }
    pending.swap(frameBytes);
    pendingFrame = copy;
    pendingOffset = offset;
    if (out.beginFrame == 0) out.beginFrame = offset;
    out.lastFrame = pendingOffset;
    out.endFrame = offset + static_cast<uint32_t>(pending.size());
    ++out.numMsg;

    IndexRecord moved = record;
    moved.frameOffset = offset;
    std::array<uint8_t, IndexRecord::kSize> rec;
    encodeIndexRecord(moved, rec);
    newIndexBytes.insert(newIndexBytes.end(), rec.begin(), rec.end());
  }
  if (!pending.empty()) writer.append(pending.data(), pending.size());
  writer.flush();
  out.highMsg = out.numMsg;
  encodeBaseHeader(out, std::span<uint8_t, BaseHeader::kSize>(raw.data(), BaseHeader::kSize));
  checkedWriteAt(run, data, raw.data(), raw.size(), 0);
  if (!newIndexBytes.empty())
    checkedWriteAt(run, indexFile, newIndexBytes.data(), newIndexBytes.size(), 0);
  flushFile(run, data);
  flushFile(run, indexFile);
  result.done = true;
  result.kept = out.numMsg;
  result.after = static_cast<uint64_t>(fileLength(run, data)) + fileLength(run, indexFile);

  // The switch. Where bases are locked by byte ranges the old base stays open and locked until
  // the new files hold its names, and the new data file carries the lock before it gets its name;
  // on Win32 the open files must be closed before they can be replaced.
  const bool lockWhileSwitching = usesByteLocks();
  const std::string notePathName = notePath(run, kPurgeNote);
  const PurgeNote note{result.kept == 0 ? SwitchKind::kDrop : SwitchKind::kReplace, path};
  if (base.holdsLock && result.kept != 0) platform::tryLockRange(data.get(), 0, 1);
  writePurgeNote(run, path, result.kept == 0);
  if (!lockWhileSwitching) {
    closeBase(run, slot, true);
    checkedClose(run, data);
    checkedClose(run, indexFile);
  }
  finishSwitch(run, note, false);
  platform::deleteFile(notePathName);
  if (lockWhileSwitching) {
    closeBase(run, slot, true);
    checkedClose(run, data);
    checkedClose(run, indexFile);
  }
  return result;
}

void purgeArea(RunState& run, AreaSlot& slot, PurgeTotals& totals) {
  if (!slot.base || !slot.base->dataHandle.isOpen()) {
    closeBase(run, slot, true);
    return;
  }
  const std::string path = slot.base->path;
  platform::deleteFile(path + "._qd");
  platform::deleteFile(path + "._qi");
  const uint32_t now = nowStamp();
  const uint32_t n = slot.base->header.numMsg;
  const PurgePlan plan = planPurge(run, slot, now);
  if (!plan.need) {
    closeBase(run, slot, true);
    return;
  }
  // Modes 2 and 3 decided by the marks; modes 0 and 1 look at each message's age as it is copied.
  KeepRule rule;
  if (plan.marked)
    rule.byIndex = [&plan](uint32_t number, uint32_t) {
      return number < plan.keepMarks.size() && plan.keepMarks[number];
    };
  else
    rule.days = slot.area.keepDays;
  rule.now = now;
  const std::string tag = slot.area.tag;
  const CompactResult result = compactBase(run, slot, rule);
  if (!result.done) return;
  if (result.kept == n && result.after >= result.before) return;
  totals.before += result.before;
  totals.after += result.after;
  if (result.before > 1023)
    setLogLine(run, "Purge %s: %ld -> %ld (%ldK -> %ldK, %d%%)", tag.c_str(),
               static_cast<long>(n), static_cast<long>(result.kept),
               static_cast<long>(result.before / 1024), static_cast<long>(result.after / 1024),
               static_cast<int>(result.after / (result.before / 100)));
  else
    setLogLine(run, "Purge %s: %ld -> %ld (%ldb -> %ldb, %d%%)", tag.c_str(),
               static_cast<long>(n), static_cast<long>(result.kept),
               static_cast<long>(result.before), static_cast<long>(result.after),
               static_cast<int>(result.before == 0 ? 0 : result.after * 100 / result.before));
  reportLine(run);
}

void reportPurgeTotals(RunState& run, const PurgeTotals& totals) {
  if (totals.before == 0 || totals.after == 0) return;
  if (totals.before >= 1024)
    setLogLine(run, "Total compressing: %ldK -> %ldK, %d%%",
               static_cast<long>(totals.before / 1024), static_cast<long>(totals.after / 1024),
               static_cast<int>(totals.after / (totals.before / 100)));
  else
    setLogLine(run, "Total compressing: %ldb -> %ldb, %d%%", static_cast<long>(totals.before),
               static_cast<long>(totals.after),
               static_cast<int>(totals.after * 100 / totals.before));
  reportLine(run);
}

void writePurgeNote(RunState& run, const std::string& basePath, bool dropAll) {
  const PurgeNote note{dropAll ? SwitchKind::kDrop : SwitchKind::kReplace, basePath};
  writeNoteFile(run, notePath(run, kPurgeNote), encodePurgeNote(note));
}

void completeInterruptedPurge(RunState& run) {
  const std::string path = notePath(run, kPurgeNote);
  const std::vector<uint8_t> bytes = readNoteFile(run, path);
  PurgeNote note;
  // A torn note was being written when the run ended: the switch had not begun.
  if (!bytes.empty() && decodePurgeNote(bytes, note)) {
    // The note renames and deletes the files of the base it names: only an area's base.
    if (!NodePlaces(run).isAreaBase(note.path)) {
      reportForeignNotePath(run, path, note.path);
    } else {
      logf(run, 3, "Purge of %s is completed", note.path.c_str());
      finishSwitch(run, note, true);
    }
  }
  platform::deleteFile(path);
}

void maintainArea(RunState& run, size_t position, MaintainOperation operation,
                  PurgeTotals& totals) {
  const AreaIndexEntry& entry = areaIndexAt(run.areas, position);
  if (entry.kind == kAreaNetmail || entry.kind >= 100) return;
  const AreaEntry area = readAreaRecord(run, entry.recordOffset);
  if (area.kind == kAreaNetmail || (area.passThrough && !run.settings.PurgePassThrough)) return;
  if (!platform::fileExists(area.path + ".sqd")) return;
  AreaSlot& slot = run.areaSlots.currentArea;
  if (loadArea(run, position, slot, false) != 0 || !slot.base || !slot.base->dataHandle.isOpen()) {
    closeBase(run, slot, true);
    return;
  }
  if (operation == MaintainOperation::kPurge)
    purgeArea(run, slot, totals);
  else
    untossArea(run, slot);
}

// ---------------------------------------------------------------------------------------------
// UnToss

namespace {

// The file name of a sender: the first 8 bytes of the From field, every one that is not a letter
// or a digit (the NUL and what follows it among them) as "_".
std::string untossName(std::string_view from) {
  std::string name(8, '_');
  for (size_t i = 0; i < name.size() && i < from.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(from[i]);
    if (c < 0x80 && std::isalnum(c)) name[i] = static_cast<char>(c);
  }
  return name;
}

// Writes text as a new file in directory named base + ".000", or the next free number: the file
// appears whole under its name (written under a temporary name first).
void publishUntossFile(RunState& run, const std::string& directory, const std::string& base,
                       std::string_view text) {
  const std::string temporary = directory + "quendal.$$u";
  platform::deleteFile(temporary);
  FileHandle file = openCreate(run, temporary, platform::Share::kSharedRead);
  truncateFile(run, file, 0);
  checkedWriteAt(run, file, text.data(), text.size(), 0);
  flushFile(run, file);
  checkedClose(run, file);
  for (unsigned number = 0;; ++number) {
    char extension[16];
    std::snprintf(extension, sizeof extension, ".%03u", number);
    const std::string name = directory + base + extension;
    if (platform::fileExists(name)) continue;
    if (platform::publishNew(temporary, name)) return;
    if (!platform::fileExists(name)) fatalExitFor(run, Reason::kRename, temporary);
  }
}

}  // namespace

void untossArea(RunState& run, AreaSlot& slot) {
  MessageWork& w = run.messages;
  const uint32_t n = slot.base->header.highMsg;
  for (uint32_t i = 0; i < n; ++i) {
    SquishMessageRead read;
    const int result = loadSquishMessage(run, slot, i, read);
    if (result == kReadEmptySlot || !read.loaded) continue;
    const MessageBuffer& m = w.baseMessage;
    const DateParts written = partsFromStamp(m.header.written);
    char day[16];
    std::snprintf(day, sizeof day, "%04u%02u%02u", static_cast<unsigned>(written.years + 1980),
                  static_cast<unsigned>(written.month), static_cast<unsigned>(written.day));
    std::string directory = run.settings.UnTossDir + day;
    addSeparator(directory);
    if (!platform::isDirectory(directory)) makeDirectories(run, directory);

    std::string text = "To: " + m.header.toName + "\r" + "From: " + m.header.fromName + "\r" +
                       "Subj: " + m.header.subject + "\r\r";
    const size_t body = std::min<size_t>(m.header.body, m.text.size());
    const size_t end = std::clamp<size_t>(static_cast<size_t>(std::max(0, m.seenByOffset)), body,
                                          m.text.size());
    text.append(m.text, body, end - body);
    publishUntossFile(run, directory, untossName(m.header.fromName), text);
    freeMessage(w, MessageInstance::kBase);
  }
  if (run.settings.UnTossKill) {
    // The header first: a base whose header says empty is cut to it on its next open, so a run
    // killed before the cuts leaves an empty base too.
    SquishBase& base = *slot.base;
    UpdateLock lock(run, base);
    std::vector<uint8_t> raw;
    BaseHeader h;
    if (readHeaderBytes(run, base, raw, h)) {
      h.numMsg = h.highMsg = 0;
      h.beginFrame = h.lastFrame = h.freeFrame = h.lastFreeFrame = 0;
      h.endFrame = h.len;
      encodeBaseHeader(h, std::span<uint8_t, BaseHeader::kSize>(raw.data(), BaseHeader::kSize));
      writeAt(run, base.dataHandle, 0, raw.data(), raw.size());
      flushFile(run, base.dataHandle);
      truncateFile(run, base.dataHandle, h.len);
      if (base.indexHandle.isOpen()) truncateFile(run, base.indexHandle, 0);
      base.header = h;
      slot.indexWindow.clear();
    }
  }
  closeBase(run, slot, true);
}

// ---------------------------------------------------------------------------------------------
// The BadArea retoss
//
// The BadArea is retossed where it lies: each message it held at the start (unique id below the
// base's next id then, the boundary) is stored where it belongs, and the messages that come back
// into the BadArea get ids from the boundary on. Only when every old message is stored does the
// BadArea get rewritten without them (as a purge does). The note "badnote.$$$" keeps the boundary,
// the id of the last message handled and, while a message is being stored, its target and that
// base's next id: a killed run's rerun goes on after the last message handled and knows whether
// the message in flight reached its base.

namespace {

// Where a retossed message is being stored.
enum class BadTarget : uint16_t { kNone = 0, kArea = 1, kBadArea = 2, kDupeArea = 3 };

struct BadNote {
  uint32_t boundary = 0;  // the BadArea's next unique id when the retoss began
  uint32_t lastDone = 0;  // unique id of the last message handled (0: none)
  BadTarget target = BadTarget::kNone;
  std::string targetTag;
  uint32_t inFlight = 0;   // unique id of the message being stored
  uint32_t targetUid = 0;  // the target base's next unique id before the store
};

std::vector<uint8_t> encodeBadNote(const BadNote& note) {
  std::vector<uint8_t> out;
  NoteWriter w(out);
  w.raw(kBadNoteMark);
  w.u32(note.boundary);
  w.u32(note.lastDone);
  w.u16(static_cast<uint16_t>(note.target));
  w.text(note.targetTag);
  w.u32(note.inFlight);
  w.u32(note.targetUid);
  w.seal();
  return out;
}

bool decodeBadNote(std::span<const uint8_t> bytes, BadNote& note) {
  NoteReader r(bytes);
  uint16_t target = 0;
  if (!r.mark(kBadNoteMark) || !r.u32(note.boundary) || !r.u32(note.lastDone) || !r.u16(target) ||
      !r.text(note.targetTag) || !r.u32(note.inFlight) || !r.u32(note.targetUid) || !r.sealed())
    return false;
  note.target = static_cast<BadTarget>(target);
  return target <= static_cast<uint16_t>(BadTarget::kDupeArea);
}

// The next unique id of the base the slot holds, as its file says now.
uint32_t nextUidOf(RunState& run, const AreaSlot& slot) {
  if (!slot.base || !slot.base->dataHandle.isOpen()) return 0;
  std::vector<uint8_t> raw;
  BaseHeader h;
  return readHeaderBytes(run, *slot.base, raw, h) ? h.uid : 0;
}

// Whether the message the note had in flight reached its target: the target's next id moved on.
bool inFlightStored(RunState& run, const BadNote& note) {
  AreaSlots& slots = run.areaSlots;
  switch (note.target) {
    case BadTarget::kNone:
      return false;
    case BadTarget::kBadArea:
      return nextUidOf(run, slots.badArea) > note.targetUid;
    case BadTarget::kDupeArea:
      return nextUidOf(run, slots.dupeArea) > note.targetUid;
    case BadTarget::kArea:
      break;
  }
  const bool stored = selectArea(run, note.targetTag, SelectMode::kCurrent, false) == 0 &&
                      nextUidOf(run, slots.currentArea) > note.targetUid;
  closeBase(run, slots.currentArea, true);
  return stored;
}

// The reason line the BadArea gave the message is dropped: it goes where it belongs now, or back
// into the BadArea with the reason of this attempt.
void dropBadReason(MessageBuffer& m) {
  const auto isReason = [](std::string_view text) {
    if (!text.empty() && text.front() == '\001') text.remove_prefix(1);
    return text.starts_with("Reason: ");
  };
  bool found = false;
  for (const KludgeNode node : m.kludges) found = found || isReason(node.text);
  if (!found) return;
  KludgeChain kept;
  for (const KludgeNode node : m.kludges)
    if (!isReason(node.text)) kept.append(node.text, node.unrecognised);
  m.kludges = std::move(kept);
}

class BadRetoss {
 public:
  BadRetoss(RunState& run, BadNote note) : run_(run), note_(std::move(note)) {}

  // Handles the BadArea's message number when it is one of the old ones not yet handled.
  void handle(uint32_t number, const IndexRecord& record) {
    if (record.umsgid >= note_.boundary || record.umsgid <= note_.lastDone) return;
    MessageWork& w = run_.messages;
    current_ = record.umsgid;
    w.packetOrigin = FtnAddress{};
    SquishMessageRead read;
    AreaSlot& bad = run_.areaSlots.badArea;
    int result = loadSquishMessage(run_, bad, number, read);
    if (read.loaded && read.umsgid != record.umsgid) {
      // The BadArea's maximum-count rule dropped messages before it while others came back: the
      // message is found by its unique id, or is gone.
      freeMessage(w, MessageInstance::kBase);
      result = kReadEmptySlot;
      const auto records = static_cast<uint32_t>(fileLength(run_, bad.base->indexHandle) /
                                                 static_cast<long long>(IndexRecord::kSize));
      const std::vector<IndexRecord> now = readIndex(run_, *bad.base, records);
      for (uint32_t i = 0; i < now.size(); ++i)
        if (now[i].umsgid == record.umsgid) {
          result = loadSquishMessage(run_, bad, i, read);
          break;
        }
    }
    if (result != kReadEmptySlot && read.loaded) {
      route(read);
      freeMessage(w, MessageInstance::kBase);
    }
    note_.lastDone = record.umsgid;
    note_.target = BadTarget::kNone;
    note_.targetTag.clear();
    saveNote();
  }

  void saveNote() { writeNoteFile(run_, notePath(run_, kBadNote), encodeBadNote(note_)); }

 private:
  void route(const SquishMessageRead& read) {
    RunState& run = run_;
    AreaSlots& slots = run.areaSlots;
    MessageWork& w = run.messages;
    StoreOptions options;
    options.baseAttr = read.attr;
    options.baseUmsgid = read.umsgid;
    dropBadReason(w.baseMessage);
    const std::string tag = w.areaTag;
    const SelectMode mode =
        run.settings.AutoCreateFromBad ? SelectMode::kCurrentOrCreate : SelectMode::kCurrent;
    const int selected = tag.empty() ? -1 : selectArea(run, tag, mode, false);
    if (selected != 0) {
      ++run.totals.bad;
      if (selected == kBaseDamaged) {
        toBackup();
        return;
      }
      if (selected == kBaseLocked && (run.settings.LockedAreaBehavior & kLockedBackUp) != 0) {
        logf(run, 3, "BackUp: Area %s is locked", tag.c_str());
        toBackup();
        return;
      }
      options.badReason = selected == kBaseLocked ? BadReason::kLockedArea : BadReason::kUnknownArea;
      store(slots.badArea, BadTarget::kBadArea, options, "BackUp: BadArea is locked");
      return;
    }
    AreaSlot& area = slots.currentArea;
    bool dupe = false;
    if (area.ownsRing && w.baseMessage.magic != 0) {
      checkDupe(run, MessageInstance::kBase);
      dupe = w.dupeState != DupeState::kNew;
    }
    if (!dupe) {
      store(area, BadTarget::kArea, options, nullptr);
      return;
    }
    ++run.totals.dupes;
    if (run.settings.KillDupes) return;
    store(slots.dupeArea, BadTarget::kDupeArea, options, "BackUp: DupeArea is locked");
  }

  // Stores baseMessage in slot, noting the target first; a slot without a usable base sends it to
  // the backup packet (with lockedLine logged when the base is locked).
  void store(AreaSlot& slot, BadTarget target, const StoreOptions& options,
             const char* lockedLine) {
    if (slot.state == kBaseLocked || !slot.base || !slot.base->dataHandle.isOpen()) {
      if (lockedLine != nullptr && slot.state == kBaseLocked) logf(run_, 3, "%s", lockedLine);
      toBackup();
      return;
    }
    note_.target = target;
    note_.targetTag = slot.area.tag;
    note_.targetUid = nextUidOf(run_, slot);
    note_.inFlight = current_;
    saveNote();
    if (storeMessage(run_, slot, StoreSource::kBase, options) != 0) toBackup();
  }

  void toBackup() {
    MessageWork& w = run_.messages;
    w.packetMessage = w.baseMessage;
    saveToBackup(run_, false);
  }

  RunState& run_;
  BadNote note_;
  uint32_t current_ = 0;  // unique id of the BadArea message being handled
};

// Leaves Purge out of the command set while the BadArea is retossed: the reader treats a purge
// differently (no magic numbers), and the two commands may come together.
class WithoutPurge {
 public:
  explicit WithoutPurge(RunState& run) : run_(run), saved_(run.commandMask) {
    run.commandMask = static_cast<uint16_t>((run.commandMask & ~kCmdPurge) | kCmdBad);
  }
  ~WithoutPurge() { run_.commandMask = saved_; }
  WithoutPurge(const WithoutPurge&) = delete;
  WithoutPurge& operator=(const WithoutPurge&) = delete;

 private:
  RunState& run_;
  uint16_t saved_;
};

}  // namespace

void retossBadArea(RunState& run) {
  logf(run, 4, "Toss from Bad Area");
  const WithoutPurge narrowed(run);
  AreaSlots& slots = run.areaSlots;
  openSpecialAreas(run);
  AreaSlot& bad = slots.badArea;
  const std::string notePathName = notePath(run, kBadNote);
  if (bad.state != 0 || !bad.base || !bad.base->dataHandle.isOpen()) {
    logf(run, 4, "??? Tossing from Bad Area is impossible");
    return;
  }
  const uint32_t highest = bad.base->header.highMsg;
  BadNote note;
  const std::vector<uint8_t> bytes = readNoteFile(run, notePathName);
  const bool resumed = !bytes.empty() && decodeBadNote(bytes, note);
  if (highest == 0) {
    closeBase(run, bad, false);
    platform::deleteFile(notePathName);
    logf(run, 4, "Bad Area is empty");
    return;
  }
  if (resumed) {
    if (note.target != BadTarget::kNone && inFlightStored(run, note)) note.lastDone = note.inFlight;
    note.target = BadTarget::kNone;
  } else {
    note = BadNote{};
    note.boundary = nextUidOf(run, bad);
  }
  BadRetoss retoss(run, note);
  retoss.saveNote();
  // The index as it stood at the start: messages that come back are appended after it.
  const std::vector<IndexRecord> index = readIndex(run, *bad.base, highest);
  for (uint32_t i = 0; i < index.size(); ++i) retoss.handle(i, index[i]);
  closeBase(run, slots.currentArea, true);
  closeBase(run, slots.dupeArea, true);

  // Every old message is where it belongs now: the BadArea keeps what came back into it.
  const uint32_t boundary = note.boundary;
  if (bad.base && bad.base->dataHandle.isOpen()) {
    KeepRule rule;
    rule.byIndex = [boundary](uint32_t, uint32_t umsgid) { return umsgid >= boundary; };
    compactBase(run, bad, rule);
  }
  closeBase(run, bad, true);
  platform::deleteFile(notePathName);
}

}  // namespace quendal
