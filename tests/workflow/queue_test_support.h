// Helpers of the queue and delay-queue tests.
#pragma once

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "foundation/jsonutils.h"
#include "workflow/queue_log_capture.h"

namespace testing_support {

// The names of the entries of a directory.
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A JSON value with its maps' member order left out: back ends may hand a
// map back with its members in another order.
inline nlohmann::json unordered(const bedrune::Json& value) {
  return nlohmann::json::parse(value.dump());
}

// The message of the error `call` throws; "no error" when it returns.
template <typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace testing_support
