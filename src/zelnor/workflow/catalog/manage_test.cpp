/*
 * Tests the owner actions against a database: what each one writes, what its receipt says, and
 * that a refusal or fault leaves rows and receipts as they were. Most tests seed an app for user
 * 7, adjust its rows directly, call ManageWorkflowApp and read the rows back to compare them with
 * a snapshot taken before. The fixture's statement recorder is also used to inject a fault and to
 * show that some calls send no SQL. The concurrent tests give each thread its own session, since
 * the row lock and the unique slug only matter between separate transactions.
 */
#include "zelnor/workflow/catalog/manage.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/catalog_testing.h"

namespace zelnor::workflow {
namespace {

using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

// Adds direct row edits and multi-app snapshots to the catalog fixture. The setters bypass the
// code under test, so a case can start from a state that ManageWorkflowApp would not produce
// itself.
class ManageTest : public testsupport::CatalogTest {
 protected:
  // Reads the apps afresh on each call and keeps the order of ids, so two results compare equal
  // only if no listed app's shape changed between them.
  auto Shapes(std::initializer_list<int64_t> ids) {
    std::vector<decltype(Shape(WorkflowAppPO{}))> out;
    for (int64_t id : ids) out.push_back(Shape(ReadApp(id)));
    return out;
  }
  void SetVersionStatus(int64_t version_id, const std::string& status) {
    ZELNOR_ASSERT_OK(db_.Model<WorkflowAppVersionPO>()
                         .Where("id = ?", version_id)
                         .Updates(ctx_, {{"status", status}}));
  }
  // Writes a single column and then empties the statement record, so this setup does not show up
  // among the statements a test inspects.
  void SetApp(int64_t id, const std::string& column, orm::Arg value) {
    ZELNOR_ASSERT_OK(
        db_.Model<WorkflowAppPO>().Where("id = ?", id).Updates(ctx_, {{column, value}}));
    statements_.Clear();
  }
};

// Covers both sides of the no-op condition: make_public does nothing only when the app is public
// and its latest version is pending or published. Being private, or having a rejected version, is
// enough to get a new pending copy.
TEST_F(ManageTest, MakePublic) {
  struct Case {
    const char* name;
    const char* visibility;
    const char* latest_status;  // status of the app's only version before the action
    bool changed;
  };
  const Case cases[] = {
      {"private published app goes to review", "private", "published", true},
      {"public app with a rejected version gets a new pending copy", "public", "rejected", true},
      {"public app already pending: nothing", "public", "pending_review", false},
      {"public app already published: nothing", "public", "published", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own slug, mp-1 to mp-4, so the cases do not share an app.
    const int64_t id = SeedApp(7, "mp-" + std::to_string(++n), c.visibility);
    const WorkflowAppVersionPO first = Versions(id)[0];
    SetVersionStatus(first.ID, c.latest_status);
    const WorkflowAppPO before = ReadApp(id);
    WorkflowAppManagementReceipt receipt;
    // A leftover value shows that success overwrites the whole receipt, even when the action
    // changes nothing.
    receipt.AppName = "stale";
    Result<WorkflowAppPO> got =
        ManageWorkflowApp(*store_, ctx_, 7, id, "make_public", "", {&receipt});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(receipt.Changed, c.changed);
    EXPECT_EQ(receipt.AppID, id);
    EXPECT_EQ(receipt.AppName, before.Title);
    EXPECT_EQ(receipt.AppSlug, before.Slug);
    EXPECT_EQ(receipt.ActorID, 7);
    EXPECT_EQ(receipt.Action, "make_public");
    EXPECT_EQ(receipt.BeforeStatus, before.Status);
    EXPECT_EQ(got->WorkspaceID, "ws-1");
    std::vector<WorkflowAppVersionPO> versions = Versions(id);
    const WorkflowAppPO after = ReadApp(id);
    // A no-op still fills the identifying fields checked above, but AfterStatus stays empty and
    // the row keeps its update time and admin revision.
    if (!c.changed) {
      EXPECT_EQ(receipt.AfterStatus, "");
      EXPECT_EQ(receipt.Visibility, "public");
      EXPECT_EQ(versions.size(), 1u);
      EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
      EXPECT_EQ(after.AdminRevision, before.AdminRevision);
      continue;
    }
    ASSERT_EQ(versions.size(), 2u);
    const WorkflowAppVersionPO& copy = versions[1];
    // The seeded version is number 1, so the copy is 1 + 1 = 2. It keeps the content but not the
    // publication time, as it still has to pass review.
    EXPECT_EQ(copy.Version, 2);
    EXPECT_EQ(copy.Status, "pending_review");
    EXPECT_EQ(copy.SnapshotJSON.text, first.SnapshotJSON.text);
    EXPECT_EQ(copy.SourceCanvasID, first.SourceCanvasID);
    EXPECT_FALSE(copy.PublishedAt.has_value());
    EXPECT_EQ(versions[0].Status, c.latest_status);  // earlier versions are not superseded here
    EXPECT_EQ(after.Visibility, "public");
    EXPECT_EQ(after.Status, "draft");
    // The app loses its published version while the copy waits, although the earlier version row
    // keeps its own status.
    EXPECT_FALSE(after.PublishedVersionID.has_value());
    EXPECT_EQ(after.AdminRevision, before.AdminRevision + 1);
    // The receipt gives the version's status here, whereas the app row checked above says "draft".
    EXPECT_EQ(receipt.AfterStatus, "pending_review");
    EXPECT_EQ(receipt.Visibility, "public");
    EXPECT_EQ(receipt.VersionID, copy.ID);
    EXPECT_EQ(receipt.At, after.UpdatedAt);
    // Twice: the second call changes nothing.
    WorkflowAppManagementReceipt again;
    ZELNOR_ASSERT_OK(ManageWorkflowApp(*store_, ctx_, 7, id, "make_public", "", {&again}));
    // The first call left the app public with a pending latest version, which is exactly the no-op
    // condition, so no third version appears.
    EXPECT_FALSE(again.Changed);
    EXPECT_EQ(Versions(id).size(), 2u);
  }
}

// The source is given values that a duplicate must reset (likes, pin, canvas visibility) and one
// it must keep (tags), so a field handled the wrong way shows up in the new row.
TEST_F(ManageTest, DuplicateCopiesTheLatestVersionIntoANewPrivateApp) {
  std::string title;
  // Four-byte characters tell code points from bytes: the title is 100 code points but 400 bytes.
  // The cut keeps 93 of them, 372 bytes, and the 7 characters of the suffix bring it back to 100
  // code points.
  for (int i = 0; i < 100; ++i) title += "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  std::string want_title;
  for (int i = 0; i < 93; ++i) want_title += "\xF0\x9F\x98\x80";
  want_title += " (copy)";
  const int64_t id = SeedApp(7, "dup-src", "public");
  SetApp(id, "title", title);
  SetApp(id, "like_count", int64_t{5});
  SetApp(id, "is_pinned", true);
  SetApp(id, "canvas_visible", false);
  SetApp(id, "tags", orm::Json(R"(["a"])"));
  const WorkflowAppPO source = ReadApp(id);
  const WorkflowAppVersionPO source_version = Versions(id)[0];
  WorkflowAppManagementReceipt r1, r2;
  Result<WorkflowAppPO> got =
      ManageWorkflowApp(*store_, ctx_, 7, id, "duplicate", "dup-new", {&r1, nullptr, &r2});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(r1, r2);
  const WorkflowAppPO dup = ReadApp(got->ID);
  EXPECT_NE(dup.ID, id);
  EXPECT_EQ(dup.Title, want_title);
  EXPECT_EQ(dup.Slug, "dup-new");
  EXPECT_EQ(dup.Visibility, "private");
  EXPECT_EQ(dup.Status, "published");
  EXPECT_EQ(dup.LikeCount, 0);
  EXPECT_FALSE(dup.IsPinned);
  // The source was hidden on the canvas, so true here proves that the flag is reset and not
  // copied.
  EXPECT_TRUE(dup.CanvasVisible);
  EXPECT_EQ(dup.TagsJSON.text, source.TagsJSON.text);
  EXPECT_EQ(dup.OwnerUserID, 7);
  EXPECT_EQ(dup.OstrandeWorkspaceID, source.OstrandeWorkspaceID);
  EXPECT_EQ(dup.AdminRevision, 0);
  EXPECT_FALSE(dup.LegacyTemplateID.has_value());
  // WorkspaceID is checked on the returned app and not on the row read back, because
  // ManageWorkflowApp sets it to the resolved workspace.
  EXPECT_EQ(got->WorkspaceID, "ws-1");
  std::vector<WorkflowAppVersionPO> versions = Versions(dup.ID);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].Version, 1);
  EXPECT_EQ(versions[0].Status, "published");
  EXPECT_TRUE(versions[0].PublishedAt.has_value());
  EXPECT_EQ(versions[0].SnapshotJSON.text, source_version.SnapshotJSON.text);
  // The pointer is written by a separate update after both inserts; without that step the new app
  // would have no published version.
  EXPECT_EQ(dup.PublishedVersionID, versions[0].ID);
  EXPECT_TRUE(r1.Changed);
  EXPECT_EQ(r1.NewAppID, dup.ID);
  // For a duplicate this is the version copied from; the new version's id is reachable through the
  // new app instead.
  EXPECT_EQ(r1.VersionID, source_version.ID);
  EXPECT_EQ(r1.AfterStatus, "published");
  EXPECT_EQ(r1.Visibility, "private");
  // The receipt keeps the source's full title of 100 code points, not the shortened one.
  EXPECT_EQ(r1.AppName, title);
  // The source is unchanged.
  EXPECT_EQ(Shape(ReadApp(id)), Shape(source));
  EXPECT_EQ(Versions(id).size(), 1u);
}

// Runs the same deletion on a published and an archived app, since deletion is the one action that
// an archived status does not block.
TEST_F(ManageTest, DeleteSoftDeletesArchivedAppsToo) {
  for (const char* status : {"published", "archived"}) {
    SCOPED_TRACE(status);
    const int64_t id = SeedApp(7, std::string("del-") + status);
    SetApp(id, "status", std::string(status));
    const WorkflowAppPO before = ReadApp(id);
    WorkflowAppManagementReceipt receipt;
    Result<WorkflowAppPO> got = ManageWorkflowApp(*store_, ctx_, 7, id, "delete", "", {&receipt});
    ZELNOR_ASSERT_OK(got);
    const WorkflowAppPO after = ReadApp(id);
    ASSERT_TRUE(after.DeletedAt.has_value());
    // Both columns come from the same timestamp, so they match exactly.
    EXPECT_EQ(*after.DeletedAt, after.UpdatedAt);
    EXPECT_EQ(got->DeletedAt, after.DeletedAt);
    EXPECT_TRUE(receipt.Changed);
    EXPECT_EQ(receipt.AfterStatus, "deleted");
    EXPECT_EQ(receipt.BeforeStatus, status);
    EXPECT_EQ(receipt.VersionID, before.PublishedVersionID.value_or(0));
    // Deletion marks only the app row; its version stays in the table.
    EXPECT_EQ(Versions(id).size(), 1u);
    // Deleted: gone for every later action.
    Result<WorkflowAppPO> again = ManageWorkflowApp(*store_, ctx_, 7, id, "delete", "");
    ASSERT_FALSE(again.has_value());
    // The locked read filters on deleted_at IS NULL, so a second deletion finds no row and does
    // not count as a repeated success.
    EXPECT_TRUE(again.error().Is(orm::ErrRecordNotFound));
  }
}

// Goes through the refusals in the order they are checked. Some cases break two rules at once, and
// the expected text then shows which check comes first: an unknown action on an archived app
// reports the archived status, and one on an app without versions reports a missing record.
TEST_F(ManageTest, RefusalsWriteNothing) {
  const int64_t id = SeedApp(7, "bad");
  const int64_t archived = SeedApp(7, "bad-archived");
  SetApp(archived, "status", std::string("archived"));
  const int64_t bare = SeedApp(7, "bad-bare");
  // Removes the seeded version, so the app row is found and locked but the read of the newest
  // version fails.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppVersionPO>().Where("app_id = ?", bare).Delete(ctx_));
  struct Case {
    const char* name;
    int64_t user;
    int64_t app;
    const char* action;
    const char* slug;
    const char* text;  // empty: orm::ErrRecordNotFound
  };
  const Case cases[] = {
      {"user 0", 0, id, "delete", "", ""},
      {"another owner", 8, id, "delete", "", ""},
      {"missing app", 7, 999999, "make_public", "", ""},
      {"empty slug", 7, id, "duplicate", "", "duplicate slug is required"},
      {"blank slug", 7, id, "duplicate", "  ", "duplicate slug is required"},
      {"unknown action", 7, id, "publish", "", "invalid workflow app management action"},
      {"make_public on an archived app", 7, archived, "make_public", "",
       "app was unpublished by an administrator"},
      {"unknown action on an archived app", 7, archived, "x", "",
       "app was unpublished by an administrator"},
      {"unknown action without versions", 7, bare, "x", "", ""},
      {"duplicate without versions", 7, bare, "duplicate", "s", ""},
  };
  // One baseline serves all cases, because none of them may write; a stray write would also fail
  // the cases after it.
  const int64_t apps = Count("workflow_apps");
  const int64_t versions = Count("workflow_app_versions");
  const auto before = Shapes({id, archived, bare});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowAppManagementReceipt receipt;
    receipt.AppName = "untouched";
    Result<WorkflowAppPO> got =
        ManageWorkflowApp(*store_, ctx_, c.user, c.app, c.action, c.slug, {&receipt});
    ASSERT_FALSE(got.has_value());
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.text);
    }
    // The marker set before the call must survive and every other field must keep its default, so
    // a failed call may not fill even part of the receipt.
    EXPECT_EQ(receipt, (WorkflowAppManagementReceipt{.AppName = "untouched"}));
    EXPECT_EQ(Count("workflow_apps"), apps);
    EXPECT_EQ(Count("workflow_app_versions"), versions);
    EXPECT_EQ(Shapes({id, archived, bare}), before);
  }
}

// Fails the insert of the version copy. For duplicate the new app row is already inserted by then,
// so the unchanged app count shows that the transaction rolls it back.
TEST_F(ManageTest, AFaultAtTheVersionCopyWritesNothing) {
  for (const char* action : {"make_public", "duplicate"}) {
    SCOPED_TRACE(action);
    const int64_t id = SeedApp(7, std::string("fault-") + action);
    const WorkflowAppPO before = ReadApp(id);
    const int64_t apps = Count("workflow_apps");
    const int64_t versions = Count("workflow_app_versions");
    statements_.Clear();
    // BEGIN, the locked app, the latest version, [the new app,] the version copy.
    const Error injected = Error::New("injected");
    // Counted from BEGIN as 1, the version copy is statement 4 for make_public. Duplicate inserts
    // the new app as statement 4, which moves the copy to 5. A statement added earlier in the
    // action shifts both numbers.
    statements_.FailAt(std::string(action) == "duplicate" ? 5 : 4, injected);
    WorkflowAppManagementReceipt receipt;
    Result<WorkflowAppPO> got =
        ManageWorkflowApp(*store_, ctx_, 7, id, action, "fault-copy", {&receipt});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(injected)) << got.error().Text();
    // Guards the positions above: if the fault struck before the copy was tried, no such INSERT
    // would be on record and the test would prove less than it claims. The table name is accepted
    // with or without quotes.
    bool copy_refused = false;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find("INSERT INTO \"workflow_app_versions\"") != std::string::npos ||
          sql.find("INSERT INTO workflow_app_versions") != std::string::npos) {
        copy_refused = true;
      }
    }
    EXPECT_TRUE(copy_refused) << "the refused statement is the version copy";
    EXPECT_FALSE(receipt.Changed);
    EXPECT_EQ(Count("workflow_apps"), apps);
    EXPECT_EQ(Count("workflow_app_versions"), versions);
    EXPECT_EQ(Shape(ReadApp(id)), Shape(before));
  }
}

// The calls take turns on the source's row lock, but that lock does not reserve the slug. Each
// call in turn tries to insert "race-copy", and the database's unique constraint lets one through.
TEST_F(ManageTest, EightDuplicatesWithOneSlugMakeOneApp) {
  const int64_t id = SeedApp(7, "race-src");
  const int64_t apps = Count("workflow_apps");
  // Each thread writes only to the slot of its own index, so the vectors need no lock.
  std::vector<Error> errors(8);
  std::vector<WorkflowAppManagementReceipt> receipts(8);
  testsupport::RunAtOnce(8, [&](int i) {
    Result<orm::Session> own = OpenSession();
    if (!own) {
      errors[i] = own.error();
      return;
    }
    Store store(*own);
    errors[i] = testsupport::ErrorOf(
        ManageWorkflowApp(store, ctx_, 7, id, "duplicate", "race-copy", {&receipts[i]}));
  });
  int ok = 0, unique = 0;
  for (int i = 0; i < 8; ++i) {
    if (errors[i].IsNil()) {
      ++ok;
      EXPECT_TRUE(receipts[i].Changed);
    } else {
      EXPECT_TRUE(orm::IsUniqueViolation(errors[i])) << errors[i].Text();
      ++unique;
      // A losing call had already filled its internal receipt before the insert failed, yet the
      // caller's copy must still hold the defaults.
      EXPECT_EQ(receipts[i], WorkflowAppManagementReceipt{});
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(unique, 7);
  EXPECT_EQ(Count("workflow_apps"), apps + 1);
}

// Lets either call win the row lock and repeats the race three times. Both must succeed, and with
// the seeded version 1 they must leave 1, 2, 3 whichever came first; a version number read before
// the lock could be handed out twice.
TEST_F(ManageTest, MakePublicRacingAnOwnerUpdateKeepsVersionsContiguous) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int64_t id = SeedApp(7, "race-mp-" + std::to_string(round));
    std::vector<Error> errors(2);
    testsupport::RunAtOnce(2, [&](int i) {
      Result<orm::Session> own = OpenSession();
      if (!own) {
        errors[i] = own.error();
        return;
      }
      Store store(*own);
      if (i == 0) {
        errors[i] = testsupport::ErrorOf(ManageWorkflowApp(store, ctx_, 7, id, "make_public", ""));
        return;
      }
      WorkflowAppPO patch = NewApp(7, "ignored", "private", "");
      patch.OstrandeWorkspaceID.reset();
      WorkflowAppVersionPO v = NewVersion(7);
      errors[i] =
          testsupport::ErrorOf(UpdateWorkflowAppWithVersion(store, ctx_, 7, id, &patch, &v));
    });
    for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
    std::vector<WorkflowAppVersionPO> versions = Versions(id);
    ASSERT_EQ(versions.size(), 3u);
    for (size_t i = 0; i < versions.size(); ++i) {
      EXPECT_EQ(versions[i].Version, static_cast<int64_t>(i + 1));
    }
  }
}

// Each order of make_public and an owner update, forced: the first holds the app row (paused right
// after its locked read) while the second is sent; versions stay numbered without gaps.
TEST_F(ManageTest, MakePublicAndAnOwnerUpdateInEachOrder) {
  for (bool make_public_first : {true, false}) {
    SCOPED_TRACE(make_public_first ? "make_public first" : "update first");
    const int64_t id = SeedApp(7, std::string("order-") + (make_public_first ? "mp" : "up"));
    // In ManageWorkflowApp the first SELECT on the versions table follows the locked app read, so
    // a pause at this statement means the row lock is already held.
    auto after_lock = [](std::string_view sql) {
      return sql.starts_with("SELECT") &&
             sql.find("workflow_app_versions") != std::string_view::npos;
    };
    testsupport::StatementPause first_pause(after_lock);
    testsupport::StatementPause second_pause(
        [](std::string_view sql) { return sql.find("FOR UPDATE") != std::string_view::npos; });
    const orm::Session first_session = PausedSession(first_pause);
    const orm::Session second_session = PausedSession(second_pause);
    auto make_public = [&](const orm::Session& s) {
      return testsupport::ErrorOf(ManageWorkflowApp(Store(s), ctx_, 7, id, "make_public", ""));
    };
    auto update = [&](const orm::Session& s) {
      WorkflowAppPO patch = NewApp(7, "ignored", "private", "");
      patch.OstrandeWorkspaceID.reset();
      WorkflowAppVersionPO v = NewVersion(7);
      return testsupport::ErrorOf(UpdateWorkflowAppWithVersion(Store(s), ctx_, 7, id, &patch, &v));
    };
    Error first_error, second_error;
    std::thread first([&] {
      first_error = make_public_first ? make_public(first_session) : update(first_session);
    });
    ASSERT_TRUE(first_pause.WaitReached());  // the first holds the app row
    std::thread second([&] {
      second_error = make_public_first ? update(second_session) : make_public(second_session);
    });
    ASSERT_TRUE(second_pause.WaitReached());  // the second is about to ask for the row
    // The second call is released first, so it asks for the row while the first still owns it. It
    // can get the row only once the first transaction ends, and then reads the versions the first
    // one left.
    second_pause.Release();
    first_pause.Release();
    // Both threads must have ended before the errors they write and the final rows are read.
    first.join();
    second.join();
    EXPECT_TRUE(first_error.IsNil()) << first_error.Text();
    EXPECT_TRUE(second_error.IsNil()) << second_error.Text();
    std::vector<WorkflowAppVersionPO> versions = Versions(id);
    ASSERT_EQ(versions.size(), 3u);
    for (size_t i = 0; i < versions.size(); ++i) {
      EXPECT_EQ(versions[i].Version, static_cast<int64_t>(i + 1));
    }
    const WorkflowAppPO app = ReadApp(id);
    // The version numbers are the same in both orders, so the statuses tell which call ran last:
    // the update publishes its version 3, while make_public leaves version 3 pending and the app a
    // draft.
    if (make_public_first) {
      EXPECT_EQ(versions[1].Status, "superseded");  // the pending copy, superseded by the update
      EXPECT_EQ(versions[2].Status, "published");
      EXPECT_EQ(app.Status, "published");
      EXPECT_EQ(app.PublishedVersionID, versions[2].ID);
    } else {
      EXPECT_EQ(versions[2].Status, "pending_review");  // the copy of the update's version
      EXPECT_EQ(app.Status, "draft");
      EXPECT_EQ(app.Visibility, "public");
    }
  }
}

// With the account-deletion guard on, each action runs under the app's scope: a fenced owner or
// workspace, or a deleted source project, refuses it and nothing is written.
TEST_F(ManageTest, TheDeletionGuardRefusesFencedScopes) {
  SeedProject("p-1", 7);
  const int64_t id = SeedApp(7, "guarded");
  GuardOn();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Error want;
  };
  const Case cases[] = {
      {"fenced owner",
       [&] {
         ZELNOR_ASSERT_OK(database::InstallAccountDeletionFences(
             guarded_, ctx_, "op", std::vector<int64_t>{7}, {}, {}, {}));
       },
       database::ErrAccountDeleting},
      {"fenced workspace",
       [&] {
         ZELNOR_ASSERT_OK(database::InstallAccountDeletionFences(guarded_, ctx_, "op", {}, {}, {},
                                                                 std::vector<std::string>{"ws-1"}));
       },
       database::ErrAccountDeleting},
      {"deleted source project",
       [&] { ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE projects SET is_deleted = true")); },
       database::ErrProjectDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the baseline is taken, so the comparison covers only what the refused actions
    // do.
    c.arrange();
    const int64_t apps = Count("workflow_apps");
    const int64_t versions = Count("workflow_app_versions");
    const auto before = Shapes({id});
    // All three actions share one slug; as no duplicate may succeed here, "g-copy" is still free
    // for the final call.
    for (const char* action : {"delete", "make_public", "duplicate"}) {
      WorkflowAppManagementReceipt receipt;
      Result<WorkflowAppPO> got =
          ManageWorkflowApp(*store_, ctx_, 7, id, action, "g-copy", {&receipt});
      ASSERT_FALSE(got.has_value()) << action;
      EXPECT_TRUE(got.error().Is(c.want)) << action << ": " << got.error().Text();
      EXPECT_FALSE(receipt.Changed);
    }
    EXPECT_EQ(Count("workflow_apps"), apps);
    EXPECT_EQ(Count("workflow_app_versions"), versions);
    EXPECT_EQ(Shapes({id}), before);
    // Undoes each arrangement whichever case ran, so the next case meets only its own obstacle.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE projects SET is_deleted = false"));
  }
  // Unfenced, the guarded action goes through.
  WorkflowAppManagementReceipt receipt;
  // Shows that the refusals came from the fences and the deleted project, not from the app or the
  // guard itself.
  Result<WorkflowAppPO> got =
      ManageWorkflowApp(*store_, ctx_, 7, id, "duplicate", "g-copy", {&receipt});
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(receipt.Changed);
}

// Zero and negative ids on either side must be refused by the check at the top of
// ManageWorkflowApp, before a transaction is opened.
TEST_F(ManageTest, IdsThatNameNoAppSendNothing) {
  const int64_t id = SeedApp(7, "ids");
  struct Case {
    int64_t user;
    int64_t app;
  };
  for (const Case& c : {Case{0, id}, Case{-1, id}, Case{7, 0}, Case{7, -3}}) {
    SCOPED_TRACE(std::to_string(c.user) + "/" + std::to_string(c.app));
    for (bool guard : {false, true}) {
      if (guard) GuardOn();
      // Drops the statements of the setup and of earlier passes, so the record holds only what
      // this call sends.
      statements_.Clear();
      WorkflowAppManagementReceipt receipt;
      Result<WorkflowAppPO> got =
          ManageWorkflowApp(*store_, ctx_, c.user, c.app, "delete", "", {&receipt});
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound));
      // An empty record rules out even a BEGIN, which a lookup that simply found no row would have
      // left behind.
      EXPECT_TRUE(statements_.Sql().empty());
      EXPECT_EQ(receipt, WorkflowAppManagementReceipt{});
    }
  }
}

// The ids are valid, so the early id check cannot be the reason that nothing is sent; only the
// ended context can. The pass without the guard comes first, because the test does not switch the
// guard off again.
TEST_F(ManageTest, DoneContextsSendNothing) {
  const int64_t id = SeedApp(7, "done");
  for (bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "guard on" : "guard off");
    if (guard) GuardOn();
    testsupport::ExpectDoneContextsSendNothing(
        ctx_, statements_,
        {
            {"ManageWorkflowApp",
             [&](const Context& c) {
               return testsupport::ErrorOf(ManageWorkflowApp(*store_, c, 7, id, "make_public", ""));
             }},
        });
  }
}

}  // namespace
}  // namespace zelnor::workflow
