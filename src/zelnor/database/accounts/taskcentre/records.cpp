/*
 * Maps the invite-slot record to its table: the primary key stops an invitee's key from repeating
 * within a user's activity, and the unique index stops two keys from sharing a slot.
 */
#include "zelnor/database/accounts/taskcentre/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& TaskCenterInviteSlot::OrmSchema() {
  using R = TaskCenterInviteSlot;
  // Built once, on the first call, and never freed, so the returned reference stays valid even
  // during program exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("UserID", &R::UserID, orm::PrimaryKey, orm::NotNull, orm::SqlType("bigint"),
                 orm::UniqueIndex("tc_invite_slot", 1))
          .Field("ActivityID", &R::ActivityID, orm::PrimaryKey, orm::NotNull, orm::Size(64),
                 orm::UniqueIndex("tc_invite_slot", 2))
          .Field("EvidenceKey", &R::EvidenceKey, orm::PrimaryKey, orm::NotNull, orm::Size(256))
          .Field("Slot", &R::Slot, orm::SqlType("bigint"), orm::UniqueIndex("tc_invite_slot", 3))
          .Field("CreatedAt", &R::CreatedAt, orm::SqlType("timestamptz"))
          .Check("tc_invite_slot_bounds", "slot BETWEEN 1 AND 3")
          .Build());
  return schema;
}

}  // namespace zelnor::database
