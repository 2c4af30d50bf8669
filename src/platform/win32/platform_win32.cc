// Win32 implementation of the platform layer: the C runtime's low-level file I/O with sharing
// modes, the Win32 directory search and file times, and synchronous child programs.
#include <windows.h>
// After <windows.h>:
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quendal::platform {
namespace {

// The console streams start in text mode, where the C runtime turns every "\n" written into
// "\r\n". The program writes its own CR LF line ends, which would then come out as CR CR LF, so
// stdout is switched to binary mode before main() runs; main() itself holds no platform code.
const bool kStdoutIsBinary = [] { return _setmode(_fileno(stdout), _O_BINARY) != -1; }();

// The largest count one _read or _write takes.
constexpr size_t kMaxChunk = 1u << 30;

OsError classifyErrno(int code) {
  switch (code) {
    case ENOENT:
      return OsError::kNotFound;
    case EACCES:
      return OsError::kInUse;
    case EMFILE:
    case ENFILE:
      return OsError::kTooManyFiles;
    case ENOSPC:
      return OsError::kDiskFull;
    default:
      return OsError::kOther;
  }
}

OsError classify(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return OsError::kNotFound;
    // Another program holds the file: its sharing mode or a lock denies us, or it is being
    // deleted (which also reports "access denied").
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
      return OsError::kInUse;
    case ERROR_TOO_MANY_OPEN_FILES:
      return OsError::kTooManyFiles;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return OsError::kDiskFull;
    default:
      return OsError::kOther;
  }
}

// The OS code of the last failed C runtime call. The runtime leaves _doserrno at 0 when the
// failure is its own (a full descriptor table is EMFILE with no OS error behind it); errno
// then tells what happened.
struct LastError {
  OsError error;
  int osCode;
};
LastError lastError() {
  const unsigned long os = _doserrno;
  if (os != 0) return {classify(os), static_cast<int>(os)};
  return {classifyErrno(errno), errno};
}

void clearLastError() {
  _doserrno = 0;
  errno = 0;
}

HANDLE osHandle(int handle) { return reinterpret_cast<HANDLE>(_get_osfhandle(handle)); }

// Keeps our files out of the console descriptors 0-2 (so a file handle is never 0, and a
// closed stdout never makes a file of ours receive console output). _dup hands out the lowest
// free descriptor, so this recurses until the copy lands above 2.
int moveAboveConsole(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  const int moved = moveAboveConsole(_dup(fd));
  _close(fd);
  // _dup makes the copy inheritable; child programs must not get our files.
  if (moved >= 0) SetHandleInformation(osHandle(moved), HANDLE_FLAG_INHERIT, 0);
  return moved;
}

// DOS date and time of a file time in UTC, in local time as the system sees it now.
bool dosStampOf(const FILETIME& utc, uint16_t& date, uint16_t& time) {
  FILETIME local;
  WORD d = 0, t = 0;
  // Years before 1980 have no DOS date; FileTimeToDosDateTime fails for them.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &d, &t)) {
    date = time = 0;
    return false;
  }
  date = d;
  time = t;
  return true;
}

// The DOS search with attribute 0 finds neither directories nor hidden or system files.
bool isPlainFile(const WIN32_FIND_DATAA& data) {
  constexpr DWORD kSkipped =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  return (data.dwFileAttributes & kSkipped) == 0;
}

// Walks the search from the record in data on; 0 with the entry filled, or 3 when the search
// has no further file (its handle is then released, so a forgotten findClose leaks nothing).
int searchOn(FindEntry& entry, WIN32_FIND_DATAA& data) {
  const HANDLE search = static_cast<HANDLE>(entry.search.get());
  do {
    if (!isPlainFile(data)) continue;
    entry.attribute = static_cast<uint8_t>(data.dwFileAttributes & 0x3F);  // the DOS bits
    dosStampOf(data.ftLastWriteTime, entry.date, entry.time);
    entry.size = data.nFileSizeHigh != 0 ? 0xFFFFFFFFu : data.nFileSizeLow;
    entry.name = data.cFileName;
    return 0;
  } while (FindNextFileA(search, &data));
  findClose(entry);
  return 3;
}

bool equalNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return i == a.size() && b[i] == '\0';
}

const char* commandInterpreter() {
  const char* comspec = std::getenv("COMSPEC");
  return comspec && *comspec ? comspec : "CMD.EXE";
}

bool isCommandInterpreter(const std::string& program) {
  if (equalNoCase(program, commandInterpreter())) return true;
  const size_t cut = program.find_last_of("\\/:");
  const std::string base = cut == std::string::npos ? program : program.substr(cut + 1);
  return equalNoCase(base, "cmd.exe") || equalNoCase(base, "cmd");
}

// Windows passes a child one command line, and the child's C runtime splits it into words:
// blanks separate words unless inside '"'; backslashes are literal except before a '"', where
// 2n backslashes and '"' give n backslashes and a quote mark, and 2n+1 backslashes and '"' give
// n backslashes and a literal '"'. So a word is quoted when it holds a blank, a tab or a
// quote, and the backslashes before an inner quote or before the closing quote are doubled.
std::string quoteArgument(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

// The program name is split off by simpler rules (up to the next blank, or within quotes, with
// no backslash escapes); a path cannot hold a quote.
std::string quoteProgram(const std::string& program) {
  if (!program.empty() && program.find_first_of(" \t") == std::string::npos) return program;
  return "\"" + program + "\"";
}

// The program a bare name starts, looked up in _spawnvp's order: the current directory, then
// each directory of PATH, each with the name as given or, without an extension, with .com,
// .exe, .bat and .cmd. Wine's _spawnvp fails every second search along PATH, so the search is
// done here and the found path handed to _spawnv. A name with a directory, or one that is not
// found, is returned unchanged.
std::string findProgram(const std::string& name) {
  if (name.find_first_of("\\/:") != std::string::npos) return name;
  std::vector<std::string> directories = {"."};
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    const size_t end = std::min(rest.find(';'), rest.size());
    std::string directory(rest.substr(0, end));
    directory.erase(std::remove(directory.begin(), directory.end(), '"'), directory.end());
    if (!directory.empty()) directories.push_back(directory);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const bool hasExtension = name.find('.') != std::string::npos;
  for (const std::string& directory : directories) {
    for (const char* extension : {"", ".com", ".exe", ".bat", ".cmd"}) {
      if (hasExtension != (*extension == '\0')) continue;
      const std::string candidate = directory + "\\" + name + extension;
      const DWORD attributes = GetFileAttributesA(candidate.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return candidate;
    }
  }
  return name;
}

struct SavedConsole {
  int out = -1;
  int err = -1;
};
SavedConsole& savedConsole() {
  static SavedConsole saved;
  return saved;
}

}  // namespace

Opened openFile(const std::string& path, Access access, Share share, unsigned /*umask*/) {
  // Binary mode: no CR LF translation and no ^Z end of file. Not inherited: the archivers we
  // start must not keep our files open (nor their sharing modes) behind our back.
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (access) {
    case Access::kRead:
      flags |= _O_RDONLY;
      break;
    case Access::kReadWrite:
      flags |= _O_RDWR;
      break;
    case Access::kReadWriteCreate:
      flags |= _O_RDWR | _O_CREAT;  // never _O_TRUNC
      break;
  }
  const int sharing = share == Share::kShared ? _SH_DENYNO : _SH_DENYWR;
  int fd = -1;
  clearLastError();
  if (_sopen_s(&fd, path.c_str(), flags, sharing, _S_IREAD | _S_IWRITE) != 0 || fd < 0) {
    const LastError e = lastError();
    // Opening a directory reports "access denied" too; that is no file being in use, and
    // waiting for it would never end.
    if (e.error == OsError::kInUse && isDirectory(path)) return {0, OsError::kOther, e.osCode};
    return {0, e.error, e.osCode};
  }
  clearLastError();
  fd = moveAboveConsole(fd);
  if (fd < 0) {
    const LastError e = lastError();
    return {0, e.error, e.osCode};
  }
  return {fd, OsError::kNone, 0};
}

IoResult readFile(int handle, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const unsigned chunk = static_cast<unsigned>(std::min(length - done, kMaxChunk));
    clearLastError();
    const int n = _read(handle, static_cast<char*>(buffer) + done, chunk);
    if (n < 0) {
      const LastError e = lastError();
      return {-1, e.error, e.osCode};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {static_cast<long long>(done), OsError::kNone, 0};
}

IoResult readFileAt(int handle, void* buffer, size_t length, long long offset) {
  if (seekFile(handle, offset, Whence::kSet) < 0) {
    const LastError e = lastError();
    return {-1, e.error, e.osCode};
  }
  return readFile(handle, buffer, length);
}

IoResult writeFile(int handle, const void* buffer, size_t length);

IoResult writeFileAt(int handle, const void* buffer, size_t length, long long offset) {
  if (seekFile(handle, offset, Whence::kSet) < 0) {
    const LastError e = lastError();
    return {-1, e.error, e.osCode};
  }
  return writeFile(handle, buffer, length);
}

IoResult writeFile(int handle, const void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const unsigned chunk = static_cast<unsigned>(std::min(length - done, kMaxChunk));
    clearLastError();
    const int n = _write(handle, static_cast<const char*>(buffer) + done, chunk);
    if (n < 0) {
      const int os = static_cast<int>(_doserrno);
      // A full disk is a short write, not a failed one; the runtime reports ENOSPC with no OS
      // error when the system accepted no byte.
      if (errno == ENOSPC || os == ERROR_DISK_FULL || os == ERROR_HANDLE_DISK_FULL) break;
      // Another program's lock on the range, or a handle without write access.
      if (os == ERROR_ACCESS_DENIED || os == ERROR_LOCK_VIOLATION)
        return {-1, OsError::kAccessDenied, os};
      const LastError e = lastError();
      return {-1, e.error, e.osCode};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {static_cast<long long>(done), OsError::kNone, 0};
}

bool closeFile(int handle) { return _close(handle) == 0; }

long long seekFile(int handle, long long offset, Whence whence) {
  const int w = whence == Whence::kSet       ? SEEK_SET
                : whence == Whence::kCurrent ? SEEK_CUR
                                             : SEEK_END;
  return _lseeki64(handle, offset, w);
}

long long fileSize(int handle) { return _filelengthi64(handle); }

// _chsize_s leaves the file position where it was.
bool truncateFile(int handle, long long size) { return _chsize_s(handle, size) == 0; }

// _commit is FlushFileBuffers on the file's handle.
bool flushFile(int handle) { return _commit(handle) == 0; }

// Win32 locks are mandatory and belong to the handle: a locked range cannot be written (or read)
// through any other handle, also one of this process.
bool tryLockRange(int handle, long long offset, long long length) {
  const HANDLE h = osHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    static_cast<DWORD>(length),
                    static_cast<DWORD>(static_cast<unsigned long long>(length) >> 32), &at) != 0;
}

bool unlockRange(int handle, long long offset, long long length) {
  const HANDLE h = osHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
  return UnlockFileEx(h, 0, static_cast<DWORD>(length),
                      static_cast<DWORD>(static_cast<unsigned long long>(length) >> 32), &at) != 0;
}

// Our opens do not allow deleting or renaming the file while it is open, so the answer is
// nearly always yes; comparing the volume and file index makes it exact all the same. The
// path is opened without access rights, which no sharing mode of another program refuses.
bool isSameFile(int handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION open, named;
  const HANDLE h = osHandle(handle);
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &open)) return false;
  const HANDLE other =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(other, &named) != 0;
  CloseHandle(other);
  return known && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
}

bool deleteFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool moveFile(const std::string& from, const std::string& to) {
  return MoveFileA(from.c_str(), to.c_str()) != 0;
}

bool publishNew(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         0;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileStatus fileStatus(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return {};
  const DWORD attributes = data.dwFileAttributes;
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return {FileKind::kOther, 0};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {FileKind::kDirectory, 0};
  const long long size =
      (static_cast<long long>(data.nFileSizeHigh) << 32) | static_cast<long long>(data.nFileSizeLow);
  return {FileKind::kRegular, size};
}

std::vector<std::string> directoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  std::string pattern = directory;
  if (!pattern.empty() && !isPathSeparator(pattern.back())) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA data;
  const HANDLE search = FindFirstFileA(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &data));
  FindClose(search);
  return names;
}

bool removeDirectory(const std::string& path) { return _rmdir(path.c_str()) == 0; }

long long freeSpace(const std::string& path) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) return -1;
  return static_cast<long long>(available.QuadPart);
}

bool isAbsolutePath(const std::string& path) {
  if (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1])) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// There is no permission mask on Win32.
int makeDirectory(const std::string& path, unsigned /*umask*/) {
  return _mkdir(path.c_str()) == 0 ? 0 : -1;
}

// No POSIX permissions or owners to copy; the ACL a new file inherits from its directory is
// the one the old file had in the same directory.
bool copyFileMode(const std::string& /*from*/, const std::string& /*to*/) { return true; }

// Symbolic links are not followed by the program on Win32.
std::string resolveSymlinks(const std::string& path) { return path; }

bool changeDrive(char drive) {
  const int letter = std::toupper(static_cast<unsigned char>(drive));
  if (letter < 'A' || letter > 'Z') return false;
  return _chdrive(letter - 'A' + 1) == 0;
}

std::string currentDirectory() {
  char buf[4096];
  return _getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Also switches the current drive when path names one.
bool changeDirectory(const std::string& path) { return _chdir(path.c_str()) == 0; }

void SearchHandle::reset(void* native) {
  if (native_ != nullptr) FindClose(static_cast<HANDLE>(native_));
  native_ = native;
}

int findFirst(const std::string& pattern, FindEntry& entry) {
  findClose(entry);
  WIN32_FIND_DATAA data;
  const HANDLE search = FindFirstFileA(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_PATH_NOT_FOUND ? 2 : 3;
  entry.pattern = pattern;
  entry.search.reset(search);
  return searchOn(entry, data);
}

int findNext(FindEntry& entry) {
  if (!entry.search.isOpen()) return 1;
  WIN32_FIND_DATAA data;
  if (!FindNextFileA(static_cast<HANDLE>(entry.search.get()), &data)) {
    findClose(entry);
    return 3;
  }
  return searchOn(entry, data);
}

void findClose(FindEntry& entry) {
  entry.search.reset();
  entry.pattern.clear();
}

bool getFileTime(int handle, uint16_t& date, uint16_t& time) {
  const HANDLE h = osHandle(handle);
  FILETIME written;
  if (h == INVALID_HANDLE_VALUE || !GetFileTime(h, nullptr, nullptr, &written)) return false;
  return dosStampOf(written, date, time);
}

LocalTime localNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wDayOfWeek};
}

long long unixNow() { return static_cast<long long>(std::time(nullptr)); }

int runChild(const std::vector<std::string>& argv) { return runChildWith(argv, ChildOptions{}); }

// The child inherits our current directory, so it is changed around the spawn; there is no
// file size limit for a child here.
int runChildWith(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return -1;
  if (!options.workingDirectory.empty()) {
    const std::string ours = currentDirectory();
    // The program is found from here, before the directory changes.
    std::vector<std::string> words = argv;
    words[0] = findProgram(argv[0]);
    // A path relative to here (".\\x.exe", "tools\\x.exe") is made whole; one from the root of
    // the drive ("\\tools\\x.exe", as a search path may hold it) stays as it is.
    const bool rooted = words[0][0] == '\\' || words[0][0] == '/';
    if (!isAbsolutePath(words[0]) && !rooted &&
        words[0].find_first_of("\\/:") != std::string::npos)
      words[0] = ours + "\\" + words[0];
    if (ours.empty() || _chdir(options.workingDirectory.c_str()) != 0) return -1;
    const int code = runChildWith(words, ChildOptions{{}, options.fileSizeLimit});
    _chdir(ours.c_str());
    return code;
  }
  // _spawnvp joins the words with blanks and does no quoting of its own.
  std::vector<std::string> words;
  words.push_back(quoteProgram(argv[0]));
  const size_t n = argv.size();
  // CMD.EXE does not split its command line as the C runtime does: the text after /C is one
  // command of its own, which must reach it unchanged. /S makes CMD strip exactly the first
  // and the last quote of that text, so it goes in one pair of quotes, whatever it holds.
  const bool forInterpreter =
      n >= 3 && equalNoCase(argv[n - 2], "/C") && isCommandInterpreter(argv[0]);
  for (size_t i = 1; i < n; ++i) {
    if (forInterpreter && i == n - 1)
      words.push_back("\"" + argv[i] + "\"");
    else
      words.push_back(quoteArgument(argv[i]));
  }
  std::vector<const char*> args;
  for (const auto& w : words) args.push_back(w.c_str());
  args.push_back(nullptr);
  // The child shares our console; what we buffered must come out first.
  std::fflush(stdout);
  std::fflush(stderr);
  return static_cast<int>(_spawnv(_P_WAIT, findProgram(argv[0]).c_str(), args.data()));
}

std::vector<std::string> shellCommand(const std::string& commandLine) {
  // /S: see runChild. /V:OFF: "!" must stay literal even where the registry turns delayed
  // expansion on.
  return {commandInterpreter(), "/S", "/V:OFF", "/C", commandLine};
}

// What CMD.EXE does with a command line, and what a pair of double quotes protects:
// - It first replaces %NAME% with the value of the variable NAME, inside quotes as well as
//   outside; an undefined NAME is left as it is (on the command line, unlike in batch files).
//   So each '%' of the value is put outside the quotes, directly followed by the reopening
//   quote: any name CMD could read between two of our percent signs starts with '"', and no
//   variable has such a name. The child's runtime joins "a"%"b" back into a%b.
// - Then it splits commands at & | < > ( ) and treats ^ as an escape, but only outside quotes;
//   between quotes all of them are plain characters. A '"' in the value would end the quotes
//   and expose the rest; there is no escape for it inside quotes, and carets outside them are
//   not handled alike by every CMD, so quote marks are left out. They cannot occur in Win32
//   file names, and neither can CR and LF, which would end the command: they are left out too.
// - "!NAME!" is expanded only with delayed expansion, which shellCommand turns off.
// The quoted text must also come out right for the child's runtime, which reads backslashes
// before a quote as escapes: those are doubled before every closing quote.
std::string quoteForShell(const std::string& value) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"' || c == '\r' || c == '\n') continue;
    if (c == '%') {
      out.append(2 * backslashes, '\\');
      out += "\"%\"";
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

void silenceConsole() {
  std::fflush(stdout);
  std::fflush(stderr);
  SavedConsole& saved = savedConsole();
  if (saved.out >= 0 || saved.err >= 0) return;
  saved.out = _dup(1);
  saved.err = _dup(2);
  int nul = -1;
  if (_sopen_s(&nul, "NUL", _O_WRONLY | _O_BINARY, _SH_DENYNO, 0) == 0 && nul >= 0) {
    // For descriptors 0-2 _dup2 also sets the process's standard handle, so child programs
    // that ask the system for their output handle get NUL as well.
    _dup2(nul, 1);
    _dup2(nul, 2);
    _close(nul);
  }
}

void restoreConsole() {
  SavedConsole& saved = savedConsole();
  if (saved.out < 0 && saved.err < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved.out >= 0) {
    _dup2(saved.out, 1);
    _close(saved.out);
  }
  if (saved.err >= 0) {
    _dup2(saved.err, 2);
    _close(saved.err);
  }
  saved = SavedConsole{};
}

void consoleWrite(const char* data, size_t length) {
  std::fwrite(data, 1, length, stdout);
  std::fflush(stdout);
}

void setConsoleTitle(const char* title) { SetConsoleTitleA(title); }

// The C runtime starts with 512 stdio streams at most; this raises that ceiling. Its table of
// low-level handles holds 2048.
int raiseHandleLimit(int atLeast) {
  const int wanted = std::min(atLeast, 2048);
  if (_getmaxstdio() < wanted) _setmaxstdio(wanted);
  return std::min(std::max(_getmaxstdio(), 512), wanted);
}

void sleepMillis(unsigned milliseconds) { Sleep(milliseconds); }

const char* nullDevice() { return "NUL"; }
char pathSeparator() { return '\\'; }
bool isPathSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }
bool fileNamesIgnoreCase() { return true; }
const char* platformTag() { return "W32"; }

}  // namespace quendal::platform
