// Tests of the wrapping of area descriptions in the Echo Manager's lists.
#include "manager/reports.h"

#include <gtest/gtest.h>

#include <string>

namespace quendal {
namespace {

TEST(WrapDescriptionTest, LinesBreakAtTheLastBlankWithinTheWidth) {
  // A tag of 12 and a width of 70 leave 42 characters a line after 28 leading characters.
  const std::string lead = std::string(12, 'T') + " Unlinked   [A] ";
  ASSERT_EQ(28u, lead.size());
  const std::string description =
      "The first words of a long description that goes on and on until it needs a third line";
  const std::string out = wrapDescription(lead, 28, 70 - 12 - 16, description);
  EXPECT_EQ(lead + "The first words of a long description that\r" + std::string(28, ' ') +
                "goes on and on until it needs a third line\r",
            out);
}

TEST(WrapDescriptionTest, AWordLongerThanTheWidthIsCutAndContinues) {
  const std::string out = wrapDescription("L ", 2, 10, "abcdefghijklmn op");
  EXPECT_EQ("L abcdefghij\r  klmn op\r", out);
}

TEST(WrapDescriptionTest, ShortAndEmptyDescriptionsAndTinyWidthsEnd) {
  EXPECT_EQ("L short\r", wrapDescription("L ", 2, 10, "short"));
  EXPECT_EQ("L \r", wrapDescription("L ", 2, 10, ""));
  // A tag longer than the line leaves no room: still one character a line, never a loop.
  EXPECT_EQ("L a\r  b\r", wrapDescription("L ", 2, -5, "ab"));
}

}  // namespace
}  // namespace quendal
