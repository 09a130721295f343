/*
 * Runs the outbox reader and the publish mark against a database, and checks the JSON comparisons
 * on plain strings. The outbox tests write rows straight through the ORM, call the function under
 * test with store_ and ctx_, and judge the outcome through the reader or by reading the row back.
 * Time comes from clock_, which the tests advance by hand, and statements_ records the SQL so that
 * a test can count it. The last test sends number literals through PostgreSQL to confirm the
 * conversion that the stored comparison relies on.
 */
#include "zelnor/database/timeline/tasks/outbox.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/database/timeline/tasks/json_internal.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"

namespace zelnor::database {
namespace {

// Event only builds a row in memory, so a test can still set its publish times before Insert
// stores it. Pending then sees the row as the outbox reader does, and Read sees it whatever its
// state.
class OutboxTest : public testsupport::TimelineStoreTest {
 protected:
  // An unpublished event of the task, numbered seq, created at `at`.
  AgentPlatformActivityEventPO Event(const std::string& task, int64_t seq, Time at) {
    AgentPlatformActivityEventPO ev;
    ev.EventID = "evt_" + task + "_" + std::to_string(seq);
    ev.TaskID = task;
    ev.TaskEventSeq = seq;
    ev.EventType = "task.updated";
    ev.PayloadProtocol = "tob.task.v1";
    ev.SafePayloadJSON = orm::Json("{}");
    ev.SourceEngine = "gateway";
    // All these events share one engine, and (task, engine, source event id) is unique, so each
    // needs a source id of its own. Reusing the event id gives that: "evt_a_1" and "evt_a_2" can
    // both be stored for task "a".
    ev.SourceEventID = ev.EventID;
    ev.CreatedAt = at;
    return ev;
  }
  // Takes its own copy of the rows because CreateInBatches wants a pointer to a vector it may
  // change.
  void Insert(std::vector<AgentPlatformActivityEventPO> events) {
    Result<int64_t> n =
        db_.Model<AgentPlatformActivityEventPO>().CreateInBatches(ctx_, &events, 500);
    ZELNOR_ASSERT_OK(n);
  }
  // Reduces the rows to their ids, in the reader's order, so one comparison covers both selection
  // and order.
  std::vector<std::string> Pending(int limit) {
    Result<std::vector<AgentPlatformActivityEventPO>> got =
        ListPendingAgentPlatformActivityEvents(store_, ctx_, limit);
    ZELNOR_EXPECT_OK(got);
    std::vector<std::string> ids;
    // The expectation above does not end the function, so a failed result must not be
    // dereferenced; the caller then gets an empty list.
    if (got) {
      for (const AgentPlatformActivityEventPO& ev : *got) ids.push_back(ev.EventID);
    }
    return ids;
  }
  // Goes around the outbox reader, which leaves out published events, so that a row can be
  // examined after it was marked.
  AgentPlatformActivityEventPO Read(const std::string& id) {
    AgentPlatformActivityEventPO ev;
    Status st =
        db_.Model<AgentPlatformActivityEventPO>().Where("event_id = ?", id).First(ctx_, &ev);
    ZELNOR_EXPECT_OK(st);
    return ev;
  }
};

// Due means unpublished with no next_publish_at or one not after the clock; order is created_at,
// then the task's number.
TEST_F(OutboxTest, ListsDueEventsInOrder) {
  const Time t0 = clock_.Now();
  std::vector<AgentPlatformActivityEventPO> events = {
      Event("a", 2, t0),
      Event("a", 1, t0),  // equal times: by number
      Event("b", 1, t0.Add(-std::chrono::seconds(1))),
      Event("b", 2, t0.Add(std::chrono::seconds(1))),   // retry later
      Event("c", 1, t0.Add(-std::chrono::seconds(2))),  // retry now
      Event("d", 1, t0.Add(-std::chrono::seconds(3))),  // published
  };
  // The indexes follow the list above: 3 is evt_b_2, 4 is evt_c_1 and 5 is evt_d_1. An entry
  // inserted before them would shift the times to the wrong events.
  events[3].NextPublishAt = t0.Add(std::chrono::minutes(1));
  events[4].NextPublishAt = t0;
  events[5].PublishedAt = t0;
  Insert(events);

  // By creation time c_1 (two seconds before t0) precedes b_1 (one second before), then a_1 and
  // a_2 tie at t0 and fall back to their numbers. d_1 is published and b_2 waits until t0 plus 60
  // seconds.
  EXPECT_EQ(Pending(100), (std::vector<std::string>{"evt_c_1", "evt_b_1", "evt_a_1", "evt_a_2"}));
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(Pending(100), (std::vector<std::string>{"evt_c_1", "evt_b_1", "evt_a_1", "evt_a_2"}));
  clock_.Advance(std::chrono::seconds(1));  // the retry time itself is due
  // b_2 comes last because it was created one second after t0; its retry time decides whether it
  // is listed, not where.
  EXPECT_EQ(Pending(100),
            (std::vector<std::string>{"evt_c_1", "evt_b_1", "evt_a_1", "evt_a_2", "evt_b_2"}));
}

TEST_F(OutboxTest, LimitOutsideTheRangeMeansAHundred) {
  std::vector<AgentPlatformActivityEventPO> events;
  const Time t0 = clock_.Now();
  // 501 rows are one more than the largest limit honoured, so a limit of 501 can be told apart
  // from one cut down to 500 and from one that lists everything.
  for (int i = 1; i <= 501; ++i) events.push_back(Event("t", i, t0));
  Insert(events);
  struct Case {
    int limit;
    size_t want;
  };
  // 500 is still taken as given, while 501 falls back to 100 instead of being capped at 500.
  const Case cases[] = {{0, 100}, {-1, 100}, {501, 100}, {500, 500}, {1, 1}, {250, 250}};
  for (const Case& c : cases) {
    std::vector<std::string> got = Pending(c.limit);
    EXPECT_EQ(got.size(), c.want) << "limit " << c.limit;
    // front() on an empty vector is undefined, and the size check above does not stop the loop.
    if (!got.empty()) {
      EXPECT_EQ(got.front(), "evt_t_1") << "limit " << c.limit;
    }
  }
}

TEST_F(OutboxTest, MarkPublishedOnce) {
  const Time t0 = clock_.Now();
  Insert({Event("t", 1, t0), Event("t", 2, t0)});
  // Three seconds ahead of the clock, so the stored time shows that the argument was used and not
  // the clock.
  const Time at = t0.Add(std::chrono::seconds(3));
  ZELNOR_ASSERT_OK(MarkAgentPlatformActivityEventPublished(store_, ctx_, "evt_t_1", at));
  // Again, later: nothing changes, the first time stays.
  ZELNOR_ASSERT_OK(MarkAgentPlatformActivityEventPublished(store_, ctx_, "evt_t_1",
                                                           at.Add(std::chrono::seconds(9))));
  AgentPlatformActivityEventPO ev = Read("evt_t_1");
  ASSERT_TRUE(ev.PublishedAt.has_value());
  // Compared in microseconds, the precision of a PostgreSQL timestamp; anything finer would not
  // survive the round trip.
  EXPECT_EQ(ev.PublishedAt->UnixMicro(), at.UnixMicro());
  // Two calls count as one attempt, since the second found the event already published.
  EXPECT_EQ(ev.PublishAttempts, 1);
  EXPECT_EQ(Pending(100), (std::vector<std::string>{"evt_t_2"}));

  // A zero time is the clock's now.
  clock_.Advance(std::chrono::seconds(42));
  ASSERT_TRUE(MarkAgentPlatformActivityEventPublished(store_, ctx_, "evt_t_2", Time()).ok());
  ev = Read("evt_t_2");
  ASSERT_TRUE(ev.PublishedAt.has_value());
  EXPECT_EQ(ev.PublishedAt->UnixMicro(), clock_.Now().UnixMicro());
  EXPECT_TRUE(Pending(100).empty());

  // Blank ids send nothing; an unknown id changes nothing; neither is an error.
  statements_.Clear();
  for (const char* blank : {"", "   ", "\t\n"}) {
    ZELNOR_EXPECT_OK(MarkAgentPlatformActivityEventPublished(store_, ctx_, blank, at));
  }
  // Proves the blank ids were turned away before any SQL was sent; the unknown id below is not
  // held to that.
  EXPECT_TRUE(statements_.Sql().empty());
  ZELNOR_EXPECT_OK(MarkAgentPlatformActivityEventPublished(store_, ctx_, "evt_none", at));
  EXPECT_EQ(Read("evt_t_1").PublishAttempts, 1);
  EXPECT_EQ(Read("evt_t_2").PublishAttempts, 1);
}

TEST_F(OutboxTest, OneStatementEachUnderTheCallersContext) {
  Insert({Event("t", 1, clock_.Now())});
  // Drops the insert from the record, so the count of two below is one statement for the list and
  // one for the mark.
  statements_.Clear();
  ASSERT_EQ(Pending(10).size(), 1u);
  ZELNOR_ASSERT_OK(MarkAgentPlatformActivityEventPublished(store_, ctx_, "evt_t_1", Time()));
  EXPECT_EQ(statements_.Sent(), 2u);

  auto [done, cancel] = WithCancel(ctx_);
  // Canceled before either call, so both must report the caller's context instead of reaching the
  // database. The event is already published by now, yet the mark still has to fail and not pass
  // as a repeat.
  cancel();
  statements_.Clear();
  Result<std::vector<AgentPlatformActivityEventPO>> list =
      ListPendingAgentPlatformActivityEvents(store_, done, 10);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(context::Canceled)) << list.error().Text();
  Status mark = MarkAgentPlatformActivityEventPublished(store_, done, "evt_t_1", Time());
  ASSERT_FALSE(mark.ok());
  EXPECT_TRUE(mark.error().Is(context::Canceled)) << mark.error().Text();
  EXPECT_TRUE(statements_.Sql().empty());
}

TEST(TimelineJSONTest, SemanticEquality) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992; the pair would
  // compare equal if numbers passed through floating point.
  const Case cases[] = {
      {R"({"a":1,"b":[true,null]})", R"( { "b" : [ true , null ] , "a" : 1 } )", true},
      {R"({"s":"\u00e9<"})", R"({"s":"é\u003c"})", true},  // escape spelling
      {R"({"a":1})", R"({"a":1.0})", false},               // numbers by their text
      {R"({"id":9007199254740993})", R"({"id":9007199254740992})", false},
      {R"({"a":1} trailing)", R"({"a":1})", true},  // bytes after the first value not examined
      {R"({"a":1,"a":2})", R"({"a":2})", true},     // a repeated key: the last wins
      {"", "", false},
      {"{", "{", false},  // input that does not decode equals nothing, itself included
      {"{}", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentPlatformJSONSemanticallyEqual(c.left, c.right), c.equal)
        << c.left << " vs " << c.right;
  }
  // The number has more digits than a double can hold, and the stray x after the object must not
  // make decoding fail.
  Result<json::Value> big = AgentPlatformDecodeJSON(R"({"n":12345678901234567890.50} x)");
  ZELNOR_ASSERT_OK(big);
  EXPECT_FALSE(AgentPlatformDecodeJSON("").has_value());
  EXPECT_FALSE(AgentPlatformDecodeJSON("[1,").has_value());
}

// Equality as a jsonb column stores documents: numbers as numeric renders them, everything else
// as the semantic equality above.
TEST(TimelineJSONTest, StoredEquality) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  // An exponent moves the scale: 1.50e1 has two decimals, less one for the exponent, giving 15.0,
  // while 100e-2 has none plus two, giving 1.00. The scale does not drop below zero, so 1e2 is
  // 100.
  const Case cases[] = {
      {R"({"a":1e2})", R"({"a": 100})", true},  // jsonb gives 1e2 back as 100
      {R"({"a":1E+2})", R"({"a":100})", true},
      {R"({"a":1.5e1})", R"({"a":15})", true},
      {R"({"a":1.50e1})", R"({"a":15.0})", true},  // the scale is kept
      {R"({"a":1.50e1})", R"({"a":15})", false},
      {R"({"a":1E-2})", R"({"a":0.01})", true},
      {R"({"a":100e-2})", R"({"a":1.00})", true},
      {R"({"a":-0})", R"({"a":0})", true},
      {R"({"a":-0.0})", R"({"a":0.0})", true},
      {R"({"a":0e-3})", R"({"a":0.000})", true},
      {R"({"a":1})", R"({"a":1.0})", false},  // numbers still differ by their scale
      {R"({"a":1.50})", R"({"a":1.5})", false},
      {R"({"a":2})", R"({"a":3})", false},
      {R"({"b":[1e2,{"c":-1.5e-1}],"a":"x"})", R"({"a": "x", "b": [100, {"c": -0.15}]})", true},
      {R"({"a":"1e2"})", R"({"a":"100"})", false},  // strings are not numbers
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"", "", false},
      {"{", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentPlatformJSONStoredEqual(c.left, c.right), c.equal)
        << c.left << " vs " << c.right;
    // Run both ways round, because either side may hold the literal that needs converting.
    EXPECT_EQ(AgentPlatformJSONStoredEqual(c.right, c.left), c.equal)
        << c.right << " vs " << c.left;
  }
  // Literals that are no JSON numbers, or beyond what numeric holds, are kept as they are.
  for (const char* kept : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "1x", "1e999999999999"}) {
    EXPECT_EQ(agentPlatformJSONNumberAsStored(kept), kept);
  }
}

}  // namespace
}  // namespace zelnor::database

namespace zelnor::database {
namespace {

// agentPlatformJSONNumberAsStored against what PostgreSQL's jsonb gives back.
TEST_F(OutboxTest, NumbersAsJsonbGivesThemBack) {
  // Space-separated.
  const std::string literals =
      "0 -0 0.0 -0.0 1 -1 1.0 1.50 100 1e2 1E2 1e+2 1E-2 -1.5e-1 1.50e1 1.5e1 100e-2 "
      "0e-3 0.0e5 0.001e3 5e+1 1e0 1.23456e3 1.23456e10 12345678901234567890.50e-25 "
      "9007199254740993 123.456e-1 7e-20 -2.5e30 10e-1 0.10";
  std::istringstream words(literals);
  for (std::string literal; words >> literal;) {
    // The literal is bound as text and parsed by the jsonb cast, so PostgreSQL sees its exact
    // spelling; the outer cast returns its own rendering. For example, 1.23456e3 should come back
    // as 1234.56.
    Result<orm::ResultSet> rs = db_.Query(ctx_, "SELECT ((?::text)::jsonb)::text", literal);
    ZELNOR_ASSERT_OK(rs) << literal << ": " << rs.error().Text();
    EXPECT_EQ(agentPlatformJSONNumberAsStored(literal), rs->At(0, 0).text()) << literal;
  }
}

}  // namespace
}  // namespace zelnor::database
