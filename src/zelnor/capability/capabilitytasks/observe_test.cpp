/*
 * Checks what observeTask leaves behind for one call: an increment in a counter series of the
 * default metrics registry and one JSON log line. The fixture installs a logger that writes into
 * memory, so tests wrap a call in Observe, parse the captured line and compare its fields, often
 * case by case from a table. The registry lives as long as the process and is shared by the tests,
 * so counter checks take a value before and after the call and never assume an absolute one.
 * InitOnce has to run before the metrics are read. The last two tests need no logger and cover the
 * delivery origins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/capabilitytasks/tasks_internal.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/obs/log.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::capabilitytasks {
namespace {

// Has to match the registered metric name exactly: Count turns a missing sample into 0, so a wrong
// name shows up as a counter that never moves.
constexpr char kCounter[] = "videoapigateway_capability_task_operations_total";

// Registers the task metrics once per test process, as start-up does.
void InitOnce() {
  // Init panics when a registration returns an error, so it must not be repeated for every test.
  // The function-local static runs it on the first call only, and the comma expression gives the
  // static a value to hold.
  static const bool done = (Init(), true);
  (void)done;
}

// Filled by position in the tests, and all six members are strings, so swapped values still
// compile and simply select another series.
struct Labels {
  std::string operation, stage, result, reason, auth_origin, env;
};

// A series that has no sample yet reads as 0. The first observation with a given label set
// therefore goes from 0 to 1, and the before + 1 checks need no special case for it.
double Count(const Labels& l) {
  return obs::DefaultRegistry()
      .SampleValue(kCounter, {{"operation", l.operation},
                              {"stage", l.stage},
                              {"result", l.result},
                              {"reason", l.reason},
                              {"auth_origin", l.auth_origin},
                              {"env", l.env}})
      .value_or(0);
}

// Captures the log lines of one observation, with ENV set as given (nullptr: unset).
class ObserveTaskTest : public ::testing::Test {
 protected:
  // ENV is process-wide state, so it is cleared here and put back in TearDown; a test that does
  // not set it sees the label "dev". The level is debug because some outcomes, such as
  // "unchanged", are logged at debug and would otherwise not be captured.
  void SetUp() override {
    InitOnce();
    const char* env = std::getenv("ENV");
    // Copied into a string before unsetenv, since the pointer from getenv may no longer be valid
    // once the environment changes.
    if (env != nullptr) saved_env_ = env;
    unsetenv("ENV");
    obs::SetGlobalLogger(obs::NewJSONLogger(
        [this](std::string_view line) {
          // Stores a copy of the text, so the captured line does not depend on the lifetime of the
          // view passed in.
          lines_.emplace_back(line);
          return Ok();
        },
        obs::Level::kDebug));
  }
  void TearDown() override {
    // The logger's callback holds this fixture's address, so it is removed before the fixture is
    // destroyed; a later log call would otherwise write into a dead object.
    obs::SetGlobalLogger(nullptr);
    // An ENV that was set but empty is restored as empty rather than unset, because the optional
    // keeps the two apart.
    if (saved_env_) {
      setenv("ENV", saved_env_->c_str(), 1);
    } else {
      unsetenv("ENV");
    }
  }

  // The single line logged by fn, parsed.
  json::Value Observe(const std::function<void()>& fn) {
    // Drops lines from earlier calls, so the count below concerns fn alone. No line, or more than
    // one, is a test failure, and a default Value is returned instead of indexing lines_. EXPECT
    // is used because the ASSERT macros do not work in a function that returns a value.
    lines_.clear();
    fn();
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.size() != 1) return json::Value();
    zelnor::Result<json::Value> v = json::Parse(lines_[0]);
    ZELNOR_EXPECT_OK(v) << lines_[0];
    return v ? *v : json::Value();
  }

  // A missing key and a value that is not a string both give "<absent>". Numeric fields such as
  // user_id are therefore read with Find and NumberText instead.
  static std::string Str(const json::Value& line, std::string_view key) {
    const json::Value* v = line.Find(key);
    return v != nullptr && v->IsString() ? v->AsString() : "<absent>";
  }

  std::vector<std::string> lines_;
  // Empty when ENV was not set before the test.
  std::optional<std::string> saved_env_;
};

// One call that goes through many rules at once: cleaned labels, the choice of context fields,
// identifiers that are dropped and the rounding of the duration.
TEST_F(ObserveTaskTest, LabelsCounterAndLine) {
  // Of these two context fields only log_id is expected in the line; "other" must not leak into
  // it.
  const Context ctx =
      obs::InjectLoggerFields(Context::Background(), {{"log_id", "log-1"}, {"other", "x"}});
  Record record;
  record.ID = "task 1";  // a space: left out of the line
  record.ApplicationID = "app-1";
  record.RootRunID = std::string(129, 'r');  // too long: left out
  record.ProjectID = "proj-1";
  record.ThreadID = "thr:1";
  record.WorkspaceID = "ws_1";
  record.KeyID = "ZPK_abc";  // the personal-key prefix in capitals: left out
  record.RequestID = "req-1";
  record.UserID = 42;

  // None of the first four derived values is passed in as such: the stage "warp" is not a known
  // one and becomes "unknown", the error turns the outcome "success" into "error", and an error of
  // no known kind counts as "dependency_unavailable". "oauth" follows from an application ID
  // without an AuthOrigin, and "dev" from the unset ENV.
  const Labels labels{"start", "unknown", "error", "dependency_unavailable", "oauth", "dev"};
  const double before = Count(labels);
  json::Value line = Observe([&] {
    observeTask(ctx, record, "start", "warp", "success", Error::New("boom"),
                std::chrono::microseconds(2999));
  });
  // Also proves that the dropped identifiers do not stop the operation from being counted.
  EXPECT_EQ(Count(labels), before + 1);
  EXPECT_EQ(Str(line, "level"), "warning");
  EXPECT_EQ(Str(line, "message"), "[CapabilityTask] operation");
  EXPECT_EQ(Str(line, "event"), "capability_task_operation");
  EXPECT_EQ(Str(line, "stage"), "unknown");
  EXPECT_EQ(Str(line, "result"), "error");
  EXPECT_EQ(Str(line, "log_id"), "log-1");
  EXPECT_EQ(Str(line, "other"), "<absent>");
  EXPECT_EQ(Str(line, "task_id"), "<absent>");
  // RootRunID is logged as run_id, and RequestID further down as client_request_id.
  EXPECT_EQ(Str(line, "run_id"), "<absent>");
  EXPECT_EQ(Str(line, "key_id"), "<absent>");
  EXPECT_EQ(Str(line, "project_id"), "proj-1");
  EXPECT_EQ(Str(line, "thread_id"), "thr:1");
  EXPECT_EQ(Str(line, "workspace_id"), "ws_1");
  EXPECT_EQ(Str(line, "client_request_id"), "req-1");
  ASSERT_NE(line.Find("duration_ms"), nullptr);
  // 2999 microseconds are cut to whole milliseconds, giving 2 and not 3.
  EXPECT_EQ(line.Find("duration_ms")->NumberText(), "2");
  ASSERT_NE(line.Find("user_id"), nullptr);
  EXPECT_EQ(line.Find("user_id")->NumberText(), "42");
}

// Covers how outcome and error together give the result, the reason and the log level.
TEST_F(ObserveTaskTest, ReasonsOutcomesAndLevels) {
  struct Case {
    std::string name;
    std::string outcome;
    Error err;
    std::string want_result, want_reason, want_level;
  };
  // An error takes precedence over the outcome passed in: "success" with errResultPending becomes
  // "pending", and "denied" with a permission error becomes "error". Wrapped errors must be
  // recognised too, hence the cases built with %w. Without an error the reason is "none" and a
  // listed outcome is kept, while "done" becomes "unknown". Pending and unchanged results are
  // logged at debug, the uncertain outcome and real errors at warning, the rest at info.
  const std::vector<Case> cases = {
      {"success", "success", Error(), "success", "none", "info"},
      {"outcome outside the list", "done", Error(), "unknown", "none", "info"},
      {"pending result", "success", Errorf("read: %w", errResultPending), "pending",
       "result_pending", "debug"},
      {"unchanged", "unchanged", Error(), "unchanged", "none", "debug"},
      {"uncertain", "uncertain", Error(), "uncertain", "none", "warning"},
      {"canceled", "error", Errorf("x: %w", context::Canceled), "error", "canceled", "warning"},
      {"deadline", "error", context::DeadlineExceeded, "error", "timeout", "warning"},
      {"unauthenticated", "denied", capabilityauth::ErrUnauthenticated, "error", "unauthenticated",
       "warning"},
      {"denied", "denied", capabilityauth::ErrPermissionDenied, "error", "permission_denied",
       "warning"},
      {"not found", "error", capabilityauth::ErrNotFound, "error", "not_found", "warning"},
      {"disabled", "error", capabilityauth::ErrDisabled, "error", "disabled", "warning"},
      {"invalid", "error", ValidationError{3}.AsError(), "error", "invalid_argument", "warning"},
      {"conflict", "error", ErrConflict, "error", "conflict", "warning"},
      {"busy", "error", ProjectBusyError{"t-2", false}.AsError(), "error", "project_busy",
       "warning"},
      {"anything else", "error", capabilityauth::ErrUnavailable, "error", "dependency_unavailable",
       "warning"},
  };
  for (const Case& c : cases) {
    const Labels labels{"freeze", "persist", c.want_result, c.want_reason, "unknown", "dev"};
    // Read anew for each case, since the result and reason labels select a different series each
    // time.
    const double before = Count(labels);
    json::Value line = Observe([&] {
      observeTask(Context::Background(), Record{}, "freeze", "persist", c.outcome, c.err,
                  std::chrono::nanoseconds(0));
    });
    EXPECT_EQ(Count(labels), before + 1) << c.name;
    EXPECT_EQ(Str(line, "result"), c.want_result) << c.name;
    EXPECT_EQ(Str(line, "reason"), c.want_reason) << c.name;
    EXPECT_EQ(Str(line, "level"), c.want_level) << c.name;
  }
}

// The origin comes from the principal in the context as well as from the record. A principal wins
// over the record's own value: "first_party" with a plain key in the context is reported as
// "personal_key". An empty AuthOrigin gives "oauth" when there is an application ID and "unknown"
// when there is none.
TEST_F(ObserveTaskTest, AuthOrigin) {
  namespace pb = common::plombilling;
  // The two principals differ only in SourceService, so that field alone must decide between
  // "skelt_service" and "personal_key".
  pb::Principal skelt_key{.KeyID = "k", .UserID = 1, .SourceService = "skelt"};
  pb::Principal plom_key{.KeyID = "k", .UserID = 1};
  struct Case {
    std::string name;
    std::string auth_origin, application;
    Context ctx;
    std::string want;
  };
  const Context bg = Context::Background();
  const std::vector<Case> cases = {
      {"personal key of Skelt", "personal_key", "zelnor-skelt", bg, "skelt_service"},
      {"Skelt contract in the context", "", "", pb::WithPrincipal(bg, skelt_key), "skelt_service"},
      {"personal key", "personal_key", "zelnor-plom", bg, "personal_key"},
      {"Plom contract in the context", "first_party", "app", pb::WithPrincipal(bg, plom_key),
       "personal_key"},
      {"first party", "first_party", "app", bg, "first_party"},
      {"oauth", "", "app", bg, "oauth"},
      {"nothing known", "", "", bg, "unknown"},
  };
  for (const Case& c : cases) {
    Record record;
    record.AuthOrigin = c.auth_origin;
    record.ApplicationID = c.application;
    json::Value line =
        Observe([&] { observeTask(c.ctx, record, "start", "admit", "accepted", Error(), {}); });
    EXPECT_EQ(Str(line, "auth_origin"), c.want) << c.name;
  }
}

// The env label is limited to dev, beta and prod, compared with case; other values become
// "unknown", while unset and empty count as dev. ENV changes between calls within one process, so
// the cases pass only if observeTask reads it on each call rather than caching it.
TEST_F(ObserveTaskTest, Environment) {
  struct Case {
    // A pointer, so that nullptr can stand for an unset variable as distinct from an empty one.
    const char* env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{nullptr, "dev"},
                                         {"", "dev"},
                                         {"dev", "dev"},
                                         {"beta", "beta"},
                                         {"prod", "prod"},
                                         {"staging", "unknown"},
                                         {"PROD", "unknown"}}) {
    // Unset explicitly, so the case does not depend on its place in the table or on what an
    // earlier case left behind.
    if (c.env == nullptr) {
      unsetenv("ENV");
    } else {
      setenv("ENV", c.env, 1);
    }
    const Labels labels{"result_recovery", "reload", "success", "none", "unknown", c.want};
    const double before = Count(labels);
    observeTask(Context::Background(), Record{}, "result_recovery", "reload", "success", Error(),
                {});
    EXPECT_EQ(Count(labels), before + 1) << (c.env ? c.env : "unset");
  }
}

// The status is taken from the result document only for the outcome "frozen". A readable object
// with a missing or unlisted status gives "unknown"; a document that cannot be used at all gives
// no field.
TEST_F(ObserveTaskTest, DeliveryStatusOfFrozenResults) {
  struct Case {
    std::string name;
    std::string outcome;
    std::string result;
    std::string want;  // "<absent>": no field
  };
  // {"delivery_status":"ready"} padded with blanks to `size` bytes.
  auto padded = [](size_t size) {
    // The document has 27 bytes, so for 262144 the next line inserts 262117 blanks after the
    // opening brace. JSON allows blanks there, so size is the only thing that changes. A size
    // below 27 would wrap around in the unsigned subtraction.
    std::string doc = R"({"delivery_status":"ready"})";
    doc.insert(1, size - doc.size(), ' ');
    return doc;
  };
  const std::vector<Case> cases = {
      {"ready", "frozen", R"({"delivery_status":"ready"})", "ready"},
      {"incomplete", "frozen", R"({"delivery_status":"incomplete"})", "incomplete"},
      {"no final output", "frozen", R"({"delivery_status":"no_final_output"})", "no_final_output"},
      {"another status", "frozen", R"({"delivery_status":"lost"})", "unknown"},
      {"no status", "frozen", R"({"x":1})", "unknown"},
      {"a number", "frozen", R"({"delivery_status":3})", "<absent>"},
      {"not an object", "frozen", R"([1])", "<absent>"},
      {"broken", "frozen", R"({"delivery_status":)", "<absent>"},
      {"not frozen", "success", R"({"delivery_status":"ready"})", "<absent>"},
      {"at the cap", "frozen", padded(262144), "ready"},
      {"over the cap", "frozen", padded(262145), "<absent>"},
  };
  for (const Case& c : cases) {
    Record record;
    record.ResultJSON = c.result;
    json::Value line = Observe([&] {
      observeTask(Context::Background(), record, "freeze", "snapshot", c.outcome, Error(), {});
    });
    // The size identifies the padded cases without printing a quarter of a mebibyte.
    EXPECT_EQ(Str(line, "delivery_status"), c.want) << c.name << " " << record.ResultJSON.size();
  }
}

// Unlike the other tests, the first part reaches observeTask through ValidateStartRequest, which
// reports a refused request itself.
TEST_F(ObserveTaskTest, ValidationAndBusyFields) {
  StartRequest r;
  r.RequestID = "req-1";
  r.Query = "q";
  // Mode "new" without a project breaks the last rule, 16, which appears below as
  // conversation_mode and requires_project_id.
  r.ConversationMode = "new";
  json::Value line = Observe([&] { (void)ValidateStartRequest(Context::Background(), r); });
  EXPECT_EQ(Str(line, "operation"), "start");
  EXPECT_EQ(Str(line, "stage"), "validate");
  EXPECT_EQ(Str(line, "result"), "error");
  EXPECT_EQ(Str(line, "reason"), "invalid_argument");
  EXPECT_EQ(Str(line, "validation_field"), "conversation_mode");
  EXPECT_EQ(Str(line, "validation_reason"), "requires_project_id");

  // Supplying the project makes the same request valid, and a valid request must log nothing. The
  // line left by Observe has to be cleared first, or the emptiness check would fail.
  r.ProjectID = "p";
  lines_.clear();
  ZELNOR_EXPECT_OK(ValidateStartRequest(Context::Background(), r));
  EXPECT_TRUE(lines_.empty());

  // The flag selects the scope, true for "project" and false for "conversation". The task ID comes
  // from inside the error, as the record is empty.
  for (bool project_wide : {true, false}) {
    json::Value busy = Observe([&] {
      observeTask(Context::Background(), Record{}, "start", "admit", "error",
                  ProjectBusyError{"task-7", project_wide}.AsError(), {});
    });
    EXPECT_EQ(Str(busy, "busy_scope"), project_wide ? "project" : "conversation");
    EXPECT_EQ(Str(busy, "active_task_id"), "task-7");
    EXPECT_EQ(Str(busy, "validation_field"), "<absent>");
  }
}

TEST(ReleaseOriginTest, AcceptsOnlyABareHTTPSOrigin) {
  struct Case {
    std::string document;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"agent_platform_base_url":"https://agents.example.com"})", "https://agents.example.com"},
      {R"({"agent_platform_base_url":"https://agents.example.com:8443"})",
       "https://agents.example.com:8443"},
      {R"({"agent_platform_base_url":"http://agents.example.com"})", ""},
      {R"({"agent_platform_base_url":"HTTPS://agents.example.com"})", ""},
      {R"({"agent_platform_base_url":"https://agents.example.com/"})", ""},
      {R"({"agent_platform_base_url":"https://agents.example.com/v1"})", ""},
      {R"({"agent_platform_base_url":"https://agents.example.com?"})", ""},
      {R"({"agent_platform_base_url":"https://agents.example.com?a=1"})", ""},
      {R"({"agent_platform_base_url":"https://agents.example.com#"})", ""},
      {R"({"agent_platform_base_url":"https://user@agents.example.com"})", ""},
      {R"({"agent_platform_base_url":"https://:443"})", ""},
      {R"({"agent_platform_base_url":"agents.example.com"})", ""},
      {R"({"agent_platform_base_url":""})", ""},
      {R"({"release":"x"})", ""},
      {R"({"agent_platform_base_url":1})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plomDeliveryReleaseOrigin(c.document), c.want) << c.document;
}

TEST(ReleaseOriginTest, EmbeddedDescriptionsGiveOrigins) {
  // This test does not use the fixture, so it has to make sure itself that the metrics are
  // registered before Gather is called.
  InitOnce();
  EXPECT_EQ(plomDeliveryDevOrigin(), "https://agents.dev.example.invalid");
  EXPECT_EQ(plomDeliveryProdOrigin(), "https://agents.prod.example.invalid");
  // The gauges are registered too (only the host's recovery scans set them); a gauge vector
  // shows up once it has a series.
  ZELNOR_ASSERT_OK(RecoveryPending()->WithLabelValues("result_recovery", "dev"));
  // Looks for one name instead of comparing the whole list, since other metrics in the shared
  // registry may have series as well.
  std::vector<std::string> names;
  for (const obs::MetricFamily& f : obs::DefaultRegistry().Gather()) names.push_back(f.name);
  EXPECT_NE(
      std::find(names.begin(), names.end(), "videoapigateway_capability_recovery_page_pending"),
      names.end());
}

}  // namespace
}  // namespace zelnor::capabilitytasks
