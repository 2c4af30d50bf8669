// Tests of the configuration rewriting: EchoArea lines changed for a link, Link lines rebuilt,
// every other byte kept, and the files read back by the configuration reader.
#include "manager/areachange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/qendset.h"
#include "manager/configfile.h"
#include "manager/linkrewrite.h"
#include "squish/qendsqd.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::currentTestName;
using testing::exitStatusOf;
using testing::freshDirectory;
using testing::readFileBytes;
using testing::TestRun;
using testing::writeFileBytes;

const std::string kSep(1, platform::pathSeparator());

// A node with two downlinks: 2:5020/1 may have groups A and B (B read-only), 2:5020/2 only A.
const std::string kLinks =
    "Address 2:5020/100\r\n"
    "Link 2:5020/1 #secret $AB $-B\r\n"
    "LinkManager 2:5020/2 #pw2 $A\r\n";

// Each test gets a fresh directory named after the test. Its quendal.cfg is the main
// configuration, and the directory also serves as the program directory of every run the fixture
// loads.
struct AreaChangeTest : ::testing::Test {
  void SetUp() override {
    dir_ = freshDirectory(currentTestName());
    base_ = dir_.string() + kSep;
    // An empty compress.cfg is written into what becomes the program directory, before any run is
    // loaded.
    writeFileBytes(dir_ / "compress.cfg", "");
  }
  // A run that a test left loaded is ended here, so the next test starts without one.
  void TearDown() override { unload(); }

  // Loads quendal.cfg (and whatever it includes) into a fresh run.
  RunState& load() {
    // Any earlier run is ended first, so each load reads the files as they are on disk now. This
    // is how linksOf sees what a rewrite wrote.
    unload();
    t_ = std::make_unique<TestRun>();
    t_->run.programDir = base_;
    t_->run.configName = base_ + "quendal.cfg";
    loadConfiguration(t_->run);
    return t_->run;
  }
  void unload() {
    // The run is ended through fatalExit with Reason::kNormal, called under exitStatusOf.
    if (t_) exitStatusOf([&] { fatalExit(t_->run, Reason::kNormal); });
    t_.reset();
  }

  // The result of findLink is dereferenced unchecked, so a must be a link of the loaded
  // configuration (kOne or kTwo with kLinks).
  const LinkEntry& link(RunState& run, const FtnAddress& a) { return *findLink(run, a); }
  // The forward requests of the last apply call; they are cleared at the start of each call.
  std::vector<ForwardRequest> forwards_;

  // The report of one request of link a with the given changes.
  std::string apply(const FtnAddress& a,
                    const std::vector<std::tuple<std::string, ChangeAction, bool>>& changes) {
    // Each request works on a freshly loaded run, so it sees the results of earlier requests of
    // the same test.
    RunState& run = load();
    ChangeQueue queue;
    for (const auto& [tag, action, silent] : changes) queueAreaChange(queue, tag, action, silent);
    // The link is both the address changed and the rights checked: a link asking for itself.
    const ChangeRequester requester{a, link(run, a)};
    forwards_.clear();
    return applyAreaChanges(run, requester, queue, forwards_);
  }

  // The links of area tag as the configuration reader reads them now.
  std::vector<AddressEntry> linksOf(const std::string& tag) {
    RunState& run = load();
    const int position = findAreaPosition(run, tag);
    EXPECT_GE(position, 0) << tag;
    // A missing area fails the expectation above and gives no links, so callers that assert on the
    // links stop there instead of indexing a bad position.
    if (position < 0) return {};
    return readAreaRecord(run, areaIndexAt(run.areas, static_cast<size_t>(position)).recordOffset)
        .links;
  }

  std::string config() { return readFileBytes(dir_ / "quendal.cfg"); }

  fs::path dir_;
  std::string base_;
  std::unique_ptr<TestRun> t_;
};

// The two links of kLinks. kOne may have groups A and B (B read-only), kTwo only group A.
constexpr FtnAddress kOne{2, 5020, 1, 0}, kTwo{2, 5020, 2, 0};
constexpr auto kAdd = ChangeAction::kAdd, kRemove = ChangeAction::kRemove,
               kPassive = ChangeAction::kPassive, kActive = ChangeAction::kActive;

// The lower-case tag is queued as R50.SYSOP at position 0. The upper-case one meets it there
// regardless of case, so the size stays 2; it takes kRemove and silent, and it loses found. An
// empty tag adds nothing, and a 200-character tag is cut to 59.
TEST(ChangeQueueTest, ALaterChangeOfTheSameTagReplacesTheEarlierOne) {
  ChangeQueue queue;
  queue.queue("r50.sysop", kAdd, false);
  queue.queue("OTHER", kAdd, true);
  queue.changes()[0].found = true;
  queue.queue("R50.SYSOP", kRemove, true);
  ASSERT_EQ(2u, queue.changes().size());
  EXPECT_EQ("R50.SYSOP", queue.changes()[0].tag);
  EXPECT_EQ(kRemove, queue.changes()[0].action);
  EXPECT_TRUE(queue.changes()[0].silent);
  EXPECT_FALSE(queue.changes()[0].found);
  queue.queue("", kAdd, false);
  queue.queue(std::string(200, 'X'), kAdd, false);
  ASSERT_EQ(3u, queue.changes().size());
  EXPECT_EQ(PendingChange::kTagMax, queue.changes()[2].tag.size());
}

// A run of line-end characters is one end, so "\r\n\r\n" stays with "a b" and no empty line
// appears. The five lines are "a b", "; comment", "c" (end "\r\r"), "d" (end ^Z) and "e", whose
// end is empty because the text stops there.
TEST(ConfigFileTest, LinesAndTheirEndsComeBackByteForByte) {
  const std::string text =
      "a b\r\n\r\n; comment\nc\r\rd\x1A"
      "e";
  const std::vector<ConfigLine> lines = splitConfigLines(text);
  EXPECT_EQ(text, joinConfigLines(lines));
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("a b", lines[0].text);
  EXPECT_EQ("\r\n\r\n", lines[0].end);
  EXPECT_EQ("e", lines[4].text);
  EXPECT_EQ("", lines[4].end);
}

// A quote inside a token is kept and the token stops at the closing quote: ~"John Smith gives
// ~"John Smith. A leading quote is dropped. After a ";" a quote is an ordinary character, so ;x"y
// runs to the end. The first token begins after the two spaces.
TEST(ConfigFileTest, TokensFollowTheConfigurationReader) {
  const std::vector<ConfigToken> tokens =
      tokenizeConfigLine("  Link\t2:5020/1 ~\"John Smith\" \"quoted word\" a\"b c\" ;x\"y");
  std::vector<std::string> values;
  for (const ConfigToken& t : tokens) values.emplace_back(t.value);
  EXPECT_EQ((std::vector<std::string>{"Link", "2:5020/1", "~\"John Smith", "quoted word", "a\"b c",
                                      ";x\"y"}),
            values);
  EXPECT_EQ(2u, tokens[0].begin);
}

// Only the first "." of the file name counts: "areas.inc.old" gives "areas.bak". The "." of
// "my.dir" is ignored, and the temporary name only swaps the last character.
TEST(ConfigFileTest, BackupNamesReplaceTheExtensionOfTheFileName) {
  EXPECT_EQ("quendal.bak", backupName("quendal.cfg"));
  EXPECT_EQ("areas.bak", backupName("areas.inc.old"));
  EXPECT_EQ("noext.bak", backupName("noext"));
  const std::string dotted = std::string("my.dir") + kSep + "areas";
  EXPECT_EQ(dotted + ".bak", backupName(dotted));
  EXPECT_EQ("quendal.cf_", rewriteTempName("quendal.cfg"));
}

// Each case rewrites one EchoArea line for 2:5020/1. Group B is read-only for it, so its add is
// written as -X2:5020/1. Passive and active toggle Y and keep X. A lower-case -y is read as
// passive. An empty expected report means the heading alone.
TEST_F(AreaChangeTest, EachActionChangesOnlyTheLinkTokenAndReportsIt) {
  static const struct {
    const char* line;     // the EchoArea line before
    ChangeAction action;  // for 2:5020/1, not silent
    const char* after;    // the line after
    const char* report;   // the report line
  } kCases[] = {
      {"EchoArea T base/t -$gA 2:5020/3", kAdd, "EchoArea T base/t -$gA 2:5020/3 2:5020/1",
       "Area T added"},
      {"EchoArea T base/t -$gB 2:5020/3", kAdd, "EchoArea T base/t -$gB 2:5020/3 -X2:5020/1",
       "Area T added"},
      {"EchoArea T base/t -$gA 2:5020/1", kAdd, nullptr, "Area T already connected for You"},
      {"EchoArea T base/t -$gA 2:5020/3 2:5020/1 2:5020/4", kRemove,
       "EchoArea T base/t -$gA 2:5020/3 2:5020/4", "Area T deleted"},
      {"EchoArea T base/t -$gA 2:5020/3", kRemove, nullptr, "Area T is not connected for You"},
      {"EchoArea T base/t -$gA 2:5020/1", kPassive, "EchoArea T base/t -$gA -Y2:5020/1",
       "Area T passivated"},
      {"EchoArea T base/t -$gA -y2:5020/1", kPassive, nullptr, "Area T is already passive for You"},
      {"EchoArea T base/t -$gA -XY2:5020/1", kActive, "EchoArea T base/t -$gA -X2:5020/1",
       "Area T activated"},
      {"EchoArea T base/t -$gA 2:5020/1", kActive, nullptr, "Area T is already active for You"},
      {"EchoArea T base/t -$gA 2:5020/3", kPassive, nullptr, ""},
      {"EchoArea T base/t -$gC 2:5020/3", kAdd, nullptr, "Area T is not available for You"},
      {"EchoArea T base/t -$gA -Z2:5020/1", kRemove, nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::string before = kLinks + "; areas\r\n" + c.line + "\r\nEchoArea U base/u\r\n";
    writeFileBytes(dir_ / "quendal.cfg", before);
    // The old backup is removed so that its presence afterwards shows whether the file was
    // replaced.
    fs::remove(dir_ / "quendal.bak");
    const std::string report = apply(kOne, {{"t", c.action, false}});
    // The heading always comes first; a report line adds its own CRLF only when there is one.
    EXPECT_EQ("Report of areas add/remove\r\n\r\n" + std::string(c.report) +
                  (*c.report != 0 ? "\r\n" : ""),
              report);
    // No expected line means the file must keep every byte, and the untouched file gets no backup.
    if (c.after == nullptr) {
      EXPECT_EQ(before, config());
      EXPECT_FALSE(fs::exists(dir_ / "quendal.bak"));
    } else {
      EXPECT_EQ(kLinks + "; areas\r\n" + c.after + "\r\nEchoArea U base/u\r\n", config());
      EXPECT_EQ(before, readFileBytes(dir_ / "quendal.bak"));
    }
  }
}

// T (group C) is not open and U is already connected. Silent changes say nothing of either, so
// only the add of V is reported.
TEST_F(AreaChangeTest, SilentChangesReportOnlyWhatTheyDid) {
  writeFileBytes(dir_ / "quendal.cfg", kLinks +
                                           "EchoArea T base/t -$gC\r\n"
                                           "EchoArea U base/u -$gA 2:5020/1\r\n"
                                           "EchoArea V base/v -$gA\r\n");
  EXPECT_EQ("Report of areas add/remove\r\n\r\nArea V added\r\n",
            apply(kOne, {{"T", kAdd, true}, {"U", kAdd, true}, {"V", kAdd, true}}));
}

// The unknown tag comes back upper-cased in the report, and the file stays byte for byte.
TEST_F(AreaChangeTest, UnknownTagsAreReportedNotFoundAndNothingIsWritten) {
  const std::string before = kLinks + "EchoArea T base/t -$gA\r\n";
  writeFileBytes(dir_ / "quendal.cfg", before);
  EXPECT_EQ("Report of areas add/remove\r\n\r\nArea NOPE not found\r\n",
            apply(kOne, {{"nope", kAdd, false}}));
  EXPECT_EQ(before, config());
}

// The main file is passed before the include, so LAST is reported before INC although INC was
// queued first. The include keeps its LF ends, and its backup is areas.bak beside it.
TEST_F(AreaChangeTest, ChangesReachTheIncludeFileThatHoldsTheArea) {
  const std::string main = kLinks +
                           "EchoArea MAIN base/m -$gA\r\nInclude areas.inc\r\nEchoArea "
                           "LAST base/l -$gA\n";
  const std::string include = "EchoArea INC base/i -$gA 2:5020/3\n\nEchoArea OTHER base/o\n";
  writeFileBytes(dir_ / "quendal.cfg", main);
  writeFileBytes(dir_ / "areas.inc", include);
  EXPECT_EQ("Report of areas add/remove\r\n\r\nArea LAST added\r\nArea INC added\r\n",
            apply(kOne, {{"INC", kAdd, false}, {"LAST", kAdd, false}}));
  EXPECT_EQ(kLinks +
                "EchoArea MAIN base/m -$gA\r\nInclude areas.inc\r\nEchoArea "
                "LAST base/l -$gA 2:5020/1\n",
            config());
  EXPECT_EQ("EchoArea INC base/i -$gA 2:5020/3 2:5020/1\n\nEchoArea OTHER base/o\n",
            readFileBytes(dir_ / "areas.inc"));
  EXPECT_EQ(include, readFileBytes(dir_ / "areas.bak"));
  // Read back, the added link follows the existing 2:5020/3.
  const std::vector<AddressEntry> links = linksOf("INC");
  ASSERT_EQ(2u, links.size());
  EXPECT_EQ(kOne, links[1].address);
}

// In the first case, removing 2:5020/1 would make the "3" after it continue from 2:463/3, so it is
// written in full as 2:5020/3. U's "7" still follows 2:5020/3 and stays. In the second case, U's
// "7" followed 2:5020/1; after the removal T ends at 2:463/3, so "7" is written as 2:5020/7. The
// "8" after it keeps its meaning unchanged.
TEST_F(AreaChangeTest, ShortAddressFormsKeepTheirMeaning) {
  // A short form continues from the address read before it, also from the line above.
  static const struct {
    const char* before;
    const char* after;
  } kCases[] = {
      {"EchoArea T base/t -$gA 2:463/3 2:5020/1 3\r\nEchoArea U base/u -$gA 7\r\n",
       "EchoArea T base/t -$gA 2:463/3 2:5020/3\r\nEchoArea U base/u -$gA 7\r\n"},
      {"EchoArea T base/t -$gA 2:463/3 2:5020/1\r\nEchoArea U base/u -$gA 7 8\r\n",
       "EchoArea T base/t -$gA 2:463/3\r\nEchoArea U base/u -$gA 2:5020/7 8\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.before);
    writeFileBytes(dir_ / "quendal.cfg", kLinks + c.before);
    EXPECT_EQ("Report of areas add/remove\r\n\r\nArea T deleted\r\n",
              apply(kOne, {{"T", kRemove, false}}));
    EXPECT_EQ(kLinks + c.after, config());
    const std::vector<AddressEntry> links = linksOf("U");
    ASSERT_FALSE(links.empty());
    // U's first link reads back as 2:5020/7 both times.
    EXPECT_EQ((FtnAddress{2, 5020, 7, 0}), links[0].address);
  }
}

// The change to each line must read back through the configuration reader. A becomes active, B
// gets its read-only X, and C's short "4" is still 2:5020/4 after 2:5020/1 is gone.
TEST_F(AreaChangeTest, WhatIsWrittenReadsBackToTheSameLinks) {
  writeFileBytes(dir_ / "quendal.cfg", kLinks +
                                           "EchoArea A base/a -$gA 2:5020/3 -y2:5020/1\r\n"
                                           "EchoArea B base/b -$gB 2:5020/3\r\n"
                                           "EchoArea C base/c -$gA 2:5020/1 4\r\n");
  apply(kOne, {{"A", kActive, false}, {"B", kAdd, false}, {"C", kRemove, false}});
  const auto summary = [](const std::vector<AddressEntry>& links) {
    std::string s;
    for (const AddressEntry& l : links)
      s += formatAddress(l.address) + (l.opt1 ? "X" : "") + (l.opt2 ? "Y" : "") + " ";
    return s;
  };
  EXPECT_EQ("2:5020/3.0 2:5020/1.0 ", summary(linksOf("A")));
  EXPECT_EQ("2:5020/3.0 2:5020/1.0X ", summary(linksOf("B")));
  EXPECT_EQ("2:5020/4.0 ", summary(linksOf("C")));
}

// The loaded entry carries groups C, which the rebuilt line shows. Only the first line for
// 2:5020/2 is rebuilt, keeping its LF end; the Link line after it stays as it was.
TEST_F(AreaChangeTest, LinkLinesAreRebuiltInTheirFixedOrder) {
  writeFileBytes(dir_ / "quendal.cfg",
                 "Address 2:5020/100\r\n"
                 "LinkManager 2:5020/2 +H &ZIP $AB #pw2\n"
                 "Link 2:5020/2 $C\r\n"
                 "; end\r\n");
  RunState& run = load();
  LinkEntry& entry = *findLink(run, kTwo);
  entry.packer = "ARJ";
  entry.maxPacket = 100 * 1024;
  entry.given |= kGivenSizeLimit;
  EXPECT_TRUE(rewriteLinkLines(run, entry));
  EXPECT_EQ(
      "Address 2:5020/100\r\n"
      "LinkManager 2:5020/2.0 102400 #pw2 $C &ARJ +H \n"
      "Link 2:5020/2 $C\r\n"
      "; end\r\n",
      config());
  // A second change of the same run reaches the file too.
  entry.hold = -1;
  EXPECT_TRUE(rewriteLinkLines(run, entry));
  EXPECT_NE(std::string::npos, config().find("LinkManager 2:5020/2.0 102400 #pw2 $C &ARJ -H \n"));
  // A fresh load reads the rebuilt line back. LinkManager gives managerRight 1.
  RunState& again = load();
  const LinkEntry& back = *findLink(again, kTwo);
  EXPECT_EQ(1, back.managerRight);
  EXPECT_EQ("pw2", back.managerPassword);
  EXPECT_EQ(102400u, back.maxPacket);
  EXPECT_EQ("ARJ", back.packer);
  EXPECT_EQ(-1, back.hold);
}

// With no given bits, only the keyword and the full address with its point are written, each
// followed by a space. The size 5 appears with the archive limit as "5,7". Bundle naming -2 is -X,
// and sendRules -1 adds " -D" without any given bit.
TEST(LinkLineTest, OnlyGivenOptionsAreWritten) {
  LinkEntry link;
  link.address.address = {2, 5020, 9, 1};
  link.maxPacket = 5;
  link.packer = "ZIP";
  link.hold = 1;
  EXPECT_EQ("Link 2:5020/9.1 ", buildLinkLine(link));
  link.given = kGivenSizeLimit | kGivenArchiveLimit | kGivenSysopName | kGivenPacketPassword |
               kGivenUplink | kGivenBundleNaming | kGivenBoxStyle | kGivenPasswordSend |
               kGivenPasswordCheck;
  link.maxArchive = 7;
  link.sysopName = "A B";
  link.packetPassword = "PKT";
  link.uplink = 1;
  link.bundleNaming = -2;
  link.boxStyle = 1;
  link.setBoxPrefix("bx");
  link.sendRules = -1;
  EXPECT_EQ("Link 2:5020/9.1 ~\"A B\" 5,7 ?PKT -X +U ^1bx @3 -D", buildLinkLine(link));
}

}  // namespace
}  // namespace quendal
