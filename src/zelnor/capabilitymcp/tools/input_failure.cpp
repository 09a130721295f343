/*
 * Finds one argument to blame when a tool call breaks its input schema, and turns that into an
 * error result. TrustedSchemaFailureField parses the raw text, falls back to a general pair when
 * it cannot go further, and otherwise hands the parsed object to InputPatchField, which walks the
 * schema recursively. The caller passes the resulting field and reason to SchemaFailure, which
 * writes a log record and builds the JSON answer. Nothing is kept between calls.
 */
#include "zelnor/capabilitymcp/tools/input_failure.h"

#include <algorithm>
#include <vector>

#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/tools/envelope.h"
#include "zelnor/capabilitymcp/tools/envelope_internal.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/common/logging/logging.h"

namespace zelnor::capabilitymcp {

namespace {

constexpr std::string_view kInputFailureMessage =
    "The arguments do not satisfy this tool's input constraints.";

// The property schema `name` of an object schema, or nullptr.
const json::Value* inputFailureProperty(const json::Value& schema, std::string_view name) {
  if (!schema.IsObject()) return nullptr;
  const json::Value* properties = schema.Find("properties");
  if (properties == nullptr || !properties->IsObject()) return nullptr;
  return properties->Find(name);
}

}  // namespace

fieldReason InputPatchField(const json::Value& schema, const json::Value& arguments) {
  // A subschema may also be a bare true or false; it names no field, so the search gives up on it.
  if (!schema.IsObject() || !arguments.IsObject()) return {};
  if (const json::Value* required = schema.Find("required");
      required != nullptr && required->IsArray()) {
    for (const json::Value& name : required->Items()) {
      if (name.IsString() && arguments.Find(name.AsString()) == nullptr) {
        return {name.AsString(), "required"};
      }
    }
  }
  if (const json::Value* properties = schema.Find("properties");
      properties != nullptr && properties->IsObject()) {
    // Sorting pointers by key makes the answer independent of the order in which the schema lists
    // its properties: if both size_bytes and filename are bad, filename is reported. The pointers
    // stay valid because the schema is not changed here.
    std::vector<const json::Member*> sorted;
    for (const json::Member& m : properties->Members()) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const json::Member* m : sorted) {
      const json::Value* value = arguments.Find(m->key);
      if (value == nullptr) continue;
      auto compiled = json::Schema::Compile(m->value);
      // A property schema that does not compile cannot judge the value, so it is passed over and
      // not blamed on the caller.
      if (!compiled) continue;
      if (!compiled->IsValid(*value)) return {m->key, "schema_constraint"};
    }
  }
  if (const json::Value* all = schema.Find("allOf"); all != nullptr && all->IsArray()) {
    for (const json::Value& member : all->Items()) {
      fieldReason r = InputPatchField(member, arguments);
      if (!r.empty()) return r;
    }
  }
  if (const json::Value* any = schema.Find("anyOf");
      any != nullptr && any->IsArray() && !any->Items().empty()) {
    // An alternative that fails to compile counts as not matching. The emptiness check above
    // matters twice: any_of over no items is false, and front() below needs an item.
    bool accepted =
        std::any_of(any->Items().begin(), any->Items().end(), [&](const json::Value& m) {
          auto compiled = json::Schema::Compile(m);
          return compiled && compiled->IsValid(arguments);
        });
    if (!accepted) {
      // Only the first alternative is searched for a culprit. With anyOf requiring a or b and
      // arguments {}, the result is a with "required", though supplying b would also do.
      fieldReason r = InputPatchField(any->Items().front(), arguments);
      if (!r.empty()) return r;
    }
  }
  if (const json::Value* condition = schema.Find("if")) {
    if (auto compiled = json::Schema::Compile(*condition)) {
      // The condition only selects a branch; failing it is no fault in itself.
      const json::Value* branch = schema.Find(compiled->IsValid(arguments) ? "then" : "else");
      if (branch != nullptr) return InputPatchField(*branch, arguments);
    }
  }
  return {};
}

fieldReason TrustedSchemaFailureField(std::string_view raw, const json::Schema* schema) {
  fieldReason invalid{"arguments", "invalid_format"};
  if (schema == nullptr) return invalid;
  auto object = detail::strictInputValue(raw);
  if (!object || !object->IsObject()) return invalid;
  for (const json::Member& m : object->Members()) {
    // One undeclared name ends the search with the general pair, so a name made up by the caller
    // is not echoed. Only top-level properties count as declared.
    if (inputFailureProperty(schema->document(), m.key) == nullptr) return invalid;
  }
  fieldReason named = InputPatchField(schema->document(), *object);
  return named.empty() ? invalid : named;
}

mcp::CallToolResult SchemaFailure(const Context& ctx, std::string_view tool, std::string_view field,
                                  std::string_view reason) {
  json::Value envelope = json::Value::Object();
  envelope.Append("code", json::Value::String("INVALID_ARGUMENT"));
  envelope.Append("field", json::Value::String(std::string(field)));
  envelope.Append("message", json::Value::String(std::string(kInputFailureMessage)));
  envelope.Append("reason", json::Value::String(std::string(reason)));
  envelope.Append("retry_action", json::Value::String("none"));
  try {
    // A name that passes neither check is logged as "unknown", which keeps arbitrary caller text
    // out of the tool field.
    std::string observed = isObservedToolName(tool) ? std::string(tool)
                           : isZelnorToolName(tool) ? std::string("zelnor_unlisted")
                                                    : std::string("unknown");
    common::logging::Fields fields = {{"event", "mcp_input_validation"},
                                      {"tool", observed},
                                      {"validation_field", std::string(field)},
                                      {"validation_reason", std::string(reason)}};
    if (auto logID = common::logging::ExtractLoggerFieldString(ctx, "log_id")) {
      if (std::string id = observationID(*logID); !id.empty()) fields.push_back({"log_id", id});
    }
    common::logging::WithFields(fields).Warn("[CapabilityMCP] input_validation");
  } catch (...) {  // a fault while logging never changes the answer
  }
  // With sort_keys false the members keep the order in which they were appended above.
  return mcp::CallToolResult::ErrorText(
      json::Write(envelope, {.escape_html = true, .sort_keys = false}));
}

}  // namespace zelnor::capabilitymcp
