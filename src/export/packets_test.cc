// Outbound packet files: taking over the packets of an earlier run (cut back to their last whole
// message), unique names, size limits, and the forwarding of tossed echomail to the packets of
// the links that are to receive it.
#include "export/packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/bytes.h"
#include "export/exporter.h"
#include "squish/squish_test_support.h"
#include "support/ftn_packet.h"
#include "toss/headers.h"
#include "toss/pkttobuf.h"
#include "toss/tossmsg.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::readFileBytes;
using testing::TestAddress;
using testing::TestMessage;
using testing::TestPacket;
using testing::writeFileBytes;

// Our own address: the tests expect it as the origin of every packet written, and the earlier-run
// packets that carry it as origin are the ones taken over.
constexpr FtnAddress kUs{2, 5020, 100, 0};
constexpr FtnAddress kUplink{2, 5020, 1, 0};
constexpr FtnAddress kDown1{2, 5020, 10, 0};
constexpr FtnAddress kDown2{2, 5020, 20, 0};
constexpr FtnAddress kDown3{2, 5020, 30, 0};

// One packed message of a packet, as far as these tests look at it.
struct ReadMessage {
  // The four NUL-ended strings that follow the fixed part of a packed message, in packet order.
  std::string to, from, subject, text;
  // Read from offset 10 of the packed message's fixed part.
  uint16_t attr = 0;
};

// A packet as written: its addresses and messages; valid means header, whole messages and one
// terminator at the very end.
struct ReadPacket {
  FtnAddress orig, dest;
  std::string password;
  std::vector<ReadMessage> messages;
  bool valid = false;
};

// Walks the packet the way wholeMessagesEnd does, but also keeps each message's fields; valid
// becomes true only when a zero type word sits exactly in the last two bytes. A torn fixed part, a
// field with no NUL, an unknown type, or bytes ending with no terminator all return with valid
// false.
ReadPacket readPacket(const std::string& bytes) {
  ReadPacket p;
  if (bytes.size() < PacketHeader::kSize) return p;
  PacketHeader h;
  decodePacketHeader(std::span<const uint8_t, PacketHeader::kSize>(
                         reinterpret_cast<const uint8_t*>(bytes.data()), PacketHeader::kSize),
                     h);
  const PacketAddressing a = packetAddressing(h);
  p.orig = a.origin;
  p.dest = a.dest;
  // Copies the password up to its first NUL, so an all-NUL password reads as an empty string.
  p.password = a.password.data();
  size_t at = PacketHeader::kSize;
  while (at + 2 <= bytes.size()) {
    const auto* u = reinterpret_cast<const uint8_t*>(bytes.data());
    // A type word of 0 is the terminator; anything after it makes the packet invalid.
    if (getU16(u + at) == 0) {
      p.valid = at + 2 == bytes.size();
      return p;
    }
    // Type 2 is the packed message; any other value ends the walk here.
    if (getU16(u + at) != 2 || at + kPackedFixedSize > bytes.size()) return p;
    ReadMessage m;
    m.attr = getU16(u + at + 10);
    size_t q = at + kPackedFixedSize;
    std::string* fields[] = {&m.to, &m.from, &m.subject, &m.text};
    for (std::string* f : fields) {
      const size_t nul = bytes.find('\0', q);
      if (nul == std::string::npos) return p;
      f->assign(bytes, q, nul - q);
      q = nul + 1;
    }
    p.messages.push_back(m);
    at = q;
  }
  return p;
}

// The lines of a text (split at CR).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', start)) {
    lines.push_back(text.substr(start, cr - start));
    start = cr + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Returns the first line that starts with prefix (rfind at position 0 is a starts-with test), or
// an empty string when none does.
std::string lineStarting(const std::string& text, std::string_view prefix) {
  for (const std::string& line : linesOf(text))
    if (line.rfind(prefix, 0) == 0) return line;
  return {};
}

// The map key for a destination; kDown1 gives "2:5020/10.0".
std::string key(const FtnAddress& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
         "." + std::to_string(a.point);
}

class PacketsTest : public testing::SquishRunTest {
 protected:
  void SetUp() override {
    SquishRunTest::SetUp();
    Settings& s = run().settings;
    // The trailing separator is needed because the packet code joins directory and file name with
    // no separator of its own.
    s.WorkOutbound = path("out") + "/";
    s.outboundStaging = path("outbound.sq") + "/";
    // collectOutbound prints this name in its log line for the staging directory; packets are
    // never read from it.
    s.Outbound = path("outbound");
    s.WorkDir = dir_.string() + "/";
    fs::create_directories(path("out"));
    fs::create_directories(path("outbound.sq"));
    installTosser(run());
    installExporter(run());
  }

  // The extra lines go before the areas, so a Link line there is in force when the areas are
  // opened.
  void configure(const std::string& extra = "") {
    areas("Duplicates 100\r\n" + extra +
          "EchoArea ALL.THREE " + path("all3") + " 2:5020/1 2:5020/10 2:5020/20 2:5020/30\r\n" +
          "EchoArea TWO " + path("two") + " 2:5020/1 2:5020/10 -Y2:5020/20 -X2:5020/30\r\n" +
          "EchoArea SOLO " + path("solo") + " 2:5020/1\r\n" + "EchoArea PASS " + path("pass") +
          " -0 2:5020/1 2:5020/10\r\n" + "BadArea BAD " + path("bad") +
          "\r\n" + "DupeArea DUPES " + path("dupes") + "\r\n");
    openSpecialAreas(run());
  }

  // Tosses the packet as In and Out together would, and closes the outbound packets.
  void tossAndForward(const TestPacket& packet) {
    // collectOutbound runs first, so a packet left by an earlier call is taken over again and the
    // next toss appends to the same file. closeAllPackets recorded that file's length in
    // closedSound, so taking it over does not cut it back.
    run().tossAndExport = true;
    collectOutbound(run());
    const std::string bytes = testing::packetBytes(packet);
    ASSERT_EQ(kPacketDone, tossPacketBytes(run(), InboundFile{path("in.pkt"), 0}, bytes));
    closeAllPackets(run());
    closeAllAreas(run());
  }

  // Every packet of the work outbound by its destination.
  std::map<std::string, std::vector<ReadPacket>> outbound() {
    // The files are sorted by name, so each link's packets, and the messages inside them, come out
    // in the order their names were handed out.
    std::map<std::string, std::vector<ReadPacket>> out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(path("out"))) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      ReadPacket p = readPacket(readFileBytes(f));
      EXPECT_TRUE(p.valid) << f;
      out[key(p.dest)].push_back(p);
    }
    return out;
  }

  // The subjects stored in the base of name (none when it does not exist).
  std::vector<std::string> subjectsOf(const std::string& name) {
    std::vector<std::string> out;
    // Returns an empty list when the base was never created, as in a pass-through area.
    if (!fs::exists(path(name) + ".sqd")) return out;
    for (const auto& m : testing::checkSquishBase(path(name)).messages) out.push_back(m.subject);
    return out;
  }

  std::vector<ReadMessage> messagesFor(const FtnAddress& link) {
    std::vector<ReadMessage> all;
    // Returns the messages of all packets addressed to link, joined in the order of outbound().
    const std::vector<ReadPacket> packets = outbound()[key(link)];
    for (const ReadPacket& p : packets)
      all.insert(all.end(), p.messages.begin(), p.messages.end());
    return all;
  }
};

// By default only the uplink appears in SEEN-BY and PATH, so every other link of the area is due
// to get the message.
TestMessage echoMessage(const std::string& area, const std::string& serial,
                        const std::string& seenBy = "5020/1", const std::string& pathLine = "5020/1") {
  TestMessage m;
  m.area = area;
  m.origin = {2, 5020, 1, 0};
  m.msgid = serial;
  m.subject = "Subject " + serial;
  m.body = "Text of " + serial + "\r--- \r * Origin: Uplink (2:5020/1)";
  m.seenBy = seenBy;
  m.path = pathLine;
  return m;
}

// Sent by the uplink to us, so the uplink is the sender and must never get any of these messages
// back.
TestPacket fromUplink(std::vector<TestMessage> messages) {
  TestPacket p;
  p.origin = {2, 5020, 1, 0};
  p.dest = {2, 5020, 100, 0};
  p.messages = std::move(messages);
  return p;
}

// Each case is checked on a string, so the windowed reader only sees what the lambda copies out of
// that string.
TEST(WholeMessagesEnd, FindsTheEndOfTheLastWholeMessage) {
  std::array<uint8_t, PacketHeader::kSize> head{};
  encodePacketHeader(makePacketHeader(kUs, kDown1, "", {2024, 3, 5, 6, 7, 8, 2}), head);
  const std::string header(head.begin(), head.end());
  MessageHeader h;
  h.toName = "All";
  h.fromName = "Me";
  h.subject = "Hi";
  std::string one;
  appendPackedMessage(one, h, "Text\r");
  const std::string terminator(kPacketTerminator);
  const struct {
    std::string bytes;
    uint64_t end;
  } cases[] = {
      {header.substr(0, 57), 0},
      {header, PacketHeader::kSize},
      {header + terminator, PacketHeader::kSize},
      {header + one + terminator, PacketHeader::kSize + one.size()},
      {header + one + one, PacketHeader::kSize + 2 * one.size()},
      // Torn in the text, in the names, in the fixed part, and garbage after a message.
      {header + one + one.substr(0, one.size() - 3), PacketHeader::kSize + one.size()},
      {header + one + one.substr(0, kPackedFixedSize + 2), PacketHeader::kSize + one.size()},
      {header + one + one.substr(0, 5), PacketHeader::kSize + one.size()},
      {header + one + "\x07\x00garbage", PacketHeader::kSize + one.size()},
  };
  // A header cut to 57 bytes gives 0, and a header with nothing after it gives kSize. A torn
  // second message, cut in its text, its names or its fixed part, leaves only the first message
  // counted.
  for (const auto& c : cases)
    EXPECT_EQ(c.end, wholeMessagesEnd(c.bytes)) << "packet of " << c.bytes.size() << " bytes";

  // Messages longer than the pieces the packet is read in, whole and cut short.
  std::string longOne;
  // At 150000 bytes the text is longer than two 64 KiB read pieces, so a single message spans
  // several refills of the window.
  appendPackedMessage(longOne, h, std::string(150000, 'x') + "\r");
  const std::string two = header + longOne + longOne;
  EXPECT_EQ(two.size(), wholeMessagesEnd(two));
  // Removing the last 70000 bytes tears the second message inside its text, so only the first
  // message is counted.
  EXPECT_EQ(header.size() + longOne.size(), wholeMessagesEnd(two.substr(0, two.size() - 70000)));
  // Removing a single byte drops the second message's final NUL, and that is enough to make it
  // incomplete.
  EXPECT_EQ(header.size() + longOne.size(), wholeMessagesEnd(two.substr(0, two.size() - 1)));
}

TEST_F(PacketsTest, LeftoverPacketsAreTakenOverCutBackOrLeftAlone) {
  configure();
  // Packet 5 holds a 400-byte body, so its length is over this 300-byte limit and it must be
  // marked full when taken over.
  run().settings.MaxPktSize = 300;
  std::array<uint8_t, PacketHeader::kSize> head{};
  auto packetFrom = [&](const FtnAddress& from, const FtnAddress& to, const std::string& body) {
    encodePacketHeader(makePacketHeader(from, to, "", {2024, 3, 5, 6, 7, 8, 2}), head);
    MessageHeader h;
    h.toName = "All";
    std::string bytes(head.begin(), head.end());
    appendPackedMessage(bytes, h, body);
    return bytes;
  };
  const std::string ours = packetFrom(kUs, kDown1, "Whole message\r");
  writeFileBytes(path("out") + "/00000001.out", ours + std::string(kPacketTerminator));
  // Killed in the middle of its second message.
  const std::string torn = packetFrom(kUs, kDown2, "First\r");
  // These four bytes are a packed-message type word and two bytes of its fixed part. cutBack keeps
  // the whole first message and writes a terminator over them.
  writeFileBytes(path("out") + "/00000002.out", torn + std::string("\x02\x00\x01\x02", 4));
  // From another system: not ours to append to.
  const std::string foreign = packetFrom(kDown3, kUs, "Foreign\r") + std::string(kPacketTerminator);
  writeFileBytes(path("out") + "/00000003.pkt", foreign);
  // A zero-length file is deleted before any look at its header.
  writeFileBytes(path("out") + "/00000004.out", "");
  // Beyond MaxPktSize: full.
  const std::string big = packetFrom(kUs, kDown3, std::string(400, 'x') + "\r");
  // The packet sits in the staging directory, which collectOutbound scans after the work outbound.
  writeFileBytes(path("outbound.sq") + "/00000005.out", big + std::string(kPacketTerminator));

  collectOutbound(run());

  EXPECT_FALSE(fs::exists(path("out") + "/00000004.out"));
  EXPECT_EQ(foreign, readFileBytes(path("out") + "/00000003.pkt"));
  EXPECT_EQ(torn + std::string(kPacketTerminator), readFileBytes(path("out") + "/00000002.out"));
  std::map<std::string, const OutboundPacket*> byName;
  for (const auto& p : run().outbound.packetList) byName[fs::path(p->path).filename().string()] = p.get();
  // Files 1, 2 and 5 become records; file 3 is foreign and file 4 has been deleted.
  ASSERT_EQ(3u, byName.size());
  EXPECT_EQ(kDown1, byName["00000001.out"]->dest);
  EXPECT_EQ(kUs, byName["00000001.out"]->orig);
  EXPECT_TRUE(byName["00000002.out"]->hasHeader);
  // torn.size() plus the 2-byte terminator just written.
  EXPECT_EQ(torn.size() + 2, byName["00000002.out"]->length);
  EXPECT_FALSE(byName["00000002.out"]->full);
  EXPECT_TRUE(byName["00000005.out"]->full);
  closeAllPackets(run());
  EXPECT_TRUE(run().outbound.packetList.empty());
}

TEST_F(PacketsTest, PacketsMadeInTheSameSecondGetDifferentNames) {
  configure();
  std::vector<std::string> names;
  // Fifty names are made in the same second and no file is ever created, so uniqueness comes only
  // from the packet-list check and from packets.id.
  for (int i = 0; i < 50; ++i) names.push_back(createPacket(run(), kDown1, kUs, nullptr).path);
  std::sort(names.begin(), names.end());
  // After sorting, any duplicate name would sit next to its twin.
  EXPECT_EQ(names.end(), std::adjacent_find(names.begin(), names.end()));
  for (const std::string& n : names) EXPECT_EQ(".out", fs::path(n).extension());
  closeAllPackets(run());
}

TEST_F(PacketsTest, TossedEchomailGoesToEveryLinkThatHasNotSeenItAndOnlyOnce) {
  configure();
  // m1: new to everyone; m2: 5020/20 has seen it already; m3: a dupe of m1; m4: our net/node in
  // the middle of its PATH (a loop).
  TestMessage m1 = echoMessage("ALL.THREE", "00000001");
  TestMessage m2 = echoMessage("ALL.THREE", "00000002", "5020/1 20");
  TestMessage m3 = m1;
  TestMessage m4 = echoMessage("ALL.THREE", "00000004", "5020/1", "5020/5 100 1");
  // In TWO: 5020/20 is passive (gets nothing), 5020/30 read-only (still gets the area).
  TestMessage m5 = echoMessage("TWO", "00000005");
  tossAndForward(fromUplink({m1, m2, m3, m4, m5}));

  const std::vector<ReadMessage> d1 = messagesFor(kDown1), d2 = messagesFor(kDown2),
                                 d3 = messagesFor(kDown3);
  auto subjects = [](const std::vector<ReadMessage>& ms) {
    std::vector<std::string> out;
    for (const ReadMessage& m : ms) out.push_back(m.subject);
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"Subject 00000001", "Subject 00000002", "Subject 00000005"}),
            subjects(d1));
  // 5020/20 gets m1 only: it had seen m2, and it is passive in TWO.
  EXPECT_EQ((std::vector<std::string>{"Subject 00000001"}), subjects(d2));
  EXPECT_EQ((std::vector<std::string>{"Subject 00000001", "Subject 00000002", "Subject 00000005"}),
            subjects(d3));
  EXPECT_TRUE(messagesFor(kUplink).empty());

  // SEEN-BY holds the sender, every link that got it and us; PATH ends with us.
  const ReadMessage& first = d1[0];
  // The new SEEN-BY covers every link the message went to, including 20 and 30, and also 10
  // itself, plus our 100. All addresses share net 5020, so only the first one is written in full.
  EXPECT_EQ("SEEN-BY: 5020/1 10 20 30 100", lineStarting(first.text, "SEEN-BY:"));
  EXPECT_EQ("\001PATH: 5020/1 100", lineStarting(first.text, "\001PATH:"));
  EXPECT_EQ("AREA:ALL.THREE", linesOf(first.text)[0]);
  EXPECT_NE(std::string::npos, first.text.find("Text of 00000001\r"));
  const ReadMessage& second = d1[1];
  EXPECT_EQ("SEEN-BY: 5020/1 10 20 30 100", lineStarting(second.text, "SEEN-BY:"));

  for (const auto& [address, packets] : outbound())
    for (const ReadPacket& p : packets) EXPECT_EQ(kUs, p.orig);
}

// A pass-through area keeps nothing of what it forwards; an area whose only link sent the
// message forwards it to nobody.
TEST_F(PacketsTest, PassThroughAreasForwardWithoutStoring) {
  configure();
  // PASS forwards to 5020/10. SOLO's only link is the uplink, which sent the message, so SOLO
  // forwards to nobody.
  tossAndForward(fromUplink({echoMessage("PASS", "00000051"), echoMessage("SOLO", "00000052")}));
  const std::vector<ReadMessage> d1 = messagesFor(kDown1);
  ASSERT_EQ(1u, d1.size());
  EXPECT_EQ("Subject 00000051", d1[0].subject);
  // Only 5020/10 has any packet, so the SOLO message produced no packet at all.
  EXPECT_EQ(1u, outbound().size());
  EXPECT_TRUE(subjectsOf("pass").empty());
  EXPECT_EQ(1u, subjectsOf("solo").size());
}

TEST_F(PacketsTest, APacketThatReachesItsSizeLimitTakesNoFurtherMessage) {
  configure();
  // A packet is marked full before the write, once the message's text length plus the packet's
  // current length reaches 600. The message is still written and the file is then closed, so a
  // packet can go past the limit by one message.
  run().settings.MaxPktSize = 600;
  std::vector<TestMessage> ms;
  for (int i = 0; i < 6; ++i) {
    TestMessage m = echoMessage("ALL.THREE", "0000010" + std::to_string(i));
    m.body = std::string(200, 'a' + static_cast<char>(i)) + "\r--- \r * Origin: Uplink (2:5020/1)";
    ms.push_back(m);
  }
  tossAndForward(fromUplink(ms));
  const std::vector<ReadPacket> packets = outbound()[key(kDown1)];
  // Six messages of about 200 bytes each cannot all fit under 600 bytes, so the work must be split
  // over at least two packets.
  ASSERT_GE(packets.size(), 2u);
  size_t total = 0;
  for (const ReadPacket& p : packets) total += p.messages.size();
  EXPECT_EQ(6u, total);
  // A packet is closed by the message that reaches the limit: one message beyond it at most.
  for (const auto& e : fs::directory_iterator(path("out")))
    EXPECT_LT(fs::file_size(e.path()), 600u + 400u) << e.path();
}

TEST_F(PacketsTest, ExportStyleSafeWritesTheSamePackets) {
  configure();
  // With style 1, every packet file opened for a message is closed again at once. Its record stays
  // in the list, so the next message is still appended to the same packet.
  run().settings.ExportStyle = 1;
  tossAndForward(fromUplink({echoMessage("ALL.THREE", "00000011"), echoMessage("ALL.THREE", "00000012")}));
  for (const FtnAddress& link : {kDown1, kDown2, kDown3}) {
    EXPECT_EQ(2u, messagesFor(link).size());
    EXPECT_EQ(1u, outbound()[key(link)].size()) << "one packet per link across messages";
  }
}

TEST_F(PacketsTest, PacketPasswordIsWrittenForLinksThatAskForIt) {
  // The ? argument gives the packet password; 5020/20 has no Link line, so its packets are sent
  // with an empty password.
  configure("Link 2:5020/10 ?SECRET @3\r\n");
  tossAndForward(fromUplink({echoMessage("ALL.THREE", "00000021")}));
  EXPECT_EQ("SECRET", outbound()[key(kDown1)].at(0).password);
  EXPECT_EQ("", outbound()[key(kDown2)].at(0).password);
}

TEST_F(PacketsTest, CutBackUndoesTheWritesOfOneMessage) {
  configure();
  tossAndForward(fromUplink({echoMessage("ALL.THREE", "00000031")}));
  const std::vector<ReadPacket> before = outbound()[key(kDown1)];
  ASSERT_EQ(1u, before.size());
  std::string name;
  for (const auto& e : fs::directory_iterator(path("out")))
    if (readPacket(readFileBytes(e.path())).dest == kDown1) name = e.path().string();
  const std::string bytesBefore = readFileBytes(name);

  // The second message is planned and written, then undone as a rerun would.
  tossAndForward(fromUplink({echoMessage("ALL.THREE", "00000032")}));
  ASSERT_EQ(2u, messagesFor(kDown1).size());
  // The file had a terminator at the mark, so cutBackPackets rewrites the terminator there,
  // truncates, and gets back the exact earlier bytes.
  cutBackPackets(run(), {PacketMark{name, bytesBefore.size()}});
  EXPECT_EQ(bytesBefore, readFileBytes(name));
  // A mark with length 0 stands for a packet that did not exist before, so the file is deleted.
  cutBackPackets(run(), {PacketMark{name, 0}});
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(PacketsTest, RescanWritesOnlyForTheNamedLink) {
  configure();
  // This repeats the steps of tossAndForward by hand so that rescan and commandNode can be set
  // before the toss.
  run().tossAndExport = true;
  collectOutbound(run());
  const std::string bytes = testing::packetBytes(fromUplink({echoMessage("ALL.THREE", "00000041")}));
  run().rescan = true;
  // While rescanning, receivingLinks skips every area link except commandNode.
  run().commandNode = kDown2;
  ASSERT_EQ(kPacketDone, tossPacketBytes(run(), InboundFile{path("in.pkt"), 0}, bytes));
  closeAllPackets(run());
  closeAllAreas(run());
  EXPECT_EQ(1u, messagesFor(kDown2).size());
  EXPECT_TRUE(messagesFor(kDown1).empty());
  EXPECT_TRUE(messagesFor(kDown3).empty());
}

}  // namespace
}  // namespace quendal
