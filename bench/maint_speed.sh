#!/usr/bin/env bash
# Maintenance-speed benchmark: times "quendal link", "quendal linkf" and "quendal purge" on a node
# whose areas were filled by tossing a generated corpus (40 % replies by MSGID/REPLY), against
# reading and writing the same bases once (cat of every .sqd and .sqi into a copy). Linking and
# purging should come close to that. The purge runs with keep days on every area (-$d30), which
# has every base rewritten (all its messages are younger and stay): the whole copy is timed.
# One command:
#
#   bench/maint_speed.sh [areas] [messages per area]    default 500 areas of 2,000 messages
#
# Environment:
#   RUNS=3              timed runs of each (the median is reported)
#   QUENDAL_BIN=path    time this quendal instead of building a Release one
#   BUILD_DIR=dir       where the Release quendal is built (default build/bench in the repository)
#   WORK_DIR=dir        corpus and node directories (default $BUILD_DIR/maint-speed)
#
# The bases are made once per call by "quendal in" from bench/gen_corpus.cc's packets (grouped by
# area). Every timed run starts from a copy of them, synced and read once (warm cache); the first
# "link" of a copy rewrites every link field that the toss left empty, so "link" and "linkf" are
# timed on fresh copies each. GNU time gives wall, user, sys and peak RSS.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/maint-speed}
areas=${1:-500}
perArea=${2:-2000}
uplink=2:5020/1
ours=2:5020/9999
password=BENCHPW

die() {
  echo "maint_speed: $*" >&2
  exit 1
}
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

useGnuTime
mkdir -p "$WORK_DIR"
useQuendal

useGenerator gen_corpus


# The bases are tossed in $WORK_DIR/node (the configuration names its paths in full) and kept as
# the template; every run works on a copy of it in the same place.
template=$WORK_DIR/template-$areas-$perArea
node=$WORK_DIR/node
if [[ ! -f $template/done ]]; then
  echo "tossing $((areas * perArea)) messages into $areas areas (once)"
  rm -rf "$template" "$node" "$WORK_DIR/corpus"
  "$gen" --out "$WORK_DIR/corpus" --areas "$areas" --messages $((areas * perArea)) --grouped \
    --dupes 0 --replies 40 --seed 1 --per-packet 1000 --from "$uplink" --to "$ours" \
    --password "$password" >/dev/null
  mkdir -p "$node"/{inbound,outbound,work,echo,netmail}
  cp "$WORK_DIR/corpus"/*.pkt "$node/inbound/"
  : >"$node/compress.cfg"
  {
    printf 'Address %s\r\nLogFile %s/quendal.log\r\nLogLevel 3\r\n' "$ours" "$node"
    printf 'Inbound %s/inbound\r\nOutbound %s/outbound\r\nWorkDir %s/work/\r\n' "$node" "$node" \
      "$node"
    printf 'EchoPath %s/echo/\r\nCompress %s/compress.cfg\r\n' "$node" "$node"
    printf 'Duplicates 1000\r\nLink %s ?%s\r\nNetArea NETMAIL %s/netmail\r\n' "$uplink" \
      "$password" "$node"
    printf 'BadArea BAD %s/echo/bad\r\nDupeArea DUPES %s/echo/dupes\r\n' "$node" "$node"
    while read -r _ tag _ _; do
      printf 'EchoArea %s %s/echo/%s %s\r\n' "$tag" "$node" "${tag,,}" "$uplink"
    done < <(grep '^area ' "$WORK_DIR/corpus/corpus.info")
  } >"$node/quendal.cfg"
  "$QUENDAL_BIN" "-c$node/quendal.cfg" in >"$node/toss.txt" 2>&1 ||
    die "toss failed: $(tail -n 5 "$node/toss.txt")"
  rm -rf "$WORK_DIR/corpus"
  : >"$node/quendal.log"
  sed 's/^\(EchoArea .*\)\r$/\1 -$d30\r/' "$node/quendal.cfg" >"$node/quendal-purge.cfg"
  mv "$node" "$template"
  touch "$template/done"
fi
bytes=$(cat "$template"/echo/*.sq[di] | wc -c)
echo "quendal: $QUENDAL_BIN"
echo "$areas areas of $perArea messages, $((bytes / 1048576)) MB of bases; runs: $RUNS"
printf '%-22s %8s %8s %8s %10s\n' "" "wall s" "user s" "sys s" "RSS KB"

runOne() {
  local label=$1
  shift
  local walls=() users=() syss=() rss=0
  for ((run = 0; run < RUNS; run++)); do
    rm -rf "$node"
    cp -r "$template" "$node"
    sync
    cat "$node"/echo/*.sq[di] >/dev/null
    (cd "$node" && /usr/bin/time -f '%e %U %S %M' -o "$WORK_DIR/time.txt" "$@" >"$node/out.txt" 2>&1) ||
      die "$label failed: $(tail -n 5 "$node/out.txt")"
    read -r wall user sys peak <"$WORK_DIR/time.txt"
    walls+=("$wall") users+=("$user") syss+=("$sys")
    ((peak > rss)) && rss=$peak
    ! grep -q '???' "$node/quendal.log" || die "$label logged problems: $(grep '???' "$node/quendal.log" | head -3)"
  done
  printf '%-22s %8s %8s %8s %10s\n' "$label" "$(median "${walls[@]}")" "$(median "${users[@]}")" \
    "$(median "${syss[@]}")" "$rss"
}

runOne "quendal link" "$QUENDAL_BIN" "-c$node/quendal.cfg" link
runOne "quendal linkf" "$QUENDAL_BIN" "-c$node/quendal.cfg" linkf
runOne "quendal purge (-\$d30)" "$QUENDAL_BIN" "-c$node/quendal-purge.cfg" purge
runOne "read+write once (cat)" sh -c 'mkdir -p copy && for f in echo/*.sq[di]; do cat "$f" >copy/x; done'
