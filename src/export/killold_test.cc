// The Kill command: which bundles are old enough, every place and name form searched, the flow
// lines and file-attach netmail that named a killed bundle, the mailer's busy flag, and the
// report netmail to the link's operator.
#include "export/killold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/configlines_test.h"
#include "driver/runstate.h"
#include "export/attach.h"
#include "message/chains.h"
#include "netmail/buftomsg.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFileBytes;
using testing::writeFileBytes;

constexpr FtnAddress kUs{2, 5020, 100, 0};
// The standard base name of our bundles for 2:5020/1, and the BinkleyTerm name of that link.
const std::string kBase = "00000063";
const std::string kStem = "139c0001";

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  void fresh() {
    t_.reset();
    t_ = std::make_unique<testing::TestRun>();
    dir_ = testing::freshDirectory(testing::currentTestName() + std::to_string(++round_));
    RunState& r = run();
    r.programDir = dirPath("");
    Settings& s = r.settings;
    s.Outbound = path("outbound");
    s.outboundStaging = dirPath("outbound.sq");
    s.FileBoxes = dirPath("boxes");
    s.outboundStyle = kStyleBinkley;
    s.LogFile = path("quendal.log");
    s.LogLevel = 12;
    AddressEntry ours;
    ours.address = kUs;
    s.addresses = {ours};
    r.areas.netmailOutboundDir = dirPath("netout");
    r.areas.netmailInboundDir = dirPath("netin");
    for (const char* d : {"outbound", "outbound.sq", "netout", "netin", "boxes"})
      fs::create_directories(dir_ / d);
  }

  RunState& run() { return t_->run; }
  std::string path(const std::string& name) const {
    return (dir_ / fs::path(name).make_preferred()).string();
  }
  std::string dirPath(const std::string& name) const {
    return (name.empty() ? dir_.string() : path(name)) + platform::pathSeparator();
  }
  void links(const std::string& lines) { testing::feedLines(run(), dir_ / "links.cfg", lines); }

  // A bundle of 5 bytes (or empty) written days ago, a minute before this time of day.
  void bundle(const std::string& name, int days, bool empty = false) {
    writeFileBytes(path(name), empty ? "" : "ARCHV");
    fs::last_write_time(path(name), fs::file_time_type::clock::now() - days * 24h - 1min);
  }
  std::string log() const { return readFileBytes(dir_ / "quendal.log"); }
  std::vector<std::string> filesIn(const std::string& directory) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / directory))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A file-attach netmail (or another one) in the outbound netmail directory.
  void attachMessage(const std::string& name, const std::string& subject, uint16_t attr) {
    ASSERT_LT(subject.size(), MsgFileHeader::kSubjectSize);
    MsgFileHeader h;
    std::copy(subject.begin(), subject.end(), h.subject.begin());
    std::copy_n("ArcMail", 7, h.from.begin());
    h.attr = attr;
    std::array<uint8_t, MsgFileHeader::kSize> bytes;
    encodeMsgHeader(h, bytes);
    writeFileBytes(path("netout/" + name),
                   std::string(bytes.begin(), bytes.end()) + "\001FLAGS TFS\r" + '\0');
  }
  std::string subjectOf(const std::string& name) const {
    const std::string bytes = readFileBytes(path("netout/" + name));
    const std::string field = bytes.substr(72, 72);
    return field.substr(0, field.find('\0'));
  }

  std::unique_ptr<testing::TestRun> t_;
  fs::path dir_;
  int round_ = 0;
};

TEST_F(KillTest, BundlesOfAtLeastTheKillAgeAreKilled) {
  static const struct {
    int age;
    bool empty;
    bool killed;
  } kCases[] = {
      {3, false, true},   // exactly the kill age
      {2, false, false},  // a day younger
      {0, false, false}, {40, false, true},
      {40, true, false},  // sent and truncated by the mailer: left to the packing step
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.age);
    fresh();
    links("Link 2:5020/1 %3\r\n");
    bundle("outbound/" + kBase + ".we1", c.age, c.empty);
    killOldBundles(run());
    EXPECT_EQ(!c.killed, fs::exists(path("outbound/" + kBase + ".we1")));
    EXPECT_EQ(c.killed, log().find("Killed " + path("outbound/" + kBase + ".we1") +
                                   " for 2:5020/1.0") != std::string::npos)
        << log();
    EXPECT_EQ(c.killed, t_->console.find("Killed ") != std::string::npos);
  }
}

TEST_F(KillTest, EveryWeekdayAndNameFormIsSearched) {
  // Our point 2:5020/100.7 and its boss; a second address of ours in another net.
  links("Link 2:5020/100.7 %1\r\n");
  AddressEntry other;
  other.address = {2, 463, 5, 0};
  run().settings.addresses.push_back(other);
  const std::vector<std::string> old = {
      "boxes/2.5020.100.7/p0064007.mo0",     // the point form from the link's address
      "boxes/2.5020.100.7.H/a0064007.su3",   // its a/b option
      "boxes/024SS034.07/p0064000.fr0",      // box style 0; the form from our address
      "outbound/139c0064.pnt/p0064007.th0",  // the point's BinkleyTerm directory
      "outbound.sq/00000000.sa0",            // the standard form from our 2:5020/100
      "outbound.sq/ee33ffa1.tu0",            // ... and from 2:463/5 (463 - 5020, 5 - 100)
  };
  for (const char* d :
       {"boxes/2.5020.100.7", "boxes/2.5020.100.7.H", "boxes/024SS034.07", "outbound/139c0064.pnt"})
    fs::create_directories(path(d));
  for (const std::string& name : old) bundle(name, 2);
  bundle("outbound.sq/00000000.sa1", 0);  // too young
  bundle("outbound.sq/00000000.xx0", 9);  // no weekday
  killOldBundles(run());
  for (const std::string& name : old) EXPECT_FALSE(fs::exists(path(name))) << name;
  EXPECT_TRUE(fs::exists(path("outbound.sq/00000000.sa1")));
  EXPECT_TRUE(fs::exists(path("outbound.sq/00000000.xx0")));
}

TEST_F(KillTest, TheLinksOwnBoxIsSearched) {
  links("Link 2:5020/1 %2\r\nLinkAdvanced 2:5020/1 $" + path("mybox") + "\r\n");
  fs::create_directories(path("mybox"));
  bundle("mybox/" + kBase + ".mo0", 2);
  killOldBundles(run());
  EXPECT_FALSE(fs::exists(path("mybox/" + kBase + ".mo0")));
}

TEST_F(KillTest, FlowFilesLoseOnlyTheLinesOfKilledBundles) {
  links("Link 2:5020/1 %3\r\n");
  const std::string old = path("outbound/" + kBase + ".mo0");
  const std::string young = path("outbound/" + kBase + ".tu0");
  bundle("outbound/" + kBase + ".mo0", 5);
  bundle("outbound/" + kBase + ".tu0", 1);
  std::string upper = old;
  std::transform(upper.begin(), upper.end(), upper.begin(), foldUpper);
  writeFileBytes(path("outbound/" + kStem + ".flo"), "^" + old + "\r\n#" + young + "\r\n");
  writeFileBytes(path("outbound/" + kStem + ".hlo"), "^" + upper + "\r\n");
  writeFileBytes(path("outbound/" + kStem + ".dlo"), old + ".bak\r\n");  // another file
  killOldBundles(run());
  EXPECT_EQ("#" + young + "\r\n", readFileBytes(path("outbound/" + kStem + ".flo")));
  EXPECT_FALSE(fs::exists(path("outbound/" + kStem + ".hlo")));
  EXPECT_EQ(old + ".bak\r\n", readFileBytes(path("outbound/" + kStem + ".dlo")));
  EXPECT_TRUE(fs::exists(young));
  // Neither a temporary flow file nor our busy flag is left behind.
  EXPECT_EQ((std::vector<std::string>{kBase + ".tu0", kStem + ".dlo", kStem + ".flo"}),
            filesIn("outbound"));
  EXPECT_NE(std::string::npos, log().find("Try to clean " + old + " from "));
}

TEST_F(KillTest, ABusyLinksBinkleyDirectoryIsLeftAlone) {
  links("Link 2:5020/1 %3\r\n");
  bundle("outbound/" + kBase + ".mo0", 5);
  const std::string flow = "^" + path("outbound/" + kBase + ".mo0") + "\r\n";
  writeFileBytes(path("outbound/" + kStem + ".flo"), flow);
  writeFileBytes(path("outbound/" + kStem + ".bsy"), "the mailer");
  killOldBundles(run());
  EXPECT_TRUE(fs::exists(path("outbound/" + kBase + ".mo0")));
  EXPECT_EQ(flow, readFileBytes(path("outbound/" + kStem + ".flo")));
  EXPECT_EQ("the mailer", readFileBytes(path("outbound/" + kStem + ".bsy")));
  EXPECT_NE(std::string::npos, log().find("Link 2:5020/1.0 is busy"));

  // Once the mailer is done, the next Kill takes the bundle.
  fs::remove(path("outbound/" + kStem + ".bsy"));
  killOldBundles(run());
  EXPECT_FALSE(fs::exists(path("outbound/" + kBase + ".mo0")));
  EXPECT_FALSE(fs::exists(path("outbound/" + kStem + ".flo")));
}

TEST_F(KillTest, FileAttachNetmailLosesTheKilledBundle) {
  links("Link 2:5020/1 %3\r\n");
  // A subject of 72 bytes holds two paths only when they are short: the staging directory is
  // named relative to the working directory, and the messages name the bundles so.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::string sep(1, platform::pathSeparator());
  run().settings.outboundStaging = "sq" + sep;
  fs::create_directories(dir_ / "sq");
  const std::string old = "sq" + sep + kBase + ".mo0", young = "sq" + sep + kBase + ".tu0";
  bundle("sq/" + kBase + ".mo0", 4);
  bundle("sq/" + kBase + ".tu0", 0);
  attachMessage("1.msg", old + " " + young, kAttrFileAttached | kAttrKillSent);
  attachMessage("2.msg", old, kAttrFileAttached);
  attachMessage("3.msg", old, kAttrKillSent);  // no file attached: not ours to change
  const std::string before3 = readFileBytes(path("netout/3.msg"));
  killOldBundles(run());
  fs::current_path(before);
  EXPECT_EQ(std::string(old.size() + 1, ' ') + young, subjectOf("1.msg"));
  EXPECT_FALSE(fs::exists(path("netout/2.msg")));
  EXPECT_EQ(before3, readFileBytes(path("netout/3.msg")));
  // The rest of the message is as it was.
  const std::string bytes = readFileBytes(path("netout/1.msg"));
  EXPECT_EQ(190u + 12u, bytes.size());
  EXPECT_EQ("ArcMail", bytes.substr(0, 7));
  EXPECT_FALSE(fs::exists(path("sq/" + kBase + ".mo0")));
  EXPECT_TRUE(fs::exists(path("sq/" + kBase + ".tu0")));
}

TEST_F(KillTest, TheOperatorGetsAReportFromTheTemplate) {
  static const struct {
    const char* what;
    const char* linkLine;
    bool killTemplate;
    bool old;
    bool report;
  } kCases[] = {
      {"report", "Link 2:5020/1 %3 ~\"Ivan Petrov\"", true, true, true},
      {"no KillTemplate", "Link 2:5020/1 %3", false, true, false},
      {"nothing killed", "Link 2:5020/1 %3", true, false, false},
      {"+N", "Link 2:5020/1 %3 +N", true, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fresh();
    links(std::string(c.linkLine) + "\r\n");
    // A relative KillTemplate lies below the program's directory.
    writeFileBytes(path("kill.tpl"), "Hello @tfname,\r\nfrom @faddr:\r\n@text-- \r\n");
    if (c.killTemplate) run().settings.KillTemplate = "kill.tpl";
    bundle("outbound/" + kBase + ".mo0", c.old ? 3 : 1);
    killOldBundles(run());
    if (!c.report) {
      EXPECT_TRUE(filesIn("netout").empty());
      continue;
    }
    ASSERT_EQ(std::vector<std::string>{"1.msg"}, filesIn("netout"));
    const std::string bytes = readFileBytes(path("netout/1.msg"));
    MsgFileHeader h;
    decodeMsgHeader(std::span<const uint8_t, MsgFileHeader::kSize>(
                        reinterpret_cast<const uint8_t*>(bytes.data()), MsgFileHeader::kSize),
                    h);
    EXPECT_EQ("Quendal Tosser", std::string(h.from.data()));
    EXPECT_EQ("Ivan Petrov", std::string(h.to.data()));
    EXPECT_EQ("Killed ArcMail report", std::string(h.subject.data()));
    EXPECT_EQ(0x0181, h.attr);
    EXPECT_EQ(5020, h.destNet);
    EXPECT_EQ(1, h.destNode);
    EXPECT_EQ(5020, h.origNet);
    EXPECT_EQ(100, h.origNode);
    EXPECT_NE(std::string::npos, bytes.find("\001MSGID: 2:5020/100.0 "));
    EXPECT_NE(std::string::npos,
              bytes.find("Hello Ivan,\r\nfrom 2:5020/100.0:\r\n" + kBase + ".mo0 ("))
        << bytes;
    EXPECT_NE(std::string::npos, bytes.find(") - 5 bytes\r\n-- \r\n")) << bytes;
  }
}

TEST_F(KillTest, ReportLinesNameTheBundlesDateAndSize) {
  links("Link 2:5020/1 %3\r\n");
  run().settings.KillTemplate = path("kill.tpl");
  writeFileBytes(path("kill.tpl"), "@text");
  writeFileBytes(path("outbound/" + kBase + ".tu0"), std::string(1234, 'z'));
  // Noon of 5 March 2024 is that day in every time zone the tests run in.
  fs::last_write_time(path("outbound/" + kBase + ".tu0"),
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                          std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 12h)));
  bundle("outbound.sq/" + kBase + ".we0", 9);
  killOldBundles(run());
  ASSERT_EQ(std::vector<std::string>{"1.msg"}, filesIn("netout"));
  const std::string bytes = readFileBytes(path("netout/1.msg"));
  EXPECT_NE(std::string::npos,
            bytes.find("\r" + kBase + ".tu0 (5 Mar 2024) - 1234 bytes\r\n" + kBase + ".we0 ("))
      << bytes;
}

TEST_F(KillTest, ALinkWithoutAKillAgeIsNeverSearched) {
  links("Link 2:5020/1\r\nLink 2:5020/2 %3\r\n");
  bundle("outbound/" + kBase + ".mo0", 30);
  killOldBundles(run());
  EXPECT_TRUE(fs::exists(path("outbound/" + kBase + ".mo0")));
  EXPECT_EQ(std::string::npos, log().find("(2:5020/1.0)"));
  EXPECT_NE(std::string::npos, log().find("(2:5020/2.0)"));
}

TEST_F(KillTest, ReportComesFromTheAddressNearestTheLink) {
  static const struct {
    FtnAddress link;
    std::vector<FtnAddress> ours;
    FtnAddress from;
  } kCases[] = {
      {{2, 5020, 100, 7}, {{1, 1, 1, 0}, {2, 5020, 100, 0}}, {2, 5020, 100, 0}},  // its boss
      {{2, 5020, 1, 0}, {{2, 5020, 1, 3}, {2, 5020, 9, 0}}, {2, 5020, 9, 0}},     // its net
      {{2, 5020, 1, 0}, {{2, 463, 1, 0}, {2, 5020, 1, 3}}, {2, 5020, 1, 3}},      // its node
      {{2, 5020, 1, 0}, {{1, 1, 1, 0}, {2, 463, 1, 0}}, {2, 463, 1, 0}},          // its zone
      {{2, 5020, 1, 0}, {{1, 1, 1, 0}, {3, 3, 3, 0}}, {1, 1, 1, 0}},              // the first
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.link));
    fresh();
    run().settings.addresses.clear();
    for (const FtnAddress& a : c.ours) {
      AddressEntry e;
      e.address = a;
      run().settings.addresses.push_back(e);
    }
    links("Link " + formatAddress(c.link) + " %1\r\n");
    run().settings.KillTemplate = path("kill.tpl");
    writeFileBytes(path("kill.tpl"), "@faddr");
    // A bundle under the CRC name from our first address, which every case searches.
    bundle("outbound.sq/" + bundleBaseName(c.ours.front(), c.link, 10) + ".fr0", 2);
    killOldBundles(run());
    ASSERT_EQ(std::vector<std::string>{"1.msg"}, filesIn("netout"));
    const std::string bytes = readFileBytes(path("netout/1.msg"));
    EXPECT_TRUE(bytes.ends_with("\r" + formatAddress(c.from) + '\0')) << bytes;
  }
}

}  // namespace
}  // namespace quendal
