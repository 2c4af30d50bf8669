// Forwarding and export as the links see them. Our node 2:5020/2 has an uplink, 2:5020/1, three
// downlinks, 2:5020/10, 20 and 30, and a point, 2:5020/2.1, in four areas with different link
// sets (a passive and a read-only downlink among them). "in out" tosses the uplink's and a
// downlink's packets and forwards as it goes; "out" exports local messages an editor wrote into a
// base. The outbound packets are read here, and tossed twice for every link: by Debian's
// crashmail set up as that link (*.MSG areas) and by this program set up as that link (Squish
// areas). All three must find exactly the messages the link reads, each once, with the text
// unchanged and SEEN-BY and PATH as echomail wants them: the SEEN-BY holds the sender's list,
// every node the message went to and our 5020/2, sorted, in lines of at most 76 characters; the
// PATH ends with 5020/2.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e.h"
#include "support/bundles.h"
#include "support/ftn_packet.h"
#include "support/squish_builder.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

const TestAddress kUs{2, 5020, 2, 0};
const TestAddress kUplink{2, 5020, 1, 0};
const TestAddress kDown10{2, 5020, 10, 0};
const TestAddress kDown20{2, 5020, 20, 0};
const TestAddress kDown30{2, 5020, 30, 0};
const TestAddress kPoint{2, 5020, 2, 1};  // a point of ours
const char* const kCrashmail = "/usr/bin/crashmail";
const char* const kCrashwrite = "/usr/bin/crashwrite";

// A link of ours: its packet password and the areas its own system carries.
struct Link {
  TestAddress address;
  std::string password;
  std::vector<std::string> areas;
  // How the expectations name it: the node number, and the point after a dot ("10", "2.1").
  std::string name() const {
    return std::to_string(address.node) +
           (address.point != 0 ? "." + std::to_string(address.point) : "");
  }
};

const std::vector<Link>& links() {
  static const std::vector<Link> kLinks = {
      {kUplink, "UPPASS", {"COMMON", "ONLY.TWO", "PASSIVE.ONE", "READ.ONLY"}},
      {kDown10, "PW10", {"COMMON", "ONLY.TWO", "PASSIVE.ONE"}},
      {kDown20, "PW20", {"COMMON", "ONLY.TWO", "PASSIVE.ONE", "READ.ONLY"}},
      // 2:5020/30 carries PASSIVE.ONE but has paused it with us.
      {kDown30, "PW30", {"COMMON", "PASSIVE.ONE", "READ.ONLY"}},
      {kPoint, "PWPT", {"COMMON"}}};
  return kLinks;
}

std::string baseName(const std::string& tag) {
  static const std::map<std::string, std::string> kBases = {{"COMMON", "common"},
                                                            {"ONLY.TWO", "onlytwo"},
                                                            {"PASSIVE.ONE", "passive"},
                                                            {"READ.ONLY", "readonly"}};
  return kBases.at(tag);
}

// Our node. The loop check of PATH (DupeLookPath) is on by default.
std::string nodeConfig() {
  return "Address 2:5020/2\r\n"
         "LogFile quendal.log\r\nLogLevel 10\r\n"
         "Inbound ./in\r\nOutbound ./out\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n"
         "Duplicates 100\r\nSecure\r\n"
         "Link 2:5020/1 ?UPPASS\r\nLink 2:5020/10 ?PW10\r\n"
         "Link 2:5020/20 ?PW20\r\nLink 2:5020/30 ?PW30\r\nLink 2:5020/2.1 ?PWPT\r\n"
         "NetArea NETMAIL ./netmail\r\n"
         "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
         "EchoArea COMMON ./echo/common 2:5020/1 2:5020/10 2:5020/20 2:5020/30 2:5020/2.1\r\n"
         "EchoArea ONLY.TWO ./echo/onlytwo 2:5020/1 2:5020/10 2:5020/20\r\n"
         "EchoArea PASSIVE.ONE ./echo/passive 2:5020/1 2:5020/10 2:5020/20 -Y2:5020/30\r\n"
         "EchoArea READ.ONLY ./echo/readonly 2:5020/1 -X2:5020/20 2:5020/30\r\n";
}

// --- SEEN-BY and PATH entries --------------------------------------------------------------

struct NetNode {
  unsigned net = 0, node = 0;
  auto operator<=>(const NetNode&) const = default;
};
using NetNodes = std::vector<NetNode>;

bool readUnsigned(std::string_view text, unsigned& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "5020/1 2 451/3": the short form of SEEN-BY and PATH, a net carried on to the nodes after it.
// A word that is not net/node or node gives the entry 0/0, which no expectation holds.
NetNodes netNodes(const std::string& text) {
  NetNodes out;
  unsigned net = 0;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const size_t slash = word.find('/');
    unsigned node = 0;
    bool ok = true;
    if (slash != std::string::npos) {
      ok = readUnsigned(std::string_view(word).substr(0, slash), net) &&
           readUnsigned(std::string_view(word).substr(slash + 1), node);
    } else {
      ok = readUnsigned(word, node);
    }
    out.push_back(ok ? NetNode{net, node} : NetNode{});
  }
  return out;
}

std::string shortForm(const NetNodes& list) {
  std::string out;
  unsigned net = ~0u;
  for (const NetNode& e : list) {
    if (!out.empty()) out += ' ';
    if (e.net != net) out += std::to_string(e.net) + "/";
    out += std::to_string(e.node);
    net = e.net;
  }
  return out;
}

NetNodes sortedUnion(NetNodes a, const NetNodes& b) {
  for (const NetNode& e : b)
    if (std::find(a.begin(), a.end(), e) == a.end()) a.push_back(e);
  std::sort(a.begin(), a.end());
  return a;
}

// --- Message texts --------------------------------------------------------------------------

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A message text cut into its parts: AREA line, leading control lines, the text proper, the
// SEEN-BY lines and the PATH lines after them.
struct MessageParts {
  std::string area;
  std::vector<std::string> kludges;  // without their ^A
  std::vector<std::string> body;     // up to the first SEEN-BY line
  std::vector<std::string> seenByLines, pathLines;
  std::vector<std::string> trailing;  // anything after the PATH lines

  NetNodes entries(const std::vector<std::string>& lines, size_t prefix) const {
    std::string all;
    for (const std::string& line : lines) all += line.substr(prefix) + " ";
    return netNodes(all);
  }
  NetNodes seenBy() const { return entries(seenByLines, 8); }
  NetNodes path() const { return entries(pathLines, 6); }
};

// Lines of a text ended by CR (an LF after a CR is dropped); a trailing NUL ends the text.
std::vector<std::string> textLines(std::string text) {
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\r', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
    if (at < text.size() && text[at] == '\n') ++at;
  }
  return lines;
}

MessageParts messageParts(const std::string& text) {
  MessageParts parts;
  const std::vector<std::string> lines = textLines(text);
  size_t i = 0;
  if (i < lines.size() && startsWith(lines[i], "AREA:")) parts.area = lines[i++].substr(5);
  for (; i < lines.size() && startsWith(lines[i], "\001") && !startsWith(lines[i], "\001PATH:");
       ++i)
    parts.kludges.push_back(lines[i].substr(1));
  for (;
       i < lines.size() && !startsWith(lines[i], "SEEN-BY:") && !startsWith(lines[i], "\001PATH:");
       ++i)
    parts.body.push_back(lines[i]);
  for (; i < lines.size() && startsWith(lines[i], "SEEN-BY:"); ++i)
    parts.seenByLines.push_back(lines[i]);
  for (; i < lines.size() && startsWith(lines[i], "\001PATH:"); ++i)
    parts.pathLines.push_back(lines[i]);
  for (; i < lines.size(); ++i) parts.trailing.push_back(lines[i]);
  return parts;
}

// A stored Squish message: control information (^A-separated) and text.
MessageParts squishParts(const SquishTestMessage& m) {
  MessageParts parts = messageParts(m.text);
  std::string control = m.control.substr(0, m.control.find('\0'));
  std::vector<std::string> kludges;
  for (size_t at = control.find('\001'); at != std::string::npos;) {
    const size_t next = control.find('\001', at + 1);
    kludges.push_back(control.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  kludges.insert(kludges.end(), parts.kludges.begin(), parts.kludges.end());
  parts.kludges = kludges;
  return parts;
}

// What is wrong with the SEEN-BY and PATH lines as written: a line longer than 76 characters,
// or a line that does not start with a net.
std::vector<std::string> lineProblems(const MessageParts& parts) {
  std::vector<std::string> problems;
  for (const auto* lines : {&parts.seenByLines, &parts.pathLines}) {
    for (const std::string& line : *lines) {
      if (line.size() > 76) problems.push_back("longer than 76 characters: " + line);
      std::istringstream words(line);
      std::string prefix, first;
      words >> prefix >> first;
      if (first.find('/') == std::string::npos) problems.push_back("no net at its start: " + line);
    }
  }
  return problems;
}

bool sameAddress(const TestAddress& a, const TestAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// --- What the links are to receive ----------------------------------------------------------

// One message that reached a link: its area (from the AREA line, or the area it was stored in)
// and its parts; the subject names it.
struct Delivery {
  std::string area, subject;
  MessageParts parts;
};

// Where a message goes: the links that receive it (by Link::name), with the SEEN-BY and PATH
// every one of them gets (in short form). A local message exported from our base gets our TID
// line first.
struct Expected {
  std::string subject, area;
  std::set<std::string> to;
  std::string seenBy, path;
  bool local = false;
};

// Who looked at what a link received: our packets as read here and this program as the link
// show it exactly as sent; crashmail adds the link itself to PATH (a point adds nothing), may
// rewrap SEEN-BY in its own order and may add control lines.
enum class Receiver { kPackets, kCrashmail, kQuendal };

// Checks what one receiver found for a link: every message meant for it exactly once, in its
// area, with the text and control lines of the original and the expected SEEN-BY and PATH, and
// nothing else.
void expectReceived(Receiver receiver, const Link& link, const std::vector<Delivery>& got,
                    const std::vector<Expected>& expected,
                    const std::map<std::string, MessageParts>& originals) {
  static const char* const kNames[] = {"the outbound packets", "crashmail", "quendal"};
  const std::string who =
      std::string(kNames[static_cast<int>(receiver)]) + " as " + link.address.text();
  const bool crashmail = receiver == Receiver::kCrashmail;
  std::map<std::string, int> seen;
  for (const Delivery& d : got) ++seen[d.subject];
  for (const Expected& e : expected) {
    const bool meant = e.to.count(link.name()) != 0;
    const int count = seen.count(e.subject) ? seen[e.subject] : 0;
    EXPECT_EQ(meant ? 1 : 0, count) << who << ": message " << e.subject;
    seen.erase(e.subject);
    if (!meant || count == 0) continue;
    const Delivery& d = *std::find_if(
        got.begin(), got.end(), [&](const Delivery& one) { return one.subject == e.subject; });
    const MessageParts& original = originals.at(e.subject);
    EXPECT_EQ(e.area, d.area) << who << ": message " << e.subject;
    EXPECT_EQ(original.body, d.parts.body) << who << ": text of " << e.subject;
    std::vector<std::string> kludges = d.parts.kludges;
    if (e.local && !crashmail) {
      const bool tid = !kludges.empty() && startsWith(kludges.front(), "TID: Quendal ");
      EXPECT_TRUE(tid) << who << ": " << e.subject << " has no TID line first";
      if (tid) kludges.erase(kludges.begin());
    }
    if (crashmail) {
      for (const std::string& k : original.kludges)
        EXPECT_NE(kludges.end(), std::find(kludges.begin(), kludges.end(), k))
            << who << ": " << e.subject << " lost its control line " << k;
    } else {
      EXPECT_EQ(original.kludges, kludges) << who << ": control lines of " << e.subject;
    }
    NetNodes seenBy = d.parts.seenBy();
    NetNodes path = netNodes(e.path);
    if (crashmail) {
      std::sort(seenBy.begin(), seenBy.end());
      if (link.address.point == 0) path.push_back({link.address.net, link.address.node});
    }
    EXPECT_EQ(shortForm(netNodes(e.seenBy)), shortForm(seenBy))
        << who << ": SEEN-BY of " << e.subject;
    EXPECT_EQ(shortForm(path), shortForm(d.parts.path())) << who << ": PATH of " << e.subject;
    EXPECT_TRUE(d.parts.trailing.empty()) << who << ": lines after PATH in " << e.subject;
  }
  for (const auto& [subject, count] : seen)
    ADD_FAILURE() << who << ": received " << count << " x message " << subject
                  << ", which it should not get";
}

// --- The scenario ---------------------------------------------------------------------------

TestMessage echo(const std::string& area, const TestAddress& from, const std::string& subject,
                 const std::string& serial, const std::string& seenBy, const std::string& path) {
  TestMessage m;
  m.area = area;
  m.origin = from;
  m.msgid = serial;
  m.from = "Author of " + subject;
  m.subject = subject;
  m.body = "Text of " + subject + "\rSecond line of " + subject;
  m.seenBy = seenBy;
  m.path = path;
  return m;
}

// A long SEEN-BY, not in order, and a long PATH: both must be rewrapped.
const char* const kLongSeenBy =
    "5030/1 2 3 4 5 6 7 8 9 10 5020/1 2 450/1 2 3 4 5 6 7 8 9 10 11 12 451/1 2 3 4 5 6 7 8 9 10 "
    "11 12 5019/100 101 102 103 104 105 106 107 108 109 110 111";
const char* const kLongPath =
    "5030/1 5031/1 5032/1 5033/1 5034/1 5035/1 5036/1 5037/1 5038/1 5039/1 5040/1 5041/1 "
    "5042/1 5043/1 5044/1 5045/1 5020/1";

// The uplink's packet.
TestPacket uplinkPacket() {
  TestPacket p{kUplink, kUs, "UPPASS", {}};
  p.messages = {echo("COMMON", kUplink, "u01", "00000101", "5020/1 2", "5020/1"),
                // 2:5020/20 has seen it already.
                echo("COMMON", kUplink, "u02", "00000102", "5020/1 2 20", "5020/1"),
                echo("ONLY.TWO", kUplink, "u03", "00000103", "5020/1 2", "5020/1"),
                echo("PASSIVE.ONE", kUplink, "u04", "00000104", "5020/1 2", "5020/1"),
                echo("READ.ONLY", kUplink, "u05", "00000105", "5020/1 2", "5020/1"),
                // It passed through us before: a loop.
                echo("COMMON", kUplink, "u06", "00000106", "5020/1 2 7", "5020/7 2 1"),
                echo("COMMON", kUplink, "u07", "00000107", kLongSeenBy, kLongPath),
                // It came from 2:5020/10 by another way.
                echo("COMMON", kUplink, "u09", "00000109", "5020/1 2", "5020/10 1")};
  return p;
}

// 2:5020/20's packet: its own message, a copy of u01 that reached it by another way, and a
// message for an area it may only read.
TestPacket downlinkPacket() {
  TestPacket p{kDown20, kUs, "PW20", {}};
  TestMessage dupe = uplinkPacket().messages[0];
  dupe.seenBy = "5020/1 2 20 40";
  dupe.path = "5020/1 40 20";
  p.messages = {echo("COMMON", kDown20, "d01", "00000201", "5020/20", "5020/20"), dupe,
                echo("READ.ONLY", kDown20, "d02", "00000202", "5020/20", "5020/20")};
  return p;
}

std::vector<Expected> expectedForwarding() {
  const std::string longSeenBy =
      shortForm(sortedUnion(netNodes(kLongSeenBy), netNodes("5020/2 10 20 30")));
  const std::string longPath = std::string(kLongPath) + " 2";
  return {{"u01", "COMMON", {"10", "20", "30", "2.1"}, "5020/1 2 10 20 30", "5020/1 2"},
          {"u02", "COMMON", {"10", "30", "2.1"}, "5020/1 2 10 20 30", "5020/1 2"},
          {"u03", "ONLY.TWO", {"10", "20"}, "5020/1 2 10 20", "5020/1 2"},
          // 30 is passive: it neither gets the message nor appears in SEEN-BY.
          {"u04", "PASSIVE.ONE", {"10", "20"}, "5020/1 2 10 20", "5020/1 2"},
          // 20 is read-only and still receives it.
          {"u05", "READ.ONLY", {"20", "30"}, "5020/1 2 20 30", "5020/1 2"},
          {"u06", "COMMON", {}, "", ""},
          {"u07", "COMMON", {"10", "20", "30", "2.1"}, longSeenBy, longPath},
          {"u09", "COMMON", {"20", "30", "2.1"}, "5020/1 2 20 30", "5020/10 1 2"},
          // crashwrite's message has no SEEN-BY and PATH of its own.
          {"cw1", "ONLY.TWO", {"10", "20"}, "5020/2 10 20", "5020/2"},
          {"d01", "COMMON", {"1", "10", "30", "2.1"}, "5020/1 2 10 20 30", "5020/20 2"},
          {"d02", "READ.ONLY", {}, "", ""}};
}

uint32_t dosStamp(unsigned year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s) {
  const uint32_t date = (year - 1980) << 9 | month << 5 | day;
  const uint32_t time = h << 11 | m << 5 | s / 2;
  return date | time << 16;
}

// A message as an editor writes it into a base: local, not yet scanned.
SquishTestMessage localMessage(const std::string& subject, const std::string& serial) {
  SquishTestMessage m;
  m.attr = 0x0100;
  m.from = "Our Sysop";
  m.to = "All";
  m.subject = subject;
  m.orig = FtnAddress{2, 5020, 2, 0};
  m.ftscDate = "14 Dec 26  10:11:12";
  m.dateWritten = m.dateArrived = dosStamp(2026, 12, 14, 10, 11, 12);
  m.control = controlBlock({"MSGID: 2:5020/2 " + serial});
  m.text = "Written here: " + subject +
           "\rA second line\r--- editor\r * Origin: Our node (2:5020/2)\r" + std::string(1, '\0');
  return m;
}

class OutAcceptance : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists(kCrashmail) && fs::exists(kCrashwrite))
        << "Debian's crashmail (crashmail, crashwrite) is needed: apt-get install crashmail";
    write("quendal.cfg", nodeConfig());
    // The uplink's mail comes as a bundle of the tiny test archiver, which both programs run.
    const std::string tiny = installTool("tinyarc");
    write("compress.cfg", "Archiver TINY\r\nExtension tny\r\nIdent 0,544e5941\r\nAdd " + tiny +
                              " a %A %F\r\nExtract " + tiny + " x %A %P %F\r\nEnd\r\n");
    fs::create_directories(dir_ / "in");
  }

  // Runs quendal in the node directory of a link (a copy of the program lives there).
  ProgramResult runAt(const fs::path& node, const std::vector<std::string>& args) {
    const fs::path exe = node / exe_.filename();
    if (!fs::exists(exe)) fs::copy_file(exe_, exe);
    std::vector<std::string> argv;
    if (win32()) argv = {"env", "WINEDEBUG=-all", "wine"};
    argv.push_back(exe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, node);
  }

  fs::path linkDir(const Link& link) const { return dir_ / "links" / link.name(); }

  // Moves every packet of the work outbound to the link it is addressed to, renamed to .pkt
  // (links/<name>/packets), and returns what each link got, by Link::name. The packets must be
  // named as outbound packets, come from us, carry the link's password and hold sound packed
  // messages addressed to the link.
  std::map<std::string, std::vector<Delivery>> takeOutbound() {
    std::map<std::string, std::vector<Delivery>> got;
    const fs::path work = dir_ / "out.sq";
    if (!fs::exists(work)) return got;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(work)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string name = file.filename().string();
      const bool named = name.size() == 12 && name.substr(8) == ".out" &&
                         name.find_first_not_of("0123456789abcdef") == 8;
      if (!named) {
        ADD_FAILURE() << "in the work outbound: " << name;
        continue;
      }
      const ParsedPacket p = parsePacket(readFileBytes(file));
      EXPECT_TRUE(p.valid) << name << ": " << p.problem;
      EXPECT_TRUE(sameAddress(kUs, p.origin)) << name << " comes from " << p.origin.text();
      const auto link = std::find_if(links().begin(), links().end(),
                                     [&](const Link& l) { return sameAddress(l.address, p.dest); });
      if (link == links().end()) {
        ADD_FAILURE() << name << " is addressed to " << p.dest.text() << ", not a link";
        continue;
      }
      EXPECT_EQ(link->password, p.password) << name << " for " << p.dest.text();
      for (const ParsedMessage& m : p.messages) {
        Delivery d{"", m.subject, messageParts(m.text)};
        d.area = d.parts.area;
        EXPECT_EQ(p.dest.net, m.destNet) << name << ": " << m.subject;
        EXPECT_EQ(p.dest.node, m.destNode) << name << ": " << m.subject;
        for (const std::string& problem : lineProblems(d.parts))
          ADD_FAILURE() << name << ": " << m.subject << ": " << problem;
        got[link->name()].push_back(d);
      }
      const fs::path packets = linkDir(*link) / "packets";
      fs::create_directories(packets);
      char target[16];
      std::snprintf(target, sizeof target, "%08x.pkt", ++packetSerial_);
      fs::rename(file, packets / target);
    }
    return got;
  }

  // Tosses the link's packets with crashmail set up as that link (*.MSG areas) and returns the
  // messages it stored; its BAD area must stay empty and its inbound be emptied. crashmail runs
  // in its node directory and is given paths relative to it (it keeps only short paths).
  std::vector<Delivery> tossWithCrashmail(const Link& link) {
    const fs::path node = linkDir(link) / "crashmail";
    for (const char* sub : {"in", "out", "tmp", "pkt", "msg"}) fs::create_directories(node / sub);
    const std::string aka = link.address.text();
    std::string cfg = "SYSOP \"Link Sysop\"\nLOGFILE \"crashmail.log\"\nLOGLEVEL 5\n";
    cfg += "DUPEFILE \"dupes\" 1000\nDUPEMODE BAD\nLOOPMODE IGNORE\n";
    cfg += "DEFAULTZONE 2\nIMPORTSEENBY\nCHECKPKTDEST\n";
    cfg += "INBOUND \"in\"\nOUTBOUND \"out\"\nTEMPDIR \"tmp\"\nCREATEPKTDIR \"tmp\"\n";
    cfg += "PACKETDIR \"pkt\"\nSTATSFILE \"stats\"\n";
    cfg += "AKA " + aka + "\nDOMAIN \"FidoNet\"\n";
    cfg += "NODE 2:5020/2 \"\" \"" + link.password + "\"\n";
    cfg += "NETMAIL \"NETMAIL\" " + aka + " MSG \"msg/netmail\"\n";
    cfg += "AREA \"BAD\" " + aka + " MSG \"msg/bad\"\n";
    for (const std::string& tag : link.areas)
      cfg +=
          "AREA \"" + tag + "\" " + aka + " MSG \"msg/" + baseName(tag) + "\"\nEXPORT %2:5020/2\n";
    writeFileBytes(node / "crashmail.prefs", cfg);
    for (const auto& e : fs::directory_iterator(linkDir(link) / "packets"))
      fs::copy_file(e.path(), node / "in" / e.path().filename());
    const ProgramResult r = runProgram({kCrashmail, "SETTINGS", "crashmail.prefs", "TOSS"}, node);
    EXPECT_EQ(0, r.status) << r.output;
    for (const auto& e : fs::directory_iterator(node / "in"))
      ADD_FAILURE() << "crashmail as " << link.address.text() << " left " << e.path().filename()
                    << "\n"
                    << r.output;
    EXPECT_TRUE(msgFiles(node / "msg/bad").empty())
        << "crashmail as " << link.address.text() << " put messages into BAD\n"
        << r.output;
    std::vector<Delivery> got;
    for (const std::string& tag : link.areas) {
      for (const fs::path& file : msgFiles(node / "msg" / baseName(tag))) {
        const std::string msg = readFileBytes(file);
        if (msg.size() < 190) {
          ADD_FAILURE() << file << " is shorter than a *.MSG header";
          continue;
        }
        got.push_back({tag, std::string(msg.c_str() + 72), messageParts(msg.substr(190))});
      }
    }
    return got;
  }

  static std::vector<fs::path> msgFiles(const fs::path& directory) {
    std::vector<fs::path> files;
    if (!fs::exists(directory)) return files;
    for (const auto& e : fs::directory_iterator(directory))
      if (e.path().extension() == ".msg") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // Tosses the link's packets with this program set up as that link (Squish areas, the link's
  // password checked) and returns the messages it stored; nothing may go to its BadArea or
  // DupeArea, and its inbound must be emptied.
  std::vector<Delivery> tossWithQuendal(const Link& link) {
    const fs::path node = linkDir(link) / "quendal";
    fs::create_directories(node / "in");
    std::string cfg = "Address " + link.address.text() + "\r\n";
    cfg += "LogFile quendal.log\r\nLogLevel 10\r\n";
    cfg += "Inbound ./in\r\nOutbound ./out\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n";
    cfg += "Duplicates 100\r\nSecure\r\nLink 2:5020/2 ?" + link.password + "\r\n";
    cfg += "NetArea NETMAIL ./netmail\r\nBadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n";
    for (const std::string& tag : link.areas)
      cfg += "EchoArea " + tag + " ./echo/" + baseName(tag) + " 2:5020/2\r\n";
    writeFileBytes(node / "quendal.cfg", cfg);
    writeFileBytes(node / "compress.cfg", "");
    for (const auto& e : fs::directory_iterator(linkDir(link) / "packets"))
      fs::copy_file(e.path(), node / "in" / e.path().filename());
    const ProgramResult r = runAt(node, {"in"});
    EXPECT_EQ(0, r.status) << r.output;
    const std::string who = "quendal as " + link.address.text();
    for (const auto& e : fs::directory_iterator(node / "in"))
      ADD_FAILURE() << who << " left " << e.path().filename() << "\n"
                    << readFileBytes(node / "quendal.log");
    for (const char* base : {"echo/bad", "echo/dupes"})
      EXPECT_FALSE(fs::exists(node / (std::string(base) + ".sqd")) &&
                   squishMessageCount(node / base) != 0)
          << who << " stored messages in " << base << "\n"
          << readFileBytes(node / "quendal.log");
    std::vector<Delivery> got;
    for (const std::string& tag : link.areas) {
      const fs::path base = node / "echo" / baseName(tag);
      if (!fs::exists(base.string() + ".sqd")) continue;
      EXPECT_TRUE(squishBaseIsValid(base)) << who << ": " << tag;
      for (const SquishTestMessage& m : checkSquishBase(base).messages)
        got.push_back({tag, m.subject, squishParts(m)});
    }
    return got;
  }

  // The three views of every link: the packets as read here, crashmail's areas and quendal's.
  void expectEveryLinkReceived(const std::map<std::string, std::vector<Delivery>>& packets,
                               const std::vector<Expected>& expected,
                               const std::map<std::string, MessageParts>& originals) {
    for (const Link& link : links()) {
      const auto inPackets = packets.find(link.name());
      expectReceived(Receiver::kPackets, link,
                     inPackets == packets.end() ? std::vector<Delivery>{} : inPackets->second,
                     expected, originals);
      if (!fs::exists(linkDir(link) / "packets")) continue;
      expectReceived(Receiver::kCrashmail, link, tossWithCrashmail(link), expected, originals);
      expectReceived(Receiver::kQuendal, link, tossWithQuendal(link), expected, originals);
    }
  }

  // Subjects of the messages of one of our bases, sorted.
  std::vector<std::string> subjects(const std::string& base) const {
    std::vector<std::string> found;
    if (!exists(base + ".sqd")) return found;
    EXPECT_TRUE(squishBaseIsValid(dir_ / base)) << base;
    for (const SquishTestMessage& m : checkSquishBase(dir_ / base).messages)
      found.push_back(m.subject);
    std::sort(found.begin(), found.end());
    return found;
  }

  unsigned packetSerial_ = 0;
};

using Subjects = std::vector<std::string>;

TEST_P(OutAcceptance, TossedMailReachesEveryLinkThatReadsItOnce) {
  const TestPacket uplink = uplinkPacket();
  const TestPacket downlink = downlinkPacket();
  write("in/00000001.pkt", packetBytes(uplink));
  write("text.txt", "Written by crashwrite\nSecond line\n");
  // crashwrite's keywords, each followed by its value (the last, TEXT, by the text file).
  std::vector<std::string> crashwrite = {kCrashwrite, "DIR", (dir_ / "in").string()};
  for (const char* word :
       {"FROMNAME", "John Doe", "FROMADDR", "2:5020/1", "TONAME", "All", "TOADDR", "2:5020/2",
        "SUBJECT", "cw1", "AREA", "ONLY.TWO", "ORIGIN", "Far away", "PASSWORD", "UPPASS", "TEXT"})
    crashwrite.push_back(word);
  crashwrite.push_back((dir_ / "text.txt").string());
  const ProgramResult made = runProgram(crashwrite, dir_);
  ASSERT_EQ(0, made.status) << made.output;
  write("in/00000003.pkt", packetBytes(downlink));

  // The uplink's packet and crashwrite's travel in one bundle, which is unpacked before the loose
  // packets are tossed: the downlink's packet with the copy comes last.
  std::map<std::string, MessageParts> originals;
  std::vector<BundleFile> bundled;
  for (const auto& e : fs::directory_iterator(dir_ / "in")) {
    const std::string name = e.path().filename().string();
    const ParsedPacket p = parsePacket(readFileBytes(e.path()));
    ASSERT_TRUE(p.valid) << name << ": " << p.problem;
    for (const ParsedMessage& m : p.messages) originals.emplace(m.subject, messageParts(m.text));
    if (name != "00000003.pkt") bundled.push_back({name, readFileBytes(e.path())});
  }
  ASSERT_EQ(2u, bundled.size());
  for (const BundleFile& f : bundled) fs::remove(dir_ / "in" / f.name);
  write("in/0000abcd.mo0", tinyBundle(bundled));
  fs::last_write_time(dir_ / "in/00000003.pkt",
                      fs::file_time_type::clock::now() + std::chrono::seconds(120));
  ASSERT_EQ(1u, originals.count("cw1")) << "crashwrite's packet holds no message cw1";

  const ProgramResult r = run({"in", "out"});
  ASSERT_EQ(0, r.status) << r.output;
  const std::string log = read("quendal.log");
  for (const auto& e : fs::directory_iterator(dir_ / "in"))
    ADD_FAILURE() << "left in the inbound: " << e.path().filename() << "\n" << log;

  // Our own bases: the loop and the copy in the DupeArea, the read-only link's message in the
  // BadArea, everything else in its area.
  EXPECT_EQ((Subjects{"d01", "u01", "u02", "u07", "u09"}), subjects("echo/common"));
  EXPECT_EQ((Subjects{"cw1", "u03"}), subjects("echo/onlytwo"));
  EXPECT_EQ((Subjects{"u04"}), subjects("echo/passive"));
  EXPECT_EQ((Subjects{"u05"}), subjects("echo/readonly"));
  EXPECT_EQ((Subjects{"u01", "u06"}), subjects("echo/dupes")) << log;
  EXPECT_EQ((Subjects{"d02"}), subjects("echo/bad")) << log;

  const std::map<std::string, std::vector<Delivery>> packets = takeOutbound();
  expectEveryLinkReceived(packets, expectedForwarding(), originals);
  if (HasFailure()) ADD_FAILURE() << "our log:\n" << log;
}

TEST_P(OutAcceptance, LocalMessagesAreExportedOnceByOut) {
  // The area's base as a tosser and then an editor left it: one message tossed and already
  // forwarded (scanned, below the high-water mark), two local ones written since.
  SquishTestMessage tossed = squishTestMessage("Author of t01", "All", "t01", "Tossed earlier");
  tossed.attr = 0x00010004;
  tossed.text =
      "Tossed earlier\rSEEN-BY: 5020/1 2 10 20 30\r\001PATH: 5020/1 2\r" + std::string(1, '\0');
  SquishFixture fixture;
  fixture.messages = {tossed, localMessage("l01", "00000301"), localMessage("l02", "00000302")};
  fixture.highWater = 1;
  buildSquishBase(dir_ / "echo/common", fixture);
  std::map<std::string, MessageParts> originals;
  for (const SquishTestMessage& m : fixture.messages) originals.emplace(m.subject, squishParts(m));

  const ProgramResult first = run({"out"});
  ASSERT_EQ(0, first.status) << first.output;
  const std::string log = read("quendal.log");
  const std::map<std::string, std::vector<Delivery>> packets = takeOutbound();

  // Both local messages are marked as sent and scanned, and the high-water mark has passed
  // them; the tossed one is as it was.
  EXPECT_TRUE(squishBaseIsValid(dir_ / "echo/common"));
  const SquishBaseCheck base = checkSquishBase(dir_ / "echo/common");
  EXPECT_EQ(3u, base.highWater);
  ASSERT_EQ(3u, base.messages.size());
  EXPECT_EQ(0x00010004u, base.messages[0].attr);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(0x00010000u, base.messages[i].attr & 0xFFFF0000u) << base.messages[i].subject;
    EXPECT_EQ(0x0108u, base.messages[i].attr & 0x0108u) << base.messages[i].subject;
  }

  // A second run finds nothing to export.
  const ProgramResult second = run({"out"});
  ASSERT_EQ(0, second.status) << second.output;
  if (fs::exists(dir_ / "out.sq"))
    for (const auto& e : fs::directory_iterator(dir_ / "out.sq"))
      ADD_FAILURE() << "the second run wrote " << e.path().filename() << "\n"
                    << read("quendal.log");

  // The export entered l01 into the area's ring: a copy that comes back by a way that did not
  // keep us in its PATH is a dupe.
  TestPacket back{kDown10, kUs, "PW10", {}};
  TestMessage copy;
  copy.area = "COMMON";
  copy.origin = kUs;
  copy.from = "Our Sysop";
  copy.subject = "l01";
  copy.msgid = "00000301";
  copy.body = "Written here: l01\rA second line";
  copy.seenBy = "5020/10 99";
  copy.path = "5020/99 10";
  back.messages = {copy};
  write("in/00000001.pkt", packetBytes(back));
  const ProgramResult third = run({"in"});
  ASSERT_EQ(0, third.status) << third.output;
  EXPECT_EQ(3u, squishMessageCount(dir_ / "echo/common"));
  EXPECT_EQ((Subjects{"l01"}), subjects("echo/dupes")) << read("quendal.log");
  EXPECT_NE(std::string::npos, read("quendal.log").find("reason - CRC32 match"))
      << read("quendal.log");

  const std::set<std::string> everyLink = {"1", "10", "20", "30", "2.1"};
  expectEveryLinkReceived(packets,
                          {{"t01", "COMMON", {}, "", ""},
                           {"l01", "COMMON", everyLink, "5020/1 2 10 20 30", "5020/2", true},
                           {"l02", "COMMON", everyLink, "5020/1 2 10 20 30", "5020/2", true}},
                          originals);
  if (HasFailure()) ADD_FAILURE() << "our log:\n" << log;
}

}  // namespace

QUENDAL_BOTH_DELIVERABLES(OutAcceptance);

}  // namespace quendal::testing
