// The packet formats: the 58-byte packet header in its three variants and the packed message
// that follows it, as the packet reader reads them and the packet writers write them.
#include "toss/headers.h"

#include <algorithm>

#include "driver/bytes.h"

namespace quendal {

namespace {

// Offsets of the packet header; the product data ends the 58 bytes.
constexpr size_t kOrigNodeAt = 0, kDestNodeAt = 2, kYearAt = 4, kMonthAt = 6, kDayAt = 8,
                 kHourAt = 10, kMinuteAt = 12, kSecondAt = 14, kBaudAt = 16, kPacketTypeAt = 18,
                 kOrigNetAt = 20, kDestNetAt = 22, kProductCodeLowAt = 24, kRevisionMajorAt = 25,
                 kPasswordAt = 26, kOrigZoneAt = 34, kDestZoneAt = 36, kAuxNetAt = 38,
                 kCapValidAt = 40, kProductCodeHighAt = 42, kRevisionMinorAt = 43, kCapWordAt = 44,
                 kOrigZone2At = 46, kDestZone2At = 48, kOrigPointAt = 50, kDestPointAt = 52,
                 kProductDataAt = 54;
// The 8 password bytes at 26 end exactly where origZone starts at 34, so the offset table has no
// gap or overlap there.
static_assert(kPasswordAt + PacketHeader::kPasswordSize == kOrigZoneAt);
// 54 + 4 = 58: the product data closes the header exactly.
static_assert(kProductDataAt + PacketHeader::kProductDataSize == PacketHeader::kSize);

// Offsets of the fixed part of a packed message; the date ends the 34 bytes.
namespace packed {
// Every field before the date is a 16-bit word, two bytes apart.
constexpr size_t kTypeAt = 0, kOrigNodeAt = 2, kDestNodeAt = 4, kOrigNetAt = 6, kDestNetAt = 8,
                 kAttrAt = 10, kCostAt = 12, kDateTimeAt = 14;
// 14 + 20 = 34 bytes of fixed part.
static_assert(kDateTimeAt + MessageHeader::kDateSize == kPackedFixedSize);
}  // namespace packed

// The values the writer puts into a 2+ header.
constexpr uint16_t kWrittenCapWord = 0x0001;
// The capability word 0x0001 with its bytes swapped, so that packetVariant reads every header
// makePacketHeader builds as 2+.
constexpr uint16_t kWrittenCapValid = 0x0100;
// Written into the header as they stand; packetAddressing takes nothing from these two fields.
constexpr uint8_t kWrittenProductCodeLow = 0xFE;
constexpr uint8_t kWrittenRevisionMinor = 95;
// A baud word of 2 marks a 2.2 header; makePacketHeader writes 0 so its headers are never taken
// for 2.2.
constexpr uint16_t kType22Baud = 2;
// In a 2+ header this origNet says the sender is a point and its net is in auxNet.
constexpr uint16_t kPointNet = 0xFFFF;

// Trades the two bytes of v, for example 0x0100 becomes 0x0001.
uint16_t swapBytes(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// Appends up to max bytes of text, leaving out NUL bytes, then a NUL.
void appendField(std::string& out, std::string_view text, size_t max) {
  // max counts the characters appended, not the NULs skipped. With "Fr\0om" and max 35 the first
  // pass appends "Fr" (max 33) and drops the NUL, and the second appends "om", giving "From" and a
  // NUL.
  while (max > 0 && !text.empty()) {
    // The run stops at the first NUL, at the end of text or after max characters, whichever comes
    // first; npos from find never wins the min.
    const size_t run = std::min(text.find('\0'), std::min(text.size(), max));
    out.append(text.substr(0, run));
    max -= run;
    text.remove_prefix(std::min(run + 1, text.size()));  // and the NUL that ended the run
  }
  // The NUL is appended in every case, so empty text becomes a single NUL byte.
  out += '\0';
}

}  // namespace

// The 16-bit words are little-endian, low byte first, as the test bytes show.
void decodePacketHeader(std::span<const uint8_t, PacketHeader::kSize> in, PacketHeader& h) {
  const uint8_t* p = in.data();
  h.origNode = getU16(p + kOrigNodeAt);
  h.destNode = getU16(p + kDestNodeAt);
  h.year = getU16(p + kYearAt);
  h.month = getU16(p + kMonthAt);
  h.day = getU16(p + kDayAt);
  h.hour = getU16(p + kHourAt);
  h.minute = getU16(p + kMinuteAt);
  h.second = getU16(p + kSecondAt);
  h.baud = getU16(p + kBaudAt);
  h.packetType = getU16(p + kPacketTypeAt);
  h.origNet = getU16(p + kOrigNetAt);
  h.destNet = getU16(p + kDestNetAt);
  h.productCodeLow = p[kProductCodeLowAt];
  h.revisionMajor = p[kRevisionMajorAt];
  // The 8 password bytes are copied raw, with no NUL added; packetAddressing adds it.
  std::copy_n(p + kPasswordAt, h.password.size(), h.password.begin());
  h.origZone = getU16(p + kOrigZoneAt);
  h.destZone = getU16(p + kDestZoneAt);
  h.auxNet = getU16(p + kAuxNetAt);
  h.capValid = getU16(p + kCapValidAt);
  h.productCodeHigh = p[kProductCodeHighAt];
  h.revisionMinor = p[kRevisionMinorAt];
  h.capWord = getU16(p + kCapWordAt);
  h.origZone2 = getU16(p + kOrigZone2At);
  h.destZone2 = getU16(p + kDestZone2At);
  h.origPoint = getU16(p + kOrigPointAt);
  h.destPoint = getU16(p + kDestPointAt);
  std::copy_n(p + kProductDataAt, h.productData.size(), h.productData.begin());
}

// The exact mirror of decodePacketHeader, so decoding and encoding again reproduces every one of
// the 58 bytes.
void encodePacketHeader(const PacketHeader& h, std::span<uint8_t, PacketHeader::kSize> out) {
  uint8_t* p = out.data();
  putU16(p + kOrigNodeAt, h.origNode);
  putU16(p + kDestNodeAt, h.destNode);
  putU16(p + kYearAt, h.year);
  putU16(p + kMonthAt, h.month);
  putU16(p + kDayAt, h.day);
  putU16(p + kHourAt, h.hour);
  putU16(p + kMinuteAt, h.minute);
  putU16(p + kSecondAt, h.second);
  putU16(p + kBaudAt, h.baud);
  putU16(p + kPacketTypeAt, h.packetType);
  putU16(p + kOrigNetAt, h.origNet);
  putU16(p + kDestNetAt, h.destNet);
  p[kProductCodeLowAt] = h.productCodeLow;
  p[kRevisionMajorAt] = h.revisionMajor;
  std::copy(h.password.begin(), h.password.end(), p + kPasswordAt);
  putU16(p + kOrigZoneAt, h.origZone);
  putU16(p + kDestZoneAt, h.destZone);
  putU16(p + kAuxNetAt, h.auxNet);
  putU16(p + kCapValidAt, h.capValid);
  p[kProductCodeHighAt] = h.productCodeHigh;
  p[kRevisionMinorAt] = h.revisionMinor;
  putU16(p + kCapWordAt, h.capWord);
  putU16(p + kOrigZone2At, h.origZone2);
  putU16(p + kDestZone2At, h.destZone2);
  putU16(p + kOrigPointAt, h.origPoint);
  putU16(p + kDestPointAt, h.destPoint);
  std::copy(h.productData.begin(), h.productData.end(), p + kProductDataAt);
}

PacketVariant packetVariant(const PacketHeader& h) {
  // The baud word is tested first, so a 2.2 header stays 2.2 even when it also has a mirrored
  // capability word.
  if (h.baud == kType22Baud) return kPacketType22;
  // The test for nonzero keeps an all-zero header from counting as 2+, since 0 swapped is still 0.
  if (h.capWord != 0 && h.capWord == swapBytes(h.capValid)) return kPacketType2Plus;
  return kPacketType20;
}

PacketAddressing packetAddressing(const PacketHeader& h) {
  PacketAddressing a;
  a.variant = packetVariant(h);
  // The points start at 0, and a 2.0 header keeps them at 0 and keeps a net of 0xFFFF as it
  // stands.
  a.origin = {h.origZone, h.origNet, h.origNode, 0};
  a.dest = {h.destZone, h.destNet, h.destNode, 0};
  switch (a.variant) {
    case kPacketType22:
      // A 2.2 header carries the points in place of the year and month words.
      a.origin.point = h.year;
      a.dest.point = h.month;
      break;
    case kPacketType2Plus:
      a.origin.point = h.origPoint;
      a.dest.point = h.destPoint;
      // Only the originating net is taken from auxNet; the destination net is used as it stands.
      if (a.origin.net == kPointNet) a.origin.net = h.auxNet;
      if (a.origin.zone == 0) a.origin.zone = h.origZone2;
      if (a.dest.zone == 0) a.dest.zone = h.destZone2;
      break;
    default:
      break;
  }
  std::copy(h.password.begin(), h.password.end(), a.password.begin());
  // The array has 9 chars, so the 9th always ends the string, even for an 8-byte password with no
  // NUL.
  a.password.back() = '\0';
  return a;
}

PacketHeader makePacketHeader(const FtnAddress& ours, const FtnAddress& link,
                              std::string_view password, const platform::LocalTime& now) {
  PacketHeader h;
  h.origNode = ours.node;
  h.destNode = link.node;
  h.year = static_cast<uint16_t>(now.year);
  // The month is stored from 0, for example a now.month of 3 is written as 2.
  h.month = static_cast<uint16_t>(now.month - 1);
  h.day = static_cast<uint16_t>(now.day);
  h.hour = static_cast<uint16_t>(now.hour);
  h.minute = static_cast<uint16_t>(now.minute);
  h.second = static_cast<uint16_t>(now.second);
  h.baud = 0;
  h.packetType = 2;
  h.origNet = ours.net;
  h.destNet = link.net;
  h.productCodeLow = kWrittenProductCodeLow;
  h.revisionMajor = 0;
  // A longer password is cut to 8 bytes; a shorter one leaves the rest at the zeros the array
  // starts with.
  const size_t n = std::min(password.size(), h.password.size());
  std::copy_n(password.begin(), n, h.password.begin());
  h.origZone = ours.zone;
  h.destZone = link.zone;
  // auxNet carries our net, the place a 2+ reader looks when origNet is 0xFFFF.
  h.auxNet = ours.net;
  h.capValid = kWrittenCapValid;
  h.productCodeHigh = 0;
  h.revisionMinor = kWrittenRevisionMinor;
  h.capWord = kWrittenCapWord;
  // The zones are repeated at 46 and 48, where a 2+ reader looks when the first pair is 0.
  h.origZone2 = ours.zone;
  h.destZone2 = link.zone;
  h.origPoint = ours.point;
  h.destPoint = link.point;
  return h;
}

void decodePackedHeader(std::span<const uint8_t, kPackedFixedSize> in, MessageHeader& h) {
  const uint8_t* p = in.data();
  h.type = getU16(p + packed::kTypeAt);
  h.origNode = getU16(p + packed::kOrigNodeAt);
  h.destNode = getU16(p + packed::kDestNodeAt);
  h.origNet = getU16(p + packed::kOrigNetAt);
  h.destNet = getU16(p + packed::kDestNetAt);
  h.attr = getU16(p + packed::kAttrAt);
  h.cost = getU16(p + packed::kCostAt);
  // The date bytes are copied without looking for a NUL, so a date with no NUL keeps all 20 bytes.
  for (size_t i = 0; i < MessageHeader::kDateSize; ++i)
    h.dateTime[i] = static_cast<char>(p[packed::kDateTimeAt + i]);
}

void encodePackedHeader(const MessageHeader& h, std::span<uint8_t, kPackedFixedSize> out) {
  uint8_t* p = out.data();
  putU16(p + packed::kTypeAt, h.type);
  putU16(p + packed::kOrigNodeAt, h.origNode);
  putU16(p + packed::kDestNodeAt, h.destNode);
  putU16(p + packed::kOrigNetAt, h.origNet);
  putU16(p + packed::kDestNetAt, h.destNet);
  putU16(p + packed::kAttrAt, h.attr);
  putU16(p + packed::kCostAt, h.cost);
  for (size_t i = 0; i < MessageHeader::kDateSize; ++i)
    p[packed::kDateTimeAt + i] = static_cast<uint8_t>(h.dateTime[i]);
}

void appendPackedHead(std::string& out, const MessageHeader& h, std::string_view to,
                      std::string_view from, std::string_view subject) {
  MessageHeader fixed;
  // The type is always 2, whatever h.type holds.
  fixed.type = kPackedMessageType;
  fixed.origNode = h.origNode;
  fixed.destNode = h.destNode;
  fixed.origNet = h.origNet;
  fixed.destNet = h.destNet;
  fixed.attr = h.attr;
  fixed.cost = h.cost;
  fixed.dateTime = h.dateTime;
  // A date of 20 characters without its NUL would be taken for one with a three-digit year.
  fixed.dateTime.back() = '\0';
  // The buffer starts as zeros, so no byte of the fixed part is left undefined.
  std::array<uint8_t, kPackedFixedSize> bytes{};
  encodePackedHeader(fixed, bytes);
  out.append(bytes.begin(), bytes.end());
  appendField(out, to, kPackedNameMax);
  appendField(out, from, kPackedNameMax);
  appendField(out, subject, kPackedSubjectMax);
}

void appendPackedMessage(std::string& out, const MessageHeader& h, std::string_view text) {
  appendPackedHead(out, h, h.toName, h.fromName, h.subject);
  // With max equal to the text's own size nothing is cut; only the NUL bytes are dropped.
  appendField(out, text, text.size());
}

}  // namespace quendal
