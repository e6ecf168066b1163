// Validators: the uniform check of operation arguments.
//
// A Validator is one of
//   - null: the value passes unchecked;
//   - callable: a named function that returns its result for an accepted
//     value and throws (any std::exception) for a rejected one;
//   - a list of alternatives: a null entry accepts a null value, otherwise
//     the first entry whose call accepts the value gives the result.
//
//   Validator v = alternatives({nullptr, is_datetime});
//   validate_param(v, ParamValue("2024-03-05T07:08:09.000123Z"));  // passes
//
// With coerce_ false, which is how every operation of the system uses it,
// validation only accepts or rejects and hands back the value unchanged;
// with coerce_ true it hands back the validators' results (a type validator
// delivers the converted value).
//
// Validators keep no state; all operations here are safe to call from any
// thread, provided the validators' functions are.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/validator/param_value.h"

namespace bedrune {

// One validator rejected a value. A ValueError, since every failed argument
// validation is one; coerce_or_error turns it into a plain ValueError.
BEDRUNE_DEFINE_ERROR(BadParameterException, ValueError);

class Validator {
 public:
  using Fn = std::function<ParamValue(const ParamValue&)>;

  // The null validator.
  Validator() = default;
  Validator(std::nullptr_t) {}
  // A callable validator; `name` is its display text in messages.
  Validator(std::string name, Fn fn);

  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_callable() const { return kind_ == Kind::kCallable; }
  bool is_alternatives() const { return kind_ == Kind::kAlternatives; }
  // The entries of a list of alternatives; empty for the other kinds.
  const std::vector<Validator>& entries() const { return entries_; }

  // Calls a callable validator: its result, or whatever it throws. A null
  // validator or a list of alternatives is not callable: ValueError
  // "Cannot use a non-callable as a parameter validator: %s".
  ParamValue operator()(const ParamValue& value) const;

  // "null", the callable's name, or "[a, b, ...]" for alternatives.
  std::string display() const;

  friend Validator alternatives(std::vector<Validator> entries);

 private:
  enum class Kind { kNull, kCallable, kAlternatives };
  Kind kind_ = Kind::kNull;
  std::string name_;
  Fn fn_;
  std::vector<Validator> entries_;
};

// A list of alternatives, tried in order.
Validator alternatives(std::vector<Validator> entries);

// Validators by argument position, and by argument name.
using PositionalValidators = std::vector<Validator>;
using KeywordValidators = std::map<std::string, Validator>;
// Named argument values, in the order the caller gave them.
using NamedParams = std::vector<std::pair<std::string, ParamValue>>;

// Runs one callable validator. ValueError "Cannot use a non-callable as a
// parameter validator: %s" when `validator` is not callable;
// BadParameterException "Parameter %s failed validation (%s)" (the value,
// the validator's own message) when it rejects, with its error as the cause.
// Returns the validator's result when coerce_, else `param_value`.
ParamValue validate(const Validator& validator, const ParamValue& param_value,
                    bool coerce_ = false);

// Runs a null, callable or list-of-alternatives validator. A null validator
// passes the value unchanged; a callable one behaves as validate(). A list
// returns the value at once for a null value when it has a null entry, else
// the result of the first entry that accepts it (failures of the others,
// non-callable entries included, are ignored); ValueError "No validator in
// list validated %s (%s)" (the value, the list's display text) when none does.
ParamValue validate_param(const Validator& param_validator, const ParamValue& param_value,
                          bool coerce_ = false);

// validate_param for each value with the validator at its position (none
// when `validators` is shorter); the results in order.
std::vector<ParamValue> internal_validate_positionals(const PositionalValidators& validators,
                                                      const std::vector<ParamValue>& values,
                                                      bool coerce_ = false);

// validate_param for each named value with the validator under its name
// (none when absent); the results, names and order kept.
NamedParams internal_validate_keywords(const KeywordValidators& validators,
                                       const NamedParams& values, bool coerce_ = false);

}  // namespace bedrune
