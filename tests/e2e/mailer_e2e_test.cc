// Mail leaves the node through a real mailer. Our node 2:5020/2 tosses its uplink's (2:5020/1)
// packets, forwards them to its downlink 2:5020/10 and packs them for a BinkleyTerm-style mailer:
// ZIP bundles named by the day of the week in the outbound, announced by a line of the link's flow
// file. Debian's binkd then carries them over the loopback interface to the downlink's binkd, and
// the downlink tosses what arrived twice, set up with this program and with Debian's crashmail:
// every message it reads must be stored exactly once. While the downlink's busy flag stands in the
// outbound, packing leaves that outbound alone and the packets wait in the work outbound. The
// Win32 program packs with the tiny test archiver instead of zip and writes its flow lines with
// wine's Z: paths, which our binkd maps back. A flow line leads binkd to its bundle also when
// the outbound is configured relative to the node directory.
//
// Every binkd here binds to or calls 127.0.0.1 only, on a port found free, and ends by itself
// after a bounded time; the test stops the server itself when it is done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/bundles.h"
#include "support/ftn_packet.h"
#include "support/squish_validator.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const TestAddress kUs{2, 5020, 2, 0};
const TestAddress kUplink{2, 5020, 1, 0};
const TestAddress kPeer{2, 5020, 10, 0};
const char* const kBinkd = "/usr/sbin/binkd";
const char* const kCrashmail = "/usr/bin/crashmail";
const char* const kPeerPacketPassword = "PW10";
const char* const kSessionPassword = "SESS10";
// The downlink's BinkleyTerm name (net 5020 and node 10, four hexadecimal digits each) and the
// base name of our bundles for it (net difference 0, node difference (2 - 10) mod 65536).
const char* const kPeerBink = "139c000a";
const char* const kBundleBase = "0000fff8";
// No binkd of these tests runs longer than this.
const char* const kBinkdSeconds = "60";

struct Area {
  const char* tag;
  const char* base;
};
const std::vector<Area> kAreas = {
    {"COMMON", "common"}, {"ALSO.TEN", "also"}, {"NOT.TEN", "notten"}};

// A message of the uplink, and whether the downlink is to receive it: it does not read NOT.TEN,
// and c02's SEEN-BY says it has that one already.
struct Posting {
  const char* subject;
  const char* area;
  const char* seenBy;
  bool forPeer;
};
// What the uplink sends before each packing run.
const std::vector<std::vector<Posting>> kRounds = {{{"c01", "COMMON", "5020/1 2", true},
                                                    {"a01", "ALSO.TEN", "5020/1 2", true},
                                                    {"n01", "NOT.TEN", "5020/1 2", false},
                                                    {"c02", "COMMON", "5020/1 2 10", false},
                                                    {"big", "COMMON", "5020/1 2", true}},
                                                   {{"c03", "COMMON", "5020/1 2", true},
                                                    {"a02", "ALSO.TEN", "5020/1 2", true},
                                                    {"n02", "NOT.TEN", "5020/1 2", false}}};

// Some kilobytes of letters that pack badly, so that a bundle takes several blocks of a session.
std::string longText() {
  uint32_t x = 20261214;
  std::string text;
  for (int line = 0; line < 150; ++line) {
    if (line != 0) text += '\r';
    for (int i = 0; i < 70; ++i) {
      x = x * 1103515245u + 12345u;
      text += static_cast<char>('a' + (x >> 16) % 26);
    }
  }
  return text;
}

std::string bodyOf(const std::string& subject) {
  return subject == "big" ? longText() : "Text of " + subject + "\rSecond line of " + subject;
}

TestPacket uplinkPacket(size_t round) {
  TestPacket p{kUplink, kUs, "UPPASS", {}};
  unsigned serial = 0x100 * static_cast<unsigned>(round + 1);
  for (const Posting& posting : kRounds[round]) {
    TestMessage m;
    m.area = posting.area;
    m.origin = kUplink;
    m.msgid = "0000" + std::to_string(++serial);
    m.from = "Author of " + std::string(posting.subject);
    m.subject = posting.subject;
    m.body = bodyOf(posting.subject);
    m.seenBy = posting.seenBy;
    m.path = "5020/1";
    p.messages.push_back(m);
  }
  return p;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The day letters of a bundle made at that time, lower case ("mo" on a Monday).
std::string dayLetters(std::time_t when) {
  static const char* const kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  std::tm local{};
  localtime_r(&when, &local);
  return kDays[local.tm_wday];
}

// A bundle of ours for the downlink: its base name, a dot, day letters of one of days and a
// digit or letter; letter case is not looked at.
bool isOurBundleName(const std::string& name, const std::set<std::string>& days) {
  const std::string n = lower(name);
  return n.size() == 12 && n.compare(0, 8, kBundleBase) == 0 && n[8] == '.' &&
         days.count(n.substr(9, 2)) != 0 &&
         (std::isdigit(static_cast<unsigned char>(n[11])) || (n[11] >= 'a' && n[11] <= 'z'));
}

std::vector<std::string> fileNames(const fs::path& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "(nothing)" : out;
}

// The files of a directory with their bytes and time stamps.
struct FileState {
  std::string bytes;
  fs::file_time_type written;
  bool operator==(const FileState&) const = default;
};
using DirectoryState = std::map<std::string, FileState>;

DirectoryState directoryState(const fs::path& directory) {
  DirectoryState state;
  for (const std::string& name : fileNames(directory))
    state[name] = {readFileBytes(directory / name), fs::last_write_time(directory / name)};
  return state;
}

// A port of the loopback interface that nothing listens on right now; 0 if none was found.
int freeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(s);
  return port;
}

// One message as a tosser of the downlink stored it.
struct Stored {
  std::string area, subject, text;
};

// Every message of the first rounds meant for the downlink exactly once, in its area and with
// its text whole, and nothing else.
void expectEachOnce(const std::string& who, const std::vector<Stored>& got,
                    size_t rounds = kRounds.size()) {
  std::map<std::string, int> count;
  for (const Stored& s : got) ++count[s.subject];
  for (size_t round = 0; round < rounds; ++round) {
    for (const Posting& p : kRounds[round]) {
      EXPECT_EQ(p.forPeer ? 1 : 0, count[p.subject]) << who << ": message " << p.subject;
      count.erase(p.subject);
      for (const Stored& s : got) {
        if (s.subject != p.subject) continue;
        EXPECT_EQ(p.area, s.area) << who << ": message " << p.subject;
        EXPECT_NE(std::string::npos, s.text.find(bodyOf(p.subject)))
            << who << ": the text of " << p.subject << " is not whole";
      }
    }
  }
  for (const auto& [subject, n] : count)
    ADD_FAILURE() << who << ": " << n << " x message " << subject << ", which was not sent";
}

// Messages found in packets by their subjects, as if stored in the area they were posted to.
std::vector<Stored> postedAs(const std::vector<std::string>& subjects) {
  std::vector<Stored> out;
  for (const std::string& subject : subjects) {
    Stored s{"", subject, ""};
    for (const auto& round : kRounds)
      for (const Posting& p : round)
        if (subject == p.subject) s = {p.area, subject, bodyOf(subject)};
    out.push_back(s);
  }
  return out;
}

class MailerAcceptance : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists(kBinkd)) << "Debian's binkd is needed: apt-get install binkd";
    ASSERT_TRUE(fs::exists(kCrashmail))
        << "Debian's crashmail is needed: apt-get install crashmail";
    if (win32()) installTool("tinyarc");
    writeNodeConfig(false);
    write("compress.cfg", compressConfig());
    fs::create_directories(outbound());
    fs::create_directories(dir_ / "in");
  }

  void TearDown() override {
    stopPeerMailer();
    if (HasFailure()) {
      for (const char* log : {"quendal.log", "binkd/binkd.log", "peer/binkd/binkd.log"})
        if (exists(log)) std::cerr << "--- " << log << ":\n" << read(log) << "\n";
    }
    EndToEnd::TearDown();
  }

  // Debian's zip and unzip for the POSIX program; the tiny test archiver, found in the node
  // directory by the command search, for the Win32 one.
  std::string compressConfig() const {
    if (!win32()) return kDebianArchivers;
    return "Archiver TINY\r\nExtension tny\r\nIdent 0,544e5941\r\n"
           "W32 Add tinyarc a %A %F\r\nW32 Extract tinyarc x %A %P %F\r\nEnd\r\n";
  }
  std::string packer() const { return win32() ? "TINY" : "ZIP"; }

  fs::path outbound() const { return dir_ / "outbound"; }
  fs::path workOutbound() const { return dir_ / "outbound.sq"; }
  // The outbound as the program is told it: a full path (for the Win32 program the same
  // directory on wine's drive Z:), or one relative to the node directory.
  std::string outboundSetting() const {
    if (relativeOutbound_) return "./outbound";
    if (!win32()) return outbound().string();
    std::string path = "Z:" + outbound().string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }
  // A path as the Win32 program writes it ("Z:\...", backslashes), as a path here.
  static fs::path hostPath(std::string path) {
    if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }

  // Our node: BinkleyTerm outbound, the downlink reads two of the three areas. Later the operator
  // has binkd truncate sent bundles, and names the downlink's packer on its Link line (&) while
  // the default packer of the POSIX node becomes ARJ.
  void writeNodeConfig(bool later) {
    std::string cfg = "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 11\r\n";
    cfg += "Inbound ./in\r\nOutbound " + outboundSetting() + "\r\n";
    cfg += "WorkDir ./work/\r\nEchoPath ./echo/\r\nCompress compress.cfg\r\nQuietArc\r\n";
    cfg += "BinkMode\r\nDefaultPacker " + (later && !win32() ? "ARJ" : packer()) + "\r\n";
    if (later) cfg += "BinkSentBehavior Truncate\r\n";
    cfg += "Duplicates 100\r\nSecure\r\n";
    cfg += "Link 2:5020/1 ?UPPASS\r\nLink 2:5020/10 ?" + std::string(kPeerPacketPassword);
    cfg += (later ? " &" + packer() : "") + "\r\n";
    cfg += "NetArea NETMAIL ./netmail\r\nBadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n";
    cfg += "EchoArea COMMON ./echo/common 2:5020/1 2:5020/10\r\n";
    cfg += "EchoArea ALSO.TEN ./echo/also 2:5020/1 2:5020/10\r\n";
    cfg += "EchoArea NOT.TEN ./echo/notten 2:5020/1\r\n";
    write("quendal.cfg", cfg);
  }

  // --- The mailers ------------------------------------------------------------------------

  // What both binkd configurations share: the outbound of the one domain, our logs, inbounds.
  static std::string binkdConfig(const fs::path& home, const fs::path& outbound,
                                 const TestAddress& address) {
    std::string cfg = "domain fidonet " + outbound.string() + " 2\n";
    cfg += "address " + address.text() + "@fidonet\n";
    cfg += "sysname \"Node " + address.text() + "\"\nsysop \"Sysop\"\nlocation \"Loopback\"\n";
    cfg += "nodeinfo TCP,BINKP\n";
    cfg += "log " + (home / "binkd.log").string() + "\nloglevel 6\n";
    cfg += "inbound " + (home / "in").string() + "\n";
    cfg += "inbound-nonsecure " + (home / "insecure").string() + "\n";
    cfg += "timeout 20s\nconnect-timeout 10s\n";
    return cfg;
  }

  fs::path peerMailerHome() const { return dir_ / "peer" / "binkd"; }

  // The downlink's binkd: a server on a free port of the loopback interface, with its own
  // (empty) outbound and inbounds, expecting our session password.
  void startPeerMailer() {
    const fs::path home = peerMailerHome();
    for (const char* sub : {"in", "insecure", "outbound"}) fs::create_directories(home / sub);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = freeLoopbackPort();
      ASSERT_NE(0, port) << "no free port on 127.0.0.1";
      fs::remove(home / "binkd.log");
      std::string cfg = binkdConfig(home, home / "outbound", kPeer);
      cfg += "iport " + std::to_string(port) + "\nlisten 127.0.0.1:" + std::to_string(port) + "\n";
      cfg += "pid-file " + (home / "binkd.pid").string() + "\n";
      cfg += "node 2:5020/2@fidonet - " + std::string(kSessionPassword) + "\n";
      writeFileBytes(home / "binkd.cfg", cfg);
      peerServer_ = startProgram({"timeout", kBinkdSeconds, kBinkd, "-s", "binkd.cfg"}, home);
      // It listens, or it has ended (the port was taken after all).
      const std::string listening = "servmgr listen on 127.0.0.1:" + std::to_string(port);
      for (auto until = std::chrono::steady_clock::now() + 10s;
           std::chrono::steady_clock::now() < until;) {
        if (readFileBytes(home / "binkd.log").find(listening) != std::string::npos) {
          port_ = port;
          break;
        }
        if (peerServer_.wait_for(50ms) == std::future_status::ready) break;
      }
      if (port_ == 0) stopPeerMailer();
    }
    ASSERT_NE(0, port_) << "the downlink's binkd does not listen:\n"
                        << readFileBytes(home / "binkd.log");
  }

  // Stops the downlink's binkd when it still runs: by the process id it wrote, when that process
  // is a binkd working in its home; the time limit it runs under stops it in any case.
  void stopPeerMailer() {
    if (!peerServer_.valid()) return;
    if (peerServer_.wait_for(0s) != std::future_status::ready) {
      const std::string text = readFileBytes(peerMailerHome() / "binkd.pid");
      const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
      std::error_code error;
      const fs::path proc = "/proc/" + std::to_string(pid);
      if (pid > 0 &&
          fs::read_symlink(proc / "cwd", error) == fs::canonical(peerMailerHome(), error) &&
          readFileBytes(proc / "cmdline").find("binkd") != std::string::npos)
        ::kill(pid, SIGTERM);
    }
    peerServer_.get();
    port_ = 0;
  }

  // Our binkd calls the downlink once (a poll) and ends when there is nothing more to send. Its
  // outbound is ours; for the Win32 program's flow lines Z:\ paths become paths here.
  ProgramResult pollPeer() {
    const fs::path home = dir_ / "binkd";
    for (const char* sub : {"in", "insecure"}) fs::create_directories(home / sub);
    std::string cfg = binkdConfig(home, outbound(), kUs);
    if (win32()) cfg += "ftrans \"Z:\\\\\" \"/\"\nftrans \"\\\\\" \"/\"\n";
    cfg += "node 2:5020/10@fidonet 127.0.0.1:" + std::to_string(port_) + " " +
           std::string(kSessionPassword) + "\n";
    writeFileBytes(home / "binkd.cfg", cfg);
    return runProgram({"timeout", kBinkdSeconds, kBinkd, "-p", "-P", "2:5020/10", "binkd.cfg"},
                      home);
  }

  // --- Our outbound -------------------------------------------------------------------------

  // A line of our flow file for the downlink: its prefix ("^" delete after sending, "#"
  // truncate) and the bundle as a path here.
  struct FlowLine {
    char prefix = 0;
    fs::path bundle;
  };

  std::vector<FlowLine> flowLines() const {
    std::vector<FlowLine> lines;
    const std::string text = readFileBytes(outbound() / (std::string(kPeerBink) + ".flo"));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back({line[0], hostPath(line.substr(1))});
      at = end + 1;
    }
    return lines;
  }

  // Runs the packing, then checks our outbound as the mailer will find it: a flow file of the
  // downlink's normal flavour whose lines (prefix expected) name bundles of ours in the outbound,
  // no other flow file, no busy flag left, and no packet left in the work outbound. Returns the
  // bundles' names.
  std::vector<std::string> packAndCheckOutbound(const std::vector<std::string>& command,
                                                char expected) {
    const std::time_t before = std::time(nullptr);
    const ProgramResult r = run(command);
    EXPECT_EQ(0, r.status) << r.output;
    const std::set<std::string> days = {dayLetters(before), dayLetters(std::time(nullptr))};
    std::vector<std::string> bundles;
    const std::vector<FlowLine> lines = flowLines();
    EXPECT_FALSE(lines.empty()) << "no flow line for 2:5020/10; the outbound holds "
                                << joined(fileNames(outbound()));
    for (const FlowLine& line : lines) {
      const std::string name = line.bundle.filename();
      EXPECT_EQ(expected, line.prefix) << line.bundle;
      EXPECT_EQ(outbound(), line.bundle.parent_path()) << line.bundle;
      EXPECT_TRUE(isOurBundleName(name, days)) << line.bundle;
      EXPECT_TRUE(fs::is_regular_file(line.bundle)) << line.bundle;
      bundles.push_back(name);
    }
    for (const std::string& name : fileNames(outbound())) {
      const bool flow = name == std::string(kPeerBink) + ".flo";
      EXPECT_TRUE(flow || std::count(bundles.begin(), bundles.end(), name) != 0)
          << "in the outbound: " << name;
    }
    for (const std::string& name : fileNames(workOutbound())) {
      const std::string extension = lower(fs::path(name).extension());
      EXPECT_TRUE(extension != ".out" && extension != ".pkt") << "left to send: " << name;
    }
    return bundles;
  }

  // Unpacks one of our bundles with Debian's unzip (the Win32 program's with the tiny archiver)
  // into the directory and returns the subjects of the messages of its packets, which must come
  // from us to the downlink with its password.
  std::vector<std::string> bundledSubjects(const fs::path& bundle, const fs::path& into) {
    fs::create_directories(into);
    const ProgramResult r =
        win32()
            ? runProgram({(fs::path(QUENDAL_TOOLS_DIR) / "tinyarc").string(), "x", bundle.string(),
                          into.string()},
                         dir_)
            : runProgram({"unzip", "-o", "-j", "-qq", bundle.string(), "-d", into.string()}, dir_);
    EXPECT_EQ(0, r.status) << bundle << ": " << r.output;
    std::vector<std::string> subjects;
    for (const std::string& name : fileNames(into)) {
      const bool named = name.size() == 12 && lower(name.substr(8)) == ".pkt" &&
                         name.find_first_not_of("0123456789abcdefABCDEF") == 8;
      EXPECT_TRUE(named) << bundle.filename() << " holds " << name;
      const ParsedPacket p = parsePacket(readFileBytes(into / name));
      EXPECT_TRUE(p.valid) << bundle.filename() << ": " << name << ": " << p.problem;
      EXPECT_EQ(kUs.text(), p.origin.text()) << name;
      EXPECT_EQ(kPeer.text(), p.dest.text()) << name;
      EXPECT_EQ(kPeerPacketPassword, p.password) << name;
      for (const ParsedMessage& m : p.messages) subjects.push_back(m.subject);
    }
    return subjects;
  }

  // --- The downlink's tossers ---------------------------------------------------------------

  // Tosses the bundles with this program set up as the downlink: it unpacks them with the same
  // archivers; its inbound must be emptied, nothing go to its BadArea or DupeArea.
  std::vector<Stored> tossWithQuendal(const std::vector<fs::path>& bundles) {
    const fs::path node = dir_ / "peer" / "quendal";
    fs::create_directories(node / "in");
    std::string cfg = "Address 2:5020/10\r\nLogFile quendal.log\r\nLogLevel 10\r\n";
    cfg += "Inbound ./in\r\nOutbound ./outbound\r\nWorkDir ./work/\r\nEchoPath ./echo/\r\n";
    cfg += "Compress compress.cfg\r\nQuietArc\r\nDuplicates 100\r\nSecure\r\n";
    cfg += "Link 2:5020/2 ?" + std::string(kPeerPacketPassword) + "\r\n";
    cfg += "NetArea NETMAIL ./netmail\r\nBadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n";
    for (const Area& a : kAreas)
      cfg += "EchoArea " + std::string(a.tag) + " ./echo/" + a.base + " 2:5020/2\r\n";
    writeFileBytes(node / "quendal.cfg", cfg);
    writeFileBytes(node / "compress.cfg", compressConfig());
    const fs::path exe = node / exe_.filename();
    fs::copy_file(exe_, exe, fs::copy_options::overwrite_existing);
    if (win32())
      fs::copy_file(tools_ / "tinyarc.exe", node / "tinyarc.exe",
                    fs::copy_options::overwrite_existing);
    for (const fs::path& b : bundles) fs::copy_file(b, node / "in" / b.filename());

    std::vector<std::string> argv;
    if (win32()) argv = {"env", "WINEDEBUG=-all", "wine"};
    argv.push_back(exe.string());
    argv.push_back("in");
    const ProgramResult r = runProgram(argv, node);
    EXPECT_EQ(0, r.status) << r.output;
    const std::string who = "quendal as 2:5020/10";
    const std::string log = readFileBytes(node / "quendal.log");
    for (const std::string& name : fileNames(node / "in"))
      ADD_FAILURE() << who << " left " << name << " in its inbound\n" << log;
    for (const char* base : {"echo/bad", "echo/dupes"})
      EXPECT_FALSE(fs::exists(node / (std::string(base) + ".sqd")) &&
                   squishMessageCount(node / base) != 0)
          << who << " stored messages in " << base << "\n"
          << log;
    std::vector<Stored> got;
    for (const Area& a : kAreas) {
      const fs::path base = node / "echo" / a.base;
      if (!fs::exists(base.string() + ".sqd")) continue;
      EXPECT_TRUE(squishBaseIsValid(base)) << who << ": " << a.tag;
      for (const SquishTestMessage& m : checkSquishBase(base).messages)
        got.push_back({a.tag, m.subject, m.text});
    }
    return got;
  }

  // Tosses the bundles with crashmail set up as the downlink (*.MSG areas); it unpacks them with
  // its own packer lines. crashmail runs the unpacker in its TEMPDIR, one level below its node
  // directory, and names the bundle relative to the node directory. Its inbound must be emptied
  // (a bundle it cannot unpack stays as .bad) and its BAD area stay empty.
  std::vector<Stored> tossWithCrashmail(const std::vector<fs::path>& bundles) {
    const fs::path node = dir_ / "peer" / "crashmail";
    for (const char* sub : {"in", "out", "tmp", "pkt", "msg"}) fs::create_directories(node / sub);
    std::string cfg = "SYSOP \"Link Sysop\"\nLOGFILE \"crashmail.log\"\nLOGLEVEL 5\n";
    cfg += "DUPEFILE \"dupes\" 1000\nDUPEMODE BAD\nLOOPMODE IGNORE\n";
    cfg += "DEFAULTZONE 2\nIMPORTSEENBY\nCHECKPKTDEST\n";
    cfg += "INBOUND \"in\"\nOUTBOUND \"out\"\nTEMPDIR \"tmp\"\nCREATEPKTDIR \"tmp\"\n";
    cfg += "PACKETDIR \"pkt\"\nSTATSFILE \"stats\"\n";
    if (win32()) {
      fs::copy_file(fs::path(QUENDAL_TOOLS_DIR) / "tinyarc", node / "tinyarc",
                    fs::copy_options::overwrite_existing);
      cfg += "PACKER \"TINY\" \"../tinyarc a %a %f\" \"../tinyarc x ../%a .\" \"TNYA\"\n";
    } else {
      cfg += "PACKER \"ZIP\" \"zip -j %a %f\" \"unzip -o -j -qq ../%a\" \"PK\"\n";
    }
    cfg += "AKA 2:5020/10\nDOMAIN \"FidoNet\"\n";
    cfg += "NODE 2:5020/2 \"\" \"" + std::string(kPeerPacketPassword) + "\"\n";
    cfg += "NETMAIL \"NETMAIL\" 2:5020/10 MSG \"msg/netmail\"\n";
    cfg += "AREA \"BAD\" 2:5020/10 MSG \"msg/bad\"\n";
    for (const Area& a : kAreas)
      cfg += "AREA \"" + std::string(a.tag) + "\" 2:5020/10 MSG \"msg/" + a.base +
             "\"\nEXPORT %2:5020/2\n";
    writeFileBytes(node / "crashmail.prefs", cfg);
    for (const fs::path& b : bundles) fs::copy_file(b, node / "in" / b.filename());

    const ProgramResult r = runProgram({kCrashmail, "SETTINGS", "crashmail.prefs", "TOSS"}, node);
    EXPECT_EQ(0, r.status) << r.output;
    const std::string who = "crashmail as 2:5020/10";
    for (const std::string& name : fileNames(node / "in"))
      ADD_FAILURE() << who << " left " << name << " in its inbound\n" << r.output;
    std::vector<Area> areas = kAreas;
    areas.push_back({"BAD", "bad"});
    std::vector<Stored> got;
    for (const Area& a : areas) {
      const fs::path directory = node / "msg" / a.base;
      for (const std::string& name : fileNames(directory)) {
        if (fs::path(name).extension() != ".msg") continue;
        const std::string msg = readFileBytes(directory / name);
        if (msg.size() < 190) {
          ADD_FAILURE() << who << ": " << directory / name << " is shorter than a *.MSG header";
          continue;
        }
        got.push_back({a.tag, std::string(msg.c_str() + 72), msg.substr(190)});
      }
    }
    return got;
  }

  bool relativeOutbound_ = false;
  std::future<ProgramResult> peerServer_;
  int port_ = 0;
};

TEST_P(MailerAcceptance, BundlesReachTheDownlinkThroughBinkdAndAreTossedThereOnce) {
  ASSERT_NO_FATAL_FAILURE(startPeerMailer());
  const fs::path peerInbound = peerMailerHome() / "in";
  std::vector<std::string> sent;  // bundle names, in the order of the rounds

  // First round: binkd deletes a bundle once it is sent ("^").
  write("in/00000001.pkt", packetBytes(uplinkPacket(0)));
  const std::vector<std::string> first = packAndCheckOutbound({"in", "out", "pack"}, '^');
  ASSERT_FALSE(HasFailure()) << read("quendal.log");
  const ProgramResult poll1 = pollPeer();
  EXPECT_EQ(0, poll1.status) << poll1.output;
  for (const std::string& name : fileNames(outbound()))
    ADD_FAILURE() << "after the session the outbound still holds " << name;
  sent.insert(sent.end(), first.begin(), first.end());

  // Second round: binkd truncates a sent bundle ("#"); a bundle name of the first round, whose
  // file binkd deleted, is not taken again. The downlink's own packer wins over the default.
  writeNodeConfig(true);
  write("in/00000002.pkt", packetBytes(uplinkPacket(1)));
  const std::vector<std::string> second = packAndCheckOutbound({"in", "out", "pack"}, '#');
  ASSERT_FALSE(HasFailure()) << read("quendal.log");
  for (const std::string& name : second)
    EXPECT_EQ(0, std::count_if(first.begin(), first.end(),
                               [&](const std::string& f) { return lower(f) == lower(name); }))
        << name << " was sent in the first round already";
  const ProgramResult poll2 = pollPeer();
  EXPECT_EQ(0, poll2.status) << poll2.output;
  for (const std::string& name : fileNames(outbound())) {
    const bool truncated = std::count(second.begin(), second.end(), name) != 0 &&
                           fs::file_size(outbound() / name) == 0;
    EXPECT_TRUE(truncated) << "after the session the outbound holds " << name;
  }
  sent.insert(sent.end(), second.begin(), second.end());
  stopPeerMailer();

  // The downlink's mailer received exactly the bundles of the flow lines, in its secure inbound
  // (the session had a password).
  std::vector<std::string> expectedNames = sent;
  std::sort(expectedNames.begin(), expectedNames.end());
  ASSERT_EQ(expectedNames, fileNames(peerInbound)) << readFileBytes(peerMailerHome() / "binkd.log");
  EXPECT_EQ(std::vector<std::string>{}, fileNames(peerMailerHome() / "insecure"));

  // The bundles hold sound packets from us to the downlink with the messages it reads, each once.
  std::vector<std::string> subjects;
  std::vector<fs::path> bundles;
  for (const std::string& name : sent) {
    bundles.push_back(peerInbound / name);
    for (const std::string& subject :
         bundledSubjects(peerInbound / name, dir_ / "peer" / "unpacked" / name))
      subjects.push_back(subject);
  }
  expectEachOnce("the bundles", postedAs(subjects));

  expectEachOnce("quendal as 2:5020/10", tossWithQuendal(bundles));
  expectEachOnce("crashmail as 2:5020/10", tossWithCrashmail(bundles));
}

// The sample node's way: the outbound named relative to the node directory, and binkd running
// in a directory of its own. The flow line must still lead binkd to the bundle.
TEST_P(MailerAcceptance, FlowLinesNameBundlesByTheirFullPathWhenTheOutboundIsRelative) {
  relativeOutbound_ = true;
  writeNodeConfig(false);
  ASSERT_NO_FATAL_FAILURE(startPeerMailer());
  write("in/00000001.pkt", packetBytes(uplinkPacket(0)));
  std::vector<std::string> bundles = packAndCheckOutbound({"in", "out", "pack"}, '^');
  const ProgramResult poll = pollPeer();
  EXPECT_EQ(0, poll.status) << poll.output;
  stopPeerMailer();
  std::sort(bundles.begin(), bundles.end());
  EXPECT_EQ(bundles, fileNames(peerMailerHome() / "in"));
}

TEST_P(MailerAcceptance, PackingLeavesTheOutboundAloneWhileTheDownlinksMailerIsBusy) {
  write("in/00000001.pkt", packetBytes(uplinkPacket(0)));
  const ProgramResult tossed = run({"in", "out"});
  ASSERT_EQ(0, tossed.status) << tossed.output;
  const DirectoryState work = directoryState(workOutbound());
  ASSERT_TRUE(std::any_of(work.begin(), work.end(),
                          [](const auto& file) { return lower(file.first).ends_with(".out"); }))
      << "no packet to pack: " << read("quendal.log");

  // A binkd in session with the downlink holds its .bsy flag; one that calls it, its .csy flag.
  for (const char* flag : {".bsy", ".csy"}) {
    const std::string flagName = kPeerBink + std::string(flag);
    write("outbound/" + flagName, "binkd 4242\n");
    const DirectoryState before = directoryState(outbound());
    const ProgramResult r = run({"pack"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(before == directoryState(outbound()))
        << "with " << flagName
        << " packing changed the outbound: " << joined(fileNames(outbound()));
    // The packets wait as they were, under their names.
    const DirectoryState waiting = directoryState(workOutbound());
    EXPECT_EQ(work.size(), waiting.size())
        << "with " << flagName << " the work outbound holds " << joined(fileNames(workOutbound()));
    for (const auto& [name, state] : work)
      EXPECT_TRUE(waiting.count(name) != 0 && waiting.at(name).bytes == state.bytes)
          << name << " changed while the link was busy (" << flagName << ")";
    const std::string log = read("quendal.log");
    EXPECT_NE(std::string::npos, log.find(flagName + " for 2:5020/10.0 detected"))
        << "no busy line for " << flagName << " in the log:\n"
        << log;
    fs::remove(outbound() / flagName);
  }

  // The flag gone, the next packing attaches the waiting packets.
  std::vector<std::string> subjects;
  for (const std::string& name : packAndCheckOutbound({"pack"}, '^'))
    for (const std::string& subject : bundledSubjects(outbound() / name, dir_ / "unpacked" / name))
      subjects.push_back(subject);
  expectEachOnce("the bundles made once the flag was gone", postedAs(subjects), 1);
}

}  // namespace

QUENDAL_BOTH_DELIVERABLES(MailerAcceptance);

}  // namespace quendal::testing
