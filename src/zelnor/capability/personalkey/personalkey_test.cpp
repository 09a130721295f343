/*
 * Tests the key format, the identifier and label filters, the classification of errors, and what
 * Observe leaves in the metrics and the log. Most tests need no outside service; the last fixture
 * provokes real PostgreSQL failures and follows each one directly, through the key service and
 * through Plom's application lookup. The logger, the metrics registry and the ENV variable belong
 * to the whole process, so tests that replace the logger or ENV put them back, and metric checks
 * allow for counts from elsewhere.
 */
#include "zelnor/capability/personalkey/personalkey.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/auth/auth_doubles.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/personalkey/personalkey_internal.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/errors.h"

namespace zelnor::personalkey {
namespace {

// Builds a key around the given number of bytes: 32 give the full 47 characters, while 31 encode
// to 42 characters and give 46.
std::string Key(size_t bytes) {
  return std::string(kPrefix) + Base64URLEncode(std::string(bytes, '\x07'));
}

TEST(ValidFormatTest, Shapes) {
  const std::string good = Key(32);
  ASSERT_EQ(good.size(), 47u);
  EXPECT_TRUE(ValidFormat(good));
  EXPECT_FALSE(ValidFormat(good.substr(0, 46)));
  EXPECT_FALSE(ValidFormat(good + "A"));
  EXPECT_FALSE(ValidFormat(Key(31)));
  // Keeps the length and the encoded part, so the prefix alone decides.
  EXPECT_FALSE(ValidFormat("zcc_" + good.substr(4)));
  // Index 10 lies beyond the 4-character prefix, so each change hits the encoded part. '+' and '/'
  // belong to the standard base64 alphabet, not the URL one.
  std::string plus = good, slash = good, spare = good, newline = good;
  plus[10] = '+';
  slash[10] = '/';
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The last character holds the final 4 bits of the data and 2 spare zero bits. For the byte 0x07
  // that is 0111 and 00, or 28, the letter 'c'; the next letter, 'd', is 29 and sets a spare bit.
  // Valid last characters sit at multiples of 4, so adding 1 stays inside the alphabet.
  spare.back() = kAlphabet[kAlphabet.find(spare.back()) + 1];  // a spare bit set
  newline[10] = '\n';
  EXPECT_FALSE(ValidFormat(plus));
  EXPECT_FALSE(ValidFormat(slash));
  EXPECT_FALSE(ValidFormat(newline));
  EXPECT_FALSE(ValidFormat(spare));
}

TEST(SafeIDTest, Filters) {
  EXPECT_EQ(safeID("key-1_A"), "key-1_A");
  EXPECT_EQ(safeID(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(safeID(std::string(129, 'a')), "");
  EXPECT_EQ(safeID(std::string(64, 'a')), "");  // the length of a hex digest
  EXPECT_EQ(safeID(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(safeID("a.b"), "");
  EXPECT_EQ(safeID(""), "");
  // The prefix sits in the middle here, so a check of the start alone would miss it.
  EXPECT_EQ(safeID("x" + std::string(kPrefix) + "y"), "");
  // Uses each punctuation character that the workspace filter accepts.
  EXPECT_EQ(safeWorkspaceID("ws.1:a@b|c_d-e"), "ws.1:a@b|c_d-e");
  EXPECT_EQ(safeWorkspaceID(std::string(255, 'w')), std::string(255, 'w'));
  EXPECT_EQ(safeWorkspaceID(std::string(256, 'w')), "");
  EXPECT_EQ(safeWorkspaceID("w s"), "");
  EXPECT_EQ(safeWorkspaceID(std::string(kPrefix) + "abc"), "");
}

TEST(EnvironmentTest, Label) {
  const char* saved = std::getenv("ENV");
  // Copied because setenv may invalidate the pointer from getenv; after the loop, saved is only
  // compared with null.
  std::string keep = saved != nullptr ? saved : "";
  struct Row {
    const char* value;
    std::string want;
  };
  // A null value stands for an unset variable, kept apart from an empty one. "Prod" shows that
  // case matters.
  for (const Row& row : std::vector<Row>{{nullptr, "dev"},
                                         {"", "dev"},
                                         {"dev", "dev"},
                                         {"beta", "beta"},
                                         {"prod", "prod"},
                                         {"Prod", "unknown"},
                                         {"staging", "unknown"}}) {
    if (row.value == nullptr) {
      unsetenv("ENV");
    } else {
      setenv("ENV", row.value, 1);
    }
    // EXPECT rather than ASSERT: a failing row must not leave the test before ENV is restored.
    EXPECT_EQ(EnvironmentLabel(), row.want) << (row.value ? row.value : "(unset)");
  }
  // A variable that was unset at the start is unset again, not left empty.
  if (saved != nullptr) {
    setenv("ENV", keep.c_str(), 1);
  } else {
    unsetenv("ENV");
  }
}

TEST(DimensionTest, ClosedLists) {
  EXPECT_EQ(dimension("policy", Stages()), "policy");
  EXPECT_EQ(dimension("policies", Stages()), "unknown");
  // These counts pin the vocabularies, so adding or removing a word means changing them here too.
  EXPECT_EQ(Operations().size(), 13u);
  EXPECT_EQ(Stages().size(), 25u);
  EXPECT_EQ(Reasons().size(), 33u);
}

TEST(FailureReasonTest, Classification) {
  auto db = [](std::string code) {
    return Error::Typed("ERROR: boom (SQLSTATE " + code + ")", orm::DbError{.sqlstate = code});
  };
  struct Row {
    Error err;
    std::string want;
  };
  // The rows follow the order of precedence. An observed reason beats both a sentinel and a
  // database code, even under another wrapper, while an empty one falls through to the code. 22001
  // is not a listed code, so alone it ends as "dependency_failure", but next to ErrLimit the
  // sentinel decides. The last rows separate ErrUnavailable itself from a wrapped one and from the
  // capabilityauth error of the same name.
  const std::vector<Row> rows = {
      {observedError(ErrUnauthorized, "key_state", "revoked"), "revoked"},
      {Errorf("outer: %w", observedError(db("23505"), "insert", "request_conflict")),
       "request_conflict"},
      {observedError(db("23505"), "insert", ""), "db_conflict"},
      {db("42P01"), "db_schema"},
      {db("42703"), "db_schema"},
      {db("3F000"), "db_schema"},
      {db("42501"), "db_permission"},
      {db("08006"), "db_connection"},
      {db("57P03"), "db_connection"},
      {db("40P01"), "db_conflict"},
      {db("40001"), "db_conflict"},
      {db("57014"), "db_timeout"},
      {db("55P03"), "db_timeout"},
      {Errorf("lookup: %w", db("22001")), "dependency_failure"},
      {Errorf("lookup: %w: %w", db("22001"), ErrLimit), "active_key_limit"},
      {context::Canceled, "canceled"},
      {Errorf("x: %w", context::DeadlineExceeded), "timeout"},
      {ErrUnauthorized, "invalid_key"},
      {ErrInvalid, "invalid_request"},
      {ErrForbidden, "forbidden"},
      {ErrNotFound, "not_found"},
      {ErrConflict, "request_conflict"},
      {ErrLimit, "active_key_limit"},
      {ErrUnavailable, "unavailable"},
      {Errorf("x: %w", ErrUnavailable), "dependency_failure"},
      {capabilityauth::ErrUnavailable, "dependency_failure"},
  };
  for (const Row& row : rows) EXPECT_EQ(FailureReason(row.err), row.want) << row.err.Text();
}

TEST(ErrorsTest, WrappersKeepTheirCause) {
  Error observed = observedError(ErrForbidden, "owner_check", "forbidden");
  EXPECT_EQ(observed.Text(), ErrForbidden.Text());
  EXPECT_TRUE(observed.Is(ErrForbidden));
  Error dep = NewPlomPolicyDependencyError("db_connection");
  EXPECT_EQ(dep.Text(), "DEPENDENCY_UNAVAILABLE");
  EXPECT_TRUE(dep.Is(capabilityauth::ErrUnavailable));
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(dep.As<PlomPolicyDependencyError>(), nullptr);
  EXPECT_EQ(dep.As<PlomPolicyDependencyError>()->reason, "db_connection");
}

TEST(MetricsTest, RegisteredOnceWithTheirDeclarations) {
  Init();
  Init();  // a second registration is ignored
  // "nonsense" is not a known stage, so the sample below is looked up under "unknown".
  Observe(
      Context::Background(), std::chrono::system_clock::now(),
      Observation{
          .Operation = "revoke", .Stage = "nonsense", .Outcome = "denied", .Reason = "revoked"});
  const std::string env = EnvironmentLabel();
  // At least 1 and not exactly 1, since the registry is shared by the process. A missing series
  // reads as 0 and fails.
  EXPECT_GE(obs::DefaultRegistry()
                .SampleValue("zelnor_personal_key_operations_total", {{"env", env},
                                                                      {"operation", "revoke"},
                                                                      {"stage", "unknown"},
                                                                      {"outcome", "denied"},
                                                                      {"reason", "revoked"}})
                .value_or(0),
            1);
  EXPECT_GE(obs::DefaultRegistry()
                .SampleValue("zelnor_personal_key_operation_duration_seconds_count",
                             {{"env", env}, {"operation", "revoke"}, {"outcome", "denied"}})
                .value_or(0),
            1);
  EXPECT_EQ(OperationDuration()->Buckets(),
            (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
  EXPECT_EQ(OperationsTotal()->Help(),
            "Personal Key boundary outcomes; identifiers are never labels.");
}

TEST(ObserveTest, LogLine) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so the logger has to be removed before the test returns.
  obs::SetGlobalLogger(obs::NewJSONLogger([&](std::string_view line) {
    lines.emplace_back(line);
    return Ok();
  }));
  // "tenant" stands for a field of the request that must not reach the line, while "log_id" must.
  Context ctx = obs::InjectLoggerFields(Context::Background(),
                                        {{"log_id", "log-77"}, {"tenant", "request-own-field"}});
  Observe(ctx, std::chrono::system_clock::now() + std::chrono::seconds(5),  // a start ahead: 0
          Observation{.Operation = "authenticate_mcp",
                      .Stage = "complete",
                      .Outcome = "success",
                      .Reason = "ok",
                      .KeyID = std::string(64, 'f'),
                      .UserID = 9,
                      .RequestID = "req-1",
                      .Workspace = "ws.sel",
                      .ResolvedWorkspace = "ws:res"});
  obs::SetGlobalLogger(nullptr);
  // Stops here if no line was written, as the code below reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("\"level\":\"info\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"message\":\"[PersonalKey] operation completed\""), std::string::npos);
  EXPECT_NE(line.find("\"component\":\"personal_key\""), std::string::npos);
  EXPECT_NE(line.find("\"duration_ms\":0"), std::string::npos) << line;
  EXPECT_NE(line.find("\"request_id\":\"req-1\""), std::string::npos);
  EXPECT_NE(line.find("\"selected_workspace_id\":\"ws.sel\""), std::string::npos);
  EXPECT_NE(line.find("\"resolved_workspace_id\":\"ws:res\""), std::string::npos);
  EXPECT_NE(line.find("\"user_id\":9"), std::string::npos);
  EXPECT_NE(line.find("\"log_id\":\"log-77\""), std::string::npos);
  EXPECT_EQ(line.find("key_id"), std::string::npos);  // 64 characters: dropped
  EXPECT_EQ(line.find("request-own-field"), std::string::npos);
}

// ---- the reason of real database failures

class FailureReasonPostgresTest : public testsupport::PostgresSessionTest {
 protected:
  // A return from the base SetUp does not stop this one, so a skip or fatal failure there has to
  // be checked before db_ is used. The row 'k1' is what the unique violation case collides with.
  void SetUp() override {
    testsupport::PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.ExecScript(ctx_,
                                    "CREATE TABLE personal_api_keys (key_id text PRIMARY KEY);"
                                    "INSERT INTO personal_api_keys VALUES ('k1');"));
  }
  Context ctx_;
};

TEST_F(FailureReasonPostgresTest, StatementsOfTheKeyService) {
  // Each statement has to fail and return its error. It runs three times per row, so it must leave
  // the database able to fail the same way again.
  struct Row {
    std::string name;
    std::function<Error(const Context&)> statement;
    std::string want;
  };
  orm::Session& db = db_;
  // A session does not block on its own locks, so the lock timeout case needs a second one.
  auto other = OpenSession();
  ASSERT_TRUE(other);
  orm::Session second = *other;
  const std::vector<Row> rows = {
      {"missing table",
       [&](const Context& c) { return db.Exec(c, "SELECT key_id FROM personal_keys_v2").error(); },
       "db_schema"},
      {"missing column",
       [&](const Context& c) { return db.Exec(c, "SELECT owner FROM personal_api_keys").error(); },
       "db_schema"},
      {"unique violation",
       [&](const Context& c) {
         return db.Exec(c, "INSERT INTO personal_api_keys VALUES (?)", "k1").error();
       },
       "db_conflict"},
      {"lock timeout",
       [&](const Context& c) {
         // Carried out through a captured variable, because the callback itself has to succeed.
         Error err;
         Status held = db.Transaction(c, [&](orm::Session& tx) -> Status {
           Status lock = tx.ExecScript(c, "LOCK TABLE personal_api_keys IN ACCESS EXCLUSIVE MODE");
           if (!lock) return Fail(lock.error());
           // The second session waits for a table the first has locked exclusively; after 50 ms
           // the server gives up with 55P03.
           err = second
                     .ExecScript(c,
                                 "SET lock_timeout = '50ms';"
                                 "SELECT key_id FROM personal_api_keys FOR UPDATE;")
                     .error();
           // Ends the transaction normally, which releases the table lock before the next run.
           return Ok();
         });
         // Checked apart from err, so a failure to take the lock is not mistaken for the timeout
         // under test.
         ZELNOR_EXPECT_OK(held);
         return err;
       },
       "db_timeout"},
      {"statement cancelled by the server",
       [&](const Context& c) {
         // The server's own 20 ms limit stops the 5 s sleep, which is reported as 57014 and so as
         // "db_timeout".
         return second.ExecScript(c, "SET statement_timeout = '20ms'; SELECT pg_sleep(5);").error();
       },
       "db_timeout"},
      {"statement cancelled by its deadline",
       [&](const Context& c) {
         // Here the caller's deadline expires, not a server limit, and the reason is "timeout".
         // FailureReason looks at database codes first, so this row also needs an error without a
         // listed code.
         auto [dc, cancel] = WithTimeout(c, std::chrono::milliseconds(50));
         Error err = db.Exec(dc, "SELECT pg_sleep(5)").error();
         // Called after Exec has returned, so the error comes from the deadline and not from this
         // cancellation.
         cancel();
         return err;
       },
       "timeout"},
  };
  personalkey::Init();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error direct = row.statement(ctx_);
    // An Error converts to true when it holds a failure.
    ASSERT_TRUE(direct) << "the statement must fail";
    EXPECT_EQ(FailureReason(direct), row.want) << direct.Text();

    // The same failure inside the key service: recorded with its reason, returned without text.
    testsupport::AuthWorld w;
    w.keys->HookOn("Authenticate", row.statement);
    std::vector<std::string> lines;
    // Installed for this one call and removed right after it, so the single expected line belongs
    // to this authentication.
    obs::SetGlobalLogger(obs::NewJSONLogger([&](std::string_view line) {
      lines.emplace_back(line);
      return Ok();
    }));
    Result<capabilityauth::Principal> p = w.Build()->Authenticate(ctx_, {"Bearer " + w.plom_key});
    obs::SetGlobalLogger(nullptr);
    ASSERT_FALSE(p);
    // Equality, not Is: the caller must get the plain sentinel with no database error wrapped
    // around or inside it.
    EXPECT_TRUE(p.error() == capabilityauth::ErrUnavailable) << p.error().Text();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"reason\":\"" + row.want + "\""), std::string::npos) << lines[0];
    // The log may name the reason but not the database's own text, neither its code nor the table.
    EXPECT_EQ(lines[0].find("SQLSTATE"), std::string::npos);
    EXPECT_EQ(lines[0].find("personal_api_keys"), std::string::npos);

    // And inside Plom's application lookup: the policy error carries the reason.
    testsupport::AuthWorld v;
    // A fresh world without the key service hook, so the failure can come only from the
    // application lookup.
    v.plom_app->HookOn("Application", row.statement);
    Result<capabilityauth::Principal> q = v.Build()->Authenticate(ctx_, {"Bearer " + v.plom_key});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Text(), "DEPENDENCY_UNAVAILABLE");
    ASSERT_NE(q.error().As<PlomPolicyDependencyError>(), nullptr);
    // The text is the same for all rows; the reason that tells them apart travels in the payload.
    EXPECT_EQ(q.error().As<PlomPolicyDependencyError>()->reason, row.want);
  }
}

}  // namespace
}  // namespace zelnor::personalkey
