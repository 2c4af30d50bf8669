// The main configuration file: reading quendal.cfg and its Include files through the keyword
// table, the settings defaults and corrections, and the compiled configuration files with the
// lock that keeps two runs on one configuration apart.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "driver/runstate.h"

namespace quendal {

class LineReader;

// One keyword of the main configuration file and the handler that reads its arguments.
using KeywordHandler = void (*)(RunState& run, LineReader& in);
struct Keyword {
  const char* name;
  KeywordHandler handler;
};

// Every keyword in table order (175 entries; the order fixes each keyword's index).
std::span<const Keyword> keywordTable();
// The keyword of exactly token's length equal to it ignoring case, or nullptr.
const Keyword* findKeyword(std::string_view token);

// Buffer of the main file and its Include file: lines are at most 4095 characters there.
inline constexpr size_t kConfigChunkSize = 4096;

// The name of the compiled area file: the configuration file name without the extension of its
// file name, followed by ".cfa".
std::string compiledFileName(const std::string& configName);

// Clears the settings and sets the defaults every run starts from.
void setDefaultSettings(RunState& run);

// Creates (or empties) the .cfa, .cfi, .cfd and .cfp files named after cfaName and takes the
// run lock on the .cfa file. While another run holds the lock the run ends with
// Reason::kAlreadyRunning, or, with run.singleInstance cleared, waits in 5-second steps. The
// other files are waited for while another program holds them (openWaiting). Other failures end
// the run with Reason::kOpenCreate.
// run.cfaName is set once the lock is held, so a refused run never deletes another's files.
void openCompiledFiles(RunState& run, const std::string& cfaName);

// Reads one main-configuration file: level 0 is the main file, level 1 an included one (whose
// Include lines are refused). A missing file ends the run with Reason::kMissingFile. Malformed
// lines are reported on the console with file and line, and the reading goes on.
void readConfigFile(RunState& run, const std::string& name, unsigned level);

// Reads the whole main configuration: defaults, compiled files, the main file with its
// includes, then the corrections (AreaBuffer, Buffers).
void readMainConfiguration(RunState& run, const std::string& cfaName);

// The corrections made after reading: AreaBuffer 1..8, Buffers 2048..64000.
void correctSettings(RunState& run);

}  // namespace quendal
