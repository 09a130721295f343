#include "zelnor/base/http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::http {
namespace {

using namespace std::chrono_literals;

// Loopback servers only: a proxy configured in the environment that runs the tests must not take
// these requests (tests that want the environment's proxy set it themselves).
const bool kProxyEnvironmentCleared = [] {
  // The loop runs in the initializer of a namespace-scope constant, so the variables are gone
  // before main starts a test or a thread; unsetenv must not race with other threads reading the
  // environment.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  // The value carries no information; it gives the lambda something to initialize.
  return true;
}();

// A loopback server for one test. Handlers run on the server's threads.
class TestServer {
 public:
  TestServer() = default;
  // Destroying a std::thread that is still joinable terminates the process, so the destructor has
  // to stop and join even when a failed ASSERT left the test early.
  ~TestServer() { Stop(); }

  httplib::Server& server() { return server_; }

  // Handlers and the port must be settled before the accept loop runs. ASSERT_GT leaves this
  // function when binding fails, before a thread exists, and Stop then finds nothing to join.
  void Start() {
    // Binding happens on the calling thread, so port_ is known once Start returns. The system
    // picks the port, which keeps test processes running side by side from colliding.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs: wait for it so that Stop() always ends it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Can be called repeatedly: after the join the thread is no longer joinable, so a later call
  // does nothing. stop() has to precede join(), since the accept loop does not end by itself and
  // the join would wait forever.
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  // Valid after Start; until then port_ is 0. Handlers may call it too, because they run once the
  // port has been set.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A latch that a blocked handler waits on until the test releases it. Declared before the server
// in a test, so that the server (and its handler threads) ends before the latch does.
class Gate {
 public:
  // Announces the arrival, then blocks. Waiting gives up the mutex, which lets WaitEntered and
  // Release proceed. Since released_ is never reset, a handler that arrives after the release
  // passes straight through.
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    // One condition variable serves two different conditions, so notify_all is needed: notify_one
    // could wake a thread waiting for the other flag, which would go back to sleep.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The flags remember events that happened before anyone waited. A WaitEntered that starts after
  // the handler arrived returns at once instead of missing the notification.
  bool entered_ = false;
  bool released_ = false;
};

// A port on 127.0.0.1 with nothing listening.
int ClosedPort() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one.
  // The socket never listens and is closed before returning, so a connection to that port is
  // refused rather than left hanging.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // The kernel stores the port in network byte order; callers put it into a URL and need the
  // host's order.
  return ntohs(addr.sin_port);
}

// Returns a reference obtained through the error, so the error must stay alive while it is used;
// the tests keep the Result in a named variable for that reason. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
const TransportError& PayloadOf(const Error& err) {
  // Stands in when the payload is missing: the test has already been marked as failed, and later
  // checks read default values instead of a null pointer. It is static so that the returned
  // reference stays valid.
  static const TransportError none;
  const TransportError* p = err.As<TransportError>();
  EXPECT_NE(p, nullptr) << err.Text();
  return p != nullptr ? *p : none;
}

TEST(Headers, CaseInsensitiveLookupKeepsOrderAndRepeats) {
  Headers h;
  h.Add("X-Log-ID", "a");
  h.Add("content-type", "text/plain");
  h.Add("x-log-id", "b");
  EXPECT_TRUE(h.Has("X-LOG-ID"));
  EXPECT_EQ(h.Get("X-Log-Id"), "a");
  EXPECT_EQ(h.Values("x-log-id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("missing"), "");
  // Both earlier fields go, whatever their spelling, and the new one is appended at the end. The
  // list is then content-type followed by X-Log-Id, which is why front() is content-type and one
  // entry remains after the Del.
  h.Set("X-Log-Id", "c");
  EXPECT_EQ(h.Values("x-log-id"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.entries().front().first, "content-type");
  h.Del("CONTENT-TYPE");
  EXPECT_EQ(h.size(), 1u);
}

TEST(Client, GetReturnsStatusHeadersAndBody) {
  TestServer srv;
  // The start value tells a handler that never ran ("unset") from a request without the header
  // (""). libcurl sends an Accept header of its own by default, so the empty string expected below
  // means that default was suppressed.
  std::string seen_accept = "unset";
  size_t seen_repeats = 0;
  srv.server().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    seen_accept = req.has_header("Accept") ? req.get_header_value("Accept") : "";
    seen_repeats = req.get_header_value_count("X-Rep");
    res.set_header("X-Log-ID", "one");
    res.set_header("X-Log-ID", "two");
    // A status other than the usual 200 shows that the number comes from the response.
    res.status = 203;
    res.set_content("hello body", "text/plain");
  });
  srv.Start();

  Request req;
  req.url = srv.Url("/hello");
  req.headers.Add("X-Rep", "1");
  req.headers.Add("X-Rep", "2");
  Client client;
  auto resp = client.Send(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 203);
  EXPECT_EQ(resp->body, "hello body");
  // "hello body" is 5 + 1 + 4 = 10 bytes; the received count and the declared length have to
  // agree.
  EXPECT_EQ(resp->body_bytes, 10);
  EXPECT_EQ(resp->content_length, 10);
  EXPECT_EQ(resp->headers.Values("x-log-id"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->headers.Get("content-type"), "text/plain");
  EXPECT_EQ(seen_accept, "");  // nothing beyond what the caller set
  EXPECT_EQ(seen_repeats, 2u);
}

TEST(Client, PutSendsStringAndStreamedBodies) {
  TestServer srv;
  std::mutex mu;
  std::vector<std::string> bodies, types, lengths, methods;
  // Shared by both routes. The exchanges run one after another, so index 0 is the string PUT, 1
  // the streamed PUT and 2 the empty POST. A header that is absent is recorded as an empty string.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    bodies.push_back(req.body);
    types.push_back(req.get_header_value("Content-Type"));
    lengths.push_back(req.get_header_value("Content-Length"));
    methods.push_back(req.method);
    res.status = 201;
  };
  srv.server().Put("/up", record);
  srv.server().Post("/up", record);
  srv.Start();
  Client client;

  Request put;
  put.method = "PUT";
  put.url = srv.Url("/up");
  put.headers.Add("Content-Type", "image/png");
  put.body = std::string(5000, 'x');
  auto r1 = client.Send(Context::Background(), put);
  ZELNOR_ASSERT_OK(r1);
  EXPECT_EQ(r1->status, 201);

  // A streamed body: the reader is never asked for more than the declared length.
  std::string source(70000, 'a');
  // The source holds 70000 + 13 bytes while 70000 are declared. The reader below fills whatever
  // span it gets, so the size of the span offered near the end is what keeps the tail out of the
  // request.
  source.append("TAIL-NOT-SENT");
  size_t offset = 0;
  Request streamed;
  streamed.method = "PUT";
  streamed.url = srv.Url("/up");
  streamed.body_length = 70000;
  streamed.body_reader = [&](std::span<char> buf) -> Result<size_t> {
    // Takes the smaller of the room offered and the bytes left, and offset carries the position
    // from one call to the next.
    size_t n = std::min(buf.size(), source.size() - offset);
    std::memcpy(buf.data(), source.data() + offset, n);
    offset += n;
    return n;
  };
  auto r2 = client.Send(Context::Background(), streamed);
  ZELNOR_ASSERT_OK(r2);

  Request empty_post;
  empty_post.method = "POST";
  empty_post.url = srv.Url("/up");
  auto r3 = client.Send(Context::Background(), empty_post);
  ZELNOR_ASSERT_OK(r3);

  // The handler wrote these vectors on server threads, so reading them takes the same mutex.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], std::string(5000, 'x'));
  EXPECT_EQ(types[0], "image/png");
  EXPECT_EQ(methods[0], "PUT");
  EXPECT_EQ(bodies[1], std::string(70000, 'a'));
  EXPECT_EQ(lengths[1], "70000");
  EXPECT_EQ(types[1], "");  // no content type unless the caller sets one
  EXPECT_EQ(methods[2], "POST");
  EXPECT_EQ(lengths[2], "0");
  // For a POST libcurl would add a form content type by itself; the empty value means that default
  // is turned off as well.
  EXPECT_EQ(types[2], "");
}

TEST(Client, BodyReaderFailureAbortsWithItsError) {
  TestServer srv;
  srv.server().Put("/up",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  srv.Start();
  const Error broken = Error::New("disk went away");
  const struct {
    const char* name;
    bool fail;  // the reader fails; otherwise it ends early
  } cases[] = {{"reader error", true}, {"short body", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "PUT";
    req.url = srv.Url("/up");
    // The first call delivers 10 of the 100 declared bytes. The second either fails or returns 0,
    // which ends the body 90 bytes short; both outcomes must abort the exchange, since the
    // announced Content-Length can no longer be met.
    req.body_length = 100;
    int calls = 0;
    req.body_reader = [&](std::span<char> buf) -> Result<size_t> {
      // The post-increment makes the first call compare 0 and fall through to the data; later
      // calls take the failing or ending branch.
      if (calls++ > 0) {
        if (c.fail) return Fail(broken);
        return size_t{0};
      }
      std::memset(buf.data(), 'b', 10);
      return size_t{10};
    };
    Client client;
    auto resp = client.Send(Context::Background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kAborted);
    // Just the failing reader has an error of its own to hand back, and its text must arrive with
    // no prefix added. For the short body the kind alone is checked.
    if (c.fail) {
      EXPECT_TRUE(resp.error().Is(broken));
      EXPECT_EQ(resp.error().Text(), "disk went away");
    }
  }
}

TEST(Client, RedirectIsReturnedNotFollowed) {
  TestServer srv;
  // Counts visits on a server thread while the test thread reads it, hence the atomic. It must
  // stay 0: a followed redirect would raise it and return "moved here" with status 200.
  std::atomic<int> target_hits{0};
  srv.server().Get("/from", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(srv.Url("/to"), 302);
  });
  srv.server().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("moved here", "text/plain");
  });
  srv.Start();
  Request req;
  req.url = srv.Url("/from");
  Client client;
  auto resp = client.Send(Context::Background(), req);
  ZELNOR_ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), srv.Url("/to"));
  EXPECT_EQ(target_hits.load(), 0);
}

TEST(Client, BeforeSendHookRefusesWithoutSending) {
  TestServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  srv.Start();
  const Error refused = Error::New("MCP client refuses credential forwarding");
  std::string seen_url;
  Request req;
  req.url = srv.Url("/x");
  req.before_send = [&](const Request& r) -> Status {
    // Copying the URL shows that the hook ran and saw the request as the caller built it.
    seen_url = r.url;
    return refused;
  };
  Trace trace;
  Client client;
  auto resp = client.Send(Context::Background(), req, &trace);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(refused));
  EXPECT_EQ(resp.error().Text(), refused.Text());
  EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kRefused);
  EXPECT_EQ(PayloadOf(resp.error()).phase, Phase::kNotSent);
  EXPECT_EQ(seen_url, srv.Url("/x"));
  // The refusal comes before any connection is made, so both the trace and the server's hit
  // counter stay untouched.
  EXPECT_FALSE(trace.ConnectionObtained());
  EXPECT_EQ(hits.load(), 0);

  // The same request with an agreeing hook does reach the handler, so the zero hits above were due
  // to the refusal and not to a wrong route.
  req.before_send = [](const Request&) -> Status { return Ok(); };
  ZELNOR_EXPECT_OK(client.Send(Context::Background(), req));
  EXPECT_EQ(hits.load(), 1);
}

TEST(Client, ResponseBodyCap) {
  TestServer srv;
  // 1 << 20 is 1048576 bytes, large enough to arrive in more than one piece.
  const std::string big(1 << 20, 'z');
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.Start();
  Client client;

  struct Case {
    const char* name;
    int64_t cap;
    bool stream;
    bool ok;
  };
  // The cap is inclusive: 1048576 lets the body through and 1048575 fails it by one byte. The
  // limit applies to collected and streamed bodies alike, and -1 turns it off.
  const Case cases[] = {
      {"collected, exactly the size", int64_t{1} << 20, false, true},
      {"collected, one byte short", (int64_t{1} << 20) - 1, false, false},
      {"streamed, exactly the size", int64_t{1} << 20, true, true},
      {"streamed, far too small", 1000, true, false},
      {"no cap", -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = srv.Url("/big");
    req.max_response_bytes = c.cap;
    int64_t streamed = 0;
    if (c.stream) {
      req.on_response_data = [&](std::string_view chunk) -> Status {
        streamed += static_cast<int64_t>(chunk.size());
        return Ok();
      };
    }
    auto resp = client.Send(Context::Background(), req);
    if (c.ok) {
      ZELNOR_ASSERT_OK(resp);
      EXPECT_EQ(resp->body_bytes, int64_t{1} << 20);
      // A streamed body is counted by the sink and a collected one by the size of Response::body;
      // either way the whole body must have arrived.
      EXPECT_EQ(c.stream ? streamed : static_cast<int64_t>(resp->body.size()), int64_t{1} << 20);
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(ErrBodyTooLarge));
    const TransportError& p = PayloadOf(resp.error());
    EXPECT_EQ(p.kind, ErrorKind::kBodyTooLarge);
    // The cap concerns body bytes, so the header block is already in by the time it is exceeded,
    // and the error still reports the status.
    EXPECT_TRUE(p.ResponseReceived());
    EXPECT_EQ(p.status, 200);
    // With the cap of 1000 the sink must not have been given more than 1000 bytes before the
    // abort. For the collected case no sink is set and streamed stays 0.
    EXPECT_LE(streamed, c.cap);
  }
}

TEST(Client, CallerCallbacksCanAbortTheResponse) {
  TestServer srv;
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_content("partial", "text/plain");
  });
  srv.Start();
  Client client;
  const Error wrong_status = Error::New("download failed");
  Request req;
  req.url = srv.Url("/x");
  bool data_seen = false;
  // The server answers 206 and this check accepts 200 alone, so the exchange ends between the
  // header block and the first body byte; data_seen must remain false.
  req.on_response_headers = [&](const Response& r) -> Status {
    return r.status == 200 ? Ok() : Status(wrong_status);
  };
  req.on_response_data = [&](std::string_view) -> Status {
    data_seen = true;
    return Ok();
  };
  auto resp = client.Send(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(wrong_status));
  EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kAborted);
  EXPECT_EQ(PayloadOf(resp.error()).status, 206);
  EXPECT_FALSE(data_seen);

  const Error write_failed = Error::New("write failed");
  // Assigning nullptr empties the std::function and removes the check. The same 206 answer now
  // gets as far as the sink, whose error becomes the result.
  req.on_response_headers = nullptr;
  req.on_response_data = [&](std::string_view) -> Status { return write_failed; };
  resp = client.Send(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(write_failed));
  EXPECT_TRUE(PayloadOf(resp.error()).ResponseReceived());
}

TEST(Client, RequestTimeLimits) {
  Gate gate;
  TestServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.Enter();
    res.set_content("late", "text/plain");
  });
  srv.Start();
  Client client;

  // Each row sets one limit to 150ms and leaves the other at zero, meaning none, so the timeout
  // can be attributed to the limit under test.
  const struct {
    const char* name;
    std::chrono::milliseconds total;
    std::chrono::milliseconds header;
  } cases[] = {{"total", 150ms, 0ms}, {"response header", 0ms, 150ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = srv.Url("/slow");
    req.timeout = c.total;
    req.response_header_timeout = c.header;
    Trace trace;
    auto resp = client.Send(Context::Background(), req, &trace);
    ASSERT_FALSE(resp.has_value());
    const TransportError& p = PayloadOf(resp.error());
    EXPECT_EQ(p.kind, ErrorKind::kTimeout);
    EXPECT_TRUE(p.Timeout());
    // The handler blocks before producing an answer, so the request is out and nothing has come
    // back: the phase stops at kRequestHeaderWritten and first_response_byte stays empty.
    EXPECT_EQ(p.phase, Phase::kRequestHeaderWritten);
    EXPECT_TRUE(trace.RequestHeaderWritten());
    EXPECT_FALSE(trace.first_response_byte.has_value());
    // A limit of the request itself must not look like the context's deadline, because callers
    // tell the two apart.
    EXPECT_FALSE(resp.error().Is(context::DeadlineExceeded));
  }
  // Frees the handlers of both cases, which are still blocked although the client gave up long
  // ago. Without it the server's destructor would wait for them forever.
  gate.Release();
}

TEST(Client, ContextDeadlineEndsTheExchange) {
  Gate gate;
  TestServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response&) { gate.Enter(); });
  srv.Start();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  Request req;
  req.url = srv.Url("/slow");
  // The context's 150ms is far earlier than this hour, so it is the limit that applies, and the
  // failure is reported as kContextDone instead of kTimeout.
  req.timeout = 1h;
  Client client;
  auto resp = client.Send(ctx, req);
  // Comes before the assertions on purpose: a failing ASSERT returns from the test, and the
  // server's destructor would then wait for a handler nobody releases.
  gate.Release();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(context::DeadlineExceeded)) << resp.error().Text();
  EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kContextDone);
  EXPECT_FALSE(PayloadOf(resp.error()).Timeout());
}

TEST(Client, CancellationFromAnotherThread) {
  Gate gate;
  TestServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response&) { gate.Enter(); });
  srv.Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the cancel function; everything else is
  // captured by reference and outlives the join below.
  std::thread canceller([&, cancel = cancel] {
    // Cancelling once the handler is running guarantees that the request header has been sent,
    // which makes the phase checked below predictable rather than a matter of timing.
    gate.WaitEntered();
    cancel();
  });
  Request req;
  req.url = srv.Url("/slow");
  Trace trace;
  Client client;
  auto resp = client.Send(ctx, req, &trace);
  canceller.join();
  gate.Release();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(context::Canceled));
  EXPECT_EQ(resp.error().Text(), "context canceled");
  EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kContextDone);
  EXPECT_EQ(PayloadOf(resp.error()).phase, Phase::kRequestHeaderWritten);
  EXPECT_TRUE(trace.RequestHeaderWritten());
}

TEST(Client, DoneContextSendsNothing) {
  TestServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  srv.Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is already done when Send is called, so the exchange must end before it starts:
  // phase kNotSent and no hit on the server.
  cancel();
  Request req;
  req.url = srv.Url("/x");
  Client client;
  auto resp = client.Send(ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(context::Canceled));
  EXPECT_EQ(PayloadOf(resp.error()).phase, Phase::kNotSent);
  EXPECT_EQ(hits.load(), 0);
}

TEST(Client, TraceOnSuccessAndOnRefusedConnection) {
  TestServer srv;
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  Client client;

  Request req;
  req.url = srv.Url("/x");
  // Rules out reuse, so the connect timestamps must be present in this trace.
  req.fresh_connection = true;
  Trace ok;
  ZELNOR_ASSERT_OK(client.Send(Context::Background(), req, &ok));
  // An ASSERT is needed here because the comparisons below dereference these optionals.
  ASSERT_TRUE(ok.connect_start && ok.connect_done && ok.connection_obtained &&
              ok.request_header_written && ok.first_response_byte);
  EXPECT_LE(ok.start, *ok.connect_start);
  EXPECT_LE(*ok.connect_start, *ok.connect_done);
  EXPECT_LE(*ok.connect_done, *ok.connection_obtained);
  EXPECT_LE(*ok.connection_obtained, *ok.request_header_written);
  EXPECT_LE(*ok.request_header_written, *ok.first_response_byte);
  EXPECT_FALSE(ok.dns_start.has_value());  // an IP literal is not resolved
  EXPECT_FALSE(ok.tls_start.has_value());
  EXPECT_FALSE(ok.reused_connection);
  EXPECT_EQ(ok.failed_stage, Trace::Stage::kNone);

  // The port has no listener, so the attempt begins and is refused: connect_start is set, no later
  // phase is reached, and the failure is attributed to the connect stage.
  req.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  Trace refused;
  auto resp = client.Send(Context::Background(), req, &refused);
  ASSERT_FALSE(resp.has_value());
  const TransportError& p = PayloadOf(resp.error());
  EXPECT_EQ(p.kind, ErrorKind::kConnect);
  EXPECT_EQ(p.phase, Phase::kStarted);
  // The refusal is detected inside libcurl, so its result code has to be carried along.
  EXPECT_NE(p.curl_code, 0);
  EXPECT_TRUE(refused.connect_start.has_value());
  EXPECT_FALSE(refused.ConnectionObtained());
  EXPECT_FALSE(refused.RequestHeaderWritten());
  EXPECT_FALSE(refused.first_response_byte.has_value());
  EXPECT_EQ(refused.failed_stage, Trace::Stage::kConnect);
}

TEST(Client, ConnectionsAreReusedUnlessFresh) {
  TestServer srv;
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  srv.Start();
  Client client;
  Request req;
  req.url = srv.Url("/x");
  Trace first, second, fresh;
  ZELNOR_ASSERT_OK(client.Send(Context::Background(), req, &first));
  ZELNOR_ASSERT_OK(client.Send(Context::Background(), req, &second));
  EXPECT_FALSE(first.reused_connection);
  EXPECT_TRUE(second.reused_connection);
  EXPECT_TRUE(second.ConnectionObtained());
  // A reused connection skips connecting altogether, so the phase is absent rather than of zero
  // length.
  EXPECT_FALSE(second.connect_start.has_value());

  // An idle connection is available at this point, yet the flag must force a new one.
  req.fresh_connection = true;
  ASSERT_TRUE(client.Send(Context::Background(), req, &fresh).has_value());
  EXPECT_FALSE(fresh.reused_connection);
  EXPECT_TRUE(fresh.connect_start.has_value());

  // Closing idle connections forgets the kept-alive one.
  client.CloseIdleConnections();
  // Has to be cleared again: with the flag still set, the last exchange would open a new
  // connection no matter what CloseIdleConnections did.
  req.fresh_connection = false;
  Trace after_close;
  ZELNOR_ASSERT_OK(client.Send(Context::Background(), req, &after_close));
  EXPECT_FALSE(after_close.reused_connection);
}

TEST(Client, PinnedAddressConnectsAMadeUpHostName) {
  TestServer srv;
  std::string seen_host;
  srv.server().Get("/pinned", [&](const httplib::Request& req, httplib::Response& res) {
    seen_host = req.get_header_value("Host");
    res.set_content("pinned", "text/plain");
  });
  srv.Start();
  // Names under .invalid are reserved and do not resolve, so a successful answer means the pinned
  // address was dialed. The port still comes from the URL.
  const std::string host = "files.zelnor-test.invalid:" + std::to_string(srv.port());
  Request req;
  req.url = "http://" + host + "/pinned";
  req.pinned_address = "127.0.0.1";
  req.proxy = ProxyMode::kNone;
  Trace trace;
  Client client;
  auto resp = client.Send(Context::Background(), req, &trace);
  ZELNOR_ASSERT_OK(resp);
  EXPECT_EQ(resp->body, "pinned");
  // The server sees the made-up name with its port, not 127.0.0.1.
  EXPECT_EQ(seen_host, host);
  EXPECT_FALSE(trace.dns_start.has_value());

  // Pinning accepts IP literals; other text is an invalid request and is not looked up as a name.
  req.pinned_address = "not-an-address";
  auto bad = client.Send(Context::Background(), req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(PayloadOf(bad.error()).kind, ErrorKind::kInvalidRequest);
}

TEST(Client, UnresolvableHostIsADnsFailure) {
  Request req;
  req.url = "http://files.zelnor-test.invalid/x";
  // A proxy would resolve the name itself, and the lookup failure would not happen here.
  req.proxy = ProxyMode::kNone;
  req.timeout = 60s;
  Trace trace;
  Client client;
  auto resp = client.Send(Context::Background(), req, &trace);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kDns) << resp.error().Text();
  EXPECT_TRUE(trace.dns_start.has_value());
  // dns_start without dns_done is the trace of a failed lookup, and connecting is never attempted.
  EXPECT_FALSE(trace.dns_done.has_value());
  EXPECT_FALSE(trace.connect_start.has_value());
  EXPECT_EQ(trace.failed_stage, Trace::Stage::kDns);

  auto lookup = LookupHost(Context::Background(), "files.zelnor-test.invalid");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(PayloadOf(lookup.error()).kind, ErrorKind::kDns);
  // An address literal needs no lookup and comes back as its own text.
  auto local = LookupHost(Context::Background(), "127.0.0.1");
  ZELNOR_ASSERT_OK(local);
  EXPECT_EQ(*local, std::vector<std::string>{"127.0.0.1"});
}

TEST(Client, TlsToAPlainServerIsATlsFailure) {
  TestServer srv;
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  srv.Start();
  Request req;
  // The server speaks plain HTTP on this port. The TCP connection succeeds, but the reply to the
  // TLS greeting is not TLS, so the failure falls between tls_start and tls_done.
  req.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
  req.timeout = 60s;
  Trace trace;
  Client client;
  auto resp = client.Send(Context::Background(), req, &trace);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kTls) << resp.error().Text();
  EXPECT_TRUE(trace.connect_done.has_value());
  EXPECT_TRUE(trace.tls_start.has_value());
  EXPECT_FALSE(trace.tls_done.has_value());
  // For https a connection counts as obtained after the handshake, so the completed TCP connect
  // alone is not enough.
  EXPECT_FALSE(trace.ConnectionObtained());
  EXPECT_EQ(trace.failed_stage, Trace::Stage::kTls);
}

// A self-signed certificate for one host name, written as PEM files into a fresh directory.
class SelfSignedCertificate {
 public:
  explicit SelfSignedCertificate(const std::string& dns_name) {
    // mkdtemp replaces the X characters in place, so it needs a writable array rather than a
    // string literal. The directory it creates is accessible to the owner alone, which suits the
    // private key stored in it.
    char tmpl[] = "/tmp/zelnor-http-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cert_path_ = dir_ + "/cert.pem";
    key_path_ = dir_ + "/key.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Versions are counted from zero, so 2 means X.509 v3, the version that allows the extension
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until 86400 seconds, one day, from now; the margin in the past
    // tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    // This pointer belongs to the certificate and is not freed separately. Using the same name as
    // issuer below makes the certificate self-signed, so it can act as its own authority in a
    // ca_file.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zelnor test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Host verification goes by this alternative name; the common name set above matches no host
    // used in the tests.
    std::string san = "DNS:" + dns_name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    // Adds a copy, with -1 meaning at the end, so the local extension still has to be freed.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes after all fields are set, since the signature covers them and a later change
    // would invalidate it.
    X509_sign(x, key, EVP_sha256());
    FILE* f = fopen(cert_path_.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    f = fopen(key_path_.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted so that the server can load it
    // without a prompt.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~SelfSignedCertificate() { std::filesystem::remove_all(dir_); }
  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }

 private:
  std::string dir_, cert_path_, key_path_;
};

TEST(Client, TlsWithPinnedAddressAndOwnAuthority) {
  const std::string name = "files.zelnor-test.invalid";
  SelfSignedCertificate cert(name);
  // TestServer holds a plain HTTP server, so this test repeats its steps by hand: bind, start the
  // thread, wait until it runs, and at the end stop and join.
  httplib::SSLServer server(cert.cert_path().c_str(), cert.key_path().c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret stuff", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  struct Case {
    const char* name;
    std::string host;
    bool trust;
    bool ok;
  };
  // The second row keeps the right name but lacks the trust, and the third has the trust but a
  // name the certificate does not list. Each must fail alone, which shows that pinning the address
  // relaxes neither check.
  const Case cases[] = {
      {"trusted authority, matching name", name, true, true},
      {"unknown authority", name, false, false},
      {"name mismatch", "other.zelnor-test.invalid", true, false},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = "https://" + c.host + ":" + std::to_string(port) + "/secure";
    req.pinned_address = "127.0.0.1";
    req.proxy = ProxyMode::kNone;
    req.timeout = 60s;
    // Makes each case perform its own handshake; a connection kept alive from the trusted case
    // would skip the verification under test.
    req.fresh_connection = true;
    if (c.trust) req.ca_file = cert.cert_path();
    Trace trace;
    auto resp = client.Send(Context::Background(), req, &trace);
    EXPECT_TRUE(trace.tls_start.has_value());
    if (c.ok) {
      ZELNOR_ASSERT_OK(resp);
      EXPECT_EQ(resp->body, "secret stuff");
      ASSERT_TRUE(trace.tls_done.has_value());
      EXPECT_LE(*trace.tls_start, *trace.tls_done);
      EXPECT_LE(*trace.tls_done, *trace.request_header_written);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kTls) << resp.error().Text();
      EXPECT_EQ(trace.failed_stage, Trace::Stage::kTls);
      EXPECT_FALSE(trace.ConnectionObtained());
    }
  }
  server.stop();
  listener.join();
}

TEST(Client, ProxySelection) {
  TestServer proxy;
  std::mutex mu;
  std::vector<std::string> targets;
  // A client sends a plain http request to a proxy with the complete URL as its target, so an
  // ordinary server with a catch-all route can play the proxy and record that target.
  proxy.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    targets.push_back(req.target);
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  Client client;

  Request req;
  // The host does not resolve, so an answer can have come through the proxy alone.
  req.url = "http://upstream.zelnor-test.invalid/path?q=1";
  req.proxy = ProxyMode::kExplicit;
  req.proxy_url = proxy_url;
  auto explicit_resp = client.Send(Context::Background(), req);
  ZELNOR_ASSERT_OK(explicit_resp);
  EXPECT_EQ(explicit_resp->body, "via proxy");

  // The environment's proxy is used by default and ignored with kNone.
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  req.proxy = ProxyMode::kEnvironment;
  auto env_resp = client.Send(Context::Background(), req);
  req.proxy = ProxyMode::kNone;
  // The environment still names the proxy here. If kNone were ignored, the proxy would answer "via
  // proxy"; going direct hits a closed port and fails to connect.
  req.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/direct";
  auto direct = client.Send(Context::Background(), req);
  ::unsetenv("http_proxy");
  // The results are checked after the variable is removed, so a failing ASSERT cannot leave it set
  // for later tests.
  ZELNOR_ASSERT_OK(env_resp);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(PayloadOf(direct.error()).kind, ErrorKind::kConnect);

  std::lock_guard<std::mutex> lock(mu);
  // Exactly two entries, the explicit and the environment exchange; the direct one never arrived
  // at the proxy.
  EXPECT_EQ(targets, (std::vector<std::string>{"http://upstream.zelnor-test.invalid/path?q=1",
                                               "http://upstream.zelnor-test.invalid/path?q=1"}));
}

TEST(Client, InvalidRequestsAreRefusedBeforeSending) {
  // Valid as it stands, so the edit in each row is the sole reason for rejection.
  Request base;
  base.url = "http://127.0.0.1:1/x";
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
  };
  // The injection row holds a line break that would otherwise start a second header field, X-B.
  // The reader row keeps the default body_length of -1, which leaves the exact length unknown.
  const Case cases[] = {
      {"relative URL", [](Request& r) { r.url = "/just/a/path"; }},
      {"not http", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }},
      {"space in URL", [](Request& r) { r.url = "http://127.0.0.1/a b"; }},
      {"header injection", [](Request& r) { r.headers.Add("X-A", "v\r\nX-B: w"); }},
      {"bad header name", [](Request& r) { r.headers.Add("X A", "v"); }},
      {"bad method", [](Request& r) { r.method = "GE T"; }},
      {"reader without length",
       [](Request& r) { r.body_reader = [](std::span<char>) -> Result<size_t> { return 0; }; }},
      {"explicit proxy without URL", [](Request& r) { r.proxy = ProxyMode::kExplicit; }},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that one edit does not carry over to the next.
    Request req = base;
    c.edit(req);
    bool hook_ran = false;
    req.before_send = [&](const Request&) -> Status {
      hook_ran = true;
      return Ok();
    };
    auto resp = client.Send(Context::Background(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(PayloadOf(resp.error()).kind, ErrorKind::kInvalidRequest);
    EXPECT_EQ(PayloadOf(resp.error()).phase, Phase::kNotSent);
    // Validation precedes the hook, so before_send is not asked about a request that could not be
    // sent anyway.
    EXPECT_FALSE(hook_ran);
  }
}

TEST(Client, ConcurrentExchangesOnOneClient) {
  TestServer srv;
  srv.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  srv.Start();
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Request req;
        // The numbers are distinct across threads: thread 3 at step 7 asks for 307, and the
        // largest is 509. The server echoes the number, so an answer delivered to the wrong
        // exchange would not match and would go uncounted.
        req.url = srv.Url("/n/" + std::to_string(t * 100 + i));
        auto resp = client.Send(Context::Background(), req);
        if (resp && resp->body == std::to_string(t * 100 + i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads with 10 exchanges each; the joins above make the count final.
  EXPECT_EQ(good.load(), 60);
}

// The port is kept when the URL names it, even 443 for https, and left out otherwise. An IPv6 host
// keeps its brackets, while path and query are dropped.
TEST(Origin, SchemeHostAndExplicitPort) {
  const struct {
    const char* url;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"https://mcp.example.com/mcp", "https://mcp.example.com"},
      {"http://127.0.0.1:8080/mcp?x=1", "http://127.0.0.1:8080"},
      {"http://[::1]:9/p", "http://[::1]:9"},
      {"https://example.com:443/", "https://example.com:443"},
      {"/relative", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = Origin(c.url);
    // A null origin marks inputs without a scheme and host, which must give an error rather than
    // an empty string.
    if (c.origin == nullptr) {
      EXPECT_FALSE(o.has_value());
    } else {
      ZELNOR_ASSERT_OK(o);
      EXPECT_EQ(*o, c.origin);
    }
  }
}

}  // namespace
}  // namespace zelnor::http
