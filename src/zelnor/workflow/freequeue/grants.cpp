/*
 * Stores free-generation grants, one per campaign and workspace, and runs the leased collection of
 * purchase evidence for a campaign, workspace and rule hash. Saving a grant keeps whichever was
 * stored first, and a refresh replaces it only while its rule hash is still the one the caller
 * saw. Evidence work starts with a claim, may save progress page by page, and ends with a finish.
 * The row answered by the claim carries the lease version that the later writes must match, so a
 * worker whose claim was taken over changes nothing. The state lives in the database, and input is
 * checked before a statement is sent.
 */
#include "zelnor/workflow/freequeue/grants.h"

#include <utility>

#include "zelnor/base/json/record.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::workflow {

namespace fg = freegeneration;

// These errors mean the arguments were refused and nothing was written. A write that lost against
// newer state answers with an error from fg instead.
const Error ErrInvalidFreeGrant = Error::New("invalid free generation grant");
const Error ErrInvalidFreeGrantRefresh = Error::New("invalid free generation grant refresh");
const Error ErrInvalidEvidenceLease = Error::New("invalid evidence lease");
const Error ErrInvalidEvidenceProgress = Error::New("invalid evidence progress");
const Error ErrInvalidEvidenceResult = Error::New("invalid evidence result");

namespace {

// The bound is inclusive: 128 campaigns are listed, 129 are refused.
constexpr size_t kMaxListedCampaigns = 128;

bool usable(const std::string& id) { return database::UsableID(id); }

// A grant without a payment time is accepted only when its source is a subscription service
// period.
bool paidOrServicePeriod(const fg::Grant& g) {
  return !g.PaidAt.IsZero() || g.SourceType == fg::kSourceSubscriptionServicePeriod;
}

// The grant's texts are stored whole: valid UTF-8 without a NUL byte.
bool storableTexts(const fg::Grant& g) {
  for (const std::string* text :
       {&g.ID, &g.CampaignID, &g.WorkspaceID, &g.SourceType, &g.SourceID, &g.RuleHash}) {
    if (!StorableText(*text)) return false;
  }
  return true;
}

// The start must be strictly before the end, so a period of no length is refused.
bool validPeriod(const fg::Grant& g) {
  return !g.StartsAt.IsZero() && g.StartsAt.Before(g.ExpiresAt);
}

// Empties the row's texts into the grant, so a caller must copy what it still needs from the row
// beforehand.
fg::Grant grantOf(CanvasFreeGrantPO&& row) {
  fg::Grant g;
  g.EntitlementSnapshot = std::move(row.RuleSnapshot);
  g.ID = std::move(row.ID);
  g.CampaignID = std::move(row.CampaignID);
  g.WorkspaceID = std::move(row.WorkspaceID);
  g.SourceType = std::move(row.SourceType);
  g.SourceID = std::move(row.SourceID);
  g.PaidAt = row.PaidAt;
  g.StartsAt = row.StartsAt;
  g.ExpiresAt = row.ExpiresAt;
  g.ConfigRevision = row.ConfigRevision;
  g.RuleHash = std::move(row.RuleHash);
  return g;
}

}  // namespace

// The first write wins. If a grant with rule hash "a" is stored and the caller saves one with "b",
// it gets "a" back and no error, so callers must use the answer and not assume that g was stored.
Result<std::optional<fg::Grant>> SaveCanvasFreeGrantOnce(const Store& store, const Context& ctx,
                                                         const fg::Grant& g) {
  if (!usable(g.ID) || !usable(g.CampaignID) || !usable(g.WorkspaceID) || !usable(g.SourceID) ||
      !usable(g.SourceType) || !paidOrServicePeriod(g) || !validPeriod(g) ||
      g.ConfigRevision <= 0 || !usable(g.RuleHash) || !storableTexts(g)) {
    return Fail(ErrInvalidFreeGrant);
  }
  CanvasFreeGrantPO row;
  row.ID = g.ID;
  row.CampaignID = g.CampaignID;
  row.WorkspaceID = g.WorkspaceID;
  row.SourceType = g.SourceType;
  row.SourceID = g.SourceID;
  row.PaidAt = g.PaidAt;  // the zero instant stays the zero instant
  row.StartsAt = g.StartsAt;
  row.ExpiresAt = g.ExpiresAt;
  row.ConfigRevision = g.ConfigRevision;
  row.RuleHash = g.RuleHash;
  row.RuleSnapshot = g.EntitlementSnapshot;
  // The row count is not examined: 1 means inserted and 0 means the owner already had a grant, and
  // both go on to the read below.
  Result<int64_t> inserted =
      store.db()
          .Model<CanvasFreeGrantPO>()
          .OnConflict(orm::OnConflict::DoNothing({"campaign_id", "ostrande_workspace_id"}))
          .Create(ctx, &row);
  if (!inserted) {
    // The conflict target is the owner, so a worker inserting the same grant id at the same
    // moment (a retried save) meets the primary key instead and fails after the first commits.
    // The grant that is stored then answers; only when the owner has none (the id belongs to a
    // grant of another campaign or workspace) does the database's error stand.
    if (!orm::IsUniqueViolation(inserted.error())) return Fail(inserted.error());
    ZELNOR_ASSIGN_OR_RETURN(std::optional<fg::Grant> stored,
                            GetCanvasFreeGrant(store, ctx, g.CampaignID, g.WorkspaceID));
    if (!stored.has_value()) return Fail(inserted.error());
    return stored;
  }
  // Reads the row back so that the caller gets what is stored; the answer is empty if the grant
  // was deleted in between.
  return GetCanvasFreeGrant(store, ctx, g.CampaignID, g.WorkspaceID);
}

// Replaces the period, rules, source and payment time of a grant, never its id, campaign or
// workspace. The caller passes the grant it read as previous, and its rule hash guards the update.
Result<std::optional<fg::Grant>> RefreshCanvasFreeGrant(const Store& store, const Context& ctx,
                                                        const fg::Grant& previous,
                                                        const fg::Grant& next) {
  // Unlike a first save, a refresh also demands a non-empty entitlement snapshot.
  if (!usable(previous.ID) || next.ID != previous.ID || next.CampaignID != previous.CampaignID ||
      next.WorkspaceID != previous.WorkspaceID || !usable(previous.RuleHash) ||
      !usable(next.RuleHash) || next.ConfigRevision <= 0 || !validPeriod(next) ||
      next.EntitlementSnapshot.empty() || !usable(next.SourceID) || !usable(next.SourceType) ||
      !paidOrServicePeriod(next) || !storableTexts(previous) || !storableTexts(next)) {
    return Fail(ErrInvalidFreeGrantRefresh);
  }
  // The old hash in the WHERE clause makes this a compare-and-set. If two workers both read hash
  // "a" and the first stores "b", the second matches no row and cannot overwrite it.
  Result<int64_t> updated = store.db().Exec(
      ctx,
      "UPDATE canvas_free_generation_grants SET starts_at = ?, expires_at = ?, config_revision = "
      "?, rule_hash = ?, rule_snapshot = ?, source_type = ?, source_id = ?, paid_at = ? WHERE "
      "grant_id = ? AND rule_hash = ?",
      next.StartsAt, next.ExpiresAt, next.ConfigRevision, next.RuleHash,
      orm::Json(next.EntitlementSnapshot.bytes), next.SourceType, next.SourceID, next.PaidAt,
      previous.ID, previous.RuleHash);
  if (!updated) return Fail(updated.error());
  // No row matched: the grant is gone or its hash has changed since previous was read, so the
  // caller has to read it again before another try.
  if (*updated != 1) return Fail(fg::ErrEvidenceUnavailable);
  // Answers the values just written, without another read.
  return std::optional<fg::Grant>(next);
}

// An empty optional means that there is no grant, and an error means that the lookup failed. Blank
// ids count as no grant and send no statement.
Result<std::optional<fg::Grant>> GetCanvasFreeGrant(const Store& store, const Context& ctx,
                                                    const std::string& campaign_id,
                                                    const std::string& workspace_id) {
  if (database::BlankID(campaign_id) || database::BlankID(workspace_id)) {
    return std::optional<fg::Grant>();
  }
  CanvasFreeGrantPO row;
  Status st = store.db()
                  .Model<CanvasFreeGrantPO>()
                  .Where("campaign_id = ? AND ostrande_workspace_id = ?", campaign_id, workspace_id)
                  .Take(ctx, &row);
  if (!st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<fg::Grant>();
    return Fail(st.error());
  }
  return std::optional<fg::Grant>(grantOf(std::move(row)));
}

// Campaigns without a grant are simply absent from the map, so callers look each one up instead of
// expecting an entry.
Result<std::map<std::string, fg::Grant>> ListCanvasFreeGrants(
    const Store& store, const Context& ctx, const std::string& workspace_id,
    const std::vector<std::string>& campaign_ids) {
  std::map<std::string, fg::Grant> grants;
  if (campaign_ids.empty()) return grants;
  // Tested before the workspace, so a list that is too long fails even when the workspace id is
  // blank.
  if (campaign_ids.size() > kMaxListedCampaigns) return Fail(fg::ErrIdentityConflict);
  if (database::BlankID(workspace_id)) return grants;
  // A workspace has at most one grant per campaign, so the number of ids is enough as a limit; an
  // id listed twice only makes it looser.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<CanvasFreeGrantPO> rows,
                          store.db()
                              .Model<CanvasFreeGrantPO>()
                              .Where("ostrande_workspace_id = ?", workspace_id)
                              .Where("?", database::IDIn(store.db(), "campaign_id", campaign_ids))
                              .Limit(static_cast<int64_t>(campaign_ids.size()))
                              .All(ctx));
  for (CanvasFreeGrantPO& row : rows) {
    // Copied first because grantOf moves the campaign out of the row, and the order in which the
    // arguments of one call are evaluated is not fixed.
    std::string campaign = row.CampaignID;
    grants.emplace(std::move(campaign), grantOf(std::move(row)));
  }
  return grants;
}

// Makes sure the row exists, reads it, then tries to take the lease. Losing is not an error: the
// caller must check Claimed before doing any work, and only a winner may go on to save pages or
// finish.
Result<EvidenceClaim> ClaimCanvasFreeEvidence(const Store& store, const Context& ctx,
                                              const std::string& campaign_id,
                                              const std::string& workspace_id,
                                              const std::string& hash, const Time& now,
                                              Duration lease) {
  // A lease of zero or less is refused, since it would have run out the moment it was taken.
  if (!usable(campaign_id) || !usable(workspace_id) || !usable(hash) || now.IsZero() ||
      lease <= Duration(0) || !StorableText(campaign_id) || !StorableText(workspace_id) ||
      !StorableText(hash)) {
    return Fail(ErrInvalidEvidenceLease);
  }
  // A new row is open to claim at once: its lease end is the zero time and its retry time is now,
  // so this same call can win it and raise the version from 0 to 1.
  CanvasFreeEvidencePO fresh;
  fresh.CampaignID = campaign_id;
  fresh.WorkspaceID = workspace_id;
  fresh.RuleHash = hash;
  fresh.Status = std::string(kEvidenceUnavailable);
  fresh.LeaseVersion = 0;
  fresh.LeaseUntil = Time();
  fresh.RetryAt = now;
  fresh.NextPage = 1;
  fresh.ExpectedTotal = -1;
  fresh.CreatedAt = now;
  fresh.UpdatedAt = now;
  // An existing row is left untouched, with its saved page, candidates and version; the values in
  // fresh then go unused.
  Result<int64_t> inserted = store.db()
                                 .Model<CanvasFreeEvidencePO>()
                                 .OnConflict(orm::OnConflict::DoNothing(
                                     {"campaign_id", "ostrande_workspace_id", "rule_hash"}))
                                 .Create(ctx, &fresh);
  if (!inserted) return Fail(inserted.error());

  EvidenceClaim claim;
  CanvasFreeEvidencePO row;
  Status read = store.db()
                    .Model<CanvasFreeEvidencePO>()
                    .Where("campaign_id = ? AND ostrande_workspace_id = ? AND rule_hash = ?",
                           campaign_id, workspace_id, hash)
                    .Take(ctx, &row);
  if (!read) return Fail(read.error());
  const Time until = now.Add(lease);
  // Two workers may both read version 4, but the first update makes it 5 and the second matches
  // nothing. Both time bounds are inclusive, so a 60-second lease taken at 12:00:00 can be taken
  // over from 12:01:00. Status is not tested, so a completed row can be claimed again once its
  // retry time comes. Page, total and candidates are kept, which lets a new holder resume.
  Result<int64_t> updated = store.db().Exec(
      ctx,
      "UPDATE canvas_free_generation_evidence_checks SET status = ?, lease_version = ?, "
      "lease_until = ?, updated_at = ? WHERE id = ? AND lease_version = ? AND lease_until <= ? "
      "AND retry_at <= ?",
      kEvidenceChecking, row.LeaseVersion + 1, until, now, row.ID, row.LeaseVersion, now, now);
  if (!updated) return Fail(updated.error());
  if (*updated == 1) {
    // Mirrors the update in memory. The new version matters most, because page saves and the
    // finish compare it with the stored one.
    row.Status = std::string(kEvidenceChecking);
    row.LeaseVersion += 1;
    row.LeaseUntil = until;
    row.UpdatedAt = now;
    claim.Claimed = true;
  }
  claim.Row = std::move(row);
  return claim;
}

// Only the current claim can save: the version must match and the status must still be checking.
// The lease's end is neither tested nor extended here, so a holder is shut out once another claim
// raises the version, not by the clock alone.
Status SaveCanvasFreeEvidencePage(const Store& store, const Context& ctx,
                                  const CanvasFreeEvidencePO* row, int64_t next_page, int64_t total,
                                  const std::string& progress) {
  // Pages are numbered from 1.
  if (row == nullptr || next_page < 1 || !StorableText(progress)) return ErrInvalidEvidenceProgress;
  Result<int64_t> updated = store.db().Exec(
      ctx,
      "UPDATE canvas_free_generation_evidence_checks SET next_page = ?, expected_total = ?, "
      "candidates = ?, updated_at = ? WHERE id = ? AND lease_version = ? AND status = ?",
      next_page, total, orm::Json(progress), store.db().Now(), row->ID, row->LeaseVersion,
      kEvidenceChecking);
  if (!updated) return Fail(updated.error());
  if (*updated != 1) return fg::ErrStaleAllocation;
  return Ok();
}

// Ends a claim as complete or unavailable. Either way the status leaves checking, so a second
// finish or a late page save with the same row answers ErrStaleAllocation.
Status FinishCanvasFreeEvidence(const Store& store, const Context& ctx,
                                const CanvasFreeEvidencePO* row, const std::string& status,
                                const std::optional<std::vector<fg::Purchase>>& purchases,
                                const Time& retry_at, const std::string& diagnostic) {
  if (row == nullptr || (status != kEvidenceComplete && status != kEvidenceUnavailable) ||
      !StorableText(diagnostic)) {
    return ErrInvalidEvidenceResult;
  }
  // Encoded before the status is looked at, so a list that cannot be encoded fails either outcome
  // and leaves the claim open.
  Result<std::string> candidates = json::Marshal(purchases);
  if (!candidates) return Fail(candidates.error());
  const Time now = store.db().Now();
  Result<int64_t> updated = [&]() -> Result<int64_t> {
    // Completion stores the purchases and resets the paging, so the next claim starts again at
    // page 1 with the total unknown. The zero lease end releases the row, leaving retry_at to
    // decide when it can be claimed.
    if (status == kEvidenceComplete) {
      return store.db().Exec(
          ctx,
          "UPDATE canvas_free_generation_evidence_checks SET status = ?, lease_until = ?, "
          "retry_at = ?, diagnostic_code = ?, updated_at = ?, candidates = ?, next_page = 1, "
          "expected_total = -1 WHERE id = ? AND lease_version = ? AND status = ?",
          status, Time(), retry_at, diagnostic, now, orm::Json(*candidates), row->ID,
          row->LeaseVersion, kEvidenceChecking);
    }
    // Purchases are not written here, and paging is kept: if the last save set next_page to 4, the
    // next claim gets a row that still says 4.
    return store.db().Exec(
        ctx,
        "UPDATE canvas_free_generation_evidence_checks SET status = ?, lease_until = ?, retry_at "
        "= ?, diagnostic_code = ?, updated_at = ? WHERE id = ? AND lease_version = ? AND status = "
        "?",
        status, Time(), retry_at, diagnostic, now, row->ID, row->LeaseVersion, kEvidenceChecking);
  }();
  if (!updated) return Fail(updated.error());
  // Another worker has claimed the row, or this claim was already finished; nothing was changed.
  if (*updated != 1) return fg::ErrStaleAllocation;
  return Ok();
}

}  // namespace zelnor::workflow
