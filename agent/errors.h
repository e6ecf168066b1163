// Error kinds of the agent.
#pragma once

#include "foundation/errors.h"

namespace velto {

// Base of the agent's own errors.
BEDRUNE_DEFINE_ERROR(VeltoError, bedrune::Error);
// The op package could not be installed.
BEDRUNE_DEFINE_ERROR(InstallationError, VeltoError);
// The ops virtual environment could not be made or used.
BEDRUNE_DEFINE_ERROR(VirtualenvError, VeltoError);
// A packaged-mode operation was asked of a non-packaged executable.
BEDRUNE_DEFINE_ERROR(NonFrozenExecutable, VeltoError);
// The operation is not allowed in this run mode.
BEDRUNE_DEFINE_ERROR(NotAllowed, VeltoError);

// OpExecutionError and OpInvocationError, which carry the OpSpec and the
// runner's output: agent/executor/worker/op_errors.h.

}  // namespace velto
