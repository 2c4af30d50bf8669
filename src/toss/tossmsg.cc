// The tosser: where one message read from a packet goes (netmail directory, its echo area, the
// BadArea, the DupeArea, the backup packet or nowhere) and its carbon copies.
#include "toss/tossmsg.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/areas.h"
#include "config/nodepaths.h"
#include "config/parsrout.h"
#include "config/settings.h"
#include "driver/bytes.h"
#include "driver/lowlevel.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "manager/template.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "message/notecodec.h"
#include "message/seenby.h"
#include "platform/platform.h"
#include "netmail/buftomsg.h"
#include "squish/buftosqd.h"
#include "squish/qendsqd.h"
#include "toss/tossarcs.h"

namespace quendal {

namespace {

// The statistics of a stored message count its text and the 265 bytes of its headers.
constexpr uint32_t kStatisticOverhead = 265;

AreaIndexEntry* indexEntryOf(RunState& run, std::string_view tag) {
  const int position = findAreaPosition(run, tag);
  return position < 0 ? nullptr : &areaIndexAt(run.areas, static_cast<size_t>(position));
}

bool isOurs(const RunState& run, const FtnAddress& address) {
  const auto& ours = run.settings.addresses;
  return std::any_of(ours.begin(), ours.end(),
                     [&](const AddressEntry& e) { return e.address == address; });
}

bool addressFitsMask(const FtnAddress& mask, const FtnAddress& address) {
  const FtnAddress one[] = {mask};
  return matchesAnyAddress(one, address);
}

// The longest ForwardString the configuration takes; its expansion is cut to the same length.
constexpr size_t kForwardTextCapacity = 512;

// The From name of the notices the tosser writes to the authors of carbon-copied messages.
constexpr std::string_view kNoticeFromName = "Quendal Tosser";
// private, kill/sent, local
constexpr uint16_t kNoticeAttributes = kAttrPrivate | kAttrKillSent | kAttrLocal;
static_assert(kNoticeAttributes == 0x0181);

// Tells the author of the message in packetMessage that a carbon rule took a copy of it: a
// netmail from the area's address (aka) built from the rule's template. A template that cannot
// be read, or no netmail directory to write to, sends nothing and the log says why.
void sendCarbonNotice(RunState& run, const CarbonRule& rule, std::string_view tag,
                      const FtnAddress& aka) {
  MessageWork& w = run.messages;
  const MessageHeader& original = w.packetMessage.header;
  MessageHeader notice;
  setOrigin(notice, aka);
  setDestination(notice, {original.origZone != 0 ? original.origZone : aka.zone, original.origNet,
                          original.origNode, original.origPoint});
  notice.attr = kNoticeAttributes;
  const std::string now = currentDateText();
  setDateTime(notice, now);
  notice.written = notice.arrived = stampFromDateText(now);
  notice.toName = original.fromName;
  notice.fromName = kNoticeFromName;
  notice.subject = original.subject;
  const FtnAddress dest{notice.destZone, notice.destNet, notice.destNode, notice.destPoint};
  if ((isOurs(run, dest) ? run.areas.netmailInboundDir : run.areas.netmailOutboundDir).empty()) {
    logf(run, 1, "??? No netmail area for the carbon-copy notice to %u:%u/%u.%u", dest.zone,
         dest.net, dest.node, dest.point);
    return;
  }
  // The macros speak of the message that was copied, and of the area it came from.
  std::optional<std::string> text =
      expandTemplate(run, {original, tag}, rule.notifyTemplate, nullptr);
  if (!text) {
    logf(run, 1, "??? Template %s cannot be read: no carbon-copy notice sent",
         rule.notifyTemplate.c_str());
    return;
  }
  writeGeneratedNetmail(run, std::move(notice), std::move(*text));
}

void countTossed(RunState& run, std::string_view tag) {
  ++run.totals.tossed;
  if (AreaIndexEntry* e = indexEntryOf(run, tag)) {
    ++e->tossCount;
    if (run.settings.TossStatistic)
      e->tossBytes += static_cast<uint32_t>(std::max(0, run.messages.packetMessage.textLength)) +
                      kStatisticOverhead;
  }
}

void countDupe(RunState& run, std::string_view tag) {
  ++run.totals.dupes;
  if (AreaIndexEntry* e = indexEntryOf(run, tag)) ++e->dupeCount;
}

constexpr const char* kStoreNote = "tossnote.$$$";

std::string storeNotePath(const RunState& run) {
  std::string dir = run.settings.WorkDir;
  if (!dir.empty()) addSeparator(dir);
  return dir + kStoreNote;
}

constexpr const char* kCheckpointFile = "checkpnt.$$$";
constexpr const char* kCheckpointTemp = "checkpnt.$$n";
constexpr std::string_view kCheckpointMark = "QCKP";

std::string workFile(const RunState& run, const char* name) {
  std::string dir = run.settings.WorkDir;
  if (!dir.empty()) addSeparator(dir);
  return dir + name;
}

// A checkpoint waits for this many deferred messages at most (and for kCheckpointPackets
// finished packets, toss/tossarcs.cc).
constexpr uint32_t kCheckpointMessages = 8192;

// What a checkpoint file holds.
struct Checkpoint {
  ResumePoint progress;  // path empty: no packet was being read
  std::vector<ResumePoint> finished;
  std::vector<FileWrite> writes;
};

// "QCKP"; the progress (packet path, 64-bit size and offset); the number of finished packets
// (32-bit) and each one's path and size; the number of writes (32-bit) and each one's path, offset
// and cut (64-bit), length (32-bit) and bytes, length and bytes of what a header held before; a
// CRC-32 of every byte before it.
std::vector<uint8_t> encodeCheckpoint(const Checkpoint& c) {
  std::vector<uint8_t> bytes;
  NoteWriter out(bytes);
  out.raw(kCheckpointMark);
  out.text(c.progress.path);
  out.u64(static_cast<uint64_t>(c.progress.size));
  out.u64(static_cast<uint64_t>(c.progress.offset));
  out.u32(static_cast<uint32_t>(c.finished.size()));
  for (const ResumePoint& p : c.finished) {
    out.text(p.path);
    out.u64(static_cast<uint64_t>(p.size));
  }
  out.u32(static_cast<uint32_t>(c.writes.size()));
  for (const FileWrite& w : c.writes) {
    out.text(w.path);
    out.u64(w.offset);
    out.u64(w.cutTo);
    for (const std::vector<uint8_t>* part : {&w.bytes, &w.before}) {
      out.u32(static_cast<uint32_t>(part->size()));
      out.raw(std::string_view(reinterpret_cast<const char*>(part->data()), part->size()));
    }
  }
  out.seal();
  return bytes;
}

std::optional<Checkpoint> decodeCheckpoint(std::span<const uint8_t> bytes) {
  NoteReader in(bytes);
  Checkpoint c;
  uint64_t size = 0, offset = 0;
  uint32_t count = 0;
  if (!in.mark(kCheckpointMark) || !in.text(c.progress.path) || !in.u64(size) ||
      !in.u64(offset) || !in.u32(count))
    return std::nullopt;
  c.progress.size = static_cast<long long>(size);
  c.progress.offset = static_cast<long long>(offset);
  for (uint32_t i = 0; i < count; ++i) {
    ResumePoint& p = c.finished.emplace_back();
    if (!in.text(p.path) || !in.u64(size)) return std::nullopt;
    p.size = static_cast<long long>(size);
  }
  if (!in.u32(count)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    FileWrite& w = c.writes.emplace_back();
    if (!in.text(w.path) || !in.u64(w.offset) || !in.u64(w.cutTo)) return std::nullopt;
    for (std::vector<uint8_t>* part : {&w.bytes, &w.before}) {
      uint32_t length = 0;
      if (!in.u32(length)) return std::nullopt;
      const size_t at = in.at();
      if (!in.skip(length)) return std::nullopt;
      part->assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                   bytes.begin() + static_cast<ptrdiff_t>(at + length));
    }
  }
  if (!in.sealed()) return std::nullopt;
  return c;
}

// The whole file at path (empty when it cannot be read).
std::vector<uint8_t> readWholeFile(RunState& run, const std::string& path) {
  std::vector<uint8_t> bytes;
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return bytes;
  FileHandle file(opened.handle);
  bytes.resize(static_cast<size_t>(std::max(0LL, fileLength(run, file))));
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t n = checkedRead(run, file, bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  checkedClose(run, file);
  return bytes;
}

// Up to length bytes at offset of the file at path (fewer where it ends; none when missing).
std::vector<uint8_t> readFileBytesAt(RunState& run, const std::string& path, uint64_t offset,
                                     size_t length) {
  std::vector<uint8_t> bytes;
  const platform::Opened opened =
      platform::openFile(path, platform::Access::kRead, platform::Share::kShared);
  if (opened.handle == 0) return bytes;
  FileHandle file(opened.handle);
  bytes.resize(length);
  bytes.resize(
      checkedReadAt(run, file, bytes.data(), bytes.size(), static_cast<long long>(offset)));
  checkedClose(run, file);
  return bytes;
}

// Writes bytes as the whole content of path.
void writeWholeFile(RunState& run, const std::string& path, const std::vector<uint8_t>& bytes) {
  FileHandle file = openCreate(run, path, platform::Share::kSharedRead);
  checkedWriteAt(run, file, bytes.data(), bytes.size(), 0);
  truncateFile(run, file, static_cast<long long>(bytes.size()));
  checkedClose(run, file);
}

// Before a note written at once while stores are deferred: what was deferred is brought to a
// checkpoint first, so that the note's progress holds for every base.
void settleBeforeNote(RunState& run) {
  const TossWork& t = run.toss;
  if (t.deferredStores || !t.finishedPackets.empty()) checkpointToss(run);
}

// After such a note: it is the progress now, and the checkpoint file goes.
void dropCheckpointFile(RunState& run) {
  AreaSlots& slots = run.areaSlots;
  if (slots.checkpointMark == 0) return;
  platform::deleteFile(workFile(run, kCheckpointFile));
  slots.checkpointMark = 0;
}

// The unique id of the last message of the slot's base; 0 for an empty base.
uint32_t lastUniqueId(RunState& run, AreaSlot& slot) {
  const uint32_t count = slot.base ? slot.base->header.numMsg : 0;
  IndexRecord record;
  if (count == 0 || !indexRecordAt(run, slot, count - 1, record)) return 0;
  return record.umsgid;
}

// Written before a message is stored into slot: a run killed after storing the message but
// before its ring entry reached the file leaves the note behind, and the next run completes the
// ring from it (completeInterruptedStore). With the inbound packet's progress and the packets the
// message is forwarded to, the next run also knows where to go on in the packet and which
// forwarding to undo. The note is rewritten in place for every message; its lengths say where it
// ends.
void writeStoreNote(RunState& run, AreaSlot& slot, uint32_t magic,
                    std::vector<PacketMark> marks = {}) {
  settleBeforeNote(run);
  TossWork& t = run.toss;
  FileHandle& note = t.storeNote;
  if (!note.isOpen()) note = openCreate(run, storeNotePath(run), platform::Share::kSharedRead);
  StoreNote content;
  content.magic = magic;
  content.lastUmsgid = lastUniqueId(run, slot);
  content.tag = slot.area.tag;
  if (!t.packetPath.empty()) {
    content.packet = t.packetPath;
    content.packetSize = t.packetSize;
    content.messageOffset = static_cast<uint32_t>(t.messageOffset);
    content.nextOffset = static_cast<uint32_t>(t.nextMessageOffset);
    content.marks = std::move(marks);
  }
  const std::vector<uint8_t> bytes = encodeStoreNote(content);
  checkedWriteAt(run, note, bytes.data(), bytes.size(), 0);
  dropCheckpointFile(run);
}

// A note with the progress alone: the packed message being tossed has done nothing yet, or (done)
// it has done all it had to, and a rerun goes on with the next one.
void writeProgressNote(RunState& run, bool done = false) {
  TossWork& t = run.toss;
  if (t.packetPath.empty()) return;
  settleBeforeNote(run);
  if (!t.storeNote.isOpen()) t.storeNote = openCreate(run, storeNotePath(run), platform::Share::kSharedRead);
  StoreNote content;
  content.packet = t.packetPath;
  content.packetSize = t.packetSize;
  content.messageOffset = static_cast<uint32_t>(done ? t.nextMessageOffset : t.messageOffset);
  content.nextOffset = static_cast<uint32_t>(t.nextMessageOffset);
  const std::vector<uint8_t> bytes = encodeStoreNote(content);
  checkedWriteAt(run, t.storeNote, bytes.data(), bytes.size(), 0);
  dropCheckpointFile(run);
  if (done) t.doneOffset = t.nextMessageOffset;
}

// The magic number this message put into the ring of slot's area, or 0.
uint32_t addedMagic(const RunState& run, const AreaSlot& slot) {
  const DupeRing& ring = run.messages.dupeRing;
  if (!ring.lastAdded || !slot.ownsRing || ring.top == 0) return 0;
  return ring.entries[ring.top - 1];
}

// Stores packetMessage into slot; false when it went to the backup packet instead (damaged
// base, no base).
// Saves packetMessage to the backup packet. While stores are deferred, the backup packet is
// written at once: notes around it say where the rerun goes on, as they do without checkpoints.
void backUp(RunState& run, bool undoDupe) {
  const bool deferring = checkpointsStores(run);
  if (deferring) writeProgressNote(run);
  saveToBackup(run, undoDupe);
  if (deferring) writeProgressNote(run, true);
}

bool storeOrBackup(RunState& run, AreaSlot& slot, bool undoDupe, const StoreOptions& options = {}) {
  if (storeMessage(run, slot, StoreSource::kPacket, options) == 0) {
    if (options.deferCommit) {
      // Stored with its writes deferred: the message is done once the next checkpoint is made.
      run.toss.deferredStores = true;
      ++run.toss.deferredCount;
      run.toss.doneOffset = run.toss.nextMessageOffset;
    }
    return true;
  }
  backUp(run, undoDupe);
  return false;
}

// Whether a store into slot of the message being tossed may be deferred to a checkpoint.
bool defersStore(const RunState& run, const AreaSlot& slot) {
  return checkpointsStores(run) && !run.toss.packetPath.empty() && storesByAppend(run, slot);
}

// Opens the special area of kind in slot when nothing is open there yet (the DupeArea is left
// closed for the run under KillDupes).
void openSpecialOnDemand(RunState& run, AreaSlot& slot, uint16_t kind) {
  if (slot.base || slot.state != 0) return;
  for (size_t i = 0; i < run.areas.areaCount; ++i) {
    if (areaIndexAt(run.areas, i).kind != kind) continue;
    loadArea(run, i, slot);
    return;
  }
}

void logInconsistency(RunState& run, std::string_view previousTag) {
  const MessageWork& w = run.messages;
  const AreaSlots& s = run.areaSlots;
  const MessageHeader& h = w.packetMessage.header;
  const FtnAddress& o = w.packetOrigin;
  const std::string prev(previousTag);
  logf(run, 11, "***** Debug at dead:");
  logf(run, 11, "***** Newarea:  %s", s.currentArea.area.tag.c_str());
  logf(run, 11, "***** Persarea: %s", s.secondArea.area.tag.c_str());
  logf(run, 11, "***** Badarea:  %s", s.badArea.area.tag.c_str());
  logf(run, 11, "***** Dupearea: %s", s.dupeArea.area.tag.c_str());
  logf(run, 11, "***** Curarea:  %s", w.areaTag.c_str());
  logf(run, 11, "***** Oldarea:  %s", prev.c_str());
  logf(run, 11, "***** Message parameters:");
  logf(run, 11, "***** Packet parameters:");
  logf(run, 11, "*** Packet from %u:%u/%u.%u", o.zone, o.net, o.node, o.point);
  logf(run, 11, "***** Message parameters:");
  logf(run, 11, "***** From: %s", h.fromName.c_str());
  logf(run, 11, "***** To: %s", h.toName.c_str());
  logf(run, 11, "***** Subj: %s",
       w.netmail && isRobotName(run.settings, h.toName) ? "********" : h.subject.c_str());
  const std::string date(dateTimeText(h));
  logf(run, 11, "***** Date: %s", date.c_str());
  logf(run, 11, "***** Kludges:");
  for (const KludgeNode k : w.packetMessage.kludges) {
    std::string line(k.text);
    if (!line.empty() && line.front() == '\001') line.front() = '@';
    logf(run, 11, "%s", line.c_str());
  }
}

// A note for the netmail in netmailMessage before it is packed into marks or written to
// netmailFile (either may be empty), so that the rerun of a run killed in the middle undoes the
// packing and handles the message again, or goes on after it once its file exists.
void writeNetmailNote(RunState& run, std::vector<PacketMark> marks, std::string netmailFile) {
  TossWork& t = run.toss;
  if (t.packetPath.empty()) return;
  settleBeforeNote(run);
  if (!t.storeNote.isOpen())
    t.storeNote = openCreate(run, storeNotePath(run), platform::Share::kSharedRead);
  StoreNote content;
  content.packet = t.packetPath;
  content.packetSize = t.packetSize;
  content.messageOffset = static_cast<uint32_t>(t.messageOffset);
  content.nextOffset = static_cast<uint32_t>(t.nextMessageOffset);
  content.marks = std::move(marks);
  content.netmailFile = std::move(netmailFile);
  const std::vector<uint8_t> bytes = encodeStoreNote(content);
  checkedWriteAt(run, t.storeNote, bytes.data(), bytes.size(), 0);
  dropCheckpointFile(run);
}

// Writes netmailMessage as a *.MSG file from a packet, noted first.
void keepNetmail(RunState& run) {
  writeNetmailNote(run, {}, plannedMsgPath(run));
  writeMsgFile(run, kMsgFromPacket);
}

// Bits of extendedAttr that keep a netmail in transit from being only packed: crash, received,
// sent, file attached, orphan, hold, direct, file request, update request and immediate.
constexpr uint32_t kKeptTransitMask = 0x18E5E;

// Netmail in transit while In and Out run together: packed for the system the routing file
// names. A copy stays as *.MSG with the in-transit bit when no rule routes it, or unless it is
// to be killed once sent (kill/sent, or KillInTransit); the copy of a message that left is
// marked sent.
void routeInTransit(RunState& run, const FtnAddress& dest) {
  MessageWork& w = run.messages;
  MessageHeader& h = w.netmailMessage.header;
  const TossHooks& hooks = run.toss.hooks;
  int messageClass = (w.extendedAttr & kKeptTransitMask) != 0 ? 0
                     : (h.attr & kAttrKillSent) != 0         ? 2
                                                             : 1;
  if (messageClass == 1 && run.settings.KillInTransit) messageClass = 2;
  const std::optional<FtnAddress> target = routeFor(run, dest);
  const bool keep = !target || messageClass != 2;
  // Netmail passing through carries no file of ours: whatever its control lines name stays here.
  w.attachList.clear();
  std::vector<PacketMark> marks;
  if (target) marks.push_back(hooks.planNetmail(run, *target));
  writeNetmailNote(run, std::move(marks), keep ? plannedMsgPath(run) : std::string());
  if (target) hooks.packNetmail(run, *target);
  if (!keep) return;
  // The copy kept here says that it passed through, and that it left when it did.
  h.attr |= kAttrInTransit;
  if (messageClass == 1 && target) h.attr |= kAttrSent;
  writeMsgFile(run, kMsgFromPacket);
}

// The netmail branch of tossMessage.
void tossNetmail(RunState& run) {
  MessageWork& w = run.messages;
  MessageBuffer& n = w.netmailMessage;
  const MessageBuffer& p = w.packetMessage;
  n.header = p.header;
  n.text = p.text;
  n.textLength = p.textLength;
  n.bodyLength = p.bodyLength;
  n.seenByOffset = p.seenByOffset;
  n.controlLength = p.controlLength;
  n.controlCount = p.controlCount;
  n.kludges = p.kludges;
  n.magic = p.magic;
  ++run.totals.tossed;

  const FtnAddress& dest = run.toss.messageDest;
  const TossHooks& hooks = run.toss.hooks;
  const bool packs = run.tossAndExport && run.settings.PackNetmail && hooks.planNetmail &&
                     hooks.packNetmail;
  if (isOurs(run, dest)) {
    keepNetmail(run);
  } else if (packs && !leftUntouched(run, dest)) {
    routeInTransit(run, dest);
  } else {
    // Kept for a later run (or another program) to send on.
    n.header.attr |= kAttrInTransit;
    keepNetmail(run);
  }
  freeMessage(w, MessageInstance::kNetmail);
  if (packs && hooks.exportNetmailAreas) hooks.exportNetmailAreas(run);
}

bool readOnlyOrSecure(RunState& run, AreaSlot& slot) {
  MessageWork& w = run.messages;
  const AreaEntry& area = slot.area;
  const FtnAddress& origin = w.packetOrigin;
  const auto link = std::find_if(area.links.begin(), area.links.end(),
                                 [&](const AddressEntry& e) { return e.address == origin; });
  if (link != area.links.end()) {
    if (link->opt1 == 1) {
      sendToBad(run, BadReason::kReadOnlyArea);
      return false;
    }
    return true;
  }
  if (area.ownAddress.address == origin) return true;
  if (!run.settings.Secure || run.toss.backupPacket) return true;

  sendToBad(run, BadReason::kSecurityViolation);
  logf(run, 10, "*** Packet was from %u:%u/%u.%u", origin.zone, origin.net, origin.node,
       origin.point);
  logf(run, 10, "*** Packet address was not found in links of area %s:", area.tag.c_str());
  for (const AddressEntry& e : area.links)
    logf(run, 10, "**** %u:%u/%u.%u", e.address.zone, e.address.net, e.address.node,
         e.address.point);
  logf(run, 11, "***** Debug info 2: [%s] [%s] [%s]", run.areaSlots.currentArea.area.tag.c_str(),
       run.areaSlots.secondArea.area.tag.c_str(), w.areaTag.c_str());
  return false;
}

// The echomail branch of tossMessage.
void tossEchomail(RunState& run) {
  MessageWork& w = run.messages;
  AreaSlots& slots = run.areaSlots;
  // Only an entry this message put into the ring may be taken back.
  w.dupeRing.lastAdded = false;

  const int selected = selectArea(
      run, w.areaTag, run.toss.mayAutoCreate ? SelectMode::kCurrentOrCreate : SelectMode::kCurrent);
  AreaSlot& current = slots.currentArea;
  switch (selected) {
    case 0:
      break;
    case -2:
      logf(run, 3, "Message in DeletedArea!");
      return;
    case -1:
      sendToBad(run, BadReason::kUnknownArea);
      return;
    case kBaseLocked:
      if (run.settings.LockedAreaBehavior == kLockedBackUp) {
        logf(run, 3, "BackUp: Area %s is locked", w.areaTag.c_str());
        backUp(run, true);
      } else {
        sendToBad(run, BadReason::kLockedArea);
      }
      return;
    default:  // damaged: reported by the selection
      backUp(run, false);
      return;
  }

  // The area of a message that created it was not open while the message was read: its SEEN-BY
  // merge (the links it goes to, a PATH loop) comes now.
  if (!w.seenByMerged && (run.tossAndExport || run.settings.DupeLookPath) &&
      current.area.links.size() > 1) {
    const std::string_view text = w.packetMessage.text;
    const size_t body = std::min<size_t>(w.packetMessage.header.body, text.size());
    const size_t found = findSeenBy(text.substr(body));
    mergeSeenBy(run, found == std::string_view::npos ? std::string_view() : text.substr(body + found),
                MessageInstance::kPacket, seenByArea(current.area));
  }

  if (!readOnlyOrSecure(run, current)) return;
  // Local messages written into the area since the last export leave before the first message
  // tossed into it.
  if (run.tossAndExport && run.toss.hooks.exportPending &&
      !run.outbound.exportedAreas.contains(upperText(current.area.tag))) {
    // What went before is done; should the run be killed while the area's local messages go
    // out, its rerun goes on with this message and undoes no earlier forwarding.
    writeProgressNote(run);
    run.toss.hooks.exportPending(run, current);
  }

  if (w.dupeState != DupeState::kPathLoop) checkDupe(run, MessageInstance::kPacket);
  if (current.area.ringSize > 0 && w.dupeState != DupeState::kNew) {
    countDupe(run, current.area.tag);
    if (current.area.killDupes) return;
    if (run.settings.LogLevel > 9)
      logf(run, 10, "Moved to DupeArea, reason - %s",
           w.dupeState == DupeState::kPathLoop ? "@PATH loop" : "CRC32 match");
    sendToDupe(run, w.dupeState == DupeState::kPathLoop ? "@PATH loop" : "CRC32 match");
    return;
  }
  const bool deferred = tossToArea(run, true);
  // Stored (or moved by a carbon rule): its ring entry is kept from now on, written at once or
  // with the checkpoint that writes the store.
  if (current.ownsRing) {
    if (deferred)
      keepLastMagic(w.dupeRing);
    else
      commitLastMagic(run, w.dupeRing);
  }
}

}  // namespace

// The store note's fields: 32-bit magic number and unique id, 16-bit tag length, the tag.
constexpr size_t kNoteMagicAt = 0, kNoteLastUmsgidAt = 4, kNoteTagLengthAt = 8;
static_assert(kNoteTagLengthAt + 2 == StoreNote::kFixedSize);

constexpr std::string_view kProgressMark = "QPRG";

std::vector<uint8_t> encodeStoreNote(const StoreNote& note) {
  const size_t tagLength = std::min<size_t>(note.tag.size(), UINT16_MAX);
  std::vector<uint8_t> bytes(StoreNote::kFixedSize + tagLength);
  putU32(bytes.data() + kNoteMagicAt, note.magic);
  putU32(bytes.data() + kNoteLastUmsgidAt, note.lastUmsgid);
  putU16(bytes.data() + kNoteTagLengthAt, static_cast<uint16_t>(tagLength));
  std::copy_n(note.tag.begin(), tagLength, bytes.begin() + StoreNote::kFixedSize);
  if (note.packet.empty()) return bytes;
  NoteWriter out(bytes);
  out.raw(kProgressMark);
  out.text(note.packet);
  out.u64(static_cast<uint64_t>(note.packetSize));
  out.u32(note.messageOffset);
  out.u32(note.nextOffset);
  writeMarks(out, note.marks);
  out.text(note.netmailFile);
  out.seal();
  return bytes;
}

std::optional<StoreNote> decodeStoreNote(std::span<const uint8_t> bytes) {
  if (bytes.size() < StoreNote::kFixedSize) return std::nullopt;
  const uint16_t tagLength = getU16(bytes.data() + kNoteTagLengthAt);
  if (bytes.size() < StoreNote::kFixedSize + tagLength) return std::nullopt;
  StoreNote note;
  note.magic = getU32(bytes.data() + kNoteMagicAt);
  note.lastUmsgid = getU32(bytes.data() + kNoteLastUmsgidAt);
  note.tag.assign(reinterpret_cast<const char*>(bytes.data()) + StoreNote::kFixedSize, tagLength);

  // The progress travels whole or not at all.
  const size_t progressAt = StoreNote::kFixedSize + tagLength;
  const std::span<const uint8_t> rest = bytes.subspan(progressAt);
  if (rest.size() < kProgressMark.size() ||
      std::string_view(reinterpret_cast<const char*>(rest.data()), kProgressMark.size()) !=
          kProgressMark)
    return note;
  StoreNote progress;
  NoteReader in(bytes, progressAt + kProgressMark.size());
  uint64_t size = 0;
  if (!in.text(progress.packet) || !in.u64(size) || !in.u32(progress.messageOffset) ||
      !in.u32(progress.nextOffset) || !readMarks(in, progress.marks) ||
      !in.text(progress.netmailFile))
    return note;
  if (!in.sealed()) return note;
  note.packet = std::move(progress.packet);
  note.packetSize = static_cast<long long>(size);
  note.messageOffset = progress.messageOffset;
  note.nextOffset = progress.nextOffset;
  note.marks = std::move(progress.marks);
  note.netmailFile = std::move(progress.netmailFile);
  return note;
}

void sendToBad(RunState& run, BadReason reason) {
  AreaSlot& bad = run.areaSlots.badArea;
  ++run.totals.bad;
  openSpecialOnDemand(run, bad, kAreaBad);
  if (bad.state == kBaseLocked) {
    logf(run, 3, "BackUp: BadArea is locked");
    backUp(run, true);
    return;
  }
  StoreOptions options;
  options.badReason = reason;
  options.deferCommit = defersStore(run, bad);
  if (!options.deferCommit && bad.base && !run.toss.packetPath.empty()) writeStoreNote(run, bad, 0);
  storeOrBackup(run, bad, true, options);
}

void sendToDupe(RunState& run, std::string_view) {
  AreaSlot& dupe = run.areaSlots.dupeArea;
  openSpecialOnDemand(run, dupe, kAreaDupe);
  if (dupe.state == kBaseLocked) {
    logf(run, 3, "BackUp: DupeArea is locked");
    backUp(run, false);
    return;
  }
  StoreOptions options;
  options.deferCommit = defersStore(run, dupe);
  if (!options.deferCommit && dupe.base && !run.toss.packetPath.empty())
    writeStoreNote(run, dupe, 0);
  storeOrBackup(run, dupe, false, options);
}

bool applyCarbonRules(RunState& run, std::string_view tag, bool passThrough, bool fromToss) {
  const Settings& s = run.settings;
  if (s.carbonRules.empty() || (passThrough && s.DoNotCarbonFromPassThru)) return false;
  MessageWork& w = run.messages;
  const MessageHeader& h = w.packetMessage.header;
  const std::string ownTag(tag);
  // Areas that hold this message already: the one it is tossed to, and every copy made.
  std::vector<std::string> holding = {ownTag};
  bool moved = false;
  // The address a notice comes from: that of the area the message is tossed to.
  const FtnAddress aka = run.areaSlots.currentArea.area.ownAddress.address.zone != 0 ||
                                 s.addresses.empty()
                             ? run.areaSlots.currentArea.area.ownAddress.address
                             : s.addresses.front().address;
  for (const CarbonRule& rule : s.carbonRules) {
    bool match = false;
    if (!rule.name.empty()) {
      const std::string_view fields[] = {h.toName, h.fromName, h.subject};
      const uint16_t bits[] = {kCarbonTo, kCarbonFrom, kCarbonSubject};
      for (int i = 0; i < 3 && !match; ++i) {
        if ((rule.fields & bits[i]) == 0) continue;
        match = rule.exact ? fields[i] == rule.name
                           : upperText(fields[i]).find(upperText(rule.name)) != std::string::npos;
      }
    } else {
      const FtnAddress& mask = rule.addressMask.address;
      if ((rule.fields & kCarbonTo) && addressFitsMask(mask, w.replyAddress)) match = true;
      if ((rule.fields & kCarbonFrom) && !w.noMsgidZone &&
          addressFitsMask(mask, {h.origZone, h.origNet, h.origNode, h.origPoint}))
        match = true;
    }
    if (!match) continue;
    const bool held = std::any_of(holding.begin(), holding.end(), [&](const std::string& t) {
      return sameTextNoCase(t, rule.targetArea);
    });
    if (held) {
      // A move into an area that has a copy already; never into the area the message is tossed
      // to, which would leave it nowhere.
      if (rule.move && !sameTextNoCase(rule.targetArea, ownTag)) moved = true;
      continue;
    }
    AreaSlots& slots = run.areaSlots;
    if (selectArea(run, rule.targetArea, SelectMode::kPersonal) == 0) {
      ++run.totals.personal;
      StoreOptions options;
      options.isCarbon = true;
      options.forwardText =
          expandShortText(run, {h, ownTag}, s.ForwardString, kForwardTextCapacity);
      if (storeMessage(run, slots.secondArea, StoreSource::kPacket, options) == 0) {
        holding.push_back(rule.targetArea);
        // The message moves only when its copy is safely in the target area.
        if (rule.move) moved = true;
      }
    }
    // Also when the target area could not be opened: the author learns that a copy was meant.
    if (fromToss && !rule.notifyTemplate.empty()) sendCarbonNotice(run, rule, ownTag, aka);
  }
  return moved;
}

void forwardToLinks(RunState& run) {
  const AreaSlot& current = run.areaSlots.currentArea;
  if (current.area.links.size() < 2 || !run.toss.hooks.forwardToLinks) return;
  run.toss.hooks.forwardToLinks(run, current.area);
}

bool tossToArea(RunState& run, bool fromToss) {
  AreaSlot& current = run.areaSlots.currentArea;
  const std::string tag = current.area.tag;
  if (fromToss) countTossed(run, tag);
  const bool passThrough = current.area.passThrough != 0;
  // The note goes first: a run killed anywhere from here on knows on its rerun whether the
  // message reached its base and which packets to cut back before handling it again. A store
  // deferred to a checkpoint needs none: until then the rerun tosses the message again.
  const bool forwards = fromToss && run.tossAndExport;
  const bool deferred = fromToss && defersStore(run, current);
  const uint32_t magic = addedMagic(run, current);
  if (fromToss && !deferred && (forwards || magic != 0 || checkpointsStores(run))) {
    std::vector<PacketMark> marks;
    if (forwards && current.area.links.size() > 1 && run.toss.hooks.planForward)
      marks = run.toss.hooks.planForward(run, current.area);
    writeStoreNote(run, current, magic, std::move(marks));
  }
  const bool moved = applyCarbonRules(run, tag, passThrough, fromToss);
  if (!fromToss) return false;
  if (forwards) forwardToLinks(run);

  if (moved || (passThrough && run.tossAndExport)) {
    if (!current.area.echologNoted) {
      appendEchologTag(run, tag);
      current.area.echologNoted = 1;
    }
    return false;
  }
  // The selection of a carbon target may have closed the area in a shared slot; the current
  // area must still be the message's.
  if (!sameTextNoCase(current.area.tag, run.messages.areaTag) || !current.area.isOpen) {
    logInconsistency(run, tag);
    fatalExit(run, Reason::kEmergency);
  }
  StoreOptions options;
  options.areaKnown = true;
  options.deferCommit = deferred;
  return storeOrBackup(run, current, true, options) && deferred;
}

void tossMessage(RunState& run) {
  MessageWork& w = run.messages;
  run.toss.doneOffset = run.toss.messageOffset;
  if (w.netmail) {
    tossNetmail(run);
    // A *.MSG file is not written twice by the rerun of a run killed after this message.
    writeProgressNote(run, true);
  } else {
    tossEchomail(run);
  }
  run.toss.doneOffset = run.toss.nextMessageOffset;
  freeMessage(w, MessageInstance::kPacket);
  if (run.toss.deferredCount >= kCheckpointMessages) checkpointToss(run);
}

bool checkpointsStores(const RunState& run) {
  // Bases that stay open while the tosser moves between areas: without them every change of
  // area would be a checkpoint.
  return !run.tossAndExport && run.settings.carbonRules.empty() &&
         (run.settings.LockedAreaBehavior & kLockedNoLock) == 0 &&
         (run.commandMask & kCmdBad) == 0 && run.areaSlots.parkCapacity > 0;
}

void checkpointToss(RunState& run) {
  TossWork& t = run.toss;
  AreaSlots& slots = run.areaSlots;
  // The exit routine of a run ended inside a checkpoint lets the bases go as the last one left
  // them.
  if (t.inCheckpoint) return;
  t.inCheckpoint = true;
  Checkpoint c;
  const uint64_t mark = ++t.checkpoints;
  pendingBaseWrites(run, mark, c.writes);
  c.finished = t.finishedPackets;
  const bool packetFinished =
      std::any_of(c.finished.begin(), c.finished.end(),
                  [&](const ResumePoint& p) { return p.path == t.packetPath; });
  if (!t.packetPath.empty() && !packetFinished)
    c.progress = ResumePoint{t.packetPath, t.packetSize, t.doneOffset};
  // Whole under another name, then in place in one step: a kill leaves the old checkpoint or
  // the new one.
  const std::string temp = workFile(run, kCheckpointTemp), path = workFile(run, kCheckpointFile);
  writeWholeFile(run, temp, encodeCheckpoint(c));
  if (!platform::replaceFile(temp, path)) fatalExitFor(run, Reason::kRename, path);
  slots.checkpointMark = mark;
  commitPendingBases(run);
  t.deferredStores = false;
  t.deferredCount = 0;
  for (const ResumePoint& p : c.finished)
    if (!platform::deleteFile(p.path)) t.undeletedPackets.push_back(p.path);
  t.finishedPackets.clear();
  t.inCheckpoint = false;
}

namespace {

// The first path the checkpoint names outside the node: a write to a file that is no base of
// a configured area, or a packet outside the node's directories.
std::optional<std::string> foreignCheckpointPath(RunState& run, const Checkpoint& c) {
  const NodePlaces places(run);
  if (!c.progress.path.empty() && !places.isInboundPacket(c.progress.path))
    return c.progress.path;
  for (const ResumePoint& p : c.finished)
    if (!places.isInboundPacket(p.path)) return p.path;
  for (const FileWrite& w : c.writes)
    if (!places.isBaseFile(w.path)) return w.path;
  return std::nullopt;
}

}  // namespace

void redoCheckpoint(RunState& run) {
  const std::string path = workFile(run, kCheckpointFile);
  platform::deleteFile(workFile(run, kCheckpointTemp));
  if (!platform::fileExists(path)) return;
  const std::optional<Checkpoint> c = decodeCheckpoint(readWholeFile(run, path));
  if (!c) {
    logf(run, 1, "??? Checkpoint file %s is damaged: deleted", path.c_str());
    platform::deleteFile(path);
    return;
  }
  // The checkpoint writes into bases and deletes packets: only those of the node.
  if (const std::optional<std::string> foreign = foreignCheckpointPath(run, *c)) {
    reportForeignNotePath(run, path, *foreign);
    platform::deleteFile(path);
    return;
  }
  // A base another program changed since the checkpoint (its header is neither the one before
  // nor the one after) is left as it is, with its ring.
  const auto stem = [](const std::string& file) { return file.substr(0, file.size() - 4); };
  std::vector<std::string> changed;
  for (const FileWrite& w : c->writes) {
    if (w.before.empty()) continue;
    const std::vector<uint8_t> now = readFileBytesAt(run, w.path, w.offset, w.bytes.size());
    if (now == w.before || now == w.bytes) continue;
    changed.push_back(stem(w.path));
    logf(run, 1, "??? Base %s changed since the checkpoint of an interrupted run: left as it is",
         stem(w.path).c_str());
  }
  for (const FileWrite& w : c->writes)
    if (std::find(changed.begin(), changed.end(), stem(w.path)) == changed.end())
      redoFileWrite(run, w);
  // The messages meant for a base left as it is were never written: the packets go through the
  // toss again from their start (what the other bases hold already goes to the DupeArea).
  if (!changed.empty()) {
    logf(run, 1, "??? The inbound packets of the interrupted run are tossed again");
    platform::deleteFile(storeNotePath(run));
    platform::deleteFile(path);
    return;
  }
  for (const ResumePoint& p : c->finished) {
    const platform::Opened opened =
        platform::openFile(p.path, platform::Access::kRead, platform::Share::kShared);
    if (opened.handle == 0) continue;
    const long long size = platform::fileSize(opened.handle);
    platform::closeFile(opened.handle);
    if (size == p.size) platform::deleteFile(p.path);
  }
  // The progress becomes the store note, which the toss reads (completeInterruptedStore).
  const std::string notePath = storeNotePath(run);
  if (c->progress.path.empty()) {
    platform::deleteFile(notePath);
  } else {
    StoreNote note;
    note.packet = c->progress.path;
    note.packetSize = c->progress.size;
    note.messageOffset = note.nextOffset = static_cast<uint32_t>(c->progress.offset);
    writeWholeFile(run, notePath, encodeStoreNote(note));
  }
  logf(run, 3, "Bases completed from the checkpoint of an interrupted run");
  platform::deleteFile(path);
}

namespace {

// The first path of the store note's progress outside the node's directories.
std::optional<std::string> foreignStoreNotePath(RunState& run, const StoreNote& note) {
  const NodePlaces places(run);
  if (!note.packet.empty() && !places.isInboundPacket(note.packet)) return note.packet;
  if (!note.netmailFile.empty() && !places.isNetmailFile(note.netmailFile))
    return note.netmailFile;
  for (const PacketMark& mark : note.marks)
    if (!places.isOutboundPacket(mark.path)) return mark.path;
  return std::nullopt;
}

}  // namespace

void completeInterruptedStore(RunState& run) {
  TossWork& t = run.toss;
  if (t.storeNote.isOpen()) checkedClose(run, t.storeNote);
  t.resume.reset();
  const std::string path = storeNotePath(run);
  if (!platform::fileExists(path)) return;
  std::optional<StoreNote> note = decodeStoreNote(readNoteFile(run, path));
  if (!note) {
    platform::deleteFile(path);
    return;
  }
  // The note names packets the rerun reads, cuts back or deletes: only those of the node.
  if (const std::optional<std::string> foreign = foreignStoreNotePath(run, *note)) {
    reportForeignNotePath(run, path, *foreign);
    platform::deleteFile(path);
    return;
  }
  // A netmail note: the message was handled once its *.MSG file exists (the file is written
  // last and appears only whole); a note about netmail that is only packed names none.
  bool stored = !note->netmailFile.empty() && platform::fileExists(note->netmailFile);
  AreaSlot& current = run.areaSlots.currentArea;
  if (!note->tag.empty() && selectArea(run, note->tag, SelectMode::kCurrent) == 0 &&
      current.base) {
    stored = lastUniqueId(run, current) != note->lastUmsgid;
    if (stored && note->magic != 0 && current.ownsRing) {
      // The message reached its base; its ring entry had not.
      DupeRing& ring = run.messages.dupeRing;
      if (checkDupe(run, ring, note->magic) == 0 && ring.lastAdded) {
        logf(run, 3, "Duplicate ring of area %s completed after an interrupted run",
             note->tag.c_str());
        commitLastMagic(run, ring);
      }
    }
  }
  closeBase(run, current, true);
  // The packet the killed run was tossing goes on where it stopped. Had the noted message not
  // reached its base, its forwarding is undone and it is tossed again; a packet that is gone or
  // changed was finished (or replaced) and its forwarding stands.
  if (!note->packet.empty() && platform::fileExists(note->packet)) {
    const platform::Opened opened = platform::openFile(note->packet, platform::Access::kRead,
                                                       platform::Share::kShared);
    long long size = -1;
    if (opened.handle != 0) {
      size = platform::fileSize(opened.handle);
      platform::closeFile(opened.handle);
    }
    if (size == note->packetSize) {
      if (!stored && t.hooks.cutBackPackets) t.hooks.cutBackPackets(run, note->marks);
      t.resume = ResumePoint{note->packet, note->packetSize,
                             static_cast<long long>(stored ? note->nextOffset : note->messageOffset)};
      // Kept, without the marks it has dealt with, until the next note replaces it: a run
      // killed before then finds the same place again.
      note->marks.clear();
      t.storeNote = openCreate(run, path, platform::Share::kSharedRead);
      const std::vector<uint8_t> again = encodeStoreNote(*note);
      checkedWriteAt(run, t.storeNote, again.data(), again.size(), 0);
      return;
    }
  }
  platform::deleteFile(path);
}

void finishStoreNotes(RunState& run) {
  if (checkpointsStores(run) && (run.toss.deferredStores || !run.toss.finishedPackets.empty()))
    checkpointToss(run);
  dropCheckpointFile(run);
  if (!run.toss.storeNote.isOpen()) return;
  checkedClose(run, run.toss.storeNote);
  platform::deleteFile(storeNotePath(run));
}

void installTosser(RunState& run) {
  TossHooks& t = run.toss.hooks;
  t.tossMessage = tossMessage;
  t.currentArea = [](RunState& r) -> const AreaEntry* {
    const AreaSlot& slot = r.areaSlots.currentArea;
    return slot.area.isOpen && !slot.selectedTag.empty() ? &slot.area : nullptr;
  };
  t.closeCurrentArea = leaveCurrentArea;
  // With checkpoints the rings are written with the bases, never ahead of them.
  t.packetDone = [](RunState& r) {
    if (!checkpointsStores(r)) saveOpenRings(r);
  };
  run.areaSlots.checkpoint = checkpointToss;
  MessageHooks& m = run.messages.hooks;
  m.carbonNetmail = [](RunState& r, std::string_view tag) {
    return applyCarbonRules(r, tag, false, false);
  };
  m.netmailToDupeArea = [](RunState& r) { sendToDupe(r, "CRC32 match"); };
}

}  // namespace quendal
