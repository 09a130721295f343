/*
 * Checks the URLs and tokens of a sign-in, builds its OAuth requests and reads the answers
 * strictly. CanonicalHTTPS is the base of the configuration check and of discovery. To discover,
 * the issuer is validated, a GET goes out through the sender from oauthHTTPClient, AnswerOf
 * reduces the outcome to an oauthAnswer, and readDiscoveryDocument compares it with the endpoints
 * derived from the issuer. The sender, CA file and clock travel in the Context and are copied when
 * the sender is made, so WithOAuthEnvironment has to come first.
 */
#include "zelnor/capabilitymcp/login/endpoints.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"

namespace zelnor::capabilitymcp::login {

// Returned in place of the underlying read or parse error, so nothing from the response gets into
// the message.
const Error errOAuthResponse =
    Error::New("Zelnor returned an invalid OAuth response; no response details logged");
const Error errCanonicalURL = Error::New("invalid canonical HTTPS URL");
const Error errCanonicalPort = Error::New("invalid canonical HTTPS port");
const Error errCanonicalHost = Error::New("invalid canonical HTTPS host");
const Error errIssuerOrClient = Error::New("invalid Zelnor issuer or public client");
const Error errCanonicalResource = Error::New("invalid canonical MCP resource");
const Error errInvalidIssuer = Error::New("invalid Zelnor issuer");
const Error errMetadataContract = Error::New(
    "Zelnor authorization-server metadata does not match the configured issuer and public PKCE "
    "contract");

// ---- character classes --------------------------------------------------------------------------

bool validOpaque(std::string_view value, size_t limit) {
  if (value.empty() || value.size() > limit) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Printable ASCII without the space, so control characters, line breaks and non-ASCII bytes
    // are refused.
    return b >= 0x21 && b <= 0x7E;
  });
}

// Narrower than validOpaque: quotes, commas and other punctuation are refused as well. "=" is
// allowed at any position, not just as padding at the end.
bool validToken(std::string_view value) {
  if (value.empty() || value.size() > kMaxTokenLength) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
  });
}

// An exact, case-sensitive match; any other code, "invalid_grant" for instance, gives false.
bool configurationOAuthCode(std::string_view code) {
  return code == "invalid_client" || code == "invalid_target" || code == "invalid_scope" ||
         code == "unsupported_grant_type";
}

// ---- canonical URLs -----------------------------------------------------------------------------

namespace {

// ASCII only and independent of the locale, unlike std::isalnum.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a path keeps unescaped when written back (anything else would come back escaped, or
// was escaped in the input, which the canonical form refuses).
bool PathChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    // The separator is included because the path is tested as a whole, not segment by segment.
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Characters a registered host name keeps unescaped when written back.
bool HostChar(char c) {
  // Upper case passes here and is refused later by the comparison with ToLower. ":" is missing
  // because the port has been split off by then.
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Go's path.Clean(p) == p for an absolute path: no empty, "." or ".." segments and no trailing
// slash (the root "/" alone is clean).
bool CleanAbsolutePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t start = 1;
  // For "/a/mcp" the segments are "a" and "mcp", then start is 7, past the size of 6, and the loop
  // ends. For "/a//b" the second segment is empty and the path is refused.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Accepts or refuses but never rewrites: on success Text is the input byte for byte. A URL that
// would need normalising is an error.
Result<CanonicalURL> CanonicalHTTPS(std::string_view raw) {
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == '\\' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
        b < 0x20 || b == 0x7F || b >= 0x80) {
      return Fail(errCanonicalURL);
    }
  }
  if (!raw.starts_with("https://")) return Fail(errCanonicalURL);
  // With no escapes allowed (a "%" is neither a path nor a host character here), the parts of the
  // split are the text as written.
  std::optional<URLParts> parts = SplitURL(raw);
  if (!parts || parts->has_user_info) return Fail(errCanonicalURL);
  const std::string& path = parts->path;
  // An empty path passes this test, so callers that need "/" must check Path themselves.
  if (!std::all_of(path.begin(), path.end(), PathChar)) return Fail(errCanonicalURL);

  const std::string& host = parts->host;
  if (parts->bracketed) {
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == ':' || c == '.';
        })) {
      return Fail(errCanonicalURL);
    }
  } else if (!std::all_of(host.begin(), host.end(), HostChar) || host.ends_with('.')) {
    // A trailing dot would be a second spelling of the same DNS name.
    return Fail(errCanonicalURL);
  }
  // The character tests above pass on an empty host, so it is caught here. Upper-case hex digits
  // in a bracketed address are refused here as well.
  if (host.empty() || ToLower(host) != host) return Fail(errCanonicalURL);
  const std::string& port = parts->port;
  if (!port.empty()) {
    // Five characters at most keep std::stoi far from overflow, and a leading zero would be a
    // second spelling of the same number.
    if (port.size() > 5 || port.front() == '0') return Fail(errCanonicalPort);
    const int n = std::stoi(port);
    if (n < 1 || n > 65535 || n == 443) return Fail(errCanonicalPort);
  }
  if (parts->has_port && port.empty()) return Fail(errCanonicalHost);

  CanonicalURL u;
  u.Text = std::string(raw);
  u.Host = parts->HostPort();
  // The split gives the host without its brackets, so they are put back: "::1" becomes "[::1]".
  u.Hostname = parts->bracketed ? "[" + host + "]" : host;
  u.Port = port;
  u.Path = path;
  return u;
}

Status validateConfiguration(std::string_view issuer, std::string_view resource,
                             std::string_view client_id) {
  Result<CanonicalURL> iss = CanonicalHTTPS(issuer);
  // The issuer is checked first, so a bad issuer or client id hides a bad resource. Its path must
  // be "/" because discover appends the endpoint paths directly to the issuer text.
  if (!iss || iss->Path != "/" || !validOpaque(client_id, 255)) return errIssuerOrClient;
  Result<CanonicalURL> res = CanonicalHTTPS(resource);
  // "/mcp" and "/v1/mcp" pass; "/mcp/" fails the first test and "/a/../mcp" the second.
  if (!res || !res->Path.ends_with("/mcp") || !CleanAbsolutePath(res->Path)) {
    return errCanonicalResource;
  }
  return Ok();
}

Status ValidateConfiguration(std::string_view issuer, std::string_view resource,
                             std::string_view client_id) {
  return validateConfiguration(issuer, resource, client_id);
}

// ---- the OAuth HTTP client ----------------------------------------------------------------------

namespace {
const ContextKey<OAuthEnvironment> kOAuthEnvironmentKey;
}  // namespace

Context WithOAuthEnvironment(const Context& ctx, OAuthEnvironment env) {
  return WithValue(ctx, kOAuthEnvironmentKey, std::move(env));
}

// Returns a copy, a default one if the context holds none, with the clock filled in when it was
// not set.
OAuthEnvironment OAuthEnvironmentFrom(const Context& ctx) {
  OAuthEnvironment env;
  if (const OAuthEnvironment* e = ctx.Value(kOAuthEnvironmentKey)) env = *e;
  if (!env.now) env.now = SystemClock();
  return env;
}

client::SendFunc oauthHTTPClient(const Context& ctx, bool fresh_connection) {
  OAuthEnvironment env = OAuthEnvironmentFrom(ctx);
  // An own client is created only when no sender was supplied. Copies of the returned function
  // share it, and it lives as long as the last of them.
  std::shared_ptr<http::Client> own = env.send ? nullptr : std::make_shared<http::Client>();
  return
      [env = std::move(env), own, fresh_connection](const Context& c, const http::Request& request,
                                                    http::Trace* trace) -> Result<http::Response> {
        http::Request req = request;
        // Zero counts as not set and gets the limit; a longer timeout is cut to it and a shorter
        // one is kept.
        if (req.timeout.count() == 0 || req.timeout > kOAuthRequestTimeout) {
          req.timeout = kOAuthRequestTimeout;
        }
        if (req.ca_file.empty()) req.ca_file = env.ca_file;
        if (fresh_connection) req.fresh_connection = true;
        // A supplied sender gets the adjusted request too, but closing idle connections is then
        // left to it.
        if (env.send) return env.send(c, req, trace);
        Result<http::Response> r = own->Send(c, req, trace);
        // Runs after a failed send as well, so no connection stays behind for reuse.
        if (fresh_connection) own->CloseIdleConnections();
        return r;
      };
}

http::Request NewOAuthRequest(std::string method, std::string url) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = kOAuthRequestTimeout;
  req.max_response_bytes = kMaxOAuthResponseBytes;
  return req;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Where char is signed, a byte from 0x80 up would give a negative index into kHex. As
      // unsigned, "/" (0x2F) gives digits 2 and F, so "%2F".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& form) {
  std::string out;
  // The map iterates in key order, so equal forms encode equally: b=2 and a="x y" give
  // "a=x+y&b=2".
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

// ---- strict OAuth JSON --------------------------------------------------------------------------

std::optional<oauthAnswer> AnswerOf(const Result<http::Response>& sent) {
  oauthAnswer a;
  if (sent) {
    a.status = sent->status;
    a.headers = sent->headers;
    a.body = sent->body;
    a.content_length = sent->content_length;
    return a;
  }
  const http::TransportError* te = sent.error().As<http::TransportError>();
  // A failed send still counts as an answer if the status arrived and only the rest was lost. The
  // caller can then act on the status, while body_error keeps the body from being read. Without a
  // status the result is nullopt.
  if (te == nullptr || !te->ResponseReceived() || te->status == 0) return std::nullopt;
  a.status = te->status;
  a.headers = te->headers;
  a.body_error = sent.error();
  return a;
}

namespace {

bool IsJSONMediaType(std::string_view content_type) {
  // Parameters are cut off; without a ";" find returns npos and the whole value is kept.
  // "Application/JSON; charset=utf-8" passes.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return ToLower(TrimSpace(media)) == "application/json";
}

}  // namespace

Result<json::Value> readOAuthJSONValue(const oauthAnswer& answer) {
  if (!answer.body_error.IsNil()) return Fail(errOAuthResponse);
  if (!IsJSONMediaType(answer.headers.Get("Content-Type"))) return Fail(errOAuthResponse);
  if (answer.content_length > kMaxOAuthResponseBytes) return Fail(errOAuthResponse);
  // The declared length cannot be relied on alone, so the bytes received are measured too.
  if (static_cast<int64_t>(answer.body.size()) > kMaxOAuthResponseBytes) {
    return Fail(errOAuthResponse);
  }
  json::ReadOptions opts;
  // A repeated top-level member is an error, so no choice between two values for "issuer", say, is
  // ever made.
  opts.duplicates = json::Duplicates::kRefuseTopLevel;
  opts.max_bytes = static_cast<size_t>(kMaxOAuthResponseBytes);
  Result<json::Value> v = json::Parse(answer.body, opts);
  if (!v || !v->IsObject()) return Fail(errOAuthResponse);
  return v;
}

// ---- discovery ----------------------------------------------------------------------------------

const json::Record<authorizationMetadata>& authorizationMetadata::JsonRecord() {
  // Built on first use and never deleted, so the reference stays valid even while static objects
  // are being destroyed at exit.
  static const auto& r =
      *new auto(json::Record<authorizationMetadata>("authorizationMetadata")
                    .Field("issuer", &authorizationMetadata::Issuer)
                    .Field("authorization_endpoint", &authorizationMetadata::AuthorizationEndpoint)
                    .Field("token_endpoint", &authorizationMetadata::TokenEndpoint)
                    .Field("revocation_endpoint", &authorizationMetadata::RevocationEndpoint)
                    .Field("code_challenge_methods_supported",
                           &authorizationMetadata::CodeChallengeMethodsSupported)
                    .Field("token_endpoint_auth_methods_supported",
                           &authorizationMetadata::TokenEndpointAuthMethodsSupported)
                    .Field("grant_types_supported", &authorizationMetadata::GrantTypesSupported));
  return r;
}

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Wraps ErrRefreshNotSent, so a caller can recognise that condition beneath the discovery message.
Error DiscoveryFailed(client::Diagnostics d) {
  return client::WithDiagnostics(
      Errorf("Zelnor authorization-server discovery failed: %w", ErrRefreshNotSent), d.Safe());
}

}  // namespace

Result<authorizationMetadata> discover(const Context& ctx, std::string_view issuer) {
  Result<CanonicalURL> iss = CanonicalHTTPS(issuer);
  if (!iss || iss->Path != "/") return Fail(errInvalidIssuer);
  const std::string base(issuer);

  http::Request req = NewOAuthRequest("GET", base + std::string(kMetadataPath));
  req.headers.Set("Accept", "application/json");
  client::ObservedHTTP observed = client::ObserveHTTP(ctx, req, oauthHTTPClient(ctx), {});
  std::optional<oauthAnswer> answer = AnswerOf(observed.response);
  if (!answer) {
    const http::TransportError* te = observed.response.error().As<http::TransportError>();
    // A request that could not be formed gives the fixed response error; any other failure without
    // an answer is reported with its diagnostics.
    if (te != nullptr && te->kind == http::ErrorKind::kInvalidRequest) {
      return Fail(errOAuthResponse);
    }
    return Fail(DiscoveryFailed(observed.diagnostics));
  }
  // A 200 whose body was lost gets past this check and is refused by readDiscoveryDocument.
  if (answer->status != 200) {
    client::Diagnostics d = observed.diagnostics;
    // Set on a copy: the server did answer, so the failure is put down to the HTTP status.
    d.NetworkStage = "http";
    return Fail(DiscoveryFailed(d));
  }
  return readDiscoveryDocument(*answer, base);
}

Result<authorizationMetadata> readDiscoveryDocument(const oauthAnswer& answer,
                                                    std::string_view issuer) {
  // The issuer is taken as already validated; it is only compared here, not checked for its form.
  const std::string base(issuer);
  authorizationMetadata md;
  if (Status st = readOAuthJSON(answer, &md); !st) return Fail(errOAuthResponse);
  // The three URLs must match character for character, so an issuer without its final "/" fails.
  // The challenge and grant lists may hold further entries, but the authentication methods must be
  // exactly ["none"], as the client has no secret to present.
  const bool ok = md.Issuer == base &&
                  md.AuthorizationEndpoint == base + std::string(kAuthorizePath) &&
                  md.TokenEndpoint == base + std::string(kTokenPath) &&
                  Contains(md.CodeChallengeMethodsSupported, "S256") &&
                  md.TokenEndpointAuthMethodsSupported == std::vector<std::string>{"none"} &&
                  Contains(md.GrantTypesSupported, "authorization_code") &&
                  Contains(md.GrantTypesSupported, "refresh_token");
  if (!ok) return Fail(errMetadataContract);
  return md;
}

}  // namespace zelnor::capabilitymcp::login
