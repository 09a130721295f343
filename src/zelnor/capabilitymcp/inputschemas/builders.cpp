/*
 * Builds JSON Schema documents for tool inputs and compiles them. The small builders return parts
 * such as bounded strings, enums and resource references, ObjectSchemaDocument joins parts into a
 * closed object, and parseRuleMember lifts one member out of a schema given as text.
 * compileInputSchema comes last: it sorts the members of the whole document and refuses repeated
 * keys before compiling, so the builders may append members in whatever order suits them.
 */
#include "zelnor/capabilitymcp/inputschemas/builders.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/inputschemas/builders_internal.h"

namespace zelnor::capabilitymcp {
namespace {

// JSON Schema patterns may match anywhere in a string, so callers anchor theirs with ^ and $. The
// lengths count characters, not bytes.
json::Value boundedString(int minimum, int maximum, std::string_view pattern) {
  json::Value s = json::Value::Object();
  s.Append("type", json::Value::String("string"));
  s.Append("minLength", json::Value::Int(minimum));
  s.Append("maxLength", json::Value::Int(maximum));
  s.Append("pattern", json::Value::String(std::string(pattern)));
  return s;
}

// Puts the members of every object in key order (equal keys keep their order), as writing the
// document with sorted keys and reading it back would; a repeated key is refused, as that reading
// refuses it.
Status sortSchemaMembers(json::Value& v) {
  // Array items keep their order; only objects inside them are sorted.
  if (v.IsArray()) {
    for (json::Value& item : v.MutableItems()) {
      if (Status st = sortSchemaMembers(item); !st) return Fail(st.error());
    }
    return Ok();
  }
  if (!v.IsObject()) return Ok();
  auto& members = v.MutableMembers();
  auto less = [](const json::Member& a, const json::Member& b) { return a.key < b.key; };
  if (!std::is_sorted(members.begin(), members.end(), less)) {
    // Sorted by position, then moved once each: moving members around while sorting costs more.
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Only positions move here, as the comparison still reads members; the members themselves move
    // once the order is settled.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return less(members[a], members[b]); });
    std::vector<json::Member> sorted;
    sorted.reserve(members.size());
    for (size_t i : order) sorted.push_back(std::move(members[i]));
    members = std::move(sorted);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    // After sorting, equal keys are neighbours: b, a, a becomes a, a, b and is refused at i = 1.
    if (i > 0 && members[i].key == members[i - 1].key) {
      return Errorf("duplicate key %q", members[i].key);
    }
    if (Status st = sortSchemaMembers(members[i].value); !st) return Fail(st.error());
  }
  return Ok();
}

}  // namespace

json::Value identitySchema() { return boundedString(1, 128, "^[A-Za-z0-9_.:-]+$"); }

json::Value textSchema(int minimum, int maximum) {
  return boundedString(minimum, maximum, "^[^\\x00]*$");
}

json::Value enumSchema(std::initializer_list<std::string_view> values) {
  json::Value list = json::Value::Array();
  for (std::string_view v : values) list.Push(json::Value::String(std::string(v)));
  json::Value s = json::Value::Object();
  s.Append("type", json::Value::String("string"));
  s.Append("enum", std::move(list));
  return s;
}

json::Value resourceRefSchema() {
  // Both ids follow this rule: a slash, colon, percent sign or white space is refused, so "a/b"
  // fails while "a-b" passes.
  json::Value part = boundedString(1, 128, "^[^/:\\\\?&#%\\s\\x00]+$");
  return ObjectSchemaDocument({{"resource_id", part}, {"version_id", part}},
                              {"resource_id", "version_id"});
}

json::Value resourceRefsSchema() {
  // There is no minItems, so an empty list is valid; 33 references are too many.
  json::Value s = json::Value::Object();
  s.Append("type", json::Value::String("array"));
  s.Append("maxItems", json::Value::Int(32));
  s.Append("items", resourceRefSchema());
  return s;
}

// The visible character is spelled [^\s\x00] rather than \S: \S also matches NUL, which would let
// one NUL through.
json::Value nonblankPromptSchema() {
  json::Value s = textSchema(1, 32000);
  // Set replaces the pattern that textSchema put there. The new one needs a visible character
  // somewhere: " a " matches, three spaces do not.
  s.Set("pattern", json::Value::String("^[^\\x00]*[^\\s\\x00][^\\x00]*$"));
  return s;
}

json::Value ObjectSchemaDocument(const std::map<std::string, json::Value>& properties,
                                 const std::vector<std::string>& required) {
  json::Value props = json::Value::Object();
  for (const auto& [name, schema] : properties) props.Append(name, schema);
  json::Value doc = json::Value::Object();
  doc.Append("type", json::Value::String("object"));
  doc.Append("properties", std::move(props));
  doc.Append("additionalProperties", json::Value::Bool(false));
  // An empty list leaves the keyword out altogether. The names are not checked against properties
  // here.
  if (!required.empty()) {
    json::Value names = json::Value::Array();
    for (const std::string& r : required) names.Push(json::Value::String(r));
    doc.Append("required", std::move(names));
  }
  return doc;
}

Result<json::Value> parseRuleMember(std::string_view text, std::string_view keyword) {
  Result<json::Schema> rule = json::Schema::Parse(text);
  if (!rule) return Fail(Errorf("parse schema rule: %w", rule.error()));
  const json::Value* member = rule->document().Find(keyword);
  if (member == nullptr) return Fail(Errorf("parse schema rule: no %q member", keyword));
  // Returned as a copy, since member points into rule, which ends with this function.
  return *member;
}

Result<json::Schema> compileInputSchema(json::Value document) {
  if (Status st = sortSchemaMembers(document); !st) {
    return Fail(Errorf("compile input schema: %w", st.error()));
  }
  Result<json::Schema> schema = json::Schema::Compile(std::move(document));
  if (!schema) return Fail(Errorf("compile input schema: %w", schema.error()));
  return std::move(*schema);
}

}  // namespace zelnor::capabilitymcp
