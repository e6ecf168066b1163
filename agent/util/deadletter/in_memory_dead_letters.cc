/*
 * Holds letters and their item content in a map keyed by guid, next to a map of failure counts. An
 * entry is stored before the queue deletes the item and is taken out again if that delete is
 * refused.
 */
#include "agent/util/deadletter/in_memory_dead_letters.h"

#include <algorithm>

#include "foundation/errors.h"

namespace velto {

bool InMemoryDeadLetters::set_aside(const DeadLetter& letter,
                                    const std::optional<bedrune::Json>& item) {
  letters_.insert_or_assign(letter.guid, std::pair{letter, item.value_or(nullptr)});
  try {
    queue_.delete_item(letter.guid);
  } catch (const bedrune::ValueError&) {
    letters_.erase(letter.guid);
    return false;
  }
  forget(letter.guid);
  return true;
}

std::vector<DeadLetter> InMemoryDeadLetters::list() {
  std::vector<DeadLetter> letters;
  for (const auto& [guid, entry] : letters_) letters.push_back(entry.first);
  sort_oldest_first(letters);
  return letters;
}

bool InMemoryDeadLetters::requeue(const std::string& guid) {
  const auto found = letters_.find(guid);
  if (found == letters_.end()) return false;
  const bedrune::Json& item = found->second.second;
  // Content kept as null goes back as an empty object. `item` refers into the map entry, so the
  // erase must come after this call; if the call throws, the dead letter stays.
  queue_.queue_item(item.is_object() ? item : bedrune::Json::object());
  letters_.erase(found);
  forget(guid);
  return true;
}

bool InMemoryDeadLetters::purge(const std::string& guid) {
  forget(guid);
  return letters_.erase(guid) > 0;
}

}  // namespace velto
