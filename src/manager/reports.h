// The Echo Manager's lists and reports: the area lists, the link's status, the links of an area,
// the help text and the uplinks' area lists, each as the text of one reply.
#pragma once

#include <string>
#include <string_view>

#include "driver/address.h"

namespace quendal {

struct RunState;
struct LinkEntry;

enum class ListKind : int { kList = 1, kQuery = 2, kNotify = 3, kExtList = 4 };
enum class ListSort : int { kNone = 0, kByTag = 1, kByGroup = 2 };

// The state of an echo area for one link, with the word %List shows for it.
enum class AreaStatus : int {
  kActive = 0,
  kUnlinked = 1,
  kRestricted = 2,
  kPassive = 3,
  kReadOnly = 4
};
const char* areaStatusWord(AreaStatus status);

// The lines of one area in a list with wrapped descriptions: the first line starts with lead,
// each further one with indent blanks, each carries at most width characters of description and
// ends with CR. A line breaks at the last blank within width (or after width characters when
// there is none), and the blanks at the break are dropped. A width below 1 is taken as 1.
std::string wrapDescription(std::string_view lead, size_t indent, long width,
                            std::string_view description);

// Reorders the area index (every area type) stably: by tag ignoring case, or by group letter
// (upper-cased with GroupsIgnoreCase) and then tag. The index keeps the order for the rest of
// the run.
void sortAreaIndex(RunState& run, ListSort mode);

// The area list of kind for link, as the system address system shows it. Walks the area index
// once; areas of a ManagerHide group, areas the link is locked in and (as decided by the link's
// +R/-R or ManagerHideRestricted; always for kExtList) restricted areas are left out.
std::string writeAreaList(RunState& run, const LinkEntry& link, const FtnAddress& system,
                          ListKind kind, ListSort sort);

// The %Status report of link; its manager password is shown masked.
std::string writeStatusReport(RunState& run, const LinkEntry& link);

// The links of the area tagged tag (its first 60 characters, letter case ignored), locked links
// left out; only "\r\n" when no such area exists.
std::string writeLinksReport(RunState& run, std::string_view tag);

// The ManagerHelp file's content, or the apology when none is configured. Ends the run with
// Reason::kOpenCreate when the configured file cannot be opened.
std::string writeHelpText(RunState& run);

// The uplinks' area lists (each list file that can be opened), or the refusal when no uplink is
// configured.
std::string writeAvailText(RunState& run);

}  // namespace quendal
