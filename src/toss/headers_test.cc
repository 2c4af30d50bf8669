// The packet formats: header variants and their addresses, the written header and the packed
// message, checked against bytes written out by hand.
#include "toss/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendal {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, the byte order the packet header uses.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Formats as zone:net/node.point, for example "2:5020/1.0".
std::string text(const FtnAddress& a) { return formatAddress(a); }

PacketHeader decoded(const Bytes& b) {
  PacketHeader h;
  // The span has a fixed extent of 58, so the vector given must hold exactly kSize bytes.
  decodePacketHeader(std::span<const uint8_t, PacketHeader::kSize>(b.data(), b.size()), h);
  return h;
}

// A header from 2:5020/1 to 2:5021/2 with the word values of one case laid over it.
Bytes headerWith(std::initializer_list<std::pair<size_t, uint16_t>> words) {
  // All other bytes are 0, so the baud and capability words are 0 and the header is 2.0 unless a
  // case sets them.
  Bytes b(PacketHeader::kSize, 0);
  put16(b, 0, 1);      // origNode
  put16(b, 2, 2);      // destNode
  put16(b, 20, 5020);  // origNet
  put16(b, 22, 5021);  // destNet
  put16(b, 34, 2);     // origZone
  put16(b, 36, 2);     // destZone
  // The case's words are laid on after the base ones, so a case can override them, as the zone-0
  // case does at 34 and 36.
  for (const auto& [at, value] : words) put16(b, at, value);
  return b;
}

TEST(HeadersTest, VariantDecidesWhereAddressesAreTaken) {
  static const struct {
    const char* what;
    std::initializer_list<std::pair<size_t, uint16_t>> words;
    int variant;
    const char* origin;
    const char* dest;
  } kCases[] = {
      {"plain 2.0", {}, kPacketType20, "2:5020/1.0", "2:5021/2.0"},
      {"2.0 ignores the point words",
       {{4, 7}, {6, 8}, {50, 9}, {52, 10}},
       kPacketType20,
       "2:5020/1.0",
       "2:5021/2.0"},
      {"2.2: baud 2, points at 4 and 6",
       {{16, 2}, {4, 7}, {6, 8}},
       kPacketType22,
       "2:5020/1.7",
       "2:5021/2.8"},
      {"2.2 wins over a capability word",
       {{16, 2}, {4, 7}, {44, 1}, {40, 0x0100}, {50, 9}},
       kPacketType22,
       "2:5020/1.7",
       "2:5021/2.0"},
      {"2+: points at 50 and 52",
       {{44, 1}, {40, 0x0100}, {50, 3}, {52, 4}},
       kPacketType2Plus,
       "2:5020/1.3",
       "2:5021/2.4"},
      {"2+ from a point: net 0xFFFF comes from auxNet",
       {{44, 1}, {40, 0x0100}, {20, 0xFFFF}, {38, 5030}, {50, 3}},
       kPacketType2Plus,
       "2:5030/1.3",
       "2:5021/2.0"},
      {"2+ zone 0 comes from 46 and 48",
       {{44, 1}, {40, 0x0100}, {34, 0}, {36, 0}, {46, 3}, {48, 4}},
       kPacketType2Plus,
       "3:5020/1.0",
       "4:5021/2.0"},
      {"capability word not mirrored: 2.0",
       {{44, 1}, {40, 0x0001}, {50, 3}},
       kPacketType20,
       "2:5020/1.0",
       "2:5021/2.0"},
      {"capability word 0: 2.0", {{50, 3}}, kPacketType20, "2:5020/1.0", "2:5021/2.0"},
      {"2.0 keeps a net of 0xFFFF",
       {{20, 0xFFFF}, {38, 5030}},
       kPacketType20,
       "2:65535/1.0",
       "2:5021/2.0"},
  };
  // SCOPED_TRACE puts the case's description on any failure inside the loop.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case runs through the same path as a packet read: bytes decoded, then the addresses
    // taken.
    const PacketAddressing a = packetAddressing(decoded(headerWith(c.words)));
    EXPECT_EQ(c.variant, a.variant);
    EXPECT_EQ(c.origin, text(a.origin));
    EXPECT_EQ(c.dest, text(a.dest));
  }
}

TEST(HeadersTest, PasswordOfEightBytesGetsItsNul) {
  Bytes b = headerWith({});
  const std::string pw = "ABCDEFGH";
  // Fills offsets 26 to 33, all eight password bytes, with no NUL among them.
  std::copy(pw.begin(), pw.end(), b.begin() + 26);
  b[34] = 'X';  // the zone's low byte must not run into the password
  const PacketAddressing a = packetAddressing(decoded(b));
  EXPECT_EQ("ABCDEFGH", std::string(a.password.data()));
  // A NUL at offset 29, the fourth password byte, ends the password after "ABC".
  b[29] = 0;
  EXPECT_EQ("ABC", std::string(packetAddressing(decoded(b)).password.data()));
}

TEST(HeadersTest, WrittenHeaderIsTwoPlusByteForByte) {
  // A month of 3 here must appear as 2 in the written bytes.
  const platform::LocalTime now{2024, 3, 5, 6, 7, 8, 2};
  // The addresses are zone, net, node, point: from 2:5020/1.0 to the point 2:5021/2.3.
  const PacketHeader h = makePacketHeader({2, 5020, 1, 0}, {2, 5021, 2, 3}, "pw", now);
  std::array<uint8_t, PacketHeader::kSize> out{};
  encodePacketHeader(h, out);
  // 2024 is 0x07E8 and 5020 is 0x139C; capValid 0x0100 is stored as 00 01, and revision minor 95
  // is 0x5F.
  const std::array<uint8_t, PacketHeader::kSize> kExpected = {
      0x01, 0x00, 0x02, 0x00,                    // origNode, destNode
      0xE8, 0x07, 0x02, 0x00, 0x05, 0x00,        // 2024, month 2 (March), day 5
      0x06, 0x00, 0x07, 0x00, 0x08, 0x00,        // 06:07:08
      0x00, 0x00, 0x02, 0x00,                    // baud, packet type 2
      0x9C, 0x13, 0x9D, 0x13,                    // origNet 5020, destNet 5021
      0xFE, 0x00,                                // product code low, revision major
      'p',  'w',  0,    0,    0,    0,    0, 0,  // password
      0x02, 0x00, 0x02, 0x00,                    // zones
      0x9C, 0x13,                                // auxNet
      0x00, 0x01,                                // capValid
      0x00, 0x5F,                                // product code high, revision minor 95
      0x01, 0x00,                                // capWord
      0x02, 0x00, 0x02, 0x00,                    // zones again
      0x00, 0x00, 0x03, 0x00,                    // points
      0x00, 0x00, 0x00, 0x00};                   // product data
  EXPECT_EQ(kExpected, out);

  // And the reader takes it for what it is.
  const PacketAddressing a = packetAddressing(h);
  // The header is read as built, without encoding, and still counts as 2+ because capWord 0x0001
  // mirrors capValid 0x0100.
  EXPECT_EQ(kPacketType2Plus, a.variant);
  EXPECT_EQ("2:5020/1.0", text(a.origin));
  EXPECT_EQ("2:5021/2.3", text(a.dest));
  EXPECT_EQ("pw", std::string(a.password.data()));
}

TEST(HeadersTest, LongPasswordIsCutToEightBytes) {
  // Nine characters are given; only the first eight fit the password field.
  const PacketHeader h = makePacketHeader({2, 1, 1, 0}, {2, 1, 2, 0}, "123456789", {});
  EXPECT_EQ("12345678", std::string(packetAddressing(h).password.data()));
}

TEST(HeadersTest, DecodeReadsEveryFieldAtItsOffset) {
  Bytes b(PacketHeader::kSize);
  // Byte i holds i + 1, so each word read shows its offset: origNode at 0 reads bytes 1 and 2 as
  // 0x0201, and baud at 16 reads 0x1211.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
  const PacketHeader h = decoded(b);
  EXPECT_EQ(0x0201, h.origNode);
  EXPECT_EQ(0x0403, h.destNode);
  EXPECT_EQ(0x1211, h.baud);
  EXPECT_EQ(0x1615, h.origNet);
  EXPECT_EQ(0x19, h.productCodeLow);
  EXPECT_EQ(0x1A, h.revisionMajor);
  EXPECT_EQ(0x1B, h.password[0]);
  EXPECT_EQ(0x22, h.password[7]);
  EXPECT_EQ(0x2423, h.origZone);
  EXPECT_EQ(0x2827, h.auxNet);
  EXPECT_EQ(0x2A29, h.capValid);
  EXPECT_EQ(0x2B, h.productCodeHigh);
  EXPECT_EQ(0x2C, h.revisionMinor);
  EXPECT_EQ(0x2E2D, h.capWord);
  EXPECT_EQ(0x3635, h.destPoint);
  EXPECT_EQ(0x37, h.productData[0]);
  EXPECT_EQ(0x3A, h.productData[3]);
  std::array<uint8_t, PacketHeader::kSize> again{};
  encodePacketHeader(h, again);
  // Encoding the decoded header again must give the same 58 bytes, so no field is skipped or
  // written over another.
  EXPECT_TRUE(std::equal(again.begin(), again.end(), b.begin()));
}

MessageHeader sampleHeader() {
  MessageHeader h;
  // The writer puts 2 regardless, so the expected bytes start with 02 00.
  h.type = 0;  // the writer always puts 2
  h.origNode = 1;
  h.destNode = 2;
  h.origNet = 5020;
  h.destNet = 5021;
  h.attr = 0x0181;
  h.cost = 7;
  // 19 characters, so the 20th date byte is the NUL.
  setDateTime(h, "05 Mar 24  06:07:08");
  h.toName = "All";
  h.fromName = "Me";
  h.subject = "Hi";
  return h;
}

TEST(HeadersTest, PackedHeaderIsEncodedByteByByte) {
  MessageHeader h;
  h.type = 2;
  h.origNode = 0x0102;
  h.destNode = 0x0304;
  h.origNet = 0x0506;
  h.destNet = 0x0708;
  h.attr = 0x8181;
  h.cost = 0x0A0B;
  setDateTime(h, "03 Mar 02  09:05:06");
  // origZone lies outside the 34 packed bytes; back.origZone is set to 7 below to show that
  // decoding leaves it alone.
  h.origZone = 2;  // not part of the packed header
  uint8_t out[kPackedFixedSize];
  encodePackedHeader(h, out);
  // The lengths are given explicitly because the literals hold NUL bytes that would otherwise end
  // them.
  const std::string expected =
      std::string("\x02\x00\x02\001\x04\x03\x06\x05\x08\x07\x81\x81\x0B\x0A", 14) +
      std::string("03 Mar 02  09:05:06\0", 20);
  EXPECT_EQ(expected, std::string(reinterpret_cast<const char*>(out), sizeof out));

  MessageHeader back;
  back.origZone = 7;
  decodePackedHeader(out, back);
  EXPECT_EQ(2, back.type);
  EXPECT_EQ(0x0102, back.origNode);
  EXPECT_EQ(0x0304, back.destNode);
  EXPECT_EQ(0x0506, back.origNet);
  EXPECT_EQ(0x0708, back.destNet);
  EXPECT_EQ(0x8181, back.attr);
  EXPECT_EQ(0x0A0B, back.cost);
  EXPECT_EQ("03 Mar 02  09:05:06", dateTimeText(back));
  EXPECT_EQ(7, back.origZone);  // fields after the date are left alone
}

TEST(HeadersTest, PackedDateWithoutNulIsReadAsItsTwentyBytes) {
  // Only the type word is set; bytes 14 to 33, the whole date, are 'x' with no NUL.
  uint8_t in[kPackedFixedSize] = {2, 0};
  for (size_t i = 14; i < 34; ++i) in[i] = 'x';
  MessageHeader h;
  decodePackedHeader(in, h);
  // dateTimeText returns all 20 bytes when the date has no NUL.
  EXPECT_EQ(std::string(20, 'x'), dateTimeText(h));
}

TEST(HeadersTest, PackedMessageIsHeadNamesTextAndNul) {
  std::string out;
  appendPackedMessage(out, sampleHeader(), "Text\r");
  // 5020 and 5021 are 0x139C and 0x139D, attr 0x0181 is 81 01 and cost 7 is 07 00; the names and
  // text follow, each ended by its NUL.
  const std::string kExpected =
      std::string("\x02\x00\x01\x00\x02\x00\x9C\x13\x9D\x13\x81\x01\x07\x00", 14) +
      std::string("05 Mar 24  06:07:08\0", 20) + std::string("All\0Me\0Hi\0Text\r\0", 16);
  EXPECT_EQ(kExpected, out);
}

TEST(HeadersTest, PackedMessageStaysReadable) {
  MessageHeader h = sampleHeader();
  // 40 characters are cut to 35, "Fr\0om" becomes "From", 80 characters are cut to 71, and
  // "Te\0xt" becomes "Text".
  h.toName = std::string(40, 'T');
  h.fromName = std::string("Fr\0om", 5);
  h.subject = std::string(80, 'S');
  h.dateTime.fill('9');  // 20 characters and no NUL
  std::string out;
  appendPackedMessage(out, h, std::string("Te\0xt", 5));
  // Offset 33 is the last of the 20 date bytes, which appendPackedHead sets to NUL.
  EXPECT_EQ('\0', out[33]);  // the date keeps its NUL
  // The fields start at 34, right after the fixed part.
  EXPECT_EQ(
      std::string(35, 'T') + '\0' + "From" + '\0' + std::string(71, 'S') + '\0' + "Text" + '\0',
      out.substr(34));
}

}  // namespace
}  // namespace quendal
