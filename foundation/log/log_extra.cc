/*
 * Holds a record's extra fields in one JSON map whose role is set by the concrete class.
 * getLogExtra picks that class from the role entry, and the shared constructor copies the other
 * fields.
 */
#include "foundation/log/log_extra.h"

#include "foundation/errors.h"
#include "foundation/log/log_data.h"

namespace bedrune::log {

std::unique_ptr<LogExtra> LogExtra::getLogExtra(const Json& fields) {
  // Only a missing role gets the default; an explicit null or a number matches none of the cases
  // and ends in the ValueError.
  const Json role = fields.contains("role") ? fields.at("role") : Json(EnvelopeRole::DEFAULT_ROLE);
  if (role == EnvelopeRole::ROLE_DEVELOPMENT) return std::make_unique<DevLogExtra>(fields);
  if (role == EnvelopeRole::ROLE_BUSINESS_ANALYTICS) return std::make_unique<BALogExtra>(fields);
  if (role == EnvelopeRole::ROLE_PERFORMANCE) return std::make_unique<PerfLogExtra>(fields);
  throw ValueError("Invalid role " + (role.is_string() ? role.get<std::string>() : dumps(role)));
}

LogExtra::LogExtra(const Json& fields, std::string_view role) {
  set(fields);
  // Written through setField because set skips this key, which also means that a later set call
  // cannot change the role.
  setField("role", role);
}

void LogExtra::set(const Json& fields) {
  for (const auto& [field, value] : fields.items()) {
    if (field != "role") setField(field, value);
  }
}

void LogExtra::setField(const std::string& field, const Json& value) { extra_[field] = value; }

Json LogExtra::get() const { return Json{{std::string(EXTRA_FIELD), extra_}}; }

Json LogExtra::get(const std::string& field) const {
  return extra_.contains(field) ? extra_.at(field) : Json(nullptr);
}

DevLogExtra::DevLogExtra(const Json& fields) : LogExtra(fields, EnvelopeRole::ROLE_DEVELOPMENT) {}
BALogExtra::BALogExtra(const Json& fields)
    : LogExtra(fields, EnvelopeRole::ROLE_BUSINESS_ANALYTICS) {}
PerfLogExtra::PerfLogExtra(const Json& fields) : LogExtra(fields, EnvelopeRole::ROLE_PERFORMANCE) {}

}  // namespace bedrune::log
