// The warm runner: an interpreter started once, with the op side of the
// protocol loaded and common standard modules imported, that forks a fresh
// child for every job that connects to it (warm_protocol.h). It never
// imports an op's package itself: each child imports the op from the
// extension folder as it is at that moment.
#pragma once

#include <sys/types.h>

namespace velto_ops_runner {

// Serves jobs on the listening socket at WARM_LISTEN_FD until it is killed.
// Dies with `worker` (PR_SET_PDEATHSIG), and returns at once when `worker`
// is no longer its parent. Only connections of its own user are served.
// Each child: joins the job's process group, dies with the warm runner,
// takes the job's standard descriptors and environment, and runs
// run_op_job; its exit status goes back to the job.
int serve_jobs(pid_t worker, char* program);

}  // namespace velto_ops_runner
