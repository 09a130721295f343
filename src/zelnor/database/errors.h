// The sentinel errors of the data-access layer and its two shared error utilities.
//
// Sentinels are compared by identity anywhere in an error's cause tree:
//
//   if (err.Is(database::ErrAccountDeleting)) ...   // also true for ErrProjectDeleted
//
// Every sentinel is a plain error with a fixed text, except ErrProjectDeleted (which wraps
// ErrAccountDeleting) and ErrLegacyResourceReadOnly (the resource domain's sentinel under a second
// name).
#pragma once

#include <string>

#include "zelnor/base/error.h"

namespace zelnor::database {

// Account deletion and its write guard.
extern const Error ErrAccountDeleting;  // "account or workspace is being deleted"
// Wraps ErrAccountDeleting with the same text: Is(ErrAccountDeleting) also matches it, the reverse
// does not.
extern const Error ErrProjectDeleted;
extern const Error ErrAccountDeletionScopeChanged;      // "account deletion scope changed"
extern const Error ErrAccountDeletionIdentityConflict;  // "account deletion identity conflict"
extern const Error ErrAccountDeletionNotApplied;  // "account soft deletion has not been applied"

// Projects, resources, canvases and sibling-service bindings.
extern const Error ErrInvalidProjectRelation;     // "invalid_project_relation"
extern const Error ErrProjectWorkspaceMismatch;   // "project_workspace_mismatch"
extern const Error ErrManagementProjectNotFound;  // "project not found"
// The resource domain's own sentinel under a second name (one error object).
extern const Error& ErrLegacyResourceReadOnly;
extern const Error ErrResourceVersionWriterNotConfigured;  // "resource v2 writer is not configured"
// "resource v2 updater is not configured"
extern const Error ErrResourceVersionUpdaterNotConfigured;
extern const Error ErrCanvasSnapshotNotFound;  // "canvas snapshot not found"
// "Skelt project binding request was deleted"
extern const Error ErrProjectSkeltBindingRequestDeleted;
// "Skelt project binding belongs to a different workspace"
extern const Error ErrProjectSkeltBindingWorkspaceMismatch;

// Agent conversation store.
// "gallery conversation initialization conflict"
extern const Error ErrAgentPlatformGalleryConflict;
extern const Error ErrAgentPlatformQueuedRunNotFound;  // "agent platform queued run not found"
// "agent platform queued run is not pending"
extern const Error ErrAgentPlatformQueuedRunNotPending;
// "agent platform queued run conflicts with existing record"
extern const Error ErrAgentPlatformQueuedRunConflict;
// "agent platform queued run limit exceeded"
extern const Error ErrAgentPlatformQueuedRunLimitExceeded;

// Agent task timeline and questions.
extern const Error ErrAgentPlatformActiveTaskExists;  // "agent platform active task already exists"
// "agent platform task finalization conflicts with stored outcome"
extern const Error ErrAgentPlatformFinalizeConflict;
// "agent platform task or run snapshot is no longer writable"
extern const Error ErrAgentPlatformSnapshotNotWritable;
// "agent platform task cancellation intent wins terminal race"
extern const Error ErrAgentPlatformTaskCancelWins;
// "agent platform assistant text burst is not open"
extern const Error ErrAgentPlatformTextBurstNotOpen;
// "agent platform workflow result continuation conflict"
extern const Error ErrAgentPlatformWorkflowResultContinuationConflict;
// "native HITL/deferred generation is still active"
extern const Error ErrAgentPlatformNativeGenerationActive;
// "agent platform question source conflicts with persisted payload"
extern const Error ErrAgentPlatformQuestionSourceConflict;
// "agent platform task already has a pending question"
extern const Error ErrAgentPlatformQuestionAlreadyPending;
// "agent platform question state conflict"
extern const Error ErrAgentPlatformQuestionStateConflict;
// "agent platform question answer conflicts with persisted answer"
extern const Error ErrAgentPlatformQuestionAnswerConflict;

// Native agent protocol.
extern const Error ErrNativeProtocolSessionNotPaused;  // "native protocol session is not paused"
// "native pause delivery requires reconciliation"
extern const Error ErrNativeProtocolDeliveryAttention;
extern const Error ErrNativeProtocolAcceptancePending;  // "native protocol acceptance pending"
extern const Error ErrNativeProtocolNotSelected;        // "native protocol not selected"
// "native Task execution requires prepare/authorize/execute; legacy run_node/run_group is disabled"
extern const Error ErrNativeProtocolLegacyExecution;

// Native generation, approvals, waits and the ad agent.
// "agent platform generation approval not found"
extern const Error ErrAgentPlatformGenerationApprovalNotFound;
// "agent platform generation approval conflict"
extern const Error ErrAgentPlatformGenerationApprovalConflict;
// "agent platform generation approval not ready"
extern const Error ErrAgentPlatformGenerationApprovalNotReady;
extern const Error ErrAgentPlatformNativeGenerationNotFound;  // "native generation batch not found"
extern const Error ErrAgentPlatformNativeGenerationConflict;  // "native generation batch conflict"
// "native generation workflow is still live"
extern const Error ErrAgentPlatformNativeGenerationWorkflowLive;
// "generation wait scope or immutable content conflict"
extern const Error ErrGenerationWaitConflict;
// "ad generation revision does not govern this request"
extern const Error ErrAdAgentGenerationNotGoverned;
extern const Error ErrAdAgentScheduleConflict;     // "ad agent schedule: conflict"
extern const Error ErrAdAgentScheduleNotFound;     // "ad agent schedule: not found"
extern const Error ErrAdAgentScheduleUnavailable;  // "ad agent schedule: unavailable"

// Storyboards, assets and generation history.
// "storyboard active chat thread changed; reload before retrying"
extern const Error ErrStoryboardActiveChatThreadConflict;
// "asset hub project backfill is already processing"
extern const Error ErrAssetHubProjectBackfillBusy;
extern const Error ErrAssetHubProjectBackfillLeaseLost;  // "asset hub project backfill lease lost"
extern const Error ErrAssetLibraryMigrationLeaseLost;    // "asset library migration lease lost"
// "generation request identity conflicts with its original input"
extern const Error ErrGenerationRequestConflict;
// "generation history has no recovery protocol"
extern const Error ErrGenerationRecoveryUnsupported;

// Templates, gallery and TV channel.
extern const Error ErrTemplateReviewChanged;   // "publication changed; reload before reviewing"
extern const Error ErrInvalidMediaAttributes;  // "INVALID_MEDIA_ATTRIBUTES"
extern const Error ErrMediaAttributesChanged;  // "MEDIA_ATTRIBUTES_CHANGED"
extern const Error ErrTVCategoryRequired;      // "ZELNOR_TV_CATEGORY_REQUIRED"
extern const Error ErrTVCategoryInUse;         // "ZELNOR_TV_LAST_CATEGORY_IN_USE"
extern const Error ErrTVChanged;               // "Zelnor TV configuration changed; reload"
extern const Error ErrTVInvalid;               // "invalid Zelnor TV request"
extern const Error ErrTVNotFound;              // "Zelnor TV tab unavailable"

// Accounts and creators.
extern const Error ErrCreatorEmailAmbiguous;  // "email matches multiple users; use user_id"
// "creator certification request conflicts with an existing grant"
extern const Error ErrCreatorCertificationConflict;
// "creator certification end must be in the future"
extern const Error ErrCreatorCertificationExpiredGrant;
extern const Error ErrCreatorCertificationRevoked;  // "creator certification was revoked"

// Conversations and support.
extern const Error ErrThreadBusy;             // "THREAD_BUSY"
extern const Error ErrSupportTicketNotFound;  // "support ticket not found"
extern const Error ErrSupportTicketConflict;  // "support ticket was updated concurrently"

// Workspace connectors and advertising connections.
extern const Error ErrConnectorInvalid;    // "connector: invalid"
extern const Error ErrConnectorForbidden;  // "connector: forbidden"
extern const Error ErrConnectorNotFound;   // "connector: not found"
extern const Error ErrConnectorConflict;   // "connector: conflict"
extern const Error ErrConnectorIdentity;   // "connector: missing identity mapping"
extern const Error ErrAdsInvalid;          // "ads: invalid"
extern const Error ErrAdsForbidden;        // "ads: forbidden"
extern const Error ErrAdsNotFound;         // "ads: not found"
extern const Error ErrAdsConflict;         // "ads: conflict"
extern const Error ErrAdsIdentity;         // "ads: missing identity mapping"

// User risk and operations back office.
extern const Error ErrUserRiskScanRunning;      // "user risk scan is already running"
extern const Error ErrUserRiskCaseConflict;     // "user risk case review conflict"
extern const Error ErrRiskPolicyConflict;       // "risk automation policy has changed"
extern const Error ErrRiskActionRunning;        // "risk action is running"
extern const Error ErrRiskActionStopped;        // "risk action authorization is no longer valid"
extern const Error ErrUserRiskScanTaskRunning;  // "user risk scan task is running"
// "user risk scan task idempotency key conflicts with request"
extern const Error ErrUserRiskScanTaskIdempotencyConflict;
extern const Error ErrUserRiskScanTaskStateConflict;  // "user risk scan task state conflict"
// "user risk scan task execution ownership lost"
extern const Error ErrUserRiskScanTaskOwnershipLost;
extern const Error ErrGatewayRuleSetRevisionConflict;  // "active gateway rule-set revision changed"
// "management research metrics lease lost"
extern const Error ErrManagementResearchMetricsLeaseLost;
extern const Error ErrManagementTopVideosLeaseLost;  // "management top videos job lease lost"

// An error that names an idempotency violation with a machine code, e.g. Code
// "IDEMPOTENT_VIOLATION" and Message "canvas snapshot already exists (idempotent violation)".
// Build it with New(); find it with err.As<IdempotentViolationError>().
struct IdempotentViolationError {
  std::string Code;
  std::string Message;
  zelnor::Error Err;  // the cause; may be nil

  // Message alone without a cause, else Message + ": " + the cause's text.
  std::string Error() const;
  // The cause (nil when absent).
  const zelnor::Error& Unwrap() const { return Err; }
  const std::string& GetCode() const { return Code; }

  // The error value carrying this record: its text is Error() and its cause (for Is) is Err.
  static zelnor::Error New(std::string code, std::string message, zelnor::Error err = {});
};

// True when the error's text, lower-cased, contains "duplicate key value violates unique
// constraint", "unique constraint" or "duplicate key"; false for a nil error. A test on the text
// only, so any error wrapping such a message also answers true.
bool IsUniqueConstraintViolation(const zelnor::Error& err);

}  // namespace zelnor::database
