#include "agent/executor/worker/runner/abstract_op_runner.h"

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
    : ops_installer_(std::move(ops_installer)) {}

OpResult AbstractOpRunner::run_operation(Json& job) {
  OpSpec spec = OpSpec::from_job(job);
  pre_run_hook();
  for (int attempt = 1;; ++attempt) {
    try {
      return run_op(spec);
    } catch (const OpInvocationError& e) {
      log().info("Op package validation failed. Return code %s [%s]", e.returncode(),
                 strip(e.output_text()));
      if (attempt > 2) {
        log().error("All mitigations unsuccessful.");
        throw;
      }
      try {
        if (attempt > 1) {
          log().warning(
              "Reinstalling op did not solve the problem. Recreating virtualenv to try again.");
          recreate_ops_env();
        }
        ops_installer_->install(spec.package);
      } catch (...) {
        throw OpInvocationError(e.op_spec(), e.returncode(), e.output(), std::current_exception());
      }
    }
  }
}

}  // namespace velto
