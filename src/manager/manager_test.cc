// Tests of the Echo Manager: which netmail is a request, the verdicts, the command table, the
// subscription and status commands, and the replies.
#include "manager/manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/qendset.h"
#include "manager/areachange.h"
#include "platform/platform.h"
#include "support/ftn_msg.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::currentTestName;
using testing::exitStatusOf;
using testing::freshDirectory;
using testing::msgFileBytes;
using testing::ParsedMsgFile;
using testing::parseMsgFile;
using testing::readFileBytes;
using testing::TestMessage;
using testing::TestRun;
using testing::writeFileBytes;

const std::string kSep(1, platform::pathSeparator());

// Each row pairs a line with the command expected when listAsAvail is false. "%LISTALL" gives
// kList because a keyword only has to be a prefix. "+%ALL" gives kPlusAll rather than the plain
// kPlus. "%pause" and "%Resume X" come back as kPassive and kActive. An empty line and a lone "%"
// give kNone.
TEST(ManagerCommandTest, TheFirstKeywordTheLineStartsWithWins) {
  static const struct {
    const char* line;
    ManagerCommand command;
  } kCases[] = {
      {"%LISTALL", ManagerCommand::kList},
      {"+%ALL", ManagerCommand::kPlusAll},
      {"+R50.SYSOP", ManagerCommand::kPlus},
      {"-R50", ManagerCommand::kMinus},
      {"-%group a", ManagerCommand::kMinusGroup},
      {"%pause", ManagerCommand::kPassive},
      {"%Resume X", ManagerCommand::kActive},
      {"--- tear", ManagerCommand::kEnd},
      {"* Origin: x", ManagerCommand::kOrigin},
      {"\x01MSGID: 1", ManagerCommand::kKludge},
      {"%pktpass x", ManagerCommand::kPktPass},
      {"%PktSize 1", ManagerCommand::kPktSize},
      {"R50.SYSOP", ManagerCommand::kNone},
      {"", ManagerCommand::kNone},
      {"%", ManagerCommand::kNone},
      {"%EFLIST", ManagerCommand::kEFList},
  };
  // The line is streamed on failure so the failing row is named. The single call after the loop
  // shows that only listAsAvail turns "%list" into kAvail.
  for (const auto& c : kCases) EXPECT_EQ(c.command, matchManagerCommand(c.line, false)) << c.line;
  EXPECT_EQ(ManagerCommand::kAvail, matchManagerCommand("%list", true));
}

// A node 2:5020/100 with a downlink 2:5020/1 (groups A, B read-only), a LinkManager downlink
// 2:5020/2 (group A) and a LinkManager link 2:5020/3 without a manager password.
struct ManagerTest : ::testing::Test {
  // Each test gets its own directory named after the test. compress.cfg defines the ZIP archiver
  // that %Packer zip and the %Status archiver list rely on. The netmail directory must exist
  // before requests are written or replies are searched for.
  void SetUp() override {
    dir_ = freshDirectory(currentTestName());
    base_ = dir_.string() + kSep;
    writeFileBytes(dir_ / "compress.cfg",
                   "Archiver ZIP\r\nExtension zip\r\nIdent 0,504b0304\r\nAdd zip %a %f\r\n"
                   "Extract unzip %a\r\nEnd\r\n");
    fs::create_directories(dir_ / "netmail");
    writeConfig("");
  }
  // Ending the run through fatalExit with Reason::kNormal lets the run finish its shutdown before
  // the directory is reused. exitStatusOf keeps the exit from leaving the test, and the status it
  // returns is ignored.
  void TearDown() override { unload(); }

  // Every call rewrites the whole file. The extra lines go after ManagerIgnoreFrom and before the
  // fixture's Link and EchoArea lines, so any areas in extra come first in the configuration's
  // order. The fixture's links are: 2:5020/1 with manager password secret, groups A and B, and
  // $-B; 2:5020/2 with pw2, group A and +H; 2:5020/3 with no password. A.TWO already lists
  // 2:5020/1.
  void writeConfig(const std::string& extra) {
    writeFileBytes(dir_ / "quendal.cfg",
                   "Address 2:5020/100\r\n"
                   "NetArea NETMAIL " +
                       base_ +
                       "netmail\r\n"
                       "ManagerName AreaFix\r\n"
                       "ManagerIgnoreFrom Robot\r\n" +
                       extra +
                       "Link 2:5020/1 #secret $AB $-B\r\n"
                       "LinkManager 2:5020/2 #pw2 $A +H\r\n"
                       "LinkManager 2:5020/3 $A\r\n"
                       "EchoArea A.ONE " +
                       base_ +
                       "a1 -$gA\r\n"
                       "EchoArea A.TWO " +
                       base_ +
                       "a2 -$gA 2:5020/1\r\n"
                       "EchoArea B.ONE " +
                       base_ +
                       "b1 -$gB\r\n"
                       "EchoArea C.ONE " +
                       base_ + "c1 -$gC\r\n");
  }

  // Any earlier run is ended first, so each load reads the configuration as the last run left it
  // on disk. The version "1.0" is what the tear line of every reply shows. The report file is the
  // one OrphanTest reads back.
  RunState& load() {
    unload();
    t_ = std::make_unique<TestRun>();
    t_->run.programDir = base_;
    t_->run.configName = base_ + "quendal.cfg";
    t_->run.reportName = base_ + "crtreprt.$$$";
    t_->run.version = "1.0";
    loadConfiguration(t_->run);
    return t_->run;
  }
  // Resetting after the exit leaves t_ empty, so a second unload, or console() after it, does
  // nothing.
  void unload() {
    if (t_) exitStatusOf([&] { fatalExit(t_->run, Reason::kNormal); });
    t_.reset();
  }

  // Writes a request to the robot as netmail file number n.
  void request(int n, uint16_t fromNode, const std::string& subject, const std::string& body,
               const std::string& to = "AreaFix", const std::string& from = "Sysop",
               uint16_t attributes = 0) {
    // The request travels from node fromNode of 2:5020 to our 2:5020/100, with the password in the
    // subject. The defaults make it a request the robot accepts: To is the ManagerName AreaFix and
    // From is not the ignored Robot. Overriding to, from or attributes makes a message the phase
    // must skip.
    TestMessage m;
    m.origin = {2, 5020, fromNode, 0};
    m.dest = {2, 5020, 100, 0};
    m.from = from;
    m.to = to;
    m.subject = subject;
    m.body = body;
    m.attributes = attributes;
    // The file is named n.msg. Tests look for replies under the numbers that follow, for example
    // replies(2) after request(1, ...).
    writeFileBytes(dir_ / "netmail" / (std::to_string(n) + ".msg"), msgFileBytes(m));
  }

  // Runs the Serv phase over what the netmail directory holds.
  void serve() {
    // A fresh run is loaded for every serve, so configuration changes made by an earlier serve are
    // in force. Messages already marked received are not handled again.
    RunState& run = load();
    processManagerMail(run);
  }

  // The netmail files written by the phase (numbers from first on).
  std::vector<ParsedMsgFile> replies(int first) {
    std::vector<ParsedMsgFile> found;
    // The scan stops at the first missing number, so only replies written under consecutive
    // numbers from first are collected.
    for (int n = first;; ++n) {
      const fs::path p = dir_ / "netmail" / (std::to_string(n) + ".msg");
      if (!fs::exists(p)) break;
      found.push_back(parseMsgFile(readFileBytes(p)));
    }
    return found;
  }
  uint16_t attributesOf(int n) {
    return parseMsgFile(readFileBytes(dir_ / "netmail" / (std::to_string(n) + ".msg"))).attributes;
  }
  std::string config() { return readFileBytes(dir_ / "quendal.cfg"); }
  // A reply's text without its control lines and tear line.
  static std::string body(const ParsedMsgFile& m) {
    // Leading control lines, each beginning with the 1 character and ending at a carriage return,
    // are dropped one by one. The text is then cut before the last "\r--- Quendal". When there is
    // no tear line, rfind gives npos and the whole text is kept.
    std::string text = m.text;
    while (!text.empty() && text[0] == '\x01') {
      const size_t end = text.find('\r');
      text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    return text.substr(0, text.rfind("\r--- Quendal"));
  }
  // This is empty when no run is loaded, for example after unload.
  std::string console() { return t_ ? t_->console : std::string(); }

  fs::path dir_;
  std::string base_;
  std::unique_ptr<TestRun> t_;
};

// The tag "+a.one" matches A.ONE with letter case ignored, and the link's address is appended at
// the end of the area line. "-A.TWO" takes 2:5020/1 off the line. Both outcomes go into one report
// addressed to the sender, and the request itself is marked received.
TEST_F(ManagerTest, ASubscriptionChangesTheAreaLineAndIsAnswered) {
  request(1, 1, "secret", "+a.one\r-A.TWO\r");
  serve();
  const std::string cfg = config();
  EXPECT_NE(std::string::npos, cfg.find("EchoArea A.ONE " + base_ + "a1 -$gA 2:5020/1\r\n"));
  EXPECT_NE(std::string::npos, cfg.find("EchoArea A.TWO " + base_ + "a2 -$gA\r\n"));
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Sysop", r[0].to);
  EXPECT_EQ("Quendal Tosser", r[0].from);
  EXPECT_EQ("Reply from Quendal Tosser Echo Manager", r[0].subject);
  // 0x0181 is the attribute value for a link without +H. Compare the 0x0381 that the +H link gets.
  EXPECT_EQ(0x0181, r[0].attributes);
  EXPECT_NE(std::string::npos,
            r[0].text.find("Report of areas add/remove\r\n\r\nArea A.ONE added\r\nArea A.TWO "
                           "deleted\r\n"));
  EXPECT_NE(std::string::npos, r[0].text.find("--- Quendal 1.0\r"));
  EXPECT_EQ(kAttrReceived, attributesOf(1) & kAttrReceived);
}

TEST_F(ManagerTest, MasksAndAllTakeOnlyTheAreasOpenToTheLink) {
  request(1, 2, "PW2 anything", "*.ONE\r%All\r");
  serve();
  const std::string cfg = config();
  EXPECT_NE(std::string::npos, cfg.find("a1 -$gA 2:5020/2\r\n"));
  EXPECT_NE(std::string::npos, cfg.find("a2 -$gA 2:5020/1 2:5020/2\r\n"));
  EXPECT_NE(std::string::npos, cfg.find("b1 -$gB\r\n"));
  EXPECT_NE(std::string::npos, cfg.find("c1 -$gC\r\n"));
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(1u, r.size());
  // The only difference from 0x0181 is the 0x0200 bit, which comes with this link's +H.
  EXPECT_EQ(0x0381, r[0].attributes) << "the link has +H";
  EXPECT_EQ(std::string::npos, r[0].text.find("not available"));
}

// There are three refusals: a wrong password, a link that has no manager password (any subject),
// and node 9, which is no link. Each case writes its request as number n and expects its one reply
// at n+1, which is why n steps by two.
TEST_F(ManagerTest, RefusedRequestsChangeNothingAndNeverShowThePassword) {
  static const struct {
    uint16_t node;
    const char* subject;
    const char* answer;
  } kCases[] = {
      {1, "wrongpass", "Wrong password!"},
      {3, "anything", "Wrong password!"},  // a link without a manager password
      {9, "secret", "Unknown link!"},
  };
  const std::string before = config();
  int n = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.subject);
    request(n, c.node, c.subject, "+B.ONE\r%Password stolen\r");
    serve();
    EXPECT_EQ(before, config());
    const std::vector<ParsedMsgFile> r = replies(n + 1);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(c.answer, r[0].subject);
    EXPECT_EQ(0x0181, r[0].attributes);
    // The refused subject, which is the password that was tried, must appear in neither the reply
    // text nor the console.
    EXPECT_EQ(std::string::npos, r[0].text.find(c.subject));
    EXPECT_EQ(std::string::npos, console().find(c.subject));
    EXPECT_EQ(kAttrReceived, attributesOf(n) & kAttrReceived);
    n += 2;
  }
}

TEST_F(ManagerTest, MessagesNotForTheRobotAreLeftAlone) {
  // These are three messages the robot must skip. The first is addressed to Sysop, not to a
  // ManagerName. The second is from "robot", which matches ManagerIgnoreFrom Robot with letter
  // case ignored. The third is already marked received.
  request(1, 1, "secret", "+A.ONE\r", "Sysop");
  request(2, 1, "secret", "+A.ONE\r", "AreaFix", "robot");
  request(3, 1, "secret", "+A.ONE\r", "AreaFix", "Sysop", kAttrReceived);
  const std::string before = config();
  serve();
  EXPECT_EQ(before, config());
  EXPECT_TRUE(replies(4).empty());
  // Only the first two can be checked for the received bit, because the third was written with it
  // set.
  EXPECT_EQ(0, attributesOf(1) & kAttrReceived);
  EXPECT_EQ(0, attributesOf(2) & kAttrReceived);
}

// With ManagerKill, even a message already marked received is handled, and afterwards its file is
// deleted instead of being marked.
TEST_F(ManagerTest, WithManagerKillHandledRequestsAreDeleted) {
  writeConfig("ManagerKill\r\n");
  request(1, 1, "secret", "+A.ONE\r", "AreaFix", "Sysop", kAttrReceived);
  serve();
  EXPECT_FALSE(fs::exists(dir_ / "netmail" / "1.msg"));
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/1\r\n"));
}

TEST_F(ManagerTest, ATearLineEndsTheRequestButEarlierChangesStand) {
  // "--- editor" matches kEnd. +A.ONE before it stays applied, and +B.ONE after it is never read.
  request(1, 1, "secret", "+A.ONE\r--- editor\r+B.ONE\r");
  serve();
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/1\r\n"));
  EXPECT_NE(std::string::npos, config().find("b1 -$gB\r\n"));
}

TEST_F(ManagerTest, StatusCommandsRewriteTheLinkLine) {
  // The rewritten Link line adds the point ".0" to the address. 100K and 500K become 100*1024 =
  // 102400 and 500*1024 = 512000. The packer is stored upper-case as &ZIP and the packet password
  // as ?pk. The groups are kept, and the line ends with a blank.
  request(1, 1, "secret", "%PktSize 100K,500K\r%Packer zip\r%Password newpw\r%PKTPass pk\r");
  serve();
  EXPECT_NE(std::string::npos,
            config().find("Link 2:5020/1.0 102400,512000 #newpw $AB $-B &ZIP ?pk \r\n"));
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(1u, r.size());
  EXPECT_NE(std::string::npos,
            r[0].text.find("Status change for 2:5020/1.0\r\n\r\nPassword changed to ********\r\n"
                           "Archiver changed to ZIP\r\nMax packet size changed to 102400\r\n"
                           "Max archive size changed to 512000\r\n"));
  EXPECT_EQ(std::string::npos, r[0].text.find("newpw"));
  EXPECT_EQ(std::string::npos, console().find("newpw"));
  // The new password is the one that counts from now on.
  request(3, 1, "newpw", "+A.ONE\r");
  serve();
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/1\r\n"));
}

TEST_F(ManagerTest, AnArgumentALinkLineCannotHoldIsRefused) {
  const std::string before = config();
  // The quoted argument holds a blank and what would read as a +U option. Because the
  // configuration stays byte-identical, the whole command is refused rather than partly stored.
  request(1, 1, "secret", "%Password \"x +U\"\r");
  serve();
  EXPECT_EQ(before, config());
}

TEST_F(ManagerTest, AddressNeedsALinkManagerLink) {
  // 2:5020/1 is a plain Link, so its %Address is not carried out and its +A.ONE subscribes itself.
  // 2:5020/2 is a LinkManager, so it switches to 2:5020/3 for both subscriptions. 2:5020/2 itself
  // is never added.
  request(1, 1, "secret", "%Address 2:5020/3\r+A.ONE\r");
  request(2, 2, "pw2", "%Address 2:5020/3\r+A.ONE\r%Address 0:0/0\r+A.TWO\r");
  serve();
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/1 2:5020/3\r\n"));
  EXPECT_NE(std::string::npos, config().find("a2 -$gA 2:5020/1 2:5020/3\r\n"))
      << "an address without a zone leaves the target as it was";
}

TEST_F(ManagerTest, RulesFollowOnlyTheSubscriptionsMade) {
  // ManagerSendRules sends an area's rules file, which is the area path with ".sqr" added. A.ONE
  // is newly added and gets its rules. A.TWO was already connected and gets none. C.ONE is outside
  // the link's groups and gets none either. That leaves the report plus one rules reply, in that
  // order.
  writeConfig("ManagerSendRules\r\n");
  writeFileBytes(dir_ / "a1.sqr", "Rules of A.ONE\r");
  writeFileBytes(dir_ / "a2.sqr", "Rules of A.TWO\r");
  writeFileBytes(dir_ / "c1.sqr", "Rules of C.ONE\r");
  request(1, 1, "secret", "+A.ONE\r+A.TWO\r+C.ONE\r");
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(2u, r.size());
  EXPECT_NE(std::string::npos, r[0].text.find("Area A.TWO already connected for You"));
  EXPECT_NE(std::string::npos, r[1].text.find("Rules of A.ONE\r"));
}

TEST_F(ManagerTest, HostileRequestTextsAreHandledWhole) {
  // The body contains a 300000-character line, a "+" line holding control bytes, 3000 mask and
  // long group-name pairs, then %Passive, %Resume on a missing area and a 1000-character tag. All
  // of it must still produce one reply that reaches the last commands.
  std::string body(300000, 'X');
  body += "\r";
  body += "+\x01\xff\r";
  for (int i = 0; i < 3000; ++i) body += "+*\r-%GROUP " + std::string(100, 'A') + "\r";
  body += "%Passive\r%Resume NOPE\r+" + std::string(1000, 'Q') + "\r";
  request(1, 1, "secret", body);
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(1u, r.size());
  EXPECT_NE(std::string::npos, r[0].text.find("Area NOPE not found\r\n"));
}

// Areas where 2:5020/1 is passive, read-only and locked, before the fixture's own areas.
std::string markedAreas(const std::string& base) {
  // The -Y, -X and -Z marks make 2:5020/1 passive, read-only and locked in B.PAS, B.RO and B.LOCK.
  // Because these lines go through writeConfig's extra, they come before A.ONE in unsorted lists.
  return "EchoArea B.PAS " + base + "bp -$gB -Y2:5020/1\r\n" + "EchoArea B.RO " + base +
         "br -$gB -X2:5020/1\r\n" + "EchoArea B.LOCK " + base + "bl -$gB -Z2:5020/1\r\n";
}

TEST_F(ManagerTest, ListsShowEachAreaInItsStateForTheLink) {
  // The tag column is the longest tag, NETMAIL (7), plus one, so "A.ONE" is padded to eight
  // characters. B.LOCK, where the link is locked, is missing from every list.
  writeConfig("ManagerDesc Nodesc\r\n" + markedAreas(base_));
  request(1, 1, "secret", "%List\r%Query\r%Notify\r%EList\r");
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(4u, r.size());
  // The expected replies are, in order: List, with a state word per area and C.ONE Restricted
  // because group C is not the link's; Query, where the read-only B.RO shows its group in braces;
  // Notify, where the passive B.PAS shows its group in parentheses; and EList, which shows tags
  // and descriptions of the areas open to the link only.
  static const char* const kExpected[] = {
      "List of all areas on 2:5020/100.0\r\n\r\n"
      "B.PAS   Passive    [B] Nodesc\r"
      "B.RO    ReadOnly   [B] Nodesc\r"
      "A.ONE   Unlinked   [A] Nodesc\r"
      "A.TWO   Active     [A] Nodesc\r"
      "B.ONE   Unlinked   [B] Nodesc\r"
      "C.ONE   Restricted [C] Nodesc\r"
      "\r\n",
      "List of areas You are connected to\r\n\r\n"
      "B.RO    {B} Nodesc\r"
      "A.TWO   [A] Nodesc\r"
      "\r\n",
      "List of available areas You aren't connected to\r\n\r\n"
      "B.PAS   (B) Nodesc\r"
      "A.ONE   [A] Nodesc\r"
      "B.ONE   [B] Nodesc\r"
      "\r\n",
      "B.PAS   Nodesc\r\nB.RO    Nodesc\r\nA.ONE   Nodesc\r\nA.TWO   Nodesc\r\nB.ONE   "
      "Nodesc\r\n\r\n",
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(kExpected[i], body(r[i])) << i;
    EXPECT_EQ("Reply from Quendal Tosser Echo Manager", r[i].subject);
  }
}

TEST_F(ManagerTest, HiddenGroupsRestrictedAreasAndTheLinksOwnChoice) {
  // Without link options, ManagerHideRestricted hides restricted areas from the list. A link's -R
  // shows them anyway, and +R hides them even without the global setting. ManagerHide B removes
  // group B in every case.
  static const struct {
    const char* extra;
    const char* linkOption;
    bool restrictedShown;
  } kCases[] = {
      {"ManagerHideRestricted\r\n", "", false},
      {"ManagerHideRestricted\r\n", " -R", true},
      {"", " +R", false},
      {"", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.extra) + c.linkOption);
    // The netmail directory is emptied so that each case's request is number 1 and its reply
    // number 2.
    fs::remove_all(dir_ / "netmail");
    fs::create_directories(dir_ / "netmail");
    writeConfig(std::string(c.extra) + "ManagerHide B\r\nLink 2:5020/1" + c.linkOption + "\r\n");
    request(1, 1, "secret", "%List\r");
    serve();
    const std::vector<ParsedMsgFile> r = replies(2);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(c.restrictedShown, r[0].text.find("C.ONE   Restricted [C]") != std::string::npos);
    EXPECT_EQ(std::string::npos, r[0].text.find("B.ONE")) << "hidden group";
  }
}

TEST_F(ManagerTest, SortedListsAndTheOrderTheyLeave) {
  // GroupName gives group A the heading "Areas of A". "%Query G" lists by group under such
  // headings, so A.TWO comes before B.RO. "%List N" lists by tag.
  writeConfig("ManagerDesc Nodesc\r\nGroupName A \"Areas of A\"\r\n" + markedAreas(base_));
  request(1, 1, "secret", "%Query G\r%List N\r%List\r");
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(0u, body(r[0]).find("List of areas You are connected to\r\n\r\n"
                                "\r\nAreas of A\r\n\r\n"
                                "A.TWO   [A] Nodesc\r"
                                "B.RO    {B} Nodesc\r"
                                "\r\n"));
  EXPECT_NE(std::string::npos, r[1].text.find("A.ONE   Unlinked   [A] Nodesc\r"
                                              "A.TWO   Active     [A] Nodesc\r"
                                              "B.ONE   Unlinked   [B] Nodesc\r"
                                              "B.PAS   Passive    [B] Nodesc\r"
                                              "B.RO    ReadOnly   [B] Nodesc\r"
                                              "C.ONE   Restricted [C] Nodesc\r"));
  EXPECT_EQ(body(r[1]), body(r[2])) << "the index stays sorted for the rest of the run";
}

TEST_F(ManagerTest, WrappedDescriptionsContinueUnderTheDescription) {
  // ManagerString 60 sets the line width. The 61-character description breaks at its only blank,
  // and the rest continues on the next line indented under the description column.
  writeConfig("ManagerString 60\r\nManagerDesc \"" + std::string(30, 'w') + " " +
              std::string(30, 'v') + "\"\r\n");
  request(1, 1, "secret", "%List\r%Query\r");
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(2u, r.size());
  // T = 7 (NETMAIL): a List line holds 60 - 23 = 37 characters of description, a Query line 47.
  EXPECT_NE(std::string::npos,
            r[0].text.find("A.ONE   Unlinked   [A] " + std::string(30, 'w') + "\r" +
                           std::string(23, ' ') + std::string(30, 'v') + "\r"));
  EXPECT_NE(std::string::npos, r[1].text.find("A.TWO   [A] " + std::string(30, 'w') + "\r" +
                                              std::string(13, ' ') + std::string(30, 'v') + "\r"));
}

TEST_F(ManagerTest, StatusLinksHelpAndAvailReports) {
  // The extra Link line comes before the fixture's Link line for 2:5020/1. The status reply shows
  // its +H as "yes" and 3000 as the packet size, while the password is still masked and the groups
  // are AB.
  writeConfig(markedAreas(base_) + "Link 2:5020/1 ~Joe +H 3000\r\n");
  request(1, 1, "secret", "%Status\r%Links b.lock\r%Links NOPE\r%Help\r%Avail\r");
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(5u, r.size());
  const auto text = [&](size_t i) { return body(r[i]); };
  EXPECT_EQ(
      "Status of Your station\r\n\r\n"
      "Address - 2:5020/1.0\r"
      "AutoCreate from Your station - disabled\r"
      "Put on hold ArcMail to You - yes\r"
      "Max packet size - 3000\r"
      "Archiver used - \r"
      "Password for Echo Manager - ********\r"
      "Echo groups available to You - AB\r"
      "List of available archivers:\rZIP \r\r\n",
      text(0));
  // The tag is echoed as typed. The subscriber list is empty because the only subscriber,
  // 2:5020/1, is locked there.
  EXPECT_EQ("Area b.lock on 2:5020/100.0 is subscribed to:\r\n\r\n\r\n", text(1))
      << "a locked link is not shown";
  // For an unknown tag, %Links answers with just an empty line.
  EXPECT_EQ("\r\n", text(2));
  EXPECT_EQ("\r\nHelp file is not available. Sorry.\r\n", text(3));
  EXPECT_EQ("\r\nSubscribe forwards are not allowed\r\n", text(4));
  EXPECT_EQ(std::string::npos, r[0].text.find("secret"));
}

// A list or report line is answered once per request and at most ten of them; one more reply
// names what was refused and why.
TEST_F(ManagerTest, RepeatedAndSurplusReportLinesAreRefusedInOneReply) {
  // The request bodies are built here: eleven and ten %Links lines on distinct tags, and eleven
  // identical %Address switches.
  std::string elevenLinks, tenLinks, elevenSwitches;
  for (int i = 0; i < 11; ++i) elevenLinks += "%Links T" + std::to_string(i) + "\r";
  for (int i = 0; i < 10; ++i) tenLinks += "%Links T" + std::to_string(i) + "\r";
  for (int i = 0; i < 11; ++i) elevenSwitches += "%Address 2:5020/3\r";
  static const struct {
    std::string what, body;
    size_t answers;       // replies apart from the refusal
    std::string refused;  // the refusal's line; none when empty
  } kCases[] = {
      {"help twice", "%Help\r%HELP\r", 1, "%Help: 1 times refused, the same line was answered once"},
      {"one area twice", "%Links A.ONE\r%links a.one\r", 1,
       "%Links: 1 times refused, the same line was answered once"},
      {"two areas", "%Links A.ONE\r%Links A.TWO\r", 2, ""},
      {"list and status", "%Status\r%List\r%Status\r%Query\r", 3,
       "%Status: 1 times refused, the same line was answered once"},
      {"ten reports", tenLinks, 10, ""},
      {"eleven reports", elevenLinks, 10,
       "%Links: 1 times refused, a request gets at most 10 lists and reports"},
      {"eleven switches", elevenSwitches, 0,
       "%Address: 1 times refused, a request switches address at most 10 times"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every file is removed so that each case's request is number 1. writeConfig("") at the end of
    // the loop undoes the +A.ONE and %Address changes before the next case.
    for (const auto& e : fs::directory_iterator(dir_ / "netmail")) fs::remove(e.path());
    // 2:5020/2 has the LinkManager right that %Address needs.
    request(1, 2, "pw2", c.body + "+A.ONE\r");
    serve();
    const std::vector<ParsedMsgFile> r = replies(2);
    // The trailing +A.ONE always produces one subscription report. The refusal, when there is one,
    // is expected as the last reply.
    const size_t subscription = 1, refusal = c.refused.empty() ? 0 : 1;
    ASSERT_EQ(c.answers + subscription + refusal, r.size());
    if (!c.refused.empty()) {
      EXPECT_EQ("Some lines of Your request were not carried out:\r\n\r\n" + c.refused + "\r\n",
                body(r.back()));
    }
    writeConfig("");
  }
}

// There are 200 help lines and ManagerSize is 2K. Each part's subject and first line carry "part j
// from N", and the parts joined after their headings must equal the help file byte for byte.
TEST_F(ManagerTest, LongRepliesAreSplitIntoNumberedParts) {
  std::string help;
  for (int i = 0; i < 200; ++i) help += "Help line " + std::to_string(i) + "\r\n";
  writeFileBytes(dir_ / "help.txt", help);
  writeConfig("ManagerSize 2K\r\nManagerHelp " + base_ + "help.txt\r\n");
  request(1, 1, "secret", "%Help\r");
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_GE(r.size(), 2u);
  std::string whole;
  for (size_t j = 0; j < r.size(); ++j) {
    const std::string number = std::to_string(j + 1) + " from " + std::to_string(r.size());
    EXPECT_EQ("Reply from Quendal Tosser Echo Manager, part " + number, r[j].subject);
    const std::string head = "Splitted by Quendal Tosser, part " + number + "\r\r";
    const std::string text = body(r[j]);
    ASSERT_EQ(0u, text.find(head));
    whole += text.substr(head.size());
  }
  EXPECT_EQ(help, whole);
}

// Without ManagerSize, 10000 areas still fit in one reply that reaches BIG.9999. With 4K, the list
// is split into more than 50 parts. Each part is cut after its first "\r\r", and the parts must
// rejoin into exactly the single reply.
TEST_F(ManagerTest, AListOfTenThousandAreasIsSplitNeverCut) {
  std::string areas;
  for (int i = 0; i < 10000; ++i)
    areas +=
        "EchoArea BIG." + std::to_string(i) + " " + base_ + "big" + std::to_string(i) + " -$gA\r\n";
  writeConfig(areas);
  request(1, 1, "secret", "%List\r");
  serve();
  std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(1u, r.size());
  const std::string whole = body(r[0]);
  EXPECT_NE(std::string::npos, whole.find("BIG.9999 "));

  fs::remove_all(dir_ / "netmail");
  fs::create_directories(dir_ / "netmail");
  writeConfig("ManagerSize 4K\r\n" + areas);
  request(1, 1, "secret", "%List\r");
  serve();
  r = replies(2);
  ASSERT_GT(r.size(), 50u);
  std::string joined;
  for (const ParsedMsgFile& m : r) {
    const std::string text = body(m);
    const size_t head = text.find("\r\r");
    ASSERT_EQ(0u, text.find("Splitted by Quendal Tosser, part "));
    joined += text.substr(head + 2);
    EXPECT_LE(m.text.size(), 4096u + 200u) << "a part ends near the size, at a line end";
  }
  EXPECT_EQ(whole, joined);
}

// An uplink 2:5020/50 whose robot UpFix offers NEW.AREA, ALSO.NEW and A.ONE.
struct UplinkTest : ManagerTest {
  // up.lst holds the uplink's offer, one tag per line with an optional description. The
  // ManagerUpLink line gives the uplink's address, robot name, password and list file. EchoPath is
  // where created areas are placed. The +U link is the uplink itself.
  void writeUplinkConfig(const std::string& extra) {
    writeFileBytes(dir_ / "up.lst", "NEW.AREA Offered area\r\nALSO.NEW\r\nA.ONE\r\n");
    writeConfig("ManagerUpLink 2:5020/50 UpFix uppass " + base_ + "up.lst\r\nEchoPath " + base_ +
                "\r\nLink 2:5020/50 #up $AB +U\r\n" + extra);
  }
  // Requests sent upstream are told apart from replies by their To name, UpFix.
  std::vector<ParsedMsgFile> toUplink(int first) {
    std::vector<ParsedMsgFile> found;
    for (ParsedMsgFile& m : replies(first))
      if (m.to == "UpFix") found.push_back(std::move(m));
    return found;
  }
};

TEST_F(UplinkTest, AnOfferedAreaIsRequestedOnceAndCreatedForTheLink) {
  // NEW.AREA is asked for in two requests but sent upstream once, and NOT.OFFERED is reported as
  // not found. The upstream message carries the uplink password as its subject. The created area
  // is marked -0, and its links end with 1 and 50, which are the link and the uplink.
  writeUplinkConfig("");
  request(1, 1, "secret", "+NEW.AREA\r+ALSO.NEW\r+NOT.OFFERED\r");
  request(2, 1, "secret", "+new.area\r");
  serve();
  const std::vector<ParsedMsgFile> up = toUplink(3);
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ("uppass", up[0].subject);
  EXPECT_EQ("Quendal Tosser", up[0].from);
  EXPECT_EQ(0x0181, up[0].attributes);
  EXPECT_EQ(0u, body(up[0]).find("+NEW.AREA\r+ALSO.NEW\r"));
  const std::string cfg = config();
  EXPECT_NE(std::string::npos, cfg.find("EchoArea   NEW.AREA "));
  const size_t line = cfg.find("EchoArea   NEW.AREA ");
  const std::string areaLine = cfg.substr(line, cfg.find("\r\n", line) - line);
  EXPECT_NE(std::string::npos, areaLine.find(" -0"));
  EXPECT_TRUE(areaLine.ends_with(" 1 50")) << "the link and the uplink: " << areaLine;
  // All replies are scanned because the report can be any one of the messages from 3 on.
  const std::vector<ParsedMsgFile> all = replies(3);
  bool reported = false;
  for (const ParsedMsgFile& m : all)
    reported = reported || m.text.find(
                               "Area NEW.AREA added\r\nArea ALSO.NEW added\r\n"
                               "Area NOT.OFFERED not found\r\n") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(UplinkTest, AvailShowsTheListsThatCanBeRead) {
  // The second uplink's list file does not exist, so only 2:5020/50's offer is shown.
  writeUplinkConfig("ManagerUpLink 2:5020/51 Robot pw " + base_ + "missing.lst\r\n");
  request(1, 1, "secret", "%Avail\r");
  serve();
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(
      "\r\nAvailable areas from all UpLinks:\r\n\r\nUpLink 2:5020/50.0\r\n"
      "NEW.AREA Offered area\r\nALSO.NEW\r\nA.ONE\r\n\r\n",
      body(r[0]));
}

TEST_F(UplinkTest, HandWithoutRepliesStillAsksTheUplink) {
  writeUplinkConfig("");
  {
    // The replies are read while the run is still loaded, so the upstream message is written by
    // the handRequest call itself.
    RunState& run = load();
    handRequest(run, {"handn", "2:5020/1", "+NEW.AREA"});
  }
  const std::vector<ParsedMsgFile> r = replies(1);
  ASSERT_EQ(1u, r.size()) << "the request to the uplink, and no reply";
  EXPECT_EQ("UpFix", r[0].to);
  EXPECT_EQ("+NEW.AREA\r", body(r[0]));
}

// Requests in two netmail directories, the first asking for a list sorted by tag, which moves
// the netmail areas in the index: both directories are still served.
TEST_F(ManagerTest, ASortedListDoesNotHideANetmailDirectory) {
  // NetArea 0MAIL sorts before NETMAIL. After message 1's "%List N" sorts the index, the request
  // in zmail from 2:5020/2 must still be handled.
  fs::create_directories(dir_ / "zmail");
  writeConfig("NetArea 0MAIL " + base_ + "zmail\r\n");
  request(1, 1, "secret", "%List N\r");
  TestMessage m;
  m.origin = {2, 5020, 2, 0};
  m.dest = {2, 5020, 100, 0};
  m.from = "Sysop";
  m.to = "AreaFix";
  m.subject = "pw2";
  m.body = "+A.ONE\r";
  writeFileBytes(dir_ / "zmail" / "1.msg", msgFileBytes(m));
  serve();
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/2\r\n"));
}

TEST_F(UplinkTest, AnUplinksOwnRequestIsNeverForwarded) {
  writeUplinkConfig("");
  // The request comes from the uplink itself with its password "up". NEW.AREA is neither forwarded
  // to UpFix nor created.
  request(1, 50, "up", "+NEW.AREA\r");
  serve();
  EXPECT_TRUE(toUplink(2).empty());
  EXPECT_EQ(std::string::npos, config().find("NEW.AREA"));
}

TEST_F(UplinkTest, AnswersOfTheUplinksRobotAreNotRequests) {
  // Adding the name our replies come from as a ManagerName makes the uplink robot's answer look
  // addressed to the robot, yet it must produce no reply.
  writeUplinkConfig("ManagerName \"Quendal Tosser\"\r\n");
  request(1, 50, "up", "Area NEW.AREA not found\r", "Quendal Tosser", "UpFix");
  serve();
  EXPECT_TRUE(replies(2).empty());
}

TEST_F(UplinkTest, ReLinkAsksEachUplinkForItsAreas) {
  // UP.ONE lists the uplink first and UP.TWO lists it last.
  writeUplinkConfig("EchoArea UP.ONE " + base_ + "u1 -$gA 2:5020/50 2:5020/1\r\nEchoArea UP.TWO " +
                    base_ + "u2 -$gA 2:5020/1 2:5020/50\r\n");
  {
    RunState& run = load();
    // 2:5020/7 is no uplink, so the run writes nothing.
    run.commandNode = {2, 5020, 7, 0};
    relinkUplinks(run);
  }
  EXPECT_TRUE(replies(1).empty()) << "an address that is not an uplink";
  {
    RunState& run = load();
    // With no command node, every uplink is asked, here in one message naming both areas.
    relinkUplinks(run);
  }
  const std::vector<ParsedMsgFile> up = toUplink(1);
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ(0u, body(up[0]).find("+UP.ONE\r+UP.TWO\r"));
}

TEST_F(ManagerTest, HandActsForTheLink) {
  // The test expects "#Query" to be answered as %Query, in a reply to the link's ~ name Joe. HANDN
  // changes the configuration without a reply. The unknown 2:5020/99 only writes a console line.
  writeConfig("Link 2:5020/1 ~Joe\r\n");
  {
    RunState& run = load();
    handRequest(run, {"HAND", "2:5020/1", "#Query"});
    handRequest(run, {"HANDN", "2:5020/2", "+A.ONE"});
    handRequest(run, {"HAND", "2:5020/99", "+A.ONE"});
  }
  const std::vector<ParsedMsgFile> r = replies(1);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("Joe", r[0].to);
  EXPECT_EQ(0u, body(r[0]).find("List of areas You are connected to"));
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/2\r\n"));
  EXPECT_NE(std::string::npos, console().find("!!! Link 2:5020/99.0 not found !!!"));
}

TEST(DeletedAreaAgeTest, WholeDaysFromTheMarkedDay) {
  static const struct {
    const char* date;
    long age;  // -1: not a date
  } kCases[] = {
      {"20261214", 0}, {"20261206", 8},  {"20251214", 365}, {"20260229", -1},
      {"2026121", -1}, {"2026x214", -1}, {"20261314", -1},
  };
  for (const auto& c : kCases) {
    const std::optional<long> age = deletedAreaAge(c.date, 2026, 12, 14);
    EXPECT_EQ(c.age, age ? *age : -1) << c.date;
  }
}

// Pass-through areas fed by the uplink 2:5020/50: P.ONE read by 2:5020/1, Q.ONE by nobody, R.ONE
// fed by 2:5020/60 (not an uplink) and read by 2:5020/1.
struct OrphanTest : UplinkTest {
  // P.ONE and Q.ONE are fed by the uplink 2:5020/50, and R.ONE by 2:5020/60, which is not an
  // uplink. Only P.ONE and R.ONE are read by 2:5020/1.
  void writeOrphanConfig(const std::string& extra) {
    writeUplinkConfig(extra + "EchoArea P.ONE " + base_ + "p1 -0 -$gA 2:5020/50 2:5020/1\r\n" +
                      "EchoArea Q.ONE " + base_ + "q1 -0 -$gA 2:5020/50\r\n" + "EchoArea R.ONE " +
                      base_ + "r1 -0 -$gA 2:5020/60 2:5020/1\r\n");
  }
  static std::string today() {
    // The local date is formatted as YYYYMMDD, the form of the DeletedArea lines written today.
    const platform::LocalTime now = platform::localNow();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", now.year, now.month, now.day);
    return text;
  }
};

TEST_F(OrphanTest, TheLastDownlinkLeavingDropsTheAreaUpstream) {
  // After 2:5020/1 leaves P.ONE and R.ONE, all three pass-through areas are left without
  // downlinks. Each becomes a DeletedArea dated today, keeping only its feed. Only P.ONE and Q.ONE
  // are dropped upstream, and the report file records the orphan.
  writeOrphanConfig("ManagerKillOrphan\r\n");
  request(1, 1, "secret", "-P.ONE\r-R.ONE\r");
  serve();
  const std::string cfg = config();
  EXPECT_NE(std::string::npos, cfg.find("\r\nDeletedArea  " + today() + " P.ONE " + base_ +
                                        "p1 -0 -$gA 2:5020/50\r\n"))
      << cfg;
  EXPECT_NE(std::string::npos, cfg.find("\r\nDeletedArea  " + today() + " Q.ONE " + base_ +
                                        "q1 -0 -$gA 2:5020/50\r\n"))
      << "an area already without downlinks";
  EXPECT_NE(std::string::npos, cfg.find("\r\nDeletedArea  " + today() + " R.ONE " + base_ +
                                        "r1 -0 -$gA 2:5020/60\r\n"));
  const std::vector<ParsedMsgFile> up = toUplink(2);
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ("-P.ONE\r-Q.ONE\r", body(up[0])) << "R.ONE's feed is no uplink";
  EXPECT_NE(std::string::npos, readFileBytes(dir_ / "crtreprt.$$$")
                                   .find("Echo Area P.ONE (orphaned) marked as DeletedArea by "
                                         "Echo Manager\r\n"));
  // Nothing loops: the next request sees no orphan and sends nothing upstream.
  request(10, 1, "secret", "+A.ONE\r");
  serve();
  EXPECT_EQ(1u, toUplink(2).size());
}

TEST_F(OrphanTest, WithoutManagerKillOrphanOrphansStay) {
  writeOrphanConfig("");
  request(1, 1, "secret", "-P.ONE\r");
  serve();
  EXPECT_EQ(std::string::npos, config().find("DeletedArea"));
  EXPECT_TRUE(toUplink(2).empty());
}

TEST_F(OrphanTest, DeletedAreasExpireAfterTheirDays) {
  writeFileBytes(dir_ / "old.sqd", "x");
  writeFileBytes(dir_ / "old.sqi", "x");
  // With DeletedAreaDays 7, OLD, dated 20000101, has expired: its line goes, and DelKilledPassThru
  // removes its .sqd and .sqi files. OLD2, dated today, stays.
  writeUplinkConfig("DeletedAreaDays 7\r\nDelKilledPassThru\r\nDeletedArea  20000101 OLD " + base_ +
                    "old -0 -$gA 2:5020/50\r\nDeletedArea  " + today() + " OLD2 " + base_ +
                    "old2 -0 -$gA 2:5020/50\r\n");
  request(1, 1, "secret", "+A.ONE\r");
  serve();
  const std::string cfg = config();
  EXPECT_EQ(std::string::npos, cfg.find(" OLD "));
  EXPECT_NE(std::string::npos, cfg.find(" OLD2 ")) << "a tag that OLD starts";
  EXPECT_FALSE(fs::exists(dir_ / "old.sqd"));
  EXPECT_FALSE(fs::exists(dir_ / "old.sqi"));
  EXPECT_NE(std::string::npos, cfg.find("a1 -$gA 2:5020/1\r\n"));
}

}  // namespace
}  // namespace quendal
