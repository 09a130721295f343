#include "zelnor/mcp/uritemplate.h"

#include <re2/re2.h>

namespace zelnor::mcp {

struct UriTemplate::Impl {
  std::unique_ptr<re2::RE2> re;
};

namespace {

bool ValidVarChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '%';
}

}  // namespace

Result<UriTemplate> UriTemplate::Parse(std::string_view text) {
  std::string pattern;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    size_t close_stray = text.find('}', i);
    // A } that comes before the next { closes nothing: in "a}b{c}" it is at 1 and the { at 3, so
    // parsing fails.
    if (close_stray != std::string_view::npos &&
        (open == std::string_view::npos || close_stray < open)) {
      return Fail(Errorf("mcp: URI template %q: unmatched }", text));
    }
    if (open == std::string_view::npos) {
      pattern.append(re2::RE2::QuoteMeta(text.substr(i)));
      break;
    }
    pattern.append(re2::RE2::QuoteMeta(text.substr(i, open - i)));
    size_t close = text.find('}', open);
    if (close == std::string_view::npos)
      return Fail(Errorf("mcp: URI template %q: unclosed {", text));
    std::string_view expr = text.substr(open + 1, close - open - 1);
    char op = 0;
    if (!expr.empty() && std::string_view("+#./;?&").find(expr[0]) != std::string_view::npos) {
      op = expr[0];
      expr.remove_prefix(1);
    }
    if (expr.empty()) return Fail(Errorf("mcp: URI template %q: empty expression", text));
    // Variable list: names with an optional ":n" prefix length or "*" explode modifier.
    size_t start = 0;
    // The <= lets a trailing comma be caught: in "a," the second round starts at 2, the size, sees
    // an empty name and fails.
    while (start <= expr.size()) {
      size_t comma = expr.find(',', start);
      std::string_view var = expr.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      size_t end = var.size();
      if (!var.empty() && var.back() == '*') {
        // end marks where the name stops and the modifier begins. "list*" gives 4; "id:3" gives 2,
        // and its digits are checked but do not limit the length matched.
        end = var.size() - 1;
      } else if (size_t colon = var.find(':'); colon != std::string_view::npos) {
        std::string_view digits = var.substr(colon + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return Fail(Errorf("mcp: URI template %q: invalid prefix modifier", text));
        }
        end = colon;
      }
      if (end == 0) return Fail(Errorf("mcp: URI template %q: empty variable name", text));
      for (size_t k = 0; k < end; ++k) {
        if (!ValidVarChar(var[k])) {
          return Fail(Errorf("mcp: URI template %q: invalid variable name", text));
        }
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The operator alone decides the pattern, however many variables are listed. Each pattern also
    // matches the empty string, as when the variables are undefined. {/a} takes "/x" and "/x/y",
    // while a plain {a} stops at /, ? or #.
    switch (op) {
      case 0:
        pattern.append("[^/?#]*");
        break;
      case '+':
        pattern.append(".*");
        break;
      case '#':
        pattern.append("(?:#.*)?");
        break;
      case '.':
        pattern.append(R"((?:\.[^/?#]*)*)");
        break;
      case '/':
        pattern.append("(?:/[^/?#]*)*");
        break;
      case ';':
        pattern.append("(?:;[^/?#]*)*");
        break;
      case '?':
        pattern.append(R"((?:\?[^#]*)?)");
        break;
      case '&':
        pattern.append("(?:&[^#]*)?");
        break;
    }
    i = close + 1;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  // Lets the dot in the + and # patterns match a newline too.
  options.set_dot_nl(true);
  auto impl = std::make_shared<Impl>();
  impl->re = std::make_unique<re2::RE2>(pattern, options);
  if (!impl->re->ok()) return Fail(Errorf("mcp: URI template %q: %s", text, impl->re->error()));
  UriTemplate t;
  t.text_ = std::string(text);
  t.impl_ = std::move(impl);
  return t;
}

bool UriTemplate::Matches(std::string_view uri) const {
  // A default-constructed template has no expression and matches nothing. FullMatch ties the
  // pattern to both ends of the URI.
  return impl_ != nullptr && re2::RE2::FullMatch(uri, *impl_->re);
}

}  // namespace zelnor::mcp
