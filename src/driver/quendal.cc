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

// The phases of later subsystems. Each does nothing until its subsystem exists.
void phaseReLink(RunState&) {}
void phaseUnToss(RunState&) {}
void phaseBad(RunState&) {}
void phaseHand(RunState&) {}
void phaseKill(RunState&) {}
void phasePurge(RunState&) {}
void phaseServ(RunState&) {}
int phasePost(RunState&) { return -1; }

// The inbound phase: bundles, packets and the tosser for each message.
void phaseToss(RunState& run) {
  installTosser(run);
  // Forwarding while tossing needs the outbound packet writer, which is not built yet: In and
  // Out together toss as In alone, so that the messages stay unscanned for the Out scan (and
  // pass-through areas keep theirs) instead of being marked as forwarded.
  run.tossAndExport = false;
  completeInterruptedStore(run);
  tossInbound(run, defaultInboundHooks());
  finishStoreNotes(run);
}
void phaseScan(RunState&) {}
void phaseRescan(RunState&) {}
void phasePackAndAttach(RunState&) {}
void phaseLink(RunState&) {}
void postReport(RunState&) {}
void packNetmail(RunState&) {}

// Steps 18 and 34: zero-length "*.out" packets left in a work outbound directory.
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

// Step 39: one line per netmail or echomail area that saw traffic in this run.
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

// Step 40: bytes packed for each link in this run.
void sendStatistics(RunState& run) {
  for (const LinkEntry& link : run.links.links) {
    if (link.bytesSent == 0) continue;
    const FtnAddress& a = link.address.address;
    logf(run, 4, "Sent to %u:%u/%u.%u - %ld bytes", a.zone, a.net, a.node, a.point,
         static_cast<long>(link.bytesSent));
  }
}

// Step 16: the area-list (echolog) file of -f/-k.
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

std::string workFileName(const RunState& run, const char* name) {
  return (run.settings.WorkDir.empty() ? run.programDir : run.settings.WorkDir) + name;
}

// Step 38: closes the echolog and deletes what the run leaves behind.
void cleanUpEcholog(RunState& run) {
  long long length = -1;
  if (run.echologFile.isOpen()) {
    length = fileLength(run, run.echologFile);
    if (run.echologState != 0) checkedClose(run, run.echologFile);
  }
  if (run.echologState == -1) {
    // The run's own temporary echolog (made by the tosser or a scan).
    if (!run.settings.SaveTempEchoLog) platform::deleteFile(workFileName(run, kRunEcholog));
    return;
  }
  if (!run.echologName.empty() && (length == 0 || run.deleteEchologAtEnd))
    platform::deleteFile(run.echologName);
}

}  // namespace

std::string versionText() {
  return std::string("1.10.05/ZKV/") + platform::platformTag() + " alpha";
}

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

void readCommandLine(RunState& run, const std::vector<std::string>& args) {
  // Steps 1-2.
  run.version = versionText();
  platform::setConsoleTitle("Quendal Tosser");
  run.commandMask = 0;
  run.echologState = 0;
  run.postMode = 0;
  run.indexWindowSize = 256;
  run.singleInstance = true;
  // Tossing keeps up to this many bases open (three handles each: data, index, ring), leaving
  // room for the program's other files.
  const int handles = platform::raiseHandleLimit(4096);
  run.areaSlots.parkCapacity = static_cast<size_t>(std::clamp((handles - 96) / 3, 0, 1024));

  // Step 3: the program directory keeps its trailing separator.
  const std::string& program = args.empty() ? std::string() : args[0];
  size_t cut = 0;
  for (size_t i = 0; i < program.size(); ++i)
    if (platform::isPathSeparator(program[i])) cut = i + 1;
  run.programDir = program.substr(0, cut);

  // Step 4.
  consolePrintf(run, "The Quendal Tosser version %s\r\n", run.version.c_str());
  platform::setConsoleTitle(("The Quendal Tosser version " + run.version).c_str());
  consolePrintf(run, "Compiled on %s %s with %s\n", __DATE__, __TIME__, QUENDAL_COMPILER);

  // Step 5: the reserve handle.
  auto nul = platform::openFile(platform::nullDevice(), platform::Access::kReadWrite,
                                platform::Share::kShared);
  if (nul.handle == 0) {
    std::perror("open/create error");
    fatalExitFor(run, Reason::kOpenCreate, platform::nullDevice(), nul.osCode);
  }
  run.reserve = FileHandle(nul.handle);

  // Step 6.
  run.echologName.clear();
  run.configName = run.programDir + "quendal.cfg";
  run.reportName = run.programDir + "crtreprt.$$$";

  // Step 7.
  if (args.size() < 2) fatalExit(run, Reason::kUsage);

  // Step 8.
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

  // Step 9.
  if (run.commandMask == 0) fatalExit(run, Reason::kUsage);
}

void runDriver(RunState& run, const std::vector<std::string>& args) {
  try {
    readCommandLine(run, args);

    // Step 10.
    loadConfiguration(run);
    Settings& s = run.settings;

    initAreaSlots(run);

    // Step 11.
    if (run.commandMask & kCmdBad) s.ScanPassThrough = true;

    // Step 12: complete the node argument from the main address; the point is never filled.
    FtnAddress& node = run.commandNode;
    if (!node.isZero() && !s.addresses.empty()) {
      const FtnAddress& main = s.addresses.front().address;
      if (node.zone == 0) node.zone = main.zone;
      if (node.net == 0) node.net = main.net;
      if (node.node == 0) node.node = main.node;
    }
    if (run.invertSecure) s.Secure = !s.Secure;

    // Step 14.
    if (s.LogLevel != 0) {
      logf(run, 1, "Begin, Quendal %s", run.version.c_str());
      std::string executed = "Executed: ";
      for (const auto& arg : args) executed += arg + " ";
      run.logLine = executed.substr(0, 512);
      writeLog(run, true, 9);
    }

    // Step 15.
    run.keyTemplName = workFileName(run, "keytempl.$$$");
    run.keyTemplFile = openCreate(run, run.keyTemplName, platform::Share::kSharedRead);
    run.spillName = workFileName(run, "temppkt.$$$");
    run.spillFile = openCreate(run, run.spillName, platform::Share::kSharedRead);

    // Step 16.
    openEchologFile(run);

    // Step 17.
    int missing = 0;
    missing |= checkConfiguredFile(run, s.PostingFile);
    missing |= checkConfiguredFile(run, s.ManagerHelp);
    missing |= checkConfiguredFile(run, s.ManagerTemplate);
    missing |= checkConfiguredFile(run, s.CreateList);
    if (missing) {
      setLogLine(run, "Quendal Tosser may not work correctly!");
      if (run.logOpen) writeLog(run, true, 1);
      consolePrint(run, "\r\n" + run.logLine + "\r\n");
    }

    // Step 18.
    deleteEmptyOutFiles(s.Outbound + ".sq");

    // Steps 19-26.
    const uint16_t mask = run.commandMask;
    if (mask & kCmdReLink) phaseReLink(run);
    if (mask & kCmdUnToss) phaseUnToss(run);
    if (mask & kCmdBad) phaseBad(run);
    if (mask & kCmdHand) {
      phaseHand(run);
      phasePackAndAttach(run);
    }
    if (mask & kCmdKill) phaseKill(run);
    const bool purgeEarly = (mask & kCmdPurge) && (mask & kCmdIn) && run.purgeEarly;
    const bool serveEarly = (mask & kCmdServ) && (mask & kCmdIn) && run.serveEarly;
    if (purgeEarly) phasePurge(run);
    if (serveEarly) phaseServ(run);
    int postResult = -1;
    if (mask & kCmdPost) postResult = phasePost(run);

    // Steps 27-28.
    openSpecialAreas(run);
    const uint16_t low = mask & 0x000F;
    const uint16_t flow = low & (kCmdIn | kCmdOut | kCmdRescan);
    if (low & kCmdRescan) {
      run.rescan = true;
      phaseRescan(run);
    } else if (flow == kCmdIn) {
      phaseToss(run);
    } else if (flow == (kCmdIn | kCmdOut)) {
      run.tossAndExport = true;
      phaseToss(run);
    } else if (flow == kCmdOut &&
               (mask & (kCmdPost | kCmdServ | kCmdHand | kCmdKill)) == 0) {
      closeAllAreas(run);
      phaseScan(run);
    }

    // Steps 29-34.
    closeAllAreas(run);
    if (mask & kCmdPack) phasePackAndAttach(run);
    if ((mask & kCmdPurge) && !purgeEarly) phasePurge(run);
    if ((mask & kCmdServ) && !serveEarly) phaseServ(run);
    if (mask & kCmdLink) phaseLink(run);
    deleteEmptyOutFiles(s.WorkOutbound);

    // Step 35.
    if (platform::fileExists(run.reportName)) {
      postReport(run);
      run.commandMask &= kCmdPost;
    }

    // Step 36.
    if ((mask & (kCmdPost | kCmdServ | kCmdHand | kCmdKill)) &&
        (!(mask & kCmdPost) || postResult > 0) && (mask & kCmdOut)) {
      const uint16_t saved = run.commandMask;
      run.commandMask = mask & 0x000F;
      closeAllAreas(run);
      openSpecialAreas(run);
      phaseScan(run);
      run.commandMask = saved;
    }

    // Step 37.
    if (s.PackNetmail) packNetmail(run);

    // Steps 38-41.
    cleanUpEcholog(run);
    if (s.LogLevel >= 4) areaStatistics(run);
    if (s.SendStatistic) sendStatistics(run);
  } catch (const std::bad_alloc&) {
    fatalExit(run, Reason::kMemory);
  }

  // Step 42.
  fatalExit(run, Reason::kNormal);
}

}  // namespace quendal
