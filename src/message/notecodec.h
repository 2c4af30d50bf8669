// The small binary notes a run leaves for the next one (the store, export and pack notes):
// fields little-endian, texts with a 16-bit length, and at the end a CRC-32 of every byte before
// it, so that a note a kill tore is known as torn.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/address.h"
#include "driver/bytes.h"
#include "driver/lowlevel.h"
#include "message/dupes.h"

namespace quendal {

inline uint32_t noteCrc(std::span<const uint8_t> bytes) {
  return crc32Update(0, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends the fields of a note to out.
class NoteWriter {
 public:
  explicit NoteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void raw(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  // At most 65,535 bytes of text.
  void text(std::string_view text) {
    const size_t n = std::min<size_t>(text.size(), UINT16_MAX);
    u16(static_cast<uint16_t>(n));
    raw(text.substr(0, n));
  }
  void address(const FtnAddress& a) {
    for (uint16_t v : {a.zone, a.net, a.node, a.point}) u16(v);
  }
  // The CRC-32 of every byte of out so far.
  void seal() { u32(noteCrc(out_)); }

 private:
  void put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

// Reads the fields of a note in order from at on; every read fails once the bytes run out.
class NoteReader {
 public:
  explicit NoteReader(std::span<const uint8_t> bytes, size_t at = 0) : bytes_(bytes), at_(at) {}
  bool skip(size_t n) { return take(n); }
  bool u16(uint16_t& v) { return take(2) && (v = getU16(bytes_.data() + at_ - 2), true); }
  bool u32(uint32_t& v) { return take(4) && (v = getU32(bytes_.data() + at_ - 4), true); }
  bool u64(uint64_t& v) {
    uint32_t low = 0, high = 0;
    if (!u32(low) || !u32(high)) return false;
    v = uint64_t{high} << 32 | low;
    return true;
  }
  bool text(std::string& out) {
    uint16_t n = 0;
    if (!u16(n) || !take(n)) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data()) + at_ - n, n);
    return true;
  }
  bool address(FtnAddress& a) { return u16(a.zone) && u16(a.net) && u16(a.node) && u16(a.point); }
  // The next bytes are expected (a note's leading mark); they are taken when they are.
  bool mark(std::string_view expected) {
    if (bytes_.size() - at_ < expected.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes_.data()) + at_, expected.size()) !=
            expected)
      return false;
    at_ += expected.size();
    return true;
  }
  size_t at() const { return at_; }
  // The CRC-32 that follows matches every byte before it.
  bool sealed() {
    const size_t end = at_;
    uint32_t crc = 0;
    return u32(crc) && crc == noteCrc(bytes_.first(end));
  }

 private:
  bool take(size_t n) {
    if (bytes_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  std::span<const uint8_t> bytes_;
  size_t at_;
};

// The bytes of a note file (at most 1 MiB); empty when it is missing or cannot be opened.
inline std::vector<uint8_t> readNoteFile(RunCore& run, const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!platform::fileExists(path)) return bytes;
  FileHandle file = openWait(run, path, OpenMode::kRead);
  if (!file.isOpen()) return bytes;
  bytes.resize(static_cast<size_t>(std::max(0LL, std::min(fileLength(run, file), 1LL << 20))));
  bytes.resize(checkedRead(run, file, bytes.data(), bytes.size()));
  checkedClose(run, file);
  return bytes;
}

}  // namespace quendal
