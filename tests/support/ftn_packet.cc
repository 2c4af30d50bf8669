/*
 * Writes and reads type 2+ FTN packets for tests. packetBytes lays out the 58-byte header with a
 * fixed date and capability words, then writes one packed-message record per TestMessage, whose
 * text comes from messageText, and ends with two zero bytes. parsePacket walks the same layout
 * back and stops at the first inconsistency, which it records in problem. Echomail records take
 * their destination net and node from the packet header, and netmail records take them from the
 * message. TestAddress::text and linesStarting let tests compare addresses and pick kludge lines
 * out of a parsed text.
 */
#include "support/ftn_packet.h"

#include <algorithm>

namespace quendal::testing {
namespace {

void put16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void putFixed(std::string& out, const std::string& text, size_t size) {
  // The text is cut to size and then padded with NULs, so a text of exactly size bytes leaves no
  // NUL in the field.
  std::string field = text.substr(0, size);
  field.resize(size, '\0');
  out += field;
}

std::string netNode(const TestAddress& a) {
  return std::to_string(a.net) + "/" + std::to_string(a.node);
}

unsigned get16(const std::string& in, size_t at) {
  return static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8;
}

}  // namespace

ParsedPacket parsePacket(const std::string& in) {
  ParsedPacket p;
  // 58 is the fixed header length written by packetBytes.
  if (in.size() < 58) {
    p.problem = "shorter than a packet header";
    return p;
  }
  // Each address is built as zone, net, node, point: the zone comes from the first zone copy at
  // offset 34, and the point from offset 50, the 2+ extension.
  p.origin = {static_cast<uint16_t>(get16(in, 34)), static_cast<uint16_t>(get16(in, 20)),
              static_cast<uint16_t>(get16(in, 0)), static_cast<uint16_t>(get16(in, 50))};
  p.dest = {static_cast<uint16_t>(get16(in, 36)), static_cast<uint16_t>(get16(in, 22)),
            static_cast<uint16_t>(get16(in, 2)), static_cast<uint16_t>(get16(in, 52))};
  p.password = in.substr(26, 8);
  // The password runs up to its first NUL, or all 8 bytes when there is none.
  p.password.resize(p.password.find('\0') == std::string::npos ? 8 : p.password.find('\0'));
  size_t at = 58;
  for (;;) {
    if (at + 2 > in.size()) {
      p.problem = "no terminator at offset " + std::to_string(at);
      return p;
    }
    const unsigned type = get16(in, at);
    // A zero word is the terminator, and the packet counts as valid only when those two bytes end
    // the file.
    if (type == 0) {
      p.valid = at + 2 == in.size();
      if (!p.valid) p.problem = "bytes after the terminator at offset " + std::to_string(at);
      return p;
    }
    // 34 bytes are the type word, six words (addresses, attributes, cost) and the 20-byte date,
    // which together must fit before the strings are read.
    if (type != 2 || at + 34 > in.size()) {
      p.problem = "no packed message at offset " + std::to_string(at);
      return p;
    }
    ParsedMessage m;
    m.origNode = static_cast<uint16_t>(get16(in, at + 2));
    m.destNode = static_cast<uint16_t>(get16(in, at + 4));
    m.origNet = static_cast<uint16_t>(get16(in, at + 6));
    m.destNet = static_cast<uint16_t>(get16(in, at + 8));
    m.attributes = static_cast<uint16_t>(get16(in, at + 10));
    m.date = in.substr(at + 14, 20);
    m.date.resize(std::min(m.date.find('\0'), m.date.size()));
    size_t q = at + 34;
    // Four NUL-terminated strings follow in the order to, from, subject, text; a missing NUL
    // anywhere makes the message torn.
    for (std::string* field : {&m.to, &m.from, &m.subject, &m.text}) {
      const size_t nul = in.find('\0', q);
      if (nul == std::string::npos) {
        p.problem = "torn message at offset " + std::to_string(at);
        return p;
      }
      field->assign(in, q, nul - q);
      q = nul + 1;
    }
    p.messages.push_back(std::move(m));
    // The next record starts right after the text's NUL.
    at = q;
  }
}

std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // Lines are split on CR only, and a last line without a CR still counts. rfind(prefix, 0) == 0
    // is a starts-with test.
    size_t end = text.find('\r', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string TestAddress::text() const {
  std::string s = std::to_string(zone) + ":" + netNode(*this);
  if (point != 0) s += "." + std::to_string(point);
  return s;
}

std::string messageText(const TestPacket& packet, const TestMessage& m) {
  std::string text;
  if (!m.area.empty()) {
    text += "AREA:" + m.area + "\r";
  } else {
    text += "\001INTL " + std::to_string(m.dest.zone) + ":" + netNode(m.dest) + " " +
            std::to_string(m.origin.zone) + ":" + netNode(m.origin) + "\r";
    if (m.origin.point != 0) text += "\001FMPT " + std::to_string(m.origin.point) + "\r";
    if (m.dest.point != 0) text += "\001TOPT " + std::to_string(m.dest.point) + "\r";
  }
  if (!m.msgid.empty()) text += "\001MSGID: " + m.origin.text() + " " + m.msgid + "\r";
  text += m.body + "\r";
  // Netmail ends after the body. Echomail adds a tear line, an origin line, SEEN-BY and PATH.
  if (m.area.empty()) return text;
  text += "--- test\r * Origin: A test system (" + m.origin.text() + ")\r";
  const std::string seenBy =
      m.seenBy.empty() ? netNode(m.origin) + " " + std::to_string(packet.dest.node) : m.seenBy;
  text += "SEEN-BY: " + seenBy + "\r";
  text += "\001PATH: " + (m.path.empty() ? netNode(m.origin) : m.path) + "\r";
  return text;
}

std::string packetBytes(const TestPacket& p) {
  std::string out;
  put16(out, p.origin.node);
  put16(out, p.dest.node);
  // The month is 0-based, so 2024, 2, 5 is 5 March, matching TestMessage's default date "05 Mar 24
  // 06:07:08".
  put16(out, 2024);  // year, month (0-based), day, hour, minute, second
  put16(out, 2);
  put16(out, 5);
  put16(out, 6);
  put16(out, 7);
  put16(out, 8);
  put16(out, 0);  // baud
  put16(out, 2);  // packet version
  put16(out, p.origin.net);
  put16(out, p.dest.net);
  out.push_back(0);  // product code low
  out.push_back(1);  // revision major
  putFixed(out, p.password, 8);
  put16(out, p.origin.zone);
  put16(out, p.dest.zone);
  put16(out, 0);       // auxiliary net
  put16(out, 0x0100);  // capability word, byte-swapped copy
  out.push_back(0);    // product code high
  out.push_back(0);    // revision minor
  put16(out, 0x0001);  // capability word
  put16(out, p.origin.zone);
  put16(out, p.dest.zone);
  put16(out, p.origin.point);
  put16(out, p.dest.point);
  out.append(4, '\0');  // product data
  for (const TestMessage& m : p.messages) {
    // Echomail is addressed to the packet's destination, so the message's own dest is used for
    // netmail only.
    const TestAddress& dest = m.area.empty() ? m.dest : p.dest;
    put16(out, 2);
    put16(out, m.origin.node);
    put16(out, dest.node);
    put16(out, m.origin.net);
    put16(out, dest.net);
    put16(out, m.attributes);
    put16(out, 0);  // cost
    // The date is padded or cut to 19 bytes, and the NUL pushed next makes the 20-byte field.
    putFixed(out, m.date, 19);
    out.push_back(0);
    for (const std::string* name : {&m.to, &m.from, &m.subject}) {
      out += *name;
      out.push_back(0);
    }
    out += messageText(p, m);
    out.push_back(0);
  }
  // These are the two terminating zero bytes that parsePacket requires to end the file exactly.
  out.append(2, '\0');
  return out;
}

}  // namespace quendal::testing
