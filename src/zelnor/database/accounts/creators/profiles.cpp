/*
 * Reads and writes the single profile row a user may have, on the session inside the Database
 * argument. Create, upsert and the avatar fill check their texts before sending a statement, and
 * an absent row is an ordinary outcome rather than an error throughout. The avatar fill and the
 * unpin put their condition into the UPDATE itself, so the row as it stands then decides; the
 * upsert instead chooses between save and insert from an earlier read.
 */
#include "zelnor/database/accounts/creators/profiles.h"

#include <algorithm>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/creators/internal.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

Status checkCreatorTexts(std::initializer_list<CreatorText> texts) {
  for (const CreatorText& t : texts) {
    // Stops at the first bad text in list order, so the message names one field even when several
    // are bad.
    if (!StorableText(t.text)) {
      return Errorf("%s holds a NUL byte or is not valid UTF-8", t.name);
    }
  }
  return Ok();
}

namespace {

// The caller's text of a profile.
Status checkCreatorProfileTexts(const CreatorProfilePO& p) {
  // Create and upsert both rely on this list: a new text column is covered in both once it is
  // added here. The names become the start of the error, as in "creator profile timezone holds a
  // NUL byte or is not valid UTF-8".
  return checkCreatorTexts({{"creator profile avatar path", p.AvatarPath},
                            {"creator profile background path", p.BackgroundPath},
                            {"creator profile bio title", p.BioTitle},
                            {"creator profile bio content", p.BioContent},
                            {"creator profile contact email", p.ContactEmail},
                            {"creator profile social links", p.SocialLinks},
                            {"creator profile pricing info", p.PricingInfo},
                            {"creator profile timezone", p.Timezone},
                            {"creator profile pinned templates", p.PinnedTemplateIDs}});
}

}  // namespace

Status EnsureCreatorProfileTable(const Database& db, const Context& ctx) {
  // One transaction: a table created without its indexes would keep lacking them, since a later
  // run sees the table and stops.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Asked on tx, so the check and the creation belong to the same transaction. An existing table
    // is left as it is, even when the record has gained columns since.
    Result<bool> exists = tx.HasTable(ctx, CreatorProfilePO::TableName());
    if (!exists) return Fail(exists.error());
    if (*exists) return Ok();
    return tx.AutoMigrate<CreatorProfilePO>(ctx);
  });
}

Status CreateCreatorProfile(const Database& db, const Context& ctx, CreatorProfilePO* profile) {
  // Checked before the ID and times are filled in, so a refused record goes back to the caller
  // unchanged.
  if (Status st = checkCreatorProfileTexts(*profile); !st) return Fail(st.error());
  if (profile->ID.empty()) profile->ID = NewUUIDv4();
  Time now = db.DB.Now();
  profile->CreatedAt = now;
  profile->UpdatedAt = now;
  return db.DB.Create(ctx, profile);
}

Result<std::optional<CreatorProfilePO>> GetCreatorProfileByUserID(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID) {
  return db.DB.Model<CreatorProfilePO>().Where("user_id = ?", userID).FirstOrNone(ctx);
}

Result<std::optional<CreatorProfilePO>> GetCreatorProfileByID(const Database& db,
                                                              const Context& ctx,
                                                              std::string_view id) {
  // Gives the same answer as an unknown id: a successful Result around an empty optional. Callers
  // test the Result first, then the optional.
  if (BlankID(id)) return std::optional<CreatorProfilePO>();
  return db.DB.Model<CreatorProfilePO>().Where("id = ?", std::string(id)).FirstOrNone(ctx);
}

Status UpdateCreatorProfile(const Database& db, const Context& ctx, int64_t userID,
                            orm::ColumnMap& updates) {
  // The map is the caller's own, so it still holds this entry after the call.
  updates.Set("updated_at", db.DB.Now());
  Result<int64_t> n =
      db.DB.Model<CreatorProfilePO>().Where("user_id = ?", userID).Updates(ctx, updates);
  if (!n) return Fail(n.error());
  return Ok();
}

Status UpsertCreatorProfile(const Database& db, const Context& ctx, CreatorProfilePO* profile) {
  if (Status st = checkCreatorProfileTexts(*profile); !st) return Fail(st.error());
  Result<std::optional<CreatorProfilePO>> existing =
      GetCreatorProfileByUserID(db, ctx, profile->UserID);
  if (!existing) return Fail(existing.error());
  Time now = db.DB.Now();
  if (existing->has_value()) {
    // The save writes every column, so the stored ID and CreatedAt must replace the record's own
    // first. With "a1" stored and "b2" in the record, the row stays "a1" and the caller's record
    // leaves with "a1" too.
    profile->ID = (*existing)->ID;
    profile->CreatedAt = (*existing)->CreatedAt;
    profile->UpdatedAt = now;
    return db.DB.Save(ctx, profile);
  }
  if (profile->ID.empty()) profile->ID = NewUUIDv4();
  profile->CreatedAt = now;
  profile->UpdatedAt = now;
  return db.DB.Create(ctx, profile);
}

// Takes a session rather than a Database so that it can run inside the caller's transaction, and
// takes now so that the caller's other writes can carry the same time. The row count is dropped:
// inserted and already present are both Ok.
Status insertBareCreatorProfile(const orm::Session& s, const Context& ctx, int64_t userID,
                                const Time& now) {
  CreatorProfilePO bare;
  bare.ID = NewUUIDv4();
  bare.UserID = userID;
  bare.CreatedAt = now;
  bare.UpdatedAt = now;
  Result<int64_t> n = s.Model<CreatorProfilePO>()
                          .OnConflict(orm::OnConflict::DoNothing({"user_id"}))
                          .Create(ctx, &bare);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<bool> SetCreatorProfileAvatarIfEmpty(const Database& db, const Context& ctx, int64_t userID,
                                            std::string_view avatarPath) {
  // The trimmed copy is what gets checked and stored; a path of spaces alone becomes empty and is
  // refused below.
  std::string path(TrimSpace(avatarPath));
  if (userID <= 0 || path.empty()) return Fail(Errorf("user_id and avatar_path are required"));
  if (Status st = checkCreatorTexts({{"creator profile avatar path", path}}); !st) {
    return Fail(st.error());
  }
  Time now = db.DB.Now();
  // The bare row and the fill are one transaction: a fill cut short leaves no empty profile.
  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    // After this step the user has a row, new or old, so the UPDATE below need only look at the
    // avatar.
    if (Status bare = insertBareCreatorProfile(tx, ctx, userID, now); !bare) {
      return Fail(bare.error());
    }
    // updated_at travels with the avatar, so a profile that already has one keeps its old time.
    orm::ColumnMap set{{"avatar_path", path}, {"updated_at", now}};
    Result<int64_t> n =
        tx.Model<CreatorProfilePO>()
            .Where("user_id = ? AND (avatar_path IS NULL OR avatar_path = '')", userID)
            .UpdateColumns(ctx, set);
    if (!n) return Fail(n.error());
    // The count is 0 or 1, as user_id is unique. Zero means an avatar was already there, which is
    // reported as false, not as an error.
    return *n > 0;
  });
}

Status DeleteCreatorProfile(const Database& db, const Context& ctx, int64_t userID) {
  Result<int64_t> n = db.DB.Model<CreatorProfilePO>().Where("user_id = ?", userID).Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<bool> HasCreatorProfile(const Database& db, const Context& ctx, int64_t userID) {
  Result<int64_t> n = db.DB.Model<CreatorProfilePO>().Where("user_id = ?", userID).Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<bool> HasContactInfo(const Database& db, const Context& ctx, int64_t userID) {
  // No profile and a profile that does not allow contact both count 0, so false does not tell them
  // apart.
  Result<int64_t> n = db.DB.Model<CreatorProfilePO>()
                          .Where("user_id = ? AND allow_contact = ?", userID, true)
                          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<std::vector<CreatorProfilePO>> ListCreatorProfiles(const Database& db, const Context& ctx,
                                                          int limit, int offset) {
  orm::Query<CreatorProfilePO> q =
      db.DB.Model<CreatorProfilePO>().Order("created_at DESC, id DESC");
  // Zero or a negative limit adds no LIMIT, so the whole table from the offset on is loaded. Limit
  // 20 with offset 40 gives the 41st to 60th profiles.
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<CreatorProfilePO> out, q.All(ctx));
  return out;
}

Result<int64_t> CountCreatorProfiles(const Database& db, const Context& ctx) {
  return db.DB.Model<CreatorProfilePO>().Count(ctx);
}

// With [7, 3, 7, 9] stored and template 7, the UPDATE unpacks the elements with their positions,
// drops both sevens and rebuilds [3, 9] in position order. With [7] nothing is left, jsonb_agg
// yields NULL, and COALESCE turns that into []. The jsonb_typeof test keeps jsonb_array_elements,
// which fails on anything but an array, to rows that hold one.
Status RemoveTemplateFromPinned(const Database& db, const Context& ctx, int64_t userID,
                                int64_t templateID) {
  Result<std::optional<CreatorProfilePO>> profile = GetCreatorProfileByUserID(db, ctx, userID);
  if (!profile) return Fail(Errorf("read creator profile: %w", profile.error()));
  if (!profile->has_value()) return Ok();
  Result<std::vector<int64_t>> pinned = (*profile)->GetPinnedTemplateIDs();
  if (!pinned) return Fail(Errorf("decode pinned templates: %w", pinned.error()));
  // This read only decides whether a write is worth trying; its list is never written back.
  if (std::find(pinned->begin(), pinned->end(), templateID) == pinned->end()) return Ok();
  // The removal works on the stored list itself, not on the one read above: an unpin of another
  // template that committed in between stays done. The row lock of the update orders two unpins of
  // one user, and the second one's condition is tested again on the row the first one left.
  Result<int64_t> n =
      db.DB.Model<CreatorProfilePO>()
          .Where(
              "user_id = ? AND jsonb_typeof(pinned_template_ids) = 'array' AND "
              "pinned_template_ids @> jsonb_build_array(CAST(? AS bigint))",
              userID, templateID)
          .Update(ctx, "pinned_template_ids",
                  orm::Expr("COALESCE((SELECT jsonb_agg(e.value ORDER BY e.position) FROM "
                            "jsonb_array_elements(pinned_template_ids) WITH ORDINALITY "
                            "AS e (value, position) WHERE e.value <> to_jsonb(CAST(? AS bigint))), "
                            "'[]'::jsonb)",
                            templateID));
  // Zero rows is also a success: the template or the profile went away after the read.
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::map<int64_t, CreatorProfilePO>> GetCreatorProfilesByUserIDs(
    const Database& db, const Context& ctx, std::span<const int64_t> userIDs) {
  std::map<int64_t, CreatorProfilePO> out;
  if (userIDs.empty()) return out;
  // One statement, the ids as one parameter however many there are.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<CreatorProfilePO> rows,
      db.DB.Model<CreatorProfilePO>().Where("?", IDIn(db.DB, "user_id", userIDs)).All(ctx));
  // user_id is unique, so no two rows compete for a key. Ids 5, 9, 5 with a profile for 9 alone
  // give a map holding just 9.
  for (CreatorProfilePO& p : rows) out.emplace(p.UserID, std::move(p));
  return out;
}

}  // namespace zelnor::database
