// Test support: runs that end through fatalExit, console capture, temp trees, child programs.
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace quendal::testing {

namespace fs = std::filesystem;

std::optional<int> exitStatusOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RunEnded& end) {
    return end.status;
  }
  return std::nullopt;
}

std::string currentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

fs::path freshDirectory(const std::string& name) {
  fs::path dir = fs::absolute(fs::path("testdirs") / name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFileBytes(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ProgramResult runProgram(const std::vector<std::string>& argv, const fs::path& dir) {
  const fs::path outFile = dir / ".program-output";
  std::string command;
  for (const auto& arg : argv) command += platform::quoteForShell(arg) + " ";
  command += "> " + platform::quoteForShell(outFile.string()) + " 2>&1";
  const std::string saved = platform::currentDirectory();
  platform::changeDirectory(dir.string());
  const auto shell = platform::shellCommand(command);
  ProgramResult result;
  result.status = platform::runChild(shell);
  platform::changeDirectory(saved);
  result.output = readFileBytes(outFile);
  fs::remove(outFile);
  return result;
}

}  // namespace quendal::testing
