#!/usr/bin/env bash
# Builds quendal and runs the main job ("quendal in") on the bundled sample node, in a copy of
# examples/ under build/sample-node with the program beside its configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null \
   || ! command -v zip >/dev/null || ! command -v unzip >/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq cmake ninja-build g++ zip unzip arj lhasa
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDAL_TESTS=OFF
cmake --build build/release --target quendal
rm -rf build/sample-node
cp -r examples build/sample-node
cp build/release/quendal build/sample-node/
cd build/sample-node
./quendal in "$@"
