// Fuzz target of the posting file reader: the first input byte chooses the day (weekday in the
// low three bits, day of the month from the rest), the rest is the posting file, written into a
// scratch directory and read in every mode. Nothing may end the run; every entry read has an
// area and a text file and fields within their lengths; the entries due with "Daily" only are
// never more than those due in the forced mode, which are the same as in the once-a-day mode.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "driver/runstate.h"
#include "fuzz_support.h"
#include "manager/qendpost.h"

namespace quendal {
namespace {

using fuzz::check;

const std::string& postingPath() {
  static const fuzz::ScratchDirectory dir("post");
  static const std::string path = (dir.path() / "post.cfg").string();
  return path;
}

std::vector<PostEntry> readIn(RunState& run, PostMode mode, PostDay day) {
  auto entries = readPostingFile(run, postingPath(), mode, day);
  if (!entries.has_value()) return {};
  for (const PostEntry& e : *entries) {
    check(!e.areaTag.empty());
    check(!e.textPath.empty());
    check(e.fromName.size() <= 35);
    check(e.subject.size() <= 71);
    check(!e.tearLine || e.tearLine->size() <= 80);
    check(!e.origin || e.origin->size() <= 80);
    for (const PostRecipient& to : e.recipients) {
      check(to.name.size() <= 35);
      check(!to.address || to.address->zone != 0);
    }
    check(e.flagWords.size() <= 4);
  }
  return *entries;
}

}  // namespace
}  // namespace quendal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendal;
  if (size == 0) return 0;
  const PostDay day{static_cast<unsigned>(data[0] & 7) % 7, 1u + (data[0] >> 3)};
  {
    std::ofstream out(postingPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  RunState run;
  std::string console;
  run.consoleCapture = &console;
  run.quiet = true;
  const size_t once = readIn(run, PostMode::kOnceADay, day).size();
  const size_t forced = readIn(run, PostMode::kForced, day).size();
  const size_t daily = readIn(run, PostMode::kDailyOnly, day).size();
  readIn(run, PostMode::kCreatedAreas, day);
  check(once == forced);
  check(daily <= forced);
  return 0;
}
