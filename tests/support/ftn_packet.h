// A small FTN packet writer for tests, written from the packet layout and sharing no code
// with the program's own reader: type 2+ packets with packed messages, echomail or netmail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendal::testing {

struct TestAddress {
  uint16_t zone = 2, net = 5020, node = 1, point = 0;
  std::string text() const;  // "2:5020/1" or "2:5020/1.3"
};

struct TestMessage {
  std::string area;  // empty: netmail (no AREA line, INTL/FMPT/TOPT kludges)
  TestAddress origin;
  TestAddress dest;  // netmail only; echomail goes to the packet's destination
  std::string from = "Nick Sender";
  std::string to = "All";
  std::string subject = "Hello";
  std::string date = "05 Mar 24  06:07:08";  // 19 characters, NUL added
  uint16_t attributes = 0;
  std::string msgid;  // serial of the MSGID line; none when empty
  std::string body = "Hello, world.";  // lines separated by CR; a CR is added at its end
  std::string seenBy;  // SEEN-BY line contents (net/node list); echomail default: origin
  std::string path;    // PATH line contents; echomail default: origin
};

struct TestPacket {
  TestAddress origin;
  TestAddress dest{2, 5020, 100, 0};
  std::string password;  // up to 8 characters
  std::vector<TestMessage> messages;
};

// The whole packet: 58-byte header, packed messages, the two terminating zero bytes.
std::string packetBytes(const TestPacket& packet);

// The text of one message as it is packed (AREA line, kludges, body, tear line, origin,
// SEEN-BY and PATH), without the trailing NUL.
std::string messageText(const TestPacket& packet, const TestMessage& message);

// One packed message as read back from a packet.
struct ParsedMessage {
  uint16_t origNet = 0, origNode = 0, destNet = 0, destNode = 0, attributes = 0;
  std::string date;  // the 20-byte field up to its first NUL
  std::string to, from, subject, text;
};

// A packet read back by the layout alone: its header's 2+ addresses and password and its
// messages. valid: a 58-byte header, whole messages and one terminator ending the file exactly;
// otherwise problem says what is wrong.
struct ParsedPacket {
  TestAddress origin, dest;
  std::string password;
  std::vector<ParsedMessage> messages;
  bool valid = false;
  std::string problem;
};
ParsedPacket parsePacket(const std::string& bytes);

// The lines of a message text that start with prefix (without their CR).
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix);

}  // namespace quendal::testing
