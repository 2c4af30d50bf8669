// RunCore: the part of the run's record the runtime (exit routine, log, console, file layer, line
// reader) works on, and the few configuration settings it reads. The rest of the record, and the
// only object that is a RunCore, is RunState (driver/runstate.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/lowlevel.h"

namespace quendal {

// The settings the runtime reads. The configuration's Settings derives from this, so the
// keyword reader fills them like every other setting and run.settings.LogLevel reads them.
struct RuntimeSettings {
  // Log and BadLog.
  std::string LogFile;    // resolved
  uint16_t LogLevel = 0;  // 0: no log
  bool LogLevelShow = false;
  bool KeepLogFileOpened = false;
  std::string BadLogFile;      // BadLog path (resolved)
  std::string BadLogTemplate;  // BadLog template text

  // Waits, writes and the file system.
  bool VisualSleep = false;
  bool Kamikadze = true;                                      // SafeWrites turns it off
  unsigned Umask = 0;                                         // POSIX build only
  std::vector<std::pair<std::string, std::string>> mapPaths;  // MapPath/SoftMapPath, in order
};

// The five run counters of the "Total:" line.
struct RunTotals {
  // 32-bit: a large run tosses more than 65,535 messages, and the totals must not wrap.
  uint32_t tossed = 0, sent = 0, personal = 0, dupes = 0, bad = 0;
};

struct RunCore;
// Clean-up run by the exit routine before its "End" line (area slots, busy flags). A hook of a
// higher layer reaches the whole record with wholeRun (driver/runstate.h).
using ExitHook = void (*)(RunCore& run);

struct RunCore {
  RunCore(const RunCore&) = delete;
  RunCore& operator=(const RunCore&) = delete;

  // The runtime's part of the run's configuration (RunState::settings).
  const RuntimeSettings& runtimeSettings() const { return *runtimeSettings_; }

  // Names.
  std::string version;     // at most 39 characters
  std::string programDir;  // with its trailing separator, or empty
  std::string errorPath;   // the file named by kOpenCreate, kUnknownArea, kMissingFile, kRename
  int osError = 0;         // the "OS error %d" of kOpenCreate, kInternal and kReadWrite

  // Shared text: every log or console line is formatted here first.
  std::string logLine;

  // Handles the exit routine closes (and, for the work files, deletes).
  FileHandle logFile;
  bool logOpen = false;     // a log exists for this run
  FileHandle reserve;       // the null device, given up while the BadLog file is written
  FileHandle echologFile;   // the -f / -k file
  FileHandle spillFile;     // temppkt.$$$
  FileHandle keyTemplFile;  // keytempl.$$$
  std::string spillName, keyTemplName;
  FileHandle cfa, cfi, cfd, cfp, cfc;
  std::string cfaName;  // the other four differ in the last letter

  // Totals and the exit routine's own state.
  RunTotals totals;
  bool shortWriteSeen = false;  // kDiskFull is raised once per run
  bool ending = false;          // the exit routine is running
  unsigned sleepTurn = 0;       // VisualSleep's turning bar
  std::vector<ExitHook> exitHooks;

  // Console capture for tests: when set, console output is appended here instead.
  std::string* consoleCapture = nullptr;

 private:
  // Only RunState is a RunCore, which is what makes wholeRun's cast safe; it points
  // runtimeSettings_ at its own settings once they are constructed.
  friend struct RunState;
  RunCore() = default;
  ~RunCore() = default;

  const RuntimeSettings* runtimeSettings_ = nullptr;
};

}  // namespace quendal
