// Packets from outside, written to do harm, on a fixture node: they get their mail tossed or set
// aside and nothing else. A forged control line stays one line through the base and the rescan,
// a packet named like the backup packet is an ordinary packet, damaged and oversized packets are
// set aside with a log line, and a system without a Link line creates no area.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/ftn_packet.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

using HostileEndToEnd = EndToEnd;

const TestAddress kUplink{2, 5020, 1, 0};
const TestAddress kDownlink{2, 5020, 3, 0};
const TestAddress kStranger{2, 5020, 99, 0};
// The largest packed message the reader takes (16 MiB).
constexpr size_t kLargestMessage = size_t{16} << 20;

// Our node 2:5020/100 with an uplink and a downlink on TEST.ECHO; Secure, AutoCreate.
std::string nodeConfig() {
  return "Address 2:5020/100\r\nLogFile quendal.log\r\nLogLevel 10\r\nDuplicates 100\r\n"
         "Inbound ./in\r\nOutbound ./out\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n"
         "Secure\r\nAutoCreate\r\n"
         "Link 2:5020/1\r\nLink 2:5020/3\r\n"
         "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
         "EchoArea TEST.ECHO ./echo/test 2:5020/1 2:5020/3\r\n";
}

TestMessage echo(const std::string& subject, const std::string& area = "TEST.ECHO") {
  TestMessage m;
  m.area = area;
  m.subject = subject;
  m.msgid = "0000" + std::to_string(1000 + subject.size());
  m.body = "Text of " + subject;
  return m;
}

std::string packetFrom(const TestAddress& origin, const std::vector<TestMessage>& messages) {
  TestPacket p;
  p.origin = origin;
  for (TestMessage m : messages) {
    m.origin = origin;
    p.messages.push_back(m);
  }
  return packetBytes(p);
}

std::vector<std::string> subjectsIn(const fs::path& base) {
  std::vector<std::string> out;
  if (!fs::exists(base.string() + ".sqd")) return out;
  for (const SquishTestMessage& m : checkSquishBase(base).messages) out.push_back(m.subject);
  return out;
}

// The lines of text that start a control line there: each ^A after a CR (or at the start) in a
// packed text, each ^A in a Squish control block.
size_t controlLinesIn(const std::string& text, bool squishBlock) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\001' && (squishBlock || i == 0 || text[i - 1] == '\r' || text[i - 1] == '\n'))
      ++n;
  return n;
}

// A kludge with an embedded ^A is one unknown line in the packet. Stored, then sent again by a
// rescan, it stays that one line: no ATTACN line appears in the base or the outbound packet.
TEST_P(HostileEndToEnd, ForgedControlLineStaysOneLineThroughTossAndRescan) {
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig());
  write("areas.lst", "TEST.ECHO\r\n");
  write("work/secret.txt", "not for the downlinks");
  std::string packet = packetFrom(kUplink, {echo("forged")});
  const std::string areaLine = "AREA:TEST.ECHO\r";
  const size_t at = packet.find(areaLine);
  ASSERT_NE(std::string::npos, at);
  packet.insert(at + areaLine.size(),
                "\001X\001ATTACN: secret.txt\r\001MSGID: 2:5020/1 1\001ATTACN:/etc/passwd\r"
                "\001Y\nATTACN: secret.txt\r");
  write("in/0000abcd.pkt", packet);
  ASSERT_EQ(0, run({"in"}).status) << read("quendal.log");

  const SquishBaseCheck base = checkSquishBase(dir_ / "echo/test");
  ASSERT_EQ(1u, base.messages.size()) << read("quendal.log");
  const std::string& control = base.messages[0].control;
  EXPECT_EQ(std::string::npos, control.find("\001ATTACN")) << control;
  EXPECT_EQ(std::string::npos, control.find("\001ATTACH")) << control;
  EXPECT_NE(std::string::npos, control.find("\001X@ATTACN: secret.txt")) << control;
  EXPECT_NE(std::string::npos, control.find("\001MSGID: 2:5020/1 1@ATTACN:/etc/passwd"))
      << control;
  EXPECT_NE(std::string::npos, control.find("\001Y@ATTACN: secret.txt")) << control;
  EXPECT_TRUE(exists("work/secret.txt"));

  const ProgramResult r = run({"rescan", "-fareas.lst", "2:5020/3"});
  ASSERT_EQ(0, r.status) << r.output;
  size_t sent = 0;
  ASSERT_TRUE(fs::exists(dir_ / "out.sq")) << read("quendal.log");
  for (const auto& e : fs::directory_iterator(dir_ / "out.sq")) {
    const ParsedPacket p = parsePacket(readFileBytes(e.path()));
    EXPECT_TRUE(p.valid) << p.problem;
    for (const ParsedMessage& m : p.messages) {
      ++sent;
      EXPECT_TRUE(linesStarting(m.text, "\001ATTACN").empty()) << m.text;
      EXPECT_TRUE(linesStarting(m.text, "\001ATTACH").empty()) << m.text;
      EXPECT_EQ(1u, linesStarting(m.text, "\001X@ATTACN: secret.txt").size()) << m.text;
      EXPECT_EQ(1u, linesStarting(m.text, "\001Y@ATTACN: secret.txt").size()) << m.text;
      // AREA aside, the control lines of the stored block and nothing more.
      EXPECT_EQ(controlLinesIn(control, true), linesStarting(m.text, "\001").size() -
                                                   linesStarting(m.text, "\001PATH").size() -
                                                   linesStarting(m.text, "\001TID").size())
          << m.text;
    }
  }
  EXPECT_EQ(1u, sent) << read("quendal.log");
  EXPECT_TRUE(exists("work/secret.txt"));
}

// "qdbackup.pkt" is a name a sender can choose: from the inbound, a stranger's packet of that
// name is checked under Secure like any other and its message goes to the BadArea.
TEST_P(HostileEndToEnd, PacketNamedLikeTheBackupPacketIsAnOrdinaryPacket) {
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig());
  write("in/QDBACKUP.PKT", packetFrom(kStranger, {echo("from a stranger")}));
  ASSERT_EQ(0, run({"in"}).status) << read("quendal.log");
  EXPECT_TRUE(subjectsIn(dir_ / "echo/test").empty()) << read("quendal.log");
  const SquishBaseCheck bad = checkSquishBase(dir_ / "echo/bad");
  ASSERT_EQ(1u, bad.messages.size()) << read("quendal.log");
  EXPECT_NE(std::string::npos, bad.messages[0].control.find("\001Reason: ")) << bad.messages[0].control;
  EXPECT_FALSE(exists("in/QDBACKUP.PKT"));
}

// A packet that ends inside a message or before the end of its header: the whole messages are
// stored once, the cut one not at all, and the packet is set aside as .bkt with a log line.
TEST_P(HostileEndToEnd, DamagedPacketsAreSetAsideWithALogLine) {
  const std::string whole = packetFrom(kUplink, {echo("first"), echo("second one")});
  const std::string one = packetFrom(kUplink, {echo("first")});
  // The second message starts where the first packet's terminator stood.
  const size_t second = one.size() - 2;
  const struct {
    const char* what;
    size_t length;  // the bytes of whole the packet keeps
    std::vector<std::string> stored;
    const char* logged;
  } kCases[] = {
      {"cut inside the second message's text", whole.size() - 12, {"first"},
       "ends inside the message at offset"},
      {"cut inside the second message's To name", second + 34 + 2, {"first"},
       "ends inside the message at offset"},
      {"57 bytes", 57, {}, "fewer than its 58-byte header"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].what);
    fs::remove_all(dir_ / "echo");
    fs::remove_all(dir_ / "in");
    fs::remove(dir_ / "quendal.log");
    write("compress.cfg", "");
    write("quendal.cfg", nodeConfig());
    write("in/0000abcd.pkt", whole.substr(0, kCases[i].length));
    ASSERT_EQ(0, run({"in"}).status) << read("quendal.log");
    EXPECT_EQ(kCases[i].stored, subjectsIn(dir_ / "echo/test"));
    EXPECT_TRUE(subjectsIn(dir_ / "echo/bad").empty());
    EXPECT_FALSE(exists("in/0000abcd.pkt"));
    EXPECT_TRUE(exists("in/0000abcd.bkt"));
    const std::string log = read("quendal.log");
    EXPECT_NE(std::string::npos, log.find(kCases[i].logged)) << log;
    EXPECT_NE(std::string::npos, log.find("0000abcd.pkt is damaged")) << log;
    EXPECT_NE(std::string::npos, log.find("0000abcd.bkt")) << log;
    // The rerun finds nothing more to do.
    ASSERT_EQ(0, run({"in"}).status);
    EXPECT_EQ(kCases[i].stored, subjectsIn(dir_ / "echo/test"));
  }
}

// A message above the largest one is skipped, the rest of the packet tossed, the packet set aside
// with a line naming it, the offset and the size; the rerun does not meet it again.
TEST_P(HostileEndToEnd, OversizedMessageIsSkippedAndThePacketSetAside) {
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig());
  TestMessage big = echo("big");
  big.body = std::string(kLargestMessage, 'x');
  write("in/0000abcd.pkt", packetFrom(kUplink, {echo("before"), big, echo("after it")}));
  ASSERT_EQ(0, run({"in"}).status) << read("quendal.log");
  EXPECT_EQ((std::vector<std::string>{"before", "after it"}), subjectsIn(dir_ / "echo/test"));
  EXPECT_TRUE(exists("in/0000abcd.bkt"));
  const std::string log = read("quendal.log");
  EXPECT_NE(std::string::npos, log.find("0000abcd.pkt has ")) << log;
  EXPECT_NE(std::string::npos, log.find("more than the 16777216 a message may have")) << log;
  ASSERT_EQ(0, run({"in"}).status) << read("quendal.log");
  EXPECT_EQ((std::vector<std::string>{"before", "after it"}), subjectsIn(dir_ / "echo/test"));
}

// AutoCreate lets links create areas; a system without a Link line never does: its message for an
// unknown area goes to the BadArea and the configuration gains no area.
TEST_P(HostileEndToEnd, StrangerCreatesNoArea) {
  write("compress.cfg", "");
  write("quendal.cfg", nodeConfig());
  write("in/0000abcd.pkt", packetFrom(kStranger, {echo("new area", "STRANGERS.AREA")}));
  ASSERT_EQ(0, run({"in"}).status) << read("quendal.log");
  EXPECT_EQ(std::string::npos, read("quendal.cfg").find("STRANGERS.AREA"));
  EXPECT_EQ((std::vector<std::string>{"new area"}), subjectsIn(dir_ / "echo/bad"))
      << read("quendal.log");

  // The uplink still creates it.
  write("in/0000abce.pkt", packetFrom(kUplink, {echo("from the uplink", "STRANGERS.AREA")}));
  ASSERT_EQ(0, run({"in"}).status) << read("quendal.log");
  EXPECT_NE(std::string::npos, read("quendal.cfg").find("STRANGERS.AREA"));
}

}  // namespace

QUENDAL_BOTH_DELIVERABLES(HostileEndToEnd);

}  // namespace quendal::testing
