// RunState: the one process-wide record of a run, created in main() and passed by reference.
// The runtime works on its RunCore part (driver/runcore.h) and never sees the rest.
#pragma once

#ifdef QUENDAL_RUNTIME_LAYER
#error "the runtime works on RunCore (driver/runcore.h); RunState belongs to the layers above it"
#endif

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "config/areas.h"
#include "config/links.h"
#include "config/parscomp.h"
#include "config/parsrout.h"
#include "config/settings.h"
#include "driver/address.h"
#include "driver/runcore.h"
#include "export/outbound.h"
#include "message/chains.h"
#include "squish/areaslots.h"
#include "toss/pkttobuf.h"

namespace quendal {

// Command bits of CommandMask.
enum Command : uint16_t {
  kCmdIn = 0x0001,
  kCmdOut = 0x0002,
  kCmdRescan = 0x0004,
  kCmdPack = 0x0008,
  kCmdLink = 0x0010,
  kCmdPost = 0x0020,
  kCmdServ = 0x0040,
  kCmdPurge = 0x0080,
  kCmdRebuild = 0x0100,
  kCmdKill = 0x0200,
  kCmdHand = 0x0400,
  kCmdBad = 0x0800,
  kCmdUnToss = 0x1000,
  kCmdReLink = 0x2000,
};

// Neither copied nor moved: the RunCore part points at this record's own settings.
struct RunState : RunCore {
  RunState() { runtimeSettings_ = &settings; }

  // Run control, owned by the run driver (driver/quendal.cc); the phases read it.
  uint16_t commandMask = 0;
  bool quiet = false;
  bool singleInstance = true;       // cleared by -w
  bool shortAreaPaths = false;      // -8
  bool invertSecure = false;        // -t
  bool scanAll = false;             // -s
  int echologState = 0;             // 0 none, 1 the -f file is open, -1 the run's own echolog
  bool deleteEchologAtEnd = false;  // -k
  bool fullLink = false;
  int postMode = 0;
  // Tossing exports as it goes. The driver never sets it yet (In and Out toss as In alone); the
  // export subsystem will.
  bool tossAndExport = false;
  bool rescan = false;
  bool purgeEarly = false, serveEarly = false;
  FtnAddress commandNode;
  std::vector<std::string> handArgs;  // the tail of the command line from HAND on

  // Names, owned by the run driver.
  std::string configName;   // main configuration file
  std::string echologName;  // -f / -k file
  std::string reportName;   // crtreprt.$$$

  // Configuration, owned by the configuration reader (src/config). The runtime reads the
  // RuntimeSettings part of settings through RunCore::runtimeSettings().
  Settings settings;
  LinkTables links;
  AreaTables areas;
  ArchiverTable archivers;
  RoutingTables routing;
  FtnAddress lastParsedAddress;

  // The message buffers and the state of the message scanned last (src/message).
  MessageWork messages;
  // New MSGID serials are the current time in seconds plus this counter; it grows by one per
  // serial and is never reset during a run.
  uint16_t msgidCounter = 0;

  // The inbound packet being read, and the tosser's hooks (src/toss).
  TossWork toss;

  // The four area slots and their open bases (src/squish).
  AreaSlots areaSlots;

  // The outbound packet files of the phase (src/export).
  OutboundWork outbound;
};
static_assert(!std::is_copy_constructible_v<RunState> && !std::is_move_constructible_v<RunState>);

// The whole record of a run from its runtime part, for exit hooks and other callbacks that the
// runtime calls with a RunCore. Safe because RunState is the only class a RunCore can be part of.
inline RunState& wholeRun(RunCore& core) { return static_cast<RunState&>(core); }

}  // namespace quendal
