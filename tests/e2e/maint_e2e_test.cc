// Base maintenance as an operator meets it: Purge of a large base written by another program, and
// the BadArea retossed once the missing area is configured.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/dates.h"
#include "e2e/e2e.h"
#include "support/squish_builder.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

using MaintEndToEnd = EndToEnd;

uint32_t stampDaysAgo(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  const std::tm tm = *std::localtime(&t);  // one thread: the shared result is safe
  DateParts p;
  p.years = tm.tm_year + 1900 - 1980;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hours = tm.tm_hour;
  p.minutes = tm.tm_min;
  return stampFromParts(p);
}

std::string nodeConfig(const std::string& areas) {
  return "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 10\r\nDuplicates 100\r\n"
         "Inbound ./in\r\nBadArea BAD ./bad\r\nDupeArea DUPES ./dupes\r\n" +
         areas;
}

// 9,999 messages of 20 to 2,000 bytes of which every third is 45 days old, in frames out of
// order with free frames between them, a longer header and frame headers and unique ids in the
// last reply slot: the purge keeps the 6,666 young ones, each the same bytes as before, and the
// base is sound.
TEST_P(MaintEndToEnd, PurgeKeepsTheYoungMessagesByteForByte) {
  constexpr int kMessages = 9999;
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig("EchoArea BIG.ECHO ./big 2:5020/1 -$d30\r\n"));
  SquishFixture f;
  f.headerLength = 272;
  f.frameHeaderSize = 32;
  for (int i = 0; i < kMessages; ++i) {
    SquishTestMessage m = squishTestMessage("Nick", "All", "Subject " + std::to_string(i),
                                            "Line " + std::to_string(i) + " of the text." +
                                                std::string(static_cast<size_t>(i * 37 % 2000), 'x'));
    m.dateArrived = m.dateWritten = stampDaysAgo(i % 3 == 0 ? 45 : (i % 29) + 1 - (i % 29 == 28));
    m.attr = 0x20000;
    m.umsgid = static_cast<uint32_t>(5 + 2 * i);
    m.replies[9] = m.umsgid;
    m.slack = static_cast<uint32_t>(i % 4) * 9;
    f.messages.push_back(m);
  }
  for (int i = kMessages - 1; i >= 0; --i) {
    f.layout.push_back(SquishFixture::messageFrame(i));
    if (i % 100 == 0) f.layout.push_back(SquishFixture::freeFrame(64));
  }
  buildSquishBase(dir_ / "big", f);
  write("big.sqp", std::string(400, '\x07'));
  const SquishBaseCheck before = checkSquishBase(dir_ / "big");
  ASSERT_TRUE(before.valid());

  const ProgramResult r = run({"purge"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Purge BIG.ECHO: 9999 -> 6666 (")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Total compressing: ")) << r.output;
  const SquishBaseCheck after = checkSquishBase(dir_ / "big");
  ASSERT_TRUE(after.valid()) << after.problems.front();
  std::vector<const SquishTestMessage*> young;
  for (const SquishTestMessage& m : before.messages)
    if (std::stoi(m.subject.substr(8)) % 3 != 0) young.push_back(&m);
  ASSERT_EQ(young.size(), after.messages.size());
  // The chain of the old base ran in message order, so does the new one.
  for (size_t i = 0; i < young.size(); ++i) {
    EXPECT_EQ(young[i]->rawHeader, after.messages[i].rawHeader) << i;
    EXPECT_EQ(young[i]->control, after.messages[i].control) << i;
    EXPECT_EQ(young[i]->text, after.messages[i].text) << i;
    EXPECT_EQ(young[i]->umsgid, after.messages[i].umsgid) << i;
  }
  EXPECT_EQ(before.uid, after.uid);
  EXPECT_TRUE(after.freeFrames.empty());
  EXPECT_EQ(std::string(400, '\x07'), read("big.sqp"));
  EXPECT_FALSE(exists("big._qd"));
  EXPECT_FALSE(exists("big._qi"));

  // Nothing is old any more: a second PurgeAnalyse run leaves the base as it is.
  write("quendal.cfg", "PurgeAnalyse\r\n" +
                           nodeConfig("EchoArea BIG.ECHO ./big 2:5020/1 -$d30\r\n"));
  const std::string data = read("big.sqd");
  ASSERT_EQ(0, run({"purge"}).status);
  EXPECT_EQ(data, read("big.sqd"));
}

// A message for an area the node did not carry waits in the BadArea; once the area is configured,
// Bad stores it there and the BadArea is left empty.
TEST_P(MaintEndToEnd, BadRetossStoresInTheNewlyConfiguredArea) {
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig("EchoArea TEST.ECHO ./echo 2:5020/1.3\r\n"));
  std::string packet =
      readFileBytes(std::filesystem::path(QUENDAL_FIXTURES) / "packets" / "type2plus.pkt");
  const size_t tag = packet.find("AREA:TEST.ECHO");
  ASSERT_NE(std::string::npos, tag);
  packet.replace(tag, 14, "AREA:TEST.ECHX");
  write("in/0000abcd.pkt", packet);
  ASSERT_EQ(0, run({"in"}).status);
  ASSERT_EQ(1u, squishMessageCount(dir_ / "bad"));

  // Bad before the area exists: the message goes back with its reason.
  ProgramResult r = run({"bad"});
  ASSERT_EQ(0, r.status) << r.output;
  ASSERT_EQ(1u, squishMessageCount(dir_ / "bad"));
  EXPECT_NE(std::string::npos,
            checkSquishBase(dir_ / "bad").messages[0].control.find("\001AREA:TEST.ECHX"));

  write("quendal.cfg", nodeConfig("EchoArea TEST.ECHO ./echo 2:5020/1.3\r\n"
                                  "EchoArea TEST.ECHX ./echx 2:5020/1.3\r\n"));
  r = run({"bad"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(squishBaseIsValid(dir_ / "echx"));
  const SquishBaseCheck echx = checkSquishBase(dir_ / "echx");
  ASSERT_EQ(1u, echx.messages.size()) << read("quendal.log");
  EXPECT_EQ("Type 2+", echx.messages[0].subject);
  EXPECT_EQ(std::string::npos, echx.messages[0].control.find("AREA:")) << echx.messages[0].control;
  EXPECT_EQ(std::string::npos, echx.messages[0].control.find("Reason:"));
  EXPECT_EQ(0u, exists("bad.sqd") ? squishMessageCount(dir_ / "bad") : 0u);
  EXPECT_FALSE(exists("badnote.$$$"));
}

}  // namespace

QUENDAL_BOTH_DELIVERABLES(MaintEndToEnd);

}  // namespace quendal::testing
