// Outbound attach: bundle names, old bundles, the mailers' busy flags and our own, BinkleyTerm
// directories and flow files, FrontDoor file-attach netmail, file boxes, and the pack note that
// keeps a packet out of a second bundle after a killed run.
#include "export/attach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/configlines_test.h"
#include "config/parscomp.h"
#include "driver/control.h"
#include "driver/runstate.h"
#include "netmail/msgtobuf.h"
#include "platform/platform.h"
#include "support/testsupport.h"
#include "toss/bundles_test.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::readFileBytes;
using testing::tinyBundle;
using testing::tinyBundleNames;
using testing::writeFileBytes;

// Our only address, so 2 is the main zone. With kLink it fixes the names checked below: net 5020
// is 0x139c and node 1 is 0x0001, which gives the flow stem "139c0001". The node difference 100-1
// = 99 = 0x63 gives the bundle base "00000063".
constexpr FtnAddress kUs{2, 5020, 100, 0};
constexpr FtnAddress kLink{2, 5020, 1, 0};
// fresh() forces now_.weekday to this value, so every bundle made through pack() ends in ".TU"
// plus its counter character, whatever day the test runs on.
constexpr int kTuesday = 2;
// The body of every fake packet. Its 60 bytes are also the bytesSent expected on the link record
// after one packet is attached.
const std::string kPacketBytes(60, 'P');

// Every file below dir (relative paths with '/', and their contents), to see that nothing changed.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // A directory that does not exist gives an empty map, so a tree compared before and after stays
  // equal when nothing was created.
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // generic_string gives '/' separators on every platform, so keys match the "outbound/..."
    // names used in the busy-flag test.
    files[fs::relative(entry.path(), dir).generic_string()] = readFileBytes(entry.path());
  }
  return files;
}

// Each test works in its own fresh directory. Every path the settings name lies inside it, so the
// files a test checks are only the ones it or the code under test made.
class AttachTest : public ::testing::Test {
 protected:
  // Table-driven tests call fresh() again per case, so every case starts from the same state as
  // the first.
  void SetUp() override { fresh(); }

  // A new run in a new directory (each case of a table starts with one).
  void fresh() {
    t_.reset();  // closes the files of the last run before its directory goes
    t_ = std::make_unique<testing::TestRun>();
    dir_ = testing::freshDotlessDirectory();
    RunState& r = run();
    // Settings that are directories get a trailing separator through dirPath. Outbound comes from
    // path() and has none, because the zone extension (".001") is appended directly to it, as
    // ZoneAndPointDirectories shows.
    r.programDir = dirPath("");
    r.cfaName = path("quendal.cfa");
    Settings& s = r.settings;
    s.Compress = path("compress.cfg");
    s.WorkDir = dirPath("work");
    s.WorkOutbound = dirPath("out");
    s.Outbound = path("outbound");
    s.outboundStaging = dirPath("outbound.sq");
    s.FileBoxes = dirPath("boxes");
    s.DefaultPacker = "TINY";
    // Binkley is the default style. Link lines switch a single link to FrontDoor attach (+T) or to
    // a file box (+B).
    s.outboundStyle = kStyleBinkley;
    s.LogFile = path("quendal.log");
    s.LogLevel = 11;
    AddressEntry ours;
    ours.address = kUs;
    s.addresses = {ours};
    r.areas.netmailOutboundDir = dirPath("netout");
    r.areas.netmailInboundDir = dirPath("netin");
    // "outbound", "boxes" and "flags" are not made here. Tests that never create them show that
    // the code under test makes the BinkleyTerm directory and the box directories itself.
    for (const char* d : {"work", "out", "outbound.sq", "netout", "netin"})
      fs::create_directories(dir_ / d);
    // Writes the TINY archiver definition to compress.cfg. TINY is the DefaultPacker set above.
    useArchivers(testing::tinyArchiverLines(false));
    // Only the weekday is overridden, so the rest of now_ stays the real time. The "written less
    // than a day before" check then compares it with real file times, which age() moves back.
    now_ = platform::localNow();
    now_.weekday = kTuesday;
  }

  RunState& run() { return t_->run; }
  // make_preferred turns the '/' of test names into the platform separator, so expected paths
  // compare equal to the ones the code builds.
  std::string path(const std::string& name) const {
    return (dir_ / fs::path(name).make_preferred()).string();
  }
  std::string dirPath(const std::string& name) const {
    // dirPath("") is the test directory itself with a trailing separator. It is used as programDir
    // and as the root for "$@own".
    return (name.empty() ? dir_.string() : path(name)) + platform::pathSeparator();
  }

  // Rewrites compress.cfg and reads it into the run again, so a test can replace the Add command
  // (extra files, a failing call).
  void useArchivers(const std::string& text) {
    writeFileBytes(dir_ / "compress.cfg", text);
    readArchiverFile(run());
  }
  void links(const std::string& lines) { testing::feedLines(run(), dir_ / "links.cfg", lines); }

  // A packet of this run in the work outbound.
  OutboundPacket& addPacket(const FtnAddress& dest, const std::string& name = "0000abcd.out") {
    // The packet starts as ".out". After packing it is gone, and the bundle holds it under the
    // same stem with ".pkt".
    writeFileBytes(dir_ / "out" / name, kPacketBytes);
    // The packet list holds unique_ptrs, so the returned reference stays valid while later packets
    // are added and can be checked after pack().
    OutboundPacket& p = *run().outbound.packetList.emplace_back(std::make_unique<OutboundPacket>());
    p.path = path("out/" + name);
    p.orig = kUs;
    p.dest = dest;
    // A packet with hasHeader false is deleted with its list instead of packed, as
    // PacketsWithNothingInThemAreDeletedWithTheirLists shows.
    p.hasHeader = true;
    p.length = kPacketBytes.size();
    return p;
  }

  // Passes now_ so that bundle names carry "TU" and the age check uses this run's time.
  void pack(bool onlyFull = false) { packAndAttach(run(), onlyFull, now_); }

  std::vector<std::string> bundleNames(const std::string& name) const {
    // Reads the bundle and lists its member names in order, so a test can tell an appended bundle
    // from a new one.
    return tinyBundleNames(readFileBytes(path(name)));
  }
  std::vector<std::string> msgFiles() const {
    // The file-attach netmails written by the FrontDoor style, sorted so that "1.msg" comes before
    // "2.msg".
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "netout"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void age(const std::string& name, std::chrono::hours by) {
    // Moves the file's modification time back by `by`. A bundle of the same weekday letters can
    // then pass as last week's.
    fs::last_write_time(path(name), fs::file_time_type::clock::now() - by);
  }

  std::unique_ptr<testing::TestRun> t_;
  fs::path dir_;
  platform::LocalTime now_;
};

// Standard form is two 16-bit differences in hex. 5020-5020 = 0 gives "0000" and 100-1 = 99 gives
// "0063". 1-100 = -99 becomes 65437 = 0xff9d, and 5020-5030 = -10 becomes 0xfff6. Point form is a
// letter, the node in four hex digits and the point in three. For example 4097 mod 4096 = 1 gives
// "001". A point address gets point form even under naming 1.
TEST_F(AttachTest, BundleBaseNames) {
  static const struct {
    FtnAddress orig, dest;
    int16_t naming;
    const char* name;
  } kCases[] = {
      {kUs, kLink, 0, "00000063"},              // (5020-5020, 100-1)
      {kLink, kUs, 1, "0000ff9d"},              // 1-100 wraps at 65536
      {kUs, {2, 5030, 100, 0}, 0, "fff60000"},  // 5020-5030 wraps too
      {{2, 5020, 100, 5}, kUs, 0, "n0064005"},  // our point to its boss, p/n
      {{2, 5020, 100, 5}, kUs, 2, "b0064005"},  // the same, a/b
      {kUs, {2, 5020, 100, 7}, 1, "p0064007"},  // a point involved: point form
      {kUs, {2, 5020, 100, 7}, 2, "a0064007"},
      {kUs, {2, 5020, 100, 4097}, 0, "p0064001"},  // the point modulo 4096
      {kUs, kLink, 10, "4aff4526"},                // CRC of "2:5020/100.0~2:5020/1.0"
  };
  // SCOPED_TRACE names the expected result, so a failure shows which row broke.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name, bundleBaseName(c.orig, c.dest, c.naming));
  }
}

// Style 0 writes the zone in 2 base-32 digits (0-9, A-V), the net and node in 3 each, and the
// point in 2 after a dot. Net 5020 = 4·1024 + 28·32 + 28 gives "4SS", and node 1 gives "001". Hold
// adds "H", ".H" or ".Hold" depending on the style.
TEST_F(AttachTest, BoxDirectoryNames) {
  const std::string sep(1, platform::pathSeparator());
  static const struct {
    FtnAddress address;
    uint16_t style;
    bool hold;
    const char* prefix;
    const char* name;
  } kCases[] = {
      {kLink, 0, false, "", "024SS001.00"},
      {kLink, 0, true, "", "024SS001.00H"},
      {{1, 2, 3, 4}, 0, false, "", "01002003.04"},
      {{31, 32767, 1024, 32}, 0, false, "", "0VVVV100.10"},  // 5 bits per digit
      {kLink, 1, false, "", "2.5020.1.0"},
      {kLink, 1, true, "", "2.5020.1.0.H"},
      {kLink, 2, false, "fido", "fido.2.5020.1.0.Normal"},
      {kLink, 2, true, "fido", "fido.2.5020.1.0.Hold"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name + sep, boxDirectoryName(c.address, c.style, c.hold, c.prefix));
  }
  EXPECT_EQ("", boxDirectoryName(kLink, 3, false, ""));  // the box root itself
}

TEST_F(AttachTest, FrontDoorFlagNames) {
  // Point 0 leaves the ".0" off the CRC input, while point 7 keeps ".7". Both names are 8
  // upper-case hex digits.
  EXPECT_EQ("993B4DFF", frontDoorFlagName(kLink));              // CRC of "2:5020/1"
  EXPECT_EQ("74DC6DA8", frontDoorFlagName({2, 5020, 100, 7}));  // CRC of "2:5020/100.7"
}

// Each case makes a cleared "names" directory holding "00000063.TU<c>" files of the given sizes,
// and starts the search at "...TU0".
TEST_F(AttachTest, NextBundleNameSkipsTakenNames) {
  const std::string all = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Gives every listed last character the same file size.
  auto each = [&](std::string_view chars, long size) {
    std::map<char, long> files;
    for (char c : chars) files[c] = size;
    return files;
  };
  // A copy of files with one entry set, used to give 'z' a non-empty bundle.
  auto plus = [](std::map<char, long> files, char c, long size) {
    files[c] = size;
    return files;
  };
  // maxArchive 0 means no size limit. A limit equal to the bundle's size still allows appending
  // ("at the size limit", 100 and 100), while 50 does not.
  static constexpr uint32_t kNoLimit = 0;
  const struct {
    const char* what;
    std::map<char, long> files;  // last character of existing names, and their sizes
    AppendRules rules;
    char last;
    bool newBundle;
  } kCases[] = {
      {"nothing there", {}, {true, kNoLimit}, '0', true},
      {"appended to", {{'0', 100}}, {true, kNoLimit}, '0', false},
      {"without AddToArc", {{'0', 100}}, {false, kNoLimit}, '1', true},
      {"over the size limit", {{'0', 100}}, {true, 50}, '1', true},
      {"at the size limit", {{'0', 100}}, {true, 100}, '0', false},
      {"sent and truncated", {{'0', 0}}, {true, kNoLimit}, '1', true},
      {"9 is followed by a", each("0123456789", 0), {false, kNoLimit}, 'a', true},
      {"z is free", each(all.substr(0, 35), 0), {false, kNoLimit}, 'z', true},
      {"z holds a bundle",
       plus(each(all.substr(0, 35), 0), 'z', 100),
       {false, kNoLimit},
       'z',
       false},
      {"all sent: start again", each(all, 0), {false, kNoLimit}, '0', true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Removing the whole directory keeps one case's files out of the next case's search.
    fs::remove_all(dir_ / "names");
    fs::create_directories(dir_ / "names");
    for (const auto& [last, size] : c.files)
      writeFileBytes(dir_ / "names" / (std::string("00000063.TU") + last), std::string(size, 'B'));
    const BundleName name = nextBundleName(path("names/00000063.TU0"), c.rules);
    EXPECT_EQ(path("names/00000063.TU") + c.last, name.path);
    EXPECT_EQ(c.newBundle, name.newBundle);
    // Every case with files has a "TU0" file, the first name tried, so existed is true exactly
    // when the map is non-empty.
    EXPECT_EQ(!c.files.empty(), name.existed);
  }
}

// Empty staging names of other days are deleted, whether their day letters are upper or lower
// case. Today's empty name stays so its counter is not reused, and a non-empty file stays because
// its bundle is still waiting.
TEST_F(AttachTest, EmptyBundlesOfOtherDaysAreDeletedAndTodaysKept) {
  writeFileBytes(dir_ / "outbound.sq" / "x.mo3", "");
  writeFileBytes(dir_ / "outbound.sq" / "y.SU0", "");
  writeFileBytes(dir_ / "outbound.sq" / "x.tu1", "");      // today: its name stays taken
  writeFileBytes(dir_ / "outbound.sq" / "x.we2", "data");  // not sent yet
  addPacket(kLink);
  pack();
  EXPECT_FALSE(fs::exists(dir_ / "outbound.sq" / "x.mo3"));
  EXPECT_FALSE(fs::exists(dir_ / "outbound.sq" / "y.SU0"));
  EXPECT_TRUE(fs::exists(dir_ / "outbound.sq" / "x.tu1"));
  EXPECT_TRUE(fs::exists(dir_ / "outbound.sq" / "x.we2"));
}

// One packet to a link with no Link line gives a Binkley bundle, one "^"-prefixed CRLF flow line,
// an empty staging name, and no leftover packet, flag or pack note.
TEST_F(AttachTest, BinkleyBundleIsNamedInTheFlowFileAndTheFlagsAreGone) {
  OutboundPacket& p = addPacket(kLink);
  pack();
  const std::string bundle = path("outbound/00000063.TU0");
  EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames("outbound/00000063.TU0"));
  // The flow line names the bundle by its full path. "^" has the mailer delete the bundle once
  // sent.
  EXPECT_EQ("^" + bundle + "\r\n", readFileBytes(dir_ / "outbound" / "139c0001.flo"));
  EXPECT_EQ("", readFileBytes(dir_ / "outbound.sq" / "00000063.TU0"));  // the name is taken
  EXPECT_FALSE(fs::exists(dir_ / "out" / "0000abcd.out"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "0000abcd.pkt"));
  EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.bsy"));
  EXPECT_FALSE(fs::exists(path(std::string("work/") + kPackNoteName)));
  EXPECT_TRUE(p.sent);
  // A destination without a Link line gets a link record, which counts the bytes sent.
  const LinkEntry* link = findLink(run(), kLink);
  ASSERT_NE(nullptr, link);
  EXPECT_EQ(kPacketBytes.size(), link->bytesSent);
}

// With +C the new packet goes into today's unsent bundle. Without it, the next name "TU1" is used
// and a second line is appended after the existing one.
TEST_F(AttachTest, BinkleyAddToArcAppendsToTodaysBundleElseTakesTheNextName) {
  static const struct {
    const char* link;
    std::vector<std::string> firstBundle;
    const char* newBundle;  // nullptr: none
  } kCases[] = {
      {"Link 2:5020/1 +I +C", {"old.pkt", "0000abcd.pkt"}, nullptr},
      {"Link 2:5020/1 +I", {"old.pkt"}, "outbound/00000063.TU1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    fresh();
    links(c.link);
    // A bundle of today that the mailer has not sent yet, named in the flow file.
    fs::create_directories(dir_ / "outbound");
    // A bundle already holding "old.pkt", with its staging name, mimics a bundle packed earlier
    // today.
    writeFileBytes(dir_ / "outbound" / "00000063.TU0", tinyBundle({{"old.pkt", "old"}}));
    writeFileBytes(dir_ / "outbound.sq" / "00000063.TU0", "");
    const std::string first = "^" + path("outbound/00000063.TU0") + "\r\n";
    writeFileBytes(dir_ / "outbound" / "139c0001.flo", first);
    addPacket(kLink);
    pack();
    EXPECT_EQ(c.firstBundle, bundleNames("outbound/00000063.TU0"));
    std::string flow = first;
    if (c.newBundle) {
      EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames(c.newBundle));
      flow += "^" + path(c.newBundle) + "\r\n";
      EXPECT_TRUE(fs::exists(dir_ / "outbound.sq" / "00000063.TU1"));
    }
    EXPECT_EQ(flow, readFileBytes(dir_ / "outbound" / "139c0001.flo"));
  }
}

// The bundle carries today's letters "TU" but is seven days old, so it is not appended to even
// with +C. The packet goes into "TU1" instead.
TEST_F(AttachTest, BinkleyBundleOfAnEarlierDayIsNotAppendedTo) {
  links("Link 2:5020/1 +I +C");
  fs::create_directories(dir_ / "outbound");
  writeFileBytes(dir_ / "outbound" / "00000063.TU0", tinyBundle({{"old.pkt", "old"}}));
  age("outbound/00000063.TU0", std::chrono::hours(7 * 24));  // last Tuesday's
  writeFileBytes(dir_ / "outbound.sq" / "00000063.TU0", "");
  addPacket(kLink);
  pack();
  EXPECT_EQ(std::vector<std::string>{"old.pkt"}, bundleNames("outbound/00000063.TU0"));
  EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames("outbound/00000063.TU1"));
}

// The mailer deleted "TU0" after sending it, but the staging name still takes that name. The
// packet goes to "TU1" and "TU0" is not made again.
TEST_F(AttachTest, BinkleyBundleTheMailerDeletedIsNotMadeAgain) {
  // The mailer sent today's first bundle and deleted it; only our staging name is left.
  links("Link 2:5020/1 +I +C");
  writeFileBytes(dir_ / "outbound.sq" / "00000063.TU0", "");
  addPacket(kLink);
  pack();
  EXPECT_FALSE(fs::exists(dir_ / "outbound" / "00000063.TU0"));
  EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames("outbound/00000063.TU1"));
}

// The bundle is already named in the hold flow file, so no ".flo" is created and the ".hlo" text
// stays the same. Its time is set back 48 hours so that the touch shows as a later modification
// time.
TEST_F(AttachTest, FlowLineInAnotherFlavourIsNotWrittenAgainButTouched) {
  fs::create_directories(dir_ / "outbound");
  const std::string hold =
      "^" + path("outbound/other.TU0") + "\r\n^" + path("outbound/00000063.TU0") + "\r\n";
  writeFileBytes(dir_ / "outbound" / "139c0001.hlo", hold);
  age("outbound/139c0001.hlo", std::chrono::hours(48));
  const auto before = fs::last_write_time(dir_ / "outbound" / "139c0001.hlo");
  addPacket(kLink);
  pack();
  EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames("outbound/00000063.TU0"));
  EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.flo"));
  EXPECT_EQ(hold, readFileBytes(dir_ / "outbound" / "139c0001.hlo"));
  EXPECT_GT(fs::last_write_time(dir_ / "outbound" / "139c0001.hlo"), before);
}

// +H picks ".hlo" even with BinkGenerateDLO. BinkGenerateDLO without hold picks ".dlo".
// BinkSentBehavior 1 turns the "^" prefix into "#".
TEST_F(AttachTest, FlowFileFlavourAndPrefix) {
  static const struct {
    const char* link;
    bool generateDlo;
    uint16_t sentBehavior;
    const char* flow;
    char prefix;
  } kCases[] = {
      {"Link 2:5020/1 +I", false, 0, "139c0001.flo", '^'},
      {"Link 2:5020/1 +I +H", true, 0, "139c0001.hlo", '^'},
      {"Link 2:5020/1 +I", true, 0, "139c0001.dlo", '^'},
      {"Link 2:5020/1 +I", false, 1, "139c0001.flo", '#'},  // BinkSentBehavior Truncate
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flow);
    fresh();
    links(c.link);
    run().settings.BinkGenerateDLO = c.generateDlo;
    run().settings.BinkSentBehavior = c.sentBehavior;
    // A flow file that lacks its last line end gets one before our line.
    fs::create_directories(dir_ / "outbound");
    // The existing line has no CRLF. The expected text shows one added before the new line.
    writeFileBytes(dir_ / "outbound" / c.flow, "~" + path("outbound/sent.TU0"));
    addPacket(kLink);
    pack();
    EXPECT_EQ("~" + path("outbound/sent.TU0") + "\r\n" + c.prefix + path("outbound/00000063.TU0") +
                  "\r\n",
              readFileBytes(dir_ / "outbound" / c.flow));
  }
}

// Zone 1 is outside our main zone 2, so its directory is "outbound.001". Point 7 of our node 100
// (0x64) goes to the "139c0064.pnt" directory with stem "00000007", and its bundle uses point
// form.
TEST_F(AttachTest, ZoneAndPointDirectories) {
  const std::string sep(1, platform::pathSeparator());
  static const struct {
    FtnAddress dest;
    const char* directory;
    const char* stem;  // of the flow file and the busy flag
    const char* bundle;
  } kCases[] = {
      {{1, 5020, 1, 0}, "outbound.001", "139c0001", "00000063.TU0"},             // another zone
      {{2, 5020, 100, 7}, "outbound/139c0064.pnt", "00000007", "p0064007.TU0"},  // our point
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.directory);
    fresh();
    // Our flags are held while the archiver runs: it adds them to the bundle as well.
    const std::string flag = path(std::string(c.directory) + "/" + c.stem + ".bsy");
    // On POSIX builds the archiver is started by its full path; otherwise by name.
    const std::string add = testing::isPosixBuild() ? testing::tinyarcPath() : "tinyarc";
    // Passing the flag path as an extra file makes the archiver add the busy flag to the bundle.
    // This proves the flag exists, with our text, while the archiver runs.
    useArchivers("Archiver TINY\r\nIdent 0,544e5941\r\nLNX Add " + add + " a %A %F " + flag +
                 "\r\nW32 Add " + add + " a %A %F " + flag + "\r\nEnd\r\n");
    addPacket(c.dest);
    pack();
    const std::string bundle = std::string(c.directory) + "/" + c.bundle;
    const std::string bundleBytes = readFileBytes(path(bundle));
    EXPECT_EQ((std::vector<std::string>{"0000abcd.pkt", std::string(c.stem) + ".bsy"}),
              tinyBundleNames(bundleBytes));
    EXPECT_NE(std::string::npos, bundleBytes.find("Quendal busy flag"));
    // After the attach our flag is gone, even though the bundle still holds a copy of it.
    EXPECT_FALSE(fs::exists(flag));
    EXPECT_EQ("^" + path(bundle) + "\r\n",
              readFileBytes(path(std::string(c.directory) + "/" + c.stem + ".flo")));
  }
}

// A flag from another program keeps the packet back and leaves the outbound tree unchanged.
// DoNotCheckBSY ignores both ".bsy" and ".csy". DoNotCheckCSY ignores only ".csy".
TEST_F(AttachTest, BusyLinkKeepsItsPacketAndNothingChanges) {
  static const struct {
    const char* flag;  // a file another program made
    bool doNotCheckBsy, doNotCheckCsy;
    bool busy;
  } kCases[] = {
      {"outbound/139c0001.bsy", false, false, true}, {"outbound/139c0001.csy", false, false, true},
      {"flags/993B4DFF.`01", false, false, true},  // FrontDoor: the link's CRC name
      {"outbound/139c0001.bsy", true, false, false}, {"outbound/139c0001.csy", false, true, false},
      {"outbound/139c0001.csy", true, false, false},  // DoNotCheckBSY covers the csy flag too
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.flag) + (c.doNotCheckBsy ? " DoNotCheckBSY" : "") +
                 (c.doNotCheckCsy ? " DoNotCheckCSY" : ""));
    fresh();
    Settings& s = run().settings;
    s.FlagDirectory = dirPath("flags");
    s.DoNotCheckBSY = c.doNotCheckBsy;
    s.DoNotCheckCSY = c.doNotCheckCsy;
    // The semaphore file is expected only when a packet was attached, so its presence follows
    // !busy.
    s.Semaphore = {{path("semaphore")}};
    links("Link 2:5020/1 +I +C");
    fs::create_directories(dir_ / "outbound");
    fs::create_directories(dir_ / "flags");
    writeFileBytes(path(c.flag), "the mailer's");
    writeFileBytes(dir_ / "outbound" / "00000063.TU0", tinyBundle({{"old.pkt", "old"}}));
    // A snapshot of the outbound tree before packing. In the busy case it must match exactly
    // afterwards.
    const auto outbound = treeOf(dir_ / "outbound");
    OutboundPacket& p = addPacket(kLink);
    pack();
    EXPECT_EQ("the mailer's", readFileBytes(path(c.flag)));
    EXPECT_EQ(!c.busy, p.sent);
    EXPECT_EQ(!c.busy, fs::exists(dir_ / "semaphore"));
    if (c.busy) {
      EXPECT_EQ(kPacketBytes, readFileBytes(dir_ / "out" / "0000abcd.out"));
      // The packet keeps its ".out" path in the list, so a later run can pack it.
      EXPECT_EQ(path("out/0000abcd.out"), p.path);
      EXPECT_EQ(outbound, treeOf(dir_ / "outbound"));
      // Nothing was sent, but the link record exists, made from the Link line, so its counter
      // reads 0.
      EXPECT_EQ(0u, findLink(run(), kLink)->bytesSent);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "out" / "0000abcd.out"));
      EXPECT_EQ((std::vector<std::string>{"old.pkt", "0000abcd.pkt"}),
                bundleNames("outbound/00000063.TU0"));
      EXPECT_TRUE(fs::exists(dir_ / "outbound" / "139c0001.flo"));
      // The mailer's flag is the only one left: ours are gone.
      std::vector<std::string> flags;
      for (const auto& [name, bytes] : treeOf(dir_ / "outbound"))
        if (fs::path(name).extension() == ".bsy" || fs::path(name).extension() == ".csy")
          flags.push_back("outbound/" + name);
      // Only the other program's flag is left. All flags we took in the outbound and in the flag
      // directory are gone.
      EXPECT_EQ(std::vector<std::string>{c.flag}, flags);
      EXPECT_TRUE(fs::is_empty(dir_ / "flags"));
    }
  }
}

// A flag of ours that a killed run left behind holds the link no longer: no other run of ours can
// be working on it. A flag with any other text is a mailer's and keeps the link busy.
TEST_F(AttachTest, OwnFlagOfAKilledRunIsRemoved) {
  // A flag holding "Quendal busy flag", in the Binkley place or the FrontDoor place, does not hold
  // the link during packAndAttach: it is removed and the packet attached. completeInterruptedPack,
  // tested below, leaves such a flag in place.
  for (const char* flag : {"outbound/139c0001.bsy", "flags/993B4DFF.`ff"}) {
    SCOPED_TRACE(flag);
    fresh();
    run().settings.FlagDirectory = dirPath("flags");
    links("Link 2:5020/1 +I");
    fs::create_directories(dir_ / "outbound");
    fs::create_directories(dir_ / "flags");
    writeFileBytes(path(flag), "Quendal busy flag");
    OutboundPacket& p = addPacket(kLink);
    pack();
    EXPECT_TRUE(p.sent);
    EXPECT_FALSE(fs::exists(path(flag)));
    EXPECT_TRUE(fs::exists(dir_ / "outbound" / "139c0001.flo"));
  }
}

// "^0", "^1" and "^2" pick the box style, and "^2" is followed by its prefix. The staging name is
// still made, and no Binkley flow file is written.
TEST_F(AttachTest, FileBoxes) {
  static const struct {
    const char* lines;
    const char* box;
  } kCases[] = {
      {"Link 2:5020/1 +B ^0", "boxes/024SS001.00"},
      {"Link 2:5020/1 +B +H ^0", "boxes/024SS001.00H"},
      {"Link 2:5020/1 +B +H ^1", "boxes/2.5020.1.0.H"},
      {"Link 2:5020/1 +B ^2fido", "boxes/fido.2.5020.1.0.Normal"},
      {"Link 2:5020/1 +B ^1\r\nLinkAdvanced 2:5020/1 $@own", "own"},  // the link's own box
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.box);
    fresh();
    std::string lines = c.lines;
    // '@' is replaced by the test directory, so "$@own" names the box dir_/own.
    if (const size_t at = lines.find('@'); at != std::string::npos)
      lines.replace(at, 1, dirPath(""));
    links(lines);
    addPacket(kLink);
    pack();
    EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"},
              bundleNames(std::string(c.box) + "/00000063.TU0"));
    EXPECT_EQ("", readFileBytes(dir_ / "outbound.sq" / "00000063.TU0"));
    EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.flo"));
  }
}

// The staging name "TU0" outlives the bundle the mailer took from the box, so the second bundle of
// the day is "TU1".
TEST_F(AttachTest, FileBoxNamesGoOnAfterTheMailerTookTheBundle) {
  links("Link 2:5020/1 +B +C ^1");
  addPacket(kLink, "0000abcd.out");
  pack();
  fs::remove(dir_ / "boxes" / "2.5020.1.0" / "00000063.TU0");  // sent by the mailer
  addPacket(kLink, "0000abce.out");
  pack();
  EXPECT_EQ(std::vector<std::string>{"0000abce.pkt"}, bundleNames("boxes/2.5020.1.0/00000063.TU1"));
}

// The subject of a file-attach message holds at most 71 characters and names the bundle by its
// full path: the outbound of these tests lies in a short temporary directory.
TEST_F(AttachTest, FrontDoorAttach) {
  static const struct {
    const char* link;
    const char* secondBundle;  // the second packet's bundle
    size_t messages;
    uint16_t attr;
  } kCases[] = {
      {"Link 2:5020/1 +T +C", "outbound.sq/00000063.TU0", 1, 0x0191},  // appended: no new message
      {"Link 2:5020/1 +T", "outbound.sq/00000063.TU1", 2, 0x0191},
      {"Link 2:5020/1 +T +H", "outbound.sq/00000063.TU1", 2, 0x0391},  // with hold
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.link);
    fresh();
    // A short directory named by the process id keeps the staging path within the 71-character
    // subject.
    const fs::path shortDir = fs::temp_directory_path() / ("qfd" + std::to_string(::getpid()));
    fs::remove_all(shortDir);
    fs::create_directories(shortDir / "outbound.sq");
    // Deletes the short directory even when an ASSERT ends the case early.
    struct Remove {
      fs::path dir;
      ~Remove() { fs::remove_all(dir); }
    } removeAfter{shortDir};
    auto relativePath = [&](const std::string& name) {
      return (shortDir / fs::path(name).make_preferred()).string();
    };
    // Bundles of the FrontDoor style go to the staging directory itself, and the message subjects
    // name them there.
    run().settings.outboundStaging = relativePath("outbound.sq") + platform::pathSeparator();
    links(c.link);
    addPacket(kLink, "0000abcd.out");
    pack();
    addPacket(kLink, "0000abce.out");
    pack();
    EXPECT_EQ("0000abce.pkt", tinyBundleNames(readFileBytes(relativePath(c.secondBundle))).back());
    ASSERT_EQ(c.messages, msgFiles().size());
    // The first message is checked in every case. The second exists only when the second packet
    // needed a new bundle.
    ASSERT_EQ(kMsgNotForExport, readMsgFile(run(), path("netout/1.msg")));
    const MessageBuffer& m = run().messages.netmailMessage;
    EXPECT_EQ("ArcMail", m.header.fromName);
    EXPECT_EQ("SysOp", m.header.toName);
    EXPECT_EQ(relativePath("outbound.sq/00000063.TU0"), m.header.subject);
    // The hold row differs from the others by 0x0200 in the attribute word.
    EXPECT_EQ(c.attr, m.header.attr);
    EXPECT_EQ(kLink, (FtnAddress{m.header.destZone, m.header.destNet, m.header.destNode,
                                 m.header.destPoint}));
    EXPECT_EQ(kUs, (FtnAddress{m.header.origZone, m.header.origNet, m.header.origNode,
                               m.header.origPoint}));
    EXPECT_NE(std::string::npos, m.text.find("\001FLAGS TFS\r"));
    if (c.messages == 2) {
      readMsgFile(run(), path("netout/2.msg"));
      EXPECT_EQ(relativePath(c.secondBundle), run().messages.netmailMessage.header.subject);
    }
  }
}

TEST_F(AttachTest, FrontDoorAttachIsNotWrittenForAPathLongerThanItsSubject) {
  // 72 'o's make the bundle path longer than the 71-character subject. The bundle is still made,
  // but no message is written and the log says "is too long".
  run().settings.outboundStaging = dirPath(std::string(72, 'o'));
  fs::create_directories(dir_ / std::string(72, 'o'));
  links("Link 2:5020/1 +T");
  addPacket(kLink);
  pack();
  EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"},
            bundleNames(std::string(72, 'o') + "/00000063.TU0"));
  EXPECT_TRUE(msgFiles().empty());  // a cut path would name another file
  EXPECT_NE(std::string::npos, readFileBytes(dir_ / "quendal.log").find("is too long"));
}

TEST_F(AttachTest, PacketsWithNothingInThemAreDeletedWithTheirLists) {
  // One packet marked without a header and one with an empty file. Both are deleted with their
  // ".ouf" lists, and no bundle is made.
  OutboundPacket& unwritten = addPacket(kLink, "0000abcd.out");
  unwritten.hasHeader = false;
  writeFileBytes(dir_ / "out" / "0000abcd.ouf", "file\r");
  addPacket(kLink, "0000abce.out");
  writeFileBytes(dir_ / "out" / "0000abce.out", "");
  writeFileBytes(dir_ / "out" / "0000abce.ouf", "file\r");
  pack();
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "outbound" / "00000063.TU0"));
}

TEST_F(AttachTest, OnlyFullPacketsLeaveWhileTossing) {
  // With onlyFull, only the full packet leaves. Its bundle to 2:5020/2 is "00000062" because 100-2
  // = 98 = 0x62. The filling packet stays as ".out" and unsent.
  OutboundPacket& filling = addPacket(kLink, "0000abcd.out");
  OutboundPacket& full = addPacket({2, 5020, 2, 0}, "0000abce.out");
  full.full = true;
  pack(true);
  EXPECT_FALSE(filling.sent);
  EXPECT_TRUE(full.sent);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "0000abcd.out"));
  EXPECT_EQ(std::vector<std::string>{"0000abce.pkt"}, bundleNames("outbound/00000062.TU0"));
}

TEST_F(AttachTest, LeftoverPktOfTheSameNameIsNotReplaced) {
  // An earlier run's ".pkt" with the same stem is kept. The packet is renamed to another ".pkt"
  // name and goes into the bundle under that name.
  writeFileBytes(dir_ / "out" / "0000abcd.pkt", "an earlier run's packet");
  addPacket(kLink, "0000abcd.out");
  pack();
  EXPECT_EQ("an earlier run's packet", readFileBytes(dir_ / "out" / "0000abcd.pkt"));
  const std::vector<std::string> names = bundleNames("outbound/00000063.TU0");
  ASSERT_EQ(1u, names.size());
  EXPECT_NE("0000abcd.pkt", names[0]);
  EXPECT_EQ(".pkt", fs::path(names[0]).extension());
}

TEST_F(AttachTest, BeforePackGetsThePacketPathQuoted) {
  // A blank in the path: the command interpreter must still see one argument.
  run().settings.WorkOutbound = dirPath("work out");
  fs::create_directories(dir_ / "work out");
  const std::string add = testing::isPosixBuild() ? testing::tinyarcPath() : "tinyarc";
  run().settings.BeforePack = add + " a " + platform::quoteForShell(path("before.tny"));
  OutboundPacket& p = addPacket(kLink);
  fs::rename(dir_ / "out" / "0000abcd.out", dir_ / "work out" / "0000abcd.out");
  p.path = path("work out/0000abcd.out");
  pack();
  EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames("before.tny"));
  EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames("outbound/00000063.TU0"));
}

TEST_F(AttachTest, FailedArchiverSetsThePacketAside) {
  // "x" without arguments makes the archiver exit with status 1.
  useArchivers("Archiver TINY\r\nIdent 0,544e5941\r\nLNX Add " + testing::tinyarcPath() +
               " x\r\nW32 Add tinyarc x\r\nEnd\r\n");  // "x" without its arguments: exit 1
  OutboundPacket& p = addPacket(kLink);
  pack();
  // The failed packet is marked sent so this run does not retry it. Its ".out" file stays
  // unchanged, and no flow file, flag or note is left.
  EXPECT_TRUE(p.sent);  // not again in this run
  EXPECT_EQ(kPacketBytes, readFileBytes(dir_ / "out" / "0000abcd.out"));
  EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.flo"));
  EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.bsy"));
  EXPECT_FALSE(fs::exists(path(std::string("work/") + kPackNoteName)));
}

TEST_F(AttachTest, RunEndingWhileAttachingRemovesOurFlagsAndKeepsTheNote) {
  run().settings.FlagDirectory = dirPath("flags");
  fs::create_directories(dir_ / "flags");
  // The flow file cannot be created: the run ends after the packet went into its bundle.
  fs::create_directories(dir_ / "outbound" / "139c0001.flo");
  addPacket(kLink);
  EXPECT_EQ(exitStatusFor(Reason::kOpenCreate), testing::exitStatusOf([&] { pack(); }));
  EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.bsy"));
  EXPECT_TRUE(fs::is_empty(dir_ / "flags"));
  EXPECT_TRUE(fs::exists(path(std::string("work/") + kPackNoteName)));

  // The next run finishes the attach.
  fs::remove(dir_ / "outbound" / "139c0001.flo");
  // A new TestRun with the same settings stands for the next run, which finds the note left in the
  // work directory.
  testing::TestRun next;
  next.run.settings = run().settings;
  next.run.programDir = run().programDir;
  completeInterruptedPack(next.run);
  EXPECT_EQ("^" + path("outbound/00000063.TU0") + "\r\n",
            readFileBytes(dir_ / "outbound" / "139c0001.flo"));
  EXPECT_FALSE(fs::exists(path(std::string("work/") + kPackNoteName)));
}

// "TNYA....TEND" is 12 bytes. Against a size before of -1 (none) or 8, the bundle grew, so the
// packet went in. A size before of 12 means no change, and an empty bundle is never taken as
// packed. The note is removed in every case.
TEST_F(AttachTest, InterruptedPackIsFinishedOnlyWhenThePacketWentIn) {
  static const struct {
    const char* what;
    int64_t sizeBefore;
    const char* bundleNow;  // nullptr: no bundle
    bool packetThere;
    bool finished;
  } kCases[] = {
      {"new bundle made", -1, "TNYA....TEND", true, true},
      {"bundle grew", 8, "TNYA....TEND", true, true},
      {"packet already deleted", 8, "TNYA....TEND", false, true},
      {"archiver never ran", 12, "TNYA....TEND", true, false},
      {"no bundle made", -1, nullptr, true, false},
      {"sent and truncated meanwhile", 8, "", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fresh();
    fs::create_directories(dir_ / "outbound");
    if (c.packetThere) writeFileBytes(dir_ / "out" / "0000abcd.pkt", kPacketBytes);
    writeFileBytes(dir_ / "out" / "0000abcd.ouf", "file\r");
    if (c.bundleNow) writeFileBytes(dir_ / "outbound" / "00000063.TU0", c.bundleNow);
    PackNote note;
    note.packet = path("out/0000abcd.pkt");
    note.bundle = path("outbound/00000063.TU0");
    note.bundleSizeBefore = c.sizeBefore;
    note.stagingName = path("outbound.sq/00000063.TU0");
    note.flowFile = path("outbound/139c0001.flo");
    note.flowLine = "^" + note.bundle;
    const std::vector<uint8_t> bytes = encodePackNote(note);
    writeFileBytes(path(std::string("work/") + kPackNoteName),
                   std::string(bytes.begin(), bytes.end()));
    completeInterruptedPack(run());
    EXPECT_FALSE(fs::exists(path(std::string("work/") + kPackNoteName)));
    // The packet survives only when the pack is not finished. The ".ouf" list goes with it, and
    // staging name and flow line appear only when finished.
    EXPECT_EQ(c.packetThere && !c.finished, fs::exists(dir_ / "out" / "0000abcd.pkt"));
    EXPECT_EQ(!c.finished, fs::exists(dir_ / "out" / "0000abcd.ouf"));
    EXPECT_EQ(c.finished, fs::exists(dir_ / "outbound.sq" / "00000063.TU0"));
    if (c.finished)
      EXPECT_EQ(note.flowLine + "\r\n", readFileBytes(dir_ / "outbound" / "139c0001.flo"));
    else
      EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.flo"));
  }
}

// A pack note names the packet it deletes, the bundle, the staging file and the flow file with
// the line it writes (a "^" line has the mailer delete the file once sent): a note naming
// anything outside the outbound is not obeyed.
TEST_F(AttachTest, PackNoteNamingFilesOutsideTheOutboundIsIgnored) {
  const std::string victim = path("quendal.cfg");
  static const struct {
    const char* what;
    int field;  // 0 packet, 1 bundle, 2 flow file, 3 flow line
  } kCases[] = {{"packet", 0}, {"bundle", 1}, {"flow file", 2}, {"flow line", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fresh();
    fs::create_directories(dir_ / "outbound");
    writeFileBytes(victim, "Address 2:5020/100\r\n");
    writeFileBytes(dir_ / "out" / "0000abcd.pkt", kPacketBytes);
    writeFileBytes(dir_ / "outbound" / "00000063.TU0", "TNYA....TEND");
    PackNote note;
    note.packet = c.field == 0 ? victim : path("out/0000abcd.pkt");
    note.bundle = c.field == 1 ? victim : path("outbound/00000063.TU0");
    note.bundleSizeBefore = -1;
    // path("139c0001.flo") lies in the test directory, beside but outside "outbound".
    note.flowFile = c.field == 2 ? path("139c0001.flo") : path("outbound/139c0001.flo");
    note.flowLine = "^" + (c.field == 3 ? victim : note.bundle);
    const std::vector<uint8_t> bytes = encodePackNote(note);
    writeFileBytes(path(std::string("work/") + kPackNoteName),
                   std::string(bytes.begin(), bytes.end()));
    completeInterruptedPack(run());
    EXPECT_FALSE(fs::exists(path(std::string("work/") + kPackNoteName)));
    EXPECT_EQ("Address 2:5020/100\r\n", readFileBytes(victim));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "0000abcd.pkt"));
    EXPECT_FALSE(fs::exists(dir_ / "outbound" / "139c0001.flo"));
    EXPECT_FALSE(fs::exists(dir_ / "139c0001.flo"));
    EXPECT_NE(std::string::npos, readFileBytes(path("quendal.log")).find("outside the node"));
  }
}

// The bundle holds the packet and bundleSizeBefore is -1, so it counts as packed. The packet is
// deleted either way. Under another program's flag the note stays and no flow line is written;
// under our own text the attach completes and the flag is left.
TEST_F(AttachTest, InterruptedAttachWaitsWhileAMailerHoldsTheLink) {
  static const struct {
    const char* flag;  // in the link's BinkleyTerm directory
    bool waits;
  } kCases[] = {
      {"the mailer's", true},
      {"Quendal busy flag", false},  // ours, left by the killed run: it keeps the mailer out too
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flag);
    fresh();
    fs::create_directories(dir_ / "outbound");
    writeFileBytes(dir_ / "outbound" / "139c0001.bsy", c.flag);
    writeFileBytes(dir_ / "outbound" / "00000063.TU0", tinyBundle({{"0000abcd.pkt", "P"}}));
    writeFileBytes(dir_ / "out" / "0000abcd.pkt", kPacketBytes);
    PackNote note;
    note.packet = path("out/0000abcd.pkt");
    note.bundle = path("outbound/00000063.TU0");
    note.flowFile = path("outbound/139c0001.flo");
    note.flowLine = "^" + note.bundle;
    const std::vector<uint8_t> bytes = encodePackNote(note);
    const std::string notePath = path(std::string("work/") + kPackNoteName);
    writeFileBytes(notePath, std::string(bytes.begin(), bytes.end()));
    completeInterruptedPack(run());
    EXPECT_FALSE(fs::exists(dir_ / "out" / "0000abcd.pkt"));  // it is in the bundle either way
    EXPECT_EQ(c.flag, readFileBytes(dir_ / "outbound" / "139c0001.bsy"));
    EXPECT_EQ(c.waits, fs::exists(notePath));
    EXPECT_EQ(!c.waits, fs::exists(dir_ / "outbound" / "139c0001.flo"));
    if (!c.waits) continue;

    // Once the mailer is done, the next packing attaches the bundle first.
    fs::remove(dir_ / "outbound" / "139c0001.bsy");
    // The next pack() first finishes the waiting note, then packs the new packet to 2:5020/2 into
    // "00000062.TU0".
    addPacket({2, 5020, 2, 0});
    pack();
    EXPECT_EQ(note.flowLine + "\r\n", readFileBytes(dir_ / "outbound" / "139c0001.flo"));
    EXPECT_EQ(std::vector<std::string>{"0000abcd.pkt"}, bundleNames("outbound/00000062.TU0"));
    EXPECT_FALSE(fs::exists(notePath));
  }
}

TEST_F(AttachTest, PackNoteBytes) {
  PackNote note;
  note.packet = "p.pkt";
  note.bundle = "b.TU0";
  note.bundleSizeBefore = 0x0102030405;
  note.stagingName = "s";
  note.flowFile = "";
  note.flowLine = "^b";
  note.attachMessage = true;
  note.orig = {2, 5020, 100, 0};
  note.dest = {2, 5020, 1, 7};
  note.attributes = 0x0191;
  // Little-endian fields: 0x0102030405 becomes 05 04 03 02 01 00 00 00. In orig, 5020 = 0x139c
  // becomes 9c 13 and 100 becomes 64 00. The attributes 0x0191 become 91 01, and the flags word 1
  // is attachMessage.
  const std::string expected = std::string("QPCK") + std::string("\x05\x00p.pkt", 7) +  // packet
                               std::string(
                                   "\x05\x00"
                                   "b.TU0",
                                   7) +                                              // bundle
                               std::string("\x05\x04\x03\x02\x01\x00\x00\x00", 8) +  // size
                               std::string("\x01\x00s", 3) +                         // staging name
                               std::string("\x00\x00", 2) +                          // flow file
                               std::string("\x02\x00^b", 4) +                        // flow line
                               std::string("\x01\x00", 2) +                          // flags
                               std::string("\x02\x00\x9c\x13\x64\x00\x00\x00", 8) +  // orig
                               std::string("\x02\x00\x9c\x13\x01\x00\x07\x00", 8) +  // dest
                               std::string("\x91\x01", 2);                           // attributes
  const std::vector<uint8_t> bytes = encodePackNote(note);
  // The 4 bytes past the expected text are the CRC-32 over everything before them.
  ASSERT_EQ(expected.size() + 4, bytes.size());
  EXPECT_EQ(expected, std::string(bytes.begin(), bytes.end() - 4));

  size_t used = 0;
  const std::optional<PackNote> back = decodePackNote(bytes, &used);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes.size(), used);
  EXPECT_EQ(note.packet, back->packet);
  EXPECT_EQ(note.bundleSizeBefore, back->bundleSizeBefore);
  EXPECT_EQ(note.flowLine, back->flowLine);
  EXPECT_TRUE(back->attachMessage);
  EXPECT_EQ(note.dest, back->dest);
  EXPECT_EQ(note.attributes, back->attributes);

  note.bundleSizeBefore = -1;  // no bundle before
  // -1 survives the 64-bit field as "no bundle before".
  EXPECT_EQ(-1, decodePackNote(encodePackNote(note))->bundleSizeBefore);

  std::vector<uint8_t> torn = bytes;
  // One byte short is a torn note, and decoding fails.
  torn.pop_back();
  EXPECT_FALSE(decodePackNote(torn));
  std::vector<uint8_t> flipped = bytes;
  // Byte 10 is the last character of "p.pkt" (4 magic bytes, 2 length bytes, text at 6..10).
  // Changing it breaks the CRC, so decoding fails.
  flipped[10] ^= 1;
  EXPECT_FALSE(decodePackNote(flipped));
}

}  // namespace
}  // namespace quendal
