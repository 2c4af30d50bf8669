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
  const std::string win32Build = QUENDAL_WIN32_BUILD;
  if (win32 && win32Build.empty()) GTEST_SKIP() << "quendal.exe was not built for this run";
  const fs::path built = win32 ? fs::path(win32Build) / "quendal.exe" : fs::path(QUENDAL_EXE_PATH);
  tools_ = win32 ? fs::path(win32Build) / "tests" / "tools" : fs::path(QUENDAL_TOOLS_DIR);
  dir_ = freshDirectory("e2e/" + currentTestName());
  exe_ = dir_ / built.filename();
  fs::copy_file(built, exe_, fs::copy_options::overwrite_existing);
}

void EndToEnd::TearDown() {
  if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
}

ProgramResult EndToEnd::run(const std::vector<std::string>& args) {
  return runProgram(commandFor(args), dir_);
}

std::future<ProgramResult> EndToEnd::start(const std::vector<std::string>& args) {
  return startProgram(commandFor(args), dir_);
}

std::vector<std::string> EndToEnd::commandFor(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (GetParam() == Deliverable::kWin32) {
    argv = {"env", "WINEDEBUG=-all", "wine", exe_.string()};
  } else {
    argv = {exe_.string()};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void EndToEnd::write(const std::string& relative, const std::string& bytes) {
  writeFileBytes(dir_ / relative, bytes);
}

std::string EndToEnd::read(const std::string& relative) const {
  return readFileBytes(dir_ / relative);
}

std::string EndToEnd::installTool(const std::string& name) {
  const std::string file = GetParam() == Deliverable::kWin32 ? name + ".exe" : name;
  fs::copy_file(tools_ / file, dir_ / file, fs::copy_options::overwrite_existing);
  // A program in the node directory, named as an operator's command line would name it.
  return GetParam() == Deliverable::kWin32 ? file : "./" + file;
}

bool EndToEnd::exists(const std::string& relative) const { return fs::exists(dir_ / relative); }

}  // namespace quendal::testing
