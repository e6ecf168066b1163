/*
 * Builds the op errors, fixing their text once at construction.
 */
#include "agent/executor/worker/op_errors.h"

#include "agent/executor/result.h"

namespace velto {

// The base is initialised before the members, so text_form reads output before it is moved into
// output_.
OpExecutionError::OpExecutionError(OpSpec op_spec, int returncode, Json output,
                                   std::exception_ptr cause, std::source_location where)
    : bedrune::Error(text_form(output), std::move(cause), where),
      op_spec_(std::move(op_spec)),
      returncode_(returncode),
      output_(std::move(output)) {}

std::string OpExecutionError::output_text() const { return what(); }

}  // namespace velto
