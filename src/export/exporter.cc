// The export subsystem as the run driver uses it.
#include "export/exporter.h"

#include <string>

#include "driver/control.h"
#include "driver/runstate.h"
#include "squish/qendsqd.h"
#include "export/attach.h"
#include "export/netexport.h"
#include "export/packets.h"
#include "export/scanbase.h"
#include "export/scannote.h"
#include "toss/tossarcs.h"

namespace quendal {

namespace {

// Writes the text into run.logLine, logs it, and echoes that line to the console between line
// ends; it only warns, and the caller goes on.
void warnRescan(RunState& run, const char* text) {
  setLogLine(run, "%s", text);
  writeLog(run, true, 1);
  consolePrint(run, "\r\n" + run.logLine + "\r\n");
}

}  // namespace

std::string echologText(const RunState& run) {
  // No echo log state or a closed echo log file gives an empty name, so the area loop gets no -f
  // file.
  if (run.echologState == 0 || !run.echologFile.isOpen()) return {};
  // An open echo log with no stored name is passed as "echolog".
  return run.echologName.empty() ? std::string("echolog") : run.echologName;
}

void installExporter(RunState& run) {
  TossHooks& t = run.toss.hooks;
  t.exportPending = exportPendingOnce;
  // Both forwarding hooks fix the message kind to kTossed, since the tosser calls them with only
  // the run and the area.
  t.planForward = [](RunState& r, const AreaEntry& area) {
    return planPackets(r, PacketMessageKind::kTossed, area);
  };
  t.forwardToLinks = [](RunState& r, const AreaEntry& area) {
    distributeToLinks(r, PacketMessageKind::kTossed, area);
  };
  t.cutBackPackets = cutBackPackets;
  t.planNetmail = [](RunState& r, const FtnAddress& target) {
    const OutboundPacket& p = netmailRecordFor(r, target);
    // A netmail packet whose header is not yet written is marked at length 0, so the mark points
    // before any of its bytes.
    return PacketMark{p.path, p.hasHeader ? p.length : 0};
  };
  t.packNetmail = [](RunState& r, const FtnAddress& target) { packNetmail(r, target, {}, {}); };
  t.exportNetmailAreas = exportNetmailAreasOnce;
}

InboundHooks inboundHooksWithExport() {
  InboundHooks hooks = defaultInboundHooks();
  hooks.collectOutbound = collectOutbound;
  hooks.closeAllPackets = closeAllPackets;
  // The inbound hook passes an int flag; any nonzero value means only full packets are packed.
  hooks.packAndAttach = [](RunState& r, int onlyFull) { packAndAttach(r, onlyFull != 0); };
  return hooks;
}

void runPack(RunState& run) {
  // Outbound packets are gathered before packing, and all packets are closed only after packing.
  collectOutbound(run);
  packAndAttach(run, false);
  closeAllPackets(run);
}

void runExportScan(RunState& run) {
  completeInterruptedExport(run);
  scanAreas(run, echologText(run), ScanMode::kScan);
  finishExportNotes(run);
}

void runNetmailExport(RunState& run) {
  // Nothing is exported unless PackNetmail is set and this run wrote outbound netmail; a missing
  // NetMailOutbound area (position -1) also ends it here.
  if (!run.settings.PackNetmail || !run.messages.outboundNetmailWritten) return;
  const int position = findAreaPosition(run, run.settings.NetMailOutbound);
  if (position < 0) return;
  completeInterruptedExport(run);
  collectOutbound(run);
  scanMsgArea(run, static_cast<size_t>(position));
  // Packing happens only for the Pack command or with AutoSend, but the packets are closed either
  // way.
  if ((run.commandMask & kCmdPack) != 0 || run.settings.AutoSend) packAndAttach(run, false);
  closeAllPackets(run);
  finishExportNotes(run);
}

void runRescan(RunState& run) {
  // A rescan goes over the areas of the -f list to the link named on the command line; without
  // either it would quietly do nothing.
  if (run.echologName.empty() || !run.echologFile.isOpen())
    warnRescan(run, "??? ReScan needs the list of its areas (-f<file>): nothing is rescanned");
  else if (run.commandNode.isZero())
    warnRescan(run, "??? ReScan needs the address of the link: nothing is sent");
  completeInterruptedExport(run);
  scanAreas(run, echologText(run), ScanMode::kScan);
  finishExportNotes(run);
}

}  // namespace quendal
