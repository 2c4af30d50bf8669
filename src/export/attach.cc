// Outbound attach: the packets of the run packed into day-named bundles and handed to the mailer
// (BinkleyTerm flow files, FrontDoor file-attach netmail, file boxes), with busy flags honoured.
#include "export/attach.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "config/links.h"
#include "config/nodepaths.h"
#include "config/settings.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "message/notecodec.h"
#include "netmail/buftomsg.h"
#include "toss/archives.h"

namespace quendal {

namespace {

constexpr std::string_view kNoteMark = "QPCK";
constexpr std::string_view kFlagText = "Quendal busy flag";
constexpr std::array<std::string_view, 7> kDayLetters = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
// private, file attached, kill/sent, local
constexpr uint16_t kAttachAttributes =
    kAttrPrivate | kAttrFileAttached | kAttrKillSent | kAttrLocal;
static_assert(kAttachAttributes == 0x0191);
constexpr uint16_t kBinkSentTruncate = 1;
constexpr size_t kReadChunk = 4096;

// The last character of a bundle name: 0-9, then a-z.
char nextNameCharacter(char c) { return c == '9' ? 'a' : static_cast<char>(c + 1); }
char previousNameCharacter(char c) {
  if (c == '0') return c;
  return c == 'a' ? '9' : static_cast<char>(c - 1);
}

std::string hex8(uint32_t value) {
  char text[9] = {};
  toHex8(value, text);
  return std::string(text, 8);
}

size_t fileNameStart(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (platform::isPathSeparator(path[i - 1])) return i;
  return 0;
}
std::string fileNameOf(std::string_view path) {
  return std::string(path.substr(fileNameStart(path)));
}

// What a name search needs to know of a file.
struct FileFacts {
  bool exists = false;
  bool readable = false;  // a plain file that could be opened: size and stamp are known
  long long size = 0;
  uint32_t stamp = 0;  // DOS date in the low word, time in the high word
};

FileFacts factsOf(const std::string& path) {
  FileFacts f;
  if (!platform::fileExists(path)) return f;
  f.exists = true;
  if (platform::isDirectory(path)) return f;
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return f;  // held by another program: never appended to
  FileHandle file(opened.handle);
  uint16_t date = 0, time = 0;
  f.size = platform::fileSize(file.get());
  f.readable = f.size >= 0 && platform::getFileTime(file.get(), date, time);
  f.stamp = uint32_t{date} | uint32_t{time} << 16;
  return f;
}

// The size of a file, or -1 when it is missing or cannot be opened.
long long sizeOf(const std::string& path) {
  const FileFacts f = factsOf(path);
  return f.readable ? f.size : -1;
}

// The moment the run takes as now.
struct Today {
  std::string_view letters;  // "SU" ... "SA"
  uint32_t stamp = 0;        // as a DOS stamp
};

Today todayOf(const platform::LocalTime& now) {
  DateParts parts;
  parts.halfSeconds = now.second / 2;
  parts.minutes = now.minute;
  parts.hours = now.hour;
  parts.day = now.day;
  parts.month = now.month;
  parts.years = std::max(0, now.year - 1980);
  return {dayLetters(now.weekday), stampFromParts(parts)};
}

// The settings one packet is packed with: the global ones and the link's overrides.
struct LinkPlan {
  uint16_t style = kStyleFileBoxes;
  bool addToArc = false;
  uint32_t maxArchive = 0;
  std::string packer;
  bool hold = false;
  int16_t naming = 0;
  uint16_t boxStyle = 0;
  std::string boxPrefix;
  std::string boxPath;  // the link's own file box (LinkAdvanced), or empty
};

// The link's record; a destination without one gets one built from the global defaults, so that
// the bytes sent to it are counted.
LinkEntry& linkFor(RunState& run, const FtnAddress& dest) {
  if (LinkEntry* link = findLink(run, dest)) return *link;
  const Settings& s = run.settings;
  LinkEntry made;
  made.address.address = dest;
  made.outboundStyle = s.outboundStyle;
  made.addToArc = s.AddToArc ? 1 : 0;
  made.maxPacket = s.MaxPktSize;
  made.maxArchive = s.MaxArchiveSize;
  made.packer = s.DefaultPacker.substr(0, LinkEntry::kPackerMax);
  made.boxStyle = s.BoxStyle;
  made.setBoxPrefix(s.boxSuffix);
  LinkTables& t = run.links;
  // The key findLink looks links up by.
  const uint64_t key =
      uint64_t{dest.zone} << 48 | uint64_t{dest.net} << 32 | uint64_t{dest.node} << 16 | dest.point;
  t.byAddress.emplace(key, t.links.size());
  t.links.push_back(std::move(made));
  return t.links.back();
}

LinkPlan planFor(const RunState& run, const LinkEntry& link) {
  const Settings& s = run.settings;
  LinkPlan plan;
  plan.style = link.outboundStyle != 0 ? link.outboundStyle : s.outboundStyle;
  plan.addToArc = s.AddToArc ? link.addToArc != -1 : link.addToArc == 1;
  plan.maxArchive = link.maxArchive != 0 ? link.maxArchive : s.MaxArchiveSize;
  plan.packer = link.packer.empty() ? s.DefaultPacker : link.packer;
  plan.hold = link.hold == 1;
  plan.naming = link.bundleNaming;
  if ((link.given & kGivenBoxStyle) != 0) {
    plan.boxStyle = link.boxStyle;
    plan.boxPrefix = link.boxPrefix();
  } else {
    plan.boxStyle = s.BoxStyle;
    plan.boxPrefix = s.boxSuffix;
  }
  if (const AdvancedLinkEntry* advanced = findAdvancedLink(run, link.address.address))
    plan.boxPath = advanced->boxPath;
  if (!plan.boxPath.empty()) addSeparator(plan.boxPath);
  return plan;
}

std::optional<std::string> flagText(const std::string& path);

// A flag with our text was left by a run of ours that was killed: no other run of ours can hold
// one (the run lock keeps them apart), so it is removed instead of holding the link for ever.
void removeStaleOwnFlag(RunState& run, const std::string& path) {
  if (!platform::fileExists(path) || flagText(path) != std::optional<std::string>(kFlagText)) return;
  if (platform::deleteFile(path)) logf(run, 3, "Busy flag %s of an interrupted run removed", path.c_str());
}

// Deletes the zero-length bundles of the other weekdays in the outbound staging directory: the
// mailer sent and truncated them on an earlier day.
void deleteOldEmptyBundles(RunState& run, std::string_view today) {
  const std::string& staging = run.settings.outboundStaging;
  for (std::string_view day : kDayLetters) {
    if (sameTextNoCase(day, today)) continue;
    std::vector<std::string> empty;
    platform::FindEntry entry;
    const std::string mask = staging + "*." + std::string(day) + "?";
    for (int r = platform::findFirst(mask, entry); r == 0; r = platform::findNext(entry))
      if (entry.size == 0) empty.push_back(staging + entry.name);
    platform::findClose(entry);
    for (const std::string& name : empty) platform::deleteFile(name);
  }
}

// The packet file and its companion list.
void deletePacketFiles(const std::string& path) {
  platform::deleteFile(path);
  const std::string list = withExtension(path, "ouf");
  if (!list.empty()) platform::deleteFile(list);
}

// Runs an operator's command line through the command interpreter.
void runCommandLine(const std::string& line) { platform::runChild(platform::shellCommand(line)); }

bool holdsLine(std::string_view text, std::string_view line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (sameTextNoCase(text.substr(start, end - start), line)) return true;
    start = end + 1;
  }
  return false;
}

// Gives a flow file a new time stamp: its first two bytes are written back in place.
void touchFlowFile(RunState& run, const std::string& path) {
  FileHandle file = openWaiting(run, path, [&]() -> platform::Opened {
    const platform::Opened opened =
        platform::openFile(path, platform::Access::kReadWrite, platform::Share::kSharedRead);
    if (opened.handle == 0 && !isRefusedOpen(opened.error)) return {};
    return opened;
  });
  if (!file.isOpen()) return;
  std::array<char, 2> head{};
  const size_t got = checkedReadAt(run, file, head.data(), head.size(), 0);
  if (got > 0) checkedWriteAt(run, file, head.data(), got, 0);
  checkedClose(run, file);
}

// Names the bundle in the link's flow file of our flavour, unless a flow file of the link (any
// flavour) names it already; that one then only gets a new time stamp. The line goes in with one
// write, so the mailer never reads half of it.
void attachToFlowFile(RunState& run, const std::string& flowFile, const std::string& line) {
  const std::string directory = directoryOf(flowFile);
  const std::string name = fileNameOf(flowFile);
  const std::string stem = name.substr(0, name.rfind('.'));
  for (const std::string& flow : flowFilesOf(directory, stem)) {
    const std::optional<std::string> text = readFlowFile(run, flow);
    if (text && holdsLine(*text, line)) {
      touchFlowFile(run, flow);
      return;
    }
  }

  FileHandle file = openWaiting(run, flowFile, [&] {
    return platform::openFile(flowFile, platform::Access::kReadWriteCreate,
                              platform::Share::kSharedRead, run.settings.Umask);
  });
  const long long length = fileLength(run, file);
  std::string text;
  if (length > 0) {
    // A last line without its end would run into ours.
    char last = '\n';
    checkedReadAt(run, file, &last, 1, length - 1);
    if (last != '\n') text = "\r\n";
  }
  text += line + "\r\n";
  checkedWriteAt(run, file, text.data(), text.size(), length);
  flushFile(run, file);
  checkedClose(run, file);
}

// Writes a file-attach netmail from orig to dest through the *.MSG writer: the given header
// fields, no text and the one control line, dated now. A subject that does not fit the header
// would name another file: the message is not written and the log says so.
void writeAttachNetmail(RunState& run, const FtnAddress& orig, const FtnAddress& dest,
                        std::string_view fromName, std::string_view toName,
                        const std::string& file, uint16_t attributes,
                        std::string_view controlLine) {
  // The mailer reads the attach from its own directory: the file by its full path.
  const std::string subject = fullPathOf(file);
  if (subject.size() >= MsgFileHeader::kSubjectSize) {
    logf(run, 1, "??? Path %s is too long for a file-attach message", subject.c_str());
    return;
  }
  MessageWork& w = run.messages;
  MessageBuffer& m = w.netmailMessage;
  freeMessage(w, MessageInstance::kNetmail);
  MessageHeader& h = m.header;
  clearHeader(h);
  setOrigin(h, orig);
  setDestination(h, dest);
  h.attr = attributes;
  h.fromName = fromName;
  h.toName = toName;
  h.subject = subject;
  m.kludges.append(controlLine);
  m.text.clear();
  m.textLength = 0;
  m.bodyLength = 0;
  h.body = 0;
  writeMsgFile(run, kMsgFileAttach);
}

// What follows the packing of a packet once it is in its bundle.
void finishAttach(RunState& run, const PackNote& note) {
  if (!note.stagingName.empty()) {
    // Later runs see the name as taken and go on with the next one.
    FileHandle marker = openCreate(run, note.stagingName, platform::Share::kShared);
    checkedClose(run, marker);
  }
  if (!note.flowFile.empty()) attachToFlowFile(run, note.flowFile, note.flowLine);
  if (note.attachMessage)
    writeAttachNetmail(run, note.orig, note.dest, "ArcMail", "SysOp", note.bundle, note.attributes,
                       "\001FLAGS TFS");
}

std::string packNotePath(const RunState& run) { return workDirectory(run) + kPackNoteName; }

// Writes the notes back to back; no note: the file is removed.
void writePackNotes(RunState& run, const std::vector<PackNote>& notes) {
  const std::string path = packNotePath(run);
  if (notes.empty()) {
    platform::deleteFile(path);
    return;
  }
  // The notes that wait come first and keep their bytes, so that rewriting the file never tears
  // them.
  std::vector<uint8_t> bytes;
  for (const PackNote& note : notes) {
    const std::vector<uint8_t> one = encodePackNote(note);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  FileHandle file = openCreate(run, path, platform::Share::kSharedRead);
  checkedWriteAt(run, file, bytes.data(), bytes.size(), 0);
  truncateFile(run, file, static_cast<long long>(bytes.size()));
  flushFile(run, file);
  checkedClose(run, file);
}

// The first path of a pack note outside the node's outbound: the packet, the bundle, the
// staging file, the flow file and the bundle its line names.
std::optional<std::string> foreignPackNotePath(const NodePlaces& places, const PackNote& note) {
  if (!places.isOutboundPacket(note.packet)) return note.packet;
  for (const std::string* path : {&note.bundle, &note.stagingName, &note.flowFile})
    if (!path->empty() && !places.isOutboundFile(*path)) return *path;
  // The flow line names the bundle, by its full path.
  if (!note.flowLine.empty() && note.flowLine.substr(1) != note.bundle &&
      note.flowLine.substr(1) != fullPathOf(note.bundle))
    return note.flowLine;
  return std::nullopt;
}

// The notes of the file; a torn note at its end (a run killed while writing it, before its
// archiver ran) is left out, and so is a note that names a file outside the node's outbound.
std::vector<PackNote> readPackNotes(RunState& run) {
  std::vector<PackNote> notes;
  const std::string path = packNotePath(run);
  const std::vector<uint8_t> bytes = readNoteFile(run, path);
  if (bytes.empty()) return notes;
  const NodePlaces places(run);
  std::span<const uint8_t> rest(bytes);
  size_t used = 0;
  while (std::optional<PackNote> note = decodePackNote(rest, &used)) {
    rest = rest.subspan(used);
    if (const std::optional<std::string> foreign = foreignPackNotePath(places, *note)) {
      reportForeignNotePath(run, path, *foreign);
      continue;
    }
    notes.push_back(std::move(*note));
  }
  return notes;
}

// The first bytes of a small file, or nullopt when it cannot be read.
std::optional<std::string> flagText(const std::string& path) {
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return std::nullopt;
  FileHandle file(opened.handle);
  std::array<char, 64> text{};
  const platform::IoResult got = platform::readFile(file.get(), text.data(), text.size());
  if (got.bytes < 0) return std::nullopt;
  return std::string(text.data(), static_cast<size_t>(got.bytes));
}

// A busy flag of a mailer: a file of that name other than a flag of ours that a killed run left
// behind (no other run of ours can hold one), which keeps the mailer out just as well.
bool mailerFlag(const std::string& path) {
  return platform::fileExists(path) && flagText(path) != std::optional<std::string>(kFlagText);
}

// Before an interrupted attach is finished: whether a mailer holds the link, by its flags beside
// the flow file or in the FrontDoor flag directory. When none does, our own flags are taken.
bool mailerHoldsLink(RunState& run, const PackNote& note, LinkFlags& flags) {
  const Settings& s = run.settings;
  if (!note.flowFile.empty() && !s.DoNotCheckBSY) {
    const std::string stem = note.flowFile.substr(0, note.flowFile.rfind('.'));
    if (!s.DoNotCheckCSY && mailerFlag(stem + ".csy")) return true;
    if (!flags.binkley.take(stem + ".bsy", s.Umask) && mailerFlag(stem + ".bsy")) return true;
  }
  if (!s.FlagDirectory.empty()) {
    const std::string crcName = frontDoorFlagName(note.dest);
    std::vector<std::string> names;
    platform::FindEntry entry;
    for (int r = platform::findFirst(s.FlagDirectory + crcName + ".`*", entry); r == 0;
         r = platform::findNext(entry))
      names.push_back(s.FlagDirectory + entry.name);
    platform::findClose(entry);
    for (const std::string& name : names)
      if (mailerFlag(name)) return true;
    const std::string own = s.FlagDirectory + crcName + ".`ff";
    if (!flags.frontDoor.take(own, s.Umask) && mailerFlag(own)) return true;
  }
  return false;
}

// The packet renamed for packing: ".out" becomes ".pkt" (a name that has "pk" before its last
// character stays). A ".pkt" of that name that is there already (a packet of an earlier run) is
// never replaced: the packet then takes a new unique name. Empty when it cannot be renamed.
std::string renameForPacking(RunState& run, OutboundPacket& packet) {
  std::string wanted = packet.path;
  const size_t n = wanted.size();
  if (n < 3 || (wanted[n - 3] == 'p' && wanted[n - 2] == 'k')) return packet.path;
  wanted[n - 3] = 'p';
  wanted[n - 2] = 'k';
  if (platform::fileExists(wanted)) {
    const std::string directory = directoryOf(packet.path);
    const auto& list = run.outbound.packetList;
    wanted.clear();
    uint32_t number = static_cast<uint32_t>(platform::unixNow());
    for (int tries = 0; tries < 1000 && wanted.empty(); ++tries, ++number) {
      const std::string stem = directory + hex8(number);
      const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& p) {
        return isEqualNoCase(std::string_view(p->path).substr(0, p->path.rfind('.')), stem);
      });
      if (!listed && !platform::fileExists(stem + ".pkt") && !platform::fileExists(stem + ".out"))
        wanted = stem + ".pkt";
    }
  }
  if (wanted.empty() || !platform::moveFile(packet.path, wanted)) {
    logf(run, 1, "??? Rename of file %s for packing fails", packet.path.c_str());
    return {};
  }
  packet.path = wanted;
  return wanted;
}

// Where the bundle of a packet goes in a file box (style 1) or a BinkleyTerm directory (style 4),
// with the name kept in the staging directory; giveUp when the packet is to wait.
struct PlacedBundle {
  std::string path;
  std::string stagingName;
  bool giveUp = false;
};

PlacedBundle placeBundle(const RunState& run, const std::string& directory,
                         const BundleName& staged, uint16_t style, const AppendRules& rules,
                         bool busy, const Today& today) {
  const std::string stagingDir = directoryOf(staged.path);
  const std::string name = fileNameOf(staged.path);
  const std::string stem = name.substr(0, name.size() - 1);
  char c = name.back();
  bool steppedBack = false;
  // The latest bundle of the day is considered first.
  if (rules.addToArc && (style == kStyleFileBoxes || staged.existed) && c != '0') {
    c = previousNameCharacter(c);
    steppedBack = true;
  }
  for (;;) {
    const std::string path = directory + stem + c;
    const std::string staging = stagingDir + stem + c;
    const FileFacts f = factsOf(path);
    if (!f.exists && (style != kStyleFileBoxes || !platform::fileExists(staging))) {
      // A bundle the mailer deleted after sending it is not made again under its name.
      if (style == kStyleBinkley && steppedBack &&
          run.settings.BinkSentBehavior != kBinkSentTruncate) {
        steppedBack = false;
        c = nextNameCharacter(c);
        continue;
      }
      return {path, staging, false};
    }
    if (f.readable && rules.addToArc && (rules.maxArchive == 0 || rules.maxArchive >= f.size) &&
        (style != kStyleBinkley || f.size > 0) && daysBetweenStamps(f.stamp, today.stamp) == 0)
      return {path, staging, false};
    if (c == 'z') {
      if (style == kStyleFileBoxes && busy && f.exists) return {path, staging, true};
      return {path, staging, false};
    }
    steppedBack = false;
    c = nextNameCharacter(c);
  }
}

// Moves a file sent as it is into directory under its own name; the new path, or empty when a
// file of that name is there already (it is never replaced) or the move fails.
std::string moveIntoDirectory(RunState& run, const std::string& path,
                              const std::string& directory) {
  const std::string target = directory + fileNameOf(path);
  if (platform::fileExists(target) || renameFile(run, path, target) != 0) {
    logf(run, 1, "??? File %s cannot be moved to %s", path.c_str(), directory.c_str());
    return {};
  }
  return target;
}

// Packs the packet into note.bundle and attaches the bundle; false when the packet cannot be
// renamed for packing and waits. waiting: the notes of interrupted attaches that wait for a busy
// link, kept in the note file beside this packing's.
bool packInto(RunState& run, OutboundPacket& packet, PackNote& note, const LinkPlan& plan,
              long long size, const std::vector<PackNote>& waiting) {
  const Settings& s = run.settings;
  // The note needs the bundle's size before; a bundle another program holds is left alone.
  const FileFacts before = factsOf(note.bundle);
  if (before.exists && !before.readable) {
    logf(run, 3, "Bundle %s is in use: packet %s waits", note.bundle.c_str(), packet.path.c_str());
    return false;
  }
  const std::string path = renameForPacking(run, packet);
  if (path.empty()) return false;
  logf(run, 9, "Pack %s to %s", path.c_str(), note.bundle.c_str());
  // The commands get only our own paths, quoted for the command interpreter.
  if (!s.BeforePack.empty()) runCommandLine(s.BeforePack + "  " + platform::quoteForShell(path));
  note.packet = path;
  note.bundleSizeBefore = before.exists ? before.size : -1;
  std::vector<PackNote> notes = waiting;
  notes.push_back(note);
  writePackNotes(run, notes);
  const int result = runArchiver(run, note.bundle, path,
                                 PackInfo{plan.packer, packet.dest, size});
  if (!s.AfterPack.empty()) runCommandLine(s.AfterPack + "  " + std::to_string(result));
  if (result == 0) {
    if (platform::fileExists(note.bundle))
      finishAttach(run, note);
    else
      logf(run, 1, "??? Bundle %s is missing after packing", note.bundle.c_str());
  }
  writePackNotes(run, waiting);
  return true;
}

// A file sent to the link as it is: moved into the box or the BinkleyTerm directory, or named by
// a file-attach netmail. False when it waits.
bool attachAsIs(RunState& run, OutboundPacket& packet, const LinkPlan& plan,
                const BinkleyNames& names, bool busy) {
  const Settings& s = run.settings;
  switch (plan.style) {
    case kStyleBinkley: {
      if (busy) return false;
      makeDirectories(run, names.directory);
      const std::string moved = moveIntoDirectory(run, packet.path, names.directory);
      if (moved.empty()) return false;
      packet.path = moved;
      const char flavour = plan.hold ? 'h' : s.BinkGenerateDLO ? 'd' : 'f';
      const char prefix = s.BinkSentBehavior == kBinkSentTruncate ? '#' : '^';
      attachToFlowFile(run, names.directory + names.stem + "." + flavour + "lo",
                       prefix + fullPathOf(moved));
      return true;
    }
    case kStyleFileBoxes: {
      const std::string box = plan.boxPath.empty()
                                  ? s.FileBoxes + boxDirectoryName(packet.dest, plan.boxStyle,
                                                                   plan.hold, plan.boxPrefix)
                                  : plan.boxPath;
      makeDirectories(run, box);
      const std::string moved = moveIntoDirectory(run, packet.path, box);
      if (moved.empty()) return false;
      packet.path = moved;
      return true;
    }
    case kStyleArcMailAttach: {
      const uint16_t attributes = kAttachAttributes | (plan.hold ? kAttrHold : 0);
      writeAttachNetmail(run, packet.orig, packet.dest, "ArcMail", "SysOp", packet.path, attributes,
                         "\001FLAGS KFS");
      return true;
    }
    default:
      return true;
  }
}

// Packs and attaches one packet; true when it was dealt with (marked sent).
bool packOne(RunState& run, OutboundPacket& packet, const Today& today,
             const std::vector<PackNote>& waiting) {
  const Settings& s = run.settings;
  if (packet.isOpen()) checkedClose(run, packet.file);
  if (!packet.hasHeader) {
    // Nothing was ever written to it.
    deletePacketFiles(packet.path);
    return false;
  }
  const FileFacts facts = factsOf(packet.path);
  if (facts.exists && !facts.readable) return false;  // held by another program: it waits
  const long long size = facts.exists ? facts.size : 0;
  if (packet.asIs && !facts.exists) {
    packet.sent = true;  // nothing to send
    return false;
  }
  if (!packet.asIs && size == 0) {
    // Nothing to send; the record is done with, so no later message goes into a packet that
    // has no header any more.
    deletePacketFiles(packet.path);
    packet.sent = true;
    return false;
  }

  const LinkPlan plan = planFor(run, linkFor(run, packet.dest));
  const BinkleyNames names = binkleyNamesFor(run, packet.dest);
  LinkFlags flags;  // ours are removed when this packet is done
  takeFlags(run, packet.dest, names, flags);
  const AppendRules rules{plan.addToArc && !flags.busy, plan.maxArchive};

  if (packet.asIs) {
    if (!attachAsIs(run, packet, plan, names, flags.busy)) return false;
    linkFor(run, packet.dest).bytesSent += static_cast<uint32_t>(std::max(0LL, size));
    packet.sent = true;
    return true;
  }

  const std::string base = bundleBaseName(packet.orig, packet.dest, plan.naming);
  const BundleName staged =
      nextBundleName(s.outboundStaging + base + "." + std::string(today.letters) + "0", rules);
  PackNote note;
  note.orig = packet.orig;
  note.dest = packet.dest;
  note.attributes = kAttachAttributes;
  switch (plan.style) {
    case kStyleBinkley: {
      // The mailer is at work on the link: nothing in its directory is touched.
      if (flags.busy) return false;
      makeDirectories(run, names.directory);
      const PlacedBundle placed =
          placeBundle(run, names.directory, staged, plan.style, rules, flags.busy, today);
      const char flavour = plan.hold ? 'h' : s.BinkGenerateDLO ? 'd' : 'f';
      note.bundle = placed.path;
      note.stagingName = placed.stagingName;
      note.flowFile = names.directory + names.stem + "." + flavour + "lo";
      note.flowLine =
          (s.BinkSentBehavior == kBinkSentTruncate ? "#" : "^") + fullPathOf(placed.path);
      break;
    }
    case kStyleFileBoxes: {
      const std::string box = plan.boxPath.empty()
                                  ? s.FileBoxes + boxDirectoryName(packet.dest, plan.boxStyle,
                                                                   plan.hold, plan.boxPrefix)
                                  : plan.boxPath;
      makeDirectories(run, box);
      const PlacedBundle placed =
          placeBundle(run, box, staged, plan.style, rules, flags.busy, today);
      if (placed.giveUp) return false;
      note.bundle = placed.path;
      note.stagingName = placed.stagingName;
      break;
    }
    case kStyleArcMailAttach:
      note.bundle = staged.path;
      note.attachMessage = staged.newBundle;
      if (plan.hold) note.attributes |= kAttrHold;
      break;
    default:
      note.bundle = staged.path;
      break;
  }
  if (!packInto(run, packet, note, plan, size, waiting)) return false;
  linkFor(run, packet.dest).bytesSent += static_cast<uint32_t>(size);
  // Also when the archiver failed: the packet, set aside as ".out", waits for a later run.
  packet.sent = true;
  return true;
}

void createSemaphores(RunState& run) {
  for (const SemaphoreEntry& semaphore : run.settings.Semaphore) {
    FileHandle file = openCreate(run, semaphore.name, platform::Share::kShared);
    checkedClose(run, file);
  }
}

}  // namespace

std::string fullPathOf(const std::string& path) {
  if (path.empty() || platform::isPathSeparator(path[0]) || (path.size() >= 2 && path[1] == ':'))
    return path;
  std::string_view rest = path;
  while (rest.size() > 2 && rest[0] == '.' && platform::isPathSeparator(rest[1]))
    rest.remove_prefix(2);
  std::string full = platform::currentDirectory();
  addSeparator(full);
  return full + std::string(rest);
}

BinkleyNames binkleyNamesFor(const RunState& run, const FtnAddress& dest) {
  const Settings& s = run.settings;
  const char separator = platform::pathSeparator();
  char text[16];
  BinkleyNames names;
  names.directory = s.Outbound;
  const uint16_t mainZone = s.addresses.empty() ? dest.zone : s.addresses.front().address.zone;
  if (dest.zone != mainZone) {
    std::snprintf(text, sizeof text, ".%03x", dest.zone);
    names.directory += text;
  }
  names.directory += separator;
  std::snprintf(text, sizeof text, "%04x%04x", dest.net, dest.node);
  const std::string node = text;
  if (dest.point != 0) {
    names.directory += node + ".pnt" + separator;
    std::snprintf(text, sizeof text, "0000%04x", dest.point);
    names.stem = text;
  } else {
    names.stem = node;
  }
  return names;
}

bool OwnFlag::take(const std::string& path, unsigned umask) {
  const std::string temporary = path + ".qtmp";
  platform::deleteFile(temporary);  // left by a killed run
  {
    const platform::Opened made = platform::openFile(temporary, platform::Access::kReadWriteCreate,
                                                     platform::Share::kShared, umask);
    if (made.handle == 0) return false;
    FileHandle file(made.handle);
    const platform::IoResult written =
        platform::writeFile(file.get(), kFlagText.data(), kFlagText.size());
    if (written.bytes != static_cast<long long>(kFlagText.size())) {
      file.reset();
      platform::deleteFile(temporary);
      return false;
    }
  }
  if (!platform::publishNew(temporary, path)) {
    platform::deleteFile(temporary);
    return false;
  }
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return false;  // gone at once: nothing to hold or remove
  file_ = FileHandle(opened.handle);
  path_ = path;
  return true;
}

void OwnFlag::drop() {
  if (!file_.isOpen()) return;
  const bool ours = platform::isSameFile(file_.get(), path_);
  file_.reset();
  if (ours) platform::deleteFile(path_);
}

void takeFlags(RunState& run, const FtnAddress& dest, const BinkleyNames& names, LinkFlags& flags) {
  const Settings& s = run.settings;
  const bool verbose = s.LogLevel > 10;
  const std::string bsy = names.directory + names.stem + ".bsy";
  if (!s.DoNotCheckBSY) {
    makeDirectories(run, names.directory);
    removeStaleOwnFlag(run, bsy);
    std::string found;
    if (platform::fileExists(bsy)) {
      found = bsy;
    } else if (!s.DoNotCheckCSY && platform::fileExists(names.directory + names.stem + ".csy")) {
      found = names.directory + names.stem + ".csy";
    }
    if (!found.empty()) {
      flags.busy = true;
      if (verbose)
        logf(run, 3, "Bink busy flag %s for %u:%u/%u.%u detected", found.c_str(), dest.zone,
             dest.net, dest.node, dest.point);
    }
  }
  const std::string crcName = s.FlagDirectory.empty() ? std::string() : frontDoorFlagName(dest);
  if (!flags.busy && !s.FlagDirectory.empty()) {
    removeStaleOwnFlag(run, s.FlagDirectory + crcName + ".`ff");
    platform::FindEntry entry;
    const bool found = platform::findFirst(s.FlagDirectory + crcName + ".`*", entry) == 0;
    platform::findClose(entry);
    if (found) {
      flags.busy = true;
      std::string directory = s.FlagDirectory;
      if (!directory.empty() && platform::isPathSeparator(directory.back())) directory.pop_back();
      if (verbose)
        logf(run, 3, "FD busy flag %s\\%s for %u:%u/%u.%u detected", directory.c_str(),
             crcName.c_str(), dest.zone, dest.net, dest.node, dest.point);
    }
  }
  if (!flags.busy && !s.DoNotCheckBSY && !flags.binkley.take(bsy, s.Umask)) {
    flags.busy = true;
    if (verbose)
      logf(run, 11, "Bink busy flag %s for %u:%u/%u.%u create failed", bsy.c_str(), dest.zone,
           dest.net, dest.node, dest.point);
  }
  if (!flags.busy && !s.FlagDirectory.empty()) {
    const std::string fd = s.FlagDirectory + crcName + ".`ff";
    if (!flags.frontDoor.take(fd, s.Umask)) {
      flags.busy = true;
      if (verbose)
        logf(run, 11, "FD busy flag %s for %u:%u/%u.%u create failed", fd.c_str(), dest.zone,
             dest.net, dest.node, dest.point);
    }
  }
}

std::vector<std::string> flowFilesOf(const std::string& directory, const std::string& stem) {
  std::vector<std::string> flows;
  platform::FindEntry entry;
  for (int r = platform::findFirst(directory + stem + ".?lo", entry); r == 0;
       r = platform::findNext(entry))
    flows.push_back(directory + entry.name);
  platform::findClose(entry);
  return flows;
}

std::optional<std::string> readFlowFile(RunState& run, const std::string& path) {
  FileHandle file = openWaiting(run, path, [&]() -> platform::Opened {
    const platform::Opened opened =
        platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
    if (opened.handle == 0 && !isRefusedOpen(opened.error)) return {};
    return opened;
  });
  if (!file.isOpen()) return std::nullopt;
  std::string text;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    const size_t got = checkedRead(run, file, chunk.data(), chunk.size());
    if (got == 0) break;
    text.append(chunk.data(), got);
  }
  checkedClose(run, file);
  return text;
}

std::string_view dayLetters(int weekday) {
  return kDayLetters[static_cast<size_t>(((weekday % 7) + 7) % 7)];
}

std::string bundleBaseName(const FtnAddress& orig, const FtnAddress& dest, int16_t naming) {
  if (naming == 10) {
    char text[64];
    std::snprintf(text, sizeof text, "%u:%u/%u.%u~%u:%u/%u.%u", orig.zone, orig.net, orig.node,
                  orig.point, dest.zone, dest.net, dest.node, dest.point);
    return hex8(crc32Update(0, text));
  }
  if (orig.point == 0 && dest.point == 0) {
    const uint32_t net = static_cast<uint16_t>(orig.net - dest.net);
    const uint32_t node = static_cast<uint16_t>(orig.node - dest.node);
    return hex8(net << 16 | node);
  }
  const bool fromPoint = orig.point != 0;
  const FtnAddress& point = fromPoint ? orig : dest;
  std::string name = hex8(uint32_t{point.node} * 4096 + point.point % 4096);
  if (naming == 2)
    name[0] = fromPoint ? 'b' : 'a';
  else
    name[0] = fromPoint ? 'n' : 'p';
  return name;
}

std::string boxDirectoryName(const FtnAddress& address, uint16_t style, bool hold,
                             std::string_view prefix) {
  const char separator = platform::pathSeparator();
  char text[96];
  switch (style) {
    case 0: {
      static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuv";
      auto base32 = [](uint32_t value, int digits) {
        std::string out(static_cast<size_t>(digits), '0');
        for (int i = digits - 1; i >= 0; --i, value >>= 5)
          out[static_cast<size_t>(i)] = kDigits[value & 31];
        return out;
      };
      std::string name = base32(address.zone, 2) + base32(address.net, 3) +
                         base32(address.node, 3) + "." + base32(address.point, 2) +
                         (hold ? "h" : "");
      return upperText(name) + separator;
    }
    case 1:
      std::snprintf(text, sizeof text, "%u.%u.%u.%u%s", address.zone, address.net, address.node,
                    address.point, hold ? ".H" : "");
      return text + std::string(1, separator);
    case 2:
      std::snprintf(text, sizeof text, "%s.%u.%u.%u.%u%s",
                    std::string(prefix.substr(0, LinkEntry::kBoxPrefixMax)).c_str(), address.zone,
                    address.net, address.node, address.point, hold ? ".Hold" : ".Normal");
      return text + std::string(1, separator);
    default:
      return {};
  }
}

std::string frontDoorFlagName(const FtnAddress& a) {
  char text[32];
  if (a.point == 0)
    std::snprintf(text, sizeof text, "%u:%u/%u", a.zone, a.net, a.node);
  else
    std::snprintf(text, sizeof text, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return upperText(hex8(crc32Update(0xFFFFFFFF, text)));
}

BundleName nextBundleName(const std::string& path, const AppendRules& rules) {
  BundleName result;
  result.path = path;
  if (path.empty()) return result;
  char& last = result.path.back();
  for (;;) {
    const FileFacts f = factsOf(result.path);
    if (!f.exists) return result;
    result.existed = true;
    const bool appendable = f.readable && f.size > 0;
    if (appendable && rules.addToArc && (rules.maxArchive == 0 || rules.maxArchive >= f.size)) {
      result.newBundle = false;
      return result;
    }
    last = nextNameCharacter(last);
    if (last != 'z') continue;
    // The last name of the day: taken when free or holding a bundle; an empty one (sent and
    // truncated) starts the day's names again.
    const FileFacts z = factsOf(result.path);
    if (!z.exists) return result;
    result.existed = true;
    if (z.readable && z.size > 0) {
      result.newBundle = false;
      return result;
    }
    last = '0';
    const FileFacts first = factsOf(result.path);
    result.newBundle = !(first.readable && first.size > 0);
    return result;
  }
}

std::vector<uint8_t> encodePackNote(const PackNote& note) {
  std::vector<uint8_t> bytes;
  NoteWriter out(bytes);
  out.raw(kNoteMark);
  out.text(note.packet);
  out.text(note.bundle);
  out.u64(static_cast<uint64_t>(note.bundleSizeBefore));
  out.text(note.stagingName);
  out.text(note.flowFile);
  out.text(note.flowLine);
  out.u16(note.attachMessage ? 1 : 0);
  out.address(note.orig);
  out.address(note.dest);
  out.u16(note.attributes);
  out.seal();
  return bytes;
}

std::optional<PackNote> decodePackNote(std::span<const uint8_t> bytes, size_t* used) {
  NoteReader in(bytes);
  if (!in.mark(kNoteMark)) return std::nullopt;
  PackNote note;
  uint64_t size = 0;
  uint16_t flags = 0;
  if (!in.text(note.packet) || !in.text(note.bundle) || !in.u64(size) ||
      !in.text(note.stagingName) || !in.text(note.flowFile) || !in.text(note.flowLine) ||
      !in.u16(flags) || !in.address(note.orig) || !in.address(note.dest) ||
      !in.u16(note.attributes) || !in.sealed())
    return std::nullopt;
  note.bundleSizeBefore = static_cast<int64_t>(size);
  note.attachMessage = (flags & 1) != 0;
  if (used != nullptr) *used = in.at();
  return note;
}

void completeInterruptedPack(RunState& run) {
  if (!platform::fileExists(packNotePath(run))) return;
  std::vector<PackNote> waiting;
  for (const PackNote& note : readPackNotes(run)) {
    // The archivers write a new archive and put it in place of the old one, so a bundle whose
    // size changed holds the packet. An empty bundle was sent and truncated by the mailer, which
    // says nothing about the packet: it is packed again rather than lost.
    const long long size = sizeOf(note.bundle);
    if (size <= 0 || size == note.bundleSizeBefore) continue;
    const bool first = platform::fileExists(note.packet);
    if (first)
      logf(run, 3, "Packet %s of an interrupted packing is in %s", note.packet.c_str(),
           note.bundle.c_str());
    deletePacketFiles(note.packet);
    LinkFlags flags;  // ours are removed when this attach is done
    if (mailerHoldsLink(run, note, flags)) {
      logf(run, first ? 3 : 11, "Bundle %s waits to be attached: its link is busy",
           note.bundle.c_str());
      waiting.push_back(note);
      continue;
    }
    finishAttach(run, note);
  }
  writePackNotes(run, waiting);
}

void packAndAttach(RunState& run, bool onlyFull) {
  packAndAttach(run, onlyFull, platform::localNow());
}

void packAndAttach(RunState& run, bool onlyFull, const platform::LocalTime& now) {
  auto& list = run.outbound.packetList;
  if (list.empty()) return;
  // Attaches of earlier packings that waited for a busy link go first; those that still wait
  // stay in the note file while the packets are packed.
  completeInterruptedPack(run);
  const std::vector<PackNote> waiting = readPackNotes(run);
  const Today today = todayOf(now);
  deleteOldEmptyBundles(run, today.letters);
  if (run.settings.LogLevel > 10) {
    for (const auto& p : list) {
      const bool must = !p->sent && (!onlyFull || p->full) && p->hasHeader;
      logf(run, 11, "Packet %s - %s", p->path.c_str(), must ? "must be sent" : "must not be sent");
    }
  }
  bool attached = false;
  for (size_t i = 0; i < list.size(); ++i) {
    OutboundPacket& packet = *list[i];
    if (packet.sent || (onlyFull && !packet.full)) continue;
    attached |= packOne(run, packet, today, waiting);
  }
  if (attached) createSemaphores(run);
}

}  // namespace quendal
