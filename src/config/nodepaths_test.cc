// Tests of the checks on paths named by notes: only the node's own directories and bases pass.
#include "config/nodepaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/qendset.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

using testing::currentTestName;
using testing::exitStatusOf;
using testing::freshDirectory;
using testing::TestRun;
using testing::writeFileBytes;

// The platform's single path separator character as a string, used to build every test path.
const std::string kSep(1, platform::pathSeparator());

// Joins the parts with the platform's separator.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (std::string_view part : parts) {
    if (!path.empty()) path += kSep;
    path += part;
  }
  return path;
}

TEST(LiesInside, OnlyPlainPathsBelowTheDirectoryPass) {
  const std::string dir = join({"", "node", "work"});
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {join({dir, "a.pkt"}), true},
      {join({dir, "bundle1", "a.pkt"}), true},
      {dir, false},                                    // the directory itself
      {dir + kSep, false},                             // ends at a separator
      {join({"", "node", "workx", "a.pkt"}), false},  // a sibling with the same start
      {join({dir, "..", "quendal.cfg"}), false},
      {join({dir, "b", "..", "..", "quendal.cfg"}), false},
      {join({dir, ".", "a.pkt"}), false},
      {join({"", "etc", "passwd"}), false},
      {"a.pkt", false},
  };
  // Each case is checked against the directory both without and with its trailing separator, and
  // the two must give the same answer.
  for (const Case& c : cases) {
    EXPECT_EQ(liesInside(c.path, dir), c.inside) << c.path;
    EXPECT_EQ(liesInside(c.path, dir + kSep), c.inside) << c.path << " (with separator)";
  }
  // An empty directory never contains anything, not even a relative path.
  EXPECT_FALSE(liesInside(join({dir, "a.pkt"}), ""));
}

struct NodePathsTest : ::testing::Test {
  void SetUp() override {
    // The fixture directory ends with a separator, so the configuration lines below append names
    // to it directly.
    dir_ = freshDirectory(currentTestName()).string() + kSep;
    run().programDir = dir_;
    run().configName = dir_ + "quendal.cfg";
    writeFileBytes(dir_ + "compress.cfg", "");
    // A minimal node: work, inbound and outbound directories, one netmail area, plus a bad area
    // and an echo area whose paths are base stems under "echo".
    const std::string text = "Address 2:5020/100\r\n"
                             "WorkDir " + dir_ + "work\r\n"
                             "Inbound " + dir_ + "in\r\n"
                             "Outbound " + dir_ + "out\r\n"
                             "NetArea NETMAIL " + dir_ + "netmail\r\n"
                             "BadArea BAD " + dir_ + "echo" + kSep + "bad\r\n"
                             "EchoArea ECHO.ONE " + dir_ + "echo" + kSep + "one 2:5020/1\r\n";
    writeFileBytes(dir_ + "quendal.cfg", text);
    loadConfiguration(run());
  }
  void TearDown() override {
    // Ending the run goes through exitStatusOf, so the exit made by fatalExit is caught inside the
    // test.
    exitStatusOf([&] { fatalExit(run(), Reason::kNormal); });
  }
  RunState& run() { return t_.run; }

  std::string dir_;
  TestRun t_;
};

// For each path the list of kinds is complete: all four predicates are checked, and every kind not
// listed must be false.
TEST_F(NodePathsTest, EachKindOfFileHasItsDirectories) {
  const NodePlaces places(run());
  enum Kind { kInboundPacket, kOutboundPacket, kOutboundFile, kNetmail };
  struct Case {
    std::string path;
    std::vector<Kind> kinds;  // what the path is; nothing else
  } cases[] = {
      {dir_ + join({"work", "x.pkt"}), {kInboundPacket}},
      {dir_ + join({"work", "unpack1", "x.PKT"}), {kInboundPacket}},
      {dir_ + join({"in", "x.pkt"}), {kInboundPacket}},
      {dir_ + join({"in", "x.pk"}), {}},
      {dir_ + join({"out", "00010002.flo"}), {kOutboundFile}},
      {dir_ + join({"out.003", "00010002.flo"}), {kOutboundFile}},
      {dir_ + join({"out.sq", "00010002.out"}), {kOutboundPacket, kOutboundFile}},
      {dir_ + join({"netmail", "1.msg"}), {kNetmail}},
      {dir_ + "quendal.cfg", {}},
      {dir_ + "x.pkt", {}},
      {dir_ + join({"outx", "a.flo"}), {}},
      {dir_ + join({"out.zzz", "a.flo"}), {}},
      {dir_ + join({"work", "..", "x.pkt"}), {}},
      {join({"", "etc", "passwd"}), {}},
  };
  for (const Case& c : cases) {
    const auto is = [&](Kind k) {
      return std::find(c.kinds.begin(), c.kinds.end(), k) != c.kinds.end();
    };
    EXPECT_EQ(places.isInboundPacket(c.path), is(kInboundPacket)) << c.path;
    EXPECT_EQ(places.isOutboundPacket(c.path), is(kOutboundPacket)) << c.path;
    EXPECT_EQ(places.isOutboundFile(c.path), is(kOutboundFile)) << c.path;
    EXPECT_EQ(places.isNetmailFile(c.path), is(kNetmail)) << c.path;
  }
}

// Areas give base stems: the echo and bad areas pass isAreaBase, an unconfigured stem does not,
// and only the three Squish extensions or the netmail dupcheck file pass isBaseFile.
TEST_F(NodePathsTest, BaseFilesAreThoseOfConfiguredAreas) {
  const NodePlaces places(run());
  const std::string one = dir_ + join({"echo", "one"});
  EXPECT_TRUE(places.isAreaBase(one));
  EXPECT_TRUE(places.isAreaBase(dir_ + join({"echo", "bad"})));
  EXPECT_FALSE(places.isAreaBase(dir_ + join({"echo", "two"})));
  EXPECT_FALSE(places.isAreaBase(dir_ + "quendal"));
  for (const char* ext : {".sqd", ".sqi", ".sqp"}) EXPECT_TRUE(places.isBaseFile(one + ext));
  EXPECT_TRUE(places.isBaseFile(dir_ + join({"netmail", "dupcheck"})));
  // Rejected here: a configured stem with a foreign extension, the bare stem itself, and names of
  // the right length that are not bases.
  for (const std::string& other : {one + ".cfg", one, dir_ + "quendal.cfa", dir_ + "x.sqd"})
    EXPECT_FALSE(places.isBaseFile(other)) << other;
}

}  // namespace
}  // namespace quendal
