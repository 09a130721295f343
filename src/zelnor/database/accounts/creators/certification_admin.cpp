/*
 * Changes and revokes creator certifications under a lock on their user, and answers the back
 * office's questions about them. Both writes run in one transaction that takes the user lock
 * before it touches certification rows. The author list builds on a ranking query that gives each
 * certification a status at a chosen instant and numbers those of a user from best to worst;
 * keeping number one leaves one row per user. The summary ranks in a similar way, but only among
 * certifications in force. Statuses are computed from the row's times at each read, so the
 * caller's instant decides the answer.
 */
#include "zelnor/database/accounts/creators/certification_admin.h"

#include <charconv>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/database/accounts/creators/internal.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// These texts are also compared with stored rows when a level changes. After a rewording, rows
// that hold the old wording count as customised and keep it.
constexpr std::string_view kSuperTitle = "You are now a Zelnor Super Creator!";
constexpr std::string_view kSuperContent =
    "Creation gives the world its next form. Beyond the boundaries of the known, unseen visions "
    "begin to take shape.";
constexpr std::string_view kFeaturedTitle = "You are now a Zelnor Featured Creator!";
constexpr std::string_view kFeaturedContent =
    "Creation is a way of knowing the world in all its forms. As inspiration takes shape on the "
    "canvas, new ways of seeing begin to emerge.";

// A positive decimal integer in canonical form ("42"; not "042", "+42", "0").
std::optional<int64_t> canonicalCreatorUserID(const std::string& term) {
  // from_chars stops at the first character that is no digit, so "42x" yields 42 and is refused by
  // the end check. Empty text and values too large for 64 bits set ec. A minus sign is parsed,
  // which is why the sign of the result is tested.
  int64_t id = 0;
  auto [end, ec] = std::from_chars(term.data(), term.data() + term.size(), id);
  if (ec != std::errc() || end != term.data() + term.size() || id <= 0) return std::nullopt;
  // Leading zeros survive the parse: "042" gives 42, which prints as "42" and differs from the
  // term.
  if (std::to_string(id) != term) return std::nullopt;
  return id;
}

}  // namespace

// The comparison is exact, so "Super" and an empty level get the featured text.
std::string_view CreatorCertificationDefaultTitle(std::string_view level) {
  return level == kCreatorLevelSuper ? kSuperTitle : kFeaturedTitle;
}

std::string_view CreatorCertificationDefaultContent(std::string_view level) {
  return level == kCreatorLevelSuper ? kSuperContent : kFeaturedContent;
}

// Builds a LIKE pattern for "contains this text". For example 50% becomes %50\%%, where only the
// outer percent signs are wildcards. Empty text gives %%, which matches any text that is not NULL.
std::string creatorAdminSearchPattern(std::string_view search) {
  std::string out = "%";
  out.reserve(search.size() + 2);
  for (char c : search) {
    // The backslash is escaped along with the wildcards because the query names it as its ESCAPE
    // character; a bare one would change the meaning of the character after it.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Works in two levels because SQL cannot use a select alias inside a window of the same SELECT:
// the inner query names the status, the outer one ranks by it. No certification is filtered out
// here, so certification_count covers revoked and expired ones too.
orm::Expr rankedCreatorCertifications(const orm::Session& s, const Time& now) {
  const Time utc = now.UTC();
  // The order of the WHEN branches decides: a revoked row stays revoked whatever its times are. A
  // certification runs from its start up to but not including its end, so at ends_at itself it is
  // expired. Without an end it does not expire.
  orm::Expr classified =
      s.Model<CreatorCertificationPO>()
          .Select(
              "creator_certifications.*, CASE WHEN revoked_at IS NOT NULL THEN 'revoked' "
              "WHEN starts_at > ? THEN 'scheduled' "
              "WHEN ends_at IS NOT NULL AND ends_at <= ? THEN 'expired' "
              "ELSE 'active' END AS certification_status",
              utc, utc)
          .AsExpr();
  // Status counts before level: an active featured certification (0) outranks an expired super one
  // (2). Super is preferred only among active ones. Among scheduled ones the earliest start wins;
  // for the other statuses that key is NULL and so ties. Newest creation and then the id settle
  // what is left, so the numbering is the same at each read.
  return s.Table("(?) AS classified", classified)
      .Select(
          "classified.*, COUNT(*) OVER (PARTITION BY user_id) AS certification_count, "
          "ROW_NUMBER() OVER (PARTITION BY user_id ORDER BY "
          "CASE certification_status WHEN 'active' THEN 0 WHEN 'scheduled' THEN 1 "
          "WHEN 'expired' THEN 2 ELSE 3 END, "
          "CASE WHEN certification_status = 'active' AND level = 'super' THEN 0 ELSE 1 END, "
          "CASE WHEN certification_status = 'scheduled' THEN starts_at ELSE NULL END ASC, "
          "created_at DESC, id DESC) AS certification_rank")
      .AsExpr();
}

Result<CreatorCertificationPO> UpdateCreatorCertification(const Database& db, const Context& ctx,
                                                          std::string_view id,
                                                          const CreatorCertificationTerms& terms) {
  if (Status st = CheckCallerID("creator certification id", id); !st) return Fail(st.error());
  CreatorCertificationTerms wanted = terms;
  // The cut has to come before the comparison below. A start with 123456789 nanoseconds is stored
  // as 123456 microseconds, and the uncut value would look like a change each time.
  wanted.StartsAt = certificationRowTime(terms.StartsAt);
  if (wanted.EndsAt.has_value()) wanted.EndsAt = certificationRowTime(*wanted.EndsAt);
  return db.DB.Transaction<CreatorCertificationPO>(
      ctx, [&](orm::Session& tx) -> Result<CreatorCertificationPO> {
        // The lock is on the user, but the caller gives only a certification id, so the owner is
        // looked up first. Nothing but user_id is taken from this unlocked read.
        CreatorCertificationPO owner;
        Status read = tx.Model<CreatorCertificationPO>()
                          .Select("user_id")
                          .Where("id = ?", std::string(id))
                          .Take(ctx, &owner);
        if (!read) return Fail(read.error());
        if (Status locked = lockCreatorCertificationUser(tx, ctx, owner.UserID); !locked) {
          return Fail(locked.error());
        }
        // Read again under the lock, because terms or revocation may have changed while this
        // transaction waited for it. The checks and the update below rest on this row.
        CreatorCertificationPO row;
        read = tx.Model<CreatorCertificationPO>().Where("id = ?", std::string(id)).Take(ctx, &row);
        if (!read) return Fail(read.error());
        if (row.RevokedAt.has_value()) return Fail(ErrCreatorCertificationRevoked);
        // Returning here leaves updated_at as it was, so a repeated request leaves no trace.
        if (TermsOf(row) == wanted) return row;
        // Title and content are judged separately, so a custom content stays while a default title
        // changes. This has to happen before row.Level is overwritten, since the old level tells
        // which default to compare with.
        if (row.Level != wanted.Level) {
          if (row.NotificationTitle == CreatorCertificationDefaultTitle(row.Level)) {
            row.NotificationTitle = std::string(CreatorCertificationDefaultTitle(wanted.Level));
          }
          if (row.NotificationContent == CreatorCertificationDefaultContent(row.Level)) {
            row.NotificationContent = std::string(CreatorCertificationDefaultContent(wanted.Level));
          }
        }
        row.Level = wanted.Level;
        row.StartsAt = wanted.StartsAt;
        row.EndsAt = wanted.EndsAt;
        row.UpdatedAt = certificationRowTime(tx.Now());
        // Only these columns are written. Request data such as the creator and the display time
        // stay out of the update.
        orm::ColumnMap set{{"level", row.Level},
                           {"starts_at", row.StartsAt},
                           {"ends_at", row.EndsAt},
                           {"updated_at", row.UpdatedAt},
                           {"notification_title", row.NotificationTitle},
                           {"notification_content", row.NotificationContent}};
        Result<int64_t> n = tx.Model<CreatorCertificationPO>()
                                .Where("id = ?", std::string(id))
                                .UpdateColumns(ctx, set);
        if (!n) return Fail(n.error());
        // The row is returned from memory and not read again. It matches the stored one because
        // its times were already cut to the precision of the columns.
        return row;
      });
}

Status RevokeUserCreatorCertifications(const Database& db, const Context& ctx, int64_t userID,
                                       int64_t actor, const Time& now) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The lock also tells a missing user from one without open certifications: the update below
    // would match no rows in both cases and succeed.
    if (Status locked = lockCreatorCertificationUser(tx, ctx, userID); !locked) {
      return Fail(locked.error());
    }
    orm::ColumnMap set{{"revoked_at", now}, {"revoked_by", actor}, {"updated_at", now}};
    // The condition on revoked_at keeps the time and actor of earlier revocations.
    Result<int64_t> n = tx.Model<CreatorCertificationPO>()
                            .Where("user_id = ? AND revoked_at IS NULL", userID)
                            .UpdateColumns(ctx, set);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<CreatorCertificationAuthorPage> ListCreatorCertificationAuthors(
    const Database& db, const Context& ctx, const CreatorCertificationAuthorsQuery& opts) {
  // The join on users drops certifications whose user is gone, while the LEFT JOIN keeps users
  // without a profile. The rank test sits outside the ranking query, so level, status and search
  // narrow the list after each user's best certification is chosen.
  orm::Query<void> q = db.DB.Table("(?) AS r", rankedCreatorCertifications(db.DB, opts.Now))
                           .Joins("JOIN users ON users.id = r.user_id")
                           .Joins("LEFT JOIN creator_profiles p ON p.user_id = users.id")
                           .Where("r.certification_rank = 1");
  if (!opts.SearchTerms.empty()) {
    std::string group;
    std::vector<orm::Arg> args;
    std::vector<int64_t> ids;
    // Terms are joined by OR. Each adds two placeholders, and the arguments have to be appended in
    // the order in which the placeholders appear in the text.
    for (const std::string& term : opts.SearchTerms) {
      if (!group.empty()) group += " OR ";
      group +=
          "(LOWER(users.name) LIKE LOWER(?) ESCAPE '\\' OR LOWER(users.email) LIKE LOWER(?) "
          "ESCAPE '\\')";
      const std::string pattern = creatorAdminSearchPattern(term);
      args.emplace_back(pattern);
      args.emplace_back(pattern);
      // A numeric term is still searched as text as well; the id is an additional way to match.
      if (std::optional<int64_t> id = canonicalCreatorUserID(term)) ids.push_back(*id);
    }
    // The id condition comes once, after all terms, so its argument goes last.
    if (!ids.empty()) {
      group += " OR ?";
      args.emplace_back(IDIn(db.DB, "users.id", ids));
    }
    // The parentheses are needed because AND binds tighter than OR; without them the rank
    // condition would apply to the first alternative alone.
    q.Where("?", orm::Expr::FromParts("(" + group + ")", std::move(args)));
  }
  // Tests the best certification and not any of them: a user with an active featured and an
  // expired super one is not found under "super" or "expired".
  if (!opts.Level.empty()) q.Where("r.level = ?", opts.Level);
  if (!opts.Status.empty()) q.Where("r.certification_status = ?", opts.Status);

  CreatorCertificationAuthorPage page;
  // Counted before limit and offset are set, so Total is the number of matching users and not the
  // size of the page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  page.Total = *total;

  // COALESCE turns the NULLs of a user without a profile into empty text, which the string targets
  // can hold.
  Result<orm::ResultSet> rows =
      q.Select(
           "r.*, COALESCE(users.name, '') AS user_name, COALESCE(users.email, '') AS email, "
           "COALESCE(p.id, '') AS creator_id")
          .Order("users.id DESC")
          .Limit(opts.Limit)
          .Offset(opts.Offset)
          .Rows(ctx);
  if (!rows) return Fail(rows.error());
  // The extra columns are found by name because r.* puts a varying number of columns before them.
  // A negative index means that the column is absent.
  const int status = rows->ColumnIndex("certification_status");
  const int count = rows->ColumnIndex("certification_count");
  const int name = rows->ColumnIndex("user_name");
  const int email = rows->ColumnIndex("email");
  const int creator = rows->ColumnIndex("creator_id");
  if (status < 0 || count < 0 || name < 0 || email < 0 || creator < 0) {
    return Fail(Errorf("creator certification authors: missing result columns"));
  }
  page.Authors.resize(rows->size());
  for (size_t r = 0; r < rows->size(); ++r) {
    CreatorCertificationAuthor& author = page.Authors[r];
    // Fills the certification from row r alone. It comes before the loop below, which moves cells
    // out of the result set.
    Status st = orm::internal::ScanRecords(*rows, orm::SchemaOf<CreatorCertificationPO>(),
                                           orm::internal::SingleSink(&author.Certification), r, 1);
    if (!st) return Fail(st.error());
    for (auto [column, target] :
         {std::pair{status, &author.Status}, std::pair{name, &author.Identity.UserName},
          std::pair{email, &author.Identity.Email},
          std::pair{creator, &author.Identity.CreatorID}}) {
      st = orm::ColumnType<std::string>::Scan(std::move(rows->MutableAt(r, column)), target);
      if (!st) return Fail(st.error());
    }
    st = orm::ColumnType<int64_t>::Scan(std::move(rows->MutableAt(r, count)),
                                        &author.CertificationCount);
    if (!st) return Fail(st.error());
    // The join made users.id equal to the certification's user_id, so the id needs no column of
    // its own.
    author.Identity.UserID = author.Certification.UserID;
  }
  return page;
}

Result<CreatorCertificationSummary> GetCreatorCertificationSummary(const Database& db,
                                                                   const Context& ctx,
                                                                   const Time& now) {
  // The filter for certifications in force is inside the ranked query and so applies before the
  // numbering. Outside it, one no longer in force could take rank 1 and hide the user from the
  // count.
  orm::Expr ranked =
      db.DB.Model<CreatorCertificationPO>()
          .Select("user_id, level, ROW_NUMBER() OVER (PARTITION BY user_id ORDER BY " +
                  std::string(kCreatorCertificationRanking) + ") AS certification_rank")
          .Where("?", effectiveCreatorCertificationScope(now))
          .AsExpr();
  std::vector<std::tuple<std::string, int64_t>> groups;
  // With rank 1 alone each user falls into a single group: someone with a featured and a super
  // certification in force is counted once.
  Status st = db.DB.Table("(?) AS r", ranked)
                  .Joins("JOIN users ON users.id = r.user_id")
                  .Where("r.certification_rank = 1")
                  .Select("r.level, COUNT(*) AS count")
                  .Group("r.level")
                  .Scan(ctx, &groups);
  if (!st) return Fail(st.error());
  CreatorCertificationSummary summary;
  // There is one group per level, and the total is their sum. Levels other than super are added to
  // Featured, so the two parts add up to ActiveTotal.
  for (const auto& [level, n] : groups) {
    summary.ActiveTotal += n;
    if (level == kCreatorLevelSuper) {
      summary.Super += n;
    } else {
      summary.Featured += n;
    }
  }
  return summary;
}

Result<CreatorCertificationAuthorDetail> GetCreatorCertificationAuthor(const Database& db,
                                                                       const Context& ctx,
                                                                       int64_t userID) {
  // The tuple takes the columns by position, so its types, the Select list and the std::tie below
  // have to keep the same order.
  std::vector<std::tuple<int64_t, std::string, std::string, std::string>> identity;
  Status st = db.DB.Table("users")
                  .Joins("LEFT JOIN creator_profiles p ON p.user_id = users.id")
                  .Select(
                      "users.id AS user_id, COALESCE(users.name, '') AS user_name, "
                      "COALESCE(users.email, '') AS email, COALESCE(p.id, '') AS creator_id")
                  .Where("users.id = ?", userID)
                  .Scan(ctx, &identity);
  if (!st) return Fail(st.error());
  // The LEFT JOIN yields a row even without a profile, so an empty result means that the user does
  // not exist.
  if (identity.empty()) return Fail(orm::ErrRecordNotFound);
  CreatorCertificationAuthorDetail detail;
  std::tie(detail.Identity.UserID, detail.Identity.UserName, detail.Identity.Email,
           detail.Identity.CreatorID) = std::move(identity.front());
  // A user without certifications gets an empty list and no error.
  ZELNOR_ASSIGN_OR_RETURN(detail.Certifications, db.DB.Model<CreatorCertificationPO>()
                                                     .Where("user_id = ?", userID)
                                                     .Order("created_at DESC, id DESC")
                                                     .All(ctx));
  return detail;
}

}  // namespace zelnor::database
