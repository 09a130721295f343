// Regular expressions with RE2 (Go's regexp syntax: leftmost-first, linear time, UTF-8).
//
// Compile a pattern once and keep it. A pattern fixed in code goes in a function-local or
// file-level constant:
//
//   static const Regex kSlug = Regex::MustCompile(R"([a-z0-9]+(?:-[a-z0-9]+)*)");
//   if (kSlug.FullMatch(text)) ...
//
// A pattern that comes from outside is compiled with Compile, which reports a bad pattern as an
// error. A Regex is an immutable handle: copies are cheap and share the compiled program, and every
// method may be called from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"

namespace zelnor {

class Regex {
 public:
  // Compiles the pattern; the error text is RE2's, e.g. "missing ): (abc".
  static Result<Regex> Compile(std::string_view pattern);
  // For patterns fixed in code: compiled on first use, so keeping them in statics costs nothing at
  // start-up; a bad pattern is a programming error and ends the process at its first use with a
  // message naming the pattern.
  static Regex MustCompile(std::string_view pattern);

  // The source pattern.
  const std::string& Pattern() const;
  // The number of capturing groups.
  int NumSubexp() const;
  // The names of the capturing groups by index ([0] is the whole match, always ""; unnamed groups
  // "").
  std::vector<std::string> SubexpNames() const;

  // True when the whole of s matches.
  bool FullMatch(std::string_view s) const;
  // True when some part of s matches (Go's MatchString).
  bool PartialMatch(std::string_view s) const;

  // The leftmost match (Go's FindString), or nullopt.
  std::optional<std::string> Find(std::string_view s) const;
  // The leftmost match and its groups (Go's FindStringSubmatch): [0] the match, [i] group i (""
  // when the group did not take part). Empty when there is no match.
  std::vector<std::string> FindSubmatch(std::string_view s) const;
  // Successive non-overlapping matches (Go's FindAllString), at most n when n >= 0.
  std::vector<std::string> FindAll(std::string_view s, int n = -1) const;
  // Successive non-overlapping matches with their groups (Go's FindAllStringSubmatch), at most n
  // when n >= 0: per match [0] the match and [i] group i (empty when the group did not take part),
  // as views into s.
  std::vector<std::vector<std::string_view>> FindAllSubmatch(std::string_view s, int n = -1) const;

  // Go's ReplaceAllString: every match replaced by `repl`, in which $1, ${1}, $name and ${name}
  // stand for the groups (a missing group for ""), and $$ for "$". Group names are ASCII letters,
  // digits and
  // '_' (as in "$1x", which names the group "1x").
  std::string ReplaceAll(std::string_view s, std::string_view repl) const;
  // Go's ReplaceAllLiteralString: `repl` inserted as it is.
  std::string ReplaceAllLiteral(std::string_view s, std::string_view repl) const;
  // Go's ReplaceAllStringFunc: each match replaced by fn(match).
  std::string ReplaceAllFunc(std::string_view s,
                             const std::function<std::string(std::string_view)>& fn) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelnor
