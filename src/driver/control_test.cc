// The exit routine, the log format, the totals line and the BadLog file.
#include "driver/control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::exitStatusOf;
using testing::readFileBytes;

// Each test gets a fresh directory named after it, and programDir points into that directory with
// a trailing slash. The BadLog test shows that a bare name such as badlog.txt ends up there.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDirectory(testing::currentTestName());
    run().version = "1.10.05/ZKV/LNX alpha";
    run().programDir = dir_.string() + "/";
  }
  RunState& run() { return t_.run; }
  std::string& console() { return t_.console; }
  // LogLevel 0 makes writeLog return before it opens anything. A nonzero level admits entries up
  // to that level, and show adds the "[%2u] " level mark.
  void useLog(unsigned level, bool show = false) {
    run().settings.LogFile = (dir_ / "quendal.log").string();
    run().settings.LogLevel = level;
    run().settings.LogLevelShow = show;
  }
  std::string log() { return readFileBytes(dir_ / "quendal.log"); }

  testing::TestRun t_;
  fs::path dir_;
};

// Each case uses its own TestRun because fatalExit sets run.ending. A second fatalExit on the same
// run would only throw, without running the exit routine again.
TEST_F(ControlTest, EveryReasonHasItsStatusAndMessage) {
  static const struct {
    Reason reason;
    int status;
    const char* message;
  } kCases[] = {
      {Reason::kMemory, -1, "!!! Memory allocation error"},
      {Reason::kOpenCreate, -1, "!!! File X.DAT open/create error, OS error 13"},
      {Reason::kSpawn, -2, "!!! SPAWN error - not enough resources for run external progpam"},
      {Reason::kInternal, -3, "!!! Internal program error, OS error 13"},
      {Reason::kUnknownArea, 11, "!!! Unknown area name X.DAT"},
      {Reason::kMissingFile, 10, "!!! Can't find file X.DAT"},
      {Reason::kReadWrite, -1, "!!! Read/write error, OS error 13"},
      {Reason::kNoBadArea, 11, "!!! Can't find BadArea"},
      {Reason::kNoDupeArea, 11, "!!! Can't find DupeArea"},
      {Reason::kDiskFull, -1, "!!! Write error (maybe disk full)"},
      {Reason::kDamagedArea, 12, "!!! Area X.DAT damaged, use SQFix"},
      {Reason::kRename, 13, "!!! Error while file X.DAT rename/move"},
      {Reason::kAlreadyRunning, 14, "!!! It's seems that Quendal already ran"},
      {Reason::kEmergency, 15, "!!! Emergency exit - internal error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    testing::TestRun t;
    t.run.version = "V";
    // fatalExitFor stores "X.DAT" as errorPath and 13 as osError, which the %s and %d messages
    // show.
    const auto status =
        exitStatusOf([&] { fatalExitFor(t.run, c.reason, "X.DAT", 13); });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(c.status, *status);
    std::string expected = std::string(c.message) + "\r\n";
    // Negative statuses also report where the failure was detected. The source_location default
    // argument is taken at the call site, so the module name is this file's name without directory
    // or extension.
    if (c.status < 0) {
      EXPECT_TRUE(std::regex_search(
          t.console, std::regex("\r\n!!! Error was encountered in line [0-9]+ of source file "
                                "control_test\r\n")))
          << t.console;
    }
    // The reason's message must open the console output, at position 0.
    EXPECT_EQ(0u, t.console.find(expected)) << t.console;
    EXPECT_NE(std::string::npos, t.console.find("The Quendal Tosser version V finished.\r\n"));
  }
}

// setReasonMessage prints the usage text for kUsage, and reportFailure skips status 9. Only the
// usage text and the closing line appear.
TEST_F(ControlTest, UsagePrintsOnlyTheUsageText) {
  EXPECT_EQ(9, exitStatusOf([&] { fatalExit(run(), Reason::kUsage); }));
  EXPECT_EQ(std::string(kUsageText) + "The Quendal Tosser version 1.10.05/ZKV/LNX alpha finished.\r\n",
            console());
}

TEST_F(ControlTest, NormalEndPrintsOnlyTheClosingLine) {
  EXPECT_EQ(0, exitStatusOf([&] { fatalExit(run(), Reason::kNormal); }));
  EXPECT_EQ("The Quendal Tosser version 1.10.05/ZKV/LNX alpha finished.\r\n", console());
}

// A piece gets a leading comma once the line is longer than "Total:" (6 characters). For example,
// after "Total: toss - 12" (16 characters), the sent piece starts ", sent - 30". Zero counters add
// nothing.
TEST_F(ControlTest, TotalsNameOnlyNonZeroCounters) {
  static const struct {
    RunTotals totals;
    const char* line;
  } kCases[] = {
      {{12, 30, 0, 2, 0}, "Total: toss - 12, sent - 30, dupes - 2"},
      {{0, 0, 1, 0, 0}, "Total: personal - 1"},
      {{0, 0, 0, 0, 7}, "Total: bad - 7"},
      {{1, 2, 3, 4, 5}, "Total: toss - 1, sent - 2, personal - 3, dupes - 4, bad - 5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    testing::TestRun t;
    t.run.totals = c.totals;
    exitStatusOf([&] { fatalExit(t.run, Reason::kNormal); });
    // With kNormal there is no failure message, so the totals line, with its leading CR LF, starts
    // the console text.
    EXPECT_EQ(0u, t.console.find(std::string("\r\n") + c.line + "\r\n")) << t.console;
  }
  EXPECT_EQ(std::string::npos, console().find("Total"));
}

// formatDateText writes halfSeconds * 2, so seconds are always even: 37 seconds gives halfSeconds
// 18 and prints 36. Two blanks separate the year from the time.
TEST_F(ControlTest, LogEntriesHaveStampAndOptionalLevel) {
  static const std::regex kPlain(
      "\r\n[0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2}  "
      "[0-2][0-9]:[0-5][0-9]:[0-5][02468] Hello 7");
  static const std::regex kShown(
      "\r\n[0-3][0-9] [A-Z][a-z]{2} [0-9]{2}  [0-9:]{8} \\[ 4\\] Hello 7");
  useLog(9);
  logf(run(), 4, "Hello %d", 7);
  EXPECT_TRUE(std::regex_match(log(), kPlain)) << log();
  // Removing the file makes the second entry the whole log, as regex_match needs.
  fs::remove(dir_ / "quendal.log");
  run().settings.LogLevelShow = true;
  logf(run(), 4, "Hello %d", 7);
  EXPECT_TRUE(std::regex_match(log(), kShown)) << log();
}

// An opened log is positioned at its end, so existing text stays. Each stamped entry starts with
// CR LF, and an entry above LogLevel is dropped. writeLog without a stamp appends " tail" straight
// after "kept".
TEST_F(ControlTest, LogAppendsAndSkipsEntriesAboveLogLevel) {
  testing::writeFileBytes(dir_ / "quendal.log", "old");
  useLog(3);
  logf(run(), 3, "kept");
  logf(run(), 4, "dropped");
  run().logLine = " tail";
  writeLog(run(), false, 3);
  const std::string text = log();
  EXPECT_EQ(0u, text.find("old\r\n"));
  EXPECT_NE(std::string::npos, text.find(" kept tail"));
  EXPECT_EQ(std::string::npos, text.find("dropped"));
}

// With LogLevel 0 no file is created, not even by the exit routine's totals. The totals line still
// reaches the console.
TEST_F(ControlTest, LogLevelZeroTouchesNoFile) {
  useLog(0);
  logf(run(), 1, "nothing");
  EXPECT_FALSE(fs::exists(dir_ / "quendal.log"));
  run().totals.tossed = 3;
  exitStatusOf([&] { fatalExit(run(), Reason::kNormal); });
  EXPECT_FALSE(fs::exists(dir_ / "quendal.log"));
  EXPECT_NE(std::string::npos, console().find("Total: toss - 3"));
}

// The expected order is: reason message, source location (kReadWrite has status -1), totals, and
// last the End line with its own CR LF.
TEST_F(ControlTest, FatalMessagesTotalsAndEndAreLogged) {
  useLog(1);
  logf(run(), 1, "Begin, Quendal %s", run().version.c_str());
  run().totals.bad = 2;
  EXPECT_EQ(-1, exitStatusOf([&] { fatalExit(run(), Reason::kReadWrite); }));
  const std::string text = log();
  const size_t message = text.find(" !!! Read/write error, OS error 0");
  const size_t where = text.find(" !!! Error was encountered in line ");
  const size_t total = text.find(" Total: bad - 2");
  const size_t end = text.find(" End, Quendal 1.10.05/ZKV/LNX alpha\r\n");
  ASSERT_NE(std::string::npos, message) << text;
  EXPECT_LT(message, where);
  EXPECT_LT(where, total);
  EXPECT_LT(total, end);
  EXPECT_EQ(text.size(), end + std::string(" End, Quendal 1.10.05/ZKV/LNX alpha\r\n").size());
}

// fatalExit keeps logLine aside while the hooks run and restores it afterwards. The hook's entry
// comes first, and the message is still the reason's.
TEST_F(ControlTest, ExitHooksThatLogDoNotReplaceTheReasonsMessage) {
  useLog(1);
  addExitHook(run(), [](RunCore& r) { logf(r, 1, "closing an area"); });
  EXPECT_EQ(-1, exitStatusOf([&] { fatalExit(run(), Reason::kDiskFull); }));
  const std::string text = log();
  const size_t hook = text.find(" closing an area");
  const size_t message = text.find(" !!! Write error (maybe disk full)");
  ASSERT_NE(std::string::npos, hook) << text;
  EXPECT_LT(hook, message);
  EXPECT_NE(std::string::npos, console().find("!!! Write error (maybe disk full)\r\n"));
}

// The spill and key-template files are open when the exit routine runs. The five configuration
// files are only written, not opened, and closeAndDelete still removes them by name. Their names
// come from cfaName with its last letter replaced.
TEST_F(ControlTest, ExitRoutineDeletesTheRunsWorkFiles) {
  run().spillName = (dir_ / "temppkt.$$$").string();
  run().keyTemplName = (dir_ / "keytempl.$$$").string();
  run().cfaName = (dir_ / "quendal.cfa").string();
  run().spillFile = openCreate(run(), run().spillName, platform::Share::kSharedRead);
  run().keyTemplFile = openCreate(run(), run().keyTemplName, platform::Share::kSharedRead);
  for (const char* ext : {"cfa", "cfi", "cfd", "cfp", "cfc"})
    testing::writeFileBytes(dir_ / (std::string("quendal.") + ext), "x");
  exitStatusOf([&] { fatalExit(run(), Reason::kNormal); });
  EXPECT_TRUE(fs::is_empty(dir_));
}

// After '@', the letters A, P and T expand whatever their case. Any other character is copied
// without its '@', so "@@" gives "@" and "@Z" gives "Z". A trailing '@' is dropped. Longer lines
// are cut to 299 characters.
TEST_F(ControlTest, BadLogLineExpandsTheTemplate) {
  const BadLogArea area{{2, 5020, 1, 0}, "/fido/echo/ru.test", "RU.TEST"};
  static const struct {
    const char* templ;
    const char* line;
  } kCases[] = {
      {"@T at @P for @a", "RU.TEST at /fido/echo/ru.test for 2:5020/1.0"},
      {"@@x@Zy", "@xZy"},
      {"tail@", "tail"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.line, buildBadLogLine(c.templ, area)) << c.templ;
  EXPECT_EQ(299u, buildBadLogLine(std::string(400, 'x'), area).size());
}

// Existing lines are compared without regard to case, so the third call finds "sqfix ECHO/ONE" and
// appends nothing. writeBadLog gives up run.reserve while it works and reopens the null device
// afterwards.
TEST_F(ControlTest, BadLogKeepsOneLinePerArea) {
  run().settings.BadLogFile = "badlog.txt";
  run().settings.BadLogTemplate = "sqfix @P";
  run().reserve = openCreate(run(), platform::nullDevice(), platform::Share::kShared);
  const BadLogArea one{{2, 5020, 1, 0}, "ECHO/ONE", "ONE"};
  const BadLogArea two{{2, 5020, 1, 0}, "ECHO/TWO", "TWO"};
  writeBadLog(run(), one);
  writeBadLog(run(), two);
  writeBadLog(run(), {{2, 5020, 1, 0}, "echo/one", "ONE"});  // differs only in case
  EXPECT_EQ("sqfix ECHO/ONE\r\nsqfix ECHO/TWO\r\n", readFileBytes(dir_ / "badlog.txt"));
  EXPECT_TRUE(run().reserve.isOpen());
}

// sleepTurn advances once per call and is taken modulo 4, so the fifth call shows '|' again. Each
// mark is followed by a backspace.
TEST_F(ControlTest, VisualSleepTurnsTheBar) {
  run().settings.VisualSleep = true;
  for (int i = 0; i < 5; ++i) sleepSeconds(run(), 0);
  EXPECT_EQ("|\b/\b-\b\\\b|\b", console());
}

}  // namespace
}  // namespace quendal
