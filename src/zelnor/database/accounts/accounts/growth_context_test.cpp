// A done context sends no statement, for every growth operation of the family.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "zelnor/database/accounts/accounts/credit_experiments.h"
#include "zelnor/database/accounts/accounts/growth_testing.h"
#include "zelnor/database/accounts/accounts/surveys.h"
#include "zelnor/database/accounts/accounts/utms.h"
#include "zelnor/database/accounts/accounts/voices.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::GrowthStoreTest;

// Adds nothing to the base fixture. It does not call EnsureCreditExperimentTables, since no
// statement is meant to get as far as those tables.
class GrowthContextTest : public GrowthStoreTest {};

// Each entry pairs a name with a call that must pass on the context it is given, c; using ctx_
// inside a lambda would test the wrong context. ErrorOf brings the Status and the differing Result
// types to one form so that the calls fit one list. The list is written by hand, so a new
// operation is covered only once it has an entry here.
TEST_F(GrowthContextTest, ADoneContextSendsNoStatement) {
  // The records are filled in so that the context is what stops a call. An operation that refused
  // its input first would also send nothing, and the test would pass for the wrong reason. They
  // are captured by reference and must outlive the calls, and survey serves both the upsert and
  // the create.
  UserSurveyResponsePO survey;
  survey.UserID = 1;
  survey.SurveyType = "onboarding";
  survey.ResponseID = "r-1";
  UserUTMPO utm;
  utm.UserID = 1;
  UserVoicePO voice;
  voice.VoiceID = "v-1";
  voice.Status = "ready";
  // Can stay at its defaults because CreateCreditExperiment checks only for a null pointer and
  // then hands the record and the context to the ORM.
  CreditExperimentPO experiment;
  ::zelnor::testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"UpsertUserSurveyResponse",
           [&](const Context& c) { return ErrorOf(UpsertUserSurveyResponse(plain_, c, &survey)); }},
          {"GetUserSurveyResponse",
           [&](const Context& c) {
             // This test seeds no row for user 1 or for the other ids used below; the calls are
             // meant to end before any lookup.
             return ErrorOf(GetUserSurveyResponse(plain_, c, 1, "onboarding"));
           }},
          {"CreateSurveyResponse",
           [&](const Context& c) { return ErrorOf(CreateSurveyResponse(plain_, c, &survey)); }},
          {"SurveyResponseByID",
           [&](const Context& c) { return ErrorOf(SurveyResponseByID(plain_, c, "r-1")); }},
          {"ListSurveyResponses",
           [&](const Context& c) { return ErrorOf(ListSurveyResponses(plain_, c, {}, 10, 0)); }},
          {"DeleteSurveyResponse",
           [&](const Context& c) {
             return ErrorOf(DeleteSurveyResponse(plain_, c, "r-1", "nps"));
           }},
          {"InsertUserUTMIfAbsent",
           [&](const Context& c) { return ErrorOf(InsertUserUTMIfAbsent(plain_, c, utm)); }},
          {"GetUserUTM", [&](const Context& c) { return ErrorOf(GetUserUTM(plain_, c, 1)); }},
          {"ListUserUTMsBySource",
           [&](const Context& c) { return ErrorOf(ListUserUTMsBySource(plain_, c, "g", 0, 10)); }},
          {"CreateUserVoice",
           [&](const Context& c) { return ErrorOf(CreateUserVoice(plain_, c, &voice)); }},
          {"UpdateUserVoice",
           [&](const Context& c) { return ErrorOf(UpdateUserVoice(plain_, c, &voice)); }},
          {"UpdateUserVoiceStatus",
           [&](const Context& c) {
             return ErrorOf(UpdateUserVoiceStatus(plain_, c, "v-1", "ready", ""));
           }},
          {"UpdateUserVoicePreviewAudioKey",
           [&](const Context& c) {
             return ErrorOf(UpdateUserVoicePreviewAudioKey(plain_, c, "v-1", ""));
           }},
          {"SoftDeleteUserVoice",
           [&](const Context& c) { return ErrorOf(SoftDeleteUserVoice(plain_, c, "v-1")); }},
          {"GetUserVoiceByID",
           [&](const Context& c) { return ErrorOf(GetUserVoiceByID(plain_, c, "v-1")); }},
          {"ListUserVoices",
           [&](const Context& c) { return ErrorOf(ListUserVoices(plain_, c, 1)); }},
          {"GetUserVoiceByProviderVoiceID",
           [&](const Context& c) {
             return ErrorOf(GetUserVoiceByProviderVoiceID(plain_, c, 1, "p"));
           }},
          {"GetUserEditVideoCreated",
           [&](const Context& c) { return ErrorOf(GetUserEditVideoCreated(plain_, c, 1)); }},
          {"IsEditVideoNewUser",
           [&](const Context& c) { return ErrorOf(IsEditVideoNewUser(plain_, c, 1)); }},
          {"SetUserCreatedVideo",
           [&](const Context& c) {
             return ErrorOf(SetUserCreatedVideo(plain_, c, 1, "t", "", ""));
           }},
          {"CreateCreditExperiment",
           [&](const Context& c) {
             // The pointer is not null, so the function's own check cannot answer in place of the
             // context.
             return ErrorOf(CreateCreditExperiment(plain_, c, &experiment));
           }},
          {"GetCreditExperiment",
           [&](const Context& c) { return ErrorOf(GetCreditExperiment(plain_, c, 1)); }},
          {"ListCreditExperiments",
           [&](const Context& c) { return ErrorOf(ListCreditExperiments(plain_, c)); }},
          {"GetCreditExperimentAssignmentByUser",
           [&](const Context& c) {
             return ErrorOf(GetCreditExperimentAssignmentByUser(plain_, c, 1));
           }},
          {"ListCreditExperimentAssignmentDetails",
           [&](const Context& c) {
             // Id 1, variant "t", offset 0 and limit 10 pass all three argument checks, which run
             // before the context is used. A limit of 0 would be refused there and send nothing
             // whatever the state of the context.
             return ErrorOf(ListCreditExperimentAssignmentDetails(plain_, c, 1, "t", 0, 10));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
