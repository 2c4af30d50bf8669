// Fixed-size text fields of the configuration records: NUL-padded, at most size - 1 characters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quendal {

// Writes text into a field of size bytes, padding with NUL. The readers refuse longer texts,
// so the cut here never happens for records built from the configuration.
inline void putText(uint8_t* p, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(p, text.data(), n);
  std::memset(p + n, 0, size - n);
}

// The text of a field: up to its first NUL, at most size bytes.
inline std::string getText(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace quendal
