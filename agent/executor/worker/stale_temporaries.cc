/*
 * Gathers the directories of a file-based queue and store, then removes old temporary files from
 * each.
 */
#include "agent/executor/worker/stale_temporaries.h"

#include <string>
#include <vector>

#include "foundation/fileutils/atomic_write.h"
#include "foundation/log/logger.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/store/filesystem_store.h"

namespace velto {

void remove_stale_temporaries(const tessik::Queue& queue, const tessik::Store& store) {
  std::vector<std::string> dirs;
  // The cast yields null for other kinds of queue, which then add no directory; with neither back
  // end file-based, the loop below does nothing.
  if (const auto* files = dynamic_cast<const tessik::PosixFilesystemQueue*>(&queue)) {
    dirs.push_back(files->queue_path());
  }
  if (const auto* files = dynamic_cast<const tessik::PosixFilesystemStore*>(&store)) {
    dirs.push_back(files->internal_path());
  }
  for (const std::string& dir : dirs) {
    // The queue's visibility timeout sets the age limit for the store's directory too.
    for (const std::string& path :
         bedrune::remove_stale_temporary_files(dir, queue.visibility_timeout())) {
      bedrune::log::getLogger("velto.executor.worker.worker")
          .info("Removed the stale temporary file %s", path);
    }
  }
}

}  // namespace velto
