// The inbound phase: bundles by weekday, unpacking and the commands around it, packets oldest
// first, what happens to each packet, the backup packet and the passes.
#include "toss/tossarcs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/control.h"
#include "driver/runstate.h"
#include "platform/platform.h"
#include "support/testsupport.h"
#include "toss/bundles_test.h"
#include "toss/headers.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::readFileBytes;
using testing::tinyBundle;
using testing::writeFileBytes;

// One call of the packet reader as the fake saw it.
struct Tossed {
  std::string name;  // file name only
  // Holds file.secure, the kind of directory the packet was listed from: 0 inbound, 1 secure
  // inbound, 2 work directory.
  uint16_t kind = 0;
  // The defaulted equality lets EXPECT_EQ compare whole vectors of Tossed in the order the reader
  // saw them.
  bool operator==(const Tossed&) const = default;
};
// gtest prints a mismatching entry through this, as "a.pkt/0".
std::ostream& operator<<(std::ostream& out, const Tossed& t) {
  return out << t.name << "/" << t.kind;
}

// Bytes written out one by one.
std::string bytesOf(std::initializer_list<int> bytes) {
  std::string out;
  // Each int is narrowed to one char, so a value such as 0x9c becomes the byte with that value,
  // whether or not char is signed.
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// Overlapping matches count too, since the search resumes one past the last hit: "aaa" in "aaaa"
// is found at 0 and 1, giving 2.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test gets its own directory holding work, in and secure, a configuration pointing into it,
// and a packet reader that records every call instead of reading the packet.
class TossarcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::freshDotlessDirectory();
    RunState& r = run();
    const char sep = platform::pathSeparator();
    // Directories keep their trailing separator because packet and bundle paths are built by
    // appending a file name to them.
    r.programDir = dir_.string() + sep;
    r.cfaName = (dir_ / "quendal.cfa").string();
    r.settings.Compress = (dir_ / "compress.cfg").string();
    r.settings.WorkDir = (dir_ / "work").string() + sep;
    // The second member is the kind each directory's packets are listed with: "in" gives
    // kKindInbound and "secure" gives kKindSecureInbound.
    r.settings.inboundDirs = {{(dir_ / "in").string() + sep, 0},
                              {(dir_ / "secure").string() + sep, 1}};
    r.settings.LogFile = (dir_ / "quendal.log").string();
    r.settings.LogLevel = 1;
    AddressEntry ours;
    // Our first address, 2:5020/100, is the destination saveToBackup writes into the backup
    // packet.
    ours.address = {2, 5020, 100, 0};
    r.settings.addresses = {ours};
    for (const char* d : {"work", "in", "secure"}) fs::create_directories(dir_ / d);
    // The argument false makes the archivers run directly rather than through the wrapper scripts
    // the shell test writes.
    useArchivers(testing::tinyArchiverLines(false));

    // The reader records the file name and kind, then runs the action set for that name, which
    // lets a test add files or save a message mid-toss. It returns the result set for that name,
    // or 0 (done) when none is set.
    hooks_.tossPacket = [this](RunState& run, const InboundFile& file) {
      const std::string name = fs::path(file.path).filename().string();
      tossed_.push_back({name, file.secure});
      if (auto action = actions_.find(name); action != actions_.end()) action->second(run);
      auto result = results_.find(name);
      return result == results_.end() ? 0 : result->second;
    };
    // The tests take the number of calls as the number of passes; for example, a run that tosses
    // one packet and then finds nothing counts 2.
    hooks_.collectOutbound = [this](RunState&) { ++passes_; };
  }

  RunState& run() { return t_.run; }
  std::string& console() { return t_.console; }
  std::string path(const std::string& name) const {
    // make_preferred gives the platform's separator, so expected paths match what the code writes
    // to the log and console.
    return (dir_ / fs::path(name).make_preferred()).string();
  }
  std::vector<std::string> log() const { return testing::logEntries(dir_ / "quendal.log"); }

  // The file is written and then read again, so the run's archiver table follows the given text
  // from here on.
  void useArchivers(const std::string& text) {
    writeFileBytes(dir_ / "compress.cfg", text);
    readArchiverFile(run());
  }
  // Writes a file whose modification time lies minutesAgo before the start of the test.
  void writeAged(const std::string& name, const std::string& bytes, int minutesAgo) {
    writeFileBytes(dir_ / name, bytes);
    // Ages are counted back from start_, so files get distinct, ordered times without sleeping; a
    // larger minutesAgo means an older file.
    fs::last_write_time(dir_ / name, start_ - std::chrono::minutes(minutesAgo));
  }
  // A tiny bundle holding one packet named after the bundle ("a.mo0" holds "a.pkt").
  void writeBundle(const std::string& name, int minutesAgo = 0) {
    // "in/a.mo0" gives the stem "a", so the bundle holds "a.pkt" with the text "packet a".
    const std::string base = fs::path(name).stem().string();
    writeAged(name, tinyBundle({{base + ".pkt", "packet " + base}}), minutesAgo);
  }
  // The packets waiting in bundle directories.
  size_t unpackedPackets() const {
    size_t n = 0;
    // Before the first bundle and after cleanup the directory need not exist, and the recursive
    // iterator would throw on it.
    if (!fs::exists(dir_ / "work" / "unpack")) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "work" / "unpack"))
      n += e.path().extension() == ".pkt";
    return n;
  }
  std::vector<std::string> tossedNames() const {
    std::vector<std::string> names;
    for (const auto& t : tossed_) names.push_back(t.name);
    return names;
  }
  // A message in packetMessage as the packet reader leaves it, from packet origin 2:5020/1.
  void readMessage(const std::string& body) {
    MessageWork& w = run().messages;
    MessageBuffer& m = w.packetMessage;
    w.packetOrigin = {2, 5020, 1, 0};
    const std::string_view password = "SECRET";
    std::copy(password.begin(), password.end(), run().toss.receivedPassword.begin());
    MessageHeader& h = m.header;
    clearHeader(h);
    h.type = 2;
    h.origNode = 7;
    h.origNet = 5020;
    h.destNode = 1;
    h.destNet = 5020;
    h.attr = 0x0181;
    h.cost = 3;
    setDateTime(h, "01 Jan 24  10:00:00");
    h.toName = "All";
    h.fromName = "Sysop";
    h.subject = "Hi";
    m.kludges.clear();
    m.kludges.append("AREA:TEST.ECHO");
    m.kludges.append("\001MSGID: 2:5020/7 12345678\r");
    m.text = "AREA:TEST.ECHO\r\001MSGID: 2:5020/7 12345678\r" + body;
    // body is the offset where the text after the kludges starts. The kludge part is 15 + 26 = 41
    // characters, so "Hello\r" gives a text of 47 characters and a body offset of 41.
    h.body = static_cast<uint32_t>(m.text.size() - body.size());
  }

  testing::TestRun t_;
  fs::path dir_;
  // start_ is taken once when the fixture is built, and every writeAged in the test measures from
  // it.
  const fs::file_time_type start_ = fs::file_time_type::clock::now();
  InboundHooks hooks_;
  std::vector<Tossed> tossed_;
  // File name to reader result; a name without an entry is tossed as done.
  std::map<std::string, int> results_;
  std::map<std::string, std::function<void(RunState&)>> actions_;
  int passes_ = 0;
};

// Only names of two day letters, optionally moved by ExtensionShift, followed by a single digit
// count as bundles; other names stay in the inbound. The loose packet, made 60 minutes old, comes
// first in both expected lists.
TEST_F(TossarcsTest, BundlesOfEveryWeekdayAreFoundWithTheShiftedDayCodes) {
  static const struct {
    unsigned shift;
    std::vector<std::string> tossed;
  } kCases[] = {
      {0, {"k.pkt", "a.pkt", "b.pkt", "c.pkt", "d.pkt", "e.pkt", "f.pkt", "g.pkt"}},
      {1, {"k.pkt", "a.pkt", "h.pkt", "b.pkt", "c.pkt", "d.pkt", "e.pkt", "f.pkt", "g.pkt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shift);
    // The fixture is shared by both cases, so the recorded calls are cleared and the bundles of
    // the first case are written again.
    tossed_.clear();
    run().settings.ExtensionShift = static_cast<uint16_t>(c.shift);
    for (const char* name :
         {"in/a.mo0", "secure/b.TU1", "in/c.we9", "in/d.th0", "in/e.fr0", "in/f.sa0", "in/g.su0",
          "in/h.mp0", "in/i.mq0", "in/j.mo", "in/l.mo00", "in/m.txt"})
      writeBundle(name);
    writeAged("in/k.pkt", "loose", 60);
    tossInbound(run(), hooks_);
    EXPECT_EQ(c.tossed, tossedNames());
    EXPECT_FALSE(fs::exists(dir_ / "in" / "a.mo0"));
    // "mp" counts as a day code only with the shift of 1, so h.mp0 is unpacked and deleted only in
    // that case.
    EXPECT_EQ(c.shift == 0, fs::exists(dir_ / "in" / "h.mp0"));
    for (const char* kept : {"in/i.mq0", "in/j.mo", "in/l.mo00", "in/m.txt"})
      EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  }
}

TEST_F(TossarcsTest, PacketsAreTossedOldestFirstAcrossDirectories) {
  // The inbound directory is configured twice: its packets are listed once.
  run().settings.inboundDirs.push_back(run().settings.inboundDirs.front());
  writeAged("in/new.pkt", "", 10);
  writeAged("secure/mid.pkt", "", 20);
  writeAged("work/old.pkt", "", 30);
  writeAged("in/same.pkt", "", 40);
  // same.pkt and same2.pkt are equally old; the expected order puts the inbound one before the
  // work directory one.
  writeAged("work/same2.pkt", "", 40);
  // The extension is ".txt", so this file is no packet even though ".pkt" appears in its name.
  writeAged("in/bundle.pkt.txt", "", 50);
  // A directory whose name ends in ".pkt" is not listed, because only plain files are collected.
  fs::create_directories(dir_ / "in" / "dir.pkt");
  // The result is 1 because at least one packet other than the backup packet was tossed.
  EXPECT_EQ(1, tossAllPackets(run(), hooks_));
  const std::vector<Tossed> expected = {
      {"same.pkt", kKindInbound},      {"same2.pkt", kKindWorkDir}, {"old.pkt", kKindWorkDir},
      {"mid.pkt", kKindSecureInbound}, {"new.pkt", kKindInbound},
  };
  EXPECT_EQ(expected, tossed_);
  for (const char* gone : {"in/new.pkt", "secure/mid.pkt", "work/old.pkt", "in/same.pkt"})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
}

// With DoNotSearchInboundPKT the inbound directories are not listed at all, so their packets wait.
TEST_F(TossarcsTest, DoNotSearchInboundPktTossesOnlyTheWorkDirectory) {
  run().settings.DoNotSearchInboundPKT = true;
  writeAged("in/a.pkt", "", 10);
  writeAged("work/b.pkt", "", 5);
  tossAllPackets(run(), hooks_);
  EXPECT_EQ(std::vector<std::string>{"b.pkt"}, tossedNames());
  EXPECT_TRUE(fs::exists(dir_ / "in" / "a.pkt"));
}

TEST_F(TossarcsTest, EachResultDecidesWhatHappensToThePacket) {
  // The log level is high enough that each directory searched and each packet added is logged.
  run().settings.LogLevel = 11;
  static const struct {
    int result;
    const char* line;  // %s: the packet's path
    bool setAside;
  } kCases[] = {
      {kPacketDone, nullptr, false},
      {kPacketDamaged, "??? Inbound packet %s is damaged, look near offset 3a", true},
      {kPacketWrongPassword, "??? Inbound packet %s - wrong password", true},
      {kPacketNotForUs, "??? Inbound packet %s - not for us", true},
      {kPacketCannotOpen, "??? Can't open inbound packet %s", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    console().clear();
    fs::remove(dir_ / "quendal.log");
    writeFileBytes(dir_ / "in" / "p.pkt", "packet");
    results_["p.pkt"] = c.result;
    // Every case sets the offset, but only the damaged case reports it, in hexadecimal without a
    // prefix: 0x3a is shown as "3a".
    actions_["p.pkt"] = [](RunState& run) { run.toss.damageOffset = 0x3a; };
    const int tossed = tossAllPackets(run(), hooks_);
    // Only kPacketDone counts as a toss; every other result leaves the return value at 0.
    EXPECT_EQ(c.result == kPacketDone ? 1 : 0, tossed);

    const std::string packet = path("in/p.pkt");
    // Each directory is logged as searched even when it holds no packet, and the work directory
    // comes last.
    std::vector<std::string> lines = {"Processing inbound directory " + path("in/*.pkt"),
                                      "--- Adding of " + packet,
                                      "Processing inbound directory " + path("secure/*.pkt"),
                                      "Processing inbound directory " + path("work/*.pkt")};
    std::string shown;
    if (c.line) {
      char text[1024];
      std::snprintf(text, sizeof text, c.line, packet.c_str());
      lines.push_back(text);
      // On the console each line stands between CR LF pairs.
      shown = "\r\n" + std::string(text) + "\r\n";
    }
    if (c.setAside) {
      // A packet that is set aside is renamed, not rewritten: its bytes are checked unchanged.
      lines.push_back("??? Renamed to " + path("in/p.bkt") + " for Your intervence");
      shown += "\r\n" + lines.back() + "\r\n";
      EXPECT_EQ("packet", readFileBytes(dir_ / "in" / "p.bkt"));
      fs::remove(dir_ / "in" / "p.bkt");
    }
    EXPECT_EQ(lines, log());
    EXPECT_EQ(shown, console());
    // Only a packet that cannot be opened stays under its name; every other result deletes it or
    // renames it.
    EXPECT_EQ(c.result == kPacketCannotOpen, fs::exists(dir_ / "in" / "p.pkt"));
  }
}

// When ".bkt" is taken, the next free name in the ".bk0" series is used, and the earlier file is
// left as it was.
TEST_F(TossarcsTest, PacketSetAsideEarlierIsKept) {
  writeFileBytes(dir_ / "in" / "p.bkt", "earlier");
  writeFileBytes(dir_ / "in" / "p.pkt", "now");
  results_["p.pkt"] = kPacketDamaged;
  tossAllPackets(run(), hooks_);
  EXPECT_EQ("earlier", readFileBytes(dir_ / "in" / "p.bkt"));
  EXPECT_EQ("now", readFileBytes(dir_ / "in" / "p.bk0"));
  EXPECT_NE(std::string::npos, console().find("??? Renamed to " + path("in/p.bk0")));
}

TEST_F(TossarcsTest, SetAsidePacketIsNotTossedAgainWhenItCannotBeRenamed) {
  // Every name it could get is taken: it stays, and later passes leave it alone.
  writeFileBytes(dir_ / "in" / "p.bkt", "");
  // Together with p.bkt these are the 37 names the packet could be renamed to, so the rename can
  // only fail.
  for (char c : std::string("0123456789abcdefghijklmnopqrstuvwxyz"))
    writeFileBytes(dir_ / "in" / (std::string("p.bk") + c), "");
  writeAged("in/p.pkt", "", 10);
  writeAged("in/a.pkt", "", 5);
  results_["p.pkt"] = kPacketDamaged;
  // The late packet makes a second pass happen, and p.pkt is listed again in it; the expected list
  // shows it is handed to the reader only once.
  actions_["a.pkt"] = [this](RunState&) { writeFileBytes(dir_ / "in" / "late.pkt", ""); };
  tossInbound(run(), hooks_);
  EXPECT_EQ((std::vector<std::string>{"p.pkt", "a.pkt", "late.pkt"}), tossedNames());
  EXPECT_TRUE(fs::exists(dir_ / "in" / "p.pkt"));
}

// a.pkt stores its message in "qdbackup.tkp". The next pass renames that file to "qdbackup.pkt"
// and tosses it, and because the backup packet was the only thing tossed, the phase stops there.
TEST_F(TossarcsTest, BackupPacketIsTossedInTheNextPassAndEndsThePhase) {
  writeFileBytes(dir_ / "in" / "a.pkt", "");
  // The message of a.pkt cannot be stored now.
  actions_["a.pkt"] = [this](RunState& run) {
    readMessage("Hello\r");
    saveToBackup(run, false);
  };
  std::string backupBytes;
  actions_["qdbackup.pkt"] = [&](RunState&) {
    // The bytes are read inside the reader call, since the backup packet is deleted once it has
    // been tossed.
    backupBytes = readFileBytes(dir_ / "work" / "qdbackup.pkt");
  };
  tossInbound(run(), hooks_);
  const std::vector<Tossed> expected = {{"a.pkt", kKindInbound}, {"qdbackup.pkt", kKindWorkDir}};
  EXPECT_EQ(expected, tossed_);
  EXPECT_EQ(2, passes_);  // the pass that tossed only the backup packet was the last
  EXPECT_FALSE(backupBytes.empty());
  EXPECT_FALSE(fs::exists(dir_ / "work" / "qdbackup.pkt"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "qdbackup.tkp"));
}

TEST_F(TossarcsTest, DamagedBaseKeepsTheBackupPacketForTheNextRun) {
  writeFileBytes(dir_ / "work" / "qdbackup.tkp", "collected");
  // While a damaged base has been met, "qdbackup.tkp" is not renamed, so nothing is tossed and the
  // collected messages are kept for a later run.
  run().areaSlots.damagedAreaMet = true;
  tossInbound(run(), hooks_);
  EXPECT_TRUE(tossed_.empty());
  EXPECT_EQ("collected", readFileBytes(dir_ / "work" / "qdbackup.tkp"));

  run().areaSlots.damagedAreaMet = false;
  tossInbound(run(), hooks_);
  EXPECT_EQ(std::vector<std::string>{"qdbackup.pkt"}, tossedNames());
  EXPECT_FALSE(fs::exists(dir_ / "work" / "qdbackup.tkp"));
}

// An existing "qdbackup.pkt" is tossed as it is. "qdbackup.tkp" is not renamed over it, and since
// that pass tossed only the backup packet, the newer file stays.
TEST_F(TossarcsTest, WaitingBackupPacketIsNeverReplaced) {
  writeFileBytes(dir_ / "work" / "qdbackup.pkt", "older");
  writeFileBytes(dir_ / "work" / "qdbackup.tkp", "newer");
  std::string tossedBytes;
  actions_["qdbackup.pkt"] = [&](RunState&) {
    tossedBytes = readFileBytes(dir_ / "work" / "qdbackup.pkt");
  };
  tossInbound(run(), hooks_);
  EXPECT_EQ("older", tossedBytes);
  EXPECT_EQ("newer", readFileBytes(dir_ / "work" / "qdbackup.tkp"));
}

// Without SinglePass there are three passes: a.pkt, then late.pkt, then one that finds nothing and
// ends the phase.
TEST_F(TossarcsTest, PassesRepeatUntilNothingNewIsTossedUnlessSinglePass) {
  for (bool singlePass : {false, true}) {
    SCOPED_TRACE(singlePass);
    tossed_.clear();
    passes_ = 0;
    run().settings.SinglePass = singlePass;
    writeFileBytes(dir_ / "in" / "a.pkt", "");
    // Mail that arrives while a.pkt is tossed waits for the next pass.
    actions_["a.pkt"] = [this](RunState&) { writeFileBytes(dir_ / "in" / "late.pkt", ""); };
    tossInbound(run(), hooks_);
    if (singlePass) {
      EXPECT_EQ(std::vector<std::string>{"a.pkt"}, tossedNames());
      EXPECT_EQ(1, passes_);
      EXPECT_TRUE(fs::exists(dir_ / "in" / "late.pkt"));
    } else {
      EXPECT_EQ((std::vector<std::string>{"a.pkt", "late.pkt"}), tossedNames());
      EXPECT_EQ(3, passes_);
    }
  }
}

TEST_F(TossarcsTest, BatchUnArcUnpacksEveryBundleBeforeTheFirstToss) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    tossed_.clear();
    run().settings.BatchUnArc = batch;
    writeBundle("in/a.mo0");
    writeBundle("in/b.tu0");
    // Whether both packets were there when the first was tossed.
    bool bothThere = false;
    const auto firstToss = [&](RunState&) {
      // The fake reader pushes the call before running the action, so a size of 1 means this is
      // the first toss.
      if (tossed_.size() == 1) bothThere = unpackedPackets() == 2;
    };
    actions_["a.pkt"] = firstToss;
    actions_["b.pkt"] = firstToss;
    tossInbound(run(), hooks_);
    EXPECT_EQ(batch, bothThere);
    EXPECT_EQ(2u, tossed_.size());
  }
}

// The bundles differ in age and directory: sorted, the older one in secure comes first; unsorted,
// inbound is searched before secure. Packets from bundles are reported with the work directory
// kind.
TEST_F(TossarcsTest, SortArcMailBundlesUnpacksOldestFirst) {
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    tossed_.clear();
    run().settings.SortArcMailBundles = sorted;
    writeBundle("in/newer.mo0", 10);
    writeBundle("secure/older.tu0", 20);
    tossInbound(run(), hooks_);
    const std::vector<Tossed> expected =
        sorted ? std::vector<Tossed>{{"older.pkt", kKindWorkDir}, {"newer.pkt", kKindWorkDir}}
               : std::vector<Tossed>{{"newer.pkt", kKindWorkDir}, {"older.pkt", kKindWorkDir}};
    EXPECT_EQ(expected, tossed_);
  }
}

// The tiny archiver as a command line for the command interpreter: it adds file to archive.
std::string addCommand(const fs::path& archive) {
  // On the POSIX build the built tool is named by its quoted full path; elsewhere it is found by
  // the bare name.
  const std::string program =
      testing::isPosixBuild() ? platform::quoteForShell(testing::tinyarcPath()) : "tinyarc";
  // Whatever the run appends to this command becomes a file name added to the archive, so the
  // archive's member list records what each command was given.
  return program + " a " + platform::quoteForShell(archive.string());
}

TEST_F(TossarcsTest, OperatorCommandsRunAroundUnpacking) {
  Settings& s = run().settings;
  writeFileBytes(dir_ / "marker", "m");
  const std::string marker = " " + platform::quoteForShell(path("marker"));
  // BeforeUnPack runs once per bundle, AfterUnPack after each bundle, and AfterUnPackAll once
  // after the last bundle; the expectations below check those counts through the archives.
  s.BeforeUnPack = addCommand(dir_ / "before.tny");  // gets the bundle's path
  s.AfterUnPack = addCommand(dir_ / "after.tny") + marker;
  s.AfterUnPackAll = addCommand(dir_ / "all.tny") + marker;
  writeBundle("in/a.mo0");
  writeBundle("in/b.tu0");
  tossInbound(run(), hooks_);
  EXPECT_EQ((std::vector<std::string>{"a.mo0", "b.tu0"}),
            testing::tinyBundleNames(readFileBytes(dir_ / "before.tny")));
  EXPECT_EQ((std::vector<std::string>{"marker", "marker"}),
            testing::tinyBundleNames(readFileBytes(dir_ / "after.tny")));
  EXPECT_EQ(std::vector<std::string>{"marker"},
            testing::tinyBundleNames(readFileBytes(dir_ / "all.tny")));
  // Each AfterUnPack run is announced on the console with the command as written, twice here for
  // two bundles.
  EXPECT_EQ(2u, countOf(console(), "Execute [" + s.AfterUnPack + "]\r\n"));

  // Without bundles AfterUnPackAll does not run.
  tossInbound(run(), hooks_);
  EXPECT_EQ(std::vector<std::string>{"marker"},
            testing::tinyBundleNames(readFileBytes(dir_ / "all.tny")));
}

TEST_F(TossarcsTest, FailedBundleIsNotUnpackedAgainInTheSameRun) {
  // The archiver extracts a.pkt, then finds the bundle broken off and fails.
  const std::string whole = tinyBundle({{"a.pkt", "a"}, {"b.pkt", "b"}});
  // Cutting off the last 6 bytes leaves the first member readable, so the archiver extracts a.pkt
  // before it fails.
  writeFileBytes(dir_ / "in" / "a.mo0", whole.substr(0, whole.size() - 6));
  writeFileBytes(dir_ / "in" / "x.tu0", "not a bundle of any known type");
  writeFileBytes(dir_ / "in" / "first.pkt", "");
  actions_["first.pkt"] = [this](RunState&) { writeFileBytes(dir_ / "in" / "late.pkt", ""); };
  tossInbound(run(), hooks_);
  // Nothing of a failed bundle is tossed; the second pass, started by what the first tossed,
  // leaves it alone.
  EXPECT_EQ((std::vector<std::string>{"first.pkt", "late.pkt"}), tossedNames());
  EXPECT_EQ(2, passes_);
  EXPECT_TRUE(fs::exists(dir_ / "in" / "a.mo0"));  // tried again by the next run
  EXPECT_FALSE(fs::exists(dir_ / "work" / "unpack"));
  EXPECT_EQ(1u, countOf(console(), "??? Unknown archive type - " + path("in/x.tu0")));
}

// A bundle is unpacked into a directory of its own; only its regular packets are tossed, from
// there, and whatever else it held goes with a log line once they are done.
TEST_F(TossarcsTest, BundleBringsOnlyItsPacketsAndItsDirectoryGoes) {
  // Level 2 is enough for the line logged for each non-packet file that is deleted.
  run().settings.LogLevel = 2;
  writeBundle("in/a.mo0");
  writeFileBytes(dir_ / "in" / "b.tu0",
                 tinyBundle({{"b.PKT", "b"}, {"checkpnt.$$$", "x"}, {"quendal.cfg", "y"}}));
  // Without a mask the archiver unpacks everything.
  std::string lines = testing::tinyArchiverLines(false);
  // 11 is the length of " x %A %P %F"; dropping the file mask makes the archiver extract every
  // member, not only packets.
  for (size_t at; (at = lines.find(" x %A %P %F")) != std::string::npos;)
    lines.replace(at, 11, " x %A %P");
  useArchivers(lines);
  std::vector<std::string> dirs;
  hooks_.tossPacket = [&](RunState&, const InboundFile& file) {
    // A packet sits in unpack/<bundle directory>/, so its grandparent is named "unpack".
    dirs.push_back(fs::path(file.path).parent_path().parent_path().filename().string());
    tossed_.push_back({fs::path(file.path).filename().string(), 0});
    return 0;
  };
  tossInbound(run(), hooks_);
  // The upper-case "b.PKT" counts as a packet, while the other members are deleted and logged.
  EXPECT_EQ((std::vector<std::string>{"a.pkt", "b.PKT"}), tossedNames());
  EXPECT_EQ((std::vector<std::string>{"unpack", "unpack"}), dirs);
  // The extracted checkpoint and configuration names reach neither the work directory nor the
  // program directory.
  for (const char* gone : {"in/a.mo0", "in/b.tu0", "work/unpack", "work/checkpnt.$$$",
                           "work/quendal.cfg", "quendal.cfg"})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  std::string logText;
  for (const std::string& line : log()) logText += line + "\n";
  for (const char* name : {"checkpnt.$$$", "quendal.cfg"})
    EXPECT_NE(std::string::npos, logText.find(std::string("??? ") + name + " of bundle " +
                                            path("in/b.tu0") + " is no packet: deleted"));
}

// What a killed run leaves: the next start neither loses nor doubles a packet.
TEST_F(TossarcsTest, InterruptedUnpackingIsFinishedAtTheNextStart) {
  // A ".tmp" directory is an unfinished extraction. The ".del" note records the bundle's path,
  // size and time, and a bundle that matches the note is not unpacked again. In every case the
  // packet is tossed once, except when a different bundle of that name has arrived.
  static const struct {
    const char* label;
    const char* dir;     // the bundle directory left
    bool note;           // the ".del" note naming the bundle
    bool bundleLeft;     // the bundle still in the inbound
    std::vector<std::string> tossed;
    bool newBundle = false;  // a new bundle of the same name came after the kill
  } kCases[] = {
      {"killed while unpacking", "00000000aa.tmp", false, true, {"a.pkt"}},
      {"killed before the directory got its name", "00000000aa.tmp", true, true, {"a.pkt"}},
      {"killed before the bundle was deleted", "00000000aa", true, true, {"a.pkt"}},
      {"killed after the bundle was deleted", "00000000aa", true, false, {"a.pkt"}},
      {"killed while tossing", "00000000aa", false, false, {"a.pkt"}},
      {"a new bundle of the same name came", "00000000aa", true, true, {"a.pkt", "a.pkt"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    tossed_.clear();
    fs::remove_all(dir_ / "work" / "unpack");
    fs::create_directories(dir_ / "work" / "unpack" / c.dir);
    writeFileBytes(dir_ / "work" / "unpack" / c.dir / "a.pkt", "packet a");
    // The note names the bundle with its size and time, as it was unpacked.
    writeBundle("in/a.mo0");
    std::string identity;
    {
      // The note stores the size and the date and time words the platform reports for the open
      // file, so the test reads them the same way.
      const platform::Opened opened = platform::openFile(
          path("in/a.mo0"), platform::Access::kRead, platform::Share::kShared);
      uint16_t date = 0, time = 0;
      ASSERT_TRUE(platform::getFileTime(opened.handle, date, time));
      platform::closeFile(opened.handle);
      identity = std::to_string(fs::file_size(path("in/a.mo0"))) + " " + std::to_string(date) +
                 " " + std::to_string(time);
    }
    if (c.note)
      writeFileBytes(dir_ / "work" / "unpack" / "00000000aa.del",
                     path("in/a.mo0") + "\n" + identity + "\n");
    if (!c.bundleLeft) fs::remove(path("in/a.mo0"));
    // A bundle that arrived later has another size (or time): it is unpacked, not deleted.
    if (c.newBundle)
      writeFileBytes(path("in/a.mo0"), tinyBundle({{"a.pkt", "packet a, the second one"}}));
    tossInbound(run(), hooks_);
    EXPECT_EQ(c.tossed, tossedNames());
    EXPECT_FALSE(fs::exists(dir_ / "in" / "a.mo0"));
    EXPECT_FALSE(fs::exists(dir_ / "work" / "unpack"));
  }
}

// A link or a stranger cannot make the node delete a file by a note of its own.
TEST_F(TossarcsTest, NoteNamingAFileOutsideTheInboundDeletesNothing) {
  // The note names a file outside every inbound directory; it is not deleted, and the leftover
  // unpack directory is still removed.
  fs::create_directories(dir_ / "work" / "unpack" / "00000000aa");
  writeFileBytes(dir_ / "keep.mo0", "k");
  writeFileBytes(dir_ / "work" / "unpack" / "00000000aa.del", path("keep.mo0") + "\n");
  tossInbound(run(), hooks_);
  EXPECT_TRUE(fs::exists(dir_ / "keep.mo0"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "unpack"));
}

// With RenameBad a bundle the archiver fails on is renamed: "a.mo0" becomes "a.bo0", and the
// console shows the archiver's exit code.
TEST_F(TossarcsTest, RenameBadSetsTheFailedBundleAside) {
  run().settings.RenameBad = true;
  const std::string whole = tinyBundle({{"a.pkt", "a"}});
  // Dropping only the final byte makes the archiver fail with this bundle.
  writeFileBytes(dir_ / "in" / "a.mo0", whole.substr(0, whole.size() - 1));
  tossInbound(run(), hooks_);
  EXPECT_TRUE(tossedNames().empty());
  EXPECT_TRUE(fs::exists(dir_ / "in" / "a.bo0"));
  EXPECT_NE(std::string::npos,
            console().find("??? Rename of file " + path("in/a.mo0") + " (Archiver's error 3)"));
}

TEST_F(TossarcsTest, ShellCharactersInBundleNamesChangeNoCommand) {
  // If any of these names were read by a shell or command interpreter, it would create a file
  // whose name starts with "pwned". The test checks that no such file appears and that each name
  // reaches the archiver unchanged.
  std::vector<std::string> names = {
      "a;touch pwned1;.mo0",       "$(touch pwned2).tu0",           "`touch pwned3`.we0",
      "x' ; touch pwned4 ; '.th0", "a&md pwned5&touch pwned5&.fr0", "a^&md pwned6^&.sa0",
      "%PATH%&md pwned7&.su0",     "!PATH!&md pwned8.mo1",          "a (md pwned9) b.tu1",
  };
  // These names contain characters that are not allowed in Windows file names, so they are used
  // only on the POSIX build.
  if (testing::isPosixBuild()) {
    names.push_back("a\"; touch pwned10; \".we1");
    names.push_back("a|touch pwned11|.th1");
    names.push_back("a\\\"$(touch pwned12)\\.fr1");
  }
  testing::writeWrapperScripts(dir_);
  const std::string saved = platform::currentDirectory();
  for (bool viaShell : {false, true}) {
    SCOPED_TRACE(viaShell);
    tossed_.clear();
    useArchivers(testing::tinyArchiverLines(viaShell, dir_));
    run().settings.BeforeUnPack = addCommand(dir_ / "before.tny");
    fs::remove(dir_ / "before.tny");
    std::vector<std::string> unpacked;  // the packets of the bundles that are unpacked
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string packet = std::to_string(i) + ".pkt";
      writeFileBytes(dir_ / "in" / names[i], tinyBundle({{packet, "p"}}));
      // Wine's CMD expands the text that %* stands for in a batch file once more, so there a name
      // with "%" reaches the archiver through the wrapper changed, and it is not found.
      if (viaShell && !testing::isPosixBuild() && names[i].find('%') != std::string::npos) continue;
      unpacked.push_back(packet);
    }
    // Whatever a name could start would run here.
    ASSERT_TRUE(platform::changeDirectory(dir_.string()));
    tossInbound(run(), hooks_);
    platform::changeDirectory(saved);

    std::vector<std::string> got = tossedNames();
    std::sort(got.begin(), got.end());
    std::sort(unpacked.begin(), unpacked.end());
    EXPECT_EQ(unpacked, got);  // the archiver got these names as they are
    std::vector<std::string> seen = testing::tinyBundleNames(readFileBytes(dir_ / "before.tny"));
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> sortedNames = names;
    std::sort(sortedNames.begin(), sortedNames.end());
    // BeforeUnPack gets every name, including those whose bundle could not be unpacked through the
    // wrapper.
    EXPECT_EQ(sortedNames, seen);  // and BeforeUnPack got every name
    // Nothing but the archiver and the command ran.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      EXPECT_NE(0u, entry.path().filename().string().rfind("pwned", 0)) << entry.path();
    // Bundles that were not unpacked are still in the inbound and are removed before the next
    // case.
    for (const auto& name : names) fs::remove(dir_ / "in" / name);
  }
}

TEST_F(TossarcsTest, RunsOwnEchologIsCreatedWhenNoneIsOpen) {
  // The run's echolog is created new even though an old one exists, so its earlier contents are
  // dropped.
  writeFileBytes(dir_ / "work" / kRunEcholog, "OLD.AREA\r\n");
  tossInbound(run(), hooks_);
  EXPECT_TRUE(run().echologFile.isOpen());
  EXPECT_EQ(-1, run().echologState);
  // The file stays open after the phase, so it is closed here before its contents are read.
  run().echologFile.reset();
  EXPECT_EQ("", readFileBytes(dir_ / "work" / kRunEcholog));
}

TEST_F(TossarcsTest, OutboundIsPackedAlongTheWayWhenInAndOutRunTogether) {
  std::vector<int> calls;
  hooks_.packAndAttach = [&](RunState&, int onlyFull) { calls.push_back(onlyFull); };
  run().tossAndExport = true;
  // Packing along the way needs In and Out running together, with Pack in the command mask.
  run().commandMask = kCmdIn | kCmdOut | kCmdPack;
  writeAged("in/a.pkt", "", 10);
  writeAged("in/b.pkt", "", 5);
  run().settings.PackFrequency = 1;
  tossAllPackets(run(), hooks_);
  // With PackFrequency 1, only full packets are packed and attached after each of the two packets.
  EXPECT_EQ((std::vector<int>{1, 1}), calls);  // after each packet

  calls.clear();
  run().settings.PackFrequency = 0;
  writeAged("in/a.pkt", "", 10);
  writeAged("in/b.pkt", "", 5);
  tossInbound(run(), hooks_);
  // Once after the sweep of the first pass, every packet at its end; the second pass finds nothing
  // and packs only at its end.
  EXPECT_EQ((std::vector<int>{1, 0, 1, 0}), calls);
}

TEST_F(TossarcsTest, BackupPacketHoldsTheMessageAsItCameFromTheLink) {
  readMessage("Hello\rSEEN-BY: 5020/1\r\001PATH: 5020/1\r");
  saveToBackup(run(), false);
  // The console line appears only once: the first save creates the file and the second appends to
  // it.
  readMessage("Again");  // no CR at the end: one is added
  saveToBackup(run(), false);
  EXPECT_EQ("\r\n??? Create temporary packet\r\n", console());

  const std::string bytes = readFileBytes(dir_ / "work" / kBackupCollecting);
  // The header must be present before its fixed-size span is decoded.
  ASSERT_GE(bytes.size(), PacketHeader::kSize);
  PacketHeader header;
  decodePacketHeader(std::span<const uint8_t, PacketHeader::kSize>(
                         reinterpret_cast<const uint8_t*>(bytes.data()), PacketHeader::kSize),
                     header);
  const PacketAddressing a = packetAddressing(header);
  EXPECT_EQ(kPacketType2Plus, a.variant);
  EXPECT_EQ((FtnAddress{2, 5020, 1, 0}), a.origin);
  EXPECT_EQ((FtnAddress{2, 5020, 100, 0}), a.dest);
  // The password is the one received from the link, so the next pass accepts the packet as coming
  // from it.
  EXPECT_EQ(std::string("SECRET"), a.password.data());

  // Origin net/node of the packet, destination us; attributes, cost and date as they came.
  static constexpr char kNames[] = "01 Jan 24  10:00:00\0All\0Sysop\0Hi";
  const std::string head = bytesOf({0x02, 0x00, 0x01, 0x00, 0x64, 0x00, 0x9c, 0x13, 0x9c, 0x13,
                                    0x81, 0x01, 0x03, 0x00}) +
                           std::string(kNames, sizeof kNames);  // with the subject's NUL
  const std::string kludges = "AREA:TEST.ECHO\r\001MSGID: 2:5020/7 12345678\r";
  const std::string expected = head + kludges + "Hello\rSEEN-BY: 5020/1\r\001PATH: 5020/1\r" +
                               std::string(1, '\0') + head + kludges + "Again\r" +
                               std::string(3, '\0');
  EXPECT_EQ(expected, bytes.substr(PacketHeader::kSize));
}

TEST_F(TossarcsTest, BackupTakesTheMagicNumberBackOutOfTheRing) {
  DupeRing& ring = run().messages.dupeRing;
  // One entry sits below top and lastAdded is set, as after the message's number was added to the
  // ring.
  ring.entries = {0xABCD1234, 0, 0, 0};
  ring.count = 1;
  ring.top = 1;
  ring.lastAdded = true;
  readMessage("Hello\r");
  saveToBackup(run(), false);
  EXPECT_EQ(0xABCD1234u, ring.entries[0]);
  // Only with undoDupe is the entry below top cleared.
  saveToBackup(run(), true);
  EXPECT_EQ(0u, ring.entries[0]);
}

// Debian's zip, arj and lhasa with the packet reader: real bundles, real packets.
TEST_F(TossarcsTest, RealZipArjAndLhaBundlesAreUnpackedAndTossed) {
  // The archive programs are run only in the POSIX build, so elsewhere the test is skipped.
  if (!testing::isPosixBuild()) GTEST_SKIP() << "Debian's archivers run in the POSIX build";
  useArchivers(testing::kDebianArchivers);
  const auto packet = [](const std::string& text) {
    // Each packet comes from 2:5020/1, is addressed to our address, has no password and holds one
    // echo message whose text names the archiver.
    PacketHeader h = makePacketHeader({2, 5020, 1, 0}, {2, 5020, 100, 0}, "", platform::localNow());
    std::array<uint8_t, PacketHeader::kSize> bytes;
    encodePacketHeader(h, bytes);
    std::string out(bytes.begin(), bytes.end());
    MessageHeader m;
    m.origNode = 1;
    m.origNet = 5020;
    m.destNode = 100;
    m.destNet = 5020;
    setDateTime(m, "01 Jan 24  10:00:00");
    m.toName = "All";
    m.fromName = "Sysop";
    m.subject = "Hi";
    appendPackedMessage(out, m, "AREA:TEST.ECHO\r" + text + "\r");
    return out + std::string(kPacketTerminator);
  };
  writeFileBytes(dir_ / "src" / "0000aaaa.pkt", packet("zip"));
  writeFileBytes(dir_ / "src" / "0000bbbb.pkt", packet("arj"));
  // The console is silenced so that the archivers' own output does not mix with the test's output.
  platform::silenceConsole();
  const int zip =
      platform::runChild({"zip", "-q", "-j", path("in/a.mo0"), path("src/0000aaaa.pkt")});
  const int arj =
      platform::runChild({"arj", "a", "-e", "-y", path("secure/b.tu0"), path("src/0000bbbb.pkt")});
  platform::restoreConsole();
  ASSERT_EQ(0, zip);
  ASSERT_EQ(0, arj);
  writeFileBytes(dir_ / "in" / "c.we0", testing::lhaBundle({{"0000cccc.pkt", packet("lha")}}));

  std::vector<std::string> texts;
  // Each message is recorded as area tag plus body, and the buffer is freed so the reader can load
  // the next message.
  run().toss.hooks.tossMessage = [&](RunState& run) {
    const MessageBuffer& m = run.messages.packetMessage;
    texts.push_back(run.messages.areaTag + ":" + m.text.substr(m.header.body));
    freeMessage(run.messages, MessageInstance::kPacket);
  };
  run().settings.QuietArc = true;
  // The default hooks read real packets; only collectOutbound is replaced, so the passes can be
  // counted.
  InboundHooks hooks = defaultInboundHooks();
  hooks.collectOutbound = hooks_.collectOutbound;
  tossInbound(run(), hooks);
  EXPECT_EQ((std::vector<std::string>{"TEST.ECHO:zip\r", "TEST.ECHO:arj\r", "TEST.ECHO:lha\r"}),
            texts);
  for (const char* gone : {"in/a.mo0", "secure/b.tu0", "in/c.we0", "work/0000aaaa.pkt",
                           "work/0000bbbb.pkt", "work/0000cccc.pkt"})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  // The first pass tosses all three packets, and the second finds nothing and ends the phase.
  EXPECT_EQ(2, passes_);
}

}  // namespace
}  // namespace quendal
