// Record data and helpers shared by the store tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "foundation/errors.h"
#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"

namespace store_conformance {

using bedrune::Json;

// A workflow record's data as a caller passes it.
inline Json workflow_data(const std::string& status = "QUEUED", Json metadata = Json::object()) {
  return {{"metadata", std::move(metadata)},
          {"unmanaged_inputs", Json::array()},
          {"version", "1"},
          {"status", status}};
}

// A jobspec record's data as a caller passes it.
inline Json jobspec_data() {
  return {{"inputs", Json::array({"in-1"})},
          {"outputs", Json::array()},
          {"command", "run"},
          {"queues", Json::array({"q"})},
          {"status", Json::array({"queued"})},
          {"reason", ""},
          {"metadata", Json::array()},
          {"lease_timeout", 300},
          {"lease_guid", nullptr},
          {"lease_expiry_time", nullptr},
          {"status_change_times", Json::array({"2024-03-05T07:08:09.000123Z"})},
          {"version", "1.0.0"}};
}

inline bool is_hex32(const std::string& guid) {
  return guid.size() == 32 && guid.find_first_not_of("0123456789abcdef") == std::string::npos;
}

inline bedrune::Timestamp in_seconds(double seconds) {
  return bedrune::utcnow() + std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::duration<double>(seconds));
}

// Runs `op` and returns the message of the error of kind E it throws; fails
// the test when it throws nothing or another kind.
template <typename E, typename Op>
std::string error_of(Op&& op) {
  try {
    op();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << bedrune::describe(e);
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace store_conformance
