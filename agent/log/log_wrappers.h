// Wrappers that run an operation inside a log context taken from its
// arguments.
//
//   auto process = velto::log_jobspec_arg([](const tessik::JobSpec& jobspec, int n) { ... });
//   process(jobspec, 3);   // records carry jobspec's workflow_id and jobspec_id
//
//   auto handle = velto::log_velto_headers([](Api& api, HttpRequest& req) { ... });
#pragma once

#include <type_traits>
#include <utility>

#include "agent/log/log_context.h"
#include "foundation/log/request_filter.h"
#include "workflow/jobspec/jobspec.h"

namespace velto {

namespace log_wrappers_detail {

template <typename T>
inline constexpr bool is_jobspec = std::is_same_v<std::remove_cvref_t<T>, tessik::JobSpec> ||
                                   std::is_same_v<std::remove_cvref_t<T>, tessik::JobSpec*> ||
                                   std::is_same_v<std::remove_cvref_t<T>, const tessik::JobSpec*>;

inline const tessik::JobSpec* as_jobspec(const tessik::JobSpec& jobspec) { return &jobspec; }
inline const tessik::JobSpec* as_jobspec(const tessik::JobSpec* jobspec) { return jobspec; }

// The first argument that is a jobspec (or a non-null pointer to one).
template <typename... Args>
const tessik::JobSpec* first_jobspec(const Args&... args) {
  const tessik::JobSpec* found = nullptr;
  auto consider = [&found](const auto& arg) {
    if constexpr (is_jobspec<decltype(arg)>) {
      if (found == nullptr) found = as_jobspec(arg);
    }
  };
  (consider(args), ...);
  return found;
}

// {"workflow_id": workflow guid or null, "jobspec_id": guid}
bedrune::Json jobspec_context(const tessik::JobSpec& jobspec);
// The velto_context of a request: "workflow_id" from header
// "velto-workflow-id" and "jobspec_id" from "velto-jobspec-id", each only
// when the header is present.
bedrune::Json headers_context(const bedrune::log::HttpRequest& request);

}  // namespace log_wrappers_detail

// An operation with the same arguments and result as `operation` that runs
// it inside log_context({"workflow_id": ..., "jobspec_id": ...}) of its first
// jobspec argument (a tessik::JobSpec or a pointer to one). An operation
// called without any jobspec argument does not compile; with only null
// jobspec pointers it runs without a context.
template <typename Operation>
auto log_jobspec_arg(Operation operation) {
  return [operation = std::move(operation)](auto&&... args) -> decltype(auto) {
    static_assert((log_wrappers_detail::is_jobspec<decltype(args)> || ...),
                  "log_jobspec_arg: the operation must take a jobspec argument");
    const tessik::JobSpec* jobspec = log_wrappers_detail::first_jobspec(args...);
    const log_context context(jobspec ? log_wrappers_detail::jobspec_context(*jobspec)
                                      : bedrune::Json::object());
    return operation(std::forward<decltype(args)>(args)...);
  };
}

// A request handler with the same arguments (handler object, request,
// further arguments) and result as `handler`: it sets the request's
// attribute "velto_context" to the ids of its velto headers and runs
// `handler` inside log_context of that map.
template <typename Handler>
auto log_velto_headers(Handler handler) {
  return [handler = std::move(handler)](auto& self, bedrune::log::HttpRequest& request,
                                        auto&&... rest) -> decltype(auto) {
    request.attributes["velto_context"] = log_wrappers_detail::headers_context(request);
    const log_context context(request.attributes["velto_context"]);
    return handler(self, request, std::forward<decltype(rest)>(rest)...);
  };
}

}  // namespace velto
