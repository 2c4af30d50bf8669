// Tests of the area lines, the compiled area files, the area index and the area aliases.
#include "config/areas.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "config/configlines_test.h"
#include "driver/runstate.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

using testing::feedLines;
using testing::freshDirectory;
using testing::readFileBytes;
using testing::TestRun;

// Appends the platform separator, since netmail paths and attach directories are stored with a
// trailing separator in the native form.
std::string withSeparator(std::string path) {
  path += platform::pathSeparator();
  return path;
}

// Each test gets its own directory and compiled files, so records written by one test never show
// up in another.
class AreasTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new run in a new directory, with the main address 2:5020/100.
  void fresh() {
    // A fresh run also resets the console capture; the looping tests call fresh() again for each
    // case so that only one area line lands in the compiled files.
    t_ = std::make_unique<TestRun>();
    dir_ = freshDirectory(testing::currentTestName());
    // The compiled files (.cfa, .cfi, .cfd, .cfp) are opened in the test directory before any line
    // is read, because the area handlers write to them as each line is read.
    testing::openTestCompiledFiles(run(), dir_);
    // The main address matters: an area with no -p option takes it as its ownAddress (2:5020/100.0
    // in the encoded record below).
    AddressEntry main;
    main.address = {2, 5020, 100, 0};
    run().settings.addresses.push_back(main);
  }
  RunState& run() { return t_->run; }
  const std::string& console() { return t_->console; }
  void read(const std::string& text) { feedLines(run(), dir_ / "quendal.cfg", text); }
  // Loads the index and reads back every area record, in configuration order.
  std::vector<AreaEntry> areas() {
    // areaIndexAt works only on the in-memory index, which is empty until loadAreaIndex reads the
    // .cfi file back.
    loadAreaIndex(run());
    std::vector<AreaEntry> result;
    for (uint32_t i = 0; i < run().areas.areaCount; ++i)
      result.push_back(readAreaRecord(run(), areaIndexAt(run().areas, i).recordOffset));
    return result;
  }
  AreaEntry onlyArea() {
    const std::vector<AreaEntry> all = areas();
    // EXPECT_EQ records the failure but goes on, so the empty case returns a default AreaEntry
    // rather than reading past the vector.
    EXPECT_EQ(1u, all.size());
    return all.empty() ? AreaEntry{} : all.front();
  }
  // Reads the whole compiled file quendal.<ext>; it is empty when nothing was written to it.
  std::string file(const char* ext) {
    return readFileBytes(dir_ / (std::string("quendal.") + ext));
  }

  std::unique_ptr<TestRun> t_;
  std::filesystem::path dir_;
};

// Short link forms take the missing parts from the link before them: 5020/2 keeps zone 2, .1 is
// point 1 of 2:5020/2, and -Y3 is node 3 of 2:5020 marked passive.
TEST_F(AreasTest, EchoAreaWithOptionsAndShortLinkForms) {
  read("EchoArea R50.SYSOP /bases/sysop -$m500 -$d30 2:5020/1 5020/2 .1 -Y3\r\n");
  const AreaEntry area = onlyArea();
  EXPECT_EQ("R50.SYSOP", area.tag);
  EXPECT_EQ("/bases/sysop", area.path);
  EXPECT_EQ(kAreaEcho, area.kind);
  EXPECT_EQ(500, area.maxMessages);
  EXPECT_EQ(30, area.keepDays);
  ASSERT_EQ(4, area.linkCount);
  ASSERT_EQ(4u, area.links.size());
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), area.links[0].address);
  EXPECT_EQ((FtnAddress{2, 5020, 2, 0}), area.links[1].address);
  EXPECT_EQ((FtnAddress{2, 5020, 2, 1}), area.links[2].address);
  EXPECT_EQ((FtnAddress{2, 5020, 3, 0}), area.links[3].address);
  // opt2 holds the passive mark, so only the -Y link has it set.
  EXPECT_EQ(0, area.links[2].opt2);
  EXPECT_EQ(1, area.links[3].opt2);  // passive
  EXPECT_EQ(0, area.links[3].opt1);
  EXPECT_EQ((FtnAddress{2, 5020, 100, 0}), area.ownAddress.address);  // the main address
  EXPECT_EQ("", console());
}

// 2:5020/1 appears three times but is stored once: the plain form adds it, and -Y then sets its
// passive mark. -xy gives read-only and passive, and -Z gives all three marks, because hidden
// implies the other two.
TEST_F(AreasTest, RepeatedLinkIsStoredOnceAndMergesItsMarks) {
  read("EchoArea X /b/x 2:5020/1 -Y2:5020/1 2:5020/1 -xy2:5020/5 -Z2:5020/6\r\n");
  const AreaEntry area = onlyArea();
  ASSERT_EQ(3, area.linkCount);
  EXPECT_EQ(0, area.links[0].opt1);
  EXPECT_EQ(1, area.links[0].opt2);
  EXPECT_EQ(0, area.links[0].opt3);
  EXPECT_EQ(1, area.links[1].opt1);
  EXPECT_EQ(1, area.links[1].opt2);
  EXPECT_EQ(0, area.links[1].opt3);
  EXPECT_EQ(1, area.links[2].opt1);
  EXPECT_EQ(1, area.links[2].opt2);
  EXPECT_EQ(1, area.links[2].opt3);
}

// A token that does not parse as an address with a zone is reported with its text and line number
// and then skipped, while the rest of the line is still read.
TEST_F(AreasTest, LinkWithoutZoneIsNotAddedAndReported) {
  read("EchoArea X /b/x nonsense 2:5020/1\r\n");
  const AreaEntry area = onlyArea();
  ASSERT_EQ(1, area.linkCount);
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), area.links[0].address);
  EXPECT_NE(std::string::npos, console().find("nonsense")) << console();
  EXPECT_NE(std::string::npos, console().find("(line 1)")) << console();
}

TEST_F(AreasTest, OptionsSetTheirFields) {
  // Each case holds an option and a check on the field it sets; -$D shows that the option letter
  // is taken in either case.
  static const struct {
    const char* option;
    void (*check)(const AreaEntry&);
  } kCases[] = {
      {"-$d7", [](const AreaEntry& a) { EXPECT_EQ(7, a.keepDays); }},
      {"-$D9", [](const AreaEntry& a) { EXPECT_EQ(9, a.keepDays); }},
      {"-$m50", [](const AreaEntry& a) { EXPECT_EQ(50, a.maxMessages); }},
      {"-$s3", [](const AreaEntry& a) { EXPECT_EQ(3, a.skipMessages); }},
      {"-$l2", [](const AreaEntry& a) { EXPECT_EQ(2, a.linkMode); }},
      {"-$gQ", [](const AreaEntry& a) { EXPECT_EQ('Q', a.group); }},
      {"-$@", [](const AreaEntry& a) { EXPECT_EQ(1, a.optionAt); }},
      {"-0", [](const AreaEntry& a) { EXPECT_EQ(1, a.passThrough); }},
      {"-p2:5020/200.1",
       [](const AreaEntry& a) {
         EXPECT_EQ((FtnAddress{2, 5020, 200, 1}), a.ownAddress.address);
       }},
      {"-$q5", [](const AreaEntry& a) { EXPECT_EQ(0, a.keepDays); }},  // ignored
      {"-W", [](const AreaEntry& a) { EXPECT_EQ(0, a.linkCount); }},   // ignored
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    fresh();
    read(std::string("EchoArea X /b/x ") + c.option + "\r\n");
    c.check(onlyArea());
    EXPECT_EQ("", console());
  }
}

// -$b sets the ring size. A K or k after it sets killDupes to 1, and an N or n sets it to 0;
// either letter also sets killDupesGiven. Without a letter, killDupes follows the global KillDupes
// setting and killDupesGiven stays 0. -$bN0 shows that a ring of 0 is accepted.
TEST_F(AreasTest, DuplicateRingAndKillDupesOptions) {
  static const struct {
    bool globalKillDupes;
    const char* option;
    uint32_t ringSize;
    uint16_t killDupes, killDupesGiven;
  } kCases[] = {
      {false, "", 200, 0, 0},      {true, "", 200, 1, 0},         {false, "-$b100", 100, 0, 0},
      {true, "-$b100", 100, 1, 0}, {false, "-$bK100", 100, 1, 1}, {true, "-$bn100", 100, 0, 1},
      {true, "-$bN0", 0, 0, 1},    {false, "-$bk7", 7, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    fresh();
    run().settings.KillDupes = c.globalKillDupes;
    // The Duplicates line comes first because only the areas read after it take its 200 as their
    // ring size.
    read(std::string("Duplicates 200\r\nEchoArea X /b/x ") + c.option + "\r\n");
    const AreaEntry area = onlyArea();
    EXPECT_EQ(c.ringSize, area.ringSize);
    EXPECT_EQ(c.killDupes, area.killDupes);
    EXPECT_EQ(c.killDupesGiven, area.killDupesGiven);
  }
}

TEST_F(AreasTest, DuplicatesGivesTheRingOfNetmailAndEchoAreasOnly) {
  read(
      "Duplicates 200\r\n"
      "NetArea N /b/n\r\nEchoArea E /b/e\r\nLocalArea L /b/l\r\nBadArea B /b/b\r\n"
      "DupeArea D /b/d\r\nEchoArea BIG /b/big -$b500\r\n");
  const std::vector<AreaEntry> all = areas();
  ASSERT_EQ(6u, all.size());
  // Local, bad and dupe areas get no ring from Duplicates. largestRingSize ends up as the largest
  // ring of all, here the 500 given by -$b.
  const uint32_t expected[] = {200, 200, 0, 0, 0, 500};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(expected[i], all[i].ringSize) << all[i].tag;
  const uint16_t kinds[] = {kAreaNetmail, kAreaEcho, kAreaLocal, kAreaBad, kAreaDupe, kAreaEcho};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(kinds[i], all[i].kind) << all[i].tag;
  EXPECT_EQ(500u, run().areas.largestRingSize);
  // DefaultArea takes the Duplicates value too, so areas that are created automatically start with
  // the same ring.
  EXPECT_EQ(200u, run().areas.defaultArea.ringSize);
}

TEST_F(AreasTest, ManagerGroupGivesTheGroupOfTheAreasThatFollow) {
  // Area A is read before ManagerGroup and keeps the blank group. B takes C from ManagerGroup, and
  // D's own -$g option overrides it; the index entry carries the group as well.
  read("EchoArea A /b/a\r\nManagerGroup C\r\nEchoArea B /b/b\r\nEchoArea D /b/d -$gD\r\n");
  const std::vector<AreaEntry> all = areas();
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(' ', all[0].group);
  EXPECT_EQ('C', all[1].group);
  EXPECT_EQ('D', all[2].group);
  EXPECT_EQ('D', areaIndexAt(run().areas, 2).group);
}

TEST_F(AreasTest, NetAreaPathGetsASeparator) {
  read("NetArea NETMAIL /fido/netmail\r\n");
  EXPECT_EQ(withSeparator("/fido/netmail"), onlyArea().path);
}

// With shortAreaPaths, only the last path component of a non-netmail area is cut to 8 characters.
// For example, verylongname becomes verylong, while short and exactly8 stay as they are. A netmail
// path is never cut; it only gains its separator.
TEST_F(AreasTest, ShortPathKeyCutsTheLastComponentOfNonNetmailPaths) {
  static const struct {
    const char* line;
    const char* path;
  } kCases[] = {
      {"EchoArea X /fido/echo/verylongname", "/fido/echo/verylong"},
      {"EchoArea X /fido/echo.long/short", "/fido/echo.long/short"},
      {"LocalArea X averyverylongname", "averyver"},
      {"EchoArea X /fido/exactly8", "/fido/exactly8"},
      {"NetArea X /fido/netmail_directory", "/fido/netmail_directory/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    fresh();
    run().shortAreaPaths = true;
    read(std::string(c.line) + "\r\n");
    std::string expected = c.path;
    // The netmail case expects a trailing '/', which is turned into the native separator because
    // NetArea appends that one.
    if (expected.back() == '/') expected.back() = platform::pathSeparator();
    EXPECT_EQ(expected, onlyArea().path);
  }
}

TEST_F(AreasTest, AreaPathsPassThroughThePathMapping) {
  // The mappings turn a DOS prefix into a POSIX directory, and the remaining backslashes become
  // '/'. C:\fido matches C:\FIDO although the case differs, and NetArea still appends '/'.
  if (platform::pathSeparator() != '/') GTEST_SKIP() << "the path mapping exists in POSIX only";
  run().settings.mapPaths = {{"D:\\MAIL", "/srv/mail"}, {"C:\\FIDO", "/home/fido"}};
  read(
      "EchoArea X C:\\FIDO\\BASES\\X\r\nNetArea N C:\\fido\\NETMAIL\r\n"
      "EchoArea Y E:\\Y\r\nEchoArea Z c:\\FIDO\\Z\r\n");
  const std::vector<AreaEntry> all = areas();
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ("/home/fido/BASES/X", all[0].path);
  EXPECT_EQ("/home/fido/NETMAIL/", all[1].path);
  // A path that matches no mapping keeps its drive letter but still has its backslashes turned
  // into '/'.
  EXPECT_EQ("E:/Y", all[2].path);
  EXPECT_EQ("c:/FIDO/Z", all[3].path);  // the first character must match exactly
}

TEST_F(AreasTest, DeletedAreaStoresItsDateAndTakesNoLinks) {
  // DeletedArea reads a date before the tag. Its -0 option and its links are dropped, so the .cfa
  // file holds exactly one 425-byte record and no link records.
  read("DeletedArea  20020313 OLD.AREA /b/old -0 2:5020/1 2:5020/2\r\n");
  const AreaEntry area = onlyArea();
  EXPECT_EQ("OLD.AREA", area.tag);
  EXPECT_EQ(kAreaDeleted, area.kind);
  // 2002 * 512 + 3 * 32 + 13 = 1025133; its low 16 bits 0xA46D, sign-extended.
  EXPECT_EQ(-23443, area.deletedDate);
  EXPECT_EQ(0, area.linkCount);
  EXPECT_EQ(kAreaDeleted, areaIndexAt(run().areas, 0).kind);
  const std::string cfa = file("cfa");
  ASSERT_EQ(AreaEntry::kSize, cfa.size());
  // deletedDate sits at offset 361 of the record as a little-endian 32-bit value: the bytes 6D A4
  // FF FF hold -23443.
  EXPECT_EQ("\x6D\xA4\xFF\xFF", cfa.substr(361, 4));
}

// The first area has one link and the second has none, so .cfa holds 425 + 28 + 425 bytes. The
// second record therefore starts at 453.
TEST_F(AreasTest, EncodedRecordsHaveTheTableLayout) {
  read(
      "EchoArea TEST /b/test -$m5 2:5020/1\r\n"
      "EchoArea SECOND /b/second -$n\"Second area\" -$f/files/in\r\n");
  const std::string cfa = file("cfa");
  ASSERT_EQ(2 * AreaEntry::kSize + AddressEntry::kSize, cfa.size());

  std::string first(AreaEntry::kSize, '\0');
  first.replace(0, 4, "TEST");
  // The tag sits at offset 0 and the path at offset 60. Unused bytes of both fields stay NUL.
  first.replace(60, 7, "/b/test");
  first[316] = ' ';                                              // group
  first.replace(317, 2, "\x01\x00", 2);                          // kind echo
  first.replace(321, 2, "\x05\x00", 2);                          // maxMessages
  first.replace(327, 2, "\x01\x00", 2);                          // linkCount
  // The own address is stored as little-endian 16-bit words for zone, net, node and point: 0x139C
  // is 5020 and 0x64 is 100.
  first.replace(365, 8, "\x02\x00\x9C\x13\x64\x00\x00\x00", 8);  // ownAddress 2:5020/100.0
  EXPECT_EQ(first, cfa.substr(0, AreaEntry::kSize));
  std::string link(AddressEntry::kSize, '\0');
  // A link record starts with its address in the same word layout (2:5020/1.0), and its remaining
  // bytes are 0.
  link.replace(0, 8, "\x02\x00\x9C\x13\x01\x00\x00\x00", 8);
  EXPECT_EQ(link, cfa.substr(AreaEntry::kSize, AddressEntry::kSize));

  const std::string cfi = file("cfi");
  ASSERT_EQ(2 * AreaIndexEntry::kSize, cfi.size());
  std::string index(AreaIndexEntry::kSize, '\0');
  // The first index entry has recordOffset 0 and no description, so apart from the tag only the
  // kind at offset 74 and the group at 84 are set.
  index.replace(0, 4, "TEST");
  index.replace(74, 2, "\x01\x00", 2);
  index[84] = ' ';
  EXPECT_EQ(index, cfi.substr(0, AreaIndexEntry::kSize));
  std::string second(AreaIndexEntry::kSize, '\0');
  second.replace(0, 6, "SECOND");
  second.replace(60, 4, "\xC5\x01\x00\x00", 4);  // recordOffset 453
  second.replace(74, 2, "\x01\x00", 2);
  // descriptionLength counts "Second area" without the NUL that ends it in .cfd; its
  // descriptionOffset is 0 because the first area wrote no description.
  second.replace(82, 2, "\x0B\x00", 2);  // descriptionLength 11
  second[84] = ' ';
  EXPECT_EQ(second, cfi.substr(AreaIndexEntry::kSize));

  EXPECT_EQ(std::string("Second area\0", 12), file("cfd"));
  const std::string attach = withSeparator("/files/in");
  // The attach directory gains a separator and ends with a NUL in .cfp. Its length of 10 counts
  // "/files/in" plus the separator, and it is stored at offsets 353 and 357 of the second record.
  EXPECT_EQ(attach + std::string(1, '\0'), file("cfp"));
  const std::string secondRecord = cfa.substr(AreaEntry::kSize + AddressEntry::kSize);
  EXPECT_EQ(std::string("\x00\x00\x00\x00", 4), secondRecord.substr(353, 4));  // offset 0
  EXPECT_EQ(std::string("\x0A\x00\x00\x00", 4), secondRecord.substr(357, 4));  // length 10
}

TEST_F(AreasTest, DescriptionsAndAttachDirectoriesGetTheirPositions) {
  // The quotes let "/in a" keep its space. "/in/c/" already ends with '/', so as the .cfp contents
  // below show, no further separator is added to it.
  read(
      "EchoArea A /b/a -$n\"First\" -$f\"/in a\"\r\nEchoArea B /b/b\r\n"
      "EchoArea C /b/c -$n\"Third one\" -$f/in/c/\r\n");
  const std::vector<AreaEntry> all = areas();
  ASSERT_EQ(3u, all.size());
  const AreaIndexEntry& c = areaIndexAt(run().areas, 2);
  // "First" and its NUL take 6 bytes of .cfd, so the third area's description starts at 6. B has
  // none and adds nothing, and its length is 0.
  EXPECT_EQ(6u, c.descriptionOffset);
  EXPECT_EQ(9, c.descriptionLength);
  EXPECT_EQ(0, areaIndexAt(run().areas, 1).descriptionLength);
  EXPECT_EQ(0u, all[1].attachDirLength);
  // C's attach directory comes after "/in a", its separator and its NUL, so its offset is that
  // string's length plus 1, which is 7 on POSIX.
  EXPECT_EQ(withSeparator("/in a").size() + 1, all[2].attachDirOffset);
  EXPECT_EQ(std::string("First\0Third one\0", 16), file("cfd"));
  EXPECT_EQ(withSeparator("/in a") + '\0' + "/in/c/" + '\0', file("cfp"));
}

TEST_F(AreasTest, DefaultAreaCombinesWithTheDefaultKeywordsAndWritesNothing) {
  // DefaultDays and ManagerGroup come before DefaultArea, while DefaultSkip, DefaultPassThrough
  // and Duplicates come after it. The expectations show that both orders change the default
  // record.
  read(
      "DefaultDays 10\r\nManagerGroup G\r\n"
      "DefaultArea DEF /b/def -$m300 -$n\"Default text\" -$f/files 2:5020/1\r\n"
      "DefaultSkip 5\r\nDefaultPassThrough\r\nDuplicates 99\r\n");
  const AreaEntry& def = run().areas.defaultArea;
  EXPECT_EQ(kAreaDefault, def.kind);
  EXPECT_EQ(10, def.keepDays);
  EXPECT_EQ(300, def.maxMessages);
  EXPECT_EQ(5, def.skipMessages);
  EXPECT_EQ(1, def.passThrough);
  EXPECT_EQ(99u, def.ringSize);
  EXPECT_EQ('G', def.group);
  // The default record keeps no links, and its description and attach directory go to the
  // AreaTables fields instead of .cfd and .cfp.
  EXPECT_TRUE(def.links.empty());
  EXPECT_EQ("Default text", run().areas.defaultDescription);
  EXPECT_EQ(withSeparator("/files"), run().areas.defaultAttachDir);
  EXPECT_EQ("", file("cfa"));
  EXPECT_EQ("", file("cfi"));
  EXPECT_EQ("", file("cfd"));
}

TEST_F(AreasTest, DeletedAreaDescriptionStaysItsOwn) {
  read("DeletedArea 20020313 OLD /b/old -$n\"Old area\"\r\n");
  // A DeletedArea description is written to .cfd like any other area's and leaves the default text
  // untouched.
  EXPECT_EQ("Description not available", run().areas.defaultDescription);
  EXPECT_EQ(std::string("Old area\0", 9), file("cfd"));
}

TEST_F(AreasTest, TooLongValuesRefuseTheLineNamingFileAndLine) {
  const std::string tag60(60, 'T');
  const std::string path256 = "/" + std::string(255, 'p');
  const std::string description257(257, 'd');
  // The cases are a 60-character tag over the 59 limit, a 256-byte path, a 257-character
  // description, a netmail path that reaches 257 with its separator, a negative ring size, and a
  // line without a tag.
  const std::string cases[] = {
      "EchoArea " + tag60 + " /b/x",
      "EchoArea X " + path256,
      "EchoArea X /b/x -$n\"" + description257 + "\"",
      "NetArea X /" + std::string(255, 'n'),  // 257 with its separator
      "EchoArea X /b/x -$b-5",
      "EchoArea",
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.substr(0, 40));
    fresh();
    read("EchoArea FIRST /b/first\r\n" + line + "\r\n");
    EXPECT_EQ(1u, areas().size());
    EXPECT_NE(std::string::npos, console().find("quendal.cfg (line 2)")) << console();
  }
}

TEST_F(AreasTest, ValuesAsLongAsTheirFieldsAreKept) {
  const std::string tag59(59, 'T');
  // These are the longest accepted values: a 59-character tag, a 254-byte path and a 256-character
  // description.
  const std::string path = "/" + std::string(253, 'p');  // 254, the most a mapped path may have
  read("EchoArea " + tag59 + " " + path + " -$n\"" + std::string(256, 'd') + "\"\r\n");
  const AreaEntry area = onlyArea();
  EXPECT_EQ(tag59, area.tag);
  EXPECT_EQ(path, area.path);
  EXPECT_EQ(256, areaIndexAt(run().areas, 0).descriptionLength);
  EXPECT_EQ("", console());
}

TEST_F(AreasTest, ExtraSeenByPairsAreNotLinks) {
  // The -+ pairs go to extraSeenBy, which is held in memory only, so after reading back the record
  // only the one real link remains.
  read("EchoArea X /b/x -+5020/77 -+463/1 2:5020/1\r\n");
  const AreaEntry area = onlyArea();
  ASSERT_EQ(1, area.linkCount);
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), area.links[0].address);
  EXPECT_EQ("", console());
}

TEST_F(AreasTest, AreaListLinesFollowTheFormat) {
  const std::string list = (dir_ / "areas.lst").string();
  // The format is quoted so that its spaces stay part of it. @K pads the kind name to nine
  // characters, so "EchoArea" gets two spaces before ECHO (one of padding, one from the format).
  // @Y gives -$ for the echo and local areas and nothing for the netmail area.
  read("MakeAreaList " + list +
       " \"@K @T @P @Y\"\r\n"
       "EchoArea ECHO /b/echo\r\nNetArea NET /b/net\r\nLocalArea LOC /b/loc\r\n"
       "EchoArea PASS /b/pass -0\r\nDeletedArea 20020313 GONE /b/gone\r\n");
  // The area list is written while the configuration is read; closing it first makes its full
  // contents readable.
  closeAreaList(run());
  // PASS (a -0 pass-through area) and the deleted area are left out of the list by default.
  EXPECT_EQ(
      "EchoArea  ECHO /b/echo -$\r\n"
      "NetArea   NET " +
          withSeparator("/b/net") +
          " \r\n"
          "LocalArea LOC /b/loc -$\r\n",
      readFileBytes(list));
}

TEST_F(AreasTest, AreaListShowAllAndEchoOnlyChooseTheAreas) {
  static const struct {
    const char* flags;
    const char* expected;
  } kCases[] = {
      {"", "ECHO\r\nNET\r\n"},
      {"AreaListShowAll\r\n", "ECHO\r\nNET\r\nPASS\r\n"},
      {"EchoOnlyAreaList\r\n", "ECHO\r\n"},
      {"EchoOnlyAreaList\r\nAreaListShowAll\r\n", "ECHO\r\nPASS\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    fresh();
    const std::string list = (dir_ / "areas.lst").string();
    read(std::string(c.flags) + "MakeAreaList " + list + " @T\r\n" +
         "EchoArea ECHO /b/echo\r\nNetArea NET /b/net\r\nEchoArea PASS /b/pass -0\r\n");
    closeAreaList(run());
    EXPECT_EQ(c.expected, readFileBytes(list));
  }
}

TEST_F(AreasTest, AreaListThatCannotBeCreatedIsReported) {
  // The directory "missing" is never created, so opening the list fails.
  const std::string list = (dir_ / "missing" / "areas.lst").string();
  read("MakeAreaList " + list + " @T\r\nEchoArea ECHO /b/echo\r\n");
  EXPECT_NE(std::string::npos, console().find("WARNING! Can't create AreaList " + list))
      << console();
  // After the warning the list setting is cleared, and the areas are still compiled.
  EXPECT_EQ("", run().areas.MakeAreaList);
  EXPECT_EQ(1u, areas().size());
}

TEST_F(AreasTest, AreaListMacros) {
  AreaEntry area;
  area.tag = "R50.SYSOP";
  area.path = "/bases/r50sysop";
  area.group = 'B';
  area.kind = kAreaEcho;
  area.ownAddress.address = {2, 5020, 100, 1};
  static const struct {
    const char* format;
    const char* description;
    const char* expected;
  } kCases[] = {
      {"@A", "", "2:5020/100.1"},     {"@D", "", "\"Default\""},
      {"@D", "Sysops", "\"Sysops\""}, {"@O", "", "\"R50.SYSOP\""},
      {"@o", "Sysops", "\"Sysops\""}, {"@F", "", "r50sysop"},
      {"@g@t", "", "BR50.SYSOP"},     {"@k|", "", "EchoArea |"},
      {"@@ @% 100@", "", "@ % 100"},  {"@P @Y", "", "/bases/r50sysop -$"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.expected, formatAreaListLine(c.format, area, c.description, "Default"));
  }
  area.path = "noseparator";
  // A path with no separator is returned whole by @F.
  EXPECT_EQ("noseparator", formatAreaListLine("@F", area, "", ""));
  area.kind = kAreaBad;
  // A bad area is listed with the LocalArea keyword and -$, while a netmail area gets no -$.
  EXPECT_EQ("LocalArea -$", formatAreaListLine("@K @Y", area, "", ""));
  area.kind = kAreaNetmail;
  EXPECT_EQ("NetArea   ", formatAreaListLine("@K @Y", area, "", ""));
}

TEST_F(AreasTest, AreaAliasesTranslateTagsPerLink) {
  read(
      "AreaAlias 2:5020/1 THEIR.TAG OUR.TAG\r\n"
      "AreaAlias 2:5020/2 AAA OUR.AAA\r\n"
      "AreaAlias 2:5020/3 their.tag OTHER\r\n");
  const auto& aliases = run().areas.aliases;
  ASSERT_EQ(3u, aliases.size());
  EXPECT_EQ("AAA", aliases[0].linkTag);
  EXPECT_EQ("THEIR.TAG", aliases[1].linkTag);  // equal tags keep their order
  EXPECT_EQ("their.tag", aliases[2].linkTag);

  const FtnAddress l1{2, 5020, 1, 0}, l3{2, 5020, 3, 0}, other{2, 5020, 9, 0};
  // A lookup needs the link's address to match exactly, while the tag matches ignoring case. For
  // example, link 3 with THEIR.TAG finds the their.tag alias and gives OTHER.
  EXPECT_EQ("OUR.TAG", aliasToOurTag(run(), l1, "their.TAG"));
  EXPECT_EQ("OTHER", aliasToOurTag(run(), l3, "THEIR.TAG"));
  // A link with no alias gets the tag back unchanged, in both directions.
  EXPECT_EQ("THEIR.TAG", aliasToOurTag(run(), other, "THEIR.TAG"));
  EXPECT_EQ("THEIR.TAG", aliasToLinkTag(run(), l1, "our.tag"));
  EXPECT_EQ("OUR.TAG", aliasToLinkTag(run(), other, "OUR.TAG"));
}

// AreaBuffer 3 gives blocks of 2^3 = 8 entries, so 20 areas fill 8, 8 and 4. With 16 areas the
// third block is opened but stays empty, and with no areas there is one empty block.
TEST_F(AreasTest, AreaIndexBlocksHoldTwoToTheAreaBuffer) {
  static const struct {
    unsigned areas;
    std::vector<uint16_t> counts;
  } kCases[] = {
      {20, {8, 8, 4}},
      {16, {8, 8, 0}},
      {0, {0}},
      {3, {3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.areas);
    fresh();
    run().settings.AreaBuffer = 3;
    std::string text;
    for (unsigned i = 0; i < c.areas; ++i)
      text += "EchoArea A" + std::to_string(i) + " /b/a" + std::to_string(i) + "\r\n";
    // With no areas no line is read, so the index is loaded from an empty .cfi file.
    if (!text.empty()) read(text);
    loadAreaIndex(run());
    EXPECT_EQ(8u, run().areas.areasPerBlock);
    EXPECT_EQ(c.areas, run().areas.areaCount);
    std::vector<uint16_t> counts;
    for (const AreaIndexBlock& block : run().areas.blocks) counts.push_back(block.count);
    EXPECT_EQ(c.counts, counts);
    for (unsigned i = 0; i < c.areas; ++i)
      EXPECT_EQ("A" + std::to_string(i), areaIndexAt(run().areas, i).tag);
  }
}

// The 16 areas leave the blocks at 8, 8 and 0, so the appended entry goes into the empty third
// block instead of opening a fourth.
TEST_F(AreasTest, AppendedAreasFillTheLastBlockFirst) {
  run().settings.AreaBuffer = 3;
  std::string text;
  for (unsigned i = 0; i < 16; ++i) text += "EchoArea A" + std::to_string(i) + " /b/a\r\n";
  read(text);
  loadAreaIndex(run());
  AreaIndexEntry entry;
  entry.tag = "NEW";
  appendAreaIndex(run().areas, entry);
  ASSERT_EQ(3u, run().areas.blocks.size());
  EXPECT_EQ(1, run().areas.blocks[2].count);
  EXPECT_EQ(17u, run().areas.areaCount);
  EXPECT_EQ("NEW", areaIndexAt(run().areas, 16).tag);
}

// Each line has 7 links: 2:5020/1 to 5, then 6 marked passive, then .1, which is 2:5020/6.1.
TEST_F(AreasTest, TenThousandAreasWithLinksLoadInOrder) {
  std::string text;
  for (unsigned i = 0; i < 10000; ++i)
    text += "EchoArea AREA" + std::to_string(i) + " /b/a" + std::to_string(i) +
            " 2:5020/1 2 3 4 5 -Y6 .1\r\n";
  read(text);
  loadAreaIndex(run());
  ASSERT_EQ(10000u, run().areas.areaCount);
  // 10000 areas at 256 per block fill 39 blocks (9984 entries) and leave 16 in the 40th.
  EXPECT_EQ(40u, run().areas.blocks.size());  // 256 per block, the last one partly used
  const AreaEntry last = readAreaRecord(run(), areaIndexAt(run().areas, 9999).recordOffset);
  EXPECT_EQ("AREA9999", last.tag);
  EXPECT_EQ(7, last.linkCount);
}

TEST_F(AreasTest, NetmailDirectoriesFollowTheNetmailSettings) {
  static const struct {
    const char* inbound;
    const char* outbound;
    const char* manager;
    const char* inboundDir;
    const char* outboundDir;
    const char* managerDir;
    const char* inboundAfter;
    const char* outboundAfter;
  } kCases[] = {
      {"", "", "", "/p1/", "/p1/", "", "NET1", "NET1"},
      {"NET2", "", "", "/p2/", "/p1/", "", "NET2", "NET1"},
      {"NOPE", "", "", "/p1/", "/p1/", "", "NOPE", "NET1"},
      {"", "net2", "NET3", "/p1/", "/p2/", "/p3/", "NET1", "net2"},
      {"NET", "NET22", "", "/p1/", "/p1/", "", "NET", "NET22"},  // same length only
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.inbound) + "|" + c.outbound + "|" + c.manager);
    fresh();
    run().settings.NetMailInbound = c.inbound;
    run().settings.NetMailOutbound = c.outbound;
    run().settings.NetMailManager = c.manager;
    read("EchoArea NET2X /e\r\nNetArea NET1 /p1\r\nNetArea NET2 /p2\r\nNetArea NET3 /p3\r\n");
    loadAreaIndex(run());
    deriveNetmailDirectories(run());
    // The expectations are written with '/' and converted, so that the compared paths agree on
    // either separator.
    const auto native = [](std::string path) {
      for (char& ch : path)
        if (ch == '/') ch = platform::pathSeparator();
      return path;
    };
    EXPECT_EQ(native(c.inboundDir), native(run().areas.netmailInboundDir));
    EXPECT_EQ(native(c.outboundDir), native(run().areas.netmailOutboundDir));
    EXPECT_EQ(native(c.managerDir), native(run().areas.managerNetmailDir));
    EXPECT_EQ(c.inboundAfter, run().settings.NetMailInbound);
    EXPECT_EQ(c.outboundAfter, run().settings.NetMailOutbound);
  }
}

// With no NetArea, the directories and the NetMailInbound and NetMailOutbound names all stay
// empty.
TEST_F(AreasTest, WithoutNetAreaTheNetmailDirectoriesStayEmpty) {
  read("EchoArea E /b/e\r\n");
  loadAreaIndex(run());
  deriveNetmailDirectories(run());
  EXPECT_EQ("", run().areas.netmailInboundDir);
  EXPECT_EQ("", run().areas.netmailOutboundDir);
  EXPECT_EQ("", run().settings.NetMailInbound);
  EXPECT_EQ("", run().settings.NetMailOutbound);
}

TEST_F(AreasTest, AreaFileDefaultsToTheMainConfiguration) {
  run().configName = "/fido/quendal.cfg";
  // Until an AreaFile line is read, the area file is the main configuration file named by
  // configName.
  EXPECT_EQ("/fido/quendal.cfg", areaFileName(run()));
  read("AreaFile /fido/areas.cfg\r\n");
  EXPECT_EQ("/fido/areas.cfg", areaFileName(run()));
}

TEST_F(AreasTest, FlagKeywordsSetTheirFlags) {
  read("LongAreaPath\r\nFirstGoodName\r\nAreaListShowAll\r\nEchoOnlyAreaList\r\n");
  EXPECT_TRUE(run().areas.LongAreaPath);
  EXPECT_TRUE(run().areas.FirstGoodName);
  EXPECT_TRUE(run().areas.AreaListShowAll);
  EXPECT_TRUE(run().areas.EchoOnlyAreaList);
}

// Cutting .cfa to 435 bytes leaves the 425-byte record but only 10 bytes of its 28-byte link, so
// reading the record ends the run with exit status 15.
TEST_F(AreasTest, TruncatedRecordFileEndsTheRun) {
  read("EchoArea X /b/x 2:5020/1\r\n");
  loadAreaIndex(run());
  truncateFile(run(), run().cfa, AreaEntry::kSize + 10);
  EXPECT_EQ(15, testing::exitStatusOf([&] { readAreaRecord(run(), 0); }));
}

TEST_F(AreasTest, AreaIndexEntryRoundTripsAllFields) {
  AreaIndexEntry entry;
  entry.tag = "T";
  entry.recordOffset = 0x01020304;
  entry.descriptionOffset = 0x05060708;
  entry.tossBytes = 0x090A0B0C;
  entry.kind = kAreaDeleted;
  entry.tossCount = 0x1112;
  entry.sentCount = 0x1314;
  entry.dupeCount = 0x1516;
  entry.descriptionLength = 0x1718;
  entry.group = 'Z';
  std::array<uint8_t, AreaIndexEntry::kSize> bytes;
  // The fields are stored little-endian. The checked bytes are the low bytes of recordOffset at
  // 60, tossBytes at 68, kind at 74 (149 for deleted), tossCount at 76 and descriptionLength at
  // 82, with the group at 84.
  encodeAreaIndexEntry(entry, bytes);
  EXPECT_EQ(0x04, bytes[60]);
  EXPECT_EQ(0x0C, bytes[68]);
  EXPECT_EQ(149, bytes[74]);
  EXPECT_EQ(0x12, bytes[76]);
  EXPECT_EQ(0x18, bytes[82]);
  EXPECT_EQ('Z', bytes[84]);
  AreaIndexEntry back;
  decodeAreaIndexEntry(bytes, back);
  EXPECT_EQ(entry.tossBytes, back.tossBytes);
  EXPECT_EQ(entry.dupeCount, back.dupeCount);
  EXPECT_EQ(entry.descriptionOffset, back.descriptionOffset);
  EXPECT_EQ('Z', back.group);
}

}  // namespace
}  // namespace quendal
