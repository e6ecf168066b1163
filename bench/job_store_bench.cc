// The worker's record traffic for one job: JobStore.get of the record, then
// JobStore.update with the result, on the file store (one file per record,
// each update written whole to a temporary file, synced and renamed into
// place). The store holds 1,000 records, as a busy host's might.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "agent/executor/job_store.h"
#include "bench_support.h"
#include "workflow/datasource/store/filesystem_store.h"

namespace {

using bench::Json;
using Clock = std::chrono::steady_clock;

void BM_FileJobStoreGetUpdate(benchmark::State& state) {
  bench::ScratchDir dir;
  velto::JobStore jobs(std::make_unique<tessik::LinuxExt4Store>("bench", dir.path()));
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    Json record = bench::typical_job_record();
    ids.push_back(jobs.add(record));
  }
  double get_s = 0, update_s = 0;
  size_t next = 0;
  for (auto _ : state) {
    const std::string& id = ids[next++ % ids.size()];
    Clock::time_point t0 = Clock::now();
    Json job = jobs.get(id);
    get_s += std::chrono::duration<double>(Clock::now() - t0).count();
    job["status"] = "COMPLETE";
    t0 = Clock::now();
    jobs.update(job);
    update_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const auto per_iteration = benchmark::Counter::kAvgIterations;
  state.counters["get_us"] = benchmark::Counter(get_s * 1e6, per_iteration);
  state.counters["update_us"] = benchmark::Counter(update_s * 1e6, per_iteration);
}
BENCHMARK(BM_FileJobStoreGetUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
