// The holds of one queue object: for every item it handed out and still
// holds, the token it last set on the item (a file's modification time, a
// row's `modified`, an expiry). The token tells this object's hold apart
// from a later taker's: the item is still ours while it carries the token we
// set last. A hold found lost stays recorded as lost until the holder
// deletes or resets the item, so that its delete cannot reach the new
// holder's item.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/log/logger.h"
#include "workflow/datasource/aqueue/queue.h"
#include "workflow/errors.h"

namespace tessik {

template <typename Token>
class Holds {
 public:
  struct Hold {
    bool lost = false;
    Token token{};  // meaningless when lost
  };

  // Records that `guid` is held with `token` (replacing an earlier hold).
  void set(const std::string& guid, Token token) {
    std::lock_guard lock(mutex_);
    holds_.insert_or_assign(guid, Hold{false, std::move(token)});
  }
  // Records that the hold on `guid` was lost.
  void lose(const std::string& guid) {
    std::lock_guard lock(mutex_);
    holds_.insert_or_assign(guid, Hold{true, Token{}});
  }
  // The hold on `guid`; nullopt when this object does not hold it.
  std::optional<Hold> find(const std::string& guid) const {
    std::lock_guard lock(mutex_);
    const auto found = holds_.find(guid);
    if (found == holds_.end()) return std::nullopt;
    return found->second;
  }
  void forget(const std::string& guid) {
    std::lock_guard lock(mutex_);
    holds_.erase(guid);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Hold> holds_;
};

// HoldLost "Lost the hold on item %s of %s; leaving it to its current
// holder" (guid, the queue's text form).
HoldLost hold_lost(const Queue& queue, const std::string& guid);

// Logs the text of hold_lost() as a WARNING to `logger` and answers that
// error.
HoldLost log_hold_lost(bedrune::log::Logger& logger, const Queue& queue, const std::string& guid);

// ValueError "Queue %s does not hold item %s" (the queue's text form, guid):
// renew_hold() of an item the queue object did not hand out or no longer
// holds.
bedrune::ValueError not_held(const Queue& queue, const std::string& guid);

}  // namespace tessik
