// The process umask for the life of one object, for tests of the modes of the files and
// directories the program creates (POSIX only); a program started meanwhile inherits it.
#pragma once

#include <sys/stat.h>

namespace quendal::testing {

class ProcessUmask {
 public:
  explicit ProcessUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ProcessUmask() { ::umask(saved_); }
  ProcessUmask(const ProcessUmask&) = delete;
  ProcessUmask& operator=(const ProcessUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace quendal::testing
