// The command line: command words, keys, the HAND tail and the node address argument.
#include "driver/quendal.h"

#include <gtest/gtest.h>

#include "driver/control.h"
#include "support/testsupport.h"

namespace quendal {
namespace {

using testing::exitStatusOf;

// parse returns this through a pointer, so the record is never copied or moved. status stays empty
// when readCommandLine returns normally and holds the exit code when it ends the run.
struct Parsed {
  testing::TestRun t;
  std::optional<int> status;
};

std::unique_ptr<Parsed> parse(std::vector<std::string> args) {
  auto p = std::make_unique<Parsed>();
  // The program path takes the place of argv[0]. Its directory, "/opt/fido/", becomes programDir,
  // and the report name and separator-less -c names are built from it.
  args.insert(args.begin(), "/opt/fido/quendal");
  // exitStatusOf runs readCommandLine and catches the run's end. A normal return leaves the
  // optional empty.
  p->status = exitStatusOf([&] { readCommandLine(p->t.run, args); });
  return p;
}

// Words match case-insensitively, and several words share one bit. "inbound", "outx" and "lin" set
// no bit at all, so they are not read as prefixes of "in", "out" or "link".
TEST(QuendalTest, CommandWordsSetTheirBits) {
  static const struct {
    const char* word;
    uint16_t mask;
  } kCases[] = {
      {"in", kCmdIn},         {"OUT", kCmdOut},          {"ReScan", kCmdRescan},
      {"send", kCmdPack},     {"squash", kCmdPack},      {"pack", kCmdPack},
      {"link", kCmdLink},     {"linkf", kCmdLink},       {"links", kCmdLink},
      {"post", kCmdPost},     {"serv", kCmdServ},        {"purge", kCmdPurge},
      {"rebuild", kCmdRebuild}, {"fix", kCmdRebuild},    {"kill", kCmdKill},
      {"hand", kCmdHand},     {"bad", kCmdBad},          {"badarea", kCmdBad},
      {"untoss", kCmdUnToss}, {"untossed", kCmdUnToss},  {"relink", kCmdReLink},
      {"inbound", 0},         {"outx", 0},               {"lin", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    auto p = parse({c.word});
    EXPECT_EQ(c.mask, p->t.run.commandMask);
    // A zero mask means no command was given, so the run ends with usage status 9. A recognised
    // word returns without ending the run.
    EXPECT_EQ(c.mask == 0 ? std::optional<int>(9) : std::nullopt, p->status);
  }
}

// The fifth letter of "post" picks postMode in either case ("d" gives 2, "f" gives 1). "linkf"
// sets fullLink, and plain "link" leaves it false.
TEST(QuendalTest, FifthLettersSetModes) {
  auto p = parse({"postd", "linkf"});
  EXPECT_EQ(kCmdPost | kCmdLink, p->t.run.commandMask);
  EXPECT_EQ(2, p->t.run.postMode);
  EXPECT_TRUE(p->t.run.fullLink);
  p = parse({"POSTF", "link"});
  EXPECT_EQ(1, p->t.run.postMode);
  EXPECT_FALSE(p->t.run.fullLink);
}

// "purge" or "serv" only run early when they come before "in". Here "serv" follows "in", and in
// the second line "purge" does too.
TEST(QuendalTest, PurgeAndServRunEarlyOnlyBeforeIn) {
  auto p = parse({"purge", "in", "serv"});
  EXPECT_TRUE(p->t.run.purgeEarly);
  EXPECT_FALSE(p->t.run.serveEarly);
  p = parse({"in", "purge"});
  EXPECT_FALSE(p->t.run.purgeEarly);
}

// -w clears singleInstance. -f names the echolog and keeps it at the end. A -c name with a
// separator is taken as given.
TEST(QuendalTest, KeysAreReadUntilHand) {
  auto p = parse({"-q", "-T", "-s", "-w", "-8", "-ccfg/my.cfg", "-flist.txt", "in"});
  const RunState& run = p->t.run;
  EXPECT_TRUE(run.quiet);
  EXPECT_TRUE(run.invertSecure);
  EXPECT_TRUE(run.scanAll);
  EXPECT_FALSE(run.singleInstance);
  EXPECT_TRUE(run.shortAreaPaths);
  EXPECT_EQ("cfg/my.cfg", run.configName);
  EXPECT_EQ("list.txt", run.echologName);
  EXPECT_FALSE(run.deleteEchologAtEnd);
  EXPECT_EQ("/opt/fido/crtreprt.$$$", run.reportName);

  // -k also names the echolog but marks it for deletion at the end.
  p = parse({"-kgone.txt", "-cother.cfg", "in"});
  EXPECT_EQ("gone.txt", p->t.run.echologName);
  EXPECT_TRUE(p->t.run.deleteEchologAtEnd);
  EXPECT_EQ("/opt/fido/other.cfg", p->t.run.configName);  // no separator: program directory
}

// Once "hand" is met, no keys are read: the "-f" after it leaves echologName empty. handArgs holds
// the whole tail, with argv[0] prepended.
TEST(QuendalTest, HandTakesTheRestOfTheLine) {
  auto p = parse({"hand", "-f", "2:5020/1", "%list"});
  const RunState& run = p->t.run;
  EXPECT_EQ(kCmdHand, run.commandMask);
  EXPECT_TRUE(run.echologName.empty());
  const std::vector<std::string> tail = {"/opt/fido/quendal", "hand", "-f", "2:5020/1", "%list"};
  EXPECT_EQ(tail, run.handArgs);
}

// The message quotes the whole key as typed, and the run goes on to "in".
TEST(QuendalTest, BinkleyTermKeysAreRefusedAloud) {
  auto p = parse({"-lfoo", "in"});
  EXPECT_NE(std::string::npos,
            p->t.console.find("BinkleyTerm mode keys are not supported (-lfoo)\r\n"));
}

// A key alone, or no arguments at all, prints the usage text and ends with status 9.
TEST(QuendalTest, QuietAloneIsUsage) {
  auto p = parse({"-q"});
  EXPECT_EQ(9, p->status);
  EXPECT_NE(std::string::npos, p->t.console.find(kUsageText));
  EXPECT_EQ(9, parse({})->status);
}

// An address with no zone gets zone 0 rather than one from earlier context. The "@fidonet" domain
// has no field of its own.
TEST(QuendalTest, AddressArgumentStartsFromZeroContext) {
  auto p = parse({"in", "5020/100"});
  EXPECT_EQ((FtnAddress{0, 5020, 100, 0}), p->t.run.commandNode);
  p = parse({"in", "2:5020/100.7@fidonet"});
  EXPECT_EQ((FtnAddress{2, 5020, 100, 7}), p->t.run.commandNode);
}

// The banner is the very first console text. programDir keeps its trailing separator, and the
// default configuration name sits in it.
TEST(QuendalTest, BannerNamesTheVersion) {
  auto p = parse({"in"});
  EXPECT_EQ(0u, p->t.console.find("The Quendal Tosser version " + versionText() + "\r\n"));
  EXPECT_NE(std::string::npos, p->t.console.find("Compiled on "));
  EXPECT_EQ("/opt/fido/", p->t.run.programDir);
  EXPECT_EQ("/opt/fido/quendal.cfg", p->t.run.configName);
}

}  // namespace
}  // namespace quendal
