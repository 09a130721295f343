/*
 * Holds the parts of tool registration and argument decoding that do not depend on a record type.
 * The templates in the headers call in here for a parsed value, then decode it into their own
 * record, so a refusal here ends a call before its operation runs. The decoders share one JSON
 * reader and differ in the options they set and the checks they add. The schema helpers prepare
 * what a tool publishes, while the handler keeps the full schema for validation. Bad arguments
 * come back as errors, but a schema that cannot be compiled or registered ends the program.
 */
#include "zelnor/capabilitymcp/tools/registration.h"

#include <algorithm>
#include <set>

#include "zelnor/base/panic.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/scopes/scopes.h"
#include "zelnor/capabilitymcp/inputschemas/builders.h"
#include "zelnor/capabilitymcp/tools/registration_internal.h"

namespace zelnor::capabilitymcp {

json::Value TaskCard() {
  json::Value visibility = json::Value::Array();
  visibility.Push(json::Value::String("model"));
  visibility.Push(json::Value::String("app"));
  json::Value card = json::Value::Object();
  card.Append("resourceUri", json::Value::String("ui://zelnor/task.html"));
  card.Append("visibility", std::move(visibility));
  return card;
}

// Wraps the reason in ErrInvalidArgument, so callers can tell the kind of error without reading
// its text.
Error detail::refusal(std::string_view why) {
  return Errorf("%w: %s", capabilityauth::ErrInvalidArgument, why);
}

namespace {

// The reader's policy for strictDecode at a depth.
json::ReadOptions uniqueValuePolicy(int depth) {
  json::ReadOptions o;
  o.duplicates = json::Duplicates::kRefuseAll;
  o.max_bytes = kMaxStrictArgumentBytes;
  // The budget shrinks by the depth the text already sits at: at depth 30 two further levels
  // remain, at depth 32 none.
  o.max_value_depth = kMaxStrictDepth - depth;
  o.allow_trailing = false;
  o.replace_invalid_utf8 = false;
  return o;
}

}  // namespace

Status uniqueJSONValue(std::string_view text, int depth) {
  // Must come before the parse, since depth 33 would give the reader a negative depth limit.
  if (depth > kMaxStrictDepth) return detail::refusal("nested too deeply");
  auto parsed = json::Parse(text, uniqueValuePolicy(depth));
  if (!parsed) return detail::refusal(parsed.error().Text());
  return Ok();
}

Result<json::Value> detail::strictInputValue(std::string_view raw) {
  json::ReadOptions o;  // the reader's own depth cap stays
  o.duplicates = json::Duplicates::kRefuseTopLevel;
  o.allow_trailing = false;
  o.replace_invalid_utf8 = true;
  auto parsed = json::Parse(raw, o);
  if (!parsed) return Fail(refusal(parsed.error().Text()));
  if (!parsed->IsObject()) return Fail(refusal("arguments must be an object"));
  for (const json::Member& m : parsed->Members()) {
    // Only direct members are looked at: {"a":null} is refused, {"a":{"b":null}} passes this
    // check.
    if (m.value.IsNull()) return Fail(refusal(Sprintf("member %q is null", m.key)));
  }
  return std::move(*parsed);
}

Result<json::Value> detail::strictDecodeValue(std::string_view raw, const json::Schema* schema) {
  if (raw.empty() || raw.size() > kMaxStrictArgumentBytes) {
    // The text repeats kMaxStrictArgumentBytes as a literal, so change both together.
    return Fail(refusal("arguments must be 1 to 65536 bytes"));
  }
  auto parsed = json::Parse(raw, uniqueValuePolicy(0));
  if (!parsed) return Fail(refusal(parsed.error().Text()));
  if (!parsed->IsObject()) return Fail(refusal("arguments must be an object"));
  // Without a schema the call is refused rather than run on unvalidated arguments.
  if (schema == nullptr) return Fail(refusal("no input schema"));
  if (Status valid = schema->Validate(*parsed); !valid) {
    return Fail(refusal(valid.error().Text()));
  }
  return std::move(*parsed);
}

Status CheckObject(std::string_view raw, const std::vector<std::string>& names) {
  if (raw.empty() && names.empty()) return Ok();
  json::ReadOptions o;
  o.duplicates = json::Duplicates::kRefuseTopLevel;
  o.max_bytes = kMaxCheckedObjectBytes;
  o.allow_trailing = false;
  o.replace_invalid_utf8 = false;
  auto parsed = json::Parse(raw, o);
  if (!parsed || !parsed->IsObject()) return capabilityimage::ErrInvalidArgument;
  for (const json::Member& m : parsed->Members()) {
    if (std::find(names.begin(), names.end(), m.key) == names.end()) {
      return capabilityimage::ErrInvalidArgument;
    }
    if (!m.value.IsString() || m.value.AsString().empty()) {
      return capabilityimage::ErrInvalidArgument;
    }
  }
  // Repeated names were refused by the reader and unknown ones by the loop, so equal counts mean
  // that no name is missing. With names a and b, {"a":"x"} passes the loop and fails here, 1
  // against 2. This relies on names holding no duplicates.
  if (parsed->size() != names.size()) return capabilityimage::ErrInvalidArgument;
  return Ok();
}

Result<json::Schema> InputSchema(std::string_view text) { return json::Schema::Parse(text); }

Result<json::Schema> publicSchema(const std::map<std::string, json::Value>& properties,
                                  const std::vector<std::string>& required) {
  return InputSchema(json::Write(ObjectSchemaDocument(properties, required)));  // sorted keys
}

json::Value wireInputDocument(const json::Schema& schema) {
  json::Value doc = schema.document();
  if (doc.IsObject()) {
    static const std::set<std::string_view>& kCleared =
        *new std::set<std::string_view>{"allOf", "anyOf", "oneOf", "not", "if", "then", "else"};
    auto& members = doc.MutableMembers();
    // Edits a copy, so the caller's schema keeps these keywords and strictDecode still enforces
    // them on each call.
    std::erase_if(members, [](const json::Member& m) { return kCleared.contains(m.key); });
  }
  return doc;
}

std::optional<json::Schema> wireInputSchema(const std::optional<json::Schema>& schema) {
  if (!schema) return std::nullopt;
  auto wire = json::Schema::Compile(wireInputDocument(*schema));
  if (!wire) Panic("wire input schema: " + wire.error().Text());
  return std::move(*wire);
}

std::string SchemaText(const json::Value& document) {
  // Sorting stays off so that members appear in the order the builders appended them.
  return json::Write(document, {.escape_html = true, .sort_keys = false});
}

void RegistrationFailed(std::string_view tool, const Error& err) {
  Panic(Sprintf("register tool %s: %s", tool, err.Text()));
}

}  // namespace zelnor::capabilitymcp
