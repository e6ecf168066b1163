#include "foundation/swagger.h"

#include <gtest/gtest.h>

#include "foundation/jsonutils.h"

namespace bedrune {
namespace {

enum Verdict { VALID, INVALID, SCHEMA_ERROR };

// Verdicts as the reference validator (Python jsonschema, draft 7 unless
// declared) gives them.
TEST(ValidateSwaggerTest, ConformsViolatesOrRejectsTheSchema) {
  const struct {
    const char* document;
    const char* schema;
    Verdict verdict;
  } cases[] = {
      {R"({"a":1})", R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})",
       VALID},
      {R"({"a":"x"})", R"({"type":"object","properties":{"a":{"type":"integer"}}})", INVALID},
      {R"({})", R"({"required":["a"]})", INVALID},
      {R"({"a":1.0})", R"({"properties":{"a":{"type":"integer"}}})", VALID},
      {R"({"a":1.5})", R"({"properties":{"a":{"type":"integer"}}})", INVALID},
      {R"({"b":1})", R"({"additionalProperties":false,"properties":{"a":{}}})", INVALID},
      {R"([1,2,2])", R"({"uniqueItems":true})", INVALID},
      {R"({"s":"\u00e9"})", R"({"properties":{"s":{"maxLength":1}}})", VALID},
      {R"({"s":"abc"})", R"({"properties":{"s":{"pattern":"^a.c$"}}})", VALID},
      {R"({"a":1})",
       R"({"$schema":"http://json-schema.org/draft-04/schema#",)"
       R"("properties":{"a":{"minimum":1,"exclusiveMinimum":true}}})",
       INVALID},
      {R"({"a":1})", R"({"properties":{"a":{"exclusiveMinimum":1}}})", INVALID},
      {R"({"a":1})", "true", VALID},
      {R"({"a":1})", "false", INVALID},
      {R"({"a":1})", R"({"unknownKeyword":5})", VALID},
      {R"({"a":1})", R"({"type":5})", SCHEMA_ERROR},
      {R"({"a":1})", R"({"type":"strnig"})", SCHEMA_ERROR},
      {R"({"a":1})", R"({"minimum":"x"})", SCHEMA_ERROR},
      {R"({"a":1})", R"({"required":"a"})", SCHEMA_ERROR},
      {R"({"a":1})", R"({"maxLength":-1})", SCHEMA_ERROR},
      {R"({"a":1})", R"({"allOf":5})", SCHEMA_ERROR},
      {R"({"a":1})", "[]", SCHEMA_ERROR},
      {R"({"a":1})", R"({"$ref":"#/definitions/missing"})", SCHEMA_ERROR},
      {R"({"a":1})", R"({"$ref":"http://example.com/x.json"})", SCHEMA_ERROR},
      {R"("x")", R"({"pattern":"("})", SCHEMA_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " against " + c.schema);
    const Json document = loads(c.document), schema = loads(c.schema);
    switch (c.verdict) {
      case VALID:
        EXPECT_TRUE(validate_swagger(document, schema));
        break;
      case INVALID:
        EXPECT_FALSE(validate_swagger(document, schema));
        break;
      case SCHEMA_ERROR:
        EXPECT_THROW(validate_swagger(document, schema), SchemaError);
        break;
    }
  }
}

TEST(ValidateSwaggerTest, NullArgumentsAreAssertionErrors) {
  EXPECT_THROW(validate_swagger(nullptr, Json::object()), AssertionError);
  EXPECT_THROW(validate_swagger(Json::object(), nullptr), AssertionError);
}

}  // namespace
}  // namespace bedrune
