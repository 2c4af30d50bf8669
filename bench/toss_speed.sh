#!/usr/bin/env bash
# Toss-speed benchmark: times "quendal in" on generated echomail corpora and, on the same packets,
# the Debian crashmail tosser (JAM bases) as a reference. One command:
#
#   bench/toss_speed.sh [corpus...]        corpora: 10k 100k 100k-grouped (default: all three)
#
#   10k           10,000 messages in 50 areas, areas interleaved
#   100k          100,000 messages in 500 areas, areas interleaved
#   100k-grouped  the same 100,000 messages, grouped area by area
#
# Environment:
#   RUNS=3              timed runs per tosser and corpus (the median is reported)
#   QUENDAL_BIN=path    time this quendal instead of building a Release one
#   BUILD_DIR=dir       where the Release quendal is built (default build/bench in the repository)
#   WORK_DIR=dir        corpora and node directories (default $BUILD_DIR/toss-speed)
#   CRASHMAIL=0         skip crashmail (default 1: install it with apt-get when missing)
#   CM_MAXOPEN=5        crashmail's JAM_MAXOPEN (JAM bases it keeps open at a time)
#   KEEP_NODES=1        keep the last node directory of each tosser for inspection
#
# Each run gets a fresh node directory; the packets are copied into its inbound, written to disk
# (sync) and read once so that the page cache is warm, and only the toss command is timed with
# GNU time (wall, user, sys, peak RSS). msgs/s counts every message in the corpus, dupes
# included. After each run the stored counts are checked: the sum of the Squish headers' message
# counts against the corpus's unique messages, the DupeArea against its dupes, the BadArea
# against 0 (crashmail: .jdx index sizes; its dupes go to its BAD area).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/toss-speed}
CRASHMAIL=${CRASHMAIL:-1}
CM_MAXOPEN=${CM_MAXOPEN:-5}
KEEP_NODES=${KEEP_NODES:-0}
corpora=("$@")
((${#corpora[@]})) || corpora=(10k 100k 100k-grouped)

uplink=2:5020/1
ours=2:5020/9999
password=BENCHPW

die() {
  echo "toss_speed: $*" >&2
  exit 1
}
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

corpusArgs() {
  case $1 in
    10k) echo "--messages 10000 --areas 50 --interleaved" ;;
    100k) echo "--messages 100000 --areas 500 --interleaved" ;;
    100k-grouped) echo "--messages 100000 --areas 500 --grouped" ;;
    *) die "unknown corpus '$1' (10k, 100k, 100k-grouped)" ;;
  esac
}
for c in "${corpora[@]}"; do corpusArgs "$c" >/dev/null; done

useGnuTime
if ((CRASHMAIL)) && ! command -v crashmail >/dev/null; then
  echo "installing crashmail"
  apt-get install -y crashmail >/dev/null
fi

mkdir -p "$WORK_DIR"
useQuendal

useGenerator gen_corpus

# A corpus is regenerated only when its arguments or the generator changed.
makeCorpus() {
  local name=$1 dir=$WORK_DIR/corpus-$1 args
  args="$(corpusArgs "$name") --per-packet 1000 --seed 1 --dupes 2 --replies 40"
  args+=" --from $uplink --to $ours --password $password"
  if [[ ! -f $dir/corpus.info || $(cat "$dir/args" 2>/dev/null) != "$args" || $gen -nt $dir/args ]]
  then
    # shellcheck disable=SC2086
    "$gen" --out "$dir" $args >/dev/null
    echo "$args" >"$dir/args"
  fi
  echo "$dir"
}

info() { sed -n "s/^$2=//p" "$1/corpus.info"; }

# Reads the little-endian 32-bit word at offset $2 of file $1.
u32At() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }


# Copies the packets into the node's inbound, writes them out and warms the page cache.
stagePackets() {
  cp -p "$1"/*.pkt "$2/"
  sync
  cat "$2"/*.pkt >/dev/null
}

# Runs the command after "--" under GNU time; leaves "wall user sys rssKiB" in $node/time.txt.
timed() {
  local node=$1
  shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$node/time.txt" "$@" >"$node/stdout.txt" 2>"$node/stderr.txt"
}

writeQuendalConfig() {
  local node=$1 corpus=$2 tag
  mkdir -p "$node"/{inbound,outbound,work,echo,netmail}
  : >"$node/compress.cfg"
  {
    printf 'Address %s\r\n' "$ours"
    printf 'LogFile %s/quendal.log\r\nLogLevel 3\r\n' "$node"
    printf 'Inbound %s/inbound\r\nOutbound %s/outbound\r\nWorkDir %s/work/\r\n' "$node" "$node" \
      "$node"
    printf 'EchoPath %s/echo/\r\nCompress %s/compress.cfg\r\n' "$node" "$node"
    printf 'Buffers Medium\r\nDuplicates 1000\r\nSecure\r\n'
    printf 'Link %s ?%s @3\r\n' "$uplink" "$password"
    printf 'NetArea NETMAIL %s/netmail\r\n' "$node"
    printf 'BadArea BAD %s/echo/bad\r\nDupeArea DUPES %s/echo/dupes\r\n' "$node" "$node"
    while read -r _ tag _ _; do
      printf 'EchoArea %s %s/echo/%s %s\r\n' "$tag" "$node" "${tag,,}" "$uplink"
    done < <(grep '^area ' "$corpus/corpus.info")
  } >"$node/quendal.cfg"
}

writeCrashmailConfig() {
  local node=$1 corpus=$2 tag
  mkdir -p "$node"/{inbound,outbound,tmp,pkt,jam}
  {
    echo "SYSOP \"Bench Sysop\""
    echo "LOGFILE \"$node/crashmail.log\""
    echo "LOGLEVEL 3"
    echo "DUPEFILE \"$node/crashmail.dupes\" $(info "$corpus" messages)"
    echo "DUPEMODE BAD"
    echo "LOOPMODE IGNORE"
    echo "DEFAULTZONE 2"
    echo "INBOUND \"$node/inbound\""
    echo "OUTBOUND \"$node/outbound\""
    echo "TEMPDIR \"$node/tmp\""
    echo "CREATEPKTDIR \"$node/tmp\""
    echo "PACKETDIR \"$node/pkt\""
    echo "STATSFILE \"$node/crashmail.stats\""
    echo "IMPORTSEENBY"
    echo "JAM_MAXOPEN $CM_MAXOPEN"
    echo "AKA $ours"
    echo "DOMAIN \"FidoNet\""
    echo "NODE $uplink \"\" \"$password\""
    echo "NETMAIL \"NETMAIL\" $ours JAM \"$node/jam/netmail\""
    echo "AREA \"BAD\" $ours JAM \"$node/jam/bad\""
    while read -r _ tag _ _; do
      echo "AREA \"$tag\" $ours JAM \"$node/jam/${tag,,}\""
      echo "EXPORT %$uplink"
    done < <(grep '^area ' "$corpus/corpus.info")
  } >"$node/crashmail.prefs"
}

# Prints "stored dupes bad" as found in the node's bases.
quendalCounts() {
  local node=$1 f stored=0 dupes=0 bad=0
  for f in "$node"/echo/bench.area.*.sqd; do
    [[ -f $f ]] && stored=$((stored + $(u32At "$f" 4)))
  done
  [[ -f $node/echo/dupes.sqd ]] && dupes=$(u32At "$node/echo/dupes.sqd" 4)
  [[ -f $node/echo/bad.sqd ]] && bad=$(u32At "$node/echo/bad.sqd" 4)
  echo "$stored $dupes $bad"
}

# crashmail's JAM index (.jdx) holds 8 bytes per message; its dupes go to BAD.
crashmailCounts() {
  local node=$1 f size stored=0 bad=0
  for f in "$node"/jam/bench.area.*.jdx; do
    [[ -f $f ]] && { size=$(stat -c %s "$f"); stored=$((stored + size / 8)); }
  done
  [[ -f $node/jam/bad.jdx ]] && bad=$(($(stat -c %s "$node/jam/bad.jdx") / 8))
  echo "$stored $bad 0"
}

# runTosser name corpusDir: RUNS timed runs; sets result_wall, result_rate, result_rss, result_ok.
runTosser() {
  local tosser=$1 corpus=$2 r node wall user sys rss stored dupes bad left
  local messages unique expectDupes walls=() rssMax=0 ok=1
  messages=$(info "$corpus" messages)
  unique=$(info "$corpus" unique)
  expectDupes=$(info "$corpus" dupes)
  for ((r = 1; r <= RUNS; r++)); do
    node=$WORK_DIR/node-$tosser
    rm -rf "$node"
    if [[ $tosser == quendal ]]; then
      writeQuendalConfig "$node" "$corpus"
      stagePackets "$corpus" "$node/inbound"
      cat "$QUENDAL_BIN" >/dev/null
      timed "$node" -- "$QUENDAL_BIN" "-c$node/quendal.cfg" in || true
      read -r stored dupes bad < <(quendalCounts "$node")
    else
      writeCrashmailConfig "$node" "$corpus"
      stagePackets "$corpus" "$node/inbound"
      timed "$node" -- crashmail SETTINGS "$node/crashmail.prefs" TOSS || true
      read -r stored dupes bad < <(crashmailCounts "$node")
    fi
    read -r wall user sys rss <"$node/time.txt" || die "$tosser did not run: $(cat "$node/time.txt")"
    left=$(find "$node/inbound" -maxdepth 1 -type f | wc -l)
    local status="ok"
    if ((stored != unique || dupes != expectDupes || bad != 0 || left != 0)); then
      status="MISMATCH (expected stored $unique, dupes $expectDupes, bad 0, inbound left 0)"
      ok=0
    fi
    if [[ $tosser == quendal ]] && grep -q '???' "$node/quendal.log"; then
      status+="; log has ??? lines"
      ok=0
    fi
    printf '  %-9s run %d: wall %6.2fs  user %6.2fs  sys %6.2fs  RSS %7d KiB  %8.0f msgs/s  ' \
      "$tosser" "$r" "$wall" "$user" "$sys" "$rss" "$(awk -v m="$messages" -v w="$wall" \
      'BEGIN { print (w > 0 ? m / w : 0) }')"
    printf 'stored %d dupes %d bad %d inbound left %d: %s\n' "$stored" "$dupes" "$bad" "$left" \
      "$status"
    if [[ $tosser == crashmail ]]; then
      sed -n 's/^ *Bad -> *//p; s/^Imported -> *//p' "$node/stdout.txt" | sed 's/^/      crashmail: /'
    fi
    walls+=("$wall")
    ((rss > rssMax)) && rssMax=$rss
    if ((!KEEP_NODES)) || ((r < RUNS)); then rm -rf "$node"; fi
  done
  result_wall=$(median "${walls[@]}")
  result_rate=$(awk -v m="$messages" -v w="$result_wall" 'BEGIN { printf "%.0f", (w > 0 ? m / w : 0) }')
  result_rss=$rssMax
  result_ok=$ok
  printf '  %-9s median wall %.2fs = %s msgs/s, peak RSS %d KiB%s\n' "$tosser" "$result_wall" \
    "$result_rate" "$result_rss" "$( ((ok)) || echo ', CHECK FAILED')"
}

echo "quendal: $QUENDAL_BIN"
((CRASHMAIL)) && echo "crashmail: $(command -v crashmail) (JAM_MAXOPEN $CM_MAXOPEN)"
echo "runs per tosser and corpus: $RUNS"
row() { printf '%-13s | %9s | %8s | %11s | %8s | %6s | %12s | %13s\n' "$@"; }
rows=()
for c in "${corpora[@]}"; do
  dir=$(makeCorpus "$c")
  echo
  echo "== $c: $(info "$dir" messages) messages ($(info "$dir" unique) unique, $(info "$dir" dupes)" \
    "dupes) in $(info "$dir" areas) areas, $(info "$dir" order), $(info "$dir" packets) packets," \
    "$(($(info "$dir" bytes) / 1000000)) MB"
  runTosser quendal "$dir"
  q_wall=$result_wall q_rate=$result_rate q_rss=$result_rss q_ok=$result_ok
  c_wall=- c_rate=- ratio=- c_rss=-
  if ((CRASHMAIL)); then
    runTosser crashmail "$dir"
    c_wall=$result_wall c_rate=$result_rate c_rss=$result_rss
    ratio=$(awk -v q="$q_rate" -v c="$c_rate" 'BEGIN { printf "%.2f", (c > 0 ? q / c : 0) }')
    ((result_ok)) || c_rate+="!"
  fi
  ((q_ok)) || q_rate+="!"
  rows+=("$(row "$c" "$q_wall" "$q_rate" "$c_wall" "$c_rate" "$ratio" \
    "$q_rss KiB" "$c_rss KiB")")
done

echo
row corpus "quendal s" msgs/s "crashmail s" msgs/s ratio "quendal RSS" \
  "crashmail RSS"
printf '%s\n' "${rows[@]}"
echo "(median wall seconds of $RUNS runs; msgs/s counts dupes; ratio = quendal/crashmail msgs/s;" \
  "RSS = peak over the runs; ! = count check failed)"
