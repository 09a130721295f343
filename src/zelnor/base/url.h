// Splitting an absolute URL with an authority, "scheme://[userinfo@]host[:port][/path][?query]
// [#fragment]", into the parts callers decide on. The split is the lenient, structural one; every
// caller states its own policy on top (which schemes, whether user info or a fragment is allowed,
// what a valid host is).
//
// The split fails (nullopt) when:
//   - the text before the first "#" has a control byte (below 0x20, or 0x7F);
//   - there is no scheme (a letter, then letters, digits, "+", "-", "."; ended by ":"), or the
//     rest does not start with "//";
//   - the host is malformed: a "[" without a closing "]" (the last one), a port that is not
//     decimal digits, a byte outside letters, digits, "-._~!$&'()*+,;=:[]<>\"" and non-ASCII, or a
//     bad "%" escape (two hex digits; outside an IPv6 zone, an escape must spell a non-ASCII byte
//     or "%" itself, "%25"). Inside brackets, "%25" starts a zone in which any escape is allowed.
//
// Escapes in the path and fragment are not checked (see ValidURLEscapes), and user info is only
// noticed, never parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelnor {

struct URLParts {
  std::string scheme;          // as written (not lower-cased)
  bool has_user_info = false;  // an "@" in the authority
  std::string host;            // unescaped, without brackets and port; may be empty
  bool bracketed = false;      // the host was written in "[...]"
  bool has_port = false;       // a ":" follows the host (the port itself may be empty)
  std::string port;            // decimal digits, or empty
  std::string path;            // as written: "" or starting with "/"
  std::string raw_query;       // as written after the first "?"; "?" alone at the end gives ""
  bool has_fragment = false;   // a "#" is present (even with nothing after it)
  std::string fragment;        // as written after the first "#"

  // The host with its brackets and ":port" as written (after unescaping): "[::1]:8080".
  std::string HostPort() const;
};

std::optional<URLParts> SplitURL(std::string_view raw);

// True when every "%" in text starts an escape of two hex digits.
bool ValidURLEscapes(std::string_view text);

// Decodes "%XX" escapes (two hex digits, either case) as Go's url unescaping does; with
// plus_is_space (a query component, form encoding) a "+" is a space, otherwise it stays. nullopt
// when a "%" is not followed by two hex digits. Callers with a stricter policy (which bytes may
// appear, which escapes are allowed) check it first.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

}  // namespace zelnor
