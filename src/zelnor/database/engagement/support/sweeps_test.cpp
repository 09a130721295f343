// The support-ticket store in the store sweeps: every multi-statement write faulted at each
// statement (tests/support's atomicity sweep).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "zelnor/database/engagement/support/tickets.h"

namespace zelnor::database::support_sweeps {
namespace {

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

SupportTicketNotificationSender SweepSender() {
  return [](const Context&, const std::string&, int64_t, const std::string&) -> Result<int64_t> {
    return int64_t{77};
  };
}

class SupportSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    Status st = EnsureSupportTicketTables(&db);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    statements_.Clear();
  }
  // Ticket id with its created event on the fixture's session.
  Status SeedTicket(const Context& ctx, const std::string& id) {
    SupportTicketPO t = SweepTicket(id);
    SupportTicketEventPO e = SweepEvent("ev-" + id, id, "created");
    return CreateSupportTicket(db, ctx, &t, &e);
  }

  Database db;
  const std::vector<std::string> tables_ = {"workflow_support_tickets",
                                            "workflow_support_ticket_events"};
};

TEST_F(SupportSweepsTest, AtomicitySweep) {
  // The PostgreSQL set-up is one script sent as one batch (its own BEGIN ... COMMIT), so it has
  // no statement boundary to fault inside; the other writes are one transaction each.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateSupportTicket",
          .tables = tables_,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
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
            t.Version = 1;
            t.Status = "in_progress";
            t.AssigneeUserID = 7;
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
            SupportTicketEventPO e = SweepReply("rep-1", "", "hello", "closed");
            return testsupport::SweepStatus(ReplyToSupportTicket(Database(s, false), ctx, "t1", 0,
                                                                 &e, "closed", SweepSender()));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("engagement/support", rows);
}

}  // namespace
}  // namespace zelnor::database::support_sweeps
