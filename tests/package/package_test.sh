#!/usr/bin/env bash
# Package test: builds the Debian package with scripts/package.sh in a fresh temporary directory,
# installs it with dpkg, checks the installed program, manual page and sample configuration, then
# purges it and checks that every file it installed is gone. Needs root (or sudo): it installs
# and removes the package quendal on this machine, and refuses to run when it is installed
# already. A failure after the installation still purges the package.
#
#   tests/package/package_test.sh
#
# QUENDAL_PACKAGE_BUILD_DIR, when set, is the build tree scripts/package.sh reuses (otherwise it
# builds in the temporary directory). Prints "package: N passed, M failed"; exits 1 on failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; }
summary() { echo "package: $passed passed, $failed failed"; }

installed() { dpkg-query -W -f='${Status}' quendal 2>/dev/null | grep -q "install ok installed"; }

if installed; then
  echo "The package quendal is installed already; the test would purge it. Remove it first." >&2
  fail "quendal is not installed before the test"
  summary
  exit 1
fi

# man-db and groff-base show and check the manual page; unzip unpacks the sample bundle.
packages=(man-db groff-base unzip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

tmp=$(mktemp -d)
we_installed=0
cleanup() {
  if [ "$we_installed" = 1 ] && installed; then
    echo "purging quendal after a failure"
    $sudo dpkg -P quendal >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Checks a manual page (source or compressed) with groff and man-db: no warning at all.
lint_manpage() {
  local page=$1 warnings
  warnings=$( { zcat -f "$page" | groff -man -ww -z; } 2>&1)
  warnings+=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$warnings"
    return 1
  fi
}

# 1. The manual page in the source tree.
if lint_manpage docs/quendal.1; then pass "docs/quendal.1 has no groff or man warning"
else fail "docs/quendal.1 has no groff or man warning"; fi

# 2. Build the package.
deb=""
if scripts/package.sh "$tmp/out" >"$tmp/package.log" 2>&1; then
  deb=$(tail -n 1 "$tmp/package.log")
fi
if [ -n "$deb" ] && [ -f "$deb" ]; then
  pass "scripts/package.sh builds $(basename "$deb")"
else
  tail -n 40 "$tmp/package.log"
  fail "scripts/package.sh builds the package"
  summary
  exit 1
fi

# 3. Its control fields name the Debian packages it needs and calls.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
if [[ "$depends" == *libc6* && "$depends" == *libstdc++6* && "$recommends" == *zip* \
      && "$recommends" == *unzip* && "$recommends" == *arj* && "$recommends" == *lhasa* ]]; then
  pass "Depends: $depends; Recommends: $recommends"
else
  fail "dependencies (Depends: $depends; Recommends: $recommends)"
fi

# What the package holds: its files, and those of its directories that do not exist yet.
files=()
new_dirs=()
while read -r mode path; do
  path=${path#.}
  path=${path%/}
  [ -n "$path" ] || continue
  if [ "${mode:0:1}" = d ]; then
    [ -e "$path" ] || new_dirs+=("$path")
  else
    files+=("$path")
  fi
done < <(dpkg-deb -c "$deb" | awk '{print $1, $6}')

# 4. Install. Some minimal Debian images tell dpkg to leave out manual pages and documentation;
# the path-include options keep this package's own ones.
if $sudo dpkg --path-include='/usr/share/man/man1/quendal.1.gz' \
     --path-include='/usr/share/doc/quendal/*' -i "$deb" >"$tmp/install.log" 2>&1; then
  we_installed=1
  pass "dpkg -i installs the package"
else
  we_installed=1
  cat "$tmp/install.log"
  fail "dpkg -i installs the package"
fi

# 5. The program is found along the PATH.
if [ "$(command -v quendal)" = /usr/bin/quendal ]; then pass "quendal is /usr/bin/quendal"
else fail "quendal is found along the PATH as /usr/bin/quendal (got '$(command -v quendal)')"; fi

# 6. Without arguments it prints its usage text and exits with status 9, leaving nothing behind.
mkdir "$tmp/empty"
usage=$(cd "$tmp/empty" && quendal 2>&1)
status=$?
if [ $status -eq 9 ] && [[ "$usage" == *"Usage:"* ]] \
   && [[ "$usage" == *"Commands:  In, Out, Pack, Send, Squash, Link, Post, Purge,"* ]] \
   && [ -z "$(ls -A "$tmp/empty")" ]; then
  pass "quendal prints its usage and exits with status 9"
else
  echo "$usage"
  fail "quendal prints its usage and exits with status 9 (status $status)"
fi

# 7. The manual page is installed, shown by man and free of warnings.
page=/usr/share/man/man1/quendal.1.gz
shown=$(LC_ALL=C MANWIDTH=80 man quendal 2>/dev/null)
if [ -f "$page" ] && [[ "$shown" == *"mail tosser for FidoNet"* ]] && lint_manpage "$page"; then
  pass "man quendal shows the installed page without warnings"
else
  fail "man quendal shows the installed page without warnings"
fi

# 8. The installed sample configuration tosses the sample bundle with the installed program.
node="$tmp/node"
mkdir -p "$node/inbound"
cp /usr/share/doc/quendal/examples/quendal.cfg /usr/share/doc/quendal/examples/compress.cfg \
   /usr/share/doc/quendal/examples/route.cfg "$node/" 2>/dev/null
cp examples/inbound/5a00ff01.mo0 "$node/inbound/"
toss=$(cd "$node" && quendal in 2>&1)
status=$?
if [ $status -eq 0 ] && [[ "$toss" == *"Total: toss - 4"* ]] && [[ "$toss" != *"Incorrect keyword"* ]]; then
  pass "the installed sample configuration tosses the sample bundle"
else
  echo "$toss"
  fail "the installed sample configuration tosses the sample bundle (status $status)"
fi

# 9. Purge, then nothing the package installed is left.
if $sudo dpkg -P quendal >"$tmp/purge.log" 2>&1 && ! installed; then
  we_installed=0
  pass "dpkg -P purges the package"
else
  cat "$tmp/purge.log"
  fail "dpkg -P purges the package"
fi
left=()
for f in "${files[@]}" "${new_dirs[@]}"; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done
if [ ${#left[@]} -eq 0 ]; then
  pass "no installed file is left (${#files[@]} files, ${#new_dirs[@]} directories)"
else
  printf 'left behind: %s\n' "${left[@]}"
  fail "no installed file is left"
fi

summary
[ "$failed" -eq 0 ]
