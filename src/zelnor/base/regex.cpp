#include "zelnor/base/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "zelnor/base/strconv.h"

namespace zelnor {

// The compiled form is built on first use, so that patterns fixed in code cost nothing at start-up.
struct Regex::Impl {
  explicit Impl(std::string_view pattern) : source(pattern) {}

  // Compiles the pattern once; a failure is kept and returned to every caller.
  const Status& Build() const {
    std::call_once(once, [this] {
      RE2::Options options;
      options.set_log_errors(false);
      compiled = std::make_unique<RE2>(re2::StringPiece(source.data(), source.size()), options);
      if (!compiled->ok()) {
        status = Error::New(compiled->error());
        return;
      }
      group_names.assign(static_cast<size_t>(compiled->NumberOfCapturingGroups()) + 1, "");
      for (const auto& [index, name] : compiled->CapturingGroupNames()) {
        group_names[static_cast<size_t>(index)] = name;
      }
    });
    return status;
  }
  // The compiled pattern; a pattern fixed in code that does not compile ends the process here.
  const RE2& re() const {
    if (const Status& st = Build(); !st) {
      std::fprintf(stderr, "regexp: Compile(%s): %s\n", Quote(source).c_str(),
                   st.error().Text().c_str());
      std::abort();
    }
    return *compiled;
  }
  const std::vector<std::string>& names() const {
    re();
    return group_names;
  }

  std::string source;
  mutable std::once_flag once;
  mutable std::unique_ptr<RE2> compiled;
  mutable Status status;
  mutable std::vector<std::string> group_names;  // by group index
};

namespace {

re2::StringPiece Piece(std::string_view s) {
  // A null data pointer would make an empty match indistinguishable from a group that did not take
  // part.
  return s.data() == nullptr ? re2::StringPiece("", 0) : re2::StringPiece(s.data(), s.size());
}

// A match as byte offsets into the searched text; -1 for a group that did not take part.
using Offsets = std::vector<std::ptrdiff_t>;

bool MatchAt(const RE2& re, re2::StringPiece text, size_t pos, int groups, Offsets& out) {
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, sub.data(), groups + 1)) return false;
  out.assign(sub.size() * 2, -1);
  for (size_t i = 0; i < sub.size(); ++i) {
    if (sub[i].data() == nullptr) continue;
    out[2 * i] = sub[i].data() - text.data();
    out[2 * i + 1] = out[2 * i] + static_cast<std::ptrdiff_t>(sub[i].size());
  }
  return true;
}

// Go's replaceAll loop: successive matches, an empty match right after a previous match is not
// replaced, and the search always advances by at least one rune.
template <class Repl>
std::string ReplaceLoop(const RE2& re, int groups, std::string_view src, Repl repl) {
  const re2::StringPiece text = Piece(src);
  std::string out;
  out.reserve(src.size());
  size_t last_match_end = 0;
  size_t search_pos = 0;
  Offsets m;
  while (search_pos <= src.size()) {
    if (!MatchAt(re, text, search_pos, groups, m)) break;
    const auto start = static_cast<size_t>(m[0]);
    const auto end = static_cast<size_t>(m[1]);
    out.append(src.substr(last_match_end, start - last_match_end));
    if (end > last_match_end || start == 0) repl(out, m);
    last_match_end = end;
    size_t width = search_pos < src.size() ? DecodeRune(src.substr(search_pos)).size : 0;
    if (search_pos + width > end) {
      search_pos += width;
    } else if (search_pos + 1 > end) {
      ++search_pos;
    } else {
      search_pos = end;
    }
  }
  out.append(src.substr(last_match_end));
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Go's Regexp.expand for one template.
void Expand(std::string& out, std::string_view tmpl, std::string_view src, const Offsets& m,
            const std::vector<std::string>& names) {
  auto append_group = [&](size_t i) {
    if (2 * i + 1 < m.size() && m[2 * i] >= 0) {
      out.append(
          src.substr(static_cast<size_t>(m[2 * i]), static_cast<size_t>(m[2 * i + 1] - m[2 * i])));
    }
  };
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // Extract a name: letters, digits and '_', optionally in braces.
    std::string_view str = tmpl;
    const bool brace = !str.empty() && str[0] == '{';
    if (brace) str.remove_prefix(1);
    size_t i = 0;
    while (i < str.size() && IsNameChar(str[i])) ++i;
    if (i == 0 || (brace && (i >= str.size() || str[i] != '}'))) {
      out.push_back('$');  // malformed: the '$' is literal text
      continue;
    }
    const std::string_view name = str.substr(0, i);
    tmpl = str.substr(brace ? i + 1 : i);
    long num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num >= 0) {
      append_group(static_cast<size_t>(num));
    } else {
      for (size_t g = 0; g < names.size(); ++g) {
        if (names[g] == name && 2 * g + 1 < m.size() && m[2 * g] >= 0) {
          append_group(g);
          break;
        }
      }
    }
  }
  out.append(tmpl);
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  auto impl = std::make_shared<Impl>(pattern);
  if (const Status& st = impl->Build(); !st) return Fail(st.error());
  return Regex(std::move(impl));
}

Regex Regex::MustCompile(std::string_view pattern) {
  // Compiled on first use (see Impl::re); a bad pattern is a programming error that the first test
  // using it reveals.
  return Regex(std::make_shared<const Impl>(pattern));
}

const std::string& Regex::Pattern() const { return impl_->source; }
int Regex::NumSubexp() const { return impl_->re().NumberOfCapturingGroups(); }
std::vector<std::string> Regex::SubexpNames() const { return impl_->names(); }

bool Regex::FullMatch(std::string_view s) const {
  return impl_->re().Match(Piece(s), 0, s.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

bool Regex::PartialMatch(std::string_view s) const {
  return impl_->re().Match(Piece(s), 0, s.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::string> Regex::Find(std::string_view s) const {
  re2::StringPiece match;
  if (!impl_->re().Match(Piece(s), 0, s.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return std::string(match.data(), match.size());
}

std::vector<std::string> Regex::FindSubmatch(std::string_view s) const {
  Offsets m;
  if (!MatchAt(impl_->re(), Piece(s), 0, NumSubexp(), m)) return {};
  std::vector<std::string> out(m.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    if (m[2 * i] >= 0) {
      out[i] = std::string(
          s.substr(static_cast<size_t>(m[2 * i]), static_cast<size_t>(m[2 * i + 1] - m[2 * i])));
    }
  }
  return out;
}

namespace {

// Go's allMatches: successive matches from the start, an empty match right after the previous
// match skipped, at most n when n >= 0; each kept match goes to fn(offsets).
template <class Fn>
void AllMatches(const RE2& re, int groups, std::string_view s, int n, Fn fn) {
  const re2::StringPiece text = Piece(s);
  size_t pos = 0;
  std::ptrdiff_t prev_end = -1;
  int found = 0;
  Offsets m;
  while ((n < 0 || found < n) && pos <= s.size()) {
    if (!MatchAt(re, text, pos, groups, m)) break;
    bool accept = true;
    if (m[1] == static_cast<std::ptrdiff_t>(pos)) {
      // An empty match at pos: not kept right after the previous match; the search moves one rune
      // on.
      if (m[0] == prev_end) accept = false;
      const size_t width = pos < s.size() ? DecodeRune(s.substr(pos)).size : 0;
      pos = width > 0 ? pos + width : s.size() + 1;
    } else {
      pos = static_cast<size_t>(m[1]);
    }
    prev_end = m[1];
    if (accept) {
      ++found;
      fn(m);
    }
  }
}

std::string_view OffsetsGroup(std::string_view s, const Offsets& m, size_t i) {
  if (m[2 * i] < 0) return std::string_view();
  return s.substr(static_cast<size_t>(m[2 * i]), static_cast<size_t>(m[2 * i + 1] - m[2 * i]));
}

}  // namespace

std::vector<std::string> Regex::FindAll(std::string_view s, int n) const {
  std::vector<std::string> out;
  AllMatches(impl_->re(), 0, s, n,
             [&](const Offsets& m) { out.emplace_back(OffsetsGroup(s, m, 0)); });
  return out;
}

std::vector<std::vector<std::string_view>> Regex::FindAllSubmatch(std::string_view s, int n) const {
  std::vector<std::vector<std::string_view>> out;
  AllMatches(impl_->re(), NumSubexp(), s, n, [&](const Offsets& m) {
    std::vector<std::string_view>& groups = out.emplace_back(m.size() / 2);
    for (size_t i = 0; i < groups.size(); ++i) groups[i] = OffsetsGroup(s, m, i);
  });
  return out;
}

std::string Regex::ReplaceAll(std::string_view s, std::string_view repl) const {
  const bool has_dollar = repl.find('$') != std::string_view::npos;
  const int groups = has_dollar ? NumSubexp() : 0;
  return ReplaceLoop(impl_->re(), groups, s, [&](std::string& out, const Offsets& m) {
    if (has_dollar) {
      Expand(out, repl, s, m, impl_->names());
    } else {
      out.append(repl);
    }
  });
}

std::string Regex::ReplaceAllLiteral(std::string_view s, std::string_view repl) const {
  return ReplaceLoop(impl_->re(), 0, s,
                     [&](std::string& out, const Offsets&) { out.append(repl); });
}

std::string Regex::ReplaceAllFunc(std::string_view s,
                                  const std::function<std::string(std::string_view)>& fn) const {
  return ReplaceLoop(impl_->re(), 0, s, [&](std::string& out, const Offsets& m) {
    out.append(fn(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0]))));
  });
}

}  // namespace zelnor
