/*
 * Uploads a local file with an HTTPS PUT and downloads an HTTPS URL into a new local file. An
 * upload starts in OpenUploadFile, which checks and hashes the file; putUpload then streams it
 * through a body reader that hashes the bytes again as they leave. A download goes to a locked
 * temporary file, which is flushed and only then given the output path. Both directions build
 * their request with transferRequest and send it through transferClient::RoundTrip, which refuses
 * redirects and either uses a proxy or connects to an address it has resolved and checked itself.
 * Failures of a transfer leave through transferFailure, which adds the stage reached and the
 * elapsed time.
 */
#include "zelnor/capabilitycli/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/base/netaddr.h"
#include "zelnor/base/url.h"
#include "zelnor/capabilitycli/mime_sniff.h"
#include "zelnor/capabilitycli/transfer_internal.h"
#include "zelnor/capabilitymcp/client/private_files.h"

namespace zelnor::capabilitycli {

using capabilitymcp::client::Diagnostics;
using capabilitymcp::client::ObservedHTTP;
using files::PathErrorFromErrno;
using namespace std::chrono_literals;

const Error errInvalidUploadFile = Error::New("invalid upload file");
const Error errUploadFileLimit = Error::New("upload file limit");
const Error errUploadChanged = Error::New("upload changed");
const Error errEmptyUploadFile = Error::New("empty upload file");
const Error errInvalidUploadInstructions = Error::New("invalid upload instructions");
const Error errUnsupportedTransferHeader = Error::New("unsupported transfer header");
const Error errInvalidTransferDestination = Error::New("invalid transfer destination");
const Error errPrivateTransferTarget = Error::New("private transfer target refused");
const Error errTransferTargetUnresolved = Error::New("transfer target unresolved");
const Error errTransferRedirectRefused = Error::New("transfer redirect refused");
const Error errDownloadExpired = Error::New("download expired");
const Error errDownloadFailed = Error::New("download failed");
const Error errDownloadExceedsLimit = Error::New("download exceeds limit");
const Error errIncompleteDownload = Error::New("incomplete download");

namespace {

// Ends an exchange once the status of the answer is known (the body is not needed).
const Error errAnswerReceived = Error::New("transfer answer received");

// RoundTrip writes these three over whatever limits the caller's request carries, so uploads and
// downloads share them.
constexpr auto kConnectTimeout = 10s;
constexpr auto kResponseHeaderTimeout = 20s;
constexpr auto kTransferTimeout = 300s;

// ---- URLs ---------------------------------------------------------------------------------------

// A transfer URL is the shared split with a stricter host and no control bytes anywhere: the host
// is an IPv6 literal in brackets or a name of letters, digits and "-._~!$&'()*+,;=" (no escapes).
// The scheme is compared as written, and a "#" counts as a fragment even with nothing after it.
// Checking the unescaped host is enough: an escape the split accepts in a host yields "%" or a
// non-ASCII byte, neither of which passes.

bool IsHostChar(char c) {
  // The ranges are spelled out in ASCII, so the process locale has no say in what passes.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// nullopt stands both for a URL the shared split rejects and for one that fails the stricter rules
// here. An empty host is not an error at this level: callers that need a host test for it
// themselves.
std::optional<URLParts> ParseUrlParts(std::string_view url) {
  std::optional<URLParts> p = SplitURL(url);
  if (!p) return std::nullopt;
  for (char c : p->fragment) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  // all_of is true for an empty range, which is why a URL without a host gets through. The host is
  // held without its brackets, so ParseIPv6 sees the bare address.
  const bool valid_host = p->bracketed ? ParseIPv6(p->host).has_value()
                                       : std::all_of(p->host.begin(), p->host.end(), IsHostChar);
  if (!valid_host) return std::nullopt;
  return p;
}

// Decodes a query component ("+" is a space); nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) { return PercentDecode(s, true); }

// NO_PROXY: every entry that names the request's host (and port, when it names one).
struct NoProxy {
  // Set by a "*" entry. Parse stops there, since Excludes answers true before it looks at the
  // lists and later entries could change nothing.
  bool all = false;
  std::vector<IPPrefix> cidrs;
  // An empty port in an entry matches a request to any port.
  std::vector<std::pair<IP16, std::string>> ips;  // address, port
  struct Domain {
    std::string suffix;  // with a leading "."
    std::string port;
    bool match_host;  // the bare name matches too
  };
  std::vector<Domain> domains;

  static NoProxy Parse(std::string_view list) {
    NoProxy np;
    size_t pos = 0;
    // The bound is <= because pos is set to one past the comma: the last entry takes comma ==
    // size, which moves pos to size + 1 and ends the loop. An empty list makes one pass with an
    // empty entry, which is skipped.
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      if (comma == std::string_view::npos) comma = list.size();
      std::string p(list.substr(pos, comma - pos));
      pos = comma + 1;
      // Trim and lower-case.
      size_t b = p.find_first_not_of(" \t\r\n\v\f");
      size_t e = p.find_last_not_of(" \t\r\n\v\f");
      p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
      std::transform(p.begin(), p.end(), p.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (p.empty()) continue;
      if (p == "*") {
        np.all = true;
        return np;
      }
      // Tried before the port is split off, since an IPv6 prefix such as fd00::/8 contains colons
      // of its own.
      if (auto cidr = ParseCIDR(p)) {
        np.cidrs.push_back(*cidr);
        continue;
      }
      std::string host = p;
      std::string port;
      // host:port or [v6]:port
      if (size_t c = p.rfind(':'); c != std::string::npos) {
        std::string h = p.substr(0, c);
        const bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
        // The last colon starts a port only after a bracketed address or a name without colons.
        // "example.com:8080" gives example.com and 8080, and "[::1]:443" gives ::1 and 443, while
        // a bare "::1" leaves ":" before its last colon and so stays whole, without a port.
        if (bracketed || h.find(':') == std::string::npos) {
          // An entry such as ":8080" names no host and is dropped.
          if (h.empty()) continue;
          host = bracketed ? h.substr(1, h.size() - 2) : h;
          port = p.substr(c + 1);
        }
      }
      if (auto ip = ParseIP(host)) {
        np.ips.emplace_back(*ip, port);
        continue;
      }
      // Reached by an entry such as "[]:80". The front() call below needs at least one character.
      if (host.empty()) continue;
      // Three spellings end up in one form. "*.example.com" and ".example.com" both become the
      // suffix ".example.com" and match subdomains only; "example.com" gets the same suffix with
      // match_host set, so the name itself matches as well. The leading dot keeps "myexample.com"
      // from matching "example.com".
      if (host.starts_with("*.")) host = host.substr(1);
      bool match_host = false;
      if (host.front() != '.') {
        match_host = true;
        host = "." + host;
      }
      np.domains.push_back({host, port, match_host});
    }
    return np;
  }

  // True when a request to host:port goes without a proxy.
  bool Excludes(std::string host, const std::string& port) const {
    // The local host and loopback addresses bypass the proxy whatever the list says, even when it
    // is empty. Bypassing the proxy does not skip the address check: RoundTrip then goes through
    // DialAddress, where the policy still decides.
    if (host == "localhost") return true;
    std::optional<IP16> ip = ParseIP(host);
    if (ip && IsLoopbackIP(*ip)) return true;
    if (all) return true;
    // Parse lower-cased the entries, so the host has to be folded the same way before the suffix
    // comparison.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ip) {
      // A network entry carries no port and matches whatever port is asked for, unlike the single
      // addresses below.
      for (const IPPrefix& m : cidrs) {
        if (m.Contains(*ip)) return true;
      }
      for (const auto& [addr, p] : ips) {
        if (addr == *ip && (p.empty() || p == port)) return true;
      }
    }
    for (const Domain& d : domains) {
      // substr(1) takes the leading dot off again for the comparison with the bare name.
      if (host.ends_with(d.suffix) || (d.match_host && host == d.suffix.substr(1))) {
        if (d.port.empty() || d.port == port) return true;
      }
    }
    return false;
  }
};

// The proxy URL as libcurl takes it, or nullopt when the setting is unusable (then no proxy is
// used, as with an unset variable).
std::optional<std::string> NormalizeProxy(const std::string& proxy) {
  if (proxy.empty()) return std::nullopt;
  auto parts = ParseUrlParts(proxy);
  std::string url = proxy;
  if (!parts || parts->host.empty()) {
    url = "http://" + proxy;
    parts = ParseUrlParts(url);
    if (!parts || parts->host.empty()) return std::nullopt;
  }
  return url;
}

// Gives an error from before the connection the same type as a transport failure, so that it can
// be classified by kind. An error that already has that type is returned as it is, keeping its own
// kind and phase; otherwise the text stays the same and the cause is passed along.
Error WithTransportKind(const Error& cause, http::ErrorKind kind) {
  if (cause.As<http::TransportError>() != nullptr) return cause;
  http::TransportError payload;
  payload.kind = kind;
  payload.phase = http::Phase::kStarted;
  return Error::Typed<http::TransportError>(cause.Text(), std::move(payload), {cause});
}

// Other 3xx codes, such as 304, are not caught here and reach the caller's own status check, which
// refuses them as ordinary bad statuses.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The returned function keeps a reference, so the client must outlive it. Both users in this file
// pass it straight into an ObserveHTTP call.
capabilitymcp::client::SendFunc SendThrough(transferClient& client) {
  return [&client](const Context& ctx, const http::Request& req, http::Trace* trace) {
    return client.RoundTrip(ctx, req, trace);
  };
}

}  // namespace

// ---- typed errors -------------------------------------------------------------------------------

Error NewResourceUploadSizeError(int64_t size, int64_t maximum) {
  return Error::Typed<resourceUploadSizeError>("resource upload file exceeds size limit",
                                               resourceUploadSizeError{size, maximum});
}

Error NewUploadHTTPError(int status) {
  return Error::Typed<uploadHTTPError>("object upload HTTP failure", uploadHTTPError{status});
}

// ---- proxy settings -----------------------------------------------------------------------------

EnvironmentReader ProcessEnvironment() {
  // An unset variable and one set to nothing both come back as an empty string, and the code below
  // treats them alike.
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
}

// The variables are read once, here; the returned function works on its own copies and does not
// notice later changes. The parsed NO_PROXY list sits behind a shared pointer, so copies of the
// function share it. The upper-case name wins unless it is empty.
ProxyFunc EnvironmentProxy(const EnvironmentReader& getenv) {
  auto any = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  const std::optional<std::string> https = NormalizeProxy(any("HTTPS_PROXY", "https_proxy"));
  const std::optional<std::string> plain = NormalizeProxy(any("HTTP_PROXY", "http_proxy"));
  // A CGI server turns a request's "Proxy" header into HTTP_PROXY, so under CGI that variable may
  // come from the client. REQUEST_METHOD being set marks such an environment, and plain HTTP
  // requests then fail instead of using the value. HTTPS_PROXY cannot arise from a header this way
  // and stays in use.
  const bool cgi = !getenv("REQUEST_METHOD").empty();
  auto no_proxy = std::make_shared<const NoProxy>(NoProxy::Parse(any("NO_PROXY", "no_proxy")));
  // An empty optional means a direct connection and an error means the request must not be sent at
  // all. A URL that cannot be parsed counts as direct here and is left for DialAddress to refuse.
  return [https, plain, cgi, no_proxy](std::string_view url) -> Result<std::optional<std::string>> {
    auto parts = ParseUrlParts(url);
    if (!parts) return std::optional<std::string>();
    std::optional<std::string> proxy;
    std::string default_port;
    if (parts->scheme == "https") {
      proxy = https;
      default_port = "443";
    } else if (parts->scheme == "http") {
      proxy = plain;
      default_port = "80";
      if (proxy && cgi) {
        return Fail(Error::New("refusing to use HTTP_PROXY value in CGI environment"));
      }
    }
    if (!proxy) return std::optional<std::string>();
    const std::string port = parts->port.empty() ? default_port : parts->port;
    // Exclusions come before the check of the proxy's scheme, so an unsupported proxy setting does
    // not fail requests that would not use it.
    if (no_proxy->Excludes(parts->host, port)) return std::optional<std::string>();
    auto proxy_parts = ParseUrlParts(*proxy);
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks5", "socks5h"};
    if (!proxy_parts || std::find(std::begin(kSchemes), std::end(kSchemes), proxy_parts->scheme) ==
                            std::end(kSchemes)) {
      return Fail(Errorf("unsupported proxy scheme %q", proxy_parts ? proxy_parts->scheme : ""));
    }
    return proxy;
  };
}

// ---- transfer client ----------------------------------------------------------------------------

transferClient::transferClient() : transferClient(TransferClientOptions{}) {}

// Only options left empty get a default, so a caller can replace one of them and keep the others.
// The default proxy function reads the environment now, when the client is constructed.
transferClient::transferClient(TransferClientOptions options) : options_(std::move(options)) {
  if (!options_.resolver) options_.resolver = SystemResolver();
  if (!options_.address_policy) options_.address_policy = PublicAddressPolicy();
  if (!options_.proxy) options_.proxy = EnvironmentProxy(ProcessEnvironment());
}

// Resolves the host and returns the address RoundTrip pins the connection to. Pinning matters
// because a second lookup by the transport could give an address that was not checked.
Result<std::string> transferClient::DialAddress(const Context& ctx, std::string_view url) {
  auto parts = ParseUrlParts(url);
  if (!parts || parts->host.empty()) return Fail(errInvalidTransferDestination);
  auto addresses = options_.resolver(ctx, parts->host);
  if (!addresses) return Fail(WithTransportKind(addresses.error(), http::ErrorKind::kDns));
  if (addresses->empty()) {
    return Fail(WithTransportKind(errTransferTargetUnresolved, http::ErrorKind::kDns));
  }
  for (const std::string& address : *addresses) {
    if (!options_.address_policy(address)) {
      return Fail(WithTransportKind(errPrivateTransferTarget, http::ErrorKind::kConnect));
    }
  }
  return addresses->front();
}

Result<http::Response> transferClient::RoundTrip(const Context& ctx, const http::Request& request,
                                                 http::Trace* trace) {
  // The caller's request is const and the settings below override parts of it, so the work is done
  // on a copy.
  http::Request req = request;
  req.timeout = kTransferTimeout;
  req.connect_timeout = kConnectTimeout;
  req.response_header_timeout = kResponseHeaderTimeout;
  if (!options_.ca_file.empty()) req.ca_file = options_.ca_file;
  // The redirect check runs before the caller's callback, which therefore never sees a redirect.
  // putUpload relies on this to get an error other than errAnswerReceived, and
  // saveDownloadWithClient to keep its verdict at kNone and so report the refusal itself.
  req.on_response_headers = [next =
                                 request.on_response_headers](const http::Response& r) -> Status {
    if (IsRedirect(r.status)) return errTransferRedirectRefused;
    return next ? next(r) : Ok();
  };

  // The choice is made before any lookup, because only a direct connection needs the target's
  // address.
  auto proxy = options_.proxy(req.url);
  if (!proxy) return Fail(proxy.error());
  if (*proxy) {
    // Here the proxy is what gets connected to, not the target. An address pinned by the caller
    // would belong to the wrong host, so it is cleared.
    req.proxy = http::ProxyMode::kExplicit;
    req.proxy_url = **proxy;
    req.pinned_address.clear();
    return proxied_.Send(ctx, req, trace);
  }
  // Set before the lookup, so the trace has a start even when DialAddress fails and Send is never
  // reached.
  if (trace != nullptr) trace->start = std::chrono::steady_clock::now();
  auto address = DialAddress(ctx, req.url);
  if (!address) return Fail(address.error());
  req.proxy = http::ProxyMode::kNone;
  req.pinned_address = *address;
  return direct_.Send(ctx, req, trace);
}

void transferClient::CloseIdleConnections() {
  direct_.CloseIdleConnections();
  proxied_.CloseIdleConnections();
}

// ---- request helpers ----------------------------------------------------------------------------

Result<http::Request> transferRequest(std::string_view method, std::string_view target,
                                      std::string body) {
  auto parts = ParseUrlParts(target);
  if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_user_info ||
      parts->has_fragment) {
    return Fail(errInvalidTransferDestination);
  }
  http::Request req;
  req.method = std::string(method);
  req.url = std::string(target);
  req.body = std::move(body);
  return req;
}

std::vector<std::string> transferSecrets(std::string_view target) {
  std::vector<std::string> secrets{std::string(target)};
  auto parts = ParseUrlParts(target);
  if (!parts) return secrets;
  std::string_view query = parts->raw_query;
  size_t pos = 0;
  // An empty query needs its own test, since pos <= size already holds at 0. As in NoProxy::Parse,
  // the last pair moves pos past the end.
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    // A pair with a semicolon is passed over, as is one whose key or value has a malformed escape;
    // the pairs after it are still read.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(key)) continue;
    auto decoded = QueryUnescape(value);
    if (!decoded) continue;
    secrets.push_back(std::move(*decoded));
  }
  return secrets;
}

Error transferFailure(const Error& err, const Diagnostics& d,
                      std::chrono::steady_clock::time_point start) {
  // A nil error stays nil, so passing a success through does not turn it into a failure.
  if (err.IsNil()) return Error();
  Diagnostics out = d;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  // The clamp keeps the reported time between 0 and kMaxTransferDurationMS, however long the
  // transfer ran.
  out.DurationMS = std::clamp<int64_t>(elapsed, 0, kMaxTransferDurationMS);
  return capabilitymcp::client::WithDiagnostics(err, out.Safe());
}

// ---- upload file --------------------------------------------------------------------------------

std::string UploadFileName(std::string_view path) {
  // Yields the last path element: "a/b//" gives "b", "///" gives "/" and an empty path gives ".".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Shared between an UploadFile and the readers its Body() returns, so the descriptor stays open
// until the last of them is gone, even if the UploadFile is destroyed first.
struct UploadFile::State {
  int fd = -1;
  std::string path;
  std::string filename;
  std::string content_type;
  int64_t size = 0;
  std::string sha256;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

UploadFile::UploadFile() = default;
UploadFile::UploadFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
UploadFile::~UploadFile() = default;
UploadFile::UploadFile(UploadFile&&) noexcept = default;
UploadFile& UploadFile::operator=(UploadFile&&) noexcept = default;

// These accessors need a file that came from OpenUploadFile. A default-constructed or moved-from
// object has no state to read; Body() is the one that checks for this.
const std::string& UploadFile::Path() const { return state_->path; }
const std::string& UploadFile::Filename() const { return state_->filename; }
const std::string& UploadFile::ContentType() const { return state_->content_type; }
int64_t UploadFile::Size() const { return state_->size; }
const std::string& UploadFile::SHA256() const { return state_->sha256; }

namespace {

// read() retried on EINTR.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

// Returns a reader that sends exactly the recorded number of bytes and compares their digest with
// the one taken on opening. Readers of the same file share one descriptor and its offset, so a
// further call rewinds an earlier reader: use one at a time.
Result<http::BodyReader> UploadFile::Body() {
  if (!state_ || state_->fd < 0) return Fail(errUploadChanged);
  if (::lseek(state_->fd, 0, SEEK_SET) != 0) {
    return Fail(PathErrorFromErrno("seek", state_->path, errno));
  }
  // Held by shared pointer so that copies of the reader continue one count and one hash instead of
  // each starting its own.
  struct Progress {
    Sha256Hasher hasher;
    int64_t sent = 0;
  };
  auto progress = std::make_shared<Progress>();
  return http::BodyReader([state = state_, progress](std::span<char> buf) -> Result<size_t> {
    // The count stops at the recorded size, so bytes appended since then are not sent and the body
    // keeps the length announced for it.
    const int64_t left = state->size - progress->sent;
    if (left <= 0 || buf.empty()) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    ssize_t got = ReadSome(state->fd, buf.data(), want);
    if (got < 0) return Fail(PathErrorFromErrno("read", state->path, errno));
    if (got == 0) return Fail(errUploadChanged);  // shorter than when it was hashed
    progress->hasher.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
    progress->sent += got;
    // The digest is compared before the final piece is handed over, so a file altered since it was
    // hashed is never sent whole. For 150000 bytes read through a 65536-byte buffer, the third
    // read brings the last 18928 bytes; on a mismatch the reader fails and those are held back.
    if (progress->sent == state->size && progress->hasher.HexDigest() != state->sha256) {
      return Fail(errUploadChanged);
    }
    return static_cast<size_t>(got);
  });
}

Result<UploadFile> OpenUploadFile(const Context& ctx, std::string_view path,
                                  std::string_view content_type, int64_t limit) {
  // From here on the state owns the descriptor, so each early return closes it through the
  // destructor.
  auto state = std::make_shared<UploadFile::State>();
  state->path = std::string(path);
  state->filename = UploadFileName(path);

  struct stat looked {};
  // lstat does not follow a symbolic link, so a link counts as not regular and is refused, even
  // when it points to a regular file.
  if (::lstat(state->path.c_str(), &looked) != 0 || !S_ISREG(looked.st_mode)) {
    return Fail(errInvalidUploadFile);
  }
  // O_NONBLOCK: whatever was swapped in after the look, opening it must not wait (a named pipe).
  state->fd = ::open(state->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (state->fd < 0) return Fail(PathErrorFromErrno("open", state->path, errno));
  struct stat opened {};
  if (::fstat(state->fd, &opened) != 0) return Fail(PathErrorFromErrno("stat", state->path, errno));
  // Device and inode must match those seen by lstat, which shows that the opened file is the one
  // examined. A swapped, empty or oversized file ends in the same error; a size equal to the limit
  // passes.
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino ||
      !S_ISREG(opened.st_mode) || opened.st_size < 1 || opened.st_size > limit) {
    return Fail(errUploadFileLimit);
  }
  // The flag was needed only for the open. Regular files ignore it on Linux, so a failure to clear
  // it does no harm and is passed over.
  const int flags = ::fcntl(state->fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(state->fd, F_SETFL, flags & ~O_NONBLOCK);
  state->size = opened.st_size;

  // The first bytes for sniffing.
  std::string head(kSniffBytes, '\0');
  size_t have = 0;
  // read() may return less than asked for, hence the loop. A file shorter than the buffer ends it
  // early, and the resize below cuts off the zero padding so that it is not sniffed as content.
  while (have < head.size()) {
    ssize_t got = ReadSome(state->fd, head.data() + have, head.size() - have);
    if (got < 0) return Fail(PathErrorFromErrno("read", state->path, errno));
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  head.resize(have);
  // A type given by the caller wins over the sniffed one, and both go through the same
  // normalization.
  state->content_type = NormalizeUploadContentType(
      content_type.empty() ? SniffContentType(head) : std::string(content_type));

  // The digest, over at most one byte more than the limit (so a file that grew is noticed).
  if (::lseek(state->fd, 0, SEEK_SET) != 0) return Fail(errUploadChanged);
  Sha256Hasher hasher;
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  // With a limit of 100 and a recorded size of 100, the first read asks for 101 bytes, gets 100,
  // and the next one finds the end. Had the file grown to 150, the first read would bring 101,
  // ending the loop with a total that differs from the size.
  while (total <= limit) {
    // Checked once per block, so cancelling takes effect without hashing the rest of a large file.
    if (Error err = ctx.Err()) return Fail(err);
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit + 1 - total));
    ssize_t got = ReadSome(state->fd, buf.data(), want);
    if (got < 0) return Fail(errUploadChanged);
    if (got == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
    total += got;
  }
  // Catches a file that shrank as well as one that grew.
  if (total != state->size) return Fail(errUploadChanged);
  state->sha256 = hasher.HexDigest();
  return UploadFile(std::move(state));
}

// Looks at metadata only: nothing is opened, so the size is that of the moment of the call.
// Exactly kMaxInjectedUploadBytes is still accepted, and an oversized file gets an error that
// carries both numbers.
Result<InjectedUploadFileInfo> inspectInjectedResourceUploadFile(std::string_view path) {
  struct stat looked {};
  if (::lstat(std::string(path).c_str(), &looked) != 0 || !S_ISREG(looked.st_mode)) {
    return Fail(errInvalidUploadFile);
  }
  if (looked.st_size > kMaxInjectedUploadBytes) {
    return Fail(NewResourceUploadSizeError(looked.st_size, kMaxInjectedUploadBytes));
  }
  if (looked.st_size == 0) return Fail(errEmptyUploadFile);
  return InjectedUploadFileInfo{looked.st_size};
}

// ---- PUT ----------------------------------------------------------------------------------------

Status putUpload(const Context& ctx, std::string_view url,
                 const std::map<std::string, std::string>& headers, http::BodyReader body,
                 int64_t size, transferClient& client) {
  const auto start = std::chrono::steady_clock::now();
  Diagnostics diag;
  diag.TransferStage = "request";
  auto req = transferRequest("PUT", url);
  if (!req) return transferFailure(req.error(), diag, start);
  req->body_reader = std::move(body);
  // The length is announced apart from the reader, so it must equal what the reader delivers; for
  // an UploadFile both come from the recorded size.
  req->body_length = size;
  for (const auto& [name, value] : headers) {
    // Content-Type, in any letter case, is the one header that can be passed on. Another name
    // fails the upload before the network is touched, since dropping it silently would send a
    // request that differs from the instructions.
    if (!http::EqualHeaderName(name, "Content-Type")) {
      return transferFailure(errUnsupportedTransferHeader, diag, start);
    }
    req->headers.Set("Content-Type", value);
  }
  // Only the status matters: the exchange ends as soon as it is known.
  int status = 0;
  // Returning an error is how a callback stops the exchange, so errAnswerReceived here means that
  // an answer came, good or bad. The code after the call tells it apart from real failures.
  req->on_response_headers = [&status](const http::Response& r) -> Status {
    status = r.status;
    return errAnswerReceived;
  };
  ObservedHTTP observed =
      capabilitymcp::client::ObserveHTTP(ctx, *req, SendThrough(client), transferSecrets(url));
  // The assignment replaces the whole record, stage included, so the stage has to be set again
  // after it.
  diag = observed.diagnostics;
  diag.TransferStage = "transfer";
  if (observed.response) {
    status = observed.response->status;
  } else if (!observed.response.error().Is(errAnswerReceived)) {
    return transferFailure(observed.response.error(), diag, start);
  }
  // The range also refuses the initial 0, should no status have been recorded.
  if (status < 200 || status > 299) return transferFailure(NewUploadHTTPError(status), diag, start);
  return Ok();
}

Status putUpload(const Context& ctx, std::string_view url,
                 const std::map<std::string, std::string>& headers, UploadFile& file,
                 transferClient& client) {
  // Body() rewinds the file, so the same UploadFile can be passed again for another attempt. If it
  // fails, nothing has been sent, and the error carries the "request" stage with a duration near
  // zero.
  auto body = file.Body();
  if (!body) {
    Diagnostics diag;
    diag.TransferStage = "request";
    return transferFailure(body.error(), diag, std::chrono::steady_clock::now());
  }
  return putUpload(ctx, url, headers, std::move(*body), file.Size(), client);
}

// ---- download -----------------------------------------------------------------------------------

// The keys are declared in byte order: the record prints like the other result objects, which are
// maps.
const json::Record<DownloadResult>& DownloadResult::JsonRecord() {
  // Built once on first use and deliberately never destroyed, so the reference stays valid even
  // while static objects are torn down at exit.
  static const auto& r = *new auto(json::Record<DownloadResult>("DownloadResult")
                                       .Field("path", &DownloadResult::Path)
                                       .Field("resource_id", &DownloadResult::ResourceID)
                                       .Field("sha256", &DownloadResult::SHA256)
                                       .Field("size_bytes", &DownloadResult::SizeBytes)
                                       .Field("version_id", &DownloadResult::VersionID));
  return r;
}

namespace {

// ---- the download's temporary file --------------------------------------------------------------

// A download is written to a private temporary file in the output path's folder, named after it
// (".NAME." + 16 hexadecimal digits + ".partial"), and reaches the output path only once it is
// whole and on the disk: the output path holds either nothing or the whole file, also after a
// crash. The temporary file is locked (flock) while its download runs; one that nobody locks is
// what a killed download left behind, and the next download to the same path removes it.

constexpr std::string_view kPartialSuffix = ".partial";
constexpr size_t kPartialRandomDigits = 16;

struct OutputPlace {
  std::string folder;  // as given, with its final "/" ("" for the working directory)
  std::string name;    // the last element
};

// "out/a.bin" splits into "out/" and "a.bin", and "a.bin" into "" and "a.bin". "out/" leaves an
// empty name, which the download refuses.
OutputPlace placeOf(std::string_view out_path) {
  size_t slash = out_path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(out_path)};
  return {std::string(out_path.substr(0, slash + 1)), std::string(out_path.substr(slash + 1))};
}

std::string partialPrefix(const OutputPlace& place) { return "." + place.name + "."; }

bool isPartialOf(std::string_view entry, std::string_view prefix) {
  // The exact length comes first: it makes the fixed offsets below valid and tells apart outputs
  // whose names begin alike. For "a.bin" the prefix ".a.bin." has 7 characters, so an entry must
  // have 7 + 16 + 8 = 31; a temporary file of "a.bin.x" starts the same way but has 33.
  if (entry.size() != prefix.size() + kPartialRandomDigits + kPartialSuffix.size()) return false;
  if (entry.substr(0, prefix.size()) != prefix) return false;
  if (entry.substr(entry.size() - kPartialSuffix.size()) != kPartialSuffix) return false;
  std::string_view digits = entry.substr(prefix.size(), kPartialRandomDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files of earlier downloads to this path that no running download holds:
// regular files of this user only; anything that cannot be examined is left alone.
void removeStalePartials(const OutputPlace& place) {
  // This cleanup is a best effort: it reports nothing, and the download goes ahead whether or not
  // it could remove anything.
  const std::string folder = place.folder.empty() ? "." : place.folder;
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  // On success the directory stream takes over dir_fd, which closedir then closes; on failure it
  // is still ours to close.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  const std::string prefix = partialPrefix(place);
  // Names are gathered first and removed after the scan, so the folder does not change under
  // readdir.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    if (isPartialOf(e->d_name, prefix)) stale.emplace_back(e->d_name);
  }
  for (const std::string& entry : stale) {
    // A symbolic link fails to open here, and a named pipe cannot make the open wait. Going
    // through dir_fd keeps to the folder that was scanned, even if its path is renamed meanwhile.
    int fd = ::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // The lock is tried last, once the entry is known to be a regular file of this user. Getting
    // it without waiting shows that no running download holds the file, and it is kept until after
    // the unlink.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      (void)::unlinkat(dir_fd, entry.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);  // closes dir_fd too
}

// Gives the whole temporary file the output path without ever replacing what is there: a second
// name for it (a hard link), then the temporary name goes; where the file system has no hard
// links, a rename that refuses an existing target. The folder is flushed afterwards.
Status publishPartial(const std::string& partial, const std::string& out_path,
                      const OutputPlace& place) {
  // link() fails with EEXIST when the target exists, which makes this the binding check: the lstat
  // at the start of the download cannot see a file created while the transfer ran.
  if (::link(partial.c_str(), out_path.c_str()) == 0) {
    (void)::unlink(partial.c_str());
  } else {
    int err = errno;
    // These three codes are taken to mean that hard links are not available here. Any other
    // failure, EEXIST among them, is final, and the caller then removes the temporary file.
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) {
      return PathErrorFromErrno("link", out_path, err);
    }
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, out_path.c_str(), RENAME_NOREPLACE) != 0) {
      return PathErrorFromErrno("rename", out_path, errno);
    }
  }
  const std::string folder = place.folder.empty() ? "." : place.folder;
  // Flushing the folder makes the new name itself last through a crash. The file is already in
  // place by now, so a folder that cannot be opened does not turn the download into a failure.
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  return Ok();
}

}  // namespace

Result<DownloadResult> saveDownload(const Context& ctx, const DownloadTarget& target,
                                    std::string_view out_path, const Clock& now) {
  transferClient client;
  auto result = saveDownloadWithClient(ctx, target, out_path, client, now);
  client.CloseIdleConnections();
  return result;
}

Result<DownloadResult> saveDownloadWithClient(const Context& ctx, const DownloadTarget& target,
                                              std::string_view out_path, transferClient& client,
                                              const Clock& now) {
  const auto start = std::chrono::steady_clock::now();
  Diagnostics diag;
  diag.TransferStage = "file";
  // Reads diag at the time of the call, so an error carries whatever TransferStage was set last.
  // The assignments to it below must therefore come before the steps they describe.
  auto fail = [&](const Error& err) -> Result<DownloadResult> {
    return Fail(transferFailure(err, diag, start));
  };

  // A target without an expiry time counts as expired, and so does one that expires at this very
  // instant.
  if (target.ExpiresAt.IsZero() || !now().Before(target.ExpiresAt)) return fail(errDownloadExpired);

  // An existing path is never overwritten (a symbolic link counts as existing).
  const std::string out(out_path);
  const OutputPlace place = placeOf(out);
  // Only ENOENT lets the download go on: a path that cannot be examined is an error rather than a
  // free name. Checking here avoids a transfer whose result could not be published.
  if (struct stat st{}; ::lstat(out.c_str(), &st) == 0) {
    return fail(PathErrorFromErrno("open", out, EEXIST));
  } else if (errno != ENOENT) {
    return fail(PathErrorFromErrno("lstat", out, errno));
  }
  // "out/" for a folder that does not exist gets past the check above with an empty name and is
  // refused here.
  if (place.name.empty() || place.name == "." || place.name == "..") {
    return fail(PathErrorFromErrno("open", out, EISDIR));
  }
  removeStalePartials(place);
  // Eight random bytes give the 16 hexadecimal digits that isPartialOf expects.
  auto random = RandomHex(kPartialRandomDigits / 2);
  if (!random) return fail(random.error());
  const std::string partial =
      place.folder + partialPrefix(place) + *random + std::string(kPartialSuffix);
  auto created = capabilitymcp::client::CreatePrivateFile(ctx, partial);
  if (!created) return fail(created.error());
  capabilitymcp::client::PrivateFile file = std::move(*created);
  // Unless the download completes, the temporary file goes away again; while it runs, a lock on a
  // descriptor of its own tells later downloads that it is not stale.
  struct Remover {
    // A reference, so the file must be declared before the remover and is still alive when the
    // destructor runs.
    capabilitymcp::client::PrivateFile& file;
    int lock_fd = -1;
    bool published = false;
    ~Remover() {
      if (!published) {
        (void)file.Close();
        (void)::unlink(file.Name().c_str());
      }
      // Closed last, so the lock holds until the temporary name is gone and no other download can
      // take the file for a stale one in between.
      if (lock_fd >= 0) ::close(lock_fd);
    }
  } remover{file};
  // An flock lock belongs to the open file description. With a descriptor of its own it survives
  // file.Close() below and still protects the temporary file while it is being published.
  remover.lock_fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (remover.lock_fd < 0) return fail(PathErrorFromErrno("open", partial, errno));
  // Another download's cleanup may hold the lock for a moment between creation and this call.
  // Failing at once is right then, because that cleanup is about to unlink the file.
  if (::flock(remover.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(PathErrorFromErrno("flock", partial, errno));
  }

  diag.TransferStage = "request";
  auto req = transferRequest("GET", target.URL);
  if (!req) return fail(req.error());

  // Records what the header callback decided, so that the error can be chosen by that decision and
  // not by what the transport made of the callback's error. kNone means the callback never ran, as
  // after a failed connection or a refused redirect.
  enum class Verdict : uint8_t { kNone, kAccepted, kBadStatus, kTooLong };
  Verdict verdict = Verdict::kNone;
  bool write_failed = false;
  bool over_limit = false;
  int64_t written = 0;
  Sha256Hasher hasher;
  req->on_response_headers = [&verdict](const http::Response& r) -> Status {
    // Only 200 will do: a 206, though a success, would bring just part of the content.
    if (r.status != 200) {
      verdict = Verdict::kBadStatus;
      return errDownloadFailed;
    }
    // Refuses an announced length over the limit before any of the body is written. The count in
    // the data callback covers answers that announce none.
    if (r.content_length > kMaxDownloadBytes) {
      verdict = Verdict::kTooLong;
      return errDownloadExceedsLimit;
    }
    verdict = Verdict::kAccepted;
    return Ok();
  };
  req->on_response_data = [&](std::string_view chunk) -> Status {
    // Tested before the write, so the file never grows past the limit; a total of exactly
    // kMaxDownloadBytes is accepted.
    if (written + static_cast<int64_t>(chunk.size()) > kMaxDownloadBytes) {
      over_limit = true;
      return errIncompleteDownload;
    }
    Status st = file.Write(ctx, chunk);
    if (!st) {
      write_failed = true;
      return st;
    }
    // Hash and count advance only after a successful write, so both describe the bytes that were
    // handed to the file.
    hasher.Update(chunk);
    written += static_cast<int64_t>(chunk.size());
    return Ok();
  };

  ObservedHTTP observed = capabilitymcp::client::ObserveHTTP(ctx, *req, SendThrough(client),
                                                             transferSecrets(target.URL));
  diag = observed.diagnostics;
  diag.TransferStage = "transfer";
  if (!observed.response) {
    const Error& err = observed.response.error();
    switch (verdict) {
      case Verdict::kNone:
        return fail(err);
      case Verdict::kBadStatus:
        return fail(errDownloadFailed);
      case Verdict::kTooLong:
        diag.TransferStage = "response";
        return fail(errDownloadExceedsLimit);
      case Verdict::kAccepted:
        // The headers were fine and the body broke off. Each such case ends in
        // errIncompleteDownload; the stages set below tell a local write failure, an exceeded
        // limit and a network failure apart.
        break;
    }
    diag.TransferStage = "response";
    if (write_failed) {
      diag.TransferStage = "write";
    } else if (!over_limit) {
      std::string stage = capabilitymcp::client::NetworkStage(err);
      // The headers had already been accepted, so a failure at the "http" stage can only concern
      // the body and gets the more exact name.
      diag.NetworkStage = stage == "http" ? "response_decode" : stage;
    }
    return fail(errIncompleteDownload);
  }

  diag.TransferStage = "write";
  // The order matters: the data is flushed and the file closed before it gets its final name, so a
  // crash cannot leave the output path pointing at incomplete content.
  if (Status st = file.Sync(ctx); !st) return fail(st.error());
  if (Status st = file.Close(); !st) return fail(st.error());
  if (Status st = publishPartial(partial, out, place); !st) return fail(st.error());
  // Set only after publishing succeeded. Until then each failure, including one of Sync, Close or
  // publishPartial, makes the remover delete the temporary file.
  remover.published = true;

  DownloadResult result;
  result.Path = std::string(out_path);
  result.SizeBytes = written;
  // Computed from the chunks as they arrived; the file is not read again.
  result.SHA256 = hasher.HexDigest();
  result.ResourceID = target.ResourceID;
  result.VersionID = target.VersionID;
  return result;
}

}  // namespace zelnor::capabilitycli
