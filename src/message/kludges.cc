// The control-line scanner: splits the head of a message text into control lines, fills the
// header from them and takes the AREA line.
#include "message/kludges.h"

#include <algorithm>

#include "config/areas.h"
#include "driver/address.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "driver/unpackdir.h"
#include "message/chains.h"

namespace quendal {

namespace {

constexpr size_t kAreaLineMax = 64;  // only this much of an AREA line counts
constexpr size_t kTagMax = 59;
constexpr size_t kSerialMax = 8;
constexpr size_t kAttachWordMax = 256;
// Purge, ReBuild/Fix and Bad read messages back from bases without exporting them.
constexpr uint16_t kMaintenanceCommands = kCmdPurge | kCmdRebuild | kCmdBad;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// A tag ends at a blank, a control character or a character with the high bit set.
bool isTagChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x80;
}

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpaceOrTab(s[i])) ++i;
  return s.substr(i);
}

std::string_view firstWord(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !isSpaceOrTab(s[i])) ++i;
  return s.substr(0, i);
}

// The serial of a MSGID or REPLY line: its last word, when the line holds more than the
// address. A line with the address alone has no serial, so its message is told apart by date.
void copySerial(std::string_view rest, std::array<char, 9>& serial) {
  serial.fill(0);
  rest = skipBlanks(rest);
  while (!rest.empty() && isWhiteSpace(rest.back())) rest.remove_suffix(1);
  size_t blank = rest.size();
  while (blank > 0 && !isSpaceOrTab(rest[blank - 1])) --blank;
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
  while (i < counted.size() && isSpaceOrTab(counted[i])) ++i;
  size_t j = i;
  while (j < counted.size() && isTagChar(counted[j])) ++j;
  return {counted.substr(i, j - i), j};
}

// Takes the tag of an AREA line: area alias, netmail decision and, while tossing with the
// SEEN-BY merge, the selection of the area. Returns whether the tag means netmail.
bool takeAreaTag(RunState& run, std::string_view tag, MessageInstance which) {
  MessageWork& w = run.messages;
  const std::string_view ours = aliasToOurTag(run, w.packetOrigin, tag);
  w.areaTag.assign(ours.substr(0, std::min(ours.size(), kTagMax)));
  if (isEqualNoCasePrefix(w.areaTag, "NETMAIL", 7)) return true;
  // The packet reader merges SEEN-BY against this area: open it now, before the merge.
  if (which == MessageInstance::kPacket && (run.tossAndExport || run.settings.DupeLookPath) &&
      w.hooks.selectArea)
    w.hooks.selectArea(run, w.areaTag);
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

// An attached file's name as a message may give it: one plain name, never a path (no separator of
// any system, no drive colon, no ".." and no control character), so that joined to a directory
// it names a file in that directory.
bool isPlainAttachName(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 ||
           platform::isPathSeparator(c);
  });
}

// The attach directory of the echomail area the scanned message belongs to (its AREA tag); empty
// for netmail, an area without one, or one that cannot be opened.
std::string_view attachDirOfMessageArea(RunState& run, MessageInstance which) {
  MessageWork& w = run.messages;
  if (!w.hooks.currentAttachDir) return {};
  if (which == MessageInstance::kBase) return w.hooks.currentAttachDir(run);
  if (w.areaTag.empty() || isEqualNoCasePrefix(w.areaTag, "NETMAIL", 7)) return {};
  const bool selected =
      w.hooks.currentAreaTag && sameTextNoCase(w.hooks.currentAreaTag(run), w.areaTag);
  if (!selected && (!w.hooks.selectArea || w.hooks.selectArea(run, w.areaTag) != 0)) return {};
  return w.hooks.currentAttachDir(run);
}

// An ATTACN line. From a packet, the named file must have arrived in the packet's own bundle: it
// is moved from the bundle's directory into the attach directory of the message's area and
// travels on with the message. From a base, only a file of that name in the area's attach
// directory travels. *.MSG netmail attaches nothing. Whatever is not attached keeps its line as
// text. Appends the rewritten ATTACH line to the chain.
void takeAttach(RunState& run, std::string_view rest, MessageInstance which, MessageBuffer& m) {
  MessageWork& w = run.messages;
  rest = skipBlanks(rest);
  const std::string_view first = firstWord(rest);
  const std::string_view second = firstWord(skipBlanks(rest.substr(first.size())));
  const std::string_view file = first.substr(0, std::min(first.size(), kAttachWordMax));
  AttachRecord record;
  record.secondWord.assign(second.substr(0, std::min(second.size(), kAttachWordMax)));
  record.fileName.assign(file);
  if (which == MessageInstance::kBase) {
    // A message stored by an older program may carry a path: only its last component counts.
    const auto last = std::find_if(file.rbegin(), file.rend(), [](char c) {
      return c == '/' || c == '\\' || c == ':' || platform::isPathSeparator(c);
    });
    record.fileName.assign(last.base(), file.end());
  }
  m.kludges.appendJoined({"\001ATTACH: ", record.fileName, " ", record.secondWord, "\r"});
  if (which == MessageInstance::kNetmail || !isPlainAttachName(record.fileName)) return;
  const std::string_view attachDir = attachDirOfMessageArea(run, which);
  if (attachDir.empty()) return;
  record.targetPath.assign(attachDir).append(record.fileName);
  if (which == MessageInstance::kPacket) {
    std::string workDir = run.settings.WorkDir.empty() ? run.programDir : run.settings.WorkDir;
    if (workDir.empty()) workDir += '.';
    addSeparator(workDir);
    const std::string bundleDir = bundleDirectoryOf(workDir, run.toss.packetPath);
    if (bundleDir.empty()) return;  // a loose packet brings no files
    const std::string from = bundleDir + record.fileName;
    if (platform::fileStatus(from).kind != platform::FileKind::kRegular ||
        renameFile(run, from, record.targetPath) != 0)
      return;
  }
  if (platform::fileStatus(record.targetPath).kind != platform::FileKind::kRegular) return;
  w.attachList.push_back(std::move(record));
}

// What the scan knows of the message's AREA line.
struct AreaLineState {
  bool present = false;  // an AREA line was seeded or taken; without one the message is netmail
  bool taken = false;    // an AREA line of the text was taken: another one ends the control lines
  bool netmail = false;  // the tag of the AREA line seeded or taken last is NETMAIL
  size_t afterTag = 0;   // characters after the tag on the plain AREA line of the text
};

// One line of the control block as the scan found it.
struct ControlLine {
  std::string_view text;  // without its terminator
  size_t end = 0;         // offset in the scanned text where the line ends
  ControlKind kind = kControlUnknown;
  bool kludge = false;  // the line starts with ^A
};

// Lines of a Squish control block end at the next ^A; those of packed and *.MSG texts at CR.
char lineTerminator(MessageInstance which) {
  return which == MessageInstance::kBase ? '\001' : '\r';
}

// Where the control lines must end: at the end of the text, and in a Squish control block one
// byte earlier, before the block's NUL.
size_t controlBound(std::string_view text, MessageInstance which) {
  return (which == MessageInstance::kBase && !text.empty()) ? text.size() - 1 : text.size();
}

// Clears what the previous scan left in the shared fields and the instance's counts, so that
// they describe only the text scanned now.
void clearScanResults(MessageWork& w, MessageBuffer& m, MessageInstance which) {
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
  if (which == MessageInstance::kPacket) {
    // A new packed message: what the last one left behind (a dupe is never written to a
    // packet, so its attachments were never taken) does not travel with this one.
    w.dupeState = DupeState::kNew;
    w.attachList.clear();
    w.seenByMerged = false;
  }
}

// A message exported from a base carries an AREA line that is not in its text; one read back by
// Purge, ReBuild/Fix or Bad does not.
bool carriesSeededLines(const RunState& run, MessageInstance which) {
  return which == MessageInstance::kBase && (run.commandMask & kMaintenanceCommands) == 0;
}

// Seeds the chain with the lines an exported message carries without having them in its text:
// the AREA line of the open area and, for a local message, our TID line. Returns their bytes.
size_t seedExportLines(RunState& run, MessageBuffer& m, AreaLineState& area) {
  MessageWork& w = run.messages;
  const std::string_view tag =
      w.hooks.currentAreaTag ? w.hooks.currentAreaTag(run) : std::string_view(w.areaTag);
  m.kludges.appendJoined({"AREA:", tag});
  size_t seeded = tag.size() + 5;
  ++m.controlCount;
  area.present = true;
  area.netmail = isEqualNoCasePrefix(tag, "NETMAIL", 7);
  if (m.header.attr & kAttrLocal) {
    m.kludges.appendJoined({"\001TID: Quendal ", run.version});
    seeded += 14 + run.version.size() + 1;
  }
  return seeded;
}

// Steps over the LF characters before the first line of a packed message, counting them.
size_t skipLeadingLineFeeds(std::string_view text, MessageWork& w) {
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '\n') {
    ++pos;
    ++w.lineFeedsSkipped;
  }
  return pos;
}

// The line that starts at pos: it ends at the next terminator after its first character, or at
// bound when there is none before it.
ControlLine controlLineAt(std::string_view text, size_t pos, size_t bound, MessageInstance which) {
  ControlLine line;
  line.end = text.find(lineTerminator(which), pos + 1);
  if (line.end == std::string_view::npos || line.end > bound) line.end = bound;
  line.text = text.substr(pos, line.end - pos);
  // Kludges stored with a CR (an ATTACH line) keep it out of their text.
  if (which == MessageInstance::kBase && line.text.back() == '\r') line.text.remove_suffix(1);
  // The kind is taken from the line itself, so a prefix cut by the end of the text is none.
  line.kind = controlLineKind(line.text);
  line.kludge = text[pos] == '\001';
  return line;
}

// The control lines end at the first line without ^A that is not the message's first AREA line.
bool endsControlLines(const ControlLine& line, const AreaLineState& area) {
  return !line.kludge &&
         (line.kind == kControlUnknown || (line.kind == kControlArea && area.taken));
}

// The text of a recognised line after its prefix.
std::string_view afterPrefix(const ControlLine& line) {
  return line.text.substr(controlLineTable[line.kind].size());
}

// Takes an AREA line (line starts with "AREA:"): the tag and the netmail decision, and the
// normalised and raw lengths the control length is corrected by. Returns where the tag ended.
AreaLine takeAreaLine(RunState& run, std::string_view line, MessageInstance which,
                      AreaLineState& area) {
  MessageWork& w = run.messages;
  const AreaLine found = readAreaLine(line);
  area.taken = area.present = true;
  area.netmail = takeAreaTag(run, found.tag, which);
  w.areaLineLength = static_cast<int16_t>(5 + w.areaTag.size());
  w.areaLineRawLength = static_cast<int16_t>(found.rawLength);
  return found;
}

// A MSGID line: the originating address when the line gives a zone, and the serial the dupe
// check tells messages apart by.
void takeMsgid(MessageWork& w, MessageHeader& h, std::string_view rest, bool keepSerial) {
  const FtnAddress a = addressWithZone(rest);
  if (a.zone != 0) {
    h.origZone = a.zone;
    h.origNet = a.net;
    h.origNode = a.node;
    h.origPoint = a.point;
  } else {
    w.noMsgidZone = true;
  }
  if (keepSerial) copySerial(rest, w.msgidSerial);
}

// A REPLY line: the address replied to, which stands in for a destination the packed header
// lacks, and the serial for the dupe check.
void takeReply(MessageWork& w, MessageHeader& h, std::string_view rest, bool keepSerial) {
  w.replyAddress = addressWithZone(rest);
  if (h.destNode == 0 && h.destNet == 0 && w.replyAddress.zone != 0) {
    h.destZone = w.replyAddress.zone;
    h.destNet = w.replyAddress.net;
    h.destNode = w.replyAddress.node;
    h.destPoint = w.replyAddress.point;
  }
  if (keepSerial) copySerial(rest, w.replySerial);
}

// An INTL line: zone, net and node of the destination, then of the origin; a side whose
// address has no zone is left alone.
void takeIntl(MessageHeader& h, std::string_view rest) {
  rest = skipBlanks(rest);
  const std::string_view destText = firstWord(rest);
  const FtnAddress dest = addressWithZone(destText);
  const FtnAddress orig = addressWithZone(firstWord(skipBlanks(rest.substr(destText.size()))));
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
}

// A line the table does not know: counted for the statistics and kept, marked unrecognised.
void takeUnknownLine(MessageWork& w, MessageBuffer& m, std::string_view line) {
  ++w.unknownKludgeCount;
  w.unknownKludgeBytes += static_cast<uint32_t>(line.size());
  m.kludges.append(line, 1);
}

// Takes one control line into the header, the shared fields and the instance's chain. REPLY
// and the MSGID serial mean nothing in a *.MSG message, FLAGS only there.
void takeControlLine(RunState& run, const ControlLine& line, MessageInstance which,
                     MessageBuffer& m, AreaLineState& area) {
  MessageWork& w = run.messages;
  MessageHeader& h = m.header;
  const bool duplicates = run.areas.Duplicates > 0;
  switch (line.kind) {
    case kControlArea: {
      const AreaLine found = takeAreaLine(run, line.text, which, area);
      area.afterTag = line.text.size() - found.rawLength;
      m.kludges.appendJoined({"AREA:", w.areaTag});
      break;
    }
    case kControlKludgeArea:
      // The area line kept in the BadArea names the area only while Bad retosses the message.
      if ((run.commandMask & kCmdBad) && !area.taken)
        takeAreaLine(run, line.text.substr(1), which, area);
      m.kludges.append(line.text);
      break;
    case kControlMsgid:
      takeMsgid(w, h, afterPrefix(line), which != MessageInstance::kNetmail && duplicates);
      m.kludges.append(line.text);
      break;
    case kControlReply:
      if (which != MessageInstance::kNetmail) takeReply(w, h, afterPrefix(line), duplicates);
      m.kludges.append(line.text);
      break;
    case kControlIntl:
      takeIntl(h, afterPrefix(line));
      m.kludges.append(line.text);
      break;
    case kControlFmpt:
      h.origPoint = readNumber16(afterPrefix(line));
      m.kludges.append(line.text);
      break;
    case kControlTopt:
      h.destPoint = readNumber16(afterPrefix(line));
      m.kludges.append(line.text);
      break;
    case kControlFlags:
      if (which == MessageInstance::kNetmail) takeFlags(line.text, w.extendedAttr);
      m.kludges.append(line.text);
      break;
    case kControlAttach:
      takeAttach(run, afterPrefix(line), which, m);
      break;
    case kControlUnknown:
      takeUnknownLine(w, m, line.text);
      break;
  }
}

// Where the next line starts: lines of a Squish block follow one another directly; in other
// texts the CR that ended the line and one LF after it are stepped over, the LF counted.
size_t nextLineStart(std::string_view text, size_t lineEnd, MessageInstance which, MessageWork& w) {
  size_t pos = lineEnd;
  if (which != MessageInstance::kBase) {
    if (pos < text.size() && text[pos] == lineTerminator(which)) ++pos;
    if (pos < text.size() && text[pos] == '\n') {
      ++pos;
      ++w.lineFeedsSkipped;
    }
  }
  return pos;
}

// The length of the control lines, the seeded ones included, with the AREA line counted in its
// normalised form "AREA:" + tag: what followed the tag is left out and, in a packed message, the
// tag as it stood (blanks after the colon included) is replaced by its normalised length.
uint32_t normalisedControlLength(const MessageWork& w, MessageInstance which, size_t seeded,
                                 size_t end, const AreaLineState& area) {
  long long length = static_cast<long long>(seeded + end) - static_cast<long long>(area.afterTag);
  if (which == MessageInstance::kPacket) length += w.areaLineLength - w.areaLineRawLength;
  return static_cast<uint32_t>(std::max(0LL, length));
}

// A message is netmail when its AREA tag is NETMAIL or it has no AREA line at all; the run's
// netmail flag follows the packed message scanned last.
bool decideNetmail(MessageWork& w, MessageInstance which, const AreaLineState& area) {
  const bool netmail = area.netmail || !area.present;
  if (which == MessageInstance::kPacket) w.netmail = netmail;
  return netmail;
}

}  // namespace

std::string_view singleControlLine(std::string_view line, std::string& storage, FinalCr finalCr) {
  const auto breaksLine = [&](size_t i) {
    switch (line[i]) {
      case '\001':
        return i > 0;
      case '\r':
        return finalCr == FinalCr::kReplaced || i + 1 < line.size();
      case '\n':
      case '\0':
        return true;
      default:
        return false;
    }
  };
  size_t i = 0;
  while (i < line.size() && !breaksLine(i)) ++i;
  if (i == line.size()) return line;
  storage.assign(line);
  for (; i < storage.size(); ++i)
    if (breaksLine(i)) storage[i] = kControlByteReplacement;
  return storage;
}

ControlKind controlLineKind(std::string_view text) {
  for (size_t kind = 0; kind < controlLineTable.size(); ++kind)
    if (text.starts_with(controlLineTable[kind])) return static_cast<ControlKind>(kind);
  return kControlUnknown;
}

int scanControlLines(RunState& run, std::string_view text, MessageInstance which) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.instance(which);
  clearScanResults(w, m, which);

  AreaLineState area;
  size_t seeded = 0;  // control-line bytes not in the text: the seeded AREA and TID lines
  if (carriesSeededLines(run, which))
    seeded = seedExportLines(run, m, area);
  else
    w.areaTag.clear();

  const size_t bound = controlBound(text, which);
  size_t pos = which == MessageInstance::kPacket ? skipLeadingLineFeeds(text, w) : 0;
  std::string cleaned;
  while (pos < bound) {
    ControlLine line = controlLineAt(text, pos, bound, which);
    if (endsControlLines(line, area)) break;
    // A byte inside the line that would start a line of its own in a base or a packet (an
    // embedded ^A, CR, LF or NUL) is taken as '@': one line of the text stays one line. An AREA
    // line is written again from its tag alone, which ends at any such byte.
    if (line.kind != kControlArea)
      line.text = singleControlLine(line.text, cleaned, FinalCr::kReplaced);
    takeControlLine(run, line, which, m, area);
    pos = nextLineStart(text, line.end, which, w);
    ++m.controlCount;
  }

  w.controlEnd = static_cast<uint32_t>(pos);
  m.controlLength = normalisedControlLength(w, which, seeded, pos, area);
  return decideNetmail(w, which, area) ? 1 : 0;
}

}  // namespace quendal
