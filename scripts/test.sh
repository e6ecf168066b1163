#!/usr/bin/env bash
# The whole test suite: installs dependencies, starts a throwaway PostgreSQL
# server, builds and runs the tests (normal build, sanitizer build, and the
# build without database support), and stops the server, also on failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh

jobs=$(nproc)
pgdir=$(mktemp -d /tmp/velto-pg-XXXXXX)
trap 'bash "$root/scripts/pg.sh" stop "$pgdir"' EXIT
export VELTO_TEST_DB_URL=$(bash scripts/pg.sh start "$pgdir")
export VELTO_REQUIRE_DB=1
echo "test database: $VELTO_TEST_DB_URL"

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON
run_suite build/nodb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_WITH_DATABASE=OFF

# The fuzzers, a short fixed time each (scripts/fuzz.sh).
bash scripts/fuzz.sh
echo "all test suites passed"
