// FileDeadLetters: the dead letters (dead_letters.h) of a file system queue,
// in two directories beside its queue directory, under the queue's path
// prefix:
//   deadletter/<guid>-item    the item's file as it was in the queue
//   deadletter/<guid>-letter  {"deliveries","guid","job_id","reason",
//                             "set_aside"} (compact JSON)
//   deliveries/<guid>         the failed deliveries of a queued item, as a
//                             decimal number
// A letter whose item file is missing (a set-aside that broke off) is not
// listed. Files are written whole (atomically_write_file). Counts of
// several processes on one directory are read and written without a lock:
// one of two concurrent failures may go uncounted.
//
// Failures: IOError for a file that cannot be read, written or moved.
#pragma once

#include "agent/util/deadletter/dead_letters.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"

namespace velto {

class FileDeadLetters : public DeadLetters {
 public:
  explicit FileDeadLetters(tessik::PosixFilesystemQueue& queue);

  std::int64_t count_failure(const std::string& guid) override;
  void forget(const std::string& guid) override;
  // A held item that is a directory, not a file, is moved as it is.
  bool set_aside(const DeadLetter& letter, const std::optional<bedrune::Json>& item) override;
  std::vector<DeadLetter> list() override;
  bool requeue(const std::string& guid) override;
  bool purge(const std::string& guid) override;
  std::int64_t count() override;

  const std::string& letters_path() const { return letters_path_; }
  const std::string& counts_path() const { return counts_path_; }

 private:
  std::string item_file(const std::string& guid) const;
  std::string letter_file(const std::string& guid) const;

  tessik::PosixFilesystemQueue& queue_;
  std::string letters_path_;
  std::string counts_path_;
};

}  // namespace velto
