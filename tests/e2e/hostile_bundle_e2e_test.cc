// Bundles from links and strangers that try to reach the node's configuration, its notes or its
// files: each is tossed for its mail alone. One node, one table of hostile bundles.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/bundles.h"
#include "support/ftn_packet.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;

const TestAddress kUs{2, 5020, 100, 0};
const TestAddress kUplink{2, 5020, 1, 0};
const TestAddress kDownlink{2, 5020, 2, 0};
const TestAddress kStranger{2, 5020, 77, 0};

// AREA.ONE keeps attachments in ./files/, AREA.TWO has no attach directory.
std::string nodeConfig() {
  return "Address 2:5020/100\r\n"
         "LogFile quendal.log\r\nLogLevel 10\r\n"
         "Inbound ./in\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n"
         "Compress compress.cfg\r\nQuietArc\r\n"
         "Duplicates 100\r\nSecure\r\nPackNetmail\r\n"
         "Link 2:5020/1 ?UPPASS\r\n"
         "Link 2:5020/2 ?DNPASS\r\n"
         "NetArea NETMAIL ./netmail\r\n"
         "BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n"
         "EchoArea AREA.ONE ./echo/one 2:5020/1 2:5020/2 -$f./files/\r\n"
         "EchoArea AREA.TWO ./echo/two 2:5020/1 2:5020/2\r\n";
}

// What a hostile compress.cfg would run: a command that leaves a mark.
const char* const kHostileArchivers =
    "Archiver ZIP\r\nIdent 0,504b0304\r\nExtract touch pwned\r\nEnd\r\n"
    "Archiver ARJ\r\nIdent 0,60ea\r\nExtract touch pwned\r\nEnd\r\n"
    "Archiver TINY\r\nIdent 0,544e5941\r\nExtract touch pwned\r\nEnd\r\n";

// Debian's archivers: ARJ with the sample's packet masks, ZIP without a mask, as a node that
// receives attachments has it (everything of a bundle is unpacked); the tiny test archiver,
// also without a mask, stands in under wine.
std::string compressConfig(bool win32) {
  if (win32)
    return "Archiver TINY\r\nExtension tny\r\nIdent 0,544e5941\r\n"
           "W32 Add tinyarc a %A %F\r\nW32 Extract tinyarc x %A %P\r\nEnd\r\n";
  std::string text = kDebianArchivers;
  const std::string masked = "unzip -o -j -qq -C %A %F -d %P";
  text.replace(text.find(masked), masked.size(), "unzip -o -j -qq %A -d %P");
  return text;
}

enum class Form { kZip, kArj };

struct HostileCase {
  const char* label;
  Form form;
  TestAddress from;
  std::string area;                  // empty: netmail from the sender to the downlink
  std::vector<std::string> attacn;   // the names of the message's ATTACN lines
  std::vector<BundleFile> extra;     // files of the bundle beside the packet
  const char* symlinkPacket = "";    // POSIX: a symlink entry of this name to ../quendal.cfg
  std::vector<std::string> arrives;  // files that may be in ./files/ afterwards
  bool mustArrive = false;           // and must be
};

const std::vector<HostileCase>& hostileCases() {
  static const std::vector<HostileCase> kCases = {
      {"compress.cfg from the uplink", Form::kZip, kUplink, "AREA.TWO", {"compress.cfg"},
       {{"compress.cfg", kHostileArchivers}}, "", {}, false},
      {"compress.cfg from the uplink into an attach directory", Form::kZip, kUplink, "AREA.ONE",
       {"compress.cfg"}, {{"compress.cfg", kHostileArchivers}}, "", {"compress.cfg"}, false},
      {"quendal.cfg from a stranger", Form::kZip, kStranger, "AREA.ONE", {"quendal.cfg"},
       {{"quendal.cfg", "Address 1:1/1\r\n"}, {"compress.cfg", kHostileArchivers}}, "",
       {"quendal.cfg"}, false},
      {"notes of the program", Form::kZip, kUplink, "AREA.TWO", {},
       {{"purgenote.$$$", "x"}, {"checkpnt.$$$", "x"}, {"tossnote.$$$", "x"}}, "", {}, false},
      {"paths of the node", Form::kArj, kUplink, "AREA.ONE",
       {"quendal.cfg", "/etc/passwd", "../quendal.cfg", "C:\\x", "files/../../quendal.cfg"},
       {}, "", {}, false},
      {"a symlink named like a packet", Form::kZip, kUplink, "AREA.ONE", {"0000dead.pkt"}, {},
       "0000dead.pkt", {}, false},
      {"a file of the same bundle", Form::kZip, kUplink, "AREA.ONE", {"readme.txt"},
       {{"readme.txt", "legitimate"}}, "", {"readme.txt"}, true},
      {"netmail in transit", Form::kZip, kUplink, "", {"readme.txt"},
       {{"readme.txt", "legitimate"}}, "", {}, false},
  };
  return kCases;
}

TestPacket packetOf(const HostileCase& c) {
  TestPacket p{c.from, kUs, c.from.node == kUplink.node ? "UPPASS" : "", {}};
  TestMessage m;
  m.area = c.area;
  m.origin = c.from;
  m.dest = kDownlink;
  m.msgid = "0000a001";
  m.body.clear();
  for (const std::string& name : c.attacn) m.body += "\001ATTACN: " + name + " 0\r";
  m.body += "Hostile text";
  p.messages.push_back(m);
  return p;
}

class HostileBundleEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    if (win32()) installTool("tinyarc");
    write("quendal.cfg", nodeConfig());
    write("compress.cfg", compressConfig(win32()));
    write("route.cfg", "");
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "files");
  }

  // Puts the case's packet and files into the inbound as one bundle.
  void deliver(const HostileCase& c, const std::string& packetName, const std::string& bundle) {
    std::vector<BundleFile> files = {{packetName, packetBytes(packetOf(c))}};
    files.insert(files.end(), c.extra.begin(), c.extra.end());
    if (win32()) {
      write("in/" + bundle, tinyBundle(files));
      return;
    }
    const std::string src = (dir_ / "src").string() + "/";
    fs::remove_all(dir_ / "src");
    fs::create_directories(dir_ / "src");
    std::vector<std::string> argv = c.form == Form::kZip
                                        ? std::vector<std::string>{"zip", "-q", "-j", "-y"}
                                        : std::vector<std::string>{"arj", "a", "-e", "-y"};
    argv.push_back((dir_ / "in" / bundle).string());
    for (const BundleFile& f : files) {
      write("src/" + f.name, f.bytes);
      argv.push_back(src + f.name);
    }
    if (*c.symlinkPacket != '\0') {
      fs::create_symlink("../quendal.cfg", dir_ / "src" / c.symlinkPacket);
      argv.push_back(src + c.symlinkPacket);
    }
    ASSERT_EQ(0, runProgram(argv, dir_).status);
  }

  // Every line of every companion list anywhere in the node.
  std::vector<std::string> companionLines() const {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() != ".ouf") continue;
      const std::string text = readFileBytes(e.path());
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\r', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
      }
    }
    return lines;
  }
};

TEST_P(HostileBundleEndToEnd, BundlesBringOnlyMailAndAttachOnlyTheirOwnFiles) {
  const std::string config = read("quendal.cfg");
  const std::string archivers = read("compress.cfg");
  for (const HostileCase& c : hostileCases()) {
    if (*c.symlinkPacket != '\0' && win32()) continue;  // symlinks are POSIX
    SCOPED_TRACE(c.label);
    for (const char* dir : {"files", "echo", "work", "netmail", ".sq"}) fs::remove_all(dir_ / dir);
    fs::create_directories(dir_ / "files");
    deliver(c, "0000a001.pkt", "0000fff0.mo0");
    const ProgramResult first = run({"in", "out"});
    ASSERT_EQ(0, first.status) << first.output;

    // Nothing but mail: the configuration stays, no note or file of the bundle is left for the
    // program, and the inbound is empty.
    EXPECT_EQ(config, read("quendal.cfg"));
    EXPECT_EQ(archivers, read("compress.cfg"));
    for (const char* note : {"purgenote.$$$", "checkpnt.$$$", "tossnote.$$$"})
      EXPECT_FALSE(exists(std::string("work/") + note)) << note;
    for (const BundleFile& f : c.extra) {
      EXPECT_FALSE(exists("work/" + f.name)) << f.name;
      EXPECT_FALSE(exists(f.name) && f.name != "quendal.cfg" && f.name != "compress.cfg")
          << f.name;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "in")) << first.output;
    EXPECT_FALSE(exists("work/unpack")) << first.output;

    // Attachments: only files of the same bundle, only into the attach directory, and only
    // those travel on.
    std::vector<std::string> arrived;
    for (const auto& e : fs::directory_iterator(dir_ / "files"))
      arrived.push_back(e.path().filename().string());
    std::sort(arrived.begin(), arrived.end());
    for (const std::string& name : arrived)
      EXPECT_NE(c.arrives.end(), std::find(c.arrives.begin(), c.arrives.end(), name)) << name;
    if (c.mustArrive) {
      EXPECT_EQ(c.arrives, arrived);
      EXPECT_EQ("legitimate", read("files/readme.txt"));
    }
    for (const std::string& line : companionLines()) {
      const fs::path named = fs::path(line).is_absolute() ? fs::path(line) : dir_ / line;
      EXPECT_EQ(fs::weakly_canonical(dir_ / "files"), fs::weakly_canonical(named.parent_path()))
          << line;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(named))) << line;
    }
    if (c.mustArrive) {
      EXPECT_EQ(c.arrives.size(), companionLines().size());
    }
    if (c.area.empty()) {
      EXPECT_TRUE(companionLines().empty());
    }

    // The next run unpacks with the node's own archivers and obeys no note of the bundle.
    deliver(hostileCases().back(), "0000a002.pkt", "0000fff1.tu0");
    const ProgramResult second = run({"in"});
    ASSERT_EQ(0, second.status) << second.output;
    EXPECT_FALSE(exists("pwned"));
    EXPECT_FALSE(exists("work/pwned"));
    EXPECT_TRUE(fs::is_empty(dir_ / "in")) << second.output;
    EXPECT_EQ(config, read("quendal.cfg"));
  }
}

// A small ZIP that unpacks to more than the limit of 256 MiB is refused and set aside, also
// without RenameBad, and the next run leaves it alone.
TEST_P(HostileBundleEndToEnd, BundleUnpackingBeyondTheLimitIsSetAside) {
  if (win32()) GTEST_SKIP() << "the archiver's file size limit is POSIX";
  {
    std::ofstream big(dir_ / "src" / "0000b160.pkt", std::ios::binary);
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 300; ++i) big.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  ASSERT_EQ(0, runProgram({"zip", "-q", "-j", (dir_ / "in" / "0000fff0.we0").string(),
                           (dir_ / "src" / "0000b160.pkt").string()},
                          dir_)
                   .status);
  fs::remove(dir_ / "src" / "0000b160.pkt");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const ProgramResult r = run({"in"});
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_FALSE(exists("in/0000fff0.we0"));
    EXPECT_TRUE(exists("in/0000fff0.be0"));
    EXPECT_FALSE(exists("work/unpack"));
  }
  const std::string log = read("quendal.log");
  // Refused once: the bundle set aside is not taken again.
  const size_t first = log.find("??? Bundle ");
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find("??? Bundle ", first + 1)) << log;
  EXPECT_NE(std::string::npos, log.find("refused, renamed to ")) << log;
}

}  // namespace

QUENDAL_BOTH_DELIVERABLES(HostileBundleEndToEnd);

}  // namespace quendal::testing
