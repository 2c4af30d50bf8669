// Loading the configuration of a run: the three configuration files and the derived settings.
#include "config/qendset.h"

#include "driver/control.h"

namespace quendal {

void loadConfiguration(RunState& run) {
  FileHandle file = openWait(run, run.configName, OpenMode::kReadMustExist);
  file.reset();
}

}  // namespace quendal
