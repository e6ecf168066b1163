// The value of one argument as the validators see it.
//
// Arguments whose kind is known only at run time reach the validators as a
// ParamValue: a JSON value (texts, numbers, lists, maps, null), a point in
// time, or a duration. A ParamValue is a plain value type: copyable, and safe
// to share between threads for reading.
#pragma once

#include <chrono>
#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"

namespace bedrune {

class ParamValue {
 public:
  using Duration = std::chrono::microseconds;

  // A JSON null.
  ParamValue() = default;
  // Anything a Json can be built from: ParamValue("x"), ParamValue(5), ParamValue(json).
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, ParamValue> &&
           !std::is_convertible_v<T, Timestamp> && std::constructible_from<Json, T>)
      ParamValue(T&& value)
      : value_(Json(std::forward<T>(value))) {}
  ParamValue(Timestamp time) : value_(time) {}
  template <typename Rep, typename Period>
  ParamValue(std::chrono::duration<Rep, Period> duration)
      : value_(std::chrono::duration_cast<Duration>(duration)) {}

  // The JSON value, or nullptr when this is a point in time or a duration.
  const Json* json() const { return std::get_if<Json>(&value_); }
  const Timestamp* timestamp() const { return std::get_if<Timestamp>(&value_); }
  const Duration* duration() const { return std::get_if<Duration>(&value_); }

  bool is_null() const { return json() != nullptr && json()->is_null(); }
  // The text, or nullptr when this is not a JSON text.
  const std::string* text() const {
    return json() != nullptr && json()->is_string() ? json()->get_ptr<const std::string*>()
                                                    : nullptr;
  }

  // The text form of the value: a text as itself; other JSON values as
  // compact JSON (dumps, or nlohmann's writer with invalid UTF-8 replaced
  // where dumps refuses); a point in time as its canonical text; a duration
  // as seconds ("5s", "-0.25s"). Never fails.
  std::string str() const;

  // str() as it may appear in messages: with the password of every URL in
  // it left out (redact_url_password). Never fails.
  std::string display() const;

  friend bool operator==(const ParamValue&, const ParamValue&) = default;

 private:
  std::variant<Json, Timestamp, Duration> value_;
};

}  // namespace bedrune
