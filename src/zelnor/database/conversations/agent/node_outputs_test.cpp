/*
 * Exercises storing and selecting node output versions, and the bookkeeping of follow-up requests,
 * against PostgreSQL and SQLite. Most cases deliver rows through the public functions, then read
 * back the current versions or the recorded statements, so both the stored result and the work
 * that led to it are checked. The fixture's session, clock and statement log are shared by the
 * helpers; a case clears the log just before the call whose statements it counts, and moves the
 * clock when a time stamp matters. The last two cases race sixteen threads on one slot or one
 * collection and run on PostgreSQL alone.
 */
#include "zelnor/database/conversations/agent/node_outputs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/node_outputs_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using NodeOutVersion = WorkflowAgentNodeOutputVersionPO;
using NodeOutRequest = WorkflowAgentNodeFollowupRequestPO;

// A version of node n1 in project p1, delivered by message msg of run r-<msg>.
NodeOutVersion NodeOutV(const std::string& id, const std::string& msg, const std::string& slot,
                        bool current = true, const std::string& node = "n1") {
  // Run and node run are both derived from the message: "m2" gives "r-m2" and "nr-m2". Two
  // versions built with the same message and slot therefore count as one delivery whatever their
  // ids, which is how the cases below make a replay. A look-up by all six ids must name the node
  // run that fits the message.
  NodeOutVersion v;
  v.ID = id;
  v.ProjectID = "p1";
  v.WorkflowRunID = "wr1";
  v.NodeRunID = "nr-" + msg;
  v.NodeID = node;
  v.PlatformConversationID = "conv1";
  v.AgentPlatformRunID = "r-" + msg;
  v.MessageID = msg;
  v.OutputSlot = slot;
  v.OutputRefsJSON = orm::Json(R"([{"kind":"image"}])");
  // The raw string is closed and reopened around the id, so "b1" yields ["res-b1"], the text that
  // Reads searches for.
  v.ResourceIDsJSON = orm::Json(R"(["res-)" + id + R"("])");
  v.SourceType = "agent_message";
  v.IsCurrent = current;
  return v;
}

// Client run id and run id follow from the row id ("f1" gives "client-f1" and "run-f1"), so rows
// with different ids clash only on node run and key unless a case overwrites a field.
NodeOutRequest NodeOutR(const std::string& id, const std::string& nodeRun, const std::string& key,
                        const std::string& status = "created") {
  NodeOutRequest r;
  r.ID = id;
  r.ProjectID = "p1";
  r.WorkflowRunID = "wr1";
  r.NodeRunID = nodeRun;
  r.PlatformConversationID = "conv1";
  r.IdempotencyKey = key;
  r.ClientRunID = "client-" + id;
  r.AgentPlatformRunID = "run-" + id;
  r.CreditSourceID = "credit-1";
  r.CreditReservationJSON = orm::Json(R"({"amount":3})");
  r.Status = status;
  r.CreatedBy = 7;
  return r;
}

// Keeps the order of the rows, so a comparison with the result checks sorting as well as
// membership.
std::vector<std::string> NodeOutIds(const std::vector<NodeOutVersion>& rows) {
  std::vector<std::string> ids;
  for (const NodeOutVersion& v : rows) ids.push_back(v.ID);
  return ids;
}

TEST(NodeOutputSlotKeyTest, TrimsEachPartAndJoinsWithTheUnitSeparator) {
  // Each part carries a different kind of white space (space, tab, newline), since the trim has to
  // cover more than blanks.
  workflowAgentOutputSlotKey k = newWorkflowAgentOutputSlotKey(" p1\t", "\nn1 ", "  result ");
  EXPECT_EQ(k.ProjectID, "p1");
  EXPECT_EQ(k.NodeID, "n1");
  EXPECT_EQ(k.OutputSlot, "result");
  EXPECT_EQ(k.String(), std::string("p1\x1f") + "n1\x1f" + "result");
}

// Fixture for one dialect per run. The statement log is asserted by exact count and position in
// several cases, so extra statements sent by a helper between a Clear and a check would break
// them.
class NodeOutputsTest : public zelnor::testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be tested here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<NodeOutVersion, NodeOutRequest>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    // Drops the migration's statements from the log; SlotLockByDialect and the lock-order case
    // read it from the start without clearing it themselves.
    statements_.Clear();
  }

  // Goes through the public store function, so replay checks, locks and demotion all take part.
  // Rows that must bypass these are written with db_.Create instead.
  void Deliver(const std::vector<NodeOutVersion>& versions) {
    Status st = CreateWorkflowAgentNodeOutputVersions(store_, ctx_, versions);
    ZELNOR_ASSERT_OK(st);
  }
  // Non-fatal checks are used because GoogleTest's fatal ones need a function returning void.
  // After a failed read the list is empty, so the caller's comparison normally fails too.
  std::vector<std::string> CurrentIds(const std::string& node = "n1") {
    Result<std::vector<NodeOutVersion>> rows =
        ListCurrentWorkflowAgentNodeOutputVersions(store_, ctx_, "p1", node);
    ZELNOR_EXPECT_OK(rows);
    return rows ? NodeOutIds(*rows) : std::vector<std::string>{};
  }
  int64_t Rows() {
    Result<int64_t> n = db_.Model<NodeOutVersion>().Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    // -1 can't equal a real row count, so a failed count can't pass for an expected one.
    return n.value_or(-1);
  }
  // Counts statements by their leading keyword, case-sensitively: "UPDATE" stands for demotions
  // and "INSERT" for stored versions. A statement that merely contains the word further on isn't
  // counted.
  size_t SentLike(std::string_view prefix) {
    size_t n = 0;
    for (const std::string& s : statements_.Sql()) n += s.starts_with(prefix) ? 1 : 0;
    return n;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Every TEST_P below runs once per dialect, with the dialect's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Dialects, NodeOutputsTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(NodeOutputsTest, TablesCarryTheirUniqueIndexes) {
  for (auto [table, index] : std::vector<std::pair<std::string, std::string>>{
           {"workflow_agent_node_output_versions", "idx_workflow_agent_output_versions_source"},
           {"workflow_agent_node_output_versions",
            "idx_workflow_agent_output_versions_current_slot"},
           {"workflow_agent_node_followup_requests", "idx_workflow_agent_followup_node_key"},
           {"workflow_agent_node_followup_requests",
            "idx_workflow_agent_node_followup_requests_client_run_id"}}) {
    Result<bool> has = db_.HasIndex(ctx_, table, index);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << index;
  }
  // Written directly, a second current version of a slot is refused; versions that are not
  // current are not limited.
  NodeOutVersion first = NodeOutV("a1", "m1", "result");
  // Written straight through the session, so nothing demotes the old version and the index alone
  // has to refuse the second one.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &first));
  // Another message means another run and source, so the clash can only come from the current-slot
  // index and not from the one on run, message and slot.
  NodeOutVersion second = NodeOutV("a2", "m2", "result");
  Status dup = db_.Create(ctx_, &second);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(dup.error())) << dup.error().Text();
  // Two rows of the same slot that aren't current are both accepted, although a1 is current there:
  // the partial index leaves them out.
  for (const char* id : {"a3", "a4"}) {
    NodeOutVersion old = NodeOutV(id, std::string("m-") + id, "result", false);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &old));
  }
}

TEST_P(NodeOutputsTest, SlotLockByDialect) {
  const workflowAgentOutputSlotKey key = newWorkflowAgentOutputSlotKey(" p1", "n1 ", "result");
  // The lock lasts until its transaction ends, so it is taken on a store bound to tx; on the plain
  // store it wouldn't belong to this transaction.
  Status st = store_.DB.Transaction(ctx_, [&](orm::Session& tx) {
    return lockWorkflowAgentOutputSlot(store_.WithTx(tx), ctx_, key);
  });
  ZELNOR_ASSERT_OK(st);
  const auto sent = statements_.Statements();
  // The three statements are the begin, the lock and the commit, which puts the lock at index 1.
  ASSERT_EQ(sent.size(), 3u);
  if (postgres()) {
    EXPECT_EQ(sent[1].sql, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))");
    // The single bound argument holds the whole lock name with the padding already gone, so " p1"
    // and "p1" lock the same slot.
    EXPECT_EQ(sent[1].args.at(0).text(),
              std::string("workflow_agent_output_slot\x1f") + "p1\x1f" + "n1\x1f" + "result");
  } else {
    // Without advisory locks the slot's rows are read instead. The ORDER BY checked here is also
    // what the delivery case looks for to prove that no such read took place.
    EXPECT_NE(sent[1].sql.find("workflow_agent_node_output_versions"), std::string::npos);
    EXPECT_NE(sent[1].sql.find("output_slot"), std::string::npos);
    EXPECT_NE(sent[1].sql.find("ORDER BY"), std::string::npos);
    EXPECT_EQ(sent[1].args.at(0).text(), "p1");
  }
}

TEST_P(NodeOutputsTest, DeliveriesKeepOneCurrentVersionPerSlot) {
  // Two slots from one message: both stay current, because the limit of one applies per slot and
  // not per node or message.
  Deliver({NodeOutV("a1", "m1", "result"), NodeOutV("a2", "m1", "preview")});
  // Moves time on so that the stamp of the demotion differs from the creation time of a1.
  clock_.Advance(std::chrono::seconds(1));
  Deliver({NodeOutV("b1", "m2", "result")});
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"a2", "b1"}));  // slot order
  Result<NodeOutVersion> old =
      GetWorkflowAgentNodeOutputVersion(store_, ctx_, "p1", "wr1", "nr-m1", "n1", "conv1", "a1");
  ZELNOR_ASSERT_OK(old);
  EXPECT_FALSE(old->IsCurrent);
  EXPECT_TRUE(old->UpdatedAt.Equal(clock_.StoredNow()));  // stamped when demoted

  // A second delivery of the same versions is skipped whole: nothing demoted, nothing inserted.
  statements_.Clear();
  // A new id doesn't make a new version: run r-m2, message m2 and slot "result" are already stored
  // as b1, so the row is dropped before anything is demoted.
  Deliver({NodeOutV("b1-again", "m2", "result")});
  EXPECT_EQ(SentLike("UPDATE"), 0u);
  EXPECT_EQ(SentLike("INSERT"), 0u);
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"a2", "b1"}));
  // a1, a2 and b1; neither the demotion of a1 nor the replay changed the number of rows.
  EXPECT_EQ(Rows(), 3);

  // A version that is not current takes no lock and demotes nothing.
  statements_.Clear();
  Deliver({NodeOutV("c1", "m3", "result", false)});
  EXPECT_EQ(SentLike("UPDATE"), 0u);
  EXPECT_EQ(SentLike("INSERT"), 1u);
  // Looks for both forms of the lock, the advisory call and the ordered row read, so the one loop
  // serves either dialect.
  for (const std::string& s : statements_.Sql()) {
    EXPECT_EQ(s.find("pg_advisory"), std::string::npos) << s;
    EXPECT_EQ(s.find("ORDER BY"), std::string::npos) << s;  // the row-lock read
  }
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"a2", "b1"}));

  // An empty delivery sends nothing.
  statements_.Clear();
  Deliver({});
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_P(NodeOutputsTest, ANewCollectionReplacesTheNodesWholeCurrentCollection) {
  // x uses the plain slot "result", which shares the prefix of the item slots but isn't part of
  // the collection, so it has to survive the next delivery.
  Deliver({NodeOutV("a", "m1", "result::items::a"), NodeOutV("b", "m1", "result::items::b"),
           NodeOutV("c", "m1", "result::items::c"), NodeOutV("x", "m1", "result")});
  // The second collection has no item c. Demoting slot by slot would leave the old c current
  // beside a2 and b2; retiring the whole family is what removes it.
  Deliver({NodeOutV("a2", "m2", "result::items::a"), NodeOutV("b2", "m2", "result::items::b")});
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"x", "a2", "b2"}));
  // Replayed, the second collection changes nothing.
  statements_.Clear();
  // Fresh ids with m2's message and slots: all items are stored already, so the family must not be
  // retired. Retiring it here would leave the node with no current collection, as the skipped
  // items insert nothing in its place.
  Deliver({NodeOutV("a3", "m2", "result::items::a"), NodeOutV("b3", "m2", "result::items::b")});
  EXPECT_EQ(SentLike("UPDATE"), 0u);
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"x", "a2", "b2"}));
  // Another node's collection is its own.
  Deliver({NodeOutV("o", "m4", "result::items::a", true, "n2")});
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"x", "a2", "b2"}));
  // Node n2 uses the same slot name, yet retirement and currency are decided per node, so neither
  // node disturbs the other.
  EXPECT_EQ(CurrentIds("n2"), (std::vector<std::string>{"o"}));
}

TEST_P(NodeOutputsTest, CollectionFamilyLocksComeFirstAndAscending) {
  if (!postgres()) GTEST_SKIP() << "advisory locks are PostgreSQL's";
  // The versions are given in descending order on purpose; locks taken in the order of arrival
  // would give a different list below.
  Deliver({NodeOutV("z", "m1", "result::items::z", true, "n9"),
           NodeOutV("s", "m1", "solo", true, "n9"),
           NodeOutV("a", "m1", "result::items::a", true, "n1")});
  std::vector<std::string> locked;
  for (const auto& s : statements_.Statements()) {
    // Keeps just the advisory locks, in the order sent, and reads each name from its first
    // argument.
    if (s.sql.find("hashtextextended") != std::string::npos) locked.push_back(s.args.at(0).text());
  }
  const std::string pre = "workflow_agent_output_slot\x1fp1\x1f";
  // Two family keys (n1, n9) come before three slot keys, each group ascending; "solo" isn't a
  // collection item and adds no family key. Since all deliveries take the shared locks in one
  // order, two of them can't each hold a lock the other is waiting for.
  EXPECT_EQ(locked, (std::vector<std::string>{pre + "n1\x1fresult::items::*",
                                              pre + "n9\x1fresult::items::*",
                                              pre + "n1\x1fresult::items::a",
                                              pre + "n9\x1fresult::items::z", pre + "n9\x1fsolo"}));
}

TEST_P(NodeOutputsTest, AFaultAtTheThirdVersionKeepsTheOldCurrentOnes) {
  Deliver({NodeOutV("a1", "m1", "s1"), NodeOutV("a2", "m1", "s2"), NodeOutV("a3", "m1", "s3")});
  // Statement positions are counted from this point, so the first delivery has to leave the log.
  statements_.Clear();
  // BEGIN, three slot locks, then per version: replay check, demotion, insert. The 13th
  // statement is the third insert.
  statements_.FailAt(13, Errorf("injected"));
  Status st = CreateWorkflowAgentNodeOutputVersions(
      store_, ctx_,
      std::vector<NodeOutVersion>{NodeOutV("b1", "m2", "s1"), NodeOutV("b2", "m2", "s2"),
                                  NodeOutV("b3", "m2", "s3")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected");
  const auto sent = statements_.Statements();
  // The log counts from zero, so index 12 is the thirteenth statement: 1 for the begin, 2 to 4 for
  // the locks, then 5 to 7, 8 to 10 and 11 to 13 for the three versions. At least thirteen are
  // required, as the rollback may be logged after it.
  ASSERT_GE(sent.size(), 13u);
  EXPECT_TRUE(sent[12].refused);
  EXPECT_TRUE(sent[12].sql.starts_with("INSERT")) << sent[12].sql;
  // When the fault struck, all three old versions were demoted and b1 and b2 inserted within the
  // transaction; getting the first three ids back shows that all of it was undone.
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(Rows(), 3);
}

TEST_P(NodeOutputsTest, SelectMakesAnOlderVersionCurrentAgain) {
  Deliver({NodeOutV("a1", "m1", "result"), NodeOutV("a2", "m1", "preview")});
  Deliver({NodeOutV("b1", "m2", "result")});
  clock_.Advance(std::chrono::seconds(5));

  Result<WorkflowAgentNodeOutputSelection> s =
      SelectWorkflowAgentNodeOutputVersion(store_, ctx_, "p1", "wr1", "nr-m1", "n1", "conv1", "a1");
  ZELNOR_ASSERT_OK(s);
  // Selected must show the state after the change: a1 was stored as not current until this call.
  EXPECT_EQ(s->Selected.ID, "a1");
  EXPECT_TRUE(s->Selected.IsCurrent);
  EXPECT_EQ(NodeOutIds(s->Current),
            (std::vector<std::string>{"a2", "a1"}));  // "preview" < "result"
  // Reads again outside the select, so the change is known to be committed and not just present in
  // the returned value.
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"a2", "a1"}));

  // Named with another node run, conversation or padded id: not found, nothing changed.
  struct Case {
    std::string name, nodeRun, conv, id;
  };
  // b1 really belongs to nr-m2 and conv1; the first three rows each get one id wrong, and the last
  // names a version that doesn't exist. The padded id misses because a select compares ids as
  // given, unlike the plain look-up in Reads.
  for (const Case& c : std::vector<Case>{{"node run", "nr-m1", "conv1", "b1"},
                                         {"conversation", "nr-m2", "conv2", "b1"},
                                         {"padded id", "nr-m2", "conv1", " b1"},
                                         {"missing", "nr-m2", "conv1", "zz"}}) {
    Result<WorkflowAgentNodeOutputSelection> miss = SelectWorkflowAgentNodeOutputVersion(
        store_, ctx_, "p1", "wr1", c.nodeRun, "n1", c.conv, c.id);
    ASSERT_FALSE(miss.has_value()) << c.name;
    EXPECT_TRUE(miss.error().Is(orm::ErrRecordNotFound)) << c.name;
  }
  // A miss has to leave a1 current; demoting before the version is found would leave the slot
  // "result" without a current one.
  EXPECT_EQ(CurrentIds(), (std::vector<std::string>{"a2", "a1"}));
}

TEST_P(NodeOutputsTest, Reads) {
  Deliver({NodeOutV("a1", "m1", "result"), NodeOutV("a2", "m1", "preview")});
  clock_.Advance(std::chrono::seconds(1));
  Deliver({NodeOutV("b1", "m2", "result")});
  // o1 has the node and slot of b1 but another workflow run. It separates the two lists below: the
  // one by run leaves it out, the one by message includes it.
  NodeOutVersion other = NodeOutV("o1", "m3", "result");
  other.WorkflowRunID = "wr2";
  Deliver({other});

  // All six ids are padded and still match, since this look-up trims them first.
  Result<NodeOutVersion> got = GetWorkflowAgentNodeOutputVersion(
      store_, ctx_, " p1", "wr1 ", "\tnr-m2", " n1", "conv1 ", " b1 ");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->ID, "b1");
  EXPECT_EQ(got->ResourceIDsJSON.text.find("res-b1") != std::string::npos, true);
  // Each id exists in some row, but b1 belongs to wr1; the ids have to match together in a single
  // row.
  Result<NodeOutVersion> miss =
      GetWorkflowAgentNodeOutputVersion(store_, ctx_, "p1", "wr2", "nr-m2", "n1", "conv1", "b1");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(orm::ErrRecordNotFound));

  Result<std::vector<NodeOutVersion>> byRun =
      ListWorkflowAgentNodeOutputVersionsByWorkflowRun(store_, ctx_, " p1 ", " wr1");
  ZELNOR_ASSERT_OK(byRun);
  // a1 and a2 come from one delivery and tie on creation time, so the id decides; b1 follows
  // because the clock was moved before it.
  EXPECT_EQ(NodeOutIds(*byRun),
            (std::vector<std::string>{"a1", "a2", "b1"}));  // created_at, then id

  std::vector<std::string> msgs{"m2", "m3"};
  Result<std::vector<NodeOutVersion>> byMsg =
      ListWorkflowAgentNodeOutputVersionsByMessages(store_, ctx_, "p1", "conv1", msgs);
  ZELNOR_ASSERT_OK(byMsg);
  EXPECT_EQ(NodeOutIds(*byMsg), (std::vector<std::string>{"b1", "o1"}));

  statements_.Clear();
  // With no message ids the answer is an empty list and not an error, and the database isn't
  // asked.
  Result<std::vector<NodeOutVersion>> none =
      ListWorkflowAgentNodeOutputVersionsByMessages(store_, ctx_, "p1", "conv1", {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_P(NodeOutputsTest, FollowupRequestsAreUniquePerNodeKeyAndClientRun) {
  ZELNOR_ASSERT_OK(
      CreateWorkflowAgentNodeFollowupRequest(store_, ctx_, NodeOutR("f1", "nr1", "k1")));
  // f2 keeps its own client run id, so just the pair nr1 and k1 clashes. f3 is the opposite: its
  // pair nr2 and k1 is free and just the client run id clashes. Each unique index is thus tested
  // alone.
  NodeOutRequest sameKey = NodeOutR("f2", "nr1", "k1");
  NodeOutRequest sameClient = NodeOutR("f3", "nr2", "k1");
  sameClient.ClientRunID = "client-f1";
  for (const NodeOutRequest& r : {sameKey, sameClient}) {
    Status st = CreateWorkflowAgentNodeFollowupRequest(store_, ctx_, r);
    ASSERT_FALSE(st.ok()) << r.ID;
    EXPECT_TRUE(orm::IsUniqueViolation(st.error())) << st.error().Text();
  }
  // Reuses the pair nr2 and k1 of the refused f3: a refused insert must leave nothing behind, and
  // the same key is allowed under another node run.
  ZELNOR_ASSERT_OK(
      CreateWorkflowAgentNodeFollowupRequest(store_, ctx_, NodeOutR("f4", "nr2", "k1")));

  // The look-ups run while the table is being built, so all results are fetched before the first
  // is checked.
  struct Case {
    std::string name;
    Result<std::optional<NodeOutRequest>> got;
    std::string want;  // "" for none
  };
  const std::vector<Case> cases = {
      {"node key", GetWorkflowAgentNodeFollowupRequest(store_, ctx_, "nr2", "k1"), "f4"},
      {"node key untrimmed", GetWorkflowAgentNodeFollowupRequest(store_, ctx_, " nr2", "k1"), ""},
      {"run trimmed",
       GetWorkflowAgentNodeFollowupRequestByAgentPlatformRunID(store_, ctx_, " run-f1 "), "f1"},
      {"run missing",
       GetWorkflowAgentNodeFollowupRequestByAgentPlatformRunID(store_, ctx_, "run-x"), ""},
      {"client trimmed",
       GetWorkflowAgentNodeFollowupRequestByClientRunID(store_, ctx_, "\tclient-f4"), "f4"},
      {"client missing", GetWorkflowAgentNodeFollowupRequestByClientRunID(store_, ctx_, "client-x"),
       ""},
  };
  for (const Case& c : cases) {
    ZELNOR_ASSERT_OK(c.got) << c.name << ": " << c.got.error().Text();
    // Tells apart the two levels of the result: the call itself succeeded, and the inner optional
    // says whether a row was found. Finding none becomes "" so that one comparison covers both.
    EXPECT_EQ(c.got->has_value() ? (*c.got)->ID : "", c.want) << c.name;
  }
  // Reads the row back in full to show that the creator, credit source and reservation survive
  // storage.
  Result<std::optional<NodeOutRequest>> full =
      GetWorkflowAgentNodeFollowupRequest(store_, ctx_, "nr1", "k1");
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ((*full)->CreatedBy, 7);
  EXPECT_EQ((*full)->CreditSourceID, "credit-1");
  EXPECT_NE((*full)->CreditReservationJSON.text.find("amount"), std::string::npos);
}

TEST_P(NodeOutputsTest, FollowupUpdateStampsAndRefusesUncheckedKeys) {
  ZELNOR_ASSERT_OK(
      CreateWorkflowAgentNodeFollowupRequest(store_, ctx_, NodeOutR("f1", "nr1", "k1")));
  // Without the step the creation stamp would equal the current time, and the check on the empty
  // map would pass even if nothing had been written.
  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(UpdateWorkflowAgentNodeFollowupRequest(store_, ctx_, "f1", {}));
  Result<std::optional<NodeOutRequest>> got =
      GetWorkflowAgentNodeFollowupRequestByClientRunID(store_, ctx_, "client-f1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->UpdatedAt.Equal(clock_.StoredNow()));  // an empty map still stamps

  ZELNOR_ASSERT_OK(UpdateWorkflowAgentNodeFollowupRequest(
      store_, ctx_, "f1", {{"status", "running"}, {"event_resume_token", "tok-9"}}));
  got = GetWorkflowAgentNodeFollowupRequestByClientRunID(store_, ctx_, "client-f1");
  EXPECT_EQ((*got)->Status, "running");
  EXPECT_EQ((*got)->EventResumeToken, "tok-9");
  // An id that matches no row updates nothing and still succeeds, so callers can't use the status
  // to learn whether a request exists.
  ZELNOR_ASSERT_OK(
      UpdateWorkflowAgentNodeFollowupRequest(store_, ctx_, "nobody", {{"status", "x"}}));

  struct Case {
    std::string name;
    orm::ColumnMap map;
  };
  // The first two maps pair a bad key with a valid "status", so writing the valid part alone would
  // show up below as "done". The third key is a piece of SQL instead of a column name and is
  // refused because it names no column of the record.
  const std::vector<Case> cases = {
      {"unknown column", {{"status", "done"}, {"no_such_column", "x"}}},
      {"primary key", {{"id", "f9"}, {"status", "done"}}},
      {"injection", {{"status = 'done', created_by", 1}}},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = UpdateWorkflowAgentNodeFollowupRequest(store_, ctx_, "f1", c.map);
    EXPECT_FALSE(st.ok()) << c.name;
    // Zero statements shows that the keys are checked before the database is involved, so there is
    // nothing to roll back.
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  got = GetWorkflowAgentNodeFollowupRequestByClientRunID(store_, ctx_, "client-f1");
  EXPECT_EQ((*got)->ID, "f1");
  EXPECT_EQ((*got)->Status, "running");
}

TEST_P(NodeOutputsTest, FollowupLists) {
  std::vector<NodeOutRequest> rows;
  // i from 0 to 1001 gives 1002 unfinished rows, just above the default limit of 1000; the last
  // three are finished.
  for (int i = 0; i < 1005; ++i) {
    // Three unfinished statuses in turn for the first 1002, finished after that.
    const char* status = i >= 1002 ? "succeeded"
                                   : (i % 3 == 0   ? "created"
                                      : i % 3 == 1 ? "reserved"
                                                   : "running");
    // Adding 10000 keeps all ids at five digits, so their order as text equals their order as
    // numbers.
    NodeOutRequest r =
        NodeOutR("f" + std::to_string(10000 + i), "nr" + std::to_string(i), "k", status);
    // Runs against the id order: f10000 is the newest and f11004 the oldest, so sorting by id
    // instead of creation time would put the wrong row first.
    r.CreatedAt = Time::FromUnix(1700000000 - i, 0);  // later ids are older
    r.UpdatedAt = r.CreatedAt;
    rows.push_back(std::move(r));
  }
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));

  struct Case {
    int64_t limit;
    size_t want;
  };
  // Zero and -3 fall back to 1000, while 5000 returns all 1002 unfinished rows: 1000 is a default
  // and not a ceiling.
  for (Case c : std::vector<Case>{{0, 1000}, {-3, 1000}, {2, 2}, {5000, 1002}}) {
    Result<std::vector<NodeOutRequest>> got =
        ListRecoverableWorkflowAgentNodeFollowupRequests(store_, ctx_, c.limit);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->size(), c.want) << c.limit;
    // front() on an empty vector is undefined, and the size check above doesn't stop the case when
    // it fails.
    if (!got->empty()) {
      // i = 1001 is the last unfinished row. f11002 to f11004 are older still but "succeeded", so
      // one of them would come first if the status filter were lost.
      EXPECT_EQ(got->front().ID, "f11001") << c.limit;  // the oldest unfinished
    }
  }

  std::vector<NodeOutRequest> mine = {NodeOutR("a", "nrX", "k1"), NodeOutR("b", "nrX", "k2"),
                                      NodeOutR("c", "nrX", "k3")};
  // a and b get the same update time to bring out the tie-break; c is older and must come last.
  mine[0].UpdatedAt = mine[1].UpdatedAt = Time::FromUnix(1800000000, 0);
  mine[2].UpdatedAt = Time::FromUnix(1700000000, 0);
  for (NodeOutRequest& r : mine)
    ZELNOR_ASSERT_OK(CreateWorkflowAgentNodeFollowupRequest(store_, ctx_, r));
  Result<std::vector<NodeOutRequest>> byNode =
      ListWorkflowAgentNodeFollowupRequestsByNodeRunID(store_, ctx_, " p1", "nrX ");
  ZELNOR_ASSERT_OK(byNode);
  std::vector<std::string> ids;
  for (const NodeOutRequest& r : *byNode) ids.push_back(r.ID);
  // On equal update times the higher id comes first, so b precedes a; the padded ids in the call
  // above still match.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_P(NodeOutputsTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies one millisecond in the past, so the context is expired from the start and no
  // waiting is needed. The second binding is named only because both parts of the pair must be.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // Generic so that it accepts both Status and Result: either one tests true on success, which
  // becomes a nil Error.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  const std::vector<std::string> msgs{"m1"};
  // One entry for each database call the header declares. The ids are filled in on purpose: a
  // blank id or an empty list is answered without a statement anyway, which would hide a missing
  // check of the context. A new call in the header needs an entry here.
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"Create",
       [&](const Context& c) {
         return err(CreateWorkflowAgentNodeOutputVersions(
             store_, c, std::vector<NodeOutVersion>{NodeOutV("a", "m1", "result")}));
       }},
      {"Select",
       [&](const Context& c) {
         return err(SelectWorkflowAgentNodeOutputVersion(store_, c, "p1", "wr1", "nr", "n1",
                                                         "conv1", "a"));
       }},
      {"Get",
       [&](const Context& c) {
         return err(
             GetWorkflowAgentNodeOutputVersion(store_, c, "p1", "wr1", "nr", "n1", "conv1", "a"));
       }},
      {"Current",
       [&](const Context& c) {
         return err(ListCurrentWorkflowAgentNodeOutputVersions(store_, c, "p1", "n1"));
       }},
      {"ByWorkflowRun",
       [&](const Context& c) {
         return err(ListWorkflowAgentNodeOutputVersionsByWorkflowRun(store_, c, "p1", "wr1"));
       }},
      {"ByMessages",
       [&](const Context& c) {
         return err(ListWorkflowAgentNodeOutputVersionsByMessages(store_, c, "p1", "conv1", msgs));
       }},
      {"CreateFollowup",
       [&](const Context& c) {
         return err(CreateWorkflowAgentNodeFollowupRequest(store_, c, NodeOutR("f1", "nr1", "k1")));
       }},
      {"UpdateFollowup",
       [&](const Context& c) {
         return err(UpdateWorkflowAgentNodeFollowupRequest(store_, c, "f1", {}));
       }},
      {"GetFollowup",
       [&](const Context& c) {
         return err(GetWorkflowAgentNodeFollowupRequest(store_, c, "nr1", "k1"));
       }},
      {"ByRun",
       [&](const Context& c) {
         return err(GetWorkflowAgentNodeFollowupRequestByAgentPlatformRunID(store_, c, "r"));
       }},
      {"ByClientRun",
       [&](const Context& c) {
         return err(GetWorkflowAgentNodeFollowupRequestByClientRunID(store_, c, "c"));
       }},
      {"Recoverable",
       [&](const Context& c) {
         return err(ListRecoverableWorkflowAgentNodeFollowupRequests(store_, c, 0));
       }},
      {"ByNodeRun",
       [&](const Context& c) {
         return err(ListWorkflowAgentNodeFollowupRequestsByNodeRunID(store_, c, "p1", "nr1"));
       }},
  };
  for (const auto& [name, call] : ops) {
    // Checks the two causes separately, so a call that reports cancellation for an expired
    // deadline fails.
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Error e = call(c);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

// ---- races (PostgreSQL: the advisory slot lock)

TEST_P(NodeOutputsTest, ConcurrentDeliveriesAndSelectsOnOneSlotKeepOneCurrentVersion) {
  if (!postgres()) GTEST_SKIP() << "one SQLite connection";
  // Gives the selecting threads a version that exists from the start, whichever thread comes
  // first.
  Deliver({NodeOutV("seed", "m0", "result")});
  constexpr int kCallers = 16;
  // Counts all callers, so none goes on until every thread has arrived; otherwise early threads
  // could finish before later ones start and hardly overlap.
  std::latch start(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 4; ++round) {
        Status st;
        // Callers 3, 7, 11 and 15 select the seed again and again; the other twelve deliver. Both
        // paths demote and set the current version of the same slot, so they have to exclude each
        // other.
        if (i % 4 == 3) {
          Result<WorkflowAgentNodeOutputSelection> s = SelectWorkflowAgentNodeOutputVersion(
              store_, ctx_, "p1", "wr1", "nr-m0", "n1", "conv1", "seed");
          if (!s) st = Fail(s.error());
        } else {
          // Unique per caller and round, such as "m5-2", so the only replays are the ones made on
          // purpose just below.
          const std::string msg = "m" + std::to_string(i) + "-" + std::to_string(round);
          // the same delivery twice: a replay in flight
          st = CreateWorkflowAgentNodeOutputVersions(
              store_, ctx_, std::vector<NodeOutVersion>{NodeOutV("v-" + msg, msg, "result")});
          if (st) {
            st = CreateWorkflowAgentNodeOutputVersions(
                store_, ctx_, std::vector<NodeOutVersion>{NodeOutV("v2-" + msg, msg, "result")});
          }
        }
        if (!st) {
          // Each thread writes its own element and the vector never changes size, so no mutex is
          // needed. The checks stay on the main thread, after the joins.
          errors[i] = st.error().Text();
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  // More than one would mean two writers each missed the other's version, none that a demotion
  // wasn't followed by a new current version.
  EXPECT_EQ(CurrentIds().size(), 1u);
  // The seed plus twelve delivering callers with four rounds each, 49 rows; a repeated delivery
  // that got stored would raise the number.
  EXPECT_EQ(Rows(), 1 + 12 * 4);
}

TEST_P(NodeOutputsTest, ConcurrentCollectionsOnOneNodeLeaveOneWholeCollection) {
  if (!postgres()) GTEST_SKIP() << "one SQLite connection";
  constexpr int kCallers = 16;
  std::latch start(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Two callers per message: each collection is also delivered twice at once.
      const std::string msg = "m" + std::to_string(i / 2);
      // Callers 0 and 1 both deliver m0 but with ids of their own, "m0-a-0" and "m0-a-1", so a
      // replay has to be recognised by its source and not by a clash of primary keys.
      std::vector<NodeOutVersion> items = {
          NodeOutV(msg + "-a-" + std::to_string(i), msg, "result::items::a"),
          NodeOutV(msg + "-b-" + std::to_string(i), msg, "result::items::b")};
      // Callers 0, 4, 8 and 12 add a slot on another node. Their deliveries then hold family and
      // slot locks of two nodes at once, the mix in which an inconsistent lock order could
      // deadlock.
      if (i % 4 == 0)
        items.push_back(
            NodeOutV("solo-" + std::to_string(i), "x" + std::to_string(i), "solo", true, "n2"));
      start.arrive_and_wait();
      Status st = CreateWorkflowAgentNodeOutputVersions(store_, ctx_, items);
      if (!st) errors[i] = st.error().Text();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  Result<std::vector<NodeOutVersion>> current =
      ListCurrentWorkflowAgentNodeOutputVersions(store_, ctx_, "p1", "n1");
  ZELNOR_ASSERT_OK(current);
  // Two items, one for slot a and one for b. Which message wins depends on timing, so no
  // particular ids are expected.
  ASSERT_EQ(current->size(), 2u);
  // Equal slot counts alone would also allow a from one message and b from another; the same
  // message on both shows that the collections replaced each other as wholes.
  EXPECT_EQ((*current)[0].MessageID, (*current)[1].MessageID);  // one message's collection
  // Four callers delivered "solo" from four different messages, and the slot still ends with a
  // single current version.
  EXPECT_EQ(CurrentIds("n2").size(), 1u);
}

}  // namespace
}  // namespace zelnor::database
