// Small text helpers shared by the whole program: case folding, numbers, masks, hex.
#include "driver/text.h"

#include <algorithm>
#include <limits>

namespace quendal {

namespace {

// Texts end at their size or at a NUL, whichever comes first; the end reads as NUL.
char charAt(std::string_view text, size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

int difference(char a, char b) {
  return static_cast<unsigned char>(a) - static_cast<unsigned char>(b);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

int equalNoCasePrefix(std::string_view a, std::string_view b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char ca = foldLower(charAt(a, i));
    const char cb = foldLower(charAt(b, i));
    if (ca != cb) return difference(ca, cb);
    if (ca == '\0') break;
  }
  return 0;
}

int equalNoCase(std::string_view a, std::string_view b) {
  return equalNoCasePrefix(a, b, std::numeric_limits<size_t>::max());
}

int32_t readNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Unsigned arithmetic wraps modulo 2^32 on overflow instead of being undefined.
  uint32_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) value = value * 10 + (text[i] - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

int maskMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  while (p < pattern.size() && n < name.size()) {
    const char pc = pattern[p];
    if (pc == '?') {
      ++p;
      ++n;
    } else if (pc == '*') {
      ++p;
      if (p == pattern.size()) {
        n = name.size();
      } else if (pattern[p] != '*' && pattern[p] != '?') {
        // Up to the first occurrence of the next pattern character; there is no backtracking,
        // so "*.pkt" does not match "a.b.pkt".
        const char wanted = foldUpper(pattern[p]);
        while (n < name.size() && foldUpper(name[n]) != wanted) ++n;
      }
    } else if (foldUpper(pc) == foldUpper(name[n])) {
      ++p;
      ++n;
    } else {
      break;
    }
  }
  if (p == pattern.size() || n == name.size()) {
    while (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '?')) ++p;
  }
  return difference(foldUpper(charAt(pattern, p)), foldUpper(charAt(name, n)));
}

void hexToBytes(char* text, size_t length) {
  const size_t end = std::find(text, text + length, '\0') - text;
  size_t out = 0;
  // Each byte is written at half the position of its digits, so it never overwrites a digit
  // still to be read.
  for (size_t i = 0; i < end; i += 2, ++out) {
    const int high = hexValue(text[i]);
    const int low = i + 1 < end ? hexValue(text[i + 1]) : 0;
    text[out] = static_cast<char>(high << 4 | low);
  }
  std::fill(text + out, text + end, '\0');
}

void toHex8(uint32_t value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) out[i] = kDigits[(value >> (28 - 4 * i)) & 0xF];
}

}  // namespace quendal
