#!/usr/bin/env bash
# Area creation benchmark: times "quendal in" tossing one packet from a link with 1,000, 2,000 and
# 4,000 messages (or the counts given) spread over as many area tags, on a node with AutoCreate and
# no areas. Every tag that occurs (about two thirds of them) creates its area, so the time must
# grow in proportion to the number of new tags. One command:
#
#   bench/autocreate_speed.sh [tags...]        default 1000 2000 4000
#
# Environment:
#   QUENDAL_BIN=path    time this quendal instead of building a Release one
#   BUILD_DIR=dir       where the Release quendal is built (default build/bench in the repository)
#   WORK_DIR=dir        generated nodes (default $BUILD_DIR/autocreate-speed)
#
# The packet comes from bench/gen_corpus.cc, which shares no code with the program. Only
# "quendal in" is timed with GNU time (wall, user, sys, peak RSS); afterwards the configuration
# must hold one EchoArea line per area the log reports created.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$repo/build/bench}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/autocreate-speed}
sizes=("$@")
((${#sizes[@]})) || sizes=(1000 2000 4000)

die() {
  echo "autocreate_speed: $*" >&2
  exit 1
}
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

useGnuTime
mkdir -p "$WORK_DIR"
useQuendal
useGenerator gen_corpus

printf '%-8s %8s %10s %10s %10s %10s %12s  %s\n' messages tags wall_s user_s sys_s rss_kb \
  us_per_tag check
for n in "${sizes[@]}"; do
  node=$WORK_DIR/node-$n
  rm -rf "$node"
  mkdir -p "$node/in" "$node/echo"
  "$gen" --out "$node/in" --areas "$n" --messages "$n" --grouped --dupes 0 --replies 0 \
    --per-packet "$n" --from 2:5020/1 --to 2:5020/9999 --password BENCHPW >/dev/null
  rm -f "$node/in/corpus.info"
  : >"$node/compress.cfg"
  printf '%s\r\n' "Address 2:5020/9999" "LogFile $node/quendal.log" "LogLevel 1" \
    "Compress $node/compress.cfg" "Inbound ./in" "EchoPath ./echo/" "Duplicates 100" \
    "AutoCreate" "Link 2:5020/1 ?BENCHPW" "BadArea BAD ./echo/bad" \
    "DupeArea DUPES ./echo/dupes" >"$node/quendal.cfg"
  (cd "$node" && /usr/bin/time -f '%e %U %S %M' -o time.txt "$QUENDAL_BIN" \
    "-c$node/quendal.cfg" in >in.txt 2>&1) || die "quendal in failed on $n tags (see $node)"
  read -r wall user sys rss <"$node/time.txt"
  tags=$(grep -c 'Echo Area BENCH\.AREA\.[0-9]* created' "$node/quendal.log" || true)
  lines=$(grep -c '^EchoArea  *BENCH\.AREA\.' "$node/quendal.cfg" || true)
  check=ok
  ((tags > 0 && lines == tags)) || check="CHECK FAILED: $lines lines for $tags areas created"
  per=$(awk -v w="$wall" -v n="$tags" 'BEGIN { printf "%.2f", n ? w * 1e6 / n : 0 }')
  printf '%-8s %8s %10s %10s %10s %10s %12s  %s\n' "$n" "$tags" "$wall" "$user" "$sys" "$rss" \
    "$per" "$check"
done
