// A priority queue, smallest entry first, whose smallest entry can be looked
// at without taking it out.
//
// Not thread-safe: one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "foundation/errors.h"

namespace velto {

// The queue has no entry.
BEDRUNE_DEFINE_ERROR(Empty, bedrune::Error);

template <typename T>
class PeekablePriorityQueue {
 public:
  void put(T entry) { heap_.push(std::move(entry)); }

  // Takes the smallest entry out; Empty when there is none.
  T get() {
    check_not_empty();
    T entry = heap_.top();
    heap_.pop();
    return entry;
  }

  // The smallest entry, left in place; Empty when there is none.
  const T& peek() const {
    check_not_empty();
    return heap_.top();
  }

  bool empty() const { return heap_.empty(); }
  std::size_t qsize() const { return heap_.size(); }
  void clear() { heap_ = {}; }

 private:
  void check_not_empty() const {
    if (heap_.empty()) throw Empty("The queue is empty");
  }

  std::priority_queue<T, std::vector<T>, std::greater<T>> heap_;
};

}  // namespace velto
