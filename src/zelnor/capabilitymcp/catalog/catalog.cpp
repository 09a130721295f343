/*
 * Builds the list of public tools by running an MCP server inside the process and asking it as a
 * client would, so the list comes from the real registrations. The schemas are built first, and a
 * failure there ends the call before a server or thread exists. The server then gets its tool
 * groups over a stub whose operations answer ErrUnavailable, since listing tools does not call
 * them. A client pages through the list over an in-memory transport, and a teardown object closes
 * both ends and joins the server thread on return.
 */
#include "zelnor/capabilitymcp/catalog/catalog.h"

#include <thread>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/catalog/catalog_internal.h"
#include "zelnor/capabilitymcp/guidance/guidance.h"
#include "zelnor/capabilitymcp/inputschemas/canvas.h"
#include "zelnor/capabilitymcp/inputschemas/generation.h"
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware.h"
#include "zelnor/capabilitymcp/tools/canvas.h"
#include "zelnor/capabilitymcp/tools/generation.h"
#include "zelnor/capabilitymcp/tools/projects.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/capabilitymcp/tools/tasks.h"
#include "zelnor/mcp/server.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::capabilitymcp {

// The input schema of zelnor_guide as the catalogue gives it: one required topic of five.
Result<json::Schema> guideInputSchema();

namespace {

constexpr std::string_view kCatalogGuideSchemaText =
    R"({"additionalProperties":false,"properties":{"topic":{"enum":["projects","resources","tasks","generation","canvas"],"type":"string"}},"required":["topic"],"type":"object"})";

// The property names must match those in UpdatePreferenceRequest::JsonRecord: further properties
// are not allowed, so a field added only to the record would be refused by this schema.
// ApplyUpdatePreference has no branch for "upgrade", so that action cannot simply be passed on to
// it.
constexpr std::string_view kCatalogUpdatePreferenceSchemaText =
    R"({"additionalProperties":false,"properties":{"action":{"enum":["status","snooze","never","disable","enable","auto_upgrade","upgrade"],"type":"string"},"enabled":{"type":"boolean"},"version":{"maxLength":80,"type":"string"}},"required":["action"],"type":"object"})";

constexpr std::string_view kCatalogUpdatePreferenceDescription =
    "Check or update Zelnor Plugin/CLI upgrade reminder preferences (status, snooze, never, "
    "enable, auto_upgrade, or upgrade).";

// The schemas every catalogue needs, built before any server is made.
struct catalogSchemas {
  // This schema and the next are kept as text because that is the form in which the registration
  // takes them.
  std::string guide;              // JSON text
  std::string updatePreference;   // JSON text
  json::Schema taskStart;         // full input schema of zelnor_task_start
  taskOutputSchemas taskOutputs;  // output schemas of the task tools
  // Used twice, by the registration of the generation and canvas tools and by the input
  // middleware, so both work from the same schemas.
  InputSchemas publicSchemas;     // generation and canvas full input schemas, by tool name
  json::Schema generationView;    // output schema of the generation tools
};

// Stops at the first schema that cannot be built and returns its error, so a caller gets either
// the full set or none.
Result<catalogSchemas> catalogBuildSchemas() {
  catalogSchemas out;
  auto guide = guideInputSchema();
  if (!guide) return Fail(guide.error());
  out.guide = SchemaText(guide->document());
  auto preference = updatePreferenceSchema();
  if (!preference) return Fail(preference.error());
  out.updatePreference = SchemaText(preference->document());
  auto start = TaskStartSchema();
  // The prefix tells which schema failed; the other errors are passed on as they are.
  if (!start) return Fail(Errorf("task input schema: %w", start.error()));
  out.taskStart = std::move(*start);
  auto outputs = DeriveTaskOutputSchemas();
  if (!outputs) return Fail(outputs.error());
  out.taskOutputs = std::move(*outputs);
  auto generation = GenerationInputSchemas();
  if (!generation) return Fail(generation.error());
  auto view = InlineObjectSchema<capabilitygeneration::View>();
  if (!view) return Fail(view.error());
  out.generationView = std::move(*view);
  auto canvas = CanvasInputSchemas();
  if (!canvas) return Fail(canvas.error());
  out.publicSchemas = std::move(*generation);
  // Merged into the generation schemas, which must already be in place. If both sets held the same
  // tool name, the canvas schema would win.
  for (auto& [name, schema] : *canvas) out.publicSchemas.insert_or_assign(name, schema);
  return out;
}

// The server with every tool group for the empty principal over the stub, and the middleware.
std::unique_ptr<mcp::Server> catalogBuildServer(const catalogSchemas& schemas) {
  // No list changes are advertised: the tools are all added here, before the server runs.
  auto server = std::make_unique<mcp::Server>(
      mcp::Implementation{"zelnor-mcp", "image-mvp.v0.1", ""},
      mcp::ServerOptions{.tools_list_changed = false, .advertise_tools = true});
  auto stub = std::make_shared<offlineCatalogStub>();
  // Default-built, with no identity filled in. The stub's operations ignore the principal, so it
  // cannot affect their answers.
  const capabilityauth::Principal principal;
  // Registration errors go to RegistrationFailed together with the tool name, because this
  // function has no error result of its own.
  Status guide = RegisterGuidance(*server, guidanceConfig{}, schemas.guide, true);
  if (!guide) RegistrationFailed(toolnames::kGuide, guide.error());
  RegisterProjects(*server, stub, principal);
  RegisterResources(*server, stub, principal);
  RegisterResourceUploads(*server, stub, principal);
  RegisterTasks(*server, stub, principal, schemas.taskOutputs.result,
                schemas.taskOutputs.plomResult, schemas.taskOutputs.task, schemas.taskStart, true);
  RegisterGeneration(*server, stub, principal, schemas.publicSchemas, schemas.generationView, true);
  RegisterCanvas(*server, stub, principal, schemas.publicSchemas);

  // This tool is put together by hand instead of by a group function. Its name, description and
  // schema are what the list needs; its handler, like the stub, only answers ErrUnavailable.
  mcp::Tool preference;
  preference.name = std::string(toolnames::kPluginUpdatePreference);
  preference.description = std::string(kCatalogUpdatePreferenceDescription);
  preference.input_schema = schemas.updatePreference;
  Status added = server->AddTool(
      preference, [](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
        return Fail(capabilityauth::ErrUnavailable);
      });
  if (!added) RegistrationFailed(toolnames::kPluginUpdatePreference, added.error());

  // Added last, so it runs first: ahead of the embed-session middleware of the canvas tools.
  server->AddMiddleware(InputSchemaMiddleware({}, true, {schemas.publicSchemas}));
  return server;
}

}  // namespace

// Built on the first call and never deleted, so the reference stays valid even while other static
// objects are destroyed at exit. C++ makes the initialization of a local static safe between
// threads. Action is written even when empty, as the schema requires it; the other two fields are
// optional there.
const json::Record<UpdatePreferenceRequest>& UpdatePreferenceRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<UpdatePreferenceRequest>("UpdatePreferenceRequest")
                    .Field("action", &UpdatePreferenceRequest::Action)
                    .Field("version", &UpdatePreferenceRequest::Version, json::kOmitEmpty)
                    .Field("enabled", &UpdatePreferenceRequest::Enabled, json::kOmitEmpty));
  return r;
}

Result<json::Schema> updatePreferenceSchema() {
  return InputSchema(kCatalogUpdatePreferenceSchemaText);
}

// Stays outside the unnamed namespace to match the declaration near the top, through which
// catalogBuildSchemas calls it. Inside that namespace it would be a separate function, and the
// declared one would have no definition.
Result<json::Schema> guideInputSchema() { return InputSchema(kCatalogGuideSchemaText); }

// Supplies the real client connect. The work sits in detail::defaultPublicTools, which takes the
// connect step as a parameter, so a caller can put another one in its place, for example one that
// fails. Nothing is cached here: each call builds the schemas, server and thread anew.
Result<std::vector<mcp::Tool>> DefaultPublicTools() {
  return detail::defaultPublicTools([](const Context& ctx,
                                       std::unique_ptr<mcp::ClientConnection> connection,
                                       mcp::ClientOptions options) {
    return mcp::Client::Connect(ctx, std::move(connection), std::move(options));
  });
}

Result<std::vector<mcp::Tool>> detail::defaultPublicTools(const catalogConnect& connect) {
  // Done before the thread starts, so this early return has nothing to close or join.
  auto schemas = catalogBuildSchemas();
  if (!schemas) return Fail(schemas.error());
  std::unique_ptr<mcp::Server> server = catalogBuildServer(*schemas);

  auto [client_end, server_end] = mcp::NewInMemoryTransports();
  // The thread writes to this variable and uses the server by reference. Both are declared ahead
  // of the teardown object, and locals are destroyed in reverse order, so they outlive the thread.
  Status served;
  // The server's run ends when its transport closes; the thread is joined before this function
  // returns, on every path.
  std::thread serving([&server, &served, transport = server_end.get()] {
    served = server->Run(Context::Background(), *transport);
  });
  // Null until the connection succeeds. The teardown object holds a reference to it, so it sees
  // the client assigned later.
  std::unique_ptr<mcp::Client> client;
  // Runs on each return below. Without the join, an early return would destroy a thread that is
  // still joinable, which ends the program through std::terminate.
  struct catalogTeardown {
    std::unique_ptr<mcp::Client>& client;
    mcp::Transport& server_end;
    std::thread& serving;
    ~catalogTeardown() {
      // A destructor has no way to return an error, so the result is dropped on purpose.
      if (client != nullptr) (void)client->Close(Context::Background());
      // Must come before the join: the server's run ends when its transport closes, so joining
      // first could wait forever.
      server_end.Close();
      if (serving.joinable()) serving.join();
    }
  } teardown{client, *server_end, serving};

  mcp::ClientOptions options;
  options.info = mcp::Implementation{"zelnor-catalog-builder", "1", ""};
  // The client's end moves into the connection, while the server's end stays here for the
  // teardown.
  auto connected = connect(Context::Background(), mcp::NewStreamConnection(std::move(client_end)),
                           std::move(options));
  // The client is still null here, so the teardown only closes the server's end and joins the
  // thread.
  if (!connected) return Fail(connected.error());
  client = std::move(*connected);

  std::vector<mcp::Tool> tools;
  std::string cursor;
  // The first request sends an empty cursor, and an empty next cursor ends the loop. With two
  // pages, the first answer's cursor is sent back and the second answer has none, so two requests
  // are made. The page limit keeps a cursor that never runs out from looping forever; on reaching
  // it, the tools read so far are returned without an error.
  for (int page = 0; page < kCatalogMaxPages; ++page) {
    auto listed = client->ListTools(Context::Background(), cursor);
    // A failure on a later page drops the pages already read: the caller gets an error, not a
    // partial list.
    if (!listed) return Fail(listed.error());
    for (mcp::Tool& tool : listed->tools) tools.push_back(std::move(tool));
    if (listed->next_cursor.empty()) break;
    cursor = listed->next_cursor;
  }
  return tools;
}

// ---- the offline stub: every operation is unavailable

#define ZELNOR_CATALOG_UNAVAILABLE(Out, Method, In)                                                \
  zelnor::Result<Out> offlineCatalogStub::Method(const Context&, const capabilityauth::Principal&, \
                                                 const In&) {                                      \
    return Fail(capabilityauth::ErrUnavailable);                                                   \
  }

// Each use defines one member of offlineCatalogStub from its result type, name and request type;
// this one makes CreateProject return a failed Result<Project> without looking at its arguments.
// An operation declared in the class and called needs its own definition, or the program does not
// link. A type containing a comma would need an alias, because the preprocessor would split it
// into two arguments.
ZELNOR_CATALOG_UNAVAILABLE(capabilityprojects::Project, CreateProject,
                           capabilityprojects::CreateRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityprojects::DeleteResult, DeleteProject,
                           capabilityprojects::DeleteRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityprojects::Project, GetProject, capabilityprojects::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityprojects::Page, ListProjects, capabilityprojects::ListRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityprojects::Project, UpdateProject,
                           capabilityprojects::UpdateRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityresources::Download, DownloadResource,
                           capabilityresources::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityresources::Resource, GetResource,
                           capabilityresources::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityresources::Page, ListResources,
                           capabilityresources::ListRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityresources::Upload, BeginUpload,
                           capabilityresources::UploadRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilityresources::Resource, CompleteUpload,
                           capabilityresources::UploadComplete)
ZELNOR_CATALOG_UNAVAILABLE(capabilitytasks::CanvasView, GetTaskCanvasView,
                           capabilitytasks::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitytasks::Task, GetTaskProgress, capabilitytasks::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitytasks::Result, GetTaskResult, capabilitytasks::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitytasks::RespondReceipt, RespondTask,
                           capabilitytasks::RespondRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitytasks::Task, StartTask, capabilitytasks::StartRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitygeneration::View, Cancel, capabilitygeneration::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitygeneration::View, Get, capabilitygeneration::GetRequest)
ZELNOR_CATALOG_UNAVAILABLE(json::RawJSON, ListModels, capabilitygeneration::ModelsRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitygeneration::Quote, Quote, capabilitygeneration::QuoteRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitygeneration::View, Respond,
                           capabilitygeneration::RespondRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitygeneration::View, StartAudio,
                           capabilitygeneration::AudioRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitygeneration::View, StartImage,
                           capabilitygeneration::ImageRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitygeneration::View, StartVideo,
                           capabilitygeneration::VideoRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitycanvas::RunResult, CancelRun, capabilitycanvas::CancelRequest)
ZELNOR_CATALOG_UNAVAILABLE(json::RawJSON, Commit, capabilitycanvas::CommitRequest)
ZELNOR_CATALOG_UNAVAILABLE(json::RawJSON, Read, capabilitycanvas::ReadRequest)
ZELNOR_CATALOG_UNAVAILABLE(capabilitycanvas::RunResult, Run, capabilitycanvas::RunRequest)
ZELNOR_CATALOG_UNAVAILABLE(json::RawJSON, TimelineCommit, capabilitycanvas::TimelineCommitRequest)
ZELNOR_CATALOG_UNAVAILABLE(json::RawJSON, TimelineRead, capabilitycanvas::TimelineReadRequest)

#undef ZELNOR_CATALOG_UNAVAILABLE

}  // namespace zelnor::capabilitymcp
