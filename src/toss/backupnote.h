// The backup packet is known by the program's own record, never by its name: before
// "qdbackup.tkp" becomes "qdbackup.pkt", the record "qdbackup.$$$" in the work directory notes its
// length and CRC-32. A file of that name from anywhere else, or one the record does not describe,
// is an ordinary inbound packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quendal {

struct RunState;

inline constexpr const char* kBackupRecord = "qdbackup.$$$";

// What the record notes of the backup packet.
struct BackupRecord {
  uint64_t length = 0;
  uint32_t crc = 0;
};

// The record's bytes: "QBAK", length (64-bit), CRC-32 of the packet (32-bit), then the CRC-32 of
// every byte before it; all little-endian.
std::vector<uint8_t> encodeBackupRecord(const BackupRecord& record);
// nullopt when the bytes are not a whole record.
std::optional<BackupRecord> decodeBackupRecord(std::span<const uint8_t> bytes);

// Makes the collected backup packet (collecting) the one the next pass tosses (backup): the
// record of its bytes is written whole and renamed into place, then the packet is renamed. A run
// killed in between leaves the collected packet, and the next pass does both again.
void promoteBackupPacket(RunState& run, const std::string& collecting, const std::string& backup);

// Whether the packet at path is the program's own backup packet: "qdbackup.pkt" in the work
// directory with the length and CRC-32 its record notes.
bool isOwnBackupPacket(RunState& run, const std::string& path);

}  // namespace quendal
