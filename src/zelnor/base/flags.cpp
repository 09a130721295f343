/*
 * Parses command-line flags into variables owned by the caller. Each typed definition stores a
 * setter that captures a pointer to its target, with the target's current value as the default
 * text. Parse calls ParseOne until an argument is no flag, "--" appears or an error occurs, and
 * ParseOne looks up the flag and runs its setter. What is left of the arguments is kept in rest_.
 * The targets must outlive any parsing, since the setters write through raw pointers.
 */
#include "zelnor/base/flags.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace zelnor {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

// saw records the last character's kind: '0' for a digit or base prefix, '_' for an underscore,
// '^' for the start and '!' for anything else. So 0x_1f passes, while 0x1__f fails at the second
// underscore and 0x1_ at the end.
bool Underscoreok(std::string_view s) {
  // Go's underscoreOK: underscores only between digits (or after the base prefix), and only when a
  // base prefix is present.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// The prefix picks the base, and a bare leading 0 means octal: 010 gives 8, while 08 fails because
// 8 is not an octal digit. A lone 0x is too short for the hex branch, falls into the octal one and
// fails on the x.
Result<int64_t> ParseIntBase0(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Fail(errParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(errParse);
  }
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (s.size() > 1) {
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return Fail(errParse);
    }
    if (d >= base) return Fail(errParse);
    // Tests n * base + d against the maximum without computing it, as the product could wrap. The
    // loop goes on after an overflow so that a bad character later on still yields errParse rather
    // than errRange.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      n = std::numeric_limits<uint64_t>::max();
    } else if (!overflow) {
      n = n * base + d;
    }
  }
  if (underscores && !Underscoreok(s0)) return Fail(errParse);
  const uint64_t cutoff = uint64_t{1} << 63;
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return Fail(errRange);
  // A magnitude of 2^63 is valid only when negative, and it is returned directly because int64_t
  // cannot hold its positive form to negate.
  if (neg) return n == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(errParse);
}

// Defining a name again replaces the earlier flag.
void FlagSet::Define(Flag flag) {
  std::string name = flag.name;
  flags_[name] = std::move(flag);
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Define({std::move(name), std::move(usage), *target, false, [target](std::string_view v) {
            *target = std::string(v);
            return Ok();
          }});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Define({std::move(name), std::move(usage), *target ? "true" : "false", true,
          [target](std::string_view v) -> Status {
            auto b = ParseBoolWord(v);
            if (!b) return Fail(b.error());
            *target = *b;
            return Ok();
          }});
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  Define({std::move(name), std::move(usage), fmt::format("{}", *target), false,
          [target](std::string_view v) -> Status {
            auto n = ParseIntBase0(v);
            if (!n) return Fail(n.error());
            *target = *n;
            return Ok();
          }});
}

void FlagSet::Duration(std::string name, zelnor::Duration* target, std::string usage) {
  Define({std::move(name), std::move(usage), FormatDuration(*target), false,
          [target](std::string_view v) -> Status {
            auto d = ParseDuration(v);
            // Whatever error ParseDuration gives, the caller sees errParse.
            if (!d) return errParse;
            *target = *d;
            return Ok();
          }});
}

bool FlagSet::WasSet(std::string_view name) const { return set_.contains(name); }

std::vector<const FlagSet::Flag*> FlagSet::Flags() const {
  std::vector<const Flag*> out;
  for (const auto& [name, flag] : flags_) out.push_back(&flag);
  return out;
}

// Handles one flag and advances args past what it used. A lone "-" or a plain word stops parsing
// and stays in args, while "--" stops it and is dropped.
Status FlagSet::ParseOne(std::span<const std::string>& args, bool& stop) {
  stop = false;
  if (args.empty()) {
    stop = true;
    return Ok();
  }
  const std::string& s = args.front();
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return Ok();
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args = args.subspan(1);
      stop = true;
      return Ok();
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error::New("bad flag syntax: " + s);
  }
  // From here on the flag counts as used, even if it proves unknown or its value is bad. A syntax
  // error above leaves it in args.
  args = args.subspan(1);
  bool has_value = false;
  std::string_view value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return ErrHelp;
    return Error::New(fmt::format("flag provided but not defined: -{}", name));
  }
  const Flag& flag = it->second;
  // A boolean flag never takes the next argument: "-v false" sets v to true and leaves "false" as
  // the first plain argument. Turning it off needs "-v=false".
  if (flag.is_bool) {
    std::string_view v = has_value ? value : std::string_view("true");
    if (Status st = flag.set(v); !st) {
      return Errorf("invalid boolean value %q for -%s: %w", v, name, st.error());
    }
  } else {
    std::string next;
    if (!has_value && !args.empty()) {
      next = args.front();
      value = next;
      has_value = true;
      args = args.subspan(1);
    }
    if (!has_value) return Error::New(fmt::format("flag needs an argument: -{}", name));
    if (Status st = flag.set(value); !st) {
      return Errorf("invalid value %q for flag -%s: %w", value, name, st.error());
    }
  }
  // Reached only after the setter succeeds, so a rejected value does not count as set.
  set_[std::string(name)] = true;
  return Ok();
}

// Stops at the first error, but flags handled before it keep their new values. A second call
// forgets which flags were set without restoring their targets to the defaults.
Status FlagSet::Parse(std::span<const std::string> args) {
  set_.clear();
  Status result;
  for (;;) {
    bool stop = false;
    result = ParseOne(args, stop);
    if (!result || stop) break;
  }
  rest_.assign(args.begin(), args.end());
  return result;
}

}  // namespace zelnor
