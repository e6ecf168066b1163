// The cycle every queue benchmark measures: queue_item of a worker item,
// get_next_item, delete_item of the item taken, once per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include "workflow/datasource/aqueue/queue.h"

namespace bench {

// Runs the cycle on `queue` for the benchmark's iterations and reports the
// time of each step as counters in microseconds per iteration
// (queue_item_us, get_next_item_us, delete_item_us). The cycle leaves the
// number of waiting items as it found it. An empty take ends the benchmark
// with an error.
void run_queue_cycles(benchmark::State& state, tessik::Queue& queue);

}  // namespace bench
