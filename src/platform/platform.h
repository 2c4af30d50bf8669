// Every operating-system service the program uses. posix/ and win32/ implement it; the build
// picks one. The platform code only classifies OS errors; the policy lives in lowlevel.cc.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quendal::platform {

enum class OsError { kNone, kNotFound, kInUse, kAccessDenied, kTooManyFiles, kDiskFull, kOther };

enum class Access { kRead, kReadWrite, kReadWriteCreate };
// kShared: others may read and write. kSharedRead: others may read but not write.
enum class Share { kShared, kSharedRead };

struct Opened {
  int handle = 0;  // never 0 on success
  OsError error = OsError::kNone;
  int osCode = 0;  // errno or GetLastError()
};

// Opens a file; creation (kReadWriteCreate) never truncates. New files get read and write
// permissions reduced by the process umask and then by umask (POSIX only): the mask can only
// narrow what the process allows.
Opened openFile(const std::string& path, Access access, Share share, unsigned umask = 0);

struct IoResult {
  long long bytes = 0;  // -1 on failure
  OsError error = OsError::kNone;
  int osCode = 0;
};
IoResult readFile(int handle, void* buffer, size_t length);
// The same at a file offset; the file position afterwards is unspecified.
IoResult readFileAt(int handle, void* buffer, size_t length, long long offset);
IoResult writeFileAt(int handle, const void* buffer, size_t length, long long offset);
IoResult writeFile(int handle, const void* buffer, size_t length);
bool closeFile(int handle);

enum class Whence { kSet, kCurrent, kEnd };
// New position, or -1.
long long seekFile(int handle, long long offset, Whence whence);
// Size of the open file, or -1.
long long fileSize(int handle);
bool truncateFile(int handle, long long size);
// Win32: flushes the handle's buffers; POSIX: synchronises the whole system.
bool flushFile(int handle);

// Takes an exclusive advisory lock on a byte range without waiting; false when another process
// holds a conflicting lock. POSIX: fcntl F_SETLK. Win32: LockFileEx (sharing modes do the
// rest there).
bool tryLockRange(int handle, long long offset, long long length);
bool unlockRange(int handle, long long offset, long long length);
// True when path still names the file open as handle, not a file created in its place after
// the open one was deleted (POSIX: same device and inode). Win32: an open file cannot be
// deleted there, so it is always true.
bool isSameFile(int handle, const std::string& path);

bool deleteFile(const std::string& path);
// Plain OS rename; fails when the target exists on Win32.
bool moveFile(const std::string& from, const std::string& to);
// Gives the file at from the name to in one step, only when no file has that name (POSIX: a hard
// link, then from is removed; Win32: a move that never replaces). False, with from left as it
// was, when to exists or the system refuses.
bool publishNew(const std::string& from, const std::string& to);
// Gives the file at from the name to in one step, replacing a file of that name: a reader sees
// the old file or the new one, never neither (POSIX: rename; Win32: a replacing move, written
// through). False, with both left as they were, when the system refuses.
bool replaceFile(const std::string& from, const std::string& to);
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

// What a directory entry is, by the entry itself: a symbolic link (or a Win32 reparse point) is
// kOther, whatever it points to, and so is a device, a pipe or a socket.
enum class FileKind { kMissing, kRegular, kDirectory, kOther };
struct FileStatus {
  FileKind kind = FileKind::kMissing;
  long long size = 0;  // bytes, for a regular file
};
FileStatus fileStatus(const std::string& path);
// The names of every entry of a directory (files, directories, links alike; not "." and ".."),
// in the order the system gives them; empty when it cannot be read.
std::vector<std::string> directoryEntries(const std::string& directory);
// Removes an empty directory; false when it is not empty or the system refuses.
bool removeDirectory(const std::string& path);
// Bytes free for this process on the file system holding path; -1 when unknown.
long long freeSpace(const std::string& path);
// True when path does not depend on the current directory (POSIX: starts with '/'; Win32: a
// drive letter and a separator, or two separators).
bool isAbsolutePath(const std::string& path);

// Creates one directory: 0 on success (also when it already exists; its permissions are then
// left as they are), -1 on failure. A new directory gets all permissions reduced by the process
// umask and then by umask (POSIX only), never more than the process umask allows.
int makeDirectory(const std::string& path, unsigned umask);

// Gives the file at to the permissions, owner and group of the file at from (POSIX; an owner
// the process may not give is left as it is). False when from cannot be read or the permissions
// cannot be set. Win32: nothing to copy, always true.
bool copyFileMode(const std::string& from, const std::string& to);
// The file a path finally names: a symbolic link (also one in a chain of links) is followed to
// its target, a relative target taken from the link's directory; any other path comes back as it
// is. Empty when a link cannot be read or the chain does not end (POSIX). Win32: the path itself.
std::string resolveSymlinks(const std::string& path);

// Win32: switch to the drive of path (false when that fails); POSIX: always true.
bool changeDrive(char drive);
std::string currentDirectory();
bool changeDirectory(const std::string& path);

// The open directory stream (POSIX) or search handle (Win32) of one directory search; closed
// when the search ends, by findClose or the next findFirst, or when its entry goes away.
// Copying an entry copies the record it found, not the search: the copy holds none, and
// findNext on it finds nothing.
class SearchHandle {
 public:
  SearchHandle() = default;
  SearchHandle(const SearchHandle&) noexcept {}
  SearchHandle& operator=(const SearchHandle& other) noexcept {
    if (this != &other) reset();
    return *this;
  }
  SearchHandle(SearchHandle&& other) noexcept : native_(std::exchange(other.native_, nullptr)) {}
  SearchHandle& operator=(SearchHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.native_, nullptr));
    return *this;
  }
  ~SearchHandle() { reset(); }  // closes quietly
  void* get() const { return native_; }
  bool isOpen() const { return native_ != nullptr; }
  void* release() { return std::exchange(native_, nullptr); }
  // Closes the search held (if any) and takes native, which may be nullptr.
  void reset(void* native = nullptr);

 private:
  void* native_ = nullptr;
};

// One directory search. The entry's fields follow the DOS find record.
struct FindEntry {
  uint8_t attribute = 0;
  uint16_t time = 0, date = 0;  // DOS time and date of the last write
  uint32_t size = 0;
  std::string name;
  // Search state, owned by the platform layer.
  std::string directory;
  std::string pattern;
  SearchHandle search;
};
// 0 while an entry is returned; non-zero when there is none or on error. Only plain files are
// returned (no directories), matched case-insensitively against "*"/"?" patterns. An entry that
// vanishes or cannot be read while the search runs is left out, and the search goes on. The
// directory stays open from findFirst until the search finds nothing more or findClose.
int findFirst(const std::string& pattern, FindEntry& entry);
int findNext(FindEntry& entry);
void findClose(FindEntry& entry);

// DOS date and time of the open file's last modification;
// false on failure.
bool getFileTime(int handle, uint16_t& date, uint16_t& time);

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int weekday = 0;  // 0 = Sunday
};
LocalTime localNow();
// Seconds since 1970 (UTC).
long long unixNow();

// Runs a program found along the command search path with argv (argv[0] is the program) and
// waits: the exit status 0-255; -1 when it cannot be started or was ended by a signal;
// -10 when the wait failed; -11 when the wait was interrupted.
int runChild(const std::vector<std::string>& argv);
// What else a child program is given: the directory it runs in (empty: ours) and the largest
// file it may write, in bytes (0: no limit; POSIX only, where a larger write ends the child).
struct ChildOptions {
  std::string workingDirectory;
  long long fileSizeLimit = 0;
};
// The same as runChild, with the options; -1 also when the working directory cannot be entered.
int runChildWith(const std::vector<std::string>& argv, const ChildOptions& options);
// The command interpreter and its switch: SHELL or "/bin/sh" with "-c"; COMSPEC or
// "CMD.EXE" with "/C".
std::vector<std::string> shellCommand(const std::string& commandLine);
// Quotes one value for the command interpreter so that none of its characters changes the
// command.
std::string quoteForShell(const std::string& value);

// Sends standard output and standard error to the null device and back.
void silenceConsole();
void restoreConsole();
// Writes to standard output unbuffered by any text-mode translation.
void consoleWrite(const char* data, size_t length);
void setConsoleTitle(const char* title);

// Raises the limit of open file handles towards atLeast as far as the system allows; returns
// how many handles the process may now hold open.
int raiseHandleLimit(int atLeast);

void sleepMillis(unsigned milliseconds);

const char* nullDevice();   // "/dev/null" or "NUL"
char pathSeparator();       // '/' or '\\'
bool isPathSeparator(char c);  // POSIX: '/'; Win32: '\\', '/' and ':'
// Whether file names that differ only in the case of letters name the same file: Win32 yes.
bool fileNamesIgnoreCase();
// The fixed tail of the version text: "LNX" or "W32".
const char* platformTag();

}  // namespace quendal::platform
