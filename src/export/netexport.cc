// Netmail leaving the node: routing, packing, and the export of *.MSG netmail areas.
#include "export/netexport.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/areas.h"
#include "config/parsrout.h"
#include "driver/bytes.h"
#include "driver/control.h"
#include "driver/lowlevel.h"
#include "driver/runstate.h"
#include "driver/text.h"
#include "export/packets.h"
#include "export/scannote.h"
#include "message/chains.h"
#include "netmail/buftomsg.h"
#include "netmail/msgtobuf.h"
#include "platform/platform.h"
#include "squish/qendsqd.h"

namespace quendal {

namespace {

// Directory entries that are no message of ours to touch: read-only, hidden, system, volume
// label, directory.
constexpr uint8_t kSkippedAttributes = 0x1F;

// Sets the sent bit in the attribute word of the *.MSG file at path, in place.
void markSent(RunState& run, const std::string& path) {
  FileHandle file = openWait(run, path, OpenMode::kReadWrite);
  if (!file.isOpen()) return;
  std::array<uint8_t, 2> attr{};
  if (checkedReadAt(run, file, attr.data(), attr.size(), MsgFileHeader::kAttrOffset) ==
      attr.size()) {
    putU16(attr.data(), static_cast<uint16_t>(getU16(attr.data()) | kAttrSent));
    checkedWriteAt(run, file, attr.data(), attr.size(), MsgFileHeader::kAttrOffset);
  }
  checkedClose(run, file);
}

FtnAddress destinationOf(const MessageHeader& h) {
  return {h.destZone, h.destNet, h.destNode, h.destPoint};
}

}  // namespace

void packNetmail(RunState& run, const FtnAddress& target, const std::string& areaTag,
                 const std::string& msgFile) {
  OutboundPacket& packet = netmailRecordFor(run, target);
  if (!msgFile.empty()) {
    ExportNote note;
    note.msgFile = msgFile;
    note.marks.push_back({packet.path, packet.hasHeader ? packet.length : 0});
    writeExportNote(run, note);
  }
  writeNetmailTo(run, packet);
  ++run.totals.sent;
  if (areaTag.empty()) return;
  const int position = findAreaPosition(run, areaTag);
  if (position >= 0) ++areaIndexAt(run.areas, static_cast<size_t>(position)).sentCount;
}

void scanMsgArea(RunState& run, size_t position) {
  const AreaIndexEntry& entry = areaIndexAt(run.areas, position);
  const std::string tag = entry.tag;
  const AreaEntry area = readAreaRecord(run, entry.recordOffset);
  run.outbound.exportedAreas.insert(upperText(tag));
  if (!run.quiet) consolePrintf(run, "%-60s\r", tag.c_str());
  logf(run, 5, "%-60s", tag.c_str());
  std::string directory = area.path;
  if (directory.empty()) return;
  addSeparator(directory);

  // Lowest number first: an editor's messages leave in the order they were written.
  for (const NumberedMsgFile& file : numberedMsgFiles(directory)) {
    if ((file.attribute & kSkippedAttributes) != 0) continue;
    const std::string path = directory + file.name;
    // A file that went away since the directory was listed is no longer ours to send.
    if (!platform::fileExists(path)) continue;
    MsgReadResult result = readMsgFile(run, path);
    MessageWork& w = run.messages;
    const MessageHeader& h = w.netmailMessage.header;
    const FtnAddress dest = destinationOf(h);
    if (result == kMsgNotForExport || leftUntouched(run, dest)) continue;
    const std::optional<FtnAddress> target = routeFor(run, dest);
    if (!target) continue;
    if (run.settings.KillInTransit && (h.attr & kAttrLocal) == 0) result = kMsgExportAndDelete;
    packNetmail(run, *target, tag, path);
    if (result == kMsgExportAndDelete)
      platform::deleteFile(path);
    else
      markSent(run, path);
    freeMessage(w, MessageInstance::kNetmail);
  }
}

void exportNetmailAreasOnce(RunState& run) {
  for (size_t i = 0; i < run.areas.areaCount; ++i) {
    const AreaIndexEntry& entry = areaIndexAt(run.areas, i);
    if (entry.kind != kAreaNetmail || run.outbound.exportedAreas.contains(upperText(entry.tag)))
      continue;
    scanMsgArea(run, i);
  }
}

}  // namespace quendal
