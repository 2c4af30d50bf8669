// Running the external archivers: unpacking inbound bundles and adding packets to outbound
// bundles, with the command line built from the archiver's template in compress.cfg.
#include "toss/archives.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "platform/platform.h"

namespace quendal {

namespace {

constexpr size_t kSignatureRead = ArchiverEntry::kSignatureLength;  // bytes read per record
constexpr size_t kListFileChunk = 4096;

// The bytes at the signature position of one record; empty when the position lies outside the
// file. A negative offset counts from the end: -2 reads from 3 bytes before it.
std::string readSignatureBytes(RunState& run, const FileHandle& file, long long size,
                               int32_t offset) {
  const long long at = offset >= 0 ? offset : size + offset - 1;
  if (at < 0 || at >= size) return {};
  checkedSeek(run, file, at, platform::Whence::kSet);
  std::array<char, kSignatureRead> bytes{};
  const size_t got = checkedRead(run, file, bytes.data(), bytes.size());
  return std::string(bytes.data(), got);
}

// The separators of the words of an archiver command line.
bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Splits text at white space (blanks and line ends).
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isWhiteSpace(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The whole text of a small file; empty when it cannot be opened.
std::string readWholeFile(RunState& run, const std::string& path) {
  FileHandle file = openWait(run, path, OpenMode::kRead);
  std::string text;
  if (!file.isOpen()) return text;
  std::array<char, kListFileChunk> chunk;
  for (;;) {
    const size_t got = checkedRead(run, file, chunk.data(), chunk.size());
    if (got == 0) break;
    text.append(chunk.data(), got);
  }
  checkedClose(run, file);
  return text;
}

// Where the file name of path starts.
size_t fileNameStart(const std::string& path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (platform::isPathSeparator(path[i])) start = i + 1;
  return start;
}

// The position of the "." that starts the extension of path's file name, or npos.
size_t extensionDot(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < fileNameStart(path)) return std::string::npos;
  return dot;
}

// Sends the console to the null device while an archiver runs, and back however the scope ends.
class SilencedConsole {
 public:
  explicit SilencedConsole(bool silence) : silenced_(silence) {
    if (silenced_) platform::silenceConsole();
  }
  ~SilencedConsole() {
    if (silenced_) platform::restoreConsole();
  }
  SilencedConsole(const SilencedConsole&) = delete;
  SilencedConsole& operator=(const SilencedConsole&) = delete;

 private:
  bool silenced_;
};

int runWords(const std::vector<std::string>& argv) {
  // An empty template runs nothing; through the shell it would "succeed" and the input would
  // be deleted unprocessed.
  if (argv.empty()) return -1;
  return platform::runChild(argv);
}

}  // namespace

int archiverForBundle(RunState& run, const std::vector<ArchiverEntry>& archivers,
                      const std::string& bundle) {
  FileHandle file = openWait(run, bundle, OpenMode::kRead);
  if (!file.isOpen()) return -1;
  const long long size = fileLength(run, file);
  int found = -1;
  for (size_t i = 0; i < archivers.size() && found < 0; ++i) {
    const ArchiverEntry& a = archivers[i];
    const size_t n = a.signatureSize();
    // A definition without a signature cannot be told from any other file.
    if (n == 0) continue;
    const std::string bytes = readSignatureBytes(run, file, size, a.signatureOffset);
    if (bytes.size() >= n && std::memcmp(bytes.data(), a.signature.data(), n) == 0)
      found = static_cast<int>(i);
  }
  checkedClose(run, file);
  return found;
}

int archiverForPacker(const std::vector<ArchiverEntry>& archivers, std::string_view packer) {
  for (size_t i = 0; i < archivers.size(); ++i) {
    const std::string& name = archivers[i].name;
    if (sameTextNoCase(name, packer)) return static_cast<int>(i);
  }
  return -1;
}

ArchiverCommand buildArchiverCommand(std::string_view templ, bool viaShell,
                                     const ArchiverMacros& macros) {
  ArchiverCommand command;
  std::vector<std::string> words;
  bool fileSeen = false;
  size_t i = 0;
  while (i < templ.size()) {
    while (i < templ.size() && isSpaceOrTab(templ[i])) ++i;
    if (i >= templ.size()) break;
    std::string word, plain;  // plain: the word with its values unquoted
    bool holdsFiles = false;
    for (; i < templ.size() && !isSpaceOrTab(templ[i]); ++i) {
      const char c = templ[i];
      const char next = i + 1 < templ.size() ? foldUpper(templ[i + 1]) : '\0';
      const std::string* value = nullptr;
      if (c == '%' && next == 'A') value = &macros.bundle;
      if (c == '%' && next == 'F') value = &macros.files;
      if (c == '%' && next == 'P') value = &macros.workDir;
      if (value == nullptr) {
        word += c;
        plain += c;
        continue;
      }
      holdsFiles |= next == 'F';
      word += viaShell ? platform::quoteForShell(*value) : *value;
      plain += *value;
      ++i;
    }
    if (holdsFiles && !fileSeen) {
      fileSeen = true;
      command.fileArgument = plain;
    }
    words.push_back(std::move(word));
  }
  if (words.empty()) return command;
  if (!viaShell) {
    command.argv = std::move(words);
    return command;
  }
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  command.argv = platform::shellCommand(line);
  return command;
}

std::string listFileName(const std::string& fileArgument) {
  const size_t dot = fileArgument.rfind('.');
  if (dot == std::string::npos) return {};
  return fileArgument.substr(0, dot + 1) + "ouf";
}

std::string withExtensionLetter(const std::string& path, char letter) {
  const size_t dot = extensionDot(path);
  if (dot == std::string::npos || dot + 1 >= path.size()) return {};
  std::string name = path;
  name[dot + 1] = letter;
  return name;
}

std::string withExtension(const std::string& path, std::string_view extension) {
  const size_t dot = extensionDot(path);
  if (dot == std::string::npos) return {};
  return path.substr(0, dot + 1) + std::string(extension);
}

std::string freeName(const std::string& wanted) {
  if (wanted.empty() || !platform::fileExists(wanted)) return wanted;
  std::string name = wanted;
  for (char c : std::string_view("0123456789abcdefghijklmnopqrstuvwxyz")) {
    name.back() = c;
    if (!platform::fileExists(name)) return name;
  }
  return {};
}

std::string workDirectory(const RunState& run) {
  std::string dir = run.settings.WorkDir.empty() ? run.programDir : run.settings.WorkDir;
  // Appended rather than assigned: g++ 12 -O3 warns falsely (-Wrestrict) on assigning ".".
  if (dir.empty()) dir += '.';
  addSeparator(dir);
  return dir;
}

namespace {

// The archiver chosen for a run and its command, with the console and log lines shown before it
// runs; nullopt (reported) when no archiver fits.
struct ChosenCommand {
  ArchiverMacros macros;
  std::string templ;
  bool viaShell = false;
};

std::optional<ChosenCommand> chooseCommand(RunState& run, const std::string& bundle,
                                           const std::string& files, ArchiverMode mode,
                                           const PackInfo& pack, const std::string& directory) {
  const bool unpacking = mode == ArchiverMode::kUnpack;
  const std::vector<ArchiverEntry> archivers = loadArchivers(run);
  const int index = unpacking ? archiverForBundle(run, archivers, bundle)
                              : archiverForPacker(archivers, pack.packer);
  if (index < 0) {
    setLogLine(run, "??? Unknown archive type - %s",
               unpacking ? bundle.c_str() : pack.packer.c_str());
    writeLog(run, true, 1);
    consolePrint(run, run.logLine + "\r\n");
    return std::nullopt;
  }
  ChosenCommand chosen;
  const ArchiverEntry& archiver = archivers[static_cast<size_t>(index)];
  chosen.templ = unpacking ? archiver.extractCommand : archiver.addCommand;
  chosen.viaShell = (unpacking ? archiver.extractViaShell : archiver.addViaShell) != 0;
  chosen.macros = ArchiverMacros{bundle, files, directory};

  // What the console and the log show.
  const FtnAddress& link = pack.link;
  if (run.settings.QuietArc || run.quiet) {
    if (unpacking)
      consolePrintf(run, "Decompressing archive %s\r\n", bundle.c_str());
    else
      consolePrintf(run, "Compressing %lu bytes for %u:%u/%u.%u\r\n",
                    static_cast<unsigned long>(pack.size), link.zone, link.net, link.node,
                    link.point);
  }
  if (unpacking)
    logf(run, 2, "Un%sing %s", archiver.name.c_str(), bundle.c_str());
  else
    logf(run, 2, "%sing %lu bytes for %u:%u/%u.%u", archiver.name.c_str(),
         static_cast<unsigned long>(pack.size), link.zone, link.net, link.node, link.point);
  return chosen;
}

// path as seen from any current directory.
std::string absolute(const std::string& path) {
  // A Win32 path from the root of the current drive ("\\work\\u") stays where it is when the
  // directory changes on that drive.
  if (path.empty() || platform::isAbsolutePath(path) || platform::isPathSeparator(path[0]))
    return path;
  std::string whole = platform::currentDirectory();
  addSeparator(whole);
  return whole + path;
}

}  // namespace

void reportFailedInput(RunState& run, const std::string& input, int code, bool renamed) {
  setLogLine(run,
             renamed ? "??? Rename of file %s (Archiver's error %X)"
                     : "??? Rename of file %s (Archiver's error %X) fails",
             input.c_str(), static_cast<unsigned>(code));
  writeLog(run, true, 1);
  if (!run.quiet) consolePrint(run, run.logLine + "\r\n");
}

int unpackBundle(RunState& run, const std::string& bundle, const std::string& directory) {
  // The archiver runs in the directory, so that not even a template without %P writes elsewhere;
  // the paths it is given must not depend on ours.
  std::string target = absolute(directory);
  addSeparator(target);
  const std::string from = absolute(bundle);
  const auto chosen =
      chooseCommand(run, bundle, std::string(kPacketMask), ArchiverMode::kUnpack, {}, target);
  if (!chosen) return kArchiverNotRun;
  ArchiverMacros macros = chosen->macros;
  macros.bundle = from;
  const ArchiverCommand command = buildArchiverCommand(chosen->templ, chosen->viaShell, macros);
  if (command.argv.empty()) return -1;
  const SilencedConsole silenced(run.settings.QuietArc || run.quiet);
  return platform::runChildWith(command.argv, {target, kUnpackFileLimit});
}

int runArchiver(RunState& run, const std::string& bundle, const std::string& files,
                const PackInfo& pack) {
  if (pack.size <= 0) return kArchiverNotRun;
  const auto chosen =
      chooseCommand(run, bundle, files, ArchiverMode::kPack, pack, workDirectory(run));
  if (!chosen) return kArchiverNotRun;
  ArchiverMacros macros = chosen->macros;
  const std::string& templ = chosen->templ;
  const bool viaShell = chosen->viaShell;
  const ArchiverCommand command = buildArchiverCommand(templ, viaShell, macros);

  int code = 0;
  const std::string listFile = listFileName(command.fileArgument);
  {
    const SilencedConsole silenced(run.settings.QuietArc || run.quiet);
    code = runWords(command.argv);
    // The list file names more files to add, one run each.
    if (!listFile.empty() && platform::fileExists(listFile)) {
      for (const std::string& word : wordsOf(readWholeFile(run, listFile))) {
        macros.files = word;
        runWords(buildArchiverCommand(templ, viaShell, macros).argv);
      }
    }
  }

  // A failed packet is set aside, so that it is not taken again automatically. A file that
  // already has the new name is never replaced.
  if (code != 0) {
    std::string target = withExtension(files, "out");
    if (platform::fileExists(target)) target.clear();
    const bool renamed = !target.empty() && renameFile(run, files, target) == 0;
    reportFailedInput(run, files, code, renamed);
    return code;
  }

  // Done with the packet, but only once its bundle is there: an archiver that reports success
  // without making the bundle loses nothing.
  if (!platform::fileExists(bundle)) return code;
  platform::deleteFile(files);
  if (!listFile.empty()) platform::deleteFile(listFile);
  return code;
}

}  // namespace quendal
