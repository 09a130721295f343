/*
 * Exercises the agent run store against a PostgreSQL session, with a clock the tests move by hand
 * and a recorder that counts the statements sent. A fixture migrates the tables and creates one
 * conversation; each test then adds its runs, calls the store and reads the rows back. Most tests
 * are tables of cases run in order against shared rows, so an earlier case can set up the state a
 * later one needs. The statement count tells a call refused for its arguments from one that
 * reached the database and matched nothing. Two tests race 16 connections over one row, and others
 * inject faults or cancel the context to see that nothing is left half written.
 */
#include "zelnor/database/conversations/agent/platform_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/conversations/agent/conversations.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using Statuses = std::vector<std::string>;

// Conversation conv-1 (user 7, project p1, thread t1) and the runs each test adds.
class RunStoreTest : public testsupport::PostgresSessionTest {
 protected:
  // The early return is needed because a skip or fatal failure in the base SetUp only leaves that
  // function, and the lines below would go on without a usable session. The recorder is cleared
  // last, so a test's counts do not include the migration or the conversation's insert.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformConversationPO, AgentPlatformRunPO, ProjectPO,
                                AccountDeletionFencePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // This handle never has the account-deletion guards enabled, so runs go in without a look at
    // their conversation. Tests rely on that to add runs on threads t2 and t3 although conv-1
    // belongs to t1.
    store_ = Database(db_, false);
    AgentPlatformConversationPO conv;
    conv.ID = "conv-1";
    conv.ProjectID = "p1";
    conv.ThreadID = "t1";
    conv.UserID = 7;
    ZELNOR_ASSERT_OK(CreateAgentPlatformConversation(store_, ctx_, &conv));
    statements_.Clear();
  }

  // A run of conv-1 created now; later calls are newer (the clock moves a second first).
  AgentPlatformRunPO Add(const std::string& id, const std::string& status = "created",
                         const std::string& client = "", const std::string& thread = "t1") {
    // A create fills a zero CreatedAt from this clock. Moving it first gives two runs added in a
    // row different times, so "newest" is settled by time and not by the run_id tie-break.
    clock_.Advance(std::chrono::seconds(1));
    AgentPlatformRunPO run;
    run.RunID = id;
    run.ConversationID = "conv-1";
    run.ProjectID = "p1";
    run.ThreadID = thread;
    // A thread takes a client run id only once, so the default is derived from the run id: "r1"
    // gets "client-r1". Several runs can then share thread t1 without a clash. An empty client
    // argument means this default, not a run stored with an empty client id.
    run.ClientRunID = client.empty() ? "client-" + id : client;
    run.Status = status;
    Status st = CreateAgentPlatformRun(store_, ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return run;
  }

  // Uses EXPECT and not ASSERT, since gtest's fatal assertions need a void function. A missing run
  // or an error marks the test as failed and yields a default record, so the caller's comparisons
  // still run without reading an empty optional.
  AgentPlatformRunPO Load(const std::string& id) {
    Result<std::optional<AgentPlatformRunPO>> got = GetAgentPlatformRunByID(store_, ctx_, id);
    EXPECT_TRUE(got.has_value() && got->has_value()) << id;
    if (!got.has_value() || !got->has_value()) return {};
    return **got;
  }

  // Reads conv-1 anew at each call, so a test can compare the row before and after an operation.
  // It fails in the same way as Load.
  AgentPlatformConversationPO Conversation() {
    Result<std::optional<AgentPlatformConversationPO>> got =
        GetAgentPlatformConversationByID(store_, ctx_, "conv-1");
    EXPECT_TRUE(got.has_value() && got->has_value());
    if (!got.has_value() || !got->has_value()) return {};
    return **got;
  }

  // Handles on 16 connections of their own.
  std::vector<Database> Handles(int n) {
    std::vector<Database> handles;
    for (int i = 0; i < n; ++i) {
      Result<orm::Session> s = OpenSession();
      ZELNOR_EXPECT_OK(s);
      // A session that did not open is left out, so the vector can be shorter than n. The racing
      // tests therefore assert its size before they start.
      if (s) handles.emplace_back(*s, false);
    }
    return handles;
  }

  // Runs fn(i, handle) on n threads that start together.
  template <class F>
  void Race(std::vector<Database>& handles, F fn) {
    // The latch counts one arrival per handle and opens when the last thread is there, which makes
    // the calls overlap instead of running in the order the threads were created.
    std::latch start(static_cast<ptrdiff_t>(handles.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < handles.size(); ++i) {
      // The index is captured by value because the loop changes it while threads are already
      // running. The rest is captured by reference, which holds only because the threads are
      // joined before this function returns.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        fn(static_cast<int>(i), handles[i]);
      });
    }
    // After the joins the caller may read what fn wrote without a lock, provided each call kept to
    // its own slot.
    for (std::thread& t : threads) t.join();
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// An error and a missing row both become nullopt here. The case tables therefore assert that the
// result is OK before they compare ids; otherwise a failed query would pass as "none".
std::optional<std::string> runIDOf(const Result<std::optional<AgentPlatformRunPO>>& r) {
  if (!r.has_value() || !r->has_value()) return std::nullopt;
  return (*r)->RunID;
}

// ---- look-ups

TEST_F(RunStoreTest, Lookups) {
  // Two runs share the client id "same", which is allowed because they are on different threads.
  // The look-up by thread must tell them apart, while the one over any thread must choose r-new,
  // the later of the two.
  Add("r-old", "completed", "same");
  Add("r-new", "completed", "same", "t2");
  Add("r-run", "running");
  Add("r-wait", "awaiting_tool_results");  // newest, but not active
  Add("r-x", "canceled", "other", "t3");

  // The look-up is held as a function, so it runs inside the loop and its error is reported under
  // the name of its case.
  struct Case {
    const char* name;
    std::function<Result<std::optional<AgentPlatformRunPO>>()> get;
    std::optional<std::string> want;
  };
  // The pairs with and without blanks pin down which look-ups trim: the id and the client id
  // within a thread are matched as given, while the client id over any thread is trimmed. For the
  // active run of t1, r-old is completed and r-wait is newer but not active, which leaves r-run.
  const Case cases[] = {
      {"by id", [&] { return GetAgentPlatformRunByID(store_, ctx_, "r-run"); }, "r-run"},
      {"by id untrimmed", [&] { return GetAgentPlatformRunByID(store_, ctx_, " r-run"); },
       std::nullopt},
      {"by client id", [&] { return GetAgentPlatformRunByClientRunID(store_, ctx_, "t1", "same"); },
       "r-old"},
      {"by client id, other thread",
       [&] { return GetAgentPlatformRunByClientRunID(store_, ctx_, "t2", "same"); }, "r-new"},
      {"by client id untrimmed",
       [&] { return GetAgentPlatformRunByClientRunID(store_, ctx_, "t1", "same "); }, std::nullopt},
      {"any thread: newest, trimmed",
       [&] { return GetAgentPlatformRunByClientRunIDAnyThread(store_, ctx_, " same\t"); }, "r-new"},
      {"any thread: none",
       [&] { return GetAgentPlatformRunByClientRunIDAnyThread(store_, ctx_, "nope"); },
       std::nullopt},
      {"active: awaiting tool results is not",
       [&] { return GetActiveAgentPlatformRunByThreadID(store_, ctx_, "t1"); }, "r-run"},
      {"active: none", [&] { return GetActiveAgentPlatformRunByThreadID(store_, ctx_, "t3"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::optional<AgentPlatformRunPO>> got = c.get();
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(runIDOf(got), c.want) << c.name;
  }
}

TEST_F(RunStoreTest, WorkflowNodeLookupsMatchIdsLiterally) {
  Add("r-current", "running", "workflow-agent:wf1:nr1");
  // This run and the next both start with "wf:wf1:gen_1:a" and differ only in what follows the
  // "a". The look-up must give the one added later, r-legacy.
  Add("r-legacy-old", "running", "wf:wf1:gen_1:a1");
  Add("r-legacy", "running", "wf:wf1:gen_1:a2");
  Add("r-genX1", "running", "wf:wf1:genX1:a1");  // newest: an unescaped "_" would find it
  Add("r-pct", "running", "wf:wf1:50%:a1");
  // Newer than r-pct on purpose. With the "%" of "50%" left as a wildcard the pattern would match
  // both rows, and the newest, this one, would be returned instead of r-pct.
  Add("r-pct-other", "running", "wf:wf1:50x:a9");
  Add("r-wf_2", "running", "wf:wf_2:n:a");
  // The same trap for the workflow id: an unescaped "_" in "wf_2" would also match "wfx2", and
  // this row is the newer one.
  Add("r-wfx2", "running", "wf:wfx2:n:a");

  struct Case {
    const char* name;
    std::string workflow, nodeRun, legacy;
    std::optional<std::string> want;
  };
  // In the first case both forms match and r-legacy is newer, yet r-current is wanted: the node
  // run id is tried first and the legacy form only when that finds nothing. The backslash case
  // asks for the id gen\_1. If the backslash were not itself escaped, LIKE would read it as
  // escaping the "_" and find the gen_1 runs.
  const Case cases[] = {
      {"current form", "wf1", "nr1", "gen_1", "r-current"},
      {"no node run: legacy, newest", "wf1", "nr-missing", "gen_1", "r-legacy"},
      {"node run only, missing", "wf1", "nr-missing", "", std::nullopt},
      {"underscore is no wildcard", "wf1", "", "genX1", "r-genX1"},
      {"percent is no wildcard", "wf1", "", "50%", "r-pct"},
      {"percent alone finds nothing", "wf1", "", "%", std::nullopt},
      {"underscore in the workflow id", "wf_2", "", "n", "r-wf_2"},
      {"backslash", "wf1", "", "gen\\_1", std::nullopt},
      {"no workflow", "", "nr1", "gen_1", std::nullopt},
      {"no node ids", "wf1", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::optional<AgentPlatformRunPO>> got =
        FindAgentPlatformRunByWorkflowNodeRun(store_, ctx_, c.workflow, c.nodeRun, c.legacy);
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(runIDOf(got), c.want) << c.name;
  }
  EXPECT_EQ(runIDOf(FindAgentPlatformRunByWorkflowNode(store_, ctx_, "wf1", "gen_1")), "r-legacy");
  // Taken as a wildcard, "gen%" would match the gen_1 and genX1 runs, so none shows that this
  // shorter entry point escapes its argument too.
  EXPECT_EQ(runIDOf(FindAgentPlatformRunByWorkflowNode(store_, ctx_, "wf1", "gen%")), std::nullopt);

  // Blank arguments send nothing; the legacy pattern is one escaped LIKE.
  statements_.Clear();
  ZELNOR_ASSERT_OK(FindAgentPlatformRunByWorkflowNodeRun(store_, ctx_, "", "a", "b"));
  EXPECT_EQ(statements_.Sent(), 0u);
  ZELNOR_ASSERT_OK(FindAgentPlatformRunByWorkflowNode(store_, ctx_, "wf1", "gen_1"));
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  // One statement, because without a node run id there is no exact look-up to try first.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].sql.find("client_run_id LIKE $1 ESCAPE '\\'"), std::string::npos)
      << sent[0].sql;
  ASSERT_FALSE(sent[0].args.empty());
  // The C++ literal "\\_" is a single backslash and an underscore, so the "_" of gen_1 is bound as
  // a plain character. The last "%" is the only wildcard left in the pattern.
  EXPECT_EQ(sent[0].args[0].text(), "wf:wf1:gen\\_1:a%");
}

// ---- create

TEST_F(RunStoreTest, GuardedCreateChecksTheConversationScope) {
  Database guarded(db_, false);
  // This handle shares the session of store_, so both work on the same rows, but only creates
  // through this one are checked.
  ZELNOR_ASSERT_OK(guarded.EnableAccountDeletionGuards(ctx_));
  ProjectPO project;
  project.ProjectID = "p1";
  project.UserID = 7;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &project));

  auto run = [](std::string id, std::string conv, std::string projectID, std::string thread) {
    AgentPlatformRunPO r;
    r.RunID = std::move(id);
    r.ConversationID = std::move(conv);
    r.ProjectID = std::move(projectID);
    r.ThreadID = std::move(thread);
    // Built from r.RunID and not from id, which has been moved from by now. It keeps the client
    // ids distinct, so a refusal in the table cannot come from the unique constraint.
    r.ClientRunID = "c-" + r.RunID;
    return r;
  };
  // One text covers a missing conversation, a wrong project and a wrong thread, so a caller cannot
  // tell from the error which of them it was.
  constexpr std::string_view kScope = "account deletion run conversation scope unavailable";
  struct Case {
    const char* name;
    AgentPlatformRunPO run;
    std::string_view want;  // empty: created
  };
  // The last two cases differ in how blanks count: a thread of "t1 " does not equal "t1" and is
  // refused, while the conversation id " conv-1 " still finds its row.
  const Case cases[] = {
      {"missing conversation", run("g1", "conv-9", "p1", "t1"), kScope},
      {"other project", run("g2", "conv-1", "p2", "t1"), kScope},
      {"other thread", run("g3", "conv-1", "p1", "t2"), kScope},
      {"thread with blanks", run("g4", "conv-1", "p1", "t1 "), kScope},
      {"conversation id with blanks", run("g5", " conv-1 ", "p1", "t1"), ""},
  };
  for (const Case& c : cases) {
    // The create takes a pointer to a mutable run and fills in its times, so it works on a copy of
    // the const case.
    AgentPlatformRunPO r = c.run;
    Status st = CreateAgentPlatformRun(guarded, ctx_, &r);
    if (c.want.empty()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
  Status none = CreateAgentPlatformRun(guarded, ctx_, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "account deletion run is required");

  // The conversation's user is fenced: refused, nothing written.
  ZELNOR_ASSERT_OK(
      InstallAccountDeletionFences(guarded, ctx_, "op", std::vector<int64_t>{7}, {}, {}, {}));
  AgentPlatformRunPO fenced = run("g6", "conv-1", "p1", "t1");
  Status st = CreateAgentPlatformRun(guarded, ctx_, &fenced);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeleting)) << st.error().Text();
  // Guard off, the same run goes in unchecked.
  ZELNOR_EXPECT_OK(CreateAgentPlatformRun(store_, ctx_, &fenced));
  // Counting all rows shows that the refused creates left nothing behind: neither g1 to g4 nor the
  // first try at g6 added a run.
  Result<int64_t> rows = db_.Model<AgentPlatformRunPO>().Count(ctx_);
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 2);  // g5 and g6
}

TEST_F(RunStoreTest, DuplicateClientRunIdOnAThreadIsTheDatabasesError) {
  Add("r1", "created", "c");
  // The run id is new, so the primary key cannot be what clashes. The conversation is left unset,
  // which passes because the guard is off, and so the pair of thread and client run id is the only
  // reason for the failure.
  AgentPlatformRunPO twin;
  twin.RunID = "r2";
  twin.ThreadID = "t1";
  twin.ClientRunID = "c";
  Status st = CreateAgentPlatformRun(store_, ctx_, &twin);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(st.error())) << st.error().Text();
}

// ---- updates

TEST_F(RunStoreTest, UpdateWritesTheMapAndRefusesBadKeysUnsent) {
  Add("r1");
  // Without this step UpdatedAt could equal the present time merely because the run was created at
  // that time, and the check below would prove nothing.
  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(
      UpdateAgentPlatformRun(store_, ctx_, "r1", {{"platform_status", "busy"}, {"turn", 3}}));
  AgentPlatformRunPO r1 = Load("r1");
  EXPECT_EQ(r1.PlatformStatus, "busy");
  EXPECT_EQ(r1.Turn, 3);
  EXPECT_TRUE(r1.UpdatedAt.Equal(clock_.StoredNow()));

  // Each map pairs a bad key with one that would be valid alone, so a partial write would show.
  // The last two also name continuation_context_json, which takes the update down its separate
  // path; that path has to refuse the keys before sending as well.
  const orm::ColumnMap bad[] = {
      {{"status", "failed"}, {"no_such_column", "x"}},
      {{"status", "failed"}, {"run_id", "r2"}},
      {{"status", "failed"}, {"run_id", "r2"}, {"continuation_context_json", "{}"}},
      {{"nope", "x"}, {"continuation_context_json", "{}"}},
  };
  // Puts the clock ahead of the row, so a refused call that still touched updated_at would be seen
  // in the final comparison.
  clock_.Advance(std::chrono::minutes(1));
  for (const orm::ColumnMap& updates : bad) {
    statements_.Clear();
    Status st = UpdateAgentPlatformRun(store_, ctx_, "r1", updates);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrInvalidColumn)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  r1 = Load("r1");
  EXPECT_EQ(r1.Status, "created");
  EXPECT_FALSE(r1.UpdatedAt.Equal(clock_.StoredNow()));

  statements_.Clear();
  ZELNOR_EXPECT_OK(UpdateAgentPlatformRun(store_, ctx_, "r1", {}));
  ZELNOR_EXPECT_OK(UpdateAgentPlatformRun(store_, ctx_, "missing", {{"status", "x"}}));
  // The one statement belongs to the missing run: it was sent, matched no row and still counts as
  // success.
  EXPECT_EQ(statements_.Sent(), 1u);  // the empty map sent nothing
}

TEST_F(RunStoreTest, CompareAndSetStatus) {
  Add("r1", "created");
  struct Case {
    const char* name;
    std::string id;
    Statuses expected;
    std::string status;
    bool want;
    size_t sent;
  };
  // The cases share r1 and depend on their order. It stays "created" until the trimmed match moves
  // it to "running", after which the same expectation no longer holds. Since refused arguments and
  // a mismatch both answer false, the sent column is what separates them: 0 for the first, 1 for
  // the second.
  const Case cases[] = {
      {"empty expected list", "r1", {}, "running", false, 0},
      {"blank id", " ", {"created"}, "running", false, 0},
      {"blank status", "r1", {"created"}, "  ", false, 0},
      {"other status", "r1", {"running", "canceling"}, "failed", false, 1},
      {"missing run", "r9", {"created"}, "running", false, 1},
      {"match, trimmed", " r1 ", {"queued", "created"}, " running ", true, 1},
      {"again: now running", "r1", {"created"}, "running", false, 1},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<bool> got =
        CompareAndSetAgentPlatformRunStatus(store_, ctx_, c.id, c.expected, c.status);
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(statements_.Sent(), c.sent) << c.name;
  }
  EXPECT_EQ(Load("r1").Status, "running");
}

TEST_F(RunStoreTest, FinalizeStartBindsTheSessionOnce) {
  Add("r1", "created");
  clock_.Advance(std::chrono::minutes(1));
  // The session id carries blanks to show that it is stored exactly as the map gives it, although
  // the two ids passed as arguments are trimmed.
  const orm::ColumnMap runUpdates{{"status", "running"}, {"platform_session_id", " s-1 "}};
  const orm::ColumnMap convUpdates{{"last_run_id", "r1"}, {"last_platform_session_id", "s-1"}};
  Result<bool> got = FinalizeAgentPlatformRunStart(
      store_, ctx_, " conv-1 ", " r1 ", Statuses{"created"}, "", runUpdates, convUpdates);
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(*got);
  AgentPlatformRunPO r1 = Load("r1");
  EXPECT_EQ(r1.Status, "running");
  EXPECT_EQ(r1.PlatformSessionID, " s-1 ");  // the caller's value is written as given
  EXPECT_TRUE(r1.UpdatedAt.Equal(clock_.StoredNow()));
  AgentPlatformConversationPO conv = Conversation();
  EXPECT_EQ(conv.LastRunID, "r1");
  EXPECT_TRUE(conv.UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_EQ(runUpdates.size(), 2u);  // the caller's maps are not changed
  EXPECT_FALSE(runUpdates.Has("updated_at"));

  // Sets the session to the value without blanks that the cases below compare with. It goes past
  // the store, so updated_at keeps its time.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE agent_platform_runs SET platform_session_id = 's-1'"));
  struct Case {
    const char* name;
    Statuses expected;
    std::string platformStatus;
    orm::ColumnMap run;
    bool want;
  };
  // The run is bound to s-1 from here on. An update naming s-2 or no session at all is refused,
  // while one naming s-1 again passes, so a start can be repeated for the same session. The last
  // case names the right session and sets no status condition, so only the platform status "ready"
  // can refuse it.
  const Case cases[] = {
      {"another session", {}, "", {{"platform_session_id", "s-2"}}, false},
      {"bound, no session in the update", {}, "", {{"platform_status", "x"}}, false},
      {"same session again", {"running"}, "", {{"platform_session_id", "s-1"}}, true},
      {"platform status differs", {}, "ready", {{"platform_session_id", "s-1"}}, false},
  };
  for (const Case& c : cases) {
    clock_.Advance(std::chrono::seconds(1));
    // Read anew for each case, because the one that matches moves the conversation's time forward.
    const Time before = Conversation().UpdatedAt;
    Result<bool> r = FinalizeAgentPlatformRunStart(store_, ctx_, "conv-1", "r1", c.expected,
                                                   c.platformStatus, c.run, {{"title", c.name}});
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
    AgentPlatformConversationPO after = Conversation();
    // The title written is the name of the case. A conversation changed in spite of a false answer
    // would therefore carry that name, and its updated_at would have moved.
    EXPECT_EQ(after.Title == c.name, c.want) << c.name;
    EXPECT_EQ(after.UpdatedAt.Equal(before), !c.want) << c.name;
    EXPECT_EQ(Load("r1").PlatformSessionID, "s-1") << c.name;
  }
  // Without a session in the update: only while the run's session is NULL or empty.
  Add("r2", "created");
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_runs SET platform_session_id = NULL WHERE "
                            "run_id = 'r2'"));
  // The blank platform status is trimmed to nothing and the status list is empty, so neither sets
  // a condition. The NULL session alone decides, and it has to count as empty.
  got = FinalizeAgentPlatformRunStart(store_, ctx_, "conv-1", "r2", {}, " ",
                                      {{"status", "running"}}, {{"last_run_id", "r2"}});
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(Load("r2").Status, "running");
}

TEST_F(RunStoreTest, FinalizeStartWithAMissingConversationWritesNeitherRow) {
  Add("r1", "created");
  const AgentPlatformRunPO before = Load("r1");
  clock_.Advance(std::chrono::minutes(1));
  statements_.Clear();
  Result<bool> got = FinalizeAgentPlatformRunStart(
      store_, ctx_, "conv-9", "r1", Statuses{"created"}, "",
      {{"status", "running"}, {"platform_session_id", "s-1"}}, {{"last_run_id", "r1"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
  const std::vector<std::string> sent = statements_.Sql();
  // The four are BEGIN, the run's update, the conversation's update and ROLLBACK. The run is
  // written first, so a conversation that is not there is noticed only after that write, which the
  // rollback must undo.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.front(), "BEGIN");
  EXPECT_EQ(sent.back(), "ROLLBACK");
  AgentPlatformRunPO after = Load("r1");
  EXPECT_EQ(after.Status, "created");
  EXPECT_EQ(after.PlatformSessionID, "");
  EXPECT_TRUE(after.UpdatedAt.Equal(before.UpdatedAt));
  EXPECT_EQ(Conversation().LastRunID, "");
}

TEST_F(RunStoreTest, FinalizeStartRefusesEmptyMapsAndBadKeysUnsent) {
  Add("r1", "created");
  struct Case {
    const char* name;
    orm::ColumnMap run, conv;
    bool invalid;  // false: plain false
  };
  // The unknown conversation column is run_id, which the runs table does have: each map is checked
  // against its own table. In the last two cases the run map is valid, so sending nothing also
  // shows that both maps are checked before the transaction begins.
  const Case cases[] = {
      {"empty run map", {}, {{"title", "x"}}, false},
      {"empty conversation map", {{"status", "running"}}, {}, false},
      {"unknown run column", {{"status", "running"}, {"nope", 1}}, {{"title", "x"}}, true},
      {"run key", {{"run_id", "r2"}}, {{"title", "x"}}, true},
      {"unknown conversation column", {{"status", "running"}}, {{"run_id", "x"}}, true},
      {"conversation key", {{"status", "running"}}, {{"id", "conv-2"}}, true},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<bool> got =
        FinalizeAgentPlatformRunStart(store_, ctx_, "conv-1", "r1", {}, "", c.run, c.conv);
    if (c.invalid) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(orm::ErrInvalidColumn)) << c.name << ": " << got.error().Text();
    } else {
      ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
      EXPECT_FALSE(*got) << c.name;
    }
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  EXPECT_EQ(Load("r1").Status, "created");
  EXPECT_EQ(Conversation().Title, "");
}

TEST_F(RunStoreTest, TerminalUpdateHonoursTheDeferredPauseConflict) {
  Add("r-failed", "failed");
  Add("r-canceling", "canceling");
  Add("r-running", "running");
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_runs SET error_code = "
                            "'deferred_pause_conflict' WHERE run_id IN ('r-failed', "
                            "'r-canceling')"));
  // In SQL a comparison with NULL is neither true nor false, so a bare "error_code <> ..." would
  // drop this row. The case for it expects the update to go through.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_runs SET error_code = NULL WHERE run_id = "
                            "'r-running'"));
  // Leaves error_code out, so a canceling run that takes this update keeps its conflict code, as
  // the checks after the loop expect.
  const orm::ColumnMap done{{"status", "canceled"}, {"error_message", "stopped"}};
  struct Case {
    const char* name;
    std::string id;
    Statuses expected;
    orm::ColumnMap updates;
    bool want;
  };
  // The held conflict is tried with no expected statuses, so the error code alone refuses it. The
  // run r-running is first refused for its status and then accepted; the last case misses only
  // because its id is not trimmed.
  const Case cases[] = {
      {"empty map", "r-running", {}, {}, false},
      {"conflict held", "r-failed", {}, done, false},
      {"canceling takes it", "r-canceling", {"canceling"}, done, true},
      {"status not expected", "r-running", {"created"}, done, false},
      {"NULL error code", "r-running", {"running"}, done, true},
      {"id untrimmed", " r-running", {}, done, false},
  };
  for (const Case& c : cases) {
    Result<bool> got = UpdateAgentPlatformRunTerminal(store_, ctx_, c.id, c.expected, c.updates);
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(Load("r-failed").Status, "failed");
  EXPECT_EQ(Load("r-failed").ErrorCode, "deferred_pause_conflict");
  EXPECT_EQ(Load("r-canceling").Status, "canceled");
  EXPECT_EQ(Load("r-canceling").ErrorCode, "deferred_pause_conflict");
  EXPECT_EQ(Load("r-running").ErrorMessage, "stopped");
}

TEST_F(RunStoreTest, LLMChargeAndBilling) {
  Add("r1");
  struct Case {
    const char* name;
    std::string id;
    int64_t expected, next;
    std::string state;
    bool want;
    size_t sent;
  };
  // The amounts build on each other: 0 becomes 150, a second charge that still expects 0 is
  // refused, and one that expects 150 makes it 300. The final state is "charged" because the last
  // charge passes a blank state, which leaves the column as it was.
  const Case cases[] = {
      {"blank id", " ", 0, 5, "", false, 0},
      {"negative expected", "r1", -1, 5, "", false, 0},
      {"negative new", "r1", 0, -5, "", false, 0},
      {"from zero", " r1 ", 0, 150, " charged ", true, 1},
      {"stale expectation", "r1", 0, 300, "", false, 1},
      {"from 150, state kept", "r1", 150, 300, "  ", true, 1},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<bool> got =
        CompareAndSetAgentPlatformRunLLMCharged(store_, ctx_, c.id, c.expected, c.next, c.state);
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(statements_.Sent(), c.sent) << c.name;
  }
  AgentPlatformRunPO r1 = Load("r1");
  EXPECT_EQ(r1.LLMChargedCreditCents, 300);
  EXPECT_EQ(r1.LLMBillingState, "charged");

  // Neither state nor evidence: nothing, not even updated_at.
  clock_.Advance(std::chrono::minutes(1));
  statements_.Clear();
  ZELNOR_EXPECT_OK(UpdateAgentPlatformRunLLMBilling(store_, ctx_, "r1", " ", ""));
  ZELNOR_EXPECT_OK(UpdateAgentPlatformRunLLMBilling(store_, ctx_, " ", "settled", "{}"));
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_FALSE(Load("r1").UpdatedAt.Equal(clock_.StoredNow()));

  // Evidence alone must leave the state at "charged", and the state alone, sent next, must leave
  // the evidence in place. Looking for "300" keeps the check independent of how the stored JSON is
  // laid out.
  ZELNOR_ASSERT_OK(UpdateAgentPlatformRunLLMBilling(store_, ctx_, " r1", "", R"({"cents":300})"));
  r1 = Load("r1");
  EXPECT_EQ(r1.LLMBillingState, "charged");
  EXPECT_NE(r1.LLMBillingJSON.text.find("300"), std::string::npos);
  EXPECT_TRUE(r1.UpdatedAt.Equal(clock_.StoredNow()));
  ZELNOR_ASSERT_OK(UpdateAgentPlatformRunLLMBilling(store_, ctx_, "r1", " settled ", ""));
  r1 = Load("r1");
  EXPECT_EQ(r1.LLMBillingState, "settled");
  EXPECT_NE(r1.LLMBillingJSON.text.find("300"), std::string::npos);
  ZELNOR_EXPECT_OK(UpdateAgentPlatformRunLLMBilling(store_, ctx_, "missing", "x", ""));
}

// 16 connections charge one run from the same expected amount: one wins.
TEST_F(RunStoreTest, ConcurrentChargesFromOneExpectedValue) {
  Add("r1");
  ASSERT_TRUE(CompareAndSetAgentPlatformRunLLMCharged(store_, ctx_, "r1", 0, 100, "").value());
  std::vector<Database> handles = Handles(16);
  ASSERT_EQ(handles.size(), 16u);
  // One slot per thread, so the workers need no lock. The elements are whole Result objects and
  // not the packed bits of a std::vector<bool>, where writes to neighbours could collide.
  std::vector<Result<bool>> results(handles.size(), false);
  Race(handles, [&](int i, const Database& h) {
    // Each worker charges a different amount, 200 to 215, so the stored value names the winner.
    // None of them equals the expected 100, so once one charge is in, the condition of the others
    // cannot match.
    results[i] = CompareAndSetAgentPlatformRunLLMCharged(h, ctx_, "r1", 100, 200 + i, "");
  });
  int winner = -1;
  for (size_t i = 0; i < results.size(); ++i) {
    ZELNOR_ASSERT_OK(results[i]);
    if (*results[i]) {
      EXPECT_EQ(winner, -1) << "two winners";
      winner = static_cast<int>(i);
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(Load("r1").LLMChargedCreditCents, 200 + winner);
}

// Every operation of both stores runs under the caller's context: a done one sends nothing.
TEST_F(RunStoreTest, ADoneContextSendsNothing) {
  Add("r1", "running");
  // The context is canceled before the first call, so the cases test the refusal at the start and
  // not an interruption halfway.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  // The error of a result or status; nil for success.
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  AgentPlatformRunPO fresh;
  fresh.RunID = "r2";
  AgentPlatformConversationPO conv;
  conv.ID = "conv-2";
  conv.ThreadID = "t9";
  const Statuses running{"running"};
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  // The arguments are filled in on purpose. A blank id, an empty map or an empty list of expected
  // statuses would get a plain answer without a statement, and there might be no error to compare.
  // "merge context" repeats the run update with the column that sends it down its other path.
  const Case cases[] = {
      {"run by id", [&] { return errOf(GetAgentPlatformRunByID(store_, done, "r1")); }},
      {"run by client id",
       [&] { return errOf(GetAgentPlatformRunByClientRunID(store_, done, "t1", "c")); }},
      {"run by client id, any thread",
       [&] { return errOf(GetAgentPlatformRunByClientRunIDAnyThread(store_, done, "c")); }},
      {"run by node run",
       [&] { return errOf(FindAgentPlatformRunByWorkflowNodeRun(store_, done, "w", "n", "l")); }},
      {"active run",
       [&] { return errOf(GetActiveAgentPlatformRunByThreadID(store_, done, "t1")); }},
      {"create run", [&] { return errOf(CreateAgentPlatformRun(store_, done, &fresh)); }},
      {"update run",
       [&] {
         return errOf(UpdateAgentPlatformRun(store_, done, "r1", {{"status", "x"}}));
       }},
      {"merge context",
       [&] {
         return errOf(
             UpdateAgentPlatformRun(store_, done, "r1", {{"continuation_context_json", "{}"}}));
       }},
      {"status",
       [&] {
         return errOf(CompareAndSetAgentPlatformRunStatus(store_, done, "r1", running, "x"));
       }},
      {"start",
       [&] {
         return errOf(FinalizeAgentPlatformRunStart(store_, done, "conv-1", "r1", {}, "",
                                                    {{"status", "x"}}, {{"title", "x"}}));
       }},
      {"terminal",
       [&] {
         return errOf(UpdateAgentPlatformRunTerminal(store_, done, "r1", {}, {{"status", "x"}}));
       }},
      {"charge",
       [&] {
         return errOf(CompareAndSetAgentPlatformRunLLMCharged(store_, done, "r1", 0, 1, ""));
       }},
      {"billing",
       [&] { return errOf(UpdateAgentPlatformRunLLMBilling(store_, done, "r1", "x", "")); }},
      {"result",
       [&] { return errOf(AcceptWorkflowAgentResultSubmission(store_, done, "r1", "m", "{}")); }},
      {"conversation by id",
       [&] { return errOf(GetAgentPlatformConversationByID(store_, done, "conv-1")); }},
      {"conversation by thread",
       [&] { return errOf(GetAgentPlatformConversationByThreadID(store_, done, "t1")); }},
      {"create conversation",
       [&] { return errOf(CreateAgentPlatformConversation(store_, done, &conv)); }},
      {"create conversation if absent",
       [&] { return errOf(CreateAgentPlatformConversationIfAbsent(store_, done, &conv)); }},
      {"update conversation",
       [&] {
         return errOf(UpdateAgentPlatformConversation(store_, done, "conv-1", {{"title", "x"}}));
       }},
      {"prepare",
       [&] {
         return errOf(
             SetAgentPlatformConversationPreparedIfEmpty(store_, done, "conv-1", "rt", "{}"));
       }},
      {"preset",
       [&] {
         return errOf(SetAgentPlatformConversationPreparedPresetIfCurrent(store_, done, "conv-1",
                                                                          "rt", "p"));
       }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Error err = c.call();
    EXPECT_TRUE(err.Is(context::Canceled)) << c.name << ": " << err.Text();
    // BEGIN is recorded as a statement too, so zero means that the operations with a transaction
    // did not even open one.
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

// A fault at the conversation's update undoes the run's.
TEST_F(RunStoreTest, FinalizeStartFaultUndoesTheRun) {
  Add("r1", "created");
  statements_.FailAt(3, Errorf("injected"));  // BEGIN, the run, the conversation
  Result<bool> got = FinalizeAgentPlatformRunStart(store_, ctx_, "conv-1", "r1", {}, "",
                                                   {{"status", "running"}}, {{"title", "x"}});
  ASSERT_FALSE(got.has_value());
  // The injected error comes back as it is. By then the run's update had been sent, so finding the
  // status still at "created" shows that it was rolled back.
  EXPECT_EQ(got.error().Text(), "injected");
  EXPECT_EQ(Load("r1").Status, "created");
  EXPECT_EQ(Conversation().Title, "");
}

// ---- workflow agent results

class RunResultTest : public RunStoreTest {
 protected:
  // A run awaiting a result delivered in "tool_result" mode.
  void Awaiting(const std::string& id, const std::string& status = "running",
                std::optional<std::string> mode = "tool_result") {
    AgentPlatformRunPO run = Add(id, status);
    // The mode is written by SQL after the create, since Add has no argument for it. With nullopt
    // the column stays as the create left it, which serves the NULL mode case.
    if (mode) {
      ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                                "UPDATE agent_platform_runs SET workflow_result_delivery_mode = ? "
                                "WHERE run_id = ?",
                                *mode, id));
    }
  }
  WorkflowAgentResultAcceptance Accept(const std::string& id, const std::string& payload,
                                       const std::string& mode = "tool_result") {
    Result<WorkflowAgentResultAcceptance> r =
        AcceptWorkflowAgentResultSubmission(store_, ctx_, id, mode, payload);
    ZELNOR_EXPECT_OK(r);
    // After an error the outcome is an empty string, which equals none of the four outcomes, so
    // the caller's own check fails as well.
    return r ? *r : WorkflowAgentResultAcceptance{};
  }
};

TEST_F(RunResultTest, Outcomes) {
  // The number 2.50 and the key order b, a are chosen so that a replay can write the same value as
  // 2.5 and a, b: equal as JSON but not as bytes.
  const std::string stored = R"({"source_result_hash":"h1","items":[1,2.50,{"b":1,"a":"x"}]})";
  Awaiting("r-stored");
  ASSERT_EQ(Accept("r-stored", stored).Outcome, "accepted");
  Awaiting("r-nohash");
  // Stores a hash that is blank once trimmed. A later payload with the same blank hash must be a
  // conflict, because only a non-empty hash can make two different payloads equal.
  ASSERT_EQ(Accept("r-nohash", R"({"source_result_hash":" ","v":1})").Outcome, "accepted");
  Awaiting("r-completed", "completed");
  Awaiting("r-await", "awaiting_tool_results");
  Awaiting("r-nomode", "running", std::nullopt);
  Awaiting("r-blankmode", "running", " tool_result ");

  struct Case {
    const char* name;
    std::string id, payload, mode;
    std::string want;
    bool withRun;
  };
  // The cases on r-stored leave it unchanged, so they all compare with the one stored payload. The
  // hash " h1 " matches "h1" after trimming, which makes a different payload a replay. For r-await
  // the wrong mode comes first, then the accepted result, then two calls with a blank argument,
  // which carry no run because they answer before any look-up.
  const Case cases[] = {
      {"the same bytes", "r-stored", stored, "tool_result", "idempotent", true},
      {"the same bytes with white space", "r-stored", "\n " + stored + "\t", "tool_result",
       "idempotent", true},
      // The database renders jsonb anew (key order, spacing); the same JSON is still a replay.
      {"the same JSON, other layout", "r-stored",
       R"({ "items" : [1, 2.5, {"a":"x","b":1}], "source_result_hash" : "h1" })", "tool_result",
       "idempotent", true},
      {"other payload, same hash", "r-stored", R"({"source_result_hash":" h1 ","v":2})",
       "tool_result", "idempotent", true},
      {"other payload, other hash", "r-stored", R"({"source_result_hash":"h2"})", "tool_result",
       "conflict", true},
      {"other payload, no hash", "r-stored", R"({"v":2})", "tool_result", "conflict", true},
      {"stored hash blank", "r-nohash", R"({"source_result_hash":" ","v":2})", "tool_result",
       "conflict", true},
      {"completed", "r-completed", "{}", "tool_result", "rejected", true},
      {"mode NULL", "r-nomode", "{}", "tool_result", "rejected", true},
      {"mode differs", "r-await", "{}", "other", "rejected", true},
      {"mode trimmed", "r-blankmode", "{}", " tool_result", "accepted", true},
      {"awaiting tool results", "r-await", R"({"ok":true})", "tool_result", "accepted", true},
      {"missing run", "r-missing", "{}", "tool_result", "rejected", false},
      {"blank id", " ", "{}", "tool_result", "rejected", false},
      {"blank mode", "r-await", "{}", "  ", "rejected", false},
      {"no payload", "r-await", "", "tool_result", "rejected", false},
  };
  for (const Case& c : cases) {
    // Loaded only where a run is expected, since Load records a failure for a missing one.
    const AgentPlatformRunPO before = c.withRun ? Load(c.id) : AgentPlatformRunPO{};
    WorkflowAgentResultAcceptance got = Accept(c.id, c.payload, c.mode);
    EXPECT_EQ(got.Outcome, c.want) << c.name;
    EXPECT_EQ(got.Run.has_value(), c.withRun) << c.name;
    // Any outcome but "accepted" must leave the row alone, so the returned run has to show the
    // earlier submission and the earlier updated_at.
    if (c.want != "accepted" && got.Run) {
      EXPECT_EQ(got.Run->WorkflowResultSubmissionJSON, before.WorkflowResultSubmissionJSON)
          << c.name;
      EXPECT_TRUE(got.Run->UpdatedAt.Equal(before.UpdatedAt)) << c.name;
    }
  }
  // Accepted: the run carries the submission and its time.
  AgentPlatformRunPO await = Load("r-await");
  EXPECT_NE(await.WorkflowResultSubmissionJSON.text.find("ok"), std::string::npos);
  ASSERT_TRUE(await.WorkflowResultSubmittedAt.has_value());
  // Nothing moves the clock after the last run is added, so the time of acceptance still equals
  // the present one.
  EXPECT_TRUE(await.WorkflowResultSubmittedAt->Equal(clock_.StoredNow()));

  // Blank arguments send nothing.
  statements_.Clear();
  EXPECT_EQ(Accept(" ", "{}").Outcome, "rejected");
  // The table has already shown the outcome for a blank id; this adds that no transaction was
  // opened for it.
  EXPECT_EQ(statements_.Sent(), 0u);
  // A database error: no outcome, no run.
  statements_.FailAt(2, Errorf("injected"));
  Result<WorkflowAgentResultAcceptance> failed =
      AcceptWorkflowAgentResultSubmission(store_, ctx_, "r-stored", "tool_result", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected");
}

// 16 connections submit results for one run: one is accepted, the others replay or conflict.
TEST_F(RunResultTest, ConcurrentSubmissionsForOneRun) {
  Awaiting("r1");
  std::vector<Database> handles = Handles(16);
  ASSERT_EQ(handles.size(), 16u);
  std::vector<Result<WorkflowAgentResultAcceptance>> results(handles.size(),
                                                             WorkflowAgentResultAcceptance{});
  // Even workers send one payload (in two layouts), odd workers each their own.
  Race(handles, [&](int i, const Database& h) {
    // Workers 0, 4, 8 and 12 send one layout and 2, 6, 10 and 14 the other; 1 and 1.0 are the same
    // JSON number, so all eight submit one value. No payload has a source_result_hash, so a replay
    // can be recognised only by its value.
    const std::string payload =
        i % 2 == 0 ? (i % 4 == 0 ? R"({"a":1,"b":[1,2]})" : R"({ "b": [1, 2], "a": 1.0 })")
                   : R"({"worker":)" + std::to_string(i) + "}";
    results[i] = AcceptWorkflowAgentResultSubmission(h, ctx_, "r1", "tool_result", payload);
  });
  std::map<std::string, int> outcomes;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    ++outcomes[r->Outcome];
  }
  // Indexing the map with an outcome that did not occur gives 0, so an absent kind needs no
  // separate check.
  EXPECT_EQ(outcomes["accepted"], 1);
  EXPECT_EQ(outcomes["accepted"] + outcomes["idempotent"] + outcomes["conflict"], 16);
  EXPECT_EQ(outcomes["rejected"], 0);
  // Whoever won, the replays of the same value agree with it.
  const std::string stored = Load("r1").WorkflowResultSubmissionJSON.text;
  // Only the odd workers' payloads contain the key "worker", so its absence means that an even
  // worker's value was stored.
  const bool evenWon = stored.find("worker") == std::string::npos;
  // If an even worker won, the other seven even ones are replays and the eight odd ones conflict:
  // 1 + 7 + 8 = 16. If an odd worker won, its value is unique, so the other 15 all conflict and
  // there is no replay.
  EXPECT_EQ(outcomes["idempotent"], evenWon ? 7 : 0);
}

}  // namespace
}  // namespace zelnor::database
