// The posting file: entries that each describe one message (area, header fields, tear line,
// origin and a text file) with a schedule, read into memory before anything is posted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/address.h"

namespace quendal {

struct RunState;
struct RunCore;
class FileHandle;

// How a posting file is read. The Post command posts the entries its "When" lines make due
// today (kOnceADay and kForced alike; the once-a-day check is the caller's), kDailyOnly only the
// "Daily" ones; the created-areas report takes every entry that has an "Area" line and ignores
// "When".
enum class PostMode { kOnceADay, kForced, kDailyOnly, kCreatedAreas };

// The day the schedule is checked against.
struct PostDay {
  unsigned weekday = 0;   // 0 = Sunday
  unsigned monthDay = 1;  // 1-31
};

// One "To" line: the name and, when a valid address followed it, the address.
struct PostRecipient {
  std::string name;
  std::optional<FtnAddress> address;
};

// One due entry, as its lines gave it; macros are expanded when it is posted.
struct PostEntry {
  unsigned line = 0;  // the line of its "Text"
  std::string areaTag;
  std::string fromName;
  std::optional<FtnAddress> fromAddress;
  std::vector<PostRecipient> recipients;  // every "To" line of the entry, in order
  std::string subject;
  uint16_t attributes = 0;             // from "Flags"
  std::vector<std::string> flagWords;  // "DIR", "IMM", "KFS", "TFS" from "Flags", in order
  std::optional<std::string> tearLine;
  std::optional<std::string> origin;
  std::string textPath;  // as written in the file
  bool killText = false;
};

// Why a posting file or a text file is not used.
enum class PostFileProblem { kNone, kMissing, kEmpty, kBinary, kHuge };

// Posting files and text files are small texts; anything larger is refused as a mistake.
inline constexpr long long kMaxPostFileSize = 1 << 20;

// Checks that file (empty handle: kMissing) is a non-empty text of at most kMaxPostFileSize
// bytes, and leaves it positioned at its start. A file is taken as binary when it holds a NUL
// byte or when more than one byte in eight of its first 4,096 is a control character other
// than TAB, LF, FF, CR, 0x01 and 0x1A.
PostFileProblem inspectPostFile(RunCore& run, const FileHandle& file);
// The log text for a problem ("is missing", "is empty", ...).
const char* describePostFileProblem(PostFileProblem problem);

// Reads the posting file at path and returns its due entries in file order; nullopt (after a log
// line at level 2 naming the file and the problem) when the file is missing, empty, binary or
// huge. Unknown keywords are reported on the console and skipped.
std::optional<std::vector<PostEntry>> readPostingFile(RunState& run, const std::string& path,
                                                      PostMode mode, PostDay today);

// Whether the words after "When" make an entry due on today in mode (the first word is the
// schedule: "Daily", "Weekly" with days, "Monthly" with day numbers).
bool isScheduledToday(const std::vector<std::string>& words, PostMode mode, PostDay today);

}  // namespace quendal
