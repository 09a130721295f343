/*
 * Runs the canvas snapshot functions against a PostgreSQL session and checks what they return,
 * what rows they leave and which log lines they write. The fixture creates the tables and one
 * project with an old activity time, and the tests then save versions of canvas c1 and read the
 * state back through two small helpers, one counting current rows and one naming the current
 * version. The rule under test throughout is that a canvas with snapshots has exactly one current
 * row, whether saves run one by one, at once, or fail halfway. The recorder of sent statements is
 * shared state: it is emptied after seeding, and tests use it to count statements or to make a
 * chosen one fail.
 */
#include "zelnor/database/workspace/canvases/snapshots.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/canvases/canvases_testing.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {
namespace {

using obs::Level;
using std::chrono::minutes;
using testsupport::CapturedCanvasLog;

class CanvasSnapshotTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal failure or skip inside the base SetUp ends just that function, so it has to be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The extra parentheses keep the commas between the template arguments from being read as
    // separators of macro arguments.
    ASSERT_TRUE((db_.AutoMigrate<CanvasPO, CanvasStoragePO, ProjectPO>(ctx_).ok()));
    db_handle_ = Database(db_, false);
    ProjectPO p;
    p.ProjectID = "p1";
    p.UserID = 5;
    p.Title = "p1";
    // An hour behind the clock, so a save that touches the project leaves a visibly different
    // time.
    p.LastActivityAt = clock_.Now().Add(-minutes(60));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    // Drops the statements of the migration and the seed, so that a later count of zero speaks for
    // the test's own calls.
    statements_.Clear();
  }
  // Fixes the canvas to c1 and the project to p1. The default user 5 owns that project; a test
  // passes another user when it matters who saved.
  Result<CanvasStoragePO> Save(std::string_view version, std::string_view content,
                               int64_t timestamp, int64_t user = 5) {
    return SaveCanvasSnapshot(db_handle_, ctx_, "c1", "p1", version, content, user, timestamp);
  }
  // A failed count becomes -1, which no expectation accepts, so a query error cannot pass for a
  // real number of rows.
  int64_t CurrentRows(std::string_view canvas = "c1") {
    return db_.Model<CanvasStoragePO>()
        .Where("canvas_id = ? AND is_current = ?", canvas, true)
        .Count(ctx_)
        .value_or(-1);
  }
  // Passing no version asks for the current one. On failure the error text is returned in its
  // place, so the comparison fails and shows the reason.
  std::string CurrentVersion() {
    Result<CanvasStoragePO> cur = LoadCanvasSnapshot(db_handle_, ctx_, "c1", std::nullopt);
    return cur ? cur->VersionID : cur.error().Text();
  }
  const Context ctx_ = Context::Background();
  Database db_handle_;
};

TEST_F(CanvasSnapshotTest, SaveLoadListAndTouchTheProject) {
  CapturedCanvasLog log;
  ZELNOR_ASSERT_OK(Save("v1", "first", 1000));
  // Separates the two saves in time. The activity check at the end then holds only if the second
  // save touched the project too, not just the first.
  clock_.Advance(minutes(1));
  Result<CanvasStoragePO> second = Save("v2", "second!", 2000);
  ZELNOR_ASSERT_OK(second);
  // The helper passes no id, so this one is made by the save.
  EXPECT_EQ(second->ID.size(), 36u);
  EXPECT_TRUE(second->IsCurrent);
  // The length is that of the content: "second!" has 7 characters.
  EXPECT_TRUE(log.Has(Level::kInfo,
                      "[SaveCanvasSnapshot] saved snapshot: canvas_id=c1, version_id=v2, "
                      "content_len=7"));

  Result<CanvasStoragePO> cur = LoadCanvasSnapshot(db_handle_, ctx_, "c1", std::nullopt);
  ZELNOR_ASSERT_OK(cur);
  EXPECT_EQ(cur->Content, "second!");
  // Naming a version reaches a row that is no longer current. Saving v2 cleared the flag of v1 but
  // kept its content.
  Result<CanvasStoragePO> first = LoadCanvasSnapshot(db_handle_, ctx_, "c1", "v1");
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->Content, "first");
  EXPECT_FALSE(first->IsCurrent);
  EXPECT_EQ(CurrentRows(), 1);

  Result<std::vector<CanvasStoragePO>> versions = GetCanvasVersions(db_handle_, ctx_, "c1");
  ZELNOR_ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 2u);
  // The newest version comes first: v2 was saved later and has the larger timestamp, 2000 against
  // 1000.
  EXPECT_EQ((*versions)[0].VersionID, "v2");
  // The list leaves the content empty although "second!" is stored; a caller that needs it has to
  // load the version.
  EXPECT_EQ((*versions)[0].Content, "");
  EXPECT_TRUE(log.Has(Level::kInfo, "[GetCanvasVersions] found 2 versions for canvas_id=c1"));

  ProjectPO p;
  ZELNOR_ASSERT_OK(db_.Model<ProjectPO>().Where("project_id = ?", "p1").First(ctx_, &p));
  EXPECT_EQ(p.LastActivityAt, clock_.StoredNow());

  // No snapshots: the bare sentinel and an empty list.
  log.Clear();
  Result<CanvasStoragePO> none = LoadCanvasSnapshot(db_handle_, ctx_, "c-none", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrCanvasSnapshotNotFound);
  // A missing snapshot is logged as a warning, and an absent version id is printed as <nil>.
  EXPECT_TRUE(log.Has(
      Level::kWarn, "[LoadCanvasSnapshot] snapshot not found: canvas_id=c-none, version_id=<nil>"));
  EXPECT_TRUE(GetCanvasVersions(db_handle_, ctx_, "c-none").value().empty());
}

TEST_F(CanvasSnapshotTest, OversizedVersionIdsAreHashed) {
  // The two lengths sit on either side of the limit: 64 characters are stored as given, 65 are
  // replaced by their hash.
  const std::string longID(65, 'x');
  const std::string exact(64, 'y');
  CapturedCanvasLog log;
  Result<CanvasStoragePO> saved = Save(longID, "long", 1);
  ZELNOR_ASSERT_OK(saved);
  EXPECT_EQ(saved->VersionID, Sha256Hex(longID));
  EXPECT_TRUE(log.Has(Level::kWarn,
                      "[SaveCanvasSnapshot] !!! OVERSIZED VERSION_ID DETECTED !!! "
                      "original_len=65, hash=" +
                          Sha256Hex(longID) + ", canvas_id=c1"));
  EXPECT_EQ(Save(exact, "exact", 2).value().VersionID, exact);
  // Loading applies the same replacement as saving, so the long id still finds its row. The hash
  // finds it as well: a SHA-256 in hex has 64 characters, which is within the limit, so it is not
  // hashed a second time.
  for (const std::string& form : {longID, Sha256Hex(longID)}) {
    Result<CanvasStoragePO> got = LoadCanvasSnapshot(db_handle_, ctx_, "c1", form);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->Content, "long");
  }
  // Both ids of a revert go through the replacement: the 65-character target has to be hashed to
  // be found, and the 70-character new id is hashed before it is stored.
  Result<CanvasStoragePO> reverted =
      RevertCanvasVersion(db_handle_, ctx_, "c1", longID, std::string(70, 'z'), 6);
  ZELNOR_ASSERT_OK(reverted);
  EXPECT_EQ(reverted->VersionID, Sha256Hex(std::string(70, 'z')));
  EXPECT_EQ(reverted->Content, "long");
}

// A revert does not move the flag back to v1. It adds v3 with the content of v1, so the history
// only grows, and v3 becomes the one current row.
TEST_F(CanvasSnapshotTest, RevertCopiesTheTargetIntoANewCurrentVersion) {
  ZELNOR_ASSERT_OK(Save("v1", "first", 1000));
  ZELNOR_ASSERT_OK(Save("v2", "second", 2000));
  CapturedCanvasLog log;
  Result<CanvasStoragePO> r = RevertCanvasVersion(db_handle_, ctx_, "c1", "v1", "v3", 9);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Content, "first");
  // The new row belongs to the user who reverts, 9, and not to user 5 who saved the target.
  EXPECT_EQ(r->UserID, 9);
  EXPECT_EQ(r->ProjectID, "p1");
  EXPECT_TRUE(r->IsCurrent);
  // A revert is given no timestamp, so the clock supplies one in milliseconds; a save stores the
  // number its caller passes.
  EXPECT_EQ(r->Timestamp, clock_.StoredNow().UnixMilli());
  EXPECT_EQ(CurrentVersion(), "v3");
  EXPECT_EQ(CurrentRows(), 1);
  EXPECT_TRUE(log.Has(Level::kInfo,
                      "[RevertCanvasVersion] reverted to version v1, created new version v3: "
                      "canvas_id=c1"));
  // User 5 still passes although the current row belongs to 9, because the check accepts the saver
  // of an older version.
  EXPECT_TRUE(ValidateCanvasStorageOwnership(db_handle_, ctx_, "c1", 5).value_or(false));

  // A target that was never saved must leave v3 current, so the flag may not stay cleared when the
  // lookup fails.
  Result<CanvasStoragePO> unknown = RevertCanvasVersion(db_handle_, ctx_, "c1", "v9", "v4", 9);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "target version not found");
  EXPECT_EQ(CurrentVersion(), "v3");
}

// Eight threads save different versions of the same canvas. Every save has to succeed and every
// row has to stay, with one marked current. Which one wins depends on timing, so it is not
// checked.
TEST_F(CanvasSnapshotTest, ConcurrentSavesLeaveOneCurrentRow) {
  constexpr int kSavers = 8;
  // Sized before the threads start, so each writes its own slot without a lock and the vector
  // never reallocates under them.
  std::vector<Status> status(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The rest may be captured by reference, since the threads are joined before those variables
    // go away.
    threads.emplace_back([&, i] {
      Result<CanvasStoragePO> r = Save("v" + std::to_string(i), "content", 1000 + i);
      status[i] = r ? Ok() : Status(r.error());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& st : status) ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(CurrentRows(), 1);
  EXPECT_EQ(db_.Model<CanvasStoragePO>().Count(ctx_).value_or(-1), kSavers);
}

TEST_F(CanvasSnapshotTest, AFailedProjectTouchKeepsTheOldCurrentVersion) {
  ZELNOR_ASSERT_OK(Save("v1", "first", 1000));
  // Find the project touch among a save's statements, then fail it on the next save.
  statements_.Clear();
  ZELNOR_ASSERT_OK(Save("v2", "second", 2000));
  std::vector<std::string> sql = statements_.Sql();
  // Positions count from 1, so 0 can mean that nothing was found. A match at index 3 gives 4, and
  // a later match replaces an earlier one.
  size_t touch = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    // Covers the quoted and the plain spelling of the table name; the spaces around the plain one
    // avoid a match inside a longer name.
    if (sql[i].find("\"projects\"") != std::string::npos ||
        sql[i].find(" projects ") != std::string::npos) {
      touch = i + 1;
    }
  }
  // Without this stop, a save that no longer touched the project would have the fault set at
  // position 0. The recorded statements are printed to help find out why.
  ASSERT_NE(touch, 0u) << ::testing::PrintToString(sql);
  statements_.Clear();
  // The position learned from v2 fits v3 because both saves replace an existing current version.
  // That is why v1 is saved before the recording begins.
  statements_.FailAt(touch, Errorf("injected touch fault"));
  Result<CanvasStoragePO> failed = Save("v3", "third", 3000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to update project activity: injected touch fault");
  // By the time of the fault v2 had lost its flag and v3 was inserted; both changes have to be
  // undone, leaving two rows with v2 current.
  EXPECT_EQ(CurrentVersion(), "v2");
  EXPECT_EQ(CurrentRows(), 1);
  EXPECT_EQ(db_.Model<CanvasStoragePO>().Count(ctx_).value_or(-1), 2);
}

TEST_F(CanvasSnapshotTest, ReplayUnderAUniqueIndexIsAnIdempotentViolation) {
  // The test adds this index itself, before any save, so that the database refuses a repeated pair
  // of canvas and version.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE UNIQUE INDEX test_canvas_version ON canvas_storage(canvas_id, "
                            "version_id)"));
  ZELNOR_ASSERT_OK(Save("v1", "first", 1000));
  ZELNOR_ASSERT_OK(Save("v2", "second", 2000));
  CapturedCanvasLog log;
  struct Case {
    const char* name;
    Result<CanvasStoragePO> got;
    const char* line;
  };
  // The calls run while the array is filled, in the order listed, so the log capture has to exist
  // before it. The revert repeats v2 as its new id, not its target.
  Case cases[] = {
      {"save", Save("v1", "again", 3000),
       "[SaveCanvasSnapshot] idempotent violation: canvas_id=c1, version_id=v1 already exists"},
      {"revert", RevertCanvasVersion(db_handle_, ctx_, "c1", "v1", "v2", 5),
       "[RevertCanvasVersion] idempotent violation: canvas_id=c1, new_version_id=v2 already "
       "exists"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    const IdempotentViolationError* typed = c.got.error().As<IdempotentViolationError>();
    // The conversion gives null for an error of another kind, so the test must stop here before
    // reading the fields.
    ASSERT_NE(typed, nullptr) << c.name << ": " << c.got.error().Text();
    EXPECT_EQ(typed->Code, "IDEMPOTENT_VIOLATION");
    EXPECT_EQ(typed->Message, "canvas snapshot already exists (idempotent violation)");
    EXPECT_TRUE(log.Has(Level::kWarn, c.line)) << c.name;
  }
  // The refused insert must also bring back the flag cleared ahead of it, or the canvas would have
  // no current version.
  EXPECT_EQ(CurrentVersion(), "v2");
  EXPECT_EQ(CurrentRows(), 1);
}

TEST_F(CanvasSnapshotTest, BadInputFailsBeforeAnyStatement) {
  struct Case {
    const char* name;
    Result<CanvasStoragePO> got;
    const char* text;
  };
  // These call the functions directly because the Save helper always supplies a canvas.
  Case cases[] = {
      {"save without canvas", SaveCanvasSnapshot(db_handle_, ctx_, "", "p1", "v1", "x", 5, 1),
       "canvas id is required"},
      {"save without version", SaveCanvasSnapshot(db_handle_, ctx_, "c1", "p1", "", "x", 5, 1),
       "version id is required"},
      {"revert without target", RevertCanvasVersion(db_handle_, ctx_, "c1", "", "v2", 5),
       "version id is required"},
      {"revert without new id", RevertCanvasVersion(db_handle_, ctx_, "c1", "v1", "", 5),
       "version id is required"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.text) << c.name;
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(CanvasSnapshotTest, ChecksAnswerWithTheirLines) {
  CanvasPO canvas;
  canvas.ID = "c1";
  canvas.Name = "Default";
  canvas.ThreadID = "t1";
  canvas.UserID = 5;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &canvas));
  ProjectPO gone;
  gone.ProjectID = "p-gone";
  gone.UserID = 5;
  // The owner matches the user asked about below, so the deleted flag alone can make that check
  // answer false.
  gone.IsDeleted = true;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &gone));
  // User 7 saves before user 8 and so owns an old version only, while user 5 owns the canvas row
  // but has saved nothing. This makes the canvas check and the storage check give different
  // answers for user 5.
  ZELNOR_ASSERT_OK(Save("v1", "x", 1, 7));
  ZELNOR_ASSERT_OK(Save("v2", "y", 2, 8));

  CapturedCanvasLog log;
  struct Case {
    const char* name;
    Result<bool> got;
    bool want;
    Level level;
    const char* line;
  };
  Case cases[] = {
      {"exists", ValidateCanvasExists(db_handle_, ctx_, "c1"), true, Level::kInfo,
       "[ValidateCanvasExists] canvas exists: canvas_id=c1"},
      {"missing", ValidateCanvasExists(db_handle_, ctx_, "c2"), false, Level::kWarn,
       "[ValidateCanvasExists] canvas not found: canvas_id=c2"},
      {"owner", ValidateCanvasOwnership(db_handle_, ctx_, "c1", 5), true, Level::kInfo,
       "[ValidateCanvasOwnership] canvas belongs to user: canvas_id=c1, user_id=5"},
      {"not owner", ValidateCanvasOwnership(db_handle_, ctx_, "c1", 6), false, Level::kWarn,
       "[ValidateCanvasOwnership] canvas not found or not owned by user: canvas_id=c1, "
       "user_id=6"},
      {"old saver", ValidateCanvasStorageOwnership(db_handle_, ctx_, "c1", 7), true, Level::kInfo,
       "[ValidateCanvasStorageOwnership] canvas storage belongs to user: canvas_id=c1, "
       "user_id=7"},
      {"never saved", ValidateCanvasStorageOwnership(db_handle_, ctx_, "c1", 5), false,
       Level::kWarn,
       "[ValidateCanvasStorageOwnership] canvas storage not found or not owned by user: "
       "canvas_id=c1, user_id=5"},
      {"project", ValidateProjectOwnership(db_handle_, ctx_, "p1", 5), true, Level::kInfo,
       "[ValidateProjectOwnership] project belongs to user: project_id=p1, user_id=5"},
      {"deleted project", ValidateProjectOwnership(db_handle_, ctx_, "p-gone", 5), false,
       Level::kWarn,
       "[ValidateProjectOwnership] project not found or not owned by user: project_id=p-gone, "
       "user_id=5"},
  };
  for (const Case& c : cases) {
    // A negative answer is a successful result holding false. An error is kept for queries that
    // fail.
    ZELNOR_ASSERT_OK(c.got) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
    EXPECT_TRUE(log.Has(c.level, c.line)) << c.name;
  }

  log.Clear();
  // A failing query must not turn into "does not exist": it comes back as an error with a prefix
  // and is logged at error level.
  statements_.FailAt(1, Errorf("injected check fault"));
  Result<bool> failed = ValidateCanvasExists(db_handle_, ctx_, "c1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to check canvas existence: injected check fault");
  EXPECT_TRUE(log.Has(Level::kError, "[ValidateCanvasExists] query failed: injected check fault"));

  // Here a missing canvas is no error but an empty optional, hence the two steps: value() for the
  // result, has_value() for the canvas.
  EXPECT_TRUE(GetCanvasByID(db_handle_, ctx_, "c1").value().has_value());
  EXPECT_FALSE(GetCanvasByID(db_handle_, ctx_, "c2").value().has_value());
}

TEST_F(CanvasSnapshotTest, MovingASnapshotToAnotherProject) {
  Result<CanvasStoragePO> saved = Save("v1", "x", 1);
  ZELNOR_ASSERT_OK(saved);
  CapturedCanvasLog log;
  // The move takes the id of the stored row, not the canvas or version id. No project p2 was
  // seeded, and the move succeeds all the same.
  ZELNOR_ASSERT_OK(UpdateCanvasStorageProjectID(db_handle_, ctx_, saved->ID, "p2"));
  EXPECT_EQ(LoadCanvasSnapshot(db_handle_, ctx_, "c1", "v1").value().ProjectID, "p2");
  EXPECT_TRUE(log.Has(Level::kInfo, "[UpdateCanvasStorageProjectID] updated: canvas_storage_id=" +
                                        saved->ID + ", project_id=p2"));
  // An id that matches no row still counts as success, so callers cannot tell from the status
  // whether anything moved.
  ZELNOR_EXPECT_OK(UpdateCanvasStorageProjectID(db_handle_, ctx_, "unknown", "p3"));
}

// A save and a revert clear the current flag, insert the new version and touch the project in
// one transaction: a fault at any statement, or a backend ended before it, leaves the versions and
// the project as they were.
TEST_F(CanvasSnapshotTest, AtomicitySweep) {
  const std::vector<std::string> tables = {std::string(CanvasStoragePO::TableName()),
                                           std::string(ProjectPO::TableName())};
  auto project = [&](const Context& ctx) {
    ProjectPO p;
    p.ProjectID = "p1";
    p.UserID = 5;
    p.Title = "p1";
    p.LastActivityAt = clock_.Now().Add(-minutes(60));
    return db_.Create(ctx, &p);
  };
  // Seeds the project and then versions v1 to vn, the last one current. For n = 2 that gives
  // "content 1" at timestamp 1 and "content 2" at timestamp 2.
  auto versions = [&](const Context& ctx, int n) -> Status {
    ZELNOR_RETURN_IF_ERROR(project(ctx));
    for (int i = 1; i <= n; ++i) {
      ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(
          SaveCanvasSnapshot(db_handle_, ctx, "c1", "p1", "v" + std::to_string(i),
                             "content " + std::to_string(i), 5, i)));
    }
    return Ok();
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "SaveCanvasSnapshot",
          .tables = tables,
          .setup = [&](const Context& ctx) { return versions(ctx, 1); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Runs on the session the sweep hands in, while the setup goes through db_. One
                // version exists already, so the save has a flag to clear.
                return testsupport::SweepStatus(
                    SaveCanvasSnapshot(Database(s, false), ctx, "c1", "p1", "v2", "two", 5, 2));
              },
          .volatile_columns = {"id"},  // random
      },
      {
          .operation = "RevertCanvasVersion",
          .tables = tables,
          .setup = [&](const Context& ctx) { return versions(ctx, 2); },
          .run =
              [&](const Context& ctx, const orm::Session& s) {
                // Two versions are seeded so that the target v1 is not the current one: the revert
                // has to clear v2, copy v1 into v3 and touch the project.
                return testsupport::SweepStatus(
                    RevertCanvasVersion(Database(s, false), ctx, "c1", "v1", "v3", 6));
              },
          .volatile_columns = {"id"},  // random
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/canvases", rows);
}

}  // namespace
}  // namespace zelnor::database
