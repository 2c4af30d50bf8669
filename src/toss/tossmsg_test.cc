// The tosser: packets read by the real packet reader end up in their areas, the BadArea, the
// DupeArea, carbon-copy areas and the netmail directories; every base is checked afterwards.
#include "toss/tossmsg.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "config/parsrout.h"
#include "message/dupes.h"
#include "message/notecodec.h"
#include "netmail/buftomsg.h"
#include "platform/platform.h"
#include "squish/squish_test_support.h"
#include "toss/backupnote.h"
#include "toss/headers.h"
#include "toss/pkttobuf.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::checkSquishBase;
using testing::SquishBaseCheck;

constexpr FtnAddress kUs{2, 5020, 100, 0};
constexpr FtnAddress kLink{2, 5020, 1, 0};
constexpr FtnAddress kStranger{2, 5020, 7, 0};

// One packed message: names, destination and text.
struct Packed {
  std::string text;
  std::string to = "All";
  std::string from = "Nick Sender";
  std::string subject = "Hello";
  FtnAddress dest = kUs;
  uint16_t attr = 0;
};

std::string packetBytes(const FtnAddress& origin, const std::vector<Packed>& messages) {
  std::array<uint8_t, PacketHeader::kSize> head{};
  encodePacketHeader(makePacketHeader(origin, kUs, "", {2024, 3, 5, 6, 7, 8, 2}), head);
  std::string out(head.begin(), head.end());
  for (const Packed& p : messages) {
    MessageHeader h;
    h.origNet = origin.net;
    h.origNode = origin.node;
    h.destNet = p.dest.net;
    h.destNode = p.dest.node;
    setDateTime(h, "05 Mar 24  06:07:08");
    h.toName = p.to;
    h.fromName = p.from;
    h.subject = p.subject;
    h.attr = p.attr;
    appendPackedMessage(out, h, p.text);
  }
  return out + std::string(kPacketTerminator);
}

std::string echo(const std::string& tag, const std::string& serial, const std::string& tail = "") {
  return "AREA:" + tag + "\r\001MSGID: 2:5020/1 " + serial + "\rText of " + serial +
         "\r--- \r * Origin: here (2:5020/1)\rSEEN-BY: 5020/1 100\r" + tail;
}

class TossmsgTest : public testing::SquishRunTest {
 protected:
  void SetUp() override {
    SquishRunTest::SetUp();
    installTosser(run());
  }

  // The areas of every test, then the special areas opened as the run driver opens them.
  void configure(const std::string& extra = "") {
    areas("Duplicates 100\r\nEchoArea ECHO.TAG " + path("echo") + " 2:5020/1 2:5020/3\r\n" +
          "EchoArea NORING " + path("noring") + " -$b0 2:5020/1 2:5020/3\r\n" +
          "EchoArea READONLY " + path("readonly") + " -X2:5020/1 2:5020/3\r\n" +
          "EchoArea PERSONAL " + path("personal") + "\r\n" + "BadArea BAD " + path("bad") + "\r\n" +
          "DupeArea DUPES " + path("dupes") + "\r\n" + extra);
    openSpecialAreas(run());
  }

  int toss(const FtnAddress& origin, const std::vector<Packed>& messages,
           const std::string& name = "0000abcd.pkt") {
    return tossPacketBytes(run(), {path(name), 0}, packetBytes(origin, messages));
  }

  std::vector<std::string> subjectsIn(const std::string& base) {
    std::vector<std::string> out;
    if (!fs::exists(path(base) + ".sqd")) return out;
    for (const auto& m : checkSquishBase(path(base)).messages) out.push_back(m.subject);
    return out;
  }
  std::string controlOf(const std::string& base, size_t i = 0) {
    const SquishBaseCheck c = checkSquishBase(path(base));
    return i < c.messages.size() ? c.messages[i].control : std::string();
  }

  void netmailDirectories() {
    const char sep = platform::pathSeparator();
    fs::create_directories(path("netin"));
    fs::create_directories(path("netout"));
    run().areas.netmailInboundDir = path("netin") + sep;
    run().areas.netmailOutboundDir = path("netout") + sep;
  }
  std::vector<std::string> msgFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path(dir)))
      if (e.path().extension() == ".msg") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  MsgFileHeader msgHeader(const std::string& file) {
    const std::string bytes = testing::readFileBytes(path(file));
    MsgFileHeader h;
    EXPECT_GE(bytes.size(), MsgFileHeader::kSize);
    if (bytes.size() < MsgFileHeader::kSize) return h;
    decodeMsgHeader(std::span<const uint8_t, MsgFileHeader::kSize>(
                        reinterpret_cast<const uint8_t*>(bytes.data()), MsgFileHeader::kSize),
                    h);
    return h;
  }
};

TEST_F(TossmsgTest, EchomailGoesWhereItsAreaAndItsSenderSay) {
  static const struct {
    const char* what;
    bool secure;
    FtnAddress origin;
    const char* packetName;
    const char* tag;
    std::vector<std::string> echo, bad, readonly;
    const char* reason;  // the reason kludge of the BadArea copy; empty: none there
    bool ownBackup = false;  // the packet is the program's own backup packet, with its record
  } kCases[] = {
      {"subscribed link", false, kLink, "0000abcd.pkt", "ECHO.TAG", {"Hello"}, {}, {}, ""},
      {"area tag in lower case", false, kLink, "0000abcd.pkt", "echo.tag", {"Hello"}, {}, {}, ""},
      {"unknown area",
       false,
       kLink,
       "0000abcd.pkt",
       "NO.SUCH",
       {},
       {"Hello"},
       {},
       "Reason: Unknown area"},
      {"unsubscribed link, not secure",
       false,
       kStranger,
       "0000abcd.pkt",
       "ECHO.TAG",
       {"Hello"},
       {},
       {},
       ""},
      {"unsubscribed link, secure",
       true,
       kStranger,
       "0000abcd.pkt",
       "ECHO.TAG",
       {},
       {"Hello"},
       {},
       "Reason: Security violation"},
      // The name alone makes no backup packet: a sender can choose it.
      {"unsubscribed link, secure, packet named like the backup packet",
       true,
       kStranger,
       "qdbackup.pkt",
       "ECHO.TAG",
       {},
       {"Hello"},
       {},
       "Reason: Security violation"},
      {"unsubscribed link, secure, our own backup packet",
       true,
       kStranger,
       "qdbackup.pkt",
       "ECHO.TAG",
       {"Hello"},
       {},
       {},
       "",
       true},
      {"our own address of the area", true, kUs, "0000abcd.pkt", "ECHO.TAG", {"Hello"}, {}, {}, ""},
      {"read-only link",
       false,
       kLink,
       "0000abcd.pkt",
       "READONLY",
       {},
       {"Hello"},
       {},
       "Reason: Read-Only area"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    configure();
    run().settings.Secure = c.secure;
    if (c.ownBackup) {
      // Collected, recorded and renamed in the work directory, as a pass of the inbound does.
      const std::string work = path("work") + platform::pathSeparator();
      fs::create_directories(path("work"));
      run().settings.WorkDir = work;
      testing::writeFileBytes(work + "qdbackup.tkp",
                              packetBytes(c.origin, {{echo(c.tag, "00000001")}}));
      promoteBackupPacket(run(), work + "qdbackup.tkp", work + c.packetName);
      ASSERT_EQ(kPacketDone, tossPacket(run(), {work + c.packetName, 2}));
    } else {
      ASSERT_EQ(kPacketDone, toss(c.origin, {{echo(c.tag, "00000001")}}, c.packetName));
    }
    closeAllAreas(run());
    EXPECT_EQ(c.echo, subjectsIn("echo"));
    EXPECT_EQ(c.bad, subjectsIn("bad"));
    EXPECT_EQ(c.readonly, subjectsIn("readonly"));
    if (*c.reason) {
      EXPECT_NE(std::string::npos, controlOf("bad").find(c.reason)) << controlOf("bad");
      EXPECT_EQ(1u, run().totals.bad);
    } else {
      EXPECT_EQ(0u, run().totals.bad);
    }
  }
}

TEST_F(TossmsgTest, StoredMessageIsCountedForTheRunAndItsArea) {
  configure();
  ASSERT_EQ(kPacketDone,
            toss(kLink, {{echo("ECHO.TAG", "00000001")}, {echo("ECHO.TAG", "00000002")}}));
  EXPECT_EQ(2u, run().totals.tossed);
  EXPECT_EQ(2u, areaIndexAt(run().areas, 0).tossCount);
  EXPECT_EQ((std::vector<std::string>{"Hello", "Hello"}), subjectsIn("echo"));
  // The AREA line is not stored with a message in its own area.
  EXPECT_EQ(std::string::npos, controlOf("echo").find("AREA:"));
}

// Other tossers write the AREA line with a blank after the colon or end lines with CR LF; the
// reader steps over those bytes, and the stored text must still be the whole text.
TEST_F(TossmsgTest, StoredTextIsWholeWhateverTheAreaLineLooksLike) {
  configure();
  const std::string tail = "Text\r--- \r * Origin: here (2:5020/1)\rSEEN-BY: 5020/1 100\r\001PATH: 5020/1\r";
  int serial = 0;
  for (const std::string head : {"AREA:ECHO.TAG\r", "AREA: ECHO.TAG\r", "AREA:ECHO.TAG\r\n",
                                 "AREA:  ECHO.TAG\r\n"}) {
    const std::string msgid = "\001MSGID: 2:5020/1 1234abc" + std::to_string(serial++) + "\r\n";
    ASSERT_EQ(kPacketDone, toss(kLink, {{head + msgid + tail}}));
  }
  closeAllAreas(run());
  const std::vector<testing::SquishTestMessage> stored = checkSquishBase(path("echo")).messages;
  ASSERT_EQ(4u, stored.size());
  // The stored text ends with its NUL.
  for (const testing::SquishTestMessage& m : stored) EXPECT_EQ(tail + std::string(1, '\0'), m.text);
}

TEST_F(TossmsgTest, DupesAndLoopsGoToTheDupeAreaOnlyWhereTheAreaKeepsARing) {
  static const struct {
    const char* what;
    const char* tag;
    std::vector<Packed> messages;
    std::vector<std::string> area, dupes;
    const char* logged;
  } kCases[] = {
      {"CRC32 match",
       "ECHO.TAG",
       {{echo("ECHO.TAG", "00000001")}, {echo("ECHO.TAG", "00000001")}},
       {"Hello"},
       {"Hello"},
       "Moved to DupeArea, reason - CRC32 match"},
      {"PATH loop",
       "ECHO.TAG",
       {{echo("ECHO.TAG", "00000001", "\001PATH: 5020/100 5020/1\r")}},
       {},
       {"Hello"},
       "Moved to DupeArea, reason - @PATH loop"},
      {"dupe in an area without a ring",
       "NORING",
       {{echo("NORING", "00000001")}, {echo("NORING", "00000001")}},
       {"Hello", "Hello"},
       {},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    logAt(10);
    configure();
    ASSERT_EQ(kPacketDone, toss(kLink, c.messages));
    closeAllAreas(run());
    const std::string base = std::string(c.tag) == "NORING" ? "noring" : "echo";
    EXPECT_EQ(c.area, subjectsIn(base));
    EXPECT_EQ(c.dupes, subjectsIn("dupes"));
    EXPECT_EQ(c.dupes.size(), run().totals.dupes);
    if (*c.logged) {
      EXPECT_NE(std::string::npos, log().find(c.logged));
    }
  }
}

TEST_F(TossmsgTest, KillDupesDropsTheDupe) {
  configure("EchoArea KILLING " + path("killing") + " -$bK100 2:5020/1 2:5020/3\r\n");
  ASSERT_EQ(kPacketDone,
            toss(kLink, {{echo("KILLING", "00000001")}, {echo("KILLING", "00000001")}}));
  closeAllAreas(run());
  EXPECT_EQ(std::vector<std::string>{"Hello"}, subjectsIn("killing"));
  EXPECT_EQ(std::vector<std::string>{}, subjectsIn("dupes"));
  EXPECT_EQ(1u, run().totals.dupes);
}

TEST_F(TossmsgTest, CarbonRulesCopyOrMoveIntoTheirTargetArea) {
  static const struct {
    const char* what;
    std::string name;
    uint16_t fields, move, exact;
    std::string target;
    std::vector<std::string> echo, personal;
  } kCases[] = {
      {"copy by To name", "sysop", kCarbonTo, 0, 0, "PERSONAL", {"Hello"}, {"Hello"}},
      {"copy by subject", "ELL", kCarbonSubject, 0, 0, "PERSONAL", {"Hello"}, {"Hello"}},
      {"exact name in another case", "sysop", kCarbonTo, 0, 1, "PERSONAL", {"Hello"}, {}},
      {"exact name", "Sysop", kCarbonTo, 0, 1, "PERSONAL", {"Hello"}, {"Hello"}},
      {"no match", "Other", kCarbonTo | kCarbonFrom, 0, 0, "PERSONAL", {"Hello"}, {}},
      {"move", "Sysop", kCarbonTo, 1, 0, "PERSONAL", {}, {"Hello"}},
      {"move into the area itself keeps the message",
       "Sysop",
       kCarbonTo,
       1,
       0,
       "ECHO.TAG",
       {"Hello"},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    configure();
    CarbonRule rule;
    rule.name = c.name;
    rule.fields = c.fields;
    rule.move = c.move;
    rule.exact = c.exact;
    rule.targetArea = c.target;
    // A second rule with the same target makes no second copy.
    run().settings.carbonRules = {rule, rule};
    Packed p{echo("ECHO.TAG", "00000001")};
    p.to = "Sysop";
    ASSERT_EQ(kPacketDone, toss(kLink, {p}));
    closeAllAreas(run());
    EXPECT_EQ(c.echo, subjectsIn("echo"));
    EXPECT_EQ(c.personal, subjectsIn("personal"));
    EXPECT_EQ(c.personal.size(), run().totals.personal);
    if (!c.personal.empty()) {
      const SquishBaseCheck check = checkSquishBase(path("personal"));
      EXPECT_EQ(0u, check.messages[0].text.find(
                        "\r* Copied from area ECHO.TAG by Quendal Tosser *\r\rText of"))
          << check.messages[0].text;
      EXPECT_NE(std::string::npos, check.messages[0].control.find("\001AREA:ECHO.TAG"));
    }
  }
}

// The author of a carbon-copied message gets a notice built from the rule's template, once per
// rule that made (or meant to make) a copy.
TEST_F(TossmsgTest, CarbonRuleWithATemplateSendsTheAuthorANotice) {
  configure();
  netmailDirectories();
  logAt(1);
  testing::writeFileBytes(path("notice.tpl"), "Dear @ffname,\r\n@subj went to @area.\r\n");
  CarbonRule rule;
  rule.name = "Sysop";
  rule.targetArea = "PERSONAL";
  rule.notifyTemplate = path("notice.tpl");
  CarbonRule silent = rule;  // the same target again: no copy and no notice
  silent.notifyTemplate = path("other.tpl");
  CarbonRule missing = rule;  // a template that cannot be read sends nothing
  missing.targetArea = "NORING";
  missing.notifyTemplate = path("missing.tpl");
  run().settings.carbonRules = {rule, silent, missing};
  Packed p{echo("ECHO.TAG", "00000001")};
  p.to = "Sysop";
  ASSERT_EQ(kPacketDone, toss(kLink, {p}));
  closeAllAreas(run());
  EXPECT_EQ(std::vector<std::string>{"Hello"}, subjectsIn("personal"));
  EXPECT_EQ(std::vector<std::string>{"Hello"}, subjectsIn("noring"));

  ASSERT_EQ(std::vector<std::string>{"1.msg"}, msgFiles("netout"));
  const MsgFileHeader h = msgHeader("netout/1.msg");
  EXPECT_EQ("Nick Sender", std::string(h.to.data()));
  EXPECT_EQ("Quendal Tosser", std::string(h.from.data()));
  EXPECT_EQ("Hello", std::string(h.subject.data()));
  EXPECT_EQ(0x0181, h.attr);
  EXPECT_EQ(5020, h.destNet);  // to the message's origin, 2:5020/1
  EXPECT_EQ(1, h.destNode);
  EXPECT_EQ(5020, h.origNet);  // from the area's address, 2:5020/100
  EXPECT_EQ(100, h.origNode);
  const std::string bytes = testing::readFileBytes(path("netout/1.msg"));
  EXPECT_NE(std::string::npos, bytes.find("\001MSGID: 2:5020/100.0 "));
  EXPECT_NE(std::string::npos, bytes.find("Dear Nick,\r\nHello went to ECHO.TAG.\r\n"));
  EXPECT_NE(std::string::npos,
            log().find("??? Template " + path("missing.tpl") + " cannot be read"));
  EXPECT_TRUE(msgFiles("netin").empty());
}

TEST_F(TossmsgTest, NetmailForUsAndInTransitBecomesMsgFiles) {
  static const struct {
    const char* what;
    FtnAddress dest;
    const char* directory;
    bool inTransit;
  } kCases[] = {
      {"our address", kUs, "netin", false},
      {"another system", {2, 5020, 200, 0}, "netout", true},
      {"a point of ours that is not among our addresses", {2, 5020, 100, 5}, "netout", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    configure();
    netmailDirectories();
    Packed p{"\001MSGID: 2:5020/1 00000001\rHi there\r"};
    p.dest = c.dest;
    p.to = "Sysop";
    std::string text = p.text;
    if (c.dest.point != 0) p.text = "\001TOPT " + std::to_string(c.dest.point) + "\r" + text;
    ASSERT_EQ(kPacketDone, toss(kLink, {p, p}));
    const std::string other = std::string(c.directory) == "netin" ? "netout" : "netin";
    EXPECT_EQ((std::vector<std::string>{"1.msg", "2.msg"}), msgFiles(c.directory));
    EXPECT_EQ(std::vector<std::string>{}, msgFiles(other));
    const MsgFileHeader h = msgHeader(std::string(c.directory) + "/1.msg");
    EXPECT_EQ(c.inTransit, (h.attr & kAttrInTransit) != 0);
    EXPECT_EQ(0, h.attr & kAttrSent);
    EXPECT_EQ(c.dest.node, h.destNode);
    EXPECT_EQ(2u, run().totals.tossed);
  }
}

// With In and Out together and PackNetmail, netmail in transit is packed for the system its rule
// names; a copy stays as *.MSG with the in-transit bit unless it is to be killed once sent.
TEST_F(TossmsgTest, NetmailInTransitIsPackedAlongItsRouteAndKeptWhereItsClassSays) {
  constexpr FtnAddress kHub{2, 5020, 5, 0};
  constexpr FtnAddress kBehindHub{2, 463, 9, 0};
  static const struct {
    const char* what;
    FtnAddress dest;
    uint16_t attr;
    bool killInTransit;
    bool packed;
    bool kept;
    uint16_t keptAttr;  // of the copy kept as *.MSG
  } kCases[] = {
      {"plain, routed", kBehindHub, 0, false, true, true, kAttrInTransit | kAttrSent},
      {"kill/sent, routed", kBehindHub, kAttrKillSent, false, true, false, 0},
      {"plain under KillInTransit", kBehindHub, 0, true, true, false, 0},
      {"crash, routed", kBehindHub, kAttrCrash, false, true, true, kAttrInTransit | kAttrCrash},
      {"no rule", {3, 1, 1, 0}, kAttrKillSent, false, false, true,
       kAttrInTransit | kAttrKillSent},
      {"NoTouch", {2, 463, 66, 0}, 0, false, false, true, kAttrInTransit},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    configure();
    netmailDirectories();
    run().tossAndExport = true;
    run().settings.PackNetmail = true;
    run().settings.KillInTransit = c.killInTransit;
    run().routing.routes.push_back(RouteRule{{kHub, {2, 463, kWildcard, kWildcard}}});
    run().routing.noTouch = RouteRule{{{2, 463, 66, 0}}};
    std::vector<std::string> packedFor;
    TossHooks& hooks = run().toss.hooks;
    hooks.planNetmail = [&](RunState&, const FtnAddress&) {
      return PacketMark{path("out.pkt"), 0};
    };
    hooks.packNetmail = [&](RunState& r, const FtnAddress& target) {
      // The bits of the copy kept here are set only once the message is packed.
      EXPECT_EQ(0, r.messages.netmailMessage.header.attr & (kAttrInTransit | kAttrSent));
      packedFor.push_back(formatAddress(target) + " " + r.messages.netmailMessage.header.subject);
    };
    Packed p{"\001MSGID: 2:5020/1 00000001\rHi there\r"};
    p.dest = c.dest;
    p.attr = c.attr;
    p.subject = "Passing";
    ASSERT_EQ(kPacketDone, toss(kLink, {p}));
    EXPECT_EQ(c.packed ? std::vector<std::string>{"2:5020/5.0 Passing"} : std::vector<std::string>{},
              packedFor);
    EXPECT_EQ(c.kept ? std::vector<std::string>{"1.msg"} : std::vector<std::string>{},
              msgFiles("netout"));
    if (c.kept) {
      EXPECT_EQ(c.keptAttr, msgHeader("netout/1.msg").attr);
    }
  }
}

TEST_F(TossmsgTest, UnknownTagsCreateAreasWhenThePacketMayAndPersonalAreasOnDemand) {
  const char sep = platform::pathSeparator();
  fs::create_directories(path("new"));
  run().settings.EchoPath = path("new") + sep;
  run().configName = path("quendal.cfg");
  run().reportName = path("crtreprt.$$$");
  run().settings.AutoCreate = true;
  configure();
  CarbonRule rule;
  rule.name = "Sysop";
  rule.targetArea = "MY.MAIL";
  run().settings.carbonRules = {rule};
  // Only a link creates areas.
  testing::feedLines(run(), path("links.cfg"), "Link 2:5020/1\r\n");
  Packed p{echo("BRAND.NEW", "00000001")};
  p.to = "Sysop";
  ASSERT_EQ(kPacketDone, toss(kLink, {p}));
  closeAllAreas(run());
  EXPECT_EQ(std::vector<std::string>{}, subjectsIn("bad"));
  size_t bases = 0;
  for (const auto& e : fs::directory_iterator(path("new"))) {
    if (e.path().extension() != ".sqd") continue;
    ++bases;
    EXPECT_EQ(1u, testing::squishMessageCount(fs::path(e.path()).replace_extension()));
  }
  EXPECT_EQ(2u, bases);  // BRAND.NEW and the personal area MY.MAIL
  const std::string cfg = testing::readFileBytes(path("quendal.cfg"));
  EXPECT_NE(std::string::npos, cfg.find("BRAND.NEW")) << cfg;
  EXPECT_NE(std::string::npos, cfg.find("MY.MAIL")) << cfg;
}


// A base the tosser leaves for another area stays open (parked) until it is needed again or
// room is made; every ring is saved on the way, so a second copy of the packet is all dupes.
TEST_F(TossmsgTest, InterleavedAreasStayOpenAndKeepTheirRingsAcrossEviction) {
  for (const size_t capacity : {size_t{0}, size_t{1}, size_t{8}}) {
    SCOPED_TRACE(capacity);
    SetUp();
    run().areaSlots.parkCapacity = capacity;
    configure("EchoArea OTHER.TAG " + path("other") + " 2:5020/1\r\nEchoArea THIRD.TAG " +
              path("third") + " 2:5020/1\r\n");
    std::vector<Packed> messages;
    for (int i = 0; i < 9; ++i) {
      static const char* const kTags[] = {"ECHO.TAG", "OTHER.TAG", "THIRD.TAG"};
      messages.push_back(Packed{echo(kTags[i % 3], "0000000" + std::to_string(i))});
      messages.back().subject = "S" + std::to_string(i);
    }
    ASSERT_EQ(kPacketDone, toss(kLink, messages));
    EXPECT_LE(run().areaSlots.parked.size(), capacity);
    ASSERT_EQ(kPacketDone, toss(kLink, messages, "0000abce.pkt"));
    closeAllAreas(run());
    EXPECT_TRUE(run().areaSlots.parked.empty());
    EXPECT_EQ((std::vector<std::string>{"S0", "S3", "S6"}), subjectsIn("echo"));
    EXPECT_EQ((std::vector<std::string>{"S1", "S4", "S7"}), subjectsIn("other"));
    EXPECT_EQ((std::vector<std::string>{"S2", "S5", "S8"}), subjectsIn("third"));
    EXPECT_EQ(9u, subjectsIn("dupes").size());
  }
}

// A parked base is still open and held; closing the areas lets it go.
TEST_F(TossmsgTest, ParkedBaseStaysOpenAndHeldUntilClosed) {
  run().areaSlots.parkCapacity = 4;
  configure("EchoArea OTHER.TAG " + path("other") + " 2:5020/1\r\n");
  ASSERT_EQ(kPacketDone, toss(kLink, {Packed{echo("ECHO.TAG", "00000001")},
                                      Packed{echo("OTHER.TAG", "00000002")}}));
  ASSERT_EQ(1u, run().areaSlots.parked.count("ECHO.TAG"));
  const std::weak_ptr<SquishBase> base = run().areaSlots.parked.at("ECHO.TAG").base;
  EXPECT_TRUE(base.lock()->dataHandle.isOpen());
  EXPECT_EQ(usesByteLocks(), base.lock()->holdsLock);
  closeAllAreas(run());
  EXPECT_TRUE(base.expired());
}

// A run killed after storing a message but before writing its ring entry leaves the store
// note; the next run adds the entry, so the message that comes again is a dupe. A note whose
// message never reached the base changes nothing.
TEST_F(TossmsgTest, StoreNoteOfAKilledRunCompletesTheRing) {
  static const struct {
    const char* what;
    bool stored;  // the message reached the base before the run was killed
  } kCases[] = {{"message stored", true}, {"message not stored", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    configure();
    run().settings.WorkDir = dir_.string();
    const Packed first{echo("ECHO.TAG", "00000001")};
    ASSERT_EQ(kPacketDone, toss(kLink, {first}));
    closeAllAreas(run());
    finishStoreNotes(run());
    const std::string ringBytes = testing::readFileBytes(path("echo.sqp"));
    DupeRing ring;
    decodeDupeRing(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ringBytes.data()),
                                            ringBytes.size()),
                   100, ring);
    ASSERT_EQ(1u, ring.count);
    const uint32_t magic = ring.entries[0];
    // The ring as the killed run left it (without the entry), and its note.
    testing::writeFileBytes(path("echo.sqp"), std::string(4, '\0'));
    std::string note(10, '\0');
    for (int i = 0; i < 4; ++i) note[i] = static_cast<char>(magic >> (8 * i));
    // The base's last unique id before the store: the one before the new message when it was
    // stored, its own otherwise (as if it had never arrived).
    const std::vector<testing::SquishTestMessage> held = checkSquishBase(path("echo")).messages;
    ASSERT_FALSE(held.empty());
    const uint32_t lastBefore =
        c.stored ? (held.size() >= 2 ? held[held.size() - 2].umsgid : 0) : held.back().umsgid;
    for (int i = 0; i < 4; ++i) note[4 + i] = static_cast<char>(lastBefore >> (8 * i));
    note[8] = 8;
    note += "ECHO.TAG";
    testing::writeFileBytes(path("tossnote.$$$"), note);

    ASSERT_EQ(std::string(4, '\0'), testing::readFileBytes(path("echo.sqp")));
    completeInterruptedStore(run());
    EXPECT_FALSE(fs::exists(path("tossnote.$$$")));
    // Completed: the entry is in the ring file; otherwise the file is left as it was.
    const std::string after = testing::readFileBytes(path("echo.sqp"));
    DupeRing completed;
    decodeDupeRing(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(after.data()),
                                            after.size()),
                   100, completed);
    EXPECT_EQ(c.stored ? 1u : 0u, completed.count);
    if (c.stored) {
      EXPECT_EQ(magic, completed.entries[0]);
    }
    ASSERT_EQ(kPacketDone, toss(kLink, {first}, "0000abce.pkt"));
    closeAllAreas(run());
    finishStoreNotes(run());
    EXPECT_FALSE(fs::exists(path("tossnote.$$$")));
    EXPECT_EQ(held.size() + (c.stored ? 0u : 1u), subjectsIn("echo").size());
    EXPECT_EQ(c.stored ? 1u : 0u, subjectsIn("dupes").size());
  }
}

// The checkpoint and the store note name files the rerun writes, cuts and deletes. Notes whose
// seal is right but which name files outside the node (planted by someone else) are ignored.
TEST_F(TossmsgTest, NotesNamingFilesOutsideTheNodeAreIgnored) {
  configure();
  logAt(1);
  damaged("other");  // no base: a file the checkpoint must leave alone
  run().settings.WorkDir = dir_.string();
  const std::string victim = path("quendal.cfg"), packet = path("0000abcd.pkt");
  struct Case {
    const char* what;
    std::string write;     // a file the checkpoint writes into
    std::string finished;  // a packet the checkpoint deletes
  } cases[] = {
      {"write into a file that is no base", victim, packet},
      {"write into a base of no area", path("other.sqd"), packet},
      {"delete a file that is no packet", path("echo.sqd"), victim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeFileBytes(victim, "Address 2:5020/100\r\n");
    testing::writeFileBytes(path("other.sqd"), "other");
    testing::writeFileBytes(packet, "packet");
    std::vector<uint8_t> bytes;
    NoteWriter out(bytes);
    out.raw("QCKP");
    out.text("");  // no packet being read
    out.u64(0);
    out.u64(0);
    out.u32(1);
    out.text(c.finished);
    out.u64(6);
    out.u32(1);
    out.text(c.write);
    out.u64(0);
    out.u64(FileWrite::kNoCut);
    out.u32(6);
    out.raw("forged");
    out.u32(0);
    out.seal();
    testing::writeFileBytes(path("checkpnt.$$$"), std::string(bytes.begin(), bytes.end()));
    redoCheckpoint(run());
    EXPECT_FALSE(fs::exists(path("checkpnt.$$$")));
    EXPECT_EQ("Address 2:5020/100\r\n", testing::readFileBytes(victim));
    EXPECT_EQ("other", testing::readFileBytes(path("other.sqd")));
    EXPECT_TRUE(fs::exists(packet));
  }

  // A store note whose progress would cut back a file outside the work outbound.
  StoreNote note;
  note.tag = "ECHO.TAG";
  note.packet = packet;
  note.packetSize = 6;
  note.marks = {{victim, 3}};
  const std::vector<uint8_t> bytes = encodeStoreNote(note);
  testing::writeFileBytes(path("tossnote.$$$"), std::string(bytes.begin(), bytes.end()));
  completeInterruptedStore(run());
  closeAllAreas(run());
  EXPECT_FALSE(fs::exists(path("tossnote.$$$")));
  EXPECT_EQ("Address 2:5020/100\r\n", testing::readFileBytes(victim));
  EXPECT_NE(std::string::npos, log().find("outside the node's directories")) << log();
}

TEST(StoreNoteTest, NoteBytesAreLaidOutFieldByField) {
  const std::vector<uint8_t> expected = {0x78, 0x56, 0x34, 0x12,  // magic
                                         0x2A, 0x00, 0x00, 0x00,  // last unique id before
                                         0x03, 0x00,              // tag length
                                         'A',  'B',  'C'};
  StoreNote plain;
  plain.magic = 0x12345678;
  plain.lastUmsgid = 42;
  plain.tag = "ABC";
  EXPECT_EQ(expected, encodeStoreNote(plain));
  const std::optional<StoreNote> note = decodeStoreNote(expected);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(0x12345678u, note->magic);
  EXPECT_EQ(42u, note->lastUmsgid);
  EXPECT_EQ("ABC", note->tag);
  // A note cut short by a kill says nothing.
  for (size_t size : {size_t{0}, size_t{9}, size_t{12}}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(decodeStoreNote(std::span(expected.data(), size)).has_value());
  }
}

// The progress part travels whole or not at all: a torn or stale part leaves the note without
// progress, so the rerun tosses the packet from its start rather than from a wrong place.
TEST(StoreNoteTest, ProgressIsReadBackOnlyWhenWhole) {
  StoreNote note;
  note.magic = 7;
  note.lastUmsgid = 9;
  note.tag = "ECHO";
  note.packet = "/in/00000001.pkt";
  note.packetSize = 5000000000LL;
  note.messageOffset = 1234;
  note.nextOffset = 2345;
  note.marks = {{"/out/0000abcd.out", 0}, {"/out/0000abce.out", 70000}};
  std::vector<uint8_t> bytes = encodeStoreNote(note);
  const std::optional<StoreNote> back = decodeStoreNote(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(note.packet, back->packet);
  EXPECT_EQ(note.packetSize, back->packetSize);
  EXPECT_EQ(1234u, back->messageOffset);
  EXPECT_EQ(2345u, back->nextOffset);
  ASSERT_EQ(2u, back->marks.size());
  EXPECT_EQ("/out/0000abce.out", back->marks[1].path);
  EXPECT_EQ(70000u, back->marks[1].length);
  // Stale bytes of a longer earlier note after it change nothing.
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end(), 40, 0x55);
  EXPECT_EQ(note.packet, decodeStoreNote(longer)->packet);

  for (size_t cut : {bytes.size() - 1, bytes.size() - 20, size_t{20}}) {
    SCOPED_TRACE(cut);
    const std::optional<StoreNote> torn = decodeStoreNote(std::span(bytes.data(), cut));
    ASSERT_TRUE(torn.has_value());
    EXPECT_EQ("ECHO", torn->tag);
    EXPECT_TRUE(torn->packet.empty());
  }
  bytes[30] ^= 0x01;
  EXPECT_TRUE(decodeStoreNote(bytes)->packet.empty());
}

}  // namespace
}  // namespace quendal
