// Test support for the archiver and inbound tests: bundles made by hand, the tiny test archiver and
// an operator's compress.cfg for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/bundles.h"
#include "support/testsupport.h"

namespace quendal::testing {

inline bool isPosixBuild() { return std::string(platform::platformTag()) == "LNX"; }

// The tiny archiver: its full path for the POSIX lines of compress.cfg; the Win32 lines name it
// alone and leave it to the command search path, as an operator would.
inline std::string tinyarcPath() { return QUENDAL_TINYARC; }

// A fresh directory for the running test with no "." in its path, so that it can hold wrapper
// scripts: the archiver file reader takes a command for the command interpreter only when the first
// "." of the command lies in the program name (".cmd" or ".bat").
inline std::filesystem::path freshDotlessDirectory() {
  std::string name = currentTestName();
  for (char& c : name)
    if (c == '.') c = '_';
  return freshDirectory(name);
}

// Writes tinyunp.cmd (POSIX shell script) and tinyunp.bat (CMD batch file) into dir: both hand
// their arguments to the tiny archiver, which the batch file finds along the command search path.
inline void writeWrapperScripts(const std::filesystem::path& dir) {
  writeFileBytes(dir / "tinyunp.cmd", "#!/bin/sh\nexec '" + tinyarcPath() + "' \"$@\"\n");
  std::filesystem::permissions(dir / "tinyunp.cmd", std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec);
  writeFileBytes(dir / "tinyunp.bat", "@tinyarc %*\r\n");
}

// The compress.cfg lines of the tiny archiver, run directly or, with viaShell, through the wrapper
// scripts in scriptDir and the command interpreter.
inline std::string tinyArchiverLines(bool viaShell, const std::filesystem::path& scriptDir = {}) {
  const std::string name = viaShell ? "TINYSH" : "TINY";
  std::string lines = "Archiver " + name + "\r\nExtension tny\r\nIdent 0,544e5941\r\n";
  if (viaShell) {
    const std::string lnx = (scriptDir / "tinyunp.cmd").string();
    const std::string w32 = (scriptDir / "tinyunp.bat").string();
    lines += "LNX Add " + lnx + " a %A %F\r\nLNX Extract " + lnx + " x %A %P %F\r\n";
    lines += "W32 Add " + w32 + " a %A %F\r\nW32 Extract " + w32 + " x %A %P %F\r\n";
  } else {
    lines +=
        "LNX Add " + tinyarcPath() + " a %A %F\r\nLNX Extract " + tinyarcPath() + " x %A %P %F\r\n";
    lines += "W32 Add tinyarc a %A %F\r\nW32 Extract tinyarc x %A %P %F\r\n";
  }
  return lines + "End\r\n";
}

// Lines of the log file without their CR LF, date and blank.
inline std::vector<std::string> logEntries(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  const std::string text = readFileBytes(log);
  size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    if (end - at > 20) lines.push_back(text.substr(at + 20, end - at - 20));
    at = end;
  }
  return lines;
}

}  // namespace quendal::testing
