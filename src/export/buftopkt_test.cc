// The packet writer: packets it writes are read back message by message; the changes it makes
// for a link or a DomainGate rule show in the packed text, and never in the message in memory.
#include "export/buftopkt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/parsmain.h"
#include "driver/bytes.h"
#include "driver/dates.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "message/kludges.h"
#include "message/seenby.h"
#include "platform/platform.h"
#include "support/testsupport.h"
#include "toss/headers.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::currentTestName;
using testing::exitStatusOf;
using testing::freshDirectory;
using testing::readFileBytes;
using testing::TestRun;
using testing::writeFileBytes;

// Our own address, which is also the first AKA because configure() writes its Address line first.
// kLink and kOtherLink are in our zone and kZone1Link is in zone 1, so the SEEN-BY and DomainGate
// cases can tell a link of the area's zone from one of another zone.
constexpr FtnAddress kUs{2, 5020, 100, 0};
constexpr FtnAddress kLink{2, 5020, 1, 0};
constexpr FtnAddress kOtherLink{2, 5020, 2, 0};
constexpr FtnAddress kZone1Link{1, 100, 1, 0};
// A 19-character date text with two blanks between the year and the time; fill() gives it to every
// message, and the packed headers are compared against it.
constexpr const char* kDate = "01 Jan 24  12:00:00";

// One packed message read back from a packet.
struct PackedMessage {
  // Decoded from the kPackedFixedSize bytes that start each packed message; the four text fields
  // follow as NUL-terminated strings.
  MessageHeader head;  // the 34 fixed bytes
  std::string to, from, subject, text;
};

// A packet read back: its header, its messages, and whether the two-byte terminator ends it
// with nothing after it.
struct ReadPacket {
  PacketHeader header;
  std::vector<PackedMessage> messages;
  // Set only when a zero word sits where a message would start and ends the bytes exactly; a cut
  // or trailing byte leaves it false, so write() reports the packet as broken.
  bool terminated = false;
};

// Reads a NUL-terminated field at pos; pos moves past its NUL. False when there is no NUL.
bool takeField(std::string_view bytes, size_t& pos, std::string& out) {
  // A NUL right at pos gives an empty field. For example, "ab\0" read from pos 0 sets out to "ab"
  // and moves pos to 3.
  const size_t nul = bytes.find('\0', pos);
  if (nul == std::string_view::npos) return false;
  out.assign(bytes.substr(pos, nul - pos));
  pos = nul + 1;
  return true;
}

ReadPacket readPacket(std::string_view bytes) {
  ReadPacket p;
  // Bytes shorter than a packet header give an empty record that is not terminated.
  if (bytes.size() < PacketHeader::kSize) return p;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  decodePacketHeader(std::span<const uint8_t, PacketHeader::kSize>(data, PacketHeader::kSize),
                     p.header);
  size_t pos = PacketHeader::kSize;
  // Each pass needs two bytes for the word that tells a message from the terminator.
  while (pos + 2 <= bytes.size()) {
    // A zero word is the terminator; it counts as an ending only when nothing follows it.
    if (getU16(data + pos) == 0) {
      p.terminated = pos + 2 == bytes.size();
      return p;
    }
    // A cut fixed part stops reading with terminated still false.
    if (pos + kPackedFixedSize > bytes.size()) return p;
    PackedMessage m;
    decodePackedHeader(std::span<const uint8_t, kPackedFixedSize>(data + pos, kPackedFixedSize),
                       m.head);
    pos += kPackedFixedSize;
    // The fields come in the order to, from, subject, text; a field without its NUL stops reading
    // before the message is kept.
    if (!takeField(bytes, pos, m.to) || !takeField(bytes, pos, m.from) ||
        !takeField(bytes, pos, m.subject) || !takeField(bytes, pos, m.text))
      return p;
    p.messages.push_back(std::move(m));
  }
  return p;
}

size_t countOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  // The search resumes one byte after each hit, so hits may overlap: "aaa" holds "aa" twice.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Only the address is set; every other field of the entry keeps its default.
AddressEntry entryOf(const FtnAddress& a) {
  AddressEntry e;
  e.address = a;
  return e;
}

class PacketWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory named after it, so packets, companion lists and logs from
    // other tests never mix in.
    dir_ = freshDirectory(currentTestName());
    // The separator at the end lets file names be appended directly.
    run().programDir = dir_.string() + platform::pathSeparator();
    run().configName = run().programDir + "quendal.cfg";
    run().version = "1.2";
    // An empty configuration still reads the Address line, so every test starts with the defaults
    // and one AKA.
    configure("");
    area_.tag = "ECHO.TAG";
    area_.group = 'A';
    area_.ownAddress = entryOf(kUs);
    // Two links in our zone and one in zone 1; the SEEN-BY and PATH lines a link gets depend on
    // its zone.
    area_.links = {entryOf(kLink), entryOf(kOtherLink), entryOf(kZone1Link)};
  }

  RunState& run() { return t_.run; }
  const std::string& console() const { return t_.console; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The whole log is read again on each call, so it shows every line written so far.
  std::string log() const { return readFileBytes(dir_ / "quendal.log"); }

  // Reads lines as the main configuration after our address, then logs to quendal.log.
  void configure(const std::string& lines) {
    // The file is rewritten and settings start again from the defaults, so a rule or option from
    // an earlier configure() call never carries over into a later case.
    writeFileBytes(dir_ / "quendal.cfg", "Address 2:5020/100\r\n" + lines);
    setDefaultSettings(run());
    readConfigFile(run(), run().configName, 0);
    correctSettings(run());
    // Set after the configuration is read, so the log always goes to this directory at the highest
    // level.
    run().settings.LogFile = path("quendal.log");
    run().settings.LogLevel = 5;
  }

  // Fills an instance as its reader leaves a message: the header, then the control lines
  // scanned from text, which for a base message is its control block (lines started by ^A)
  // followed by the body after a NUL.
  MessageBuffer& fill(MessageInstance which, const std::string& text, uint16_t attr = 0,
                      const FtnAddress& origin = kLink, const FtnAddress& dest = kUs) {
    MessageWork& w = run().messages;
    MessageBuffer& m = w.instance(which);
    // The header is cleared and the instance freed first, so no control lines, SEEN-BY or PATH
    // entries from an earlier fill stay in the instance.
    clearHeader(m.header);
    freeMessage(w, which);
    MessageHeader& h = m.header;
    h.origZone = origin.zone;
    h.origNet = origin.net;
    h.origNode = origin.node;
    h.origPoint = origin.point;
    h.destZone = dest.zone;
    h.destNet = dest.net;
    h.destNode = dest.node;
    h.destPoint = dest.point;
    h.attr = attr;
    h.cost = 3;
    h.toName = "All";
    h.fromName = "Nick Sender";
    h.subject = "Hello";
    setDateTime(h, kDate);
    // The stamp comes from the same date text, so the date field and the stamp agree unless a test
    // changes one of them.
    h.written = stampFromDateText(kDate);
    m.text = text;
    // For a base message only the control block and its NUL are scanned, and the body starts just
    // past the NUL. For example, "\001PID: x\0Text\r" has its NUL at 8, so body is 9.
    if (which == MessageInstance::kBase) {
      w.areaTag = area_.tag;
      const size_t nul = text.find('\0');
      scanControlLines(run(), std::string_view(text).substr(0, nul + 1), which);
      h.body = static_cast<uint32_t>(nul + 1);
    } else {
      // Other instances are scanned whole, and the body offset is wherever scanning put
      // controlEnd.
      m.text += '\0';  // as a packed text is read, with its NUL
      scanControlLines(run(), text, which);
      h.body = w.controlEnd;
    }
    // For non-base instances the length includes the NUL that was appended.
    m.textLength = static_cast<int32_t>(m.text.size());
    return m;
  }
  // An echomail packet message whose SEEN-BY and PATH chains are taken from its text.
  MessageBuffer& packed(const std::string& text, uint16_t attr = 0,
                        const FtnAddress& origin = kLink) {
    MessageBuffer& m = fill(MessageInstance::kPacket, text, attr, origin);
    // SEEN-BY and PATH are looked for only in the body, past the control lines.
    const std::string_view body = std::string_view(m.text).substr(m.header.body);
    const size_t seenBy = findSeenBy(body);
    // The chains are parsed into the packet instance, so the writer finds them in the same lists
    // it would after the message was tossed.
    if (seenBy != std::string_view::npos)
      parseNetNodes(run(), body.substr(seenBy), kSeenByLines, MessageInstance::kPacket);
    const size_t pathAt = findPath(body);
    if (pathAt != std::string_view::npos)
      parseNetNodes(run(), body.substr(pathAt), kPathLines, MessageInstance::kPacket);
    return m;
  }

  // A packet record for dest whose file is open and empty.
  OutboundPacket& packet(const FtnAddress& dest, const std::string& name = "0000abcd.out") {
    // Packets are held through unique_ptr, so a reference handed out earlier stays valid when the
    // vector grows.
    auto& p = packets_.emplace_back(std::make_unique<OutboundPacket>());
    p->path = path(name);
    p->orig = kUs;
    p->dest = dest;
    // The file is new and empty and hasHeader is false, so the first write adds the packet header.
    p->file = openCreate(run(), p->path, platform::Share::kShared);
    return *p;
  }
  // Writes the message and reads the packet back; the file must be a whole packet.
  ReadPacket write(OutboundPacket& p, PacketMessageKind kind, const AreaEntry* area) {
    writeMessageToPacket(run(), p, kind, area);
    const std::string bytes = readFileBytes(p.path);
    // The writer's p.length must match the file size after every message.
    EXPECT_EQ(bytes.size(), p.length);
    ReadPacket read = readPacket(bytes);
    // Every write must leave a whole packet ending in its terminator.
    EXPECT_TRUE(read.terminated);
    return read;
  }
  // The text of the one message a new packet for dest gets.
  std::string textFor(const FtnAddress& dest, PacketMessageKind kind = PacketMessageKind::kTossed) {
    // The name is built before the packet is added, so the first call in a test writes p0.out, the
    // next p1.out, and so on; each call gets a fresh packet.
    OutboundPacket& p = packet(dest, "p" + std::to_string(packets_.size()) + ".out");
    const ReadPacket read = write(p, kind, &area_);
    EXPECT_EQ(1u, read.messages.size());
    // A wrong message count returns an empty text, so the caller's expectation fails instead of
    // reading out of range.
    return read.messages.empty() ? std::string() : read.messages[0].text;
  }

  TestRun t_;
  fs::path dir_;
  AreaEntry area_;
  std::vector<std::unique_ptr<OutboundPacket>> packets_;
};

// A tossed echomail message with an AREA line, MSGID, tearline, origin, SEEN-BY and PATH.
// kEchoHead and kEchoBody are its first two parts, so an expected text can be built with whatever
// SEEN-BY and PATH lines a case expects.
const std::string kEcho =
    "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 0badcafe\rText\r--- \r * Origin: My BBS (2:5020/1)\r"
    "SEEN-BY: 5020/1 2 100 5030/5\r\001PATH: 5020/1\r";
const std::string kEchoHead = "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 0badcafe\r";
const std::string kEchoBody = "Text\r--- \r * Origin: My BBS (2:5020/1)\r";

// Two messages go into one packet: the first creates the header, and the second overwrites the
// terminator and is followed by a new one.
TEST_F(PacketWriterTest, NewPacketGetsOneHeaderAndEveryMessageMovesTheTerminator) {
  OutboundPacket& p = packet(kLink);
  // Six bytes are given; the test checks them and that the next header byte is zero.
  p.password = {'s', 'e', 'c', 'r', 'e', 't'};
  packed(kEcho);
  ReadPacket read = write(p, PacketMessageKind::kTossed, &area_);
  EXPECT_TRUE(p.hasHeader);
  ASSERT_EQ(1u, read.messages.size());

  const PacketHeader& h = read.header;
  EXPECT_EQ(100, h.origNode);
  EXPECT_EQ(5020, h.origNet);
  EXPECT_EQ(5020, h.auxNet);
  EXPECT_EQ(2, h.origZone);
  EXPECT_EQ(1, h.destNode);
  EXPECT_EQ(5020, h.destNet);
  EXPECT_EQ(2, h.destZone);
  EXPECT_EQ(2, h.packetType);
  EXPECT_EQ(0xFE, h.productCodeLow);
  EXPECT_EQ(0, h.productCodeHigh);
  EXPECT_EQ(0, h.revisionMajor);
  EXPECT_EQ(95, h.revisionMinor);
  // capValid 0x0100 is capWord 0x0001 with its two bytes swapped.
  EXPECT_EQ(0x0001, h.capWord);
  EXPECT_EQ(0x0100, h.capValid);
  EXPECT_EQ("secret", std::string(reinterpret_cast<const char*>(h.password.data()), 6));
  EXPECT_EQ(0, h.password[6]);

  // The log line names the packet file and gives both addresses with their point .0; on the
  // console it stands between CRLFs.
  const std::string created = "Create packet 0000abcd.out from 2:5020/100.0 to 2:5020/1.0";
  EXPECT_NE(std::string::npos, log().find(created));
  EXPECT_NE(std::string::npos, console().find("\r\n" + created + "\r\n"));

  // Only the subject differs. Equal texts and a single "Create packet" line show that the second
  // message was appended under the existing header.
  MessageBuffer& second = packed(kEcho);
  second.header.subject = "Second";
  read = write(p, PacketMessageKind::kTossed, &area_);
  ASSERT_EQ(2u, read.messages.size());
  EXPECT_EQ("Hello", read.messages[0].subject);
  EXPECT_EQ("Second", read.messages[1].subject);
  EXPECT_EQ(read.messages[0].text, read.messages[1].text);
  EXPECT_EQ(1u, countOf(log(), "Create packet"));
}

TEST_F(PacketWriterTest, QuietRunLogsTheNewPacketWithoutShowingIt) {
  // A quiet run still logs the new packet but shows nothing on the console.
  run().quiet = true;
  packed(kEcho);
  textFor(kLink);
  EXPECT_NE(std::string::npos, log().find("Create packet p0.out from"));
  EXPECT_EQ("", console());
}

// Every case fills with attr 0xFFFF, origin 2:5020/7 and dest 2:5030/9. Only verbatim keeps
// 0xFFFF; for the other kinds only the bits of 0x7493 remain. Zones are 0 in the table because
// only net and node are compared.
TEST_F(PacketWriterTest, PackedHeaderByKind) {
  static const struct {
    PacketMessageKind kind;
    MessageInstance which;
    std::string_view text;
    uint16_t attr;    // as written
    FtnAddress orig;  // net and node of the packed header
    FtnAddress dest;
  } kCases[] = {
      // Echomail and the verbatim copy go from the packet's AKA to its link.
      {PacketMessageKind::kTossed,
       MessageInstance::kPacket,
       "AREA:ECHO.TAG\rText\r"sv,
       0x7493,
       {0, 5020, 100, 0},
       {0, 5020, 2, 0}},
      {PacketMessageKind::kExported,
       MessageInstance::kBase,
       "\001PID: x\0Text\r"sv,
       0x7493,
       {0, 5020, 100, 0},
       {0, 5020, 2, 0}},
      {PacketMessageKind::kVerbatim,
       MessageInstance::kPacket,
       "AREA:ECHO.TAG\rText\r"sv,
       0xFFFF,
       {0, 5020, 100, 0},
       {0, 5020, 2, 0}},
      // Netmail in transit keeps its own addresses.
      {PacketMessageKind::kNetmail,
       MessageInstance::kNetmail,
       "Text\r"sv,
       0x7493,
       {0, 5020, 7, 0},
       {0, 5030, 9, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Origin and dest are the same in every case, so the differences come from the kind alone.
    fill(c.which, std::string(c.text), 0xFFFF, {2, 5020, 7, 0}, {2, 5030, 9, 0});
    // The file name takes the kind's number, giving each case its own packet.
    OutboundPacket& p = packet(kOtherLink, "k" + std::to_string(static_cast<int>(c.kind)) + ".out");
    const ReadPacket read = write(p, c.kind, &area_);
    ASSERT_EQ(1u, read.messages.size());
    const MessageHeader& h = read.messages[0].head;
    EXPECT_EQ(kPackedMessageType, h.type);
    EXPECT_EQ(c.attr, h.attr);
    EXPECT_EQ(c.orig.net, h.origNet);
    EXPECT_EQ(c.orig.node, h.origNode);
    EXPECT_EQ(c.dest.net, h.destNet);
    EXPECT_EQ(c.dest.node, h.destNode);
    // The cost set by fill() passes through unchanged for every kind.
    EXPECT_EQ(3, h.cost);
    EXPECT_EQ(kDate, dateTimeText(h));
    EXPECT_EQ("All", read.messages[0].to);
    EXPECT_EQ("Nick Sender", read.messages[0].from);
    EXPECT_EQ("Hello", read.messages[0].subject);
  }
}

// With an empty date text the writer builds the date from the message's stamp.
TEST_F(PacketWriterTest, MessageWithoutDateGetsTheDateOfItsStamp) {
  MessageBuffer& m = fill(MessageInstance::kBase, std::string("\001PID: x\0Text\r"sv));
  setDateTime(m.header, "");
  m.header.written = stampFromDateText("03 Mar 24  09:05:06");
  const ReadPacket read = write(packet(kLink), PacketMessageKind::kExported, &area_);
  ASSERT_EQ(1u, read.messages.size());
  EXPECT_EQ("03 Mar 24  09:05:06", dateTimeText(read.messages[0].head));
}

// Option +L on the Link line of the sending point rewrites the point's MSGID and origin addresses
// to the boss node's .0 and drops FMPT. The origin line keeps its length: "2:5020/100.17" is one
// character longer than "2:5020/100.0", so one blank follows. An origin with no point is left as
// it stands, and -L changes nothing.
TEST_F(PacketWriterTest, LinkWithOptionLGetsPointMessagesFromTheBossNode) {
  static const struct {
    const char* option;  // of the sender's Link line
    const char* originAddress;
    const char* msgidOut;
    const char* originOut;
    bool fmptKept;
  } kCases[] = {
      {"+L", "2:5020/100.7", "2:5020/100.0 12345678", "(2:5020/100.0)", false},
      // Fewer digits: the line keeps its length with blanks after the address.
      {"+L", "2:5020/100.17", "2:5020/100.0 12345678", "(2:5020/100.0) ", false},
      {"+L", "2:5020/100", "2:5020/100.0 12345678", "(2:5020/100)", false},
      {"-L", "2:5020/100.7", "2:5020/100.7 12345678", "(2:5020/100.7)", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.originAddress);
    // The Link line is for the point the message comes from, 2:5020/100.7.
    configure(std::string("Link 2:5020/100.7 ") + c.option + "\r\n");
    packed(std::string("AREA:ECHO.TAG\r\001MSGID: 2:5020/100.7 12345678\r\001FMPT 7\r") +
               "Text\r * Origin: Point (" + c.originAddress + ")\rSEEN-BY: 5020/100\r",
           0, {2, 5020, 100, 7});
    const std::string text = textFor(kLink);
    EXPECT_EQ(std::string("AREA:ECHO.TAG\r\001MSGID: ") + c.msgidOut + "\r" +
                  (c.fmptKept ? "\001FMPT 7\r" : "") + "Text\r * Origin: Point " + c.originOut +
                  "\rSEEN-BY: 5020/100\r",
              text);
  }
}

// A rule with a gate address and flag M replaces the MSGID with the gate address and a new 8-digit
// lower-case hex serial for each message.
TEST_F(PacketWriterTest, NewMsgidRuleGivesEveryMessageItsOwnSerial) {
  configure("DomainGate =2:5000/1.0 %M &%All\r\n");
  OutboundPacket& p = packet(kLink);
  packed(kEcho);
  write(p, PacketMessageKind::kTossed, &area_);
  packed(kEcho);
  const ReadPacket read = write(p, PacketMessageKind::kTossed, &area_);
  ASSERT_EQ(2u, read.messages.size());
  std::vector<std::string> serials;
  for (const PackedMessage& m : read.messages) {
    const std::string prefix = "AREA:ECHO.TAG\r\001MSGID: 2:5000/1.0 ";
    ASSERT_TRUE(m.text.starts_with(prefix)) << m.text;
    // The serial is exactly 8 hex digits followed by CR, and the body after it is unchanged.
    const std::string serial = m.text.substr(prefix.size(), 8);
    EXPECT_EQ(std::string::npos, serial.find_first_not_of("0123456789abcdef")) << serial;
    EXPECT_EQ('\r', m.text[prefix.size() + 8]);
    EXPECT_EQ(kEchoBody, m.text.substr(prefix.size() + 9, kEchoBody.size()));
    serials.push_back(serial);
  }
  EXPECT_NE(serials[0], serials[1]);
  // Two messages under the rule raise the counter to 2.
  EXPECT_EQ(2, run().msgidCounter);
}

// Flag O rewrites only the last origin line; the quoting text holds an earlier one, which must
// stay as it is. With H the gate address replaces the origin's address; a $ text replaces the
// system name; without H the area's AKA is used; an origin line with no address gets one appended;
// a message with no origin line is left unchanged.
TEST_F(PacketWriterTest, OriginRuleRewritesTheLastOriginLine) {
  constexpr std::string_view quoting = "Text\r * Origin: quoted (1:1/1)\rmore\r--- \r";
  const struct {
    const char* rule;
    std::string_view before;  // the text above the origin line
    const char* originLine;   // empty: the message has none
    const char* originOut;
  } kCases[] = {
      {"DomainGate =2:5000/1 %HO &%All", quoting, " * Origin: My BBS (2:5020/100)\r",
       " * Origin: My BBS (2:5000/1.0)\r"},
      {"DomainGate =2:5000/1 %HO $\"Gate station\" &%All", quoting,
       " * Origin: My BBS (2:5020/100)\r", " * Origin: Gate station (2:5000/1.0)\r"},
      // Without flag H the area's AKA stands for the gate.
      {"DomainGate %O &%All", quoting, " * Origin: My BBS (2:5020/100)\r",
       " * Origin: My BBS (2:5020/100.0)\r"},
      {"DomainGate =2:5000/1 %HO &%All", quoting, " * Origin: No address\r",
       " * Origin: No address (2:5000/1.0)\r"},
      {"DomainGate =2:5000/1 %HO &%All", "Text\r--- \r", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule + std::string(" / ") + c.originLine);
    configure(c.rule + std::string("\r\n"));
    // The same SEEN-BY and PATH lines follow in every case and must come out unchanged for kLink.
    const std::string tail = "SEEN-BY: 5020/1 100\r\001PATH: 5020/1\r";
    packed("AREA:ECHO.TAG\r" + std::string(c.before) + c.originLine + tail);
    EXPECT_EQ("AREA:ECHO.TAG\r" + std::string(c.before) + c.originOut + tail, textFor(kLink));
  }
}

// With no option a link of the area's zone gets the lines as they came, and a link of another zone
// gets neither. PreservePath keeps PATH, ZoneGate and TinySeenBys shorten SEEN-BY, and a
// DomainGate rule with flag S writes the gate's lines. The table gives the exact expected text for
// each case.
TEST_F(PacketWriterTest, SeenByAndPathAreChosenForTheLink) {
  static const struct {
    const char* what;
    const char* config;
    FtnAddress link;
    const char* lines;
  } kCases[] = {
      {"link of the area's zone", "", kLink, "SEEN-BY: 5020/1 2 100 5030/5\r\001PATH: 5020/1\r"},
      {"other zone", "", kZone1Link, ""},
      {"other zone, PreservePath", "PreservePath\r\n", kZone1Link, "\001PATH: 5020/1\r"},
      {"other zone, ZoneGate", "ZoneGate 1:100/1 5020/100 5020/1\r\n", kZone1Link,
       "SEEN-BY: 5020/1 100\r"},
      {"TinySeenBys", "TinySeenBys 2:5020/1\r\n", kLink,
       "SEEN-BY: 5020/1 2 100\r\001PATH: 5020/100\r"},
      {"DomainGate S", "DomainGate =1:1/1 %HS >1:*/* &%All\r\n", kZone1Link,
       "SEEN-BY: 100/1 5020/100\r\001PATH: 1/1\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case reads its own configuration from the defaults, so only its option applies.
    configure(c.config);
    packed(kEcho);
    EXPECT_EQ(kEchoHead + kEchoBody + c.lines, textFor(c.link));
  }
}

// Netmail in transit keeps its header addresses. Its last line, which has no CR, gets one, and
// exactly one Via line follows with the run's version, our AKA and the date.
TEST_F(PacketWriterTest, NetmailKeepsItsAddressesAndGetsOneViaLine) {
  fill(MessageInstance::kNetmail, "\001INTL 2:5030/9 2:5020/7\r\001MSGID: 2:5020/7 1\rHi there", 0,
       {2, 5020, 7, 0}, {2, 5030, 9, 0});
  const ReadPacket read = write(packet({2, 5030, 1, 0}), PacketMessageKind::kNetmail, nullptr);
  ASSERT_EQ(1u, read.messages.size());
  const PackedMessage& m = read.messages[0];
  EXPECT_EQ(5020, m.head.origNet);
  EXPECT_EQ(7, m.head.origNode);
  EXPECT_EQ(5030, m.head.destNet);
  EXPECT_EQ(9, m.head.destNode);
  const std::string head = "\001INTL 2:5030/9 2:5020/7\r\001MSGID: 2:5020/7 1\rHi there\r";
  const std::string via = "\001Via Quendal 1.2 2:5020/100.0, ";
  ASSERT_EQ(head + via, m.text.substr(0, head.size() + via.size()));
  const std::string date = m.text.substr(head.size() + via.size());
  // 20 characters are a 19-character date text and its CR; a nonzero month shows that the date
  // text parses.
  ASSERT_EQ(20u, date.size());
  EXPECT_EQ('\r', date.back());
  EXPECT_NE(0, readDateText(date.substr(0, 19)).month) << date;
  EXPECT_EQ(1u, countOf(m.text, "\001Via"));
}

// A verbatim copy keeps the attr, the date and the text byte for byte, although the configuration
// holds both +L for the sender and a rule with M and O.
TEST_F(PacketWriterTest, VerbatimCopyKeepsWhatTheMessageHad) {
  // Neither the sender's option nor a rule changes a copy.
  configure("Link 2:5020/1 +L\r\nDomainGate =2:5000/1 %HMO &%All\r\n");
  const uint16_t attr = kAttrReceived | kAttrLocal | kAttrHold;
  MessageBuffer& m = packed(kEcho, attr);
  // A SEEN-BY entry added in memory is not written into the copy.
  m.seenBy.append(9999, 1);  // what the tosser added stays out of the copy
  const ReadPacket read = write(packet(kUs), PacketMessageKind::kVerbatim, nullptr);
  ASSERT_EQ(1u, read.messages.size());
  EXPECT_EQ(attr, read.messages[0].head.attr);
  EXPECT_EQ(kDate, dateTimeText(read.messages[0].head));
  EXPECT_EQ(kEcho, read.messages[0].text);
  // A packet to our own address is logged as a temporary packet, not as a created one.
  EXPECT_NE(std::string::npos, log().find("??? Create temporary packet"));
  EXPECT_EQ(std::string::npos, log().find("Create packet"));
}

TEST_F(PacketWriterTest, AreaLineTakesTheTagTheLinkKnowsTheAreaBy) {
  // The alias names the area as "echo.tag" in lower case and still applies to ECHO.TAG, but only
  // for link 2:5020/1.
  configure("AreaAlias 2:5020/1 THEIR.TAG echo.tag\r\n");
  packed(kEcho);
  // 15 is the length of "AREA:THEIR.TAG\r" and 14 that of "AREA:ECHO.TAG\r".
  EXPECT_EQ("AREA:THEIR.TAG\r", textFor(kLink).substr(0, 15));
  EXPECT_EQ("AREA:ECHO.TAG\r", textFor(kOtherLink).substr(0, 14));
}

// In a base message the control lines are separated only by ^A. The written text starts with the
// AREA line and a TID with the run's version, ends each control line with CR, drops Reason, writes
// ATTACN as ATTACH, and ends the body with CR.
TEST_F(PacketWriterTest, ControlLinesAreEndedOnceAndTheReasonLineStaysHere) {
  const std::string control =
      "\001MSGID: 2:5020/100 abcd0001\001Reason: Unknown area\001ATTACN: file.zip x\001PID: Ed 1";
  fill(MessageInstance::kBase, control + '\0' + "Local text", kAttrLocal, kUs);
  EXPECT_EQ(
      "AREA:ECHO.TAG\r\001TID: Quendal 1.2\r\001MSGID: 2:5020/100 abcd0001\r"
      "\001ATTACH: file.zip x\r\001PID: Ed 1\rLocal text\r",
      textFor(kLink, PacketMessageKind::kExported));
}

TEST_F(PacketWriterTest, AttachedFilesAreListedBesideThePacket) {
  // The attach directory holds the files; a message names them by their plain names.
  const std::string attachDir = path("");
  // The hook gives the attach directory; path("") ends with a separator, so plain file names can
  // be appended to it.
  run().messages.hooks.currentAttachDir = [&](RunState&) { return std::string_view(attachDir); };
  for (const char* name : {"a.zip", "b.zip", "c.zip"}) writeFileBytes(dir_ / name, name);
  // The second line names "/etc/b.zip", but only its plain name counts, so the list holds b.zip
  // from the attach directory.
  const std::string control = "\001ATTACN: a.zip x\001ATTACN: /etc/b.zip";
  OutboundPacket& p = packet(kLink, "0000abcd.out");
  fill(MessageInstance::kBase, control + '\0' + "Text\r", kAttrLocal, kUs);
  write(p, PacketMessageKind::kExported, &area_);
  // Each entry is a full path ended by CR, in a file named like the packet with the extension
  // ".ouf".
  const std::string listed = path("a.zip") + "\r" + path("b.zip") + "\r";
  EXPECT_EQ(listed, readFileBytes(dir_ / "0000abcd.ouf"));
  // Every link the message goes to gets the files; the distribution empties the list after the
  // message's last packet.
  OutboundPacket& other = packet(kOtherLink, "0000abce.out");
  write(other, PacketMessageKind::kExported, &area_);
  EXPECT_EQ(listed, readFileBytes(dir_ / "0000abce.ouf"));
  // Emptied here as the distribution does after the message's last packet.
  run().messages.attachList.clear();

  // A message without attachments adds nothing to the list.
  fill(MessageInstance::kBase, std::string("\001PID: x\0Text\r"sv), kAttrLocal, kUs);
  write(p, PacketMessageKind::kExported, &area_);
  EXPECT_EQ(listed, readFileBytes(dir_ / "0000abcd.ouf"));

  // A later attachment is appended after the files already listed.
  fill(MessageInstance::kBase, "\001ATTACN: c.zip" + std::string(1, '\0') + "Text\r", kAttrLocal, kUs);
  write(p, PacketMessageKind::kExported, &area_);
  EXPECT_EQ(listed + path("c.zip") + "\r", readFileBytes(dir_ / "0000abcd.ouf"));
}

// Every change the writer makes is triggered at once: +L for the point, an alias for kLink, and a
// gate rule with H and O limited to dest 2:5020/1. The message in memory must be the same after
// each link.
TEST_F(PacketWriterTest, MessageInMemoryIsTheSameForTheNextLink) {
  configure(
      "Link 2:5020/100.7 +L\r\nAreaAlias 2:5020/1 THEIR.TAG ECHO.TAG\r\n"
      "DomainGate =2:5000/1 %HO >2:5020/1 &%All\r\n");
  const MessageBuffer& m = packed(
      "AREA:ECHO.TAG\r\001MSGID: 2:5020/100.7 12345678\r\001FMPT 7\r"
      "Text\r * Origin: Point (2:5020/100.7)\rSEEN-BY: 5020/1 100\r",
      0xFFFF, {2, 5020, 100, 7});
  const MessageHeader before = m.header;
  const std::string text = m.text;
  std::vector<std::string> lines;
  // The control lines are copied as strings, so the comparison does not depend on the nodes
  // staying in place.
  for (const KludgeNode line : m.kludges) lines.emplace_back(line.text);
  const size_t seenBy = m.seenBy.size();

  const auto unchanged = [&] {
    EXPECT_TRUE(before.dateTime == m.header.dateTime);
    EXPECT_EQ(before.attr, m.header.attr);
    EXPECT_EQ(before.origNet, m.header.origNet);
    EXPECT_EQ(before.origNode, m.header.origNode);
    EXPECT_EQ(before.origPoint, m.header.origPoint);
    EXPECT_EQ(before.destNet, m.header.destNet);
    EXPECT_EQ(before.destNode, m.header.destNode);
    EXPECT_EQ(before.body, m.header.body);
    EXPECT_EQ(text, m.text);
    std::vector<std::string> now;
    for (const KludgeNode line : m.kludges) now.emplace_back(line.text);
    EXPECT_EQ(lines, now);
    EXPECT_EQ(seenBy, m.seenBy.size());
  };
  // kLink gets the alias tag, the +L MSGID, no FMPT and the gate's origin address, because the
  // rule's > mask matches this link.
  EXPECT_EQ(
      "AREA:THEIR.TAG\r\001MSGID: 2:5020/100.0 12345678\rText\r * Origin: Point (2:5000/1.0)\r"
      "SEEN-BY: 5020/1 100\r",
      textFor(kLink));
  unchanged();
  // The rule does not match kOtherLink, so its origin takes the boss node's .0 from +L and its
  // AREA line keeps the real tag.
  EXPECT_EQ(
      "AREA:ECHO.TAG\r\001MSGID: 2:5020/100.0 12345678\rText\r * Origin: Point (2:5020/100.0)\r"
      "SEEN-BY: 5020/1 100\r",
      textFor(kOtherLink));
  unchanged();
}

TEST_F(PacketWriterTest, FailedWriteEndsTheRun) {
  // On Linux, /dev/full opens but every write to it fails with "no space"; other systems skip the
  // test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto full =
      platform::openFile("/dev/full", platform::Access::kReadWrite, platform::Share::kShared);
  ASSERT_NE(0, full.handle);
  OutboundPacket p;
  p.path = path("0000abcd.out");
  p.orig = kUs;
  p.dest = kLink;
  p.file = FileHandle(full.handle);
  packed(kEcho);
  // The write error ends the run with status -1, and the message goes to the console.
  EXPECT_EQ(-1, exitStatusOf(
                    [&] { writeMessageToPacket(run(), p, PacketMessageKind::kTossed, &area_); }));
  EXPECT_NE(std::string::npos, console().find("!!! Write error (maybe disk full)"));
}

// Each row gives the index in settings.DomainGate of the rule found, or -1. The rows show that tag
// masks ignore case and a mask without "*" must match the whole tag. Groups compare with case
// unless GroupsIgnoreCase is set. A message with no area matches only %All. The < mask tests the
// origin including its point, the > mask tests the dest, and the first matching rule wins.
TEST_F(PacketWriterTest, DomainGateRuleIsTheFirstThatMatches) {
  static const struct {
    const char* rules;
    const char* tag;  // nullptr: no area
    char group;
    bool groupsIgnoreCase;
    FtnAddress origin;
    FtnAddress dest;
    int prefixRule;  // the rule found with GateAreaTest::kPrefix (-1: none)
    int wildcardRule;
  } kCases[] = {
      {"&RU.*", "RU.TALK", 'A', false, kLink, kOtherLink, 0, 0},
      {"&RU.*", "ru.talk", 'A', false, kLink, kOtherLink, 0, 0},
      {"&RU.*", "SU.RU.TALK", 'A', false, kLink, kOtherLink, -1, -1},
      {"&R?.TALK", "RU.TALK", 'A', false, kLink, kOtherLink, -1, 0},
      // The writer's test stops at the first "*".
      {"&*.TALK", "RU.CHAT", 'A', false, kLink, kOtherLink, 0, -1},
      {"&RU.TALK", "RU.TALK2", 'A', false, kLink, kOtherLink, -1, -1},
      {"&%Group AB", "X", 'B', false, kLink, kOtherLink, 0, 0},
      {"&%Group AB", "X", 'b', false, kLink, kOtherLink, -1, -1},
      {"&%Group AB", "X", 'b', true, kLink, kOtherLink, 0, 0},
      {"&%Group ab", "X", 'B', true, kLink, kOtherLink, 0, 0},
      {"&%All", nullptr, 'A', false, kLink, kOtherLink, 0, 0},
      {"&RU.*", nullptr, 'A', false, kLink, kOtherLink, -1, -1},
      {"&%Group A", nullptr, 'A', false, kLink, kOtherLink, -1, -1},
      {"<2:5020/* &%All", "X", 'A', false, kLink, kOtherLink, 0, 0},
      {"<2:5020/* &%All", "X", 'A', false, {2, 5030, 1, 0}, kOtherLink, -1, -1},
      {"<2:5020/100.* &%All", "X", 'A', false, {2, 5020, 100, 7}, kOtherLink, 0, 0},
      {"<2:5020/100.0 &%All", "X", 'A', false, {2, 5020, 100, 7}, kOtherLink, -1, -1},
      {">1:*/* &%All", "X", 'A', false, kLink, kZone1Link, 0, 0},
      {">1:*/* &%All", "X", 'A', false, kLink, kOtherLink, -1, -1},
      {"<2:5020/* >1:*/* &%All", "X", 'A', false, kLink, kOtherLink, -1, -1},
      {"<2:5020/* >1:*/* &%All", "X", 'A', false, kLink, kZone1Link, 0, 0},
      {"&RU.*\r\nDomainGate %M &%All", "SU.TALK", 'A', false, kLink, kOtherLink, 1, 1},
      {"&%All\r\nDomainGate %M &%All", "SU.TALK", 'A', false, kLink, kOtherLink, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + (c.tag ? c.tag : "no area") + " " + c.group);
    configure("DomainGate " + std::string(c.rules) + "\r\n" +
              (c.groupsIgnoreCase ? "GroupsIgnoreCase\r\n" : ""));
    AreaEntry area;
    if (c.tag) area.tag = c.tag;
    area.group = c.group;
    MessageHeader h;
    h.origZone = c.origin.zone;
    h.origNet = c.origin.net;
    h.origNode = c.origin.node;
    h.origPoint = c.origin.point;
    const auto found = [&](GateAreaTest test) {
      const DomainGateRule* rule = findDomainGate(run(), h, c.tag ? &area : nullptr, c.dest, test);
      // The index is the pointer's distance from the start of the rule vector.
      return rule == nullptr ? -1 : static_cast<int>(rule - run().settings.DomainGate.data());
    };
    EXPECT_EQ(c.prefixRule, found(GateAreaTest::kPrefix));
    EXPECT_EQ(c.wildcardRule, found(GateAreaTest::kWildcard));
  }
}

// The AKAs are 2:5020/100, 2:5020/100.5, 1:100/1.3 and 1:100/200. In the third row the dest
// 1:200/5 has point 0, so the zone-1 AKA with point 0, 1:100/200, is chosen over 1:100/1.3. A
// point dest 1:100/1.9 takes 1:100/1.3, the AKA of its node. Zone 3 has none, giving the first
// AKA. "=2:5000/1.*" takes its point from origPoint 7.
TEST_F(PacketWriterTest, GateAkaIsTheRulesAddressOrTheAkaForTheLink) {
  static const struct {
    const char* gate;  // the rule's =address; empty: none
    uint16_t origPoint;
    FtnAddress dest;
    FtnAddress aka;
  } kCases[] = {
      {"=2:5000/1", 7, kLink, {2, 5000, 1, 0}},  {"=2:5000/1.*", 7, kLink, {2, 5000, 1, 7}},
      {"", 7, {1, 200, 5, 0}, {1, 100, 200, 0}},  // node: the first AKA of its zone
      {"", 0, {1, 100, 1, 9}, {1, 100, 1, 3}},    // point: the AKA of its node
      {"", 0, {3, 1, 1, 0}, {2, 5020, 100, 0}},   // none: our first AKA
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.gate);
    configure(
        "Address 2:5020/100.5\r\nAddress 1:100/1.3\r\nAddress 1:100/200\r\n"
        "DomainGate %H &%All " +
        std::string(c.gate) + "\r\n");
    // Exactly one rule is read, so it is always DomainGate[0].
    ASSERT_EQ(1u, run().settings.DomainGate.size());
    EXPECT_EQ(c.aka, gateAkaFor(run(), run().settings.DomainGate[0], c.origPoint, c.dest));
  }
}

}  // namespace
}  // namespace quendal
