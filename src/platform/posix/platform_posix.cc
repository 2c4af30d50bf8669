// POSIX implementation of the platform layer, with an emulation of the DOS directory search.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace quendal::platform {
namespace {

// Maps an errno value to the platform error kinds; any code not listed becomes kOther, and callers
// keep the raw errno next to the kind.
OsError classify(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return OsError::kNotFound;
    // No sharing modes here: "in use" can only show up as EACCES.
    case EACCES:
    case EPERM:
    case EAGAIN:
      return OsError::kInUse;
    case EMFILE:
    case ENFILE:
      return OsError::kTooManyFiles;
    case ENOSPC:
    case EDQUOT:
      return OsError::kDiskFull;
    default:
      return OsError::kOther;
  }
}

// Keeps our files out of the console descriptors 0-2.
int moveAboveConsole(int fd) {
  // A descriptor already at 3 or above is returned untouched.
  if (fd >= 3) return fd;
  // F_DUPFD_CLOEXEC hands out the lowest free descriptor that is 3 or above, with close-on-exec
  // set so child programs do not inherit it; on failure it gives -1.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  // errno is restored after close so that a failed fcntl still reaches the caller's classify call
  // with its own code.
  errno = saved;
  return moved;
}

void printError(const char* what) { std::perror(what); }

// Every letter becomes "[Aa]" so that fnmatch ignores case.
std::string caseFreePattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      char buf[8];
      // For example "a.Z" becomes "[Aa].[Zz]"; characters that are not letters are copied as they
      // are.
      std::snprintf(buf, sizeof buf, "[%c%c]", std::toupper(u), std::tolower(u));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void dosStampOf(time_t t, uint16_t& date, uint16_t& time) {
  // Local standard time: the zone offset is subtracted, daylight saving is not applied.
  tzset();
  time_t local = t - timezone;
  struct tm tm;
  gmtime_r(&local, &tm);
  int year = tm.tm_year + 1900 - 1980;
  if (year < 0) year = 0;
  // Packs the DOS fields as year bits 9-15, month bits 5-8 and day bits 0-4. For example, 44 years
  // past 1980, month 3 and day 15 give 44*512 + 3*32 + 15 = 22639.
  date = static_cast<uint16_t>(year * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
  // Packs hours, minutes and two-second units, so 14:30:46 gives 14*2048 + 30*32 + 23 = 29655.
  time = static_cast<uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
}

// What the error printer reports, naming the call that met the failure.
struct SearchMessages {
  const char* open;
  const char* fstat;
  const char* close;
  const char* closedir;
};
constexpr SearchMessages kFindFirstMessages = {
    "open/_dos_findfirst error", "fstat error/_dos_findfirst", "close/_dos_findfirst error",
    "closedir/_dos_findfirst error"};
constexpr SearchMessages kFindNextMessages = {
    "open/_dos_findnext error", "fstat error/_dos_findnext", "close/_dos_findnext error",
    "closedir/_dos_findnext error"};

// Reads on in the directory the search holds open: 0 with the entry filled, or 3 when no
// further file matches (the directory is then closed). The directory stays open between calls
// because a position from telldir need not mean anything to another stream of the same
// directory. Each matching entry is opened, relative to that directory, for its status; one
// that cannot be opened or read (it vanished after it was listed, or it is a dangling link) is
// left out so that it cannot hide the files after it.
int searchOn(FindEntry& entry, const SearchMessages& messages) {
  DIR* dir = static_cast<DIR*>(entry.search.get());
  while (struct dirent* d = readdir(dir)) {
    // With flags 0, "*" also matches names that start with a dot, such as "." and "..". Those are
    // directories and are dropped below.
    if (fnmatch(entry.pattern.c_str(), d->d_name, 0) != 0) continue;
    // O_NONBLOCK keeps an open of a FIFO that has no writer from blocking the search.
    const int fd = ::openat(dirfd(dir), d->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      printError(messages.open);
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      printError(messages.fstat);
      ::close(fd);
      continue;
    }
    // Directories are never reported, matching a DOS search with attribute 0.
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      continue;
    }
    entry.attribute = 0;
    entry.size = static_cast<uint32_t>(st.st_size);
    dosStampOf(st.st_mtime, entry.date, entry.time);
    entry.name = d->d_name;
    if (::close(fd) != 0) printError(messages.close);
    return 0;
  }
  // The DIR is released from the handle before closedir, so the handle is empty afterwards and
  // will not close it a second time.
  if (closedir(static_cast<DIR*>(entry.search.release())) != 0) printError(messages.closedir);
  return 3;
}

// Copies of descriptors 1 and 2 made by silenceConsole. The value -1 means the console is not
// silenced.
int savedStdout = -1, savedStderr = -1;

}  // namespace

// The share mode is ignored because POSIX opens have no sharing modes. Without O_TRUNC,
// kReadWriteCreate keeps the contents of an existing file.
Opened openFile(const std::string& path, Access access, Share /*share*/, unsigned umask) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::kRead:
      flags |= O_RDONLY;
      break;
    case Access::kReadWrite:
      flags |= O_RDWR;
      break;
    case Access::kReadWriteCreate:
      flags |= O_RDWR | O_CREAT;
      break;
  }
  // The new file's mode is 0666 without the caller's umask bits, and the process umask is applied
  // by open as well.
  int fd = ::open(path.c_str(), flags, 0666 & ~umask);
  // A failed move closes the original descriptor and yields -1, so the code below reports fcntl's
  // errno.
  if (fd >= 0) fd = moveAboveConsole(fd);
  if (fd < 0) {
    int code = errno;
    // A failure always returns handle 0 together with the classified kind and the raw errno.
    return {0, classify(code), code};
  }
  // A path naming a directory opens read-only on POSIX; callers expect a file.
  struct stat st;
  // If fstat itself fails, the descriptor is still returned as opened.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return {0, OsError::kOther, EISDIR};
  }
  return {fd, OsError::kNone, 0};
}

namespace {

// Reads or writes length bytes at offset, or at the file position when offset is negative,
// going on after interrupted and partial calls.
IoResult readBytes(int handle, void* buffer, size_t length, long long offset) {
  size_t done = 0;
  while (done < length) {
    char* at = static_cast<char*>(buffer) + done;
    // With an offset, pread reads at offset + done without moving the file position. For example,
    // offset 100 after 40 bytes reads from 140.
    const ssize_t n =
        offset < 0 ? ::read(handle, at, length - done)
                   : ::pread(handle, at, length - done,
                             static_cast<off_t>(offset + static_cast<long long>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return {-1, classify(code), code};
    }
    // End of file ends the loop, so the count returned can be shorter than length without any
    // error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {static_cast<long long>(done), OsError::kNone, 0};
}

IoResult writeBytes(int handle, const void* buffer, size_t length, long long offset) {
  size_t done = 0;
  while (done < length) {
    const char* at = static_cast<const char*>(buffer) + done;
    const ssize_t n =
        offset < 0 ? ::write(handle, at, length - done)
                   : ::pwrite(handle, at, length - done,
                              static_cast<off_t>(offset + static_cast<long long>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      // A full disk is a short write, not a failed one.
      if (code == ENOSPC || code == EDQUOT || code == EFBIG) break;
      // On this path, a permission error counts as access denied, where classify would report it
      // as in use.
      if (code == EACCES || code == EPERM) return {-1, OsError::kAccessDenied, code};
      return {-1, classify(code), code};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {static_cast<long long>(done), OsError::kNone, 0};
}

}  // namespace

IoResult readFile(int handle, void* buffer, size_t length) {
  return readBytes(handle, buffer, length, -1);
}

IoResult readFileAt(int handle, void* buffer, size_t length, long long offset) {
  return readBytes(handle, buffer, length, offset);
}

IoResult writeFileAt(int handle, const void* buffer, size_t length, long long offset) {
  return writeBytes(handle, buffer, length, offset);
}

IoResult writeFile(int handle, const void* buffer, size_t length) {
  return writeBytes(handle, buffer, length, -1);
}

bool closeFile(int handle) { return ::close(handle) == 0; }

long long seekFile(int handle, long long offset, Whence whence) {
  int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  // lseek gives -1 on failure, which is passed through unchanged.
  return static_cast<long long>(::lseek(handle, static_cast<off_t>(offset), w));
}

long long fileSize(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool truncateFile(int handle, long long size) {
  return ::ftruncate(handle, static_cast<off_t>(size)) == 0;
}

bool flushFile(int /*handle*/) {
  ::sync();
  return true;
}

// fcntl record locks are advisory and owned by the process. F_SETLK returns at once instead of
// waiting, a length of 0 extends the lock to the end of the file, and closing any descriptor of
// the file drops all of the process's locks on it.
bool tryLockRange(int handle, long long offset, long long length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return fcntl(handle, F_SETLK, &fl) == 0;
}

bool unlockRange(int handle, long long offset, long long length) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return fcntl(handle, F_SETLK, &fl) == 0;
}

bool isSameFile(int handle, const std::string& path) {
  struct stat open, named;
  // stat follows symbolic links, so a link to the open file also counts as the same file.
  return fstat(handle, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool deleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool moveFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool publishNew(const std::string& from, const std::string& to) {
  // link fails when the name in to already exists, so an existing file is never replaced. The
  // unlink result is not checked: true is returned once the new name exists.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool replaceFile(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step.
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileStatus fileStatus(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is reported as kOther.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {FileKind::kRegular, static_cast<long long>(st.st_size)};
  if (S_ISDIR(st.st_mode)) return {FileKind::kDirectory, 0};
  return {FileKind::kOther, 0};
}

std::vector<std::string> directoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  // A directory that cannot be opened yields the same empty list as an empty directory. Names come
  // in readdir order, unsorted.
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool removeDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

long long freeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks available to unprivileged processes. For example, 1000 blocks of
  // f_frsize 4096 give 4096000 bytes.
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

int makeDirectory(const std::string& path, unsigned umask) {
  // mkdir applies the process umask to the mode; nothing widens it afterwards.
  const mode_t mode = 0777 & ~static_cast<mode_t>(umask);
  // An existing path is accepted here, but the isDirectory check then fails it when the path names
  // something other than a directory.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return -1;
  return isDirectory(path) ? 0 : -1;
}

bool copyFileMode(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return false;
  // The owner first: chown may clear set-id bits, which the chmod then restores. A process that
  // may not give the file away keeps it as its own (the group is tried alone then).
  if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0) {
    const int groupOnly = ::chown(to.c_str(), static_cast<uid_t>(-1), st.st_gid);
    static_cast<void>(groupOnly);  // a group the process is not in stays the process's own
  }
  // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type bits.
  return ::chmod(to.c_str(), st.st_mode & 07777) == 0;
}

std::string resolveSymlinks(const std::string& path) {
  std::string current = path;
  // Following stops after 40 links, and an empty string is returned, so a cycle of links cannot
  // loop forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    // An empty string is also returned when readlink fails or when the target would fill the whole
    // 4096-byte buffer.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::string();
    target.resize(static_cast<size_t>(n));
    if (target[0] != '/') {
      const size_t slash = current.rfind('/');
      // A relative target is taken from the link's directory, so the link "/a/b/l" pointing to "c"
      // gives "/a/b/c". Without a slash, the target stays relative to the current directory.
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return std::string();
}

// There are no drive letters here, so every drive counts as changed.
bool changeDrive(char) { return true; }

std::string currentDirectory() {
  char buf[4096];
  // Failure, including a path longer than the buffer, gives an empty string.
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool changeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

void SearchHandle::reset(void* native) {
  // Any directory stream already held is closed before the new one is stored.
  if (native_ != nullptr) closedir(static_cast<DIR*>(native_));
  native_ = native;
}

int findFirst(const std::string& pattern, FindEntry& entry) {
  // A search left open by an earlier call on the same entry is closed first.
  findClose(entry);
  const size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return 1;
  entry.directory = pattern.substr(0, slash);
  // Appended rather than assigned: g++ 12 -O3 warns falsely (-Wrestrict) on assigning "/".
  if (entry.directory.empty()) entry.directory += '/';
  // Matching ignores case here even though fileNamesIgnoreCase reports false.
  entry.pattern = caseFreePattern(pattern.substr(slash + 1));
  DIR* dir = opendir(entry.directory.c_str());
  if (!dir) {
    if (errno != ENOENT) printError("opendir/_dos_findfirst error");
    return 2;
  }
  entry.search.reset(dir);
  return searchOn(entry, kFindFirstMessages);
}

int findNext(FindEntry& entry) {
  // This also returns 1 after a search has ended with 3, because searchOn has already released the
  // stream by then.
  if (!entry.search.isOpen()) return 1;
  return searchOn(entry, kFindNextMessages);
}

void findClose(FindEntry& entry) {
  DIR* dir = static_cast<DIR*>(entry.search.release());
  if (dir != nullptr && closedir(dir) != 0) printError("closedir/_dos_findclose error");
  entry.directory.clear();
  entry.pattern.clear();
}

bool getFileTime(int handle, uint16_t& date, uint16_t& time) {
  struct stat st;
  if (fstat(handle, &st) != 0) {
    printError("fstat/_dos_getftime error");
    return false;
  }
  dosStampOf(st.st_mtime, date, time);
  return true;
}

LocalTime localNow() {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // The month runs 1-12 and the weekday 0-6 from Sunday, as given by tm.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min,         tm.tm_sec,      tm.tm_wday};
}

long long unixNow() { return static_cast<long long>(::time(nullptr)); }

int runChild(const std::vector<std::string>& argv) { return runChildWith(argv, ChildOptions{}); }

int runChildWith(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return -1;
  // A program named by a relative path is found from here, before the child changes directory.
  std::string program = argv[0];
  // Only relative paths that contain a slash are rebased. A bare name is left for execvp's PATH
  // search, and "bin/zip" run from "/w" becomes "/w/bin/zip".
  if (!options.workingDirectory.empty() && !isAbsolutePath(program) &&
      program.find('/') != std::string::npos)
    program = currentDirectory() + "/" + program;
  std::vector<char*> args;
  // execvp takes non-const pointers. The strings in argv and program outlive the exec call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = program.data();
  args.push_back(nullptr);
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
      _exit(127);
    if (options.fileSizeLimit > 0) {
      // The soft and hard limits are both set to the same value, and the result of setrlimit is
      // not checked.
      const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                         static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    // An interrupted wait returns -11 and any other wait failure returns -10. Death by a signal, a
    // failed fork and an empty argv all return -1.
    if (r < 0 && errno == EINTR) return -11;
    if (r < 0) return -10;
  }
  if (WIFSIGNALED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> shellCommand(const std::string& commandLine) {
  const char* shell = std::getenv("SHELL");
  // The user's SHELL is used when it is set and not empty, otherwise /bin/sh.
  return {shell && *shell ? shell : "/bin/sh", "-c", commandLine};
}

std::string quoteForShell(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

void silenceConsole() {
  std::fflush(stdout);
  std::fflush(stderr);
  // A second call keeps the first saved copies. Calls do not nest, so one restoreConsole undoes
  // them all.
  if (savedStdout >= 0) return;
  savedStdout = dup(1);
  savedStderr = dup(2);
  int nul = ::open("/dev/null", O_WRONLY);
  if (nul >= 0) {
    dup2(nul, 1);
    dup2(nul, 2);
    ::close(nul);
  }
}

void restoreConsole() {
  if (savedStdout < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedStdout, 1);
  dup2(savedStderr, 2);
  ::close(savedStdout);
  ::close(savedStderr);
  // Resetting both to -1 lets a later silenceConsole save the console again.
  savedStdout = savedStderr = -1;
}

void consoleWrite(const char* data, size_t length) {
  std::fwrite(data, 1, length, stdout);
  std::fflush(stdout);
}

void setConsoleTitle(const char*) {}

int raiseHandleLimit(int atLeast) {
  struct rlimit limit;
  // If the limit cannot be read, 256 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  const rlim_t wanted = static_cast<rlim_t>(atLeast);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t raised =
        limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    struct rlimit updated = limit;
    updated.rlim_cur = raised;
    if (::setrlimit(RLIMIT_NOFILE, &updated) == 0) limit.rlim_cur = raised;
  }
  // The result is the smaller of the current limit and atLeast. With a limit of 1024, a maximum of
  // 4096 and atLeast 2000, the limit is raised and 2000 is returned; if setrlimit fails, 1024 is
  // returned.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted) return atLeast;
  return static_cast<int>(limit.rlim_cur);
}

void sleepMillis(unsigned milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  // For example, 1500 ms gives 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // nanosleep writes the remaining time back into ts, so after a signal the sleep resumes for only
  // what is left.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const char* nullDevice() { return "/dev/null"; }
char pathSeparator() { return '/'; }
bool isPathSeparator(char c) { return c == '/'; }
bool fileNamesIgnoreCase() { return false; }
const char* platformTag() { return "LNX"; }

}  // namespace quendal::platform
