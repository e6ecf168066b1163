// The messages between velto-ops-job (one per job, started by the worker)
// and the warm runner (velto-ops-runner --warm) over a local SOCK_SEQPACKET
// socket.
//
// The job sends one request: its process group as decimal text, a NUL, then
// its environment as NUL-ended "NAME=value" entries, with its standard
// input, output and error attached (SCM_RIGHTS, in that order). The warm
// runner forks a child for it that joins that process group, takes those
// three descriptors and that environment, and runs the op; when the child
// has ended, the runner answers with one message, the child's wait status
// (an int in host byte order). The job exits with that status, so that to
// its parent the job is the op's process; when the job's connection closes
// first, the runner kills the child.
#pragma once

#include <cstddef>

namespace velto_ops_runner {

// The largest request: the group, the environment.
inline constexpr std::size_t WARM_REQUEST_MAX = 1 << 16;
// The descriptor on which the warm runner finds its listening socket.
inline constexpr int WARM_LISTEN_FD = 3;

}  // namespace velto_ops_runner
