// Squish base access: selecting an area by its tag into one of the four area slots, opening
// (or creating) its base with the locking other Squish programs expect, the index window,
// damaged-base detection and closing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "squish/areaslots.h"
#include "squish/sqformat.h"

namespace quendal {

struct RunState;

// The slot of an id.
AreaSlot& areaSlot(RunState& run, SlotId id);

// Once per run, after the configuration is loaded: fills run.messages.hooks (selectArea,
// currentAreaTag, currentAttachDir), sets run.areaSlots.createArea to the area auto-creation
// unless it is set, and registers the closing of the four slots with the exit routine, so
// that every end of the run leaves the bases closed and valid.
void initAreaSlots(RunState& run);

// Makes the area of tag the open area of currentArea or, with kPersonal, secondArea; mode also
// says whether an unknown tag creates its area. Returns 0 when open, -1 when no area has the tag
// and none was created, -2 for a deleted area, kBaseLocked when the base is locked (ToBad /
// BackUp), kBaseDamaged when its files are damaged (reported; the message goes to the backup
// packet). The tag already selected for currentArea returns that slot's state at once for
// currentArea and -1 for secondArea. showProgress false opens an echo area without its console
// progress line.
int selectArea(RunState& run, std::string_view tag, SelectMode mode, bool showProgress = true);
// The position in the area index of the first area of tag (letter case ignored), or -1; looked
// up by hash.
int findAreaPosition(RunState& run, std::string_view tag);

// Reads the area at position index of the area index into slot (closing what the slot held)
// and opens its base. Returns -2 for a deleted area, else as openBase.
int loadArea(RunState& run, size_t index, AreaSlot& slot, bool showProgress = true);

// Opens or creates the base of slot.area. A netmail area has no base (returns 0 at once).
// readIndex fills the index window with the first records; readRing opens the area's duplicate
// ring into run.messages.dupeRing when the area keeps one and no other slot holds the ring.
// An echo area shows its tag as a console progress line unless showProgress is false or the
// run is quiet. Returns 0 when open, kBaseLocked when another program holds the base and
// LockedAreaBehavior is ToBad or BackUp (otherwise it waits), kBaseDamaged when the header is
// impossible (the BadLog line and "BackUp: Area %s is corrupted" are written). An open or create
// failure ends the run (Reason::kOpenCreate).
int openBase(RunState& run, AreaSlot& slot, bool readIndex = true, bool readRing = true,
             bool showProgress = true);

// Closes the slot's base: an empty pass-through base, BadArea or DupeArea is deleted with its
// .sqi and .sql when the last slot holding it closes. The duplicate ring is saved when saveRing
// is set and it changed. The slot's link list and selected tag are cleared.
void closeBase(RunState& run, AreaSlot& slot, bool saveRing);

// Closes the four slots, saving the rings.
void closeAllAreas(RunState& run);
// Saves the rings of the parked areas and closes them.
void closeParkedAreas(RunState& run);
// The current-area slot lets its area go: parked when it may stay open, else closed.
void leaveCurrentArea(RunState& run);
// Writes every duplicate ring of an open or parked area that changed, keeping them open: at the
// end of a packet, so that the packet is deleted only once the rings know its messages.
void saveOpenRings(RunState& run);

// Opens the BadArea and, unless KillDupes is on, the DupeArea for the rest of the run (each
// slot's state tells whether it was found locked or damaged); a missing definition ends the
// run with Reason::kNoBadArea or Reason::kNoDupeArea. Then, when carbon-copy rules exist and
// the Bad command is not running, selects the target area of the first rule quietly in
// secondArea.
void openSpecialAreas(RunState& run);

// Reads the frame header at offset of the slot's base. Returns 0, or -1 when the frame id is
// wrong or the frame does not fit the base: the damage is then reported (reportDamagedArea).
int readFrameHeader(RunState& run, AreaSlot& slot, uint32_t offset, FrameHeader& out);

// Writes the BadLog line of the slot's area, logs "BackUp: Area %s is corrupted", marks the
// run as having met a damaged area and the slot as damaged. The caller saves the message to
// the backup packet.
void reportDamagedArea(RunState& run, AreaSlot& slot);

// Loads the index window that starts at record start (a multiple of the window size).
void loadIndexWindow(RunState& run, AreaSlot& slot, uint32_t start);
// The index record of message number (0-based), moving the window when needed; false when
// the base has no such record.
bool indexRecordAt(RunState& run, AreaSlot& slot, uint32_t number, IndexRecord& out);

// The count index records from record first on, those not yet written (deferred appends)
// included; false when the base has fewer records.
bool readIndexRecords(RunState& run, const SquishBase& base, uint32_t first, uint32_t count,
                      std::vector<uint8_t>& out);

// Deferred appends. pendingBaseWrites adds, for every held base and duplicate ring that is
// ahead of its files, the writes that bring the files up to date (index records, the last
// frame's link, the base header; the whole ring), naming each base with mark. A ring entry of
// the message being tossed is left out. commitPendingBases then makes those writes through the
// open files.
void pendingBaseWrites(RunState& run, uint64_t mark, std::vector<FileWrite>& out);
void commitPendingBases(RunState& run);
// Makes a FileWrite (a checkpoint file being redone): false when the file is missing.
bool redoFileWrite(RunState& run, const FileWrite& w);

// Holds the byte-0 lock of the .sqd while it exists, when the base is not held locked already
// (NoLock): other Squish programs on POSIX take that lock around every update. Waits while
// another process holds it. Nothing on Win32, where the sharing modes keep writers apart.
class UpdateLock {
 public:
  UpdateLock(RunState& run, SquishBase& base);
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

 private:
  SquishBase& base_;
  bool taken_ = false;
};

// Reads length bytes at offset; false when the file ends before them.
bool readAt(RunState& run, const FileHandle& file, uint64_t offset, void* buffer, size_t length);
// Writes length bytes at offset, waiting while another program has a lock on the range.
void writeAt(RunState& run, const FileHandle& file, uint64_t offset, const void* buffer,
             size_t length);

// True on POSIX, where bases are protected by byte-range locks instead of sharing modes.
bool usesByteLocks();

}  // namespace quendal
