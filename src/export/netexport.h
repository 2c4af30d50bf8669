// Netmail leaving the node: the packing of one netmail into the packet of the system it is routed
// to (routeFor in config/parsrout.h), and the export of a *.MSG netmail area.
#pragma once

#include <string>

#include "driver/address.h"

namespace quendal {

struct RunState;
struct AreaEntry;

// Packs netmailMessage for target: into the packet of the list meant for it, else a new one,
// with a Via line of ours. Counts the message as sent (run and the area of areaTag, when not
// empty). The packets it writes are noted first (with the *.MSG file it came from, when
// msgFile is not empty) so that a run killed while it is written undoes the write.
void packNetmail(RunState& run, const FtnAddress& target, const std::string& areaTag,
                 const std::string& msgFile);

// Exports the *.MSG files of the netmail area at position of the area index: each message for
// another system that has text and no flag keeping it here is routed and packed; it is then
// marked sent, or deleted when it has kill/sent (or, with KillInTransit, when it is not local).
// Messages without a route, and those for the NoTouch list, are left as they are.
void scanMsgArea(RunState& run, size_t position);

// The netmail areas of the area index not yet exported in this run are exported now (In and
// Out together, after a netmail was tossed).
void exportNetmailAreasOnce(RunState& run);

}  // namespace quendal
