// The stand-in tool host as a process, for the checks that drive it from outside (the public MCP
// SDK, the built command line).
//
//   zelnor_tool_host [--schema-middleware [--patches '{"<tool>":<input schema patch>,...}']]
//
// --schema-middleware installs the service's input-schema middleware (trusted generation and
// canvas schemas, task start rules) on every session's tool server, with the given patches.
//
// Prints one JSON line on standard output once it listens:
//   {"url":"http://127.0.0.1:<port>/mcp","token":"<capability credential>","plom_key":"<Plom
//    personal key>","workspace":"ws-main","embed_token":"<credential of every embedded session>"}
// then answers each line read from standard input: "calls" with {"calls":<gateway calls so far>},
// "starts" with {"starts":[<each task start request the gateway received>]}; it ends when
// standard input closes.
//
// The gateway doubles answer every tool with fixed records, except the project "missing" (the
// gateway answers NOT_FOUND with a text of its own) and the project "broken" (a plain failure
// whose text must never reach a client). A generation read always reports the same running
// generation (one second to the next poll), so repeated reads show the pacing.
// A task start whose query is "busy" finds the project busy (the active task "task-active-1");
// task "task-1" completed with one video and one text output.
#include <iostream>
#include <string>

#include "tests/support/auth/auth_doubles.h"
#include "tests/support/toolhost/tool_host.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/scopes/errors.h"

namespace {

using namespace zelnor;
using capabilityauth::Principal;
namespace projects = capabilityprojects;
namespace resources = capabilityresources;
namespace tasks = capabilitytasks;

// Callers choose the id and title; the workspace and the last field are the same for all sample
// projects.
projects::Project sampleProject(std::string id, std::string title) {
  return projects::Project{std::move(id), "ws-main", std::move(title), "workflow_canvas"};
}

// Just the project id follows the request. The resource and version ids are the ones
// sampleTaskResult puts in its video output, so a client can go from a task result to a resource
// read.
resources::Resource sampleResource(const std::string& project) {
  resources::Resource r;
  r.ProjectID = project;
  r.WorkspaceID = "ws-main";
  r.ResourceID = "res-1";
  r.VersionID = "ver-1";
  r.Name = "photo.png";
  r.MediaType = "image";
  r.Status = "ready";
  return r;
}

// Canvas reads answer a small raw document; embedded sessions are issued for any project, all
// with the credential kCanvasEmbedToken, which the ready line reports as "embed_token".
constexpr char kCanvasEmbedToken[] = "embed-session-credential-5c1e";

// The handlers capture nothing from this function, so they stay valid after it returns.
void scriptCanvas(const testsupport::ToolGateways& g) {
  g.canvas->read.Otherwise(
      [](const Context&, const Principal&, const capabilitycanvas::ReadRequest&) {
        return json::RawJSON{R"({"revision":"rev-1","nodes":[{"id":"n1","type":"Text"}]})"};
      });
  g.canvas->issue_embed_session.Otherwise(
      [](const Context&, const Principal&, const capabilitycanvas::EmbedSessionRequest& in) {
        capabilitycanvas::EmbedSessionResult s;
        // The requested project is echoed back, so a check can tell which one the session was
        // issued for, although the credential is the same for all.
        s.ProjectID = in.ProjectID;
        s.WorkspaceID = "ws-main";
        s.CanvasID = "cv-1";
        s.ThreadID = "th-1";
        s.AccessToken = kCanvasEmbedToken;
        s.ExpiresAt = "2030-01-01T00:00:00Z";
        s.User = {7, "sub-7", "", ""};
        s.Permissions = {true, true, false};
        return s;
      });
}

// Covers canvas, projects, resources and uploads. Tasks and generation have functions of their
// own, which main calls next to this one.
void script(const testsupport::ToolGateways& g) {
  scriptCanvas(g);
  g.projects->get_project.Otherwise(
      [](const Context&, const Principal&,
         const projects::GetRequest& in) -> Result<projects::Project> {
        // Wrapping ErrNotFound with %w keeps the error recognisable as not-found, while kMarker in
        // the text gives a check something to search for in what the client receives.
        if (in.ProjectID == "missing") {
          return Fail(Errorf("%w: project row absent %s", capabilityauth::ErrNotFound,
                             testsupport::kMarker));
        }
        // This error is not wrapped around ErrNotFound, so it stands for an internal failure as
        // opposed to a missing project.
        if (in.ProjectID == "broken") return Fail(testsupport::MarkerError("db down"));
        return sampleProject(in.ProjectID, "Launch film");
      });
  g.projects->list_projects.Otherwise(
      [](const Context&, const Principal&, const projects::ListRequest& in) {
        projects::Page page;
        page.Items = std::vector<projects::Project>{sampleProject("p1", "Launch film"),
                                                    sampleProject("p2", "Teaser")};
        // Page and size are echoed when positive and otherwise default to 1 and 20. A request for
        // page 3 of size 5 is thus answered as page 3, size 5, but with the same two items and a
        // total of 2.
        page.PageNumber = in.Page > 0 ? in.Page : 1;
        page.PageSize = in.PageSize > 0 ? in.PageSize : 20;
        page.Total = 2;
        page.TotalPages = 1;
        return page;
      });
  g.projects->create_project.Otherwise(
      [](const Context&, const Principal&, const projects::CreateRequest& in) {
        return sampleProject("p-new", in.Title);
      });
  g.projects->update_project.Otherwise(
      [](const Context&, const Principal&, const projects::UpdateRequest& in) {
        // An update without a title answers with the title get_project gives, so the project looks
        // unchanged. Nothing is stored: a later read shows "Launch film" even after a rename.
        return sampleProject(in.ProjectID, in.Title.value_or("Launch film"));
      });
  g.projects->delete_project.Otherwise(
      [](const Context&, const Principal&, const projects::DeleteRequest& in) {
        // The confirm flag is echoed, which shows a check what value reached the gateway.
        return projects::DeleteResult{in.ProjectID, in.Confirm};
      });
  g.resources->get_resource.Otherwise(
      [](const Context&, const Principal&, const resources::GetRequest& in) {
        return sampleResource(in.ProjectID);
      });
  g.resources->list_resources.Otherwise(
      [](const Context&, const Principal&, const resources::ListRequest& in) {
        resources::Page page;
        page.Items = std::vector<resources::Resource>{sampleResource(in.ProjectID)};
        page.Total = 1;
        return page;
      });
  g.resources->download_resource.Otherwise(
      [](const Context&, const Principal&, const resources::GetRequest& in) {
        resources::Download d;
        d.Base = sampleResource(in.ProjectID);
        d.URL = "https://objects.zelnor-test.example/res-1";
        d.MimeType = "image/png";
        // 1893456000 seconds after the Unix epoch is 2030-01-01T00:00:00Z, the same instant as the
        // expiry of the embedded session. A fixed time keeps the output identical from run to run.
        d.ExpiresAt = Time::FromUnix(1893456000, 0);
        return d;
      });
  g.uploads->begin_upload.Otherwise(
      [](const Context&, const Principal&, const resources::UploadRequest&) {
        resources::Upload u;
        u.UploadID = "up-1";
        u.UploadURL = "https://objects.zelnor-test.example/up-1";
        u.UploadMethod = "PUT";
        u.ExpiresAt = Time::FromUnix(1893456000, 0);
        return u;
      });
  g.uploads->complete_upload.Otherwise(
      [](const Context&, const Principal&, const resources::UploadComplete& in) {
        return sampleResource(in.ProjectID);
      });
}

// The caller's id is the sole part that varies, so reads of one generation give equal records.
capabilitygeneration::View runningGeneration(std::string id) {
  capabilitygeneration::View v;
  v.GenerationID = std::move(id);
  v.ProjectID = "p1";
  v.NodeID = "n1";
  v.MediaType = "image";
  v.Prompt = "a cat on a sofa";
  v.OutputName = "cat";
  v.Status = "running";
  v.ExecutionStatus = "running";
  v.DeliveryStatus = "pending";
  v.CanvasStatus = "written";
  v.CanvasURL = "https://zelnor-test.example/canvas/p1";
  v.Resolved = json::RawJSON{R"({"model":"m1","aspect_ratio":"1:1"})"};
  v.PollAfterSeconds = 1;
  return v;
}

void scriptGeneration(const testsupport::ToolGateways& g) {
  g.generation->get.Otherwise(
      [](const Context&, const Principal&, const capabilitygeneration::GetRequest& in) {
        return runningGeneration(in.GenerationID);
      });
  g.generation->start_image.Otherwise(
      [](const Context&, const Principal&, const capabilitygeneration::ImageRequest& in) {
        // The id derives from the client's request id: "r1" gives "gen-r1", and a repeated start
        // with "r1" gives the same id again. The get handler above echoes whatever id it is asked
        // for, so the started generation can be read back.
        return runningGeneration("gen-" + in.Common.ClientRequestID);
      });
}

// The two-second poll interval suits a task still under way; sampleTaskResult clears it for a
// finished one.
tasks::Task sampleTask(std::string id, std::string status) {
  tasks::Task t;
  t.TaskID = std::move(id);
  t.ProjectID = "p1";
  t.ConversationID = "conv-1";
  t.Status = std::move(status);
  t.CanvasURL = "https://zelnor-test.example/canvas/p1";
  t.PollAfterSeconds = 2;
  return t;
}

// Leaves the text and the resource list unset; the caller fills in whichever belongs to the kind.
tasks::StructuredOutput sampleOutput(std::string key, std::string kind) {
  tasks::StructuredOutput s;
  s.OutputKey = std::move(key);
  s.Kind = std::move(kind);
  s.Status = "completed";
  return s;
}

tasks::Result sampleTaskResult(const std::string& id) {
  tasks::Result r;
  r.Task = sampleTask(id, "completed");
  // Overrides the two seconds set by sampleTask, since a completed task needs no further poll.
  r.Task.PollAfterSeconds = 0;
  tasks::ResultReceipt receipt;
  receipt.TaskID = id;
  receipt.RootRunID = "run-1";
  receipt.ProjectID = "p1";
  receipt.CapturedAt = Time::FromUnix(1893456000, 0);
  receipt.Results.GraphRevision = "rev-1";
  receipt.Results.DeliveryStatus = "ready";
  tasks::TerminalOutput node;
  node.NodeID = "node-video";
  node.Status = "completed";
  tasks::StructuredOutput video = sampleOutput("video", "resource");
  tasks::OutputRef ref;
  // Repeats the key of the output that holds the reference, so the two have to be changed
  // together.
  ref.OutputKey = "video";
  ref.ResourceID = "res-1";
  ref.VersionID = "ver-1";
  ref.MediaType = "video";
  video.Resources.push_back(ref);
  node.StructuredOutputs.push_back(std::move(video));
  tasks::StructuredOutput text = sampleOutput("summary", "text");
  text.Text = "A short film.";
  // Both outputs hang on one node, so a single result exercises the resource form and the text
  // form.
  node.StructuredOutputs.push_back(std::move(text));
  receipt.Results.Nodes = std::vector<tasks::TerminalOutput>{std::move(node)};
  r.Receipt = std::move(receipt);
  // The result says "ready" yet lists no downloads, so links have to come from download_resource.
  r.Downloads = std::vector<tasks::ResultDownload>{};
  r.DownloadStatus = "ready";
  return r;
}

// The handlers keep no state between calls: a start is answered "queued", a progress read
// "running" and a result read "completed", whatever was asked before. Reads echo the requested id,
// so ids other than "task-1" work as well.
void scriptTasks(const testsupport::ToolGateways& g) {
  g.tasks->start_task.Otherwise(
      [](const Context&, const Principal&, const tasks::StartRequest& in) -> Result<tasks::Task> {
        // The query text selects the failure, so a client can provoke it from outside without
        // touching the doubles.
        if (in.Query == "busy")
          return Fail(tasks::ProjectBusyError{"task-active-1", false}.AsError());
        return sampleTask("task-1", "queued");
      });
  g.tasks->get_task_progress.Otherwise(
      [](const Context&, const Principal&, const tasks::GetRequest& in) {
        return sampleTask(in.TaskID, "running");
      });
  g.tasks->respond_task.Otherwise(
      [](const Context&, const Principal&, const tasks::RespondRequest& in) {
        // The count is taken from the request: three decisions give 3, and an empty list gives 0.
        return tasks::RespondReceipt{in.TaskID, in.ActionID,
                                     static_cast<int64_t>(in.Decisions.size()), 0, true};
      });
  g.tasks->get_task_result.Otherwise(
      [](const Context&, const Principal&, const tasks::GetRequest& in) {
        return sampleTaskResult(in.TaskID);
      });
  g.tasks->get_task_canvas_view.Otherwise(
      [](const Context&, const Principal&, const tasks::GetRequest& in) {
        tasks::CanvasView v;
        v.TaskID = in.TaskID;
        v.ProjectID = "p1";
        v.Status = "completed";
        // Has to agree with the length of the node list below. The node id is the one
        // sampleTaskResult reports, so the view and the result describe the same node.
        v.TotalNodes = 1;
        v.Nodes = std::vector<tasks::CanvasViewNode>{{"node-video", "video", "completed", 1}};
        v.Edges = std::vector<tasks::CanvasViewEdge>{};
        return v;
      });
}

// Adds up the counters of the methods scripted above. A newly scripted method needs a term here
// too, or its calls will be missing from the "calls" answer.
int gatewayCalls(const testsupport::ToolGateways& g) {
  return g.projects->get_project.Calls() + g.projects->list_projects.Calls() +
         g.projects->create_project.Calls() + g.projects->update_project.Calls() +
         g.projects->delete_project.Calls() + g.resources->get_resource.Calls() +
         g.resources->list_resources.Calls() + g.resources->download_resource.Calls() +
         g.uploads->begin_upload.Calls() + g.uploads->complete_upload.Calls() +
         g.tasks->start_task.Calls() + g.tasks->get_task_progress.Calls() +
         g.tasks->get_task_result.Calls() + g.tasks->respond_task.Calls() +
         g.tasks->get_task_canvas_view.Calls() + g.generation->get.Calls() +
         g.generation->start_image.Calls() + g.canvas->read.Calls() +
         g.canvas->issue_embed_session.Calls();
}

// The middleware the flags ask for; false when they cannot be read.
bool middlewareFromFlags(int argc, char** argv, std::vector<mcp::Middleware>* out) {
  // Patches are collected first and turned into middleware after the loop, so the two flags may
  // come in either order.
  bool schema = false;
  capabilitymcp::ToolMetadataMap metadata;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--schema-middleware") {
      schema = true;
    } else if (arg == "--patches" && i + 1 < argc) {
      // ++i consumes the JSON argument, so the loop does not take it for a flag. When --patches
      // comes last with no value, the condition above fails and the else branch refuses it. Text
      // that does not parse, or is not an object, is refused as well.
      auto patches = json::Parse(argv[++i]);
      if (!patches || !patches->IsObject()) return false;
      // Repeated --patches flags add up by tool name, and a later patch for the same tool replaces
      // the earlier one.
      for (const json::Member& m : patches->Members()) metadata[m.key].InputSchemaPatch = m.value;
    } else {
      return false;
    }
  }
  // Patches take effect through the schema middleware, so giving them without it is refused
  // instead of being silently ignored. An empty object adds no entry and passes this check.
  if (!metadata.empty() && !schema) return false;
  if (schema) out->push_back(testsupport::ServiceSchemaMiddleware(std::move(metadata)));
  return true;
}

// Builds the JSON array by hand around the marshalled requests: none gives {"starts":[]}, and two
// are joined by one comma.
std::string startRequests(const testsupport::ToolGateways& g) {
  std::string out = R"({"starts":[)";
  bool first = true;
  for (const tasks::StartRequest& r : g.tasks->start_task.Requests()) {
    if (!first) out += ",";
    first = false;
    // A request that cannot be marshalled becomes null, which keeps the line valid JSON and the
    // number of entries right.
    out += json::Marshal(r).value_or("null");
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<mcp::Middleware> middleware;
  // Unreadable flags end with exit code 2, a failed start with 1, so the calling process can tell
  // them apart.
  if (!middlewareFromFlags(argc, argv, &middleware)) {
    std::cerr << "usage: zelnor_tool_host [--schema-middleware [--patches JSON]]\n";
    return 2;
  }
  // Declared before the host and therefore destroyed after it, so it outlasts the serving thread.
  testsupport::AuthWorld world;
  testsupport::ToolHost host({.auth = world.Build(), .middleware = std::move(middleware)});
  // The doubles get their answers before Start, so the first request over HTTP already finds them
  // in place.
  script(host.gateways());
  scriptTasks(host.gateways());
  scriptGeneration(host.gateways());
  if (Status st = host.Start(); !st.ok()) {
    std::cerr << "tool host: " << st.error().Text() << "\n";
    return 1;
  }
  // Built after Start because the URL contains the port chosen there. Its appearance tells the
  // parent process that connections are accepted.
  json::Value ready = json::Value::Object();
  ready.Append("url", json::Value::String(host.url()));
  ready.Append("token", json::Value::String(world.credential_token));
  ready.Append("plom_key", json::Value::String(world.plom_key));
  ready.Append("workspace", json::Value::String(world.workspace));
  ready.Append("embed_token", json::Value::String(kCanvasEmbedToken));
  // Keys keep the order in which they were appended. std::endl flushes; through a pipe the line
  // could otherwise sit in the buffer while the parent waits for it.
  std::cout << json::Write(ready, {.sort_keys = false}) << std::endl;
  std::string line;
  // Ends when standard input closes, which is how the parent stops the process. Other lines get no
  // answer, so a caller should not wait for one after them.
  while (std::getline(std::cin, line)) {
    if (line == "calls") {
      std::cout << R"({"calls":)" << gatewayCalls(host.gateways()) << "}" << std::endl;
    } else if (line == "starts") {
      std::cout << startRequests(host.gateways()) << std::endl;
    }
  }
  // Joins the serving thread while the host and the auth world are both still alive; the host's
  // destructor calls Stop again.
  host.Stop();
  return 0;
}
