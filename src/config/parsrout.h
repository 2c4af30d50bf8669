// Routing rules: route.cfg, the route table and the Direct and NoTouch lists.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "driver/address.h"

namespace quendal {

struct RunState;

// One Route line (or the collected Direct or NoTouch lines): its addresses in line order, each
// present once; components may hold kWildcard. The first address of a Route rule is its target.
struct RouteRule {
  std::vector<FtnAddress> addresses;
};

struct RoutingTables {
  std::vector<RouteRule> routes;     // one rule per accepted Route line, in file order
  std::optional<RouteRule> direct;   // exists once a Direct line was read
  std::optional<RouteRule> noTouch;  // exists once a NoTouch line was read
};

// 0 when some entry of list matches address (each component equal, or kWildcard in the entry),
// 1 otherwise, also for an empty list.
int matchAnyAddress(std::span<const FtnAddress> list, const FtnAddress& address);
// True when some entry of list matches address (matchAnyAddress is 0).
inline bool matchesAnyAddress(std::span<const FtnAddress> list, const FtnAddress& address) {
  return matchAnyAddress(list, address) == 0;
}

// The system netmail to dest is packed for: dest itself when the Direct list holds it, else the
// target (first address) of the first Route rule that holds it; nullopt when no rule does.
std::optional<FtnAddress> routeFor(const RunState& run, const FtnAddress& dest);
// The NoTouch list holds dest: its netmail is left where it is.
bool leftUntouched(const RunState& run, const FtnAddress& dest);

// Reads the Routing file into run.routing (which it empties first). Short addresses on every
// line are relative to the main address, then to the address before them on the line. Ends the
// run with Reason::kMissingFile when the file is missing. Unknown keywords are reported on the
// console; without any Address configured the rules cannot be read, which is reported and
// leaves the tables empty.
void readRoutingFile(RunState& run);

}  // namespace quendal
