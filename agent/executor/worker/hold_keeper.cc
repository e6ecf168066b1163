/*
 * Renews a queue hold from repeated tick() calls, comparing a steady clock with the last
 * successful renewal; a lost hold ends the renewals for good.
 */
#include "agent/executor/worker/hold_keeper.h"

#include <algorithm>

#include "foundation/log/logger.h"

namespace velto {
namespace {

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("velto.executor.worker.hold_keeper");
}

}  // namespace

HoldKeeper::HoldKeeper(tessik::Queue& queue, std::string guid)
    : queue_(queue),
      guid_(std::move(guid)),
      interval_(interval(queue)),
      last_renewal_(Clock::now()) {}

std::chrono::milliseconds HoldKeeper::interval(const tessik::Queue& queue) {
  using std::chrono::milliseconds;
  // A 30 s timeout gives 10 s; the floor stops a tiny timeout from causing a renewal at every
  // tick.
  return std::max(milliseconds(10),
                  std::chrono::duration_cast<milliseconds>(queue.visibility_timeout() / 3));
}

void HoldKeeper::tick() {
  if (lost_ || Clock::now() - last_renewal_ < interval_) return;
  try {
    const Clock::time_point started = Clock::now();
    lost_ = !queue_.renew_hold(guid_);
    // Counted from before the call, so a slow renewal does not postpone the next; skipped on an
    // exception, which leaves the renewal due.
    last_renewal_ = started;
  } catch (const std::exception& e) {
    logger().error("Failed to renew the hold on item %s: %s", guid_, e.what());
  }
}

}  // namespace velto
