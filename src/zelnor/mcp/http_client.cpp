/*
 * Sends each client message as one HTTP POST and extracts the JSON-RPC messages from the answer,
 * which is either a JSON body or an event stream. Call and Notify share Post, which feeds message
 * texts to a callback; Call picks out the response with its id and runs the notification handler
 * on the calling thread. mu_ guards the session id, protocol version, closed flag and handler, and
 * is released before anything is sent or a handler runs.
 */
#include "zelnor/mcp/http_client.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/mcp/sse_parser.h"

namespace zelnor::mcp {
namespace {

using internal::SseParser;

constexpr size_t kErrorBodyBytes = 4096;

// Ends the reading of an event stream once the awaited response has arrived.
const Error kStopReading = Error::New("mcp: response received");

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type) {
  // For example, "Application/JSON; charset=utf-8" becomes "application/json".
  return ToLower(TrimSpace(Cut(content_type, ";").before));
}

class HttpConnection final : public ClientConnection {
 public:
  explicit HttpConnection(HttpClientOptions options) : options_(std::move(options)) {
    if (!options_.send) {
      options_.send = [](const Context& ctx, http::Request& req) {
        return http::DefaultClient().Send(ctx, req);
      };
    }
  }

  Result<Message> Call(const Context& ctx, const RequestId& id, std::string request) override {
    if (closed()) return Fail(ErrClosed);
    std::optional<Message> found;
    std::vector<Message> others;
    // Runs once for a JSON body and once per message event for a stream. Responses with another id
    // and requests from the server match neither branch and are dropped.
    auto on_message = [&](std::string_view text) {
      auto batch = SplitBatch(text);
      if (!batch) return;
      for (const std::string& element : *batch) {
        auto msg = ParseMessage(element);
        if (!msg) continue;
        if (msg->IsResponse() && msg->id == id) {
          found = std::move(*msg);
        } else if (msg->IsNotification()) {
          others.push_back(std::move(*msg));
        }
      }
      // Delivered after each message text, so the handler hears of progress while the call is
      // still waiting for its response.
      DeliverNotifications(others);
    };
    auto outcome = Post(ctx, std::move(request), on_message, [&] { return found.has_value(); });
    if (!outcome) return Fail(outcome.error());
    if (!found) {
      if (outcome->status == 202 || outcome->body_empty) {
        return Fail(Error::New("mcp: the server sent no response to the request"));
      }
      return Fail(outcome->sse ? Error::New("mcp: the event stream ended without the response")
                               : Error::New("mcp: the answer holds no response to the request"));
    }
    return std::move(*found);
  }

  Status Notify(const Context& ctx, std::string notification) override {
    if (closed()) return ErrClosed;
    // The answer's messages are ignored, but its HTTP status still decides success. As done is
    // always false, an event stream is read to its end.
    auto outcome = Post(
        ctx, std::move(notification), [](std::string_view) {}, [] { return false; });
    if (!outcome) return Fail(outcome.error());
    return Ok();
  }

  Status Close(const Context& ctx) override {
    std::string session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Ok();
      // Set before the DELETE is sent, so new calls fail at once and a second Close sends nothing.
      closed_ = true;
      session = session_id_;
    }
    // Without a session id the server has no session to end.
    if (session.empty()) return Ok();
    http::Request req;
    req.method = "DELETE";
    req.url = options_.url;
    // Decorate locks mu_ itself, so it must not be called with the lock held.
    Decorate(req, session);
    req.timeout = options_.timeout;
    req.max_response_bytes = kErrorBodyBytes;
    auto resp = options_.send(ctx, req);
    if (!resp) return Fail(resp.error());
    // A server that does not let clients end sessions answers 405; an expired session 404.
    if ((resp->status >= 200 && resp->status < 300) || resp->status == 404 || resp->status == 405) {
      return Ok();
    }
    return StatusError(*resp, resp->body);
  }

  void SetNotificationHandler(std::function<void(const Message&)> handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    on_notification_ = std::move(handler);
  }

  void SetProtocolVersion(std::string version) override {
    std::lock_guard<std::mutex> lock(mu_);
    protocol_version_ = std::move(version);
  }

 private:
  struct Outcome {
    int status = 0;
    bool sse = false;
    bool body_empty = true;
  };

  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  void Decorate(http::Request& req, const std::string& session) {
    // The configured headers are added first, so the Set calls that follow replace any of the same
    // name.
    for (const auto& [name, value] : options_.headers.entries()) req.headers.Add(name, value);
    std::string version;
    {
      std::lock_guard<std::mutex> lock(mu_);
      version = protocol_version_;
    }
    if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
    if (!version.empty()) req.headers.Set("MCP-Protocol-Version", version);
  }

  static Error StatusError(const http::Response& resp, std::string_view body) {
    HttpStatusError e;
    e.status = resp.status;
    e.headers = resp.headers;
    e.body = std::string(body.substr(0, kErrorBodyBytes));
    return Error::Typed(Sprintf("mcp: HTTP status %d", resp.status), std::move(e));
  }

  void DeliverNotifications(std::vector<Message>& messages) {
    if (messages.empty()) return;
    std::function<void(const Message&)> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied so that the handler runs without mu_ and may itself use this connection.
      handler = on_notification_;
    }
    if (handler) {
      for (const Message& m : messages) handler(m);
    }
    messages.clear();
  }

  // POSTs one message; feeds every JSON-RPC message text of the answer to on_message; stops reading
  // an event stream as soon as done() holds.
  template <class OnMessage, class Done>
  Result<Outcome> Post(const Context& ctx, std::string body, OnMessage&& on_message, Done&& done) {
    std::string session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      session = session_id_;
    }
    http::Request req;
    req.method = "POST";
    req.url = options_.url;
    Decorate(req, session);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = std::move(body);
    req.timeout = options_.timeout;
    req.max_response_bytes = options_.max_response_bytes;

    Outcome outcome;
    bool ok_status = false;
    std::string collected;
    SseParser parser;
    auto on_event = [&](const std::string& event, const std::string& data) {
      // In an event stream an event without a name counts as "message"; events with other names
      // are ignored.
      if (event.empty() || event == "message") on_message(data);
    };
    req.on_response_headers = [&](const http::Response& r) -> Status {
      outcome.status = r.status;
      ok_status = r.status >= 200 && r.status < 300;
      // Limited to successful answers, so that an error body is collected for the error even if it
      // is labelled an event stream.
      outcome.sse = ok_status && MediaType(r.headers.Get("Content-Type")) == "text/event-stream";
      if (ok_status) {
        std::string id = r.headers.Get("Mcp-Session-Id");
        if (!id.empty()) {
          std::lock_guard<std::mutex> lock(mu_);
          // The first id received is kept; when concurrent first requests each bring one, later
          // ids are ignored.
          if (session_id_.empty()) session_id_ = std::move(id);
        }
      }
      return Ok();
    };
    req.on_response_data = [&](std::string_view chunk) -> Status {
      if (!chunk.empty()) outcome.body_empty = false;
      if (outcome.sse) {
        parser.Feed(chunk, on_event);
        // A server may hold the stream open after responding, so the transfer is aborted with this
        // marker error, which the check after send turns back into success.
        if (done()) return kStopReading;
        return Ok();
      }
      // An error body stops growing once it reaches 4096 bytes, but a chunk is added whole: 4000
      // bytes plus a chunk of 1000 gives 5000, which StatusError cuts to 4096.
      if (ok_status || collected.size() < kErrorBodyBytes) collected.append(chunk);
      return Ok();
    };
    auto resp = options_.send(ctx, req);
    if (!resp) {
      if (resp.error().Is(kStopReading)) return outcome;
      return Fail(resp.error());
    }
    if (resp->status < 200 || resp->status > 299) return Fail(StatusError(*resp, collected));
    if (outcome.sse) {
      // The stream has ended, so the parser may still emit a last event, which can hold the
      // awaited response.
      parser.Finish(on_event);
      return outcome;
    }
    // An empty body skips the content type check, so a bare 202 to a notification succeeds.
    if (!collected.empty()) {
      std::string type = MediaType(resp->headers.Get("Content-Type"));
      if (type != "application/json") {
        return Fail(Errorf("mcp: unexpected content type %q in the answer", type));
      }
      on_message(collected);
    }
    return outcome;
  }

  HttpClientOptions options_;
  std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  bool closed_ = false;
  std::function<void(const Message&)> on_notification_;
};

}  // namespace

std::unique_ptr<ClientConnection> NewHttpConnection(HttpClientOptions options) {
  return std::make_unique<HttpConnection>(std::move(options));
}

}  // namespace zelnor::mcp
