/*
 * Runs the functions that reserve, activate, soft-delete, mark unavailable, create, read and list
 * bindings between a Zelnor project and a Skelt project, against a Postgres database. A
 * reservation stores a pending row, activation attaches a Skelt project id to it, and a soft
 * delete or an unavailable mark takes it out of use; most tests walk rows along this path and then
 * read them back. The tests lean on the fixture's store, clock and statement log: the clock is
 * advanced so that one write's timestamp differs from another's, and the log is cleared before
 * calls that must send nothing. Threads released by a latch cover races, and the last test covers
 * faults in the middle of a write.
 */
#include "zelnor/database/workspace/projectbindings/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using workspaceownership::ErrWorkspaceSelectionInvalid;

// The relation that allows one live binding per project. The read tests spell it out as
// "share_project" and find rows reserved with this constant, so the two must stay equal.
constexpr std::string_view kShare = kSkeltRelationShareProject;

// Gives each test a store with the binding schema in place, one mapped legacy workspace, and
// helpers that report failures without stopping the test.
class SkeltBindingsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // The base SetUp reports a skip or a fatal failure without throwing, so this function would
    // otherwise carry on with a session that may not be usable.
    if (IsSkipped() || HasFatalFailure()) return;
    // The store is built over db_, so rows that the helpers write or read directly are the same
    // ones the binding functions work on.
    store_ = Database(db_, false);
    Status st = EnsureSkeltGalleryIntegrationSchema(&store_);
    ZELNOR_ASSERT_OK(st);
    // The binding schema set-up is not relied on for these two: the workspace table holds the
    // legacy mapping, and CreateProjectWithSkeltBinding inserts into the project table.
    ASSERT_TRUE((db_.AutoMigrate<WorkspacePO, ProjectPO>(ctx_).ok()));
    // ws-legacy is the public id of the legacy workspace "legacy-1".
    WorkspacePO w;
    // This is the one mapping in the database. The test of an unresolvable workspace check needs
    // "legacy-unknown" to stay unmapped.
    w.WorkspaceID = "legacy-1";
    w.OstrandeWorkspaceID = "ws-legacy";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }

  // Fills just the four fields that a reservation requires. State and SkeltProjectID keep their
  // defaults, so a test that needs a row stored as active must set both itself.
  static ProjectSkeltProjectBindingPO Request(std::string workspace, std::string project,
                                              std::string request,
                                              std::string relation = std::string(kShare)) {
    ProjectSkeltProjectBindingPO row;
    row.OstrandeWorkspaceID = std::move(workspace);
    row.ZelnorProjectID = std::move(project);
    row.RelationType = std::move(relation);
    row.ClientRequestID = std::move(request);
    return row;
  }

  // Works on its own copy of the row, so callers must read the id from the returned Binding. On
  // failure the expectation is recorded and an empty result is returned, and the test goes on.
  ReserveProjectSkeltBindingResult Reserve(ProjectSkeltProjectBindingPO row) {
    Result<ReserveProjectSkeltBindingResult> r = ReserveProjectSkeltBinding(store_, ctx_, &row);
    ZELNOR_EXPECT_OK(r);
    return r.value_or(ReserveProjectSkeltBindingResult{});
  }

  // A binding stored as given (no reservation rules), e.g. with a legacy workspace id.
  ProjectSkeltProjectBindingPO Store(ProjectSkeltProjectBindingPO row) {
    // Create writes the generated id into the row it is given, so callers must use the returned
    // copy when they later compare ids.
    Status st = db_.Create(ctx_, &row);
    ZELNOR_EXPECT_OK(st);
    return row;
  }

  // Unscoped lifts the soft-delete filter, so a row can still be inspected after its deletion. A
  // missing id records a failure and gives back a default row.
  ProjectSkeltProjectBindingPO Row(int64_t id) {
    ProjectSkeltProjectBindingPO row;
    Status st =
        db_.Model<ProjectSkeltProjectBindingPO>().Unscoped().Where("id = ?", id).First(ctx_, &row);
    ZELNOR_EXPECT_OK(st);
    return row;
  }

  // Plain SQL has no soft-delete filter, so deleted rows are counted too. The table name is pasted
  // into the statement and must therefore be a fixed name; a failed query gives -1, which no
  // expected count equals.
  int64_t Count(std::string_view table) {
    Result<orm::ResultSet> rs = db_.Query(ctx_, "SELECT count(*) FROM " + std::string(table));
    ZELNOR_EXPECT_OK(rs);
    return rs ? rs->At(0, 0).int_value() : -1;
  }

  // This context never ends by itself; the test of done contexts derives its cancelled and expired
  // ones from it.
  const Context ctx_ = Context::Background();
  // Stays a default Database until SetUp assigns it, and the schema set-up refuses such a value
  // with "database is required".
  Database store_;
};

// Compares name, uniqueness, keys and predicate of each index with a written-out definition.
// Predicates are compared as text, so they must be spelled the way Postgres prints them, with
// ::text casts and a state list shown as = ANY (ARRAY[...]).
TEST_F(SkeltBindingsTest, SchemaSetUpCreatesTheSixIndexesWithTheirPredicates) {
  // A second run changes nothing.
  ZELNOR_ASSERT_OK(EnsureSkeltGalleryIntegrationSchema(&store_));
  // Nothing else in the fixture creates this table, so its presence shows that the schema set-up
  // did.
  EXPECT_EQ(db_.HasTable(ctx_, "internal_gallery_template_project_creates"), Result<bool>(true));

  // An empty predicate means that the index covers the whole table, deleted rows included.
  struct Want {
    std::string name;
    bool unique;
    std::vector<std::string> keys;  // a trailing " DESC" marks a descending key
    std::string predicate;
  };
  // The predicates carry the binding rules. Rows without a Skelt project id are outside the first
  // index, so many can be pending at once, while a real id is bound once even after deletion. The
  // share slot covers just pending and active rows that are not deleted, so leaving that set frees
  // it. The request index has no predicate, so a request id stays used after its binding is
  // deleted.
  const std::vector<Want> wants = {
      {"uk_skelt_binding_project_id", true, {"skelt_project_id"}, "skelt_project_id <> ''::text"},
      {"uk_skelt_binding_share_slot",
       true,
       {"zelnor_project_id"},
       "relation_type = 'share_project'::text AND (state = ANY (ARRAY['pending'::text, "
       "'active'::text])) AND deleted_at IS NULL"},
      {"uk_skelt_binding_request",
       true,
       {"zelnor_project_id", "relation_type", "client_request_id"},
       ""},
      {"idx_skelt_binding_workspace_list",
       false,
       {"workspace_id", "created_at DESC", "id DESC"},
       "state = 'active'::text AND deleted_at IS NULL"},
      {"idx_skelt_binding_public_workspace_list",
       false,
       {"ostrande_workspace_id", "created_at DESC", "id DESC"},
       "state = 'active'::text AND deleted_at IS NULL"},
      {"idx_skelt_binding_project_lookup",
       false,
       {"zelnor_project_id", "relation_type", "state"},
       ""},
  };
  Result<std::vector<orm::IndexInfo>> got = db_.Indexes(ctx_, "project_skelt_project_bindings");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The search runs from the expected indexes to the actual ones, so a further index on the table
  // does not fail the test.
  for (const Want& want : wants) {
    auto it = std::find_if(got->begin(), got->end(),
                           [&](const orm::IndexInfo& i) { return i.name == want.name; });
    // Stops the test here, because the checks below dereference the iterator.
    ASSERT_NE(it, got->end()) << want.name;
    EXPECT_EQ(it->unique, want.unique) << want.name;
    EXPECT_EQ(it->predicate, want.predicate) << want.name;
    std::vector<std::string> keys;
    // Folds the sort direction into the key text, so that a descending created_at becomes
    // "created_at DESC" and the order of keys and their directions are compared in one go.
    for (const orm::IndexKey& k : it->keys) keys.push_back(k.text + (k.descending ? " DESC" : ""));
    EXPECT_EQ(keys, want.keys) << want.name;
  }

  // A Database with no session behind it is refused just like a null pointer.
  Database none;
  EXPECT_EQ(EnsureSkeltGalleryIntegrationSchema(nullptr).error().Text(), "database is required");
  EXPECT_EQ(EnsureSkeltGalleryIntegrationSchema(&none).error().Text(), "database is required");
}

// Follows one project's share from its first reservation to its replacement. A call that meets an
// existing row succeeds with Created false and that row, unless the workspace differs or the
// request was deleted.
TEST_F(SkeltBindingsTest, ReservationIsIdempotentPerRequestAndShareSlot) {
  ProjectSkeltProjectBindingPO row = Request("ws-1", "p1", "req-1");
  row.WorkspaceID = "legacy-x";  // cleared
  // A caller cannot reserve a binding that is already active: the given Skelt project id and state
  // are overwritten with empty and pending, both in the caller's row and in the stored one.
  row.SkeltProjectID = "s-early";
  row.State = "active";
  Result<ReserveProjectSkeltBindingResult> first = ReserveProjectSkeltBinding(store_, ctx_, &row);
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(first->Created);
  EXPECT_GT(first->Binding.ID, 0);
  // The call also fills the caller's own row, so the id can be taken from either place.
  EXPECT_EQ(row.ID, first->Binding.ID);
  EXPECT_EQ(row.State, "pending");
  EXPECT_EQ(row.WorkspaceID, "");
  EXPECT_EQ(row.SkeltProjectID, "");
  EXPECT_EQ(Row(row.ID).State, "pending");

  // Project, relation and request id together identify a reservation, so a retry after a lost
  // answer finds the first call's row.
  ReserveProjectSkeltBindingResult again = Reserve(Request("ws-1", "p1", "req-1"));
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(again.Binding.ID, first->Binding.ID);

  // A new request id while the share is live gets the live one; another workspace is refused.
  ReserveProjectSkeltBindingResult other = Reserve(Request("ws-1", "p1", "req-2"));
  EXPECT_FALSE(other.Created);
  EXPECT_EQ(other.Binding.ID, first->Binding.ID);
  // The request id req-3 is unused, so it is the share slot that leads to the row of ws-1; req-1
  // below reaches the same row by its request id. Both paths must check the workspace before
  // handing out the binding.
  ProjectSkeltProjectBindingPO foreign = Request("ws-2", "p1", "req-3");
  EXPECT_TRUE(ReserveProjectSkeltBinding(store_, ctx_, &foreign)
                  .error()
                  .Is(ErrProjectSkeltBindingWorkspaceMismatch));
  ProjectSkeltProjectBindingPO foreign_same = Request("ws-2", "p1", "req-1");
  EXPECT_TRUE(ReserveProjectSkeltBinding(store_, ctx_, &foreign_same)
                  .error()
                  .Is(ErrProjectSkeltBindingWorkspaceMismatch));

  // Other relations have no share slot.
  EXPECT_TRUE(Reserve(Request("ws-1", "p1", "req-2", "mirror")).Created);

  // A deleted request stays used; once the share is gone a new request takes the slot.
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, first->Binding.ID, "s-1"));
  ZELNOR_ASSERT_OK(SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p1", "s-1"));
  ProjectSkeltProjectBindingPO deleted = Request("ws-1", "p1", "req-1");
  EXPECT_TRUE(ReserveProjectSkeltBinding(store_, ctx_, &deleted)
                  .error()
                  .Is(ErrProjectSkeltBindingRequestDeleted));
  EXPECT_TRUE(Reserve(Request("ws-1", "p1", "req-4")).Created);
  // The three rows are the deleted share of req-1, the mirror of req-2 and the new share of req-4.
  // The refused calls and the replays left nothing behind.
  EXPECT_EQ(Count("project_skelt_project_bindings"), 3);
}

// Bad input must be refused before the database is reached, so each case checks the error text and
// that no statement was sent.
TEST_F(SkeltBindingsTest, ReservationRefusesMissingFieldsAndBadWorkspaces) {
  struct Case {
    const char* name;
    ProjectSkeltProjectBindingPO row;
    std::string text;
  };
  const std::string required = "Skelt project binding reservation fields are required";
  // Whitespace counts as missing, so " " and "\t" give the same text as an empty string. The 256
  // letters are otherwise an ordinary id, so their length is what makes that workspace invalid.
  const std::vector<Case> cases = {
      {"blank workspace", Request(" ", "p", "r"), required},
      {"blank project", Request("ws-1", "", "r"), required},
      {"blank relation", Request("ws-1", "p", "r", "\t"), required},
      {"blank request", Request("ws-1", "p", " "), required},
      {"leading hyphen", Request("-ws", "p", "r"), ErrWorkspaceSelectionInvalid.Text()},
      {"256 bytes", Request(std::string(256, 'w'), "p", "r"), ErrWorkspaceSelectionInvalid.Text()},
  };
  // Each case is copied because the call takes a pointer to a row it may change, and the table is
  // const.
  for (Case c : cases) {
    // Cleared inside the loop, so the count of zero speaks for this case alone.
    statements_.Clear();
    Result<ReserveProjectSkeltBindingResult> r = ReserveProjectSkeltBinding(store_, ctx_, &c.row);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  // A null row is reported like missing fields and is not dereferenced.
  EXPECT_EQ(ReserveProjectSkeltBinding(store_, ctx_, nullptr).error().Text(), required);
}

// All callers use the same request, so one insert can win and the others have to recognise its row
// as their own.
TEST_F(SkeltBindingsTest, ConcurrentReservationsOfOneRequestMakeOneRow) {
  constexpr int kCallers = 16;
  // The latch holds each thread until all sixteen have built their row, so that the calls overlap
  // as much as possible.
  std::latch start(kCallers);
  std::atomic<int> created{0};
  // Both vectors are sized up front and each thread writes just its own element, so they need no
  // lock. The -1 of a failed call would show up as an extra value in the set of ids.
  std::vector<int64_t> ids(kCallers, -1);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ProjectSkeltProjectBindingPO row = Request("ws-1", "p-race", "req-race");
      start.arrive_and_wait();
      Result<ReserveProjectSkeltBindingResult> r = ReserveProjectSkeltBinding(store_, ctx_, &row);
      if (!r) {
        // Error texts are kept and checked after the join, so the assertions run on the test's own
        // thread.
        errors[i] = r.error().Text();
        return;
      }
      if (r->Created) ++created;
      ids[i] = r->Binding.ID;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  // One caller creates the row; the other fifteen get it with Created false, so sixteen ids
  // collapse into a single value.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(Count("project_skelt_project_bindings"), 1);
}

// Here each caller has its own request id, req-0 to req-15, so the request index sees no conflict
// and the share slot index alone decides which insert wins.
TEST_F(SkeltBindingsTest, ShareSlotRaceWithDifferentRequestsLeavesOneLiveShare) {
  constexpr int kCallers = 16;
  std::latch start(kCallers);
  std::atomic<int> created{0};
  std::vector<int64_t> ids(kCallers, -1);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ProjectSkeltProjectBindingPO row = Request("ws-1", "p-slot", "req-" + std::to_string(i));
      start.arrive_and_wait();
      Result<ReserveProjectSkeltBindingResult> r = ReserveProjectSkeltBinding(store_, ctx_, &row);
      if (!r) {
        errors[i] = r.error().Text();
        return;
      }
      if (r->Created) ++created;
      ids[i] = r->Binding.ID;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 1u);
  // Equal ids do not rule out a second live row that no caller was told about, so the stored
  // pending and active rows are counted as well.
  Result<int64_t> live =
      db_.Model<ProjectSkeltProjectBindingPO>()
          .Where("zelnor_project_id = ? AND state IN (?, ?)", "p-slot", "pending", "active")
          .Count(ctx_);
  EXPECT_EQ(live, Result<int64_t>(1));
}

// Takes a binding from pending to active, then tries each way an activation can be repeated,
// conflict with another row, or miss its target.
TEST_F(SkeltBindingsTest, ActivationMovesPendingToActiveOnce) {
  const int64_t id = Reserve(Request("ws-1", "p1", "r1")).Binding.ID;
  // Without this step the reservation and the activation would share one time, and the check of
  // UpdatedAt below would prove nothing.
  clock_.Advance(std::chrono::minutes(1));
  // The padding is removed before the id is stored; otherwise "s-1" and "  s-1 " would count as
  // two Skelt projects in the unique index.
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, id, "  s-1 "));
  ProjectSkeltProjectBindingPO row = Row(id);
  EXPECT_EQ(row.State, "active");
  EXPECT_EQ(row.SkeltProjectID, "s-1");
  EXPECT_EQ(row.UpdatedAt, clock_.StoredNow());

  // A replay succeeds; another Skelt project does not.
  ZELNOR_EXPECT_OK(ActivateProjectSkeltBinding(store_, ctx_, id, "s-1"));
  EXPECT_EQ(ActivateProjectSkeltBinding(store_, ctx_, id, "s-2").error().Text(),
            "Skelt project binding is not pending");

  // A Skelt project bound elsewhere fails on the unique index.
  const int64_t second = Reserve(Request("ws-1", "p2", "r1")).Binding.ID;
  Status dup = ActivateProjectSkeltBinding(store_, ctx_, second, "s-1");
  ASSERT_FALSE(dup.ok());
  // The database's unique violation has to stay recognisable in the returned error, so that
  // callers can tell an id already taken from other failures.
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();

  // Deleted or missing bindings are not found; bad arguments send nothing.
  ZELNOR_ASSERT_OK(SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p1", "s-1"));
  // After the soft delete even the matching Skelt project id is no replay any more: the deleted
  // row is treated like id 9999, which was never stored.
  EXPECT_TRUE(
      ActivateProjectSkeltBinding(store_, ctx_, id, "s-1").error().Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(
      ActivateProjectSkeltBinding(store_, ctx_, 9999, "s-9").error().Is(orm::ErrRecordNotFound));
  statements_.Clear();
  // The last pair uses a real row id, so its refusal comes from the blank Skelt project id and not
  // from a failed lookup.
  for (auto [bad_id, skelt] : {std::pair<int64_t, const char*>{0, "s"}, {-1, "s"}, {id, " "}}) {
    EXPECT_EQ(ActivateProjectSkeltBinding(store_, ctx_, bad_id, skelt).error().Text(),
              "binding id and Skelt project id are required");
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Covers the three outcomes of a soft delete: no binding in the result, a binding deleted by this
// call, and a binding that was deleted before.
TEST_F(SkeltBindingsTest, SoftDeleteChecksTheWorkspaceAndRecognisesItsOwnEffect) {
  const int64_t id = Reserve(Request("ws-1", "p1", "r1")).Binding.ID;
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, id, "s-1"));

  // A binding of another workspace gives a successful result with no binding, exactly as a missing
  // one does below, so the caller does not learn that it exists. The row must stay untouched.
  Result<SoftDeleteProjectSkeltBindingResult> foreign =
      SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-2", "p1", "s-1");
  ZELNOR_ASSERT_OK(foreign);
  EXPECT_FALSE(foreign->Binding.has_value());
  EXPECT_FALSE(Row(id).DeletedAt.has_value());

  Result<SoftDeleteProjectSkeltBindingResult> missing =
      SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p1", "s-other");
  ZELNOR_ASSERT_OK(missing);
  EXPECT_FALSE(missing->Binding.has_value());

  // Moves the clock away from the time of creation, so that DeletedAt can be tied to this one
  // call.
  clock_.Advance(std::chrono::minutes(5));
  Result<SoftDeleteProjectSkeltBindingResult> first =
      SoftDeleteProjectSkeltBinding(store_, ctx_, " ws-1 ", "p1", "s-1");
  ZELNOR_ASSERT_OK(first);
  ASSERT_TRUE(first->Binding.has_value());
  EXPECT_FALSE(first->AlreadyDeleted);
  EXPECT_EQ(first->Binding->DeletedAt, std::optional<Time>(clock_.StoredNow()));
  EXPECT_EQ(Row(id).DeletedAt, std::optional<Time>(clock_.StoredNow()));
  // Deletion sets deleted_at and leaves the state alone. A query for live bindings must therefore
  // test both columns, as the index predicates do.
  EXPECT_EQ(Row(id).State, "active");

  Result<SoftDeleteProjectSkeltBindingResult> second =
      SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p1", "s-1");
  ZELNOR_ASSERT_OK(second);
  ASSERT_TRUE(second->Binding.has_value());
  // The second call finds the deleted row by the same ids and reports the earlier deletion, so a
  // retry is not an error.
  EXPECT_TRUE(second->AlreadyDeleted);
  EXPECT_EQ(second->Binding->ID, id);

  // A binding with only a legacy workspace id is checked through the mapping.
  ProjectSkeltProjectBindingPO legacy = Request("", "p-old", "r-old");
  // A reservation clears WorkspaceID, so such a row can only be made by storing it directly. Its
  // public id is empty, and "legacy-1" has to be mapped to "ws-legacy" before the comparison
  // succeeds.
  legacy.WorkspaceID = "legacy-1";
  legacy.SkeltProjectID = "s-old";
  legacy.State = "active";
  legacy = Store(legacy);
  Result<SoftDeleteProjectSkeltBindingResult> mapped =
      SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-legacy", "p-old", "s-old");
  ZELNOR_ASSERT_OK(mapped);
  ASSERT_TRUE(mapped->Binding.has_value());
  EXPECT_FALSE(mapped->AlreadyDeleted);

  // Each tuple leaves out one of the three ids; " " counts as missing, like the empty string.
  for (auto [w, p, s] : {std::tuple{"", "p", "s"}, {"w", " ", "s"}, {"w", "p", ""}}) {
    EXPECT_EQ(SoftDeleteProjectSkeltBinding(store_, ctx_, w, p, s).error().Text(),
              "workspace, Zelnor project and Skelt project ids are required");
  }
}

// Racing activations and soft deletes of one binding: every activation succeeds, exactly one
// soft delete changes the row and the others see it deleted.
TEST_F(SkeltBindingsTest, ConcurrentActivationsAndSoftDeletesRecogniseEachOther) {
  // The binding is still pending when the first round starts, so one of the activations has to
  // make the real change.
  const int64_t id = Reserve(Request("ws-1", "p1", "r1")).Binding.ID;
  constexpr int kCallers = 16;
  std::vector<std::string> errors(kCallers);
  std::atomic<int> deleted_first{0};
  // Runs the call on sixteen threads with a new latch each time, since a latch cannot be reset.
  // Joining before the return keeps the latch and the call alive while the threads use them, and
  // ends the activations before the first soft delete starts.
  auto race = [&](const std::function<void(int)>& call) {
    std::latch start(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        call(i);
      });
    }
    for (std::thread& t : threads) t.join();
  };
  // All callers give the same Skelt project id, so the ones that come late count as replays and
  // succeed; with different ids they would be refused.
  race([&](int i) {
    Status st = ActivateProjectSkeltBinding(store_, ctx_, id, "s-1");
    if (!st) errors[i] = st.error().Text();
  });
  race([&](int i) {
    Result<SoftDeleteProjectSkeltBindingResult> r =
        SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p1", "s-1");
    if (!r) {
      errors[i] = r.error().Text();
    } else if (!r->Binding.has_value()) {
      // A successful result without a binding would otherwise pass unnoticed, as it is neither an
      // error nor a counted deletion.
      errors[i] = "no binding";
    } else if (!r->AlreadyDeleted) {
      ++deleted_first;
    }
  });
  // The texts are not cleared between the rounds, so this one loop also reports failed
  // activations.
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(deleted_first.load(), 1);
  EXPECT_TRUE(Row(id).DeletedAt.has_value());
}

// Puts one row in each condition and passes all four ids in one call, which must change the
// pending and the active row and skip the other two without failing.
TEST_F(SkeltBindingsTest, MarkUnavailableLeavesUnavailableAndDeletedRowsAlone) {
  // The four shares belong to four projects, because one project can hold just one live share.
  const int64_t pending = Reserve(Request("ws-1", "p1", "r1")).Binding.ID;
  const int64_t active = Reserve(Request("ws-1", "p2", "r1")).Binding.ID;
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, active, "s-2"));
  const int64_t deleted = Reserve(Request("ws-1", "p3", "r1")).Binding.ID;
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, deleted, "s-3"));
  ZELNOR_ASSERT_OK(SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p3", "s-3"));
  const int64_t unavailable = Reserve(Request("ws-1", "p4", "r1")).Binding.ID;
  ZELNOR_ASSERT_OK(MarkProjectSkeltBindingsUnavailable(store_, ctx_, {unavailable}));
  // Both times are read before the clock moves, so a row written by the next call would show a
  // different value.
  const Time unavailable_at = Row(unavailable).UpdatedAt;
  const Time deleted_at = Row(deleted).UpdatedAt;

  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(
      MarkProjectSkeltBindingsUnavailable(store_, ctx_, {pending, active, deleted, unavailable}));
  EXPECT_EQ(Row(pending).State, "unavailable");
  EXPECT_EQ(Row(active).State, "unavailable");
  EXPECT_EQ(Row(active).UpdatedAt, clock_.StoredNow());
  // The deleted row keeps the state it had when it was deleted, and its time shows that it was not
  // written at all.
  EXPECT_EQ(Row(deleted).State, "active");
  EXPECT_EQ(Row(deleted).UpdatedAt, deleted_at);
  // An already unavailable row is not stamped again, so UpdatedAt keeps telling when it became
  // unavailable.
  EXPECT_EQ(Row(unavailable).UpdatedAt, unavailable_at);

  statements_.Clear();
  // An empty list is a success and needs no statement.
  ZELNOR_EXPECT_OK(MarkProjectSkeltBindingsUnavailable(store_, ctx_, {}));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Builds three bindings of one project, a deleted share, its active successor and a pending
// mirror, and then checks which of them each read returns.
TEST_F(SkeltBindingsTest, ReadsSeeDeletedRowsOnlyWhereTheySay) {
  const int64_t old_share = Reserve(Request("ws-1", "p1", "r1")).Binding.ID;
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, old_share, "s-1"));
  ZELNOR_ASSERT_OK(SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p1", "s-1"));
  // The slot is free again after the deletion, so this is a new row with its own id and not the
  // old share.
  const int64_t share = Reserve(Request("ws-1", "p1", "r2")).Binding.ID;
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, share, "s-2"));
  const int64_t mirror = Reserve(Request("ws-1", "p1", "r3", "mirror")).Binding.ID;

  using Read = std::function<Result<std::optional<ProjectSkeltProjectBindingPO>>()>;
  // The read is kept as a function, so it runs in the loop below and its failure is reported under
  // the name of the case.
  struct Case {
    const char* name;
    Read read;
    int64_t want;  // 0: none
  };
  // The lookups by Skelt project id and by request including deleted return the deleted share; the
  // other reads pass over it. The latest read also returns a pending row, as the mirror shows,
  // while the active reads leave that same row out.
  const std::vector<Case> cases = {
      {"by Skelt id, deleted",
       [&] { return GetProjectSkeltBindingBySkeltProjectID(store_, ctx_, " s-1 "); }, old_share},
      {"by Skelt id", [&] { return GetProjectSkeltBindingBySkeltProjectID(store_, ctx_, "s-2"); },
       share},
      {"by request, deleted left out",
       [&] { return GetProjectSkeltBindingByRequest(store_, ctx_, "p1", "share_project", "r1"); },
       0},
      {"by request",
       [&] { return GetProjectSkeltBindingByRequest(store_, ctx_, "p1", "share_project", "r2"); },
       share},
      {"by request incl. deleted",
       [&] {
         return GetProjectSkeltBindingByRequestIncludingDeleted(store_, ctx_, "p1", "share_project",
                                                                "r1");
       },
       old_share},
      {"current share", [&] { return GetCurrentShareProjectBinding(store_, ctx_, "p1"); }, share},
      {"current share, none", [&] { return GetCurrentShareProjectBinding(store_, ctx_, "p9"); }, 0},
      {"latest share",
       [&] { return GetLatestProjectSkeltBinding(store_, ctx_, "p1", "share_project"); }, share},
      {"latest mirror", [&] { return GetLatestProjectSkeltBinding(store_, ctx_, "p1", "mirror"); },
       mirror},
      {"active, any Skelt id",
       [&] { return GetActiveProjectSkeltBinding(store_, ctx_, "p1", "share_project", " "); },
       share},
      {"active, of the Skelt id",
       [&] { return GetActiveProjectSkeltBinding(store_, ctx_, "p1", "share_project", " s-2 "); },
       share},
      {"active, deleted Skelt id",
       [&] { return GetActiveProjectSkeltBinding(store_, ctx_, "p1", "share_project", "s-1"); }, 0},
      {"active, pending left out",
       [&] { return GetActiveProjectSkeltBinding(store_, ctx_, "p1", "mirror", ""); }, 0},
      {"by ids",
       [&] { return GetActiveProjectSkeltBindingByIDs(store_, ctx_, "ws-1", "p1", "s-2"); }, share},
      {"by ids, other workspace",
       [&] { return GetActiveProjectSkeltBindingByIDs(store_, ctx_, "ws-2", "p1", "s-2"); }, 0},
      {"by ids, deleted",
       [&] { return GetActiveProjectSkeltBindingByIDs(store_, ctx_, "ws-1", "p1", "s-1"); }, 0},
  };
  for (const Case& c : cases) {
    Result<std::optional<ProjectSkeltProjectBindingPO>> got = c.read();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    // A miss is a successful result that holds no binding. It is mapped to 0, which cannot be
    // confused with a row because generated ids are positive.
    EXPECT_EQ(got->has_value() ? (*got)->ID : 0, c.want) << c.name;
  }
  // A workspace check that cannot resolve is an error, not a miss.
  ProjectSkeltProjectBindingPO unmapped = Request("", "p-x", "r", "mirror");
  // Project, Skelt project id and state all match the read below, so the one thing that can fail
  // is the mapping of this legacy id.
  unmapped.WorkspaceID = "legacy-unknown";
  unmapped.SkeltProjectID = "s-x";
  unmapped.State = "active";
  Store(unmapped);
  EXPECT_TRUE(GetActiveProjectSkeltBindingByIDs(store_, ctx_, "ws-1", "p-x", "s-x")
                  .error()
                  .Is(workspaceownership::ErrMappingNotFound));
}

// Checks the comparison of a binding with a public workspace id, and then the list and count that
// rely on public and legacy ids together.
TEST_F(SkeltBindingsTest, WorkspaceCheckListAndCount) {
  ProjectSkeltProjectBindingPO legacy = Request("", "p-legacy", "r", "mirror");
  legacy.WorkspaceID = "legacy-1";
  legacy.SkeltProjectID = "s-legacy";
  legacy.State = "active";
  // The list is ordered by creation time, newest first, so a time one hour back puts this row at
  // its end.
  legacy.CreatedAt = clock_.Now().Add(-std::chrono::hours(1));
  legacy = Store(legacy);

  struct CheckCase {
    const char* name;
    ProjectSkeltProjectBindingPO binding;
    std::string public_id;
    Error want;  // nil: Ok
  };
  // A binding without any workspace id belongs to no workspace, so even an empty public id must
  // not match it.
  ProjectSkeltProjectBindingPO personal;
  // In the last case both sides hold the same id "-bad", which shows that the public id must be
  // well formed and not merely equal.
  const std::vector<CheckCase> checks = {
      {"public id", Request("ws-1", "p", "r"), "ws-1", Error()},
      {"other public id", Request("ws-1", "p", "r"), "ws-2",
       ErrProjectSkeltBindingWorkspaceMismatch},
      {"legacy mapped", legacy, "ws-legacy", Error()},
      {"no workspace, empty id", personal, "", ErrProjectSkeltBindingWorkspaceMismatch},
      {"invalid public id", Request("-bad", "p", "r"), "-bad", ErrWorkspaceSelectionInvalid},
  };
  for (const CheckCase& c : checks) {
    Status st = CheckProjectSkeltBindingWorkspace(store_, ctx_, c.binding, c.public_id);
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    } else {
      // The status is tested first, so a call that wrongly succeeds fails the check without its
      // error being compared.
      EXPECT_TRUE(!st.ok() && st.error().Is(c.want)) << c.name;
    }
  }

  // Three active public bindings, newest first, then the legacy one; pending and other
  // workspaces left out.
  std::vector<int64_t> active;
  for (int i = 0; i < 3; ++i) {
    // Gives each binding its own creation time, so the expected order does not depend on ids as a
    // tie-break.
    clock_.Advance(std::chrono::minutes(1));
    const int64_t id = Reserve(Request("ws-legacy", "p" + std::to_string(i), "r")).Binding.ID;
    ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, id, "s" + std::to_string(i)));
    // Inserting at the front builds the list newest first: after the loop it holds the bindings of
    // p2, p1 and p0.
    active.insert(active.begin(), id);
  }
  active.push_back(legacy.ID);
  // These two rows would each appear if the filter were incomplete: one has the right workspace
  // but is pending, the other is active in another workspace.
  Reserve(Request("ws-legacy", "p-pending", "r"));
  const int64_t elsewhere = Reserve(Request("ws-1", "p-else", "r")).Binding.ID;
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, elsewhere, "s-else"));

  struct PageCase {
    int offset;
    int size;
    std::vector<int64_t> want;
  };
  // The full list is p2, p1, p0, legacy. Size -1 means no limit and a negative offset counts as 0,
  // so {-3, 2} gives p2 and p1. {3, 10} gives the one row that is left, size 0 gives nothing, and
  // an offset of 9 past the end is an empty page and not an error.
  const std::vector<PageCase> pages = {
      {0, -1, active},
      {-3, 2, {active[0], active[1]}},
      {1, 2, {active[1], active[2]}},
      {3, 10, {active[3]}},
      {0, 0, {}},
      {9, -1, {}},
  };
  for (const PageCase& p : pages) {
    Result<std::vector<ProjectSkeltProjectBindingPO>> got =
        ListActiveProjectSkeltBindingsByWorkspace(store_, ctx_, "ws-legacy", p.offset, p.size);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<int64_t> ids;
    for (const ProjectSkeltProjectBindingPO& b : *got) ids.push_back(b.ID);
    EXPECT_EQ(ids, p.want) << p.offset << "/" << p.size;
  }
  // The three bindings with the public id and the legacy one make 4, which is also the length of
  // the unlimited list; the pending row is not counted.
  EXPECT_EQ(CountActiveProjectSkeltBindingsByWorkspace(store_, ctx_, "ws-legacy"),
            Result<int64_t>(4));
  EXPECT_EQ(CountActiveProjectSkeltBindingsByWorkspace(store_, ctx_, "ws-1"), Result<int64_t>(1));
  // An empty workspace id is an error here, before anything is sent, and not an empty page or a
  // count of zero.
  statements_.Clear();
  EXPECT_TRUE(ListActiveProjectSkeltBindingsByWorkspace(store_, ctx_, "", 0, -1)
                  .error()
                  .Is(ErrWorkspaceSelectionInvalid));
  EXPECT_TRUE(CountActiveProjectSkeltBindingsByWorkspace(store_, ctx_, "")
                  .error()
                  .Is(ErrWorkspaceSelectionInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// A blank id names no binding: a pending binding (no Skelt project yet) of another workspace is
// never returned, nothing changes and no statement is sent. A blank Skelt project id given to
// GetActiveProjectSkeltBinding keeps its meaning (any Skelt project).
TEST_F(SkeltBindingsTest, BlankIdsNameNoBinding) {
  // This row has an empty Skelt project id, so a lookup that compared the column with a blank id
  // would find it, although it belongs to ws-2.
  const int64_t pending = Reserve(Request("ws-2", "p-other", "req-other")).Binding.ID;
  const int64_t active = Reserve(Request("ws-1", "p1", "req-1")).Binding.ID;
  ZELNOR_ASSERT_OK(ActivateProjectSkeltBinding(store_, ctx_, active, "s-1"));
  using Found = Result<std::optional<ProjectSkeltProjectBindingPO>>;
  // The second value becomes empty only by trimming, so it shows that blanks are recognised after
  // that step.
  for (const std::string blank : {"", "   "}) {
    SCOPED_TRACE("[" + blank + "]");
    statements_.Clear();
    // Building the list already runs the calls, after the log was cleared, so the count below
    // covers them and the three writes that follow.
    const std::vector<std::pair<std::string, Found>> reads = {
        {"by Skelt project", GetProjectSkeltBindingBySkeltProjectID(store_, ctx_, blank)},
        {"by request, project",
         GetProjectSkeltBindingByRequest(store_, ctx_, blank, kShare, "req-1")},
        {"by request, relation",
         GetProjectSkeltBindingByRequest(store_, ctx_, "p1", blank, "req-1")},
        {"by request, request", GetProjectSkeltBindingByRequest(store_, ctx_, "p1", kShare, blank)},
        {"by request with deleted",
         GetProjectSkeltBindingByRequestIncludingDeleted(store_, ctx_, blank, kShare, blank)},
        {"current share", GetCurrentShareProjectBinding(store_, ctx_, blank)},
        {"latest, project", GetLatestProjectSkeltBinding(store_, ctx_, blank, kShare)},
        {"latest, relation", GetLatestProjectSkeltBinding(store_, ctx_, "p1", blank)},
        {"active, project", GetActiveProjectSkeltBinding(store_, ctx_, blank, kShare, "s-1")},
        {"active, relation", GetActiveProjectSkeltBinding(store_, ctx_, "p1", blank, "s-1")},
        {"active by ids, project",
         GetActiveProjectSkeltBindingByIDs(store_, ctx_, "ws-1", blank, "s-1")},
        {"active by ids, Skelt",
         GetActiveProjectSkeltBindingByIDs(store_, ctx_, "ws-1", "p1", blank)},
    };
    for (const auto& [name, found] : reads) {
      // For a read, a blank id is an ordinary miss; the writes below report it as an error.
      ASSERT_TRUE(found) << name << ": " << found.error().Text();
      EXPECT_FALSE(found->has_value()) << name;
    }
    EXPECT_FALSE(ActivateProjectSkeltBinding(store_, ctx_, pending, blank).ok());
    EXPECT_FALSE(SoftDeleteProjectSkeltBinding(store_, ctx_, blank, "p-other", "s-1").has_value());
    EXPECT_FALSE(SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p1", blank).has_value());
    EXPECT_EQ(statements_.Sent(), 0u) << ::testing::PrintToString(statements_.Sql());
  }
  // The blank ids above were combined with ids of these two rows, so both are checked for a
  // change.
  EXPECT_EQ(Row(pending).State, "pending");
  EXPECT_FALSE(Row(active).DeletedAt.has_value());
  // The meaning a blank Skelt project id has here: any Skelt project of the active binding.
  Found any = GetActiveProjectSkeltBinding(store_, ctx_, "p1", kShare, "  ");
  ASSERT_TRUE(any && any->has_value());
  EXPECT_EQ((*any)->ID, active);
}

// The project and its binding must be stored together: each refused or failed call leaves the
// counts as they were after the first success.
TEST_F(SkeltBindingsTest, CreateWithBindingWritesBothOrNothing) {
  // Makes a project and a binding that agree in project, workspace and state, so each case below
  // can break one thing at a time.
  auto pair = [](std::string project_id) {
    ProjectPO project;
    project.ProjectID = project_id;
    project.OstrandeWorkspaceID = "ws-1";
    ProjectSkeltProjectBindingPO binding = Request("ws-1", project_id, "req");
    binding.State = "active";
    binding.SkeltProjectID = "s-" + project_id;
    binding.WorkspaceID = "legacy-ignored";
    return std::pair{project, binding};
  };

  auto [project, binding] = pair("p1");
  Status st = CreateProjectWithSkeltBinding(store_, ctx_, &project, &binding);
  ZELNOR_ASSERT_OK(st);
  EXPECT_GT(binding.ID, 0);
  // The legacy workspace id given by the caller is dropped before the insert, as in a reservation.
  EXPECT_EQ(Row(binding.ID).WorkspaceID, "");
  EXPECT_EQ(Count("projects"), 1);

  struct Case {
    const char* name;
    std::function<void(ProjectPO&, ProjectSkeltProjectBindingPO&)> change;
    std::string text;
  };
  const std::string invalid = "invalid source Skelt project binding";
  // An empty text marks the cases that fail in the database: there the kind of error is checked,
  // since its wording is not set by this code. The others must fail with a fixed text.
  const std::vector<Case> cases = {
      {"pending binding", [](auto&, auto& b) { b.State = "pending"; }, invalid},
      {"other relation", [](auto&, auto& b) { b.RelationType = "mirror"; }, invalid},
      {"other project", [](auto&, auto& b) { b.ZelnorProjectID = "p9"; }, invalid},
      {"other workspace", [](auto&, auto& b) { b.OstrandeWorkspaceID = "ws-2"; }, invalid},
      {"no Skelt id", [](auto&, auto& b) { b.SkeltProjectID = " "; }, invalid},
      {"no request id", [](auto&, auto& b) { b.ClientRequestID = ""; }, invalid},
      {"personal project",
       [](auto& p, auto& b) { p.OstrandeWorkspaceID = b.OstrandeWorkspaceID = ""; }, invalid},
      {"invalid workspace",
       [](auto& p, auto& b) { p.OstrandeWorkspaceID = b.OstrandeWorkspaceID = "-ws"; },
       ErrWorkspaceSelectionInvalid.Text()},
      // The binding's insert fails on the Skelt project index: the project is rolled back.
      {"Skelt project taken", [](auto&, auto& b) { b.SkeltProjectID = "s-p1"; }, ""},
      // Padded, it is the same Skelt project: bound once.
      {"Skelt project taken, padded", [](auto&, auto& b) { b.SkeltProjectID = " s-p1\t"; }, ""},
  };
  for (const Case& c : cases) {
    // A new pair for each case keeps one change from leaking into the next. Its own Skelt project
    // id is "s-p2", so only the two cases that set "s-p1" collide with the first binding.
    auto [p, b] = pair("p2");
    c.change(p, b);
    Status failed = CreateProjectWithSkeltBinding(store_, ctx_, &p, &b);
    ASSERT_FALSE(failed.ok()) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(failed.error().Text(), c.text) << c.name;
    } else {
      EXPECT_TRUE(IsUniqueConstraintViolation(failed.error())) << failed.error().Text();
    }
    // The one project and one binding are those of p1. In the last two cases this count shows that
    // the insert of p2 was undone.
    EXPECT_EQ(Count("projects"), 1) << c.name;
    EXPECT_EQ(Count("project_skelt_project_bindings"), 1) << c.name;
  }
  ProjectPO p;
  EXPECT_EQ(CreateProjectWithSkeltBinding(store_, ctx_, &p, nullptr).error().Text(),
            "project and Skelt project binding are required");

  // A padded Skelt project id is stored trimmed: found and deleted like any other.
  auto [padded_project, padded] = pair("p3");
  // If the padding were stored, the lookup and the soft delete below would not find the row,
  // because both use the plain "s-p3".
  padded.SkeltProjectID = "  s-p3 ";
  ZELNOR_ASSERT_OK(CreateProjectWithSkeltBinding(store_, ctx_, &padded_project, &padded));
  EXPECT_EQ(Row(padded.ID).SkeltProjectID, "s-p3");
  Result<std::optional<ProjectSkeltProjectBindingPO>> found =
      GetProjectSkeltBindingBySkeltProjectID(store_, ctx_, "s-p3");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->ID, padded.ID);
  Result<SoftDeleteProjectSkeltBindingResult> deleted =
      SoftDeleteProjectSkeltBinding(store_, ctx_, "ws-1", "p3", "s-p3");
  ASSERT_TRUE(deleted && deleted->Binding.has_value());
  EXPECT_FALSE(deleted->AlreadyDeleted);
}

// With the account-deletion guard on, the project and its binding are written inside the guard of
// the project's owner and workspace: a fenced one writes nothing. Guard off, nothing is checked.
TEST_F(SkeltBindingsTest, CreateWithBindingRunsInsideTheAccountDeletionGuard) {
  // The fence table is created here and not in the fixture, because the other tests leave the
  // guard off.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<AccountDeletionFencePO>(ctx_));
  // A second Database over the same session carries the guard, so store_ stays unguarded and both
  // write to the same tables.
  Database guarded(db_, false);
  ZELNOR_ASSERT_OK(guarded.EnableAccountDeletionGuards(ctx_));
  // Fences user 66 and the workspace ws-fenced, which are the only values the guarded calls below
  // should be refused for.
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded, ctx_, "op-1", std::vector<int64_t>{66}, {},
                                                {}, std::vector<std::string>{"ws-fenced"}));
  // Builds a pair that is valid in itself, so a refusal can come only from the guard. The owner is
  // taken from the project's UserID.
  auto attempt = [&](const Database& db, std::string id, int64_t user, std::string workspace) {
    ProjectPO project;
    project.ProjectID = id;
    project.UserID = user;
    project.OstrandeWorkspaceID = workspace;
    ProjectSkeltProjectBindingPO binding = Request(workspace, id, "req");
    binding.State = "active";
    binding.SkeltProjectID = "s-" + id;
    return CreateProjectWithSkeltBinding(db, ctx_, &project, &binding);
  };

  struct Case {
    const char* name;
    int64_t user;
    std::string workspace;
  };
  for (const Case& c :
       {Case{"fenced workspace", 1, "ws-fenced"}, Case{"fenced user", 66, "ws-1"}}) {
    Status st = attempt(guarded, "p-fenced", c.user, c.workspace);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(ErrAccountDeleting)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(Count("projects"), 0) << c.name;
    EXPECT_EQ(Count("project_skelt_project_bindings"), 0) << c.name;
  }

  statements_.Clear();
  Status admitted = attempt(guarded, "p-1", 1, "ws-1");
  ZELNOR_ASSERT_OK(admitted);
  // The fence locks come first, then the check, then the inserts in a savepoint.
  std::vector<std::string> sql = statements_.Sql();
  // Must hold before the elements are read by index.
  ASSERT_GE(sql.size(), 4u);
  EXPECT_EQ(sql[0], "BEGIN");
  // The lock is shared, so creations do not block each other, and it belongs to the transaction,
  // so it is held until the COMMIT. Taking it before the check keeps the answer valid while the
  // inserts run.
  EXPECT_NE(sql[1].find("pg_advisory_xact_lock_shared"), std::string::npos) << sql[1];
  // This proves that a savepoint was used, not where it stands among the other statements.
  EXPECT_NE(std::find_if(sql.begin(), sql.end(),
                         [](const std::string& s) { return s.starts_with("SAVEPOINT"); }),
            sql.end());
  EXPECT_EQ(sql.back(), "COMMIT");

  // Guard off: as before, no check.
  Status unguarded = attempt(store_, "p-2", 66, "ws-fenced");
  ZELNOR_ASSERT_OK(unguarded);
  // The two projects are p-1 from the guarded call and p-2 from this one; the two fenced attempts
  // added nothing.
  EXPECT_EQ(Count("projects"), 2);
  EXPECT_EQ(Count("project_skelt_project_bindings"), 2);
}

// Calls each operation with a cancelled and with an expired context and expects the matching error
// with no statement sent.
TEST_F(SkeltBindingsTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline is already one millisecond in the past, so no waiting is needed.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // The operations return different result types; this reduces them to an Error, which is nil on
  // success.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  struct Operation {
    const char* name;
    std::function<Error(const Context&)> call;
    // Reads the workspace's legacy ids first, whose lookup reports any failed statement as
    // ErrMappingUnavailable.
    bool mapping = false;
  };
  // The arguments are all well formed, so an error cannot come from the argument checks that run
  // before the context matters. The rows they name need not exist, as nothing is read.
  const std::vector<Operation> ops = {
      {"Reserve",
       [&](const Context& c) {
         ProjectSkeltProjectBindingPO row = Request("ws-1", "p1", "r1");
         return err(ReserveProjectSkeltBinding(store_, c, &row));
       }},
      {"Activate",
       [&](const Context& c) { return err(ActivateProjectSkeltBinding(store_, c, 1, "s")); }},
      {"SoftDelete",
       [&](const Context& c) {
         return err(SoftDeleteProjectSkeltBinding(store_, c, "ws-1", "p", "s"));
       }},
      {"MarkUnavailable",
       [&](const Context& c) { return err(MarkProjectSkeltBindingsUnavailable(store_, c, {1})); }},
      {"CreateWithBinding",
       [&](const Context& c) {
         ProjectPO project;
         project.ProjectID = "p1";
         project.OstrandeWorkspaceID = "ws-1";
         ProjectSkeltProjectBindingPO binding = Request("ws-1", "p1", "r1");
         binding.State = "active";
         binding.SkeltProjectID = "s-1";
         return err(CreateProjectWithSkeltBinding(store_, c, &project, &binding));
       }},
      {"BySkeltID",
       [&](const Context& c) {
         return err(GetProjectSkeltBindingBySkeltProjectID(store_, c, "s"));
       }},
      {"ByRequest",
       [&](const Context& c) {
         return err(GetProjectSkeltBindingByRequest(store_, c, "p", "r", "q"));
       }},
      {"ByRequestIncludingDeleted",
       [&](const Context& c) {
         return err(GetProjectSkeltBindingByRequestIncludingDeleted(store_, c, "p", "r", "q"));
       }},
      {"CurrentShare",
       [&](const Context& c) { return err(GetCurrentShareProjectBinding(store_, c, "p")); }},
      {"Latest",
       [&](const Context& c) { return err(GetLatestProjectSkeltBinding(store_, c, "p", "r")); }},
      {"Active",
       [&](const Context& c) {
         return err(GetActiveProjectSkeltBinding(store_, c, "p", "r", ""));
       }},
      {"ActiveByIDs",
       [&](const Context& c) {
         return err(GetActiveProjectSkeltBindingByIDs(store_, c, "ws-1", "p", "s"));
       }},
      {"List",
       [&](const Context& c) {
         return err(ListActiveProjectSkeltBindingsByWorkspace(store_, c, "ws-1", 0, -1));
       },
       true},
      {"Count",
       [&](const Context& c) {
         return err(CountActiveProjectSkeltBindingsByWorkspace(store_, c, "ws-1"));
       },
       true},
  };
  for (const Operation& op : ops) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      // Cleared for each pair of operation and context, so a stray statement is blamed on the
      // right one.
      statements_.Clear();
      Error e = op.call(c);
      EXPECT_TRUE(e.Is(op.mapping ? workspaceownership::ErrMappingUnavailable : want))
          << (e.IsNil() ? "no error" : e.Text());
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  // Counts with the context that is still alive, to confirm that no reservation or creation got
  // through.
  EXPECT_EQ(Count("project_skelt_project_bindings"), 0);
}

// A creation with its binding, and a reservation, activation and soft delete that write one row
// and read it: a fault at any statement, or a backend ended before it, leaves the projects and
// bindings as they were.
TEST_F(SkeltBindingsTest, AtomicitySweep) {
  const std::vector<std::string> tables = {"projects", "project_skelt_project_bindings"};
  // Stores the pending row as a set-up and passes on just the outcome, since the sweep expects a
  // Status.
  auto reserved = [&](const Context& ctx) {
    ProjectSkeltProjectBindingPO row = Request("ws-1", "p1", "req");
    return testsupport::SweepStatus(ReserveProjectSkeltBinding(store_, ctx, &row));
  };
  auto active = [&](const Context& ctx) -> Status {
    if (Status st = reserved(ctx); !st) return Fail(st.error());
    // The id is written out as 1, here and in the runs below, so the reservation must have
    // received the first id of an empty table.
    return ActivateProjectSkeltBinding(store_, ctx, 1, "s-1");
  };
  // Each run builds its Database over the session that the sweep hands in, whereas the set-ups use
  // the fixture's own.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateProjectWithSkeltBinding",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            ProjectPO project;
            project.ProjectID = "p1";
            project.OstrandeWorkspaceID = "ws-1";
            ProjectSkeltProjectBindingPO binding = Request("ws-1", "p1", "req");
            binding.State = "active";
            binding.SkeltProjectID = "s-p1";
            return CreateProjectWithSkeltBinding(Database(s, false), ctx, &project, &binding);
          },
      },
      {
          .operation = "ReserveProjectSkeltBinding",
          .tables = tables,
          .setup = reserved,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The set-up has stored this same request, so the run takes the path that finds the
            // existing row.
            ProjectSkeltProjectBindingPO row = Request("ws-1", "p1", "req");
            return testsupport::SweepStatus(
                ReserveProjectSkeltBinding(Database(s, false), ctx, &row));
          },
      },
      {
          .operation = "ActivateProjectSkeltBinding",
          .tables = tables,
          .setup = active,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The set-up has already activated the row with "s-1", so this run is a replay of the
            // activation.
            return ActivateProjectSkeltBinding(Database(s, false), ctx, 1, "s-1");
          },
      },
      {
          .operation = "SoftDeleteProjectSkeltBinding",
          .tables = tables,
          .setup = active,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The row is active and not yet deleted, so this run makes a real change. The time it
            // writes can differ between attempts, which is why deleted_at is named as volatile.
            return testsupport::SweepStatus(
                SoftDeleteProjectSkeltBinding(Database(s, false), ctx, "ws-1", "p1", "s-1"));
          },
          .volatile_columns = {"deleted_at"},
      },
      {
          // The set-up over tables whose indexes are gone: a fault leaves some of them made, and
          // the retry makes the rest.
          .operation = "EnsureSkeltGalleryIntegrationSchema",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // IF EXISTS lets the set-up run again when an earlier attempt left only some of the
            // indexes in place.
            return testsupport::SweepStatus(db_.Exec(
                ctx,
                "DROP INDEX IF EXISTS uk_skelt_binding_project_id, uk_skelt_binding_share_slot, "
                "uk_skelt_binding_request, idx_skelt_binding_workspace_list, "
                "idx_skelt_binding_public_workspace_list, idx_skelt_binding_project_lookup"));
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            Database db(s, false);
            return EnsureSkeltGalleryIntegrationSchema(&db);
          },
          .check = [&](const Context& ctx) -> Status {
            std::vector<int64_t> n;
            // The pattern matches the uk_ and idx_ names of the set-up. The table's own name
            // contains skelt_project_bindings, which does not match, so an index named after the
            // table is not counted.
            ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &n,
                                            "SELECT count(*) FROM pg_indexes WHERE tablename = "
                                            "'project_skelt_project_bindings' AND indexname LIKE "
                                            "'%skelt_binding%'"));
            // Six is the number of indexes the set-up makes, so a new index whose name matches the
            // pattern has to be added here and to the list in the schema test.
            if (n != std::vector<int64_t>{6}) return Errorf("an index of the set-up is missing");
            return Ok();
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/projectbindings", rows);
}

}  // namespace
}  // namespace zelnor::database
