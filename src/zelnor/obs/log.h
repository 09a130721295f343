// Loggers: levelled entries with ordered key/value fields, written as one line each to a sink.
//
// Two line formats:
//   text  "2006/01/02 15:04:05 INFO message key=value other=\"two words\""
//         The time at the clock's UTC offset (local time by default), the level in capitals, the
//         message with line breaks written as \n and \r, then the fields in order. A value (or key)
//         made only of ASCII letters, digits and - . _ / @ ^ + : is written bare, anything else
//         (the empty text included) as a Go-quoted string. Numbers and booleans are bare; a null
//         value is <nil>.
//   JSON  {"timestamp":"2006-01-02T15:04:05.000Z","level":"info","message":"...","key":"value"}
//         The time in RFC 3339 with exactly three digits of milliseconds, then Z or the offset; the
//         level in lower case ("debug", "info", "warning", "error"); then the fields in order. A
//         field named timestamp, level or message is written as "fields.<name>".
// In both, a field whose key names a credential (token, secret, password, authorization, api key,
// cookie, credential, private or access key, in any case and with any separators) or whose text
// value has the shape of one (a bearer or basic authorization value, a signed web token) is left
// out, and a key repeated in the fields keeps its first position and last value.
//
// Writing never fails the caller: sink errors and exceptions inside a logger are swallowed.
//
// The process-wide logger (GlobalLogger) starts as the default logger: text lines on standard error
// at Info and above. The context functions keep fields in a Context so that later entries carry
// them:
//
//   Context c = InjectLoggerFields(ctx, {{"log_id", id}, {"user_id", uid}});
//   WithContext(c).Warnf("cannot canonicalize workspace_id=%s err=%v", ws, err);
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"

namespace zelnor::obs {

enum class Level : uint8_t { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warning", "error".
std::string_view LevelName(Level level);

// A field value: null, boolean, signed or unsigned integer, floating-point number or text.
class FieldValue {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

  FieldValue() = default;                                     // null
  FieldValue(std::nullptr_t) {}                               // NOLINT
  FieldValue(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  FieldValue(std::string s) : v_(std::move(s)) {}             // NOLINT
  FieldValue(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  FieldValue(bool b) : v_(b) {}                               // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  FieldValue(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  FieldValue(I i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT
  template <class F>
    requires std::is_floating_point_v<F>
  FieldValue(F f) : v_(static_cast<double>(f)) {}  // NOLINT
  // An error's text; a nil error is null.
  FieldValue(const Error& e) {  // NOLINT
    if (e) v_ = e.Text();
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  // The text of a text value, else nullptr.
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Storage& storage() const { return v_; }

  // The value as the text logger writes it before quoting: text as is, numbers in Go's %v form,
  // true/false, and <nil> for null.
  std::string ToString() const;

  friend bool operator==(const FieldValue& a, const FieldValue& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

struct Field {
  std::string key;
  FieldValue value;

  friend bool operator==(const Field& a, const Field& b) = default;
};

// Ordered fields. A key that appears twice is written once, at its first position with its last
// value.
using Fields = std::vector<Field>;

// Adds `from` to `into`: a key already present takes the new value in place, a new key is appended.
void MergeFields(Fields& into, const Fields& from);

// True when a field with this key is never written (the key names a credential).
bool IsCredentialKey(std::string_view key);
// True when a text value has the shape of a credential: an authorization value ("Bearer x", "Basic
// x", in any case, also inside a longer text) or a signed web token (three dot-separated base64url
// parts, the first beginning with "eyJ").
bool IsCredentialValue(std::string_view value);

// CR LF and a lone LF each become the two characters \n, a lone CR becomes \r.
std::string ReplaceNewlines(std::string_view s);

// Where lines go. Each call receives one whole line ending in "\n". An error, or an exception, is
// swallowed by the logger.
using Sink = std::function<Status(std::string_view line)>;
// Writes each line to `file` with one fwrite and flushes; a short write or stream error is an
// Error. The file is not closed.
Sink FileSink(std::FILE* file);

// The line of one entry (without the credential filtering, which the logger does first).
std::string FormatTextLine(const Time& time, Level level, std::string_view message,
                           const Fields& fields);
std::string FormatJSONLine(const Time& time, Level level, std::string_view message,
                           const Fields& fields);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes one entry when `level` is enabled.
  virtual void Write(Level level, std::string_view message, const Fields& fields) noexcept = 0;
};

enum class LineFormat : uint8_t { kText, kJSON };

// A logger writing lines of one format to a sink, at a settable minimum level. Thread-safe: each
// line reaches the sink whole, one at a time.
class StreamLogger final : public Logger {
 public:
  // A null clock reads SystemClock().
  StreamLogger(LineFormat format, Sink sink, Level level = Level::kInfo, Clock clock = nullptr);

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }

  bool Enabled(Level level) const override { return level >= GetLevel(); }
  void Write(Level level, std::string_view message, const Fields& fields) noexcept override;

 private:
  const LineFormat format_;
  const Sink sink_;
  const Clock clock_;
  std::atomic<Level> level_;
  std::mutex write_mu_;
};

std::shared_ptr<StreamLogger> NewTextLogger(Sink sink, Level level = Level::kInfo,
                                            Clock clock = nullptr);
std::shared_ptr<StreamLogger> NewJSONLogger(Sink sink, Level level = Level::kInfo,
                                            Clock clock = nullptr);

// The logging facility's default logger: text on standard error, Info and above. Made once.
std::shared_ptr<Logger> DefaultLogger();

// The process-wide logger, initially DefaultLogger(). Setting null restores the default.
std::shared_ptr<Logger> GlobalLogger();
void SetGlobalLogger(std::shared_ptr<Logger> logger);

// A pending entry: a logger and fields; a level and a message write it.
class Entry {
 public:
  // A null logger writes nothing.
  explicit Entry(std::shared_ptr<Logger> logger, Fields fields = {});

  Entry WithField(std::string key, FieldValue value) const;
  Entry WithFields(const Fields& fields) const;
  const Fields& fields() const { return fields_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }

  void Log(Level level, std::string_view message) const noexcept;
  void Debug(std::string_view message) const noexcept { Log(Level::kDebug, message); }
  void Info(std::string_view message) const noexcept { Log(Level::kInfo, message); }
  void Warn(std::string_view message) const noexcept { Log(Level::kWarn, message); }
  void Error(std::string_view message) const noexcept { Log(Level::kError, message); }

  // The message formatted with Go's verbs (zelnor::Sprintf), only when the level is enabled.
  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... args) const noexcept {
    if (logger_ == nullptr || !logger_->Enabled(level)) return;
    try {
      logger_->Write(level, Sprintf(format, args...), fields_);
    } catch (...) {  // formatting ran out of memory: drop the line
    }
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const noexcept {
    Logf(Level::kDebug, format, args...);
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) const noexcept {
    Logf(Level::kInfo, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const noexcept {
    Logf(Level::kWarn, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const noexcept {
    Logf(Level::kError, format, args...);
  }

 private:
  std::shared_ptr<Logger> logger_;
  Fields fields_;
};

// ---- fields carried by a context
// ---------------------------------------------------------------------

// A child of ctx whose log fields are ctx's merged with `fields` (a key in `fields` replaces the
// parent's value); ctx itself when `fields` is empty. The parent's fields are never changed.
Context InjectLoggerFields(const Context& ctx, const Fields& fields);
// A copy of the context's log fields; empty when it holds none.
Fields ExtractLoggerFields(const Context& ctx);
// The value stored under key, or nullopt.
std::optional<FieldValue> ExtractLoggerField(const Context& ctx, std::string_view key);
// The text stored under key; nullopt when the key is absent or its value is not text.
std::optional<std::string> ExtractLoggerFieldString(const Context& ctx, std::string_view key);

// An entry of the process-wide logger carrying the context's log fields.
Entry WithContext(const Context& ctx);
// An entry of the process-wide logger carrying `fields`.
Entry WithFields(const Fields& fields);

}  // namespace zelnor::obs
