// coerce_or_error: a set of validators attached to an operation.
//
//   // Constructor (self, name, visibility_timeout): index 0 is the object.
//   static const auto kCheck = coerce_or_error({nullptr, text_type, is_timedelta});
//   kCheck.check({nullptr, name, visibility_timeout});  // ValueError on rejection
//
//   auto wrapped = kCheck.wrap([](const CallParams& p) { return run(p); });
//   wrapped({{nullptr, name, timeout}, {{"force", true}}});
//
// Only the arguments the caller passes are validated: positional values by
// the validator at their position, named values by the validator under
// their name; values without a validator pass unchanged. When one validator
// rejects a value the call fails with ValueError "Failed to validate: %s, %s"
// whose placeholders both hold the text of the BadParameterException
// ("Parameter %s failed validation (%s)"), kept as the cause; the ValueError
// of a list of alternatives or of a non-callable validator reaches the caller
// unchanged. The operation is not entered when validation fails.
//
// An ArgumentCheck is immutable; it may be used from any thread.
#pragma once

#include <utility>
#include <vector>

#include "foundation/validator/validator.h"

namespace bedrune {

// The arguments of one call: by position, and by name.
struct CallParams {
  std::vector<ParamValue> positional;
  NamedParams named;
};

class ArgumentCheck {
 public:
  ArgumentCheck(PositionalValidators positionals, KeywordValidators keywords, bool coerce_);

  // The arguments the operation receives: `params` unchanged with coerce_
  // false, the validators' results with coerce_ true. Errors as above.
  CallParams apply(const CallParams& params) const;

  // Validates and discards the results; errors as above.
  void check(const std::vector<ParamValue>& positional, const NamedParams& named = {}) const {
    apply(CallParams{positional, named});
  }

  // `op` behind the check: a callable taking CallParams that validates them
  // and then calls op(validated params), returning its result.
  template <typename Op>
  auto wrap(Op op) const {
    return [check = *this, op = std::move(op)](const CallParams& params) {
      return op(check.apply(params));
    };
  }

 private:
  PositionalValidators positionals_;
  KeywordValidators keywords_;
  bool coerce_;
};

// The check of `positionals` (by position; empty: none) and `keywords` (by
// name; empty: none).
ArgumentCheck coerce_or_error(PositionalValidators positionals = {},
                              KeywordValidators keywords = {}, bool coerce_ = false);

}  // namespace bedrune
