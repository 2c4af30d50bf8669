// The file layer: opens, renames and copies, checked I/O, file lists, directories, path maps.
#include "driver/lowlevel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "driver/control.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::exitStatusOf;
using testing::readFileBytes;
using testing::writeFileBytes;

// Each test gets a directory named after the test and its own TestRun whose program directory
// points there, so bare names resolve inside that directory.
class LowlevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDirectory(testing::currentTestName());
    // The trailing "/" matters because bare names are appended straight to programDir;
    // ResolveNameUsesTheProgramDirectoryOnlyForBareNames expects the directory, then "/x.log".
    run().programDir = dir_.string() + "/";
  }
  RunState& run() { return t_.run; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  testing::TestRun t_;
  fs::path dir_;
};

// A missing file gives an empty handle for kRead and kReadWrite, while kReadMustExist ends the run
// with status 10 and the "Can't find file" line.
TEST_F(LowlevelTest, OpenWaitOnMissingFileDependsOnMode) {
  EXPECT_FALSE(openWait(run(), path("none"), OpenMode::kRead).isOpen());
  EXPECT_FALSE(openWait(run(), path("none"), OpenMode::kReadWrite).isOpen());
  EXPECT_EQ(10, exitStatusOf([&] { openWait(run(), path("none"), OpenMode::kReadMustExist); }));
  EXPECT_NE(std::string::npos, t_.console.find("!!! Can't find file " + path("none") + "\r\n"));
}

// Runs only where the separator is '\\'. A child program holds the file for 3 seconds, so openWait
// must wait until it lets go and then open the file.
TEST_F(LowlevelTest, OpenWaitWaitsWhileAnotherProgramHoldsTheFile) {
  if (platform::pathSeparator() != '\\') GTEST_SKIP() << "no sharing modes on POSIX";
  writeFileBytes(dir_ / "held.pkt", "data");
  int napStatus = -100;
  std::thread holder([&] { napStatus = platform::runChild({QUENDAL_NAP, "3", path("held.pkt")}); });
  // The ".held" marker shows that the child holds the file; polling 300 times at 100 ms gives it
  // up to 30 seconds.
  for (int i = 0; i < 300 && !fs::exists(dir_ / "held.pkt.held"); ++i) platform::sleepMillis(100);
  ASSERT_TRUE(fs::exists(dir_ / "held.pkt.held"));
  run().settings.VisualSleep = true;  // every wait shows itself on the console
  FileHandle f = openWait(run(), path("held.pkt"), OpenMode::kReadWrite);
  holder.join();
  EXPECT_TRUE(f.isOpen());
  EXPECT_EQ(0, napStatus);
  // Position 0 means the wait marker "|\b" was the first thing written to the console, before
  // anything else.
  EXPECT_EQ(0u, t_.console.find("|\b")) << "openWait did not wait";
}

TEST_F(LowlevelTest, OpenWaitingWaitsOnlyWhileTheOpenIsRefused) {
  writeFileBytes(dir_ / "f", "x");
  const int openCreateStatus = exitStatusFor(Reason::kOpenCreate);
  // The first attempt returns no handle, with firstError and OS code 13 (0 for kNone). Every later
  // attempt really opens the file.
  static const struct {
    const char* what;
    platform::OsError firstError;  // of the first attempt; later attempts open the file
    bool ends, opened, waited;
  } kCases[] = {
      {"refused", platform::OsError::kInUse, false, true, true},
      {"missing", platform::OsError::kNotFound, true, false, false},
      {"failed", platform::OsError::kOther, true, false, false},
      {"done without by the caller", platform::OsError::kNone, false, false, false},
  };
  // A refusal waits once and opens on the second attempt. kNotFound and kOther end the run at once
  // with kOpenCreate after one attempt. kNone ends the wait with an empty handle.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh TestRun, so the console text and the ended state of one case do not
    // carry into the next.
    testing::TestRun t;
    t.run.settings.VisualSleep = true;  // every wait shows itself on the console
    int attempts = 0;
    auto attempt = [&]() -> platform::Opened {
      if (attempts++ == 0)
        return {0, c.firstError, c.firstError == platform::OsError::kNone ? 0 : 13};
      return platform::openFile(path("f"), platform::Access::kRead, platform::Share::kShared);
    };
    FileHandle f;
    // exitStatusOf is empty when the call returns normally, and holds the status when the run
    // ended.
    const auto status = exitStatusOf([&] { f = openWaiting(t.run, path("f"), attempt); });
    EXPECT_EQ(c.ends, status.has_value());
    if (c.ends) {
      EXPECT_EQ(openCreateStatus, status.value_or(0));
      EXPECT_NE(std::string::npos,
                t.console.find("!!! File " + path("f") + " open/create error, OS error 13"));
    }
    EXPECT_EQ(c.opened, f.isOpen());
    EXPECT_EQ(c.waited, t.console.find("|\b") != std::string::npos);
    EXPECT_EQ(c.waited ? 2 : 1, attempts);
  }
  // kAccessDenied counts as a refusal; kTooManyFiles does not, so it would end the run without
  // waiting.
  EXPECT_TRUE(isRefusedOpen(platform::OsError::kAccessDenied));
  EXPECT_FALSE(isRefusedOpen(platform::OsError::kTooManyFiles));
}

// A directory cannot be opened as a file: the run ends with status -1 and the open/create error
// line.
TEST_F(LowlevelTest, OpenWaitOfADirectoryIsAnOpenError) {
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(-1, exitStatusOf([&] { openWait(run(), path("sub"), OpenMode::kRead); }));
  EXPECT_NE(std::string::npos, t_.console.find("!!! File " + path("sub") + " open/create error"));
}

// The two names differ only in case, so renameFile treats them as one file: it returns 0 and the
// file keeps its old name and content.
TEST_F(LowlevelTest, RenameOntoItselfInOtherCaseChangesNothing) {
  writeFileBytes(dir_ / "a.pkt", "data");
  EXPECT_EQ(0, renameFile(run(), path("a.pkt"), path("A.PKT")));
  EXPECT_EQ("data", readFileBytes(dir_ / "a.pkt"));
}

// The target is longer than the source, so this checks that the rename replaces it and leaves none
// of its old bytes.
TEST_F(LowlevelTest, RenameReplacesAnExistingTarget) {
  writeFileBytes(dir_ / "from", "new");
  writeFileBytes(dir_ / "to", "old and longer");
  EXPECT_EQ(0, renameFile(run(), path("from"), path("to")));
  EXPECT_FALSE(fs::exists(dir_ / "from"));
  EXPECT_EQ("new", readFileBytes(dir_ / "to"));
}

// A target in a missing directory gives -2 and a missing source gives -1; after the failed copy
// the source is still there.
TEST_F(LowlevelTest, RenameFallsBackToCopyingWhenTheRenameFails) {
  // A target in a directory that does not exist fails both the rename and the copy.
  writeFileBytes(dir_ / "from", "x");
  EXPECT_EQ(-2, copyFile(run(), path("from"), path("none/to")));
  EXPECT_EQ(-1, copyFile(run(), path("missing"), path("to")));
  EXPECT_TRUE(fs::exists(dir_ / "from"));
}

TEST_F(LowlevelTest, CopyMovesTheWholeFileAndLeavesNoStaleTail) {
  // The source is 12305 bytes. That spans several 4096-byte blocks and ends partway through one;
  // the i*7 pattern makes a misplaced block show.
  std::string big(3 * 4096 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeFileBytes(dir_ / "from", big);
  // The target starts at 20480 'z' bytes, longer than the source, so equality proves that no 'z'
  // survives past the copied data.
  writeFileBytes(dir_ / "to", std::string(5 * 4096, 'z'));
  EXPECT_EQ(0, copyFile(run(), path("from"), path("to")));
  EXPECT_FALSE(fs::exists(dir_ / "from"));
  EXPECT_EQ(big, readFileBytes(dir_ / "to"));
}

TEST_F(LowlevelTest, OperationsOnAClosedHandleAreInternalErrors) {
  FileHandle none;
  char buf[4];
  EXPECT_EQ(-3, exitStatusOf([&] { checkedRead(run(), none, buf, sizeof buf); }));
  // checkedClose runs on a second TestRun so that it starts from a run that has not ended.
  testing::TestRun other;
  EXPECT_EQ(-3, exitStatusOf([&] { checkedClose(other.run, none); }));
}

// Every write to /dev/full fails for lack of space. The first write ends the run with -1 and the
// disk-full line; once the run is ending, a second write returns.
TEST_F(LowlevelTest, ShortWriteEndsTheRunOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto full =
      platform::openFile("/dev/full", platform::Access::kReadWrite, platform::Share::kShared);
  ASSERT_NE(0, full.handle);
  FileHandle file(full.handle);
  EXPECT_EQ(-1, exitStatusOf([&] { checkedWrite(run(), file, "abc", 3); }));
  EXPECT_NE(std::string::npos, t_.console.find("!!! Write error (maybe disk full)\r\n"));
  // While the run is ending a second short write returns normally.
  EXPECT_EQ(std::nullopt, exitStatusOf([&] { checkedWrite(run(), file, "abc", 3); }));
}

// After seeking to 3, fileLength reports 10 and the next read still gets '3', so fileLength must
// restore the position. Truncating to 4 then shrinks the file.
TEST_F(LowlevelTest, FileLengthLeavesThePosition) {
  writeFileBytes(dir_ / "f", "0123456789");
  FileHandle f = openWait(run(), path("f"), OpenMode::kReadWrite);
  checkedSeek(run(), f, 3, platform::Whence::kSet);
  EXPECT_EQ(10, fileLength(run(), f));
  char c;
  checkedRead(run(), f, &c, 1);
  EXPECT_EQ('3', c);
  truncateFile(run(), f, 4);
  EXPECT_EQ(4, fileLength(run(), f));
}

TEST_F(LowlevelTest, ResolveNameUsesTheProgramDirectoryOnlyForBareNames) {
  EXPECT_EQ(dir_.string() + "/x.log", resolveName(run(), "x.log"));
  // "./x.log" holds a separator, so it is kept as given; the bare "x.log" gets the program
  // directory prefixed.
  EXPECT_EQ("./x.log", resolveName(run(), "./x.log"));
}

TEST_F(LowlevelTest, DirectoryOfKeepsEverythingUpToTheLastSeparator) {
  const std::string sep(1, platform::pathSeparator());
  const struct {
    std::string path, directory;
  } kCases[] = {
      {"echo" + sep + "area", "echo" + sep},
      {sep + "fido" + sep + "log" + sep + "run.log", sep + "fido" + sep + "log" + sep},
      {"dir" + sep, "dir" + sep},
      {sep, sep},
      {"area", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.directory, directoryOf(c.path));
  }
}

// The time key is date*65536 + time: a.pkt (1,5) gives 0x00010005 and d.pkt (1,0xFFFF) gives
// 0x0001FFFF. c.pkt and b.pkt share 0x00020000 and keep their insertion order.
TEST_F(LowlevelTest, FileListSkipsKnownNamesAndSortsStably) {
  FileList list;
  auto add = [&list](const char* name, uint16_t date, uint16_t time, uint16_t flag) {
    platform::FindEntry e;
    e.name = name;
    e.date = date;
    e.time = time;
    addToFileList(list, "/in", e, flag);
  };
  add("c.pkt", 2, 0, 1);
  add("a.pkt", 1, 5, 0);
  add("b.pkt", 2, 0, 2);
  // Dropped as a duplicate of a.pkt even though its key of 0 would sort first.
  add("A.PKT", 0, 0, 3);  // the same file in other case
  add("d.pkt", 1, 0xFFFF, 4);
  sortFileList(list);
  // "/in" was passed without a separator; addToFileList adds one before the name.
  const std::string in = std::string("/in") + platform::pathSeparator();
  ASSERT_EQ(4u, list.size());
  EXPECT_EQ(in + "a.pkt", list[0].name);
  EXPECT_EQ(in + "d.pkt", list[1].name);
  EXPECT_EQ(in + "c.pkt", list[2].name);
  EXPECT_EQ(in + "b.pkt", list[3].name);
  EXPECT_EQ(0x00010005u, list[0].timeKey);
  EXPECT_EQ(1, list[2].flag);
  EXPECT_EQ(2, list[3].flag);
}

TEST_F(LowlevelTest, MakeDirectoriesCreatesEveryComponent) {
  const std::string deep = path("a/b/c/");
  makeDirectories(run(), deep);
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  // Directories that already exist, and an empty path, must both pass without ending the run.
  makeDirectories(run(), deep);  // existing directories are fine
  makeDirectories(run(), "");
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
}

// Pairs are tried in order. "C:\\FIDO" fails the second pair because its from-text is as long as
// the path, so the third pair maps it to "/y/FIDO". A lower-case first character matches no pair,
// and only the slashes change.
TEST_F(LowlevelTest, MapPathReplacesTheFirstApplyingPair) {
  run().settings.mapPaths = {{"D:\\NONE", "/x"}, {"C:\\FIDO", "/var/fido"}, {"C:\\", "/y/"}};
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"C:\\FIDO\\ECHO\\AREA", "/var/fido/ECHO/AREA"},
      {"C:\\fido\\echo", "/var/fido/echo"},  // the rest ignoring case
      {"c:\\fido\\echo", "c:/fido/echo"},    // but the first character exactly
      {"C:\\FIDO", "/y/FIDO"},               // a from-text as long as the path never applies
      {"C:\\OTHER\\A", "/y/OTHER/A"},
      {"relative\\path", "relative/path"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.out, mapPath(run(), c.in)) << c.in;
  // The 300-character replacement text pushes the result past the limit, so it is cut to 255
  // characters.
  run().settings.mapPaths = {{"C:", std::string(300, 'p')}};
  EXPECT_EQ(255u, mapPath(run(), "C:\\X").size());
}

}  // namespace
}  // namespace quendal
