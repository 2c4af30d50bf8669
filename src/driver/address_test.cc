// Tests of the address parser, its short forms and the address comparisons.
#include "driver/address.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal {
namespace {

// Short alias so that wildcard cases fit on one line.
constexpr uint16_t W = kWildcard;
// Context 2:5020/1.0 supplies the leading components that short forms leave out.
constexpr FtnAddress kContext{2, 5020, 1, 0};

// Each call starts from a copy of kContext, so one case never changes the context of the next.
FtnAddress parsedWithContext(std::string_view text) {
  FtnAddress context = kContext;
  return parseAddress(text, context);
}

// "100" is a node taking zone 2 and net 5020 from the context. "/7" keeps zone and net. ".3" also
// keeps node 1. ":463/9.2" takes only the zone. "0" is node 0, not an empty address.
TEST(AddressTest, FormsTakeMissingComponentsFromContext) {
  static const struct {
    const char* text;
    FtnAddress expected;
  } kCases[] = {
      {"1:2/3.4", {1, 2, 3, 4}},    {"2:5020/100", {2, 5020, 100, 0}}, {"100", {2, 5020, 100, 0}},
      {"100.5", {2, 5020, 100, 5}}, {"/7", {2, 5020, 7, 0}},           {".3", {2, 5020, 1, 3}},
      {"463/9", {2, 463, 9, 0}},    {"463/9.2", {2, 463, 9, 2}},       {":463/9.2", {2, 463, 9, 2}},
      {"0", {2, 5020, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, parsedWithContext(c.text));
  }
}

TEST(AddressTest, StarMakesItsComponentAndAllLaterOnesWildcards) {
  static const struct {
    const char* text;
    FtnAddress expected;
  } kCases[] = {
      {"*", {W, W, W, W}},
      {"3:*", {3, W, W, W}},
      {"3:*/5.6", {3, W, W, W}},
      {"463/*", {2, 463, W, W}},
      {"2:5020/*", {2, 5020, W, W}},
      {"2:5020/*.7", {2, 5020, W, W}},
      {"2:5020/1.*", {2, 5020, 1, W}},
      {":*", {2, W, W, W}},
      {":463/*", {2, 463, W, W}},
      {"/*", {2, 5020, W, W}},
      {".*", {2, 5020, 1, W}},
      {"100.*", {2, 5020, 100, W}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, parsedWithContext(c.text));
  }
}

// Without a "/", the node and point become wildcards, so "2:5020" masks the whole net.
TEST(AddressTest, ZoneAndNetWithoutNodeIsMaskOfTheNet) {
  EXPECT_EQ((FtnAddress{2, 5020, W, W}), parsedWithContext("2:5020"));
  EXPECT_EQ((FtnAddress{2, 463, W, W}), parsedWithContext(":463"));
}

// Only a digit, "*", ":", "/" or "." can start an address. A leading space, a sign or a letter
// gives 0:0/0.0.
TEST(AddressTest, TextNotStartingLikeAnAddressGivesZero) {
  for (const char* text : {"x", "@fidonet", " 2:5020/1", "-1", "Link"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FtnAddress{}, parsedWithContext(text));
  }
}

// In "@fido.7net" the dot does not follow the node number directly, so it is no point. In "100
// 2:463/1" the node 100 ends at the space, and the next word is ignored.
TEST(AddressTest, TextAfterTheAddressIsIgnored) {
  static const struct {
    const char* text;
    FtnAddress expected;
  } kCases[] = {
      {"2:5020/1.3@fidonet", {2, 5020, 1, 3}},  {"2:5020/1@fidonet", {2, 5020, 1, 0}},
      {"2:5020/1@fido.7net", {2, 5020, 1, 0}},  // a dot in the domain is no point
      {"2:5020/1 2:5020/2.7", {2, 5020, 1, 0}}, {"2:5020@fidonet", {2, 5020, W, W}},
      {"100 2:463/1", {2, 5020, 100, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, parsedWithContext(c.text));
  }
}

TEST(AddressTest, OnlyTheFirst24CharactersAreRead) {
  // "2:5020/" + zeros + "1.5": the "5" is the 24th character with 14 zeros, the 25th with 15.
  const std::string inside = "2:5020/" + std::string(14, '0') + "1.5";
  const std::string beyond = "2:5020/" + std::string(15, '0') + "1.5";
  // Confirms that the point digit is exactly the 24th character in the first text.
  ASSERT_EQ(24u, inside.size());
  EXPECT_EQ((FtnAddress{2, 5020, 1, 5}), parsedWithContext(inside));
  // Truncation to 24 characters leaves "...1." with nothing after the dot, so the point reads as
  // 0. The leading zeros still give node 1.
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), parsedWithContext(beyond));
}

// Each result becomes the context of the next parse. "3:1/2" replaces the zone, so "/7" then takes
// zone 3 and net 1.
TEST(AddressTest, ResultBecomesContextOfTheNextParse) {
  FtnAddress context{};
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), parseAddress("2:5020/1", context));
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), context);
  EXPECT_EQ((FtnAddress{2, 5020, 100, 0}), parseAddress("100", context));
  EXPECT_EQ((FtnAddress{2, 5020, 100, 3}), parseAddress(".3", context));
  EXPECT_EQ((FtnAddress{3, 1, 2, 0}), parseAddress("3:1/2", context));
  EXPECT_EQ((FtnAddress{3, 1, 7, 0}), parseAddress("/7", context));
  // Text that is no address still replaces the context.
  EXPECT_EQ(FtnAddress{}, parseAddress("none", context));
  // After "none" zeroed the context, "9" takes zone 0 and net 0 from it.
  EXPECT_EQ((FtnAddress{0, 0, 9, 0}), parseAddress("9", context));
}

// An empty text zeroes only the address. mark, opt1 and the context keep their values.
TEST(AddressTest, EmptyTextClearsAddressAndLeavesEverythingElse) {
  FtnAddress context = kContext;
  AddressEntry entry;
  entry.address = {1, 2, 3, 4};
  entry.mark = 5;
  entry.opt1 = 7;
  parseAddress("", entry, context);
  EXPECT_EQ(FtnAddress{}, entry.address);
  EXPECT_EQ(5, entry.mark);
  EXPECT_EQ(7, entry.opt1);
  EXPECT_EQ(kContext, context);
}

// opt1 of 1 is kept and opt2 of 2 is cleared. opt3 and the domain are never touched. In the second
// parse, opt1 of 3 is cleared and opt2 of 1 is kept, even for text that is no address.
TEST(AddressTest, ParserClearsMarkAndOptionsOtherThanOne) {
  FtnAddress context{};
  AddressEntry entry;
  entry.domain[0] = 'B';
  entry.mark = 9;
  entry.opt1 = 1;
  entry.opt2 = 2;
  entry.opt3 = 1;
  parseAddress("2:5020/1", entry, context);
  EXPECT_EQ(0, entry.mark);
  EXPECT_EQ(1, entry.opt1);
  EXPECT_EQ(0, entry.opt2);
  EXPECT_EQ(1, entry.opt3);
  EXPECT_EQ('B', entry.domain[0]);

  entry.opt1 = 3;
  entry.opt2 = 1;
  parseAddress("junk", entry, context);
  EXPECT_EQ(0, entry.opt1);
  EXPECT_EQ(1, entry.opt2);
}

// Components compare in order as unsigned numbers, so 40000 sorts above 1. In compareAddress a
// wildcard is just 65535.
TEST(AddressTest, CompareOrdersZoneNetNodePoint) {
  static const struct {
    FtnAddress a, b;
    int expected;
  } kCases[] = {
      {{1, 9999, 9999, 9}, {2, 1, 0, 0}, -1}, {{2, 1, 0, 0}, {1, 9999, 9999, 9}, 1},
      {{2, 5020, 1, 0}, {2, 5020, 1, 0}, 0},  {{2, 5020, 1, 0}, {2, 5020, 1, 1}, -1},
      {{2, 5020, 2, 0}, {2, 5020, 1, 9}, 1},  {{2, 463, 9, 0}, {2, 5020, 1, 0}, -1},
      {{2, 40000, 0, 0}, {2, 1, 0, 0}, 1},  // unsigned
      {{2, W, W, W}, {2, 5020, 1, 0}, 1},   // no wildcard meaning here
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.a) + " vs " + formatAddress(c.b));
    EXPECT_EQ(c.expected, compareAddress(c.a, c.b));
  }
}

// The sign compares the mask with the address: mask zone 1 against zone 2 gives -1. {2,5020,W,1}
// against point 7 gives 0, because the wildcard node stops the comparison before the point.
TEST(AddressTest, MatchStopsAtTheFirstWildcard) {
  static const struct {
    FtnAddress mask, address;
    int expected;
  } kCases[] = {
      {{2, W, W, W}, {2, 5020, 1, 0}, 0},
      {{1, W, W, W}, {2, 5020, 1, 0}, -1},
      {{3, W, W, W}, {2, 5020, 1, 0}, 1},
      {{2, 5020, W, W}, {2, 5020, 77, 3}, 0},
      {{2, 463, W, W}, {2, 5020, 77, 3}, -1},
      {{2, 5020, 1, 0}, {2, 5020, 1, 0}, 0},
      {{2, 5020, 1, 0}, {2, 5020, 1, 1}, -1},
      {{2, 5020, 1, 0}, {2, W, 9, 9}, 0},     // a wildcard on the address side matches too
      {{2, 5020, W, 1}, {2, 5020, 9, 7}, 0},  // later components are not looked at
      {{W, W, W, W}, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.mask) + " vs " + formatAddress(c.address));
    EXPECT_EQ(c.expected, matchAddress(c.mask, c.address));
  }
}

TEST(AddressTest, FormatAlwaysPrintsFourComponents) {
  // The point is printed even when it is 0, and wildcards print as 65535.
  EXPECT_EQ("2:5020/1.0", formatAddress({2, 5020, 1, 0}));
  EXPECT_EQ("1:2/3.4", formatAddress({1, 2, 3, 4}));
  EXPECT_EQ("65535:65535/65535.65535", formatAddress({W, W, W, W}));
}

}  // namespace
}  // namespace quendal
