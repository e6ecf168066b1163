// The delay-queue contract: job ids that must not run again before their
// delay has passed.
//
// The worker puts a job on it when an op asks for a retry, and at the start
// of every iteration takes the due job ids out and queues them on the work
// queue again.
//
// Thread safety: each back end states its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velto {

// One pass over the due job ids, handed out lazily. A back end may keep
// resources (a clock reading, a transaction) for the pass; the pass must not
// outlive the queue it came from.
class ReadyJobs {
 public:
  virtual ~ReadyJobs() = default;
  // The next due job id, which leaves the queue as it is handed out; nullopt
  // when no further id is due in this pass. Back ends document their
  // failures.
  virtual std::optional<std::string> next() = 0;
};

class DelayQueue {
 public:
  virtual ~DelayQueue() = default;

  // Brings one job that is in the persistent store into this instance. Does
  // nothing by default (for back ends that always read their store).
  virtual void load_job(const std::string& job_id);

  // Adds `job_id`, to be handed out once `delay` seconds (fractions allowed)
  // have passed.
  virtual void enqueue(const std::string& job_id, double delay) = 0;

  // The job ids whose delay has passed, in ascending order of their ready
  // time.
  virtual std::unique_ptr<ReadyJobs> ready() = 0;

  // Empties the queue; true when it is now empty.
  virtual bool clear_queue() = 0;

  virtual bool is_empty() = 0;
};

}  // namespace velto
