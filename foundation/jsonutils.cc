/*
 * Classifies Json values by their stored type, for truth tests and for reading a text as a
 * date-time; neither function changes its argument or keeps state.
 */
#include "foundation/jsonutils.h"

namespace bedrune {

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN compares unequal to zero and so counts as true; -0.0 equals zero and counts as false.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return true;
}

std::optional<Timestamp> as_datetime(const Json& value) {
  // get_ref throws on a type mismatch, so other types must leave here.
  if (!value.is_string()) return std::nullopt;
  return parse_canonical_timestamp(value.get_ref<const std::string&>());
}

}  // namespace bedrune
