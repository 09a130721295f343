// The two ways an authorisation code comes back during an interactive sign-in: the browser's
// redirect to a loopback HTTP server on 127.0.0.1 at "/callback", and a callback URL that the user
// pastes into the terminal. Both are judged by the same rules and offer their outcome through one
// once-only latch, so exactly one result reaches the waiting sign-in.
//
//   auto latch = std::make_shared<callbackLatch>();
//   Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::Listen(0);
//   (*server)->Start(state, issuer, latch);
//   StartPasteReader(input, latch, state, issuer, (*server)->Address());
//   std::optional<callbackResult> r = latch->Wait(ctx);   // nullopt when ctx ends first
//
// Neither the code nor the state ever appears in an error text or an answer page.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::capabilitymcp::login {

// "OAuth authorization was denied or failed; no credential saved": the user refused consent.
extern const Error ErrAuthorizationDenied;
extern const Error& errAuthorizationDenied;
// "invalid OAuth callback"
extern const Error errInvalidCallback;

// The longest pasted line read.
inline constexpr size_t kMaxPastedLineBytes = 64 * 1024;
// The longest authorisation code accepted.
inline constexpr size_t kMaxAuthorizationCodeLength = 4096;

// A byte stream: fills buf and returns how many bytes it wrote, 0 at the end of the stream.
using ByteReader = std::function<Result<size_t>(std::span<char> buf)>;

// What a callback source hands to the waiting sign-in: a code, or an error.
struct callbackResult {
  std::string code;
  Error err;
};

// The request as the loopback handler sees it.
struct callbackRequest {
  std::string method;
  std::string target;             // the request target as sent: path and optional "?query"
  std::vector<std::string> host;  // every Host header value
};

// A once-only latch with room for one result. Claim() is true for the first caller only; that
// caller then delivers its result with Deliver(). Shared between the sources and the waiter.
class callbackLatch {
 public:
  bool Claim();
  void Deliver(callbackResult result);
  // The delivered result, or nullopt when the context ends first.
  std::optional<callbackResult> Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool claimed_ = false;
  std::optional<callbackResult> result_;
};

// The loopback HTTP server of an interactive sign-in. Every request, whatever its method and path,
// goes to one handler: a bad request is answered 400 "Invalid callback" and changes nothing; a code
// or a denial claims the latch and is answered 200 (the result is delivered once the page has been
// written); a request that finds the latch claimed is answered 409 "Callback already received".
// Pages are plain text and carry "Cache-Control: no-store" and "Referrer-Policy: no-referrer".
// Each connection carries one request and is closed after its answer ("Connection: close"); a
// request that is not HTTP/1.x, or whose request line and header fields pass 64 KiB, is answered
// 400 like any other bad request. A request body is never read.
class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on 127.0.0.1:port (0 lets the system choose). Fails with "loopback callback port
  // unavailable".
  static Result<std::unique_ptr<LoopbackServer>> Listen(int port);

  // "127.0.0.1:" and the port listened on.
  const std::string& Address() const { return address_; }

  // Starts serving (5 s to read a request's header block). Call once.
  void Start(std::string expected_state, std::string issuer, std::shared_ptr<callbackLatch> latch);

  // Stops serving and closes the listener; later calls do nothing.
  void Close();

 private:
  struct Impl;
  LoopbackServer();
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

// Starts a detached reader of pasted callback URLs: lines of up to 64 KiB, trimmed, empty lines
// skipped. The first non-empty line is judged by parseCallbackURL and its outcome offered through
// the latch; then the reader stops. A longer line, a read error or the end of the stream stops it
// without an offer. A reader blocked on its stream is left to end with the process.
void StartPasteReader(ByteReader input, std::shared_ptr<callbackLatch> latch,
                      std::string expected_state, std::string issuer, std::string host);

// Reads a file descriptor (standard input for the command line).
ByteReader FileDescriptorReader(int fd);

}  // namespace zelnor::capabilitymcp::login
