// Tests of the case-insensitive comparisons, number reading, file masks and hex helpers.
#include "driver/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quendal {
namespace {

// Reduces a comparison to -1, 0 or 1, so the prefix cases check only the direction, not the exact
// difference.
int sign(int v) { return (v > 0) - (v < 0); }

// Only A-Z is folded. "\xC4" and "\xE4" differ by 32 like a letter pair, but stay unfolded and
// compare as unsigned bytes: 0xC4 - 0xE4 = -32.
TEST(TextTest, EqualNoCaseFoldsOnlyAsciiLetters) {
  static const struct {
    const char* a;
    const char* b;
    int expected;
  } kCases[] = {
      {"EchoArea", "ECHOAREA", 0},
      {"", "", 0},
      {"a", "B", 'a' - 'b'},  // differences are taken after folding to lower case
      {"B", "a", 'b' - 'a'},
      {"abc", "abcd", -'d'},  // the shorter text ends with its terminator
      {"abcd", "ABC", 'd'},
      {"[", "{", '[' - '{'},  // neighbours of the letters are not folded
      {"@", "`", '@' - '`'},
      {"\xC4", "\xE4", 0xC4 - 0xE4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.expected, equalNoCase(c.a, c.b));
  }
}

// With n = 0 nothing is compared, so any texts are equal. With "ab" against "abc" over 3, the
// third step compares the terminator '\0' with 'c', giving a negative result. With n = 10 and
// "ab"/"AB", the loop stops at the shared terminator.
TEST(TextTest, EqualNoCasePrefixComparesOnlyFirstCharacters) {
  static const struct {
    const char* a;
    const char* b;
    size_t n;
    int expectedSign;
  } kCases[] = {
      {"IMPORT", "imp", 3, 0}, {"Import", "imx", 3, -1}, {"abcX", "ABCY", 3, 0},
      {"abcX", "ABCY", 4, -1}, {"ab", "abc", 3, -1},     {"abc", "ab", 3, 1},
      {"xyz", "abc", 0, 0},    {"ab", "AB", 10, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " over " + std::to_string(c.n));
    EXPECT_EQ(c.expectedSign, sign(equalNoCasePrefix(c.a, c.b, c.n)));
  }
}

// The sign must be followed directly by digits, so "- 5" and "++1" give 0. 4294967297 is 2^32 + 1
// and wraps to 1. 2147483648 is 2^31, which reads as INT32_MIN whether or not it is negated,
// because 0 - 2^31 modulo 2^32 is 2^31 again.
TEST(TextTest, ReadNumberTakesSignAndDigitsAfterWhiteSpace) {
  static const struct {
    const char* text;
    int32_t expected;
  } kCases[] = {
      {"123", 123},
      {"  42xyz", 42},
      {"\t\r\n 9", 9},
      {"+7", 7},
      {"-7", -7},
      {"12 34", 12},
      {"007", 7},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 5", 0},
      {"++1", 0},
      {"4294967297", 1},  // beyond 32 bits the value wraps
      {"2147483648", std::numeric_limits<int32_t>::min()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, readNumber(c.text));
  }
}

// 70000 - 65536 = 4464. -1 is 0xFFFFFFFF, whose low 16 bits are 0xFFFF.
TEST(TextTest, ReadNumber16KeepsLowSixteenBits) {
  EXPECT_EQ(4464, readNumber16("70000"));
  EXPECT_EQ(0xFFFF, readNumber16("-1"));
  EXPECT_EQ(65535, readNumber16("65535"));
}

// In "a.b.pkt" the "*" stops at the first ".", then "p" meets "b" and matching fails. "x.su"
// matches "*.su?" because the leftover "?" is skipped once the name ends. With "*?" against "ab",
// the "?" takes "a" and "b" is left over. In "*.*" against "readme", the "*" runs to the end
// looking for ".", and the "." left in the pattern is not skipped.
TEST(TextTest, MaskMatchTakesFirstOccurrenceWithoutBacktracking) {
  static const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } kCases[] = {
      {"*.pkt", "0000ABCD.PKT", true},
      {"*.pkt", "a.b.pkt", false},  // the "*" stops at the first "."
      {"FIDO.*", "fido.os2", true},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"", "", true},
      {"", "x", false},
      {"????????.pkt", "0000abcd.pkt", true},
      {"????????.pkt", "abc.pkt", false},
      {"*.su?", "0000abcd.su0", true},
      {"*.su?", "x.su", true},  // "?" and "*" left over when the name ends are skipped
      {"*.su?", "x.sa1", false},
      {"*.*", "readme", false},
      {"*?", "a", true},
      {"*?", "ab", false},  // "*" before "?" consumes nothing
      {"**.pkt", "x.pkt", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(c.matches, maskMatch(c.pattern, c.name) == 0);
  }
}

// Differences are taken after folding to upper case. When the name is shorter, the pattern's
// character is set against the end of the name, so "abc" against "ab" gives 'C' - '\0'.
TEST(TextTest, MaskMatchReturnsDifferenceOfFoldedCharacters) {
  EXPECT_EQ('C' - 'D', maskMatch("abc", "abd"));
  EXPECT_EQ('C', maskMatch("abc", "ab"));
  EXPECT_EQ(-'D', maskMatch("abc", "abcd"));
}

// In "0fF" the lone last "F" becomes the high nibble, 0xF0, and the emptied tail is set to 0. In
// "zz12" the non-hex "zz" gives byte 0.
TEST(TextTest, HexToBytesConvertsInPlaceAndClearsTheRest) {
  static const struct {
    std::string text;
    std::string expected;
  } kCases[] = {
      {"4A4b", std::string("\x4A\x4B\0\0", 4)},
      {"0fF", std::string("\x0F\xF0\0", 3)},  // a lone last digit is the high nibble
      {"zz12", std::string("\x00\x12\0\0", 4)},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string bytes = c.text;
    hexToBytes(bytes.data(), bytes.size());
    EXPECT_EQ(c.expected, bytes);
  }
}

// With length 2 only "4A" is read: one byte is written, position 1 is cleared, and "4b" past the
// length is untouched. With a NUL at index 2 the text ends there, so the "4b" after the NUL also
// stays.
TEST(TextTest, HexToBytesStopsAtLengthOrTerminator) {
  char text[] = "4A4b";
  hexToBytes(text, 2);
  EXPECT_EQ((std::string{'\x4A', '\0', '4', 'b'}), std::string(text, 4));

  char terminated[] = {'4', 'A', '\0', '4', 'b'};
  hexToBytes(terminated, sizeof terminated);
  EXPECT_EQ((std::string{'\x4A', '\0', '\0', '4', 'b'}), std::string(terminated, 5));
}

TEST(TextTest, ToHex8WritesEightLowerCaseDigitsWithoutTerminator) {
  static const struct {
    uint32_t value;
    const char* expected;
  } kCases[] = {
      {0, "00000000"},
      {0x1234, "00001234"},
      {0xDEADBEEF, "deadbeef"},
      {0xFFFFFFFF, "ffffffff"},
  };
  for (const auto& c : kCases) {
    char out[9];
    // The sentinel after the eighth digit shows that toHex8 writes exactly eight characters and no
    // terminator.
    out[8] = 'X';
    toHex8(c.value, out);
    EXPECT_EQ(c.expected, std::string(out, 8));
    EXPECT_EQ('X', out[8]);
  }
}

}  // namespace
}  // namespace quendal
