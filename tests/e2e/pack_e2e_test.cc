// Packing with real archivers. Our node 2:5020/2 forwards its uplink's (2:5020/1) echomail of one
// area to two downlinks, and "pack" packs the packets that "in out" left in the work outbound:
// 2:5020/10's into ZIP bundles made by Debian's zip, 2:5020/20's into ARJ bundles made by
// Debian's arj. Each bundle is listed with its archiver's own lister (unzip -l, arj l) and
// unpacked; it must hold exactly the packets meant for it, whole, from us to the link with its
// password. The mailer learns of the bundles in the link's outbound style: a line of the link's
// flow file (BinkMode), a file-attach *.MSG in the netmail directory (ArcMailAttach), or the
// bundle itself in the link's file box (FileBoxes, box style 1). Bundles are named by the day of
// the week: with AddToArc a later run of the same day adds its packet to that day's bundle,
// without it every run takes the next name of the day (.MO0 ... .MO9, .MOa ...).
//
// POSIX only: the Win32 program packs with the tiny test archiver in the mailer tests.
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "support/bundles.h"
#include "support/ftn_packet.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

const TestAddress kUs{2, 5020, 2, 0};
const TestAddress kUplink{2, 5020, 1, 0};

// A downlink and what its bundles look like.
struct Downlink {
  TestAddress address;
  std::string password;
  std::string packer;
  std::string bundleBase;  // net difference 0, node difference (2 - node) mod 65536, in hex
  std::string binkley;     // its net and node, four hexadecimal digits each
  std::string box;         // its file box under box style 1
  std::string signature;   // the first bytes of its archiver's archives
};

const std::vector<Downlink>& downlinks() {
  static const std::vector<Downlink> kDownlinks = {
      {{2, 5020, 10, 0}, "PW10", "ZIP", "0000fff8", "139c000a", "2.5020.10.0", "PK\x03\x04"},
      {{2, 5020, 20, 0}, "PW20", "ARJ", "0000ffee", "139c0014", "2.5020.20.0", "\x60\xea"}};
  return kDownlinks;
}

enum class Style { kBinkley, kArcMailAttach, kFileBoxes };
const Style kStyles[] = {Style::kBinkley, Style::kArcMailAttach, Style::kFileBoxes};

std::string styleName(Style style) {
  switch (style) {
    case Style::kBinkley:
      return "BinkMode";
    case Style::kArcMailAttach:
      return "ArcMailAttach";
    case Style::kFileBoxes:
      return "FileBoxes";
  }
  return {};
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The day letters of a bundle made now, lower case ("mo" on a Monday).
std::string todaysLetters() {
  static const char* const kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return kDays[local.tm_wday];
}

// The name character of the n-th bundle of a day: 0 to 9, then a to z.
char nameCharacter(int n) { return "0123456789abcdefghijklmnopqrstuvwxyz"[n]; }

std::string subjectOf(int round) { return "round " + std::to_string(round); }

// Waits until the clock has gone on to the next second. The program names its packets by the
// clock, so runs in two seconds never name a link's packet alike.
void waitForNextSecond() {
  const std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<std::string> fileNames(const fs::path& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Our packet names as the archivers list them: eight hexadecimal digits and ".pkt".
bool isPacketName(const std::string& word) {
  return word.size() == 12 && lower(word.substr(8)) == ".pkt" &&
         word.find_first_not_of("0123456789abcdefABCDEF") == 8;
}

std::vector<std::string> packetNamesIn(const std::string& listing) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < listing.size()) {
    const size_t start = listing.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = listing.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = listing.size();
    const std::string word = listing.substr(start, end - start);
    if (isPacketName(word)) names.push_back(word);
    at = end;
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned u16At(const std::string& bytes, size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// A text field of the *.MSG header, up to its first NUL.
std::string fieldAt(const std::string& bytes, size_t at, size_t size) {
  const std::string field = bytes.substr(at, size);
  return field.substr(0, field.find('\0'));
}

// The fields of a *.MSG file an attach check needs, read by the layout of the 190-byte header.
struct MsgFile {
  std::string from, to, subject, text;
  unsigned destNode = 0, origNode = 0, origNet = 0, destNet = 0, attributes = 0;
};

MsgFile readMsg(const std::string& bytes) {
  MsgFile m;
  if (bytes.size() < 190) return m;
  m.from = fieldAt(bytes, 0, 36);
  m.to = fieldAt(bytes, 36, 36);
  m.subject = fieldAt(bytes, 72, 72);
  m.destNode = u16At(bytes, 166);
  m.origNode = u16At(bytes, 168);
  m.origNet = u16At(bytes, 172);
  m.destNet = u16At(bytes, 174);
  m.attributes = u16At(bytes, 186);
  m.text = bytes.substr(190);
  return m;
}

// A node of ours in a directory of its own below the test's, with its outbound style.
struct Node {
  Style style = Style::kBinkley;
  fs::path dir;
  fs::path outbound;
  fs::path workOutbound() const { return outbound.string() + ".sq"; }
};

class PackAcceptance : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"/usr/bin/zip", "/usr/bin/unzip", "/usr/bin/arj"})
      ASSERT_TRUE(fs::exists(tool)) << tool << " is needed: apt-get install zip unzip arj";
    day_ = todaysLetters();
  }

  void TearDown() override {
    for (const fs::path& node : nodes_) {
      if (HasFailure() && fs::exists(node / "quendal.log"))
        std::cerr << "--- " << node / "quendal.log"
                  << ":\n"
                  << readFileBytes(node / "quendal.log");
    }
    for (const fs::path& directory : shortDirectories_) fs::remove_all(directory);
    EndToEnd::TearDown();
  }

  // A node of this style with the program, Debian's archivers, its configuration and an empty
  // inbound. Both downlinks read the one area, COMMON.
  Node makeNode(Style style, bool addToArc) {
    Node node;
    node.style = style;
    node.dir = dir_ / styleName(style);
    fs::create_directories(node.dir / "in");
    fs::copy_file(exe_, node.dir / exe_.filename(), fs::copy_options::overwrite_existing);
    writeFileBytes(node.dir / "compress.cfg", kDebianArchivers);
    nodes_.push_back(node.dir);

    node.outbound = node.dir / "out";
    std::string outbound = "./out";
    if (style == Style::kArcMailAttach) {
      // The attach message names the bundle by its full path in a 72-byte field, which a path
      // in the build tree would not fit.
      char path[] = "/tmp/qpackXXXXXX";
      EXPECT_NE(nullptr, ::mkdtemp(path));
      shortDirectories_.push_back(path);
      node.outbound = fs::path(path) / "out";
      outbound = node.outbound.string();
    }

    std::string cfg = "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 10\r\n";
    cfg += "Inbound ./in\r\nOutbound " + outbound + "\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n";
    cfg += "Compress compress.cfg\r\nQuietArc\r\n";
    if (style == Style::kBinkley) cfg += "BinkMode\r\n";
    if (style == Style::kArcMailAttach) cfg += "ArcMailAttach\r\n";
    if (style == Style::kFileBoxes) cfg += "FileBoxes ./boxes\r\nBoxStyle 1\r\n";
    if (addToArc) cfg += "AddToArc\r\n";
    cfg += "Duplicates 100\r\nSecure\r\nLink 2:5020/1 ?UPPASS\r\n";
    std::string links;
    for (const Downlink& d : downlinks()) {
      cfg += "Link " + d.address.text() + " ?" + d.password + " &" + d.packer + "\r\n";
      links += " " + d.address.text();
    }
    cfg += "NetArea NETMAIL ./netmail\r\nBadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n";
    cfg += "EchoArea COMMON ./echo/common 2:5020/1" + links + "\r\n";
    writeFileBytes(node.dir / "quendal.cfg", cfg);
    return node;
  }

  // The uplink's packet of a round in the node's inbound: one message in COMMON.
  static void receive(const Node& node, int round) {
    TestMessage m;
    m.area = "COMMON";
    m.origin = kUplink;
    char text[16];
    std::snprintf(text, sizeof text, "5a00%04x", static_cast<unsigned>(round));
    m.msgid = text;
    m.subject = subjectOf(round);
    m.body = "Text of " + subjectOf(round);
    m.seenBy = "5020/1 2";
    m.path = "5020/1";
    std::snprintf(text, sizeof text, "%08x.pkt", 0x100u + static_cast<unsigned>(round));
    writeFileBytes(node.dir / "in" / text, packetBytes({kUplink, kUs, "UPPASS", {m}}));
  }

  // Runs the node's program in its directory; it must end normally without a "???" line in its
  // log.
  void runOk(const Node& node, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(node.dir / exe_.filename()).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramResult r = runProgram(argv, node.dir);
    ASSERT_EQ(0, r.status) << r.output;
    const std::string log = readFileBytes(node.dir / "quendal.log");
    ASSERT_EQ(std::string::npos, log.find("???")) << log;
    // A bundle name is the day's: a test that ran over midnight proves nothing about names.
    if (todaysLetters() != day_) GTEST_SKIP() << "the day changed while the test ran";
  }

  // The bundles the mailer was told of for the link, in the order it was told.
  std::vector<fs::path> bundlesOf(const Node& node, const Downlink& link) {
    std::vector<fs::path> bundles;
    switch (node.style) {
      case Style::kBinkley: {
        // One line per bundle in the flow file of the normal flavour: "^" (delete once sent) and
        // the bundle's full path in the outbound.
        const std::string text = readFileBytes(node.outbound / (link.binkley + ".flo"));
        size_t at = 0;
        while (at < text.size()) {
          size_t end = text.find("\r\n", at);
          EXPECT_NE(std::string::npos, end) << "a flow line without CR LF: " << text.substr(at);
          if (end == std::string::npos) end = text.size();
          const std::string line = text.substr(at, end - at);
          at = end + 2;
          EXPECT_EQ('^', line[0]) << line;
          const fs::path bundle = line.substr(1);
          EXPECT_TRUE(bundle.is_absolute()) << line;
          EXPECT_EQ(fs::canonical(node.outbound), bundle.parent_path()) << line;
          bundles.push_back(bundle);
        }
        break;
      }
      case Style::kArcMailAttach: {
        // One file-attach message per new bundle, numbered in the order written: from "ArcMail"
        // at our address to "SysOp" at the link, private, file attached, kill/sent and local,
        // with the bundle's full path as its subject.
        std::vector<std::pair<int, fs::path>> numbered;
        for (const std::string& name : fileNames(node.dir / "netmail"))
          if (lower(fs::path(name).extension()) == ".msg")
            numbered.emplace_back(std::atoi(name.c_str()), node.dir / "netmail" / name);
        std::sort(numbered.begin(), numbered.end());
        for (const auto& [number, path] : numbered) {
          const MsgFile m = readMsg(readFileBytes(path));
          if (m.destNode != link.address.node) continue;
          EXPECT_EQ("ArcMail", m.from) << path;
          EXPECT_EQ("SysOp", m.to) << path;
          EXPECT_EQ(0x0191u, m.attributes) << path;
          EXPECT_EQ(kUs.node, m.origNode) << path;
          EXPECT_EQ(kUs.net, m.origNet) << path;
          EXPECT_EQ(link.address.net, m.destNet) << path;
          EXPECT_NE(std::string::npos, m.text.find("\001FLAGS TFS\r")) << path;
          const fs::path bundle = m.subject;
          EXPECT_TRUE(bundle.is_absolute()) << path << ": " << m.subject;
          EXPECT_EQ(node.workOutbound(), bundle.parent_path()) << path << ": " << m.subject;
          bundles.push_back(bundle);
        }
        break;
      }
      case Style::kFileBoxes:
        for (const std::string& name : fileNames(node.dir / "boxes" / link.box))
          bundles.push_back(node.dir / "boxes" / link.box / name);
        break;
    }
    return bundles;
  }

  // The subjects of the messages in a bundle of the link, sorted. The bundle is listed with its
  // archiver's lister and unpacked with its archiver into unpacked/<bundle name> beside it: the
  // packets must be those listed, whole, from us to the link with its password.
  std::vector<std::string> subjectsIn(const Downlink& link, const fs::path& bundle) {
    SCOPED_TRACE(link.packer + " bundle " + bundle.string());
    std::vector<std::string> subjects;
    const std::string bytes = readFileBytes(bundle);
    EXPECT_EQ(link.signature, bytes.substr(0, link.signature.size())) << "not made by its archiver";

    const bool zip = link.packer == "ZIP";
    const ProgramResult listed =
        runProgram(zip ? std::vector<std::string>{"unzip", "-l", bundle.string()}
                       : std::vector<std::string>{"arj", "l", bundle.string()},
                   dir_);
    EXPECT_EQ(0, listed.status) << listed.output;
    const fs::path into = unpackedDirectory(bundle);
    fs::remove_all(into);
    fs::create_directories(into);
    const ProgramResult unpacked = runProgram(
        zip ? std::vector<std::string>{"unzip", "-o", "-j", "-qq", bundle.string(), "-d",
                                       into.string()}
            : std::vector<std::string>{"arj", "e", "-y", bundle.string(), into.string() + "/"},
        dir_);
    EXPECT_EQ(0, unpacked.status) << unpacked.output;
    EXPECT_EQ(packetNamesIn(listed.output), fileNames(into)) << "listed:\n" << listed.output;

    for (const std::string& name : fileNames(into)) {
      const ParsedPacket p = parsePacket(readFileBytes(into / name));
      EXPECT_TRUE(p.valid) << name << ": " << p.problem;
      EXPECT_EQ(kUs.text(), p.origin.text()) << name;
      EXPECT_EQ(link.address.text(), p.dest.text()) << name;
      EXPECT_EQ(link.password, p.password) << name;
      for (const ParsedMessage& m : p.messages) subjects.push_back(m.subject);
    }
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }

  static fs::path unpackedDirectory(const fs::path& bundle) {
    return bundle.parent_path() / "unpacked" / bundle.filename();
  }

  // Checks a bundle of the link: its name (the n-th of the day) and in it the messages of rounds,
  // each once, one packet per round.
  void checkBundle(const Downlink& link, const fs::path& bundle, int n,
                   std::vector<std::string> rounds) {
    EXPECT_EQ(link.bundleBase + "." + day_ + nameCharacter(n), lower(bundle.filename()));
    std::sort(rounds.begin(), rounds.end());
    EXPECT_EQ(rounds, subjectsIn(link, bundle)) << link.packer << " bundle " << bundle;
    EXPECT_EQ(rounds.size(), fileNames(unpackedDirectory(bundle)).size())
        << link.packer << " bundle " << bundle;
  }

  // Nothing is left to pack: the work outbound holds no packet.
  static void expectWorkOutboundPacked(const Node& node) {
    for (const std::string& name : fileNames(node.workOutbound())) {
      const std::string extension = lower(fs::path(name).extension());
      EXPECT_TRUE(extension != ".out" && extension != ".pkt") << "left to pack: " << name;
    }
  }

  std::string day_;
  std::vector<fs::path> nodes_;
  std::vector<fs::path> shortDirectories_;  // ArcMailAttach outbounds, removed at the end
};

TEST_P(PackAcceptance, RealArchiversPackTheWorkOutboundsPacketsIntoEachLinksBundle) {
  const Node node = makeNode(Style::kBinkley, false);
  receive(node, 0);
  ASSERT_NO_FATAL_FAILURE(runOk(node, {"in", "out"}));
  if (IsSkipped()) return;

  // "in out" leaves one packet per downlink in the work outbound, and no bundle yet.
  std::multiset<std::string> packetsFor;
  for (const std::string& name : fileNames(node.workOutbound())) {
    if (lower(fs::path(name).extension()) != ".out") continue;
    const ParsedPacket p = parsePacket(readFileBytes(node.workOutbound() / name));
    EXPECT_TRUE(p.valid) << name << ": " << p.problem;
    packetsFor.insert(p.dest.text());
  }
  EXPECT_EQ((std::multiset<std::string>{"2:5020/10", "2:5020/20"}), packetsFor);
  for (const Downlink& link : downlinks()) EXPECT_TRUE(bundlesOf(node, link).empty());

  ASSERT_NO_FATAL_FAILURE(runOk(node, {"pack"}));
  if (IsSkipped()) return;
  for (const Downlink& link : downlinks()) {
    const std::vector<fs::path> bundles = bundlesOf(node, link);
    ASSERT_EQ(1u, bundles.size()) << link.packer;
    checkBundle(link, bundles[0], 0, {subjectOf(0)});
  }
  expectWorkOutboundPacked(node);
}

TEST_P(PackAcceptance, WithAddToArcALaterRunOfTheDayAddsItsPacketToTodaysBundle) {
  std::vector<Node> nodes;
  for (Style style : kStyles) {
    nodes.push_back(makeNode(style, true));
    receive(nodes.back(), 0);
    ASSERT_NO_FATAL_FAILURE(runOk(nodes.back(), {"in", "out", "pack"}));
    if (IsSkipped()) return;
  }
  // Runs in one second are the next test's case.
  waitForNextSecond();
  for (const Node& node : nodes) {
    receive(node, 1);
    ASSERT_NO_FATAL_FAILURE(runOk(node, {"in", "out", "pack"}));
    if (IsSkipped()) return;
  }
  // One bundle, announced once (one flow line, one attach message), holding both packets.
  for (const Node& node : nodes) {
    SCOPED_TRACE(styleName(node.style));
    for (const Downlink& link : downlinks()) {
      const std::vector<fs::path> bundles = bundlesOf(node, link);
      ASSERT_EQ(1u, bundles.size()) << link.packer;
      checkBundle(link, bundles[0], 0, {subjectOf(0), subjectOf(1)});
    }
    expectWorkOutboundPacked(node);
  }
}

// Two runs within one second name their packets alike (the name comes from the clock), and the
// archivers replace a file of the same name in an archive. The later packet must not take the
// place of the earlier one in the day's bundle: the link would never get the earlier one.
TEST_P(PackAcceptance, APacketNamedLikeOneInTodaysBundleDoesNotReplaceIt) {
  const Node node = makeNode(Style::kBinkley, true);
  waitForNextSecond();  // both runs, some tens of milliseconds each, in one second
  for (int round = 0; round < 2; ++round) {
    receive(node, round);
    ASSERT_NO_FATAL_FAILURE(runOk(node, {"in", "out", "pack"}));
    if (IsSkipped()) return;
  }
  for (const Downlink& link : downlinks()) {
    const std::vector<fs::path> bundles = bundlesOf(node, link);
    ASSERT_FALSE(bundles.empty()) << link.packer;
    std::vector<std::string> subjects;
    for (const fs::path& bundle : bundles)
      for (const std::string& subject : subjectsIn(link, bundle)) subjects.push_back(subject);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ((std::vector<std::string>{subjectOf(0), subjectOf(1)}), subjects) << link.packer;
  }
}

TEST_P(PackAcceptance, WithoutAddToArcEachRunOfTheDayTakesTheNextBundleName) {
  // Eleven runs: the names go from 0 to 9 and on to a.
  constexpr int kRuns = 11;
  for (Style style : kStyles) {
    SCOPED_TRACE(styleName(style));
    const Node node = makeNode(style, false);
    for (int round = 0; round < kRuns; ++round) {
      receive(node, round);
      ASSERT_NO_FATAL_FAILURE(runOk(node, {"in", "out", "pack"}));
      if (IsSkipped()) return;
    }
    for (const Downlink& link : downlinks()) {
      const std::vector<fs::path> bundles = bundlesOf(node, link);
      ASSERT_EQ(static_cast<size_t>(kRuns), bundles.size()) << link.packer;
      for (int n = 0; n < kRuns; ++n) checkBundle(link, bundles[n], n, {subjectOf(n)});
    }
    expectWorkOutboundPacked(node);
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Deliverables, PackAcceptance,
                         ::testing::Values(::quendal::testing::Deliverable::kPosix),
                         ::quendal::testing::deliverableName);

}  // namespace quendal::testing
