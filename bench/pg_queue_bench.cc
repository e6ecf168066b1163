// The PostgreSQL queue's hot path, as queue_bench.cc measures the other
// back ends: one item queued, taken and deleted, with 10, 1,000 and 10,000
// rows already waiting. Runs against the database named by the environment
// variable VELTO_BENCH_DB_URL (scripts/bench.sh starts a throwaway server);
// without it every benchmark is skipped with a message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pg_table.h"
#include "queue_cycle.h"
#include "workflow/datasource/aqueue/database_queue.h"

namespace {

const char* db_url() { return std::getenv("VELTO_BENCH_DB_URL"); }

void BM_PostgresQueueCycle(benchmark::State& state) {
  if (db_url() == nullptr || *db_url() == '\0') {
    state.SkipWithError("VELTO_BENCH_DB_URL is not set");
    return;
  }
  const std::string url = db_url();
  tessik::PostgresQueue queue("bench_" + std::to_string(state.range(0)), std::chrono::seconds(60),
                              url);
  bench::fresh_queue_table(queue.table_name(), url, state.range(0));
  bench::run_queue_cycles(state, queue);
  state.counters["waiting"] = static_cast<double>(state.range(0));
  queue.destroy();
}
BENCHMARK(BM_PostgresQueueCycle)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
