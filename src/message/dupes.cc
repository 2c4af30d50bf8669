// Duplicate detection: the CRC-32 magic number of a message and the ring of recent magic
// numbers kept beside each base (.sqp) and in the netmail directory ("dupcheck").
#include "message/dupes.h"

#include <algorithm>
#include <array>

#include "config/areas.h"
#include "config/settings.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"

namespace quendal {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// Eight bytes at a time: table k gives the effect of a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> makeSlicedTables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  tables[0] = kCrcTable;
  for (size_t k = 1; k < tables.size(); ++k)
    for (size_t i = 0; i < 256; ++i)
      tables[k][i] = (tables[k - 1][i] >> 8) ^ kCrcTable[tables[k - 1][i] & 0xFF];
  return tables;
}
constexpr std::array<std::array<uint32_t, 256>, 8> kCrcSliced = makeSlicedTables();

// Ring file layout: count, top, then the entries.
constexpr size_t kCountAt = 0, kTopAt = 2, kEntriesAt = 4;

// The serial as it enters the magic number: lower case, 8 bytes, NUL-padded.
uint32_t crcOverSerial(uint32_t crc, const std::array<char, 9>& serial) {
  char folded[8];
  for (size_t i = 0; i < sizeof folded; ++i) folded[i] = foldLower(serial[i]);
  return crc32Update(crc, std::string_view(folded, sizeof folded));
}

platform::Share ringSharing(const RunState& run) {
  return (run.settings.LockedAreaBehavior & kLockedNoLock) ? platform::Share::kShared
                                                           : platform::Share::kSharedRead;
}

void readRing(RunState& run, const FileHandle& file, uint32_t size, DupeRing& ring) {
  const long long fileSize = fileLength(run, file);
  const size_t wanted =
      std::min<size_t>(static_cast<size_t>(std::max(0LL, fileSize)),
                       kEntriesAt + size_t{std::min(size, DupeRing::kMaxEntries)} * 4);
  std::vector<uint8_t> bytes(wanted);
  checkedSeek(run, file, 0, platform::Whence::kSet);
  const size_t got = bytes.empty() ? 0 : checkedRead(run, file, bytes.data(), bytes.size());
  decodeDupeRing(std::span<const uint8_t>(bytes.data(), got), size, ring);
}

// The ring is written over the old one in one piece and the file cut only afterwards, so that a
// run killed meanwhile leaves the old ring or the new one, never an empty file.
void writeRing(RunState& run, const FileHandle& file, const DupeRing& ring) {
  const std::vector<uint8_t> bytes = encodeDupeRing(ring);
  checkedSeek(run, file, 0, platform::Whence::kSet);
  checkedWrite(run, file, bytes.data(), bytes.size());
  if (fileLength(run, file) > static_cast<long long>(bytes.size()))
    truncateFile(run, file, static_cast<long long>(bytes.size()));
}

}  // namespace

uint32_t crc32Update(uint32_t crc, std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  const auto& t = kCrcSliced;
  for (; n >= 8; p += 8, n -= 8) {
    const uint32_t a = crc ^ getU32(p), b = getU32(p + 4);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
          t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
  }
  for (; n > 0; ++p, --n) crc = (crc >> 8) ^ kCrcTable[(crc ^ *p) & 0xFF];
  return crc;
}

uint32_t maxRingSize(const RunState& run) {
  return std::min(std::max(run.areas.Duplicates, run.areas.largestRingSize), DupeRing::kMaxEntries);
}

void computeMagic(RunState& run, MessageInstance which) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.instance(which);
  if (maxRingSize(run) == 0) {
    m.magic = 0;
    return;
  }
  uint32_t crc = crc32Update(0, m.header.fromName);
  crc = crc32Update(crc, m.header.toName);
  crc = crc32Update(crc, m.header.subject);
  const bool hasMsgid = w.msgidSerial[0] != '\0';
  const bool hasReply = w.replySerial[0] != '\0';
  if (hasMsgid) crc = crcOverSerial(crc, w.msgidSerial);
  if (hasReply) crc = crcOverSerial(crc, w.replySerial);
  if (!hasMsgid && !hasReply)
    crc = crc32Update(crc, std::string_view(m.receivedDate.data(), m.receivedDate.size()));
  m.magic = crc;
}

int checkDupe(RunState& run, DupeRing& ring, uint32_t magic) {
  ring.lastAdded = false;
  if (magic == 0) {
    if (run.settings.LogLevel >= 10) logf(run, 10, "Empty magic number!");
    return 0;
  }
  if (ring.entries.empty() || ring.count > maxRingSize(run)) return 0;
  // A damaged file may claim more entries than the ring has; only the ring's own are compared.
  const size_t inUse = std::min<size_t>(ring.count, ring.entries.size());
  if (std::find(ring.entries.begin(), ring.entries.begin() + static_cast<ptrdiff_t>(inUse),
                magic) != ring.entries.begin() + static_cast<ptrdiff_t>(inUse)) {
    if (run.settings.LogLevel >= 10)
      logf(run, 10, "Duped magic number - %lx", static_cast<unsigned long>(magic));
    return 1;
  }
  if (run.settings.LogLevel > 10)
    logf(run, 12, "Magic number - %lx", static_cast<unsigned long>(magic));
  const size_t size = ring.entries.size();
  if (ring.count < size) ++ring.count;
  ring.top = static_cast<uint16_t>(ring.top >= size ? 1 : ring.top + 1);
  ring.entries[ring.top - 1] = magic;
  ring.dirtyBeforeAdd = ring.ringDirty;
  ring.ringDirty = true;
  ring.lastAdded = true;
  return 0;
}

namespace {
// What a ring check (1: the magic number is in the ring) says of the message.
DupeState dupeStateOf(int ringCheck) {
  return ringCheck != 0 ? DupeState::kCrcMatch : DupeState::kNew;
}
}  // namespace

int checkDupe(RunState& run, MessageInstance which) {
  MessageWork& w = run.messages;
  const int state = checkDupe(run, w.dupeRing, w.instance(which).magic);
  w.dupeState = dupeStateOf(state);
  return state;
}

void undoLastMagic(DupeRing& ring) {
  if (!ring.lastAdded) return;
  ring.entries[ring.top - 1] = 0;
  if (ring.top > 1) --ring.top;
  ring.ringDirty = true;
  ring.lastAdded = false;
}

void undoLastMagic(RunState& run) { undoLastMagic(run.messages.dupeRing); }

std::vector<uint8_t> encodeDupeRing(const DupeRing& ring) {
  std::vector<uint8_t> bytes(kEntriesAt + ring.entries.size() * 4);
  putU16(bytes.data() + kCountAt, ring.count);
  putU16(bytes.data() + kTopAt, ring.top);
  for (size_t i = 0; i < ring.entries.size(); ++i)
    putU32(bytes.data() + kEntriesAt + i * 4, ring.entries[i]);
  return bytes;
}

void decodeDupeRing(std::span<const uint8_t> bytes, uint32_t size, DupeRing& ring) {
  const size_t places = std::min(size, DupeRing::kMaxEntries);
  uint8_t head[kEntriesAt] = {};
  std::copy_n(bytes.begin(), std::min(bytes.size(), kEntriesAt), head);
  ring.count = getU16(head + kCountAt);
  ring.top = getU16(head + kTopAt);
  ring.entries.assign(places, 0);
  for (size_t i = 0; i < places && kEntriesAt + i * 4 + 4 <= bytes.size(); ++i)
    ring.entries[i] = getU32(bytes.data() + kEntriesAt + i * 4);
  ring.ringDirty = false;
  ring.lastAdded = false;
}

bool isRingSuspect(const DupeRing& ring) {
  return ring.count > ring.entries.size() || ring.count < ring.top;
}

void openDupeRing(RunState& run, const std::string& basePath, uint32_t size, DupeRing& ring) {
  ring.fileName = basePath + ".sqp";
  ring.file = openCreate(run, ring.fileName, ringSharing(run));
  readRing(run, ring.file, size, ring);
  // A new ring file, or one of another ring size, is written whole once the ring changes.
  ring.wrongFileSize =
      fileLength(run, ring.file) != static_cast<long long>(kEntriesAt + ring.entries.size() * 4);
  if (isRingSuspect(ring)) logf(run, 1, "!!! File %s.sqp possibly corrupted", basePath.c_str());
}

void commitLastMagic(RunState& run, DupeRing& ring) {
  if (!ring.lastAdded) return;
  ring.lastAdded = false;
  if (!ring.file.isOpen() || ring.top == 0) return;
  // The entry first, then count and top that make it count.
  uint8_t entry[4];
  putU32(entry, ring.entries[ring.top - 1]);
  checkedWriteAt(run, ring.file, entry, sizeof entry,
                 static_cast<long long>(kEntriesAt + (ring.top - 1) * size_t{4}));
  uint8_t head[kEntriesAt];
  putU16(head + kCountAt, ring.count);
  putU16(head + kTopAt, ring.top);
  checkedWriteAt(run, ring.file, head, sizeof head, 0);
  // The file now holds what it held plus this entry: as current as it was before the check,
  // unless it still has to be written whole.
  ring.ringDirty = ring.dirtyBeforeAdd || ring.wrongFileSize;
}

void keepLastMagic(DupeRing& ring) {
  if (!ring.lastAdded) return;
  ring.lastAdded = false;
  ring.ringDirty = true;
}

void saveDupeRing(RunState& run, DupeRing& ring) {
  if (!ring.file.isOpen() || !ring.ringDirty) return;
  writeRing(run, ring.file, ring);
  ring.ringDirty = ring.wrongFileSize = false;
}

void closeDupeRing(RunState& run, DupeRing& ring, bool save) {
  if (ring.file.isOpen()) {
    if (save && ring.ringDirty) writeRing(run, ring.file, ring);
    checkedClose(run, ring.file);
  }
  ring.entries.clear();
  ring.count = ring.top = 0;
  ring.ringDirty = ring.lastAdded = ring.wrongFileSize = false;
}

int checkNetmailDupe(RunState& run, const std::string& directory, uint32_t ringSize) {
  std::string name = directory;
  addSeparator(name);
  name += "dupcheck";
  DupeRing ring;
  FileHandle file = openCreate(run, name, ringSharing(run));
  if (fileLength(run, file) == 0) {
    // A new ring file is written empty at once.
    decodeDupeRing({}, ringSize, ring);
    writeRing(run, file, ring);
  } else {
    readRing(run, file, ringSize, ring);
  }
  const int state = checkDupe(run, ring, run.messages.packetMessage.magic);
  if (ring.lastAdded) writeRing(run, file, ring);
  checkedClose(run, file);
  run.messages.dupeState = dupeStateOf(state);
  return state;
}

}  // namespace quendal
