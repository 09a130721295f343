/*
 * Drives the canvas tools and the embedded-session middleware end to end: a fixture builds a
 * server for one authenticated principal and connects a client in memory, and each test scripts
 * the gateway's answers before it calls a tool. What comes back is checked as text, structured
 * content and _meta, while the requests, callers and call counts recorded by the gateway double
 * show what was let through. A recognisable credential is planted in sessions and error texts, so
 * that a plain search shows whether it leaked. Two tests do without the fixture: one runs
 * injectJSONFields over a table, the other puts the middleware on a hand-made server.
 */
#include "zelnor/capabilitymcp/tools/canvas.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/auth/auth_doubles.h"
#include "tests/support/gateways/gateway_doubles.h"
#include "tests/support/status_matchers.h"
#include "tests/support/toolhost/tool_host.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/inputschemas/canvas.h"
#include "zelnor/capabilitymcp/tools/canvas_internal.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/obs/log.h"

namespace zelnor::capabilitymcp {
namespace {

namespace canvas = capabilitycanvas;
using testsupport::InMemorySession;
using testsupport::ToolGateways;

// Planted in sessions and in gateway errors; finding it in a result's text or in the log means a
// leak. The test of the embed tool also spells it out in an expected JSON text, so a change here
// has to be made there too.
constexpr std::string_view kCanvasSecret = "embed-credential-7f3a91";

// A filled-in session for the given project. The project comes from the caller so that a test can
// see whether the project of the request reached the session.
canvas::EmbedSessionResult canvasSession(std::string project) {
  canvas::EmbedSessionResult s;
  s.ProjectID = std::move(project);
  s.WorkspaceID = "ws-main";
  s.CanvasID = "cv-1";
  s.ThreadID = "th-1";
  s.BackendID = "lane-a";
  s.AccessToken = std::string(kCanvasSecret);
  s.ExpiresAt = "2030-01-01T00:00:00Z";
  // Positional: user_id, sub, email, name. The permissions below are read, write, execute; write
  // alone is false, so a mix-up with a neighbour shows in the compared JSON.
  s.User = {42, "sub-42", "ada@example.com", "Ada"};
  s.Permissions = {true, false, true};
  return s;
}

// Every log line written while it lives.
class CanvasLogCapture {
 public:
  // Replaces the process-wide logger, at debug level so that low-severity lines are caught too.
  // The sink holds a pointer to this object, so the object has to stay in place while anything
  // logs; the mutex member already makes it impossible to copy or move.
  CanvasLogCapture() {
    obs::SetGlobalLogger(obs::NewTextLogger(
        [this](std::string_view line) {
          // The lock lets a line arrive from another thread while the test reads the text.
          std::lock_guard lock(mu_);
          text_.append(line);
          return Ok();
        },
        obs::Level::kDebug));
  }
  // Sets no logger rather than the one that was there before, so two captures must not be nested:
  // the end of the inner one would also end the outer one's capture.
  ~CanvasLogCapture() { obs::SetGlobalLogger(nullptr); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The canvas tools alone, built for the capability credential of an auth world, with a client
// connected in memory.
class CanvasTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace selection travels in the context, so it has to be put there before
    // Authenticate gets that context.
    Context ctx = capabilityauth::WithWorkspaceSelection(Context::Background(), world_.workspace);
    auto p = service_->Authenticate(ctx, {"Bearer " + world_.credential_token});
    ZELNOR_ASSERT_OK(p);
    testsupport::ToolGroup group = [](mcp::Server& server, const ToolGateways& g,
                                      const capabilityauth::Principal& principal) {
      auto schemas = CanvasInputSchemas();
      ZELNOR_ASSERT_OK(schemas);
      RegisterCanvas(server, g.canvas, principal, *schemas);
    };
    server_ = testsupport::BuildToolServer(gateways_, *p, {group});
    auto s = InMemorySession::Open(*server_);
    ZELNOR_ASSERT_OK(s);
    session_ = std::move(*s);
  }

  // The double that the server's tools call, so answers scripted after SetUp still take effect.
  // The name is also that of the namespace alias; canvas::X keeps finding the namespace, because
  // lookup before :: passes over functions.
  testsupport::ScriptedCanvasGateway& canvas() { return *gateways_.canvas; }

  // Takes the arguments as raw JSON text, so that a test can send what a typed request could not
  // express: a repeated key, an array, or nothing.
  Result<mcp::CallToolResult> Call(std::string_view tool, std::string arguments) {
    return session_->client().CallTool(
        Context::Background(), {.name = std::string(tool), .arguments = std::move(arguments)});
  }
  // The result of a call that must answer a tool result.
  mcp::CallToolResult MustCall(std::string_view tool, std::string arguments) {
    // Passed by copy, since the failure message on the next line still prints the arguments.
    auto r = Call(tool, arguments);
    ZELNOR_EXPECT_OK(r) << tool << " " << arguments << ": " << r.error().Text();
    return r.value_or(mcp::CallToolResult{});
  }
  // The text of the first content item, or "" when there is no content or the item is not text. A
  // search for something absent therefore passes on an empty result too, and needs a positive
  // check beside it.
  static std::string Text(const mcp::CallToolResult& r) {
    const std::string* t = r.content.empty() ? nullptr : mcp::ContentText(r.content[0]);
    return t != nullptr ? *t : "";
  }
  // Members are written in the order they were received, not sorted, so a comparison with this
  // text checks the order as well. "" stands for no structured content.
  static std::string Structured(const mcp::CallToolResult& r) {
    return r.structured_content ? json::Write(*r.structured_content, {.sort_keys = false}) : "";
  }
  // Null when _meta is missing, is not an object or has no session entry. The pointer leads into
  // r, so it must not be used after r is gone.
  static const json::Value* Session(const mcp::CallToolResult& r) {
    return r.meta && r.meta->IsObject() ? r.meta->Find(kEmbedSessionMetaKey) : nullptr;
  }

  // The order of these members matters. service_ is built from world_ in its initialiser, so
  // world_ must come first; and since destruction runs in reverse, the client session goes before
  // the server it is connected to.
  testsupport::AuthWorld world_;
  std::shared_ptr<const capabilityauth::Service> service_ = world_.Build();
  ToolGateways gateways_;
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<InMemorySession> session_;
};

TEST(CanvasInjectJSONFields, AddsOnlyMissingMembersAndOtherwiseKeepsTheBytes) {
  const std::map<std::string, std::string> project = {{"project_id", "p1"}};
  const std::map<std::string, std::string> timeline = {{"project_id", "p1"},
                                                       {"workflow_node_id", "n1"}};
  struct Case {
    std::string name;
    std::string raw;
    std::map<std::string, std::string> fields;
    std::string want;  // the raw bytes when empty
  };
  // Cases that expect no change carry odd spacing or literals on purpose: {"b": 1.50} would lose
  // its blank if it were parsed and written again, so equal bytes show that it was not. In the
  // sorting case the keys z, b, a come back as a, b, project_id, z, and 9007199254740993 (2^53 +
  // 1, which a double cannot hold) keeps its last digit.
  const std::vector<Case> cases = {
      {"null", "null", project, ""},
      {"array", R"([{"a":1}])", project, ""},
      {"string", R"("text")", project, ""},
      {"invalid JSON", R"({"a":)", project, ""},
      {"trailing value", R"({"a":1} 2)", project, ""},
      {"present with a value", R"({ "revision": 1.0, "project_id": "other" })", project, ""},
      {"present as null", R"({"z":1e3, "project_id":null})", project, ""},
      {"present as empty", "{\n  \"project_id\": \"\"\n}", project, ""},
      {"empty value never injected", R"({"b": 1.50})", {{"project_id", ""}}, ""},
      {"nothing to inject", R"({"b": 1.50})", {}, ""},
      {"added, keys sorted, literals kept",
       R"({"z": 1.0, "b": [1e3, 9007199254740993, -0.0], "a": {"y": 2, "x": "\u00e9<"}})", project,
       R"({"a":{"y":2,"x":"\u00e9<"},"b":[1e3,9007199254740993,-0.0],"project_id":"p1",)"
       R"("z":1.0})"},
      {"empty object", "{}", project, R"({"project_id":"p1"})"},
      {"one of two present", R"({"workflow_node_id":null,"doc":{}})", timeline,
       R"({"doc":{},"project_id":"p1","workflow_node_id":null})"},
      {"both missing", R"({"doc":1E+2})", timeline,
       R"({"doc":1E+2,"project_id":"p1","workflow_node_id":"n1"})"},
      {"repeated key keeps its last value", R"({"a":1,"a":2})", project,
       R"({"a":2,"project_id":"p1"})"},
  };
  for (const Case& c : cases) {
    json::RawJSON out = injectJSONFields(json::RawJSON{c.raw}, c.fields);
    // An empty want stands for the raw input, so the cases that expect no change need not repeat
    // it.
    EXPECT_EQ(out.bytes, c.want.empty() ? c.raw : c.want) << c.name;
  }
}

TEST_F(CanvasTools, ListsTheSixToolsAndNeverTheEmbedTool) {
  auto listed = session_->client().ListAllTools(Context::Background());
  ZELNOR_ASSERT_OK(listed);
  std::map<std::string, mcp::Tool> tools;
  // The map puts the names in byte order whatever order the server lists them in, so the order of
  // registration is not checked here. The comparison with exactly six names is also what shows
  // that the embed tool is not listed.
  for (mcp::Tool& t : *listed) tools[t.name] = std::move(t);
  std::vector<std::string> names;
  for (const auto& [name, tool] : tools) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zelnor_canvas_commit", "zelnor_canvas_read",
                                             "zelnor_canvas_run", "zelnor_canvas_run_cancel",
                                             "zelnor_canvas_timeline_commit",
                                             "zelnor_canvas_timeline_read"}));
  // Compared as exact JSON text. The check of the names above does not stop the test, so a tool
  // without an entry here makes at(name) throw.
  const std::map<std::string, std::string> annotations = {
      {"zelnor_canvas_commit", "{}"},
      {"zelnor_canvas_read", R"({"readOnlyHint":true})"},
      {"zelnor_canvas_run", "{}"},
      {"zelnor_canvas_run_cancel", R"({"idempotentHint":true})"},
      {"zelnor_canvas_timeline_commit", R"({"idempotentHint":true})"},
      {"zelnor_canvas_timeline_read", R"({"readOnlyHint":true})"},
  };
  auto full = CanvasInputSchemas();
  ZELNOR_ASSERT_OK(full);
  for (const auto& [name, tool] : tools) {
    EXPECT_EQ(tool.annotations, annotations.at(name)) << name;
    EXPECT_TRUE(tool.title.empty()) << name;
    auto meta = json::Parse(tool.meta);
    ZELNOR_ASSERT_OK(meta) << name;
    EXPECT_EQ(meta->Find("ui"), nullptr) << name;
    // The wire form: the full schema without its top-level composition keywords.
    auto wire = json::Parse(tool.input_schema);
    ZELNOR_ASSERT_OK(wire) << name;
    json::Value expected = full->at(name).document();
    // Only top-level keywords are removed; a "not" or "allOf" deeper in the schema has to reach
    // the client unchanged. The edit works on a copy of the document.
    std::erase_if(expected.MutableMembers(),
                  [](const json::Member& m) { return m.key == "not" || m.key == "allOf"; });
    EXPECT_EQ(json::Write(*wire), json::Write(expected)) << name;
    // Run and cancel return typed records, so their output schema must be something other than a
    // bare object. The other four hand on the gateway's raw JSON, for which nothing more than
    // "object" is declared. The comparison with raw checks both directions.
    bool raw = name != toolnames::kCanvasRun && name != toolnames::kCanvasRunCancel;
    EXPECT_EQ(tool.output_schema == R"({"type":"object"})", raw) << name;
  }
  EXPECT_EQ(tools["zelnor_canvas_run"].meta,
            R"({"securitySchemes":[{"type":"oauth2","scopes":["canvas:execute",)"
            R"("canvas:read"]}],"ai.ostrande/extensions":["ai.ostrande/artifact"]})");
  EXPECT_EQ(tools["zelnor_canvas_run_cancel"].description,
            "Request best-effort cancellation of this delegation's Canvas workflow_run_id in "
            "project_id. Requires canvas:read and canvas:execute plus current project editing "
            "role, not canvas:write. Completed/failed/canceled runs remain unchanged. "
            "cancel_requested does not guarantee the provider has stopped; read "
            "zelnor_canvas_read with workflow_run_id for authoritative status. Never cancel a "
            "foreign Task, Generation, project or delegation run.");
  EXPECT_NE(tools["zelnor_canvas_read"].description.find(
                "read all affected node_ids together (1\u201320) and only needed include "
                "sections: edges/groups/resources/runtime. Returned runtime"),
            std::string::npos);
}

TEST_F(CanvasTools, HandlersAddMissingIdentityAndPassGatewayErrorsAsEnvelopes) {
  // The reads below name only project_id and would otherwise ask the issuer for a session; with
  // the face switched off, the results are the work of the handlers alone.
  canvas().offer_embed_sessions = false;
  // The answers differ in what identity they bring: read and timeline read bring none, commit
  // brings its own project_id, and timeline commit brings workflow_node_id but no project_id. Each
  // expected text below follows from that.
  canvas().read.Then(json::RawJSON{R"({"revision":"r1","nodes":[{"n":1.0}]})"});
  canvas().commit.Then(json::RawJSON{R"({"project_id":"kept","status":"committed"})"});
  canvas().timeline_read.Then(json::RawJSON{R"({"settings":{"timebase":600}})"});
  canvas().timeline_commit.Then(json::RawJSON{R"({"workflow_node_id":"own","ok":true})"});
  // An empty ProjectID counts as left out and is filled from the request (p1), while p-other has
  // to survive. The two run answers are queued and used in call order.
  canvas::RunResult without;
  without.Status = "accepted";
  canvas::RunResult other = without;
  other.ProjectID = "p-other";
  canvas().run.Then(without).Then(other);
  canvas().cancel_run.Then(without);

  // Adding a member means the object is written again: revision, nodes becomes nodes, project_id,
  // revision, and 1.0 stays 1.0. The commit answer below already has its project_id and comes back
  // as the gateway wrote it.
  EXPECT_EQ(Text(MustCall(toolnames::kCanvasRead, R"({"project_id":"p1"})")),
            R"({"nodes":[{"n":1.0}],"project_id":"p1","revision":"r1"})");
  EXPECT_EQ(
      Text(MustCall(toolnames::kCanvasCommit,
                    R"({"project_id":"p1","base_revision":"r1","delete_ids":{"nodes":["a"]}})")),
      R"({"project_id":"kept","status":"committed"})");
  EXPECT_EQ(Text(MustCall(toolnames::kCanvasTimelineRead,
                          R"({"project_id":"p1","workflow_node_id":"n1"})")),
            R"({"project_id":"p1","settings":{"timebase":600},"workflow_node_id":"n1"})");
  EXPECT_EQ(Text(MustCall(toolnames::kCanvasTimelineCommit,
                          R"({"project_id":"p1","workflow_node_id":"n1","idempotency_key":"k",)"
                          R"("patch":{"clips":[]}})")),
            R"({"ok":true,"project_id":"p1","workflow_node_id":"own"})");
  mcp::CallToolResult run =
      MustCall(toolnames::kCanvasRun, R"({"project_id":"p1","client_request_id":"c1"})");
  EXPECT_EQ(run.structured_content->Find("project_id")->AsString(), "p1");
  run = MustCall(toolnames::kCanvasRun, R"({"project_id":"p1","client_request_id":"c2"})");
  EXPECT_EQ(run.structured_content->Find("project_id")->AsString(), "p-other");
  mcp::CallToolResult cancel =
      MustCall(toolnames::kCanvasRunCancel, R"({"project_id":"p1","workflow_run_id":"w1"})");
  EXPECT_EQ(cancel.structured_content->Find("project_id")->AsString(), "p1");

  // What reached the gateway is the decoded request; the caller is the server's principal.
  ASSERT_EQ(canvas().commit.Requests().size(), 1u);
  EXPECT_EQ(canvas().commit.Requests()[0].DeleteIDs.bytes, R"({"nodes":["a"]})");
  // Index 1 is the second run call. The credential is the one the server was built for; nothing in
  // the arguments names a caller.
  EXPECT_EQ(canvas().run.Callers()[1].CredentialID, world_.credential_id);

  // A refusal of the canvas authority and a plain failure become envelopes; neither text leaks.
  canvas().read.Then(canvas::RejectedError{422, "bad", "node n9 unknown"}.AsError());
  canvas().read.Then(Errorf("store down %s", kCanvasSecret));
  mcp::CallToolResult rejected = MustCall(toolnames::kCanvasRead, R"({"project_id":"p1"})");
  EXPECT_TRUE(rejected.is_error);
  auto envelope = json::Parse(Text(rejected));
  ZELNOR_ASSERT_OK(envelope);
  EXPECT_EQ(envelope->Find("code")->AsString(), "INVALID_ARGUMENT");
  EXPECT_EQ(envelope->Find("reason")->AsString(), "canvas_rejected");
  // The third value of the rejection is handed to the client as detail, so that it can learn which
  // node was refused. The plain error that follows is different: its planted credential must not
  // come back, only a general code.
  EXPECT_EQ(envelope->Find("detail")->AsString(), "node n9 unknown");
  mcp::CallToolResult failed = MustCall(toolnames::kCanvasRead, R"({"project_id":"p1"})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(Text(failed).find(kCanvasSecret), std::string::npos);
  EXPECT_NE(Text(failed).find("DEPENDENCY_UNAVAILABLE"), std::string::npos);

  // The full schema's rules refuse a call before the gateway: a run id with a request id, a node
  // with a group.
  const int reads = canvas().read.Calls();
  mcp::CallToolResult both =
      MustCall(toolnames::kCanvasRead,
               R"({"project_id":"p1","workflow_run_id":"w","client_request_id":"c"})");
  EXPECT_TRUE(both.is_error);
  EXPECT_NE(Text(both).find(R"("code":"INVALID_ARGUMENT")"), std::string::npos);
  EXPECT_TRUE(MustCall(toolnames::kCanvasRun,
                       R"({"project_id":"p1","client_request_id":"c","node_id":"a",)"
                       R"("group_node_id":"b"})")
                  .is_error);
  EXPECT_EQ(canvas().read.Calls(), reads);
  EXPECT_EQ(canvas().run.Calls(), 2);
}

TEST_F(CanvasTools, EmbedToolDeliversTheSessionOnlyInMeta) {
  CanvasLogCapture logs;
  canvas().issue_embed_session.Then(canvasSession("p1"));
  mcp::CallToolResult r = MustCall(toolnames::kCanvasEmbedSession, R"({"project_id":"p1"})");
  EXPECT_FALSE(r.is_error);
  // The session without backend_id, access_token and user. Text and structured content must both
  // equal it, member order included.
  const std::string summary =
      R"({"project_id":"p1","workspace_id":"ws-main","canvas_id":"cv-1","thread_id":"th-1",)"
      R"("expires_at":"2030-01-01T00:00:00Z","permissions":{"can_read":true,"can_write":false,)"
      R"("can_execute":true}})";
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(Text(r), summary);
  EXPECT_EQ(Structured(r), summary);
  const json::Value* session = Session(r);
  ASSERT_NE(session, nullptr);
  // The whole session, credential and user included, may appear here and nowhere else in the
  // result. A false permission is written out, not dropped.
  EXPECT_EQ(json::Write(*session, {.sort_keys = false}),
            R"({"project_id":"p1","workspace_id":"ws-main","canvas_id":"cv-1","thread_id":"th-1",)"
            R"("backend_id":"lane-a","access_token":"embed-credential-7f3a91",)"
            R"("expires_at":"2030-01-01T00:00:00Z","user":{"user_id":42,"sub":"sub-42",)"
            R"("email":"ada@example.com","name":"Ada"},"permissions":{"can_read":true,)"
            R"("can_write":false,"can_execute":true}})");
  ASSERT_EQ(canvas().issue_embed_session.Requests().size(), 1u);
  EXPECT_EQ(canvas().issue_embed_session.Requests()[0].ProjectID, "p1");
  EXPECT_EQ(canvas().issue_embed_session.Callers()[0].CredentialID, world_.credential_id);

  // A session whose safe part would carry its credential is not delivered at all.
  canvas::EmbedSessionResult careless = canvasSession("p1");
  // The credential sits behind "cv-" in a field that the summary would show. A test for equal
  // values would miss it; it takes a search inside the summary to find it. The session was issued,
  // yet the client must get neither the summary nor the _meta entry.
  careless.CanvasID = "cv-" + std::string(kCanvasSecret);
  canvas().issue_embed_session.Then(careless);
  mcp::CallToolResult refused = MustCall(toolnames::kCanvasEmbedSession, R"({"project_id":"p1"})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(Session(refused), nullptr);
  EXPECT_NE(Text(refused).find("DEPENDENCY_UNAVAILABLE"), std::string::npos);

  // An issuer failure is its envelope, without the issuer's text.
  canvas().issue_embed_session.Then(
      Errorf("%w: token %s revoked", capabilityauth::ErrPermissionDenied, kCanvasSecret));
  // The wrapped ErrPermissionDenied chooses the code, while the text around it, token included,
  // stays out of the envelope.
  mcp::CallToolResult denied = MustCall(toolnames::kCanvasEmbedSession, R"({"project_id":"p1"})");
  EXPECT_TRUE(denied.is_error);
  EXPECT_NE(Text(denied).find(R"("code":"PERMISSION_DENIED")"), std::string::npos);

  for (const mcp::CallToolResult* x : {&refused, &denied}) {
    EXPECT_EQ(Text(*x).find(kCanvasSecret), std::string::npos);
    EXPECT_FALSE(x->structured_content.has_value());
  }
  // Covers the successful delivery as well as the two failures.
  EXPECT_EQ(logs.text().find(kCanvasSecret), std::string::npos);
}

TEST_F(CanvasTools, EmbedToolRefusesArgumentsOutsideItsSchema) {
  CanvasLogCapture logs;
  struct Case {
    std::string name;
    std::string arguments;
    std::string field;
    std::string reason;
  };
  // A fault in the value of project_id, or its absence, names project_id; a fault in the shape of
  // the whole, such as an extra or repeated key, names "arguments". 129 characters is one more
  // than the limit of 128. Sending no arguments differs from sending {}: the first is
  // invalid_format, the second a missing member.
  const std::vector<Case> cases = {
      {"extra key", R"({"project_id":"p1","access_token":"x"})", "arguments", "invalid_format"},
      {"129 characters", R"({"project_id":")" + std::string(129, 'a') + R"("})", "project_id",
       "schema_constraint"},
      {"a blank", R"({"project_id":"p 1"})", "project_id", "schema_constraint"},
      {"a number", R"({"project_id":7})", "project_id", "schema_constraint"},
      {"missing", "{}", "project_id", "required"},
      {"repeated key", R"({"project_id":"p1","project_id":"p1"})", "arguments", "invalid_format"},
      {"an array", "[]", "arguments", "invalid_format"},
      {"absent", "", "arguments", "invalid_format"},
  };
  for (const Case& c : cases) {
    mcp::CallToolResult r = MustCall(toolnames::kCanvasEmbedSession, c.arguments);
    EXPECT_TRUE(r.is_error) << c.name;
    // The whole envelope is compared, so nothing of the refused input, such as the value of an
    // extra access_token, can be quoted in it.
    EXPECT_EQ(Text(r), R"({"code":"INVALID_ARGUMENT","field":")" + c.field +
                           R"(","message":"The arguments do not satisfy this tool's input )"
                           R"(constraints.","reason":")" +
                           c.reason + R"(","retry_action":"none"})")
        << c.name;
  }
  // The arguments are checked before the issuer is asked, so a refused call must not use up a
  // session.
  EXPECT_EQ(canvas().issue_embed_session.Calls(), 0);
  const std::string lines = logs.text();
  EXPECT_NE(lines.find("[CapabilityMCP] input_validation"), std::string::npos);
  EXPECT_NE(lines.find("zelnor_canvas_embed_session"), std::string::npos);
  EXPECT_NE(lines.find("schema_constraint"), std::string::npos);

  // Without the issuer face: CAPABILITY_DISABLED, and nothing is issued.
  canvas().offer_embed_sessions = false;
  // The arguments are valid this time, and the server was not rebuilt: the missing face is noticed
  // because the gateway is asked for it on every call.
  mcp::CallToolResult disabled = MustCall(toolnames::kCanvasEmbedSession, R"({"project_id":"p1"})");
  EXPECT_TRUE(disabled.is_error);
  EXPECT_NE(Text(disabled).find(R"("code":"CAPABILITY_DISABLED")"), std::string::npos);
  EXPECT_EQ(canvas().issue_embed_session.Calls(), 0);
}

TEST_F(CanvasTools, OnlyPlainWholeCanvasReadsCarryASession) {
  CanvasLogCapture logs;
  // Otherwise gives the answer for calls that have nothing queued; the answers queued with Then
  // further down go before it.
  canvas().read.Otherwise([](const Context&, const capabilityauth::Principal&,
                             const canvas::ReadRequest&) -> Result<json::RawJSON> {
    return json::RawJSON{R"({"revision":"r1"})"};
  });
  canvas().issue_embed_session.Otherwise(
      [](const Context&, const capabilityauth::Principal&,
         const canvas::EmbedSessionRequest& in) -> Result<canvas::EmbedSessionResult> {
        // Echoes the requested project, so that the loop can tell a session for p1 from one for
        // p2.
        return canvasSession(in.ProjectID);
      });
  struct Case {
    std::string name;
    std::string arguments;
    bool session;
  };
  const std::vector<Case> cases = {
      {"project only", R"({"project_id":"p1"})", true},
      {"with include", R"({"project_id":"p2","include":["edges","runtime"]})", true},
      {"a workflow run", R"({"project_id":"p1","workflow_run_id":"w1"})", false},
      {"a client request", R"({"project_id":"p1","client_request_id":"c1"})", false},
      {"node ids", R"({"project_id":"p1","node_ids":["a"]})", false},
  };
  // The number of issuer calls expected so far. It is compared after each case, so an unwanted
  // call shows at the case that made it, and an issued but discarded session is noticed too.
  int issued = 0;
  for (const Case& c : cases) {
    mcp::CallToolResult r = MustCall(toolnames::kCanvasRead, c.arguments);
    EXPECT_FALSE(r.is_error) << c.name;
    EXPECT_EQ(Session(r) != nullptr, c.session) << c.name;
    if (c.session) {
      ++issued;
      auto project = json::Parse(c.arguments)->Find("project_id")->AsString();
      EXPECT_EQ(Session(r)->Find("project_id")->AsString(), project) << c.name;
      EXPECT_EQ(Session(r)->Find("access_token")->AsString(), kCanvasSecret) << c.name;
    }
    EXPECT_EQ(canvas().issue_embed_session.Calls(), issued) << c.name;
    EXPECT_EQ(Text(r).find(kCanvasSecret), std::string::npos) << c.name;
    EXPECT_EQ(Structured(r).find(kCanvasSecret), std::string::npos) << c.name;
  }

  // A failed issue leaves the read as it was; a failed read, or an error result, issues nothing.
  canvas().issue_embed_session.Then(capabilityauth::ErrUnavailable);
  mcp::CallToolResult plain = MustCall(toolnames::kCanvasRead, R"({"project_id":"p1"})");
  EXPECT_FALSE(plain.is_error);
  EXPECT_EQ(Session(plain), nullptr);
  EXPECT_EQ(Text(plain), R"({"project_id":"p1","revision":"r1"})");
  // The failed attempt still reached the issuer and counts: two from the table and this one make
  // 3. The failed read and the read without the face must leave it at 3.
  ++issued;
  canvas().read.Then(capabilityauth::ErrNotFound);
  mcp::CallToolResult missing = MustCall(toolnames::kCanvasRead, R"({"project_id":"p1"})");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(Session(missing), nullptr);
  EXPECT_EQ(canvas().issue_embed_session.Calls(), issued);

  // Without the issuer face reads carry no session.
  canvas().offer_embed_sessions = false;
  // The result is a temporary that lives until the end of this statement, so the pointer into it
  // may be compared here but not kept.
  EXPECT_EQ(Session(MustCall(toolnames::kCanvasRead, R"({"project_id":"p1"})")), nullptr);
  EXPECT_EQ(canvas().issue_embed_session.Calls(), issued);
  EXPECT_EQ(logs.text().find(kCanvasSecret), std::string::npos);
}

// The middleware on a server whose read tool is a plain raw tool: other _meta entries stay, an
// error result is returned as it came, other tools pass untouched.
TEST(CanvasEmbedSessionMiddleware, KeepsOtherMetaAndLeavesErrorsAndOtherToolsAlone) {
  auto gateway = std::make_shared<testsupport::ScriptedCanvasGateway>();
  gateway->issue_embed_session.Otherwise(
      [](const Context&, const capabilityauth::Principal&,
         const canvas::EmbedSessionRequest& in) -> Result<canvas::EmbedSessionResult> {
        return canvasSession(in.ProjectID);
      });
  mcp::Server server(mcp::Implementation{"canvas-test", "1", ""});
  // Captured by reference, so the handler's later answers can be turned into errors without
  // registering it again.
  bool fail_read = false;
  auto read = [&fail_read](const Context&,
                           const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
    mcp::CallToolResult r;
    r.content.push_back(mcp::TextContent("{}"));
    r.is_error = fail_read;
    // An entry of the handler's own, with 1.0 as its value to show that the number is not
    // rewritten when the session is added beside it.
    r.meta = json::Parse(R"({"other":{"x":1.0}})").value();
    return r;
  };
  // The same handler serves both names, so any difference between the two results comes from the
  // tool name that the middleware sees.
  ZELNOR_ASSERT_OK(
      server.AddRawTool(R"({"name":"zelnor_canvas_read","inputSchema":{"type":"object"}})", read));
  ZELNOR_ASSERT_OK(server.AddRawTool(
      R"({"name":"zelnor_canvas_commit","inputSchema":{"type":"object"}})", read));
  // A blank principal will do, since the issuer scripted above ignores the caller.
  server.AddMiddleware(canvasEmbedSessionMiddleware(canvasEmbedSessionInputSchema(), gateway,
                                                    capabilityauth::Principal()));
  auto session = InMemorySession::Open(server);
  ZELNOR_ASSERT_OK(session);
  // Sends each tool the arguments that earn a session on a plain read, so that commit goes without
  // one because of its name and not its arguments.
  auto call = [&](std::string_view tool) {
    auto r = (*session)->client().CallTool(
        Context::Background(), {.name = std::string(tool), .arguments = R"({"project_id":"p1"})"});
    ZELNOR_EXPECT_OK(r);
    return r.value_or(mcp::CallToolResult{});
  };
  mcp::CallToolResult read_result = call(toolnames::kCanvasRead);
  ASSERT_TRUE(read_result.meta.has_value());
  // Two members: the handler's own entry and the session. A middleware that replaced _meta would
  // leave one.
  EXPECT_EQ(read_result.meta->Members().size(), 2u);
  EXPECT_EQ(json::Write(*read_result.meta->Find("other")), R"({"x":1.0})");
  EXPECT_NE(read_result.meta->Find(kEmbedSessionMetaKey), nullptr);
  EXPECT_EQ(json::Write(*call(toolnames::kCanvasCommit).meta), R"({"other":{"x":1.0}})");
  fail_read = true;
  mcp::CallToolResult failed = call(toolnames::kCanvasRead);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(json::Write(*failed.meta), R"({"other":{"x":1.0}})");
  // Only the first read asked the issuer; neither the commit nor the read that came back as an
  // error did.
  EXPECT_EQ(gateway->issue_embed_session.Calls(), 1);
}

}  // namespace
}  // namespace zelnor::capabilitymcp
