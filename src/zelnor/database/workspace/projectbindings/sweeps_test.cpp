// The bindings' id list past the parameter limit, and the workspace listing through ties and at
// 10^5 bindings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projectbindings/bindings.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {
namespace {

// Each test starts with the binding and workspace tables migrated and with store_ wrapping the
// session db_. Tests write through the store functions and read back through db_, so a result is
// checked against the rows themselves and not against what the store reports.
class SkeltBindingSweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base set-up only returns from that function. Without this
    // check the migrations below would go on with a session that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    ZELNOR_ASSERT_OK(EnsureSkeltGalleryIntegrationSchema(&store_));
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkspacePO>(ctx_));
  }
  // n active bindings of ws-1 (ids 1..n), every one made at the same instant; with finished, as
  // many more of other workspaces and states after them.
  Status Seed(const Context& ctx, int n, bool others) {
    // Rows 1 to n are active and belong to ws-1. With n = 1000 and others set, row 1001 goes to
    // 'ws-31' (1001 % 97) as unavailable, and row 1002 to 'ws-32' as active because 1002 divides
    // by 3. The id column is left to its own sequence, so ids match g only when the table and its
    // sequence start fresh. Each time is bound as a parameter, which gives all rows of one call
    // the same created_at.
    Result<int64_t> made = db_.Exec(
        ctx,
        "INSERT INTO project_skelt_project_bindings (workspace_id, ostrande_workspace_id, "
        "zelnor_project_id, relation_type, client_request_id, skelt_project_id, state, "
        "created_at, updated_at) SELECT '', CASE WHEN g <= ? THEN 'ws-1' ELSE 'ws-' || (g % 97) "
        "END, 'p-' || g, 'share_project', 'req-' || g, 's-' || g, CASE WHEN g <= ? OR g % 3 = 0 "
        "THEN 'active' ELSE 'unavailable' END, ?, ? FROM generate_series(1, ?) AS g",
        n, n, clock_.Now(), clock_.Now(), others ? 100000 : n);
    if (!made) return Fail(made.error());
    return Ok();
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Checks that marking bindings unavailable changes the rows named by the id list. The sweep
// handles ids as text, so the row converts them to numbers on the way in and back to text on the
// way out.
TEST_F(SkeltBindingSweepTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "MarkProjectSkeltBindingsUnavailable",
      .numeric = true,
      .tables = {"project_skelt_project_bindings"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        // The count must agree with the ids returned below, which are written out by hand and rely
        // on the sequence starting at 1.
        ZELNOR_RETURN_IF_ERROR(Seed(ctx, 5, false));
        return std::vector<std::string>{"1", "2", "3", "4", "5"};
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        std::vector<int64_t> numbers;
        // std::stoll throws on text that is not a number or does not fit, so this callback depends
        // on being given numeric ids.
        for (const std::string& id : ids) numbers.push_back(std::stoll(id));
        ZELNOR_RETURN_IF_ERROR(MarkProjectSkeltBindingsUnavailable(store_, ctx, numbers));
        // Seed makes these rows active, so a row found unavailable here was changed by the call.
        // Passing "2" and "4" should therefore read back as exactly "2" and "4". Ordering by id
        // keeps the answer the same from run to run.
        ZELNOR_ASSIGN_OR_RETURN(std::vector<int64_t> changed,
                                db_.Model<ProjectSkeltProjectBindingPO>()
                                    .Where("state = ?", std::string("unavailable"))
                                    .Order("id")
                                    .Pluck<int64_t>(ctx, "id"));
        std::vector<std::string> out;
        for (int64_t id : changed) out.push_back(std::to_string(id));
        return out;
      },
  }};
  testsupport::IdListSweep(db_).Expect("workspace/projectbindings", rows);
}

// Pages through n active bindings that share one created_at. With such ties, an order that lacks a
// unique last key could repeat a row on two offset pages or skip it altogether.
TEST_F(SkeltBindingSweepTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {{
      .operation = "ListActiveProjectSkeltBindingsByWorkspace",
      .tables = {"project_skelt_project_bindings"},
      .seed = [&](const Context& ctx, int n) { return Seed(ctx, n, false); },
      .page = testsupport::PageByOffset(
          [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(
                std::vector<ProjectSkeltProjectBindingPO> page,
                ListActiveProjectSkeltBindingsByWorkspace(store_, ctx, "ws-1", offset, limit));
            std::vector<std::string> out;
            // The ids keep the order in which the store returned them. Sorting here would hide a
            // paging order that is wrong.
            for (const ProjectSkeltProjectBindingPO& b : page) out.push_back(std::to_string(b.ID));
            return out;
          }),
  }};
  testsupport::PagingSweep(db_).Expect("workspace/projectbindings", rows);
}

TEST_F(SkeltBindingSweepTest, PlanSweep) {
  const std::vector<testsupport::PlanRow> rows = {{
      .operation = "ListActiveProjectSkeltBindingsByWorkspace",
      .tables = {"project_skelt_project_bindings"},
      // 1,000 of ws-1 among 10^5 of 97 other workspaces, a third of them active.
      .seed = [&](const Context& ctx) { return Seed(ctx, 1000, true); },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // The listing runs on the session handed in by the sweep, not on store_, so that its
        // statements go through s. SweepStatus reduces the listing's result to a status, as the
        // page itself does not matter here.
        return testsupport::SweepStatus(
            ListActiveProjectSkeltBindingsByWorkspace(Database(s, false), ctx, "ws-1", 0, 100));
      },
      .small_tables = {"workspaces"},
  }};
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/projectbindings", rows);
}

// The caller's texts of a binding and of the project made with one: refused before any statement
// when PostgreSQL cannot store them, otherwise stored whole; a blank or padded project or request
// id finds nothing (Skelt project ids are trimmed by contract).
TEST_F(SkeltBindingSweepTest, TextSweep) {
  // The project creation row below stores a project and reads its title back, so it needs this
  // table as well as those from SetUp.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<ProjectPO>(ctx_));
  // The workspace carries a legacy id and a public id, and the requests below use the public one,
  // "ws-1". It is made once, ahead of the sweep, and workspaces is left out of the table list that
  // the rows share.
  WorkspacePO w;
  w.WorkspaceID = "legacy-1";
  w.OstrandeWorkspaceID = "ws-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  const std::vector<std::string> tables = {"project_skelt_project_bindings", "projects"};
  auto invalid = [](const Error& e) { return e.Is(ErrProjectSkeltBindingTextNotStorable); };
  // Reads back the single text that a call stored. The queries passed in have no WHERE clause, so
  // exactly one row must exist: none means the call reported success without storing, and two mean
  // that rows of an earlier call are still there. Either case is an error, not an empty answer.
  auto stored = [&](const Context& ctx,
                    const std::string& sql) -> Result<std::optional<std::string>> {
    std::vector<std::string> got;
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &got, sql));
    if (got.size() != 1) return Fail(Errorf("%d rows for %s", got.size(), sql));
    return std::optional<std::string>(got[0]);
  };
  // Builds a share request for project p-1 in which only the request key varies. State and
  // SkeltProjectID stay empty, and a caller that needs them sets them afterwards.
  auto request = [](const std::string& key) {
    ProjectSkeltProjectBindingPO row;
    row.OstrandeWorkspaceID = "ws-1";
    row.ZelnorProjectID = "p-1";
    row.RelationType = std::string(kSkeltRelationShareProject);
    row.ClientRequestID = key;
    return row;
  };
  using Text = Result<std::optional<std::string>>;
  // Setup writes this and the call reads it, both by reference, so setup has to run before each
  // activation that needs a new reservation.
  int64_t pending = 0;  // the binding the activation row reserved
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "ReserveProjectSkeltBinding",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // The text under test is the request key here, while the other rows hold the key at
            // "req-1" and vary a different field.
            ProjectSkeltProjectBindingPO row = request(text);
            ZELNOR_RETURN_IF_ERROR(
                testsupport::SweepStatus(ReserveProjectSkeltBinding(store_, ctx, &row)));
            return stored(ctx, "SELECT client_request_id FROM project_skelt_project_bindings");
          },
          .invalid = invalid,
      },
      {
          .operation = "ActivateProjectSkeltBinding",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            ProjectSkeltProjectBindingPO row = request("req-1");
            ZELNOR_ASSIGN_OR_RETURN(ReserveProjectSkeltBindingResult r,
                                    ReserveProjectSkeltBinding(store_, ctx, &row));
            // The id is generated by the insert, so it is taken from the reservation's result and
            // not assumed to be 1.
            pending = r.Binding.ID;
            return Ok();
          },
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            ZELNOR_RETURN_IF_ERROR(ActivateProjectSkeltBinding(store_, ctx, pending, text));
            return stored(ctx, "SELECT skelt_project_id FROM project_skelt_project_bindings");
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateProjectWithSkeltBinding",
          .tables = tables,
          .call = [&](const Context& ctx, const std::string& text) -> Text {
            // Only the title varies. The project id and workspace match those that request() puts
            // in the binding, so both records describe the same project.
            ProjectPO p;
            p.ProjectID = "p-1";
            p.UserID = 7;
            p.OstrandeWorkspaceID = "ws-1";
            p.Type = "canvas";
            p.Title = text;
            ProjectSkeltProjectBindingPO b = request("req-1");
            // This binding is created active with its Skelt project id already set, without
            // passing through the separate reserve and activate calls.
            b.State = std::string(kSkeltBindingActive);
            b.SkeltProjectID = "s-1";
            ZELNOR_RETURN_IF_ERROR(CreateProjectWithSkeltBinding(store_, ctx, &p, &b));
            return stored(ctx, "SELECT title FROM projects");
          },
          .invalid = invalid,
      },
  };
  // Reserves one binding and returns the project id that finds it, which gives the blank and
  // padded variants a real row to miss.
  auto seed = [&](const Context& ctx) -> Result<std::string> {
    ProjectSkeltProjectBindingPO row = request("req-1");
    ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(ReserveProjectSkeltBinding(store_, ctx, &row)));
    return std::string("p-1");
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetCurrentShareProjectBinding",
          .tables = tables,
          .seed = seed,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_ASSIGN_OR_RETURN(std::optional<ProjectSkeltProjectBindingPO> b,
                                    GetCurrentShareProjectBinding(store_, ctx, id));
            return b.has_value();
          },
      },
      {
          .operation = "GetProjectSkeltBindingByRequest",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            // Runs the shared seed for its row and drops the "p-1" it returns, because the id
            // under test here is the request key.
            ZELNOR_RETURN_IF_ERROR(seed(ctx));
            return std::string("req-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // Project and relation are held at the seeded values, so the request key alone decides
            // whether the binding is found.
            ZELNOR_ASSIGN_OR_RETURN(
                std::optional<ProjectSkeltProjectBindingPO> b,
                GetProjectSkeltBindingByRequest(store_, ctx, "p-1",
                                                std::string(kSkeltRelationShareProject), id));
            return b.has_value();
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/projectbindings", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
