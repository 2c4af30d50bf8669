// Area selection, opening and creating bases, locking, damaged bases, the index window and
// closing.
#include "squish/qendsqd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "driver/bytes.h"
#include "message/dupes.h"
#include "squish/squish_test_child.h"
#include "squish/squish_test_support.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

using testing::BaseHolder;
using testing::buildSquishBase;
using testing::checkSquishBase;
using testing::readFileBytes;
using testing::squishBaseIsValid;
using testing::SquishFixture;
using testing::squishTestMessage;
using testing::writeFileBytes;

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, in seconds, so that the lock tests can tell a call that
// returned at once from one that waited.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Patches a 16-bit value into a file image at a byte offset, in the byte order putU16 uses. The
// caller must keep at + 2 within the string, because operator[] does not check.
void put16(std::string& s, size_t at, uint16_t v) {
  uint8_t b[2];
  putU16(b, v);
  s[at] = static_cast<char>(b[0]);
  s[at + 1] = static_cast<char>(b[1]);
}
// Does the same for a 32-bit value, writing the four bytes that start at at.
void put32(std::string& s, size_t at, uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(b[i]);
}
// Reads back a value written by putU32, such as a ring entry at offset 4 of a saved .sqp file.
uint32_t get32(const std::string& s, size_t at) {
  return getU32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

// The header's base text: the path, or for 80 characters and more its first 3, "..." and its
// last 12.
std::string expectedBaseText(const std::string& path) {
  // A 95-character path gives 3 + 3 + 12 = 18 characters, while a 79-character path is kept whole.
  return path.size() < 80 ? path : path.substr(0, 3) + "..." + path.substr(path.size() - 12);
}

// Builds a fixture with count messages, each to Sysop. Each one is numbered in its From, Subject
// and body so that no two are alike.
SquishFixture messages(int count) {
  SquishFixture f;
  for (int i = 0; i < count; ++i)
    f.messages.push_back(squishTestMessage("From " + std::to_string(i), "Sysop",
                                           "Subject " + std::to_string(i),
                                           "Line " + std::to_string(i)));
  return f;
}

class QendsqdTest : public testing::SquishRunTest {
 protected:
  // Declares three areas under the test directory. The echo area takes the options after its path,
  // so flags such as -$m500 reach it alone. The BadArea and DupeArea are the ones openSpecialAreas
  // looks for.
  void echoArea(const std::string& options = "") {
    areas("EchoArea ECHO.TAG " + path("echo") + " " + options + "\r\n" + "BadArea BAD " +
          path("bad") + "\r\n" + "DupeArea DUPES " + path("dupes") + "\r\n");
  }
  // Writes one line per damaged area to the named file. With the template "@T @P" that line is the
  // tag and then the path, which is what the damaged-header test expects.
  void badLogTo(const std::string& name) {
    run().settings.BadLogFile = path(name);
    run().settings.BadLogTemplate = "@T @P";
  }
};

TEST_F(QendsqdTest, NewAreaGetsAnEmptyBaseWithTheAreaLimits) {
  // The flags become the header limits checked below: -$m500 gives maxMsg 500, -$d30 gives
  // keepDays 30 and -$s2 gives skipMsg 2.
  echoArea("-$m500 -$d30 -$s2");
  ASSERT_EQ(0, selectArea(run(), "echo.tag", SelectMode::kCurrent));
  // A new base is just the 256-byte header and an empty index.
  EXPECT_EQ(256u, fs::file_size(path("echo.sqd")));
  EXPECT_EQ(0u, fs::file_size(path("echo.sqi")));
  const std::string sqd = readFileBytes(path("echo.sqd"));
  // Values are stored low byte first, so 256 appears as 00 01.
  EXPECT_EQ(std::string("\x00\x01", 2), sqd.substr(0, 2));            // len 256
  EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), sqd.substr(20, 4));   // uid 1
  EXPECT_EQ(std::string("\x00\x01\x00\x00", 4), sqd.substr(120, 4));  // endFrame 256
  EXPECT_EQ(std::string("\x1C\x00", 2), sqd.substr(130, 2));          // frame header size 28
  const auto check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid());
  EXPECT_EQ(expectedBaseText(path("echo")), check.baseText);
  EXPECT_EQ(500u, check.maxMsg);
  EXPECT_EQ(30u, check.keepDays);
  EXPECT_EQ(2u, check.skipMsg);
  EXPECT_EQ(0u, check.numMsg);
  EXPECT_EQ(1, current().area.isOpen);
  // The progress line pads the tag with 52 spaces and ends in a carriage return rather than a
  // newline.
  EXPECT_NE(std::string::npos, console().find("ECHO.TAG" + std::string(52, ' ') + "\r"));
}

TEST_F(QendsqdTest, LongAreaPathIsShortenedInTheHeader) {
  // The 90-character directory name alone pushes the base path past the 80 characters at which the
  // header text is shortened.
  const std::string dir = path(std::string(90, 'd'));
  fs::create_directories(dir);
  const std::string base = dir + platform::pathSeparator() + "longarea";
  areas("EchoArea LONG " + base + "\r\n");
  ASSERT_EQ(0, selectArea(run(), "LONG", SelectMode::kCurrent));
  const auto check = checkSquishBase(base);
  EXPECT_TRUE(check.valid());
  ASSERT_GE(base.size(), 90u);
  EXPECT_EQ(base.substr(0, 3) + "..." + base.substr(base.size() - 12), check.baseText);
}

TEST_F(QendsqdTest, AreaDirectoryIsCreated) {
  // Neither sub nor dir exists beforehand, so selecting the area has to create both.
  const std::string base =
      path("sub") + platform::pathSeparator() + "dir" + platform::pathSeparator() + "echo";
  areas("EchoArea ECHO " + base + "\r\n");
  ASSERT_EQ(0, selectArea(run(), "ECHO", SelectMode::kCurrent));
  EXPECT_TRUE(squishBaseIsValid(base));
}

TEST_F(QendsqdTest, ExistingBaseIsOpenedWithItsMessagesAndTheAreaLimitsWrittenBack) {
  // The base is built with three messages and no -$m7 limit, so a maxMsg of 7 in the header can
  // only come from the area line.
  buildSquishBase(path("echo"), messages(3));
  echoArea("-$m7");
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_TRUE(current().base);
  EXPECT_EQ(3u, current().base->header.numMsg);
  ASSERT_EQ(3u, current().indexWindow.size());
  const auto check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid());
  EXPECT_EQ(7u, check.maxMsg);
  // The index window holds the file's own records, so its third entry points at the third
  // message's frame.
  EXPECT_EQ(check.messages[2].frameOffset, current().indexWindow[2].frameOffset);
}

TEST_F(QendsqdTest, ExternalLimitsTakeTheLimitsFromTheHeaderAndLeaveItAlone) {
  // With ExternalLimits set, the area's own -$m7 gives way to the header's 40, 3 and 9, and the
  // data file stays byte for byte as it was built.
  SquishFixture f = messages(2);
  f.maxMsg = 40;
  f.skipMsg = 3;
  f.keepDays = 9;
  buildSquishBase(path("echo"), f);
  const std::string before = readFileBytes(path("echo.sqd"));
  run().settings.ExternalLimits = true;
  echoArea("-$m7");
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  EXPECT_EQ(40, current().area.maxMessages);
  EXPECT_EQ(3, current().area.skipMessages);
  EXPECT_EQ(9, current().area.keepDays);
  EXPECT_EQ(before, readFileBytes(path("echo.sqd")));
}

TEST_F(QendsqdTest, ShortIndexReducesTheMessageCount) {
  // Both passes run inside one test. SetUp is called at the start of each so that the second pass
  // starts from a fresh directory and run.
  for (const bool externalLimits : {false, true}) {
    SCOPED_TRACE(externalLimits);
    SetUp();
    damaged("echo");  // the chain keeps its third message
    buildSquishBase(path("echo"), messages(3));
    // Cutting the index to two records leaves a header that still counts three messages.
    fs::resize_file(path("echo.sqi"), 2 * IndexRecord::kSize);
    run().settings.ExternalLimits = externalLimits;
    echoArea();
    ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
    EXPECT_EQ(2u, current().base->header.numMsg);
    // Written back unless the header is left to another program.
    EXPECT_EQ(externalLimits ? 3u : 2u, checkSquishBase(path("echo")).numMsg);
    // A message stored now follows the two the index holds.
    packed("Nick", "Sysop", "New", "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 1\rHello\r");
    // The stored message becomes the third index record and raises the header count to three, in
    // both passes.
    ASSERT_EQ(0, storeMessage(run(), current(), StoreSource::kPacket));
    EXPECT_EQ(3u, checkSquishBase(path("echo")).numMsg);
    EXPECT_EQ(3u * IndexRecord::kSize, fs::file_size(path("echo.sqi")));
  }
}

TEST_F(QendsqdTest, HighWaterAtUidIsSetBelowIt) {
  // A highWater equal to the uid of 3 comes out as 2 once the area is selected.
  SquishFixture f = messages(2);
  f.uid = 3;
  f.highWater = 3;
  buildSquishBase(path("echo"), f);
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  EXPECT_EQ(2u, checkSquishBase(path("echo")).highWater);
}

TEST_F(QendsqdTest, SelectingTheSameTagAgainKeepsTheOpenBase) {
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // The pointer and the handle are kept so that the second selection can be shown to reuse them
  // rather than reopen the base.
  const SquishBase* open = current().base.get();
  const int handle = open->dataHandle.get();
  // The tag is matched without regard to case.
  ASSERT_EQ(0, selectArea(run(), "echo.tag", SelectMode::kCurrent));
  EXPECT_EQ(open, current().base.get());
  EXPECT_EQ(handle, current().base->dataHandle.get());
  // The progress line shows the area once.
  EXPECT_EQ(console().find("ECHO.TAG"), console().rfind("ECHO.TAG"));
  // The same tag is never opened a second time in the second slot.
  EXPECT_EQ(-1, selectArea(run(), "ECHO.TAG", SelectMode::kPersonal));
  EXPECT_FALSE(slots().secondArea.base);
}

TEST_F(QendsqdTest, AnotherAreaClosesTheSlotsBaseAndOpensItsOwn) {
  areas("EchoArea ONE " + path("one") + "\r\nEchoArea TWO " + path("two") + "\r\n");
  ASSERT_EQ(0, selectArea(run(), "ONE", SelectMode::kCurrent));
  // Selecting TWO into the same slot closes ONE's base first, and ONE stays a valid base on disk.
  ASSERT_EQ(0, selectArea(run(), "TWO", SelectMode::kCurrent));
  EXPECT_EQ("TWO", current().area.tag);
  EXPECT_EQ(path("two"), current().base->path);
  EXPECT_TRUE(squishBaseIsValid(path("one")));
}

TEST_F(QendsqdTest, UnknownAndDeletedTagsOpenNothing) {
  areas("EchoArea KNOWN " + path("known") + "\r\nDeletedArea 20240101 GONE " + path("gone") +
        "\r\n");
  // An unknown tag returns -1 and sets areaNotFound. A DeletedArea returns -2, clears the flag and
  // creates no files.
  EXPECT_EQ(-1, selectArea(run(), "NOSUCH", SelectMode::kCurrent));
  EXPECT_TRUE(slots().areaNotFound);
  EXPECT_TRUE(current().selectedTag.empty());
  EXPECT_EQ(-2, selectArea(run(), "GONE", SelectMode::kCurrent));
  EXPECT_FALSE(slots().areaNotFound);
  EXPECT_FALSE(fs::exists(path("gone.sqd")));
  // A prefix of a tag is no match.
  EXPECT_EQ(-1, selectArea(run(), "KNOW", SelectMode::kCurrent));
}

TEST_F(QendsqdTest, UnknownTagIsCreatedWhenThePacketOrTheCallerMayCreate) {
  areas("EchoArea KNOWN " + path("known") + "\r\n");
  std::vector<std::pair<std::string, int>> created;
  // The callback records each tag and mode, appends an area at path newN, where N counts the calls
  // so far, and returns the index of that last area.
  slots().createArea = [&](RunState& r, std::string_view tag, CreateMode mode) {
    created.emplace_back(std::string(tag), static_cast<int>(mode));
    AreaEntry area;
    area.tag = std::string(tag);
    area.path = path("new" + std::to_string(created.size()));
    appendAreaIndex(r.areas, writeAreaRecords(r, area, "", ""));
    return static_cast<int>(r.areas.areaCount - 1);
  };
  // Plain kCurrent never calls createArea. kCurrentOrCreate passes mode 0 and kPersonal passes
  // mode 1, as the recorded pairs show.
  EXPECT_EQ(-1, selectArea(run(), "NEW.ONE", SelectMode::kCurrent));
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(0, selectArea(run(), "NEW.ONE", SelectMode::kCurrentOrCreate));
  EXPECT_EQ(0, selectArea(run(), "PERSONAL", SelectMode::kPersonal));
  ASSERT_EQ(2u, created.size());
  EXPECT_EQ(std::make_pair(std::string("NEW.ONE"), 0), created[0]);
  EXPECT_EQ(std::make_pair(std::string("PERSONAL"), 1), created[1]);
  // new1 is the path given to the first created area, NEW.ONE.
  EXPECT_TRUE(squishBaseIsValid(path("new1")));
  EXPECT_EQ("PERSONAL", slots().secondArea.area.tag);
}

TEST_F(QendsqdTest, SlotsOnTheSameBaseShareItsFiles) {
  echoArea();
  // openSpecialAreas opens the BadArea into its own slot. Selecting BAD as the current area then
  // yields that same base object, not a second open.
  openSpecialAreas(run());
  ASSERT_TRUE(slots().badArea.base);
  ASSERT_EQ(0, selectArea(run(), "BAD", SelectMode::kCurrent));
  EXPECT_EQ(slots().badArea.base, current().base);
  closeBase(run(), current(), true);
  // The BadArea keeps its files open.
  ASSERT_TRUE(slots().badArea.base);
  EXPECT_TRUE(slots().badArea.base->dataHandle.isOpen());
}

TEST_F(QendsqdTest, SpecialAreasAreOpenedForTheRun) {
  echoArea();
  openSpecialAreas(run());
  EXPECT_EQ("BAD", slots().badArea.area.tag);
  EXPECT_EQ("DUPES", slots().dupeArea.area.tag);
  EXPECT_TRUE(squishBaseIsValid(path("bad")));
  EXPECT_TRUE(squishBaseIsValid(path("dupes")));
  // The ring of the run stays with the current area.
  EXPECT_FALSE(slots().badArea.ownsRing);
}

TEST_F(QendsqdTest, MissingBadOrDupeAreaEndsTheRun) {
  // Each case gives the area lines, the KillDupes setting, the expected exit status (none when
  // openSpecialAreas returns) and the console text. A missing BadArea always exits with 11, and a
  // missing DupeArea does so only when KillDupes is off. An empty message matches at position 0,
  // so the last case checks only the status.
  static const struct {
    const char* lines;
    bool killDupes;
    std::optional<int> status;
    const char* message;
  } kCases[] = {
      {"DupeArea DUPES dupes\r\n", false, 11, "!!! Can't find BadArea"},
      {"BadArea BAD bad\r\n", false, 11, "!!! Can't find DupeArea"},
      {"BadArea BAD bad\r\n", true, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lines);
    SetUp();
    std::string lines = c.lines;
    // Area paths in the test directory.
    const size_t blank = lines.rfind(' ');
    lines.insert(blank + 1, dir_.string() + platform::pathSeparator());
    areas(lines);
    run().settings.KillDupes = c.killDupes;
    EXPECT_EQ(c.status, testing::exitStatusOf([&] { openSpecialAreas(run()); }));
    EXPECT_NE(std::string::npos, console().find(c.message));
  }
}

TEST_F(QendsqdTest, FirstCarbonTargetIsSelectedQuietlyInTheSecondSlot) {
  areas("BadArea BAD " + path("bad") + "\r\nDupeArea DUPES " + path("dupes") +
        "\r\nEchoArea PERSONAL " + path("personal") + "\r\n");
  // A carbon rule for Sysop names PERSONAL as its target. openSpecialAreas opens that area in the
  // second slot without printing its tag.
  CarbonRule rule;
  rule.name = "Sysop";
  rule.targetArea = "PERSONAL";
  run().settings.carbonRules.push_back(rule);
  openSpecialAreas(run());
  EXPECT_EQ("PERSONAL", slots().secondArea.area.tag);
  EXPECT_TRUE(slots().secondArea.base);
  EXPECT_EQ(std::string::npos, console().find("PERSONAL"));
}

TEST_F(QendsqdTest, EmptyPassThroughBaseIsDeletedOnClose) {
  // -0 makes PASS a pass-through area. Once KEEP replaces it in the slot, its empty base is
  // removed along with the .sqd, .sqi and .sql files.
  areas("EchoArea PASS " + path("pass") + " -0\r\nEchoArea KEEP " + path("keep") + "\r\n");
  writeFileBytes(path("pass.sql"), "lastread");
  ASSERT_EQ(0, selectArea(run(), "PASS", SelectMode::kCurrent));
  ASSERT_TRUE(fs::exists(path("pass.sqd")));
  ASSERT_EQ(0, selectArea(run(), "KEEP", SelectMode::kCurrent));
  EXPECT_FALSE(fs::exists(path("pass.sqd")));
  EXPECT_FALSE(fs::exists(path("pass.sqi")));
  EXPECT_FALSE(fs::exists(path("pass.sql")));
  // Closing KEEP, which is not a pass-through area, leaves its base in place.
  closeBase(run(), current(), true);
  EXPECT_TRUE(fs::exists(path("keep.sqd")));
}

TEST_F(QendsqdTest, PassThroughAreaIsLeftUncreatedWhileTossingAndExporting) {
  areas("EchoArea PASS " + path("pass") + " -0\r\n");
  // While tossing and exporting, the pass-through base is never created, although the slot is
  // marked open, and storing to it fails with -2.
  run().tossAndExport = true;
  ASSERT_EQ(0, selectArea(run(), "PASS", SelectMode::kCurrent));
  EXPECT_FALSE(fs::exists(path("pass.sqd")));
  EXPECT_EQ(1, current().area.isOpen);
  EXPECT_EQ(-2, storeMessage(run(), current(), StoreSource::kPacket));
}

TEST_F(QendsqdTest, DuplicateRingIsOpenedSavedAndReportedWhenSuspect) {
  echoArea("-$b3");
  // The ring file is a 4-byte head, with count at 0 and top at 2, followed by one 4-byte entry per
  // slot. That makes 16 bytes for the three slots of -$b3.
  std::string ring(4 + 3 * 4, '\0');
  put16(ring, 0, 5);  // count above the ring size
  put16(ring, 2, 1);
  writeFileBytes(path("echo.sqp"), ring);
  // The corruption warning must show at log level 1.
  logAt(1);
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  EXPECT_TRUE(current().ownsRing);
  EXPECT_NE(std::string::npos, log().find("!!! File " + path("echo") + ".sqp possibly corrupted"));
  DupeRing& r = run().messages.dupeRing;
  ASSERT_EQ(3u, r.entries.size());
  r.count = 1;
  r.top = 1;
  r.entries[0] = 0x12345678;
  // With ringDirty set, closeBase writes the ring back, and the single entry lands at offset 4.
  r.ringDirty = true;
  closeBase(run(), current(), true);
  const std::string saved = readFileBytes(path("echo.sqp"));
  ASSERT_EQ(16u, saved.size());
  EXPECT_EQ(0x12345678u, get32(saved, 4));
}

TEST_F(QendsqdTest, DamagedHeaderIsReportedAndTheBaseLeftAlone) {
  // The offsets are those of the base header: 0 is len, 4 is numMsg, 108 is lastFrame, 120 is
  // endFrame and 130 is frameHeaderSize. width chooses between a 16-bit and a 32-bit write.
  static const struct {
    const char* name;
    size_t at;  // 0xFFFF: truncate the file to value bytes
    uint32_t value;
    int width;
  } kCases[] = {
      {"header length below 256", 0, 100, 2},
      {"header length beyond the file", 0, 0xF000, 2},
      {"frame header size below 28", 130, 20, 2},
      {"endFrame beyond the file", 120, 0x100000, 4},
      {"numMsg beyond what the frames hold", 4, 1000, 4},
      {"message chain with one end", 108, 0, 4},
      {"data file shorter than the header", 0xFFFF, 100, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    badLogTo("badlog");
    logAt(3);
    damaged("echo");
    buildSquishBase(path("echo"), messages(2));
    std::string sqd = readFileBytes(path("echo.sqd"));
    if (c.at == 0xFFFF)
      sqd.resize(c.value);
    else if (c.width == 2)
      put16(sqd, c.at, static_cast<uint16_t>(c.value));
    else
      put32(sqd, c.at, c.value);
    writeFileBytes(path("echo.sqd"), sqd);
    echoArea();
    // In every case selection refuses the base and leaves the file as it was. It also writes the
    // bad-area line and the log entry, and keeps no base in the slot.
    EXPECT_EQ(kBaseDamaged, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
    EXPECT_EQ(sqd, readFileBytes(path("echo.sqd")));
    EXPECT_TRUE(slots().damagedAreaMet);
    EXPECT_FALSE(current().base);
    EXPECT_EQ("ECHO.TAG " + path("echo") + "\r\n", readFileBytes(path("badlog")));
    EXPECT_NE(std::string::npos, log().find("BackUp: Area ECHO.TAG is corrupted"));
    // The next message for the same area is not tried again.
    EXPECT_EQ(kBaseDamaged, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  }
}

TEST_F(QendsqdTest, FrameWithWrongIdIsReported) {
  badLogTo("badlog");
  const auto built = buildSquishBase(path("echo"), messages(2));
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  FrameHeader f;
  // The second message is the last in the chain, so its nextFrame is 0 and its prevFrame is the
  // first message's frame.
  EXPECT_EQ(0, readFrameHeader(run(), current(), built.messageFrames[1], f));
  EXPECT_EQ(0u, f.nextFrame);
  EXPECT_EQ(built.messageFrames[0], f.prevFrame);
  EXPECT_FALSE(slots().damagedAreaMet);
  // One byte past the frame start the id does not match. The read then fails, marks the slot
  // damaged and writes the bad-area log.
  EXPECT_EQ(-1, readFrameHeader(run(), current(), built.messageFrames[1] + 1, f));
  EXPECT_TRUE(slots().damagedAreaMet);
  EXPECT_EQ(kBaseDamaged, current().state);
  EXPECT_TRUE(fs::exists(path("badlog")));
}

TEST_F(QendsqdTest, IndexWindowMovesInWholeWindows) {
  const auto built = buildSquishBase(path("echo"), messages(600));
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // The 600 records fill the first 256-record window completely.
  EXPECT_EQ(256u, current().indexWindow.size());
  // Each record is reached through the window that starts at the largest multiple of 256 not above
  // it. Record 599 moves the window to 512, and record 3 moves it back to 0. Message n carries
  // umsgid n + 1.
  for (const uint32_t n : {0u, 255u, 256u, 599u, 3u}) {
    SCOPED_TRACE(n);
    IndexRecord r;
    ASSERT_TRUE(indexRecordAt(run(), current(), n, r));
    EXPECT_EQ(built.messageFrames[n], r.frameOffset);
    EXPECT_EQ(n + 1, r.umsgid);
    EXPECT_EQ(n / 256 * 256, current().area.indexWindowStart);
  }
  IndexRecord r;
  EXPECT_FALSE(indexRecordAt(run(), current(), 600, r));
  // A window loaded at 512 holds the 600 - 512 = 88 records that are left. The comma operator runs
  // the load before the size is read.
  EXPECT_EQ(88u, (loadIndexWindow(run(), current(), 512), current().indexWindow.size()));
}

TEST_F(QendsqdTest, BaseOfAnotherProgramWithLargerHeadersIsOpened) {
  // The base has a 300-byte header, 40-byte frame headers and a free frame ahead of messages
  // stored in the order 2, 0, 1. Messages 0 and 1 are still chained through nextFrame.
  SquishFixture f = messages(3);
  f.headerLength = 300;
  f.frameHeaderSize = 40;
  f.layout = {SquishFixture::freeFrame(50), SquishFixture::messageFrame(2),
              SquishFixture::messageFrame(0), SquishFixture::messageFrame(1)};
  const auto built = buildSquishBase(path("echo"), f);
  std::string sqd = readFileBytes(path("echo.sqd"));
  // Bytes 256 to 299 get a pattern that no field of the 256-byte header covers. Everything from
  // byte 256 on, frames included, must survive the close untouched.
  for (size_t i = 256; i < 300; ++i) sqd[i] = static_cast<char>(i);  // the other program's own
  writeFileBytes(path("echo.sqd"), sqd);
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  FrameHeader frame;
  ASSERT_EQ(0, readFrameHeader(run(), current(), built.messageFrames[0], frame));
  EXPECT_EQ(built.messageFrames[1], frame.nextFrame);
  closeBase(run(), current(), true);
  EXPECT_EQ(sqd.substr(256), readFileBytes(path("echo.sqd")).substr(256));
  EXPECT_TRUE(squishBaseIsValid(path("echo")));
}

TEST_F(QendsqdTest, ExitRoutineClosesTheSlotsAndSavesTheRing) {
  // The ring has two slots, and the entry set below is marked dirty, so the exit has to save it to
  // echo.sqp.
  echoArea("-$b2");
  openSpecialAreas(run());
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  run().messages.dupeRing.count = 1;
  run().messages.dupeRing.top = 1;
  run().messages.dupeRing.entries[0] = 0xCAFE;
  run().messages.dupeRing.ringDirty = true;
  // A normal exit returns 0 after closing all four slots.
  EXPECT_EQ(0, testing::exitStatusOf([&] { fatalExit(run(), Reason::kNormal); }));
  for (const SlotId id : {SlotId::kCurrent, SlotId::kSecond, SlotId::kBad, SlotId::kDupe})
    EXPECT_FALSE(areaSlot(run(), id).base);
  EXPECT_EQ(0xCAFEu, get32(readFileBytes(path("echo.sqp")), 4));
  // The empty BadArea and DupeArea were removed with the run.
  EXPECT_FALSE(fs::exists(path("bad.sqd")));
  EXPECT_TRUE(squishBaseIsValid(path("echo")));
}

TEST_F(QendsqdTest, ExitMessageSurvivesTheClosingOfTheSlots) {
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // The emergency exit returns 15, and its message still reaches the console even though the slots
  // are closed on the way out.
  EXPECT_EQ(15, testing::exitStatusOf([&] { fatalExit(run(), Reason::kEmergency); }));
  EXPECT_NE(std::string::npos, console().find("!!! Emergency exit - internal error"));
}

// Locking: another process holds the base as other Squish programs do.

TEST_F(QendsqdTest, LockedBaseIsReportedUnderToBadAndBackUp) {
  // Both behaviours refuse a base that another process holds. The two selections return
  // kBaseLocked within two seconds in all, storing fails with -2, and the data file stays as it
  // was.
  for (const uint16_t behaviour : {kLockedToBad, kLockedBackUp}) {
    SCOPED_TRACE(behaviour);
    SetUp();
    buildSquishBase(path("echo"), messages(1));
    const std::string before = readFileBytes(path("echo.sqd"));
    run().settings.LockedAreaBehavior = behaviour;
    echoArea();
    BaseHolder holder(path("echo.sqd"), 30);
    ASSERT_TRUE(holder.held());
    const auto start = Clock::now();
    EXPECT_EQ(kBaseLocked, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
    EXPECT_EQ(kBaseLocked, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_FALSE(current().base);
    EXPECT_EQ(-2, storeMessage(run(), current(), StoreSource::kPacket));
    holder.release();
    EXPECT_EQ(before, readFileBytes(path("echo.sqd")));
    // Once the holder lets go and the slot is closed, the area opens normally.
    closeBase(run(), current(), true);
    EXPECT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  }
}

TEST_F(QendsqdTest, LockedBaseIsWaitedForWithoutALockedAreaBehavior) {
  buildSquishBase(path("echo"), messages(1));
  echoArea();
  // With no LockedAreaBehavior set, selection waits for the holder instead of giving up, so it
  // succeeds only after more than half a second.
  BaseHolder holder(path("echo.sqd"), 1);
  ASSERT_TRUE(holder.held());
  const auto start = Clock::now();
  EXPECT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  EXPECT_GT(secondsSince(start), 0.5);
  holder.release();
  EXPECT_EQ(0, holder.status());
}

TEST_F(QendsqdTest, OpenBaseStaysLockedUntilItIsClosed) {
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  {
    // While the run has the base open, another process cannot take it.
    BaseHolder holder(path("echo.sqd"), 5);
    EXPECT_FALSE(holder.held());
    holder.release();
    // POSIX: the byte-0 lock was refused; Win32: the deny-write open was.
    EXPECT_EQ(usesByteLocks() ? 3 : 2, holder.status());
  }
  closeBase(run(), current(), true);
  // After the close, another process can take the base at once.
  BaseHolder holder(path("echo.sqd"), 5);
  EXPECT_TRUE(holder.held());
}

TEST_F(QendsqdTest, NoLockTakesTheByteLockOnlyAroundUpdates) {
  if (!usesByteLocks()) GTEST_SKIP() << "Win32 keeps writers apart by sharing modes";
  // kLockedNoLock leaves the base unlocked between updates, so the holder gets the lock. Storing
  // then waits for it and stores the message once it is freed.
  run().settings.LockedAreaBehavior = kLockedNoLock;
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // Between updates another program may take the lock...
  BaseHolder holder(path("echo.sqd"), 1);
  ASSERT_TRUE(holder.held());
  // ...and an update waits until it lets the lock go.
  packed("Nick", "Sysop", "Held", "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 1\rHello\r");
  const auto start = Clock::now();
  EXPECT_EQ(0, storeMessage(run(), current(), StoreSource::kPacket));
  EXPECT_GT(secondsSince(start), 0.5);
  holder.release();
  EXPECT_EQ(0, holder.status());
  EXPECT_TRUE(squishBaseIsValid(path("echo")));
  EXPECT_EQ(1u, testing::squishMessageCount(path("echo")));
}

TEST_F(QendsqdTest, NoLockOpenWaitsForAnUpdateOfAnotherProgram) {
  if (!usesByteLocks()) GTEST_SKIP() << "Win32 keeps writers apart by sharing modes";
  buildSquishBase(path("echo"), messages(1));
  // Under kLockedNoLock, opening also waits while another program holds the lock.
  run().settings.LockedAreaBehavior = kLockedNoLock;
  echoArea();
  BaseHolder holder(path("echo.sqd"), 1);
  ASSERT_TRUE(holder.held());
  const auto start = Clock::now();
  EXPECT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  EXPECT_GT(secondsSince(start), 0.5);
  EXPECT_LT(secondsSince(start), 4.5);  // short waits, not the 5-second steps
}

}  // namespace
}  // namespace quendal
