// The errors of running an op in the op runner.
#pragma once

#include <source_location>

#include "agent/executor/worker/op_spec.h"
#include "foundation/errors.h"

namespace velto {

// The op ran and failed: it raised (an "error" result), produced output
// without a valid result, or timed out. Its text is output_text().
class OpExecutionError : public bedrune::Error {
 public:
  // `output`: the runner's output text, or for an error result the value of
  // its "error" member (any JSON value). `returncode`: the runner's exit
  // code, or -N when signal N ended it (-9 when it was killed at the time
  // limit).
  OpExecutionError(OpSpec op_spec, int returncode, Json output, std::exception_ptr cause = nullptr,
                   std::source_location where = std::source_location::current());

  const char* kind() const noexcept override { return "OpExecutionError"; }
  const OpSpec& op_spec() const { return op_spec_; }
  int returncode() const { return returncode_; }
  const Json& output() const { return output_; }
  // A text output as it is, any other value as its compact JSON.
  std::string output_text() const;

 private:
  OpSpec op_spec_;
  int returncode_;
  Json output_;
};

// The runner cannot load or call the op (it exited with 13, 21, 42 or 55):
// usually the op's package is missing or broken.
class OpInvocationError : public OpExecutionError {
 public:
  using OpExecutionError::OpExecutionError;
  const char* kind() const noexcept override { return "OpInvocationError"; }
};

}  // namespace velto
