#!/usr/bin/env bash
# Pack-speed benchmark: times "quendal pack" with many links that each have one small packet
# waiting in the work outbound (BinkMode, ZIP bundles made by Debian's zip), against the archiver
# alone: the same zip command, run once per packet in one shell loop, as compress.cfg has quendal
# run it, and the same with zip's -m, which also deletes the packet, as packing does. The
# difference is what packing costs beyond the archiver: adopting the packets, busy flags, bundle
# names, flow files, the pack note. One command:
#
#   bench/pack_speed.sh [links]            default 500 (at most 600: the area line holds them all)
#
# Environment:
#   RUNS=3              timed runs of each (the median is reported)
#   QUENDAL_BIN=path    time this quendal instead of building a Release one
#   BUILD_DIR=dir       where the Release quendal is built (default build/bench in the repository)
#   WORK_DIR=dir        corpus and node directories (default $BUILD_DIR/pack-speed)
#   KEEP_NODES=1        keep the last node directory for inspection
#
# The packets are made once per call: the corpus generator of bench/toss_speed.sh writes one
# echomail message from the uplink 2:5020/1, and "quendal in out" on a node whose one area has
# the uplink and the downlinks 2:5020/1001 ... leaves one packet per downlink in the work
# outbound (the message's SEEN-BY names every link: about 5 KB each with 500 links). Each timed
# run starts from a copy of that node, synced to disk and read once (warm cache); only
# "quendal pack" is timed with GNU time (wall, user, sys, peak RSS). After each run every
# downlink must have a flow file naming one ZIP bundle that holds its packet, the work outbound
# must hold no packet and the log no "???" line. The archiver-alone loops zip the
# same packets, one new archive each, in a scratch directory.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/pack-speed}
KEEP_NODES=${KEEP_NODES:-0}
links=${1:-500}

uplink=2:5020/1
ours=2:5020/9999
password=BENCHPW
# The generator's SEEN-BY and PATH lines hold nodes 1 to 400 only: downlinks from 1001 on have
# not seen the message, so each gets it.
firstNode=1001

die() {
  echo "pack_speed: $*" >&2
  exit 1
}
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

if [[ ! $links =~ ^[0-9]+$ ]] || ((links < 1 || links > 600)); then die "links must be 1 to 600"; fi
if ! command -v zip >/dev/null || ! command -v unzip >/dev/null; then
  echo "installing zip and unzip"
  apt-get install -y zip unzip >/dev/null
fi
useGnuTime

mkdir -p "$WORK_DIR"
useQuendal

useGenerator gen_corpus


# The node with the packets waiting, made at the start; every timed run packs a copy of it.
template=$WORK_DIR/template-$links
makeTemplate() {
  local node=$template corpus=$WORK_DIR/corpus n downlinks=""
  rm -rf "$node" "$corpus"
  "$gen" --out "$corpus" --areas 1 --messages 1 --dupes 0 --replies 0 --seed 1 \
    --from "$uplink" --to "$ours" --password "$password" >/dev/null
  mkdir -p "$node"/{inbound,outbound,work,echo,netmail}
  cp "$corpus"/*.pkt "$node/inbound/"
  printf 'Archiver ZIP\r\nExtension zip\r\nIdent 0,504b0304\r\n' >"$node/compress.cfg"
  printf 'LNX Add zip -9 -j -q %%A %%F\r\nLNX Extract unzip -o -j -qq -C %%A %%F -d %%P\r\n' \
    >>"$node/compress.cfg"
  printf 'End\r\n' >>"$node/compress.cfg"
  for ((n = firstNode; n < firstNode + links; n++)); do downlinks+=" $n"; done
  {
    printf 'Address %s\r\n' "$ours"
    printf 'LogFile %s/quendal.log\r\nLogLevel 3\r\n' "$node"
    printf 'Inbound %s/inbound\r\nOutbound %s/outbound\r\nWorkDir %s/work/\r\n' "$node" "$node" \
      "$node"
    printf 'EchoPath %s/echo/\r\nCompress %s/compress.cfg\r\n' "$node" "$node"
    printf 'BinkMode\r\nDefaultPacker ZIP\r\nQuietArc\r\nDuplicates 1000\r\nSecure\r\n'
    printf 'Link %s ?%s @3\r\n' "$uplink" "$password"
    for ((n = firstNode; n < firstNode + links; n++)); do printf 'Link 2:5020/%d\r\n' "$n"; done
    printf 'NetArea NETMAIL %s/netmail\r\n' "$node"
    printf 'BadArea BAD %s/echo/bad\r\nDupeArea DUPES %s/echo/dupes\r\n' "$node" "$node"
    # Short addresses: each node number takes zone and net from the address before it.
    printf 'EchoArea BENCH.AREA.0001 %s/echo/bench %s%s\r\n' "$node" "$uplink" "$downlinks"
  } >"$node/quendal.cfg"
  "$QUENDAL_BIN" "-c$node/quendal.cfg" in out >"$node/toss.txt" 2>&1 ||
    die "in out failed: $(tail -n 5 "$node/toss.txt")"
  local made
  made=$(find "$node/outbound.sq" -maxdepth 1 -name '*.out' | wc -l)
  ((made == links)) || die "in out left $made packets for $links links (see $node/quendal.log)"
  : >"$node/quendal.log"
}
makeTemplate

packets=("$template"/outbound.sq/*.out)
bytes=$(cat "${packets[@]}" | wc -c)
echo "quendal: $QUENDAL_BIN"
echo "$links links, one packet each waiting in the work outbound ($bytes bytes in all)," \
  "BinkMode, ZIP ($(zip -v | sed -n 's/^This is \(Zip [^ ]*\).*/\1/p'))"
echo "runs: $RUNS"

# Checks a packed node: every downlink's flow file names one bundle, which holds one packet; no
# packet is left to pack; no "???" in the log. Prints "ok" or what is wrong.
checkNode() {
  local node=$1 n flow line bundle bad=0 left
  for ((n = firstNode; n < firstNode + links; n++)); do
    flow=$(printf '%s/outbound/139c%04x.flo' "$node" "$n")
    if [[ ! -f $flow ]] || (($(wc -l <"$flow") != 1)); then
      bad=$((bad + 1))
      continue
    fi
    line=$(tr -d '\r' <"$flow")
    bundle=${line#^}
    if [[ ! -f $bundle ]] || (($(unzip -Z1 "$bundle" 2>/dev/null | grep -c '\.pkt$') != 1)); then
      bad=$((bad + 1))
    fi
  done
  left=$(find "$node/outbound.sq" -maxdepth 1 \( -name '*.out' -o -name '*.pkt' \) | wc -l)
  if ((bad == 0 && left == 0)) && ! grep -q '???' "$node/quendal.log"; then
    echo ok
  else
    echo "CHECK FAILED: $bad links without their bundle, $left packets left, log:" \
      "$(grep -c '???' "$node/quendal.log") ??? lines"
  fi
}

# The archiver alone on the same packets: one zip run per packet, each making a new archive, as
# compress.cfg runs it (flags "" ), or also deleting the packet as packing does (flags "-m": zip
# moves the file into the archive). Prints "wall user sys status".
archiverLoop() {
  local flags=$1 scratch=$WORK_DIR/archiver made status=ok
  rm -rf "$scratch"
  mkdir -p "$scratch/in" "$scratch/bundles"
  cp -p "$template"/outbound.sq/*.out "$scratch/in/"
  sync
  cat "$scratch"/in/*.out >/dev/null
  # shellcheck disable=SC2016  # the loop's variables are the inner shell's
  /usr/bin/time -f '%e %U %S' -o "$WORK_DIR/time.txt" bash -c '
    for p in "$1"/in/*.out; do
      b=${p##*/}
      zip -9 -j -q $2 "$1/bundles/${b%.out}.zip" "$p"
    done' archiver "$scratch" "$flags"
  made=$(find "$scratch/bundles" -name '*.zip' | wc -l)
  ((made == links)) || status="CHECK_FAILED:$made-archives"
  if ((!KEEP_NODES)); then rm -rf "$scratch"; fi
  echo "$(cat "$WORK_DIR/time.txt") $status"
}

node=$WORK_DIR/node
q_walls=() a_walls=() m_walls=() q_rss=0 ok=1
for ((r = 1; r <= RUNS; r++)); do
  rm -rf "$node"
  cp -a "$template" "$node"
  sed -i "s#$template#$node#g" "$node/quendal.cfg"
  sync
  cat "$node"/outbound.sq/*.out "$QUENDAL_BIN" "$(command -v zip)" >/dev/null
  /usr/bin/time -f '%e %U %S %M' -o "$WORK_DIR/time.txt" \
    "$QUENDAL_BIN" "-c$node/quendal.cfg" pack >"$node/stdout.txt" 2>&1 || true
  read -r wall user sys rss <"$WORK_DIR/time.txt" || die "quendal did not run"
  status=$(checkNode "$node")
  [[ $status == ok ]] || ok=0
  printf '  quendal pack       run %d: wall %6.2fs  user %6.2fs  sys %6.2fs  RSS %6d KiB  %s\n' \
    "$r" "$wall" "$user" "$sys" "$rss" "$status"
  q_walls+=("$wall")
  ((rss > q_rss)) && q_rss=$rss

  for flags in "" -m; do
    read -r wall user sys status < <(archiverLoop "$flags")
    [[ $status == ok ]] || ok=0
    printf '  zip %-14s run %d: wall %6.2fs  user %6.2fs  sys %6.2fs  %s\n' \
      "${flags:-alone}" "$r" "$wall" "$user" "$sys" "$status"
    if [[ -z $flags ]]; then a_walls+=("$wall"); else m_walls+=("$wall"); fi
  done
done
if ((!KEEP_NODES)); then rm -rf "$node"; fi

q=$(median "${q_walls[@]}")
a=$(median "${a_walls[@]}")
m=$(median "${m_walls[@]}")
perLink() { awk -v w="$1" -v n="$links" 'BEGIN { printf "%.2f", 1000 * w / n }'; }
ratio() { awk -v q="$1" -v a="$2" 'BEGIN { printf "%.2f", (a > 0 ? q / a : 0) }'; }
echo
printf '%-40s | %8s | %11s | %14s\n' "" "wall s" "ms per link" "quendal/this"
printf '%-40s | %8.2f | %11s | %14s\n' "quendal pack" "$q" "$(perLink "$q")" ""
printf '%-40s | %8.2f | %11s | %14s\n' "zip alone, once per packet" "$a" "$(perLink "$a")" \
  "$(ratio "$q" "$a")"
printf '%-40s | %8.2f | %11s | %14s\n' "zip -m alone (the packet deleted too)" "$m" \
  "$(perLink "$m")" "$(ratio "$q" "$m")"
failed=""
((ok)) || failed="; A CHECK FAILED"
echo "(median wall seconds of $RUNS runs; quendal peak RSS $q_rss KiB$failed)"
