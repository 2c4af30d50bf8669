// Ending the run, the log, the console, the BadLog file and waits.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "driver/address.h"
#include "driver/runcore.h"

namespace quendal {

// Reason codes of fatalExit; each has a fixed message and exit status.
enum class Reason : int {
  kNormal = 0,
  kMemory = 1,
  kOpenCreate = 2,
  kSpawn = 3,
  kInternal = 4,
  kUnknownArea = 5,
  kMissingFile = 6,
  kReadWrite = 7,
  kNoBadArea = 8,
  kNoDupeArea = 9,
  kUsage = 10,
  kDiskFull = 11,
  kDamagedArea = 12,
  kRename = 13,
  kAlreadyRunning = 14,
  kEmergency = 15,
};

// Thrown once the exit routine has run; caught only in main() and test support.
struct RunEnded {
  int status;
};

// The exit status that belongs to a reason (negative for -1, -2, -3).
int exitStatusFor(Reason reason);

// Runs the exit routine (messages, totals, temporary files, "End" log line) and throws
// RunEnded. at names the place that detected the failure.
[[noreturn]] void fatalExit(RunCore& run, Reason reason,
                            std::source_location at = std::source_location::current());
// Sets the error path shown by kOpenCreate, kUnknownArea, kMissingFile and kRename (and the OS
// error), then fatalExit.
[[noreturn]] void fatalExitFor(RunCore& run, Reason reason, const std::string& path,
                               int osError = 0,
                               std::source_location at = std::source_location::current());
// Hook run by fatalExit before the log's "End" line: closes area slots, removes busy flags.
// Later subsystems register their clean-up here.
void addExitHook(RunCore& run, ExitHook hook);

// Formats into run.logLine (cut to 512 characters).
void setLogLine(RunCore& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes run.logLine to the log when level <= LogLevel: with a stamp it starts a new entry
// (CR LF, date text, optional "[%2u] "), without one it appends to the current entry.
// kOpenCreate when the log can be neither opened nor created.
void writeLog(RunCore& run, bool withStamp, unsigned level);
// setLogLine + writeLog(true, level).
void logf(RunCore& run, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Console output (standard output, or the test capture).
void consolePrint(RunCore& run, std::string_view text);
void consolePrintf(RunCore& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one line built from the BadLog template for an area, unless the file has it already.
struct BadLogArea {
  FtnAddress address;
  std::string path;
  std::string tag;
};
void writeBadLog(RunCore& run, const BadLogArea& area);
// The BadLog line for an area (at most 299 characters).
std::string buildBadLogLine(std::string_view templ, const BadLogArea& area);

// Waits n seconds; with VisualSleep it first shows the next turn of "|/-\".
void sleepSeconds(RunCore& run, unsigned seconds);

// The usage text printed for kUsage.
extern const char* const kUsageText;

}  // namespace quendal
