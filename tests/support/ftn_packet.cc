#include "support/ftn_packet.h"

namespace quendal::testing {
namespace {

void put16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void putFixed(std::string& out, const std::string& text, size_t size) {
  std::string field = text.substr(0, size);
  field.resize(size, '\0');
  out += field;
}

std::string netNode(const TestAddress& a) {
  return std::to_string(a.net) + "/" + std::to_string(a.node);
}

}  // namespace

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
    const TestAddress& dest = m.area.empty() ? m.dest : p.dest;
    put16(out, 2);
    put16(out, m.origin.node);
    put16(out, dest.node);
    put16(out, m.origin.net);
    put16(out, dest.net);
    put16(out, m.attributes);
    put16(out, 0);  // cost
    putFixed(out, m.date, 19);
    out.push_back(0);
    for (const std::string* name : {&m.to, &m.from, &m.subject}) {
      out += *name;
      out.push_back(0);
    }
    out += messageText(p, m);
    out.push_back(0);
  }
  out.append(2, '\0');
  return out;
}

}  // namespace quendal::testing
