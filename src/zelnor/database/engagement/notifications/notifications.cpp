/*
 * Keeps notifications and the receipts of who has read them, from table set-up through writing and
 * listing to marking and counting. A read is a row in zelnor_notification_reads, not a flag on the
 * notification, so unread means that no such row exists for the user. Set-up, create, fetch by id,
 * update and receipt clearing accept either database handle and pass its session to one shared
 * helper; the other operations take only the operations handle. A user sees a notification when it
 * is live, published and either global or aimed at a list that holds the user's id. The set-up
 * functions must have run before the others can work.
 */
#include "zelnor/database/engagement/notifications/notifications.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The placeholders take, in order, the global target type, the targeted type, the user id for the
// target list and the user id again for the receipt. The target test is the one in
// kNotificationVisibleTarget with the alias n added, so the two must change together or the count
// will disagree with the list.
const std::string_view kUnreadNotificationCountSQL =
    "SELECT COUNT(*) FROM zelnor_notifications n\n"
    "WHERE n.is_deleted = false AND n.is_published = true\n"
    "AND (n.target_type = ? OR (n.target_type = ? AND ? = ANY(n.target_uids)))\n"
    "AND NOT EXISTS (\n"
    "SELECT 1 FROM zelnor_notification_reads r\n"
    "WHERE r.notification_id = n.id AND r.user_id = ?\n"
    ")";

// Built on the first call and never destroyed, so the reference stays valid even while other
// static objects are being torn down at exit.
const Error& ErrNotificationInvalidText() {
  static const Error& err =
      *new Error(Error::New("notification text must be valid UTF-8 without NUL bytes"));
  return err;
}

namespace {

// The number of receipts sent in one insert by MarkAllNotificationsAsRead.
constexpr size_t kNotificationReadBatch = 100;
// Binds the global type, the targeted type and the user id, in that order. The outer parentheses
// keep the OR together when other conditions are joined to it with AND.
constexpr std::string_view kNotificationVisibleTarget =
    "(target_type = ? OR (target_type = ? AND ? = ANY(target_uids)))";

// Creates the record's table with its indexes in one transaction: a set-up cut short between the
// table and an index would leave a table that the next set-up finds and never completes.
template <class R>
Status createNotificationTable(const orm::Session& s, const Context& ctx) {
  return s.Transaction(ctx, [&](orm::Session& tx) -> Status { return tx.AutoMigrate<R>(ctx); });
}

// May run again at any time: each step first looks at what exists. A table that is already there
// is not migrated, apart from the extra_info column, so another new column would need a step of
// its own here.
Status ensureNotificationTables(const orm::Session& s) {
  const Context ctx = Context::Background();
  Result<bool> has = s.HasTable(ctx, NotificationPO::TableName());
  if (!has) return Fail(Errorf("auto migrate zelnor_notifications: %w", has.error()));
  if (!*has) {
    if (Status st = createNotificationTable<NotificationPO>(s, ctx); !st) {
      return Fail(Errorf("auto migrate zelnor_notifications: %w", st.error()));
    }
  } else {
    Result<bool> column = s.HasColumn(ctx, NotificationPO::TableName(), "extra_info");
    if (!column) return Fail(Errorf("add zelnor_notifications.extra_info: %w", column.error()));
    if (!*column) {
      // The default fills the rows already stored; without it PostgreSQL refuses to add a NOT NULL
      // column to a table that has rows.
      Result<int64_t> added = s.Exec(
          ctx,
          "ALTER TABLE zelnor_notifications ADD COLUMN extra_info jsonb NOT NULL DEFAULT '{}'");
      if (!added) return Fail(Errorf("add zelnor_notifications.extra_info: %w", added.error()));
    }
  }
  // Checked apart from the first table, so a set-up that failed between the two is completed by
  // the next run.
  Result<bool> reads = s.HasTable(ctx, NotificationReadPO::TableName());
  if (!reads) return Fail(Errorf("auto migrate zelnor_notification_reads: %w", reads.error()));
  if (!*reads) {
    if (Status st = createNotificationTable<NotificationReadPO>(s, ctx); !st) {
      return Fail(Errorf("auto migrate zelnor_notification_reads: %w", st.error()));
    }
  }
  return Ok();
}

// Refuses a text that PostgreSQL would refuse (invalid UTF-8) or cut (a NUL byte), unsent.
Status checkNotificationTexts(const NotificationPO& n) {
  // The views point into n and copy no text. An absent DeliveryKey is checked as an empty text,
  // which avoids reading an empty optional.
  for (std::string_view text :
       {std::string_view(n.Title), std::string_view(n.Content), std::string_view(n.CoverImage),
        std::string_view(n.Category), std::string_view(n.Origin), std::string_view(n.TargetType),
        n.DeliveryKey ? std::string_view(*n.DeliveryKey) : std::string_view()}) {
    if (!StorableText(text)) {
      return ErrNotificationInvalidText();
    }
  }
  return Ok();
}

Status createNotification(const orm::Session& s, const Context& ctx, NotificationPO* n) {
  if (n == nullptr) return Errorf("notification cannot be nil");
  ZELNOR_RETURN_IF_ERROR(checkNotificationTexts(*n));
  return s.Create(ctx, n);
}

Result<std::optional<NotificationPO>> notificationByID(const orm::Session& s, const Context& ctx,
                                                       int64_t id) {
  // A soft-deleted notification is treated like an unknown id: the result is an empty optional,
  // not an error.
  return s.Model<NotificationPO>().Where("id = ? AND is_deleted = ?", id, false).FirstOrNone(ctx);
}

Status updateNotification(const orm::Session& s, const Context& ctx, const NotificationPO* n) {
  if (n == nullptr) return Errorf("notification cannot be nil");
  ZELNOR_RETURN_IF_ERROR(checkNotificationTexts(*n));
  orm::Query<NotificationPO> q = s.Model<NotificationPO>();
  // Without an id the update has no condition, which the ORM refuses before sending anything.
  if (n->ID != 0) q.Where("id = ?", n->ID);
  // Only these columns are written, so origin, the delivery key and the deleted flag keep their
  // stored values. Each listed value is taken as it stands, an empty one included, so the caller
  // must pass a complete record: a blank Title would erase the stored title.
  orm::ColumnMap columns{
      {"title", n->Title},
      {"content", n->Content},
      {"cover_image", n->CoverImage},
      {"extra_info", n->ExtraInfo},
      {"category", n->Category},
      {"target_type", n->TargetType},
      {"target_uids", n->TargetUIDs},
      {"is_published", n->IsPublished},
  };
  Result<int64_t> updated = q.Updates(ctx, columns);
  if (!updated) return Fail(updated.error());
  return Ok();
}

// Removes the receipts of all users for this notification, so it counts as unread again for
// everyone who can see it.
Status clearNotificationReads(const orm::Session& s, const Context& ctx, int64_t id) {
  Result<int64_t> deleted =
      s.Model<NotificationReadPO>().Where("notification_id = ?", id).Delete(ctx);
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

// Live, published notifications visible to the user.
orm::Query<NotificationPO> visibleNotifications(const OperationsDatabase& db, int64_t userID) {
  // The target condition needs its three values in the order of its placeholders. The list, the
  // mark-all and the page total all build on this query, so a change here reaches each of them.
  return db.DB.Model<NotificationPO>()
      .Where("is_deleted = ? AND is_published = ?", false, true)
      .Where(std::string(kNotificationVisibleTarget), kNotificationTargetGlobal,
             kNotificationTargetTargeted, userID);
}

Result<NotificationPage> notificationPage(const orm::Query<NotificationPO>& q, const Context& ctx,
                                          int offset, int limit) {
  NotificationPage page;
  // Counted before any offset or limit is set, so Total covers all matching rows. With 45 matches,
  // offset 40 and limit 20, the page holds 5 rows and Total is 45.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  // Order and paging go on a copy, as q is const and belongs to the caller.
  orm::Query<NotificationPO> rows = q;
  // The id breaks ties of created_at, so pages neither repeat nor skip rows.
  rows.Order("created_at DESC").Order("id DESC").Offset(offset).Limit(limit);
  ZELNOR_ASSIGN_OR_RETURN(page.Notifications, rows.All(ctx));
  page.Total = *total;
  return page;
}

// The notification ids among ids that the user has a receipt of, the ids bound as one array
// parameter (a list expanded into placeholders stops at the server's 65,535 parameters).
Result<std::vector<int64_t>> readNotificationIDs(const OperationsDatabase& db, const Context& ctx,
                                                 int64_t userID, std::vector<int64_t> ids) {
  // Ids without a receipt are simply missing from the result, and no order is asked for, so
  // callers put it in a set or a map.
  return db.DB.Model<NotificationReadPO>()
      .Where("user_id = ? AND notification_id = ANY(?)", userID, orm::Array(std::move(ids)))
      .Pluck<int64_t>(ctx, "notification_id");
}

}  // namespace

// Takes a pointer so that an absent handle gives an error. The null test must come first, because
// the second test reads through the pointer.
Status EnsureNotificationTables(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Errorf("database is nil");
  return ensureNotificationTables(db->DB);
}

Status EnsureNotificationTables(const OperationsDatabase* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Errorf("operations database is nil");
  return ensureNotificationTables(db->DB);
}

// Runs on the handle's own session, so a handle made by WithTx makes the insert part of that
// transaction.
Status CreateNotification(const Database& db, const Context& ctx, NotificationPO* notification) {
  return createNotification(db.DB, ctx, notification);
}

Status CreateNotification(const OperationsDatabase& db, const Context& ctx,
                          NotificationPO* notification) {
  return createNotification(db.DB, ctx, notification);
}

Result<std::optional<NotificationPO>> GetNotificationByID(const Database& db, const Context& ctx,
                                                          int64_t id) {
  return notificationByID(db.DB, ctx, id);
}

Result<std::optional<NotificationPO>> GetNotificationByID(const OperationsDatabase& db,
                                                          const Context& ctx, int64_t id) {
  return notificationByID(db.DB, ctx, id);
}

Status UpdateNotification(const Database& db, const Context& ctx,
                          const NotificationPO* notification) {
  return updateNotification(db.DB, ctx, notification);
}

Status UpdateNotification(const OperationsDatabase& db, const Context& ctx,
                          const NotificationPO* notification) {
  return updateNotification(db.DB, ctx, notification);
}

// With a handle from WithTx, clearing the receipts and updating the notification can succeed or
// fail together.
Status ClearNotificationReads(const Database& db, const Context& ctx, int64_t notificationID) {
  return clearNotificationReads(db.DB, ctx, notificationID);
}

Status ClearNotificationReads(const OperationsDatabase& db, const Context& ctx,
                              int64_t notificationID) {
  return clearNotificationReads(db.DB, ctx, notificationID);
}

Result<std::optional<NotificationPO>> GetUserNotificationByOrigin(const OperationsDatabase& db,
                                                                  const Context& ctx,
                                                                  int64_t userID,
                                                                  std::string_view origin) {
  // An empty origin marks the notifications that have none, the ones ListNotificationsForAdmin
  // selects, so it cannot identify a single notification.
  if (origin.empty()) return Fail(Errorf("origin cannot be empty"));
  // Finds only targeted notifications that list the user; a global one with the same origin is not
  // returned. Publication is not tested, so an unpublished one can be. Among several matches the
  // lowest id wins.
  return db.DB.Model<NotificationPO>()
      .Where("is_deleted = ? AND origin = ? AND target_type = ? AND ? = ANY(target_uids)", false,
             origin, kNotificationTargetTargeted, userID)
      .Order("id ASC")
      .FirstOrNone(ctx);
}

// Sets the flag and keeps the row with its receipts. Repeating the call sets the same value again.
Status SoftDeleteNotification(const OperationsDatabase& db, const Context& ctx, int64_t id) {
  Result<int64_t> n =
      db.DB.Model<NotificationPO>().Where("id = ?", id).Update(ctx, "is_deleted", true);
  if (!n) return Fail(n.error());
  return Ok();
}

// Unlike the user's list, this one tests neither publication nor target, so drafts and
// notifications for any user appear.
Result<NotificationPage> ListNotificationsForAdmin(
    const OperationsDatabase& db, const Context& ctx,
    const std::optional<NotificationCategory>& category, int offset, int limit) {
  orm::Query<NotificationPO> q =
      // "No origin" written as two conditions idx_notification_origin serves (an empty or a NULL
      // origin), not as an expression over the column that no index holds.
      db.DB.Model<NotificationPO>()
          .Where("is_deleted = ?", false)
          .Where("(origin = '' OR origin IS NULL)");
  // An absent category and an empty one both mean no filter.
  if (category && !category->empty()) q.Where("category = ?", *category);
  return notificationPage(q, ctx, offset, limit);
}

Result<NotificationPage> ListPublishedNotifications(
    const OperationsDatabase& db, const Context& ctx, int64_t userID,
    const std::optional<NotificationCategory>& category, int offset, int limit) {
  // The page does not say which entries the user has read; GetReadNotificationIDs answers that for
  // the ids of a page.
  orm::Query<NotificationPO> q = visibleNotifications(db, userID);
  if (category && !category->empty()) q.Where("category = ?", *category);
  return notificationPage(q, ctx, offset, limit);
}

Status MarkNotificationAsRead(const OperationsDatabase& db, const Context& ctx, int64_t userID,
                              int64_t notificationID) {
  NotificationReadPO receipt;
  receipt.UserID = userID;
  receipt.NotificationID = notificationID;
  receipt.ReadAt = db.DB.Now();
  // When the receipt already exists, DoNothing leaves the stored row with its first ReadAt, and
  // the call still returns Ok.
  Result<int64_t> n = db.DB.Model<NotificationReadPO>()
                          .OnConflict(orm::OnConflict::DoNothing())
                          .Create(ctx, &receipt);
  if (!n) return Fail(n.error());
  return Ok();
}

Status MarkAllNotificationsAsRead(const OperationsDatabase& db, const Context& ctx,
                                  int64_t userID) {
  // In ascending id, so that two mark-alls of one user insert their receipts in one order.
  Result<std::vector<int64_t>> visible =
      visibleNotifications(db, userID).Order("id ASC").Pluck<int64_t>(ctx, "id");
  if (!visible) return Fail(visible.error());
  if (visible->empty()) return Ok();
  // Passes a copy of the ids, because the helper takes its vector by value and the ordered list is
  // needed again below.
  Result<std::vector<int64_t>> read = readNotificationIDs(db, ctx, userID, *visible);
  if (!read) return Fail(read.error());
  const std::set<int64_t> seen(read->begin(), read->end());
  std::vector<int64_t> unread;
  // Walking the visible list, not the set, keeps the ascending id order for the inserts. With
  // visible ids 3, 5, 9 and a receipt for 5, unread becomes 3, 9.
  for (int64_t id : *visible) {
    if (!seen.contains(id)) unread.push_back(id);
  }
  if (unread.empty()) return Ok();
  // Taken once, so all receipts of this call carry the same time.
  const Time now = db.DB.Now();
  for (size_t start = 0; start < unread.size(); start += kNotificationReadBatch) {
    // The minimum cuts the last batch short: 250 unread ids give the ranges 0 to 100, 100 to 200
    // and 200 to 250.
    const size_t end = std::min(unread.size(), start + kNotificationReadBatch);
    std::vector<NotificationReadPO> batch;
    batch.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      batch.push_back(NotificationReadPO{userID, unread[i], now});
    }
    // Another request may add a receipt after the lookup above; DoNothing skips that row instead
    // of failing the whole batch.
    Result<int64_t> n = db.DB.Model<NotificationReadPO>()
                            .OnConflict(orm::OnConflict::DoNothing())
                            .CreateInBatches(ctx, &batch, kNotificationReadBatch);
    // Stops at the first failing batch. Unless the handle is bound to a transaction, earlier
    // batches stay stored, and a new call finds them as read and inserts only the rest.
    if (!n) return Fail(n.error());
  }
  return Ok();
}

Result<std::map<int64_t, bool>> GetReadNotificationIDs(const OperationsDatabase& db,
                                                       const Context& ctx, int64_t userID,
                                                       std::span<const int64_t> notificationIDs) {
  std::map<int64_t, bool> out;
  if (notificationIDs.empty()) return out;
  Result<std::vector<int64_t>> read = readNotificationIDs(
      db, ctx, userID, std::vector<int64_t>(notificationIDs.begin(), notificationIDs.end()));
  if (!read) return Fail(read.error());
  // Only read ids become keys, so a missing key means unread and no entry is ever false. For ids 4
  // and 7 with a receipt for 7, the map holds just 7.
  for (int64_t id : *read) out[id] = true;
  return out;
}

Result<int64_t> GetUnreadNotificationCount(const OperationsDatabase& db, const Context& ctx,
                                           int64_t userID) {
  int64_t count = 0;
  // The user id is bound twice, for the target list and for the receipt. COUNT yields a row even
  // when nothing matches, so only the error needs checking and the count is then 0.
  Result<bool> found =
      db.DB.ScanRow(ctx, &count, kUnreadNotificationCountSQL, kNotificationTargetGlobal,
                    kNotificationTargetTargeted, userID, userID);
  if (!found) return Fail(found.error());
  return count;
}

}  // namespace zelnor::database
