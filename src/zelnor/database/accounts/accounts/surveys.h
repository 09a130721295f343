// The store of survey responses (user_survey_responses).
//
// State surveys (the six types of IsStateSurveyType) keep one logical response per user and type:
// UpsertUserSurveyResponse inserts it on the first report and updates it in place afterwards,
// inside a READ COMMITTED transaction (or the caller's) that on PostgreSQL first checks the
// isolation level and then takes the pair's transaction advisory lock (SurveyStateLockKey), so
// concurrent reports of one pair queue and the later one updates the row the earlier one wrote.
// Every other type is a general survey: each submission is one row (CreateSurveyResponse).
//
// Statements of this store are never logged: the session logs none of them.
// Lookups that find nothing answer nullopt, never orm::ErrRecordNotFound.
//
// With the other growth stores of the family (utms.h, voices.h, credit_experiments.h): survey
// answers and metadata are SurveyJSONObject (survey_json.h: sorted compact JSON, numbers kept as
// their literal text). In a caller's transaction the state-survey upsert runs in a savepoint, its
// isolation level checked with SHOW transaction_isolation on PostgreSQL; its lock key is SHA-256 of
// a compact JSON array, and the lock keeps one row per pair with no unique index. It is the only
// lock of these stores. UTM attribution and edit-video first use insert with ON CONFLICT DO
// NOTHING; the UTM fill is one UPDATE whose CASE assignments keep any value already present.
// bench/surveys_bench races state-survey upserts of 32 clients (32 pairs, one pair) against the
// same transaction over raw libpq (six statements each side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The filter of ListSurveyResponses; every set field narrows the list (JSON keys in brackets).
struct SurveyFilter {
  std::vector<std::string> SurveyTypes;  // [survey_types] survey_type one of the list
  std::string ResponseID;                // [response_id]
  std::string Query;                     // [query] searched in the JSON text of answers, metadata
  std::optional<Time> CreatedFrom;       // [created_from] created_at >= (UTC)
  std::optional<Time> CreatedTo;         // [created_to] created_at < (UTC)

  static const json::Record<SurveyFilter>& JsonRecord();
};

// The six state survey types.
inline constexpr std::string_view kSurveyTypeOnboarding = "onboarding";
inline constexpr std::string_view kSurveyTypeCanvasOnboarding = "canvas_onboarding";
inline constexpr std::string_view kSurveyTypeAgentNodeOnboarding = "agent_node_onboarding";
inline constexpr std::string_view kSurveyTypeRegistrationInvitePopup = "registration_invite_popup";
inline constexpr std::string_view kSurveyTypeSkeltHTMLPublishOnboarding =
    "skelt_html_publish_onboarding";
inline constexpr std::string_view kSurveyTypeMarketingComposerOnboarding =
    "marketing_composer_onboarding";

// Whether the type is one of the six state survey types.
bool IsStateSurveyType(std::string_view surveyType);

// Inserts or updates the one response of a state survey and returns it as stored. Refuses an
// absent response or one without a positive user id with "状态类问卷需要有效用户ID", then a type
// outside the state types with "通用问卷必须追加保存", before any statement. On PostgreSQL a
// transaction at another isolation level than READ COMMITTED fails with
// "状态问卷写入需要READ COMMITTED事务". Absent answers or metadata are stored as empty objects.
// On an update, the response id and creation time of `response` play no part; the merge rule of
// "marketing_composer_onboarding" keeps the earliest valid "seen_at" and never moves a skipped or
// completed response back to "seen".
Result<UserSurveyResponsePO> UpsertUserSurveyResponse(const Database& db, const Context& ctx,
                                                      const UserSurveyResponsePO* response);

// The earliest row of the pair (created_at, then response_id), any survey type.
Result<std::optional<UserSurveyResponsePO>> GetUserSurveyResponse(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID,
                                                                  std::string_view surveyType);

// Appends a response of any type: true when inserted, false when the response id existed already.
// created_at and updated_at become now when zero. A blank response id is refused (CheckCallerID).
Result<bool> CreateSurveyResponse(const Database& db, const Context& ctx,
                                  UserSurveyResponsePO* response);

// The response of the id; a blank id answers nullopt without a statement.
Result<std::optional<UserSurveyResponsePO>> SurveyResponseByID(const Database& db,
                                                               const Context& ctx,
                                                               std::string_view responseID);

struct ListSurveyResponsesResult {
  std::vector<UserSurveyResponsePO> Rows;  // newest first (created_at, then response_id)
  int64_t Total = 0;                       // every row the filter matches
};
// One page of the filtered responses and their total, read in one read-only REPEATABLE READ
// transaction; limit and offset apply as given.
Result<ListSurveyResponsesResult> ListSurveyResponses(const Database& db, const Context& ctx,
                                                      const SurveyFilter& filter, int limit,
                                                      int offset);

// Hard-deletes the response of the id and type; true when exactly one row went. A blank id
// deletes nothing and sends no statement.
Result<bool> DeleteSurveyResponse(const Database& db, const Context& ctx,
                                  std::string_view responseID, std::string_view surveyType);

// The advisory lock key of a state survey pair: the first eight bytes, big-endian, of the SHA-256
// of the compact JSON array ["zelnor:user-survey-state",<user id>,"<survey type>"], as a signed
// number.
int64_t SurveyStateLockKey(int64_t userID, std::string_view surveyType);

}  // namespace zelnor::database
