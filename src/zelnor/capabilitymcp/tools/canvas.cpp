/*
 * Puts the Canvas tools on an MCP server and sends their calls to one shared gateway. Six tools
 * are registered with a typed handler that forwards the decoded request and fills in identifiers
 * the gateway left out of its answer. Embed sessions take another path: a middleware around the
 * server's method handler answers the embed-session tool itself, and adds a session to a
 * successful whole-canvas read once the read handler has finished. On both paths the complete
 * session goes under one key of the result's _meta, while text and structured content get at most
 * a summary that is checked for the access token. The gateway, the principal and the embed schema
 * are captured at registration and used for the calls that follow.
 */
#include "zelnor/capabilitymcp/tools/canvas.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/tools/canvas_internal.h"
#include "zelnor/capabilitymcp/tools/envelope.h"
#include "zelnor/capabilitymcp/tools/input_failure.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/capabilitymcp/tools/registration_internal.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::capabilitymcp {

// The safe summary of a session, the only part of it allowed outside _meta: {project_id,
// workspace_id, canvas_id, thread_id, expires_at, permissions}, in this order.
json::Value canvasEmbedSessionSummary(const capabilitycanvas::EmbedSessionResult& session);

namespace {

namespace canvas = capabilitycanvas;
using capabilityauth::Principal;

// The adjacent literals join into one string, so each piece but the last has to end in a space or
// two words run together. The text only informs the client: the handler registered with it passes
// the request to the gateway without checking these rules itself.
constexpr std::string_view kCanvasRunDescription =
    "Run the current authored Canvas after an explicit user request; may consume credits. "
    "project_id and a stable client_request_id are required. "
    "Use node_id for the existing single-node composer, group_node_id for its default full group "
    "or failed_only=true for failed and unfinished downstream work, or omit both to run the whole "
    "Canvas while skipping completed nodes. "
    "rerun_completed is allowed only for the whole Canvas and explicitly includes completed work. "
    "node_id and group_node_id are mutually exclusive. "
    "The first admitted Run freezes its graph and input; existing-Run replays reject changed "
    "input. "
    "After uncertainty, look up client_request_id with zelnor_canvas_read before any further "
    "execution; do not resubmit an unknown start against a changed live graph. "
    "Empty selection returns noop without creating a run or charging. "
    "No Ask/approval or Task wrapper is added. "
    "Read returned workflow_run_id via zelnor_canvas_read to refresh execution and projection; "
    "accepted/queued is not completed, and unavailable Canvas projection never requires "
    "regeneration.";
constexpr std::string_view kCanvasRunCancelDescription =
    "Request best-effort cancellation of this delegation's Canvas workflow_run_id in project_id. "
    "Requires canvas:read and canvas:execute plus current project editing role, not "
    "canvas:write. Completed/failed/canceled runs remain unchanged. cancel_requested does not "
    "guarantee the provider has stopped; read zelnor_canvas_read with workflow_run_id for "
    "authoritative status. Never cancel a foreign Task, Generation, project or delegation run.";
constexpr std::string_view kCanvasReadDescription =
    "Read a bounded semantic Canvas snapshot in project_id. "
    "Optional client_request_id looks up the original run after an uncertain start without "
    "executing; it is mutually exclusive with workflow_run_id. "
    "Optional workflow_run_id verifies this delegation's Canvas run, refreshes its projection and "
    "includes small authoritative execution status; projection failure retains the run identity "
    "with canvas_status=unavailable. "
    "Without it runtime remains the existing Canvas display. "
    "For an edit request, read all affected node_ids together (1\u201320) and only needed include "
    "sections: edges/groups/resources/runtime. "
    "Returned runtime and Resources are read-only; never copy them into a commit. "
    "Preserve the exact opaque revision for zelnor_canvas_commit. "
    "No geometry, raw workflow/identity access or generation is exposed.";
constexpr std::string_view kCanvasCommitDescription =
    "Atomically apply an advanced authored Canvas delta with project_id and the exact opaque "
    "base_revision from a recent read. "
    "Groups/nodes/edges are semantic upserts; existing node updates use id plus changed fields, "
    "new nodes require id and canonical type. "
    "label is top-level and Text data.content is Markdown; authored prompt/body fields are Text "
    "data.content or data.textPrompt, Image data.imagePrompt, Video data.videoPrompt, Audio "
    "data.audioPrompt, Agent data.prompt, and File data.fileResourceId (never data.description). "
    "delete_ids names exact entity IDs. "
    "Use the authored data field names zelnor_canvas_read returns for each node type. "
    "No geometry, runtime/input_refs/reads/policy, provider or identity controls are accepted. "
    "The Worker validates node semantics and the whole proposed graph with the live Canvas "
    "contract, preserving layout; a refusal is INVALID_ARGUMENT with its detail. "
    "committed/unchanged are success, stale requires re-reading affected entities. "
    "Editing never starts generation. "
    "A VideoEditor node may be bound as part of this authorized edit.";
constexpr std::string_view kCanvasTimelineReadDescription =
    "Read the VideoEditor document for project_id and workflow_node_id, optionally projected by "
    "bounded paths. Read settings.timebase and use integer ticks for timeline edits. This is not "
    "a numeric revision API. An unbound editor returns CANVAS_TIMELINE_BINDING_REQUIRED under a "
    "read-only grant; any lazy binding requires explicit canvas:write authorization. Do not "
    "report an unavailable/unbound document as an empty editable timeline.";
constexpr std::string_view kCanvasTimelineCommitDescription =
    "Apply one atomic semantic VideoEditor patch to current Authority using project_id, "
    "workflow_node_id and a stable idempotency_key. "
    "patch is an inline object with settings/assets/tracks/clips, not bytes or raw Yjs commands. "
    "Timeline startTick/endTick and sourceStartTick/sourceEndTick use settings.timebase ticks, "
    "not seconds; numeric revision/base_revision are forbidden. "
    "Keep this key and complete patch after uncertainty; changes need a new user-requested edit "
    "identity. "
    "No provider, runtime, storage or identity controls are accepted; the Worker validates the "
    "patch and returns rejections in detail. "
    "This edit does not export or generate media.";

// A name without an entry gives nullopt rather than an error, and the registration call receives
// that as the absence of a schema. The string_view is copied into a std::string because this map's
// find takes its key type. The schema is returned as a copy, so the caller's map stays intact.
std::optional<json::Schema> canvasSchemaFor(const std::map<std::string, json::Schema>& schemas,
                                            std::string_view name) {
  auto it = schemas.find(std::string(name));
  if (it == schemas.end()) return std::nullopt;
  return it->second;
}

// The bare object schema, {"type":"object"}: the output schema of the raw-JSON tools.
json::Schema canvasBareObjectSchema() {
  auto schema = json::Schema::Parse(R"({"type":"object"})");
  // The return below dereferences the schema, so this call has to end the function when parsing
  // fails; the same holds for the other RegistrationFailed calls here. The failure is reported
  // under the read tool's name although four tools share this schema.
  if (!schema) RegistrationFailed(toolnames::kCanvasRead, schema.error());
  return std::move(*schema);
}

// The result text of a tool result marked as an error whose one text item is `text`.
std::string canvasErrorResult(const Error& envelope) {
  // The error is encoded as an ordinary tool result. The middleware therefore returns it as a
  // successful Result<std::string> holding an error result, not as a failed method call.
  return mcp::CallToolResult::ErrorText(envelope.Text()).Encode();
}

// What of an issued session may leave: the safe summary and the whole session as an object.
struct CanvasDeliverableSession {
  json::Value summary;
  json::Value session;
};

// The parts of a session as they are delivered. Fails when the session does not encode as an
// object, or when its summary would carry its credential.
Result<CanvasDeliverableSession> canvasDeliverable(const canvas::EmbedSessionResult& issued) {
  // The session is marshalled and parsed back to turn the typed struct into a generic JSON value.
  // Its members come from the type's own encoding, so no second member list has to be kept in step
  // here.
  Result<std::string> text = json::Marshal(issued);
  if (!text) return Fail(text.error());
  auto session = json::Parse(*text);
  if (!session) return Fail(session.error());
  if (!session->IsObject()) return Fail(Error::New("embed session is not an object"));
  json::Value summary = canvasEmbedSessionSummary(issued);
  // The check searches the serialized summary for the token as a substring, so a token "abc"
  // inside a thread_id "x-abc-1" is enough to refuse delivery. An empty token must skip the
  // search, because find("") matches at position 0 and would reject the session.
  if (!issued.AccessToken.empty() &&
      json::Write(summary).find(issued.AccessToken) != std::string::npos) {
    // The message names the problem without quoting the summary or the token, since this error is
    // turned into a client-visible result by canvasAnswerEmbedSession.
    return Fail(Error::New("embed session summary carries its credential"));
  }
  return CanvasDeliverableSession{std::move(summary), std::move(*session)};
}

// The tool name of a tools/call request, decoded; none when the request names no tool.
std::optional<std::string> canvasCalledTool(std::string_view params) {
  if (params.empty()) return std::nullopt;
  auto raw = mcp::FindRawMember(params, "name");
  if (!raw) return std::nullopt;
  auto name = json::Parse(*raw);
  // A name that is not a JSON string, such as 7 or null, counts as no name. The middleware then
  // passes the request on untouched, leaving the answer to the next handler.
  if (!name || !name->IsString()) return std::nullopt;
  return name->AsString();
}

// The raw arguments of a tools/call request as the server hands them to tools: empty when absent
// or null.
std::string canvasCallArguments(std::string_view params) {
  auto raw = mcp::FindRawMember(params, "arguments");
  // The test is on raw text, so {"arguments":null} yields an empty string while {"arguments":{}}
  // yields "{}". The two stay distinct for the callers: canvasAttachEmbedSession stops early on
  // the empty string but decodes "{}".
  if (!raw || *raw == "null") return "";
  return std::string(*raw);
}

// zelnor_canvas_embed_session, answered in full: every failure is an error result.
std::string canvasAnswerEmbedSession(const Context& ctx, const json::Schema& schema,
                                     canvas::Gateway& gateway, const Principal& principal,
                                     std::string_view arguments) {
  // Arguments are decoded strictly against the schema before the gateway is touched, so a
  // malformed call cannot cause a session to be issued.
  Result<canvas::EmbedSessionRequest> in =
      strictDecode<canvas::EmbedSessionRequest>(arguments, &schema);
  if (!in) {
    // The failed decode is followed by a second pass over the same arguments, which finds the
    // field and reason to report.
    fieldReason fr = TrustedSchemaFailureField(arguments, &schema);
    return SchemaFailure(ctx, toolnames::kCanvasEmbedSession, fr.field, fr.reason).Encode();
  }
  canvas::EmbedSessionIssuer* issuer = gateway.AsEmbedSessionIssuer();
  // A null issuer means this gateway offers no embed sessions. Here that is an error because the
  // client asked for one; canvasAttachEmbedSession treats the same case as nothing to add.
  if (issuer == nullptr) return canvasErrorResult(SafeError(capabilityauth::ErrDisabled));
  // The parameter is const and refers to the principal held by the middleware across calls, so the
  // issuer is handed a local copy.
  Principal caller = principal;
  Result<canvas::EmbedSessionResult> issued =
      issuer->IssueEmbedSession(ctx, caller, canvas::EmbedSessionRequest{in->ProjectID});
  if (!issued) return canvasErrorResult(SafeError(issued.error()));
  Result<CanvasDeliverableSession> delivered = canvasDeliverable(*issued);
  if (!delivered) return canvasErrorResult(SafeError(delivered.error()));
  mcp::CallToolResult result;
  // The text has to be written before the next statement moves the summary away. With sort_keys
  // off, members keep the order in which canvasEmbedSessionSummary appended them, so text and
  // structured content carry the same data.
  result.content.push_back(mcp::TextContent(json::Write(delivered->summary, {.sort_keys = false})));
  result.structured_content = std::move(delivered->summary);
  json::Value meta = json::Value::Object();
  meta.Append(std::string(kEmbedSessionMetaKey), std::move(delivered->session));
  result.meta = std::move(meta);
  return result.Encode();
}

// The outcome of a zelnor_canvas_read call, with a session attached to it when the call is a
// plain whole-canvas read that succeeded and the gateway issues one; otherwise unchanged.
std::string canvasAttachEmbedSession(const Context& ctx, canvas::Gateway& gateway,
                                     const Principal& principal, std::string_view arguments,
                                     std::string outcome) {
  // The session is an extra on top of a read that already worked, so each early exit below returns
  // the original string unchanged. A failure to decode, issue or deliver never turns a good read
  // into an error, unlike in canvasAnswerEmbedSession.
  Result<mcp::CallToolResult> result = mcp::CallToolResult::Decode(outcome);
  if (!result || result->is_error) return outcome;
  canvas::EmbedSessionIssuer* issuer = gateway.AsEmbedSessionIssuer();
  if (issuer == nullptr) return outcome;
  canvas::ReadRequest read;
  // Lenient decoding is enough at this point: the read has already succeeded with these arguments,
  // and only a few members are needed to decide whether a session belongs on the result.
  if (arguments.empty() || !json::Unmarshal(arguments, &read, json::kLenient)) {
    return outcome;
  }
  // A run lookup or a node selection rules the session out. For example, {"project_id":"p1"}
  // qualifies, while adding "node_ids":["n1"] leaves the outcome as it was.
  if (read.ProjectID.empty() || !read.WorkflowRunID.empty() || !read.ClientRequestID.empty() ||
      !read.NodeIDs.empty()) {
    return outcome;
  }
  Principal caller = principal;
  Result<canvas::EmbedSessionResult> issued =
      issuer->IssueEmbedSession(ctx, caller, canvas::EmbedSessionRequest{read.ProjectID});
  if (!issued) return outcome;
  Result<CanvasDeliverableSession> delivered = canvasDeliverable(*issued);
  if (!delivered) return outcome;
  // Metadata the read tool already produced is kept, and only a missing or non-object value is
  // replaced by an empty object. The session is then set beside the existing members.
  if (!result->meta || !result->meta->IsObject()) result->meta = json::Value::Object();
  result->meta->Set(std::string(kEmbedSessionMetaKey), std::move(delivered->session));
  return result->Encode();
}

}  // namespace

// Adds string members that a JSON object lacks. With project_id "p1", {"b":1,"a":2} becomes
// {"a":2,"b":1,"project_id":"p1"}: the rebuilt object is in key order because members pass through
// a std::map. Input that does not parse, is not an object or needs nothing added comes back as the
// original bytes.
json::RawJSON injectJSONFields(const json::RawJSON& raw,
                               const std::map<std::string, std::string>& fields) {
  json::ReadOptions options;
  // Repeated keys are accepted at parse time, so a gateway answer containing them can still be
  // completed. The map assignment in the loop below then settles on the last value.
  options.duplicates = json::Duplicates::kLastWins;
  auto parsed = json::Parse(raw.bytes, options);
  if (!parsed || !parsed->IsObject()) return raw;
  // Each member's value as written; a repeated key keeps its last value.
  std::map<std::string, std::string> members;
  for (const json::Member& m : parsed->Members()) {
    // Values are cut from the source text instead of being written again from the parsed tree, so
    // nested content and numbers do not go through a second encoding. If one slice cannot be taken
    // or compacted, the whole input is returned rather than a partly rebuilt object.
    auto bytes = json::SourceBytes(raw.bytes, m.value);
    if (!bytes) return raw;
    auto compact = json::Compact(*bytes);
    if (!compact) return raw;
    members[m.key] = std::move(*compact);
  }
  bool changed = false;
  for (const auto& [key, value] : fields) {
    // An existing member wins whatever its value, even null or "", because only the key is tested.
    // An empty requested value is skipped, so the output never gains a blank identifier.
    if (value.empty() || members.contains(key)) continue;
    members[key] = json::Quote(value);
    changed = true;
  }
  // Returning here keeps the original whitespace and member order when there was nothing to add.
  if (!changed) return raw;
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The buffer starts with the opening brace, so a size above 1 means a member has been written
    // and a comma is due.
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, key);
    out.push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return json::RawJSON{std::move(out)};
}

json::Schema canvasEmbedSessionInputSchema() {
  json::Value project = json::Value::Object();
  project.Append("type", json::Value::String("string"));
  project.Append("minLength", json::Value::Int(1));
  project.Append("maxLength", json::Value::Int(128));
  // The anchors make the pattern cover the whole identifier: "proj_1:a" fits, while "a/b" and "a
  // b" do not. Together with the length bounds this admits 1 to 128 characters.
  project.Append("pattern", json::Value::String("^[A-Za-z0-9_.:-]+$"));
  auto schema = publicSchema({{"project_id", std::move(project)}}, {"project_id"});
  if (!schema) RegistrationFailed(toolnames::kCanvasEmbedSession, schema.error());
  return std::move(*schema);
}

// Fields are copied one by one instead of filtering the encoded session, so a field later added to
// EmbedSessionResult stays out of the summary until it is named here. The access token is not
// among those copied.
json::Value canvasEmbedSessionSummary(const canvas::EmbedSessionResult& session) {
  json::Value permissions = json::Value::Object();
  permissions.Append("can_read", json::Value::Bool(session.Permissions.CanRead));
  permissions.Append("can_write", json::Value::Bool(session.Permissions.CanWrite));
  permissions.Append("can_execute", json::Value::Bool(session.Permissions.CanExecute));
  json::Value summary = json::Value::Object();
  summary.Append("project_id", json::Value::String(session.ProjectID));
  summary.Append("workspace_id", json::Value::String(session.WorkspaceID));
  summary.Append("canvas_id", json::Value::String(session.CanvasID));
  summary.Append("thread_id", json::Value::String(session.ThreadID));
  summary.Append("expires_at", json::Value::String(session.ExpiresAt));
  summary.Append("permissions", std::move(permissions));
  return summary;
}

mcp::Middleware canvasEmbedSessionMiddleware(json::Schema embed_schema,
                                             std::shared_ptr<canvas::Gateway> gateway,
                                             const Principal& principal) {
  // The schema sits behind a shared pointer so that copies of the middleware and of the handlers
  // it builds use one immutable instance.
  auto schema = std::make_shared<const json::Schema>(std::move(embed_schema));
  // Capturing principal, a reference parameter, by value stores a copy of the object, so the
  // handlers do not depend on the caller's variable staying alive. The captured shared_ptr
  // likewise keeps the gateway alive as long as a handler exists.
  return [schema, gateway, principal](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [schema, gateway, principal, next = std::move(next)](
               const Context& ctx, const mcp::ServerRequest& request) -> Result<std::string> {
      if (request.method != mcp::kMethodToolsCall) return next(ctx, request);
      std::optional<std::string> tool = canvasCalledTool(request.params);
      if (!tool) return next(ctx, request);
      // This branch answers without calling next. RegisterCanvas registers no handler under this
      // tool name, so the call depends on the middleware being installed.
      if (*tool == toolnames::kCanvasEmbedSession) {
        return canvasAnswerEmbedSession(ctx, *schema, *gateway, principal,
                                        canvasCallArguments(request.params));
      }
      // The inner handler runs first because a session is issued only after a read is known to
      // have succeeded. Failed calls and other tools leave with their outcome untouched.
      Result<std::string> outcome = next(ctx, request);
      if (!outcome || *tool != toolnames::kCanvasRead) return outcome;
      return canvasAttachEmbedSession(ctx, *gateway, principal, canvasCallArguments(request.params),
                                      std::move(*outcome));
    };
  };
}

// Must be given a non-null gateway, since the handlers dereference it without a test. The six
// registrations copy the pointer into their lambdas, and the middleware takes the last reference
// at the end.
void RegisterCanvas(mcp::Server& server, std::shared_ptr<canvas::Gateway> gateway,
                    const Principal& principal,
                    const std::map<std::string, json::Schema>& schemas) {
  auto run_output = InlineObjectSchema<canvas::RunResult>();
  if (!run_output) RegistrationFailed(toolnames::kCanvasRun, run_output.error());
  // Run and cancel both answer with a RunResult, so one output schema is built and passed to both
  // registrations.
  const std::optional<json::Schema> run_schema = std::move(*run_output);
  const std::optional<json::Schema> bare = canvasBareObjectSchema();

  registerStrictProductToolWithUI<canvas::RunRequest, canvas::RunResult>(
      server, principal, toolnames::kCanvasRun, kCanvasRunDescription, false, false, false,
      canvasSchemaFor(schemas, toolnames::kCanvasRun), run_schema,
      [gateway](const Context& ctx, const Principal& p,
                const canvas::RunRequest& in) -> Result<canvas::RunResult> {
        Result<canvas::RunResult> out = gateway->Run(ctx, p, in);
        if (!out) return Fail(out.error());
        // The project is filled in only when the gateway left it empty, so a value it did return
        // is kept. This is the typed counterpart of injectJSONFields, which does the same for the
        // raw JSON tools.
        if (out->ProjectID.empty()) out->ProjectID = in.ProjectID;
        return std::move(*out);
      });
  registerStrictProductToolWithUI<canvas::CancelRequest, canvas::RunResult>(
      server, principal, toolnames::kCanvasRunCancel, kCanvasRunCancelDescription, false, true,
      false, canvasSchemaFor(schemas, toolnames::kCanvasRunCancel), run_schema,
      [gateway](const Context& ctx, const Principal& p,
                const canvas::CancelRequest& in) -> Result<canvas::RunResult> {
        Result<canvas::RunResult> out = gateway->CancelRun(ctx, p, in);
        if (!out) return Fail(out.error());
        if (out->ProjectID.empty()) out->ProjectID = in.ProjectID;
        return std::move(*out);
      });
  registerStrictProductToolWithUI<canvas::ReadRequest, json::RawJSON>(
      server, principal, toolnames::kCanvasRead, kCanvasReadDescription, true, false, false,
      canvasSchemaFor(schemas, toolnames::kCanvasRead), bare,
      [gateway](const Context& ctx, const Principal& p,
                const canvas::ReadRequest& in) -> Result<json::RawJSON> {
        Result<json::RawJSON> out = gateway->Read(ctx, p, in);
        if (!out) return Fail(out.error());
        return injectJSONFields(*out, {{"project_id", in.ProjectID}});
      });
  registerStrictProductToolWithUI<canvas::CommitRequest, json::RawJSON>(
      server, principal, toolnames::kCanvasCommit, kCanvasCommitDescription, false, false, false,
      canvasSchemaFor(schemas, toolnames::kCanvasCommit), bare,
      [gateway](const Context& ctx, const Principal& p,
                const canvas::CommitRequest& in) -> Result<json::RawJSON> {
        Result<json::RawJSON> out = gateway->Commit(ctx, p, in);
        if (!out) return Fail(out.error());
        return injectJSONFields(*out, {{"project_id", in.ProjectID}});
      });
  registerStrictProductToolWithUI<canvas::TimelineReadRequest, json::RawJSON>(
      server, principal, toolnames::kCanvasTimelineRead, kCanvasTimelineReadDescription, true,
      false, false, canvasSchemaFor(schemas, toolnames::kCanvasTimelineRead), bare,
      [gateway](const Context& ctx, const Principal& p,
                const canvas::TimelineReadRequest& in) -> Result<json::RawJSON> {
        Result<json::RawJSON> out = gateway->TimelineRead(ctx, p, in);
        if (!out) return Fail(out.error());
        // A timeline is addressed by project and node, so both identifiers are offered. They are
        // filled independently: a result that already has project_id but no workflow_node_id gains
        // only the latter.
        return injectJSONFields(
            *out, {{"project_id", in.ProjectID}, {"workflow_node_id", in.WorkflowNodeID}});
      });
  registerStrictProductToolWithUI<canvas::TimelineCommitRequest, json::RawJSON>(
      server, principal, toolnames::kCanvasTimelineCommit, kCanvasTimelineCommitDescription, false,
      true, false, canvasSchemaFor(schemas, toolnames::kCanvasTimelineCommit), bare,
      [gateway](const Context& ctx, const Principal& p,
                const canvas::TimelineCommitRequest& in) -> Result<json::RawJSON> {
        Result<json::RawJSON> out = gateway->TimelineCommit(ctx, p, in);
        if (!out) return Fail(out.error());
        return injectJSONFields(
            *out, {{"project_id", in.ProjectID}, {"workflow_node_id", in.WorkflowNodeID}});
      });

  // The gateway is moved here, so this has to stay after the registrations above; a lambda created
  // later would copy an emptied pointer. The embed input schema is built in code, not looked up in
  // the schemas map.
  server.AddMiddleware(
      canvasEmbedSessionMiddleware(canvasEmbedSessionInputSchema(), std::move(gateway), principal));
}

}  // namespace zelnor::capabilitymcp
