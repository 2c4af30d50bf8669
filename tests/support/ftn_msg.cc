/*
 * Builds and reads *.MSG netmail files byte by byte at fixed offsets. msgFileBytes starts from 190
 * zero bytes, writes NUL-terminated text fields and little-endian 16-bit words into them, then
 * appends the INTL, FMPT, TOPT and MSGID kludges, the body with its CR, and one NUL. parseMsgFile
 * reads the same offsets back and takes the text up to its first NUL. The two functions share only
 * this offset table, so a test can build a file, or check one the program wrote, without the
 * program's code. Header words that neither function names stay zero.
 */
#include "support/ftn_msg.h"

#include <algorithm>

namespace quendal::testing {
namespace {

void put16(std::string& out, size_t at, unsigned value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

unsigned get16(const std::string& in, size_t at) {
  return static_cast<unsigned char>(in[at]) | static_cast<unsigned char>(in[at + 1]) << 8;
}

void putText(std::string& out, size_t at, const std::string& text, size_t size) {
  // At most size - 1 characters are written, so the field's last byte keeps its NUL; a
  // 40-character name in a 36-byte field keeps 35 characters. Both replace arguments have the same
  // length, so the string's size never changes.
  out.replace(at, std::min(text.size(), size - 1), text.substr(0, size - 1));
}

std::string field(const std::string& in, size_t at, size_t size) {
  const std::string raw = in.substr(at, size);
  // A field with no NUL comes back whole, for example all 36 bytes of a full From field.
  return raw.substr(0, raw.find('\0'));
}

}  // namespace

std::string msgFileBytes(const TestMessage& m) {
  std::string out(190, '\0');
  putText(out, 0, m.from, 36);
  putText(out, 36, m.to, 36);
  putText(out, 72, m.subject, 72);
  putText(out, 144, m.date, 20);
  put16(out, 166, m.dest.node);
  put16(out, 168, m.origin.node);
  put16(out, 172, m.origin.net);
  put16(out, 174, m.dest.net);
  put16(out, 186, m.attributes);
  const auto zoneNetNode = [](const TestAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
  };
  out += "\001INTL " + zoneNetNode(m.dest) + " " + zoneNetNode(m.origin) + "\r";
  if (m.origin.point != 0) out += "\001FMPT " + std::to_string(m.origin.point) + "\r";
  if (m.dest.point != 0) out += "\001TOPT " + std::to_string(m.dest.point) + "\r";
  if (!m.msgid.empty()) out += "\001MSGID: " + m.origin.text() + " " + m.msgid + "\r";
  out += m.body + "\r";
  out += '\0';
  return out;
}

ParsedMsgFile parseMsgFile(const std::string& in) {
  ParsedMsgFile p;
  // A file shorter than the header leaves valid false and every field empty or zero.
  if (in.size() < 190) return p;
  p.from = field(in, 0, 36);
  p.to = field(in, 36, 36);
  p.subject = field(in, 72, 72);
  p.date = field(in, 144, 20);
  p.destNode = static_cast<uint16_t>(get16(in, 166));
  p.origNode = static_cast<uint16_t>(get16(in, 168));
  p.origNet = static_cast<uint16_t>(get16(in, 172));
  p.destNet = static_cast<uint16_t>(get16(in, 174));
  p.attributes = static_cast<uint16_t>(get16(in, 186));
  const std::string text = in.substr(190);
  // The text stops at its first NUL, so the kludges and body come back without the terminator.
  p.text = text.substr(0, text.find('\0'));
  p.valid = true;
  return p;
}

}  // namespace quendal::testing
