// The packet reader: header variants, destination and password checks, messages of any length,
// damaged and cut packets, attributes, dates, and packets written by another program.
#include "toss/pkttobuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/areas.h"
#include "config/configlines_test.h"
#include "config/links.h"
#include "driver/dates.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "support/testsupport.h"
#include "toss/headers.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Every test message carries this date unless a case replaces it. It is 19 characters, so with its
// NUL it fills exactly the 20-byte date field, and the To name then starts right after the 34
// fixed bytes.
constexpr const char* kDate = "05 Mar 24  06:07:08";

// Writes v low byte first, as the packet format stores its words. For example, 5020 (0x139C)
// becomes the bytes 0x9C, 0x13.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// One packed message as the test writes it, byte by byte: the date is written with its NUL
// and nothing else, so that the To name follows it directly as in the packet format.
struct Msg {
  // By default the message goes from node 1 to node 2 of net 5020, the same systems as kLink and
  // kUs, so the fixed part matches the packet header.
  uint16_t origNode = 1, destNode = 2, origNet = 5020, destNet = 5020;
  // Written unchanged into the attribute word; the attribute filters then work on it.
  uint16_t attr = 0;
  std::string date = kDate;
  std::string to = "All";
  std::string from = "Sysop One";
  std::string subject = "Subject";
  // The default text is echomail. The AREA line selects TEST.ECHO, the MSGID kludge supplies the
  // origin address, and a single SEEN-BY line follows the body. Every line ends with CR and there
  // is no LF.
  std::string text = "AREA:TEST.ECHO\r\001MSGID: 2:5020/1 0badcafe\rHello\rSEEN-BY: 5020/1 2\r";
  bool padDate = false;  // the date's field filled up to its 20 bytes with NULs
};

// The type word 2 and six more words make 14 bytes, so the date always starts at offset 14. The
// tests cut bytes 14 to 34 out of this string to compare with the received date.
std::string packed(const Msg& m) {
  // The seventh word is written as zero. The reader only ever sees it as part of the fixed part.
  std::string out = le16(2) + le16(m.origNode) + le16(m.destNode) + le16(m.origNet) +
                    le16(m.destNet) + le16(m.attr) + le16(0);
  std::string date = m.date;
  // The NUL is appended before any padding. A date of 19 characters, like kDate, therefore reaches
  // the full 20 bytes with no padding at all.
  date.push_back('\0');
  // A conforming date fills the 20 bytes; a short one is followed at once by the To name unless
  // the writer pads the field.
  if (m.padDate && date.size() < MessageHeader::kDateSize) date.resize(MessageHeader::kDateSize);
  out += date;
  // Each of the four strings ends with its NUL. The NUL after the text is what marks the message
  // as whole for readPackedMessage.
  return out + m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
}

// A 2+ header from origin to dest with the password.
std::string header(const FtnAddress& origin, const FtnAddress& dest, std::string_view password) {
  // PacketHeader::kSize bytes, all zero before encoding: 58 bytes, the offset the damage tests
  // expect after the header.
  std::array<uint8_t, PacketHeader::kSize> bytes{};
  // The creation time is a fixed value, so two calls with the same arguments give the same bytes.
  encodePacketHeader(makePacketHeader(origin, dest, password, {2024, 3, 5, 6, 7, 8, 2}), bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The same as a 2.0 header: no capability word, no points.
std::string header20(const FtnAddress& origin, const FtnAddress& dest, std::string_view password) {
  std::string h = header(origin, dest, password);
  // Zeroes everything from byte 38 to the end of the 58 bytes. The header then reads as variant
  // 2.0, which the destination cases with type20 rely on.
  std::fill(h.begin() + 38, h.end(), '\0');
  return h;
}

// kLink sends every test packet. kUs is the address SetUp registers as ours, so packets to kUs
// pass the destination check under Secure.
constexpr FtnAddress kLink{2, 5020, 1, 0};
constexpr FtnAddress kUs{2, 5020, 2, 0};

// packet({}) yields only a header and the terminator. packet({{}}) yields one default message.
std::string packet(const std::vector<Msg>& messages, std::string_view password = "") {
  std::string out = header(kLink, kUs, password);
  for (const Msg& m : messages) out += packed(m);
  return out + std::string(kPacketTerminator);
}

// What the tosser saw of one message.
struct Seen {
  // Values are copied out because the tossMessage hook frees the message chains right after record
  // returns.
  std::string to, from, subject, text, area, date;
  // The 20 date bytes as received, which may include bytes of the names when the date is short.
  std::array<char, 20> receivedDate{};
  bool netmail = false;
  uint16_t attr = 0;
  uint32_t extendedAttr = 0, written = 0, arrived = 0, body = 0, controlLength = 0;
  int32_t textLength = 0, bodyLength = 0, seenByOffset = 0;
  FtnAddress packetOrigin, messageDest, origin;
  std::vector<std::string> kludges;
  // Only the sizes of the SEEN-BY, PATH and forwardTo chains are kept.
  size_t seenBy = 0, path = 0, forwardTo = 0;
  bool backupPacket = false, mayAutoCreate = false;
};

class PkttobufTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh directory and one own address, kUs. The tossMessage hook records
  // the message and then releases its packet chains, as TossHooks requires of that hook.
  void SetUp() override {
    dir_ = testing::freshDirectory(testing::currentTestName());
    AddressEntry ours;
    ours.address = kUs;
    run().settings.addresses.push_back(ours);
    run().toss.hooks.tossMessage = [this](RunState& r) {
      record(r);
      // Without this free the next message read into packetMessage would find the previous chains
      // still held.
      freeMessage(r.messages, MessageInstance::kPacket);
    };
  }

  RunState& run() { return t_.run; }

  // Runs inside the hook, so messageDest, backupPacket and mayAutoCreate are the values for this
  // message, not for the end of the packet.
  void record(RunState& r) {
    const MessageBuffer& m = r.messages.packetMessage;
    const MessageHeader& h = m.header;
    Seen s;
    s.to = h.toName;
    s.from = h.fromName;
    s.subject = h.subject;
    s.text = m.text;
    s.area = r.messages.areaTag;
    s.date = std::string(dateTimeText(h));
    s.receivedDate = m.receivedDate;
    s.netmail = r.messages.netmail;
    s.attr = h.attr;
    s.extendedAttr = r.messages.extendedAttr;
    s.written = h.written;
    s.arrived = h.arrived;
    s.body = h.body;
    s.controlLength = m.controlLength;
    s.textLength = m.textLength;
    s.bodyLength = m.bodyLength;
    s.seenByOffset = m.seenByOffset;
    s.packetOrigin = r.messages.packetOrigin;
    s.messageDest = r.toss.messageDest;
    s.origin = {h.origZone, h.origNet, h.origNode, h.origPoint};
    // The kludge chain holds the control lines as the scanner normalised them.
    // LengthsCountTheNormalisedText checks their exact texts.
    for (KludgeNode k : m.kludges) s.kludges.emplace_back(k.text);
    s.seenBy = m.seenBy.size();
    s.path = m.path.size();
    s.forwardTo = m.forwardTo.size();
    s.backupPacket = r.toss.backupPacket;
    s.mayAutoCreate = r.toss.mayAutoCreate;
    seen_.push_back(std::move(s));
  }

  // Writes the packet into the test directory and tosses it.
  int toss(const std::string& bytes, const std::string& name = "0000abcd.pkt", uint16_t kind = 0) {
    const fs::path path = dir_ / name;
    testing::writeFileBytes(path, bytes);
    return tossPacket(run(), {path.string(), kind});
  }

  // Feeds the lines through the configuration reader as a links.cfg in the test directory.
  void links(const std::string& lines) { testing::feedLines(run(), dir_ / "links.cfg", lines); }

  testing::TestRun t_;
  fs::path dir_;
  // One entry per message handed to tossMessage, in packet order. Cases clear it before each toss.
  std::vector<Seen> seen_;
};

TEST_F(PkttobufTest, CheckedInPacketsOfEachHeaderVariant) {
  static const struct {
    const char* file;
    int variant;
    const char* origin;
    const char* dest;
    const char* password;
    std::vector<std::string> subjects;
    const char* from;
  } kCases[] = {
      {"type2.pkt",
       kPacketType20,
       "2:5020/1.0",
       "2:5020/2.0",
       "PW",
       {"Type 2", "Private"},
       "Sysop One"},
      {"type22.pkt", kPacketType22, "2:5020/1.4", "2:5020/2.5", "PW22", {"Type 2.2"}, "Point Four"},
      {"type2plus.pkt",
       kPacketType2Plus,
       "2:5020/1.3",
       "2:5020/2.0",
       "PWPLUS12",
       {"Type 2+"},
       "Point Three"},
  };
  // The run is shared between cases, so variant, packetOrigin, packetDest and receivedPassword
  // must be set afresh by each header read.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    seen_.clear();
    const fs::path path = fs::path(QUENDAL_FIXTURES) / "packets" / c.file;
    ASSERT_EQ(kPacketDone, tossPacket(run(), {path.string(), 0}));
    EXPECT_EQ(c.variant, run().toss.variant);
    EXPECT_EQ(c.origin, formatAddress(run().messages.packetOrigin));
    EXPECT_EQ(c.dest, formatAddress(run().toss.packetDest));
    // receivedPassword holds 8 bytes and a NUL, so data() reads exactly the password text.
    EXPECT_EQ(c.password, std::string(run().toss.receivedPassword.data()));
    ASSERT_EQ(c.subjects.size(), seen_.size());
    for (size_t i = 0; i < seen_.size(); ++i) EXPECT_EQ(c.subjects[i], seen_[i].subject);
    // Each fixture begins with its echomail message. Only the 2.0 fixture has a second one, a
    // private netmail.
    const Seen& echo = seen_.front();
    EXPECT_EQ(c.from, echo.from);
    EXPECT_EQ("TEST.ECHO", echo.area);
    EXPECT_EQ(kDate, echo.date);
    // The expected origin matches the packet origin including its point, for example 2:5020/1.4
    // for the 2.2 fixture.
    EXPECT_EQ(c.origin, formatAddress(echo.origin));  // from the MSGID line
    EXPECT_NE(std::string::npos, echo.text.find("Hello from a type"));
    EXPECT_TRUE(echo.text.ends_with("\001PATH: 5020/1\r"));
    EXPECT_FALSE(echo.netmail);
    if (seen_.size() > 1) {
      EXPECT_TRUE(seen_[1].netmail);
      // Text from index body onward is what follows the control lines.
      EXPECT_EQ("A netmail.\r", seen_[1].text.substr(seen_[1].body));
      EXPECT_EQ(kAttrPrivate, seen_[1].attr);
    }
  }
}

TEST_F(PkttobufTest, DestinationMustBeOursUnderSecure) {
  AddressEntry pointAka;
  pointAka.address = {2, 5020, 7, 1};
  // The second own address is a point AKA, used by the point cases below.
  run().settings.addresses.push_back(pointAka);
  static const struct {
    const char* what;
    bool secure;
    bool type20;
    FtnAddress dest;
    int result;
  } kCases[] = {
      {"ours", true, false, {2, 5020, 2, 0}, kPacketDone},
      {"another system, Secure off", false, false, {2, 5020, 3, 0}, kPacketDone},
      {"another system, Secure on", true, false, {2, 5020, 3, 0}, kPacketNotForUs},
      {"a point of ours that is no AKA", true, false, {2, 5020, 2, 5}, kPacketNotForUs},
      {"our point AKA", true, false, {2, 5020, 7, 1}, kPacketDone},
      {"2.0 compares no point", true, true, {2, 5020, 7, 0}, kPacketDone},
      {"2.0 to another zone", true, true, {3, 5020, 2, 0}, kPacketNotForUs},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    // With Secure off any destination is accepted. With it on, the destination must equal one of
    // our addresses, point included. A 2.0 header, which carries no point, matches the point AKA
    // while its zone still counts.
    run().settings.Secure = c.secure;
    const std::string head = c.type20 ? header20(kLink, c.dest, "") : header(kLink, c.dest, "");
    // packed({}) is one default echomail message.
    EXPECT_EQ(c.result, toss(head + packed({}) + std::string(kPacketTerminator)));
    // A rejected packet hands no message on.
    EXPECT_EQ(c.result == kPacketDone ? 1u : 0u, seen_.size());
  }
}

TEST_F(PkttobufTest, PacketPasswordOfTheSendingLink) {
  static const struct {
    const char* what;
    const char* config;
    const char* received;
    int result;
  } kCases[] = {
      {"no link", "", "anything", kPacketDone},
      {"right password", "Link 2:5020/1 ?secret @3\r\n", "secret", kPacketDone},
      {"wrong password", "Link 2:5020/1 ?secret @3\r\n", "terces", kPacketWrongPassword},
      {"none received", "Link 2:5020/1 ?secret @3\r\n", "", kPacketWrongPassword},
      {"longer", "Link 2:5020/1 ?secret @3\r\n", "secret1", kPacketWrongPassword},
      {"letter case counts", "Link 2:5020/1 ?secret @3\r\n", "SECRET", kPacketWrongPassword},
      {"only sent, not checked", "Link 2:5020/1 ?secret @1\r\n", "wrong", kPacketDone},
      {"no mode: checked", "Link 2:5020/1 ?secret\r\n", "wrong", kPacketWrongPassword},
      {"checked only", "Link 2:5020/1 ?secret @2\r\n", "wrong", kPacketWrongPassword},
      {"no password to check", "Link 2:5020/1 @3\r\n", "x", kPacketDone},
      {"eight characters, no NUL", "Link 2:5020/1 ?12345678 @3\r\n", "12345678", kPacketDone},
      {"ignoring case", "PasswordIgnoreCase\r\nLink 2:5020/1 ?secret @3\r\n", "SECRET",
       kPacketDone},
      {"ignoring case, received in lower case",
       "PasswordIgnoreCase\r\nLink 2:5020/1 ?Secret @3\r\n", "sEcret", kPacketDone},
      {"ignoring case, still wrong", "PasswordIgnoreCase\r\nLink 2:5020/1 ?secret @3\r\n",
       "SECRETS", kPacketWrongPassword},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The links come from a fresh run so a Link line fed in one case does not stay for the next.
    testing::TestRun fresh;
    t_.run.links = fresh.run.links;
    seen_.clear();
    if (*c.config) links(c.config);
    // Run after the lines are fed, even when a case feeds none.
    finishLinks(run());
    // packet({{}}, password) carries one default message and the received password in its header.
    EXPECT_EQ(c.result, toss(packet({{}}, c.received)));
    // A wrong password stops the packet before any message is tossed.
    EXPECT_EQ(c.result == kPacketDone ? 1u : 0u, seen_.size());
  }
}

TEST_F(PkttobufTest, ConsoleAndLogNameThePacketAndItsKind) {
  // Level 3 makes the packet line appear in the log as well as on the console.
  run().settings.LogFile = (dir_ / "quendal.log").string();
  run().settings.LogLevel = 3;
  static const struct {
    uint16_t kind;
    const char* label;
  } kCases[] = {{0, "Inbound"}, {1, "Secure "}, {2, "WorkDir"}};
  for (const auto& c : kCases) {
    t_.console.clear();
    const std::string bytes = packet({});
    ASSERT_EQ(kPacketDone, toss(bytes, "0000abcd.pkt", c.kind));
    const std::string path = (dir_ / "0000abcd.pkt").string();
    // The console line is a CR LF, then the kind's label in brackets (padded to seven characters,
    // "Secure "), the path, the byte count and the sending address.
    EXPECT_EQ("\r\n[" + std::string(c.label) + "] " + path + " (" + std::to_string(bytes.size()) +
                  " bytes) - 2:5020/1.0\r\n",
              t_.console);
    const std::string log = testing::readFileBytes(dir_ / "quendal.log");
    // The log line names the destination as well as the origin.
    EXPECT_NE(std::string::npos,
              log.find("[" + std::string(c.label) + "] " + path + " (" +
                       std::to_string(bytes.size()) + " bytes) from 2:5020/1.0 to 2:5020/2.0"));
  }
}

TEST_F(PkttobufTest, NetmailIsAnnouncedUnlessQuiet) {
  run().settings.LogFile = (dir_ / "quendal.log").string();
  run().settings.LogLevel = 3;
  Msg netmail;
  netmail.to = "Sysop Two";
  netmail.subject = "Private";
  // No AREA line makes this netmail. INTL supplies both zones and FMPT 3 the origin point, so the
  // announced origin is 2:5020/1.3.
  netmail.text = "\001INTL 2:5020/2 2:5020/1\r\001FMPT 3\rHi\r";
  const std::string kLine =
      "Netmail message from Sysop One, 2:5020/1.3 to Sysop Two, 2:5020/2.0 about \"Private\"";
  ASSERT_EQ(kPacketDone, toss(packet({netmail})));
  EXPECT_NE(std::string::npos, t_.console.find(kLine + "\r\n"));
  EXPECT_NE(std::string::npos, testing::readFileBytes(dir_ / "quendal.log").find(kLine));
  ASSERT_EQ(1u, seen_.size());
  EXPECT_TRUE(seen_[0].netmail);
  EXPECT_EQ("2:5020/2.0", formatAddress(seen_[0].messageDest));
  // The text has no SEEN-BY lines, so seenByOffset equals textLength.
  EXPECT_EQ(seen_[0].textLength, seen_[0].seenByOffset);

  // Quiet suppresses only the console line checked below; the log is not checked here.
  run().quiet = true;
  t_.console.clear();
  ASSERT_EQ(kPacketDone, toss(packet({netmail})));
  EXPECT_EQ(std::string::npos, t_.console.find("Netmail message"));
}

TEST_F(PkttobufTest, MessageFarLongerThanTheBufferIsReadWhole) {
  run().settings.Buffers = 16384;
  std::string body;
  // Lines are added until at least 99950 bytes. The run of 'z' and a final CR then bring the body
  // to exactly 100000 bytes, which the ASSERT confirms.
  for (int i = 0; body.size() < 99950; ++i)
    body += "Line " + std::to_string(i) + " of a long text\r";
  body += std::string(100000 - body.size() - 1, 'z') + "\r";
  ASSERT_EQ(100000u, body.size());
  Msg big;
  const std::string control = "AREA:BIG\r\001MSGID: 2:5020/1 12345678\r";
  big.text = control + body + "SEEN-BY: 5020/1 2\r\001PATH: 5020/1\r";
  Msg small;
  small.subject = "After";
  ASSERT_EQ(kPacketDone, toss(packet({big, small})));
  ASSERT_EQ(2u, seen_.size());
  const Seen& s = seen_[0];
  // operator== keeps a mismatch from printing 100000 bytes.
  EXPECT_TRUE(big.text == s.text);  // byte for byte, without printing 100000 bytes
  EXPECT_EQ("BIG", s.area);
  // The control lines contain no LF and the AREA line is already in "AREA:" + tag form. The
  // normalised length therefore equals their raw length, and so does the index of the body.
  EXPECT_EQ(control.size(), s.controlLength);
  EXPECT_EQ(control.size(), s.body);
  EXPECT_EQ(static_cast<int32_t>(big.text.size() - control.size()), s.bodyLength);
  EXPECT_EQ(static_cast<int32_t>(big.text.size()), s.textLength);
  // The body before SEEN-BY is the 100000 bytes exactly. The length of the text at index body is
  // seenByOffset minus controlLength.
  EXPECT_TRUE(body == s.text.substr(s.body, s.seenByOffset - s.controlLength));
  // The message after the long one is still found, so nextMessageOffset lands just past the long
  // text's NUL.
  EXPECT_EQ("After", seen_[1].subject);
}

TEST_F(PkttobufTest, HugeNamesAndTextsWithTheSmallestBuffer) {
  run().settings.Buffers = 2048;
  Msg m;
  // Names of 1 MiB, a 70000-byte subject and a 3 MiB text all stay below kPackedMessageMax (16
  // MiB), so the message must be read whole across many 2048-byte pieces.
  m.to = std::string(1 << 20, 'T');
  m.subject = std::string(70000, 'S');
  m.text = "AREA:HUGE\r" + std::string(3 << 20, 'x');
  ASSERT_EQ(kPacketDone, toss(packet({m, {}})));
  ASSERT_EQ(2u, seen_.size());
  EXPECT_EQ(m.to, seen_[0].to);
  EXPECT_EQ(m.subject, seen_[0].subject);
  EXPECT_EQ(m.text, seen_[0].text);
  EXPECT_EQ("Subject", seen_[1].subject);
}

TEST_F(PkttobufTest, FileAndMemoryReadTheSame) {
  run().settings.Buffers = 2048;
  Msg a, b;
  a.text = "AREA:A\r" + std::string(5000, 'a') + "\r";
  b.subject = "Second";
  const std::string bytes = packet({a, b});
  ASSERT_EQ(kPacketDone, toss(bytes));
  // A moved-from vector is valid but unspecified, so it is cleared before the memory toss refills
  // it.
  const std::vector<Seen> fromFile = std::move(seen_);
  seen_.clear();
  // The same bytes through tossPacketBytes must give the same texts and subjects message by
  // message.
  ASSERT_EQ(kPacketDone, tossPacketBytes(run(), {"memory.pkt", 0}, bytes));
  ASSERT_EQ(fromFile.size(), seen_.size());
  for (size_t i = 0; i < seen_.size(); ++i) {
    EXPECT_EQ(fromFile[i].text, seen_[i].text);
    EXPECT_EQ(fromFile[i].subject, seen_[i].subject);
  }
}

TEST_F(PkttobufTest, GarbageBetweenMessagesLosesOnlyTheGarbage) {
  static const struct {
    const char* what;
    size_t garbage;
    uint32_t buffers;
  } kCases[] = {
      {"a few bytes", 8, 16384},
      {"a lone type byte", 1, 16384},
      {"more than a buffer", 5000, 2048},
      {"ends just before the buffer's end", 2040, 2048},
  };
  Msg first, second;
  first.subject = "First";
  second.subject = "Second";
  for (const auto& c : kCases) {
    // With DoNotTossIfDamaged the reader stops at the garbage, so only the first message is
    // tossed. Without it, the message after the garbage is still found.
    for (bool doNotToss : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (doNotToss ? ", DoNotTossIfDamaged" : ""));
      seen_.clear();
      run().settings.Buffers = c.buffers;
      run().settings.DoNotTossIfDamaged = doNotToss;
      std::string garbage(c.garbage, 'g');
      // A single 0x02 byte, which begins a type word, must not be taken for the start of a
      // message.
      if (c.garbage == 1) garbage = "\x02";
      // head ends where the garbage begins, which is the offset reported below.
      const std::string head = header(kLink, kUs, "") + packed(first);
      const std::string bytes = head + garbage + packed(second) + std::string(kPacketTerminator);
      EXPECT_EQ(kPacketDamaged, toss(bytes));
      ASSERT_EQ(doNotToss ? 1u : 2u, seen_.size());
      EXPECT_EQ("First", seen_[0].subject);
      if (!doNotToss) {
        EXPECT_EQ("Second", seen_[1].subject);
      }
      // The offset of the chunk that held the garbage.
      EXPECT_EQ(static_cast<long long>(head.size()), run().toss.damageOffset);
    }
  }
}

TEST_F(PkttobufTest, GarbageAfterTheHeaderIsReportedAtOffset58) {
  // The s suffix keeps the two NULs; a plain literal would end before them.
  const std::string bytes = header(kLink, kUs, "") + "junk" + packed({}) + "\0\0"s;
  EXPECT_EQ(kPacketDamaged, toss(bytes));
  EXPECT_EQ(1u, seen_.size());
  // 58 is the header size, where the four junk bytes begin.
  EXPECT_EQ(58, run().toss.damageOffset);
}

TEST_F(PkttobufTest, CutPacketYieldsEveryMessageBeforeTheCut) {
  Msg m1, m2, m3;
  m1.subject = "One";
  m2.subject = "Two";
  m3.subject = "Three";
  m3.text = "AREA:TEST\rThe third text\r";
  const std::string full = packet({m1, m2, m3});
  // The file offset at which the third message starts, which a cut inside it reports as
  // damageOffset.
  const size_t third = PacketHeader::kSize + packed(m1).size() + packed(m2).size();
  // The offset at which the third message's text starts.
  const size_t thirdText = full.find("AREA:TEST\r");
  // A message is whole when its text ended with its NUL; one the packet cuts is not handed on,
  // and the packet is damaged at its offset.
  static const struct {
    const char* what;
    long long cut;  // bytes kept; negative: counted from the end
    int result;
    size_t messages;
  } kCases[] = {
      {"header cut", 40, kPacketDamaged, 0},
      {"header only", 58, kPacketDone, 0},
      {"terminator missing", -2, kPacketDone, 3},
      {"half the terminator missing", -1, kPacketDone, 3},
      {"NUL of the third text missing", -3, kPacketDamaged, 2},
      {"third text cut", -9, kPacketDamaged, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    // A negative cut counts from the end. For example, -3 drops both terminator bytes and the NUL
    // of the third text, which leaves that text unended.
    const size_t keep = c.cut < 0 ? full.size() - static_cast<size_t>(-c.cut) : c.cut;
    EXPECT_EQ(c.result, toss(full.substr(0, keep)));
    ASSERT_EQ(c.messages, seen_.size());
    if (c.messages == 3) {
      EXPECT_EQ(m3.text, seen_.back().text);
    }
    if (c.messages == 2) {
      // A cut message is reported at its own start, not where the bytes ran out.
      EXPECT_EQ(static_cast<long long>(third), run().toss.damageOffset);
    }
  }
  // Cut inside the third message's fixed part or names: the first two come through whole, the
  // third not at all.
  for (size_t keep : {third + 1, third + 20, third + 33, third + 34, thirdText - 2}) {
    SCOPED_TRACE(keep);
    seen_.clear();
    EXPECT_EQ(kPacketDamaged, toss(full.substr(0, keep)));
    ASSERT_EQ(2u, seen_.size());
    EXPECT_EQ("One", seen_[0].subject);
    EXPECT_EQ("Two", seen_[1].subject);
    EXPECT_EQ(m2.text, seen_[1].text);
    EXPECT_EQ(static_cast<long long>(third), run().toss.damageOffset);
  }
}

TEST_F(PkttobufTest, EmptyShortAndMissingPackets) {
  // A header followed by only the terminator is an empty but whole packet.
  EXPECT_EQ(kPacketDone, toss(header(kLink, kUs, "") + "\0\0"s));
  // Shorter than the 58-byte header: set aside as damaged.
  EXPECT_EQ(kPacketDamaged, toss("too short"));
  EXPECT_EQ(kPacketDamaged, toss(""));
  EXPECT_TRUE(seen_.empty());
  // Only a file that cannot be opened gives -1; no message is handed on for it.
  EXPECT_EQ(kPacketCannotOpen, tossPacket(run(), {(dir_ / "missing.pkt").string(), 0}));
}

TEST_F(PkttobufTest, AttributesAreFilteredInOrder) {
  static const struct {
    const char* what;
    bool fts, strip, extended, killSent;
    uint16_t in, out;
  } kCases[] = {
      {"local is always cleared", false, false, false, false, 0xFFFF, 0xFEFF},
      {"StripToFTS", true, false, false, false, 0xFFFF, 0x7413},
      {"StripAttributes", false, true, false, false, 0xFFFF, 0xFCFD},
      {"StripExtended", false, false, true, false, 0xFFFF, 0xF8FF},
      {"AddKillSent", false, false, false, true, 0x0100, 0x0080},
      {"everything", true, true, true, true, 0xFFFF, 0x7091},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    // All four switches are set in every case because Settings keeps them between cases.
    Settings& s = run().settings;
    s.StripToFTS = c.fts;
    s.StripAttributes = c.strip;
    s.StripExtended = c.extended;
    s.AddKillSent = c.killSent;
    Msg m;
    m.attr = c.in;
    ASSERT_EQ(kPacketDone, toss(packet({m})));
    ASSERT_EQ(1u, seen_.size());
    EXPECT_EQ(c.out, seen_[0].attr);
    // With no other source of extended attributes, the extended attributes equal the filtered
    // attribute word.
    EXPECT_EQ(c.out, seen_[0].extendedAttr);
  }
}

TEST_F(PkttobufTest, DatesAreRepairedOrReplaced) {
  static const struct {
    const char* what;
    std::string date;
    const char* repaired;  // nullptr: the current date and time
    bool writtenFromDate;
  } kCases[] = {
      {"normal", kDate, kDate, true},
      {"three-digit year", "05 Mar 124  06:07:08", kDate, true},
      {"year 100", "01 Jan 100  12:00:00", "01 Jan 00  12:00:00", true},
      {"empty", "", nullptr, false},
      {"not a date", "garbage", nullptr, false},
      {"clock form is normalised", "Sun Mar  3 09:05:07 2002", "03 Mar 02  09:05:06", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    // For the empty date, the 20 received bytes are its NUL, "All", a NUL, "Sysop One", a NUL and
    // the first bytes of the subject.
    Msg m;
    m.date = c.date;
    // The clock is read before and after the toss, because a replaced date may fall in either
    // second.
    const std::string before = currentDateText();
    ASSERT_EQ(kPacketDone, toss(packet({m})));
    const std::string after = currentDateText();
    ASSERT_EQ(1u, seen_.size());
    const Seen& s = seen_[0];
    // A short or long date must not shift the names: they follow the date's NUL.
    EXPECT_EQ("All", s.to);  // the names follow the date's NUL
    EXPECT_EQ("Subject", s.subject);
    if (c.repaired) {
      EXPECT_EQ(c.repaired, s.date);
    } else {
      EXPECT_TRUE(s.date == before || s.date == after) << s.date;
    }
    if (c.writtenFromDate) {
      // written is taken from the repaired date when it could be read, otherwise from the current
      // time.
      EXPECT_EQ(stampFromDateText(c.repaired), s.written);
    } else {
      EXPECT_TRUE(s.written == stampFromDateText(before) || s.written == stampFromDateText(after));
    }
    // arrived is always the time of tossing, whatever the date says.
    EXPECT_TRUE(s.arrived == stampFromDateText(before) || s.arrived == stampFromDateText(after));
    // The duplicate hash takes the 20 bytes as they came.
    EXPECT_EQ(packed(m).substr(14, 20), std::string(s.receivedDate.data(), 20));
  }
}

TEST_F(PkttobufTest, ShortDatePaddedWithNulsKeepsTheNamesInTheirPlace) {
  // Other tossers write the date as the fixed 20-byte field it is, padding a short text with
  // NULs: the names begin after the field, not after the first NUL.
  for (const std::string date : {"", "05 Mar 24", "05 Mar 24  06:07:0"}) {
    SCOPED_TRACE(date);
    seen_.clear();
    Msg first, second;
    first.date = date;
    first.padDate = true;
    second.subject = "Second";
    // The second message is read correctly only if the first ended exactly where the padded field
    // puts its names.
    ASSERT_EQ(kPacketDone, toss(packet({first, second})));
    ASSERT_EQ(2u, seen_.size());
    EXPECT_EQ("All", seen_[0].to);
    EXPECT_EQ("Sysop One", seen_[0].from);
    EXPECT_EQ("Subject", seen_[0].subject);
    EXPECT_EQ("TEST.ECHO", seen_[0].area);
    EXPECT_EQ("Second", seen_[1].subject);
    // The duplicate hash still takes the 20 bytes as they came.
    EXPECT_EQ(packed(first).substr(14, 20), std::string(seen_[0].receivedDate.data(), 20));
  }
}

TEST_F(PkttobufTest, LengthsCountTheNormalisedText) {
  Msg m;
  // A leading LF, two spaces after "AREA:" and CR LF line ends. The scanner steps over all of
  // these in the counted lengths, while body still indexes the text as received.
  m.text =
      "\nAREA:  TEST\r\n\001MSGID: 2:5020/1 abcd\r\nBody line\rSEEN-BY: 5020/1\r\001PATH: 5020/1\r";
  ASSERT_EQ(kPacketDone, toss(packet({m})));
  ASSERT_EQ(1u, seen_.size());
  const Seen& s = seen_[0];
  const uint32_t bodyAt = static_cast<uint32_t>(m.text.find("Body"));
  EXPECT_EQ(bodyAt, s.body);
  // "AREA:TEST\r" is 10 bytes. The MSGID line is 22: SOH, "MSGID:", a space, the 8-byte address, a
  // space, "abcd" and CR.
  EXPECT_EQ(10u + 22u, s.controlLength);  // "AREA:TEST\r" and the MSGID line, no LF
  EXPECT_EQ(static_cast<int32_t>(m.text.size() - bodyAt), s.bodyLength);
  EXPECT_EQ(static_cast<int32_t>(s.controlLength) + s.bodyLength, s.textLength);
  // seenByOffset minus controlLength is 10 here, the length of "Body line\r".
  EXPECT_EQ("Body line\r", s.text.substr(s.body, s.seenByOffset - s.controlLength));
  // Kludge texts keep their SOH but lose the CR, and the AREA line is stored in normalised form.
  EXPECT_EQ((std::vector<std::string>{"AREA:TEST", "\001MSGID: 2:5020/1 abcd"}), s.kludges);
}

TEST_F(PkttobufTest, ZonesOfTheMessageAreCompleted) {
  Msg plain;  // no MSGID, no INTL
  plain.text = "AREA:TEST\rText\r";
  Msg withIntl;
  // INTL gives the destination zone 3, which replaces the zone that would otherwise be filled in.
  withIntl.text = "\001INTL 3:100/2 2:5020/1\rText\r";
  ASSERT_EQ(kPacketDone, toss(packet({plain, withIntl})));
  ASSERT_EQ(2u, seen_.size());
  // With no MSGID or INTL, the missing zones are completed with zone 2, the zone of both packet
  // addresses.
  EXPECT_EQ("2:5020/1.0", formatAddress(seen_[0].origin));
  EXPECT_EQ("2:5020/2.0", formatAddress(seen_[0].messageDest));
  EXPECT_EQ("3:100/2.0", formatAddress(seen_[1].messageDest));
}

TEST_F(PkttobufTest, BackupPacketAndAutoCreateAreNoted) {
  static const struct {
    const char* what;
    const char* name;
    bool autoCreate;
    const char* config;
    bool backup, mayCreate;
  } kCases[] = {
      {"plain packet", "0000abcd.pkt", false, "", false, false},
      {"a packet named like the backup packet", "QDBackup.PKT", false, "", false, false},
      {"AutoCreate on, no link", "a.pkt", true, "", false, false},
      {"AutoCreate on, link -A", "a.pkt", true, "Link 2:5020/1 -A\r\n", false, false},
      {"AutoCreate on, plain link", "a.pkt", true, "Link 2:5020/1\r\n", false, true},
      {"AutoCreate off, link +A", "a.pkt", false, "Link 2:5020/1 +A\r\n", false, true},
      {"AutoCreate off, plain link", "a.pkt", false, "Link 2:5020/1\r\n", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    // Links are reset per case so a +A or -A link from an earlier case does not decide this one.
    testing::TestRun fresh;
    t_.run.links = fresh.run.links;
    if (*c.config) links(c.config);
    run().settings.AutoCreate = c.autoCreate;
    // The name decides backupPacket. A name differing from "qdbackup.pkt" only in letter case is
    // expected not to set it.
    ASSERT_EQ(kPacketDone, toss(packet({{}}), c.name));
    ASSERT_EQ(1u, seen_.size());
    EXPECT_EQ(c.backup, seen_[0].backupPacket);
    // Per the table, -A forbids creation under AutoCreate, +A allows it without AutoCreate, and
    // with no link it never happens.
    EXPECT_EQ(c.mayCreate, seen_[0].mayAutoCreate);
  }
}

TEST_F(PkttobufTest, SeenByIsMergedAgainstTheMessagesOwnArea) {
  AreaEntry area;
  area.tag = "TEST.ECHO";
  area.ownAddress.address = kUs;
  AddressEntry a, b;
  a.address = kLink;
  b.address = {2, 5020, 3, 0};
  area.links = {a, b};
  // area outlives every toss below, so the hook may return its address. Changing its tag or links
  // changes what the next toss sees.
  run().toss.hooks.currentArea = [&](RunState&) { return &area; };
  run().settings.DupeLookPath = true;
  Msg m;
  m.text = "AREA:TEST.ECHO\rHello\rSEEN-BY: 5020/1 2\r\001PATH: 5020/1\r";
  ASSERT_EQ(kPacketDone, toss(packet({m})));
  ASSERT_EQ(1u, seen_.size());
  // Of the two links only 2:5020/3 is put in forwardTo; the link the packet came from is left out.
  EXPECT_EQ(1u, seen_[0].forwardTo);  // 2:5020/3; the sender is left out
  EXPECT_GE(seen_[0].seenBy, 2u);
  EXPECT_GE(seen_[0].path, 1u);

  // Another area open, or an area with one link: no merge.
  seen_.clear();
  area.tag = "OTHER";
  // The open area's tag differs from the message's AREA tag, so no SEEN-BY merge is done.
  ASSERT_EQ(kPacketDone, toss(packet({m})));
  EXPECT_EQ(0u, seen_[0].seenBy);
  seen_.clear();
  area.tag = "TEST.ECHO";
  // With only one link the merge is not done either.
  area.links = {b};
  ASSERT_EQ(kPacketDone, toss(packet({m})));
  EXPECT_EQ(0u, seen_[0].seenBy);
}

TEST_F(PkttobufTest, AreaIsClosedAfterAPacketEndingWithEchomail) {
  int closed = 0;
  run().toss.hooks.closeCurrentArea = [&](RunState&) { ++closed; };
  Msg echo, netmail;
  netmail.text = "Just netmail\r";
  // The packet ends with echomail, so the area is closed once and areaTag is cleared.
  ASSERT_EQ(kPacketDone, toss(packet({netmail, echo})));
  EXPECT_EQ(1, closed);
  EXPECT_TRUE(run().messages.areaTag.empty());
  // Ending with netmail leaves the count unchanged: no close happens for that packet.
  ASSERT_EQ(kPacketDone, toss(packet({echo, netmail})));
  EXPECT_EQ(1, closed);
}

TEST_F(PkttobufTest, OddBytesNeverStopTheReader) {
  // The smallest pieces make long tails span many reads.
  run().settings.Buffers = 2048;
  const std::string head = header(kLink, kUs, "");
  static const struct {
    const char* what;
    std::string tail;
  } kCases[] = {
      {"type word and nothing else", "\x02\x00"s},
      {"fixed part only", "\x02\x00"s + std::string(32, 'x')},
      {"no NUL anywhere", "\x02\x00"s + std::string(100000, 'x')},
      {"NULs only", std::string(5000, '\0')},
      {"type words only",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "\x02\x00"s;
         return s;
       }()},
      {"date without NUL then EOF", "\x02\x00"s + std::string(12, '\0') + std::string(40, '7')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int result = toss(head + c.tail);
    // Any outcome other than done or damaged fails. Returning at all shows the reader did not
    // hang.
    EXPECT_TRUE(result == kPacketDone || result == kPacketDamaged);
  }
}

TEST_F(PkttobufTest, RandomPacketsNeverCrash) {
  // A fixed seed makes every run try the same 300 packets.
  std::mt19937 random(20240305);
  const std::string good = packet({{}, {}});
  for (int i = 0; i < 300; ++i) {
    std::string bytes = good;
    // Between 1 and 20 random bytes are overwritten, and about one packet in three is also cut to
    // a random length, possibly to nothing.
    const int flips = 1 + static_cast<int>(random() % 20);
    for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<char>(random());
    if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    run().settings.Buffers = random() % 2 ? 2048 : 16384;
    const int result = tossPacketBytes(run(), {"random.pkt", 0}, bytes);
    // A packet in memory can never give -1, so every result must be one of the four codes 0 to 3.
    EXPECT_TRUE(result >= 0 && result <= 3) << i;
  }
}

TEST_F(PkttobufTest, PacketWrittenByCrashwriteIsRead) {
  const fs::path crashwrite = "/usr/bin/crashwrite";
  // The test runs only where the external packet writer is installed.
  if (!fs::exists(crashwrite)) GTEST_SKIP() << "crashwrite is not installed";
  // A Linux program: the Win32 build under wine cannot start it.
  if (platform::pathSeparator() == '\\') GTEST_SKIP() << "crashwrite runs only on POSIX";
  // Password mode 3 means the password the program writes must match this one.
  links("Link 2:5020/1.3 ?secret @3\r\n");
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  testing::writeFileBytes(dir_ / "text.txt", "Hello world\nSecond line\n");
  const auto result = testing::runProgram({crashwrite.string(),
                                           "DIR",
                                           out.string(),
                                           "FROMNAME",
                                           "John Doe",
                                           "FROMADDR",
                                           "2:5020/1.3",
                                           "TONAME",
                                           "All",
                                           "TOADDR",
                                           "2:5020/2",
                                           "SUBJECT",
                                           "Test subject",
                                           "AREA",
                                           "TEST.ECHO",
                                           "ORIGIN",
                                           "My origin",
                                           "TEXT",
                                           (dir_ / "text.txt").string(),
                                           "PASSWORD",
                                           "secret"},
                                          dir_);
  ASSERT_EQ(0, result.status) << result.output;
  std::vector<fs::path> packets;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".pkt") packets.push_back(e.path());
  // The program must have written exactly one packet into the empty out directory.
  ASSERT_EQ(1u, packets.size());
  ASSERT_EQ(kPacketDone, tossPacket(run(), {packets[0].string(), 0}));
  EXPECT_EQ(kPacketType2Plus, run().toss.variant);
  EXPECT_EQ("2:5020/1.3", formatAddress(run().messages.packetOrigin));
  EXPECT_EQ("2:5020/2.0", formatAddress(run().toss.packetDest));
  ASSERT_EQ(1u, seen_.size());
  const Seen& s = seen_[0];
  EXPECT_EQ("John Doe", s.from);
  EXPECT_EQ("All", s.to);
  EXPECT_EQ("Test subject", s.subject);
  EXPECT_EQ("TEST.ECHO", s.area);
  EXPECT_FALSE(s.netmail);
  EXPECT_EQ("2:5020/1.3", formatAddress(s.origin));
  // The LF line ends of the input file arrive as CR.
  EXPECT_NE(std::string::npos, s.text.find("Hello world\rSecond line\r"));
  EXPECT_NE(std::string::npos, s.text.find(" * Origin: My origin (2:5020/1.3)"));
  // The date is 19 characters, the length of a conforming date text.
  EXPECT_EQ(19u, s.date.size());
}

}  // namespace
}  // namespace quendal
