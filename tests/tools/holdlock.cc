// Test tool: "holdlock SECONDS FILE" holds FILE the way a Squish message editor does while it
// updates a base: open read-write with others allowed only to read, and the lock on byte 0
// that Squish programs take on POSIX. It announces the hold by creating FILE.held; removing
// FILE.held (or the time running out) ends it. Exits 2 when FILE cannot be opened or locked.
#include <cstdlib>
#include <string>

#include "platform/platform.h"

using namespace quendal::platform;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int seconds = std::atoi(argv[1]);
  const std::string file = argv[2];
  const std::string marker = file + ".held";
  const Opened held = openFile(file, Access::kReadWriteCreate, Share::kSharedRead);
  if (held.handle == 0) return 2;
  // Where the lock is advisory (POSIX) it is what other programs test; on Win32 the sharing
  // mode already keeps writers out and the lock only adds to it.
  int tries = 0;
  while (!tryLockRange(held.handle, 0, 1)) {
    if (++tries > 100) return 2;
    sleepMillis(100);
  }
  const Opened note = openFile(marker, Access::kReadWriteCreate, Share::kShared);
  if (note.handle != 0) closeFile(note.handle);
  for (int waited = 0; waited < seconds * 10 && fileExists(marker); ++waited) sleepMillis(100);
  unlockRange(held.handle, 0, 1);
  closeFile(held.handle);
  deleteFile(marker);
  return 0;
}
