// What a node's configuration and the files the program creates give away: the modes of new
// directories and files, Link lines with a bad option, and the warnings the log keeps.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/ftn_packet.h"
#include "support/processumask.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

const TestAddress kUs{2, 5020, 100, 0};
const TestAddress kLink{2, 5020, 1, 0};

// A node with one link 2:5020/1 whose packets must carry SECRETPW; linkOptions follow the
// password on its Link line. The directories the program creates are not there yet.
std::string nodeConfig(const std::string& linkOptions, const std::string& extra = "") {
  return "Address 2:5020/100\r\n"
         "LogFile log/quendal.log\r\nLogLevel 10\r\n"
         "Inbound ./in\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\nOutbound ./outbound\r\n"
         "Compress compress.cfg\r\nSecure\r\n"
         "Link 2:5020/1 ?SECRETPW " +
         linkOptions +
         "\r\n"
         "NetArea NETMAIL ./netmail\r\n"
         "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
         "EchoArea AREA.ONE ./echo/one 2:5020/1\r\n" +
         extra;
}

// One echomail message of the link, in a packet with password.
std::string linkPacket(const std::string& password) {
  TestPacket p{kLink, kUs, password, {}};
  TestMessage m;
  m.area = "AREA.ONE";
  m.origin = kLink;
  m.msgid = "0000a001";
  p.messages.push_back(m);
  return packetBytes(p);
}

using ConfigEndToEnd = EndToEnd;

// Every path under dir, relative to it.
std::set<std::string> pathsUnder(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    found.insert(fs::relative(e.path(), dir).string());
  return found;
}

// Directories and files the run creates (its log, directories, bases, compiled files) carry no
// permission the process umask or the Umask keyword takes away.
TEST_P(ConfigEndToEnd, CreatedDirectoriesAndFilesAreNoWiderThanTheUmasks) {
  if (win32()) GTEST_SKIP() << "no POSIX permissions for the Win32 deliverable";
  static const struct {
    mode_t process;
    const char* keyword;  // the Umask line, if any
    unsigned taken;       // the permissions no new file or directory may have
  } kCases[] = {
      {022, "", 022}, {077, "", 077}, {022, "Umask 027\r\n", 027}, {077, "Umask 002\r\n", 077},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.process) + " " + c.keyword);
    fs::remove_all(dir_ / "node");
    fs::create_directories(dir_ / "node");
    const fs::path node = dir_ / "node";
    fs::copy_file(exe_, node / exe_.filename());
    writeFileBytes(node / "compress.cfg", "");
    writeFileBytes(node / "quendal.cfg", nodeConfig("", c.keyword));
    fs::create_directories(node / "in");
    writeFileBytes(node / "in" / "00000001.pkt", linkPacket("SECRETPW"));
    const std::set<std::string> before = pathsUnder(node);
    ProgramResult r;
    {
      ProcessUmask mask(c.process);
      r = runProgram({(fs::path(".") / exe_.filename()).string(), "in", "out"}, node);
    }
    ASSERT_EQ(0, r.status) << r.output;
    ASSERT_TRUE(fs::exists(node / "echo" / "one.sqd")) << readFileBytes(node / "log/quendal.log");
    size_t created = 0;
    for (const std::string& path : pathsUnder(node)) {
      if (before.count(path) != 0) continue;
      ++created;
      struct stat st {};
      ASSERT_EQ(0, ::lstat((node / path).c_str(), &st)) << path;
      EXPECT_EQ(0u, st.st_mode & c.taken) << path << " has mode " << std::oct << st.st_mode;
    }
    EXPECT_GE(created, 6u) << "the log, its directory, the work directory and the bases";
  }
}

// A Link line with one bad option still holds the link with its packet password: a packet
// with a wrong password is set aside, one with the password is tossed, and the warning about
// the option reaches the log as well as the console.
TEST_P(ConfigEndToEnd, ALinkLineWithABadOptionStillChecksThePassword) {
  const struct {
    std::string option;
    const char* warning;
  } kCases[] = {
      {"@4", "Packet password mode \"@4\" is not 0 to 3"},
      {"5000000K", "Size \"5000000K\" does not fit in 32 bits"},
      {"1K,99999999999", "does not fit in 32 bits"},
      {"^3", "Box style \"^3\" is not 0, 1 or 2"},
      {"&ABCDEFGHIJK", "Packer \"ABCDEFGHIJK\" is longer than 9 characters"},
      {"$ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0", "Groups"},
      {"~12345678901234567890123456789012345678", "SysOp name"},
      {"#" + std::string(80, 'm'), "Echo Manager password is longer than 71 characters"},
      {"!" + std::string(70, 'M'), "Auto-subscription mask"},
  };
  write("compress.cfg", "");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    for (const char* d : {"in", "echo", "log", "work", "outbound", "outbound.sq"})
      fs::remove_all(dir_ / d);
    fs::create_directories(dir_ / "in");
    write("quendal.cfg", nodeConfig(c.option, "Bogus keyword\r\n"));
    write("in/0000dead.pkt", linkPacket("WRONG"));
    ProgramResult r = run({"in"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(exists("in/0000dead.bkt")) << read("log/quendal.log");
    EXPECT_FALSE(exists("echo/one.sqd")) << "a packet with a wrong password was tossed";
    const std::string log = read("log/quendal.log");
    EXPECT_NE(std::string::npos, log.find("wrong password")) << log;
    for (const std::string& warning :
         {std::string(c.warning), std::string("quendal.cfg (line 10)"),
          std::string("Incorrect keyword \"Bogus\"")}) {
      EXPECT_NE(std::string::npos, log.find(warning)) << warning << "\n" << log;
      EXPECT_NE(std::string::npos, r.output.find(warning)) << warning << "\n" << r.output;
    }

    // The link's own packet still comes in.
    write("in/00000001.pkt", linkPacket("SECRETPW"));
    r = run({"in"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(exists("echo/one.sqd")) << read("log/quendal.log");
  }
}

QUENDAL_BOTH_DELIVERABLES(ConfigEndToEnd);

}  // namespace
}  // namespace quendal::testing
