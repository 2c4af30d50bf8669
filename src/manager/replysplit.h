// Long Echo Manager texts split into several netmail messages, each part ending at a line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quendal {

// One message of a split text.
struct ReplyPart {
  std::string subject;  // empty: the message keeps its own subject
  std::string text;
};

// The parts of text for a largest size of size bytes (ManagerSize, at least 2048), read in blocks
// of at most blockSize bytes. A text of at most size bytes is one part, unchanged. Otherwise a
// reply's parts start with the "Splitted by" line and carry subject numbered; a request to an
// uplink (forwarding) keeps its subject and ends each part with the continuation or end line.
// Every part but the last ends at a line end when its text has one; the last part takes all the
// rest, so no byte is ever lost.
std::vector<ReplyPart> splitReplyText(std::string_view text, uint32_t size, size_t blockSize,
                                      std::string_view subject, bool forwarding);

}  // namespace quendal
