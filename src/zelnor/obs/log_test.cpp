#include "zelnor/obs/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::obs {
namespace {

// Collects lines written by a logger.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;

  Sink sink() {
    return [this](std::string_view line) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      return Ok();
    };
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

Clock FixedClock(Time t) {
  return [t] { return t; };
}

const Time kLeapDay = Time::Date(2024, 2, 29, 23, 59, 59, 123'456'789, 0);

// Restores the process-wide logger when a test ends.
class GlobalLoggerGuard {
 public:
  explicit GlobalLoggerGuard(std::shared_ptr<Logger> logger) { SetGlobalLogger(std::move(logger)); }
  ~GlobalLoggerGuard() { SetGlobalLogger(nullptr); }
};

// ---- JSON lines
// -----------------------------------------------------------------------------------

TEST(JSONLogger, LineBytes) {
  Capture cap;
  auto logger = NewJSONLogger(cap.sink(), Level::kInfo, FixedClock(kLeapDay));
  logger->Write(Level::kWarn, "disk <full> & \"hot\"\nnext",
                {{"user_id", int64_t{42}},
                 {"ratio", 0.5},
                 {"ok", true},
                 {"missing", nullptr},
                 {"big", std::numeric_limits<uint64_t>::max()},
                 {"name", "x y"},
                 {"err", Error::New("boom")},
                 {"level", "shadow"},
                 {"user_id", int64_t{43}}});
  EXPECT_EQ(cap.All(),
            "{\"timestamp\":\"2024-02-29T23:59:59.123Z\",\"level\":\"warning\","
            "\"message\":\"disk \\u003cfull\\u003e \\u0026 \\\"hot\\\"\\nnext\","
            "\"user_id\":43,\"ratio\":0.5,\"ok\":true,\"missing\":null,"
            "\"big\":18446744073709551615,\"name\":\"x y\",\"err\":\"boom\","
            "\"fields.level\":\"shadow\"}\n");
}

TEST(JSONLogger, TimestampsAndLevels) {
  struct Case {
    Time time;
    Level level;
    const char* prefix;
  };
  const Case cases[] = {
      {Time::Date(2024, 1, 2, 3, 4, 5, 7'000'000, -(5 * 3600 + 30 * 60)), Level::kError,
       "{\"timestamp\":\"2024-01-02T03:04:05.007-05:30\",\"level\":\"error\""},
      {Time::Date(1999, 12, 31, 23, 59, 59, 999'999'999, 3600), Level::kInfo,
       "{\"timestamp\":\"1999-12-31T23:59:59.999+01:00\",\"level\":\"info\""},
      {Time::FromUnix(0, 0), Level::kDebug,
       "{\"timestamp\":\"1970-01-01T00:00:00.000Z\",\"level\":\"debug\""},
  };
  for (const Case& c : cases) {
    Capture cap;
    auto logger = NewJSONLogger(cap.sink(), Level::kDebug, FixedClock(c.time));
    logger->Write(c.level, "m", {});
    EXPECT_EQ(cap.All(), std::string(c.prefix) + ",\"message\":\"m\"}\n");
  }
}

TEST(JSONLogger, NumbersOutsideJSON) {
  Capture cap;
  auto logger = NewJSONLogger(cap.sink(), Level::kInfo, FixedClock(kLeapDay));
  logger->Write(Level::kInfo, "m",
                {{"nan", std::nan("")},
                 {"inf", std::numeric_limits<double>::infinity()},
                 {"big", 1e21},
                 {"small", 1e-7},
                 {"neg", int64_t{-5}}});
  EXPECT_EQ(cap.All(),
            "{\"timestamp\":\"2024-02-29T23:59:59.123Z\",\"level\":\"info\",\"message\":\"m\","
            "\"nan\":\"NaN\",\"inf\":\"+Inf\",\"big\":1e+21,\"small\":1e-7,\"neg\":-5}\n");
}

// ---- text lines
// -----------------------------------------------------------------------------------

TEST(TextLogger, LineBytes) {
  Capture cap;
  auto logger = NewTextLogger(cap.sink(), Level::kInfo, FixedClock(kLeapDay.In(2 * 3600)));
  logger->Write(Level::kInfo, "line one\r\nline two\rthree\n",
                {{"workspace_id", "ws_1:a/b@c"},
                 {"empty", ""},
                 {"spaced", "two words"},
                 {"quote", "say \"hi\"\n"},
                 {"count", 3},
                 {"ratio", 2.5},
                 {"flag", false},
                 {"none", nullptr},
                 {"odd key", "v"}});
  EXPECT_EQ(cap.All(),
            "2024/03/01 01:59:59 INFO line one\\nline two\\rthree\\n workspace_id=ws_1:a/b@c "
            "empty=\"\" spaced=\"two words\" quote=\"say \\\"hi\\\"\\n\" count=3 ratio=2.5 "
            "flag=false none=<nil> \"odd key\"=v\n");
}

TEST(TextLogger, LevelsAndFiltering) {
  Capture cap;
  auto logger = NewTextLogger(cap.sink(), Level::kInfo, FixedClock(kLeapDay));
  Entry e(logger);
  e.Debug("hidden");
  e.Info("i");
  e.Warn("w");
  e.Error("e");
  EXPECT_EQ(cap.All(),
            "2024/02/29 23:59:59 INFO i\n2024/02/29 23:59:59 WARN w\n"
            "2024/02/29 23:59:59 ERROR e\n");
  cap.lines.clear();
  logger->SetLevel(Level::kError);
  EXPECT_FALSE(logger->Enabled(Level::kWarn));
  e.Warn("w");
  logger->SetLevel(Level::kDebug);
  e.Debug("d");
  EXPECT_EQ(cap.All(), "2024/02/29 23:59:59 DEBUG d\n");
}

TEST(TextLogger, FormattedMessagesUseGoVerbs) {
  Capture cap;
  auto logger = NewTextLogger(cap.sink(), Level::kInfo, FixedClock(kLeapDay));
  Entry(logger, {{"k", "v"}})
      .Warnf(
          "[WorkspaceAdmission] cannot canonicalize delegation workspace workspace_id=%s "
          "auth_origin=%q err=%v",
          "ws1", "personal_key", Error());
  Entry(logger).Debugf("not written %d", 1);
  EXPECT_EQ(cap.All(),
            "2024/02/29 23:59:59 WARN [WorkspaceAdmission] cannot canonicalize delegation "
            "workspace workspace_id=ws1 auth_origin=\"personal_key\" err=<nil> k=v\n");
}

// ---- redaction
// ------------------------------------------------------------------------------------

TEST(Redaction, CredentialKeys) {
  const char* dropped[] = {
      "token",     "Token",         "refresh_token", "accessToken", "client_secret", "PASSWORD",
      "db_passwd", "Authorization", "api_key",       "API-Key",     "apiKey",        "x-api-key",
      "Cookie",    "set-cookie",    "credentials",   "private_key", "OssAccessKeyID"};
  for (const char* key : dropped) EXPECT_TRUE(IsCredentialKey(key)) << key;
  const char* kept[] = {"key_id", "auth_origin", "user_id",  "workspace_id",
                        "log_id", "apikind",     "keyboard", "message"};
  for (const char* key : kept) EXPECT_FALSE(IsCredentialKey(key)) << key;
}

TEST(Redaction, CredentialValues) {
  const char* dropped[] = {
      "Bearer abc.def",
      "bearer xyz",
      "BEARER xyz",
      "Basic dXNlcjpwYXNz",
      "header was Authorization: Bearer abc",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
      "token=eyJhbGci.eyJzdWIi.sig-_x in text",
  };
  for (const char* v : dropped) EXPECT_TRUE(IsCredentialValue(v)) << v;
  const char* kept[] = {
      "1.2.3",
      "a.b.c",
      "Bearer",
      "bearer ",
      "no bearers here",
      "Bearer  spaced",
      "eyJhbGci.eyJzdWIi",
      "eyJ.a.b.c",
      "ws_123",
      "",
      "subearer x",
  };
  for (const char* v : kept) EXPECT_FALSE(IsCredentialValue(v)) << v;
}

TEST(Redaction, LoggersDropCredentialFields) {
  for (LineFormat format : {LineFormat::kJSON, LineFormat::kText}) {
    Capture cap;
    StreamLogger logger(format, cap.sink(), Level::kInfo, FixedClock(kLeapDay));
    logger.Write(Level::kInfo, "m",
                 {{"Authorization", "anything"},
                  {"user_id", 7},
                  {"header", "Bearer s3cr3t"},
                  {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig"},
                  {"api_token", 123},
                  {"log_id", "abc"}});
    std::string out = cap.All();
    EXPECT_EQ(out, format == LineFormat::kJSON
                       ? "{\"timestamp\":\"2024-02-29T23:59:59.123Z\",\"level\":\"info\","
                         "\"message\":\"m\",\"user_id\":7,\"log_id\":\"abc\"}\n"
                       : "2024/02/29 23:59:59 INFO m user_id=7 log_id=abc\n");
  }
}

// ---- failures
// -------------------------------------------------------------------------------------

TEST(Sinks, FailuresAreSwallowed) {
  int calls = 0;
  auto failing = NewJSONLogger(
      [&](std::string_view) -> Status {
        ++calls;
        return Error::New("disk full");
      },
      Level::kInfo, FixedClock(kLeapDay));
  auto throwing = NewTextLogger(
      [&](std::string_view) -> Status {
        ++calls;
        throw std::runtime_error("boom");
      },
      Level::kInfo, FixedClock(kLeapDay));
  auto bad_clock = NewTextLogger([&](std::string_view) -> Status { return Ok(); }, Level::kInfo,
                                 []() -> Time { throw std::runtime_error("no time"); });
  failing->Write(Level::kInfo, "a", {});
  failing->Write(Level::kError, "b", {});
  throwing->Write(Level::kInfo, "c", {{"k", "v"}});
  bad_clock->Write(Level::kInfo, "d", {});
  Entry(throwing).Errorf("%s", "e");
  EXPECT_EQ(calls, 4);
}

TEST(Sinks, FileSink) {
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  Sink sink = FileSink(tmp);
  ZELNOR_EXPECT_OK(sink("one\n"));
  ZELNOR_EXPECT_OK(sink("two\n"));
  std::rewind(tmp);
  char buf[32] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, tmp);
  EXPECT_EQ(std::string(buf, n), "one\ntwo\n");
  std::fclose(tmp);

  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  Status s = FileSink(read_only)("x\n");
  EXPECT_FALSE(s.ok());
  // A logger on that file simply loses the line, and leaves errno as it was.
  errno = 0;
  NewTextLogger(FileSink(read_only))->Write(Level::kError, "lost", {});
  EXPECT_EQ(errno, 0);
  std::fclose(read_only);
  EXPECT_FALSE(FileSink(nullptr)("x\n").ok());
}

TEST(Sinks, LinesStayWholeAcrossThreads) {
  std::string joined;  // deliberately unsynchronised: the logger must serialise sink calls
  auto logger = NewJSONLogger(
      [&](std::string_view line) -> Status {
        joined.append(line);
        return Ok();
      },
      Level::kInfo, FixedClock(kLeapDay));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) logger->Write(Level::kInfo, "m", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  size_t lines = 0;
  size_t start = 0;
  while (start < joined.size()) {
    size_t end = joined.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(joined.data() + start, end - start);
    EXPECT_TRUE(line.starts_with("{\"timestamp\":") && line.ends_with("}")) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2000u);
}

// ---- helpers
// --------------------------------------------------------------------------------------

TEST(ReplaceNewlines, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},          {"plain", "plain"}, {"a\nb", "a\\nb"},    {"a\r\nb", "a\\nb"},
      {"a\rb", "a\\rb"}, {"\n\r", "\\n\\r"}, {"\r\r\n", "\\r\\n"}, {"end\r", "end\\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceNewlines(c.in), c.out) << c.in;
}

TEST(Fields, MergeKeepsFirstPositionAndLastValue) {
  Fields f = {{"a", 0}, {"b", 2}};
  MergeFields(f, {{"c", 3}, {"a", 1}});
  EXPECT_EQ(f, (Fields{{"a", 1}, {"b", 2}, {"c", 3}}));
}

// ---- context fields and the process-wide logger
// ----------------------------------------------------

TEST(ContextFields, InjectExtract) {
  Context root;
  EXPECT_TRUE(ExtractLoggerFields(root).empty());
  EXPECT_EQ(ExtractLoggerField(root, "a"), std::nullopt);
  EXPECT_EQ(ExtractLoggerFieldString(root, "a"), std::nullopt);

  Context same = InjectLoggerFields(root, {});
  EXPECT_TRUE(ExtractLoggerFields(same).empty());

  Context parent = InjectLoggerFields(root, {{"a", 0}, {"b", 2}, {"log_id", "L1"}});
  Context child = InjectLoggerFields(parent, {{"a", 1}});
  EXPECT_EQ(ExtractLoggerFields(child), (Fields{{"a", 1}, {"b", 2}, {"log_id", "L1"}}));
  EXPECT_EQ(ExtractLoggerFields(parent), (Fields{{"a", 0}, {"b", 2}, {"log_id", "L1"}}));
  EXPECT_EQ(ExtractLoggerField(child, "a"), FieldValue(1));
  EXPECT_EQ(ExtractLoggerFieldString(child, "log_id"), "L1");
  EXPECT_EQ(ExtractLoggerFieldString(child, "a"), std::nullopt);  // a number, not text
  EXPECT_EQ(ExtractLoggerFieldString(child, "zzz"), std::nullopt);

  // Other values and cancellation pass through.
  auto [cancellable, cancel] = WithCancel(child);
  Context grandchild = InjectLoggerFields(cancellable, {{"c", "x"}});
  cancel();
  EXPECT_TRUE(grandchild.Err().Is(context::Canceled));
  EXPECT_EQ(ExtractLoggerFieldString(grandchild, "c"), "x");
  EXPECT_EQ(ExtractLoggerFieldString(grandchild, "log_id"), "L1");
}

TEST(ContextFields, WithContextWritesThroughTheGlobalLogger) {
  Capture cap;
  GlobalLoggerGuard guard(NewTextLogger(cap.sink(), Level::kInfo, FixedClock(kLeapDay)));
  Context ctx = InjectLoggerFields(Context(), {{"log_id", "L1"}, {"user_id", 9}});
  WithContext(ctx).WithField("event", "x").Info("hello");
  WithContext(Context()).Info("bare");
  WithFields({{"k", "v"}}).Warn("direct");
  EXPECT_EQ(cap.All(),
            "2024/02/29 23:59:59 INFO hello log_id=L1 user_id=9 event=x\n"
            "2024/02/29 23:59:59 INFO bare\n"
            "2024/02/29 23:59:59 WARN direct k=v\n");
}

TEST(GlobalLogger, StartsAsTheDefaultAndCanBeRestored) {
  EXPECT_EQ(GlobalLogger(), DefaultLogger());
  EXPECT_TRUE(DefaultLogger()->Enabled(Level::kInfo));
  EXPECT_FALSE(DefaultLogger()->Enabled(Level::kDebug));
  {
    Capture cap;
    auto mine = NewJSONLogger(cap.sink());
    GlobalLoggerGuard guard(mine);
    EXPECT_EQ(GlobalLogger(), mine);
  }
  EXPECT_EQ(GlobalLogger(), DefaultLogger());
  Entry(nullptr).Error("goes nowhere");
}

}  // namespace
}  // namespace zelnor::obs
