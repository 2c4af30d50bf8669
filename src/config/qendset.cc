// Loading the configuration of a run: the three configuration files and the derived settings.
#include "config/qendset.h"

#include "config/areas.h"
#include "config/links.h"
#include "config/parscomp.h"
#include "config/parsmain.h"
#include "config/parsrout.h"
#include "driver/control.h"
#include "driver/lowlevel.h"

namespace quendal {

void createConfiguredDirectories(RunState& run) {
  Settings& s = run.settings;
  const AreaTables& areas = run.areas;

  for (const InboundDirEntry& dir : s.inboundDirs) makeDirectories(run, dir.path);

  // Outbound holds no trailing separator or extension, so the staging directory is a sibling of
  // it: an Outbound of ".../out.001/" is stored as ".../out" and gives ".../out.sq/".
  s.outboundStaging = s.Outbound + ".sq" + platform::pathSeparator();
  makeDirectories(run, s.outboundStaging);

  // WorkOutbound falls back to the staging directory, so this must follow the line above.
  // addSeparator makes an explicit value such as ".../tmp" into ".../tmp/".
  if (s.WorkOutbound.empty()) s.WorkOutbound = s.outboundStaging;
  addSeparator(s.WorkOutbound);
  makeDirectories(run, s.WorkOutbound);

  makeDirectories(run, s.EchoPath);
  makeDirectories(run, areas.netmailInboundDir);
  makeDirectories(run, areas.netmailOutboundDir);
  // The manager netmail directory is created only when NetMailManager names an area.
  if (!s.NetMailManager.empty()) makeDirectories(run, areas.managerNetmailDir);
  makeDirectories(run, s.FileBoxes);
  makeDirectories(run, s.FlagDirectory);
  makeDirectories(run, s.WorkOutbound);

  // An empty WorkDir takes the program directory, which is not created here.
  if (s.WorkDir.empty()) {
    s.WorkDir = run.programDir;
  } else {
    makeDirectories(run, s.WorkDir);
  }

  // Only the directory part of the log file and of each semaphore file is created. The files
  // themselves are not.
  if (!s.LogFile.empty()) makeDirectories(run, directoryOf(s.LogFile));
  for (const SemaphoreEntry& semaphore : s.Semaphore)
    makeDirectories(run, directoryOf(semaphore.name));
}

// The main configuration is read first so that later steps see its settings. route.cfg is read
// only with PackNetmail set. Directories are created last, since they use the netmail directories
// and the defaults derived before.
void loadConfiguration(RunState& run) {
  readMainConfiguration(run, compiledFileName(run.configName));
  loadAreaIndex(run);
  deriveNetmailDirectories(run);
  readArchiverFile(run);
  if (run.settings.PackNetmail) readRoutingFile(run);
  finishLinks(run);
  createConfiguredDirectories(run);
}

}  // namespace quendal
