// The template store's writes of more than one statement, each faulted at every statement
// (tests/support's sweep): publication and review, recognition, the TV channel's catalog, pins and
// labels, moderation, likes and copies, internal creations, the pinned pool and the table set-ups.
// Guarded writes run with the account-deletion guard on, so its fence reads are faulted too.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templatereview/moderation.h"
#include "zelnor/database/publishing/templatereview/recognition_queue.h"
#include "zelnor/database/publishing/templatereview/review_decisions.h"
#include "zelnor/database/publishing/templates/audit_log.h"
#include "zelnor/database/publishing/templates/community.h"
#include "zelnor/database/publishing/templates/engagement.h"
#include "zelnor/database/publishing/templates/gallery_pinned.h"
#include "zelnor/database/publishing/templates/media_recognition.h"
#include "zelnor/database/publishing/templates/moderation_testing.h"
#include "zelnor/database/publishing/templates/review_testing.h"
#include "zelnor/database/publishing/templates/schema.h"
#include "zelnor/database/publishing/templates/tv_labels.h"
#include "zelnor/database/publishing/tvchannel/tv_pins.h"

namespace zelnor::database {
namespace {

using testsupport::SweepRow;
using testsupport::SweepStatus;

// The shape of some tables (their columns and indexes) as the rows of a view that the sweep dumps
// like a table: a set-up half made differs from none and from a whole one. Deleting from the view
// (the sweep's restore) does nothing.
Status CreateShapeView(const orm::Session& s, const Context& ctx, const std::string& view,
                       const std::vector<std::string>& tables) {
  // Joins the names into the quoted list that the three IN clauses share: {"templates",
  // "template_likes"} becomes 'templates', 'template_likes'. The names go in verbatim, so they
  // must hold no quote, and the list must not be empty, since PostgreSQL does not accept IN ().
  std::string names;
  for (const std::string& t : tables) names += (names.empty() ? "'" : ", '") + t + "'";
  // The view looks tables up by name in the catalogs and does not depend on the tables themselves.
  // It therefore survives their being dropped and simply has no rows for a table that is absent.
  // The rule is needed because PostgreSQL refuses a DELETE on a UNION view that has no rule or
  // trigger for it.
  return s.ExecScript(
      ctx, "CREATE VIEW " + view +
               " AS SELECT 'column' AS kind, table_name::text AS tab, column_name::text || ' ' || "
               "data_type || ' ' || coalesce(column_default, '') AS what FROM "
               "information_schema.columns WHERE table_schema = current_schema() AND table_name IN "
               "(" +
               names +
               ") UNION ALL SELECT 'index', tablename::text, indexdef FROM "
               "pg_indexes WHERE schemaname = current_schema() AND tablename IN (" +
               names +
               ") UNION ALL SELECT 'constraint', conrelid::regclass::text, conname::text || ' ' || "
               "pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid::regclass::text IN (" +
               names + ");CREATE RULE " + view + "_keep AS ON DELETE TO " + view +
               " DO INSTEAD NOTHING");
}

// ---- publication, review, recognition, the TV channel and the guarded moderation writes

class TemplatesReviewSweepTest : public testsupport::ReviewQueueTest {
 protected:
  // The guarded handle on the sweep's session (the guard's probe is one of the statements the
  // sweep faults).
  static Result<Database> Guarded(const orm::Session& s, const Context& ctx) {
    // A new handle is built for each run, because the guard has to be enabled through the session
    // under test. An error from enabling it is returned as the run's own error, before the
    // operation starts.
    Database h(s, false);
    h.GalleryRecognitionQueue = "recognition";
    ZELNOR_RETURN_IF_ERROR(h.EnableAccountDeletionGuards(ctx));
    return h;
  }
  // Project p1 of user 7 again (the tables are emptied before every set-up), and the staged
  // projects numbered from 1.
  Status ResetProjects() {
    // The counter goes back to 0 along with the emptied tables, so each set-up stages its projects
    // under the same numbers and the dumps of two runs can be compared.
    projects_ = 0;
    ProjectPO p;
    p.ProjectID = "p1";
    p.UserID = 7;
    p.LegacyWorkspaceID = "ws-1";
    p.OstrandeWorkspaceID = "pub-ws-1";
    p.Type = "canvas";
    return db_.Create(ctx_, &p);
  }
  // The seed helpers report trouble as gtest failures and not as a Status, so this turns them into
  // one the sweep can see. HasFailure covers the whole test so far: after a failure in one row,
  // later set-ups return the error too.
  Status Seeded() { return HasFailure() ? Errorf("the seed failed") : Ok(); }
  // Finds the first seeded template instead of assuming its id is 1; rows that seed several
  // templates count on from it (a, a + 1). The lookup goes through db_ and not through the session
  // handed to the run, so it is not one of the statements under test.
  int64_t FirstID() {
    int64_t id = 0;
    Result<bool> r = db_.ScanRow(ctx_, &id, "SELECT min(id) FROM templates");
    EXPECT_TRUE(r.has_value() && *r);
    return id;
  }
  // SetMediaVersion comes last so that it sees the binding with its resource, key and size already
  // filled in.
  static PublicationMediaBinding NewBinding(const std::string& key) {
    PublicationMediaBinding b;
    b.ResourceID = "r";
    b.ObjectKey = key;
    b.Size = 10;
    SetMediaVersion(b);
    return b;
  }

  // The projects table has to be listed because ResetProjects inserts p1 in each set-up; if it
  // were not emptied, the second insert would find the first p1 still there.
  const std::vector<std::string> tables_ = {"gallery_zelnor_tv_template_tabs", "templates",
                                            "template_audit_logs", "projects",
                                            "account_deletion_fences"};
  // Random revision ids and the server's now() of rows the set-ups insert.
  const std::vector<std::string> volatile_ = {"review_revision_id", "review_content", "extra_data",
                                              "updated_at", "created_at"};
};

TEST_F(TemplatesReviewSweepTest, AtomicitySweep) {
  using GuardedRun = std::function<Status(const Context&, const Database&)>;
  // Builds one case. The set-up restores the project, seeds, and then checks for seed failures;
  // the run makes a guarded handle on the swept session and passes it to the operation. Both
  // closures copy seed and run, because the parameters are gone once this lambda returns.
  auto row = [&](std::string op, std::function<Status()> seed, GuardedRun run) {
    return SweepRow{
        .operation = std::move(op),
        .tables = tables_,
        .setup = [this, seed](const Context&) -> Status {
          // The project comes before the seed, since seeds submit publications and count staged
          // projects from the state that ResetProjects leaves.
          ZELNOR_RETURN_IF_ERROR(ResetProjects());
          ZELNOR_RETURN_IF_ERROR(seed());
          return Seeded();
        },
        .run = [run](const Context& ctx, const orm::Session& s) -> Status {
          ZELNOR_ASSIGN_OR_RETURN(Database g, Guarded(s, ctx));
          return run(ctx, g);
        },
        .volatile_columns = volatile_,
    };
  };
  auto nothing = [] { return Ok(); };
  auto first = [&] {
    First();
    return Ok();
  };
  auto staged = [&] {
    Staged();
    return Ok();
  };
  // Seeds a live version with the same call that the next rows sweep, but through pub_, so this
  // first submission is not the one being faulted.
  auto approvedFirst = [&] {
    TemplatesPO t = Candidate("approved", true, "live");
    return SubmitProjectPublication(pub_, ctx_, &t);
  };
  // Returns a seed for a template with a recognition job in the given state. The two strings are
  // copied into the inner closure because the parameters have ended by the time the sweep calls
  // it. The "v1" and 1 given to LiveJob must agree with those in the recognition rows below.
  auto liveJob = [&](const std::string& status, const std::string& templateStatus) {
    return [&, status, templateStatus] {
      const int64_t id = First(templateStatus).ID;
      LiveJob(id, "v1", status, 1);
      return Ok();
    };
  };

  std::vector<SweepRow> rows = {
      row("SubmitProjectPublication", nothing,
          [&](const Context& ctx, const Database& g) {
            // The record is made inside the run because the operation takes it by pointer: a
            // shared one could carry changes from one faulted attempt into the next.
            TemplatesPO t = Candidate("pending", true, "first");
            return SubmitProjectPublication(g, ctx, &t);
          }),
      row("SubmitProjectPublication (a new version staged)", approvedFirst,
          [&](const Context& ctx, const Database& g) {
            TemplatesPO t = Candidate("pending", true, "next");
            return SubmitProjectPublication(g, ctx, &t);
          }),
      row("SubmitProjectPublication (a new version applied)", approvedFirst,
          [&](const Context& ctx, const Database& g) {
            // Same seed and same call as the row above; the status "approved" instead of "pending"
            // is what selects the applied case over the staged one.
            TemplatesPO t = Candidate("approved", true, "next");
            t.Tag = StringArray({"zelnor_tv"});
            return SubmitProjectPublication(g, ctx, &t);
          }),
      row("ReviewPublication", staged,
          [&](const Context& ctx, const Database& g) {
            // Revision ids are random in each set-up, so the current one is read back from the row
            // and cannot be written here as a constant.
            const TemplatesPO t = Row(FirstID());
            return ReviewPublication(g, ctx, t.ID, t.ReviewRevisionID, true, 9,
                                     std::vector<std::string>{"zelnor_tv"});
          }),
      row("ReviewPublication (rejected)", staged,
          [&](const Context& ctx, const Database& g) {
            const TemplatesPO t = Row(FirstID());
            return ReviewPublication(g, ctx, t.ID, t.ReviewRevisionID, false, 9);
          }),
      row("UpdateCreatorPublication", staged,
          [&](const Context& ctx, const Database& g) {
            return UpdateCreatorPublication(g, ctx, FirstID(),
                                            {{"name", json::Value::String("edited")}});
          }),
      row("DecideGalleryReview", first,
          [&](const Context& ctx, const Database& g) {
            // Only the decision, operator and tags are set here, as the seed is a first
            // submission. The staged case below also names the revision it read.
            GalleryDecision d;
            d.Approve = true;
            d.OperatorID = 3;
            d.Tags = std::vector<std::string>{"dance"};
            return SweepStatus(DecideGalleryReview(g, ctx, FirstID(), d));
          }),
      row("DecideGalleryReview (a staged revision rejected)", staged,
          [&](const Context& ctx, const Database& g) {
            const TemplatesPO t = Row(FirstID());
            // Approve is left unset, which is how this row rejects; the reason and the revision
            // just read go with it.
            GalleryDecision d;
            d.OperatorID = 3;
            d.Reason = "no";
            d.Revision = t.ReviewRevisionID;
            return SweepStatus(DecideGalleryReview(g, ctx, t.ID, d));
          }),
      row("BeginRecognition", liveJob("pending", "approved"),
          [&](const Context& ctx, const Database& g) {
            // Each recognition row starts from the job state its operation expects: "pending" to
            // begin, "running" to finish and "failed" to retry. The triple names the job that
            // liveJob seeded.
            return SweepStatus(BeginRecognition(g, ctx, {FirstID(), "v1", 1}));
          }),
      row("FinishRecognition", liveJob("running", "approved"),
          [&](const Context& ctx, const Database& g) {
            MediaValues values;
            values.DurationSeconds = 12;
            values.Language = "en";
            values.AspectRatio = "16:9";
            return FinishRecognition(g, ctx, {FirstID(), "v1", 1}, values, true);
          }),
      row("RetryGalleryRecognition", liveJob("failed", "approved"),
          [&](const Context& ctx, const Database& g) {
            RetryRecognitionRequest req{"live", "v1", 1, ""};
            return SweepStatus(RetryGalleryRecognition(g, ctx, FirstID(), req));
          }),
      row("RegisterReviewMedia", staged,
          [&](const Context& ctx, const Database& g) {
            // The template row is read in the run itself, after the set-up has made it anew, so
            // the registration is given the row as it now stands.
            return SweepStatus(
                RegisterReviewMedia(g, ctx, Row(FirstID()), NewBinding("staged.mp4")));
          }),
      row("ConfirmReviewMedia", first,
          [&](const Context& ctx, const Database& g) -> Status {
            // One read supplies both the row and the token computed from it, so the two describe
            // the same content. Reading the row a second time for the token could pair it with a
            // different state.
            const TemplatesPO seen = Row(FirstID());
            Result<std::string> token = ReviewContentVersion(seen);
            if (!token) return Fail(token.error());
            return SweepStatus(ConfirmReviewMedia(g, ctx, seen, NewBinding("first.mp4"), *token));
          }),
      row(
          "UpdateTVTemplate",
          [&] {
            // The helper's template is turned into a published TV template with plain SQL, and is
            // then put in the "music" tab for the edit to start from.
            const int64_t id = First("approved").ID;
            Run("UPDATE templates SET tag = '{zelnor_tv}', is_published = true WHERE id = " +
                std::to_string(id));
            Member(id, "music");
            return Ok();
          },
          [&](const Context& ctx, const Database& g) -> Status {
            // The edit carries the version of the live template as its expected version. It has to
            // be read after each set-up, because the template is created anew there and an earlier
            // version need not match.
            Result<LiveTVTemplateResult> live = LiveTVTemplate(pub_, ctx, FirstID());
            if (!live) return Fail(live.error());
            TVLabelEdit labels;
            // The seed put the template in "music", so asking for "film" gives the edit a tab
            // membership to change as well as a name. A fault between the two would show in
            // different tables.
            labels.TabKeys = std::vector<std::string>{"film"};
            return UpdateTVTemplate(g, ctx, FirstID(), {{"name", "renamed"}}, labels, std::nullopt,
                                    live->Version, 42);
          }),
      row(
          "EditTVPins",
          [&] {
            // Three templates join the "film" tab but only the first is pinned, so the edit has
            // both a pin to move and pins to add.
            for (const char* name : {"a", "b", "c"}) {
              const int64_t id = AddTemplate({.name = name});
              Member(id, "film");
            }
            Pin(FirstID(), "film", 0);
            return Ok();
          },
          [&](const Context& ctx, const Database& g) -> Status {
            // The keyword struct is required: a function with the same name hides the type. The
            // version read here becomes the edit's expected version.
            Result<struct TVPins> pins = TVPins(pub_, ctx, "film");
            if (!pins) return Fail(pins.error());
            const int64_t a = FirstID();
            TVPinEdit edit;
            edit.ExpectedVersion = pins->Version;
            // The three seeded templates have consecutive ids, so they can be named from the first
            // one. If it is 11, the order is "13", "12", "11": the template pinned first goes
            // last, and the other two are newly pinned ahead of it.
            edit.OrderedIDs = {std::to_string(a + 2), std::to_string(a + 1), std::to_string(a)};
            return SweepStatus(EditTVPins(g, ctx, "film", edit, 2));
          }),
      row("CreateTemplate", nothing,
          [&](const Context& ctx, const Database& g) {
            TemplatesPO t = Candidate("pending", false, "private");
            return CreateTemplate(g, ctx, &t, false);
          }),
      row("UpdateTemplateAspectRatio", first,
          [&](const Context& ctx, const Database& g) {
            return UpdateTemplateAspectRatio(g, ctx, FirstID(), "16:9");
          }),
      row("UpdateTemplate", first,
          [&](const Context& ctx, const Database& g) {
            return UpdateTemplate(g, ctx, FirstID(),
                                  {{"preview_path", "/other.mp4"}, {"name", "renamed"}});
          }),
      row("ApproveTemplate", first,
          [&](const Context& ctx, const Database& g) {
            return ApproveTemplate(g, ctx, FirstID(), 3, 5, std::vector<std::string>{"dance"});
          }),
      row(
          "RepublishTemplate",
          [&] {
            // The template must start as "unlisted", since that is the state this row republishes
            // from. The return value of First is dropped because a seed returns a Status.
            First("unlisted");
            return Ok();
          },
          [&](const Context& ctx, const Database& g) {
            // The 7 is the user that ResetProjects gives project p1.
            return RepublishTemplate(g, ctx, FirstID(), 7);
          }),
      row(
          "RestoreTemplateToGallery",
          [&] {
            First("approved");
            return Ok();
          },
          [&](const Context& ctx, const Database& g) {
            return RestoreTemplateToGallery(g, ctx, FirstID());
          }),
      row(
          "BatchRejectTemplates",
          [&] {
            // Two templates make the batch touch more than one row, so a fault part way could
            // leave one rejected and the other not.
            First();
            First();
            return Ok();
          },
          [&](const Context& ctx, const Database& g) {
            // Builds one log entry for each id in the batch, in the same order: if the first id is
            // 4, the ids are {4, 5} and the logs name 4 and 5. The audit table is among those
            // dumped, so a rejection without its log entry, or the reverse, would show.
            const int64_t a = FirstID();
            std::vector<TemplateAuditLogPO> logs(2);
            for (int i = 0; i < 2; ++i) {
              logs[i].TemplateID = a + i;
              logs[i].Action = "reject";
              logs[i].OperatorID = 3;
            }
            return BatchRejectTemplates(g, ctx, {a, a + 1}, 3, logs);
          }),
      row(
          "BatchUpdateTemplateSortOrder",
          [&] {
            First();
            First();
            return Ok();
          },
          [&](const Context& ctx, const Database& g) {
            const int64_t a = FirstID();
            // The first two entries are the seeded templates. The third, a + 9, names a template
            // that the seed does not create, so the batch is also swept with an id that matches no
            // row.
            return BatchUpdateTemplateSortOrder(g, ctx, {{a, 5}, {a + 1, 3}, {a + 9, 1}});
          }),
  };
  // The catalog edit rewrites the tabs themselves: they are emptied and seeded again.
  SweepRow catalog =
      row("EditTVCatalog", nothing, [&](const Context& ctx, const Database& g) -> Status {
        // As with the pins, struct is needed because the function TVCatalog hides the type, and
        // the version read here is the one the edit expects.
        Result<struct TVCatalog> c = TVCatalog(pub_, ctx);
        if (!c) return Fail(c.error());
        TVTabEdit edit;
        edit.ExpectedVersion = c->Version;
        // The seed sorts the tabs as featured_canvas, film, music; this order swaps the last two.
        // The list holds all three keys, including "music", which is seeded as not visible.
        edit.OrderedKeys = {"featured_canvas", "music", "film"};
        return SweepStatus(EditTVCatalog(g, ctx, "order", "", edit, 5));
      });
  // Only this row's copy of the list gains the tabs table. In the shared list it would be emptied
  // for the other rows too, and their set-ups do not seed it again.
  catalog.tables.push_back("gallery_zelnor_tv_tabs");
  // Replaces the set-up that row() installed, so the project reset and the final check for seed
  // failures have to be repeated here.
  catalog.setup = [&](const Context&) -> Status {
    ZELNOR_RETURN_IF_ERROR(ResetProjects());
    Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, is_visible) "
        "VALUES ('featured_canvas', 'Featured', '精选', 2, true), ('film', 'Film', '电影', 3, "
        "true), ('music', 'Music', '音乐', 4, false)");
    return Seeded();
  };
  rows.push_back(catalog);
  // The closures in the rows refer to locals of this test body by reference, so the sweep has to
  // run before the body ends.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/templates", rows);
}

// ---- likes, copies, hard deletion, internal creations and the table set-ups

class TemplatesEngagementSweepTest : public testsupport::ModerationTest {
 protected:
  Status Seeded() { return HasFailure() ? Errorf("the seed failed") : Ok(); }
  // Template 1 of user 1, approved and public, with a like of user 2, a copy and a TV membership.
  Status SeedTemplate() {
    // The runs below name template 1 outright, so Add has to hand out that id in each set-up. Only
    // the SQL here uses the returned value.
    const int64_t id = Add({.status = "approved", .published = true});
    Run("INSERT INTO template_likes (user_id, template_id, created_at) VALUES (2, " +
        std::to_string(id) + ", '2024-01-01T00:00:00Z')");
    Run("INSERT INTO template_remixes (project_id, thread_id, template_id, user_id, created_at) "
        "VALUES ('px', 'tx', " +
        std::to_string(id) + ", 3, '2024-01-01T00:00:00Z')");
    Member(id, "film");
    return Seeded();
  }
  // A failed assertion leaves only this function, so the caller carries on with its next insert.
  // SeedTemplate therefore ends with Seeded, which turns the failure into an error.
  void Run(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  const std::vector<std::string> tables_ = {"gallery_zelnor_tv_template_tabs", "template_likes",
                                            "template_remixes", "templates",
                                            "internal_gallery_template_project_creates"};
  const std::vector<std::string> volatile_ = {"updated_at", "created_at", "deleted_at"};
};

TEST_F(TemplatesEngagementSweepTest, AtomicitySweep) {
  // All rows here share one seed. Each run makes its own handle from the swept session and does
  // not enable the deletion guard, so no guard probe is among the statements.
  auto row = [&](std::string op, std::function<Status(const Context&, const orm::Session&)> run) {
    return SweepRow{
        .operation = std::move(op),
        .tables = tables_,
        .setup = [this](const Context&) { return SeedTemplate(); },
        .run = std::move(run),
        .volatile_columns = volatile_,
    };
  };
  std::vector<SweepRow> rows = {
      row("HardDeleteTemplate",
          [&](const Context& ctx, const orm::Session& s) {
            // The seed's like, copy and TV membership all lie in dumped tables, so a deletion that
            // stopped half way would show in whichever of them was left behind.
            return HardDeleteTemplate(Database(s, false), ctx, 1);
          }),
      row("RecalculateTemplateLikeCount",
          [&](const Context& ctx, const orm::Session& s) {
            // The seed's like was inserted with plain SQL and not through the toggle, so this run
            // has one like to count.
            return RecalculateTemplateLikeCount(Database(s, false), ctx, 1);
          }),
      row("RecordTemplateCopy",
          [&](const Context& ctx, const orm::Session& s) {
            // The project, thread and user differ from those of the seeded copy (px, tx, 3), so
            // this is a second copy of the template and not a repeat of the first.
            TemplateRemixPO po{.ProjectID = "p9", .ThreadID = "t9", .TemplateID = 1, .UserID = 4};
            return RecordTemplateCopy(Database(s, false), ctx, po, true);
          }),
      row("ToggleCreatorTemplateLike",
          [&](const Context& ctx, const orm::Session& s) {
            // User 5 has no like in the seed, so the toggle adds one.
            return SweepStatus(ToggleCreatorTemplateLike(Database(s, false), ctx, 5, 1));
          }),
      row("ToggleCreatorTemplateLike (a like taken back)",
          [&](const Context& ctx, const orm::Session& s) {
            // User 2 is the one whose like the seed inserted, so the same call removes it.
            return SweepStatus(ToggleCreatorTemplateLike(Database(s, false), ctx, 2, 1));
          }),
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/templates", rows);
}

// The table set-ups, on the same tables (each dropped, or put back in an older shape, first).
class TemplatesSchemaSweepTest : public TemplatesEngagementSweepTest {};

TEST_F(TemplatesSchemaSweepTest, AtomicitySweep) {
  const std::vector<std::string> shaped = {"templates", "template_likes", "template_remixes",
                                           "template_audit_logs"};
  // The view is created once, before the rows run. Their set-ups then drop and recreate the tables
  // under it without having to touch it.
  ZELNOR_ASSERT_OK(CreateShapeView(db_, ctx_, "sweep_template_shape", shaped));
  auto drop = [&](std::string sql) {
    return [this, sql](const Context& ctx) -> Status { return db_.ExecScript(ctx, sql); };
  };
  // A row lists only the shape view, because the real table may be missing when the sweep dumps
  // its state. No columns are marked volatile: the view shows definitions, not row data.
  auto schemaRow = [&](std::string op, std::string reset,
                       std::function<Status(const Context&, const orm::Session&)> run) {
    return SweepRow{
        .operation = std::move(op),
        .tables = {"sweep_template_shape"},
        .setup = drop(std::move(reset)),
        .run = std::move(run),
    };
  };
  std::vector<SweepRow> rows = {
      schemaRow("EnsureTemplateLikesTable", "DROP TABLE IF EXISTS template_likes",
                [](const Context&, const orm::Session& s) {
                  return EnsureTemplateLikesTable(Database(s, false));
                }),
      schemaRow("EnsureTemplateRemixesTable", "DROP TABLE IF EXISTS template_remixes",
                [](const Context&, const orm::Session& s) {
                  return EnsureTemplateRemixesTable(Database(s, false));
                }),
      schemaRow("EnsureTemplateRemixesTable (an older table upgraded)",
                "DROP TABLE IF EXISTS template_remixes; CREATE TABLE template_remixes (project_id "
                "text PRIMARY KEY, template_id bigint, created_at timestamptz)",
                [](const Context&, const orm::Session& s) {
                  // The older table has only project_id, template_id and created_at. It lacks
                  // columns such as thread_id and user_id, so the call has to alter an existing
                  // table and cannot take its create path.
                  return EnsureTemplateRemixesTable(Database(s, false));
                }),
      schemaRow("EnsureTemplateAuditLogTable", "DROP TABLE IF EXISTS template_audit_logs",
                [](const Context&, const orm::Session& s) {
                  return EnsureTemplateAuditLogTable(Database(s, false));
                }),
      schemaRow("EnsureTemplateProcessStatsSchema",
                "DROP TABLE IF EXISTS template_remixes; CREATE TABLE template_remixes (project_id "
                "text PRIMARY KEY, template_id bigint, created_at timestamptz); ALTER TABLE "
                "templates DROP COLUMN IF EXISTS process_view_count, DROP COLUMN IF EXISTS "
                "copy_count",
                [](const Context& ctx, const orm::Session& s) {
                  // The reset takes away what both halves of the job provide: the copies table
                  // goes back to its older shape and templates loses its two count columns.
                  // Resetting only one would leave the other half with nothing to do.
                  return EnsureTemplateProcessStatsSchema(Database(s, false), ctx, "dev");
                }),
      schemaRow("EnsureTemplatesTable", "DROP TABLE IF EXISTS templates CASCADE",
                [](const Context&, const orm::Session& s) {
                  // CASCADE also drops whatever depends on templates, such as foreign keys, which
                  // would otherwise stop the drop. The shape view stays, since it reads only the
                  // catalogs.
                  return EnsureTemplatesTable(Database(s, false));
                }),
  };
  // The routine runs outside a transaction and keeps the steps it did: the table is created from
  // the record (every column already there, so the additions find nothing to add), and the
  // source-type index comes last. A fault between the two leaves the table without that index.
  rows.back().intermediates = {[&](const Context& ctx) -> Status {
    // This belongs to the EnsureTemplatesTable row, which must remain the last in the list for
    // rows.back() to find it. It produces the accepted middle state by running the record's own
    // create statements, without the later index.
    Result<std::vector<std::string>> create = db_.CreateTableStatements(TemplatesPO::OrmSchema());
    if (!create) return Fail(create.error());
    for (const std::string& sql : *create) {
      if (Result<int64_t> r = db_.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/templates", rows);
}

// ---- the pinned pool of the operations database

class TemplatesPinnedSweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the code would go on to use a session that may not have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(EnsureGalleryPinnedTemplatesTable(OperationsDatabase(db_, false)));
  }
  // Fills the pool with templates 100 to 104 at positions 0 to 4; generate_series includes both
  // ends, so there are five rows.
  Status SeedPool() {
    return db_.ExecScript(
        ctx_,
        "INSERT INTO gallery_pinned_templates (template_id, sort_index, created_at, updated_at, "
        "created_by) SELECT 100 + n, n, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 1 FROM "
        "generate_series(0, 4) n");
  }
  const Context ctx_ = Context::Background();
};

TEST_F(TemplatesPinnedSweepTest, AtomicitySweep) {
  ZELNOR_ASSERT_OK(CreateShapeView(db_, ctx_, "sweep_pinned_shape", {"gallery_pinned_templates"}));
  const std::vector<SweepRow> rows = {
      {
          .operation = "ReplaceGalleryPinned",
          .tables = {"gallery_pinned_templates"},
          .setup = [&](const Context&) { return SeedPool(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The new pool is 200, 201, 202 at positions 0 to 2. It shares no id with the seeded
            // five and is shorter, so any mixture of old and new rows is easy to tell from either
            // whole pool.
            std::vector<GalleryPinnedTemplatePO> pool(3);
            for (int i = 0; i < 3; ++i) {
              pool[i].TemplateID = 200 + i;
              pool[i].SortIndex = i;
              pool[i].CreatedBy = 2;
            }
            return ReplaceGalleryPinned(OperationsDatabase(s, false), ctx, &pool);
          },
      },
      {
          .operation = "ReorderGalleryPinned",
          .tables = {"gallery_pinned_templates"},
          .setup = [&](const Context&) { return SeedPool(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // A permutation of the seeded ids. By list position, 104 goes from 4 to 0, 102 from 2
            // to 1, 100 from 0 to 2 and 101 from 1 to 4, while 103 stays at 3, so four rows have
            // to change together.
            return SweepStatus(
                ReorderGalleryPinned(OperationsDatabase(s, false), ctx, {104, 102, 100, 103, 101}));
          },
      },
      {
          .operation = "EnsureGalleryPinnedTemplatesTable",
          .tables = {"sweep_pinned_shape"},
          .setup = [&](const Context& ctx) -> Status {
            // This row comes last because its set-up drops the table that SetUp created and the
            // two rows above still need.
            return db_.ExecScript(ctx, "DROP TABLE IF EXISTS gallery_pinned_templates");
          },
          .run = [&](const Context&, const orm::Session& s) -> Status {
            return EnsureGalleryPinnedTemplatesTable(OperationsDatabase(s, false));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/templates", rows);
}

}  // namespace
}  // namespace zelnor::database
