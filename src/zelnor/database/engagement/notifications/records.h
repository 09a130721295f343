// The row records of in-app notifications and their read receipts (tables zelnor_notifications
// and zelnor_notification_reads, on the main and on the operations database alike).
//
// A notification is visible to user U while it is published, not deleted, and either global or
// targeted at U (U in target_uids); it is unread for U while U has no receipt of it. No foreign
// key ties a receipt to its notification.
//
// Engagement: the JSON documents of these stores use SocialPublisherJSONMap, a column type of the
// core (database/column_types.h). A GIN index on target_uids is not used by the statements as
// written (? = ANY(target_uids) under an OR with the global branch). Neither is built: the
// statements are kept as they are.
//
// Benchmark: bench/notifications_bench (what it measures and its figures: bench/README.md).
//
// sweep plan: exempt Scan, the column type's reader of one value, not a scan of rows
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// The kind of a notification; generated certification notices use "notifications".
using NotificationCategory = std::string;
// "global" (every user) or "targeted" (the users in target_uids).
using NotificationTargetType = std::string;

inline constexpr std::string_view kNotificationTargetGlobal = "global";
inline constexpr std::string_view kNotificationTargetTargeted = "targeted";

// The users of a targeted notification, in a bigint[] column: written in PostgreSQL's array
// syntax ("{7,9}"), read from the array text through orm::ParseTextArray.
class NotificationTargetUIDs : public std::vector<int64_t> {
 public:
  using std::vector<int64_t>::vector;
  NotificationTargetUIDs() = default;
  explicit NotificationTargetUIDs(std::vector<int64_t> ids)
      : std::vector<int64_t>(std::move(ids)) {}

  std::string ArrayText() const;
  // Reads array text ("{1,2}"); a NULL element or one that is not an integer fails.
  static Result<NotificationTargetUIDs> Parse(std::string_view text);
};

// One notification (table zelnor_notifications).
struct NotificationPO {
  int64_t ID = 0;                          // bigserial, written back on insert
  std::optional<std::string> DeliveryKey;  // unique; NULL for administrators' notifications
  std::string Title;
  std::string Content;
  std::string CoverImage;
  SocialPublisherJSONMap ExtraInfo;  // "{}" when empty
  NotificationCategory Category;
  std::string Origin;                 // empty for administrators' notifications
  NotificationTargetType TargetType;  // an empty one is inserted as "global"
  std::optional<NotificationTargetUIDs> TargetUIDs;
  bool IsPublished = false;
  bool IsDeleted = false;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "zelnor_notifications"; }
  static const orm::Schema& OrmSchema();
};

// One user's receipt of one notification (table zelnor_notification_reads).
struct NotificationReadPO {
  int64_t UserID = 0;
  int64_t NotificationID = 0;
  Time ReadAt;  // set on insert when left zero

  static constexpr std::string_view TableName() { return "zelnor_notification_reads"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::NotificationTargetUIDs> {
  static constexpr SqlKind kKind = SqlKind::kText;
  static Value Bind(const database::NotificationTargetUIDs& v) {
    return Value::Text(v.ArrayText());
  }
  static Status Scan(Value v, database::NotificationTargetUIDs* out);
  static bool IsZero(const database::NotificationTargetUIDs& v) { return v.empty(); }
};

}  // namespace zelnor::orm
