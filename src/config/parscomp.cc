// Archiver definitions: compress.cfg and the compiled archiver file (.cfc).
#include "config/parscomp.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/linereader.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "platform/platform.h"

namespace quendal {

namespace {

// Offsets of the 634-byte record.
constexpr size_t kNameAt = 0, kExtensionAt = 10, kAddCommandAt = 14, kExtractCommandAt = 315,
                 kSignatureAt = 616, kAddViaShellAt = 626, kExtractViaShellAt = 628,
                 kSignatureOffsetAt = 630;
// Each text field takes its length plus one terminator byte, so the offsets chain as follows: name
// 0–9, extension 10–13, Add 14–314, Extract 315–615, signature 616–625, the two shell flags
// 626–629, and the offset 630–633.
static_assert(kExtensionAt == kNameAt + ArchiverEntry::kNameLength + 1);
static_assert(kAddCommandAt == kExtensionAt + ArchiverEntry::kExtensionLength + 1);
static_assert(kExtractCommandAt == kAddCommandAt + ArchiverEntry::kCommandLength + 1);
static_assert(kSignatureAt == kExtractCommandAt + ArchiverEntry::kCommandLength + 1);
static_assert(kAddViaShellAt == kSignatureAt + ArchiverEntry::kSignatureLength);
static_assert(kSignatureOffsetAt + 4 == ArchiverEntry::kSize);

constexpr size_t kChunkSize = 4096;  // the archiver file is read like the main file
// Tokens shown in an "Incorrect keyword" message are cut to this many characters.
constexpr size_t kShownTokenLength = 512;

// The values from kArchiver to kEnd follow the order of the first seven slots of the table, so
// slot i maps to Keyword(i + 1).
enum class Keyword {
  kNone,
  kArchiver,
  kExtension,
  kIdent,
  kAdd,
  kExtract,
  kView,
  kEnd,
  kOwnWord,
  kForeignWord,
  kLastForeignWord,  // the last word of the table
};

// The keyword table in search order: a keyword matches when the token begins with it.
struct KeywordTable {
  // Slot 7 holds the own platform word and slots 8–10 the other words in order. For example, with
  // own word "LNX" they are W32, DOS and OS2, and OS2 is the last word. The bound check keeps only
  // three when the own word is none of the four.
  explicit KeywordTable(std::string_view ownWord) {
    words_[7] = ownWord;
    size_t at = 8;
    for (std::string_view word : {"W32", "DOS", "OS2", "LNX"})
      if (word != ownWord && at < words_.size()) words_[at++] = word;
  }

  // The first match in table order wins, ignoring case. The token may be longer than the word
  // ("extensions" gives kExtension) but not shorter ("Ad" gives kNone). Empty slots are skipped.
  Keyword lookUp(std::string_view token) const {
    for (size_t i = 0; i < words_.size(); ++i) {
      const std::string_view word = words_[i];
      if (word.empty() || token.size() < word.size()) continue;
      if (!isEqualNoCasePrefix(token, word, word.size())) continue;
      if (i < 7) return static_cast<Keyword>(i + 1);
      if (i == 7) return Keyword::kOwnWord;
      return i + 1 == words_.size() ? Keyword::kLastForeignWord : Keyword::kForeignWord;
    }
    return Keyword::kNone;
  }

 private:
  std::array<std::string_view, 11> words_ = {"Archiver", "Extension", "Ident", "Add",
                                             "Extract",  "View",      "End"};
};

bool isForeignWord(Keyword k) {
  return k == Keyword::kForeignWord || k == Keyword::kLastForeignWord;
}

void reportIncorrectKeyword(RunState& run, std::string_view token, unsigned line) {
  // An empty token (a blank line) is not reported. The message names the Compress setting as
  // written, while the warnings of takeCommand and takeIdent name the reader's file.
  if (token.empty()) return;
  const std::string shown(token.substr(0, kShownTokenLength));
  consolePrintf(run, "Incorrect keyword \"%s\" in %s (line %d)\r\n", shown.c_str(),
                run.settings.Compress.c_str(), static_cast<int>(line));
}

// Creates or opens the .cfc file with shared access, waiting while another program holds it
// (openWaiting).
FileHandle openArchiverFile(RunState& run, const std::string& name) {
  // A newly created file gets run.settings.Umask.
  return openWaiting(run, name, [&] {
    return platform::openFile(name, platform::Access::kReadWriteCreate, platform::Share::kShared,
                              run.settings.Umask);
  });
}

// The definition being read and the marks that give own lines precedence over foreign ones.
struct Definition {
  // Lives across all lines of the file. The two marks are set by own or plain Add and Extract
  // lines and are cleared only by an Archiver line.
  ArchiverEntry entry;
  bool addOwn = false, extractOwn = false;
};

// True when the first "." at or after the program name lies inside it and starts ".cmd" or
// ".bat": such a program is run through the command shell.
bool namesShellScript(std::string_view command, size_t programLength) {
  // Only the first dot of the command counts. "pack -o x.bat" has its dot at 9, past the 4
  // characters of "pack", so it gives false. "c:\arc.d\pack.bat" also gives false, because its
  // first dot starts ".d\p".
  const size_t dot = command.find('.');
  if (dot == std::string_view::npos || dot >= programLength) return false;
  const std::string_view ext = command.substr(dot, 4);
  // Near the end of the text, substr may give fewer than four characters, which never match.
  return ext.size() == 4 && (isEqualNoCase(ext, ".cmd") || isEqualNoCase(ext, ".bat"));
}

// The rest of the line from the current token on, as written (an opening quote of the
// token included).
std::string_view commandFromToken(const LineReader& reader) {
  const std::string_view line = reader.line();
  const std::string_view token = reader.token();
  if (token.data() == nullptr) return {};  // no token: the line ends after the keyword
  // The command starts where the current token starts inside the line, moved back over an opening
  // quote so a quoted program keeps its quotes.
  size_t start = static_cast<size_t>(token.data() - line.data());
  if (start > 0 && line[start - 1] == '"') --start;
  return line.substr(start);
}

void takeCommand(RunState& run, LineReader& reader, bool foreign, const char* keyword,
                 std::string& command, uint16_t& viaShell, bool& ownMark) {
  // Moves to the program token before the precedence test, so commandFromToken and programEnd
  // refer to it.
  reader.nextToken();
  // Once an own or plain line has given this command, foreign lines are skipped. Before that, each
  // foreign line overwrites the last, so the last one wins.
  if (foreign && ownMark) return;
  const std::string_view text = commandFromToken(reader);
  // A line that is too long changes neither the command, nor the shell flag, nor the own mark.
  if (text.size() > ArchiverEntry::kCommandLength) {
    consolePrintf(run,
                  "WARNING! %s command longer than %u characters in %s (line %u), line "
                  "ignored\r\n",
                  keyword, static_cast<unsigned>(ArchiverEntry::kCommandLength),
                  reader.fileName().c_str(), reader.lineNumber());
    return;
  }
  command.assign(text);
  const std::string_view token = reader.token();
  // The offset of the end of the program token within the text, one more when the text starts at
  // an opening quote. It is 0 for a line with no command.
  const size_t programEnd =
      text.empty() ? 0 : static_cast<size_t>(token.data() - text.data()) + token.size();
  // The shell flag is only ever set, never cleared, so a later command without a script leaves an
  // earlier mark in place.
  if (namesShellScript(text, programEnd)) viaShell = 1;
  if (!foreign) ownMark = true;
}

void takeIdent(RunState& run, LineReader& reader, bool foreign, ArchiverEntry& entry) {
  const std::string_view token = reader.nextToken();
  // A foreign Ident line is taken only while the signature's first byte is zero, so the first
  // foreign signature stays. Own and plain lines always replace it.
  if (foreign && entry.signature[0] != 0) return;
  const size_t comma = token.find(',');
  if (comma == std::string_view::npos) {
    consolePrintf(run,
                  "WARNING! Ident without a comma between offset and signature in %s (line %u), "
                  "line ignored\r\n",
                  reader.fileName().c_str(), reader.lineNumber());
    return;
  }
  const int32_t offset = readNumber(token);
  std::string text(token.substr(comma + 1));
  // A blank after the comma ends the token: the signature is the next token.
  if (comma + 1 == token.size()) text = std::string(reader.nextToken());
  // The digit count is checked before anything is stored, so a rejected line keeps the earlier
  // offset and signature.
  if (text.size() > ArchiverEntry::kSignatureDigits) {
    consolePrintf(run,
                  "WARNING! Signature longer than %u hexadecimal digits in %s (line %u), line "
                  "ignored\r\n",
                  static_cast<unsigned>(ArchiverEntry::kSignatureDigits), reader.fileName().c_str(),
                  reader.lineNumber());
    return;
  }
  entry.signatureOffset = offset;
  // The zeroed field first holds the digit text, which hexToBytes turns into bytes in place. For
  // example, "abc" gives AB C0 and ten digits give five bytes, the rest staying zero.
  entry.signature.fill(0);
  std::memcpy(entry.signature.data(), text.data(), text.size());
  hexToBytes(reinterpret_cast<char*>(entry.signature.data()), text.size());
}

void appendRecord(RunState& run, const ArchiverEntry& entry) {
  std::array<uint8_t, ArchiverEntry::kSize> bytes;
  encodeArchiverEntry(entry, bytes);
  // Every record is appended at the current end of run.cfc, and the count follows the number of
  // records written.
  checkedSeek(run, run.cfc, 0, platform::Whence::kEnd);
  checkedWrite(run, run.cfc, bytes.data(), bytes.size());
  ++run.archivers.count;
}

void readLine(RunState& run, LineReader& reader, const KeywordTable& table, Definition& def) {
  std::string_view token = reader.nextToken();
  // A token starting with ';' makes the whole line a comment.
  if (!token.empty() && token.front() == ';') return;
  bool foreign = false;
  Keyword keyword = table.lookUp(token);
  // An own-word prefix is dropped, then a foreign one. A line "own foreign Add …" is therefore
  // read as a foreign line.
  if (keyword == Keyword::kOwnWord) {
    token = reader.nextToken();
    keyword = table.lookUp(token);
  }
  if (isForeignWord(keyword)) {
    foreign = true;
    token = reader.nextToken();
    keyword = table.lookUp(token);
  }
  ArchiverEntry& e = def.entry;
  switch (keyword) {
    case Keyword::kArchiver:
      // Archiver starts a fresh zeroed entry and clears the own marks. End does not reset
      // anything, so lines after End still change the same entry.
      e = ArchiverEntry{};
      def.addOwn = def.extractOwn = false;
      reader.nextToken();
      e.name = reader.copyToken(ArchiverEntry::kNameLength);
      break;
    case Keyword::kExtension:
      reader.nextToken();
      e.extension = reader.copyToken(ArchiverEntry::kExtensionLength);
      break;
    case Keyword::kIdent:
      takeIdent(run, reader, foreign, e);
      break;
    case Keyword::kAdd:
      takeCommand(run, reader, foreign, "Add", e.addCommand, e.addViaShell, def.addOwn);
      break;
    case Keyword::kExtract:
      takeCommand(run, reader, foreign, "Extract", e.extractCommand, e.extractViaShell,
                  def.extractOwn);
      break;
    case Keyword::kView:
      // View lines are accepted and ignored; the record has no field for them.
      break;
    case Keyword::kEnd:
      appendRecord(run, e);
      break;
    case Keyword::kOwnWord:
    case Keyword::kForeignWord:
    case Keyword::kLastForeignWord:
      // Two platform words in a row: the line is ignored; the own word and the last word of
      // the table are reported like an unknown keyword, the others are not.
      if (keyword != Keyword::kForeignWord) reportIncorrectKeyword(run, token, reader.lineNumber());
      break;
    case Keyword::kNone:
      reportIncorrectKeyword(run, token, reader.lineNumber());
      break;
  }
}

}  // namespace

size_t ArchiverEntry::signatureSize() const {
  // Counts bytes up to the first zero, or all ten when none is zero; "504b0304" gives 4.
  return static_cast<size_t>(std::find(signature.begin(), signature.end(), 0) - signature.begin());
}

void encodeArchiverEntry(const ArchiverEntry& entry, std::span<uint8_t, ArchiverEntry::kSize> out) {
  uint8_t* p = out.data();
  // Each text field's width includes its terminator byte, so even a full-length text leaves a zero
  // at the end of its field, and padding is zero. The numbers are stored little-endian, so an
  // offset of −2 is FE FF FF FF.
  putText(p + kNameAt, kExtensionAt - kNameAt, entry.name);
  putText(p + kExtensionAt, kAddCommandAt - kExtensionAt, entry.extension);
  putText(p + kAddCommandAt, kExtractCommandAt - kAddCommandAt, entry.addCommand);
  putText(p + kExtractCommandAt, kSignatureAt - kExtractCommandAt, entry.extractCommand);
  std::memcpy(p + kSignatureAt, entry.signature.data(), ArchiverEntry::kSignatureLength);
  putU16(p + kAddViaShellAt, entry.addViaShell);
  putU16(p + kExtractViaShellAt, entry.extractViaShell);
  putU32(p + kSignatureOffsetAt, static_cast<uint32_t>(entry.signatureOffset));
}

void decodeArchiverEntry(std::span<const uint8_t, ArchiverEntry::kSize> in, ArchiverEntry& entry) {
  const uint8_t* p = in.data();
  // The exact inverse of encodeArchiverEntry, field by field over the same offsets and widths.
  entry.name = getText(p + kNameAt, kExtensionAt - kNameAt);
  entry.extension = getText(p + kExtensionAt, kAddCommandAt - kExtensionAt);
  entry.addCommand = getText(p + kAddCommandAt, kExtractCommandAt - kAddCommandAt);
  entry.extractCommand = getText(p + kExtractCommandAt, kSignatureAt - kExtractCommandAt);
  std::memcpy(entry.signature.data(), p + kSignatureAt, ArchiverEntry::kSignatureLength);
  entry.addViaShell = getU16(p + kAddViaShellAt);
  entry.extractViaShell = getU16(p + kExtractViaShellAt);
  entry.signatureOffset = static_cast<int32_t>(getU32(p + kSignatureOffsetAt));
}

std::string archiverFileName(const RunState& run) {
  std::string name = run.cfaName;
  // "quendal.cfa" gives "quendal.cfc"; an empty name stays empty.
  if (!name.empty()) name.back() = 'c';
  return name;
}

void readArchiverFile(RunState& run) {
  const std::string cfcName = archiverFileName(run);
  run.cfc = openArchiverFile(run, cfcName);
  // The .cfc file is emptied and its count reset before the Compress file is read, so records of
  // an earlier run never remain. The handle stays open in run.cfc for loadArchivers.
  truncateFile(run, run.cfc, 0);
  checkedSeek(run, run.cfc, 0, platform::Whence::kSet);
  run.archivers.count = 0;

  const std::string name = resolveName(run, run.settings.Compress);
  FileHandle file = openWait(run, name, OpenMode::kReadMustExist);
  LineReader reader(run, file, name, kChunkSize);
  const KeywordTable table(platform::platformTag());
  Definition def;
  // The Compress file is read in chunks of kChunkSize. The line number advances after each line,
  // so reports name the line being read.
  while (reader.readChunk()) {
    while (reader.nextLine()) {
      readLine(run, reader, table, def);
      reader.advanceLineNumber();
    }
  }
  checkedClose(run, file);
}

std::vector<ArchiverEntry> loadArchivers(RunState& run) {
  std::vector<ArchiverEntry> entries;
  checkedSeek(run, run.cfc, 0, platform::Whence::kSet);
  std::array<uint8_t, ArchiverEntry::kSize> bytes;
  // Decodes whole 634-byte records from the start until a read comes up short; a partial record at
  // the end is dropped.
  while (checkedRead(run, run.cfc, bytes.data(), bytes.size()) == bytes.size()) {
    decodeArchiverEntry(bytes, entries.emplace_back());
  }
  return entries;
}

}  // namespace quendal
