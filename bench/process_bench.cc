// One op-runner process as the worker runs it: bedrune::process::run of the
// fixed-result runner with an OpSpec on its standard input, output collected,
// exit waited for. Beside it the floor: the same child started with
// posix_spawn and waited for with a blocking waitpid.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "foundation/process/subprocess.h"

namespace {

constexpr const char* OP_SPEC =
    R"({"package":"sample-ops","module":"sample_ops.ops","class":"SampleOps","method":"echo",)"
    R"("args":[],"kwargs":{}})";

// The runner built beside this program.
std::string runner_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fixed_result_runner")
      .string();
}

void BM_ProcessRunFixedRunner(benchmark::State& state) {
  bedrune::process::Options options;
  options.argv = {runner_path()};
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  options.input = OP_SPEC;
  options.timeout = std::chrono::seconds(1200);
  for (auto _ : state) {
    bedrune::process::Result result = bedrune::process::run(options);
    if (result.returncode != 0) state.SkipWithError("the runner failed");
  }
}
BENCHMARK(BM_ProcessRunFixedRunner)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpawnFixedRunner(benchmark::State& state) {
  const std::string program = runner_path();
  char path_entry[] = "PATH=/usr/bin:/bin";
  char* env[] = {path_entry, nullptr};
  for (auto _ : state) {
    if (bench::spawn_and_wait(program, OP_SPEC, env) != 0) state.SkipWithError("the runner failed");
  }
}
BENCHMARK(BM_SpawnFixedRunner)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
