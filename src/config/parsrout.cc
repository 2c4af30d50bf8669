// Routing rules: route.cfg, the route table and the Direct and NoTouch lists.
#include "config/parsrout.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "driver/control.h"
#include "driver/linereader.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"

namespace quendal {

namespace {

constexpr size_t kChunkSize = 4096;  // read like the main file
constexpr size_t kShownTokenLength = 512;

// Compares only the keyword's length, ignoring case, so "routes" and "ROUTE" both count as Route.
bool startsWithNoCase(std::string_view token, std::string_view keyword) {
  return token.size() >= keyword.size() && isEqualNoCasePrefix(token, keyword, keyword.size());
}

bool startsLikeAddress(std::string_view token) {
  if (token.empty()) return false;
  const char c = token.front();
  // '*' is not accepted here, so "Route *" makes no rule.
  return (c >= '0' && c <= '9') || c == '/' || c == ':' || c == '.';
}

// Parses the current token and every later token of the line into rule, skipping results with
// zone 0 and addresses the rule holds already.
void addAddresses(RunState& run, LineReader& reader, RouteRule& rule) {
  for (;;) {
    AddressEntry entry;
    // Short forms are completed from run.lastParsedAddress, which each parsed token replaces: "100
    // .5" gives 2:5020/100, then 2:5020/100.5.
    parseAddress(reader.token(), entry, run.lastParsedAddress);
    const FtnAddress& a = entry.address;
    // Zone 0 marks a token that was no address. The find keeps each address once per rule, also
    // across repeated Direct or NoTouch lines.
    if (a.zone != 0 &&
        std::find(rule.addresses.begin(), rule.addresses.end(), a) == rule.addresses.end())
      rule.addresses.push_back(a);
    // The current token is parsed before this check, so an empty argument still reaches
    // parseAddress and is then dropped by the zone test.
    if (!reader.moreTokens()) break;
    reader.nextToken();
  }
}

// False when the line cannot be read for want of a main address (reported once).
bool readLine(RunState& run, LineReader& reader) {
  const std::string_view token = reader.nextToken();
  // Comment lines pass before the address check, so the warning names the first rule line.
  if (!token.empty() && token.front() == ';') return true;
  if (run.settings.addresses.empty()) {
    // Short forms have nothing to start from; guessing a zone would route netmail wrongly.
    consolePrintf(run,
                  "WARNING! No Address is configured: routing rules of %s (line %u) and below "
                  "are ignored\r\n",
                  reader.fileName().c_str(), reader.lineNumber());
    // False makes readRoutingFile stop, so this is printed once.
    return false;
  }
  // Reset on every line: short forms never carry over from the line before.
  run.lastParsedAddress = run.settings.addresses.front().address;
  RoutingTables& tables = run.routing;
  if (startsWithNoCase(token, "Route")) {
    if (!startsLikeAddress(reader.nextToken())) return true;
    addAddresses(run, reader, tables.routes.emplace_back());
  } else if (startsWithNoCase(token, "Direct")) {
    reader.nextToken();
    // Created even when no address on the line is valid, so the list only records that the keyword
    // was seen.
    if (!tables.direct) tables.direct.emplace();
    addAddresses(run, reader, *tables.direct);
  } else if (startsWithNoCase(token, "NoTouch")) {
    reader.nextToken();
    if (!tables.noTouch) tables.noTouch.emplace();
    addAddresses(run, reader, *tables.noTouch);
  } else if (!token.empty()) {
    const std::string shown(token.substr(0, kShownTokenLength));
    // Names the Routing setting as configured, while the warning above uses the reader's file
    // name.
    consolePrintf(run, "Incorrect keyword \"%s\" in %s (line %d)\r\n", shown.c_str(),
                  run.settings.Routing.c_str(), static_cast<int>(reader.lineNumber()));
  }
  return true;
}

}  // namespace

int matchAnyAddress(std::span<const FtnAddress> list, const FtnAddress& address) {
  // Only the list entry may hold kWildcard: entry 2:5020/1.0 matches 2:5020/1 but not 2:5020/1.7.
  auto fits = [](uint16_t mask, uint16_t value) { return mask == kWildcard || mask == value; };
  for (const FtnAddress& e : list) {
    if (fits(e.zone, address.zone) && fits(e.net, address.net) && fits(e.node, address.node) &&
        fits(e.point, address.point))
      return 0;
  }
  return 1;
}

void readRoutingFile(RunState& run) {
  // Emptied first, so reading again never keeps rules from an earlier file.
  run.routing = RoutingTables{};
  const std::string name = resolveName(run, run.settings.Routing);
  FileHandle file = openWait(run, name, OpenMode::kReadMustExist);
  LineReader reader(run, file, name, kChunkSize);
  bool reading = true;
  // Once readLine returns false, both loops end and no further chunk is read.
  while (reading && reader.readChunk()) {
    while (reading && reader.nextLine()) {
      reading = readLine(run, reader);
      // Counted after every line, comments and blank lines included, so messages give file line
      // numbers starting at 1.
      reader.advanceLineNumber();
    }
  }
  checkedClose(run, file);
}

std::optional<FtnAddress> routeFor(const RunState& run, const FtnAddress& dest) {
  const RoutingTables& tables = run.routing;
  // Direct is checked first, so an address that is both in Direct and in a Route rule is delivered
  // to itself.
  if (tables.direct && matchesAnyAddress(tables.direct->addresses, dest)) return dest;
  for (const RouteRule& rule : tables.routes)
    if (!rule.addresses.empty() && matchesAnyAddress(rule.addresses, dest))
      return rule.addresses.front();
  return std::nullopt;
}

bool leftUntouched(const RunState& run, const FtnAddress& dest) {
  return run.routing.noTouch && matchesAnyAddress(run.routing.noTouch->addresses, dest);
}

}  // namespace quendal
