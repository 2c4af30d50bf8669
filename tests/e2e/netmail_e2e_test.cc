// Netmail leaving the node, as a sysop meets it. Our node 2:5020/2 has four links: 2:5020/1 and
// our point 2:5020/2.1 are reached directly, 2:5020/5 is the hub of net 463, and every other
// destination goes to the uplink 2:5020/100, but for 2:5020/66 (route.cfg). Netmail an editor wrote into the netmail
// directory, and netmail passing through in a packet from the uplink, must reach the bundle of
// the right link after "out pack" (or "in out pack"), and Debian's crashmail, set up as the system
// that receives the bundle, must toss it into its own netmail directory with the names, subject
// and text it was written with and a Via line of ours.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/bundles.h"
#include "support/ftn_msg.h"
#include "support/ftn_packet.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

const char* const kCrashmail = "/usr/bin/crashmail";
const TestAddress kUs{2, 5020, 2, 0};
const TestAddress kUplink{2, 5020, 100, 0};

// A system that receives netmail from us: the link its bundle goes to, its packet password, the
// flow file of the link in our BinkleyTerm outbound, and the address the netmail is for (the
// link itself, or a system behind it that crashmail also answers for).
struct Receiver {
  TestAddress link;
  std::string password;
  std::string flowFile;
  TestAddress addressee;
};

const std::vector<Receiver>& receivers() {
  static const std::vector<Receiver> kReceivers = {
      {{2, 5020, 1, 0}, "PW1", "139c0001.flo", {2, 5020, 1, 0}},
      {{2, 5020, 5, 0}, "PW5", "139c0005.flo", {2, 463, 9, 0}},
      {{2, 5020, 100, 0}, "PW100", "139c0064.flo", {2, 5030, 4, 0}},
      {{2, 5020, 2, 1}, "PWP", "139c0002.pnt/00000001.flo", {2, 5020, 2, 1}},
  };
  return kReceivers;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string subjectFor(const Receiver& r) { return "Netmail for " + r.addressee.text(); }

class NetmailAcceptance : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists(kCrashmail))
        << "Debian's crashmail is needed: apt-get install crashmail";
    if (win32()) installTool("tinyarc");
    write("compress.cfg", win32() ? "Archiver TINY\r\nExtension tny\r\nIdent 0,544e5941\r\n"
                                    "W32 Add tinyarc a %A %F\r\nW32 Extract tinyarc x %A %P %F\r\n"
                                    "End\r\n"
                                  : kDebianArchivers);
    std::string cfg = "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 11\r\n";
    cfg += "Inbound ./in\r\nOutbound ./outbound\r\nWorkDir ./work/\r\n";
    cfg += "Compress compress.cfg\r\nQuietArc\r\nBinkMode\r\nPackNetmail\r\n";
    cfg += std::string("DefaultPacker ") + (win32() ? "TINY" : "ZIP") + "\r\n";
    for (const Receiver& r : receivers())
      cfg += "Link " + r.link.text() + " ?" + r.password + "\r\n";
    cfg += "NetArea NETMAIL ./netmail\r\nBadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n";
    write("quendal.cfg", cfg);
    write("route.cfg",
          "; our links and point directly, net 463 through its hub, the rest to the uplink\r\n"
          "Direct 2:5020/1 2:5020/2.1\r\n"
          "Route 2:5020/5 2:463/*\r\n"
          "Route 2:5020/100 *\r\n"
          "NoTouch 2:5020/66\r\n");
    for (const char* d : {"in", "outbound", "netmail", "echo"}) fs::create_directories(dir_ / d);
  }

  void TearDown() override {
    if (HasFailure() && exists("quendal.log")) std::cerr << read("quendal.log");
    EndToEnd::TearDown();
  }

  // A path the program wrote into a flow file, as a path here.
  fs::path hostPath(std::string path) const {
    if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
    fs::path p(path);
    return p.is_absolute() ? p : dir_ / p;
  }

  // The packets of the bundles that the link's flow file lists, unpacked into into.
  std::vector<fs::path> bundledPackets(const Receiver& r, const fs::path& into) {
    fs::create_directories(into);
    std::vector<fs::path> packets;
    const fs::path flow = dir_ / "outbound" / r.flowFile;
    if (!fs::exists(flow)) {
      ADD_FAILURE() << "no flow file " << r.flowFile << " for " << r.link.text();
      return packets;
    }
    std::string lines = readFileBytes(flow);
    size_t at = 0;
    while (at < lines.size()) {
      size_t end = lines.find_first_of("\r\n", at);
      if (end == std::string::npos) end = lines.size();
      std::string line = lines.substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      if (line[0] == '^' || line[0] == '#') line.erase(0, 1);
      const fs::path bundle = hostPath(line);
      const ProgramResult unpacked =
          win32() ? runProgram({(fs::path(QUENDAL_TOOLS_DIR) / "tinyarc").string(), "x",
                                bundle.string(), into.string()},
                               dir_)
                  : runProgram({"unzip", "-o", "-j", "-qq", bundle.string(), "-d", into.string()},
                               dir_);
      EXPECT_EQ(0, unpacked.status) << bundle << ": " << unpacked.output;
    }
    for (const auto& e : fs::directory_iterator(into)) packets.push_back(e.path());
    std::sort(packets.begin(), packets.end());
    return packets;
  }

  // The subjects of the netmail in the link's bundles; every packet is whole, from us to the link
  // with its password.
  std::vector<std::string> bundledSubjects(const Receiver& r, const fs::path& into) {
    std::vector<std::string> subjects;
    for (const fs::path& packet : bundledPackets(r, into)) {
      const ParsedPacket p = parsePacket(readFileBytes(packet));
      EXPECT_TRUE(p.valid) << packet << ": " << p.problem;
      EXPECT_EQ(kUs.text(), p.origin.text()) << packet;
      EXPECT_EQ(r.link.text(), p.dest.text()) << packet;
      EXPECT_EQ(r.password, p.password) << packet;
      for (const ParsedMessage& m : p.messages) {
        subjects.push_back(m.subject);
        EXPECT_EQ(1u, linesStarting(m.text, "\001Via Quendal ").size()) << m.text;
      }
    }
    return subjects;
  }

  // Tosses the packets with crashmail set up as the receiving link (answering for the addressee
  // too) and returns the *.MSG files it wrote into its netmail directory.
  std::vector<ParsedMsgFile> tossWithCrashmail(const Receiver& r, const std::vector<fs::path>& in) {
    const fs::path node = dir_ / ("crashmail-" + r.password);
    for (const char* sub : {"in", "out", "tmp", "pkt", "msg"}) fs::create_directories(node / sub);
    std::string cfg = "SYSOP \"Link Sysop\"\nLOGFILE \"crashmail.log\"\nLOGLEVEL 5\n";
    cfg += "DUPEFILE \"dupes\" 1000\nDUPEMODE BAD\nLOOPMODE IGNORE\nDEFAULTZONE 2\n";
    cfg += "INBOUND \"in\"\nOUTBOUND \"out\"\nTEMPDIR \"tmp\"\nCREATEPKTDIR \"tmp\"\n";
    cfg += "PACKETDIR \"pkt\"\nSTATSFILE \"stats\"\n";
    cfg += "AKA " + r.link.text() + "\nDOMAIN \"FidoNet\"\n";
    if (r.addressee.text() != r.link.text()) cfg += "AKA " + r.addressee.text() + "\n";
    cfg += "NODE 2:5020/2 \"\" \"" + r.password + "\"\n";
    cfg += "NETMAIL \"NETMAIL\" " + r.link.text() + " MSG \"msg/netmail\"\n";
    cfg += "AREA \"BAD\" " + r.link.text() + " MSG \"msg/bad\"\n";
    writeFileBytes(node / "crashmail.prefs", cfg);
    for (const fs::path& packet : in)
      fs::copy_file(packet, node / "in" / packet.filename(), fs::copy_options::overwrite_existing);
    const ProgramResult tossed =
        runProgram({kCrashmail, "SETTINGS", "crashmail.prefs", "TOSS"}, node);
    EXPECT_EQ(0, tossed.status) << tossed.output;
    for (const auto& e : fs::directory_iterator(node / "in"))
      ADD_FAILURE() << "crashmail as " << r.link.text() << " left " << e.path().filename() << "\n"
                    << tossed.output;
    std::vector<ParsedMsgFile> got;
    if (!fs::exists(node / "msg/netmail")) return got;
    for (const auto& e : fs::directory_iterator(node / "msg/netmail"))
      if (lower(e.path().extension().string()) == ".msg")
        got.push_back(parseMsgFile(readFileBytes(e.path())));
    return got;
  }

  // Every receiver has exactly its one netmail in its bundle, and crashmail writes it into its
  // netmail directory as it was written here.
  void expectDelivered(const std::string& body) {
    for (const Receiver& r : receivers()) {
      SCOPED_TRACE(r.link.text());
      const fs::path unpacked = dir_ / "unpacked" / r.password;
      EXPECT_EQ(std::vector<std::string>{subjectFor(r)}, bundledSubjects(r, unpacked));
      const std::vector<ParsedMsgFile> got = tossWithCrashmail(r, bundledPackets(r, unpacked));
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ("Nick Writer", got[0].from);
      EXPECT_EQ("Dear Reader", got[0].to);
      EXPECT_EQ(subjectFor(r), got[0].subject);
      EXPECT_EQ(r.addressee.net, got[0].destNet);
      EXPECT_EQ(r.addressee.node, got[0].destNode);
      EXPECT_NE(std::string::npos, got[0].text.find(body)) << got[0].text;
      EXPECT_EQ(1u, linesStarting(got[0].text, "\001Via Quendal ").size()) << got[0].text;
    }
  }

  TestMessage netmailFor(const Receiver& r, const TestAddress& from, const std::string& body) {
    TestMessage m;
    m.origin = from;
    m.dest = r.addressee;
    m.from = "Nick Writer";
    m.to = "Dear Reader";
    m.subject = subjectFor(r);
    m.msgid = "0badcafe";
    m.body = body;
    return m;
  }
};

TEST_P(NetmailAcceptance, NetmailAnEditorWroteLeavesInTheBundleOfTheLinkItsRouteNames) {
  const std::string body = "Written by an editor.\rSecond line.";
  int number = 1;
  for (const Receiver& r : receivers()) {
    TestMessage m = netmailFor(r, kUs, body);
    m.attributes = 0x0101;  // private, local
    write("netmail/" + std::to_string(number++) + ".msg", msgFileBytes(m));
  }
  // A message for a system another program sends to stays where it is.
  TestMessage stays = netmailFor(receivers()[0], kUs, body);
  stays.dest = {2, 5020, 66, 0};
  stays.attributes = 0x0101;
  write("netmail/9.msg", msgFileBytes(stays));

  const ProgramResult r = run({"out", "pack"});
  ASSERT_EQ(0, r.status) << r.output;
  expectDelivered(body);
  for (int n = 1; n <= 4; ++n) {
    const ParsedMsgFile sent = parseMsgFile(read("netmail/" + std::to_string(n) + ".msg"));
    EXPECT_EQ(0x0109, sent.attributes) << n << ".msg is marked sent";
  }
  EXPECT_EQ(0x0101, parseMsgFile(read("netmail/9.msg")).attributes);

  // A second run sends nothing again.
  const ProgramResult again = run({"out", "pack"});
  ASSERT_EQ(0, again.status) << again.output;
  for (const auto& e : fs::directory_iterator(dir_ / "work"))
    EXPECT_NE(".out", e.path().extension()) << e.path();
}

TEST_P(NetmailAcceptance, NetmailInTransitIsPackedForTheLinkItsRouteNames) {
  const std::string body = "Passing through.";
  TestPacket packet;
  packet.origin = kUplink;
  packet.dest = kUs;
  packet.password = "PW100";
  const TestAddress sender{2, 5090, 7, 0};
  for (const Receiver& r : receivers())
    if (r.link.text() != kUplink.text()) packet.messages.push_back(netmailFor(r, sender, body));
  write("in/0000abcd.pkt", packetBytes(packet));

  const ProgramResult r = run({"in", "out", "pack"});
  ASSERT_EQ(0, r.status) << r.output;
  for (const Receiver& rc : receivers()) {
    if (rc.link.text() == kUplink.text()) continue;
    SCOPED_TRACE(rc.link.text());
    const fs::path unpacked = dir_ / "unpacked" / rc.password;
    EXPECT_EQ(std::vector<std::string>{subjectFor(rc)}, bundledSubjects(rc, unpacked));
    const std::vector<ParsedMsgFile> got = tossWithCrashmail(rc, bundledPackets(rc, unpacked));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(subjectFor(rc), got[0].subject);
    EXPECT_NE(std::string::npos, got[0].text.find(body)) << got[0].text;
  }
  // The copies kept here are marked in transit and sent; none of them leaves again.
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "netmail")) {
    if (lower(e.path().extension().string()) != ".msg") continue;
    ++kept;
    EXPECT_EQ(0x0028, parseMsgFile(readFileBytes(e.path())).attributes & 0x0028) << e.path();
  }
  EXPECT_EQ(3u, kept);
}

QUENDAL_BOTH_DELIVERABLES(NetmailAcceptance);

}  // namespace
}  // namespace quendal::testing
