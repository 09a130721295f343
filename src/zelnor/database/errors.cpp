#include "zelnor/database/errors.h"

#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/resourcedomain/errors.h"

namespace zelnor::database {

// Account deletion and its write guard.
const Error ErrAccountDeleting = Error::New("account or workspace is being deleted");
const Error ErrProjectDeleted = Error::Wrap(ErrAccountDeleting.Text(), {ErrAccountDeleting});
const Error ErrAccountDeletionScopeChanged = Error::New("account deletion scope changed");
const Error ErrAccountDeletionIdentityConflict = Error::New("account deletion identity conflict");
const Error ErrAccountDeletionNotApplied = Error::New("account soft deletion has not been applied");

// Projects, resources, canvases and sibling-service bindings.
const Error ErrInvalidProjectRelation = Error::New("invalid_project_relation");
const Error ErrProjectWorkspaceMismatch = Error::New("project_workspace_mismatch");
const Error ErrManagementProjectNotFound = Error::New("project not found");
const Error& ErrLegacyResourceReadOnly = resourcedomain::ErrLegacyResourceReadOnly;
const Error ErrResourceVersionWriterNotConfigured =
    Error::New("resource v2 writer is not configured");
const Error ErrResourceVersionUpdaterNotConfigured =
    Error::New("resource v2 updater is not configured");
const Error ErrCanvasSnapshotNotFound = Error::New("canvas snapshot not found");
const Error ErrProjectSkeltBindingRequestDeleted =
    Error::New("Skelt project binding request was deleted");
const Error ErrProjectSkeltBindingWorkspaceMismatch =
    Error::New("Skelt project binding belongs to a different workspace");

// Agent conversation store.
const Error ErrAgentPlatformGalleryConflict =
    Error::New("gallery conversation initialization conflict");
const Error ErrAgentPlatformQueuedRunNotFound = Error::New("agent platform queued run not found");
const Error ErrAgentPlatformQueuedRunNotPending =
    Error::New("agent platform queued run is not pending");
const Error ErrAgentPlatformQueuedRunConflict =
    Error::New("agent platform queued run conflicts with existing record");
const Error ErrAgentPlatformQueuedRunLimitExceeded =
    Error::New("agent platform queued run limit exceeded");

// Agent task timeline and questions.
const Error ErrAgentPlatformActiveTaskExists =
    Error::New("agent platform active task already exists");
const Error ErrAgentPlatformFinalizeConflict =
    Error::New("agent platform task finalization conflicts with stored outcome");
const Error ErrAgentPlatformSnapshotNotWritable =
    Error::New("agent platform task or run snapshot is no longer writable");
const Error ErrAgentPlatformTaskCancelWins =
    Error::New("agent platform task cancellation intent wins terminal race");
const Error ErrAgentPlatformTextBurstNotOpen =
    Error::New("agent platform assistant text burst is not open");
const Error ErrAgentPlatformWorkflowResultContinuationConflict =
    Error::New("agent platform workflow result continuation conflict");
const Error ErrAgentPlatformNativeGenerationActive =
    Error::New("native HITL/deferred generation is still active");
const Error ErrAgentPlatformQuestionSourceConflict =
    Error::New("agent platform question source conflicts with persisted payload");
const Error ErrAgentPlatformQuestionAlreadyPending =
    Error::New("agent platform task already has a pending question");
const Error ErrAgentPlatformQuestionStateConflict =
    Error::New("agent platform question state conflict");
const Error ErrAgentPlatformQuestionAnswerConflict =
    Error::New("agent platform question answer conflicts with persisted answer");

// Native agent protocol.
const Error ErrNativeProtocolSessionNotPaused = Error::New("native protocol session is not paused");
const Error ErrNativeProtocolDeliveryAttention =
    Error::New("native pause delivery requires reconciliation");
const Error ErrNativeProtocolAcceptancePending = Error::New("native protocol acceptance pending");
const Error ErrNativeProtocolNotSelected = Error::New("native protocol not selected");
const Error ErrNativeProtocolLegacyExecution = Error::New(
    "native Task execution requires prepare/authorize/execute; legacy run_node/run_group is "
    "disabled");

// Native generation, approvals, waits and the ad agent.
const Error ErrAgentPlatformGenerationApprovalNotFound =
    Error::New("agent platform generation approval not found");
const Error ErrAgentPlatformGenerationApprovalConflict =
    Error::New("agent platform generation approval conflict");
const Error ErrAgentPlatformGenerationApprovalNotReady =
    Error::New("agent platform generation approval not ready");
const Error ErrAgentPlatformNativeGenerationNotFound =
    Error::New("native generation batch not found");
const Error ErrAgentPlatformNativeGenerationConflict =
    Error::New("native generation batch conflict");
const Error ErrAgentPlatformNativeGenerationWorkflowLive =
    Error::New("native generation workflow is still live");
const Error ErrGenerationWaitConflict =
    Error::New("generation wait scope or immutable content conflict");
const Error ErrAdAgentGenerationNotGoverned =
    Error::New("ad generation revision does not govern this request");
const Error ErrAdAgentScheduleConflict = Error::New("ad agent schedule: conflict");
const Error ErrAdAgentScheduleNotFound = Error::New("ad agent schedule: not found");
const Error ErrAdAgentScheduleUnavailable = Error::New("ad agent schedule: unavailable");

// Storyboards, assets and generation history.
const Error ErrStoryboardActiveChatThreadConflict =
    Error::New("storyboard active chat thread changed; reload before retrying");
const Error ErrAssetHubProjectBackfillBusy =
    Error::New("asset hub project backfill is already processing");
const Error ErrAssetHubProjectBackfillLeaseLost =
    Error::New("asset hub project backfill lease lost");
const Error ErrAssetLibraryMigrationLeaseLost = Error::New("asset library migration lease lost");
const Error ErrGenerationRequestConflict =
    Error::New("generation request identity conflicts with its original input");
const Error ErrGenerationRecoveryUnsupported =
    Error::New("generation history has no recovery protocol");

// Templates, gallery and TV channel.
const Error ErrTemplateReviewChanged = Error::New("publication changed; reload before reviewing");
const Error ErrInvalidMediaAttributes = Error::New("INVALID_MEDIA_ATTRIBUTES");
const Error ErrMediaAttributesChanged = Error::New("MEDIA_ATTRIBUTES_CHANGED");
const Error ErrTVCategoryRequired = Error::New("ZELNOR_TV_CATEGORY_REQUIRED");
const Error ErrTVCategoryInUse = Error::New("ZELNOR_TV_LAST_CATEGORY_IN_USE");
const Error ErrTVChanged = Error::New("Zelnor TV configuration changed; reload");
const Error ErrTVInvalid = Error::New("invalid Zelnor TV request");
const Error ErrTVNotFound = Error::New("Zelnor TV tab unavailable");

// Accounts and creators.
const Error ErrCreatorEmailAmbiguous = Error::New("email matches multiple users; use user_id");
const Error ErrCreatorCertificationConflict =
    Error::New("creator certification request conflicts with an existing grant");
const Error ErrCreatorCertificationExpiredGrant =
    Error::New("creator certification end must be in the future");
const Error ErrCreatorCertificationRevoked = Error::New("creator certification was revoked");

// Conversations and support.
const Error ErrThreadBusy = Error::New("THREAD_BUSY");
const Error ErrSupportTicketNotFound = Error::New("support ticket not found");
const Error ErrSupportTicketConflict = Error::New("support ticket was updated concurrently");

// Workspace connectors and advertising connections.
const Error ErrConnectorInvalid = Error::New("connector: invalid");
const Error ErrConnectorForbidden = Error::New("connector: forbidden");
const Error ErrConnectorNotFound = Error::New("connector: not found");
const Error ErrConnectorConflict = Error::New("connector: conflict");
const Error ErrConnectorIdentity = Error::New("connector: missing identity mapping");
const Error ErrAdsInvalid = Error::New("ads: invalid");
const Error ErrAdsForbidden = Error::New("ads: forbidden");
const Error ErrAdsNotFound = Error::New("ads: not found");
const Error ErrAdsConflict = Error::New("ads: conflict");
const Error ErrAdsIdentity = Error::New("ads: missing identity mapping");

// User risk and operations back office.
const Error ErrUserRiskScanRunning = Error::New("user risk scan is already running");
const Error ErrUserRiskCaseConflict = Error::New("user risk case review conflict");
const Error ErrRiskPolicyConflict = Error::New("risk automation policy has changed");
const Error ErrRiskActionRunning = Error::New("risk action is running");
const Error ErrRiskActionStopped = Error::New("risk action authorization is no longer valid");
const Error ErrUserRiskScanTaskRunning = Error::New("user risk scan task is running");
const Error ErrUserRiskScanTaskIdempotencyConflict =
    Error::New("user risk scan task idempotency key conflicts with request");
const Error ErrUserRiskScanTaskStateConflict = Error::New("user risk scan task state conflict");
const Error ErrUserRiskScanTaskOwnershipLost =
    Error::New("user risk scan task execution ownership lost");
const Error ErrGatewayRuleSetRevisionConflict =
    Error::New("active gateway rule-set revision changed");
const Error ErrManagementResearchMetricsLeaseLost =
    Error::New("management research metrics lease lost");
const Error ErrManagementTopVideosLeaseLost = Error::New("management top videos job lease lost");

std::string IdempotentViolationError::Error() const {
  if (Err.IsNil()) return Message;
  return Message + ": " + Err.Text();
}

zelnor::Error IdempotentViolationError::New(std::string code, std::string message,
                                            zelnor::Error err) {
  IdempotentViolationError payload{std::move(code), std::move(message), err};
  std::string text = payload.Error();
  std::vector<zelnor::Error> causes;
  if (!err.IsNil()) causes.push_back(std::move(err));
  return zelnor::Error::Typed(std::move(text), std::move(payload), std::move(causes));
}

bool IsUniqueConstraintViolation(const zelnor::Error& err) {
  if (err.IsNil()) return false;
  const std::string text = ToLower(err.Text());
  for (std::string_view phrase :
       {"duplicate key value violates unique constraint", "unique constraint", "duplicate key"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zelnor::database
