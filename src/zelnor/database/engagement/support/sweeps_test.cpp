// The support-ticket store in the store sweeps: every multi-statement write faulted at each
// statement (tests/support's atomicity sweep), and the reply replayed under its request key with
// real-clock times and sixteen callers at once (the replay sweep).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/database.h"
#include "zelnor/database/engagement/support/tickets.h"
#include "zelnor/database/errors.h"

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

TEST_F(SupportSweepsTest, ReplaySweep) {
  // The sender's calls per request key: a replay never sends again.
  std::mutex mu;
  std::map<std::string, int> sends;
  // Both rows use the same keys (the tables are emptied between them): the event id, which
  // names the row, tells their sends apart.
  SupportTicketNotificationSender sender = [&](const Context&, const std::string& eventID,
                                               int64_t, const std::string& key) -> Result<int64_t> {
    std::lock_guard<std::mutex> lock(mu);
    return int64_t{100 + ++sends[eventID + " " + key]};
  };
  // A different payload is another body under the key: the replay compares ticket, actor, body
  // and target status. toStatus: the event's ToStatus as the caller passes it (none: the target
  // is the next status).
  auto reply = [&](std::optional<std::string> toStatus) {
    return [&, toStatus](const Context& ctx, const orm::Session& s,
                         const testsupport::ReplayCall& c) -> Status {
      SupportTicketEventPO e = SweepReply(
          (toStatus ? "rep-to-" : "rep-next-") + c.key, c.key, c.variant == testsupport::kReplayDifferent ? "hello!" : "hello",
          "waiting_for_user");
      e.ToStatus = toStatus;
      e.CreatedAt = c.at;
      return testsupport::SweepStatus(
          ReplyToSupportTicket(Database(s, false), ctx, "t1", 0, &e, "waiting_for_user", sender));
    };
  };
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
  for (const auto& [key, n] : sends) EXPECT_EQ(n, 1) << "sent " << n << " times under " << key;
  EXPECT_FALSE(sends.empty());
}

}  // namespace
}  // namespace zelnor::database::support_sweeps
