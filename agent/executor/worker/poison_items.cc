/*
 * Decides, after each failed delivery of a queue item, whether the item stays held for redelivery
 * or is set aside as a dead letter. The count itself lives in the dead letters; this object only
 * remembers in memory which holds have not lapsed and which items it has counted. failed() adds to
 * both records and clears them at the limit, while handled() clears them on success.
 */
#include "agent/executor/worker/poison_items.h"

#include <fmt/printf.h>

#include "foundation/errors.h"
#include "foundation/log/logger.h"
#include "foundation/timeutils.h"

namespace velto {
namespace {

bedrune::log::Logger& logger() { return bedrune::log::getLogger("velto.executor.worker.worker"); }

}  // namespace

PoisonItems::PoisonItems(std::unique_ptr<DeadLetters> letters, std::int64_t max_deliveries,
                         Clock::duration visibility_timeout)
    : letters_(std::move(letters)),
      max_deliveries_(max_deliveries),
      visibility_timeout_(visibility_timeout) {
  if (!letters_) throw bedrune::ValueError("Poison items need dead letters");
  if (max_deliveries_ < 1) {
    throw bedrune::ValueError(
        fmt::sprintf("queue.max_deliveries must be at least 1, not %d", max_deliveries_));
  }
}

void PoisonItems::failed(const std::string& guid, const std::optional<bedrune::Json>& content,
                         const std::optional<std::string>& job_id, const std::string& reason) {
  const std::int64_t deliveries = letters_->count_failure(guid);
  counted_.insert(guid);
  // With max_deliveries 3, counts 1 and 2 leave the item held and count 3 sets it aside; with 1,
  // the first failure does.
  if (deliveries < max_deliveries_) {
    held_.insert_or_assign(guid, Clock::now() + visibility_timeout_);
    logger().warning("Item %s could not be handled (failed delivery %d of %d): %s", guid,
                     deliveries, max_deliveries_, reason);
    return;
  }
  held_.erase(guid);
  counted_.erase(guid);
  // Logged only when set_aside() returns true.
  if (letters_->set_aside(DeadLetter{guid, job_id, bedrune::utcnow(), deliveries, reason},
                          content)) {
    logger().error("Item %s set aside as a dead letter after %d failed deliveries: %s", guid,
                   deliveries, reason);
  }
}

void PoisonItems::handled(const std::string& guid) {
  held_.erase(guid);
  // An item without a failure counted by this process causes no forget() call.
  if (counted_.erase(guid) > 0) letters_->forget(guid);
}

bool PoisonItems::holds_pending() {
  const Clock::time_point now = Clock::now();
  // Lapsed holds are dropped here, so held_ shrinks even for items that never come back to this
  // worker.
  std::erase_if(held_, [&](const auto& hold) { return hold.second <= now; });
  return !held_.empty();
}

}  // namespace velto
