// The program as an operator meets it: banner, usage, log format, closing line.
#include <regex>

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

std::string versionFor(Deliverable d) {
  return d == Deliverable::kPosix ? "1.10.05/ZKV/LNX alpha" : "1.10.05/ZKV/W32 alpha";
}

TEST_P(DriverEndToEnd, WithoutCommandPrintsBannerAndUsageAndExitsNine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    const ProgramResult r = run(args);
    EXPECT_EQ(9, r.status);
    const std::string banner = "The Quendal Tosser version " + versionFor(GetParam()) + "\r\n";
    ASSERT_EQ(0u, r.output.find(banner)) << r.output;
    const size_t compiled = r.output.find("Compiled on ");
    ASSERT_EQ(banner.size(), compiled);
    const size_t usage = r.output.find('\n', compiled) + 1;
    const std::string closing =
        "The Quendal Tosser version " + versionFor(GetParam()) + " finished.\r\n";
    EXPECT_EQ(std::string(kUsage) + closing, r.output.substr(usage));
  }
}

}  // namespace
QUENDAL_BOTH_DELIVERABLES(DriverEndToEnd);
}  // namespace quendal::testing
