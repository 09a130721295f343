/*
 * Checks the survey store by comparing what it returns with what is read back, and by inspecting
 * the statements it sent. The first suite covers refusals, the merge rule, locking, exact numbers,
 * injected failures and general responses; a second one repeats the dialect-dependent parts on
 * PostgreSQL and SQLite. Tests move a controlled clock between writes, so an unchanged updated_at
 * shows that no write took place. Recorded statements are cleared just before the call under test,
 * because set-up and read-back send statements too.
 */
#include "zelnor/database/accounts/accounts/surveys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accounts/growth_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::GrowthStoreTest;

// Helpers for state survey reports. Report builds input for the upsert, Seed bypasses the upsert
// to put a row in any starting state, and ReadResponse fetches the row for comparison.
class SurveysTest : public GrowthStoreTest {
 protected:
  // Leaves the response id and times unset, so the upsert has to supply them. The seenAt text is
  // not checked, which lets tests pass malformed stamps.
  static UserSurveyResponsePO Report(int64_t user, std::string type, std::string status,
                                     std::optional<std::string> seenAt = std::nullopt) {
    UserSurveyResponsePO r;
    r.UserID = user;
    r.SurveyType = std::move(type);
    r.Status = std::move(status);
    if (seenAt) r.Answers.fields["seen_at"] = json::Value::String(*seenAt);
    return r;
  }
  // A stored response written directly.
  UserSurveyResponsePO Seed(UserSurveyResponsePO r, std::string id) {
    r.ResponseID = std::move(id);
    // Seeded times come from the test clock, so after an Advance a rewritten row differs from an
    // untouched one.
    r.CreatedAt = clock_.StoredNow();
    r.UpdatedAt = clock_.StoredNow();
    Status st = db_.Create(ctx_, &r);
    ZELNOR_EXPECT_OK(st);
    return r;
  }
  UserSurveyResponsePO ReadResponse(const std::string& id) {
    Result<std::optional<UserSurveyResponsePO>> r = SurveyResponseByID(plain_, ctx_, id);
    EXPECT_TRUE(r.has_value() && r->has_value());
    // EXPECT_TRUE does not stop the function, so the value is tested again before it is
    // dereferenced. The empty row returned otherwise makes later comparisons fail cleanly.
    return r.has_value() && r->has_value() ? **r : UserSurveyResponsePO();
  }
  static std::string SeenAt(const UserSurveyResponsePO& r) {
    auto it = r.Answers.fields.find("seen_at");
    // The marker keeps a missing key apart from one holding an empty string.
    return it == r.Answers.fields.end() ? "<none>" : it->second.AsString();
  }
};

// Each input breaks one rule, except "user id checked first", which breaks both and so pins their
// order.
TEST_F(SurveysTest, RefusalsComeBeforeAnyStatement) {
  UserSurveyResponsePO noUser = Report(0, "onboarding", "seen");
  // Removes the id altogether; an absent user id and a user id of 0 are separate cases.
  noUser.UserID.reset();
  const UserSurveyResponsePO zero = Report(0, "onboarding", "seen");
  const UserSurveyResponsePO negative = Report(-3, "onboarding", "seen");
  UserSurveyResponsePO generalWithoutUser = Report(0, "nps", "completed");
  generalWithoutUser.UserID.reset();
  const UserSurveyResponsePO general = Report(5, "nps", "completed");
  // The leading space makes this a different type, since types are compared byte for byte.
  const UserSurveyResponsePO padded = Report(5, " onboarding", "completed");
  struct Case {
    const char* name;
    const UserSurveyResponsePO* response;
    std::string want;
  };
  const Case cases[] = {
      {"absent", nullptr, "状态类问卷需要有效用户ID"},
      {"no user id", &noUser, "状态类问卷需要有效用户ID"},
      {"user id 0", &zero, "状态类问卷需要有效用户ID"},
      {"negative user id", &negative, "状态类问卷需要有效用户ID"},
      {"user id checked first", &generalWithoutUser, "状态类问卷需要有效用户ID"},
      {"general type", &general, "通用问卷必须追加保存"},
      {"type not trimmed", &padded, "通用问卷必须追加保存"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the check for no statements concerns this call alone.
    statements_.Clear();
    Result<UserSurveyResponsePO> r = UpsertUserSurveyResponse(plain_, ctx_, c.response);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(statements_.Statements().empty());
  }
  // No refused report may have left a row behind.
  EXPECT_TRUE(Responses().empty());
}

// Follows one pair through insert and update, and pins the exact order of statements of the insert
// path.
TEST_F(SurveysTest, FirstUpsertInsertsAndTheSecondUpdatesInPlace) {
  UserSurveyResponsePO first = Report(7, "onboarding", "seen");
  first.Answers.fields["step"] = json::Value::Int(1);
  first.Answers.fields["old"] = json::Value::Bool(true);
  // Makes index 0 of the recorded statements the BEGIN of this upsert.
  statements_.Clear();
  Result<UserSurveyResponsePO> inserted = UpsertUserSurveyResponse(plain_, ctx_, &first);
  ZELNOR_ASSERT_OK(inserted);
  // A generated UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(inserted->ResponseID.size(), 36u);
  EXPECT_EQ(inserted->CreatedAt, clock_.StoredNow());
  EXPECT_EQ(inserted->UpdatedAt, inserted->CreatedAt);
  const std::vector<std::string> sql = statements_.Sql();
  // Must be an ASSERT, as the lines below index up to sql[5].
  ASSERT_EQ(sql.size(), 6u);
  EXPECT_EQ(sql[0], "BEGIN ISOLATION LEVEL READ COMMITTED");
  // The isolation check comes before the lock and the lock before the SELECT; with another order,
  // concurrent first reports could insert two rows.
  EXPECT_EQ(sql[1], "SHOW transaction_isolation");
  EXPECT_EQ(sql[2], "SELECT pg_advisory_xact_lock($1)");
  // The statement text shows only $1, so the bound argument is compared with the key for this user
  // and type.
  EXPECT_EQ(statements_.Statements()[2].args[0].int_value(), SurveyStateLockKey(7, "onboarding"));
  EXPECT_TRUE(sql[3].starts_with("SELECT")) << sql[3];
  EXPECT_TRUE(sql[4].starts_with("INSERT")) << sql[4];
  EXPECT_EQ(sql[5], "COMMIT");

  // Separates the two writes in time, so created_at and updated_at can be told apart after the
  // update.
  clock_.Advance(std::chrono::minutes(3));
  UserSurveyResponsePO second = Report(7, "onboarding", "completed");
  // The pair already has a row, so this id must not replace the generated one.
  second.ResponseID = "ignored-id";
  second.Answers.fields["step"] = json::Value::Int(2);
  second.Metadata.fields["source"] = json::Value::String("web");
  Result<UserSurveyResponsePO> updated = UpsertUserSurveyResponse(plain_, ctx_, &second);
  ZELNOR_ASSERT_OK(updated);
  EXPECT_EQ(updated->ResponseID, inserted->ResponseID);
  EXPECT_EQ(updated->CreatedAt, inserted->CreatedAt);
  EXPECT_EQ(updated->UpdatedAt, clock_.StoredNow());
  EXPECT_EQ(updated->Status, "completed");
  // Other state types replace the answers whole: "old" is gone.
  EXPECT_EQ(updated->Answers.Encode(), "{\"step\":2}");
  EXPECT_EQ(updated->Metadata.Encode(), "{\"source\":\"web\"}");
  const std::vector<UserSurveyResponsePO> rows = Responses();
  ASSERT_EQ(rows.size(), 1u);
  // The upsert assembles its answer in memory after the UPDATE; comparing whole rows shows that it
  // equals what was stored.
  EXPECT_EQ(rows[0], *updated);
}

// Each case seeds one stored response, sends one report and checks status, seen_at, metadata and
// whether a write took place. The metadata tells which branch ran: a "seen" on a finished response
// keeps the stored one, while the other branches take the report's.
TEST_F(SurveysTest, MarketingComposerMergeKeepsTheEarliestSeenAt) {
  struct Case {
    const char* name;
    std::string storedStatus;
    std::optional<std::string> storedSeenAt;
    std::string status;
    std::optional<std::string> seenAt;
    std::string wantStatus;
    std::string wantSeenAt;
    // False when the merge yields nothing, in which case updated_at must keep its seeded value.
    bool written;
    std::string wantMetadata;  // whose metadata stays
  };
  // In "offsets compare as instants", the stored 10:00+02:00 is 08:00Z and so earlier than the
  // incoming 09:30Z, although its clock reading is later; the stored text survives with its
  // offset. In the last two cases the stored stamp does not parse and the report has none, so the
  // report's answers replace it and the key disappears.
  const Case cases[] = {
      {"seen after completed writes nothing", "completed", "2024-05-01T10:00:00Z", "seen",
       "2024-05-01T11:00:00Z", "completed", "2024-05-01T10:00:00Z", false, "stored"},
      {"earlier seen on completed moves seen_at only", "completed", "2024-05-01T10:00:00Z", "seen",
       "2024-05-01T09:00:00Z", "completed", "2024-05-01T09:00:00Z", true, "stored"},
      {"seen on skipped without a stored seen_at", "skipped", std::nullopt, "seen",
       "2024-05-01T09:00:00Z", "skipped", "2024-05-01T09:00:00Z", true, "stored"},
      {"invalid incoming seen on completed writes nothing", "completed", "2024-05-01T10:00:00Z",
       "seen", "yesterday", "completed", "2024-05-01T10:00:00Z", false, "stored"},
      {"completed without seen_at keeps the stored one", "seen", "2024-05-01T10:00:00Z",
       "completed", std::nullopt, "completed", "2024-05-01T10:00:00Z", true, "incoming"},
      {"completed with a later seen_at keeps the stored one", "seen", "2024-05-01T10:00:00Z",
       "completed", "2024-05-01T11:00:00Z", "completed", "2024-05-01T10:00:00Z", true, "incoming"},
      {"an earlier incoming seen_at wins", "seen", "2024-05-01T10:00:00Z", "seen",
       "2024-05-01T09:59:59.5Z", "seen", "2024-05-01T09:59:59.5Z", true, "incoming"},
      {"offsets compare as instants", "seen", "2024-05-01T10:00:00+02:00", "completed",
       "2024-05-01T09:30:00Z", "completed", "2024-05-01T10:00:00+02:00", true, "incoming"},
      {"a stored seen_at that does not parse", "seen", "not a time", "completed", std::nullopt,
       "completed", "<none>", true, "incoming"},
      {"a date without time is not RFC 3339", "seen", "2024-05-01", "completed", std::nullopt,
       "completed", "<none>", true, "incoming"},
  };
  int64_t user = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case gives it a pair of its own, so earlier cases cannot affect the
    // merge. The first case runs as user 101.
    ++user;
    UserSurveyResponsePO stored =
        Report(user, "marketing_composer_onboarding", c.storedStatus, c.storedSeenAt);
    stored.Metadata.fields["who"] = json::Value::String("stored");
    // Takes back the row with its id and times, which the final updated_at check needs.
    stored = Seed(stored, "resp-" + std::to_string(user));
    // Without this step a written row and an untouched one would carry the same updated_at.
    clock_.Advance(std::chrono::seconds(1));
    UserSurveyResponsePO in = Report(user, "marketing_composer_onboarding", c.status, c.seenAt);
    in.Metadata.fields["who"] = json::Value::String("incoming");
    Result<UserSurveyResponsePO> out = UpsertUserSurveyResponse(plain_, ctx_, &in);
    ZELNOR_ASSERT_OK(out);
    const UserSurveyResponsePO now = ReadResponse(stored.ResponseID);
    // Holds for unwritten cases too, where the upsert answers the stored row itself.
    EXPECT_EQ(now, *out);
    EXPECT_EQ(now.Status, c.wantStatus);
    EXPECT_EQ(SeenAt(now), c.wantSeenAt);
    EXPECT_EQ(now.Metadata.fields.at("who").AsString(), c.wantMetadata);
    EXPECT_EQ(now.UpdatedAt, c.written ? clock_.StoredNow() : stored.UpdatedAt);
  }
}

// The upsert cannot change the isolation level of a transaction it joins, so it has to detect the
// wrong one and refuse.
TEST_F(SurveysTest, ACallersRepeatableReadTransactionIsRefused) {
  const UserSurveyResponsePO r = Report(9, "canvas_onboarding", "seen");
  orm::TxOptions options;
  options.isolation = orm::Isolation::kRepeatableRead;
  Error inner;
  Status st = db_.Transaction(
      ctx_,
      [&](orm::Session& tx) -> Status {
        // Binds the store to the caller's transaction. The error is kept in a variable because the
        // callback itself succeeds.
        inner = ErrorOf(UpsertUserSurveyResponse(Database(tx, false), ctx_, &r));
        return Ok();  // the caller commits: the refused upsert wrote nothing
      },
      options);
  ZELNOR_ASSERT_OK(st);
  ASSERT_FALSE(inner.IsNil());
  EXPECT_EQ(inner.Text(), "状态问卷写入需要READ COMMITTED事务");
  EXPECT_TRUE(Responses().empty());

  // Inside a caller's READ COMMITTED transaction the upsert runs in it.
  options.isolation = orm::Isolation::kReadCommitted;
  // The same report now succeeds, so the isolation level alone caused the refusal.
  st = db_.Transaction(
      ctx_,
      [&](orm::Session& tx) -> Status {
        return ErrorOf(UpsertUserSurveyResponse(Database(tx, false), ctx_, &r)).IsNil()
                   ? Status(Ok())
                   : Status(Errorf("upsert failed"));
      },
      options);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(Responses().size(), 1u);
}

// Fixed numbers catch any change to the array text, the hash or the byte order. Processes with
// different derivations would take different locks for the same pair and stop excluding each
// other.
TEST_F(SurveysTest, LockKeyIsTheDigestOfTheCompactArray) {
  // sha256 of ["zelnor:user-survey-state",42,"onboarding"], first 8 bytes big-endian, signed.
  EXPECT_EQ(SurveyStateLockKey(42, "onboarding"), int64_t{2696222579583733719});
  EXPECT_EQ(SurveyStateLockKey(7, "marketing_composer_onboarding"), int64_t{6127705858325400964});
  // Neighbouring user ids get different keys, so these two users do not wait for each other.
  EXPECT_NE(SurveyStateLockKey(42, "onboarding"), SurveyStateLockKey(43, "onboarding"));
}

// Uses numbers that a double cannot hold, so any detour through floating point would show.
TEST_F(SurveysTest, NumbersComeBackExactly) {
  UserSurveyResponsePO r = Report(11, "agent_node_onboarding", "completed");
  // Has 21 significant digits, while a double keeps about 17.
  r.Answers.fields["big"] = json::Value::NumberLiteral("12345678901234567890.5");
  // Lies above the largest double, about 1.8e308, and would turn into infinity.
  r.Metadata.fields["n"] = json::Value::NumberLiteral("1e400");
  Result<UserSurveyResponsePO> out = UpsertUserSurveyResponse(plain_, ctx_, &r);
  ZELNOR_ASSERT_OK(out);
  const UserSurveyResponsePO stored = ReadResponse(out->ResponseID);
  EXPECT_EQ(stored.Answers.fields.at("big").NumberText(), "12345678901234567890.5");
  // Written back unchanged by an update that keeps it.
  UserSurveyResponsePO again = Report(11, "agent_node_onboarding", "completed");
  // Sends the value that was read back into the store, so it passes through decoding and encoding
  // once more.
  again.Answers = stored.Answers;
  ZELNOR_ASSERT_OK(UpsertUserSurveyResponse(plain_, ctx_, &again));
  std::vector<std::string> text;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &text, "SELECT answers::text FROM user_survey_responses"));
  ASSERT_EQ(text.size(), 1u);
  // The space after the colon comes from PostgreSQL's text form of jsonb; Encode itself writes
  // none.
  EXPECT_EQ(text[0], "{\"big\": 12345678901234567890.5}");
}

TEST_F(SurveysTest, AbsentObjectsAreStoredEmptyAndNullReadsEmpty) {
  UserSurveyResponsePO r = Report(12, "registration_invite_popup", "seen");
  Result<UserSurveyResponsePO> out = UpsertUserSurveyResponse(plain_, ctx_, &r);
  ZELNOR_ASSERT_OK(out);
  std::vector<std::string> text;
  // Concatenating with NULL gives NULL in SQL, so the expected text also proves that neither
  // column is NULL.
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &text, "SELECT answers::text || metadata::text FROM user_survey_responses"));
  EXPECT_EQ(text, (std::vector<std::string>{"{}{}"}));
  // Written with plain SQL because the store encodes an empty object as "{}" and so does not
  // produce NULL here.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE user_survey_responses SET answers = NULL"));
  EXPECT_TRUE(ReadResponse(out->ResponseID).Answers.empty());
  // A stored value of another kind cannot be read.
  SurveyJSONObject o;
  // Calls Scan directly, since a jsonb column would not deliver an integer kind.
  Status st = o.Scan(orm::Value::Int(3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid survey JSON storage type");
}

// All writers report the same new pair at once. Without the lock several could find no row and
// insert; with it the first inserts and the others update.
TEST_F(SurveysTest, ConcurrentUpsertsOfOnePairKeepOneRow) {
  constexpr int kWriters = 32;
  // Sized beforehand, so each writer stores its result in its own element and no lock is needed.
  std::vector<Error> errors(kWriters);
  testsupport::RunAtOnce(kWriters, [&](int i) {
    UserSurveyResponsePO r = Report(21, "skelt_html_publish_onboarding", "seen");
    // Each writer sends different answers, so the reports are not identical.
    r.Answers.fields["writer"] = json::Value::Int(i);
    errors[i] = ErrorOf(UpsertUserSurveyResponse(plain_, ctx_, &r));
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(Responses().size(), 1u);
}

// Fails one statement at a time and checks that the stored response is the same afterwards, which
// shows the transaction was rolled back.
TEST_F(SurveysTest, AFailedUpdateLeavesTheStoredResponse) {
  UserSurveyResponsePO r = Report(31, "onboarding", "seen");
  r.Answers.fields["a"] = json::Value::Int(1);
  Result<UserSurveyResponsePO> stored = UpsertUserSurveyResponse(plain_, ctx_, &r);
  ZELNOR_ASSERT_OK(stored);
  clock_.Advance(std::chrono::minutes(1));
  UserSurveyResponsePO change = Report(31, "onboarding", "completed");
  // BEGIN, SHOW, lock, SELECT, then the UPDATE fails unsent.
  for (size_t at : {2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(at);
    // The read at the end of the previous round was recorded too, so the list is emptied before
    // the next failure is set.
    statements_.Clear();
    statements_.FailAt(at, Errorf("injected"));
    Result<UserSurveyResponsePO> out = UpsertUserSurveyResponse(plain_, ctx_, &change);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), "injected");
    // Also the precondition of the next round, which again needs the original row to update.
    EXPECT_EQ(ReadResponse(stored->ResponseID), *stored);
  }
}

// Walks a general response through insert, repeat, a delete with the wrong type and a delete with
// the right one.
TEST_F(SurveysTest, GeneralResponsesAppendOnce) {
  UserSurveyResponsePO r;
  r.ResponseID = "general-1";
  r.SurveyType = "nps";
  r.Status = "completed";
  Result<bool> first = CreateSurveyResponse(plain_, ctx_, &r);
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(r.CreatedAt, clock_.StoredNow());
  // Copies the id but changes the status, so an overwrite by the second insert would be visible.
  UserSurveyResponsePO again = r;
  again.Status = "other";
  Result<bool> second = CreateSurveyResponse(plain_, ctx_, &again);
  ZELNOR_ASSERT_OK(second);
  // A repeated id is an answer of false, not an error.
  EXPECT_FALSE(*second);
  const std::vector<UserSurveyResponsePO> rows = Responses();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "completed");
  // General responses need no user, unlike those of the upsert.
  EXPECT_FALSE(rows[0].UserID.has_value());

  // The id exists but the type differs, so the row must survive for the delete that follows.
  Result<bool> wrongType = DeleteSurveyResponse(plain_, ctx_, "general-1", "onboarding");
  ZELNOR_ASSERT_OK(wrongType);
  EXPECT_FALSE(*wrongType);
  Result<bool> deleted = DeleteSurveyResponse(plain_, ctx_, "general-1", "nps");
  ZELNOR_ASSERT_OK(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_TRUE(Responses().empty());
}

// Lookup and delete treat a blank id as nothing found, while create refuses it with an error; none
// of them reaches the database.
TEST_F(SurveysTest, BlankIDsSendNothing) {
  // Covers a whitespace-only id as well as the empty one.
  for (std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    statements_.Clear();
    Result<std::optional<UserSurveyResponsePO>> byID = SurveyResponseByID(plain_, ctx_, id);
    ZELNOR_ASSERT_OK(byID);
    EXPECT_FALSE(byID->has_value());
    Result<bool> deleted = DeleteSurveyResponse(plain_, ctx_, id, "nps");
    ZELNOR_ASSERT_OK(deleted);
    EXPECT_FALSE(*deleted);
    UserSurveyResponsePO r;
    r.ResponseID = id;
    Result<bool> created = CreateSurveyResponse(plain_, ctx_, &r);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

// The upsert's and the list's branches on both dialects.
class SurveysDialectTest : public zelnor::testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<UserSurveyResponsePO>(ctx_));
    store_ = Database(db_, false);
  }
  // Stores a general response back-dated by age. This works because CreateSurveyResponse keeps a
  // creation time that is already set.
  Result<bool> Add(std::string id, std::string type, std::string answer, Duration age) {
    UserSurveyResponsePO r;
    r.ResponseID = std::move(id);
    r.SurveyType = std::move(type);
    r.Answers.fields["text"] = json::Value::String(std::move(answer));
    r.CreatedAt = clock_.StoredNow().Add(-age);
    return CreateSurveyResponse(store_, ctx_, &r);
  }
  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_P(SurveysDialectTest, UpsertTakesTheLockOnlyOnPostgres) {
  UserSurveyResponsePO r;
  r.UserID = 3;
  r.SurveyType = "onboarding";
  r.Status = "seen";
  statements_.Clear();
  // The first call takes the insert path and the second the update path, so both run on each
  // dialect.
  ZELNOR_ASSERT_OK(UpsertUserSurveyResponse(store_, ctx_, &r));
  ZELNOR_ASSERT_OK(UpsertUserSurveyResponse(store_, ctx_, &r));
  bool locked = false;
  for (const std::string& s : statements_.Sql())
    locked |= s.find("pg_advisory_xact_lock") != std::string::npos;
  // The lock must appear on PostgreSQL and must be missing on SQLite, which has no such function.
  EXPECT_EQ(locked, postgres());
  std::vector<UserSurveyResponsePO> rows;
  ZELNOR_ASSERT_OK(db_.Model<UserSurveyResponsePO>().Find(ctx_, &rows));
  // The second upsert found the first row by user and type and did not add another.
  EXPECT_EQ(rows.size(), 1u);
}

// Runs the list against four rows whose texts contain the LIKE wildcards, to show that they are
// searched literally.
TEST_P(SurveysDialectTest, ListFiltersPagesAndEscapesTheQuery) {
  // Ages fall from 4 hours to 1, so newest first reads r4, r3, r2, r1.
  ZELNOR_ASSERT_OK(Add("r1", "nps", "100% sure", std::chrono::hours(4)));
  ZELNOR_ASSERT_OK(Add("r2", "nps", "100 percent", std::chrono::hours(3)));
  ZELNOR_ASSERT_OK(Add("r3", "nps", "a_b", std::chrono::hours(2)));
  ZELNOR_ASSERT_OK(Add("r4", "csat", "50% off", std::chrono::hours(1)));
  struct Case {
    const char* name;
    SurveyFilter filter;
    int limit, offset;
    std::vector<std::string> want;
    int64_t total;
  };
  SurveyFilter percent;
  // Unescaped, the pattern would be %%% and match all four rows; only r1 and r4 contain a percent
  // sign.
  percent.Query = "%";
  SurveyFilter percentNps = percent;
  percentNps.SurveyTypes = {"nps"};
  SurveyFilter underscore;
  // Unescaped, an underscore stands for any single character and would match every row.
  underscore.Query = "_";
  SurveyFilter window;
  // The window starts exactly at r2's time and ends exactly at r4's, so r2 is in, r4 is out and r3
  // lies between.
  window.CreatedFrom = clock_.StoredNow().Add(-std::chrono::hours(3));
  window.CreatedTo = clock_.StoredNow().Add(-std::chrono::hours(1));
  SurveyFilter byID;
  byID.ResponseID = "r2";
  // In the last case the order r4, r3, r2, r1 with offset 1 and limit 2 yields r3 and r2, while
  // the total stays 4.
  const Case cases[] = {
      {"a percent sign matches only itself", percent, 10, 0, {"r4", "r1"}, 2},
      {"types narrow", percentNps, 10, 0, {"r1"}, 1},
      {"an underscore matches only itself", underscore, 10, 0, {"r3"}, 1},
      {"created window, from inclusive, to exclusive", window, 10, 0, {"r3", "r2"}, 2},
      {"by id", byID, 10, 0, {"r2"}, 1},
      {"the total counts beyond the page", SurveyFilter{}, 2, 1, {"r3", "r2"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ListSurveyResponsesResult> out =
        ListSurveyResponses(store_, ctx_, c.filter, c.limit, c.offset);
    ZELNOR_ASSERT_OK(out);
    std::vector<std::string> ids;
    for (const UserSurveyResponsePO& r : out->Rows) ids.push_back(r.ResponseID);
    // Comparing the ids as a list checks their order as well as their presence.
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(out->Total, c.total);
  }
}

// Runs each TEST_P of the suite once per dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, SurveysDialectTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
