// The JSON codec on a typical job record: pretty_json_str (sorted keys, the
// form of queue files and stored workflows) and loads (every record and
// queue file read).
#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

void BM_PrettyJsonStrJobRecord(benchmark::State& state) {
  const bench::Json record = bench::typical_job_record();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = bedrune::pretty_json_str(record);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrettyJsonStrJobRecord);

void BM_LoadsJobRecord(benchmark::State& state) {
  const std::string text = bedrune::dumps(bench::typical_job_record());
  for (auto _ : state) {
    bench::Json value = bedrune::loads(text);
    benchmark::DoNotOptimize(value);
  }
  state.counters["record_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadsJobRecord);

}  // namespace
