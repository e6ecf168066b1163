#include "foundation/validator/validator.h"

#include <fmt/printf.h>

namespace bedrune {

namespace {

[[noreturn]] void throw_non_callable(const Validator& validator) {
  throw ValueError(
      fmt::sprintf("Cannot use a non-callable as a parameter validator: %s", validator.display()));
}

}  // namespace

Validator::Validator(std::string name, Fn fn)
    : kind_(Kind::kCallable), name_(std::move(name)), fn_(std::move(fn)) {
  if (!fn_) throw ValueError(fmt::sprintf("Validator %s has no function", name_));
}

Validator alternatives(std::vector<Validator> entries) {
  Validator list;
  list.kind_ = Validator::Kind::kAlternatives;
  list.entries_ = std::move(entries);
  return list;
}

ParamValue Validator::operator()(const ParamValue& value) const {
  if (!is_callable()) throw_non_callable(*this);
  return fn_(value);
}

std::string Validator::display() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kCallable:
      return name_;
    case Kind::kAlternatives:
      break;
  }
  std::string text = "[";
  for (const Validator& entry : entries_) {
    if (text.size() > 1) text += ", ";
    text += entry.display();
  }
  return text + "]";
}

ParamValue validate(const Validator& validator, const ParamValue& param_value, bool coerce_) {
  if (!validator.is_callable()) throw_non_callable(validator);
  const auto rejected = [&](const std::string& reason) {
    return BadParameterException(
        fmt::sprintf("Parameter %s failed validation (%s)", param_value.display(), reason),
        std::current_exception());
  };
  try {
    ParamValue result = validator(param_value);
    return coerce_ ? result : param_value;
  } catch (const std::exception& e) {
    throw rejected(e.what());
  } catch (...) {
    throw rejected("unknown error");
  }
}

ParamValue validate_param(const Validator& param_validator, const ParamValue& param_value,
                          bool coerce_) {
  if (param_validator.is_null()) return param_value;
  if (param_validator.is_callable()) return validate(param_validator, param_value, coerce_);
  for (const Validator& entry : param_validator.entries()) {
    if (entry.is_null()) {
      if (param_value.is_null()) return param_value;
      continue;
    }
    if (!entry.is_callable()) continue;
    try {
      return validate(entry, param_value, coerce_);
    } catch (const BadParameterException&) {
    }
  }
  throw ValueError(fmt::sprintf("No validator in list validated %s (%s)", param_value.display(),
                                param_validator.display()));
}

std::vector<ParamValue> internal_validate_positionals(const PositionalValidators& validators,
                                                      const std::vector<ParamValue>& values,
                                                      bool coerce_) {
  std::vector<ParamValue> results;
  results.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    results.push_back(i < validators.size() ? validate_param(validators[i], values[i], coerce_)
                                            : values[i]);
  }
  return results;
}

NamedParams internal_validate_keywords(const KeywordValidators& validators,
                                       const NamedParams& values, bool coerce_) {
  NamedParams results;
  results.reserve(values.size());
  for (const auto& [name, value] : values) {
    const auto found = validators.find(name);
    results.emplace_back(
        name, found == validators.end() ? value : validate_param(found->second, value, coerce_));
  }
  return results;
}

}  // namespace bedrune
