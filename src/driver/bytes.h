// Little-endian field access: the only code that knows the shared files are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace quendal
