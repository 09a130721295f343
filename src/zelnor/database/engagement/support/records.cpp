/*
 * Ties the two support-ticket records to their tables for the ORM: each column is declared with a
 * pointer to the struct member that holds it, plus its size, nullability, default and indexes. The
 * store's queries and the PostgreSQL script in tickets.cpp name the same columns by hand in snake
 * case, requester_user_id for RequesterUserID, so a renamed, added or resized field has to be
 * changed there and in the struct as well. Neither function touches the database.
 */
#include "zelnor/database/engagement/support/records.h"

#include <string>

namespace zelnor::database {

// What the automatic migration creates where the set-up script does not run (every dialect but
// PostgreSQL): the columns, sizes, NOT NULL marks and defaults of the script (none on status),
// ascending indexes under the script's names, unnamed single-column indexes named by the ORM; no
// CHECK and no foreign key.
const orm::Schema& SupportTicketPO::OrmSchema() {
  using R = SupportTicketPO;
  // Built on the first call and never destroyed, so the returned reference stays valid until the
  // process ends. The number beside an index name is the column's place in that index:
  // RequesterUserID is 1 and CreatedAt 2, which lets the index serve one requester's tickets in
  // time order. Defaults are SQL text, so two single quotes mean an empty string.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("RequesterUserID", &R::RequesterUserID, orm::NotNull,
                 orm::Index("idx_support_tickets_requester_created", 1),
                 orm::UniqueIndex("idx_support_tickets_user_request", 1))
          .Field("ClientRequestID", &R::ClientRequestID, orm::Size(128), orm::NotNull,
                 orm::UniqueIndex("idx_support_tickets_user_request", 2))
          .Field("ProjectID", &R::ProjectID, orm::Size(128), orm::NotNull, orm::Index())
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(128), orm::NotNull, orm::Default("''"),
                 orm::Index())
          .Field("WorkflowID", &R::WorkflowID, orm::Size(64), orm::NotNull, orm::Default("''"),
                 orm::Index())
          .Field("WorkflowRunID", &R::WorkflowRunID, orm::Size(64), orm::NotNull,
                 orm::Default("''"), orm::Index())
          .Field("NodeRunID", &R::NodeRunID, orm::Size(96), orm::NotNull, orm::Default("''"),
                 orm::Index())
          .Field("NodeID", &R::NodeID, orm::Size(128), orm::NotNull, orm::Index())
          .Field("Subject", &R::Subject, orm::Size(255), orm::NotNull)
          .Field("UserMessage", &R::UserMessage, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull,
                 orm::Index("idx_support_tickets_status_updated", 1))
          .Field("AssigneeUserID", &R::AssigneeUserID, orm::Index())
          .Field("DiagnosticSnapshot", &R::DiagnosticSnapshot, orm::NotNull, orm::Default("'{}'"))
          .Field("Version", &R::Version, orm::NotNull, orm::Default("1"))
          .Field("LastAdminReplyAt", &R::LastAdminReplyAt)
          .Field("ResolvedAt", &R::ResolvedAt)
          .Field("ClosedAt", &R::ClosedAt)
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull,
                 orm::Index("idx_support_tickets_requester_created", 2))
          .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull,
                 orm::Index("idx_support_tickets_status_updated", 2))
          .Build());
  return schema;
}

// The unique index over TicketID and Sequence is what refuses two events with one number in the
// same ticket. The optional members, such as FromStatus and NotificationID, carry no NotNull mark,
// so their columns can hold NULL. RequestKey is both unique and nullable, because a reply without
// a key is stored with NULL there.
const orm::Schema& SupportTicketEventPO::OrmSchema() {
  using R = SupportTicketEventPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("TicketID", &R::TicketID, orm::Size(36), orm::NotNull,
                 orm::UniqueIndex("idx_support_ticket_events_ticket_sequence_unique", 1),
                 orm::Index("idx_support_ticket_events_ticket_sequence", 1))
          .Field("Sequence", &R::Sequence, orm::NotNull,
                 orm::UniqueIndex("idx_support_ticket_events_ticket_sequence_unique", 2),
                 orm::Index("idx_support_ticket_events_ticket_sequence", 2))
          .Field("ActorUserID", &R::ActorUserID, orm::NotNull)
          .Field("ActorType", &R::ActorType, orm::Size(16), orm::NotNull)
          .Field("EventType", &R::EventType, orm::Size(32), orm::NotNull, orm::Index())
          .Field("FromStatus", &R::FromStatus, orm::Size(32))
          .Field("ToStatus", &R::ToStatus, orm::Size(32))
          .Field("Body", &R::Body, orm::SqlType("text"), orm::NotNull, orm::Default("''"))
          .Field("Metadata", &R::Metadata, orm::NotNull, orm::Default("'{}'"))
          .Field("NotificationID", &R::NotificationID)
          .Field("RequestKey", &R::RequestKey, orm::Size(255), orm::UniqueIndex())
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Build());
  return schema;
}

}  // namespace zelnor::database
