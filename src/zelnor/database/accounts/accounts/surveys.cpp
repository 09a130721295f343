/*
 * Stores survey responses along two paths. An upsert checks the report, opens a transaction, and
 * on PostgreSQL locks the pair of user and type; it then reads the stored row and either inserts
 * the report or writes what the merge allows. General responses are appended, and the database's
 * conflict clause on the id absorbs repeats. The read and delete functions are single statements,
 * except the list, which runs a count and a page query in one transaction. Lock, read and write of
 * an upsert must stay in that order on the same transaction handle.
 */
#include "zelnor/database/accounts/accounts/surveys.h"

#include <array>
#include <cstring>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/database/accounts/accounts/caller_text.h"
#include "zelnor/database/accounts/accounts/optional_row.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kSurveySeenAtKey = "seen_at";

// What an update of a stored state response writes.
struct SurveyStateChange {
  // The stored status, not the reported one, when a "seen" report reaches a finished response.
  std::string Status;
  SurveyJSONObject Answers;
  SurveyJSONObject Metadata;
};

// The text of "seen_at" in the answers when it is a JSON string; empty otherwise.
std::string surveySeenAt(const SurveyJSONObject& answers) {
  auto it = answers.fields.find(std::string(kSurveySeenAtKey));
  // A "seen_at" that is a number, null or object counts as missing, so AsString is called on
  // strings only.
  if (it == answers.fields.end() || !it->second.IsString()) return {};
  return it->second.AsString();
}

// The time of an RFC 3339 "seen_at"; nullopt when it does not parse.
std::optional<Time> surveySeenAtTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<Time> t = Time::ParseRFC3339(text);
  // The parse error is dropped: a malformed stamp counts as no stamp and does not fail the upsert.
  if (!t) return std::nullopt;
  return *t;
}

// Works on a copy of the answers and sets the given text, not a reformatted time, so a stamp such
// as "2024-05-01T10:00:00+02:00" keeps its offset.
SurveyJSONObject withSurveySeenAt(SurveyJSONObject answers, const std::string& seenAt) {
  answers.fields[std::string(kSurveySeenAtKey)] = json::Value::String(seenAt);
  return answers;
}

// The merge of a report into the stored response of its pair; nullopt when nothing is written.
std::optional<SurveyStateChange> mergeSurveyState(const UserSurveyResponsePO& stored,
                                                  const UserSurveyResponsePO& report) {
  // For the other state types the report replaces status, answers and metadata whole; keys it
  // lacks are lost from the stored response.
  if (report.SurveyType != kSurveyTypeMarketingComposerOnboarding) {
    return SurveyStateChange{report.Status, report.Answers, report.Metadata};
  }
  const std::string previous = surveySeenAt(stored.Answers);
  const std::string incoming = surveySeenAt(report.Answers);
  const std::optional<Time> p = surveySeenAtTime(previous);
  const std::optional<Time> i = surveySeenAtTime(incoming);
  // A late "seen" must not reopen a finished response. With "completed" stored at 10:00, a "seen"
  // of 09:00 changes only seen_at to 09:00, while one of 11:00 writes nothing.
  if (report.Status == "seen" && (stored.Status == "skipped" || stored.Status == "completed")) {
    // A missing or unparsable stored stamp loses to any valid incoming one.
    if (i && (!p || i->Before(*p))) {
      return SurveyStateChange{stored.Status, withSurveySeenAt(stored.Answers, incoming),
                               stored.Metadata};
    }
    // The caller then returns the stored row without an UPDATE, so updated_at stays as it was.
    return std::nullopt;
  }
  // The stored stamp wins when the report has no valid one, a later one, or the same instant; in
  // the last case the stored spelling stays too.
  if (p && (!i || !i->Before(*p))) {
    return SurveyStateChange{report.Status, withSurveySeenAt(report.Answers, previous),
                             report.Metadata};
  }
  // Reached when the stored stamp is not valid or the incoming one is earlier, so the report's
  // answers go in unchanged.
  return SurveyStateChange{report.Status, report.Answers, report.Metadata};
}

// The body of the upsert, on the transaction's handle.
Result<UserSurveyResponsePO> upsertSurveyState(const Database& tx, const Context& ctx,
                                               UserSurveyResponsePO report) {
  if (tx.DB.Dialect() == orm::kPostgres) {
    // A caller's open transaction keeps its own isolation level whatever options the upsert
    // passes, so the server is asked for the level in force.
    Result<orm::ResultSet> isolation = tx.DB.Query(ctx, "SHOW transaction_isolation");
    if (!isolation) return Fail(isolation.error());
    // Under REPEATABLE READ the snapshot dates from before the wait for the lock. The SELECT below
    // could then miss a row that the previous lock holder has just committed, and a second row
    // would be inserted.
    if (isolation->empty() || isolation->At(0, 0).text() != "read committed") {
      return Fail(Errorf("状态问卷写入需要READ COMMITTED事务"));
    }
    // Must come before the SELECT: otherwise two first reports could both find no row and both
    // insert. PostgreSQL releases the lock when the transaction ends.
    Status locked =
        tx.DB.AdvisoryXactLock(ctx, SurveyStateLockKey(*report.UserID, report.SurveyType));
    if (!locked) return Fail(locked.error());
  }
  Result<std::optional<UserSurveyResponsePO>> stored =
      GetUserSurveyResponse(tx, ctx, *report.UserID, report.SurveyType);
  if (!stored) return Fail(stored.error());
  const Time now = tx.DB.Now().UTC();
  report.UpdatedAt = now;
  if (!stored->has_value()) {
    // An id or creation time given by the caller is kept on insert; the update path below ignores
    // both.
    if (report.ResponseID.empty()) report.ResponseID = NewUUIDv4();
    if (report.CreatedAt.IsZero()) report.CreatedAt = now;
    Status created = tx.DB.Create(ctx, &report);
    if (!created) return Fail(created.error());
    return report;
  }
  UserSurveyResponsePO current = std::move(**stored);
  std::optional<SurveyStateChange> change = mergeSurveyState(current, report);
  // Nothing to write: answer the row as it was read.
  if (!change) return current;
  // Addresses the row by the id just read, not by user and type, so one row at most changes. The
  // id, user, type and creation time are not among the written columns.
  Result<int64_t> n = tx.DB.Model<UserSurveyResponsePO>()
                          .Where("response_id = ?", current.ResponseID)
                          .UpdateColumns(ctx, {{"status", change->Status},
                                               {"answers", change->Answers},
                                               {"metadata", change->Metadata},
                                               {"updated_at", now}});
  if (!n) return Fail(n.error());
  // The row can vanish between SELECT and UPDATE, since DeleteSurveyResponse does not take the
  // advisory lock. Failing here avoids reporting a write that did not happen.
  if (*n != 1) return Fail(orm::ErrRecordNotFound);
  // Mirrors the written columns onto the row read earlier, which saves a second SELECT. The moves
  // must follow the UPDATE, which reads the same values.
  current.Status = std::move(change->Status);
  current.Answers = std::move(change->Answers);
  current.Metadata = std::move(change->Metadata);
  current.UpdatedAt = now;
  return current;
}

// The LIKE pattern of a search text: backslash, percent and underscore escaped, then wrapped in %.
std::string surveySearchPattern(std::string_view query) {
  std::string pattern = "%";
  for (char c : query) {
    // The backslash is escaped as well, or one typed by the user would change the meaning of the
    // next character. For example, 50%_a becomes %50\%\_a%.
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

// Builds a fresh query on each call, so the count and the page share the same conditions. Unset
// fields add none, and an empty filter matches all rows.
orm::Query<UserSurveyResponsePO> filteredSurveyResponses(const orm::Session& s,
                                                         const SurveyFilter& filter) {
  orm::Query<UserSurveyResponsePO> q = s.Model<UserSurveyResponsePO>();
  if (!filter.SurveyTypes.empty()) q.Where("?", IDIn(s, "survey_type", filter.SurveyTypes));
  if (!filter.ResponseID.empty()) q.Where("response_id = ?", filter.ResponseID);
  if (filter.CreatedFrom) q.Where("created_at >= ?", filter.CreatedFrom->UTC());
  if (filter.CreatedTo) q.Where("created_at < ?", filter.CreatedTo->UTC());
  // The search runs over the JSON text, so key names match as well as values.
  if (!filter.Query.empty()) {
    const std::string pattern = surveySearchPattern(filter.Query);
    // ILIKE exists on PostgreSQL only; SQLite's LIKE ignores ASCII case by default. Both name the
    // escape character, because SQLite has no default one.
    if (s.Dialect() == orm::kPostgres) {
      q.Where("(answers::text ILIKE ? ESCAPE '\\' OR metadata::text ILIKE ? ESCAPE '\\')", pattern,
              pattern);
    } else {
      q.Where("(answers LIKE ? ESCAPE '\\' OR metadata LIKE ? ESCAPE '\\')", pattern, pattern);
    }
  }
  return q;
}

}  // namespace

const json::Record<SurveyFilter>& SurveyFilter::JsonRecord() {
  // Built once on first use and never destroyed, so the reference stays valid until the process
  // ends.
  static const auto& record = *new auto(json::Record<SurveyFilter>("SurveyFilter")
                                            .Field("survey_types", &SurveyFilter::SurveyTypes)
                                            .Field("response_id", &SurveyFilter::ResponseID)
                                            .Field("query", &SurveyFilter::Query)
                                            .Field("created_from", &SurveyFilter::CreatedFrom)
                                            .Field("created_to", &SurveyFilter::CreatedTo));
  return record;
}

// Compares exact bytes, without trimming or case folding: " onboarding" is not a state type. A new
// state type has to be added to this list before the upsert accepts it.
bool IsStateSurveyType(std::string_view surveyType) {
  static constexpr std::array<std::string_view, 6> kTypes = {
      kSurveyTypeOnboarding,
      kSurveyTypeCanvasOnboarding,
      kSurveyTypeAgentNodeOnboarding,
      kSurveyTypeRegistrationInvitePopup,
      kSurveyTypeSkeltHTMLPublishOnboarding,
      kSurveyTypeMarketingComposerOnboarding};
  for (std::string_view t : kTypes) {
    if (t == surveyType) return true;
  }
  return false;
}

// Processes exclude each other only if they build the same bytes here, so any change to the text
// or hash splits the lock. Two pairs with equal keys would merely queue for each other.
int64_t SurveyStateLockKey(int64_t userID, std::string_view surveyType) {
  std::string text = "[\"zelnor:user-survey-state\",";
  json::AppendInt(text, userID);
  text.push_back(',');
  json::AppendString(text, surveyType);
  text.push_back(']');
  const Sha256Digest digest = Sha256(text);
  uint64_t key = 0;
  // Each step shifts the earlier bytes up, whatever the machine's byte order: 0x12 then 0x34 gives
  // 0x1234.
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  int64_t signedKey = 0;
  // Copies the bits unchanged, so keys from 2^63 upwards come out negative, matching the signed
  // bigint the lock function takes.
  std::memcpy(&signedKey, &key, sizeof key);
  return signedKey;
}

Result<UserSurveyResponsePO> UpsertUserSurveyResponse(const Database& db, const Context& ctx,
                                                      const UserSurveyResponsePO* response) {
  // The null test must come first, then the test for a present user id, as each later operand
  // dereferences the earlier one.
  if (response == nullptr || !response->UserID || *response->UserID <= 0) {
    return Fail(Errorf("状态类问卷需要有效用户ID"));
  }
  if (!IsStateSurveyType(response->SurveyType)) return Fail(Errorf("通用问卷必须追加保存"));
  // Defaults are filled into a copy; the caller's response stays unchanged.
  UserSurveyResponsePO report = *response;
  orm::TxOptions options;
  options.isolation = orm::Isolation::kReadCommitted;
  return db.DB.Transaction<UserSurveyResponsePO>(
      ctx,
      [&](orm::Session& tx) -> Result<UserSurveyResponsePO> {
        // Binds the store to this transaction, so lock, read and write run on one connection.
        return upsertSurveyState(db.WithTx(tx), ctx, report);
      },
      options);
}

Result<std::optional<UserSurveyResponsePO>> GetUserSurveyResponse(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID,
                                                                  std::string_view surveyType) {
  // General surveys may have several rows for one pair; the id breaks ties of created_at, which
  // makes the chosen row deterministic.
  return internal::optionalRow(db.DB.Model<UserSurveyResponsePO>()
                                   .Where("user_id = ? AND survey_type = ?", userID, surveyType)
                                   .Order("created_at ASC, response_id ASC"),
                               ctx, RowPick::kTake);
}

Result<bool> CreateSurveyResponse(const Database& db, const Context& ctx,
                                  UserSurveyResponsePO* response) {
  // All checks precede the time defaults and the insert, so a refused response is left unmodified.
  Status id = CheckCallerID("survey response id", response->ResponseID);
  if (!id) return Fail(id.error());
  if (Status st = internal::checkAccountTexts({{"survey response id", response->ResponseID},
                                               {"survey type", response->SurveyType},
                                               {"survey status", response->Status}});
      !st) {
    return Fail(st.error());
  }
  if (Status st = internal::checkSurveyJSONText("survey answers", response->Answers); !st) {
    return Fail(st.error());
  }
  if (Status st = internal::checkSurveyJSONText("survey metadata", response->Metadata); !st) {
    return Fail(st.error());
  }
  const Time now = db.DB.Now().UTC();
  // A time already set is kept, which allows back-dated responses.
  if (response->CreatedAt.IsZero()) response->CreatedAt = now;
  if (response->UpdatedAt.IsZero()) response->UpdatedAt = now;
  // A repeated id inserts zero rows and answers false, leaving the stored response alone. Only
  // conflicts on response_id are absorbed; other constraint violations remain errors.
  Result<int64_t> n = db.DB.Model<UserSurveyResponsePO>()
                          .OnConflict(orm::OnConflict::DoNothing({"response_id"}))
                          .Create(ctx, response);
  if (!n) return Fail(n.error());
  return *n == 1;
}

Result<std::optional<UserSurveyResponsePO>> SurveyResponseByID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view responseID) {
  if (BlankID(responseID)) return std::optional<UserSurveyResponsePO>();
  return internal::optionalRow(
      db.DB.Model<UserSurveyResponsePO>().Where("response_id = ?", responseID), ctx,
      RowPick::kTake);
}

Result<ListSurveyResponsesResult> ListSurveyResponses(const Database& db, const Context& ctx,
                                                      const SurveyFilter& filter, int limit,
                                                      int offset) {
  orm::TxOptions options;
  // Count and page read the same snapshot, so a response inserted between the two statements
  // cannot make them disagree.
  options.isolation = orm::Isolation::kRepeatableRead;
  options.read_only = true;
  return db.DB.Transaction<ListSurveyResponsesResult>(
      ctx,
      [&](orm::Session& tx) -> Result<ListSurveyResponsesResult> {
        ListSurveyResponsesResult out;
        Result<int64_t> total = filteredSurveyResponses(tx, filter).Count(ctx);
        if (!total) return Fail(total.error());
        out.Total = *total;
        // The id breaks ties of created_at; without it, rows with equal times could repeat or go
        // missing between pages.
        ZELNOR_ASSIGN_OR_RETURN(out.Rows, filteredSurveyResponses(tx, filter)
                                              .Order("created_at DESC, response_id DESC")
                                              .Limit(limit)
                                              .Offset(offset)
                                              .All(ctx));
        return out;
      },
      options);
}

Result<bool> DeleteSurveyResponse(const Database& db, const Context& ctx,
                                  std::string_view responseID, std::string_view surveyType) {
  if (BlankID(responseID)) return false;
  // The type must match as well, so an id paired with the wrong type deletes nothing and answers
  // false.
  Result<int64_t> n = db.DB.Model<UserSurveyResponsePO>()
                          .Where("response_id = ? AND survey_type = ?", responseID, surveyType)
                          .Delete(ctx);
  if (!n) return Fail(n.error());
  return *n == 1;
}

}  // namespace zelnor::database
