// JSON Schema (draft 2020-12) validation for the keywords the tool schemas use.
//
//   Result<json::Schema> s = json::Schema::Parse(R"({"type":"object","required":["id"]})");
//   Status st = s->Validate(instance);
//   if (const auto* v = st.error().As<json::SchemaViolation>()) { v->location; v->keyword; }
//
// Supported: boolean schemas; type (with "integer" meaning a number without fractional part, 1.0
// included); enum and const (JSON equality: numbers by value, objects without regard to member
// order); pattern (RE2 syntax, unanchored); minLength/maxLength (in code points); minimum, maximum,
// exclusiveMinimum, exclusiveMaximum (exact decimal comparison); items, prefixItems, minItems,
// maxItems, uniqueItems, contains; required, properties, patternProperties, additionalProperties,
// propertyNames, minProperties, maxProperties, dependentRequired; not, allOf, anyOf, oneOf,
// if/then/else; $ref to a JSON pointer inside the same document ("#", "#/$defs/x").
// Annotations (title, description, default, examples, format, ...) and unknown keywords are
// ignored. Keywords with validation meaning that are not implemented (multipleOf,
// unevaluatedProperties, unevaluatedItems, dependentSchemas, $dynamicRef, a $ref outside the
// document) make Compile fail, so a schema is never validated more leniently than it says.
//
// A compiled Schema is immutable and cheap to copy (copies share the compiled tree); it may be used
// from several threads at once. Compiled patterns are memoised process-wide by their text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor::json {

// The payload of a validation failure. The error's text is "<location>: <keyword>: <message>", e.g.
//   #/limit: maximum: 101 is greater than 100
//   #: required: missing property "project_id"
struct SchemaViolation {
  std::string
      location;  // JSON pointer of the failing value as a URI fragment: "#", "#/items/0/name"
  std::string keyword;  // the keyword that failed ("type", "required", "false" for a false schema)
  std::string message;
};

class Schema {
 public:
  // The schema `true` (accepts everything).
  Schema();

  // Parses JSON text (repeated keys refused) and compiles it.
  static Result<Schema> Parse(std::string_view text);
  // Compiles a parsed schema document. Errors name the keyword's location in the schema, e.g.
  //   schema #/properties/id/minLength: must be a non-negative integer
  static Result<Schema> Compile(const Value& document);
  // The same, keeping the given document without copying it.
  static Result<Schema> Compile(Value&& document);

  // The schema document as given.
  const Value& document() const;

  // Nil when the instance is valid; else an error with a SchemaViolation payload describing the
  // first failure found (keywords in a fixed order, object members in the instance's order).
  Status Validate(const Value& instance) const;
  bool IsValid(const Value& instance) const { return Validate(instance).ok(); }

  struct Compiled;

 private:
  explicit Schema(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// JSON equality as JSON Schema defines it: same kind; numbers equal by value (1, 1.0 and 1e0 are
// equal); strings by their bytes; arrays item by item; objects with the same set of keys (a
// repeated key counts with its last value) and equal values, in any order.
bool JsonEqual(const Value& a, const Value& b);

// Compares two JSON number literals by value: negative, zero or positive. Literals that are not
// valid JSON numbers compare as zero.
int CompareNumberLiterals(std::string_view a, std::string_view b);

}  // namespace zelnor::json
