// Unicode-aware string helpers with the semantics of Go's strings and unicode packages (simple case
// mappings and folding, Unicode White_Space), plus the column-name rule for record fields.
//
// Functions that return a part of their input return a std::string_view into it. Passing a
// temporary std::string to them does not compile (the view would dangle); keep the string in a
// variable first.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor {

// ---- runes

// Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and the other White_Space runes
// (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// Go's unicode.ToLower / unicode.ToUpper: the simple (one rune to one rune) case mappings.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// The smallest rune of r's simple case folding orbit (Go's unicode.SimpleFold cycle); two runes are
// equal under simple folding exactly when their FoldRune images are equal.
char32_t FoldRune(char32_t r);

// ---- hexadecimal

// The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- case

// Go's strings.EqualFold: equal under Unicode simple case folding. Bytes that are not valid UTF-8
// read as U+FFFD, as in Go.
bool EqualFold(std::string_view a, std::string_view b);
// Go's strings.ToLower / strings.ToUpper: every rune through the simple case mapping. Bytes that
// are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// The column name of a record field: snake case, with a common initialism counting as one word.
//   "GlobalUID" -> "global_uid", "ProjectID" -> "project_id", "HTTPStatus" -> "http_status",
//   "UserID2" -> "user_id2", "ID" -> "id", "CreatedAt" -> "created_at", "APIKey" -> "api_key".
// The initialisms are API ASCII CPU CSS DNS EOF GUID HTML HTTP HTTPS ID IP JSON LHS QPS RAM RHS RPC
// SLA SMTP SSH TLS TTL UID UI UUID URI URL UTF8 VM XML XSRF XSS; at one position the first of them
// in this order that matches is taken (so "HTTPS" reads as "HTTP" + "S"). A word break goes before
// an upper-case letter that follows a lower-case letter or digit, and before the last upper-case
// letter of a run when a lower-case letter follows it. Meant for ASCII identifiers; other bytes
// pass through unchanged.
std::string SnakeCase(std::string_view field_name);

// ---- white space and trimming

// Go's strings.TrimSpace: s without leading and trailing Unicode white space (IsSpace).
std::string_view TrimSpace(std::string_view s);
// True when s holds only white space (or nothing).
bool IsBlank(std::string_view s);
// Go's strings.Trim / TrimLeft / TrimRight: s without the leading and/or trailing runes found in
// cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Go's strings.TrimPrefix / TrimSuffix: s without the prefix (suffix) when it has it, else s.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// ---- cutting

// s cut to at most limit bytes at the end of its last complete UTF-8 sequence, so a text that was
// valid UTF-8 stays valid (bytes that are not valid UTF-8 before the cut count as single bytes).
std::string_view CutUTF8(std::string_view s, size_t limit);

// ---- splitting and joining

// Go's strings.Split: the parts of s between the separators; an empty separator splits after each
// UTF-8 sequence (a byte that is not valid UTF-8 then gives a part "\uFFFD", as in Go). Split("",
// ",") is {""}; Split("a,", ",") is {"a", ""}; Split("", "") is {}.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Go's strings.SplitN: at most n parts, the last holding the rest (n < 0: all; n == 0: none).
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
// Go's strings.Fields: the runs of non-white-space runes.
std::vector<std::string_view> Fields(std::string_view s);

// Go's strings.Cut: the text before and after the first sep, or (s, "") and found false.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

// Go's strings.Join over any range of string-like elements.
template <class Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(part));
  }
  return out;
}

// Go's strings.ReplaceAll: every non-overlapping `from` replaced by `to`, left to right. An empty
// `from` inserts `to` at the start and after each UTF-8 sequence.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// ---- no views of temporaries

namespace strings_internal {
template <class S>
concept Temporary = std::same_as<S, std::string>;
}  // namespace strings_internal

template <strings_internal::Temporary S>
std::string_view TrimSpace(S&&) = delete;
template <strings_internal::Temporary S, class C>
std::string_view Trim(S&&, C&&) = delete;
template <strings_internal::Temporary S, class C>
std::string_view TrimLeft(S&&, C&&) = delete;
template <strings_internal::Temporary S, class C>
std::string_view TrimRight(S&&, C&&) = delete;
template <strings_internal::Temporary S, class C>
std::string_view TrimPrefix(S&&, C&&) = delete;
template <strings_internal::Temporary S, class C>
std::string_view TrimSuffix(S&&, C&&) = delete;
template <strings_internal::Temporary S>
std::string_view CutUTF8(S&&, size_t) = delete;
template <strings_internal::Temporary S, class C>
std::vector<std::string_view> Split(S&&, C&&) = delete;
template <strings_internal::Temporary S, class C>
std::vector<std::string_view> SplitN(S&&, C&&, int) = delete;
template <strings_internal::Temporary S>
std::vector<std::string_view> Fields(S&&) = delete;
template <strings_internal::Temporary S, class C>
CutResult Cut(S&&, C&&) = delete;

}  // namespace zelnor
