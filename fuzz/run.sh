#!/bin/sh
# Builds the libFuzzer targets in build/fuzz and runs each for a number of seconds on its seed
# corpus in fuzz/corpus/<name without "fuzz_">. New inputs go to build/fuzz/corpus,
# crashes to build/fuzz/crashes (FUZZ_BUILD_DIR names another build directory). Fails when a
# target finds a crash. The seconds per target come from the first argument, else from
# FUZZ_SECONDS, else 60; an empty first argument keeps that default.
#   fuzz/run.sh [seconds] [target...]
set -eu

seconds=${1:-${FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-"$root/build/fuzz"}
jobs=${FUZZ_BUILD_JOBS:-2}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DQUENDAL_FUZZ=ON -DQUENDAL_TESTS=OFF >/dev/null
targets=${*:-fuzz_packet fuzz_squish fuzz_config fuzz_controls fuzz_seenby fuzz_msg fuzz_export fuzz_template fuzz_post fuzz_manager}
# shellcheck disable=SC2086
ninja -C "$build" -j "$jobs" $targets

status=0
for target in $targets; do
  name=${target#fuzz_}
  seeds="$root/fuzz/corpus/$name"
  work="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  echo "== $target: $seconds seconds"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$crashes/" -timeout=10 -rss_limit_mb=4096 "$work" "$seeds"; then
    echo "!! $target found a crash; see $crashes" >&2
    status=1
  fi
done
exit $status
