/*
 * Performs HTTP exchanges through a libcurl that is opened at run time, and turns each outcome
 * into a Response or an error carrying a TransportError. Client::Send checks the request,
 * configures an easy handle and drives it on the calling thread with a multi handle borrowed from
 * the client's pool. The libcurl callbacks share one Exchange on Send's stack, where they collect
 * headers, body, timings and the first failure. The function table is usable only after EnsureCurl
 * succeeded, so Send and Origin call that before they parse a URL. LookupHost works apart from
 * libcurl, on the system resolver.
 */
#include "zelnor/base/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace zelnor::http {

// Raised by WriteCallback when a chunk would pass the request's limit; Send also lists it as a
// cause of the error it returns.
const Error ErrBodyTooLarge = Error::New("http: response body too large");

// ---- headers ------------------------------------------------------------------------------------

namespace {

// Works on ASCII letters alone, so the result does not depend on the process locale and other
// bytes pass unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// strchr also matches the terminating NUL of its list, so without the extra test a NUL byte would
// count as a token character.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The empty check is needed because all_of is true for an empty range.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// CR or LF would end the header line early and let the rest of the value become another field, and
// NUL would cut the text where it is passed on as a C string. An empty value is accepted.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Line ends are stripped only at the back, blanks and tabs on both sides. The result is a view
// into the argument, so it is valid only as long as those bytes are.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// HTTP field names are case-insensitive: "content-length" and "Content-Length" match here, and the
// Headers lookups rely on it.
bool EqualHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// Del reads name before Add moves from it, so the two calls cannot be swapped. The new entry goes
// to the end of the list, not to the place of the one it replaces.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualHeaderName(e.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualHeaderName(e.first, name); });
}

// Returns the first match. A missing field and a field with an empty value both give an empty
// string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualHeaderName(e.first, name)) return e.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (EqualHeaderName(e.first, name)) out.push_back(e.second);
  }
  return out;
}

// ---- libcurl, loaded on first use ---------------------------------------------------------------

namespace {

// libcurl and the libraries it needs (TLS, compression, name resolution, ...) are loaded when the
// first URL is parsed or the first exchange starts, not when the process starts: most commands
// never talk HTTP. The library is reached only through this table, so no program links it.
struct CurlApi {
  // decltype takes the signature from the curl header without referring to the function itself, so
  // the entries stay type-checked while nothing has to be linked.
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_free) free;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";
// The oldest libcurl with every option used here (CURLOPT_PROTOCOLS_STR came last).
constexpr unsigned kCurlMinimumVersion = CURL_VERSION_BITS(7, 85, 0);

// When failure is set, entries in api may be null or point into a library that was closed again,
// so none of them may be called.
struct CurlLibrary {
  CurlApi api{};
  std::string failure;  // why the library is unusable; empty once it is loaded and initialised
};

// Opens the library, fills the table, checks the version and runs the global initialisation, in
// that order. The first step that fails leaves its text in failure and the later ones are skipped.
CurlLibrary LoadCurl() {
  CurlLibrary lib;
  // RTLD_NOW resolves the library's own undefined functions at once, so a broken installation
  // shows up here as an error text instead of ending the process in the middle of a transfer.
  void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lib.failure = why != nullptr ? why : std::string("cannot load ") + kCurlLibrary;
    return lib;
  }
  // After the first failure the remaining calls do nothing, so the message names the first symbol
  // that was not found.
  auto bind = [&](auto& fn, const char* name) {
    if (!lib.failure.empty()) return;
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      lib.failure = std::string(kCurlLibrary) + " has no " + name;
      return;
    }
    // The cast takes its type from the table entry, not from the symbol. The string passed to bind
    // must therefore name the same function as the entry; the compiler cannot notice a mix-up.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
  };
  CurlApi& a = lib.api;
  bind(a.global_init, "curl_global_init");
  bind(a.version_info, "curl_version_info");
  bind(a.free, "curl_free");
  bind(a.url, "curl_url");
  bind(a.url_cleanup, "curl_url_cleanup");
  bind(a.url_set, "curl_url_set");
  bind(a.url_get, "curl_url_get");
  bind(a.easy_init, "curl_easy_init");
  bind(a.easy_cleanup, "curl_easy_cleanup");
  bind(a.easy_setopt, "curl_easy_setopt");
  bind(a.easy_getinfo, "curl_easy_getinfo");
  bind(a.easy_strerror, "curl_easy_strerror");
  bind(a.slist_append, "curl_slist_append");
  bind(a.slist_free_all, "curl_slist_free_all");
  bind(a.multi_init, "curl_multi_init");
  bind(a.multi_cleanup, "curl_multi_cleanup");
  bind(a.multi_add_handle, "curl_multi_add_handle");
  bind(a.multi_remove_handle, "curl_multi_remove_handle");
  bind(a.multi_perform, "curl_multi_perform");
  bind(a.multi_poll, "curl_multi_poll");
  bind(a.multi_wakeup, "curl_multi_wakeup");
  bind(a.multi_info_read, "curl_multi_info_read");
  if (lib.failure.empty()) {
    const curl_version_info_data* info = a.version_info(CURLVERSION_NOW);
    // Versions are packed one byte per part, so 7.85.0 is 0x075500 and a plain integer comparison
    // orders them correctly.
    if (info == nullptr || info->version_num < kCurlMinimumVersion) {
      lib.failure = std::string(kCurlLibrary) + " is older than 7.85.0";
    } else if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      lib.failure = std::string(kCurlLibrary) + " failed to initialise";
    }
  }
  // A usable library stays loaded until the process ends.
  if (!lib.failure.empty()) dlclose(handle);
  return lib;
}

const CurlLibrary& Library() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers wait for
  // one load. The object is never deleted, which keeps the table usable by code that runs during
  // process exit.
  static const CurlLibrary& lib = *new CurlLibrary(LoadCurl());  // loaded once, by the first caller
  return lib;
}

// Loads libcurl when nothing has yet; fails when it cannot be used.
Status EnsureCurl() {
  // The outcome of the first load is kept, including a failure: later calls return the same text
  // without trying again.
  const CurlLibrary& lib = Library();
  if (!lib.failure.empty()) return Error::New("HTTP support unavailable: " + lib.failure);
  return Ok();
}

// The functions of the loaded library: only after EnsureCurl succeeded.
const CurlApi& Curl() { return Library().api; }

// ---- libcurl plumbing ---------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// unique_ptr runs this deleter only for a non-null pointer, and such a pointer can only have come
// from a loaded library. The two deleters below rely on the same rule.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlEasyDeleter {
  void operator()(CURL* e) const { Curl().easy_cleanup(e); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A part the URL does not contain gives an empty string. With flags 0 libcurl does not fill in a
// default port, so an https URL without a written port has an empty port here.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (Curl().url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  // The text was allocated by libcurl and must go back through its own free function, after the
  // copy is made.
  Curl().free(text);
  return out;
}

// The handle is kept next to the extracted parts because Send passes it to the transfer, which
// reads the URL from it; it has to live until the transfer is over.
struct ParsedUrl {
  UrlHandle handle;
  std::string scheme;
  std::string host;
  std::string port;
};

Result<ParsedUrl> ParseUrl(std::string_view url) {
  ParsedUrl p;
  p.handle.reset(Curl().url());
  if (!p.handle) return Fail(Error::New("http: out of memory"));
  std::string text(url);
  // c_str() ends at the first NUL, so without this test libcurl would parse, and later contact, a
  // shorter URL than the caller gave.
  if (text.find('\0') != std::string::npos ||
      Curl().url_set(p.handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Fail(Error::New("http: invalid request URL"));
  }
  p.scheme = UrlPart(p.handle.get(), CURLUPART_SCHEME);
  p.host = UrlPart(p.handle.get(), CURLUPART_HOST);
  p.port = UrlPart(p.handle.get(), CURLUPART_PORT);
  if (p.host.empty()) return Fail(Error::New("http: invalid request URL"));
  return p;
}

// libcurl returns an IPv6 host in square brackets, so the brackets are enough to recognise one;
// IPv4 is tested by parsing it. Send uses the answer to decide whether a name lookup is part of
// the exchange.
bool IsIpLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  std::string h(host);
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

Error MakeError(std::string text, TransportError payload, std::vector<Error> causes = {}) {
  return Error::Typed<TransportError>(std::move(text), std::move(payload), std::move(causes));
}

Error InvalidRequest(std::string_view text) {
  TransportError p;
  p.kind = ErrorKind::kInvalidRequest;
  return MakeError(std::string(text), std::move(p));
}

// Maps libcurl's result to the coarser kinds callers act on. Codes caused by our own callbacks
// returning an abort fall into the default case, which does no harm because Send prefers the error
// the callback recorded.
ErrorKind KindOfCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::kDns;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:  // handshake failures, a peer that does not speak TLS
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::kTls;
    case CURLE_SEND_ERROR:
      return ErrorKind::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return ErrorKind::kReceive;
    default:
      return ErrorKind::kOther;
  }
}

// The state of one exchange, shared with the libcurl callbacks.
struct Exchange {
  // Borrowed from Send's caller; the callbacks read it for the whole exchange.
  const Request* request = nullptr;
  bool https = false;

  Trace trace;
  Response response;
  // Set when the blank line of the final header block arrives. From then on further header lines
  // are trailers, and PhaseOf reports the response as received.
  bool headers_done = false;
  // True from a status line to the blank line that closes its block.
  bool in_status_block = false;
  std::vector<Headers::Entry> block;  // the header fields of the block being read

  // Request body.
  size_t body_offset = 0;
  // Counts bytes handed to libcurl for string and streamed bodies alike, whereas body_offset is
  // the read position in a string body only.
  int64_t body_sent = 0;
  int64_t body_total = -1;  // -1: no body
  // Start of the wait for response headers; unset until both the header and the whole body have
  // gone out.
  std::optional<Clock::time_point> request_sent;

  // The first failure raised by one of our callbacks (it wins over libcurl's own code).
  Error callback_error;
  ErrorKind callback_kind = ErrorKind::kOther;
  // Keeps only the first failure, so a follow-up error during teardown cannot hide the real
  // reason.
  void FailCallback(ErrorKind kind, Error err) {
    if (callback_error.IsNil()) {
      callback_kind = kind;
      callback_error = std::move(err);
    }
  }

  // Called from both DebugCallback and ReadCallback, because either the header or the last body
  // bytes may be reported last. Without a body, body_total is -1 and the header alone is enough.
  void MarkRequestSentIfComplete(Clock::time_point now) {
    if (!request_sent && trace.request_header_written &&
        (body_total < 0 || body_sent >= body_total)) {
      request_sent = now;
    }
  }
};

// libcurl delivers one header line per call and fails the transfer when the returned count differs
// from n. A status line opens a block, fields collect in it, and the blank line either publishes
// the block or, for an interim answer, leaves it to be cleared by the next status line.
size_t HeaderCallback(char* data, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const size_t n = size * nitems;
  if (ex->headers_done) return n;  // trailers: ignored
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx answer may come first).
    ex->block.clear();
    ex->response.status = 0;
    ex->in_status_block = true;
    size_t sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, so the line needs at
    // least 12 characters. A code that is not three digits leaves the status at 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      bool ok = true;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') ok = false;
        code = code * 10 + (line[i] - '0');
      }
      if (ok) ex->response.status = code;
    }
    return n;
  }
  if (line.empty()) {
    if (!ex->in_status_block) return n;
    ex->in_status_block = false;
    // Interim 1xx blocks do not count as the answer. Status 0, an unreadable code, is treated as
    // final so that its headers are still delivered.
    if (ex->response.status >= 200 || ex->response.status == 0) {
      ex->headers_done = true;
      for (auto& [name, value] : ex->block)
        ex->response.headers.Add(std::move(name), std::move(value));
      ex->block.clear();
      std::string cl = ex->response.headers.Get("Content-Length");
      int64_t length = -1;
      // A 64-bit integer holds any 18-digit number, so the size test keeps stoll from overflowing.
      // An absent, longer or non-numeric value is reported as -1.
      if (!cl.empty() && cl.size() <= 18 &&
          std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        length = std::stoll(cl);
      }
      ex->response.content_length = length;
      if (ex->request->on_response_headers) {
        // The hook sees status, headers and content length before any body data, so it can refuse
        // a response early.
        Status st = ex->request->on_response_headers(ex->response);
        if (!st) {
          ex->FailCallback(ErrorKind::kAborted, st.error());
          // Returning 0 for a non-empty line makes libcurl abort; the hook's own error was stored
          // first and is what Send reports.
          return 0;
        }
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->block.empty()) {
    // An obsolete folded continuation line.
    std::string& value = ex->block.back().second;
    // A folded line is joined to the previous value with one space: "a" followed by a line holding
    // a tab and "b" becomes "a b".
    value.push_back(' ');
    value.append(TrimOws(line));
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Only the first colon separates name and value, so a value that itself contains colons stays
  // whole.
  ex->block.emplace_back(std::string(TrimOws(line.substr(0, colon))),
                         std::string(TrimOws(line.substr(colon + 1))));
  return n;
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const size_t n = size * nmemb;
  const Request& req = *ex->request;
  // The limit is tested before the chunk is delivered. With a limit of 100 and 80 bytes received,
  // a chunk of 30 would make 110 and is dropped whole, while one of 20 still passes. A negative
  // limit turns the test off.
  if (req.max_response_bytes >= 0 &&
      ex->response.body_bytes + static_cast<int64_t>(n) > req.max_response_bytes) {
    ex->FailCallback(ErrorKind::kBodyTooLarge, ErrBodyTooLarge);
    return 0;
  }
  ex->response.body_bytes += static_cast<int64_t>(n);
  // With a data hook the bytes go to the hook alone and response.body stays empty; body_bytes
  // counts them in both cases.
  if (req.on_response_data) {
    Status st = req.on_response_data(std::string_view(data, n));
    if (!st) {
      ex->FailCallback(ErrorKind::kAborted, st.error());
      return 0;
    }
  } else {
    ex->response.body.append(data, n);
  }
  return n;
}

size_t ReadCallback(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const Request& req = *ex->request;
  // The declared length is the upper bound: once it has been handed over, 0 tells libcurl that the
  // body is complete.
  const int64_t left = ex->body_total - ex->body_sent;
  if (left <= 0) return 0;
  size_t want = std::min<size_t>(size * nitems, static_cast<size_t>(left));
  size_t got = 0;
  if (req.body_reader) {
    Result<size_t> r = req.body_reader(std::span<char>(buffer, want));
    if (!r) {
      ex->FailCallback(ErrorKind::kAborted, r.error());
      return CURL_READFUNC_ABORT;
    }
    // Clamped so that a reader reporting more than it was asked for cannot push the count past the
    // buffer size.
    got = std::min(*r, want);
    // Returning 0 here would look like a normal end of the upload. If 10 bytes were declared and
    // the reader stops after 6, the exchange is aborted with a clear text instead.
    if (got == 0) {
      ex->FailCallback(ErrorKind::kAborted,
                       Error::New("http: request body shorter than its declared length"));
      return CURL_READFUNC_ABORT;
    }
  } else {
    // body_offset never passes the size of the string, so the subtraction cannot wrap around.
    got = std::min(want, req.body.size() - ex->body_offset);
    std::memcpy(buffer, req.body.data() + ex->body_offset, got);
    ex->body_offset += got;
  }
  ex->body_sent += static_cast<int64_t>(got);
  ex->MarkRequestSentIfComplete(Clock::now());
  return got;
}

// libcurl rewinds the body when it has to send the request again on a new connection (a kept-alive
// connection that the server had closed). A string body can start over; a streamed one only when
// nothing was read from it yet.
int SeekCallback(void* userdata, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(userdata);
  // Only a full rewind is supported; any other position is declined.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (ex->request->body_reader && ex->body_sent > 0) return CURL_SEEKFUNC_CANTSEEK;
  ex->body_offset = 0;
  ex->body_sent = 0;
  // The request is going out again, so the wait for response headers must not be measured from the
  // first attempt.
  ex->request_sent.reset();
  return CURL_SEEKFUNC_OK;
}

// Timestamps come from the kinds of traffic libcurl reports; the data itself is not looked at.
// Each mark is set once, so the first event wins. libcurl expects a return value of 0.
int DebugCallback(CURL*, curl_infotype type, char*, size_t, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const auto now = Clock::now();
  switch (type) {
    case CURLINFO_HEADER_OUT:
      if (!ex->trace.request_header_written) ex->trace.request_header_written = now;
      if (!ex->trace.connection_obtained) ex->trace.connection_obtained = now;
      ex->MarkRequestSentIfComplete(now);
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      if (!ex->trace.first_response_byte) ex->trace.first_response_byte = now;
      break;
    case CURLINFO_SSL_DATA_OUT:
      // TLS bytes sent before the connection is ready belong to the handshake, so TCP must have
      // been connected by now and TLS is just starting.
      if (!ex->trace.connection_obtained) {
        if (!ex->trace.connect_done) ex->trace.connect_done = now;
        if (!ex->trace.tls_start) ex->trace.tls_start = now;
      }
      break;
    default:
      break;
  }
  return 0;
}

// Runs only when libcurl opens a new socket. A reused connection never gets here, and
// PrereqCallback relies on that to detect reuse.
curl_socket_t OpenSocketCallback(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto now = Clock::now();
    // An address must be known before a socket is opened, so this is the latest moment at which
    // the lookup ended. When several addresses are tried, the first attempt sets the marks.
    if (ex->trace.dns_start && !ex->trace.dns_done) ex->trace.dns_done = now;
    if (!ex->trace.connect_start) ex->trace.connect_start = now;
  }
  // SOCK_CLOEXEC keeps the descriptor out of programs this process may start. A failing socket()
  // returns -1, which libcurl takes as its bad-socket value.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once the connection is ready and before the request is sent, so it separates
// connection set-up from the exchange proper.
int PrereqCallback(void* clientp, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(clientp);
  const auto now = Clock::now();
  Trace& t = ex->trace;
  if (!t.connection_obtained) t.connection_obtained = now;
  if (!t.connect_start) {
    t.reused_connection = true;
  } else {
    // A new connection: TCP (and TLS, when used) completed just now at the latest.
    if (!t.connect_done) t.connect_done = now;
    if (ex->https && !t.tls_done) t.tls_done = now;
  }
  return CURL_PREREQFUNC_OK;
}

// Tests the latest milestone first, so the furthest point reached is returned.
Phase PhaseOf(const Exchange& ex) {
  if (ex.headers_done) return Phase::kResponseReceived;
  if (ex.trace.request_header_written) return Phase::kRequestHeaderWritten;
  if (ex.trace.connection_obtained) return Phase::kConnectionObtained;
  return Phase::kStarted;
}

// Fills in, from libcurl's own timings, the phases no callback reported (a phase that ended in
// failure has no time there). libcurl measures from a slightly later start, so its times never move
// a phase before the one it follows.
void CompleteTrace(CURL* easy, Exchange& ex) {
  Trace& t = ex.trace;
  // Converts an offset in microseconds into a point on our clock. A value of zero or less means
  // the phase never completed and gives no time; a point before not_before is moved up to it.
  auto at = [&](CURLINFO info,
                std::optional<Clock::time_point> not_before) -> std::optional<Clock::time_point> {
    curl_off_t us = 0;
    if (Curl().easy_getinfo(easy, info, &us) != CURLE_OK || us <= 0) return std::nullopt;
    Clock::time_point p = t.start + std::chrono::microseconds(us);
    if (not_before && p < *not_before) p = *not_before;
    return p;
  };
  long connects = 0;
  Curl().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  // No new connection was made although one was obtained, so it came from the cache, and the
  // set-up phases below do not apply.
  if (connects == 0 && t.connection_obtained && !t.connect_start) t.reused_connection = true;
  if (t.reused_connection) return;
  if (t.dns_start && !t.dns_done && t.connect_start) {
    t.dns_done = at(CURLINFO_NAMELOOKUP_TIME_T, t.dns_start);
    // The lookup cannot end after connecting began, so the estimate is capped at that moment.
    if (t.dns_done && *t.dns_done > *t.connect_start) t.dns_done = t.connect_start;
  }
  if (t.connect_start && !t.connect_done) {
    t.connect_done = at(CURLINFO_CONNECT_TIME_T, t.connect_start);
  }
  if (ex.https && t.connect_done) {
    if (!t.tls_start) t.tls_start = t.connect_done;
    if (!t.tls_done) t.tls_done = at(CURLINFO_APPCONNECT_TIME_T, t.tls_start);
  }
  if (!t.request_header_written) {
    long request_size = 0;
    Curl().easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    // libcurl counted request bytes although no callback reported the header, so the current time
    // is the closest mark available.
    if (request_size > 0) t.request_header_written = Clock::now();
  }
}

// A DNS, connect or TLS error names its stage directly. A timeout or cancellation does not, so the
// stage is read from the trace as the set-up phase that began but has no end, and none is blamed
// once a connection was obtained.
Trace::Stage FailedStage(const Exchange& ex, ErrorKind kind) {
  const Trace& t = ex.trace;
  switch (kind) {
    case ErrorKind::kDns:
      return Trace::Stage::kDns;
    case ErrorKind::kConnect:
      return Trace::Stage::kConnect;
    case ErrorKind::kTls:
      return Trace::Stage::kTls;
    case ErrorKind::kTimeout:
    case ErrorKind::kContextDone:
      if (t.connection_obtained) return Trace::Stage::kNone;
      if (t.dns_start && !t.dns_done) return Trace::Stage::kDns;
      if (t.connect_start && !t.connect_done) return Trace::Stage::kConnect;
      if (ex.https && t.connect_done && !t.tls_done) return Trace::Stage::kTls;
      return Trace::Stage::kNone;
    default:
      return Trace::Stage::kNone;
  }
}

// POST, PUT and PATCH are sent as uploads even when the body is empty, which then has a declared
// length of 0.
bool NeedsBody(const Request& req) {
  if (req.body_reader || !req.body.empty()) return true;
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

}  // namespace

// ---- client -------------------------------------------------------------------------------------

// Idle multi handles, each with its own connection cache. An exchange borrows one for its duration,
// so concurrent exchanges never share a handle. As many stay idle as a busy caller runs exchanges
// at once (the bridge forwards a host's concurrent calls over one client): a handle dropped here
// closes its connection, and the next exchange pays a new TLS session for it.
struct Client::Pool {
  static constexpr size_t kMaxIdle = 32;
  std::mutex mu;
  std::vector<CURLM*> idle;

  ~Pool() {
    // The function table is touched only if a handle is idle, so destroying a client that never
    // sent anything does not load libcurl.
    for (CURLM* m : idle) Curl().multi_cleanup(m);
  }
  CURLM* Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its cached connection is the one most likely
        // to be still open.
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    // Created outside the lock; the result may be null, which Send checks.
    return Curl().multi_init();
  }
  void Give(CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    // Cleaning up closes connections, which can take time, so it happens after the lock is
    // released.
    Curl().multi_cleanup(m);
  }
  void CloseIdle() {
    std::vector<CURLM*> closing;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only idle handles are taken. One borrowed by a running exchange is not touched and returns
      // to the pool afterwards with its connections.
      closing.swap(idle);
    }
    for (CURLM* m : closing) Curl().multi_cleanup(m);
  }
};

Client::Client() : pool_(std::make_shared<Pool>()) {}

Client::~Client() = default;

void Client::CloseIdleConnections() { pool_->CloseIdle(); }

namespace {
std::mutex process_ca_mu;
// The authorities file set for the process; guarded by process_ca_mu.
std::string& ProcessCAFile() {
  // Allocated once and never freed, so the string remains valid for threads still sending during
  // process exit.
  static std::string& file = *new std::string();
  return file;
}
// Returns a copy made under the lock, so a later change cannot alter the path an exchange is
// already using.
std::string ProcessTrustedAuthorities() {
  std::lock_guard lock(process_ca_mu);
  return ProcessCAFile();
}
}  // namespace

// Affects exchanges set up after the call; Send reads the value each time for a request that names
// no file of its own.
void SetProcessTrustedAuthorities(std::string ca_file) {
  std::lock_guard lock(process_ca_mu);
  ProcessCAFile() = std::move(ca_file);
}

Client& DefaultClient() {
  static Client* client = new Client();  // never destroyed: used until the process ends
  return *client;
}

// The steps run in a fixed order: context, library, request checks, the caller's hook, handle
// set-up, the transfer loop, then classification. The easy handle holds raw pointers to locals of
// this function, so it is destroyed before Send reports a finished exchange.
Result<Response> Client::Send(const Context& ctx, const Request& request, Trace* trace_out) {
  Exchange ex;
  ex.request = &request;
  ex.trace.start = Clock::now();
  // Each return path goes through this once, so the caller gets the timings of failed exchanges as
  // well.
  auto finish_trace = [&] {
    if (trace_out != nullptr) *trace_out = ex.trace;
  };
  auto fail_early = [&](Error err) -> Result<Response> {
    finish_trace();
    return Fail(std::move(err));
  };

  // A context that is already done ends the call before libcurl is even loaded.
  if (Error err = ctx.Err()) {
    finish_trace();
    TransportError p;
    p.kind = ErrorKind::kContextDone;
    return Fail(MakeError(err.Text(), std::move(p), {err}));
  }

  if (Status loaded = EnsureCurl(); !loaded) {
    return fail_early(MakeError(loaded.error().Text(), TransportError{}));
  }

  // Check the request before anything leaves the process.
  if (!IsToken(request.method)) return fail_early(InvalidRequest("http: invalid method"));
  auto parsed = ParseUrl(request.url);
  if (!parsed) return fail_early(InvalidRequest(parsed.error().Text()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail_early(InvalidRequest("http: unsupported URL scheme"));
  }
  ex.https = parsed->scheme == "https";
  for (const auto& [name, value] : request.headers.entries()) {
    if (!IsToken(name) || !IsFieldValue(value)) {
      return fail_early(InvalidRequest("http: invalid header field"));
    }
  }
  // The length is what libcurl announces to the server, and -1 in body_total already stands for
  // having no body.
  if (request.body_reader && request.body_length < 0) {
    return fail_early(InvalidRequest("http: a streamed body needs its length"));
  }
  if (!request.pinned_address.empty()) {
    // Only a numeric address is accepted, since a host name here would bring back the lookup that
    // pinning is meant to replace.
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, request.pinned_address.c_str(), &a4) != 1 &&
        inet_pton(AF_INET6, request.pinned_address.c_str(), &a6) != 1) {
      return fail_early(InvalidRequest("http: pinned address is not an IP address"));
    }
  }
  if (request.proxy == ProxyMode::kExplicit && request.proxy_url.empty()) {
    return fail_early(InvalidRequest("http: explicit proxy without a URL"));
  }

  // The hook runs after the request has passed the checks and before a socket is opened. Its error
  // becomes both the text and the cause of a kRefused failure.
  if (request.before_send) {
    Status st = request.before_send(request);
    if (!st) {
      finish_trace();
      TransportError p;
      p.kind = ErrorKind::kRefused;
      return Fail(MakeError(st.error().Text(), std::move(p), {st.error()}));
    }
  }

  // Time limit: the request's own, or the context's deadline when that comes first.
  std::chrono::milliseconds limit = request.timeout;
  bool deadline_binds = false;
  if (auto left = ctx.Remaining()) {
    // Rounded up, because 0.4 ms left would otherwise become 0, which libcurl takes as no limit at
    // all.
    auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
    // With a timeout of 30 s and 5 s left on the context the limit is 5000 ms and deadline_binds
    // is true; with a timeout of 2 s it stays 2000 ms. A timeout of zero or less means the request
    // sets none.
    if (limit.count() <= 0 || left_ms <= limit) {
      limit = std::max(left_ms, std::chrono::milliseconds(1));
      deadline_binds = true;
    }
  }

  // Called through a pointer this is a bare variadic function, so the arguments need the exact
  // type the option expects: 1L rather than 1, and curl_off_t for the large size.
  const auto setopt = Curl().easy_setopt;
  EasyHandle easy(Curl().easy_init());
  if (!easy) return fail_early(Error::New("http: out of memory"));
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  // libcurl does not copy the URL handle, so parsed must stay alive until the easy handle is gone.
  setopt(e, CURLOPT_CURLU, parsed->handle.get());
  setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would not be fit for a program with
  // several threads.
  setopt(e, CURLOPT_NOSIGNAL, 1L);
  setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx answer comes back to the caller like any other response.
  setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Without this a proxy's answer to CONNECT would reach HeaderCallback and be taken for the
  // server's response.
  setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  setopt(e, CURLOPT_HEADERDATA, &ex);
  setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  setopt(e, CURLOPT_WRITEDATA, &ex);
  setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
  setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  setopt(e, CURLOPT_PREREQFUNCTION, PrereqCallback);
  setopt(e, CURLOPT_PREREQDATA, &ex);
  // The debug stream is how libcurl reports that the request header went out and the answer began.
  setopt(e, CURLOPT_DEBUGFUNCTION, DebugCallback);
  setopt(e, CURLOPT_DEBUGDATA, &ex);
  // libcurl calls the debug function only in verbose mode, so the trace and the response header
  // timeout depend on this line.
  setopt(e, CURLOPT_VERBOSE, 1L);
  if (limit.count() > 0) setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (request.connect_timeout.count() > 0) {
    setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  // With the proxy option left unset libcurl follows the usual proxy environment variables, so
  // that case has nothing to do.
  switch (request.proxy) {
    case ProxyMode::kEnvironment:
      break;
    case ProxyMode::kNone:
      setopt(e, CURLOPT_PROXY, "");
      break;
    case ProxyMode::kExplicit:
      setopt(e, CURLOPT_PROXY, request.proxy_url.c_str());
      break;
  }
  Slist connect_to;
  if (!request.pinned_address.empty()) {
    // "::ADDRESS:" sends every connection of this exchange to ADDRESS on the URL's port.
    std::string target = request.pinned_address.find(':') != std::string::npos
                             ? "[" + request.pinned_address + "]"
                             : request.pinned_address;
    // An IPv6 address is bracketed because its own colons would be read as separators. Only the
    // connection target changes: the Host header and the certificate check still use the name in
    // the URL.
    connect_to.reset(Curl().slist_append(nullptr, ("::" + target + ":").c_str()));
    setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  }
  // The request's own authorities file wins over the process-wide one; with neither, libcurl keeps
  // its default.
  std::string ca_file = request.ca_file.empty() ? ProcessTrustedAuthorities() : request.ca_file;
  if (!ca_file.empty()) setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (request.fresh_connection) {
    // The first option avoids a cached connection, the second closes this one afterwards so that
    // no later exchange picks it up.
    setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }

  // Method and body.
  if (NeedsBody(request)) {
    ex.body_total =
        request.body_reader ? request.body_length : static_cast<int64_t>(request.body.size());
    // Upload mode makes libcurl send PUT, which is why any other method name is set explicitly
    // below.
    setopt(e, CURLOPT_UPLOAD, 1L);
    setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.body_total));
    setopt(e, CURLOPT_READFUNCTION, ReadCallback);
    setopt(e, CURLOPT_READDATA, &ex);
    setopt(e, CURLOPT_SEEKFUNCTION, SeekCallback);
    setopt(e, CURLOPT_SEEKDATA, &ex);
    if (request.method != "PUT") setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    // HEAD needs this mode rather than a custom method name, or libcurl would wait for the body
    // that Content-Length announces.
    setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Headers exactly as given; libcurl's own "Accept" and "Expect" are suppressed.
  Slist header_list;
  auto append = [&](const std::string& line) {
    // Ownership is given up before the append because for a non-empty list the same head comes
    // back; resetting an owner that still held it would free the list in use.
    curl_slist* head = header_list.release();
    curl_slist* next = Curl().slist_append(head, line.c_str());
    header_list.reset(next != nullptr ? next : head);
  };
  for (const auto& [name, value] : request.headers.entries()) {
    // A name followed by a semicolon is how libcurl is told to send a field with an empty value;
    // with a colon and nothing after it the field would be left out.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.headers.Has("Accept")) append("Accept:");
  if (!request.headers.Has("Expect")) append("Expect:");
  setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  // dns_start stays unset when there is no name to resolve, and OpenSocketCallback then records no
  // end of a lookup either.
  if (request.pinned_address.empty() && !IsIpLiteral(parsed->host)) {
    ex.trace.dns_start = ex.trace.start;
  }

  // Run the transfer on this thread; a cancelled context wakes the poll at once.
  CURLM* multi = pool_->Take();
  if (multi == nullptr) return fail_early(Error::New("http: out of memory"));
  Curl().multi_add_handle(multi, e);
  Error abort_error;
  ErrorKind abort_kind = ErrorKind::kOther;
  {
    // Cancellation may come from another thread, and curl_multi_wakeup is the multi function that
    // may be called from one while this thread polls.
    Context::Registration wake = ctx.OnDone([multi] { Curl().multi_wakeup(multi); });
    int running = 1;
    while (true) {
      if (Curl().multi_perform(multi, &running) != CURLM_OK) {
        abort_error = Error::New("http: transfer engine failure");
        break;
      }
      // Completion is tested before the context, so a transfer that finished in this pass is not
      // reported as cancelled.
      if (running == 0) break;
      if (Error err = ctx.Err()) {
        abort_error = err;
        abort_kind = ErrorKind::kContextDone;
        break;
      }
      int wait_ms = 1000;
      // This timeout starts only when the request has gone out completely, so a slow upload does
      // not use it up.
      if (request.response_header_timeout.count() > 0 && ex.request_sent && !ex.headers_done) {
        auto due = *ex.request_sent + request.response_header_timeout;
        auto now = Clock::now();
        if (now >= due) {
          abort_error = Error::New("http: timeout awaiting response headers");
          abort_kind = ErrorKind::kTimeout;
          break;
        }
        // With 5 s allowed and 4.8 s gone, the poll waits 200 ms instead of 1000. Rounding up
        // avoids waking just before the due time and looping without progress.
        wait_ms = static_cast<int>(std::min<int64_t>(
            wait_ms, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
      }
      if (Curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        abort_error = Error::New("http: transfer engine failure");
        break;
      }
    }
    // Ended before the handle returns to the pool, where a late cancellation could otherwise
    // disturb the next exchange that borrows it.
    wake.Release();
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  // The result is read before the easy handle is removed, because messages do not stay valid after
  // that.
  while (CURLMsg* msg = Curl().multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      finished = true;
    }
  }
  // Has to run while the easy handle exists, since libcurl's timings are read from it.
  CompleteTrace(e, ex);
  // The handle must be detached before the multi handle is given back, so that the next borrower
  // starts with no transfer attached.
  Curl().multi_remove_handle(multi, e);
  pool_->Give(multi);
  easy.reset();

  // Classify the outcome: our own callbacks and aborts first, then libcurl's code.
  ErrorKind kind = ErrorKind::kOther;
  Error err;
  std::vector<Error> causes;
  // When a callback stopped the transfer, libcurl's own code says only that a callback failed, so
  // the recorded error is the useful one.
  if (!ex.callback_error.IsNil()) {
    kind = ex.callback_kind;
    err = ex.callback_error;
  } else if (!abort_error.IsNil()) {
    kind = abort_kind;
    err = abort_error;
  } else if (!finished) {
    err = Error::New("http: transfer did not complete");
  } else if (code != CURLE_OK) {
    kind = KindOfCurlCode(code);
    if (kind == ErrorKind::kTimeout && deadline_binds) {
      // The context's deadline was the limit that ran out.
      Error ctx_err = ctx.Err();
      kind = ErrorKind::kContextDone;
      // libcurl's timer can run out slightly before the context itself reports its deadline; the
      // standard deadline error is used in that gap.
      err = ctx_err.IsNil() ? context::DeadlineExceeded : ctx_err;
    } else {
      // The buffer usually holds the specific reason, while strerror gives the general text for
      // the code. The buffer is a local array, so it is still readable after the easy handle was
      // released.
      std::string detail = errbuf[0] != '\0' ? errbuf : Curl().easy_strerror(code);
      err = Error::New("http: " + detail);
    }
  } else if (!ex.headers_done) {
    // Success from libcurl is not enough: without a final header block there is no response to
    // return.
    kind = ErrorKind::kReceive;
    err = Error::New("http: no response header block received");
  }

  if (!err.IsNil()) {
    // Set before finish_trace, which copies the trace out.
    ex.trace.failed_stage = FailedStage(ex, kind);
    finish_trace();
    TransportError p;
    p.kind = kind;
    p.curl_code = static_cast<int>(code);
    p.phase = PhaseOf(ex);
    // A failure after the headers, such as a body over its limit, still hands the caller the
    // status and headers that were received.
    if (p.phase == Phase::kResponseReceived) {
      p.status = ex.response.status;
      p.headers = ex.response.headers;
    }
    // An error that came from outside libcurl keeps its own text and stays reachable as the cause.
    const bool from_outside = kind == ErrorKind::kContextDone || kind == ErrorKind::kAborted ||
                              kind == ErrorKind::kBodyTooLarge;
    std::string text = err.Text();
    return Fail(MakeError(std::move(text), std::move(p),
                          from_outside ? std::vector<Error>{err} : std::vector<Error>{}));
  }
  finish_trace();
  // A member of a local object is not moved implicitly on return, so without std::move the headers
  // and body would be copied.
  return std::move(ex.response);
}

// ---- helpers ------------------------------------------------------------------------------------

Result<std::string> Origin(std::string_view url) {
  // ParseUrl uses the function table, so the library must be loaded first even though nothing is
  // sent.
  if (Status loaded = EnsureCurl(); !loaded) return Fail(loaded.error());
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  std::string out = parsed->scheme + "://" + parsed->host;
  if (!parsed->port.empty()) out += ":" + parsed->port;
  return out;
}

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  // The context is consulted once, before the lookup; getaddrinfo then blocks until the resolver
  // answers.
  if (Error err = ctx.Err()) {
    TransportError p;
    p.kind = ErrorKind::kContextDone;
    return Fail(MakeError(err.Text(), std::move(p), {err}));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    TransportError p;
    p.kind = ErrorKind::kDns;
    return Fail(MakeError("lookup " + host + ": " + gai_strerror(rc), std::move(p)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      // src points into the resolver's list, so the address is turned into text before the list is
      // freed.
      src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(a->ai_family, src, text, sizeof(text)) == nullptr) continue;
    // Repeated addresses are dropped and the resolver's order of preference is kept.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(list);
  // Reached when the lookup succeeded but no entry could be used, so a successful result always
  // holds at least one address.
  if (out.empty()) {
    TransportError p;
    p.kind = ErrorKind::kDns;
    return Fail(MakeError("lookup " + host + ": no such host", std::move(p)));
  }
  return out;
}

}  // namespace zelnor::http
