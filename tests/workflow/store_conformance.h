// The fixture of the conformance cases of the Store contract, run over every
// back end (the cases are in store_conformance_cases_test.cc). A back end's
// test file adds it with one line:
//
//   INSTANTIATE_STORE_CONFORMANCE(InMemory, (StoreBackend{"in_memory", make_in_memory}));
//
// where the factory makes a store over the data named by a StoreContext:
// two calls with one context give two store objects over the same data, a
// fresh context gives an empty store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/timeutils.h"
#include "store_test_support.h"
#include "support/test_support.h"
#include "workflow/datasource/store/store.h"

namespace store_conformance {

using bedrune::Json;
using tessik::Store;

struct StoreContext {
  std::string dir;   // a fresh directory of the test
  std::string name;  // a base name used by no other test
};

struct StoreBackend {
  std::string type;  // the expected get_type()
  std::function<std::unique_ptr<Store>(const StoreContext&)> make;
  // The lease lives beside the record (file and in-memory stores): the
  // record's lease fields stay as written, and any unlease removes an
  // expired lease.
  bool local_leases = true;
  // Workflows written in order come back in that order under sort
  // ["modified"] only when their writes are this far apart (file times).
  std::chrono::milliseconds write_spacing{0};
  // The database store's own rules: a leaser that finds the jobspec locked
  // by another is refused with ValueError; every sort name orders in turn,
  // the first deciding first (else the last one decides); a jobspec belongs
  // to the workflow its record names; a destroyed store's own operations
  // fail until its tables are made again.
  bool lock_refusal_is_value_error = false;
  bool sorts_in_turn = false;
  bool jobspec_follows_workflow_guid = false;
  bool destroyed_store_is_unusable = false;
};

inline void PrintTo(const StoreBackend& backend, std::ostream* out) { *out << backend.type; }

class StoreConformance : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    context_ = {dir_.path(),
                "conformance" + std::to_string(getpid()) + "_" + std::to_string(counter++)};
    store_ = GetParam().make(context_);
  }
  void TearDown() override {
    if (store_) store_->destroy();
  }

  std::unique_ptr<Store> another_store() { return GetParam().make(context_); }
  std::string new_workflow(const Json& data = workflow_data()) {
    return store_->create_new_workflow_from_data(data);
  }
  std::string new_jobspec(const std::optional<std::string>& workflow_guid) {
    return store_->create_new_jobspec_from_data(workflow_guid, jobspec_data());
  }
  std::vector<std::string> guids(const std::vector<Json>& records) {
    std::vector<std::string> found;
    for (const Json& record : records) found.push_back(record["guid"]);
    return found;
  }

  testing_support::TempDir dir_;
  StoreContext context_;
  std::unique_ptr<Store> store_;
};

}  // namespace store_conformance

// Runs the cases over the back ends of a parenthesised list of StoreBackend.
#define INSTANTIATE_STORE_CONFORMANCE(name, backends)                          \
  using ::store_conformance::StoreConformance;                                 \
  INSTANTIATE_TEST_SUITE_P(name, StoreConformance, ::testing::Values backends, \
                           [](const auto& info) { return info.param.type; })
