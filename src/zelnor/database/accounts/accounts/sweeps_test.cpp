// The store sweeps of the accounts store: the users read by 70,000 ids or e-mails, the survey
// responses by 70,000 types, the paged listings through ties, and the UTM report and the personal
// key insert replayed by their keys.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accounts/credit_experiments.h"
#include "zelnor/database/accounts/accounts/growth_testing.h"
#include "zelnor/database/accounts/accounts/personal_keys.h"
#include "zelnor/database/accounts/accounts/surveys.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/accounts/accounts/utms.h"
#include "zelnor/database/accounts/accounts/voices.h"

namespace zelnor::database {
namespace {

// Runs the accounts store's read and write functions through five shared sweeps: long id lists,
// paging, replayed writes, caller text and query plans. Each test builds a table of rows whose
// lambdas seed tables, call one store function and reduce its answer to plain strings, counts or
// statuses, then hands that table to a testsupport sweep that drives the lambdas. Seeding goes
// through db_, while the function under test runs on plain_, guarded_ or a Database built on the
// session the sweep passes in. SetUp must finish first, because it adds the credit experiment
// tables, and the replay rows share the fixture's key-to-user map.
class AccountsSweepsTest : public testsupport::GrowthStoreTest {
 protected:
  void SetUp() override {
    GrowthStoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so this
    // override would carry on and use db_ without the check.
    if (IsSkipped() || HasFatalFailure()) return;
    // The assignment listing in PagingSweep reads these tables. The extra parentheses keep the
    // comma between the template arguments from splitting the macro's argument in two.
    ASSERT_TRUE((db_.AutoMigrate<CreditExperimentPO, CreditExperimentAssignmentPO>(ctx_).ok()));
  }
  // The user a sweep key stands for (a new number per key).
  int64_t UserOf(const std::string& key) {
    // Looking up the key and adding it form one step under the lock, so two threads asking for the
    // same new key get the same number.
    std::lock_guard lock(mu_);
    // The size is read before the insert, so the first key gets 100, the second 101, and a key
    // seen before keeps its stored number because try_emplace leaves an existing entry alone.
    auto [it, added] = users_.try_emplace(key, static_cast<int64_t>(users_.size()) + 100);
    return it->second;
  }
  // The count n is bound to the single placeholder in the SQL, the upper end of generate_series.
  // It runs under the fixture's ctx_, which is why the seeds calling it leave their own context
  // unnamed.
  Status Seed(const std::string& sql, int n) {
    return testsupport::SweepStatus(db_.Exec(ctx_, sql, n));
  }
  // Takes one id from each row in the order given and keeps repeats, so a row that a page returns
  // twice or out of place still shows in the result.
  template <class T, class F>
  static std::vector<std::string> IdsOf(const std::vector<T>& rows, F id) {
    std::vector<std::string> ids;
    for (const T& r : rows) ids.push_back(id(r));
    return ids;
  }

  // Guards users_, which UserOf both reads and extends.
  std::mutex mu_;
  // Entries are never removed, and the numbering relies on that: a smaller map would hand out a
  // number already in use.
  std::map<std::string, int64_t> users_;
};

// Each seed stores five rows and returns the values to look them up by; each call returns the
// values found on the loaded rows. PostgreSQL binds at most 65,535 parameters in one statement, so
// a lookup that bound one parameter per value would fail on a list of 70,000.
TEST_F(AccountsSweepsTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "GetUsersByIDs",
          .numeric = true,
          .tables = {"users"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            // The ids come from the database as text because the sweep deals in strings for every
            // operation, numeric or not.
            std::vector<std::string> ids;
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &ids,
                "INSERT INTO users (external_id, created_at, updated_at) SELECT 'e' || g, now(), "
                "now() FROM generate_series(1, 5) g RETURNING id::text"));
            return ids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            std::vector<int64_t> numbers;
            // std::stoll throws on text that does not start with a number, so this row depends on
            // being given decimal ids, such as those the seed reads back with id::text.
            for (const std::string& id : ids) numbers.push_back(std::stoll(id));
            ZELNOR_ASSIGN_OR_RETURN(auto found, GetUsersByIDs(plain_, ctx, numbers));
            std::vector<std::string> out;
            // The id is taken from the loaded user, not from the key it is filed under, so a key
            // merely echoed from the request cannot pass for a stored row.
            for (const auto& [id, user] : found) out.push_back(std::to_string(user.ID));
            return out;
          },
      },
      {
          .operation = "ListUsersByGlobalUIDs",
          .tables = {"users"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> uids;
            // The uids run from g1 to g5, one per user, so each value in the list can lead to one
            // row only.
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &uids,
                "INSERT INTO users (external_id, global_uid, created_at, updated_at) SELECT 'e' || "
                "g, "
                "'g' || g, now(), now() FROM generate_series(1, 5) g RETURNING global_uid"));
            return uids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> uids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto found, ListUsersByGlobalUIDs(plain_, ctx, uids));
            std::vector<std::string> out;
            for (const auto& [key, user] : found) out.push_back(user.GlobalUID);
            return out;
          },
      },
      {
          .operation = "GetUsersByEmails",
          .tables = {"users"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> emails;
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &emails,
                "INSERT INTO users (external_id, email, created_at, updated_at) SELECT 'e' || g, "
                "'m' || g || '@x.io', now(), now() FROM generate_series(1, 5) g RETURNING email"));
            return emails;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> emails) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto found, GetUsersByEmails(plain_, ctx, emails));
            std::vector<std::string> out;
            // As with the uids, the stored column is reported, so the sweep compares what the row
            // holds and not the form in which the key was looked up.
            for (const auto& [key, user] : found) out.push_back(user.Email);
            return out;
          },
      },
      {
          .operation = "ListSurveyResponses",
          .tables = {"user_survey_responses"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> types;
            // Every response gets a type of its own, t1 to t5, so a type stands for exactly one
            // row and can serve as its id here.
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &types,
                "INSERT INTO user_survey_responses (response_id, user_id, survey_type, status, "
                "answers, metadata, created_at, updated_at) SELECT 'r' || g, g, 't' || g, "
                "'completed', '{}', '{}', now(), now() FROM generate_series(1, 5) g "
                "RETURNING survey_type"));
            return types;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> types) -> Result<std::vector<std::string>> {
            SurveyFilter filter;
            filter.SurveyTypes.assign(types.begin(), types.end());
            // The limit of 100 is well above the five seeded rows, so one page from offset 0 holds
            // every match and paging cannot hide one.
            ZELNOR_ASSIGN_OR_RETURN(auto page, ListSurveyResponses(plain_, ctx, filter, 100, 0));
            return IdsOf(page.Rows, [](const UserSurveyResponsePO& r) { return r.SurveyType; });
          },
      }};
  testsupport::IdListSweep(db_).Expect("accounts/accounts", rows);
}

// In the SQL seeds every row has the same created_at, so ordering by time alone leaves them all
// tied. The database may order ties differently from one query to the next, and pages cut by
// offset could then repeat or miss rows. With 5 rows and a limit of 2, the offsets 0, 2 and 4 give
// each id once only if a unique column settles the ties.
TEST_F(AccountsSweepsTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {
      {
          .operation = "ListPersonalKeys",
          .tables = {"personal_api_keys"},
          .seed =
              [&](const Context&, int n) {
                // All keys belong to user 1, the user the page call asks for, so n seeded rows
                // mean n listed rows. The key id, hash and request id vary with g to stay
                // distinct.
                return Seed(
                    "INSERT INTO personal_api_keys (key_id, user_id, global_uid, workspace_id, "
                    "source_service, name, secret_hash, request_id, created_at) SELECT 'k' || "
                    "g, 1, 'g1', 'w', '', 'n', 'h' || g, 'r' || g, '2025-01-01Z' FROM "
                    "generate_series(1, ?) g",
                    n);
              },
          .page = testsupport::PageByOffset([&](const Context& ctx, int offset,
                                                int limit) -> Result<std::vector<std::string>> {
            // This listing takes the limit before the offset, the reverse of the order the lambda
            // receives them in. Both are ints, so a swap would compile and quietly ask for the
            // wrong page.
            ZELNOR_ASSIGN_OR_RETURN(auto keys, ListPersonalKeys(plain_, ctx, 1, "", limit, offset));
            return IdsOf(keys, [](const PersonalAPIKeyPO& k) { return k.KeyID; });
          }),
      },
      {
          .operation = "ListUsers",
          .tables = {"users"},
          .seed =
              [&](const Context&, int n) {
                return Seed(
                    "INSERT INTO users (external_id, created_at, updated_at) SELECT 'e' || g, "
                    "'2025-01-01Z', '2025-01-01Z' FROM generate_series(1, ?) g",
                    n);
              },
          .page = testsupport::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                // Here the offset comes first, unlike in ListPersonalKeys and ListSurveyResponses.
                ZELNOR_ASSIGN_OR_RETURN(auto users, ListUsers(plain_, ctx, offset, limit));
                return IdsOf(users, [](const UserPO& u) { return std::to_string(u.ID); });
              }),
      },
      {
          .operation = "ListSurveyResponses",
          .tables = {"user_survey_responses"},
          .seed =
              [&](const Context&, int n) {
                return Seed(
                    "INSERT INTO user_survey_responses (response_id, user_id, survey_type, "
                    "status, answers, metadata, created_at, updated_at) SELECT 'r' || g, g, "
                    "'general', 'completed', '{}', '{}', '2025-01-01Z', '2025-01-01Z' FROM "
                    "generate_series(1, ?) g",
                    n);
              },
          .page = testsupport::PageByOffset([&](const Context& ctx, int offset,
                                                int limit) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto page, ListSurveyResponses(plain_, ctx, {}, limit, offset));
            return IdsOf(page.Rows, [](const UserSurveyResponsePO& r) { return r.ResponseID; });
          }),
      },
      {
          .operation = "ListUserUTMsBySource",
          .tables = {"user_utms"},
          .seed =
              [&](const Context&, int n) {
                return Seed(
                    "INSERT INTO user_utms (user_id, utm_source, created_at, updated_at) "
                    "SELECT g, 'News', '2025-01-01Z', '2025-01-01Z' FROM "
                    "generate_series(1, ?) g",
                    n);
              },
          .page = testsupport::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                // The rows hold 'News' and the call asks for 'news', so the pages have rows only
                // if the source is matched without regard to case.
                ZELNOR_ASSIGN_OR_RETURN(auto utms,
                                        ListUserUTMsBySource(plain_, ctx, "news", offset, limit));
                return IdsOf(utms, [](const UserUTMPO& u) { return std::to_string(u.UserID); });
              }),
      },
      {
          .operation = "ListCreditExperimentAssignmentDetails",
          .tables = {"credit_experiment_assignments"},
          .seed = [&](const Context& ctx, int n) -> Status {
            // One row made through the ORM serves as the template for the copies, so only the
            // columns that must differ are spelled out below. Its experiment id and variant must
            // agree with the arguments of the page call, or the listing would find nothing.
            CreditExperimentAssignmentPO a;
            a.ExperimentID = 1;
            a.ExperimentVersion = 1;
            a.Variant = "treatment";
            a.GrantSourceID = "template";
            a.GrantStatus = "pending";
            ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &a));
            // For i = 1 the expressions give id 2, user 1 and grant source 'src-1'. No copy can
            // share the template's own grant source, which lacks the 'src-' prefix.
            return testsupport::CopyTemplateRows(ctx, db_, "credit_experiment_assignments",
                                                 "grant_source_id",
                                                 {{"id", "i + 1"},
                                                  {"user_id", "i"},
                                                  {"assignment_sequence", "i"},
                                                  {"pair_index", "i"},
                                                  {"grant_source_id", "'src-' || i"}},
                                                 1, n);
          },
          .page = testsupport::PageByOffset(
              [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
                ZELNOR_ASSIGN_OR_RETURN(auto page, ListCreditExperimentAssignmentDetails(
                                                       plain_, ctx, 1, "treatment", offset, limit));
                return IdsOf(page.Rows, [](const CreditExperimentAssignmentDetailRow& r) {
                  return std::to_string(r.UserID);
                });
              }),
      },
  };
  testsupport::PagingSweep(db_).Expect("accounts/accounts", rows);
}

// Each call writes through the session the sweep hands it, and each count looks up the same key
// through db_. The two lambdas must derive the row's key alike, or the count would miss what the
// call wrote.
TEST_F(AccountsSweepsTest, ReplaySweep) {
  const std::vector<testsupport::ReplayRow> rows = {
      {
          .operation = "InsertUserUTMIfAbsent",
          .tables = {"user_utms"},
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& call) -> Status {
            // Every attribution column filled by the first report, so a later one fills nothing.
            const bool other = call.variant == testsupport::kReplayDifferent;
            UserUTMPO u;
            // Repeats of one sweep key reach the same user and a new key reaches a new one, so the
            // user id acts as the replay key of this insert.
            u.UserID = UserOf(call.key);
            u.UTMSource = other ? "ads" : "news";
            u.RawQuery = testsupport::ReplayJSON(call.variant);
            // The loop goes over pointers to the members, so each assignment changes u itself and
            // not a copy of the string.
            for (std::string* column : {&u.GCLID, &u.GBraid, &u.WBraid, &u.ClientID, &u.SessionID,
                                        &u.OSZVID, &u.OSZCLID}) {
              *column = other ? "other" : "first";
            }
            // This column is a number and so stays out of the string loop; both variants give it a
            // non-zero value.
            u.OSZLID = other ? 2 : 1;
            u.CreatedAt = call.at;
            return testsupport::SweepStatus(InsertUserUTMIfAbsent(Database(s, false), ctx, u));
          },
          .count =
              [&](const Context& ctx, const std::string& key) {
                return db_.Model<UserUTMPO>().Where("user_id = ?", UserOf(key)).Count(ctx);
              },
          // The first attribution stays: a later report fills only what is empty.
          .different_conflicts = false,
      },
      {
          .operation = "InsertPersonalKey",
          .tables = {"personal_api_keys"},
          .call = [&](const Context& ctx, const orm::Session& s,
                      const testsupport::ReplayCall& call) -> Status {
            PersonalAPIKeyPO k;
            // Each call its own key id and digest: the request id is the replay's key.
            static std::atomic<int> serial{0};
            // The increment is atomic, so calls running at once never share a number: one gets
            // key-1 and hash-1, another key-2 and hash-2. A repeated call can therefore clash with
            // the earlier one only through its request id.
            const std::string n = std::to_string(++serial);
            k.KeyID = "key-" + n;
            k.UserID = 1;
            k.GlobalUID = "g1";
            k.WorkspaceID = "w";
            // The variant changes only the name, under an unchanged request id, so it stands for
            // the same request sent again with other content.
            k.Name = call.variant == testsupport::kReplayDifferent ? "other" : "label";
            k.SecretHash = "hash-" + n;
            k.RequestID = call.key;
            k.CreatedAt = call.at;
            return testsupport::SweepStatus(InsertPersonalKey(Database(s, false), ctx, k));
          },
          .count =
              [&](const Context& ctx, const std::string& key) {
                return db_.Model<PersonalAPIKeyPO>().Where("request_id = ?", key).Count(ctx);
              },
          // A stored request id keeps its first key; the insert does nothing.
          .different_conflicts = false,
      },
  };
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("accounts/accounts", rows);
}

// Caller text of the identity, key, UTM, voice and survey writers: refused before any statement,
// or stored whole; blank and padded ids match nothing.
TEST_F(AccountsSweepsTest, TextSweep) {
  // The refusal is recognised by its wording, and every text row uses this check. Rewording the
  // store's message means changing this string too.
  auto invalid = [](const Error& e) {
    return e.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
  };
  // The fixed id 1, 'e1' and 'g1' are repeated as literals by the rows that use this setup.
  // CreateUser leaves the setup out because it passes the same 'e1' for the user it creates.
  auto seedUser = [&](const Context& ctx) {
    return db_.ExecScript(ctx,
                          "INSERT INTO users (id, external_id, global_uid, email, created_at, "
                          "updated_at) VALUES (1, 'e1', 'g1', 'a@x.io', now(), now())");
  };
  // A missing user gives an empty optional and a user with a blank name gives an empty string, so
  // a lost row is not mistaken for lost text.
  auto userName = [&](const Context& ctx) -> Result<std::optional<std::string>> {
    ZELNOR_ASSIGN_OR_RETURN(auto u, GetUserByID(plain_, ctx, 1));
    if (!u) return std::optional<std::string>();
    return std::optional<std::string>(u->Name);
  };
  // Shared by all rows. It cannot be narrowed to the table an operation writes, since seedUser
  // also leaves a users row behind for operations such as InsertPersonalKey.
  const std::vector<std::string> tables = {"users", "personal_api_keys", "user_utms", "user_voices",
                                           "user_survey_responses"};
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateUser",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The name is read back by the new id in a second query, so the result shows what was
            // stored and not what CreateUser returned.
            ZELNOR_ASSIGN_OR_RETURN(UserPO u, CreateUser(guarded_, ctx, "e1", "a@x.io", text, ""));
            ZELNOR_ASSIGN_OR_RETURN(auto stored, GetUserByID(plain_, ctx, u.ID));
            if (!stored) return std::optional<std::string>();
            return std::optional<std::string>(stored->Name);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateUser",
          .tables = tables,
          .setup = seedUser,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Only the id and the name are set, and only the name is read back, so this row says
            // nothing about the user's other columns.
            UserPO u;
            u.ID = 1;
            u.Name = text;
            ZELNOR_RETURN_IF_ERROR(UpdateUser(guarded_, ctx, &u));
            return userName(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateUserEmailAfterChange",
          .tables = tables,
          .setup = seedUser,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(UpdateUserEmailAfterChange(plain_, ctx, 1, text, Time()));
            ZELNOR_ASSIGN_OR_RETURN(auto u, GetUserByID(plain_, ctx, 1));
            if (!u) return std::optional<std::string>();
            // The email is stored trimmed, while the sweep expects its own text back. When "  a "
            // is stored as "a", the original "  a " is returned and counts as whole; any other
            // stored value, such as a shortened one, is returned as it is and shows up as a
            // difference.
            return std::optional<std::string>(u->Email == TrimSpace(text) ? text : u->Email);
          },
          .invalid = invalid,
      },
      {
          .operation = "InsertPersonalKey",
          .tables = tables,
          .setup = seedUser,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            UserPO owner;
            owner.ID = 1;
            owner.GlobalUID = "g1";
            // MakeKey fills in a complete key for the suffix "1", whose id is the "key-1" read
            // back below; only the name is then replaced by the text.
            PersonalAPIKeyPO k = MakeKey(owner, "1");
            k.Name = text;
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(InsertPersonalKey(guarded_, ctx, k)));
            ZELNOR_ASSIGN_OR_RETURN(auto stored, PersonalKeyByID(plain_, ctx, "key-1"));
            if (!stored) return std::optional<std::string>();
            return std::optional<std::string>(stored->Name);
          },
          .invalid = invalid,
      },
      {
          .operation = "InsertUserUTMIfAbsent",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            UserUTMPO u;
            u.UserID = 1;
            u.UTMCampaign = text;
            // The text is checked on the row the insert itself hands back, with no second query.
            // No attribution is seeded first, so the campaign comes from this call.
            ZELNOR_ASSIGN_OR_RETURN(auto out, InsertUserUTMIfAbsent(plain_, ctx, u));
            if (!out.Stored) return std::optional<std::string>();
            return std::optional<std::string>(out.Stored->UTMCampaign);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateUserVoice",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            UserVoicePO v;
            v.VoiceID = "voice-1";
            v.UserID = 1;
            v.Name = text;
            v.Status = "cloning";
            ZELNOR_RETURN_IF_ERROR(CreateUserVoice(plain_, ctx, &v));
            ZELNOR_ASSIGN_OR_RETURN(auto stored, GetUserVoiceByID(plain_, ctx, "voice-1"));
            if (!stored) return std::optional<std::string>();
            return std::optional<std::string>(stored->Name);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateSurveyResponse",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            UserSurveyResponsePO r;
            r.ResponseID = "resp-1";
            r.SurveyType = "general";
            r.Status = "completed";
            // The text goes inside the JSON answers and not into a column of its own, so it has to
            // survive being written as JSON and parsed again.
            r.Answers.fields["comment"] = json::Value::String(text);
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(CreateSurveyResponse(plain_, ctx, &r)));
            ZELNOR_ASSIGN_OR_RETURN(auto stored, SurveyResponseByID(plain_, ctx, "resp-1"));
            if (!stored) return std::optional<std::string>();
            auto it = stored->Answers.fields.find("comment");
            // The response exists but has lost its answer, so an empty string is returned instead
            // of an empty optional; it differs from any text that was not itself empty.
            if (it == stored->Answers.fields.end()) return std::optional<std::string>("");
            return std::optional<std::string>(it->second.AsString());
          },
          .invalid = invalid,
      },
  };
  // Each seed returns the id of a row that does exist, so when a blank or padded form of it finds
  // nothing, the cause is the id and not an empty table.
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "PersonalKeyByRequest",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            ZELNOR_RETURN_IF_ERROR(seedUser(ctx));
            UserPO owner;
            owner.ID = 1;
            owner.GlobalUID = "g1";
            ZELNOR_RETURN_IF_ERROR(
                testsupport::SweepStatus(InsertPersonalKey(plain_, ctx, MakeKey(owner, "1"))));
            // This must equal the request id that MakeKey builds from "1"; if that format changes,
            // this literal and the "key-1" above have to follow.
            return std::string("req-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(auto found, PersonalKeyByRequest(plain_, ctx, id));
            return found.has_value();
          },
      },
      {
          .operation = "GetUserByExternalID",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // The returned id is the external id that seedUser stores, so the two literals must
            // stay the same.
            ZELNOR_RETURN_IF_ERROR(seedUser(ctx));
            return std::string("e1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(auto found, GetUserByExternalID(plain_, ctx, id));
            return found.has_value();
          },
      },
      {
          .operation = "GetUserVoiceByID",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            UserVoicePO v;
            v.VoiceID = "voice-1";
            v.UserID = 1;
            v.Status = "ready";
            ZELNOR_RETURN_IF_ERROR(CreateUserVoice(plain_, ctx, &v));
            return std::string("voice-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(auto found, GetUserVoiceByID(plain_, ctx, id));
            return found.has_value();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("accounts/accounts", texts, blanks);
}

// The listings at 10^5 rows in the shape that hurts: every key one user's, every attribution of
// one source.
TEST_F(AccountsSweepsTest, PlanSweep) {
  auto seeded = [&](const std::string& sql) {
    // The SQL is captured by copy because this lambda runs long after seeded has returned, when
    // the temporary string behind the parameter is gone. A reference to it would dangle.
    return [&, sql](const Context& ctx) { return testsupport::SweepStatus(db_.Exec(ctx, sql)); };
  };
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListUsers",
          .tables = {"users"},
          .seed = seeded("INSERT INTO users (external_id, created_at, updated_at) SELECT 'e' || "
                         "g, now(), now() FROM generate_series(1, 100000) g"),
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Asks for the first 100 of 100,000 users. now() is fixed within a transaction, so
                // all the seeded users share one created_at and the time cannot tell them apart.
                return testsupport::SweepStatus(ListUsers(Database(s, false), ctx, 0, 100));
              },
      },
      {
          .operation = "ListPersonalKeys",
          .tables = {"personal_api_keys"},
          .seed = seeded("INSERT INTO personal_api_keys (key_id, user_id, global_uid, "
                         "workspace_id, source_service, name, secret_hash, request_id, "
                         "created_at) SELECT 'k' || g, 1, 'g1', 'w', '', 'n', 'h' || g, 'r' || g, "
                         "now() - g * interval '1 second' FROM generate_series(1, 100000) g"),
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Filtering by user 1 rules out none of the 100,000 keys. Their times are one
                // second apart, reaching back almost 28 hours from the newest at g = 1, so there
                // are no ties here, unlike in PagingSweep.
                return testsupport::SweepStatus(
                    ListPersonalKeys(Database(s, false), ctx, 1, "", 100, 0));
              },
      },
      {
          .operation = "ListUserUTMsBySource",
          .tables = {"user_utms"},
          .seed = seeded("INSERT INTO user_utms (user_id, utm_source, created_at, updated_at) "
                         "SELECT g, CASE WHEN g % 100 = 0 THEN 'Ads' ELSE 'News' END, now(), "
                         "now() FROM generate_series(1, 100000) g"),
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Every hundredth row is 'Ads', which leaves 99,000 of the 100,000 under 'News'.
                // The source filter therefore hardly narrows the listing, although only 100 rows
                // are wanted.
                return testsupport::SweepStatus(
                    ListUserUTMsBySource(Database(s, false), ctx, "news", 0, 100));
              },
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("accounts/accounts", rows);
}

}  // namespace
}  // namespace zelnor::database
