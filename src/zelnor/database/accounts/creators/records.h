// The row records of gallery creators: the public profile (creator_profiles), the certifications
// an operator grants (creator_certifications) with their notification outbox
// (creator_certification_outbox), and the records of the certification back office.
//
// Creators (profiles.h, certifications.h, certification_admin.h; shared helpers in internal.h: the
// bare-profile insert, effectiveCreatorCertificationScope, the ranking, the user lock,
// creatorAdminSearchPattern, rankedCreatorCertifications). Profiles take no lock; the bare-row
// inserts (avatar, grant) do nothing on a conflict on user_id, and UpsertCreatorProfile is a read,
// then a full save outside a transaction (a concurrent partial change in between is lost). The
// unpin removes the template from the stored list in one conditional UPDATE (two unpins of one
// user both hold). Every certification write (grant, revoke, acknowledge, change of terms,
// revoke-all) takes one row lock, the user's users row FOR UPDATE, before any certification,
// profile or outbox row, so a user's certification writes serialise; a grant with a request id
// then takes the id's transaction advisory lock (no row lock) before it reads the id, so one id
// granted to two users at once gives one grant and ErrCreatorCertificationConflict (or a replay),
// never the key's violation. Terms are cut to whole microseconds (UTC), as the row holds them,
// before a replay or a change of terms compares them and before they are written.
// certifications_concurrency_test.cpp forces both orders of a grant and a revoke-all, and one
// request id of two users, with a pausing observer. The outbox is in the main database and the
// notification (NotificationPO of engagement/notifications) in the operations database: delivery is
// idempotent by its delivery key and a lost mark is repaired by the next pass.
//
// The set-up steps (EnsureCreatorCertificationTables, EnsureCreatorProfileTable), the avatar fill
// (bare row, then the fill) and the delivery (insert, then the read of the stored id) are one
// transaction each: atomicity_sweep_test.cpp faults every statement of each multi-statement write,
// on the main database and, for the delivery, on the operations database.
//
// Lock order: no account-deletion fence key and no lock of another family. A certification write
// locks the user's users row (FOR UPDATE) first, then, for a grant with a request id, the id's
// transaction advisory lock, then certification, profile and outbox rows; no writer holds the
// request lock while it waits for a users row, since it holds only its own user's. This is the
// family's own order (a row before an advisory lock), the same in every writer. Profile writes
// take no lock beyond the one row each statement writes (the avatar fill's bare row and fill are
// the same row, in one transaction).
//
// sweeps_test.cpp replays the grant by its request id (terms from a real clock, sixteen callers at
// once, one request id granted to two users at once) and pages both listings through ties.
// sweep replay: exempt EnsureCreatorCertificationTables, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt EnsureCreatorProfileTable, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt UpsertCreatorProfile, a full save by user id: a later call replaces the profile by design, no request key
// sweep idlist: exempt SetPinnedTemplateIDs, sets the record's JSON list, sends no statement
// sweep plan: exempt ListCreatorCertifications, the back office's search page counts every match by contract (its total)
// The profile listing reads its page through idx_creator_profiles_created (created_at DESC, id
// DESC), which EnsureCreatorCertificationTables adds (to an existing table too); the
// LockOrderSweep runs every certification writer of two users against the others. Caller text of
// a profile or a grant with a NUL byte or invalid UTF-8 is refused before any statement
// ("<field> holds a NUL byte or is not valid UTF-8"): the TextSweep.
//
// Benchmark: bench/creators_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::database {

// One element of creator_profiles.social_links; the label is left out of the JSON when empty.
struct SocialLink {
  std::string Platform;
  std::string URL;
  std::string Label;

  static const json::Record<SocialLink>& JsonRecord();
  friend bool operator==(const SocialLink&, const SocialLink&) = default;
};

// One creator profile per user (table creator_profiles). The two list columns are carried as
// their JSON text; the record methods read and write them ("" and "[]" read as empty lists, an
// empty list is written "[]"). The setters change the record only.
struct CreatorProfilePO {
  std::string ID;  // UUID text
  int64_t UserID = 0;
  std::string AvatarPath;
  std::string BackgroundPath;
  std::string BioTitle;  // the creator's display name
  std::string BioContent;
  std::string ContactEmail;
  bool AllowContact = false;
  std::string SocialLinks = "[]";  // JSON list of SocialLink
  std::string PricingInfo;
  std::string Timezone;
  std::string PinnedTemplateIDs = "[]";  // JSON list of template ids, in display order
  Time CreatedAt;
  Time UpdatedAt;

  Result<std::vector<SocialLink>> GetSocialLinks() const;
  Status SetSocialLinks(const std::vector<SocialLink>& links);
  Result<std::vector<int64_t>> GetPinnedTemplateIDs() const;
  Status SetPinnedTemplateIDs(const std::vector<int64_t>& ids);

  static constexpr std::string_view TableName() { return "creator_profiles"; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const CreatorProfilePO&, const CreatorProfilePO&) = default;
};

// The two levels of a certification; only these make one effective (compared byte for byte).
inline constexpr std::string_view kCreatorLevelFeatured = "featured";
inline constexpr std::string_view kCreatorLevelSuper = "super";

// One certification (table creator_certifications): in force from StartsAt (inclusive) until
// EndsAt (exclusive; absent: open-ended) unless revoked.
struct CreatorCertificationPO {
  std::string ID;  // UUID text
  int64_t UserID = 0;
  std::string Level;
  Time StartsAt;
  std::optional<Time> EndsAt;
  std::optional<Time> RevokedAt;
  std::optional<int64_t> RevokedBy;
  int64_t CreatedBy = 0;
  std::string NotificationTitle;
  std::string NotificationContent;
  std::optional<Time> DisplayedAt;  // when the user acknowledged it
  Time CreatedAt;
  Time UpdatedAt;

  // Whether the certification is in force at now (false for an absent record).
  bool Effective(const Time& now) const;

  static constexpr std::string_view TableName() { return "creator_certifications"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<CreatorCertificationPO>& JsonRecord();
  friend bool operator==(const CreatorCertificationPO&, const CreatorCertificationPO&) = default;
};

// Effective for a record that may be absent.
bool Effective(const CreatorCertificationPO* cert, const Time& now);

// The notification outbox: one row per certification, in the main database.
struct CreatorCertificationOutboxPO {
  std::string CertificationID;
  std::optional<int64_t> NotificationID;
  Time CreatedAt;
  std::optional<Time> DeliveredAt;

  static constexpr std::string_view TableName() { return "creator_certification_outbox"; }
  static const orm::Schema& OrmSchema();
};

// The editable terms of a certification. Equal when the levels are byte-equal, the starts are the
// same instant and the ends are both absent or the same instant.
struct CreatorCertificationTerms {
  std::string Level;
  Time StartsAt;
  std::optional<Time> EndsAt;

  static const json::Record<CreatorCertificationTerms>& JsonRecord();
  friend bool operator==(const CreatorCertificationTerms& a, const CreatorCertificationTerms& b);
};

// The terms of a stored certification.
CreatorCertificationTerms TermsOf(const CreatorCertificationPO& cert);

// Input of the author list of the back office.
struct CreatorCertificationAuthorsQuery {
  std::vector<std::string> SearchTerms;
  std::string Level;
  std::string Status;
  int Limit = 0;
  int Offset = 0;
  Time Now;
};

// Who an author is; CreatorID is the id of the user's creator profile ("" without one).
struct CreatorCertificationAuthorIdentity {
  int64_t UserID = 0;
  std::string UserName;
  std::string Email;
  std::string CreatorID;

  static const json::Record<CreatorCertificationAuthorIdentity>& JsonRecord();
  friend bool operator==(const CreatorCertificationAuthorIdentity&,
                         const CreatorCertificationAuthorIdentity&) = default;
};

// One author of the list: the identity (its keys at the top level of the JSON), the user's best
// certification with its status, and how many certifications of any status the user has.
struct CreatorCertificationAuthor {
  CreatorCertificationAuthorIdentity Identity;
  CreatorCertificationPO Certification;
  std::string Status;
  int64_t CertificationCount = 0;

  static const json::Record<CreatorCertificationAuthor>& JsonRecord();
};

// Users with a certification in force, by their top level.
struct CreatorCertificationSummary {
  int64_t ActiveTotal = 0;
  int64_t Featured = 0;
  int64_t Super = 0;

  static const json::Record<CreatorCertificationSummary>& JsonRecord();
  friend bool operator==(const CreatorCertificationSummary&,
                         const CreatorCertificationSummary&) = default;
};

}  // namespace zelnor::database
