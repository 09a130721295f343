// The approval session mode: owner rule, lock, upsert, default, read and the mode command, on
// PostgreSQL (the owner rule also on SQLite).

#include "zelnor/database/native/generation/session_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/session_mode_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {
namespace {

using SessionModePO = AgentPlatformGenerationApprovalSessionModePO;
using SessionModeCommandPO = AgentPlatformGenerationApprovalSessionModeCommandPO;

// Spelled out here instead of shared with the implementation, so that a change to the text there
// fails the exact comparison below.
constexpr std::string_view kModeIdentityRequired =
    "set generation approval session mode: complete identity is required";

// Padding must not give a thread a second id, whereas another user must: users 7 and 8 get
// different rows. The 36 added to the prefix length is 32 hex digits and 4 hyphens.
TEST(GenerationApprovalSessionModeIDTest, DerivesFromTrimmedIdsAndOwner) {
  const std::string id = GenerationApprovalSessionModeID(" project-1 ", "thread-1\t", 7);
  EXPECT_EQ(id, "approval_mode_" + UUIDv5(kNamespaceOID, "project-1:thread-1:7"));
  EXPECT_EQ(id, GenerationApprovalSessionModeID("project-1", "thread-1", 7));
  EXPECT_NE(id, GenerationApprovalSessionModeID("project-1", "thread-1", 8));
  // The text hashed is "project:thread:user", lower-case 8-4-4-4-12 after the prefix.
  EXPECT_EQ(id.size(), std::string_view("approval_mode_").size() + 36);
}

// Rows of both mode tables as text, to show that an operation wrote nothing.
std::vector<std::string> modeDump(const Context& ctx, const orm::Session& db) {
  // Both reads are ordered by key, so two dumps of unchanged tables compare equal line by line.
  // The dump sends statements of its own, so a test that counts statements clears the record after
  // taking one.
  std::vector<std::string> out;
  std::vector<SessionModePO> modes;
  ZELNOR_EXPECT_OK(db.Model<SessionModePO>().Order("session_mode_id").Find(ctx, &modes));
  for (const auto& m : modes) {
    out.push_back(m.SessionModeID + "|" + m.ProjectID + "|" + m.ThreadID + "|" +
                  std::to_string(m.UserID) + "|" + m.Mode + "|" + std::to_string(m.Revision) + "|" +
                  m.ClientModeID + "|" + std::to_string(m.GrantedBy) + "|" + m.SourceBatchID + "|" +
                  m.CreatedAt.FormatRFC3339Nano() + "|" + m.UpdatedAt.FormatRFC3339Nano());
  }
  std::vector<SessionModeCommandPO> commands;
  ZELNOR_EXPECT_OK(db.Model<SessionModeCommandPO>().Order("client_mode_id").Find(ctx, &commands));
  for (const auto& c : commands) {
    out.push_back(c.ClientModeID + "|" + c.SessionModeID + "|" + c.ProjectID + "|" + c.ThreadID +
                  "|" + std::to_string(c.UserID) + "|" + c.Mode + "|" +
                  std::to_string(c.AppliedRevision) + "|" + c.CreatedAt.FormatRFC3339Nano());
  }
  return out;
}

// Works on a PostgreSQL session with four migrated tables and two projects, one owned by user 7
// and one with user_id 0. "project-1", used by many tests, has no projects row, so its mode row is
// keyed on whichever owner id the call passes as the fallback.
class GenerationApprovalSessionModeTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone; without this
    // check the migration would run on a session that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st =
        db_.AutoMigrate<ProjectPO, AgentPlatformTaskPO, SessionModePO, SessionModeCommandPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    addProject("owned-7", 7);
    addProject("owner-zero", 0);
  }

  // Fills just the two columns the owner rule reads.
  void addProject(const std::string& id, int64_t user) {
    Result<int64_t> n =
        db_.Exec(ctx_, "INSERT INTO projects (project_id, user_id) VALUES (?, ?)", id, user);
    ZELNOR_ASSERT_OK(n);
  }

  // Fills the columns that the newest live task query filters and orders by. The status decides
  // whether the mode command has a task to lock: "running" and "waiting_user" count as live, other
  // values do not.
  void addTask(const std::string& id, const std::string& project, const std::string& thread,
               const std::string& status, Time created) {
    Result<int64_t> n =
        db_.Exec(ctx_,
                 "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, "
                 "status, created_at) VALUES (?, ?, ?, ?, ?)",
                 id, project, thread, status, created);
    ZELNOR_ASSERT_OK(n);
  }

  // Runs fn in one transaction on the store's session and returns its status.
  Status inTx(const std::function<Status(const Database&)>& fn) {
    // fn gets a store bound to the transaction and has to use that one; statements sent through
    // store_ inside fn would not belong to it.
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status { return fn(store_.WithTx(tx)); });
  }

  Result<SessionModePO> upsert(std::string_view project, int64_t owner, int64_t actor,
                               std::string_view mode, std::string_view client,
                               std::string_view batch = "") {
    // Starts as an error, so a transaction that ends before the callback runs cannot be taken for
    // a row.
    Result<SessionModePO> out = Fail(Errorf("not run"));
    Status st = inTx([&](const Database& tx) -> Status {
      out = UpsertGenerationApprovalSessionMode(tx, ctx_, project, "thread-1", owner, actor, mode,
                                                client, batch, t0_);
      // Handing the upsert's error on as the callback's status makes the transaction roll back
      // instead of committing after a failed write.
      return out ? Ok() : Status(out.error());
    });
    // Checked before out, because out can hold a row although the commit then failed.
    if (!st) return Fail(st.error());
    return out;
  }

  // Project, thread, both user ids and the time are fixed, so two calls with the same arguments
  // build the same command, and a test need change only the field it is about.
  SetAgentPlatformGenerationApprovalSessionModeInput command(std::string client, std::string mode) {
    SetAgentPlatformGenerationApprovalSessionModeInput in;
    in.ProjectID = "project-1";
    in.ThreadID = "thread-1";
    in.ClientModeID = std::move(client);
    in.Mode = std::move(mode);
    in.OwnerUserID = 5;
    in.ActorUserID = 5;
    in.OccurredAt = t0_;
    return in;
  }

  const Context ctx_ = Context::Background();
  // The fraction is a whole number of milliseconds, which PostgreSQL's microsecond timestamps hold
  // exactly, so times read back can be compared for equality.
  const Time t0_ = Time::Date(2026, 2, 3, 4, 5, 6, 789'000'000, 0);
  Database store_;
};

TEST_F(GenerationApprovalSessionModeTest, OwnerRule) {
  struct Case {
    const char* project;
    int64_t fallback;
    int64_t owner;
  };
  // "owned-7" yields its stored 7 over the fallback 3. "owner-zero" has a row, but 0 is not
  // positive; "missing" has no row; and the two blank ids return the fallback before the table is
  // read.
  for (const Case& c : {Case{"owned-7", 3, 7}, Case{"owner-zero", 3, 3}, Case{"missing", 3, 3},
                        Case{"  ", 3, 3}, Case{"", 4, 4}}) {
    Result<int64_t> owner = generationApprovalModeOwner(store_, ctx_, c.project, c.fallback);
    ZELNOR_ASSERT_OK(owner);
    EXPECT_EQ(*owner, c.owner) << c.project;
  }
  // A collaborator's write on a project owned by user 7 keys the row on user 7.
  Result<SessionModePO> row = upsert("owned-7", 3, 3, "auto", "cmd-1");
  ZELNOR_ASSERT_OK(row);
  EXPECT_EQ(row->UserID, 7);
  EXPECT_EQ(row->GrantedBy, 3);
  EXPECT_EQ(row->SessionModeID, GenerationApprovalSessionModeID("owned-7", "thread-1", 7));
  // The read passes 9 where the write passed 3, yet both reach the same row, because the project's
  // stored owner outranks either fallback.
  auto read = GetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, "owned-7", "thread-1", 9);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->SessionModeID, row->SessionModeID);
}

TEST_F(GenerationApprovalSessionModeTest, UpsertCreatesThenChangesOnlyWhatDiffers) {
  Result<SessionModePO> first = upsert("project-1", 5, 5, "ask", "cmd-1");
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(first->Mode, "ask");
  EXPECT_EQ(first->ClientModeID, "cmd-1");
  EXPECT_EQ(first->CreatedAt, t0_);
  EXPECT_EQ(first->UpdatedAt, t0_);

  // The same write again: nothing sent but the owner read and the lock.
  const std::vector<std::string> before = modeDump(ctx_, db_);
  // Cleared after the dump, so the record holds the repeated upsert's statements and not the
  // dump's reads.
  statements_.Clear();
  Result<SessionModePO> same = upsert("project-1", 5, 5, "ask", "cmd-1");
  ZELNOR_ASSERT_OK(same);
  EXPECT_EQ(same->Revision, 1);
  // A locking read starts with SELECT and has FOR UPDATE at its end, so the prefix test does not
  // mistake it for a write.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_FALSE(sql.starts_with("UPDATE")) << sql;
    EXPECT_FALSE(sql.starts_with("INSERT")) << sql;
  }
  EXPECT_EQ(modeDump(ctx_, db_), before);

  struct Step {
    int64_t actor;
    const char* mode;
    const char* client;
    const char* batch;
    int64_t revision;
  };
  // Each step but the last changes one field of the row left by the step before, starting from
  // actor 5, "ask", "cmd-1" at revision 1. One change means one revision, so the row passes
  // through 2, 3, 4 and 5, and the repeated last step stays at 5.
  const Step steps[] = {
      {6, "ask", "cmd-1", "", 2},          // another acting user
      {6, "ask", "cmd-2", "", 3},          // a new client mode id, same mode
      {6, "auto", "cmd-2", "", 4},         // another mode
      {6, "auto", "cmd-2", "batch-1", 5},  // a source batch
      {6, "auto", "cmd-2", "batch-1", 5},  // unchanged
  };
  for (const Step& s : steps) {
    Result<SessionModePO> row = upsert("project-1", 5, s.actor, s.mode, s.client, s.batch);
    ZELNOR_ASSERT_OK(row);
    EXPECT_EQ(row->Revision, s.revision) << s.client << " " << s.mode;
    EXPECT_EQ(row->GrantedBy, s.actor);
    EXPECT_EQ(row->SourceBatchID, s.batch);
    EXPECT_EQ(row->CreatedAt, t0_);
  }
}

TEST_F(GenerationApprovalSessionModeTest, DefaultNeverOverridesASetMode) {
  SessionModePO created;
  // The row is copied out of the callback so that it is checked after the commit, not while the
  // transaction is still open.
  ZELNOR_ASSERT_OK(inTx([&](const Database& tx) -> Status {
    auto row = EnsureGenerationApprovalSessionModeDefault(tx, ctx_, "project-1", "thread-1", 5,
                                                          "ask", "run-1", t0_);
    if (!row) return Fail(row.error());
    created = *row;
    return Ok();
  }));
  EXPECT_EQ(created.Mode, "ask");
  EXPECT_EQ(created.ClientModeID, "bootstrap:run-1");
  EXPECT_EQ(created.Revision, 1);
  EXPECT_EQ(created.GrantedBy, 5);
  EXPECT_EQ(created.UserID, 5);

  // The bootstrap row already stands at revision 1, so this upsert changes it and takes it to 2,
  // the revision the next default has to return.
  ZELNOR_ASSERT_OK(upsert("project-1", 5, 5, "auto", "cmd-1"));
  const std::vector<std::string> before = modeDump(ctx_, db_);
  ZELNOR_ASSERT_OK(inTx([&](const Database& tx) -> Status {
    // Offers "ask" under a new bootstrap id. The insert meets the existing row and does nothing,
    // so the "auto" row of cmd-1 comes back at revision 2.
    auto row = EnsureGenerationApprovalSessionModeDefault(tx, ctx_, "project-1", "thread-1", 5,
                                                          "ask", "run-2", t0_);
    if (!row) return Fail(row.error());
    EXPECT_EQ(row->Mode, "auto");
    EXPECT_EQ(row->ClientModeID, "cmd-1");
    EXPECT_EQ(row->Revision, 2);
    return Ok();
  }));
  EXPECT_EQ(modeDump(ctx_, db_), before);

  // The default keys on the project's owner too.
  ZELNOR_ASSERT_OK(inTx([&](const Database& tx) -> Status {
    // This project has no mode row yet, so the default creates one: actor 3 is recorded as the
    // granter, while the project's owner 7 keys the row.
    auto row = EnsureGenerationApprovalSessionModeDefault(tx, ctx_, "owned-7", "thread-1", 3,
                                                          "auto", "run-3", t0_);
    if (!row) return Fail(row.error());
    EXPECT_EQ(row->UserID, 7);
    EXPECT_EQ(row->GrantedBy, 3);
    return Ok();
  }));
}

TEST_F(GenerationApprovalSessionModeTest, ReadAndLock) {
  auto none = LockGenerationApprovalSessionMode(store_, ctx_, "project-1", "thread-1", 5);
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  ZELNOR_ASSERT_OK(upsert("project-1", 5, 5, "auto", "cmd-1"));
  // Called outside a transaction, so the row lock ends with the statement and cannot hold up the
  // calls that follow.
  auto locked = LockGenerationApprovalSessionMode(store_, ctx_, "project-1", "thread-1", 5);
  ASSERT_TRUE(locked.has_value() && locked->has_value());
  EXPECT_EQ((*locked)->Mode, "auto");

  // Padding is tried on the read only, since the read trims its ids and the lock function uses
  // them as given.
  auto read =
      GetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, " project-1 ", " thread-1", 5);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->ClientModeID, "cmd-1");

  struct Case {
    const char* project;
    const char* thread;
    int64_t owner;
    bool sends;
  };
  // Refused input and a missing row both give none, so the statement count is what tells them
  // apart: blank ids and owners below 1 must be turned away with nothing sent, while an unknown
  // thread or project has to be looked up.
  for (const Case& c :
       {Case{"", "thread-1", 5, false}, Case{"project-1", " ", 5, false},
        Case{"project-1", "thread-1", 0, false}, Case{"project-1", "thread-1", -1, false},
        Case{"project-1", "thread-2", 5, true}, Case{"project-2", "thread-1", 5, true}}) {
    statements_.Clear();
    auto got =
        GetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, c.project, c.thread, c.owner);
    ZELNOR_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value()) << c.project << "/" << c.thread << "/" << c.owner;
    EXPECT_EQ(statements_.Sent() > 0, c.sends) << c.project << "/" << c.thread;
  }
}

TEST_F(GenerationApprovalSessionModeTest, ModeCommandAppliesOnceAndReplays) {
  // With an empty log the command goes through the upsert, which creates the mode row at revision
  // 1, and then writes its own log row.
  auto first =
      SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-1", "auto"));
  ZELNOR_ASSERT_OK(first);
  EXPECT_FALSE(first->Idempotent);
  EXPECT_EQ(first->Mode.Mode, "auto");
  EXPECT_EQ(first->Mode.Revision, 1);
  EXPECT_EQ(first->CurrentMode.SessionModeID, first->Mode.SessionModeID);
  EXPECT_EQ(first->CurrentMode.CreatedAt, t0_);

  // The command sits behind the thread's newest live task.
  ASSERT_FALSE(statements_.Sql().empty());
  // This test adds no task, so finding the query in the recorded SQL shows that the lock is asked
  // for, not that anything waits on it.
  bool lockedTask = false;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.find("agent_platform_tasks") != std::string::npos &&
        sql.find("FOR UPDATE") != std::string::npos) {
      lockedTask = true;
    }
  }
  EXPECT_TRUE(lockedTask);

  // A repeated command changes nothing.
  const std::vector<std::string> before = modeDump(ctx_, db_);
  // Equal dumps cover both tables, so the repeat neither touched the mode row nor added a second
  // log row.
  auto again =
      SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-1", "auto"));
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Idempotent);
  EXPECT_EQ(again->Mode.Revision, 1);
  EXPECT_EQ(modeDump(ctx_, db_), before);

  // A second command raises the revision; replaying the first reports what it applied.
  auto second =
      SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-2", "ask"));
  ZELNOR_ASSERT_OK(second);
  EXPECT_FALSE(second->Idempotent);
  EXPECT_EQ(second->CurrentMode.Revision, 2);
  // cmd-1 comes back after cmd-2 has replaced its mode. Mode is restored from the log as "auto" at
  // revision 1, while CurrentMode shows the row as it now stands, "ask" at 2.
  auto replay =
      SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-1", "auto"));
  ZELNOR_ASSERT_OK(replay);
  EXPECT_TRUE(replay->Idempotent);
  EXPECT_EQ(replay->Mode.Mode, "auto");
  EXPECT_EQ(replay->Mode.Revision, 1);
  EXPECT_EQ(replay->CurrentMode.Mode, "ask");
  EXPECT_EQ(replay->CurrentMode.Revision, 2);

  std::vector<SessionModeCommandPO> commands;
  // Four calls leave two log rows, as the two replays add none. Ordering by client mode id puts
  // cmd-1 at index 0 and cmd-2 at index 1.
  ZELNOR_ASSERT_OK(db_.Model<SessionModeCommandPO>().Order("client_mode_id").Find(ctx_, &commands));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].AppliedRevision, 1);
  EXPECT_EQ(commands[1].AppliedRevision, 2);
  // Both commands are for one thread and owner, so the second log row points at the mode row the
  // first one created.
  EXPECT_EQ(commands[1].SessionModeID, first->Mode.SessionModeID);
}

TEST_F(GenerationApprovalSessionModeTest, RepeatedCommandThatDoesNotFitIsAConflict) {
  ZELNOR_ASSERT_OK(
      SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-1", "auto")));
  struct Case {
    const char* name;
    std::function<void(SetAgentPlatformGenerationApprovalSessionModeInput&)> change;
  };
  // Each case keeps the id cmd-1 and changes one of the three fields a replay compares, so every
  // refusal can be traced to that field.
  const std::vector<Case> cases = {
      {"other mode", [](auto& in) { in.Mode = "ask"; }},
      {"other thread", [](auto& in) { in.ThreadID = "thread-2"; }},
      {"other project", [](auto& in) { in.ProjectID = "project-2"; }},
  };
  const std::vector<std::string> before = modeDump(ctx_, db_);
  for (const Case& c : cases) {
    SetAgentPlatformGenerationApprovalSessionModeInput in = command("cmd-1", "auto");
    c.change(in);
    // For the other thread and project no mode row exists, yet the log row is found by id and
    // refuses them; the unchanged dump shows that no row was created on the way.
    auto got = SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, in);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(ErrAgentPlatformGenerationApprovalConflict)) << c.name;
    EXPECT_EQ(modeDump(ctx_, db_), before) << c.name;
  }
  // The acting user is not compared.
  SetAgentPlatformGenerationApprovalSessionModeInput other = command("cmd-1", "auto");
  other.ActorUserID = 99;
  // The log row keeps the acting user 5, but the replay check does not read it, so 99 is answered
  // like the first sender.
  auto replay = SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, other);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_TRUE(replay->Idempotent);

  // A mode row older than the command, or gone, is a conflict.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_generation_approval_session_mode_commands "
                            "SET applied_revision = 5"));
  auto older =
      SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-1", "auto"));
  ASSERT_FALSE(older.has_value());
  EXPECT_TRUE(older.error().Is(ErrAgentPlatformGenerationApprovalConflict));
  // The log row outlives the mode row here. The command must not be applied afresh, because its id
  // is already logged, and with no row to lock it ends as a conflict.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_generation_approval_session_modes"));
  auto gone = SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-1", "auto"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrAgentPlatformGenerationApprovalConflict));
}

TEST_F(GenerationApprovalSessionModeTest, IncompleteCommandsAreRefusedUnread) {
  struct Case {
    const char* name;
    std::function<void(SetAgentPlatformGenerationApprovalSessionModeInput&)> change;
  };
  // Each case spoils one field of an otherwise valid command, so a pass depends on that field's
  // own check. The user ids are tried at 0 and at -1, and "Auto" shows that the mode is matched
  // with its case.
  const std::vector<Case> cases = {
      {"blank project", [](auto& in) { in.ProjectID = " "; }},
      {"blank thread", [](auto& in) { in.ThreadID = ""; }},
      {"blank client mode id", [](auto& in) { in.ClientModeID = "\t"; }},
      {"owner 0", [](auto& in) { in.OwnerUserID = 0; }},
      {"actor -1", [](auto& in) { in.ActorUserID = -1; }},
      {"mode empty", [](auto& in) { in.Mode = ""; }},
      {"mode capitalised", [](auto& in) { in.Mode = "Auto"; }},
      {"mode unknown", [](auto& in) { in.Mode = "manual"; }},
  };
  for (const Case& c : cases) {
    SetAgentPlatformGenerationApprovalSessionModeInput in = command("cmd-1", "ask");
    c.change(in);
    statements_.Clear();
    auto got = SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, in);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), kModeIdentityRequired) << c.name;
    // A count of zero shows that the refusal comes before the transaction is opened, not from a
    // rollback.
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  EXPECT_TRUE(modeDump(ctx_, db_).empty());
  // Padding is trimmed, not refused.
  SetAgentPlatformGenerationApprovalSessionModeInput padded = command(" cmd-1 ", " auto ");
  padded.ProjectID = " project-1 ";
  auto got = SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, padded);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->CurrentMode.ProjectID, "project-1");
  EXPECT_EQ(got->CurrentMode.ClientModeID, "cmd-1");
  EXPECT_EQ(got->CurrentMode.Mode, "auto");
}

TEST_F(GenerationApprovalSessionModeTest, FailedCommandInsertLeavesNothing) {
  // Statements of a new command: BEGIN, task lock, command lock, command read, owner read, mode
  // lock, mode insert, mode re-lock, command insert, COMMIT.
  statements_.Clear();
  // The ninth statement is the command insert, so the mode insert at the seventh has already run
  // and has to be undone with it. A statement added to or taken out of the command's path shifts
  // this number.
  statements_.FailAt(9, Errorf("injected"));
  auto got = SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, command("cmd-1", "auto"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "injected");
  // Makes sure the fault hit the command log insert. Had it hit an earlier statement, the tables
  // would be empty as well, and the test would pass without showing that a written mode row is
  // rolled back.
  bool refusedCommandInsert = false;
  for (const auto& statement : statements_.Statements()) {
    if (statement.refused) {
      refusedCommandInsert = statement.sql.starts_with("INSERT") &&
                             statement.sql.find("session_mode_commands") != std::string::npos;
    }
  }
  EXPECT_TRUE(refusedCommandInsert);
  EXPECT_TRUE(modeDump(ctx_, db_).empty());
}

TEST_F(GenerationApprovalSessionModeTest, DoneContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled before the first call, so the command, the read and the lock must each report it
  // with not even a BEGIN sent.
  cancel();
  statements_.Clear();
  auto set = SetAgentPlatformGenerationApprovalSessionMode(store_, ctx, command("cmd-1", "auto"));
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().Is(context::Canceled));
  auto get = GetAgentPlatformGenerationApprovalSessionMode(store_, ctx, "project-1", "thread-1", 5);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(get.error().Is(context::Canceled));
  auto lock = LockGenerationApprovalSessionMode(store_, ctx, "project-1", "thread-1", 5);
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().Is(context::Canceled));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(GenerationApprovalSessionModeTest, ConcurrentFirstWritersEndOnOneRow) {
  constexpr int kWriters = 16;
  // The latch lets all writers go together once the last has arrived, which gives their first
  // inserts a chance to overlap.
  std::latch start(kWriters);
  std::atomic<int> failures{0};
  // Each thread writes only its own element, and the vector is not resized, so the ids need no
  // lock.
  std::vector<std::string> ids(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
        const Database txdb = store_.WithTx(tx);
        // Even writers upsert "auto" under an id of their own and odd ones ask for the "ask"
        // default, eight of each, so both ways of creating the row race with one another.
        Result<SessionModePO> row =
            i % 2 == 0
                ? UpsertGenerationApprovalSessionMode(txdb, ctx_, "project-1", "thread-1", 5, 5,
                                                      "auto", "grant-" + std::to_string(i), "", t0_)
                : EnsureGenerationApprovalSessionModeDefault(txdb, ctx_, "project-1", "thread-1", 5,
                                                             "ask", "run-" + std::to_string(i),
                                                             t0_);
        if (!row) return Fail(row.error());
        ids[i] = row->SessionModeID;
        return Ok();
      });
      if (!st) {
        ++failures;
        ADD_FAILURE() << "writer " << i << ": " << st.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The id is derived from project, thread and owner, so winners and losers of the race must all
  // report the same one.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  std::vector<SessionModePO> rows;
  ZELNOR_ASSERT_OK(db_.Model<SessionModePO>().Find(ctx_, &rows));
  ASSERT_EQ(rows.size(), 1u);
  // Every upsert after the first changed the client mode id: revisions count the changes.
  EXPECT_GE(rows[0].Revision, 1);
  // If a default creates the row at 1, the eight upserts each raise it and it ends at 9, which is
  // 16 / 2 + 1. If an upsert creates it, the other seven take it to 8.
  EXPECT_LE(rows[0].Revision, kWriters / 2 + 1);
}

TEST_F(GenerationApprovalSessionModeTest, ConcurrentCommandsEachApplyOnce) {
  constexpr int kCommands = 16;
  // Gives every command the same live task to lock first, so commands on this thread pass one
  // after another before they reach the log.
  addTask("task-live", "project-1", "thread-1", "running", t0_);
  std::latch start(kCommands);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCommands; ++i) {
    // i / 2 gives each pair one id and i % 4 < 2 gives both halves the same mode: threads 0 and 1
    // send cmd-0 "ask", 2 and 3 send cmd-1 "auto". Halves that differed in mode would end in a
    // conflict instead of a replay.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Two submissions of each command id: one applies, the other replays.
      auto got = SetAgentPlatformGenerationApprovalSessionMode(
          store_, ctx_, command("cmd-" + std::to_string(i / 2), i % 4 < 2 ? "ask" : "auto"));
      if (!got) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<SessionModePO> rows;
  ZELNOR_ASSERT_OK(db_.Model<SessionModePO>().Find(ctx_, &rows));
  ASSERT_EQ(rows.size(), 1u);
  // Of the eight ids the first applied creates the row at 1, and each of the other seven changes
  // the client mode id and adds one, giving 8. The eight replays add nothing.
  EXPECT_EQ(rows[0].Revision, kCommands / 2);
  std::vector<SessionModeCommandPO> commands;
  ZELNOR_ASSERT_OK(db_.Model<SessionModeCommandPO>().Find(ctx_, &commands));
  ASSERT_EQ(commands.size(), static_cast<size_t>(kCommands / 2));
  std::set<int64_t> revisions;
  // As many distinct revisions as log rows means that no two commands were logged at the same
  // revision.
  for (const auto& c : commands) revisions.insert(c.AppliedRevision);
  EXPECT_EQ(revisions.size(), commands.size());
}

// Leaves the projects table uncreated, so that the test can look at the owner rule before and
// after the table exists.
class GenerationApprovalOwnerDialectTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_P(GenerationApprovalOwnerDialectTest, FallsBackWithoutAProjectsTable) {
  Database store(db_, false);
  if (!postgres()) {
    statements_.Clear();
    // Off PostgreSQL the table probe answers no, and the fallback 4 is returned without the
    // projects query being sent.
    Result<int64_t> owner = generationApprovalModeOwner(store, ctx_, "project-1", 4);
    ZELNOR_ASSERT_OK(owner);
    EXPECT_EQ(*owner, 4);
  } else {
    // PostgreSQL reads the table without a probe: its absence is an error.
    Result<int64_t> owner = generationApprovalModeOwner(store, ctx_, "project-1", 4);
    EXPECT_FALSE(owner.has_value());
  }
  ZELNOR_ASSERT_OK(db_.AutoMigrate<ProjectPO>(ctx_));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "INSERT INTO projects (project_id, user_id) VALUES ('project-1', 9)"));
  // The same store is asked again now that the table exists: the earlier answer must not stick,
  // and the stored owner 9 wins over the fallback 4.
  Result<int64_t> owner = generationApprovalModeOwner(store, ctx_, "project-1", 4);
  ZELNOR_ASSERT_OK(owner);
  EXPECT_EQ(*owner, 9);
}

INSTANTIATE_TEST_SUITE_P(Dialects, GenerationApprovalOwnerDialectTest,
                         ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database

namespace zelnor::database {
namespace {

// Submissions of one mode command racing on a thread without a live task: one applies it, the rest
// replay it; none fails on the command log's key.
TEST_F(GenerationApprovalSessionModeTest, ConcurrentRepeatsOfOneCommandReplay) {
  // With no task row to queue on, the advisory lock on the client mode id is what makes the
  // repeats wait until the first submission has committed.
  constexpr int kSubmissions = 16;
  std::latch start(kSubmissions);
  std::atomic<int> failures{0};
  std::atomic<int> applied{0};
  // A connection of its own per submission, opened before the start, so that they overlap.
  std::vector<Database> stores;
  for (int i = 0; i < kSubmissions; ++i) {
    Result<orm::Session> session = OpenSession();
    ZELNOR_ASSERT_OK(session);
    ZELNOR_ASSERT_OK(session->Exec(ctx_, "SELECT 1"));
    stores.emplace_back(*session, false);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubmissions; ++i) {
    threads.emplace_back([&, i] {
      SetAgentPlatformGenerationApprovalSessionModeInput in = command("cmd-1", "auto");
      in.ActorUserID = 5 + i % 2;  // the acting user is not compared on a replay
      start.arrive_and_wait();
      auto got = SetAgentPlatformGenerationApprovalSessionMode(stores[i], ctx_, in);
      if (!got) {
        ++failures;
        ADD_FAILURE() << got.error().Text();
      } else if (!got->Idempotent) {
        ++applied;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Closed only after every thread has been joined, since each one works on its element of stores
  // by reference.
  for (Database& store : stores) store.DB.Close();
  EXPECT_EQ(failures.load(), 0);
  // Exactly one submission may report that it applied the command; the other fifteen must come
  // back as replays.
  EXPECT_EQ(applied.load(), 1);
  std::vector<SessionModePO> rows;
  ZELNOR_ASSERT_OK(db_.Model<SessionModePO>().Find(ctx_, &rows));
  ASSERT_EQ(rows.size(), 1u);
  // The submissions alternate between actors 5 and 6, and a changed actor alone raises the
  // revision. A second application by the other actor would therefore show up here as 2.
  EXPECT_EQ(rows[0].Revision, 1);
}

}  // namespace
}  // namespace zelnor::database

namespace zelnor::database {
namespace {

// The approval tables as the agent-table set-up makes them on every dialect, and the mode command
// and default on each.
class GenerationApprovalModeDialectTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_P(GenerationApprovalModeDialectTest, SetUpTwiceThenCommandAndDefault) {
  // The second round repeats the migration and the index statements over tables and indexes that
  // already exist, so each of them has to be repeatable.
  for (int round = 0; round < 2; ++round) {
    Status st = db_.AutoMigrate<ProjectPO, AgentPlatformTaskPO, AgentPlatformGenerationApprovalPO,
                                AgentPlatformGenerationApprovalBatchPO,
                                AgentPlatformGenerationApprovalBatchDecisionPO, SessionModePO,
                                SessionModeCommandPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    for (std::string_view statement : GenerationApprovalIndexStatements()) {
      Result<int64_t> n = db_.Exec(ctx_, statement);
      ZELNOR_ASSERT_OK(n) << statement << ": " << n.error().Text();
    }
  }
  Database store(db_, false);
  SetAgentPlatformGenerationApprovalSessionModeInput in;
  in.ProjectID = "project-1";
  in.ThreadID = "thread-1";
  in.ClientModeID = "cmd-1";
  in.Mode = "auto";
  in.OwnerUserID = 5;
  in.ActorUserID = 5;
  auto first = SetAgentPlatformGenerationApprovalSessionMode(store, ctx_, in);
  ZELNOR_ASSERT_OK(first);
  EXPECT_FALSE(first->Idempotent);
  // SQLite takes no advisory lock, but a repeat sent one after the other does not need it: the log
  // row alone turns it into a replay on both dialects.
  auto again = SetAgentPlatformGenerationApprovalSessionMode(store, ctx_, in);
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Idempotent);
  EXPECT_EQ(again->CurrentMode.Revision, 1);
  // The default offers "ask" with a zero time, and neither reaches the table, because the insert
  // does nothing when it meets the row the command wrote.
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    auto row = EnsureGenerationApprovalSessionModeDefault(store.WithTx(tx), ctx_, "project-1",
                                                          "thread-1", 5, "ask", "run-1", Time());
    if (!row) return Fail(row.error());
    EXPECT_EQ(row->Mode, "auto");
    EXPECT_EQ(row->ClientModeID, "cmd-1");
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  std::vector<SessionModePO> rows;
  ZELNOR_ASSERT_OK(db_.Model<SessionModePO>().Find(ctx_, &rows));
  // The projects table is empty here, so the command's owner 5 and the default's actor 5 both
  // serve as the fallback and lead to one row.
  EXPECT_EQ(rows.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, GenerationApprovalModeDialectTest,
                         ::testing::Values("postgres", "sqlite"));

// The mode command (its locks, the command row, the mode row and its revision) is one
// transaction: a fault at any statement, or a backend ended before it, leaves the modes and
// commands as they were.
TEST_F(GenerationApprovalSessionModeTest, AtomicitySweep) {
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "SetAgentPlatformGenerationApprovalSessionMode",
      .tables = {std::string(SessionModePO::TableName()),
                 std::string(SessionModeCommandPO::TableName())},
      .setup = [&](const Context& ctx) -> Status {
        // Applies cmd-1 first so that both tables hold a row before the swept run, which then has
        // to change an existing mode row as well as add a log row.
        return testsupport::SweepStatus(
            SetAgentPlatformGenerationApprovalSessionMode(store_, ctx, command("cmd-1", "ask")));
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // Built on the session the sweep passes in, not on store_, so that the command's
        // statements go through the session under test.
        return testsupport::SweepStatus(SetAgentPlatformGenerationApprovalSessionMode(
            Database(s, false), ctx, command("cmd-2", "auto")));
      },
      .volatile_columns = {"session_mode_id", "id"},
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("generation", rows);
}

}  // namespace
}  // namespace zelnor::database
