// Tests of the line and token reader: chunks, line ends, line numbers, quoting.
#include "driver/linereader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::currentTestName;
using testing::freshDirectory;
using testing::TestRun;
using testing::writeFileBytes;

// One line as the reader returned it, compared field by field with the defaulted equality.
struct ReadLine {
  unsigned number;
  std::vector<std::string> tokens;
  friend bool operator==(const ReadLine&, const ReadLine&) = default;
};

// GoogleTest prints a ReadLine this way in failure messages, for example "3: [b] [c]".
void PrintTo(const ReadLine& l, std::ostream* os) {
  *os << l.number << ":";
  for (const auto& t : l.tokens) *os << " [" << t << "]";
}

// Each test gets a fresh directory named after itself, and a TestRun whose console text the tests
// inspect for warnings.
struct LineReaderTest : ::testing::Test {
  void SetUp() override { dir_ = freshDirectory(currentTestName()); }

  // Every line of text with its number and tokens, read through a buffer of chunkSize bytes.
  std::vector<ReadLine> readAll(const std::string& text, size_t chunkSize = 4096) {
    // Every call writes the text to the same file name, so each call replaces the previous input.
    const fs::path path = dir_ / "input.txt";
    writeFileBytes(path, text);
    FileHandle file = openWait(t_.run, path.string(), OpenMode::kReadMustExist);
    LineReader in(t_.run, file, "input.txt", chunkSize);
    std::vector<ReadLine> lines;
    // This is the call order the reader expects: readChunk, then nextLine until it fails, then
    // tokens while moreTokens holds, then advanceLineNumber.
    while (in.readChunk()) {
      while (in.nextLine()) {
        // The number is taken before the tokens and before advanceLineNumber adds the CRs that
        // ended this line.
        ReadLine line{in.lineNumber(), {}};
        while (in.moreTokens()) line.tokens.emplace_back(in.nextToken());
        lines.push_back(line);
        // Without this call, the CRs of this line would be added only by the next nextLine or
        // readChunk, which gives the same numbers here.
        in.advanceLineNumber();
      }
    }
    return lines;
  }

  // The tokens of a one-line text.
  std::vector<std::string> tokensOf(const std::string& line) {
    // CR LF is appended so the line has a normal end. A text that yields no line, such as an empty
    // string, gives no tokens.
    const auto lines = readAll(line + "\r\n");
    return lines.empty() ? std::vector<std::string>{} : lines.front().tokens;
  }

  fs::path dir_;
  TestRun t_;
};

// Quoted stretches keep their blanks and commas. A token's opening quote is dropped, while a quote
// inside a token is kept. A semicolon turns later quotes into ordinary characters.
TEST_F(LineReaderTest, TokensFollowTheQuotingRules) {
  static const struct {
    const char* line;
    std::vector<std::string> tokens;
  } kCases[] = {
      {"Keyword  one\ttwo", {"Keyword", "one", "two"}},
      {"Origin \"My BBS, Moscow\" tail", {"Origin", "My BBS, Moscow", "tail"}},
      // A quote inside a token stays in it; the closing quote ends the token.
      {"-$n\"Area of tests\" -g", {"-$n\"Area of tests", "-g"}},
      {"\"abc\"def", {"abc", "def"}},
      {"\"\" x", {"", "x"}},
      // After a semicolon quotes are ordinary characters.
      {"a;\"b c", {"a;\"b", "c"}},
      {"\";comment here\"", {";comment here"}},
      {"  leading and trailing   ", {"leading", "and", "trailing"}},
      {"\t", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.tokens, tokensOf(c.line));
  }
  // Closed quotes print no warning.
  EXPECT_EQ("", t_.console);
}

TEST_F(LineReaderTest, UnclosedQuoteWarnsAndRunsToTheLineEnd) {
  const auto lines = readAll("First line\r\nOrigin \"open text  here\r\n");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ((std::vector<std::string>{"Origin", "open text  here"}), lines[1].tokens);
  EXPECT_EQ(
      "\r\nWARNING! Unclosed parenthesis in input.txt (line 2)\r\n"
      "Erroneous line is:\r\nOrigin \"open text  here\r\n",
      t_.console);
}

TEST_F(LineReaderTest, LineNumbersCountCarriageReturns) {
  static const struct {
    const char* name;
    std::string text;
    std::vector<ReadLine> lines;
  } kCases[] = {
      {"CR LF, empty lines vanish",
       "a\r\n\r\n b c\r\n\r\n\r\nd\r\n",
       {{1, {"a"}}, {3, {"b", "c"}}, {6, {"d"}}}},
      {"LF alone stays on line 1", "a\nb\n\nc\n", {{1, {"a"}}, {1, {"b"}}, {1, {"c"}}}},
      {"CR alone", "a\rb\r\rc", {{1, {"a"}}, {2, {"b"}}, {4, {"c"}}}},
      {"0x1A ends a line", "a\r\nb\x1A", {{1, {"a"}}, {2, {"b"}}}},
      {"0x1A inside the text", std::string("a\x1A") + "b\r\n", {{1, {"a"}}, {1, {"b"}}}},
      {"no line end at all", "a b", {{1, {"a", "b"}}}},
      {"blank line", "   \r\nx\r\n", {{1, {}}, {2, {"x"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lines, readAll(c.text));
  }
}

// Chunk sizes from 24 to 64 move the chunk ends across every position of lines about 20 characters
// long. The results must match the 4096-byte read, and the blank lines between entries must
// vanish, leaving 40 lines.
TEST_F(LineReaderTest, ChunkBoundariesDoNotChangeLinesOrNumbers) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "Line" + std::to_string(i) + " \"quoted " + std::to_string(i * 7) + "\"";
    text += (i % 3 == 0) ? "\r\n" : (i % 3 == 1) ? "\r\n\r\n" : "\n";
  }
  const auto expected = readAll(text);
  ASSERT_EQ(40u, expected.size());
  for (size_t chunk = 24; chunk <= 64; ++chunk) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(expected, readAll(text, chunk));
  }
  EXPECT_EQ("", t_.console);
}

TEST_F(LineReaderTest, LineLongerThanTheBufferIsDroppedWithAWarning) {
  const std::string longLine = "Origin " + std::string(40, 'x');
  const auto lines = readAll("first\r\n" + longLine + "\r\nlast one\r\n", 16);
  EXPECT_EQ((std::vector<ReadLine>{{1, {"first"}}, {3, {"last", "one"}}}), lines);
  EXPECT_EQ("\r\nWARNING! Line longer than 15 characters in input.txt (line 2); line ignored\r\n",
            t_.console);
}

// A long last line is dropped even without a line end after it.
TEST_F(LineReaderTest, LongLastLineWithoutLineEndIsDropped) {
  const auto lines = readAll("first\r\n" + std::string(40, 'y'), 16);
  EXPECT_EQ((std::vector<ReadLine>{{1, {"first"}}}), lines);
  EXPECT_NE(std::string::npos, t_.console.find("(line 2); line ignored"));
}

// restOfLine keeps the trailing blanks. moreTokens stays true because only the first token was
// taken. Once the single line is used, nextLine fails, and readChunk fails at the end of the file.
TEST_F(LineReaderTest, RestOfLineAndCopyToken) {
  writeFileBytes(dir_ / "input.txt", "Origin   The rest, of it  \r\n");
  FileHandle file = openWait(t_.run, (dir_ / "input.txt").string(), OpenMode::kReadMustExist);
  LineReader in(t_.run, file, "input.txt", 1024);
  ASSERT_TRUE(in.readChunk());
  ASSERT_TRUE(in.nextLine());
  EXPECT_EQ("Origin", in.nextToken());
  EXPECT_EQ("Ori", in.copyToken(3));
  EXPECT_EQ("Origin", in.copyToken(100));
  EXPECT_EQ("The rest, of it  ", in.restOfLine());
  EXPECT_TRUE(in.moreTokens());
  EXPECT_FALSE(in.nextLine());
  EXPECT_FALSE(in.readChunk());
}

TEST_F(LineReaderTest, EmptyFileHasNoLines) { EXPECT_TRUE(readAll("").empty()); }

}  // namespace
}  // namespace quendal
