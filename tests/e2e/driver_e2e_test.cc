// The program as an operator meets it: banner, usage, log format, closing line.
#include <regex>

#include "platform/platform.h"

#include "e2e/e2e.h"

namespace quendal::testing {
namespace {

const char kUsage[] =
    "\r\nUsage:\r\n  Quendal [<key...>] <command...> [<node>],\r\n\r\n"
    "Keys:  -c<filename> | -f<filename> | -q | -t\r\n"
    "Commands:  In, Out, Pack, Send, Squash, Link, Post, Purge,\r\n"
    "           Kill, Serv, Hand, ReScan, Bad\r\n"
    "Node - full or short 4-D FTN address\r\n\r\n"
    "For further information about keys and commands read Quendal.Doc\r\n";

using DriverEndToEnd = EndToEnd;

// Counts every match, overlapping ones too, because each search resumes one past the previous
// match's start: "aa" in "aaa" counts 2.
size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The two deliverables report the same version and differ only in the platform tag, LNX or W32.
std::string versionFor(Deliverable d) {
  return d == Deliverable::kPosix ? "1.10.05/ZKV/LNX alpha" : "1.10.05/ZKV/W32 alpha";
}

// Neither an empty command line nor the key -q alone names a command, so both runs must end with
// status 9 and print the same text.
TEST_P(DriverEndToEnd, WithoutCommandPrintsBannerAndUsageAndExitsNine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    const ProgramResult r = run(args);
    EXPECT_EQ(9, r.status);
    const std::string banner = "The Quendal Tosser version " + versionFor(GetParam()) + "\r\n";
    // The banner must open the output at offset 0, not merely appear somewhere in it.
    ASSERT_EQ(0u, r.output.find(banner)) << r.output;
    const size_t compiled = r.output.find("Compiled on ");
    // The "Compiled on" line must follow the banner directly. Only its start is checked, so its
    // build stamp may be anything.
    ASSERT_EQ(banner.size(), compiled);
    // The usage text begins just past the newline that ends the "Compiled on" line.
    const size_t usage = r.output.find('\n', compiled) + 1;
    const std::string closing =
        "The Quendal Tosser version " + versionFor(GetParam()) + " finished.\r\n";
    // Everything after the compile line is compared byte for byte, so any change to the program's
    // usage or closing text must be copied into kUsage.
    EXPECT_EQ(std::string(kUsage) + closing, r.output.substr(usage));
  }
}

// A log stamp as the regex reads it: day, month name, two-digit year, two spaces, then hours,
// minutes and seconds.
const char kStamp[] =
    "[0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2}  "
    "[0-2][0-9]:[0-5][0-9]:[0-5][02468]";

// An operator's smallest node: one address, a log, the bad and dupe areas, an empty
// compress.cfg.
std::string minimalConfig(const std::string& extra) {
  // Every line ends in CRLF, and extra is appended after the dupe area, so callers pass whole
  // CRLF-terminated lines or an empty string.
  return "Address 2:5020/1\r\nLogFile quendal.log\r\nBadArea BAD ./bad\r\n"
         "DupeArea DUPES ./dupes\r\n" + extra;
}

TEST_P(DriverEndToEnd, LogHasBeginCommandLineAndEnd) {
  write("compress.cfg", "");
  write("quendal.cfg", minimalConfig("LogLevel 9\r\n"));
  const ProgramResult r = run({"out", "-q"});
  ASSERT_EQ(0, r.status) << r.output;
  const std::string v = versionFor(GetParam());
  // regex_match must cover the whole log: an empty first line, then exactly four stamped lines.
  // The Executed line may show the program with or without .exe, and it ends in a space before
  // CRLF.
  const std::regex expected(std::string("\r\n") + kStamp + " Begin, Quendal " + v + "\r\n" +
                            kStamp + " Executed: [^\r\n]*quendal(\\.exe)? out -q \r\n" + kStamp +
                            " Scanning areas\r\n" + kStamp + " End, Quendal " + v + "\r\n");
  EXPECT_TRUE(std::regex_match(read("quendal.log"), expected)) << read("quendal.log");
  // The run leaves none of its work files behind.
  for (const char* name : {"quendal.cfa", "quendal.cfi", "quendal.cfd", "quendal.cfp",
                           "quendal.cfc", "temppkt.$$$", "keytempl.$$$"})
    EXPECT_FALSE(exists(name)) << name;
}

TEST_P(DriverEndToEnd, LogLevelShowWritesTheLevel) {
  write("compress.cfg", "");
  write("quendal.cfg", minimalConfig("LogLevel 1\r\nLogLevelShow\r\n"));
  ASSERT_EQ(0, run({"out"}).status);
  // With LogLevelShow each line carries its level in brackets, padded to two places as "[ 1]". At
  // LogLevel 1 the log holds only the Begin and End lines.
  const std::regex expected(std::string("\r\n") + kStamp + " \\[ 1\\] Begin, [^\r\n]*\r\n" +
                            kStamp + " \\[ 1\\] End, [^\r\n]*\r\n");
  EXPECT_TRUE(std::regex_match(read("quendal.log"), expected)) << read("quendal.log");
}

TEST_P(DriverEndToEnd, LogLevelZeroWritesNoLog) {
  write("compress.cfg", "");
  write("quendal.cfg", minimalConfig("LogLevel 0\r\n"));
  ASSERT_EQ(0, run({"out"}).status);
  EXPECT_FALSE(exists("quendal.log"));
}

TEST_P(DriverEndToEnd, MissingConfigurationEndsWithStatusTen) {
  // No quendal.cfg is written in the node directory, so the run must stop with status 10 and name
  // the file it looked for.
  const ProgramResult r = run({"in"});
  EXPECT_EQ(10, r.status);
  EXPECT_NE(std::string::npos, r.output.find("!!! Can't find file ")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("quendal.cfg\r\n")) << r.output;
}

TEST_P(DriverEndToEnd, ZeroLengthAreaListIsDeletedAndKeyKDeletesAnyway) {
  write("compress.cfg", "");
  write("quendal.cfg", minimalConfig(""));
  write("empty.lst", "");
  write("full.lst", "R50.SYSOP\r\n");
  write("kill.lst", "R50.SYSOP\r\n");
  // A zero-length -f list is deleted and a non-empty one kept. The list given with -k is deleted
  // although it has content.
  ASSERT_EQ(0, run({"-fempty.lst", "out"}).status);
  ASSERT_EQ(0, run({"-ffull.lst", "out"}).status);
  ASSERT_EQ(0, run({"-kkill.lst", "out"}).status);
  EXPECT_FALSE(exists("empty.lst"));
  EXPECT_TRUE(exists("full.lst"));
  EXPECT_FALSE(exists("kill.lst"));
}

TEST_P(DriverEndToEnd, MissingBadAreaEndsWithItsReason) {
  write("compress.cfg", "");
  // This configuration names no BadArea, and that alone must end the run with status 11.
  write("quendal.cfg", "Address 2:5020/1\r\nDupeArea DUPES ./dupes\r\n");
  const ProgramResult r = run({"in"});
  EXPECT_EQ(11, r.status);
  EXPECT_NE(std::string::npos, r.output.find("!!! Can't find BadArea\r\n")) << r.output;
}

TEST_P(DriverEndToEnd, EmptyOutboundPacketsAreRemovedAtStart) {
  write("compress.cfg", "");
  write("quendal.cfg", minimalConfig("Outbound ./out\r\n"));
  // The outbound ./out shows up as out.sq. Zero-length .out packets are removed whatever the case
  // of their extension, while a packet with bytes stays.
  write("out.sq/00000001.out", "");
  write("out.sq/00000002.OUT", "");
  write("out.sq/00000003.out", "packet");
  ASSERT_EQ(0, run({"out"}).status);
  EXPECT_FALSE(exists("out.sq/00000001.out"));
  EXPECT_FALSE(exists("out.sq/00000002.OUT"));
  EXPECT_TRUE(exists("out.sq/00000003.out"));
}

// A rescan without its area list or without the link to send to says so instead of quietly doing
// nothing.
TEST_P(DriverEndToEnd, RescanWithoutAreaListOrLinkSaysWhy) {
  write("compress.cfg", "");
  write("quendal.cfg", minimalConfig("LogLevel 1\r\n"));
  write("areas.lst", "SOME.AREA\r\n");
  // A rescan with a link but no -f list, and then one with a list but no link, both still end with
  // status 0 and print their reason.
  const ProgramResult noList = run({"rescan", "2:5020/7"});
  EXPECT_EQ(0, noList.status);
  EXPECT_NE(std::string::npos, noList.output.find("ReScan needs the list of its areas"))
      << noList.output;
  const ProgramResult noLink = run({"rescan", "-fareas.lst"});
  EXPECT_EQ(0, noLink.status);
  EXPECT_NE(std::string::npos, noLink.output.find("ReScan needs the address of the link"))
      << noLink.output;
  EXPECT_NE(std::string::npos, read("quendal.log").find("ReScan needs the address of the link"));
}

TEST_P(DriverEndToEnd, SecondRunOnOneConfigurationStopsOrWaits) {
  // The first run stays busy in an operator command run before unpacking a bundle.
  const std::string nap = installTool("nap");
  write("compress.cfg", "");
  write("quendal.cfg", minimalConfig("LogLevel 1\r\nInbound ./in\r\nBeforeUnPack \"" + nap +
                                     " 5 napping\"\r\n"));
  write("in/0000abcd.mo0", "not really a bundle");
  auto first = start({"in"});
  // Polls up to 300 times at 100 ms, about 30 seconds, for napping.held, which shows the first run
  // has reached its BeforeUnPack command.
  for (int i = 0; i < 300 && !exists("napping.held"); ++i) platform::sleepMillis(100);
  ASSERT_TRUE(exists("napping.held")) << "the first run never reached its command";

  // While the first run is still busy, a plain second run on the same configuration is refused
  // with status 14.
  const ProgramResult second = run({"in"});
  EXPECT_EQ(14, second.status);
  EXPECT_NE(std::string::npos, second.output.find("!!! It's seems that Quendal already ran\r\n"))
      << second.output;

  // With -w the run waits until the first one ends instead of being refused, so both background
  // runs end with status 0.
  auto waiting = start({"-w", "in"});
  const ProgramResult firstResult = first.get();
  const ProgramResult waited = waiting.get();
  EXPECT_EQ(0, firstResult.status) << firstResult.output;
  EXPECT_EQ(0, waited.status) << waited.output;
  // The first run's work files survived the refused second run until the first one ended.
  EXPECT_FALSE(exists("quendal.cfa"));
  const std::string log = read("quendal.log");
  // Only the first and the waiting runs write a Begin line. The refused run leaves none, so the
  // count is two.
  EXPECT_EQ(2u, countOf(log, "Begin, Quendal")) << log;
}

}  // namespace
QUENDAL_BOTH_DELIVERABLES(DriverEndToEnd);
}  // namespace quendal::testing
