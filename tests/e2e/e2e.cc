// End-to-end test fixture: a node directory in the build tree with the real program in it.
#include "e2e/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace quendal::testing {

namespace fs = std::filesystem;

// Gives each parameterized test name its Posix or Win32 suffix.
std::string deliverableName(const ::testing::TestParamInfo<Deliverable>& info) {
  return info.param == Deliverable::kPosix ? "Posix" : "Win32";
}

void EndToEnd::SetUp() {
  const bool win32 = GetParam() == Deliverable::kWin32;
  const std::string win32Build = QUENDAL_WIN32_BUILD;
  // An empty QUENDAL_WIN32_BUILD means no quendal.exe was built, so the Win32 variant is skipped
  // instead of failing.
  if (win32 && win32Build.empty()) GTEST_SKIP() << "quendal.exe was not built for this run";
  const fs::path built = win32 ? fs::path(win32Build) / "quendal.exe" : fs::path(QUENDAL_EXE_PATH);
  tools_ = win32 ? fs::path(win32Build) / "tests" / "tools" : fs::path(QUENDAL_TOOLS_DIR);
  dir_ = freshDirectory("e2e/" + currentTestName());
  exe_ = dir_ / built.filename();
  // The binary is copied into a fresh node directory, so the program's own directory is the node
  // directory.
  fs::copy_file(built, exe_, fs::copy_options::overwrite_existing);
}

void EndToEnd::TearDown() {
  // On failure the node directory is kept so its files can be inspected.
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
    // quendal.exe runs under wine via env, with WINEDEBUG=-all keeping wine's debug lines out of
    // the captured output.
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

pid_t spawnProgram(const fs::path& dir, const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words = {exe.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into words, which therefore must outlive the execv in the child.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string where = dir.string(), console = (dir / "console.txt").string();
  const pid_t pid = fork();
  if (pid == 0) {
    // A group of its own: the kill takes the archivers the run started along with it.
    setpgid(0, 0);
    // Exit status 126 marks a failed chdir and 127 a failed execv, so the parent can tell them
    // from the program's own statuses.
    if (chdir(where.c_str()) != 0) _exit(126);
    const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // If console.txt cannot be opened, the child keeps the parent's stdout and stderr.
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
      close(out);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

Ended waitFor(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return Ended{};  // not a child of ours (any more)
  }
  Ended e;
  e.killed = WIFSIGNALED(raw);
  // A run ended by a signal reports status -1.
  e.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return e;
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child in place for waitFor to reap. Under WNOHANG a child still
  // running yields 0 with si_pid left zero, hence the si_pid check.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace quendal::testing
