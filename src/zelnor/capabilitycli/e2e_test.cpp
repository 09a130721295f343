// The command line against a real MCP session: RunWith(DefaultServices()) in direct mode, talking
// to the fake service on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/capabilityprojects/records.h"
#include "zelnor/capabilitycli/mcp_session.h"
#include "zelnor/capabilitycli/mcp_session_internal.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/mcp/http_client.h"

namespace zelnor::capabilitycli {
namespace {

namespace client = capabilitymcp::client;

// One value shared by the token file, the header expectations and the leak search in GoRaw.
const std::string kToken = "zk_e2e_SECRET_bearer_7a7a";

struct Outcome {
  // No test expects -1, so an outcome that was never filled in cannot pass for a real exit code.
  int code = -1;
  std::string out, err;
};

// The error object on standard error, parsed; the members of "error".
json::Value ErrorBody(const std::string& err) {
  Result<json::Value> doc = json::Parse(err);
  ZELNOR_EXPECT_OK(doc) << err;
  // Falls back to an empty object, so that Member answers "<absent>" and the test goes on to
  // report its other expectations.
  if (!doc || !doc->IsObject() || doc->Find("error") == nullptr) return json::Value::Object();
  return *doc->Find("error");
}

// Returns text in every case, so a failed comparison shows what was wrong. Numbers come back as
// text too: 200 is compared as "200".
std::string Member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr) return "<absent>";
  if (m->IsString() || m->IsNumber()) return m->AsString();
  return "<other>";
}

// Each test gets its own service, token directory and copy of the services, so replacing a hook in
// one test does not affect another.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = testsupport::FakeService::Start();
    ZELNOR_ASSERT_OK(service);
    service_ = std::move(*service);

    // An owner-only directory and token file, as the token reader insists.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelnor-e2e-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so dir_ may be set only afterwards. If
    // it fails, dir_ stays empty and TearDown has nothing to remove.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    token_file_ = dir_ + "/token";
    // The mode is given at creation, so the file is never open to others, not even briefly; O_EXCL
    // makes the call fail if the file already exists.
    int fd = open(token_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The line break is not part of the token: the header expectations compare without it, so the
    // reader has to drop it.
    std::string content = kToken + "\n";
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    services_ = DefaultServices();
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and dir_ may then still be empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Puts the connection flags ahead of the command words, so Go({"project", "list"}) runs in
  // direct mode against the fake service.
  Outcome Go(std::vector<std::string> tail) {
    std::vector<std::string> args = {"--url", service_->URL(), "--token-file", token_file_};
    args.insert(args.end(), tail.begin(), tail.end());
    return GoRaw(args);
  }

  // Runs exactly the given arguments. The writers append to the local outcome by reference, so
  // they are valid only during this call.
  Outcome GoRaw(const std::vector<std::string>& args) {
    Outcome o;
    Writer out = [&o](std::string_view b) {
      o.out.append(b);
      return Ok();
    };
    Writer err = [&o](std::string_view b) {
      o.err.append(b);
      return Ok();
    };
    // Answers every name with an empty string, so variables set on the developer's machine cannot
    // change the run.
    Getenv getenv = [](std::string_view) { return std::string(); };
    o.code = RunWith(services_, Context::Background(), args, out, err, getenv);
    // The bearer token never reaches either stream.
    EXPECT_EQ(o.out.find(kToken), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(kToken), std::string::npos) << o.err;
    return o;
  }

  std::unique_ptr<testsupport::FakeService> service_;
  std::string dir_, token_file_;
  Services services_;
};

TEST_F(EndToEndTest, ProjectListPrintsTheIndentedResult) {
  service_->SetStructuredResult(
      "zelnor_projects_list",
      R"({"items":[{"project_id":"p1","workspace_id":"w1","title":"A <b> & c",)"
      R"("type":"workflow_canvas","extra":1}],)"
      R"("page":2,"page_size":5,"total":6,"total_pages":2})");
  Outcome o = Go({"project", "list", "--page", "2", "--page-size", "5"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Record keys in their declared order, unknown keys dropped, < > & escaped, one final newline.
  EXPECT_EQ(o.out,
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"project_id\": \"p1\",\n"
            "      \"workspace_id\": \"w1\",\n"
            "      \"title\": \"A \\u003cb\\u003e \\u0026 c\",\n"
            "      \"type\": \"workflow_canvas\"\n"
            "    }\n"
            "  ],\n"
            "  \"page\": 2,\n"
            "  \"page_size\": 5,\n"
            "  \"total\": 6,\n"
            "  \"total_pages\": 2\n"
            "}\n");
  std::vector<testsupport::SeenToolCall> calls = service_->ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "zelnor_projects_list");
  Result<json::Value> sent = json::Parse(calls[0].arguments);
  ASSERT_TRUE(sent) << calls[0].arguments;
  EXPECT_EQ(Member(*sent, "page"), "2");
  EXPECT_EQ(Member(*sent, "page_size"), "5");
  // A flag that was not given is left out of the arguments, not sent as an empty value.
  EXPECT_EQ(sent->Find("keyword"), nullptr);
}

TEST_F(EndToEndTest, EveryRequestCarriesTheTokenAndRoutingHeadersAndTheSessionIsClosed) {
  service_->SetStructuredResult("zelnor_projects_list", R"({"items":[],"page":1})");
  Outcome o = Go({"project", "list", "--workspace-id", "ws_42", "--backend-id", "lane-b"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::vector<testsupport::SeenRequest> seen = service_->Requests();
  ASSERT_GE(seen.size(), 3u);  // initialize, initialized, the call (and the closing DELETE)
  // The loop covers the closing DELETE as well, so the headers must be on each request of the
  // session and not just on the tool call.
  for (const auto& r : seen) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.path, "/mcp");
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.headers.Get("X-Zelnor-Workspace-Id"), "ws_42");
    EXPECT_EQ(r.headers.Get("X-Backend-Id"), "lane-b");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Client-Name"), "zelnor-cli");
    // Compared with the version the services themselves report, so the test holds for any build.
    EXPECT_EQ(r.headers.Get("X-Zelnor-Client-Version"), services_.environments.buildVersion());
  }
  EXPECT_EQ(seen.back().method, "DELETE");  // the session is ended before Run returns

  // Without a workspace or lane, neither header is sent.
  service_->ClearRequests();
  // The first run's requests have to be cleared before this one, because they carry both headers
  // and would fail the loop below.
  o = Go({"project", "list"});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const auto& r : service_->Requests()) {
    EXPECT_EQ(r.headers.Get("X-Zelnor-Workspace-Id"), "");
    EXPECT_EQ(r.headers.Get("X-Backend-Id"), "");
  }
}

TEST_F(EndToEndTest, ToolFailureIsExitFiveWithTheErrorObject) {
  capabilityimage::Failure f;
  f.Code = "TARGET_BUSY";
  f.Message = "busy <now>";
  f.RetryAction = "retry_same_request";
  f.InvocationID = "inv_1";
  f.ActiveTaskID = "task_9";
  service_->SetFailure("zelnor_projects_list", f);
  Outcome o = Go({"project", "list"});
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.back(), '\n');
  // The first line break is also the last character, so the error is a single line.
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  json::Value body = ErrorBody(o.err);
  EXPECT_EQ(Member(body, "code"), "TARGET_BUSY");
  EXPECT_EQ(Member(body, "operation"), "project.list");
  EXPECT_EQ(Member(body, "retry_action"), "retry_same_request");
  EXPECT_EQ(Member(body, "invocation_id"), "inv_1");
  EXPECT_EQ(Member(body, "active_task_id"), "task_9");
  EXPECT_EQ(o.err.find("busy"), std::string::npos) << "the service's own message is not printed";
  const json::Value* diag = body.Find("diagnostics");
  ASSERT_NE(diag, nullptr) << o.err;
  // The HTTP exchange itself succeeded; the failure travelled inside the tool result.
  EXPECT_EQ(Member(*diag, "http_status"), "200");
}

TEST_F(EndToEndTest, UndecodableResultCarriesTheCallDiagnostics) {
  // items must be an array: the decode callback fails inside the call's observation.
  service_->SetStructuredResult("zelnor_projects_list", R"({"items":"not a list"})");
  Outcome o = Go({"project", "list"});
  EXPECT_EQ(o.code, 5);
  json::Value body = ErrorBody(o.err);
  EXPECT_EQ(Member(body, "code"), "MCP_TOOL_FAILED");
  const json::Value* diag = body.Find("diagnostics");
  ASSERT_NE(diag, nullptr) << o.err;
  EXPECT_EQ(Member(*diag, "http_status"), "200");
  // The exit code is the same as for a failure reported by the tool; the code and this stage tell
  // the two apart.
  EXPECT_EQ(Member(*diag, "network_stage"), "response_decode");
}

TEST_F(EndToEndTest, RefusedHandshakeIsAConnectionError) {
  struct Case {
    int status;
    std::string stage;
  };
  for (const Case& c : {Case{401, "http"}, Case{500, "http"}, Case{403, "http"}}) {
    SCOPED_TRACE(c.status);
    // Requests left from the previous case would break the count of one below.
    service_->ClearRequests();
    // The refusal repeats the token, so the search in GoRaw also shows that the service's text is
    // not passed on to the user.
    service_->FailNext(1, c.status, {}, "token " + kToken + " rejected");
    Outcome o = Go({"project", "list"});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.out, "");
    json::Value body = ErrorBody(o.err);
    EXPECT_EQ(Member(body, "code"), "MCP_CONNECT_FAILED");
    const json::Value* diag = body.Find("diagnostics");
    ASSERT_NE(diag, nullptr) << o.err;
    EXPECT_EQ(Member(*diag, "http_status"), std::to_string(c.status));
    EXPECT_EQ(Member(*diag, "network_stage"), c.stage);
    // Direct mode never retries: one refused request and no tool call.
    EXPECT_EQ(service_->Requests().size(), 1u);
    EXPECT_TRUE(service_->ToolCalls().empty());
  }
}

TEST_F(EndToEndTest, ManagedModeRefreshesOnceAfterA401) {
  std::vector<std::string> rejected;
  // Does nothing, so the run needs no configured environment; the credential hook below supplies
  // the endpoint.
  services_.environments.configureEnvironment = [](connection&, const Getenv&) { return Ok(); };
  // Plays the credential store. The first call, without force, hands out the old token; the forced
  // call after the 401 receives the rejected token and hands out the accepted one.
  services_.credentials.prepareProfileWithRejectedToken =
      [&](const Context&, connection& c, bool force, std::string_view old) -> Status {
    c.url = service_->URL();
    c.file = token_file_;
    if (!force) {
      c.accessToken = "old_token_1";
      return Ok();
    }
    // Grows only on forced calls, so the single entry expected below proves that there was exactly
    // one refresh.
    rejected.emplace_back(old);
    c.accessToken = kToken;
    return Ok();
  };
  service_->SetStructuredResult("zelnor_projects_list", R"({"items":[],"page":1})");
  service_->FailNext(1, 401);
  // GoRaw and not Go, because the --url and --token-file flags would select direct mode.
  Outcome o = GoRaw({"project", "list"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(rejected, std::vector<std::string>{"old_token_1"});
  std::vector<testsupport::SeenRequest> seen = service_->Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer old_token_1");
  // The second request already carries the new token, so the old one is not tried again.
  EXPECT_EQ(seen[1].headers.Get("Authorization"), "Bearer " + kToken);
}

TEST_F(EndToEndTest, NonLoopbackPlainHTTPIsRefusedBeforeAnyRequest) {
  // A plain token file is bound to no endpoint; the session refuses the endpoint itself.
  Outcome o =
      GoRaw({"--url", "http://192.0.2.1/mcp", "--token-file", token_file_, "project", "list"});
  EXPECT_EQ(o.code, 4) << o.err;
  json::Value body = ErrorBody(o.err);
  EXPECT_EQ(Member(body, "code"), "MCP_CONNECT_FAILED");
  // A refused handshake has an HTTP status to report; here no exchange took place, so there are no
  // diagnostics.
  EXPECT_EQ(body.Find("diagnostics"), nullptr) << o.err;
  EXPECT_TRUE(service_->Requests().empty());
}

TEST(HandshakeStatusTest, StatusOfTheChainBecomesDiagnostics) {
  Error refused = Error::Typed("mcp: HTTP status 401", mcp::HttpStatusError{401, {}, "no"});
  // Wrapping the error once makes the test depend on the status being found through the chain, not
  // just on the outermost error.
  Error wrapped = Errorf("connect: %w", refused);
  auto [diag, ok] = client::ErrorDiagnostics(withHandshakeStatus(wrapped));
  ASSERT_TRUE(ok);
  EXPECT_EQ(diag.HTTPStatus, 401);
  EXPECT_EQ(diag.NetworkStage, "http");
  // An error that already names its status, or has none, is unchanged.
  client::Diagnostics d;
  d.HTTPStatus = 500;
  // The chain still contains the 401 while the attached diagnostics say 500. Getting 500 back
  // shows that a status already named is not overwritten.
  Error with = client::WithDiagnostics(wrapped, d);
  EXPECT_EQ(client::ErrorDiagnostics(withHandshakeStatus(with)).diagnostics.HTTPStatus, 500);
  Error plain = Error::New("dial failed");
  // With no status anywhere in the chain, none is made up.
  EXPECT_FALSE(client::ErrorDiagnostics(withHandshakeStatus(plain)).ok);
}

}  // namespace
}  // namespace zelnor::capabilitycli
