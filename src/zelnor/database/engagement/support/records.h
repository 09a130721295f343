// The row records of support tickets and their event log (tables workflow_support_tickets and
// workflow_support_ticket_events on the main database), the list filter and the reply's
// notification sender.
//
// The three vocabularies are plain texts: the store's code never checks them; on PostgreSQL the
// tables' CHECK constraints refuse values outside them.
//
// Support tickets. The PostgreSQL set-up is one script with its own BEGIN ... COMMIT serialised on
// hashtext('036_create_workflow_support_tickets') (other dialects migrate the records). Every
// change is one transaction on the ticket row only: the guarded update is a compare-and-set on
// version (its UPDATE holds the row lock, so MAX+1 event numbering cannot collide); the reply locks
// the row FOR UPDATE first, recognises its replay by request key, and calls the host's sender under
// the lock before it writes (a sender's success followed by a failed write leaves a sent
// notification without an event). Receipts of notifications take no lock: the composite key and ON
// CONFLICT DO NOTHING make concurrent marks idempotent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// "open", "in_progress", "waiting_for_user", "resolved", "closed".
using SupportTicketStatus = std::string;
// "user", "admin".
using SupportTicketActorType = std::string;
// "created", "status_changed", "assigned", "note_added", "reply_sent".
using SupportTicketEventType = std::string;

inline constexpr std::string_view kSupportTicketStatusOpen = "open";
inline constexpr std::string_view kSupportTicketStatusInProgress = "in_progress";
inline constexpr std::string_view kSupportTicketStatusWaitingForUser = "waiting_for_user";
inline constexpr std::string_view kSupportTicketStatusResolved = "resolved";
inline constexpr std::string_view kSupportTicketStatusClosed = "closed";
inline constexpr std::string_view kSupportTicketActorUser = "user";
inline constexpr std::string_view kSupportTicketActorAdmin = "admin";
inline constexpr std::string_view kSupportTicketEventCreated = "created";
inline constexpr std::string_view kSupportTicketEventStatusChanged = "status_changed";
inline constexpr std::string_view kSupportTicketEventAssigned = "assigned";
inline constexpr std::string_view kSupportTicketEventNoteAdded = "note_added";
inline constexpr std::string_view kSupportTicketEventReplySent = "reply_sent";

// One support ticket about one node of one workflow run (table workflow_support_tickets).
struct SupportTicketPO {
  std::string ID;  // given by the caller
  int64_t RequesterUserID = 0;
  std::string ClientRequestID;  // unique per requester
  std::string ProjectID;
  std::string WorkspaceID;
  std::string WorkflowID;
  std::string WorkflowRunID;
  std::string NodeRunID;
  std::string NodeID;
  std::string Subject;
  std::string UserMessage;
  SupportTicketStatus Status;
  std::optional<int64_t> AssigneeUserID;  // null when unassigned
  SocialPublisherJSONMap DiagnosticSnapshot;
  int32_t Version = 0;  // 0 is inserted as the column default 1
  std::optional<Time> LastAdminReplyAt;
  std::optional<Time> ResolvedAt;
  std::optional<Time> ClosedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "workflow_support_tickets"; }
  static const orm::Schema& OrmSchema();
};

// One event of a ticket's log (table workflow_support_ticket_events), numbered 1, 2, 3, ... per
// ticket.
struct SupportTicketEventPO {
  std::string ID;  // given by the caller
  std::string TicketID;
  int64_t Sequence = 0;
  int64_t ActorUserID = 0;
  SupportTicketActorType ActorType;
  SupportTicketEventType EventType;
  std::optional<SupportTicketStatus> FromStatus;
  std::optional<SupportTicketStatus> ToStatus;
  std::string Body;
  SocialPublisherJSONMap Metadata;
  std::optional<int64_t> NotificationID;  // the notification a reply sent
  std::optional<std::string> RequestKey;  // a reply's idempotency key, unique over all tickets
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "workflow_support_ticket_events"; }
  static const orm::Schema& OrmSchema();
};

// The filter of ListSupportTickets; empty fields filter nothing.
struct ListSupportTicketsOption {
  std::optional<int64_t> RequesterUserID;
  std::optional<SupportTicketStatus> Status;
  std::optional<int64_t> AssigneeUserID;
  bool Unassigned = false;
  std::string ProjectID;
  std::string Keyword;
  int Offset = 0;
  int Limit = 0;
};

// The host's sender of a reply's notification: (context, event id, requester user id, request
// key) -> notification id. Called while the ticket row (and the key) is locked, after the values
// were checked. The request key ('' for a reply without one) lets the host make the notification
// idempotent across a retry that follows a failed commit.
using SupportTicketNotificationSender =
    std::function<Result<int64_t>(const Context& ctx, const std::string& eventID,
                                  int64_t requesterUserID, const std::string& requestKey)>;

}  // namespace zelnor::database
