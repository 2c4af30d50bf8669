// The export of *.MSG netmail areas: which messages leave, which packet each goes to, how the
// file is marked afterwards, and what a killed export leaves for its rerun.
#include "export/netexport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/parsrout.h"
#include "driver/runstate.h"
#include "export/packets.h"
#include "export/scanbase.h"
#include "export/scannote.h"
#include "squish/squish_test_support.h"
#include "support/ftn_msg.h"
#include "support/ftn_packet.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::msgFileBytes;
using testing::ParsedPacket;
using testing::parseMsgFile;
using testing::parsePacket;
using testing::readFileBytes;
using testing::TestAddress;
using testing::TestMessage;
using testing::writeFileBytes;

// Attribute bits of the *.MSG header as the tests set and compare them; a packed message's file is
// expected back with kSent added to the bits it had.
constexpr uint16_t kSent = 0x0008, kKillSent = 0x0080, kLocal = 0x0100, kHold = 0x0200;
// In a route pattern kW stands for any value in that position, so {2, 463, kW, kW} takes 2:463/9.
constexpr uint16_t kW = kWildcard;

// Each test gets a fresh run with a work outbound, a staging directory, one netmail area and fixed
// routing, so packet contents and file attributes can be checked on disk.
class NetexportTest : public testing::SquishRunTest {
 protected:
  void SetUp() override {
    SquishRunTest::SetUp();
    Settings& s = run().settings;
    s.WorkOutbound = path("out") + "/";
    s.outboundStaging = path("outbound.sq") + "/";
    s.Outbound = path("outbound");
    s.WorkDir = dir_.string() + "/";
    s.PackNetmail = true;
    s.NetMailOutbound = "NETMAIL";
    fs::create_directories(path("out"));
    fs::create_directories(path("outbound.sq"));
    fs::create_directories(path("netmail"));
    run().version = "9.9";
    areas("NetArea NETMAIL " + path("netmail") + "\r\n");
    // One directory serves as both inbound and outbound netmail directory, the same one the
    // NetArea line names.
    run().areas.netmailInboundDir = run().areas.netmailOutboundDir = path("netmail") + "/";
    // Our node is 2:5020/100: its point 1 directly, net 463 through the hub 2:5020/5, every
    // other destination of zone 2 through 2:5020/1; 2:5020/66 is left to another program.
    RoutingTables& r = run().routing;
    // Both addresses of the direct rule are packed for themselves: the point 2:5020/100.1 and the
    // node 2:5020/7.
    r.direct = RouteRule{{{2, 5020, 100, 1}, {2, 5020, 7, 0}}};
    // Pushed before the zone-wide rule; the first test expects 2:463/9 at the hub 2:5020/5, not at
    // 2:5020/1.
    r.routes.push_back(RouteRule{{{2, 5020, 5, 0}, {2, 463, kW, kW}}});
    r.routes.push_back(RouteRule{{{2, 5020, 1, 0}, {2, kW, kW, kW}}});
    // 2:5020/66 also matches the zone rule below, yet the first test expects its message left
    // unsent and unmarked.
    r.noTouch = RouteRule{{{2, 5020, 66, 0}}};
  }

  // Writes n.msg into the netmail directory: from our sysop to dest.
  void msg(int n, TestAddress dest, uint16_t attributes = kLocal, const std::string& body = "") {
    TestMessage m;
    m.origin = {2, 5020, 100, 0};
    m.dest = dest;
    m.from = "Sysop";
    m.to = "Someone";
    m.subject = "Note " + std::to_string(n);
    m.attributes = attributes;
    m.msgid = "1234abc" + std::to_string(n);
    // An empty body gets a default text, so only a caller passing a non-empty body, such as the
    // all-blank one, controls the text.
    m.body = body.empty() ? "Text of note " + std::to_string(n) : body;
    writeFileBytes(fs::path(path("netmail")) / (std::to_string(n) + ".msg"), msgFileBytes(m));
  }
  std::string msgPath(int n) { return path("netmail") + "/" + std::to_string(n) + ".msg"; }
  // Reads the header back from disk, so the value reflects what markSent wrote or what was left in
  // place.
  uint16_t attributesOf(int n) { return parseMsgFile(readFileBytes(msgPath(n))).attributes; }

  // The export notes are finished only after the whole scan; tests that build a note by hand
  // replace this step with closeAllPackets and completeInterruptedExport.
  void scan() {
    scanAreas(run(), "", ScanMode::kScan);
    finishExportNotes(run());
  }

  // The subjects in the work outbound's packets, by the packet's destination.
  std::map<std::string, std::vector<std::string>> packed() {
    std::map<std::string, std::vector<std::string>> got;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(path("out")))
      if (e.path().extension() == ".out") files.push_back(e.path());
    // Sorted because directory_iterator gives no fixed order; the subjects of one destination then
    // come out in packet-name order.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      const ParsedPacket p = parsePacket(readFileBytes(f));
      EXPECT_TRUE(p.valid) << f << ": " << p.problem;
      for (const auto& m : p.messages) got[p.dest.text()].push_back(m.subject);
    }
    return got;
  }
  const testing::ParsedMessage* packedMessage(const std::string& subject) {
    for (const auto& e : fs::directory_iterator(path("out"))) {
      if (e.path().extension() != ".out") continue;
      // Static, so the returned pointer into p.messages stays valid after the call; the next call
      // overwrites it.
      static ParsedPacket p;
      p = parsePacket(readFileBytes(e.path()));
      for (const auto& m : p.messages)
        if (m.subject == subject) return &m;
    }
    return nullptr;
  }
};

// Messages 5 and 6 cover the two ways a message stays: no rule matches 1:234/5, and 2:5020/66 is
// on the NoTouch list.
TEST_F(NetexportTest, EachMessageGoesToTheSystemItsRuleNamesAndKeepsItsOwnAddresses) {
  msg(1, {2, 5020, 7, 0});     // Direct
  msg(2, {2, 463, 9, 0});      // behind the hub
  msg(3, {2, 5030, 4, 0});     // default route of the zone
  msg(4, {2, 5020, 100, 1});   // our point, directly
  msg(5, {1, 234, 5, 0});      // no rule: stays
  msg(6, {2, 5020, 66, 0});    // NoTouch: stays
  scan();
  const std::map<std::string, std::vector<std::string>> expected = {
      {"2:5020/7", {"Note 1"}},
      {"2:5020/5", {"Note 2"}},
      {"2:5020/1", {"Note 3"}},
      {"2:5020/100.1", {"Note 4"}},
  };
  EXPECT_EQ(expected, packed());

  // The packed header still names the addressee behind the hub; a Via line of ours follows.
  const testing::ParsedMessage* behindHub = packedMessage("Note 2");
  ASSERT_NE(nullptr, behindHub);
  EXPECT_EQ(463, behindHub->destNet);
  EXPECT_EQ(9, behindHub->destNode);
  // The INTL kludge carries destination then origin, 2:463/9 and 2:5020/100, although the packet
  // goes to the hub.
  EXPECT_NE(std::string::npos, behindHub->text.find("\001INTL 2:463/9 2:5020/100\r"));
  // Exactly one Via line naming the run's version 9.9 is expected after packing.
  const std::vector<std::string> via = testing::linesStarting(behindHub->text, "\001Via Quendal 9.9 ");
  EXPECT_EQ(1u, via.size()) << behindHub->text;
  // A message for the point 2:5020/100.1 carries its point number in a TOPT kludge.
  EXPECT_NE(std::string::npos, packedMessage("Note 4")->text.find("\001TOPT 1\r"));

  for (int n : {1, 2, 3, 4}) EXPECT_EQ(kLocal | kSent, attributesOf(n)) << n << ".msg";
  EXPECT_EQ(kLocal, attributesOf(5));
  EXPECT_EQ(kLocal, attributesOf(6));

  // Marked messages do not leave again.
  for (const auto& e : fs::directory_iterator(path("out"))) fs::remove(e.path());
  scan();
  EXPECT_TRUE(packed().empty());
}

TEST_F(NetexportTest, WhatKeepsAMessageHereAndHowASentOneIsMarked) {
  // Each row gives the attributes and body of one message for 2:5020/7, whether KillInTransit is
  // on, and whether the message is packed and then deleted.
  static const struct {
    uint16_t attributes;
    bool leaves;
    bool deleted;  // after it left
    bool killInTransit;
    const char* body;
  } kCases[] = {
      {kLocal, true, false, false, nullptr},
      {kLocal | kKillSent, true, true, false, nullptr},
      {0, true, false, false, nullptr},  // in transit, kept as sent
      {0, true, true, true, nullptr},    // in transit under KillInTransit
      {kLocal, true, false, true, nullptr},
      {kLocal | kHold, false, false, false, nullptr},
      {kLocal | kSent, false, false, false, nullptr},
      {kLocal, false, false, false, " \t\r\r"},  // nothing but blanks
  };
  // n grows per case so every case writes and checks its own file name.
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE("attributes " + std::to_string(c.attributes) +
                 (c.killInTransit ? " with KillInTransit" : "") + (c.body ? " blank body" : ""));
    ++n;
    for (const auto& e : fs::directory_iterator(path("out"))) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(path("netmail"))) fs::remove(e.path());
    // Forgets the areas already exported in this run, which exportNetmailAreasOnce would otherwise
    // skip in the next case.
    run().outbound.exportedAreas.clear();
    run().settings.KillInTransit = c.killInTransit;
    msg(n, {2, 5020, 7, 0}, c.attributes, c.body ? c.body : "");
    scan();
    EXPECT_EQ(c.leaves ? 1u : 0u, packed()["2:5020/7"].size());
    EXPECT_EQ(!c.deleted, fs::exists(msgPath(n)));
    if (!c.deleted) {
      // A kept file that left gains kSent, so kLocal becomes kLocal | kSent; one that stayed must
      // have its attributes unchanged.
      EXPECT_EQ(c.leaves ? (c.attributes | kSent) : c.attributes, attributesOf(n));
    }
  }
}

TEST_F(NetexportTest, FlagsImmediateKeepsAMessageHere) {
  TestMessage m;
  m.origin = {2, 5020, 100, 0};
  m.dest = {2, 5020, 7, 0};
  m.attributes = kLocal;
  m.body = "Now";
  std::string bytes = msgFileBytes(m);
  // The FLAGS IMM kludge is put into the stored bytes by hand; the message must then stay unpacked
  // and unmarked.
  bytes.insert(190, "\001FLAGS IMM\r");
  writeFileBytes(msgPath(1), bytes);
  scan();
  EXPECT_TRUE(packed().empty());
  EXPECT_EQ(kLocal, attributesOf(1));
}

TEST_F(NetexportTest, AKilledExportIsCutBackAndTheMessageLeavesOnceOnTheRerun) {
  msg(1, {2, 5020, 7, 0});
  scan();
  ASSERT_EQ(1u, packed()["2:5020/7"].size());
  // The run died after the second message went into the packet, before its file was marked.
  msg(2, {2, 5020, 7, 0});
  fs::path packet;
  for (const auto& e : fs::directory_iterator(path("out"))) packet = e.path();
  const std::string before = readFileBytes(packet);
  ExportNote note;
  note.msgFile = msgPath(2);
  // The mark records the packet length before message 2, the length recovery must cut the packet
  // back to.
  note.marks.push_back({packet.string(), before.size()});
  const std::vector<uint8_t> noteBytes = encodeExportNote(note);
  writeFileBytes(dir_ / "scannote.$$$", std::string(noteBytes.begin(), noteBytes.end()));
  // The last two bytes, the packet terminator, are replaced by a partial message as a write cut
  // off midway would leave them.
  writeFileBytes(packet, before.substr(0, before.size() - 2) + "half a message");

  closeAllPackets(run());
  completeInterruptedExport(run());
  // Recovery must restore the exact earlier bytes and then remove the note file.
  EXPECT_EQ(before, readFileBytes(packet));
  EXPECT_FALSE(fs::exists(dir_ / "scannote.$$$"));
  // After recovery the rerun packs message 2 once, behind message 1, in the same destination's
  // packets.
  run().outbound.exportedAreas.clear();
  scan();
  const std::vector<std::string> expected = {"Note 1", "Note 2"};
  EXPECT_EQ(expected, packed()["2:5020/7"]);
}

TEST_F(NetexportTest, ANoteAboutAMessageThatWasMarkedLeavesThePacketAlone) {
  msg(1, {2, 5020, 7, 0});
  scan();
  fs::path packet;
  for (const auto& e : fs::directory_iterator(path("out"))) packet = e.path();
  const std::string sent = readFileBytes(packet);
  ExportNote note;
  note.msgFile = msgPath(1);  // marked sent
  // The note names a file already marked sent, so completion is expected to leave the packet
  // untouched whatever length the mark holds.
  note.marks.push_back({packet.string(), 60});
  const std::vector<uint8_t> noteBytes = encodeExportNote(note);
  writeFileBytes(dir_ / "scannote.$$$", std::string(noteBytes.begin(), noteBytes.end()));
  closeAllPackets(run());
  completeInterruptedExport(run());
  EXPECT_EQ(sent, readFileBytes(packet));
}

TEST_F(NetexportTest, ExportNoteRoundTripsAndATornOneIsRefused) {
  ExportNote note;
  note.msgFile = "/node/netmail/17.msg";
  note.marks.push_back({"/node/out/0000abcd.out", 1234});
  const std::vector<uint8_t> bytes = encodeExportNote(note);
  const std::optional<ExportNote> back = decodeExportNote(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(note.msgFile, back->msgFile);
  ASSERT_EQ(1u, back->marks.size());
  EXPECT_EQ(1234u, back->marks[0].length);
  // Every proper prefix of the encoding, the empty one included, must fail to decode, so a note
  // torn while being written is refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(decodeExportNote(std::span(bytes.data(), cut)).has_value()) << cut;
}

}  // namespace
}  // namespace quendal
