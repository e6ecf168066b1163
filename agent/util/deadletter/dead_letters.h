// DeadLetters: work-queue items set aside because no run can handle them (an
// item that names no job, a job record that cannot be found or read), and
// the count of failed deliveries that decides when an item gets there.
//
// This is state that only this worker keeps, beside its work queue: another
// implementation sharing the queue never looks at it, and taking, listing
// and deleting the queue's items work for it unchanged. An item leaves the
// work queue only after its dead letter is stored, so a failure in between
// leaves the item where it was (and a dead letter that list() does not show
// yet, replaced when the item is set aside again).
//
// Thread safety: an instance belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"
#include "workflow/datasource/aqueue/queue.h"

namespace velto {

struct DeadLetter {
  std::string guid;                   // the item's guid in the work queue
  std::optional<std::string> job_id;  // the job the item named, if any
  bedrune::Timestamp set_aside;       // when it was set aside (UTC)
  std::int64_t deliveries = 0;        // failed deliveries until then
  std::string reason;                 // what the last delivery failed with
};

class DeadLetters {
 public:
  virtual ~DeadLetters() = default;

  // Counts one more failed delivery of the item `guid` and answers the
  // failed deliveries counted so far, this one included. The count survives
  // a restart. Back ends document their failures.
  virtual std::int64_t count_failure(const std::string& guid) = 0;

  // Forgets the failure count of `guid`; nothing when there is none.
  virtual void forget(const std::string& guid) = 0;

  // Stores `letter` with the item letter.guid as it is in the work queue
  // (`item`: the item's content, the "item" member of the queue item, when
  // it could be read; back ends that copy the stored item ignore it), then
  // deletes the
  // item from the work queue through the queue and forgets its count.
  // Answers false, storing nothing, when the queue no longer has the item
  // for this holder (its delete fails with ValueError).
  virtual bool set_aside(const DeadLetter& letter, const std::optional<bedrune::Json>& item) = 0;

  // The dead letters, oldest first.
  virtual std::vector<DeadLetter> list() = 0;

  // Puts the dead letter `guid` back on the work queue as a waiting item,
  // its content as it was, with no failures counted; false when there is no
  // such dead letter.
  virtual bool requeue(const std::string& guid) = 0;

  // Removes the dead letter `guid` for good; false when there is none.
  virtual bool purge(const std::string& guid) = 0;

  // The number of dead letters.
  virtual std::int64_t count() = 0;
};

// Sorts `letters` by the time they were set aside, then by guid.
void sort_oldest_first(std::vector<DeadLetter>& letters);

// The dead letters kept beside `queue`: FileDeadLetters for a file system
// queue, DatabaseDeadLetters for a database queue, InMemoryDeadLetters for
// an in-memory one. `queue` must outlive them. NotImplementedError for any
// other kind of queue.
std::unique_ptr<DeadLetters> dead_letters_for(tessik::Queue& queue);

}  // namespace velto
