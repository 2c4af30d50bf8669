// File layer: owned handles, waits and retries, checked I/O, file lists, directories, paths.
#include "driver/lowlevel.h"

#include <algorithm>
#include <cstdio>

#include "driver/control.h"
#include "driver/text.h"

namespace quendal {

namespace {

// Block size for copyFile; a read shorter than a full block ends the copy without another read.
constexpr size_t kCopyBlock = 4096;

// Every checked operation on a closed handle ends the run as an internal error.
void requireOpen(RunCore& run, const FileHandle& file, const std::source_location& at) {
  if (!file.isOpen()) fatalExit(run, Reason::kInternal, at);
}

}  // namespace

// attempt runs every 5 seconds while the system refuses the file. A handle is returned as an owned
// FileHandle, and "no handle, no error" gives an empty handle for the caller to do without. Any
// other error ends the run. With backslash paths the wait never ends; otherwise it stops after
// kPosixAccessWaitSeconds.
FileHandle openWaiting(RunCore& run, const std::string& path,
                       const std::function<platform::Opened()>& attempt, std::source_location at) {
  // Only Win32's sharing modes let another program refuse us a file; on POSIX a refusal
  // outlasting the wait is taken for the permission problem it is.
  const bool waitsForever = platform::pathSeparator() == '\\';
  unsigned waited = 0;
  for (;;) {
    const platform::Opened opened = attempt();
    if (opened.handle != 0) return FileHandle(opened.handle);
    if (opened.error == platform::OsError::kNone) return FileHandle();
    if (!isRefusedOpen(opened.error) || (!waitsForever && waited >= kPosixAccessWaitSeconds))
      fatalExitFor(run, Reason::kOpenCreate, path, opened.osCode, at);
    sleepSeconds(run, 5);
    waited += 5;
  }
}

// A read-write open lets others only read, while a read open shares fully. A missing file ends the
// run only for kReadMustExist and otherwise yields an empty handle.
FileHandle openWait(RunCore& run, const std::string& path, OpenMode mode,
                    std::source_location at) {
  const platform::Access access =
      mode == OpenMode::kReadWrite ? platform::Access::kReadWrite : platform::Access::kRead;
  const platform::Share share =
      mode == OpenMode::kReadWrite ? platform::Share::kSharedRead : platform::Share::kShared;
  auto attempt = [&]() -> platform::Opened {
    const platform::Opened opened =
        platform::openFile(path, access, share, run.runtimeSettings().Umask);
    if (opened.handle == 0 && opened.error == platform::OsError::kNotFound) {
      if (mode == OpenMode::kReadMustExist) fatalExitFor(run, Reason::kMissingFile, path, 0, at);
      return {};  // the caller does without the file
    }
    return opened;
  };
  return openWaiting(run, path, attempt, at);
}

// There is no waiting here; any failure to open or create ends the run.
FileHandle openCreate(RunCore& run, const std::string& path, platform::Share share,
                      std::source_location at) {
  auto opened = platform::openFile(path, platform::Access::kReadWriteCreate, share,
                                   run.runtimeSettings().Umask);
  if (opened.handle == 0) fatalExitFor(run, Reason::kOpenCreate, path, opened.osCode, at);
  return FileHandle(opened.handle);
}

// Returns -1 when the source will not open and -2 when the target will not; read and write
// failures end the run inside the checked calls. The source is deleted at the end, so a success
// acts as a move.
int copyFile(RunCore& run, const std::string& from, const std::string& to) {
  auto src = platform::openFile(from, platform::Access::kRead, platform::Share::kShared);
  if (src.handle == 0) return -1;
  FileHandle in(src.handle);
  auto dst = platform::openFile(to, platform::Access::kReadWriteCreate,
                                platform::Share::kSharedRead, run.runtimeSettings().Umask);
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

// Names that differ only in case return 0 with nothing done. The target is deleted first. When
// both drive letters match (0 when there is none), a move is tried 5 times with 1-second pauses
// before falling back to copy and delete; "C:\a" against "d:\b" compares C with D and goes
// straight to the copy.
int renameFile(RunCore& run, const std::string& from, const std::string& to) {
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
size_t readOutcome(RunCore& run, const platform::IoResult& r, std::source_location at) {
  // A negative count is a failure; the system code is kept for the fatal message.
  if (r.bytes < 0) {
    run.osError = r.osCode;
    fatalExit(run, Reason::kReadWrite, at);
  }
  return static_cast<size_t>(r.bytes);
}

// Access denied is returned as -1 instead of ending the run. The first short write ends the run as
// disk full; once shortWriteSeen is set, a short write returns its byte count.
long long writeOutcome(RunCore& run, const platform::IoResult& r, size_t length,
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

size_t checkedRead(RunCore& run, const FileHandle& file, void* buffer, size_t length,
                   std::source_location at) {
  requireOpen(run, file, at);
  return readOutcome(run, platform::readFile(file.get(), buffer, length), at);
}

long long checkedWrite(RunCore& run, const FileHandle& file, const void* buffer, size_t length,
                       std::source_location at) {
  requireOpen(run, file, at);
  return writeOutcome(run, platform::writeFile(file.get(), buffer, length), length, at);
}

size_t checkedReadAt(RunCore& run, const FileHandle& file, void* buffer, size_t length,
                     long long offset, std::source_location at) {
  requireOpen(run, file, at);
  return readOutcome(run, platform::readFileAt(file.get(), buffer, length, offset), at);
}

long long checkedWriteAt(RunCore& run, const FileHandle& file, const void* buffer, size_t length,
                         long long offset, std::source_location at) {
  requireOpen(run, file, at);
  return writeOutcome(run, platform::writeFileAt(file.get(), buffer, length, offset), length, at);
}

long long writeText(RunCore& run, const FileHandle& file, std::string_view text,
                    std::source_location at) {
  return checkedWrite(run, file, text.data(), text.size(), at);
}

// The handle is released before closing, so the FileHandle is left empty even when the close
// fails.
void checkedClose(RunCore& run, FileHandle& file, std::source_location at) {
  requireOpen(run, file, at);
  const int handle = file.release();
  if (!platform::closeFile(handle)) {
    run.osError = 0;
    fatalExit(run, Reason::kReadWrite, at);
  }
}

void flushFile(RunCore& run, const FileHandle& file) {
  // Skipped when Kamikadze is set or the handle is closed.
  if (run.runtimeSettings().Kamikadze || !file.isOpen()) return;
  platform::flushFile(file.get());
}

long long checkedSeek(RunCore& run, const FileHandle& file, long long offset,
                      platform::Whence whence, std::source_location at) {
  requireOpen(run, file, at);
  const long long pos = platform::seekFile(file.get(), offset, whence);
  if (pos < 0) fatalExit(run, Reason::kReadWrite, at);
  return pos;
}

long long fileLength(RunCore& run, const FileHandle& file, std::source_location at) {
  requireOpen(run, file, at);
  const long long size = platform::fileSize(file.get());
  if (size < 0) fatalExit(run, Reason::kReadWrite, at);
  return size;
}

void truncateFile(RunCore& run, const FileHandle& file, long long size,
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

// The result keeps the trailing separator: "a/b/c.txt" gives "a/b/", and a bare name gives an
// empty string.
std::string directoryOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (platform::isPathSeparator(path[i - 1])) return std::string(path.substr(0, i));
  return std::string();
}

std::string resolveName(const RunCore& run, const std::string& name) {
  if (hasPathSeparator(name)) return name;
  return run.programDir + name;
}

// Names are stored in full, and a name already listed (ignoring case) is skipped. The date goes in
// the high word and the time in the low word, so numeric order of timeKey is time order.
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
  // The stable sort keeps equal times in the order they were added.
  std::stable_sort(list.begin(), list.end(), [](const FileListEntry& a, const FileListEntry& b) {
    return a.timeKey < b.timeKey;
  });
}

// Changes to the path's drive when it has one, and restores the saved directory at the end. Each
// prefix that ends before a separator, and the whole path, is created if missing: "C:\x\y" skips
// "C" and "C:", then makes "C:\x" and "C:\x\y".
void makeDirectories(RunCore& run, const std::string& path) {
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
    // A bare drive ("C:", or "C" where ":" counts as a separator) or the root needs no creation.
    if (part.empty() || (part.size() == 2 && part[1] == ':') ||
        (part.size() == 1 && path.size() >= 2 && path[1] == ':'))
      continue;
    if (!platform::isDirectory(part)) platform::makeDirectory(part, run.runtimeSettings().Umask);
  }
  platform::changeDirectory(saved);
}

// Only the first mapping that matches is applied, at its first place, and then the loop stops.
// Mappings with an empty source, or one not shorter than the path, are passed over. Afterwards,
// backslashes become slashes and the result is cut to 255 characters; with "C:\" mapped to
// "/mnt/c/", "C:\mail\in" gives "/mnt/c/mail/in".
std::string mapPath(const RunCore& run, std::string_view path) {
  std::string result(path);
  for (const auto& [from, to] : run.runtimeSettings().mapPaths) {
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

}  // namespace quendal
