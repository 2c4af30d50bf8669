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
#   CM_MAXOPEN=n        crashmail's JAM_MAXOPEN (JAM bases it keeps open at a time); default:
#                       the corpus's areas and the BadArea, its fastest setting
#   SYSCALLS=0          skip the counted run (default 1: one more run of each tosser under
#                       strace -c -f, installed with apt-get when missing, for the system calls
#                       per message)
#   KEEP_NODES=1        keep the last node directory of each tosser for inspection
#
# Each run gets a fresh node directory; the packets are copied into its inbound, written to disk
# (sync) and read once so that the page cache is warm, and only the toss command is timed with
# GNU time (wall, user, sys, peak RSS). The runs of the two tossers alternate, so that a change
# of the machine's load meets both. msgs/s counts every message in the corpus, dupes included.
# After each run the stored counts are checked: the sum of the Squish headers' message counts
# against the corpus's unique messages, the DupeArea against its dupes, the BadArea against 0
# (crashmail: .jdx index sizes; its dupes go to its BAD area). The counted run is not timed: it
# gives the system calls of the whole toss (children included) per message of the corpus.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-$repo/build/bench}
WORK_DIR=${WORK_DIR:-$BUILD_DIR/toss-speed}
CRASHMAIL=${CRASHMAIL:-1}
CM_MAXOPEN=${CM_MAXOPEN:-}
SYSCALLS=${SYSCALLS:-1}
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
if ((SYSCALLS)) && ! command -v strace >/dev/null; then
  echo "installing strace"
  apt-get install -y strace >/dev/null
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
    echo "JAM_MAXOPEN ${CM_MAXOPEN:-$(($(info "$corpus" areas) + 1))}"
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

# Fresh node for tosser with the corpus's packets staged; prints the command that tosses them.
prepareNode() {
  local tosser=$1 corpus=$2 node=$3
  rm -rf "$node"
  if [[ $tosser == quendal ]]; then
    writeQuendalConfig "$node" "$corpus"
    stagePackets "$corpus" "$node/inbound"
    cat "$QUENDAL_BIN" >/dev/null
  else
    writeCrashmailConfig "$node" "$corpus"
    stagePackets "$corpus" "$node/inbound"
  fi
}

tossCommand() {
  local tosser=$1 node=$2
  if [[ $tosser == quendal ]]; then
    echo "$QUENDAL_BIN -c$node/quendal.cfg in"
  else
    echo "crashmail SETTINGS $node/crashmail.prefs TOSS"
  fi
}

# One timed run of tosser (run number r); appends to the tosser's walls, rssMax and ok.
declare -A walls rssMax okAll
timedRun() {
  local tosser=$1 corpus=$2 r=$3 node wall user sys rss stored dupes bad left messages unique
  local expectDupes
  messages=$(info "$corpus" messages)
  unique=$(info "$corpus" unique)
  expectDupes=$(info "$corpus" dupes)
  node=$WORK_DIR/node-$tosser
  prepareNode "$tosser" "$corpus" "$node"
  # shellcheck disable=SC2046
  timed "$node" -- $(tossCommand "$tosser" "$node") || true
  if [[ $tosser == quendal ]]; then
    read -r stored dupes bad < <(quendalCounts "$node")
  else
    read -r stored dupes bad < <(crashmailCounts "$node")
  fi
  read -r wall user sys rss <"$node/time.txt" || die "$tosser did not run: $(cat "$node/time.txt")"
  left=$(find "$node/inbound" -maxdepth 1 -type f | wc -l)
  local status="ok"
  if ((stored != unique || dupes != expectDupes || bad != 0 || left != 0)); then
    status="MISMATCH (expected stored $unique, dupes $expectDupes, bad 0, inbound left 0)"
    okAll[$tosser]=0
  fi
  if [[ $tosser == quendal ]] && grep -q '???' "$node/quendal.log"; then
    status+="; log has ??? lines"
    okAll[$tosser]=0
  fi
  printf '  %-9s run %d: wall %6.2fs  user %6.2fs  sys %6.2fs  RSS %7d KiB  %8.0f msgs/s  ' \
    "$tosser" "$r" "$wall" "$user" "$sys" "$rss" "$(awk -v m="$messages" -v w="$wall" \
    'BEGIN { print (w > 0 ? m / w : 0) }')"
  printf 'stored %d dupes %d bad %d inbound left %d: %s\n' "$stored" "$dupes" "$bad" "$left" \
    "$status"
  if [[ $tosser == crashmail ]]; then
    sed -n 's/^ *Bad -> *//p; s/^Imported -> *//p' "$node/stdout.txt" | sed 's/^/      crashmail: /'
  fi
  walls[$tosser]+=" $wall"
  ((rss > ${rssMax[$tosser]:-0})) && rssMax[$tosser]=$rss
  if ((!KEEP_NODES)) || ((r < RUNS)); then rm -rf "$node"; fi
}

# System calls per message of one run under strace -c -f (not timed); prints the figure.
countedRun() {
  local tosser=$1 corpus=$2 node calls
  node=$WORK_DIR/count-$tosser
  prepareNode "$tosser" "$corpus" "$node"
  # shellcheck disable=SC2046
  strace -c -f -o "$node/syscalls.txt" $(tossCommand "$tosser" "$node") >/dev/null 2>&1 || true
  calls=$(awk '$NF == "total" { print $(NF-2) }' "$node/syscalls.txt")
  awk -v c="${calls:-0}" -v m="$(info "$corpus" messages)" 'BEGIN { printf "%.2f", c / m }'
  rm -rf "$node"
}

# runTossers corpusDir tossers...: RUNS timed runs of each, alternating; sets per tosser
# result_wall, result_rate, result_rss, result_ok (associative arrays) and result_calls.
declare -A result_wall result_rate result_rss result_ok result_calls
runTossers() {
  local corpus=$1 r t messages
  shift
  messages=$(info "$corpus" messages)
  for t in "$@"; do walls[$t]="" rssMax[$t]=0 okAll[$t]=1; done
  for ((r = 1; r <= RUNS; r++)); do
    for t in "$@"; do timedRun "$t" "$corpus" "$r"; done
  done
  for t in "$@"; do
    # shellcheck disable=SC2086
    result_wall[$t]=$(median ${walls[$t]})
    result_rate[$t]=$(awk -v m="$messages" -v w="${result_wall[$t]}" \
      'BEGIN { printf "%.0f", (w > 0 ? m / w : 0) }')
    result_rss[$t]=${rssMax[$t]}
    result_ok[$t]=${okAll[$t]}
    result_calls[$t]=-
    ((SYSCALLS)) && result_calls[$t]=$(countedRun "$t" "$corpus")
    printf '  %-9s median wall %.2fs = %s msgs/s, peak RSS %d KiB, %s system calls per message%s\n' \
      "$t" "${result_wall[$t]}" "${result_rate[$t]}" "${result_rss[$t]}" "${result_calls[$t]}" \
      "$( ((result_ok[$t])) || echo ', CHECK FAILED')"
  done
}

echo "quendal: $QUENDAL_BIN"
((CRASHMAIL)) && echo "crashmail: $(command -v crashmail) (JAM_MAXOPEN ${CM_MAXOPEN:-areas + 1})"
echo "runs per tosser and corpus: $RUNS, alternating; load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
row() { printf '%-13s | %9s | %8s | %11s | %8s | %6s | %12s | %13s | %9s | %9s\n' "$@"; }
rows=()
for c in "${corpora[@]}"; do
  dir=$(makeCorpus "$c")
  echo
  echo "== $c: $(info "$dir" messages) messages ($(info "$dir" unique) unique, $(info "$dir" dupes)" \
    "dupes) in $(info "$dir" areas) areas, $(info "$dir" order), $(info "$dir" packets) packets," \
    "$(($(info "$dir" bytes) / 1000000)) MB"
  tossers=(quendal)
  ((CRASHMAIL)) && tossers+=(crashmail)
  runTossers "$dir" "${tossers[@]}"
  q_rate=${result_rate[quendal]}
  c_wall=- c_rate=- ratio=- c_rss=- c_calls=-
  if ((CRASHMAIL)); then
    c_wall=${result_wall[crashmail]} c_rate=${result_rate[crashmail]}
    c_rss=${result_rss[crashmail]} c_calls=${result_calls[crashmail]}
    ratio=$(awk -v q="$q_rate" -v c="$c_rate" 'BEGIN { printf "%.2f", (c > 0 ? q / c : 0) }')
    ((result_ok[crashmail])) || c_rate+="!"
  fi
  ((result_ok[quendal])) || q_rate+="!"
  rows+=("$(row "$c" "${result_wall[quendal]}" "$q_rate" "$c_wall" "$c_rate" "$ratio" \
    "${result_rss[quendal]} KiB" "$c_rss KiB" "${result_calls[quendal]}" "$c_calls")")
done

echo
row corpus "quendal s" msgs/s "crashmail s" msgs/s ratio "quendal RSS" \
  "crashmail RSS" "q calls" "c calls"
printf '%s\n' "${rows[@]}"
echo "(median wall seconds of $RUNS alternating runs; msgs/s counts dupes; ratio = quendal/crashmail" \
  "msgs/s; RSS = peak over the runs; calls = system calls per message of the corpus, strace -c -f;" \
  "! = count check failed; load at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
