// Where inbound bundles are unpacked: each bundle into a directory of its own below the unpack
// directory of the work directory, which nothing else writes to. The inbound driver makes and
// removes them; the control-line scanner takes a packet's attached files only from the
// directory its packet came from.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quendal {

// The directory below the work directory that holds the bundle directories.
inline constexpr std::string_view kUnpackDirName = "unpack";
// A bundle directory's name: 10 hexadecimal digits (the time it was made and a sequence).
inline constexpr size_t kBundleDirNameLength = 10;

// The unpack directory (with its separator), given the work directory with its separator.
inline std::string unpackRootOf(const std::string& workDir) {
  return workDir + std::string(kUnpackDirName) + platform::pathSeparator();
}

inline bool isBundleDirName(std::string_view name) {
  if (name.size() != kBundleDirNameLength) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The bundle directory (with its separator) that holds the packet at packetPath, given the work
// directory with its separator; empty when the packet lies anywhere else (a loose packet).
inline std::string bundleDirectoryOf(const std::string& workDir, std::string_view packetPath) {
  const std::string root = unpackRootOf(workDir);
  if (packetPath.size() <= root.size() || packetPath.substr(0, root.size()) != root) return {};
  const std::string_view rest = packetPath.substr(root.size());
  const size_t separator = rest.find(platform::pathSeparator());
  if (separator == std::string_view::npos || !isBundleDirName(rest.substr(0, separator)) ||
      rest.find(platform::pathSeparator(), separator + 1) != std::string_view::npos)
    return {};
  return root + std::string(rest.substr(0, separator + 1));
}

}  // namespace quendal
