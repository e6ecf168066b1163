#include "foundation/swagger.h"

#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

namespace bedrune {

namespace {

valijson::SchemaParser::Version declared_version(const nlohmann::json& schema) {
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

}  // namespace

bool validate_swagger(const Json& json_dict, const Json& schema_dict) {
  if (json_dict.is_null()) throw AssertionError("json_dict must not be null");
  if (schema_dict.is_null()) throw AssertionError("schema_dict must not be null");
  const nlohmann::json document(json_dict), schema_document(schema_dict);
  valijson::Schema schema;
  try {
    valijson::SchemaParser parser(declared_version(schema_document));
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(schema_document), schema);
  } catch (const std::exception& e) {
    throw SchemaError(std::string("Invalid JSON schema: ") + e.what(), std::current_exception());
  }
  valijson::Validator validator;
  return validator.validate(schema, valijson::adapters::NlohmannJsonAdapter(document), nullptr);
}

}  // namespace bedrune
