/*
 * Runs the free-generation pools, ticket reads, daily sequences, wait snapshots and run budgets
 * against a real database and reads the stored rows back. Most calls that change rows are wrapped
 * in a transaction by a small helper or lambda, because the internal functions take the open
 * session as their first argument. The fixture supplies the shared database, context, store and
 * statement log; the log shows where a call must answer without asking the database. Two tests at
 * the end repeat the clock, set-up and admission paths on SQLite.
 */
#include "zelnor/workflow/freequeue/pools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/admission.h"
#include "zelnor/workflow/freequeue/daily.h"
#include "zelnor/workflow/freequeue/daily_internal.h"
#include "zelnor/workflow/freequeue/freequeue_testing.h"
#include "zelnor/workflow/freequeue/pools_internal.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using testsupport::FreeQueueTest;

// The helpers here work in the execution scope "prod", so tests that call the internal functions
// themselves pass the same scope to reach the same rows.
class FreePoolTest : public FreeQueueTest {
 protected:
  Result<CanvasFreePoolPO> Ensure(int64_t concurrent, int64_t waiting, int64_t revision,
                                  const std::string& hash, const std::string& key = "img") {
    // Starting from a failure means that a transaction which never reaches its body is reported as
    // an error, not as an empty pool. Inside the body the error is also returned as the
    // transaction's status, while the caller still gets the original Result.
    Result<CanvasFreePoolPO> out = Fail(Error::New("not run"));
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      out = ensureFreePool(tx, ctx_, "prod", kFreePoolAbility, key, concurrent, waiting, revision,
                           hash);
      return out ? Ok() : Status(Fail(out.error()));
    });
    (void)st;
    return out;
  }

  CanvasFreePoolPO Read(std::string_view kind, const std::string& key) {
    CanvasFreePoolPO p;
    // The three conditions are the whole primary key of the pools table, so at most one row can
    // match. A failed read marks the test as failed, but the default record is still returned and
    // later expectations run against it.
    ZELNOR_EXPECT_OK(
        db_.Model<CanvasFreePoolPO>()
            .Where("execution_scope = ? AND pool_type = ? AND pool_key = ?", "prod", kind, key)
            .Take(ctx_, &p));
    return p;
  }

  // A ticket row inserted directly, for the sequence and budget checks.
  void InsertTicket(const std::string& id, int64_t actor, const Time& day, int64_t sequence,
                    const std::string& campaign = "spring") {
    CanvasFreeAdmissionPO row;
    row.FreeUsageStatus = "pending";
    row.Ticket.ID = id;
    // Ticket id and node run id each have a unique index. Using one id for both keeps the rows
    // apart as long as callers pass different ids.
    row.Ticket.NodeRunID = id;
    row.Ticket.WorkspaceID = "ws-1";
    row.Ticket.ActorUserID = actor;
    row.Ticket.CampaignID = campaign;
    row.Ticket.ExecutionScope = "prod";
    row.Ticket.State = "released";
    row.Ticket.UTCUsageDay = day;
    row.Ticket.DailyUsageSequence = sequence;
    Status st = db_.Create(ctx_, &row);
    ZELNOR_ASSERT_OK(st);
  }
};

TEST_F(FreePoolTest, SchemaSetUpTwiceChangesNothing) {
  // The fixture has already prepared the tables, so this is a repeat run, which must succeed on a
  // schema that exists.
  ZELNOR_ASSERT_OK(EnsureCanvasFreeGenerationSchema(*store_, ctx_));
  // Of these six, only idx_canvas_free_daily_sequence is declared by the admission record's
  // schema. The other five must come from the set-up itself, so applying the record definitions
  // alone would fail here.
  for (const char* index :
       {"idx_canvas_free_dispatch", "idx_canvas_free_round_end", "idx_canvas_free_usage_pending",
        "idx_canvas_free_run_state", "idx_canvas_free_daily_sequence", "idx_canvas_free_job"}) {
    Result<bool> has = db_.HasIndex(ctx_, "canvas_free_generation_admissions", index);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << index;
  }
  EXPECT_TRUE(*db_.HasIndex(ctx_, "canvas_free_generation_grants", "idx_canvas_free_grant_owner"));
  EXPECT_TRUE(*db_.HasIndex(ctx_, "canvas_free_generation_evidence_checks",
                            "idx_canvas_free_evidence_retry"));
  EXPECT_TRUE(*db_.HasConstraint(ctx_, "canvas_free_generation_admissions",
                                 "canvas_free_usage_nonnegative"));
}

// Replicas starting together against a new database each run the free-generation set-up at once.
TEST_F(FreePoolTest, SeveralHostsSetUpAtOnce) {
  constexpr int kHosts = 4;
  constexpr int kRounds = 5;
  // Every host gets its own session, opened before the rounds start, so the concurrent set-ups
  // meet in the database and do not share a session.
  std::vector<orm::Session> sessions;
  for (int i = 0; i < kHosts; ++i) {
    ZELNOR_ASSERT_OK_AND_ASSIGN(orm::Session s, OpenSession());
    sessions.push_back(std::move(s));
  }
  for (int round = 0; round < kRounds; ++round) {
    // Dropping all five tables makes each round a first-time set-up. Without it, rounds after the
    // first would only repeat the set-up over existing tables.
    ZELNOR_ASSERT_OK(db_.ExecScript(
        ctx_,
        "DROP TABLE canvas_free_generation_grants, canvas_free_generation_evidence_checks, "
        "canvas_free_generation_admissions, canvas_free_generation_pools, "
        "canvas_free_generation_run_budgets"));
    // Sized up front because the concurrent calls each write only their own element, which needs
    // no lock. Appending from the calls would break that. The expectations wait until all hosts
    // are done.
    std::vector<std::string> outcomes(kHosts);
    ::zelnor::testsupport::RunAtOnce(kHosts, [&](int i) {
      Status st = EnsureCanvasFreeGenerationSchema(Store(sessions[i]), ctx_);
      outcomes[i] = st ? "ok" : st.error().Text();
    });
    for (int i = 0; i < kHosts; ++i) {
      EXPECT_EQ(outcomes[i], "ok") << "round " << round << " host " << i;
    }
  }
  ZELNOR_ASSERT_OK(EnsureCanvasFreeGenerationSchema(*store_, ctx_));
  EXPECT_EQ(db_.HasIndex(ctx_, "canvas_free_generation_admissions", "idx_canvas_free_run_state"),
            Result<bool>(true));
}

TEST_F(FreePoolTest, EnsureCreatesChecksAndRaisesLimits) {
  Result<CanvasFreePoolPO> created = Ensure(4, 100, 2, "h2");
  ZELNOR_ASSERT_OK(created);
  EXPECT_EQ(created->WaitingCount, 0);
  EXPECT_EQ(created->InUseLimit, 4);
  EXPECT_EQ(created->WaitingLimit, 100);
  // Gives the pool counters that are not zero, so the end of the test can tell whether new limits
  // keep them. No WHERE is needed, as this is the only pool the test has created.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE canvas_free_generation_pools SET waiting_count = 3, "
                            "in_use_count = 1"));
  // Repeating the stored revision, limits and hash is accepted, so callers can ensure a pool again
  // without knowing whether it exists.
  ZELNOR_EXPECT_OK(Ensure(4, 100, 2, "h2"));
  struct Case {
    std::string name;
    int64_t concurrent, waiting, revision;
    std::string hash;
  };
  // Revision 2 is stored with limits 4 and 100 and hash "h2". One revision must stand for one set
  // of values, so a change to the waiting limit or the hash needs a higher number, and revision 1
  // may not overwrite revision 2.
  for (const Case& tc : std::vector<Case>{{"same revision, other waiting", 4, 99, 2, "h2"},
                                          {"same revision, other hash", 4, 100, 2, "hx"},
                                          {"older revision", 4, 100, 1, "h1"}}) {
    Result<CanvasFreePoolPO> refused = Ensure(tc.concurrent, tc.waiting, tc.revision, tc.hash);
    ASSERT_FALSE(refused.has_value()) << tc.name;
    EXPECT_EQ(refused.error().Text(), "free_identity_conflict") << tc.name;
  }
  // Revision 3 is above the stored 2, so its values replace the old ones. The waiting limit drops
  // from 100 to 50, which shows that a newer revision may lower a limit too. The counters stay at
  // 3 and 1.
  Result<CanvasFreePoolPO> raised = Ensure(8, 50, 3, "h3");
  ZELNOR_ASSERT_OK(raised);
  CanvasFreePoolPO stored = Read(kFreePoolAbility, "img");
  EXPECT_EQ(stored.InUseLimit, 8);
  EXPECT_EQ(stored.WaitingLimit, 50);
  EXPECT_EQ(stored.ConfigRevision, 3);
  EXPECT_EQ(stored.ConfigHash, "h3");
  EXPECT_EQ(stored.WaitingCount, 3);
  EXPECT_EQ(stored.InUseCount, 1);
}

TEST_F(FreePoolTest, UpdateRefusesANegativeCounter) {
  ZELNOR_ASSERT_OK(Ensure(4, 100, 1, "h"));
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // The row is locked and read first, and the update then works on that record in the same
    // transaction.
    Result<CanvasFreePoolPO> pool = lockFreePool(tx, ctx_, "prod", kFreePoolAbility, "img");
    if (!pool) return Fail(pool.error());
    // Nobody is waiting, so -1 would take the count below zero. The table has a check against that
    // as well, but the test pins the error text that callers see, and the stored count has to stay
    // 0.
    return updateFreePool(tx, ctx_, &*pool, -1, 0);
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "free generation pool accounting conflict");
  EXPECT_EQ(Read(kFreePoolAbility, "img").WaitingCount, 0);
}

TEST_F(FreePoolTest, ReadsOfMissingTicketsAndPools) {
  // A missing ticket is a success with an empty optional, while a missing pool, further down, is
  // ErrRecordNotFound. Callers have to handle the two differently.
  Result<std::optional<fg::Ticket>> none = GetCanvasFreeTicket(*store_, ctx_, "no-such");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  for (const char* blank : {"", "  "}) {
    // Clearing the log first makes the count cover this one call. An empty or all-space id has to
    // be answered without a statement.
    statements_.Clear();
    Result<std::optional<fg::Ticket>> unsent = GetCanvasFreeTicket(*store_, ctx_, blank);
    ZELNOR_ASSERT_OK(unsent);
    EXPECT_FALSE(unsent->has_value());
    EXPECT_EQ(statements_.Sent(), 0u) << "'" << blank << "'";
  }
  Result<fg::PoolSnapshot> missing = GetCanvasFreePool(*store_, ctx_, "prod", "ability", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
}

TEST_F(FreePoolTest, RefreshRaisesOnlyOlderPools) {
  fg::Ticket ticket;
  ticket.ExecutionScope = "prod";
  ticket.AbilityKey = "img";
  ticket.WorkspaceID = "ws-1";
  fg::Config config;
  config.Revision = 0;
  ZELNOR_ASSERT_OK(RefreshCanvasFreePoolLimits(*store_, ctx_, ticket, config));  // no effect
  // Revision 0 passed above although no pool exists. With revision 5 the pools are really looked
  // up, and the missing row becomes an error. The revision set in here stays in config for the
  // rest of the test.
  Status missing = [&] {
    config.Revision = 5;
    return RefreshCanvasFreePoolLimits(*store_, ctx_, ticket, config);
  }();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));

  ZELNOR_ASSERT_OK(Ensure(4, 100, 1, "h"));
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Result<CanvasFreePoolPO> p =
        ensureFreePool(tx, ctx_, "prod", kFreePoolWorkspace, "ws-1", 2, 20, 1, "h");
    return p ? Ok() : Status(Fail(p.error()));
  }));
  config.WorkspacePool = {6, 60, std::nullopt};
  // Only "other" is configured, while the ticket uses "img". The workspace pool therefore moves
  // from revision 1 to 5 with limits 6 and 60, and the ability pool keeps revision 1.
  config.Abilities = std::map<std::string, fg::Ability>{{"other", {"image", true, 9, 90, 0, 10}}};
  ZELNOR_ASSERT_OK(RefreshCanvasFreePoolLimits(*store_, ctx_, ticket, config));
  EXPECT_EQ(Read(kFreePoolAbility, "img").ConfigRevision, 1);  // the ability is not configured
  CanvasFreePoolPO ws = Read(kFreePoolWorkspace, "ws-1");
  EXPECT_EQ(ws.ConfigRevision, 5);
  EXPECT_EQ(ws.InUseLimit, 6);
  EXPECT_EQ(ws.WaitingLimit, 60);
  EXPECT_EQ(ws.ConfigHash, *fg::Hash(config));

  (*config.Abilities)["img"] = {"image", true, 9, 90, 0, 10};
  // The ability pool is still at revision 1, so it now takes the limit 9. The workspace pool is
  // already at 5 and is left alone, although the added ability has changed the config. Here an
  // equal revision is skipped quietly, where ensureFreePool refuses one with another hash.
  ZELNOR_ASSERT_OK(RefreshCanvasFreePoolLimits(*store_, ctx_, ticket, config));
  EXPECT_EQ(Read(kFreePoolAbility, "img").InUseLimit, 9);
  config.WorkspacePool = {7, 70, std::nullopt};  // same revision: nothing changes
  ZELNOR_ASSERT_OK(RefreshCanvasFreePoolLimits(*store_, ctx_, ticket, config));
  EXPECT_EQ(Read(kFreePoolWorkspace, "ws-1").InUseLimit, 6);
}

TEST_F(FreePoolTest, UTCDayAndLockKey) {
  const Time late = *Time::ParseRFC3339("2026-12-15T23:59:59.999+00:00");
  const Time east = *Time::ParseRFC3339("2026-12-16T01:00:00+02:00");  // 23:00 UTC on the 15th
  EXPECT_EQ(canvasFreeUTCDay(late), Time::Date(2026, 12, 15, 0, 0, 0, 0, 0));
  EXPECT_EQ(canvasFreeUTCDay(east), Time::Date(2026, 12, 15, 0, 0, 0, 0, 0));
  EXPECT_EQ(canvasFreeDayText(canvasFreeUTCDay(late)), "2026-12-15");
  // First 8 bytes, big-endian, of SHA-256 over the compact array (checked with Python's hashlib).
  EXPECT_EQ(canvasFreeDailyLockKey("prod", "spring", 42, Time::Date(2026, 12, 15, 0, 0, 0, 0, 0)),
            -9219654357286222578);
  // The scope and campaign hold characters that JSON encoders may escape differently, and the
  // actor is negative, so a change in the encoding would change the key. The eight bytes are read
  // as a signed number, which is why a key can be negative.
  EXPECT_EQ(canvasFreeDailyLockKey("<a&b>", "c\"1", -7, Time::Date(2026, 1, 2, 0, 0, 0, 0, 0)),
            -8696259939226954704);
}

TEST_F(FreePoolTest, DailySequences) {
  const Time day = Time::Date(2026, 12, 15, 0, 0, 0, 0, 0);
  const Time next = Time::Date(2026, 12, 16, 0, 0, 0, 0, 0);
  // Takes the lock and then the number in one transaction, the order the allocation relies on. No
  // ticket is stored here, so an allocated number is not used up.
  auto allocate = [&](int64_t actor, const Time& d, const std::string& campaign = "spring") {
    Result<int64_t> out = Fail(Error::New("not run"));
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      if (Status s = lockCanvasFreeDailyUsage(tx, ctx_, "prod", campaign, actor, d); !s) return s;
      out = allocateCanvasFreeDailySequence(tx, ctx_, "prod", campaign, actor, d);
      return out ? Ok() : Status(Fail(out.error()));
    });
    (void)st;
    return out;
  };
  EXPECT_EQ(*allocate(1, day), 1);
  InsertTicket("a", 1, day, 1);
  InsertTicket("b", 1, day, 2);
  // The next number follows the highest stored one: sequences 1 and 2 exist, so this gives 3.
  // Another day, actor or campaign starts again at 1.
  EXPECT_EQ(*allocate(1, day), 3);
  EXPECT_EQ(*allocate(1, next), 1);
  EXPECT_EQ(*allocate(2, day), 1);
  EXPECT_EQ(*allocate(1, day, "autumn"), 1);
  // Still 2, because the 3 allocated above was never written to a ticket.
  EXPECT_EQ(*CurrentCanvasFreeDailySequence(*store_, ctx_, "prod", "spring", 1, day), 2);

  // One more than the largest 64-bit value cannot be represented, so the allocation must report a
  // conflict and not wrap to a negative number.
  InsertTicket("max", 3, day, std::numeric_limits<int64_t>::max());
  Result<int64_t> overflow = allocate(3, day);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(overflow.error().Is(fg::ErrIdentityConflict));

  // The unique index refuses a repeat that got past the lock; rows without a day never collide.
  CanvasFreeAdmissionPO dup;
  dup.FreeUsageStatus = "pending";
  // The ids are new, so the ticket and node run indexes have no objection. Only scope, campaign,
  // actor, day and sequence 2 repeat ticket "b", which leaves the daily index to refuse the row.
  dup.Ticket.ID = dup.Ticket.NodeRunID = "dup";
  dup.Ticket.WorkspaceID = "ws-1";
  dup.Ticket.ActorUserID = 1;
  dup.Ticket.CampaignID = "spring";
  dup.Ticket.ExecutionScope = "prod";
  dup.Ticket.State = "released";
  dup.Ticket.UTCUsageDay = day;
  dup.Ticket.DailyUsageSequence = 2;
  EXPECT_FALSE(db_.Create(ctx_, &dup).ok());
  for (const char* id : {"n1", "n2"}) {
    CanvasFreeAdmissionPO open = dup;
    // The copy goes back to the default so that no row id is carried over from dup.
    open.Sequence = 0;
    open.Ticket.ID = open.Ticket.NodeRunID = id;
    // A unique index treats NULLs as different from each other, so both rows fit although scope,
    // campaign and actor are equal.
    open.Ticket.UTCUsageDay.reset();
    open.Ticket.DailyUsageSequence.reset();
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &open)) << id;
  }

  struct Unsent {
    std::string scope, campaign;
    int64_t actor;
    Time day;
  };
  // Each row leaves out one part of the key: campaign, scope, a campaign of one space, actor 0 and
  // the zero day. The answer is 0, one below the first allocated number, without a statement.
  for (const Unsent& u : std::vector<Unsent>{{"prod", "", 1, day},
                                             {"", "spring", 1, day},
                                             {"prod", " ", 1, day},
                                             {"prod", "spring", 0, day},
                                             {"prod", "spring", 1, Time()}}) {
    statements_.Clear();
    Result<int64_t> zero =
        CurrentCanvasFreeDailySequence(*store_, ctx_, u.scope, u.campaign, u.actor, u.day);
    ZELNOR_ASSERT_OK(zero);
    EXPECT_EQ(*zero, 0);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(FreePoolTest, FreezeWaitSnapshot) {
  const Time day = Time::Date(2026, 12, 15, 0, 0, 0, 0, 0);
  struct Case {
    std::string in;
    std::string source, upscale;
    std::string want;  // "" = ErrIdentityConflict
  };
  // Keys come out sorted at each level, with "<" and "&" escaped. The frozen wait, day and
  // sequence replace input values of the same name, so "old" becomes 30 and 0 becomes 3. The two
  // resolution keys appear when their arguments are not empty.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":"<"})", "", "",
       R"({"a":"\u003c","b":1,"daily_usage_sequence":3,"min_wait_seconds":30,"utc_usage_day":"2026-12-15"})"},
      // Numbers keep their literal text: a 64-bit id above 2^53, a decimal price, an exponent.
      {R"({"owner_id":9007199254740993,"price":1.10,"big":1e400,"n":[12345678901234567891]})", "",
       "",
       R"({"big":1e400,"daily_usage_sequence":3,"min_wait_seconds":30,"n":[12345678901234567891],"owner_id":9007199254740993,"price":1.10,"utc_usage_day":"2026-12-15"})"},
      {R"({"min_wait_seconds":"old","daily_usage_sequence":0,"x":{"z":1,"y":"&"}})", "720p", "4k",
       R"({"daily_usage_sequence":3,"min_wait_seconds":30,"source_resolution":"720p","upscale_resolution":"4k","utc_usage_day":"2026-12-15","x":{"y":"\u0026","z":1}})"},
      {"null", "", "", ""},
      {"[1]", "", "", ""},
      {"\"x\"", "", "", ""},
      {"{", "", "", ""},
  };
  for (const Case& tc : cases) {
    Result<std::string> got =
        freezeCanvasFreeWaitSnapshot(tc.in, 30, day, 3, tc.source, tc.upscale);
    // JSON that is not an object, such as null, an array or a string, is refused like the cut-off
    // "{", since there is nothing to add the keys to.
    if (tc.want.empty()) {
      ASSERT_FALSE(got.has_value()) << tc.in;
      EXPECT_TRUE(got.error().Is(fg::ErrIdentityConflict)) << tc.in;
    } else {
      ZELNOR_ASSERT_OK(got) << tc.in;
      EXPECT_EQ(*got, tc.want) << tc.in;
    }
  }
}

TEST_F(FreePoolTest, RunBudgetReservations) {
  auto reserve = [&](int64_t events, int64_t limit) {
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<CanvasFreeRunBudgetPO> b = reserveCanvasFreeBudget(tx, ctx_, "run-1", events, limit);
      return b ? Ok() : Status(Fail(b.error()));
    });
  };
  auto read = [&] {
    CanvasFreeRunBudgetPO b;
    ZELNOR_EXPECT_OK(
        db_.Model<CanvasFreeRunBudgetPO>().Where("workflow_run_id = ?", "run-1").Take(ctx_, &b));
    return b;
  };
  auto reset = [&] {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE canvas_free_generation_run_budgets SET event_limit = 100, "
                              "reserved_events = 60, observed_events = 30"));
  };
  // Creates the budget row. The reset is a plain UPDATE and would change nothing without it.
  ZELNOR_ASSERT_OK(reserve(0, 100));
  reset();
  // 60 reserved, 30 observed and 10 new events make exactly 100, which still fits. One more makes
  // 101 and is refused, with the reservation left at 60.
  ZELNOR_EXPECT_OK(reserve(10, 100));
  reset();
  Status over = reserve(11, 100);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "free_run_wait_budget_exceeded");
  EXPECT_EQ(read().ReservedEvents, 60);
  // 60 + 30 + 5 = 95 just fits the lower limit, which is then stored.
  ZELNOR_EXPECT_OK(reserve(5, 95));
  EXPECT_EQ(read().Limit, 95);
  reset();
  // 90 events are already reserved or observed, so a limit of 80 is refused even when no new
  // events are asked for, and the stored 100 stays.
  EXPECT_FALSE(reserve(0, 80).ok());
  EXPECT_EQ(read().Limit, 100);
  EXPECT_FALSE(reserve(-1, 100).ok());

  CanvasFreeRunBudgetPO budget = read();
  CanvasFreeAdmissionPO row;
  // Releasing 61 from a reservation of 60 would go below zero. With 60 the release succeeds and
  // clears both the stored reservation and the amount in the passed record.
  row.HistoryReserved = 61;
  Status conflict = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return releaseCanvasFreeBudget(tx, ctx_, &budget, &row);
  });
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Text(), "free history accounting conflict");
  row.HistoryReserved = 60;
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return releaseCanvasFreeBudget(tx, ctx_, &budget, &row);
  }));
  EXPECT_EQ(row.HistoryReserved, 0);
  EXPECT_EQ(read().ReservedEvents, 0);
}

}  // namespace
}  // namespace zelnor::workflow

namespace zelnor::workflow {
namespace {

// On dialects other than PostgreSQL the database clock is the process clock and the daily usage
// lock is nothing: neither sends a statement.
class FreeQueueSqliteTest : public ::zelnor::testsupport::SqliteSessionTest {};

TEST_F(FreeQueueSqliteTest, ClockAndDailyLockSendNothing) {
  const Context ctx;
  const Time before = Time::Now();
  Status st = db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Cleared inside the transaction and counted before it ends, so statements that open or close
    // the transaction do not disturb the zero.
    statements_.Clear();
    Result<Time> now = freeDBNow(tx, ctx);
    if (!now) return Fail(now.error());
    EXPECT_FALSE(now->Before(before));
    EXPECT_EQ(now->Offset(), 0);
    Status locked = lockCanvasFreeDailyUsage(tx, ctx, "prod", "spring", 1, canvasFreeUTCDay(*now));
    EXPECT_EQ(statements_.Sent(), 0u);
    return locked;
  });
  ZELNOR_EXPECT_OK(st);
}

// The request builder of the PostgreSQL fixture, for the SQLite tests.
class Requests : public testsupport::FreeQueueTest {
 public:
  using FreeQueueTest::NewRequest;
};

// Admission on SQLite: the set-up runs as on PostgreSQL (statement by statement, without the lock),
// and the admission's locking reads go without the lock clause, which SQLite does not have (its
// writing transaction excludes other writers).
TEST_F(FreeQueueSqliteTest, SetUpAndAdmissionRunWithoutRowLocks) {
  const Context ctx;
  Store store(db_);
  ZELNOR_ASSERT_OK(EnsureCanvasFreeGenerationSchema(store, ctx));
  ZELNOR_ASSERT_OK(EnsureCanvasFreeGenerationSchema(store, ctx));
  // The free-generation set-up does not cover these four tables, which admission needs, so they
  // are migrated separately.
  ZELNOR_ASSERT_OK(
      (db_.AutoMigrate<WorkflowRunPO, WorkflowNodeRunPO, database::UserPO, database::ProjectPO>(
          ctx)));
  testsupport::OwnerAdmissionFake owner(Time::Now());
  SetCanvasFreeOwnerAdmission(&store, owner.Hook());
  database::UserPO u;
  u.ID = 1;
  u.ExternalID = "ext-1";
  u.Email = "u1@example.com";
  // Must be the id the fake derives for user 1, so that the stored user and the owner hook agree.
  u.GlobalUID = testsupport::OwnerAdmissionFake::GlobalUIDOf(1);
  ZELNOR_ASSERT_OK(db_.Create(ctx, &u));
  database::ProjectPO p;
  p.ProjectID = "proj";
  p.UserID = 1;
  p.WorkspaceID = "ws-1";
  p.Title = "proj";
  p.Type = "canvas";
  ZELNOR_ASSERT_OK(db_.Create(ctx, &p));
  // Run, project, user and workspace ids must match the ones passed to NewRequest below.
  WorkflowRunPO run;
  run.WorkflowRunID = "run-1";
  run.WorkflowID = "wf";
  run.WorkflowVersion = 1;
  run.PlanChecksum = "sum";
  run.SourceType = "canvas";
  run.SourceID = "src";
  run.ProjectID = "proj";
  run.CanvasID = "canvas-proj";
  run.UserID = 1;
  run.Status = "running";
  run.EventStreamID = "es";
  run.CanvasFreeOrigin = "interactive_canvas";
  ZELNOR_ASSERT_OK(db_.Create(ctx, &run));
  WorkflowNodeRunPO n;
  n.NodeRunID = "run-1:n0";
  n.WorkflowRunID = "run-1";
  n.NodeID = "n0";
  n.NodeType = "task";
  n.NodeInterface = "media.generate.image";
  n.Attempt = 1;
  n.Status = "pending";
  n.IdempotencyKey = n.NodeRunID;
  ZELNOR_ASSERT_OK(db_.Create(ctx, &n));
  // Drops the set-up and insert statements, so the loop below looks at the admission's SQL alone.
  statements_.Clear();

  EXPECT_THAT(EnqueueCanvasFree(store, ctx, Requests::NewRequest("run-1", 0, 1, "proj", "ws-1")),
              testsupport::IsOkAndHolds(::testing::Field(&fg::Ticket::State, "waiting")));
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("FOR UPDATE"), std::string::npos) << sql;
  }
}

}  // namespace
}  // namespace zelnor::workflow
