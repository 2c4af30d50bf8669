// Where the notes a run leaves for the next one may point: the node's own directories and bases.
#include "config/nodepaths.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "config/areas.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "platform/platform.h"

namespace quendal {

namespace {

// Compares whole texts with no normalisation of separators or "." parts; letters are compared
// ignoring case only where platform::fileNamesIgnoreCase() says file names do.
bool sameName(std::string_view a, std::string_view b) {
  return platform::fileNamesIgnoreCase() ? sameTextNoCase(a, b) : a == b;
}

// Whether the text after a directory is a path of files below it: not empty, and none of its
// components is "." or "..".
bool isPlainTail(std::string_view tail) {
  if (tail.empty()) return false;
  size_t start = 0;
  // The loop runs to i == tail.size() inclusive, so the last component is also checked; for
  // example "b/../x" fails on its second part.
  for (size_t i = 0; i <= tail.size(); ++i) {
    if (i < tail.size() && !platform::isPathSeparator(tail[i])) continue;
    const std::string_view part = tail.substr(start, i - start);
    if (part == "." || part == "..") return false;
    start = i + 1;
  }
  // A tail that ends at a separator names a directory, not a file: "bundle1/" is rejected here
  // even though none of its parts is "." or "..".
  return !platform::isPathSeparator(tail.back());
}

// The zone outbounds of BinkleyTerm sit beside the Outbound directory: its name with a dot and up
// to three hexadecimal digits of the zone.
bool liesInZoneOutbound(std::string_view path, std::string_view outbound) {
  // The path must be longer than the Outbound text plus its dot and must match that text before
  // the dot. For example, with outbound "/n/out", "/n/out.003/a.flo" passes this step and
  // "/n/outx/a.flo" does not.
  if (outbound.empty() || path.size() <= outbound.size() + 1 ||
      !sameName(path.substr(0, outbound.size()), outbound) || path[outbound.size()] != '.')
    return false;
  size_t i = outbound.size() + 1;
  const size_t digitsFrom = i;
  while (i < path.size() && i - digitsFrom < 3 &&
         std::isxdigit(static_cast<unsigned char>(path[i])))
    ++i;
  // No digit at all (as in "out.zzz"), or no separator after the digits, means this is not a zone
  // outbound.
  if (i == digitsFrom || i >= path.size() || !platform::isPathSeparator(path[i])) return false;
  // The zone directory is passed with its trailing separator, which liesInside strips; the rest of
  // the path must then be a plain tail.
  return liesInside(path, path.substr(0, i + 1));
}

}  // namespace

bool liesInside(std::string_view path, std::string_view directory) {
  // Trailing separators are dropped so "dir" and "dir/" behave alike; a directory made only of
  // separators becomes empty and nothing lies inside it.
  while (!directory.empty() && platform::isPathSeparator(directory.back()))
    directory.remove_suffix(1);
  // At least one character must follow the directory and its separator, so the directory itself
  // and "dir/" alone are rejected.
  if (directory.empty() || path.size() <= directory.size() + 1) return false;
  // Checking the separator right after the prefix keeps siblings out: "/node/workx/a.pkt" matches
  // the text "/node/work" but has 'x' where the separator must be.
  if (!sameName(path.substr(0, directory.size()), directory) ||
      !platform::isPathSeparator(path[directory.size()]))
    return false;
  return isPlainTail(path.substr(directory.size() + 1));
}

NodePlaces::NodePlaces(RunState& run) : outbound_(run.settings.Outbound) {
  const Settings& s = run.settings;
  // The work directory is always the first inbound directory; when WorkDir is empty the program
  // directory takes its place.
  inboundDirs_.push_back(s.WorkDir.empty() ? run.programDir : s.WorkDir);
  for (const InboundDirEntry& dir : s.inboundDirs) inboundDirs_.push_back(dir.path);
  for (const std::string* dir : {&s.WorkOutbound, &s.outboundStaging})
    if (!dir->empty()) packetDirs_.push_back(*dir);
  // Outbound files start as a copy of the packet directories, so a path in the work outbound or
  // staging directory is both an outbound packet and an outbound file.
  outboundDirs_ = packetDirs_;
  for (const std::string* dir : {&s.FileBoxes, &s.FlagDirectory, &s.Outbound})
    if (!dir->empty()) outboundDirs_.push_back(*dir);
  // Walks the area index and reads the full record only for entries whose kind is at most
  // kAreaLocal. A netmail area's path is kept as a directory; every other area's path is kept as a
  // base stem without extension.
  for (size_t i = 0; i < run.areas.areaCount; ++i) {
    const AreaIndexEntry& entry = areaIndexAt(run.areas, i);
    if (entry.kind > kAreaLocal) continue;
    const AreaEntry area = readAreaRecord(run, entry.recordOffset);
    if (area.path.empty()) continue;
    (area.kind == kAreaNetmail ? netmailDirs_ : bases_).push_back(area.path);
  }
}

// The stem must equal a base path as a whole (case per platform); a base path with an extension
// does not match.
bool NodePlaces::isAreaBase(std::string_view stem) const {
  return std::any_of(bases_.begin(), bases_.end(),
                     [&](const std::string& base) { return sameName(base, stem); });
}

namespace {

bool liesInAny(std::string_view path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& dir) { return liesInside(path, dir); });
}

}  // namespace

bool NodePlaces::isOutboundFile(std::string_view path) const {
  // Zone outbounds beside outbound_ are accepted here even though they are not in outboundDirs_.
  return liesInAny(path, outboundDirs_) || liesInZoneOutbound(path, outbound_);
}

bool NodePlaces::isOutboundPacket(std::string_view path) const {
  return liesInAny(path, packetDirs_);
}

bool NodePlaces::isInboundPacket(std::string_view path) const {
  // The ".pkt" test ignores case on every platform, while the directory test follows the
  // platform's rule; "x.pk" fails, and so does a path that is only ".pkt".
  return path.size() > 4 && sameTextNoCase(path.substr(path.size() - 4), ".pkt") &&
         liesInAny(path, inboundDirs_);
}

bool NodePlaces::isNetmailFile(std::string_view path) const {
  return liesInAny(path, netmailDirs_);
}

bool NodePlaces::isBaseFile(std::string_view path) const {
  for (const std::string& base : bases_) {
    // A base file is exactly the base path plus a four-character extension. For example, base
    // "/n/echo/one" (11 characters) only admits paths of 15 characters, such as "/n/echo/one.sqd".
    if (path.size() != base.size() + 4 || !sameName(path.substr(0, base.size()), base)) continue;
    const std::string_view extension = path.substr(base.size());
    for (std::string_view known : {".sqd", ".sqi", ".sqp"})
      if (sameName(extension, known)) return true;
  }
  // The duplicate ring must sit directly in a netmail directory, under the exact name "dupcheck"
  // (case per platform), joined through addSeparator.
  return std::any_of(netmailDirs_.begin(), netmailDirs_.end(), [&](const std::string& dir) {
    std::string ring = dir;
    addSeparator(ring);
    ring += "dupcheck";
    return sameName(path, ring);
  });
}

void reportForeignNotePath(RunState& run, const std::string& notePath, const std::string& path) {
  // Writes the same message to the log at level 1 and, unless the run is quiet, to the console,
  // where the line ends with "\r\n".
  logf(run, 1, "??? %s names %s, outside the node's directories: the note is ignored",
       notePath.c_str(), path.c_str());
  if (!run.quiet)
    consolePrintf(run, "??? %s names %s, outside the node's directories: the note is ignored\r\n",
                  notePath.c_str(), path.c_str());
}

}  // namespace quendal
