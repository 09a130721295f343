// Test helpers of the inventory walk, the fences and the publications: a database with every table
// the walk reads (the records of the stores that own them, and for the agent runs, agent tasks,
// workflow runs and resource versions only the columns the walk keeps), the workflow app indexes
// of the deletion, and one seeded identity that touches every rows key.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/deletion_faults.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/kill_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_tables_testing.h"
#include "zelnor/database/accounts/accounts/accounts_testing.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database::testsupport {

// Every table a deletion step of these tests may touch.
inline const std::vector<std::string>& DeletionWalkTables() {
  // Built once on the first call and then shared by reference. Snapshot() reads just the tables
  // named here, so a table that a step may write must be in this list or a change to it goes
  // unnoticed. The first three tables are created by AccountsStoreTest::SetUp, the others by SetUp
  // below.
  static const std::vector<std::string> tables = {"users",
                                                  "personal_api_keys",
                                                  "account_deletion_fences",
                                                  "workspaces",
                                                  "workspace_members",
                                                  "projects",
                                                  "threads",
                                                  "shares",
                                                  "templates",
                                                  "workflow_apps",
                                                  "workflow_app_versions",
                                                  "resource_versions_v2",
                                                  "agent_platform_runs",
                                                  "agent_platform_tasks",
                                                  "workflow_runs"};
  return tables;
}

// The seeded identity: global uid "g1" on users 1 and 2. Others: 3 (owner of w-member and of the
// foreign project's workspace), 4 (a member), 5 (owner of the closed workspace).
//   w-own (pub-own): owned by 1; members 1, 4.
//   w-member (pub-member): owned by 3; members 2, 3, 4.
//   w-closed (pub-closed): owned by 5, closed by an earlier deletion "op-old"; members 1, 5.
//   w-foreign (pub-foreign): owned by 3; no member of the identity.
// Projects: p-own (1 in w-own), p-own-other (4 in w-own through its legacy id), p-member (2 in
// w-member), p-closed (1 in w-closed), p-personal (1, no workspace), p-foreign (3 in w-foreign,
// holding thread t-foreign of user 1), p-else (3 in w-foreign, untouched).
class DeletionWalkTest : public AccountsStoreTest {
 protected:
  // The base set-up has to run first, because it prepares db_ and creates the users, key and fence
  // tables.
  void SetUp() override {
    AccountsStoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it is
    // checked again here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<WorkspacePO, WorkspaceMemberPO, ProjectPO, ThreadPO, SharePO,
                                TemplatesPO, WorkflowAppPO, WorkflowAppVersionPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // These tables have no record types here, so plain SQL creates them. SeedIdentity fills three
    // of them by column position.
    st = db_.ExecScript(ctx_, kDeletionWalkHostTablesSQL);
    ZELNOR_ASSERT_OK(st);
    // Runs after AutoMigrate because the indexes are built on the workflow app tables, which must
    // exist by then.
    st = db_.ExecScript(ctx_, kAccountDeletionAppIndexesSQL);
    ZELNOR_ASSERT_OK(st);
    // A fixed time with whole microseconds (123456000 ns is 123456 us), the finest step a
    // timestamptz column keeps, so a stored value reads back equal. It is later than every
    // created_at seeded below.
    clock_.Set(Time::FromUnix(1750000000, 123456000));
    // Leaves statements_ empty after the set-up. SeedIdentity does not clear it, so a test that
    // inspects statements_ after seeding should clear it again first.
    statements_.Clear();
  }

  // A failed assertion leaves this helper but not its caller, so SeedIdentity goes on to its next
  // insert after a failed one. The first reported failure is therefore the one to read.
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }
  // The query must select a single column. A failing query marks the test as failed without
  // stopping it, and the caller gets whatever was read up to then.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    Status st = db_.Scan(ctx_, &out, sql);
    ZELNOR_EXPECT_OK(st) << sql << ": " << st.error().Text();
    return out;
  }

  // SetUp does not call this; a test that needs the data does, once, because the fixed ids would
  // collide on a second call. Creation times are literals that a test can compare, while most
  // updated_at values are now() and differ between runs.
  void SeedIdentity() {
    // Users 1 and 2 share global uid g1, so one identity spans two rows with different external
    // ids and e-mails. User 2's creation time has half a second, which is lost if times are cut to
    // whole seconds.
    Exec(
        "INSERT INTO users (id, external_id, global_uid, email, created_at, updated_at) VALUES "
        "(1, 'e1', 'g1', 'a@x', '2024-01-01T00:00:01Z', now()), "
        "(2, 'e2', 'g1', 'b@x', '2024-01-01T00:00:02.5Z', now()), "
        "(3, 'e3', 'g3', 'c@x', '2024-01-01T00:00:03Z', now()), "
        "(4, 'e4', 'g4', 'd@x', '2024-01-01T00:00:04Z', now()), "
        "(5, 'e5', 'g5', 'e@x', '2024-01-01T00:00:05Z', now())");
    // Inserting explicit ids does not advance the sequence. Without this, the next generated id
    // could be 1 and hit the primary key; after it, the next one is 101.
    Exec("SELECT setval(pg_get_serial_sequence('users', 'id'), 100)");
    // Each workspace has two ids, and the tables below differ in which they use: workspace_members
    // holds the w- form, personal_api_keys and the fence the pub- form, projects and workflow apps
    // both. A lookup with the wrong form finds nothing.
    Exec(
        "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) VALUES "
        "('w-own', 'pub-own', 1, '2024-02-01T00:00:00Z'), "
        "('w-member', 'pub-member', 3, '2024-02-02T00:00:00Z'), "
        "('w-closed', 'pub-closed', 5, '2024-02-03T00:00:00Z'), "
        "('w-foreign', 'pub-foreign', 3, '2024-02-04T00:00:00Z')");
    // w-foreign has no member rows at all, not even for its owner 3, so that owner can be found
    // just through workspaces.owner_id.
    Exec(
        "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) "
        "VALUES "
        "('w-own', 1, 'owner', '2024-02-01T00:00:00Z', '2024-02-01T00:00:00Z'), "
        "('w-own', 4, 'member', '2024-02-01T01:00:00Z', '2024-02-01T01:00:00Z'), "
        "('w-member', 2, 'member', '2024-02-02T01:00:00Z', '2024-02-02T01:00:00Z'), "
        "('w-member', 3, 'owner', '2024-02-02T00:00:00Z', '2024-02-02T00:00:00Z'), "
        "('w-member', 4, 'member', '2024-02-02T02:00:00Z', '2024-02-02T02:00:00Z'), "
        "('w-closed', 1, 'member', '2024-02-03T01:00:00Z', '2024-02-03T01:00:00Z'), "
        "('w-closed', 5, 'owner', '2024-02-03T00:00:00Z', '2024-02-03T00:00:00Z')");
    // The key comes from DeletionFenceKey with the public id, so it follows the format used by the
    // code under test. This row means FenceRows() is 1, not 0, right after seeding.
    Exec(
        "INSERT INTO account_deletion_fences (key, operation_id, workspace_id, created_at) VALUES "
        "('" +
        DeletionFenceKey("workspace", "pub-closed") +
        "', 'op-old', 'pub-closed', "
        "'2024-06-01T00:00:00Z')");
    // p-own-other has an empty public id, so only its legacy id w-own ties it to the workspace.
    // p-personal has neither id and is soft-deleted, so a query that joins workspaces or skips
    // deleted projects misses it. The creation time of p-own carries microseconds to show any loss
    // of precision.
    Exec(
        "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, "
        "main_thread_id, title, is_deleted, created_at, updated_at) VALUES "
        "('p-own', 1, 'w-own', 'pub-own', 't-own', 'own', false, '2024-03-01T00:00:00.123456Z', "
        "now()), "
        "('p-own-other', 4, 'w-own', '', '', 'own other', false, '2024-03-02T00:00:00Z', now()), "
        "('p-member', 2, 'w-member', 'pub-member', '', 'member', false, '2024-03-03T00:00:00Z', "
        "now()), "
        "('p-closed', 1, 'w-closed', 'pub-closed', '', 'closed', false, '2024-03-04T00:00:00Z', "
        "now()), "
        "('p-personal', 1, '', '', '', 'personal', true, '2024-03-05T00:00:00Z', now()), "
        "('p-foreign', 3, 'w-foreign', 'pub-foreign', 't-host', 'foreign', false, "
        "'2024-03-06T00:00:00Z', now()), "
        "('p-else', 3, 'w-foreign', 'pub-foreign', '', 'else', false, '2024-03-07T00:00:00Z', "
        "now())");
    // t-foreign and t-host share project p-foreign, but only the first belongs to the identity:
    // the thread is in scope, while the project and its other thread are not. This is the thread
    // handoff case, with owner 3 of w-foreign as recipient. t-own-other has current turn 1 and
    // completed turn 0, so its turn is unfinished.
    Exec(
        "INSERT INTO threads (thread_id, project_id, user_id, current_chat_turn, "
        "completed_chat_turn, created_at, updated_at) VALUES "
        "('t-own', 'p-own', 1, 2, 2, '2024-04-01T00:00:00Z', now()), "
        "('t-own-other', 'p-own-other', 4, 1, 0, '2024-04-02T00:00:00Z', now()), "
        "('t-member', 'p-member', 2, 0, 0, '2024-04-03T00:00:00Z', now()), "
        "('t-foreign', 'p-foreign', 1, 3, 3, '2024-04-04T00:00:00Z', now()), "
        "('t-host', 'p-foreign', 3, 0, 0, '2024-04-05T00:00:00Z', now())");
    // key-1 belongs to the identity. key-4 belongs to user 4 but is bound to pub-own, which the
    // identity owns, so it is reachable by workspace only. key-3 is bound to pub-member, where the
    // identity is merely a member. repeat() makes each hash 64 characters long and distinct.
    Exec(
        "INSERT INTO personal_api_keys (key_id, user_id, global_uid, workspace_id, name, "
        "secret_hash, request_id, created_at) VALUES "
        "('key-1', 1, 'g1', 'pub-own', 'k1', repeat('a', 64), 'req-1', '2024-05-01T00:00:00Z'), "
        "('key-4', 4, 'g4', 'pub-own', 'k4', repeat('b', 64), 'req-4', '2024-05-02T00:00:00Z'), "
        "('key-3', 3, 'g3', 'pub-member', 'k3', repeat('c', 64), 'req-3', '2024-05-03T00:00:00Z')");
    // s-closed was made by user 3 but shares p-closed, a project of user 1, so a search by user_id
    // alone misses it. s-else matches neither by user nor by project.
    Exec(
        "INSERT INTO shares (share_id, user_id, project_id, thread_id, is_deleted, created_at, "
        "updated_at) VALUES "
        "('s-own', 1, 'p-own', 't-own', false, '2024-05-04T00:00:00Z', now()), "
        "('s-closed', 3, 'p-closed', '', false, '2024-05-05T00:00:00Z', now()), "
        "('s-else', 3, 'p-else', '', false, '2024-05-06T00:00:00Z', now())");
    // This table has no user column, so the project is the one link to the identity: r-closed and
    // r-personal lie in projects of user 1, r-else does not.
    Exec(
        "INSERT INTO resource_versions_v2 (resource_id, version_id, project_id, created_at) VALUES "
        "('r-closed', 'v1', 'p-closed', '2024-05-07T00:00:00Z'), "
        "('r-personal', 'v1', 'p-personal', '2024-05-08T00:00:00Z'), "
        "('r-else', 'v1', 'p-else', '2024-05-09T00:00:00Z')");
    // source_type decides what source_id refers to. Template 12 takes two steps: source r-closed,
    // then its resource version in p-closed, a project of user 1. Template 13 is reached directly
    // through p-personal although user 4 made it and it is unpublished. Template 14 leads to
    // p-else and stays outside.
    Exec(
        "INSERT INTO templates (id, user_id, source_type, source_id, name, is_published, "
        "created_at, updated_at) VALUES "
        "(11, 1, 'project', 'p-own', 'own', true, '2024-06-01T00:00:00Z', now()), "
        "(12, 3, 'resource', 'r-closed', 'of a resource', true, '2024-06-02T00:00:00Z', now()), "
        "(13, 4, 'project', 'p-personal', 'of a project', false, '2024-06-03T00:00:00Z', now()), "
        "(14, 3, 'project', 'p-else', 'else', true, '2024-06-04T00:00:00Z', now())");
    Exec("SELECT setval(pg_get_serial_sequence('templates', 'id'), 100)");
    // App 21 is the identity's own. App 22 belongs to user 3 in a foreign workspace and is tied to
    // the identity only by version 32 below. App 23 has an empty public id and is found through
    // w-own alone. Versions 31 and 32 do not exist yet, so this order needs published_version_id
    // to have no immediately checked foreign key.
    Exec(
        "INSERT INTO workflow_apps (id, slug, title, owner_user_id, workspace_id, "
        "ostrande_workspace_id, visibility, status, output_type, published_version_id, "
        "created_at, updated_at) VALUES "
        "(21, 'own', 'own', 1, 'w-own', 'pub-own', 'public', 'published', 'image', 31, "
        "'2024-07-01T00:00:00Z', now()), "
        "(22, 'from-closing', 'other owner', 3, 'w-foreign', 'pub-foreign', 'public', 'published', "
        "'video', 32, '2024-07-02T00:00:00Z', now()), "
        "(23, 'legacy-only', 'legacy', 4, 'w-own', '', 'private', 'draft', 'image', NULL, "
        "'2024-07-03T00:00:00Z', now()), "
        "(24, 'else', 'else', 3, 'w-foreign', 'pub-foreign', 'public', 'published', 'image', NULL, "
        "'2024-07-04T00:00:00Z', now())");
    Exec("SELECT setval(pg_get_serial_sequence('workflow_apps', 'id'), 100)");
    // App 22 has one version from p-closed (32) and one from p-else (33), so its versions have to
    // be judged one by one by source project. Version 34 of app 24 comes from p-else and has no
    // tie to the identity.
    Exec(
        "INSERT INTO workflow_app_versions (id, app_id, version, source_project_id, "
        "source_canvas_id, snapshot_json, interface_schema, status, created_by, created_at) VALUES "
        "(31, 21, 1, 'p-own', 'c', '{}', '{}', 'published', 1, '2024-07-05T00:00:00Z'), "
        "(32, 22, 1, 'p-closed', 'c', '{}', '{}', 'published', 3, '2024-07-06T00:00:00Z'), "
        "(33, 22, 2, 'p-else', 'c', '{}', '{}', 'draft', 3, '2024-07-07T00:00:00Z'), "
        "(34, 24, 1, 'p-else', 'c', '{}', '{}', 'published', 3, '2024-07-08T00:00:00Z')");
    Exec("SELECT setval(pg_get_serial_sequence('workflow_app_versions', 'id'), 100)");
    // There is no column list, so the values follow the column order in
    // kDeletionWalkHostTablesSQL; adding or moving a column there means changing this insert too.
    // run-foreign is still running on the identity's thread in a foreign project, while run-else
    // sits in another project on another user's thread.
    Exec(
        "INSERT INTO agent_platform_runs VALUES "
        "('run-own', 'p-own', 't-own', 'task-own', 'thread', 'conv-1', 'sess-1', 'completed', "
        "'2024-08-01T00:00:00Z'), "
        "('run-foreign', 'p-foreign', 't-foreign', 'task-foreign', 'thread', 'conv-2', 'sess-2', "
        "'running', '2024-08-02T00:00:00Z'), "
        "('run-else', 'p-else', 't-host', '', 'thread', 'conv-3', 'sess-3', 'completed', "
        "'2024-08-03T00:00:00Z')");
    // Also filled by position. task-foreign and run-foreign name each other and are both running.
    // task-own-other belongs to user 4 and is tied to the identity only through project
    // p-own-other in w-own.
    Exec(
        "INSERT INTO agent_platform_tasks VALUES "
        "('task-own', 'p-own', 't-own', 1, 'run-own', 'run-own', 'completed', "
        "'2024-08-04T00:00:00Z'), "
        "('task-foreign', 'p-foreign', 't-foreign', 1, 'run-foreign', 'run-foreign', 'running', "
        "'2024-08-05T00:00:00Z'), "
        "('task-own-other', 'p-own-other', 't-own-other', 4, '', '', 'queued', "
        "'2024-08-06T00:00:00Z'), "
        "('task-else', 'p-else', 't-host', 3, '', '', 'queued', '2024-08-07T00:00:00Z')");
    // Also filled by position. wr-own-other has user 4 and an empty thread id, so p-own-other is
    // its single link to the identity. wr-member is the one still running.
    Exec(
        "INSERT INTO workflow_runs VALUES "
        "('wr-member', 'p-member', 't-member', 2, 'temporal', 'wf-1', 'run-1', 'running', "
        "'2024-08-08T00:00:00Z'), "
        "('wr-own-other', 'p-own-other', '', 4, 'temporal', 'wf-2', 'run-2', 'completed', "
        "'2024-08-09T00:00:00Z'), "
        "('wr-else', 'p-else', '', 3, 'temporal', 'wf-3', 'run-3', 'completed', "
        "'2024-08-10T00:00:00Z')");
  }

  // Only the global uid is set, so the walk itself has to find users 1 and 2 from "g1".
  static AccountDeletionIdentity Identity() { return AccountDeletionIdentity{.GlobalUID = "g1"}; }

  // The handle is a parameter so that a test can run the walk on a plain, guarded or
  // transaction-bound one. If the walk fails, the test is marked failed and continues with an
  // empty inventory.
  AccountDeletionInventory Inventory(const Database& db) {
    Result<AccountDeletionInventory> inv = InventoryAccountDeletion(db, ctx_, Identity());
    ZELNOR_EXPECT_OK(inv);
    return inv.value_or(AccountDeletionInventory());
  }
  // The inventory as the host would store it and hand it back.
  static AccountDeletionInventory RoundTrip(const AccountDeletionInventory& inv) {
    // A field that the JSON form drops or rounds differs between inv and the result. After a
    // failed Marshal the "{}" fallback still gives Unmarshal an object to parse.
    Result<std::string> text = json::Marshal(inv);
    ZELNOR_EXPECT_OK(text);
    AccountDeletionInventory back;
    Status st = json::Unmarshal(text.value_or("{}"), &back);
    ZELNOR_EXPECT_OK(st);
    return back;
  }
  // Taken before and after a call, two snapshots show whether it changed any table of
  // DeletionWalkTables(). It reads through db_, not through the handle under test.
  TableSnapshot Snapshot() {
    Result<TableSnapshot> s = SnapshotTables(db_, ctx_, DeletionWalkTables());
    ZELNOR_EXPECT_OK(s);
    return s.value_or(TableSnapshot());
  }
  // Count gives -1 when its query returns no row, so a failed read cannot pass for an empty table.
  int64_t FenceRows() { return Count("account_deletion_fences"); }
};

}  // namespace zelnor::database::testsupport
