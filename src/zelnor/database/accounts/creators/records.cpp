/*
 * Describes the creator rows to the ORM and the JSON layer, and holds the rules for when a
 * certification is in force and when two grants are the same. The schema and JSON descriptions are
 * built on first use and the same object is returned afterwards. The profile's two list columns
 * stay JSON text in the record and pass through one pair of helpers that read and write them.
 * Grants are compared through their terms, which are taken out of the full row, so that comparison
 * rests on the equality of terms defined here.
 */
#include "zelnor/database/accounts/creators/records.h"

#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/creators/internal.h"

namespace zelnor::database {

// The description is allocated once and not freed, so references to it stay valid while other
// statics are destroyed at exit; C++ makes the first initialisation thread-safe. The keys are also
// the format of stored social_links, so renaming one changes how existing rows are read.
const json::Record<SocialLink>& SocialLink::JsonRecord() {
  static const auto& record = *new auto(json::Record<SocialLink>("SocialLink")
                                            .Field("platform", &SocialLink::Platform)
                                            .Field("url", &SocialLink::URL)
                                            .Field("label", &SocialLink::Label, json::kOmitEmpty));
  return record;
}

namespace {

// "" and "[]" are empty lists without decoding; anything else is decoded as a JSON array.
template <class T>
Result<std::vector<T>> readCreatorList(const std::string& text) {
  std::vector<T> out;
  // The shortcut matches these two texts exactly; "[ ]", for instance, goes through the decoder.
  // The empty text needs it, since it is not valid JSON.
  if (text.empty() || text == "[]") return out;
  // A failed decode returns the error alone, and whatever had been decoded into the list is
  // dropped.
  if (Status st = json::Unmarshal(text, &out); !st) return Fail(st.error());
  return out;
}

// The column is assigned only once the new text is complete, so a failed encoding leaves the old
// text in the record.
template <class T>
Status writeCreatorList(const std::vector<T>& list, std::string* column) {
  // An empty list becomes "[]", the same text as the column default; an empty string would not be
  // accepted by a jsonb column.
  if (list.empty()) {
    *column = "[]";
    return Ok();
  }
  Result<std::string> text = json::Marshal(list);
  if (!text) return Fail(text.error());
  *column = std::move(*text);
  return Ok();
}

}  // namespace

// The list is decoded anew on each call and returned by value, so a change to it reaches the
// record only through SetSocialLinks.
Result<std::vector<SocialLink>> CreatorProfilePO::GetSocialLinks() const {
  return readCreatorList<SocialLink>(SocialLinks);
}

Status CreatorProfilePO::SetSocialLinks(const std::vector<SocialLink>& links) {
  return writeCreatorList(links, &SocialLinks);
}

Result<std::vector<int64_t>> CreatorProfilePO::GetPinnedTemplateIDs() const {
  return readCreatorList<int64_t>(PinnedTemplateIDs);
}

// Order and repeats are kept as given: {5, 7, 5} is written with both fives, and the unpin is what
// takes out every occurrence.
Status CreatorProfilePO::SetPinnedTemplateIDs(const std::vector<int64_t>& ids) {
  return writeCreatorList(ids, &PinnedTemplateIDs);
}

// The unique index on user_id holds a user to one profile, and the bare-row insert relies on it to
// detect a conflict. The list defaults carry their own SQL quotes, so '[]' is a string literal in
// the column definition. The created_at index includes the id because the listing breaks ties by
// it.
const orm::Schema& CreatorProfilePO::OrmSchema() {
  using R = CreatorProfilePO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("UserID", &R::UserID, orm::NotNull,
                 orm::UniqueIndex("idx_creator_profiles_user_id"))
          .Field("AvatarPath", &R::AvatarPath, orm::Size(512))
          .Field("BackgroundPath", &R::BackgroundPath, orm::Size(512))
          .Field("BioTitle", &R::BioTitle, orm::Size(200))
          .Field("BioContent", &R::BioContent, orm::SqlType("text"))
          .Field("ContactEmail", &R::ContactEmail, orm::Size(255))
          .Field("AllowContact", &R::AllowContact, orm::Default("false"))
          .Field("SocialLinks", &R::SocialLinks, orm::SqlType("jsonb"), orm::Default("'[]'"))
          .Field("PricingInfo", &R::PricingInfo, orm::SqlType("text"))
          .Field("Timezone", &R::Timezone, orm::Size(50))
          .Field("PinnedTemplateIDs", &R::PinnedTemplateIDs, orm::ColumnName("pinned_template_ids"),
                 orm::SqlType("jsonb"), orm::Default("'[]'"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          // The listing's order (newest first, ties by the larger id): a page reads its rows.
          .AddIndex(
              {.name = "idx_creator_profiles_created", .columns = {"created_at DESC", "id DESC"}})
          .Build());
  return schema;
}

// The period includes its start and excludes its end: from 10:00 to 11:00, the certification is in
// force at 10:00 and no longer at 11:00.
bool CreatorCertificationPO::Effective(const Time& now) const {
  // The level is compared byte for byte, so "Super" with a capital does not count and an unknown
  // level is not in force.
  if (Level != kCreatorLevelFeatured && Level != kCreatorLevelSuper) return false;
  // The presence of a revocation is enough; its time is not compared with now, so even a later one
  // ends the certification at once.
  if (RevokedAt.has_value()) return false;
  if (now.Before(StartsAt)) return false;
  // Without an end the certification stays in force from its start on.
  return !EndsAt.has_value() || now.Before(*EndsAt);
}

bool Effective(const CreatorCertificationPO* cert, const Time& now) {
  // The null check comes first and stops the evaluation, so an absent record gives false without
  // being dereferenced.
  return cert != nullptr && cert->Effective(now);
}

// Unlike the profile's, the index on user_id is not unique, so a user can have several
// certifications. The check refuses an end equal to the start as well as an earlier one, since
// such a period would contain no instant.
const orm::Schema& CreatorCertificationPO::OrmSchema() {
  using R = CreatorCertificationPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("UserID", &R::UserID, orm::NotNull,
                 orm::Index("idx_creator_certifications_user_id"))
          .Field("Level", &R::Level, orm::Size(16), orm::NotNull)
          .Field("StartsAt", &R::StartsAt, orm::NotNull)
          .Field("EndsAt", &R::EndsAt)
          .Field("RevokedAt", &R::RevokedAt)
          .Field("RevokedBy", &R::RevokedBy)
          .Field("CreatedBy", &R::CreatedBy, orm::NotNull)
          .Field("NotificationTitle", &R::NotificationTitle, orm::Size(255), orm::NotNull)
          .Field("NotificationContent", &R::NotificationContent, orm::SqlType("text"), orm::NotNull)
          .Field("DisplayedAt", &R::DisplayedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("creator_certifications_validity", "ends_at IS NULL OR ends_at > starts_at")
          .Build());
  return schema;
}

// No field is marked json::kOmitEmpty, so an open end or a missing revocation does not drop its
// key from the object.
const json::Record<CreatorCertificationPO>& CreatorCertificationPO::JsonRecord() {
  using R = CreatorCertificationPO;
  static const auto& record = *new auto(json::Record<R>("CreatorCertificationPO")
                                            .Field("id", &R::ID)
                                            .Field("user_id", &R::UserID)
                                            .Field("level", &R::Level)
                                            .Field("starts_at", &R::StartsAt)
                                            .Field("ends_at", &R::EndsAt)
                                            .Field("revoked_at", &R::RevokedAt)
                                            .Field("revoked_by", &R::RevokedBy)
                                            .Field("created_by", &R::CreatedBy)
                                            .Field("notification_title", &R::NotificationTitle)
                                            .Field("notification_content", &R::NotificationContent)
                                            .Field("displayed_at", &R::DisplayedAt)
                                            .Field("created_at", &R::CreatedAt)
                                            .Field("updated_at", &R::UpdatedAt));
  return record;
}

// The certification id is the primary key, which limits a certification to one outbox row.
// NotificationID and DeliveredAt are optional, so the row can exist before its notification does.
const orm::Schema& CreatorCertificationOutboxPO::OrmSchema() {
  using R = CreatorCertificationOutboxPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("CertificationID", &R::CertificationID, orm::PrimaryKey, orm::Size(36))
          .Field("NotificationID", &R::NotificationID)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("DeliveredAt", &R::DeliveredAt)
          .Build());
  return schema;
}

const json::Record<CreatorCertificationTerms>& CreatorCertificationTerms::JsonRecord() {
  using R = CreatorCertificationTerms;
  static const auto& record = *new auto(json::Record<R>("CreatorCertificationTerms")
                                            .Field("level", &R::Level)
                                            .Field("starts_at", &R::StartsAt)
                                            .Field("ends_at", &R::EndsAt));
  return record;
}

bool operator==(const CreatorCertificationTerms& a, const CreatorCertificationTerms& b) {
  // Times are compared as instants with Equal, so the same moment given in two time zones counts
  // as the same start.
  if (a.Level != b.Level || !a.StartsAt.Equal(b.StartsAt)) return false;
  // An open end differs from a set one. After this check both ends are present or both absent,
  // which makes the dereference below valid.
  if (a.EndsAt.has_value() != b.EndsAt.has_value()) return false;
  return !a.EndsAt.has_value() || a.EndsAt->Equal(*b.EndsAt);
}

CreatorCertificationTerms TermsOf(const CreatorCertificationPO& cert) {
  return CreatorCertificationTerms{cert.Level, cert.StartsAt, cert.EndsAt};
}

// Id, revocation, acknowledgement and row times are left out, so a repeated grant still matches a
// stored one that was revoked or displayed since. Both sides need their times cut to the same
// precision: a start ending in .123456789 s differs from the stored .123456 s.
bool sameCreatorCertificationGrant(const CreatorCertificationPO& a,
                                   const CreatorCertificationPO& b) {
  return a.UserID == b.UserID && a.CreatedBy == b.CreatedBy && TermsOf(a) == TermsOf(b) &&
         a.NotificationTitle == b.NotificationTitle &&
         a.NotificationContent == b.NotificationContent;
}

// The creator_id key is not dropped when empty, so an author without a profile is written with "".
const json::Record<CreatorCertificationAuthorIdentity>&
CreatorCertificationAuthorIdentity::JsonRecord() {
  using R = CreatorCertificationAuthorIdentity;
  static const auto& record = *new auto(json::Record<R>("CreatorCertificationAuthorIdentity")
                                            .Field("user_id", &R::UserID)
                                            .Field("user_name", &R::UserName)
                                            .Field("email", &R::Email)
                                            .Field("creator_id", &R::CreatorID));
  return record;
}

// Embedding puts the identity's keys beside certification and status. The certification stays a
// nested object, so its own user_id does not clash with the one at the top level.
const json::Record<CreatorCertificationAuthor>& CreatorCertificationAuthor::JsonRecord() {
  using R = CreatorCertificationAuthor;
  static const auto& record = *new auto(json::Record<R>("CreatorCertificationAuthor")
                                            .Embed(&R::Identity)
                                            .Field("certification", &R::Certification)
                                            .Field("status", &R::Status)
                                            .Field("certification_count", &R::CertificationCount));
  return record;
}

// The total is a field of its own and is not derived here from the two levels, so whoever fills
// the record has to keep the three counts consistent.
const json::Record<CreatorCertificationSummary>& CreatorCertificationSummary::JsonRecord() {
  using R = CreatorCertificationSummary;
  static const auto& record = *new auto(json::Record<R>("CreatorCertificationSummary")
                                            .Field("active_total", &R::ActiveTotal)
                                            .Field("featured", &R::Featured)
                                            .Field("super", &R::Super));
  return record;
}

}  // namespace zelnor::database
