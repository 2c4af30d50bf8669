# What the benchmark scripts share; sourced by them after they set repo, BUILD_DIR and WORK_DIR and
# define die.

# GNU time, for wall, user and system seconds and the peak resident set.
useGnuTime() {
  [[ -x /usr/bin/time ]] || { echo "installing GNU time"; apt-get install -y time >/dev/null; }
}

# QUENDAL_BIN as a full path: the one given, else a Release quendal built in BUILD_DIR.
useQuendal() {
  if [[ -z ${QUENDAL_BIN:-} ]]; then
    echo "building Release quendal in $BUILD_DIR"
    cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDAL_TESTS=OFF \
      >/dev/null
    cmake --build "$BUILD_DIR" --target quendal -- -j2 >/dev/null
    QUENDAL_BIN=$BUILD_DIR/quendal
  fi
  [[ -x $QUENDAL_BIN ]] || die "no quendal at $QUENDAL_BIN"
  QUENDAL_BIN=$(cd "$(dirname "$QUENDAL_BIN")" && pwd)/$(basename "$QUENDAL_BIN")
}

# gen: the input generator bench/$1.cc, built on its own (standard library only) into WORK_DIR
# when missing or older than its source, so it works whatever QUENDAL_BIN is.
useGenerator() {
  gen=$WORK_DIR/$1
  if [[ ! -x $gen || $repo/bench/$1.cc -nt $gen ]]; then
    ${CXX:-c++} -std=c++20 -O2 -o "$gen" "$repo/bench/$1.cc"
  fi
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
