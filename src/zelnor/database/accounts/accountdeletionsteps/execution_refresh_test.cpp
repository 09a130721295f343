/*
 * Exercises RefreshAccountDeletionExecutions against a real database, starting from the fixture's
 * saved_ inventory. The tests make live rows differ from saved ones, by SQL or by editing a copy
 * of the inventory, and then check which differences are accepted, which error the others give and
 * that the inventory passed in stays as it was. The table of cases undoes its SQL by rolling back,
 * while the other tests change rows through Exec. The statement recorder shows how many queries a
 * refresh sends.
 */
#include "zelnor/database/accounts/accountdeletionsteps/execution_refresh.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_steps_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Helpers for looking into inventories; the connections, the recorder and saved_ come from the
// base fixture.
class ExecutionRefreshTest : public testsupport::DeletionMemberStepsTest {
 protected:
  // Serialises the whole inventory, so one string comparison shows whether a call altered it.
  static std::string Text(const AccountDeletionInventory& inv) {
    return json::Marshal(inv).value_or("");
  }
  // The pointer refers into inv and is valid only while inv lives and its rows are not changed. It
  // is null when no row matches, and a missing table throws from at().
  static const AccountDeletionRow* Find(const AccountDeletionInventory& inv,
                                        const std::string& table, const std::string& key,
                                        const std::string& id) {
    for (const AccountDeletionRow& r : inv.Rows->at(table)) {
      if (DeletionRowText(r, key) == id) return &r;
    }
    return nullptr;
  }
};

// The saved list runs backwards while the live rows are gathered in a map sorted by id, so
// returning them in map order would fail the check on the first row.
TEST_F(ExecutionRefreshTest, OneThousandAndOneRunsTakeOneStatement) {
  Exec(
      "INSERT INTO agent_platform_runs (run_id, project_id, thread_id, status, created_at) "
      "SELECT 'bulk-' || lpad(i::text, 5, '0'), 'p-bulk', 't-bulk', 'queued', "
      "'2024-09-01T00:00:00Z' FROM generate_series(1, 1001) i");
  AccountDeletionInventory inv = saved_;
  std::vector<AccountDeletionRow> runs;
  // Ids are padded to five digits to match lpad in the insert: 1001 becomes bulk-01001 and 7
  // becomes bulk-00007. The saved status is running where the table has queued, so a value shows
  // which side it came from.
  for (int i = 1001; i >= 1; --i) {
    std::string id = std::to_string(i);
    id = "bulk-" + std::string(5 - id.size(), '0') + id;
    runs.push_back({{"run_id", json::Value::String(id)},
                    {"project_id", json::Value::String("p-bulk")},
                    {"thread_id", json::Value::String("t-bulk")},
                    {"status", json::Value::String("running")},
                    {"created_at", json::Value::String("2024-09-01T00:00:00Z")}});
  }
  // Replacing all rows leaves runs as the sole table to refresh, so the expected statement count
  // is exactly one.
  inv.Rows = std::map<std::string, std::vector<AccountDeletionRow>>{{"agent_platform_runs", runs}};
  // Forgets what was sent so far, so that the count below covers the refresh alone.
  statements_.Clear();
  Result<AccountDeletionInventory> refreshed =
      RefreshAccountDeletionExecutions(guarded_, ctx_, inv);
  ZELNOR_ASSERT_OK(refreshed);
  EXPECT_EQ(statements_.Statements().size(), 1u);
  const std::vector<AccountDeletionRow>& got = refreshed->Rows->at("agent_platform_runs");
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(DeletionRowText(got.front(), "run_id"), "bulk-01001");  // the saved order
  EXPECT_EQ(DeletionRowText(got.front(), "status"), "queued");
  EXPECT_EQ(DeletionRowText(inv.Rows->at("agent_platform_runs").front(), "status"), "running");
}

// Each case applies its SQL and the refresh inside one transaction that is then rolled back, so
// cases do not see each other's changes and their order does not matter.
TEST_F(ExecutionRefreshTest, Changes) {
  struct Case {
    std::string name;
    std::string sql;
    std::function<void(AccountDeletionInventory&)> change;  // of the saved inventory
    // Otherwise the beginning of the expected error text, since a failed query ends in the
    // database's own message.
    std::string text;                                       // empty: accepted
  };
  const std::string changed = "account deletion scope changed";
  const std::vector<Case> cases = {
      {"nothing changed", "", nullptr, ""},
      {"a status change",
       "UPDATE agent_platform_runs SET status = 'failed' WHERE run_id = 'run-foreign'", nullptr,
       ""},
      {"a thread handed to its member recipient",
       "UPDATE threads SET user_id = 3 WHERE thread_id IN ('t-member', 't-foreign')", nullptr, ""},
      {"the same change on a task",
       "UPDATE agent_platform_tasks SET user_id = 3 WHERE task_id = 'task-foreign'", nullptr,
       changed},
      {"a thread given to somebody else",
       "UPDATE threads SET user_id = 4 WHERE thread_id = 't-member'", nullptr, changed},
      {"a thread of an owned workspace handed over",
       "UPDATE threads SET user_id = 4 WHERE thread_id = 't-own'", nullptr, changed},
      {"a recreated thread",
       "UPDATE threads SET created_at = '2024-12-01T00:00:00Z' WHERE thread_id = 't-foreign'",
       nullptr, changed + ": threads execution incarnation changed"},
      {"a workflow run gone", "DELETE FROM workflow_runs WHERE workflow_run_id = 'wr-member'",
       nullptr, changed + ": workflow_runs execution incarnation changed"},
      {"a run moved to another project",
       "UPDATE agent_platform_runs SET project_id = 'p-else' WHERE run_id = 'run-own'", nullptr,
       changed},
      {"a task moved to another thread",
       "UPDATE agent_platform_tasks SET thread_id = 't-host' WHERE task_id = 'task-own'", nullptr,
       changed},
      {"a saved id twice", "",
       [](AccountDeletionInventory& i) {
         // The second copy is caught while ids are collected, before the runs query is sent.
         auto& runs = (*i.Rows)["agent_platform_runs"];
         runs.push_back(runs.front());
       },
       changed},
      {"a saved row without id", "",
       [](AccountDeletionInventory& i) {
         (*i.Rows)["workflow_runs"].front().erase("workflow_run_id");
       },
       changed},
      {"a query that fails", "ALTER TABLE workflow_runs RENAME COLUMN status TO state", nullptr,
       "refresh workflow_runs executions: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv = saved_;
    if (c.change) c.change(inv);
    // Taken after the case's own edit, so the final comparison looks for changes made by the
    // refresh and not by the case.
    const std::string savedText = Text(inv);
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      if (!c.sql.empty()) {
        Result<int64_t> r = tx.Exec(ctx_, c.sql);
        ZELNOR_EXPECT_OK(r);
      }
      // Binding to tx lets the refresh see the case's uncommitted SQL; another connection would
      // still read the old rows.
      Result<AccountDeletionInventory> got =
          RefreshAccountDeletionExecutions(guarded_.WithTx(tx), ctx_, inv);
      if (c.text.empty()) {
        ZELNOR_EXPECT_OK(got);
        if (got.has_value() && c.name == "a status change") {
          // A status may move without changing the scope. The fallbacks x and y differ, so two
          // failed computations cannot pass as equal.
          EXPECT_EQ(ScopeVersion(*got).value_or("x"), ScopeVersion(inv).value_or("y"));
        }
      } else {
        EXPECT_FALSE(got.has_value());
        if (!got.has_value()) {
          EXPECT_EQ(got.error().Text().substr(0, c.text.size()), c.text);
          // rfind with position 0 tests for a prefix. A failed query is the one case that is not
          // expected to carry the scope sentinel.
          if (c.text.rfind("refresh", 0) != 0) {
            EXPECT_TRUE(got.error().Is(ErrAccountDeletionScopeChanged));
          }
        }
      }
      // Returning an error is what makes the transaction roll back, including the column rename,
      // so st is expected to fail even for accepted cases.
      return Errorf("rolled back");
    });
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(Text(inv), savedText);
  }
}

// Covers the values themselves: a changed status, and a thread whose owner and turn count moved
// together, where the allowed handover must not hide the new turn count.
TEST_F(ExecutionRefreshTest, CarriesLiveValues) {
  Exec("UPDATE agent_platform_runs SET status = 'failed' WHERE run_id = 'run-foreign'");
  Exec("UPDATE threads SET completed_chat_turn = 9, user_id = 3 WHERE thread_id = 't-member'");
  const std::string before = Text(saved_);
  Result<AccountDeletionInventory> got = RefreshAccountDeletionExecutions(guarded_, ctx_, saved_);
  ZELNOR_ASSERT_OK(got);
  // The refresh works on its own copy, so the saved inventory still holds the old status, owner
  // and turn.
  EXPECT_EQ(Text(saved_), before);
  const AccountDeletionRow* run = Find(*got, "agent_platform_runs", "run_id", "run-foreign");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(DeletionRowText(*run, "status"), "failed");
  const AccountDeletionRow* thread = Find(*got, "threads", "thread_id", "t-member");
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(DeletionLocatorInt64(*thread, "user_id"), 3);
  EXPECT_EQ(DeletionLocatorInt64(*thread, "completed_chat_turn"), 9);
  // Rows under other keys come back as they were saved.
  EXPECT_EQ(got->Rows->at("projects"), saved_.Rows->at("projects"));
  EXPECT_EQ(got->Users, saved_.Users);
}

// The refresh is passed as a callback that takes its context, so the helper can run it with
// contexts of its own in place of ctx_.
TEST_F(ExecutionRefreshTest, ADoneContextSendsNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"RefreshAccountDeletionExecutions",
           [&](const Context& c) {
             return ErrorOf(RefreshAccountDeletionExecutions(guarded_, c, saved_));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
