#include "zelnor/database/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/database/resourcedomain/errors.h"

namespace zelnor::database {
namespace {

struct SentinelCase {
  const char* name;
  const zelnor::Error* error;
  const char* text;
};

const std::vector<SentinelCase>& Sentinels() {
  static const std::vector<SentinelCase> cases = {
      {"ErrAccountDeleting", &ErrAccountDeleting, "account or workspace is being deleted"},
      {"ErrProjectDeleted", &ErrProjectDeleted, "account or workspace is being deleted"},
      {"ErrAccountDeletionScopeChanged", &ErrAccountDeletionScopeChanged,
       "account deletion scope changed"},
      {"ErrAccountDeletionIdentityConflict", &ErrAccountDeletionIdentityConflict,
       "account deletion identity conflict"},
      {"ErrAccountDeletionNotApplied", &ErrAccountDeletionNotApplied,
       "account soft deletion has not been applied"},
      {"ErrInvalidProjectRelation", &ErrInvalidProjectRelation, "invalid_project_relation"},
      {"ErrProjectWorkspaceMismatch", &ErrProjectWorkspaceMismatch, "project_workspace_mismatch"},
      {"ErrManagementProjectNotFound", &ErrManagementProjectNotFound, "project not found"},
      {"ErrLegacyResourceReadOnly", &ErrLegacyResourceReadOnly, "legacy resource is read-only"},
      {"ErrResourceVersionWriterNotConfigured", &ErrResourceVersionWriterNotConfigured,
       "resource v2 writer is not configured"},
      {"ErrResourceVersionUpdaterNotConfigured", &ErrResourceVersionUpdaterNotConfigured,
       "resource v2 updater is not configured"},
      {"ErrCanvasSnapshotNotFound", &ErrCanvasSnapshotNotFound, "canvas snapshot not found"},
      {"ErrProjectSkeltBindingRequestDeleted", &ErrProjectSkeltBindingRequestDeleted,
       "Skelt project binding request was deleted"},
      {"ErrProjectSkeltBindingWorkspaceMismatch", &ErrProjectSkeltBindingWorkspaceMismatch,
       "Skelt project binding belongs to a different workspace"},
      {"ErrAgentPlatformGalleryConflict", &ErrAgentPlatformGalleryConflict,
       "gallery conversation initialization conflict"},
      {"ErrAgentPlatformQueuedRunNotFound", &ErrAgentPlatformQueuedRunNotFound,
       "agent platform queued run not found"},
      {"ErrAgentPlatformQueuedRunNotPending", &ErrAgentPlatformQueuedRunNotPending,
       "agent platform queued run is not pending"},
      {"ErrAgentPlatformQueuedRunConflict", &ErrAgentPlatformQueuedRunConflict,
       "agent platform queued run conflicts with existing record"},
      {"ErrAgentPlatformQueuedRunLimitExceeded", &ErrAgentPlatformQueuedRunLimitExceeded,
       "agent platform queued run limit exceeded"},
      {"ErrAgentPlatformActiveTaskExists", &ErrAgentPlatformActiveTaskExists,
       "agent platform active task already exists"},
      {"ErrAgentPlatformFinalizeConflict", &ErrAgentPlatformFinalizeConflict,
       "agent platform task finalization conflicts with stored outcome"},
      {"ErrAgentPlatformSnapshotNotWritable", &ErrAgentPlatformSnapshotNotWritable,
       "agent platform task or run snapshot is no longer writable"},
      {"ErrAgentPlatformTaskCancelWins", &ErrAgentPlatformTaskCancelWins,
       "agent platform task cancellation intent wins terminal race"},
      {"ErrAgentPlatformTextBurstNotOpen", &ErrAgentPlatformTextBurstNotOpen,
       "agent platform assistant text burst is not open"},
      {"ErrAgentPlatformWorkflowResultContinuationConflict",
       &ErrAgentPlatformWorkflowResultContinuationConflict,
       "agent platform workflow result continuation conflict"},
      {"ErrAgentPlatformNativeGenerationActive", &ErrAgentPlatformNativeGenerationActive,
       "native HITL/deferred generation is still active"},
      {"ErrAgentPlatformQuestionSourceConflict", &ErrAgentPlatformQuestionSourceConflict,
       "agent platform question source conflicts with persisted payload"},
      {"ErrAgentPlatformQuestionAlreadyPending", &ErrAgentPlatformQuestionAlreadyPending,
       "agent platform task already has a pending question"},
      {"ErrAgentPlatformQuestionStateConflict", &ErrAgentPlatformQuestionStateConflict,
       "agent platform question state conflict"},
      {"ErrAgentPlatformQuestionAnswerConflict", &ErrAgentPlatformQuestionAnswerConflict,
       "agent platform question answer conflicts with persisted answer"},
      {"ErrNativeProtocolSessionNotPaused", &ErrNativeProtocolSessionNotPaused,
       "native protocol session is not paused"},
      {"ErrNativeProtocolDeliveryAttention", &ErrNativeProtocolDeliveryAttention,
       "native pause delivery requires reconciliation"},
      {"ErrNativeProtocolAcceptancePending", &ErrNativeProtocolAcceptancePending,
       "native protocol acceptance pending"},
      {"ErrNativeProtocolNotSelected", &ErrNativeProtocolNotSelected,
       "native protocol not selected"},
      {"ErrNativeProtocolLegacyExecution", &ErrNativeProtocolLegacyExecution,
       "native Task execution requires prepare/authorize/execute; legacy run_node/run_group is "
       "disabled"},
      {"ErrAgentPlatformGenerationApprovalNotFound", &ErrAgentPlatformGenerationApprovalNotFound,
       "agent platform generation approval not found"},
      {"ErrAgentPlatformGenerationApprovalConflict", &ErrAgentPlatformGenerationApprovalConflict,
       "agent platform generation approval conflict"},
      {"ErrAgentPlatformGenerationApprovalNotReady", &ErrAgentPlatformGenerationApprovalNotReady,
       "agent platform generation approval not ready"},
      {"ErrAgentPlatformNativeGenerationNotFound", &ErrAgentPlatformNativeGenerationNotFound,
       "native generation batch not found"},
      {"ErrAgentPlatformNativeGenerationConflict", &ErrAgentPlatformNativeGenerationConflict,
       "native generation batch conflict"},
      {"ErrAgentPlatformNativeGenerationWorkflowLive",
       &ErrAgentPlatformNativeGenerationWorkflowLive, "native generation workflow is still live"},
      {"ErrGenerationWaitConflict", &ErrGenerationWaitConflict,
       "generation wait scope or immutable content conflict"},
      {"ErrAdAgentGenerationNotGoverned", &ErrAdAgentGenerationNotGoverned,
       "ad generation revision does not govern this request"},
      {"ErrAdAgentScheduleConflict", &ErrAdAgentScheduleConflict, "ad agent schedule: conflict"},
      {"ErrAdAgentScheduleNotFound", &ErrAdAgentScheduleNotFound, "ad agent schedule: not found"},
      {"ErrAdAgentScheduleUnavailable", &ErrAdAgentScheduleUnavailable,
       "ad agent schedule: unavailable"},
      {"ErrStoryboardActiveChatThreadConflict", &ErrStoryboardActiveChatThreadConflict,
       "storyboard active chat thread changed; reload before retrying"},
      {"ErrAssetHubProjectBackfillBusy", &ErrAssetHubProjectBackfillBusy,
       "asset hub project backfill is already processing"},
      {"ErrAssetHubProjectBackfillLeaseLost", &ErrAssetHubProjectBackfillLeaseLost,
       "asset hub project backfill lease lost"},
      {"ErrAssetLibraryMigrationLeaseLost", &ErrAssetLibraryMigrationLeaseLost,
       "asset library migration lease lost"},
      {"ErrGenerationRequestConflict", &ErrGenerationRequestConflict,
       "generation request identity conflicts with its original input"},
      {"ErrGenerationRecoveryUnsupported", &ErrGenerationRecoveryUnsupported,
       "generation history has no recovery protocol"},
      {"ErrTemplateReviewChanged", &ErrTemplateReviewChanged,
       "publication changed; reload before reviewing"},
      {"ErrInvalidMediaAttributes", &ErrInvalidMediaAttributes, "INVALID_MEDIA_ATTRIBUTES"},
      {"ErrMediaAttributesChanged", &ErrMediaAttributesChanged, "MEDIA_ATTRIBUTES_CHANGED"},
      {"ErrTVCategoryRequired", &ErrTVCategoryRequired, "ZELNOR_TV_CATEGORY_REQUIRED"},
      {"ErrTVCategoryInUse", &ErrTVCategoryInUse, "ZELNOR_TV_LAST_CATEGORY_IN_USE"},
      {"ErrTVChanged", &ErrTVChanged, "Zelnor TV configuration changed; reload"},
      {"ErrTVInvalid", &ErrTVInvalid, "invalid Zelnor TV request"},
      {"ErrTVNotFound", &ErrTVNotFound, "Zelnor TV tab unavailable"},
      {"ErrCreatorEmailAmbiguous", &ErrCreatorEmailAmbiguous,
       "email matches multiple users; use user_id"},
      {"ErrCreatorCertificationConflict", &ErrCreatorCertificationConflict,
       "creator certification request conflicts with an existing grant"},
      {"ErrCreatorCertificationExpiredGrant", &ErrCreatorCertificationExpiredGrant,
       "creator certification end must be in the future"},
      {"ErrCreatorCertificationRevoked", &ErrCreatorCertificationRevoked,
       "creator certification was revoked"},
      {"ErrThreadBusy", &ErrThreadBusy, "THREAD_BUSY"},
      {"ErrSupportTicketNotFound", &ErrSupportTicketNotFound, "support ticket not found"},
      {"ErrSupportTicketConflict", &ErrSupportTicketConflict,
       "support ticket was updated concurrently"},
      {"ErrConnectorInvalid", &ErrConnectorInvalid, "connector: invalid"},
      {"ErrConnectorForbidden", &ErrConnectorForbidden, "connector: forbidden"},
      {"ErrConnectorNotFound", &ErrConnectorNotFound, "connector: not found"},
      {"ErrConnectorConflict", &ErrConnectorConflict, "connector: conflict"},
      {"ErrConnectorIdentity", &ErrConnectorIdentity, "connector: missing identity mapping"},
      {"ErrAdsInvalid", &ErrAdsInvalid, "ads: invalid"},
      {"ErrAdsForbidden", &ErrAdsForbidden, "ads: forbidden"},
      {"ErrAdsNotFound", &ErrAdsNotFound, "ads: not found"},
      {"ErrAdsConflict", &ErrAdsConflict, "ads: conflict"},
      {"ErrAdsIdentity", &ErrAdsIdentity, "ads: missing identity mapping"},
      {"ErrUserRiskScanRunning", &ErrUserRiskScanRunning, "user risk scan is already running"},
      {"ErrUserRiskCaseConflict", &ErrUserRiskCaseConflict, "user risk case review conflict"},
      {"ErrRiskPolicyConflict", &ErrRiskPolicyConflict, "risk automation policy has changed"},
      {"ErrRiskActionRunning", &ErrRiskActionRunning, "risk action is running"},
      {"ErrRiskActionStopped", &ErrRiskActionStopped,
       "risk action authorization is no longer valid"},
      {"ErrUserRiskScanTaskRunning", &ErrUserRiskScanTaskRunning, "user risk scan task is running"},
      {"ErrUserRiskScanTaskIdempotencyConflict", &ErrUserRiskScanTaskIdempotencyConflict,
       "user risk scan task idempotency key conflicts with request"},
      {"ErrUserRiskScanTaskStateConflict", &ErrUserRiskScanTaskStateConflict,
       "user risk scan task state conflict"},
      {"ErrUserRiskScanTaskOwnershipLost", &ErrUserRiskScanTaskOwnershipLost,
       "user risk scan task execution ownership lost"},
      {"ErrGatewayRuleSetRevisionConflict", &ErrGatewayRuleSetRevisionConflict,
       "active gateway rule-set revision changed"},
      {"ErrManagementResearchMetricsLeaseLost", &ErrManagementResearchMetricsLeaseLost,
       "management research metrics lease lost"},
      {"ErrManagementTopVideosLeaseLost", &ErrManagementTopVideosLeaseLost,
       "management top videos job lease lost"},
  };
  return cases;
}

TEST(SentinelTest, EveryTextIsExact) {
  for (const SentinelCase& c : Sentinels()) {
    ASSERT_FALSE(c.error->IsNil()) << c.name;
    EXPECT_EQ(c.error->Text(), c.text) << c.name;
  }
}

TEST(SentinelTest, ThereAreEightyNineDistinctObjects) {
  std::set<std::string> names;
  for (const SentinelCase& c : Sentinels()) names.insert(c.name);
  EXPECT_EQ(names.size(), 89u);
  for (const SentinelCase& a : Sentinels()) {
    for (const SentinelCase& b : Sentinels()) {
      if (a.error == b.error) continue;
      EXPECT_FALSE(*a.error == *b.error) << a.name << " and " << b.name;
      if (std::string(a.name) == "ErrProjectDeleted" &&
          std::string(b.name) == "ErrAccountDeleting") {
        continue;  // the one sentinel that wraps another
      }
      EXPECT_FALSE(a.error->Is(*b.error)) << a.name << " matches " << b.name;
    }
  }
}

TEST(SentinelTest, WrappedSentinelsStillMatch) {
  for (const SentinelCase& c : Sentinels()) {
    zelnor::Error wrapped = Errorf("step failed: %w", *c.error);
    EXPECT_TRUE(wrapped.Is(*c.error)) << c.name;
    EXPECT_EQ(wrapped.Text(), std::string("step failed: ") + c.text);
  }
}

TEST(SentinelTest, ProjectDeletedWrapsAccountDeleting) {
  EXPECT_EQ(ErrProjectDeleted.Text(), ErrAccountDeleting.Text());
  EXPECT_TRUE(ErrProjectDeleted.Is(ErrAccountDeleting));
  EXPECT_FALSE(ErrAccountDeleting.Is(ErrProjectDeleted));
  EXPECT_FALSE(ErrProjectDeleted == ErrAccountDeleting);
  zelnor::Error wrapped = Errorf("create project: %w", ErrProjectDeleted);
  EXPECT_TRUE(wrapped.Is(ErrAccountDeleting));
  EXPECT_TRUE(wrapped.Is(ErrProjectDeleted));
  EXPECT_FALSE(Errorf("x: %w", ErrAccountDeleting).Is(ErrProjectDeleted));
}

TEST(SentinelTest, LegacyResourceReadOnlyIsTheResourceDomainsObject) {
  EXPECT_TRUE(ErrLegacyResourceReadOnly == resourcedomain::ErrLegacyResourceReadOnly);
  EXPECT_EQ(&ErrLegacyResourceReadOnly, &resourcedomain::ErrLegacyResourceReadOnly);
  EXPECT_TRUE(
      Errorf("write: %w", resourcedomain::ErrLegacyResourceReadOnly).Is(ErrLegacyResourceReadOnly));
  EXPECT_TRUE(
      Errorf("write: %w", ErrLegacyResourceReadOnly).Is(resourcedomain::ErrLegacyResourceReadOnly));
}

TEST(IdempotentViolationErrorTest, TextCauseAndCode) {
  IdempotentViolationError bare{"IDEMPOTENT_VIOLATION", "m", {}};
  EXPECT_EQ(bare.Error(), "m");
  EXPECT_TRUE(bare.Unwrap().IsNil());
  EXPECT_EQ(bare.GetCode(), "IDEMPOTENT_VIOLATION");

  const zelnor::Error cause = zelnor::Error::New("c");
  IdempotentViolationError with_cause{"IDEMPOTENT_VIOLATION", "m", cause};
  EXPECT_EQ(with_cause.Error(), "m: c");
  EXPECT_TRUE(with_cause.Unwrap() == cause);
  EXPECT_EQ(with_cause.Unwrap().Text(), "c");
}

TEST(IdempotentViolationErrorTest, AsAnErrorValue) {
  const zelnor::Error cause = zelnor::Error::New("duplicate key value violates unique constraint");
  zelnor::Error err = IdempotentViolationError::New(
      "IDEMPOTENT_VIOLATION", "canvas snapshot already exists (idempotent violation)", cause);
  EXPECT_EQ(err.Text(),
            "canvas snapshot already exists (idempotent violation): duplicate key value violates "
            "unique constraint");
  EXPECT_TRUE(err.Is(cause));
  const IdempotentViolationError* typed = Errorf("save: %w", err).As<IdempotentViolationError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetCode(), "IDEMPOTENT_VIOLATION");
  EXPECT_TRUE(typed->Unwrap() == cause);

  zelnor::Error bare = IdempotentViolationError::New("C", "only message");
  EXPECT_EQ(bare.Text(), "only message");
  EXPECT_TRUE(bare.Causes().empty());
  ASSERT_NE(bare.As<IdempotentViolationError>(), nullptr);
  EXPECT_TRUE(bare.As<IdempotentViolationError>()->Unwrap().IsNil());
}

TEST(IsUniqueConstraintViolationTest, Texts) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"ERROR: duplicate key value violates unique constraint \"pk\" (SQLSTATE 23505)", true},
      {"UNIQUE constraint failed: t.id", true},
      {"violates UNIQUE CONSTRAINT somewhere", true},
      {"Duplicate Key in index", true},
      {"ERROR: insert or update on table \"a\" violates foreign key constraint \"fk\" (SQLSTATE "
       "23503)",
       false},
      {"unique violation", false},
      {"duplicate entry", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUniqueConstraintViolation(zelnor::Error::New(c.text)), c.want) << c.text;
  }
  EXPECT_FALSE(IsUniqueConstraintViolation(zelnor::Error()));
  EXPECT_TRUE(IsUniqueConstraintViolation(
      Errorf("insert failed: %w", zelnor::Error::New("duplicate key"))));
}

class UniqueViolationOnDatabaseTest : public testsupport::DialectSessionTest {};

INSTANTIATE_TEST_SUITE_P(Dialects, UniqueViolationOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(UniqueViolationOnDatabaseTest, RealViolationsAreRecognised) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE u (id bigint PRIMARY KEY, code text UNIQUE)"));
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE child (u_id bigint REFERENCES u (id))"));
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO u (id, code) VALUES (1, 'a')"));

  Result<int64_t> dup_key = db_.Exec(ctx, "INSERT INTO u (id, code) VALUES (1, 'b')");
  ASSERT_FALSE(dup_key.has_value());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup_key.error())) << dup_key.error().Text();

  Result<int64_t> dup_code = db_.Exec(ctx, "INSERT INTO u (id, code) VALUES (2, 'a')");
  ASSERT_FALSE(dup_code.has_value());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup_code.error())) << dup_code.error().Text();

  if (postgres()) {  // SQLite does not enforce foreign keys unless asked to
    Result<int64_t> fk = db_.Exec(ctx, "INSERT INTO child (u_id) VALUES (99)");
    ASSERT_FALSE(fk.has_value());
    EXPECT_FALSE(IsUniqueConstraintViolation(fk.error())) << fk.error().Text();
  }
}

}  // namespace
}  // namespace zelnor::database
