// The maintenance commands as the run driver uses them.
#include "maint/maintenance.h"

#include <string>

#include "driver/runstate.h"
#include "export/scanbase.h"
#include "maint/linkbase.h"

namespace quendal {

namespace {

// The echo log the area loop reads: the -f file's name when the run has one open; the run's own
// echo log is read through its open handle as well.
std::string echologText(const RunState& run) {
  if (run.echologState == 0 || !run.echologFile.isOpen()) return {};
  return run.echologName.empty() ? std::string("echolog") : run.echologName;
}

}  // namespace

void runLink(RunState& run) {
  run.outbound.areaLoop.link = linkArea;
  scanAreas(run, echologText(run), ScanMode::kLink);
}

}  // namespace quendal
