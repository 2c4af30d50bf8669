// File layer: owned handles, waits and retries, checked I/O, file lists, directories, paths.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace quendal {

struct RunCore;

// Owns one open file. 0 means "no file open", everywhere in the program.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }  // closes quietly while unwinding; never throws
  int get() const { return handle_; }
  bool isOpen() const { return handle_ != 0; }
  int release() { return std::exchange(handle_, 0); }
  void reset() {
    if (handle_ != 0) platform::closeFile(std::exchange(handle_, 0));
  }

 private:
  int handle_ = 0;
};

// How openWait opens: read-only shared, where a missing file ends the run with
// Reason::kMissingFile (kReadMustExist) or gives an empty handle (kRead); or read-write, others
// may only read (kReadWrite), where a missing file gives an empty handle.
enum class OpenMode { kReadMustExist = 0, kReadWrite = 1, kRead = 2 };

// True when an open was refused: on Win32 another program's sharing mode or lock denies it;
// POSIX has no sharing modes, so there a refusal is a permission problem.
inline bool isRefusedOpen(platform::OsError error) {
  return error == platform::OsError::kInUse || error == platform::OsError::kAccessDenied;
}

// The one wait for a file that another program may hold. Calls attempt until it opens the file
// and returns it. After a refused open (isRefusedOpen) the run waits 5 seconds and tries again:
// on Win32 for as long as the other program keeps the file, on POSIX, where the refusal cannot
// be another program's doing, for kPosixAccessWaitSeconds; then the run ends with
// Reason::kOpenCreate naming path. Any other failure ends it that way at once. An attempt that
// returns Opened{} (no handle and no error) ends the wait with an empty handle: the caller has
// its own answer to what the attempt found (a missing file it does without, a locked base it
// reports).
FileHandle openWaiting(RunCore& run, const std::string& path,
                       const std::function<platform::Opened()>& attempt,
                       std::source_location at = std::source_location::current());
inline constexpr unsigned kPosixAccessWaitSeconds = 60;

// Opens path as mode says, waiting while it is refused (openWaiting); other failures end the
// run with Reason::kOpenCreate.
FileHandle openWait(RunCore& run, const std::string& path, OpenMode mode,
                    std::source_location at = std::source_location::current());

// Opens path read-write, creating it when missing (never truncating), with the given sharing;
// Reason::kOpenCreate when that fails.
FileHandle openCreate(RunCore& run, const std::string& path, platform::Share share,
                      std::source_location at = std::source_location::current());

// 0 on success, -1 when the source cannot be opened for the copy fallback, -2 when the target
// cannot be created.
int renameFile(RunCore& run, const std::string& from, const std::string& to);
// Copies from to to (overwriting from its start, not truncating), then deletes from.
int copyFile(RunCore& run, const std::string& from, const std::string& to);

// Bytes read; a failed read ends the run with Reason::kReadWrite, an empty handle with
// Reason::kInternal.
size_t checkedRead(RunCore& run, const FileHandle& file, void* buffer, size_t length,
                   std::source_location at = std::source_location::current());
// Bytes written; -1 when access is denied; other failures end the run with Reason::kReadWrite,
// an empty handle with Reason::kInternal; the first short write of a run ends it with
// Reason::kDiskFull.
long long checkedWrite(RunCore& run, const FileHandle& file, const void* buffer, size_t length,
                       std::source_location at = std::source_location::current());
// The same at a file offset (one positioned call where the system has one).
size_t checkedReadAt(RunCore& run, const FileHandle& file, void* buffer, size_t length,
                     long long offset, std::source_location at = std::source_location::current());
long long checkedWriteAt(RunCore& run, const FileHandle& file, const void* buffer, size_t length,
                         long long offset,
                         std::source_location at = std::source_location::current());
long long writeText(RunCore& run, const FileHandle& file, std::string_view text,
                    std::source_location at = std::source_location::current());
// Closes the file; Reason::kInternal when none is open, Reason::kReadWrite when the close fails.
void checkedClose(RunCore& run, FileHandle& file,
                  std::source_location at = std::source_location::current());
// Forces written data to the disk unless Kamikadze is on.
void flushFile(RunCore& run, const FileHandle& file);
// Seeks; Reason::kReadWrite on failure.
long long checkedSeek(RunCore& run, const FileHandle& file, long long offset,
                      platform::Whence whence,
                      std::source_location at = std::source_location::current());
// Current size of the file; the position stays where it was.
long long fileLength(RunCore& run, const FileHandle& file,
                     std::source_location at = std::source_location::current());
void truncateFile(RunCore& run, const FileHandle& file, long long size,
                  std::source_location at = std::source_location::current());

// name unchanged when it holds a path separator, otherwise the program directory + name.
std::string resolveName(const RunCore& run, const std::string& name);
bool hasPathSeparator(std::string_view name);
// Appends the platform's separator when the last character is not one (empty stays empty).
void addSeparator(std::string& path);
// The path up to and including its last separator; empty when it has none.
std::string directoryOf(std::string_view path);

// One element of the inbound packet and bundle lists.
struct FileListEntry {
  std::string name;      // directory + file name
  uint32_t timeKey = 0;  // DOS date * 65536 + DOS time
  uint16_t flag = 0;     // the secure flag of the directory the file came from
};
using FileList = std::vector<FileListEntry>;
// Appends directory + entry.name unless the list already has that name (ignoring case).
void addToFileList(FileList& list, const std::string& directory, const platform::FindEntry& entry,
                   uint16_t flag);
// Ascending by time key; equal keys keep their order.
void sortFileList(FileList& list);

// Creates every missing directory of path, component by component.
void makeDirectories(RunCore& run, const std::string& path);

// The path-mapping table applied to an area path (POSIX build), then "\" -> "/", cut to 255.
std::string mapPath(const RunCore& run, std::string_view path);

}  // namespace quendal
