// The orm session layer's placeholder compiler ("?" to "$n" or "?", skipping literals, comments
// and dollar quotes).
//
// The first byte picks a literal kind (bits 0-2), the numbered form (bit 3) and E'' escapes for
// string literals (bit 4); the rest, split at its first NUL byte, is plain SQL text and the body
// of the literal. The statement is: the plain text (quote, comment and dollar characters taken
// out), a space, the literal, " ?".
//
// Properties: the compile succeeds with one argument per placeholder of the plain text plus one;
// the literal comes out unchanged, followed by the last placeholder; any other text compiles or
// fails without harm.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/orm/driver.h"

namespace {

std::string Without(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string Doubled(std::string_view s, char quote) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  return out;
}

std::string Literal(uint8_t selector, std::string_view body) {
  switch (selector & 7) {
    case 0:
      if (selector & 16) {
        std::string escaped;
        for (char c : body) {
          if (c == '\\') escaped.push_back('\\');
          escaped.push_back(c);
        }
        return "E'" + Doubled(escaped, '\'') + "'";
      }
      return "'" + Doubled(body, '\'') + "'";
    case 1:
      return "\"" + Doubled(body, '"') + "\"";
    case 2:
      return "`" + Doubled(body, '`') + "`";
    case 3:
      return "--" + Without(body, "\n") + "\n";
    case 4:
      return "/*" + Without(body, "/") + "*/";
    case 5:
      return "/*" + Without(body, "/") + " /* ? */ ?*/";
    case 6:
      return "$$" + Without(body, "$") + "$$";
    default:
      return "$q1$" + Without(body, "$") + "$q1$";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelnor::orm::internal::Compile;
  using zelnor::orm::internal::Statement;
  auto [selector, rest] = zelnor::fuzz::SplitSelector(data, size);
  const bool numbered = (selector & 8) != 0;

  // Any text: no crash, whatever the outcome.
  {
    Statement out;
    const std::vector<zelnor::orm::Arg> one{zelnor::orm::Arg(zelnor::orm::Value::Int(1))};
    (void)Compile(rest, one, numbered, &out);
  }

  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string plain = Without(rest.substr(0, nul), std::string_view("'\"`-/$\0", 7));
  const std::string literal = Literal(selector, rest.substr(nul + 1));
  // Placeholders of the plain text: "??" is an escaped "?".
  size_t count = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] != '?') continue;
    if (i + 1 < plain.size() && plain[i + 1] == '?') {
      ++i;
    } else {
      ++count;
    }
  }
  const std::string sql = plain + " " + literal + " ?";
  std::vector<zelnor::orm::Arg> args;
  for (size_t i = 0; i <= count; ++i) args.emplace_back(zelnor::orm::Value::Int(int64_t(i)));
  Statement out;
  zelnor::Status st = Compile(sql, args, numbered, &out);
  ZELNOR_FUZZ_CHECK(st.ok());
  ZELNOR_FUZZ_CHECK(out.params.size() == count + 1);
  const std::string tail =
      " " + literal + (numbered ? " $" + std::to_string(count + 1) : std::string(" ?"));
  ZELNOR_FUZZ_CHECK(out.sql.size() >= tail.size() &&
                    out.sql.compare(out.sql.size() - tail.size(), tail.size(), tail) == 0);
  return 0;
}
