#!/usr/bin/env bash
# Builds the Debian package of quendal (CPack's DEB generator): the program, its manual page and
# the sample configuration under /usr.
#
#   scripts/package.sh [output-dir]
#
# The .deb goes to output-dir (default build/package); the release build it is made from goes to
# output-dir/build, or to QUENDAL_PACKAGE_BUILD_DIR when that is set. The last line printed is
# the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

out=${1:-$top/build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=${QUENDAL_PACKAGE_BUILD_DIR:-$out/build}

# dpkg-shlibdeps (dpkg-dev) and file work out the library dependencies of the program.
packages=(cmake ninja-build g++ dpkg-dev file)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDAL_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j "$(nproc)"

rm -f "$out"/quendal_*.deb
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"

debs=("$out"/quendal_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: no package was made in $out" >&2
  exit 1
fi
echo "${debs[0]}"
