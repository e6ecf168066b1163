#!/usr/bin/env bash
# Benchmarks: builds in release mode into build/bench, runs the Google
# Benchmark programs and the whole-process benchmarks, and prints one
# markdown table of the results (bench/README.md explains every row).
#
# Environment (all optional):
#   VELTO_BENCH_DB         ON / OFF: build the database back ends; default ON
#                          when the database queue is part of the tree
#   VELTO_BENCH_MIN_TIME   seconds per Google Benchmark case (default 0.5)
#   VELTO_BENCH_REPS       repetitions of each Google Benchmark case, run in
#                          random interleaving (default 5)
#   VELTO_BENCH_PG_ROUNDS  rounds of the PostgreSQL drains beside the peer
#                          queues (default 3)
#   VELTO_BENCH_PEERS      ON / OFF: install the peer queues (npm packages
#                          pg-boss, graphile-worker) and drain them (default ON)
#   VELTO_BENCH_JOBS       jobs of the large native drain (default 5000)
#   VELTO_BENCH_SMALL_JOBS jobs of the small native drain (default 200)
#   VELTO_BENCH_PY_JOBS    jobs of each Python drain (default 100; three rounds)
#   VELTO_BENCH_BUILD_JOBS parallel build jobs (default: nproc)
# The raw results stay in build/bench/results.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh

build=build/bench
bin=$build/bin
benchbin=$build/bench
results=$build/results
min_time=${VELTO_BENCH_MIN_TIME:-0.5}
reps=${VELTO_BENCH_REPS:-5}
pg_rounds=${VELTO_BENCH_PG_ROUNDS:-3}
peers=${VELTO_BENCH_PEERS:-ON}
jobs=${VELTO_BENCH_JOBS:-5000}
small_jobs=${VELTO_BENCH_SMALL_JOBS:-200}
py_jobs=${VELTO_BENCH_PY_JOBS:-100}
if [[ -z ${VELTO_BENCH_DB:-} ]]; then
  VELTO_BENCH_DB=OFF
  compgen -G "workflow/datasource/aqueue/*_pg.cc" >/dev/null && VELTO_BENCH_DB=ON
fi

say() { echo "bench: $*" >&2; }

# Ops are installed offline from our own wheel: the caller's pip settings
# stay out.
for name in $(compgen -e | grep '^PIP_' || true); do unset "$name"; done

# Release at -O2: g++ 12 at -O3 reports false string-overflow warnings in
# the tree's string concatenations, which -Werror turns into errors.
say "building into $build (database back ends $VELTO_BENCH_DB)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DVELTO_BUILD_BENCH=ON -DVELTO_BUILD_TESTS=OFF -DVELTO_WITH_DATABASE="$VELTO_BENCH_DB" >/dev/null
cmake --build "$build" -j"${VELTO_BENCH_BUILD_JOBS:-$(nproc)}" --target velto_bench >/dev/null

rm -rf "$results"
mkdir -p "$results"
scratch=$(mktemp -d /tmp/velto-bench-XXXXXX)
pgdir=
cleanup() {
  [[ -n $pgdir ]] && bash "$root/scripts/pg.sh" stop "$pgdir"
  rm -rf "$scratch"
}
trap cleanup EXIT

load=$(cut -d' ' -f1 /proc/loadavg)
printf '{"cores": %s, "load": "%s", "build": "Release (-O2), database back ends %s"}\n' \
  "$(nproc)" "$load" "$VELTO_BENCH_DB" >"$results/machine.json"

# Repetitions in random interleaving: every case's rounds are spread over
# the whole run, so that a change in the machine's load falls on all alike;
# report.py takes medians and per-repetition ratios.
gbench() {
  "$@" --benchmark_min_time="$min_time" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_format=json 2>/dev/null
}

say "micro benchmarks"
# The directory scans run on their own: a stat of 100,000 files between the
# file queue's cycles would push the queue's files out of the caches.
gbench "$benchbin/velto_micro_bench" --benchmark_filter=-BM_ScanQueueDirectory \
  >"$results/micro.json"
gbench "$benchbin/velto_micro_bench" --benchmark_filter=BM_ScanQueueDirectory \
  >"$results/scans.json"

# The PostgreSQL benchmark exists when the build has the database queue.
if [[ -f $benchbin/pg_queue_bench.target ]]; then
  say "PostgreSQL queue (throwaway server)"
  if ! cmake --build "$build" -j"${VELTO_BENCH_BUILD_JOBS:-$(nproc)}" \
    --target velto_pg_queue_bench velto_pg_drain >"$results/pg-build.log" 2>&1; then
    echo "did not build: $(grep -m1 'error' "$results/pg-build.log")" >"$results/pg.note"
  else
    pgdir=$(mktemp -d /tmp/velto-bench-pg-XXXXXX)
    if url=$(bash scripts/pg.sh start "$pgdir" 2>"$results/pg-server.err"); then
      VELTO_BENCH_DB_URL=$url gbench "$benchbin/velto_pg_queue_bench" >"$results/pg.json" \
        || echo "the benchmark failed" >"$results/pg.note"
      # The peer queues: npm packages installed here, for the benchmark only.
      peers_dir=
      if [[ $peers == ON ]]; then
        say "installing the peer queues (npm: pg-boss 12, graphile-worker 0.18)"
        if mkdir -p "$build/peers" && cp bench/pg_peers/peer_drain.mjs "$build/peers/" &&
          npm install --prefix "$build/peers" --no-audit --no-fund --no-save \
            pg-boss@12 graphile-worker@0.18 >"$results/peers-install.log" 2>&1; then
          peers_dir=$build/peers
        else
          echo "peers not installed: $(tail -c 200 "$results/peers-install.log")" \
            >"$results/pg-peers-install.note"
        fi
      fi
      say "PostgreSQL drains, ours beside the peers ($pg_rounds rounds)"
      python3 bench/pg_peers.py "$url" "$benchbin/velto_pg_drain" "$peers_dir" "$pg_rounds" \
        >"$results/pg-peers.json" 2>"$results/pg-peers.err" ||
        { rm -f "$results/pg-peers.json"; echo "failed: $(tail -c 300 "$results/pg-peers.err")" \
          >"$results/pg-peers.note"; }
    else
      echo "the server did not start: $(head -c 200 "$results/pg-server.err")" >"$results/pg.note"
    fi
  fi
elif [[ $VELTO_BENCH_DB == OFF ]]; then
  echo "built without database back ends" >"$results/pg.note"
else
  echo "the database queue is not in this tree yet" >"$results/pg.note"
fi

drain() {
  local name=$1
  shift
  if ! "$benchbin/velto_drain_bench" --bin "$bin" "$@" >"$results/$name.json" \
    2>"$results/$name.err"; then
    rm -f "$results/$name.json"
    echo "failed: $(tail -c 300 "$results/$name.err" | tr '\n|' '  ')" >"$results/$name.note"
  fi
}

native=$benchbin/fixed_result_runner
say "velto-ex draining $small_jobs and $jobs jobs in turn, native runner (3 rounds)"
drain native --runner "$native" --jobs "$small_jobs,$jobs" --repeat 3 --floor native="$native"

# The sample op package as a wheel, installed offline from a pip
# configuration file.
say "velto-ex draining $py_jobs jobs, velto-ops-runner with a Python op"
cp -r tests/fixtures/ops/sample-ops "$scratch/sample-ops"
if /usr/bin/python3 -m pip wheel --no-deps --no-build-isolation --no-index --no-cache-dir \
  --disable-pip-version-check -q -w "$scratch/wheels" "$scratch/sample-ops" \
  >"$results/wheel.log" 2>&1; then
  printf '[global]\nno-index = true\nno-cache-dir = true\nfind-links = %s\n' \
    "$scratch/wheels" >"$scratch/pip.conf"
  drain python --runner "$bin/velto-ops-runner" --jobs "$py_jobs" --repeat 3 \
    --pip-conf "$scratch/pip.conf" \
    --floor interpreter="$benchbin/embedded_python_start" --floor runner="$bin/velto-ops-runner"
else
  echo "the sample op wheel could not be built (see wheel.log)" >"$results/python.note"
fi

# The Python op path against the interpreter floor, both runner modes.
say "velto-ex draining $py_jobs trivial Python ops, one-shot and warm runner (5 rounds)"
python3 bench/python_runner_bench.py --bin "$bin" --native "$native" --jobs "$py_jobs" --rounds 5 \
  >"$results/python-runner.md" 2>"$results/python-runner.err" \
  || echo "| Python runner modes | failed | $(tail -c 300 "$results/python-runner.err" | tr '\n|' '  ') |" \
    >"$results/python-runner.md"

python3 bench/report.py "$results"
cat "$results/python-runner.md"
