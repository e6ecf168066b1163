// The checks velto-ex makes at start, before it takes any job, of what every
// job will need. A failed check stops the worker at once with a StartupError
// that names the setting (or variable) and the path concerned, instead of
// failing each job later.
#pragma once

#include <string>

#include "agent/errors.h"
#include "foundation/config/config.h"

namespace velto {

// A setting or path that makes running jobs impossible.
BEDRUNE_DEFINE_ERROR(StartupError, VeltoError);

// The setting that lets the file delay queue run without its directory
// (pending retries then do not survive a restart); default false.
inline constexpr const char* ALLOW_WITHOUT_PERSISTENCE = "delayqueue.allow_without_persistence";

// Checks, in this order, and raises the first failure:
//  1. every duration setting (duration_settings.h; ValueError);
//  2. with a file queue or store: settings service_user and service_group
//     name a user and a group of this machine;
//  3. packaged mode: frozen_ops_runner_exe and frozen_pip_exe are
//     executable files;
//  4. with a file queue: queue.path is a directory, and its "queue"
//     directory exists or can be made, that this process can read, write
//     and enter; likewise store.path with "store" for a file store;
//  5. the extension folder (ops_install_path in packaged mode,
//     ops_virtualenv in environment mode) is such a directory or can be
//     made;
//  6. with a file delay queue: WORK_PATH is a directory and
//     `work_path`/delayqueue/`worker_id` is made (with its parent) and usable.
//     Where it cannot be had, the setting ALLOW_WITHOUT_PERSISTENCE true
//     turns the failure into a WARNING.
// Access is checked with the process's effective ids: the worker runs as
// the service user.
void check_startup(const bedrune::Config& config, const std::string& work_path,
                   const std::string& worker_id);

}  // namespace velto
