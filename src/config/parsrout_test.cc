// Routing rules: Route, Direct and NoTouch lines, short addresses, the address-list match.
#include "config/parsrout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/control.h"
#include "driver/runstate.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::exitStatusOf;
using testing::writeFileBytes;

// Short name so the wildcard cases in the tables stay on one line.
constexpr uint16_t W = kWildcard;

FtnAddress addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
  return FtnAddress{zone, net, node, point};
}

// Compares lists as text, so a failure prints readable addresses in their order, each followed by
// a space.
std::string show(const std::vector<FtnAddress>& list) {
  std::string text;
  for (const auto& a : list) text += formatAddress(a) + " ";
  return text;
}

class ParsroutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test keeps the route.cfg files of different tests apart.
    dir_ = testing::freshDirectory(testing::currentTestName());
    run().programDir = dir_.string() + platform::pathSeparator();
    run().settings.Routing = (dir_ / "route.cfg").string();
    AddressEntry main;
    main.address = addr(2, 5020, 1);
    // Main address 2:5020/1 is where the short forms of every line start; without it
    // readRoutingFile refuses the rules.
    run().settings.addresses.push_back(main);
  }
  RunState& run() { return t_.run; }
  // Returns a reference to run().routing itself, so each later read changes what earlier
  // references show.
  const RoutingTables& read(const std::string& text) {
    writeFileBytes(dir_ / "route.cfg", text);
    readRoutingFile(run());
    return run().routing;
  }

  testing::TestRun t_;
  fs::path dir_;
};

TEST_F(ParsroutTest, RouteLinesBecomeRulesWithShortFormsRelativeToThePreviousAddress) {
  // In "2:463/10 20 .5 /30", 20 becomes 2:463/20 and .5 becomes 2:463/20.5, while /30 keeps only
  // zone and net, giving 2:463/30. The "/100 100 2:5020/100.0" case writes one address three ways
  // and keeps it once.
  static const struct {
    const char* line;
    std::vector<FtnAddress> addresses;
  } kCases[] = {
      {"Route 100 463/*", {addr(2, 5020, 100), addr(2, 463, W, W)}},
      {"Route 2:5020/100 *", {addr(2, 5020, 100), addr(W, W, W, W)}},
      // The last token is relative to 3:*/*.*, the address before it on the line.
      {"Route 2:5020/100 3:* 200", {addr(2, 5020, 100), addr(3, W, W, W), addr(3, W, 200)}},
      {"Route 2:463/10 20 .5 /30",
       {addr(2, 463, 10), addr(2, 463, 20), addr(2, 463, 20, 5), addr(2, 463, 30)}},
      {"Route :463/10 2:5020", {addr(2, 463, 10), addr(2, 5020, W, W)}},
      {"Route .7", {addr(2, 5020, 1, 7)}},
      {"Route /100 100 2:5020/100.0", {addr(2, 5020, 100)}},  // each address once
      // A token that is no address gives zone 0, is skipped, and leaves 0:0/0.0 as context.
      {"Route 100 garbage 200", {addr(2, 5020, 100)}},
      {"routes 100", {addr(2, 5020, 100)}},  // a keyword matches by its beginning
      {"ROUTE 100@fidonet", {addr(2, 5020, 100)}},
  };
  // Each read empties the tables, so every case is checked alone against one Route rule.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const RoutingTables& t = read(std::string(c.line) + "\r\n");
    ASSERT_EQ(1u, t.routes.size());
    EXPECT_EQ(show(c.addresses), show(t.routes[0].addresses));
    EXPECT_FALSE(t.direct);
    EXPECT_FALSE(t.noTouch);
  }
  // No case is reported, including the @ domain and the skipped garbage token.
  EXPECT_EQ("", t_.console);
}

TEST_F(ParsroutTest, EveryLineStartsItsShortFormsFromTheMainAddress) {
  // Route 30 on the second line becomes 2:5020/30 from the main address, not 2:463/30 from the
  // line before.
  const RoutingTables& t = read("Route 2:463/10 20\r\nRoute 30\r\nDirect 40\r\nNoTouch .2\r\n");
  ASSERT_EQ(2u, t.routes.size());
  EXPECT_EQ(show({addr(2, 463, 10), addr(2, 463, 20)}), show(t.routes[0].addresses));
  EXPECT_EQ(show({addr(2, 5020, 30)}), show(t.routes[1].addresses));
  ASSERT_TRUE(t.direct);
  EXPECT_EQ(show({addr(2, 5020, 40)}), show(t.direct->addresses));
  ASSERT_TRUE(t.noTouch);
  EXPECT_EQ(show({addr(2, 5020, 1, 2)}), show(t.noTouch->addresses));
}

TEST_F(ParsroutTest, RouteLinesKeepFileOrder) {
  // The comment line between them adds no rule.
  const RoutingTables& t = read("Route 100 463/*\r\n; comment\r\nRoute 200 *\r\n");
  ASSERT_EQ(2u, t.routes.size());
  EXPECT_EQ(addr(2, 5020, 100), t.routes[0].addresses.front());
  EXPECT_EQ(addr(2, 5020, 200), t.routes[1].addresses.front());
}

TEST_F(ParsroutTest, RouteWhoseFirstArgumentIsNoAddressIsIgnoredSilently) {
  // "*" and "fidonet" fail the first-character test, and an empty argument fails it too; none of
  // them prints anything.
  for (const char* line : {"Route *\r\n", "Route\r\n", "Route fidonet 100\r\n"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(read(line).routes.empty());
  }
  EXPECT_EQ("", t_.console);
}

TEST_F(ParsroutTest, DirectAndNoTouchLinesCollectIntoOneListEach) {
  // The fourth line's addresses are already present, so both lists keep their first-seen order
  // without duplicates.
  const RoutingTables& t = read(
      "Direct 2:5020/7\r\n"
      "NoTouch 2:5020/9 10\r\n"
      "Direct 2:5020/8\r\n"
      "direct 2:5020/7 8\r\n"  // both already present
      "NOTOUCH 3:*\r\n");
  ASSERT_TRUE(t.direct);
  EXPECT_EQ(show({addr(2, 5020, 7), addr(2, 5020, 8)}), show(t.direct->addresses));
  ASSERT_TRUE(t.noTouch);
  EXPECT_EQ(show({addr(2, 5020, 9), addr(2, 5020, 10), addr(3, W, W, W)}),
            show(t.noTouch->addresses));
  EXPECT_TRUE(t.routes.empty());
}

TEST_F(ParsroutTest, DirectAndNoTouchListsExistOnceTheirKeywordWasRead) {
  // A bare Direct and a NoTouch with no valid address still create their lists, each empty.
  const RoutingTables& t = read("Direct\r\nNoTouch fidonet\r\n");
  ASSERT_TRUE(t.direct);
  EXPECT_TRUE(t.direct->addresses.empty());
  ASSERT_TRUE(t.noTouch);
  EXPECT_TRUE(t.noTouch->addresses.empty());

  // t and none are the same object, so this read also checks that the lists from the first read
  // are gone.
  const RoutingTables& none = read("Route 100\r\n");
  EXPECT_FALSE(none.direct);
  EXPECT_FALSE(none.noTouch);
}

TEST_F(ParsroutTest, UnknownKeywordsAreReportedWithTheRoutingSettingAndLine) {
  // Line numbers count the comment line and the blank line, and both of those pass without a
  // message.
  const RoutingTables& t = read(
      "; routing of the node\r\n"
      "Rout 100\r\n"
      "\r\n"
      "Hub 2:5020/100\r\n"
      "Route 100\r\n");
  EXPECT_EQ(1u, t.routes.size());
  EXPECT_EQ("Incorrect keyword \"Rout\" in " + run().settings.Routing +
                " (line 2)\r\n"
                "Incorrect keyword \"Hub\" in " +
                run().settings.Routing + " (line 4)\r\n",
            t_.console);
}

TEST_F(ParsroutTest, ReadingAgainStartsFromEmptyTables) {
  // The Direct list of this first read must not survive into the second.
  read("Route 100\r\nDirect 7\r\n");
  const RoutingTables& t = read("Route 200\r\n");
  ASSERT_EQ(1u, t.routes.size());
  EXPECT_EQ(addr(2, 5020, 200), t.routes[0].addresses.front());
  EXPECT_FALSE(t.direct);
}

TEST_F(ParsroutTest, WithoutAnyAddressTheRulesAreRefusedNamingFileAndLine) {
  run().settings.addresses.clear();
  const RoutingTables& t = read("; no rules yet\r\nRoute 2:5020/100 *\r\nDirect 2:5020/7\r\n");
  EXPECT_TRUE(t.routes.empty());
  EXPECT_FALSE(t.direct);
  EXPECT_EQ("WARNING! No Address is configured: routing rules of " + run().settings.Routing +
                " (line 2) and below are ignored\r\n",
            t_.console);
}

TEST_F(ParsroutTest, MissingRoutingFileEndsTheRunNamingIt) {
  run().settings.Routing = (dir_ / "none.cfg").string();
  // exitStatusOf catches the end of the run that a missing Routing file causes and compares its
  // status.
  EXPECT_EQ(exitStatusFor(Reason::kMissingFile), exitStatusOf([&] { readRoutingFile(run()); }));
  EXPECT_NE(std::string::npos, t_.console.find("!!! Can't find file " + run().settings.Routing));
}

// In the last case, the address's node kWildcard differs from node 7 of the first entry and its
// net differs from the second, so nothing matches. 0 means found and 1 means not found.
TEST_F(ParsroutTest, MatchAnyAddressAcceptsWildcardsOnlyInTheList) {
  const std::vector<FtnAddress> net5020 = {addr(2, 5020, W, W)};
  const std::vector<FtnAddress> two = {addr(2, 463, 7), addr(2, 5020, 1, W)};
  static const struct {
    const std::vector<FtnAddress>* list;
    FtnAddress address;
    int result;
  } kCases[] = {
      {&net5020, addr(2, 5020, 1, 5), 0},
      {&net5020, addr(2, 463, 1), 1},
      {&net5020, addr(3, 5020, 1), 1},
      {&two, addr(2, 463, 7), 0},
      {&two, addr(2, 463, 7, 1), 1},   // point 0 in the entry is the node only
      {&two, addr(2, 5020, 1, 9), 0},  // second entry
      {&two, addr(2, 5020, 2), 1},
      {&two, addr(2, 463, W), 1},  // a wildcard in the address matches nothing by itself
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.address));
    EXPECT_EQ(c.result, matchAnyAddress(*c.list, c.address));
  }
  // An empty list has nothing to match and gives 1.
  EXPECT_EQ(1, matchAnyAddress({}, addr(2, 5020, 1)));
}

TEST_F(ParsroutTest, TargetMatchesItsOwnRule) {
  const RoutingTables& t = read("Route 100 463/*\r\n");
  ASSERT_EQ(1u, t.routes.size());
  EXPECT_EQ(0, matchAnyAddress(t.routes[0].addresses, addr(2, 463, 7)));
  EXPECT_EQ(0, matchAnyAddress(t.routes[0].addresses, addr(2, 5020, 100)));
  EXPECT_EQ(1, matchAnyAddress(t.routes[0].addresses, addr(2, 5020, 101)));
}

}  // namespace
}  // namespace quendal

namespace quendal {
namespace {

// The Direct list first, then the Route rules in file order; NoTouch only for those who ask.
TEST_F(ParsroutTest, NetmailIsRoutedDirectThenByTheFirstMatchingRule) {
  // 2:5020/7 is both in Direct and in the first Route, 2:5030/1 falls through to 2:*, and 1:234/5
  // matches no rule.
  read("Direct 2:5020/7 2:5020/1.*\r\n"
       "Route 100 463/* 2:5020/7\r\n"
       "Route 200 2:*\r\n"
       "NoTouch 2:5020/66\r\n");
  static const struct {
    FtnAddress dest;
    std::optional<FtnAddress> target;
  } kCases[] = {
      {addr(2, 5020, 7), addr(2, 5020, 7)},          // Direct wins over the route naming it
      {addr(2, 5020, 1, 3), addr(2, 5020, 1, 3)},    // our point, directly
      {addr(2, 463, 9), addr(2, 5020, 100)},         // behind the hub
      {addr(2, 5020, 100), addr(2, 5020, 100)},      // the hub itself
      {addr(2, 5030, 1), addr(2, 5020, 200)},        // the default route of the zone
      {addr(1, 234, 5), std::nullopt},               // no rule at all
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.dest));
    const std::optional<FtnAddress> got = routeFor(run(), c.dest);
    // Compares presence first, so a nullopt never gets formatted.
    ASSERT_EQ(c.target.has_value(), got.has_value());
    if (got) {
      EXPECT_EQ(formatAddress(*c.target), formatAddress(*got));
    }
  }
  // NoTouch is separate from routeFor: 2:5020/66 is left untouched even though 2:* would route it
  // via 2:5020/200.
  EXPECT_TRUE(leftUntouched(run(), addr(2, 5020, 66)));
  // 2:5020/7 is in Direct but not in NoTouch.
  EXPECT_FALSE(leftUntouched(run(), addr(2, 5020, 7)));
}

}  // namespace
}  // namespace quendal
