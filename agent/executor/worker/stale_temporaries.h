// Clearing away what writers killed before their rename left behind.
#pragma once

#include "workflow/datasource/aqueue/queue.h"
#include "workflow/datasource/store/store.h"

namespace velto {

// Removes the stale temporary files (remove_stale_temporary_files, older
// than the queue's visibility timeout) from the directory of a file queue
// and from that of a file store, each logged at INFO "Removed the stale
// temporary file %s". Other back ends have no such files. IOError when a
// directory cannot be listed or a file cannot be removed.
void remove_stale_temporaries(const tessik::Queue& queue, const tessik::Store& store);

}  // namespace velto
