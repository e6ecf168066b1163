// Retrying a step that failed for a reason the environment may lift: a
// full file system, a transient I/O error, a lost database connection. The
// worker writes a job record this way, so that the op, which has already
// run, is not run again because its result could not be stored at once.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace velto {

// True when the cause chain of `e` holds an IOError with errno ENOSPC,
// EDQUOT, EIO, EAGAIN, EINTR, ENOMEM, ENFILE or EMFILE, or when `e` is a
// failure caused by a lost database connection (is_db_connection_error).
bool is_transient_failure(const std::exception& e);

// Calls `step` until it returns. When it throws a transient failure, logs
// ERROR "Failed to write %s (attempt %d), trying again in %s s" (`what`, the
// attempt's number, the delay) with the failure's trace, then calls
// `wait(delay)` with delays of 0.1 s doubling up to 5 s; when `wait`
// answers false (the worker is to stop) the failure is thrown. Any other
// failure passes at once.
//
// Logs to "velto.executor.worker.transient_retry".
void retry_transient(const std::string& what, const std::function<void()>& step,
                     const std::function<bool(std::chrono::milliseconds)>& wait);

}  // namespace velto
