// AbstractOpRunner: runs a job's op in the op runner process and repairs a
// broken installation on the way.
//
// run_operation() makes sure the installation area exists (pre_run_hook),
// then runs the op. When the runner cannot load or call the op
// (OpInvocationError) the job's package is installed again and the op run
// once more; when that fails too, the whole installation area is recreated,
// the package installed and the op run a last time:
//
//   attempt 1  after pre_run_hook()          on failure: INFO, install
//   attempt 2  after one install             on failure: INFO, WARNING, rebuild_ops_env
//   attempt 3  after recreation and install  on failure: INFO, ERROR, the error is raised
//
// Logs to "velto.executor.worker.runner.abstract_op_runner". One runner lives
// as long as the worker and belongs to its thread; it keeps no state between
// jobs besides the installation area on disk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/executor/installer/package_manager.h"
#include "agent/executor/worker/invoke.h"
#include "agent/executor/worker/op_spec.h"

namespace velto {

class AbstractOpRunner {
 public:
  // Keeps at most ops_output_limit() bytes of each op run's output
  // (ValueError naming the setting when it is invalid).
  explicit AbstractOpRunner(std::shared_ptr<AbstractPackageManager> ops_installer);
  virtual ~AbstractOpRunner() = default;
  AbstractOpRunner(const AbstractOpRunner&) = delete;
  AbstractOpRunner& operator=(const AbstractOpRunner&) = delete;

  // Makes sure the installation area exists.
  virtual void pre_run_hook() = 0;
  // Rebuilds the installation area from nothing.
  virtual void recreate_ops_env() = 0;
  // Runs one OpSpec and returns its result (invoke.h for the outcomes).
  virtual OpResult run_op(const OpSpec& op_spec) = 0;
  // The last mitigation: the installation area rebuilt from nothing with
  // `package` installed. By default recreate_ops_env(), then the package
  // manager's install(package).
  virtual void rebuild_ops_env(const std::string& package);

  // Runs the op of a job record with the mitigation above. The OpSpec is built
  // by OpSpec::from_job (which may write "intermediate_result" into the
  // record's request). Returns what run_op returns. Raises OpExecutionError
  // as run_op does (never retried); the OpInvocationError of the third
  // attempt; or, when an install or recreation fails during mitigation, a new
  // OpInvocationError with the failed run's OpSpec, exit code and output and
  // that failure as its cause. Errors of from_job, pre_run_hook and run_op
  // other than these come through unchanged.
  OpResult run_operation(Json& job);

  AbstractPackageManager& ops_installer() const { return *ops_installer_; }

  // Calls `callback` on the worker's thread about every `interval` while a
  // child process of this runner runs: every op run and every install or
  // recreation of the installation area (the package manager gets the same
  // callback). When it throws, the child's whole process group is killed,
  // the child reaped, and the exception propagates out of run_operation as
  // it is: no mitigation follows and it is not wrapped. Replaces an earlier
  // callback; an empty one sets none. The callbacks refer to this runner:
  // set none before the package manager outlives it.
  void set_wait_callback(std::function<void()> callback,
                         std::chrono::milliseconds interval = std::chrono::seconds(1));

 protected:
  // How run_op implementations wait for the runner process.
  const ChildWatch& child_watch() const { return watch_; }

 private:
  std::shared_ptr<AbstractPackageManager> ops_installer_;
  ChildWatch watch_;
  // Set when the wait callback threw, so that run_operation lets its
  // exception through untouched.
  bool callback_failed_ = false;
};

}  // namespace velto
