// FTN addresses: the 4-D address, the 28-byte address-list element, the parser and comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendal {

// 0xFFFF in a component is the wildcard written "*".
inline constexpr uint16_t kWildcard = 0xFFFF;

struct FtnAddress {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  bool isZero() const { return zone == 0 && net == 0 && node == 0 && point == 0; }
  friend bool operator==(const FtnAddress&, const FtnAddress&) = default;
};

// One element of every address list; stored as 28 bytes in the compiled area file.
struct AddressEntry {
  static constexpr size_t kSize = 28;
  FtnAddress address;
  char domain[8] = {};  // untouched by the parser; the file-box name in a link record
  uint16_t mark = 0;
  uint16_t opt1 = 0;  // 1 = read-only link of an area
  uint16_t opt2 = 0;  // 1 = passive link of an area
  uint16_t opt3 = 0;  // 1 = link not shown in reports
};

// Parses the first 24 characters of text into out.address, taking missing leading components
// from context, and makes the result the new context. mark is cleared, opt1/opt2 are cleared
// unless they hold 1. An empty text sets the address to 0.0.0.0 and changes nothing else.
// Each ":", "/" or "." must follow the number before it directly; the address ends at the
// first character that does not continue it, so a domain suffix or later words are ignored.
void parseAddress(std::string_view text, AddressEntry& out, FtnAddress& context);

// Convenience form for callers that only want the address.
FtnAddress parseAddress(std::string_view text, FtnAddress& context);

// -1, 0 or 1 comparing zone, net, node, point as unsigned numbers.
int compareAddress(const FtnAddress& a, const FtnAddress& b);

// As compareAddress, but a wildcard on either side makes the result 0 at once.
int matchAddress(const FtnAddress& mask, const FtnAddress& address);

// "%u:%u/%u.%u"
std::string formatAddress(const FtnAddress& a);

}  // namespace quendal
