/*
 * Runs two loopback listeners: a front one that records each request and takes at most one queued
 * fault for it, and a real MCP server behind it that answers what the front forwards. Start brings
 * up the inner server first, because the front needs its port, and the destructor stops them in
 * the opposite order. Tool handlers look up their scripted answer when they are called, so a test
 * may set or replace answers while the service runs. Answers, faults, records and extra headers
 * are shared by the test and the server threads under one mutex.
 */
#include "tests/support/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/mcp/http_server.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/server.h"

namespace zelnor::testsupport {

// Named rather than anonymous: the fake's Impl holds these types, and an Impl with members of
// internal linkage draws a warning wherever the unity build places this file.
namespace fake_service_internal {

// Headers that belong to one hop (or that the HTTP library adds as pseudo headers) and are neither
// recorded nor passed on.
bool IsHopHeader(std::string_view name) {
  // Content-Type is listed because Forward carries it separately, as an argument of Post and as an
  // output parameter; copied along with the other headers it could be sent twice.
  static constexpr std::string_view kNames[] = {"Host",       "Content-Length", "Transfer-Encoding",
                                                "Connection", "Keep-Alive",     "Content-Type",
                                                "Expect",     "REMOTE_ADDR",    "REMOTE_PORT",
                                                "LOCAL_ADDR", "LOCAL_PORT",     "Accept-Encoding"};
  for (std::string_view n : kNames) {
    if (http::EqualHeaderName(n, name)) return true;
  }
  return false;
}

// Handle reads status, headers and body for kStatus only. The other two kinds have fixed answers,
// so the 200 they are queued with has no effect.
struct Fault {
  enum class Kind { kStatus, kUndecodable, kCutStream };
  Kind kind = Kind::kStatus;
  int status = 0;
  http::Headers headers;
  std::string body;
};

// When rpc_error is set, code and message make the answer and result is ignored; otherwise only
// result counts.
struct Answer {
  bool rpc_error = false;
  mcp::CallToolResult result;
  int64_t code = 0;
  std::string message;
};

}  // namespace fake_service_internal

using namespace fake_service_internal;

// Tool handlers, the front handler and both threads keep a pointer or reference to this object, so
// it must stay at one address and outlive the threads. FakeService therefore holds it on the heap
// and joins the threads before releasing it.
struct FakeService::Impl {
  FakeServiceOptions options;
  mcp::Server server{{"zelnor-fake-service", "1", ""}};
  std::unique_ptr<mcp::HttpServer> inner;
  std::thread inner_thread;
  CancelFunc stop_inner;
  int inner_port = 0;

  httplib::Server front;
  std::thread front_thread;
  int front_port = 0;

  // Guards the fields below. The ports need no lock, since Start writes inner_port before the
  // front thread exists and front_port is read by the test side.
  mutable std::mutex mu;
  std::map<std::string, Answer> answers;
  std::deque<Fault> faults;
  std::vector<SeenRequest> requests;
  std::vector<SeenToolCall> tool_calls;
  http::Headers extra_headers;

  // The schema asks for nothing but an object, so whatever arguments a test sends can reach the
  // handler and be recorded.
  Status RegisterTool(const std::string& name) {
    std::string definition =
        R"({"name":)" + json::Quote(name, false) + R"(,"inputSchema":{"type":"object"}})";
    return server.AddRawTool(
        definition,
        [this, name](const Context&,
                     const mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
          std::lock_guard<std::mutex> lock(mu);
          // Recorded before the answer is looked up, so calls of unscripted tools show up in
          // ToolCalls too.
          tool_calls.push_back({name, request.arguments});
          auto it = answers.find(name);
          if (it == answers.end()) {
            return mcp::CallToolResult::ErrorText("no scripted answer for " + name);
          }
          if (it->second.rpc_error) {
            return Fail(mcp::MakeRpcError(it->second.code, it->second.message));
          }
          // Returned as a copy: unlike a fault, an answer is not used up and serves later calls
          // until it is replaced.
          return it->second.result;
        });
  }

  // Start has registered the known tools; another name is registered when its first answer
  // arrives, and later answers only replace the stored one. The answer is stored before the tool
  // is registered, so a new tool is never callable without it, and mu is released before calling
  // into the MCP server.
  void SetAnswer(const std::string& tool, Answer answer) {
    bool known;
    {
      std::lock_guard<std::mutex> lock(mu);
      known = answers.count(tool) > 0;
      answers[tool] = std::move(answer);
    }
    if (!known) {
      const auto& names = KnownTools();
      if (std::find(names.begin(), names.end(), tool) == names.end()) (void)RegisterTool(tool);
    }
  }

  void AddExtraHeaders(httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [name, value] : extra_headers.entries()) res.set_header(name, value);
  }

  // Passes the request to the MCP server behind; false when it could not be reached.
  bool Forward(const httplib::Request& req, int& status, httplib::Headers& headers,
               std::string& body, std::string& content_type) {
    // A new client for each request, so that requests handled in parallel share no connection. It
    // collects the whole answer before returning, which means that even an event stream reaches
    // the caller in one piece.
    httplib::Client client("127.0.0.1", inner_port);
    client.set_read_timeout(60, 0);
    httplib::Headers out;
    for (const auto& [name, value] : req.headers) {
      if (!IsHopHeader(name)) out.emplace(name, value);
    }
    // Methods other than POST and DELETE go out as GET. Only POST passes on a body and its type.
    httplib::Result r = req.method == "POST"
                            ? client.Post(req.path.c_str(), out, req.body,
                                          req.get_header_value("Content-Type").c_str())
                        : req.method == "DELETE" ? client.Delete(req.path.c_str(), out)
                                                 : client.Get(req.path.c_str(), out);
    if (!r) return false;
    status = r->status;
    content_type = r->get_header_value("Content-Type");
    for (const auto& [name, value] : r->headers) {
      if (!IsHopHeader(name)) headers.emplace(name, value);
    }
    body = r->body;
    return true;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    for (const auto& [name, value] : req.headers) {
      // Only the address entries that httplib adds by itself are left out. Host, Content-Type and
      // the other names in IsHopHeader stay in the record, so a test can check them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      seen.headers.Add(name, value);
    }
    seen.body = req.body;
    std::optional<Fault> fault;
    {
      // Recording and taking a fault share one lock, so faults are consumed in the order of the
      // recorded requests. After FailNext(2, 500) on an empty queue, the next two requests get 500
      // and the third is forwarded.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(std::move(seen));
      if (!faults.empty()) {
        fault = std::move(faults.front());
        faults.pop_front();
      }
    }
    // Comes before the fault branches, so that scripted failures carry the extra headers as well.
    AddExtraHeaders(res);

    // Answered here without forwarding, so the request is in Requests but leaves no entry in
    // ToolCalls.
    if (fault && fault->kind == Fault::Kind::kStatus) {
      res.status = fault->status;
      for (const auto& [name, value] : fault->headers.entries()) res.set_header(name, value);
      res.set_content(fault->body, "application/json");
      return;
    }
    if (fault && fault->kind == Fault::Kind::kUndecodable) {
      res.status = 200;
      // The JSON stops after the id key, so parsing fails although status and content type look
      // like a normal answer.
      res.set_content("{\"jsonrpc\":\"2.0\",\"id\":", "application/json");
      return;
    }

    int status = 502;
    httplib::Headers headers;
    std::string body;
    std::string content_type;
    if (!Forward(req, status, headers, body, content_type)) {
      res.status = 502;
      res.set_content("fake service: the MCP server behind did not answer", "text/plain");
      return;
    }
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.status = status;

    // The request has already been forwarded at this point, so the tool has run and only its
    // answer gets lost. A client that retries shows up as a second tool call.
    if (fault && fault->kind == Fault::Kind::kCutStream) {
      std::string stream = body;
      if (content_type.find("text/event-stream") == std::string::npos) {
        // A plain JSON answer is wrapped as one event first. For the 7-byte body {"a":1} the event
        // has 30 bytes, and the 15 that are sent are just the event line, without any data.
        stream = "event: message\ndata: " + body + "\n\n";
      }
      // The provider runs after Handle has returned, so its capture has to keep the text alive.
      auto half = std::make_shared<std::string>(stream.substr(0, stream.size() / 2));
      res.status = 200;
      res.set_chunked_content_provider(
          "text/event-stream", [half](size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !half->empty()) sink.write(half->data(), half->size());
            return false;  // drops the connection in the middle of the body
          });
      return;
    }
    if (content_type.empty()) content_type = "application/json";
    res.set_content(body, content_type);
  }
};

const std::vector<std::string>& FakeService::KnownTools() {
  static const std::vector<std::string> kTools(toolnames::kClientTools.begin(),
                                               toolnames::kClientTools.end());
  return kTools;
}

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {}

// If a step fails, the partly started service is destroyed on return, and the destructor stops
// only the listeners whose thread was started.
Result<std::unique_ptr<FakeService>> FakeService::Start(FakeServiceOptions options) {
  std::unique_ptr<FakeService> service(new FakeService());
  Impl& impl = *service->impl_;
  impl.options = options;
  for (const std::string& tool : KnownTools()) {
    if (Status st = impl.RegisterTool(tool); !st) return Fail(st.error());
  }

  mcp::HttpServerOptions http_options;
  http_options.path = "/mcp";
  http_options.sse_responses = options.sse_responses;
  http_options.keep_alive_seconds = 1;
  impl.inner = std::make_unique<mcp::HttpServer>(impl.server, http_options);
  Result<int> inner_port = impl.inner->Listen("127.0.0.1", 0);
  if (!inner_port) return Fail(inner_port.error());
  impl.inner_port = *inner_port;
  auto [ctx, cancel] = WithCancel(Context::Background());
  impl.stop_inner = cancel;
  impl.inner_thread = std::thread([&impl, ctx = ctx] { (void)impl.inner->Serve(ctx); });

  // One request per connection, so that stopping never waits for an idle kept-alive connection.
  impl.front.set_keep_alive_max_count(1);
  impl.front.set_keep_alive_timeout(1);
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.Handle(req, res);
  };
  // The patterns match every path, so requests outside /mcp are recorded too and the server behind
  // decides how to answer them.
  impl.front.Post(".*", handler);
  impl.front.Delete(".*", handler);
  impl.front.Get(".*", handler);
  int port = impl.front.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(Error::New("fake service: cannot listen on 127.0.0.1"));
  impl.front_port = port;
  // Start returns only once the listener runs, because stop() of httplib has no effect on a server
  // that is not running yet, and the destructor would then wait for the thread without end.
  impl.front_thread = std::thread([&impl] { impl.front.listen_after_bind(); });
  while (!impl.front.is_running()) std::this_thread::yield();
  return service;
}

// The front goes first: joining its thread lets running handlers finish while the MCP server they
// forward to still answers.
FakeService::~FakeService() {
  if (impl_->front_thread.joinable()) {
    impl_->front.stop();
    impl_->front_thread.join();
  }
  if (impl_->inner_thread.joinable()) {
    impl_->stop_inner();
    impl_->inner->Shutdown();
    impl_->inner_thread.join();
  }
}

std::string FakeService::URL() const { return Origin() + "/mcp"; }

std::string FakeService::Origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->front_port);
}

void FakeService::SetStructuredResult(std::string_view tool, std::string structured_json) {
  Answer a;
  // Must be parsed before the next line moves the string away.
  a.result.structured_content = json::Parse(structured_json).value();
  a.result.content.push_back(mcp::TextContent(std::move(structured_json)));
  impl_->SetAnswer(std::string(tool), std::move(a));
}

void FakeService::SetFailure(std::string_view tool, const capabilityimage::Failure& failure) {
  Answer a;
  a.result = mcp::CallToolResult::ErrorText(json::Marshal(failure).value());
  impl_->SetAnswer(std::string(tool), std::move(a));
}

void FakeService::SetToolResult(std::string_view tool, mcp::CallToolResult result) {
  Answer a;
  a.result = std::move(result);
  impl_->SetAnswer(std::string(tool), std::move(a));
}

void FakeService::SetRpcError(std::string_view tool, int64_t code, std::string message) {
  Answer a;
  a.rpc_error = true;
  a.code = code;
  a.message = std::move(message);
  impl_->SetAnswer(std::string(tool), std::move(a));
}

// Faults of all kinds share one queue: FailNext(1, 401) followed by CutStreamNext(1) answers the
// first request with 401 and cuts the second. An n of zero or less queues nothing.
void FakeService::FailNext(int n, int status, http::Headers headers, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int i = 0; i < n; ++i) {
    impl_->faults.push_back({Fault::Kind::kStatus, status, headers, body});
  }
}

void FakeService::UndecodableNext(int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int i = 0; i < n; ++i) impl_->faults.push_back({Fault::Kind::kUndecodable, 200, {}, {}});
}

void FakeService::CutStreamNext(int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int i = 0; i < n; ++i) impl_->faults.push_back({Fault::Kind::kCutStream, 200, {}, {}});
}

void FakeService::SetResponseHeader(std::string name, std::string value) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->extra_headers.Set(std::move(name), std::move(value));
}

std::vector<SeenRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<SeenToolCall> FakeService::ToolCalls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tool_calls;
}

// Forgets only the records. Scripted answers, faults still queued and extra headers stay in force.
void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
  impl_->tool_calls.clear();
}

}  // namespace zelnor::testsupport
