// PoisonItems: the worker's decision for a work-queue item that a run cannot
// handle because of the item itself (it names no job, its content cannot be
// read, the job record it names is missing or unreadable).
//
// Each such delivery is counted (the count survives a restart, dead
// letters keep it). Below `max_deliveries` the item stays held and comes
// back after the queue's visibility timeout (WARNING "Item %s could not be
// handled (failed delivery %d of %d): %s"); the delivery that reaches it
// sets the item aside as a dead letter (ERROR "Item %s set aside as a dead
// letter after %d failed deliveries: %s"). Items of another implementation
// sharing the queue are handled as ours are.
//
// Not thread-safe: the worker's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/util/deadletter/dead_letters.h"
#include "foundation/jsonutils.h"

namespace velto {

class PoisonItems {
 public:
  using Clock = std::chrono::steady_clock;

  // `letters` must not be null; `max_deliveries` at least 1 (ValueError).
  PoisonItems(std::unique_ptr<DeadLetters> letters, std::int64_t max_deliveries,
              Clock::duration visibility_timeout);

  // One delivery of the held item `guid` failed with `reason`; `content` is
  // the item's content when it could be read, `job_id` the job it named.
  // Counts it, then leaves the item held or sets it aside (see above). The
  // dead letters' failures reach the caller.
  void failed(const std::string& guid, const std::optional<bedrune::Json>& content,
              const std::optional<std::string>& job_id, const std::string& reason);

  // The item `guid` was handled after all: a failure count this process
  // made for it is forgotten.
  void handled(const std::string& guid);

  // Whether an item that failed here is still held by this worker: its
  // visibility timeout has not passed since it failed.
  bool holds_pending();

  DeadLetters& letters() { return *letters_; }
  std::int64_t max_deliveries() const { return max_deliveries_; }

 private:
  std::unique_ptr<DeadLetters> letters_;
  std::int64_t max_deliveries_;
  Clock::duration visibility_timeout_;
  // Items left held, with the moment their hold lapses.
  std::map<std::string, Clock::time_point> held_;
  // Items with a failure count made by this process.
  std::set<std::string> counted_;
};

}  // namespace velto
