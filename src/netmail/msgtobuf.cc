// The *.MSG netmail reader: one stored message into netmailMessage, and whether to export it.
#include "netmail/msgtobuf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>

#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "message/kludges.h"
#include "netmail/buftomsg.h"

namespace quendal {
namespace {

// Bits of extendedAttr that keep a message here: crash, received, sent, file attached, orphan,
// hold, direct, file request, update request and immediate.
constexpr uint32_t kNoExportMask = 0x18E5E;
// The text length is a signed 32-bit number in the message model.
constexpr size_t kMaxText = std::numeric_limits<int32_t>::max() - 1;
constexpr size_t kReadChunk = 65536;

// A name field up to its NUL, at most the field size minus one characters (35 or 71): a field
// without NUL is damaged, and its last byte is no part of any name we could write back.
template <size_t N>
std::string_view fieldText(const std::array<char, N>& field) {
  const size_t n = std::find(field.begin(), field.end() - 1, '\0') - field.begin();
  return std::string_view(field.data(), n);
}

bool isOurAddress(const RunState& run, const FtnAddress& a) {
  return std::any_of(run.settings.addresses.begin(), run.settings.addresses.end(),
                     [&](const AddressEntry& e) { return e.address == a; });
}

// Anything but blanks, tabs and line ends.
bool hasText(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// Clears netmailMessage before a new file is taken.
void clearMessage(RunState& run) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.netmailMessage;
  clearHeader(m.header);
  freeMessage(w, MessageInstance::kNetmail);
  m.text.clear();
  m.textLength = m.bodyLength = m.seenByOffset = 0;
  m.controlLength = m.controlCount = 0;
  m.magic = 0;
  m.receivedDate.fill(0);
  w.extendedAttr = 0;
}

// Fills netmailMessage from the decoded header and the text already in its text buffer (cut at
// its NUL) and returns the export decision.
MsgReadResult takeMessage(RunState& run, const MsgFileHeader& in) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.netmailMessage;
  MessageHeader& h = m.header;

  h.type = 2;
  h.fromName.assign(fieldText(in.from));
  h.toName.assign(fieldText(in.to));
  h.subject.assign(fieldText(in.subject));
  std::string date(fieldText(in.date));
  date.resize(std::max<size_t>(date.size(), 19), ' ');
  setDateTime(h, date);
  std::copy(in.date.begin(), in.date.end(), m.receivedDate.begin());
  h.origNode = in.origNode;
  h.origNet = in.origNet;
  h.destNode = in.destNode;
  h.destNet = in.destNet;
  h.cost = in.cost;
  h.attr = in.attr;
  h.written = in.dateWritten;
  h.arrived = in.dateArrived;
  w.extendedAttr = in.attr;
  copyNames(w, h);

  // INTL, FMPT, TOPT and MSGID give zones and points, FLAGS the bits above the attribute word.
  scanControlLines(run, m.text, MessageInstance::kNetmail);
  h.body = std::min<uint32_t>(w.controlEnd, static_cast<uint32_t>(m.text.size()));
  m.textLength = static_cast<int32_t>(m.text.size());
  m.bodyLength = m.textLength - static_cast<int32_t>(h.body);
  m.seenByOffset = m.textLength;
  const bool withText = hasText(std::string_view(m.text).substr(h.body));

  if (h.origZone == 0 && !run.settings.addresses.empty())
    h.origZone = run.settings.addresses.front().address.zone;
  if (h.destZone == 0) h.destZone = h.origZone;

  const FtnAddress dest{h.destZone, h.destNet, h.destNode, h.destPoint};
  if (isOurAddress(run, dest) || !withText || (w.extendedAttr & kNoExportMask) != 0)
    return kMsgNotForExport;
  return (h.attr & kAttrKillSent) ? kMsgExportAndDelete : kMsgExport;
}

void logShort(RunState& run, const std::string& name, size_t length) {
  logf(run, 1, "??? Message file %s is too short: %llu bytes", name.c_str(),
       static_cast<unsigned long long>(length));
}

void logLong(RunState& run, const std::string& name) {
  logf(run, 1, "??? Message file %s is too long: over %llu bytes of text", name.c_str(),
       static_cast<unsigned long long>(kMaxText));
}

}  // namespace

MsgReadResult readMsgBytes(RunState& run, std::string_view bytes, const std::string& name) {
  clearMessage(run);
  if (bytes.size() < MsgFileHeader::kSize) {
    logShort(run, name, bytes.size());
    return kMsgNotForExport;
  }
  std::array<uint8_t, MsgFileHeader::kSize> headerBytes;
  std::copy_n(bytes.begin(), MsgFileHeader::kSize, headerBytes.begin());
  MsgFileHeader header;
  decodeMsgHeader(headerBytes, header);
  std::string_view text = bytes.substr(MsgFileHeader::kSize);
  text = text.substr(0, text.find('\0'));
  if (text.size() > kMaxText) {
    logLong(run, name);
    return kMsgNotForExport;
  }
  run.messages.netmailMessage.text.assign(text);
  return takeMessage(run, header);
}

MsgReadResult readMsgFile(RunState& run, const std::string& path) {
  clearMessage(run);
  FileHandle file = openWait(run, path, OpenMode::kReadMustExist);
  std::array<uint8_t, MsgFileHeader::kSize> headerBytes{};
  const size_t got = checkedRead(run, file, headerBytes.data(), headerBytes.size());
  if (got < headerBytes.size()) {
    checkedClose(run, file);
    logShort(run, path, got);
    return kMsgNotForExport;
  }
  MsgFileHeader header;
  decodeMsgHeader(headerBytes, header);

  // The text runs to its NUL or to the end of the file; it is read whole, however long.
  std::string& text = run.messages.netmailMessage.text;
  for (;;) {
    const size_t old = text.size();
    if (old > kMaxText) {
      checkedClose(run, file);
      text.clear();
      logLong(run, path);
      return kMsgNotForExport;
    }
    text.resize(old + kReadChunk);
    const size_t n = checkedRead(run, file, text.data() + old, kReadChunk);
    text.resize(old + n);
    const size_t nul = text.find('\0', old);
    if (nul != std::string::npos) {
      text.resize(nul);
      break;
    }
    if (n == 0) break;
  }
  checkedClose(run, file);
  if (text.size() > kMaxText) {
    text.clear();
    logLong(run, path);
    return kMsgNotForExport;
  }
  return takeMessage(run, header);
}

}  // namespace quendal
