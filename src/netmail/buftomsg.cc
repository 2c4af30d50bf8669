// The *.MSG netmail writer: the 190-byte stored-message header and new numbered *.MSG files
// written from netmailMessage.
#include "netmail/buftomsg.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/areas.h"
#include "config/links.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "message/kludges.h"

namespace quendal {
namespace {

// Header offsets; the last field must end at MsgFileHeader::kSize.
constexpr size_t kFromAt = 0, kToAt = 36, kSubjectAt = MsgFileHeader::kSubjectOffset,
                 kDateAt = 144, kTimesReadAt = 164, kDestNodeAt = 166, kOrigNodeAt = 168, kCostAt = 170, kOrigNetAt = 172,
                 kDestNetAt = 174, kDateWrittenAt = 176, kDateArrivedAt = 180, kReplyToAt = 184,
                 kAttrAt = MsgFileHeader::kAttrOffset, kNextReplyAt = 188;
static_assert(kFromAt + MsgFileHeader::kNameSize == kToAt);
static_assert(kToAt + MsgFileHeader::kNameSize == kSubjectAt);
static_assert(kSubjectAt + MsgFileHeader::kSubjectSize == kDateAt);
static_assert(kDateAt + MsgFileHeader::kDateSize == kTimesReadAt);
static_assert(kDateWrittenAt + 4 == kDateArrivedAt && kDateArrivedAt + 4 == kReplyToAt);
static_assert(kNextReplyAt + 2 == MsgFileHeader::kSize);

// Bytes counted per stored message in the area statistics besides its text.
constexpr uint32_t kStatisticOverhead = 265;

// Stores text in a field, cut to the field size minus one so that a NUL always ends it.
template <size_t N>
void setField(std::array<char, N>& field, std::string_view text) {
  field.fill(0);
  const size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), n, field.begin());
}

bool isOurAddress(const RunState& run, const FtnAddress& a) {
  return std::any_of(run.settings.addresses.begin(), run.settings.addresses.end(),
                     [&](const AddressEntry& e) { return e.address == a; });
}

// The index entry of a netmail area tag (same length, letter case ignored); nullptr when the tag
// is empty or names no area.
AreaIndexEntry* findIndexEntry(RunState& run, std::string_view tag) {
  if (tag.empty()) return nullptr;
  for (uint32_t i = 0; i < run.areas.areaCount; ++i) {
    AreaIndexEntry& entry = areaIndexAt(run.areas, i);
    if (sameTextNoCase(entry.tag, tag)) return &entry;
  }
  return nullptr;
}

// The duplicate-ring size of the area of an index entry, from its record in the .cfa file.
uint32_t ringSizeOf(RunState& run, const AreaIndexEntry& entry) {
  if (!run.cfa.isOpen()) return 0;
  return readAreaRecord(run, entry.recordOffset).ringSize;
}

// Appends printf-formatted text to out.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out.append(buffer, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buffer) - 1)));
}

// The control lines a message made here starts with.
std::string newControlLines(RunState& run, const MessageHeader& h, uint16_t origPoint, MsgKind kind,
                            const MsgWriteOptions& options) {
  char serial[9] = {};
  toHex8(static_cast<uint32_t>(platform::unixNow() + run.msgidCounter), serial);
  ++run.msgidCounter;
  std::string lines;
  appendf(lines, "\001MSGID: %u:%u/%u.%u %s\r", h.origZone, h.origNet, h.origNode, origPoint,
          serial);
  if (run.settings.ForceINTL || h.origZone != h.destZone)
    appendf(lines, "\001INTL %u:%u/%u %u:%u/%u\r", h.destZone, h.destNet, h.destNode, h.origZone,
            h.origNet, h.origNode);
  if (origPoint != 0) appendf(lines, "\001FMPT %u\r", origPoint);
  if (h.destPoint != 0) appendf(lines, "\001TOPT %u\r", h.destPoint);
  if (kind == kMsgGenerated && options.directReply) lines += "\001FLAGS DIR\r";
  return lines;
}

// The message's own control lines, each ended by CR. A point-stripped message loses the point
// of its MSGID address and its FMPT line.
void appendOwnControlLines(const KludgeChain& kludges, bool stripped, std::string& out) {
  for (const KludgeNode node : kludges) {
    if (stripped && controlLineKind(node.text) == kControlFmpt) continue;
    const std::string line = stripped && controlLineKind(node.text) == kControlMsgid
                                 ? stripMsgidPoint(node.text)
                                 : std::string(node.text);
    out += line;
    if (line.empty() || line.back() != '\r') out += '\r';
  }
}

// The number the next message of directory takes: the directory is scanned for its highest
// number once per run; later messages count on from the last one written. Numbers whose file
// exists (another program wrote it meanwhile) are passed over.
uint64_t nextFreeNumber(RunState& run, const std::string& directory) {
  auto& next = run.messages.nextMsgNumbers;
  const auto known = next.find(directory);
  uint64_t number = known != next.end() ? known->second : nextMsgNumber(directory);
  while (platform::fileExists(directory + std::to_string(number) + ".msg")) ++number;
  return number;
}

// Gives image the next free number of directory. It is written whole under a temporary name
// first and then published under its number, which never replaces a file: a *.MSG file exists
// only with all its bytes, and no message is ever overwritten.
std::string publishNumbered(RunState& run, const std::string& directory, std::string_view image) {
  const std::string temporary = directory + "quendal.$$m";
  platform::deleteFile(temporary);
  {
    FileHandle file = openCreate(run, temporary, platform::Share::kSharedRead);
    if (checkedWrite(run, file, image.data(), image.size()) != static_cast<long long>(image.size()))
      fatalExit(run, Reason::kReadWrite);
    checkedClose(run, file);
  }
  for (uint64_t number = nextFreeNumber(run, directory);; ++number) {
    const std::string path = directory + std::to_string(number) + ".msg";
    if (platform::publishNew(temporary, path)) {
      run.messages.nextMsgNumbers[directory] = number + 1;
      return path;
    }
    // Taken meanwhile: the next number. A name that is free and still refused is an error.
    if (!platform::fileExists(path)) fatalExitFor(run, Reason::kOpenCreate, path);
  }
}

// The directory netmail to dest is written to, with its separator; empty when none is configured.
std::string directoryFor(const RunState& run, const FtnAddress& dest) {
  std::string directory =
      isOurAddress(run, dest) ? run.areas.netmailInboundDir : run.areas.netmailOutboundDir;
  if (!directory.empty()) addSeparator(directory);
  return directory;
}

}  // namespace

void encodeMsgHeader(const MsgFileHeader& h, std::span<uint8_t, MsgFileHeader::kSize> out) {
  uint8_t* p = out.data();
  putChars(p + kFromAt, h.from);
  putChars(p + kToAt, h.to);
  putChars(p + kSubjectAt, h.subject);
  putChars(p + kDateAt, h.date);
  putU16(p + kTimesReadAt, h.timesRead);
  putU16(p + kDestNodeAt, h.destNode);
  putU16(p + kOrigNodeAt, h.origNode);
  putU16(p + kCostAt, h.cost);
  putU16(p + kOrigNetAt, h.origNet);
  putU16(p + kDestNetAt, h.destNet);
  putU32(p + kDateWrittenAt, h.dateWritten);
  putU32(p + kDateArrivedAt, h.dateArrived);
  putU16(p + kReplyToAt, h.replyTo);
  putU16(p + kAttrAt, h.attr);
  putU16(p + kNextReplyAt, h.nextReply);
}

void decodeMsgHeader(std::span<const uint8_t, MsgFileHeader::kSize> in, MsgFileHeader& h) {
  const uint8_t* p = in.data();
  getChars(p + kFromAt, h.from);
  getChars(p + kToAt, h.to);
  getChars(p + kSubjectAt, h.subject);
  getChars(p + kDateAt, h.date);
  h.timesRead = getU16(p + kTimesReadAt);
  h.destNode = getU16(p + kDestNodeAt);
  h.origNode = getU16(p + kOrigNodeAt);
  h.cost = getU16(p + kCostAt);
  h.origNet = getU16(p + kOrigNetAt);
  h.destNet = getU16(p + kDestNetAt);
  h.dateWritten = getU32(p + kDateWrittenAt);
  h.dateArrived = getU32(p + kDateArrivedAt);
  h.replyTo = getU16(p + kReplyToAt);
  h.attr = getU16(p + kAttrAt);
  h.nextReply = getU16(p + kNextReplyAt);
}

std::string plannedMsgPath(RunState& run) {
  const MessageHeader& h = run.messages.netmailMessage.header;
  const std::string directory = directoryFor(run, {h.destZone, h.destNet, h.destNode, h.destPoint});
  if (directory.empty()) return {};
  return directory + std::to_string(nextFreeNumber(run, directory)) + ".msg";
}

std::optional<uint64_t> msgFileNumber(std::string_view name) {
  // More digits than this are no number we could ever reach by counting up.
  constexpr size_t kMaxDigits = 18;
  if (name.size() < 5 || !isEqualNoCase(name.substr(name.size() - 4), ".msg")) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - 4);
  if (digits.size() > kMaxDigits || !std::all_of(digits.begin(), digits.end(), isDigit))
    return std::nullopt;
  uint64_t number = 0;
  for (char c : digits) number = number * 10 + static_cast<uint64_t>(c - '0');
  return number;
}

std::vector<NumberedMsgFile> numberedMsgFiles(const std::string& directory) {
  std::vector<NumberedMsgFile> files;
  platform::FindEntry entry;
  for (int rc = platform::findFirst(directory + "*", entry); rc == 0;
       rc = platform::findNext(entry))
    if (const std::optional<uint64_t> number = msgFileNumber(entry.name))
      files.push_back({*number, entry.name, entry.attribute});
  platform::findClose(entry);
  std::sort(files.begin(), files.end(), [](const NumberedMsgFile& a, const NumberedMsgFile& b) {
    return a.number < b.number;
  });
  return files;
}

uint64_t nextMsgNumber(const std::string& directory) {
  // Every name is looked at: the file system may keep "*.MSG" apart from "*.msg".
  std::string pattern = directory;
  addSeparator(pattern);
  pattern += "*";
  uint64_t highest = 0;
  platform::FindEntry entry;
  for (int rc = platform::findFirst(pattern, entry); rc == 0; rc = platform::findNext(entry))
    if (const std::optional<uint64_t> number = msgFileNumber(entry.name))
      highest = std::max(highest, *number);
  platform::findClose(entry);
  return highest + 1;
}

std::string writeGeneratedNetmail(RunState& run, MessageHeader header, std::string text,
                                  const MsgWriteOptions& options) {
  MessageWork& w = run.messages;
  freeMessage(w, MessageInstance::kNetmail);
  MessageBuffer& m = w.netmailMessage;
  m.header = std::move(header);
  m.text = std::move(text);
  m.textLength = static_cast<int32_t>(m.text.size());
  m.bodyLength = m.textLength;
  m.header.body = 0;
  const std::string path = writeMsgFile(run, kMsgGenerated, options);
  freeMessage(w, MessageInstance::kNetmail);
  return path;
}

std::string stripMsgidPoint(std::string_view line) {
  const std::string_view prefix = controlLineTable[kControlMsgid];
  std::string out(line);
  if (!line.starts_with(prefix)) return out;
  // Only the address word counts: a dot of a domain or of the serial is no point.
  size_t start = prefix.size();
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '@' &&
         line[end] != '\r')
    ++end;
  const size_t slash = line.find('/', start);
  if (slash == std::string_view::npos || slash >= end) return out;
  const size_t dot = line.find('.', slash);
  if (dot == std::string_view::npos || dot >= end) return out;
  size_t digitsEnd = dot + 1;
  while (digitsEnd < end && isDigit(line[digitsEnd])) ++digitsEnd;
  if (digitsEnd == dot + 1) return out;
  // A count and a character rather than "0": g++ 12 -O3 warns falsely (-Wrestrict) on that.
  out.replace(dot + 1, digitsEnd - dot - 1, 1, '0');
  return out;
}

void stripOriginPoint(std::string& body) {
  // The origin line is the last one that says so; a quoted one higher up is left alone.
  const size_t origin = body.rfind(" * Origin");
  if (origin == std::string::npos) return;
  size_t lineEnd = body.find_first_of("\r\n", origin);
  if (lineEnd == std::string::npos) lineEnd = body.size();
  const size_t open = body.rfind('(', lineEnd);
  if (open == std::string::npos || open < origin) return;
  const size_t close = body.find(')', open);
  if (close == std::string::npos || close > lineEnd) return;
  const size_t slash = body.find('/', open);
  if (slash == std::string::npos || slash > close) return;
  const size_t dot = body.find('.', slash);
  if (dot == std::string::npos || dot > close) return;
  size_t digitsEnd = dot + 1;
  while (digitsEnd < close && isDigit(body[digitsEnd])) ++digitsEnd;
  const size_t digits = digitsEnd - dot - 1;
  if (digits == 0) return;
  // A count and a character rather than "0": g++ 12 -O3 warns falsely (-Wrestrict) on that.
  body.replace(dot + 1, digits, 1, '0');
  body.insert(lineEnd - (digits - 1), digits - 1, ' ');
}

std::string writeMsgFile(RunState& run, MsgKind kind, const MsgWriteOptions& options) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.netmailMessage;
  MessageHeader& h = m.header;

  const FtnAddress dest{h.destZone, h.destNet, h.destNode, h.destPoint};
  const bool toUs = isOurAddress(run, dest);
  if (toUs) h.attr &= static_cast<uint16_t>(~kAttrInTransit);
  const std::string directory = directoryFor(run, dest);
  if (directory.empty()) {
    // Without a NetArea there is nowhere to put the message; ending the run keeps the packet
    // it came from, where writing it anywhere else would lose it.
    logf(run, 1, "??? No netmail area for netmail to %u:%u/%u.%u", dest.zone, dest.net, dest.node,
         dest.point);
    fatalExitFor(run, Reason::kOpenCreate, "1.msg");
  }
  const std::string areaTag = toUs ? run.settings.NetMailInbound : run.settings.NetMailOutbound;

  if (kind == kMsgFromPacket && run.settings.CarbonFromNetMail && w.hooks.carbonNetmail) {
    const AreaIndexEntry* entry = findIndexEntry(run, areaTag);
    if (entry != nullptr && w.hooks.carbonNetmail(run, std::string(entry->tag))) return {};
  }

  // Looked up again: carbon copies may create areas, which moves the index entries.
  AreaIndexEntry* entry = findIndexEntry(run, areaTag);
  if (kind == kMsgFromPacket && run.settings.NetMailDupes && entry != nullptr) {
    const uint32_t ringSize = ringSizeOf(run, *entry);
    if (ringSize != 0 && checkNetmailDupe(run, directory, ringSize) == 1) {
      if (!run.settings.KillDupes && w.hooks.netmailToDupeArea) {
        w.hooks.netmailToDupeArea(run);
        entry = findIndexEntry(run, areaTag);
      }
      ++run.totals.dupes;
      if (run.totals.tossed > 0) --run.totals.tossed;
      if (entry != nullptr) ++entry->dupeCount;
      return {};
    }
  }
  if (entry != nullptr) {
    ++entry->tossCount;
    if (run.settings.TossStatistic)
      entry->tossBytes += static_cast<uint32_t>(std::max(0, m.textLength)) + kStatisticOverhead;
  }

  // The body must lie within the text; anything else is a fault of the caller.
  const size_t textSize = m.text.size();
  if (m.bodyLength < 0 || h.body > textSize ||
      static_cast<size_t>(m.bodyLength) > textSize - h.body)
    fatalExit(run, Reason::kEmergency);

  MsgFileHeader out;
  setField(out.from, h.fromName);
  setField(out.to, h.toName);
  setField(out.subject, h.subject);
  const std::string_view date = dateTimeText(h);
  setField(out.date, date.empty() ? currentDateText() : std::string(date));
  out.destNode = h.destNode;
  out.origNode = h.origNode;
  out.origNet = h.origNet;
  out.destNet = h.destNet;
  out.dateWritten = h.written;
  out.dateArrived = h.arrived;
  out.attr = h.attr;

  const LinkEntry* link = findLink(run, FtnAddress{h.origZone, h.origNet, h.origNode, h.origPoint});
  const bool stripped = link != nullptr && link->optionL != 0;

  std::array<uint8_t, MsgFileHeader::kSize> headerBytes;
  encodeMsgHeader(out, headerBytes);
  std::string image(headerBytes.begin(), headerBytes.end());
  if (kind == kMsgFileAttach || kind == kMsgGenerated)
    image += newControlLines(run, h, stripped ? 0 : h.origPoint, kind, options);
  appendOwnControlLines(m.kludges, stripped, image);
  const std::string_view body(m.text.data() + h.body, static_cast<size_t>(m.bodyLength));
  if (stripped) {
    std::string copy(body);
    stripOriginPoint(copy);
    image += copy;
  } else {
    image += body;
  }
  image += options.tailText;
  image += '\0';

  const std::string path = publishNumbered(run, directory, image);
  if (!toUs) w.outboundNetmailWritten = true;

  if (!run.settings.NetMailSemaphore.empty()) {
    FileHandle semaphore = openCreate(run, run.settings.NetMailSemaphore, platform::Share::kShared);
    checkedClose(run, semaphore);
  }
  return path;
}

}  // namespace quendal
