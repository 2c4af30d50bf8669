// Reliability of tossing: a run killed at any moment, a full disk, bases held by other
// programs and two runs at once must still leave every message stored exactly once, every
// base sound and no packet given up before its messages are safe.
//
// The kill and full-disk tests drive the native program with POSIX process and mount services;
// e2e_tests is only built natively, where those exist.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "platform/platform.h"
#include "support/bundles.h"
#include "support/ftn_msg.h"
#include "support/ftn_packet.h"
#include "support/squish_builder.h"
#include "support/squish_validator.h"
#include "driver/dates.h"

namespace quendal::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

const TestAddress kLink{2, 5020, 1, 0};
const TestAddress kNode{2, 5020, 2, 0};

std::string areaTag(unsigned area) {
  char text[16];
  std::snprintf(text, sizeof text, "RELY.%02u", area);
  return text;
}

std::string areaBase(unsigned area) {
  char text[32];
  std::snprintf(text, sizeof text, "bases/area%02u", area);
  return text;
}

// Every message of a corpus names its serial in its first line.
constexpr std::string_view kSerialMark = "Corpus message #";

std::string serialMark(unsigned serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%05u", serial);
  return std::string(kSerialMark) + text;
}

unsigned serialIn(const std::string& text) {
  const size_t at = text.find(kSerialMark);
  if (at == std::string::npos || at + kSerialMark.size() + 5 > text.size()) return UINT_MAX;
  return static_cast<unsigned>(std::stoul(text.substr(at + kSerialMark.size(), 5)));
}

struct CorpusMessage {
  unsigned serial = 0;
  unsigned area = 0;
};

// Echomail in the inbound, and where each message belongs.
struct Corpus {
  unsigned areas = 0;
  std::vector<CorpusMessage> messages;
};

// Writes count messages in packets packets into dir/in, spread over areas areas so that each
// message goes to another base than the one before it. Bodies are a few hundred bytes, MSGIDs
// and subjects unique. Serials start at first.
Corpus writeCorpus(const fs::path& dir, unsigned count, unsigned areas, unsigned packets,
                   unsigned first = 0) {
  Corpus corpus;
  corpus.areas = areas;
  std::mt19937 random(first + 7);
  const unsigned perPacket = (count + packets - 1) / packets;
  unsigned serial = first;
  for (unsigned p = 0; p < packets; ++p) {
    TestPacket packet;
    packet.origin = kLink;
    packet.dest = kNode;
    for (unsigned i = 0; i < perPacket && serial < first + count; ++i, ++serial) {
      TestMessage m;
      // 7 shares no factor with the area counts used here: neighbours differ in area.
      const unsigned area = serial * 7 % areas;
      m.area = areaTag(area);
      m.origin = kLink;
      m.subject = "Reliability " + std::to_string(serial);
      char msgid[16];
      std::snprintf(msgid, sizeof msgid, "5eed%04x", serial);
      m.msgid = msgid;
      m.body = serialMark(serial) + " in " + m.area;
      const unsigned lines = 3 + static_cast<unsigned>(random() % 5);
      for (unsigned l = 0; l < lines; ++l)
        m.body += "\rLine " + std::to_string(l) + " of the corpus text, filler for some weight.";
      packet.messages.push_back(m);
      corpus.messages.push_back({serial, area});
    }
    char name[32];
    std::snprintf(name, sizeof name, "in/%08x.pkt", 0x1000 + first + p);
    writeFileBytes(dir / name, packetBytes(packet));
  }
  return corpus;
}

std::string corpusConfig(unsigned areas, const std::string& extra = "") {
  std::string config =
      "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 3\r\nDuplicates 1000\r\n"
      "Inbound ./in\r\nBadArea BAD ./bases/bad\r\nDupeArea DUPES ./bases/dupes\r\n" +
      extra;
  for (unsigned a = 0; a < areas; ++a)
    config += "EchoArea " + areaTag(a) + " ./" + areaBase(a) + " 2:5020/1\r\n";
  return config;
}

bool baseExists(const fs::path& base) { return fs::exists(base.string() + ".sqd"); }

// The serials stored in a base (empty when it does not exist).
std::vector<unsigned> serialsIn(const fs::path& base) {
  std::vector<unsigned> serials;
  if (!baseExists(base)) return serials;
  for (const SquishTestMessage& m : checkSquishBase(base).messages)
    serials.push_back(serialIn(m.text));
  return serials;
}

// Everything wrong with a node after the corpus was tossed completely.
struct CorpusReport {
  std::vector<std::string> problems;
  size_t lost = 0, doubled = 0, misplaced = 0, bad = 0, invalidBases = 0;
  size_t dupes = 0;  // copies in the DupeArea: allowed, counted for the record
  bool ok() const { return problems.empty(); }
  std::string text() const {
    std::string out;
    for (size_t i = 0; i < problems.size() && i < 12; ++i) out += "  " + problems[i] + "\n";
    if (problems.size() > 12) out += "  ... " + std::to_string(problems.size() - 12) + " more\n";
    return out;
  }
};

CorpusReport checkCorpus(const fs::path& dir, const Corpus& corpus) {
  CorpusReport r;
  std::map<unsigned, unsigned> areaOf, stored;
  for (const CorpusMessage& m : corpus.messages) areaOf[m.serial] = m.area;
  for (unsigned a = 0; a < corpus.areas; ++a) {
    const fs::path base = dir / areaBase(a);
    if (!baseExists(base)) continue;
    const SquishBaseCheck check = checkSquishBase(base);
    if (!check.valid()) ++r.invalidBases;
    for (const std::string& p : check.problems) r.problems.push_back(areaTag(a) + ": " + p);
    for (const SquishTestMessage& m : check.messages) {
      const unsigned serial = serialIn(m.text);
      const auto owner = areaOf.find(serial);
      if (owner == areaOf.end()) {
        r.problems.push_back(areaTag(a) + ": a message not of the corpus");
        continue;
      }
      ++stored[serial];
      if (owner->second != a) {
        ++r.misplaced;
        r.problems.push_back(serialMark(serial) + " stored in " + areaTag(a));
      }
    }
  }
  std::map<unsigned, unsigned> inDupeArea;
  for (const unsigned serial : serialsIn(dir / "bases/dupes")) ++inDupeArea[serial];
  for (const CorpusMessage& m : corpus.messages) {
    const unsigned n = stored[m.serial];
    if (n == 0) {
      ++r.lost;
      r.problems.push_back(serialMark(m.serial) + " (" + areaTag(m.area) + ") lost" +
                           (inDupeArea[m.serial] != 0 ? ": it is in the DupeArea only" : ""));
    } else if (n > 1) {
      ++r.doubled;
      r.problems.push_back(serialMark(m.serial) + " (" + areaTag(m.area) + ") stored " +
                           std::to_string(n) + " times");
    }
  }
  for (const char* special : {"bases/bad", "bases/dupes"}) {
    const fs::path base = dir / special;
    if (!baseExists(base)) continue;
    const SquishBaseCheck check = checkSquishBase(base);
    if (!check.valid()) ++r.invalidBases;
    for (const std::string& p : check.problems)
      r.problems.push_back(std::string(special) + ": " + p);
    if (special == std::string("bases/dupes")) {
      r.dupes = check.messages.size();
    } else if (!check.messages.empty()) {
      r.bad = check.messages.size();
      r.problems.push_back(std::to_string(r.bad) + " messages in the BadArea, the first with " +
                           check.messages[0].control.substr(0, 120));
    }
  }
  for (const fs::directory_entry& e : fs::directory_iterator(dir / "in")) {
    const std::string ext = e.path().extension().string();
    if (ext == ".pkt" || ext == ".bkt")
      r.problems.push_back("left in the inbound: " + e.path().filename().string());
  }
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("qdbackup", 0) == 0)
      r.problems.push_back("backup packet left: " + e.path().filename().string());
  }
  return r;
}

// --- Runs killed at random moments -------------------------------------------------------


// Kills the run after delay; false when it had ended before.
bool killAfter(pid_t pid, Seconds delay) {
  std::this_thread::sleep_for(delay);
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  return waitFor(pid).killed;
}

using CrashEndToEnd = EndToEnd;

// How a node is judged after its rerun.
using NodeCheck = std::function<CorpusReport(const fs::path& node)>;

// Runs the program on copies of pristine with args, each killed at a random moment (every third
// case its rerun killed too), then reruns it to the end and checks the node. A whole run comes
// first: how long one takes, and that it passes the check when left alone. prepare, when given,
// is called on each fresh copy of pristine (a copy does not keep the files' times).
void huntKills(const fs::path& dir, const fs::path& pristine, const fs::path& exe,
               const std::vector<std::string>& args, const NodeCheck& check, unsigned messages,
               const std::function<void(const fs::path&)>& prepare = {}) {
  const fs::path whole = dir / "whole";
  fs::copy(pristine, whole, fs::copy_options::recursive);
  if (prepare) prepare(whole);
  const Clock::time_point started = Clock::now();
  const Ended alone = waitFor(spawnProgram(whole, exe, args));
  const Seconds runLength = Clock::now() - started;
  ASSERT_EQ(0, alone.status) << (alone.killed ? "ended by a signal\n" : "")
                              << readFileBytes(whole / "console.txt");
  const CorpusReport wholeReport = check(whole);
  ASSERT_TRUE(wholeReport.ok()) << wholeReport.text();
  EXPECT_EQ(0u, wholeReport.dupes);
  fs::remove_all(whole);

  // As many kill moments as fit in about a minute and a half, between 16 and 40: a case is a
  // killed run, for every third case a killed rerun too, and the rerun to the end.
  const double perCase = runLength.count() * 0.9 + 0.3;
  const int cases = std::clamp(static_cast<int>(90.0 / perCase), 16, 40);
  // QUENDAL_KILL_SEED picks other kill moments for a longer hunt.
  const char* seedText = std::getenv("QUENDAL_KILL_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 20240305;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.0, 1.0);
  int killsLanded = 0, failedCases = 0, keptForDiagnosis = 0;
  size_t lost = 0, doubled = 0, bad = 0, invalid = 0, dupes = 0;
  for (int c = 0; c < cases; ++c) {
    const fs::path node = dir / ("kill-" + std::to_string(c));
    fs::copy(pristine, node, fs::copy_options::recursive);
    if (prepare) prepare(node);
    const double first = moment(random) * runLength.count();
    std::string moments = std::to_string(first);
    if (killAfter(spawnProgram(node, exe, args), Seconds(first))) ++killsLanded;
    // Every third case also kills the rerun that picks up after the first kill.
    if (c % 3 == 2) {
      // The rerun has less to do than a whole run: its kill comes in the first half.
      const double second = moment(random) * runLength.count() / 2;
      moments += " and " + std::to_string(second);
      if (killAfter(spawnProgram(node, exe, args), Seconds(second))) ++killsLanded;
    }
    const Ended rerun = waitFor(spawnProgram(node, exe, args));
    CorpusReport report = check(node);
    if (rerun.status != 0)
      report.problems.insert(report.problems.begin(),
                             "rerun ended with status " + std::to_string(rerun.status));
    dupes += report.dupes;
    if (report.ok()) {
      fs::remove_all(node);
      continue;
    }
    ++failedCases;
    lost += report.lost;
    doubled += report.doubled;
    bad += report.bad;
    invalid += report.invalidBases;
    ADD_FAILURE() << "killed after " << moments << " s (a whole run takes " << runLength.count()
                  << " s), node " << node << ":\n"
                  << report.text();
    // The first few failing nodes stay for a look; the others would only fill the disk.
    if (++keptForDiagnosis > 3) fs::remove_all(node);
  }
  std::printf(
      "[ reliability ] %s: seed %u, %d kill cases, %d kills landed, %u messages checked per "
      "case; %d cases failed (%zu lost, %zu doubled, %zu in BadArea, %zu invalid bases); %zu "
      "copies in the DupeArea\n",
      args.back().c_str(), seed, cases, killsLanded, messages, failedCases, lost, doubled, bad,
      invalid, dupes);
  EXPECT_GE(killsLanded, cases / 2) << "most kills came too late to test anything";
}

// A killed run may stop between any two writes: between storing a message and writing its ring
// entry, in the middle of an append, or after the last message of a packet before the packet is
// deleted. The rerun must neither lose nor double a message.
TEST_P(CrashEndToEnd, RunsKilledAnywhereStoreEveryMessageExactlyOnceAfterARerun) {
  constexpr unsigned kMessages = 2000, kAreas = 30, kPackets = 10;
  const fs::path pristine = dir_ / "pristine";
  fs::create_directories(pristine / "in");
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", "");
  writeFileBytes(pristine / "quendal.cfg", corpusConfig(kAreas));
  const Corpus corpus = writeCorpus(pristine, kMessages, kAreas, kPackets);
  huntKills(
      dir_, pristine, fs::path(".") / exe_.filename(), {"in"},
      [&](const fs::path& node) { return checkCorpus(node, corpus); }, kMessages);
}

// --- Runs killed inside a checkpoint -----------------------------------------------------

// The numbers (1-based, counted over the run) of the writes a checkpoint makes to bring the bases
// up to date: from the write after each rename of the checkpoint file into place to the last
// write before the first packet is deleted. Read from an strace log of writes, renames and
// deletions.
std::vector<std::vector<unsigned>> checkpointWrites(const std::string& trace) {
  std::vector<std::vector<unsigned>> checkpoints;
  unsigned writes = 0;
  bool inside = false;
  size_t at = 0;
  while (at < trace.size()) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    const std::string_view line(trace.data() + at, end - at);
    at = end + 1;
    if (line.starts_with("pwrite64(")) {
      ++writes;
      if (inside) checkpoints.back().push_back(writes);
    } else if (line.starts_with("rename(") && line.find("checkpnt") != std::string_view::npos) {
      inside = true;
      checkpoints.emplace_back();
    } else if (line.starts_with("unlink(")) {
      inside = false;
    }
  }
  return checkpoints;
}

// A checkpoint writes the index, the last frame's link and the header of every base that changed,
// then every ring, after its file is in place. A run killed between any two of those writes (or
// while its rerun redoes them) must leave each message stored once after the rerun, every base
// valid and no copy in the DupeArea. strace stops the run with SIGKILL at a chosen write.
TEST_P(CrashEndToEnd, RunsKilledInsideACheckpointStoreEveryMessageExactlyOnce) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  // Enough packets for checkpoints in the middle of the run as well as at its end.
  constexpr unsigned kMessages = 3000, kAreas = 30, kPackets = 150;
  const fs::path pristine = dir_ / "pristine";
  fs::create_directories(pristine / "in");
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", "");
  writeFileBytes(pristine / "quendal.cfg", corpusConfig(kAreas));
  const Corpus corpus = writeCorpus(pristine, kMessages, kAreas, kPackets);
  const std::string exe = (fs::path(".") / exe_.filename()).string();

  const fs::path traced = dir_ / "traced";
  fs::copy(pristine, traced, fs::copy_options::recursive);
  const Ended whole = waitFor(spawnProgram(
      traced, strace, {"-qq", "-o", "trace.txt", "-e", "trace=pwrite64,rename,unlink", exe, "in"}));
  ASSERT_EQ(0, whole.status) << readFileBytes(traced / "console.txt");
  const CorpusReport wholeReport = checkCorpus(traced, corpus);
  ASSERT_TRUE(wholeReport.ok()) << wholeReport.text();
  // A checkpoint that has nothing to write (one before the bases are let go at the end) has
  // nothing to kill inside either.
  std::vector<std::vector<unsigned>> checkpoints =
      checkpointWrites(readFileBytes(traced / "trace.txt"));
  std::erase_if(checkpoints, [](const std::vector<unsigned>& writes) { return writes.empty(); });
  ASSERT_GE(checkpoints.size(), 2u) << "no checkpoint before the end of the run";

  // The first, a middle and the last write of each checkpoint; the middle one's rerun is killed
  // too, at its second write (in the middle of redoing the checkpoint).
  int cases = 0;
  for (size_t k = 0; k < checkpoints.size(); ++k) {
    const std::vector<unsigned>& writes = checkpoints[k];
    for (const size_t pick : {size_t{0}, writes.size() / 2, writes.size() - 1}) {
      const unsigned at = writes[pick];
      const fs::path node = dir_ / ("checkpoint-" + std::to_string(k) + "-" + std::to_string(at));
      fs::copy(pristine, node, fs::copy_options::recursive);
      const auto killedAt = [&](unsigned write) {
        return waitFor(spawnProgram(node, strace,
                                    {"-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                     "inject=pwrite64:signal=KILL:when=" + std::to_string(write),
                                     exe, "in"}));
      };
      const Ended first = killedAt(at);
      EXPECT_NE(0, first.status) << "the run at write " << at << " was not stopped";
      if (pick == writes.size() / 2) killedAt(2);
      const Ended rerun = waitFor(spawnProgram(node, exe, {"in"}));
      CorpusReport report = checkCorpus(node, corpus);
      if (rerun.status != 0)
        report.problems.push_back("rerun ended with status " + std::to_string(rerun.status));
      if (report.dupes != 0)
        report.problems.push_back(std::to_string(report.dupes) + " copies in the DupeArea");
      EXPECT_TRUE(report.ok()) << "killed at write " << at << " (checkpoint " << k << "), node "
                               << node << ":\n"
                               << report.text();
      if (report.ok()) fs::remove_all(node);
      ++cases;
    }
  }
  std::printf("[ reliability ] checkpoints: %zu, %d kill cases\n", checkpoints.size(), cases);

  // Killed before a middle checkpoint reached the bases, after which another program changed a
  // base (here its keep-days field): the rerun leaves that base as it is, and the messages meant
  // for it must still be stored, once. Copies of the others in the DupeArea are allowed.
  const std::vector<unsigned>& middle = checkpoints[checkpoints.size() / 2];
  const fs::path node = dir_ / "checkpoint-changed-base";
  fs::copy(pristine, node, fs::copy_options::recursive);
  const Ended killed = waitFor(spawnProgram(
      node, strace,
      {"-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
       "inject=pwrite64:signal=KILL:when=" + std::to_string(middle.front()), exe, "in"}));
  EXPECT_NE(0, killed.status);
  {
    constexpr size_t kKeepDaysAt = 128;
    std::string header = readFileBytes(node / (areaBase(0) + ".sqd"));
    ASSERT_GT(header.size(), kKeepDaysAt + 2);
    header[kKeepDaysAt] = 77;
    header[kKeepDaysAt + 1] = 0;
    writeFileBytes(node / (areaBase(0) + ".sqd"), header);
  }
  const Ended rerun = waitFor(spawnProgram(node, exe, {"in"}));
  EXPECT_EQ(0, rerun.status);
  const CorpusReport report = checkCorpus(node, corpus);
  EXPECT_TRUE(report.ok()) << "a base changed after the kill, node " << node << ":\n"
                           << report.text();
  if (report.ok()) fs::remove_all(node);
}

// The downlinks of every area in the forwarding test.
const TestAddress kDownlinks[] = {{2, 5020, 10, 0}, {2, 5020, 20, 0}, {2, 5020, 30, 0}};

// Counts per downlink (by address text) and serial: every message of the corpus must have come
// exactly once to each downlink.
using Received = std::map<std::string, std::map<unsigned, unsigned>>;
void checkEachDownlinkGotEachOnce(Received& received, const Corpus& corpus, const std::string& how,
                                  CorpusReport& r) {
  for (const TestAddress& link : kDownlinks) {
    std::map<unsigned, unsigned>& got = received[link.text()];
    for (const CorpusMessage& m : corpus.messages) {
      const unsigned n = got[m.serial];
      if (n == 1) continue;
      if (n == 0) ++r.lost; else ++r.doubled;
      r.problems.push_back(serialMark(m.serial) + (n == 0 ? " never " : " twice ") + how +
                           " for " + link.text());
    }
  }
}

// What the downlinks received: every packet of the work outbound must be a whole packet, and each
// downlink must hold every message of the corpus exactly once.
void checkForwarded(const fs::path& node, const Corpus& corpus, CorpusReport& r) {
  Received received;
  for (const fs::directory_entry& e : fs::directory_iterator(node / "outbound.sq")) {
    const ParsedPacket p = parsePacket(readFileBytes(e.path()));
    if (!p.valid) {
      ++r.invalidBases;
      r.problems.push_back("packet " + e.path().filename().string() + ": " + p.problem);
    }
    for (const ParsedMessage& m : p.messages) ++received[p.dest.text()][serialIn(m.text)];
  }
  checkEachDownlinkGotEachOnce(received, corpus, "sent", r);
  if (received.size() > std::size(kDownlinks))
    r.problems.push_back("packets for a system that is no downlink");
}

// Killed while tossing and forwarding, the rerun goes on where the run stopped: every message is
// stored once, reaches every downlink once, and none is taken for a dupe of itself.
TEST_P(CrashEndToEnd, RunsKilledWhileForwardingSendEveryMessageToEveryDownlinkExactlyOnce) {
  constexpr unsigned kMessages = 1500, kAreas = 20, kPackets = 6;
  const fs::path pristine = dir_ / "pristine";
  fs::create_directories(pristine / "in");
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", "");
  std::string config = "Outbound ./outbound\r\n" + corpusConfig(kAreas);
  std::string links;
  for (const TestAddress& link : kDownlinks) links += " " + link.text();
  // Every area line gets the three downlinks after the uplink.
  for (size_t at = config.find(" 2:5020/1\r\n"); at != std::string::npos;
       at = config.find(" 2:5020/1\r\n", at + 1))
    config.insert(at + 9, links);
  writeFileBytes(pristine / "quendal.cfg", config);
  const Corpus corpus = writeCorpus(pristine, kMessages, kAreas, kPackets);
  huntKills(
      dir_, pristine, fs::path(".") / exe_.filename(), {"in", "out"},
      [&](const fs::path& node) {
        CorpusReport r = checkCorpus(node, corpus);
        if (r.dupes != 0)
          r.problems.push_back(std::to_string(r.dupes) + " messages taken for their own dupes");
        checkForwarded(node, corpus, r);
        return r;
      },
      kMessages);
}

// What the downlinks' mailer would send: the bundles named in the flow files of the BinkleyTerm
// outbound, unpacked with Debian's unzip. A bundle named twice would be sent twice; every packet
// in a bundle must be whole, and each downlink must get every message exactly once. Nothing may
// be left unpacked in the work outbound.
void checkBundled(const fs::path& node, const Corpus& corpus, CorpusReport& r) {
  Received received;
  const fs::path unpacked = node / "unpacked";
  int bundleNumber = 0;
  for (const fs::directory_entry& flow : fs::directory_iterator(node / "outbound")) {
    const std::string ext = flow.path().extension().string();
    if (ext.size() != 4 || ext.substr(2) != "lo") continue;
    const std::string lines = readFileBytes(flow.path());
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find_first_of("\r\n", start);
      if (end == std::string::npos) end = lines.size();
      std::string line = lines.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      if (line[0] == '^' || line[0] == '#') line.erase(0, 1);
      const fs::path into = unpacked / std::to_string(bundleNumber++);
      fs::create_directories(into);
      const ProgramResult unzip = runProgram({"unzip", "-qq", "-o", line, "-d", into.string()}, node);
      if (unzip.status != 0) {
        r.problems.push_back("bundle " + line + " does not unpack: " + unzip.output);
        continue;
      }
      for (const fs::directory_entry& e : fs::directory_iterator(into)) {
        const ParsedPacket p = parsePacket(readFileBytes(e.path()));
        if (!p.valid) {
          ++r.invalidBases;
          r.problems.push_back("packet " + e.path().filename().string() + " in " + line + ": " +
                               p.problem);
        }
        for (const ParsedMessage& m : p.messages) ++received[p.dest.text()][serialIn(m.text)];
      }
    }
  }
  checkEachDownlinkGotEachOnce(received, corpus, "bundled", r);
  for (const fs::directory_entry& e : fs::directory_iterator(node / "outbound.sq"))
    if (e.path().extension() == ".out" || e.path().extension() == ".pkt")
      r.problems.push_back("left unpacked: " + e.path().filename().string());
  fs::remove_all(unpacked);
}

// Killed anywhere while tossing, forwarding and packing (the archiver with it), the rerun leaves
// every message in the downlinks' bundles exactly once.
TEST_P(CrashEndToEnd, RunsKilledWhilePackingBundleEveryMessageForEveryDownlinkExactlyOnce) {
  constexpr unsigned kMessages = 600, kAreas = 10, kPackets = 6;
  const fs::path pristine = dir_ / "pristine";
  fs::create_directories(pristine / "in");
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", kDebianArchivers);
  std::string config = "Outbound ./outbound\r\nBinkMode\r\nDefaultPacker ZIP\r\nMaxPktSize 20K\r\n" +
                       corpusConfig(kAreas);
  std::string links;
  for (const TestAddress& link : kDownlinks) links += " " + link.text();
  for (size_t at = config.find(" 2:5020/1\r\n"); at != std::string::npos;
       at = config.find(" 2:5020/1\r\n", at + 1))
    config.insert(at + 9, links);
  writeFileBytes(pristine / "quendal.cfg", config);
  const Corpus corpus = writeCorpus(pristine, kMessages, kAreas, kPackets);
  huntKills(
      dir_, pristine, fs::path(".") / exe_.filename(), {"in", "out", "pack"},
      [&](const fs::path& node) {
        CorpusReport r = checkCorpus(node, corpus);
        if (r.dupes != 0)
          r.problems.push_back(std::to_string(r.dupes) + " messages taken for their own dupes");
        checkBundled(node, corpus, r);
        return r;
      },
      kMessages);
}

// Netmail leaves once however the run is killed: *.MSG files an editor wrote and netmail in
// transit in inbound packets, half of each with kill/sent, routed directly to three links by
// "in out". Each message must be in the packets for its link exactly once; an editor's file is
// then marked sent (or gone, with kill/sent), and each netmail in transit without kill/sent has
// exactly one copy kept, marked in transit and sent.
TEST_P(CrashEndToEnd, RunsKilledWhileRoutingNetmailSendEachMessageOnce) {
  constexpr unsigned kWritten = 600, kInTransit = 600, kPackets = 4;
  constexpr uint16_t kLocal = 0x0100, kKillSent = 0x0080, kSent = 0x0008, kInTransitBit = 0x0020;
  const fs::path pristine = dir_ / "pristine";
  for (const char* d : {"in", "netmail", "outbound"}) fs::create_directories(pristine / d);
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", "");
  writeFileBytes(pristine / "quendal.cfg",
                 "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 3\r\nInbound ./in\r\n"
                 "Outbound ./outbound\r\nPackNetmail\r\nNetArea NETMAIL ./netmail\r\n"
                 "BadArea BAD ./bases/bad\r\nDupeArea DUPES ./bases/dupes\r\n");
  std::string direct = "Direct";
  for (const TestAddress& link : kDownlinks) direct += " " + link.text();
  writeFileBytes(pristine / "route.cfg", direct + "\r\n");
  const auto netmail = [&](unsigned serial, const TestAddress& from) {
    TestMessage m;
    m.origin = from;
    m.dest = kDownlinks[serial % std::size(kDownlinks)];
    m.to = "Sysop";
    m.subject = "Netmail " + std::to_string(serial);
    m.attributes = serial % 2 ? kKillSent : 0;
    m.body = serialMark(serial);
    return m;
  };
  for (unsigned s = 0; s < kWritten; ++s) {
    TestMessage m = netmail(s, kNode);
    m.attributes |= kLocal;
    writeFileBytes(pristine / "netmail" / (std::to_string(s + 1) + ".msg"), msgFileBytes(m));
  }
  for (unsigned p = 0; p < kPackets; ++p) {
    TestPacket packet;
    packet.origin = kLink;
    packet.dest = kNode;
    for (unsigned s = kWritten + p; s < kWritten + kInTransit; s += kPackets)
      packet.messages.push_back(netmail(s, {2, 5090, 7, 0}));
    writeFileBytes(pristine / "in" / (std::to_string(1000 + p) + ".pkt"), packetBytes(packet));
  }
  huntKills(
      dir_, pristine, fs::path(".") / exe_.filename(), {"in", "out"},
      [&](const fs::path& node) {
        CorpusReport r;
        std::map<unsigned, unsigned> packed, kept;
        for (const fs::path& dir : {node / "outbound.sq", node / "work"}) {
          if (!fs::exists(dir)) continue;
          for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".out" && e.path().extension() != ".pkt") continue;
            const ParsedPacket p = parsePacket(readFileBytes(e.path()));
            if (!p.valid) {
              ++r.invalidBases;
              r.problems.push_back("packet " + e.path().filename().string() + ": " + p.problem);
            }
            for (const ParsedMessage& m : p.messages) {
              const unsigned serial = serialIn(m.text);
              ++packed[serial];
              const TestAddress& to = kDownlinks[serial % std::size(kDownlinks)];
              if (p.dest.text() != to.text())
                r.problems.push_back("netmail " + std::to_string(serial) + " packed for " +
                                     p.dest.text());
            }
          }
        }
        for (unsigned s = 0; s < kWritten + kInTransit; ++s) {
          if (packed[s] == 1) continue;
          ++(packed[s] == 0 ? r.lost : r.doubled);
          r.problems.push_back("netmail " + std::to_string(s) + " packed " +
                               std::to_string(packed[s]) + " times");
        }
        for (const fs::directory_entry& e : fs::directory_iterator(node / "netmail")) {
          if (e.path().extension() != ".msg") continue;
          const ParsedMsgFile f = parseMsgFile(readFileBytes(e.path()));
          const unsigned serial = serialIn(f.text);
          if (serial < kWritten) {
            if (e.path().filename() != std::to_string(serial + 1) + ".msg" ||
                (f.attributes & kSent) == 0 || serial % 2 == 1)
              r.problems.push_back(e.path().filename().string() + " (netmail " +
                                   std::to_string(serial) + ") is left unsent or not deleted");
            continue;
          }
          ++kept[serial];
          if ((f.attributes & (kSent | kInTransitBit)) != (kSent | kInTransitBit) ||
              serial % 2 == 1)
            r.problems.push_back("netmail in transit " + std::to_string(serial) +
                                 " kept with attributes " + std::to_string(f.attributes));
        }
        for (unsigned s = kWritten; s < kWritten + kInTransit; s += 2)
          if (kept[s] != 1)
            r.problems.push_back("netmail in transit " + std::to_string(s) + " kept " +
                                 std::to_string(kept[s]) + " times");
        for (const fs::directory_entry& e : fs::directory_iterator(node / "in"))
          r.problems.push_back("left in the inbound: " + e.path().filename().string());
        return r;
      },
      kWritten + kInTransit);
}

// --- Purge killed at random moments -----------------------------------------------------

// The Squish stamp of the local time days ago.
uint32_t stampDaysAgo(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  DateParts p;
  p.years = tm.tm_year + 1900 - 1980;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hours = tm.tm_hour;
  p.minutes = tm.tm_min;
  return stampFromParts(p);
}

// A purge is killed at a random moment; a run that only starts and ends (it finishes what the
// purge note names) must then find every base sound and holding either all its messages or exactly
// the young ones, and a purge run to its end must leave exactly the young ones and no temporary
// file.
TEST_P(CrashEndToEnd, PurgeKilledAnywhereLeavesTheOldOrThePurgedBase) {
  constexpr unsigned kAreas = 12, kPerArea = 1500;
  const fs::path pristine = dir_ / "pristine";
  fs::create_directories(pristine / "in");
  fs::create_directories(pristine / "bases");
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", "");
  std::string config = "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 3\r\nSafeWrites\r\n"
                       "BadArea BAD ./bases/bad\r\nDupeArea DUPES ./bases/dupes\r\n";
  std::map<unsigned, std::vector<unsigned>> all, young;
  for (unsigned a = 0; a < kAreas; ++a) {
    config += "EchoArea " + areaTag(a) + " ./" + areaBase(a) + " 2:5020/1 -$d30\r\n";
    SquishFixture f;
    for (unsigned i = 0; i < kPerArea; ++i) {
      const unsigned serial = a * kPerArea + i;
      const bool old = (i * 7 + a) % 3 == 0;
      SquishTestMessage m = squishTestMessage(
          "Nick", "All", "Purge " + std::to_string(serial),
          serialMark(serial) + "\rLine of the corpus text, filler for some weight.");
      m.dateArrived = m.dateWritten = stampDaysAgo(old ? 45 : 2);
      f.messages.push_back(m);
      all[a].push_back(serial);
      if (!old) young[a].push_back(serial);
    }
    buildSquishBase(pristine / areaBase(a), f);
  }
  writeFileBytes(pristine / "quendal.cfg", config);
  const fs::path exe = fs::path(".") / exe_.filename();

  // Problems of the bases of node; purgedOnly: each must hold the young messages alone.
  const auto check = [&](const fs::path& node, bool purgedOnly) {
    std::vector<std::string> problems;
    for (unsigned a = 0; a < kAreas; ++a) {
      const fs::path base = node / areaBase(a);
      const SquishBaseCheck c = checkSquishBase(base);
      for (const std::string& p : c.problems) problems.push_back(areaTag(a) + ": " + p);
      const std::vector<unsigned> serials = serialsIn(base);
      if (serials != young[a] && (purgedOnly || serials != all[a]))
        problems.push_back(areaTag(a) + " holds " + std::to_string(serials.size()) + " messages");
      if (purgedOnly && (fs::exists(base.string() + "._qd") || fs::exists(base.string() + "._qi")))
        problems.push_back(areaTag(a) + ": temporary files left");
    }
    if (purgedOnly && fs::exists(node / "purgenote.$$$")) problems.push_back("purge note left");
    return problems;
  };
  const auto text = [](const std::vector<std::string>& problems) {
    std::string out;
    for (size_t i = 0; i < problems.size() && i < 12; ++i) out += "  " + problems[i] + "\n";
    return out;
  };

  // The shortest of three whole runs: the flushes of SafeWrites take as long as the system's
  // other writes make them, and a kill moment beyond the run tests nothing.
  Seconds runLength(1e9);
  for (int i = 0; i < 3; ++i) {
    const fs::path whole = dir_ / "whole";
    fs::copy(pristine, whole, fs::copy_options::recursive);
    const Clock::time_point started = Clock::now();
    const Ended alone = waitFor(spawnProgram(whole, exe, {"purge"}));
    runLength = std::min<Seconds>(runLength, Clock::now() - started);
    ASSERT_EQ(0, alone.status) << readFileBytes(whole / "console.txt");
    ASSERT_TRUE(check(whole, true).empty()) << text(check(whole, true));
    fs::remove_all(whole);
  }

  const int cases = std::clamp(static_cast<int>(60.0 / (runLength.count() * 1.5 + 0.3)), 12, 30);
  std::mt19937 random(20261214);
  std::uniform_real_distribution<double> moment(0.0, 1.0);
  int killsLanded = 0;
  for (int c = 0; c < cases; ++c) {
    const fs::path node = dir_ / ("purge-kill-" + std::to_string(c));
    fs::copy(pristine, node, fs::copy_options::recursive);
    const double at = moment(random) * runLength.count();
    if (killAfter(spawnProgram(node, exe, {"purge"}), Seconds(at))) ++killsLanded;
    // A run that purges nothing: it only completes what the killed one left half done.
    const Ended settle = waitFor(spawnProgram(node, exe, {"out"}));
    std::vector<std::string> problems = check(node, false);
    const Ended rerun = waitFor(spawnProgram(node, exe, {"purge"}));
    for (const std::string& p : check(node, true)) problems.push_back("after the rerun: " + p);
    if (settle.status != 0 || rerun.status != 0) problems.push_back("a later run failed");
    EXPECT_TRUE(problems.empty()) << "killed after " << at << " s of " << runLength.count()
                                  << " s, node " << node << ":\n"
                                  << text(problems);
    if (problems.empty()) fs::remove_all(node);
  }
  std::printf("[ reliability ] purge: %d kill cases, %d kills landed\n", cases, killsLanded);
  EXPECT_GE(killsLanded, cases / 2) << "most kills came too late to test anything";
}

// The BadArea holds messages for areas that are configured now; a Bad run killed at any moment and
// rerun (every third time killed again) must store each of them exactly once where it belongs and
// leave the BadArea empty.
TEST_P(CrashEndToEnd, BadKilledAnywhereStoresEveryMessageExactlyOnceAfterARerun) {
  constexpr unsigned kMessages = 1500, kAreas = 20;
  const fs::path pristine = dir_ / "pristine";
  fs::create_directories(pristine / "in");
  fs::create_directories(pristine / "bases");
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", "");
  writeFileBytes(pristine / "quendal.cfg", corpusConfig(kAreas));
  Corpus corpus;
  corpus.areas = kAreas;
  SquishFixture bad;
  for (unsigned serial = 0; serial < kMessages; ++serial) {
    const unsigned area = serial * 7 % kAreas;
    char msgid[16];
    std::snprintf(msgid, sizeof msgid, "ba5e%04x", serial);
    SquishTestMessage m = squishTestMessage(
        "Nick", "All", "Bad " + std::to_string(serial),
        serialMark(serial) + "\rLine of the corpus text, filler for some weight.");
    m.control = controlBlock({"AREA:" + areaTag(area), std::string("MSGID: 2:5020/1 ") + msgid,
                              "Reason: Unknown area"});
    bad.messages.push_back(m);
    corpus.messages.push_back({serial, area});
  }
  buildSquishBase(pristine / "bases/bad", bad);
  huntKills(
      dir_, pristine, fs::path(".") / exe_.filename(), {"bad"},
      [&](const fs::path& node) {
        CorpusReport r = checkCorpus(node, corpus);
        if (r.dupes != 0)
          r.problems.push_back(std::to_string(r.dupes) + " messages taken for their own dupes");
        if (fs::exists(node / "badnote.$$$")) r.problems.push_back("bad note left");
        return r;
      },
      kMessages);
}

// A Post run killed at any moment and rerun the same day (every third time killed again) must
// post every due entry of the posting file exactly once: each echo entry's message in its base,
// each netmail entry's message to each of its recipients.
TEST_P(CrashEndToEnd, PostKilledAnywherePostsEachEntryOnce) {
  constexpr unsigned kEcho = 400, kNetmail = 100, kAreas = 10;
  const char* const kRecipients[] = {"Sysop", "Other"};
  const fs::path pristine = dir_ / "pristine";
  for (const char* d : {"netmail", "bases", "texts"}) fs::create_directories(pristine / d);
  fs::copy_file(exe_, pristine / exe_.filename());
  writeFileBytes(pristine / "compress.cfg", "");
  writeFileBytes(pristine / "quendal.cfg",
                 corpusConfig(kAreas, "NetArea NETMAIL ./netmail\r\nPostingFile post.cfg\r\n"
                                      "Origin \"The posting node\"\r\n"));
  std::string posting;
  for (unsigned s = 0; s < kEcho + kNetmail; ++s) {
    const std::string text = "texts/" + std::to_string(s) + ".txt";
    writeFileBytes(pristine / text, serialMark(s) + "\r\nA posted text with some weight.\r\n");
    posting += "When Daily\r\nArea " + (s < kEcho ? areaTag(s % kAreas) : std::string("NETMAIL")) +
               "\r\nFrom Poster 2:5020/2\r\n";
    if (s < kEcho) {
      posting += "To All\r\n";
    } else {
      for (const char* name : kRecipients) posting += "To " + std::string(name) + " 2:5020/1\r\n";
    }
    posting += "Subj \"Post " + std::to_string(s) + "\"\r\nText " + text + "\r\n";
  }
  writeFileBytes(pristine / "post.cfg", posting);
  huntKills(
      dir_, pristine, fs::path(".") / exe_.filename(), {"post"},
      [&](const fs::path& node) {
        CorpusReport r;
        std::map<unsigned, unsigned> stored;
        for (unsigned a = 0; a < kAreas; ++a) {
          const fs::path base = node / areaBase(a);
          if (baseExists(base)) {
            const SquishBaseCheck c = checkSquishBase(base);
            if (!c.problems.empty()) {
              ++r.invalidBases;
              r.problems.push_back(areaTag(a) + ": " + c.problems.front());
            }
          }
          for (const unsigned serial : serialsIn(base)) {
            ++stored[serial];
            if (serial >= kEcho || serial % kAreas != a)
              r.problems.push_back("post " + std::to_string(serial) + " in " + areaTag(a));
          }
        }
        for (unsigned s = 0; s < kEcho; ++s) {
          if (stored[s] == 1) continue;
          ++(stored[s] == 0 ? r.lost : r.doubled);
          r.problems.push_back("post " + std::to_string(s) + " stored " +
                               std::to_string(stored[s]) + " times");
        }
        std::map<std::pair<unsigned, std::string>, unsigned> written;
        for (const fs::directory_entry& e : fs::directory_iterator(node / "netmail")) {
          if (e.path().extension() != ".msg") continue;
          const ParsedMsgFile f = parseMsgFile(readFileBytes(e.path()));
          ++written[{serialIn(f.text), f.to}];
        }
        for (unsigned s = kEcho; s < kEcho + kNetmail; ++s) {
          for (const char* name : kRecipients) {
            const unsigned n = written[{s, name}];
            if (n == 1) continue;
            ++(n == 0 ? r.lost : r.doubled);
            r.problems.push_back("netmail post " + std::to_string(s) + " to " + name +
                                 " written " + std::to_string(n) + " times");
          }
        }
        if (written.size() != kNetmail * std::size(kRecipients))
          r.problems.push_back(std::to_string(written.size()) + " netmail posts in all");
        if (fs::exists(node / "postnote.$$$")) r.problems.push_back("post note left");
        return r;
      },
      kEcho + kNetmail * 2,
      // The posting file's date records the day it was last used: make it an earlier day's.
      [](const fs::path& node) {
        fs::last_write_time(node / "post.cfg",
                            fs::last_write_time(node / "post.cfg") - std::chrono::hours(48));
      });
}

INSTANTIATE_TEST_SUITE_P(Posix, CrashEndToEnd,
                         ::testing::Values(::quendal::testing::Deliverable::kPosix),
                         ::quendal::testing::deliverableName);

// --- A full disk -------------------------------------------------------------------------

// The echo bases live on a small file system of their own, mounted for the test (root only).
class FullDiskEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(dir_ / "bases");
    const ProgramResult mount = runProgram(
        {"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", (dir_ / "bases").string()}, dir_);
    if (mount.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.output;
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      const ProgramResult umount = runProgram({"umount", (dir_ / "bases").string()}, dir_);
      EXPECT_EQ(0, umount.status) << umount.output;
    }
    EndToEnd::TearDown();
  }
  bool mounted_ = false;
};

// The store that meets the full disk must leave no trace: neither its magic number in the ring
// (the rerun would take the message for a dupe) nor a partial frame after endFrame.
TEST_P(FullDiskEndToEnd, WriteErrorKeepsThePacketAndTheRerunStoresEverythingOnce) {
  constexpr unsigned kAreas = 4;
  write("compress.cfg", "");
  write("quendal.cfg", corpusConfig(kAreas));
  const Corpus corpus = writeCorpus(dir_, 800, kAreas, 4);
  // About 150 kB left: the disk fills up during the first or second packet.
  const fs::path filler = dir_ / "bases" / "filler";
  const std::uintmax_t available = fs::space(dir_ / "bases").available;
  ASSERT_GT(available, 200u * 1024);
  writeFileBytes(filler, std::string(available - 150 * 1024, 'x'));

  const ProgramResult full = run({"in"});
  EXPECT_EQ(255, full.status) << full.output;
  EXPECT_NE(std::string::npos, full.output.find("!!! Write error (maybe disk full)\r\n"))
      << full.output;
  EXPECT_NE(std::string::npos, read("quendal.log").find("!!! Write error (maybe disk full)"));
  size_t packetsLeft = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_ / "in"))
    if (e.path().extension() == ".pkt") ++packetsLeft;
  EXPECT_GE(packetsLeft, 1u) << "the packet being tossed must stay in the inbound";
  for (unsigned a = 0; a < kAreas; ++a) {
    const fs::path base = dir_ / areaBase(a);
    if (baseExists(base)) {
      EXPECT_TRUE(squishBaseIsValid(base)) << areaTag(a) << " after the full disk";
    }
  }
  for (const char* special : {"bases/bad", "bases/dupes"}) {
    if (baseExists(dir_ / special)) {
      EXPECT_TRUE(squishBaseIsValid(dir_ / special)) << special;
    }
  }

  fs::remove(filler);
  const ProgramResult rerun = run({"in"});
  ASSERT_EQ(0, rerun.status) << rerun.output;
  const CorpusReport report = checkCorpus(dir_, corpus);
  EXPECT_TRUE(report.ok()) << report.text();
}

INSTANTIATE_TEST_SUITE_P(Posix, FullDiskEndToEnd,
                         ::testing::Values(::quendal::testing::Deliverable::kPosix),
                         ::quendal::testing::deliverableName);

// --- Bases held by another program -------------------------------------------------------

enum class LockedOutcome { kWaits, kToBad, kToBackup };

struct LockedCase {
  const char* config;  // the locked-area keyword line, if any
  LockedOutcome outcome;
};

class LockedBaseEndToEnd : public EndToEnd {
 protected:
  // Holds file (relative to the node) the way a message editor updating the base does, until
  // release(); holdlock opens it read-write denying writers and locks byte 0.
  void hold(const std::string& file) {
    const std::string tool = installTool("holdlock");
    std::vector<std::string> argv;
    if (win32())
      argv = {"env", "WINEDEBUG=-all", "wine", (dir_ / tool).string()};
    else
      argv = {(dir_ / tool).string()};
    argv.insert(argv.end(), {"120", file});
    holder_ = startProgram(argv, dir_);
    marker_ = file + ".held";
    for (int i = 0; i < 600 && !exists(marker_); ++i) platform::sleepMillis(100);
    ASSERT_TRUE(exists(marker_)) << "the holder never took the base";
  }
  void release() {
    if (marker_.empty()) return;
    fs::remove(dir_ / marker_);
    EXPECT_EQ(0, holder_.get().status);
    marker_.clear();
  }
  void TearDown() override {
    release();
    EndToEnd::TearDown();
  }
  std::future<ProgramResult> holder_;
  std::string marker_;
};

// Serial 0 is in LOCK.ECHO (area 0) before the base is taken; serials 1 to 6 alternate
// between LOCK.ECHO and FREE.ECHO (area 1).
void expectSerials(const std::vector<unsigned>& expected, const fs::path& base) {
  EXPECT_TRUE(squishBaseIsValid(base));
  std::vector<unsigned> got = serialsIn(base);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(expected, got) << base;
}

const LockedCase kLockedCases[] = {
    {"", LockedOutcome::kWaits},
    {"LockedAreaBehavior NoLock\r\n", LockedOutcome::kWaits},
    {"LockedAreaBehavior ToBad\r\n", LockedOutcome::kToBad},
    {"LockedAreaBehavior BackUp\r\n", LockedOutcome::kToBackup},
};

TEST_P(LockedBaseEndToEnd, EachLockedAreaBehaviourStoresTheMessagesOnce) {
  for (const LockedCase& c : kLockedCases) {
    SCOPED_TRACE(std::string("configuration: ") + (*c.config ? c.config : "(none)"));
    fs::remove_all(dir_ / "in");
    fs::remove_all(dir_ / "bases");
    fs::remove(dir_ / "quendal.log");
    write("compress.cfg", "");
    // Area 0 is LOCK.ECHO's base, area 1 FREE.ECHO's.
    write("quendal.cfg",
          "Address 2:5020/2\r\nLogFile quendal.log\r\nLogLevel 3\r\nDuplicates 100\r\n"
          "Inbound ./in\r\nBadArea BAD ./bases/bad\r\nDupeArea DUPES ./bases/dupes\r\n" +
              std::string(c.config) +
              "EchoArea LOCK.ECHO ./bases/area00 2:5020/1\r\n"
              "EchoArea FREE.ECHO ./bases/area01 2:5020/1\r\n");
    auto packet = [&](unsigned first, unsigned count) {
      TestPacket p;
      p.origin = kLink;
      p.dest = kNode;
      for (unsigned s = first; s < first + count; ++s) {
        TestMessage m;
        m.area = s % 2 == 0 ? "LOCK.ECHO" : "FREE.ECHO";
        m.origin = kLink;
        m.subject = "Locked " + std::to_string(s);
        m.msgid = "10c" + std::to_string(10000 + s);
        m.body = serialMark(s);
        p.messages.push_back(m);
      }
      write("in/" + std::to_string(1000 + first) + ".pkt", packetBytes(p));
    };
    packet(0, 1);
    const ProgramResult first = run({"in"});
    ASSERT_EQ(0, first.status) << first.output;
    ASSERT_TRUE(baseExists(dir_ / "bases/area00"));

    ASSERT_NO_FATAL_FAILURE(hold("bases/area00.sqd"));
    packet(1, 6);
    const std::vector<unsigned> lockedAll = {0, 2, 4, 6}, freeAll = {1, 3, 5};
    switch (c.outcome) {
      case LockedOutcome::kWaits: {
        auto tossing = start({"in"});
        // Longer than one 5-second wait: the run must still be waiting for the base.
        EXPECT_EQ(std::future_status::timeout, tossing.wait_for(std::chrono::seconds(7)));
        EXPECT_EQ(std::vector<unsigned>{0}, serialsIn(dir_ / "bases/area00"));
        release();
        const ProgramResult r = tossing.get();
        EXPECT_EQ(0, r.status) << r.output;
        break;
      }
      case LockedOutcome::kToBad: {
        const ProgramResult r = run({"in"});
        EXPECT_EQ(0, r.status) << r.output;
        release();
        expectSerials({0}, dir_ / "bases/area00");
        expectSerials(freeAll, dir_ / "bases/area01");
        const SquishBaseCheck bad = checkSquishBase(dir_ / "bases/bad");
        EXPECT_TRUE(bad.valid());
        std::vector<unsigned> inBad;
        for (const SquishTestMessage& m : bad.messages) {
          inBad.push_back(serialIn(m.text));
          EXPECT_NE(std::string::npos, m.control.find("\001Reason: Locked area")) << m.control;
        }
        std::sort(inBad.begin(), inBad.end());
        EXPECT_EQ((std::vector<unsigned>{2, 4, 6}), inBad);
        EXPECT_FALSE(exists("in/1001.pkt"));
        // The Bad command retosses them later; nothing else may bring them twice.
        ASSERT_EQ(0, run({"in"}).status);
        expectSerials({0}, dir_ / "bases/area00");
        continue;
      }
      case LockedOutcome::kToBackup: {
        const ProgramResult r = run({"in"});
        EXPECT_EQ(0, r.status) << r.output;
        EXPECT_NE(std::string::npos, read("quendal.log").find("BackUp: Area LOCK.ECHO is locked"))
            << read("quendal.log");
        EXPECT_FALSE(exists("in/1001.pkt"));
        EXPECT_TRUE(exists("qdbackup.tkp") || exists("qdbackup.pkt"))
            << "the messages of the locked base must wait in the backup packet";
        expectSerials({0}, dir_ / "bases/area00");
        expectSerials(freeAll, dir_ / "bases/area01");
        release();
        const ProgramResult again = run({"in"});
        EXPECT_EQ(0, again.status) << again.output;
        EXPECT_FALSE(exists("qdbackup.tkp"));
        EXPECT_FALSE(exists("qdbackup.pkt"));
        break;
      }
    }
    expectSerials(lockedAll, dir_ / "bases/area00");
    expectSerials(freeAll, dir_ / "bases/area01");
    EXPECT_EQ(0u, serialsIn(dir_ / "bases/bad").size());
    EXPECT_EQ(0u, serialsIn(dir_ / "bases/dupes").size());
    EXPECT_FALSE(exists("in/1001.pkt"));
  }
}

QUENDAL_BOTH_DELIVERABLES(LockedBaseEndToEnd);

// --- Two runs at once --------------------------------------------------------------------

using ConcurrentEndToEnd = EndToEnd;

TEST_P(ConcurrentEndToEnd, SecondRunStopsOrWaitsAndEveryMessageIsStoredOnce) {
  constexpr unsigned kAreas = 10;
  const struct {
    std::vector<std::string> args;
    bool waits;
  } kCases[] = {{{"in"}, false}, {{"-w", "in"}, true}};
  unsigned first = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.waits ? "with -w" : "without -w");
    fs::remove_all(dir_ / "bases");
    fs::remove_all(dir_ / "in");
    write("compress.cfg", "");
    write("quendal.cfg", corpusConfig(kAreas));
    const Corpus corpus = writeCorpus(dir_, 600, kAreas, 3, first);
    first += 600;
    auto one = start(c.args);
    auto two = start(c.args);
    const ProgramResult a = one.get(), b = two.get();
    std::vector<int> statuses = {a.status, b.status};
    std::sort(statuses.begin(), statuses.end());
    if (c.waits) {
      EXPECT_EQ((std::vector<int>{0, 0}), statuses) << a.output << "\n" << b.output;
    } else {
      // Both may succeed when one was over before the other began.
      EXPECT_EQ(0, statuses[0]) << a.output << "\n" << b.output;
      EXPECT_TRUE(statuses[1] == 14 || statuses[1] == 0) << a.output << "\n" << b.output;
      if (statuses[1] == 14) {
        const std::string& refused = a.status == 14 ? a.output : b.output;
        EXPECT_NE(std::string::npos, refused.find("!!! It's seems that Quendal already ran\r\n"))
            << refused;
      } else {
        std::printf("[ reliability ] the two runs did not overlap\n");
      }
    }
    const CorpusReport report = checkCorpus(dir_, corpus);
    EXPECT_TRUE(report.ok()) << report.text();
    EXPECT_EQ(0u, report.dupes);
    EXPECT_FALSE(exists("quendal.cfa"));
  }
}

QUENDAL_BOTH_DELIVERABLES(ConcurrentEndToEnd);

}  // namespace
}  // namespace quendal::testing
