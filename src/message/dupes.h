// Duplicate detection: the CRC-32 magic number of a message and the ring of recent magic
// numbers kept beside each base (.sqp) and in the netmail directory ("dupcheck").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message/chains.h"

namespace quendal {

struct RunState;

// Continues a CRC-32 (table of the reflected polynomial 0xEDB88320) over bytes: for each byte
// crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]. The magic number starts at 0 and is not
// inverted at the end, so crc32Update(0, "abc") is 0xCA6598D0.
uint32_t crc32Update(uint32_t crc, std::string_view bytes);

// The largest ring size of the configuration; 0 means no magic numbers are computed.
uint32_t maxRingSize(const RunState& run);

// Computes the magic number of the instance which (packetMessage or baseMessage): From, To and
// subject, then the lower-cased MSGID and REPLY serials (8 bytes each, NUL-padded), or, without
// both, the 20 received date bytes. Sets the instance's magic to 0 when no area keeps a ring.
void computeMagic(RunState& run, MessageInstance which);

// Tests magic against ring: 1 for a CRC32 match, else 0, and a new number is stored in the ring.
// A magic of 0, a missing ring and a count above maxRingSize answer 0 and store nothing.
int checkDupe(RunState& run, DupeRing& ring, uint32_t magic);
// checkDupe of the instance's magic number against the ring of the open area; sets
// run.messages.dupeState.
int checkDupe(RunState& run, MessageInstance which);
// Takes back the entry the last check stored (the message was set aside): clears it and steps
// top back, not below 1. Nothing when the last check stored nothing.
void undoLastMagic(DupeRing& ring);
void undoLastMagic(RunState& run);

// The bytes of a ring file: count, top (16 bits each), then one 32-bit entry per ring place,
// little-endian.
std::vector<uint8_t> encodeDupeRing(const DupeRing& ring);
// Reads count, top and size entries from bytes; missing bytes count as 0, extra bytes are
// ignored. size is cut to the 65535 places that count and top can address.
void decodeDupeRing(std::span<const uint8_t> bytes, uint32_t size, DupeRing& ring);
// A count above the size or below top: the file was damaged (the ring is still used).
bool isRingSuspect(const DupeRing& ring);

// Opens (creating when missing) basePath + ".sqp" and reads the area's ring of size places into
// ring, which keeps the file open. A suspect ring is logged "!!! File %s.sqp possibly
// corrupted". A ring that cannot be opened or created ends the run (Reason::kOpenCreate).
void openDupeRing(RunState& run, const std::string& basePath, uint32_t size, DupeRing& ring);
// The message whose magic number the last check stored is safely stored: the entry is written
// to the ring file at once (count, top and the entry), so that a run killed later keeps it.
void commitLastMagic(RunState& run, DupeRing& ring);
// Keeps the entry the last check added for the next checkpoint, which writes the whole ring:
// the message was stored with its base's writes deferred to that checkpoint.
void keepLastMagic(DupeRing& ring);
// Writes the ring back when it changed and keeps the file open.
void saveDupeRing(RunState& run, DupeRing& ring);
// Writes the ring back when save is set and it changed (the file is truncated and rewritten),
// then closes the file. The ring is emptied.
void closeDupeRing(RunState& run, DupeRing& ring, bool save);

// The netmail check: loads "dupcheck" of directory (created and written empty when missing),
// tests the magic number of packetMessage and saves the ring when the message is new. Returns
// and sets run.messages.dupeState (DupeState::kNew or kCrcMatch). The ring of the open area is not
// touched.
int checkNetmailDupe(RunState& run, const std::string& directory, uint32_t ringSize);

}  // namespace quendal
