// Worker: the run loop of velto-ex. One thread takes job ids from the work
// queue one at a time, runs each job's op through the op runner, and writes
// the outcome into the job record; jobs whose op asks for a retry wait on the
// delay queue and are queued again when their delay has passed.
//
// Outcome of one op run (process_job):
//   OpExecutionError / OpInvocationError  -> BOTCHED, result {"error": output}
//   result list (s, c, d), s true         -> COMPLETE, result c
//   result list, s false, d not null      -> QUEUED, result c; the job waits d
//                                            seconds (job_requeue_delay when
//                                            d is 0) on the delay queue
//   result list, s false, d null          -> MISFORTUNE, result c
//   any other value v                     -> COMPLETE, result v
// Missing trailing list elements are (true, null, null). A result list that
// is not one (more than three elements, a delay that is neither a number nor
// null) and a runner output whose result is not JSON (ValueError of the
// runner) are recorded as BOTCHED with {"error": <message>}.
//
// A record that lacks a field the run needs (KeyError), holds one of the
// wrong kind, or whose "id" is not its job id is recorded as BOTCHED with
// {"error": <message naming the field>} at once.
//
// Errors of one iteration: an item whose content cannot be read or that
// names no job, and a ValueError while running its job (a record that is
// missing or cannot be read among them) are failed deliveries of that item
// (poison_items.h): the item stays held and comes back, until it is set
// aside as a dead letter after queue.max_deliveries of them. A ValueError
// while deleting the item is logged at INFO "Job was already removed.". A
// queue, store or file failure caused by a lost database connection is
// logged at ERROR "A DB connection error occurred!! Exception: %s" and the
// loop goes on after the idle wait; every other error ends run() (ERROR
// "Worker terminating due to exception") and reaches the caller.
//
// Signals: while a Worker exists, SIGTERM and SIGINT only set its stop event
// (async-signal-safe); the loop logs "Stopping ASAP (signal %d)" on its own
// thread and ends after the iteration in progress, so a running job still
// gets its record updated and its item deleted. The previous handlers are
// restored by the destructor. At most one Worker may exist at a time.
//
// Logs to "velto.executor.worker.worker". Not thread-safe: one thread owns
// the worker and calls run().
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <string_view>

#include "agent/executor/job_store.h"
#include "agent/executor/worker/hold_keeper.h"
#include "agent/executor/worker/poison_items.h"
#include "agent/executor/worker/runner/abstract_op_runner.h"
#include "agent/executor/worker/stop_event.h"
#include "agent/util/dqueue/delay_queue.h"
#include "foundation/jsonutils.h"
#include "workflow/datasource/aqueue/queue.h"

namespace velto {

class Worker {
 public:
  // The delay queue and op runner of a Worker; a part left null is built
  // from the settings.
  struct Parts {
    std::unique_ptr<DelayQueue> requeue_queue;
    std::unique_ptr<AbstractOpRunner> op_runner;
  };

  // Reads settings no_job_sleep_seconds, job_requeue_delay and
  // queue.max_deliveries (default 5; ValueError when not whole numbers, or
  // the last below 1), builds the dead letters of `queue`
  // (dead_letters_for) and the parts not given: the delay queue of
  // `worker_id` from the settings (RuntimeError when the builder finds none
  // for queue.type; its ERROR line is logged) and the op runner of the
  // current run mode; then installs the signal handlers. `store` and `queue`
  // must not be null (ValueError).
  Worker(std::string worker_id, std::unique_ptr<JobStore> store,
         std::unique_ptr<tessik::Queue> queue, bool stop_when_empty = false, Parts parts = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Logs INFO "Worker %s is running", then iterates until the stop event is
  // set: an iteration that took an item (also one whose job failed) is
  // followed by the next at once; after one that took none the loop stops
  // when stop_when_empty is set, no item that failed here is still held by
  // this worker, the delay queue is empty and nothing waits on the work
  // queue; otherwise it waits up to no_job_sleep_seconds for the stop
  // event. An error escaping iterate() is logged and rethrown.
  void run();

  // requeue_jobs(), then at most one job from the work queue; true when a
  // job was taken and processed. Errors as described above.
  bool iterate();

  // Queues a new work item {"job_id": id} for every due delay-queue entry
  // (INFO "Requeueing job %s"); an entry leaves the delay queue only after
  // its item is queued, so a failure in between gives one run too many,
  // never a lost job. On a database job store a job whose jobspec is
  // "cancelled" is dropped instead; the jobspec is read from a store built
  // for each due job from $VELTO_WF_STORE when set and not empty, otherwise
  // from the settings. A record without a jobspec id is queued; so is a job
  // whose record or jobspec is missing or unreadable (ValueError), with a
  // WARNING. Any other failure of the lookup (a store that cannot be
  // reached) is logged at ERROR and ends the pass, the entry kept for the
  // next iteration. A failure to queue the item reaches the caller, the
  // entry kept.
  void requeue_jobs();

  // Loads the record of `job_id` and processes it, inside a log context with
  // "executor_job_id" and, nested, "workflow_id" and "jobspec_id" (null when
  // the record lacks them). A record whose status is already final
  // (COMPLETE, BOTCHED, MISFORTUNE: its item was delivered again) is left as
  // it is, with INFO "Job %s is already %s; its item is removed without
  // running the op again". An error is logged at ERROR "Run op terminating
  // due to exception" inside the outer context only, then rethrown.
  void run_job(const std::string& job_id);

  // Runs the job's op and records the outcome (table above). The record may
  // gain request.kwargs.intermediate_result (the op runner puts it there).
  void process_job(Json& job);

  // Sets the record's "result" and "status" and saves it. A record that
  // cannot be written as JSON is logged at ERROR "Unserializable result: %s,
  // intended job status: %s" and saved with the result's text form and
  // status BOTCHED instead. A save that fails for lack of space, a transient
  // I/O error or a lost database connection is tried again with a back-off
  // (retry_transient: an ERROR line per attempt) while the item's hold is
  // renewed, until it succeeds or a stop is requested (the failure then
  // reaches the caller).
  void update_job(Json& job, const Json& result, std::string_view status);

  // The handler of SIGTERM and SIGINT: records the signal and sets the stop
  // event of the current Worker. Async-signal-safe.
  static void sigterm(int signal_number);

  // Sets the stop event, as a signal does (without the log line).
  void stop() { stop_event_.set(); }

  const std::string& worker_id() const { return worker_id_; }
  JobStore& store() { return *store_; }
  tessik::Queue& queue() { return *queue_; }
  DelayQueue& requeue_queue() { return *requeue_queue_; }
  // The dead letters beside the work queue (e.g. for their count).
  DeadLetters& dead_letters() { return poison_.letters(); }
  bool stop_when_empty() const { return stop_when_empty_; }
  int64_t no_job_sleep_seconds() const { return no_job_sleep_seconds_; }
  int64_t job_requeue_delay() const { return job_requeue_delay_; }

 private:
  // Makes this worker the one the signal handler reaches and installs it for
  // SIGTERM and SIGINT. RuntimeError when another Worker exists; IOError
  // when sigaction fails.
  void install_handlers();
  // Logs "Stopping ASAP (signal %d)" once for a signal that has arrived.
  void log_stop_request();
  // Runs the job a taken queue item names; a failed delivery (see above)
  // is handed to poison_ and ends the scope without deleting the item.
  void handle_item(const Json& item);
  // The record of `job_id`; an IOError reading it (not a lost database
  // connection) becomes a ValueError naming the record.
  Json read_record(const std::string& job_id);
  // Whether stop_when_empty may stop the loop now.
  bool nothing_left();
  bool is_database_store() const;
  // update_job's save of the record, with the retries described there.
  void save_record(const Json& job);
  // Waits up to `delay` on the stop event, doing what is due meanwhile
  // (while_waiting); false when a stop was requested.
  bool wait_while_holding(std::chrono::milliseconds delay);
  // What is due periodically while a job waits (for its op runner's child
  // processes, between attempts to save its record): renewing the hold on
  // its item.
  void while_waiting();

  // Makes `keeper` the hold of the job in hand for its lifetime.
  class KeptHold {
   public:
    KeptHold(Worker& worker, HoldKeeper& keeper) : worker_(worker) {
      worker_.hold_keeper_ = &keeper;
    }
    ~KeptHold() { worker_.hold_keeper_ = nullptr; }
    KeptHold(const KeptHold&) = delete;
    KeptHold& operator=(const KeptHold&) = delete;

   private:
    Worker& worker_;
  };
  // Whether the jobspec of a due job that waits on a database store has
  // been cancelled.
  bool jobspec_cancelled(const std::string& job_id);

  std::string worker_id_;
  std::unique_ptr<JobStore> store_;
  std::unique_ptr<tessik::Queue> queue_;
  bool stop_when_empty_;
  int64_t no_job_sleep_seconds_;
  int64_t job_requeue_delay_;
  std::unique_ptr<DelayQueue> requeue_queue_;
  std::unique_ptr<AbstractOpRunner> op_runner_;
  PoisonItems poison_;
  StopEvent stop_event_;
  // The hold on the item of the job in hand; null between jobs.
  HoldKeeper* hold_keeper_ = nullptr;
  bool stop_logged_ = false;
  // Whether the last iterate() took an item from the work queue.
  bool found_item_ = false;
  struct sigaction previous_sigterm_ {};
  struct sigaction previous_sigint_ {};
};

}  // namespace velto
