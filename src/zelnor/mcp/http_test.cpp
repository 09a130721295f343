// The streamable HTTP transport: the server's answers to well- and ill-formed requests, and the
// client against scripted servers (event streams in awkward framing, error statuses, sessions).
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/status_matchers.h"
#include "zelnor/base/http/client.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/http_client.h"
#include "zelnor/mcp/http_server.h"
#include "zelnor/mcp/mcp_testing.h"
#include "zelnor/mcp/server.h"

namespace zelnor::mcp {
namespace {

using testsupport::Event;

// A well-formed initialize request as raw text, sent alone to open a session and inside an array
// to provoke the refusal of a batched initialize.
constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Runs a real HttpServer on a free loopback port and talks to it with a plain HTTP client, so that
// tests see exact statuses, headers and bodies. A test calls Start first, since http_ is null
// until then.
class HttpFixture : public ::testing::Test {
 protected:
  // Takes the options so that a test can switch on event streams or an authorize hook before the
  // server is built.
  void Start(HttpServerOptions options = {}) {
    Tool t;
    t.name = "echo";
    t.input_schema = R"({"type":"object"})";
    ZELNOR_ASSERT_OK(server_.AddTool(
        t, [](const Context&, const CallToolRequest& req) -> Result<CallToolResult> {
          CallToolResult r;
          // The echoed text joins the arguments and the Authorization header, so one result shows
          // that both the JSON body and the HTTP headers reached the handler.
          std::string auth = req.request->http_headers != nullptr
                                 ? req.request->http_headers->Get("Authorization")
                                 : "";
          r.content.push_back(TextContent(req.arguments + " " + auth));
          return r;
        }));
    http_ = std::make_unique<HttpServer>(server_, std::move(options));
    // Bound on the test's own thread before Serve starts: Serve refuses to run without a port, and
    // url() needs it.
    ZELNOR_ASSERT_OK(http_->Listen());
    // No wait for the thread is needed: httplib's bind already puts the socket into listening
    // state, so early connections queue until Serve accepts them.
    thread_ = std::thread([this] { (void)http_->Serve(Context::Background()); });
  }

  // The order matters. Idle connections are closed first, or stopping could wait for them up to
  // keep_alive_seconds; Shutdown then makes Serve return, and only after that can the join finish.
  // The join must come before the members are destroyed, because a std::thread destroyed while
  // joinable ends the program.
  void TearDown() override {
    client_.CloseIdleConnections();
    if (http_) http_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  // Default headers fill in only what the caller left out, so a case can send its own Content-Type
  // or Accept. With default_headers false neither is added. A failed exchange is recorded as a
  // test failure and yields an empty response, so the test goes on to its own checks.
  http::Response Send(std::string method, std::string body, http::Headers headers = {},
                      bool default_headers = true) {
    http::Request req;
    req.method = std::move(method);
    req.url = http_->url();
    req.headers = std::move(headers);
    if (default_headers) {
      if (!req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
      if (!req.headers.Has("Accept"))
        req.headers.Set("Accept", "application/json, text/event-stream");
    }
    req.body = std::move(body);
    auto resp = client_.Send(Context::Background(), req);
    ZELNOR_EXPECT_OK(resp);
    return resp ? *resp : http::Response{};
  }

  // Opens a session and returns its id. The server makes the id from RandomHex(16), two hex digits
  // per byte, hence 32 characters. The initialized notification is not sent here;
  // EventStreamAnswers pings without it.
  std::string Initialize(http::Headers headers = {}) {
    auto r = Send("POST", std::string(kInit), std::move(headers));
    EXPECT_EQ(r.status, 200);
    std::string id = r.headers.Get("Mcp-Session-Id");
    EXPECT_EQ(id.size(), 32u);
    return id;
  }

  // Returns a fresh set each time, so every case can add its own header without touching the
  // others.
  http::Headers WithSession(const std::string& id) {
    http::Headers h;
    h.Set("Mcp-Session-Id", id);
    return h;
  }

  // Declared before http_, which keeps a reference to it: members are destroyed in reverse order,
  // so the HttpServer goes first.
  Server server_{Implementation{"srv", "1", ""}};
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  http::Client client_;
};

// The steps share one session and depend on their order: the refusals must leave it alive, and the
// DELETE that ends it comes after them.
TEST_F(HttpFixture, SessionLifecycleAndRefusals) {
  Start();
  std::string id = Initialize();
  EXPECT_EQ(http_->session_count(), 1u);

  // Notifications alone: 202 without a body.
  auto note =
      Send("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", WithSession(id));
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());

  auto list = Send("POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", WithSession(id));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(list.headers.Get("Mcp-Session-Id"), id);
  // Compared as exact text, which also pins the order of the members and the absence of fields the
  // tool did not set.
  EXPECT_EQ(list.body, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo",)"
                       R"("inputSchema":{"type":"object"}}]}})");

  // A batch is answered with an array.
  auto batch = Send(
      "POST",
      R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","id":"b","method":"ping"}])",
      WithSession(id));
  EXPECT_EQ(batch.body,
            R"([{"jsonrpc":"2.0","id":"a","result":{}},{"jsonrpc":"2.0","id":"b","result":{}}])");

  // One row per request; `what` is printed when a status differs. Two rows expect 200 and sit
  // beside near twins that fail, to show that a check refuses no more than it should.
  struct Refusal {
    const char* what;
    std::string method;
    std::string body;
    http::Headers headers;
    int status;
  };
  http::Headers bad_version = WithSession(id);
  bad_version.Set("MCP-Protocol-Version", "1999-01-01");
  // The header need not repeat the revision sent in kInit, 2025-06-18: the server checks only that
  // it supports the one named.
  http::Headers good_version = WithSession(id);
  good_version.Set("MCP-Protocol-Version", "2025-03-26");
  // Set before Send runs, which then leaves it alone and adds just the Accept header.
  http::Headers text_plain = WithSession(id);
  text_plain.Set("Content-Type", "text/plain");
  http::Headers html_only = WithSession(id);
  html_only.Set("Accept", "text/html");
  http::Headers evil_origin = WithSession(id);
  evil_origin.Set("Origin", "http://evil.example");
  http::Headers local_origin = WithSession(id);
  // The port differs from the server's own: only the scheme and the host of an origin are looked
  // at.
  local_origin.Set("Origin", "http://localhost:5173");
  http::Headers unknown;
  // As long as a real id, so the 404 comes from the lookup and not from a missing header.
  unknown.Set("Mcp-Session-Id", "00000000000000000000000000000000");
  std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const Refusal cases[] = {
      {"no session header", "POST", ping, {}, 400},
      {"unknown session", "POST", ping, unknown, 404},
      {"unsupported revision header", "POST", ping, bad_version, 400},
      {"supported revision header", "POST", ping, good_version, 200},
      {"not JSON content", "POST", ping, text_plain, 415},
      {"unacceptable answer", "POST", ping, html_only, 406},
      {"foreign origin", "POST", ping, evil_origin, 403},
      {"loopback origin", "POST", ping, local_origin, 200},
      {"not JSON", "POST", "{oops", WithSession(id), 400},
      {"second initialize in a batch", "POST", "[" + std::string(kInit) + "," + ping + "]",
       WithSession(id), 400},
      {"GET stream", "GET", "", WithSession(id), 405},
      {"PUT", "PUT", ping, WithSession(id), 405},
  };
  // Each refused row breaks one rule and keeps the other headers valid, so its status points to a
  // single check.
  for (const Refusal& c : cases) {
    auto r = Send(c.method, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  auto get = Send("GET", "", WithSession(id));
  EXPECT_EQ(get.headers.Get("Allow"), "POST, DELETE");
  auto parse = Send("POST", "{oops", WithSession(id));
  // rfind with position 0 is a prefix test, which leaves the wording of the message free. -32700
  // is the JSON-RPC parse error, and the id is null because no request could be read.
  EXPECT_EQ(parse.body.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)", 0), 0u)
      << parse.body;

  // DELETE ends the session; it is then unknown.
  EXPECT_EQ(Send("DELETE", "", WithSession(id), false).status, 200);
  EXPECT_EQ(http_->session_count(), 0u);
  EXPECT_EQ(Send("POST", ping, WithSession(id)).status, 404);
  // The second DELETE fails in the session lookup, as the first one took the id out of the map.
  EXPECT_EQ(Send("DELETE", "", WithSession(id), false).status, 404);

  // A failed initialize opens no session.
  auto failed = Send("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.headers.Get("Mcp-Session-Id").empty());
  EXPECT_NE(failed.body.find(R"("code":-32602)"), std::string::npos);
  EXPECT_EQ(http_->session_count(), 0u);
}

// The Accept header that Send adds names both types, so with sse_responses set even the initialize
// answer is an event stream, and the session header still comes with it.
TEST_F(HttpFixture, EventStreamAnswers) {
  HttpServerOptions o;
  o.sse_responses = true;
  Start(o);
  std::string id = Initialize();
  auto r = Send("POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", WithSession(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  // The blank line at the end closes the event; without it a reader would go on waiting for more
  // data lines.
  EXPECT_EQ(r.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n");
  // A client that accepts only JSON still gets JSON.
  http::Headers json_only = WithSession(id);
  json_only.Set("Accept", "application/json");
  auto j = Send("POST", R"({"jsonrpc":"2.0","id":8,"method":"ping"})", json_only);
  EXPECT_EQ(j.headers.Get("Content-Type"), "application/json");
}

// Joins the real client to the real server: a refusal by the hook must surface as an
// HttpStatusError with its status, headers and body, and the header of an accepted request must be
// visible to the tool.
TEST_F(HttpFixture, AuthorizeHookAndHeadersReachHandlers) {
  HttpServerOptions o;
  // Called for every request, the closing DELETE included, so the token has to come with each one;
  // HttpClientOptions::headers sees to that.
  o.authorize = [](const std::string&, const http::Headers& h) {
    HttpRejection r;
    if (h.Get("Authorization") != "Bearer good") {
      r.status = 401;
      r.headers.Set("WWW-Authenticate", R"(Bearer resource_metadata="http://127.0.0.1/x")");
      r.body = R"({"error":"invalid_token"})";
    }
    // A good token leaves the status at 0, which means accepted.
    return r;
  };
  Start(o);
  auto connect = [&](std::string token) {
    HttpClientOptions co;
    co.url = http_->url();
    co.headers.Set("Authorization", "Bearer " + token);
    // Uses the fixture's client so that TearDown can close its idle connections before the server
    // stops.
    co.send = [this](const Context& ctx, http::Request& req) { return client_.Send(ctx, req); };
    return Client::Connect(Context::Background(), NewHttpConnection(std::move(co)));
  };
  auto refused = connect("bad");
  ASSERT_FALSE(refused.has_value());
  const HttpStatusError* status = refused.error().As<HttpStatusError>();
  // As gives null when the error carries another payload, so this check must stop the test before
  // the pointer is used.
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 401);
  EXPECT_EQ(status->body, R"({"error":"invalid_token"})");
  EXPECT_EQ(status->headers.Get("WWW-Authenticate"),
            R"(Bearer resource_metadata="http://127.0.0.1/x")");
  EXPECT_EQ(refused.error().Text(), "mcp: HTTP status 401");

  auto ok = connect("good");
  ZELNOR_ASSERT_OK(ok);
  auto r = (*ok)->CallTool(Context::Background(), {.name = "echo", .arguments = R"({"a":1})"});
  ZELNOR_ASSERT_OK(r);
  // The arguments and the header joined by the echo tool: {"a":1}, a space, then the token as
  // sent.
  EXPECT_EQ(*ContentText(r->content[0]), R"({"a":1} Bearer good)");
  // Only the good connection counts: the refused one was turned away in Admit, before a session
  // could be made.
  EXPECT_EQ(http_->session_count(), 1u);
  ZELNOR_EXPECT_OK((*ok)->Close(Context::Background()));  // DELETE
  // Can be checked at once, because the server removes the session before it answers the DELETE.
  EXPECT_EQ(http_->session_count(), 0u);
}

// ---- the client against scripted HTTP servers
// ----------------------------------------------------

class ScriptedServer {
 public:
  // Connections of `client` close before the server stops, so stopping does not wait for them.
  http::Client client;
  // The returned function captures `this`, so the ScriptedServer must outlive the connection that
  // uses it; the tests declare it first.
  HttpSendFunc Send() {
    return [this](const Context& ctx, http::Request& req) { return client.Send(ctx, req); };
  }

  // Binding happens before the thread starts, so url() has its port as soon as the object exists.
  ScriptedServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Follows the order of the fixture's TearDown: close connections, stop, then join.
  ~ScriptedServer() {
    client.CloseIdleConnections();
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The id is fixed, so this answer fits only as long as the client numbers its first request 1.
constexpr std::string_view kInitResult =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{"tools":{}},)"
    R"("serverInfo":{"name":"scripted","version":"9"}}})";

// Plays a server whose event stream is legal but hard to read and does not end by itself. The
// client must piece the events together, pass on the notification, and return as soon as the
// response is in.
TEST(HttpClient, ReadsEventStreamsInAwkwardFramingAndStopsAtTheResponse) {
  ScriptedServer s;
  Event release;
  std::mutex mu;
  std::vector<std::string> seen_headers;
  s.server().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // Handlers run on httplib's threads while the test reads the list at the end, so both sides
      // take the lock.
      std::lock_guard<std::mutex> lock(mu);
      // Three headers joined by "|"; an absent one leaves its part empty, so the first request
      // reads "||" and then the Accept value.
      seen_headers.push_back(req.get_header_value("Mcp-Session-Id") + "|" +
                             req.get_header_value("MCP-Protocol-Version") + "|" +
                             req.get_header_value("Accept"));
    }
    auto msg = ParseMessage(req.body);
    if (!msg || !msg->IsRequest()) {
      res.status = 202;
      return;
    }
    if (msg->method == "initialize") {
      res.set_header("Mcp-Session-Id", "sess-1");
      // The charset parameter checks that the client compares the media type without its
      // parameters.
      res.set_content(std::string(kInitResult), "application/json; charset=utf-8");
      return;
    }
    // The client picks the id, so it is copied from the request as raw JSON and spliced into the
    // scripted response.
    std::string id(msg->id.raw());
    // Comments, CRLF line ends, a notification first, data over two lines, an event cut in pieces,
    // and a stream that stays open after the response.
    std::vector<std::string> pieces = {
        ": keep-alive\r\n\r\n",
        "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",",
        "\"params\":{\"progress\":1}}\r\n\r\n",
        "id: 5\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\n",
        "data: \"result\":{\"tools\":[{\"name\":\"t\",\"inputSchema\":{\"type\":\"object\"}}]}}\n",
        "\n",
    };
    res.set_header("Mcp-Session-Id", "sess-1");
    // The provider runs after this handler has returned, so `pieces` is captured by value, while
    // `release` lives in the test body. Each piece is a separate write, which cuts the first event
    // in the middle of its data line.
    res.set_chunked_content_provider("text/event-stream",
                                     [pieces, &release](size_t, httplib::DataSink& sink) {
                                       for (const std::string& p : pieces) {
                                         if (!sink.write(p.data(), p.size())) return false;
                                       }
                                       // Keep the stream open until the test ends; the client must
                                       // not wait for its end.
                                       while (!release.IsSet() && sink.is_writable()) {
                                         // The loop also ends when the client drops the
                                         // connection, since is_writable then turns false.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  s.server().Delete("/mcp",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 405; });

  testsupport::Collector notes;
  HttpClientOptions o;
  o.url = s.url();
  o.send = s.Send();
  ClientOptions co;
  co.protocol_version = "2025-03-26";
  co.on_notification = [&](const Message& m) { notes.Add(m.method + " " + m.params); };
  auto c = Client::Connect(Context::Background(), NewHttpConnection(std::move(o)), co);
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ((*c)->initialize_result().server_info.name, "scripted");
  // The stream is still held open here, so a client that waited for its end would hang in this
  // call.
  auto tools = (*c)->ListTools(Context::Background());
  // Signalled before the assertion: a failure there leaves the test at once, and the provider must
  // not be left waiting while the server is stopped.
  release.Signal();
  ZELNOR_ASSERT_OK(tools);
  ASSERT_EQ(tools->tools.size(), 1u);
  EXPECT_EQ(tools->tools[0].name, "t");
  // Waits for the callback, so the test does not rely on it having run by the time ListTools
  // returns.
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(notes.Items()[0], R"(notifications/progress {"progress":1})");
  ZELNOR_EXPECT_OK((*c)->Close(Context::Background()));  // 405 on DELETE is fine

  std::lock_guard<std::mutex> lock(mu);
  // The three POSTs are initialize, the initialized notification and tools/list; DELETE has a
  // handler of its own. The first carries no session or revision because neither is known yet, and
  // both later ones must carry the two values.
  ASSERT_EQ(seen_headers.size(), 3u);
  EXPECT_EQ(seen_headers[0], "||application/json, text/event-stream");
  EXPECT_EQ(seen_headers[1], "sess-1|2025-03-26|application/json, text/event-stream");
  EXPECT_EQ(seen_headers[2], "sess-1|2025-03-26|application/json, text/event-stream");
}

// One scripted server gives each method a different bad answer, so each call below meets one kind
// of failure. All of them use the same client, which shows that a failed call does not break the
// connection for the next.
TEST(HttpClient, FailuresOfTheServer) {
  ScriptedServer s;
  s.server().Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    auto msg = ParseMessage(req.body);
    if (msg && msg->method == "initialize") {
      res.set_content(std::string(kInitResult), "application/json");
      return;
    }
    if (msg && msg->IsNotification()) {
      // The client's initialized notification lands here and must be accepted for the connection
      // to come up.
      res.status = 202;
      return;
    }
    if (msg && msg->method == "tools/list") {
      res.status = 500;
      // 5000 bytes is more than the 4096 an HttpStatusError keeps, so the check on the body size
      // below proves the cut.
      res.set_content(std::string(5000, 'x'), "text/plain");
      return;
    }
    if (msg && msg->method == "ping") {  // an event stream that ends without the response
      // The single event is complete and is a notification, so the stream ends in good order but
      // with the request still open.
      res.set_content("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n",
                      "text/event-stream");
      return;
    }
    if (msg && msg->method == "resources/list") {
      // The status is 200 here, so the failure must come from the content type, which is neither
      // JSON nor an event stream.
      res.set_content("<html/>", "text/html");
      return;
    }
    // Reached by tools/call: 202 is right for a notification, but it leaves a request without its
    // response.
    res.status = 202;  // no answer at all
  });
  HttpClientOptions o;
  o.url = s.url();
  o.send = s.Send();
  auto c = Client::Connect(Context::Background(), NewHttpConnection(std::move(o)));
  ZELNOR_ASSERT_OK(c);
  Context ctx;

  auto list = (*c)->ListTools(ctx);
  ASSERT_FALSE(list.has_value());
  const HttpStatusError* e = list.error().As<HttpStatusError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 500);
  EXPECT_EQ(e->body.size(), 4096u);

  auto ping = (*c)->Ping(ctx);
  EXPECT_EQ(ping.error().Text(), "mcp: the event stream ended without the response");
  auto resources = (*c)->ListResources(ctx);
  EXPECT_EQ(resources.error().Text(), R"(mcp: unexpected content type "text/html" in the answer)");
  auto call = (*c)->CallTool(ctx, {.name = "x"});
  EXPECT_EQ(call.error().Text(), "mcp: the server sent no response to the request");
  // No session id was given, so closing sends nothing.
  ZELNOR_EXPECT_OK((*c)->Close(ctx));
  // After Close a call fails with ErrClosed, not with the event stream error that the same ping
  // gave above.
  EXPECT_TRUE((*c)->Ping(ctx).error().Is(ErrClosed));
}

// A server stopped before its serving thread got going must not wait for itself.
TEST(HttpServerServe, ReturnsOnAContextThatIsAlreadyDone) {
  Server server({"stopped", "1.0", ""});
  HttpServer http(server, HttpServerOptions{});
  // Needed even though nothing is served: without a bound port Serve would fail with its own error
  // and not with Canceled.
  ZELNOR_ASSERT_OK(http.Listen("127.0.0.1", 0));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is done before Serve begins, so its callback runs Shutdown at once on this same
  // thread. `serving` is still false then, so Shutdown does not wait; Serve finds `stopped` set,
  // skips listening and returns the context's error.
  cancel();
  EXPECT_TRUE(http.Serve(ctx).error().Is(context::Canceled));
}

}  // namespace
}  // namespace zelnor::mcp
