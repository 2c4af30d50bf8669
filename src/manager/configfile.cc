// Configuration files as the Echo Manager rewrites them.
#include "manager/configfile.h"

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "driver/control.h"
#include "driver/lowlevel.h"
#include "platform/platform.h"

namespace quendal {

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == '\x1A'; }
bool isSpaceWithinLine(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Writes bytes as a new file at path (replacing what the name held) and forces them to disk. The
// file takes the permissions and owner of modeFrom before anything is written into it, so that
// the text of a file only its owner may read is never readable by others.
void writeWholeFile(RunCore& run, const std::string& path, std::string_view bytes,
                    const std::string& modeFrom) {
  platform::deleteFile(path);
  FileHandle file = openCreate(run, path, platform::Share::kSharedRead);
  if (!platform::copyFileMode(modeFrom, path)) fatalExitFor(run, Reason::kOpenCreate, path);
  truncateFile(run, file, 0);
  if (!bytes.empty()) checkedWrite(run, file, bytes.data(), bytes.size());
  flushFile(run, file);
  checkedClose(run, file);
}

}  // namespace

std::vector<ConfigLine> splitConfigLines(std::string_view bytes) {
  std::vector<ConfigLine> lines;
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    while (i < bytes.size() && !isLineEnd(bytes[i])) ++i;
    const size_t endStart = i;
    while (i < bytes.size() && isLineEnd(bytes[i])) ++i;
    lines.push_back({std::string(bytes.substr(start, endStart - start)),
                     std::string(bytes.substr(endStart, i - endStart))});
  }
  return lines;
}

std::string joinConfigLines(const std::vector<ConfigLine>& lines) {
  size_t size = 0;
  for (const ConfigLine& line : lines) size += line.text.size() + line.end.size();
  std::string bytes;
  bytes.reserve(size);
  for (const ConfigLine& line : lines) {
    bytes += line.text;
    bytes += line.end;
  }
  return bytes;
}

std::vector<ConfigToken> tokenizeConfigLine(std::string_view line) {
  std::vector<ConfigToken> tokens;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && isSpaceWithinLine(line[i])) ++i;
    if (i >= line.size()) return tokens;
    const size_t whole = i;
    size_t begin = i, end = i, next = i;
    bool semicolonSeen = false;
    for (;;) {
      if (end >= line.size() || isSpaceWithinLine(line[end])) {
        next = end;
        break;
      }
      const char c = line[end];
      if (c == ';') semicolonSeen = true;
      if (c == '"' && !semicolonSeen) {
        // A quote at the start of the token is not part of its value; one inside it is.
        if (end == begin) ++begin;
        const size_t close = line.find('"', end + 1);
        if (close == std::string_view::npos) {
          end = next = line.size();
        } else {
          end = close;
          next = close + 1;
        }
        break;
      }
      ++end;
    }
    tokens.push_back({whole, next, line.substr(begin, end - begin)});
    i = next;
  }
}

std::string rewriteTempName(const std::string& path) {
  std::string name = path;
  if (!name.empty()) name.back() = '_';
  return name;
}

std::string backupName(const std::string& path) {
  size_t nameStart = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (platform::isPathSeparator(path[i])) nameStart = i + 1;
  const size_t dot = path.find('.', nameStart);
  if (dot == std::string::npos) return path + ".bak";
  return path.substr(0, dot + 1) + "bak";
}

void replaceConfigFile(RunCore& run, const std::string& path, std::string_view oldBytes,
                       std::string_view text) {
  // A symbolic link stays a link: the file it leads to is the one replaced, with its temporary
  // copy and its backup beside it.
  const std::string target = platform::resolveSymlinks(path);
  if (target.empty()) {
    logf(run, 1, "!!! %s is a symbolic link that leads to no file; it is not rewritten",
         path.c_str());
    fatalExitFor(run, Reason::kOpenCreate, path);
  }
  const std::string temp = rewriteTempName(target);
  writeWholeFile(run, temp, text, target);
  // The backup is a copy: the old file keeps its name until the new one replaces it.
  const std::string backup = backupName(target);
  const std::string backupTemp = rewriteTempName(backup);
  writeWholeFile(run, backupTemp, oldBytes, target);
  if (!platform::replaceFile(backupTemp, backup)) fatalExitFor(run, Reason::kRename, backup);
  if (!platform::replaceFile(temp, target)) fatalExitFor(run, Reason::kRename, target);
}

std::optional<std::string> readBytesIfReadable(RunCore& run, const std::string& path) {
  if (!platform::fileExists(path)) return std::nullopt;
  FileHandle file = openWait(run, path, OpenMode::kRead);
  if (!file.isOpen()) return std::nullopt;
  std::string bytes(static_cast<size_t>(fileLength(run, file)), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t n = checkedRead(run, file, bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

std::string readConfigBytes(RunCore& run, const std::string& path) {
  std::optional<std::string> bytes = readBytesIfReadable(run, path);
  if (!bytes) fatalExitFor(run, Reason::kOpenCreate, path);
  return std::move(*bytes);
}

std::string fullAddressText(const FtnAddress& a) {
  char buffer[32];
  if (a.point != 0)
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u.%u", unsigned{a.zone}, unsigned{a.net},
                  unsigned{a.node}, unsigned{a.point});
  else
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u", unsigned{a.zone}, unsigned{a.net},
                  unsigned{a.node});
  return buffer;
}

std::string textf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace quendal
