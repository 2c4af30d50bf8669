// The Kill command as an operator meets it. Our node 2:5020/2 hands bundles to a BinkleyTerm-style
// mailer; its downlink 2:5020/10 has a kill age of three days (%3) and has not collected two of
// them. "quendal kill" deletes the one that is three days old with its line of the link's flow
// file, keeps the one of yesterday with its line, and writes the link's operator a report netmail
// made from KillTemplate.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/e2e.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The base name of our bundles for the downlink (net difference 0, node difference (2 - 10) mod
// 65536) and its BinkleyTerm name (net 5020 and node 10, four hexadecimal digits each).
const char* const kBundleBase = "0000fff8";
const char* const kLinkBink = "139c000a";

unsigned u16At(const std::string& bytes, size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}
std::string fieldAt(const std::string& bytes, size_t at, size_t size) {
  const std::string field = bytes.substr(at, size);
  return field.substr(0, field.find('\0'));
}

class KillEndToEnd : public EndToEnd {
 protected:
  // The outbound as the program is told it and names its bundles: a full path, for the Win32
  // program on wine's drive Z: with backslashes.
  std::string programPath(const fs::path& path) const {
    if (!win32()) return path.string();
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }
  std::string bundleName(const char* day) const {
    return std::string(kBundleBase) + "." + day + "0";
  }
  // A bundle written days ago, a minute before this time of day.
  void bundle(const std::string& name, int days) {
    write("out/" + name, "ARCHV");
    fs::last_write_time(dir_ / "out" / name, fs::file_time_type::clock::now() - days * 24h - 1min);
  }
};

TEST_P(KillEndToEnd, KillRemovesOnlyTheOldBundleAndReportsIt) {
  write("compress.cfg", "");
  write("quendal.cfg", "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 10\r\nOutbound " +
                           programPath(dir_ / "out") + "\r\nBinkMode\r\nKillTemplate kill.tpl\r\n" +
                           "NetArea NETMAIL ./netmail\r\nBadArea BAD ./bad\r\n" +
                           "DupeArea DUPES ./dupes\r\nLink 2:5020/10 %3 ~\"Link Sysop\"\r\n");
  write("kill.tpl", "Dear @tfname,\r\n\r\nnot collected by @taddr:\r\n@text\r\n--- @version\r\n");
  fs::create_directories(dir_ / "netmail");
  const std::string old = bundleName("mo"), young = bundleName("tu");
  bundle(old, 3);
  bundle(young, 1);
  const std::string oldLine = "^" + programPath(dir_ / "out" / old);
  const std::string youngLine = "^" + programPath(dir_ / "out" / young);
  const std::string flow = std::string("out/") + kLinkBink + ".flo";
  write(flow, oldLine + "\r\n" + youngLine + "\r\n");

  const ProgramResult r = run({"kill"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_FALSE(exists("out/" + old)) << read("quendal.log");
  EXPECT_TRUE(exists("out/" + young));
  EXPECT_EQ(youngLine + "\r\n", read(flow));
  EXPECT_NE(
      std::string::npos,
      read("quendal.log").find("Killed " + programPath(dir_ / "out" / old) + " for 2:5020/10.0"));

  ASSERT_TRUE(exists("netmail/1.msg")) << read("quendal.log");
  EXPECT_FALSE(exists("netmail/2.msg"));
  const std::string msg = read("netmail/1.msg");
  ASSERT_GT(msg.size(), 190u);
  EXPECT_EQ("Quendal Tosser", fieldAt(msg, 0, 36));
  EXPECT_EQ("Link Sysop", fieldAt(msg, 36, 36));
  EXPECT_EQ("Killed ArcMail report", fieldAt(msg, 72, 72));
  EXPECT_EQ(10u, u16At(msg, 166));    // destNode
  EXPECT_EQ(2u, u16At(msg, 168));     // origNode
  EXPECT_EQ(5020u, u16At(msg, 172));  // origNet
  EXPECT_EQ(5020u, u16At(msg, 174));  // destNet
  EXPECT_EQ(0x0181u, u16At(msg, 186));
  const std::string text = msg.substr(190);
  EXPECT_EQ(0u, text.find("\001MSGID: 2:5020/2.0 ")) << text;
  const std::string expected = "Dear Link,\r\n\r\nnot collected by 2:5020/10.0:\r\n" + old + " (";
  EXPECT_NE(std::string::npos, text.find(expected)) << text;
  EXPECT_NE(std::string::npos, text.find(") - 5 bytes\r\n\r\n--- ")) << text;
  EXPECT_EQ('\0', text.back());
  EXPECT_EQ(std::string::npos, text.find(young));

  // Nothing is old enough now: no second report.
  ASSERT_EQ(0, run({"kill"}).status);
  EXPECT_FALSE(exists("netmail/2.msg"));
  EXPECT_TRUE(exists("out/" + young));
}

}  // namespace

QUENDAL_BOTH_DELIVERABLES(KillEndToEnd);

}  // namespace quendal::testing
