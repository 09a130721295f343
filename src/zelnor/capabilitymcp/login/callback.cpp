#include "zelnor/capabilitymcp/login/callback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <httplib.h>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitymcp/login/endpoints.h"

namespace zelnor::capabilitymcp::login {

const Error ErrAuthorizationDenied =
    Error::New("OAuth authorization was denied or failed; no credential saved");
const Error& errAuthorizationDenied = ErrAuthorizationDenied;
const Error errInvalidCallback = Error::New("invalid OAuth callback");

namespace {

const Error errLoopbackPort = Error::New("loopback callback port unavailable");

constexpr std::string_view kCallbackPath = "/callback";
constexpr std::string_view kDeniedPage =
    "Authorization was not approved. Return to the terminal.\n";
constexpr std::string_view kReceivedPage = "Authorization received. Return to the terminal.\n";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's unescape: "%XX" must carry two hex digits; in a query component "+" is a space.
std::optional<std::string> Unescape(std::string_view s, bool query_component) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query_component) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct ParamCount {
  size_t count = 0;
  std::string first;
};

ParamCount Lookup(const std::vector<std::pair<std::string, std::string>>& params,
                  std::string_view key) {
  ParamCount out;
  for (const auto& [k, v] : params) {
    if (k != key) continue;
    if (out.count == 0) out.first = v;
    ++out.count;
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  Error first;
  while (!raw.empty()) {
    std::string_view part = raw;
    if (size_t amp = raw.find('&'); amp != std::string_view::npos) {
      part = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    CutResult kv = Cut(part, "=");
    std::optional<std::string> key = Unescape(kv.before, true);
    std::optional<std::string> value = Unescape(kv.after, true);
    if (!key || !value) {
      if (!first) first = Error::New("invalid URL escape");
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  if (first) return Fail(first);
  return out;
}

Result<std::string> callbackCode(const callbackRequest& request, std::string_view expected_state,
                                 std::string_view issuer, std::string_view host) {
  std::string_view target = request.target;
  std::string_view raw_path = target;
  std::string_view raw_query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    raw_query = target.substr(q + 1);
  }
  auto params = parseQuery(raw_query);
  if (!params) return Fail(errInvalidCallback);

  std::optional<std::string> path = Unescape(raw_path, false);
  if (request.method != "GET" || !path || *path != kCallbackPath) return Fail(errInvalidCallback);
  if (request.host.size() != 1 || request.host.front() != host) return Fail(errInvalidCallback);

  ParamCount state = Lookup(*params, "state");
  if (state.count != 1 || state.first.size() != expected_state.size() ||
      !ConstantTimeEqual(state.first, expected_state)) {
    return Fail(errInvalidCallback);
  }
  ParamCount iss = Lookup(*params, "iss");
  if (iss.count != 1 || iss.first != issuer) return Fail(errInvalidCallback);

  ParamCount error = Lookup(*params, "error");
  ParamCount code = Lookup(*params, "code");
  if (error.count > 0) {
    if (error.count == 1 && !error.first.empty() && code.count == 0) {
      return Fail(errAuthorizationDenied);
    }
    return Fail(errInvalidCallback);
  }
  if (code.count != 1 || !validOpaque(code.first, kMaxAuthorizationCodeLength)) {
    return Fail(errInvalidCallback);
  }
  return std::move(code.first);
}

Result<std::string> parseCallbackURL(std::string_view raw, std::string_view expected_state,
                                     std::string_view issuer, std::string_view host) {
  std::string_view text = TrimSpace(raw);
  if (HasControl(text) || text.find('#') != std::string_view::npos) {
    return Fail(errInvalidCallback);
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || !EqualFold(text.substr(0, colon), "http")) {
    return Fail(errInvalidCallback);
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(errInvalidCallback);
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos || authority != host) {
    return Fail(errInvalidCallback);
  }
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::optional<std::string> path = Unescape(raw_path, false);
  if (!path || *path != kCallbackPath) return Fail(errInvalidCallback);
  callbackRequest request{"GET", std::string(target), {std::string(authority)}};
  return callbackCode(request, expected_state, issuer, host);
}

// ---- latch --------------------------------------------------------------------------------------

bool callbackLatch::Claim() {
  std::lock_guard<std::mutex> lock(mu_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void callbackLatch::Deliver(callbackResult result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<callbackResult> callbackLatch::Wait(const Context& ctx) {
  // The context runs its done callbacks on the thread that finds it done (at once when it already
  // is, or from ctx.Done() once its deadline has passed), so ctx.Done() is only asked without the
  // mutex held; the callback records the end under the mutex, so no wake-up is lost.
  bool ended = false;
  Context::Registration done = ctx.OnDone([this, &ended] {
    std::lock_guard<std::mutex> lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  std::optional<callbackResult> out;
  for (;;) {
    const bool ctx_done = ctx.Done();
    std::unique_lock<std::mutex> lock(mu_);
    if (result_) {
      out = result_;
      break;
    }
    if (ctx_done || ended) break;
    if (deadline) {
      cv_.wait_until(lock, *deadline, [&] { return result_.has_value() || ended; });
    } else {
      cv_.wait(lock, [&] { return result_.has_value() || ended; });
    }
  }
  done.Release();
  return out;
}

// ---- loopback server ----------------------------------------------------------------------------

struct LoopbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> loop_ended{false};
  bool started = false;
  bool closed = false;

  // Runs the accept loop on its own thread and returns once it is running, so that a later stop()
  // reaches it (the server only closes its socket while the loop runs).
  void RunLoop() {
    thread = std::thread([this] {
      server.listen_after_bind();
      loop_ended = true;
    });
    while (!server.is_running() && !loop_ended) std::this_thread::yield();
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

LoopbackServer::~LoopbackServer() { Close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(int port) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  // Not the library's default options: with SO_REUSEPORT another listener could share the port
  // and take callbacks. Only SO_REUSEADDR, so a port in TIME_WAIT can be used again.
  s->impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = -1;
  if (port == 0) {
    bound = s->impl_->server.bind_to_any_port("127.0.0.1");
  } else if (s->impl_->server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) return Fail(errLoopbackPort);
  s->address_ = "127.0.0.1:" + std::to_string(bound);
  return s;
}

void LoopbackServer::Start(std::string expected_state, std::string issuer,
                           std::shared_ptr<callbackLatch> latch) {
  Impl& impl = *impl_;
  if (impl.started || impl.closed) return;
  impl.started = true;
  impl.server.set_read_timeout(std::chrono::seconds(5));
  impl.server.set_keep_alive_max_count(1);
  impl.server.set_pre_routing_handler([state = std::move(expected_state),
                                       issuer = std::move(issuer), latch = std::move(latch),
                                       host = address_](const httplib::Request& req,
                                                        httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    callbackRequest request;
    request.method = req.method;
    request.target = req.target;
    for (size_t i = 0, n = req.get_header_value_count("Host"); i < n; ++i) {
      request.host.push_back(req.get_header_value("Host", i));
    }
    Result<std::string> code = callbackCode(request, state, issuer, host);
    bool denied = !code && code.error().Is(errAuthorizationDenied);
    if (!code && !denied) {
      res.status = 400;
      res.set_content("Invalid callback\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!latch->Claim()) {
      res.status = 409;
      res.set_content("Callback already received\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    callbackResult result;
    if (code) {
      result.code = std::move(*code);
    } else {
      result.err = code.error();
    }
    std::string_view page = denied ? kDeniedPage : kReceivedPage;
    res.status = 200;
    // The result goes to the waiting sign-in only once the page has been written, so the
    // browser sees it before the server is closed.
    res.set_content_provider(
        page.size(), "text/plain; charset=utf-8",
        [page](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(page.data() + offset, length);
        },
        [latch, result = std::move(result)](bool) mutable { latch->Deliver(std::move(result)); });
    return httplib::Server::HandlerResponse::Handled;
  });
  impl.RunLoop();
}

void LoopbackServer::Close() {
  Impl& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  // A listener that never served is started only to be stopped: that closes its socket.
  if (!impl.started) impl.RunLoop();
  impl.server.stop();
  if (impl.thread.joinable()) impl.thread.join();
}

// ---- pasted URLs --------------------------------------------------------------------------------

void StartPasteReader(ByteReader input, std::shared_ptr<callbackLatch> latch,
                      std::string expected_state, std::string issuer, std::string host) {
  std::thread([input = std::move(input), latch = std::move(latch),
               state = std::move(expected_state), issuer = std::move(issuer),
               host = std::move(host)] {
    std::string line;
    char buf[4096];
    std::string pending;
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl == std::string::npos) {
        if (pending.size() > kMaxPastedLineBytes) return;
        Result<size_t> n = input(std::span<char>(buf, sizeof buf));
        if (!n) return;
        if (*n == 0) {
          if (pending.empty()) return;
          pending.push_back('\n');  // the last line without its line break
          continue;
        }
        pending.append(buf, *n);
        continue;
      }
      if (nl > kMaxPastedLineBytes) return;
      line.assign(pending, 0, nl);
      pending.erase(0, nl + 1);
      std::string_view trimmed = TrimSpace(line);
      if (trimmed.empty()) continue;
      Result<std::string> code = parseCallbackURL(trimmed, state, issuer, host);
      if (latch->Claim()) {
        callbackResult result;
        if (code) {
          result.code = std::move(*code);
        } else {
          result.err = code.error();
        }
        latch->Deliver(std::move(result));
      }
      return;
    }
  }).detach();
}

ByteReader FileDescriptorReader(int fd) {
  return [fd](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(Error::New("cannot read callback input"));
    }
  };
}

}  // namespace zelnor::capabilitymcp::login
