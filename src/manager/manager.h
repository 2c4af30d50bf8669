// The Echo Manager: requests to the robot found in the netmail areas, checked against the
// sender's Link line and manager password, read line by line as commands, and answered by
// netmail replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/chains.h"

namespace quendal {

struct RunState;

enum class RequestVerdict : int { kAccepted = 0, kWrongPassword = 1, kUnknownLink = 2 };

// The command table, in matching order: the first keyword that the line (from its first
// non-blank character, letter case ignored) starts with wins.
enum class ManagerCommand : int {
  kEnd = 0,  // "---"
  kHelp = 1,
  kList = 2,
  kQuery = 3,
  kNotify = 4,
  kLinks = 5,
  kRescan = 6,
  kPassive = 7,
  kActive = 8,
  kStatus = 9,
  kPassword = 10,
  kPktSize = 11,
  kPacker = 12,
  kAll = 13,
  kPlusAll = 14,
  kMinusAll = 15,
  kGroup = 16,
  kPlusGroup = 17,
  kMinusGroup = 18,
  kPlus = 19,
  kMinus = 20,
  kKludge = 21,  // a line starting with the control character 1
  kOrigin = 22,  // "* Origin"
  kEList = 23,
  kEFList = 24,
  kPause = 25,
  kAvail = 26,
  kFAvail = 27,
  kResume = 28,
  kAddress = 29,
  kPktPass = 30,
  kNone = 31,  // no keyword: the line names an area tag or mask
};

// The command of a request line. %Pause and %Resume come back as kPassive and kActive, and %List
// as kAvail when listAsAvail is set.
ManagerCommand matchManagerCommand(std::string_view line, bool listAsAvail);

// One request: the header of the message and its text after the control lines.
struct ManagerRequest {
  MessageHeader header;
  std::string text;
  bool fake = false;       // built from the command line rather than read from a netmail
  bool noReplies = false;  // carried out without reply netmail (requests to uplinks still go)
};

// The Serv phase: every message in the netmail areas (only NetMailManager when set) addressed
// to one of our addresses and a ManagerName, not from a ManagerIgnoreFrom name and not yet
// received (any with ManagerKill), is handled and then marked received or deleted. Ends the run
// with Reason::kOpenCreate when a handled message cannot be reopened to mark it.
void processManagerMail(RunState& run);

// Handles one request: an accepted one command by command, a refused one with one refusal reply
// ("Wrong password!" or "Unknown link!") and no command carried out. managerRight permits
// %Address.
void handleManagerRequest(RunState& run, const ManagerRequest& request, RequestVerdict verdict,
                          bool managerRight);

// The Hand command: args are the command-line words from the HAND word on (HAND or HANDN, the
// link's address, the request words). The words, joined by blanks with every
// ManagerGuardCharacter turned into "%", are handled as an accepted request of that link without
// the manager right; HANDN writes no reply. A link that is not configured is logged and nothing
// else happens.
void handRequest(RunState& run, const std::vector<std::string>& args);

// The ReLink command: every uplink (only those matching run.commandNode when it is given, a
// wildcard part matching anything) is asked again for every echo area it is a link of, in one
// message per uplink address.
void relinkUplinks(RunState& run);

// Our address for netmail to a: the first of our addresses in a's zone (and net and node as well
// when either is a point), or our first address.
FtnAddress ourAddressFor(const RunState& run, const FtnAddress& a);

// What a log line, console line or reply shows in place of a password: the same for every
// password, so that not even its length is told.
inline constexpr const char* kPasswordMask = "********";
// The mask of replies: kPasswordMask, or nothing for an empty password.
std::string maskPassword(std::string_view password);

}  // namespace quendal
