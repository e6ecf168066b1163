// InMemoryDeadLetters: the dead letters (dead_letters.h) of an in-memory
// queue, kept by this object alone; they live as long as it does.
#pragma once

#include <map>

#include "agent/util/deadletter/dead_letters.h"
#include "workflow/datasource/aqueue/in_memory_queue.h"

namespace velto {

class InMemoryDeadLetters : public DeadLetters {
 public:
  explicit InMemoryDeadLetters(tessik::InMemoryQueue& queue) : queue_(queue) {}

  std::int64_t count_failure(const std::string& guid) override { return ++counts_[guid]; }
  void forget(const std::string& guid) override { counts_.erase(guid); }
  // An item that could not be read is deleted and kept as null.
  bool set_aside(const DeadLetter& letter, const std::optional<bedrune::Json>& item) override;
  std::vector<DeadLetter> list() override;
  // The item is queued again under a new guid.
  bool requeue(const std::string& guid) override;
  bool purge(const std::string& guid) override;
  std::int64_t count() override { return static_cast<std::int64_t>(letters_.size()); }

 private:
  tessik::InMemoryQueue& queue_;
  std::map<std::string, std::int64_t> counts_;
  std::map<std::string, std::pair<DeadLetter, bedrune::Json>> letters_;
};

}  // namespace velto
