/*
 * Defines how the free generation configuration is encoded, checked and fingerprinted, and works
 * out waits and resolution tokens from it. Validate walks the configuration from the outside in
 * and returns the first failure; later checks dereference lists and maps whose presence earlier
 * ones established, so their order matters. The JsonRecord tables fix the JSON form that Hash
 * digests, so changing a field's name or place changes fingerprints. NormalizeResolution and
 * WaitSeconds are used by the validators too, so a policy is checked with the same rules that
 * later apply it. Apart from tables built once on first use, the functions keep no state.
 */
#include "zelnor/workflow/freegeneration/policy.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/regex.h"
#include "zelnor/base/strings.h"

namespace zelnor::workflow::freegeneration {

// Shared error values, each with a fixed code as its text. In this code only ErrIdentityConflict
// is returned, by WaitSeconds; the validators build descriptive errors of their own instead.
const Error ErrIdentityConflict = Error::New("free_identity_conflict");
const Error ErrStaleAllocation = Error::New("free_stale_allocation");
const Error ErrOwnerRequired = Error::New("workspace_owner_required");
const Error ErrMembershipUnavailable = Error::New("free_membership_unavailable");
const Error ErrQueueFull = Error::New("free_queue_full");
const Error ErrResolutionTierExceeded = Error::New("free_resolution_tier_exceeded");
const Error ErrUnsupportedAbility = Error::New("free_model_unsupported");
const Error ErrEvidenceUnavailable = Error::New("free_evidence_unavailable");
const Error ErrHistoryBudget = Error::New("free_run_wait_budget_exceeded");

// ---- declarations, in fingerprint order
// -----------------------------------------------------------

const json::Record<ConcurrencyPolicy>& ConcurrencyPolicy::JsonRecord() {
  using R = ConcurrencyPolicy;
  // The table is built on the first call and deliberately not freed, so references to it stay
  // valid even while other static objects are being destroyed at exit. Initialization of a local
  // static is thread-safe. The other records follow the same pattern.
  static const auto& r = *new auto(json::Record<R>("ConcurrencyPolicy")
                                       .Field("mode", &R::Mode)
                                       .Field("first_count", &R::FirstCount)
                                       .Field("later_max_concurrent", &R::LaterMaxConcurrent));
  return r;
}

const json::Record<PoolLimits>& PoolLimits::JsonRecord() {
  using R = PoolLimits;
  // An unset concurrency_policy is left out of the JSON, so a configuration without one encodes as
  // if the member didn't exist, and its fingerprint doesn't depend on it.
  static const auto& r =
      *new auto(json::Record<R>("PoolLimits")
                    .Field("max_concurrent", &R::MaxConcurrent)
                    .Field("max_waiting", &R::MaxWaiting)
                    .Field("concurrency_policy", &R::ConcurrencyPolicy, json::kOmitEmpty));
  return r;
}

const json::Record<Ability>& Ability::JsonRecord() {
  using R = Ability;
  static const auto& r = *new auto(json::Record<R>("Ability")
                                       .Field("media_type", &R::MediaType)
                                       .Field("enabled", &R::Enabled)
                                       .Field("max_concurrent", &R::MaxConcurrent)
                                       .Field("max_waiting", &R::MaxWaiting)
                                       .Field("min_wait_seconds", &R::MinWaitSeconds)
                                       .Field("max_queue_wait_seconds", &R::MaxQueueWaitSeconds));
  return r;
}

const json::Record<PurchaseWindow>& PurchaseWindow::JsonRecord() {
  using R = PurchaseWindow;
  // Just the mode is written unconditionally. Which of the four bounds may be present depends on
  // it, as validPolicyWindow decides.
  static const auto& r = *new auto(json::Record<R>("PurchaseWindow")
                                       .Field("mode", &R::Mode)
                                       .Field("before", &R::Before, json::kOmitEmpty)
                                       .Field("from", &R::From, json::kOmitEmpty)
                                       .Field("to", &R::To, json::kOmitEmpty)
                                       .Field("after", &R::After, json::kOmitEmpty));
  return r;
}

const json::Record<SubscriptionRule>& SubscriptionRule::JsonRecord() {
  using R = SubscriptionRule;
  static const auto& r = *new auto(json::Record<R>("SubscriptionRule")
                                       .Field("id", &R::ID)
                                       .Field("plan_levels", &R::PlanLevels)
                                       .Field("intervals", &R::Intervals)
                                       .Field("benefit_days", &R::BenefitDays));
  return r;
}

const json::Record<VideoLimits>& VideoLimits::JsonRecord() {
  using R = VideoLimits;
  static const auto& r = *new auto(
      json::Record<R>("VideoLimits")
          .Field("max_reference_video_seconds", &R::MaxReferenceVideoSeconds, json::kOmitEmpty)
          .Field("max_generated_video_seconds", &R::MaxGeneratedVideoSeconds, json::kOmitEmpty));
  return r;
}

const json::Record<WaitPolicy>& WaitPolicy::JsonRecord() {
  using R = WaitPolicy;
  // The fields of both modes share one record: seconds belongs to "fixed", the other three to
  // "daily_tiered". WaitSeconds refuses a policy that mixes them.
  static const auto& r =
      *new auto(json::Record<R>("WaitPolicy")
                    .Field("mode", &R::Mode)
                    .Field("seconds", &R::Seconds, json::kOmitEmpty)
                    .Field("first_count", &R::FirstCount, json::kOmitEmpty)
                    .Field("first_wait_seconds", &R::FirstWaitSeconds, json::kOmitEmpty)
                    .Field("later_wait_seconds", &R::LaterWaitSeconds, json::kOmitEmpty));
  return r;
}

const json::Record<ResolutionPolicy>& ResolutionPolicy::JsonRecord() {
  using R = ResolutionPolicy;
  static const auto& r =
      *new auto(json::Record<R>("ResolutionPolicy")
                    .Field("mode", &R::Mode)
                    .Field("first_count", &R::FirstCount)
                    .Field("first_resolution", &R::FirstResolution)
                    .Field("later_resolution", &R::LaterResolution)
                    .Field("later_upscale_resolution", &R::LaterUpscaleResolution, json::kOmitEmpty)
                    .Field("ability_keys", &R::AbilityKeys, json::kOmitEmpty));
  return r;
}

const json::Record<Campaign>& Campaign::JsonRecord() {
  using R = Campaign;
  // The members from ability_resolutions on are omitted when empty, so a campaign that uses none
  // of them encodes without their names. All but ability_resolutions are refused below schema
  // version 3.
  static const auto& r =
      *new auto(json::Record<R>("Campaign")
                    .Field("id", &R::ID)
                    .Field("enabled", &R::Enabled)
                    .Field("priority", &R::Priority)
                    .Field("starts_at", &R::StartsAt)
                    .Field("ends_at", &R::EndsAt)
                    .Field("purchase_time", &R::PurchaseTime)
                    .Field("benefit_days", &R::BenefitDays)
                    .Field("ability_keys", &R::AbilityKeys)
                    .Field("ability_resolutions", &R::AbilityResolutions, json::kOmitEmpty)
                    .Field("subscription_rules", &R::SubscriptionRules, json::kOmitEmpty)
                    .Field("subscription_time", &R::SubscriptionTime, json::kOmitEmpty)
                    .Field("video_limits", &R::VideoLimits, json::kOmitEmpty)
                    .Field("wait_policy", &R::WaitPolicy, json::kOmitEmpty)
                    .Field("resolution_policy", &R::ResolutionPolicy, json::kOmitEmpty));
  return r;
}

const json::Record<RuntimeConfig>& RuntimeConfig::JsonRecord() {
  using R = RuntimeConfig;
  static const auto& r = *new auto(
      json::Record<R>("RuntimeConfig")
          .Field("admission_check_interval_seconds", &R::AdmissionCheckIntervalSeconds)
          .Field("dispatch_scan_batch_size", &R::DispatchScanBatchSize)
          .Field("unsubmitted_reservation_lease_seconds", &R::UnsubmittedReservationLeaseSeconds)
          .Field("membership_lookup_timeout_seconds", &R::MembershipLookupTimeoutSeconds)
          .Field("purchase_lookup_timeout_seconds", &R::PurchaseLookupTimeoutSeconds)
          .Field("purchase_history_page_size", &R::PurchaseHistoryPageSize)
          .Field("purchase_scan_pass_timeout_seconds", &R::PurchaseScanPassTimeoutSeconds)
          .Field("purchase_negative_cache_seconds", &R::PurchaseNegativeCacheSeconds)
          .Field("reconcile_interval_seconds", &R::ReconcileIntervalSeconds)
          .Field("history_events_per_check_upper_bound", &R::HistoryEventsPerCheckUpperBound)
          .Field("max_additional_history_events_per_run", &R::MaxAdditionalHistoryEventsPerRun));
  return r;
}

const json::Record<Config>& Config::JsonRecord() {
  using R = Config;
  static const auto& r =
      *new auto(json::Record<R>("Config")
                    .Field("schema_version", &R::SchemaVersion)
                    .Field("revision", &R::Revision)
                    .Field("enabled", &R::Enabled)
                    .Field("workspace_pool", &R::WorkspacePool)
                    .Field("abilities", &R::Abilities)
                    .Field("campaigns", &R::Campaigns)
                    .Field("runtime", &R::Runtime)
                    .Field("excluded_user_ids", &R::ExcludedUserIDs, json::kOmitEmpty));
  return r;
}

const json::Record<Purchase>& Purchase::JsonRecord() {
  using R = Purchase;
  // The JSON names here are capitalized like the members, unlike the snake_case of the other
  // records, so they can't be brought into line without changing the encoding.
  static const auto& r = *new auto(json::Record<R>("Purchase")
                                       .Field("EffectiveAt", &R::EffectiveAt)
                                       .Field("PeriodEnd", &R::PeriodEnd)
                                       .Field("StripeSubscriptionID", &R::StripeSubscriptionID)
                                       .Field("BillingReason", &R::BillingReason)
                                       .Field("SourceType", &R::SourceType)
                                       .Field("SourceID", &R::SourceID)
                                       .Field("WorkspaceID", &R::WorkspaceID)
                                       .Field("PaidAt", &R::PaidAt)
                                       .Field("PlanLevel", &R::PlanLevel)
                                       .Field("Interval", &R::Interval)
                                       .Field("Paid", &R::Paid)
                                       .Field("IsTrial", &R::IsTrial));
  return r;
}

// ---- validation
// -----------------------------------------------------------------------------------

namespace {

constexpr size_t kPolicyIDMax = 128;
// One day. It is the upper limit for queue waits, for wait policy seconds and for video durations
// alike.
constexpr int64_t kMaxSeconds = 86400;
// The only targets a later upscale may name. They are written in the form NormalizeResolution
// returns, because they are compared as plain text.
constexpr std::string_view kUpscaleTargets[] = {"2k", "4k", "720p", "1080p"};

Error policyError(std::string_view text) {
  return Errorf("free generation: %s", std::string(text));
}

// Non-empty, at most 128 bytes, no leading or trailing white space.
bool policyID(std::string_view id) {
  return !id.empty() && id.size() <= kPolicyIDMax && TrimSpace(id) == id;
}

bool isSet(const Time& t) { return !t.IsZero(); }
// A present but zero time counts as unset, so a window can't be opened by an empty timestamp.
bool isSet(const std::optional<Time>& t) { return t.has_value() && !t->IsZero(); }

// Each mode needs its own bounds and refuses the others, so a leftover bound from another mode
// makes the window invalid instead of being ignored. For "between", From must come strictly before
// To; equal times fail. An unknown or empty mode fails too.
bool validPolicyWindow(const PurchaseWindow& w) {
  if (w.Mode == "after") return isSet(w.After) && !w.Before && !w.From && !w.To;
  if (w.Mode == "before") return isSet(w.Before) && !w.After && !w.From && !w.To;
  if (w.Mode == "between") {
    return isSet(w.From) && w.To.has_value() && w.From->Before(*w.To) && !w.Before && !w.After;
  }
  return false;
}

// Tests for presence and not for a set time, so even a bound holding a zero time makes the window
// count as filled in.
bool emptyWindow(const PurchaseWindow& w) {
  return w.Mode.empty() && !w.Before && !w.From && !w.To && !w.After;
}

const std::vector<std::string>& keysOf(const Campaign& c) {
  // One shared empty list stands in for a missing one, so callers can iterate and take the size
  // without a test. Otherwise the reference points into the campaign and is valid only as long as
  // that is.
  static const std::vector<std::string>& kNone = *new std::vector<std::string>();
  return c.AbilityKeys ? *c.AbilityKeys : kNone;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& s : list) {
    if (s == v) return true;
  }
  return false;
}

Status validateWorkspaceConcurrencyPolicy(const Config& config) {
  // The policy must be present; Validate calls this only after testing for it.
  const ConcurrencyPolicy& p = *config.WorkspacePool.ConcurrencyPolicy;
  if (config.SchemaVersion < 3) {
    return policyError("workspace concurrency policy requires schema_version 3");
  }
  if (p.Mode != "daily_tiered" || p.FirstCount < 1 || p.FirstCount > 1000000) {
    return policyError("invalid workspace concurrency policy");
  }
  // The later limit may equal the pool's own limit but not exceed it. With MaxConcurrent 10,
  // values from 1 to 10 pass.
  if (p.LaterMaxConcurrent < 1 || p.LaterMaxConcurrent > config.WorkspacePool.MaxConcurrent) {
    return policyError("invalid workspace later_max_concurrent");
  }
  return Ok();
}

Status validateExcludedUsers(const std::vector<int64_t>& ids) {
  // The size is tested first, so the set below holds at most 10000 ids.
  if (ids.size() > 10000) return policyError("too many excluded users");
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    // Ids start at 1. The insert reports a duplicate, which is refused rather than merged.
    if (id < 1 || !seen.insert(id).second) return policyError("invalid excluded user");
  }
  return Ok();
}

Status validateResolutionPolicy(const Campaign& c) {
  if (!c.ResolutionPolicy) return Ok();
  const ResolutionPolicy& p = *c.ResolutionPolicy;
  if (p.Mode != "daily_tiered" || p.FirstCount < 1 || p.FirstCount > 1000000) {
    return Errorf("free generation: invalid resolution policy for %q", c.ID);
  }
  // A resolution is canonical when normalizing leaves it unchanged: "1080P" becomes "1080p" and so
  // is refused, and a malformed token becomes empty and is refused as well. The two tiers must
  // differ.
  if (p.FirstResolution.empty() || p.LaterResolution.empty() ||
      p.FirstResolution == p.LaterResolution ||
      NormalizeResolution(p.FirstResolution) != p.FirstResolution ||
      NormalizeResolution(p.LaterResolution) != p.LaterResolution) {
    return Errorf("free generation: invalid resolution policy resolutions for %q", c.ID);
  }
  if (!p.LaterUpscaleResolution.empty()) {
    // The upscale target must differ from the later resolution but may equal the first one: first
    // 1080p, later 720p and upscale 1080p is accepted.
    if (NormalizeResolution(p.LaterUpscaleResolution) != p.LaterUpscaleResolution ||
        p.LaterUpscaleResolution == p.LaterResolution) {
      return Errorf("free generation: invalid resolution policy upscale resolution for %q", c.ID);
    }
    if (std::ranges::find(kUpscaleTargets, p.LaterUpscaleResolution) == std::end(kUpscaleTargets)) {
      return Errorf(
          "free generation: resolution policy upscale target %q is not a video enhancement "
          "resolution",
          p.LaterUpscaleResolution);
    }
  }
  const std::vector<std::string>& campaign_keys = keysOf(c);
  // A policy without keys of its own governs every ability of the campaign.
  const std::vector<std::string>& governed = p.AbilityKeys.empty() ? campaign_keys : p.AbilityKeys;
  // The governed keys must be a set of distinct campaign keys, so a longer list can't be valid and
  // is refused before the loop.
  if (governed.empty() || governed.size() > campaign_keys.size()) {
    return Errorf("free generation: invalid resolution policy abilities for %q", c.ID);
  }
  std::set<std::string_view> seen;
  for (const std::string& key : governed) {
    if (!contains(campaign_keys, key) || !seen.insert(key).second) {
      return Errorf("free generation: invalid resolution policy ability %q", key);
    }
    auto it = c.AbilityResolutions.find(key);
    // A missing entry and an entry without a list are treated alike. This runs before
    // validateCampaign checks the resolution map, so neither can be ruled out here.
    const bool listed = it != c.AbilityResolutions.end() && it->second.has_value();
    if (!listed || !contains(*it->second, p.FirstResolution) ||
        !contains(*it->second, p.LaterResolution) ||
        (!p.LaterUpscaleResolution.empty() && !contains(*it->second, p.LaterUpscaleResolution))) {
      return Errorf("free generation: resolution policy for %q must reference campaign resolutions",
                    key);
    }
  }
  return Ok();
}

Status validateSubscriptionCampaign(const Campaign& c,
                                    const std::map<std::string, Ability>& abilities) {
  // In schema version 3 the benefit days come from the rules, so the campaign's own days and
  // purchase window must be left unset, and 1 to 64 rules are required.
  if (c.BenefitDays != 0 || !emptyWindow(c.PurchaseTime) || c.SubscriptionRules.empty() ||
      c.SubscriptionRules.size() > 64) {
    return Errorf("free generation: invalid subscription rules for %q", c.ID);
  }
  if (c.SubscriptionTime && !validPolicyWindow(*c.SubscriptionTime)) {
    return Errorf("free generation: invalid subscription window for %q", c.ID);
  }
  std::set<std::string_view> rule_ids;
  // Level and interval pairs collected over all rules, so that no pair belongs to two of them. If
  // one rule has levels 1 and 2 with "month" and another has level 2 with "month" and "year", the
  // pair of 2 and "month" comes up twice and the campaign is refused.
  std::set<std::pair<int64_t, std::string>> pairs;
  for (const SubscriptionRule& rule : c.SubscriptionRules) {
    // A missing list counts as size 0, which the range test below refuses, so the loops after it
    // can dereference both lists.
    const size_t levels = rule.PlanLevels ? rule.PlanLevels->size() : 0;
    const size_t intervals = rule.Intervals ? rule.Intervals->size() : 0;
    if (!policyID(rule.ID) || !rule_ids.insert(rule.ID).second || levels < 1 || levels > 5 ||
        intervals < 1 || intervals > 2 || rule.BenefitDays < 1 || rule.BenefitDays > 366) {
      return Errorf("free generation: invalid subscription rule for %q", c.ID);
    }
    std::set<int64_t> seen_levels;
    for (int64_t level : *rule.PlanLevels) {
      if (level < 1 || level > 5 || !seen_levels.insert(level).second) {
        return policyError("invalid plan level");
      }
    }
    std::set<std::string_view> seen_intervals;
    for (const std::string& interval : *rule.Intervals) {
      if ((interval != "month" && interval != "year") || !seen_intervals.insert(interval).second) {
        return policyError("invalid subscription interval");
      }
      for (int64_t level : *rule.PlanLevels) {
        if (!pairs.insert({level, interval}).second) {
          return policyError("overlapping subscription rules");
        }
      }
    }
  }
  for (const auto& [key, limits] : c.VideoLimits) {
    // A limit must name a catalog ability that the campaign also offers and that makes video, and
    // at least one of its two durations must be given.
    auto ability = abilities.find(key);
    if (ability == abilities.end() || !contains(keysOf(c), key) ||
        ability->second.MediaType != "video" ||
        (!limits.MaxReferenceVideoSeconds && !limits.MaxGeneratedVideoSeconds)) {
      return policyError("invalid video limit ability");
    }
    for (const std::optional<double>& limit :
         {limits.MaxReferenceVideoSeconds, limits.MaxGeneratedVideoSeconds}) {
      // The finite test is needed for NaN, which compares false against both bounds and would
      // otherwise pass.
      if (limit && (!std::isfinite(*limit) || *limit <= 0 || *limit > kMaxSeconds)) {
        return policyError("invalid video duration limit");
      }
    }
  }
  if (Status s = validateResolutionPolicy(c); !s) return Fail(s.error());
  if (c.WaitPolicy) {
    for (const std::string& key : keysOf(c)) {
      // The campaign's keys are matched against the catalog only later, in validateCampaign, so an
      // unknown key can still turn up here.
      auto ability = abilities.find(key);
      if (ability == abilities.end()) return policyError("unknown wait ability");
      // Sequence 1 and the one just past FirstCount reach both tiers: with FirstCount 3, sequence
      // 1 takes the first wait and 4 the later one. For a fixed policy FirstCount is 0, so both
      // probes are 1. The lower bound keeps the probe at 1 or more, as WaitSeconds requires.
      const int64_t later = c.WaitPolicy->FirstCount + 1 < 1 ? 1 : c.WaitPolicy->FirstCount + 1;
      for (int64_t sequence : {int64_t{1}, later}) {
        Result<int64_t> wait = WaitSeconds(c.WaitPolicy, ability->second.MinWaitSeconds, sequence);
        // The wait must stay strictly below the ability's longest queue wait: with a limit of 600,
        // a wait of 599 passes and 600 fails. A malformed policy makes WaitSeconds fail and ends
        // here as well.
        if (!wait || *wait >= ability->second.MaxQueueWaitSeconds) {
          return policyError("invalid campaign wait");
        }
      }
    }
  }
  return Ok();
}

bool validRuntime(const RuntimeConfig& r) {
  auto in = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  return in(r.AdmissionCheckIntervalSeconds, 1, 300) && in(r.DispatchScanBatchSize, 1, 1000) &&
         r.UnsubmittedReservationLeaseSeconds > r.AdmissionCheckIntervalSeconds &&
         r.UnsubmittedReservationLeaseSeconds <= 3600 &&
         in(r.MembershipLookupTimeoutSeconds, 1, 30) && in(r.PurchaseLookupTimeoutSeconds, 1, 30) &&
         in(r.PurchaseHistoryPageSize, 1, 100) && in(r.PurchaseScanPassTimeoutSeconds, 1, 120) &&
         in(r.PurchaseNegativeCacheSeconds, 1, 60) && in(r.ReconcileIntervalSeconds, 1, 300) &&
         in(r.HistoryEventsPerCheckUpperBound, 1, 100) &&
         in(r.MaxAdditionalHistoryEventsPerRun, 100, 20000);
}

// The campaign ids seen so far are passed in by Validate to catch duplicates across campaigns.
// They are views into the configuration's own strings, so it must outlive the set. The ability map
// must be present, which Validate establishes first.
Status validateCampaign(const Config& config, const Campaign& c, std::set<std::string_view>& ids) {
  const std::map<std::string, Ability>& abilities = *config.Abilities;
  if (!policyID(c.ID) || !ids.insert(c.ID).second || !isSet(c.StartsAt) ||
      !c.StartsAt.Before(c.EndsAt) || keysOf(c).empty()) {
    return Errorf("free generation: invalid campaign %q", c.ID);
  }
  // Version 3 takes its benefits from subscription rules. Older versions need campaign-level days
  // and a purchase window, and refuse the members that version 3 added.
  if (config.SchemaVersion == 3) {
    if (Status s = validateSubscriptionCampaign(c, abilities); !s) return Fail(s.error());
  } else if (c.BenefitDays < 1 || c.BenefitDays > 366 || !validPolicyWindow(c.PurchaseTime) ||
             !c.SubscriptionRules.empty() || c.SubscriptionTime || c.WaitPolicy ||
             c.ResolutionPolicy || !c.VideoLimits.empty()) {
    return Errorf("free generation: invalid legacy campaign %q", c.ID);
  }
  std::set<std::string_view> seen;
  for (const std::string& key : keysOf(c)) {
    if (!abilities.contains(key) || !seen.insert(key).second) {
      return Errorf("free generation: invalid campaign ability %q", key);
    }
  }
  // Only version 1 may leave the resolutions out entirely; once it gives some, it must meet the
  // same rules as the later versions.
  if (config.SchemaVersion == 1 && c.AbilityResolutions.empty()) return Ok();
  // Map keys are unique and the loop below requires each to be a campaign key, so equal sizes mean
  // every campaign ability has exactly one entry.
  if (c.AbilityResolutions.size() != seen.size()) {
    return Errorf("free generation: explicit resolutions required for campaign %q", c.ID);
  }
  for (const auto& [key, list] : c.AbilityResolutions) {
    const size_t n = list ? list->size() : 0;
    if (!contains(keysOf(c), key) || n < 1 || n > 32) {
      return Errorf("free generation: invalid resolution policy for %q", key);
    }
    std::set<std::string_view> tokens;
    for (const std::string& token : *list) {
      // Tokens must be distinct and already canonical. The empty test is separate because an empty
      // token normalizes to itself and would pass the comparison.
      if (token.empty() || NormalizeResolution(token) != token || !tokens.insert(token).second) {
        return Errorf("free generation: invalid resolution %q", token);
      }
    }
  }
  return Ok();
}

}  // namespace

// Returns at the first violation, so a configuration with several reports just one. Nothing is
// corrected or filled in on the way.
Status Validate(const Config& config) {
  if (config.SchemaVersion < 1 || config.SchemaVersion > 3 || config.Revision <= 0) {
    return policyError("unsupported schema or revision");
  }
  const PoolLimits& ws = config.WorkspacePool;
  if (ws.MaxConcurrent < 1 || ws.MaxConcurrent > 10000 || ws.MaxWaiting < 1 ||
      ws.MaxWaiting > 100000) {
    return policyError("invalid workspace limits");
  }
  // Comes after the workspace limits, because the policy's later limit is measured against
  // MaxConcurrent.
  if (ws.ConcurrencyPolicy) {
    if (Status s = validateWorkspaceConcurrencyPolicy(config); !s) return Fail(s.error());
  }
  // Missing maps and lists count as 0. At least one ability is required, so the dereference below
  // is covered, whereas campaigns may be missing or empty.
  const size_t abilities = config.Abilities ? config.Abilities->size() : 0;
  const size_t campaigns = config.Campaigns ? config.Campaigns->size() : 0;
  if (abilities < 1 || abilities > 256 || campaigns > 128) {
    return policyError("invalid catalog size");
  }
  for (const auto& [key, a] : *config.Abilities) {
    if (!policyID(key) || (a.MediaType != "image" && a.MediaType != "video")) {
      return Errorf("free generation: invalid ability %q", key);
    }
    // The longest queue wait must be strictly greater than the minimum wait, and a minimum of 0 is
    // allowed. A minimum of 30 with a maximum of 30 is refused.
    if (a.MaxConcurrent < 1 || a.MaxConcurrent > 10000 || a.MaxWaiting < 1 ||
        a.MaxWaiting > 100000 || a.MinWaitSeconds < 0 || a.MaxQueueWaitSeconds < 1 ||
        a.MaxQueueWaitSeconds > kMaxSeconds || a.MaxQueueWaitSeconds <= a.MinWaitSeconds) {
      return Errorf("free generation: invalid ability limits for %q", key);
    }
  }
  if (Status s = validateExcludedUsers(config.ExcludedUserIDs); !s) return Fail(s.error());
  if (config.Campaigns) {
    // Lives across the whole loop, so that two campaigns with the same id are caught.
    std::set<std::string_view> ids;
    for (const Campaign& c : *config.Campaigns) {
      if (Status s = validateCampaign(config, c, ids); !s) return Fail(s.error());
    }
  }
  if (!validRuntime(config.Runtime)) return policyError("invalid runtime bounds");
  return Ok();
}

// ---- the fingerprint and the copy
// -----------------------------------------------------------------

Result<std::string> Hash(const Config& config) {
  // The digest covers the encoded text, so the order of list entries counts: swapping two
  // campaigns gives another fingerprint. Nothing is validated here, and an encoding failure is
  // passed on.
  Result<std::string> encoded = json::Marshal(config);
  if (!encoded) return Fail(encoded.error());
  return Sha256Hex(*encoded);
}

// Every member of the records is a value type (lists, maps and optionals own their storage), so
// a member-wise copy shares nothing with its source.
Config Clone(const Config& config) { return config; }
std::optional<ConcurrencyPolicy> Clone(const std::optional<ConcurrencyPolicy>& policy) {
  return policy;
}
std::optional<ResolutionPolicy> Clone(const std::optional<ResolutionPolicy>& policy) {
  return policy;
}

bool UserExcluded(const Config& config, int64_t actor) {
  // A plain scan; Validate limits the list to 10000 ids. An empty list excludes nobody.
  for (int64_t id : config.ExcludedUserIDs) {
    if (id == actor) return true;
  }
  return false;
}

// ---- tokens and waits
// -----------------------------------------------------------------------------

namespace {

const Regex& resolutionToken() {
  // A positive number followed by k or p. "1080p", "2k", "1.5k" and "0.5k" match; "1080", "0k",
  // "01k" and "0.05k" don't. Tokens are compared as text, so "2k" and "2.0k" are both valid but
  // count as different resolutions.
  static const Regex& pattern =
      *new Regex(Regex::MustCompile(R"(^(?:[1-9][0-9]*(?:\.[0-9]+)?|0\.[1-9][0-9]*)[kp]$)"));
  return pattern;
}

// Zero is a valid wait, while a missing value is not.
bool inSeconds(const std::optional<int64_t>& v) {
  return v.has_value() && *v >= 0 && *v <= kMaxSeconds;
}

}  // namespace

std::string NormalizeResolution(std::string_view value) {
  // Lowercasing comes before the match because the pattern knows only lowercase units: " 1080P "
  // gives "1080p". Anything unrecognized gives an empty string. A returned token normalizes to
  // itself, which is what the validators rely on to test for the canonical form.
  std::string token = ToLower(TrimSpace(value));
  if (!resolutionToken().FullMatch(token)) return "";
  return token;
}

Result<int64_t> WaitSeconds(const std::optional<WaitPolicy>& policy, int64_t fallback,
                            int64_t sequence) {
  // Sequences count from 1. The fallback is checked even when a policy would replace it, so a bad
  // fallback fails in either case.
  if (sequence < 1 || fallback < 0 || fallback > kMaxSeconds) return Fail(ErrIdentityConflict);
  if (!policy) return fallback;
  const WaitPolicy& p = *policy;
  if (p.Mode == "fixed") {
    // A fixed policy that also carries tier fields is refused rather than having them ignored.
    if (inSeconds(p.Seconds) && p.FirstCount == 0 && !p.FirstWaitSeconds && !p.LaterWaitSeconds) {
      return *p.Seconds;
    }
  } else if (p.Mode == "daily_tiered") {
    if (!p.Seconds && p.FirstCount >= 1 && p.FirstCount <= 1000000 &&
        inSeconds(p.FirstWaitSeconds) && inSeconds(p.LaterWaitSeconds)) {
      // The first FirstCount sequences take the first wait: with FirstCount 3, sequence 3 still
      // gets it and sequence 4 gets the later one.
      return sequence > p.FirstCount ? *p.LaterWaitSeconds : *p.FirstWaitSeconds;
    }
  }
  // An unknown mode or a badly formed policy ends here as an error; it does not drop back to the
  // fallback, which is used only when there is no policy.
  return Fail(ErrIdentityConflict);
}

bool SameIdentity(const Ticket& a, const Ticket& b) {
  // Every listed field must match, including both workspace ids and the input hash, so the same
  // node run with a changed input is a different identity.
  return a.NodeRunID == b.NodeRunID && a.WorkflowRunID == b.WorkflowRunID &&
         a.ProjectID == b.ProjectID && a.CanvasID == b.CanvasID &&
         a.LocalWorkspaceID == b.LocalWorkspaceID && a.WorkspaceID == b.WorkspaceID &&
         a.ActorUserID == b.ActorUserID && a.AbilityKey == b.AbilityKey &&
         a.ExecutionScope == b.ExecutionScope && a.InputHash == b.InputHash;
}

}  // namespace zelnor::workflow::freegeneration
