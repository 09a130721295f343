/*
 * Runs the cover lookup and the hidden-resource calls against a real database and checks both
 * their results and the statements they send. The shared fixture creates the two tables, then
 * empties the statement recorder, so a test that seeds rows first must empty it again before it
 * counts. Most cases run once per dialect; the two concurrency tests at the end need PostgreSQL
 * and start their threads together on a latch. Blank ids, empty lists and finished contexts are
 * expected to cost no statement at all.
 */
#include "zelnor/database/workspace/projectcovers/covers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class ProjectCoversTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    ZELNOR_ASSERT_OK(db_.AutoMigrate<ResourceVersionV2Descriptor>(ctx_));
    Status st = EnsureProjectResourceHistoryTable(&store_);
    ZELNOR_ASSERT_OK(st);
    // Drops the table-creation statements from the record. CoverReadEdges depends on this: it
    // expects zero statements without clearing first.
    statements_.Clear();
  }

  // A version row: "default", "ready", an image with an object key unless the case says otherwise.
  void AddVersion(std::string project, std::string resource, int64_t createdSec,
                  std::string status = "ready", std::string media = "image",
                  std::string ossKey = "key", std::string version = "default") {
    ResourceVersionV2Descriptor row;
    row.ProjectID = std::move(project);
    row.ResourceID = std::move(resource);
    row.VersionID = std::move(version);
    row.Status = std::move(status);
    row.MediaType = std::move(media);
    row.OSSKey = std::move(ossKey);
    // Reads row.ResourceID because the parameter has already been moved from. Deriving the value
    // from the id ties it to its row: "r-vid" gives "t-r-vid" and "/nas/r-vid".
    row.ThreadID = "t-" + row.ResourceID;
    row.NASPath = "/nas/" + row.ResourceID;
    row.Metadata = R"({"w":1})";
    // Owner, name and workspace get non-default values so that the cover test can tell a field
    // left unfilled from one that was read.
    row.OwnerUserID = 42;
    row.Name = "name";
    row.OstrandeWorkspaceID = "ws-1";
    row.CreatedAt = Time::FromUnix(createdSec, 0);
    row.UpdatedAt = row.CreatedAt;
    Status st = db_.Create(ctx_, &row);
    ZELNOR_ASSERT_OK(st);
  }

  // Reads the hides table directly instead of through the listing call, which returns ids only.
  // The order by both key columns lets tests index the rows: "r1" comes before "r2".
  std::vector<ProjectResourceHistoryHidePO> Hides() {
    std::vector<ProjectResourceHistoryHidePO> rows;
    ZELNOR_EXPECT_OK(db_.Model<ProjectResourceHistoryHidePO>()
                         .Order("project_id, resource_id")
                         .Find(ctx_, &rows));
    return rows;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Each TEST_P case runs once per value, and the dialect's name becomes the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Dialects, ProjectCoversTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(ProjectCoversTest, CoverIsTheNewestReadyImageOrVideoOfTheDefaultVersion) {
  // p-tie: same instant, the larger resource id wins.
  AddVersion("p-tie", "r-a", 100);
  AddVersion("p-tie", "r-b", 100);
  // p-skip: each newer row fails one condition; the oldest is the cover.
  AddVersion("p-skip", "r-old", 100);
  // The four rows at 200 to 203 are all newer than r-old at 100, so losing one condition changes
  // the cover: without the object key condition, for example, r-nokey at 202 would win.
  AddVersion("p-skip", "r-processing", 200, "processing");
  AddVersion("p-skip", "r-audio", 201, "ready", "audio");
  AddVersion("p-skip", "r-nokey", 202, "ready", "image", "");
  AddVersion("p-skip", "r-v2", 203, "ready", "image", "key", "v2");
  // p-video: a newer video beats an older image.
  AddVersion("p-video", "r-img", 100);
  AddVersion("p-video", "r-vid", 150, "ready", "video");
  // p-none: no candidate at all; p-other is not asked for.
  AddVersion("p-none", "r-deleted", 100, "deleted");
  // Would qualify as a cover, so its absence from the result shows that the read is limited to the
  // ids passed in.
  AddVersion("p-other", "r-x", 100);
  statements_.Clear();

  // p-none has only a deleted version and p-missing has no rows. Both must be absent from the map,
  // not present with an empty cover.
  const std::vector<std::string> ids = {"p-tie", "p-skip", "p-video", "p-none", "p-missing"};
  Result<std::map<std::string, ResourceVersionV2Descriptor>> covers =
      GetLatestProjectCoverResources(store_, ctx_, ids);
  ZELNOR_ASSERT_OK(covers);

  std::map<std::string, std::string> got;
  for (const auto& [project, cover] : *covers) got[project] = cover.ResourceID;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"p-tie", "r-b"}, {"p-skip", "r-old"}, {"p-video", "r-vid"}}));

  // One statement ranks every project's candidates.
  const std::vector<std::string> sql = statements_.Sql();
  // Fatal on purpose: the checks below index sql[0].
  ASSERT_EQ(sql.size(), 1u);
  // A window function cannot be filtered in the WHERE of its own SELECT, so the rank is computed
  // in a subquery. For p-tie it gives r-b rank 1 and r-a rank 2.
  EXPECT_NE(sql[0].find(") AS cover_candidates"), std::string::npos) << sql[0];
  EXPECT_NE(sql[0].find("ROW_NUMBER() OVER (PARTITION BY project_id ORDER BY created_at DESC, "
                        "resource_id DESC) AS cover_rank"),
            std::string::npos);

  // Only the listed fields are filled.
  const ResourceVersionV2Descriptor& c = covers->at("p-video");
  EXPECT_EQ(c.ProjectID, "p-video");
  EXPECT_EQ(c.VersionID, "default");
  EXPECT_EQ(c.ThreadID, "t-r-vid");
  EXPECT_EQ(c.NASPath, "/nas/r-vid");
  EXPECT_EQ(c.OSSKey, "key");
  EXPECT_EQ(c.MediaType, "video");
  EXPECT_EQ(c.Metadata, R"({"w":1})");
  EXPECT_EQ(c.WorkspaceID, "");
  // The row was stored with workspace "ws-1", owner 42, a status, a name and a time, yet these
  // come back as defaults. Callers must not read them from a cover, not even the status the query
  // filters on.
  EXPECT_EQ(c.OstrandeWorkspaceID, "");
  EXPECT_EQ(c.OwnerUserID, 0);
  EXPECT_EQ(c.Status, "");
  EXPECT_EQ(c.Name, "");
  EXPECT_TRUE(c.CreatedAt.IsZero());
}

TEST_P(ProjectCoversTest, CoverReadEdges) {
  Result<std::map<std::string, ResourceVersionV2Descriptor>> none =
      GetLatestProjectCoverResources(store_, ctx_, {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  // Makes the first statement fail; the error must reach the caller with its text unchanged and
  // not turn into an empty map.
  statements_.FailAt(1, Errorf("injected"));
  const std::vector<std::string> ids = {"p"};
  Result<std::map<std::string, ResourceVersionV2Descriptor>> failed =
      GetLatestProjectCoverResources(store_, ctx_, ids);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected");
}

// A version stored without a project must not come back as the cover of a blank project id.
TEST_P(ProjectCoversTest, BlankProjectIdsNameNoCover) {
  AddVersion("", "orphan", 100);
  AddVersion("p", "r1", 100);
  for (const std::vector<std::string>& ids :
       std::vector<std::vector<std::string>>{{""}, {"  "}, {"", " ", "\t"}}) {
    statements_.Clear();
    Result<std::map<std::string, ResourceVersionV2Descriptor>> got =
        GetLatestProjectCoverResources(store_, ctx_, ids);
    ZELNOR_ASSERT_OK(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Blank ids are dropped one by one and do not void the list: of these three, "p" remains and
  // still gets its cover.
  const std::vector<std::string> mixed = {"", "p", "  "};
  Result<std::map<std::string, ResourceVersionV2Descriptor>> got =
      GetLatestProjectCoverResources(store_, ctx_, mixed);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("p").ResourceID, "r1");
}

// 70,000 project ids: past the server's parameter limit if each were one.
TEST_P(ProjectCoversTest, CoversOfMoreIdsThanTheParameterLimitAreOneStatement) {
  // One match sits near the start of the list and the other is its last id, so a list cut short
  // would lose p69999.
  AddVersion("p7", "r7", 100);
  AddVersion("p69999", "r69999", 100);
  std::vector<std::string> ids;
  for (int i = 0; i < 70000; ++i) ids.push_back("p" + std::to_string(i));
  statements_.Clear();
  Result<std::map<std::string, ResourceVersionV2Descriptor>> got =
      GetLatestProjectCoverResources(store_, ctx_, ids);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(statements_.Sent(), 1u);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("p69999").ResourceID, "r69999");
}

TEST_P(ProjectCoversTest, HidesStoreEachTrimmedIdOnceInOneStatement) {
  struct Case {
    std::string name;
    std::string project;
    std::vector<std::string> ids;
    std::vector<std::string> stored;  // resource ids of the project afterwards
    size_t statements;
  };
  // Each case has its own project, so rows of an earlier case cannot appear in a later listing.
  // The first passes " p1 " to both the hide and the listing, which must trim it alike to meet on
  // the same rows.
  const std::vector<Case> cases = {
      {"blank and repeated", " p1 ", {" r1", "r1", ""}, {"r1"}, 1},
      {"order kept, repeats after trim", "p2", {"b", "a", " b ", "\t"}, {"a", "b"}, 1},
      {"empty list", "p3", {}, {}, 0},
      {"only blanks", "p4", {" ", ""}, {}, 0},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = HideProjectResourcesFromHistory(store_, ctx_, c.project, c.ids, 7);
    ZELNOR_ASSERT_OK(st) << c.name << ": " << st.error().Text();
    // Has to be counted before the listing below, which sends a statement of its own.
    EXPECT_EQ(statements_.Sent(), c.statements) << c.name;
    Result<std::vector<std::string>> listed = ListHiddenProjectResourceIDs(store_, ctx_, c.project);
    ZELNOR_ASSERT_OK(listed) << c.name;
    std::vector<std::string> got = *listed;
    // Sorted because the order of the listing is not under test: "b" and "a" are expected as {"a",
    // "b"}.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.stored) << c.name;
  }
  // The insert names every row in one statement.
  statements_.Clear();
  const std::vector<std::string> two = {"x", "y"};
  ZELNOR_ASSERT_OK(HideProjectResourcesFromHistory(store_, ctx_, "p5", two, 7));
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].sql.find("ON CONFLICT"), std::string::npos) << sent[0].sql;
  // Two rows from the single statement: the ids are not inserted one at a time.
  EXPECT_EQ(sent[0].rows, 2);
}

// 70,000 ids: past the 65,535 parameters a statement may bind on PostgreSQL if each were one.
TEST_P(ProjectCoversTest, HidingMoreIdsThanTheParameterLimitIsOneStatement) {
  std::vector<std::string> ids;
  for (int i = 0; i < 70000; ++i) ids.push_back("r" + std::to_string(i));
  statements_.Clear();
  Status st = HideProjectResourcesFromHistory(store_, ctx_, "p", ids, 7);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(statements_.Sent(), 1u);
  Result<std::vector<std::string>> listed = ListHiddenProjectResourceIDs(store_, ctx_, "p");
  ZELNOR_ASSERT_OK(listed);
  // The ids are distinct and already trimmed, so none may be merged and the count must match
  // exactly.
  EXPECT_EQ(listed->size(), ids.size());
}

TEST_P(ProjectCoversTest, HidingAgainKeepsTheFirstRow) {
  const std::vector<std::string> first = {"r1"};
  ZELNOR_ASSERT_OK(HideProjectResourcesFromHistory(store_, ctx_, "p", first, 7));
  const std::vector<ProjectResourceHistoryHidePO> before = Hides();
  ASSERT_EQ(before.size(), 1u);
  // Moves the clock on, so that a CreatedAt rewritten by the second hide would differ from the
  // first.
  clock_.Advance(std::chrono::hours(1));
  // Mixes a stored id with a new one: the conflict on r1 must skip that row only, while r2 is
  // still inserted for user 9.
  const std::vector<std::string> again = {"r1", "r2"};
  ZELNOR_ASSERT_OK(HideProjectResourcesFromHistory(store_, ctx_, "p", again, 9));
  const std::vector<ProjectResourceHistoryHidePO> after = Hides();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].ResourceID, "r1");
  EXPECT_EQ(after[0].HiddenByUserID, 7);
  EXPECT_EQ(after[0].CreatedAt.UnixNano(), before[0].CreatedAt.UnixNano());
  EXPECT_EQ(after[1].ResourceID, "r2");
  EXPECT_EQ(after[1].HiddenByUserID, 9);
}

// The two calls treat a blank project differently: hiding reports an error, while listing succeeds
// with an empty result.
TEST_P(ProjectCoversTest, BadInputSendsNothing) {
  const std::vector<std::string> ids = {"r1"};
  for (std::string_view project : {"", "  \t"}) {
    statements_.Clear();
    Status st = HideProjectResourcesFromHistory(store_, ctx_, project, ids, 7);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "project id is required");
    Result<std::vector<std::string>> listed = ListHiddenProjectResourceIDs(store_, ctx_, project);
    ZELNOR_ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // A default-constructed Database has no session and must give the same error as a null pointer,
  // not a crash.
  Database unopened;
  for (const Database* db : std::vector<const Database*>{nullptr, &unopened}) {
    Status st = EnsureProjectResourceHistoryTable(db);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "project resource history database is nil");
  }
}

// The fixture has already run the set-up once, so this is the second run; the row hidden in
// between must survive it.
TEST_P(ProjectCoversTest, SetUpRunsAgain) {
  ZELNOR_ASSERT_OK(HideProjectResourcesFromHistory(store_, ctx_, "p", {{"r1"}}, 7));
  statements_.Clear();
  Status st = EnsureProjectResourceHistoryTable(&store_);
  ZELNOR_ASSERT_OK(st);
  if (postgres()) {
    // The whole script is one batch.
    EXPECT_EQ(statements_.Sql(),
              std::vector<std::string>{std::string(ProjectResourceHistoryHidesScript())});
  }
  EXPECT_EQ(Hides().size(), 1u);
}

TEST_P(ProjectCoversTest, SetUpOnATransactionCopy) {
  // On PostgreSQL the script's COMMIT would end the caller's transaction: refused, nothing sent,
  // and the caller's transaction still rolls back whole. SQLite migrates inside it.
  orm::Session tx = *db_.Begin(ctx_);
  const Database inTx = store_.WithTx(tx);
  // This uncommitted row is the probe: if the set-up ended the transaction by committing, the row
  // would outlast the rollback below.
  ZELNOR_ASSERT_OK(HideProjectResourcesFromHistory(inTx, ctx_, "p", {{"r1"}}, 7));
  statements_.Clear();
  Status st = EnsureProjectResourceHistoryTable(&inTx);
  if (postgres()) {
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrInvalidTransaction)) << st.error().Text();
    EXPECT_NE(st.error().Text().find("inside a transaction"), std::string::npos);
    EXPECT_EQ(statements_.Sent(), 0u);
  } else {
    ZELNOR_EXPECT_OK(st);
  }
  ZELNOR_ASSERT_OK(tx.Rollback(ctx_));
  // Read outside the transaction, and checked for both dialects.
  EXPECT_TRUE(Hides().empty());
}

TEST_P(ProjectCoversTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline is already a millisecond past when the context is made, so no waiting is needed.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  const std::vector<std::string> ids = {"r1"};
  struct Operation {
    const char* name;
    // Brings the three result types down to one Error, nil on success, so that a call which
    // ignored its context shows up as "no error".
    std::function<Error(const Context&)> call;
  };
  const std::vector<Operation> ops = {
      {"Covers",
       [&](const Context& c) {
         auto r = GetLatestProjectCoverResources(store_, c, ids);
         return r ? Error() : r.error();
       }},
      {"ListHidden",
       [&](const Context& c) {
         auto r = ListHiddenProjectResourceIDs(store_, c, "p");
         return r ? Error() : r.error();
       }},
      {"Hide",
       [&](const Context& c) {
         Status st = HideProjectResourcesFromHistory(store_, c, "p", ids, 7);
         return st ? Error() : st.error();
       }},
  };
  for (const Operation& op : ops) {
    // Checks three operations against two contexts, six calls in all, and tells a cancellation
    // from a passed deadline.
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      statements_.Clear();
      Error e = op.call(c);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  EXPECT_TRUE(Hides().empty());
}

// Creates no table itself: the first test races the creation, and the second does it before its
// threads start.
class ProjectCoversPostgresTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(ProjectCoversPostgresTest, EightConnectionsSetUpAtOnce) {
  constexpr int kRunners = 8;
  std::vector<orm::Session> sessions;
  for (int i = 0; i < kRunners; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(std::move(*s));
  }
  // Sized up front so that each thread writes only its own element and no lock is needed; the
  // results are read after the joins.
  std::vector<Status> results(kRunners);
  std::latch start(kRunners);
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    runners.emplace_back([&, i] {
      const Database db(sessions[i], false);
      // Holds every runner until the eighth arrives, so that the set-ups overlap.
      start.arrive_and_wait();
      results[i] = EnsureProjectResourceHistoryTable(&db);
    });
  }
  for (std::thread& t : runners) t.join();
  for (int i = 0; i < kRunners; ++i) {
    ZELNOR_EXPECT_OK(results[i]) << i << ": " << results[i].error().Text();
  }
  Result<orm::ResultSet> pk = db_.Query(ctx_,
                                        "SELECT count(*) FROM pg_constraint WHERE conname = "
                                        "'project_resource_history_hides_pkey'");
  ZELNOR_ASSERT_OK(pk);
  // One primary key constraint of that name means the racing runs left a single table behind.
  EXPECT_EQ(pk->At(0, 0).int_value(), 1);
}

TEST_F(ProjectCoversPostgresTest, ConcurrentHidesOfOneResourceLeaveOneRow) {
  const Database setup(db_, false);
  ZELNOR_ASSERT_OK(EnsureProjectResourceHistoryTable(&setup));
  constexpr int kHiders = 8;
  std::vector<Status> results(kHiders);
  std::latch start(kHiders);
  std::vector<std::thread> hiders;
  for (int i = 0; i < kHiders; ++i) {
    hiders.emplace_back([&, i] {
      const Database db(db_, false);
      // Every thread contends for r-shared and adds an id of its own: thread 3 hides "r-shared"
      // and "r-3" as user 103.
      const std::vector<std::string> ids = {"r-shared", "r-" + std::to_string(i)};
      start.arrive_and_wait();
      results[i] = HideProjectResourcesFromHistory(db, ctx_, "p", ids, 100 + i);
    });
  }
  for (std::thread& t : hiders) t.join();
  for (int i = 0; i < kHiders; ++i) {
    ZELNOR_EXPECT_OK(results[i]) << i << ": " << results[i].error().Text();
  }
  Result<std::vector<std::string>> hidden = ListHiddenProjectResourceIDs(setup, ctx_, "p");
  ZELNOR_ASSERT_OK(hidden);
  // Eight ids of their own plus the shared one make nine.
  EXPECT_EQ(hidden->size(), static_cast<size_t>(kHiders) + 1);
  EXPECT_EQ(std::count(hidden->begin(), hidden->end(), "r-shared"), 1);
}

}  // namespace
}  // namespace zelnor::database
