// OpRunner: the op runner of environment mode. Ops run with the interpreter
// of their virtual environment and the op script (invoke_subprocess).
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "agent/executor/installer/installer.h"
#include "agent/executor/worker/runner/abstract_op_runner.h"

namespace velto {

// Installed first, in this order, into a new virtual environment of the ops.
inline constexpr std::array<std::string_view, 3> OPS_VENV_BASE_PACKAGES = {
    "pip>=21.2,<22", "setuptools>=55,<=60.9.3", "wheel>=0,<1"};

class OpRunner : public AbstractOpRunner {
 public:
  explicit OpRunner(std::shared_ptr<Installer> ops_installer);

  // When the environment's interpreter does not exist: INFO "Op virtualenv
  // %s does not exist. Creating." and recreate_ops_env().
  void pre_run_hook() override;
  // The installer's reset(), then install() of each OPS_VENV_BASE_PACKAGES entry.
  void recreate_ops_env() override;
  // invoke_subprocess with the environment's interpreter.
  OpResult run_op(const OpSpec& op_spec) override;

 private:
  std::shared_ptr<Installer> installer_;
};

}  // namespace velto
