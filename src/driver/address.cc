// FTN addresses: the parser with its short forms, the comparisons and the printed form.
#include "driver/address.h"

#include "driver/text.h"

namespace quendal {

namespace {

// Only this much of an address text is looked at.
constexpr size_t kAddressTextMax = 24;

char charAt(std::string_view text, size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

// Reads the number at pos as readNumber does and moves pos past it, so that the delimiter
// after it can be checked. Each delimiter must follow its number directly: whatever comes
// after the address (a domain, the next word of a line) is never mistaken for a component.
uint16_t takeNumber(std::string_view text, size_t& pos) {
  const uint16_t value = readNumber16(text.substr(pos < text.size() ? pos : text.size()));
  while (isWhiteSpace(charAt(text, pos))) ++pos;
  if (charAt(text, pos) == '+' || charAt(text, pos) == '-') ++pos;
  while (isDigit(charAt(text, pos))) ++pos;
  return value;
}

// ".P" at pos; "*" is the wildcard; without "." the point is 0 (the node itself).
void takePoint(std::string_view text, size_t pos, FtnAddress& a) {
  if (charAt(text, pos) != '.') {
    a.point = 0;
    return;
  }
  ++pos;
  a.point = charAt(text, pos) == '*' ? kWildcard : takeNumber(text, pos);
}

// "/F.P" at pos; no "/" (as in 2:5020) or "/*" make node and point wildcards.
void takeNode(std::string_view text, size_t pos, FtnAddress& a) {
  if (charAt(text, pos) != '/' || charAt(text, pos + 1) == '*') {
    a.node = a.point = kWildcard;
    return;
  }
  ++pos;
  a.node = takeNumber(text, pos);
  takePoint(text, pos, a);
}

// ":N/F.P" with pos on the ":"; "*" makes net and everything after it wildcards.
void takeNet(std::string_view text, size_t pos, FtnAddress& a) {
  ++pos;
  if (charAt(text, pos) == '*') {
    a.net = a.node = a.point = kWildcard;
    return;
  }
  a.net = takeNumber(text, pos);
  takeNode(text, pos, a);
}

int compareComponent(uint16_t a, uint16_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

void parseAddress(std::string_view text, AddressEntry& out, FtnAddress& context) {
  if (text.empty()) {
    out.address = {};
    return;
  }
  text = text.substr(0, kAddressTextMax);

  // The first character selects the form; short forms take their leading components from
  // the address parsed before.
  FtnAddress a{};
  const char first = text[0];
  if (first == '*') {
    a = {kWildcard, kWildcard, kWildcard, kWildcard};
  } else if (isDigit(first)) {
    size_t pos = 0;
    const uint16_t number = takeNumber(text, pos);
    if (charAt(text, pos) == ':') {  // Z:N/F.P
      a.zone = number;
      takeNet(text, pos, a);
    } else if (charAt(text, pos) == '/') {  // N/F.P
      a.zone = context.zone;
      a.net = number;
      takeNode(text, pos, a);
    } else {  // F.P
      a.zone = context.zone;
      a.net = context.net;
      a.node = number;
      takePoint(text, pos, a);
    }
  } else if (first == ':') {
    a.zone = context.zone;
    takeNet(text, 0, a);
  } else if (first == '/') {
    a.zone = context.zone;
    a.net = context.net;
    takeNode(text, 0, a);
  } else if (first == '.') {
    a.zone = context.zone;
    a.net = context.net;
    a.node = context.node;
    takePoint(text, 0, a);
  }

  out.address = a;
  out.mark = 0;
  if (out.opt1 != 1) out.opt1 = 0;
  if (out.opt2 != 1) out.opt2 = 0;
  context = a;
}

FtnAddress parseAddress(std::string_view text, FtnAddress& context) {
  AddressEntry entry;
  parseAddress(text, entry, context);
  return entry.address;
}

int compareAddress(const FtnAddress& a, const FtnAddress& b) {
  if (int c = compareComponent(a.zone, b.zone)) return c;
  if (int c = compareComponent(a.net, b.net)) return c;
  if (int c = compareComponent(a.node, b.node)) return c;
  return compareComponent(a.point, b.point);
}

int matchAddress(const FtnAddress& mask, const FtnAddress& address) {
  const uint16_t m[] = {mask.zone, mask.net, mask.node, mask.point};
  const uint16_t x[] = {address.zone, address.net, address.node, address.point};
  for (int i = 0; i < 4; ++i) {
    // A wildcard ends the comparison: the later components are not looked at.
    if (m[i] == kWildcard || x[i] == kWildcard) return 0;
    if (int c = compareComponent(m[i], x[i])) return c;
  }
  return 0;
}

std::string formatAddress(const FtnAddress& a) {
  return std::to_string(a.zone) + ':' + std::to_string(a.net) + '/' + std::to_string(a.node) + '.' +
         std::to_string(a.point);
}

}  // namespace quendal
