#!/usr/bin/env bash
# Echo Manager benchmark: times "quendal serv" answering one request whose single line "*"
# subscribes a downlink to every area of a node with 2,500, 5,000 and 10,000 echo areas (or the
# sizes given). Every EchoArea line is rewritten, so the time must grow in proportion to the
# number of areas. One command:
#
#   bench/manager_speed.sh [areas...]        default 2500 5000 10000
#
# Environment:
#   RUNS=3              timed runs of each size (the median is reported)
#   QUENDAL_BIN=path    time this quendal instead of building a Release one
#   BUILD_DIR=dir       where the Release quendal is built (default build/bench in the repository)
#   WORK_DIR=dir        generated nodes (default $BUILD_DIR/manager-speed)
#
# The node comes from bench/gen_manager.cc (its compress.cfg and log are named by full path), which shares no code with the program. Each timed run
# starts from a fresh copy of the node; only "quendal serv" is timed with GNU time (wall, user,
# sys, peak RSS). After each run every EchoArea line must name the downlink, quendal.bak must hold
# the old configuration and the reply netmail must exist.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/manager-speed}
sizes=("$@")
((${#sizes[@]})) || sizes=(2500 5000 10000)

die() {
  echo "manager_speed: $*" >&2
  exit 1
}
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

useGnuTime
mkdir -p "$WORK_DIR"
useQuendal
useGenerator gen_manager

# Prints "ok" or what is wrong with a node after its run.
checkNode() {
  local node=$1 count=$2 linked replies
  linked=$(grep -c '^EchoArea BENCH\.[0-9]* .* 2:5020/10' "$node/quendal.cfg" || true)
  replies=$(find "$node/netmail" -name '*.msg' | wc -l)
  if ((linked == count && replies == 2)) && [[ -f $node/quendal.bak ]] &&
    ! grep -q '???' "$node/quendal.log"; then
    echo ok
  else
    echo "CHECK FAILED: $linked of $count lines linked, $replies netmail files"
  fi
}

printf '%-8s %10s %10s %10s %10s %12s  %s\n' areas wall_s user_s sys_s rss_kb us_per_area check
for n in "${sizes[@]}"; do
  pristine=$WORK_DIR/pristine-$n
  rm -rf "$pristine"
  "$gen" --out "$pristine" --areas "$n"
  walls=() users=() syss=() rsss=() result=ok
  for ((r = 0; r < RUNS; r++)); do
    node=$WORK_DIR/node-$n
    rm -rf "$node"
    cp -a "$pristine" "$node"
    : >"$node/compress.cfg"
    printf 'Compress %s/compress.cfg\r\nLogFile %s/quendal.log\r\n' "$node" "$node" \
      >>"$node/quendal.cfg"
    (cd "$node" && /usr/bin/time -f '%e %U %S %M' -o time.txt "$QUENDAL_BIN" "-c$node/quendal.cfg" serv \
      >serv.txt 2>&1) ||
      die "quendal serv failed on $n areas (see $node/quendal.log)"
    read -r wall user sys rss <"$node/time.txt"
    walls+=("$wall") users+=("$user") syss+=("$sys") rsss+=("$rss")
    check=$(checkNode "$node" "$n")
    [[ $check == ok ]] || result=$check
  done
  wall=$(median "${walls[@]}")
  per=$(awk -v w="$wall" -v n="$n" 'BEGIN { printf "%.2f", w * 1e6 / n }')
  printf '%-8s %10s %10s %10s %10s %12s  %s\n' "$n" "$wall" "$(median "${users[@]}")" \
    "$(median "${syss[@]}")" "$(median "${rsss[@]}")" "$per" "$result"
done
