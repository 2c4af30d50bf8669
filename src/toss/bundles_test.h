// Test support for the archiver and inbound tests: bundles made by hand, the tiny test archiver and
// an operator's compress.cfg for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/testsupport.h"

namespace quendal::testing {

// One file inside a bundle.
struct BundleFile {
  std::string name;
  std::string bytes;
};

inline void putLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// The tiny archiver's format: "TNYA", per file a 16-bit name length, the name, a 32-bit size and
// the bytes, then "TEND".
inline std::string tinyBundle(const std::vector<BundleFile>& files) {
  std::string out = "TNYA";
  for (const auto& f : files) {
    putLe(out, static_cast<uint32_t>(f.name.size()), 2);
    out += f.name;
    putLe(out, static_cast<uint32_t>(f.bytes.size()), 4);
    out += f.bytes;
  }
  return out + "TEND";
}

// The names stored in a tiny bundle, in order.
inline std::vector<std::string> tinyBundleNames(const std::string& bytes) {
  std::vector<std::string> names;
  size_t at = 4;
  while (at + 2 <= bytes.size() && bytes.compare(at, 4, "TEND") != 0) {
    const size_t n = static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
    names.push_back(bytes.substr(at + 2, n));
    at += 2 + n;
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(bytes[at + i]);
    at += 4 + size;
  }
  return names;
}

// An LHA archive of stored (-lh0-) files with level-0 headers; lhasa unpacks it, so tests need no
// LHA packer.
inline std::string lhaBundle(const std::vector<BundleFile>& files) {
  const auto crc16 = [](const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
      crc ^= c;
      for (int i = 0; i < 8; ++i)
        crc = (crc & 1) ? static_cast<uint16_t>(crc >> 1 ^ 0xA001) : crc >> 1;
    }
    return crc;
  };
  std::string out;
  for (const auto& f : files) {
    std::string head = "-lh0-";
    putLe(head, static_cast<uint32_t>(f.bytes.size()), 4);  // packed size
    putLe(head, static_cast<uint32_t>(f.bytes.size()), 4);  // original size
    putLe(head, 0x5A8C6000, 4);                             // DOS stamp
    head += '\x20';                                         // attribute
    head += '\0';                                           // header level 0
    head += static_cast<char>(f.name.size());
    head += f.name;
    putLe(head, crc16(f.bytes), 2);
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    out += static_cast<char>(head.size());
    out += static_cast<char>(sum & 0xFF);
    out += head + f.bytes;
  }
  return out + '\0';
}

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

// Debian's archivers as an operator of the POSIX build configures them (zip, unzip, arj and lhasa's
// lha).
inline const char* const kDebianArchivers =
    "; Debian's archivers\r\n"
    "Archiver ZIP\r\n"
    "Extension zip\r\n"
    "Ident 0,504b0304\r\n"
    "LNX Add zip -9 -j -q %A %F\r\n"
    "LNX Extract unzip -o -j -qq -C %A %F -d %P\r\n"
    "End\r\n"
    "Archiver ARJ\r\n"
    "Extension arj\r\n"
    "Ident 0,60ea\r\n"
    "LNX Add arj a -e -y %A %F\r\n"
    "LNX Extract arj e -y %A %P\r\n"
    "End\r\n"
    "Archiver LHA\r\n"
    "Extension lzh\r\n"
    "Ident 2, 2d6c68\r\n"
    "LNX Extract lha -efiq2w=%P %A %F\r\n"
    "End\r\n";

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
