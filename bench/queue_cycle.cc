/*
 * Times the three steps of a queue cycle separately, adding up seconds per step over the benchmark
 * loop and turning the sums into averaged counters at the end.
 */
#include "queue_cycle.h"

#include <chrono>
#include <optional>
#include <string>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void run_queue_cycles(benchmark::State& state, tessik::Queue& queue) {
  const tessik::Json item = {{"job_id", "0b7c2a52-39a4-4d47-9f0c-5d8e0f1a2b3c"}};
  double queue_s = 0, take_s = 0, delete_s = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(queue.queue_item(item));
    queue_s += seconds_since(t0);
    t0 = Clock::now();
    std::optional<tessik::Json> taken = queue.get_next_item();
    take_s += seconds_since(t0);
    // An empty take leaves no guid to delete, so the loop stops here.
    if (!taken) {
      state.SkipWithError("the queue handed out nothing");
      break;
    }
    t0 = Clock::now();
    // The item taken need not be the one just queued: rows already waiting may come first.
    queue.delete_item((*taken)["guid"].get<std::string>());
    delete_s += seconds_since(t0);
  }
  // kAvgIterations divides by the iteration count: 0.002 s over 1,000 iterations is reported as 2
  // microseconds.
  const auto per_iteration = benchmark::Counter::kAvgIterations;
  state.counters["queue_item_us"] = benchmark::Counter(queue_s * 1e6, per_iteration);
  state.counters["get_next_item_us"] = benchmark::Counter(take_s * 1e6, per_iteration);
  state.counters["delete_item_us"] = benchmark::Counter(delete_s * 1e6, per_iteration);
}

}  // namespace bench
