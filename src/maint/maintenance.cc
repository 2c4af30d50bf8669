// The maintenance commands as the run driver uses them.
#include "maint/maintenance.h"

#include <string>

#include "driver/runstate.h"
#include "export/exporter.h"
#include "export/scanbase.h"
#include "maint/linkbase.h"
#include "maint/rebuild.h"
#include "squish/qendsqd.h"

namespace quendal {

// Each run* command but runBad calls this before scanAreas, so the area loop finds these
// operations set when it reaches each area.
void installMaintenance(RunState& run) {
  AreaLoopHooks& hooks = run.outbound.areaLoop;
  hooks.link = linkArea;
  hooks.purge = [](RunState& r, size_t position, PurgeTotals& totals) {
    maintainArea(r, position, MaintainOperation::kPurge, totals);
  };
  // UnToss shares maintainArea with Purge; the totals reach it, but only the purge path adds to
  // them.
  hooks.untoss = [](RunState& r, size_t position, PurgeTotals& totals) {
    maintainArea(r, position, MaintainOperation::kUnToss, totals);
  };
  hooks.reportPurge = reportPurgeTotals;
}

void runLink(RunState& run) {
  installMaintenance(run);
  scanAreas(run, echologText(run), ScanMode::kLink);
}

void runPurge(RunState& run) {
  installMaintenance(run);
  closeAllAreas(run);
  scanAreas(run, echologText(run), ScanMode::kPurge);
}

void runUnToss(RunState& run) {
  installMaintenance(run);
  closeAllAreas(run);
  scanAreas(run, echologText(run), ScanMode::kUnToss);
}

void runBad(RunState& run) {
  // Slots are closed before the retoss, which opens the special areas itself, and again after it,
  // so no slot keeps a base the retoss opened.
  closeAllAreas(run);
  retossBadArea(run);
  closeAllAreas(run);
}

}  // namespace quendal
