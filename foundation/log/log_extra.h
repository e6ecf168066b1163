// The holders of a record's extra fields, one per envelope role.
//
//   auto extra = LogExtra::getLogExtra({{"role", "PERFORMANCE"}, {"session_id", "s-1"}});
//   extra->get("role");   // "PERFORMANCE"
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/jsonutils.h"

namespace bedrune::log {

class LogExtra {
 public:
  // The name of the record item that carries the extra map.
  static constexpr std::string_view EXTRA_FIELD = "extra";

  virtual ~LogExtra() = default;

  // The holder for `fields` (a JSON object) by its "role" entry
  // (default "DEVELOPMENT"): DevLogExtra, BALogExtra or PerfLogExtra.
  // ValueError "Invalid role <role>" for any other role.
  static std::unique_ptr<LogExtra> getLogExtra(const Json& fields);

  // Stores every entry of `fields` except "role" with setField.
  void set(const Json& fields);
  // Stores one entry unconverted (a new name goes last, a known one keeps its place).
  void setField(const std::string& field, const Json& value);
  // {"extra": <the extra map>}
  Json get() const;
  // One entry, or null.
  Json get(const std::string& field) const;
  const Json& extra() const { return extra_; }

 protected:
  LogExtra() = default;
  // Stores `fields`, then sets "role" to `role`.
  LogExtra(const Json& fields, std::string_view role);

 private:
  Json extra_ = Json::object();
};

class DevLogExtra : public LogExtra {
 public:
  explicit DevLogExtra(const Json& fields);
};

class BALogExtra : public LogExtra {
 public:
  explicit BALogExtra(const Json& fields);
};

class PerfLogExtra : public LogExtra {
 public:
  explicit PerfLogExtra(const Json& fields);
};

}  // namespace bedrune::log
