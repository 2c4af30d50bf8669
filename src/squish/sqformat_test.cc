// Squish base records: the base header, frame header, message header and index record as bytes.
#include "squish/sqformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/squish_builder.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

using Bytes = std::vector<uint8_t>;

// Places hand-written bytes at offset; the tests spell every number out least significant
// byte first instead of going through the codecs under test.
void place(Bytes& b, size_t offset, std::initializer_list<uint8_t> bytes) {
  // A gtest ASSERT inside a helper returns only from the helper, so an out-of-range placement is
  // reported as a failure and leaves the buffer unwritten while the calling test keeps running.
  ASSERT_LE(offset + bytes.size(), b.size());
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}
// Copies the text's bytes without adding a NUL, so it relies on the buffer being zeroed already; a
// std::string built with an explicit length carries embedded NULs through as well.
void placeText(Bytes& b, size_t offset, const std::string& text) {
  ASSERT_LE(offset + text.size(), b.size());
  std::memcpy(b.data() + offset, text.data(), text.size());
}

class SqformatTest : public ::testing::Test {};

// Decoding and then encoding must reproduce every byte, including reserved1 and both ends of
// reserved2, so reserved fields are known to be kept as read.
TEST_F(SqformatTest, BaseHeaderMatchesHandWrittenBytes) {
  Bytes b(256, 0);
  place(b, 0, {0x00, 0x01});                // len 256
  place(b, 2, {0x34, 0x12});                // reserved1, kept as read
  place(b, 4, {0x03, 0x00, 0x00, 0x00});    // numMsg 3
  place(b, 8, {0x03, 0x00, 0x00, 0x00});    // highMsg 3
  place(b, 12, {0x02, 0x00, 0x00, 0x00});   // skipMsg 2
  place(b, 16, {0x05, 0x00, 0x00, 0x00});   // highWater 5
  place(b, 20, {0x07, 0x00, 0x00, 0x00});   // uid 7
  placeText(b, 24, "echo/test");            // base
  // The frame offsets are arbitrary and partly beyond any file; decoding does no checking, which
  // is left to baseHeaderFault.
  place(b, 104, {0x00, 0x01, 0x00, 0x00});  // beginFrame 0x100
  place(b, 108, {0x78, 0x56, 0x34, 0x12});  // lastFrame 0x12345678
  place(b, 112, {0x01, 0x02, 0x03, 0x04});  // freeFrame 0x04030201
  place(b, 116, {0xFF, 0xFF, 0xFF, 0xFF});  // lastFreeFrame
  place(b, 120, {0x00, 0x00, 0x01, 0x00});  // endFrame 0x10000
  place(b, 124, {0x64, 0x00, 0x00, 0x00});  // maxMsg 100
  place(b, 128, {0x1E, 0x00});              // keepDays 30
  place(b, 130, {0x1C, 0x00});              // frameHeaderSize 28
  // reserved2 covers offsets 132 to 255 (124 bytes); marking its first and last byte pins both
  // ends of the range.
  place(b, 132, {0xAA});                    // reserved2[0]
  place(b, 255, {0xBB});                    // reserved2[123]

  BaseHeader h;
  decodeBaseHeader(std::span<const uint8_t, 256>(b.data(), 256), h);
  EXPECT_EQ(256, h.len);
  EXPECT_EQ(0x1234, h.reserved1);
  EXPECT_EQ(3u, h.numMsg);
  EXPECT_EQ(3u, h.highMsg);
  EXPECT_EQ(2u, h.skipMsg);
  EXPECT_EQ(5u, h.highWater);
  EXPECT_EQ(7u, h.uid);
  EXPECT_EQ("echo/test", fieldText(h.base));
  EXPECT_EQ(0x100u, h.beginFrame);
  EXPECT_EQ(0x12345678u, h.lastFrame);
  EXPECT_EQ(0x04030201u, h.freeFrame);
  EXPECT_EQ(0xFFFFFFFFu, h.lastFreeFrame);
  EXPECT_EQ(0x10000u, h.endFrame);
  EXPECT_EQ(100u, h.maxMsg);
  EXPECT_EQ(30, h.keepDays);
  EXPECT_EQ(28, h.frameHeaderSize);
  EXPECT_EQ(0xAA, h.reserved2[0]);
  EXPECT_EQ(0xBB, h.reserved2[123]);

  // Filling with 0xEE shows that the encoder writes each of the 256 bytes; a skipped byte would
  // remain 0xEE and the comparison would fail.
  Bytes out(256, 0xEE);
  encodeBaseHeader(h, std::span<uint8_t, 256>(out.data(), 256));
  EXPECT_EQ(b, out);
}

// Every byte of the new header is zero except len, uid, the path, endFrame and frameHeaderSize,
// and the base field has no bytes after its text.
TEST_F(SqformatTest, NewBaseHeaderIsTheEmptyBase) {
  Bytes expected(256, 0);
  place(expected, 0, {0x00, 0x01});               // len 256
  place(expected, 20, {0x01, 0x00, 0x00, 0x00});  // uid 1
  placeText(expected, 24, "/fido/echo/test");
  place(expected, 120, {0x00, 0x01, 0x00, 0x00});  // endFrame 256
  place(expected, 130, {0x1C, 0x00});              // frameHeaderSize 28

  Bytes out(256, 0xEE);
  encodeBaseHeader(newBaseHeader("/fido/echo/test"), std::span<uint8_t, 256>(out.data(), 256));
  EXPECT_EQ(expected, out);
}

// The cut starts at 80 characters: 79 still fit with their NUL in the 80-byte field, while 80 and
// 90 become the first 3 characters, "..." and the last 12, which is 18 characters.
TEST_F(SqformatTest, NewBaseHeaderShortensLongPaths) {
  static const struct {
    size_t length;
    const char* stored;  // for a path of 'a's ending in "0123456789xy"
  } kCases[] = {
      {79, nullptr},  // stored whole
      {80, "aaa...0123456789xy"},
      {90, "aaa...0123456789xy"},
  };
  for (const auto& c : kCases) {
    // The path is length-12 'a's followed by a 12-character tail, so "the last 12 characters" is
    // exactly the tail and the expected text is the same for every long length.
    const std::string path = std::string(c.length - 12, 'a') + "0123456789xy";
    SCOPED_TRACE(path.size());
    const BaseHeader h = newBaseHeader(path);
    EXPECT_EQ(c.stored ? std::string(c.stored) : path, fieldText(h.base));
    // The last byte of the field stays NUL in every case, including the 79-character path that
    // fills the field up to it.
    EXPECT_EQ('\0', h.base.back());
  }
}

TEST_F(SqformatTest, FrameHeaderMatchesHandWrittenBytes) {
  const Bytes b = {
      0x53, 0x44, 0xAE, 0xAF,  // id
      0x10, 0x20, 0x00, 0x00,  // nextFrame 0x2010
      0x00, 0x01, 0x00, 0x00,  // prevFrame 0x100
      0x2C, 0x01, 0x00, 0x00,  // frameLength 300
      0x20, 0x01, 0x00, 0x00,  // msgLength 288
      0x0F, 0x00, 0x00, 0x00,  // controlLength 15
      0x01, 0x00,              // frameType 1 (free)
      0x02, 0x80,              // reserved, kept as read
  };
  ASSERT_EQ(FrameHeader::kSize, b.size());
  FrameHeader h;
  // The bytes hold a free frame and a nonzero reserved word; decoding still succeeds, because only
  // the id is tested here.
  ASSERT_TRUE(decodeFrameHeader(std::span<const uint8_t, 28>(b.data(), 28), h));
  EXPECT_EQ(0x2010u, h.nextFrame);
  EXPECT_EQ(0x100u, h.prevFrame);
  EXPECT_EQ(300u, h.frameLength);
  EXPECT_EQ(288u, h.msgLength);
  EXPECT_EQ(15u, h.controlLength);
  EXPECT_EQ(FrameHeader::kFreeFrame, h.frameType);
  // The reserved word 0x8002 is read from bytes 0x02, 0x80 and must be written back unchanged.
  EXPECT_EQ(0x8002, h.reserved);

  Bytes out(28, 0xEE);
  encodeFrameHeader(h, std::span<uint8_t, 28>(out.data(), 28));
  EXPECT_EQ(b, out);
}

// Flipping the low bit of each of the four id bytes in turn shows that every id byte is compared,
// not just one.
TEST_F(SqformatTest, FrameHeaderWithWrongIdIsRefusedAndLeavesTheRecordAlone) {
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Bytes b(28, 0);
    place(b, 0, {0x53, 0x44, 0xAE, 0xAF});
    // The bytes carry nextFrame 0x99 while the record holds 7, so any partial decode before the id
    // check is refused would be visible.
    place(b, 4, {0x99});
    b[i] ^= 0x01;
    FrameHeader h;
    h.nextFrame = 7;
    EXPECT_FALSE(decodeFrameHeader(std::span<const uint8_t, 28>(b.data(), 28), h));
    EXPECT_EQ(7u, h.nextFrame);
  }
}

// A header as a message editor writes it: high attribute bits, the unique id at offset 214,
// bytes after the NUL of a name.
Bytes editorMessageHeader() {
  Bytes b(238, 0);
  // Bytes 01 01 03 40 read as 0x40030101; the bit 0x40000000 has no named constant here and must
  // still survive a decode and re-encode.
  place(b, 0, {0x01, 0x01, 0x03, 0x40});  // attr 0x40030101: private, local, scanned, umsgid
  // The bytes after the NUL of the From name are junk that fieldText stops before but the round
  // trip must keep.
  placeText(b, 4, std::string("Joe User\0old", 12));
  // 35 characters plus the zero that follows fill the 36-byte To field exactly.
  placeText(b, 40, std::string(35, 'T'));  // a To name of the full 35 characters
  placeText(b, 76, "Re: hello");
  // Each address is four 16-bit little-endian words (zone, net, node, point): 0x1394 is 5012, and
  // in the destination 0x13A4 is 5028 and 0xFFFF is 65535.
  place(b, 148, {0x02, 0x00, 0x94, 0x13, 0x01, 0x00, 0x05, 0x00});  // orig 2:5012/1.5
  place(b, 156, {0x02, 0x00, 0xA4, 0x13, 0xFF, 0xFF, 0x00, 0x00});  // dest 2:5028/65535
  place(b, 164, {0x21, 0x2A, 0x63, 0x48});                          // dateWritten
  place(b, 168, {0x22, 0x2A, 0x64, 0x48});                          // dateArrived
  place(b, 172, {0xC4, 0xFF});                                      // utcOffset
  place(b, 174, {0x0A, 0x00, 0x00, 0x00});                          // replyTo 10
  place(b, 178, {0x0B, 0x00, 0x00, 0x00});                          // replies[0] 11
  place(b, 210, {0x0C, 0x00, 0x00, 0x00});                          // replies[8] 12
  // Reply slots start at offset 178, so slot 9 is at 178 + 9 * 4 = 214; with the umsgid bit set
  // this word is the message's own unique id.
  place(b, 214, {0x2A, 0x00, 0x00, 0x80});  // the message's own unique id 0x8000002A
  // The FTSC date runs from offset 218 to the end of the 238-byte header (20 bytes).
  placeText(b, 218, "01 Jan 24  12:00:00");
  return b;
}

TEST_F(SqformatTest, MessageHeaderMatchesHandWrittenBytes) {
  const Bytes b = editorMessageHeader();
  SquishMessageHeader h;
  decodeMessageHeader(std::span<const uint8_t, 238>(b.data(), 238), h);
  EXPECT_EQ(0x40030101u, h.attr);
  EXPECT_EQ("Joe User", fieldText(h.from));
  EXPECT_EQ(std::string(35, 'T'), fieldText(h.to));
  EXPECT_EQ("Re: hello", fieldText(h.subject));
  EXPECT_EQ((FtnAddress{2, 5012, 1, 5}), h.orig);
  EXPECT_EQ((FtnAddress{2, 5028, 65535, 0}), h.dest);
  EXPECT_EQ(0x48632A21u, h.dateWritten);
  EXPECT_EQ(0x48642A22u, h.dateArrived);
  EXPECT_EQ(0xFFC4, h.utcOffset);
  EXPECT_EQ(10u, h.replyTo);
  EXPECT_EQ(11u, h.replies[0]);
  EXPECT_EQ(12u, h.replies[8]);
  EXPECT_TRUE(h.hasUmsgid());
  EXPECT_EQ(9u, h.replySlots());
  // The unique id is read through the reply array at kUmsgidSlot; there is no separate field for
  // it.
  EXPECT_EQ(0x8000002Au, h.replies[SquishMessageHeader::kUmsgidSlot]);
  EXPECT_EQ("01 Jan 24  12:00:00", fieldText(h.ftscDate));
}

// The round trip must keep what a field view would lose, such as the junk after the From name and
// the unnamed high attribute bit.
TEST_F(SqformatTest, MessageHeaderOfAnotherProgramIsWrittenBackByteForByte) {
  const Bytes b = editorMessageHeader();
  SquishMessageHeader h;
  decodeMessageHeader(std::span<const uint8_t, 238>(b.data(), 238), h);
  Bytes out(238, 0xEE);
  encodeMessageHeader(h, std::span<uint8_t, 238>(out.data(), 238));
  EXPECT_EQ(b, out);
}

// Without kAttrUmsgid the word at offset 214 is an ordinary tenth reply and is not taken as a
// unique id.
TEST_F(SqformatTest, MessageHeaderWithoutUmsgidBitHasTenReplySlots) {
  Bytes b(238, 0);
  place(b, 214, {0x05, 0x00, 0x00, 0x00});
  SquishMessageHeader h;
  decodeMessageHeader(std::span<const uint8_t, 238>(b.data(), 238), h);
  EXPECT_FALSE(h.hasUmsgid());
  EXPECT_EQ(10u, h.replySlots());
  EXPECT_EQ(5u, h.replies[9]);
}

TEST_F(SqformatTest, MessageHeaderFieldsAreEncodedAtTheirOffsets) {
  SquishMessageHeader h;
  // attr 0x0001040D is written as bytes 0D 04 01 00, with kAttrScanned set in the high word.
  h.attr = 0x0001040D;
  setFieldText(h.from, "A");
  setFieldText(h.to, "B");
  setFieldText(h.subject, "C");
  h.orig = FtnAddress{1, 2, 3, 4};
  h.dest = FtnAddress{5, 6, 7, 8};
  h.dateWritten = 0x01020304;
  h.dateArrived = 0x05060708;
  h.replyTo = 0x090A0B0C;
  h.replies[9] = 0x0D0E0F10;
  setFieldText(h.ftscDate, "D");

  Bytes expected(238, 0);
  place(expected, 0, {0x0D, 0x04, 0x01, 0x00});
  place(expected, 4, {'A'});
  place(expected, 40, {'B'});
  place(expected, 76, {'C'});
  // orig takes offsets 148 to 155 and dest 156 to 163, as four 16-bit words each.
  place(expected, 148, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0});
  place(expected, 164, {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05});
  place(expected, 174, {0x0C, 0x0B, 0x0A, 0x09});
  place(expected, 214, {0x10, 0x0F, 0x0E, 0x0D});
  place(expected, 218, {'D'});
  // Every byte not listed in expected must be written as zero, so the 0xEE fill catches any byte
  // the encoder skips and any text left uncleared in a field.
  Bytes out(238, 0xEE);
  encodeMessageHeader(h, std::span<uint8_t, 238>(out.data(), 238));
  EXPECT_EQ(expected, out);
}

TEST_F(SqformatTest, IndexRecordMatchesHandWrittenBytes) {
  // toHash 0x7B0A60 is the hash of "Sysop" worked by hand in the test below, stored least
  // significant byte first as 60 0A 7B 00.
  const Bytes b = {0x00, 0x01, 0x00, 0x00,   // frameOffset 256
                   0x2A, 0x00, 0x00, 0x80,   // umsgid 0x8000002A
                   0x60, 0x0A, 0x7B, 0x00};  // toHash of "Sysop"
  IndexRecord r;
  decodeIndexRecord(std::span<const uint8_t, 12>(b.data(), 12), r);
  EXPECT_EQ(256u, r.frameOffset);
  EXPECT_EQ(0x8000002Au, r.umsgid);
  EXPECT_EQ(0x7B0A60u, r.toHash);
  Bytes out(12, 0xEE);
  encodeIndexRecord(r, std::span<uint8_t, 12>(out.data(), 12));
  EXPECT_EQ(b, out);
}

TEST_F(SqformatTest, ToNameHashOfKnownNames) {
  // Worked by hand: h = h * 16 + c.
  //   "Al":  0x61, 0x610 + 0x6C = 0x67C.
  //   "Sysop": 0x73, 0x7A9, 0x7B03, 0x7B09F, 0x7B0A60.
  //   "Ivan Ivanov": ... 0x70C8069; 'v' gives 0x70C80706, whose top bits 0x7 are copied to
  //   bits 4-7: 0x70C80776; 'a' 0x0C8077C1; 'n' 0xC8077C7E -> 0xC8077CFE; 'o' 0x8077D04F ->
  //   0x8077D0CF; 'v' 0x077D0D66.
  //   "\x8E\x8E...": byte 0x8E enters as 0x8E (not as 0xFFFFFF8E); after the eighth byte
  //   0x7777806E -> 0x7777807E.
  static const struct {
    // name is a std::string, not a C string, so the case with an embedded NUL keeps all 8 bytes
    // until toNameHash sees them.
    std::string name;
    uint32_t hash;
  } kCases[] = {
      {"", 0},
      {"Al", 0x67C},
      {"All", 0x682C},
      {"Sysop", 0x7B0A60},
      {"SYSOP", 0x7B0A60},
      {"Ivan Ivanov", 0x077D0D66},
      {"Areafix Robot", 0x6AFC7E64},  // bit 31 set along the way, cleared at the end
      {"\x8E"
       "bel",
       0x948BC},       // 0x8E stays 0x8E, though a code page has it as a capital
      {"\xC4", 0xC4},  // not folded to 0xE4
      {std::string(8, '\x8E'), 0x7777807E},
      {std::string("Joe\0junk", 8), 0x7155},  // the name ends at the NUL
  };
  // For example "\x8E" "bel" hashes 0x8E, then 0x8E0 + 0x62 = 0x942, 0x9420 + 0x65 = 0x9485 and
  // 0x94850 + 0x6C = 0x948BC; "Joe" folds 'J' to 0x6A and ends at 0x7155, with the bytes after its
  // NUL ignored.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hash, toNameHash(c.name));
  }
}

TEST_F(SqformatTest, FieldTextIsCutAndTheRestCleared) {
  std::array<char, 6> field;
  field.fill('x');
  // An 8-character text in a 6-byte field keeps 5 characters and a NUL, so the field always ends
  // in a NUL after setFieldText.
  setFieldText(field, "abcdefgh");
  EXPECT_EQ(std::string("abcde\0", 6), std::string(field.data(), 6));
  setFieldText(field, "ab");
  EXPECT_EQ(std::string("ab\0\0\0\0", 6), std::string(field.data(), 6));
  EXPECT_EQ("ab", fieldText(field));
  field.fill('y');  // no NUL at all: the whole field
  EXPECT_EQ("yyyyyy", fieldText(field));
}

// Two messages are chained from 256 to 600 and one free frame at 1000 is both ends of the free
// chain, all below endFrame 1200; the base tests change one thing each from here.
BaseHeader saneHeader() {
  BaseHeader h = newBaseHeader("a");
  h.numMsg = h.highMsg = 2;
  h.beginFrame = 256;
  h.lastFrame = 600;
  h.freeFrame = h.lastFreeFrame = 1000;
  h.endFrame = 1200;
  return h;
}

// The near-2^32 cases check that values close to the 32-bit limit are still reported instead of
// passing the checks.
TEST_F(SqformatTest, BaseHeaderFaults) {
  static const struct {
    const char* what;
    void (*change)(BaseHeader&);
    uint64_t fileSize;
    bool fault;
  } kCases[] = {
      {"sane", [](BaseHeader&) {}, 1200, false},
      {"longer file", [](BaseHeader&) {}, 1300, false},
      {"larger header",
       [](BaseHeader& h) {
         // beginFrame moves to 300 together with len, because a chain end inside the longer header
         // is itself a fault.
         h.len = 300;
         h.beginFrame = 300;
       },
       1200, false},
      {"larger frame header", [](BaseHeader& h) { h.frameHeaderSize = 32; }, 1200, false},
      {"empty", [](BaseHeader& h) { h = newBaseHeader("a"); }, 256, false},
      {"short header", [](BaseHeader& h) { h.len = 255; }, 1200, true},
      {"header past file", [](BaseHeader& h) { h.len = 2000; }, 1200, true},
      {"short frame header", [](BaseHeader& h) { h.frameHeaderSize = 27; }, 1200, true},
      {"endFrame in header", [](BaseHeader& h) { h.endFrame = 100; }, 1200, true},
      {"endFrame past file", [](BaseHeader&) {}, 1100, true},
      {"one message end", [](BaseHeader& h) { h.lastFrame = 0; }, 1200, true},
      {"one free end", [](BaseHeader& h) { h.freeFrame = 0; }, 1200, true},
      {"end in header", [](BaseHeader& h) { h.beginFrame = 100; }, 1200, true},
      {"end at endFrame", [](BaseHeader& h) { h.lastFreeFrame = 1190; }, 1200, true},
      {"messages, no chain", [](BaseHeader& h) { h.beginFrame = h.lastFrame = 0; }, 1200, true},
      {"too many messages", [](BaseHeader& h) { h.numMsg = 4; }, 1200, true},
      {"numMsg near 2^32", [](BaseHeader& h) { h.numMsg = 0xFFFFFFFF; }, 1200, true},
  };
  // Each case starts from a new saneHeader, so only its own change is tested.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    BaseHeader h = saneHeader();
    c.change(h);
    EXPECT_EQ(c.fault, baseHeaderFault(h, c.fileSize) != nullptr);
  }
}

// The frame cases use base offsets 256 to 1200 with a 28-byte frame header; frameLength counts
// bytes after that header, so a frame at 256 fills the area exactly with 1200 - 256 - 28 = 916.
TEST_F(SqformatTest, FrameFaults) {
  static const struct {
    const char* what;
    uint64_t offset;
    void (*change)(FrameHeader&);
    bool fault;
  } kCases[] = {
      {"sane", 256, [](FrameHeader&) {}, false},
      {"up to endFrame", 256, [](FrameHeader& f) { f.frameLength = 1200 - 256 - 28; }, false},
      {"free frame with stale lengths", 256,
       [](FrameHeader& f) {
         f.frameType = 1;
         // A free frame's msgLength is not checked, so a stale length left from a deleted message
         // is no fault.
         f.msgLength = 5000;
       },
       false},
      {"in the header", 200, [](FrameHeader&) {}, true},
      {"header past endFrame", 1180, [](FrameHeader&) {}, true},
      {"offset near 2^32", 0xFFFFFFF0, [](FrameHeader&) {}, true},
      {"past endFrame", 256, [](FrameHeader& f) { f.frameLength = 1200 - 256 - 27; }, true},
      {"length near 2^32", 256, [](FrameHeader& f) { f.frameLength = 0xFFFFFFF0; }, true},
      {"next in header", 256, [](FrameHeader& f) { f.nextFrame = 4; }, true},
      {"prev past end", 256, [](FrameHeader& f) { f.prevFrame = 1190; }, true},
      {"type 2", 256, [](FrameHeader& f) { f.frameType = 2; }, true},
      {"message past frame", 256, [](FrameHeader& f) { f.msgLength = f.frameLength + 1; }, true},
      {"control past message", 256, [](FrameHeader& f) { f.controlLength = f.msgLength - 238 + 1; },
       true},
      {"control near 2^32", 256, [](FrameHeader& f) { f.controlLength = 0xFFFFFFFF; }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FrameHeader f;
    // The message frame used by default is 300 bytes long, holding 238 bytes of message header, 20
    // of control information and 22 of text.
    f.nextFrame = 600;
    f.prevFrame = 0;
    f.frameLength = 300;
    f.msgLength = 280;
    f.controlLength = 20;
    c.change(f);
    EXPECT_EQ(c.fault, frameFault(f, c.offset, saneHeader()) != nullptr);
  }
}

// The test builder writes bases from the layout tables on its own; reading one of its bases with
// the codecs shows that both agree on every field.
TEST_F(SqformatTest, CodecsReadABaseWrittenByAnotherWriter) {
  using testing::SquishFixture;
  SquishFixture f;
  // The literal is split because 'b' and 'e' are hex digits that would otherwise extend the \x8E
  // escape.
  f.messages = {testing::squishTestMessage("Alice", "All", "one", "first"),
                testing::squishTestMessage("Bob",
                                           "\x8E"
                                           "bel",
                                           "two", "second")};
  // The umsgid bit makes the builder store the unique id in slot 9, which the check near the end
  // of the loop compares with the index record.
  f.messages[1].attr = 0x40020000;
  f.messages[1].replyTo = 1;
  // With no NUL in the control information, controlLength must equal the text's length exactly, as
  // checked below.
  f.messages[1].control = "\x01PID: x";  // no NUL, as some editors write it
  // A 300-byte header and a 32-byte frame header test that the codecs and the fault checks use the
  // declared sizes, not 256 and 28.
  f.headerLength = 300;
  f.frameHeaderSize = 32;
  f.layout = {SquishFixture::messageFrame(1), SquishFixture::freeFrame(50),
              SquishFixture::messageFrame(0)};
  const std::filesystem::path dir = testing::freshDirectory(testing::currentTestName());
  testing::buildSquishBase(dir / "area", f);
  const auto fileBytes = [&](const char* name) {
    const std::string s = testing::readFileBytes(dir / name);
    return Bytes(s.begin(), s.end());
  };
  const Bytes sqd = fileBytes("area.sqd"), sqi = fileBytes("area.sqi");
  const auto bytes = [](const Bytes& b, size_t at) { return b.data() + at; };
  const auto text = [](const Bytes& b, size_t at, size_t n) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + n));
  };

  BaseHeader base;
  decodeBaseHeader(std::span<const uint8_t, 256>(bytes(sqd, 0), 256), base);
  // ASSERT rather than EXPECT, since the loop below reads frames at offsets taken from this
  // header.
  ASSERT_EQ(nullptr, baseHeaderFault(base, sqd.size()));
  EXPECT_EQ(300, base.len);
  EXPECT_EQ(32, base.frameHeaderSize);
  EXPECT_EQ(2u, base.numMsg);
  // endFrame equal to the file size shows the builder leaves no bytes after the last frame.
  EXPECT_EQ(sqd.size(), base.endFrame);

  // The loop follows the message chain through nextFrame, not the order of frames in the file, and
  // expects the chain to end after the second message.
  uint32_t offset = base.beginFrame;
  for (size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    FrameHeader frame;
    ASSERT_TRUE(decodeFrameHeader(std::span<const uint8_t, 28>(bytes(sqd, offset), 28), frame));
    ASSERT_EQ(nullptr, frameFault(frame, offset, base));
    // The message header starts frameHeaderSize (32) bytes into the frame, although
    // decodeFrameHeader reads only the first 28.
    const size_t at = offset + base.frameHeaderSize;
    SquishMessageHeader h;
    decodeMessageHeader(std::span<const uint8_t, 238>(bytes(sqd, at), 238), h);
    const auto& m = f.messages[n];
    EXPECT_EQ(m.attr, h.attr);
    EXPECT_EQ(m.from, fieldText(h.from));
    EXPECT_EQ(m.to, fieldText(h.to));
    EXPECT_EQ(m.orig, h.orig);
    EXPECT_EQ(m.replyTo, h.replyTo);
    // The control information begins immediately after the 238-byte message header.
    EXPECT_EQ(m.control, text(sqd, at + 238, frame.controlLength));
    EXPECT_EQ(238 + m.control.size() + m.text.size(), frame.msgLength);
    Bytes again(238, 0);
    encodeMessageHeader(h, std::span<uint8_t, 238>(again.data(), 238));
    EXPECT_EQ(Bytes(sqd.begin() + static_cast<std::ptrdiff_t>(at),
                    sqd.begin() + static_cast<std::ptrdiff_t>(at + 238)),
              again);

    IndexRecord record;
    // Index record n at offset 12 * n describes message n + 1 and must point at the frame reached
    // by the chain walk.
    decodeIndexRecord(std::span<const uint8_t, 12>(bytes(sqi, 12 * n), 12), record);
    EXPECT_EQ(offset, record.frameOffset);
    EXPECT_EQ(n + 1, record.umsgid);
    EXPECT_EQ(toNameHash(fieldText(h.to)), record.toHash);
    if (h.hasUmsgid()) {
      EXPECT_EQ(record.umsgid, h.replies[SquishMessageHeader::kUmsgidSlot]);
    }
    offset = frame.nextFrame;
  }
  // The second message's nextFrame is 0, which ends the chain.
  EXPECT_EQ(0u, offset);
}

}  // namespace
}  // namespace quendal
