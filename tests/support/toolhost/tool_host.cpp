/*
 * Serves MCP tools to tests in two ways: over HTTP through ToolHost, or over an in-memory
 * transport through InMemorySession. Both suit servers from BuildToolServer, which runs the tool
 * groups for one principal and then adds middleware. In ToolHost a front server takes the HTTP
 * traffic and passes tool listing and tool calls to a server kept per session id, created on first
 * use by ServerFor. The session map and the refusal count are shared between threads and guarded
 * by one mutex. Start has to succeed before url() gives a usable address, and Stop ends the
 * serving thread.
 */
#include "tests/support/toolhost/tool_host.h"

#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/guidance/guidance.h"
#include "zelnor/capabilitymcp/inputschemas/canvas.h"
#include "zelnor/capabilitymcp/inputschemas/generation.h"
#include "zelnor/capabilitymcp/tools/canvas.h"
#include "zelnor/capabilitymcp/tools/generation.h"
#include "zelnor/capabilitymcp/tools/projects.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/capabilitymcp/tools/registration_internal.h"
#include "zelnor/capabilitymcp/tools/tasks.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::testsupport {

namespace {

// The guide tool's input schema as the public catalogue gives it: one required topic of five.
std::string guideInputSchema() {
  // The enum is filled from kGuideTopics, so a topic added there shows up in this schema without a
  // change here.
  json::Value topics = json::Value::Array();
  for (std::string_view topic : capabilitymcp::kGuideTopics) {
    topics.Push(json::Value::String(std::string(topic)));
  }
  json::Value topic = json::Value::Object();
  topic.Append("type", json::Value::String("string"));
  topic.Append("enum", std::move(topics));
  auto schema = capabilitymcp::publicSchema({{"topic", std::move(topic)}}, {"topic"});
  if (!schema) capabilitymcp::RegistrationFailed("zelnor_guide", schema.error());
  return capabilitymcp::SchemaText(schema->document());
}

}  // namespace

// Each entry runs once per server built, so schemas are derived anew for each one. The
// dereferences that follow a RegistrationFailed call rely on that call not returning.
std::vector<ToolGroup> DefaultToolGroups() {
  return {
      // The canvas tools and the embed-session middleware.
      [](mcp::Server& server, const ToolGateways& g, const capabilityauth::Principal& p) {
        auto schemas = capabilitymcp::CanvasInputSchemas();
        if (!schemas) capabilitymcp::RegistrationFailed("zelnor_canvas_read", schemas.error());
        capabilitymcp::RegisterCanvas(server, g.canvas, p, *schemas);
      },
      [](mcp::Server& server, const ToolGateways& g, const capabilityauth::Principal& p) {
        capabilitymcp::RegisterProjects(server, g.projects, p);
      },
      [](mcp::Server& server, const ToolGateways& g, const capabilityauth::Principal& p) {
        capabilitymcp::RegisterResources(server, g.resources, p);
      },
      [](mcp::Server& server, const ToolGateways& g, const capabilityauth::Principal& p) {
        capabilitymcp::RegisterResourceUploads(server, g.uploads, p);
      },
      // The guide with the public configuration (no overrides, Plom switches off) and the card.
      [](mcp::Server& server, const ToolGateways&, const capabilityauth::Principal&) {
        Status st = capabilitymcp::RegisterGuidance(server, capabilitymcp::guidanceConfig{},
                                                    guideInputSchema(), true);
        if (!st) capabilitymcp::RegistrationFailed("zelnor_guide", st.error());
      },
      // The task tools with the task card, as the public catalogue registers them.
      [](mcp::Server& server, const ToolGateways& g, const capabilityauth::Principal& p) {
        auto input = capabilitymcp::TaskStartSchema();
        if (!input) capabilitymcp::RegistrationFailed("zelnor_task_start", input.error());
        auto out = capabilitymcp::DeriveTaskOutputSchemas();
        if (!out) capabilitymcp::RegistrationFailed("zelnor_task_result", out.error());
        capabilitymcp::RegisterTasks(server, g.tasks, p, out->result, out->plomResult, out->task,
                                     *input, true);
      },
      // The generation tools with their full input schemas and the card.
      [](mcp::Server& server, const ToolGateways& g, const capabilityauth::Principal& p) {
        auto schemas = capabilitymcp::GenerationInputSchemas();
        if (!schemas) capabilitymcp::RegistrationFailed("zelnor_generation_*", schemas.error());
        auto view = capabilitymcp::InlineObjectSchema<capabilitygeneration::View>();
        if (!view) capabilitymcp::RegistrationFailed("zelnor_generation_*", view.error());
        capabilitymcp::RegisterGeneration(server, g.generation, p, *schemas, *view, true);
      },
  };
}

std::unique_ptr<mcp::Server> BuildToolServer(const ToolGateways& gateways,
                                             const capabilityauth::Principal& principal,
                                             const std::vector<ToolGroup>& groups,
                                             const std::vector<mcp::Middleware>& middleware) {
  // The tool set is fixed once the groups have run, so the server does not announce list changes.
  auto server =
      std::make_unique<mcp::Server>(mcp::Implementation{"zelnor-mcp", "image-mvp.v0.1", ""},
                                    mcp::ServerOptions{.tools_list_changed = false});
  // Groups go first because a group may add middleware of its own, as the canvas one does.
  // Middleware added later wraps what is already there, so the caller's runs ahead of it.
  for (const ToolGroup& group : groups) group(*server, gateways, principal);
  for (const mcp::Middleware& m : middleware) server->AddMiddleware(m);
  return server;
}

mcp::Middleware ServiceSchemaMiddleware(capabilitymcp::ToolMetadataMap metadata) {
  auto generation = capabilitymcp::GenerationInputSchemas();
  if (!generation) capabilitymcp::RegistrationFailed("input schemas", generation.error());
  auto canvas = capabilitymcp::CanvasInputSchemas();
  if (!canvas) capabilitymcp::RegistrationFailed("input schemas", canvas.error());
  capabilitymcp::InputSchemas trusted = std::move(*generation);
  // On a name present in both maps the canvas schema replaces the generation one.
  for (auto& [name, schema] : *canvas) trusted.insert_or_assign(name, schema);
  return capabilitymcp::InputSchemaMiddleware(std::move(metadata), true, {std::move(trusted)});
}

Result<std::unique_ptr<InMemorySession>> InMemorySession::Open(mcp::Server& server) {
  // Plain new is used because the constructor is private and std::make_unique could not reach it.
  std::unique_ptr<InMemorySession> session(new InMemorySession());
  auto [client_end, server_end] = mcp::NewInMemoryTransports();
  session->server_end_ = std::move(server_end);
  mcp::Transport* transport = session->server_end_.get();
  // The server is already running when the client connects, so the connection has a peer to answer
  // it. The thread holds the server by reference: the caller must keep it alive until the session
  // is destroyed.
  session->serving_ =
      std::thread([&server, transport] { (void)server.Run(Context::Background(), *transport); });
  auto client =
      mcp::Client::Connect(Context::Background(), mcp::NewStreamConnection(std::move(client_end)));
  // Returning here destroys the half-built session; its destructor skips the null client, closes
  // the server end and joins the thread.
  if (!client) return Fail(client.error());
  session->client_ = std::move(*client);
  return session;
}

// The order is what lets the join finish: the client leaves first, then closing the server end
// lets Run return. Destroying a thread that is still joinable would terminate the process.
InMemorySession::~InMemorySession() {
  if (client_ != nullptr) (void)client_->Close(Context::Background());
  client_.reset();
  if (server_end_ != nullptr) server_end_->Close();
  if (serving_.joinable()) serving_.join();
}

ToolHost::ToolHost(Options options)
    : options_(std::move(options)),
      front_(mcp::Implementation{"zelnor-mcp", "image-mvp.v0.1", ""},
             mcp::ServerOptions{.tools_list_changed = false, .advertise_tools = true}) {
  // The canvas double is held by shared pointer, so this setting is also seen through any other
  // copy of the gateways the caller kept.
  options_.gateways.canvas->offer_embed_sessions = options_.embed_issuer;
  // Methods other than tools/list and tools/call, such as initialize, stay with the front server,
  // which has no tools itself and merely advertises them.
  front_.AddMiddleware([this](mcp::MethodHandler next) -> mcp::MethodHandler {
    return
        [this, next](const Context& ctx, const mcp::ServerRequest& request) -> Result<std::string> {
          if (request.method != mcp::kMethodToolsList && request.method != mcp::kMethodToolsCall) {
            return next(ctx, request);
          }
          // A session that has not finished its handshake is left to the front server, so no tool
          // server is built for it.
          if (request.session != nullptr && !request.session->initialized())
            return next(ctx, request);
          auto server = ServerFor(ctx, request);
          if (!server) return Fail(server.error());
          // The session belongs to the front server, and the per-session server took no part in
          // its handshake. A copy without the session is handed over, leaving the original request
          // untouched.
          mcp::ServerRequest inner = request;
          inner.session = nullptr;
          return (*server)->Handle(ctx, inner);
        };
  });
}

ToolHost::~ToolHost() { Stop(); }

Result<std::shared_ptr<mcp::Server>> ToolHost::ServerFor(const Context& ctx,
                                                         const mcp::ServerRequest& request) {
  std::string session = request.session != nullptr ? request.session->id() : "";
  {
    // The lock covers just the lookup; authenticating and building below run without it, so a slow
    // build does not hold up other sessions.
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it != sessions_.end()) return it->second;
  }
  // Without HTTP headers the credential list stays empty and the context unchanged, and the auth
  // service decides on that.
  std::vector<std::string> authorization;
  Context selected = ctx;
  if (request.http_headers != nullptr) {
    authorization = request.http_headers->Values("Authorization");
    selected = capabilityauth::WithWorkspaceSelection(
        ctx, request.http_headers->Get("X-Zelnor-Workspace-Id"));
  }
  auto principal = options_.auth->Authenticate(selected, authorization);
  if (!principal) {
    return Fail(mcp::MakeRpcError(mcp::kInvalidRequest, "unauthenticated"));
  }
  std::shared_ptr<mcp::Server> server =
      BuildToolServer(options_.gateways, *principal, options_.groups, options_.middleware);
  std::lock_guard lock(mu_);
  // Two first requests of one session may both miss the lookup and both build a server. emplace
  // keeps the one stored first, and returning it->second rather than the local server gives both
  // callers that same one.
  auto [it, inserted] = sessions_.emplace(session, server);
  return it->second;
}

Status ToolHost::Start() {
  mcp::HttpServerOptions o;
  // Runs ahead of the MCP handling and uses the principal just to accept or refuse. ServerFor
  // authenticates again on a session's first tool request, because it needs the principal itself.
  o.authorize = [this](const std::string&, const http::Headers& headers) {
    mcp::HttpRejection rejection;
    Context selected = capabilityauth::WithWorkspaceSelection(Context::Background(),
                                                              headers.Get("X-Zelnor-Workspace-Id"));
    auto principal = options_.auth->Authenticate(selected, headers.Values("Authorization"));
    if (!principal) {
      // The count is written on the serving side and read by refused() from the test's thread,
      // hence the lock.
      std::lock_guard lock(mu_);
      ++refused_;
      rejection.status = 401;
      rejection.headers.Set("WWW-Authenticate", R"(Bearer error="invalid_token")");
      rejection.body = R"({"error":"invalid_token"})";
    }
    return rejection;
  };
  http_ = std::make_unique<mcp::HttpServer>(front_, std::move(o));
  // Port 0 lets the system choose a free port. Listening before the thread starts means that a
  // failure is returned to the caller, and that url() is known once Start returns.
  auto port = http_->Listen("127.0.0.1", 0);
  if (!port) return Fail(port.error());
  serving_ = std::thread([this] { (void)http_->Serve(Context::Background()); });
  return Ok();
}

// Shutdown comes first so that Serve returns and the join can end. The destructor calls this too:
// on a host that was not started both checks skip, and after an earlier Stop the thread is no
// longer joinable.
void ToolHost::Stop() {
  if (http_ != nullptr) http_->Shutdown();
  if (serving_.joinable()) serving_.join();
}

std::string ToolHost::url() const { return http_ != nullptr ? http_->url() : ""; }

int ToolHost::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace zelnor::testsupport
