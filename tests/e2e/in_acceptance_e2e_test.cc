// The In command as an operator meets it: a node with an uplink and a downlink receives bundles in
// ZIP, ARJ and LHA form and loose packets; every message ends up where it belongs.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/bundles.h"
#include "support/ftn_packet.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

const TestAddress kUs{2, 5020, 100, 0};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
const TestAddress kUplink{2, 5020, 1, 0};
const TestAddress kDownlink{2, 5020, 2, 0};

// The uplink may create areas; the downlink may not and is not subscribed to AREA.THREE.
std::string nodeConfig() {
  return "Address 2:5020/100\r\n"
         "LogFile quendal.log\r\nLogLevel 10\r\n"
         "Inbound ./in\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n"
         "Compress compress.cfg\r\nQuietArc\r\n"
         "Duplicates 100\r\nSecure\r\n"
         "SysOpName \"Sysop Person\" PERSONAL.MAIL To\r\n"
         "Link 2:5020/1 ?UPPASS +A\r\n"
         "Link 2:5020/2 ?DNPASS\r\n"
         "NetArea NETMAIL ./netmail\r\n"
         "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
         "EchoArea AREA.ONE ./echo/one 2:5020/1 2:5020/2\r\n"
         "EchoArea AREA.TWO ./echo/two 2:5020/1 2:5020/2\r\n"
         "EchoArea AREA.THREE ./echo/three 2:5020/1\r\n";
}

TestMessage echo(const std::string& area, const TestAddress& from, const std::string& serial) {
  TestMessage m;
  m.area = area;
  m.origin = from;
  m.msgid = serial;
  m.from = "Author " + serial;
  m.subject = "Subject " + serial;
  m.body = "Body of " + serial + "\rSecond line of " + serial;
  return m;
}

// The uplink's packet: echomail for two areas (one message to the sysop), netmail for us and
// a message for an area nobody has configured yet.
TestPacket uplinkPacket() {
  TestPacket p{kUplink, kUs, "UPPASS", {}};
  p.messages = {echo("AREA.ONE", kUplink, "0000a001"), echo("AREA.TWO", kUplink, "0000a002"),
                echo("AREA.ONE", kUplink, "0000a003"), echo("AREA.TWO", kUplink, "0000a004"),
                echo("BRAND.NEW", kUplink, "0000a005")};
  p.messages[3].to = "Sysop Person";
  TestMessage net;
  net.origin = kUplink;
  net.dest = kUs;
  net.to = "Sysop Person";
  net.from = "Uplink Sysop";
  net.subject = "Netmail for you";
  net.msgid = "0000a006";
  net.body = "Private words";
  net.attributes = 0x0001;  // private
  p.messages.push_back(net);
  return p;
}

// The downlink's packet: one message it may send, one for an area it is not subscribed to and
// one for an unknown area, which it may not create.
TestPacket downlinkPacket() {
  TestPacket p{kDownlink, kUs, "DNPASS", {}};
  p.messages = {echo("AREA.ONE", kDownlink, "0000b001"), echo("AREA.THREE", kDownlink, "0000b002"),
                echo("NO.SUCH.AREA", kDownlink, "0000b003")};
  return p;
}

TestPacket uplinkSecondPacket() {
  TestPacket p{kUplink, kUs, "UPPASS", {}};
  p.messages = {echo("AREA.THREE", kUplink, "0000c001"), echo("AREA.TWO", kUplink, "0000c002")};
  return p;
}

// The Debian archivers for the POSIX program; the tiny test archiver, found in the node
// directory by the command search, stands in under wine.
std::string compressConfig(bool win32) {
  if (!win32) return kDebianArchivers;
  return "Archiver TINY\r\nExtension tny\r\nIdent 0,544e5941\r\n"
         "W32 Add tinyarc a %A %F\r\nW32 Extract tinyarc x %A %P %F\r\nEnd\r\n";
}

class InAcceptance : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    if (win32()) installTool("tinyarc");
    write("quendal.cfg", nodeConfig());
    write("compress.cfg", compressConfig(win32()));
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "src");
  }

  // Puts the three packets into the inbound as a ZIP, an ARJ and an LHA bundle (tiny bundles
  // for the Win32 program).
  void deliverBundles(const std::string& day) {
    const std::vector<BundleFile> packets = {
        {"0000a001.pkt", packetBytes(uplinkPacket())},
        {"0000b001.pkt", packetBytes(downlinkPacket())},
        {"0000c001.pkt", packetBytes(uplinkSecondPacket())}};
    if (win32()) {
      for (size_t i = 0; i < packets.size(); ++i)
        write("in/0000fff" + std::to_string(i) + "." + day + "0", tinyBundle({packets[i]}));
      return;
    }
    for (const BundleFile& p : packets) write("src/" + p.name, p.bytes);
    const std::string in = (dir_ / "in").string() + "/";
    const std::string src = (dir_ / "src").string() + "/";
    ASSERT_EQ(0, runProgram({"zip", "-q", "-j", in + "0000fff0." + day + "0", src + packets[0].name},
                            dir_)
                     .status);
    ASSERT_EQ(0, runProgram({"arj", "a", "-e", "-y", in + "0000fff1." + day + "0",
                             src + packets[1].name},
                            dir_)
                     .status);
    write("in/0000fff2." + day + "0", lhaBundle({packets[2]}));
  }

  // Serials of the MSGID lines of a base's messages, in base order.
  std::vector<std::string> serials(const std::string& base) const {
    std::vector<std::string> found;
    for (const SquishTestMessage& m : checkSquishBase(dir_ / base).messages) {
      const size_t at = m.control.find("\001MSGID: ");
      found.push_back(at == std::string::npos ? "?" : m.control.substr(at + 17, 8));
    }
    return found;
  }

  std::vector<std::string> msgFiles(const std::string& directory) const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / directory)) return names;
    for (const auto& e : fs::directory_iterator(dir_ / directory))
      if (e.path().extension() == ".msg") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The base of an auto-created area, named "auto" and four hex digits under echo/: the path of
  // the EchoArea line the program appended for the tag.
  std::string createdBase(const std::string& tag) const {
    const std::string cfg = read("quendal.cfg");
    for (size_t at = 0; at < cfg.size();) {
      size_t end = cfg.find("\r\n", at);
      if (end == std::string::npos) end = cfg.size();
      std::vector<std::string> words;
      for (size_t w = at; w < end;) {
        const size_t stop = std::min(end, cfg.find(' ', w));
        if (stop > w) words.push_back(cfg.substr(w, stop - w));
        w = stop + 1;
      }
      if (words.size() >= 3 && words[0] == "EchoArea" && words[1] == tag) {
        std::replace(words[2].begin(), words[2].end(), '\\', '/');
        return words[2];
      }
      at = end + 2;
    }
    return "";
  }
};

TEST_P(InAcceptance, BundlesOfEveryKindLandInTheirAreasAndASecondCopyOnlyMakesDupes) {
  deliverBundles("mo");
  const ProgramResult first = run({"in"});
  ASSERT_EQ(0, first.status) << first.output;
  const std::string log = read("quendal.log");

  // Bundles and packets are gone once tossed.
  for (const auto& e : fs::directory_iterator(dir_ / "in"))
    ADD_FAILURE() << "left in the inbound: " << e.path().filename();
  for (const auto& e : fs::directory_iterator(dir_ / "work"))
    ADD_FAILURE() << "left in the work directory: " << e.path();

  for (const char* base : {"echo/one", "echo/two", "echo/bad"})
    EXPECT_TRUE(squishBaseIsValid(dir_ / base)) << base;
  EXPECT_EQ((std::vector<std::string>{"0000a001", "0000a003", "0000b001"}), sorted(serials("echo/one")));
  EXPECT_EQ((std::vector<std::string>{"0000a002", "0000a004", "0000c002"}), sorted(serials("echo/two")));

  // Header fields, control information and text of one stored message.
  SquishTestMessage m;
  for (const SquishTestMessage& one : checkSquishBase(dir_ / "echo/one").messages)
    if (one.from == "Author 0000a001") m = one;
  EXPECT_EQ("Author 0000a001", m.from);
  EXPECT_EQ("All", m.to);
  EXPECT_EQ("Subject 0000a001", m.subject);
  EXPECT_EQ(1, m.orig.node);
  EXPECT_EQ(5020, m.orig.net);
  EXPECT_EQ(2, m.orig.zone);
  EXPECT_EQ("05 Mar 24  06:07:08", m.ftscDate);
  EXPECT_NE(std::string::npos, m.control.find("\001MSGID: 2:5020/1 0000a001")) << m.control;
  EXPECT_EQ(0u, m.text.find("Body of 0000a001\rSecond line of 0000a001\r")) << m.text;
  EXPECT_NE(std::string::npos, m.text.find(" * Origin: A test system (2:5020/1)"));
  EXPECT_NE(std::string::npos, m.text.find("SEEN-BY: 5020/1 100")) << m.text;

  // AREA.THREE from the downlink, which is not subscribed, and the unknown area it may not
  // create both go to the BadArea with their reasons.
  const SquishBaseCheck bad = checkSquishBase(dir_ / "echo/bad");
  ASSERT_EQ(2u, bad.messages.size()) << log;
  std::map<std::string, std::string> reasons;
  for (const SquishTestMessage& b : bad.messages) {
    const size_t at = b.control.find("\001Reason: ");
    reasons[b.subject] = at == std::string::npos ? "" : b.control.substr(at + 9, 19);
  }
  EXPECT_EQ("Security violation", reasons["Subject 0000b002"].substr(0, 18));
  EXPECT_EQ("Unknown area", reasons["Subject 0000b003"].substr(0, 12));
  EXPECT_EQ((std::vector<std::string>{"0000c001"}), serials("echo/three"));

  // The uplink created BRAND.NEW: a new area line in the configuration and a base with the
  // message.
  const std::string created = createdBase("BRAND.NEW");
  ASSERT_FALSE(created.empty()) << read("quendal.cfg");
  EXPECT_TRUE(squishBaseIsValid(dir_ / created));
  EXPECT_EQ((std::vector<std::string>{"0000a005"}), serials(created));
  EXPECT_NE(std::string::npos, log.find("Echo Area BRAND.NEW created by node 2:5020/1.0")) << log;

  // The message to the sysop was copied into the personal area, created on demand.
  const std::string personal = createdBase("PERSONAL.MAIL");
  ASSERT_FALSE(personal.empty()) << read("quendal.cfg");
  EXPECT_EQ((std::vector<std::string>{"0000a004"}), serials(personal));

  // Netmail for us is a numbered *.MSG.
  ASSERT_EQ((std::vector<std::string>{"1.msg"}), msgFiles("netmail"));
  const std::string msg = read("netmail/1.msg");
  ASSERT_GT(msg.size(), 190u);
  EXPECT_EQ("Uplink Sysop", std::string(msg.c_str()));
  EXPECT_EQ("Sysop Person", std::string(msg.c_str() + 36));
  EXPECT_EQ("Netmail for you", std::string(msg.c_str() + 72));
  EXPECT_NE(std::string::npos, msg.find("Private words", 190));

  // The statistics of the run: per area, then the totals.
  for (const char* line : {"NETMAIL: toss - 1\r\n", "AREA.ONE: toss - 3\r\n", "AREA.TWO: toss - 3\r\n",
                           "AREA.THREE: toss - 1\r\n", "BRAND.NEW: toss - 1\r\n",
                           "Total: toss - 9, personal - 1, bad - 2\r\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << log;
  EXPECT_NE(std::string::npos, first.output.find("Total: toss - 9, personal - 1, bad - 2"))
      << first.output;

  // The same bundles again: every echomail message is a dupe now; nothing new in the areas.
  deliverBundles("tu");
  const ProgramResult second = run({"in"});
  ASSERT_EQ(0, second.status) << second.output;
  EXPECT_EQ(3u, squishMessageCount(dir_ / "echo/one"));
  EXPECT_EQ(3u, squishMessageCount(dir_ / "echo/two"));
  EXPECT_EQ(1u, squishMessageCount(dir_ / "echo/three"));
  EXPECT_EQ(1u, squishMessageCount(dir_ / created));
  EXPECT_EQ(1u, squishMessageCount(dir_ / personal));
  EXPECT_TRUE(squishBaseIsValid(dir_ / "echo/dupes"));
  EXPECT_EQ((std::vector<std::string>{"0000a001", "0000a002", "0000a003", "0000a004", "0000a005",
                                      "0000b001", "0000c001", "0000c002"}),
            sorted(serials("echo/dupes")));
  EXPECT_EQ(4u, squishMessageCount(dir_ / "echo/bad"));
}

TEST_P(InAcceptance, PacketWithAWrongPasswordIsRenamedAndNothingOfItIsStored) {
  TestPacket p = downlinkPacket();
  p.password = "WRONG";
  write("in/0000dead.pkt", packetBytes(p));
  const ProgramResult r = run({"in"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_FALSE(exists("in/0000dead.pkt"));
  EXPECT_TRUE(exists("in/0000dead.bkt"));
  EXPECT_EQ(packetBytes(p), read("in/0000dead.bkt"));
  for (const char* base : {"echo/one", "echo/three", "echo/bad", "echo/dupes"})
    EXPECT_FALSE(exists(std::string(base) + ".sqd") && squishMessageCount(dir_ / base) != 0)
        << base;
  EXPECT_NE(std::string::npos, read("quendal.log").find("0000dead.pkt")) << read("quendal.log");
}

// A packet written by Debian's crashmail tools is tossed like any other.
TEST_P(InAcceptance, PacketWrittenByCrashwriteIsStored) {
  if (win32()) GTEST_SKIP() << "crashwrite is a Linux program";
  if (!fs::exists("/usr/bin/crashwrite")) GTEST_SKIP() << "crashwrite is not installed";
  write("text.txt", "Written by crashwrite\nSecond line\n");
  const ProgramResult made = runProgram(
      {"/usr/bin/crashwrite", "DIR", (dir_ / "in").string(), "FROMNAME", "John Doe", "FROMADDR",
       "2:5020/2", "TONAME", "All", "TOADDR", "2:5020/100", "SUBJECT", "From crashwrite", "AREA",
       "AREA.TWO", "ORIGIN", "Elsewhere", "TEXT", (dir_ / "text.txt").string(), "PASSWORD",
       "DNPASS"},
      dir_);
  ASSERT_EQ(0, made.status) << made.output;
  const ProgramResult r = run({"in"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(squishBaseIsValid(dir_ / "echo/two"));
  const SquishBaseCheck two = checkSquishBase(dir_ / "echo/two");
  ASSERT_EQ(1u, two.messages.size()) << read("quendal.log");
  EXPECT_EQ("John Doe", two.messages[0].from);
  EXPECT_EQ("From crashwrite", two.messages[0].subject);
  EXPECT_NE(std::string::npos, two.messages[0].text.find("Written by crashwrite\rSecond line\r"));
}

}  // namespace

QUENDAL_BOTH_DELIVERABLES(InAcceptance);

}  // namespace quendal::testing
