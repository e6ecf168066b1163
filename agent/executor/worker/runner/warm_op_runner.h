// WarmOpRunner: the op runner of packaged mode with a warm runner
// (setting "ops_runner_mode" = "warm"). Each job runs in a process of its
// own, forked from an interpreter the worker keeps started
// (WarmRunnerProcess), instead of a freshly started velto-ops-runner; the
// worker runs velto-ops-job (beside setting "frozen_ops_runner_exe") as
// the job's process, with the same input, output markers, exit codes,
// environment, time limit and kill as the one-shot runner, and the same
// install mitigation.
#pragma once

#include <memory>

#include "agent/executor/worker/runner/frozen_op_runner.h"
#include "agent/executor/worker/runner/warm_runner_process.h"

namespace velto {

class WarmOpRunner : public FrozenOpRunner {
 public:
  // Jobs served by one warm runner before it is replaced.
  static constexpr long MAX_JOBS_PER_WARM_RUNNER = 1000;

  explicit WarmOpRunner(std::shared_ptr<FrozenPackageManager> ops_installer);

  // FrozenOpRunner's, and the warm runner replaced.
  void recreate_ops_env() override;
  // The OpSpec run through velto-ops-job by the warm runner.
  OpResult run_op(const OpSpec& op_spec) override;

  const WarmRunnerProcess& warm_runner() const { return warm_; }

 private:
  std::shared_ptr<FrozenPackageManager> manager_;
  WarmRunnerProcess warm_;
};

}  // namespace velto
