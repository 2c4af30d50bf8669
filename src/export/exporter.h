// The export subsystem as the run driver uses it: the hooks through which tossing forwards mail
// and takes over outbound packets, and the Out and ReScan phases.
#pragma once

#include <string>

namespace quendal {

struct RunState;
struct InboundHooks;

// Fills the tosser's forwarding hooks (run.toss.hooks: exportPending, planForward, forwardToLinks,
// cutBackPackets, and planNetmail, packNetmail, exportNetmailAreas for netmail in transit). Called before tossing, also when In runs alone: a killed In and Out run leaves
// forwarding for the rerun to undo.
void installExporter(RunState& run);

// The inbound phase's hooks with the outbound packet files of the export subsystem.
InboundHooks inboundHooksWithExport();

// What the area loop of a phase is given: the -f file's name when the run has an echo log open
// (the run's own echo log is read through its open handle as well), else empty.
std::string echologText(const RunState& run);

// The Out phase: the area loop in scan mode over the echo log (every area without one). An
// export a killed run left unfinished is undone first.
void runExportScan(RunState& run);
// The Pack phase (Pack, Send, Squash): the packets of the work outbound and the outbound are
// packed and attached for the mailer.
void runPack(RunState& run);

// The ReScan phase: the area loop in scan mode over the -f file's areas, sending the messages
// only to the link named on the command line.
void runRescan(RunState& run);

// At the end of a run with PackNetmail in which netmail for other systems was written as *.MSG
// (reports, replies, netmail kept in transit): the NetMailOutbound area is exported, and packed
// when the run packs.
void runNetmailExport(RunState& run);

}  // namespace quendal
