// The request-id filter of a web service's log records, over a minimal
// request type: a web framework of ours marks the request its thread is
// serving with a RequestScope, and every record logged meanwhile carries the
// request's "x-request-id" header as extra["request_id"] (the envelope's
// request_id).
//
//   HttpRequest request{.headers = {{"x-request-id", "r-1"}}};
//   RequestScope serving(request);
//   log.info("handled");   // envelope request_id "r-1"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/jsonutils.h"
#include "foundation/log/record.h"

namespace bedrune::log {

struct HttpRequest {
  // Header names as received; header() matches them ignoring ASCII case.
  std::map<std::string, std::string> headers;
  // Values that request handlers attach to the request.
  Json attributes = Json::object();

  // The value of header `name`, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Marks `request` as the one the calling thread serves until the scope ends
// (scopes nest; the innermost counts). The request must outlive the scope.
class RequestScope {
 public:
  explicit RequestScope(const HttpRequest& request);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const HttpRequest* previous_;
};

// The request the calling thread serves, or null.
const HttpRequest* current_request();

// Always passes the record. While the thread serves a request whose
// "x-request-id" header is not empty, stores that value under "request_id"
// of the record's extra map (a null extra becomes a map first; a non-map
// extra is left alone). Outside a request it changes nothing. Thread-safe.
class VerticalServiceRequestLoggingFilter : public Filter {
 public:
  bool filter(LogRecord& record) override;
};

}  // namespace bedrune::log
