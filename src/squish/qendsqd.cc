// Squish base access: selecting an area by its tag into one of the four area slots, opening
// (or creating) its base with the locking other Squish programs expect, the index window,
// damaged-base detection and closing.
#include "squish/qendsqd.h"

#include <algorithm>
#include <array>
#include <vector>

#include "config/areas.h"
#include "config/settings.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/dupes.h"
#include "squish/autocreate.h"

namespace quendal {
namespace {

constexpr std::array<SlotId, 4> kAllSlots = {SlotId::kCurrent, SlotId::kSecond, SlotId::kBad,
                                             SlotId::kDupe};

// Other programs hold their update locks only briefly: the first tries follow each other
// quickly, then the usual 5-second steps.
constexpr unsigned kShortLockWaits = 50;

void waitForLock(RunState& run, unsigned turn) {
  if (turn < kShortLockWaits)
    platform::sleepMillis(100);
  else
    sleepSeconds(run, 5);
}


// Win32 file names ignore letter case; POSIX ones do not.
bool samePath(std::string_view a, std::string_view b) {
  return platform::pathSeparator() == '\\' ? sameTextNoCase(a, b) : a == b;
}

platform::Share baseSharing(const RunState& run) {
  return (run.settings.LockedAreaBehavior & kLockedNoLock) ? platform::Share::kShared
                                                           : platform::Share::kSharedRead;
}

bool reportsLockedBases(const RunState& run) {
  return (run.settings.LockedAreaBehavior & (kLockedToBad | kLockedBackUp)) != 0;
}

// The base of path as another slot or a parked area has it open, if any.
std::shared_ptr<SquishBase> baseHeldElsewhere(RunState& run, const AreaSlot& self,
                                              const std::string& path) {
  for (const SlotId id : kAllSlots) {
    AreaSlot& other = areaSlot(run, id);
    if (&other != &self && other.base && samePath(other.base->path, path)) return other.base;
  }
  for (auto& [tag, parked] : run.areaSlots.parked)
    if (parked.base && samePath(parked.base->path, path)) return parked.base;
  return nullptr;
}

// The run's ring belongs to another slot, or a parked area keeps the ring of this base.
bool ringHeldElsewhere(RunState& run, const AreaSlot& self) {
  for (const SlotId id : kAllSlots) {
    const AreaSlot& other = areaSlot(run, id);
    if (&other != &self && other.ownsRing) return true;
  }
  for (const auto& [tag, parked] : run.areaSlots.parked)
    if (parked.ownsRing && samePath(parked.base->path, self.area.path)) return true;
  return false;
}

void dropPendingBases(RunState& run);

// A base with deferred appends, or one the checkpoint file in place names, is brought up to date
// by a checkpoint before it is let go or its ring is closed: the files are then complete, and
// the new checkpoint file no longer names the base, so that a rerun never writes over what
// another program writes into it after us.
void settleBeforeRelease(RunState& run, const std::shared_ptr<SquishBase>& base) {
  const AreaSlots& slots = run.areaSlots;
  if (!base || !slots.checkpoint) return;
  if (run.ending) {
    // A run ending on an error writes no checkpoint (the error may be the full disk): the bases
    // go back to the last one, which the progress on disk belongs to.
    dropPendingBases(run);
    return;
  }
  if (base->pending || (base->checkpointMark != 0 && base->checkpointMark == slots.checkpointMark))
    slots.checkpoint(run);
}

// Every base held open, once each.
template <typename Visit>
void forEachHeldBase(RunState& run, Visit visit) {
  std::vector<SquishBase*> seen;
  auto once = [&](const std::shared_ptr<SquishBase>& base) {
    if (!base || std::find(seen.begin(), seen.end(), base.get()) != seen.end()) return;
    seen.push_back(base.get());
    visit(*base);
  };
  for (const SlotId id : kAllSlots) once(areaSlot(run, id).base);
  for (auto& [tag, parked] : run.areaSlots.parked) once(parked.base);
}

// Every duplicate ring held open: the run's (a slot owns it) and those of parked areas.
template <typename Visit>
void forEachHeldRing(RunState& run, Visit visit) {
  if (std::any_of(kAllSlots.begin(), kAllSlots.end(),
                  [&](SlotId id) { return areaSlot(run, id).ownsRing; }))
    visit(run.messages.dupeRing);
  for (auto& [tag, parked] : run.areaSlots.parked)
    if (parked.ownsRing) visit(parked.ring);
}

// Forgets every deferred append and ring entry: letting the bases go then undoes their frames
// after endFrame, and the rings stay as the last checkpoint wrote them.
void dropPendingBases(RunState& run) {
  bool dropped = false;
  forEachHeldBase(run, [&](SquishBase& base) {
    if (!base.pending) return;
    dropped = true;
    base.pending = false;
    base.pendingIndex.clear();
    base.linkedAhead = 0;
    base.lastFrameAt = 0;
  });
  if (!dropped) return;
  forEachHeldRing(run, [](DupeRing& ring) {
    ring.ringDirty = ring.lastAdded = ring.wrongFileSize = false;
  });
}

// The ring as a checkpoint writes it: without the entry of a message still being tossed.
std::vector<uint8_t> checkpointRingBytes(const DupeRing& ring) {
  DupeRing settled;
  settled.entries = ring.entries;
  settled.count = ring.count;
  settled.top = ring.top;
  settled.lastAdded = ring.lastAdded;
  undoLastMagic(settled);
  return encodeDupeRing(settled);
}

FileWrite fileWrite(std::string path, uint64_t offset, std::vector<uint8_t> bytes,
                    uint64_t cutTo = FileWrite::kNoCut, std::vector<uint8_t> before = {}) {
  FileWrite w;
  w.path = std::move(path);
  w.offset = offset;
  w.bytes = std::move(bytes);
  w.cutTo = cutTo;
  w.before = std::move(before);
  return w;
}

std::vector<uint8_t> frameHeaderBytes(const FrameHeader& f) {
  std::vector<uint8_t> bytes(FrameHeader::kSize);
  encodeFrameHeader(f, std::span<uint8_t, FrameHeader::kSize>(bytes.data(), FrameHeader::kSize));
  return bytes;
}

std::vector<uint8_t> baseHeaderBytes(const BaseHeader& h) {
  std::vector<uint8_t> bytes(BaseHeader::kSize);
  encodeBaseHeader(h, std::span<uint8_t, BaseHeader::kSize>(bytes.data(), BaseHeader::kSize));
  return bytes;
}

// The last frame as a checkpoint leaves it: the last of the chain.
FrameHeader settledLastFrame(const SquishBase& base) {
  FrameHeader f = base.lastFrameHeader;
  f.nextFrame = 0;
  return f;
}

// Closes what the exit routine finds open, so that every end of the run leaves the bases valid.
void closeAreasAtExit(RunCore& core) {
  RunState& run = wholeRun(core);
  // A magic number checked for a message that was not stored (the run ends in the middle of
  // it) must not be saved: the message comes again with its packet.
  undoLastMagic(run.messages.dupeRing);
  closeAllAreas(run);
}

enum class DataOpen { kOpened, kLeftOut, kLocked };

// Opens the .sqd (creating it unless mayLeaveOut) and, unless NoLock, takes the byte-0 lock
// for as long as it stays open (POSIX). Waits while the base is locked unless locked bases are
// reported; a refused open waits as every file does (openWaiting).
DataOpen openDataFile(RunState& run, SquishBase& base, const std::string& name, bool mayLeaveOut) {
  const bool noLock = (run.settings.LockedAreaBehavior & kLockedNoLock) != 0;
  const bool lockForOpen = !noLock && usesByteLocks();
  const platform::Share share = baseSharing(run);
  DataOpen outcome = DataOpen::kOpened;
  // One attempt opens the file and takes its lock. The wait for a lock held by another program
  // stays inside the attempt: it has no bound, and it must not count towards the bounded wait
  // for a refused open.
  auto attempt = [&]() -> platform::Opened {
    for (;;) {
      platform::Opened opened =
          platform::openFile(name, platform::Access::kReadWrite, share, run.settings.Umask);
      if (opened.handle == 0 && opened.error == platform::OsError::kNotFound) {
        if (mayLeaveOut) {
          outcome = DataOpen::kLeftOut;
          return {};
        }
        opened = platform::openFile(name, platform::Access::kReadWriteCreate, share,
                                    run.settings.Umask);
      }
      if (opened.handle == 0) {
        if (isRefusedOpen(opened.error) && reportsLockedBases(run)) {
          outcome = DataOpen::kLocked;
          return {};
        }
        return opened;
      }
      FileHandle data(opened.handle);
      if (!lockForOpen || platform::tryLockRange(data.get(), 0, 1)) {
        opened.handle = data.release();
        return opened;
      }
      // Another process holds the lock other Squish programs take: the base is locked.
      data.reset();
      if (reportsLockedBases(run)) {
        outcome = DataOpen::kLocked;
        return {};
      }
      sleepSeconds(run, 5);
    }
  };
  FileHandle data = openWaiting(run, name, attempt);
  if (!data.isOpen()) return outcome;
  base.holdsLock = lockForOpen;
  base.dataHandle = std::move(data);
  return DataOpen::kOpened;
}

// Opens the .sqi, creating it when missing and waiting while another program holds it
// (openWaiting); emptied for a new base.
void openIndexFile(RunState& run, SquishBase& base, bool empty) {
  const std::string name = base.path + ".sqi";
  base.indexHandle = openWaiting(run, name, [&] {
    return platform::openFile(name, platform::Access::kReadWriteCreate, baseSharing(run),
                              run.settings.Umask);
  });
  if (empty) truncateFile(run, base.indexHandle, 0);
}

// On open: the area limits come from the header (ExternalLimits) or go into it.
void applyAreaLimits(const RunState& run, AreaEntry& area, BaseHeader& h) {
  if (run.settings.ExternalLimits) {
    area.keepDays = h.keepDays;
    area.maxMessages = static_cast<uint16_t>(std::min<uint32_t>(h.maxMsg, 0xFFFF));
    area.skipMessages = static_cast<uint16_t>(std::min<uint32_t>(h.skipMsg, 0xFFFF));
  } else {
    h.keepDays = area.keepDays;
    h.maxMsg = area.maxMessages;
    h.skipMsg = area.skipMessages;
  }
}

void writeBaseHeader(RunState& run, SquishBase& base) {
  std::array<uint8_t, BaseHeader::kSize> bytes;
  encodeBaseHeader(base.header, bytes);
  writeAt(run, base.dataHandle, 0, bytes.data(), bytes.size());
  base.diskHeader.assign(bytes.begin(), bytes.end());
  flushFile(run, base.dataHandle);
}

// A run that ended in the middle of appending a message (killed, or the disk full) can leave
// bytes after endFrame and a last frame that already points at the new one (at endFrame, where
// the new frame would have begun); both are undone,
// so that the base is as it was before the append.
void undoUnfinishedAppend(RunState& run, SquishBase& base, long long size) {
  const BaseHeader& h = base.header;
  if (size > static_cast<long long>(h.endFrame)) truncateFile(run, base.dataHandle, h.endFrame);
  if (h.lastFrame == 0) return;
  std::array<uint8_t, FrameHeader::kSize> bytes;
  FrameHeader frame;
  if (!readAt(run, base.dataHandle, h.lastFrame, bytes.data(), bytes.size()) ||
      !decodeFrameHeader(bytes, frame) || frame.nextFrame < h.endFrame)
    return;
  frame.nextFrame = 0;
  encodeFrameHeader(frame, bytes);
  writeAt(run, base.dataHandle, h.lastFrame, bytes.data(), bytes.size());
}

// Index records after the last of count messages belong to an unfinished append as well.
void cutIndexAfter(RunState& run, SquishBase& base, uint32_t count) {
  const long long indexBytes = static_cast<long long>(uint64_t{count} * IndexRecord::kSize);
  if (base.indexHandle.isOpen() && fileLength(run, base.indexHandle) > indexBytes)
    truncateFile(run, base.indexHandle, indexBytes);
}

// Drops a hold on a base; the last holder closes the files and deletes an empty pass-through
// base, BadArea or DupeArea.
void releaseBase(RunState& run, std::shared_ptr<SquishBase>& hold, const AreaEntry& area) {
  if (hold && hold.use_count() == 1) settleBeforeRelease(run, hold);
  std::shared_ptr<SquishBase> held = std::move(hold);
  if (!held || held.use_count() > 1) return;
  SquishBase& base = *held;
  if (!base.dataHandle.isOpen()) return;  // a pass-through base left uncreated
  uint32_t numMsg = base.header.numMsg;
  {
    // The header as it is on disk now (another program may have written under NoLock); an append
    // this run did not finish (the disk full) is undone before the base is let go.
    UpdateLock lock(run, base);
    std::array<uint8_t, BaseHeader::kSize> bytes;
    const long long size = fileLength(run, base.dataHandle);
    BaseHeader onDisk;
    if (size >= static_cast<long long>(bytes.size()) &&
        readAt(run, base.dataHandle, 0, bytes.data(), bytes.size())) {
      decodeBaseHeader(bytes, onDisk);
      numMsg = onDisk.numMsg;
      if (baseHeaderFault(onDisk, static_cast<uint64_t>(size)) == nullptr) {
        base.header = onDisk;
        undoUnfinishedAppend(run, base, size);
        cutIndexAfter(run, base, numMsg);
      }
    }
  }
  if (base.indexHandle.isOpen()) checkedClose(run, base.indexHandle);
  checkedClose(run, base.dataHandle);
  if (numMsg == 0 && (area.passThrough || area.kind == kAreaBad || area.kind == kAreaDupe)) {
    for (const char* ext : {".sqd", ".sqi", ".sql"}) platform::deleteFile(base.path + ext);
  }
}

void releaseBase(RunState& run, AreaSlot& slot) { releaseBase(run, slot.base, slot.area); }

// The rings of parked areas together hold at most this many entries (16 MiB), so that memory
// stays small even with large rings on many areas.
constexpr size_t kParkedRingEntries = size_t{4} << 20;

// Saves the ring of a parked area and lets go of its base.
void closeParked(RunState& run, ParkedArea& parked) {
  settleBeforeRelease(run, parked.base);
  if (parked.ownsRing) {
    parked.ownsRing = false;
    closeDupeRing(run, parked.ring, true);
  }
  releaseBase(run, parked.base, parked.area);
}

// Whether the base the current-area slot leaves may stay open: an echo area base that is held
// locked while open (not under NoLock, where other programs may change it between messages).
bool mayPark(const RunState& run, const AreaSlot& slot) {
  const AreaSlots& slots = run.areaSlots;
  return slots.parkCapacity > 0 && slot.id == SlotId::kCurrent && !slot.selectedTag.empty() &&
         slot.state == 0 && slot.base && slot.base->dataHandle.isOpen() &&
         slot.area.kind == kAreaEcho && (run.settings.LockedAreaBehavior & kLockedNoLock) == 0;
}

// Moves the open area of the current-area slot among the parked ones; the slot is then empty.
void parkCurrentArea(RunState& run) {
  AreaSlots& slots = run.areaSlots;
  AreaSlot& slot = slots.currentArea;
  if (!mayPark(run, slot)) return;
  std::string key = upperText(slot.selectedTag);
  if (slots.parked.count(key) != 0) return;  // cannot happen: a tag is either open or parked
  const size_t ringEntries = slot.ownsRing ? run.messages.dupeRing.entries.size() : 0;
  while (!slots.parked.empty() && (slots.parked.size() >= slots.parkCapacity ||
                                   slots.parkedRingEntries + ringEntries > kParkedRingEntries)) {
    auto oldest = slots.parked.begin();
    for (auto it = slots.parked.begin(); it != slots.parked.end(); ++it)
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    // Its deferred appends are written while the checkpoint still finds it among the parked.
    settleBeforeRelease(run, oldest->second.base);
    ParkedArea leaving = std::move(oldest->second);
    slots.parked.erase(oldest);
    slots.parkedRingEntries -= leaving.ring.entries.size();
    closeParked(run, leaving);
  }
  slots.parkedRingEntries += ringEntries;
  ParkedArea parked;
  parked.area = std::move(slot.area);
  parked.attachDir = std::move(slot.attachDir);
  parked.base = std::move(slot.base);
  parked.indexWindow = std::move(slot.indexWindow);
  if (slot.ownsRing) {
    parked.ring = std::move(run.messages.dupeRing);
    run.messages.dupeRing = DupeRing{};
    parked.ownsRing = true;
  }
  parked.lastUse = ++slots.parkClock;
  slots.parked.emplace(std::move(key), std::move(parked));
  slot.area = AreaEntry{};
  slot.selectedTag.clear();
  slot.attachDir.clear();
  slot.indexWindow.clear();
  slot.ownsRing = false;
  slot.state = 0;
}

// Puts the parked area of tag back into the empty current-area slot; false when none is parked.
bool unparkArea(RunState& run, std::string_view tag) {
  AreaSlots& slots = run.areaSlots;
  const auto found = slots.parked.find(upperText(tag));
  if (found == slots.parked.end()) return false;
  ParkedArea parked = std::move(found->second);
  slots.parked.erase(found);
  slots.parkedRingEntries -= parked.ring.entries.size();
  AreaSlot& slot = slots.currentArea;
  closeBase(run, slot, true);
  slot.area = std::move(parked.area);
  slot.selectedTag = slot.area.tag;
  slot.attachDir = std::move(parked.attachDir);
  slot.base = std::move(parked.base);
  slot.indexWindow = std::move(parked.indexWindow);
  if (parked.ownsRing) {
    run.messages.dupeRing = std::move(parked.ring);
    slot.ownsRing = true;
  }
  slot.state = 0;
  slot.area.isOpen = 1;
  // Another slot may have stored into the base meanwhile.
  if (slot.base.use_count() > 1) loadIndexWindow(run, slot, slot.area.indexWindowStart);
  return true;
}

// The attach directory of the area, read from the compiled attach-directory file.
std::string readAttachDir(RunState& run, const AreaEntry& area) {
  if (area.attachDirLength == 0 || !run.cfp.isOpen()) return {};
  std::string dir(area.attachDirLength, '\0');
  if (!readAt(run, run.cfp, area.attachDirOffset, dir.data(), dir.size())) return {};
  dir.resize(std::min(dir.size(), dir.find('\0')));
  addSeparator(dir);
  return dir;
}

int findAreaOfKind(const RunState& run, uint16_t kind) {
  for (size_t i = 0; i < run.areas.areaCount; ++i)
    if (areaIndexAt(run.areas, i).kind == kind) return static_cast<int>(i);
  return -1;
}

}  // namespace

int findAreaPosition(RunState& run, std::string_view tag) {
  AreaSlots& slots = run.areaSlots;
  const AreaTables& areas = run.areas;
  if (slots.taggedAreas > areas.areaCount) {
    slots.tagPositions.clear();
    slots.taggedAreas = 0;
  }
  for (; slots.taggedAreas < areas.areaCount; ++slots.taggedAreas)
    slots.tagPositions.emplace(upperText(areaIndexAt(areas, slots.taggedAreas).tag),
                               slots.taggedAreas);
  const auto found = slots.tagPositions.find(upperText(tag));
  if (found != slots.tagPositions.end() && sameTextNoCase(areaIndexAt(areas, found->second).tag, tag))
    return static_cast<int>(found->second);
  // Not indexed, or an entry changed its tag since: the list itself decides.
  for (size_t i = 0; i < areas.areaCount; ++i)
    if (sameTextNoCase(areaIndexAt(areas, i).tag, tag)) return static_cast<int>(i);
  return -1;
}

bool usesByteLocks() { return platform::pathSeparator() != '\\'; }

AreaSlot& areaSlot(RunState& run, SlotId id) {
  AreaSlots& s = run.areaSlots;
  switch (id) {
    case SlotId::kCurrent:
      return s.currentArea;
    case SlotId::kSecond:
      return s.secondArea;
    case SlotId::kBad:
      return s.badArea;
    case SlotId::kDupe:
      return s.dupeArea;
  }
  return s.currentArea;
}

void initAreaSlots(RunState& run) {
  MessageHooks& hooks = run.messages.hooks;
  hooks.selectArea = [](RunState& r, std::string_view tag) {
    return selectArea(r, tag, SelectMode::kCurrent);
  };
  hooks.currentAreaTag = [](RunState& r) -> std::string_view {
    return r.areaSlots.currentArea.area.tag;
  };
  hooks.currentAttachDir = [](RunState& r) -> std::string_view {
    return r.areaSlots.currentArea.attachDir;
  };
  if (!run.areaSlots.createArea) run.areaSlots.createArea = createAreaForSelection;
  addExitHook(run, closeAreasAtExit);
}

UpdateLock::UpdateLock(RunState& run, SquishBase& base) : base_(base) {
  if (!usesByteLocks() || base.holdsLock || !base.dataHandle.isOpen()) return;
  for (unsigned turn = 0; !platform::tryLockRange(base.dataHandle.get(), 0, 1); ++turn)
    waitForLock(run, turn);
  taken_ = true;
}

UpdateLock::~UpdateLock() {
  if (taken_ && base_.dataHandle.isOpen()) platform::unlockRange(base_.dataHandle.get(), 0, 1);
}

bool readAt(RunState& run, const FileHandle& file, uint64_t offset, void* buffer, size_t length) {
  return checkedReadAt(run, file, buffer, length, static_cast<long long>(offset)) == length;
}

void writeAt(RunState& run, const FileHandle& file, uint64_t offset, const void* buffer,
             size_t length) {
  // A write refused with "access denied" meets a byte-range lock of another program (Win32,
  // where such locks are mandatory); it is retried once the lock is gone.
  for (unsigned turn = 0;; ++turn) {
    if (checkedWriteAt(run, file, buffer, length, static_cast<long long>(offset)) >= 0) return;
    waitForLock(run, turn);
  }
}

int selectArea(RunState& run, std::string_view tag, SelectMode mode, bool showProgress) {
  AreaSlots& slots = run.areaSlots;
  AreaSlot& current = slots.currentArea;
  const bool personal = mode == SelectMode::kPersonal;
  AreaSlot& slot = personal ? slots.secondArea : current;
  slots.areaNotFound = false;
  if (!current.selectedTag.empty() && sameTextNoCase(tag, current.selectedTag))
    return personal ? -1 : current.state;

  if (!personal) {
    parkCurrentArea(run);
    if (unparkArea(run, tag)) return 0;
  }
  closeBase(run, slot, true);
  const int position = findAreaPosition(run, tag);
  if (position >= 0) {
    if (areaIndexAt(run.areas, static_cast<size_t>(position)).kind >= 100) return -2;
    return loadArea(run, static_cast<size_t>(position), slot, showProgress);
  }
  if (mode != SelectMode::kCurrent && slots.createArea) {
    const int created =
        slots.createArea(run, tag, personal ? CreateMode::kPersonal : CreateMode::kByPacket);
    if (created >= 0) return loadArea(run, static_cast<size_t>(created), slot, showProgress);
  }
  slots.areaNotFound = true;
  return -1;
}

int loadArea(RunState& run, size_t index, AreaSlot& slot, bool showProgress) {
  closeBase(run, slot, true);
  const AreaIndexEntry& entry = areaIndexAt(run.areas, index);
  if (entry.kind >= 100) return -2;
  slot.area = readAreaRecord(run, entry.recordOffset);
  slot.selectedTag = slot.area.tag;
  slot.attachDir = readAttachDir(run, slot.area);
  return openBase(run, slot, true, slot.id == SlotId::kCurrent, showProgress);
}

int openBase(RunState& run, AreaSlot& slot, bool readIndex, bool readRing, bool showProgress) {
  AreaEntry& area = slot.area;
  slot.state = 0;
  if (area.kind == kAreaNetmail) return 0;
  addExitHook(run, closeAreasAtExit);
  if (slot.base && slot.base.use_count() == 1) settleBeforeRelease(run, slot.base);
  if (slot.ownsRing) {
    slot.ownsRing = false;
    closeDupeRing(run, run.messages.dupeRing, true);
  }
  releaseBase(run, slot);

  if (std::shared_ptr<SquishBase> held = baseHeldElsewhere(run, slot, area.path)) {
    // One set of files per base and process (see SquishBase).
    slot.base = std::move(held);
    if (run.settings.ExternalLimits) applyAreaLimits(run, area, slot.base->header);
    slot.indexWindow.clear();
    area.indexWindowStart = 0;
    loadIndexWindow(run, slot, 0);
    area.isOpen = 1;
    area.echologNoted = 0;
    return 0;
  }

  auto base = std::make_shared<SquishBase>();
  base->path = area.path;
  // Messages of a pass-through area are forwarded, not stored, while In and Out run together.
  const bool forwardOnly = area.passThrough && slot.id == SlotId::kCurrent && run.tossAndExport;
  const std::string directory = directoryOf(area.path);
  if (!directory.empty() && !platform::isDirectory(directory)) makeDirectories(run, directory);

  const DataOpen opened = openDataFile(run, *base, area.path + ".sqd", forwardOnly);
  if (opened == DataOpen::kLocked) {
    slot.state = kBaseLocked;
    return kBaseLocked;
  }
  if (opened == DataOpen::kLeftOut) {
    base->header = newBaseHeader(area.path);
    applyAreaLimits(run, area, base->header);
    slot.base = std::move(base);
    slot.indexWindow.clear();
    area.indexWindowStart = 0;
    area.isOpen = 1;
    area.echologNoted = 0;
    return 0;
  }

  {
    UpdateLock lock(run, *base);  // NoLock: only around the reading and the header write
    const long long size = fileLength(run, base->dataHandle);
    const bool fresh = size == 0;
    BaseHeader& h = base->header;
    if (fresh) {
      h = newBaseHeader(area.path);
      writeBaseHeader(run, *base);
      openIndexFile(run, *base, true);
    } else {
      std::array<uint8_t, BaseHeader::kSize> bytes;
      if (size < static_cast<long long>(bytes.size()) ||
          !readAt(run, base->dataHandle, 0, bytes.data(), bytes.size())) {
        reportDamagedArea(run, slot);
        return kBaseDamaged;
      }
      decodeBaseHeader(bytes, h);
      if (baseHeaderFault(h, static_cast<uint64_t>(size)) != nullptr) {
        reportDamagedArea(run, slot);
        return kBaseDamaged;
      }
      base->diskHeader.assign(bytes.begin(), bytes.end());
      if (h.highWater >= h.uid) h.highWater = h.uid == 0 ? 0 : h.uid - 1;
      undoUnfinishedAppend(run, *base, size);
      openIndexFile(run, *base, false);
      const uint64_t records =
          static_cast<uint64_t>(fileLength(run, base->indexHandle)) / IndexRecord::kSize;
      if (records < h.numMsg) h.numMsg = static_cast<uint32_t>(records);
      cutIndexAfter(run, *base, h.numMsg);
      h.highMsg = h.numMsg;
    }
    base->committedCount = h.numMsg;
    applyAreaLimits(run, area, h);
    slot.base = base;
    slot.indexWindow.clear();
    area.indexWindowStart = 0;
    if (readIndex) loadIndexWindow(run, slot, 0);

    if (area.kind == kAreaEcho && showProgress && !run.quiet)
      consolePrintf(run, "%-60s\r", area.tag.c_str());

    if (readRing && area.ringSize > 0 && !ringHeldElsewhere(run, slot)) {
      openDupeRing(run, area.path, area.ringSize, run.messages.dupeRing);
      slot.ownsRing = true;
    }
    if (!run.settings.ExternalLimits && !forwardOnly) writeBaseHeader(run, *base);
  }
  area.isOpen = 1;
  area.echologNoted = 0;
  return 0;
}

void closeBase(RunState& run, AreaSlot& slot, bool saveRing) {
  if (slot.base && (slot.base.use_count() == 1 || slot.ownsRing))
    settleBeforeRelease(run, slot.base);
  if (slot.ownsRing) {
    slot.ownsRing = false;
    closeDupeRing(run, run.messages.dupeRing, saveRing);
  }
  releaseBase(run, slot);
  slot.area.isOpen = 0;
  slot.area.links.clear();
  slot.selectedTag.clear();
  slot.indexWindow.clear();
  slot.state = 0;
}

void closeAllAreas(RunState& run) {
  for (const SlotId id : kAllSlots) closeBase(run, areaSlot(run, id), true);
  closeParkedAreas(run);
}

void closeParkedAreas(RunState& run) {
  AreaSlots& slots = run.areaSlots;
  while (!slots.parked.empty()) {
    settleBeforeRelease(run, slots.parked.begin()->second.base);
    ParkedArea parked = std::move(slots.parked.begin()->second);
    slots.parked.erase(slots.parked.begin());
    slots.parkedRingEntries -= parked.ring.entries.size();
    closeParked(run, parked);
  }
}

void leaveCurrentArea(RunState& run) {
  AreaSlots& slots = run.areaSlots;
  if (mayPark(run, slots.currentArea))
    parkCurrentArea(run);
  else
    closeBase(run, slots.currentArea, true);
}

void saveOpenRings(RunState& run) {
  AreaSlots& slots = run.areaSlots;
  for (const SlotId id : kAllSlots)
    if (areaSlot(run, id).ownsRing) saveDupeRing(run, run.messages.dupeRing);
  for (auto& [tag, parked] : slots.parked)
    if (parked.ownsRing) saveDupeRing(run, parked.ring);
}

void openSpecialAreas(RunState& run) {
  AreaSlots& slots = run.areaSlots;
  const int bad = findAreaOfKind(run, kAreaBad);
  if (bad < 0) fatalExit(run, Reason::kNoBadArea);
  loadArea(run, static_cast<size_t>(bad), slots.badArea);
  if (!run.settings.KillDupes) {
    const int dupe = findAreaOfKind(run, kAreaDupe);
    if (dupe < 0) fatalExit(run, Reason::kNoDupeArea);
    loadArea(run, static_cast<size_t>(dupe), slots.dupeArea);
  }
  if (!run.settings.carbonRules.empty() && !(run.commandMask & kCmdBad)) {
    // Opened without a progress line: no message is being tossed into it yet.
    selectArea(run, run.settings.carbonRules.front().targetArea, SelectMode::kPersonal, false);
  }
}

int readFrameHeader(RunState& run, AreaSlot& slot, uint32_t offset, FrameHeader& out) {
  if (!slot.base || !slot.base->dataHandle.isOpen()) return -1;
  const SquishBase& base = *slot.base;
  std::array<uint8_t, FrameHeader::kSize> bytes;
  FrameHeader frame;
  if (!readAt(run, base.dataHandle, offset, bytes.data(), bytes.size()) ||
      !decodeFrameHeader(bytes, frame) || frameFault(frame, offset, base.header) != nullptr) {
    reportDamagedArea(run, slot);
    return -1;
  }
  out = frame;
  return 0;
}

void reportDamagedArea(RunState& run, AreaSlot& slot) {
  const AreaEntry& area = slot.area;
  writeBadLog(run, BadLogArea{area.ownAddress.address, area.path, area.tag});
  logf(run, 3, "BackUp: Area %s is corrupted", area.tag.c_str());
  if (!run.quiet) consolePrintf(run, "\r\nBackUp: Area %s is corrupted\r\n", area.tag.c_str());
  run.areaSlots.damagedAreaMet = true;
  slot.state = kBaseDamaged;
}

void loadIndexWindow(RunState& run, AreaSlot& slot, uint32_t start) {
  slot.area.indexWindowStart = start;
  slot.indexWindow.clear();
  if (!slot.base || !slot.base->indexHandle.isOpen()) return;
  const uint32_t numMsg = slot.base->header.numMsg;
  if (start >= numMsg) return;
  const uint32_t wanted = std::min(kIndexWindowSize, numMsg - start);
  std::vector<uint8_t> bytes;
  readIndexRecords(run, *slot.base, start, wanted, bytes);
  for (size_t at = 0; at + IndexRecord::kSize <= bytes.size(); at += IndexRecord::kSize) {
    IndexRecord& record = slot.indexWindow.emplace_back();
    decodeIndexRecord(
        std::span<const uint8_t, IndexRecord::kSize>(bytes.data() + at, IndexRecord::kSize),
        record);
  }
}

bool readIndexRecords(RunState& run, const SquishBase& base, uint32_t first, uint32_t count,
                      std::vector<uint8_t>& out) {
  out.assign(size_t{count} * IndexRecord::kSize, 0);
  if (count == 0) return true;
  // From the file up to the records not written yet, then from those.
  const uint32_t fromFile =
      base.pending ? std::min(count, base.committedCount > first ? base.committedCount - first : 0)
                   : count;
  size_t got = 0;
  if (fromFile != 0)
    got = checkedReadAt(run, base.indexHandle, out.data(), size_t{fromFile} * IndexRecord::kSize,
                        static_cast<long long>(first) * IndexRecord::kSize);
  if (fromFile < count) {
    if (got != size_t{fromFile} * IndexRecord::kSize) {
      out.resize(got);
      return false;
    }
    const size_t skip = size_t{first + fromFile - base.committedCount} * IndexRecord::kSize;
    const size_t from = std::min(skip, base.pendingIndex.size());
    const size_t take = std::min(out.size() - got, base.pendingIndex.size() - from);
    std::copy_n(base.pendingIndex.begin() + static_cast<ptrdiff_t>(from), take,
                out.begin() + static_cast<ptrdiff_t>(got));
    got += take;
  }
  out.resize(got - got % IndexRecord::kSize);
  return got == size_t{count} * IndexRecord::kSize;
}

void pendingBaseWrites(RunState& run, uint64_t mark, std::vector<FileWrite>& out) {
  forEachHeldBase(run, [&](SquishBase& base) {
    if (!base.pending) return;
    base.checkpointMark = mark;
    // The index records first, then the link of the last frame, then the header that counts
    // them: a rerun redoes them in this order.
    const uint64_t indexAt = uint64_t{base.committedCount} * IndexRecord::kSize;
    out.push_back(fileWrite(base.path + ".sqi", indexAt, base.pendingIndex,
                            indexAt + base.pendingIndex.size()));
    if (base.linkedAhead != 0)
      out.push_back(fileWrite(base.path + ".sqd", base.linkedAhead,
                              frameHeaderBytes(settledLastFrame(base))));
    out.push_back(fileWrite(base.path + ".sqd", 0, baseHeaderBytes(base.header),
                            FileWrite::kNoCut, base.diskHeader));
  });
  forEachHeldRing(run, [&](DupeRing& ring) {
    if (!ring.ringDirty || !ring.file.isOpen()) return;
    std::vector<uint8_t> bytes = checkpointRingBytes(ring);
    const uint64_t size = bytes.size();
    out.push_back(fileWrite(ring.fileName, 0, std::move(bytes), size));
  });
}

void commitPendingBases(RunState& run) {
  forEachHeldBase(run, [&](SquishBase& base) {
    if (!base.pending) return;
    if (!base.pendingIndex.empty())
      writeAt(run, base.indexHandle, uint64_t{base.committedCount} * IndexRecord::kSize,
              base.pendingIndex.data(), base.pendingIndex.size());
    if (base.linkedAhead != 0) {
      const std::vector<uint8_t> link = frameHeaderBytes(settledLastFrame(base));
      writeAt(run, base.dataHandle, base.linkedAhead, link.data(), link.size());
      base.lastFrameHeader.nextFrame = 0;
      base.linkedAhead = 0;
    }
    std::vector<uint8_t> header = baseHeaderBytes(base.header);
    writeAt(run, base.dataHandle, 0, header.data(), header.size());
    base.diskHeader = std::move(header);
    base.committedCount = base.header.numMsg;
    base.pendingIndex.clear();
    base.pending = false;
  });
  forEachHeldRing(run, [&](DupeRing& ring) {
    if (!ring.ringDirty || !ring.file.isOpen()) return;
    const std::vector<uint8_t> bytes = checkpointRingBytes(ring);
    checkedWriteAt(run, ring.file, bytes.data(), bytes.size(), 0);
    if (ring.wrongFileSize && fileLength(run, ring.file) > static_cast<long long>(bytes.size()))
      truncateFile(run, ring.file, static_cast<long long>(bytes.size()));
    // The entry of the message being tossed is written by the next checkpoint.
    ring.ringDirty = ring.lastAdded;
    ring.wrongFileSize = false;
  });
}

bool redoFileWrite(RunState& run, const FileWrite& w) {
  const platform::Opened opened =
      platform::openFile(w.path, platform::Access::kReadWrite, platform::Share::kShared);
  if (opened.handle == 0) return false;
  FileHandle file(opened.handle);
  if (!w.bytes.empty())
    checkedWriteAt(run, file, w.bytes.data(), w.bytes.size(), static_cast<long long>(w.offset));
  if (w.cutTo != FileWrite::kNoCut && fileLength(run, file) > static_cast<long long>(w.cutTo))
    truncateFile(run, file, static_cast<long long>(w.cutTo));
  checkedClose(run, file);
  return true;
}

bool indexRecordAt(RunState& run, AreaSlot& slot, uint32_t number, IndexRecord& out) {
  if (!slot.base || number >= slot.base->header.numMsg) return false;
  const uint32_t start = number / kIndexWindowSize * kIndexWindowSize;
  if (start != slot.area.indexWindowStart || number - start >= slot.indexWindow.size())
    loadIndexWindow(run, slot, start);
  if (number - start >= slot.indexWindow.size()) return false;
  out = slot.indexWindow[number - start];
  return true;
}

}  // namespace quendal
