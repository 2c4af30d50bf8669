#!/usr/bin/env bash
# Times loading a large node configuration: N areas with 5 links each (default 10,000), read
# by "quendal out" (which loads the configuration, writes the compiled files and scans an
# empty echolog). Prints the median wall time of several runs and the peak resident size.
#
#   bench/config_load.sh [areas] [runs]     (builds build/release first)
set -euo pipefail
cd "$(dirname "$0")/.."
areas=${1:-10000}
runs=${2:-5}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDAL_TESTS=OFF >/dev/null
cmake --build build/release --target quendal >/dev/null

node=$(mktemp -d)
trap 'rm -rf "$node"' EXIT
cp build/release/quendal "$node/"
: > "$node/compress.cfg"
{
  printf 'Address 2:5020/1\r\nLogLevel 0\r\nDuplicates 1000\r\nEchoPath ./echo/\r\n'
  for l in 1 2 3 4 5; do printf 'Link 2:5020/%d ?pw%d &ZIP\r\n' $((100 + l)) "$l"; done
  printf 'BadArea BAD ./echo/bad\r\nDupeArea DUPES ./echo/dupes\r\n'
  for ((i = 0; i < areas; i++)); do
    printf 'EchoArea AREA.%05d ./echo/a%05d -$m500 -$d30 2:5020/101 102 103 104 105\r\n' "$i" "$i"
  done
} > "$node/quendal.cfg"

cd "$node"
times=()
rss=0
for ((r = 0; r < runs; r++)); do
  out=$(/usr/bin/time -f '%e %M' ./quendal out -q 2>&1 >/dev/null | tail -n 1)
  times+=("${out% *}")
  kb=${out#* }
  ((kb > rss)) && rss=$kb
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
echo "areas: $areas x 5 links   runs: $runs   median wall: ${median}s   peak RSS: ${rss} KiB"
