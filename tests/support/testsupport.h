// Test support: runs that end through fatalExit, console capture, temp trees, child programs.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "driver/control.h"
#include "driver/runstate.h"

namespace quendal::testing {

// The status the run ended with, or nullopt if fn returned normally.
std::optional<int> exitStatusOf(const std::function<void()>& fn);

// A fresh RunState whose console output is captured.
struct TestRun {
  TestRun() { run.consoleCapture = &console; }
  RunState run;
  std::string console;
};

// A fresh directory for one test under the current build directory.
std::filesystem::path freshDirectory(const std::string& name);

// Name of the running test: "Suite.Name" with '/' replaced.
std::string currentTestName();

std::string readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::string& bytes);

struct ProgramResult {
  int status = -1;     // exit status as the parent sees it (0-255)
  std::string output;  // standard output and standard error together
};
// Runs argv in directory dir through the command interpreter, capturing its output.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& dir);
// The same in the background; runs may overlap.
std::future<ProgramResult> startProgram(const std::vector<std::string>& argv,
                                        const std::filesystem::path& dir);

}  // namespace quendal::testing
