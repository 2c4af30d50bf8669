// Hostile packets through the real packet reader and tosser: lying and cut headers, fields
// without their NUL, huge names and texts, huge SEEN-BY and PATH blocks, garbage and packets
// inside packets. None may end or stall the run, every base stays sound, and every message that
// can be read is stored.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "squish/squish_test_support.h"
#include "toss/headers.h"
#include "toss/pkttobuf.h"
#include "toss/tossmsg.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;
using testing::squishMessageCount;

constexpr FtnAddress kUs{2, 5020, 100, 0};
constexpr FtnAddress kLink{2, 5020, 1, 0};
constexpr size_t kMegabyte = 1 << 20;

std::string packetHeader(const FtnAddress& origin = kLink) {
  std::array<uint8_t, PacketHeader::kSize> head{};
  encodePacketHeader(makePacketHeader(origin, kUs, "", {2024, 3, 5, 6, 7, 8, 2}), head);
  return std::string(head.begin(), head.end());
}

// The 34 fixed bytes of a packed message from the link to us.
std::string fixedPart() {
  MessageHeader h;
  h.type = kPackedMessageType;
  h.origNet = kLink.net;
  h.origNode = kLink.node;
  h.destNet = kUs.net;
  h.destNode = kUs.node;
  setDateTime(h, "05 Mar 24  06:07:08");
  std::array<uint8_t, kPackedFixedSize> bytes{};
  encodePackedHeader(h, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A packed message written field by field, each field as given and ended by a NUL: a field may
// be of any length and may itself hold NULs.
std::string rawMessage(const std::string& to, const std::string& from, const std::string& subject,
                       const std::string& text) {
  return fixedPart() + to + '\0' + from + '\0' + subject + '\0' + text + '\0';
}

std::string echoText(const std::string& serial, const std::string& tail = "") {
  return "AREA:ECHO.TAG\r\001MSGID: 2:5020/1 " + serial + "\rText of " + serial +
         "\r--- \r * Origin: here (2:5020/1)\r" + tail;
}

std::string echoMessage(const std::string& serial, const std::string& tail = "") {
  return rawMessage("All", "Nick Sender", "Hello", echoText(serial, tail));
}

const std::string kEnd(kPacketTerminator);

// Bytes that are neither NUL nor 2, so that they can start no packed message and end no field.
std::string garbage(size_t length, uint32_t seed) {
  std::string out(length, '\0');
  for (char& c : out) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(3 + (seed >> 16) % 253);
  }
  return out;
}

// A block of SEEN-BY or PATH lines with count entries, none of them ours.
std::string netNodeLines(const char* prefix, size_t count) {
  std::string out;
  std::string line;
  for (size_t i = 0; i < count; ++i) {
    const std::string entry = " " + std::to_string(1 + i / 60000) + "/" + std::to_string(i % 60000);
    if (line.size() + entry.size() > 70) {
      out += prefix + line + "\r";
      line.clear();
    }
    line += entry;
  }
  return out + prefix + line + "\r";
}

struct Arrived {
  size_t echo = 0, bad = 0, dupes = 0, netmail = 0;
  size_t total() const { return echo + bad + dupes + netmail; }
};

class HostileInputTest : public testing::SquishRunTest {
 protected:
  void SetUp() override {
    SquishRunTest::SetUp();
    installTosser(run());
  }

  void configure(uint32_t buffers) {
    areas("Duplicates 100\r\nEchoArea ECHO.TAG " + path("echo") + " 2:5020/1 2:5020/3\r\n" +
          "BadArea BAD " + path("bad") + "\r\n" + "DupeArea DUPES " + path("dupes") + "\r\n");
    openSpecialAreas(run());
    const char sep = platform::pathSeparator();
    fs::create_directories(path("netin"));
    fs::create_directories(path("netout"));
    run().areas.netmailInboundDir = path("netin") + sep;
    run().areas.netmailOutboundDir = path("netout") + sep;
    // The SEEN-BY and PATH merge and the PATH loop test run on every echomail message.
    run().settings.DupeLookPath = true;
    run().settings.Buffers = buffers;
  }

  size_t messagesIn(const std::string& base) {
    return fs::exists(path(base) + ".sqd") ? squishMessageCount(path(base)) : 0;
  }
  size_t msgFilesIn(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(path(dir)))
      if (e.path().extension() == ".msg") ++n;
    return n;
  }
  Arrived arrived() {
    closeAllAreas(run());
    return {messagesIn("echo"), messagesIn("bad"), messagesIn("dupes"),
            msgFilesIn("netin") + msgFilesIn("netout")};
  }
};

TEST_F(HostileInputTest, HostilePacketsNeverEndTheRunAndEveryReadableMessageIsStored) {
  const std::string header = packetHeader();
  const std::string nulInBody =
      rawMessage("All", "Nick Sender", "Hello",
                 echoText("00000001") + std::string("middle\0of the body\r", 20));
  PacketHeader lying = makePacketHeader(kLink, kUs, "", {2024, 3, 5, 6, 7, 8, 2});
  lying.capWord = 1;
  lying.capValid = 0x0300;  // claims 2+, but the copy does not agree
  lying.packetType = 0x7777;
  lying.origZone = 0;
  lying.origZone2 = 0;
  lying.month = 99;
  std::array<uint8_t, PacketHeader::kSize> lyingBytes{};
  encodePacketHeader(lying, lyingBytes);
  const std::string lyingHeader(lyingBytes.begin(), lyingBytes.end());
  const std::string innerPacket = header + echoMessage("000000a1") + echoMessage("000000a2") + kEnd;

  const struct Case {
    const char* what;
    std::function<std::string()> packet;
    int result;
    size_t echo, bad, dupes, netmail;
    // Bytes of text and control information of the first echo message at least (a control
    // line is stored without its CR).
    size_t textAtLeast = 0;
  } kCases[] = {
      // Shorter than its header, cut inside a message: set aside, the cut message not stored.
      {"header of 57 bytes", [&] { return header.substr(0, 57); }, kPacketDamaged, 0, 0, 0, 0},
      {"empty file", [] { return std::string(); }, kPacketDamaged, 0, 0, 0, 0},
      {"header without terminator", [&] { return header; }, kPacketDone, 0, 0, 0, 0},
      {"header that lies about variant, type, zone and date",
       [&] { return lyingHeader + echoMessage("00000001") + kEnd; }, kPacketDone, 1, 0, 0, 0},
      {"fixed part of a message cut short", [&] { return header + fixedPart().substr(0, 20); },
       kPacketDamaged, 0, 0, 0, 0},
      {"type word alone at the end", [&] { return header + echoMessage("00000001") + "\002"; },
       kPacketDamaged, 1, 0, 0, 0},
      {"fixed part and nothing after it",
       [&] { return header + echoMessage("00000001") + fixedPart(); }, kPacketDamaged, 1, 0, 0, 0},
      {"To name cut by the end of the packet",
       [&] { return header + echoMessage("00000001") + fixedPart() + "All"; }, kPacketDamaged, 1,
       0, 0, 0},
      {"subject cut by the end of the packet",
       [&] { return header + fixedPart() + "All" + '\0' + "Nick" + '\0' + "Hel"; },
       kPacketDamaged, 0, 0, 0, 0},
      {"text without NUL at the end of the packet",
       [&] {
         return header + echoMessage("00000001") +
                echoMessage("00000002").substr(0, echoMessage("00000002").size() - 1);
       },
       kPacketDamaged, 1, 0, 0, 0},
      // The ordinary ends: the terminator, or nothing after a whole message.
      {"whole message without terminator", [&] { return header + echoMessage("00000001"); },
       kPacketDone, 1, 0, 0, 0},
      {"terminator and padding", [&] { return header + echoMessage("00000001") + kEnd + kEnd; },
       kPacketDone, 1, 0, 0, 0},
      // Larger than the largest message: read past, never held, the rest of the packet tossed.
      {"text one byte above the largest message",
       [&] {
         std::string big = echoMessage("000000b1", std::string(kPackedMessageMax, 'x'));
         return header + big + echoMessage("00000001") + kEnd;
       },
       kPacketDamaged, 1, 0, 0, 0},
      {"To name above the largest message",
       [&] {
         return header +
                rawMessage(std::string(kPackedMessageMax + 1, 'T'), "Nick", "Hello",
                           echoText("000000b1")) +
                echoMessage("00000001") + kEnd;
       },
       kPacketDamaged, 1, 0, 0, 0},
      {"text above the largest message cut by the end of the packet",
       [&] {
         return header + echoMessage("00000001") +
                rawMessage("All", "Nick", "Hello", std::string(kPackedMessageMax * 5 / 2, 'x'))
                    .substr(0, kPackedMessageMax * 5 / 2);
       },
       kPacketDamaged, 1, 0, 0, 0},
      // Every field moves one on: the text ends at the NUL of the next message's type word, and
      // without its type word the next message cannot be found.
      {"To name without its NUL swallows the next field",
       [&] {
         return header + fixedPart() + "All" + "Nick Sender" + '\0' + "Hello" + '\0' +
                echoText("00000001") + '\0' + echoMessage("00000002") + kEnd;
       },
       kPacketDamaged, 0, 0, 0, 1},
      {"1 MB To name",
       [&] {
         return header +
                rawMessage(std::string(kMegabyte, 'T'), "Nick", "Hello", echoText("00000001")) +
                kEnd;
       },
       kPacketDone, 1, 0, 0, 0},
      {"1 MB From name",
       [&] {
         return header +
                rawMessage("All", std::string(kMegabyte, 'F'), "Hello", echoText("00000001")) +
                kEnd;
       },
       kPacketDone, 1, 0, 0, 0},
      {"1 MB subject",
       [&] {
         return header +
                rawMessage("All", "Nick", std::string(kMegabyte, 'S'), echoText("00000001")) + kEnd;
       },
       kPacketDone, 1, 0, 0, 0},
      {"1 MB text",
       [&] {
         return header +
                rawMessage("All", "Nick", "Hello",
                           echoText("00000001", std::string(kMegabyte, 'x') + "\r")) +
                kEnd;
       },
       kPacketDone, 1, 0, 0, 0, kMegabyte},
      {"1 MB of control lines",
       [&] {
         std::string kludges;
         while (kludges.size() < kMegabyte) kludges += "\001X-HOSTILE: 0123456789abcdef\r";
         return header +
                rawMessage("All", "Nick", "Hello",
                           "AREA:ECHO.TAG\r" + kludges + "Text of 00000001\r") +
                kEnd;
       },
       kPacketDone, 1, 0, 0, 0, kMegabyte * 9 / 10},
      {"65,535 SEEN-BY entries",
       [&] { return header + echoMessage("00000001", netNodeLines("SEEN-BY:", 65535)) + kEnd; },
       kPacketDone, 1, 0, 0, 0, 65535 * 5},
      {"65,535 PATH entries",
       [&] {
         return header +
                echoMessage("00000001", "SEEN-BY: 5020/1\r" + netNodeLines("\001PATH:", 65535)) +
                kEnd;
       },
       kPacketDone, 1, 0, 0, 0, 65535 * 5},
      {"garbage between messages",
       [&] {
         return header + garbage(5000, 1) + echoMessage("00000001") + garbage(3000, 2) +
                echoMessage("00000002") + garbage(100, 3) + kEnd;
       },
       kPacketDamaged, 2, 0, 0, 0},
      {"garbage inside garbage: a type word and a cut header inside garbage inside a text",
       [&] {
         return header + garbage(700, 4) +
                rawMessage("All", "Nick", "Hello",
                           echoText("00000001", garbage(300, 5) + "\002" + garbage(20, 6) +
                                                    fixedPart().substr(2, 10) + garbage(40, 7))) +
                garbage(900, 8) + echoMessage("00000002") + kEnd;
       },
       kPacketDamaged, 2, 0, 0, 0},
      // The inner header ends the outer text at its first NUL; the inner messages are found
      // again, and two pieces of the inner header read as netmail.
      {"a packet inside a packet's text",
       [&] { return header + echoMessage("00000001", innerPacket) + kEnd; }, kPacketDamaged, 3, 0,
       0, 2},
      {"NULs in the middle of the body",
       [&] { return header + nulInBody + echoMessage("00000002") + kEnd; }, kPacketDamaged, 2, 0, 0,
       0},
      // Each 12 words are a well-formed packed message: type, six words, then date, names,
      // subject and text of one byte each; the last 10 words are a message the packet cuts.
      {"nothing but type words",
       [&] {
         std::string words;
         for (int i = 0; i < 1210; ++i) words += std::string("\002\000", 2);
         return header + words;
       },
       kPacketDamaged, 0, 0, 0, 100},
  };

  for (const uint32_t buffers : {2048u, 16384u}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + ", Buffers " + std::to_string(buffers));
      SetUp();
      configure(buffers);
      const std::string bytes = c.packet();
      const auto start = std::chrono::steady_clock::now();
      std::optional<int> ended;
      int result = -9;
      ended = testing::exitStatusOf([&] {
        result = tossPacketBytes(run(), {path("0000abcd.pkt"), 0}, bytes);
      });
      EXPECT_FALSE(ended.has_value()) << "the run ended with " << *ended;
      EXPECT_EQ(c.result, result);
      const Arrived got = arrived();
      EXPECT_EQ(c.echo, got.echo);
      EXPECT_EQ(c.bad, got.bad);
      EXPECT_EQ(c.dupes, got.dupes);
      EXPECT_EQ(c.netmail, got.netmail);
      if (got.echo > 0) {
        // What arrived is the message sent, whole, and not a piece of garbage.
        const testing::SquishBaseCheck base = testing::checkSquishBase(path("echo"));
        ASSERT_FALSE(base.messages.empty());
        const testing::SquishTestMessage& first = base.messages.front();
        EXPECT_NE(std::string::npos, first.text.find("Text of 0000000")) << c.what;
        EXPECT_GE(first.text.size() + first.control.size(), c.textAtLeast);
      }
      // A message is never held beyond the largest one: the read buffer stays a small multiple.
      EXPECT_LE(run().toss.readBuffer.capacity(), 2 * kPackedMessageMax + 4 * 65536);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      // TearDown, or the next SetUp, runs the validator over every base.
    }
  }
}

}  // namespace
}  // namespace quendal
