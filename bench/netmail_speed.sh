#!/usr/bin/env bash
# Netmail-speed benchmark: times "quendal out" (the export of a *.MSG netmail area) on netmail
# directories of 2,500, 5,000 and 10,000 local netmail files (or the sizes given), routed by one
# Route rule to the uplink. The time must grow in proportion to the number of files: no step may
# read the directory again for each message. One command:
#
#   bench/netmail_speed.sh [count...]        default 2500 5000 10000
#
# Environment:
#   RUNS=3              timed runs of each size (the median is reported)
#   QUENDAL_BIN=path    time this quendal instead of building a Release one
#   BUILD_DIR=dir       where the Release quendal is built (default build/bench in the repository)
#   WORK_DIR=dir        generated directories and nodes (default $BUILD_DIR/netmail-speed)
#
# The *.MSG files come from bench/gen_msgs.cc, which shares no code with the program. Each timed
# run starts from a fresh copy of the netmail directory, synced and read once (warm cache); only
# "quendal out" is timed with GNU time (wall, user, sys, peak RSS). After each run every file must
# carry the sent bit, the work outbound must hold the messages in its packets, and the log no
# "???" line.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/netmail-speed}
sizes=("$@")
((${#sizes[@]})) || sizes=(2500 5000 10000)

die() {
  echo "netmail_speed: $*" >&2
  exit 1
}
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

useGnuTime
mkdir -p "$WORK_DIR"
useQuendal

useGenerator gen_msgs


# Every file of the netmail directory carries the sent bit (byte 186, bit 3); the packets of the
# work outbound hold count messages (each packed message starts with its 2-byte type and the
# node numbers; counted here by the "Netmail number" subjects). Prints "ok" or what is wrong.
checkNode() {
  local node=$1 count=$2 unsent packed
  unsent=0
  for f in "$node"/netmail/*.msg; do
    local attr
    attr=$(od -An -tu1 -j186 -N1 "$f")
    (((attr & 8) == 0)) && unsent=$((unsent + 1))
  done
  packed=$(cat "$node"/work/*.out 2>/dev/null | grep -a -o 'Netmail number [0-9]*' | wc -l)
  if ((unsent == 0 && packed == count)) && ! grep -q '???' "$node/quendal.log"; then
    echo ok
  else
    echo "CHECK FAILED: $unsent files unsent, $packed of $count packed"
  fi
}

echo "quendal: $QUENDAL_BIN"
echo "runs: $RUNS"
printf '%-8s %10s %10s %8s %8s %10s  %s\n' files "wall s" "files/s" "user s" "sys s" "RSS KB" check
for count in "${sizes[@]}"; do
  source=$WORK_DIR/msgs-$count
  [[ -d $source ]] || "$gen" --out "$source" --messages "$count" --nodes 50 >/dev/null
  walls=() users=() syss=() rss=0 check=ok
  for ((run = 0; run < RUNS; run++)); do
    node=$WORK_DIR/node
    rm -rf "$node"
    mkdir -p "$node"/{inbound,outbound,work,echo}
    cp -r "$source" "$node/netmail"
    : >"$node/compress.cfg"
    {
      printf 'Address 2:5020/9999\r\nLogFile %s/quendal.log\r\nLogLevel 3\r\n' "$node"
      printf 'Inbound %s/inbound\r\nOutbound %s/outbound\r\nWorkDir %s/work/\r\n' "$node" \
        "$node" "$node"
      printf 'WorkOutbound %s/work/\r\n' "$node"
      printf 'Compress %s/compress.cfg\r\nPackNetmail\r\nRouting %s/route.cfg\r\n' "$node" "$node"
      printf 'Link 2:5020/1\r\nNetArea NETMAIL %s/netmail\r\n' "$node"
      printf 'BadArea BAD %s/echo/bad\r\nDupeArea DUPES %s/echo/dupes\r\n' "$node" "$node"
    } >"$node/quendal.cfg"
    printf 'Route 2:5020/1 *\r\n' >"$node/route.cfg"
    sync
    cat "$node"/netmail/*.msg >/dev/null
    /usr/bin/time -f '%e %U %S %M' -o "$WORK_DIR/time.txt" \
      "$QUENDAL_BIN" "-c$node/quendal.cfg" out >"$node/out.txt" 2>&1 ||
      die "out failed: $(tail -n 5 "$node/out.txt")"
    read -r wall user sys peak <"$WORK_DIR/time.txt"
    walls+=("$wall") users+=("$user") syss+=("$sys")
    ((peak > rss)) && rss=$peak
    result=$(checkNode "$node" "$count")
    [[ $result == ok ]] || check=$result
  done
  wall=$(median "${walls[@]}")
  printf '%-8s %10s %10s %8s %8s %10s  %s\n' "$count" "$wall" \
    "$(awk -v n="$count" -v s="$wall" 'BEGIN { printf "%.0f", n / (s + 0.0001) }')" \
    "$(median "${users[@]}")" \
    "$(median "${syss[@]}")" "$rss" "$check"
done
