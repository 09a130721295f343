// The loopback callback server at the byte level: what it accepts as a request, what it answers,
// and that stray or idle connections neither block the real callback nor hold up Close.
#include "zelnor/capabilitymcp/login/callback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilitymcp::login {
namespace {

const std::string kState = "state-0123456789abcdefghijklmnopqrstuvwxyzABC";
const std::string kIssuer = "https://auth.zelnor.test/";
// The issuer percent-encoded for a query value, ":" as %3A and "/" as %2F. It must decode to
// kIssuer exactly, trailing slash included, because "iss" is compared for equality.
const std::string kIss = "https%3A%2F%2Fauth.zelnor.test%2F";

// A raw client connection to the server (reads give up after 10 s).
class RawClient {
 public:
  // Only the port is taken from address; the connection always goes to the loopback address. A
  // failed connect is recorded, not asserted, since one test expects it.
  explicit RawClient(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Turns a server that never answers into a short read instead of a test that hangs.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a write to a connection the server has closed fail with an error;
    // otherwise SIGPIPE would end the whole test process. A failed assertion leaves Send only, not
    // the calling test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream, timeout and error all end the loop, and whatever arrived before is
      // returned.
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<LoopbackServer>> s = LoopbackServer::Listen(0);
    ZELNOR_ASSERT_OK(s);
    server_ = std::move(*s);
    server_->Start(kState, kIssuer, latch_);
  }
  std::string Host() const { return server_->Address(); }
  // The code goes in unescaped, so pass only characters that need no escaping in a query.
  std::string Callback(const std::string& code) const {
    return "/callback?state=" + kState + "&iss=" + kIss + "&code=" + code;
  }
  // Opens a new connection for each request, because ReadAll returns when the server closes, which
  // it does after one answer.
  std::string Exchange(const std::string& request) {
    RawClient c(server_->Address());
    EXPECT_TRUE(c.connected());
    c.Send(request);
    return c.ReadAll();
  }
  // Asks the latch without blocking: the context is cancelled beforehand, so a Wait that finds
  // nothing delivered ends at once with nullopt.
  bool Delivered() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    return latch_->Wait(ctx).has_value();
  }

  // Shared with the server, so a test can still read the result here. Declared before server_, it
  // is also destroyed after it.
  std::shared_ptr<callbackLatch> latch_ = std::make_shared<callbackLatch>();
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(CallbackServerTest, AnswersCarryTheirStatusPageAndSettings) {
  std::string answer =
      Exchange("GET " + Callback("code-1") + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  // The whole answer is compared, so the order of the fields counts too. The length of 48 is the
  // 47 characters of the sentence plus its line feed.
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 48\r\n"
            "Connection: close\r\n\r\n"
            "Authorization received. Return to the terminal.\n");
  // The result is delivered only after the page is written, so the client may have its answer
  // first. This must be a blocking wait, not Delivered().
  std::optional<callbackResult> r = latch_->Wait(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, "code-1");

  // This request is valid in itself, so the 409 can only come from the latch that code-1 claimed.
  answer = Exchange("GET " + Callback("code-2") + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 409 Conflict\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nCallback already received\n")) << answer;
}

TEST_F(CallbackServerTest, MalformedRequestsAreRefusedAndChangeNothing) {
  // State, issuer and code are right in every case below, so only the named defect can cause the
  // refusal. The oversized one pads with 71,680 bytes, past the limit of 65,536.
  const std::string target = Callback("code-1");
  const std::string host = "Host: " + Host() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"two Host fields", "GET " + target + " HTTP/1.1\r\n" + host + host + "\r\n"},
      {"no Host field", "GET " + target + " HTTP/1.1\r\n\r\n"},
      {"unknown version", "GET " + target + " HTTP/2.0\r\n" + host + "\r\n"},
      {"no version", "GET " + target + "\r\n" + host + "\r\n"},
      {"field without colon", "GET " + target + " HTTP/1.1\r\n" + host + "Broken\r\n\r\n"},
      {"space before colon", "GET " + target + " HTTP/1.1\r\n" + host + "X-A : b\r\n\r\n"},
      {"folded field", "GET " + target + " HTTP/1.1\r\n" + host + "X-A: b\r\n  c\r\n\r\n"},
      {"lower-case method", "get " + target + " HTTP/1.1\r\n" + host + "\r\n"},
      {"oversized head", "GET " + target + " HTTP/1.1\r\n" + host +
                             "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange(c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nInvalid callback\n")) << c.name << ": " << answer;
  }
  // All cases ran against one latch, so a single check at the end shows that none of them
  // delivered a result.
  EXPECT_FALSE(Delivered());

  // A HEAD request gets the header block only.
  std::string answer = Exchange("HEAD " + target + " HTTP/1.1\r\n" + host + "\r\n");
  // Only GET is accepted, so HEAD is refused as well, but its answer must stop at the blank line
  // and carry no page.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("Connection: close\r\n\r\n")) << answer;
  EXPECT_FALSE(Delivered());
}

TEST_F(CallbackServerTest, BareLineFeedsAndSplitWritesAreAccepted) {
  RawClient c(server_->Address());
  ASSERT_TRUE(c.connected());
  // Combines several tolerated forms: HTTP/1.0, bare line feeds, a field name in mixed case, and
  // spaces around the Host value that must be trimmed before it is compared.
  const std::string request =
      "GET " + Callback("code-lf") + " HTTP/1.0\nUser-Agent: x\nhOsT:  " + Host() + " \n\n";
  for (char ch : request) {
    c.Send(std::string(1, ch));
    // The pause lets the server wake up with an incomplete header block, so it has to keep what it
    // has and read on.
    if (ch == '\n') std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 200 OK\r\n"));
  std::optional<callbackResult> r = latch_->Wait(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, "code-lf");
}

TEST_F(CallbackServerTest, IdleConnectionsDoNotHoldUpTheCallback) {
  // Browsers open spare connections they may never use.
  std::vector<std::unique_ptr<RawClient>> idle;
  // The vector keeps these clients alive until the test ends, so all 20 connections are open
  // during the exchanges below.
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>(server_->Address()));
  RawClient partial(server_->Address());
  partial.Send("GET /callback?state=");
  std::string answer =
      Exchange("GET " + Callback("code-1") + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // A request body is neither read as a request nor a reason to lose the answer.
  answer = Exchange("POST " + Callback("code-2") + " HTTP/1.1\r\nHost: " + Host() +
                    "\r\nContent-Length: 5\r\n\r\nhello");
  // The latch is already claimed here, yet the answer is 400 and not 409: a request is judged
  // before the latch is consulted.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
}

TEST_F(CallbackServerTest, CloseEndsServingWhileClientsAreConnected) {
  RawClient idle(server_->Address());
  RawClient partial(server_->Address());
  partial.Send("GET /callback HTTP/1.1\r\n");
  server_->Close();
  // The connections are closed without an answer, and nothing listens any more.
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_EQ(partial.ReadAll(), "");
  RawClient late(Host());
  EXPECT_FALSE(late.connected());
  // A repeated Close must do nothing.
  server_->Close();
}

TEST(CallbackServer, ClosingAServerThatNeverStartedFreesItsPort) {
  Result<std::unique_ptr<LoopbackServer>> s = LoopbackServer::Listen(0);
  ZELNOR_ASSERT_OK(s);
  const std::string address = (*s)->Address();
  const int port = std::stoi(address.substr(address.find(':') + 1));
  // The port is taken from Listen on, before any Start, so a second listener on it must fail.
  EXPECT_FALSE(LoopbackServer::Listen(port).has_value());
  (*s)->Close();
  // Asks for the same number again rather than 0, which shows that Close released this very port.
  Result<std::unique_ptr<LoopbackServer>> again = LoopbackServer::Listen(port);
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ((*again)->Address(), address);
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login
