// Tests of the Echo Manager: which netmail is a request, the verdicts, the command table, the
// subscription and status commands, and the replies.
#include "manager/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/qendset.h"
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
  for (const auto& c : kCases) EXPECT_EQ(c.command, matchManagerCommand(c.line, false)) << c.line;
  EXPECT_EQ(ManagerCommand::kAvail, matchManagerCommand("%list", true));
}

// A node 2:5020/100 with a downlink 2:5020/1 (groups A, B read-only), a LinkManager downlink
// 2:5020/2 (group A) and a LinkManager link 2:5020/3 without a manager password.
struct ManagerTest : ::testing::Test {
  void SetUp() override {
    dir_ = freshDirectory(currentTestName());
    base_ = dir_.string() + kSep;
    writeFileBytes(dir_ / "compress.cfg",
                   "Archiver ZIP\r\nExtension zip\r\nIdent 0,504b0304\r\nAdd zip %a %f\r\n"
                   "Extract unzip %a\r\nEnd\r\n");
    fs::create_directories(dir_ / "netmail");
    writeConfig("");
  }
  void TearDown() override { unload(); }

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

  RunState& load() {
    unload();
    t_ = std::make_unique<TestRun>();
    t_->run.programDir = base_;
    t_->run.configName = base_ + "quendal.cfg";
    t_->run.version = "1.0";
    loadConfiguration(t_->run);
    return t_->run;
  }
  void unload() {
    if (t_) exitStatusOf([&] { fatalExit(t_->run, Reason::kNormal); });
    t_.reset();
  }

  // Writes a request to the robot as netmail file number n.
  void request(int n, uint16_t fromNode, const std::string& subject, const std::string& body,
               const std::string& to = "AreaFix", const std::string& from = "Sysop",
               uint16_t attributes = 0) {
    TestMessage m;
    m.origin = {2, 5020, fromNode, 0};
    m.dest = {2, 5020, 100, 0};
    m.from = from;
    m.to = to;
    m.subject = subject;
    m.body = body;
    m.attributes = attributes;
    writeFileBytes(dir_ / "netmail" / (std::to_string(n) + ".msg"), msgFileBytes(m));
  }

  // Runs the Serv phase over what the netmail directory holds.
  void serve() {
    RunState& run = load();
    processManagerMail(run);
  }

  // The netmail files written by the phase (numbers from first on).
  std::vector<ParsedMsgFile> replies(int first) {
    std::vector<ParsedMsgFile> found;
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
  std::string console() { return t_ ? t_->console : std::string(); }

  fs::path dir_;
  std::string base_;
  std::unique_ptr<TestRun> t_;
};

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
  EXPECT_EQ(0x0381, r[0].attributes) << "the link has +H";
  EXPECT_EQ(std::string::npos, r[0].text.find("not available"));
}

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
    EXPECT_EQ(std::string::npos, r[0].text.find(c.subject));
    EXPECT_EQ(std::string::npos, console().find(c.subject));
    EXPECT_EQ(kAttrReceived, attributesOf(n) & kAttrReceived);
    n += 2;
  }
}

TEST_F(ManagerTest, MessagesNotForTheRobotAreLeftAlone) {
  request(1, 1, "secret", "+A.ONE\r", "Sysop");
  request(2, 1, "secret", "+A.ONE\r", "AreaFix", "robot");
  request(3, 1, "secret", "+A.ONE\r", "AreaFix", "Sysop", kAttrReceived);
  const std::string before = config();
  serve();
  EXPECT_EQ(before, config());
  EXPECT_TRUE(replies(4).empty());
  EXPECT_EQ(0, attributesOf(1) & kAttrReceived);
  EXPECT_EQ(0, attributesOf(2) & kAttrReceived);
}

TEST_F(ManagerTest, WithManagerKillHandledRequestsAreDeleted) {
  writeConfig("ManagerKill\r\n");
  request(1, 1, "secret", "+A.ONE\r", "AreaFix", "Sysop", kAttrReceived);
  serve();
  EXPECT_FALSE(fs::exists(dir_ / "netmail" / "1.msg"));
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/1\r\n"));
}

TEST_F(ManagerTest, ATearLineEndsTheRequestButEarlierChangesStand) {
  request(1, 1, "secret", "+A.ONE\r--- editor\r+B.ONE\r");
  serve();
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/1\r\n"));
  EXPECT_NE(std::string::npos, config().find("b1 -$gB\r\n"));
}

TEST_F(ManagerTest, StatusCommandsRewriteTheLinkLine) {
  request(1, 1, "secret", "%PktSize 100K,500K\r%Packer zip\r%Password newpw\r%PKTPass pk\r");
  serve();
  EXPECT_NE(std::string::npos,
            config().find("Link 2:5020/1.0 102400,512000 #newpw $AB $-B &ZIP ?pk \r\n"));
  const std::vector<ParsedMsgFile> r = replies(2);
  ASSERT_EQ(1u, r.size());
  EXPECT_NE(std::string::npos,
            r[0].text.find("Status change for 2:5020/1.0\r\n\r\nPassword changed to *****\r\n"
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
  request(1, 1, "secret", "%Password \"x +U\"\r");
  serve();
  EXPECT_EQ(before, config());
}

TEST_F(ManagerTest, AddressNeedsALinkManagerLink) {
  request(1, 1, "secret", "%Address 2:5020/3\r+A.ONE\r");
  request(2, 2, "pw2", "%Address 2:5020/3\r+A.ONE\r%Address 0:0/0\r+A.TWO\r");
  serve();
  EXPECT_NE(std::string::npos, config().find("a1 -$gA 2:5020/1 2:5020/3\r\n"));
  EXPECT_NE(std::string::npos, config().find("a2 -$gA 2:5020/1 2:5020/3\r\n"))
      << "an address without a zone leaves the target as it was";
}

TEST_F(ManagerTest, RulesFollowOnlyTheSubscriptionsMade) {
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

}  // namespace
}  // namespace quendal
