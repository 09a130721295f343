/*
 * Converts the list of targeted users between int64 values and the text of a bigint[] column, and
 * declares the columns and indexes of both notification tables. On a write, the column type's Bind
 * sends ArrayText's output; on a read, Scan hands the column's text to Parse and passes its error
 * on. Each schema is built by the first call of its OrmSchema and shared by later calls.
 */
#include "zelnor/database/engagement/notifications/records.h"

#include <charconv>
#include <string>

#include "zelnor/orm/args.h"

namespace zelnor::database {

// Order and duplicates are kept, and an empty list gives "{}", not NULL. For 7 and 9 the loop
// appends "7", then "," and "9", ending as "{7,9}". Integers need no quoting inside an array.
std::string NotificationTargetUIDs::ArrayText() const {
  std::string out = "{";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*this)[i]);
  }
  out += '}';
  return out;
}

// One bad element fails the whole list, so a caller gets a complete list or an error.
Result<NotificationTargetUIDs> NotificationTargetUIDs::Parse(std::string_view text) {
  Result<std::vector<std::string>> items = orm::ParseTextArray(text);
  if (!items) return Fail(items.error());
  NotificationTargetUIDs out;
  out.reserve(items->size());
  for (const std::string& item : *items) {
    int64_t id = 0;
    // std::from_chars stops at the first character it can't use: "12x" yields 12 without an error
    // code, and only the comparison of end with the item's end rejects it. A number outside int64
    // sets ec.
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (ec != std::errc() || end != item.data() + item.size() || item.empty()) {
      return Fail(Errorf("notification target uids: invalid element %q", item));
    }
    out.push_back(id);
  }
  return out;
}

// The record's own index names; created_at carries the second column of the published index.
const orm::Schema& NotificationPO::OrmSchema() {
  using R = NotificationPO;
  // The schema is allocated once and never freed, so the reference stays valid even while other
  // static objects are destroyed at exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("DeliveryKey", &R::DeliveryKey, orm::Size(100),
                 orm::UniqueIndex("idx_zelnor_notifications_delivery_key"))
          .Field("Title", &R::Title, orm::Size(255), orm::NotNull)
          .Field("Content", &R::Content, orm::SqlType("text"), orm::NotNull)
          .Field("CoverImage", &R::CoverImage, orm::Size(512))
          .Field("ExtraInfo", &R::ExtraInfo, orm::NotNull, orm::Default("'{}'"))
          .Field("Category", &R::Category, orm::Size(32), orm::NotNull,
                 orm::Index("idx_notification_category"))
          .Field("Origin", &R::Origin, orm::Size(32), orm::NotNull, orm::Default("''"),
                 orm::Index("idx_notification_origin"))
          .Field("TargetType", &R::TargetType, orm::Size(16), orm::NotNull,
                 orm::Default("'global'"))
          .Field("TargetUIDs", &R::TargetUIDs, orm::ColumnName("target_uids"),
                 orm::SqlType("bigint[]"))
          .Field("IsPublished", &R::IsPublished, orm::Default("false"),
                 orm::Index("idx_notification_published_created", 1))
          .Field("IsDeleted", &R::IsDeleted, orm::Default("false"))
          .Field("CreatedAt", &R::CreatedAt, orm::Index("idx_notification_published_created", 2))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// User and notification form the primary key together, so a user holds at most one receipt per
// notification.
const orm::Schema& NotificationReadPO::OrmSchema() {
  using R = NotificationReadPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("UserID", &R::UserID, orm::PrimaryKey)
                           .Field("NotificationID", &R::NotificationID, orm::PrimaryKey,
                                  orm::Index("idx_notification_read_notification_id"))
                           .Field("ReadAt", &R::ReadAt, orm::AutoCreateTime)
                           .Build());
  return schema;
}

}  // namespace zelnor::database

namespace zelnor::orm {

Status ColumnType<database::NotificationTargetUIDs>::Scan(Value v,
                                                          database::NotificationTargetUIDs* out) {
  // Clearing matters when the record is reused: otherwise the previous row's users would remain.
  if (v.IsNull()) {
    out->clear();
    return Ok();
  }
  if (v.kind() != Value::Kind::kText && v.kind() != Value::Kind::kBytes) {
    return Errorf("notification target uids: cannot read a %s value", v.KindName());
  }
  // Parsing goes into a local, so a malformed array leaves *out as it was.
  Result<database::NotificationTargetUIDs> ids = database::NotificationTargetUIDs::Parse(v.text());
  if (!ids) return Fail(ids.error());
  *out = std::move(*ids);
  return Ok();
}

}  // namespace zelnor::orm
