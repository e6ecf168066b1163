/*
 * Takes queue items one at a time from delivery to a stored outcome. run() repeats iterate(),
 * which first moves due retries to the work queue, then handles one item inside the next_item()
 * callback: handle_item() finds the job id, run_job() loads and checks the record, process_job()
 * runs the op and update_job() saves the result. A normal return from the callback lets the item
 * be deleted; an exception keeps it. A process-wide pointer ties the signal handler to the stop
 * event, and hold_keeper_ lets long waits renew the hold on the item in hand.
 */
#include "agent/executor/worker/worker.h"

#include <fmt/printf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "agent/executor/config.h"
#include "agent/executor/result.h"
#include "agent/executor/worker/db_connection_error.h"
#include "agent/executor/worker/hold_keeper.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/executor/worker/op_spec.h"
#include "agent/executor/worker/runner/get_runner.h"
#include "agent/executor/worker/stale_temporaries.h"
#include "agent/executor/worker/transient_retry.h"
#include "agent/log/log_context.h"
#include "agent/util/builders.h"
#include "agent/util/job_status.h"
#include "foundation/errors.h"
#include "foundation/log/logger.h"
#include "workflow/datasource/aqueue/unreadable_item.h"
#include "workflow/errors.h"
#include "workflow/jobspec/jobspec.h"
#include "workflow/jobspec/status.h"

namespace velto {
namespace {

bedrune::log::Logger& logger() { return bedrune::log::getLogger("velto.executor.worker.worker"); }

// What the signal handler reaches: the stop event of the one Worker, and the
// number of the last signal received (0: none).
std::atomic<StopEvent*> g_stop_event{nullptr};
volatile std::sig_atomic_t g_signal_number = 0;

// The environment variable naming the store that holds the jobspecs.
constexpr const char* WF_STORE_ENV = "VELTO_WF_STORE";

int64_t int_setting(const char* key) { return bedrune::to_int(CONFIG().get_int(key)); }

// Used in the member initialisers, so a null part is refused before a later member dereferences
// it.
template <typename T>
std::unique_ptr<T> required(std::unique_ptr<T> part, const char* what) {
  if (!part) throw bedrune::ValueError(fmt::sprintf("A worker needs a %s", what));
  return part;
}

std::unique_ptr<DelayQueue> build_delay_queue(const std::string& worker_id) {
  std::unique_ptr<DelayQueue> built = builders::delayqueue(CONFIG(), worker_id);
  if (!built) throw bedrune::RuntimeError("No delay queue for the configured queue.type");
  return built;
}

void install_handler(int signal_number, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = Worker::sigterm;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets interrupted system calls such as read() resume, so a stop request does not
  // fail the I/O of a running job. poll() is not resumed, which StopEvent::wait() allows for.
  action.sa_flags = SA_RESTART;
  if (sigaction(signal_number, &action, previous) != 0) {
    throw bedrune::os_error(fmt::sprintf("sigaction(%d)", signal_number), errno);
  }
}

// Setting: failed deliveries of an item before it is set aside.
constexpr const char* MAX_DELIVERIES = "queue.max_deliveries";
constexpr int64_t DEFAULT_MAX_DELIVERIES = 5;

// Thrown out of a next_item() scope to keep the item undeleted once its
// failed delivery has been dealt with.
struct ItemLeftHeld {};

// A job record that cannot be read for a cause of its own (not the store's
// medium), e.g. a record file the worker may not read.
BEDRUNE_DEFINE_ERROR(UnreadableRecord, bedrune::ValueError);

// The job id that a work-queue item names; nullopt when it names none.
std::optional<std::string> job_id_of(const Json& item) {
  // The payload sits under "item" beside the "guid": {"guid": "g1", "item": {"job_id": "j1"}}
  // gives j1. An empty or non-text id counts as none.
  const auto payload = item.find("item");
  if (payload != item.end() && payload->is_object()) {
    const auto id = payload->find("job_id");
    if (id != payload->end() && id->is_string() && !id->get<std::string>().empty()) {
      return id->get<std::string>();
    }
  }
  return std::nullopt;
}

PoisonItems build_poison_items(tessik::Queue& queue) {
  return PoisonItems(
      dead_letters_for(queue),
      bedrune::to_int(CONFIG().get_int(MAX_DELIVERIES, DEFAULT_MAX_DELIVERIES)),
      std::chrono::duration_cast<PoisonItems::Clock::duration>(queue.visibility_timeout()));
}

std::string record_id(const Json& job) {
  const auto id = job.find("id");
  if (id == job.end() || !id->is_string()) {
    throw bedrune::ValueError("Job record has no text \"id\"");
  }
  return id->get<std::string>();
}

Json member_or_null(const Json& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? Json(nullptr) : *found;
}

}  // namespace

// Members are initialised in the order the class declares them: poison_ needs queue_, and the
// delay queue reads worker_id_ because the parameter has been moved from. The handlers come last,
// so a failure in an earlier step leaves the process's signal handling as it was.
Worker::Worker(std::string worker_id, std::unique_ptr<JobStore> store,
               std::unique_ptr<tessik::Queue> queue, bool stop_when_empty, Parts parts)
    : worker_id_(std::move(worker_id)),
      store_(required(std::move(store), "job store")),
      queue_(required(std::move(queue), "work queue")),
      stop_when_empty_(stop_when_empty),
      no_job_sleep_seconds_(int_setting("no_job_sleep_seconds")),
      job_requeue_delay_(int_setting("job_requeue_delay")),
      requeue_queue_(parts.requeue_queue ? std::move(parts.requeue_queue)
                                         : build_delay_queue(worker_id_)),
      op_runner_(parts.op_runner ? std::move(parts.op_runner) : get_runner()),
      poison_(build_poison_items(*queue_)) {
  remove_stale_temporaries(*queue_, store_->store());
  op_runner_->set_wait_callback([this] { while_waiting(); }, HoldKeeper::interval(*queue_));
  install_handlers();
}

void Worker::install_handlers() {
  StopEvent* expected = nullptr;
  // The slot is claimed only when it is empty, so a second Worker fails here without disturbing
  // the first one's registration or handlers.
  if (!g_stop_event.compare_exchange_strong(expected, &stop_event_)) {
    throw bedrune::RuntimeError("Only one Worker may exist at a time");
  }
  g_signal_number = 0;
  try {
    install_handler(SIGTERM, &previous_sigterm_);
    install_handler(SIGINT, &previous_sigint_);
  } catch (...) {
    sigaction(SIGTERM, &previous_sigterm_, nullptr);
    // The destructor does not run for a constructor that throws, so the slot is freed here;
    // otherwise no later Worker could be made.
    g_stop_event.store(nullptr);
    throw;
  }
}

Worker::~Worker() {
  // The callback captures this, and the members are destroyed only after this body, so it is
  // withdrawn first.
  op_runner_->set_wait_callback({});
  sigaction(SIGINT, &previous_sigint_, nullptr);
  sigaction(SIGTERM, &previous_sigterm_, nullptr);
  // Cleared after the old handlers are back, so a signal arriving in between goes to them and is
  // not swallowed by a handler without an event.
  g_stop_event.store(nullptr);
}

void Worker::sigterm(int signal_number) {
  // Stored before the event is set, so that the loop finds the number when the event wakes it.
  // stop() leaves it 0, which is why such a stop has no log line.
  g_signal_number = signal_number;
  if (StopEvent* event = g_stop_event.load()) event->set();
}

void Worker::log_stop_request() {
  // Read once, since a second signal may change the number between the test and the log line.
  const int signal_number = g_signal_number;
  if (signal_number != 0 && !stop_logged_) {
    stop_logged_ = true;
    logger().info("Stopping ASAP (signal %d)", signal_number);
  }
}

void Worker::run() {
  logger().info("Worker %s is running", worker_id_);
  while (!stop_event_.is_set()) {
    bool busy = false;
    try {
      busy = iterate();
    } catch (...) {
      log_stop_request();
      logger().exception("Worker terminating due to exception");
      throw;
    }
    log_stop_request();
    // An iteration whose item failed has still found work: the next item
    // may be one that runs.
    if (busy || found_item_) continue;
    if (stop_when_empty_ && nothing_left()) {
      logger().info("No work left, stopping");
      // With the event set, the wait below returns at once and the loop condition ends run().
      stop_event_.set();
    }
    stop_event_.wait(std::chrono::seconds(no_job_sleep_seconds_));
  }
  // A signal that ends the idle wait also ends the loop with no further iteration, so it is logged
  // here.
  log_stop_request();
}

bool Worker::iterate() {
  found_item_ = false;
  try {
    requeue_jobs();
    try {
      return queue_->next_item([this](const std::optional<Json>& item) {
        if (!item) return false;
        found_item_ = true;
        HoldKeeper keeper(*queue_, item->at("guid").get<std::string>());
        // Declared after `keeper` and therefore destroyed before it: hold_keeper_ is null again
        // before the object it pointed to is gone.
        const KeptHold kept(*this, keeper);
        handle_item(*item);
        return true;
      });
    } catch (const ItemLeftHeld&) {
      // The delivery has been counted already. The answer is false, but found_item_ stays true and
      // run() goes straight to the next item.
      return false;
    } catch (const tessik::HoldLost&) {
      return true;  // the job ran; its item belongs to another taker now
    } catch (const tessik::UnreadableItem& e) {
      // Set here because the content never reached the callback; otherwise run() would take the
      // queue for idle and wait.
      found_item_ = true;
      poison_.failed(e.guid(), std::nullopt, std::nullopt, e.what());
      return false;
    } catch (const bedrune::ValueError&) {
      // A ValueError from running the job does not get here, because handle_item() has turned it
      // into ItemLeftHeld.
      logger().info("Job was already removed.");
      return false;
    }
  } catch (const std::exception& e) {
    // This outer handler also covers requeue_jobs() and what the inner handlers throw, so a
    // connection lost at those points does not end the worker either.
    if (!is_db_connection_error(e)) throw;
    logger().error("A DB connection error occurred!! Exception: %s", e.what());
    return false;
  }
}

void Worker::handle_item(const Json& item) {
  const std::string guid = item.at("guid").get<std::string>();
  const std::optional<std::string> job_id = job_id_of(item);
  try {
    if (!job_id) {
      throw bedrune::ValueError(
          fmt::sprintf("Queue item names no job (no text \"job_id\"): %s", text_form(item)));
    }
    run_job(*job_id);
  } catch (const bedrune::ValueError& e) {
    const auto content = item.find("item");
    poison_.failed(guid, content != item.end() ? std::optional<Json>(*content) : std::nullopt,
                   job_id, e.what());
    // A normal return would let the item be deleted. The type has no base class, so a handler for
    // std::exception does not match it.
    throw ItemLeftHeld{};
  }
  // Reached for each outcome that was recorded, BOTCHED included: a failed op is still a handled
  // delivery. Errors other than ValueError pass by both calls and count neither way.
  poison_.handled(guid);
}

bool Worker::nothing_left() {
  return !poison_.holds_pending() && requeue_queue_->is_empty() && queue_->get_count() == 0;
}

bool Worker::is_database_store() const {
  const std::string type = store_->store().get_type();
  return type == "database" || type == "postgres";
}

bool Worker::jobspec_cancelled(const std::string& job_id) {
  const Json jobspec_id = member_or_null(store_->get(job_id), "jobspec_id");
  if (!jobspec_id.is_string()) return false;
  const char* wf_store_url = std::getenv(WF_STORE_ENV);
  const std::unique_ptr<tessik::Store> wf_store =
      wf_store_url != nullptr && *wf_store_url != '\0'
          ? builders::store(CONFIG(), std::string(wf_store_url))
          : builders::store(CONFIG());
  const tessik::JobSpec jobspec =
      tessik::JobSpec::load_from_record_id(jobspec_id.get<std::string>(), wf_store.get());
  return jobspec.get_status() == tessik::JOBSPEC_STATUS.cancelled;
}

void Worker::requeue_jobs() {
  const std::unique_ptr<ReadyJobs> ready = requeue_queue_->ready();
  // Going on to the next entry is what gives up the current one, so `continue` drops a cancelled
  // job, while a return or an exception keeps the entry for a later pass.
  while (const std::optional<std::string> job_id = ready->next()) {
    if (is_database_store()) {
      try {
        if (jobspec_cancelled(*job_id)) continue;
      } catch (const bedrune::ValueError& e) {
        // No record or jobspec to tell: the job is not known to be cancelled.
        logger().warning("Requeueing job %s without its jobspec check: %s", *job_id, e.what());
      } catch (const std::exception& e) {
        // The pass ends without taking the entry: it waits for the next
        // iteration.
        logger().error("Requeueing job %s postponed, its jobspec cannot be checked: %s", *job_id,
                       e.what());
        return;
      }
    }
    logger().info("Requeueing job %s", *job_id);
    queue_->queue_item(Json{{"job_id", *job_id}});
  }
}

void Worker::run_job(const std::string& job_id) {
  const log_context job_context(Json{{"executor_job_id", job_id}});
  try {
    Json job = read_record(job_id);
    const log_context ids_context(Json{{"workflow_id", member_or_null(job, "workflow_id")},
                                       {"jobspec_id", member_or_null(job, "jobspec_id")}});
    if (member_or_null(job, "id") != job_id) {
      // Saved under its "id", the record would land on another job's.
      logger().error("Job record %s has no \"id\" naming it", job_id);
      // The save uses this id, so the error lands in the record that the item names.
      job["id"] = job_id;
      update_job(job, Json{{"error", "KeyError: the job record's \"id\" is not its job id"}},
                 JobStatus::BOTCHED);
      return;
    }
    const Json status = member_or_null(job, "status");
    // A job waiting for a retry is QUEUED, which is not final, so its new item does run the op
    // again.
    if (status.is_string() && JobStatus::is_final(status.get<std::string>())) {
      // Delivered again after its outcome was written (a worker stopped
      // before it deleted the item): the outcome stands.
      logger().info("Job %s is already %s; its item is removed without running the op again",
                    job_id, status.get<std::string>());
      return;
    }
    process_job(job);
  } catch (...) {
    logger().exception("Run op terminating due to exception");
    throw;
  }
}

Json Worker::read_record(const std::string& job_id) {
  try {
    return store_->get(job_id);
  } catch (const bedrune::IOError& e) {
    // Passed on unchanged so that iterate() treats it as an outage; as an UnreadableRecord, which
    // is a ValueError, it would count as a failed delivery of this item.
    if (is_db_connection_error(e)) throw;
    throw UnreadableRecord(fmt::sprintf("Job record %s cannot be read (%s)", job_id, e.what()),
                           std::current_exception());
  }
}

void Worker::process_job(Json& job) {
  // A record without a field the run needs, or naming its op wrongly, stays
  // so: no retry helps.
  const auto botch_malformed = [&](const std::exception& e) {
    logger().exception("Job record is malformed");
    update_job(job, Json{{"error", e.what()}}, JobStatus::BOTCHED);
  };
  Result result;
  try {
    const OpResult outcome = op_runner_->run_operation(job);
    // A plain value is a success in itself: an op that returns 5 gives COMPLETE with result 5.
    // Only a tuple is taken apart into success, content and delay.
    result = outcome.is_tuple ? Result::from_list(outcome.value) : Result{true, outcome.value};
  } catch (const OpExecutionError& e) {
    logger().exception("Op threw an exception");
    update_job(job, Json{{"error", e.output()}}, JobStatus::BOTCHED);
    return;
  } catch (const KeyError& e) {
    botch_malformed(e);
    return;
  } catch (const InvalidOpSpec& e) {
    botch_malformed(e);
    return;
  } catch (const bedrune::ValueError& e) {
    // A result without meaning (not JSON, not a result list, a delay that
    // is not a finite number) cannot become right by running the op again.
    logger().exception("Op returned an invalid result");
    update_job(job, Json{{"error", e.what()}}, JobStatus::BOTCHED);
    return;
  }
  std::string_view status = JobStatus::MISFORTUNE;
  if (bedrune::is_truthy(result.successful)) {
    status = JobStatus::COMPLETE;
  } else if (!result.retry_delay.is_null()) {
    status = JobStatus::QUEUED;
    // (false, "busy", 30) waits 30 seconds. A delay of 0 is not null, so it still asks for a
    // retry, but it is not truthy and takes the configured delay.
    const double delay = bedrune::is_truthy(result.retry_delay)
                             ? result.retry_delay.get<double>()
                             : static_cast<double>(job_requeue_delay_);
    try {
      // Done before the record is saved as QUEUED, so a refused retry can still be recorded as
      // BOTCHED. If that save fails, the entry is already waiting.
      requeue_queue_->enqueue(record_id(job), delay);
    } catch (const bedrune::ValueError& e) {
      // A retry the delay queue cannot hold (a delay out of its range, a job
      // id it cannot name) would only run the op again.
      logger().exception("The retry cannot wait in the delay queue");
      update_job(job, Json{{"error", e.what()}}, JobStatus::BOTCHED);
      return;
    }
  }
  update_job(job, result.content, status);
}

void Worker::update_job(Json& job, const Json& result, std::string_view status) {
  job["result"] = result;
  job["status"] = status;
  try {
    save_record(job);
  } catch (const UnserializableRecord&) {
    const std::string text = text_form(result);
    logger().exception("Unserializable result: %s, intended job status: %s", text, status);
    // Only the result is replaced by text. This second save has no fallback, so if another field
    // is what cannot be written, the error reaches the caller.
    job["result"] = text;
    job["status"] = JobStatus::BOTCHED;
    save_record(job);
  }
}

void Worker::save_record(const Json& job) {
  // record_id() runs before the first attempt, so a record without a text id throws a ValueError
  // and nothing is written.
  retry_transient(
      fmt::sprintf("the record of job %s", record_id(job)), [&] { store_->update(job); },
      [this](std::chrono::milliseconds delay) { return wait_while_holding(delay); });
}

bool Worker::wait_while_holding(std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  // The wait is cut into slices so that the hold is renewed in time: a 5 s delay with a 2 s
  // interval wakes after about 2, 4 and 5 s, with a renewal check each time.
  const std::chrono::milliseconds slice = HoldKeeper::interval(*queue_);
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // The cast drops fractions, so 0.4 ms left becomes 0 and the loop would spin; the extra
    // millisecond carries the last wait past `until`.
    if (stop_event_.wait(std::min(slice, left + std::chrono::milliseconds(1)))) return false;
    while_waiting();
  }
  // Asked once more for a stop that came during the last while_waiting() call, or for a delay of
  // 0, where the loop body does not run.
  return !stop_event_.is_set();
}

void Worker::while_waiting() {
  // The pointer is null when process_job() or update_job() is called directly, outside iterate();
  // there is no hold to renew then.
  if (hold_keeper_ != nullptr) hold_keeper_->tick();
}

}  // namespace velto
