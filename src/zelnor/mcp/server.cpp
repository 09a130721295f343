/*
 * Answers MCP requests from registries of tools, resources and resource templates, one message at
 * a time or over a whole stream. Run reads a transport, splits batches and passes most requests to
 * a worker pool, while HandleRequest does the same work inline for a single message. Both go
 * through BeginRequest, which enters the request in its session's in-flight table, and
 * FinishRequest, which runs the middleware chain down to Dispatch and encodes the answer. The
 * server's mutex guards the registries, the chain and the session list, and each session has its
 * own mutex for its state. The two are not held together, and request handlers run with neither
 * held.
 */
#include "zelnor/mcp/server.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/mcp/uritemplate.h"
#include "zelnor/mcp/worker_pool.h"

namespace zelnor::mcp {
namespace {

// At most this many requests of one stream session run at once, and this many more wait for a
// worker; beyond that the session's input is not read until one finishes.
constexpr size_t kMaxConcurrentRequests = 256;
// Together with the limit above, 256 running and 256 waiting make 512 requests taken in; the 513th
// holds up the reading loop in Run.
constexpr size_t kMaxQueuedRequests = 256;

// The reading rules shared by params, definitions and tool output. A repeated member takes its
// last value, so {"a":1,"a":2} reads as a = 2.
json::ReadOptions Lenient() {
  json::ReadOptions o;
  o.duplicates = json::Duplicates::kLastWins;
  // kMemberDepth in ToolEncodingReadsBack is this number less one, so the two have to change
  // together.
  o.max_depth = 1000;
  return o;
}

// Writes two lower-case digits for a byte, high half first: "az" becomes "617a". HexDecode accepts
// just this form.
std::string HexEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // Read as unsigned, since a negative char shifted right would index outside the digit table.
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The inverse of HexEncode: "6a" gives 6 * 16 + 10 = 106, the byte 'j'. An odd length or a
// character that is not a lower-case digit gives nullopt, and empty input gives an empty string.
// Refusing upper case leaves one valid spelling for a key.
std::optional<std::string> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) { return c >= 'A' && c <= 'F' ? -1 : HexValue(c); };  // lower case only
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]);
    int lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Cursors are opaque to clients: "c" followed by the hex of the last key of the previous page.
std::string MakeCursor(std::string_view last_key) { return "c" + HexEncode(last_key); }

// The key to continue after, taken from the "cursor" param. Missing params and an absent, null or
// empty cursor give the empty string, which ListPage takes as the start; "c6162" gives "ab". A
// malformed cursor is an invalid-params error, but whether the key still exists is not checked.
Result<std::string> ReadCursor(const ServerRequest& request) {
  if (request.params.empty()) return std::string();
  auto params = json::Parse(request.params, Lenient());
  if (!params || !params->IsObject()) {
    return Fail(MakeRpcError(kInvalidParams, "invalid params: not an object"));
  }
  const json::Value* cursor = params->Find("cursor");
  if (cursor == nullptr || cursor->IsNull()) return std::string();
  if (!cursor->IsString()) return Fail(MakeRpcError(kInvalidParams, "invalid cursor"));
  const std::string& text = cursor->AsString();
  if (text.empty()) return std::string();
  if (text[0] != 'c') return Fail(MakeRpcError(kInvalidParams, "invalid cursor"));
  auto key = HexDecode(std::string_view(text).substr(1));
  if (!key) return Fail(MakeRpcError(kInvalidParams, "invalid cursor"));
  return *key;
}

// One page of a registry in key order after the cursor's key: {"<list_key>":[definitions],
// "nextCursor":...}, the cursor present only when more entries follow.
template <class Registry>
std::string ListPage(std::mutex& mu, const Registry& registry, const std::string& after,
                     size_t page_size, std::string_view list_key) {
  std::string out = "{\"";
  out.append(list_key);
  out.append("\":[");
  std::string last;
  bool more = false;
  size_t count = 0;
  {
    // Held while the whole page is copied out, so one page shows one state of the registry.
    // Separate pages may see different states.
    std::lock_guard<std::mutex> lock(mu);
    // upper_bound needs no exact match, so paging goes on correctly when the cursor's entry has
    // been removed meanwhile. An empty key can stand for the start because registration refuses
    // empty names and URIs.
    auto it = after.empty() ? registry.begin() : registry.upper_bound(after);
    for (; it != registry.end(); ++it) {
      // Tested before appending, so `more` means that a further entry really exists. With keys a,
      // b, c and a page size of 2, the first page holds a and b with the cursor "c62", and the
      // second holds c with no cursor. Exactly two entries give no cursor either.
      if (count == page_size) {
        more = true;
        break;
      }
      if (count++ > 0) out.push_back(',');
      // Pasted in unparsed. One definition that is not valid JSON would spoil the whole page,
      // which is why the registering methods check it first.
      out.append(it->second->definition);
      last = it->first;
    }
  }
  out.push_back(']');
  if (more) {
    out.append(R"(,"nextCursor":)");
    json::AppendString(out, MakeCursor(last), false);
  }
  out.push_back('}');
  return out;
}

// Checks a raw definition: a JSON object whose `key_member` is a non-empty string; returns that
// string.
Result<std::string> DefinitionKey(std::string_view definition, std::string_view what,
                                  std::string_view key_member) {
  auto v = json::Parse(definition, Lenient());
  if (!v) return Fail(Errorf("mcp: %s definition: %w", what, v.error()));
  if (!v->IsObject()) return Fail(Errorf("mcp: %s definition is not a JSON object", what));
  const json::Value* key = v->Find(key_member);
  if (key == nullptr || !key->IsString() || key->AsString().empty()) {
    return Fail(Errorf("mcp: %s definition without %s", what, key_member));
  }
  return key->AsString();
}

// Accepts a member only when it is an object whose "type" is the plain string "object"; a list
// such as ["object","null"] is refused. A null member counts as absent, which is an error only
// when `required` is set.
Status CheckObjectSchema(const json::Value& tool, std::string_view member, bool required) {
  const json::Value* schema = tool.Find(member);
  if (schema == nullptr || schema->IsNull()) {
    if (required) return Errorf("mcp: tool definition without %s", member);
    return Ok();
  }
  // A schema that is not an object, such as true, leaves `type` null and so gets the same error as
  // one without a type.
  const json::Value* type = schema->IsObject() ? schema->Find("type") : nullptr;
  if (type == nullptr || !type->IsString() || type->AsString() != "object") {
    return Errorf("mcp: tool %s must be an object schema of type \"object\"", member);
  }
  return Ok();
}

// The nesting of arrays and objects in a value ([] is 1), counted up to `limit` + 1.
int NestingDepth(const json::Value& v, int limit) {
  // Reached when the enclosing values have used up the limit. Returning 1 without looking at the
  // value stops the recursion and pushes the total over the limit. With limit 1, [5] passes 0 to
  // the item and gives 1, while [[5]] passes -1 to the 5 and gives a result above 1.
  if (limit < 0) return 1;
  int deepest = 0;
  if (v.IsArray()) {
    for (const json::Value& item : v.Items()) {
      deepest = std::max(deepest, NestingDepth(item, limit - 1));
      // One branch that is too deep settles the answer, so the remaining items need no walk.
      if (deepest > limit) break;
    }
  } else if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      deepest = std::max(deepest, NestingDepth(m.value, limit - 1));
      if (deepest > limit) break;
    }
  } else {
    return 0;
  }
  return deepest + 1;
}

// Whether the encoding of `tool`, whose schemas read as `input` and `output`, reads back with
// Lenient() as a tool definition that AddRawTools accepts, under the same name: a valid name,
// object schemas of type "object" within the depth (the definition is one level more), and raw
// members that read on their own. Strings are encoded validly whatever they hold.
bool ToolEncodingReadsBack(const Tool& tool, const json::Schema& input,
                           const std::optional<json::Schema>& output) {
  constexpr int kMemberDepth = 999;  // Lenient's depth less the definition's own level
  // The registry key comes from this field. A name that is not valid UTF-8 might read back
  // changed, and the key would then differ from the name clients see. Returning false does not
  // refuse the tool: AddTypedToolImpl then takes the path that parses the encoding.
  if (tool.name.empty() || !ValidUTF8(tool.name)) return false;
  auto objectSchema = [&](const json::Value& doc) {
    const json::Value* type = doc.IsObject() ? doc.Find("type") : nullptr;
    return type != nullptr && type->IsString() && type->AsString() == "object" &&
           NestingDepth(doc, kMemberDepth) <= kMemberDepth;
  };
  if (!objectSchema(input.document())) return false;
  if (output && !objectSchema(output->document())) return false;
  json::ReadOptions o = Lenient();
  o.max_depth = kMemberDepth;
  for (const std::string* raw : {&tool.annotations, &tool.meta, &tool.icons, &tool.execution}) {
    // Empty members are skipped because Encode leaves them out of the definition.
    if (!raw->empty() && !json::Parse(*raw, o)) return false;
  }
  return true;
}

// Sorts a failed tool call. An RPC error stays a failure and is answered as a protocol error; any
// other error becomes a successful response whose result has isError set and carries the error's
// text.
void ToCallToolResultError(const Error& err, Result<CallToolResult>* out) {
  if (AsRpcError(err) != nullptr) {
    *out = Fail(err);
  } else {
    *out = CallToolResult::ErrorText(err.Text());
  }
}

}  // namespace

// ---- ServerSession ------------------------------------------------------------------------------

ServerSession::ServerSession(std::string id, Writer writer)
    : id_(std::move(id)), writer_(std::move(writer)) {}

// Server::Initialize sets this flag, the version and the client info under one lock, so a caller
// that sees true here gets the negotiated values from the other two getters.
bool ServerSession::initialized() const {
  std::lock_guard<std::mutex> lock(mu_);
  return initialized_;
}

// Returned by value, since a reference would be read after the lock is gone, while Initialize may
// be writing the string.
std::string ServerSession::protocol_version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocol_version_;
}

Implementation ServerSession::client_info() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_info_;
}

// An ended context fails before anything is sent. A session without a writer drops the
// notification and reports success. The writer is called without the session's lock, so it must
// cope with calls from several threads, as StreamOutput::Write does.
Status ServerSession::Notify(const Context& ctx, std::string_view method, std::string_view params) {
  if (Error e = ctx.Err()) return e;
  if (!writer_) return Ok();
  return writer_(EncodeNotification(method, params));
}

// Marks the requests in flight as cancelled, so that FinishRequest drops their answers, then
// cancels their contexts. The entries stay in the table until FinishRequest removes them; the
// copied pointers keep each flight alive if that happens in between.
void ServerSession::CancelAll() {
  std::vector<std::shared_ptr<InFlight>> flights;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, flight] : in_flight_) {
      flight->cancelled = true;
      flights.push_back(flight);
    }
  }
  // Done after the lock is released, because a request woken by this needs the same lock to
  // finish.
  for (auto& f : flights) f->cancel();
}

// ---- Server -------------------------------------------------------------------------------------

Server::Server(Implementation info, ServerOptions options)
    : info_(std::move(info)), options_(std::move(options)) {
  // A page size of 0 would make ListPage stop before the first entry with `last` still empty. It
  // would send the cursor "c", which reads back as the start, and a client following cursors would
  // never get to the end.
  if (options_.page_size == 0) options_.page_size = 1000;
  // With no middleware the chain is Dispatch alone. It captures `this`, so it is valid only while
  // the server stays at the same address.
  chain_ = [this](const Context& ctx, const ServerRequest& request) {
    return Dispatch(ctx, request);
  };
}

Server::~Server() = default;

Status Server::AddRawTool(std::string definition, ToolHandler handler) {
  std::vector<std::pair<std::string, ToolHandler>> one;
  one.emplace_back(std::move(definition), std::move(handler));
  return AddRawTools(std::move(one));
}

// All or nothing: the definitions are checked and their entries built before the registry is
// touched, so a bad one in the middle registers none. A name already registered, or repeated
// within the batch, ends up with the last definition given. The whole batch causes one
// notification.
Status Server::AddRawTools(std::vector<std::pair<std::string, ToolHandler>> tools) {
  std::vector<std::shared_ptr<const ToolEntry>> entries;
  for (auto& [definition, handler] : tools) {
    auto parsed = json::Parse(definition, Lenient());
    if (!parsed || !parsed->IsObject()) {
      return Error::New("mcp: tool definition is not a JSON object");
    }
    const json::Value* key = parsed->Find("name");
    if (key == nullptr || !key->IsString() || key->AsString().empty()) {
      return Error::New("mcp: tool definition without name");
    }
    std::optional<std::string> name = key->AsString();
    if (Status st = CheckObjectSchema(*parsed, "inputSchema", true); !st) return Fail(st.error());
    if (Status st = CheckObjectSchema(*parsed, "outputSchema", false); !st) return Fail(st.error());
    if (!handler) return Errorf("mcp: tool %q without a handler", *name);
    auto entry = std::make_shared<ToolEntry>();
    entry->name = std::move(*name);
    // The bytes as given, not a re-encoding, since tools/list sends them unchanged.
    entry->definition = std::move(definition);
    entry->handler = std::move(handler);
    entries.push_back(std::move(entry));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : entries) tools_[e->name] = e;
  }
  // Called outside the locked block because NotifyListChanged takes mu_ itself, and locking it
  // twice on one thread would deadlock.
  if (!entries.empty() && options_.tools_list_changed) NotifyListChanged(kNotifyToolsListChanged);
  return Ok();
}

// Registers what Encode writes from the fields, so bytes held in tool.raw have no effect.
Status Server::AddTool(const Tool& tool, ToolHandler handler) {
  return AddRawTool(tool.Encode(), std::move(handler));
}

// A call that has already looked the tool up still runs to its end, as it shares ownership of the
// entry. Removing an unknown name returns false and notifies nobody.
bool Server::RemoveTool(std::string_view name) {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    removed = tools_.erase(std::string(name)) > 0;
  }
  if (removed && options_.tools_list_changed) NotifyListChanged(kNotifyToolsListChanged);
  return removed;
}

// The handler gets the request with its raw arguments, and the parsed value is dropped. It must
// return its output as JSON text. The final `true` lets arguments that are not an object reach the
// handler without a schema check.
Status Server::AddCheckedTool(const Tool& tool, CheckedToolHandler handler) {
  return AddTypedToolImpl(
      tool,
      [handler = std::move(handler)](const Context& ctx, const CallToolRequest& request,
                                     const json::Value&) { return handler(ctx, request); },
      true);
}

// Runs a request through the chain without entering it in an in-flight table, so a cancel
// notification cannot find it. The chain is copied under the lock and called outside it, so a
// handler may itself call methods that lock the server.
Result<std::string> Server::Handle(const Context& ctx, const ServerRequest& request) {
  MethodHandler chain;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chain = chain_;
  }
  return chain(ctx, request);
}

// Compiles a schema once per exact text; a difference in spacing alone makes a separate entry.
// Failures are not stored, so the same bad text is parsed again next time.
Result<json::Schema> Server::CompiledSchema(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = compiled_schemas_.find(text); it != compiled_schemas_.end()) return it->second;
  }
  // A compiled schema is immutable and its copies share the compiled tree.
  auto compiled = json::Schema::Parse(text);
  if (!compiled) return Fail(compiled.error());
  std::lock_guard<std::mutex> lock(mu_);
  // Compiling happens without the lock, so two threads may both compile the same new text. emplace
  // keeps the first one stored, and the other caller goes on with its own equal copy.
  compiled_schemas_.emplace(text, *compiled);
  return compiled;
}

// Wraps the core in a handler that parses and validates the arguments, runs the core, then parses
// and validates its JSON output. Schemas are compiled here, so a bad one fails the registration
// and not a later call.
Status Server::AddTypedToolImpl(const Tool& tool, TypedCore core, bool other_kinds_to_core) {
  if (tool.input_schema.empty()) return Errorf("mcp: tool %q without an input schema", tool.name);
  auto input = CompiledSchema(tool.input_schema);
  if (!input) return Errorf("mcp: tool %q input schema: %w", tool.name, input.error());
  std::optional<json::Schema> output;
  if (!tool.output_schema.empty()) {
    auto o = CompiledSchema(tool.output_schema);
    if (!o) return Errorf("mcp: tool %q output schema: %w", tool.name, o.error());
    output = std::move(*o);
  }
  // Has to be worked out before the handler is built, because the lambda's captures move both
  // schemas away.
  const bool readable = ToolEncodingReadsBack(tool, *input, output);
  ToolHandler handler = [input = std::move(*input), output = std::move(output),
                         core = std::move(core), other_kinds_to_core](
                            const Context& ctx,
                            const CallToolRequest& request) -> Result<CallToolResult> {
    // Missing or null arguments are checked as {}, so a schema with required members still refuses
    // a call that sends none.
    json::Value arguments = json::Value::Object();
    if (!request.arguments.empty() && request.arguments != "null") {
      auto parsed = json::Parse(request.arguments, Lenient());
      if (!parsed) {
        return Fail(
            MakeRpcError(kInvalidParams, "invalid tool arguments: " + parsed.error().Text()));
      }
      arguments = std::move(*parsed);
    }
    // With other_kinds_to_core set, arguments such as [1] skip validation and go to the core as
    // they are; otherwise they are validated like an object.
    if (!other_kinds_to_core || arguments.IsObject()) {
      if (Status st = input.Validate(arguments); !st) {
        return Fail(MakeRpcError(kInvalidParams, "invalid tool arguments: " + st.error().Text()));
      }
    }
    Result<std::string> out = core(ctx, request, arguments);
    Result<CallToolResult> result;
    if (!out) {
      ToCallToolResultError(out.error(), &result);
      return result;
    }
    // From here on a failure is an internal error and not invalid params, since the arguments were
    // already accepted and the output is at fault.
    auto value = json::Parse(*out, Lenient());
    if (!value) {
      return Fail(MakeRpcError(kInternalError, "tool output is not JSON: " + value.error().Text()));
    }
    if (output) {
      if (Status st = output->Validate(*value); !st) {
        return Fail(MakeRpcError(
            kInternalError, "tool output does not match its output schema: " + st.error().Text()));
      }
    }
    // The output goes out in two forms: {"n":1} gives a text item holding that text and a
    // structuredContent member with the parsed value. The text is moved only now, after parsing
    // and validation are done with it.
    CallToolResult r;
    r.content.push_back(TextContent(std::move(*out)));
    r.structured_content = std::move(*value);
    return r;
  };
  // A tool known to read back skips the second parse; the others go through AddTool, which parses
  // the encoding and reports what is wrong with it.
  if (readable) return AddReadableTool(tool, std::move(handler));
  return AddTool(tool, std::move(handler));
}

// Call this only for a tool that ToolEncodingReadsBack has accepted. It takes the key from the
// field and stores the encoding unparsed, so an unchecked tool could be listed under a different
// name or break the tools/list page.
Status Server::AddReadableTool(const Tool& tool, ToolHandler handler) {
  if (!handler) return Errorf("mcp: tool %q without a handler", tool.name);
  auto entry = std::make_shared<ToolEntry>();
  entry->name = tool.name;
  entry->definition = tool.Encode();
  entry->handler = std::move(handler);
  {
    std::lock_guard<std::mutex> lock(mu_);
    tools_[entry->name] = entry;
  }
  if (options_.tools_list_changed) NotifyListChanged(kNotifyToolsListChanged);
  return Ok();
}

// Keyed by the definition's URI; registering the same URI again replaces the entry, while reads
// already running keep the old one.
Status Server::AddRawResource(std::string definition, ResourceHandler handler) {
  auto uri = DefinitionKey(definition, "resource", "uri");
  if (!uri) return Fail(uri.error());
  if (!handler) return Errorf("mcp: resource %q without a handler", *uri);
  auto entry = std::make_shared<ResourceEntry>();
  entry->key = std::move(*uri);
  entry->definition = std::move(definition);
  entry->handler = std::move(handler);
  {
    std::lock_guard<std::mutex> lock(mu_);
    resources_[entry->key] = entry;
  }
  if (options_.resources_list_changed) NotifyListChanged(kNotifyResourcesListChanged);
  return Ok();
}

Status Server::AddResource(const Resource& resource, ResourceHandler handler) {
  return AddRawResource(resource.Encode(), std::move(handler));
}

// The template is parsed once here, so a malformed one is refused at registration and a read only
// has to match. The key is the template text itself.
Status Server::AddRawResourceTemplate(std::string definition, ResourceHandler handler) {
  auto uri = DefinitionKey(definition, "resource template", "uriTemplate");
  if (!uri) return Fail(uri.error());
  auto matcher = UriTemplate::Parse(*uri);
  if (!matcher) return Fail(matcher.error());
  if (!handler) return Errorf("mcp: resource template %q without a handler", *uri);
  auto entry = std::make_shared<ResourceEntry>();
  entry->key = std::move(*uri);
  entry->definition = std::move(definition);
  entry->handler = std::move(handler);
  // ReadResource casts this pointer back to UriTemplate without a check, so no other type may be
  // stored in it.
  entry->matcher = std::make_shared<const UriTemplate>(std::move(*matcher));
  {
    std::lock_guard<std::mutex> lock(mu_);
    templates_[entry->key] = entry;
  }
  if (options_.resources_list_changed) NotifyListChanged(kNotifyResourcesListChanged);
  return Ok();
}

Status Server::AddResourceTemplate(const ResourceTemplate& tmpl, ResourceHandler handler) {
  return AddRawResourceTemplate(tmpl.Encode(), std::move(handler));
}

// Rebuilds the chain from Dispatch outwards, which puts the last one added outermost: after adding
// A and then B, a request passes B, A, Dispatch. Requests already running keep the chain they
// copied.
void Server::AddMiddleware(Middleware middleware) {
  std::lock_guard<std::mutex> lock(mu_);
  middleware_.push_back(std::move(middleware));
  MethodHandler h = [this](const Context& ctx, const ServerRequest& request) {
    return Dispatch(ctx, request);
  };
  // The wrapping functions run with mu_ held, so they must not call methods that lock the server
  // while they build their handler. The handlers they return run without the lock.
  for (const Middleware& m : middleware_) h = m(std::move(h));
  chain_ = std::move(h);
}

// Decodes the stored definitions outside the lock, in key order. A definition that fails to decode
// is left out of the result.
std::vector<Tool> Server::Tools() const {
  std::vector<std::shared_ptr<const ToolEntry>> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, entry] : tools_) entries.push_back(entry);
  }
  std::vector<Tool> tools;
  for (const auto& e : entries) {
    if (auto t = Tool::FromRaw(e->definition)) tools.push_back(std::move(*t));
  }
  return tools;
}

// The list holds weak pointers, so attaching does not keep a session alive. Clearing expired ones
// here keeps the list from growing with sessions that were never detached.
void Server::AttachSession(const std::shared_ptr<ServerSession>& session) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(sessions_, [](const std::weak_ptr<ServerSession>& w) { return w.expired(); });
  sessions_.push_back(session);
}

void Server::DetachSession(const ServerSession* session) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(sessions_, [session](const std::weak_ptr<ServerSession>& w) {
    auto s = w.lock();
    return s == nullptr || s.get() == session;
  });
}

// Must be called without mu_. The sessions are copied out first, so that a slow writer does not
// hold up the rest of the server.
void Server::NotifyListChanged(std::string_view method) {
  std::vector<std::shared_ptr<ServerSession>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : sessions_) {
      if (auto s = w.lock()) targets.push_back(std::move(s));
    }
  }
  for (const auto& s : targets) {
    // A failed write is ignored: one broken session must not fail the registration that caused the
    // notification or keep the others from hearing of it.
    if (s->initialized()) (void)s->Notify(Context::Background(), method);
  }
}

// Names a kind when it is advertised by option or has an entry right now. A server with one tool,
// no resources and no flags set gives {"tools":{}}. Initialize sends this once, so a client of a
// server that was empty then does not learn of a kind added later unless its advertise option was
// set.
std::string Server::Capabilities() const {
  bool tools;
  bool resources;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tools = options_.advertise_tools || !tools_.empty();
    resources = options_.advertise_resources || !resources_.empty() || !templates_.empty();
  }
  std::string out = "{";
  if (tools) {
    out.append(options_.tools_list_changed ? R"("tools":{"listChanged":true})" : R"("tools":{})");
  }
  if (resources) {
    if (tools) out.push_back(',');
    out.append(options_.resources_list_changed ? R"("resources":{"listChanged":true})"
                                               : R"("resources":{})");
  }
  out.push_back('}');
  return out;
}

// ---- request handling ---------------------------------------------------------------------------

std::optional<std::string> Server::HandleRequest(const Context& ctx, ServerSession& session,
                                                 const Message& request,
                                                 const http::Headers* http_headers) {
  StartedRequest started = BeginRequest(ctx, session, request);
  return FinishRequest(started, session, request, http_headers);
}

// Each call must be followed by FinishRequest, which takes the entry out again. The key is the
// id's raw JSON text, so 1 and "1" are different requests; HandleNotification looks up the raw
// requestId in the same way.
Server::StartedRequest Server::BeginRequest(const Context& ctx, ServerSession& session,
                                            const Message& request) {
  auto [request_ctx, cancel] = WithCancel(ctx);
  StartedRequest started{request_ctx, cancel, std::make_shared<ServerSession::InFlight>(),
                         std::string(request.id.raw())};
  // Set before the flight enters the table, because another thread may find it and call cancel at
  // once.
  started.flight->cancel = cancel;
  std::lock_guard<std::mutex> lock(session.mu_);
  session.in_flight_[started.key] = started.flight;
  return started;
}

// Runs a begun request and returns the encoded answer, or nullopt when it was cancelled and
// nothing may be sent. Handler failures are encoded too, so a request that is not cancelled gets
// an answer.
std::optional<std::string> Server::FinishRequest(const StartedRequest& started,
                                                 ServerSession& session, const Message& request,
                                                 const http::Headers* http_headers) {
  Result<std::string> result = std::string();
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(session.mu_);
    cancelled = started.flight->cancelled;
  }
  // A request cancelled while it waited for a worker is not run.
  if (!cancelled) {
    ServerRequest req;
    req.method = request.method;
    req.params = request.params;
    req.id = request.id;
    req.session = &session;
    req.http_headers = http_headers;
    MethodHandler chain;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chain = chain_;
    }
    result = chain(started.ctx, req);
  }
  {
    std::lock_guard<std::mutex> lock(session.mu_);
    auto it = session.in_flight_.find(started.key);
    // A later request with the same id may have taken this slot, so the entry goes only if it is
    // still this request's own.
    if (it != session.in_flight_.end() && it->second == started.flight) {
      session.in_flight_.erase(it);
    }
    // Read again under the lock that removes the entry. A cancellation either set the flag before
    // this point, and the answer is dropped, or comes later, finds no entry and changes nothing.
    cancelled = started.flight->cancelled;
  }
  // Also called after a normal finish, to end the request's context.
  started.cancel();
  if (cancelled) return std::nullopt;
  if (!result) {
    // RPC errors keep their own code; any other error is sent as an internal error with its text.
    if (const RpcError* rpc = AsRpcError(result.error())) return EncodeError(request.id, *rpc);
    return EncodeError(request.id, RpcError{kInternalError, result.error().Text(), ""});
  }
  return EncodeResult(request.id, *result);
}

// Acts only on cancellations; other notifications, the "initialized" one included, are ignored. An
// unknown id is no error, since the request may have finished before its cancellation arrived.
void Server::HandleNotification(ServerSession& session, const Message& notification) {
  if (notification.method != kNotifyCancelled || notification.params.empty()) return;
  auto id = FindRawMember(notification.params, "requestId");
  if (!id) return;
  std::string key(*id);
  std::shared_ptr<ServerSession::InFlight> flight;
  {
    std::lock_guard<std::mutex> lock(session.mu_);
    auto it = session.in_flight_.find(key);
    if (it == session.in_flight_.end()) return;
    flight = it->second;
    // The flag goes first: a handler woken by cancel may return at once, and FinishRequest must
    // find the flag already set or it would send an answer.
    flight->cancelled = true;
  }
  flight->cancel();
}

// The end of the chain. Initialize and ping come before the session check because they must work
// on a session that is not initialized yet. A request without a session skips the check.
Result<std::string> Server::Dispatch(const Context& ctx, const ServerRequest& request) {
  const std::string& m = request.method;
  if (m == kMethodInitialize) return Initialize(request);
  if (m == kMethodPing) return std::string("{}");
  if (request.session != nullptr && !request.session->initialized()) {
    return Fail(MakeRpcError(kInvalidRequest, "invalid request: the session is not initialized"));
  }
  if (m == kMethodToolsList) return ListTools(request);
  if (m == kMethodToolsCall) return CallTool(ctx, request);
  if (m == kMethodResourcesList) return ListResources(request, false);
  if (m == kMethodResourceTemplatesList) return ListResources(request, true);
  if (m == kMethodResourcesRead) return ReadResource(ctx, request);
  return Fail(MakeRpcError(kMethodNotFound, "method not found: " + m));
}

// Checks the params before touching the session, so a client whose initialize was refused as
// malformed can try again on the same session.
Result<std::string> Server::Initialize(const ServerRequest& request) {
  if (request.session == nullptr) {
    return Fail(MakeRpcError(kInternalError, "initialize outside a session"));
  }
  auto params =
      json::Parse(request.params.empty() ? std::string_view("{}") : request.params, Lenient());
  if (!params || !params->IsObject()) {
    return Fail(MakeRpcError(kInvalidParams, "invalid params: initialize needs an object"));
  }
  const json::Value* version = params->Find("protocolVersion");
  if (version == nullptr || !version->IsString()) {
    return Fail(MakeRpcError(kInvalidParams, "invalid params: protocolVersion must be a string"));
  }
  Implementation client;
  // Client info is optional here: if it is missing or does not decode, the session keeps an empty
  // Implementation and the handshake goes on.
  if (const json::Value* info = params->Find("clientInfo"); info != nullptr) {
    if (auto impl = Implementation::Decode(*info)) client = std::move(*impl);
  }
  ServerSession& s = *request.session;
  // An unsupported version is not an error; it is answered with the newest one this library
  // speaks.
  std::string negotiated(NegotiateProtocolVersion(version->AsString()));
  {
    std::lock_guard<std::mutex> lock(s.mu_);
    // Tested and set under one lock, so only one of two initialize requests arriving together can
    // succeed.
    if (s.initialized_) {
      return Fail(
          MakeRpcError(kInvalidRequest, "invalid request: the session is already initialized"));
    }
    s.initialized_ = true;
    s.protocol_version_ = negotiated;
    s.client_info_ = std::move(client);
  }
  InitializeResult result;
  result.protocol_version = std::move(negotiated);
  // Takes mu_, which is why it waits until the session's lock is released.
  result.capabilities = Capabilities();
  result.server_info = info_;
  result.instructions = options_.instructions;
  return result.Encode();
}

Result<std::string> Server::ListTools(const ServerRequest& request) {
  auto after = ReadCursor(request);
  if (!after) return Fail(after.error());
  return ListPage(mu_, tools_, *after, options_.page_size, "tools");
}

// Finds the tool by its decoded name but hands over the arguments as raw JSON. An unknown tool is
// an invalid-params error and not a tool result with isError.
Result<std::string> Server::CallTool(const Context& ctx, const ServerRequest& request) {
  // Empty params are read as null, which then fails the object check with the same message as
  // other wrong kinds.
  auto params =
      json::Parse(request.params.empty() ? std::string_view("null") : request.params, Lenient());
  if (!params || !params->IsObject()) {
    return Fail(MakeRpcError(kInvalidParams, "invalid params: tools/call needs an object"));
  }
  const json::Value* name = params->Find("name");
  if (name == nullptr || !name->IsString()) {
    return Fail(MakeRpcError(kInvalidParams, "invalid params: tool name must be a string"));
  }
  std::shared_ptr<const ToolEntry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tools_.find(name->AsString());
    // Sharing the entry keeps its handler alive for the whole call, even if the tool is removed or
    // replaced meanwhile.
    if (it != tools_.end()) entry = it->second;
  }
  if (entry == nullptr) {
    return Fail(MakeRpcError(kInvalidParams, Sprintf("unknown tool %q", name->AsString())));
  }
  CallToolRequest call;
  call.name = name->AsString();
  // Takes the sender's own bytes, so the handler sees numbers and member order as they were sent.
  // A null counts as absent and leaves the field empty.
  if (auto args = FindRawMember(request.params, "arguments"); args && *args != "null") {
    call.arguments = std::string(*args);
  }
  if (auto meta = FindRawMember(request.params, "_meta"); meta && *meta != "null") {
    call.meta = std::string(*meta);
  }
  // Points at the caller's request, so a handler must not keep it after it returns.
  call.request = &request;
  Result<CallToolResult> result = entry->handler(ctx, call);
  if (!result) {
    ToCallToolResultError(result.error(), &result);
    // Only an RPC error is still a failure here; other errors have just become a result with
    // isError set, which is encoded below.
    if (!result) return Fail(result.error());
  }
  return result->Encode();
}

Result<std::string> Server::ListResources(const ServerRequest& request, bool templates) {
  auto after = ReadCursor(request);
  if (!after) return Fail(after.error());
  return templates ? ListPage(mu_, templates_, *after, options_.page_size, "resourceTemplates")
                   : ListPage(mu_, resources_, *after, options_.page_size, "resources");
}

// A resource registered under the exact URI wins over the templates. Templates are tried in key
// order and the first match answers, even if a later one would match too.
Result<std::string> Server::ReadResource(const Context& ctx, const ServerRequest& request) {
  auto params =
      json::Parse(request.params.empty() ? std::string_view("null") : request.params, Lenient());
  if (!params || !params->IsObject()) {
    return Fail(MakeRpcError(kInvalidParams, "invalid params: resources/read needs an object"));
  }
  const json::Value* uri = params->Find("uri");
  if (uri == nullptr || !uri->IsString()) {
    return Fail(MakeRpcError(kInvalidParams, "invalid params: uri must be a string"));
  }
  std::shared_ptr<const ResourceEntry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = resources_.find(uri->AsString());
    if (it != resources_.end()) {
      entry = it->second;
    } else {
      for (const auto& [key, t] : templates_) {
        if (static_cast<const UriTemplate*>(t->matcher.get())->Matches(uri->AsString())) {
          entry = t;
          break;
        }
      }
    }
  }
  // The error's data repeats the URI, for example {"uri":"x:y"}, written through AppendString so
  // that quotes in it are escaped.
  if (entry == nullptr) {
    std::string data = R"({"uri":)";
    json::AppendString(data, uri->AsString(), false);
    data.push_back('}');
    return Fail(MakeRpcError(kResourceNotFound, "resource not found", std::move(data)));
  }
  ReadResourceRequest read;
  read.uri = uri->AsString();
  if (auto meta = FindRawMember(request.params, "_meta"); meta && *meta != "null") {
    read.meta = std::string(*meta);
  }
  read.request = &request;
  auto result = entry->handler(ctx, read);
  // Unlike in CallTool, a plain error is not turned into a result; FinishRequest answers it as an
  // internal error.
  if (!result) return Fail(result.error());
  return result->Encode();
}

// ---- serving a stream ---------------------------------------------------------------------------

namespace {

// The write side of a stream session. Shared with the session's writer so that a notification sent
// after Run has returned finds it closed instead of a destroyed transport.
struct StreamOutput {
  // Lets one message through at a time, since workers, the reading loop and notifications from
  // other threads share the transport.
  std::mutex mu;
  // Not owned. Run sets it before sharing this object and calls Close before it returns, so it is
  // used only while the transport is there.
  Transport* transport = nullptr;
  bool closed = false;

  // Uses the background context and not the run's, so an answer that is ready while the run is
  // being cancelled is not cut off by that.
  Status Write(std::string_view message) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return ErrClosed;
    return transport->Write(Context::Background(), message);
  }
  // Waits for a write in progress; once it returns, no later Write reaches the transport.
  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
};

}  // namespace

// Serves one session until reading ends. Notifications and initialize are handled on the reading
// thread, other requests on the pool, so answers may leave in a different order than the requests
// came. Returns Ok when the input closes, the context's error when `ctx` ended, and otherwise the
// read error.
Status Server::Run(const Context& ctx, Transport& transport) {
  auto [run_ctx, cancel_run] = WithCancel(ctx);
  auto output = std::make_shared<StreamOutput>();
  output->transport = &transport;
  auto session = std::make_shared<ServerSession>(
      "", [output](std::string_view message) { return output->Write(message); });
  AttachSession(session);

  WorkerPool pool(WorkerPool::Options{kMaxConcurrentRequests, kMaxQueuedRequests});

  Status status;
  while (true) {
    auto raw = transport.Read(run_ctx);
    if (!raw) {
      // Tested before the context, so a closed input counts as a normal end even if the context
      // has ended too.
      if (raw.error().Is(ErrClosed)) {
        status = Ok();
      } else if (Error e = ctx.Err()) {
        status = e;
      } else {
        status = raw.error();
      }
      break;
    }
    auto batch = SplitBatch(*raw);
    if (!batch) {
      (void)output->Write(EncodeError(RequestId(), *AsRpcError(batch.error())));
      continue;
    }
    // Elements are handled one by one and each answer is written as its own message; a bad element
    // gets its own error and the rest still run.
    for (const std::string& element : *batch) {
      RequestId id;
      auto msg = ParseMessage(element, &id);
      if (!msg) {
        (void)output->Write(EncodeError(id, *AsRpcError(msg.error())));
        continue;
      }
      // Handled here and not on the pool, so a cancellation does not have to queue behind the
      // request it is meant to stop.
      if (msg->IsNotification()) {
        HandleNotification(*session, *msg);
        continue;
      }
      if (msg->IsResponse()) continue;  // this server sends no requests
      if (msg->method == kMethodInitialize) {
        // In order: nothing else of the session runs before its initialize is answered.
        if (auto response = HandleRequest(run_ctx, *session, *msg)) (void)output->Write(*response);
        continue;
      }
      // Entered in the in-flight table now, so that a cancellation read while it waits for a
      // worker finds it.
      auto started = std::make_shared<StartedRequest>(BeginRequest(run_ctx, *session, *msg));
      // Shared with the worker, which may run after this turn of the loop has ended. The message
      // is moved only after BeginRequest has read its id.
      auto request = std::make_shared<Message>(std::move(*msg));
      Status queued = pool.Submit(run_ctx, [this, session, output, started, request] {
        if (auto response = FinishRequest(*started, *session, *request, nullptr)) {
          (void)output->Write(*response);
        }
      });
      if (!queued) {
        // The run is ending: the request leaves the table unanswered, as a cancelled one does.
        {
          std::lock_guard<std::mutex> lock(session->mu_);
          // With the flag set, FinishRequest skips the chain and only removes the entry and ends
          // the context.
          started->flight->cancelled = true;
        }
        (void)FinishRequest(*started, *session, *request, nullptr);
      }
    }
  }
  // After a normal end of input the requests already taken may still finish and answer. After an
  // error, or when the option asks for it, they are cancelled and their answers dropped.
  if (!status || options_.cancel_at_end_of_input) {
    session->CancelAll();
    cancel_run();
  }
  // The pool closes before the output; the other way round, answers from requests still at work
  // would be refused with ErrClosed.
  pool.Close();
  DetachSession(session.get());
  // A notification that picked up this session before it was detached can still arrive, and from
  // now on gets ErrClosed instead of reaching the caller's transport.
  output->Close();
  cancel_run();
  return status;
}

}  // namespace zelnor::mcp
