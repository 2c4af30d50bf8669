// End-to-end test fixture: a node directory in the build tree with the real program in it.
#include "e2e/e2e.h"

#include "platform/platform.h"

namespace quendal::testing {

namespace fs = std::filesystem;

std::string deliverableName(const ::testing::TestParamInfo<Deliverable>& info) {
  return info.param == Deliverable::kPosix ? "Posix" : "Win32";
}

void EndToEnd::SetUp() {
  const bool win32 = GetParam() == Deliverable::kWin32;
  const std::string built = win32 ? QUENDAL_WIN32_EXE : QUENDAL_EXE_PATH;
  if (built.empty()) GTEST_SKIP() << "quendal.exe was not built for this run";
  dir_ = freshDirectory("e2e/" + currentTestName());
  exe_ = dir_ / (win32 ? "quendal.exe" : "quendal");
  fs::copy_file(built, exe_, fs::copy_options::overwrite_existing);
}

void EndToEnd::TearDown() {
  if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
}

ProgramResult EndToEnd::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (GetParam() == Deliverable::kWin32) {
    argv = {"env", "WINEDEBUG=-all", "wine", exe_.string()};
  } else {
    argv = {exe_.string()};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, dir_);
}

void EndToEnd::write(const std::string& relative, const std::string& bytes) {
  writeFileBytes(dir_ / relative, bytes);
}

std::string EndToEnd::read(const std::string& relative) const {
  return readFileBytes(dir_ / relative);
}

bool EndToEnd::exists(const std::string& relative) const { return fs::exists(dir_ / relative); }

}  // namespace quendal::testing
