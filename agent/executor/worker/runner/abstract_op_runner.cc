/*
 * Drives one job through up to three attempts, with a stronger repair of the installation between
 * them. Derived runners supply the steps (pre_run_hook, run_op, recreate_ops_env), and this code
 * fixes their order. The wait callback is shared with the package manager, so it also ticks during
 * repairs, and callback_failed_ tells its exceptions from those of a failed install.
 */
#include "agent/executor/worker/runner/abstract_op_runner.h"

#include "agent/executor/child_settings.h"
#include "agent/executor/worker/op_errors.h"
#include "foundation/log/logger.h"

namespace velto {

namespace {

bedrune::log::Logger& log() {
  static bedrune::log::Logger& logger =
      bedrune::log::getLogger("velto.executor.worker.runner.abstract_op_runner");
  return logger;
}

std::string strip(const std::string& s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

AbstractOpRunner::AbstractOpRunner(std::shared_ptr<AbstractPackageManager> ops_installer)
    : ops_installer_(std::move(ops_installer)) {
  watch_.output_limit = ops_output_limit();
}

void AbstractOpRunner::set_wait_callback(std::function<void()> callback,
                                         std::chrono::milliseconds interval) {
  watch_.tick_interval = interval;
  watch_.on_tick = nullptr;
  if (callback) {
    watch_.on_tick = [this, callback = std::move(callback)] {
      try {
        callback();
      } catch (...) {
        // The flag is set before rethrowing because the mitigation code sees only an exception of
        // unknown type.
        callback_failed_ = true;
        throw;
      }
    };
  }
  // The manager's watch is read, changed and set back, so its other fields, such as its own output
  // limit, are kept.
  ChildWatch manager_watch = ops_installer_->child_watch();
  manager_watch.on_tick = watch_.on_tick;
  manager_watch.tick_interval = interval;
  ops_installer_->set_child_watch(std::move(manager_watch));
}

void AbstractOpRunner::rebuild_ops_env(const std::string& package) {
  recreate_ops_env();
  ops_installer_->install(package);
}

OpResult AbstractOpRunner::run_operation(Json& job) {
  OpSpec spec = OpSpec::from_job(job);
  // Cleared for each job, otherwise a callback failure in an earlier job would stop a later
  // install failure from being wrapped.
  callback_failed_ = false;
  pre_run_hook();
  for (int attempt = 1;; ++attempt) {
    try {
      return run_op(spec);
    } catch (const OpInvocationError& e) {
      log().info("Op package validation failed. Return code %s [%s]", e.returncode(),
                 strip(e.output_text()));
      // Attempt 1 leads to an install and attempt 2 to a rebuild; attempt 3 ends the otherwise
      // unbounded loop by rethrowing.
      if (attempt > 2) {
        log().error("All mitigations unsuccessful.");
        throw;
      }
      try {
        if (attempt > 1) {
          log().warning(
              "Reinstalling op did not solve the problem. Recreating virtualenv to try again.");
          rebuild_ops_env(spec.package);
        } else {
          ops_installer_->install(spec.package);
        }
      } catch (...) {
        if (callback_failed_) throw;
        // The new error carries the failed op run's details, with the install failure as its
        // cause.
        throw OpInvocationError(e.op_spec(), e.returncode(), e.output(), std::current_exception());
      }
    }
  }
}

}  // namespace velto
