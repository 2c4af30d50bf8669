// The OS services both builds must provide alike, and the Win32 sharing modes. The program runs
// itself as the child process of the process tests (the --child-... switches handled in main);
// on Linux it wraps fstat, so that the directory search can be shown a status it cannot read.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "support/processumask.h"
#endif

namespace quendal::platform {
namespace {

namespace fs = std::filesystem;
using quendal::testing::readFileBytes;
using quendal::testing::writeFileBytes;

// The absolute path of this test program, set by main().
std::string& selfPath() {
  static std::string path;
  return path;
}

// Child modes. Each returns the child's exit status.

// Writes the arguments after the switch into the file, each followed by a NUL.
int writeArguments(const std::string& file, int argc, char** argv, int first) {
  std::string bytes;
  for (int i = first; i < argc; ++i) bytes += std::string(argv[i]) + '\0';
  writeFileBytes(file, bytes);
  return 0;
}

// Console output around a silenced stretch; the parent captures what came out.
int writeConsole() {
  consoleWrite("a\r\n", 3);
  silenceConsole();
  consoleWrite("hidden\r\n", 8);
  std::fputs("hidden too\r\n", stderr);
  restoreConsole();
  consoleWrite("b\r\n", 3);
  return 0;
}

// With standard input closed the system would hand out descriptor 0 next.
int openWithoutStdin(const std::string& file) {
  std::fclose(stdin);
  const Opened opened = openFile(file, Access::kRead, Share::kShared);
  return opened.handle > 2 ? 0 : 1;
}

// 0 when the lock on the first 16 bytes was granted, 1 when refused, 2 when the file would not
// open.
int tryLock(const std::string& file) {
  const Opened opened = openFile(file, Access::kReadWrite, Share::kShared);
  if (opened.handle == 0) return 2;
  const bool locked = tryLockRange(opened.handle, 0, 16);
  if (locked) unlockRange(opened.handle, 0, 16);
  closeFile(opened.handle);
  return locked ? 0 : 1;
}

// Opens the file read-write denying others write access, announces that with PATH.held and
// keeps it open until the parent removes PATH.held or the seconds have passed.
int holdFile(const std::string& argument) {
  const size_t comma = argument.rfind(',');
  if (comma == std::string::npos) return 3;
  const std::string file = argument.substr(0, comma);
  const int seconds = std::atoi(argument.c_str() + comma + 1);
  const Opened held = openFile(file, Access::kReadWrite, Share::kSharedRead);
  if (held.handle == 0) return 2;
  const fs::path marker = file + ".held";
  writeFileBytes(marker, "");
  for (int waited = 0; waited < seconds * 10 && fs::exists(marker); ++waited) sleepMillis(100);
  closeFile(held.handle);
  return 0;
}

std::optional<int> runChildMode(int argc, char** argv) {
  const std::string mode = argv[1];
  auto value = [&](const char* name) -> std::optional<std::string> {
    const std::string prefix = std::string(name) + "=";
    if (mode.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return mode.substr(prefix.size());
  };
  if (auto v = value("--child-exit")) return std::atoi(v->c_str());
  if (auto v = value("--child-args")) return writeArguments(*v, argc, argv, 2);
  if (mode == "--child-console") return writeConsole();
  if (auto v = value("--child-open-without-stdin")) return openWithoutStdin(*v);
  if (auto v = value("--child-try-lock")) return tryLock(*v);
  if (auto v = value("--hold-file")) return holdFile(*v);
  return std::nullopt;
}

bool isWin32() { return pathSeparator() == '\\'; }

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::freshDirectory(testing::currentTestName()); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string pattern(const std::string& files) const {
    return dir_.string() + pathSeparator() + files;
  }

  // Every file the search returns, with its size.
  static std::map<std::string, uint32_t> findAll(const std::string& pattern) {
    std::map<std::string, uint32_t> found;
    FindEntry entry;
    for (int r = findFirst(pattern, entry); r == 0 && found.size() < 100; r = findNext(entry))
      found[entry.name] = entry.size;
    findClose(entry);
    return found;
  }

  // Runs the command line through the command interpreter.
  static int runShell(const std::string& commandLine) {
    return runChild(shellCommand(commandLine));
  }

  // The arguments a child received, as --child-args wrote them.
  static std::vector<std::string> argumentsIn(const fs::path& file) {
    std::vector<std::string> args;
    const std::string bytes = readFileBytes(file);
    for (size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1)
      args.push_back(bytes.substr(at, end - at));
    return args;
  }

  fs::path dir_;
};

// A busy flag is published whole under its name, never over a flag another program holds.
TEST_F(PlatformTest, PublishNewGivesTheNameOnlyWhenItIsFree) {
  const std::string from = (dir_ / "flag.tmp").string(), to = (dir_ / "flag.bsy").string();
  writeFileBytes(from, "ours");
  ASSERT_TRUE(publishNew(from, to));
  EXPECT_EQ("ours", readFileBytes(to));
  EXPECT_FALSE(fileExists(from));

  writeFileBytes(from, "second");
  EXPECT_FALSE(publishNew(from, to));
  EXPECT_EQ("ours", readFileBytes(to));
  EXPECT_EQ("second", readFileBytes(from));
}

#ifndef _WIN32
using quendal::testing::ProcessUmask;

unsigned modeOf(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}
#endif

// New directories and files get no permission the process umask takes away; the Umask setting
// narrows them further.
TEST_F(PlatformTest, NewDirectoriesAndFilesAreNoWiderThanTheProcessUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "Win32 has no permission bits";
#else
  struct Case {
    mode_t processMask;
    unsigned umask;
    unsigned directory, file;
  };
  const Case cases[] = {
      {022, 0, 0755, 0644},
      {077, 0, 0700, 0600},
      {022, 027, 0750, 0640},
      {077, 002, 0700, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = path("d" + std::to_string(n)), file = path("f" + std::to_string(n));
    ++n;
    {
      ProcessUmask mask(c.processMask);
      ASSERT_EQ(0, makeDirectory(dir, c.umask));
      const Opened opened = openFile(file, Access::kReadWriteCreate, Share::kShared, c.umask);
      ASSERT_NE(0, opened.handle);
      closeFile(opened.handle);
    }
    EXPECT_EQ(c.directory, modeOf(dir)) << std::oct << c.processMask << " " << c.umask;
    EXPECT_EQ(c.file, modeOf(file)) << std::oct << c.processMask << " " << c.umask;
  }
  // An existing directory keeps its permissions.
  fs::permissions(path("d0"), fs::perms(0711));
  EXPECT_EQ(0, makeDirectory(path("d0"), 0));
  EXPECT_EQ(0711u, modeOf(path("d0")));
#endif
}

TEST_F(PlatformTest, CopyFileModeGivesTheOldFilesPermissions) {
#ifdef _WIN32
  EXPECT_TRUE(copyFileMode(path("a"), path("b")));
#else
  writeFileBytes(path("old"), "old");
  writeFileBytes(path("new"), "new");
  for (const unsigned mode : {0600u, 0640u, 0444u, 0755u}) {
    fs::permissions(path("old"), fs::perms(mode));
    fs::permissions(path("new"), fs::perms(0666));
    ASSERT_TRUE(copyFileMode(path("old"), path("new")));
    EXPECT_EQ(mode, modeOf(path("new"))) << std::oct << mode;
  }
  EXPECT_FALSE(copyFileMode(path("missing"), path("new")));
#endif
}

TEST_F(PlatformTest, ResolveSymlinksFollowsAChainToItsTarget) {
#ifdef _WIN32
  EXPECT_EQ(path("x.cfg"), resolveSymlinks(path("x.cfg")));
#else
  fs::create_directories(dir_ / "etc");
  writeFileBytes(path("etc/real.cfg"), "cfg");
  fs::create_symlink("etc/real.cfg", dir_ / "relative.cfg");
  fs::create_symlink(dir_ / "relative.cfg", dir_ / "absolute.cfg");
  fs::create_symlink("loop2.cfg", dir_ / "loop1.cfg");
  fs::create_symlink("loop1.cfg", dir_ / "loop2.cfg");
  const struct {
    std::string link, target;
  } cases[] = {
      {path("etc/real.cfg"), path("etc/real.cfg")},
      {path("relative.cfg"), path("etc/real.cfg")},
      {path("absolute.cfg"), path("etc/real.cfg")},
      {path("missing.cfg"), path("missing.cfg")},
      {path("loop1.cfg"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.target, resolveSymlinks(c.link)) << c.link;
#endif
}

// A rewritten flow file takes the place of the old one in one step.
TEST_F(PlatformTest, ReplaceFileTakesThePlaceOfAnExistingFile) {
  const std::string from = (dir_ / "flow.fl_").string(), to = (dir_ / "flow.flo").string();
  writeFileBytes(to, "old");
  writeFileBytes(from, "new");
  ASSERT_TRUE(replaceFile(from, to));
  EXPECT_EQ("new", readFileBytes(to));
  EXPECT_FALSE(fileExists(from));
  EXPECT_FALSE(replaceFile(from, to));  // nothing to move: the target stays
  EXPECT_EQ("new", readFileBytes(to));
}

TEST_F(PlatformTest, FindFirstMatchesNamesIgnoringCaseAndReturnsOnlyFiles) {
  writeFileBytes(dir_ / "0000ABCD.PKT", std::string(58, 'p'));
  writeFileBytes(dir_ / "0000abce.pkt", "x");
  writeFileBytes(dir_ / "Mixed.Pkt", "");
  writeFileBytes(dir_ / "notes.txt", "text");
  fs::create_directory(dir_ / "inbound.pkt");  // matches the patterns, but is a directory
  using Found = std::map<std::string, uint32_t>;
  static const struct {
    const char* pattern;
    Found found;
  } kCases[] = {
      {"*.pkt", {{"0000ABCD.PKT", 58}, {"0000abce.pkt", 1}, {"Mixed.Pkt", 0}}},
      {"*.PKT", {{"0000ABCD.PKT", 58}, {"0000abce.pkt", 1}, {"Mixed.Pkt", 0}}},
      {"0000abc?.Pkt", {{"0000ABCD.PKT", 58}, {"0000abce.pkt", 1}}},
      {"MIXED.*", {{"Mixed.Pkt", 0}}},
      {"*", {{"0000ABCD.PKT", 58}, {"0000abce.pkt", 1}, {"Mixed.Pkt", 0}, {"notes.txt", 4}}},
      {"inbound.pkt", {}},
      {"*.zip", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.found, findAll(pattern(c.pattern)));
  }
}

TEST_F(PlatformTest, FindFirstEndsTheSearchWhenNothingMatches) {
  FindEntry entry;
  EXPECT_NE(0, findFirst(pattern("*.pkt"), entry));
  // The search is over: findNext finds nothing and findClose may still be called.
  EXPECT_NE(0, findNext(entry));
  findClose(entry);
  EXPECT_EQ(2, findFirst(path("none") + pathSeparator() + "*.pkt", entry));
  findClose(entry);
}

TEST_F(PlatformTest, ACopiedEntryCarriesTheRecordButNotTheSearch) {
  for (const char* name : {"a.pkt", "b.pkt", "c.pkt"}) writeFileBytes(dir_ / name, name);
  std::map<std::string, int> found;
  FindEntry entry;
  ASSERT_EQ(0, findFirst(pattern("*.pkt"), entry));
  ++found[entry.name];
  FindEntry copy = entry;
  EXPECT_EQ(entry.name, copy.name);
  EXPECT_FALSE(copy.search.isOpen());
  EXPECT_NE(0, findNext(copy));
  // Moving takes the search along.
  FindEntry moved = std::move(entry);
  EXPECT_FALSE(entry.search.isOpen());
  while (findNext(moved) == 0) ++found[moved.name];
  EXPECT_FALSE(moved.search.isOpen()) << "the directory stays open after the search ended";
  findClose(moved);
  EXPECT_EQ((std::map<std::string, int>{{"a.pkt", 1}, {"b.pkt", 1}, {"c.pkt", 1}}), found);
}

TEST_F(PlatformTest, EntriesThatCannotBeOpenedAreLeftOutAndTheSearchGoesOn) {
  if (isWin32()) GTEST_SKIP() << "the Win32 search opens no file";
  // A dangling link matches the pattern but cannot be opened, not even by root.
  std::map<std::string, uint32_t> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "file" + std::to_string(i) + ".pkt";
    writeFileBytes(dir_ / name, std::string(static_cast<size_t>(i), 'x'));
    files[name] = static_cast<uint32_t>(i);
    fs::create_symlink(dir_ / ("gone" + std::to_string(i)),
                       dir_ / ("link" + std::to_string(i) + ".pkt"));
  }
  EXPECT_EQ(files, findAll(pattern("*.pkt")));
  EXPECT_EQ(files, findAll(pattern("*")));
}

// The fstat of the test program fails for files of this size while failStatus is set (the
// platform tests link with fstat wrapped where the linker can do that).
constexpr long long kUnreadableStatusSize = 4099;
bool failStatus = false;

TEST_F(PlatformTest, AnEntryWhoseStatusCannotBeReadIsLeftOut) {
#ifndef QUENDAL_WRAPPED_FSTAT
  GTEST_SKIP() << "fstat cannot be made to fail in this build";
#endif
  const std::string unreadable(static_cast<size_t>(kUnreadableStatusSize), 'u');
  std::map<std::string, uint32_t> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "file" + std::to_string(i) + ".pkt";
    writeFileBytes(dir_ / name, std::string(static_cast<size_t>(i), 'x'));
    files[name] = static_cast<uint32_t>(i);
    writeFileBytes(dir_ / ("bad" + std::to_string(i) + ".pkt"), unreadable);
  }
  failStatus = true;
  const auto found = findAll(pattern("*.pkt"));
  failStatus = false;
  EXPECT_EQ(files, found);
}

TEST_F(PlatformTest, FilesDeletedDuringTheSearchAreLeftOutAndTheOthersFound) {
  constexpr int kFiles = 60;
  auto nameOf = [](int i) { return "f" + std::to_string(100 + i) + ".pkt"; };
  for (int i = 0; i < kFiles; ++i) writeFileBytes(dir_ / nameOf(i), "x");
  std::map<std::string, int> found;
  FindEntry entry;
  ASSERT_EQ(0, findFirst(pattern("*.pkt"), entry));
  ++found[entry.name];
  // Every odd file but the one already returned goes; the directory listing read so far may
  // still hold their names.
  std::set<std::string> deleted;
  for (int i = 1; i < kFiles; i += 2) {
    if (nameOf(i) == entry.name) continue;
    fs::remove(dir_ / nameOf(i));
    deleted.insert(nameOf(i));
  }
  while (findNext(entry) == 0 && found.size() < 2 * kFiles) ++found[entry.name];
  findClose(entry);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(nameOf(i));
    if (deleted.count(nameOf(i)) == 0) {
      EXPECT_EQ(1, found[nameOf(i)]);
    } else if (!isWin32()) {
      // Win32 may still list a name it read before the deletion; POSIX cannot open the file.
      EXPECT_EQ(0, found[nameOf(i)]);
    }
  }
}

TEST_F(PlatformTest, FilesCreatedAndDeletedDuringTheSearchLeaveEveryOtherFoundOnce) {
  constexpr int kKept = 300, kDeleted = 150;
  for (int i = 0; i < kKept; ++i) writeFileBytes(dir_ / ("keep" + std::to_string(i) + ".pkt"), "k");
  for (int i = 0; i < kDeleted; ++i)
    writeFileBytes(dir_ / ("gone" + std::to_string(i) + ".pkt"), "g");
  std::map<std::string, int> found;
  FindEntry entry;
  int changes = 0;
  for (int r = findFirst(pattern("*.pkt"), entry); r == 0 && changes < 10 * kKept;
       r = findNext(entry)) {
    ++found[entry.name];
    // Each step removes a file the search may or may not have returned yet and adds a new one.
    if (changes < kDeleted) fs::remove(dir_ / ("gone" + std::to_string(changes) + ".pkt"));
    writeFileBytes(dir_ / ("new" + std::to_string(changes) + ".pkt"), "n");
    ++changes;
  }
  findClose(entry);
  int kept = 0;
  for (const auto& [name, times] : found) {
    SCOPED_TRACE(name);
    EXPECT_EQ(1, times);
    if (name.compare(0, 4, "keep") == 0) ++kept;
  }
  EXPECT_EQ(kKept, kept);
}

TEST_F(PlatformTest, TheSearchReadsOnInTheDirectoryItOpened) {
  if (isWin32()) GTEST_SKIP() << "Win32 does not rename a directory while a search holds it";
  fs::create_directory(dir_ / "in");
  for (const char* name : {"a.pkt", "b.pkt", "c.pkt", "d.pkt"})
    writeFileBytes(dir_ / "in" / name, "x");
  std::map<std::string, int> found;
  FindEntry entry;
  ASSERT_EQ(0, findFirst(path("in") + pathSeparator() + "*.pkt", entry));
  ++found[entry.name];
  // The search holds the directory itself, not its name: renamed, it still lists the rest.
  fs::rename(dir_ / "in", dir_ / "renamed");
  while (findNext(entry) == 0) ++found[entry.name];
  findClose(entry);
  EXPECT_EQ((std::map<std::string, int>{{"a.pkt", 1}, {"b.pkt", 1}, {"c.pkt", 1}, {"d.pkt", 1}}),
            found);
}

// Days from 1970-01-01 to a Gregorian date.
long long daysFromCivil(int year, int month, int day) {
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yearOfEra = year - era * 400;
  const long long dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

long long secondsOf(int year, int month, int day, int hour, int minute, int second) {
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// A DOS date and time read back as seconds on the same scale.
long long secondsOfDosStamp(uint16_t date, uint16_t time) {
  return secondsOf(1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63,
                   (time & 31) * 2);
}

// Local time minus UTC as the platform's clock has it now, to the quarter hour.
long long localOffsetNow() {
  const LocalTime t = localNow();
  const long long offset =
      secondsOf(t.year, t.month, t.day, t.hour, t.minute, t.second) - unixNow();
  return (offset + (offset >= 0 ? 450 : -450)) / 900 * 900;
}

TEST_F(PlatformTest, FileTimesAreTheLocalModificationTimeAsDosDateAndTime) {
  // Modification times in UTC, and their DOS date and time where local time is UTC.
  static const struct {
    int year, month, day, hour, minute, second;
    uint16_t date, time;
  } kCases[] = {
      {2002, 1, 15, 10, 20, 31, 0x2C2F, 0x528F},  // an odd second is halved down
      {2001, 12, 31, 12, 59, 58, 0x2B9F, 0x677D},
      {2004, 2, 29, 12, 0, 0, 0x305D, 0x6000},
      {1980, 1, 2, 12, 0, 0, 0x0022, 0x6000},
      {2107, 12, 30, 12, 0, 0, 0xFF9E, 0x6000},  // the last year of a DOS date
  };
  const long long offset = localOffsetNow();
  for (const auto& c : kCases) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d%02d%02d.pkt", c.year, c.month, c.day);
    SCOPED_TRACE(name);
    writeFileBytes(dir_ / name, "x");
    const auto when = std::chrono::system_clock::from_time_t(
        static_cast<std::time_t>(secondsOf(c.year, c.month, c.day, c.hour, c.minute, c.second)));
    fs::last_write_time(dir_ / name, std::chrono::file_clock::from_sys(when));

    const Opened opened = openFile(path(name), Access::kRead, Share::kShared);
    ASSERT_NE(0, opened.handle);
    uint16_t date = 0, time = 0;
    EXPECT_TRUE(getFileTime(opened.handle, date, time));
    closeFile(opened.handle);
    FindEntry entry;
    ASSERT_EQ(0, findFirst(pattern(name), entry));
    findClose(entry);
    EXPECT_EQ(date, entry.date);
    EXPECT_EQ(time, entry.time);

    if (offset == 0) {
      EXPECT_EQ(c.date, date);
      EXPECT_EQ(c.time, time);
    }
    // Win32 converts with the offset in force now, POSIX with the zone's standard offset; so
    // while daylight saving time is in force the result may be an hour behind the offset now.
    const long long off = secondsOfDosStamp(date, time) - secondsOfDosStamp(c.date, c.time);
    EXPECT_TRUE(off == offset || off == offset - 3600)
        << std::hex << date << " " << time << std::dec << " is " << off << " s off, not " << offset;
  }
}

TEST_F(PlatformTest, OpenFileClassifiesWhyItFailed) {
  fs::create_directory(dir_ / "sub");
  static const struct {
    const char* name;
    OsError error;
  } kCases[] = {
      {"missing.pkt", OsError::kNotFound},
      {"nodir/missing.pkt", OsError::kNotFound},
      {"sub", OsError::kOther},  // a directory is no file, nor is it in use
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (Access access : {Access::kRead, Access::kReadWrite}) {
      const Opened opened = openFile((dir_ / c.name).string(), access, Share::kShared);
      EXPECT_EQ(0, opened.handle);
      EXPECT_EQ(c.error, opened.error);
      EXPECT_NE(0, opened.osCode);
    }
  }
}

TEST_F(PlatformTest, CreatingOpenNeitherTruncatesNorTranslatesLineEnds) {
  writeFileBytes(dir_ / "keep.txt", "one\r\ntwo\n\x1a tail");
  const Opened opened = openFile(path("keep.txt"), Access::kReadWriteCreate, Share::kSharedRead);
  ASSERT_NE(0, opened.handle);
  char buf[64] = {};
  const IoResult r = readFile(opened.handle, buf, sizeof buf);
  EXPECT_EQ("one\r\ntwo\n\x1a tail", std::string(buf, static_cast<size_t>(r.bytes)));
  EXPECT_EQ(5, seekFile(opened.handle, 5, Whence::kSet));
  EXPECT_EQ(3, writeFile(opened.handle, "2\n\n", 3).bytes);
  // Shrinking the file leaves the position where it was.
  EXPECT_TRUE(truncateFile(opened.handle, 4));
  EXPECT_EQ(4, fileSize(opened.handle));
  EXPECT_EQ(8, seekFile(opened.handle, 0, Whence::kCurrent));
  EXPECT_TRUE(closeFile(opened.handle));
  EXPECT_EQ("one\r", readFileBytes(dir_ / "keep.txt"));

  const Opened created = openFile(path("new.txt"), Access::kReadWriteCreate, Share::kShared);
  ASSERT_NE(0, created.handle);
  EXPECT_EQ(2, writeFile(created.handle, "\r\n", 2).bytes);
  EXPECT_TRUE(closeFile(created.handle));
  EXPECT_EQ("\r\n", readFileBytes(dir_ / "new.txt"));
}

TEST_F(PlatformTest, HandlesAreNeverTheConsoleDescriptors) {
  writeFileBytes(dir_ / "any.txt", "x");
  EXPECT_EQ(0, runChild({selfPath(), "--child-open-without-stdin=" + path("any.txt")}));
}

TEST_F(PlatformTest, RunChildReturnsTheExitStatus) {
  for (int status : {0, 1, 3, 9, 200}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(status, runChild({selfPath(), "--child-exit=" + std::to_string(status)}));
  }
}

TEST_F(PlatformTest, RunChildOfAMissingProgramFails) {
  const int status = runChild({"quendal-no-such-program", "x"});
  EXPECT_NE(0, status);
  if (isWin32()) {
    EXPECT_EQ(-1, status);
  }
}

TEST_F(PlatformTest, RunChildPassesEveryArgumentUnchanged) {
  const std::vector<std::string> args = {
      "plain",    "two words", "",      "say \"hi\"",       "trail\\", "C:\\dir with blank\\",
      "a\\\\\"b", "tab\there", "*.pkt", "a&b|c<d>e^f%PATH%"};
  std::vector<std::string> argv = {selfPath(), "--child-args=" + path("args")};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(0, runChild(argv));
  EXPECT_EQ(args, argumentsIn(dir_ / "args"));
}

TEST_F(PlatformTest, QuotedValuesReachTheProgramThroughTheShellUnchanged) {
  // "%PATH%" comes first: a percent sign before it could pair with its first one.
  const std::vector<std::string> values = {"%PATH%",     "plain",  "two  blanks",
                                           "",           "a & b",  "x|y",
                                           "<in>",       "^caret", "(p)",
                                           "100%",       "%%",     "50%&echo",
                                           "semi;colon", "it's",   "$HOME",
                                           "`x`",        "!PATH!", "trail\\",
                                           "C:\\d\\",    "a\\%b",  "x > " + path("injected")};
  std::string command =
      quoteForShell(selfPath()) + " " + quoteForShell("--child-args=" + path("args"));
  for (const auto& v : values) command += " " + quoteForShell(v);
  EXPECT_EQ(0, runShell(command));
  EXPECT_EQ(values, argumentsIn(dir_ / "args"));
  EXPECT_FALSE(fs::exists(dir_ / "injected"));
}

TEST_F(PlatformTest, QuoteMarksCannotBreakOutOfAQuotedValue) {
  std::string command =
      quoteForShell(selfPath()) + " " + quoteForShell("--child-args=" + path("args"));
  command += " " + quoteForShell("a\" & echo x > \"" + path("injected"));
  EXPECT_EQ(0, runShell(command));
  const auto args = argumentsIn(dir_ / "args");
  ASSERT_EQ(1u, args.size());
  // CMD.EXE has no escape for a quote mark inside quotes; it cannot occur in a Win32 file name
  // and is left out there.
  EXPECT_EQ(isWin32() ? "a & echo x > " + path("injected") : "a\" & echo x > \"" + path("injected"),
            args[0]);
  EXPECT_FALSE(fs::exists(dir_ / "injected"));
}

TEST_F(PlatformTest, ConsoleOutputKeepsItsLineEndsAndCanBeSilenced) {
  const std::string out = path("console");
  EXPECT_EQ(0, runShell(quoteForShell(selfPath()) + " --child-console > " + quoteForShell(out) +
                        " 2>&1"));
  EXPECT_EQ("a\r\nb\r\n", readFileBytes(out));
}

TEST_F(PlatformTest, ALockedRangeIsRefusedToAnotherProcess) {
  writeFileBytes(dir_ / "base.sqd", std::string(64, 'x'));
  const std::string child = "--child-try-lock=" + path("base.sqd");
  const Opened opened = openFile(path("base.sqd"), Access::kReadWrite, Share::kShared);
  ASSERT_NE(0, opened.handle);
  EXPECT_EQ(0, runChild({selfPath(), child}));
  ASSERT_TRUE(tryLockRange(opened.handle, 0, 16));
  EXPECT_EQ(1, runChild({selfPath(), child}));
  EXPECT_TRUE(unlockRange(opened.handle, 0, 16));
  EXPECT_EQ(0, runChild({selfPath(), child}));
  closeFile(opened.handle);
}

TEST_F(PlatformTest, AFileHeldWithoutWriteSharingIsInUseOnWin32) {
  if (!isWin32()) GTEST_SKIP() << "POSIX has no sharing modes";
  writeFileBytes(dir_ / "held.pkt", "data");
  const fs::path marker = path("held.pkt.held");
  int childStatus = -100;
  std::thread child([&] {
    childStatus = runChild({selfPath(), "--hold-file=" + path("held.pkt") + ",60"});
  });
  for (int waited = 0; waited < 600 && !fs::exists(marker); ++waited) sleepMillis(100);
  const bool held = fs::exists(marker);
  const Opened writer = openFile(path("held.pkt"), Access::kReadWrite, Share::kSharedRead);
  const Opened reader = openFile(path("held.pkt"), Access::kRead, Share::kShared);
  fs::remove(marker);
  child.join();

  ASSERT_TRUE(held) << "the child did not open the file; status " << childStatus;
  EXPECT_EQ(0, writer.handle);
  EXPECT_EQ(OsError::kInUse, writer.error);
  EXPECT_NE(0, writer.osCode);
  // Reading stays allowed.
  EXPECT_NE(0, reader.handle);
  if (reader.handle != 0) closeFile(reader.handle);
  EXPECT_EQ(0, childStatus);
  const Opened after = openFile(path("held.pkt"), Access::kReadWrite, Share::kSharedRead);
  EXPECT_NE(0, after.handle);
  if (after.handle != 0) closeFile(after.handle);
}

}  // namespace
}  // namespace quendal::platform

#ifdef QUENDAL_WRAPPED_FSTAT
#include <sys/stat.h>

#include <cerrno>

// Every fstat of the program comes here; see AnEntryWhoseStatusCannotBeReadIsLeftOut.
extern "C" int __real_fstat(int fd, struct stat* status);
extern "C" int __wrap_fstat(int fd, struct stat* status) {
  const int result = __real_fstat(fd, status);
  if (result != 0 || !quendal::platform::failStatus ||
      status->st_size != quendal::platform::kUnreadableStatusSize)
    return result;
  // What a failed call leaves behind is undefined; a caller must not take it for a file.
  status->st_mode = S_IFREG;
  status->st_size = 1;
  errno = EIO;
  return -1;
}
#endif

int main(int argc, char** argv) {
  if (argc >= 2) {
    if (auto status = quendal::platform::runChildMode(argc, argv)) return *status;
  }
  quendal::platform::selfPath() = std::filesystem::absolute(argv[0]).string();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
