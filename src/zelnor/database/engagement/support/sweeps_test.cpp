// The support-ticket store in the store sweeps: every multi-statement write faulted at each
// statement (tests/support's atomicity sweep), and the reply replayed under its request key with
// real-clock times and sixteen callers at once (the replay sweep); the replies and guarded
// updates of two tickets against each other (the lock-order sweep); caller text and padded ids
// (the text sweep).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/engagement/support/tickets.h"
#include "zelnor/database/errors.h"

namespace zelnor::database::support_sweeps {
namespace {

// Derives its texts from the id, so two tickets of requester 42 do not collide on the unique pair
// of requester and client request: t1 gets req-t1, t2 gets req-t2. Version stays 0, which the
// insert stores as 1.
SupportTicketPO SweepTicket(const std::string& id) {
  SupportTicketPO t;
  t.ID = id;
  t.RequesterUserID = 42;
  t.ClientRequestID = "req-" + id;
  t.ProjectID = "proj-" + id;
  t.NodeID = "node-" + id;
  t.Subject = "Subject of " + id;
  t.Status = "open";
  return t;
}

// Sequence stays 0 because the store numbers events itself: 1 at creation, the highest plus one
// later. Actor 42 is the requester that SweepTicket sets.
SupportTicketEventPO SweepEvent(const std::string& id, const std::string& ticket,
                                const std::string& type) {
  SupportTicketEventPO e;
  e.ID = id;
  e.TicketID = ticket;
  e.ActorUserID = 42;
  e.ActorType = "user";
  e.EventType = type;
  return e;
}

// TicketID is left empty because ReplyToSupportTicket fills it from its own ticket argument. The
// key stays optional since the store refuses an unset key but takes a blank one as a reply without
// a key.
SupportTicketEventPO SweepReply(const std::string& id, std::optional<std::string> key,
                                const std::string& body, const std::string& to) {
  SupportTicketEventPO e = SweepEvent(id, "", "reply_sent");
  e.ActorUserID = 7;
  e.ActorType = "admin";
  e.Body = body;
  e.RequestKey = std::move(key);
  e.ToStatus = to;
  return e;
}

// Always succeeds and keeps no state, so it cannot show how often it was called; ReplaySweep uses
// a counting sender of its own for that.
SupportTicketNotificationSender SweepSender() {
  return [](const Context&, const std::string&, int64_t, const std::string&) -> Result<int64_t> {
    return int64_t{77};
  };
}

// Fixture with the store's tables set up on a PostgreSQL session. Plain calls go through db, while
// callbacks that are handed a session wrap that one as Database(s, false), so their statements run
// on the session the sweep chose.
class SupportSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // tested here, or the set-up would go on without a usable session.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    Status st = EnsureSupportTicketTables(&db);
    ZELNOR_ASSERT_OK(st);
    // Drops the set-up's own statements from the record that TextSweep is given later.
    statements_.Clear();
  }
  // Ticket id with its created event on the fixture's session.
  Status SeedTicket(const Context& ctx, const std::string& id) {
    // For t1 this leaves the ticket at version 1 and the event ev-t1 at sequence 1; the versions
    // written out in the tests build on that.
    SupportTicketPO t = SweepTicket(id);
    SupportTicketEventPO e = SweepEvent("ev-" + id, id, "created");
    return CreateSupportTicket(db, ctx, &t, &e);
  }

  Database db;
  const Context ctx_ = Context::Background();
  const std::vector<std::string> tables_ = {"workflow_support_tickets",
                                            "workflow_support_ticket_events"};
};

// The records are built inside each run callback because the create and update calls write back
// through their pointers, so a repeated run has to start from fresh ones.
TEST_F(SupportSweepsTest, AtomicitySweep) {
  // The PostgreSQL set-up is one script sent as one batch (its own BEGIN ... COMMIT), so it has
  // no statement boundary to fault inside; the other writes are one transaction each.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateSupportTicket",
          .tables = tables_,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // This row has no setup: a ticket t1 already stored would make the insert fail on its
            // primary key.
            SupportTicketPO t = SweepTicket("t1");
            SupportTicketEventPO e = SweepEvent("ev-t1", "t1", "created");
            return CreateSupportTicket(Database(s, false), ctx, &t, &e);
          },
      },
      {
          .operation = "UpdateSupportTicket",
          .tables = tables_,
          .setup = [&](const Context& ctx) { return SeedTicket(ctx, "t1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            SupportTicketPO t = SweepTicket("t1");
            // Matches the seeded row. The update refuses a version below 1 and reports a conflict
            // for one that differs from the stored version.
            t.Version = 1;
            t.Status = "in_progress";
            t.AssigneeUserID = 7;
            // Two events take the numbering past its first step: after ev-t1 at 1 they get 2 and
            // 3.
            std::vector<SupportTicketEventPO> events = {
                SweepEvent("ev-assign", "t1", "assigned"),
                SweepEvent("ev-status", "t1", "status_changed")};
            return UpdateSupportTicket(Database(s, false), ctx, &t, &events);
          },
      },
      {
          .operation = "ReplyToSupportTicket",
          .tables = tables_,
          .setup = [&](const Context& ctx) { return SeedTicket(ctx, "t1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The key adds the key lock and the replay lookup to the statements that can be
            // faulted, expected version 1 passes the version test, and resolved reaches the branch
            // that stamps resolved_at.
            SupportTicketEventPO e = SweepReply("rep-1", "key-1", "hello", "resolved");
            return testsupport::SweepStatus(ReplyToSupportTicket(Database(s, false), ctx, "t1", 1,
                                                                 &e, "resolved", SweepSender()));
          },
      },
      {
          .operation = "ReplyToSupportTicket (no request key)",
          .tables = tables_,
          .setup = [&](const Context& ctx) { return SeedTicket(ctx, "t1"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The blank key leaves out the key lock and the lookup, expected version 0 switches
            // the version test off, and closed reaches the branch that stamps closed_at.
            SupportTicketEventPO e = SweepReply("rep-1", "", "hello", "closed");
            return testsupport::SweepStatus(ReplyToSupportTicket(Database(s, false), ctx, "t1", 0,
                                                                 &e, "closed", SweepSender()));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("engagement/support", rows);
}

// Expected version 0 is passed in each call, so a replay is judged by its key and payload and not
// by a version that the first reply has already raised.
TEST_F(SupportSweepsTest, ReplaySweep) {
  // The sender's calls per request key: a replay never sends again.
  std::mutex mu;
  // Written under mu because callers run at once; the loop at the end reads it after the sweep has
  // returned.
  std::map<std::string, int> sends;
  // Both rows use the same keys (the tables are emptied between them): the event id, which
  // names the row, tells their sends apart.
  SupportTicketNotificationSender sender = [&](const Context&, const std::string& eventID, int64_t,
                                               const std::string& key) -> Result<int64_t> {
    std::lock_guard<std::mutex> lock(mu);
    // The first send for an event id and key returns 101 and a second would return 102, so a
    // repeated send would also change the notification id.
    return int64_t{100 + ++sends[eventID + " " + key]};
  };
  // A different payload is another body under the key: the replay compares ticket, actor, body
  // and target status. toStatus: the event's ToStatus as the caller passes it (none: the target
  // is the next status).
  auto reply = [&](std::optional<std::string> toStatus) {
    // toStatus is captured by copy because the returned lambda outlives this call; what it takes
    // by reference are locals of the test, which outlive the sweep.
    return [&, toStatus](const Context& ctx, const orm::Session& s,
                         const testsupport::ReplayCall& c) -> Status {
      SupportTicketEventPO e = SweepReply(
          (toStatus ? "rep-to-" : "rep-next-") + c.key, c.key,
          c.variant == testsupport::kReplayDifferent ? "hello!" : "hello", "waiting_for_user");
      // SweepReply has set ToStatus, so it is overwritten here to let the second row reach the
      // store with the target only in the next status.
      e.ToStatus = toStatus;
      // The store replaces this time with its own when it writes and leaves it out of the replay
      // comparison, so calls made at different times still count as repeats.
      e.CreatedAt = c.at;
      return testsupport::SweepStatus(
          ReplyToSupportTicket(Database(s, false), ctx, "t1", 0, &e, "waiting_for_user", sender));
    };
  };
  // Counts in the table itself, past the store, so a second stored event shows even if the calls
  // returned the first one.
  auto count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
    int64_t n = 0;
    ZELNOR_RETURN_IF_ERROR(db_.ScanRow(
        ctx, &n, "SELECT count(*) FROM workflow_support_ticket_events WHERE request_key = ?", key));
    return n;
  };
  auto conflict = [](const Error& e) { return e.Is(ErrSupportTicketConflict); };
  const std::vector<testsupport::ReplayRow> rows = {
      {
          .operation = "ReplyToSupportTicket",
          .tables = tables_,
          .setup = [&](const Context& ctx) { return SeedTicket(ctx, "t1"); },
          .call = reply("waiting_for_user"),
          .conflict = conflict,
          .count = count,
      },
      {
          .operation = "ReplyToSupportTicket (the target only in the next status)",
          .tables = tables_,
          .setup = [&](const Context& ctx) { return SeedTicket(ctx, "t1"); },
          .call = reply(std::nullopt),
          .conflict = conflict,
          .count = count,
      },
  };
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("engagement/support", rows);
  // One send per event id and key, even with callers at once: the later ones wait for the lock,
  // then find the stored reply before they reach the sender.
  for (const auto& [key, n] : sends) EXPECT_EQ(n, 1) << "sent " << n << " times under " << key;
  // Without this the loop above would pass on an empty map, when no call had reached the sender.
  EXPECT_FALSE(sends.empty());
}

// Mixes replies and updates on two tickets, then makes two replies under one key meet. Conflicts
// are expected answers here; another error or a gap in an event log is not.
TEST_F(SupportSweepsTest, LockOrderSweep) {
  ZELNOR_ASSERT_OK(SeedTicket(ctx_, "t1"));
  ZELNOR_ASSERT_OK(SeedTicket(ctx_, "t2"));
  // Replies and updates share this counter, which gives each event a new id and keeps the inserts
  // from failing on the primary key.
  std::atomic<int> made{0};
  // A reply to one of the two tickets under one of three keys (a key taken on the other ticket
  // is a conflict), or without a key.
  auto reply = [&](const Context& ctx, const orm::Session& s, const std::string& ticket,
                   std::optional<std::string> key) -> Status {
    const std::string id = "rep-" + std::to_string(++made);
    // An absent key is passed as a blank one, since the store refuses a reply whose RequestKey is
    // unset.
    SupportTicketEventPO e = SweepReply(id, key.has_value() ? *key : "", "hello", "in_progress");
    return testsupport::SweepStatus(
        ReplyToSupportTicket(Database(s, false), ctx, ticket, 0, &e, "in_progress", SweepSender()));
  };
  auto update = [&](const Context& ctx, const orm::Session& s,
                    const std::string& ticket) -> Status {
    // Read first to carry the current version into the guarded update. If another writer commits
    // between the two calls, the update matches no row and returns the conflict that the group
    // tolerates.
    Result<std::optional<SupportTicketPO>> read = GetSupportTicket(Database(s, false), ctx, ticket);
    if (!read) return Fail(read.error());
    if (!read->has_value()) return ErrSupportTicketNotFound;
    // Sent back as read, so the update keeps the status and times that earlier replies wrote
    // instead of resetting them.
    SupportTicketPO t = **read;
    std::vector<SupportTicketEventPO> events = {
        SweepEvent("upd-" + std::to_string(++made), ticket, "note_added")};
    return UpdateSupportTicket(Database(s, false), ctx, &t, &events);
  };
  auto ticketOf = [](std::mt19937_64& rng) { return std::string(rng() % 2 == 0 ? "t1" : "t2"); };
  testsupport::LockOrderGroup group;
  group.name = "engagement/support";
  group.ops = {
      {.name = "ReplyToSupportTicket",
       .weight = 3,
       .run = [&](int, std::mt19937_64& rng) -> Status {
         // The counter grows with each reply and update, so the remainder gives key-0 to key-6:
         // after 9 events it is key-2. A key that comes round again is a replay on the same ticket
         // and a conflict on the other.
         return reply(ctx_, db_, ticketOf(rng), "key-" + std::to_string(made.load() % 7));
       }},
      {.name = "ReplyToSupportTicket (no request key)",
       .run = [&](int, std::mt19937_64& rng) -> Status {
         return reply(ctx_, db_, ticketOf(rng), std::nullopt);
       }},
      {.name = "UpdateSupportTicket",
       .weight = 2,
       .run = [&](int, std::mt19937_64& rng) -> Status {
         return update(ctx_, db_, ticketOf(rng));
       }},
  };
  // Conflicts have two sources here: a key already taken on the other ticket, and an update whose
  // version went stale after its read.
  group.tolerated = [](const Error& e) { return e.Is(ErrSupportTicketConflict); };
  // The highest sequence of a ticket must equal its number of events: 1, 2, 3 gives 3 and 3, while
  // 1, 2, 4 gives 4 and 3 and is reported. A duplicate could hide a gap, as in 1, 1, 3, but the
  // unique index rules duplicates out.
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    std::vector<int64_t> gaps;
    Status st =
        db_.Scan(ctx, &gaps,
                 "SELECT count(*) FROM (SELECT ticket_id, max(sequence) AS m, count(*) AS "
                 "n FROM workflow_support_ticket_events GROUP BY ticket_id) x WHERE m <> n");
    if (!st) problems.push_back(st.error().Text());
    // A count without grouping gives one row, so an empty result means that the scan failed and is
    // reported too.
    if (gaps.empty() || gaps[0] != 0) problems.push_back("an event sequence has a gap");
    return problems;
  };
  // Two replies under one key on the two tickets: each locks its ticket, then the key.
  auto firstLock = [](std::string_view sql) {
    // The reply's ticket lock is the store's statement with FOR UPDATE, so this marks the point
    // where the ticket is locked and the key is not yet.
    return sql.find("FOR UPDATE") != std::string_view::npos;
  };
  group.forced = {
      {.a = {"reply t1 key-x", firstLock,
             [&](const Context& ctx, const orm::Session& s) {
               Status st = reply(ctx, s, "t1", "key-x");
               // Either side may come second to key-x and find it stored on the other ticket, so a
               // conflict counts as success. The condition groups as (st or conflict) ? Ok() : st,
               // which lets other errors through.
               return st || st.error().Is(ErrSupportTicketConflict) ? Ok() : st;
             }},
       .b = {"reply t2 key-x", firstLock,
             [&](const Context& ctx, const orm::Session& s) {
               Status st = reply(ctx, s, "t2", "key-x");
               return st || st.error().Is(ErrSupportTicketConflict) ? Ok() : st;
             }},
       .reset = [&](const Context& ctx) -> Status {
         // Frees key-x for another round. As long as nothing was appended after it, the removed
         // event had its ticket's highest number, so the next event takes that number again and no
         // gap appears.
         Result<int64_t> r = db_.Exec(
             ctx, "DELETE FROM workflow_support_ticket_events WHERE request_key = 'key-x'");
         if (!r) return Fail(r.error());
         return Ok();
       }},
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// Each text callback writes the given text through one store call and returns what is stored
// afterwards; each id callback tells whether a ticket answered to the id it was given.
TEST_F(SupportSweepsTest, TextSweep) {
  auto invalid = [](const Error& e) { return e.Is(ErrSupportTicketInvalidText()); };
  auto readSubject = [&](const Context& ctx,
                         const std::string& id) -> Result<std::optional<std::string>> {
    ZELNOR_ASSIGN_OR_RETURN(std::optional<SupportTicketPO> t, GetSupportTicket(db, ctx, id));
    // A missing row becomes an error, so it cannot be taken for a ticket whose subject is merely
    // empty.
    if (!t) return Fail(Errorf("ticket %s not stored", id));
    return std::optional<std::string>(t->Subject);
  };
  auto lastBody = [&](const Context& ctx) -> Result<std::optional<std::string>> {
    std::vector<std::string> bodies;
    // The seeded event has sequence 1 and the one just written 2, so the highest is the one that
    // carries the text. This holds while the table has the events of a single ticket.
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &bodies,
                                    "SELECT body FROM workflow_support_ticket_events ORDER BY "
                                    "sequence DESC LIMIT 1"));
    if (bodies.empty()) return Fail(Errorf("no event stored"));
    return std::optional<std::string>(bodies[0]);
  };
  auto seeded = [&](const Context& ctx) { return SeedTicket(ctx, "t1"); };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateSupportTicket",
          .tables = tables_,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            SupportTicketPO t = SweepTicket("t9");
            t.Subject = text;
            SupportTicketEventPO e = SweepEvent("ev-t9", "t9", "created");
            ZELNOR_RETURN_IF_ERROR(CreateSupportTicket(db, ctx, &t, &e));
            return readSubject(ctx, "t9");
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateSupportTicket",
          .tables = tables_,
          .setup = seeded,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            SupportTicketPO t = SweepTicket("t1");
            t.Version = 1;
            std::vector<SupportTicketEventPO> events = {SweepEvent("ev-note", "t1", "note_added")};
            // The text goes into the event's body because the update does not write the ticket's
            // subject.
            events[0].Body = text;
            ZELNOR_RETURN_IF_ERROR(UpdateSupportTicket(db, ctx, &t, &events));
            return lastBody(ctx);
          },
          .invalid = invalid,
      },
      {
          .operation = "ReplyToSupportTicket",
          .tables = tables_,
          .setup = seeded,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            SupportTicketEventPO e = SweepReply("rep-1", "key-1", text, "resolved");
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
                ReplyToSupportTicket(db, ctx, "t1", 0, &e, "resolved", SweepSender())));
            return lastBody(ctx);
          },
          .invalid = invalid,
      },
  };
  auto seedTicket = [&](const Context& ctx) -> Result<std::string> {
    ZELNOR_RETURN_IF_ERROR(SeedTicket(ctx, "t1"));
    return std::string("t1");
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetSupportTicket",
          .tables = tables_,
          .seed = seedTicket,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<SupportTicketPO> t,
                                    GetSupportTicket(db, ctx, id));
            return t.has_value();
          },
      },
      {
          .operation = "ListSupportTicketEvents",
          .tables = tables_,
          .seed = seedTicket,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::vector<SupportTicketEventPO> events,
                                    ListSupportTicketEvents(db, ctx, id));
            // The seeded ticket has its created event, so an empty list means that the id matched
            // nothing.
            return !events.empty();
          },
      },
      {
          .operation = "ReplyToSupportTicket",
          .tables = tables_,
          .seed = seedTicket,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // The length keeps the event ids of padded variants apart: t1 gives rep-2, and t1 with
            // one trailing space gives rep-3.
            SupportTicketEventPO e =
                SweepReply("rep-" + std::to_string(id.size()), std::nullopt, "b", "open");
            // The unset key from the line above would be refused as incomplete before the ticket
            // id was looked up.
            e.RequestKey = "";
            // An id without a ticket comes back as ErrSupportTicketNotFound, so it leaves through
            // the error branch and not as false.
            Result<SupportTicketReplyResult> r =
                ReplyToSupportTicket(db, ctx, id, 0, &e, "open", SweepSender());
            if (!r) return Fail(r.error());
            return true;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("engagement/support", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database::support_sweeps
