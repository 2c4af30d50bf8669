// The area loop shared by Out (export), Link, Purge and UnToss, the export of one Squish area
// from its high-water mark, and the echo log through which the tosser, Post and the Echo Manager
// name the areas that received new mail.
#include "export/scanbase.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "config/areas.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "export/outbound.h"
#include "export/attach.h"
#include "export/netexport.h"
#include "export/packets.h"
#include "export/scannote.h"
#include "export/sqdtobuf.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "squish/areaslots.h"
#include "squish/qendsqd.h"
#include "squish/sqformat.h"

namespace quendal {
namespace {

// Base header fields the scan writes on their own.
constexpr uint64_t kNumMsgAt = 4, kHighWaterAt = 16;

const char* titleOf(ScanMode mode) {
  switch (mode) {
    case ScanMode::kScan:
      return "Scanning areas";
    case ScanMode::kLink:
      return "Linking areas";
    case ScanMode::kPurge:
      return "Purging areas";
    case ScanMode::kUnToss:
      return "UnToss areas";
  }
  return "";
}

// Writes one 32-bit field of the base header.
void writeHeaderField(RunState& run, SquishBase& base, uint64_t at, uint32_t value) {
  std::array<uint8_t, 4> bytes;
  putU32(bytes.data(), value);
  UpdateLock lock(run, base);
  writeAt(run, base.dataHandle, at, bytes.data(), bytes.size());
}

// The high-water mark passes the message of unique id umsgid, on disk at once, so that an
// interrupted scan resumes after it. The mark only moves on: an index record with a lower unique
// id (a damaged index, or ids another program handed out out of order) must not make the next
// export send again what the mark says went out.
void moveHighWater(RunState& run, SquishBase& base, uint32_t umsgid) {
  if (umsgid <= base.header.highWater) return;
  base.header.highWater = umsgid;
  writeHeaderField(run, base, kHighWaterAt, umsgid);
}

// The first message whose unique id is above mark (highest when none is).
uint32_t firstAfterMark(RunState& run, AreaSlot& slot, uint32_t highest, uint32_t mark) {
  if (mark == 0) return 0;
  for (uint32_t n = 0; n < highest; ++n) {
    IndexRecord record;
    if (!indexRecordAt(run, slot, n, record)) break;
    if (record.umsgid > mark) return n;
  }
  return highest;
}

// A scanned pass-through base is emptied: closing deletes a base whose count is 0. A base that
// another slot or a parked area still holds is not: it would stay behind with a count of 0 and
// its messages in place.
void emptyPassThroughBase(RunState& run, AreaSlot& slot) {
  if (!slot.base || !slot.base->dataHandle.isOpen() || slot.base.use_count() > 1) return;
  SquishBase& base = *slot.base;
  base.header.numMsg = 0;
  writeHeaderField(run, base, kNumMsgAt, 0);
}

// The words of the open echo log, read from its start: tags separated by blanks and line ends.
std::vector<std::string> echologWords(RunState& run) {
  const FileHandle& file = run.echologFile;
  const long long size = fileLength(run, file);
  std::string content(static_cast<size_t>(size > 0 ? size : 0), '\0');
  size_t got = 0;
  while (got < content.size()) {
    const size_t n = checkedReadAt(run, file, content.data() + got, content.size() - got,
                                   static_cast<long long>(got));
    if (n == 0) break;
    got += n;
  }
  content.resize(got);
  const auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<std::string> words;
  for (size_t i = 0; i < content.size();) {
    while (i < content.size() && isSeparator(content[i])) ++i;
    size_t j = i;
    while (j < content.size() && !isSeparator(content[j])) ++j;
    if (j > i) words.emplace_back(content, i, j - i);
    i = j;
  }
  return words;
}

// The operation of mode on the area at position of the area index; those of Link, Purge and
// UnToss come from the maintenance subsystem (run.outbound.areaLoop).
void visitArea(RunState& run, size_t position, ScanMode mode, PurgeTotals& totals) {
  const AreaLoopHooks& hooks = run.outbound.areaLoop;
  switch (mode) {
    case ScanMode::kScan:
      scanOneArea(run, position);
      break;
    case ScanMode::kLink:
      if (hooks.link) hooks.link(run, position);
      break;
    case ScanMode::kPurge:
      if (hooks.purge) hooks.purge(run, position, totals);
      break;
    case ScanMode::kUnToss:
      if (hooks.untoss) hooks.untoss(run, position, totals);
      break;
  }
}

// What the control-line scanner and the SEEN-BY merge of a tossed message left in run.messages,
// kept aside while the pending messages of its area are exported in the middle of its handling.
struct ScannerState {
  std::string areaTag;
  int16_t areaLineLength = 0, areaLineRawLength = 0;
  std::array<char, 9> msgidSerial{}, replySerial{};
  uint32_t unknownKludgeCount = 0, unknownKludgeBytes = 0, extendedAttr = 0;
  bool noMsgidZone = false;
  uint32_t lineFeedsSkipped = 0, controlEnd = 0;
  std::string toNameCopy, fromNameCopy, subjectCopy;
  FtnAddress replyAddress;
  std::vector<AttachRecord> attachList;
  bool netmail = false;
  FtnAddress packetOrigin;
  DupeState dupeState = DupeState::kNew;
  // The ring's memory of its last entry, and where the ring stood.
  bool ringLastAdded = false, ringDirtyBeforeAdd = false;
  uint16_t ringTop = 0, ringCount = 0;

  static ScannerState save(const MessageWork& w) {
    ScannerState s;
    s.areaTag = w.areaTag;
    s.areaLineLength = w.areaLineLength;
    s.areaLineRawLength = w.areaLineRawLength;
    s.msgidSerial = w.msgidSerial;
    s.replySerial = w.replySerial;
    s.unknownKludgeCount = w.unknownKludgeCount;
    s.unknownKludgeBytes = w.unknownKludgeBytes;
    s.extendedAttr = w.extendedAttr;
    s.noMsgidZone = w.noMsgidZone;
    s.lineFeedsSkipped = w.lineFeedsSkipped;
    s.controlEnd = w.controlEnd;
    s.toNameCopy = w.toNameCopy;
    s.fromNameCopy = w.fromNameCopy;
    s.subjectCopy = w.subjectCopy;
    s.replyAddress = w.replyAddress;
    s.attachList = w.attachList;
    s.netmail = w.netmail;
    s.packetOrigin = w.packetOrigin;
    s.dupeState = w.dupeState;
    s.ringLastAdded = w.dupeRing.lastAdded;
    s.ringDirtyBeforeAdd = w.dupeRing.dirtyBeforeAdd;
    s.ringTop = w.dupeRing.top;
    s.ringCount = w.dupeRing.count;
    return s;
  }

  void restore(MessageWork& w) && {
    w.areaTag = std::move(areaTag);
    w.areaLineLength = areaLineLength;
    w.areaLineRawLength = areaLineRawLength;
    w.msgidSerial = msgidSerial;
    w.replySerial = replySerial;
    w.unknownKludgeCount = unknownKludgeCount;
    w.unknownKludgeBytes = unknownKludgeBytes;
    w.extendedAttr = extendedAttr;
    w.noMsgidZone = noMsgidZone;
    w.lineFeedsSkipped = lineFeedsSkipped;
    w.controlEnd = controlEnd;
    w.toNameCopy = std::move(toNameCopy);
    w.fromNameCopy = std::move(fromNameCopy);
    w.subjectCopy = std::move(subjectCopy);
    w.replyAddress = replyAddress;
    w.attachList = std::move(attachList);
    w.netmail = netmail;
    w.packetOrigin = packetOrigin;
    w.dupeState = dupeState;
    DupeRing& ring = w.dupeRing;
    // The entry the ring last took stays the one to take back only while no exported message
    // added one after it.
    ring.lastAdded = ringLastAdded && ring.top == ringTop && ring.count == ringCount;
    ring.dirtyBeforeAdd = ringDirtyBeforeAdd;
  }
};

}  // namespace

void scanAreas(RunState& run, std::string_view maskOrLog, ScanMode mode) {
  collectOutbound(run);
  const char* title = titleOf(mode);
  logf(run, 4, "%s", title);
  if (!run.quiet) consolePrintf(run, "\r\n%s\r\n", title);
  PurgeTotals totals;

  if (run.echologState != 0 && run.echologFile.isOpen()) {
    // Every word that names an area visits it, as often as it is named.
    for (const std::string& word : echologWords(run)) {
      const int position = findAreaPosition(run, word);
      if (position >= 0) visitArea(run, static_cast<size_t>(position), mode, totals);
    }
  } else if (!maskOrLog.empty() || (run.commandMask & (kCmdRescan | kCmdServ | kCmdHand)) != 0) {
    for (size_t i = 0; i < run.areas.areaCount; ++i)
      if (matchesMask(maskOrLog, areaIndexAt(run.areas, i).tag)) visitArea(run, i, mode, totals);
  } else {
    for (size_t i = 0; i < run.areas.areaCount; ++i) visitArea(run, i, mode, totals);
  }
  if ((run.commandMask & kCmdPack) != 0 || run.settings.AutoSend) packAndAttach(run, false);
  if (mode == ScanMode::kPurge && run.outbound.areaLoop.reportPurge)
    run.outbound.areaLoop.reportPurge(run, totals);
  closeAllPackets(run);
}

void scanOneArea(RunState& run, size_t position) {
  const AreaIndexEntry& entry = areaIndexAt(run.areas, position);
  if (entry.kind == kAreaNetmail && run.settings.PackNetmail) {
    scanMsgArea(run, position);
    return;
  }
  if (entry.kind != kAreaEcho) return;
  const AreaEntry area = readAreaRecord(run, entry.recordOffset);
  if (area.kind != kAreaEcho || area.links.empty() ||
      (area.passThrough && !run.settings.ScanPassThrough))
    return;
  AreaSlot& slot = run.areaSlots.currentArea;
  if (loadArea(run, position, slot) == 0) {
    scanSquishArea(run, slot);
    // A rescan leaves the messages it did not export to every link in place.
    if (slot.area.passThrough && !run.settings.PurgePassThrough && !rescanRunning(run))
      emptyPassThroughBase(run, slot);
  }
  closeBase(run, slot, true);
}

void scanSquishArea(RunState& run, AreaSlot& slot) {
  if (!slot.base || !slot.base->dataHandle.isOpen()) return;
  SquishBase& base = *slot.base;
  const uint32_t highest = base.header.highMsg;
  if (highest == 0) return;
  const bool rescan = rescanRunning(run);
  const uint32_t first =
      rescan || run.scanAll ? 0 : firstAfterMark(run, slot, highest, base.header.highWater);
  if (first >= highest) return;
  logf(run, 5, "%-60s (%ld - %ld)", slot.area.tag.c_str(), static_cast<long>(first) + 1,
       static_cast<long>(highest));

  MessageWork& w = run.messages;
  for (uint32_t n = first; n < highest; ++n) {
    SquishMessageRead read;
    const int result = loadSquishMessage(run, slot, n, read);
    if (result == kReadEmptySlot) continue;
    // Copies of our own message that come back from links are then known as duplicates.
    if (result == kReadNew && read.loaded && (read.attr & kAttrLocal) != 0 && slot.ownsRing &&
        w.baseMessage.magic != 0)
      checkDupe(run, MessageInstance::kBase);
    if (read.loaded && (result == kReadNew || rescan)) {
      // The note names the packets as they were before the message; the message is marked only
      // once it went out, so that a killed run cuts them back and sends it again.
      ExportNote note{slot.area.tag, read.umsgid,
                      planPackets(run, PacketMessageKind::kExported, slot.area), {}};
      if (!note.marks.empty()) writeExportNote(run, note);
      distributeToLinks(run, PacketMessageKind::kExported, slot.area);
    }
    if (read.loaded) markSquishMessage(run, slot, read);
    // A rescan leaves the mark where the export left it: what lies above it was not exported to
    // every link.
    if (!rescan) moveHighWater(run, base, read.umsgid);
    if (read.loaded) freeMessage(w, MessageInstance::kBase);
  }
}

void exportPendingOnce(RunState& run, AreaSlot& slot) {
  std::string key = upperText(slot.area.tag);
  if (key.empty() || !run.outbound.exportedAreas.insert(std::move(key)).second) return;
  // As the Out scan does: an area without links keeps its local messages unmarked for the links
  // it may get later.
  if (slot.area.kind != kAreaEcho || slot.area.links.empty()) return;
  ScannerState saved = ScannerState::save(run.messages);
  scanSquishArea(run, slot);
  std::move(saved).restore(run.messages);
}

}  // namespace quendal
