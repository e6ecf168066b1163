/*
 * Keeps every in-memory queue of the process in two maps keyed by base name and guarded by one
 * lock. An item goes from the waiting line to the processing map when taken, and back to the tail
 * of the line when it expires or is reset. Each instance remembers the expiry it set on an item;
 * comparing that with the shared expiry shows whether the hold is still its own. The public
 * methods take the lock and the helpers expect it to be held.
 */
#include "workflow/datasource/aqueue/in_memory_queue.h"

#include <fmt/printf.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "foundation/log/logger.h"
#include "foundation/uuid.h"
#include "workflow/errors.h"

namespace tessik {
namespace {

using Clock = std::chrono::system_clock;

struct Entry {
  std::string guid;
  Json item;
};

struct Held {
  Clock::time_point expiry;
  Entry entry;
};

// The structures of one live queue name; destroy() removes them.
struct Structures {
  std::deque<Entry> line;                  // QUEUES: the waiting line
  std::map<std::string, Held> processing;  // PROCESSING_ITEMS
  std::vector<std::string> deleted;        // DELETED, in order of deletion
};

// Not recursive: a method that holds it must not call another public queue method that locks. The
// lock inside Holds is taken after it.
std::mutex Q_LOCK;

// Guarded by Q_LOCK.
std::map<std::string, Structures>& live_queues() {
  static std::map<std::string, Structures> queues;
  return queues;
}

// QUEUED_ITEMS: guids queued under a name and not yet deleted. Outlives
// destroy() until the name is constructed again. Guarded by Q_LOCK.
std::map<std::string, std::set<std::string>>& queued_items() {
  static std::map<std::string, std::set<std::string>> items;
  return items;
}

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("tessik.datasource.aqueue.memory");
}

Json as_queue_item(const Entry& entry) { return Json{{"guid", entry.guid}, {"item", entry.item}}; }

bool is_deleted(const Structures& q, const std::string& guid) {
  return std::find(q.deleted.begin(), q.deleted.end(), guid) != q.deleted.end();
}

// Moves a held item to the tail of the waiting line. Caller holds Q_LOCK.
void return_item(Structures& q, const std::string& guid) {
  auto held = q.processing.find(guid);
  if (held == q.processing.end()) {
    QueueFailure failure(fmt::sprintf("Failed to reset visibility for %s ('%s')", guid, guid));
    logger().log_exc(bedrune::log::ERROR, std::make_exception_ptr(failure),
                     "Failed to find guid %s in queue to reset visibility", guid);
    throw failure;
  }
  // The entry lives inside the map node, so it is moved out before the node is erased.
  q.line.push_back(std::move(held->second.entry));
  q.processing.erase(held);
}

// The live structures of a queue name. Caller holds Q_LOCK.
Structures& live(const std::string& base_name) {
  auto found = live_queues().find(base_name);
  if (found == live_queues().end()) {
    throw QueueFailure(fmt::sprintf("Queue %s not accessible", base_name));
  }
  return found->second;
}

// live() after returning the held items whose timeout has passed to the
// waiting line. Caller holds Q_LOCK.
Structures& swept(const std::string& base_name) {
  Structures& q = live(base_name);
  const auto now = Clock::now();
  // Guids are collected first because return_item() erases from the map being walked. Items that
  // expire together rejoin the line in guid order, not in order of expiry.
  std::vector<std::string> expired;
  for (const auto& [guid, held] : q.processing) {
    if (held.expiry < now) expired.push_back(guid);
  }
  for (const auto& guid : expired) return_item(q, guid);
  return q;
}

}  // namespace

InMemoryQueue::InMemoryQueue(std::string base_name, Duration visibility_timeout)
    : Queue(std::move(base_name), visibility_timeout) {
  std::lock_guard lock(Q_LOCK);
  // Only the instance that creates the name clears the guids left from a destroyed queue; one that
  // joins a live queue must keep them.
  if (live_queues().try_emplace(this->base_name()).second) {
    queued_items()[this->base_name()].clear();
  }
}

std::int64_t InMemoryQueue::get_count() {
  std::lock_guard lock(Q_LOCK);
  const Structures& q = swept(base_name());
  // Each deletion mark stands for one entry still in the line, so 5 entries with 2 marks count as
  // 3.
  return static_cast<std::int64_t>(q.line.size() - q.deleted.size());
}

std::optional<Json> InMemoryQueue::get_next_item() {
  std::lock_guard lock(Q_LOCK);
  Structures& q = swept(base_name());
  if (q.line.empty()) return std::nullopt;
  Entry entry = std::move(q.line.front());
  q.line.pop_front();
  if (is_deleted(q, entry.guid)) {
    // Entry and mark go together, which keeps the subtraction in get_count() right.
    std::erase(q.deleted, entry.guid);
    return std::nullopt;
  }
  Json answer = as_queue_item(entry);
  // Copied before the entry is moved into the processing map.
  const std::string guid = entry.guid;
  const Clock::time_point expiry = Clock::now() + visibility_timeout();
  q.processing.insert_or_assign(guid, Held{expiry, std::move(entry)});
  // The same expiry is stored in both places and serves as the hold's token. Say A takes an item
  // at second 0 with a 30 second timeout, giving token 30. A sweep at 31 returns it and B takes it
  // at 32, giving expiry 62. A's token no longer matches, so A cannot delete or renew B's item.
  holds_.set(guid, expiry);
  return answer;
}

std::vector<Json> InMemoryQueue::get_all_items() {
  std::lock_guard lock(Q_LOCK);
  const Structures& q = swept(base_name());
  std::vector<Json> items;
  for (const Entry& entry : q.line) {
    if (!is_deleted(q, entry.guid)) items.push_back(as_queue_item(entry));
  }
  return items;
}

void InMemoryQueue::delete_item(const std::string& guid) {
  std::lock_guard lock(Q_LOCK);
  if (const auto hold = holds_.find(guid)) {
    // Uses live() rather than swept(), which would itself return a timed-out item to the line and
    // so end this object's hold.
    Structures& q = live(base_name());
    // The hold found above is a copy, so it can still be read after this.
    holds_.forget(guid);
    // Only renew_hold() records a loss, and it logged the warning then, so this throws without
    // logging again.
    if (hold->lost) throw hold_lost(*this, guid);
    const auto held = q.processing.find(guid);
    if (held == q.processing.end() || held->second.expiry != hold->token) {
      throw log_hold_lost(logger(), *this, guid);
    }
    q.processing.erase(held);
    queued_items()[base_name()].erase(guid);
    return;
  }
  Structures& q = swept(base_name());
  std::set<std::string>& queued = queued_items()[base_name()];
  if (queued.erase(guid) == 0) {
    throw bedrune::ValueError(
        fmt::sprintf("Queue %s has never seen item guid %s", base_name(), guid));
  }
  // Held through another instance: that holder finds the entry gone at its next delete or renewal
  // and gets a lost hold.
  if (q.processing.erase(guid) > 0) return;
  try {
    q.deleted.push_back(guid);
  } catch (const std::bad_alloc& e) {
    throw QueueFailure(e.what(), std::current_exception());
  }
}

std::string InMemoryQueue::queue_item(const Json& item) {
  check_item(item);
  std::lock_guard lock(Q_LOCK);
  Structures& q = swept(base_name());
  std::string guid = bedrune::uuid1_hex();
  try {
    q.line.push_back(Entry{guid, item});
    try {
      queued_items()[base_name()].insert(guid);
    } catch (...) {
      // Without this rollback the item could be handed out, yet a delete through another instance
      // would reject its guid as never seen.
      q.line.pop_back();
      throw;
    }
    return guid;
  } catch (const std::bad_alloc& e) {
    throw QueueFailure(e.what(), std::current_exception());
  }
}

bool InMemoryQueue::renew_hold(const std::string& guid) {
  std::lock_guard lock(Q_LOCK);
  Structures& q = live(base_name());
  const auto hold = holds_.find(guid);
  if (!hold) throw not_held(*this, guid);
  if (hold->lost) return false;
  const auto held = q.processing.find(guid);
  if (held == q.processing.end() || held->second.expiry != hold->token) {
    // Recorded as lost rather than forgotten, so a later delete_item() fails with HoldLost instead
    // of treating the guid as one this object never held.
    holds_.lose(guid);
    log_hold_lost(logger(), *this, guid);
    return false;
  }
  held->second.expiry = Clock::now() + visibility_timeout();
  holds_.set(guid, held->second.expiry);
  return true;
}

void InMemoryQueue::reset_visibility_timeout(const std::string& guid) {
  std::lock_guard lock(Q_LOCK);
  holds_.forget(guid);
  // With swept() an expired item would already be back in the line, and return_item() would then
  // fail to find it.
  return_item(live(base_name()), guid);
}

void InMemoryQueue::destroy() {
  std::lock_guard lock(Q_LOCK);
  if (live_queues().erase(base_name()) == 0) {
    throw QueueFailure(fmt::sprintf("Failed to destroy queue %s", base_name()));
  }
}

}  // namespace tessik
