/*
 * Picks the dead-letter store that matches the concrete type of a work queue, and holds the
 * ordering that stores apply to their listings. The store gets a reference to the same queue
 * object, through which it later deletes or requeues items.
 */
#include "agent/util/deadletter/dead_letters.h"

#include <fmt/printf.h>

#include <algorithm>
#include <tuple>

#include "agent/util/deadletter/database_dead_letters.h"
#include "agent/util/deadletter/file_dead_letters.h"
#include "agent/util/deadletter/in_memory_dead_letters.h"
#include "foundation/errors.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/aqueue/in_memory_queue.h"

namespace velto {

void sort_oldest_first(std::vector<DeadLetter>& letters) {
  std::sort(letters.begin(), letters.end(), [](const DeadLetter& a, const DeadLetter& b) {
    // The guid settles equal times, since std::sort may leave equal elements in any order.
    return std::tie(a.set_aside, a.guid) < std::tie(b.set_aside, b.guid);
  });
}

std::unique_ptr<DeadLetters> dead_letters_for(tessik::Queue& queue) {
  // A pointer dynamic_cast yields null for another type, so control falls through to the next
  // kind.
  if (auto* files = dynamic_cast<tessik::PosixFilesystemQueue*>(&queue)) {
    return std::make_unique<FileDeadLetters>(*files);
  }
  if (auto* database = dynamic_cast<tessik::DatabaseQueue*>(&queue)) {
    return std::make_unique<DatabaseDeadLetters>(*database);
  }
  if (auto* memory = dynamic_cast<tessik::InMemoryQueue*>(&queue)) {
    return std::make_unique<InMemoryDeadLetters>(*memory);
  }
  throw bedrune::NotImplementedError(fmt::sprintf("No dead letters for %s", queue.str()));
}

}  // namespace velto
