// Registration of product tools on an MCP server for one caller, and the strict argument decoders.
//
// A tool server is built for one authenticated caller: every registration takes the caller's
// Principal, copies it into the handler, and hands a copy to the bound operation on every call.
// Two families:
//
//   // The input schema is derived from the input record, the output schema from the output record
//   // unless one is given; arguments are decoded with strictInput.
//   registerProductToolWithSchema<capabilityprojects::GetRequest, capabilityprojects::Project>(
//       server, principal, toolnames::kProjectGet, "Read ...", /*read_only=*/true,
//       [gw](const Context& ctx, const capabilityauth::Principal& p,
//            const capabilityprojects::GetRequest& in) { return gw->GetProject(ctx, p, in); });
//
//   // A full input schema (published in its wire form), idempotency hint, optional task card;
//   // arguments are decoded with strictDecode against the full schema.
//   registerStrictProductToolWithUI<In, Out>(server, principal, name, description, read_only,
//                                            idempotent, task_card, full_schema, output_schema,
//                                            operation);
//
// Every handler error (the decoder's or the operation's) leaves through safeError, so the client
// sees the tool error envelope and never a gateway's own text. A schema that does not compile
// ends the program at registration ("panic: ..."); no call can cause it.
//
// The decoders are policies of the one JSON reader (base/json/reader.h):
// - strictInput: one object, repeated names and null members refused at the top level only, no
//   trailing data, members the record does not declare refused. No size or depth limit of its
//   own: it keeps the reader's depth cap, and the transports bound the size.
// - strictDecode: 1 to 65,536 bytes of valid UTF-8, repeated names refused at every depth, no
//   value inside more than 32 arrays and objects (an empty one may sit at depth 32), numbers kept
//   exact, validated against the full schema, then decoded as strictInput decodes.
// Every refusal is capabilityauth::ErrInvalidArgument.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capabilitymcp/tools/envelope.h"
#include "zelnor/capabilitymcp/tools/scopes.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitymcp {

// The operation bound to a tool: the caller's principal and the decoded input record in, the
// output record out.
template <class In, class Out>
using Operation =
    std::function<Result<Out>(const Context&, const capabilityauth::Principal&, const In&)>;

// The largest arguments strictDecode takes, and the deepest a value may sit in them.
inline constexpr size_t kMaxStrictArgumentBytes = 65536;
inline constexpr int kMaxStrictDepth = 32;
// The largest arguments checkObject takes.
inline constexpr size_t kMaxCheckedObjectBytes = 32768;

// The task card: the "ui" member that the strict UI registration adds to a tool's _meta,
// {"resourceUri":"ui://zelnor/task.html","visibility":["model","app"]}.
json::Value taskCard();

// ---- decoders

// Reads exactly one value of `text` as if it sat at `depth`: repeated member names refused in
// every object, no value deeper than kMaxStrictDepth, nothing but white space after the value.
// Refusals are capabilityauth::ErrInvalidArgument.
Status uniqueJSONValue(std::string_view text, int depth);

namespace detail {
// The top-level checks of strictInput; the parsed object on success.
Result<json::Value> strictInputValue(std::string_view raw);
// Steps 1-5 of strictDecode; the parsed object on success.
Result<json::Value> strictDecodeValue(std::string_view raw, const json::Schema* schema);
// Decodes a parsed value into a record, refusing undeclared members.
template <class T>
Result<T> decodeDeclared(std::string_view raw, const json::Value& value) {
  T out{};
  std::string go_type = json::Codec<T>::GoType();
  json::DecodeState st{json::kStrict, go_type, {}, raw};
  Status decoded = json::Codec<T>::Decode(value, out, st);
  if (!decoded) {
    return Fail(Errorf("%w: %s", capabilityauth::ErrInvalidArgument, decoded.error().Text()));
  }
  return out;
}
Error refusal(std::string_view why);
}  // namespace detail

template <class T>
Result<T> strictInput(std::string_view raw) {
  auto value = detail::strictInputValue(raw);
  if (!value) return Fail(value.error());
  return detail::decodeDeclared<T>(raw, *value);
}

template <class T>
Result<T> strictDecode(std::string_view raw, const json::Schema* schema) {
  auto value = detail::strictDecodeValue(raw, schema);
  if (!value) return Fail(value.error());
  return detail::decodeDeclared<T>(raw, *value);
}
template <class T>
Result<T> strictDecode(std::string_view raw, const std::optional<json::Schema>& schema) {
  return strictDecode<T>(raw, schema ? &*schema : nullptr);
}

// The guide tool's argument check: `raw` is one object whose members are exactly `names`, each
// once, each a non-empty string; at most 32,768 bytes of valid UTF-8. The empty text passes when
// `names` is empty. Refusals are capabilityimage::ErrInvalidArgument.
Status checkObject(std::string_view raw, const std::vector<std::string>& names);

// ---- schema builders

// Parses and compiles a schema document.
Result<json::Schema> inputSchema(std::string_view text);
// {"additionalProperties":false,"properties":...,"required":...,"type":"object"} (required left
// out when empty), written with sorted keys and compiled.
Result<json::Schema> publicSchema(const std::map<std::string, json::Value>& properties,
                                  const std::vector<std::string>& required);
// A copy of the schema without its top-level allOf, anyOf, oneOf, not, if, then and else (the
// same keywords below the top level stay); none for none.
std::optional<json::Schema> wireInputSchema(const std::optional<json::Schema>& schema);
// The document of wireInputSchema, not compiled (the server compiles what a tool publishes).
json::Value wireInputDocument(const json::Schema& schema);
// The schema derived from a record with raw JSON fields as the bare object schema.
template <class T>
Result<json::Schema> inlineObjectSchema() {
  return json::Schema::Compile(json::DeriveSchema<T>({.raw_json_as_object = true}));
}

// The text of a schema document as a tool definition carries it (member order kept).
std::string schemaText(const json::Value& document);
// Ends the program for a registration that cannot be made: "panic: <text>".
[[noreturn]] void registrationFailed(std::string_view tool, const Error& err);

// ---- registration

// Registers a complete tool definition unchanged (name, description, schemas, annotations, _meta)
// with the strictInput handler. An empty input schema is derived from In, an empty output schema
// from Out.
template <class In, class Out>
void registerProductToolDefinition(mcp::Server& server, const capabilityauth::Principal& principal,
                                   mcp::Tool tool, Operation<In, Out> operation) {
  if (tool.input_schema.empty()) tool.input_schema = schemaText(json::DeriveSchema<In>());
  if (tool.output_schema.empty()) tool.output_schema = schemaText(json::DeriveSchema<Out>());
  std::string name = tool.name;
  Status added = server.AddCheckedTool(
      tool,
      [principal, operation = std::move(operation)](
          const Context& ctx, const mcp::CallToolRequest& request) -> Result<std::string> {
        Result<In> in = strictInput<In>(request.arguments);
        if (!in) return Fail(safeError(in.error()));
        capabilityauth::Principal caller = principal;
        Result<Out> out = operation(ctx, caller, *in);
        if (!out) return Fail(safeError(out.error()));
        return json::Marshal(*out);
      });
  if (!added) registrationFailed(name, added.error());
}

// The product-tool registration: _meta from productSecurityMeta, annotations holding readOnlyHint
// (left out when false), the input schema derived from In, the output schema given or derived.
template <class In, class Out>
void registerProductToolWithSchema(
    mcp::Server& server, const capabilityauth::Principal& principal, std::string_view name,
    std::string_view description, bool read_only, Operation<In, Out> operation,
    const std::optional<json::Schema>& output_schema = std::nullopt) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  tool.meta = schemaText(productSecurityMeta(name));
  tool.annotations = read_only ? R"({"readOnlyHint":true})" : "{}";
  if (output_schema) tool.output_schema = schemaText(output_schema->document());
  registerProductToolDefinition<In, Out>(server, principal, std::move(tool), std::move(operation));
}

// The strict UI registration.
template <class In, class Out>
void registerStrictProductToolWithUI(mcp::Server& server,
                                     const capabilityauth::Principal& principal,
                                     std::string_view name, std::string_view description,
                                     bool read_only, bool idempotent, bool task_card,
                                     const std::optional<json::Schema>& full_schema,
                                     const std::optional<json::Schema>& output_schema,
                                     Operation<In, Out> operation) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  json::Value meta = productSecurityMeta(name);
  if (task_card) meta.Set("ui", taskCard());
  tool.meta = schemaText(meta);
  mcp::ToolAnnotations annotations;
  if (read_only) annotations.read_only_hint = true;
  if (idempotent) annotations.idempotent_hint = true;
  tool.annotations = annotations.Encode();
  tool.input_schema =
      full_schema ? schemaText(wireInputDocument(*full_schema)) : R"({"type":"object"})";
  // A raw JSON output has no record to derive from: without a given schema it publishes none.
  if (output_schema) {
    tool.output_schema = schemaText(output_schema->document());
  } else if constexpr (json::HasJsonRecord<Out>) {
    tool.output_schema = schemaText(json::DeriveSchema<Out>());
  }
  Status added = server.AddCheckedTool(
      tool,
      [principal, full_schema, operation = std::move(operation)](
          const Context& ctx, const mcp::CallToolRequest& request) -> Result<std::string> {
        Result<In> in = strictDecode<In>(request.arguments, full_schema);
        if (!in) return Fail(safeError(in.error()));
        capabilityauth::Principal caller = principal;
        Result<Out> out = operation(ctx, caller, *in);
        if (!out) return Fail(safeError(out.error()));
        return json::Marshal(*out);
      });
  if (!added) registrationFailed(name, added.error());
}

}  // namespace zelnor::capabilitymcp
