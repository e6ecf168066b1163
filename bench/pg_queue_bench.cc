// The PostgreSQL queue's hot path, as queue_bench.cc measures the other
// back ends: one item queued, taken and deleted, with 10, 1,000 and 10,000
// rows already waiting. Runs against the database named by the environment
// variable VELTO_BENCH_DB_URL (scripts/bench.sh starts a throwaway server);
// without it every benchmark is skipped with a message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <pqxx/pqxx>
#include <string>

#include "queue_cycle.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/db/tables.h"

namespace {

const char* db_url() { return std::getenv("VELTO_BENCH_DB_URL"); }

// A fresh table <base>_queue holding `waiting` READY rows, written in one
// statement rather than through queue_item.
void fresh_table(const tessik::PostgresQueue& queue, const std::string& url, std::int64_t waiting) {
  const tessik::db::TableBinding& table = tessik::db::queue_class(queue.table_name());
  table.drop(url);
  table.create(url);
  pqxx::connection connection(url);
  pqxx::work work(connection);
  work.exec("INSERT INTO " + queue.table_name() +
            " (guid, item, status, created, modified) SELECT md5(i::text), "
            "'{\"job_id\": \"0b7c2a52-39a4-4d47-9f0c-5d8e0f1a2b3c\"}'::jsonb, 'READY', "
            "now() AT TIME ZONE 'utc', now() AT TIME ZONE 'utc' FROM generate_series(1, " +
            std::to_string(waiting) + ") AS i");
  work.commit();
}

void BM_PostgresQueueCycle(benchmark::State& state) {
  if (db_url() == nullptr || *db_url() == '\0') {
    state.SkipWithError("VELTO_BENCH_DB_URL is not set");
    return;
  }
  const std::string url = db_url();
  tessik::PostgresQueue queue("bench_" + std::to_string(state.range(0)), std::chrono::seconds(60),
                              url);
  fresh_table(queue, url, state.range(0));
  bench::run_queue_cycles(state, queue);
  state.counters["waiting"] = static_cast<double>(state.range(0));
  queue.destroy();
}
BENCHMARK(BM_PostgresQueueCycle)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
