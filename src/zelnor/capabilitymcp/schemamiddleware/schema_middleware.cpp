/*
 * Checks tool-call arguments against input schemas before the next handler runs, and replaces the
 * published schemas in a tool listing. InputSchemaMiddleware builds the settings once and shares
 * them, read-only, with schemaHandle, which sees each request. A call first passes the trusted
 * schemas and the extra test for task starts. When patches are configured, the catalogue is then
 * listed through the next handler and compileInputPatches binds the patches to it, giving a flat
 * schema to publish and a compiled one to validate with. If the listing or a patch cannot be used,
 * the request goes on to the next handler without patches.
 */
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/panic.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/scopes/scopes.h"
#include "zelnor/capability/taskrecords/records.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware_internal.h"
#include "zelnor/capabilitymcp/tools/envelope.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/capabilitymcp/tools/tasks.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/mcp/jsonrpc.h"

namespace zelnor::capabilitymcp {

namespace {

// The most pages the internal listing reads.
constexpr int kSchemaListingMaxPages = 16;

// The tools whose full input schema the server holds in a trusted map.
bool schemaTrustedTool(std::string_view name) {
  namespace tn = toolnames;
  // Allocated once and never freed, so the set has no destructor to run at program exit. A tool
  // added here needs an entry in a trusted map as soon as it carries a patch, or
  // compileInputPatches fails.
  static const std::set<std::string_view>& kTrusted =
      *new std::set<std::string_view>{tn::kGenerationImageStart,
                                      tn::kGenerationVideoStart,
                                      tn::kGenerationAudioStart,
                                      tn::kGenerationModelsList,
                                      tn::kGenerationQuote,
                                      tn::kGenerationGet,
                                      tn::kGenerationRespond,
                                      tn::kGenerationCancel,
                                      tn::kCanvasRead,
                                      tn::kCanvasCommit,
                                      tn::kCanvasTimelineRead,
                                      tn::kCanvasTimelineCommit,
                                      tn::kCanvasRun,
                                      tn::kCanvasRunCancel};
  return kTrusted.contains(name);
}

bool schemaGuardedProperty(std::string_view name) {
  return name == "require_approval" || name == "approval_mode";
}

Error schemaBindingRefused(std::string_view why) {
  return Errorf("%w: input schema patch: %s", capabilityauth::ErrInvalidArgument, why);
}

void schemaEraseMember(json::Value& object, std::string_view key) {
  std::erase_if(object.MutableMembers(), [&](const json::Member& m) { return m.key == key; });
}

// The property schema `name` of an object schema, or nullptr.
const json::Value* schemaProperty(const json::Value& schema, std::string_view name) {
  if (!schema.IsObject()) return nullptr;
  const json::Value* properties = schema.Find("properties");
  if (properties == nullptr || !properties->IsObject()) return nullptr;
  return properties->Find(name);
}
json::Value* schemaMutableProperty(json::Value& schema, std::string_view name) {
  if (!schema.IsObject()) return nullptr;
  json::Value* properties = schema.Find("properties");
  if (properties == nullptr || !properties->IsObject()) return nullptr;
  return properties->Find(name);
}

// The single type name of a property schema; "" when it has none or a list.
std::string schemaSingleType(const json::Value& property) {
  // For example, a type of ["string","null"] gives "", which makes schemaBindLevel refuse a patch
  // of that property.
  if (!property.IsObject()) return "";
  const json::Value* type = property.Find("type");
  if (type == nullptr || !type->IsString()) return "";
  return type->AsString();
}

bool schemaHasAny(const json::Value& schema, std::initializer_list<std::string_view> keys) {
  if (!schema.IsObject()) return false;
  for (std::string_view k : keys) {
    if (schema.Find(k) != nullptr) return true;
  }
  return false;
}

// Binding of one patch level (the patch itself, an allOf member, if, then or else) against the
// top-level base.
Status schemaBindLevel(const json::Value& base, const json::Value& patch) {
  if (!patch.IsObject()) return Ok();
  if (const json::Value* required = patch.Find("required")) {
    if (!required->IsArray()) return schemaBindingRefused("required is not a list");
    for (const json::Value& name : required->Items()) {
      if (!name.IsString()) return schemaBindingRefused("required holds a non-string");
      if (schemaGuardedProperty(name.AsString())) {
        return schemaBindingRefused(Sprintf("%q may not be required", name.AsString()));
      }
      // Names are looked up among the top-level properties of the base; requiring anything else
      // would demand an input that callers are not offered.
      if (schemaProperty(base, name.AsString()) == nullptr) {
        return schemaBindingRefused(Sprintf("%q is not an input", name.AsString()));
      }
    }
  }
  if (const json::Value* properties = patch.Find("properties")) {
    if (!properties->IsObject()) return schemaBindingRefused("properties is not an object");
    for (const json::Member& m : properties->Members()) {
      if (schemaGuardedProperty(m.key)) {
        return schemaBindingRefused(Sprintf("%q may not be patched", m.key));
      }
      const json::Value* baseProperty = schemaProperty(base, m.key);
      if (baseProperty == nullptr) {
        return schemaBindingRefused(Sprintf("%q is not an input", m.key));
      }
      std::string type = schemaSingleType(*baseProperty);
      // The base decides the type, not the patch: minLength on an integer input is refused here,
      // and so is one on an input without a single type.
      if (schemaHasAny(m.value, {"minLength", "maxLength", "pattern"}) && type != "string") {
        return schemaBindingRefused(Sprintf("%q is not a string", m.key));
      }
      if (schemaHasAny(m.value, {"minimum", "maximum"}) && type != "number" && type != "integer") {
        return schemaBindingRefused(Sprintf("%q is not a number", m.key));
      }
      if (type != "string" && type != "boolean" && type != "number" && type != "integer") {
        return schemaBindingRefused(Sprintf("%q is not a scalar", m.key));
      }
      const json::Value* values = m.value.IsObject() ? m.value.Find("enum") : nullptr;
      const json::Value* constant = m.value.IsObject() ? m.value.Find("const") : nullptr;
      if (values == nullptr && constant == nullptr) continue;
      // Each enum value and the const must be valid under the input's own schema, so they can
      // narrow the input but not widen it. With a base enum of a and b, a patch of a and c is
      // refused because of c.
      auto compiled = json::Schema::Compile(*baseProperty);
      if (!compiled) return Fail(compiled.error());
      if (values != nullptr) {
        if (!values->IsArray())
          return schemaBindingRefused(Sprintf("%q: enum is not a list", m.key));
        for (const json::Value& v : values->Items()) {
          if (!compiled->IsValid(v)) {
            return schemaBindingRefused(Sprintf("%q: enum value outside the input", m.key));
          }
        }
      }
      if (constant != nullptr && !compiled->IsValid(*constant)) {
        return schemaBindingRefused(Sprintf("%q: const outside the input", m.key));
      }
    }
  }
  if (const json::Value* all = patch.Find("allOf"); all != nullptr && all->IsArray()) {
    // Nested levels are bound against the same top-level base, not against the level around them,
    // so an input named only in a then branch must still be one the tool publishes.
    for (const json::Value& member : all->Items()) {
      if (Status st = schemaBindLevel(base, member); !st) return Fail(st.error());
    }
  }
  for (std::string_view branch : {"if", "then", "else"}) {
    if (const json::Value* b = patch.Find(branch)) {
      if (Status st = schemaBindLevel(base, *b); !st) return Fail(st.error());
    }
  }
  return Ok();
}

// The larger (keep_larger) or smaller of the published and the patch's number.
void schemaNarrowBound(json::Value& wireProperty, std::string_view key, const json::Value& bound,
                       bool keep_larger) {
  if (!bound.IsNumber()) return;
  json::Value* current = wireProperty.Find(key);
  if (current == nullptr || !current->IsNumber()) {
    wireProperty.Set(std::string(key), bound);
    return;
  }
  // The number texts are compared. With keep_larger, a published minLength of 2 and a patch of 5
  // give 5; without it, a published maximum of 10 stays 10 against a patch of 20. Equal numbers
  // keep the published one.
  int cmp = json::CompareNumberLiterals(bound.NumberText(), current->NumberText());
  if (keep_larger ? cmp > 0 : cmp < 0) *current = bound;
}

// The raw arguments of a tool call and its name, when the request carries tool-call parameters.
struct schemaCallParams {
  std::string name;
  std::string arguments;  // raw, "null" kept; empty when absent
};

// Yields nullopt for another method, for parameters that are not an object and for a name that is
// missing or not a string; schemaHandle then makes no check of its own on the call and leaves it
// to the next handler.
std::optional<schemaCallParams> schemaReadCallParams(const mcp::ServerRequest& request) {
  if (request.method != mcp::kMethodToolsCall || request.params.empty()) return std::nullopt;
  json::ReadOptions o;  // read as the server reads it; the arguments are checked on their own
  o.duplicates = json::Duplicates::kLastWins;
  o.max_depth = 1000;
  auto params = json::Parse(request.params, o);
  if (!params || !params->IsObject()) return std::nullopt;
  const json::Value* name = params->Find("name");
  if (name == nullptr || !name->IsString()) return std::nullopt;
  schemaCallParams out{name->AsString(), ""};
  // Copied as raw text, so the later strict decoding reads the caller's own bytes, not a value in
  // which repeated keys were already settled.
  if (auto args = mcp::FindRawMember(request.params, "arguments")) out.arguments = *args;
  return out;
}

// schemaReadCallParams by the token reader, without reading the whole request into values. It
// answers only when it agrees with that reading for certain, given that the arguments turn out to
// be one valid JSON value: the object's structure and the text after it checked, and every member
// but the (last) arguments read as the reader reads them. Otherwise nullopt, and the caller reads
// the request in full.
std::optional<schemaCallParams> schemaScanCallParams(const mcp::ServerRequest& request) {
  if (request.method != mcp::kMethodToolsCall || request.params.empty()) return std::nullopt;
  const std::string_view text = request.params;
  auto members = mcp::RawMembers(text);
  if (!members || members->empty()) return std::nullopt;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The object closes after its last member (RawMembers saw to that); white space only follows.
  const std::string_view tail = members->back().value;
  // The last value is a view into text, so its end gives an offset: in {"name":"x"} the value ends
  // at 11, where the closing brace stands.
  size_t at = static_cast<size_t>(tail.data() + tail.size() - text.data());
  while (at < text.size() && space(text[at])) ++at;
  if (at >= text.size() || text[at] != '}') return std::nullopt;
  for (++at; at < text.size(); ++at) {
    if (!space(text[at])) return std::nullopt;
  }
  // The member count stands for "not found". A later member overwrites the index, which matches
  // the kLastWins rule of the full reading.
  size_t arguments = members->size();
  size_t name = members->size();
  for (size_t i = 0; i < members->size(); ++i) {
    if ((*members)[i].key == "arguments") arguments = i;
    if ((*members)[i].key == "name") name = i;
  }
  if (name == members->size()) return std::nullopt;
  json::ReadOptions o;  // as schemaReadCallParams reads, one level down
  o.duplicates = json::Duplicates::kLastWins;
  // Members are parsed from inside the parameters object, so 999 here allows the same depth as
  // 1000 in the full reading.
  o.max_depth = 999;
  std::optional<std::string> toolName;
  for (size_t i = 0; i < members->size(); ++i) {
    const mcp::RawMember& m = (*members)[i];
    // A raw control character makes a key invalid; an escaped one is left to the full reading.
    if (std::any_of(m.key.begin(), m.key.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      return std::nullopt;
    }
    // Not parsed here, so the result counts only once the caller has decoded the arguments;
    // schemaHandle drops it otherwise. An earlier duplicate of arguments is still parsed, as the
    // full reading would do.
    if (i == arguments) continue;
    auto value = json::Parse(m.value, o);
    if (!value) return std::nullopt;
    if (i == name) {
      if (!value->IsString()) return std::nullopt;
      toolName = value->AsString();
    }
  }
  schemaCallParams out{std::move(*toolName), ""};
  if (arguments < members->size()) out.arguments = std::string((*members)[arguments].value);
  return out;
}

// The tools of the whole catalogue, listed through the next handler; nullopt when the listing
// fails, is not a tool list, repeats a cursor or runs past the last page it may read.
std::optional<std::vector<mcp::Tool>> schemaListThroughNext(const mcp::MethodHandler& next,
                                                            const Context& ctx,
                                                            const mcp::ServerRequest& request) {
  // All pages or nothing: a partial list could leave out a patched tool, which schemaHandle would
  // then take for an unpatched one.
  std::vector<mcp::Tool> tools;
  std::string cursor;
  for (int page = 1;; ++page) {
    mcp::ServerRequest listing;
    listing.method = std::string(mcp::kMethodToolsList);
    if (!cursor.empty()) {
      json::Value params = json::Value::Object();
      params.Append("cursor", json::Value::String(cursor));
      listing.params = json::Write(params);
    }
    // Carries over the id, session and headers, so that the next handler sees the listing as
    // coming from the same caller.
    listing.id = request.id;
    listing.session = request.session;
    listing.http_headers = request.http_headers;
    auto answer = next(ctx, listing);
    if (!answer) return std::nullopt;
    auto parsed = json::Parse(*answer);
    if (!parsed || !parsed->IsObject()) return std::nullopt;
    const json::Value* items = parsed->Find("tools");
    if (items == nullptr || !items->IsArray()) return std::nullopt;
    for (const json::Value& item : items->Items()) {
      auto bytes = json::SourceBytes(*answer, item);
      if (!bytes) return std::nullopt;
      auto tool = mcp::Tool::FromRaw(*bytes);
      if (!tool) return std::nullopt;
      tools.push_back(std::move(*tool));
    }
    const json::Value* nextCursor = parsed->Find("nextCursor");
    if (nextCursor == nullptr || !nextCursor->IsString() || nextCursor->AsString().empty()) {
      return tools;
    }
    // The cursor is compared with the one just used; a longer cycle ends at the page limit. A
    // catalogue of exactly 16 pages is still returned, since its last page has no cursor and
    // returns above.
    if (nextCursor->AsString() == cursor || page == kSchemaListingMaxPages) return std::nullopt;
    cursor = nextCursor->AsString();
  }
}

// The listing answer with the published schema of every patched tool replaced; the answer itself
// when it is not a tool list.
std::string schemaRepublish(const std::string& answer,
                            const std::map<std::string, effectiveInput>& inputs) {
  // Rebuilds the object member by member in its own order. Untouched members and tools are copied
  // as source bytes, so their text stays exactly as the next handler wrote it.
  auto parsed = json::Parse(answer);
  if (!parsed || !parsed->IsObject()) return answer;
  const json::Value* items = parsed->Find("tools");
  if (items == nullptr || !items->IsArray()) return answer;
  std::string out = "{";
  bool first = true;
  for (const json::Member& m : parsed->Members()) {
    if (!first) out += ",";
    first = false;
    out += json::Quote(m.key);
    out += ":";
    if (m.key != "tools") {
      auto bytes = json::SourceBytes(answer, m.value);
      if (!bytes) return answer;
      out += *bytes;
      continue;
    }
    out += "[";
    for (size_t i = 0; i < m.value.Items().size(); ++i) {
      const json::Value& item = m.value.Items()[i];
      if (i > 0) out += ",";
      const json::Value* name = item.IsObject() ? item.Find("name") : nullptr;
      auto it = name != nullptr && name->IsString() ? inputs.find(name->AsString()) : inputs.end();
      if (it == inputs.end()) {
        auto bytes = json::SourceBytes(answer, item);
        if (!bytes) return answer;
        out += *bytes;
        continue;
      }
      json::Value replaced = item;
      replaced.Set("inputSchema", it->second.wire);
      out += json::Write(replaced, {.escape_html = true, .sort_keys = false});
    }
    out += "]";
  }
  out += "}";
  return out;
}

void schemaConfigurationRecord() {
  try {
    common::logging::WithFields(
        {{"event", "mcp_input_schema_config"}, {"status", "invalid_binding"}})
        .Warn("[CapabilityMCP] input_schema_config");
  } catch (...) {  // a fault while logging never changes the answer
  }
}

struct schemaSettings {
  ToolMetadataMap metadata;
  bool tasksEnabled = false;
  // Several maps may hold a schema for the same tool: a call must pass all of them, while
  // compileInputPatches builds on the last one that has it.
  std::vector<InputSchemas> trustedSchemas;
  bool patched = false;  // at least one entry carries a patch
};

// Refusals are returned as encoded tool results, and the refused call never reaches the next
// handler. The Error side of the result is used for a failure of the next handler itself.
Result<std::string> schemaHandle(const schemaSettings& settings, const mcp::MethodHandler& next,
                                 const Context& ctx, const mcp::ServerRequest& request) {
  // A call of a trusted tool is read by the token reader: its arguments pass every trusted schema
  // of the tool (so they are valid JSON, and the scan agrees with the full reading), or the
  // request is read in full and checked as below.
  std::optional<schemaCallParams> call = schemaScanCallParams(request);
  bool trustedChecked = false;
  if (call) {
    bool trusted = false;
    for (const InputSchemas& map : settings.trustedSchemas) {
      auto it = map.find(call->name);
      if (it == map.end()) continue;
      trusted = true;
      // A failure here is not answered at once: the scan relied on valid arguments, so the request
      // is read again in full and the loop below reports the field.
      if (!detail::strictDecodeValue(call->arguments, &it->second)) {
        trusted = false;
        break;
      }
    }
    trustedChecked = trusted;
    if (!trustedChecked) call.reset();
  }
  if (!call) call = schemaReadCallParams(request);
  if (call) {
    for (const InputSchemas& map : settings.trustedSchemas) {
      if (trustedChecked) break;
      auto it = map.find(call->name);
      if (it == map.end()) continue;
      if (auto decoded = detail::strictDecodeValue(call->arguments, &it->second); !decoded) {
        fieldReason fr = TrustedSchemaFailureField(call->arguments, &it->second);
        return SchemaFailure(ctx, call->name, fr.field, fr.reason).Encode();
      }
    }
    if (settings.tasksEnabled && call->name == toolnames::kTaskStart) {
      auto in = StrictInput<taskStartInput>(call->arguments);
      if (!in) return SchemaFailure(ctx, call->name, "arguments", "invalid_format").Encode();
      // Copied into the request type that capabilitytasks validates, so a bad start is refused
      // here, before the next handler sees it.
      capabilitytasks::StartRequest start;
      start.RequestID = in->RequestID;
      start.ProjectID = in->ProjectID;
      start.Query = in->Query;
      start.ConversationMode = in->ConversationMode;
      start.ConversationID = in->ConversationID;
      start.ThinkingLevel = in->ThinkingLevel;
      if (Status valid = capabilitytasks::ValidateStartRequest(ctx, start); !valid) {
        return mcp::CallToolResult::ErrorText(SafeError(valid.error()).Text()).Encode();
      }
    }
  }
  bool listing = request.method == mcp::kMethodToolsList;
  // Without patches nothing more is to be done. With them, only calls and listings pay for the
  // extra catalogue listing below, which is made anew for each such request.
  if (!settings.patched || (!call && !listing)) return next(ctx, request);

  std::optional<std::vector<mcp::Tool>> tools = schemaListThroughNext(next, ctx, request);
  if (!tools) return next(ctx, request);
  auto inputs = compileInputPatches(*tools, settings.metadata, settings.trustedSchemas);
  // compileInputPatches stops at its first error, so one patch that cannot be bound leaves all of
  // them out for this request. It is logged and the request goes on; the trusted checks above have
  // already run.
  if (!inputs) {
    schemaConfigurationRecord();
    return next(ctx, request);
  }
  if (call) {
    auto it = inputs->find(call->name);
    if (it == inputs->end()) return next(ctx, request);
    auto object = detail::strictInputValue(call->arguments);
    if (!object || !object->IsObject()) {
      return SchemaFailure(ctx, call->name, "arguments", "invalid_format").Encode();
    }
    if (!it->second.resolved.IsValid(*object)) {
      // Looks for the failing field with the patch alone. The base is part of the compiled schema
      // too, so the patch may have no field to name, and a general reason is given.
      fieldReason fr = InputPatchField(it->second.patch, *object);
      if (fr.empty()) fr = {"arguments", "schema_constraint"};
      return SchemaFailure(ctx, call->name, fr.field, fr.reason).Encode();
    }
    return next(ctx, request);
  }
  // The caller's own page is fetched with its own request, while inputs covers the whole
  // catalogue, so a patched tool is replaced on whichever page it appears.
  auto answer = next(ctx, request);
  if (!answer) return Fail(answer.error());
  return schemaRepublish(*answer, *inputs);
}

}  // namespace

// Parsed at first use and then shared for the life of the process. The text is a constant of the
// program, so one that does not parse is a programming error and panics.
json::Value taskStartConditions() {
  static const json::Value& kConditions = *new json::Value([] {
    auto parsed = json::Parse(kTaskStartConditions);
    if (!parsed) Panic("task start conditions: " + parsed.error().Text());
    return *parsed->Find("allOf");
  }());
  return kConditions;
}

mcp::Middleware InputSchemaMiddleware(ToolMetadataMap metadata, bool tasksEnabled,
                                      std::vector<InputSchemas> trustedSchemas) {
  auto settings = std::make_shared<schemaSettings>();
  settings->metadata = std::move(metadata);
  settings->tasksEnabled = tasksEnabled;
  settings->trustedSchemas = std::move(trustedSchemas);
  settings->patched =
      std::any_of(settings->metadata.begin(), settings->metadata.end(),
                  [](const auto& e) { return e.second.InputSchemaPatch.has_value(); });
  std::shared_ptr<const schemaSettings> shared = std::move(settings);
  return [shared](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [shared, next = std::move(next)](const Context& ctx, const mcp::ServerRequest& request) {
      return schemaHandle(*shared, next, ctx, request);
    };
  };
}

// Goes by the catalogue: a patch for a tool that is not listed has no effect and gives no error.
// One failing tool fails the whole result.
Result<std::map<std::string, effectiveInput>> compileInputPatches(
    const std::vector<mcp::Tool>& tools, const ToolMetadataMap& metadata,
    const std::vector<InputSchemas>& trustedSchemas) {
  std::map<std::string, effectiveInput> out;
  for (const mcp::Tool& tool : tools) {
    auto meta = metadata.find(tool.name);
    if (meta == metadata.end() || !meta->second.InputSchemaPatch) continue;
    const json::Value& patch = *meta->second.InputSchemaPatch;
    // An empty schema reads as null, a base without properties, so a patch that names an input is
    // refused in bindInputPatch.
    auto listed = json::Parse(tool.input_schema.empty() ? std::string_view("null")
                                                        : std::string_view(tool.input_schema));
    if (!listed) return Fail(Errorf("input schema of %s: %w", tool.name, listed.error()));
    json::Value base = *listed;
    // For these tools the trusted document replaces the listed one as the base, so the effective
    // check does not depend on how the tool advertises its inputs.
    if (schemaTrustedTool(tool.name)) {
      const json::Schema* trusted = nullptr;
      for (const InputSchemas& map : trustedSchemas) {
        if (auto it = map.find(tool.name); it != map.end()) trusted = &it->second;
      }
      if (trusted == nullptr) {
        return Fail(Errorf("%w: no trusted input schema for %s", capabilityauth::ErrInvalidArgument,
                           tool.name));
      }
      base = trusted->document();
      json::Value* properties = base.IsObject() ? base.Find("properties") : nullptr;
      if (properties != nullptr && properties->IsObject()) {
        // Descriptions follow the listing, so the published text stays what the tool advertised; a
        // property the listing lacks keeps the trusted one.
        for (json::Member& m : properties->MutableMembers()) {
          const json::Value* advertised = schemaProperty(*listed, m.key);
          if (advertised == nullptr || !m.value.IsObject()) continue;
          const json::Value* description =
              advertised->IsObject() ? advertised->Find("description") : nullptr;
          if (description != nullptr) {
            m.value.Set("description", *description);
          } else {
            schemaEraseMember(m.value, "description");
          }
        }
      }
    }
    // Added before the patch is bound and compiled, so the compiled schema enforces these
    // conditions; the published one loses them with the other combining keywords below.
    if (tool.name == toolnames::kTaskStart && base.IsObject() && base.Find("allOf") == nullptr) {
      base.Set("allOf", taskStartConditions());
    }
    // Has to come before applyWireInputPatch, which passes over an input it cannot find without
    // reporting it.
    if (Status bound = bindInputPatch(base, patch); !bound) return Fail(bound.error());
    effectiveInput input;
    input.wire = base;
    if (input.wire.IsObject()) {
      // The published schema is kept flat. These keywords are still enforced, since input.schema
      // keeps them.
      for (std::string_view k : {"allOf", "anyOf", "oneOf", "not", "if", "then", "else"}) {
        schemaEraseMember(input.wire, k);
      }
    }
    applyWireInputPatch(&input.wire, &patch);
    if (base.IsObject()) {
      json::Value* all = base.Find("allOf");
      if (all == nullptr || !all->IsArray()) {
        base.Set("allOf", json::Value::Array());
        all = base.Find("allOf");
      }
      // Joining the patch through allOf keeps both sides in force: a value must satisfy the base
      // and the patch, so neither can loosen the other.
      all->Push(patch);
    }
    input.schema = std::move(base);
    auto resolved = json::Schema::Compile(input.schema);
    if (!resolved) return Fail(Errorf("input schema of %s: %w", tool.name, resolved.error()));
    input.resolved = std::move(*resolved);
    input.patch = patch;
    // emplace keeps the first entry when the catalogue lists a name twice.
    out.emplace(tool.name, std::move(input));
  }
  return out;
}

Status bindInputPatch(const json::Value& base, const json::Value& patch) {
  return schemaBindLevel(base, patch);
}

// Expects a patch that bindInputPatch has accepted. Only the flat keywords are carried over; if,
// then and else are left out, so they are enforced but not published.
void applyWireInputPatch(json::Value* wire, const json::Value* patch) {
  if (wire == nullptr || patch == nullptr || !wire->IsObject() || !patch->IsObject()) return;
  if (const json::Value* required = patch->Find("required");
      required != nullptr && required->IsArray()) {
    json::Value* published = wire->Find("required");
    if (published == nullptr || !published->IsArray()) {
      wire->Set("required", json::Value::Array());
      published = wire->Find("required");
    }
    for (const json::Value& name : required->Items()) {
      const auto& have = published->Items();
      // Adds only names not yet present: published a, b and a patch of b, c give a, b, c.
      if (std::find(have.begin(), have.end(), name) == have.end()) published->Push(name);
    }
  }
  if (const json::Value* properties = patch->Find("properties");
      properties != nullptr && properties->IsObject()) {
    for (const json::Member& m : properties->Members()) {
      json::Value* published = schemaMutableProperty(*wire, m.key);
      if (published == nullptr || !published->IsObject() || !m.value.IsObject()) continue;
      const json::Value& p = m.value;
      if (const json::Value* values = p.Find("enum"); values != nullptr && values->IsArray()) {
        json::Value* own = published->Find("enum");
        if (own != nullptr && own->IsArray()) {
          // Keeps the values both lists hold, in published order: a, b, c against c, b gives b, c.
          std::erase_if(own->MutableItems(), [&](const json::Value& v) {
            return std::none_of(values->Items().begin(), values->Items().end(),
                                [&](const json::Value& w) { return json::JsonEqual(v, w); });
          });
        } else {
          published->Set("enum", *values);
        }
      }
      if (const json::Value* constant = p.Find("const")) published->Set("const", *constant);
      if (const json::Value* pattern = p.Find("pattern");
          pattern != nullptr && pattern->IsString() && !pattern->AsString().empty()) {
        // Replaces a published pattern instead of joining the two; the compiled schema still holds
        // a value to both.
        published->Set("pattern", *pattern);
      }
      for (std::string_view k : {"minLength", "minimum"}) {
        if (const json::Value* b = p.Find(k)) schemaNarrowBound(*published, k, *b, true);
      }
      for (std::string_view k : {"maxLength", "maximum"}) {
        if (const json::Value* b = p.Find(k)) schemaNarrowBound(*published, k, *b, false);
      }
    }
  }
  if (const json::Value* all = patch->Find("allOf"); all != nullptr && all->IsArray()) {
    // Members of allOf apply together, so they are folded in one after another like the patch
    // itself; if two of them give minLength 3 and 8, at least 8 is published.
    for (const json::Value& member : all->Items()) applyWireInputPatch(wire, &member);
  }
}

}  // namespace zelnor::capabilitymcp
