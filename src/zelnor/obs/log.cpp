/*
 * Turns log calls into single text or JSON lines and hands them to a sink, leaving out fields that
 * look like credentials. An Entry pairs a logger with fields; its Log passes both to the logger's
 * Write, where StreamLogger checks the level, filters the fields, formats the line and calls the
 * sink under a mutex. WithContext and WithFields start an Entry from the global logger, which sits
 * in one mutex-guarded slot and falls back to a logger on stderr. Context fields are copied and
 * merged on each injection, so a parent context keeps its own.
 */
#include "zelnor/obs/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"

namespace zelnor::obs {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warning";
    case Level::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

namespace {

// Used by the text format; apart from case it differs from LevelName in kWarn, which is "WARN"
// here and "warning" in JSON.
std::string_view TextLevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "UNKNOWN";
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Plain range checks do not depend on the locale and accept negative char values, for which
// std::isalnum is undefined.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBase64URL(char c) { return IsAlnum(c) || c == '-' || c == '_'; }

}  // namespace

std::string FieldValue::ToString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return Sprintf("%v", d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v_);
}

// Merging {a=3, c=4} into {a=1, b=2} gives {a=3, b=2, c=4}. Since the search covers what was just
// appended, keys repeated within from are folded too. The cost grows with the product of both
// sizes, so the lists should stay short.
void MergeFields(Fields& into, const Fields& from) {
  for (const Field& f : from) {
    bool replaced = false;
    for (Field& existing : into) {
      if (existing.key == f.key) {
        existing.value = f.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) into.push_back(f);
  }
}

// The key is compared with its letters and digits only, in lower case, so "api_key", "API-Key",
// "apiKey" and "x-api-key" all read as "apikey". The check is deliberately broad: losing a field is
// better than writing a credential.
bool IsCredentialKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (IsAlnum(c)) folded.push_back(AsciiLower(c));
  }
  // Entries must be lower-case letters and digits, because folded holds nothing else. They match
  // anywhere in the key, so "max_tokens", folded to "maxtokens", is caught by "token".
  static constexpr std::string_view kWords[] = {
      "token",  "secret", "password",   "passwd",     "authorization",
      "apikey", "cookie", "credential", "privatekey", "accesskey",
  };
  for (std::string_view w : kWords) {
    if (folded.find(w) != std::string::npos) return true;
  }
  return false;
}

bool IsCredentialValue(std::string_view value) {
  // An authorization header value, alone or inside a longer text: the scheme as a word of its own,
  // followed by something other than a blank.
  for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
    // The strict bound leaves at least one character after the scheme, so value[at + j] below
    // stays in range. "bearer " alone, 7 characters, never enters the loop.
    for (size_t at = 0; at + scheme.size() < value.size(); ++at) {
      // A letter or digit in front means the scheme is just the tail of a longer word, as in
      // "forbearer x".
      if (at > 0 && IsAlnum(value[at - 1])) continue;
      size_t j = 0;
      while (j < scheme.size() && AsciiLower(value[at + j]) == scheme[j]) ++j;
      if (j == scheme.size() && value[at + j] != ' ') return true;
    }
  }
  // A signed web token: header.payload.signature, base64url, the header a JSON object ("eyJ").
  for (size_t start = 0; start < value.size();) {
    size_t end = start;
    while (end < value.size() && (IsBase64URL(value[end]) || value[end] == '.')) ++end;
    std::string_view word = value.substr(start, end - start);
    if (word.starts_with("eyJ")) {
      size_t d1 = word.find('.');
      size_t d2 = d1 == std::string_view::npos ? d1 : word.find('.', d1 + 1);
      // Requires exactly two dots and three parts that are not empty: "eyJa.b.c" matches with d1 =
      // 4 and d2 = 6, while "eyJa..c" and "eyJa.b.c.d" do not.
      if (d2 != std::string_view::npos && d1 > 0 && d2 > d1 + 1 && d2 + 1 < word.size() &&
          word.find('.', d2 + 1) == std::string_view::npos) {
        return true;
      }
    }
    // An empty run means the character at start cannot belong to a token; without the extra step
    // the loop would stay on it forever.
    start = end == start ? end + 1 : end;
  }
  return false;
}

std::string ReplaceNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A CR LF pair is one line break and gives one \n escape; only a CR on its own becomes \r.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The sink borrows the file and never closes it, so the file must stay open as long as the sink is
// in use. A null file gives an error for each line instead of a crash.
Sink FileSink(std::FILE* file) {
  return [file](std::string_view line) -> Status {
    if (file == nullptr) return Error::New("log sink: no file");
    size_t n = std::fwrite(line.data(), 1, line.size(), file);
    // Flushing after each line passes it to the system at once, so it is not lost in the buffer if
    // the process dies.
    if (n != line.size() || std::fflush(file) != 0 || std::ferror(file)) {
      // The error flag of a stream stays set until cleared; left alone, ferror would fail every
      // later line, even after the file works again.
      std::clearerr(file);
      return Error::New("log sink: write failed");
    }
    return Ok();
  };
}

namespace {

bool BareText(std::string_view s) {
  // An empty string has to be quoted, so that it shows as key="" and not as a bare key= with
  // nothing behind it.
  if (s.empty()) return false;
  for (char c : s) {
    if (!(IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
          c == '+' || c == ':')) {
      return false;
    }
  }
  return true;
}

void AppendTextToken(std::string& out, std::string_view s) {
  if (BareText(s)) {
    out += s;
  } else {
    out += Quote(s);
  }
}

// Whole seconds and no zone, unlike the JSON line, which carries an RFC 3339 time with
// milliseconds.
void AppendTimeText(std::string& out, const Time& t) {
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", t.Year(),
                 t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second());
}

void AppendJSONValue(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { json::AppendInt(out, i); }
    void operator()(uint64_t u) const { json::AppendUint(out, u); }
    void operator()(double d) const {
      // JSON has no numbers for NaN and the infinities, so they are written as strings to keep the
      // line parseable.
      if (std::isnan(d)) {
        out += "\"NaN\"";
      } else if (std::isinf(d)) {
        out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
      } else if (auto text = json::FormatDouble(d)) {
        out += *text;
      } else {
        out += "null";
      }
    }
    void operator()(const std::string& s) const { json::AppendString(out, s); }
  };
  std::visit(Visitor{out}, value.storage());
}

// The fields that are written: duplicates folded (first position, last value), credentials dropped.
Fields WritableFields(const Fields& fields) {
  Fields merged;
  merged.reserve(fields.size());
  // Merging comes before the checks, so only the value that would be written is judged: after
  // note="bearer x" and then note="off", the field stays with "off".
  MergeFields(merged, fields);
  Fields out;
  out.reserve(merged.size());
  for (Field& f : merged) {
    if (IsCredentialKey(f.key)) continue;
    if (const std::string* s = f.value.AsString(); s != nullptr && IsCredentialValue(*s)) continue;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Writes every field it is given; dropping credentials and folding duplicates must be done before,
// as Write does through WritableFields.
std::string FormatTextLine(const Time& time, Level level, std::string_view message,
                           const Fields& fields) {
  std::string out;
  out.reserve(64 + message.size() + fields.size() * 24);
  AppendTimeText(out, time);
  out.push_back(' ');
  out += TextLevelName(level);
  out.push_back(' ');
  out += ReplaceNewlines(message);
  for (const Field& f : fields) {
    out.push_back(' ');
    AppendTextToken(out, f.key);
    out.push_back('=');
    if (f.value.IsString()) {
      AppendTextToken(out, *f.value.AsString());
    } else {
      // Numbers, booleans and <nil> contain nothing that needs quoting. The type is not visible in
      // the text line: the string "42" and the number 42 look the same.
      out += f.value.ToString();
    }
  }
  out.push_back('\n');
  return out;
}

std::string FormatJSONLine(const Time& time, Level level, std::string_view message,
                           const Fields& fields) {
  std::string out;
  out.reserve(96 + message.size() + fields.size() * 32);
  out += "{\"timestamp\":";
  json::AppendString(out, time.FormatRFC3339Millis());
  out += ",\"level\":";
  json::AppendString(out, LevelName(level));
  out += ",\"message\":";
  json::AppendString(out, message);
  for (const Field& f : fields) {
    out.push_back(',');
    // These three names are already taken in the object, so a field called "level" is written as
    // "fields.level" and no name appears twice.
    if (f.key == "timestamp" || f.key == "level" || f.key == "message") {
      json::AppendString(out, "fields." + f.key);
    } else {
      json::AppendString(out, f.key);
    }
    out.push_back(':');
    AppendJSONValue(out, f.value);
  }
  out += "}\n";
  return out;
}

// ---- StreamLogger
// -----------------------------------------------------------------------------------

StreamLogger::StreamLogger(LineFormat format, Sink sink, Level level, Clock clock)
    : format_(format),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : SystemClock()),
      level_(level) {}

void StreamLogger::Write(Level level, std::string_view message, const Fields& fields) noexcept {
  // Tested first, so a line that will not be written costs no copying or formatting.
  if (!Enabled(level) || !sink_) return;
  const int saved_errno = errno;  // a failed write must not leak into the caller's error state
  // The method is noexcept, so an exception escaping from the clock, the formatting or the sink
  // would end the program; the line is dropped instead.
  try {
    Fields writable = WritableFields(fields);
    // Runs outside the lock, so the clock must bear concurrent calls, and lines of different
    // threads may reach the sink slightly out of time order.
    Time now = clock_();
    std::string line = format_ == LineFormat::kJSON ? FormatJSONLine(now, level, message, writable)
                                                    : FormatTextLine(now, level, message, writable);
    // Held only for the sink call, so that lines do not mix. The mutex is not recursive: a sink
    // must not log through this same logger.
    std::lock_guard<std::mutex> lock(write_mu_);
    (void)sink_(line);  // a failing sink loses the line; the caller's work goes on
  } catch (...) {
  }
  errno = saved_errno;
}

std::shared_ptr<StreamLogger> NewTextLogger(Sink sink, Level level, Clock clock) {
  return std::make_shared<StreamLogger>(LineFormat::kText, std::move(sink), level,
                                        std::move(clock));
}

std::shared_ptr<StreamLogger> NewJSONLogger(Sink sink, Level level, Clock clock) {
  return std::make_shared<StreamLogger>(LineFormat::kJSON, std::move(sink), level,
                                        std::move(clock));
}

std::shared_ptr<Logger> DefaultLogger() {
  // Allocated once and never freed, so destructors of static objects can still log during program
  // exit.
  static const std::shared_ptr<Logger>* logger =
      new std::shared_ptr<Logger>(NewTextLogger(FileSink(stderr), Level::kInfo));
  return *logger;
}

namespace {

struct GlobalSlot {
  std::mutex mu;
  std::shared_ptr<Logger> logger;
};

GlobalSlot& Global() {
  // Never destroyed, for the same reason as the default logger.
  static GlobalSlot* slot = new GlobalSlot();
  return *slot;
}

}  // namespace

std::shared_ptr<Logger> GlobalLogger() {
  GlobalSlot& g = Global();
  {
    // The lock ends with this block, before the default logger is fetched. The returned shared
    // pointer keeps the logger alive for the caller even if SetGlobalLogger replaces it meanwhile.
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.logger) return g.logger;
  }
  return DefaultLogger();
}

// A null logger brings the default back. If the old logger's last reference goes here, its
// destructor runs with the mutex held and must not ask for the global logger.
void SetGlobalLogger(std::shared_ptr<Logger> logger) {
  GlobalSlot& g = Global();
  std::lock_guard<std::mutex> lock(g.mu);
  g.logger = std::move(logger);
}

// ---- Entry
// ------------------------------------------------------------------------------------------

Entry::Entry(std::shared_ptr<Logger> logger, Fields fields)
    : logger_(std::move(logger)), fields_(std::move(fields)) {}

Entry Entry::WithField(std::string key, FieldValue value) const {
  // Works on a copy, so one entry can serve as the base of several others without their fields
  // mixing.
  Fields more = fields_;
  MergeFields(more, {Field{std::move(key), std::move(value)}});
  return Entry(logger_, std::move(more));
}

Entry Entry::WithFields(const Fields& fields) const {
  Fields more = fields_;
  MergeFields(more, fields);
  return Entry(logger_, std::move(more));
}

void Entry::Log(Level level, std::string_view message) const noexcept {
  // An entry without a logger drops the message silently. The fields go on unfiltered;
  // StreamLogger::Write does the dropping.
  if (logger_ != nullptr) logger_->Write(level, message, fields_);
}

// ---- context fields
// ---------------------------------------------------------------------------------

namespace {

// The fields a context carries. Never changed once stored: adding fields stores a new one.
struct LoggerFields {
  Fields fields;
};

const ContextKey<LoggerFields> kLoggerFieldsKey;

}  // namespace

Context InjectLoggerFields(const Context& ctx, const Fields& fields) {
  // With nothing to add, the same context goes back and no new value is stored.
  if (fields.empty()) return ctx;
  LoggerFields merged;
  // Starts from a copy of the parent's fields: with {a=1} there, injecting {a=2, b=3} gives the
  // new context {a=2, b=3}, while the parent still reads {a=1}.
  if (const LoggerFields* parent = ctx.Value(kLoggerFieldsKey)) merged.fields = parent->fields;
  MergeFields(merged.fields, fields);
  return WithValue(ctx, kLoggerFieldsKey, std::move(merged));
}

Fields ExtractLoggerFields(const Context& ctx) {
  if (const LoggerFields* f = ctx.Value(kLoggerFieldsKey)) return f->fields;
  return {};
}

// No value means the key is absent; a field that holds nil still comes back as a FieldValue. The
// first match is the only one, because injection folds repeated keys.
std::optional<FieldValue> ExtractLoggerField(const Context& ctx, std::string_view key) {
  const LoggerFields* f = ctx.Value(kLoggerFieldsKey);
  if (f == nullptr) return std::nullopt;
  for (const Field& field : f->fields) {
    if (field.key == key) return field.value;
  }
  return std::nullopt;
}

std::optional<std::string> ExtractLoggerFieldString(const Context& ctx, std::string_view key) {
  std::optional<FieldValue> v = ExtractLoggerField(ctx, key);
  // Nothing is converted: a field holding the integer 42 gives no value here, just like a missing
  // one.
  if (!v || !v->IsString()) return std::nullopt;
  return *v->AsString();
}

// The global logger is looked up now, and the entry keeps it even if another is set later.
Entry WithContext(const Context& ctx) { return Entry(GlobalLogger(), ExtractLoggerFields(ctx)); }

Entry WithFields(const Fields& fields) {
  Fields copy;
  // Merging into an empty list folds keys repeated in the argument, which the Entry constructor
  // does not do.
  MergeFields(copy, fields);
  return Entry(GlobalLogger(), std::move(copy));
}

}  // namespace zelnor::obs
