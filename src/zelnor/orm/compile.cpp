// Placeholder rewriting: "?" -> "$n" (PostgreSQL) or "?" (SQLite), lists expanded, expressions
// spliced.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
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

// The texts CompileTaking has compiled, for statements whose arguments are all values: their text
// as sent then depends on nothing but the statement's own text and the dialect's placeholders, so
// a statement sent again (the stores send the same few texts over and over) is copied rather than
// read character by character. The table is filled once and never changed: an entry, once
// published, is read without a lock by any thread and lives as long as the process; a text that
// finds no free slot near its hash is compiled every time, as are long texts. The table holds at
// most kSlots entries of at most kLongestText bytes (twice: as written and as sent).
struct CompiledText {
  size_t hash;
  bool numbered;
  size_t placeholders;
  std::string sql;   // as written, with "?" placeholders
  std::string sent;  // as compiled
};

constexpr size_t kSlots = 2048;
constexpr size_t kProbes = 8;
constexpr size_t kLongestText = 2048;

std::array<std::atomic<const CompiledText*>, kSlots> compiled_texts{};

size_t TextHash(std::string_view sql, bool numbered) {
  return std::hash<std::string_view>{}(sql) ^ (numbered ? 0x9e3779b97f4a7c15ULL : 0);
}

const CompiledText* FindCompiled(std::string_view sql, bool numbered, size_t hash) {
  for (size_t i = 0; i < kProbes; ++i) {
    const CompiledText* e = compiled_texts[(hash + i) % kSlots].load(std::memory_order_acquire);
    if (e == nullptr) return nullptr;
    if (e->hash == hash && e->numbered == numbered && e->sql == sql) return e;
  }
  return nullptr;
}

void KeepCompiled(std::string_view sql, bool numbered, size_t hash, std::string_view sent,
                  size_t placeholders) {
  auto* entry = new CompiledText{hash, numbered, placeholders, std::string(sql), std::string(sent)};
  for (size_t i = 0; i < kProbes; ++i) {
    std::atomic<const CompiledText*>& slot = compiled_texts[(hash + i) % kSlots];
    const CompiledText* seen = nullptr;
    if (slot.compare_exchange_strong(seen, entry, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return;
    }
    if (seen->hash == hash && seen->numbered == numbered && seen->sql == sql) break;  // kept
  }
  delete entry;
}

bool AllValues(std::span<const Arg> args) {
  return std::all_of(args.begin(), args.end(),
                     [](const Arg& a) { return a.kind() == Arg::Kind::kValue; });
}

}  // namespace

Status Compile(std::string_view sql, std::span<const Arg> args, bool numbered, Statement* out) {
  out->sql.reserve(out->sql.size() + sql.size() + 2 * args.size() + 8);
  out->params.reserve(out->params.size() + args.size());
  return Compiler(numbered, out).Run(sql, args);
}

Status CompileTaking(std::string_view sql, std::span<Arg> args, bool numbered, Statement* out) {
  // Only a statement compiled from nothing is kept or taken from the kept texts ("$n" counts the
  // parameters already in out).
  const bool keep = out->sql.empty() && out->params.empty() && sql.size() <= kLongestText &&
                    AllValues(std::span<const Arg>(args));
  const size_t hash = keep ? TextHash(sql, numbered) : 0;
  if (keep) {
    if (const CompiledText* e = FindCompiled(sql, numbered, hash);
        e != nullptr && e->placeholders == args.size()) {
      out->sql.assign(e->sent);
      out->params.reserve(args.size());
      for (Arg& a : args) out->params.push_back(std::move(a.mutable_value()));
      return Ok();
    }
  }
  out->sql.reserve(out->sql.size() + sql.size() + 2 * args.size() + 8);
  out->params.reserve(out->params.size() + args.size());
  ZELNOR_RETURN_IF_ERROR(Compiler(numbered, out).Run(sql, args));
  if (keep) KeepCompiled(sql, numbered, hash, out->sql, out->params.size());
  return Ok();
}

}  // namespace zelnor::orm::internal
