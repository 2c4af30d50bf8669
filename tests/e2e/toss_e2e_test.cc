// Tossing as an operator meets it: a packet in the inbound ends up in the message bases.
#include <filesystem>
#include <string>

#include "e2e/e2e.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

using TossEndToEnd = EndToEnd;

// A node at 2:5020/2 whose point 2:5020/1.3 sends the fixture packet.
std::string nodeConfig() {
  return "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 10\r\nDuplicates "
         "100\r\n"
         "Inbound ./in\r\nBadArea BAD ./bad\r\nDupeArea DUPES ./dupes\r\n"
         "EchoArea TEST.ECHO ./echo 2:5020/1.3\r\n";
}

std::string fixturePacket() {
  return readFileBytes(std::filesystem::path(QUENDAL_FIXTURES) / "packets" / "type2plus.pkt");
}

// The first run files the message in TEST.ECHO. The second run feeds the same bytes under another
// name, and the message must then go to the dupe area instead.
TEST_P(TossEndToEnd, EchomailIsStoredInItsAreaAndThePacketDeleted) {
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig());
  write("in/0000abcd.pkt", fixturePacket());
  const ProgramResult r = run({"in"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_FALSE(exists("in/0000abcd.pkt"));
  EXPECT_TRUE(squishBaseIsValid(dir_ / "echo"));
  const SquishBaseCheck echo = checkSquishBase(dir_ / "echo");
  // The log is printed on failure to show where the message went instead.
  ASSERT_EQ(1u, echo.messages.size()) << read("quendal.log");
  EXPECT_EQ("Type 2+", echo.messages[0].subject);
  EXPECT_NE(std::string::npos, echo.messages[0].text.find("Hello from a type 2+ packet."));

  // The same packet again: its message is a dupe now.
  write("in/0000abce.pkt", fixturePacket());
  // Same content as the first packet under a new file name, so only the message itself can make it
  // a dupe.
  ASSERT_EQ(0, run({"in"}).status);
  EXPECT_EQ(1u, squishMessageCount(dir_ / "echo"));
  EXPECT_TRUE(squishBaseIsValid(dir_ / "dupes"));
  // The echo area still holds one message, and the repeated copy is the only one in DUPES.
  EXPECT_EQ(1u, squishMessageCount(dir_ / "dupes"));
}

TEST_P(TossEndToEnd, UnknownAreaGoesToTheBadAreaWithItsReason) {
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig());
  std::string packet = fixturePacket();
  const size_t tag = packet.find("AREA:TEST.ECHO");
  ASSERT_NE(std::string::npos, tag);
  // 14 is the length of "AREA:TEST.ECHO", and the new tag has the same length, so every later
  // offset in the packet stays unchanged.
  packet.replace(tag, 14, "AREA:TEST.ECHX");
  write("in/0000abcd.pkt", packet);
  const ProgramResult r = run({"in"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_FALSE(exists("in/0000abcd.pkt"));
  EXPECT_TRUE(squishBaseIsValid(dir_ / "bad"));
  const SquishBaseCheck bad = checkSquishBase(dir_ / "bad");
  ASSERT_EQ(1u, bad.messages.size()) << read("quendal.log");
  // The bad message's control block carries the reason and the original AREA line, both as ^A
  // kludges.
  EXPECT_NE(std::string::npos, bad.messages[0].control.find("\001Reason: Unknown area"));
  EXPECT_NE(std::string::npos, bad.messages[0].control.find("\001AREA:TEST.ECHX"));
}

}  // namespace

// TEST_P tests run only once the suite is instantiated with its parameters.
QUENDAL_BOTH_DELIVERABLES(TossEndToEnd);

}  // namespace quendal::testing
