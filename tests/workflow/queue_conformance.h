// The fixture of the cases every Queue back end must pass (they are in
// queue_conformance_cases_test.cc). A back end's test file registers it with
// one line:
//
//   QUEUE_CONFORMANCE(InMemory, (queue_conformance::Backend{"InMemory", "in_memory", make}));
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "workflow/datasource/aqueue/queue.h"
#include "workflow/errors.h"
#include "workflow/queue_test_support.h"

namespace queue_conformance {

using bedrune::ValueError;
using tessik::Duration;
using tessik::Json;
using tessik::Queue;
using tessik::QueueFailure;
using testing_support::unordered;
using namespace std::chrono_literals;

// The medium of one queue (a registry name, a directory, a table): fresh and
// empty for each test, removed when the object goes.
class Medium {
 public:
  virtual ~Medium() = default;
  // A new instance over the medium's queue; all instances share its items.
  virtual std::unique_ptr<Queue> open(Duration visibility_timeout) = 0;
};

struct Backend {
  std::string name;  // suffix of the test names
  std::string type;  // what get_type() answers
  std::function<std::unique_ptr<Medium>()> make_medium;
  // The database queue's own rules: get_all_items lists every row, held ones
  // too, with "created", "modified" and "status" besides "guid" and "item";
  // resetting a waiting item leaves it as it is and does not fail.
  bool lists_every_row = false;
  bool reset_of_waiting_item_succeeds = false;
};
inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// A timeout short enough to wait for, and a wait that surely outlasts it.
inline constexpr Duration SHORT_TIMEOUT = 1s;
inline void outlast_short_timeout() { std::this_thread::sleep_for(2200ms); }

class QueueConformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { medium_ = GetParam().make_medium(); }

  std::unique_ptr<Queue> open(Duration visibility_timeout = 60s) {
    return medium_->open(visibility_timeout);
  }

  static std::string guid_of(const Json& queue_item) { return queue_item.at("guid"); }

  // Takes and deletes items until none is waiting; the queue items in the
  // order they came. A null answer while items wait is allowed (a deleted
  // entry being dropped).
  static std::vector<Json> drain(Queue& queue) {
    std::vector<Json> taken;
    for (int attempts = 0; queue.get_count() > 0 && attempts < 10000; ++attempts) {
      if (auto item = queue.get_next_item()) {
        queue.delete_item(guid_of(*item));
        taken.push_back(*item);
      }
    }
    return taken;
  }

  std::unique_ptr<Medium> medium_;
};

}  // namespace queue_conformance

// Runs every case over `backend` (a Backend), under the name `Name`.
// Use at namespace scope outside any namespace.
#define QUEUE_CONFORMANCE(Name, backend)                                       \
  namespace queue_conformance {                                                \
  INSTANTIATE_TEST_SUITE_P(Name, QueueConformance, ::testing::Values(backend), \
                           [](const ::testing::TestParamInfo<Backend>& info) { \
                             return info.param.name;                           \
                           });                                                 \
  }
