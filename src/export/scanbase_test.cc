// The export area loop: which areas are visited, which messages go out from the high-water mark
// on, the marks left in the base, damaged frames, pass-through bases, rescans, and the export of
// an area's pending messages in the middle of tossing.
#include "export/scanbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/bytes.h"
#include "export/packets.h"
#include "export/scannote.h"
#include "message/dupes.h"
#include "squish/squish_test_support.h"
#include "support/ftn_packet.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::buildSquishBase;
using testing::checkSquishBase;
using testing::ParsedPacket;
using testing::parsePacket;
using testing::readFileBytes;
using testing::SquishBuilt;
using testing::SquishFixture;
using testing::squishTestMessage;
using testing::SquishTestMessage;
using testing::writeFileBytes;

// Attribute bits the tests compare through attrs(): kScanned is what a scan leaves on each message
// it exported, kLocal is what ours() gives a message by default.
constexpr uint32_t kScanned = 0x10000;
constexpr uint32_t kLocal = 0x0100;

// Overwrites the four bytes of s at offset at with v in the order putU32 lays them out; at + 4
// must not pass s.size(), since operator[] does no bounds check.
void put32(std::string& s, size_t at, uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(b[i]);
}

// A message from the uplink 2:5020/1 with this subject (its SEEN-BY names nobody).
SquishTestMessage fromUplink(const std::string& subject, uint32_t attr = 0) {
  SquishTestMessage m = squishTestMessage("Nick", "All", subject, "Text of " + subject);
  // attr replaces whatever squishTestMessage set, so the default 0 leaves the message neither
  // scanned nor local.
  m.attr = attr;
  return m;
}
// A message written here.
SquishTestMessage ours(const std::string& subject, uint32_t attr = kLocal) {
  SquishTestMessage m = squishTestMessage("Sysop", "All", subject, "Our " + subject);
  m.orig = {2, 5020, 100, 0};
  // Each local message carries its own MSGID, which is what the dupe ring can record when such a
  // message is scanned (see the last test).
  m.control = testing::controlBlock({"MSGID: 2:5020/100 " + subject});
  m.attr = attr;
  return m;
}

class ScanbaseTest : public testing::SquishRunTest {
 protected:
  void SetUp() override {
    // SetUp is also called again inside some tests to start over with a fresh run between two
    // scans.
    SquishRunTest::SetUp();
    Settings& s = run().settings;
    // The work outbound is the directory exportedTo reads the .out packets from.
    s.WorkOutbound = path("out") + "/";
    s.outboundStaging = path("outbound.sq") + "/";
    s.Outbound = path("outbound");
    s.WorkDir = dir_.string() + "/";
    fs::create_directories(path("out"));
    fs::create_directories(path("outbound.sq"));
    run().version = "9.9";
    // Level 5 makes the "(first - last)" line of scanSquishArea reach the log, which scanLine
    // checks.
    logAt(5);
  }

  // ECHO.TAG with three links, SOLO with one, OTHER with two, and a local area with a link.
  void configure(const std::string& echoOptions = "") {
    // echoOptions lands only on the ECHO.TAG line, after its three links.
    areas("EchoArea ECHO.TAG " + path("echo") + " 2:5020/1 2:5020/10 2:5020/20 " + echoOptions +
          "\r\nEchoArea SOLO " + path("solo") + " 2:5020/1\r\nEchoArea OTHER " + path("other") +
          " 2:5020/1 2:5020/10\r\nLocalArea LOCAL " + path("local") + " 2:5020/10\r\n");
  }
  // With highWater 0, firstAfterMark returns 0 at once, so the scan looks at every message.
  SquishBuilt base(const std::string& name, const std::vector<SquishTestMessage>& messages,
                   uint32_t highWater = 0) {
    SquishFixture f;
    f.messages = messages;
    f.highWater = highWater;
    return buildSquishBase(path(name), f);
  }
  // An empty mask, without ReScan, Serv or Hand in the command mask, visits every area in list
  // order.
  void scan(std::string_view mask = "") { scanAreas(run(), mask, ScanMode::kScan); }

  // Subjects of the messages the packets of the work outbound hold for link, in packet order.
  std::vector<std::string> exportedTo(const testing::TestAddress& link) {
    std::vector<fs::path> files;
    // Only .out files count; sorting by name gives a stable packet order across directory
    // listings.
    for (const auto& e : fs::directory_iterator(path("out")))
      if (e.path().extension() == ".out") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> subjects;
    for (const fs::path& f : files) {
      const ParsedPacket p = parsePacket(readFileBytes(f));
      // Every packet must parse, even one addressed to another link and skipped below.
      EXPECT_TRUE(p.valid) << f << ": " << p.problem;
      if (p.dest.text() != link.text()) continue;
      for (const auto& m : p.messages) subjects.push_back(m.subject);
    }
    return subjects;
  }
  std::vector<uint32_t> attrs(const std::string& name) {
    std::vector<uint32_t> result;
    for (const SquishTestMessage& m : checkSquishBase(path(name)).messages)
      result.push_back(m.attr);
    return result;
  }
  uint32_t highWater(const std::string& name) { return checkSquishBase(path(name)).highWater; }
  // The progress lines the console shows for each base opened.
  size_t visits(const std::string& tag) {
    // The console line is the tag padded to 60 columns and ended by '\r'; searching again from at
    // + 1 counts each progress line once.
    std::string line = tag;
    line.resize(60, ' ');
    line += '\r';
    size_t count = 0;
    for (size_t at = console().find(line); at != std::string::npos;
         at = console().find(line, at + 1))
      ++count;
    return count;
  }
  // The level-5 line of a scan that looks at messages first to last.
  static std::string scanLine(const std::string& tag, int first, int last) {
    std::string line = tag;
    line.resize(60, ' ');
    // Mirrors the "%-60s (%ld - %ld)" log line, whose first number is one-based: a mark of 2 in a
    // base of 4 gives first index 2 and the text "(3 - 4)".
    return line + " (" + std::to_string(first) + " - " + std::to_string(last) + ")";
  }
  void echolog(const std::string& text) {
    writeFileBytes(path("echolog"), text);
    run().echologFile = openCreate(run(), path("echolog"), platform::Share::kShared);
    // An open log with echologState set makes scanAreas take the areas from the log words and
    // ignore the mask.
    run().echologState = 1;
  }
};

const testing::TestAddress kUplink{2, 5020, 1, 0};
const testing::TestAddress kDown10{2, 5020, 10, 0};
const testing::TestAddress kDown20{2, 5020, 20, 0};

TEST_F(ScanbaseTest, MessagesAfterTheMarkGoOutAndAreMarked) {
  // firstAfterMark finds index 2 as the first with umsgid above 2, so only "three" and "four" are
  // looked at.
  base(
      "echo",
      {fromUplink("one", kScanned), fromUplink("two", kScanned), fromUplink("three"), ours("four")},
      2);
  configure();
  scan();

  EXPECT_EQ((std::vector<std::string>{"three", "four"}), exportedTo(kDown10));
  EXPECT_EQ((std::vector<std::string>{"three", "four"}), exportedTo(kDown20));
  // The uplink sent "three"; "four" is ours.
  EXPECT_EQ((std::vector<std::string>{"four"}), exportedTo(kUplink));
  // The first three are expected as kScanned; the local one is expected with kScanned and kLocal
  // plus 0x0008.
  EXPECT_EQ((std::vector<uint32_t>{kScanned, kScanned, kScanned, kScanned | kLocal | 0x0008}),
            attrs("echo"));
  // moveHighWater left the mark at the last unique id, 4.
  EXPECT_EQ(4u, highWater("echo"));
  EXPECT_NE(std::string::npos, log().find(scanLine("ECHO.TAG", 3, 4)));
  EXPECT_NE(std::string::npos, log().find("Scanning areas"));
  EXPECT_NE(std::string::npos, console().find("\r\nScanning areas\r\n"));
}

TEST_F(ScanbaseTest, MarkAtTheLastMessageLooksAtNothing) {
  // Unscanned, but below the mark: only -s looks at it again.
  base("echo", {fromUplink("one"), fromUplink("two")}, 2);
  configure();
  const std::string before = readFileBytes(path("echo.sqd"));
  scan();
  EXPECT_TRUE(exportedTo(kDown10).empty());
  EXPECT_EQ(std::string::npos, log().find("ECHO.TAG"));
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), attrs("echo"));

  SetUp();
  base("echo", {fromUplink("one"), fromUplink("two")}, 2);
  configure();
  // scanAll makes first 0, so messages below the mark are looked at again.
  run().scanAll = true;
  scan();
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), exportedTo(kDown10));
  EXPECT_NE(std::string::npos, log().find(scanLine("ECHO.TAG", 1, 2)));
}

TEST_F(ScanbaseTest, MarkZeroLooksAtEveryMessageAndSendsOnlyTheUnscanned) {
  base("echo", {fromUplink("one", kScanned), fromUplink("two"), fromUplink("three", kScanned)});
  configure();
  scan();
  // Already scanned messages are read but not sent; the mark still passes each of them, ending at
  // 3.
  EXPECT_EQ((std::vector<std::string>{"two"}), exportedTo(kDown10));
  EXPECT_EQ(3u, highWater("echo"));
  EXPECT_NE(std::string::npos, log().find(scanLine("ECHO.TAG", 1, 3)));
}

TEST_F(ScanbaseTest, AreaWithOneLinkSendsItOnlyLocalMessages) {
  base("solo", {fromUplink("theirs"), ours("mine")});
  configure();
  scan();
  EXPECT_EQ((std::vector<std::string>{"mine"}), exportedTo(kUplink));
  // Both passed: the uplink's own message needs no export.
  EXPECT_EQ(2u, highWater("solo"));
  EXPECT_EQ((std::vector<uint32_t>{0, kScanned | kLocal | 0x0008}), attrs("solo"));
}

TEST_F(ScanbaseTest, DamagedFrameIsReportedAndPassed) {
  run().settings.BadLogFile = path("badlog");
  run().settings.BadLogTemplate = "@T";
  const SquishBuilt built =
      base("echo", {fromUplink("one"), fromUplink("two"), fromUplink("three")});
  damaged("echo");
  std::string sqd = readFileBytes(path("echo.sqd"));
  // Corrupts the frame of the second message so that it cannot be loaded.
  put32(sqd, built.messageFrames[1], 0x12345678);
  writeFileBytes(path("echo.sqd"), sqd);
  configure();
  scan();
  // The damaged message is skipped but still passed by the mark, which ends at 3.
  EXPECT_EQ((std::vector<std::string>{"one", "three"}), exportedTo(kDown10));
  EXPECT_EQ(3u, checkSquishBase(path("echo")).highWater);
  const std::string line = "??? Area ECHO.TAG is damaged or index file is corrupted (# 1)";
  EXPECT_NE(std::string::npos, log().find(line));
  EXPECT_NE(std::string::npos, console().find("\r\n" + line + "\r\n"));
  EXPECT_EQ("ECHO.TAG\r\n", readFileBytes(path("badlog")));
}

TEST_F(ScanbaseTest, EmptyIndexSlotLeavesTheMark) {
  base("echo", {fromUplink("one"), fromUplink("two"), fromUplink("three")});
  damaged("echo");
  std::string sqi = readFileBytes(path("echo.sqi"));
  // Zeroes the first field of the third index record; loadSquishMessage reports an empty slot and
  // the loop continues without moving the mark.
  put32(sqi, 2 * IndexRecord::kSize, 0);
  writeFileBytes(path("echo.sqi"), sqi);
  configure();
  scan();
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), exportedTo(kDown10));
  // The mark stops at 2, after the last message actually read.
  EXPECT_EQ(2u, checkSquishBase(path("echo")).highWater);
}

TEST_F(ScanbaseTest, EchologNamesTheAreasToVisit) {
  base("echo", {fromUplink("one")});
  base("other", {fromUplink("other")});
  base("solo", {ours("solo")});
  configure();
  // Named twice (the second visit finds nothing new), in another letter case, a word that is
  // only the start of a tag, and one that names no area.
  echolog("echo.tag\r\nECHO.TAG\r\nSOL\r\nNO.SUCH\r\nOTHER\r\n");
  scan();
  // findAreaPosition matches "echo.tag" despite the letter case, and the second visit finds
  // nothing above the new mark; "SOL" and "NO.SUCH" name no area.
  EXPECT_EQ(2u, visits("ECHO.TAG"));
  EXPECT_EQ(1u, visits("OTHER"));
  EXPECT_EQ(0u, visits("SOLO"));
  EXPECT_EQ((std::vector<std::string>{"one", "other"}), exportedTo(kDown10));
  EXPECT_TRUE(exportedTo(kUplink).empty());  // SOLO was not visited
  EXPECT_EQ(1u, highWater("echo"));
}

TEST_F(ScanbaseTest, MaskSelectsAreasAndEveryAreaWithoutOne) {
  base("echo", {fromUplink("one")});
  base("other", {fromUplink("other")});
  base("local", {ours("local", kLocal)});
  configure();
  // "ECHO*" matches ECHO.TAG alone, so OTHER shows no progress line.
  scan("ECHO*");
  EXPECT_EQ((std::vector<std::string>{"one"}), exportedTo(kDown10));
  EXPECT_EQ(0u, visits("OTHER"));

  scan();
  // exportedTo accumulates across both scans: ECHO.TAG's mark already passed "one", so only
  // "other" is added.
  EXPECT_EQ((std::vector<std::string>{"one", "other"}), exportedTo(kDown10));
  // A local area is no echo area: its messages stay where they are.
  EXPECT_EQ(0u, visits("LOCAL"));
  EXPECT_EQ((std::vector<uint32_t>{kLocal}), attrs("local"));
}

TEST_F(ScanbaseTest, QuietRunShowsNoTitle) {
  configure();
  run().quiet = true;
  scan();
  EXPECT_EQ(std::string::npos, console().find("Scanning areas"));
  EXPECT_NE(std::string::npos, log().find("Scanning areas"));
}

TEST_F(ScanbaseTest, PassThroughBaseIsScannedOnlyWhenAskedAndThenRemoved) {
  static const struct {
    const char* name;
    bool scanPassThrough, purgePassThrough;
    bool exported, removed;
  } kCases[] = {
      {"not scanned", false, false, false, false},
      {"scanned and removed", true, false, true, true},
      {"scanned and left for Purge", true, true, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh run and a fresh base.
    SetUp();
    base("echo", {fromUplink("one"), fromUplink("two")});
    // "-0" on ECHO.TAG is what makes it a pass-through area in these cases.
    configure("-0");
    run().settings.ScanPassThrough = c.scanPassThrough;
    run().settings.PurgePassThrough = c.purgePassThrough;
    scan();
    const std::vector<std::string> expected =
        c.exported ? std::vector<std::string>{"one", "two"} : std::vector<std::string>{};
    EXPECT_EQ(expected, exportedTo(kDown10));
    // Without PurgePassThrough, emptyPassThroughBase writes a count of 0 and closeBase deletes
    // both files.
    EXPECT_EQ(!c.removed, fs::exists(path("echo.sqd")));
    EXPECT_EQ(!c.removed, fs::exists(path("echo.sqi")));
    if (!c.removed) {
      // When Purge keeps the base, its count must stay untouched at 2.
      EXPECT_EQ(2u, checkSquishBase(path("echo")).numMsg);
    }
  }
}

TEST_F(ScanbaseTest, RescanSendsEverythingToItsLinkAndLeavesNewMessagesPending) {
  base("echo", {fromUplink("one", kScanned), fromUplink("two", kScanned), fromUplink("three")}, 2);
  configure();
  run().rescan = true;
  // With rescan set and this command node, only 2:5020/10 receives the rescan.
  run().commandNode = {2, 5020, 10, 0};
  // During a rescan first is 0 and every loaded message goes out, already scanned or not.
  scan("ECHO.TAG");
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), exportedTo(kDown10));
  EXPECT_TRUE(exportedTo(kDown20).empty());
  // "three" still goes to every link with the next export.
  EXPECT_EQ((std::vector<uint32_t>{kScanned, kScanned, 0}), attrs("echo"));
  // The rescan leaves the mark at 2, so the next plain export still sends "three" to every link.
  EXPECT_EQ(2u, highWater("echo"));

  run().rescan = false;
  scan();
  EXPECT_EQ((std::vector<std::string>{"three"}), exportedTo(kDown20));
  EXPECT_EQ(3u, highWater("echo"));
}

TEST_F(ScanbaseTest, AreaWithoutLinksKeepsItsLocalMessagesUnmarked) {
  base("nolinks", {ours("mine")});
  areas("EchoArea NOLINKS " + path("nolinks") + "\r\n");
  scan();
  // scanOneArea returns on the empty link list before the base is opened.
  EXPECT_EQ(0u, visits("NOLINKS"));
  run().tossAndExport = true;
  ASSERT_EQ(0, selectArea(run(), "NOLINKS", SelectMode::kCurrent));
  // The tag is recorded as exported, then the empty link list returns before scanSquishArea.
  exportPendingOnce(run(), current());
  EXPECT_EQ((std::vector<uint32_t>{kLocal}), attrs("nolinks"));
  EXPECT_EQ(0u, highWater("nolinks"));
}

TEST_F(ScanbaseTest, ExportNoteNamesThePacketsAsTheyWereBeforeTheMessage) {
  base("echo", {fromUplink("one"), fromUplink("two")});
  configure();
  scan();
  ASSERT_EQ((std::vector<std::string>{"one", "two"}), exportedTo(kDown10));
  // Each message overwrites the note, so the file holds the one for the last message, umsgid 2.
  const std::string bytes = readFileBytes(path("scannote.$$$"));
  const std::optional<ExportNote> note =
      decodeExportNote(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ("ECHO.TAG", note->tag);
  EXPECT_EQ(2u, note->umsgid);
  // A run killed while "two" went out is undone to "one" alone.
  cutBackPackets(run(), note->marks);
  EXPECT_EQ((std::vector<std::string>{"one"}), exportedTo(kDown10));
  EXPECT_EQ((std::vector<std::string>{"one"}), exportedTo(kDown20));
  finishExportNotes(run());
}

TEST_F(ScanbaseTest, PendingMessagesLeaveOnceWhileTossingAndTheTossedMessageIsKept) {
  // Mark 1 leaves only "pending" for export.
  base("echo", {fromUplink("one", kScanned), ours("pending")}, 1);
  areas("Duplicates 100\r\nEchoArea ECHO.TAG " + path("echo") +
        " 2:5020/1 2:5020/10 2:5020/20\r\n");
  run().tossAndExport = true;
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // ownsRing lets scanSquishArea run checkDupe on the local message.
  ASSERT_TRUE(current().ownsRing);
  collectOutbound(run());

  // What the scanner left of the message being tossed.
  MessageWork& w = run().messages;
  // These fields stand for what the scanner left of a message in the middle of tossing;
  // exportPendingOnce must hand them back unchanged.
  w.areaTag = "ECHO.TAG";
  w.msgidSerial = {'a', 'b', 'c', 'd', '1', '2', '3', '4', 0};
  w.replySerial = {'9', 0};
  w.unknownKludgeCount = 3;
  w.controlEnd = 77;
  w.fromNameCopy = "Tossed From";
  w.subjectCopy = "Tossed subject";
  w.replyAddress = {2, 5020, 7, 0};
  w.attachList.push_back(AttachRecord{"/in/file", "file", ""});
  w.packetOrigin = {2, 5020, 1, 0};
  w.dupeState = DupeState::kPathLoop;
  w.packetMessage.text = "AREA:ECHO.TAG\rTossed\r";
  const uint16_t countBefore = w.dupeRing.count;

  // ScannerState saves these fields, scanSquishArea exports "pending", and restore puts them back.
  exportPendingOnce(run(), current());
  EXPECT_EQ("ECHO.TAG", w.areaTag);
  EXPECT_EQ('a', w.msgidSerial[0]);
  EXPECT_EQ('9', w.replySerial[0]);
  EXPECT_EQ(3u, w.unknownKludgeCount);
  EXPECT_EQ(77u, w.controlEnd);
  EXPECT_EQ("Tossed From", w.fromNameCopy);
  EXPECT_EQ("Tossed subject", w.subjectCopy);
  EXPECT_EQ((FtnAddress{2, 5020, 7, 0}), w.replyAddress);
  ASSERT_EQ(1u, w.attachList.size());
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), w.packetOrigin);
  EXPECT_EQ(DupeState::kPathLoop, w.dupeState);
  EXPECT_EQ("AREA:ECHO.TAG\rTossed\r", w.packetMessage.text);
  // The local message went into the ring, so that its copies coming back are duplicates, but it
  // is not the entry a failed store of the tossed message takes back.
  EXPECT_EQ(countBefore + 1, w.dupeRing.count);
  // restore keeps lastAdded only while the ring's top and count are unchanged; the local message
  // moved them, so it is false.
  EXPECT_FALSE(w.dupeRing.lastAdded);

  // Once per area and run.
  exportPendingOnce(run(), current());
  // exportPendingOnce closes no packets itself, unlike scanAreas, so they are closed here before
  // being read.
  closeAllPackets(run());
  EXPECT_EQ((std::vector<std::string>{"pending"}), exportedTo(kDown10));
  // The uplink receives "pending" because it was written here, not received from it.
  EXPECT_EQ((std::vector<std::string>{"pending"}), exportedTo(kUplink));
  EXPECT_EQ(2u, highWater("echo"));
  EXPECT_EQ(1u, run().outbound.exportedAreas.count("ECHO.TAG"));
}

}  // namespace
}  // namespace quendal
