/*
 * Exercises the support-ticket store end to end, mostly on PostgreSQL with one set-up and creation
 * test on SQLite. One fixture sets up the tables, a database handle and helpers that create and
 * read tickets; a second builds on it with a reply builder and a sender that counts its calls.
 * Tests drive the store through its public functions, then compare the returned records with what
 * is read back, with the captured statements and with the number of notifications sent. Time comes
 * from the fixture's clock, so a test advances it before a write whose time it must tell apart.
 * Concurrency tests give the writers sessions of their own and use latches, atomics or lock
 * queries instead of sleeps to fix the order of events.
 */
#include "zelnor/database/engagement/support/tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Flattens a Status or a Result into one Error, nil on success, so that tables and threads can
// keep the outcome of calls with different return types in the same kind of slot.
template <class R>
Error SupportErrorOf(const R& r) {
  // The branch must be chosen at compile time: Status is asked with ok() and Result with
  // has_value(), and only the branch that fits R is instantiated.
  if constexpr (std::is_same_v<R, Status>) {
    return r.ok() ? Error() : r.error();
  } else {
    return r.has_value() ? Error() : r.error();
  }
}

// Runs fn(0) to fn(n-1) on n threads, held at a latch until the last one has arrived, so that no
// call gets a head start while the others are still being spawned. It joins them all before
// returning, which keeps the locals that fn captures by reference alive. fn runs concurrently, so
// callers let each index write its own slot.
void RunSupportWritersAtOnce(int n, const std::function<void(int)>& fn) {
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Builds a ticket in memory without storing it. The client request id is derived from the ticket
// id unless one is given, so tickets with different ids do not collide on the unique request key.
// Requester 42 is the value the reply fixture's sender expects to be handed.
SupportTicketPO Ticket(const std::string& id, const std::string& request = "") {
  SupportTicketPO t;
  t.ID = id;
  t.RequesterUserID = 42;
  t.ClientRequestID = request.empty() ? "req-" + id : request;
  t.ProjectID = "proj-" + id;
  t.NodeID = "node-" + id;
  t.Subject = "Subject of " + id;
  t.Status = "open";
  return t;
}

// Builds an event in memory; Sequence is left alone because the store assigns it on creation,
// update and reply.
SupportTicketEventPO Event(const std::string& id, const std::string& ticket,
                           const std::string& type = "created") {
  SupportTicketEventPO e;
  e.ID = id;
  e.TicketID = ticket;
  e.ActorUserID = 42;
  e.ActorType = "user";
  e.EventType = type;
  return e;
}

// Gives each test a handle on a PostgreSQL session with both tables set up, and helpers that
// record a test failure themselves so that callers can use the returned value directly.
class SupportTicketsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    Status st = EnsureSupportTicketTables(&db);
    ZELNOR_ASSERT_OK(st);
    // Drops the schema statements from the log, leaving a test to see only what it sends itself.
    statements_.Clear();
  }
  // Stores a ticket with its created event "ev-<id>" and returns the record as the store wrote it
  // back. The event is bound to the id argument, so adjust must not change the ticket's id.
  SupportTicketPO Create(const std::string& id,
                         const std::function<void(SupportTicketPO&)>& adjust = {}) {
    // Consecutive tickets get times one second apart, which makes the newest-first order of the
    // list predictable.
    clock_.Advance(std::chrono::seconds(1));
    SupportTicketPO t = Ticket(id);
    if (adjust) adjust(t);
    SupportTicketEventPO e = Event("ev-" + id, id);
    Status st = CreateSupportTicket(db, ctx_, &t, &e);
    ZELNOR_EXPECT_OK(st);
    return t;
  }
  // Reads the stored ticket. A failed read or an absent row fails the test but yields a default
  // record, so the caller's comparisons can go on without dereferencing an empty optional.
  SupportTicketPO Read(const std::string& id) {
    Result<std::optional<SupportTicketPO>> t = GetSupportTicket(db, ctx_, id);
    EXPECT_TRUE(t.has_value() && t->has_value());
    return t.has_value() && t->has_value() ? **t : SupportTicketPO();
  }
  // Returns the sequence numbers in list order, so one comparison with {1, 2, 3} proves order, no
  // gap and no leftover event together. A failed read gives an empty vector.
  std::vector<int64_t> Sequences(const std::string& id) {
    Result<std::vector<SupportTicketEventPO>> events = ListSupportTicketEvents(db, ctx_, id);
    ZELNOR_EXPECT_OK(events);
    std::vector<int64_t> out;
    for (const SupportTicketEventPO& e : events.value_or(std::vector<SupportTicketEventPO>{})) {
      out.push_back(e.Sequence);
    }
    return out;
  }
  // Runs a query that yields a single integer. Without a row the answer is -1, which no real count
  // can equal.
  int64_t Count(const std::string& sql) {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, sql);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  }
  // Opens a further session, so that concurrent writers meet at the database's locks instead of
  // sharing one handle.
  Database Other() {
    Result<orm::Session> s = OpenSession();
    ZELNOR_EXPECT_OK(s);
    return Database(s.value_or(orm::Session()), false);
  }
  const Context ctx_ = Context::Background();
  Database db;
};

TEST(SupportTicketRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<SupportTicketPO, SupportTicketEventPO>();
}

TEST_F(SupportTicketsTest, SetUpTwiceAndAtOnceMakesOneSchema) {
  // The fixture has already created the tables; dropping them makes the two calls below race on
  // real creation, not on a schema that exists.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "DROP TABLE workflow_support_ticket_events, workflow_support_tickets"));
  std::vector<Database> handles = {Other(), Other()};
  std::vector<Error> errors(2);
  // Each thread writes only its own element of a vector sized beforehand, so the results need no
  // lock and can be read after the join.
  RunSupportWritersAtOnce(
      2, [&](int i) { errors[i] = SupportErrorOf(EnsureSupportTicketTables(&handles[i])); });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  // A further run on the finished schema; the index and constraint counts that follow show that
  // repeating it adds nothing.
  ZELNOR_ASSERT_OK(EnsureSupportTicketTables(&db));
  Result<std::vector<orm::IndexInfo>> tickets = db_.Indexes(ctx_, "workflow_support_tickets");
  Result<std::vector<orm::IndexInfo>> events = db_.Indexes(ctx_, "workflow_support_ticket_events");
  ASSERT_TRUE(tickets.has_value() && events.has_value());
  EXPECT_EQ(tickets->size(), 11u);  // primary key, the unique request key, nine indexes
  EXPECT_EQ(events->size(), 5u);    // primary key, the unique request key, three indexes
  // The eight named constraints and the two primary keys.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM pg_constraint WHERE conname LIKE 'workflow_support_ticket%'"),
      10);

  Result<orm::Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  Database bound = db.WithTx(*tx);
  // Cleared after Begin, so the empty log below speaks only of the refused set-up call.
  statements_.Clear();
  Status st = EnsureSupportTicketTables(&bound);
  EXPECT_TRUE(!st.ok() && st.error().Is(orm::ErrInvalidTransaction));
  EXPECT_TRUE(statements_.Statements().empty());
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  EXPECT_EQ(EnsureSupportTicketTables(nullptr).error().Text(), "support ticket database is nil");
}

TEST(SupportTicketSqliteTest, SetUpMigratesTheRecords) {
  // An in-memory SQLite database lives only as long as its connection, so set-up, index checks and
  // creation all go through this one session.
  Result<orm::Session> s = orm::Open(Context::Background(), orm::kSqlite, ":memory:");
  ZELNOR_ASSERT_OK(s);
  Database db(*s, false);
  ZELNOR_ASSERT_OK(EnsureSupportTicketTables(&db));
  ZELNOR_ASSERT_OK(EnsureSupportTicketTables(&db));
  // On this dialect the indexes come from the record declarations and not from the PostgreSQL
  // script, so their names are checked one by one.
  for (const auto& [table, index] :
       {std::pair{"workflow_support_tickets", "idx_support_tickets_user_request"},
        {"workflow_support_tickets", "idx_support_tickets_requester_created"},
        {"workflow_support_tickets", "idx_workflow_support_tickets_project_id"},
        {"workflow_support_ticket_events", "idx_support_ticket_events_ticket_sequence_unique"},
        {"workflow_support_ticket_events", "idx_support_ticket_events_ticket_sequence"},
        {"workflow_support_ticket_events", "idx_workflow_support_ticket_events_request_key"}}) {
    Result<bool> has = s->HasIndex(Context::Background(), table, index);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << index;
  }
  SupportTicketPO t = Ticket("t1");
  SupportTicketEventPO e = Event("e1", "t1");
  ZELNOR_ASSERT_OK(CreateSupportTicket(db, Context::Background(), &t, &e));
  EXPECT_EQ(t.Version, 1);
}

TEST_F(SupportTicketsTest, CreationEdgeCases) {
  Create("t-first");
  struct Case {
    const char* name;
    std::function<void(SupportTicketPO&, SupportTicketEventPO&)> adjust;
    bool nilTicket, nilEvent;
    std::string text;  // empty: success
  };
  // The first three cases are refused by the argument check, the last three by the database. "bad
  // event type" fails only at the second insert, after the ticket row was written, so it is the
  // case that proves the transaction takes the ticket back.
  const std::vector<Case> cases = {
      {"blank id", [](SupportTicketPO& t, SupportTicketEventPO&) { t.ID = " \t"; }, false, false,
       "support ticket and created event are required"},
      {"no ticket", {}, true, false, "support ticket and created event are required"},
      {"no event", {}, false, true, "support ticket and created event are required"},
      {"duplicate client request",
       [](SupportTicketPO& t, SupportTicketEventPO&) { t.ClientRequestID = "req-t-first"; }, false,
       false, "create support ticket: "},
      {"empty status", [](SupportTicketPO& t, SupportTicketEventPO&) { t.Status = ""; }, false,
       false, "create support ticket: "},
      {"bad event type", [](SupportTicketPO&, SupportTicketEventPO& e) { e.EventType = "x"; },
       false, false, "create support ticket event: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupportTicketPO t = Ticket("t-new");
    SupportTicketEventPO e = Event("e-new", "t-new");
    if (c.adjust) c.adjust(t, e);
    statements_.Clear();
    Error err = SupportErrorOf(
        CreateSupportTicket(db, ctx_, c.nilTicket ? nullptr : &t, c.nilEvent ? nullptr : &e));
    ASSERT_FALSE(err.IsNil());
    // Only the prefix is compared, because the database's own message follows it.
    EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    // Texts ending in "required" belong to the argument check, which must come before any
    // statement.
    if (c.text.ends_with("required")) {
      EXPECT_TRUE(statements_.Statements().empty());
    }
    // The one ticket and one event are those of "t-first"; a higher count would mean a failed
    // creation left a row behind.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_support_tickets"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_support_ticket_events"), 1);
  }
  Result<std::optional<SupportTicketPO>> first =
      GetSupportTicketByUserRequest(db, ctx_, 42, "req-t-first");
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->ID, "t-first");
  Result<std::optional<SupportTicketPO>> none = GetSupportTicket(db, ctx_, "nope");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  SupportTicketPO t = Ticket("t-v0");
  SupportTicketEventPO e = Event("e-v0", "t-v0");
  // A caller's sequence must not survive: the created event is numbered 1 whatever it held, as
  // checked below.
  e.Sequence = 9;
  ZELNOR_ASSERT_OK(CreateSupportTicket(db, ctx_, &t, &e));
  EXPECT_EQ(t.Version, 1);
  EXPECT_EQ(e.Sequence, 1);
  EXPECT_EQ(Read("t-v0").Version, 1);
  EXPECT_EQ(Sequences("t-v0"), std::vector<int64_t>{1});
}

TEST_F(SupportTicketsTest, ListFiltersAndKeywords) {
  // The three tickets are created one second apart, so newest first reads c3, b2, a1 in the table.
  // Each differs in the columns that the filters look at.
  Create("a1", [](SupportTicketPO& t) {
    t.NodeID = "render-node";
    t.AssigneeUserID = 5;
  });
  Create("b2", [](SupportTicketPO& t) {
    t.Subject = "It's 100% broken";
    t.Status = "resolved";
  });
  Create("c3", [](SupportTicketPO& t) {
    t.ProjectID = "p_x";
    t.RequesterUserID = 43;
    t.ClientRequestID = "r";
  });
  struct Case {
    const char* name;
    std::optional<ListSupportTicketsOption> option;
    std::vector<std::string> want;
    int64_t total;
  };
  // Builds a filter from a lambda that sets just the fields under test, which keeps each table row
  // to its point.
  auto opt = [](const std::function<void(ListSupportTicketsOption&)>& f) {
    ListSupportTicketsOption o;
    f(o);
    return std::optional<ListSupportTicketsOption>(o);
  };
  // Wildcards explain the wide matches. Keyword "p_" is bound as "%p_%", a "p" followed by some
  // character: it finds "pr" in "proj-a1" and "proj-b2" as well as "p_" in "p_x", hence all three.
  // "  RENDER " is trimmed and lower-cased before it meets "render-node". The quote cases show
  // that a keyword stays data: "it's" finds the subject of b2, and the SQL fragment matches no
  // text.
  const std::vector<Case> cases = {
      {"no option", std::nullopt, {"c3", "b2", "a1"}, 3},
      {"limit 0", opt([](auto& o) { o.Limit = 0; }), {"c3", "b2", "a1"}, 3},
      {"page",
       opt([](auto& o) {
         o.Offset = 1;
         o.Limit = 1;
       }),
       {"b2"},
       3},
      {"keyword case", opt([](auto& o) { o.Keyword = "  RENDER "; }), {"a1"}, 1},
      {"percent", opt([](auto& o) { o.Keyword = "%"; }), {"c3", "b2", "a1"}, 3},
      {"underscore", opt([](auto& o) { o.Keyword = "p_"; }), {"c3", "b2", "a1"}, 3},
      {"quotes stay bound", opt([](auto& o) { o.Keyword = "it's"; }), {"b2"}, 1},
      {"injection stays bound", opt([](auto& o) { o.Keyword = "') OR 1=1 --"; }), {}, 0},
      {"requester", opt([](auto& o) { o.RequesterUserID = 43; }), {"c3"}, 1},
      {"status", opt([](auto& o) { o.Status = "resolved"; }), {"b2"}, 1},
      {"assignee", opt([](auto& o) { o.AssigneeUserID = 5; }), {"a1"}, 1},
      {"unassigned", opt([](auto& o) { o.Unassigned = true; }), {"c3", "b2"}, 2},
      {"unassigned with assignee",
       opt([](auto& o) {
         // Both conditions apply together, and an assignee cannot be null and 5 at once, so the
         // page is empty instead of one filter winning.
         o.Unassigned = true;
         o.AssigneeUserID = 5;
       }),
       {},
       0},
      {"project trimmed", opt([](auto& o) { o.ProjectID = " p_x "; }), {"c3"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without an option passes nullptr, the store's form of "no filter".
    Result<SupportTicketPage> page = ListSupportTickets(db, ctx_, c.option ? &*c.option : nullptr);
    ZELNOR_ASSERT_OK(page);
    std::vector<std::string> ids;
    for (const SupportTicketPO& t : page->Tickets) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.want);
    // Total counts all matches before paging: the "page" case returns one id out of a total of 3.
    EXPECT_EQ(page->Total, c.total);
  }
}

TEST_F(SupportTicketsTest, GuardedUpdate) {
  SupportTicketPO t = Create("u1");
  // Bring the ticket to version 4 with events up to sequence 5.
  for (int v = 1; v <= 3; ++v) {
    std::vector<SupportTicketEventPO> events = {Event("n" + std::to_string(v), "u1", "note_added")};
    // Version counts updates while sequence counts events. Three updates raise version 1 to 4; the
    // created event plus four more, two of them in this round, reach sequence 5.
    if (v == 2) events.push_back(Event("extra", "u1", "assigned"));
    ZELNOR_ASSERT_OK(UpdateSupportTicket(db, ctx_, &t, &events));
  }
  EXPECT_EQ(t.Version, 4);
  ASSERT_EQ(Sequences("u1"), (std::vector<int64_t>{1, 2, 3, 4, 5}));

  // Two refusals with different errors: an existing id at version 3 when 4 is stored is a
  // conflict, while an unknown id is not found even though its version looks right.
  SupportTicketPO stale = t;
  stale.Version = 3;
  std::vector<SupportTicketEventPO> one = {Event("x", "u1", "note_added")};
  EXPECT_TRUE(UpdateSupportTicket(db, ctx_, &stale, &one).error().Is(ErrSupportTicketConflict));
  SupportTicketPO unknown = t;
  unknown.ID = "nope";
  EXPECT_TRUE(UpdateSupportTicket(db, ctx_, &unknown, &one).error().Is(ErrSupportTicketNotFound));
  SupportTicketPO zero = t;
  zero.Version = 0;
  std::vector<SupportTicketEventPO> empty;
  statements_.Clear();
  // The last pair spells out its type because nullptr alone would deduce a different pair type,
  // and the elements of the list must share one.
  for (auto [ticket, events] :
       {std::pair{&zero, &one}, std::pair{&t, &empty},
        std::pair<SupportTicketPO*, std::vector<SupportTicketEventPO>*>{nullptr, &one}}) {
    EXPECT_EQ(UpdateSupportTicket(db, ctx_, ticket, events).error().Text(),
              "support ticket update and events are required");
  }
  EXPECT_TRUE(statements_.Statements().empty());

  // Moves the clock off the earlier writes, so the check on UpdatedAt can only pass if this update
  // set it.
  clock_.Advance(std::chrono::minutes(1));
  t.Status = "in_progress";
  t.AssigneeUserID = 9;
  // The subject is not among the columns an update writes; the stored one must still be "Subject
  // of u1" afterwards.
  t.Subject = "not written";
  std::vector<SupportTicketEventPO> two = {Event("s6", "u1", "status_changed"),
                                           Event("s7", "u1", "assigned")};
  ZELNOR_ASSERT_OK(UpdateSupportTicket(db, ctx_, &t, &two));
  // Numbering goes on from the highest stored sequence, 5, to 6 and 7, so the refused updates
  // above have used up no number.
  EXPECT_EQ(two[0].Sequence, 6);
  EXPECT_EQ(two[1].Sequence, 7);
  EXPECT_EQ(t.Version, 5);
  const SupportTicketPO stored = Read("u1");
  EXPECT_EQ(stored.Version, 5);
  EXPECT_EQ(stored.Status, "in_progress");
  EXPECT_EQ(stored.AssigneeUserID, std::optional<int64_t>(9));
  EXPECT_EQ(stored.Subject, "Subject of u1");
  EXPECT_TRUE(stored.UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_EQ(Sequences("u1"), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Sixteen sessions update from the same version 1. The first to get the row raises it to 2; the
// others then find no row at version 1 and must report a conflict, not a duplicate sequence or
// another database error.
TEST_F(SupportTicketsTest, SixteenWritersOneVersionOneWinner) {
  const SupportTicketPO t = Create("race");
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(Other());
  std::vector<Error> errors(16);
  RunSupportWritersAtOnce(16, [&](int i) {
    // Each writer works on a copy, since a successful update writes the new version and time back
    // into the record.
    SupportTicketPO mine = t;
    mine.Status = "in_progress";
    // Event ids differ between writers, so a primary-key clash cannot stand in for the version
    // conflict being tested.
    std::vector<SupportTicketEventPO> events = {
        Event("w" + std::to_string(i), "race", "status_changed"),
        Event("v" + std::to_string(i), "race", "note_added")};
    errors[i] = SupportErrorOf(UpdateSupportTicket(handles[i], ctx_, &mine, &events));
  });
  int wins = 0, conflicts = 0;
  for (const Error& e : errors) {
    if (e.IsNil())
      ++wins;
    else if (e.Is(ErrSupportTicketConflict))
      ++conflicts;
    else
      ADD_FAILURE() << e.Text();
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts, 15);
  // Sequence 1 is the created event, and 2 and 3 are the winner's pair; the fifteen losers have
  // left none.
  EXPECT_EQ(Sequences("race"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Read("race").Version, 2);
}

// Adds what reply tests share: a counting sender and a builder for administrator replies.
class SupportRepliesTest : public SupportTicketsTest {
 protected:
  // Returns a sender that captures the fixture, so it must not outlive the test. Its ids are 1, 2,
  // 3 and so on, which makes sent_ both the number of calls and the last id given out.
  SupportTicketNotificationSender Sender() {
    return [this](const Context&, const std::string&, int64_t requester,
                  const std::string&) -> Result<int64_t> {
      // The sender must be handed the ticket's requester, 42, and not the replying administrator,
      // 7.
      EXPECT_EQ(requester, 42);
      return ++sent_;
    };
  }
  // Builds an administrator's reply. The event's ticket id stays empty because the ticket to
  // answer is a separate argument of ReplyToSupportTicket.
  SupportTicketEventPO Reply(const std::string& id, const std::string& key, const std::string& body,
                             std::optional<std::string> to) {
    SupportTicketEventPO e = Event(id, "", "reply_sent");
    e.ActorUserID = 7;
    e.ActorType = "admin";
    e.Body = body;
    e.RequestKey = key;
    e.ToStatus = std::move(to);
    return e;
  }
  // Atomic because two replies may call the sender from different threads.
  std::atomic<int64_t> sent_{0};
};

// Stores one reply under "key-1", then sends variations with the same key to pin down which fields
// make a call a replay and which make it a conflict.
TEST_F(SupportRepliesTest, ReplayTable) {
  Create("r1");
  Create("r2");
  SupportTicketEventPO first = Reply("rep-1", "key-1", "hello", "waiting_for_user");
  Result<SupportTicketReplyResult> done =
      ReplyToSupportTicket(db, ctx_, "r1", 1, &first, "waiting_for_user", Sender());
  ZELNOR_ASSERT_OK(done);
  EXPECT_FALSE(done->Replayed);
  EXPECT_EQ(done->Event.Sequence, 2);
  EXPECT_EQ(done->Event.FromStatus, std::optional<std::string>("open"));
  EXPECT_EQ(done->Event.NotificationID, std::optional<int64_t>(1));
  EXPECT_EQ(done->Ticket.Version, 2);

  struct Case {
    const char* name;
    std::string ticket;
    SupportTicketEventPO event;
    int version;
    bool replay;
    // Differs from the stored "waiting_for_user" on purpose: when the event has a ToStatus, that
    // one is compared and this argument must not matter.
    std::string next = "closed";
  };
  // The first row passes version 1 although the ticket is at 2, so a replay has to be recognised
  // before the version check. The two rows without a ToStatus fall back to the next status:
  // "closed" differs from the stored "waiting_for_user" and conflicts, while "waiting_for_user"
  // itself is a replay.
  const std::vector<Case> cases = {
      {"same, stale version", "r1", Reply("rep-x", "key-1", "hello", "waiting_for_user"), 1, true},
      {"other actor type and metadata", "r1",
       [&] {
         SupportTicketEventPO e = Reply("rep-y", "key-1", "hello", "waiting_for_user");
         // The actor's type is not part of the comparison, unlike the actor's id changed in a
         // later row.
         e.ActorType = "user";
         return e;
       }(),
       0, true},
      {"other body", "r1", Reply("rep-z", "key-1", "hello!", "waiting_for_user"), 0, false},
      {"empty ToStatus, another next status", "r1", Reply("rep-z", "key-1", "hello", std::nullopt),
       0, false},
      {"empty ToStatus, the stored next status", "r1",
       Reply("rep-z", "key-1", "hello", std::nullopt), 0, true, "waiting_for_user"},
      {"other actor", "r1",
       [&] {
         SupportTicketEventPO e = Reply("rep-z", "key-1", "hello", "waiting_for_user");
         e.ActorUserID = 8;
         return e;
       }(),
       0, false},
      {"other ticket", "r2", Reply("rep-z", "key-1", "hello", "waiting_for_user"), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SupportTicketReplyResult> r =
        ReplyToSupportTicket(db, ctx_, c.ticket, c.version, &c.event, c.next, Sender());
    if (c.replay) {
      ZELNOR_ASSERT_OK(r);
      EXPECT_TRUE(r->Replayed);
      // A replay hands back the stored event, not the one just passed in under another id.
      EXPECT_EQ(r->Event.ID, "rep-1");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrSupportTicketConflict)) << r.error().Text();
    }
  }
  // Neither replays nor conflicts may notify or write: one call and version 2 are what the first
  // reply left.
  EXPECT_EQ(sent_.load(), 1);
  EXPECT_EQ(Read("r1").Version, 2);

  // With the unused "key-2" there is nothing to replay, so the expected version 1 is compared with
  // the stored 2 and refused before the sender runs.
  SupportTicketEventPO wrong = Reply("rep-w", "key-2", "b", "open");
  Result<SupportTicketReplyResult> stale =
      ReplyToSupportTicket(db, ctx_, "r1", 1, &wrong, "open", Sender());
  EXPECT_TRUE(stale.error().Is(ErrSupportTicketConflict));
  EXPECT_EQ(sent_.load(), 1);
  EXPECT_TRUE(ReplyToSupportTicket(db, ctx_, "nope", 0, &wrong, "open", Sender())
                  .error()
                  .Is(ErrSupportTicketNotFound));
  statements_.Clear();
  // An absent key is an incomplete command. It differs from a blank key, which is accepted as a
  // reply without idempotency.
  SupportTicketEventPO noKey = wrong;
  noKey.RequestKey.reset();
  // All four calls run while the list is built, before the loop body, so the statement log has to
  // be cleared ahead of this line.
  for (auto r : {ReplyToSupportTicket(db, ctx_, "", 0, &wrong, "open", Sender()),
                 ReplyToSupportTicket(db, ctx_, "r1", 0, nullptr, "open", Sender()),
                 ReplyToSupportTicket(db, ctx_, "r1", 0, &noKey, "open", Sender()),
                 ReplyToSupportTicket(db, ctx_, "r1", 0, &wrong, "open", nullptr)}) {
    EXPECT_EQ(r.error().Text(), "support ticket reply command is incomplete");
  }
  EXPECT_TRUE(statements_.Statements().empty());
}

TEST_F(SupportRepliesTest, StatusTimes) {
  Create("s1");
  // Sends one reply and checks that the stored ticket agrees with the returned one. The key
  // doubles as event id and body, so each call is a new reply; expected version 0 skips the
  // version check.
  auto reply = [&](const std::string& key, const std::string& to) {
    // Ten seconds between replies let the checks tell a time set by this reply from one kept from
    // an earlier reply.
    clock_.Advance(std::chrono::seconds(10));
    SupportTicketEventPO e = Reply("e-" + key, key, key, to);
    Result<SupportTicketReplyResult> r = ReplyToSupportTicket(db, ctx_, "s1", 0, &e, to, Sender());
    ZELNOR_EXPECT_OK(r);
    const SupportTicketPO stored = Read("s1");
    EXPECT_EQ(stored.Status, r->Ticket.Status);
    EXPECT_EQ(stored.ResolvedAt.has_value(), r->Ticket.ResolvedAt.has_value());
    EXPECT_TRUE(stored.LastAdminReplyAt.has_value() &&
                stored.LastAdminReplyAt->Equal(clock_.StoredNow()));
    return r->Ticket;
  };
  SupportTicketPO t = reply("k1", "resolved");
  ASSERT_TRUE(t.ResolvedAt.has_value());
  EXPECT_TRUE(t.ResolvedAt->Equal(clock_.StoredNow()));
  t = reply("k2", "resolved");
  EXPECT_TRUE(t.ResolvedAt->Equal(clock_.StoredNow()));  // set anew
  // Leaving "resolved" clears the time in the returned record and in the stored row alike.
  t = reply("k3", "in_progress");
  EXPECT_FALSE(t.ResolvedAt.has_value());
  EXPECT_FALSE(Read("s1").ResolvedAt.has_value());
  t = reply("k4", "closed");
  ASSERT_TRUE(t.ClosedAt.has_value());
  const Time closed = *t.ClosedAt;
  // The closing time, unlike the resolving time, survives reopening: it still equals the value
  // from "k4".
  t = reply("k5", "open");
  EXPECT_TRUE(t.ClosedAt.has_value() && t.ClosedAt->Equal(closed));
  // Version 1 from creation plus five replies.
  EXPECT_EQ(t.Version, 6);
  Result<std::vector<SupportTicketEventPO>> events = ListSupportTicketEvents(db, ctx_, "s1");
  ZELNOR_ASSERT_OK(events);
  std::vector<std::string> from;
  // The created event has no previous status and shows as "-"; after it, each entry is the status
  // that the reply before it had set.
  for (const SupportTicketEventPO& e : *events) from.push_back(e.FromStatus.value_or("-"));
  EXPECT_EQ(from, (std::vector<std::string>{"-", "open", "resolved", "resolved", "in_progress",
                                            "closed"}));
}

// A sender that fails must abort the whole reply: its error comes back without a prefix, and
// neither the ticket nor its events change.
TEST_F(SupportRepliesTest, FailingSenderLeavesNothing) {
  Create("f1");
  const Error refused = Error::New("notification refused");
  SupportTicketEventPO e = Reply("e1", "k", "b", "resolved");
  Result<SupportTicketReplyResult> r =
      ReplyToSupportTicket(db, ctx_, "f1", 1, &e, "resolved",
                           [&](const Context&, const std::string&, int64_t,
                               const std::string&) -> Result<int64_t> { return Fail(refused); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(refused));
  EXPECT_EQ(r.error().Text(), "notification refused");
  EXPECT_EQ(Read("f1").Version, 1);
  EXPECT_EQ(Sequences("f1"), std::vector<int64_t>{1});
}

TEST_F(SupportRepliesTest, ConcurrentRepliesWithOneKey) {
  Create("c1");
  Create("c2");
  std::vector<Database> handles = {Other(), Other()};
  // The slots start as failures, so one that its thread never filled cannot pass for a success.
  std::vector<Result<SupportTicketReplyResult>> results(2, Fail(Errorf("unset")));
  RunSupportWritersAtOnce(2, [&](int i) {
    // The event ids differ while the key is shared, so the later writer has to recognise the
    // replay by key and not by id.
    SupportTicketEventPO e = Reply("ce-" + std::to_string(i), "same", "body", "resolved");
    results[i] = ReplyToSupportTicket(handles[i], ctx_, "c1", 0, &e, "resolved", Sender());
  });
  int replays = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    replays += r->Replayed ? 1 : 0;
  }
  // Whichever thread comes first stores the reply; the other waits for it and then gets a replay,
  // so there is one notification for two successes.
  EXPECT_EQ(replays, 1);
  EXPECT_EQ(sent_.load(), 1);
  // Keys are unique over all tickets, so the same content under a used key on another ticket is a
  // conflict, not a replay.
  SupportTicketEventPO again = Reply("ce-9", "same", "body", "resolved");
  EXPECT_TRUE(ReplyToSupportTicket(db, ctx_, "c2", 0, &again, "resolved", Sender())
                  .error()
                  .Is(ErrSupportTicketConflict));

  // The same new key on two tickets at once: one stores it, the other fails on the unique key (or,
  // when it starts after the first committed, with a conflict).
  std::vector<Result<SupportTicketReplyResult>> pair(2, Fail(Errorf("unset")));
  RunSupportWritersAtOnce(2, [&](int i) {
    SupportTicketEventPO e = Reply("pe-" + std::to_string(i), "shared", "b", "open");
    // Replies to different tickets do not share a row lock, so only the key can put these two in
    // order.
    pair[i] = ReplyToSupportTicket(handles[i], ctx_, i == 0 ? "c1" : "c2", 0, &e, "open", Sender());
  });
  int ok = 0;
  for (const auto& r : pair) {
    if (r.has_value()) {
      ++ok;
    } else {
      EXPECT_TRUE(r.error().Is(ErrSupportTicketConflict)) << r.error().Text();
    }
  }
  EXPECT_EQ(ok, 1);
}

// Forces the overlap that the previous test leaves to chance: the second reply starts while the
// first is inside its sender, and must wait on the key instead of notifying as well.
TEST_F(SupportRepliesTest, OneNewKeyOnTwoTicketsSendsOnce) {
  Create("k1");
  Create("k2");
  Database other = Other();
  // A third session for the lock query, since the other two handles are busy with the replies.
  Database watcher = Other();
  // Ends the wait inside the first sender if the second reply returns without ever blocking, so
  // that a broken lock shows up as a failure and not as a hang.
  std::atomic<bool> secondDone{false};
  std::atomic<int> calls{0};
  Result<SupportTicketReplyResult> first = Fail(Errorf("unset"));
  Result<SupportTicketReplyResult> second = Fail(Errorf("unset"));
  // The first reply's sender holds on until the second reply waits on a lock (or finished).
  std::thread replier([&] {
    SupportTicketEventPO e = Reply("ke-1", "fresh", "b", "resolved");
    first = ReplyToSupportTicket(
        db, ctx_, "k1", 0, &e, "resolved",
        [&](const Context&, const std::string&, int64_t, const std::string&) -> Result<int64_t> {
          // fetch_add returns the value before the addition, so only the very first sender call
          // sees 0 and waits.
          if (calls.fetch_add(1) == 0) {
            EXPECT_TRUE(zelnor::testsupport::WaitForLockWaiters(watcher.DB, ctx_, 1,
                                                                [&] { return secondDone.load(); }));
          }
          return 1;
        });
  });
  while (calls.load() == 0) std::this_thread::yield();
  // Reached only once a sender call has been counted, when the first reply has passed its checks
  // and has not yet committed.
  SupportTicketEventPO e = Reply("ke-2", "fresh", "b", "resolved");
  second = ReplyToSupportTicket(
      other, ctx_, "k2", 0, &e, "resolved",
      [&](const Context&, const std::string&, int64_t, const std::string&) -> Result<int64_t> {
        calls.fetch_add(1);
        return 2;
      });
  secondDone = true;
  // The join must come before reading first, which the other thread writes.
  replier.join();
  ZELNOR_ASSERT_OK(first);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrSupportTicketConflict)) << second.error().Text();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM workflow_support_ticket_events WHERE request_key = 'fresh'"), 1);
  EXPECT_EQ(Sequences("k2"), std::vector<int64_t>{1});
}

TEST_F(SupportRepliesTest, AnIdenticalRetryIsAReplay) {
  Create("i1");
  // Without a ToStatus the target status comes from the nextStatus argument, so both calls must
  // resolve it to "resolved" for the second to match the stored event.
  SupportTicketEventPO e = Reply("ie-1", "retry-key", "hello", std::nullopt);
  Result<SupportTicketReplyResult> once =
      ReplyToSupportTicket(db, ctx_, "i1", 0, &e, "resolved", Sender());
  ZELNOR_ASSERT_OK(once);
  EXPECT_FALSE(once->Replayed);
  Result<SupportTicketReplyResult> again =
      ReplyToSupportTicket(db, ctx_, "i1", 0, &e, "resolved", Sender());
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->Event.ID, "ie-1");
  EXPECT_EQ(sent_.load(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_support_ticket_events WHERE ticket_id = 'i1' AND "
                  "event_type = 'reply_sent'"),
            1);
}

TEST_F(SupportRepliesTest, ABlankKeyIsNoIdempotencyKey) {
  Create("ba");
  Create("bb");
  struct Step {
    const char* name;
    std::string ticket;
    std::string eventID;
    std::string key;
  };
  // If blank keys counted as keys, the second row would conflict across tickets and the third
  // would be a replay of the first. Both keys made of white space must be treated like the empty
  // one.
  const std::vector<Step> steps = {
      {"empty key on a", "ba", "be-1", ""},
      {"empty key on b", "bb", "be-2", ""},
      {"a new reply with the empty key on a", "ba", "be-3", ""},
      {"white space on a", "ba", "be-4", "  "},
      {"white space again on a", "ba", "be-5", " "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    SupportTicketEventPO e = Reply(step.eventID, step.key, "same body", "in_progress");
    Result<SupportTicketReplyResult> r =
        ReplyToSupportTicket(db, ctx_, step.ticket, 0, &e, "in_progress", Sender());
    ZELNOR_ASSERT_OK(r);
    EXPECT_FALSE(r->Replayed);
  }
  EXPECT_EQ(sent_.load(), 5);
  // The blank keys are stored as NULL; a unique index does not treat NULLs as equal, so the five
  // replies can stand side by side.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_support_ticket_events WHERE event_type = "
                  "'reply_sent' AND request_key IS NULL"),
            5);
}

TEST_F(SupportRepliesTest, AnUnknownStatusIsRefusedBeforeTheSender) {
  Create("u1");
  struct Case {
    const char* name;
    std::optional<std::string> to;
    std::string next;
  };
  // "done" is refused wherever it appears: as the next status, or as the event's ToStatus beside a
  // valid next status. Repeating the first case shows that a refusal changes nothing for the next
  // call.
  const std::vector<Case> cases = {
      {"next status", std::nullopt, "done"},
      {"next status again", std::nullopt, "done"},
      {"event status", "done", "resolved"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own event id and request key, so no outcome can come from a replay or a
    // key conflict.
    const std::string k = std::to_string(++n);
    SupportTicketEventPO e = Reply("ue-" + k, "unknown-" + k, "b", c.to);
    Result<SupportTicketReplyResult> r =
        ReplyToSupportTicket(db, ctx_, "u1", 0, &e, c.next, Sender());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrSupportTicketInvalidStatus)) << r.error().Text();
  }
  EXPECT_EQ(sent_.load(), 0);
  EXPECT_EQ(Sequences("u1"), std::vector<int64_t>{1});
  EXPECT_EQ(Read("u1").Version, 1);
}

// Shows that a reply keeps the ticket's row lock while its sender runs: an update begun meanwhile
// has to wait, and then fails because the reply has raised the version.
TEST_F(SupportRepliesTest, SlowSenderHoldsTheTicket) {
  const SupportTicketPO t = Create("slow");
  Database other = Other();
  std::latch inSender(1);
  std::atomic<bool> release{false};
  std::thread replier([&] {
    SupportTicketEventPO e = Reply("se", "slow-key", "b", "in_progress");
    Result<SupportTicketReplyResult> r = ReplyToSupportTicket(
        db, ctx_, "slow", 0, &e, "in_progress",
        [&](const Context&, const std::string&, int64_t, const std::string&) -> Result<int64_t> {
          inSender.count_down();
          while (!release.load()) std::this_thread::yield();
          return 77;
        });
    ZELNOR_EXPECT_OK(r);
  });
  // From here on the replier is inside the sender and holds the row lock, so the updater below
  // cannot overtake it.
  inSender.wait();
  std::atomic<bool> updated{false};
  Error updateErr;
  std::thread updater([&] {
    // This copy carries version 1, current when the update starts and stale once the reply
    // commits.
    SupportTicketPO mine = t;
    std::vector<SupportTicketEventPO> events = {Event("ue", "slow", "note_added")};
    updateErr = SupportErrorOf(UpdateSupportTicket(other, ctx_, &mine, &events));
    updated = true;
  });
  // The update waits on the ticket's row lock until the sender returns.
  int64_t waiting = 0;
  // PostgreSQL shows a writer blocked on a row either as an ungranted lock on the table's tuple or
  // as a wait for the holder's transaction id. Both forms are counted, and the loop goes on until
  // one appears.
  while (waiting == 0) {
    waiting =
        Count(
            "SELECT COUNT(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
            "WHERE l.pid IN (SELECT pid FROM pg_stat_activity WHERE datname = current_database()) "
            "AND NOT l.granted AND c.relname = 'workflow_support_tickets'") +
        Count(
            "SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
            "datname = current_database()) AND NOT granted AND locktype = 'transactionid'");
    std::this_thread::yield();
  }
  EXPECT_FALSE(updated.load());
  // The release has to precede the joins: the replier spins until it is set, and the updater waits
  // for the replier.
  release = true;
  replier.join();
  updater.join();
  EXPECT_TRUE(updateErr.Is(ErrSupportTicketConflict)) << updateErr.Text();
  EXPECT_EQ(Read("slow").Version, 2);
}

// Runs each operation with a cancelled and with an expired context; both must surface as the
// context's own error before a statement is sent.
TEST_F(SupportTicketsTest, ADoneContextSendsNoStatement) {
  SupportTicketPO t = Ticket("d1");
  // Version 1 and the request key below carry the update and the reply past their argument checks,
  // so the context is what stops them.
  t.Version = 1;
  SupportTicketEventPO e = Event("de", "d1");
  e.RequestKey = "k";
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"create",
       [&](const Context& c) {
         // Fresh copies for each call, because creation writes version and sequence back into its
         // arguments.
         SupportTicketPO x = t;
         SupportTicketEventPO y = e;
         return SupportErrorOf(CreateSupportTicket(db, c, &x, &y));
       }},
      {"get", [&](const Context& c) { return SupportErrorOf(GetSupportTicket(db, c, "d1")); }},
      {"by request",
       [&](const Context& c) {
         return SupportErrorOf(GetSupportTicketByUserRequest(db, c, 1, "r"));
       }},
      {"list",
       [&](const Context& c) { return SupportErrorOf(ListSupportTickets(db, c, nullptr)); }},
      {"events",
       [&](const Context& c) { return SupportErrorOf(ListSupportTicketEvents(db, c, "d1")); }},
      {"update",
       [&](const Context& c) {
         SupportTicketPO x = t;
         std::vector<SupportTicketEventPO> y = {e};
         return SupportErrorOf(UpdateSupportTicket(db, c, &x, &y));
       }},
      {"reply",
       [&](const Context& c) {
         return SupportErrorOf(
             ReplyToSupportTicket(db, c, "d1", 0, &e, "open",
                                  [](const Context&, const std::string&, int64_t,
                                     const std::string&) -> Result<int64_t> { return 1; }));
       }},
  };
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline already lies in the past, so the context has expired without any waiting.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [name, call] : ops) {
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Error err = call(ctx);
      // Matched with Is and not by text, so an operation may wrap the context's error in its own
      // prefix.
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
}

}  // namespace
}  // namespace zelnor::database
