// Storing messages: headers, control information and text, the index, the maximum count, frame
// reuse, the BadArea, the echolog, bases of other programs and damaged bases.
#include "squish/buftosqd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/bytes.h"
#include "squish/squish_test_support.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

using testing::buildSquishBase;
using testing::checkSquishBase;
using testing::controlBlock;
using testing::readFileBytes;
using testing::SquishBaseCheck;
using testing::squishBaseIsValid;
using testing::SquishFixture;
using testing::squishTestMessage;
using testing::SquishTestMessage;
using testing::writeFileBytes;

// Reads the 32-bit field that getU32 decodes at byte offset at of a file image; the offsets used
// here follow the Squish layout these tests check: a 256-byte base header, then a 28-byte frame
// header before each 238-byte message header, and 12-byte index records.
uint32_t get32(const std::string& s, size_t at) {
  return getU32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
// Patches a 32-bit field of a file image in place, in the byte order putU32 uses, so a test can
// damage one field of a frame; operator[] checks nothing, so at + 4 must not exceed s.size().
void put32(std::string& s, size_t at, uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(b[i]);
}

// Shared fixture: defines the areas, builds and tosses packed messages, and reads the resulting
// bases back through checkSquishBase so that each test can compare fields instead of raw bytes.
class BuftosqdTest : public testing::SquishRunTest {
 protected:
  void echoArea(const std::string& options = "") {
    // The options string is appended to the EchoArea line, so a test can pass flags such as -$m5
    // or a list of link addresses; the BadArea and DupeArea lines are there for the tests that
    // open the special areas.
    areas("EchoArea ECHO.TAG " + path("echo") + " " + options + "\r\n" + "BadArea BAD " +
          path("bad") + "\r\n" + "DupeArea DUPES " + path("dupes") + "\r\n");
  }
  // A packed message of ECHO.TAG with one MSGID line and the body, stored in the current area
  // as the tosser stores it.
  int toss(const std::string& subject, const std::string& body, const std::string& to = "Sysop") {
    // The subject also serves as the MSGID serial, so messages that differ only by subject still
    // carry distinct MSGID kludges.
    packed("Nick", to, subject, "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 " + subject + "\r" + body);
    StoreOptions options;
    // areaKnown is set because the AREA line names the current area, which is how the tosser
    // stores an ordinary echomail message.
    options.areaKnown = true;
    return storeMessage(run(), current(), StoreSource::kPacket, options);
  }
  std::vector<std::string> subjects() {
    // Subjects come back in chain order as checkSquishBase walks the base, so the vectors compared
    // below also check the order of the messages.
    std::vector<std::string> result;
    for (const SquishTestMessage& m : checkSquishBase(path("echo")).messages)
      result.push_back(m.subject);
    return result;
  }
  void badLogTo(const std::string& name) {
    // With the template "@T @P" the bad log receives the area tag and the base path; the
    // damaged-chain test expects exactly "ECHO.TAG <path>\r\n".
    run().settings.BadLogFile = path(name);
    run().settings.BadLogTemplate = "@T @P";
  }
};

TEST_F(BuftosqdTest, StoredMessageCarriesItsHeaderControlInformationAndText) {
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  packed("Nick Name", "Sysop", "Greetings",
         "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 12345678\r\001PID: X\rHello\r"
         "SEEN-BY: 5020/1\r\001PATH: 5020/1\r",
         0x0193);
  StoreOptions options;
  options.areaKnown = true;
  // A fresh base: the message goes into the first frame, right after the 256-byte base header, so
  // frameOffset is 256 and the base uid moves from 1 to 2.
  ASSERT_EQ(0, storeMessage(run(), current(), StoreSource::kPacket, options));

  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  ASSERT_EQ(1u, check.messages.size());
  const SquishTestMessage& m = check.messages[0];
  // 0x0193 kept to its private bit; the unique id is copied into the header as other Squish
  // programs do.
  EXPECT_EQ(kAttrUmsgid | 0x0001u, m.attr);
  EXPECT_EQ("Nick Name", m.from);
  EXPECT_EQ("Sysop", m.to);
  EXPECT_EQ("Greetings", m.subject);
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), m.orig);
  EXPECT_EQ((FtnAddress{2, 5020, 100, 0}), m.dest);
  EXPECT_EQ(stampFromDateText("01 Jan 24  12:00:00"), m.dateWritten);
  EXPECT_EQ(stampFromDateText("02 Jan 24  13:30:00"), m.dateArrived);
  EXPECT_EQ("01 Jan 24  12:00:00", m.ftscDate);
  // The control block holds the MSGID and PID kludges, while the AREA line is dropped because
  // areaKnown is set; SEEN-BY and PATH stay in the text, which ends with one NUL.
  EXPECT_EQ(controlBlock({"MSGID: 2:5020/1 12345678", "PID: X"}), m.control);
  EXPECT_EQ(std::string("Hello\rSEEN-BY: 5020/1\r\001PATH: 5020/1\r") + '\0', m.text);
  EXPECT_EQ(0u, m.replyTo);
  EXPECT_EQ(1u, m.umsgid);
  EXPECT_EQ(256u, m.frameOffset);
  EXPECT_EQ(2u, check.uid);
  // highWater stays 0 because this run does not toss and export, so the stored message is not
  // marked as already scanned.
  EXPECT_EQ(0u, check.highWater);

  // The frame as bytes: id, no neighbours, a frame just large enough, type 0.
  const std::string sqd = readFileBytes(path("echo.sqd"));
  // The frame holds the 238-byte message header, the control block and the text with no slack. For
  // example, with 30 bytes of control and 40 of text the frame would be 308 bytes long.
  const uint32_t msgLength = static_cast<uint32_t>(238 + m.control.size() + m.text.size());
  EXPECT_EQ(std::string("\x53\x44\xAE\xAF", 4), sqd.substr(256, 4));
  // Next and previous links at offsets 4 and 8 are both 0, because the only message has no
  // neighbours.
  EXPECT_EQ(0u, get32(sqd, 256 + 4));
  EXPECT_EQ(0u, get32(sqd, 256 + 8));
  EXPECT_EQ(msgLength, get32(sqd, 256 + 12));
  EXPECT_EQ(msgLength, get32(sqd, 256 + 16));
  EXPECT_EQ(m.control.size(), get32(sqd, 256 + 20));
  EXPECT_EQ(std::string(4, '\0'), sqd.substr(256 + 24, 4));
  // The file ends exactly at the end of the frame (256 + 28 + msgLength), which shows that nothing
  // was padded or preallocated.
  EXPECT_EQ(256 + 28 + msgLength, sqd.size());
  // Offset 214 of the message header holds the copy of the unique id, the same value as umsgid.
  EXPECT_EQ(1u, get32(sqd, 256 + 28 + 214));  // the copy of the unique id
}

TEST_F(BuftosqdTest, ReceivedMessageIsMarkedInItsIndexHash) {
  // Other Squish readers find unread mail by bit 31 of the index hash, set for a message with
  // the received attribute.
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  StoreOptions options;
  options.areaKnown = true;
  // The first message is stored without the received attribute and the second with it, so the two
  // index records can be compared directly.
  for (const uint16_t attr : {uint16_t{0}, uint16_t{kAttrReceived}}) {
    packed("Nick", "All", "S", "AREA:ECHO.TAG\rText\r", attr);
    ASSERT_EQ(0, storeMessage(run(), current(), StoreSource::kPacket, options));
  }
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  const std::string sqi = readFileBytes(path("echo.sqi"));
  // Two 12-byte index records; the hash is the third field of each record, at offset 8 within the
  // record.
  ASSERT_EQ(24u, sqi.size());
  EXPECT_EQ(toNameHash("All"), get32(sqi, 8));
  // Only the received message has bit 31 set on top of the to-name hash, and its attribute keeps
  // kAttrReceived.
  EXPECT_EQ(toNameHash("All") | 0x80000000u, get32(sqi, 12 + 8));
  EXPECT_EQ(kAttrReceived | kAttrUmsgid, check.messages[1].attr);
}

TEST_F(BuftosqdTest, IndexCarriesTheFrameTheIdAndTheToNameHash) {
  static const struct {
    const char* to;
    uint32_t hash;
  } kCases[] = {
      {"A", 0x61},
      {"Ab", 0x672},
      {"\xC0\xC1", 0xCC1},  // bytes from 0x80 enter unchanged, never folded or sign-extended
      {"\x80", 0x80},
      {"All The Readers Of This Echo", 0},  // long enough to fold the top bits (validator)
  };
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  for (const auto& c : kCases) ASSERT_EQ(0, toss("S", "Text\r", c.to));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);  // every hash
  const std::string sqi = readFileBytes(path("echo.sqi"));
  // One 12-byte record per message, in the order they were stored.
  ASSERT_EQ(std::size(kCases) * 12, sqi.size());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].to);
    EXPECT_EQ(check.messages[i].frameOffset, get32(sqi, i * 12));
    // Unique ids start at 1 on a fresh base and rise by one per store, so record i carries id i +
    // 1.
    EXPECT_EQ(i + 1, get32(sqi, i * 12 + 4));
    if (kCases[i].hash != 0) {
      EXPECT_EQ(kCases[i].hash, get32(sqi, i * 12 + 8));
    }
  }
}

// Deferred stores write their frames and nothing else: the files keep the base as it was (valid
// once a reopen has cut the frames after endFrame) until the checkpoint's writes are made, and
// then hold every message in order. The index windows see the deferred records meanwhile.
TEST_F(BuftosqdTest, DeferredStoresReachTheFilesWithTheCheckpointWrites) {
  areas("EchoArea ECHO.TAG " + path("echo") + "\r\nEchoArea KILLED.TAG " + path("killed") +
        "\r\nBadArea BAD " + path("bad") + "\r\nDupeArea DUPES " + path("dupes") + "\r\n");
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // The first store is not deferred, so the base header, index and links already include it before
  // the deferred stores begin.
  ASSERT_EQ(0, toss("First", "Written at once\r"));
  const auto deferred = [&](const std::string& subject) {
    packed("Nick", "Sysop", subject, "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 " + subject + "\rText\r");
    StoreOptions options;
    options.areaKnown = true;
    options.deferCommit = true;
    // deferCommit is valid only where storesByAppend allows it; here the base has no maximum count
    // and no free frames.
    ASSERT_TRUE(storesByAppend(run(), current()));
    ASSERT_EQ(0, storeMessage(run(), current(), StoreSource::kPacket, options));
  };
  for (const char* subject : {"Second", "Third", "Fourth"}) deferred(subject);

  // The files as a kill now would leave them, opened again.
  writeFileBytes(path("killed.sqd"), readFileBytes(path("echo.sqd")));
  writeFileBytes(path("killed.sqi"), readFileBytes(path("echo.sqi")));
  // Opening the copy cuts the frames written after endFrame, so only the committed first message
  // remains and the base validates.
  ASSERT_EQ(0, selectArea(run(), "KILLED.TAG", SelectMode::kPersonal));
  closeBase(run(), areaSlot(run(), SlotId::kSecond), false);
  const SquishBaseCheck killed = checkSquishBase(path("killed"));
  EXPECT_TRUE(killed.valid()) << ::testing::PrintToString(killed.problems);
  ASSERT_EQ(1u, killed.messages.size());
  EXPECT_EQ("First", killed.messages[0].subject);

  IndexRecord record;
  // The index window already returns the fourth message (position 3, id 4), although its record
  // has not yet been written to the .sqi file.
  ASSERT_TRUE(indexRecordAt(run(), current(), 3, record));
  EXPECT_EQ(4u, record.umsgid);

  commitPendingBases(run());
  // After a checkpoint the next deferred store links the last frame again.
  deferred("Fifth");
  commitPendingBases(run());
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  EXPECT_EQ((std::vector<std::string>{"First", "Second", "Third", "Fourth", "Fifth"}), subjects());
}

TEST_F(BuftosqdTest, MaximumCountKeepsTheSkippedMessagesAndReusesTheFreedFrames) {
  // A maximum of five messages, with the first two never removed: storing the sixth removes
  // message 3 and storing the seventh removes message 4.
  echoArea("-$m5 -$s2");
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(0, toss(std::to_string(i), "Same length text\r"));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  EXPECT_EQ((std::vector<std::string>{"1", "2", "5", "6", "7"}), subjects());
  EXPECT_EQ(5u, check.numMsg);
  // Removing messages does not lower the uid: seven stores take ids 1 to 7, so the next id is 8.
  EXPECT_EQ(8u, check.uid);
  // Messages 6 and 7 went into the frames of 3 and 4: the file did not grow.
  EXPECT_TRUE(check.freeFrames.empty());
  // 266 is the 28-byte frame header plus the 238-byte message header. With equal texts, five
  // frames fill the file exactly, which shows that 6 and 7 reused the freed frames.
  EXPECT_EQ(256 + 5 * (check.messages[0].text.size() + check.messages[0].control.size() + 266),
            check.endFrame);
  // The index holds one 12-byte record per message left in the base, so removed messages leave no
  // stale records behind.
  EXPECT_EQ(5u * 12, fs::file_size(path("echo.sqi")));
}

TEST_F(BuftosqdTest, FullAreaDeletesItsOldestMessageIntoTheFreeChain) {
  echoArea("-$m100");
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // Subjects of one length, so that every message needs the same frame size.
  const auto numbered = [](int i) {
    // Zero padding gives every subject three characters, so every frame has the same size and a
    // freed frame fits the next short message exactly.
    return std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
  };
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(0, toss(numbered(i), "Short\r"));
  const SquishBaseCheck full = checkSquishBase(path("echo"));
  ASSERT_EQ(100u, full.numMsg);
  const uint32_t firstFrame = full.messages[0].frameOffset;
  const uint32_t secondFrame = full.messages[1].frameOffset;

  // Too long for the freed frame: appended, the freed frame stays free.
  ASSERT_EQ(0, toss(numbered(101), std::string(500, 'x') + "\r"));
  SquishBaseCheck check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  EXPECT_EQ(100u, check.numMsg);
  EXPECT_EQ(std::vector<uint32_t>{firstFrame}, check.freeFrames);
  EXPECT_EQ("002", check.messages[0].subject);

  // Short enough: takes the first free frame that fits.
  ASSERT_EQ(0, toss(numbered(102), "Short\r"));
  check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  EXPECT_EQ(100u, check.numMsg);
  EXPECT_EQ(firstFrame, check.messages.back().frameOffset);
  EXPECT_EQ(std::vector<uint32_t>{secondFrame}, check.freeFrames);
  EXPECT_EQ("003", check.messages[0].subject);
}

TEST_F(BuftosqdTest, FreeFramesAreReusedFirstFit) {
  SquishFixture f;
  f.messages = {squishTestMessage("A", "B", "old", "Old line")};
  // Free frames of 100, 400 and 1000 bytes surround the single message, with the 100-byte frame
  // first in the chain.
  f.layout = {SquishFixture::freeFrame(100), SquishFixture::messageFrame(0),
              SquishFixture::freeFrame(400), SquishFixture::freeFrame(1000)};
  const auto built = buildSquishBase(path("echo"), f);
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // The 100-byte frame is too small and the 400-byte frame is the first that fits, so the
  // 1000-byte frame is never considered.
  ASSERT_EQ(0, toss("new", "New text\r"));  // about 280 bytes: the 400-byte frame
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  EXPECT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  ASSERT_EQ(2u, check.messages.size());
  EXPECT_EQ(built.freeFrames[1], check.messages[1].frameOffset);
  // The two unused frames stay in the free chain in their old order.
  EXPECT_EQ((std::vector<uint32_t>{built.freeFrames[0], built.freeFrames[2]}), check.freeFrames);
  // The frame keeps its length; the message uses part of it.
  const std::string sqd = readFileBytes(path("echo.sqd"));
  EXPECT_EQ(400u, get32(sqd, built.freeFrames[1] + 12));
  // endFrame does not move, because no byte was appended to the file.
  EXPECT_EQ(built.endFrame, check.endFrame);
}

TEST_F(BuftosqdTest, MessagesOfAnotherProgramAreKeptByteForByte) {
  // An editor's base: larger headers, free frames, frames out of chain order, a message with
  // its own unique id at offset 214 and high attribute bits, control and text without NULs.
  SquishFixture f;
  SquishTestMessage editor = squishTestMessage("Editor", "All", "Own id", "Typed");
  // High attribute bits and the low 0x0100 bit must all survive the later stores unchanged.
  editor.attr = 0x20000 | 0x40000000 | 0x0100;
  editor.umsgid = 7;
  editor.control = "\001MSGID: 2:5020/100 00000007\001CHRS: CP866 2";
  editor.text = "Typed in the editor\r";
  // Sixteen bytes of slack make the frame larger than the message, and the frame must keep that
  // length.
  editor.slack = 16;
  f.messages = {squishTestMessage("First", "All", "one", "Line one"),
                squishTestMessage("Second", "All", "two", "Line two"), editor};
  f.messages[0].umsgid = 3;
  f.messages[1].umsgid = 5;
  // A 300-byte base header and a 40-byte frame header are larger than those this code writes; both
  // sizes must be kept.
  f.headerLength = 300;
  f.frameHeaderSize = 40;
  // The editor's message sits first in the file but last in the chain, and free frames of 60 and
  // 30 bytes lie between the messages.
  f.layout = {SquishFixture::messageFrame(2), SquishFixture::freeFrame(60),
              SquishFixture::messageFrame(0), SquishFixture::freeFrame(30),
              SquishFixture::messageFrame(1)};
  f.uid = 9;
  const auto built = buildSquishBase(path("echo"), f);
  std::string sqd = readFileBytes(path("echo.sqd"));
  // Fills the 44 header bytes past the standard 256 with a pattern, so that an overwrite of that
  // area would show.
  for (size_t i = 256; i < 300; ++i) sqd[i] = static_cast<char>(0x80 + i % 64);
  // Fills the 12 frame-header bytes past the standard 28 in the editor's frame; the byte
  // comparison below covers them.
  for (size_t i = 28; i < 40; ++i) sqd[built.messageFrames[2] + i] = 'e';
  writeFileBytes(path("echo.sqd"), sqd);
  ASSERT_TRUE(squishBaseIsValid(path("echo")));
  const SquishBaseCheck before = checkSquishBase(path("echo"));

  // Everything of a message but the links of its frame header.
  const auto frameBytes = [](const std::string& data, uint32_t offset, size_t length) {
    // Skips the id, next and prev fields (the first 12 bytes), because the removals are allowed to
    // relink the frame.
    return data.substr(offset + 12, length - 12);
  };
  const size_t editorFrame = 40 + built.messageFrames.size() * 0 + editor.control.size() +
                             editor.text.size() + 238 + editor.slack;

  // A maximum of three with three messages already present, so each of the two stores below
  // removes the oldest message in chain order.
  echoArea("-$m3");
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("new", "New text\r"));
  ASSERT_EQ(0, toss("newer", "Newer text\r"));

  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  ASSERT_EQ(3u, check.messages.size());
  // The two oldest went; the editor's message stays as it was, its id and high bits too.
  EXPECT_EQ("Own id", check.messages[0].subject);
  // The raw header, control and text of the editor's message match the values read before the
  // stores.
  EXPECT_EQ(before.messages[2].rawHeader, check.messages[0].rawHeader);
  EXPECT_EQ(before.messages[2].control, check.messages[0].control);
  EXPECT_EQ(before.messages[2].text, check.messages[0].text);
  EXPECT_EQ(7u, check.messages[0].umsgid);
  const std::string after = readFileBytes(path("echo.sqd"));
  EXPECT_EQ(frameBytes(sqd, built.messageFrames[2], editorFrame),
            frameBytes(after, built.messageFrames[2], editorFrame));
  // The 44 extra base-header bytes are unchanged, even though the base header itself was
  // rewritten.
  EXPECT_EQ(sqd.substr(256, 44), after.substr(256, 44));  // the rest of the longer header
  // New ids continue after the base's uid.
  EXPECT_EQ(9u, check.messages[1].umsgid);
  EXPECT_EQ(10u, check.messages[2].umsgid);
  EXPECT_EQ(300u, check.headerLength);
  EXPECT_EQ(40u, check.frameHeaderSize);
}

TEST_F(BuftosqdTest, BadAreaKeepsTheAreaLineAndTheReason) {
  static const struct {
    BadReason reason;
    const char* text;
    const char* logLine;
  } kCases[] = {
      {BadReason::kUnknownArea, "Unknown area", "** Reason: Unknown area FOO.BAR"},
      {BadReason::kReadOnlyArea, "Read-Only area", "** Reason: Read-Only area FOO.BAR"},
      {BadReason::kSecurityViolation, "Security violation",
       "** Reason: Security violation (packet from 2:5020/7.0)"},
      {BadReason::kLockedArea, "Locked area", "** Reason: Locked area FOO.BAR"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // SetUp runs again for each case, so each case starts with its own areas and log.
    SetUp();
    echoArea();
    logAt(6);
    openSpecialAreas(run());
    // The packet origin appears only in the security-violation reason, as "(packet from
    // 2:5020/7.0)".
    run().messages.packetOrigin = {2, 5020, 7, 0};
    packed("Nick", "Sysop", "Lost", "AREA:FOO.BAR\r\001MSGID: 2:5020/1 1\rText\r");
    StoreOptions options;
    options.badReason = c.reason;
    // No areaKnown: the message goes to the BadArea, and its AREA line is kept as the first
    // control line.
    ASSERT_EQ(0, storeMessage(run(), slots().badArea, StoreSource::kPacket, options));
    const SquishBaseCheck check = checkSquishBase(path("bad"));
    ASSERT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
    ASSERT_EQ(1u, check.messages.size());
    // The reason text comes after the original kludges, as a Reason kludge.
    EXPECT_EQ(controlBlock({"AREA:FOO.BAR", "MSGID: 2:5020/1 1", std::string("Reason: ") + c.text}),
              check.messages[0].control);
    const std::string text = log();
    const size_t moved =
        text.find("* Message in area FOO.BAR from Nick to Sysop (Lost) moved to BadArea");
    ASSERT_NE(std::string::npos, moved);
    // The reason line is searched for only after the "moved to BadArea" line, so the test also
    // checks their order.
    EXPECT_NE(std::string::npos, text.find(c.logLine, moved));
  }
}

TEST_F(BuftosqdTest, DupeAreaKeepsTheAreaLineAsAKludge) {
  echoArea();
  openSpecialAreas(run());
  packed("Nick", "Sysop", "Again", "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 1\rText\r");
  // Default options: the DupeArea keeps the AREA line as a kludge, just as the BadArea does.
  ASSERT_EQ(0, storeMessage(run(), slots().dupeArea, StoreSource::kPacket));
  const SquishBaseCheck check = checkSquishBase(path("dupes"));
  ASSERT_TRUE(check.valid());
  EXPECT_EQ(controlBlock({"AREA:ECHO.TAG", "MSGID: 2:5020/1 1"}), check.messages[0].control);
}

TEST_F(BuftosqdTest, SaveControlInfoDropsSeenByAndPathOfFinalStores) {
  static const struct {
    uint16_t saveControlInfo;
    const char* options;
    const char* text;
  } kCases[] = {
      {0, "", "Body\rSEEN-BY: 5020/1 2\r\001PATH: 5020/1\r"},
      {1, "", "Body\r"},
      {2, "", "Body\r\001PATH: 5020/1\r"},
      {1, "-$@", "Body\rSEEN-BY: 5020/1 2\r\001PATH: 5020/1\r"},  // the area is exempt
      {1, "2:5020/1 2:5020/2", "Body\rSEEN-BY: 5020/1 2\r\001PATH: 5020/1\r"},  // exported later
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.saveControlInfo) + " " + c.options);
    SetUp();
    run().settings.SaveControlInfo = c.saveControlInfo;
    echoArea(c.options);
    ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
    // toss stores with areaKnown, so these are final stores into the echo area, not stores into
    // the bad or dupe areas.
    ASSERT_EQ(0, toss("S", "Body\rSEEN-BY: 5020/1 2\r\001PATH: 5020/1\r"));
    const SquishBaseCheck check = checkSquishBase(path("echo"));
    ASSERT_TRUE(check.valid());
    EXPECT_EQ(std::string(c.text) + '\0', check.messages[0].text);
  }
}

TEST_F(BuftosqdTest, SaveLeftKludgesNoDropsUnknownKludgesOfFinalStores) {
  run().settings.SaveLeftKludges = 1;
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("S", "\001PID: Editor 1\r\001TZUTC: 0300\rBody\r"));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid());
  // With SaveLeftKludges set to 1, the PID and TZUTC kludges at the start of the text are removed;
  // only the MSGID line built by toss remains.
  EXPECT_EQ(controlBlock({"MSGID: 2:5020/1 S"}), check.messages[0].control);
}

TEST_F(BuftosqdTest, TossingWithExportMarksMessagesScannedAndMovesTheMark) {
  // When tossing and exporting in the same run, each stored message gets kAttrScanned.
  run().tossAndExport = true;
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("1", "One\r"));
  ASSERT_EQ(0, toss("2", "Two\r"));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid());
  EXPECT_EQ(kAttrScanned, check.messages[0].attr & kAttrScanned);
  EXPECT_EQ(kAttrScanned, check.messages[1].attr & kAttrScanned);
  // highWater follows the stored messages: after two stores into an empty base it is 2.
  EXPECT_EQ(2u, check.highWater);
}

TEST_F(BuftosqdTest, MarkDoesNotPassOverMessagesNotYetExported) {
  SquishFixture f;
  f.messages = {squishTestMessage("Local", "All", "unsent", "Written here")};
  // The prebuilt base holds one message that is not scanned, with highWater 0.
  buildSquishBase(path("echo"), f);  // highWater 0: message 1 still waits for export
  run().tossAndExport = true;
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("2", "Two\r"));
  // The message waiting for export keeps highWater at 0, even though the new message is marked as
  // scanned.
  EXPECT_EQ(0u, checkSquishBase(path("echo")).highWater);
}

TEST_F(BuftosqdTest, AreaIsNotedInTheEchologOnce) {
  writeFileBytes(path("echolog"), "OTHER\r\n");
  run().echologFile = openCreate(run(), path("echolog"), platform::Share::kShared);
  // The test sets echologState to 1 along with the open echolog file before any store.
  run().echologState = 1;
  areas("EchoArea ECHO.TAG " + path("echo") + "\r\nEchoArea OTHER " + path("other") + "\r\n");
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("1", "One\r"));
  // The second store into ECHO.TAG finds the tag already written and adds nothing.
  ASSERT_EQ(0, toss("2", "Two\r"));
  ASSERT_EQ(0, selectArea(run(), "other", SelectMode::kCurrent));
  // OTHER is found in the file's first line, so nothing is appended, even though the area was
  // selected as "other" in lower case.
  ASSERT_EQ(0, toss("3", "Three\r"));
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("4", "Four\r"));
  // Only ECHO.TAG was added, once, after the line the file already held.
  EXPECT_EQ("OTHER\r\nECHO.TAG\r\n", readFileBytes(path("echolog")));
}

TEST_F(BuftosqdTest, HundredThousandByteMessageIsStoredWhole) {
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  std::string body;
  while (body.size() < 100000) body += "A line of a long message, ten times ten.\r";
  body.resize(100000);
  ASSERT_EQ(0, toss("long", body));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid());
  EXPECT_EQ(body + '\0', check.messages[0].text);
}

TEST_F(BuftosqdTest, CarbonCopyStartsWithTheForwardTextAndIsNotExportedAgain) {
  // With CarbonSetLocal set, the copy gets kAttrLocal, and kAttrScanned too, so it is not exported
  // again.
  run().settings.CarbonSetLocal = true;
  areas("EchoArea OTHER.AREA " + path("other") + "\r\nEchoArea ECHO.TAG " + path("echo") + "\r\n");
  packed("Nick", "Sysop", "Copy", "AREA:OTHER.AREA\r\001MSGID: 2:5020/1 1\rText\r");
  ASSERT_EQ("OTHER.AREA", current().area.tag);  // selected by the control-line scanner
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kPersonal));
  StoreOptions options;
  options.isCarbon = true;
  options.forwardText = "\r* Copied from area OTHER.AREA\r\r";
  // No areaKnown: the copy keeps its AREA:OTHER.AREA line as a kludge, because it is stored in a
  // different area.
  ASSERT_EQ(0, storeMessage(run(), slots().secondArea, StoreSource::kPacket, options));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid());
  const SquishTestMessage& m = check.messages[0];
  EXPECT_EQ(controlBlock({"AREA:OTHER.AREA", "MSGID: 2:5020/1 1"}), m.control);
  // forwardText comes first and the original text follows right after it, with no separator added.
  EXPECT_EQ(std::string("\r* Copied from area OTHER.AREA\r\rText\r") + '\0', m.text);
  EXPECT_EQ(kAttrLocal | kAttrScanned | kAttrUmsgid, m.attr);
}

TEST_F(BuftosqdTest, PostedMessageKeepsLocalAndEndsWithItsTrailer) {
  run().settings.EchoMailSemaphore = path("echomail.now");
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // kAttrCrash is set here to check that keepLocal keeps only the local bit.
  packed("Sysop", "All", "Rules", "Read them.\r", kAttrLocal | kAttrCrash);
  StoreOptions o;
  o.keepLocal = true;
  o.touchEchoSemaphore = true;
  o.postTrailer = "--- Quendal\r * Origin: Here (2:5020/100)\r";
  // The orig and dest given here replace the header's addresses; the packed header's addresses
  // would be used otherwise.
  o.explicitAddresses = true;
  o.orig = {2, 5020, 100, 0};
  o.dest = {2, 5020, 0, 0};
  ASSERT_EQ(0, storeMessage(run(), current(), StoreSource::kPacket, o));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid());
  const SquishTestMessage& m = check.messages[0];
  EXPECT_EQ(kAttrLocal | kAttrUmsgid, m.attr);
  EXPECT_EQ((FtnAddress{2, 5020, 100, 0}), m.orig);
  EXPECT_EQ((FtnAddress{2, 5020, 0, 0}), m.dest);
  EXPECT_EQ(std::string("Read them.\r--- Quendal\r * Origin: Here (2:5020/100)\r") + '\0', m.text);
  // A posted message without kludges gets a control block of a single NUL.
  EXPECT_EQ(std::string(1, '\0'), m.control);
  EXPECT_TRUE(fs::exists(path("echomail.now")));
  // After the post, the test expects run().reserve to be open.
  EXPECT_TRUE(run().reserve.isOpen());
}

TEST_F(BuftosqdTest, PurgeCopyKeepsTheIdAndTheHighAttributeBits) {
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  // This test sets kCmdPurge in the command mask before storing from the base buffer.
  run().commandMask = kCmdPurge;
  MessageBuffer& m = run().messages.baseMessage;
  m.header.fromName = "Editor";
  m.header.toName = "All";
  m.header.subject = "Kept";
  m.header.origZone = 2;
  m.header.origNet = 5020;
  m.header.origNode = 100;
  m.text = std::string("\001MSGID: 2:5020/100 1") + '\0' + "Body\r";
  m.textLength = static_cast<int32_t>(m.text.size());
  // The text begins with the 20-byte MSGID kludge and its NUL, so the body starts at offset 21;
  // only "Body\r" ends up as the stored text.
  m.header.body = 21;
  m.kludges.append("\001MSGID: 2:5020/100 1");
  StoreOptions o;
  // Bits 0x20000 and 0x40000000 lie above the low word, so they are copied through to the stored
  // message.
  o.baseAttr = kAttrScanned | 0x20000 | 0x40000000;
  o.baseUmsgid = 41;
  ASSERT_EQ(0, storeMessage(run(), current(), StoreSource::kBase, o));
  const SquishBaseCheck check = checkSquishBase(path("echo"));
  ASSERT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
  EXPECT_EQ(41u, check.messages[0].umsgid);
  EXPECT_EQ(41u, check.messages[0].replies[9]);  // the id slot of bit 0x20000
  EXPECT_EQ(kAttrScanned | 0x20000 | 0x40000000, check.messages[0].attr);
  // The copied id 41 is used instead of a new one, and the base uid moves past it to 42.
  EXPECT_EQ(42u, check.uid);
  EXPECT_EQ(std::string("Body\r") + '\0', check.messages[0].text);
}

TEST_F(BuftosqdTest, DamagedChainLeavesTheBaseAsItWasAndAsksForTheBackup) {
  // Each case breaks a base of three messages (frames a, b, c) and one free frame f.
  static const struct {
    const char* name;
    // at and value give the byte offset patched within the chosen frame and the value written
    // there; 0xFFFFFFFF stands for the frame's own offset, which makes the free frame's next link
    // point to itself.
    int frame;  // 0-2 the messages, 3 the free frame
    size_t at;
    uint32_t value;
    const char* options;
  } kCases[] = {
      {"last frame with a wrong id", 2, 0, 0x12345678, ""},
      {"last frame pointing onwards", 2, 4, 256, ""},
      {"free frame looping to itself", 3, 4, 0xFFFFFFFF, ""},
      {"free frame of another type", 3, 24, 7, ""},
      {"oldest message frame with a wrong id", 0, 0, 0, "-$m3"},
      {"oldest message not linked back", 1, 8, 0, "-$m3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    badLogTo("badlog");
    logAt(3);
    SquishFixture f;
    for (const char* s : {"a", "b", "c"}) f.messages.push_back(squishTestMessage("N", "T", s, s));
    f.layout = {SquishFixture::messageFrame(0), SquishFixture::messageFrame(1),
                SquishFixture::freeFrame(10), SquishFixture::messageFrame(2)};
    // The base is deliberately broken, so it is registered with damaged() before it is built.
    damaged("echo");
    const auto built = buildSquishBase(path("echo"), f);
    std::string sqd = readFileBytes(path("echo.sqd"));
    const uint32_t frame = c.frame < 3 ? built.messageFrames[c.frame] : built.freeFrames[0];
    put32(sqd, frame + c.at, c.value == 0xFFFFFFFF ? frame : c.value);
    writeFileBytes(path("echo.sqd"), sqd);
    const std::string sqi = readFileBytes(path("echo.sqi"));
    echoArea(c.options);
    ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
    // Files are read again after the open, because opening writes its values back; the store must
    // leave them as the open left them.
    sqd = readFileBytes(path("echo.sqd"));  // as opened (limits written back)

    // -1 with both files byte-identical means nothing was written before the damage was found.
    EXPECT_EQ(-1, toss("new", "Not stored\r"));
    EXPECT_EQ(sqd, readFileBytes(path("echo.sqd")));
    EXPECT_EQ(sqi, readFileBytes(path("echo.sqi")));
    EXPECT_TRUE(slots().damagedAreaMet);
    // The bad log gets one "tag path" line.
    EXPECT_EQ("ECHO.TAG " + path("echo") + "\r\n", readFileBytes(path("badlog")));
    EXPECT_NE(std::string::npos, log().find("BackUp: Area ECHO.TAG is corrupted"));
    // The next message is refused at once.
    EXPECT_EQ(-1, toss("next", "Not stored either\r"));
    // A later select of the same area returns kBaseDamaged.
    EXPECT_EQ(kBaseDamaged, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  }
}

TEST_F(BuftosqdTest, IdsStayAboveTheIndexAndAUsedUpBaseTakesNoMore) {
  static const struct {
    uint32_t uid;      // of the header
    uint32_t last;     // unique id of the last message in the index
    int64_t expected;  // id of the stored message; -1: refused
  } kCases[] = {
      {9, 5, 9},                    // the header's next id
      {4, 7, 8},                    // a header behind its own index
      {0xFFFFFFFE, 5, 0xFFFFFFFE},  // the last id there is
      {0xFFFFFFFF, 5, -1},          // none left
      {6, 0xFFFFFFFE, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uid);
    SetUp();
    SquishFixture f;
    f.messages = {squishTestMessage("A", "B", "old", "Old")};
    f.messages[0].umsgid = c.last;
    f.uid = c.uid;
    buildSquishBase(path("echo"), f);
    // These bases have a uid that is not above every id, so they are registered with damaged()
    // before they are built.
    if (c.expected < 0 || c.uid <= c.last) damaged("echo");  // the validator wants uid above
    echoArea();
    ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
    const std::string before = readFileBytes(path("echo.sqd"));
    if (c.expected < 0) {
      EXPECT_EQ(-1, toss("new", "Text\r"));
      EXPECT_EQ(before, readFileBytes(path("echo.sqd")));
      continue;
    }
    ASSERT_EQ(0, toss("new", "Text\r"));
    const SquishBaseCheck check = checkSquishBase(path("echo"));
    EXPECT_TRUE(check.valid()) << ::testing::PrintToString(check.problems);
    EXPECT_EQ(static_cast<uint32_t>(c.expected), check.messages.back().umsgid);
    // The uid always ends one past the id that was given out, so 0xFFFFFFFE yields a uid of
    // 0xFFFFFFFF.
    EXPECT_EQ(static_cast<uint32_t>(c.expected) + 1, check.uid);
  }
}

TEST_F(BuftosqdTest, BaseChangedByAnotherProgramSinceTheOpenIsReadAgain) {
  echoArea();
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("1", "One\r"));
  // Closing the base before rebuilding it means the reopen must read the files that the other
  // program left behind.
  closeBase(run(), current(), true);
  // Another program appends a message of its own.
  SquishFixture f;
  f.messages = {squishTestMessage("Nick", "Sysop", "1", "One"),
                squishTestMessage("Editor", "All", "local", "Typed")};
  // buildSquishBase rewrites echo with the original message and one added by the editor.
  buildSquishBase(path("echo"), f);
  ASSERT_EQ(0, selectArea(run(), "ECHO.TAG", SelectMode::kCurrent));
  ASSERT_EQ(0, toss("3", "Three\r"));
  EXPECT_TRUE(squishBaseIsValid(path("echo")));
  // The new message follows the editor's message, which shows that the base was read again instead
  // of being appended to by stale state.
  EXPECT_EQ((std::vector<std::string>{"1", "local", "3"}), subjects());
}

}  // namespace
}  // namespace quendal
