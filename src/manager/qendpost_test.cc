// The posting file reader: the schedules, the fields of an entry, which entries are due in each
// mode, and the files it refuses.
#include "manager/qendpost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "driver/runstate.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::readFileBytes;
using testing::writeFileBytes;

// Weekday 1 is Monday (0 is Sunday); 15 is the day of the month.
constexpr PostDay kMonday15{1, 15};

// Weekly lists mix names and numbers: with "Mon" and "5", Monday and Friday are due and Tuesday is
// not. kDailyOnly drops every Weekly and Monthly case. An unknown schedule, a schedule with no
// days and an empty word list are never due.
TEST(PostSchedule, WhenWordsMakeAnEntryDueOnTheirDays) {
  static const struct {
    std::vector<std::string> words;
    PostMode mode;
    PostDay day;
    bool due;
  } kCases[] = {
      {{"Daily"}, PostMode::kOnceADay, kMonday15, true},
      {{"daily"}, PostMode::kDailyOnly, kMonday15, true},
      {{"Weekly", "Mon", "5"}, PostMode::kOnceADay, {1, 3}, true},
      {{"Weekly", "Mon", "5"}, PostMode::kOnceADay, {5, 3}, true},
      {{"Weekly", "Mon", "5"}, PostMode::kOnceADay, {2, 3}, false},
      {{"Weekly", "monday"}, PostMode::kForced, {1, 3}, true},  // first three letters count
      {{"Weekly", "Mo"}, PostMode::kForced, {1, 3}, false},
      {{"Weekly", "8"}, PostMode::kOnceADay, {1, 3}, true},  // days are taken modulo 7
      {{"Weekly", "0"}, PostMode::kOnceADay, {0, 3}, true},
      {{"Weekly", "Mon"}, PostMode::kDailyOnly, {1, 3}, false},
      {{"Monthly", "1", "15"}, PostMode::kOnceADay, kMonday15, true},
      {{"Monthly", "1", "16"}, PostMode::kOnceADay, kMonday15, false},
      {{"Monthly", "15"}, PostMode::kDailyOnly, kMonday15, false},
      {{"Yearly", "15"}, PostMode::kOnceADay, kMonday15, false},
      {{"Weekly"}, PostMode::kOnceADay, kMonday15, false},
      {{}, PostMode::kOnceADay, kMonday15, false},
  };
  for (const auto& c : kCases) {
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    // The failure message names the words and the day of the failing case.
    EXPECT_EQ(c.due, isScheduledToday(c.words, c.mode, c.day))
        << shown << "on weekday " << c.day.weekday << ", day " << c.day.monthDay;
  }
}

class PostingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDirectory(testing::currentTestName());
    run().settings.LogFile = (dir_ / "quendal.log").string();
    // Level 9, so the level-2 skip messages reach the log.
    run().settings.LogLevel = 9;
  }
  RunState& run() { return t_.run; }
  // Writes text as post.cfg, replacing the previous one, and reads it as the given mode would on
  // that day.
  std::optional<std::vector<PostEntry>> read(const std::string& text,
                                             PostMode mode = PostMode::kOnceADay,
                                             PostDay day = kMonday15) {
    const fs::path file = dir_ / "post.cfg";
    writeFileBytes(file, text);
    return readPostingFile(run(), file.string(), mode, day);
  }
  std::string log() const {
    // Empty when nothing was ever logged.
    return fs::exists(dir_ / "quendal.log") ? readFileBytes(dir_ / "quendal.log") : "";
  }

  testing::TestRun t_;
  fs::path dir_;
};

// Covers every keyword in one entry. "Pvt" and "Hld" become bits, while "Dir", "IMM" and a second
// "dir" give two kludge words. "not-an-address" leaves Nobody without an address, and the quoted
// origin drops "and more".
TEST_F(PostingFileTest, AnEntryKeepsEveryFieldOfItsLines) {
  const auto entries = read(
      "; rules of the area\r\n"
      "When Daily\r\n"
      "Area NETMAIL\r\n"
      "From \"Area Robot\" 2:5020/100.5\r\n"
      "To \"John Smith\" 2:5020/1\r\n"
      "To Jane 2:5020/2\r\n"
      "To Nobody not-an-address\r\n"
      "Subj \"Rules of @area\"\r\n"
      "Flags Pvt Dir IMM Hld dir\r\n"
      "TearLine \"My tear\"\r\n"
      "Origin \"Quoted origin\" and more\r\n"
      "Text rules.txt KILL\r\n");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(1u, entries->size());
  const PostEntry& e = entries->front();
  EXPECT_EQ("NETMAIL", e.areaTag);
  EXPECT_EQ("Area Robot", e.fromName);
  ASSERT_TRUE(e.fromAddress.has_value());
  EXPECT_EQ((FtnAddress{2, 5020, 100, 5}), *e.fromAddress);
  ASSERT_EQ(3u, e.recipients.size());
  EXPECT_EQ("John Smith", e.recipients[0].name);
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), e.recipients[0].address);
  EXPECT_EQ("Jane", e.recipients[1].name);
  EXPECT_EQ((FtnAddress{2, 5020, 2, 0}), e.recipients[1].address);
  EXPECT_FALSE(e.recipients[2].address.has_value());
  EXPECT_EQ("Rules of @area", e.subject);
  // Pvt is 0x0001 and Hld is 0x0200.
  EXPECT_EQ(0x0001 | 0x0200, e.attributes);
  EXPECT_EQ((std::vector<std::string>{"DIR", "IMM"}), e.flagWords);
  EXPECT_EQ("My tear", e.tearLine);
  EXPECT_EQ("Quoted origin", e.origin);
  EXPECT_EQ("rules.txt", e.textPath);
  EXPECT_TRUE(e.killText);
  EXPECT_EQ(12u, e.line);
}

// An unquoted origin keeps its inner spaces. A 100-character origin is cut to 80, a subject to 71
// and a From name to 35.
TEST_F(PostingFileTest, AnUnquotedOriginIsTheRestOfTheLineAndLongTextsAreCut) {
  const auto entries = read("When Daily\r\nArea A\r\nOrigin  The best   node\r\nText t\r\n"
                            "When Daily\r\nArea B\r\nOrigin " + std::string(100, 'o') +
                            "\r\nSubj " + std::string(100, 's') + "\r\nFrom " +
                            std::string(50, 'f') + "\r\nText t\r\n");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(2u, entries->size());
  EXPECT_EQ("The best   node", (*entries)[0].origin);
  // Without a TearLine line the field is an empty optional, not an empty string.
  EXPECT_FALSE((*entries)[0].tearLine.has_value());
  EXPECT_FALSE((*entries)[0].killText);
  EXPECT_EQ(std::string(80, 'o'), (*entries)[1].origin);
  EXPECT_EQ(std::string(71, 's'), (*entries)[1].subject);
  EXPECT_EQ(std::string(35, 'f'), (*entries)[1].fromName);
}

// Three entries: one without "When", a daily one and a weekly one for Tuesday.
const char* const kThreeEntries =
    "Area FIRST\r\nText a.txt\r\n"
    "When Daily\r\nArea SECOND\r\nText b.txt\r\n"
    "When Weekly Tue\r\nArea THIRD\r\nText c.txt\r\n";

// FIRST has no "When", so only the report posts it. THIRD is due only on weekday 2, Tuesday, and
// kDailyOnly drops it even then. kForced reads the file exactly like kOnceADay.
TEST_F(PostingFileTest, EachModePostsTheEntriesItMakesDue) {
  static const struct {
    PostMode mode;
    PostDay day;
    std::vector<std::string> areas;
  } kCases[] = {
      {PostMode::kOnceADay, {1, 1}, {"SECOND"}},
      {PostMode::kOnceADay, {2, 1}, {"SECOND", "THIRD"}},
      {PostMode::kForced, {2, 1}, {"SECOND", "THIRD"}},
      {PostMode::kDailyOnly, {2, 1}, {"SECOND"}},
      // The report ignores "When": every "Area" starts an entry of its own.
      {PostMode::kCreatedAreas, {1, 1}, {"FIRST", "SECOND", "THIRD"}},
  };
  for (const auto& c : kCases) {
    const auto entries = read(kThreeEntries, c.mode, c.day);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> areas;
    for (const PostEntry& e : *entries) areas.push_back(e.areaTag);
    EXPECT_EQ(c.areas, areas) << "mode " << static_cast<int>(c.mode) << " weekday "
                              << c.day.weekday;
  }
}

TEST_F(PostingFileTest, AWhenAfterTheAreaOrATextWithoutAreaPostsNothing) {
  const auto entries = read("Area A\r\nWhen Daily\r\nText a.txt\r\n"
                            "When Daily\r\nArea B\r\nText\r\n");
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
  EXPECT_NE(std::string::npos, log().find("line 3 of")) << log();
  EXPECT_NE(std::string::npos, log().find("line 6 of")) << log();
}

// An entry switched off by a "When" for another day ends at its own "Text" line: the next
// "When Daily" must not post its area with the following entry's text.
TEST_F(PostingFileTest, ATextLineEndsAnEntryThatIsNotDue) {
  // On a Monday the weekly "When" switches entry A off, and its "Text" line then clears it. The
  // second entry has no "Area" of its own, so it is skipped too.
  const auto entries = read("When Daily\r\nArea A\r\nWhen Weekly Tue\r\nText a.txt\r\n"
                            "When Daily\r\nText b.txt\r\n");
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

TEST_F(PostingFileTest, UnknownKeywordsAreReportedAndSkipped) {
  const auto entries = read("When Daily\r\nArea A\r\nColour red\r\n\r\n;Text x\r\nText a.txt\r\n");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(1u, entries->size());
  EXPECT_EQ("a.txt", entries->front().textPath);
  const std::string expected =
      "Incorrect keyword Colour in " + (dir_ / "post.cfg").string() + " (line 3)\r\n";
  EXPECT_NE(std::string::npos, t_.console.find(expected)) << t_.console;
}

// Each file is refused before any of its lines is read, with a log line that names the path and
// the problem.
TEST_F(PostingFileTest, AnUnusableFileIsLoggedAndPostsNothing) {
  static const struct {
    const char* name;
    std::string bytes;  // "-" : no file
    const char* logged;
  } kCases[] = {
      {"missing", "-", "is missing"},
      {"empty", "", "is empty"},
      {"with-nul", std::string("When Daily\r\n\0Area A\r\nText a\r\n", 29), "is not a text file"},
      {"controls", "When\x02\x03\x04\x05\x06\x07\x08 Daily\r\nText", "is not a text file"},
      {"huge", std::string(kMaxPostFileSize + 1, ' '), "is larger than 1 MiB"},
  };
  // The "missing" file is never written. The huge file is one byte over the limit and is refused
  // by size alone. "controls" holds seven control characters in 23 bytes.
  for (const auto& c : kCases) {
    const fs::path file = dir_ / c.name;
    if (c.bytes != "-") writeFileBytes(file, c.bytes);
    // kForced is used so that the result does not depend on the day.
    EXPECT_FALSE(readPostingFile(run(), file.string(), PostMode::kForced, kMonday15).has_value())
        << c.name;
    EXPECT_NE(std::string::npos, log().find("posting file " + file.string() + " " + c.logged))
        << c.name << "\n" << log();
  }
}

}  // namespace
}  // namespace quendal
