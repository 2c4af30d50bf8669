// Tests of loadConfiguration: the order of the readers, the area index, the netmail
// directories, the derived directories and their creation.
#include "config/qendset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::currentTestName;
using testing::exitStatusOf;
using testing::freshDirectory;
using testing::TestRun;
using testing::writeFileBytes;

// The platform separator as a one-character string, used to build expected paths.
const std::string kSep(1, platform::pathSeparator());

struct QendsetTest : ::testing::Test {
  // Each test gets its own fresh directory named after it. programDir and configName point into
  // it, and base_ keeps a trailing separator. An empty compress.cfg is written because every load
  // reads the archiver file.
  void SetUp() override {
    dir_ = freshDirectory(currentTestName());
    base_ = dir_.string() + kSep;
    run().programDir = base_;
    run().configName = base_ + "quendal.cfg";
    writeFileBytes(dir_ / "compress.cfg", "");
  }
  void TearDown() override {
    // The exit routine closes and deletes the compiled files, as at the end of a run.
    exitStatusOf([&] { fatalExit(run(), Reason::kNormal); });
  }

  RunState& run() { return t_.run; }
  const Settings& settings() { return t_.run.settings; }

  // Loads text as quendal.cfg; directories in it are written relative to the test directory
  // and made absolute here, since the run creates them from the current directory.
  void load(const std::string& text) {
    writeFileBytes(dir_ / "quendal.cfg", text);
    loadConfiguration(run());
  }

  // Joins a relative name onto the test directory, giving the absolute form the configuration
  // lines need.
  std::string path(const std::string& relative) { return base_ + relative; }

  // The lines of a configuration file, each ended by CR LF.
  static std::string lines(const std::vector<std::string>& list) {
    std::string text;
    // Every line, the last included, is ended by CR LF.
    for (const auto& line : list) text += line + "\r\n";
    return text;
  }

  fs::path dir_;
  std::string base_;
  TestRun t_;
};

// NetMailInbound is written in lower case yet selects NET2's directory, while the stored setting
// keeps the text as written. NetMailOutbound is not given, so it becomes the first netmail area,
// NET1. Each directory gains a separator and is created. areaCount counts echo and netmail areas
// together: 3.
TEST_F(QendsetTest, NetmailDirectoriesFollowTheNetmailAreas) {
  load(lines({"Address 2:5020/1", "EchoArea ECHO1 " + path("echo1"), "NetArea NET1 " + path("net1"),
              "NetArea NET2 " + path("net2"), "NetMailInbound net2"}));
  const AreaTables& areas = run().areas;
  EXPECT_EQ(path("net2" + kSep), areas.netmailInboundDir);
  EXPECT_EQ(path("net1" + kSep), areas.netmailOutboundDir);
  EXPECT_EQ("net2", settings().NetMailInbound);
  EXPECT_EQ("NET1", settings().NetMailOutbound);
  EXPECT_TRUE(fs::is_directory(dir_ / "net1"));
  EXPECT_TRUE(fs::is_directory(dir_ / "net2"));
  EXPECT_EQ(3u, areas.areaCount);
}

// An unknown tag leaves the inbound directory on the first netmail area, NET1, but the setting
// still holds "NOSUCH". NetMailManager NET2 gives the manager directory.
TEST_F(QendsetTest, UnknownNetmailTagKeepsTheFirstNetmailArea) {
  load("NetArea NET1 " + path("net1") + "\r\nNetArea NET2 " + path("net2") +
       "\r\nNetMailInbound NOSUCH\r\nNetMailManager NET2\r\n");
  EXPECT_EQ(path("net1" + kSep), run().areas.netmailInboundDir);
  EXPECT_EQ("NOSUCH", settings().NetMailInbound);
  EXPECT_EQ(path("net2" + kSep), run().areas.managerNetmailDir);
}

// With no NetArea line, neither the directories nor the tags get a default.
TEST_F(QendsetTest, WithoutNetAreaTheNetmailSettingsStayEmpty) {
  load("EchoArea ECHO1 " + path("echo1") + "\r\n");
  EXPECT_EQ("", run().areas.netmailInboundDir);
  EXPECT_EQ("", run().areas.netmailOutboundDir);
  EXPECT_EQ("", settings().NetMailInbound);
  EXPECT_EQ("", settings().NetMailOutbound);
}

// AreaBuffer 3 gives 2^3 = 8 entries per block. 20 areas fill blocks as 8, 8, 4. 16 areas fill two
// blocks and leave a third, empty one. 0 areas still give one empty block, and 3 areas give one
// block of 3.
TEST_F(QendsetTest, AreaIndexBlocksHoldTwoToTheAreaBuffer) {
  static const struct {
    int areas;
    std::vector<uint16_t> counts;
  } kCases[] = {{20, {8, 8, 4}}, {16, {8, 8, 0}}, {0, {0}}, {3, {3}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.areas);
    std::string text = "AreaBuffer 3\r\n";
    for (int i = 0; i < c.areas; ++i)
      text += "EchoArea AREA" + std::to_string(i) + " " + path("a" + std::to_string(i)) + "\r\n";
    // A separate run per case, so that areas and compiled files of one case do not carry into the
    // next.
    TestRun other;
    other.run.programDir = base_;
    other.run.configName = base_ + "quendal.cfg";
    writeFileBytes(dir_ / "quendal.cfg", text);
    loadConfiguration(other.run);
    EXPECT_EQ(8u, other.run.areas.areasPerBlock);
    EXPECT_EQ(static_cast<uint32_t>(c.areas), other.run.areas.areaCount);
    std::vector<uint16_t> counts;
    for (const auto& block : other.run.areas.blocks) counts.push_back(block.count);
    EXPECT_EQ(c.counts, counts);
    // Closes this run's compiled files, as TearDown does for the fixture run, before the next case
    // rewrites quendal.cfg.
    exitStatusOf([&] { fatalExit(other.run, Reason::kNormal); });
  }
}

// The trailing separator and the ".001" extension are dropped from Outbound. With no WorkOutbound
// given, it takes the staging directory.
TEST_F(QendsetTest, OutboundGivesTheStagingDirectoryAndWorkOutbound) {
  load("Outbound " + path("out.001" + kSep) + "\r\n");
  EXPECT_EQ(path("out"), settings().Outbound);
  EXPECT_EQ(path("out.sq" + kSep), settings().outboundStaging);
  EXPECT_EQ(path("out.sq" + kSep), settings().WorkOutbound);
  EXPECT_TRUE(fs::is_directory(dir_ / "out.sq"));
}

// An explicit WorkOutbound gets a separator and is created, and the staging directory is still
// created beside it.
TEST_F(QendsetTest, WorkOutboundGetsASeparatorAndIsCreated) {
  load("Outbound " + path("out") + "\r\nWorkOutbound " + path("tmp") + "\r\n");
  EXPECT_EQ(path("tmp" + kSep), settings().WorkOutbound);
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "out.sq"));
}

// Inbound with "secure" and NetFile each create their directory. LogFile and Semaphore create only
// the parent directory. "plain.flg" has no directory part.
TEST_F(QendsetTest, ConfiguredDirectoriesAreCreated) {
  load(lines({"Outbound " + path("out"), "Inbound " + path("in" + kSep + "secure") + " secure",
              "NetFile " + path("in" + kSep + "plain"), "EchoPath " + path("echo"),
              "FileBoxes " + path("boxes"), "FlagDirectory " + path("flags"),
              "WorkDir " + path("work"), "LogFile " + path("log" + kSep + "quendal.log"),
              "Semaphore " + path("sem" + kSep + "toss.flg"), "Semaphore plain.flg"}));
  // The names use '/', which fs::path accepts on every platform as a separator.
  for (const char* d : {"in/secure", "in/plain", "echo", "boxes", "flags", "work", "log", "sem"})
    EXPECT_TRUE(fs::is_directory(dir_ / fs::path(d))) << d;
  EXPECT_FALSE(fs::exists(dir_ / "log" / "quendal.log"));
  EXPECT_EQ(path("work" + kSep), settings().WorkDir);
}

// base_ already ends with a separator, so WorkDir equals it unchanged.
TEST_F(QendsetTest, WithoutWorkDirTheProgramDirectoryIsUsed) {
  load("Outbound " + path("out") + "\r\n");
  EXPECT_EQ(base_, settings().WorkDir);
}

// Even an empty configuration produces all five compiled files, named after the configuration file
// with these extensions and kept in its directory.
TEST_F(QendsetTest, CompiledFilesLieBesideTheConfiguration) {
  load("");
  EXPECT_EQ(base_ + "quendal.cfa", run().cfaName);
  for (const char* ext : {"cfa", "cfi", "cfd", "cfp", "cfc"})
    EXPECT_TRUE(fs::exists(dir_ / (std::string("quendal.") + ext))) << ext;
}

// Without PackNetmail, the missing route.cfg is never looked for and nothing is printed.
TEST_F(QendsetTest, RoutingFileIsReadOnlyWithPackNetmail) {
  load("Address 2:5020/1\r\n");  // no route.cfg: never looked for
  EXPECT_EQ("", t_.console);

  TestRun other;
  other.run.programDir = base_;
  other.run.configName = base_ + "other.cfg";
  writeFileBytes(dir_ / "other.cfg", "Address 2:5020/1\r\nPackNetmail\r\n");
  // exitStatusOf captures the status given to fatalExit. A missing route.cfg ends the load with
  // status 10 and a console message.
  EXPECT_EQ(10, exitStatusOf([&] { loadConfiguration(other.run); }));
  EXPECT_NE(std::string::npos, other.console.find("!!! Can't find file " + base_ + "route.cfg"));
}

// A link line without a packer of its own takes DefaultPacker.
TEST_F(QendsetTest, LinksGetTheDefaultPacker) {
  load("DefaultPacker ZIP\r\nLink 2:5020/2\r\n");
  ASSERT_EQ(1u, run().links.links.size());
  EXPECT_EQ("ZIP", run().links.links[0].packer);
}

}  // namespace
}  // namespace quendal
