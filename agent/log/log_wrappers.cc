/*
 * Builds the maps that the wrapper templates push as log contexts, from a jobspec or from request
 * headers.
 */
#include "agent/log/log_wrappers.h"

namespace velto::log_wrappers_detail {

bedrune::Json jobspec_context(const tessik::JobSpec& jobspec) {
  // A jobspec without a workflow guid still writes null, which replaces a workflow_id from an
  // outer context.
  return {{"workflow_id", jobspec.workflow_guid() ? bedrune::Json(*jobspec.workflow_guid())
                                                  : bedrune::Json(nullptr)},
          {"jobspec_id", jobspec.guid()}};
}

bedrune::Json headers_context(const bedrune::log::HttpRequest& request) {
  bedrune::Json context = bedrune::Json::object();
  if (auto id = request.header("velto-workflow-id")) context["workflow_id"] = *id;
  if (auto id = request.header("velto-jobspec-id")) context["jobspec_id"] = *id;
  return context;
}

}  // namespace velto::log_wrappers_detail
