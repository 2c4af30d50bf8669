// The line and token reader every text file of the program goes through (configuration files,
// request texts, templates, area lists).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "driver/lowlevel.h"

namespace quendal {

struct RunCore;

// Reads one open file chunk by chunk; every chunk ends on a line boundary. Lines end at CR, LF
// or 0x1A; runs of them vanish (empty lines are never returned). Line numbers grow by the
// number of CR characters that ended each line.
class LineReader {
 public:
  // chunkSize is 4096 for the main configuration file and its include, 1024 elsewhere.
  LineReader(RunCore& run, const FileHandle& file, std::string fileName, size_t chunkSize);

  // Fills the buffer from the file; false when nothing is left to read.
  bool readChunk();
  // Makes the next line of the chunk current; false at the end of the chunk.
  bool nextLine();
  // Adds the CR count of the line just handled to the line number.
  void advanceLineNumber();

  // Makes the next token of the line current and returns it; empty at the end of the line.
  // Double quotes open quoted stretches (see the configuration syntax); an unclosed quote
  // prints the "Unclosed parenthesis" warning and runs to the end of the line.
  std::string_view nextToken();
  std::string_view token() const { return token_; }
  // The current token cut to maxLength characters.
  std::string copyToken(size_t maxLength) const;
  // True while the end-of-line flag is clear.
  bool moreTokens() const { return !endOfLine_; }
  // The rest of the line after the current token, leading white space skipped.
  std::string_view restOfLine() const;

  std::string_view line() const { return line_; }
  unsigned lineNumber() const { return lineNumber_; }
  const std::string& fileName() const { return fileName_; }

 private:
  RunCore& run_;
  const FileHandle& file_;
  std::string fileName_;
  std::vector<char> chunk_;
  size_t length_ = 0, position_ = 0;
  std::string_view line_, token_;
  size_t tokenEnd_ = 0;  // offset in line_ after the current token
  unsigned lineNumber_ = 1, pendingCr_ = 0;
  bool endOfFile_ = false, endOfLine_ = true;
};

}  // namespace quendal
