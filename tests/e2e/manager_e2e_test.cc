// The Echo Manager as the links of a hub meet it. Our node 2:5020/100 has a downlink 2:5020/1
// (Link, groups A and B, B read-only), a downlink 2:5020/2 (LinkManager, group A) and an uplink
// 2:5020/9; its areas are in groups A, B and C, one of them in an Include file. A link writes a
// request to "AreaFix" into our netmail directory and runs of "quendal serv" answer it: the
// configuration files change exactly where the request says, the reply netmail says what was
// done, and the next toss follows the new subscriptions.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/e2e.h"
#include "support/ftn_msg.h"
#include "support/ftn_packet.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

const TestAddress kUs{2, 5020, 100, 0};
const TestAddress kLink{2, 5020, 1, 0};
const TestAddress kManagerLink{2, 5020, 2, 0};
const TestAddress kUplink{2, 5020, 9, 0};

const std::string kConfigHead =
    "Address 2:5020/100\r\n"
    "LogFile quendal.log\r\n"
    "LogLevel 11\r\n"
    "Inbound ./in\r\n"
    "Outbound ./outbound\r\n"
    "WorkDir ./work/\r\n"
    "Compress compress.cfg\r\n"
    "NetArea NETMAIL ./netmail\r\n"
    "BadArea BAD ./echo/bad\r\n"
    "DupeArea DUPES ./echo/dupes\r\n"
    "ManagerName AreaFix\r\n"
    "; the links\r\n";
const std::string kLinkLine = "Link 2:5020/1 #secret1 $AB $-B\r\n";
const std::string kManagerLinkLine = "LinkManager 2:5020/2 #secret2 $A\r\n";
const std::string kUplinkLine = "Link 2:5020/9 +U\r\n";
const std::string kAreas =
    "\r\n"
    "EchoArea A.ONE ./echo/a1 -$gA 2:5020/9\r\n"
    "EchoArea A.TWO ./echo/a2 -$gA 2:5020/9 2:5020/1\r\n"
    "EchoArea B.ONE ./echo/b1 -$gB 2:5020/9\n"
    "EchoArea C.ONE ./echo/c1 -$gC 2:5020/9\r\n"
    "Include areas.inc\r\n";
const std::string kInclude =
    "; areas of the include file\r\nEchoArea INC.ONE ./echo/i1 -$gA 2:5020/9\r\n";

std::string initialConfig() {
  return kConfigHead + kLinkLine + kManagerLinkLine + kUplinkLine + kAreas;
}

// text with the one line before replaced by after.
std::string replaced(std::string text, const std::string& before, const std::string& after) {
  const size_t at = text.find(before);
  EXPECT_NE(std::string::npos, at) << before;
  if (at != std::string::npos) text.replace(at, before.size(), after);
  return text;
}

class ManagerAcceptance : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    write("compress.cfg",
          "Archiver ARJ\r\nExtension arj\r\nIdent 0,60ea\r\nAdd arj a %A %F\r\n"
          "Extract arj x %A\r\nEnd\r\n");
    resetConfiguration();
    for (const char* d : {"in", "outbound", "netmail", "echo", "work"})
      fs::create_directories(dir_ / d);
  }
  void TearDown() override {
    if (HasFailure() && exists("quendal.log")) std::cerr << read("quendal.log");
    EndToEnd::TearDown();
  }

  void resetConfiguration() {
    write("quendal.cfg", initialConfig());
    write("areas.inc", kInclude);
  }

  // A request to the robot as netmail file number n of our netmail directory.
  void request(int n, const TestAddress& from, const std::string& subject,
               const std::string& body) {
    TestMessage m;
    m.origin = from;
    m.dest = kUs;
    m.from = "Link Sysop";
    m.to = "AreaFix";
    m.subject = subject;
    m.body = body;
    write("netmail/" + std::to_string(n) + ".msg", msgFileBytes(m));
  }

  // The *.MSG files of the netmail directory from number first on.
  std::vector<ParsedMsgFile> netmailFrom(int first) const {
    std::vector<ParsedMsgFile> found;
    for (int n = first; exists("netmail/" + std::to_string(n) + ".msg"); ++n)
      found.push_back(parseMsgFile(read("netmail/" + std::to_string(n) + ".msg")));
    return found;
  }

  // Runs "serv" for one request and returns the one reply it wrote.
  ParsedMsgFile serve(const TestAddress& from, const std::string& subject,
                      const std::string& body) {
    for (const auto& e : fs::directory_iterator(dir_ / "netmail")) fs::remove(e.path());
    request(1, from, subject, body);
    const ProgramResult r = run({"serv"});
    EXPECT_EQ(0, r.status) << r.output;
    const std::vector<ParsedMsgFile> replies = netmailFrom(2);
    EXPECT_EQ(1u, replies.size());
    const ParsedMsgFile request = parseMsgFile(read("netmail/1.msg"));
    EXPECT_EQ(0x0004, request.attributes & 0x0004) << "the request is marked received";
    return replies.empty() ? ParsedMsgFile{} : replies.front();
  }

  // The uplink sends one message in area and the node tosses it with "in out": what the link then
  // finds in its packets.
  std::vector<ParsedMessage> forwardedFromUplink(const std::string& area,
                                                 const std::string& subject,
                                                 const std::string& msgid) {
    TestPacket packet;
    packet.origin = kUplink;
    packet.dest = kUs;
    TestMessage echo;
    echo.area = area;
    echo.origin = kUplink;
    echo.subject = subject;
    echo.msgid = msgid;
    packet.messages.push_back(echo);
    write("in/00000001.pkt", packetBytes(packet));
    const ProgramResult tossed = run({"in", "out"});
    EXPECT_EQ(0, tossed.status) << tossed.output;
    return packedFor(kLink);
  }

  // The messages of the work outbound's packets addressed to link.
  std::vector<ParsedMessage> packedFor(const TestAddress& link) const {
    std::vector<ParsedMessage> messages;
    const fs::path work = dir_ / "outbound.sq";
    if (!fs::exists(work)) return messages;
    for (const auto& e : fs::directory_iterator(work)) {
      const std::string name = e.path().filename().string();
      if (name.size() < 4 || name.substr(name.size() - 4) != ".out") continue;
      const ParsedPacket p = parsePacket(readFileBytes(e.path()));
      EXPECT_TRUE(p.valid) << name << ": " << p.problem;
      if (p.dest.text() != link.text()) continue;
      messages.insert(messages.end(), p.messages.begin(), p.messages.end());
    }
    return messages;
  }
};

TEST_P(ManagerAcceptance, ASubscriptionReachesTheIncludeFileTheReplyAndTheNextToss) {
  const ParsedMsgFile reply = serve(kLink, "secret1", "+inc.one\r");
  EXPECT_EQ(initialConfig(), read("quendal.cfg"));
  EXPECT_EQ(replaced(kInclude, "-$gA 2:5020/9\r\n", "-$gA 2:5020/9 2:5020/1\r\n"),
            read("areas.inc"));
  EXPECT_EQ(kInclude, read("areas.bak"));
  EXPECT_EQ("Link Sysop", reply.to);
  EXPECT_EQ("Reply from Quendal Tosser Echo Manager", reply.subject);
  EXPECT_NE(std::string::npos, reply.text.find("Area INC.ONE added\r\n")) << reply.text;

  // The uplink sends a message in the area: it goes on to the new subscriber.
  const std::vector<ParsedMessage> forwarded =
      forwardedFromUplink("INC.ONE", "After the subscription", "12345678");
  ASSERT_EQ(1u, forwarded.size()) << read("quendal.log");
  EXPECT_EQ("After the subscription", forwarded[0].subject);
}

TEST_P(ManagerAcceptance, EachRequestChangesExactlyItsLines) {
  const std::string config = initialConfig();
  static const struct {
    const char* what;
    TestAddress from;
    const char* subject;
    const char* body;
    std::string config;  // quendal.cfg after the request
    const char* answer;  // a line of the reply
  } kCases[] = {
      {"unsubscribe", kLink, "secret1", "-A.TWO\r",
       replaced(config, "a2 -$gA 2:5020/9 2:5020/1\r\n", "a2 -$gA 2:5020/9\r\n"),
       "Area A.TWO deleted\r\n"},
      {"mask", kManagerLink, "SECRET2 please", "A.*\r",
       replaced(replaced(config, "a1 -$gA 2:5020/9\r\n", "a1 -$gA 2:5020/9 2:5020/2\r\n"),
                "a2 -$gA 2:5020/9 2:5020/1\r\n", "a2 -$gA 2:5020/9 2:5020/1 2:5020/2\r\n"),
       "Area A.ONE added\r\n"},
      {"forbidden group", kLink, "secret1", "+C.ONE\r", config,
       "Area C.ONE is not available for You\r\n"},
      {"read-only group", kLink, "secret1", "+B.ONE\r",
       replaced(config, "b1 -$gB 2:5020/9\n", "b1 -$gB 2:5020/9 -X2:5020/1\n"),
       "Area B.ONE added\r\n"},
      {"pause", kLink, "secret1", "%Pause\r",
       replaced(config, "a2 -$gA 2:5020/9 2:5020/1\r\n", "a2 -$gA 2:5020/9 -Y2:5020/1\r\n"),
       "Area A.TWO passivated\r\n"},
      {"packet size", kLink, "secret1", "%PktSize 100K,2048K\r",
       replaced(config, kLinkLine, "Link 2:5020/1.0 102400,2097152 #secret1 $AB $-B \r\n"),
       "Max packet size changed to 102400\r\n"},
      {"packer", kManagerLink, "secret2", "%Packer arj\r",
       replaced(config, kManagerLinkLine, "LinkManager 2:5020/2.0 #secret2 $A &ARJ \r\n"),
       "Archiver changed to ARJ\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    resetConfiguration();
    const ParsedMsgFile reply = serve(c.from, c.subject, c.body);
    EXPECT_EQ(c.config, read("quendal.cfg"));
    EXPECT_EQ(kInclude, read("areas.inc"));
    EXPECT_NE(std::string::npos, reply.text.find(c.answer)) << reply.text;
  }

  // %Resume brings the paused link back.
  resetConfiguration();
  serve(kLink, "secret1", "%Pause\r");
  const ParsedMsgFile resumed = serve(kLink, "secret1", "%Resume A.TWO\r");
  EXPECT_EQ(config, read("quendal.cfg"));
  EXPECT_NE(std::string::npos, resumed.text.find("Area A.TWO activated\r\n")) << resumed.text;
}

TEST_P(ManagerAcceptance, AWrongPasswordChangesNothingAndIsNeverRepeated) {
  const ParsedMsgFile reply = serve(kLink, "guessedpw", "+A.ONE\r%Password takenover\r");
  EXPECT_EQ(initialConfig(), read("quendal.cfg"));
  EXPECT_EQ(kInclude, read("areas.inc"));
  EXPECT_EQ("Wrong password!", reply.subject);
  const std::string log = read("quendal.log");
  for (const char* secret : {"guessedpw", "takenover", "secret1"}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, reply.text.find(secret)) << secret;
  }
  EXPECT_NE(std::string::npos, log.find("Created reply (Wrong password!)"));
}

// The rewritten configuration files and their backups keep the permissions and the owner of
// the files they replace.
TEST_P(ManagerAcceptance, ARewriteKeepsTheModeAndOwnerOfEachFile) {
  if (win32()) GTEST_SKIP() << "no POSIX permissions for the Win32 deliverable";
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0604)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    resetConfiguration();
    for (const char* name : {"quendal.bak", "areas.bak"}) fs::remove(dir_ / name);
    struct stat before {};
    for (const char* name : {"quendal.cfg", "areas.inc"}) {
      fs::permissions(dir_ / name, mode);
      // As root the files can belong to someone else, whom they must keep.
      if (geteuid() == 0) {
        ASSERT_EQ(0, chown((dir_ / name).c_str(), 4321, 4322));
      }
      ASSERT_EQ(0, stat((dir_ / name).c_str(), &before));
    }
    serve(kLink, "secret1", "-A.TWO\r+INC.ONE\r");
    ASSERT_NE(initialConfig(), read("quendal.cfg"));
    ASSERT_NE(kInclude, read("areas.inc"));
    for (const char* name : {"quendal.cfg", "quendal.bak", "areas.inc", "areas.bak"}) {
      struct stat after {};
      ASSERT_EQ(0, stat((dir_ / name).c_str(), &after)) << name;
      EXPECT_EQ(static_cast<unsigned>(mode), after.st_mode & 07777u) << name;
      EXPECT_EQ(before.st_uid, after.st_uid) << name;
      EXPECT_EQ(before.st_gid, after.st_gid) << name;
    }
  }
}

// A quendal.cfg that is a symbolic link stays one: the file it leads to is rewritten, its backup
// is written beside that file.
TEST_P(ManagerAcceptance, ASymlinkedConfigurationIsWrittenThroughToItsTarget) {
  if (win32()) GTEST_SKIP() << "symbolic links are POSIX";
  fs::create_directories(dir_ / "etc");
  fs::rename(dir_ / "quendal.cfg", dir_ / "etc/node.cfg");
  fs::create_symlink("etc/node.cfg", dir_ / "quendal.cfg");
  serve(kLink, "secret1", "-A.TWO\r");
  EXPECT_TRUE(fs::is_symlink(dir_ / "quendal.cfg"));
  EXPECT_EQ(replaced(initialConfig(), "a2 -$gA 2:5020/9 2:5020/1\r\n", "a2 -$gA 2:5020/9\r\n"),
            read("etc/node.cfg"));
  EXPECT_EQ(initialConfig(), read("etc/node.bak"));
  for (const char* stray : {"quendal.bak", "quendal.cf_", "etc/node.cf_", "etc/node.ba_"})
    EXPECT_FALSE(exists(stray)) << stray;
}

// --- What a request can never do -------------------------------------------------------

// A system without a Link line gets a refusal at most; nothing of its request is carried out.
TEST_P(ManagerAcceptance, AStrangersRequestChangesNothing) {
  const TestAddress stranger{2, 5020, 77, 0};
  const ParsedMsgFile reply =
      serve(stranger, "secret1", "+A.ONE\r%Password mine\r%PktPass mine\r%List\r%Status\r");
  EXPECT_EQ(initialConfig(), read("quendal.cfg"));
  EXPECT_EQ(kInclude, read("areas.inc"));
  EXPECT_FALSE(exists("quendal.bak"));
  EXPECT_EQ("Unknown link!", reply.subject);
  EXPECT_EQ(std::string::npos, reply.text.find("A.ONE")) << reply.text;
}

// A request gets each list or report line answered once and at most ten of them: 1,000 %List
// lines get one list, twelve %Links lines for different areas eight reports after the list and
// the query, and one more reply says what was refused and why; the rest of the request is
// carried out.
TEST_P(ManagerAcceptance, ListsAndReportsOfARequestAreBounded) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "%List\r";
  body += "%Query\r%query\r";
  for (int i = 0; i < 12; ++i) body += "%Links AREA" + std::to_string(i) + "\r";
  body += "+A.ONE\r";
  request(1, kLink, "secret1", body);
  const ProgramResult r = run({"serv"});
  ASSERT_EQ(0, r.status) << r.output;
  const std::vector<ParsedMsgFile> replies = netmailFrom(2);
  EXPECT_EQ(12u, replies.size()) << "list, query, 8 reports, the subscription, the refusal";
  size_t lists = 0;
  std::string refusal;
  for (const ParsedMsgFile& m : replies) {
    if (m.text.find("List of all areas") != std::string::npos) ++lists;
    if (m.text.find("not carried out") != std::string::npos) refusal = m.text;
  }
  EXPECT_EQ(1u, lists);
  for (const char* line :
       {"%List: 999 times refused, the same line was answered once\r\n",
        "%Query: 1 times refused, the same line was answered once\r\n",
        "%Links: 4 times refused, a request gets at most 10 lists and reports\r\n"})
    EXPECT_NE(std::string::npos, refusal.find(line)) << line << "\n" << refusal;
  EXPECT_EQ(replaced(initialConfig(), "a1 -$gA 2:5020/9\r\n", "a1 -$gA 2:5020/9 2:5020/1\r\n"),
            read("quendal.cfg"));
}

// At the highest LogLevel neither the log, the console nor a reply shows a password: not the
// robot's password of a request tossed from a packet, not the new ones of a hand request.
TEST_P(ManagerAcceptance, NoPasswordReachesTheLogTheConsoleOrAReply) {
  write("quendal.cfg", replaced(initialConfig(), "LogLevel 11\r\n", "LogLevel 255\r\n"));
  TestPacket packet;
  packet.origin = kLink;
  packet.dest = kUs;
  TestMessage m;
  m.origin = kLink;
  m.dest = kUs;
  m.from = "Link Sysop";
  m.to = "AreaFix";
  m.subject = "secret1";
  m.body = "+A.ONE\r%Status\r";
  packet.messages.push_back(m);
  write("in/00000001.pkt", packetBytes(packet));
  std::string console;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"in", "serv"}, {"hand", "2:5020/1", "%PKTPASS", "newpktpw"},
        {"hand", "2:5020/1", "#PASSWORD newmgrpw"}}) {
    const ProgramResult r = run(args);
    ASSERT_EQ(0, r.status) << r.output;
    console += r.output;
  }
  const std::string config = read("quendal.cfg");
  EXPECT_NE(std::string::npos, config.find("#newmgrpw")) << config;
  EXPECT_NE(std::string::npos, config.find("?newpktpw")) << config;
  const std::string log = read("quendal.log");
  EXPECT_NE(std::string::npos, log.find("Executed: ")) << log;
  const std::vector<ParsedMsgFile> replies = netmailFrom(2);  // 1.msg is the request itself
  EXPECT_GE(replies.size(), 3u);
  for (const char* secret : {"secret1", "newpktpw", "newmgrpw"}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret << "\n" << log;
    EXPECT_EQ(std::string::npos, console.find(secret)) << secret << "\n" << console;
    for (const ParsedMsgFile& reply : replies) {
      EXPECT_EQ(std::string::npos, reply.text.find(secret)) << secret << "\n" << reply.text;
      EXPECT_EQ(std::string::npos, reply.subject.find(secret)) << secret;
    }
  }
}

// A request that arrives in a packet written by Debian's crashwrite is tossed into the netmail
// directory and answered in the same run ("in serv": the robot after the toss).
TEST_P(ManagerAcceptance, ARequestInAPacketFromCrashwriteIsAnsweredAfterTheToss) {
  if (win32()) GTEST_SKIP() << "crashwrite is a Linux program";
  if (!fs::exists("/usr/bin/crashwrite")) GTEST_SKIP() << "crashwrite is not installed";
  write("request.txt", "+A.ONE\n");
  const ProgramResult made =
      runProgram({"/usr/bin/crashwrite", "DIR", (dir_ / "in").string(), "FROMNAME", "Link Sysop",
                  "FROMADDR", "2:5020/1", "TONAME", "AreaFix", "TOADDR", "2:5020/100", "SUBJECT",
                  "secret1", "TEXT", (dir_ / "request.txt").string()},
                 dir_);
  ASSERT_EQ(0, made.status) << made.output;
  const ProgramResult r = run({"in", "serv"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(replaced(initialConfig(), "a1 -$gA 2:5020/9\r\n", "a1 -$gA 2:5020/9 2:5020/1\r\n"),
            read("quendal.cfg"));
  bool answered = false;
  for (const ParsedMsgFile& m : netmailFrom(1))
    answered =
        answered || (m.to == "Link Sysop" && m.text.find("Area A.ONE added") != std::string::npos);
  EXPECT_TRUE(answered) << read("quendal.log");
}

// --- Runs killed while they rewrite the configuration --------------------------------------

// Waits until the run has logged that it took a request line, the moment before the
// configuration is rewritten; false when the run ended first.
bool waitForRequest(pid_t pid, const fs::path& node) {
  for (;;) {
    if (hasEnded(pid)) return false;
    std::error_code ignored;
    if (fs::file_size(node / "quendal.log", ignored) > 0 &&
        readFileBytes(node / "quendal.log").find("Request detected") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A node whose request subscribes a link to 4,000 areas, half of them in an Include file, so that
// both files are rewritten at length.
void writeBigNode(const fs::path& node) {
  std::string config = kConfigHead + kLinkLine;
  std::string include;
  for (int i = 0; i < 4000; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "EchoArea BIG.%04d ./echo/big%04d -$gA 2:5020/9\r\n", i, i);
    (i % 2 == 0 ? config : include) += line;
  }
  config += "Include areas.inc\r\n";
  writeFileBytes(node / "quendal.cfg", config);
  writeFileBytes(node / "areas.inc", include);
  writeFileBytes(node / "compress.cfg", "");
  for (const char* d : {"in", "outbound", "netmail", "echo", "work"})
    fs::create_directories(node / d);
  TestMessage m;
  m.origin = kLink;
  m.dest = kUs;
  m.from = "Link Sysop";
  m.to = "AreaFix";
  m.subject = "secret1";
  m.body = "+BIG.*\r";
  writeFileBytes(node / "netmail" / "1.msg", msgFileBytes(m));
}

TEST_P(ManagerAcceptance, RunsKilledWhileRewritingLeaveOldOrNewFilesAndTheRerunFinishes) {
  if (win32()) GTEST_SKIP() << "the runs are killed with POSIX signals";
  const fs::path pristine = dir_ / "pristine";
  writeBigNode(pristine);
  fs::copy_file(exe_, pristine / exe_.filename());
  const fs::path program = fs::path(".") / exe_.filename();
  const std::string oldConfig = readFileBytes(pristine / "quendal.cfg");
  const std::string oldInclude = readFileBytes(pristine / "areas.inc");

  // A whole run: how long its rewriting takes and what it writes.
  const fs::path whole = dir_ / "whole";
  fs::copy(pristine, whole, fs::copy_options::recursive);
  const pid_t first = spawnProgram(whole, program, {"serv"});
  ASSERT_TRUE(waitForRequest(first, whole));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(0, waitFor(first).status) << readFileBytes(whole / "console.txt");
  const std::chrono::duration<double> tail = std::chrono::steady_clock::now() - started;
  const std::string newConfig = readFileBytes(whole / "quendal.cfg");
  const std::string newInclude = readFileBytes(whole / "areas.inc");
  ASSERT_TRUE(oldConfig != newConfig) << readFileBytes(whole / "quendal.log");
  ASSERT_TRUE(oldInclude != newInclude);

  std::mt19937 random(20261214);
  std::uniform_real_distribution<double> moment(0.0, 1.0);
  int killed = 0, between = 0;
  for (int c = 0; c < 30; ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const fs::path node = dir_ / ("kill-" + std::to_string(c));
    fs::copy(pristine, node, fs::copy_options::recursive);
    const pid_t pid = spawnProgram(node, program, {"serv"});
    if (waitForRequest(pid, node)) {
      std::this_thread::sleep_for(tail * moment(random));
      kill(pid, SIGKILL);
    }
    if (waitFor(pid).killed) ++killed;
    const std::string config = readFileBytes(node / "quendal.cfg");
    const std::string include = readFileBytes(node / "areas.inc");
    EXPECT_TRUE(config == oldConfig || config == newConfig) << "quendal.cfg is neither";
    EXPECT_TRUE(include == oldInclude || include == newInclude) << "areas.inc is neither";
    if (config == newConfig && include == oldInclude) ++between;
    ASSERT_EQ(0, waitFor(spawnProgram(node, program, {"serv"})).status) << readFileBytes(node / "console.txt");
    EXPECT_EQ(newConfig, readFileBytes(node / "quendal.cfg"));
    EXPECT_EQ(newInclude, readFileBytes(node / "areas.inc"));
    fs::remove_all(node);
  }
  std::printf("[ manager kills ] %d of 30 runs killed, %d between the two files\n", killed,
              between);
  EXPECT_GE(killed, 15) << "most kills came too late to test anything";
}

QUENDAL_BOTH_DELIVERABLES(ManagerAcceptance);

// --- Lists, uplink requests, orphaned areas and Hand ---------------------------------------

// The uplink 2:5020/9 has a robot "UpFix" whose area list offers NEW.AREA; P.ONE is a
// pass-through area the uplink feeds to 2:5020/1 alone.
const std::string kUplinkList = "NEW.AREA  New area of the uplink\r\nOTHER.AREA\r\n";
const std::string kRobotConfig =
    "ManagerDesc -\r\n"
    "ManagerHelp help.txt\r\n"
    "ManagerSize 2048\r\n"
    "ManagerUpLink 2:5020/9 UpFix uppw uplink.lst\r\n"
    "ManagerKillOrphan\r\n"
    "EchoPath ./echo/\r\n"
    "EchoArea P.ONE ./echo/p1 -0 -$gA 2:5020/9 2:5020/1\r\n";

class RobotAcceptance : public ManagerAcceptance {
 protected:
  void SetUp() override {
    ManagerAcceptance::SetUp();
    if (IsSkipped()) return;
    write("quendal.cfg", initialConfig() + kRobotConfig);
    write("uplink.lst", kUplinkList);
    for (int i = 0; i < 120; ++i) help_ += "Help text line " + std::to_string(i) + "\r\n";
    write("help.txt", help_);
  }

  // Runs "serv" over the requests of (from, subject, body) and returns what it wrote.
  std::vector<ParsedMsgFile> serveAll(
      const std::vector<std::tuple<TestAddress, std::string, std::string>>& requests) {
    for (const auto& e : fs::directory_iterator(dir_ / "netmail")) fs::remove(e.path());
    int n = 1;
    for (const auto& [from, subject, body] : requests) request(n++, from, subject, body);
    const ProgramResult r = run({"serv"});
    EXPECT_EQ(0, r.status) << r.output;
    return netmailFrom(n);
  }

  // A message's text between its control lines and its tear line.
  static std::string body(const ParsedMsgFile& m) {
    std::string text = m.text;
    while (!text.empty() && text[0] == '\x01') {
      const size_t end = text.find('\r');
      text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    return text.substr(0, text.rfind("\r--- Quendal"));
  }

  static std::vector<ParsedMsgFile> to(const std::vector<ParsedMsgFile>& all,
                                       const std::string& name) {
    std::vector<ParsedMsgFile> found;
    for (const ParsedMsgFile& m : all)
      if (m.to == name) found.push_back(m);
    return found;
  }

  std::string help_;
};

TEST_P(RobotAcceptance, ListsAndReportsHoldTheirTextsAndLongOnesAreSplit) {
  const std::vector<ParsedMsgFile> r =
      serveAll({{kLink, "secret1", "%List\r%Query\r%Avail\r%Help\r"}});
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(
      "List of all areas on 2:5020/100.0\r\n\r\n"
      "A.ONE   Unlinked   [A] -\r"
      "A.TWO   Active     [A] -\r"
      "B.ONE   Unlinked   [B] -\r"
      "C.ONE   Restricted [C] -\r"
      "INC.ONE Unlinked   [A] -\r"
      "P.ONE   Active     [A] -\r"
      "\r\n",
      body(r[0]));
  EXPECT_EQ("List of areas You are connected to\r\n\r\nA.TWO   [A] -\rP.ONE   [A] -\r\r\n",
            body(r[1]));
  EXPECT_EQ(
      "\r\nAvailable areas from all UpLinks:\r\n\r\nUpLink 2:5020/9.0\r\n" + kUplinkList + "\r\n",
      body(r[2]));
  // The help text is longer than ManagerSize: numbered parts that hold it whole.
  const size_t parts = r.size() - 3;
  std::string help;
  for (size_t j = 1; j <= parts; ++j) {
    const ParsedMsgFile& m = r[2 + j];
    const std::string number = std::to_string(j) + " from " + std::to_string(parts);
    EXPECT_EQ("Reply from Quendal Tosser Echo Manager, part " + number, m.subject);
    const std::string head = "Splitted by Quendal Tosser, part " + number + "\r\r";
    const std::string text = body(m);
    ASSERT_EQ(0u, text.find(head)) << text;
    help += text.substr(head.size());
  }
  EXPECT_EQ(help_, help);
  EXPECT_GE(parts, 2u);
}

TEST_P(RobotAcceptance, AnAreaTheUplinkOffersIsRequestedOnceAndReachesTheDownlink) {
  const std::vector<ParsedMsgFile> r =
      serveAll({{kLink, "secret1", "+NEW.AREA\r"}, {kManagerLink, "secret2", "+new.area\r"}});
  const std::vector<ParsedMsgFile> up = to(r, "UpFix");
  ASSERT_EQ(1u, up.size()) << "one request however many links ask";
  EXPECT_EQ("uppw", up[0].subject);
  EXPECT_EQ("+NEW.AREA\r", body(up[0]));
  const std::string config = read("quendal.cfg");
  EXPECT_NE(std::string::npos, config.find("EchoArea   NEW.AREA ./echo/")) << config;

  // The uplink's first message in the area goes on to the link that asked for it.
  const std::vector<ParsedMessage> forwarded =
      forwardedFromUplink("NEW.AREA", "First of the new area", "abcdef01");
  ASSERT_EQ(1u, forwarded.size()) << read("quendal.log");
  EXPECT_EQ("First of the new area", forwarded[0].subject);
}

TEST_P(RobotAcceptance, TheLastDownlinkLeavingOrphansTheAreaWhichThenExpires) {
  const std::vector<ParsedMsgFile> r = serveAll({{kLink, "secret1", "-P.ONE\r"}});
  const std::vector<ParsedMsgFile> up = to(r, "UpFix");
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ("-P.ONE\r", body(up[0]));
  const std::string config = read("quendal.cfg");
  const size_t at = config.find("DeletedArea  ");
  ASSERT_NE(std::string::npos, at) << config;
  EXPECT_EQ(" P.ONE ./echo/p1 -0 -$gA 2:5020/9\r\n", config.substr(at + 21, 35));
  EXPECT_EQ(std::string::npos, config.find("EchoArea P.ONE"));

  // Eight days later (DeletedAreaDays 0), the next change drops the line.
  std::string aged = config;
  aged.replace(at + 13, 8, "20000101");
  write("quendal.cfg", aged);
  serveAll({{kLink, "secret1", "+A.ONE\r"}});
  const std::string after = read("quendal.cfg");
  EXPECT_EQ(std::string::npos, after.find("P.ONE")) << after;
  EXPECT_NE(std::string::npos, read("quendal.log").find("Expired DeletedArea P.ONE keyword"));
}

TEST_P(RobotAcceptance, HandChangesWhatTheSameNetmailWould) {
  serveAll({{kLink, "secret1", "+A.ONE\r"}});
  const std::string byNetmail = read("quendal.cfg");
  write("quendal.cfg", initialConfig() + kRobotConfig);
  for (const auto& e : fs::directory_iterator(dir_ / "netmail")) fs::remove(e.path());
  const ProgramResult r = run({"hand", "2:5020/1", "+A.ONE"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(byNetmail, read("quendal.cfg"));
  const std::vector<ParsedMsgFile> replies = netmailFrom(1);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ("SysOp", replies[0].to);
  EXPECT_NE(std::string::npos, replies[0].text.find("Area A.ONE added\r\n"));

  // The guard character stands for "%"; HANDN answers nothing.
  const ProgramResult listed = run({"handn", "2:5020/1", "#List"});
  ASSERT_EQ(0, listed.status) << listed.output;
  EXPECT_EQ(1u, netmailFrom(1).size());
  const ProgramResult unknown = run({"hand", "2:5020/77", "+A.ONE"});
  ASSERT_EQ(0, unknown.status) << unknown.output;
  EXPECT_NE(std::string::npos, read("quendal.log").find("!!! Link 2:5020/77.0 not found !!!"));
}

TEST_P(RobotAcceptance, ListsAsFilesGoToTheLinkAndReLinkAsksTheUplinkAgain) {
  serveAll({{kLink, "secret1", "%EFList\r"}});
  // The list reaches the mailer for 2:5020/1 as a file named after our node number (0x064).
  std::string listed;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.path().filename().string() != "echoList.064") continue;
    EXPECT_NE("outbound.sq", e.path().parent_path().filename().string()) << "handed to the mailer";
    listed = readFileBytes(e.path());
  }
  EXPECT_EQ("A.ONE   -\r\nA.TWO   -\r\nB.ONE   -\r\nINC.ONE -\r\nP.ONE   -\r\n\r\n", listed)
      << read("quendal.log");

  for (const auto& e : fs::directory_iterator(dir_ / "netmail")) fs::remove(e.path());
  const ProgramResult none = run({"relink", "2:5020/1"});
  ASSERT_EQ(0, none.status) << none.output;
  EXPECT_TRUE(netmailFrom(1).empty()) << "2:5020/1 is no uplink";
  const ProgramResult relinked = run({"relink"});
  ASSERT_EQ(0, relinked.status) << relinked.output;
  const std::vector<ParsedMsgFile> up = to(netmailFrom(1), "UpFix");
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ("uppw", up[0].subject);
  EXPECT_EQ("+A.ONE\r+A.TWO\r+B.ONE\r+C.ONE\r+INC.ONE\r+P.ONE\r", body(up[0]));
}

QUENDAL_BOTH_DELIVERABLES(RobotAcceptance);

}  // namespace
}  // namespace quendal::testing
