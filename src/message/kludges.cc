// The control-line scanner: splits the head of a message text into control lines, fills the
// header from them and takes the AREA line.
#include "message/kludges.h"

#include <algorithm>

#include "config/areas.h"
#include "driver/address.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/chains.h"

namespace quendal {

namespace {

constexpr size_t kAreaLineMax = 64;  // only this much of an AREA line counts
constexpr size_t kTagMax = 59;
constexpr size_t kSerialMax = 8;
constexpr size_t kAttachWordMax = 256;
// Purge, ReBuild/Fix and Bad read messages back from bases without exporting them.
constexpr uint16_t kMaintenanceCommands = kCmdPurge | kCmdRebuild | kCmdBad;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A tag ends at a blank, a control character or a character with the high bit set.
bool isTagChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x80;
}

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view firstWord(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !isBlank(s[i])) ++i;
  return s.substr(0, i);
}

// The serial of a MSGID or REPLY line: its last word, when the line holds more than the
// address. A line with the address alone has no serial, so its message is told apart by date.
void copySerial(std::string_view rest, std::array<char, 9>& serial) {
  serial.fill(0);
  rest = skipBlanks(rest);
  while (!rest.empty() && isWhiteSpace(rest.back())) rest.remove_suffix(1);
  size_t blank = rest.size();
  while (blank > 0 && !isBlank(rest[blank - 1])) --blank;
  if (blank == 0) return;
  const std::string_view word = rest.substr(blank, kSerialMax);
  std::copy(word.begin(), word.end(), serial.begin());
}

// An address written with its zone; zone 0 when the text has none or does not parse.
FtnAddress addressWithZone(std::string_view text) {
  FtnAddress context;  // the text must carry its own zone
  return parseAddress(skipBlanks(text), context);
}

struct AreaLine {
  std::string_view tag;
  size_t rawLength = 0;  // from "AREA:" to the end of the tag, at most 64
};

// The tag of an AREA line: blanks after the colon skipped, only the first 64 characters count.
AreaLine readAreaLine(std::string_view line) {
  const std::string_view counted = line.substr(0, std::min(line.size(), kAreaLineMax));
  size_t i = 5;
  while (i < counted.size() && isBlank(counted[i])) ++i;
  size_t j = i;
  while (j < counted.size() && isTagChar(counted[j])) ++j;
  return {counted.substr(i, j - i), j};
}

// Takes the tag of an AREA line: area alias, netmail decision and, while tossing with the
// SEEN-BY merge, the selection of the area. Returns whether the tag means netmail.
bool takeAreaTag(RunState& run, std::string_view tag, int mode) {
  MessageWork& w = run.messages;
  const std::string_view ours = aliasToOurTag(run, w.packetOrigin, tag);
  w.areaTag.assign(ours.substr(0, std::min(ours.size(), kTagMax)));
  if (isEqualNoCasePrefix(w.areaTag, "NETMAIL", 7)) return true;
  if (mode == 1 && (run.tossAndExport || run.settings.DupeLookPath) && w.hooks.selectArea)
    w.hooks.selectArea(run, w.areaTag, 0);
  return false;
}

void takeFlags(std::string_view line, uint32_t& extendedAttr) {
  static constexpr struct {
    std::string_view word;
    uint32_t bits;
  } kFlags[] = {
      {" DIR", kAttrDirect},      {" CRA", kAttrCrash},        {" FPU", kAttrDirect | kAttrCrash},
      {" HLD", kAttrHold},        {" SNT", kAttrSent},         {" RCV", kAttrReceived},
      {" FRQ", kAttrFileRequest}, {" FIL", kAttrFileAttached}, {" IMM", kAttrImmediate}};
  for (const auto& f : kFlags)
    if (line.find(f.word) != std::string_view::npos) extendedAttr |= f.bits;
}

// An ATTACN line: records the file and, while tossing, moves it from the work directory to
// where it belongs. Appends the rewritten ATTACH line to the chain.
void takeAttach(RunState& run, std::string_view rest, int mode, MessageBuffer& m) {
  MessageWork& w = run.messages;
  rest = skipBlanks(rest);
  const std::string_view first = firstWord(rest);
  const std::string_view second = firstWord(skipBlanks(rest.substr(first.size())));
  AttachRecord record;
  const std::string_view file = first.substr(0, std::min(first.size(), kAttachWordMax));
  record.secondWord.assign(second.substr(0, std::min(second.size(), kAttachWordMax)));
  const std::string_view attachDir =
      w.hooks.currentAttachDir ? w.hooks.currentAttachDir(run) : std::string_view();
  if (mode == 1) {
    // The name comes from another system: only its last component counts, and the file goes
    // to the area's attach directory, so that no message can name a path of ours.
    const auto last = std::find_if(file.rbegin(), file.rend(),
                                   [](char c) { return platform::isPathSeparator(c) || c == ':'; });
    record.fileName.assign(last.base(), file.end());
    record.targetPath.assign(attachDir).append(record.fileName);
    // A name that is no file of its own (empty, "." or "..") is neither moved nor attached.
    if (record.fileName.empty() || record.fileName == "." || record.fileName == "..") {
      m.kludges.appendJoined({"\001ATTACH: ", record.fileName, " ", record.secondWord, "\r"});
      return;
    }
    std::string from = run.settings.WorkDir.empty() ? run.programDir : run.settings.WorkDir;
    from += record.fileName;
    // Only a file that arrived is moved: renaming a missing one would delete the target.
    if (from != record.targetPath && platform::fileExists(from) && !platform::isDirectory(from))
      renameFile(run, from, record.targetPath);
  } else if (const auto separator =
                 std::find_if(file.begin(), file.end(), platform::isPathSeparator);
             separator != file.end()) {
    record.targetPath.assign(file);
    record.fileName.assign(separator + 1, file.end());
  } else {
    record.targetPath.assign(attachDir).append(file);
    record.fileName.assign(file);
  }
  m.kludges.appendJoined({"\001ATTACH: ", record.fileName, " ", record.secondWord, "\r"});
  w.attachList.push_back(std::move(record));
}

}  // namespace

int controlLineKind(std::string_view text) {
  for (size_t kind = 0; kind < controlLineTable.size(); ++kind)
    if (text.starts_with(controlLineTable[kind])) return static_cast<int>(kind);
  return kControlUnknown;
}

int scanControlLines(RunState& run, std::string_view text, int mode) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.instance(mode);
  MessageHeader& h = m.header;
  const char terminator = mode == 2 ? '\001' : '\r';
  // Lines end at the end of the text; in mode 2 one byte earlier, before the block's NUL.
  const size_t bound = (mode == 2 && !text.empty()) ? text.size() - 1 : text.size();
  const bool duplicates = run.areas.Duplicates > 0;

  w.msgidSerial.fill(0);
  w.replySerial.fill(0);
  m.controlCount = 0;
  m.controlLength = 0;
  w.areaLineLength = 0;
  w.areaLineRawLength = 0;
  w.unknownKludgeCount = 0;
  w.unknownKludgeBytes = 0;
  w.noMsgidZone = false;
  w.replyAddress = {};
  w.lineFeedsSkipped = 0;
  if (mode == 1) {
    // A new packed message: what the last one left behind (a dupe is never written to a
    // packet, so its attachments were never taken) does not travel with this one.
    w.dupeState = 0;
    w.attachList.clear();
  }

  size_t seeded = 0;  // control-line bytes not in the text: the seeded AREA and TID lines
  bool hasAreaLine = false;
  bool netmail = false;
  if (mode == 2 && (run.commandMask & kMaintenanceCommands) == 0) {
    // An exported message carries its area line, and a local one also our TID line.
    const std::string_view tag =
        w.hooks.currentAreaTag ? w.hooks.currentAreaTag(run) : std::string_view(w.areaTag);
    m.kludges.appendJoined({"AREA:", tag});
    seeded += tag.size() + 5;
    ++m.controlCount;
    hasAreaLine = true;
    netmail = isEqualNoCasePrefix(tag, "NETMAIL", 7);
    if (h.attr & kAttrLocal) {
      m.kludges.appendJoined({"\001TID: Quendal ", run.version});
      seeded += 14 + run.version.size() + 1;
    }
  } else {
    w.areaTag.clear();
  }

  size_t pos = 0;
  if (mode == 1) {
    while (pos < text.size() && text[pos] == '\n') {
      ++pos;
      ++w.lineFeedsSkipped;
    }
  }

  bool areaTaken = false;   // an AREA line of the text has been taken
  size_t afterAreaTag = 0;  // characters after the tag on that line
  while (pos < bound) {
    size_t lineEnd = text.find(terminator, pos + 1);
    if (lineEnd == std::string_view::npos || lineEnd > bound) lineEnd = bound;
    std::string_view line = text.substr(pos, lineEnd - pos);
    // Kludges stored with a CR (an ATTACH line) keep it out of their text.
    if (mode == 2 && line.back() == '\r') line.remove_suffix(1);
    // The kind is taken from the line itself, so a prefix cut by the end of the text is none.
    const int kind = controlLineKind(line);
    const bool kludge = text[pos] == '\001';
    if (!kludge && (kind == kControlUnknown || (kind == kControlArea && areaTaken))) break;

    switch (kind) {
      case kControlArea: {
        const AreaLine area = readAreaLine(line);
        areaTaken = hasAreaLine = true;
        netmail = takeAreaTag(run, area.tag, mode);
        w.areaLineLength = static_cast<int16_t>(5 + w.areaTag.size());
        w.areaLineRawLength = static_cast<int16_t>(area.rawLength);
        afterAreaTag = line.size() - area.rawLength;
        m.kludges.appendJoined({"AREA:", w.areaTag});
        break;
      }
      case kControlKludgeArea:
        if ((run.commandMask & kCmdBad) && !areaTaken) {
          const AreaLine area = readAreaLine(line.substr(1));
          areaTaken = hasAreaLine = true;
          netmail = takeAreaTag(run, area.tag, mode);
          w.areaLineLength = static_cast<int16_t>(5 + w.areaTag.size());
          w.areaLineRawLength = static_cast<int16_t>(area.rawLength);
        }
        m.kludges.append(line);
        break;
      case kControlMsgid: {
        const std::string_view rest = line.substr(controlLineTable[kind].size());
        const FtnAddress a = addressWithZone(rest);
        if (a.zone != 0) {
          h.origZone = a.zone;
          h.origNet = a.net;
          h.origNode = a.node;
          h.origPoint = a.point;
        } else {
          w.noMsgidZone = true;
        }
        if (mode != 3 && duplicates) copySerial(rest, w.msgidSerial);
        m.kludges.append(line);
        break;
      }
      case kControlReply: {
        if (mode != 3) {
          const std::string_view rest = line.substr(controlLineTable[kind].size());
          w.replyAddress = addressWithZone(rest);
          if (h.destNode == 0 && h.destNet == 0 && w.replyAddress.zone != 0) {
            h.destZone = w.replyAddress.zone;
            h.destNet = w.replyAddress.net;
            h.destNode = w.replyAddress.node;
            h.destPoint = w.replyAddress.point;
          }
          if (duplicates) copySerial(rest, w.replySerial);
        }
        m.kludges.append(line);
        break;
      }
      case kControlIntl: {
        const std::string_view rest = skipBlanks(line.substr(controlLineTable[kind].size()));
        const std::string_view destText = firstWord(rest);
        const FtnAddress dest = addressWithZone(destText);
        const FtnAddress orig =
            addressWithZone(firstWord(skipBlanks(rest.substr(destText.size()))));
        if (dest.zone != 0) {
          h.destZone = dest.zone;
          h.destNet = dest.net;
          h.destNode = dest.node;
        }
        if (orig.zone != 0) {
          h.origZone = orig.zone;
          h.origNet = orig.net;
          h.origNode = orig.node;
        }
        m.kludges.append(line);
        break;
      }
      case kControlFmpt:
        h.origPoint = readNumber16(line.substr(controlLineTable[kind].size()));
        m.kludges.append(line);
        break;
      case kControlTopt:
        h.destPoint = readNumber16(line.substr(controlLineTable[kind].size()));
        m.kludges.append(line);
        break;
      case kControlFlags:
        if (mode == 3) takeFlags(line, w.extendedAttr);
        m.kludges.append(line);
        break;
      case kControlAttach:
        takeAttach(run, line.substr(controlLineTable[kind].size()), mode, m);
        break;
      default:
        ++w.unknownKludgeCount;
        w.unknownKludgeBytes += static_cast<uint32_t>(line.size());
        m.kludges.append(line, 1);
        break;
    }

    pos = lineEnd;
    if (mode != 2) {
      if (pos < text.size() && text[pos] == terminator) ++pos;
      if (pos < text.size() && text[pos] == '\n') {
        ++pos;
        ++w.lineFeedsSkipped;
      }
    }
    ++m.controlCount;
  }

  w.controlEnd = static_cast<uint32_t>(pos);
  // The length counts the AREA line in its normalised form "AREA:" + tag.
  long long length = static_cast<long long>(seeded + pos) - static_cast<long long>(afterAreaTag);
  if (mode == 1) length += w.areaLineLength - w.areaLineRawLength;
  m.controlLength = static_cast<uint32_t>(std::max(0LL, length));

  if (!hasAreaLine) netmail = true;
  if (mode == 1) w.netmail = netmail;
  return netmail ? 1 : 0;
}

}  // namespace quendal
