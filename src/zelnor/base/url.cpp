/*
 * Cuts an absolute URL into parts from the outside in: first the fragment, then scheme, query,
 * path and user info, until host and port remain. SplitURL makes these cuts and hands the
 * remaining authority to SplitHostPort, which has UnescapeHost check the host before PercentDecode
 * turns it into bytes. The order of the cuts decides which part a delimiter belongs to, so it must
 * not change. The functions keep no state between calls and report bad input as nullopt or false.
 */
#include "zelnor/base/url.h"

#include <cstring>

#include "zelnor/base/strings.h"

namespace zelnor {
namespace {

bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// An empty string passes, which is how "h:" gets through with an empty port.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A byte that may appear unescaped in a host.
bool HostByteAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  // strchr also matches the terminating NUL of its list, so without the first test a NUL byte
  // would be allowed.
  return c != '\0' && std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

// Unescapes a host (zone false) or an IPv6 zone (zone true); nullopt when malformed. Outside a
// zone an escape must spell a non-ASCII byte or "%" itself.
std::optional<std::string> UnescapeHost(std::string_view s, bool zone) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return std::nullopt;
      // A first digit of 8 or more spells a byte from 0x80 up: "%C3" passes and "%41" does not.
      if (!zone && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      i += 2;
      continue;
    }
    if (!HostByteAllowed(c)) return std::nullopt;
  }
  return PercentDecode(s);
}

// Fills host, bracketed, has_port and port from "host[:port]" (user info removed).
bool SplitHostPort(std::string_view authority, URLParts& u) {
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !IsDigits(after.substr(1))) return false;
      // A later check can still fail and leave u half filled; SplitURL then drops it and returns
      // nullopt.
      u.has_port = true;
      u.port = std::string(after.substr(1));
    }
    u.bracketed = true;
    const std::string_view inner = authority.substr(1, close - 1);
    const size_t zone = inner.find("%25");
    std::optional<std::string> address = UnescapeHost(inner.substr(0, zone), false);
    if (!address) return false;
    if (zone != std::string_view::npos) {
      // The zone keeps its leading "%25", which decodes to "%", so "fe80::1%25en0" gives the host
      // "fe80::1%en0".
      std::optional<std::string> zone_text = UnescapeHost(inner.substr(zone), true);
      if (!zone_text) return false;
      *address += *zone_text;
    }
    u.host = std::move(*address);
    return true;
  }
  // The last colon splits: "a:b:80" is host "a:b" with port "80", while "a:b" fails because "b" is
  // not digits.
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!IsDigits(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
    u.has_port = true;
    u.port = std::string(authority.substr(colon + 1));
  }
  std::optional<std::string> unescaped = UnescapeHost(host, false);
  if (!unescaped) return false;
  u.host = std::move(*unescaped);
  return true;
}

}  // namespace

std::string URLParts::HostPort() const {
  std::string out = bracketed ? "[" + host + "]" : host;
  // Testing has_port instead of the port text keeps the colon of "h:".
  if (has_port) out += ":" + port;
  return out;
}

std::optional<URLParts> SplitURL(std::string_view raw) {
  URLParts u;
  std::string_view rest = raw;
  // Cutting here first keeps any "?", "/" or "@" after the "#" in the fragment and out of the
  // control byte check.
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(raw.substr(hash + 1));
    rest = raw.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  // Scheme.
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  // The size test must precede rest[i]; "https" alone ends the loop at i == 5, one past the last
  // byte.
  if (i == 0 || i == rest.size() || rest[i] != ':') return std::nullopt;
  u.scheme = std::string(rest.substr(0, i));
  rest = rest.substr(i + 1);
  // Query: a lone trailing "?" is no query text.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 != rest.size()) u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view authority = rest.substr(2);
  if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
    u.path = std::string(authority.substr(slash));
    authority = authority.substr(0, slash);
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user_info = true;
    authority = authority.substr(at + 1);
  }
  if (!SplitHostPort(authority, u)) return std::nullopt;
  return u;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the byte "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ValidURLEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace zelnor
