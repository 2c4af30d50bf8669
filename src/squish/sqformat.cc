// Squish base records: the base header, frame header, message header and index record as bytes.
#include "squish/sqformat.h"

#include <algorithm>
#include <cstring>

#include "driver/bytes.h"
#include "message/chains.h"

namespace quendal {
namespace {

// Base header offsets; the last field must end at BaseHeader::kSize.
constexpr size_t kLenAt = 0, kReserved1At = 2, kNumMsgAt = 4, kHighMsgAt = 8, kSkipMsgAt = 12,
                 kHighWaterAt = 16, kUidAt = 20, kBaseAt = 24, kBeginFrameAt = 104,
                 kLastFrameAt = 108, kFreeFrameAt = 112, kLastFreeFrameAt = 116, kEndFrameAt = 120,
                 kMaxMsgAt = 124, kKeepDaysAt = 128, kFrameHeaderSizeAt = 130, kReserved2At = 132;
// The base text runs from offset 24 to 104, which is 80 bytes. newBaseHeader compares path lengths
// against that size.
static_assert(kBaseAt + BaseHeader::kBaseTextSize == kBeginFrameAt);
static_assert(kReserved2At + std::tuple_size_v<decltype(BaseHeader::reserved2)> ==
              BaseHeader::kSize);

// Frame header offsets.
constexpr size_t kIdAt = 0, kNextAt = 4, kPrevAt = 8, kFrameLengthAt = 12, kMsgLengthAt = 16,
                 kControlLengthAt = 20, kTypeAt = 24, kReservedAt = 26;
static_assert(kReservedAt + 2 == FrameHeader::kSize);

// Message header offsets.
constexpr size_t kAttrAt = 0, kFromAt = 4, kToAt = 40, kSubjectAt = 76, kOrigAt = 148,
                 kDestAt = 156, kDateWrittenAt = 164, kDateArrivedAt = 168, kUtcOffsetAt = 172,
                 kReplyToAt = 174, kRepliesAt = 178, kFtscDateAt = 218;
static_assert(kFromAt + SquishMessageHeader::kNameSize == kToAt);
static_assert(kToAt + SquishMessageHeader::kNameSize == kSubjectAt);
static_assert(kSubjectAt + SquishMessageHeader::kSubjectSize == kOrigAt);
static_assert(kRepliesAt + 4 * SquishMessageHeader::kReplySlots == kFtscDateAt);
// The unique id sits in reply slot (214 - 178) / 4 = 9, the tenth and last. That is why the
// decoder keeps every slot.
static_assert(kRepliesAt + 4 * SquishMessageHeader::kUmsgidSlot == 214);
static_assert(kFtscDateAt + SquishMessageHeader::kDateSize == SquishMessageHeader::kSize);

// Index record offsets.
constexpr size_t kFrameOffsetAt = 0, kUmsgidAt = 4, kToHashAt = 8;
static_assert(kToHashAt + 4 == IndexRecord::kSize);

// An address is four 16-bit values, zone, net, node and point, taking 8 bytes, which matches the
// gap from 148 to 156.
FtnAddress getAddress(const uint8_t* p) {
  return FtnAddress{getU16(p), getU16(p + 2), getU16(p + 4), getU16(p + 6)};
}
void putAddress(uint8_t* p, const FtnAddress& a) {
  putU16(p, a.zone);
  putU16(p + 2, a.net);
  putU16(p + 4, a.node);
  putU16(p + 6, a.point);
}

}  // namespace

// Reads each field from its fixed offset without checking any of them; baseHeaderFault judges the
// result. reserved2 is copied raw so that encodeBaseHeader writes back the same bytes.
void decodeBaseHeader(std::span<const uint8_t, BaseHeader::kSize> in, BaseHeader& h) {
  const uint8_t* p = in.data();
  h.len = getU16(p + kLenAt);
  h.reserved1 = getU16(p + kReserved1At);
  h.numMsg = getU32(p + kNumMsgAt);
  h.highMsg = getU32(p + kHighMsgAt);
  h.skipMsg = getU32(p + kSkipMsgAt);
  h.highWater = getU32(p + kHighWaterAt);
  h.uid = getU32(p + kUidAt);
  getChars(p + kBaseAt, h.base);
  h.beginFrame = getU32(p + kBeginFrameAt);
  h.lastFrame = getU32(p + kLastFrameAt);
  h.freeFrame = getU32(p + kFreeFrameAt);
  h.lastFreeFrame = getU32(p + kLastFreeFrameAt);
  h.endFrame = getU32(p + kEndFrameAt);
  h.maxMsg = getU32(p + kMaxMsgAt);
  h.keepDays = getU16(p + kKeepDaysAt);
  h.frameHeaderSize = getU16(p + kFrameHeaderSizeAt);
  std::memcpy(h.reserved2.data(), p + kReserved2At, h.reserved2.size());
}

// Mirrors decodeBaseHeader exactly, so a field added to one must be added to the other at the same
// offset.
void encodeBaseHeader(const BaseHeader& h, std::span<uint8_t, BaseHeader::kSize> out) {
  uint8_t* p = out.data();
  putU16(p + kLenAt, h.len);
  putU16(p + kReserved1At, h.reserved1);
  putU32(p + kNumMsgAt, h.numMsg);
  putU32(p + kHighMsgAt, h.highMsg);
  putU32(p + kSkipMsgAt, h.skipMsg);
  putU32(p + kHighWaterAt, h.highWater);
  putU32(p + kUidAt, h.uid);
  putChars(p + kBaseAt, h.base);
  putU32(p + kBeginFrameAt, h.beginFrame);
  putU32(p + kLastFrameAt, h.lastFrame);
  putU32(p + kFreeFrameAt, h.freeFrame);
  putU32(p + kLastFreeFrameAt, h.lastFreeFrame);
  putU32(p + kEndFrameAt, h.endFrame);
  putU32(p + kMaxMsgAt, h.maxMsg);
  putU16(p + kKeepDaysAt, h.keepDays);
  putU16(p + kFrameHeaderSizeAt, h.frameHeaderSize);
  std::memcpy(p + kReserved2At, h.reserved2.data(), h.reserved2.size());
}

// On a wrong id it returns before writing to h, which leaves the caller's struct unchanged.
bool decodeFrameHeader(std::span<const uint8_t, FrameHeader::kSize> in, FrameHeader& h) {
  const uint8_t* p = in.data();
  if (getU32(p + kIdAt) != FrameHeader::kId) return false;  // the caller reports a damaged area
  h.nextFrame = getU32(p + kNextAt);
  h.prevFrame = getU32(p + kPrevAt);
  h.frameLength = getU32(p + kFrameLengthAt);
  h.msgLength = getU32(p + kMsgLengthAt);
  h.controlLength = getU32(p + kControlLengthAt);
  h.frameType = getU16(p + kTypeAt);
  h.reserved = getU16(p + kReservedAt);
  return true;
}

void encodeFrameHeader(const FrameHeader& h, std::span<uint8_t, FrameHeader::kSize> out) {
  uint8_t* p = out.data();
  // The id comes from the constant rather than from h, so every encoded frame carries it.
  putU32(p + kIdAt, FrameHeader::kId);
  putU32(p + kNextAt, h.nextFrame);
  putU32(p + kPrevAt, h.prevFrame);
  putU32(p + kFrameLengthAt, h.frameLength);
  putU32(p + kMsgLengthAt, h.msgLength);
  putU32(p + kControlLengthAt, h.controlLength);
  putU16(p + kTypeAt, h.frameType);
  putU16(p + kReservedAt, h.reserved);
}

void decodeMessageHeader(std::span<const uint8_t, SquishMessageHeader::kSize> in,
                         SquishMessageHeader& h) {
  const uint8_t* p = in.data();
  h.attr = getU32(p + kAttrAt);
  getChars(p + kFromAt, h.from);
  getChars(p + kToAt, h.to);
  getChars(p + kSubjectAt, h.subject);
  h.orig = getAddress(p + kOrigAt);
  h.dest = getAddress(p + kDestAt);
  h.dateWritten = getU32(p + kDateWrittenAt);
  h.dateArrived = getU32(p + kDateArrivedAt);
  h.utcOffset = getU16(p + kUtcOffsetAt);
  h.replyTo = getU32(p + kReplyToAt);
  // All ten slots are kept as read, the unique id in the last one included, so that a header
  // written back is the header read.
  for (size_t i = 0; i < SquishMessageHeader::kReplySlots; ++i)
    h.replies[i] = getU32(p + kRepliesAt + 4 * i);
  getChars(p + kFtscDateAt, h.ftscDate);
}

void encodeMessageHeader(const SquishMessageHeader& h,
                         std::span<uint8_t, SquishMessageHeader::kSize> out) {
  uint8_t* p = out.data();
  putU32(p + kAttrAt, h.attr);
  putChars(p + kFromAt, h.from);
  putChars(p + kToAt, h.to);
  putChars(p + kSubjectAt, h.subject);
  putAddress(p + kOrigAt, h.orig);
  putAddress(p + kDestAt, h.dest);
  putU32(p + kDateWrittenAt, h.dateWritten);
  putU32(p + kDateArrivedAt, h.dateArrived);
  putU16(p + kUtcOffsetAt, h.utcOffset);
  putU32(p + kReplyToAt, h.replyTo);
  for (size_t i = 0; i < SquishMessageHeader::kReplySlots; ++i)
    putU32(p + kRepliesAt + 4 * i, h.replies[i]);
  putChars(p + kFtscDateAt, h.ftscDate);
}

// A record is three 32-bit values: the frame offset, the umsgid and the hash made by indexHashFor.
void decodeIndexRecord(std::span<const uint8_t, IndexRecord::kSize> in, IndexRecord& r) {
  const uint8_t* p = in.data();
  r.frameOffset = getU32(p + kFrameOffsetAt);
  r.umsgid = getU32(p + kUmsgidAt);
  r.toHash = getU32(p + kToHashAt);
}

void encodeIndexRecord(const IndexRecord& r, std::span<uint8_t, IndexRecord::kSize> out) {
  uint8_t* p = out.data();
  putU32(p + kFrameOffsetAt, r.frameOffset);
  putU32(p + kUmsgidAt, r.umsgid);
  putU32(p + kToHashAt, r.toHash);
}

std::string fieldText(std::span<const char> field) {
  // The text ends at the first NUL, and a field with no NUL is taken whole.
  const auto end = std::find(field.begin(), field.end(), '\0');
  return std::string(field.begin(), end);
}

void setFieldText(std::span<char> field, std::string_view text) {
  if (field.empty()) return;
  // At most size - 1 bytes are copied and the rest is filled with NUL, so the field is always
  // terminated. For example, "Sysop" in a 4-byte field becomes "Sys" followed by a NUL. An empty
  // field is left untouched.
  const size_t n = std::min(text.size(), field.size() - 1);
  std::fill(std::copy_n(text.begin(), n, field.begin()), field.end(), '\0');
}

uint32_t toNameHash(std::string_view name) {
  uint32_t h = 0;
  for (const char ch : name) {
    if (ch == '\0') break;
    // Only ASCII letters are folded: a locale's tolower would change bytes from 0x80 up, and
    // a signed char would carry its sign into the hash; other programs do neither.
    uint32_t c = static_cast<uint8_t>(ch);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // Each byte shifts the hash left four bits and adds itself. For "ab", 0x61 becomes 0x610 +
    // 0x62 = 0x672, and "AB" gives the same value.
    h = (h << 4) + c;
    // Once the top nibble is set, bits 28 to 31 are ORed into bits 4 to 7.
    if ((h & 0xF0000000) != 0) h |= (h >> 24) & 0xF0;
  }
  // Bit 31 is always clear here, which leaves it free for indexHashFor's received mark.
  return h & 0x7FFFFFFF;
}

uint32_t indexHashFor(const SquishMessageHeader& mh) {
  constexpr uint32_t kReceivedMark = 0x80000000u;
  const uint32_t hash = toNameHash(fieldText(mh.to));
  // A received message gets bit 31 on top of the hash of its to-name, so the mark never collides
  // with hash bits.
  return (mh.attr & kAttrReceived) != 0 ? hash | kReceivedMark : hash;
}

BaseHeader newBaseHeader(std::string_view path) {
  BaseHeader h;
  // len and endFrame are both 256, so the frame area starts empty right after the header, and uid
  // starts at 1.
  h.len = BaseHeader::kSize;
  h.uid = 1;
  h.endFrame = BaseHeader::kSize;
  h.frameHeaderSize = FrameHeader::kSize;
  // Paths of up to 79 characters fit in the 80-byte field with their NUL. Longer paths keep their
  // first 3 and last 12 characters around "...", for 18 characters in all.
  if (path.size() < BaseHeader::kBaseTextSize) {
    setFieldText(h.base, path);
  } else {
    const std::string shortened =
        std::string(path.substr(0, 3)) + "..." + std::string(path.substr(path.size() - 12));
    setFieldText(h.base, shortened);
  }
  return h;
}

// Returns a description of the first inconsistency found, or nullptr when the header is usable.
// The checks run in an order where each one relies on the ones before it.
const char* baseHeaderFault(const BaseHeader& h, uint64_t dataFileSize) {
  if (h.len < BaseHeader::kSize) return "header length below 256";
  if (h.len > dataFileSize) return "header longer than the data file";
  if (h.frameHeaderSize < FrameHeader::kSize) return "frame header size below 28";
  // From this point on endFrame is at least len, so the endFrame - len below cannot wrap.
  if (h.endFrame < h.len) return "endFrame inside the header";
  if (h.endFrame > dataFileSize) return "endFrame beyond the end of the data file";
  if ((h.beginFrame == 0) != (h.lastFrame == 0)) return "message chain with one end only";
  if ((h.freeFrame == 0) != (h.lastFreeFrame == 0)) return "free chain with one end only";
  for (const uint32_t end : {h.beginFrame, h.lastFrame, h.freeFrame, h.lastFreeFrame}) {
    // The sums are taken in 64 bits so that an end near 2^32 cannot wrap around past endFrame.
    if (end != 0 && (end < h.len || uint64_t{end} + h.frameHeaderSize > h.endFrame))
      return "chain end outside the frames";
  }
  if (h.numMsg > 0 && h.beginFrame == 0) return "messages without a message chain";
  // The smallest message frame holds a frame header and a message header. numMsg may not exceed
  // how many such frames fit between len and endFrame, so endFrame equal to len allows none.
  const uint64_t smallestFrame = uint64_t{h.frameHeaderSize} + SquishMessageHeader::kSize;
  if (h.numMsg > (h.endFrame - h.len) / smallestFrame)
    return "more messages than the data file can hold";
  return nullptr;
}

// Checks a frame read at offset against the base header, with the same nullptr-or-description
// result as baseHeaderFault.
const char* frameFault(const FrameHeader& f, uint64_t offset, const BaseHeader& h) {
  const uint64_t headerEnd = offset + h.frameHeaderSize;
  if (offset < h.len || headerEnd > h.endFrame) return "frame outside the data";
  // The frame length is counted from the end of its header, and the sum is taken in 64 bits.
  if (headerEnd + f.frameLength > h.endFrame) return "frame runs past endFrame";
  for (const uint32_t link : {f.nextFrame, f.prevFrame}) {
    if (link != 0 && (link < h.len || uint64_t{link} + h.frameHeaderSize > h.endFrame))
      return "frame link outside the data";
  }
  // Free frames carry no message, so the length checks below apply only to message frames.
  if (f.frameType == FrameHeader::kFreeFrame) return nullptr;
  if (f.frameType != FrameHeader::kMessageFrame) return "unknown frame type";
  if (f.msgLength > f.frameLength) return "message longer than its frame";
  // msgLength must cover at least the fixed message header plus the control information.
  if (f.msgLength < uint64_t{SquishMessageHeader::kSize} + f.controlLength)
    return "message shorter than its header and control information";
  return nullptr;
}

}  // namespace quendal
