#include "zelnor/capabilitymcp/login/callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/capabilitymcp/login/callback_internal.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"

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

// Go's unescape: "%XX" must carry two hex digits; in a query component "+" is a space.
std::optional<std::string> Unescape(std::string_view s, bool query_component) {
  return PercentDecode(s, query_component);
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

// A small HTTP/1.1 server for the browser's one redirect: one thread polls the listener and up to
// kMaxConnections connections (a new one beyond that replaces the oldest); each connection carries
// one request (the request line and header fields; a body is never read) and gets one answer with
// "Connection: close".

namespace {

using ServerClock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 16;
// The request line and header fields together; browsers add the cookies they keep for 127.0.0.1.
constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
constexpr size_t kMaxHeaderFields = 100;
constexpr auto kRequestHeadLimit = std::chrono::seconds(5);
// After the answer: how long, and how much, the rest of what the client sends is read and dropped,
// so that closing the socket does not reset the connection before the client has read the answer.
constexpr auto kDrainLimit = std::chrono::seconds(1);
constexpr size_t kMaxDrainBytes = 64 * 1024;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimFieldValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Where the header block of `data` ends (just past its empty line), or npos while it is incomplete.
// Lines end with CRLF or a bare LF.
size_t HeadEnd(std::string_view data) {
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

// The request line and header fields of one request; nullopt when they are not valid HTTP/1.x.
std::optional<callbackRequest> ParseRequestHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty() || lines.size() - 1 > kMaxHeaderFields) return std::nullopt;

  callbackRequest request;
  std::string_view line = lines.front();
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || HasControl(target) ||
      target.find(' ') != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  request.method = std::string(method);
  request.target = std::string(target);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    size_t colon = field.find(':');
    // A missing colon, a space before it or a folded continuation line is malformed.
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) return std::nullopt;
    std::string_view value = TrimFieldValue(field.substr(colon + 1));
    if (value.find('\r') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (EqualFold(field.substr(0, colon), "Host")) request.host.emplace_back(value);
  }
  return request;
}

// Writes all of data before the deadline; false when the client is gone or too slow.
bool WriteAll(int fd, std::string_view data, ServerClock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ServerClock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// One answer: a status, a plain text page and the settings every page carries.
struct Answer {
  int status = 400;
  std::string_view page = "Invalid callback\n";
  std::optional<callbackResult> result;  // delivered to the latch once the page has been written
};

std::string AnswerText(const Answer& a, bool head_only) {
  std::string_view reason = a.status == 200 ? "OK" : a.status == 409 ? "Conflict" : "Bad Request";
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(a.page.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!head_only) out += a.page;
  return out;
}

struct Connection {
  int fd = -1;
  std::string received;
  ServerClock::time_point deadline;
  bool answered = false;  // the answer went out; what still arrives is read and dropped
  size_t drained = 0;
};

}  // namespace

struct LoopbackServer::Impl {
  int listener = -1;
  int wake_read = -1;  // readable once Close asks the serving thread to stop
  int wake_write = -1;
  std::thread thread;
  bool started = false;
  bool closed = false;

  std::string expected_state;
  std::string issuer;
  std::string host;
  std::shared_ptr<callbackLatch> latch;

  ~Impl() {
    CloseFd(listener);
    CloseFd(wake_read);
    CloseFd(wake_write);
  }

  Answer Judge(const std::optional<callbackRequest>& request) {
    Answer a;
    if (!request) return a;
    Result<std::string> code = callbackCode(*request, expected_state, issuer, host);
    const bool denied = !code && code.error().Is(errAuthorizationDenied);
    if (!code && !denied) return a;
    if (!latch->Claim()) {
      a.status = 409;
      a.page = "Callback already received\n";
      return a;
    }
    callbackResult result;
    if (code) {
      result.code = std::move(*code);
    } else {
      result.err = code.error();
    }
    a.status = 200;
    a.page = denied ? kDeniedPage : kReceivedPage;
    a.result = std::move(result);
    return a;
  }

  // Answers the request whose header block `head` is (or an oversized one, when empty), then
  // leaves the connection to be drained.
  void Respond(Connection& c, std::string_view head) {
    std::optional<callbackRequest> request;
    if (!head.empty()) request = ParseRequestHead(head);
    Answer a = Judge(request);
    const bool head_only = request && request->method == "HEAD";
    const auto now = ServerClock::now();
    WriteAll(c.fd, AnswerText(a, head_only), now + kRequestHeadLimit);
    if (a.result) latch->Deliver(std::move(*a.result));
    ::shutdown(c.fd, SHUT_WR);
    c.answered = true;
    c.received.clear();
    c.deadline = now + kDrainLimit;
  }

  // Reads what the connection has; false once it is finished with.
  bool Read(Connection& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;  // closed by the client, or failed
      if (c.answered) {
        c.drained += static_cast<size_t>(n);
        if (c.drained > kMaxDrainBytes) return false;
        continue;
      }
      // Only the new bytes and the three before them can complete the empty line.
      const size_t from = c.received.size() < 3 ? 0 : c.received.size() - 3;
      c.received.append(buf, static_cast<size_t>(n));
      size_t end = HeadEnd(std::string_view(c.received).substr(from));
      if (end != std::string_view::npos) {
        end += from;
        if (end > kMaxRequestHeadBytes) {
          Respond(c, {});
        } else {
          std::string head = c.received.substr(0, end);
          Respond(c, head);
        }
      } else if (c.received.size() > kMaxRequestHeadBytes) {
        Respond(c, {});
      }
    }
  }

  void Serve() {
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_read, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      auto now = ServerClock::now();
      auto next = now + std::chrono::hours(1);
      for (const Connection& c : conns) {
        fds.push_back({c.fd, POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      int ready =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count())));
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;  // Close
      now = ServerClock::now();

      // Existing connections first (fds[2 + i] is conns[i]), then newcomers.
      std::vector<Connection> kept;
      kept.reserve(conns.size());
      for (size_t i = 0; i < conns.size(); ++i) {
        Connection& c = conns[i];
        bool keep = true;
        if (ready > 0 && fds[2 + i].revents != 0) keep = Read(c);
        // A request head not complete in time is dropped without an answer.
        if (keep && ServerClock::now() >= c.deadline) keep = false;
        if (keep) {
          kept.push_back(std::move(c));
        } else {
          CloseFd(c.fd);
        }
      }
      conns.swap(kept);

      if (ready > 0 && fds[1].revents != 0) {
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // nothing more to accept (or a failure the next round retries)
          }
          // Full: the oldest connection makes room (a browser's spare connections sit idle).
          if (conns.size() >= kMaxConnections) {
            CloseFd(conns.front().fd);
            conns.erase(conns.begin());
          }
          Connection c;
          c.fd = fd;
          c.deadline = now + kRequestHeadLimit;
          conns.push_back(std::move(c));
        }
      }
    }
    for (Connection& c : conns) CloseFd(c.fd);
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

LoopbackServer::~LoopbackServer() { Close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(int port) {
  if (port < 0 || port > 65535) return Fail(errLoopbackPort);
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(errLoopbackPort);
  s->impl_->listener = fd;
  // Only SO_REUSEADDR, so that a port in TIME_WAIT can be used again; never SO_REUSEPORT, with
  // which another listener could share the port and take callbacks.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return Fail(errLoopbackPort);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin_port == 0) {
    return Fail(errLoopbackPort);
  }
  s->address_ = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  return s;
}

void LoopbackServer::Start(std::string expected_state, std::string issuer,
                           std::shared_ptr<callbackLatch> latch) {
  Impl& impl = *impl_;
  if (impl.started || impl.closed) return;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;  // never serves: the sign-in times out
  impl.started = true;
  impl.wake_read = wake[0];
  impl.wake_write = wake[1];
  impl.expected_state = std::move(expected_state);
  impl.issuer = std::move(issuer);
  impl.host = address_;
  impl.latch = std::move(latch);
  impl.thread = std::thread([&impl] { impl.Serve(); });
}

void LoopbackServer::Close() {
  Impl& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  if (impl.thread.joinable()) {
    char byte = 0;
    while (::write(impl.wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
    impl.thread.join();
  }
  CloseFd(impl.listener);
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
