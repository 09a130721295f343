#include "zelnor/common/env/env.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zelnor/base/strings.h"

namespace zelnor::common::env {

namespace {

bool ValidVariable(const std::string& key, const std::string& value) {
  if (key.empty()) return false;
  if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos) return false;
  return value.find('\0') == std::string::npos;
}

// The text of an errno value as Go's syscall package words it (lower-case first letter).
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexLetter(char c) { return Lower(c) >= 'a' && Lower(c) <= 'f'; }

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

// Whether s is, as a whole, "inf", "infinity" (either with a sign) or "nan", in any letter case.
bool IsSpecialFloat(std::string_view s) {
  if (s.empty()) return false;
  std::string_view rest = s;
  if (rest[0] == '+' || rest[0] == '-') {
    rest.remove_prefix(1);
  } else if (Lower(rest[0]) == 'n') {
    return rest.size() == 3 && CommonPrefixLenIgnoreCase(rest, "nan") == 3;
  }
  if (rest.empty() || Lower(rest[0]) != 'i') return false;
  size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
  return (n == 3 || n == 8) && rest.size() == n;
}

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether s as a whole is a floating-point literal in the syntax of the standard parser: an
// optional sign, decimal digits with an optional point and exponent, or 0x hex digits with a
// mandatory p exponent, underscores between digits.
bool IsFloatLiteral(std::string_view s) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
    exp_char = 'p';
  }
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw_digits = true;
      continue;
    }
    break;
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

// Parses an optional sign and base-10 digits into a magnitude; false on bad syntax or a magnitude
// above `limit`.
bool ParseDecimal(std::string_view s, bool allow_sign, bool* negative, uint64_t limit,
                  uint64_t* magnitude) {
  *negative = false;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    *negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *magnitude = v;
  return true;
}

bool ParseInt64(std::string_view s, int64_t* out) {
  bool negative = false;
  uint64_t magnitude = 0;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  if (!ParseDecimal(s, true, &negative, limit, &magnitude)) return false;
  if (!negative && magnitude == limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

// ---- environments
// -------------------------------------------------------------------------------------

const Environment& ProcessEnvironment() {
  static const Environment* environment =
      new Environment{[](const std::string& key) -> std::optional<std::string> {
                        const char* v = std::getenv(key.c_str());
                        if (v == nullptr) return std::nullopt;
                        return std::string(v);
                      },
                      [](const std::string& key, const std::string& value) {
                        if (!ValidVariable(key, value)) return false;
                        return ::setenv(key.c_str(), value.c_str(), 1) == 0;
                      }};
  return *environment;
}

Environment MapEnvironment(std::map<std::string, std::string>* vars) {
  return Environment{[vars](const std::string& key) -> std::optional<std::string> {
                       auto it = vars->find(key);
                       if (it == vars->end()) return std::nullopt;
                       return it->second;
                     },
                     [vars](const std::string& key, const std::string& value) {
                       if (!ValidVariable(key, value)) return false;
                       (*vars)[key] = value;
                       return true;
                     }};
}

// ---- tags
// ---------------------------------------------------------------------------------------------

namespace {

// A parsed tag whose pieces point into the tag's own text (what the loader walks, once per field).
struct TagView {
  std::string_view key;
  bool required = false;
  std::optional<std::string_view>
      default_value;  // nullopt: no default (an empty one counts as none)
};

bool IsTagSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Tags are ASCII as a rule; TrimSpace (which knows Unicode spaces) only for those that are not.
std::string_view TrimTagPiece(std::string_view piece) {
  size_t begin = 0;
  size_t end = piece.size();
  while (begin < end && IsTagSpace(piece[begin])) ++begin;
  while (end > begin && IsTagSpace(piece[end - 1])) --end;
  // A non-ASCII byte next to a trimmed end may start a Unicode space: the full trim decides.
  if ((begin < end && static_cast<unsigned char>(piece[begin]) >= 0x80) ||
      (end > begin && static_cast<unsigned char>(piece[end - 1]) >= 0x80)) {
    return TrimSpace(piece);
  }
  return piece.substr(begin, end - begin);
}

// One pass over the tag: every piece is cut at the next comma, and the default takes the rest.
TagView ParseTagView(std::string_view tag) {
  constexpr std::string_view kDefault = "default=";
  TagView out;
  size_t comma = tag.find(',');
  out.key = TrimTagPiece(tag.substr(0, comma));
  while (comma != std::string_view::npos) {
    const size_t begin = comma + 1;  // this piece and all that follows it
    comma = tag.find(',', begin);
    std::string_view piece =
        TrimTagPiece(tag.substr(begin, comma == std::string_view::npos ? comma : comma - begin));
    if (piece == "required") {
      out.required = true;
      continue;
    }
    if (piece.starts_with(kDefault)) {
      // The default runs to the end of the tag: later commas and words belong to it. The spaces
      // skipped before "default=" are the ASCII ones.
      size_t start = begin;
      while (start < tag.size() && IsTagSpace(tag[start])) ++start;
      std::string_view value = tag.substr(start);
      value.remove_prefix(kDefault.size());
      if (!value.empty()) out.default_value = value;
      break;
    }
  }
  return out;
}

// The process environment as name/value views, taken once per load and ordered by name length:
// every field's lookup is a binary search on the length, then a walk of the few names of that
// length, instead of a walk of the whole environment.
class EnvironSnapshot {
 public:
  EnvironSnapshot() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // getenv answers with the first entry of a name: a stable sort keeps that one first.
    std::stable_sort(vars_.begin(), vars_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
  }
  std::optional<std::string_view> Find(std::string_view key) const {
    auto it = std::partition_point(vars_.begin(), vars_.end(),
                                   [&](const auto& v) { return v.first.size() < key.size(); });
    for (; it != vars_.end() && it->first.size() == key.size(); ++it) {
      if (key.empty() || (it->first[0] == key[0] && it->first == key)) return it->second;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> vars_;
};

}  // namespace

EnvTag ParseEnvTag(std::string_view tag) {
  TagView view = ParseTagView(tag);
  EnvTag out;
  out.key = std::string(view.key);
  out.required = view.required;
  if (view.default_value) out.default_value = std::string(*view.default_value);
  return out;
}

// ---- conversion
// ---------------------------------------------------------------------------------------

std::string MetricsEnvironment() {
  const char* env = std::getenv("ENV");
  const std::string_view value = env != nullptr ? env : "";
  if (value.empty()) return "dev";
  if (value == "dev" || value == "beta" || value == "prod") return std::string(value);
  return "unknown";
}

namespace detail {

Status SetBool(bool& out, std::string_view value, std::string_view name) {
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
      value == "True") {
    out = true;
    return Ok();
  }
  if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
      value == "False") {
    out = false;
    return Ok();
  }
  return Errorf("invalid boolean value for field %s: %s", name, value);
}

Status SetSigned(int64_t& out, std::string_view value, std::string_view name) {
  int64_t v = 0;
  if (!ParseInt64(value, &v)) return Errorf("invalid integer value for field %s: %s", name, value);
  out = v;
  return Ok();
}

Status SetUnsigned(uint64_t& out, std::string_view value, std::string_view name) {
  bool negative = false;
  uint64_t v = 0;
  if (!ParseDecimal(value, false, &negative, std::numeric_limits<uint64_t>::max(), &v)) {
    return Errorf("invalid unsigned integer value for field %s: %s", name, value);
  }
  out = v;
  return Ok();
}

Status SetFloat(double& out, std::string_view value, std::string_view name) {
  if (IsSpecialFloat(value)) {
    bool negative = value[0] == '-';
    if (Lower(value[value[0] == '+' || negative ? 1 : 0]) == 'n') {
      out = std::numeric_limits<double>::quiet_NaN();
    } else {
      out = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    }
    return Ok();
  }
  if (!IsFloatLiteral(value)) return Errorf("invalid float value for field %s: %s", name, value);
  std::string digits;
  digits.reserve(value.size());
  for (char c : value) {
    if (c != '_') digits.push_back(c);
  }
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(digits.c_str(), &end, c_locale);
  // Underflow to zero is accepted; only a result too large for a double is refused.
  if (end != digits.c_str() + digits.size() || std::isinf(v)) {
    return Errorf("invalid float value for field %s: %s", name, value);
  }
  out = v;
  return Ok();
}

Status SetIntList(std::vector<int64_t>& out, std::string_view value, std::string_view name) {
  std::vector<int64_t> items;
  for (std::string_view part : Split(value, ",")) {
    std::string_view element = TrimSpace(part);
    if (element.empty()) continue;
    int64_t v = 0;
    if (!ParseInt64(element, &v)) {
      return Errorf("invalid integer value in slice for field %s: %s", name, element);
    }
    items.push_back(v);
  }
  out = std::move(items);
  return Ok();
}

void SetStringList(std::vector<std::string>& out, std::string_view value) {
  std::vector<std::string> items;
  for (std::string_view part : Split(value, ",")) items.emplace_back(TrimSpace(part));
  out = std::move(items);
}

Error UnsupportedSlice(std::string_view name) {
  return Errorf("unsupported slice type for field %s", name);
}

Error UnsupportedType(std::string_view kind, std::string_view name) {
  return Errorf("unsupported field type %s for field %s", kind, name);
}

Status Load(std::span<const EnvField> fields, void* record, const Environment& environment) {
  // The process environment is read through a snapshot of its own, without copying any value;
  // other environments through their lookup.
  std::optional<EnvironSnapshot> process;
  if (&environment == &ProcessEnvironment()) process.emplace();
  std::optional<std::string> looked_up;  // owns a value from another environment's lookup
  for (const EnvField& field : fields) {
    if (field.tag.empty()) continue;
    TagView tag = ParseTagView(field.tag);
    std::optional<std::string_view> value;
    if (process) {
      value = process->Find(tag.key);
    } else if ((looked_up = environment.lookup(std::string(tag.key)))) {
      value = *looked_up;
    }
    if (!value) {
      if (tag.default_value) {
        value = tag.default_value;
      } else if (tag.required) {
        return Errorf("required environment variable %s is not set", tag.key);
      } else {
        continue;
      }
    }
    if (Status s = field.set(record, field, *value); !s) {
      return Errorf("failed to set field %s: %w", field.name, s.error());
    }
  }
  return Ok();
}

}  // namespace detail

// ---- environment files
// --------------------------------------------------------------------------------

namespace {

// The longest line (terminator excluded, a CR before it included) that the line reader accepts.
constexpr size_t kMaxLineBytes = 65535;

Status ApplyLine(std::string_view raw, int number, const Environment& environment) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() == '#') return Ok();
  CutResult cut = Cut(line, "=");
  if (!cut.found) return Errorf("invalid format at line %d: %s", number, line);
  std::string key(TrimSpace(cut.before));
  std::string_view value = TrimSpace(cut.after);
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    value = value.substr(1, value.size() - 2);
  }
  // A variable that cannot be set (an empty key) is skipped.
  (void)environment.set(key, std::string(value));
  return Ok();
}

}  // namespace

Status LoadEnvFromFile(std::string_view path, const Environment& environment) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string pending;  // the current line's bytes read so far
  int number = 0;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read %s: %s", path, ErrnoText(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view piece = lf == std::string_view::npos ? chunk : chunk.substr(0, lf);
      if (pending.size() + piece.size() > kMaxLineBytes) {
        return Error::New("bufio.Scanner: token too long");
      }
      pending.append(piece);
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (Status s = ApplyLine(pending, ++number, environment); !s) return Fail(s.error());
      pending.clear();
    }
  }
  if (!pending.empty()) {
    if (Status s = ApplyLine(pending, ++number, environment); !s) return Fail(s.error());
  }
  return Ok();
}

}  // namespace zelnor::common::env
