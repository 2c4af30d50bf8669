// The posting file reader.
#include "manager/qendpost.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "driver/control.h"
#include "driver/linereader.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"

namespace quendal {
namespace {

// Caps applied by resize or copyToken: names 35, subjects 71, tear line and origin 80 characters.
constexpr size_t kNameLength = 35;
constexpr size_t kSubjectLength = 71;
constexpr size_t kLineTextLength = 80;
// Only the first 4,096 bytes of a file are checked for control characters.
constexpr size_t kInspectedBytes = 4096;

// The order must match kKeywords, because keywordOf casts an index into a Keyword. kNone, the
// tenth value, has no word.
enum class Keyword { kWhen, kArea, kFrom, kTo, kSubj, kFlags, kTearLine, kOrigin, kText, kNone };

constexpr std::array<std::string_view, 9> kKeywords = {
    "When", "Area", "From", "To", "Subj", "Flags", "TearLine", "Origin", "Text"};

// Compared ignoring case over the keyword's length, first match wins ("Subject" is "Subj").
Keyword keywordOf(std::string_view token) {
  // Table order settles keywords that share a start: "Tomorrow" is To and "Textfile" is Text,
  // since each keyword is compared over its own length.
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    if (isEqualNoCasePrefix(token, kKeywords[i], kKeywords[i].size())) {
      return static_cast<Keyword>(i);
    }
  }
  return Keyword::kNone;
}

// A Flags word gives either an attribute bit or, when attribute is 0, a FLAGS kludge word.
struct FlagWord {
  std::string_view word;
  uint16_t attribute;       // 0: a word of the FLAGS control line
  std::string_view kludge;  // the word written there
};
// Table order settles an abbreviation that fits several words: "A" is Att, not Arq, and "K" is
// K/S, not KFS.
constexpr std::array<FlagWord, 13> kFlagWords = {{
    {"Pvt", 0x0001, ""},
    {"Cra", 0x0002, ""},
    {"Att", 0x0010, ""},
    {"K/S", 0x0080, ""},
    {"Hld", 0x0200, ""},
    {"Dir", 0, "DIR"},
    {"Frq", 0x0800, ""},
    {"Rrq", 0x1000, ""},
    {"Arq", 0x4000, ""},
    {"Urq", 0x8000, ""},
    {"IMM", 0, "IMM"},
    {"KFS", 0, "KFS"},
    {"TFS", 0, "TFS"},
}};

// Each token is compared with the leading part of each word ("P" and "Pvt" both give Private).
void applyFlag(std::string_view token, PostEntry& entry) {
  if (token.empty()) return;
  for (const FlagWord& flag : kFlagWords) {
    // A token longer than the word cannot be a leading part of it, so "Private" matches nothing.
    if (token.size() > flag.word.size()) continue;
    if (!isEqualNoCasePrefix(token, flag.word, token.size())) continue;
    if (flag.attribute != 0) {
      entry.attributes |= flag.attribute;
    } else if (std::find(entry.flagWords.begin(), entry.flagWords.end(), flag.kludge) ==
               entry.flagWords.end()) {
      entry.flagWords.emplace_back(flag.kludge);
    }
    // Only the first matching word counts. A token that matches none is ignored without a message.
    return;
  }
}

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};

bool namesWeekday(std::string_view word, unsigned weekday) {
  // A number names a weekday modulo 7, with 0 as Sunday: "8" is Monday and "7" is Sunday.
  if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
    return static_cast<unsigned>(readNumber(word)) % 7 == weekday;
  }
  // A name needs at least three letters, and only the first three are compared: "monday" is Mon
  // and "Mo" is nothing.
  return word.size() >= 3 && isEqualNoCasePrefix(word, kDayNames[weekday], 3);
}

// An address token counts only when it is a valid address (zone not 0).
std::optional<FtnAddress> validAddress(std::string_view token) {
  if (token.empty()) return std::nullopt;
  // The token is parsed against an empty context address. A zone of 0, as for "not-an-address",
  // means no address.
  FtnAddress context;
  const FtnAddress address = parseAddress(token, context);
  if (address.zone == 0) return std::nullopt;
  return address;
}

// "Origin": the quoted text, or the rest of the line from the token on.
std::string originText(const LineReader& in, std::string_view rest) {
  // rest was taken before the quoted token was read, so it still holds the whole remainder of the
  // line.
  std::string text(rest);
  if (!text.empty() && text.front() == '"') {
    // For a quoted origin only the quoted text is kept: "\"Quoted origin\" and more" gives "Quoted
    // origin".
    text = std::string(in.token());
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // Cut to 80 characters after the line end is stripped.
  if (text.size() > kLineTextLength) text.resize(kLineTextLength);
  return text;
}

// The entry being assembled while the lines of the file are read.
struct Assembly {
  bool enabled = false;  // a "When" line (or, in the report, an "Area" line) made it due
  bool started = false;  // an "Area" line started its message
  PostEntry entry;
};

// Applies one line of the posting file to job, and appends the entry to due when its "Text" line
// completes a due, started entry. in.lineNumber() must be the current line; the caller advances it
// after each call.
void readLine(RunState& run, LineReader& in, PostMode mode, PostDay today, Assembly& job,
              std::vector<PostEntry>& due) {
  const std::string_view first = in.nextToken();
  // Blank lines and lines that start with ';' are comments.
  if (first.empty() || first.front() == ';') return;
  const Keyword keyword = keywordOf(first);
  PostEntry& entry = job.entry;
  switch (keyword) {
    case Keyword::kWhen: {
      if (mode == PostMode::kCreatedAreas) return;
      std::vector<std::string> words;
      while (in.moreTokens()) {
        const std::string_view word = in.nextToken();
        if (word.empty()) break;
        words.emplace_back(word);
      }
      // A later "When" overrides an earlier one, even after the entry's "Area" has started.
      job.enabled = isScheduledToday(words, mode, today);
      return;
    }
    case Keyword::kArea:
      // In the report every "Area" line makes its entry due, so no "When" line is needed there.
      if (mode == PostMode::kCreatedAreas) job.enabled = true;
      if (!job.enabled) return;
      // An "Area" line clears the entry, so fields given before it are dropped. Only a due entry
      // is started, so an "Area" before its "When" starts nothing.
      entry = PostEntry{};
      entry.areaTag = std::string(in.nextToken());
      // A blank tag leaves the entry unstarted; its "Text" line then logs it and skips it.
      job.started = !entry.areaTag.empty();
      return;
    case Keyword::kFrom:
      // Header lines are taken even while no entry is due; the next "Area" or "Text" line discards
      // them.
      entry.fromName = std::string(in.nextToken());
      if (entry.fromName.size() > kNameLength) entry.fromName.resize(kNameLength);
      entry.fromAddress = validAddress(in.nextToken());
      return;
    case Keyword::kTo: {
      PostRecipient to;
      // Moves to the name, which copyToken then takes, cut to kNameLength.
      in.nextToken();
      to.name = in.copyToken(kNameLength);
      // An address that does not parse leaves the recipient without one, but the recipient is
      // still added.
      to.address = validAddress(in.nextToken());
      entry.recipients.push_back(std::move(to));
      return;
    }
    case Keyword::kSubj:
      in.nextToken();
      entry.subject = in.copyToken(kSubjectLength);
      return;
    case Keyword::kFlags:
      while (in.moreTokens()) {
        const std::string_view token = in.nextToken();
        // An empty token ends the list of flags.
        if (token.empty()) break;
        applyFlag(token, entry);
      }
      return;
    case Keyword::kTearLine:
      in.nextToken();
      entry.tearLine = in.copyToken(kLineTextLength);
      return;
    case Keyword::kOrigin: {
      const std::string_view rest = in.restOfLine();
      in.nextToken();
      entry.origin = originText(in, rest);
      return;
    }
    case Keyword::kText: {
      // A "Text" line ends its entry whether or not the entry is due: the fields of an entry
      // that was switched off must not be posted with the text of a later one.
      if (!job.enabled) {
        job = Assembly{};
        return;
      }
      entry.textPath = std::string(in.nextToken());
      const std::string_view option = in.nextToken();
      // Any option that starts with "Kill" in any case, such as "KILL" or "Killed", marks the text
      // for deletion; any other option leaves the text in place.
      entry.killText = option.size() >= 4 && isEqualNoCasePrefix(option, "Kill", 4);
      // The number of the "Text" line names the entry in the post note.
      entry.line = in.lineNumber();
      if (job.started && !entry.textPath.empty()) {
        due.push_back(std::move(entry));
      } else {
        logf(run, 2, "POST: entry ending in line %u of %s has no area or no text file; skipped",
             in.lineNumber(), in.fileName().c_str());
      }
      job = Assembly{};
      return;
    }
    case Keyword::kNone:
      // The line is reported and skipped, and the entry being assembled goes on.
      consolePrintf(run, "Incorrect keyword %.*s in %s (line %u)\r\n",
                    static_cast<int>(first.size()), first.data(), in.fileName().c_str(),
                    in.lineNumber());
      return;
  }
}

}  // namespace

PostFileProblem inspectPostFile(RunCore& run, const FileHandle& file) {
  // The checks run in this order: missing, empty, huge, then content. A file over the limit is
  // refused without being read.
  if (!file.isOpen()) return PostFileProblem::kMissing;
  const long long size = fileLength(run, file);
  if (size == 0) return PostFileProblem::kEmpty;
  if (size > kMaxPostFileSize) return PostFileProblem::kHuge;
  std::string head(std::min<long long>(size, kInspectedBytes), '\0');
  // Trimmed to what the read returned, so a short read checks only those bytes.
  head.resize(checkedReadAt(run, file, head.data(), head.size(), 0));
  // Returns to the start so that the caller's LineReader reads from the first byte.
  checkedSeek(run, file, 0, platform::Whence::kSet);
  size_t control = 0;
  for (const char c : head) {
    const auto byte = static_cast<unsigned char>(c);
    // One NUL in the inspected head marks the file as binary at once. A NUL past the first 4,096
    // bytes is not seen.
    if (byte == 0) return PostFileProblem::kBinary;
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r' &&
        byte != 0x01 && byte != 0x1A) {
      ++control;
    }
  }
  // More than one control character in eight makes the file binary: 7 controls in a 23-byte file
  // give 56 > 23, binary, while 512 in 4,096 bytes give exactly 4,096, still text.
  if (control * 8 > head.size()) return PostFileProblem::kBinary;
  return PostFileProblem::kNone;
}

const char* describePostFileProblem(PostFileProblem problem) {
  switch (problem) {
    case PostFileProblem::kNone: return "is usable";
    case PostFileProblem::kMissing: return "is missing";
    case PostFileProblem::kEmpty: return "is empty";
    case PostFileProblem::kBinary: return "is not a text file";
    case PostFileProblem::kHuge: return "is larger than 1 MiB";
  }
  // Reached only for a value outside the enum.
  return "is unusable";
}

bool isScheduledToday(const std::vector<std::string>& words, PostMode mode, PostDay today) {
  if (words.empty()) return false;
  const std::string_view schedule = words.front();
  // "Daily", in any case, is due in every mode; kDailyOnly then refuses every other schedule.
  if (isEqualNoCase(schedule, "Daily")) return true;
  if (mode == PostMode::kDailyOnly) return false;
  const bool weekly = isEqualNoCase(schedule, "Weekly");
  const bool monthly = isEqualNoCase(schedule, "Monthly");
  // An unknown schedule word, such as "Yearly", is never due.
  if (!weekly && !monthly) return false;
  // The first matching word makes the entry due. "Weekly" or "Monthly" with no words after it is
  // never due.
  for (size_t i = 1; i < words.size(); ++i) {
    if (weekly && namesWeekday(words[i], today.weekday)) return true;
    // A Monthly word must start with a digit and equal the day of the month exactly; unlike
    // weekdays, it is not taken modulo anything.
    if (monthly && !words[i].empty() && words[i][0] >= '0' && words[i][0] <= '9' &&
        static_cast<unsigned>(readNumber(words[i])) == today.monthDay) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<PostEntry>> readPostingFile(RunState& run, const std::string& path,
                                                      PostMode mode, PostDay today) {
  FileHandle file = openWait(run, path, OpenMode::kRead);
  // A file that could not be opened shows up here as kMissing.
  const PostFileProblem problem = inspectPostFile(run, file);
  if (problem != PostFileProblem::kNone) {
    logf(run, 2, "POST: posting file %s %s; nothing posted", path.c_str(),
         describePostFileProblem(problem));
    return std::nullopt;
  }
  std::vector<PostEntry> due;
  Assembly job;
  LineReader in(run, file, path, 1024);
  // readChunk fills the reader's buffer and nextLine walks its lines. The line number moves on
  // after each line, so readLine sees 1 for the first line.
  while (in.readChunk()) {
    while (in.nextLine()) {
      readLine(run, in, mode, today, job, due);
      in.advanceLineNumber();
    }
  }
  checkedClose(run, file);
  // Empty, not nullopt, when the file is usable but nothing in it is due.
  return due;
}

}  // namespace quendal
