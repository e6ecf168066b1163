// FileDelayQueue: the delay queue (delay_queue.h) of the file back ends, an
// in-memory priority queue of ready times mirrored by one file per entry so
// that pending retries survive a restart.
//
// Entries live in the persistence directory WORK_PATH/delayqueue/<worker id>,
// one file per entry, named as entry_name.h describes and holding "1". Ready
// times are seconds on the monotonic clock; the file keeps the delay, and
// its modification time the moment the delay started, so after a restart an
// entry is due when it would have been without the restart.
//
// A job id has at most one pending entry.
//
// Not thread-safe: the worker uses it from its one thread. Worker processes
// with different worker ids never share a directory.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "agent/util/dqueue/delay_queue.h"
#include "agent/util/dqueue/entry_name.h"
#include "agent/util/dqueue/peekable_priority_queue.h"

namespace velto {

// The prefix under which an entry file whose name cannot be read is set
// aside in the persistence directory.
inline constexpr const char* UNREADABLE_ENTRY_PREFIX = "unreadable-";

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
  // loads every entry file of the directory, due at its file's modification
  // time plus its delay. A file that matches the entry pattern but names no
  // job id or no finite delay is renamed to UNREADABLE_ENTRY_PREFIX + its
  // name, with an ERROR naming both; of several files for one job id the
  // one due first is kept and the others are removed (WARNING). IOError
  // when the directory cannot be listed.
  FileDelayQueue(std::string worker_id, const std::string& work_path,
                 Clock clock = monotonic_seconds);

  // Adds the entry (now + delay, job_id) and writes its entry file. A job id
  // that already has an entry keeps it, unchanged (WARNING). ValueError,
  // before anything changes, when `job_id` is empty or contains "/", "\" or
  // NUL (it could not be named in a file) or `delay` is not finite. IOError
  // when the file cannot be written; the entry is in memory all the same.
  void enqueue(const std::string& job_id, double delay) override;

  // A pass that reads the clock once, at its first next(), and hands out
  // every entry due at that moment, smallest ready time first (equal times
  // in job-id order). An id handed out stays in memory and on disk until
  // the pass's next next() call; only then its file and entry are removed,
  // so a caller that fails before asking again (the pass is destroyed)
  // leaves the entry to a later pass. A missing entry file is logged at
  // ERROR ("Job id %s was not found at all in the persistence queue");
  // IOError from next() when the file cannot be removed (the entry stays).
  // No directory is listed. Must not outlive the queue.
  std::unique_ptr<ReadyJobs> ready() override;

  // Adds the entry of the first entry file of `job_id`, due as at
  // construction, without writing a file; logs "Job id %s was not found at
  // all in the persistence queue" at ERROR when there is none. Does nothing
  // without persistence or when the job already has an entry.
  void load_job(const std::string& job_id) override;

  // Removes every entry file and every entry; true (the queue is empty).
  // IOError when a file cannot be removed.
  bool clear_queue() override;

  bool is_empty() override { return entries_.empty(); }

  const std::string& worker_id() const { return worker_id_; }
  // The directory of entry files; nullopt when it could not be made.
  const std::optional<std::string>& persistence_path() const { return persistence_path_; }
  // The ready time of the smallest entry; INFINITY when there is none.
  double next_ready_time() const { return next_ready_time_; }

 private:
  class Pass;
  struct Pending {
    double ready_time;
    std::string file;  // the entry file's name
  };

  void add(const std::string& job_id, Pending pending);
  // Loads the entry file `name` of `job_id` unless the job has an entry.
  void load_file(const std::string& name, const EntryName& entry);
  // Writes the entry file whole and durably before the entry is taken into
  // memory, so an entry never exists in memory only.
  void write_entry_file(const std::string& name);
  // Drops heap pairs of entries that left and sets next_ready_time_.
  void update_next_ready_time();
  // The job id of the smallest entry when it is due at `moment`.
  std::optional<std::string> due(double moment);
  // Removes the entry of `job_id` and its file.
  void commit(const std::string& job_id);
  // Every name in the persistence directory, sorted.
  std::vector<std::string> names() const;

  std::string worker_id_;
  Clock clock_;
  std::map<std::string, Pending> entries_;
  // (ready time, job id) of every entry; pairs whose entry has left or
  // changed are dropped when they come to the top.
  PeekablePriorityQueue<std::pair<double, std::string>> queue_;
  double next_ready_time_;
  std::optional<std::string> persistence_path_;
};

}  // namespace velto
