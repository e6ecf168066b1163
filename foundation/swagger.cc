#include "foundation/swagger.h"

#define VALIJSON_USE_EXCEPTIONS 1
#include <cmath>
#include <limits>
#include <regex>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

namespace bedrune {

namespace {

using Version = valijson::SchemaParser::Version;

Version declared_version(const nlohmann::json& schema) {
  if (schema.is_object()) {
    const auto declared = schema.find("$schema");
    if (declared != schema.end() && declared->is_string()) {
      const auto& uri = declared->get_ref<const std::string&>();
      if (uri.find("draft-03") != std::string::npos) return valijson::SchemaParser::kDraft3;
      if (uri.find("draft-04") != std::string::npos) return valijson::SchemaParser::kDraft4;
    }
  }
  return valijson::SchemaParser::kDraft7;
}

// From draft 4 on a number with a zero fraction is an integer; the validator
// decides by the stored type, so such floats are stored as integers.
void integral_floats_to_integers(nlohmann::json& value) {
  if (value.is_structured()) {
    for (auto& element : value) integral_floats_to_integers(element);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && std::abs(number) < 0x1p63) {
      value = static_cast<int64_t>(number);
    }
  }
}

}  // namespace

bool validate_swagger(const Json& json_dict, const Json& schema_dict) {
  if (json_dict.is_null()) throw AssertionError("json_dict must not be null");
  if (schema_dict.is_null()) throw AssertionError("schema_dict must not be null");
  nlohmann::json document(json_dict);
  const nlohmann::json schema_document(schema_dict);
  const Version version = declared_version(schema_document);
  if (version != valijson::SchemaParser::kDraft3) integral_floats_to_integers(document);
  valijson::Schema schema;
  try {
    valijson::SchemaParser parser(version);
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(schema_document), schema);
    valijson::Validator validator;
    return validator.validate(schema, valijson::adapters::NlohmannJsonAdapter(document), nullptr);
  } catch (const std::exception& e) {
    // Raised while reading the schema, or for a "pattern" that is not a
    // regular expression, which is compiled when first used.
    throw SchemaError(std::string("Invalid JSON schema: ") + e.what(), std::current_exception());
  }
}

}  // namespace bedrune
