/*
 * Maps HTTP exchanges on one path onto MCP sessions kept in a map under a mutex. A POST passes the
 * origin, authorization and media type checks and is parsed before it opens a session or looks one
 * up; its messages then run one after another on the httplib worker thread, and their answers are
 * gathered into one body. Listen must bind a port before Serve, which blocks until Shutdown is
 * called or its context ends. Two atomics, `stopped` and `serving`, settle the race between Serve
 * starting and Shutdown.
 */
#include "zelnor/mcp/http_server.h"

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strings.h"

namespace zelnor::mcp {
namespace {

// Parameters and case are dropped, so "Application/JSON; charset=utf-8" compares equal to
// "application/json".
std::string RequestMediaType(std::string_view content_type) {
  return ToLower(TrimSpace(Cut(content_type, ";").before));
}

// For errors tied to no particular request: the default RequestId is written as "id":null.
std::string JsonError(int64_t code, std::string_view message) {
  return EncodeError(RequestId(), RpcError{code, std::string(message), ""});
}

// Compares text only and looks no name up. The prefix "127." alone would also let in
// "127.example.com", so the whole host must consist of digits and dots.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// True for an origin "scheme://host[:port]" whose host is a loopback host.
bool IsLoopbackOrigin(std::string_view origin) {
  auto [scheme, rest, found] = Cut(origin, "://");
  if (!found || (scheme != "http" && scheme != "https")) return false;
  std::string_view host = rest;
  // An IPv6 host has colons of its own, so it ends at the bracket and not at the first colon:
  // "[::1]:8080" gives "[::1]".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = Cut(host, ":").before;
  }
  return IsLoopbackHost(host);
}

// httplib keeps a repeated header as several entries, hence Add for each one and not Set.
http::Headers ToHeaders(const httplib::Headers& in) {
  http::Headers out;
  for (const auto& [name, value] : in) out.Add(name, value);
  return out;
}

}  // namespace

// Holds the state behind HttpServer and the handlers that httplib calls from its pool threads.
// `server` is a reference, so the Server must outlive this object.
struct HttpServer::Impl {
  Server& server;
  HttpServerOptions options;
  httplib::Server http;
  std::string host;
  // Zero until Listen succeeds, which is how Serve tells that nothing is bound.
  int port = 0;
  // Every request is handled under this context, so one call of cancel_all reaches all running
  // handlers.
  Context base_ctx;
  CancelFunc cancel_all;
  // Never reset: once Shutdown has run, a later Serve returns without listening.
  std::atomic<bool> stopped{false};
  std::atomic<bool> serving{false};

  // Guards `sessions`. It is not held while a message is handled, so a slow tool does not block
  // lookups for other requests.
  mutable std::mutex mu;
  // Shared ownership lets a request that is still running keep its session after a DELETE has
  // taken it out of the map.
  std::map<std::string, std::shared_ptr<ServerSession>> sessions;

  Impl(Server& s, HttpServerOptions o) : server(s), options(std::move(o)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx = ctx;
    cancel_all = cancel;
    size_t threads = options.threads == 0 ? 16 : options.threads;
    // httplib calls this when it starts to listen and takes ownership of the returned pool.
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_payload_max_length(options.max_body_bytes);
    http.set_keep_alive_timeout(options.keep_alive_seconds > 0 ? options.keep_alive_seconds : 1);
    // An answer leaves in several writes (status and headers, then the body): without this the
    // body of a small answer waits for the peer's delayed acknowledgement of the headers (~40 ms).
    http.set_tcp_nodelay(true);
    http.Post(options.path,
              [this](const httplib::Request& req, httplib::Response& res) { Post(req, res); });
    http.Delete(options.path,
                [this](const httplib::Request& req, httplib::Response& res) { Delete(req, res); });
    auto not_allowed = [this](const httplib::Request& req, httplib::Response& res) {
      // Checked first here too, so a foreign origin gets 403 and not 405.
      if (!Admit(req, res)) return;
      res.status = 405;
      res.set_header("Allow", "POST, DELETE");
      res.set_content(JsonError(-32000, "method not allowed"), "application/json");
    };
    http.Get(options.path, not_allowed);
    http.Put(options.path, not_allowed);
    http.Patch(options.path, not_allowed);
  }

  // Origin and authorization checks; false when the request was answered.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    // Browsers name the calling page's origin in this header, while other clients usually send
    // none; a request without it goes straight on to `authorize`.
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      bool allowed = IsLoopbackOrigin(origin);
      for (const std::string& o : options.allowed_origins) allowed = allowed || o == origin;
      if (!allowed) {
        res.status = 403;
        res.set_content(JsonError(-32000, "forbidden origin"), "application/json");
        return false;
      }
    }
    if (options.authorize) {
      HttpRejection r = options.authorize(req.method, ToHeaders(req.headers));
      if (r.status != 0) {
        res.status = r.status;
        for (const auto& [name, value] : r.headers.entries()) res.set_header(name, value);
        res.set_content(r.body, r.content_type);
        return false;
      }
    }
    return true;
  }

  // Null means that the error answer is already in `res` and the caller just returns. The pointer
  // is copied under the lock, so a concurrent DELETE cannot destroy the session in between.
  std::shared_ptr<ServerSession> FindSession(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.get_header_value("Mcp-Session-Id");
    if (id.empty()) {
      res.status = 400;
      res.set_content(JsonError(-32000, "bad request: Mcp-Session-Id header is required"),
                      "application/json");
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) {
      res.status = 404;
      res.set_content(JsonError(-32001, "session not found"), "application/json");
      return nullptr;
    }
    return it->second;
  }

  // Erasing under the lock means that of two concurrent calls for one id only one goes on to
  // cancel and detach. Those two calls run after the lock is released, so they cannot hold up or
  // deadlock on `mu`.
  void EndSession(const std::string& id) {
    std::shared_ptr<ServerSession> session;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      session = it->second;
      sessions.erase(it);
    }
    session->CancelAll();
    server.DetachSession(session.get());
  }

  void Post(const httplib::Request& req, httplib::Response& res) {
    if (!Admit(req, res)) return;
    if (RequestMediaType(req.get_header_value("Content-Type")) != "application/json") {
      res.status = 415;
      res.set_content(
          JsonError(-32000, "unsupported media type: Content-Type must be application/json"),
          "application/json");
      return;
    }
    std::string accept = ToLower(req.get_header_value("Accept"));
    bool accepts_sse = accept.find("text/event-stream") != std::string::npos;
    if (!accept.empty() && accept.find("application/json") == std::string::npos && !accepts_sse &&
        accept.find("*/*") == std::string::npos) {
      res.status = 406;
      res.set_content(
          JsonError(-32000, "not acceptable: accept application/json or text/event-stream"),
          "application/json");
      return;
    }
    // Remembered because the split result no longer shows it: a batch of one request must be
    // answered with an array of one, a bare request with a bare object.
    bool batch_input = TrimSpace(req.body).starts_with("[");
    auto batch = SplitBatch(req.body);
    if (!batch) {
      res.status = 400;
      res.set_content(EncodeError(RequestId(), *AsRpcError(batch.error())), "application/json");
      return;
    }
    std::vector<Message> messages;
    std::vector<std::string> responses;
    bool initialize = false;
    for (const std::string& element : *batch) {
      RequestId id;
      auto msg = ParseMessage(element, &id);
      if (!msg) {
        // One bad element does not fail the batch. Its error is queued before any message is
        // handled, so for [ping, bad] the error comes first; clients match answers by id, not by
        // position.
        responses.push_back(EncodeError(id, *AsRpcError(msg.error())));
        continue;
      }
      if (msg->IsRequest() && msg->method == kMethodInitialize) initialize = true;
      messages.push_back(std::move(*msg));
    }

    if (messages.empty()) {  // nothing could be read: a bad request
      res.status = 400;
      res.set_content(
          responses.size() == 1 && !batch_input ? responses[0] : "[" + Join(responses, ",") + "]",
          "application/json");
      return;
    }
    std::shared_ptr<ServerSession> session;
    if (initialize) {
      // The session id reaches the client only with this answer, so messages sent beside
      // initialize could not name their session.
      if (messages.size() != 1 || !responses.empty()) {
        res.status = 400;
        res.set_content(
            JsonError(kInvalidRequest, "invalid request: initialize must be sent alone"),
            "application/json");
        return;
      }
      auto id = RandomHex(16);
      if (!id) {
        res.status = 500;
        res.set_content(JsonError(kInternalError, "cannot make a session id"), "application/json");
        return;
      }
      session = std::make_shared<ServerSession>(*id, nullptr);
      {
        // The limit check and the insertion share one lock; otherwise two concurrent initializes
        // could both see the last free place and take it.
        std::lock_guard<std::mutex> lock(mu);
        if (sessions.size() >= options.max_sessions) {
          res.status = 503;
          res.set_content(JsonError(-32000, "too many sessions"), "application/json");
          return;
        }
        sessions[*id] = session;
      }
      server.AttachSession(session);
    } else {
      session = FindSession(req, res);
      if (session == nullptr) return;
      std::string version = req.get_header_value("MCP-Protocol-Version");
      if (!version.empty() && !IsSupportedProtocolVersion(version)) {
        res.status = 400;
        res.set_content(JsonError(-32000, "bad request: unsupported protocol version " + version),
                        "application/json");
        return;
      }
    }

    // Handlers get a pointer to this copy, which lives only until Post returns.
    http::Headers headers = ToHeaders(req.headers);
    bool has_requests = false;
    // Messages run in the order sent. One that is neither a notification nor a request adds
    // nothing to the answer.
    for (const Message& msg : messages) {
      if (msg.IsNotification()) {
        server.HandleNotification(*session, msg);
      } else if (msg.IsRequest()) {
        has_requests = true;
        if (auto response = server.HandleRequest(base_ctx, *session, msg, &headers)) {
          responses.push_back(std::move(*response));
        }
      }
    }
    // The session had to be in place for HandleRequest, so a failed initialize is undone here. Its
    // error still goes out with status 200, but without a session header.
    if (initialize && !session->initialized()) {
      EndSession(session->id());  // initialize failed: the session does not exist
      session = nullptr;
    }
    if (session != nullptr) res.set_header("Mcp-Session-Id", session->id());
    if (responses.empty()) {
      res.status = 202;
      (void)has_requests;
      return;
    }
    res.status = 200;
    // Each response becomes an event of its own, with no array around a batch. The body is
    // complete before it is sent, so nothing reaches the client while handlers run.
    if (options.sse_responses && accepts_sse) {
      std::string body;
      for (const std::string& r : responses) {
        body.append("event: message\ndata: ");
        body.append(r);
        body.append("\n\n");
      }
      res.set_header("Cache-Control", "no-cache");
      res.set_content(body, "text/event-stream");
      return;
    }
    if (!batch_input && responses.size() == 1) {
      res.set_content(responses[0], "application/json");
      return;
    }
    std::string body = "[";
    for (size_t i = 0; i < responses.size(); ++i) {
      if (i > 0) body.push_back(',');
      body.append(responses[i]);
    }
    body.push_back(']');
    res.set_content(body, "application/json");
  }

  void Delete(const httplib::Request& req, httplib::Response& res) {
    if (!Admit(req, res)) return;
    auto session = FindSession(req, res);
    if (session == nullptr) return;
    EndSession(session->id());
    res.status = 200;
  }

  // Swapping empties the map in one step, so a second call finds nothing to do; Serve and the
  // destructor can both call this.
  void EndAll() {
    std::map<std::string, std::shared_ptr<ServerSession>> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      all.swap(sessions);
    }
    for (auto& [id, s] : all) {
      s->CancelAll();
      server.DetachSession(s.get());
    }
  }
};

HttpServer::HttpServer(Server& server, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

// Shutdown does not wait for Serve to return, and Serve still uses impl_ after listening ends:
// join its thread before destroying the server. EndAll here covers a server that never served.
HttpServer::~HttpServer() {
  Shutdown();
  impl_->EndAll();
}

Result<int> HttpServer::Listen(const std::string& host, int port) {
  int bound;
  if (port == 0) {
    bound = impl_->http.bind_to_any_port(host);
  } else {
    bound = impl_->http.bind_to_port(host, port) ? port : -1;
  }
  if (bound <= 0) return Fail(Errorf("mcp: cannot listen on %s:%d", host, port));
  impl_->host = host;
  impl_->port = bound;
  return bound;
}

Status HttpServer::Serve(const Context& ctx) {
  if (impl_->port == 0) return Error::New("mcp: Serve before Listen");
  // Registered before `serving` is set: on a context that is already done, Shutdown runs here at
  // once and must not wait for this thread to start listening.
  auto reg = ctx.OnDone([this] { Shutdown(); });
  // Set before `stopped` is read, while Shutdown writes `stopped` before it reads `serving`. So
  // either Serve sees the stop and skips listening, or Shutdown sees `serving` and waits until
  // stop() can take effect.
  impl_->serving.store(true);
  if (!impl_->stopped.load()) impl_->http.listen_after_bind();
  impl_->serving.store(false);
  reg.Release();
  impl_->cancel_all();
  impl_->EndAll();
  // A done context is reported as its error; a plain Shutdown gives Ok.
  if (Error e = ctx.Err()) return e;
  return Ok();
}

void HttpServer::Shutdown() {
  impl_->stopped.store(true);
  // Comes before stop(): httplib lets its workers finish before listening returns, so running
  // handlers must hear of the cancellation first.
  impl_->cancel_all();
  // Serve may be between its check of `stopped` and the start of listening, where stop() would be
  // lost: wait until it either listens or gives up.
  while (impl_->serving.load() && !impl_->http.is_running()) std::this_thread::yield();
  impl_->http.stop();
}

std::string HttpServer::url() const {
  std::string host =
      impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
  return "http://" + host + ":" + std::to_string(impl_->port) + impl_->options.path;
}

// Counts a session whose initialize is still being handled as well.
size_t HttpServer::session_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace zelnor::mcp
