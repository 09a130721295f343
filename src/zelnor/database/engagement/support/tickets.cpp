/*
 * Stores support tickets with their numbered event logs and writes a ticket's change and the
 * events that record it in one transaction. Creation inserts the ticket and event 1; update and
 * reply raise the ticket's version, provided it is still the expected one, and append events after
 * the highest sequence. Writers check arguments and texts first and work on copies inside the
 * transaction, so a rollback does not show in the caller's records. EnsureSupportTicketTables has
 * to have run before, since the other functions expect the tables to exist.
 */
#include "zelnor/database/engagement/support/tickets.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Can be run again, because IF NOT EXISTS skips what is there; for the same reason an edited
// column or check does not reach a table that already exists. The advisory lock makes concurrent
// starters take turns, since two parallel CREATE TABLE IF NOT EXISTS can still collide in the
// catalog, and COMMIT releases it. Tickets come before events because the foreign key refers to
// them, and deleting a ticket deletes its events.
const std::string_view supportTicketSchemaSQL = R"sql(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('036_create_workflow_support_tickets'));
CREATE TABLE IF NOT EXISTS workflow_support_tickets (
  id VARCHAR(36) PRIMARY KEY,
  requester_user_id BIGINT NOT NULL,
  client_request_id VARCHAR(128) NOT NULL,
  project_id VARCHAR(128) NOT NULL,
  workspace_id VARCHAR(128) NOT NULL DEFAULT '',
  workflow_id VARCHAR(64) NOT NULL DEFAULT '',
  workflow_run_id VARCHAR(64) NOT NULL DEFAULT '',
  node_run_id VARCHAR(96) NOT NULL DEFAULT '',
  node_id VARCHAR(128) NOT NULL,
  subject VARCHAR(255) NOT NULL,
  user_message TEXT NOT NULL DEFAULT '',
  status VARCHAR(32) NOT NULL DEFAULT 'open',
  assignee_user_id BIGINT NULL,
  diagnostic_snapshot JSONB NOT NULL DEFAULT '{}'::jsonb,
  version INTEGER NOT NULL DEFAULT 1,
  last_admin_reply_at TIMESTAMPTZ NULL,
  resolved_at TIMESTAMPTZ NULL,
  closed_at TIMESTAMPTZ NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  CONSTRAINT workflow_support_tickets_status_check
    CHECK (status IN ('open', 'in_progress', 'waiting_for_user', 'resolved', 'closed')),
  CONSTRAINT workflow_support_tickets_user_request_unique
    UNIQUE (requester_user_id, client_request_id)
);
CREATE INDEX IF NOT EXISTS idx_support_tickets_requester_created
  ON workflow_support_tickets (requester_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_support_tickets_status_updated
  ON workflow_support_tickets (status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_support_tickets_assignee_user_id
  ON workflow_support_tickets (assignee_user_id);
CREATE INDEX IF NOT EXISTS idx_support_tickets_project_id ON workflow_support_tickets (project_id);
CREATE INDEX IF NOT EXISTS idx_support_tickets_workspace_id
  ON workflow_support_tickets (workspace_id);
CREATE INDEX IF NOT EXISTS idx_support_tickets_workflow_id ON workflow_support_tickets (workflow_id);
CREATE INDEX IF NOT EXISTS idx_support_tickets_workflow_run_id
  ON workflow_support_tickets (workflow_run_id);
CREATE INDEX IF NOT EXISTS idx_support_tickets_node_run_id ON workflow_support_tickets (node_run_id);
CREATE INDEX IF NOT EXISTS idx_support_tickets_node_id ON workflow_support_tickets (node_id);
CREATE TABLE IF NOT EXISTS workflow_support_ticket_events (
  id VARCHAR(36) PRIMARY KEY,
  ticket_id VARCHAR(36) NOT NULL,
  sequence BIGINT NOT NULL,
  actor_user_id BIGINT NOT NULL,
  actor_type VARCHAR(16) NOT NULL,
  event_type VARCHAR(32) NOT NULL,
  from_status VARCHAR(32) NULL,
  to_status VARCHAR(32) NULL,
  body TEXT NOT NULL DEFAULT '',
  metadata JSONB NOT NULL DEFAULT '{}'::jsonb,
  notification_id BIGINT NULL,
  request_key VARCHAR(255) NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  CONSTRAINT workflow_support_ticket_events_ticket_fk
    FOREIGN KEY (ticket_id) REFERENCES workflow_support_tickets (id) ON DELETE CASCADE,
  CONSTRAINT workflow_support_ticket_events_actor_check CHECK (actor_type IN ('user', 'admin')),
  CONSTRAINT workflow_support_ticket_events_type_check
    CHECK (event_type IN ('created', 'status_changed', 'assigned', 'note_added', 'reply_sent')),
  CONSTRAINT workflow_support_ticket_events_from_status_check
    CHECK (from_status IS NULL OR
           from_status IN ('open', 'in_progress', 'waiting_for_user', 'resolved', 'closed')),
  CONSTRAINT workflow_support_ticket_events_to_status_check
    CHECK (to_status IS NULL OR
           to_status IN ('open', 'in_progress', 'waiting_for_user', 'resolved', 'closed')),
  CONSTRAINT workflow_support_ticket_events_request_key_unique UNIQUE (request_key)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_support_ticket_events_ticket_sequence_unique
  ON workflow_support_ticket_events (ticket_id, sequence);
CREATE INDEX IF NOT EXISTS idx_support_ticket_events_ticket_sequence
  ON workflow_support_ticket_events (ticket_id, sequence);
CREATE INDEX IF NOT EXISTS idx_support_ticket_events_event_type
  ON workflow_support_ticket_events (event_type);
COMMIT;)sql";

// Built on the first call and never destroyed, so the reference stays valid during shutdown and
// does not depend on the order of static initialisation.
const Error& ErrSupportTicketInvalidText() {
  static const Error& err =
      *new Error(Error::New("support ticket text must be valid UTF-8 without NUL bytes"));
  return err;
}

namespace {

// Refuses a caller text that PostgreSQL would refuse (invalid UTF-8) or cut (a NUL byte), before
// any statement is sent.
bool supportTicketTextUsable(std::string_view text) { return StorableText(text); }

// Stops at the first text that cannot be stored; the error does not tell which one it was.
Status checkSupportTicketTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!supportTicketTextUsable(text)) return ErrSupportTicketInvalidText();
  }
  return Ok();
}

Status checkSupportTicketEventTexts(const SupportTicketEventPO& e) {
  // value_or returns temporary strings that live until this whole expression is done, so the views
  // in the list are valid for the check but must not be kept after it. An unset optional is
  // checked as an empty text.
  return checkSupportTicketTexts({e.ID, e.TicketID, e.ActorType, e.EventType,
                                  e.FromStatus.value_or(""), e.ToStatus.value_or(""), e.Body,
                                  e.RequestKey.value_or("")});
}

// MAX over no rows is NULL; COALESCE makes it 0, so numbering can start at 1.
constexpr std::string_view kSupportTicketMaxSequenceSQL =
    "SELECT COALESCE(MAX(sequence), 0) FROM workflow_support_ticket_events WHERE ticket_id = ?";

// The highest event sequence of the ticket (0 without events).
Result<int64_t> supportTicketMaxSequence(const orm::Session& tx, const Context& ctx,
                                         const std::string& ticketID) {
  // Good for numbering only while the caller's transaction holds the ticket row. Otherwise two
  // writers could both read 4 and both try to insert 5.
  int64_t max = 0;
  Result<bool> found = tx.ScanRow(ctx, &max, kSupportTicketMaxSequenceSQL, ticketID);
  if (!found) return Fail(found.error());
  return max;
}

// A stored reply with the same request key repeats the new one when it names the same ticket,
// actor, body and target status. The store writes the call's target there: the event's ToStatus
// when set, else the next status.
bool supportTicketReplyRepeats(const SupportTicketEventPO& stored, const std::string& ticketID,
                               const SupportTicketEventPO& event, const std::string& target) {
  // The event id, actor type and time are not compared, so a retry that makes a fresh event id
  // still counts as the same reply. A stored NULL status equals no target.
  return stored.TicketID == ticketID && stored.ActorUserID == event.ActorUserID &&
         stored.Body == event.Body && stored.ToStatus == std::optional<std::string>(target);
}

// An exact comparison, so another letter case or a blank text is unknown. The reply uses it before
// its transaction starts.
bool supportTicketStatusKnown(std::string_view status) {
  return status == kSupportTicketStatusOpen || status == kSupportTicketStatusInProgress ||
         status == kSupportTicketStatusWaitingForUser || status == kSupportTicketStatusResolved ||
         status == kSupportTicketStatusClosed;
}

// Replies with one request key, on any ticket, run one after another from here to commit.
Status lockSupportTicketReplyKey(const orm::Session& tx, const Context& ctx,
                                 const std::string& key) {
  // Other dialects take no lock here; there the unique index on the request key is what refuses a
  // second insert.
  if (tx.Dialect() != orm::kPostgres) return Ok();
  // Covers the stretch between lookup and insert, when a new key has no row that could be locked;
  // the lock ends with the transaction. The prefix keeps reply keys apart from other texts hashed
  // for advisory locks, and two keys with the same hash merely wait for each other.
  Result<int64_t> r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))",
                              "support_ticket_reply_key:" + key);
  if (!r) return Fail(Errorf("lock support ticket reply request: %w", r.error()));
  return Ok();
}

// Has to equal the constraint's name in the set-up script: the reply searches the error text for
// it to tell a taken key from other unique violations.
constexpr std::string_view kSupportTicketRequestKeyConstraint =
    "workflow_support_ticket_events_request_key_unique";

}  // namespace

Status EnsureSupportTicketTables(const Database* db) {
  if (db == nullptr || !db->DB.IsOpen()) return Errorf("support ticket database is nil");
  const Context ctx = Context::Background();
  if (db->DB.Dialect() == orm::kPostgres) {
    // The script's COMMIT would end the caller's open transaction and make its earlier writes
    // permanent, so the call is refused before anything is sent.
    if (db->DB.InTransaction()) {
      return Errorf(
          "support ticket table set-up commits on its own and cannot run inside a transaction: %w",
          orm::ErrInvalidTransaction);
    }
    return db->DB.ExecScript(ctx, supportTicketSchemaSQL);
  }
  return db->DB.AutoMigrate<SupportTicketPO, SupportTicketEventPO>(ctx);
}

// Afterwards both rows exist or neither does, and the caller's records are replaced only on
// success, with whatever the inserts set on them. The event's TicketID is taken as given and must
// name this ticket; on PostgreSQL the foreign key refuses an id that no ticket has. A second
// ticket with the same requester and client request id fails on the unique constraint, and that
// error comes back wrapped.
Status CreateSupportTicket(const Database& db, const Context& ctx, SupportTicketPO* ticket,
                           SupportTicketEventPO* event) {
  // Trimming serves this test alone: an ID of blanks is refused, while one with blanks around it
  // is stored as given.
  if (ticket == nullptr || TrimSpace(std::string_view(ticket->ID)).empty() || event == nullptr) {
    return Errorf("support ticket and created event are required");
  }
  ZELNOR_RETURN_IF_ERROR(checkSupportTicketTexts(
      {ticket->ID, ticket->ClientRequestID, ticket->ProjectID, ticket->WorkspaceID,
       ticket->WorkflowID, ticket->WorkflowRunID, ticket->NodeRunID, ticket->NodeID,
       ticket->Subject, ticket->UserMessage, ticket->Status}));
  ZELNOR_RETURN_IF_ERROR(checkSupportTicketEventTexts(*event));
  SupportTicketPO stored = *ticket;
  SupportTicketEventPO created = *event;
  // Overrides a number set by the caller. The ticket is inserted in this same transaction, so its
  // first event needs no lookup of the highest sequence.
  created.Sequence = 1;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The ticket goes in first because the event's foreign key is checked against it when the
    // event is inserted.
    if (Status s = tx.Create(ctx, &stored); !s) {
      return Fail(Errorf("create support ticket: %w", s.error()));
    }
    if (Status s = tx.Create(ctx, &created); !s) {
      return Fail(Errorf("create support ticket event: %w", s.error()));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  *ticket = std::move(stored);
  *event = std::move(created);
  return Ok();
}

Result<std::optional<SupportTicketPO>> GetSupportTicket(const Database& db, const Context& ctx,
                                                        std::string_view ticketID) {
  // A ticket that is not there comes back as an empty optional and not as an error. The id is
  // matched as given, without trimming.
  Result<std::optional<SupportTicketPO>> row =
      db.DB.Model<SupportTicketPO>().Where("id = ?", ticketID).FirstOrNone(ctx);
  if (!row) return Fail(Errorf("get support ticket: %w", row.error()));
  return row;
}

Result<std::optional<SupportTicketPO>> GetSupportTicketByUserRequest(
    const Database& db, const Context& ctx, int64_t userID, std::string_view clientRequestID) {
  // The pair is unique in the table, so at most one ticket matches and no order is needed. An
  // empty optional means that this request has not made a ticket.
  Result<std::optional<SupportTicketPO>> row =
      db.DB.Model<SupportTicketPO>()
          .Where("requester_user_id = ? AND client_request_id = ?", userID, clientRequestID)
          .FirstOrNone(ctx);
  if (!row) return Fail(Errorf("get support ticket by request: %w", row.error()));
  return row;
}

// Builds one query from the filters that are set, counts it, then pages it. With 45 matches,
// Offset 40 and Limit 20 give 5 tickets and a Total of 45.
Result<SupportTicketPage> ListSupportTickets(const Database& db, const Context& ctx,
                                             const ListSupportTicketsOption* option) {
  const ListSupportTicketsOption none;
  // A null option falls back to the defaults, which set no filter and no paging.
  const ListSupportTicketsOption& opt = option != nullptr ? *option : none;
  orm::Query<SupportTicketPO> q = db.DB.Model<SupportTicketPO>();
  if (opt.RequesterUserID) q.Where("requester_user_id = ?", *opt.RequesterUserID);
  if (opt.Status) q.Where("status = ?", *opt.Status);
  if (opt.AssigneeUserID) q.Where("assignee_user_id = ?", *opt.AssigneeUserID);
  if (opt.Unassigned) q.Where("assignee_user_id IS NULL");
  const std::string_view project = TrimSpace(std::string_view(opt.ProjectID));
  if (!project.empty()) q.Where("project_id = ?", project);
  // Both sides of the match are lower-cased and blanks around the keyword are dropped, so "
  // Node-T1 " becomes %node-t1% and is found anywhere in the four columns.
  const std::string keyword = ToLower(TrimSpace(std::string_view(opt.Keyword)));
  if (!keyword.empty()) {
    const std::string pattern = "%" + keyword + "%";
    q.Where(
        "LOWER(id) LIKE ? OR LOWER(subject) LIKE ? OR LOWER(project_id) LIKE ? OR "
        "LOWER(node_id) LIKE ?",
        pattern, pattern, pattern, pattern);
  }
  // Counted before order, offset and limit are added, so that the total covers the matches and not
  // one page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(Errorf("count support tickets: %w", total.error()));
  // The id settles ties between equal times. Without it, rows with the same times could change
  // places between two queries and show up on two pages or on none.
  q.Order("updated_at DESC").Order("created_at DESC").Order("id DESC");
  if (opt.Offset > 0) q.Offset(opt.Offset);
  // Zero or less means no limit, so the default option returns every match.
  if (opt.Limit > 0) q.Limit(opt.Limit);
  Result<std::vector<SupportTicketPO>> tickets = q.All(ctx);
  if (!tickets) return Fail(Errorf("list support tickets: %w", tickets.error()));
  SupportTicketPage page;
  page.Tickets = std::move(*tickets);
  page.Total = *total;
  return page;
}

Result<std::vector<SupportTicketEventPO>> ListSupportTicketEvents(const Database& db,
                                                                  const Context& ctx,
                                                                  std::string_view ticketID) {
  // Sequence is unique within a ticket, so this is the exact order of the log. An unknown ticket
  // gives an empty list and no error.
  Result<std::vector<SupportTicketEventPO>> events = db.DB.Model<SupportTicketEventPO>()
                                                         .Where("ticket_id = ?", ticketID)
                                                         .Order("sequence ASC")
                                                         .All(ctx);
  if (!events) return Fail(Errorf("list support ticket events: %w", events.error()));
  return events;
}

// Writes status, assignee and the reply, resolved and closed times, then appends the events. Other
// fields, such as Subject, are not written even when the caller changed them. The caller passes
// the version it read, and events that already carry this ticket's id, because their numbers are
// worked out from ticket->ID. After a failure both arguments are as they were.
Status UpdateSupportTicket(const Database& db, const Context& ctx, SupportTicketPO* ticket,
                           std::vector<SupportTicketEventPO>* events) {
  // An empty event list is refused, so no update goes without an entry in the log. Version 0 is
  // the record's starting value and not one read from a row.
  if (ticket == nullptr || ticket->ID.empty() || ticket->Version < 1 || events == nullptr ||
      events->empty()) {
    return Errorf("support ticket update and events are required");
  }
  ZELNOR_RETURN_IF_ERROR(checkSupportTicketTexts({ticket->ID, ticket->Status}));
  for (const SupportTicketEventPO& e : *events) {
    ZELNOR_RETURN_IF_ERROR(checkSupportTicketEventTexts(e));
  }
  // Read once, so the row and the caller's ticket get the same time.
  const Time now = db.DB.Now().UTC();
  Result<std::vector<SupportTicketEventPO>> done =
      db.DB.Transaction<std::vector<SupportTicketEventPO>>(
          ctx, [&](orm::Session& tx) -> Result<std::vector<SupportTicketEventPO>> {
            // A copy, because numbering and inserting change the events and a rollback must not
            // show in the caller's list.
            std::vector<SupportTicketEventPO> appended = *events;
            // Of two writers that both read version 3, the first sets 4 and the second then
            // matches no row. The assignee and the times are written even when unset, which is how
            // a caller clears them.
            Result<int64_t> changed =
                tx.Model<SupportTicketPO>()
                    .Where("id = ? AND version = ?", ticket->ID, ticket->Version)
                    .UpdateColumns(ctx, orm::ColumnMap{
                                            {"status", ticket->Status},
                                            {"assignee_user_id", ticket->AssigneeUserID},
                                            {"version", ticket->Version + 1},
                                            {"last_admin_reply_at", ticket->LastAdminReplyAt},
                                            {"resolved_at", ticket->ResolvedAt},
                                            {"closed_at", ticket->ClosedAt},
                                            {"updated_at", now},
                                        });
            if (!changed) return Fail(Errorf("update support ticket: %w", changed.error()));
            // No match has two causes, and a count by id alone tells them apart: a ticket that
            // exists has another version, otherwise there is no such ticket.
            if (*changed != 1) {
              Result<int64_t> exists =
                  tx.Model<SupportTicketPO>().Where("id = ?", ticket->ID).Count(ctx);
              if (!exists) {
                return Fail(Errorf("check support ticket update conflict: %w", exists.error()));
              }
              return Fail(*exists > 0 ? ErrSupportTicketConflict : ErrSupportTicketNotFound);
            }
            // Has to follow the UPDATE, whose row lock keeps other writers of this ticket from
            // appending between this read and the insert.
            Result<int64_t> max = supportTicketMaxSequence(tx, ctx, ticket->ID);
            if (!max) return Fail(Errorf("read support ticket event sequence: %w", max.error()));
            for (size_t i = 0; i < appended.size(); ++i) {
              // With a highest sequence of 4, two events get 5 and 6, in the order the caller
              // listed them.
              appended[i].Sequence = *max + static_cast<int64_t>(i) + 1;
            }
            // The batch size is the length of the list, so the events go in as one batch; the
            // check at the top keeps it from being 0.
            Result<int64_t> inserted =
                tx.Model<SupportTicketEventPO>().CreateInBatches(ctx, &appended, appended.size());
            if (!inserted)
              return Fail(Errorf("append support ticket events: %w", inserted.error()));
            return appended;
          });
  if (!done) return Fail(done.error());
  // Reached only after the commit. The caller's ticket then holds the stored version and can be
  // used for a further update without reading it again.
  ticket->Version += 1;
  ticket->UpdatedAt = now;
  *events = std::move(*done);
  return Ok();
}

// Locks the ticket, looks for an earlier reply under the key, tests the version, sends the
// notification, appends the event and updates the ticket, in that order, so a refusal by one of
// the first three steps sends nothing. The result's last field is true when an earlier reply was
// found; nothing is sent or written then. The passed event supplies id, actor, body and metadata,
// while ticket, type, number, time and notification id are set here.
Result<SupportTicketReplyResult> ReplyToSupportTicket(
    const Database& db, const Context& ctx, std::string_view ticketID, int expectedVersion,
    const SupportTicketEventPO* event, const SupportTicketStatus& nextStatus,
    const SupportTicketNotificationSender& sender) {
  // A reply without a key has to pass a blank one; an unset RequestKey is refused.
  if (ticketID.empty() || event == nullptr || !event->RequestKey.has_value() || !sender) {
    return Fail(Errorf("support ticket reply command is incomplete"));
  }
  // Tested before the transaction, so an unknown status is refused here and not by the CHECK
  // constraint after the notification has gone out.
  if (!supportTicketStatusKnown(nextStatus) ||
      (event->ToStatus.has_value() && !supportTicketStatusKnown(*event->ToStatus))) {
    return Fail(ErrSupportTicketInvalidStatus);
  }
  ZELNOR_RETURN_IF_ERROR(checkSupportTicketTexts({ticketID}));
  ZELNOR_RETURN_IF_ERROR(checkSupportTicketEventTexts(*event));
  // A blank key is no idempotency key: no lookup, stored as NULL, every call a new reply.
  const bool keyed = !TrimSpace(std::string_view(*event->RequestKey)).empty();
  // Only the blank test trims. The key itself is used as given, so k1 with a trailing space is
  // another key than k1.
  const std::string key = keyed ? *event->RequestKey : std::string();
  const std::string target = event->ToStatus.value_or(nextStatus);
  const std::string id(ticketID);
  return db.DB.Transaction<SupportTicketReplyResult>(
      ctx, [&](orm::Session& tx) -> Result<SupportTicketReplyResult> {
        // Each reply locks its ticket first and the key second. Two replies that share a key on
        // different tickets therefore wait in one direction only, where the opposite order in one
        // of them could deadlock.
        orm::Query<SupportTicketPO> lock = tx.Model<SupportTicketPO>().Where("id = ?", id);
        if (tx.Dialect() == orm::kPostgres) lock.ForUpdate();
        Result<std::optional<SupportTicketPO>> locked = lock.FirstOrNone(ctx);
        if (!locked) return Fail(Errorf("lock support ticket for reply: %w", locked.error()));
        if (!*locked) return Fail(ErrSupportTicketNotFound);
        SupportTicketPO ticket = std::move(**locked);

        if (keyed) {
          if (Status s = lockSupportTicketReplyKey(tx, ctx, key); !s) return Fail(s.error());
          // Has to come before the version test, because the first reply raised the version
          // itself: sent with expected version 3 it left 4, and its retry, still saying 3, must
          // get the stored reply and not a conflict.
          Result<std::optional<SupportTicketEventPO>> stored =
              tx.Model<SupportTicketEventPO>().Where("request_key = ?", key).FirstOrNone(ctx);
          if (!stored) {
            return Fail(Errorf("lookup support ticket reply request: %w", stored.error()));
          }
          if (*stored) {
            if (!supportTicketReplyRepeats(**stored, id, *event, target)) {
              return Fail(ErrSupportTicketConflict);
            }
            // The ticket is the row as it stands now, which may have moved on since that reply;
            // the event is the one stored then.
            return SupportTicketReplyResult{std::move(ticket), std::move(**stored), true};
          }
        }

        // An expected version below 1 switches the test off, and the reply applies to whatever
        // version was read.
        if (expectedVersion >= 1 && expectedVersion != ticket.Version)
          return Fail(ErrSupportTicketConflict);

        // The last step before the writes: a sender's error is passed on unwrapped and ends the
        // transaction with nothing written. The requester comes from the stored ticket, not from
        // the caller.
        Result<int64_t> notification = sender(ctx, event->ID, ticket.RequesterUserID, key);
        if (!notification) return Fail(notification.error());

        const Time now = tx.Now().UTC();
        SupportTicketEventPO reply = *event;
        reply.NotificationID = *notification;
        reply.TicketID = id;
        reply.EventType = std::string(kSupportTicketEventReplySent);
        Result<int64_t> max = supportTicketMaxSequence(tx, ctx, id);
        if (!max) return Fail(Errorf("read support ticket reply event sequence: %w", max.error()));
        reply.Sequence = *max + 1;
        // Taken while ticket still holds the status that the reply found; it is overwritten
        // further down.
        reply.FromStatus = ticket.Status;
        reply.ToStatus = nextStatus;
        // PostgreSQL's unique constraint lets many NULLs stand but only one empty string, so a
        // second reply without a key would fail if the blank text were stored.
        if (!keyed) reply.RequestKey.reset();
        reply.CreatedAt = now;
        if (Status s = tx.Create(ctx, &reply); !s) {
          // Only the request-key constraint means a reused key. Another unique violation, such as
          // a repeated event id, is reported as a failed append.
          if (orm::IsUniqueViolation(s.error()) &&
              s.error().Text().find(kSupportTicketRequestKeyConstraint) != std::string::npos) {
            return Fail(ErrSupportTicketConflict);
          }
          return Fail(Errorf("append support ticket reply event: %w", s.error()));
        }

        orm::ColumnMap columns{
            {"status", nextStatus},
            {"version", ticket.Version + 1},
            {"last_admin_reply_at", now},
            {"updated_at", now},
        };
        // These copies follow the column changes below, so the returned ticket matches the row
        // without another read.
        std::optional<Time> resolvedAt = ticket.ResolvedAt;
        std::optional<Time> closedAt = ticket.ClosedAt;
        // A reply to resolved stamps the time anew, even if the ticket was resolved already, and
        // one that leaves resolved clears it: resolved and then in_progress ends with NULL.
        // Between two other statuses the column is not touched.
        if (nextStatus == kSupportTicketStatusResolved) {
          resolvedAt = now;
          columns.Set("resolved_at", now);
        } else if (ticket.Status == kSupportTicketStatusResolved) {
          resolvedAt.reset();
          columns.Set("resolved_at", orm::Arg());
        }
        if (nextStatus == kSupportTicketStatusClosed) {
          closedAt = now;
          columns.Set("closed_at", now);
        }
        // On PostgreSQL the row lock already holds the version still; on other dialects this guard
        // catches a writer that came in after the read.
        Result<int64_t> changed = tx.Model<SupportTicketPO>()
                                      .Where("id = ? AND version = ?", id, ticket.Version)
                                      .UpdateColumns(ctx, columns);
        if (!changed) return Fail(Errorf("update support ticket after reply: %w", changed.error()));
        // The error rolls back the event inserted above, so the log keeps no entry for a reply
        // that did not change the ticket.
        if (*changed != 1) return Fail(ErrSupportTicketConflict);

        ticket.Status = nextStatus;
        ticket.Version += 1;
        ticket.LastAdminReplyAt = now;
        ticket.UpdatedAt = now;
        ticket.ResolvedAt = resolvedAt;
        ticket.ClosedAt = closedAt;
        return SupportTicketReplyResult{std::move(ticket), std::move(reply), false};
      });
}

}  // namespace zelnor::database
