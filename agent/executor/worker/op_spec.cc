/*
 * Builds the description of an op run from a job record and renders it for the runner or as text.
 * from_job fetches the fields through the two lookup helpers, which throw on a missing or wrongly
 * typed one, and leaves the list and map checks to the constructor. Only a spec that passed them
 * receives an earlier result.
 */
#include "agent/executor/worker/op_spec.h"

#include <fmt/format.h>

namespace velto {

namespace {

// Returns a reference into map, which must outlive it. The test comes first because the const
// operator[] requires an existing key.
const Json& member(const Json& map, const char* key, const char* owner) {
  if (!map.is_object() || !map.contains(key))
    throw KeyError(fmt::format("The {} has no \"{}\"", owner, key));
  return map[key];
}

std::string text_member(const Json& request, const char* key) {
  const Json& value = member(request, key, "job request");
  if (!value.is_string())
    throw InvalidOpSpec(
        fmt::format("The job request's \"{}\" must be a text, not {}", key, bedrune::dumps(value)));
  return value.get<std::string>();
}

}  // namespace

OpSpec::OpSpec(std::string package, std::string module, std::string op_class, std::string method,
               Json args, Json kwargs)
    : package(std::move(package)),
      module(std::move(module)),
      op_class(std::move(op_class)),
      method(std::move(method)),
      args(std::move(args)),
      kwargs(std::move(kwargs)) {
  // The parameters of the same name have been moved from by now, so this-> is needed to check the
  // members.
  if (!this->args.is_array())
    throw InvalidOpSpec("Op arguments must be a list, not " + bedrune::dumps(this->args));
  if (!this->kwargs.is_object())
    throw InvalidOpSpec("Op keyword arguments must be a map, not " +
                              bedrune::dumps(this->kwargs));
}

OpSpec OpSpec::from_job(Json& job) {
  const Json& request = member(job, "request", "job record");
  if (!request.is_object()) throw KeyError("The job record has no \"request\" map");
  std::string package = text_member(request, "package");
  std::string class_path = text_member(request, "class");
  std::string method = text_member(request, "method");

  // "pkg.mod.Cls" becomes module "pkg.mod" and class "Cls".
  size_t dot = class_path.rfind('.');
  if (dot == std::string::npos)
    throw InvalidOpSpec("The op class \"" + class_path +
                              "\" is not a dotted path of module and class");

  // These are copies, so moving them into the spec leaves the record intact.
  Json args = request.contains("args") ? request["args"] : Json::array();
  bool own_kwargs = request.contains("kwargs");
  Json kwargs = own_kwargs ? request["kwargs"] : Json::object();
  OpSpec spec(std::move(package), class_path.substr(0, dot), class_path.substr(dot + 1),
              std::move(method), std::move(args), std::move(kwargs));

  // Runs after the constructor has accepted args and kwargs: a rejected request leaves the record
  // unchanged, and the write into the request's kwargs meets a real map. An "intermediate_result"
  // already there is replaced.
  if (job.contains("result") && bedrune::is_truthy(job["result"])) {
    spec.kwargs["intermediate_result"] = job["result"];
    if (own_kwargs) job["request"]["kwargs"]["intermediate_result"] = job["result"];
  }
  return spec;
}

Json OpSpec::as_dict() const {
  Json wire = Json::object();
  wire["package"] = package;
  wire["module"] = module;
  wire["class"] = op_class;
  wire["method"] = method;
  wire["args"] = args;
  wire["kwargs"] = kwargs;
  return wire;
}

std::string OpSpec::str() const {
  return fmt::format("OpSpec({}, {}, {}, {}, {}, {})", package, module, op_class, method,
                     bedrune::dumps(args), bedrune::dumps(kwargs));
}

}  // namespace velto
