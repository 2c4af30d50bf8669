// Duplicate detection: the CRC, magic numbers, the ring, its file layout and the netmail ring.
#include "message/dupes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "driver/runstate.h"
#include "message/kludges.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::readFileBytes;
using testing::writeFileBytes;

// Turns encoded ring bytes into a string, so EXPECT_EQ can compare them with byte literals that
// hold embedded NULs.
std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Each test gets a fresh directory named after the test, and a run whose Duplicates ring size is
// 3, so maxRingSize is nonzero and computeMagic computes real numbers.
class DupesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 3 here, checkDupe accepts rings whose count is at most 3, and takeControlLine keeps
    // MSGID and REPLY serials only because Duplicates is above 0.
    run().areas.Duplicates = 3;
    dir_ = testing::freshDirectory(testing::currentTestName());
  }
  RunState& run() { return t_.run; }
  MessageBuffer& packet() { return t_.run.messages.packetMessage; }
  // Reads a packed message the way the packet reader does: names, received date, control lines.
  uint32_t magicOf(const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& date, const std::string& text) {
    // The packet instance is reset first so that header fields and control lines from the previous
    // call do not leak into this magic number.
    MessageBuffer& m = packet();
    clearHeader(m.header);
    freeMessage(run().messages, MessageInstance::kPacket);
    m.header.fromName = from;
    m.header.toName = to;
    m.header.subject = subject;
    // Zero-filling first leaves a shorter date NUL-padded; all 20 bytes, NULs included, go into
    // the CRC when no serial exists.
    m.receivedDate.fill(0);
    std::copy_n(date.begin(), std::min(date.size(), m.receivedDate.size()), m.receivedDate.begin());
    // Scanning must come before computeMagic: it clears and refills the shared msgidSerial and
    // replySerial that the magic number reads.
    scanControlLines(run(), text, MessageInstance::kPacket);
    computeMagic(run(), MessageInstance::kPacket);
    return m.magic;
  }
  // Decoding no bytes gives size zeroed entries with count, top and the dirty flag all cleared,
  // the same as a freshly created ring file.
  DupeRing ringOfSize(uint32_t size) {
    DupeRing ring;
    decodeDupeRing({}, size, ring);
    return ring;
  }
  // checkDupe logs empty and duped numbers at LogLevel 10 or more, and new numbers only above 10,
  // so tests pick the level they need.
  void logAt(unsigned level) {
    run().settings.LogFile = (dir_ / "quendal.log").string();
    run().settings.LogLevel = static_cast<uint16_t>(level);
  }
  std::string log() { return readFileBytes(dir_ / "quendal.log"); }

  testing::TestRun t_;
  fs::path dir_;
};

TEST_F(DupesTest, CrcStartsAtZeroWithoutFinalInversion) {
  static const struct {
    const char* text;
    uint32_t crc;
  } kCases[] = {{"", 0}, {"abc", 0xCA6598D0}, {"a", 0x3AB551CE}, {"123456789", 0x2DFD2D88}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.crc, crc32Update(0, c.text));
  }
  // Continuing from the CRC of "a" over "bc" must equal the CRC of "abc", which is how
  // computeMagic chains its fields.
  EXPECT_EQ(0xCA6598D0, crc32Update(crc32Update(0, "a"), "bc"));
  // Long texts go eight bytes at a time: the same CRC as one byte after the other.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 37 + i / 7);
  uint32_t byByte = 0;
  for (const char c : text) byByte = crc32Update(byByte, std::string_view(&c, 1));
  // These lengths cover the eight-byte loop with every kind of remainder: 8 is one block with none
  // left, 15 is one block plus 7, 16 is two blocks, 999 is 124 blocks plus 7, and 1000 is 125
  // blocks.
  for (const size_t length : {size_t{8}, size_t{15}, size_t{16}, size_t{999}, size_t{1000}}) {
    uint32_t expected = 0;
    for (size_t i = 0; i < length; ++i) expected = crc32Update(expected, text.substr(i, 1));
    EXPECT_EQ(expected, crc32Update(0, std::string_view(text).substr(0, length))) << length;
  }
  EXPECT_EQ(byByte, crc32Update(0, text));
}

TEST_F(DupesTest, MagicNumberIsTakenOverNamesSerialsOrDate) {
  static const struct {
    const char* text;
    uint32_t magic;
  } kCases[] = {
      {"\001MSGID: 2:5020/1 ABCD1234\rBody", 0x9A14C3FB},
      {"\001MSGID: 2:5020/1 abcd1234\r\001REPLY: 2:5020/2 EF\rBody", 0x2C682536},
      {"\001REPLY: 2:5020/2 ab\rBody", 0xC261503D},
      {"Body", 0x54A45F34},  // the 20 date bytes, NUL included
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.magic,
              magicOf("From", "To", "Subj", std::string("03 Mar 02  09:05:06\0", 20), c.text));
  }
}

// Only the names, subject, serials and, when there are no serials, the date enter the magic
// number. So differing bodies still match, and case-folded serials compare equal.
TEST_F(DupesTest, MessagesWithTheSameIdentifiersAreDupesWhateverTheirBodies) {
  const std::string date1 = "03 Mar 02  09:05:06", date2 = "04 Mar 02  10:00:00";
  static const struct {
    const char* text1;
    const char* date1;
    const char* text2;
    const char* date2;
    bool same;
  } kCases[] = {
      {"\001MSGID: 2:5020/1 cafe0001\rOne", "03 Mar 02  09:05:06",
       "\001MSGID: 2:5020/1 cafe0001\rTwo", "04 Mar 02  10:00:00", true},
      {"\001MSGID: 2:5020/1 CAFE0001\rOne", "03 Mar 02  09:05:06",
       "\001MSGID: 2:5020/1 cafe0001\rOne", "03 Mar 02  09:05:06", true},
      {"One", "03 Mar 02  09:05:06", "Two", "03 Mar 02  09:05:06", true},
      {"One", "03 Mar 02  09:05:06", "One", "04 Mar 02  10:00:00", false},
      {"\001MSGID: 2:5020/1\rOne", "03 Mar 02  09:05:06",  // no serial: the date decides
       "\001MSGID: 2:5020/1\rOne", "04 Mar 02  10:00:00", false},
      {"\001MSGID: 2:5020/1 cafe0001\rOne", "03 Mar 02  09:05:06",
       "\001MSGID: 2:5020/1 cafe0002\rOne", "03 Mar 02  09:05:06", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text1);
    const uint32_t first = magicOf("From", "To", "Subject", c.date1, c.text1);
    const uint32_t second = magicOf("From", "To", "Subject", c.date2, c.text2);
    EXPECT_EQ(c.same, first == second);
  }
}

TEST_F(DupesTest, NoMagicNumbersWithoutAnyRing) {
  run().areas.Duplicates = 0;
  run().areas.largestRingSize = 0;
  // A stale 77 must be replaced by 0 when both ring sizes are 0, because maxRingSize is then 0.
  packet().magic = 77;
  EXPECT_EQ(0u, magicOf("From", "To", "Subj", "03 Mar 02  09:05:06", "Body"));
  run().areas.largestRingSize = 10;  // an area with its own ring
  EXPECT_NE(0u, magicOf("From", "To", "Subj", "03 Mar 02  09:05:06", "Body"));
}

// Step five finds count equal to size, so count stays 3 and top wraps from 3 to 1, overwriting
// 0x11. The next 0x11 is then new and goes to place 2, replacing 0x22.
TEST_F(DupesTest, RingOfThreeWrapsAndForgetsItsOldestEntry) {
  DupeRing ring = ringOfSize(3);
  static const struct {
    uint32_t magic;
    int result;
    uint16_t count, top;
  } kSteps[] = {
      {0x11, 0, 1, 1}, {0x22, 0, 2, 2}, {0x11, 1, 2, 2},
      {0x33, 0, 3, 3}, {0x44, 0, 3, 1},  // overwrites the first entry
      {0x11, 0, 3, 2},                   // no longer known
      {0x33, 1, 3, 2}, {0x44, 1, 3, 2},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.magic);
    EXPECT_EQ(s.result, checkDupe(run(), ring, s.magic));
    EXPECT_EQ(s.count, ring.count);
    EXPECT_EQ(s.top, ring.top);
  }
  EXPECT_EQ((std::vector<uint32_t>{0x44, 0x11, 0x33}), ring.entries);
  EXPECT_TRUE(ring.ringDirty);
}

TEST_F(DupesTest, UndoTakesBackOnlyTheEntryJustStored) {
  DupeRing ring = ringOfSize(3);
  checkDupe(run(), ring, 0x11);
  checkDupe(run(), ring, 0x22);
  // Clearing the flag shows that undo marks the ring dirty by itself.
  ring.ringDirty = false;
  undoLastMagic(ring);
  EXPECT_EQ((std::vector<uint32_t>{0x11, 0, 0}), ring.entries);
  // Undo clears the entry and steps top back, but leaves count as it was.
  EXPECT_EQ(2, ring.count);
  EXPECT_EQ(1, ring.top);
  EXPECT_TRUE(ring.ringDirty);
  undoLastMagic(ring);  // nothing more to take back
  EXPECT_EQ((std::vector<uint32_t>{0x11, 0, 0}), ring.entries);
  EXPECT_EQ(1, ring.top);

  // A dupe resets lastAdded at the start of the check, so the undo that follows has nothing to
  // take back.
  EXPECT_EQ(1, checkDupe(run(), ring, 0x11));
  undoLastMagic(ring);  // a dupe stored nothing
  EXPECT_EQ((std::vector<uint32_t>{0x11, 0, 0}), ring.entries);

  EXPECT_EQ(0, checkDupe(run(), ring, 0x22));  // stored again where it was
  EXPECT_EQ((std::vector<uint32_t>{0x11, 0x22, 0}), ring.entries);
  checkDupe(run(), ring, 0x33);
  // 0x33 goes to place 3, and 0x44 wraps to place 1. Undo clears place 1, and top stays 1 because
  // it is never stepped below 1.
  checkDupe(run(), ring, 0x44);  // wraps to 1
  undoLastMagic(ring);
  EXPECT_EQ((std::vector<uint32_t>{0, 0x22, 0x33}), ring.entries);
  EXPECT_EQ(1, ring.top);  // not below 1
}

TEST_F(DupesTest, UndoOfTheRunUsesTheOpenAreaRing) {
  run().messages.dupeRing = ringOfSize(2);
  packet().magic = 0x55;
  EXPECT_EQ(0, checkDupe(run(), MessageInstance::kPacket));
  // The second check matches, so lastAdded is false and the undo below leaves 0x55 in place.
  EXPECT_EQ(1, checkDupe(run(), MessageInstance::kPacket));
  EXPECT_EQ(DupeState::kCrcMatch, run().messages.dupeState);
  undoLastMagic(run());
  EXPECT_EQ(0x55u, run().messages.dupeRing.entries[0]);  // the last check stored nothing
}

TEST_F(DupesTest, EmptyMagicAndMissingRingStoreNothing) {
  logAt(10);
  DupeRing ring = ringOfSize(3);
  EXPECT_EQ(0, checkDupe(run(), ring, 0));
  EXPECT_EQ(0, ring.count);
  EXPECT_NE(std::string::npos, log().find("Empty magic number!"));

  // A ring of size 0 has no entries, so checkDupe returns 0 before searching and the same number
  // is never a dupe.
  DupeRing none = ringOfSize(0);  // an area with ring size 0 stores every message
  EXPECT_EQ(0, checkDupe(run(), none, 0x11));
  EXPECT_EQ(0, checkDupe(run(), none, 0x11));
  EXPECT_FALSE(none.ringDirty);
}

TEST_F(DupesTest, DupesAndNewNumbersAreLoggedByLevel) {
  logAt(12);
  DupeRing ring = ringOfSize(3);
  checkDupe(run(), ring, 0xABCDEF01);
  checkDupe(run(), ring, 0xABCDEF01);
  // %lx prints the number in lower-case hex without leading zeros.
  EXPECT_NE(std::string::npos, log().find("Magic number - abcdef01"));
  EXPECT_NE(std::string::npos, log().find("Duped magic number - abcdef01"));
}

TEST_F(DupesTest, DamagedCountIsNeverReadPastTheRing) {
  // count 5 in a ring of 3: the file claims more entries than there are.
  const std::string bytes("\x05\x00\x02\x00\x11\x00\x00\x00\x22\x00\x00\x00\x33\x00\x00\x00", 16);
  DupeRing ring;
  decodeDupeRing(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 3, ring);
  EXPECT_TRUE(isRingSuspect(ring));
  run().areas.Duplicates = 10;
  // Duplicates 10 keeps count 5 within maxRingSize, and the search is limited to min(5, 3) = 3
  // entries.
  EXPECT_EQ(1, checkDupe(run(), ring, 0x33));
  // Count 5 is not below size 3, so it stays put; top moves from 2 to 3 and 0x44 lands in the last
  // place.
  EXPECT_EQ(0, checkDupe(run(), ring, 0x44));
  EXPECT_EQ(5, ring.count);  // left as it was
  EXPECT_EQ(3, ring.top);
  EXPECT_EQ(0x44u, ring.entries[2]);

  run().areas.Duplicates = 4;  // a count above the largest ring disables the check
  // maxRingSize is now 4, below count 5, so the check returns 0 before searching and stores
  // nothing.
  EXPECT_EQ(0, checkDupe(run(), ring, 0x55));
  EXPECT_EQ(0x44u, ring.entries[2]);
}

TEST_F(DupesTest, RingFileLayoutIsCountTopAndEntries) {
  DupeRing ring = ringOfSize(3);
  checkDupe(run(), ring, 0x11223344);
  checkDupe(run(), ring, 0xAABBCCDD);
  EXPECT_EQ(std::string("\x02\x00\x02\x00"
                        "\x44\x33\x22\x11"
                        "\xDD\xCC\xBB\xAA"
                        "\x00\x00\x00\x00",
                        16),
            bytesOf(encodeDupeRing(ring)));

  DupeRing back;
  const std::vector<uint8_t> bytes = encodeDupeRing(ring);
  // Four places are read, but the bytes end after three entries, so the fourth stays 0.
  decodeDupeRing(bytes, 4, back);  // the area's ring grew: the new place is empty
  EXPECT_EQ((std::vector<uint32_t>{0x11223344, 0xAABBCCDD, 0, 0}), back.entries);
  EXPECT_EQ(2, back.count);
  decodeDupeRing(bytes, 1, back);  // it shrank: the rest of the file is ignored
  EXPECT_EQ((std::vector<uint32_t>{0x11223344}), back.entries);
  // Count 2 exceeds the single place, so the ring is suspect.
  EXPECT_TRUE(isRingSuspect(back));
  // Only three head bytes arrive; the missing fourth reads as 0, so top still comes out as 2, and
  // no complete entry is present.
  decodeDupeRing(std::span(bytes.data(), 3), 2, back);  // a cut file: missing bytes are 0
  EXPECT_EQ(2, back.count);
  EXPECT_EQ(2, back.top);
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), back.entries);
}

TEST_F(DupesTest, AreaRingFileIsCreatedReadAndSavedWhenChanged) {
  const std::string base = (dir_ / "echo").string();
  DupeRing& ring = run().messages.dupeRing;
  openDupeRing(run(), base, 3, ring);
  EXPECT_TRUE(fs::exists(base + ".sqp"));
  EXPECT_EQ(3u, ring.entries.size());
  closeDupeRing(run(), ring, true);
  // A ring that never changed is not written, so the created file stays empty.
  EXPECT_EQ("", readFileBytes(base + ".sqp"));  // unchanged: not written

  openDupeRing(run(), base, 3, ring);
  checkDupe(run(), ring, 0x01020304);
  // Passing save false drops the added number even though the ring is dirty.
  closeDupeRing(run(), ring, false);
  EXPECT_EQ("", readFileBytes(base + ".sqp"));

  openDupeRing(run(), base, 3, ring);
  checkDupe(run(), ring, 0x01020304);
  closeDupeRing(run(), ring, true);
  EXPECT_EQ(std::string("\001\x00\001\x00\x04\x03\x02\001\0\0\0\0\0\0\0\0", 16),
            readFileBytes(base + ".sqp"));
  EXPECT_TRUE(ring.entries.empty());

  openDupeRing(run(), base, 3, ring);
  // The reopened ring holds the saved entry, so the same number is now a dupe.
  EXPECT_EQ(1, checkDupe(run(), ring, 0x01020304));
  closeDupeRing(run(), ring, true);
}

TEST_F(DupesTest, DamagedRingFileIsReportedAndUsed) {
  logAt(1);
  const std::string base = (dir_ / "echo").string();
  // Count 1 below top 2 marks this ring suspect. The 8-byte file also differs from the 12 bytes a
  // ring of 2 needs, so it is rewritten whole once the ring changes.
  writeFileBytes(base + ".sqp", std::string("\001\x00\x02\x00\x09\x00\x00\x00", 8));
  DupeRing ring;
  openDupeRing(run(), base, 2, ring);
  EXPECT_NE(std::string::npos, log().find("!!! File " + base + ".sqp possibly corrupted"));
  EXPECT_EQ(1, checkDupe(run(), ring, 9));
  closeDupeRing(run(), ring, true);
}

TEST_F(DupesTest, RingThatCannotBeCreatedEndsTheRun) {
  DupeRing ring;
  EXPECT_EQ(-1, testing::exitStatusOf(
                    [&] { openDupeRing(run(), (dir_ / "missing" / "echo").string(), 3, ring); }));
}

TEST_F(DupesTest, NetmailRingLivesInDupcheckAndLeavesTheAreaRingAlone) {
  run().messages.dupeRing = ringOfSize(3);
  packet().magic = 0x0A0B0C0D;
  // The netmail ring of size 2 is written as 12 bytes: the count, the top and two entries.
  EXPECT_EQ(0, checkNetmailDupe(run(), dir_.string(), 2));
  EXPECT_EQ(std::string("\001\x00\001\x00\x0D\x0C\x0B\x0A\0\0\0\0", 12),
            readFileBytes(dir_ / "dupcheck"));
  // A directory given with a trailing separator must reach the same dupcheck file. The match
  // stores nothing, so the file is not rewritten.
  EXPECT_EQ(1, checkNetmailDupe(run(), dir_.string() + "/", 2));
  EXPECT_EQ(DupeState::kCrcMatch, run().messages.dupeState);
  EXPECT_EQ(std::string("\001\x00\001\x00\x0D\x0C\x0B\x0A\0\0\0\0", 12),
            readFileBytes(dir_ / "dupcheck"));
  // The netmail check uses a local ring, so the open area's ring keeps count 0.
  EXPECT_EQ(0, run().messages.dupeRing.count);

  fs::remove(dir_ / "dupcheck");
  // A magic of 0 stores nothing, but the empty-file branch has already written a zeroed ring of 12
  // bytes.
  packet().magic = 0;  // nothing to store: the new file is still written empty
  EXPECT_EQ(0, checkNetmailDupe(run(), dir_.string(), 2));
  EXPECT_EQ(std::string(12, '\0'), readFileBytes(dir_ / "dupcheck"));
}

}  // namespace
}  // namespace quendal
