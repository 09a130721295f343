// HTTP client on libcurl. One exchange is one call of Client::Send on the calling thread (no
// threads are started here): the request goes out, the response header block comes back, and the
// body is either collected into Response::body or streamed to a callback, all under a byte cap.
//
//   http::Request req;
//   req.method = "PUT";
//   req.url = "https://storage.example/upload?sig=...";
//   req.headers.Add("Content-Type", "image/png");
//   req.body = bytes;
//   req.timeout = std::chrono::seconds(300);
//   req.before_send = [](const http::Request& r) -> Status { ... };   // origin pinning
//   http::Trace trace;
//   Result<http::Response> resp = http::DefaultClient().Send(ctx, req, &trace);
//
// Redirects are never followed: a 3xx answer is returned as a response like any other. The
// context's deadline is folded into the request's time limit and its cancellation ends the exchange
// at once. Failures are Error values carrying a TransportError payload
// (err.As<http::TransportError>()) that tells what failed and how far the exchange got.
//
// libcurl is not linked: it is loaded the first time an exchange starts or a URL is parsed, so a
// process that never talks HTTP never loads it. When it cannot be loaded, Send and Origin fail with
// "HTTP support unavailable: " and the reason (Send's error has kind kOther, phase kNotSent).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::http {

// ---- headers ------------------------------------------------------------------------------------

// An ordered list of header fields. Names may repeat; lookups ignore ASCII letter case. Names keep
// the spelling they were added with.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a field (repeated names allowed).
  void Add(std::string name, std::string value);
  // Removes every field of that name, then appends this one.
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// True when a and b are equal ignoring ASCII letter case (header names).
bool EqualHeaderName(std::string_view a, std::string_view b);

// ---- trace --------------------------------------------------------------------------------------

// The phases an exchange went through, in order, each with the steady-clock time it was reached. A
// phase that was not reached is absent. Name resolution is skipped for an IP literal host;
// connecting and TLS are skipped when a kept-alive connection was reused.
struct Trace {
  using TimePoint = std::chrono::steady_clock::time_point;

  // Where a connection phase ended in failure (the phase whose "done" never came).
  enum class Stage : uint8_t { kNone, kDns, kConnect, kTls };

  TimePoint start{};  // when the exchange began
  std::optional<TimePoint> dns_start;
  std::optional<TimePoint> dns_done;
  std::optional<TimePoint> connect_start;
  std::optional<TimePoint> connect_done;
  std::optional<TimePoint> tls_start;
  std::optional<TimePoint> tls_done;
  std::optional<TimePoint> connection_obtained;     // a connection is ready to carry the request
  std::optional<TimePoint> request_header_written;  // the request header block has been sent
  std::optional<TimePoint> first_response_byte;     // the first byte of the answer arrived
  bool reused_connection = false;
  Stage failed_stage = Stage::kNone;  // set when the exchange failed during that connection phase

  bool ConnectionObtained() const { return connection_obtained.has_value(); }
  bool RequestHeaderWritten() const { return request_header_written.has_value(); }
};

// ---- request and response -----------------------------------------------------------------------

struct Request;
struct Response;

// Fills buf with the next bytes of a request body and returns how many it wrote; 0 ends the body.
// An error aborts the exchange and is returned as the cause of its error.
using BodyReader = std::function<Result<size_t>(std::span<char> buf)>;
// Receives the response body chunk by chunk. An error aborts the exchange.
using BodySink = std::function<Status(std::string_view chunk)>;
// Sees the final response header block before any body byte. An error aborts the exchange.
using HeaderCheck = std::function<Status(const Response& response)>;
// Sees the request just before it is sent (nothing has been sent yet). An error refuses the
// request.
using BeforeSend = std::function<Status(const Request& request)>;

enum class ProxyMode : uint8_t {
  // The proxy the environment names, as libcurl reads it: https_proxy or HTTPS_PROXY for https,
  // http_proxy (lower case only) for http, ALL_PROXY, and the exclusions of NO_PROXY.
  kEnvironment,
  kNone,      // never use a proxy
  kExplicit,  // use Request::proxy_url
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;

  // The body: `body_reader` when set (then `body_length` gives its exact length; the reader is
  // never asked for more), else `body`. A body is sent, with its Content-Length, when it is not
  // empty or a reader is set, and always for POST, PUT and PATCH (so an empty POST says
  // "Content-Length: 0").
  std::string body;
  BodyReader body_reader;
  int64_t body_length = -1;

  // Time limits; zero means none. `timeout` covers the whole exchange, body included; the context's
  // deadline, when earlier, takes its place. `response_header_timeout` counts from the moment the
  // request has been sent until the response header block is complete.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds response_header_timeout{0};

  BeforeSend before_send;

  ProxyMode proxy = ProxyMode::kEnvironment;
  std::string proxy_url;

  // When set, the connection goes to this IP address (v4 or v6 literal) instead of the addresses
  // the URL's host resolves to; the Host header and the TLS server name stay those of the URL. Used
  // to connect to an address that was resolved and checked beforehand (with proxy kNone, so that it
  // is the address dialed).
  std::string pinned_address;

  // A PEM bundle of trusted certificate authorities in place of the system's.
  std::string ca_file;

  // Open a new connection for this exchange and close it afterwards (no keep-alive, no reuse).
  bool fresh_connection = false;

  // Response body handling. More than `max_response_bytes` body bytes (when >= 0) abort the
  // exchange with ErrBodyTooLarge. Without `on_response_data` the body is collected into
  // Response::body.
  int64_t max_response_bytes = -1;
  HeaderCheck on_response_headers;
  BodySink on_response_data;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;             // the collected body (empty when it was streamed)
  int64_t body_bytes = 0;       // body bytes received
  int64_t content_length = -1;  // the declared Content-Length, or -1 when absent or malformed
};

// ---- errors -------------------------------------------------------------------------------------

// The body went past Request::max_response_bytes.
extern const Error ErrBodyTooLarge;

// How far an exchange got before it failed.
enum class Phase : uint8_t {
  kNotSent,               // nothing was attempted (refused or invalid request)
  kStarted,               // resolving or connecting
  kConnectionObtained,    // a connection was ready
  kRequestHeaderWritten,  // the request header block was sent
  kResponseReceived,      // a status line and header block arrived; the body was being read
};

enum class ErrorKind : uint8_t {
  kInvalidRequest,  // the request could not be built (URL, header, body settings)
  kRefused,         // the before-send hook refused it; the hook's error is the cause
  kDns,             // name resolution failed
  kConnect,         // connecting failed (refused, unreachable)
  kTls,             // TLS handshake or certificate verification failed
  kTimeout,         // a time limit of the request ran out
  kContextDone,     // the context was cancelled or its deadline passed; ctx.Err() is the cause
  kSend,            // sending the request failed
  kReceive,         // receiving the answer failed, or the answer was not valid HTTP
  kBodyTooLarge,    // the body cap was exceeded; ErrBodyTooLarge is the cause
  kAborted,         // a callback of the caller (reader, header check, sink) failed: the cause
  kOther,
};

// The typed payload of every error returned by Client::Send.
struct TransportError {
  ErrorKind kind = ErrorKind::kOther;
  int curl_code = 0;  // the libcurl result code, 0 when the failure did not come from libcurl
  Phase phase = Phase::kNotSent;
  int status = 0;   // the response status when phase is kResponseReceived
  Headers headers;  // the response headers when phase is kResponseReceived

  // True for a time limit of the request (not for the context's deadline).
  bool Timeout() const { return kind == ErrorKind::kTimeout; }
  bool ResponseReceived() const { return phase == Phase::kResponseReceived; }
};

// ---- client -------------------------------------------------------------------------------------

// A client keeps idle connections for reuse by later exchanges (up to 32 at a time). Send may be
// called from several threads at once. Destroying the client, or CloseIdleConnections, closes idle
// connections.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one exchange. When `trace` is given it records the phases (also on failure).
  Result<Response> Send(const Context& ctx, const Request& request, Trace* trace = nullptr);

  void CloseIdleConnections();

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

// The process-wide client whose connection pool is shared by everything that uses it.
Client& DefaultClient();

// Replaces the system's trusted certificate authorities, for every exchange of the process whose
// request names no `ca_file`, by this PEM bundle (empty: the system's again). Only test executables
// call it, to reach loopback servers that present a certificate of a test authority.
void SetProcessTrustedAuthorities(std::string ca_file);

// The origin of an absolute URL: scheme, "://", host and the port when the URL names one, as
// written (after parsing). Fails on anything that is not an absolute URL with a host.
Result<std::string> Origin(std::string_view url);

// Resolves a host name to its addresses (IP literals as text, in the resolver's order). Failures
// carry a TransportError of kind kDns. The context is checked before the lookup starts.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);

}  // namespace zelnor::http
