// Tests of the splitting of long Echo Manager texts.
#include "manager/replysplit.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal {
namespace {

// At 38 characters, adding ", part j from 2" gives 53, under the 71-character limit, so the
// numbered subject is never cut.
const std::string kSubject = "Reply from Quendal Tosser Echo Manager";

// Lines of 30 characters and CR, numbered so that a lost or doubled line shows.
std::string numberedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i);
    line.resize(30, '.');
    text += line + "\r";
  }
  return text;
}

// Rejoins the parts after dropping each one's text up to its first "\r\r", which ends the
// "Splitted by" line; a part without one is kept whole.
std::string withoutSplitLines(const std::vector<ReplyPart>& parts) {
  std::string whole;
  for (const ReplyPart& p : parts) {
    const size_t header = p.text.find("\r\r");
    whole += p.text.substr(header == std::string::npos ? 0 : header + 2);
  }
  return whole;
}

TEST(ReplySplitTest, ATextUpToTheSizeIsOnePartUnchanged) {
  const std::string text(2048, 'x');
  const std::vector<ReplyPart> parts = splitReplyText(text, 2048, 4096, kSubject, false);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(text, parts[0].text);
  EXPECT_TRUE(parts[0].subject.empty());
  EXPECT_EQ(1u, splitReplyText(text, 0, 4096, kSubject, false).size()) << "0: never split";
}

TEST(ReplySplitTest, ALongReplyIsSplitAtLineEndsAndLosesNothing) {
  const std::string text = numberedLines(100);  // 3100 bytes
  const std::vector<ReplyPart> parts = splitReplyText(text, 2048, 4096, kSubject, false);
  // Size 2048 leaves room 1948, so 3100 bytes make 2 parts. Part 1 starts at 53 subject
  // characters, reads 1995 bytes and keeps 64 whole lines (1984 bytes); with the 43-byte header it
  // is 2027 bytes.
  ASSERT_EQ(2u, parts.size());
  for (unsigned j = 1; j <= 2; ++j) {
    const ReplyPart& p = parts[j - 1];
    EXPECT_EQ(kSubject + ", part " + std::to_string(j) + " from 2", p.subject);
    EXPECT_EQ(0u,
              p.text.find("Splitted by Quendal Tosser, part " + std::to_string(j) + " from 2\r\r"));
  }
  EXPECT_EQ('\r', parts[0].text.back()) << "part 1 ends at a line end";
  EXPECT_LE(parts[0].text.size(), 2048u);
  EXPECT_EQ(text, withoutSplitLines(parts));
  EXPECT_EQ(std::string::npos, parts[1].text.find("Continued"));
}

TEST(ReplySplitTest, ATextWithoutLineEndsIsStillKeptWhole) {
  const std::string text(10000, 'y');
  // With no CR or LF, every read keeps a single byte, so each part but the last fills one byte at
  // a time; the joined parts must still equal the text.
  const std::vector<ReplyPart> parts = splitReplyText(text, 2048, 4096, kSubject, false);
  ASSERT_GT(parts.size(), 1u);
  EXPECT_EQ(text, withoutSplitLines(parts));
}

TEST(ReplySplitTest, ARequestToAnUplinkKeepsItsSubjectAndEndsEachPart) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "+AREA." + std::to_string(i) + std::string(20, 'X') + "\r";
  // Forwarding counts the plain 38-character subject towards each part and adds no header, so only
  // the trailers are stripped before rejoining.
  const std::vector<ReplyPart> parts = splitReplyText(text, 2048, 4096, kSubject, true);
  ASSERT_GE(parts.size(), 2u);
  std::string whole;
  for (size_t j = 0; j < parts.size(); ++j) {
    const ReplyPart& p = parts[j];
    EXPECT_TRUE(p.subject.empty());
    EXPECT_EQ(std::string::npos, p.text.find("Splitted by"));
    const std::string end =
        j + 1 < parts.size() ? "\rContinued in next message\r" : "\rEnd of splitted text\r";
    ASSERT_TRUE(p.text.ends_with(end)) << j;
    whole += p.text.substr(0, p.text.size() - end.size());
  }
  EXPECT_EQ(text, whole);
}

}  // namespace
}  // namespace quendal
