/*
 * Checks the typed tool calls from both ends. The first test runs a table of cases through a real
 * client session against a fake service, once with a successful answer and once with a failure,
 * comparing tool name, argument text and decoded record. It then compares the set of tools used
 * with the catalogue, so the table must grow along with it. The second test replaces the session
 * with a small recording carrier, to look at decoding on its own without a service.
 */
#include "zelnor/capabilitymcp/client/tools.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/client/session.h"

namespace zelnor::capabilitymcp::client {
namespace {

namespace projects = capabilityprojects;
namespace resources = capabilityresources;
namespace tasks = capabilitytasks;
namespace catalog = capabilitycatalog;
namespace assets = capabilityassets;
using capabilityimage::Failure;

// One typed method: the tool it must call (spelled out here, independently of the catalogue), the
// arguments it must send, the record the fake answers with, and the call, which reports whether the
// decoded record equals that record.
struct TypedCase {
  // Only a label for the failure trace. It need not be a bare method name: one entry reads
  // "TaskResult of a Plom caller".
  std::string method;
  std::string tool;
  // Compared as exact text, so key order and omitted fields count, not just the JSON meaning.
  std::string arguments;
  // The encoded sample record; it is installed as the service's answer and printed if the decoded
  // record differs.
  std::string answer;
  // Returns Result<bool> so that cases with different record types fit in one vector: an error
  // means the call failed, false means it succeeded with a different record.
  std::function<Result<bool>(Tools&, const Context&)> run;
};

// T has to be spelled out at each use, because a lambda cannot be matched against
// std::function<Result<T>(...)> to deduce it. It also needs a JSON record and operator==.
template <class T>
TypedCase Case(std::string method, std::string tool, std::string arguments, const T& sample,
               std::function<Result<T>(Tools&, const Context&)> call) {
  // The answer is made by encoding the sample, so the case is a round trip: a field lost in
  // encoding or decoding is noticed only if the sample gives it a value other than its default.
  // The sample and the call are captured by copy because they are used long after this function
  // returns.
  return {std::move(method), std::move(tool), std::move(arguments), json::Marshal(sample).value(),
          [sample, call](Tools& tools, const Context& ctx) -> Result<bool> {
            Result<T> got = call(tools, ctx);
            if (!got) return Fail(got.error());
            return *got == sample;
          }};
}

// Uses the same encoder as the typed calls, so these expectations show that a request is passed on
// unchanged, not that its keys are spelled correctly. CreateProject and Project write their JSON
// out by hand, since their input types are private to tools.cpp.
template <class R>
std::string Args(const R& request) {
  return json::Marshal(request).value();
}

// Holds 24 cases for 23 methods: TaskResult appears twice, with and without a delivery assessment.
// GetProject and Project share a tool, so the table covers 22 distinct tools.
std::vector<TypedCase> Cases() {
  const projects::Project project{.ProjectID = "p1", .WorkspaceID = "w1", .Title = "T"};
  const resources::Resource resource{.ProjectID = "p1", .ResourceID = "r1", .VersionID = "v1"};
  const tasks::Task task{.TaskID = "t1", .Status = "running"};
  const catalog::Asset asset{.ResourceID = "r1", .VersionID = "v1", .Name = "A"};
  // Filled by member name inside a lambda that is called at once, so the record can still be
  // const.
  const assets::Asset library_asset = [] {
    assets::Asset a;
    a.ResourceID = "r1";
    a.VersionID = "v1";
    return a;
  }();
  // Requests written without member names depend on the declaration order of the record. In {"p1",
  // "r1", "v1"}, for example, reordering string members would still compile but put the values
  // under other keys.
  const projects::GetRequest get_project{"p1"};
  const projects::ListRequest list_projects{.Page = 2, .PageSize = 5, .Keyword = "k"};
  const projects::UpdateRequest update_project{"p1", "New"};
  const projects::DeleteRequest delete_project{"p1", true};
  // Serves both GetResource and DownloadResource, which are told apart by tool name and answer
  // type.
  const resources::GetRequest get_resource{"p1", "r1", "v1"};
  const resources::ListRequest list_resources{.ProjectID = "p1", .Limit = 3};
  const resources::UploadRequest begin_resource = [] {
    resources::UploadRequest r;
    r.ProjectID = "p1";
    r.ClientRequestID = "req-1";
    r.Filename = "a.png";
    r.SizeBytes = 4;
    return r;
  }();
  const resources::UploadComplete complete_resource{"p1", "u1"};
  const tasks::StartRequest start_task{.RequestID = "req-1", .Query = "draw"};
  // Shared by TaskProgress and both TaskResult cases.
  const tasks::GetRequest get_task{"t1"};
  const tasks::RespondRequest respond{.TaskID = "t1", .ActionID = "a1"};
  const catalog::AssetRequest asset_request{"r1", "v1"};
  const catalog::ListRequest list_assets{.LibraryOnly = true, .Limit = 7};
  // One value for create, update and delete, so those three cases differ only in the tool they
  // expect.
  const assets::Mutation mutation{"r1", "v1", "Name"};
  const assets::UploadRequest begin_asset = [] {
    assets::UploadRequest r;
    r.ClientRequestID = "req-2";
    r.Filename = "b.png";
    r.SizeBytes = 9;
    return r;
  }();
  const assets::UploadComplete complete_asset{"u2"};

  // The lambdas that use a request capture it by copy with [=]. The requests are locals of this
  // function and the cases run after it has returned, so capturing by reference would leave them
  // dangling.
  return {
      Case<projects::Project>(
          "GetProject", "zelnor_project_get", Args(get_project), project,
          [=](Tools& t, const Context& c) { return t.GetProject(c, get_project); }),
      Case<projects::Page>(
          "ListProjects", "zelnor_projects_list", Args(list_projects),
          projects::Page{.Items = std::vector{project}, .PageNumber = 2, .Total = 1},
          [=](Tools& t, const Context& c) { return t.ListProjects(c, list_projects); }),
      Case<projects::Project>(
          "CreateProject", "zelnor_project_create", R"({"title":"T"})", project,
          [](Tools& t, const Context& c) { return t.CreateProject(c, "T", ""); }),
      Case<projects::Project>(
          "UpdateProject", "zelnor_project_update", Args(update_project), project,
          [=](Tools& t, const Context& c) { return t.UpdateProject(c, update_project); }),
      Case<projects::DeleteResult>(
          "DeleteProject", "zelnor_project_delete", Args(delete_project),
          projects::DeleteResult{.ProjectID = "p1", .SoftDeleted = true},
          [=](Tools& t, const Context& c) { return t.DeleteProject(c, delete_project); }),
      Case<resources::Resource>(
          "GetResource", "zelnor_resource_get", Args(get_resource), resource,
          [=](Tools& t, const Context& c) { return t.GetResource(c, get_resource); }),
      Case<resources::Page>(
          "ListResources", "zelnor_resources_list", Args(list_resources),
          resources::Page{.Items = std::vector{resource}, .NextCursor = "c2", .Total = 1},
          [=](Tools& t, const Context& c) { return t.ListResources(c, list_resources); }),
      Case<resources::Download>(
          "DownloadResource", "zelnor_resource_download", Args(get_resource),
          resources::Download{
              .Base = resource, .URL = "https://cdn.example/x", .MimeType = "image/png"},
          [=](Tools& t, const Context& c) { return t.DownloadResource(c, get_resource); }),
      Case<resources::Upload>(
          "BeginResourceUpload", "zelnor_resource_upload_begin", Args(begin_resource),
          resources::Upload{.UploadID = "u1",
                            .UploadURL = "https://up.example/u1",
                            .UploadMethod = "PUT",
                            .UploadHeaders = {{"Content-Type", "image/png"}}},
          [=](Tools& t, const Context& c) { return t.BeginResourceUpload(c, begin_resource); }),
      Case<resources::Resource>("CompleteResourceUpload", "zelnor_resource_upload_complete",
                                Args(complete_resource), resource,
                                [=](Tools& t, const Context& c) {
                                  return t.CompleteResourceUpload(c, complete_resource);
                                }),
      Case<tasks::Task>("StartTask", "zelnor_task_start", Args(start_task), task,
                        [=](Tools& t, const Context& c) { return t.StartTask(c, start_task); }),
      Case<tasks::Task>("TaskProgress", "zelnor_task_progress", Args(get_task), task,
                        [=](Tools& t, const Context& c) { return t.TaskProgress(c, get_task); }),
      Case<TaskResultAnswer>(
          "TaskResult", "zelnor_task_result", Args(get_task),
          TaskResultAnswer{.Result = tasks::Result{.Task = task, .DownloadStatus = "ready"}},
          [=](Tools& t, const Context& c) { return t.TaskResult(c, get_task); }),
      Case<TaskResultAnswer>(
          "TaskResult of a Plom caller", "zelnor_task_result", Args(get_task),
          TaskResultAnswer{.Result = tasks::Result{.Task = task, .DownloadStatus = "ready"},
                           .DeliveryAssessment = {R"({"status":"ready","terminal_node_count":1})"}},
          [=](Tools& t, const Context& c) { return t.TaskResult(c, get_task); }),
      Case<tasks::RespondReceipt>(
          "RespondTask", "zelnor_task_respond", Args(respond),
          tasks::RespondReceipt{.TaskID = "t1", .ActionID = "a1", .DecisionsSaved = 2},
          [=](Tools& t, const Context& c) { return t.RespondTask(c, respond); }),
      Case<catalog::Project>("Project", "zelnor_project_get", "{}",
                             catalog::Project{.ProjectID = "p1", .Name = "N"},
                             [](Tools& t, const Context& c) { return t.Project(c); }),
      Case<catalog::Asset>("Asset", "zelnor_asset_get", Args(asset_request), asset,
                           [=](Tools& t, const Context& c) { return t.Asset(c, asset_request); }),
      Case<catalog::AssetPage>(
          "Assets", "zelnor_assets_list", Args(list_assets),
          catalog::AssetPage{.Items = std::vector{asset}, .NextCursor = "c3"},
          [=](Tools& t, const Context& c) { return t.Assets(c, list_assets); }),
      Case<catalog::Download>(
          "Download", "zelnor_asset_download", Args(asset_request),
          catalog::Download{.Asset = asset, .URL = "https://cdn.example/a"},
          [=](Tools& t, const Context& c) { return t.Download(c, asset_request); }),
      Case<assets::Asset>("CreateAsset", "zelnor_asset_create", Args(mutation), library_asset,
                          [=](Tools& t, const Context& c) { return t.CreateAsset(c, mutation); }),
      Case<assets::Asset>("UpdateAsset", "zelnor_asset_update", Args(mutation), library_asset,
                          [=](Tools& t, const Context& c) { return t.UpdateAsset(c, mutation); }),
      Case<assets::Asset>("DeleteAsset", "zelnor_asset_delete", Args(mutation), library_asset,
                          [=](Tools& t, const Context& c) { return t.DeleteAsset(c, mutation); }),
      Case<assets::Upload>(
          "BeginUpload", "zelnor_asset_upload_begin", Args(begin_asset),
          assets::Upload{.Completed = library_asset, .UploadID = "u2"},
          [=](Tools& t, const Context& c) { return t.BeginUpload(c, begin_asset); }),
      Case<assets::Asset>(
          "CompleteUpload", "zelnor_asset_upload_complete", Args(complete_asset), library_asset,
          [=](Tools& t, const Context& c) { return t.CompleteUpload(c, complete_asset); }),
  };
}

// One service and one session serve the whole table, so each round has to reset what the previous
// one left behind. A failed ASSERT leaves the whole test, not just the current case, and the
// remaining cases do not run.
TEST(TypedCallsTest, EveryMethodCallsItsToolAndDecodesItsAnswer) {
  auto service = testsupport::FakeService::Start();
  ZELNOR_ASSERT_OK(service);
  const Context ctx = Context::Background();
  auto client = ConnectWithOptions(ctx, (*service)->URL(), "zk-token", {});
  ZELNOR_ASSERT_OK(client);
  // Differs from every sample answer and is reused for each tool, so the second half of a round
  // needs no data of its own.
  const Failure failure{.Code = "NOT_FOUND", .Message = "gone", .RetryAction = "none"};

  std::set<std::string> tools;
  for (const TypedCase& c : Cases()) {
    SCOPED_TRACE(c.method);
    // A set, because two tools occur in two cases each; the comparison after the loop is about
    // distinct names.
    tools.insert(c.tool);
    (*service)->ClearRequests();
    (*service)->SetStructuredResult(c.tool, c.answer);
    // The request log was emptied and the answer set just above, so whatever is recorded now
    // belongs to this case. Setting the answer must also replace a failure left by an earlier
    // case: zelnor_project_get is set to fail in the GetProject round and has to succeed again for
    // Project.
    Result<bool> same = c.run(**client, ctx);
    // Checks that the call succeeded before *same is read; the next line checks that the records
    // are equal.
    ZELNOR_ASSERT_OK(same);
    EXPECT_TRUE(*same) << c.answer;
    // Read before the failing run below, which makes a second call and would break the count of
    // one.
    auto calls = (*service)->ToolCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, c.tool);
    EXPECT_EQ(calls[0].arguments, c.arguments);

    // The tool's error result comes back as its Failure.
    (*service)->SetFailure(c.tool, failure);
    // Runs the same call again with only the service's answer changed, so a difference in outcome
    // comes from the error path.
    Result<bool> failed = c.run(**client, ctx);
    ASSERT_FALSE(failed);
    const Failure* f = failed.error().As<Failure>();
    // Stops here when the error holds no Failure, since the next line dereferences the pointer;
    // the error text is printed to show what came back instead.
    ASSERT_NE(f, nullptr) << failed.error().Text();
    EXPECT_EQ(f->Code, "NOT_FOUND");
  }
  // The catalogue names exactly the tools the typed methods call.
  std::set<std::string> catalogue(toolnames::kClientTools.begin(), toolnames::kClientTools.end());
  // Equality works in both directions: a catalogue tool without a case fails the test, and so does
  // a case whose tool is not in the catalogue.
  EXPECT_EQ(tools, catalogue);
  ZELNOR_EXPECT_OK((*client)->Close(ctx));
}

// A carrier other than the MCP session: the typed calls need nothing but Call.
class RecordingTools : public Tools {
 public:
  // Records the call first, so it is logged even when decoding fails. The decoder must run before
  // this returns, because it writes into a local variable of the call template by reference. Its
  // status becomes the result, with nothing added.
  Status Call(const Context&, std::string_view tool, std::string arguments_json,
              const DecodeStructured& decode) override {
    calls.emplace_back(std::string(tool), std::move(arguments_json));
    return decode(answer);
  }
  // Handed to the decoder on every call until the test assigns another value.
  json::Value answer;
  // Tool name and encoded arguments, in call order; entries pile up over the life of the object.
  std::vector<std::pair<std::string, std::string>> calls;
};

// Feeds the decoder a parsed value directly, so what is seen here comes from the typed call and
// the decoder, not from a session or transport.
TEST(TypedCallsTest, DecodeLenientlyFromTheParsedValue) {
  RecordingTools tools;
  tools.answer = json::Parse(R"({"task_id":"t1","STATUS":"done","unknown":[1,2]})").value();
  auto task = tools.TaskProgress(Context::Background(), {.TaskID = "t1"});
  ZELNOR_ASSERT_OK(task);
  EXPECT_EQ(task->TaskID, "t1");
  EXPECT_EQ(task->Status, "done");  // keys match under case folding; unknown keys are ignored
  // Guards the two index accesses that follow, and shows that one typed call leads to exactly one
  // Call.
  ASSERT_EQ(tools.calls.size(), 1u);
  EXPECT_EQ(tools.calls[0].first, toolnames::kTaskProgress);
  EXPECT_EQ(tools.calls[0].second, R"({"task_id":"t1"})");

  // Leniency covers key case and unknown keys, not types: the number 42 is not turned into the
  // string "42", and the call fails.
  tools.answer = json::Parse(R"({"task_id":42})").value();
  auto wrong = tools.TaskProgress(Context::Background(), {.TaskID = "t1"});
  ASSERT_FALSE(wrong);
  // The full text is compared, which also shows that the call template passes the decoder's
  // message on without a prefix. The message names the record and the key, here Task.task_id.
  EXPECT_EQ(wrong.error().Text(),
            "json: cannot unmarshal number into Go struct field Task.task_id of type string");
}

}  // namespace
}  // namespace zelnor::capabilitymcp::client
