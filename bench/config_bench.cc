// A setting read through FileConfig, as every component does at the point
// of use, over an INI file like the agent's: a key stored under the most
// specific service prefix, a key stored bare (found after three misses), and
// a key that is not in the file and comes from the agent's defaults table.
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/executor/config.h"
#include "bench_support.h"
#include "foundation/config/file_config.h"

namespace {

constexpr const char* CONFIG_FILE =
    "[config-default]\n"
    "torv.velto.executor.queue.path = /var/opt/velto/work\n"
    "torv.velto.executor.store.path = /var/opt/velto/work\n"
    "torv.velto.queue.type = LinuxExt4Queue\n"
    "torv.store.type = LinuxExt4Store\n"
    "queue.visibility_timeout = 1200\n"
    "service_user = velto\n"
    "service_group = velto\n"
    "frozen_ops_runner_exe = /opt/velto/bin/velto-ops-runner\n"
    "frozen_pip_exe = /opt/velto/bin/pip-installer\n"
    "ops_install_path = /var/opt/velto/ops\n"
    "worker.log.config = logging/agent-worker.yaml\n"
    "job_requeue_delay = 5\n";

class ConfigFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    bench::write_file(dir_.sub("config.ini"), CONFIG_FILE);
    auto defaults = std::make_shared<const bedrune::Json>(velto::build_config_defaults(
        false, "/var/opt/velto", [](const std::string&) { return std::nullopt; }));
    config_ = std::make_unique<bedrune::FileConfig>(velto::CONFIG_PREFIX, dir_.sub("config.ini"),
                                                    defaults);
  }
  void TearDown(const benchmark::State&) override { config_.reset(); }

 protected:
  void lookups(benchmark::State& state, const std::string& key) {
    for (auto _ : state) benchmark::DoNotOptimize(config_->get(key));
  }

  bench::ScratchDir dir_;
  std::unique_ptr<bedrune::FileConfig> config_;
};

BENCHMARK_F(ConfigFixture, BM_FileConfigGetPrefixed)(benchmark::State& state) {
  lookups(state, "queue.path");
}
BENCHMARK_F(ConfigFixture, BM_FileConfigGetBare)(benchmark::State& state) {
  lookups(state, "queue.visibility_timeout");
}
BENCHMARK_F(ConfigFixture, BM_FileConfigGetDefault)(benchmark::State& state) {
  lookups(state, "no_job_sleep_seconds");
}

}  // namespace
