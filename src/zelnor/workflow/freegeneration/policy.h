// The free-generation policy: the JSON document that decides what the free queue admits, how long a
// generation waits, which resolutions it may use, which purchases make a workspace eligible and how
// the queue's workers pace themselves; with its pure functions (validation, fingerprint, deep copy,
// excluded users, resolution tokens, waits by daily sequence), the plain records that the free
// queue exchanges with the host and the sentinel errors of every free-generation operation.
//
// Every record declares its members in the order its fingerprint writes them. Nothing here keeps
// state: every function may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::workflow::freegeneration {

// ---- sentinels: one fixed text each, compared by identity ---------------------------------------

extern const Error ErrIdentityConflict;        // "free_identity_conflict"
extern const Error ErrStaleAllocation;         // "free_stale_allocation"
extern const Error ErrOwnerRequired;           // "workspace_owner_required"
extern const Error ErrMembershipUnavailable;   // "free_membership_unavailable"
extern const Error ErrQueueFull;               // "free_queue_full"
extern const Error ErrResolutionTierExceeded;  // "free_resolution_tier_exceeded"
extern const Error ErrUnsupportedAbility;      // "free_model_unsupported"
extern const Error ErrEvidenceUnavailable;     // "free_evidence_unavailable"
extern const Error ErrHistoryBudget;           // "free_run_wait_budget_exceeded"

// Raw JSON bytes carried as they are (empty: none).
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// ---- the document
// ---------------------------------------------------------------------------------

// Lowers a workspace's slot limit for generations beyond the daily first tier (schema 3 only).
struct ConcurrencyPolicy {
  std::string Mode;  // "daily_tiered"
  int64_t FirstCount = 0;
  int64_t LaterMaxConcurrent = 0;
  static const json::Record<ConcurrencyPolicy>& JsonRecord();
};

struct PoolLimits {
  int64_t MaxConcurrent = 0;
  int64_t MaxWaiting = 0;
  std::optional<freegeneration::ConcurrencyPolicy> ConcurrencyPolicy;
  static const json::Record<PoolLimits>& JsonRecord();
};

struct Ability {
  std::string MediaType;  // "image" or "video"
  bool Enabled = false;
  int64_t MaxConcurrent = 0;
  int64_t MaxWaiting = 0;
  int64_t MinWaitSeconds = 0;
  int64_t MaxQueueWaitSeconds = 0;
  static const json::Record<Ability>& JsonRecord();
};

// A window in which a purchase or subscription must fall.
struct PurchaseWindow {
  std::string Mode;  // "before", "after" or "between"
  std::optional<Time> Before;
  std::optional<Time> From;
  std::optional<Time> To;
  std::optional<Time> After;
  static const json::Record<PurchaseWindow>& JsonRecord();
};

struct SubscriptionRule {
  std::string ID;
  std::optional<std::vector<int64_t>> PlanLevels;
  std::optional<std::vector<std::string>> Intervals;
  int64_t BenefitDays = 0;
  static const json::Record<SubscriptionRule>& JsonRecord();
};

struct VideoLimits {
  std::optional<double> MaxReferenceVideoSeconds;
  std::optional<double> MaxGeneratedVideoSeconds;
  static const json::Record<VideoLimits>& JsonRecord();
};

struct WaitPolicy {
  std::string Mode;  // "fixed" or "daily_tiered"
  std::optional<int64_t> Seconds;
  int64_t FirstCount = 0;
  std::optional<int64_t> FirstWaitSeconds;
  std::optional<int64_t> LaterWaitSeconds;
  static const json::Record<WaitPolicy>& JsonRecord();
};

struct ResolutionPolicy {
  std::string Mode;  // "daily_tiered"
  int64_t FirstCount = 0;
  std::string FirstResolution;
  std::string LaterResolution;
  std::string LaterUpscaleResolution;
  std::vector<std::string> AbilityKeys;  // empty: all of the campaign's abilities
  static const json::Record<ResolutionPolicy>& JsonRecord();
};

struct Campaign {
  std::string ID;
  bool Enabled = false;
  int64_t Priority = 0;
  Time StartsAt;
  Time EndsAt;
  PurchaseWindow PurchaseTime;
  int64_t BenefitDays = 0;
  std::optional<std::vector<std::string>> AbilityKeys;
  std::map<std::string, std::optional<std::vector<std::string>>> AbilityResolutions;
  std::vector<SubscriptionRule> SubscriptionRules;
  std::optional<PurchaseWindow> SubscriptionTime;
  std::map<std::string, freegeneration::VideoLimits> VideoLimits;
  std::optional<freegeneration::WaitPolicy> WaitPolicy;
  std::optional<freegeneration::ResolutionPolicy> ResolutionPolicy;
  static const json::Record<Campaign>& JsonRecord();
};

struct RuntimeConfig {
  int64_t AdmissionCheckIntervalSeconds = 0;
  int64_t DispatchScanBatchSize = 0;
  int64_t UnsubmittedReservationLeaseSeconds = 0;
  int64_t MembershipLookupTimeoutSeconds = 0;
  int64_t PurchaseLookupTimeoutSeconds = 0;
  int64_t PurchaseHistoryPageSize = 0;
  int64_t PurchaseScanPassTimeoutSeconds = 0;
  int64_t PurchaseNegativeCacheSeconds = 0;
  int64_t ReconcileIntervalSeconds = 0;
  int64_t HistoryEventsPerCheckUpperBound = 0;
  int64_t MaxAdditionalHistoryEventsPerRun = 0;
  static const json::Record<RuntimeConfig>& JsonRecord();
};

// The policy document. An absent list or map (null) and an empty one ([] / {}) are kept apart,
// since the fingerprint writes them differently.
struct Config {
  int64_t SchemaVersion = 0;
  int64_t Revision = 0;
  bool Enabled = false;
  PoolLimits WorkspacePool;
  std::optional<std::map<std::string, Ability>> Abilities;
  std::optional<std::vector<Campaign>> Campaigns;
  RuntimeConfig Runtime;
  std::vector<int64_t> ExcludedUserIDs;
  static const json::Record<Config>& JsonRecord();
};

// The first failure of the document, in the documented order; Ok for a valid one.
Status Validate(const Config& config);
// The 64 lower-case hex digits of SHA-256 over the document's compact JSON; fails only when the
// document cannot be encoded (a time outside years 0-9999, a video limit that is not finite).
Result<std::string> Hash(const Config& config);
// A deep copy sharing nothing with config.
Config Clone(const Config& config);
std::optional<ConcurrencyPolicy> Clone(const std::optional<ConcurrencyPolicy>& policy);
std::optional<ResolutionPolicy> Clone(const std::optional<ResolutionPolicy>& policy);
// Whether actor is one of the excluded users.
bool UserExcluded(const Config& config, int64_t actor);
// The normal form of a resolution token (trimmed, lower-cased, matching the token pattern in
// full), or "" when value is no token.
std::string NormalizeResolution(std::string_view value);
// The queue wait, in seconds, of the generation with daily sequence `sequence` under policy, with
// fallback as the wait without a policy; ErrIdentityConflict for a malformed policy or argument.
Result<int64_t> WaitSeconds(const std::optional<WaitPolicy>& policy, int64_t fallback,
                            int64_t sequence);

// ---- records exchanged with the free queue ------------------------------------------------------

// The counters of one pool.
struct PoolSnapshot {
  int64_t Waiting = 0;
  int64_t InUse = 0;
  int64_t WaitingLimit = 0;
  int64_t InUseLimit = 0;
  friend bool operator==(const PoolSnapshot&, const PoolSnapshot&) = default;
};

// Ticket states.
using State = std::string;
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStateReserved = "reserved";
inline constexpr std::string_view kStateSubmitting = "submitting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateOutcomeUnknown = "outcome_unknown";
inline constexpr std::string_view kStateReleased = "released";
inline constexpr std::string_view kStateCanceled = "canceled";
inline constexpr std::string_view kStateQueueExpired = "queue_expired";
inline constexpr std::string_view kStateFailedUnsubmitted = "failed_unsubmitted";

// One free generation. The fields, in this order, are the middle columns of the ticket table.
struct Ticket {
  std::optional<Time> UTCUsageDay;
  std::optional<int64_t> DailyUsageSequence;
  std::string ID;
  std::string NodeRunID;
  std::string WorkflowRunID;
  std::string ProjectID;
  std::string CanvasID;
  std::string LocalWorkspaceID;
  std::string WorkspaceID;  // the Ostrande workspace
  int64_t ActorUserID = 0;
  int64_t OwnerUserIDAtAdmission = 0;
  std::string GrantID;
  std::string CampaignID;
  std::string AbilityKey;
  std::string MediaType;
  std::string ExecutionScope;
  std::string OwnerTaskQueue;
  std::string GatewayEnvironment;
  std::string InputHash;
  freegeneration::State State;
  Time EnqueuedAt;
  Time EligibleAt;
  Time QueueDeadlineAt;
  std::optional<Time> ReservedUntil;
  std::optional<Time> SubmitIntentAt;
  std::optional<Time> GenerationStartedAt;
  std::optional<Time> GenerationDeadlineAt;
  std::optional<Time> ProviderTerminalAt;
  std::optional<Time> ReleasedAt;
  Time NextCheckAt;
  int64_t AllocationEpoch = 0;
  bool SlotHeld = false;
  std::string ProviderJobID;
  std::string ProviderTaskID;
  bool CancelRequested = false;
  RawJSON FrozenInput;
  RawJSON ExecutionPlan;
  RawJSON RuleSnapshot;
  int64_t ConfigRevision = 0;
  std::string ConfigHash;
  int64_t AdmissionCheckIntervalSeconds = 0;
  int64_t DispatchScanBatchSize = 0;
  int64_t HistoryEventsPerCheck = 0;
  int64_t ReconcileVersion = 0;
};

// Whether two tickets name the same generation: node run, run, project, canvas, both workspaces,
// actor, ability, scope and input hash agree byte for byte.
bool SameIdentity(const Ticket& a, const Ticket& b);

// One admission request: the ticket to store with the policy parts and limits that apply to it.
struct EnqueueRequest {
  std::optional<freegeneration::WaitPolicy> WaitPolicy;
  std::optional<freegeneration::ResolutionPolicy> ResolutionPolicy;
  std::string Resolution;
  freegeneration::Ticket Ticket;
  int64_t MaxConcurrent = 0;
  int64_t MaxWaiting = 0;
  int64_t WorkspaceMaxConcurrent = 0;
  int64_t WorkspaceMaxWaiting = 0;
  Duration MinWait{0};
  Duration MaxQueueWait{0};
  Duration CheckInterval{0};
  Duration ReservationLease{0};
  int64_t HistoryEventsPerCheck = 0;
  int64_t RunHistoryLimit = 0;
};

// The result of a submit claim.
struct Receipt {
  std::string TicketID;
  std::string NodeRunID;
  std::string WorkflowRunID;
  std::string WorkspaceID;
  int64_t ActorUserID = 0;
  std::string AbilityKey;
  int64_t AllocationEpoch = 0;
};

// A workspace's free-generation entitlement under a campaign.
inline constexpr std::string_view kSourceSubscriptionServicePeriod = "subscription_service_period";
struct Grant {
  RawJSON EntitlementSnapshot;
  std::string ID;
  std::string CampaignID;
  std::string WorkspaceID;
  std::string SourceType;
  std::string SourceID;
  Time PaidAt;
  Time StartsAt;
  Time ExpiresAt;
  int64_t ConfigRevision = 0;
  std::string RuleHash;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// One candidate purchase of a workspace's purchase history; its JSON keys are the field names.
struct Purchase {
  Time EffectiveAt;
  Time PeriodEnd;
  std::string StripeSubscriptionID;
  std::string BillingReason;
  std::string SourceType;
  std::string SourceID;
  std::string WorkspaceID;
  Time PaidAt;
  int64_t PlanLevel = 0;
  std::string Interval;
  bool Paid = false;
  bool IsTrial = false;
  static const json::Record<Purchase>& JsonRecord();
};

}  // namespace zelnor::workflow::freegeneration
