#include "zelnor/capabilitymcp/client/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/session_internal.h"
#include "zelnor/mcp/http_client.h"
#include "zelnor/mcp/jsonrpc.h"

namespace zelnor::capabilitymcp::client {
namespace {

using capabilityimage::Failure;
using testsupport::FakeService;

constexpr std::string_view kToken = "zk-SECRET-7f3a9c1b";

// Every text along the error tree and its diagnostics must be free of the token.
void ExpectNoToken(const Error& err) {
  if (err.IsNil()) return;
  EXPECT_EQ(err.Text().find(kToken), std::string::npos) << err.Text();
  auto diag = ErrorDiagnostics(err);
  auto encoded = json::Marshal(diag.diagnostics);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->find(kToken), std::string::npos) << *encoded;
  for (const Error& cause : err.Causes()) ExpectNoToken(cause);
}

// ---- argument checks ----------------------------------------------------------------------------

struct CheckCase {
  std::string name;
  std::string endpoint;
  std::string token;
  ConnectOptions options;
  std::string want;  // the check's message; empty when the checks pass
};

TEST(ConnectWithOptionsTest, ChecksArgumentsBeforeSending) {
  const std::string ok_http = "http://127.0.0.1:1/mcp";  // nothing listens on port 1
  const std::string token(kToken);
  const std::vector<CheckCase> cases = {
      {"lane of 128", ok_http, token, {.BackendID = std::string(128, 'a')}, ""},
      {"lane of 129", ok_http, token, {.BackendID = std::string(129, 'a')}, "invalid backend lane"},
      {"lane with dot", ok_http, token, {.BackendID = "lane.1"}, "invalid backend lane"},
      {"lane non-ASCII", ok_http, token, {.BackendID = "l\xc3\xa9"}, "invalid backend lane"},
      {"lane checked first",
       "ftp://x",
       "",
       {.Workspace = "a b", .BackendID = "a.b"},
       "invalid backend lane"},
      {"workspace of 255", ok_http, token, {.Workspace = std::string(255, 'w')}, ""},
      {"workspace of 256",
       ok_http,
       token,
       {.Workspace = std::string(256, 'w')},
       "invalid workspace selection"},
      {"workspace with tab", ok_http, token, {.Workspace = "ws\t1"}, "invalid workspace selection"},
      {"client name of 129",
       ok_http,
       token,
       {.ClientName = std::string(129, 'n')},
       "invalid client metadata"},
      {"client version with newline",
       ok_http,
       token,
       {.ClientVersion = "1.0\n"},
       "invalid client metadata"},
      {"query", ok_http + "?x=1", token, {}, "invalid MCP endpoint or credential"},
      {"bare question mark", ok_http + "?", token, {}, ""},
      {"fragment", ok_http + "#top", token, {}, "invalid MCP endpoint or credential"},
      {"user information",
       "http://user@127.0.0.1:1/mcp",
       token,
       {},
       "invalid MCP endpoint or credential"},
      {"empty host", "http:///mcp", token, {}, "invalid MCP endpoint or credential"},
      {"not a URL", "://nothing", token, {}, "invalid MCP endpoint or credential"},
      {"empty token", ok_http, "", {}, "invalid MCP endpoint or credential"},
      {"token with newline", ok_http, token + "\n", {}, "invalid MCP endpoint or credential"},
      {"https anywhere", "https://127.0.0.1:1/mcp", token, {}, ""},
      {"http to 127.0.0.2", "http://127.0.0.2:1/mcp", token, {}, ""},
      {"http to [::1]", "http://[::1]:1/mcp", token, {}, ""},
      {"upper-case scheme", "HTTP://127.0.0.1:1/mcp", token, {}, ""},
      {"http to 10.0.0.1", "http://10.0.0.1/mcp", token, {}, "non-loopback MCP requires HTTPS"},
      {"http to localhost prefix",
       "http://localhost.example:1/mcp",
       token,
       {},
       "non-loopback MCP requires HTTPS"},
      {"http to LOCALHOST", "http://LOCALHOST:1/mcp", token, {}, "non-loopback MCP requires HTTPS"},
      {"other scheme", "ftp://127.0.0.1/mcp", token, {}, "non-loopback MCP requires HTTPS"},
  };
  const std::vector<std::string> messages = {
      "invalid backend lane", "invalid workspace selection", "invalid client metadata",
      "invalid MCP endpoint or credential", "non-loopback MCP requires HTTPS"};
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto client = ConnectWithOptions(ctx, c.endpoint, c.token, c.options);
    cancel();
    ASSERT_FALSE(client);  // nothing listens: passing the checks still fails to connect
    const std::string text = client.error().Text();
    if (c.want.empty()) {
      for (const std::string& m : messages) EXPECT_NE(text, m);
    } else {
      EXPECT_EQ(text, c.want);
    }
    ExpectNoToken(client.error());
  }
}

// ---- against the fake service -------------------------------------------------------------------

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = FakeService::Start();
    ZELNOR_ASSERT_OK(service);
    service_ = std::move(*service);
  }

  Result<std::unique_ptr<Client>> Connect(ConnectOptions options = {
                                              .Workspace = "ws_1",
                                              .BackendID = "lane-2",
                                              .ClientName = "zelnor-cli",
                                              .ClientVersion = "1.2.3",
                                          }) {
    return ConnectWithOptions(ctx_, service_->URL(), kToken, options);
  }

  std::unique_ptr<Client> MustConnect() {
    auto client = Connect();
    ZELNOR_EXPECT_OK(client);
    return client ? std::move(*client) : nullptr;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<FakeService> service_;
};

TEST_F(SessionTest, TypedCallDecodesStructuredContentLeniently) {
  service_->SetStructuredResult(
      "zelnor_project_get",
      R"({"project_id":"p1","workspace_id":"w1","title":"T","type":"workflow_canvas","extra":[1]})");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  auto project = client->GetProject(ctx_, {.ProjectID = "p1"});
  ZELNOR_ASSERT_OK(project);
  EXPECT_EQ(project->ProjectID, "p1");
  EXPECT_EQ(project->WorkspaceID, "w1");
  EXPECT_EQ(project->Title, "T");
  EXPECT_EQ(project->Type, "workflow_canvas");

  auto calls = service_->ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "zelnor_project_get");
  EXPECT_EQ(calls[0].arguments, R"({"project_id":"p1"})");
  ZELNOR_EXPECT_OK(client->Close(ctx_));
  EXPECT_EQ(service_->Requests().back().method, "DELETE");
}

TEST_F(SessionTest, EveryRequestCarriesBearerAndRoutingHeaders) {
  service_->SetStructuredResult("zelnor_task_progress", R"({"task_id":"t1","status":"running"})");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  auto task = client->TaskProgress(ctx_, {.TaskID = "t1"});
  ZELNOR_ASSERT_OK(task);
  EXPECT_EQ(task->Status, "running");
  ZELNOR_ASSERT_OK(client->Close(ctx_));

  auto requests = service_->Requests();
  ASSERT_GE(requests.size(), 4u);  // initialize, initialized, tools/call, DELETE
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.body);
    EXPECT_EQ(r.headers.Values("Authorization"),
              std::vector<std::string>{"Bearer " + std::string(kToken)});
    EXPECT_EQ(r.headers.Get("X-Backend-Id"), "lane-2");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Workspace-Id"), "ws_1");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Client-Name"), "zelnor-cli");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Client-Version"), "1.2.3");
  }
  EXPECT_NE(requests[0].body.find(R"("clientInfo":{"name":"zelnor-cli","version":"1.2.3"})"),
            std::string::npos)
      << requests[0].body;
}

TEST_F(SessionTest, EmptyOptionsAnnounceDefaultsAndSendNoRoutingHeaders) {
  auto client = Connect({});
  ZELNOR_ASSERT_OK(client);
  auto requests = service_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(
      requests[0].body.find(R"("clientInfo":{"name":"zelnor-mcp-test-client","version":"0.1.0"})"),
      std::string::npos)
      << requests[0].body;
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer " + std::string(kToken));
    for (const char* name : {"X-Backend-Id", "X-Zelnor-Workspace-Id", "X-Zelnor-Client-Name",
                             "X-Zelnor-Client-Version"}) {
      EXPECT_FALSE(r.headers.Has(name)) << name;
    }
  }
}

TEST_F(SessionTest, FailureResultIsFoundByTypeWithDiagnostics) {
  Failure failure{.Code = "NOT_FOUND",
                  .Message = "Project not found.",
                  .RetryAction = "none",
                  .InvocationID = "inv-1"};
  service_->SetFailure("zelnor_project_get", failure);
  service_->SetResponseHeader("X-Log-ID", "log-42");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  auto project = client->GetProject(ctx_, {.ProjectID = "p1"});
  ASSERT_FALSE(project);
  const Failure* found = project.error().As<Failure>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, failure);
  EXPECT_EQ(project.error().Text(), "NOT_FOUND");
  auto diag = ErrorDiagnostics(project.error());
  ASSERT_TRUE(diag.ok);
  EXPECT_EQ(diag.diagnostics.HTTPStatus, 200);
  EXPECT_EQ(diag.diagnostics.LogID, "log-42");
  EXPECT_EQ(diag.diagnostics.NetworkStage, "");
  ExpectNoToken(project.error());
}

TEST_F(SessionTest, UntypedErrorResultsFail) {
  struct Case {
    std::string name;
    mcp::CallToolResult result;
  };
  auto two_items = mcp::CallToolResult::ErrorText(R"({"code":"NOT_FOUND"})");
  two_items.content.push_back(mcp::TextContent("more"));
  const std::vector<Case> cases = {
      {"empty code", mcp::CallToolResult::ErrorText(R"({"code":"","message":"m"})")},
      {"two items", two_items},
      {"not JSON", mcp::CallToolResult::ErrorText("boom")},
      {"not text",
       [] {
         mcp::CallToolResult r;
         r.is_error = true;
         r.content.push_back(
             json::Parse(R"({"type":"image","data":"","mimeType":"image/png"})").value());
         return r;
       }()},
  };
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetToolResult("zelnor_asset_get", c.result);
    auto asset = client->Asset(ctx_, {.ResourceID = "r1", .VersionID = "v1"});
    ASSERT_FALSE(asset);
    EXPECT_EQ(asset.error().Text(), "MCP tool failed");
    EXPECT_EQ(asset.error().As<Failure>(), nullptr);
    auto diag = ErrorDiagnostics(asset.error());
    EXPECT_EQ(diag.diagnostics.HTTPStatus, 200);
    EXPECT_EQ(diag.diagnostics.NetworkStage, "");
  }
}

TEST_F(SessionTest, MissingStructuredContentIsADecodeFailure) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent(R"({"resource_id":"r1"})"));
  service_->SetToolResult("zelnor_asset_get", result);
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  auto asset = client->Asset(ctx_, {.ResourceID = "r1"});
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().Text(), "MCP tool omitted structuredContent");
  auto diag = ErrorDiagnostics(asset.error());
  EXPECT_EQ(diag.diagnostics.HTTPStatus, 200);
  EXPECT_EQ(diag.diagnostics.NetworkStage, "response_decode");
}

TEST_F(SessionTest, StructuredContentOfTheWrongShapeFailsToDecode) {
  service_->SetStructuredResult("zelnor_project_get", R"({"project_id":42})");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  auto project = client->GetProject(ctx_, {.ProjectID = "p1"});
  ASSERT_FALSE(project);
  EXPECT_EQ(ErrorDiagnostics(project.error()).diagnostics.NetworkStage, "response_decode");
}

TEST_F(SessionTest, JsonRpcErrorKeepsItsMessage) {
  service_->SetRpcError("zelnor_task_result", -32602, "bad task id");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  auto result = client->TaskResult(ctx_, {.TaskID = "t"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "bad task id");
  ASSERT_NE(mcp::AsRpcError(result.error()), nullptr);
  auto diag = ErrorDiagnostics(result.error());
  EXPECT_EQ(diag.diagnostics.HTTPStatus, 200);
  EXPECT_EQ(diag.diagnostics.NetworkStage, "");
}

TEST_F(SessionTest, CreateProjectSendsOnlyTheTitle) {
  service_->SetStructuredResult("zelnor_project_create",
                                R"({"project_id":"p9","title":"New","type":"workflow_canvas"})");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  for (std::string_view type : {"", "workflow_canvas"}) {
    auto project = client->CreateProject(ctx_, "New", type);
    ZELNOR_ASSERT_OK(project);
    EXPECT_EQ(project->ProjectID, "p9");
  }
  auto calls = service_->ToolCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.arguments, R"({"title":"New"})");

  auto refused = client->CreateProject(ctx_, "New", "image");
  ASSERT_FALSE(refused);
  const Failure* f = refused.error().As<Failure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f, (Failure{.Code = "INVALID_ARGUMENT",
                         .Message = "MCP project creation supports only workflow_canvas; omit the "
                                    "project type.",
                         .RetryAction = "none"}));
  EXPECT_EQ(service_->ToolCalls().size(), 2u);  // nothing sent
}

TEST_F(SessionTest, CatalogProjectSendsTheEmptyObject) {
  service_->SetStructuredResult("zelnor_project_get",
                                R"({"project_id":"p1","name":"N","type":"workflow_canvas"})");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  auto project = client->Project(ctx_);
  ZELNOR_ASSERT_OK(project);
  EXPECT_EQ(project->Name, "N");
  ASSERT_EQ(service_->ToolCalls().size(), 1u);
  EXPECT_EQ(service_->ToolCalls()[0].arguments, "{}");
}

TEST_F(SessionTest, UnauthorizedConnectionIsFoundAsSuch) {
  service_->SetResponseHeader("X-Log-ID", std::string(kToken));  // an echoed token is dropped
  service_->FailNext(1, 401, {}, R"({"error":"invalid_token"})");
  auto client = Connect();
  ASSERT_FALSE(client);
  const auto* status = client.error().As<mcp::HttpStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 401);
  auto diag = ErrorDiagnostics(client.error());
  EXPECT_EQ(diag.diagnostics.HTTPStatus, 401);
  EXPECT_EQ(diag.diagnostics.NetworkStage, "http");
  EXPECT_EQ(diag.diagnostics.LogID, "");
  ExpectNoToken(client.error());
}

TEST_F(SessionTest, RedirectIsRefusedAndNotFollowed) {
  auto elsewhere = FakeService::Start();
  ASSERT_TRUE(elsewhere);
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    http::Headers location;
    location.Set("Location", (*elsewhere)->URL());
    service_->FailNext(1, status, location);
    auto project = client->GetProject(ctx_, {.ProjectID = "p1"});
    ASSERT_FALSE(project);
    EXPECT_TRUE(project.error().Is(ErrRedirectsDisabled)) << project.error().Text();
    EXPECT_EQ(ErrorDiagnostics(project.error()).diagnostics.HTTPStatus, status);
    ExpectNoToken(project.error());
  }
  EXPECT_TRUE((*elsewhere)->Requests().empty());
}

TEST_F(SessionTest, OtherOriginsAreRefusedWithoutSending) {
  auto other = FakeService::Start();
  ASSERT_TRUE(other);
  const std::string endpoint = service_->Origin();
  bearerTransport transport({}, std::string(kToken), endpoint);
  const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  for (const std::string& url : {(*other)->URL(), "http://localhost:" + port + "/mcp",
                                 "https://127.0.0.1:" + port + "/mcp", std::string("not a url")}) {
    SCOPED_TRACE(url);
    http::Request request;
    request.method = "POST";
    request.url = url;
    auto response = transport.Send(ctx_, request);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().Is(ErrRefusesCredentialForwarding));
    EXPECT_EQ(response.error().Text(), "MCP client refuses credential forwarding");
    EXPECT_FALSE(request.headers.Has("Authorization"));
  }
  EXPECT_TRUE((*other)->Requests().empty());
  EXPECT_TRUE(service_->Requests().empty());

  // The endpoint itself goes through, and the caller's request is left unchanged.
  http::Request own;
  own.method = "GET";
  own.url = service_->URL();
  auto response = transport.Send(ctx_, own);
  ZELNOR_ASSERT_OK(response);
  EXPECT_FALSE(own.headers.Has("Authorization"));
  ASSERT_EQ(service_->Requests().size(), 1u);
}

TEST_F(SessionTest, TransportFaultsCarryDiagnostics) {
  struct Case {
    std::string name;
    std::function<void(FakeService&)> script;
    int want_status;
    std::string want_stage;
  };
  const std::vector<Case> cases = {
      {"500", [](FakeService& s) { s.FailNext(1, 500, {}, "oops"); }, 500, "http"},
      {"undecodable", [](FakeService& s) { s.UndecodableNext(); }, 200, "response_decode"},
      {"event stream cut", [](FakeService& s) { s.CutStreamNext(); }, 200, "response_decode"},
  };
  service_->SetStructuredResult("zelnor_resources_list", R"({"items":[],"total":0})");
  auto client = MustConnect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*service_);
    auto page = client->ListResources(ctx_, {.ProjectID = "p1"});
    ASSERT_FALSE(page);
    auto diag = ErrorDiagnostics(page.error());
    EXPECT_TRUE(diag.ok);
    EXPECT_EQ(diag.diagnostics.HTTPStatus, c.want_status);
    EXPECT_EQ(diag.diagnostics.NetworkStage, c.want_stage) << page.error().Text();
    ExpectNoToken(page.error());
  }
  // The session still works afterwards.
  auto page = client->ListResources(ctx_, {.ProjectID = "p1"});
  ZELNOR_EXPECT_OK(page);
}

TEST(SessionSseTest, EventStreamAnswersDecode) {
  auto service = FakeService::Start({.sse_responses = true});
  ASSERT_TRUE(service);
  (*service)->SetStructuredResult("zelnor_task_respond",
                                  R"({"task_id":"t1","action_id":"a1","decisions_saved":2})");
  auto client = ConnectWithOptions(Context::Background(), (*service)->URL(), kToken, {});
  ZELNOR_ASSERT_OK(client);
  auto receipt = (*client)->RespondTask(Context::Background(), {.TaskID = "t1", .ActionID = "a1"});
  ZELNOR_ASSERT_OK(receipt);
  EXPECT_EQ(receipt->DecisionsSaved, 2);
}

TEST(ResultJSONTest, EmptyResult) {
  for (std::string_view raw : {"", "null"}) {
    ResultJSON r = resultJSON(raw);
    ASSERT_FALSE(r.json);
    EXPECT_EQ(r.json.error().Text(), "empty MCP tool result");
    EXPECT_TRUE(r.decode);
  }
  ResultJSON ok = resultJSON(R"({"content":[],"structuredContent":{"a":1}})");
  ASSERT_TRUE(ok.json);
  EXPECT_EQ(json::Write(*ok.json), R"({"a":1})");
}

}  // namespace
}  // namespace zelnor::capabilitymcp::client
