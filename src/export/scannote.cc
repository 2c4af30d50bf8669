// The export note "scannote.$$$".
#include "export/scannote.h"

#include <algorithm>
#include <array>

#include "config/nodepaths.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "export/packets.h"
#include "message/notecodec.h"
#include "netmail/buftomsg.h"
#include "squish/qendsqd.h"
#include "squish/sqformat.h"

namespace quendal {

namespace {

constexpr std::string_view kNoteMark = "QSCN";
constexpr std::string_view kMsgNoteMark = "QMSG";
static_assert(kNoteMark.size() == kMsgNoteMark.size());
constexpr const char* kNoteName = "scannote.$$$";

// The note goes into the configured WorkDir, or into programDir when WorkDir is empty. A separator
// is added only to a non-empty directory, so when both are empty the bare file name is returned.
std::string notePath(const RunState& run) {
  std::string dir = run.settings.WorkDir.empty() ? run.programDir : run.settings.WorkDir;
  if (!dir.empty()) addSeparator(dir);
  return dir + kNoteName;
}

// Whether the message of umsgid in the area of tag carries the scanned mark; false when the area
// or the message cannot be found (its packets are then cut back: a message that is gone is not
// sent either).
bool markedScanned(RunState& run, const std::string& tag, uint32_t umsgid) {
  const int position = findAreaPosition(run, tag);
  if (position < 0) return false;
  AreaSlot& slot = run.areaSlots.currentArea;
  bool scanned = false;
  if (loadArea(run, static_cast<size_t>(position), slot, false) == 0 && slot.base) {
    const uint32_t count = slot.base->header.numMsg;
    // Walks the index from the last record down to the first and stops at the first record
    // carrying umsgid. When that record has frame offset 0 or its header cannot be read, scanned
    // stays false.
    for (uint32_t n = count; n-- > 0;) {
      IndexRecord record;
      if (!indexRecordAt(run, slot, n, record) || record.umsgid != umsgid) continue;
      std::array<uint8_t, SquishMessageHeader::kSize> bytes{};
      // The message header lies after the frame header, whose size the base header declares.
      if (record.frameOffset != 0 &&
          readAt(run, slot.base->dataHandle,
                 uint64_t{record.frameOffset} + slot.base->header.frameHeaderSize,
                 bytes.data(), bytes.size())) {
        SquishMessageHeader header;
        decodeMessageHeader(bytes, header);
        scanned = (header.attr & kAttrScanned) != 0;
      }
      break;
    }
  }
  // The slot is closed whether or not loadArea succeeded.
  closeBase(run, slot, true);
  return scanned;
}

}  // namespace

// Whether the *.MSG file went out: it is gone (deleted after packing) or carries the sent mark.
bool msgFileSent(RunState& run, const std::string& path) {
  if (!platform::fileExists(path)) return true;
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  // A file that exists but cannot be opened, or whose attribute word cannot be read whole, counts
  // as not sent, so its packets are cut back.
  if (opened.handle == 0) return false;
  FileHandle file(opened.handle);
  std::array<uint8_t, 2> attr{};
  if (checkedReadAt(run, file, attr.data(), attr.size(), MsgFileHeader::kAttrOffset) != attr.size())
    return false;
  return (getU16(attr.data()) & kAttrSent) != 0;
}

std::vector<uint8_t> encodeExportNote(const ExportNote& note) {
  std::vector<uint8_t> bytes;
  NoteWriter out(bytes);
  // A non-empty msgFile picks the "QMSG" form, and tag and umsgid are then not written at all.
  if (!note.msgFile.empty()) {
    out.raw(kMsgNoteMark);
    out.text(note.msgFile);
  } else {
    out.raw(kNoteMark);
    out.text(note.tag);
    out.u32(note.umsgid);
  }
  writeMarks(out, note.marks);
  out.seal();
  return bytes;
}

std::optional<ExportNote> decodeExportNote(std::span<const uint8_t> bytes) {
  // Too few bytes to hold a mark means this is not a note.
  if (bytes.size() < kNoteMark.size()) return std::nullopt;
  const std::string_view mark(reinterpret_cast<const char*>(bytes.data()), kNoteMark.size());
  if (mark != kNoteMark && mark != kMsgNoteMark) return std::nullopt;
  // Fields are read from just after the mark.
  NoteReader in(bytes, kNoteMark.size());
  ExportNote note;
  if (mark == kMsgNoteMark) {
    if (!in.text(note.msgFile) || note.msgFile.empty()) return std::nullopt;
  } else if (!in.text(note.tag) || !in.u32(note.umsgid)) {
    return std::nullopt;
  }
  // Every mark must decode and the note must end in its seal, so a torn write is rejected here.
  if (!readMarks(in, note.marks) || !in.sealed()) return std::nullopt;
  return note;
}

void writeExportNote(RunState& run, const ExportNote& note) {
  FileHandle& file = run.outbound.exportNote;
  // The file is opened once per run and kept in run.outbound.exportNote. Every later note is
  // written from offset 0 of that same handle.
  if (!file.isOpen()) file = openCreate(run, notePath(run), platform::Share::kSharedRead);
  const std::vector<uint8_t> bytes = encodeExportNote(note);
  checkedWriteAt(run, file, bytes.data(), bytes.size(), 0);
}

void finishExportNotes(RunState& run) {
  // Nothing to do when this run wrote no note.
  if (!run.outbound.exportNote.isOpen()) return;
  checkedClose(run, run.outbound.exportNote);
  platform::deleteFile(notePath(run));
}

void completeInterruptedExport(RunState& run) {
  if (run.outbound.exportNote.isOpen()) return;  // this run's own note
  const std::string path = notePath(run);
  if (!platform::fileExists(path)) return;
  // Bytes that do not decode leave note empty. The file is then only deleted and no packet is cut
  // back.
  const std::vector<uint8_t> bytes = readNoteFile(run, path);
  std::optional<ExportNote> note = decodeExportNote(bytes);
  // The note names packets the rerun cuts back: only those of the work outbound.
  if (note) {
    const NodePlaces places(run);
    std::optional<std::string> foreign;
    // Only the first path outside the work outbound is kept and reported. The whole note is then
    // dropped, so nothing it names is cut.
    if (!note->msgFile.empty() && !places.isNetmailFile(note->msgFile)) foreign = note->msgFile;
    for (const PacketMark& mark : note->marks)
      if (!foreign && !places.isOutboundPacket(mark.path)) foreign = mark.path;
    if (foreign) {
      reportForeignNotePath(run, path, *foreign);
      note.reset();
    }
  }
  // A QMSG note is judged by the file's sent state and a QSCN note by the scanned bit in its base.
  // When the message went out, the note is simply deleted.
  if (note && !note->msgFile.empty()) {
    if (!msgFileSent(run, note->msgFile)) {
      logf(run, 3, "Export of netmail %s interrupted: it goes out again", note->msgFile.c_str());
      cutBackPackets(run, note->marks);
    }
  } else if (note && !markedScanned(run, note->tag, note->umsgid)) {
    logf(run, 3, "Export of a message of area %s interrupted: it goes out again",
         note->tag.c_str());
    cutBackPackets(run, note->marks);
  }
  // Reached for every note file that exists: whether it was cut back, already sent, foreign or
  // undecodable, it is deleted.
  platform::deleteFile(path);
}

}  // namespace quendal
