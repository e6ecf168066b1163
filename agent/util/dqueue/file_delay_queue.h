// FileDelayQueue: the delay queue (delay_queue.h) of the file back ends, an
// in-memory priority queue of ready times mirrored by one file per entry so
// that pending retries survive a restart.
//
// Entries live in the persistence directory WORK_PATH/delayqueue/<worker id>,
// one file per entry named "requeue_<job id>_<delay text>_ext" and holding
// "1". The delay text of a whole number is that number ("5" for 5 and 5.0,
// "-2"); of any other delay the shortest decimal text that reads back to the
// same value ("2.5"). Ready times are seconds on the monotonic clock and are
// never stored: after a restart each entry waits its full delay again,
// counted from the moment it is loaded.
//
// Not thread-safe: the worker uses it from its one thread. Worker processes
// with different worker ids never share a directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/util/dqueue/delay_queue.h"
#include "agent/util/dqueue/peekable_priority_queue.h"

namespace velto {

inline constexpr const char* REQUEUE_FILE_FORMAT = "requeue_%s_%s_ext";
inline constexpr char REQUEUE_FILE_FORMAT_METACHAR = '_';

// The delay as it appears in entry file names (see above). `delay` must be
// finite.
std::string delay_text(double delay);

class FileDelayQueue : public DelayQueue {
 public:
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;
  static double monotonic_seconds();

  // The queue of `worker_id` under WORK_PATH().
  explicit FileDelayQueue(std::string worker_id = "worker-1");

  // The queue of `worker_id` under `work_path`, reading time from `clock`.
  // Creates the persistence directory with its missing parents; when that
  // fails, logs "Failed to create persistence path in DelayQueue, running
  // without persistence" at ERROR and keeps entries in memory only. Then
  // enqueues every entry file of the directory again under its own name.
  // ValueError naming the file when an entry file's name does not split into
  // exactly four parts at "_" or its delay text is not a finite number;
  // IOError when the directory cannot be listed or an entry written.
  FileDelayQueue(std::string worker_id, const std::string& work_path,
                 Clock clock = monotonic_seconds);

  // Adds the entry (now + delay, job_id) and writes its entry file (created,
  // or truncated when it exists). ValueError, before anything changes, when
  // `job_id` is empty or contains "_", "/" or "\" (it could not be named in
  // a file) or `delay` is not finite. IOError when the file cannot be
  // written; the entry is in memory all the same.
  void enqueue(const std::string& job_id, double delay) override;

  // A pass that reads the clock once, at its first next(), and hands out
  // every entry due at that moment, smallest ready time first (equal times
  // in job-id order). Each id leaves memory and disk before it is handed
  // out; a missing entry file is logged at ERROR ("Job id %s was not found
  // at all in the persistence queue"), several files for the id are logged
  // ("Job id %s queued multiple times; will still remove the first entry")
  // and the first is removed. IOError from next() when a file cannot be
  // removed; the entry has left memory. Must not outlive the queue.
  std::unique_ptr<ReadyJobs> ready() override;

  // Adds (now + delay, job_id) from the first entry file of `job_id`
  // without writing a file; logs "Job id %s was not found at all in the
  // persistence queue" at ERROR when there is none. Without persistence it
  // does nothing. ValueError as at construction for a malformed file.
  void load_job(const std::string& job_id) override;

  // Removes every entry file and every entry; true (the queue is empty).
  // IOError when a file cannot be removed.
  bool clear_queue() override;

  bool is_empty() override { return queue_.empty(); }

  const std::string& worker_id() const { return worker_id_; }
  // The directory of entry files; nullopt when it could not be made.
  const std::optional<std::string>& persistence_path() const { return persistence_path_; }
  // The ready time of the smallest entry; INFINITY when there is none.
  double next_ready_time() const { return next_ready_time_; }

 private:
  class Pass;

  // Puts (now + delay, job_id) into the queue.
  void add(const std::string& job_id, double delay);
  void write_entry_file(const std::string& name);
  void update_next_ready_time();
  // The due entry at `moment`, taken out of memory and disk, or nullopt.
  std::optional<std::string> take_due(double moment);
  void remove_entry_file(const std::string& job_id);
  // Names of the entry files of `job_id`, or of all entry files when empty;
  // sorted.
  std::vector<std::string> entry_names(const std::string& job_id = "") const;
  // entry_names(job_id), logging at ERROR when there is none.
  std::vector<std::string> files_of(const std::string& job_id) const;

  std::string worker_id_;
  Clock clock_;
  PeekablePriorityQueue<std::pair<double, std::string>> queue_;
  double next_ready_time_;
  std::optional<std::string> persistence_path_;
};

}  // namespace velto
