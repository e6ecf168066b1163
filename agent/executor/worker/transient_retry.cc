/*
 * Repeats a step while its failure looks temporary, judged by the errno values in the exception's
 * cause chain or by a lost database connection. The caller's `wait` both spends the delay and
 * decides whether to go on.
 */
#include "agent/executor/worker/transient_retry.h"

#include <algorithm>
#include <cerrno>

#include "agent/executor/worker/db_connection_error.h"
#include "foundation/errors.h"
#include "foundation/float_text.h"
#include "foundation/log/logger.h"

namespace velto {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds FIRST_DELAY{100};
constexpr milliseconds LONGEST_DELAY{5000};

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("velto.executor.worker.transient_retry");
}

bool is_transient_errno(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    case ENFILE:
    case EMFILE:
      return true;
    default:
      return false;
  }
}

bool has_transient_errno(const std::exception& e) {
  const auto* io = dynamic_cast<const bedrune::IOError*>(&e);
  // An IOError with another errno does not end the search; its cause is examined next.
  if (io != nullptr && is_transient_errno(io->errnum())) return true;
  const auto* ours = dynamic_cast<const bedrune::Error*>(&e);
  if (ours == nullptr || !ours->cause()) return false;
  try {
    // A stored exception can only be inspected by throwing it again; a cause that is not a
    // std::exception ends the search with false.
    std::rethrow_exception(ours->cause());
  } catch (const std::exception& inner) {
    return has_transient_errno(inner);
  } catch (...) {
  }
  return false;
}

}  // namespace

bool is_transient_failure(const std::exception& e) {
  return has_transient_errno(e) || is_db_connection_error(e);
}

void retry_transient(const std::string& what, const std::function<void()>& step,
                     const std::function<bool(milliseconds)>& wait) {
  milliseconds delay = FIRST_DELAY;
  for (int attempt = 1;; ++attempt) {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      if (!is_transient_failure(e)) throw;
      logger().log_exc(bedrune::log::ERROR, std::current_exception(),
                       "Failed to write %s (attempt %d), trying again in %s s", what, attempt,
                       bedrune::float_text(static_cast<double>(delay.count()) / 1000));
      if (!wait(delay)) throw;
    }
    // The delays run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, since 6400 is cut to the
    // limit.
    delay = std::min(delay * 2, LONGEST_DELAY);
  }
}

}  // namespace velto
