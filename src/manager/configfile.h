// Configuration files as the Echo Manager rewrites them: lines with their own line ends, tokens
// with their places in the line, and the crash-safe replacement of a file by its new text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/address.h"

namespace quendal {

struct RunCore;

// The configuration reader takes at most this many characters in a line; a longer line is
// ignored by it, so the rewrite leaves such lines alone and never makes a line longer.
inline constexpr size_t kConfigLineMax = 4095;

// One line of a text file: its text and the run of line-end characters (CR, LF, ^Z) after it.
// Joining text + end of every line gives the file back byte for byte.
struct ConfigLine {
  std::string text;
  std::string end;
};
std::vector<ConfigLine> splitConfigLines(std::string_view bytes);
std::string joinConfigLines(const std::vector<ConfigLine>& lines);

// One token of a line as the configuration reader splits it: begin and end of the whole token
// in the line (quotes included), and the value the reader sees.
struct ConfigToken {
  size_t begin = 0, end = 0;
  std::string_view value;
};
std::vector<ConfigToken> tokenizeConfigLine(std::string_view line);

// The temporary name of a rewrite: the path with its last character replaced by "_".
std::string rewriteTempName(const std::string& path);
// The backup name: everything after the first "." of the file name replaced by "bak", ".bak"
// appended when the name has no ".". (A "." in a directory name does not count.)
std::string backupName(const std::string& path);

// Replaces the file at path by text so that a kill at any moment leaves the old file or the new
// one, whole: the new text goes to the temporary name and is flushed, the old bytes become the
// backup (written under a temporary name and renamed), and one replacing rename puts the new file
// in place. The new file and the backup keep the permissions and owner of the old file. A path
// that is a symbolic link is written through: the file it leads to is replaced (temporary copy
// and backup beside that file) and the link stays. Ends the run with Reason::kOpenCreate when a
// file cannot be created or a link leads nowhere, and Reason::kRename when a rename fails.
void replaceConfigFile(RunCore& run, const std::string& path, std::string_view oldBytes,
                       std::string_view text);

// The whole content of path; ends the run with Reason::kOpenCreate when it cannot be opened.
std::string readConfigBytes(RunCore& run, const std::string& path);
// The whole content of path; nullopt when it is missing or cannot be opened.
std::optional<std::string> readBytesIfReadable(RunCore& run, const std::string& path);

// "zone:net/node" with ".point" when the point is not 0: the form that reads back to the same
// address whatever address came before it.
std::string fullAddressText(const FtnAddress& a);

// printf into a string.
std::string textf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quendal
