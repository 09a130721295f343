/*
 * Stores creator certifications and carries each new one through to its notification. A grant
 * writes the certification and an outbox row together; the pending query finds undelivered outbox
 * rows, delivery inserts the notification in the other database, the mark closes the outbox row,
 * and only then can the user acknowledge. Grant, revoke and acknowledge first serialise on the
 * user's row, while listing, delivery and marking take no such lock. What counts as in force is
 * decided by one shared condition, used by the lookup, the pending query and the acknowledgement
 * alike.
 */
#include "zelnor/database/accounts/creators/certifications.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/accounts/creators/internal.h"
#include "zelnor/database/accounts/creators/profiles.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/engagement/notifications/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

// PostgreSQL timestamps hold microseconds, so a time is cut to that precision before it is stored
// or compared with a stored one: 12:00:00.123456789 becomes 12:00:00.123456.
Time certificationRowTime(const Time& t) { return t.UTC().Truncate(std::chrono::microseconds(1)); }

// The window includes its start and excludes its end: a certification from 10:00 to 11:00 is in
// force at 10:00 and no longer at 11:00. A null end never runs out, and a row with a level other
// than the two listed never counts. Columns carry the table name so that the condition also works
// in a query that joins another table.
orm::Expr effectiveCreatorCertificationScope(const Time& now) {
  const Time utc = now.UTC();
  return orm::Expr(
      "creator_certifications.revoked_at IS NULL AND creator_certifications.starts_at <= ? AND "
      "(creator_certifications.ends_at IS NULL OR creator_certifications.ends_at > ?) AND "
      "creator_certifications.level IN (?, ?)",
      utc, utc, kCreatorLevelFeatured, kCreatorLevelSuper);
}

// The row lock lasts until the transaction ends, so this must run on the transaction that does the
// later writes. Selecting the id is enough, as the row is read for its lock and not its data. A
// missing user fails here, before anything is written.
Status lockCreatorCertificationUser(const orm::Session& tx, const Context& ctx, int64_t userID) {
  UserPO user;
  return tx.Model<UserPO>().Select("id").Where("id = ?", userID).ForUpdate().Take(ctx, &user);
}

Status lockCreatorCertificationRequest(const orm::Session& tx, const Context& ctx,
                                       std::string_view id) {
  // The text is hashed to the 64-bit key that the advisory lock takes. Two ids with the same hash
  // would merely wait for each other, since the row is still looked up by its full id. PostgreSQL
  // releases the lock at commit or rollback, so there is no unlock call.
  Result<int64_t> r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))",
                              "creator certification request " + std::string(id));
  if (!r) return Fail(r.error());
  return Ok();
}

Status EnsureCreatorCertificationTables(const Database* db, const Context& ctx) {
  if (!AutoMigrateEnabled(db)) return Ok();
  // One transaction: a set-up cut short leaves the schema as it was.
  return db->DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = tx.AutoMigrate<CreatorProfilePO>(ctx); !st) return Fail(st.error());
    if (Status st = tx.AutoMigrate<CreatorCertificationPO>(ctx); !st) return Fail(st.error());
    if (Status st = tx.AutoMigrate<CreatorCertificationOutboxPO>(ctx); !st) {
      return Fail(st.error());
    }
    // IF EXISTS here and IF NOT EXISTS below let the set-up run again on a schema that is already
    // complete.
    if (Result<int64_t> r = tx.Exec(ctx, "DROP INDEX IF EXISTS idx_creator_certification_current");
        !r) {
      return Fail(r.error());
    }
    Result<int64_t> r = tx.Exec(ctx,
                                "CREATE INDEX IF NOT EXISTS idx_creator_certification_user_history "
                                "ON creator_certifications(user_id, created_at DESC, id DESC)");
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// All work is done on a copy, which replaces the caller's record only after the commit. The order
// inside the transaction matters: user lock, id lock, replay check, expiry check, then the writes.
Status CreateCreatorCertification(const Database& db, const Context& ctx,
                                  CreatorCertificationPO* cert, const Time& now) {
  // An empty id is allowed and means that one is generated further down; such a grant has no
  // replay protection, so repeating the call stores a second certification.
  if (!cert->ID.empty()) {
    if (Status st = CheckCallerID("creator certification id", cert->ID); !st) {
      return Fail(st.error());
    }
  }
  if (Status st = checkCreatorTexts({{"creator certification id", cert->ID},
                                     {"creator certification level", cert->Level},
                                     {"creator certification title", cert->NotificationTitle},
                                     {"creator certification content", cert->NotificationContent}});
      !st) {
    return Fail(st.error());
  }
  CreatorCertificationPO row = *cert;
  // Without this cut a repeated request would not match its own stored row: a start with
  // nanoseconds .123456789 comes back from the database as .123456.
  row.StartsAt = certificationRowTime(row.StartsAt);
  if (row.EndsAt.has_value()) row.EndsAt = certificationRowTime(*row.EndsAt);
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status locked = lockCreatorCertificationUser(tx, ctx, row.UserID); !locked) {
      return Fail(locked.error());
    }
    if (!row.ID.empty()) {
      // The request id may name a grant of another user, whose writer holds another user lock:
      // the id's own lock makes the second writer read the first one's row instead of meeting it
      // at the insert.
      if (Status locked = lockCreatorCertificationRequest(tx, ctx, row.ID); !locked) {
        return Fail(locked.error());
      }
      CreatorCertificationPO stored;
      Status read = tx.Model<CreatorCertificationPO>().Where("id = ?", row.ID).Take(ctx, &stored);
      if (read) {
        // Returning an error rolls the transaction back, while a matching grant takes over the
        // stored row and leaves before the expiry check and the inserts, so no second outbox row
        // appears.
        if (!sameCreatorCertificationGrant(stored, row)) return ErrCreatorCertificationConflict;
        row = std::move(stored);
        return Ok();
      }
      // Only a missing row lets the grant go on; after another read error it is unknown whether
      // the id is taken.
      if (!read.error().Is(orm::ErrRecordNotFound)) return Fail(read.error());
    }
    // Placed after the replay check so that a late retry of a grant that has since ended still
    // gets its row. The end was already cut to microseconds but now was not: an end 900 ns past
    // the second becomes the full second and is refused when now is 500 ns past it.
    if (row.EndsAt.has_value() && !row.EndsAt->After(now)) {
      return ErrCreatorCertificationExpiredGrant;
    }
    if (Status bare = insertBareCreatorProfile(tx, ctx, row.UserID, now); !bare) {
      return Fail(bare.error());
    }
    if (row.ID.empty()) row.ID = NewUUIDv4();
    row.CreatedAt = certificationRowTime(now);
    row.UpdatedAt = row.CreatedAt;
    if (Status inserted = tx.Create(ctx, &row); !inserted) return Fail(inserted.error());
    // Written in the same transaction as the certification, so neither exists without the other.
    // The delivery time stays unset, which is what the pending query looks for.
    CreatorCertificationOutboxPO outbox;
    outbox.CertificationID = row.ID;
    outbox.CreatedAt = now;
    return tx.Create(ctx, &outbox);
  });
  if (!st) return Fail(st.error());
  *cert = std::move(row);
  return Ok();
}

Status RevokeCreatorCertification(const Database& db, const Context& ctx, std::string_view id,
                                  int64_t actor, const Time& now) {
  if (Status st = CheckCallerID("creator certification id", id); !st) return Fail(st.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The user id is read without a lock because it is needed to take the user's lock first; an
    // unknown certification id ends here with the read's error.
    CreatorCertificationPO owner;
    Status read = tx.Model<CreatorCertificationPO>()
                      .Select("user_id")
                      .Where("id = ?", std::string(id))
                      .Take(ctx, &owner);
    if (!read) return Fail(read.error());
    if (Status locked = lockCreatorCertificationUser(tx, ctx, owner.UserID); !locked) {
      return Fail(locked.error());
    }
    orm::ColumnMap set{{"revoked_at", now}, {"revoked_by", actor}, {"updated_at", now}};
    // The condition on revoked_at is evaluated under the user's lock, so a second revocation
    // matches no row and cannot replace the first time and actor. The row count is not checked,
    // which makes that repeat a success.
    Result<int64_t> n = tx.Model<CreatorCertificationPO>()
                            .Where("id = ? AND revoked_at IS NULL", std::string(id))
                            .UpdateColumns(ctx, set);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<std::map<int64_t, CreatorCertificationPO>> EffectiveCreatorCertifications(
    const Database& db, const Context& ctx, std::span<const int64_t> userIDs, const Time& now) {
  std::map<int64_t, CreatorCertificationPO> out;
  if (userIDs.empty()) return out;
  // One statement, the ids as one parameter however many there are.
  Result<orm::ResultSet> rows = db.DB.Model<CreatorCertificationPO>()
                                    .Select("creator_certifications.*")
                                    .Where("?", effectiveCreatorCertificationScope(now))
                                    .Where("?", IDIn(db.DB, "user_id", userIDs))
                                    .Order(std::string(kCreatorCertificationRanking))
                                    .Rows(ctx);
  if (!rows) return Fail(rows.error());
  // Rows come in ranking order: only the first of each user is read into a record.
  const int userColumn = rows->ColumnIndex("user_id");
  // A negative index means the column is absent from the result, and reading with it would be out
  // of range.
  if (userColumn < 0) return Fail(Errorf("creator certifications: no user_id column"));
  // With rows for users 7, 9, 7 in ranking order, the first row fills user 7, the second user 9,
  // and the third is skipped because 7 already has its better one. Users without a certification
  // in force are absent from the map.
  for (size_t r = 0; r < rows->size(); ++r) {
    int64_t user = 0;
    Status st = orm::ColumnType<int64_t>::Scan(rows->At(r, userColumn), &user);
    if (!st) return Fail(st.error());
    if (out.contains(user)) continue;
    // Indexing the map creates the user's entry and the scan fills it from row r alone. If the
    // scan fails, the half-filled map is dropped with the error.
    st = orm::internal::ScanRecords(*rows, orm::SchemaOf<CreatorCertificationPO>(),
                                    orm::internal::SingleSink(&out[user]), r, 1);
    if (!st) return Fail(st.error());
  }
  return out;
}

Result<CreatorCertificationPage> ListCreatorCertifications(const Database& db, const Context& ctx,
                                                           std::string_view search, int limit,
                                                           int offset) {
  // The join gives the search access to the user's columns; being an inner join, it also leaves
  // out certifications that have no users row, with or without a search.
  orm::Query<CreatorCertificationPO> q = db.DB.Model<CreatorCertificationPO>().Joins(
      "JOIN users ON users.id = creator_certifications.user_id");
  if (!search.empty()) {
    const std::string text(search);
    const std::string pattern = "%" + text + "%";
    // For the search 42 the pattern is %42%, so any e-mail or name containing 42 matches, but the
    // id must be exactly 42 and not 142. Casting the id to text lets a search such as anna be
    // compared without a number conversion error.
    q.Where(
        "LOWER(users.email) LIKE LOWER(?) OR CAST(users.id AS TEXT) = ? OR LOWER(users.name) "
        "LIKE LOWER(?)",
        pattern, text, pattern);
  }
  CreatorCertificationPage page;
  // Counted before limit and offset are added, so the total covers all matches and not just the
  // page. Count and page are separate statements, so a write between them can make the two differ
  // slightly.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  page.Total = *total;
  // The id breaks ties between equal creation times, which keeps rows from moving between pages.
  ZELNOR_ASSIGN_OR_RETURN(
      page.Certifications,
      q.Select("creator_certifications.*")
          .Order("creator_certifications.created_at DESC, creator_certifications.id DESC")
          .Limit(limit)
          .Offset(offset)
          .All(ctx));
  return page;
}

Result<UserPO> CreatorCertificationUserByEmail(const Database& db, const Context& ctx,
                                               std::string_view email) {
  if (BlankID(email)) return Fail(orm::ErrRecordNotFound);
  // Two rows are enough to tell a unique match from an ambiguous one, however many users share the
  // address.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<UserPO> users,
      db.DB.Model<UserPO>().Where("LOWER(email) = LOWER(?)", std::string(email)).Limit(2).All(ctx));
  if (users.empty()) return Fail(orm::ErrRecordNotFound);
  if (users.size() > 1) return Fail(ErrCreatorEmailAmbiguous);
  return std::move(users.front());
}

Result<std::vector<CreatorCertificationPO>> PendingCreatorCertificationNotifications(
    const Database& db, const Context& ctx, int64_t userID, const Time& now) {
  // The join ties each certification to its outbox row, and the select keeps the outbox columns
  // out of the record. A certification that is revoked or runs out before delivery drops out of
  // this list, and one with a future start appears once that time is reached. The rows come in no
  // particular order.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<CreatorCertificationPO> rows,
      db.DB.Model<CreatorCertificationPO>()
          .Select("creator_certifications.*")
          .Joins("JOIN creator_certification_outbox o ON o.certification_id = "
                 "creator_certifications.id")
          .Where("?", effectiveCreatorCertificationScope(now))
          .Where("creator_certifications.user_id = ? AND o.delivered_at IS NULL", userID)
          .All(ctx));
  return rows;
}

// Touches only the operations database; the caller then passes the returned id to
// MarkCreatorCertificationDelivered, and until that succeeds the certification stays pending.
Result<int64_t> DeliverCreatorCertificationNotification(const OperationsDatabase& db,
                                                        const Context& ctx,
                                                        const CreatorCertificationPO& cert) {
  if (Status st = CheckCallerID("creator certification id", cert.ID); !st) {
    return Fail(st.error());
  }
  // Built from the certification id alone, so every attempt for one certification yields the same
  // key and meets the same notification.
  const std::string key = "creator-certification:" + cert.ID;
  NotificationPO n;
  n.DeliveryKey = key;
  n.Title = cert.NotificationTitle;
  n.Content = cert.NotificationContent;
  n.ExtraInfo.fields = {
      {"type", json::Value::String("creator_certification")},
      {"certification_id", json::Value::String(cert.ID)},
      {"creator_level", json::Value::String(cert.Level)},
      {"starts_at", json::Value::String(cert.StartsAt.FormatRFC3339Nano())},
      {"ends_at", cert.EndsAt.has_value() ? json::Value::String(cert.EndsAt->FormatRFC3339Nano())
                                          : json::Value::Null()},
  };
  n.Category = "notifications";
  n.Origin = "creator_certification";
  n.TargetType = std::string(kNotificationTargetTargeted);
  n.TargetUIDs = NotificationTargetUIDs({cert.UserID});
  n.IsPublished = true;
  n.IsDeleted = false;
  n.CreatedAt = db.DB.Now();
  n.UpdatedAt = n.CreatedAt;
  // The insert and the read of the stored id are one transaction: a delivery cut short leaves
  // nothing, and its retry inserts the notification then.
  Result<int64_t> stored =
      db.DB.Transaction<int64_t>(ctx, [&](orm::Session& tx) -> Result<int64_t> {
        // On a repeat the insert does nothing and raises no error, so the id is taken from the
        // read by key below and not from the record passed in. If the first delivery stored id 51,
        // a retry inserts nothing and returns 51.
        Result<int64_t> inserted = tx.Model<NotificationPO>()
                                       .OnConflict(orm::OnConflict::DoNothing({"delivery_key"}))
                                       .Create(ctx, &n);
        if (!inserted) return Fail(inserted.error());
        NotificationPO row;
        ZELNOR_RETURN_IF_ERROR(
            tx.Model<NotificationPO>().Where("delivery_key = ?", key).First(ctx, &row));
        return row.ID;
      });
  // Wrapping with %w keeps the original error recognisable to callers that test for it.
  if (!stored) return Fail(Errorf("deliver certification notification: %w", stored.error()));
  return *stored;
}

Status MarkCreatorCertificationDelivered(const Database& db, const Context& ctx,
                                         std::string_view id, int64_t notificationID,
                                         const Time& now) {
  if (Status st = CheckCallerID("creator certification id", id); !st) return Fail(st.error());
  orm::ColumnMap set{{"notification_id", notificationID}, {"delivered_at", now}};
  Result<int64_t> n = db.DB.Model<CreatorCertificationOutboxPO>()
                          .Where("certification_id = ?", std::string(id))
                          .UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  // An update that matches no row is not a database error, so the count is what reveals an unknown
  // certification id.
  if (*n != 1) return Fail(orm::ErrRecordNotFound);
  return Ok();
}

Result<bool> CreatorCertificationNotificationDelivered(const Database& db, const Context& ctx,
                                                       std::string_view id) {
  if (Status st = CheckCallerID("creator certification id", id); !st) return Fail(st.error());
  CreatorCertificationOutboxPO row;
  Status st = db.DB.Model<CreatorCertificationOutboxPO>()
                  .Where("certification_id = ?", std::string(id))
                  .Take(ctx, &row);
  // A missing outbox row is returned as an error and not as false, so false always means that the
  // row exists and is still undelivered.
  if (!st) return Fail(st.error());
  return row.DeliveredAt.has_value();
}

Status AcknowledgeCreatorCertification(const Database& db, const Context& ctx, std::string_view id,
                                       int64_t userID, const Time& now) {
  if (Status st = CheckCallerID("creator certification id", id); !st) return Fail(st.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status locked = lockCreatorCertificationUser(tx, ctx, userID); !locked) {
      return Fail(locked.error());
    }
    // Read under the user's lock, so no grant or revocation can change which certification ranks
    // first between this check and the update. Only id and displayed_at are loaded; the other
    // fields of the record must not be relied on here.
    ZELNOR_ASSIGN_OR_RETURN(std::vector<CreatorCertificationPO> top,
                            tx.Model<CreatorCertificationPO>()
                                .Select("id, displayed_at")
                                .Where("?", effectiveCreatorCertificationScope(now))
                                .Where("user_id = ?", userID)
                                .Order(std::string(kCreatorCertificationRanking))
                                .Limit(1)
                                .All(ctx));
    if (top.empty() || top.front().ID != id) return orm::ErrRecordNotFound;
    // Checked before the delivery test, so a repeated acknowledgement succeeds without another
    // statement and keeps the first time.
    if (top.front().DisplayedAt.has_value()) return Ok();
    Result<int64_t> delivered =
        tx.Model<CreatorCertificationOutboxPO>()
            .Where("certification_id = ? AND delivered_at IS NOT NULL", std::string(id))
            .Count(ctx);
    if (!delivered) return Fail(delivered.error());
    // A notification that was not marked as delivered cannot have been acknowledged yet; the
    // caller gets the same not-found error as for a certification that is not the user's top one.
    if (*delivered == 0) return orm::ErrRecordNotFound;
    Result<int64_t> n = tx.Model<CreatorCertificationPO>()
                            .Where("id = ?", std::string(id))
                            .Update(ctx, "displayed_at", now);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

}  // namespace zelnor::database
