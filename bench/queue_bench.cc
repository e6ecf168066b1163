// The work queues' hot path: one item queued, taken and deleted, as the API
// process and the worker do it for every job. The file system queue runs
// with 10, 1,000, 10,000 and 100,000 items already waiting, and beside it
// what a scan of that directory costs: listing it, and listing it with a
// stat of every file (what a take that lists the directory pays at least).
// scripts/bench.sh runs repetitions in random interleaving and reports
// medians, and the ratio of each size's take to the take at 10 per
// repetition.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "bench_support.h"
#include "foundation/uuid.h"
#include "queue_cycle.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/aqueue/in_memory_queue.h"

namespace {

using bench::Json;

const Json& worker_item() {
  static const Json item = {{"job_id", "0b7c2a52-39a4-4d47-9f0c-5d8e0f1a2b3c"}};
  return item;
}

void BM_InMemoryQueueCycle(benchmark::State& state) {
  tessik::InMemoryQueue queue("bench_in_memory", std::chrono::seconds(60));
  bench::run_queue_cycles(state, queue);
  queue.destroy();
}
BENCHMARK(BM_InMemoryQueueCycle);

// A queue directory holding `waiting` queued files in the shared format,
// written directly (as the API process may) rather than through
// queue_item, whose own scans would make filling 10,000 quadratic.
void fill(const std::string& queue_dir, std::int64_t waiting) {
  const std::string text = bedrune::pretty_json_str(worker_item());
  for (std::int64_t i = 0; i < waiting; ++i) {
    bench::write_file(queue_dir + "/queued-" + bedrune::uuid1_hex() + "-ext", text);
  }
}

// A queue over a directory filled with `waiting` items, kept for every run
// of the benchmark at that size (the cycle leaves the number waiting as it
// found it), so that 100,000 files are written once. The queue has looked
// at its directory once, as a worker does at its first take.
struct FilledQueue {
  explicit FilledQueue(std::int64_t waiting)
      : queue("bench", std::chrono::seconds(60), dir.path()) {
    fill(queue.queue_path(), waiting);
    queue.get_count();
  }
  bench::ScratchDir dir;
  tessik::LinuxExt4Queue queue;
};

FilledQueue& filled_queue(std::int64_t waiting) {
  static std::map<std::int64_t, std::unique_ptr<FilledQueue>> queues;
  auto& queue = queues[waiting];
  if (!queue) queue = std::make_unique<FilledQueue>(waiting);
  return *queue;
}

// The directory of a filled queue, for the scans.
const std::string& filled_dir(std::int64_t waiting) {
  return filled_queue(waiting).queue.queue_path();
}

void BM_FilesystemQueueCycle(benchmark::State& state) {
  bench::run_queue_cycles(state, filled_queue(state.range(0)).queue);
  state.counters["waiting"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FilesystemQueueCycle)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// Floors: one pass over the directory's names, as every sweep makes, and
// the same pass with the modification time of every queued file, the least
// a take in modification-time order must read.
void BM_ScanQueueDirectory(benchmark::State& state, bool stat_each) {
  const std::string& queue_dir = filled_dir(state.range(0));
  for (auto _ : state) {
    DIR* d = opendir(queue_dir.c_str());
    std::int64_t names = 0;
    timespec oldest{INT64_MAX, 0};
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != 'q') continue;
      ++names;
      struct stat st;
      if (stat_each && fstatat(dirfd(d), e->d_name, &st, 0) == 0 &&
          (st.st_mtim.tv_sec < oldest.tv_sec ||
           (st.st_mtim.tv_sec == oldest.tv_sec && st.st_mtim.tv_nsec < oldest.tv_nsec))) {
        oldest = st.st_mtim;
      }
    }
    closedir(d);
    benchmark::DoNotOptimize(names);
    benchmark::DoNotOptimize(oldest);
  }
}
BENCHMARK_CAPTURE(BM_ScanQueueDirectory, list, false)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ScanQueueDirectory, list_and_stat, true)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
