// The record that makes the backup packet the program's own.
#include "toss/backupnote.h"

#include <optional>
#include <vector>

#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/dupes.h"
#include "message/notecodec.h"
#include "platform/platform.h"
#include "toss/archives.h"
#include "toss/tossarcs.h"

namespace quendal {

namespace {

// The four bytes every record starts with; decodeBackupRecord gives nullopt for bytes that do not
// start with them.
constexpr std::string_view kMark = "QBAK";
// The record is written under this name and only then moved onto kBackupRecord, so a run killed
// while writing leaves a partial record only under this name.
constexpr const char* kBackupRecordTemp = "qdbackup.$$n";
constexpr size_t kReadBlock = 1 << 16;

// The length and CRC-32 of the file at path; nullopt when it cannot be opened.
std::optional<BackupRecord> recordOf(RunState& run, const std::string& path) {
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kSharedRead);
  // A handle of 0 means the open failed; no length or CRC is made up for a file that cannot be
  // read.
  if (opened.handle == 0) return std::nullopt;
  FileHandle file(opened.handle);
  BackupRecord r;
  std::vector<char> block(kReadBlock);
  for (;;) {
    // Blocks are read until checkedRead returns 0, and the CRC is carried from block to block, so
    // the result does not depend on the block size.
    const size_t n = checkedRead(run, file, block.data(), block.size());
    if (n == 0) break;
    r.crc = crc32Update(r.crc, std::string_view(block.data(), n));
    r.length += n;
  }
  checkedClose(run, file);
  return r;
}

}  // namespace

std::vector<uint8_t> encodeBackupRecord(const BackupRecord& record) {
  std::vector<uint8_t> out;
  // The mark, then 8 bytes of length, 4 of CRC and 4 of the closing CRC that seal() appends: 4 +
  // 16 = 20 bytes.
  out.reserve(kMark.size() + 16);
  NoteWriter w(out);
  w.raw(kMark);
  w.u64(record.length);
  w.u32(record.crc);
  w.seal();
  return out;
}

std::optional<BackupRecord> decodeBackupRecord(std::span<const uint8_t> bytes) {
  NoteReader in(bytes);
  BackupRecord r;
  // The checks run in order and stop at the first failure; sealed() decides whether the closing
  // CRC agrees with the bytes before it.
  if (!in.mark(kMark) || !in.u64(r.length) || !in.u32(r.crc) || !in.sealed())
    return std::nullopt;
  return r;
}

void promoteBackupPacket(RunState& run, const std::string& collecting, const std::string& backup) {
  const std::optional<BackupRecord> record = recordOf(run, collecting);
  // A collected packet that cannot be opened gets neither a record nor its new name.
  if (!record) return;
  const std::string dir = workDirectory(run);
  const std::string temp = dir + kBackupRecordTemp, path = dir + kBackupRecord;
  const std::vector<uint8_t> bytes = encodeBackupRecord(*record);
  FileHandle file = openCreate(run, temp, platform::Share::kSharedRead);
  // Cutting the file to 0 keeps bytes of a longer file left under the temporary name from trailing
  // the new record.
  truncateFile(run, file, 0);
  checkedWrite(run, file, bytes.data(), bytes.size());
  flushFile(run, file);
  checkedClose(run, file);
  // On failure the packet keeps its collecting name and the temporary file is removed, so the next
  // pass starts over.
  if (!platform::replaceFile(temp, path)) {
    platform::deleteFile(temp);
    return;
  }
  // The packet is renamed only after its record is in place: the other order could leave a backup
  // packet with no record, which isOwnBackupPacket would reject.
  renameFile(run, collecting, backup);
}

bool isOwnBackupPacket(RunState& run, const std::string& path) {
  const std::string dir = workDirectory(run);
  // The name test is cheap and comes first; it compares the whole path with the work directory's
  // backup packet, ignoring case.
  if (!isEqualNoCase(path, dir + kBackupPacket)) return false;
  const std::optional<BackupRecord> noted =
      decodeBackupRecord(readNoteFile(run, dir + kBackupRecord));
  if (!noted) return false;
  const std::optional<BackupRecord> found = recordOf(run, path);
  // Both the length and the CRC must match, and a packet that cannot be opened counts as not ours.
  return found && found->length == noted->length && found->crc == noted->crc;
}

}  // namespace quendal
