// The settings accessor contract and the conversions of setting values.
//
// Every setting is read by its dotted key at the point of use:
//
//   int64_t n = bedrune::to_int(config.get("queue.visibility_timeout", 1200));
//   bool on = config.get_bool("flag", false).get<bool>();
//
// A getter returns either a value found in the configuration source,
// converted by the getter, or the fallback value unchanged (a default given by
// the caller, or the implementation's defaults map). The result is therefore a
// Json of whichever form the fallback had: callers that may receive either form
// convert it with to_int / to_float / to_bool / to_text below, the same
// conversions the contract's own typed getters use.
//
// Thread safety: implementations are read-only after construction; any number
// of threads may call the getters at once.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/jsonutils.h"

namespace bedrune {

class Config {
 public:
  virtual ~Config() = default;

  // The setting `key`, or `dflt` when the source has none. The contract's own
  // implementation fails with NotImplementedError: every implementation
  // supplies it.
  virtual Json get(const std::string& key, const Json& dflt = nullptr) const;

  // The contract's typed getters convert whatever get(key, dflt) returns:
  // get_bool by truth (null, false, zero, empty text, empty list and empty
  // map are false; every other value, any non-empty text included, is true);
  // get_int by to_int, get_float by to_float (ValueError on null or a value
  // that does not convert). Implementations may refine them: FileConfig
  // converts only the stored text and returns its fallback unchanged.
  virtual Json get_bool(const std::string& key, const Json& dflt = nullptr) const;
  virtual Json get_int(const std::string& key, const Json& dflt = nullptr) const;
  virtual Json get_float(const std::string& key, const Json& dflt = nullptr) const;
};

// Conversions of a setting value that may be stored text or a typed default.
// Each fails with ValueError naming the value when it does not convert.
//
// to_int: an integer as it is; a finite number truncated toward zero; a
//   boolean as 0 or 1; a text holding a decimal integer with optional sign
//   (surrounding whitespace allowed) that fits in 64 bits.
// to_float: a number as it is; a boolean as 0 or 1; a text holding a decimal
//   or exponent-notation number with optional sign (surrounding whitespace
//   allowed) whose value is finite.
// to_bool: a boolean as it is; a number as "not zero"; null as false; a text
//   by the words "1", "yes", "true", "on" (true) and "0", "no", "false",
//   "off" (false), letter case ignored. Lists and maps fail.
// to_text: a text as it is; a number or boolean as its JSON text ("2224",
//   "1.5", "true"). Null, lists and maps fail.
std::int64_t to_int(const Json& value);
double to_float(const Json& value);
bool to_bool(const Json& value);
std::string to_text(const Json& value);

}  // namespace bedrune
