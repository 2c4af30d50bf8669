// Test support: runs that end through fatalExit, console capture, temp trees, child programs.
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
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
  // Each run gets its own output file, so that several runs may go on at once.
  static std::atomic<unsigned> serial{0};
  const fs::path outFile = dir / (".program-output-" + std::to_string(serial++));
  // The directory is changed inside the command, not in this process: runs may overlap.
  const bool win32 = platform::pathSeparator() == '\\';
  std::string command = (win32 ? "cd /d " : "cd ") + platform::quoteForShell(dir.string()) + " && ";
  for (const auto& arg : argv) command += platform::quoteForShell(arg) + " ";
  command += "> " + platform::quoteForShell(outFile.string()) + " 2>&1";
  ProgramResult result;
  result.status = platform::runChild(platform::shellCommand(command));
  result.output = readFileBytes(outFile);
  fs::remove(outFile);
  return result;
}

std::future<ProgramResult> startProgram(const std::vector<std::string>& argv,
                                        const fs::path& dir) {
  return std::async(std::launch::async, [argv, dir] { return runProgram(argv, dir); });
}

}  // namespace quendal::testing
