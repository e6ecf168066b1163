/*
 * Tags log records with the id of the request their thread is serving. RequestScope sets a
 * per-thread pointer that the filter reads, so scopes must end on the thread that began them, in
 * reverse order. The filter never rejects a record.
 */
#include "foundation/log/request_filter.h"

#include <algorithm>
#include <cctype>

namespace bedrune::log {
namespace {

thread_local const HttpRequest* serving = nullptr;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

RequestScope::RequestScope(const HttpRequest& request) : previous_(serving) { serving = &request; }
RequestScope::~RequestScope() { serving = previous_; }

const HttpRequest* current_request() { return serving; }

bool VerticalServiceRequestLoggingFilter::filter(LogRecord& record) {
  const HttpRequest* request = current_request();
  if (request == nullptr) return true;
  if (record.extra.is_null()) record.extra = Json::object();
  // A string key on an array or scalar would make nlohmann::json throw.
  if (!record.extra.is_object()) return true;
  const auto id = request->header("x-request-id");
  // Replaces a request_id already there.
  if (id && !id->empty()) record.extra["request_id"] = *id;
  return true;
}

}  // namespace bedrune::log
