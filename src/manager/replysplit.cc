// Splitting of long Echo Manager texts.
#include "manager/replysplit.h"

#include <algorithm>

#include "manager/configfile.h"

namespace quendal {

namespace {

// A numbered reply subject is cut to this many characters, so an overlong subject loses its part
// number from the end.
constexpr size_t kSubjectMax = 71;
constexpr size_t kMargin = 100;  // room a part keeps for the header lines the writer adds

}  // namespace

std::vector<ReplyPart> splitReplyText(std::string_view text, uint32_t size, size_t blockSize,
                                      std::string_view subject, bool forwarding) {
  std::vector<ReplyPart> parts;
  // A size of 0 never splits, and the single part's empty subject lets the message keep its own.
  if (size == 0 || text.size() <= size) {
    parts.push_back({std::string(), std::string(text)});
    return parts;
  }
  // Sizes below 200 are raised to 200, so room stays at least 100. For size 2048 and a 3100-byte
  // text, room is 1948 and r goes 3100 then 1152, giving 2 parts.
  const size_t s = std::max<size_t>(size, 2 * kMargin);
  const size_t room = s - kMargin;
  unsigned n = 1;
  for (size_t r = text.size(); r > room; r -= room) ++n;
  const size_t block = std::max<size_t>(1, std::min({s, size_t{4096}, blockSize}));

  size_t pos = 0;
  for (unsigned j = 1; j <= n; ++j) {
    ReplyPart part;
    size_t count = subject.size();
    if (!forwarding) {
      part.text = textf("Splitted by Quendal Tosser, part %u from %u\r\r", j, n);
      part.subject =
          textf("%.*s, part %u from %u", static_cast<int>(subject.size()), subject.data(), j, n);
      if (part.subject.size() > kSubjectMax) part.subject.resize(kSubjectMax);
      count = part.subject.size();
    }
    if (j < n) {
      // Each read takes at most s minus count bytes and keeps up to its last CR or LF. With none
      // after its first byte, only one byte is kept, so the loop always advances.
      while (count < room && pos < text.size()) {
        const std::string_view read = text.substr(pos, std::min(block, s - count));
        size_t keep = 1;
        for (size_t k = read.size() - 1; k >= 1; --k) {
          if (read[k] == '\r' || read[k] == '\n') {
            keep = k + 1;
            break;
          }
        }
        part.text.append(read.substr(0, keep));
        pos += keep;
        count += keep;
      }
    } else {
      // The last part takes every remaining byte, however long that is.
      part.text.append(text.substr(pos));
      pos = text.size();
    }
    if (forwarding)
      part.text += j < n ? "\rContinued in next message\r" : "\rEnd of splitted text\r";
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace quendal
