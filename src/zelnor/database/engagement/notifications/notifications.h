// In-app notifications and their read receipts.
//
// Most operations are on the operations database (OperationsDatabase), which also serves the
// user-facing reads; the five that exist on both handles (set-up, create, read by id, update,
// clear receipts) are overloads that behave alike on each, apart from the set-up's text for an
// absent handle. All operations but the set-up take a context second and run with it; none but the
// set-up opens a transaction of its own, and every database failure is returned unchanged unless
// said otherwise.
//
// Lock order: none. No writer takes a lock of its own or an account-deletion fence key, and every
// write statement touches rows of one table only (the new receipts of one user, one notification
// row); MarkAllNotificationsAsRead inserts the receipts in ascending notification id, batch after
// batch as separate statements, so two of them for one user meet in one order and neither holds a
// batch while it writes the next.
//
// Receipts are idempotent through the composite primary key and ON CONFLICT
// DO NOTHING, so concurrent marks of one notification by one user, one by one or all at once,
// leave exactly one receipt with the time of the first. A listing's total and its page are two
// statements and may disagree when rows change between them.
//
// sweep replay: exempt EnsureNotificationTables, a schema set-up (no key, no stored row to
// replay; running it again is tested)
// sweep lockorder: none, every write is one statement on rows of one table and no writer takes a
// second lock
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/engagement/notifications/records.h"

namespace zelnor::database {

// The error of a notification text (title, content, cover image, category, origin, target type,
// delivery key) that holds a NUL byte or is not valid UTF-8: "notification text must be valid
// UTF-8 without NUL bytes", compared by identity. Create and update refuse it before any statement.
const Error& ErrNotificationInvalidText();

// One page of a listing and the count of every matching row.
struct NotificationPage {
  std::vector<NotificationPO> Notifications;
  int64_t Total = 0;
};

// Creates what is missing of the two tables (no context; runs on a background one). A missing
// handle or session fails with "database is nil" (Database) or "operations database is nil"
// (OperationsDatabase). zelnor_notifications is created from its record when missing ("auto
// migrate zelnor_notifications: %w"); an existing one without extra_info gets that column with
// its full definition, jsonb NOT NULL DEFAULT '{}' ("add zelnor_notifications.extra_info: %w");
// zelnor_notification_reads is created when missing ("auto migrate zelnor_notification_reads:
// %w"). Each table is created together with its indexes in one transaction, so a set-up cut short
// leaves a table whole or not at all and the next one completes it; the column is one statement.
// A table that exists is not otherwise altered.
Status EnsureNotificationTables(const Database* db);
Status EnsureNotificationTables(const OperationsDatabase* db);

// Inserts the notification; its id and the defaults (an empty target type "global", an empty
// origin '', an empty extra_info "{}") are written back into it. nullptr: "notification cannot
// be nil".
Status CreateNotification(const Database& db, const Context& ctx, NotificationPO* notification);
Status CreateNotification(const OperationsDatabase& db, const Context& ctx,
                          NotificationPO* notification);

// The notification with that id unless deleted; none is no error.
Result<std::optional<NotificationPO>> GetNotificationByID(const Database& db, const Context& ctx,
                                                          int64_t id);
Result<std::optional<NotificationPO>> GetNotificationByID(const OperationsDatabase& db,
                                                          const Context& ctx, int64_t id);

// Rewrites title, content, cover_image, extra_info, category, target_type (as given: an empty
// one is stored empty), target_uids and is_published of the row with the record's id, and
// updated_at to now; delivery_key, origin, is_deleted and created_at stay. No such row is no
// error. nullptr: "notification cannot be nil"; an id of 0 is refused by the ORM as an update
// without condition (orm::ErrMissingWhereClause), nothing sent.
Status UpdateNotification(const Database& db, const Context& ctx,
                          const NotificationPO* notification);
Status UpdateNotification(const OperationsDatabase& db, const Context& ctx,
                          const NotificationPO* notification);

// Deletes every receipt of the notification: it becomes unread for every user.
Status ClearNotificationReads(const Database& db, const Context& ctx, int64_t notificationID);
Status ClearNotificationReads(const OperationsDatabase& db, const Context& ctx,
                              int64_t notificationID);

// The earliest (lowest id) live notification of that origin targeted at the user, published or
// not; none is no error. An empty origin: "origin cannot be empty", nothing sent.
Result<std::optional<NotificationPO>> GetUserNotificationByOrigin(const OperationsDatabase& db,
                                                                  const Context& ctx,
                                                                  int64_t userID,
                                                                  std::string_view origin);

// Sets is_deleted (and updated_at) on the row with that id; no row is no error.
Status SoftDeleteNotification(const OperationsDatabase& db, const Context& ctx, int64_t id);

// Administrators' notifications (no origin), deleted ones left out, published or not, of the
// category when one is given (non-empty), newest first (ties by id, descending); offset and limit
// are passed through.
Result<NotificationPage> ListNotificationsForAdmin(
    const OperationsDatabase& db, const Context& ctx,
    const std::optional<NotificationCategory>& category, int offset, int limit);

// The notifications visible to the user, of the category when one is given, newest first (ties
// by id, descending).
Result<NotificationPage> ListPublishedNotifications(
    const OperationsDatabase& db, const Context& ctx, int64_t userID,
    const std::optional<NotificationCategory>& category, int offset, int limit);

// Stores the user's receipt of the notification at the session clock's time; an existing one
// stays. The notification need not exist or be visible.
Status MarkNotificationAsRead(const OperationsDatabase& db, const Context& ctx, int64_t userID,
                              int64_t notificationID);

// Receipts for every notification visible to the user that has none: the visible ids
// (ascending), then the user's receipts among them (the ids as one array parameter, however
// many), then the rest inserted with one time in batches of at most 100 rows, each with ON
// CONFLICT DO NOTHING. Separate statements, no transaction: a receipt written meanwhile is
// absorbed by the conflict clause, and a call cut short leaves whole batches that a retry keeps.
Status MarkAllNotificationsAsRead(const OperationsDatabase& db, const Context& ctx, int64_t userID);

// Which of the notifications the user has read (each mapped to true); an empty list gives an
// empty set without a statement.
Result<std::map<int64_t, bool>> GetReadNotificationIDs(const OperationsDatabase& db,
                                                       const Context& ctx, int64_t userID,
                                                       std::span<const int64_t> notificationIDs);

// The count of notifications visible to the user without the user's receipt (one statement).
Result<int64_t> GetUnreadNotificationCount(const OperationsDatabase& db, const Context& ctx,
                                           int64_t userID);

// The statement of GetUnreadNotificationCount, with the parameters "global", "targeted", the
// user id and the user id again.
extern const std::string_view kUnreadNotificationCountSQL;

}  // namespace zelnor::database
