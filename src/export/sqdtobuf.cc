// The Squish reader of the exporter: loads one message of an open base into baseMessage, decides
// whether it needs exporting, and marks it as scanned in the base.
#include "export/sqdtobuf.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/areas.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/dates.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "message/chains.h"
#include "message/dupes.h"
#include "message/kludges.h"
#include "message/seenby.h"
#include "squish/areaslots.h"
#include "squish/qendsqd.h"
#include "squish/sqformat.h"

namespace quendal {
namespace {

// The packet attribute bits an exported message keeps: private, crash, file attached, kill/sent,
// bit 10 and the three return-receipt and audit bits.
constexpr uint16_t kExportedAttr = 0x7493;
// The attribute word is the first field of the message header.
constexpr size_t kAttrAt = 0;
// The index hash follows the received bit alone, so marking a message never changes its index
// record.
static_assert(((kAttrScanned | kAttrSent) & kAttrReceived) == 0);

constexpr size_t kDateTextSize = 19;

// Whether the frame at offset can be read as a message of base h: a message frame that lies in
// the data part of the base, holds a message header and its message.
bool isMessageFrame(const FrameHeader& f, uint64_t offset, const BaseHeader& h) {
  const uint64_t start = offset + h.frameHeaderSize;
  return f.frameType == FrameHeader::kMessageFrame && offset >= h.len &&
         f.frameLength >= SquishMessageHeader::kSize && f.msgLength <= f.frameLength &&
         start + f.frameLength <= h.endFrame;
}

int reportDamagedMessage(RunState& run, const AreaSlot& slot, uint32_t number) {
  const AreaEntry& area = slot.area;
  setLogLine(run, "??? Area %s is damaged or index file is corrupted (# %u)", area.tag.c_str(),
             number);
  writeLog(run, true, 1);
  consolePrint(run, "\r\n" + run.logLine + "\r\n");
  writeBadLog(run, BadLogArea{area.ownAddress.address, area.path, area.tag});
  return kReadDamaged;
}

// While a message of slot is scanned, the AREA line the scanner seeds and the directory of its
// ATTACH lines are those of slot's area, whichever slot it is.
class SlotAreaHooks {
 public:
  SlotAreaHooks(RunState& run, const AreaSlot& slot) : hooks_(run.messages.hooks) {
    savedTag_ = std::move(hooks_.currentAreaTag);
    savedAttachDir_ = std::move(hooks_.currentAttachDir);
    hooks_.currentAreaTag = [&slot](RunState&) -> std::string_view { return slot.area.tag; };
    hooks_.currentAttachDir = [&slot](RunState&) -> std::string_view { return slot.attachDir; };
  }
  ~SlotAreaHooks() {
    hooks_.currentAreaTag = std::move(savedTag_);
    hooks_.currentAttachDir = std::move(savedAttachDir_);
  }
  SlotAreaHooks(const SlotAreaHooks&) = delete;
  SlotAreaHooks& operator=(const SlotAreaHooks&) = delete;

 private:
  MessageHooks& hooks_;
  std::function<std::string_view(RunState&)> savedTag_, savedAttachDir_;
};

// The date text of the message: the header's FTS date when its first 19 characters hold more
// than blanks (padded with blanks to 19), else the current time.
std::string dateTextOf(const SquishMessageHeader& mh) {
  std::string date = fieldText(mh.ftscDate);
  date.resize(std::min(date.size(), kDateTextSize));
  if (date.find_first_not_of(' ') == std::string::npos) return currentDateText();
  date.resize(kDateTextSize, ' ');
  return date;
}

// Fills the header of baseMessage from the Squish message header.
void fillHeader(RunState& run, const AreaSlot& slot, const SquishMessageHeader& mh, bool purge) {
  MessageWork& w = run.messages;
  MessageBuffer& m = w.baseMessage;
  MessageHeader& h = m.header;
  clearHeader(h);
  h.attr = static_cast<uint16_t>(purge ? mh.attr : mh.attr & kExportedAttr);
  setDateTime(h, dateTextOf(mh));
  std::copy(mh.ftscDate.begin(), mh.ftscDate.end(), m.receivedDate.begin());
  h.written = mh.dateWritten;
  h.arrived = mh.dateArrived != 0 ? mh.dateArrived : stampFromDateText(currentDateText());
  h.origZone = mh.orig.zone;
  h.origNet = mh.orig.net;
  h.origNode = mh.orig.node;
  h.origPoint = mh.orig.point;
  const FtnAddress& own = slot.area.ownAddress.address;
  h.destZone = own.zone;
  h.destNet = own.net;
  h.destNode = own.node;
  h.destPoint = 0;
  FtnAddress& p = w.packetOrigin;
  if (p.zone == 0) p.zone = mh.orig.zone;
  if (p.net == 0) p.net = mh.orig.net;
  if (p.node == 0) p.node = mh.orig.node;
  if (p.point == 0) p.point = mh.orig.point;
  h.toName = fieldText(mh.to);
  h.fromName = fieldText(mh.from);
  h.subject = fieldText(mh.subject);
  copyNames(w, h);
}

// Lays out baseMessage.text from the bytes stored after the message header (control information,
// text and the final NUL): the control block cut after its first NUL (other programs store it
// without one; it then gets one), then the text up to its first NUL. Returns the block's size,
// 0 for a message without control information.
size_t layOutText(std::string& text, std::string_view stored, uint32_t controlLength) {
  size_t controlSize = std::min<size_t>(controlLength, stored.size());
  const size_t nul = stored.find('\0');
  if (nul != std::string_view::npos && nul + 1 < controlSize) controlSize = nul + 1;
  text.assign(stored.substr(0, controlSize));
  if (!text.empty() && text.back() != '\0') text += '\0';
  const size_t controlBlock = text.size();
  const std::string_view rest = stored.substr(controlSize);
  text.append(rest.substr(0, rest.find('\0')));
  return controlBlock;
}

// Scans the control block and the SEEN-BY and PATH lines of baseMessage and sets its lengths. The
// scanner adds our TID line to a local message, so the local bit is shown to it whatever the
// header keeps.
void scanText(RunState& run, const AreaSlot& slot, size_t controlBlock, bool local) {
  MessageBuffer& m = run.messages.baseMessage;
  const std::string_view text = m.text;
  const uint16_t attr = m.header.attr;
  if (local) m.header.attr |= kAttrLocal;
  {
    const SlotAreaHooks hooks(run, slot);
    scanControlLines(run, text.substr(0, controlBlock), MessageInstance::kBase);
  }
  m.header.attr = attr;
  m.header.body = static_cast<uint32_t>(controlBlock);
  const size_t found = findSeenBy(text.substr(controlBlock));
  const size_t seenByAt = found == std::string_view::npos ? text.size() : controlBlock + found;
  mergeSeenBy(run, text.substr(seenByAt), MessageInstance::kBase, seenByArea(slot.area));
  m.textLength = static_cast<int32_t>(text.size());
  m.bodyLength = static_cast<int32_t>(text.size() - controlBlock);
  m.seenByOffset = static_cast<int32_t>(seenByAt);
}

}  // namespace

bool rescanRunning(const RunState& run) {
  return run.rescan || (run.commandMask & kCmdRescan) != 0;
}

int readSquishMessage(RunState& run, AreaSlot& slot, uint32_t number) {
  SquishMessageRead read;
  const int result = loadSquishMessage(run, slot, number, read);
  if (read.loaded) markSquishMessage(run, slot, read);
  return result;
}

int loadSquishMessage(RunState& run, AreaSlot& slot, uint32_t number, SquishMessageRead& read) {
  read = SquishMessageRead{};
  IndexRecord record;
  if (!slot.base || !slot.base->dataHandle.isOpen() || !indexRecordAt(run, slot, number, record) ||
      record.frameOffset == 0)
    return kReadEmptySlot;
  read.frameOffset = record.frameOffset;
  read.umsgid = record.umsgid;
  read.indexHash = record.toHash;
  SquishBase& base = *slot.base;

  // The header image: the frame header as the base declares its size, then the message header.
  const uint16_t frameHeaderSize = base.header.frameHeaderSize;
  std::vector<uint8_t> image(size_t{frameHeaderSize} + SquishMessageHeader::kSize);
  FrameHeader frame;
  if (!readAt(run, base.dataHandle, record.frameOffset, image.data(), image.size()) ||
      !decodeFrameHeader(
          std::span<const uint8_t, FrameHeader::kSize>(image.data(), FrameHeader::kSize), frame) ||
      !isMessageFrame(frame, record.frameOffset, base.header))
    return reportDamagedMessage(run, slot, number);
  SquishMessageHeader mh;
  decodeMessageHeader(std::span<const uint8_t, SquishMessageHeader::kSize>(
                          image.data() + frameHeaderSize, SquishMessageHeader::kSize),
                      mh);
  read.attr = read.markedAttr = mh.attr;

  const bool scanned = (mh.attr & kAttrScanned) != 0;
  const bool local = (mh.attr & kAttrLocal) != 0;
  const bool rescan = rescanRunning(run);
  const bool purge = (run.commandMask & kCmdPurge) != 0;
  const bool bad = (run.commandMask & kCmdBad) != 0;
  // A message from the only link of an area goes nowhere, and none goes out twice but in a
  // rescan; Purge, Bad and UnToss take every message.
  const bool exportable = (slot.area.links.size() > 1 || local) && (!scanned || rescan);
  if (!exportable && (run.commandMask & (kCmdPurge | kCmdBad | kCmdUnToss)) == 0)
    return scanned ? kReadScanned : kReadNew;

  // Control information, text and the final NUL; a message shorter than its header has none.
  const uint32_t storedLength = frame.msgLength > SquishMessageHeader::kSize
                                    ? frame.msgLength - SquishMessageHeader::kSize
                                    : 0;
  std::string stored(storedLength, '\0');
  if (storedLength != 0 &&
      !readAt(run, base.dataHandle, uint64_t{record.frameOffset} + image.size(), stored.data(),
              stored.size()))
    return reportDamagedMessage(run, slot, number);

  MessageWork& w = run.messages;
  MessageBuffer& m = w.baseMessage;
  freeMessage(w, MessageInstance::kBase);
  m.magic = 0;
  // The packet writer takes the attachments of the message it writes; those of a message that
  // went nowhere must not travel with this one.
  w.attachList.clear();
  fillHeader(run, slot, mh, purge);
  const size_t controlBlock = layOutText(m.text, stored, frame.controlLength);
  scanText(run, slot, controlBlock, local);

  // Copies of a local message that come back from links are known by this number.
  if (!rescan && !purge && maxRingSize(run) > 0 && (local || bad))
    computeMagic(run, MessageInstance::kBase);

  // Other programs' bits above the packet word stay (kAttrUmsgid among them). A purge marks
  // nothing, and as a rescan sends to one link only, a message the area's links never had stays
  // unmarked for the next export.
  if (!purge && (scanned || !rescan))
    read.markedAttr = mh.attr | kAttrScanned | (local ? uint32_t{kAttrSent} : 0);
  read.loaded = true;
  return scanned ? kReadScanned : kReadNew;
}

void markSquishMessage(RunState& run, AreaSlot& slot, const SquishMessageRead& read) {
  if (read.markedAttr == read.attr || !slot.base || !slot.base->dataHandle.isOpen()) return;
  SquishBase& base = *slot.base;
  std::array<uint8_t, 4> bytes;
  putU32(bytes.data(), read.markedAttr);
  UpdateLock lock(run, base);
  writeAt(run, base.dataHandle, uint64_t{read.frameOffset} + base.header.frameHeaderSize + kAttrAt,
          bytes.data(), bytes.size());
  flushFile(run, base.dataHandle);
}

}  // namespace quendal
