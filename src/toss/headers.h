// The packet formats: the 58-byte packet header in its three variants and the packed message
// that follows it, as the packet reader reads them and the packet writers write them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/address.h"
#include "message/chains.h"
#include "platform/platform.h"

namespace quendal {

// The variants of the packet header the reader tells apart.
enum PacketVariant : int {
  kPacketType20 = 0,     // no points
  kPacketType22 = 1,     // points at offsets 4 and 6, marked by a baud word of 2
  kPacketType2Plus = 2,  // capability word with bit 0, points at offsets 50 and 52
};

// The 58-byte packet header, its fields named as in the 2+ variant. In a 2.2 header year and
// month hold the originating and destination points, and the 8 bytes from auxNet and from
// origZone2 are domain names; the reader does not use the domains.
struct PacketHeader {
  static constexpr size_t kSize = 58;
  static constexpr size_t kPasswordSize = 8;
  static constexpr size_t kProductDataSize = 4;

  uint16_t origNode = 0;
  uint16_t destNode = 0;
  uint16_t year = 0;   // 2.2: originating point
  uint16_t month = 0;  // 0 to 11; 2.2: destination point
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t baud = 0;  // 2 marks a 2.2 header
  uint16_t packetType = 0;
  uint16_t origNet = 0;  // 0xFFFF in a 2+ header from a point: auxNet holds the net
  uint16_t destNet = 0;
  uint8_t productCodeLow = 0;
  uint8_t revisionMajor = 0;
  std::array<uint8_t, kPasswordSize> password{};  // NUL-padded, not always NUL-terminated
  uint16_t origZone = 0;
  uint16_t destZone = 0;
  uint16_t auxNet = 0;
  uint16_t capValid = 0;  // the capability word with its two bytes swapped
  uint8_t productCodeHigh = 0;
  uint8_t revisionMinor = 0;
  uint16_t capWord = 0;    // bit 0: type 2+
  uint16_t origZone2 = 0;  // the originating zone when origZone is 0
  uint16_t destZone2 = 0;  // the destination zone when destZone is 0
  uint16_t origPoint = 0;
  uint16_t destPoint = 0;
  std::array<uint8_t, kProductDataSize> productData{};
};

// Reads the 58 bytes as they stand; no field is interpreted.
void decodePacketHeader(std::span<const uint8_t, PacketHeader::kSize> in, PacketHeader& h);
// Writes every field at its offset.
void encodePacketHeader(const PacketHeader& h, std::span<uint8_t, PacketHeader::kSize> out);

// Which variant a header is: 2.2 when the baud word is 2, else 2+ when the capability word is
// not 0 and equals capValid with its bytes swapped, else 2.0.
PacketVariant packetVariant(const PacketHeader& h);

// What the reader takes from a header.
struct PacketAddressing {
  PacketVariant variant = kPacketType20;
  FtnAddress origin;
  FtnAddress dest;
  std::array<char, PacketHeader::kPasswordSize + 1> password{};  // the 8 bytes and a NUL
};
// The variant, the two 4-D addresses as that variant carries them (2+: a net of 0xFFFF comes
// from auxNet, a zone of 0 from origZone2 or destZone2; 2.0: points 0) and the password bytes
// followed by a NUL.
PacketAddressing packetAddressing(const PacketHeader& h);

// The header the packet writers put in front of a packet: the 2+ variant from our address to the
// link's, dated now (four-digit year, month 0 to 11), with the link's packet password (at most
// 8 characters, NUL-padded; empty: 8 zero bytes).
PacketHeader makePacketHeader(const FtnAddress& ours, const FtnAddress& link,
                              std::string_view password, const platform::LocalTime& now);

// The type word that starts every packed message.
inline constexpr uint16_t kPackedMessageType = 2;
// The fixed part of a packed message: MessageHeader's fields from type to dateTime.
inline constexpr size_t kPackedFixedSize = 34;

// Fills the fixed part (type to dateTime) of h from the first 34 bytes of a packed message; the
// other fields are left as they are. The date is copied as its 20 bytes stand.
void decodePackedHeader(std::span<const uint8_t, kPackedFixedSize> in, MessageHeader& h);
// Writes the fixed part of h as the first 34 bytes of a packed message.
void encodePackedHeader(const MessageHeader& h, std::span<uint8_t, kPackedFixedSize> out);

// The To and From names and the subject of a packed message hold at most this many
// characters before their NUL.
inline constexpr size_t kPackedNameMax = 35;
inline constexpr size_t kPackedSubjectMax = 71;

// Appends the head of a packed message to out: the 34 fixed bytes of h with the type 2 and a
// date ended by a NUL in its 20th byte, then to, from and subject, each cut to its size, with
// NUL bytes left out, and ended by a NUL.
void appendPackedHead(std::string& out, const MessageHeader& h, std::string_view to,
                      std::string_view from, std::string_view subject);
// Appends a whole packed message: the head with h's names, then text and its NUL. NUL bytes
// inside text are left out, since the first NUL ends a message text in a packet.
void appendPackedMessage(std::string& out, const MessageHeader& h, std::string_view text);

// The 16-bit zero that ends a packet after its last message.
inline constexpr std::string_view kPacketTerminator{"\0\0", 2};

}  // namespace quendal
