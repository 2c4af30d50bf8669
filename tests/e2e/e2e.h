// End-to-end test fixture: a node directory in the build tree with the real program in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace quendal::testing {

// Which deliverable a test runs: the native program, or quendal.exe under wine.
enum class Deliverable { kPosix, kWin32 };

std::string deliverableName(const ::testing::TestParamInfo<Deliverable>& info);

class EndToEnd : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the program copied into the node directory with args, the way an operator starts
  // it there: the program directory is the node directory.
  ProgramResult run(const std::vector<std::string>& args);
  // The same in the background.
  std::future<ProgramResult> start(const std::vector<std::string>& args);
  void write(const std::string& relative, const std::string& bytes);
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Copies a test tool (tests/tools) into the node directory; returns how a command line
  // of the configuration names it there.
  std::string installTool(const std::string& name);
  bool win32() const { return GetParam() == Deliverable::kWin32; }

  std::filesystem::path dir_;
  std::vector<std::string> commandFor(const std::vector<std::string>& args) const;

  std::filesystem::path exe_;
  std::filesystem::path tools_;
};

// A run of the native program in the background, for tests that kill it: started in dir with
// args in a process group of its own (a kill takes its archivers along), its output appended to
// dir/console.txt.
pid_t spawnProgram(const std::filesystem::path& dir, const std::filesystem::path& exe,
                   const std::vector<std::string>& args);

struct Ended {
  bool killed = false;  // ended by a signal
  int status = -1;      // the exit status when it exited
};
// Waits for the end of a spawned run and collects it.
Ended waitFor(pid_t pid);
// Whether a spawned run has ended, leaving it to be collected by waitFor.
bool hasEnded(pid_t pid);

// Instantiates a suite for both deliverables (the Win32 one only when it was built).
#define QUENDAL_BOTH_DELIVERABLES(suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Deliverables, suite,                                            \
                           ::testing::Values(::quendal::testing::Deliverable::kPosix,      \
                                             ::quendal::testing::Deliverable::kWin32),     \
                           ::quendal::testing::deliverableName)

}  // namespace quendal::testing
