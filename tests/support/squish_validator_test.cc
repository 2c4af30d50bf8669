// Squish bases in tests: the structural check catches damaged bases and accepts built ones.
#include "support/squish_validator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/squish_builder.h"
#include "support/testsupport.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

// Writes the low two bytes of v little-endian at at and at + 1; set32 splits v into two such
// halves. The caller must leave room in s.
void set16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void set32(std::string& s, size_t at, uint32_t v) {
  set16(s, at, v & 0xFFFF);
  set16(s, at + 2, v >> 16);
}
// Reads four bytes little-endian by counting i from 3 down to 0, so the byte at at + 3 ends up
// highest: bytes 01 02 03 04 give 0x04030201.
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Each test gets its own directory named after the test. base() has no extension, so the checker
// finds area.sqd and area.sqi from it, and sqd()/sqi() load whole files for damaging.
class SquishValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = freshDirectory(currentTestName()); }
  fs::path base() const { return dir_ / "area"; }
  std::string sqd() const { return readFileBytes(dir_ / "area.sqd"); }
  std::string sqi() const { return readFileBytes(dir_ / "area.sqi"); }

  // Three messages whose frames lie out of chain order between two free frames:
  // free, message 2, message 1, free, message 3.
  static SquishFixture shuffledFixture() {
    // Layout entries are in file order, and messageFrame(n) names a message by its index. The
    // chain order 0, 1, 2 therefore differs from file order, which the checker must follow by
    // links. The third To-name is split after "\x8E" so the hex escape does not swallow the hex
    // digits "be". Its first byte lies outside 'A'..'Z' and must hash unfolded.
    SquishFixture f;
    f.messages = {squishTestMessage("Alice", "All", "one", "first"),
                  squishTestMessage("Bob", "Sysop", "two", "second"),
                  squishTestMessage("Carol",
                                    "\x8E"
                                    "bel",
                                    "three", "third")};
    // Leaves 17 bytes of message 1's frame past msgLength, which the reader must report back as
    // slack rather than as a gap.
    f.messages[1].slack = 17;
    // The 12-byte free frame sits between two message frames, so free and message frames together
    // must still cover the file without gap.
    f.layout = {SquishFixture::freeFrame(300), SquishFixture::messageFrame(1),
                SquishFixture::messageFrame(0), SquishFixture::freeFrame(12),
                SquishFixture::messageFrame(2)};
    return f;
  }

  fs::path dir_;
};

TEST_F(SquishValidatorTest, BuiltBaseIsValidAndReadsBack) {
  SquishFixture f = shuffledFixture();
  f.baseText = "echo/area";
  f.highWater = 1;
  const SquishBuilt built = buildSquishBase(base(), f);
  EXPECT_TRUE(squishBaseIsValid(base()));

  const SquishBaseCheck check = checkSquishBase(base());
  EXPECT_EQ(3u, check.messageCount);
  EXPECT_EQ(3u, check.numMsg);
  // The messages keep umsgid 0, so the builder numbers them 1, 2, 3, and uid is one above the
  // highest.
  EXPECT_EQ(4u, check.uid);
  EXPECT_EQ(1u, check.highWater);
  EXPECT_EQ("echo/area", check.baseText);
  EXPECT_EQ(sqd().size(), check.endFrame);
  EXPECT_EQ(built.freeFrames, check.freeFrames);
  // The first frame in the layout is the free one, and it follows the 256-byte base header
  // directly.
  EXPECT_EQ(256u, built.freeFrames[0]);
  ASSERT_EQ(3u, check.messages.size());
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const SquishTestMessage& m = check.messages[n];
    EXPECT_EQ(f.messages[n].from, m.from);
    EXPECT_EQ(f.messages[n].to, m.to);
    EXPECT_EQ(f.messages[n].control, m.control);
    EXPECT_EQ(f.messages[n].text, m.text);
    EXPECT_EQ(f.messages[n].slack, m.slack);
    EXPECT_EQ(n + 1, m.umsgid);
    // Messages come back in chain order, so message n must sit at the offset the builder recorded
    // for index n, wherever it lies in the file.
    EXPECT_EQ(built.messageFrames[n], m.frameOffset);
  }
  // Message 2 lies before message 1 in the file.
  EXPECT_LT(built.messageFrames[1], built.messageFrames[0]);
}

TEST_F(SquishValidatorTest, EmptyBaseIsValid) {
  buildSquishBase(base(), SquishFixture{});
  // With no messages the data file is only the base header and the index is empty.
  EXPECT_EQ(256u, sqd().size());
  EXPECT_EQ(0u, sqi().size());
  EXPECT_TRUE(squishBaseIsValid(base()));
  EXPECT_EQ(0u, squishMessageCount(dir_ / "area.sqd"));  // a trailing .sqd is ignored
}

TEST_F(SquishValidatorTest, BaseOfAnotherProgramWithLargerHeadersIsValid) {
  SquishFixture f = shuffledFixture();
  // A header longer than 256 moves the first frame to 300, and 32-byte frame headers shift every
  // message header by 4.
  f.headerLength = 300;
  f.frameHeaderSize = 32;
  // An editor's message: its own unique id at offset 214, a high attribute bit, and control
  // information and text without NUL bytes.
  SquishTestMessage& m = f.messages[2];
  // 0x20000 is set among these bits, so replies[9] (offset 214) holds umsgid 40.
  m.attr = 0x40020000;
  m.umsgid = 40;
  m.control = "\x01MSGID: 2:5020/1 12345678";
  m.text = "no NUL\r";
  const SquishBuilt built = buildSquishBase(base(), f);
  EXPECT_EQ(300u, built.freeFrames[0]);
  EXPECT_TRUE(squishBaseIsValid(base()));
  const SquishBaseCheck check = checkSquishBase(base());
  ASSERT_EQ(3u, check.messages.size());
  EXPECT_EQ(40u, check.messages[2].replies[9]);
  // 40 is the highest umsgid, so uid is 41.
  EXPECT_EQ(41u, check.uid);
  EXPECT_EQ("no NUL\r", check.messages[2].text);
}

// Each case damages one field of a freshly built base and expects some problem line to contain the
// given text. The test's edits treat each frame header this way: next link at +4, prev link at +8,
// frameLength at +12, msgLength at +16, controlLength at +20, type at +24. The message header
// starts at +28, and the index holds 12-byte records with frame offset, umsgid and hash. So 12 + 8
// is the low hash byte of record 1, and 12 + 11 is its top byte.
TEST_F(SquishValidatorTest, DamagedBasesAreReported) {
  using Damage = void (*)(std::string & sqd, std::string & sqi, const SquishBuilt& b);
  static const struct {
    const char* what;
    Damage damage;
    const char* expected;  // part of one problem line
  } kCases[] = {
      {"message frame id", [](auto& d, auto&, auto& b) { d[b.messageFrames[0] + 2] ^= 1; },
       "has id 0xAFAF4453"},
      {"free frame id", [](auto& d, auto&, auto& b) { d[b.freeFrames[1]] ^= 1; },
       "free chain: frame at"},
      {"prev link",
       [](auto& d, auto&, auto& b) { set32(d, b.messageFrames[2] + 8, b.messageFrames[0]); },
       "has prevFrame"},
      {"next link", [](auto& d, auto&, auto& b) { set32(d, b.messageFrames[1] + 4, 0); },
       "message chain ends at"},
      {"loop",
       [](auto& d, auto&, auto& b) { set32(d, b.messageFrames[2] + 4, b.messageFrames[0]); },
       "loops back"},
      {"lastFrame", [](auto& d, auto&, auto& b) { set32(d, 108, b.messageFrames[1]); },
       "its last frame is recorded as"},
      {"endFrame", [](auto& d, auto&, auto&) { set32(d, 120, get32(d, 120) + 1); },
       "is not the data file size"},
      {"file longer than endFrame", [](auto& d, auto&, auto&) { d += 'x'; },
       "is not the data file size"},
      {"index hash", [](auto&, auto& i, auto&) { i[12 + 8] ^= 0x10; }, "hashes to"},
      {"index hash with bit 31, not received", [](auto&, auto& i, auto&) { i[12 + 11] ^= 0x80; },
       "hashes to"},
      {"index offset", [](auto&, auto& i, auto& b) { set32(i, 0, b.messageFrames[1]); },
       "index record 1 points at"},
      {"index umsgid", [](auto&, auto& i, auto&) { set32(i, 12 + 4, 1); }, "does not rise"},
      {"umsgid not below uid", [](auto& d, auto&, auto&) { set32(d, 20, 3); }, "is not below uid"},
      {"index record missing", [](auto&, auto& i, auto&) { i.resize(24); }, "index holds 2"},
      {"index partial record", [](auto&, auto& i, auto&) { i.resize(30); }, "whole number"},
      {"numMsg", [](auto& d, auto&, auto&) { set32(d, 4, 4); }, "highMsg 3 differs"},
      {"highWater", [](auto& d, auto&, auto&) { set32(d, 16, 4); }, "highWater 4"},
      {"header length", [](auto& d, auto&, auto&) { set16(d, 0, 200); }, "below 256"},
      {"frame header size", [](auto& d, auto&, auto&) { set16(d, 130, 20); }, "below 28"},
      {"msgLength over frameLength",
       [](auto& d, auto&, auto& b) {
         // Sets msgLength one above frameLength.
         set32(d, b.messageFrames[0] + 16, get32(d, b.messageFrames[0] + 12) + 1);
       },
       "exceeds frameLength"},
      {"controlLength over msgLength",
       [](auto& d, auto&, auto& b) { set32(d, b.messageFrames[0] + 20, 500); },
       "below 238 + controlLength"},
      {"overlap",
       [](auto& d, auto&, auto& b) {
         // Message 1 is followed in the file by message 0, so growing its frameLength by 8 reaches
         // 8 bytes into that frame.
         set32(d, b.messageFrames[1] + 12, get32(d, b.messageFrames[1] + 12) + 8);
       },
       "overlaps"},
      {"gap",
       [](auto& d, auto&, auto& b) {
         // Message 2 is the last frame in the file, so shrinking it by 8 leaves 8 bytes before
         // endFrame uncovered.
         set32(d, b.messageFrames[2] + 12, get32(d, b.messageFrames[2] + 12) - 8);
       },
       "belong to no frame"},
      {"free frame typed as message",
       [](auto& d, auto&, auto& b) { set16(d, b.freeFrames[0] + 24, 0); }, "has type 0"},
      {"message frame on the free chain",
       [](auto& d, auto&, auto& b) {
         // Points the base header's field at 116 and the second free frame's next link at message
         // frame 2, placing that frame on both chains.
         set32(d, 116, b.messageFrames[2]);
         set32(d, b.freeFrames[1] + 4, b.messageFrames[2]);
       },
       "also on the other chain"},
      {"To without NUL",
       [](auto& d, auto&, auto& b) {
         // Fills all 36 bytes of the To field, which starts 40 bytes into the message header.
         for (size_t k = 0; k < 36; ++k) d[b.messageFrames[0] + 28 + 40 + k] = 'x';
       },
       "the to field has no NUL"},
      {"control not starting with ^A",
       [](auto& d, auto&, auto& b) { d[b.messageFrames[0] + 28 + 238] = 'M'; }, "not ^A"},
      {"umsgid slot differs",
       [](auto& d, auto&, auto& b) { d[b.messageFrames[0] + 28 + 2] = 0x02; },
       "at offset 214 differs"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Rebuilding on every pass keeps each case's damage separate, and the assert ties any problem
    // found to this case alone.
    const SquishBuilt built = buildSquishBase(base(), shuffledFixture());
    ASSERT_TRUE(squishBaseIsValid(base()));
    std::string data = sqd(), index = sqi();
    c.damage(data, index, built);
    writeFileBytes(dir_ / "area.sqd", data);
    writeFileBytes(dir_ / "area.sqi", index);
    const SquishBaseCheck check = checkSquishBase(base());
    std::string all;
    // Joins the lines so one substring search covers all problems and a failure prints them all.
    for (const auto& p : check.problems) all += p + "\n";
    EXPECT_NE(std::string::npos, all.find(c.expected)) << all;
  }
}

TEST_F(SquishValidatorTest, IndexHashBit31IsAcceptedForReceivedMessages) {
  SquishFixture f = shuffledFixture();
  f.messages[1].attr = 0x0004;  // received
  buildSquishBase(base(), f);
  std::string index = sqi();
  // Sets bit 31 of the hash for record 1, which in chain order is Bob's message, the one marked
  // received.
  index[12 + 11] = static_cast<char>(static_cast<uint8_t>(index[12 + 11]) | 0x80);
  writeFileBytes(dir_ / "area.sqi", index);
  EXPECT_TRUE(squishBaseIsValid(base()));
}

TEST_F(SquishValidatorTest, MissingFilesAreProblems) {
  EXPECT_FALSE(checkSquishBase(base()).valid());
  // A base with neither file is invalid. With only the index removed, the data file is still
  // walked fully, giving three messages and exactly one problem.
  buildSquishBase(base(), shuffledFixture());
  fs::remove(dir_ / "area.sqi");
  const SquishBaseCheck check = checkSquishBase(base());
  ASSERT_EQ(1u, check.problems.size());
  EXPECT_NE(std::string::npos, check.problems[0].find("no index file"));
  EXPECT_EQ(3u, check.messageCount);
}

TEST_F(SquishValidatorTest, HashOfKnownNames) {
  EXPECT_EQ(0x7B0A60u, squishToNameHash("Sysop"));
  EXPECT_EQ(0x077D0D66u, squishToNameHash("Ivan Ivanov"));
  EXPECT_EQ(0x948BCu, squishToNameHash("\x8E"
                                       "bel"));
  // Hashing stops at the embedded NUL, so only "Joe" counts. 'J' folds to 0x6A; 0x6A * 16 + 0x6F =
  // 0x70F; 0x70F * 16 + 0x65 = 0x7155.
  EXPECT_EQ(0x7155u, squishToNameHash(std::string("Joe\0junk", 8)));
}

}  // namespace
}  // namespace quendal::testing
