// The four area slots of a run and the open-base state they hold (types only; the operations
// are in squish/qendsqd.h and squish/buftosqd.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/areas.h"
#include "driver/address.h"
#include "driver/lowlevel.h"
#include "message/chains.h"
#include "squish/sqformat.h"

namespace quendal {

struct RunState;

// Who asks for a new area.
enum class CreateMode : int {
  kByPacket = 0,              // echomail from a link that may create areas
  kPersonal = 1,              // a carbon-copy target, selected in the second area slot
  kByManager = 2,             // an Echo Manager request
  kByManagerPassThrough = 3,  // an Echo Manager request forwarded to an uplink: pass-through
};

// Which slot selectArea fills, and what becomes of a tag no area has.
enum class SelectMode {
  kCurrent,          // currentArea; an unknown tag stays unknown
  kCurrentOrCreate,  // currentArea; an unknown tag gets a new area (CreateMode::kByPacket)
  kPersonal,         // secondArea; an unknown tag gets a new personal area (CreateMode::kPersonal)
};

// Which of the four slots.
enum class SlotId : int { kCurrent = 0, kSecond = 1, kBad = 2, kDupe = 3 };

// Results of selectArea and openBase besides 0 (open) and the -1 / -2 of an unknown or deleted
// tag: the base is locked by another program (ToBad and BackUp only), or its files are damaged
// (reported; the message must go to the backup packet).
inline constexpr int kBaseLocked = 1;
inline constexpr int kBaseDamaged = -3;

// The index window of a slot holds this many records.
inline constexpr uint32_t kIndexWindowSize = 256;

// Why a message goes to the BadArea.
enum class BadReason : int {
  kNone = 0,
  kUnknownArea = 2,
  kReadOnlyArea = 3,
  kSecurityViolation = 4,
  kLockedArea = 5,
};

// The open files of one base. Slots that open the same base share one SquishBase, so that the
// files are opened (and on POSIX locked) once per process: closing a second descriptor of the
// .sqd would drop the lock held through the first.
struct SquishBase {
  std::string path;        // the area path, without extension
  FileHandle dataHandle;   // .sqd; not open for a pass-through base left uncreated
  FileHandle indexHandle;  // .sqi
  bool holdsLock = false;  // the byte-0 lock of the .sqd is held while the files are open
  BaseHeader header;       // the header as read on open and after each message

  // Deferred appends (the tosser's checkpoints): each message frame is written at once, while
  // the base header, the index records and the link of the last frame wait in memory until the
  // next checkpoint writes them (commitDeferredBase). On disk the base stays as the last
  // checkpoint left it; frames after endFrame are undone when it is next opened.
  uint32_t committedCount = 0;        // index records the .sqi holds
  std::vector<uint8_t> pendingIndex;  // encoded index records after them, not written yet
  bool pending = false;               // the header in memory is ahead of the file's
  // The last frame was written with nextFrame at its own end, where the next append goes; a
  // checkpoint writes it again with nextFrame 0. 0: no such frame.
  uint32_t linkedAhead = 0;
  // The header of the last frame (at header.lastFrame) as it stands, once known.
  FrameHeader lastFrameHeader;
  uint32_t lastFrameAt = 0;  // 0: lastFrameHeader is not known
  uint64_t checkpointMark = 0;  // the checkpoint file that names this base; 0: none
  // The base header as this run last read it from the file or wrote it there.
  std::vector<uint8_t> diskHeader;
};

// One write a checkpoint makes: bytes at offset of the file at path, the file then cut to
// cutTo bytes when cutTo is not kNoCut.
struct FileWrite {
  static constexpr uint64_t kNoCut = UINT64_MAX;
  std::string path;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  uint64_t cutTo = kNoCut;
  // A base header's write: the bytes the file held before the checkpoint. A redo finding
  // neither these nor the new bytes leaves the base alone: another program changed it since.
  std::vector<uint8_t> before;
};

// One area slot: the area record and its open base.
struct AreaSlot {
  explicit AreaSlot(SlotId slotId) : id(slotId) {}
  SlotId id;
  AreaEntry area;                    // the record with its links; isOpen, echologNoted and
                                     // indexWindowStart are kept up to date here
  std::string selectedTag;           // the tag this slot was last selected for; empty: none
  std::string attachDir;             // the area's attach directory (-$f), with its separator
  int state = 0;                     // 0, kBaseLocked or kBaseDamaged: the outcome of the last open
  std::shared_ptr<SquishBase> base;  // null: no base open
  std::vector<IndexRecord> indexWindow;  // records from area.indexWindowStart on
  bool ownsRing = false;  // the duplicate ring of the run (run.messages.dupeRing) is this area's
};

// An area the current-area slot had open and keeps open, with its duplicate ring, for the next
// message to it: tossing areas that arrive interleaved then opens each base once.
struct ParkedArea {
  AreaEntry area;
  std::string attachDir;
  std::shared_ptr<SquishBase> base;
  std::vector<IndexRecord> indexWindow;
  DupeRing ring;
  bool ownsRing = false;
  uint64_t lastUse = 0;
};

// The area slots of the run with the state area selection shares.
struct AreaSlots {
  AreaSlot currentArea{SlotId::kCurrent};
  AreaSlot secondArea{SlotId::kSecond};
  AreaSlot badArea{SlotId::kBad};
  AreaSlot dupeArea{SlotId::kDupe};

  bool damagedAreaMet = false;  // a damaged base was met during the run
  bool areaNotFound = false;    // the last selection found no area for its tag

  // Parked areas by upper-case tag, at most parkCapacity of them (0: the current-area slot
  // closes every base it leaves). The least recently used one is closed to make room.
  std::unordered_map<std::string, ParkedArea> parked;
  size_t parkCapacity = 0;
  uint64_t parkClock = 0;
  size_t parkedRingEntries = 0;  // ring places held by the parked areas together

  // Positions in the area index by upper-case tag (the first area of a tag), covering the
  // first taggedAreas entries.
  std::unordered_map<std::string, size_t> tagPositions;
  size_t taggedAreas = 0;
  // The base paths of the areas among the first pathedAreas entries of the area index, as read
  // and in upper case (a sort of the index reorders those entries, never adds or drops one):
  // auto-creation names a new base against them without reading every area record again for
  // each new area.
  std::vector<std::string> areaPaths;
  std::unordered_set<std::string> areaPathsUpper;
  size_t pathedAreas = 0;

  // The tosser's checkpoint: writes what every held base has deferred, with the progress that
  // goes with it. Called before a base with deferred appends is let go or written otherwise.
  std::function<void(RunState& run)> checkpoint;
  uint64_t checkpointMark = 0;  // the checkpoint file in place now; 0: none

  // Area creation: creates the area of tag (kByPacket in currentArea, kPersonal in secondArea)
  // and returns its position in the area index, or -1 when none was created.
  std::function<int(RunState& run, std::string_view tag, CreateMode mode)> createArea;
};

}  // namespace quendal
