// The Echo Manager: request intake, the command table and the dispatch of each request line.
#include "manager/manager.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/areas.h"
#include "config/links.h"
#include "config/parscomp.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "export/attach.h"
#include "export/outbound.h"
#include "export/packets.h"
#include "export/scanbase.h"
#include "export/scannote.h"
#include "manager/areachange.h"
#include "manager/configfile.h"
#include "manager/linkrewrite.h"
#include "manager/replysplit.h"
#include "manager/reports.h"
#include "manager/template.h"
#include "netmail/buftomsg.h"
#include "netmail/msgtobuf.h"
#include "squish/qendsqd.h"

namespace quendal {

namespace {

// Each word's index is its ManagerCommand value, and matchManagerCommand takes the first word that
// prefixes the line. The order therefore matters: "---" comes before "-", and "+%All" and
// "+%Group" come before "+", so "+%All" is read as kPlusAll and not as a subscription to the tag
// "%ALL".
constexpr std::array<std::string_view, 31> kCommandWords = {
    "---",     "%Help",   "%List",     "%Query",   "%Notify", "%Links",   "%Rescan",  "%Passive",
    "%Active", "%Status", "%Password", "%PktSize", "%Packer", "%All",     "+%All",    "-%All",
    "%Group",  "+%Group", "-%Group",   "+",        "-",       "\x01",     "* Origin", "%EList",
    "%EFList", "%Pause",  "%Avail",    "%FAvail",  "%Resume", "%Address", "%PKTPass"};

// Every reply and every forward carries these attributes. The static_assert pins their combined
// value, so a change to any of the three constants is caught at compile time.
constexpr uint16_t kReplyAttributes = kAttrPrivate | kAttrKillSent | kAttrLocal;
static_assert(kReplyAttributes == 0x0181);
// DOS attributes that keep a file out of the search: read-only, hidden, system, volume, directory.
constexpr uint8_t kSkippedAttributes = 0x1F;
// A logged request line is cut to 512 characters. The same cap applies to the %Links argument.
constexpr size_t kLoggedLineMax = 512;
// The reply's To name takes at most 35 characters of the requester's From name.
constexpr size_t kNameMax = 35;
// mayAnswerReport answers ten distinct list and report lines. The eleventh and later ones are
// refused and counted per command.
constexpr unsigned kReportsPerRequest = 10;
// Each switch to another address ends the changes made so far with their replies.
constexpr unsigned kAddressSwitchesPerRequest = 10;

// Carriage return, line feed and Ctrl-Z each end a request line. A run of them is skipped, so
// blank lines never reach handleLine.
bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == '\x1A'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Drops leading blanks only. Text with nothing but blanks gives an empty view.
std::string_view trimLeft(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  return text.substr(i);
}

// True only when all four address parts equal one of the configured addresses.
bool isOurAddress(const RunState& run, const FtnAddress& a) {
  for (const AddressEntry& e : run.settings.addresses)
    if (e.address == a) return true;
  return false;
}

FtnAddress originOf(const MessageHeader& h) {
  return {h.origZone, h.origNet, h.origNode, h.origPoint};
}
FtnAddress destinationOf(const MessageHeader& h) {
  return {h.destZone, h.destNet, h.destNode, h.destPoint};
}

// A text a Link line holds as one token: no blanks, no quotes, no control characters.
bool fitsLinkLine(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= ' ' || c == '"') return false;
  return true;
}

// The work of one request.
struct RequestWork {
  // Holds references to the run and the request, so it must not outlive either one.
  RequestWork(RunState& r, const ManagerRequest& q) : run(r), request(q) {}
  RunState& run;
  const ManagerRequest& request;
  // The origin of the request; it stays fixed while target moves.
  FtnAddress requester;
  LinkEntry rights;  // the requesting link: groups, read-only groups, hold, send rules
  // Starts equal to requester; each accepted %Address line replaces it.
  FtnAddress target;
  // Allows %Address lines. After each switch it takes the manager right of the new target's Link
  // line.
  bool managerRight = false;
  // Starts from ManagerSendRules; the requester's own sendRules value of 1 or -1 overrides it.
  bool sendRules = false;
  // Every reply of the request uses this header. It stays addressed to the requester even after
  // the target has switched.
  MessageHeader replyHeader;
  std::string tear;
  // The subscription changes for the current target. They are applied, and the queue is emptied,
  // on each address switch and at the end of the request.
  ChangeQueue queue;
  // Status commands change a copy of the target link's record.
  std::optional<LinkEntry> status;
  // Set only when a status command has actually been applied. finishStatusChanges needs both this
  // flag and a record copy.
  bool statusGiven = false;
  // Filled by applyAreaChanges; sendForwards sends the entries and then empties the list.
  std::vector<ForwardRequest> forwards;
  // The list and report lines answered so far (command and arguments in upper case), and per
  // command how many were refused: a repeat of an answered line, or one beyond
  // kReportsPerRequest.
  std::vector<std::string> reportsAnswered;
  // Both counters are indexed by command value. refusedBeyond at the %Address index counts refused
  // address switches, not reports.
  std::array<uint32_t, kCommandWords.size()> refusedRepeats{}, refusedBeyond{};
  size_t addressSwitches = 0;
};

// The commands whose answer is a list, a report, a help text or a file. A request gets each
// such line answered once and at most kReportsPerRequest of them, so that no request can ask
// for any number of replies.
bool isReportCommand(ManagerCommand c) {
  // %Help counts too, so a request that repeats "%Help" gets one help text.
  switch (c) {
    case ManagerCommand::kHelp:
    case ManagerCommand::kList:
    case ManagerCommand::kQuery:
    case ManagerCommand::kNotify:
    case ManagerCommand::kLinks:
    case ManagerCommand::kStatus:
    case ManagerCommand::kEList:
    case ManagerCommand::kEFList:
    case ManagerCommand::kAvail:
    case ManagerCommand::kFAvail:
      return true;
    default:
      return false;
  }
}

// Writes text as one netmail with header, or as several when it is longer than ManagerSize.
// A template (templatePath not empty) wraps the text first; a request to an uplink (forwarding)
// keeps its subject in every part.
void writeReplyMessages(RunState& run, const MessageHeader& header, const std::string& tear,
                        std::string_view text, const char* kind, const std::string& templatePath,
                        bool forwarding) {
  // When no template is given, or the template cannot be read, the raw text is sent.
  std::string body(text);
  if (!templatePath.empty()) {
    std::optional<std::string> expanded =
        expandTemplateWithText(run, {header, std::string_view()}, templatePath, text);
    if (expanded)
      body = std::move(*expanded);
    else
      logf(run, 1, "??? Template %s cannot be read: the reply goes without it",
           templatePath.c_str());
  }
  MsgWriteOptions options;
  options.tailText = tear;
  options.directReply = run.settings.ManagerReplyDirect;
  // The split depends on ManagerSize and Buffers. Forwarding keeps the subject in every part,
  // because for an uplink that subject is the robot password.
  const std::vector<ReplyPart> parts = splitReplyText(
      body, run.settings.ManagerSize, run.settings.Buffers, run.settings.ManagerSubj, forwarding);
  // A single part is sent as the full body, under the header's own subject.
  if (parts.size() == 1) {
    writeGeneratedNetmail(run, header, std::move(body), options);
    logf(run, 6, "Created reply (%s)", kind);
    if (!run.quiet) consolePrintf(run, "Created reply (%s)\r\n", kind);
    return;
  }
  // Parts are logged from 1: a reply split in three logs "part 1 from 3" through "part 3 from 3".
  const unsigned n = static_cast<unsigned>(parts.size());
  for (unsigned j = 1; j <= n; ++j) {
    const ReplyPart& part = parts[j - 1];
    MessageHeader partHeader = header;
    // A part without a subject of its own keeps the subject of the shared header.
    if (!part.subject.empty()) partHeader.subject = part.subject;
    writeGeneratedNetmail(run, std::move(partHeader), part.text, options);
    logf(run, 6, "Created splitted reply (%s), part %u from %u", kind, j, n);
    if (!run.quiet)
      consolePrintf(run, "Created splitted reply (%s), part %u from %u\r\n", kind, j, n);
  }
}

// Writes one reply of the request, unless the request asked for none.
void writeManagerReply(RequestWork& w, std::string_view text, const char* kind,
                       const std::string& templatePath) {
  // Hand requests can set noReplies; in that case every reply of the request is dropped here, the
  // refusal replies included.
  if (w.request.noReplies) return;
  writeReplyMessages(w.run, w.replyHeader, w.tear, text, kind, templatePath, false);
}

// The requests of forwards to the uplinks' robots, one message per uplink address (under the
// first ManagerUpLink entry of that address), each request sent once.
void sendForwards(RunState& run, std::vector<ForwardRequest>& forwards, const std::string& tear,
                  const char* kind) {
  // The loop runs over the uplink entries. Each entry collects every unsent forward whose uplink
  // index points at an entry with the same address. Example: entries 0 and 1 both name one node.
  // Forwards made under entry 1 are then gathered while entry 0 is handled and sent under entry
  // 0's robot name and password, and entry 1 finds nothing left.
  const std::vector<UplinkEntry>& uplinks = run.settings.ManagerUpLink;
  for (const UplinkEntry& entry : uplinks) {
    std::string text;
    for (ForwardRequest& f : forwards) {
      // An uplink index beyond the list never matches, so that forward is dropped unsent by the
      // clear below.
      if (f.sent || f.uplink >= uplinks.size() ||
          uplinks[f.uplink].address.address != entry.address.address)
        continue;
      // One line per tag, "+TAG" to subscribe or "-TAG" to unsubscribe, each ended by a carriage
      // return.
      text += (f.add ? "+" : "-") + f.tag + "\r";
      f.sent = true;
    }
    if (text.empty()) continue;
    const FtnAddress& to = entry.address.address;
    MessageHeader header;
    header.type = 2;
    setDestination(header, to);
    // The message comes from whichever of our addresses ourAddressFor picks for the uplink.
    setOrigin(header, ourAddressFor(run, to));
    header.toName = entry.robotName;
    header.fromName = run.settings.ManagerForwardName;
    // The uplink robot reads its password from the subject.
    header.subject = entry.robotPassword;
    const std::string now = currentDateText();
    setDateTime(header, now);
    header.written = header.arrived = stampFromDateText(now);
    header.attr = kReplyAttributes;
    writeReplyMessages(run, header, tear, text, kind, std::string(), true);
  }
  // Every forward is gone afterwards, whether it was sent or not.
  forwards.clear();
}

// The target link as the lists see it: its own record, or the requester's rights under the
// target's address when the target has no Link line.
LinkEntry targetLinkEntry(RequestWork& w) {
  // A pending status copy comes first, so lists made later in the same request already show the
  // changed settings.
  if (w.status) return *w.status;
  if (const LinkEntry* link = findLink(w.run, w.target)) return *link;
  // With no Link line, the requester's own groups and rights stand in for the target.
  LinkEntry link = w.rights;
  link.address.address = w.target;
  return link;
}

// A second token starting with N sorts by tag and one starting with G sorts by group, letter case
// ignored. Otherwise the sort order comes from ManagerSortEnable divided by two: a quotient of 1
// sorts by tag, 2 sorts by group, and anything else leaves the list unsorted.
ListSort listSortOf(const RunState& run, const std::vector<ConfigToken>& tokens) {
  if (tokens.size() > 1 && !tokens[1].value.empty()) {
    const char c = foldUpper(tokens[1].value[0]);
    if (c == 'N') return ListSort::kByTag;
    if (c == 'G') return ListSort::kByGroup;
  }
  switch (run.settings.ManagerSortEnable / 2) {
    case 1:
      return ListSort::kByTag;
    case 2:
      return ListSort::kByGroup;
    default:
      return ListSort::kNone;
  }
}

// A list sent as a file: written to name plus three hex digits of our node number in the
// outbound staging directory and handed to the mailer for the target at once, so that the next
// request's list cannot take its place.
void sendListFile(RequestWork& w, const char* name, const std::string& text) {
  RunState& run = w.run;
  // The first configured address supplies the node number; with no addresses it is 0.
  const uint16_t node = run.settings.addresses.empty() ? 0 : run.settings.addresses[0].address.node;
  // Only the low twelve bits of the node go into the name. Example: node 5020 is 0x139C, which
  // masks to 0x39C, so the file is named "echoList.39c".
  const std::string path = run.settings.outboundStaging + name + textf(".%03x", node & 0xFFFu);
  makeDirectories(run, run.settings.outboundStaging);
  {
    FileHandle file = openCreate(run, path, platform::Share::kSharedRead);
    // Truncating the file drops any longer earlier content left at the same path.
    truncateFile(run, file, 0);
    writeText(run, file, text);
    checkedClose(run, file);
  }
  auto packet = std::make_unique<OutboundPacket>();
  packet->path = path;
  packet->dest = w.target;
  packet->orig = ourAddressFor(run, w.target);
  packet->hasHeader = true;
  packet->asIs = true;
  packet->length = text.size();
  run.outbound.packetList.push_back(std::move(packet));
  packAndAttach(run, false);
}

// A file needs at least one ManagerUpLink entry. Otherwise, or when asFile is false, the text goes
// as a netmail reply without a template.
void availRequest(RequestWork& w, bool asFile) {
  RunState& run = w.run;
  const std::string text = writeAvailText(run);
  if (asFile && !run.settings.ManagerUpLink.empty())
    sendListFile(w, "uplinks", text);
  else
    writeManagerReply(w, text, "%Avail", std::string());
}

// Visits the areas in index order and calls fn for echo areas only.
template <typename Fn>
void forEachEchoArea(RunState& run, Fn&& fn) {
  for (size_t i = 0; i < run.areas.areaCount; ++i) {
    const AreaIndexEntry& e = areaIndexAt(run.areas, i);
    if (e.kind == kAreaEcho) fn(e);
  }
}

bool isMask(std::string_view tag) { return tag.find_first_of("*?") != std::string_view::npos; }

// A tag or mask for action: a mask queues every matching echo area open to the link, silently;
// a tag queues itself.
void queueTagOrMask(RequestWork& w, std::string_view tag, ChangeAction action) {
  // The tag is cut to kTagMax before the empty check, and only then tested for "*" or "?".
  if (tag.size() > PendingChange::kTagMax) tag = tag.substr(0, PendingChange::kTagMax);
  if (tag.empty()) return;
  if (!isMask(tag)) {
    w.queue.queue(tag, action, false);
    return;
  }
  // A mask adds nothing for areas whose group is closed to the requester, and matched areas are
  // queued quietly.
  forEachEchoArea(w.run, [&](const AreaIndexEntry& e) {
    if (matchesMask(tag, e.tag) && groupOpen(w.run, w.rights, e.group))
      w.queue.queue(e.tag, action, true);
  });
}

void queueAllOpen(RequestWork& w, ChangeAction action) {
  forEachEchoArea(w.run, [&](const AreaIndexEntry& e) {
    if (groupOpen(w.run, w.rights, e.group)) w.queue.queue(e.tag, action, true);
  });
}

// Every echo area of a group in letters that is open to the link (letter case ignored).
void queueGroups(RequestWork& w, std::string_view letters, ChangeAction action) {
  // Both letter cases are set so that area groups match regardless of case. Whether a group is
  // open is still checked on the letter as it was written.
  std::bitset<256> wanted;
  for (const char c : letters) {
    if (!groupOpen(w.run, w.rights, c)) continue;
    wanted.set(static_cast<unsigned char>(foldUpper(c)));
    wanted.set(static_cast<unsigned char>(foldLower(c)));
  }
  // When no letter is open, the areas are not scanned at all.
  if (wanted.none()) return;
  forEachEchoArea(w.run, [&](const AreaIndexEntry& e) {
    if (wanted.test(static_cast<unsigned char>(e.group))) w.queue.queue(e.tag, action, true);
  });
}

// %Passive/%Active and their other names.
void queuePassiveActive(RequestWork& w, const std::vector<ConfigToken>& tokens,
                        ChangeAction action) {
  const std::string_view argument = tokens.size() > 1 ? tokens[1].value : std::string_view();
  // No argument, or "%All", applies the action to every open echo area.
  if (argument.empty() || isEqualNoCase(argument, "%All")) {
    queueAllOpen(w, action);
  } else if (isEqualNoCase(argument, "%Group")) {
    // Only the first letter of the group argument is used here.
    if (tokens.size() > 2 && !tokens[2].value.empty())
      queueGroups(w, tokens[2].value.substr(0, 1), action);
  } else {
    // A single area: an unknown tag is answered "not found" rather than taken for all areas.
    w.queue.queue(argument, action, false);
  }
}

// The number of a %PktSize argument: digits, times 1024 when K or k follows them.
uint32_t sizeWithK(std::string_view text) {
  // Example: "64K" reads 64 and sees the K, giving 65536. "5000000k" would give 5120000000, which
  // is capped at 4294967295. A negative number counts as 0.
  const int32_t n = readNumber(text);
  size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  const uint64_t value = static_cast<uint64_t>(n < 0 ? 0 : n);
  const bool k = i < text.size() && (text[i] == 'K' || text[i] == 'k');
  const uint64_t bytes = k ? value * 1024 : value;
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

// Status commands change the record of the target link; a target without a Link line has no
// settings to change.
LinkEntry* statusRecord(RequestWork& w) {
  // The first status command copies the live record; later commands of the same target change that
  // same copy.
  if (!w.status) {
    const LinkEntry* link = findLink(w.run, w.target);
    if (link == nullptr) return nullptr;
    w.status = *link;
  }
  return &*w.status;
}

void statusCommand(RequestWork& w, ManagerCommand command, const std::vector<ConfigToken>& tokens) {
  RunState& run = w.run;
  logf(run, 9, "Status change Request detected");
  LinkEntry* link = statusRecord(w);
  // A target without a Link line is ignored without any reply.
  if (link == nullptr) return;
  const std::string_view argument = tokens.size() > 1 ? tokens[1].value : std::string_view();
  if (!fitsLinkLine(argument)) {
    logf(run, 9, "Status change refused: its argument cannot stand in a Link line");
    return;
  }
  switch (command) {
    case ManagerCommand::kPassword:
      // The password is cut to its maximum length and marked as given, so the rewritten Link line
      // includes it.
      link->managerPassword = std::string(argument.substr(0, LinkEntry::kManagerPasswordMax));
      link->given |= kGivenManagerPassword;
      break;
    case ManagerCommand::kPktPass:
      link->packetPassword = std::string(argument.substr(0, LinkEntry::kPacketPasswordMax));
      // With PasswordIgnoreCase set, the packet password is stored in upper case.
      if (run.links.PasswordIgnoreCase) link->packetPassword = upperText(link->packetPassword);
      link->given |= kGivenPacketPassword;
      break;
    case ManagerCommand::kPacker: {
      // The name must equal an archiver's name in length and, ignoring case, in letters. The
      // archiver's own spelling is stored. An unknown name changes nothing, yet still counts as a
      // status change below.
      const std::string_view name = argument.substr(0, LinkEntry::kPackerMax);
      for (const ArchiverEntry& archiver : loadArchivers(run)) {
        if (name.size() == archiver.name.size() && isEqualNoCase(name, archiver.name)) {
          link->packer = archiver.name;
          link->given |= kGivenPacker;
          break;
        }
      }
      break;
    }
    case ManagerCommand::kPktSize: {
      // The packet size comes before the comma and the archive size after it. Example:
      // "512K,2048K" sets 524288 and 2097152; without a comma only the packet size changes.
      link->maxPacket = sizeWithK(argument);
      link->given |= kGivenSizeLimit;
      const size_t comma = argument.find(',');
      if (comma != std::string_view::npos) {
        link->maxArchive = sizeWithK(argument.substr(comma + 1));
        link->given |= kGivenArchiveLimit;
      }
      break;
    }
    default:
      // Any other command leaves statusGiven as it was.
      return;
  }
  w.statusGiven = true;
}

// The status-change report, the new record in place and its Link line written back.
void finishStatusChanges(RequestWork& w) {
  if (!w.statusGiven || !w.status) return;
  RunState& run = w.run;
  // The live record of the address the copy was made for.
  LinkEntry* link = findLink(run, w.status->address.address);
  if (link == nullptr) return;
  const LinkEntry& changed = *w.status;
  const FtnAddress& a = changed.address.address;
  std::string text = textf("Status change for %u:%u/%u.%u\r\n\r\n", unsigned{a.zone},
                           unsigned{a.net}, unsigned{a.node}, unsigned{a.point});
  // Each setting is compared with the live record before it is overwritten. The manager password
  // is shown only masked, and a packet password change gets no line.
  if (changed.managerPassword != link->managerPassword)
    text += textf("Password changed to %s\r\n", maskPassword(changed.managerPassword).c_str());
  if (changed.packer != link->packer)
    text += textf("Archiver changed to %s\r\n", changed.packer.c_str());
  if (changed.maxPacket != link->maxPacket)
    text +=
        textf("Max packet size changed to %lu\r\n", static_cast<unsigned long>(changed.maxPacket));
  if (changed.maxArchive != link->maxArchive)
    text += textf("Max archive size changed to %lu\r\n",
                  static_cast<unsigned long>(changed.maxArchive));
  *link = changed;
  rewriteLinkLines(run, *link);
  writeManagerReply(w, text, "Status change", run.settings.ManagerTemplate);
  // Clearing the copy makes the next target start from its own live record.
  w.status.reset();
  w.statusGiven = false;
}

// Declared ahead because finishAreaChanges calls it.
void sendRules(RequestWork& w);

// Subscription changes, then the rules of the areas subscribed and the requests to uplinks.
void finishAreaChanges(RequestWork& w) {
  if (w.queue.empty()) return;
  RunState& run = w.run;
  // The changes go to the target address but are judged by the requester's rights.
  const ChangeRequester requester{w.target, w.rights};
  const std::string report = applyAreaChanges(run, requester, w.queue, w.forwards);
  writeManagerReply(w, report, "subscribe", run.settings.ManagerTemplate);
  // Rules follow the subscription report and read the queue that was just applied.
  if (w.sendRules) sendRules(w);
  // Forwards to the uplinks go last, after the requester's own replies.
  sendForwards(run, w.forwards, w.tear, "forwarding");
}

// The rules of the areas the request subscribed, one reply per area that has a rules file.
void sendRules(RequestWork& w) {
  RunState& run = w.run;
  // Only changes that were applied count: a new subscription, or activating an area that was
  // passive.
  for (const PendingChange& change : w.queue.changes()) {
    if (!change.applied) continue;
    if (change.action != ChangeAction::kAdd &&
        !(change.action == ChangeAction::kActive && change.wasPassive))
      continue;
    const int position = findAreaPosition(run, change.tag);
    if (position < 0) continue;
    const AreaEntry area =
        readAreaRecord(run, areaIndexAt(run.areas, static_cast<size_t>(position)).recordOffset);
    // An area's rules file is its path plus ".sqr"; areas without one are skipped.
    const std::string rules = area.path + ".sqr";
    if (!platform::fileExists(rules)) continue;
    writeManagerReply(w, readConfigBytes(run, rules), "send rules", std::string());
  }
}

// The lines a request with an empty text asks for in its subject: "-L", "-N", "-Q", "-H" words.
std::string subjectCommands(std::string_view subject) {
  // Each blank followed, after any further blanks, by "-" and a letter adds one command line;
  // other letters add nothing. Example: subject "pass -L -q" gives "%List\r%Query\r". A word at
  // the very start of the subject has no blank before it and is not read.
  std::string lines;
  for (size_t i = 0; i < subject.size(); ++i) {
    if (subject[i] != ' ') continue;
    size_t j = i + 1;
    while (j < subject.size() && subject[j] == ' ') ++j;
    // A "-" needs a letter after it to count.
    if (j + 1 >= subject.size() || subject[j] != '-') continue;
    switch (foldUpper(subject[j + 1])) {
      case 'L':
        lines += "%List\r";
        break;
      case 'N':
        lines += "%Notify\r";
        break;
      case 'Q':
        lines += "%Query\r";
        break;
      case 'H':
        lines += "%Help\r";
        break;
      default:
        break;
    }
  }
  return lines;
}

// %Rescan: the echo areas the argument names are sent again, every message, to the target
// address (only where it is a link of the area).
void rescanRequest(RequestWork& w, const std::vector<ConfigToken>& tokens) {
  RunState& run = w.run;
  // With ManagerReScan off, every %Rescan line is only logged.
  if (!run.settings.ManagerReScan) {
    logf(run, 9, "ReScan Request detected but ignored");
    return;
  }
  std::string_view argument = tokens.size() > 1 ? tokens[1].value : std::string_view();
  if (argument.size() > PendingChange::kTagMax)
    argument = argument.substr(0, PendingChange::kTagMax);
  // One flag per index position, so each chosen area is scanned once, in index order.
  std::vector<bool> chosen(run.areas.areaCount, false);
  const auto choose = [&](auto&& wanted) {
    for (size_t i = 0; i < run.areas.areaCount; ++i) {
      const AreaIndexEntry& e = areaIndexAt(run.areas, i);
      if (e.kind == kAreaEcho && wanted(e)) chosen[i] = true;
    }
  };
  if (argument.empty()) {
    // Nothing named: nothing to send.
  } else if (isMask(argument)) {
    choose([&](const AreaIndexEntry& e) {
      return matchesMask(argument, e.tag) && groupOpen(run, w.rights, e.group);
    });
  } else if (isEqualNoCase(argument, "%All") || isEqualNoCase(argument, "+%All")) {
    choose([&](const AreaIndexEntry& e) { return groupOpen(run, w.rights, e.group); });
  } else if (isEqualNoCase(argument, "%Group") || isEqualNoCase(argument, "+%Group")) {
    std::bitset<256> wanted;
    // Every letter of the group argument counts here, unlike passive and active requests, which
    // take only the first.
    for (const char c : tokens.size() > 2 ? tokens[2].value : std::string_view())
      if (groupOpen(run, w.rights, c)) {
        wanted.set(static_cast<unsigned char>(foldUpper(c)));
        wanted.set(static_cast<unsigned char>(foldLower(c)));
      }
    choose(
        [&](const AreaIndexEntry& e) { return wanted.test(static_cast<unsigned char>(e.group)); });
  } else if (matchManagerCommand(argument, false) == ManagerCommand::kNone) {
    // A plain tag is taken as it is; the link must still be one of the area's links.
    const int position = findAreaPosition(run, argument);
    if (position >= 0 && areaIndexAt(run.areas, static_cast<size_t>(position)).kind == kAreaEcho)
      chosen[static_cast<size_t>(position)] = true;
  }
  logf(run, 9, "ReScan Request detected and processed");
  // The rescan flag and command node are set only for this scan and restored afterwards, so later
  // work sees their earlier values.
  const bool savedRescan = run.rescan;
  const FtnAddress savedNode = run.commandNode;
  run.rescan = true;
  run.commandNode = w.target;
  // Any interrupted export is completed and the outbound collected before the chosen areas are
  // scanned; afterwards the packets are closed and the export notes finished.
  completeInterruptedExport(run);
  collectOutbound(run);
  for (size_t i = 0; i < chosen.size(); ++i)
    if (chosen[i]) scanOneArea(run, i);
  closeAllPackets(run);
  finishExportNotes(run);
  run.rescan = savedRescan;
  run.commandNode = savedNode;
}

// Whether a list or report line is answered: not when the same line was answered already in
// this request, nor beyond kReportsPerRequest answered lines. A refusal is counted for the reply.
bool mayAnswerReport(RequestWork& w, ManagerCommand command,
                     const std::vector<ConfigToken>& tokens) {
  // The key is the command number plus the upper-cased arguments. "%List n" and "%LIST N" both
  // give "2 N", so the second one is a repeat.
  const auto c = static_cast<size_t>(command);
  std::string key = std::to_string(c);
  for (size_t i = 1; i < tokens.size(); ++i) key += " " + upperText(tokens[i].value);
  const std::vector<std::string>& answered = w.reportsAnswered;
  // A repeat is checked first, so it counts as a repeat even after the limit has been reached.
  if (std::find(answered.begin(), answered.end(), key) != answered.end()) {
    ++w.refusedRepeats[c];
    logf(w.run, 9, "Repeated %.*s Request refused", static_cast<int>(kCommandWords[c].size()),
         kCommandWords[c].data());
    return false;
  }
  if (answered.size() >= kReportsPerRequest) {
    ++w.refusedBeyond[c];
    logf(w.run, 9, "%.*s Request refused: %u lists and reports answered already",
         static_cast<int>(kCommandWords[c].size()), kCommandWords[c].data(), kReportsPerRequest);
    return false;
  }
  // Only answered lines are stored, so refused lines never fill the limit.
  w.reportsAnswered.push_back(std::move(key));
  return true;
}

// One reply naming the list and report lines of the request that were refused, and why.
void reportRefusedLines(RequestWork& w) {
  std::string text;
  for (size_t i = 0; i < kCommandWords.size(); ++i) {
    const std::string word(kCommandWords[i]);
    if (w.refusedRepeats[i] != 0)
      text += textf("%s: %lu times refused, the same line was answered once\r\n", word.c_str(),
                    static_cast<unsigned long>(w.refusedRepeats[i]));
    if (w.refusedBeyond[i] == 0) continue;
    // For %Address, the "beyond" counter counts refused address switches.
    if (i == static_cast<size_t>(ManagerCommand::kAddress))
      text += textf("%s: %lu times refused, a request switches address at most %u times\r\n",
                    word.c_str(), static_cast<unsigned long>(w.refusedBeyond[i]),
                    kAddressSwitchesPerRequest);
    else
      text += textf("%s: %lu times refused, a request gets at most %u lists and reports\r\n",
                    word.c_str(), static_cast<unsigned long>(w.refusedBeyond[i]),
                    kReportsPerRequest);
  }
  if (text.empty()) return;
  text = "Some lines of Your request were not carried out:\r\n\r\n" + text;
  // Sent once, after all other replies, and only when some line was refused.
  writeManagerReply(w, text, "refused", w.run.settings.ManagerTemplate);
}

const char* unPrefix(ManagerCommand c, ManagerCommand minus) { return c == minus ? "Un" : ""; }

// One line of an accepted request; false ends the reading.
bool handleLine(RequestWork& w, std::string_view line) {
  RunState& run = w.run;
  // Matching and tokens use the trimmed text, while the log shows the line as received.
  const std::string_view text = trimLeft(line);
  // With ListAsAvail set, %List answers as %Avail.
  const ManagerCommand command = matchManagerCommand(text, run.settings.ListAsAvail);
  if (command == ManagerCommand::kPassword || command == ManagerCommand::kPktPass) {
    // The password never reaches the log.
    logf(run, 8, "%s", std::string(kCommandWords[static_cast<size_t>(command)]).c_str());
  } else {
    const std::string shown(line.substr(0, kLoggedLineMax));
    logf(run, 8, "%s", shown.c_str());
  }
  const std::vector<ConfigToken> tokens = tokenizeConfigLine(text);
  // A refused report line is skipped, but the reading goes on.
  if (isReportCommand(command) && !mayAnswerReport(w, command, tokens)) return true;
  const auto next = [&](size_t i) {
    return i < tokens.size() ? tokens[i].value : std::string_view();
  };
  // The list of a kind for the target link, sorted as the line asks.
  const auto areaList = [&](ListKind kind) {
    return writeAreaList(run, targetLinkEntry(w), destinationOf(w.request.header), kind,
                         listSortOf(run, tokens));
  };
  switch (command) {
    case ManagerCommand::kEnd:
    case ManagerCommand::kKludge:
      logf(run, 9, "End of message detected");
      return false;
    case ManagerCommand::kOrigin:
      logf(run, 9, "Origin string detected");
      return false;
    case ManagerCommand::kHelp:
      logf(run, 9, "Help Request detected");
      writeManagerReply(w, writeHelpText(run), "%Help", run.settings.ManagerTemplate);
      break;
    case ManagerCommand::kList:
      logf(run, 9, "List Request detected");
      writeManagerReply(w, areaList(ListKind::kList), "%List", run.settings.ManagerTemplate);
      // With ListAsFull set, an uplink list follows the area list. It does not count as a separate
      // report.
      if (run.settings.ListAsFull) availRequest(w, false);
      break;
    case ManagerCommand::kQuery:
      logf(run, 9, "Query Request detected");
      writeManagerReply(w, areaList(ListKind::kQuery), "%Query", run.settings.ManagerTemplate);
      break;
    case ManagerCommand::kNotify:
      logf(run, 9, "Notify Request detected");
      writeManagerReply(w, areaList(ListKind::kNotify), "%Notify", run.settings.ManagerTemplate);
      break;
    case ManagerCommand::kEList:
      logf(run, 9, "Extended List Request detected");
      writeManagerReply(w, areaList(ListKind::kExtList), "%ExtList",
                        run.settings.ManagerTemplate);
      break;
    case ManagerCommand::kEFList:
      logf(run, 9, "Extended List as file Request detected");
      sendListFile(w, "echoList", areaList(ListKind::kExtList));
      break;
    case ManagerCommand::kAvail:
      logf(run, 9, "UpLink's Lists Request detected");
      availRequest(w, false);
      break;
    case ManagerCommand::kFAvail:
      logf(run, 9, "UpLink's Lists as file Request detected");
      availRequest(w, true);
      break;
    case ManagerCommand::kLinks:
      logf(run, 9, "Links Request detected");
      // The %Links argument is cut to kLoggedLineMax characters.
      writeManagerReply(w, writeLinksReport(run, next(1).substr(0, kLoggedLineMax)), "%Links",
                        run.settings.ManagerTemplate);
      break;
    case ManagerCommand::kStatus:
      logf(run, 9, "Status Request detected");
      // A target with neither a record copy nor a Link line gets no status reply.
      if (w.status || findLink(run, w.target) != nullptr)
        writeManagerReply(w, writeStatusReport(run, targetLinkEntry(w)), "%Status",
                          run.settings.ManagerTemplate);
      break;
    case ManagerCommand::kRescan:
      rescanRequest(w, tokens);
      break;
    case ManagerCommand::kPassive:
    case ManagerCommand::kPause:
      logf(run, 9, "%s Request detected", "Passive");
      queuePassiveActive(w, tokens, ChangeAction::kPassive);
      break;
    case ManagerCommand::kActive:
    case ManagerCommand::kResume:
      logf(run, 9, "%s Request detected", "Active");
      queuePassiveActive(w, tokens, ChangeAction::kActive);
      break;
    case ManagerCommand::kPassword:
    case ManagerCommand::kPktPass:
    case ManagerCommand::kPktSize:
    case ManagerCommand::kPacker:
      statusCommand(w, command, tokens);
      break;
    case ManagerCommand::kAll:
    case ManagerCommand::kPlusAll:
    case ManagerCommand::kMinusAll:
      logf(run, 9, "%sSubscribe for all echoes Request detected",
           unPrefix(command, ManagerCommand::kMinusAll));
      // %All and +%All subscribe every open echo area, while -%All unsubscribes them.
      queueAllOpen(
          w, command == ManagerCommand::kMinusAll ? ChangeAction::kRemove : ChangeAction::kAdd);
      break;
    case ManagerCommand::kGroup:
    case ManagerCommand::kPlusGroup:
    case ManagerCommand::kMinusGroup:
      logf(run, 9, "%sSubscribe for some groups Request detected",
           unPrefix(command, ManagerCommand::kMinusGroup));
      // Every letter of the argument names a group.
      queueGroups(
          w, next(1),
          command == ManagerCommand::kMinusGroup ? ChangeAction::kRemove : ChangeAction::kAdd);
      break;
    case ManagerCommand::kPlus:
    case ManagerCommand::kMinus: {
      logf(run, 9, "%sSubscribe for echo Request detected",
           unPrefix(command, ManagerCommand::kMinus));
      // The tag follows the sign, or stands as the next token after a blank.
      std::string_view tag = next(0).substr(1);
      if (tag.empty()) tag = next(1);
      queueTagOrMask(w, upperText(tag),
                     command == ManagerCommand::kPlus ? ChangeAction::kAdd : ChangeAction::kRemove);
      break;
    }
    case ManagerCommand::kAddress: {
      // Without manager right the line is ignored without any reply.
      if (!w.managerRight) break;
      if (w.addressSwitches >= kAddressSwitchesPerRequest) {
        ++w.refusedBeyond[static_cast<size_t>(command)];
        logf(run, 9, "Switch to address refused: %u switches made already",
             kAddressSwitchesPerRequest);
        break;
      }
      // The switch is counted before parsing, so an address refused below still uses up one
      // switch.
      ++w.addressSwitches;
      FtnAddress context = w.target;
      // The current target is passed as the context for parsing the argument.
      const FtnAddress address = parseAddress(next(1), context);
      logf(run, 9, "Switch to address %u:%u/%u.%u detected", unsigned{address.zone},
           unsigned{address.net}, unsigned{address.node}, unsigned{address.point});
      // An address without a zone could never stand in an area line.
      if (address.zone == 0 || address.zone == kWildcard || address.net == kWildcard ||
          address.node == kWildcard || address.point == kWildcard)
        break;
      // Changes made so far belong to the address they were made for.
      finishAreaChanges(w);
      // applyAreaChanges leaves the queue as it was (sendRules reads it), so it is emptied here.
      w.queue = ChangeQueue();
      finishStatusChanges(w);
      w.target = address;
      const LinkEntry* link = findLink(run, address);
      // Further %Address lines need the manager right of the new target's Link line.
      w.managerRight = link != nullptr && link->managerRight != 0;
      break;
    }
    case ManagerCommand::kNone:
      logf(run, 9, "Subscribe to echoes Request detected");
      // A line that matches no command word is taken as a tag or mask to subscribe, in upper case.
      queueTagOrMask(w, upperText(next(0)), ChangeAction::kAdd);
      break;
  }
  return true;
}

}  // namespace

// An empty password stays empty, so a missing password can still be seen. Any other password shows
// as the same fixed mask, whatever its length.
std::string maskPassword(std::string_view password) {
  return password.empty() ? std::string() : std::string(kPasswordMask);
}

// Matching ignores case and compares only the word's length, so "%LISTS" counts as %List. %Pause
// and %Resume are returned as their other names.
ManagerCommand matchManagerCommand(std::string_view line, bool listAsAvail) {
  for (size_t i = 0; i < kCommandWords.size(); ++i) {
    const std::string_view word = kCommandWords[i];
    if (line.size() < word.size() || !isEqualNoCasePrefix(line, word, word.size())) continue;
    const auto command = static_cast<ManagerCommand>(i);
    if (command == ManagerCommand::kPause) return ManagerCommand::kPassive;
    if (command == ManagerCommand::kResume) return ManagerCommand::kActive;
    if (command == ManagerCommand::kList && listAsAvail) return ManagerCommand::kAvail;
    return command;
  }
  return ManagerCommand::kNone;
}

void handleManagerRequest(RunState& run, const ManagerRequest& request, RequestVerdict verdict,
                          bool managerRight) {
  const MessageHeader& h = request.header;
  RequestWork w(run, request);
  // A request is always answered to the message's origin, and the target starts there too.
  w.requester = w.target = originOf(h);
  w.managerRight = managerRight;
  w.sendRules = run.settings.ManagerSendRules;
  // An unknown link keeps the default rights, which are used only for its refusal reply.
  if (verdict != RequestVerdict::kUnknownLink) {
    if (const LinkEntry* link = findLink(run, w.requester)) {
      w.rights = *link;
      // A link's sendRules of 1 forces rules and -1 forbids them; any other value keeps
      // ManagerSendRules.
      if (link->sendRules == 1) w.sendRules = true;
      if (link->sendRules == -1) w.sendRules = false;
    }
  }
  logf(run, 5, "%s message from %u:%u/%u.%u", request.fake ? "Fake" : "Real",
       unsigned{w.requester.zone}, unsigned{w.requester.net}, unsigned{w.requester.node},
       unsigned{w.requester.point});
  if (!run.quiet)
    consolePrintf(run, "%s message from %u:%u/%u.%u\r\n", request.fake ? "Fake" : "Real",
                  unsigned{w.requester.zone}, unsigned{w.requester.net}, unsigned{w.requester.node},
                  unsigned{w.requester.point});

  MessageHeader& reply = w.replyHeader;
  reply.type = 2;
  setDestination(reply, w.requester);
  // The reply comes from the address the request was sent to.
  setOrigin(reply, destinationOf(h));
  reply.toName = h.fromName.substr(0, std::min(h.fromName.size(), kNameMax));
  reply.fromName = run.settings.ManagerFromName;
  reply.subject = run.settings.ManagerSubj;
  const std::string now = currentDateText();
  setDateTime(reply, now);
  reply.written = reply.arrived = stampFromDateText(now);
  reply.attr = kReplyAttributes;
  // The hold attribute is added only to replies of accepted requests.
  if (verdict == RequestVerdict::kAccepted && w.rights.hold == 1) reply.attr |= kAttrHold;
  w.tear = "\r--- Quendal " + run.version + "\r";

  // A refused request gets one reply with no text under ManagerBadTemplate, its subject naming the
  // refusal, and no line of it is read.
  if (verdict != RequestVerdict::kAccepted) {
    const char* kind =
        verdict == RequestVerdict::kWrongPassword ? "Wrong password!" : "Unknown link!";
    reply.subject = kind;
    writeManagerReply(w, std::string_view(), kind, run.settings.ManagerBadTemplate);
    return;
  }

  std::string text = request.text;
  // An empty text takes its commands from the subject, but not for hand requests.
  if (text.empty() && !request.fake) text = subjectCommands(h.subject);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isLineEnd(text[i])) ++i;
    if (i >= text.size()) break;
    const size_t start = i;
    while (i < text.size() && !isLineEnd(text[i])) ++i;
    // A false return ends the reading; the changes gathered so far are still finished below.
    if (!handleLine(w, std::string_view(text).substr(start, i - start))) break;
  }
  // Subscriptions first, then the status changes, then the list of refused lines.
  finishAreaChanges(w);
  finishStatusChanges(w);
  reportRefusedLines(w);
}

void processManagerMail(RunState& run) {
  const Settings& s = run.settings;
  logf(run, 4, "Processing messages to Echo Manager");
  if (!run.quiet) consolePrint(run, "\r\nProcessing messages to Echo Manager\r\n");
  // With no robot names set, no message is read.
  if (s.ManagerName.empty()) return;
  // The netmail directories are taken first: a sorted list reorders the area index while the
  // requests are handled.
  std::vector<std::string> directories;
  for (size_t i = 0; i < run.areas.areaCount; ++i) {
    const AreaIndexEntry entry = areaIndexAt(run.areas, i);
    if (entry.kind != kAreaNetmail) continue;
    // NetMailManager, when set, limits the search to the netmail area of that tag.
    if (!s.NetMailManager.empty() && !isEqualNoCase(entry.tag, s.NetMailManager)) continue;
    std::string directory = readAreaRecord(run, entry.recordOffset).path;
    addSeparator(directory);
    directories.push_back(std::move(directory));
  }
  for (const std::string& directory : directories) {
    for (const NumberedMsgFile& file : numberedMsgFiles(directory)) {
      // Files with any of the skipped attribute bits set are never read.
      if ((file.attribute & kSkippedAttributes) != 0) continue;
      const std::string path = directory + file.name;
      // The file may have gone between the directory listing and this check.
      if (!platform::fileExists(path)) continue;
      readMsgFile(run, path);
      ManagerRequest request;
      const MessageBuffer& m = run.messages.netmailMessage;
      request.header = m.header;
      // When the body offset lies beyond the stored text, the request text stays empty.
      if (m.header.body < m.text.size())
        request.text = m.text.substr(m.header.body, static_cast<size_t>(m.bodyLength));
      const MessageHeader& h = request.header;
      // Without ManagerKill, a message already marked received was answered before and is skipped.
      if (!s.ManagerKill && (h.attr & kAttrReceived) != 0) continue;
      if (!isOurAddress(run, destinationOf(h))) continue;
      bool toRobot = false, ignored = false;
      // The message must be addressed to a robot name and not come from an ignored name; both
      // checks ignore case.
      for (const NameEntry& name : s.ManagerName)
        toRobot = toRobot || isEqualNoCase(h.toName, name.name);
      for (const NameEntry& name : s.ManagerIgnoreFrom)
        ignored = ignored || isEqualNoCase(h.fromName, name.name);
      if (!toRobot || ignored) continue;
      // An uplink robot's answer to our own request is for the sysop: answering it would start
      // two robots writing to each other.
      bool fromUplinkRobot = false;
      for (const UplinkEntry& u : s.ManagerUpLink)
        fromUplinkRobot = fromUplinkRobot || (u.address.address == originOf(h) &&
                                              isEqualNoCase(h.toName, s.ManagerForwardName));
      if (fromUplinkRobot) continue;

      RequestVerdict verdict = RequestVerdict::kAccepted;
      bool managerRight = false;
      // Example: with a manager password of "SECRET", the subject "secret -L" is accepted, since
      // only its start is compared, ignoring case. A link with an empty manager password is always
      // refused.
      const LinkEntry* link = findLink(run, originOf(h));
      if (link == nullptr) {
        verdict = RequestVerdict::kUnknownLink;
      } else if (link->managerPassword.empty() || h.subject.size() < link->managerPassword.size() ||
                 !isEqualNoCasePrefix(h.subject, link->managerPassword,
                                      link->managerPassword.size())) {
        verdict = RequestVerdict::kWrongPassword;
      } else {
        managerRight = link->managerRight != 0;
      }
      handleManagerRequest(run, request, verdict, managerRight);

      // With ManagerKill the answered message is deleted; otherwise its received bit is set.
      if (s.ManagerKill) {
        platform::deleteFile(path);
        continue;
      }
      // Only the two attribute bytes of the file header are read and written back.
      FileHandle handle = openWait(run, path, OpenMode::kReadWrite);
      if (!handle.isOpen()) fatalExitFor(run, Reason::kOpenCreate, path);
      std::array<uint8_t, 2> attr{};
      // If the read comes up short, nothing is written back.
      if (checkedReadAt(run, handle, attr.data(), attr.size(), MsgFileHeader::kAttrOffset) ==
          attr.size()) {
        putU16(attr.data(), static_cast<uint16_t>(getU16(attr.data()) | kAttrReceived));
        checkedWriteAt(run, handle, attr.data(), attr.size(), MsgFileHeader::kAttrOffset);
      }
      checkedClose(run, handle);
    }
  }
}

// Returns the first of our addresses in the same zone. When either side is a point, net and node
// must match as well. Example: for 2:5020/1.7 with ours 2:463/10 and 2:5020/1, the first is
// skipped and 2:5020/1 is returned. With no match, the first configured address is used, or an
// empty one if none exist.
FtnAddress ourAddressFor(const RunState& run, const FtnAddress& a) {
  const std::vector<AddressEntry>& ours = run.settings.addresses;
  for (const AddressEntry& e : ours) {
    const FtnAddress& o = e.address;
    if (o.zone != a.zone) continue;
    if ((o.point != 0 || a.point != 0) && (o.net != a.net || o.node != a.node)) continue;
    return o;
  }
  return ours.empty() ? FtnAddress{} : ours.front().address;
}

void handRequest(RunState& run, const std::vector<std::string>& args) {
  if (args.empty()) return;
  const std::string& word = args[0];
  // A fifth character of N or n in the command word turns all replies off.
  const bool noReplies = word.size() > 4 && foldUpper(word[4]) == 'N';
  FtnAddress context =
      run.settings.addresses.empty() ? FtnAddress{} : run.settings.addresses.front().address;
  if (args.size() < 2) return;
  // Without a zone, the address takes its parts from our first address as the context.
  const FtnAddress address = parseAddress(args[1], context);
  std::string line;
  for (size_t i = 2; i < args.size(); ++i) {
    if (i > 2) line += ' ';
    line += args[i];
  }
  // Each ManagerGuardCharacter becomes "%". For example, with "!" as the guard, "!List" becomes
  // "%List".
  for (char& c : line)
    if (c == run.settings.ManagerGuardCharacter) c = '%';
  // The words after the address form one request line, ended by a carriage return and line feed.
  line += "\r\n";
  const LinkEntry* link = findLink(run, address);
  // An address without a Link line is only reported; no request is made.
  if (link == nullptr) {
    logf(run, 2, "!!! Link %u:%u/%u.%u not found !!!", unsigned{address.zone},
         unsigned{address.net}, unsigned{address.node}, unsigned{address.point});
    if (!run.quiet)
      consolePrintf(run, "\r\n!!! Link %u:%u/%u.%u not found !!!\r\n", unsigned{address.zone},
                    unsigned{address.net}, unsigned{address.node}, unsigned{address.point});
    return;
  }
  ManagerRequest request;
  // A fake request is logged as "Fake" and never reads commands from its subject.
  request.fake = true;
  request.noReplies = noReplies;
  MessageHeader& h = request.header;
  h.type = 2;
  setOrigin(h, address);
  setDestination(h, ourAddressFor(run, address));
  h.fromName = link->sysopName.empty() ? std::string("SysOp") : link->sysopName;
  h.toName = "Quendal Tosser";
  h.subject = "Hand request  ";
  request.text = std::move(line);
  // A hand request is always accepted, but it has no manager right, so its %Address lines are
  // ignored.
  handleManagerRequest(run, request, RequestVerdict::kAccepted, false);
}

void relinkUplinks(RunState& run) {
  const std::vector<UplinkEntry>& uplinks = run.settings.ManagerUpLink;
  const FtnAddress& wanted = run.commandNode;
  // A command node with zero zone, net and node selects every uplink. Otherwise each part must
  // match the uplink's address, or be a wildcard.
  const bool all = wanted.zone == 0 && wanted.net == 0 && wanted.node == 0;
  const auto part = [](uint16_t want, uint16_t have) { return want == kWildcard || want == have; };
  const std::string tear = "\r--- Quendal " + run.version + "\r";
  std::vector<std::string> tags;  // the echo area tags with their links, read once
  std::vector<std::vector<FtnAddress>> links;
  bool read = false;
  for (size_t i = 0; i < uplinks.size(); ++i) {
    const FtnAddress& a = uplinks[i].address.address;
    // Only an entry directly after one with the same address is skipped.
    if (i > 0 && uplinks[i - 1].address.address == a) continue;
    if (!all && !(part(wanted.zone, a.zone) && part(wanted.net, a.net) &&
                  part(wanted.node, a.node) && part(wanted.point, a.point)))
      continue;
    // The area list is read once, and only when at least one uplink is chosen.
    if (!read) {
      read = true;
      for (size_t k = 0; k < run.areas.areaCount; ++k) {
        const AreaIndexEntry e = areaIndexAt(run.areas, k);
        if (e.kind != kAreaEcho) continue;
        const AreaEntry area = readAreaRecord(run, e.recordOffset);
        tags.push_back(e.tag);
        std::vector<FtnAddress>& l = links.emplace_back();
        for (const AddressEntry& entry : area.links) l.push_back(entry.address);
      }
    }
    std::vector<ForwardRequest> forwards;
    // Every echo area that lists the uplink's address among its links gets a forward under uplink
    // entry i; sendForwards then sends them all in one message per address.
    for (size_t k = 0; k < tags.size(); ++k)
      if (std::find(links[k].begin(), links[k].end(), a) != links[k].end())
        forwards.push_back({i, tags[k], true, false});
    sendForwards(run, forwards, tear, "relinking");
  }
}

}  // namespace quendal
