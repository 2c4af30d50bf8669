// File layer: owned handles, waits and retries, checked I/O, file lists, directories, paths.
#include "driver/lowlevel.h"

#include <algorithm>
#include <cstdio>

#include "driver/control.h"
#include "driver/text.h"

namespace quendal {

namespace {

constexpr size_t kCopyBlock = 4096;

void requireOpen(RunState& run, const FileHandle& file, const std::source_location& at) {
  if (!file.isOpen()) fatalExit(run, Reason::kInternal, at);
}

}  // namespace

FileHandle openWait(RunState& run, const std::string& path, OpenMode mode,
                    std::source_location at) {
  const platform::Access access =
      mode == OpenMode::kReadWrite ? platform::Access::kReadWrite : platform::Access::kRead;
  const platform::Share share =
      mode == OpenMode::kReadWrite ? platform::Share::kSharedRead : platform::Share::kShared;
  unsigned waited = 0;
  for (;;) {
    auto opened = platform::openFile(path, access, share, run.settings.Umask);
    if (opened.handle != 0) return FileHandle(opened.handle);
    switch (opened.error) {
      case platform::OsError::kNotFound:
        if (mode == OpenMode::kReadMustExist) fatalExitFor(run, Reason::kMissingFile, path, 0, at);
        return FileHandle();
      case platform::OsError::kInUse:
      case platform::OsError::kAccessDenied:
        // On POSIX "access denied" is a permission problem, not another program holding the
        // file, so the wait is bounded there.
        if (platform::pathSeparator() == '/' && waited >= kPosixAccessWaitSeconds)
          fatalExitFor(run, Reason::kOpenCreate, path, opened.osCode, at);
        sleepSeconds(run, 5);
        waited += 5;
        break;
      default:
        fatalExitFor(run, Reason::kOpenCreate, path, opened.osCode, at);
    }
  }
}

FileHandle openCreate(RunState& run, const std::string& path, platform::Share share,
                      std::source_location at) {
  auto opened =
      platform::openFile(path, platform::Access::kReadWriteCreate, share, run.settings.Umask);
  if (opened.handle == 0) fatalExitFor(run, Reason::kOpenCreate, path, opened.osCode, at);
  return FileHandle(opened.handle);
}

int copyFile(RunState& run, const std::string& from, const std::string& to) {
  auto src = platform::openFile(from, platform::Access::kRead, platform::Share::kShared);
  if (src.handle == 0) return -1;
  FileHandle in(src.handle);
  auto dst = platform::openFile(to, platform::Access::kReadWriteCreate,
                                platform::Share::kSharedRead, run.settings.Umask);
  if (dst.handle == 0) return -2;
  FileHandle out(dst.handle);
  std::vector<char> buffer(kCopyBlock);
  long long copied = 0;
  for (;;) {
    const size_t n = checkedRead(run, in, buffer.data(), buffer.size());
    if (n == 0) break;
    checkedWrite(run, out, buffer.data(), n);
    copied += static_cast<long long>(n);
    if (n < buffer.size()) break;
  }
  // A longer old target must not keep its tail behind the copy.
  truncateFile(run, out, copied);
  checkedClose(run, in);
  checkedClose(run, out);
  platform::deleteFile(from);
  return 0;
}

int renameFile(RunState& run, const std::string& from, const std::string& to) {
  if (sameTextNoCase(from, to)) return 0;
  platform::deleteFile(to);
  auto drive = [](const std::string& name) -> int {
    return name.size() >= 2 && name[1] == ':' ? foldUpper(name[0]) : 0;
  };
  if (drive(from) == drive(to)) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (platform::moveFile(from, to)) return 0;
      sleepSeconds(run, 1);
    }
  }
  return copyFile(run, from, to);
}

namespace {

// What a read or a write came to: bytes done, or the end of the run (see checkedRead and
// checkedWrite).
size_t readOutcome(RunState& run, const platform::IoResult& r, std::source_location at) {
  if (r.bytes < 0) {
    run.osError = r.osCode;
    fatalExit(run, Reason::kReadWrite, at);
  }
  return static_cast<size_t>(r.bytes);
}

long long writeOutcome(RunState& run, const platform::IoResult& r, size_t length,
                       std::source_location at) {
  if (r.bytes < 0) {
    if (r.error == platform::OsError::kAccessDenied) return -1;
    run.osError = r.osCode;
    fatalExit(run, Reason::kReadWrite, at);
  }
  if (static_cast<size_t>(r.bytes) < length && !run.shortWriteSeen) {
    run.shortWriteSeen = true;
    fatalExit(run, Reason::kDiskFull, at);
  }
  return r.bytes;
}

}  // namespace

size_t checkedRead(RunState& run, const FileHandle& file, void* buffer, size_t length,
                   std::source_location at) {
  requireOpen(run, file, at);
  return readOutcome(run, platform::readFile(file.get(), buffer, length), at);
}

long long checkedWrite(RunState& run, const FileHandle& file, const void* buffer, size_t length,
                       std::source_location at) {
  requireOpen(run, file, at);
  return writeOutcome(run, platform::writeFile(file.get(), buffer, length), length, at);
}

size_t checkedReadAt(RunState& run, const FileHandle& file, void* buffer, size_t length,
                     long long offset, std::source_location at) {
  requireOpen(run, file, at);
  return readOutcome(run, platform::readFileAt(file.get(), buffer, length, offset), at);
}

long long checkedWriteAt(RunState& run, const FileHandle& file, const void* buffer, size_t length,
                         long long offset, std::source_location at) {
  requireOpen(run, file, at);
  return writeOutcome(run, platform::writeFileAt(file.get(), buffer, length, offset), length, at);
}

long long writeText(RunState& run, const FileHandle& file, std::string_view text,
                    std::source_location at) {
  return checkedWrite(run, file, text.data(), text.size(), at);
}

void checkedClose(RunState& run, FileHandle& file, std::source_location at) {
  requireOpen(run, file, at);
  const int handle = file.release();
  if (!platform::closeFile(handle)) {
    run.osError = 0;
    fatalExit(run, Reason::kReadWrite, at);
  }
}

void flushFile(RunState& run, const FileHandle& file) {
  if (run.settings.Kamikadze || !file.isOpen()) return;
  platform::flushFile(file.get());
}

long long checkedSeek(RunState& run, const FileHandle& file, long long offset,
                      platform::Whence whence, std::source_location at) {
  requireOpen(run, file, at);
  const long long pos = platform::seekFile(file.get(), offset, whence);
  if (pos < 0) fatalExit(run, Reason::kReadWrite, at);
  return pos;
}

long long fileLength(RunState& run, const FileHandle& file, std::source_location at) {
  requireOpen(run, file, at);
  const long long size = platform::fileSize(file.get());
  if (size < 0) fatalExit(run, Reason::kReadWrite, at);
  return size;
}

void truncateFile(RunState& run, const FileHandle& file, long long size,
                  std::source_location at) {
  requireOpen(run, file, at);
  if (!platform::truncateFile(file.get(), size)) fatalExit(run, Reason::kReadWrite, at);
}

bool hasPathSeparator(std::string_view name) {
  return std::any_of(name.begin(), name.end(), platform::isPathSeparator);
}

void addSeparator(std::string& path) {
  if (!path.empty() && !platform::isPathSeparator(path.back())) path += platform::pathSeparator();
}

std::string resolveName(const RunState& run, const std::string& name) {
  if (hasPathSeparator(name)) return name;
  return run.programDir + name;
}

void addToFileList(FileList& list, const std::string& directory, const platform::FindEntry& entry,
                   uint16_t flag) {
  std::string name = directory;
  addSeparator(name);
  name += entry.name;
  for (const auto& e : list)
    if (sameTextNoCase(e.name, name)) return;
  list.push_back({name, static_cast<uint32_t>(entry.date) << 16 | entry.time, flag});
}

void sortFileList(FileList& list) {
  std::stable_sort(list.begin(), list.end(), [](const FileListEntry& a, const FileListEntry& b) {
    return a.timeKey < b.timeKey;
  });
}

void makeDirectories(RunState& run, const std::string& path) {
  if (path.empty()) return;
  const std::string saved = platform::currentDirectory();
  if (path.size() >= 2 && path[1] == ':') {
    if (!platform::changeDrive(path[0])) {
      consolePrintf(run, "!!! Can't change drive to %c: while trying to create %s", path[0],
                    path.c_str());
      return;
    }
  }
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && !platform::isPathSeparator(path[i])) continue;
    std::string part = path.substr(0, i);
    // A bare drive ("C:") or the root needs no creation.
    if (part.empty() || (part.size() == 2 && part[1] == ':')) continue;
    if (!platform::isDirectory(part)) platform::makeDirectory(part, run.settings.Umask);
  }
  platform::changeDirectory(saved);
}

std::string mapPath(const RunState& run, std::string_view path) {
  std::string result(path);
  for (const auto& [from, to] : run.settings.mapPaths) {
    if (from.empty() || from.size() >= result.size()) continue;
    bool applied = false;
    for (size_t pos = 0; pos + from.size() < result.size(); ++pos) {
      if (result[pos] != from[0]) continue;
      if (!isEqualNoCase(std::string_view(result).substr(pos, from.size()), from)) continue;
      result.replace(pos, from.size(), to);
      applied = true;
      break;
    }
    if (applied) break;
  }
  std::replace(result.begin(), result.end(), '\\', '/');
  if (result.size() > 255) result.resize(255);
  return result;
}

void numberToText(RunState& run, unsigned long value, std::string& buffer, int radix) {
  char buf[32];
  if (radix == 10) {
    std::snprintf(buf, sizeof buf, "%lu", value);
  } else if (radix == 16) {
    std::snprintf(buf, sizeof buf, "%lx", value);
  } else {
    consolePrintf(run, "itoa: Unknown __radix: %d", radix);
    return;
  }
  buffer = buf;
}

}  // namespace quendal
