// Squish tests: another process holding a base the way another Squish program does, run as a
// child of the test program (--hold-base=PATH,SECONDS, handled in the tests' main()).
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/testsupport.h"

namespace quendal::testing {

// The absolute path of the test program, set by main().
inline std::string& squishTestProgram() {
  static std::string path;
  return path;
}

// --hold-base=PATH,SECONDS: opens PATH read-write denying others write access, takes the write
// lock on byte 0 on POSIX (where sharing modes do not exist), announces that with PATH.held
// and holds the file until PATH.held is removed or the seconds have passed; then removes the
// marker. Exit status 0, 2 when the file would not open, 3 when the lock was refused.
inline std::optional<int> runSquishChild(const std::string& arg) {
  const std::string prefix = "--hold-base=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string argument = arg.substr(prefix.size());
  const size_t comma = argument.rfind(',');
  if (comma == std::string::npos) return 4;
  const std::string file = argument.substr(0, comma);
  const double seconds = std::atof(argument.c_str() + comma + 1);
  const platform::Opened held =
      platform::openFile(file, platform::Access::kReadWrite, platform::Share::kSharedRead);
  if (held.handle == 0) return 2;
  if (platform::pathSeparator() == '/' && !platform::tryLockRange(held.handle, 0, 1)) return 3;
  const std::filesystem::path marker = file + ".held";
  writeFileBytes(marker, "");
  for (int waited = 0; waited < seconds * 20 && std::filesystem::exists(marker); ++waited)
    platform::sleepMillis(50);
  platform::closeFile(held.handle);
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  return 0;
}

// Runs the holder in the background for at most seconds; the constructor returns once the
// file is held (held() tells whether that happened).
class BaseHolder {
 public:
  BaseHolder(const std::filesystem::path& file, double seconds) : marker_(file.string() + ".held") {
    std::filesystem::remove(marker_);
    thread_ = std::thread([this, file, seconds] {
      status_ = platform::runChild(
          {squishTestProgram(), "--hold-base=" + file.string() + "," + std::to_string(seconds)});
    });
    for (int waited = 0; waited < 400 && !std::filesystem::exists(marker_) && status_ == -100;
         ++waited)
      platform::sleepMillis(50);
    held_ = std::filesystem::exists(marker_);
  }
  ~BaseHolder() { release(); }
  bool held() const { return held_; }
  int status() const { return status_.load(); }
  // Lets the holder go and waits for it.
  void release() {
    std::error_code ignored;
    std::filesystem::remove(marker_, ignored);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::filesystem::path marker_;
  std::thread thread_;
  std::atomic<int> status_{-100};
  bool held_ = false;
};

}  // namespace quendal::testing
