// The Post command and the created-areas report as an operator sees them. Our node 2:5020/2 has
// two links in COMMON. The posting file holds a daily entry, a weekly entry for today and one for
// another day in COMMON, and a netmail entry. "post out pack" stores the due messages, sends the
// echomail to both links in bundles and writes the netmail; a second "post" the same day posts
// nothing, "postf" posts again and "postd" only the daily entries. After a toss that creates an
// area, the report of created areas is posted through CreateList and "crtreprt.$$$" is gone.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/bundles.h"
#include "support/ftn_msg.h"
#include "support/ftn_packet.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

// Indexed by std::tm::tm_wday, where 0 is Sunday; the names are the day words a "When Weekly"
// entry of the posting file takes.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Uses the local date, not UTC, so the weekly entry built from it falls on the same day the
// program sees as today.
int weekdayToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_wday;
}

// Lowercases byte by byte. The cast to unsigned char keeps std::tolower defined for bytes above
// 127, so ".MO0" and ".mo0" compare the same.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class PostEndToEnd : public EndToEnd {
 protected:
  // The archiver set depends on the platform. Win32 gets the tinyarc tool with a TINY description,
  // and elsewhere the Debian archivers with ZIP. DefaultPacker below has to name the same packer.
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    if (win32()) installTool("tinyarc");
    write("compress.cfg", win32() ? "Archiver TINY\r\nExtension tny\r\nIdent 0,544e5941\r\n"
                                    "W32 Add tinyarc a %A %F\r\nW32 Extract tinyarc x %A %P %F\r\n"
                                    "End\r\n"
                                  : kDebianArchivers);
    // Both links are listed on COMMON, so each echomail posted there has to reach two bundles.
    write("quendal.cfg",
          "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 10\r\n"
          "Inbound ./in\r\nOutbound ./out\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n"
          "Compress compress.cfg\r\nQuietArc\r\nDefaultPacker " +
              std::string(win32() ? "TINY" : "ZIP") +
              "\r\nOrigin \"The default origin\"\r\n"
              "PostingFile post.cfg\r\nCreateList create.cfg\r\n"
              "Link 2:5020/1 ?UPPASS +A\r\nLink 2:5020/10 ?PW10\r\n"
              "NetArea NETMAIL ./netmail\r\n"
              "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
              "EchoArea COMMON ./echo/common 2:5020/1 2:5020/10\r\n");
    // Read once, so both weekly entries count from the same day. The second is (today + 3) % 7,
    // for example Fri (5) gives (5 + 3) % 7 = 1, Mon. It is never today, so "Another day" must not
    // be posted.
    const int today = weekdayToday();
    write("post.cfg",
          "; the rules every day\r\n"
          "When Daily\r\nArea COMMON\r\nFrom \"Area Robot\"\r\nSubj \"Rules of @area\"\r\n"
          "Text rules.txt\r\n"
          "When Weekly " + std::string(kDays[today]) + "\r\nArea COMMON\r\nSubj Weekly\r\n"
          "TearLine \"Weekly tear\"\r\nOrigin The weekly origin\r\nText weekly.txt\r\n"
          "When Weekly " + std::string(kDays[(today + 3) % 7]) +
              "\r\nArea COMMON\r\nSubj \"Another day\"\r\nText weekly.txt\r\n"
              "When Daily\r\nArea NETMAIL\r\nFrom Robot 2:5020/2\r\nTo \"John Smith\" 2:5020/1\r\n"
              "Subj \"Hello @tname\"\r\nText rules.txt\r\n");
    // The texts end in a bare CR. @area becomes the entry's area tag, as "The rules of COMMON."
    // below shows.
    write("rules.txt", "The rules of @area.\r");
    write("weekly.txt", "This week in @area.\r");
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "netmail");
    // Called last, because writing post.cfg just set its time to now, and Post takes that time as
    // the day it was last used.
    postingFileFromYesterday();
  }
  void TearDown() override {
    if (HasFailure() && exists("quendal.log")) std::cerr << read("quendal.log") << "\n";
    EndToEnd::TearDown();
  }

  // Thirty hours back always lands on an earlier calendar day, even on a day with a clock change.
  void postingFileFromYesterday() {
    fs::last_write_time(dir_ / "post.cfg",
                        fs::file_time_type::clock::now() - std::chrono::hours(30));
  }
  // Returns empty while the base has no .sqd yet. Otherwise a broken base is a non-fatal failure,
  // and the subjects are still returned.
  std::vector<std::string> subjects(const std::string& base) const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / (base + ".sqd"))) return out;
    const SquishBaseCheck check = checkSquishBase(dir_ / base);
    EXPECT_TRUE(check.valid()) << check.problems.front();
    for (const SquishTestMessage& m : check.messages) out.push_back(m.subject);
    return out;
  }
  // Returns one entry per file in netmail/, in directory order, which is unspecified. Callers use
  // only the count or the single message.
  std::vector<ParsedMsgFile> netmails() const {
    std::vector<ParsedMsgFile> out;
    for (const auto& e : fs::directory_iterator(dir_ / "netmail"))
      out.push_back(parseMsgFile(readFileBytes(e.path())));
    return out;
  }
  // The subjects of the messages each link got in the bundles handed to the mailer (the work
  // outbound "out.sq" is not the mailer's), by node number.
  std::map<unsigned, std::vector<std::string>> bundled() {
    std::map<unsigned, std::vector<std::string>> got;
    int n = 0;
    std::vector<fs::path> bundles;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // Skips by the first path component under dir_, which is the work outbound and the unpacked
      // folders left by an earlier call. Without this, a second call would count packets twice.
      const std::string top = e.path().lexically_relative(dir_).begin()->string();
      if (top == "out.sq" || top.starts_with("unpacked")) continue;
      const std::string ext = lower(e.path().extension().string());
      // A bundle has a four-character extension whose two letters after the dot name a weekday.
      // For example, ".mo0" gives "mo", which is found; ".pkt" gives "pk", which is not.
      const bool bundle = ext.size() == 4 &&
                          std::string("su mo tu we th fr sa").find(ext.substr(1, 2)) !=
                              std::string::npos;
      if (e.is_regular_file() && bundle) bundles.push_back(e.path());
    }
    for (const fs::path& bundle : bundles) {
      // Each bundle gets its own numbered folder, so packets with the same name in two bundles
      // don't overwrite each other.
      const fs::path into = dir_ / ("unpacked" + std::to_string(++n));
      fs::create_directories(into);
      // On Win32, tinyarc from the tools directory is used. Elsewhere unzip -j drops stored paths
      // and -o overwrites without asking.
      const ProgramResult r =
          win32() ? runProgram({(fs::path(QUENDAL_TOOLS_DIR) / "tinyarc").string(), "x",
                                bundle.string(), into.string()},
                               dir_)
                  : runProgram({"unzip", "-o", "-j", "-qq", bundle.string(), "-d",
                                into.string()},
                               dir_);
      EXPECT_EQ(0, r.status) << r.output;
      for (const auto& p : fs::directory_iterator(into)) {
        const ParsedPacket packet = parsePacket(readFileBytes(p.path()));
        EXPECT_TRUE(packet.valid) << packet.problem;
        // Keyed by destination node only: 1 and 10 here.
        for (const ParsedMessage& m : packet.messages) got[packet.dest.node].push_back(m.subject);
      }
    }
    // Sorted so the comparison does not depend on the order the bundles were found in.
    for (auto& [node, list] : got) std::sort(list.begin(), list.end());
    return got;
  }
};

TEST_P(PostEndToEnd, PostStoresSendsAndWritesTheDueMessagesOnceADay) {
  ProgramResult r = run({"post", "out", "pack"});
  ASSERT_EQ(0, r.status) << r.output;
  // Only the daily entry and the weekly entry for today are due. The other day's entry is not.
  EXPECT_EQ((std::vector<std::string>{"Rules of COMMON", "Weekly"}), subjects("echo/common"));
  const SquishBaseCheck common = checkSquishBase(dir_ / "echo/common");
  ASSERT_EQ(2u, common.messages.size());
  EXPECT_EQ("Area Robot", common.messages[0].from);
  EXPECT_NE(std::string::npos,
            common.messages[0].text.find(
                "The rules of COMMON.\r\r--- Quendal ")) << common.messages[0].text;
  EXPECT_NE(std::string::npos,
            common.messages[0].text.find("\r * Origin: The default origin (2:5020/2)\r"));
  EXPECT_NE(std::string::npos,
            common.messages[1].text.find(
                "This week in COMMON.\r\r--- Weekly tear\r * Origin: The weekly origin (2:5020/2)\r"))
      << common.messages[1].text;
  const std::vector<std::string> expected = {"Rules of COMMON", "Weekly"};
  const auto links = bundled();
  ASSERT_EQ(2u, links.size()) << r.output;
  // Each of the two links got both echomail messages.
  EXPECT_EQ(expected, links.at(1));
  EXPECT_EQ(expected, links.at(10));
  auto mail = netmails();
  ASSERT_EQ(1u, mail.size());
  EXPECT_EQ("John Smith", mail[0].to);
  EXPECT_EQ("Hello John Smith", mail[0].subject);
  // The netmail entry is addressed to 2:5020/1.
  EXPECT_EQ(1u, mail[0].destNode);
  EXPECT_NE(std::string::npos, mail[0].text.find("The rules of NETMAIL.\r")) << mail[0].text;

  // The same day again: nothing.
  r = run({"post"});
  ASSERT_EQ(0, r.status) << r.output;
  // The counts are unchanged: two in COMMON and one netmail.
  EXPECT_EQ(2u, subjects("echo/common").size());
  EXPECT_EQ(1u, netmails().size());
  // PostF posts again; PostD only the daily entries.
  ASSERT_EQ(0, run({"postf"}).status);
  // PostF posts every due entry again, so COMMON has 2 + 2 = 4 messages and there are 1 + 1 = 2
  // netmails.
  EXPECT_EQ(4u, subjects("echo/common").size());
  EXPECT_EQ(2u, netmails().size());
  ASSERT_EQ(0, run({"postd"}).status);
  const auto all = subjects("echo/common");
  // PostD adds only the daily entries. That is one echo message, giving 4 + 1 = 5 with the rules
  // last, and one netmail, giving 2 + 1 = 3.
  EXPECT_EQ(5u, all.size());
  EXPECT_EQ("Rules of COMMON", all.back());
  EXPECT_EQ(3u, netmails().size());
  // None of the four runs posted the weekly entry for another day.
  EXPECT_EQ(0, std::count(all.begin(), all.end(), "Another day"));
  EXPECT_FALSE(exists("work/postnote.$$$"));
}

TEST_P(PostEndToEnd, TheCreatedAreasReportIsPostedThroughCreateList) {
  // create.cfg names COMMON as the area that gets the report. In report.txt, @text has to become
  // the list of created areas, since BRAND.NEW is looked for below.
  write("create.cfg", "Area COMMON\r\nFrom Robot\r\nSubj \"New areas\"\r\nText report.txt\r\n");
  write("report.txt", "Areas created today:\r@text\r");
  // The packet comes from 2:5020/1 with the password given on its Link line.
  TestPacket p{{2, 5020, 1, 0}, {2, 5020, 2, 0}, "UPPASS", {}};
  TestMessage m;
  m.area = "BRAND.NEW";
  m.origin = {2, 5020, 1, 0};
  m.msgid = "0000a001";
  m.subject = "First in a new area";
  p.messages = {m};
  write("in/0000a001.pkt", packetBytes(p));
  // Tossing a message for the unknown BRAND.NEW creates that area and produces the report.
  const ProgramResult r = run({"in"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_FALSE(exists("crtreprt.$$$"));
  const SquishBaseCheck common = checkSquishBase(dir_ / "echo/common");
  // "in" posts the report only, not the posting file's entries, so COMMON holds exactly one
  // message.
  ASSERT_EQ(1u, common.messages.size());
  EXPECT_EQ("New areas", common.messages[0].subject);
  EXPECT_NE(std::string::npos, common.messages[0].text.find("Areas created today:\r"));
  EXPECT_NE(std::string::npos, common.messages[0].text.find("BRAND.NEW")) << common.messages[0].text;
}

QUENDAL_BOTH_DELIVERABLES(PostEndToEnd);

}  // namespace
}  // namespace quendal::testing
