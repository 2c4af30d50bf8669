// Ending the run, the log, the console, the BadLog file and waits.
#include "driver/control.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/dates.h"
#include "driver/text.h"

namespace quendal {

const char* const kUsageText =
    "\r\nUsage:\r\n  Quendal [<key...>] <command...> [<node>],\r\n\r\n"
    "Keys:  -c<filename> | -f<filename> | -q | -t\r\n"
    "Commands:  In, Out, Pack, Send, Squash, Link, Post, Purge,\r\n"
    "           Kill, Serv, Hand, ReScan, Bad\r\n"
    "Node - full or short 4-D FTN address\r\n\r\n"
    "For further information about keys and commands read Quendal.Doc\r\n";

namespace {

constexpr size_t kLogLineMax = 512;

std::string vformat(const char* format, va_list args) {
  char buf[kLogLineMax + 1];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), kLogLineMax));
}

// The module name printed with negative statuses: the source file name without directory
// and extension.
std::string moduleName(const std::source_location& at) {
  std::string_view file = at.file_name();
  const size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const size_t dot = file.find('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file);
}

void closeAndDelete(FileHandle& file, const std::string& name) {
  // Deleted while still open, so the run lock held on the .cfa file lasts until its name is
  // gone (POSIX); where an open file cannot be deleted (Win32) it goes after closing.
  const bool deleted = file.isOpen() && !name.empty() && platform::deleteFile(name);
  file.reset();
  if (!deleted && !name.empty()) platform::deleteFile(name);
}

void writeRaw(RunCore& run, std::string_view text) {
  const auto r = platform::writeFile(run.logFile.get(), text.data(), text.size());
  // While the exit routine runs, a failing log is given up quietly.
  if (r.bytes != static_cast<long long>(text.size()) && !run.shortWriteSeen && !run.ending) {
    run.shortWriteSeen = true;
    run.logOpen = false;  // the exit routine must not log again
    fatalExit(run, Reason::kDiskFull);
  }
}

// The message of a reason goes into logLine (empty for a normal end); kUsage prints the usage
// text instead and leaves logLine as it was.
void setReasonMessage(RunCore& run, Reason reason) {
  switch (reason) {
    case Reason::kNormal:
      run.logLine.clear();
      break;
    case Reason::kMemory:
      setLogLine(run, "!!! Memory allocation error");
      break;
    case Reason::kOpenCreate:
      setLogLine(run, "!!! File %s open/create error, OS error %d", run.errorPath.c_str(),
                 run.osError);
      break;
    case Reason::kSpawn:
      setLogLine(run, "!!! SPAWN error - not enough resources for run external progpam");
      break;
    case Reason::kInternal:
      setLogLine(run, "!!! Internal program error, OS error %d", run.osError);
      break;
    case Reason::kUnknownArea:
      setLogLine(run, "!!! Unknown area name %s", run.errorPath.c_str());
      break;
    case Reason::kMissingFile:
      setLogLine(run, "!!! Can't find file %s", run.errorPath.c_str());
      break;
    case Reason::kReadWrite:
      setLogLine(run, "!!! Read/write error, OS error %d", run.osError);
      break;
    case Reason::kNoBadArea:
      setLogLine(run, "!!! Can't find %s", "BadArea");
      break;
    case Reason::kNoDupeArea:
      setLogLine(run, "!!! Can't find %s", "DupeArea");
      break;
    case Reason::kUsage:
      consolePrint(run, kUsageText);
      break;
    case Reason::kDiskFull:
      setLogLine(run, "!!! Write error (maybe disk full)");
      break;
    case Reason::kDamagedArea:
      setLogLine(run, "!!! Area %s damaged, use SQFix", run.errorPath.c_str());
      break;
    case Reason::kRename:
      setLogLine(run, "!!! Error while file %s rename/move", run.errorPath.c_str());
      break;
    case Reason::kAlreadyRunning:
      setLogLine(run, "!!! It's seems that Quendal already ran");
      break;
    case Reason::kEmergency:
      setLogLine(run, "!!! Emergency exit - internal error");
      break;
  }
}

// Area slots and busy flags belong to higher layers, which register their clean-up; the last
// registered runs first.
void runExitHooks(RunCore& run) {
  for (auto it = run.exitHooks.rbegin(); it != run.exitHooks.rend(); ++it) (*it)(run);
}

// Logs logLine at level 1 when the run has a log, and prints text on the console.
void logAndPrint(RunCore& run, const std::string& text) {
  if (run.logOpen) writeLog(run, true, 1);
  consolePrint(run, text);
}

// A failed run shows its message; a negative status also names the place in the source that
// detected the failure. A normal end and kUsage (status 9) have nothing to show here.
void reportFailure(RunCore& run, int status, const std::source_location& at) {
  if (status != 0 && status != 9) logAndPrint(run, run.logLine + "\r\n");
  if (status < 0) {
    setLogLine(run, "!!! Error was encountered in line %u of source file %s",
               static_cast<unsigned>(at.line()), moduleName(at).c_str());
    logAndPrint(run, run.logLine + "\r\n");
  }
}

// The "Total:" line, with a piece for each counter that is not zero; none when all are zero.
void reportTotals(RunCore& run) {
  const RunTotals& t = run.totals;
  if (!t.tossed && !t.sent && !t.personal && !t.dupes && !t.bad) return;
  std::string line = "Total:";
  auto piece = [&line](const char* name, unsigned value) {
    if (value == 0) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s - %u", line.size() > 6 ? "," : "", name, value);
    line += buf;
  };
  piece("toss", t.tossed);
  piece("sent", t.sent);
  piece("personal", t.personal);
  piece("dupes", t.dupes);
  piece("bad", t.bad);
  run.logLine = line;
  logAndPrint(run, "\r\n" + line + "\r\n");
}

// The run's work files go with it: keytempl.$$$, the spill file and the five compiled
// configuration files, whose names differ from cfaName in the last letter.
void deleteWorkFiles(RunCore& run) {
  closeAndDelete(run.keyTemplFile, run.keyTemplName);
  closeAndDelete(run.spillFile, run.spillName);
  if (run.cfaName.empty()) return;
  std::string name = run.cfaName;
  FileHandle* files[] = {&run.cfa, &run.cfi, &run.cfd, &run.cfp, &run.cfc};
  const char letters[] = {'a', 'i', 'd', 'p', 'c'};
  for (int i = 0; i < 5; ++i) {
    name.back() = letters[i];
    closeAndDelete(*files[i], name);
  }
}

// The "End" log line (with its own line end, so runs in a log are apart by an empty line), the
// closing console line, and the last handles of the run.
void closeRun(RunCore& run) {
  if (run.logOpen) {
    setLogLine(run, "End, Quendal %s\r\n", run.version.c_str());
    writeLog(run, true, 1);
    run.logFile.reset();
    run.logOpen = false;
  }
  consolePrintf(run, "The Quendal Tosser version %s finished.\r\n", run.version.c_str());
  run.echologFile.reset();
  run.reserve.reset();
  platform::setConsoleTitle("Quendal was here");
}

}  // namespace

int exitStatusFor(Reason reason) {
  switch (reason) {
    case Reason::kNormal:
      return 0;
    case Reason::kMemory:
    case Reason::kOpenCreate:
    case Reason::kReadWrite:
    case Reason::kDiskFull:
      return -1;
    case Reason::kSpawn:
      return -2;
    case Reason::kInternal:
      return -3;
    case Reason::kUnknownArea:
    case Reason::kNoBadArea:
    case Reason::kNoDupeArea:
      return 11;
    case Reason::kMissingFile:
      return 10;
    case Reason::kUsage:
      return 9;
    case Reason::kDamagedArea:
      return 12;
    case Reason::kRename:
      return 13;
    case Reason::kAlreadyRunning:
      return 14;
    case Reason::kEmergency:
      return 15;
  }
  return 15;
}

void addExitHook(RunCore& run, ExitHook hook) {
  for (ExitHook h : run.exitHooks)
    if (h == hook) return;
  run.exitHooks.push_back(hook);
}

void setLogLine(RunCore& run, const char* format, ...) {
  va_list args;
  va_start(args, format);
  run.logLine = vformat(format, args);
  va_end(args);
}

void writeLog(RunCore& run, bool withStamp, unsigned level) {
  const RuntimeSettings& s = run.runtimeSettings();
  if (s.LogLevel == 0 || level > s.LogLevel || s.LogFile.empty()) return;
  if (!run.logFile.isOpen()) {
    auto opened = platform::openFile(s.LogFile, platform::Access::kReadWriteCreate,
                                     platform::Share::kShared, s.Umask);
    if (opened.handle == 0) {
      run.logOpen = false;
      fatalExitFor(run, Reason::kOpenCreate, s.LogFile, opened.osCode);
    }
    run.logFile = FileHandle(opened.handle);
    platform::seekFile(run.logFile.get(), 0, platform::Whence::kEnd);
  }
  run.logOpen = true;
  std::string entry;
  if (withStamp) {
    entry = "\r\n" + currentDateText() + " ";
    if (s.LogLevelShow) {
      char lvl[16];
      std::snprintf(lvl, sizeof lvl, "[%2u] ", level);
      entry += lvl;
    }
  }
  entry += run.logLine;
  writeRaw(run, entry);
  if (!s.Kamikadze) platform::flushFile(run.logFile.get());
  if (!s.KeepLogFileOpened) run.logFile.reset();
}

void logf(RunCore& run, unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  run.logLine = vformat(format, args);
  va_end(args);
  writeLog(run, true, level);
}

void consolePrint(RunCore& run, std::string_view text) {
  if (run.consoleCapture) {
    run.consoleCapture->append(text);
    return;
  }
  platform::consoleWrite(text.data(), text.size());
}

void consolePrintf(RunCore& run, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  consolePrint(run, text);
}

void fatalExit(RunCore& run, Reason reason, std::source_location at) {
  // A second failure while the exit routine runs must not start it again.
  if (run.ending) throw RunEnded{exitStatusFor(reason)};
  run.ending = true;
  const int status = exitStatusFor(reason);
  setReasonMessage(run, reason);
  // The hooks may log (a ring that cannot be saved, say); the reason's message outlives them.
  const std::string message = run.logLine;
  runExitHooks(run);
  run.logLine = message;
  reportFailure(run, status, at);
  reportTotals(run);
  deleteWorkFiles(run);
  closeRun(run);
  throw RunEnded{status};
}

void fatalExitFor(RunCore& run, Reason reason, const std::string& path, int osError,
                  std::source_location at) {
  run.errorPath = path;
  run.osError = osError;
  fatalExit(run, reason, at);
}

std::string buildBadLogLine(std::string_view templ, const BadLogArea& area) {
  constexpr size_t kMax = 299;
  std::string line;
  for (size_t i = 0; i < templ.size() && line.size() < kMax; ++i) {
    if (templ[i] != '@') {
      line += templ[i];
      continue;
    }
    if (++i >= templ.size()) break;
    switch (foldUpper(templ[i])) {
      case 'A':
        line += formatAddress(area.address);
        break;
      case 'P':
        line += area.path;
        break;
      case 'T':
        line += area.tag;
        break;
      default:
        line += templ[i];
        break;
    }
  }
  if (line.size() > kMax) line.resize(kMax);
  return line;
}

void writeBadLog(RunCore& run, const BadLogArea& area) {
  const RuntimeSettings& s = run.runtimeSettings();
  if (s.BadLogFile.empty()) return;
  const std::string line = buildBadLogLine(s.BadLogTemplate, area);
  const std::string name = resolveName(run, s.BadLogFile);
  run.reserve.reset();
  auto opened = platform::openFile(name, platform::Access::kReadWriteCreate,
                                   platform::Share::kSharedRead, s.Umask);
  auto takeReserveBack = [&run] {
    auto nul = platform::openFile(platform::nullDevice(), platform::Access::kReadWrite,
                                  platform::Share::kShared);
    if (nul.handle == 0)
      fatalExitFor(run, Reason::kOpenCreate, platform::nullDevice(), nul.osCode);
    run.reserve = FileHandle(nul.handle);
  };
  if (opened.handle == 0) {
    consolePrintf(run, "\r\nWARNING! Can't create BadLog %s\r\n", name.c_str());
    takeReserveBack();
    return;
  }
  FileHandle file(opened.handle);
  std::string content;
  char buf[4096];
  for (;;) {
    size_t n = checkedRead(run, file, buf, sizeof buf);
    content.append(buf, n);
    if (n < sizeof buf) break;
  }
  bool found = false;
  size_t pos = 0;
  while (pos < content.size() && !found) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = content.size();
    std::string_view existing(content.data() + pos, end - pos);
    if (sameTextNoCase(existing, line)) found = true;
    pos = content.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) break;
  }
  if (!found) {
    checkedSeek(run, file, 0, platform::Whence::kEnd);
    writeText(run, file, line + "\r\n");
  }
  const bool empty = fileLength(run, file) == 0;
  checkedClose(run, file);
  if (empty) platform::deleteFile(name);
  takeReserveBack();
}

void sleepSeconds(RunCore& run, unsigned seconds) {
  if (run.runtimeSettings().VisualSleep) {
    static const char kTurns[] = "|/-\\";
    consolePrintf(run, "%c\b", kTurns[run.sleepTurn++ % 4]);
  }
  platform::sleepMillis(seconds * 1000);
}

}  // namespace quendal
