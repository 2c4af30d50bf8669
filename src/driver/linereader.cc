// The line and token reader every text file of the program goes through (configuration files,
// request texts, templates, area lists).
#include "driver/linereader.h"

#include <algorithm>
#include <string>

#include "driver/control.h"

namespace quendal {

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == '\x1A'; }

// Blank, tab, vertical tab and form feed: white space other than the line ends, which never
// occur inside a line.
bool isSpaceWithinLine(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

LineReader::LineReader(RunCore& run, const FileHandle& file, std::string fileName,
                       size_t chunkSize)
    : run_(run), file_(file), fileName_(std::move(fileName)), chunk_(chunkSize) {}

void LineReader::advanceLineNumber() {
  lineNumber_ += pendingCr_;
  pendingCr_ = 0;
}

bool LineReader::readChunk() {
  advanceLineNumber();
  line_ = token_ = {};
  endOfLine_ = true;
  length_ = position_ = 0;
  bool skipping = false;  // dropping the rest of a line that does not fit the buffer
  while (!endOfFile_) {
    const size_t n = checkedRead(run_, file_, chunk_.data(), chunk_.size());
    if (n < chunk_.size()) endOfFile_ = true;
    size_t start = 0;
    if (skipping) {
      start = static_cast<size_t>(std::find_if(chunk_.begin(), chunk_.begin() + n, isLineEnd) -
                                  chunk_.begin());
      if (start == n) continue;
    }
    if (endOfFile_) {
      length_ = n;
      position_ = start;
      return position_ < length_;
    }
    // A full chunk ends after its last line end; the bytes after it are read again next time.
    size_t last = n;
    while (last > start && !isLineEnd(chunk_[last - 1])) --last;
    if (last > start) {
      checkedSeek(run_, file_, -static_cast<long long>(n - last), platform::Whence::kCurrent);
      length_ = last;
      position_ = start;
      return true;
    }
    // No line end in a whole chunk: the line is longer than the buffer. Its pieces must not be
    // taken for lines of their own, so the whole line is dropped.
    if (!skipping) {
      consolePrintf(run_,
                    "\r\nWARNING! Line longer than %u characters in %s (line %u); line ignored\r\n",
                    static_cast<unsigned>(chunk_.size() - 1), fileName_.c_str(), lineNumber_);
    }
    skipping = true;
  }
  return false;
}

bool LineReader::nextLine() {
  advanceLineNumber();
  // Line ends at the start of a chunk end the line before; only their CRs matter here.
  while (position_ < length_ && isLineEnd(chunk_[position_])) {
    if (chunk_[position_] == '\r') ++lineNumber_;
    ++position_;
  }
  token_ = {};
  tokenEnd_ = 0;
  if (position_ >= length_) {
    line_ = {};
    endOfLine_ = true;
    return false;
  }
  const size_t start = position_;
  while (position_ < length_ && !isLineEnd(chunk_[position_])) ++position_;
  line_ = std::string_view(chunk_.data() + start, position_ - start);
  while (position_ < length_ && isLineEnd(chunk_[position_])) {
    if (chunk_[position_] == '\r') ++pendingCr_;
    ++position_;
  }
  endOfLine_ = std::all_of(line_.begin(), line_.end(), isSpaceWithinLine);
  return true;
}

std::string_view LineReader::nextToken() {
  size_t i = tokenEnd_;
  while (i < line_.size() && isSpaceWithinLine(line_[i])) ++i;
  if (i >= line_.size()) {
    tokenEnd_ = i;
    token_ = {};
    endOfLine_ = true;
    return token_;
  }
  size_t begin = i;
  size_t end = i;
  size_t next = i;
  bool semicolonSeen = false;
  bool closed = true;
  for (;;) {
    if (end >= line_.size() || isSpaceWithinLine(line_[end])) {
      next = end;
      break;
    }
    const char c = line_[end];
    if (c == ';') semicolonSeen = true;
    if (c == '"' && !semicolonSeen) {
      // A quote at the start of the token is not part of it; one inside the token is.
      if (end == begin) ++begin;
      const size_t close = line_.find('"', end + 1);
      if (close == std::string_view::npos) {
        closed = false;
        end = next = line_.size();
      } else {
        end = close;
        next = close + 1;
      }
      break;
    }
    ++end;
  }
  token_ = line_.substr(begin, end - begin);
  tokenEnd_ = next;
  if (!closed) {
    consolePrintf(run_, "\r\nWARNING! Unclosed parenthesis in %s (line %d)\r\n", fileName_.c_str(),
                  static_cast<int>(lineNumber_));
    consolePrint(run_, "Erroneous line is:\r\n");
    consolePrint(run_, std::string(line_) + "\r\n");
  }
  size_t rest = tokenEnd_;
  while (rest < line_.size() && isSpaceWithinLine(line_[rest])) ++rest;
  endOfLine_ = rest >= line_.size();
  return token_;
}

std::string LineReader::copyToken(size_t maxLength) const {
  return std::string(token_.substr(0, maxLength));
}

std::string_view LineReader::restOfLine() const {
  size_t i = std::min(tokenEnd_, line_.size());
  while (i < line_.size() && isSpaceWithinLine(line_[i])) ++i;
  return line_.substr(i);
}

}  // namespace quendal
