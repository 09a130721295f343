// The helpers that the files of tools and its tests share, kept out of its public header
// registration.h.
#pragma once

#include "zelnor/capabilitymcp/tools/registration.h"

namespace zelnor::capabilitymcp {

// Reads exactly one value of `text` as if it sat at `depth`: repeated member names refused in
// every object, no value deeper than kMaxStrictDepth, nothing but white space after the value.
// Refusals are capabilityauth::ErrInvalidArgument.
Status uniqueJSONValue(std::string_view text, int depth);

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

// {"additionalProperties":false,"properties":...,"required":...,"type":"object"} (required left
// out when empty), written with sorted keys and compiled.
Result<json::Schema> publicSchema(const std::map<std::string, json::Value>& properties,
                                  const std::vector<std::string>& required);

// A copy of the schema without its top-level allOf, anyOf, oneOf, not, if, then and else (the
// same keywords below the top level stay); none for none.
std::optional<json::Schema> wireInputSchema(const std::optional<json::Schema>& schema);

// The document of wireInputSchema, not compiled (the server compiles what a tool publishes).
json::Value wireInputDocument(const json::Schema& schema);

// Registers a complete tool definition unchanged (name, description, schemas, annotations, _meta)
// with the StrictInput handler. An empty input schema is derived from In, an empty output schema
// from Out.
template <class In, class Out>
void registerProductToolDefinition(mcp::Server& server, const capabilityauth::Principal& principal,
                                   mcp::Tool tool, Operation<In, Out> operation) {
  if (tool.input_schema.empty()) tool.input_schema = SchemaText(json::DeriveSchema<In>());
  if (tool.output_schema.empty()) tool.output_schema = SchemaText(json::DeriveSchema<Out>());
  std::string name = tool.name;
  Status added = server.AddCheckedTool(
      tool,
      [principal, operation = std::move(operation)](
          const Context& ctx, const mcp::CallToolRequest& request) -> Result<std::string> {
        Result<In> in = StrictInput<In>(request.arguments);
        if (!in) return Fail(SafeError(in.error()));
        capabilityauth::Principal caller = principal;
        Result<Out> out = operation(ctx, caller, *in);
        if (!out) return Fail(SafeError(out.error()));
        return json::Marshal(*out);
      });
  if (!added) RegistrationFailed(name, added.error());
}

// The product-tool registration: _meta from ProductSecurityMeta, annotations holding readOnlyHint
// (left out when false), the input schema derived from In, the output schema given or derived.
template <class In, class Out>
void registerProductToolWithSchema(
    mcp::Server& server, const capabilityauth::Principal& principal, std::string_view name,
    std::string_view description, bool read_only, Operation<In, Out> operation,
    const std::optional<json::Schema>& output_schema = std::nullopt) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  tool.meta = SchemaText(ProductSecurityMeta(name));
  tool.annotations = read_only ? R"({"readOnlyHint":true})" : "{}";
  if (output_schema) tool.output_schema = SchemaText(output_schema->document());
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
  json::Value meta = ProductSecurityMeta(name);
  if (task_card) meta.Set("ui", TaskCard());
  tool.meta = SchemaText(meta);
  mcp::ToolAnnotations annotations;
  if (read_only) annotations.read_only_hint = true;
  if (idempotent) annotations.idempotent_hint = true;
  tool.annotations = annotations.Encode();
  tool.input_schema =
      full_schema ? SchemaText(wireInputDocument(*full_schema)) : R"({"type":"object"})";
  // A raw JSON output has no record to derive from: without a given schema it publishes none.
  if (output_schema) {
    tool.output_schema = SchemaText(output_schema->document());
  } else if constexpr (json::HasJsonRecord<Out>) {
    tool.output_schema = SchemaText(json::DeriveSchema<Out>());
  }
  Status added = server.AddCheckedTool(
      tool,
      [principal, full_schema, operation = std::move(operation)](
          const Context& ctx, const mcp::CallToolRequest& request) -> Result<std::string> {
        Result<In> in = strictDecode<In>(request.arguments, full_schema);
        if (!in) return Fail(SafeError(in.error()));
        capabilityauth::Principal caller = principal;
        Result<Out> out = operation(ctx, caller, *in);
        if (!out) return Fail(SafeError(out.error()));
        return json::Marshal(*out);
      });
  if (!added) RegistrationFailed(name, added.error());
}

}  // namespace zelnor::capabilitymcp
