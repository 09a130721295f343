/*
 * Checks the record and its filter, the error chain, exchanges over loopback, the call observation
 * and the sending hook. RawServer sends fixed bytes or stays silent, so that ObserveHTTP meets
 * real connection, TLS, cancellation and body failures; where a test needs an exact error kind,
 * TransportFailure builds the error by hand. Table tests name each case through SCOPED_TRACE.
 * Comparing whole Diagnostics records also catches a field that should have stayed empty.
 */
#include "zelnor/capabilitymcp/client/diagnostics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capabilitymcp/client/diagnostics_internal.h"

namespace zelnor::capabilitymcp::client {
namespace {

using namespace std::chrono_literals;

// Loopback servers only: a proxy configured in the environment that runs the tests must not take
// these requests (tests that want the environment's proxy set it themselves).
const bool kProxyEnvironmentCleared = [] {
  // Runs in the same static initialisation that registers the tests of this file, so before any of
  // them starts a thread; unsetenv must not race with other threads that read the environment.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  // The value itself carries nothing; a namespace-scope constant just gives the loop an
  // initialiser to run in.
  return true;
}();

// A loopback TCP server that answers every connection with fixed bytes after its first read, or
// holds the connection until released.
class RawServer {
 public:
  explicit RawServer(std::string answer, bool hold = false)
      : answer_(std::move(answer)), hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port. getsockname below overwrites the struct
    // with the port that was chosen, so servers running side by side do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // From here on the kernel queues connections, so a client may connect as soon as the
    // constructor returns, even if the thread has not reached accept yet.
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body and not in the initialiser list: mu_, cv_ and the counters are declared
    // after thread_ and must be constructed before Serve uses them.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. Release wakes a Serve that is holding a connection, shutdown makes a
  // blocked accept fail so that the loop ends, and join waits for that. Only then is the
  // descriptor closed, so Serve cannot call accept on a number that has been closed and given to
  // something else.
  ~RawServer() {
    Release();
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  // The scheme changes only what the client tries to speak; the server sends the same bytes for
  // "http" and "https".
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/x";
  }
  void WaitForRequest() {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits on the count and not just on the signal, so a request that arrived before this call is
    // not missed.
    cv_.wait(lock, [&] { return requests_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays true, so a connection accepted after the release is no longer held.
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Takes one connection at a time: read, count, then answer or hold, then close. The close is
  // also what cuts off a body shorter than its Content-Length.
  void Serve() {
    while (true) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      // A single read stands for the whole request and its bytes are not parsed. A client that
      // connects and closes without sending is not counted and does not wake WaitForRequest.
      if (read(c, buf, sizeof(buf)) > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        ++requests_;
        cv_.notify_all();
        // The wait gives up mu_ while it blocks, which lets WaitForRequest see the count and
        // Release set the flag. Meanwhile the connection stays open and silent.
        if (hold_) cv_.wait(lock, [&] { return released_; });
      }
      // A holding server closes without sending answer_, which is why the tests that hold pass an
      // empty string.
      if (!hold_) {
        size_t off = 0;
        while (off < answer_.size()) {
          // write may take only part of the data, so off marks where the next one continues. A
          // failed write gives up on this connection and the server goes on to the next.
          ssize_t n = write(c, answer_.data() + off, answer_.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      close(c);
    }
  }

  std::string answer_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  bool released_ = false;
};

// Lets the kernel pick a free port and closes the socket again without listening, so a connection
// to that port is refused as long as nothing else takes it in the meantime.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Hands the trace on to the shared client, so ObserveHTTP can see a connection phase that failed
// there.
SendFunc ClientSend() {
  return [](const Context& ctx, const http::Request& req, http::Trace* trace) {
    return http::DefaultClient().Send(ctx, req, trace);
  };
}

Error TransportFailure(http::ErrorKind kind, std::string text = "http: failure",
                       std::vector<Error> causes = {}) {
  // Only the kind is set; the payload's other members keep their defaults.
  http::TransportError p;
  p.kind = kind;
  return Error::Typed<http::TransportError>(std::move(text), p, std::move(causes));
}

// ---- the record ---------------------------------------------------------------------------------

TEST(Diagnostics, JsonKeysInOrderAndOmittedWhenEmpty) {
  Diagnostics d;
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(json::Marshal(d).value(), "{}");

  d.HTTPStatus = 500;
  d.LogID = "log-1";
  d.CFRay = "0123456789abcdef-SJC";
  d.NetworkStage = "http";
  d.DurationMS = 42;
  d.TransferStage = "transfer";
  EXPECT_FALSE(d.empty());
  // The text comparison fixes the order of the keys as well as their values.
  EXPECT_EQ(json::Marshal(d).value(),
            R"({"http_status":500,"log_id":"log-1","cf_ray":"0123456789abcdef-SJC",)"
            R"("network_stage":"http","duration_ms":42,"transfer_stage":"transfer"})");

  Diagnostics zero_duration;
  zero_duration.DurationMS = 0;  // measured as zero: present
  EXPECT_FALSE(zero_duration.empty());
  EXPECT_EQ(json::Marshal(zero_duration).value(), R"({"duration_ms":0})");

  Diagnostics back;
  // Decoding the encoded text must give back an equal record, the optional duration included.
  ZELNOR_ASSERT_OK(json::Unmarshal(json::Marshal(d).value(), &back));
  EXPECT_EQ(back, d);
}

TEST(Diagnostics, SafeFilter) {
  // One leading character plus 127 more is the longest log ID that passes; the second case appends
  // "c" to reach 129.
  const std::string allowed128 = "A" + std::string(127, 'b');
  struct Case {
    const char* name;
    Diagnostics in;
    std::vector<std::string> secrets;
    Diagnostics want;
  };
  // Each of these helpers sets one field and leaves the others at their defaults, so a case shows
  // the fate of that field alone.
  auto log = [](std::string v) {
    Diagnostics d;
    d.LogID = std::move(v);
    return d;
  };
  auto ray = [](std::string v) {
    Diagnostics d;
    d.CFRay = std::move(v);
    return d;
  };
  auto status = [](int v) {
    Diagnostics d;
    d.HTTPStatus = v;
    return d;
  };
  auto duration = [](int64_t v) {
    Diagnostics d;
    d.DurationMS = v;
    return d;
  };
  auto stage = [](std::string v) {
    Diagnostics d;
    d.NetworkStage = std::move(v);
    return d;
  };
  auto transfer = [](std::string v) {
    Diagnostics d;
    d.TransferStage = std::move(v);
    return d;
  };
  const Diagnostics none;
  // The cases stand on both sides of each limit: 128 and 129 characters, status 99 and 100, 599
  // and 600, 86'400'000 and 86'400'001 ms. "ab..cd" passes because its middle run is empty, while
  // "eyJh.eyJz.sig-_" has three filled runs. The secret "89abc" lies inside the hex digits of the
  // ray ID, so a match in the middle of a value is enough to drop it.
  const std::vector<Case> cases = {
      {"log id of 128 allowed characters", log(allowed128), {}, log(allowed128)},
      {"log id of 129 characters", log(allowed128 + "c"), {}, none},
      {"log id with every allowed character", log("0a_b.c:d-E"), {}, log("0a_b.c:d-E")},
      {"log id starting with -", log("-abc"), {}, none},
      {"log id starting with _", log("_abc"), {}, none},
      {"log id with a space", log("ab c"), {}, none},
      {"empty log id", log(""), {}, none},
      {"log id with the personal-key prefix in upper case", log("req-ZPK_abc"), {}, none},
      {"log id with an access-token prefix", log("zoat_abc"), {}, none},
      {"log id with a refresh-token prefix", log("x-Zort_1"), {}, none},
      {"log id with an authorization-code prefix", log("zoac_9"), {}, none},
      {"log id shaped like a signed token", log("eyJh.eyJz.sig-_"), {}, none},
      {"log id with two dots but an empty run", log("ab..cd"), {}, log("ab..cd")},
      {"log id with one dot", log("ab.cd"), {}, log("ab.cd")},
      {"log id holding a secret", log("abc-secret123-x"), {"secret123"}, none},
      {"empty secret drops nothing", log("abc"), {""}, log("abc")},
      {"cf-ray", ray("0123456789abcDEF-SJC"), {}, ray("0123456789abcDEF-SJC")},
      {"cf-ray lower-case location", ray("0123456789abcdef-sjc"), {}, none},
      {"cf-ray of 15 digits", ray("0123456789abcde-SJC"), {}, none},
      {"cf-ray holding a secret", ray("0123456789abcdef-SJC"), {"89abc"}, none},
      {"status 99", status(99), {}, none},
      {"status 100", status(100), {}, status(100)},
      {"status 599", status(599), {}, status(599)},
      {"status 600", status(600), {}, none},
      {"duration of one day", duration(86'400'000), {}, duration(86'400'000)},
      {"duration zero", duration(0), {}, duration(0)},
      {"duration over one day", duration(86'400'001), {}, none},
      {"negative duration", duration(-1), {}, none},
      {"stage dns", stage("dns"), {}, stage("dns")},
      {"stage response_decode", stage("response_decode"), {}, stage("response_decode")},
      {"stage DNS", stage("DNS"), {}, none},
      {"stage free text", stage("connection reset by peer"), {}, none},
      {"transfer stage write", transfer("write"), {}, transfer("write")},
      {"transfer stage unknown", transfer("upload"), {}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Diagnostics before = c.in;
    EXPECT_EQ(c.in.Safe(c.secrets), c.want);
    EXPECT_EQ(c.in, before);  // the receiver is not changed
  }
}

// ---- the error chain ----------------------------------------------------------------------------

struct ToolFailure {
  // The wrapper's own payload is of another type, so finding this code through As shows that the
  // lookup goes on to the cause.
  std::string code;
};

TEST(Diagnostics, WithDiagnosticsKeepsTheCauseVisible) {
  // A nil error stays nil even with a record that has content, so attaching diagnostics cannot
  // turn success into failure.
  EXPECT_TRUE(WithDiagnostics(Error(), Diagnostics{.HTTPStatus = 500}).IsNil());

  const Error sentinel = Error::New("refresh outcome unknown; do not replay old refresh token");
  // Gives a chain of three levels once wrapped: the diagnostics over typed over sentinel. Is has
  // to find both lower ones.
  Error typed = Error::Typed<ToolFailure>("NOT_FOUND", ToolFailure{"NOT_FOUND"}, {sentinel});
  Diagnostics d;
  d.HTTPStatus = 404;
  d.LogID = "log-7";
  d.NetworkStage = "bogus";  // dropped by Safe
  Error wrapped = WithDiagnostics(typed, d);
  EXPECT_EQ(wrapped.Text(), "NOT_FOUND");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_TRUE(wrapped.Is(typed));
  ASSERT_NE(wrapped.As<ToolFailure>(), nullptr);
  EXPECT_EQ(wrapped.As<ToolFailure>()->code, "NOT_FOUND");
  // Exactly one cause: the sentinel is reached through typed and is not listed again beside it.
  ASSERT_EQ(wrapped.Causes().size(), 1u);
  EXPECT_EQ(wrapped.Causes()[0], typed);
  ASSERT_NE(wrapped.As<diagnosticError>(), nullptr);
  EXPECT_EQ(wrapped.As<diagnosticError>()->cause, typed);

  // The extra Errorf layer makes the lookup walk down the chain. Status and log ID come back, and
  // the dropped "bogus" leaves the stage empty.
  auto [found, ok] = ErrorDiagnostics(Errorf("upload: %w", wrapped));
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, (Diagnostics{.HTTPStatus = 404, .LogID = "log-7"}));

  // An empty record is attached but reported as absent.
  Error empty = WithDiagnostics(sentinel, Diagnostics{.HTTPStatus = 42});
  // Status 42 lies below 100, so Safe leaves nothing, yet the wrapper is there. Whether a payload
  // exists and whether ok is set are two separate things.
  EXPECT_NE(empty.As<diagnosticError>(), nullptr);
  auto [nothing, ok2] = ErrorDiagnostics(empty);
  EXPECT_FALSE(ok2);
  EXPECT_TRUE(nothing.empty());

  auto [none, ok3] = ErrorDiagnostics(sentinel);
  EXPECT_FALSE(ok3);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ErrorDiagnostics(Error()).ok);
}

TEST(Diagnostics, ErrorDiagnosticsFiltersAgain) {
  // A record put together by hand (not through WithDiagnostics) still comes out filtered.
  Diagnostics raw;
  raw.LogID = "zpk_leaked";
  raw.HTTPStatus = 502;
  Error err = Error::Typed<diagnosticError>("boom", diagnosticError{Error::New("boom"), raw});
  auto [d, ok] = ErrorDiagnostics(err);
  EXPECT_TRUE(ok);
  // The status survives although the log ID beside it was dropped for its prefix.
  EXPECT_EQ(d, (Diagnostics{.HTTPStatus = 502}));
}

TEST(Diagnostics, NetworkStageOfErrors) {
  // Not context::Canceled, so the case that uses it can be recognised only by its kContextDone
  // kind.
  const Error custom_cause = Error::New("command interrupted");
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // The "beats" cases put two failures side by side, and the order of the checks in NetworkStage
  // decides, not the order in the tree: "dns beats tls" lists kTls first and still expects "dns".
  // kReceive and kRefused have no stage of their own and end at "http".
  const std::vector<Case> cases = {
      {"nil", Error(), "http"},
      {"plain", Error::New("unexpected EOF"), "http"},
      {"canceled", Errorf("call: %w", context::Canceled), "canceled"},
      {"deadline", Errorf("call: %w", context::DeadlineExceeded), "timeout"},
      {"request time limit", TransportFailure(http::ErrorKind::kTimeout), "timeout"},
      {"context ended with its own cause",
       TransportFailure(http::ErrorKind::kContextDone, "command interrupted", {custom_cause}),
       "canceled"},
      {"canceled beats dns",
       Error::Wrap("x", {TransportFailure(http::ErrorKind::kDns), context::Canceled}), "canceled"},
      {"timeout beats dns",
       Error::Wrap("x", {TransportFailure(http::ErrorKind::kDns),
                         TransportFailure(http::ErrorKind::kTimeout)}),
       "timeout"},
      {"dns", Errorf("discover: %w", TransportFailure(http::ErrorKind::kDns)), "dns"},
      {"tls", TransportFailure(http::ErrorKind::kTls), "tls"},
      {"connect", TransportFailure(http::ErrorKind::kConnect), "connect"},
      {"dns beats tls",
       Error::Wrap(
           "x", {TransportFailure(http::ErrorKind::kTls), TransportFailure(http::ErrorKind::kDns)}),
       "dns"},
      {"receive", TransportFailure(http::ErrorKind::kReceive), "http"},
      {"refused by hook", TransportFailure(http::ErrorKind::kRefused), "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkStage(c.err), c.want);
  }
}

// ---- observed exchanges over loopback -----------------------------------------------------------

TEST(ObserveHTTP, RealFailuresAreClassified) {
  // Used with an https URL below: the client's handshake gets plain HTTP text where it expects TLS
  // records, and fails.
  RawServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  struct Case {
    const char* name;
    std::string url;
    const char* stage;
  };
  // Names under .invalid are reserved and do not resolve, which makes the lookup failure
  // repeatable.
  const std::vector<Case> cases = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "connect"},
      {"peer does not speak TLS", plain.Url("https"), "tls"},
      {"name not found", "http://files.zelnor-test.invalid/x", "dns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.url = c.url;
    // With a proxy, the name lookup and the connection to the target could happen there instead of
    // in this client.
    req.proxy = http::ProxyMode::kNone;
    // Long enough that a slow name lookup is reported as "dns" and not as "timeout".
    req.timeout = 60s;
    auto observed = ObserveHTTP(Context::Background(), req, ClientSend(), {});
    ASSERT_FALSE(observed.response.has_value());
    // No answer arrived, so the stage is the only field that may be set.
    EXPECT_EQ(observed.diagnostics, (Diagnostics{.NetworkStage = c.stage}));
  }
}

TEST(ObserveHTTP, CancelledAndExpiredContexts) {
  {
    RawServer stall("", /*hold=*/true);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels only after the server has read the request, so the cancellation hits an exchange
    // that is waiting for its answer and not one that has yet to start.
    std::thread canceller([&stall, cancel = cancel] {
      stall.WaitForRequest();
      cancel();
    });
    http::Request req;
    req.url = stall.Url();
    auto observed = ObserveHTTP(ctx, req, ClientSend(), {});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(observed.response.has_value());
    EXPECT_TRUE(observed.response.error().Is(context::Canceled));
    EXPECT_EQ(observed.diagnostics, (Diagnostics{.NetworkStage = "canceled"}));
  }
  {
    RawServer stall("", /*hold=*/true);
    // The server stays silent until its destructor runs, so the deadline of 100 ms is what ends
    // the exchange.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    http::Request req;
    req.url = stall.Url();
    auto observed = ObserveHTTP(ctx, req, ClientSend(), {});
    ASSERT_FALSE(observed.response.has_value());
    EXPECT_EQ(observed.diagnostics, (Diagnostics{.NetworkStage = "timeout"}));
  }
}

TEST(ObserveHTTP, AnswersGiveStatusAndIdentifiers) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> secrets;
    Diagnostics want;
  };
  // An empty body and a closed connection end each answer right after its headers, so these cases
  // do not touch the reading of a body.
  const std::string tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // The letter case of the header names varies (x-log-id, CF-RAY) because the lookup must ignore
  // it. Two X-Log-ID lines give no log ID instead of the first. The redirect is not followed, so
  // its 302 is reported. "tok-abcdef" is a well-formed log ID and disappears only because it
  // contains the secret "abcdef".
  const std::vector<Case> cases = {
      {"500 with identifiers",
       "HTTP/1.1 500 Internal Server Error\r\nx-log-id: log-500\r\nCF-RAY: "
       "0123456789abcdef-FRA\r\n" +
           tail,
       {},
       {.HTTPStatus = 500,
        .LogID = "log-500",
        .CFRay = "0123456789abcdef-FRA",
        .NetworkStage = "http"}},
      {"200 has no stage",
       "HTTP/1.1 200 OK\r\nX-Log-ID: ok-1\r\n" + tail,
       {},
       {.HTTPStatus = 200, .LogID = "ok-1"}},
      {"401",
       "HTTP/1.1 401 Unauthorized\r\n" + tail,
       {},
       {.HTTPStatus = 401, .NetworkStage = "http"}},
      {"two log ids",
       "HTTP/1.1 200 OK\r\nX-Log-ID: a\r\nX-Log-ID: b\r\n" + tail,
       {},
       {.HTTPStatus = 200}},
      {"302 is an answer",
       "HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\n" + tail,
       {},
       {.HTTPStatus = 302, .NetworkStage = "http"}},
      {"log id echoing the token",
       "HTTP/1.1 403 Forbidden\r\nX-Log-ID: tok-abcdef\r\n" + tail,
       {"abcdef"},
       {.HTTPStatus = 403, .NetworkStage = "http"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(c.answer);
    http::Request req;
    req.url = srv.Url();
    auto observed = ObserveHTTP(Context::Background(), req, ClientSend(), c.secrets);
    // A 401 or 500 is still a completed exchange: the response holds a value and only the
    // diagnostics tell of the failure.
    ZELNOR_ASSERT_OK(observed.response);
    EXPECT_EQ(observed.diagnostics, c.want);
  }
}

TEST(ObserveHTTP, FailuresWhileReadingTheBody) {
  // The answer promises 100 bytes and the connection closes after 5.
  RawServer short_body("HTTP/1.1 200 OK\r\nX-Log-ID: body-1\r\nContent-Length: 100\r\n\r\nhello");
  http::Request req;
  req.url = short_body.Url();
  auto observed = ObserveHTTP(Context::Background(), req, ClientSend(), {});
  ASSERT_FALSE(observed.response.has_value());
  // Status and log ID come from the header block, which was complete before the body broke off.
  EXPECT_EQ(observed.diagnostics,
            (Diagnostics{.HTTPStatus = 200, .LogID = "body-1", .NetworkStage = "response_decode"}));

  // The caller's own sink failing, or its cap, adds no stage: the caller classifies it.
  RawServer full("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  req.url = full.Url();
  req.on_response_data = [](std::string_view) -> Status { return Error::New("disk full"); };
  observed = ObserveHTTP(Context::Background(), req, ClientSend(), {});
  ASSERT_FALSE(observed.response.has_value());
  // The stage stays empty because a 200 sets none and ObserveHTTP adds none for a failure that is
  // the caller's own.
  EXPECT_EQ(observed.diagnostics, (Diagnostics{.HTTPStatus = 200}));

  // The failing callback has to go first, or it could end the exchange in place of the cap. The
  // cap of 5 is below the 10 bytes the server sends.
  req.on_response_data = nullptr;
  req.max_response_bytes = 5;
  observed = ObserveHTTP(Context::Background(), req, ClientSend(), {});
  ASSERT_FALSE(observed.response.has_value());
  EXPECT_TRUE(observed.response.error().Is(http::ErrBodyTooLarge));
  EXPECT_EQ(observed.diagnostics, (Diagnostics{.HTTPStatus = 200}));
}

TEST(ObserveHTTP, TraceStageStandsInForAnUnclassifiedFailure) {
  // A transport that fails in a way the error does not tell, after its trace saw TLS fail.
  SendFunc send = [](const Context&, const http::Request&,
                     http::Trace* trace) -> Result<http::Response> {
    trace->failed_stage = http::Trace::Stage::kTls;
    // A plain error without a TransportError payload makes NetworkStage answer "http", which is
    // the one result the trace may replace.
    return Fail(Error::New("remote error"));
  };
  http::Request req;
  // Nothing is contacted at this address, since send is the stub above.
  req.url = "https://service.example/mcp";
  auto observed = ObserveHTTP(Context::Background(), req, send, {});
  EXPECT_EQ(observed.diagnostics, (Diagnostics{.NetworkStage = "tls"}));
}

// ---- call observation ---------------------------------------------------------------------------

TEST(CallObservation, ClaimRecordFinish) {
  callObservation o;
  EXPECT_TRUE(o.claim());
  EXPECT_FALSE(o.claim());  // only the first exchange of a call
  o.record({.HTTPStatus = 200, .LogID = "a"});
  o.record({.HTTPStatus = 201});
  // record replaces and does not merge: the log ID "a" of the first record is gone.
  EXPECT_EQ(o.snapshot(), (Diagnostics{.HTTPStatus = 201}));
  o.finish();
  o.record({.HTTPStatus = 500});
  EXPECT_EQ(o.snapshot(), (Diagnostics{.HTTPStatus = 201}));

  // claim tests finished_ as well as claimed_, so an exchange that begins after the call returned
  // is turned away even if nobody claimed before.
  callObservation finished_first;
  finished_first.finish();
  EXPECT_FALSE(finished_first.claim());
}

TEST(CallObservation, Wrap) {
  const Error plain = Error::New("MCP tool omitted structuredContent");
  struct Case {
    const char* name;
    Diagnostics recorded;
    Error err;
    bool decode;
    // Set when wrap must hand back the very error it was given; want is not looked at then.
    bool unchanged;
    Diagnostics want;
  };
  // For the same plain error and status 200, decode alone decides between "response_decode" and no
  // stage. In the first case decode is true too, but no status was recorded, so there is nothing
  // to attach.
  const std::vector<Case> cases = {
      {"nothing recorded, plain error", {}, plain, true, true, {}},
      {"status recorded, decode failure",
       {.HTTPStatus = 200, .LogID = "l1"},
       plain,
       true,
       false,
       {.HTTPStatus = 200, .LogID = "l1", .NetworkStage = "response_decode"}},
      {"status recorded, server error answer",
       {.HTTPStatus = 200, .LogID = "l1"},
       plain,
       false,
       false,
       {.HTTPStatus = 200, .LogID = "l1"}},
      {"recorded stage kept",
       {.HTTPStatus = 401, .NetworkStage = "http"},
       plain,
       true,
       false,
       {.HTTPStatus = 401, .NetworkStage = "http"}},
      {"error's own stage when none recorded",
       {},
       Errorf("x: %w", context::Canceled),
       true,
       false,
       {.NetworkStage = "canceled"}},
      {"recorded stage wins over the error's",
       {.NetworkStage = "connect"},
       TransportFailure(http::ErrorKind::kDns),
       true,
       false,
       {.NetworkStage = "connect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callObservation o;
    // Recording an empty record equals recording none, so the cases with {} need no branch of
    // their own.
    o.record(c.recorded);
    Error out = o.wrap(c.err, c.decode);
    // Text and identity must be those of the original error whether or not a record was attached.
    EXPECT_EQ(out.Text(), c.err.Text());
    EXPECT_TRUE(out.Is(c.err));
    if (c.unchanged) {
      EXPECT_EQ(out, c.err);
    } else {
      auto [d, ok] = ErrorDiagnostics(out);
      EXPECT_TRUE(ok);
      EXPECT_EQ(d, c.want);
    }
  }

  callObservation o;
  EXPECT_TRUE(o.wrap(Error(), true).IsNil());

  // Wrapping twice adds no second record: the first non-empty record wins.
  o.record({.HTTPStatus = 500});
  Error first = WithDiagnostics(plain, {.HTTPStatus = 429});
  // The error keeps its own 429 although the observation holds 500.
  EXPECT_EQ(o.wrap(first, true), first);
  Error once = o.wrap(plain, true);
  Error twice = o.wrap(once, true);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(ErrorDiagnostics(twice).diagnostics.HTTPStatus, 500);
}

TEST(CallObservation, TravelsInTheContext) {
  EXPECT_EQ(CallObservationFrom(Context::Background()), nullptr);
  auto o = std::make_shared<callObservation>();
  Context ctx = WithCallObservation(Context::Background(), o);
  // The lookup goes through a derived context, as a transport may see it. The shared pointers
  // compare by address, so this also shows that the same observation arrives and not a copy.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(CallObservationFrom(child), o);
}

TEST(CallObservation, ObservedBodyRecordsReadFailures) {
  auto o = std::make_shared<callObservation>();
  o->record({.HTTPStatus = 200, .LogID = "l"});
  int calls = 0;
  observedBody body(
      [&](std::span<char> buf) -> Result<size_t> {
        // The first read gives one byte and the second fails, like a connection that is cut in the
        // middle of a body.
        if (calls++ == 0) {
          buf[0] = 'x';
          return size_t{1};
        }
        return Fail(Error::New("unexpected EOF"));
      },
      o);
  char buf[4];
  auto r1 = body.Read(buf);
  ZELNOR_ASSERT_OK(r1);
  EXPECT_EQ(*r1, 1u);
  // A read that succeeds leaves the record alone.
  EXPECT_EQ(o->snapshot(), (Diagnostics{.HTTPStatus = 200, .LogID = "l"}));
  auto r2 = body.Read(buf);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Text(), "unexpected EOF");
  // The stage is added to what was recorded before; status and log ID are still there.
  EXPECT_EQ(o->snapshot(),
            (Diagnostics{.HTTPStatus = 200, .LogID = "l", .NetworkStage = "response_decode"}));

  // A cancelled read keeps its own stage; after the call returned nothing changes.
  observedBody cancelled([](std::span<char>) -> Result<size_t> { return Fail(context::Canceled); },
                         o);
  ASSERT_FALSE(cancelled.Read(buf).has_value());
  EXPECT_EQ(o->snapshot().NetworkStage, "canceled");
  o->finish();
  observedBody late([](std::span<char>) -> Result<size_t> { return Fail(Error::New("late")); }, o);
  // The caller still gets the error after finish; only the recording is dropped, otherwise the
  // stage would now be "response_decode".
  ASSERT_FALSE(late.Read(buf).has_value());
  EXPECT_EQ(o->snapshot().NetworkStage, "canceled");
}

// ---- the sending hook ---------------------------------------------------------------------------

TEST(DiagnosticMiddleware, ObservesEveryRequest) {
  const Error rpc_error = Error::New("tool not found");  // stands for a JSON-RPC error answer
  auto answered_by_server = [&](const Error& e) { return e.Is(rpc_error); };

  // The stub handler captures these by reference: it reads next_error and next_records on each
  // call and leaves in seen the observation it ran under. Assigning to them steers the one handler
  // through the scenarios below.
  std::shared_ptr<callObservation> seen;
  Error next_error;
  Diagnostics next_records;
  SendHandler next = [&](const Context& ctx, std::string_view,
                         std::string_view) -> Result<std::string> {
    seen = CallObservationFrom(ctx);
    // Plays the part of the transport: the first exchange claims the observation and records into
    // it.
    if (seen != nullptr && seen->claim()) seen->record(next_records);
    if (next_error) return Fail(next_error);
    return std::string("{}");
  };
  // The copy of next kept inside the hook still holds references, so later assignments reach it.
  SendHandler hooked = diagnosticMiddleware(next, answered_by_server);

  // tools/call uses the observation of the typed call.
  auto call = std::make_shared<callObservation>();
  Context ctx = WithCallObservation(Context::Background(), call);
  next_records = {.HTTPStatus = 200, .LogID = "l-1"};
  auto ok = hooked(ctx, "tools/call", "{}");
  ZELNOR_ASSERT_OK(ok);
  EXPECT_EQ(seen, call);
  EXPECT_FALSE(call->claim());  // finished when the request returned
  call->record({.HTTPStatus = 500});
  EXPECT_EQ(call->snapshot(), (Diagnostics{.HTTPStatus = 200, .LogID = "l-1"}));

  // Any other method (and a call without one) gets an observation of its own.
  seen = nullptr;
  // ctx still carries call, which is finished by now; another method must not pick it up.
  ZELNOR_ASSERT_OK(hooked(ctx, "tools/list", "{}"));
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, call);

  // The initialize handshake rejected with 401 reports the status.
  next_error = Error::New("mcp: HTTP status 401");
  next_records = {.HTTPStatus = 401, .NetworkStage = "http"};
  // The background context carries no observation, so the hook makes one, and its record reaches
  // the caller attached to the error.
  auto rejected = hooked(Context::Background(), "initialize", "{}");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().Is(next_error));
  EXPECT_EQ(ErrorDiagnostics(rejected.error()).diagnostics,
            (Diagnostics{.HTTPStatus = 401, .NetworkStage = "http"}));

  // A server's JSON-RPC error answer is no decoding failure; anything else after a 200 is.
  next_records = {.HTTPStatus = 200};
  next_error = rpc_error;
  // Even "tools/call" gets a new observation when its context has none. The error matches
  // rpc_error, so decode is false and the 200 stays without a stage.
  auto answered = hooked(Context::Background(), "tools/call", "{}");
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(ErrorDiagnostics(answered.error()).diagnostics, (Diagnostics{.HTTPStatus = 200}));
  next_error = Error::New("invalid character 'x' looking for beginning of value");
  // The same status with an error that is not rpc_error: decode is now true and the stage becomes
  // "response_decode".
  auto undecodable = hooked(Context::Background(), "tools/call", "{}");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(ErrorDiagnostics(undecodable.error()).diagnostics,
            (Diagnostics{.HTTPStatus = 200, .NetworkStage = "response_decode"}));
}

TEST(CallObservation, ConcurrentAccess) {
  auto o = std::make_shared<callObservation>();
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop changes its variable while the threads already run.
    threads.emplace_back([&, t] {
      if (o->claim()) ++claims;
      for (int i = 0; i < 200; ++i) {
        // Each thread writes its own status, 200 to 207, while the others read and wrap, so an
        // access without the lock would show up under a tool such as ThreadSanitizer.
        o->record({.HTTPStatus = 200 + t});
        (void)o->snapshot();
        (void)o->wrap(Error::New("x"), true);
      }
    });
  }
  // Only after the join are the claim count and the last record final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(claims.load(), 1);
  o->finish();
  // Which thread wrote last is not fixed, so the test compares with this snapshot and not with a
  // certain status.
  const Diagnostics last = o->snapshot();
  o->record({.HTTPStatus = 599});
  EXPECT_EQ(o->snapshot(), last);
}

}  // namespace
}  // namespace zelnor::capabilitymcp::client
