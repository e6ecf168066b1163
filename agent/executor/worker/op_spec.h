// OpSpec: what one run of an op needs, built from a job record and sent to
// the op runner in its wire form.
#pragma once

#include <string>

#include "foundation/errors.h"
#include "foundation/jsonutils.h"

namespace velto {

using bedrune::Json;

// A job record lacks a field that running it needs.
BEDRUNE_DEFINE_ERROR(KeyError, bedrune::Error);
// A job request names its op wrongly: a field of the wrong kind, a class
// path without a dot.
BEDRUNE_DEFINE_ERROR(InvalidOpSpec, bedrune::ValueError);

struct OpSpec {
  std::string package;  // PEP 508 requirement of the op's package
  std::string module;   // module path of the op's class
  std::string op_class;
  std::string method;
  Json args = Json::array();     // positional arguments, a list
  Json kwargs = Json::object();  // keyword arguments, a map

  // InvalidOpSpec when `args` is not a list or `kwargs` not a map.
  OpSpec(std::string package, std::string module, std::string op_class, std::string method,
         Json args = Json::array(), Json kwargs = Json::object());

  // The spec for a job record (a map with a "request" map, see JobStore).
  // The request's "class" is split at its last dot into module and class.
  // When the record's "result" counts as true it is handed to the op as the
  // keyword argument "intermediate_result": written into the request's own
  // "kwargs" map when the request has one (so the record saved after the run
  // carries it), else into a new map; the spec gets a copy.
  //
  // Errors: KeyError naming the field when the record has no "request" map
  // or the request lacks "package", "class" or "method"; InvalidOpSpec when
  // one of these is not a text, the class path has no dot, "args" is not a
  // list or "kwargs" not a map. The record is unchanged on failure.
  static OpSpec from_job(Json& job);

  // The wire form: {"package", "module", "class", "method", "args", "kwargs"}
  // in this order.
  Json as_dict() const;

  // "OpSpec(<package>, <module>, <op_class>, <method>, <args>, <kwargs>)",
  // the arguments as compact JSON.
  std::string str() const;
};

}  // namespace velto
