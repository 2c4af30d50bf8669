// Fuzz target of the configuration reader: the input is the text of quendal.cfg; NUL bytes split
// off the texts of compress.cfg, route.cfg and an area file "areas.cfg" in that order. The files
// are written into a private directory, which is also the current directory, and the whole
// configuration is loaded as at the start of a run. A bad configuration may end the run (that is
// RunEnded, as in main()); nothing else may happen, and a loaded configuration must be
// consistent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <source_location>
#include <string>
#include <string_view>

#include "config/areas.h"
#include "config/qendset.h"
#include "config/settings.h"
#include "fuzz_support.h"
#include "driver/control.h"
#include "driver/runstate.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

using fuzz::check;
using fuzz::writeFile;

const fs::path& workDirectory() {
  static const fuzz::ScratchDirectory dir("config");
  return dir.path();
}

void emptyDirectory(const fs::path& dir) {
  std::error_code ignored;
  fs::current_path(dir, ignored);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ignored))
    fs::remove_all(entry.path(), ignored);
}

bool isPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The reader creates the directories a configuration names. An input that could name one
// outside the work directory is skipped: ".." anywhere, a '/' that starts a name (an absolute
// path), a backslash, and path mapping (which may turn text into any of these).
bool staysInside(std::string_view input) {
  if (input.find("..") != std::string_view::npos) return false;
  if (input.find('\\') != std::string_view::npos) return false;
  for (size_t i = 0; i < input.size(); ++i)
    if (input[i] == '/' && (i == 0 || !isPathCharacter(input[i - 1]))) return false;
  static constexpr std::string_view kMapPath = "mappath";
  for (size_t i = 0; i + kMapPath.size() <= input.size(); ++i) {
    size_t j = 0;
    while (j < kMapPath.size() && (input[i + j] | 0x20) == kMapPath[j]) ++j;
    if (j == kMapPath.size()) return false;
  }
  return true;
}

// What a loaded configuration promises the phases.
void checkLoaded(const RunState& run) {
  const Settings& s = run.settings;
  check(!s.WorkOutbound.empty());
  check(!s.outboundStaging.empty());
  check(run.areas.areasPerBlock >= 1);
  check(s.Buffers >= 2048 && s.Buffers <= 64000);  // Buffers is clamped
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!staysInside(input)) return -1;  // not added to the corpus

  static constexpr const char* kFiles[] = {"quendal.cfg", "compress.cfg", "route.cfg", "areas.cfg"};
  const fs::path& dir = workDirectory();
  // libFuzzer names its corpus files relative to the directory it started in.
  static const fs::path started = fs::current_path();
  emptyDirectory(dir);
  // Each part runs to the next NUL; a part the input does not have is an empty file.
  size_t start = 0;
  for (const char* name : kFiles) {
    const size_t from = std::min(start, input.size());
    const size_t end = std::min(input.find('\0', from), input.size());
    writeFile(dir / name, input.substr(from, end - from));
    start = end + 1;
  }

  RunState run;
  std::string console;
  run.consoleCapture = &console;
  run.quiet = true;
  run.version = "0.1";
  run.programDir = dir.string() + "/";
  run.configName = (dir / "quendal.cfg").string();
  try {
    loadConfiguration(run);
    checkLoaded(run);
    // The exit routine closes and removes the compiled configuration files.
    fatalExit(run, Reason::kNormal);
  } catch (const RunEnded&) {
    // A refused configuration ends the run, as it would in main().
  }
  emptyDirectory(dir);
  fs::current_path(started);
  return 0;
}
