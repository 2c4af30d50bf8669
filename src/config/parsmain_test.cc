// Tests of the main configuration reader: keyword table, Include, keyword arguments, defaults,
// corrections and the compiled configuration files with the run lock.
#include "config/parsmain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "driver/text.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::currentTestName;
using testing::exitStatusOf;
using testing::freshDirectory;
using testing::readFileBytes;
using testing::TestRun;
using testing::writeFileBytes;

// The platform's path separator as a one-character string, so expected paths are built the way the
// reader builds them on either platform.
const std::string kSep(1, platform::pathSeparator());

// Each test gets a directory named after itself as the program directory. Relative names in the
// configuration resolve against it, and the main file is quendal.cfg inside it.
struct ParsmainTest : ::testing::Test {
  void SetUp() override {
    dir_ = freshDirectory(currentTestName());
    // The trailing separator matters: the tests write expected paths as programDir + file name,
    // with nothing in between.
    run().programDir = dir_.string() + kSep;
    run().configName = run().programDir + "quendal.cfg";
  }

  // TestRun holds the RunState under test together with the console text (t_.console) that the
  // tests compare against.
  RunState& run() { return t_.run; }
  const Settings& settings() { return t_.run.settings; }

  // Reads text as the main configuration file (without the compiled files).
  void read(const std::string& text) {
    // Lines are written exactly as given, so the tests control the CRLF endings, blank lines and
    // comments themselves.
    writeFileBytes(dir_ / "quendal.cfg", text);
    // The settings are reset first, so several read calls in one test don't carry values over;
    // FlagKeywords relies on this when it checks a flag is off after an empty read.
    setDefaultSettings(run());
    // Level 0 is the main file, so Include is allowed in it. The compiled files and their lock are
    // not opened here, so these tests need neither.
    readConfigFile(run(), run().configName, 0);
    // The corrections are applied as after a real read, so the tests see AreaBuffer and Buffers
    // already brought into range.
    correctSettings(run());
  }

  fs::path dir_;
  TestRun t_;
};

// The index of a keyword is fixed by its place, so a sample of places is pinned. The names must
// also stay distinct after case folding, because lookup ignores case.
TEST_F(ParsmainTest, KeywordTableHoldsEveryKeywordOnceInItsPlace) {
  const auto table = keywordTable();
  ASSERT_EQ(175u, table.size());
  static const struct {
    size_t index;
    const char* name;
  } kPlaces[] = {{0, "Address"},
                 {8, "Duplicates"},
                 {31, "Link"},
                 {52, "ManagerGroup"},
                 {80, "Include"},
                 {111, "LinkAdvanced"},
                 {162, "PasswordIgnoreCase"},
                 {167, "MapPath"},
                 {171, "Umask"},
                 {174, "StripToFTS"}};
  for (const auto& p : kPlaces) EXPECT_STREQ(p.name, table[p.index].name);
  std::set<std::string> folded;
  for (const Keyword& k : table) {
    std::string name = k.name;
    // The names are folded the way findKeyword compares them, so two names that differ only in
    // case count as duplicates here.
    for (char& c : name) c = foldLower(c);
    // insert reports false for a name already seen, which flags the duplicate keyword by name.
    EXPECT_TRUE(folded.insert(name).second) << k.name;
    EXPECT_NE(nullptr, k.handler) << k.name;
  }
}

// A match needs the whole token. A prefix ("Addres") or a longer word ("Addresses") finds nothing,
// and AfterUnPack and AfterUnPackAll each find themselves, so one keyword being a prefix of
// another does no harm. An empty token matches no keyword.
TEST_F(ParsmainTest, KeywordMatchNeedsTheExactLengthInAnyCase) {
  static const struct {
    const char* token;
    const char* keyword;  // nullptr: no keyword
  } kCases[] = {
      {"Address", "Address"},
      {"ADDRESS", "Address"},
      {"address", "Address"},
      {"Addresses", nullptr},
      {"Addres", nullptr},
      {"killdupes", "Killdupes"},
      {"AfterUnPack", "AfterUnPack"},
      {"AfterUnPackAll", "AfterUnPackAll"},
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    const Keyword* k = findKeyword(c.token);
    if (c.keyword == nullptr) {
      EXPECT_EQ(nullptr, k);
    } else {
      // ASSERT rather than EXPECT, so k->name is never read through a null pointer.
      ASSERT_NE(nullptr, k);
      EXPECT_STREQ(c.keyword, k->name);
    }
  }
}

TEST_F(ParsmainTest, IncorrectKeywordIsReportedWithFileAndLine) {
  read("; a comment\r\n\r\n   \r\nAddressX 2:5020/1\r\nLogLevel 5\r\n");
  EXPECT_EQ("Incorrect keyword \"AddressX\" in " + run().configName + " (line 4)\r\n", t_.console);
  EXPECT_EQ(5u, settings().LogLevel);
}

// A line starting with ';' is silent even when a keyword follows the semicolon, and so is a line
// of only tabs and blanks.
TEST_F(ParsmainTest, CommentsAndBlankLinesAreSilent) {
  read(";Address 2:5020/1\r\n\t \r\n\r\n;\r\n");
  EXPECT_EQ("", t_.console);
  EXPECT_TRUE(settings().addresses.empty());
}

TEST_F(ParsmainTest, IncludeIsReadOneLevelDeep) {
  writeFileBytes(dir_ / "one.cfg", "LogLevel 7\r\nInclude two.cfg\r\nSecure\r\n");
  writeFileBytes(dir_ / "two.cfg", "AutoSend\r\n");
  read("Include one.cfg\r\nBadKeyword\r\n");
  EXPECT_EQ(7u, settings().LogLevel);
  EXPECT_TRUE(settings().Secure);
  EXPECT_FALSE(settings().AutoSend);
  const std::string one = run().programDir + "one.cfg";
  // Only the file actually read is recorded, with its name resolved against programDir.
  EXPECT_EQ(std::vector<std::string>{one}, settings().includedFiles);
  EXPECT_EQ("Include in included file (" + one + ", line 2) isn't allowed\r\n" +
                "Incorrect keyword \"BadKeyword\" in " + run().configName + " (line 2)\r\n",
            t_.console);
}

// A missing Include file and a missing main file both end the run with exit status 10.
// exitStatusOf returns the status the run ended with.
TEST_F(ParsmainTest, MissingFilesEndTheRunWithReason6) {
  EXPECT_EQ(10, exitStatusOf([&] { read("Include nothere.cfg\r\n"); }));
  EXPECT_NE(std::string::npos,
            t_.console.find("!!! Can't find file " + run().programDir + "nothere.cfg\r\n"));

  // A second TestRun keeps its console apart from the first. Its relative name "missing.cfg" is
  // resolved against programDir, as the message shows.
  TestRun other;
  other.run.programDir = run().programDir;
  EXPECT_EQ(10, exitStatusOf([&] {
              setDefaultSettings(other.run);
              readConfigFile(other.run, "missing.cfg", 0);
            }));
  EXPECT_NE(std::string::npos,
            other.console.find("!!! Can't find file " + run().programDir + "missing.cfg"));
}

// An empty file leaves only the defaults after correction. Compress and Routing default into
// programDir, so programDir must be set before setDefaultSettings. AreaBuffer 8 is the top of its
// range and Buffers 2048 the bottom of its range.
TEST_F(ParsmainTest, DefaultsBeforeReading) {
  read("");
  const Settings& s = settings();
  EXPECT_EQ(kStyleFileBoxes, s.outboundStyle);
  EXPECT_TRUE(s.DupeLookPath);
  EXPECT_TRUE(s.Kamikadze);
  EXPECT_EQ("Reply from Quendal Tosser Echo Manager", s.ManagerSubj);
  EXPECT_EQ("@Return* Copied from area @Area by Quendal Tosser *@Return@Return", s.ForwardString);
  EXPECT_EQ("Quendal Tosser", s.ManagerFromName);
  EXPECT_EQ("Quendal Tosser", s.ManagerForwardName);
  EXPECT_EQ(run().programDir + "compress.cfg", s.Compress);
  EXPECT_EQ(run().programDir + "route.cfg", s.Routing);
  EXPECT_EQ('#', s.ManagerGuardCharacter);
  EXPECT_EQ(8u, s.AreaBuffer);
  EXPECT_EQ(2048u, s.Buffers);
  EXPECT_EQ(0u, s.ManagerSize);
}

// Buffers takes a word or a number. Small gives 16384, M and Med give 24576, and Large gives
// 32768. A number with K is multiplied by 1024, so 40K is 40960, and 100K is 102400, which is
// lowered to 64000. 1000 is raised to 2048. Neither an unknown word ("Larger") nor a missing
// argument sets a value, so the result is 2048 after correction.
TEST_F(ParsmainTest, BuffersAndAreaBuffer) {
  static const struct {
    const char* line;
    uint32_t buffers;
  } kBuffers[] = {
      {"Buffers M", 24576},     {"Buffers small", 16384}, {"Buffers LARGE", 32768},
      {"Buffers Med", 24576},   {"Buffers 40K", 40960},   {"Buffers 40k", 40960},
      {"Buffers 100K", 64000},  {"Buffers 1000", 2048},   {"Buffers 30000", 30000},
      {"Buffers Larger", 2048}, {"Buffers", 2048},
  };
  for (const auto& c : kBuffers) {
    SCOPED_TRACE(c.line);
    read(std::string(c.line) + "\r\n");
    EXPECT_EQ(c.buffers, settings().Buffers);
  }
  static const struct {
    const char* line;
    uint16_t areaBuffer;
  } kAreaBuffer[] = {{"AreaBuffer 0", 8},
                     {"AreaBuffer 9", 8},
                     {"AreaBuffer 3", 3},
                     {"AreaBuffer 8", 8},
                     {"AreaBuffer 1", 1}};
  // A value outside 1..8 becomes 8, not the nearest bound: 0 gives 8, not 1. areasPerBlock follows
  // as 1 << AreaBuffer, so 3 gives 8 and 8 gives 256.
  for (const auto& c : kAreaBuffer) {
    SCOPED_TRACE(c.line);
    read(std::string(c.line) + "\r\n");
    EXPECT_EQ(c.areaBuffer, settings().AreaBuffer);
    EXPECT_EQ(1u << c.areaBuffer, run().areas.areasPerBlock);
  }
}

// Words match whole and in any case: "timed" gives 3, but "TimE" and "Sub" are not words and leave
// 0. LockedAsBad and MultiTaskNoLock are separate keywords writing LockedAreaBehavior.
// PurgeProcents also sets PurgeAnalyse to 3 and caps the percentage at 100. Linklength 73 gives 0
// while 72 is kept. ManagerString is held to 60..78. LinkNetMail without a number, or with 0,
// gives a count of 1024.
TEST_F(ParsmainTest, WordArguments) {
  static const struct {
    const char* line;
    uint16_t Settings::*field;
    uint16_t value;
  } kCases[] = {
      {"LinkType timed", &Settings::LinkType, 3},
      {"LinkType Subject", &Settings::LinkType, 1},
      {"LinkType FLAT", &Settings::LinkType, 2},
      {"LinkType None", &Settings::LinkType, 4},
      {"LinkType Sub", &Settings::LinkType, 0},
      {"LinkType TimE", &Settings::LinkType, 0},
      {"SaveControlInfo no", &Settings::SaveControlInfo, 1},
      {"SaveControlInfo Paths", &Settings::SaveControlInfo, 2},
      {"SaveControlInfo Yes", &Settings::SaveControlInfo, 0},
      {"SaveLeftKludges NO", &Settings::SaveLeftKludges, 1},
      {"ExportStyle safe", &Settings::ExportStyle, 1},
      {"ExportStyle 2", &Settings::ExportStyle, 2},
      {"BinkSentBehavior truncate", &Settings::BinkSentBehavior, 1},
      {"BinkSentBehavior Trunc", &Settings::BinkSentBehavior, 0},
      {"PackFrequency Packets", &Settings::PackFrequency, 1},
      {"ScreenOutput memory", &Settings::ScreenOutput, 1},
      {"LockedAreaBehavior ToBad NoLock", &Settings::LockedAreaBehavior, 1},
      {"LockedAreaBehavior NoLock BackUp", &Settings::LockedAreaBehavior, 4},
      {"LockedAsBad", &Settings::LockedAreaBehavior, 2},
      {"MultiTaskNoLock", &Settings::LockedAreaBehavior, 1},
      {"Linklength 72", &Settings::Linklength, 72},
      {"Linklength 73", &Settings::Linklength, 0},
      {"PurgeAnalyse", &Settings::PurgeAnalyse, 1},
      {"PurgeAnalyse improved", &Settings::PurgeAnalyse, 2},
      {"PurgeProcents 30", &Settings::PurgeAnalyse, 3},
      {"PurgeProcents 130", &Settings::PurgeProcents, 100},
      {"Swaptype XE", &Settings::Swaptype, 0x13},
      {"Swaptype e", &Settings::Swaptype, 2},
      {"ArcMailAttach", &Settings::outboundStyle, kStyleArcMailAttach},
      {"BinkMode", &Settings::outboundStyle, kStyleBinkley},
      {"ManagerString 40", &Settings::ManagerString, 60},
      {"ManagerString 100", &Settings::ManagerString, 78},
      {"ManagerString 70", &Settings::ManagerString, 70},
      {"ManagerSortEnable", &Settings::ManagerSortEnable, 1},
      {"ManagerSortEnable group", &Settings::ManagerSortEnable, 4},
      {"ManagerSortEnable Names", &Settings::ManagerSortEnable, 2},
      {"ManagerSortEnable Area", &Settings::ManagerSortEnable, 1},
      {"LinkNetMail", &Settings::linkNetMailCount, 1024},
      {"LinkNetMail 0", &Settings::linkNetMailCount, 1024},
      {"LinkNetMail 50", &Settings::linkNetMailCount, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    read(std::string(c.line) + "\r\n");
    // The member pointer lets one table check fields of different names through the same code.
    EXPECT_EQ(c.value, settings().*c.field);
  }
  // None of these lines warns, including those with unknown words that fall back to 0.
  EXPECT_EQ("", t_.console);
}

// A K suffix in either case multiplies by 1024: 250K is 256000 and 2k is 2048. ManagerSize below
// 2048, 0 included, is raised to 2048, although its default stays 0 when the keyword is absent.
TEST_F(ParsmainTest, NumbersWithK) {
  static const struct {
    const char* line;
    uint32_t Settings::*field;
    uint32_t value;
  } kCases[] = {
      {"MaxPktSize 250K", &Settings::MaxPktSize, 256000},
      {"MaxPktSize 1000", &Settings::MaxPktSize, 1000},
      {"MaxArchiveSize 2k", &Settings::MaxArchiveSize, 2048},
      {"ManagerSize 4K", &Settings::ManagerSize, 4096},
      {"ManagerSize 100", &Settings::ManagerSize, 2048},
      {"ManagerSize 0", &Settings::ManagerSize, 2048},
      {"ManagerSize 10000", &Settings::ManagerSize, 10000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    read(std::string(c.line) + "\r\n");
    EXPECT_EQ(c.value, settings().*c.field);
  }
}

// Each flag is off after an empty file and on after its keyword alone, with no argument. The
// keyword spelling can differ from the field name, as killdupes and KillDupes do.
TEST_F(ParsmainTest, FlagKeywords) {
  static const struct {
    const char* keyword;
    bool Settings::*flag;
  } kCases[] = {
      {"Secure", &Settings::Secure},
      {"killdupes", &Settings::KillDupes},
      {"PackNetmail", &Settings::PackNetmail},
      {"KeepLogFileOpened", &Settings::KeepLogFileOpened},
      {"ManagerReScan", &Settings::ManagerReScan},
      {"DelKilledPassThru", &Settings::DelKilledPassThru},
      {"DoNotCheckBSY", &Settings::DoNotCheckCSY},
      {"DoNotSearchInboundPKT", &Settings::DoNotSearchInboundPKT},
      {"StripToFTS", &Settings::StripToFTS},
      {"LinkNetMail", &Settings::LinkNetMail},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.keyword);
    read("");
    EXPECT_FALSE(settings().*c.flag);
    read(std::string(c.keyword) + "\r\n");
    EXPECT_TRUE(settings().*c.flag);
  }
}

// SafeWrites turns off Kamikadze, which is on by default. DupeLookPath with No turns the setting
// off, and without an argument it turns it on.
TEST_F(ParsmainTest, SafeWritesAndDupeLookPathTurnSettingsOff) {
  read("SafeWrites\r\nDupeLookPath No\r\n");
  EXPECT_FALSE(settings().Kamikadze);
  EXPECT_FALSE(settings().DupeLookPath);
  read("DupeLookPath\r\n");
  EXPECT_TRUE(settings().DupeLookPath);
}

// A trailing separator is dropped first. Then an extension of at most three characters after the
// last dot of the final component is removed, so "out.002/" and "out." both give "out", while
// "out.long" stays. Dots in earlier components ("a.b", "..") are never treated as an extension.
TEST_F(ParsmainTest, OutboundLosesTrailingSeparatorAndExtension) {
  static const struct {
    std::string written, stored;
  } kCases[] = {
      {"out.002" + kSep, "out"},
      {"fido" + kSep + "out" + kSep, "fido" + kSep + "out"},
      {"out.a", "out"},
      {"out.", "out"},
      {"out.long", "out.long"},
      {"a.b" + kSep + "out", "a.b" + kSep + "out"},
      {".." + kSep + "out", ".." + kSep + "out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    read("Outbound " + c.written + "\r\n");
    EXPECT_EQ(c.stored, settings().Outbound);
  }
}

// Directory keywords get a trailing separator unless one is already there, as with EchoPath. File
// names without a separator resolve against programDir, while a name holding one is used as
// written. The second LogFile replaces the first. WorkOutbound stays exactly as written, and
// UnTossDir's second word "kill" sets UnTossKill.
TEST_F(ParsmainTest, PathsGetSeparatorsOrResolution) {
  read("WorkDir work\r\nEchoPath echo" + kSep + "\r\nLogFile quendal.log\r\nLogFile " + "logs" +
       kSep + "q.log\r\nPostingFile post.lst\r\nWorkOutbound tmp\r\nFileBoxes boxes\r\n" +
       "UnTossDir untoss kill\r\nCompress arc.cfg\r\n");
  const Settings& s = settings();
  EXPECT_EQ("work" + kSep, s.WorkDir);
  EXPECT_EQ("echo" + kSep, s.EchoPath);
  EXPECT_EQ("logs" + kSep + "q.log", s.LogFile);  // holds a separator: used as written
  EXPECT_EQ(run().programDir + "post.lst", s.PostingFile);
  EXPECT_EQ("tmp", s.WorkOutbound);
  EXPECT_EQ("boxes" + kSep, s.FileBoxes);
  EXPECT_EQ("untoss" + kSep, s.UnTossDir);
  EXPECT_TRUE(s.UnTossKill);
  EXPECT_EQ(run().programDir + "arc.cfg", s.Compress);
}

// A 257-character path refuses the whole line with a warning and keeps the earlier value, so
// LogFile stays first.log and BeforePack stays empty. The limit applies to the path as written:
// 256 characters pass even though prefixing programDir makes them longer.
TEST_F(ParsmainTest, OverlongPathRefusesTheLine) {
  const std::string longPath(257, 'p');
  read("LogFile first.log\r\nLogFile " + longPath + "\r\nBeforePack " + longPath + "\r\n");
  EXPECT_EQ(run().programDir + "first.log", settings().LogFile);
  EXPECT_EQ("", settings().BeforePack);
  EXPECT_NE(std::string::npos, t_.console.find("WARNING! Path longer than 256 characters in " +
                                               run().configName + " (line 2); line ignored\r\n"));
  EXPECT_NE(std::string::npos, t_.console.find("(line 3)"));
  read("LogFile " + std::string(256, 'p') + "\r\n");
  EXPECT_EQ(run().programDir + std::string(256, 'p'), settings().LogFile);
}

// NetFile, Inbound and SecureInbound all append to one list in line order. A trailing "secure"
// word or the SecureInbound keyword marks an entry secure, and any other word leaves it at 0.
TEST_F(ParsmainTest, InboundDirectories) {
  read("NetFile in\r\nInbound sec secure\r\nSecureInbound safe\r\nInbound plain other\r\n");
  const auto& dirs = settings().inboundDirs;
  ASSERT_EQ(4u, dirs.size());
  EXPECT_EQ("in" + kSep, dirs[0].path);
  EXPECT_EQ(0, dirs[0].secure);
  EXPECT_EQ(1, dirs[1].secure);
  EXPECT_EQ(1, dirs[2].secure);
  EXPECT_EQ(0, dirs[3].secure);
}

TEST_F(ParsmainTest, AddressesAreAppendedOnceAndShortFormsFollowTheLineBefore) {
  read(
      "Address 2:5020/1\r\nAddress 100.5\r\nAddress 2:5020/1.0\r\nAddress\r\n"
      "AddToSeen 2:5020/9 463/1 /7\r\nTinySeenBys 2:5020/1\r\nDelFromSeen 450/999\r\n");
  const Settings& s = settings();
  ASSERT_EQ(2u, s.addresses.size());
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), s.addresses[0].address);
  EXPECT_EQ((FtnAddress{2, 5020, 100, 5}), s.addresses[1].address);
  ASSERT_EQ(3u, s.AddToSeen.size());
  EXPECT_EQ((FtnAddress{2, 463, 1, 0}), s.AddToSeen[1].address);
  EXPECT_EQ((FtnAddress{2, 463, 7, 0}), s.AddToSeen[2].address);
  ASSERT_EQ(1u, s.TinySeenBys.size());
  // DelFromSeen keeps only a net and a node.
  EXPECT_EQ(450, s.DelFromSeen.net);
  EXPECT_EQ(999, s.DelFromSeen.node);
  EXPECT_EQ("", t_.console);
}

// The warning starts with an empty line (a leading CRLF), which other warnings checked by find
// don't show.
TEST_F(ParsmainTest, AddressWithoutZoneIsRefused) {
  read("Address 5020/1\r\n");
  EXPECT_TRUE(settings().addresses.empty());
  EXPECT_EQ(
      "\r\nWARNING! Address without a zone in " + run().configName + " (line 1); line ignored\r\n",
      t_.console);
}

// After the gate address come net/node pairs. A bare number takes the net of the pair before it,
// so "2" is 5020/2. The pairs are sorted by net, then node, so 5030/5 ends up after 5020/7, and
// count is the number of pairs.
TEST_F(ParsmainTest, ZoneGatePairsAreSortedAndTakeTheNetBefore) {
  read(
      "ZoneGate 2:5020/1 5020/1 2 3\r\nZoneGate 2:5020/2 5030/5 5020/7 1\r\n"
      "ZoneGate 0:0/0 5020/2\r\n");
  const auto& gates = settings().ZoneGate;
  ASSERT_EQ(3u, gates.size());
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), gates[0].gate.address);
  EXPECT_EQ((std::vector<NetNode>{{5020, 1}, {5020, 2}, {5020, 3}}), gates[0].seenBy);
  EXPECT_EQ(3, gates[0].count);
  EXPECT_EQ((std::vector<NetNode>{{5020, 1}, {5020, 7}, {5030, 5}}), gates[1].seenBy);
  EXPECT_TRUE(gates[2].seenBy.empty());  // no zone: the pairs are not read
  EXPECT_EQ(0, gates[2].count);
}

// Each token is identified by its first character: '<' is the origin mask, '>' the destination
// mask, '=' the gate address, '%' the flag letters, '&' the area spec ('&%' by group) and '$' a
// quoted origin text. '*' in an address is a wildcard. "&%all" gives area spec "*" without
// grouping, and a mask that isn't given keeps zone 0. Unknown flag letters and stray words pass
// without a message.
TEST_F(ParsmainTest, DomainGateTokensInAnyOrder) {
  read(
      "DomainGate <2:*/* >1:*/* =1:1/1 %HM &%Group AB\r\n"
      "DomainGate &%all =2:5000/1.* $\"Gate of the domain\" %os bogus\r\n"
      "DomainGate &RU.* %x\r\n");
  const auto& rules = settings().DomainGate;
  ASSERT_EQ(3u, rules.size());
  EXPECT_EQ((FtnAddress{2, kWildcard, kWildcard, kWildcard}), rules[0].origMask);
  EXPECT_EQ((FtnAddress{1, kWildcard, kWildcard, kWildcard}), rules[0].destMask);
  EXPECT_EQ((FtnAddress{1, 1, 1, 0}), rules[0].gateAddress);
  EXPECT_EQ(3, rules[0].flags);
  EXPECT_EQ(1, rules[0].byGroup);
  EXPECT_EQ("AB", rules[0].areaSpec);

  EXPECT_EQ("*", rules[1].areaSpec);
  EXPECT_EQ(0, rules[1].byGroup);
  EXPECT_EQ((FtnAddress{2, 5000, 1, kWildcard}), rules[1].gateAddress);
  EXPECT_EQ("Gate of the domain", rules[1].originText);
  EXPECT_EQ(kGateOrigin | kGateSeenBy, rules[1].flags);
  EXPECT_EQ(0, rules[1].origMask.zone);

  EXPECT_EQ("RU.*", rules[2].areaSpec);
  EXPECT_EQ(0, rules[2].flags);
  EXPECT_EQ("", t_.console);
}

// A 41-character area spec refuses the whole line, gate address included, while exactly 40
// characters are accepted. After "&%Group" the list comes as the next word.
TEST_F(ParsmainTest, DomainGateAreaSpecLongerThan40RefusesTheLine) {
  read("DomainGate =1:1/1 &" + std::string(41, 'A') + "\r\nDomainGate &%Group " +
       std::string(40, 'B') + "\r\n");
  ASSERT_EQ(1u, settings().DomainGate.size());
  EXPECT_EQ(std::string(40, 'B'), settings().DomainGate[0].areaSpec);
  EXPECT_NE(std::string::npos,
            t_.console.find("WARNING! Area list longer than 40 characters in " +
                            run().configName + " (line 1); line ignored"));
}

// A leading '%' makes the argument an address mask with an empty name. Both means To and From. The
// Move keywords set move, and the Exact keywords set exact. A quoted name keeps its blank. A
// template after the field word resolves against programDir. SysOpNameExact with ALL covers all
// three fields.
TEST_F(ParsmainTest, CarbonRules) {
  read(
      "SysOpName %2:5020/* Personal Both\r\n"
      "CarbonMoveExact \"Vasya Pupkin\" MY.AREA From notify.tpl\r\n"
      "CarbonCopy Vasya AREA Subj extra.tpl\r\n"
      "CarbonCopyExact Name AREA2\r\n"
      "SysOpNameExact x y ALL\r\n");
  const auto& rules = settings().carbonRules;
  ASSERT_EQ(5u, rules.size());
  EXPECT_EQ("", rules[0].name);
  EXPECT_EQ((FtnAddress{2, 5020, kWildcard, kWildcard}), rules[0].addressMask.address);
  EXPECT_EQ("Personal", rules[0].targetArea);
  EXPECT_EQ(kCarbonTo | kCarbonFrom, rules[0].fields);
  EXPECT_EQ(0, rules[0].move);
  EXPECT_EQ(0, rules[0].exact);

  EXPECT_EQ("Vasya Pupkin", rules[1].name);
  EXPECT_EQ(kCarbonFrom, rules[1].fields);
  EXPECT_EQ(1, rules[1].move);
  EXPECT_EQ(1, rules[1].exact);
  EXPECT_EQ(run().programDir + "notify.tpl", rules[1].notifyTemplate);

  EXPECT_EQ(kCarbonSubject, rules[2].fields);
  EXPECT_EQ("", rules[2].notifyTemplate);  // no template with Subj
  EXPECT_EQ(kCarbonTo, rules[3].fields);   // the default field
  EXPECT_EQ(1, rules[3].exact);
  EXPECT_EQ(kCarbonTo | kCarbonFrom | kCarbonSubject, rules[4].fields);
}

// Origin takes the rest of the line after the blanks that separate it from the keyword, keeping
// inner and trailing blanks. A quoted argument ends at the closing quote, and the rest of the line
// is dropped. Origin is cut to 80 characters.
TEST_F(ParsmainTest, RestOfLineArguments) {
  read("Origin   My BBS, Moscow  \r\nForwardString \"@Return Copy \" tail\r\n");
  EXPECT_EQ("My BBS, Moscow  ", settings().Origin);
  EXPECT_EQ("@Return Copy ", settings().ForwardString);
  read("Origin " + std::string(100, 'o') + "\r\n");
  EXPECT_EQ(std::string(80, 'o'), settings().Origin);
}

// Texts are cut silently to their field sizes: 9 for DefaultPacker, 35 for ManagerFromName and 59
// for NetMailInbound. ManagerGuardCharacter keeps only its first character.
TEST_F(ParsmainTest, TextsAreCutToTheirFields) {
  read("DefaultPacker ZIPPERZIPPER\r\nManagerFromName " + std::string(40, 'n') +
       "\r\nNetMailInbound " + std::string(70, 't') + "\r\nManagerGuardCharacter !x\r\n");
  EXPECT_EQ("ZIPPERZIP", settings().DefaultPacker);
  EXPECT_EQ(std::string(35, 'n'), settings().ManagerFromName);
  EXPECT_EQ(std::string(59, 't'), settings().NetMailInbound);
  EXPECT_EQ('!', settings().ManagerGuardCharacter);
}

// ManagerHide and ManagerUnVisible write the same field, so the later line wins with "XY".
// GroupName keeps both lines for letter A and uses only the first letter of "ABC". An uplink with
// address 0:0/0 is dropped, and the area list file resolves against programDir.
TEST_F(ParsmainTest, EchoManagerLists) {
  read(
      "ManagerName AreaFix\r\nManagerName \"Area Robot\"\r\nManagerName Manager\r\n"
      "ManagerIgnoreFrom Robot\r\nManagerHide ABC\r\nManagerUnVisible XY\r\n"
      "GroupName A Local\r\nGroupName ABC Title\r\nGroupName B \"Long title\"\r\n"
      "Address 2:5020/1\r\n"
      "ManagerUpLink 2:5020/2 AreaFix secret uplink.lst\r\n"
      "ManagerUpLink 0:0/0 AreaFix secret other.lst\r\n");
  const Settings& s = settings();
  ASSERT_EQ(3u, s.ManagerName.size());
  EXPECT_EQ("AreaFix", s.ManagerName[0].name);
  EXPECT_EQ("Area Robot", s.ManagerName[1].name);
  EXPECT_EQ("Manager", s.ManagerName[2].name);
  ASSERT_EQ(1u, s.ManagerIgnoreFrom.size());
  EXPECT_EQ("XY", s.ManagerHide);
  ASSERT_EQ(3u, s.GroupName.size());
  EXPECT_EQ('A', s.GroupName[0].letter);
  EXPECT_EQ("Local", s.GroupName[0].description);
  EXPECT_EQ('A', s.GroupName[1].letter);
  EXPECT_EQ("Title", s.GroupName[1].description);
  EXPECT_EQ("Long title", s.GroupName[2].description);
  ASSERT_EQ(1u, s.ManagerUpLink.size());
  EXPECT_EQ((FtnAddress{2, 5020, 2, 0}), s.ManagerUpLink[0].address.address);
  EXPECT_EQ("AreaFix", s.ManagerUpLink[0].robotName);
  EXPECT_EQ("secret", s.ManagerUpLink[0].robotPassword);
  EXPECT_EQ(run().programDir + "uplink.lst", s.ManagerUpLink[0].areaListFile);
}

// The limit counts the text inside the quotes. The refused second line leaves the first value in
// place.
TEST_F(ParsmainTest, ManagerDescLongerThan256RefusesTheLine) {
  read("ManagerDesc \"" + std::string(256, 'd') + "\"\r\nManagerDesc \"" + std::string(257, 'e') +
       "\"\r\n");
  EXPECT_EQ(std::string(256, 'd'), settings().ManagerDesc);
  EXPECT_NE(std::string::npos,
            t_.console.find("WARNING! ManagerDesc longer than 256 characters in " +
                            run().configName + " (line 2); line ignored"));
}

// The number is read first, and a rest starting with '.' becomes the suffix. "3xyz" has no dot, so
// the suffix is empty. A suffix longer than 8 characters refuses the line, keeping BoxStyle 1 from
// the line before.
TEST_F(ParsmainTest, BoxStyleSuffix) {
  read("BoxStyle 2.box\r\n");
  EXPECT_EQ(2, settings().BoxStyle);
  EXPECT_EQ(".box", settings().boxSuffix);
  read("BoxStyle 3xyz\r\n");
  EXPECT_EQ(3, settings().BoxStyle);
  EXPECT_EQ("", settings().boxSuffix);
  read("BoxStyle 1\r\nBoxStyle 2abcdefghi\r\n");
  EXPECT_EQ(1, settings().BoxStyle);
  EXPECT_NE(std::string::npos, t_.console.find("Box name suffix longer than 8 characters"));
}

// SwapLib is still found as a keyword, so the line gets its own message instead of "Incorrect
// keyword", and its argument is ignored.
TEST_F(ParsmainTest, SwapLibIsNoLongerSupported) {
  read("SwapLib anything\r\n");
  EXPECT_EQ("Keyword \"SwapLib\" no longer supported\r\n", t_.console);
}

// The table keeps these keywords on every build, since the table test pins MapPath and Umask. With
// '\\' as separator they are still reported like unknown keywords. Otherwise MapPath and
// SoftMapPath both append to mapPaths, and Umask is read as octal, so 027 is 23.
TEST_F(ParsmainTest, MapPathAndUmaskExistOnlyInThePosixBuild) {
  read("MapPath C:\\FIDO /var/fido\r\nSoftMapPath D:\\ /mnt/d\r\nUmask 027\r\n");
  if (platform::pathSeparator() == '\\') {
    EXPECT_TRUE(settings().mapPaths.empty());
    EXPECT_EQ(0u, settings().Umask);
    EXPECT_EQ("Incorrect keyword \"MapPath\" in " + run().configName + " (line 1)\r\n" +
                  "Incorrect keyword \"SoftMapPath\" in " + run().configName + " (line 2)\r\n" +
                  "Incorrect keyword \"Umask\" in " + run().configName + " (line 3)\r\n",
              t_.console);
  } else {
    ASSERT_EQ(2u, settings().mapPaths.size());
    EXPECT_EQ("C:\\FIDO", settings().mapPaths[0].first);
    EXPECT_EQ("/var/fido", settings().mapPaths[0].second);
    EXPECT_EQ(027u, settings().Umask);
    EXPECT_EQ("", t_.console);
  }
}

// Only the file-name part loses its extension. "a.b/quendal" has none, so the dot in the directory
// stays, and "x.y.cfg" loses only ".cfg".
TEST_F(ParsmainTest, CompiledFileName) {
  static const struct {
    std::string config, cfa;
  } kCases[] = {
      {"quendal.cfg", "quendal.cfa"}, {"dir" + kSep + "quendal.cfg", "dir" + kSep + "quendal.cfa"},
      {"quendal", "quendal.cfa"},     {"a.b" + kSep + "quendal", "a.b" + kSep + "quendal.cfa"},
      {"x.y.cfg", "x.y.cfa"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.cfa, compiledFileName(c.config));
}

// Leftover contents from an earlier run are truncated to zero length. cfaName is set once the lock
// is held, and ending the run normally (status 0) deletes all four files.
TEST_F(ParsmainTest, CompiledFilesAreCreatedEmptyAndDeletedAtTheEnd) {
  const std::string cfa = (dir_ / "quendal.cfa").string();
  writeFileBytes(dir_ / "quendal.cfa", "stale records of a crashed run");
  writeFileBytes(dir_ / "quendal.cfi", "stale index");
  setDefaultSettings(run());
  openCompiledFiles(run(), cfa);
  EXPECT_EQ(cfa, run().cfaName);
  for (const char* ext : {"cfa", "cfi", "cfd", "cfp"}) {
    SCOPED_TRACE(ext);
    const fs::path file = dir_ / (std::string("quendal.") + ext);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(0u, fs::file_size(file));
  }
  EXPECT_TRUE(run().cfa.isOpen() && run().cfi.isOpen() && run().cfd.isOpen() && run().cfp.isOpen());
  EXPECT_EQ(0, exitStatusOf([&] { fatalExit(run(), Reason::kNormal); }));
  for (const char* ext : {"cfa", "cfi", "cfd", "cfp"})
    EXPECT_FALSE(fs::exists(dir_ / (std::string("quendal.") + ext))) << ext;
}

// The lock is held by the process, so a second run must be a second process: the test program
// runs itself with the filter of this test, which tries to start on the held configuration.
constexpr const char* kLockDir = "ParsmainTest.SecondRunOnHeldConfigurationEndsWith14";

// The DISABLED_ prefix keeps this test out of normal runs, so it runs only as the child started
// below. It uses the parent's directory, not its own, so it meets the held lock. Its outcome is
// written to files because the parent can't see the child's state.
TEST_F(ParsmainTest, DISABLED_SecondProcessStartsOnTheConfiguration) {
  const fs::path dir = fs::absolute(fs::path("testdirs") / kLockDir);
  TestRun second;
  second.run.programDir = dir.string() + kSep;
  // exitStatusOf gives no status when the block returns normally, which means openCompiledFiles
  // took the lock and "started" is written.
  const auto status = exitStatusOf([&] {
    setDefaultSettings(second.run);
    openCompiledFiles(second.run, (dir / "quendal.cfa").string());
  });
  writeFileBytes(dir / "child-status", status ? std::to_string(*status) : "started");
  writeFileBytes(dir / "child-console", second.console);
}

TEST_F(ParsmainTest, SecondRunOnHeldConfigurationEndsWith14) {
  // The child finds the parent's directory through kLockDir, so this test's name must equal it.
  ASSERT_EQ(kLockDir, currentTestName());
  const std::string cfa = (dir_ / "quendal.cfa").string();
  setDefaultSettings(run());
  // The parent now holds the run lock for the whole first part of the test.
  openCompiledFiles(run(), cfa);
  // The same test program runs again in a second process, limited to the disabled test above.
  const std::vector<std::string> child = {
      ::testing::internal::GetArgvs()[0], "--gtest_also_run_disabled_tests",
      "--gtest_filter=ParsmainTest.DISABLED_SecondProcessStartsOnTheConfiguration"};

  // 0 only means the child test program finished. The outcome of its run is read from
  // child-status.
  ASSERT_EQ(0, platform::runChild(child));
  // The child is refused with 14 instead of waiting in 5-second steps, which would stall this
  // test.
  EXPECT_EQ("14", readFileBytes(dir_ / "child-status"));
  EXPECT_NE(
      std::string::npos,
      readFileBytes(dir_ / "child-console").find("!!! It's seems that Quendal already ran\r\n"));
  EXPECT_TRUE(fs::exists(cfa));  // the refused run leaves the files of the running one alone
  EXPECT_TRUE(fs::exists(dir_ / "quendal.cfi"));

  // Once the first run has ended, the next one starts.
  EXPECT_EQ(0, exitStatusOf([&] { fatalExit(run(), Reason::kNormal); }));
  // The old file is removed, so the status read next comes from the second child alone.
  fs::remove(dir_ / "child-status");
  // fatalExit released the lock and deleted the files, so this child takes the lock and returns
  // normally.
  ASSERT_EQ(0, platform::runChild(child));
  EXPECT_EQ("started", readFileBytes(dir_ / "child-status"));
}

}  // namespace
}  // namespace quendal
