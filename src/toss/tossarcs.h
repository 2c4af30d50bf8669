// The inbound phase of the In command: finds the day-named bundles and the loose packets of the
// inbound directories and the work directory, unpacks the bundles, tosses the packets oldest first,
// sets damaged ones aside and retosses what had to wait in the backup packet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "driver/lowlevel.h"
#include "toss/pkttobuf.h"

namespace quendal {

struct RunState;

// The kinds of directory a packet comes from; the packet reader shows them as "Inbound", "Secure "
// and "WorkDir".
enum InboundKind : uint16_t {
  kKindInbound = 0,
  kKindSecureInbound = 1,
  kKindWorkDir = 2,
};

// Fixed names in the work directory.
inline constexpr const char* kBackupCollecting = "qdbackup.tkp";  // filled during a pass
inline constexpr const char* kBackupPacket = "qdbackup.pkt";      // tossed in the next pass
inline constexpr const char* kRunEcholog = "echolog.$$$";

// Services of other subsystems that the inbound phase calls. An empty one is skipped, so the phase
// runs with whatever subsystems exist; defaultInboundHooks fills in those that do.
struct InboundHooks {
  // The packet reader: 0 done, 1 damaged, 2 wrong password, 3 not for us, -1 cannot be opened.
  std::function<int(RunState& run, const InboundFile& file)> tossPacket;
  // Outbound packet files: adopt the packets of earlier runs (when none are listed yet), pack and
  // attach them (0: all, 1: only the full ones), close them all.
  std::function<void(RunState& run)> collectOutbound;
  std::function<void(RunState& run, int onlyFull)> packAndAttach;
  std::function<void(RunState& run)> closeAllPackets;
  // The spill file of baseMessage ("tempsqd.$$$") while In and Out run together: created at the
  // start of a pass, closed and deleted at its end.
  std::function<void(RunState& run)> openBaseSpill;
  std::function<void(RunState& run)> closeBaseSpill;
  // Closes the area slots at the end of a pass that tossed nothing: BadArea and DupeArea (unless
  // KillDupes) without saving their duplicate rings, then secondArea and currentArea with theirs
  // saved.
  std::function<void(RunState& run)> closeAreas;
};

// The hooks of the subsystems below the tosser: the packet reader and the area slots. The outbound
// packet files are added by the export subsystem (export/exporter.h).
InboundHooks defaultInboundHooks();

// The whole inbound phase: passes are repeated while a pass tossed something other than the backup
// packet (one pass under SinglePass). "qdbackup.tkp" becomes "qdbackup.pkt" at the start of a pass
// unless a damaged base was met in this run. Ends the run with Reason::kOpenCreate when the run's
// echolog cannot be created.
void tossInbound(RunState& run);
void tossInbound(RunState& run, const InboundHooks& hooks);

// One sweep over the loose packets of the inbound directories (unless DoNotSearchInboundPKT) and
// the work directory, oldest first: tossed packets are deleted, damaged ones and those with a wrong
// password or not for us are renamed to ".bkt". Returns 1 when a packet other than the backup
// packet was tossed, else 0.
int tossAllPackets(RunState& run, const InboundHooks& hooks);

// Adds the plain "*.pkt" files of directory (with its separator) to list with the kind as flag; a
// path already listed (ignoring case) is not added again.
void collectPackets(RunState& run, FileList& list, const std::string& directory, uint16_t kind);

// Appends the message in packetMessage to "qdbackup.tkp" in the work directory as a verbatim copy,
// in a packet from packetOrigin to our first address with the received password, so that the next
// pass tosses it as if it came from the same link. With undoDupe the message's magic number is
// taken back out of the area's duplicate ring. Ends the run with Reason::kOpenCreate when the file
// can be neither opened nor created.
void saveToBackup(RunState& run, bool undoDupe);

}  // namespace quendal
