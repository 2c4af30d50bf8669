// SEEN-BY and PATH: parsing, loop detection, the merge, sorting and writing for each link.
#include "message/seenby.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "driver/runstate.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

// A net/node that no case below parses, so nothing is dropped.
constexpr NetNodeEntry kNoSkip{0xFFFF, 0xFFFF, 0};

// A nonzero passive sets opt2, which the merge and the tiny lines both skip.
AddressEntry link(FtnAddress a, uint16_t passive = 0) {
  AddressEntry e;
  e.address = a;
  e.opt2 = passive;
  return e;
}

// The chain as "net/node" words joined by blanks.
std::string text(const NetNodeChain& chain) {
  std::string out;
  for (const NetNodeEntry& e : chain)
    out += (out.empty() ? "" : " ") + std::to_string(e.net) + "/" + std::to_string(e.node);
  return out;
}

std::string text(const AddressChain& chain) {
  std::string out;
  for (const AddressEntry& e : chain) out += (out.empty() ? "" : " ") + formatAddress(e.address);
  return out;
}

NetNodeChain chainOf(std::initializer_list<std::pair<uint16_t, uint16_t>> entries) {
  NetNodeChain chain;
  for (const auto& [net, node] : entries) chain.append(net, node);
  return chain;
}

class SeenByTest : public ::testing::Test {
 protected:
  // Our only AKA is 2:5020/1.0, the same as our_, so a link with that address is held back unless
  // EnableSelfAKAs is set.
  void SetUp() override { run().settings.addresses = {link({2, 5020, 1, 0})}; }
  RunState& run() { return t_.run; }
  MessageBuffer& packet() { return t_.run.messages.packetMessage; }
  // freeMessage runs first, so forwardTo and the chains from an earlier merge do not carry into
  // this one.
  void merge(std::string_view seenByText, MessageInstance which = MessageInstance::kPacket) {
    freeMessage(run().messages, which);
    mergeSeenBy(run(), seenByText, which, {our_, links_});
  }

  testing::TestRun t_;
  FtnAddress our_{2, 5020, 1, 0};
  std::vector<AddressEntry> links_;
};

// The cases cover these points: a bare number takes the last net; "abc" or "/5" ends the block;
// trailers like "x" or ".5" are skipped; a NUL cuts the text; a PATH line ends a SEEN-BY block and
// the reverse.
TEST_F(SeenByTest, ParsingReadsShortFormsAndStopsAtGarbage) {
  static const struct {
    std::string text;
    NetNodeKind kind;
    const char* entries;
  } kCases[] = {
      {"SEEN-BY: 450/1 2 3 451/4", kSeenByLines, "450/1 450/2 450/3 451/4"},
      {"SEEN-BY: 450/1 2\rSEEN-BY: 3 451/4\r\nSEEN-BY: 5\r", kSeenByLines,
       "450/1 450/2 450/3 451/4 451/5"},
      {"SEEN-BY: 450/1 abc 3", kSeenByLines, "450/1"},
      {"SEEN-BY: 450/1x 2", kSeenByLines, "450/1 450/2"},
      {"SEEN-BY: 450/1.5 2", kSeenByLines, "450/1 450/2"},
      {"SEEN-BY: 450/ 2", kSeenByLines, "450/0 450/2"},
      {"SEEN-BY: 5 6", kSeenByLines, "0/5 0/6"},
      {"SEEN-BY: 70000/1", kSeenByLines, "4464/1"},  // 16-bit fields keep the low 16 bits
      {"SEEN-BY: 99999999999999999999/1", kSeenByLines, "65535/1"},
      {"SEEN-BY: /5 6", kSeenByLines, ""},
      {"SEEN-BY: ", kSeenByLines, ""},
      {"SEEN-BY:", kSeenByLines, ""},
      {std::string("SEEN-BY: 450/1\0 2", 17), kSeenByLines, "450/1"},
      {"SEEN-BY: 1/2\r\001PATH: 3/4\r", kSeenByLines, "1/2"},
      {"\001PATH: 450/1 2\r\001PATH: 451/3\r", kPathLines, "450/1 450/2 451/3"},
      {"\001PATH: 450/1 2\rSEEN-BY: 451/3\r", kPathLines, "450/1 450/2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    NetNodeChain chain;
    parseNetNodes(c.text, c.kind, chain, kNoSkip);
    EXPECT_EQ(c.entries, text(chain));
  }
}

TEST_F(SeenByTest, ParsingReturnsWhereThePathBlockBegins) {
  const std::string block = "SEEN-BY: 1/2 3\r\nSEEN-BY: 4\r\001PATH: 1/2";
  NetNodeChain chain;
  // "SEEN-BY: 1/2 3\r\nSEEN-BY: 4\r" is 27 bytes, so the PATH block starts at 27 and parsing must
  // stop there.
  EXPECT_EQ(block.find('\001'), parseNetNodes(block, kSeenByLines, chain, kNoSkip));
}

TEST_F(SeenByTest, DelFromSeenLeavesBothChains) {
  // With DelFromSeen 450/999, both the short "999" in SEEN-BY, read as 450/999, and the PATH entry
  // are dropped.
  run().settings.DelFromSeen = {450, 999};
  const std::string block = "SEEN-BY: 450/1 999 451/2\r\001PATH: 450/999 450/1\r";
  // The returned offset lets the PATH block be parsed on its own.
  const size_t stop = parseNetNodes(run(), block, kSeenByLines, MessageInstance::kPacket);
  parseNetNodes(run(), std::string_view(block).substr(stop), kPathLines, MessageInstance::kPacket);
  EXPECT_EQ("450/1 451/2", text(packet().seenBy));
  EXPECT_EQ("450/1", text(packet().path));
}

// After "Body\r" a line starts at 5 and after "Body\r\n\n" at 7. "SEEN-BY:" without a blank is no
// match, and a prefix inside a line is passed over.
TEST_F(SeenByTest, BlocksAreFoundOnlyAtTheStartOfALine) {
  static const struct {
    const char* text;
    size_t seenBy, path;
  } kCases[] = {
      {"Body\rSEEN-BY: 1/2", 5, std::string_view::npos},
      {"Body\r\n\nSEEN-BY: 1/2", 7, std::string_view::npos},
      {"SEEN-BY: 1/2", 0, std::string_view::npos},
      {"xSEEN-BY: 1/2", std::string_view::npos, std::string_view::npos},
      {"Body SEEN-BY: 1/2\rSEEN-BY: 3/4", 18, std::string_view::npos},
      {"Body\rSEEN-BY:1/2", std::string_view::npos, std::string_view::npos},
      {"SEEN-BY: 1/2\r\001PATH: 1/2", 0, 13},
      {"Body \001PATH: 1/2\r\001PATH: 1/3", std::string_view::npos, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.seenBy, findSeenBy(c.text));
    EXPECT_EQ(c.path, findPath(c.text));
  }
}

// "SEEN-BY:" is 8 characters and " 5020/1000" is 10, so eleven more pieces of 5 reach 73, and "
// 1012" would make 78 and wraps. For exact, 8 + 8 + 12 × 5 = 76 fits; over adds one more entry and
// wraps.
TEST_F(SeenByTest, LinesAreWrittenShortAndWrappedAt76Characters) {
  NetNodeChain wrap, exact, over;
  for (uint16_t node = 1000; node <= 1013; ++node) wrap.append(5020, node);
  exact.append(100, 100);
  for (uint16_t node = 1000; node <= 1011; ++node) exact.append(100, node);
  over = exact;
  over.append(100, 1012);
  NetNodeChain pathEdge = exact;
  pathEdge.append(100, 12);  // 77 characters with the ^A, 76 without it
  // In netBack the net is written again when it changes back to 1. In repeat the second, equal
  // entry is written as a bare node.
  const NetNodeChain empty, short1 = chainOf({{450, 1}, {450, 2}, {451, 4}}),
                            netBack = chainOf({{1, 1}, {2, 2}, {2, 3}, {1, 4}}),
                            repeat = chainOf({{450, 1}, {450, 1}});
  const struct {
    const NetNodeChain& chain;
    NetNodeKind kind;
    const char* lines;
  } kCases[] = {
      {empty, kSeenByLines, ""},
      {short1, kSeenByLines, "SEEN-BY: 450/1 2 451/4\r"},
      {netBack, kSeenByLines, "SEEN-BY: 1/1 2/2 3 1/4\r"},
      {repeat, kPathLines, "\001PATH: 450/1 1\r"},
      {wrap, kSeenByLines,
       "SEEN-BY: 5020/1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011\r"
       "SEEN-BY: 5020/1012 1013\r"},
      {exact, kSeenByLines,  // 76 characters fit
       "SEEN-BY: 100/100 1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011\r"},
      {over, kSeenByLines,
       "SEEN-BY: 100/100 1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011\r"
       "SEEN-BY: 100/1012\r"},
      {pathEdge, kPathLines,  // the ^A counts as a character of the line
       "\001PATH: 100/100 1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011\r"
       "\001PATH: 100/12\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lines);
    std::string out;
    writeNetNodes(out, c.chain, c.kind);
    EXPECT_EQ(c.lines, out);
  }
}

// A 10,000-entry block checks that nothing is cut short and no written line passes the limit.
TEST_F(SeenByTest, TenThousandPathEntriesSurviveParsingWritingAndTheLoopCheck) {
  std::string line = "SEEN-BY: 1/1\r\001PATH:";
  for (unsigned i = 0; i < 10000; ++i)
    line += " " + std::to_string(i % 7 + 1) + "/" + std::to_string(i);
  line += "\r";
  // Entry i is (i % 7 + 1)/i, and 500 % 7 + 1 is 4, so 4/500 sits at index 500.
  our_ = {2, 4, 500, 0};  // 4/500 is in the middle of the PATH: a loop
  merge(line);
  // The count is 10001 because ours, 4/500, is appended after the last entry, 4/9999.
  ASSERT_EQ(10001u, packet().path.size());
  EXPECT_EQ(DupeState::kPathLoop, run().messages.dupeState);

  std::string written;
  writeNetNodes(written, packet().path, kPathLines);
  size_t start = 0;
  // Every line, measured up to its CR, stays within kNetNodeLineMax.
  for (size_t cr = written.find('\r'); cr != std::string::npos; cr = written.find('\r', start)) {
    EXPECT_LE(cr - start, kNetNodeLineMax);
    start = cr + 1;
  }
  NetNodeChain back;
  parseNetNodes(written, kPathLines, back, kNoSkip);
  // Writing and parsing back gives the same chain in the same order.
  EXPECT_EQ(text(packet().path), text(back));
}

TEST_F(SeenByTest, MergeChoosesTheLinksThatHaveNotSeenTheMessage) {
  links_ = {
      link({2, 5020, 2, 0}),     // in SEEN-BY
      link({2, 5020, 3, 0}),     // gets it
      link({1, 100, 1, 0}),      // another zone: SEEN-BY cannot speak for it
      link({2, 5020, 4, 0}, 1),  // passive
      link({2, 5020, 5, 1}),     // a point whose node is the last PATH entry: gets it
      link({2, 5020, 6, 0}),     // the sender of the packet
      link({2, 5020, 1, 0}),     // our own address
      link({2, 5020, 7, 0}),     // in PATH
      link({2, 5020, 3, 0}),     // listed twice, sent once
  };
  run().messages.packetOrigin = {2, 5020, 6, 0};
  merge("SEEN-BY: 5020/2 100/1\r\001PATH: 5020/7 5020/5\r");
  // 5020/2 is in SEEN-BY, 5020/4 is passive, 5020/6 is the sender, 5020/1 is ours and 5020/7 is in
  // PATH. 5020/5.1 passes because only PATH before its last entry counts. 1:100/1 passes although
  // 100/1 is in SEEN-BY, since other zones are not checked.
  EXPECT_EQ("2:5020/3.0 1:100/1.0 2:5020/5.1", text(packet().forwardTo));
  // SEEN-BY gains 5020/3 from forwardTo and ours, 5020/1; the point and 1:100/1 are not added. It
  // is then sorted.
  EXPECT_EQ("100/1 5020/1 5020/2 5020/3", text(packet().seenBy));
  // PATH keeps its order and gains ours at the end.
  EXPECT_EQ("5020/7 5020/5 5020/1", text(packet().path));
  EXPECT_EQ(DupeState::kNew, run().messages.dupeState);

  // Ours is in neither chain when links are chosen, so 2:5020/1 is sent to once EnableSelfAKAs
  // lets it through.
  run().settings.EnableSelfAKAs = true;
  merge("SEEN-BY: 5020/2 100/1\r\001PATH: 5020/7 5020/5\r");
  EXPECT_EQ("2:5020/3.0 1:100/1.0 2:5020/5.1 2:5020/1.0", text(packet().forwardTo));
}

TEST_F(SeenByTest, PointLinkIsStoppedOnlyByAnEarlierPathEntry) {
  // A point is tested only against PATH entries before the last; SEEN-BY 5020/5 never stops it.
  links_ = {link({2, 5020, 5, 1})};
  merge("SEEN-BY: 5020/5\r\001PATH: 5020/5 5020/9\r");
  // 5020/5 comes before 5020/9 here, so nothing is sent.
  EXPECT_EQ("", text(packet().forwardTo));
  merge("SEEN-BY: 5020/5\r\001PATH: 5020/9 5020/5\r");
  EXPECT_EQ("2:5020/5.1", text(packet().forwardTo));
}

TEST_F(SeenByTest, ExportedMessageIsNotSentBackToItsOrigin) {
  // For kBase the sender comes from the header origin, 2:5020/3, which leaves only 2:5020/2.
  links_ = {link({2, 5020, 2, 0}), link({2, 5020, 3, 0})};
  MessageHeader& h = run().messages.baseMessage.header;
  h.origZone = 2;
  h.origNet = 5020;
  h.origNode = 3;
  h.origPoint = 0;
  run().messages.packetOrigin = {2, 5020, 2, 0};  // only tossing looks at the packet
  merge("", MessageInstance::kBase);
  EXPECT_EQ("2:5020/2.0", text(run().messages.baseMessage.forwardTo));
  // SEEN-BY holds 5020/2 from forwardTo and ours, 5020/1; the empty input adds nothing else.
  EXPECT_EQ("5020/1 5020/2", text(run().messages.baseMessage.seenBy));
  EXPECT_EQ("5020/1", text(run().messages.baseMessage.path));
}

TEST_F(SeenByTest, OurAddressAndAddToSeenAreAddedOnce) {
  // 1:1/1 is in another zone and is left out. 450/1 and 5020/100 are added once whether or not
  // they are already present. In the third case PATH ends with 450/1, so ours is appended again
  // after it.
  run().settings.AddToSeen = {link({2, 5020, 100, 0}), link({1, 1, 1, 0}), link({2, 450, 1, 0})};
  static const struct {
    const char* text;
    const char* seenBy;
    const char* path;
  } kCases[] = {
      {"", "450/1 5020/1 5020/100", "5020/1"},
      {"SEEN-BY: 450/1 5020/1\r\001PATH: 5020/1\r", "450/1 5020/1 5020/100", "5020/1"},
      {"SEEN-BY: 450/1\r\001PATH: 5020/1 450/1\r", "450/1 5020/1 5020/100", "5020/1 450/1 5020/1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    merge(c.text);
    EXPECT_EQ(c.seenBy, text(packet().seenBy));
    EXPECT_EQ(c.path, text(packet().path));
  }
  our_ = {2, 5020, 1, 5};  // a point adds nothing of its own
  merge("SEEN-BY: 450/1\r");
  // SEEN-BY still gets AddToSeen's 5020/100. PATH stays empty because the input had none.
  EXPECT_EQ("450/1 5020/100", text(packet().seenBy));
  EXPECT_EQ("", text(packet().path));
}

// Ours first in PATH is a loop; ours last is not. DupeLookPath off, a point AKA, or an exported
// message each leave kNew.
TEST_F(SeenByTest, OurAddressInsideThePathIsALoop) {
  static const struct {
    const char* path;
    bool dupeLookPath;
    uint16_t ourPoint;
    MessageInstance which;
    DupeState state;
  } kCases[] = {
      {"5020/1 5020/9", true, 0, MessageInstance::kPacket, DupeState::kPathLoop},
      // at the end it is only the last hop
      {"5020/9 5020/1", true, 0, MessageInstance::kPacket, DupeState::kNew},
      {"5020/1 5020/9", false, 0, MessageInstance::kPacket, DupeState::kNew},
      {"5020/1 5020/9", true, 1, MessageInstance::kPacket, DupeState::kNew},
      {"5020/1 5020/9", true, 0, MessageInstance::kBase, DupeState::kNew},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    run().settings.DupeLookPath = c.dupeLookPath;
    our_.point = c.ourPoint;
    // dupeState is reset before each case because the merge only ever sets kPathLoop.
    run().messages.dupeState = DupeState::kNew;
    merge(std::string("SEEN-BY: 5020/9\r\001PATH: ") + c.path + "\r", c.which);
    EXPECT_EQ(c.state, run().messages.dupeState);
  }
}

TEST_F(SeenByTest, LoopIsLoggedAboveLevelTen) {
  const auto dir = testing::freshDirectory(testing::currentTestName());
  run().settings.LogFile = (dir / "quendal.log").string();
  // The line is logged only above level 10, and 11 is the lowest level that logs it.
  run().settings.LogLevel = 11;
  merge("SEEN-BY: 5020/9\r\001PATH: 5020/1 5020/9\r");
  EXPECT_NE(std::string::npos,
            testing::readFileBytes(dir / "quendal.log")
                .find("Path loop detected. Our AKA - 2:5020/1.0, found in path - 5020/1"));
}

// Equal entries stay side by side, and net decides first, so 0/65535 comes before 65535/0.
TEST_F(SeenByTest, SortOrdersByNetThenNodeAndKeepsRepeats) {
  NetNodeChain chain = chainOf({{451, 1}, {450, 2}, {450, 1}, {450, 2}, {0, 65535}, {65535, 0}});
  sortNetNodes(chain);
  EXPECT_EQ("0/65535 450/1 450/2 450/2 451/1 65535/0", text(chain));
}

// After the merge, forwardTo holds 2:5020/3, 2:5020/5.1, 1:100/1 and 3:50/2, and SEEN-BY is 5020/1
// 2 3 9.
TEST_F(SeenByTest, EachLinkGetsTheLinesMeantForIt) {
  links_ = {link({2, 5020, 3, 0}), link({2, 5020, 2, 0}), link({2, 5020, 4, 0}, 1),
            link({2, 5020, 5, 1}), link({1, 100, 1, 0}),  link({3, 50, 2, 0}),
            link({3, 50, 3, 0}, 1)};
  run().settings.TinySeenBys = {link({2, 5020, 3, 0})};
  ZoneGateRule gate;
  gate.gate = link({3, 50, 2, 0});
  gate.seenBy = {{50, 1}, {50, 9}};
  run().settings.ZoneGate = {gate};
  merge("SEEN-BY: 5020/2 5020/9\r\001PATH: 5020/9\r");

  // The tiny lines for 2:5020/3 hold ours plus the non-passive node links in zone 2, 5020/2 and
  // 5020/3; the passive 5020/4 and the point are left out. 2:5020/5.1 gets the full chains. The
  // zone-3 gate gets the rule's SEEN-BY, plus PATH with PreservePath.
  static const struct {
    FtnAddress link;
    bool preservePath;
    const char* lines;
  } kCases[] = {
      {{2, 5020, 3, 0}, false, "SEEN-BY: 5020/1 2 3\r\001PATH: 5020/1\r"},  // tiny
      {{2, 5020, 5, 1}, false, "SEEN-BY: 5020/1 2 3 9\r\001PATH: 5020/9 1\r"},
      {{1, 100, 1, 0}, false, ""},  // another zone without a ZoneGate rule
      {{1, 100, 1, 0}, true, "\001PATH: 5020/9 1\r"},
      {{3, 50, 2, 0}, false, "SEEN-BY: 50/1 9\r"},
      {{3, 50, 2, 0}, true, "SEEN-BY: 50/1 9\r\001PATH: 5020/9 1\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.link));
    run().settings.PreservePath = c.preservePath;
    std::string out;
    writeControlFor(run(), out, c.link, MessageInstance::kPacket, {our_, links_});
    EXPECT_EQ(c.lines, out);
  }

  // A DomainGate rule with flag S rebuilds both for the gate's zone, passive links included.
  const DomainGateSeenBy domainGate{{2, 5020, 1, 0}, {3, 50, 1, 0}};
  std::string out;
  // SEEN-BY is rebuilt from the packet origin 5020/1 and both zone-3 links, the passive 50/3
  // included, and sorted to 50/2 50/3 5020/1. PATH holds only the gate AKA, 50/1.
  writeControlFor(run(), out, {3, 50, 2, 0}, MessageInstance::kPacket, {our_, links_}, &domainGate);
  EXPECT_EQ("SEEN-BY: 50/2 3 5020/1\r\001PATH: 50/1\r", out);
}

// Random blocks are glued from pieces that include partial entries, stray words, LFs and oversized
// numbers.
TEST_F(SeenByTest, ArbitraryBlocksNeverBreakTheMerge) {
  static const char* const kPieces[] = {"SEEN-BY: ", "\001PATH: ", "5020/1",  "5020/",
                                        "/",         "1",          " ",       "\r",
                                        "\n",        "x",          "SEEN-BY", "65536/70000"};
  links_ = {link({2, 5020, 2, 0}), link({2, 5020, 3, 1}), link({1, 1, 1, 0})};
  uint32_t seed = 777;
  // A linear congruential generator with a fixed seed, so every run sees the same 3000 blocks.
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int round = 0; round < 3000; ++round) {
    std::string block = "SEEN-BY: ";
    const unsigned pieces = next() % 60;
    for (unsigned i = 0; i < pieces; ++i) block += kPieces[next() % std::size(kPieces)];
    // The rounds alternate between tossing and exporting.
    const MessageInstance which = round % 2 ? MessageInstance::kBase : MessageInstance::kPacket;
    merge(block, which);
    const MessageBuffer& m = run().messages.instance(which);
    // Our AKA 2:5020/1.0 is a node, so the merge adds 5020/1 whatever the block holds.
    EXPECT_TRUE(m.seenBy.contains(5020, 1));  // ours is always there
    std::string lines;
    writeNetNodes(lines, m.seenBy, kSeenByLines);
    NetNodeChain back;
    parseNetNodes(lines, kSeenByLines, back, kNoSkip);
    // Whatever was parsed, the written lines parse back to the same sorted chain.
    EXPECT_EQ(text(m.seenBy), text(back));
  }
}

}  // namespace
}  // namespace quendal
