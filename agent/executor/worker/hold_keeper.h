// HoldKeeper: keeps the worker's hold on the work-queue item of the job in
// hand, however long the job takes, so that no other taker gets the item
// while this worker lives.
//
// tick() is called from every wait of the job (the op runner's child
// processes, the back-off between record writes); it renews the hold
// (Queue::renew_hold) once interval() has passed since the hold was taken
// or last renewed. A worker that dies stops renewing, and its item comes
// back after the queue's visibility timeout.
//
// Logs to "velto.executor.worker.hold_keeper". Not thread-safe: belongs to
// the worker's thread.
#pragma once

#include <chrono>
#include <string>

#include "workflow/datasource/aqueue/queue.h"

namespace velto {

class HoldKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps the hold on `guid`, just taken from `queue`.
  HoldKeeper(tessik::Queue& queue, std::string guid);

  // A third of the queue's visibility timeout, at least 10 ms: often enough
  // that a renewal late by up to a third still keeps the hold.
  static std::chrono::milliseconds interval(const tessik::Queue& queue);

  // Renews the hold when it is due. After a lost hold (the queue logs the
  // WARNING) it renews no more. A renewal that fails (the queue cannot be
  // reached) is logged at ERROR "Failed to renew the hold on item %s: %s"
  // and tried again at the next tick. Never throws.
  void tick();

  bool lost() const { return lost_; }

 private:
  tessik::Queue& queue_;
  std::string guid_;
  std::chrono::milliseconds interval_;
  Clock::time_point last_renewal_;
  bool lost_ = false;
};

}  // namespace velto
