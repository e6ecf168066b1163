#!/usr/bin/env bash
# Builds the fuzzing harnesses of fuzz/ with clang under libFuzzer, ASan and
# UBSan (in build/fuzz, or $VELTO_FUZZ_BUILD_DIR) and runs each for a short
# fixed time, two at a time, from its seed corpus in fuzz/corpus/<target>.
# Fails when any target crashes, leaks or hangs, naming the target and the
# reproducer, which replays with: build/fuzz/bin/fuzz_<target> <reproducer>
#
#   bash scripts/fuzz.sh [target...]     # default: every harness
#
# VELTO_FUZZ_SECONDS (default 10) is the time per target; VELTO_FUZZ_JOBS
# (default 2) how many run at once; VELTO_FUZZ_BUILD_JOBS (default: every
# core) how many compilers. New inputs the fuzzers find stay in the
# build directory (<build>/corpus/<target>), not in the repository.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build=${VELTO_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${VELTO_FUZZ_SECONDS:-10}
parallel=${VELTO_FUZZ_JOBS:-2}

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# A fresh configuration each time, every option given, so that nothing left
# in the cache changes what is built.
rm -f "$build/CMakeCache.txt"
cmake -S . -B "$build" "${generator[@]}" "${launcher[@]}" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  -DVELTO_BUILD_FUZZ=ON -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCH=OFF \
  -DVELTO_WITH_DATABASE=OFF -DVELTO_SANITIZE=OFF -DVELTO_WERROR=OFF >/dev/null
cmake --build "$build" -j"${VELTO_FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzzers

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for harness in fuzz/*.cc; do targets+=("$(basename "$harness" .cc)"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; its log goes to <build>/logs/<target>.log, a reproducer to
# <build>/artifacts/<target>/.
run_target() {
  local target=$1
  local corpus="$build/corpus/$target" artifacts="$build/artifacts/$target"
  local args=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [[ -f "fuzz/corpus/$target.dict" ]] && args+=(-dict="fuzz/corpus/$target.dict")
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*
  # The outer limit catches a fuzzer that stops answering altogether.
  timeout --signal=KILL $((seconds + 60)) "$build/bin/fuzz_$target" "${args[@]}" \
    "$corpus" "fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

mkdir -p "$build/logs"
declare -A running=()  # pid -> target
failed=()
reap() {  # waits for the next target to end and notes a failure
  local pid status=0
  wait -n -p pid || status=$?
  ((status == 0)) || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  [[ -f "fuzz/$target.cc" ]] || { echo "fuzz: no harness fuzz/$target.cc" >&2; exit 2; }
  while ((${#running[@]} >= parallel)); do reap; done
  run_target "$target" &
  running[$!]=$target
done
while ((${#running[@]} > 0)); do reap; done

for target in "${targets[@]}"; do
  stats=$(grep -E '^stat::number_of_executed_units' "$build/logs/$target.log" | awk '{print $2}')
  printf 'fuzz: %-18s %s runs\n' "$target" "${stats:-?}"
done
if ((${#failed[@]} > 0)); then
  for target in "${failed[@]}"; do
    echo "fuzz: FAILED $target (log $build/logs/$target.log)" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$build/logs/$target.log" | head -5 >&2 || true
    for reproducer in "$build/artifacts/$target"/*; do
      [[ -e "$reproducer" ]] && echo "fuzz:   reproducer $reproducer" >&2
    done
  done
  exit 1
fi
echo "fuzz: all targets passed (${seconds}s each)"
