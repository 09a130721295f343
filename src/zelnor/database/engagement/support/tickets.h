// The support-ticket store on the main database: schema set-up, creation, reads, the list, a
// guarded update and an idempotent reply that notifies the requester through the host's sender.
//
// Every change is one transaction (a savepoint on a handle bound to a caller's transaction).
//
// Lock order: the ticket row, then (a reply with a request key, on PostgreSQL) the transaction
// advisory lock on a hash of the key; no account-deletion fence key and no row of another family.
// No writer takes a key lock before a ticket row or two ticket rows, so no two writers wait on
// each other in a circle. Creation inserts the ticket before its event. UpdateSupportTicket is a
// compare-and-set on version whose UPDATE holds the row lock until commit, so the MAX+1 numbering
// of its events cannot collide with another writer of the ticket; ReplyToSupportTicket takes the
// row lock first (FOR UPDATE on PostgreSQL) and holds it while the sender runs, so replies and
// updates of one ticket run one after another. The unique index on (ticket_id, sequence) refuses a
// duplicate number from any other writer. The store enforces no order of statuses and no rule on
// who may act.
//
// sweep replay: exempt EnsureSupportTicketTables, a schema set-up (no key, no stored row to replay;
// running it twice and at once is tested)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/engagement/support/records.h"

namespace zelnor::database {

// The PostgreSQL set-up script: one explicit transaction serialised by an advisory lock on
// hashtext('036_create_workflow_support_tickets'), both tables with every named constraint and
// their indexes, IF NOT EXISTS throughout.
extern const std::string_view supportTicketSchemaSQL;

// The error of a caller text (a ticket's texts and ids, an event's body or request key) that holds
// a NUL byte or is not valid UTF-8: "support ticket text must be valid UTF-8 without NUL bytes",
// compared by identity. Creation, update and reply refuse such text before any statement.
const Error& ErrSupportTicketInvalidText();

struct SupportTicketPage {
  std::vector<SupportTicketPO> Tickets;
  int64_t Total = 0;
};

struct SupportTicketReplyResult {
  SupportTicketPO Ticket;
  SupportTicketEventPO Event;
  bool Replayed = false;
};

// Creates or amends both tables. A missing handle or session: "support ticket database is nil".
// PostgreSQL: supportTicketSchemaSQL as one batch (its error returned as it is); the script
// commits on its own, so a handle bound to a transaction is refused (orm::ErrInvalidTransaction
// wrapped), nothing sent. Other dialects: the automatic migration of the two records.
Status EnsureSupportTicketTables(const Database* db);

// Inserts the ticket and its created event (sequence set to 1) in one transaction. A missing
// ticket or event, or a blank ticket id: "support ticket and created event are required", nothing
// sent; a text of either with a NUL byte or invalid UTF-8: ErrSupportTicketInvalidText(), nothing
// sent (as for the update's and the reply's texts). Failures: "create support ticket: %w", "create
// support ticket event: %w". The ticket's version 0 is stored, and written back, as 1.
Status CreateSupportTicket(const Database& db, const Context& ctx, SupportTicketPO* ticket,
                           SupportTicketEventPO* event);

// The ticket with that id (as given); none is no error. Failure: "get support ticket: %w".
Result<std::optional<SupportTicketPO>> GetSupportTicket(const Database& db, const Context& ctx,
                                                        std::string_view ticketID);

// The ticket of the user's client request; none is no error. Failure: "get support ticket by
// request: %w".
Result<std::optional<SupportTicketPO>> GetSupportTicketByUserRequest(
    const Database& db, const Context& ctx, int64_t userID, std::string_view clientRequestID);

// The page of tickets matching the filter (nullptr: none) and their count, newest update first.
// The keyword, trimmed and lower-cased, is bound as "%kw%" against the lower-cased id, subject,
// project id and node id; "%" and "_" in it act as wildcards. Offset and limit apply only above
// 0. Failures: "count support tickets: %w", "list support tickets: %w".
Result<SupportTicketPage> ListSupportTickets(const Database& db, const Context& ctx,
                                             const ListSupportTicketsOption* option);

// Every event of the ticket by sequence; an unknown ticket gives none. Failure: "list support
// ticket events: %w".
Result<std::vector<SupportTicketEventPO>> ListSupportTicketEvents(const Database& db,
                                                                  const Context& ctx,
                                                                  std::string_view ticketID);

// Writes status, assignee, the three times (nulls included) and updated_at of the ticket when
// its stored version equals ticket->Version, raises the version, and appends the events numbered
// from the ticket's highest sequence plus one, in one multi-row insert. On success the record's
// version is raised and its updated time set, and each event carries its sequence. A missing
// ticket, an empty id, a version below 1 or no events: "support ticket update and events are
// required", nothing sent. A stale version: ErrSupportTicketConflict; an unknown id:
// ErrSupportTicketNotFound; nothing written either way.
Status UpdateSupportTicket(const Database& db, const Context& ctx, SupportTicketPO* ticket,
                           std::vector<SupportTicketEventPO>* events);

// Replies to the ticket once per request key. A next status (or an event ToStatus, when set)
// outside the five statuses is ErrSupportTicketInvalidStatus, nothing sent. A blank key (empty or
// white space) is no idempotency key: no lookup, request_key stored NULL, every call a new reply.
// Otherwise, under the ticket's row lock and then the key's lock (so a second reply with the key,
// on any ticket, waits for the first to commit): a stored event with the same request key (over
// all tickets) is a replay when its ticket id, actor id, body and to_status equal the new call's
// (the target status: the event's ToStatus when set, else nextStatus); a replay returns the
// ticket, the stored event and Replayed without writing or calling the sender; any other stored
// event is ErrSupportTicketConflict, as is a unique violation of the key on insert. Then an
// expected version of 1 or more must equal the ticket's (ErrSupportTicketConflict before the
// sender), the sender is called with the key (its error comes back unchanged and nothing is
// written), the "reply_sent" event is appended (from the current status to nextStatus, with the
// notification id) and the ticket moves to nextStatus with its version raised,
// last_admin_reply_at and updated_at now, resolved_at set on entering "resolved" and cleared on
// leaving it, closed_at set on entering "closed". An empty ticket id, a missing event or request
// key, or no sender: "support ticket reply command is incomplete", nothing sent.
//
// The sender runs after the checks and before the writes: only a failed commit leaves a sent
// notification without an event; the request key passed to the sender lets the host de-duplicate
// the retry.
Result<SupportTicketReplyResult> ReplyToSupportTicket(
    const Database& db, const Context& ctx, std::string_view ticketID, int expectedVersion,
    const SupportTicketEventPO* event, const SupportTicketStatus& nextStatus,
    const SupportTicketNotificationSender& sender);

}  // namespace zelnor::database
