// The JSON Schema validator: the input is a schema, a NUL byte and an instance (without a NUL the
// instance is null).
//
// Properties: validating twice gives the same answer, a failure carries its violation, and a probe
// of the schema (inside anyOf) gives the same verdict.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = zelnor::fuzz::Bytes(data, size);
  const size_t nul = input.find('\0');
  const std::string_view schema_text = input.substr(0, nul);
  const std::string_view instance_text =
      nul == std::string_view::npos ? std::string_view("null") : input.substr(nul + 1);
  zelnor::Result<zelnor::json::Schema> schema = zelnor::json::Schema::Parse(schema_text);
  if (!schema) return 0;
  zelnor::Result<zelnor::json::Value> instance = zelnor::json::Parse(instance_text);
  if (!instance) return 0;
  zelnor::Status first = schema->Validate(*instance);
  zelnor::Status second = schema->Validate(*instance);
  ZELNOR_FUZZ_CHECK(first.ok() == second.ok());
  if (!first) {
    ZELNOR_FUZZ_CHECK(first.error().As<zelnor::json::SchemaViolation>() != nullptr);
    ZELNOR_FUZZ_CHECK(first.error().Text() == second.error().Text());
  }
  // The verdict is the same where failures are only probed (inside anyOf) as where they are
  // reported (references aside: nesting moves the paths they point to).
  if (schema_text.find("$ref") == std::string_view::npos) {
    zelnor::json::Value branches = zelnor::json::Value::Array();
    branches.Push(schema->document());
    zelnor::json::Value probed = zelnor::json::Value::Object();
    probed.Append("anyOf", std::move(branches));
    zelnor::Result<zelnor::json::Schema> wrapped = zelnor::json::Schema::Compile(probed);
    ZELNOR_FUZZ_CHECK(wrapped.has_value() && wrapped->IsValid(*instance) == first.ok());
  }
  // The instance against itself as a const schema is a match.
  zelnor::json::Value self = zelnor::json::Value::Object();
  self.Append("const", *instance);
  zelnor::Result<zelnor::json::Schema> constant = zelnor::json::Schema::Compile(self);
  ZELNOR_FUZZ_CHECK(constant.has_value() && constant->IsValid(*instance));
  return 0;
}
