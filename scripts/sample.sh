#!/usr/bin/env bash
# Builds quendal and runs it on the bundled sample node, in a copy of examples/ under
# build/sample-node with the program beside its configuration: "quendal in out pack" unpacks the
# uplink's ZIP bundle from the inbound, tosses it into the message bases, forwards the echomail
# to the downlink 2:5020/2000 and packs the downlink's packet into a ZIP bundle in the outbound,
# named in the downlink's flow file for a BinkleyTerm-style mailer (binkd, see
# examples/binkd.conf). At the end it shows what was attached for the downlink.
#
#   scripts/sample.sh [<key or command...>]    passed on to quendal (-q, for instance)
#
# BUILD_DIR names the build directory (default build/release), NODE_DIR the node directory
# (default build/sample-node); it is made afresh on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
NODE_DIR=${NODE_DIR:-build/sample-node}
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null \
   || ! command -v zip >/dev/null || ! command -v unzip >/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq cmake ninja-build g++ zip unzip arj lhasa
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDAL_TESTS=OFF
cmake --build "$BUILD_DIR" --target quendal
rm -rf "$NODE_DIR"
cp -r examples "$NODE_DIR"
cp "$BUILD_DIR/quendal" "$NODE_DIR/"
cd "$NODE_DIR"
./quendal in out pack "$@"

# The downlink's flow file: its net and node (5020/2000) as four hexadecimal digits each, in the
# outbound (BinkMode). Each line names a bundle by its full path; "^" asks the mailer to delete
# it once sent.
downlink=2:5020/2000
flow=outbound/139c07d0.flo
echo
if [ ! -s "$flow" ]; then
  echo "Nothing was attached for $downlink: no $flow (see quendal.log)." >&2
  exit 1
fi
echo "Attached for $downlink in $NODE_DIR/$flow:"
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  [ -n "$line" ] || continue
  bundle=${line#[\^#~]}
  echo "  flow line: $line"
  echo "  bundle:    $(basename "$bundle")"
  if [ -f "$bundle" ]; then
    unzip -l "$bundle" | sed 's/^/    /'
  else
    echo "    (the bundle is missing)"
  fi
done <"$flow"
