// The work-queue contract: small JSON items carried from producers to
// consumers with single delivery and a visibility timeout.
//
// Every back end promises:
//  1. Single delivery: an item handed out by get_next_item() is never handed
//     to a second caller while the first one holds it.
//  2. Visibility timeout: handing an item out does not remove it. The holder
//     deletes it with delete_item(). An item not deleted when the queue's
//     visibility timeout has passed since it was handed out re-enters the
//     queue and is handed out again, with the same guid and the same content.
// Fetching never blocks: with nothing available get_next_item() answers
// nullopt at once.
//
// Holds. The queue object that handed an item out holds it until it deletes
// or resets it. A holder whose work outlasts the visibility timeout keeps
// the item with renew_hold(), which starts the timeout again. A hold is lost
// when the timeout passed without renewal and another taker (in this or any
// other process) took the item, or when someone else deleted it; the holder
// then no longer touches the item: the renew_hold() or delete_item() that
// finds the hold lost logs a WARNING "Lost the hold on item %s of %s; leaving
// it to its current holder" (guid, text form), and neither call changes the
// item from then on. An item whose timeout passed but that nobody took since
// is still its holder's.
//
// A queue item is the JSON object {"guid": <text>, "item": <the queued map>}.
// Guids are made by queue_item(): a new version 1 UUID as 32 lower-case
// hexadecimal digits.
//
// Thread safety: each back end states its own; the in-memory and file back
// ends may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/jsonutils.h"

namespace tessik {

using bedrune::Json;

// How long a handed-out item stays invisible. Any std::chrono duration
// converts to it.
using Duration = std::chrono::microseconds;

class Queue {
 public:
  Queue(std::string base_name, Duration visibility_timeout);
  virtual ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& base_name() const { return base_name_; }
  Duration visibility_timeout() const { return visibility_timeout_; }

  // The text form "Queue(<get_type()>)/<base name>", used in messages.
  std::string str() const;

  // The back end's type name: queue_type(), unless a class overrides this.
  // NotImplementedError "Subclasses must have either a get_type() method, or
  // specify a queue_type." when the class declares neither.
  virtual std::string get_type() const;

  // The number of items waiting to be handed out (held items not counted).
  // QueueFailure when the queue cannot be reached.
  virtual std::int64_t get_count() = 0;

  // The next available queue item, now held by the caller; nullopt when
  // nothing is available. Never blocks. QueueFailure when the queue cannot be
  // reached; back ends document further failures.
  virtual std::optional<Json> get_next_item() = 0;

  // Scoped acquisition: takes the result of get_next_item() (a failure there
  // reaches the caller before `body` runs) and calls body(item) with it.
  //  - body returns: a taken item is deleted, and a failure of that delete
  //    (ValueError when it is already gone, QueueFailure) reaches the caller
  //    after the scope; otherwise body's result is returned.
  //  - body throws: nothing is deleted and the error passes on unchanged; the
  //    item stays held until its visibility timeout passes, or until
  //    reset_visibility_timeout().
  // With a nullopt result nothing is deleted.
  template <typename Body>
  auto next_item(Body&& body) {
    const std::optional<Json> item = get_next_item();
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, const std::optional<Json>&>>) {
      std::invoke(body, item);
      finish_item(item);
    } else {
      auto result = std::invoke(body, item);
      finish_item(item);
      return result;
    }
  }

  // The items waiting to be handed out, as queue items; empty when there are
  // none. QueueFailure when the queue cannot be reached.
  virtual std::vector<Json> get_all_items() = 0;

  // Removes the item for good, whether waiting or held. ValueError when the
  // queue has no such item; QueueFailure when it cannot be deleted.
  // An item that this object holds is removed only while the hold is still
  // its own; after a lost hold the item is left to its current holder and the
  // call fails with HoldLost (a ValueError). After the call, whatever its
  // outcome, this object holds the item no longer.
  virtual void delete_item(const std::string& guid) = 0;

  // Renews this object's hold on the item `guid` it handed out: the item
  // stays invisible to every taker for another visibility timeout from now.
  // Answers true when renewed; false after a lost hold (the item is left to
  // its current holder; the hold stays recorded as lost until delete_item()
  // or reset_visibility_timeout()). ValueError when this object does not
  // hold `guid` (it never handed it out, or deleted or reset it since);
  // QueueFailure when the queue cannot be reached (the hold stays, and a
  // later call may renew it).
  virtual bool renew_hold(const std::string& guid) = 0;

  // Adds `item` (a JSON map) and answers its new guid. ValueError when `item`
  // is not a map; QueueFailure when it cannot be queued.
  virtual std::string queue_item(const Json& item) = 0;

  // Makes the held item `guid` available again at once; this object holds it
  // no longer. QueueFailure when that fails, e.g. when the item is not held.
  virtual void reset_visibility_timeout(const std::string& guid) = 0;

  // Removes the queue and everything in it. QueueFailure when that fails.
  virtual void destroy() = 0;

 protected:
  // The class's declared type name; empty when it declares none.
  virtual std::string queue_type() const { return {}; }

  // Checks that a queued item is a map, in the wording of the argument
  // validators; ValueError otherwise.
  static void check_item(const Json& item);

 private:
  // The delete at the normal end of next_item().
  void finish_item(const std::optional<Json>& item);

  std::string base_name_;
  Duration visibility_timeout_;
};

// `value` itself when it points to a queue; ValueError "Not a queue: %s"
// (with "None" for a null pointer) otherwise. An argument validator.
Queue* is_queue(Queue* value);

}  // namespace tessik
