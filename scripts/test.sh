#!/usr/bin/env bash
# Installs what the tests need, builds both deliverables (quendal and quendal.exe) and runs
# every test: the native unit and end-to-end tests, and the Win32 unit tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

packages=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev
          g++-mingw-w64-x86-64-posix wine wine64
          zip unzip arj lhasa crashmail clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
export WINEDEBUG=-all
# A private wine prefix, made once, keeps the tests away from the user's own.
export WINEPREFIX="${WINEPREFIX:-$top/build/wineprefix}"
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1 || true
fi

cmake -S . -B build/win32 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUENDAL_TESTS=ON -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake"
cmake --build build/win32 -j "$jobs"

cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUENDAL_TESTS=ON -DQUENDAL_WIN32_BUILD="$top/build/win32"
cmake --build build/native -j "$jobs"

status=0
ctest --test-dir build/win32 --output-on-failure || status=1
# A short run of every fuzz target on its seed corpus (QUENDAL_FUZZ_SECONDS each).
FUZZ_BUILD_DIR="$top/build/fuzz" FUZZ_BUILD_JOBS="$jobs" \
  fuzz/run.sh "${QUENDAL_FUZZ_SECONDS:-45}" > build/fuzz.log 2>&1 || { tail -n 40 build/fuzz.log; status=1; }
grep -E '^== |stat::number_of_executed_units' build/fuzz.log || true
ctest --test-dir build/native --output-on-failure -j "$jobs" || status=1
exit $status
