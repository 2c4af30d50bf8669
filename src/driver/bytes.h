// Little-endian field access: the only code that knows the shared files are little-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quendal {

inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t getU32(const uint8_t* p) { return getU16(p) | uint32_t{getU16(p + 2)} << 16; }
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  putU16(p, static_cast<uint16_t>(v));
  putU16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Fixed-size text fields, NUL-padded. putText keeps at most size - 1 characters so that a NUL
// always ends the field; getText takes the text up to its first NUL, at most size bytes.
inline void putText(uint8_t* p, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(p, text.data(), n);
  std::memset(p + n, 0, size - n);
}
inline std::string getText(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Raw character fields copied as they stand, NULs and all.
template <size_t N>
void getChars(const uint8_t* p, std::array<char, N>& out) {
  std::memcpy(out.data(), p, N);
}
template <size_t N>
void putChars(uint8_t* p, const std::array<char, N>& in) {
  std::memcpy(p, in.data(), N);
}

}  // namespace quendal
