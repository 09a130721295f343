// A fake of the service's MCP endpoint on 127.0.0.1: a real MCP server over streamable HTTP with a
// scripted answer per tool, scripted transport faults, and a record of every HTTP request it saw.
//
//   auto service = testsupport::FakeService::Start();          // a free port
//   ASSERT_TRUE(service) << service.error().Text();
//   (*service)->SetResult("zelnor_project_get", capabilityprojects::Project{.ProjectID = "p1"});
//   (*service)->SetFailure("zelnor_task_start", failure);
//   (*service)->FailNext(1, 401);                              // the next request answers 401
//   ... connect to (*service)->URL() ...
//   for (const auto& r : (*service)->Requests()) ... r.headers.Get("Authorization") ...
//
// Requests reach a front listener that records them and applies the scripted faults; the others
// are passed to an mcp::HttpServer behind it. Unscripted tools answer an untyped error result.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::testsupport {

// One HTTP request as the fake received it.
struct SeenRequest {
  std::string method;
  std::string path;
  http::Headers headers;
  std::string body;
};

// One tools/call that reached a tool handler.
struct SeenToolCall {
  std::string name;
  std::string arguments;  // raw JSON as sent; empty when absent
};

struct FakeServiceOptions {
  // Answer requests with text/event-stream instead of application/json.
  bool sse_responses = false;
};

class FakeService {
 public:
  // The tool names the client calls (toolnames::kClientTools), registered at start.
  static const std::vector<std::string>& KnownTools();

  // Starts both listeners on 127.0.0.1 (free ports) and serves until destroyed.
  static Result<std::unique_ptr<FakeService>> Start(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>/mcp".
  std::string URL() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;

  // ---- tool answers (replace the previous answer of that tool; registers unknown names) ----
  // A successful result whose structuredContent is this raw JSON (and one text item with it).
  void SetStructuredResult(std::string_view tool, std::string structured_json);
  template <class T>
  void SetResult(std::string_view tool, const T& record) {
    SetStructuredResult(tool, json::Marshal(record).value());
  }
  // An error result whose single text item is the compact JSON of the failure.
  void SetFailure(std::string_view tool, const capabilityimage::Failure& failure);
  // Any result, exactly (untyped error texts, missing structuredContent, extra content items).
  void SetToolResult(std::string_view tool, mcp::CallToolResult result);
  // A JSON-RPC error answer instead of a result.
  void SetRpcError(std::string_view tool, int64_t code, std::string message);

  // ---- transport faults, consumed by the next requests in arrival order ----
  // The next n requests are answered with this status, headers and body (e.g. 401, 500, or 302 with
  // a Location header).
  void FailNext(int n, int status, http::Headers headers = {}, std::string body = {});
  // The next n requests get 200 with a body that is not JSON-RPC (Content-Type application/json).
  void UndecodableNext(int n = 1);
  // The next n requests are served, but the answer is sent as an event stream that is cut off in
  // the middle of its body (the connection is dropped).
  void CutStreamNext(int n = 1);

  // Headers added to every answer (e.g. X-Log-ID, CF-Ray).
  void SetResponseHeader(std::string name, std::string value);

  // ---- what was seen ----
  std::vector<SeenRequest> Requests() const;
  std::vector<SeenToolCall> ToolCalls() const;
  void ClearRequests();

 private:
  FakeService();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnor::testsupport
