// Placeholder rewriting: "?" -> "$n" (PostgreSQL) or "?" (SQLite), lists expanded, expressions
// spliced.

#include <array>
#include <cctype>
#include <charconv>
#include <type_traits>
#include <utility>

#include "zelnor/orm/driver.h"

namespace zelnor::orm::internal {

namespace {

// The characters that may start something other than plain text: quotes, comments, dollar quotes
// and placeholders. A table, so that plain text is passed over at a look-up a character.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (char c : {'\'', '"', '`', '-', '/', '$', '?'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
constexpr bool IsSpecial(char c) { return kSpecial[static_cast<unsigned char>(c)]; }

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

class Compiler {
 public:
  Compiler(bool numbered, Statement* out) : numbered_(numbered), out_(out) {}

  // A is Arg (values moved into the statement) or const Arg (values copied).
  template <class A>
  Status Run(std::string_view sql, std::span<A> args) {
    size_t next_arg = 0;
    std::string& o = out_->sql;
    size_t i = 0;
    const size_t n = sql.size();
    while (i < n) {
      const char c = sql[i];
      if (c == '\'') {
        // A string literal; E'...' strings also take backslash escapes.
        const bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                             (i < 2 || !IsIdentChar(sql[i - 2]));
        size_t j = i + 1;
        while (j < n) {
          if (escapes && sql[j] == '\\') {
            j += 2;
            continue;
          }
          if (sql[j] == '\'') {
            if (j + 1 < n && sql[j + 1] == '\'') {
              j += 2;
              continue;
            }
            break;
          }
          ++j;
        }
        j = std::min(j + 1, n);
        o.append(sql.substr(i, j - i));
        i = j;
      } else if (c == '"' || c == '`') {
        size_t j = i + 1;
        while (j < n) {
          if (sql[j] == c) {
            if (j + 1 < n && sql[j + 1] == c) {
              j += 2;
              continue;
            }
            break;
          }
          ++j;
        }
        j = std::min(j + 1, n);
        o.append(sql.substr(i, j - i));
        i = j;
      } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
        size_t j = sql.find('\n', i);
        j = j == std::string_view::npos ? n : j + 1;
        o.append(sql.substr(i, j - i));
        i = j;
      } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
        size_t j = i + 2;
        int depth = 1;
        while (j < n && depth > 0) {
          if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
            ++depth;
            j += 2;
          } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
            --depth;
            j += 2;
          } else {
            ++j;
          }
        }
        o.append(sql.substr(i, j - i));
        i = j;
      } else if (c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
        // A dollar-quoted string: $$...$$ or $tag$...$tag$ (not $1).
        size_t j = i + 1;
        while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
        if (j < n && sql[j] == '$' &&
            (j == i + 1 || !std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
          std::string_view tag = sql.substr(i, j - i + 1);
          size_t end = sql.find(tag, j + 1);
          end = end == std::string_view::npos ? n : end + tag.size();
          o.append(sql.substr(i, end - i));
          i = end;
        } else {
          o.push_back(c);
          ++i;
        }
      } else if (c == '?') {
        if (i + 1 < n && sql[i + 1] == '?') {
          o.push_back('?');
          i += 2;
          continue;
        }
        if (next_arg >= args.size()) {
          return Errorf("orm: the statement has more placeholders than its %d arguments: %s",
                        args.size(), sql);
        }
        A& a = args[next_arg++];
        switch (a.kind()) {
          case Arg::Kind::kValue:
            if constexpr (std::is_const_v<A>) {
              Bind(a.value());
            } else {
              Bind(std::move(a.mutable_value()));
            }
            break;
          case Arg::Kind::kExpr: {
            // An expression may be shared: its arguments are copied.
            const Expr& e = a.expr();
            if (Status st = Run(e.sql(), std::span<const Arg>(e.args())); !st) {
              return Fail(st.error());
            }
            break;
          }
        }
        ++i;
      } else {
        // Plain text up to the next character that may start something else, in one piece.
        size_t j = i + 1;
        while (j < n && !IsSpecial(sql[j])) ++j;
        o.append(sql.substr(i, j - i));
        i = j;
      }
    }
    if (next_arg != args.size()) {
      return Errorf("orm: the statement has %d placeholders for %d arguments: %s", next_arg,
                    args.size(), sql);
    }
    return Ok();
  }

 private:
  void Bind(Value v) {
    out_->params.push_back(std::move(v));
    if (numbered_) {
      char buf[24];
      buf[0] = '$';
      auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, out_->params.size());
      out_->sql.append(buf, end);
    } else {
      out_->sql.push_back('?');
    }
  }

  bool numbered_;
  Statement* out_;
};

}  // namespace

Status Compile(std::string_view sql, std::span<const Arg> args, bool numbered, Statement* out) {
  out->sql.reserve(out->sql.size() + sql.size() + 2 * args.size() + 8);
  out->params.reserve(out->params.size() + args.size());
  return Compiler(numbered, out).Run(sql, args);
}

Status CompileTaking(std::string_view sql, std::span<Arg> args, bool numbered, Statement* out) {
  out->sql.reserve(out->sql.size() + sql.size() + 2 * args.size() + 8);
  out->params.reserve(out->params.size() + args.size());
  return Compiler(numbered, out).Run(sql, args);
}

}  // namespace zelnor::orm::internal
