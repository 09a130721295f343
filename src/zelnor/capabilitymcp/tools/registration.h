// Registration of product tools on an MCP server for one caller, and the strict argument decoders.
//
// A tool server is built for one authenticated caller: every registration takes the caller's
// Principal, copies it into the handler, and hands a copy to the bound operation on every call.
// Two families:
//
//   // The input schema is derived from the input record, the output schema from the output record
//   // unless one is given; arguments are decoded with StrictInput.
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
// Every handler error (the decoder's or the operation's) leaves through SafeError, so the client
// sees the tool error envelope and never a gateway's own text. A schema that does not compile
// ends the program at registration ("panic: ..."); no call can cause it.
//
// The decoders are policies of the one JSON reader (base/json/reader.h):
// - StrictInput: one object, repeated names and null members refused at the top level only, no
//   trailing data, members the record does not declare refused. No size or depth limit of its
//   own: it keeps the reader's depth cap, and the transports bound the size.
// - strictDecode: 1 to 65,536 bytes of valid UTF-8, repeated names refused at every depth, no
//   value inside more than 32 arrays and objects (an empty one may sit at depth 32), numbers kept
//   exact, validated against the full schema, then decoded as StrictInput decodes.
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
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/scopes/errors.h"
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
// The largest arguments CheckObject takes.
inline constexpr size_t kMaxCheckedObjectBytes = 32768;

// The task card: the "ui" member that the strict UI registration adds to a tool's _meta,
// {"resourceUri":"ui://zelnor/task.html","visibility":["model","app"]}.
json::Value TaskCard();

// ---- decoders

namespace detail {
// The top-level checks of StrictInput; the parsed object on success.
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
Result<T> StrictInput(std::string_view raw) {
  auto value = detail::strictInputValue(raw);
  if (!value) return Fail(value.error());
  return detail::decodeDeclared<T>(raw, *value);
}

// The guide tool's argument check: `raw` is one object whose members are exactly `names`, each
// once, each a non-empty string; at most 32,768 bytes of valid UTF-8. The empty text passes when
// `names` is empty. Refusals are capabilityimage::ErrInvalidArgument.
Status CheckObject(std::string_view raw, const std::vector<std::string>& names);

// ---- schema builders

// Parses and compiles a schema document.
Result<json::Schema> InputSchema(std::string_view text);
// The schema derived from a record with raw JSON fields as the bare object schema.
template <class T>
Result<json::Schema> InlineObjectSchema() {
  return json::Schema::Compile(json::DeriveSchema<T>({.raw_json_as_object = true}));
}

// The text of a schema document as a tool definition carries it (member order kept).
std::string SchemaText(const json::Value& document);
// Ends the program for a registration that cannot be made: "panic: <text>".
[[noreturn]] void RegistrationFailed(std::string_view tool, const Error& err);

// ---- registration

}  // namespace zelnor::capabilitymcp
