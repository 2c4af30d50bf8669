// Test tool: "nap SECONDS [FILE]" sleeps and exits 0. With FILE it holds that file open the
// way another program would (read-write, others may only read) while it sleeps, and announces
// that by creating FILE.held; removing FILE.held ends the nap early.
#include <cstdlib>
#include <string>

#include "platform/platform.h"

using namespace quendal::platform;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
  if (argc < 3) {
    sleepMillis(static_cast<unsigned>(seconds) * 1000);
    return 0;
  }
  const std::string file = argv[2];
  const std::string marker = file + ".held";
  const Opened held = openFile(file, Access::kReadWriteCreate, Share::kSharedRead);
  if (held.handle == 0) return 2;
  const Opened note = openFile(marker, Access::kReadWriteCreate, Share::kShared);
  if (note.handle != 0) closeFile(note.handle);
  for (int waited = 0; waited < seconds * 10 && fileExists(marker); ++waited) sleepMillis(100);
  closeFile(held.handle);
  deleteFile(marker);
  return 0;
}
