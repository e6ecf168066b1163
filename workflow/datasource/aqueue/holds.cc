/*
 * Builds the errors for lost and absent holds, so that every caller reports them in the same
 * words.
 */
#include "workflow/datasource/aqueue/holds.h"

#include <fmt/printf.h>

namespace tessik {

HoldLost hold_lost(const Queue& queue, const std::string& guid) {
  return HoldLost(fmt::sprintf("Lost the hold on item %s of %s; leaving it to its current holder",
                               guid, queue.str()));
}

HoldLost log_hold_lost(bedrune::log::Logger& logger, const Queue& queue, const std::string& guid) {
  HoldLost lost = hold_lost(queue, guid);
  // The text goes in as an argument, so a percent sign in a queue name is not taken as a format.
  logger.warning("%s", lost.what());
  return lost;
}

bedrune::ValueError not_held(const Queue& queue, const std::string& guid) {
  return bedrune::ValueError(fmt::sprintf("Queue %s does not hold item %s", queue.str(), guid));
}

}  // namespace tessik
