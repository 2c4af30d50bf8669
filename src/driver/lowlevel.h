// File layer: owned handles, waits and retries, checked I/O, file lists, directories, paths.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace quendal {

struct RunState;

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

// openWait modes: 0 and 2 read-only shared (0: a missing file ends the run with reason 6,
// 2: returns an empty handle); 1 read-write shared-read (missing: empty handle).
enum class OpenMode { kReadMustExist = 0, kReadWrite = 1, kRead = 2 };

// Opens path; waits in 5-second steps while another process holds it (on POSIX for at most
// kPosixAccessWaitSeconds, then reason 2). Ends the run with reason 6 (mode 0, missing) or 2.
FileHandle openWait(RunState& run, const std::string& path, OpenMode mode,
                    std::source_location at = std::source_location::current());
inline constexpr unsigned kPosixAccessWaitSeconds = 60;

// Opens path read-write, creating it when missing (never truncating), with the given sharing;
// reason 2 when that fails.
FileHandle openCreate(RunState& run, const std::string& path, platform::Share share,
                      std::source_location at = std::source_location::current());

// 0 on success, -1 when the source cannot be opened for the copy fallback, -2 when the target
// cannot be created.
int renameFile(RunState& run, const std::string& from, const std::string& to);
// Copies from to to (overwriting from its start, not truncating), then deletes from.
int copyFile(RunState& run, const std::string& from, const std::string& to);

// Bytes read (reason 7 on failure, reason 4 on handle 0).
size_t checkedRead(RunState& run, const FileHandle& file, void* buffer, size_t length,
                   std::source_location at = std::source_location::current());
// Bytes written; -1 when access is denied; reason 7 on other failures; a short write ends the
// run with reason 11 once per run.
long long checkedWrite(RunState& run, const FileHandle& file, const void* buffer, size_t length,
                       std::source_location at = std::source_location::current());
// The same at a file offset (one positioned call where the system has one).
size_t checkedReadAt(RunState& run, const FileHandle& file, void* buffer, size_t length,
                     long long offset, std::source_location at = std::source_location::current());
long long checkedWriteAt(RunState& run, const FileHandle& file, const void* buffer, size_t length,
                         long long offset,
                         std::source_location at = std::source_location::current());
long long writeText(RunState& run, const FileHandle& file, std::string_view text,
                    std::source_location at = std::source_location::current());
// Closes the file; reason 4 when none is open.
void checkedClose(RunState& run, FileHandle& file,
                  std::source_location at = std::source_location::current());
// Forces written data to the disk unless Kamikadze is on.
void flushFile(RunState& run, const FileHandle& file);
// Seeks; reason 7 on failure.
long long checkedSeek(RunState& run, const FileHandle& file, long long offset,
                      platform::Whence whence,
                      std::source_location at = std::source_location::current());
// Current size of the file; the position stays where it was.
long long fileLength(RunState& run, const FileHandle& file,
                     std::source_location at = std::source_location::current());
void truncateFile(RunState& run, const FileHandle& file, long long size,
                  std::source_location at = std::source_location::current());

// name unchanged when it holds a path separator, otherwise the program directory + name.
std::string resolveName(const RunState& run, const std::string& name);
bool hasPathSeparator(std::string_view name);
// Appends the platform's separator when the last character is not one (empty stays empty).
void addSeparator(std::string& path);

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
void makeDirectories(RunState& run, const std::string& path);

// The path-mapping table applied to an area path (POSIX build), then "\" -> "/", cut to 255.
std::string mapPath(const RunState& run, std::string_view path);

// Unsigned number to text in radix 10 or 16 (lower case); another radix prints
// "itoa: Unknown __radix: %d" and leaves buffer unchanged.
void numberToText(RunState& run, unsigned long value, std::string& buffer, int radix);

}  // namespace quendal
