// Subscription changes of one Echo Manager request: the queue of area changes and the rewriting
// of the EchoArea lines of the configuration files that carries them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/address.h"

namespace quendal {

struct RunState;
struct LinkEntry;

enum class ChangeAction : uint8_t { kAdd = 1, kRemove = 2, kPassive = 3, kActive = 4 };

// One queued change of the current request.
struct PendingChange {
  static constexpr size_t kTagMax = 59;
  std::string tag;  // upper case
  ChangeAction action = ChangeAction::kAdd;
  bool silent = false;      // from a mask, %All, %Group or a Passive/Active over many areas
  bool found = false;       // its EchoArea line was met in a configuration file
  bool wasPassive = false;  // an Active change met the link passive
  bool applied = false;     // the change was written into its area's line
};

// The changes of one request in the order first queued, found by tag in constant time.
class ChangeQueue {
 public:
  // A tag already queued (letter case ignored) takes the new action and silent mark and loses
  // its found and wasPassive marks; any other tag is appended. The tag is upper-cased and cut
  // to PendingChange::kTagMax characters; an empty tag queues nothing.
  void queue(std::string_view tag, ChangeAction action, bool silent);
  PendingChange* find(std::string_view tag);
  std::vector<PendingChange>& changes() { return changes_; }
  const std::vector<PendingChange>& changes() const { return changes_; }
  bool empty() const { return changes_.empty(); }

 private:
  std::vector<PendingChange> changes_;
  std::unordered_map<std::string, size_t> positions_;
};

inline void queueAreaChange(ChangeQueue& queue, std::string_view tag, ChangeAction action,
                            bool silent) {
  queue.queue(tag, action, silent);
}

// Who the changes are made for.
struct ChangeRequester {
  FtnAddress target;        // the address subscribed or unsubscribed
  const LinkEntry& rights;  // the requesting link: its groups and read-only groups
};

// True when an area of group letter group is open to link (its $ groups; GroupsIgnoreCase
// compares in upper case).
bool groupOpen(const RunState& run, const LinkEntry& link, char group);

// The address context of the configuration reader: short address forms continue from the
// address read before them, also across lines and into Include files.
struct AddressContext {
  FtnAddress current;
  // The context at the Include line of each file (resolved name), met in the main file.
  std::unordered_map<std::string, FtnAddress> atInclude;
};

struct ConfigToken;

// An address-bearing token of a configuration line: where its address text starts (after "-p",
// "-XY", "=") and what the configuration reader makes of it.
struct AddressToken {
  size_t token = 0;
  size_t prefix = 0;
  bool isLink = false;  // a link of an area line
  bool readOnly = false, passive = false, hidden = false;
  FtnAddress value;
};
// The address tokens of a line as the configuration reader reads them, context advanced over
// them (Address, Link, LinkManager, LinkAdvanced, ManagerUpLink, AreaAlias, the SEEN-BY lists,
// ZoneGate and the area lines).
std::vector<AddressToken> lineAddressTokens(const std::vector<ConfigToken>& tokens,
                                            FtnAddress& context);
bool isIncludeLine(const std::vector<ConfigToken>& tokens);
// The context after reading the file at path from start (the file is only read; a missing file
// leaves start).
FtnAddress walkContext(RunState& run, const std::string& path, FtnAddress start);

// One area request for an uplink's robot.
struct ForwardRequest {
  size_t uplink = 0;  // position in ManagerUpLink
  std::string tag;
  bool add = true;  // false: the uplink is asked to stop sending the area
  bool sent = false;
};

// One pass over the configuration file at path: the EchoArea lines of queued tags are changed
// for requester, and the per-area lines of the add/remove report are appended to report. Only
// the link tokens of a changed line change; every other byte of the file stays. The file is
// replaced crash-safely (replaceConfigFile) when a line changed, and left alone otherwise.
// Returns whether it changed.
//
// With ManagerKillOrphan and uplinks configured, and a requester that is not an uplink, a
// pass-through area left with one link (by this change, or as loaded when the line has no change)
// becomes a DeletedArea line dated today, and the request to stop sending it goes to forwards
// when its remaining link is an uplink. DeletedArea lines older than DeletedAreaDays days are
// dropped (their base files too with DelKilledPassThru).
bool rewriteAreaLines(RunState& run, const std::string& path, const ChangeRequester& requester,
                      ChangeQueue& queue, std::string& report, AddressContext& context,
                      std::vector<ForwardRequest>& forwards);

// The whole days from local midnight of a DeletedArea date ("YYYYMMDD") to today; nullopt for a
// date that is not eight digits of a real day.
std::optional<long> deletedAreaAge(std::string_view date, int year, int month, int day);

// The first uplink (position in ManagerUpLink) whose area-list file has a line whose first token
// is tag (letter case ignored); -1 when none has. A list file that cannot be read lists nothing.
// Each list file is read once per lister.
class UplinkLists {
 public:
  int offering(RunState& run, std::string_view tag);

 private:
  std::vector<std::unordered_set<std::string>> tags_;  // upper-case first tokens
  bool loaded_ = false;
};

// Runs rewriteAreaLines over the main configuration file and then every Include file. A change
// to add an area that is in none of them, asked by a link that is not an uplink itself, goes to
// the first uplink whose list offers the area: the area is created pass-through with the uplink
// and the requester as its links, and the request is appended to forwards. Any other change
// whose area is in none of the files is reported "not found". The report starts with its
// heading. Does nothing (and returns an empty report) for an empty queue.
std::string applyAreaChanges(RunState& run, const ChangeRequester& requester, ChangeQueue& queue,
                             std::vector<ForwardRequest>& forwards);

}  // namespace quendal
