/*
 * Gives load_job an empty default that back ends may override.
 */
#include "agent/util/dqueue/delay_queue.h"

namespace velto {

void DelayQueue::load_job(const std::string&) {}

}  // namespace velto
