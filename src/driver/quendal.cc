// The program entry and the run driver: command line, start of the run, phases in fixed order.
#include "driver/quendal.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "config/areas.h"
#include "config/links.h"
#include "config/qendset.h"
#include "driver/control.h"
#include "driver/text.h"
#include "export/attach.h"
#include "export/exporter.h"
#include "export/killold.h"
#include "export/scannote.h"
#include "manager/posting.h"
#include "maint/maintenance.h"
#include "maint/rebuild.h"
#include "manager/manager.h"
#include "squish/qendsqd.h"
#include "toss/tossarcs.h"
#include "toss/tossmsg.h"

#ifndef QUENDAL_COMPILER
#define QUENDAL_COMPILER "g++"
#endif

namespace quendal {

namespace {

constexpr size_t kAddressArgumentMax = 24;

// A command word, tried in table order. minLetters 0 means the whole word must match;
// otherwise the argument must begin with the first minLetters letters of the word.
struct CommandWord {
  const char* word;
  size_t minLetters;
  uint16_t bit;
};
constexpr CommandWord kCommandWords[] = {
    {"IN", 0, kCmdIn},          {"OUT", 0, kCmdOut},       {"RESCAN", 0, kCmdRescan},
    {"SEND", 0, kCmdPack},      {"SQUASH", 0, kCmdPack},   {"PACK", 0, kCmdPack},
    {"LINK", 4, kCmdLink},      {"POST", 4, kCmdPost},     {"SERV", 0, kCmdServ},
    {"PURGE", 0, kCmdPurge},    {"REBUILD", 0, kCmdRebuild}, {"FIX", 0, kCmdRebuild},
    {"KILL", 0, kCmdKill},      {"HAND", 4, kCmdHand},     {"BAD", 3, kCmdBad},
    {"UNTOSS", 6, kCmdUnToss},  {"RELINK", 6, kCmdReLink},
};

const CommandWord* findCommandWord(std::string_view arg) {
  for (const auto& c : kCommandWords) {
    const std::string_view word = c.word;
    if (c.minLetters == 0) {
      if (sameTextNoCase(arg, word)) return &c;
    } else if (arg.size() >= c.minLetters && isEqualNoCasePrefix(arg, word, c.minLetters)) {
      return &c;
    }
  }
  return nullptr;
}

// Applies one command word; the order-dependent flags are set where the word stands.
void applyCommand(RunState& run, const CommandWord& c, std::string_view arg) {
  run.commandMask |= c.bit;
  switch (c.bit) {
    case kCmdIn:
      run.purgeEarly = true;
      run.serveEarly = true;
      break;
    case kCmdPurge:
      run.purgeEarly = false;
      break;
    case kCmdServ:
      run.serveEarly = false;
      break;
    case kCmdLink:
      if (arg.size() > 4 && foldUpper(arg[4]) == 'F') run.fullLink = true;
      break;
    case kCmdPost:
      if (arg.size() > 4 && foldUpper(arg[4]) == 'F') run.postMode = 1;
      if (arg.size() > 4 && foldUpper(arg[4]) == 'D') run.postMode = 2;
      break;
    default:
      break;
  }
}

// Applies one key; only its second character counts, and unknown keys are ignored.
void readKey(RunState& run, const std::string& arg) {
  const std::string rest = arg.substr(2);
  switch (foldLower(arg.size() > 1 ? arg[1] : '\0')) {
    case 'c':
      run.configName = hasPathSeparator(rest) ? rest : run.programDir + rest;
      break;
    case 'k':
      run.deleteEchologAtEnd = true;
      [[fallthrough]];
    case 'f':
      run.echologName = rest;
      break;
    case 'q':
      run.quiet = true;
      break;
    case 't':
      run.invertSecure = true;
      break;
    case 's':
      run.scanAll = true;
      break;
    case 'w':
      run.singleInstance = false;
      break;
    case '8':
      run.shortAreaPaths = true;
      break;
    case 'l':
    case 'o':
      consolePrintf(run, "BinkleyTerm mode keys are not supported (%s)\r\n", arg.c_str());
      break;
    default:  // -a, -d, -v, -z and unknown keys have no effect
      break;
  }
}

// The phases of the run, each handed to its subsystem.
void phaseReLink(RunState& run) { relinkUplinks(run); }
void phaseUnToss(RunState& run) { runUnToss(run); }
void phaseBad(RunState& run) { runBad(run); }
// handArgs starts with the program's name; the Hand command takes the words from HAND on.
void phaseHand(RunState& run) {
  if (run.handArgs.size() > 1)
    handRequest(run, std::vector<std::string>(run.handArgs.begin() + 1, run.handArgs.end()));
}
void phaseKill(RunState& run) { killOldBundles(run); }
void phasePurge(RunState& run) { runPurge(run); }
void phaseServ(RunState& run) { processManagerMail(run); }
int phasePost(RunState& run) { return runPost(run, postModeOf(run.postMode)); }
void phaseScan(RunState& run) { runExportScan(run); }
void phaseRescan(RunState& run) { runRescan(run); }
void phasePackAndAttach(RunState& run) { runPack(run); }
void phaseLink(RunState& run) { runLink(run); }
void postReport(RunState& run) { runPost(run, PostMode::kCreatedAreas); }

// The inbound phase: bundles, packets and the tosser for each message. With In and Out together
// every new echomail message is forwarded to its area's links as it is tossed. The forwarding
// hooks are installed for In alone too: the rerun of a killed In and Out run undoes the
// forwarding of the message it left unfinished.
void phaseToss(RunState& run, bool andExport) {
  run.tossAndExport = andExport;
  installTosser(run);
  installExporter(run);
  completeInterruptedExport(run);
  completeInterruptedStore(run);
  tossInbound(run, inboundHooksWithExport());
  finishStoreNotes(run);
  finishExportNotes(run);
}

// The four low command bits: the flow of mail (toss, scan, rescan) and packing. A scan held back
// until after other phases sees only these.
constexpr uint16_t kFlowCommands = kCmdIn | kCmdOut | kCmdRescan | kCmdPack;
// Commands whose phases make mail of their own; an Out scan waits until after them.
constexpr uint16_t kManagerCommands = kCmdPost | kCmdServ | kCmdHand | kCmdKill;

// The working files of the run live in WorkDir, or in the program directory without one.
std::string workFileName(const RunState& run, const char* name) {
  return (run.settings.WorkDir.empty() ? run.programDir : run.settings.WorkDir) + name;
}

// Resolves a configured file name against the program directory and checks that it exists:
// 1 (with a warning) when it does not, otherwise 0 with the resolved name stored back.
int checkConfiguredFile(RunState& run, std::string& setting) {
  if (setting.empty()) return 0;
  const std::string name = resolveName(run, setting);
  if (!platform::fileExists(name)) {
    setLogLine(run, "??? WARNING!!! File %s not found!", name.c_str());
    if (run.logOpen) writeLog(run, true, 1);
    consolePrint(run, "\r\n" + run.logLine);
    return 1;
  }
  setting = name;
  return 0;
}

// Zero-length "*.out" packets left in an outbound work directory are dropped before the phases
// and after them, so that no phase takes an empty packet for one to send.
void deleteEmptyOutFiles(const std::string& directory) {
  if (directory.empty()) return;
  std::string dir = directory;
  addSeparator(dir);
  platform::FindEntry entry;
  std::vector<std::string> empty;
  for (int r = platform::findFirst(dir + "*.out", entry); r == 0; r = platform::findNext(entry))
    if (entry.size == 0) empty.push_back(dir + entry.name);
  platform::findClose(entry);
  for (const auto& name : empty) platform::deleteFile(name);
}

// Handles kept for outbound packet files, which stay open while tossing forwards mail.
constexpr int kOpenPacketsRoom = 64;

// Resets the run control, titles the console and raises the handle limit, which sets how many
// bases tossing may keep open.
void startRun(RunState& run) {
  run.version = versionText();
  platform::setConsoleTitle("Quendal Tosser");
  run.commandMask = 0;
  run.echologState = 0;
  run.postMode = 0;
  run.singleInstance = true;
  // Tossing keeps up to this many bases open (three handles each: data, index, ring), leaving
  // room for the program's other files.
  const int handles = platform::raiseHandleLimit(4096);
  run.areaSlots.parkCapacity =
      static_cast<size_t>(std::clamp((handles - 96 - kOpenPacketsRoom) / 3, 0, 1024));
}

// The directory of the program's own path, with its trailing separator; empty when the path
// names none. The configuration and the report file are looked for there.
std::string programDirectory(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  size_t cut = 0;
  for (size_t i = 0; i < program.size(); ++i)
    if (platform::isPathSeparator(program[i])) cut = i + 1;
  return program.substr(0, cut);
}

// The banner names the version (also in the console title) and how the program was built.
void printBanner(RunState& run) {
  consolePrintf(run, "The Quendal Tosser version %s\r\n", run.version.c_str());
  platform::setConsoleTitle(("The Quendal Tosser version " + run.version).c_str());
  consolePrintf(run, "Compiled on %s %s with %s\n", __DATE__, __TIME__, QUENDAL_COMPILER);
}

// Opens the null device as the reserve handle, which the BadLog writer gives up to have a handle
// free; kOpenCreate when even that fails.
void openReserve(RunState& run) {
  auto nul = platform::openFile(platform::nullDevice(), platform::Access::kReadWrite,
                                platform::Share::kShared);
  if (nul.handle == 0) {
    std::perror("open/create error");
    fatalExitFor(run, Reason::kOpenCreate, platform::nullDevice(), nul.osCode);
  }
  run.reserve = FileHandle(nul.handle);
}

// Reads keys, command words and the node address from the second argument on. From HAND on no
// argument is a key, and the whole tail goes to the Hand phase.
void readArguments(RunState& run, const std::vector<std::string>& args) {
  bool handSeen = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!handSeen && !arg.empty() && arg[0] == '-') {
      readKey(run, arg);
      continue;
    }
    if (const CommandWord* c = findCommandWord(arg)) {
      applyCommand(run, *c, arg);
      if (c->bit == kCmdHand && !handSeen) {
        handSeen = true;
        run.handArgs = {args[0]};
        run.handArgs.insert(run.handArgs.end(), args.begin() + static_cast<long>(i), args.end());
      }
      continue;
    }
    // The node address, parsed before the configuration: short forms start from zero.
    FtnAddress context{};
    run.commandNode = parseAddress(std::string_view(arg).substr(0, kAddressArgumentMax), context);
  }
}

// Loads the configuration and applies what the command line changes in it: BAD scans
// pass-through areas, -t inverts Secure, and the node argument takes the zone, net and node it
// lacks from the main address (never the point). Returns the warnings the reader wrote on the
// console: the log is not open while the configuration is read, so it gets them afterwards.
std::string loadRunConfiguration(RunState& run) {
  std::string warnings;
  std::string* const console = run.consoleCapture;
  run.consoleCapture = &warnings;
  const auto release = [&] {
    run.consoleCapture = console;
    consolePrint(run, warnings);
  };
  try {
    loadConfiguration(run);
  } catch (...) {
    release();
    throw;
  }
  release();
  Settings& s = run.settings;
  initAreaSlots(run);
  if (run.commandMask & kCmdBad) s.ScanPassThrough = true;
  FtnAddress& node = run.commandNode;
  if (!node.isZero() && !s.addresses.empty()) {
    const FtnAddress& main = s.addresses.front().address;
    if (node.zone == 0) node.zone = main.zone;
    if (node.net == 0) node.net = main.net;
    if (node.node == 0) node.node = main.node;
  }
  if (run.invertSecure) s.Secure = !s.Secure;
  return warnings;
}

// Each line of the configuration's warnings as a log line of its own.
void logConfigurationWarnings(RunState& run, std::string_view warnings) {
  size_t i = 0;
  while (i < warnings.size()) {
    const size_t end = std::min(warnings.find_first_of("\r\n", i), warnings.size());
    if (end > i) logf(run, 1, "%s", std::string(warnings.substr(i, end - i)).c_str());
    i = end + 1;
  }
}

// The command line as the log shows it: what follows a %Password or %PktPass word of a hand
// request (the guard character standing for "%") is masked, in the same argument or after it.
std::string loggedCommandLine(const RunState& run, const std::vector<std::string>& args) {
  std::string line;
  bool masking = false;
  for (const std::string& arg : args) {
    if (masking) {
      line += std::string(kPasswordMask) + " ";
      continue;
    }
    std::string word = arg;
    if (!word.empty() && word[0] == run.settings.ManagerGuardCharacter) word[0] = '%';
    const ManagerCommand command = matchManagerCommand(word, false);
    if (command == ManagerCommand::kPassword || command == ManagerCommand::kPktPass) {
      masking = true;
      const size_t blank = arg.find(' ');
      line += (blank == std::string::npos ? arg : arg.substr(0, blank) + " " + kPasswordMask) + " ";
      continue;
    }
    line += arg + " ";
  }
  return line;
}

// The "Begin" line and the command line as given, each argument followed by a blank.
void logBegin(RunState& run, const std::vector<std::string>& args) {
  if (run.settings.LogLevel == 0) return;
  logf(run, 1, "Begin, Quendal %s", run.version.c_str());
  const std::string executed = "Executed: " + loggedCommandLine(run, args);
  run.logLine = executed.substr(0, 512);
  writeLog(run, true, 9);
}

// The area-list (echolog) file of -f/-k. Commands that record areas into it create it when it
// is missing; for the others a missing file means the run has none.
void openEchologFile(RunState& run) {
  if (run.echologName.empty()) return;
  auto opened = platform::openFile(run.echologName, platform::Access::kReadWrite,
                                   platform::Share::kShared, run.settings.Umask);
  if (opened.handle == 0 && (run.commandMask & (kCmdIn | kCmdPost | kCmdBad))) {
    run.echologFile = openCreate(run, run.echologName, platform::Share::kShared);
    run.echologState = 1;
    return;
  }
  if (opened.handle == 0) return;
  run.echologFile = FileHandle(opened.handle);
  run.echologState = 1;
}

// The posting scratch file and the spill file of the message buffers stay open for the whole
// run (the exit routine deletes them), then the -f/-k file.
void openRunFiles(RunState& run) {
  run.keyTemplName = workFileName(run, "keytempl.$$$");
  run.keyTemplFile = openCreate(run, run.keyTemplName, platform::Share::kSharedRead);
  run.spillName = workFileName(run, "temppkt.$$$");
  run.spillFile = openCreate(run, run.spillName, platform::Share::kSharedRead);
  openEchologFile(run);
}

// A configured file that is missing only warns, once per file and once for them all: the run
// goes on without it.
void checkConfiguredFiles(RunState& run) {
  Settings& s = run.settings;
  int missing = 0;
  missing |= checkConfiguredFile(run, s.PostingFile);
  missing |= checkConfiguredFile(run, s.ManagerHelp);
  missing |= checkConfiguredFile(run, s.ManagerTemplate);
  missing |= checkConfiguredFile(run, s.CreateList);
  if (!missing) return;
  setLogLine(run, "Quendal Tosser may not work correctly!");
  if (run.logOpen) writeLog(run, true, 1);
  consolePrint(run, "\r\n" + run.logLine + "\r\n");
}

// What the phases before tossing leave for those after it.
struct EarlyPhases {
  bool purged = false;  // PURGE ran before tossing (it stood before IN)
  bool served = false;  // SERV ran before tossing (it stood before IN)
  int postResult = -1;  // phasePost's: 1 posted, 0 nothing posted, -1 no posting file or no POST
};

// The phases that come before tossing. PURGE and SERV run here only when IN came after them on
// the command line.
EarlyPhases runEarlyPhases(RunState& run, uint16_t requested) {
  EarlyPhases early;
  if (requested & kCmdReLink) phaseReLink(run);
  if (requested & kCmdUnToss) phaseUnToss(run);
  if (requested & kCmdBad) phaseBad(run);
  if (requested & kCmdHand) {
    phaseHand(run);
    phasePackAndAttach(run);
  }
  if (requested & kCmdKill) phaseKill(run);
  early.purged = (requested & kCmdPurge) && (requested & kCmdIn) && run.purgeEarly;
  early.served = (requested & kCmdServ) && (requested & kCmdIn) && run.serveEarly;
  if (early.purged) phasePurge(run);
  if (early.served) phaseServ(run);
  if (requested & kCmdPost) early.postResult = phasePost(run);
  return early;
}

// Tossing, the Out scan or the rescan, chosen by the flow commands. Out alone scans here only
// when no phase of kManagerCommands makes mail that the scan should take along.
void tossOrScan(RunState& run, uint16_t requested) {
  openSpecialAreas(run);
  const uint16_t flow = requested & (kCmdIn | kCmdOut | kCmdRescan);
  if (flow & kCmdRescan) {
    run.rescan = true;
    phaseRescan(run);
  } else if (flow == kCmdIn || flow == (kCmdIn | kCmdOut)) {
    phaseToss(run, flow == (kCmdIn | kCmdOut));
  } else if (flow == kCmdOut && (requested & kManagerCommands) == 0) {
    closeAllAreas(run);
    phaseScan(run);
  }
}

// The phases after tossing: packing, the late forms of PURGE and SERV, linking; then the empty
// packets of the work outbound go.
void runLatePhases(RunState& run, uint16_t requested, const EarlyPhases& early) {
  closeAllAreas(run);
  if (requested & kCmdPack) phasePackAndAttach(run);
  if ((requested & kCmdPurge) && !early.purged) phasePurge(run);
  if ((requested & kCmdServ) && !early.served) phaseServ(run);
  if (requested & kCmdLink) phaseLink(run);
  deleteEmptyOutFiles(run.settings.WorkOutbound);
}

// A report left by area creation is posted; from then on the run counts as a POST run only.
void postCreationReport(RunState& run) {
  if (!platform::fileExists(run.reportName)) return;
  postReport(run);
  run.commandMask &= kCmdPost;
}

// The Out scan held back for the manager commands runs now, with the command set narrowed to the
// flow commands for its duration; after POST only when something was posted.
void scanAfterManagerPhases(RunState& run, uint16_t requested, int postResult) {
  if (!(requested & kManagerCommands) || !(requested & kCmdOut)) return;
  if ((requested & kCmdPost) && postResult <= 0) return;
  const uint16_t saved = run.commandMask;
  run.commandMask = requested & kFlowCommands;
  closeAllAreas(run);
  openSpecialAreas(run);
  phaseScan(run);
  run.commandMask = saved;
}

// Every phase the command line asks for, in the one fixed order.
void runPhases(RunState& run) {
  const uint16_t requested = run.commandMask;
  // A packet a killed run had put into its bundle is not packed a second time, whatever this run
  // does with the outbound.
  completeInterruptedPack(run);
  // The bases a killed toss was bringing up to a checkpoint get the rest of its writes before
  // any phase opens them.
  redoCheckpoint(run);
  // A base whose files a killed purge was replacing gets the new ones before any phase opens it.
  completeInterruptedPurge(run);
  const EarlyPhases early = runEarlyPhases(run, requested);
  tossOrScan(run, requested);
  runLatePhases(run, requested, early);
  postCreationReport(run);
  scanAfterManagerPhases(run, requested, early.postResult);
  // Netmail this run wrote for other systems leaves with the flow commands of the command line.
  const uint16_t saved = run.commandMask;
  run.commandMask = requested & kFlowCommands;
  runNetmailExport(run);
  run.commandMask = saved;
}

// Closes the echolog and deletes what the run leaves behind: the run's own temporary echolog
// (unless SaveTempEchoLog keeps it), or a -f file that stayed empty or was given with -k.
void cleanUpEcholog(RunState& run) {
  long long length = -1;
  if (run.echologFile.isOpen()) {
    length = fileLength(run, run.echologFile);
    if (run.echologState != 0) checkedClose(run, run.echologFile);
  }
  if (run.echologState == -1) {
    if (!run.settings.SaveTempEchoLog) platform::deleteFile(workFileName(run, kRunEcholog));
    return;
  }
  if (!run.echologName.empty() && (length == 0 || run.deleteEchologAtEnd))
    platform::deleteFile(run.echologName);
}

// One line per netmail or echomail area that saw traffic in this run.
void areaStatistics(RunState& run) {
  for (size_t i = 0; i < run.areas.areaCount; ++i) {
    const AreaIndexEntry& a = areaIndexAt(run.areas, i);
    if (a.kind > kAreaEcho || (a.tossCount == 0 && a.sentCount == 0 && a.dupeCount == 0))
      continue;
    std::string line = a.tag + ":";
    bool written = false;
    char piece[64];
    if (a.tossCount != 0) {
      std::snprintf(piece, sizeof piece, " toss - %u", a.tossCount);
      line += piece;
      if (run.settings.TossStatistic && a.kind == kAreaEcho) {
        std::snprintf(piece, sizeof piece, " (%ld bytes)", static_cast<long>(a.tossBytes));
        line += piece;
      }
      written = true;
    }
    if (a.sentCount != 0) {
      std::snprintf(piece, sizeof piece, "%s sent - %u", written ? "," : "", a.sentCount);
      line += piece;
      written = true;
    }
    if (a.dupeCount != 0) {
      std::snprintf(piece, sizeof piece, "%s dupes - %u", written ? "," : "", a.dupeCount);
      line += piece;
    }
    run.logLine = line.substr(0, 512);
    writeLog(run, true, 4);
  }
}

// Bytes packed for each link in this run.
void sendStatistics(RunState& run) {
  for (const LinkEntry& link : run.links.links) {
    if (link.bytesSent == 0) continue;
    const FtnAddress& a = link.address.address;
    logf(run, 4, "Sent to %u:%u/%u.%u - %ld bytes", a.zone, a.net, a.node, a.point,
         static_cast<long>(link.bytesSent));
  }
}

// The echolog clean-up and the statistics of the run; the totals follow in the exit routine.
void finishRun(RunState& run) {
  cleanUpEcholog(run);
  if (run.settings.LogLevel >= 4) areaStatistics(run);
  if (run.settings.SendStatistic) sendStatistics(run);
}

}  // namespace

std::string versionText() {
  return std::string("1.10.05/ZKV/") + platform::platformTag() + " alpha";
}

void readCommandLine(RunState& run, const std::vector<std::string>& args) {
  startRun(run);
  run.programDir = programDirectory(args);
  printBanner(run);
  openReserve(run);
  run.echologName.clear();
  run.configName = run.programDir + "quendal.cfg";
  run.reportName = run.programDir + "crtreprt.$$$";
  if (args.size() < 2) fatalExit(run, Reason::kUsage);
  readArguments(run, args);
  if (run.commandMask == 0) fatalExit(run, Reason::kUsage);
}

void runDriver(RunState& run, const std::vector<std::string>& args) {
  try {
    readCommandLine(run, args);
    const std::string warnings = loadRunConfiguration(run);
    logBegin(run, args);
    logConfigurationWarnings(run, warnings);
    openRunFiles(run);
    checkConfiguredFiles(run);
    deleteEmptyOutFiles(run.settings.Outbound + ".sq");
    runPhases(run);
    finishRun(run);
  } catch (const std::bad_alloc&) {
    fatalExit(run, Reason::kMemory);
  }
  fatalExit(run, Reason::kNormal);
}

}  // namespace quendal
