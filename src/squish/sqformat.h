// Squish base records: the base header, frame header, message header and index record as bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/address.h"

namespace quendal {

// The first 256 bytes of a .sqd file. Other programs may declare a longer header in len; the
// bytes after the first 256 are theirs and are never touched here.
struct BaseHeader {
  static constexpr size_t kSize = 256;
  static constexpr size_t kBaseTextSize = 80;
  uint16_t len = kSize;  // header length as the file declares it
  uint16_t reserved1 = 0;
  uint32_t numMsg = 0;
  uint32_t highMsg = 0;    // kept equal to numMsg
  uint32_t skipMsg = 0;    // messages at the start the maximum-count rule never deletes
  uint32_t highWater = 0;  // unique id of the last message already exported
  uint32_t uid = 1;        // next unique id to hand out
  std::array<char, kBaseTextSize> base{};
  uint32_t beginFrame = 0, lastFrame = 0;     // message chain (0 = empty)
  uint32_t freeFrame = 0, lastFreeFrame = 0;  // free chain (0 = empty)
  uint32_t endFrame = kSize;                  // where a new frame is appended
  uint32_t maxMsg = 0;                        // 0 = no limit
  uint16_t keepDays = 0;
  uint16_t frameHeaderSize = 28;         // as the file declares it
  std::array<uint8_t, 124> reserved2{};  // kept as read
};

// The 28 bytes at the start of every frame. A base may declare a larger frame header; the
// message header then starts frameHeaderSize bytes into the frame, and frameLength counts the
// bytes after that.
struct FrameHeader {
  static constexpr size_t kSize = 28;
  static constexpr uint32_t kId = 0xAFAE4453;
  static constexpr uint16_t kMessageFrame = 0, kFreeFrame = 1;
  uint32_t nextFrame = 0, prevFrame = 0, frameLength = 0, msgLength = 0, controlLength = 0;
  uint16_t frameType = kMessageFrame;
  uint16_t reserved = 0;
};

// Attribute bits of a message header above the 16-bit packet attribute word.
inline constexpr uint32_t kAttrScanned = 0x00010000;  // already exported
inline constexpr uint32_t kAttrUmsgid = 0x00020000;   // offset 214 holds the unique id

// The 238-byte message header that follows the frame header of a message frame.
struct SquishMessageHeader {
  static constexpr size_t kSize = 238;
  static constexpr size_t kNameSize = 36, kSubjectSize = 72, kDateSize = 20;
  static constexpr size_t kReplySlots = 10;
  // The unique id slot: other programs set kAttrUmsgid and keep the message's own unique id
  // in the last reply slot (offset 214), which is then no reply slot.
  static constexpr size_t kUmsgidSlot = 9;
  uint32_t attr = 0;  // the packet attribute word in the low 16 bits, then the bits above
  std::array<char, kNameSize> from{}, to{};
  std::array<char, kSubjectSize> subject{};
  FtnAddress orig, dest;
  uint32_t dateWritten = 0, dateArrived = 0;  // SquishStamp
  uint16_t utcOffset = 0;
  uint32_t replyTo = 0;
  std::array<uint32_t, kReplySlots> replies{};
  std::array<char, kDateSize> ftscDate{};

  bool hasUmsgid() const { return (attr & kAttrUmsgid) != 0; }
  // Reply slots in use by the reply chain: 9 when the last slot holds the unique id, else 10.
  size_t replySlots() const { return hasUmsgid() ? kReplySlots - 1 : kReplySlots; }
};

// One 12-byte record of the .sqi; record n describes message n+1.
struct IndexRecord {
  static constexpr size_t kSize = 12;
  uint32_t frameOffset = 0, umsgid = 0, toHash = 0;
};

void decodeBaseHeader(std::span<const uint8_t, BaseHeader::kSize> in, BaseHeader& h);
void encodeBaseHeader(const BaseHeader& h, std::span<uint8_t, BaseHeader::kSize> out);

// False when the id is not FrameHeader::kId (the caller reports a damaged area); h is then
// left unchanged.
bool decodeFrameHeader(std::span<const uint8_t, FrameHeader::kSize> in, FrameHeader& h);
// Writes FrameHeader::kId and the fields.
void encodeFrameHeader(const FrameHeader& h, std::span<uint8_t, FrameHeader::kSize> out);

void decodeMessageHeader(std::span<const uint8_t, SquishMessageHeader::kSize> in,
                         SquishMessageHeader& h);
void encodeMessageHeader(const SquishMessageHeader& h,
                         std::span<uint8_t, SquishMessageHeader::kSize> out);

void decodeIndexRecord(std::span<const uint8_t, IndexRecord::kSize> in, IndexRecord& r);
void encodeIndexRecord(const IndexRecord& r, std::span<uint8_t, IndexRecord::kSize> out);

// The text of a fixed-size field, up to its first NUL (or the whole field without one).
std::string fieldText(std::span<const char> field);
// Stores text cut to the field size less one, and clears the rest of the field.
void setFieldText(std::span<char> field, std::string_view text);

// The To-name hash of the index: h = h * 16 + c for each byte up to the first NUL, with only
// 'A'..'Z' folded to lower case and bytes from 0x80 taken as unsigned values; whenever the top
// four bits are set they are also copied to bits 4 to 7. The result is h & 0x7FFFFFFF.
uint32_t toNameHash(std::string_view name);
// The hash of a message's index record: its To-name hash, with bit 31 set when the message has
// the received attribute (0x0004), as other Squish programs mark read messages for unread scans.
uint32_t indexHashFor(const SquishMessageHeader& mh);

// The header of a new, empty base for the given path: len 256, uid 1, endFrame 256, frame
// header size 28, base = the path, or for paths of 80 characters or more its first 3
// characters, "..." and its last 12 characters.
BaseHeader newBaseHeader(std::string_view path);

// Why a base header read from a data file of dataFileSize bytes cannot be used, or nullptr
// when it can: a header length below 256 or beyond the file, a frame header size below 28,
// endFrame before the header or beyond the file, a chain with only one end, a chain end
// outside the frames, or more messages than the frames could hold.
const char* baseHeaderFault(const BaseHeader& h, uint64_t dataFileSize);

// Why the frame header read at offset cannot be used in base h, or nullptr when it can: the
// frame outside the area from h.len to h.endFrame, a link outside it, an unknown frame type,
// and for a message frame msgLength above frameLength or below the message header plus the
// control information.
const char* frameFault(const FrameHeader& f, uint64_t offset, const BaseHeader& h);

}  // namespace quendal
