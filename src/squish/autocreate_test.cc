// Tests of area auto-creation, the area definition line, the area list and the report file.
#include "squish/autocreate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/configlines_test.h"
#include "driver/control.h"
#include "driver/runstate.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::feedLines;
using testing::freshDirectory;
using testing::readFileBytes;
using testing::TestRun;
using testing::writeFileBytes;

// Tests createArea, areaLineText and writeAreaLine against real files: each test builds a fresh
// run in its own directory, feeds configuration lines, creates areas, and then checks the record
// read back through the area index together with the bytes of the area file, the report, the log
// and the area list. Table tests call fresh() with a per-case suffix, so no case sees the files of
// an earlier one. configure() must run before create(), because findAreaIndex and BaseNamer work
// from the loaded index. withSeparator appends the platform separator, because BaseNamer joins
// directory and name without adding one.
std::string withSeparator(std::string path) {
  path += platform::pathSeparator();
  return path;
}

// Splits on whitespace. An empty text gives no words, so a "" column configures no area and writes
// no file.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string w; in >> w;) result.push_back(w);
  return result;
}

// The marks map to the letters areaLineText writes: opt1 "x", opt2 "y", opt3 "z". chooseLinks sets
// opt1 for a link that is read-only in the area's group.
AddressEntry entry(FtnAddress a, uint16_t opt1 = 0, uint16_t opt2 = 0, uint16_t opt3 = 0) {
  AddressEntry e;
  e.address = a;
  e.opt1 = opt1;
  e.opt2 = opt2;
  e.opt3 = opt3;
  return e;
}

class AutocreateTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new run in a new directory: main address 2:5020/100, EchoPath dir/echo/, the area file
  // dir/quendal.cfg, the report dir/crtreprt.$$$, and a log at level 20.
  void fresh(const std::string& suffix = "") {
    t_ = std::make_unique<TestRun>();
    // The per-case suffix gives each table case its own directory, so files written by one case
    // cannot make a name taken in the next.
    dir_ = freshDirectory(testing::currentTestName() + suffix);
    testing::openTestCompiledFiles(run(), dir_);
    // ourAddressFor falls back to the first address, so this single address yields the
    // "-p2:5020/100" seen in expected lines.
    run().settings.addresses.push_back(entry({2, 5020, 100, 0}));
    fs::create_directories(dir_ / "echo");
    echo_ = withSeparator((dir_ / "echo").string());
    run().settings.EchoPath = echo_;
    // With AreaFile unset, this is the file that receives created area lines (see
    // CreatedAreaLineIsAppendedToTheAreaFile).
    run().configName = (dir_ / "quendal.cfg").string();
    run().reportName = (dir_ / "crtreprt.$$$").string();
    run().settings.LogFile = (dir_ / "quendal.log").string();
    // The template messages are logged at level 14, so level 20 lets the tests find them in the
    // log.
    run().settings.LogLevel = 20;
  }
  RunState& run() { return t_->run; }
  const std::string& console() { return t_->console; }

  // Reads configuration lines (from a file other than the area file) and loads the index.
  void configure(const std::string& text) {
    // The lines go to setup.cfg, not to the area file, so the area file exists only once
    // createArea has written to it.
    feedLines(run(), dir_ / "setup.cfg", text);
    loadAreaIndex(run());
  }
  // The default link 2:5020/1 in kByPacket mode is subscribed and is named in the report line.
  CreatedArea create(const std::string& tag, FtnAddress link = {2, 5020, 1, 0},
                     CreateMode mode = CreateMode::kByPacket) {
    AreaCreation how;
    how.mode = mode;
    how.link = link;
    return createArea(run(), tag, how);
  }
  // Reads the record written to the compiled area files, not the AreaEntry createArea built in
  // memory.
  AreaEntry record(const CreatedArea& created) {
    return readAreaRecord(run(), areaIndexAt(run().areas, created.index).recordOffset);
  }
  std::string fileText(const char* name) { return readFileBytes(dir_ / name); }

  std::unique_ptr<TestRun> t_;
  fs::path dir_;
  std::string echo_;
};

// Traces: with auto0000 and auto0002 used, FirstGoodName picks the lowest free number 0001 and
// otherwise highest+1, 0003. "AUTO000A" parses case-insensitively, giving 000b, printed in lower
// case by %x. Stray .sqi/.sqp files are not areas, so numbering starts at 0 and skips 0000 and
// 0001. Long names replace "/" with "_", clash with an existing file and get "_1". Under -8,
// "LONG.AREA.NAME" is cut to 8 characters; with the "_1" suffix the stem keeps only 6 ("LONG.A").
TEST_F(AutocreateTest, BaseNameFollowsLongAreaPathFirstGoodNameAndShortPaths) {
  static const struct {
    const char* configured;  // names of configured areas in the echo directory
    const char* files;       // files that exist in the echo directory
    bool longPath, firstGood, shortPaths;
    const char* tag;
    const char* expected;
  } kCases[] = {
      {"", "", false, false, false, "ANY.TAG", "auto0000"},
      {"auto0000 auto0002", "", false, true, false, "A", "auto0001"},
      {"auto0000 auto0002", "", false, false, false, "A", "auto0003"},
      {"AUTO000A", "", false, false, false, "A", "auto000b"},
      {"", "auto0000.sqi auto0001.sqp", false, false, false, "A", "auto0002"},
      {"auto0000 auto0002", "auto0001.sqd", false, true, false, "A", "auto0003"},
      {"", "", false, false, true, "LONG.AREA.NAME", "auto0000"},
      {"", "", true, false, false, "r.u/test", "R.U_TEST"},
      {"", "R.U_TEST", true, false, false, "r.u/test", "R.U_TEST_1"},
      {"", "R.U_TEST R.U_TEST_1", true, false, false, "r.u/test", "R.U_TEST_2"},
      // An existing base or a configured area is never shared with the new area.
      {"", "R.U_TEST.sqd", true, false, false, "r.u/test", "R.U_TEST_1"},
      {"R.U_TEST", "", true, false, false, "r.u/test", "R.U_TEST_1"},
      {"", "", true, false, false, "A+B=C", "A_B_C"},
      // -8 cuts the name as the area line will be cut when it is read again.
      {"", "", true, false, true, "long.area.name", "LONG.ARE"},
      {"", "LONG.ARE.sqd", true, false, true, "long.area.name", "LONG.A_1"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tag) + " after " + c.configured + " / " + c.files);
    fresh("_" + std::to_string(i++));
    run().areas.LongAreaPath = c.longPath;
    run().areas.FirstGoodName = c.firstGood;
    std::string config;
    int n = 0;
    for (const std::string& name : words(c.configured))
      config += "EchoArea CFG" + std::to_string(n++) + " " + echo_ + name + "\r\n";
    configure(config);
    // shortAreaPaths is set on the run only after the configuration has been read.
    run().shortAreaPaths = c.shortPaths;
    // These files are written after configure, so only the existence checks in BaseNamer, not the
    // configured paths, make their names taken.
    for (const std::string& name : words(c.files)) writeFileBytes(echo_ + name, "precious");
    const CreatedArea created = create(c.tag);
    ASSERT_TRUE(created.created);
    EXPECT_EQ(echo_ + c.expected, record(created).path);
    // Creation must never overwrite or truncate an existing file or base.
    for (const std::string& name : words(c.files))
      EXPECT_EQ("precious", fileText(("echo/" + name).c_str()));
  }
}

// Index places follow the configured area OLD at 0. The second name sees the first new path,
// because BaseNamer reads the areas added since the last call into the run's slots.
TEST_F(AutocreateTest, TwoNewTagsInOneRunGetConsecutiveNamesAndIndexPlaces) {
  configure("EchoArea OLD " + echo_ + "old\r\n");
  const CreatedArea first = create("new.one");
  const CreatedArea second = create("new.two");
  EXPECT_EQ(1, first.index);
  EXPECT_EQ(2, second.index);
  EXPECT_EQ("NEW.ONE", first.tag);
  EXPECT_EQ(echo_ + "auto0000", record(first).path);
  EXPECT_EQ(echo_ + "auto0001", record(second).path);
  EXPECT_EQ(3u, run().areas.areaCount);
  EXPECT_EQ("NEW.TWO", areaIndexAt(run().areas, 2).tag);
  EXPECT_EQ(kAreaEcho, areaIndexAt(run().areas, 2).kind);
}

// Five entries at two per block need three blocks, so appendAreaIndex must start a follower block
// twice. Tags are checked in order across the blocks.
TEST_F(AutocreateTest, FullIndexBlockGetsAFollower) {
  run().settings.AreaBuffer = 1;  // two entries per block
  configure("EchoArea A " + echo_ + "a\r\nEchoArea B " + echo_ + "b\r\n");
  for (const char* tag : {"C", "D", "E"}) create(tag);
  EXPECT_EQ(5u, run().areas.areaCount);
  EXPECT_EQ(3u, run().areas.blocks.size());
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(std::string(1, static_cast<char>('A' + i)), areaIndexAt(run().areas, i).tag);
}

// autoffff makes highest+1 equal 0x10000, beyond kLastAutoNumber, so the loop in autoName never
// runs and overflow() ends the run with kEmergency after logging.
TEST_F(AutocreateTest, ExhaustedNumbersEndTheRunWithAutoCreateOverflow) {
  configure("EchoArea LAST " + echo_ + "autoffff\r\n");
  EXPECT_EQ(exitStatusFor(Reason::kEmergency), testing::exitStatusOf([&] { create("X"); }));
  EXPECT_NE(std::string::npos, fileText("quendal.log").find("AutoCreate overflow"));
}

// suffix runs 1..f for i 0..14 and 0 at i 15. At i 16 the suffix is 0x10, written with two digits
// as "_10".
TEST_F(AutocreateTest, LongNameSuffixesGoOnAfterTheSixteenOneDigitNames) {
  run().areas.LongAreaPath = true;
  configure("");
  writeFileBytes(echo_ + "TAG", "");
  for (const char* suffix :
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f", "0"})
    writeFileBytes(echo_ + "TAG_" + suffix, "");
  EXPECT_EQ(echo_ + "TAG_10", record(create("tag")).path);
}

// 250 characters plus the separator leave 4 of the 255-character path, below the 8 an auto name
// needs, so autoName overflows.
TEST_F(AutocreateTest, PathTooLongForTheDirectoryEndsTheRunWithAutoCreateOverflow) {
  configure("");
  run().settings.EchoPath = withSeparator(std::string(250, 'd'));
  EXPECT_EQ(exitStatusFor(Reason::kEmergency), testing::exitStatusOf([&] { create("X"); }));
  // LongAreaPath names are cut to the room left.
  fresh("_long");
  configure("");
  run().areas.LongAreaPath = true;
  const std::string dir = withSeparator(std::string(250, 'd'));
  run().settings.EchoPath = dir;
  const AreaEntry area = record(create("LONGTAGNAME"));
  EXPECT_EQ(dir + "LONG", area.path);  // 251 + 4 characters
  EXPECT_EQ(AreaEntry::kPathMax, area.path.size());
}

// Three cases: a LinkAdvanced link whose template area exists copies that record and its
// directory; a link without LinkAdvanced and a link whose template area is missing both fall back
// to DefaultArea and EchoPath. They differ only in the first log line.
TEST_F(AutocreateTest, TemplateComesFromTheLinksTemplateAreaOrDefaultArea) {
  const std::string tplDir = withSeparator((dir_ / "tpl").string());
  configure(
      "Duplicates 200\r\n"
      "DefaultDays 10\r\n"
      "DefaultMessages 100\r\n"
      "DefaultArea DEFAULT x -$gC -$bK50\r\n"
      "EchoArea TEMPLATE " +
      tplDir +
      "base -$d20 -$m200 -$s3 -$gT -$bN77 -$@ -$l2 -0\r\n"
      "LinkAdvanced 2:5020/1 #template\r\n"
      "LinkAdvanced 2:5020/3 #missing\r\n");
  static const struct {
    FtnAddress link;
    bool fromArea;
    const char* firstLog;
    const char* secondLog;
  } kCases[] = {
      {{2, 5020, 1, 0},
       true,
       "Creating area using settings for node 2:5020/1.0",
       "Using area TEMPLATE as template"},
      {{2, 5020, 2, 0},
       false,
       "Creating area using default settings",
       "Using DefaultArea as template"},
      {{2, 5020, 3, 0},
       false,
       "Creating area using settings for node 2:5020/3.0",
       "Using DefaultArea as template"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.firstLog);
    std::error_code ignored;
    // The log is removed before each case, so the searches below find only that case's lines.
    fs::remove(dir_ / "quendal.log", ignored);
    const AreaEntry area = record(create("NEW" + std::to_string(i++), c.link));
    const std::string log = fileText("quendal.log");
    const size_t first = log.find(c.firstLog);
    EXPECT_NE(std::string::npos, first);
    // The link message must come before the template message.
    EXPECT_LT(first, log.find(c.secondLog));
    if (c.fromArea) {
      EXPECT_EQ(tplDir, area.path.substr(0, tplDir.size()));
      EXPECT_EQ(20, area.keepDays);
      EXPECT_EQ(200, area.maxMessages);
      EXPECT_EQ(3, area.skipMessages);
      EXPECT_EQ('T', area.group);
      EXPECT_EQ(77u, area.ringSize);
      // "-$bN77" gives an explicit setting with killing off and ring 77, all copied unchanged.
      EXPECT_EQ(1, area.killDupesGiven);
      EXPECT_EQ(0, area.killDupes);
      EXPECT_EQ(1, area.optionAt);
      EXPECT_EQ(2, area.linkMode);
      EXPECT_EQ(1, area.passThrough);
    } else {
      EXPECT_EQ(echo_, area.path.substr(0, echo_.size()));
      EXPECT_EQ(10, area.keepDays);
      EXPECT_EQ(100, area.maxMessages);
      EXPECT_EQ(0, area.skipMessages);
      EXPECT_EQ('C', area.group);
      EXPECT_EQ(50u, area.ringSize);
      // "-$bK50" in DefaultArea turns killing on.
      EXPECT_EQ(1, area.killDupes);
      EXPECT_EQ(0, area.passThrough);
      EXPECT_EQ(std::string::npos, log.find("Using area"));
    }
    EXPECT_EQ(kAreaEcho, area.kind);
  }
}

// configure("") leaves DefaultArea without an explicit kill setting, so createArea takes
// settings.KillDupes.
TEST_F(AutocreateTest, DefaultAreaWithoutExplicitKillFollowsKillDupes) {
  run().settings.KillDupes = true;
  configure("");
  EXPECT_EQ(1, record(create("X")).killDupes);
}

// ringSize 100 equals Duplicates, so without an explicit kill setting no "-$b" is written.
// linkMode 2 equals LinkType+1 and is omitted.
TEST_F(AutocreateTest, AreaLineTextIsWrittenInItsExactForm) {
  run().areas.Duplicates = 100;
  run().settings.LinkType = 1;  // Subj: link mode 2 is the default and is not written
  static const struct {
    const char* name;
    void (*set)(AreaEntry&);
    const char* expected;
  } kCases[] = {
      {"bare", [](AreaEntry&) {}, "EchoArea   R50.TEST /b/t -$ -$gA -p2:450/100\r\n"},
      {"links sorted by distance, then address, in short forms",
       [](AreaEntry& a) {
         // Distances from 2:450/100: the point .1 is 0, 450/200 is 1, 451/1 is 2. Each short form
         // is relative to the address before it: ".1", then "200" (same net), then "451/1".
         a.links = {entry({2, 451, 1, 0}), entry({2, 450, 200, 0}), entry({2, 450, 100, 1})};
       },
       "EchoArea   R50.TEST /b/t -$ -$gA -p2:450/100 .1 200 451/1\r\n"},
      {"other zones, points and same-zone nets",
       [](AreaEntry& a) {
         // 450/7 and 450/7.2 both have distance 1 and compareAddress puts .0 first. 1:1/1 and
         // 3:3/3.3 both have distance 3 and are ordered by zone.
         a.links = {entry({3, 3, 3, 3}), entry({1, 1, 1, 0}), entry({2, 5020, 1, 0}),
                    entry({2, 450, 7, 2}), entry({2, 450, 7, 0})};
       },
       "EchoArea   R50.TEST /b/t -$ -$gA -p2:450/100 7 .2 5020/1 1:1/1 "
       "3:3/3.3\r\n"},
      {"every option",
       [](AreaEntry& a) {
         // The options appear in areaLineText's fixed order. ring 64 differs from Duplicates, so
         // it is written as "-$b64".
         a.keepDays = 30;
         a.maxMessages = 500;
         a.skipMessages = 2;
         a.ringSize = 64;
         a.passThrough = 1;
         a.linkMode = 3;
         a.optionAt = 1;
       },
       "EchoArea   R50.TEST /b/t -$ -$d30 -$m500 -$s2 -$b64 -0 -$l3 -$@ -$gA "
       "-p2:450/100\r\n"},
      {"explicit kill setting is written even at the default size",
       [](AreaEntry& a) {
         a.killDupesGiven = 1;
         a.killDupes = 1;
         a.linkMode = 2;
       },
       "EchoArea   R50.TEST /b/t -$ -$bk100 -$gA -p2:450/100\r\n"},
      {"explicit keep",
       [](AreaEntry& a) {
         a.killDupesGiven = 1;
         a.ringSize = 5;
       },
       "EchoArea   R50.TEST /b/t -$ -$bn5 -$gA -p2:450/100\r\n"},
      {"our point address and our own node as a link",
       [](AreaEntry& a) {
         a.ownAddress.address = {2, 450, 100, 5};
         // Both links are on our node (distance 0). .0 sorts first and is written as ".0" relative
         // to our point address.
         a.links = {entry({2, 450, 100, 7}), entry({2, 450, 100, 0})};
       },
       "EchoArea   R50.TEST /b/t -$ -$gA -p2:450/100.5 .0 .7\r\n"},
      {"marks",
       [](AreaEntry& a) {
         // Each node is short relative to the link before it, so only the node number follows the
         // marks.
         a.links = {entry({2, 450, 1, 0}, 1), entry({2, 450, 2, 0}, 0, 1),
                    entry({2, 450, 3, 0}, 1, 1), entry({2, 450, 4, 0}, 1, 1, 1)};
       },
       "EchoArea   R50.TEST /b/t -$ -$gA -p2:450/100 -x1 -y2 -xy3 -xyz4\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AreaEntry area;
    area.tag = "r50.test";
    area.path = "/b/t";
    area.group = 'A';
    area.ringSize = 100;
    area.ownAddress.address = {2, 450, 100, 0};
    c.set(area);
    EXPECT_EQ(c.expected, areaLineText(run(), area, "", 1));
  }
}

TEST_F(AutocreateTest, AreaLineOptionsOnlyAndDescriptionAndEmptyTag) {
  AreaEntry area;
  area.tag = "X";
  area.path = "/b/x";
  area.group = 'B';
  area.ownAddress.address = {2, 450, 100, 0};
  area.links = {entry({2, 450, 100, 1})};
  // Form 2 has no keyword, tag, path or line end. The description goes before our address.
  EXPECT_EQ(" -$gB -$n\"Some text\" -p2:450/100 .1", areaLineText(run(), area, "Some text", 2));
  area.tag = "  ";
  // An empty tag also counts as blank, because all_of holds on an empty range.
  EXPECT_EQ("", areaLineText(run(), area, "", 1));
  area.tag = "";
  EXPECT_EQ("", areaLineText(run(), area, "", 2));
}

TEST_F(AutocreateTest, WrittenAreaLineReadsBackAsTheSameArea) {
  AreaEntry area;
  area.tag = "ROUND.TRIP";
  area.path = echo_ + "round";
  area.group = 'Q';
  area.keepDays = 14;
  area.ringSize = 33;
  area.killDupesGiven = 1;
  area.killDupes = 1;
  area.ownAddress.address = {2, 450, 100, 5};
  area.links = {entry({2, 450, 100, 0}),        entry({2, 450, 100, 9}, 1),
                entry({2, 451, 7, 3}, 0, 1),    entry({1, 5, 5, 0}),
                entry({2, 450, 3, 0}, 1, 1, 1), entry({2, 6000, 1, 0})};
  // The line is read back through the normal configuration path. The links are matched by address
  // because areaLineText sorts them.
  const std::string line = areaLineText(run(), area, "", 1);
  configure(line);
  ASSERT_EQ(1u, run().areas.areaCount);
  const AreaEntry back = readAreaRecord(run(), areaIndexAt(run().areas, 0).recordOffset);
  EXPECT_EQ(area.tag, back.tag);
  EXPECT_EQ(area.path, back.path);
  EXPECT_EQ(area.group, back.group);
  EXPECT_EQ(area.keepDays, back.keepDays);
  EXPECT_EQ(area.ringSize, back.ringSize);
  EXPECT_EQ(1, back.killDupes);
  EXPECT_EQ(area.ownAddress.address, back.ownAddress.address);
  ASSERT_EQ(area.links.size(), back.links.size());
  for (const AddressEntry& want : area.links) {
    SCOPED_TRACE(formatAddress(want.address));
    const auto got = std::find_if(back.links.begin(), back.links.end(),
                                  [&](const AddressEntry& e) { return e.address == want.address; });
    ASSERT_NE(back.links.end(), got);
    EXPECT_EQ(want.opt1, got->opt1);
    EXPECT_EQ(want.opt2, got->opt2);
    EXPECT_EQ(want.opt3, got->opt3);
  }
}

TEST_F(AutocreateTest, AreaLineGoesAfterTheLastCharacterThatIsNotCtrlZ) {
  AreaEntry area;
  area.tag = "A";
  area.path = "p";
  area.group = 'G';
  area.ownAddress.address = {2, 1, 1, 0};
  const std::string line = "EchoArea   A p -$ -$gG -p2:1/1\r\n";
  static const struct {
    const char* name;
    std::string before, after;
  } kCases[] = {
      {"empty", "", ""},
      {"ends with CR LF", "X\r\n", "X\r\n"},
      {"ends with LF", "X\n", "X\n"},
      {"ends with a character", "X", "X\r\n"},
      {"ctrl-Z after a character", "X\x1a\x1a\x1a", "X\r\n"},
      {"ctrl-Z after CR LF", "X\r\n\x1a", "X\r\n"},
      {"only ctrl-Z", "\x1a\x1a", ""},
      {"more ctrl-Z than one read block", "X" + std::string(1500, '\x1a'), "X\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "area.cfg";
    writeFileBytes(path, c.before);
    FileHandle file = openCreate(run(), path.string(), platform::Share::kSharedRead);
    writeAreaLine(run(), file, area, "", 1);
    // The handle is released before the bytes are read back from disk.
    file.reset();
    EXPECT_EQ(c.after + line, readFileBytes(path));
  }
  // The Echo Manager's form goes at the very end, after the "-$" it has written.
  const fs::path path = dir_ / "manager.cfg";
  // Form 2 only seeks to the end: no ^Z handling and no CR LF before or after.
  writeFileBytes(path, "EchoArea A p -$");
  FileHandle file = openCreate(run(), path.string(), platform::Share::kSharedRead);
  writeAreaLine(run(), file, area, "", 2);
  file.reset();
  EXPECT_EQ("EchoArea A p -$ -$gG -p2:1/1", readFileBytes(path));
}

TEST_F(AutocreateTest, CreatedAreaLineIsAppendedToTheAreaFile) {
  // The trailing ^Z is dropped, and the line follows directly after the existing CR LF.
  writeFileBytes(dir_ / "quendal.cfg", "Address 2:5020/100\r\n\x1a");
  configure("DefaultArea DEFAULT x -$gA -$d7\r\nLink 2:5020/1\r\n");
  create("new.area");
  EXPECT_EQ("Address 2:5020/100\r\nEchoArea   NEW.AREA " + echo_ +
                "auto0000 -$ -$d7 -$gA -p2:5020/100 1\r\n",
            fileText("quendal.cfg"));
  // AreaFile names another file, which is created when missing.
  run().areas.AreaFile = (dir_ / "auto.cfg").string();
  create("second");
  EXPECT_EQ("EchoArea   SECOND " + echo_ + "auto0001 -$ -$d7 -$gA -p2:5020/100 1\r\n",
            fileText("auto.cfg"));
}

// Link 1 creates the area; its groups "AB" do not hold DefaultArea's C, so the group becomes A,
// its first letter. Link 2 matches by mask and group. Links 3 and 4 lack group A. Link 5 has no
// auto-subscription. Link 6 fails the mask. Link 7 joins read-only and gets the x mark. Link 8's
// mask matches R50.NEW. The creator comes first, then configuration order.
TEST_F(AutocreateTest, LinksAreSubscribedByAutoSubscribeMaskAndGroups) {
  configure(
      "DefaultArea DEFAULT x -$gC\r\n"
      "Link 2:5020/1 $AB\r\n"  // the creating link: the area's group becomes A
      "Link 2:5020/2 !R50.* $A\r\n"
      "Link 2:5020/3 ! $B\r\n"       // group B: not A
      "Link 2:5020/4 !R50.* $C\r\n"  // group C: not A
      "Link 2:5020/5 $A\r\n"         // no auto-subscription
      "Link 2:5020/6 !SU.* $A\r\n"   // mask does not match
      "Link 2:5020/7 ! $A $-A\r\n"   // read-only in group A
      "Link 2:5020/8 !r50.n?w $AB\r\n");
  const CreatedArea created = create("r50.new");
  const AreaEntry area = record(created);
  EXPECT_EQ('A', area.group);
  static const struct {
    FtnAddress link;
    uint16_t readOnly;
  } kExpected[] = {
      {{2, 5020, 1, 0}, 0}, {{2, 5020, 2, 0}, 0}, {{2, 5020, 7, 0}, 1}, {{2, 5020, 8, 0}, 0}};
  ASSERT_EQ(std::size(kExpected), area.links.size());
  for (size_t i = 0; i < area.links.size(); ++i) {
    EXPECT_EQ(kExpected[i].link, area.links[i].address);
    EXPECT_EQ(kExpected[i].readOnly, area.links[i].opt1);
  }
  EXPECT_NE(std::string::npos, fileText("quendal.cfg").find(" -$gA -p2:5020/100 1 2 -x7 8\r\n"));
}

TEST_F(AutocreateTest, GroupLettersCompareByGroupsIgnoreCase) {
  static const struct {
    bool ignoreCase;
    size_t links;
  } kCases[] = {{false, 1}, {true, 2}};
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ignoreCase);
    fresh("_" + std::to_string(i++));
    run().settings.GroupsIgnoreCase = c.ignoreCase;
    configure("DefaultArea DEFAULT x -$gA\r\nLink 2:5020/2 ! $a\r\n");
    // Without a Link line for the creator, findLink finds nothing and the group stays A. Only
    // 2:5020/2's "a" decides, and it matches only when case is ignored.
    const AreaEntry area = record(create("X"));  // the creating link has no Link line
    EXPECT_EQ('A', area.group);
    EXPECT_EQ(c.links, area.links.size());
  }
}

TEST_F(AutocreateTest, OurAddressIsChosenForTheReferenceLink) {
  // Traces: 2:5020/1 skips our point 100.5 (the zone rule needs two non-points) and takes 100.0.
  // 2:5020/100.7 is on our node, so it takes 100.5. The point 2:463/1.9 takes 2:463/1.2 by node.
  // 2:999/1.1 matches nothing and takes the first address. Manager modes choose for the requester,
  // not the link.
  run().settings.addresses = {entry({2, 5020, 100, 5}), entry({2, 5020, 100, 0}),
                              entry({1, 1, 1, 0}), entry({2, 463, 1, 2})};
  configure("");
  static const struct {
    CreateMode mode;
    FtnAddress link, requester, expected;
  } kCases[] = {
      {CreateMode::kByPacket, {2, 5020, 1, 0}, {}, {2, 5020, 100, 0}},    // same zone
      {CreateMode::kByPacket, {2, 5020, 100, 7}, {}, {2, 5020, 100, 5}},  // a point on our node
      {CreateMode::kByPacket, {2, 463, 1, 9}, {}, {2, 463, 1, 2}},
      {CreateMode::kByPacket, {1, 5, 5, 0}, {}, {1, 1, 1, 0}},
      {CreateMode::kByPacket, {2, 999, 1, 1}, {}, {2, 5020, 100, 5}},  // none fits: the first
      {CreateMode::kPersonal, {1, 5, 5, 0}, {}, {1, 1, 1, 0}},
      {CreateMode::kByManagerPassThrough, {1, 5, 5, 0}, {2, 5020, 1, 0}, {2, 5020, 100, 0}},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(formatAddress(c.link));
    AreaCreation how;
    how.mode = c.mode;
    how.link = c.link;
    how.requester = c.requester;
    const CreatedArea created = createArea(run(), "AREA" + std::to_string(i++), how);
    EXPECT_EQ(c.expected, record(created).ownAddress.address);
  }
}

TEST_F(AutocreateTest, ModesDecideLinksPassThroughRingAndWhereTheLineGoes) {
  configure("DefaultArea DEFAULT x -$gA -$b40 -0\r\n");
  int closed = 0;
  AreaCreation how;
  how.closeTargetSlot = [&](RunState&) { ++closed; };

  // Personal ignores the template's "-0" and "-$b40" and subscribes nobody.
  how.mode = CreateMode::kPersonal;
  how.link = {2, 5020, 1, 0};
  const AreaEntry personal = record(createArea(run(), "personal", how));
  EXPECT_EQ(1, closed);
  EXPECT_TRUE(personal.links.empty());
  EXPECT_EQ(0u, personal.ringSize);
  EXPECT_EQ(0, personal.passThrough);

  // Both are subscribed, the uplink first, then the requester. The ring comes from the template.
  how.mode = CreateMode::kByManagerPassThrough;
  how.link = {2, 5020, 9, 0};       // the uplink
  how.requester = {2, 5020, 1, 0};  // the link that asked
  const AreaEntry forwarded = record(createArea(run(), "forwarded", how));
  EXPECT_EQ(1, forwarded.passThrough);
  EXPECT_EQ(40u, forwarded.ringSize);
  ASSERT_EQ(2u, forwarded.links.size());
  EXPECT_EQ((FtnAddress{2, 5020, 9, 0}), forwarded.links[0].address);
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), forwarded.links[1].address);

  const std::string areaFile = fileText("quendal.cfg");
  EXPECT_NE(std::string::npos, areaFile.find("EchoArea   PERSONAL "));
  EXPECT_NE(std::string::npos, areaFile.find("EchoArea   FORWARDED "));

  // kByManager hands the line to the Echo Manager's file.
  const fs::path managerPath = dir_ / "manager.$$$";
  FileHandle manager = openCreate(run(), managerPath.string(), platform::Share::kSharedRead);
  // The line goes only to managerOutput, so the area file must stay byte for byte as it was.
  how.mode = CreateMode::kByManager;
  how.managerOutput = &manager;
  const AreaEntry requested = record(createArea(run(), "requested", how));
  manager.reset();
  EXPECT_EQ(1, requested.passThrough);  // from the template
  EXPECT_EQ(0u, readFileBytes(managerPath).find("EchoArea   REQUESTED "));
  EXPECT_EQ(areaFile, fileText("quendal.cfg"));
  // closeTargetSlot runs once for each of the three creations.
  EXPECT_EQ(3, closed);
}

TEST_F(AutocreateTest, ReportFileAndLogNameWhoCreatedTheArea) {
  static const struct {
    CreateMode mode;
    uint16_t commandMask;
    // The pre-written line shows that the report is appended to, not replaced. kCmdBad switches
    // the packet wording. The manager modes name neither link.
    const char* line;  // nullptr: logged, not reported
  } kCases[] = {
      {CreateMode::kByPacket, kCmdIn, "Echo Area NEW created by node 2:5020/1.0"},
      {CreateMode::kByPacket, kCmdBad, "Echo Area NEW created from BadArea"},
      {CreateMode::kPersonal, kCmdIn, nullptr},
      {CreateMode::kByManager, kCmdServ, "Echo Area NEW created by Echo Manager"},
      {CreateMode::kByManagerPassThrough, kCmdServ, "Echo Area NEW created by Echo Manager"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(i);
    fresh("_" + std::to_string(i++));
    configure("");
    run().commandMask = c.commandMask;
    writeFileBytes(dir_ / "crtreprt.$$$", "Echo Area OLD created by node 2:5020/3.0\r\n");
    AreaCreation how;
    how.mode = c.mode;
    how.link = {2, 5020, 1, 0};
    how.requester = {2, 5020, 2, 0};
    createArea(run(), "new", how);
    const std::string report = fileText("crtreprt.$$$");
    const std::string log = fileText("quendal.log");
    if (c.line) {
      EXPECT_EQ("Echo Area OLD created by node 2:5020/3.0\r\n" + std::string(c.line) + "\r\n",
                report);
      EXPECT_NE(std::string::npos, log.find(c.line));
    } else {
      EXPECT_EQ("Echo Area OLD created by node 2:5020/3.0\r\n", report);
      EXPECT_NE(std::string::npos, log.find("Echo Area NEW created as personal area"));
    }
  }
}

// openCreate makes the report when it is missing.
TEST_F(AutocreateTest, MissingReportFileIsCreated) {
  configure("");
  create("X");
  EXPECT_EQ("Echo Area X created by node 2:5020/1.0\r\n", fileText("crtreprt.$$$"));
}

TEST_F(AutocreateTest, SelectionFormTakesThePacketOrigin) {
  configure("");
  run().messages.packetOrigin = {2, 5020, 7, 0};
  // Index 0: the selection form takes run.messages.packetOrigin as the link and subscribes it.
  const int position = createAreaForSelection(run(), "from.toss", CreateMode::kByPacket);
  ASSERT_EQ(0, position);
  const AreaEntry area = readAreaRecord(run(), areaIndexAt(run().areas, 0).recordOffset);
  ASSERT_EQ(1u, area.links.size());
  EXPECT_EQ((FtnAddress{2, 5020, 7, 0}), area.links[0].address);
  EXPECT_EQ("Echo Area FROM.TOSS created by node 2:5020/7.0\r\n", fileText("crtreprt.$$$"));
  EXPECT_EQ(1, createAreaForSelection(run(), "personal", CreateMode::kPersonal));
  EXPECT_TRUE(readAreaRecord(run(), areaIndexAt(run().areas, 1).recordOffset).links.empty());
  // A lone double quote fails tagFitsAreaLine, so the result is -1.
  EXPECT_EQ(-1, createAreaForSelection(run(), "\"", CreateMode::kByPacket));
}

TEST_F(AutocreateTest, ClearedPacketOriginIsNotSubscribed) {
  run().commandMask = kCmdBad;  // the bad-area retoss clears the origin
  configure("Link 2:5020/2 ! $A\r\nDefaultArea DEFAULT x -$gA\r\n");
  // subscribe skips a zero-zone link, leaving only the auto-subscribed 2:5020/2.
  const AreaEntry area = record(create("X", FtnAddress{}));
  ASSERT_EQ(1u, area.links.size());
  EXPECT_EQ((FtnAddress{2, 5020, 2, 0}), area.links[0].address);
}

TEST_F(AutocreateTest, AreaListGetsTheTemplateLine) {
  const std::string list = (dir_ / "areas.lst").string();
  // A new area has no description of its own, so both description fields take the run's default
  // text.
  configure("MakeAreaList " + list + " \"@K|@T|@P|@Y|@G|@A|@D|@O|@F|@@\"\r\n" +
            "DefaultArea DEFAULT x -$gC\r\n");
  create("new");
  EXPECT_EQ("EchoArea |NEW|" + echo_ +
                "auto0000|-$|C|2:5020/100.0|\"Description not available\"|"
                "\"Description not available\"|auto0000|@\r\n",
            readFileBytes(list));
}

// A pass-through area is listed only with AreaListShowAll. EchoOnlyAreaList never hides a new
// area, since every created area has the echo kind.
TEST_F(AutocreateTest, AreaListSkipsPassThroughUnlessShowAll) {
  static const struct {
    bool passThrough, showAll, echoOnly;
    bool listed;
  } kCases[] = {
      {false, false, false, true},
      {true, false, false, false},
      {true, true, false, true},
      {false, false, true, true},  // a new area is an echo area
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(i);
    fresh("_" + std::to_string(i++));
    const std::string list = (dir_ / "areas.lst").string();
    configure(
        "MakeAreaList " + list + " @T\r\n" + (c.passThrough ? "DefaultArea DEFAULT x -0\r\n" : "") +
        (c.showAll ? "AreaListShowAll\r\n" : "") + (c.echoOnly ? "EchoOnlyAreaList\r\n" : ""));
    create("new");
    EXPECT_EQ(c.listed ? "NEW\r\n" : "", readFileBytes(list));
  }
}

TEST_F(AutocreateTest, MissingAreaListIsOnlyAWarning) {
  const std::string list = (dir_ / "areas.lst").string();
  configure("MakeAreaList " + list + " @T\r\n");
  // Removing the list after configure makes openFile fail; creation still succeeds with only a
  // console warning, and the list is not recreated.
  fs::remove(list);
  const CreatedArea created = create("new");
  EXPECT_TRUE(created.created);
  EXPECT_NE(std::string::npos, console().find("\r\nWARNING! Can't open AreaList " + list + "\r\n"));
  EXPECT_FALSE(fs::exists(list));
}

TEST_F(AutocreateTest, ExistingTagIsReturnedWithoutCreatingAgain) {
  configure("EchoArea SOME.AREA " + echo_ + "some\r\n");
  // The tag is compared ignoring case. The existing area is returned, and nothing is written to
  // the area file.
  const CreatedArea found = create("some.area");
  EXPECT_EQ(0, found.index);
  EXPECT_FALSE(found.created);
  EXPECT_EQ(1u, run().areas.areaCount);
  EXPECT_FALSE(fs::exists(dir_ / "quendal.cfg"));
}

// Traces: "../../ETC/PASSWD" becomes ".._.._ETC_PASSWD"; safeName then turns the two leading dots
// into "__". "NUL" and "COM1" lose the last character of the stem, keeping the length; "CONSOLE"
// is no device name. A control character, tab or CR ends the tag, and 100 letters stop at 59. An
// empty tag, a high-bit byte, a quote or a leading ";" creates nothing.
TEST_F(AutocreateTest, HostileTagsNeverNameAPathOutsideEchoPath) {
  const std::string longTag(59, 'A');
  const struct {
    std::string tag;
    bool created;
    std::string areaTag, name;
  } kCases[] = {
      {"../../etc/passwd", true, "../../ETC/PASSWD", "___.._ETC_PASSWD"},
      {"..", true, "..", "__"},
      {".", true, ".", "_"},
      {"trailing.", true, "TRAILING.", "TRAILING_"},
      {"C:\\WINDOWS\\SYSTEM32", true, "C:\\WINDOWS\\SYSTEM32", "C__WINDOWS_SYSTEM32"},
      {"nul", true, "NUL", "NU_"},
      {"com1.x", true, "COM1.X", "COM_.X"},
      {"lpt9", true, "LPT9", "LPT_"},
      {"console", true, "CONSOLE", "CONSOLE"},
      {"a\x01../b", true, "A", "A"},
      {"tab\there", true, "TAB", "TAB"},
      {"cr\r\nLink 2:1/1 #pw", true, "CR", "CR"},
      {std::string(100, 'a'), true, longTag, longTag},
      {"x\"y", false, "", ""},
      {";comment", false, "", ""},
      {"", false, "", ""},
      {"\x01x", false, "", ""},
      {"\xc0\xc1", false, "", ""},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(i);
    fresh("_" + std::to_string(i++));
    run().areas.LongAreaPath = true;
    configure("");
    const CreatedArea created = create(c.tag);
    if (!c.created) {
      EXPECT_EQ(-1, created.index);
      EXPECT_EQ(0u, run().areas.areaCount);
      EXPECT_FALSE(fs::exists(dir_ / "quendal.cfg"));
      EXPECT_FALSE(fs::exists(dir_ / "crtreprt.$$$"));
      continue;
    }
    const AreaEntry area = record(created);
    EXPECT_EQ(c.areaTag, area.tag);
    EXPECT_EQ(echo_ + c.name, area.path);
    const std::string name = area.path.substr(echo_.size());
    EXPECT_EQ(std::string::npos, name.find_first_of("/\\:"));
    // The line gives the tag back as one token.
    const std::string line = fileText("quendal.cfg");
    EXPECT_EQ(0u, line.find("EchoArea   " + c.areaTag + " " + area.path + " -$ "));
    // Exactly one CR LF at the end: no part of the tag could start a second configuration line.
    EXPECT_EQ(line.size() - 2, line.find("\r\n"));
  }
}

}  // namespace
}  // namespace quendal
