#!/usr/bin/env bash
# Installs what the tests need, builds both deliverables (quendal and quendal.exe) and runs
# every test: the native unit and end-to-end tests, the Win32 unit tests under wine, a short run
# of each fuzz target, and the native unit tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Debian package built, installed, run and purged. Both
# deliverables build with warnings as errors. This is what CI runs (.ci/run).
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the native build and its unit tests only, for the edit-test loop
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
updated=0
aptUpdateOnce() {
  [ $updated = 1 ] || $sudo apt-get update -qq
  updated=1
}
isInstalled() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
# installMissing package...: installs those of the packages that are not installed yet.
installMissing() {
  local missing=() p
  for p in "$@"; do
    isInstalled "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  aptUpdateOnce
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

if [ $quick = 1 ]; then
  installMissing cmake ninja-build g++ libgtest-dev
else
  installMissing cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev \
                 g++-mingw-w64-x86-64-posix wine wine64 \
                 zip unzip arj lhasa crashmail binkd clang \
                 dpkg-dev file man-db groff-base strace
  # The fuzz targets link clang's libFuzzer and sanitizer runtimes, which Debian 12 packages
  # apart from clang and per major version (libclang-rt-14-dev for clang 14). Where there is no
  # such package (older releases ship them in libclang-common-<major>-dev, a dependency of
  # clang) the runtimes that came with clang are used.
  clangMajor=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)
  if [ -n "$clangMajor" ] && ! isInstalled "libclang-rt-$clangMajor-dev"; then
    aptUpdateOnce
    if apt-cache show "libclang-rt-$clangMajor-dev" >/dev/null 2>&1; then
      installMissing "libclang-rt-$clangMajor-dev"
    else
      echo "No package libclang-rt-$clangMajor-dev; the fuzz build uses clang's own runtimes."
    fi
  fi
fi

jobs=$(nproc)
# The end-to-end tests (tests/e2e) have no program prefix; their suites are the ones named so.
endToEnd='EndToEnd|Acceptance'
# The native build is the same in both modes, so that a quick run and a full one share it.
nativeBuild() {
  cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_WERROR=ON \
        -DQUENDAL_TESTS=ON -DQUENDAL_WIN32_BUILD="$top/build/win32"
  cmake --build build/native -j "$jobs"
}

if [ $quick = 1 ]; then
  nativeBuild
  exec ctest --test-dir build/native --output-on-failure -j "$jobs" -E "$endToEnd"
fi

export WINEDEBUG=-all
# A private wine prefix, made once, keeps the tests away from the user's own.
export WINEPREFIX="${WINEPREFIX:-$top/build/wineprefix}"
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1 || true
fi
# One wine server for the whole test run: a server that shuts down after its last program exits
# can fail a program that starts in that moment, and the tests start hundreds of them. Wine's own
# services, which live as long as the server, are started here with their output going nowhere:
# started by a test, they would hold its output open and keep ctest waiting for ever.
# A server still running for the prefix (the one wineboot -i started lingers for a moment, or one an
# interrupted run left) makes way first: a second persistent server cannot start beside it.
wineserver -k >/dev/null 2>&1 || true
wineserver -p
wineboot </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

cmake -S . -B build/win32 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_WERROR=ON \
      -DQUENDAL_TESTS=ON -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake"
cmake --build build/win32 -j "$jobs"

nativeBuild

status=0
ctest --test-dir build/win32 --output-on-failure || status=1
# A short run of every fuzz target on its seed corpus (QUENDAL_FUZZ_SECONDS each).
FUZZ_BUILD_DIR="$top/build/fuzz" FUZZ_BUILD_JOBS="$jobs" \
  fuzz/run.sh "${QUENDAL_FUZZ_SECONDS:-45}" > build/fuzz.log 2>&1 || { tail -n 40 build/fuzz.log; status=1; }
grep -E '^== |stat::number_of_executed_units' build/fuzz.log || true
ctest --test-dir build/native --output-on-failure -j "$jobs" || status=1

# The unit tests once more with the sanitizers watching; the first finding ends the test program.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_SANITIZE=ON \
      -DQUENDAL_TESTS=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -E "$endToEnd" || status=1

# The Debian package as a user meets it: dpkg -i, the installed program and manual page, dpkg -P.
tests/package/package_test.sh || status=1
exit $status
