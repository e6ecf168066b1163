// The worker's log context: entries (job id, workflow id, jobspec id) that
// every record logged inside a block carries in its payload, without each
// call site passing them.
//
//   {
//     velto::log_context job({{"executor_job_id", job_id}});
//     log.info("Loaded job");   // envelope data.executor_job_id == job_id
//   }
//
// The context is a stack per thread: each thread sees only what it pushed.
// LogContextFilter, named for handlers by the logging configuration
// document as "velto.log.LogContextFilter", copies it into the records.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/jsonutils.h"
#include "foundation/log/record.h"

namespace velto {

// Pushes `entries` (a map from key to any JSON value) on the calling
// thread's context for the life of the object; the destructor pops them,
// also when the block is left by an exception. ValueError when `entries` is
// not a map. Not copyable; must be destroyed on the thread that made it.
class log_context {
 public:
  explicit log_context(bedrune::Json entries);
  // log_context({{"executor_job_id", id}}): the entries in the order given.
  log_context(std::initializer_list<std::pair<const std::string, bedrune::Json>> entries);
  ~log_context();
  log_context(const log_context&) = delete;
  log_context& operator=(const log_context&) = delete;
};

// The calling thread's context maps, outermost first.
const std::vector<bedrune::Json>& current_log_context();

// Never drops a record. Outside any context it changes nothing. Inside one
// it makes sure the record's extra is a map (null becomes one) with a map
// "data" (created when missing), and copies every context entry into "data",
// outermost first, so that inner entries win over outer ones and over what
// the log call put there. An extra or "data" that is something other than a
// map is left as it is. Touches only the calling thread's context.
class LogContextFilter : public bedrune::log::Filter {
 public:
  bool filter(bedrune::log::LogRecord& record) override;
};

// Makes "velto.log.LogContextFilter" known to logging configuration
// documents (idempotent; init_logging calls it).
void register_log_factories();

}  // namespace velto
