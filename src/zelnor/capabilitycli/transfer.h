// Media transfers of the command line: the bytes of an upload go straight to the object-store
// address the service issued, with one HTTPS PUT, and a download is one HTTPS GET into a new
// private file. Nothing is held in memory: the upload file is read twice (once to hash it before
// the service is asked for an address, once while it is sent, when it is hashed again) and a
// download is hashed while it is written.
//
//   Result<UploadFile> file = OpenUploadFile(ctx, path, content_type, kMaxUploadBytes);
//   ... ask the service, with file->Filename(), ContentType(), Size(), SHA256() ...
//   transferClient client;
//   Status sent = putUpload(ctx, upload.UploadURL, upload.UploadHeaders, *file, client);
//   client.CloseIdleConnections();
//
//   Result<DownloadResult> saved = saveDownload(ctx, {url, expires_at, resource, version}, out);
//
// The transfer client refuses plain HTTP, redirects, and direct connections to anything but public
// addresses: a host name is resolved once, every address it gave is checked, and the connection
// goes to the checked address. Requests that the environment's proxy settings send through a
// proxy are not checked (the proxy connects).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/core/public_address.h"
#include "zelnor/capabilitycli/core/upload_error.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {

// ---- limits -------------------------------------------------------------------------------------

// Resource and asset uploads: 1 byte to 32 MiB.
inline constexpr int64_t kMaxUploadBytes = 33554432;
// Host-managed resource uploads that the service's upload tool declares: up to 50 MiB.
inline constexpr int64_t kMaxInjectedUploadBytes = 52428800;
// Downloads: at most 1 GiB.
inline constexpr int64_t kMaxDownloadBytes = 1073741824;
// The elapsed time kept in transfer diagnostics is capped at 24 h.
inline constexpr int64_t kMaxTransferDurationMS = 86400000;

// ---- errors -------------------------------------------------------------------------------------
// Internal texts: they never reach the output (the error writers print fixed messages).

extern const Error errInvalidUploadFile;           // "invalid upload file"
extern const Error errUploadFileLimit;             // "upload file limit"
extern const Error errUploadChanged;               // "upload changed"
extern const Error errEmptyUploadFile;             // "empty upload file"
extern const Error errInvalidUploadInstructions;   // "invalid upload instructions"
extern const Error errUnsupportedTransferHeader;   // "unsupported transfer header"
extern const Error errInvalidTransferDestination;  // "invalid transfer destination"
extern const Error errPrivateTransferTarget;       // "private transfer target refused"
extern const Error errTransferTargetUnresolved;    // "transfer target unresolved"
extern const Error errTransferRedirectRefused;     // "transfer redirect refused"
extern const Error errDownloadExpired;             // "download expired"
extern const Error errDownloadFailed;              // "download failed"
extern const Error errDownloadExceedsLimit;        // "download exceeds limit"
extern const Error errIncompleteDownload;          // "incomplete download"

// An upload file above the limit. Text "resource upload file exceeds size limit".
struct resourceUploadSizeError {
  int64_t size = 0;
  int64_t maximum = 0;
};
Error NewResourceUploadSizeError(int64_t size, int64_t maximum);

// A PUT answered with a status outside 200-299. Text "object upload HTTP failure".
struct uploadHTTPError {
  int status = 0;
};
Error NewUploadHTTPError(int status);

// ---- transfer client ----------------------------------------------------------------------------

// The proxy URL for a request URL, or none; an error for unusable proxy settings.
using ProxyFunc = std::function<Result<std::optional<std::string>>(std::string_view url)>;
// Reads one environment variable ("" when unset).
using EnvironmentReader = std::function<std::string(const char* name)>;

// The proxy settings of the environment: HTTPS_PROXY (or https_proxy) for https URLs, HTTP_PROXY
// (or http_proxy) for http URLs, upper-case names first, and the exclusions of NO_PROXY (or
// no_proxy): "*", host names (matching the host and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses and CIDR ranges, each optionally with ":port". localhost and
// loopback hosts never use a proxy. A proxy without a scheme is taken as http://.
ProxyFunc EnvironmentProxy(const EnvironmentReader& getenv);
// The process environment.
EnvironmentReader ProcessEnvironment();

// What a transfer client is built from. The default is what every real transfer uses; tests swap
// in a resolver, an address policy, proxy settings and a trust store of their own (the command
// line and the environment have no way to change them).
struct TransferClientOptions {
  Resolver resolver;             // empty: SystemResolver()
  AddressPolicy address_policy;  // empty: PublicAddressPolicy()
  ProxyFunc proxy;               // empty: EnvironmentProxy(ProcessEnvironment())
  std::string ca_file;           // empty: the system's trusted authorities
};

// The HTTP client of one upload or download (made afresh for each, not shared). Each request goes
// either through the environment's proxy or directly, to an address the resolver gave and the
// policy admitted; connecting and the TLS handshake are limited to 10 s, the response header to
// 20 s after the request went out, and the whole exchange, body included, to 300 s. A redirect
// answer (301, 302, 303, 307, 308) ends the exchange with errTransferRedirectRefused.
class transferClient {
 public:
  transferClient();
  explicit transferClient(TransferClientOptions options);
  transferClient(const transferClient&) = delete;
  transferClient& operator=(const transferClient&) = delete;

  // Sends one request (its time limits, proxy and pinned address are set here).
  Result<http::Response> RoundTrip(const Context& ctx, const http::Request& request,
                                   http::Trace* trace = nullptr);
  // Closes the idle connections of both the direct and the proxied path.
  void CloseIdleConnections();

 private:
  Result<std::string> DialAddress(const Context& ctx, std::string_view url);

  TransferClientOptions options_;
  http::Client direct_;
  http::Client proxied_;
};

// ---- request helpers ----------------------------------------------------------------------------

// ---- uploads ------------------------------------------------------------------------------------

// The last element of a path, as the upload's file name ("." for an empty path).
std::string UploadFileName(std::string_view path);

// An upload file that passed the checks, open for reading (not through a link). Move-only; closes
// the file when destroyed.
class UploadFile {
 public:
  UploadFile();
  ~UploadFile();
  UploadFile(UploadFile&&) noexcept;
  UploadFile& operator=(UploadFile&&) noexcept;

  const std::string& Path() const;
  const std::string& Filename() const;     // last element of the path
  const std::string& ContentType() const;  // given or sniffed, normalised
  int64_t Size() const;
  const std::string& SHA256() const;  // 64 lower-case hex digits

  // Rewinds the file and returns a reader of exactly Size() bytes. It hashes what it hands out and
  // fails with errUploadChanged, before the last byte goes out, when the file ends early or its
  // bytes are no longer those that were hashed when it was opened.
  Result<http::BodyReader> Body();

  struct State;

 private:
  explicit UploadFile(std::shared_ptr<State> state);
  friend Result<UploadFile> OpenUploadFile(const Context&, std::string_view, std::string_view,
                                           int64_t);
  std::shared_ptr<State> state_;
};

// The checks of an upload file, with limit L: the path (a final link not followed) must be a
// regular file (errInvalidUploadFile); it is opened without following a link (the open error as
// it is); the open file must be the one looked at, still regular, of 1 to L bytes
// (errUploadFileLimit). The content type is content_type, or the sniffed type of the first 512
// bytes when that is empty, normalised. The SHA-256 is computed over at most L + 1 bytes; a read
// error or a count other than the size is errUploadChanged.
Result<UploadFile> OpenUploadFile(const Context& ctx, std::string_view path,
                                  std::string_view content_type, int64_t limit);

// The metadata a host-managed upload checks before connecting.
struct InjectedUploadFileInfo {
  int64_t Size = 0;
};

// ---- downloads ----------------------------------------------------------------------------------

// What a download fetches: the service's signed address, its expiry (the zero time counts as
// past) and the identity reported with the saved file.
struct DownloadTarget {
  std::string URL;
  Time ExpiresAt;
  std::string ResourceID;
  std::string VersionID;
};

// A saved download. JSON keys in byte order: "path", "resource_id", "sha256", "size_bytes",
// "version_id".
struct DownloadResult {
  std::string Path;
  int64_t SizeBytes = 0;
  std::string SHA256;
  std::string ResourceID;
  std::string VersionID;

  static const json::Record<DownloadResult>& JsonRecord();
  friend bool operator==(const DownloadResult&, const DownloadResult&) = default;
};

}  // namespace zelnor::capabilitycli
