// InMemoryQueue: the queue contract (queue.h) in the memory of one process.
//
// One process-wide registry, keyed by base name, holds every in-memory queue;
// all instances constructed with the same base name share one queue, so an
// item queued through one instance can be taken through another. Each
// instance applies its own visibility timeout to the items it hands out.
// Items are stored unchanged.
//
// Every operation but reset_visibility_timeout() and destroy() first returns
// the held items whose timeout has passed to the tail of the waiting line.
// An item deleted while it waits stays in the line, marked deleted: it is
// no longer counted or listed, and the get_next_item() call that reaches it
// drops it and answers nullopt; the following call hands out the next item.
//
// Thread safety: every operation may be called from any thread; one lock,
// Q_LOCK, serialises all in-memory queues of the process. No guarantee
// across processes. Meant for tens of operations per second.
#pragma once

#include <chrono>

#include "workflow/datasource/aqueue/holds.h"
#include "workflow/datasource/aqueue/queue.h"

namespace tessik {

class InMemoryQueue : public Queue {
 public:
  // Joins the queue named `base_name`, creating it empty when the name has
  // no queue (also after destroy()).
  InMemoryQueue(std::string base_name, Duration visibility_timeout);

  // QueueFailure "Queue %s not accessible" (base name) after destroy().
  std::int64_t get_count() override;
  // QueueFailure "Queue %s not accessible" after destroy().
  std::optional<Json> get_next_item() override;
  std::vector<Json> get_all_items() override;
  // ValueError "Queue %s has never seen item guid %s" (base name, guid) for a
  // guid never queued or already deleted; QueueFailure after destroy(). An
  // item this object holds is deleted while it is still held with the expiry
  // this object set last (HoldLost otherwise, queue.h).
  void delete_item(const std::string& guid) override;
  // Sets the expiry of an item this object holds to now plus its visibility
  // timeout, while the item is held with the expiry this object set last.
  // QueueFailure after destroy().
  bool renew_hold(const std::string& guid) override;
  // ValueError when `item` is not a map; QueueFailure after destroy() or when
  // memory runs out.
  std::string queue_item(const Json& item) override;
  // Puts the held item at the tail of the waiting line. For a guid that is
  // not held: logs "Failed to find guid %s in queue to reset visibility" and
  // fails with QueueFailure "Failed to reset visibility for %s ('%s')".
  void reset_visibility_timeout(const std::string& guid) override;
  // QueueFailure "Failed to destroy queue %s" when the name is already
  // destroyed.
  void destroy() override;

 protected:
  std::string queue_type() const override { return "in_memory"; }

 private:
  // The expiry this object set last on each item it holds.
  Holds<std::chrono::system_clock::time_point> holds_;
};

}  // namespace tessik
