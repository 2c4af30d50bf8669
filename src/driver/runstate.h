// RunState: the one process-wide record of a run, created in main() and passed by reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/areas.h"
#include "config/links.h"
#include "config/parscomp.h"
#include "config/parsrout.h"
#include "config/settings.h"
#include "driver/address.h"
#include "driver/lowlevel.h"
#include "message/chains.h"
#include "toss/pkttobuf.h"
#include "squish/areaslots.h"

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

// The five run counters of the "Total:" line.
struct RunTotals {
  // 32-bit: a large run tosses more than 65,535 messages, and the totals must not wrap.
  uint32_t tossed = 0, sent = 0, personal = 0, dupes = 0, bad = 0;
};

struct RunState;
// Clean-up run by the exit routine before its "End" line (area slots, busy flags).
using ExitHook = void (*)(RunState& run);

struct RunState {
  // Run control.
  std::string version;  // at most 39 characters
  uint16_t commandMask = 0;
  bool quiet = false;
  bool singleInstance = true;  // cleared by -w
  bool shortAreaPaths = false;  // -8
  bool invertSecure = false;    // -t
  bool scanAll = false;         // -s
  int echologState = 0;         // 0 none, 1 the -f file is open, -1 the run's own echolog
  bool deleteEchologAtEnd = false;  // -k
  bool fullLink = false;
  int postMode = 0;
  bool tossAndExport = false;
  bool rescan = false;
  bool purgeEarly = false, serveEarly = false;
  unsigned indexWindowSize = 256;
  FtnAddress commandNode;
  std::vector<std::string> handArgs;  // the tail of the command line from HAND on

  // Names.
  std::string programDir;   // with its trailing separator, or empty
  std::string configName;   // main configuration file
  std::string echologName;  // -f / -k file
  std::string reportName;   // crtreprt.$$$
  std::string errorPath;    // the file named by reasons 2, 5, 6 and 13
  int osError = 0;          // the "OS error %d" of reasons 2, 4 and 7

  // Shared text: every log or console line is formatted here first.
  std::string logLine;
  // The current message date text (19 characters: date part and time part).
  std::string dateText;

  // Handles.
  FileHandle logFile;
  bool logOpen = false;     // a log exists for this run
  bool logStarted = false;  // a stamped entry was written, so un-stamped text may follow
  FileHandle reserve;       // the null device
  FileHandle echologFile;
  FileHandle spillFile;     // temppkt.$$$
  FileHandle keyTemplFile;  // keytempl.$$$
  std::string spillName, keyTemplName;
  FileHandle cfa, cfi, cfd, cfp, cfc;
  std::string cfaName;  // the other four differ in the last letter

  // Configuration.
  Settings settings;
  LinkTables links;
  AreaTables areas;
  ArchiverTable archivers;
  RoutingTables routing;
  FtnAddress lastParsedAddress;

  // The message buffers and the state of the message scanned last.
  MessageWork messages;
  // The inbound packet being read, and the tosser's hooks.
  TossWork toss;

  // The four area slots and their open bases.
  AreaSlots areaSlots;

  // Totals and run-wide flags.
  RunTotals totals;
  // New MSGID serials are the current time in seconds plus this counter; it grows by one per
  // serial and is never reset during a run.
  uint16_t msgidCounter = 0;
  bool shortWriteSeen = false;  // reason 11 is raised once per run
  bool ending = false;          // the exit routine is running
  unsigned sleepTurn = 0;       // VisualSleep's turning bar

  std::vector<ExitHook> exitHooks;

  // Console capture for tests: when set, console output is appended here instead.
  std::string* consoleCapture = nullptr;
};

}  // namespace quendal
