// Small text helpers shared by the whole program: case folding, numbers, masks, hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendal {

// Case-insensitive comparison folding only A-Z/a-z (to lower case); the result is the
// difference of the first differing folded characters, 0 when equal.
int equalNoCase(std::string_view a, std::string_view b);
// The same over the first n characters (shorter texts compare their terminating NUL).
int equalNoCasePrefix(std::string_view a, std::string_view b, size_t n);
// The two comparisons as yes/no answers: true when equalNoCase (or equalNoCasePrefix) is 0.
// Each text ends at its size or at its first NUL, so "TAG" and "tag\0x" are equal here;
// sameTextNoCase below also wants the same length.
inline bool isEqualNoCase(std::string_view a, std::string_view b) { return equalNoCase(a, b) == 0; }
inline bool isEqualNoCasePrefix(std::string_view a, std::string_view b, size_t n) {
  return equalNoCasePrefix(a, b, n) == 0;
}

// Skips white space, takes one optional sign and the decimal digits that follow; no digits
// give 0. Numbers beyond 32 bits wrap modulo 2^32, as a 32-bit accumulator would.
int32_t readNumber(std::string_view text);
// 16-bit fields keep the low 16 bits of the result.
inline uint16_t readNumber16(std::string_view text) {
  return static_cast<uint16_t>(readNumber(text));
}

// 0 when name matches the "*"/"?" pattern (case-insensitive, no backtracking), otherwise the
// non-zero difference of the folded characters where matching stopped.
int maskMatch(std::string_view pattern, std::string_view name);
// True when name matches the pattern (maskMatch is 0).
inline bool matchesMask(std::string_view pattern, std::string_view name) {
  return maskMatch(pattern, name) == 0;
}

// Converts hex digit pairs of text into bytes stored from its start, in place; the rest of
// the text up to its old end is set to 0. Non-hex characters count as 0; a lone last digit
// gives a byte whose low nibble is 0. The text ends at length or at its first NUL.
void hexToBytes(char* text, size_t length);

// Writes exactly eight lower-case hex digits of value, most significant first, no terminator.
void toHex8(uint32_t value, char* out);

// The white space readNumber skips: blank, tab, LF, VT, FF, CR.
inline bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline char foldLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char foldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The text with a to z in upper case (tags and names compared without letter case).
inline std::string upperText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = foldUpper(c);
  return out;
}
// Same length and the same letters, case ignored.
inline bool sameTextNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equalNoCase(a, b) == 0;
}

}  // namespace quendal
