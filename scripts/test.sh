#!/usr/bin/env bash
# The whole test suite: installs dependencies, starts a throwaway PostgreSQL
# server, builds and runs the tests (normal build, sanitizer build, and the
# build without database support), and stops the server, also on failure.
# Each build directory is configured from scratch with every option given, so
# that nothing left in a CMake cache changes what a suite tests. Compiles go
# through ccache (its own directory, ~/.cache/ccache unless CCACHE_DIR says
# otherwise). At the end the wall time of each stage is printed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

stage_times=()
print_stage_times() {
  ((${#stage_times[@]} > 0)) || return 0
  echo "stage times (wall):"
  printf '  %s\n' "${stage_times[@]}"
}
# Runs a command as the named stage and records its wall time.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  stage_times+=("$(printf '%-16s %5ds' "$name" $((SECONDS - start)))")
}

stage deps bash scripts/deps.sh

jobs=$(nproc)
export CCACHE_BASEDIR="$root"
# The precompiled headers are part of each compile's command line.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

pgdir=$(mktemp -d /tmp/velto-pg-XXXXXX)
trap 'bash "$root/scripts/pg.sh" stop "$pgdir"; print_stage_times' EXIT
start_database() {
  if ! VELTO_TEST_DB_URL=$(bash scripts/pg.sh start "$pgdir") || [[ -z "$VELTO_TEST_DB_URL" ]]; then
    echo "test.sh: cannot start the test database" >&2
    exit 1
  fi
  export VELTO_TEST_DB_URL
}
stage database start_database
export VELTO_REQUIRE_DB=1
echo "test database: $VELTO_TEST_DB_URL"

# configure DIR BUILD_TYPE SANITIZE WITH_DATABASE
# Line tables (-g1) are all the debug information the suites need (sanitizer
# reports name files and lines); full information makes the builds slower
# and their directories several times larger.
configure() {
  rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  cmake -S . -B "$1" -G Ninja -Wno-dev \
    -DCMAKE_BUILD_TYPE="$2" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DVELTO_SANITIZE="$3" \
    -DVELTO_WITH_DATABASE="$4" \
    -DVELTO_BUILD_TESTS=ON \
    -DVELTO_BUILD_BENCH=OFF \
    -DVELTO_BUILD_FUZZ=OFF \
    -DVELTO_WERROR=ON \
    -DVELTO_UNITY_TESTS=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
}
build() { cmake --build "$1" -j"$jobs"; }
run_tests() { (cd "$1" && ctest --output-on-failure -j"$((2 * jobs))"); }

# suite NAME DIR BUILD_TYPE SANITIZE WITH_DATABASE
suite() {
  local name=$1 dir=$2
  stage "$name:configure" configure "$dir" "$3" "$4" "$5"
  stage "$name:build" build "$dir"
  stage "$name:test" run_tests "$dir"
}

suite normal build/test RelWithDebInfo OFF ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
  suite asan build/asan Debug ON ON
suite nodb build/nodb RelWithDebInfo OFF OFF

# The fuzzers, a short fixed time each (scripts/fuzz.sh).
stage fuzz bash scripts/fuzz.sh
echo "all test suites passed"
