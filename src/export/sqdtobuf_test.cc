// The exporter's Squish reader: what a message read from a base looks like in baseMessage, which
// messages are read, how they are marked, empty index slots and damaged frames.
#include "export/sqdtobuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/bytes.h"
#include "driver/dates.h"
#include "message/dupes.h"
#include "squish/squish_test_support.h"

namespace quendal {
namespace {

using testing::buildSquishBase;
using testing::checkSquishBase;
using testing::controlBlock;
using testing::readFileBytes;
using testing::SquishBuilt;
using testing::SquishFixture;
using testing::squishTestMessage;
using testing::SquishTestMessage;
using testing::writeFileBytes;

// Stores v little-endian through putU32 into four chars of s starting at at. s must already hold
// at least at + 4 chars.
void put32(std::string& s, size_t at, uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(b[i]);
}

// Frame header fields.
constexpr size_t kMsgLengthAt = 16, kControlLengthAt = 20, kFrameTypeAt = 24;

// The version set in SetUp is the one the expected TID lines show ("Quendal 9.9").
class SqdtobufTest : public testing::SquishRunTest {
 protected:
  void SetUp() override {
    SquishRunTest::SetUp();
    run().version = "9.9";
  }
  // ECHO.TAG in "echo" with the given link list.
  void echoArea(const std::string& links = "2:5020/1 2:5020/2 2:5020/3") {
    areas("EchoArea ECHO.TAG " + path("echo") + " " + links + "\r\n");
  }
  // Frame headers default to 28 bytes. A test passes 40 to show the reader takes the size the base
  // declares.
  SquishBuilt base(const std::vector<SquishTestMessage>& messages, uint16_t frameHeaderSize = 28) {
    SquishFixture f;
    f.messages = messages;
    f.frameHeaderSize = frameHeaderSize;
    return buildSquishBase(path("echo"), f);
  }
  void open() { ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent)); }
  // Calls loadSquishMessage, so nothing is written to the base unless a test calls
  // markSquishMessage itself.
  int read(uint32_t number, SquishMessageRead& r) {
    return loadSquishMessage(run(), current(), number, r);
  }
  // Changes 32 bits of the data file (or with index set, of the index file).
  void patch(size_t at, uint32_t value, bool index = false) {
    const std::string file = path(index ? "echo.sqi" : "echo.sqd");
    std::string bytes = readFileBytes(file);
    put32(bytes, at, value);
    writeFileBytes(file, bytes);
  }
  const MessageBuffer& message() { return run().messages.baseMessage; }
  std::vector<std::string> kludges() {
    std::vector<std::string> lines;
    for (const KludgeNode node : message().kludges) lines.emplace_back(node.text);
    return lines;
  }
};

TEST_F(SqdtobufTest, MessageIsLoadedWithItsControlBlockTextAndSeenBy) {
  SquishTestMessage in = squishTestMessage("Nick", "All", "Hi", "");
  in.attr = 0x008F;  // private, crash, received, sent, kill/sent
  in.orig = {2, 5020, 1, 0};
  in.dateWritten = stampFromDateText("01 Jan 24  12:00:00");
  in.dateArrived = stampFromDateText("02 Jan 24  13:30:00");
  in.control = controlBlock({"MSGID: 2:5020/1 12345678", "PID: X"});
  const std::string body = "Hello\rSEEN-BY: 5020/1 2\r\001PATH: 5020/1\r";
  // The stored text ends in a NUL. The reader stops there, so m.text leaves it out.
  in.text = body + std::string(1, '\0');
  base({in});
  echoArea();
  open();

  SquishMessageRead r;
  ASSERT_EQ(kReadNew, read(0, r));
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(0x008Fu, r.attr);
  // The one message built gets unique id 1.
  EXPECT_EQ(1u, r.umsgid);

  const MessageBuffer& m = message();
  EXPECT_EQ(in.control + body, m.text);
  EXPECT_EQ(in.control.size(), m.header.body);
  EXPECT_EQ(static_cast<int32_t>(body.size()), m.bodyLength);
  EXPECT_EQ(static_cast<int32_t>(m.text.size()), m.textLength);
  // "Hello\r" is six bytes, so the SEEN-BY block starts six bytes after the control block.
  EXPECT_EQ(static_cast<int32_t>(in.control.size() + 6), m.seenByOffset);
  EXPECT_EQ(
      (std::vector<std::string>{"AREA:ECHO.TAG", "\001MSGID: 2:5020/1 12345678", "\001PID: X"}),
      kludges());

  // 0x008F & 0x7493 is 0x0083, so the received (0x04) and sent (0x08) bits are dropped.
  EXPECT_EQ(0x0083, m.header.attr);  // received and sent are not exported
  EXPECT_EQ("Nick", m.header.fromName);
  EXPECT_EQ("All", m.header.toName);
  EXPECT_EQ("Hi", m.header.subject);
  EXPECT_EQ("01 Jan 24  12:00:00", dateTimeText(m.header));
  // receivedDate is the raw FTS date field copied whole, including its NUL.
  EXPECT_EQ(std::string("01 Jan 24  12:00:00") + '\0',
            std::string(m.receivedDate.begin(), m.receivedDate.end()));
  EXPECT_EQ(in.dateWritten, m.header.written);
  EXPECT_EQ(in.dateArrived, m.header.arrived);
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), (FtnAddress{m.header.origZone, m.header.origNet,
                                                     m.header.origNode, m.header.origPoint}));
  // Addressed to the area's own address.
  EXPECT_EQ((FtnAddress{2, 5020, 100, 0}), (FtnAddress{m.header.destZone, m.header.destNet,
                                                       m.header.destNode, m.header.destPoint}));
  // 5020/1 sent it and 5020/2 has seen it: only 5020/3 gets it.
  ASSERT_EQ(1u, m.forwardTo.size());
  EXPECT_EQ((FtnAddress{2, 5020, 3, 0}), m.forwardTo[0].address);
  // PATH completed with the area's own address.
  ASSERT_EQ(2u, m.path.size());
  EXPECT_TRUE(m.path[1].sameNetNode(5020, 100));
}

TEST_F(SqdtobufTest, WhichMessagesAreReadAndHowTheyAreMarked) {
  // Bit values as this table uses them. kOwnId and kForeign sit above the 16-bit packet word and
  // must survive marking.
  constexpr uint32_t kLocal = 0x0100, kSent = 0x0008, kScanned = 0x10000;
  constexpr uint32_t kOwnId = 0x20000, kForeign = 0x40000000;  // bits of other programs
  static const struct {
    const char* name;
    const char* links;
    uint32_t attr;
    bool rescan;
    uint16_t commands;
    int result;
    bool loaded;
    uint32_t attrAfter;
  } kCases[] = {
      {"new", "1 2 3", 0, false, 0, kReadNew, true, kScanned},
      {"exported already", "1 2 3", kScanned, false, 0, kReadScanned, false, kScanned},
      {"from the only link", "1", 0, false, 0, kReadNew, false, 0},
      {"local in a single-link area", "1", kLocal, false, 0, kReadNew, true,
       kLocal | kSent | kScanned},
      {"other programs' bits are kept", "1 2 3", kLocal | kOwnId | kForeign, false, 0, kReadNew,
       true, kLocal | kSent | kOwnId | kForeign | kScanned},
      {"rescan of an exported one", "1 2 3", kScanned, true, 0, kReadScanned, true, kScanned},
      {"rescan of a new one stays pending", "1 2 3", 0, true, 0, kReadNew, true, 0},
      {"rescan by command", "1 2 3", 0, false, kCmdRescan, kReadNew, true, 0},
      {"purge reads and leaves it", "1", kScanned, false, kCmdPurge, kReadScanned, true, kScanned},
      {"bad reads and marks", "1", 0, false, kCmdBad, kReadNew, true, kScanned},
      {"untoss reads and marks", "1", 0, false, kCmdUnToss, kReadNew, true, kScanned},
  };
  // SetUp runs again for each case, so every case starts from a freshly built base and area list.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SquishTestMessage in = squishTestMessage("Nick", "Received Name", "Hi", "Text");
    in.attr = c.attr;
    base({in});
    // Index bytes and raw message header are taken before the read, to check afterwards that
    // marking touched only the attribute word.
    const std::string index = readFileBytes(path("echo.sqi"));
    const std::string header = checkSquishBase(path("echo")).messages[0].rawHeader;
    echoArea(std::string("2:5020/") + c.links);
    run().rescan = c.rescan;
    run().commandMask = c.commands;
    open();

    SquishMessageRead r;
    EXPECT_EQ(c.result, read(0, r));
    EXPECT_EQ(c.loaded, r.loaded);
    EXPECT_EQ(c.attr, r.attr);
    EXPECT_EQ(c.attrAfter, r.markedAttr);
    // Loading writes nothing: the mark waits until the message went out.
    EXPECT_EQ(c.attr, checkSquishBase(path("echo")).messages[0].attr);
    markSquishMessage(run(), current(), r);
    const SquishTestMessage after = checkSquishBase(path("echo")).messages[0];
    EXPECT_EQ(c.attrAfter, after.attr);
    // Only the attribute word changes; the index hash follows the received bit alone.
    EXPECT_EQ(header.substr(4), after.rawHeader.substr(4));
    EXPECT_EQ(index, readFileBytes(path("echo.sqi")));
  }
}

// A single-link area with 40-byte frame headers: only the local second message is exportable.
// readSquishMessage marks it at once.
TEST_F(SqdtobufTest, LocalMessageIsExportedOnceInABaseWithLargerFrameHeaders) {
  SquishTestMessage first = squishTestMessage("Nick", "All", "one", "One");
  SquishTestMessage local = squishTestMessage("Sysop", "All", "two", "Two");
  local.attr = 0x0100;
  base({first, local}, 40);
  echoArea("2:5020/1");
  open();

  ASSERT_EQ(kReadNew, readSquishMessage(run(), current(), 1));
  EXPECT_EQ(std::string("\001MSGID: 2:5020/1 0badcafe") + '\0' + "Two\r", message().text);
  EXPECT_EQ("\001TID: Quendal 9.9", kludges().at(1));
  // 0x10108 is local 0x100, sent 0x8 and scanned 0x10000.
  EXPECT_EQ(0x10108u, checkSquishBase(path("echo")).messages[1].attr);

  // The second read sees the scanned bit and writes nothing more. The first message is never
  // marked.
  EXPECT_EQ(kReadScanned, readSquishMessage(run(), current(), 1));
  EXPECT_EQ(0x10108u, checkSquishBase(path("echo")).messages[1].attr);
  EXPECT_EQ(0u, checkSquishBase(path("echo")).messages[0].attr);
}

TEST_F(SqdtobufTest, EmptyIndexSlotIsSkipped) {
  base({squishTestMessage("A", "B", "one", "One"), squishTestMessage("A", "B", "two", "Two")});
  // Zeroes index record 1, whose first field is its frame offset, so that slot counts as empty.
  patch(1 * IndexRecord::kSize, 0, true);
  damaged("echo");
  echoArea();
  open();
  SquishMessageRead r;
  EXPECT_EQ(kReadEmptySlot, read(1, r));
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(kReadEmptySlot, read(2, r));  // beyond the index
  EXPECT_EQ(kReadNew, read(0, r));
}

// Cases: 19 characters kept as stored, a short date padded with blanks to 19, an empty or
// all-blank date replaced by the current time.
TEST_F(SqdtobufTest, DateTextIsTheStoredOneOrTheCurrentTime) {
  static const struct {
    const char* stored;
    const char* read;  // nullptr: the current time
  } kCases[] = {
      {"01 Jan 24  12:00:00", "01 Jan 24  12:00:00"},
      {"01 Jan 24", "01 Jan 24          "},
      {"", nullptr},
      {"                   ", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    SetUp();
    SquishTestMessage in = squishTestMessage("A", "B", "S", "Text");
    in.ftscDate = c.stored;
    in.dateArrived = 0;
    base({in});
    echoArea();
    open();
    // Taking the time before and after the read lets the date match on either side of midnight.
    const std::string before = currentDateText();
    SquishMessageRead r;
    ASSERT_EQ(kReadNew, read(0, r));
    const std::string after = currentDateText();
    const std::string date(dateTimeText(message().header));
    if (c.read != nullptr) {
      EXPECT_EQ(c.read, date);
    } else {
      // The date part, either side of midnight.
      EXPECT_TRUE(date.substr(0, 9) == before.substr(0, 9) ||
                  date.substr(0, 9) == after.substr(0, 9))
          << date;
      std::string normal;
      EXPECT_TRUE(normaliseDateText(date, normal)) << date;
    }
    EXPECT_NE(0u, message().header.arrived);  // an arrival stamp of 0 reads as now
  }
}

TEST_F(SqdtobufTest, ControlBlockAndTextAsOtherProgramsStoreThem) {
  struct Case {
    const char* name;
    std::string control, text;
    int controlLengthExtra;  // added to the stored control length
    std::string expected;    // baseMessage.text
  };
  const std::string nul(1, '\0');
  const std::string msgid = "\001MSGID: 2:5020/1 1";
  // Case one stores a control length 3 bytes beyond its NUL, and the block is cut right after the
  // NUL. Case two has no NUL at all, and one is added.
  const Case kCases[] = {
      {"control length beyond its NUL is cut", msgid + nul, "Body\r" + nul, 3,
       msgid + nul + "Body\r"},
      {"control block and text without NULs", msgid + "\001CHRS: CP866 2", "Typed\r", 0,
       msgid + "\001CHRS: CP866 2" + nul + "Typed\r"},
      {"no control information", "", "Plain\r" + nul, 0, "Plain\r"},
      {"text ends at its first NUL", msgid + nul, "Kept\r" + nul + "Lost\r" + nul, 0,
       msgid + nul + "Kept\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SquishTestMessage in = squishTestMessage("A", "B", "S", "");
    in.control = c.control;
    in.text = c.text;
    const SquishBuilt built = base({in});
    // Only a non-zero extra rewrites the control length in the frame header, at frame offset plus
    // kControlLengthAt.
    if (c.controlLengthExtra != 0) {
      damaged("echo");
      patch(built.messageFrames[0] + kControlLengthAt,
            static_cast<uint32_t>(c.control.size() + c.controlLengthExtra));
    }
    echoArea();
    open();
    SquishMessageRead r;
    ASSERT_EQ(kReadNew, read(0, r));
    const MessageBuffer& m = message();
    EXPECT_EQ(c.expected, m.text);
    EXPECT_EQ(m.text.size() - m.header.body, static_cast<size_t>(m.bodyLength));
    EXPECT_EQ(static_cast<int32_t>(m.text.size()), m.seenByOffset);  // no SEEN-BY
    if (!c.control.empty()) {
      // Whenever there is control information, the block ends in its NUL just before the body.
      EXPECT_EQ('\0', m.text[m.header.body - 1]);
    }
  }
  // The CHRS line is whole although the block had no NUL after it.
  SetUp();
  // Without a NUL after it, the last control line still reaches the scanner whole.
  SquishTestMessage in = squishTestMessage("A", "B", "S", "");
  in.control = "\001MSGID: 2:5020/1 1\001CHRS: CP866 2";
  in.text = "Typed\r";
  base({in});
  echoArea();
  open();
  SquishMessageRead r;
  ASSERT_EQ(kReadNew, read(0, r));
  EXPECT_EQ("\001CHRS: CP866 2", kludges().back());
}

TEST_F(SqdtobufTest, MessageStoredShorterThanItsHeaderHasNoText) {
  const SquishBuilt built = base({squishTestMessage("A", "B", "S", "Text")});
  damaged("echo");
  // A msgLength of 100 with no control length gives stored length 0, so the text is empty while
  // the header fields are still filled.
  patch(built.messageFrames[0] + kMsgLengthAt, 100);
  patch(built.messageFrames[0] + kControlLengthAt, 0);
  echoArea();
  open();
  SquishMessageRead r;
  ASSERT_EQ(kReadNew, read(0, r));
  EXPECT_EQ("", message().text);
  EXPECT_EQ(0, message().textLength);
  EXPECT_EQ(0, message().bodyLength);
  EXPECT_EQ("S", message().header.subject);
}

// Each case damages message 1 through its frame or its index record. The read must report it, log
// it, write the bad log and leave message 2 readable.
TEST_F(SqdtobufTest, DamagedFrameIsReportedAndTheNextMessageRead) {
  static const struct {
    const char* name;
    size_t at;  // in the frame of message 1, or in its index record
    uint32_t value;
    bool index;
  } kCases[] = {
      {"wrong frame id", 0, 0x12345678, false},
      {"free frame", kFrameTypeAt, 1, false},
      {"message longer than its frame", kMsgLengthAt, 0x10000, false},
      {"index pointing past the frames", 0, 0x100000, true},
      {"index pointing into the base header", 0, 8, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    run().settings.BadLogFile = path("badlog");
    run().settings.BadLogTemplate = "@T @P";
    logAt(1);
    const SquishBuilt built =
        base({squishTestMessage("A", "B", "one", "One"), squishTestMessage("A", "B", "two", "Two"),
              squishTestMessage("A", "B", "three", "Three")});
    damaged("echo");
    if (c.index)
      patch(1 * IndexRecord::kSize + c.at, c.value, true);
    else
      patch(built.messageFrames[1] + c.at, c.value);
    echoArea();
    open();

    SquishMessageRead r;
    EXPECT_EQ(kReadDamaged, read(1, r));
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(2u, r.umsgid);  // the scan moves its mark past it
    const std::string line = "??? Area ECHO.TAG is damaged or index file is corrupted (# 1)";
    EXPECT_NE(std::string::npos, log().find(line));
    EXPECT_NE(std::string::npos, console().find("\r\n" + line + "\r\n"));
    // The bad-log template "@T @P" writes the area's tag and path.
    EXPECT_EQ("ECHO.TAG " + path("echo") + "\r\n", readFileBytes(path("badlog")));
    ASSERT_EQ(kReadNew, read(2, r));
    EXPECT_EQ("three", message().header.subject);
  }
}

TEST_F(SqdtobufTest, MessageOfAnotherSlotCarriesThatAreasLinesAndMagic) {
  SquishTestMessage local = squishTestMessage("Sysop", "All", "Mine", "Text");
  local.attr = 0x0100;
  base({local});
  // "Duplicates 100" gives a ring size above zero, which makes a magic number get computed for the
  // local message.
  areas("Duplicates 100\r\nEchoArea OTHER " + path("other") + " 2:5020/1\r\nEchoArea ECHO.TAG " +
        path("echo") + " 2:5020/1\r\n");
  ASSERT_EQ(0, selectArea(run(), "OTHER", SelectMode::kCurrent));
  AreaSlot& second = slots().secondArea;
  // ECHO.TAG is loaded into secondArea while OTHER stays current, so the read must take its lines
  // from the slot it is given.
  ASSERT_EQ(0, loadArea(run(), static_cast<size_t>(findAreaPosition(run(), "ECHO.TAG")), second));

  SquishMessageRead r;
  ASSERT_EQ(kReadNew, loadSquishMessage(run(), second, 0, r));
  EXPECT_EQ("AREA:ECHO.TAG", kludges().at(0));
  EXPECT_EQ("\001TID: Quendal 9.9", kludges().at(1));
  // From, To, subject, then the MSGID serial.
  uint32_t magic = crc32Update(crc32Update(crc32Update(0, "Sysop"), "All"), "Mine");
  magic = crc32Update(magic, "0badcafe");
  EXPECT_EQ(magic, message().magic);
  // Once the read returns, the hooks point back to the current area.
  EXPECT_EQ("OTHER", run().messages.hooks.currentAreaTag(run()));
  closeBase(run(), second, true);
}

// Cases that skip computeMagic: a rescan, no ring size, and a message that is not local (with no
// Bad command).
TEST_F(SqdtobufTest, NoMagicDuringARescanOrWithoutRings) {
  static const struct {
    const char* name;
    const char* ring;
    bool rescan;
    uint32_t attr;
  } kCases[] = {
      {"rescan", "-$b100", true, 0x0100},
      {"no ring anywhere", "", false, 0x0100},
      {"not local", "-$b100", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SquishTestMessage in = squishTestMessage("Sysop", "All", "Mine", "Text");
    in.attr = c.attr;
    base({in});
    echoArea(std::string("2:5020/1 2:5020/2 ") + c.ring);
    run().rescan = c.rescan;
    open();
    SquishMessageRead r;
    ASSERT_EQ(kReadNew, read(0, r));
    EXPECT_EQ(0u, message().magic);
  }
}

TEST_F(SqdtobufTest, AttachmentsBelongToTheMessageReadLast) {
  SquishTestMessage attaching = squishTestMessage("A", "B", "files", "Text");
  // The message names a path: only the file of that name in the area's attach directory goes.
  attaching.control = controlBlock({"MSGID: 2:5020/1 1", "ATTACN: /files/a.zip note"});
  base({attaching, squishTestMessage("A", "B", "plain", "Text")});
  writeFileBytes(dir_ / "files" / "a.zip", "a");
  areas("EchoArea ECHO.TAG " + path("echo") + " 2:5020/1 2:5020/2 -$f" + path("files") + "\r\n");
  open();
  SquishMessageRead r;
  ASSERT_EQ(kReadNew, read(0, r));
  ASSERT_EQ(1u, run().messages.attachList.size());
  EXPECT_EQ((dir_ / "files" / "a.zip").string(), run().messages.attachList[0].targetPath);
  ASSERT_EQ(kReadNew, read(1, r));
  // Reading the next message clears the list, so the first message's attachment does not travel
  // with it.
  EXPECT_TRUE(run().messages.attachList.empty());
}

TEST_F(SqdtobufTest, PacketOriginTakesTheMessageOriginWhereItIsZero) {
  SquishTestMessage in = squishTestMessage("A", "B", "S", "Text");
  in.orig = {2, 5021, 7, 3};
  base({in});
  echoArea();
  open();
  // Only the zero fields take the message's origin: zone 0 becomes 2, node 0 becomes 7, point 0
  // becomes 3, and net 5020 stays.
  run().messages.packetOrigin = {0, 5020, 0, 0};
  SquishMessageRead r;
  ASSERT_EQ(kReadNew, read(0, r));
  EXPECT_EQ((FtnAddress{2, 5020, 7, 3}), run().messages.packetOrigin);
}

}  // namespace
}  // namespace quendal
