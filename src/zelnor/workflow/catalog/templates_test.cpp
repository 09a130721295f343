/*
 * Runs the workflow template catalog against a real database and checks both what its calls return
 * and what they leave in the tables. A test seeds rows through the fixture, calls the catalog with
 * store_ and ctx_, then reads back through the catalog or straight from the tables with BaseRow
 * and Count. The fixture's statements_ counts statements or makes the nth one fail, and clock_
 * gives the times that stored rows are compared with. TemplatesTest runs once per dialect, while
 * TemplateConcurrencyTest adds sessions and threads and runs on PostgreSQL alone.
 */
#include "zelnor/workflow/catalog/templates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/template_listing.h"
#include "zelnor/workflow/catalog/templates_testing.h"

namespace zelnor::workflow {
namespace {

using testsupport::TemplatesTest;
using testsupport::WorkflowAppPO;
using testsupport::WorkflowProjectTemplateOriginPO;
using testsupport::WorkflowTemplateCategoryPO;
using testsupport::WorkflowTemplatePO;
using testsupport::WorkflowTemplateSnapshotPO;

// Compare it with SameJSON after a round trip through the database, not as text.
const char* const kSnapshot = R"({"nodes":[{"id":"n1"}],"edges":[]})";

// Compares meaning rather than bytes, because a database may hand JSON back with other spacing or
// key order than was written, as PostgreSQL does for jsonb.
bool SameJSON(const std::string& a, const std::string& b) { return json::SemanticEqual(a, b); }

// The same instant, whatever the offset it was read with.
bool SameTime(const Time& a, const Time& b) { return a.Equal(b); }

TEST_P(TemplatesTest, CreationStoresDefaultsAndWritesThemBack) {
  WorkflowTemplatePO t;
  t.Title = "Fresh";
  // Set on purpose: creation has to drop the legacy id, both in the caller's struct and in the
  // stored row, while it keeps the public id below.
  t.LegacyWorkspaceID = "legacy-ignored";
  t.OstrandeWorkspaceID = "ws-1";
  WorkflowTemplateSnapshotPO s;
  s.SnapshotJSON = orm::Json(kSnapshot);
  // Both structs are read and written: the call fills in the new id, defaults and times, so the
  // checks below look at the same t and s that were passed in.
  Status st = CreateWorkflowTemplateWithSnapshot(*store_, ctx_, &t, &s);
  ZELNOR_ASSERT_OK(st);
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.Status, "draft");
  EXPECT_EQ(t.OwnerType, "official");
  EXPECT_TRUE(SameJSON(t.RulesJSON.text, "{}")) << t.RulesJSON.text;
  EXPECT_EQ(t.LegacyWorkspaceID, "");
  EXPECT_FALSE(t.CreatedAt.IsZero());
  // The snapshot is keyed by the template's generated id, which is why the template has to be
  // inserted before it.
  EXPECT_EQ(s.TemplateID, t.ID);
  // Reads the table itself, so a default that was set only in the caller's struct would show up
  // here.
  const WorkflowTemplatePO stored = BaseRow(t.ID);
  EXPECT_EQ(stored.Status, "draft");
  EXPECT_EQ(stored.OwnerType, "official");
  EXPECT_EQ(stored.LegacyWorkspaceID, "");
  EXPECT_EQ(stored.OstrandeWorkspaceID, std::optional<std::string>("ws-1"));
  Result<std::optional<WorkflowTemplateSnapshotPO>> snap =
      GetWorkflowTemplateSnapshot(*store_, ctx_, t.ID);
  ASSERT_TRUE(snap.has_value() && snap->has_value());
  EXPECT_TRUE(SameJSON((*snap)->SnapshotJSON.text, kSnapshot));
}

TEST_P(TemplatesTest, InvalidPublicWorkspaceFailsBeforeAnyStatement) {
  WorkflowTemplatePO t;
  t.Title = "Bad";
  t.OstrandeWorkspaceID = " not valid";
  WorkflowTemplateSnapshotPO s;
  s.SnapshotJSON = orm::Json(kSnapshot);
  Status st = CreateWorkflowTemplateWithSnapshot(*store_, ctx_, &t, &s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid)) << st.error().Text();
  // Zero statements means that not even BEGIN went out: the workspace id is checked before the
  // transaction starts, and there is nothing to roll back.
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(t.ID, 0);
}

TEST_P(TemplatesTest, FaultInSnapshotInsertOfCreationLeavesNoRow) {
  WorkflowTemplatePO t;
  t.Title = "Doomed";
  WorkflowTemplateSnapshotPO s;
  s.SnapshotJSON = orm::Json(kSnapshot);
  const Error injected = Error::New("injected");
  // The count includes BEGIN, so 2 would hit the template insert and 3 hits the snapshot insert. A
  // new statement ahead of the snapshot insert means this number has to move with it.
  statements_.FailAt(3, injected);  // BEGIN, the template, the snapshot
  Status st = CreateWorkflowTemplateWithSnapshot(*store_, ctx_, &t, &s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(injected));
  // The message gains a prefix naming the operation, yet Is above still finds the injected cause
  // through the wrapping.
  EXPECT_EQ(st.error().Text(), "create workflow template with snapshot: injected");
  // The template insert had already succeeded when the fault came, so a zero id shows that a
  // failed creation leaves no generated id in the caller's structs.
  EXPECT_EQ(t.ID, 0);
  EXPECT_EQ(s.TemplateID, 0);
  EXPECT_EQ(Count("workflow_templates"), 0);
  EXPECT_EQ(Count("workflow_template_snapshots"), 0);
}

// The read model over each kind of template: its own values, or those of the app it became.
TEST_P(TemplatesTest, ReadModelMatrix) {
  // One row of expected values. For converted templates title stays empty here, since their
  // expected title is built from the template id inside the loop.
  struct Case {
    const char* name;
    bool converted;
    AppSeed app;
    std::string title, owner_type, status, workspace;
    std::optional<int64_t> owner_id;
    int64_t sort_order, apply_count;
    bool snapshot;  // a snapshot is served
  };
  // An app seeded with the defaults is expected to read as a published template owned by a user,
  // with no workspace.
  AppSeed priv;
  AppSeed in_ws;
  in_ws.workspace = "ws-app";
  AppSeed pub_published;
  pub_published.visibility = "public";
  AppSeed pub_draft;
  pub_draft.visibility = "public";
  // An app status with no template counterpart of the same name: pending_review is expected to
  // read as draft.
  pub_draft.status = "pending_review";
  AppSeed deleted;
  deleted.deleted = true;
  // The unconverted case has to stay first. Every round seeds the title "Own", and the title
  // lookup is expected to return the lowest matching id, whose displayed title is "Own" only if
  // that template was not converted. In the rows below, owner 9, order 3 and count 4 come from the
  // template, while 70, 5 and 11 come from the app.
  const Case cases[] = {
      {"unconverted", false, {}, "Own", "official", "published", "ws-own", 9, 3, 4, true},
      {"private app", true, priv, "", "user", "published", "", 70, 5, 11, true},
      {"workspace app", true, in_ws, "", "user", "published", "ws-app", 70, 5, 11, true},
      {"public published app", true, pub_published, "", "official", "published", "", 70, 5, 11,
       true},
      {"public draft app", true, pub_draft, "", "official", "draft", "", 70, 5, 11, true},
      {"deleted app", true, deleted, "", "user", "deleted", "", 70, 5, 11, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateSeed seed;
    seed.title = "Own";
    seed.owner_id = 9;
    seed.sort_order = 3;
    seed.apply_count = 4;
    seed.legacy_workspace = "legacy-own";
    seed.workspace = "ws-own";
    // A new value per round, proj-1, proj-2 and so on, so the source lookup can only find the
    // template of this round.
    seed.source_project = "proj-" + std::to_string(++n);
    const int64_t id = SeedTemplate(seed);
    // Converted templates get a stored snapshot too. Only then does reading "from-app" further
    // down prove that the app's version is preferred, and reading nothing for the deleted app
    // prove that there is no falling back to this one.
    SeedSnapshot(id, kSnapshot);
    int64_t app_id = 0;
    if (c.converted) {
      app_id = SeedApp(id, c.app);
      SeedVersion(app_id, 1, R"({"nodes":[{"id":"from-app"}],"edges":[]})");
    }
    // The seeded app's title carries the template id, so template 2 is expected as "App 2" and a
    // mix-up between rounds would be noticed.
    const std::string want_title = c.converted ? "App " + std::to_string(id) : c.title;
    Result<std::optional<WorkflowTemplatePO>> by_id = GetWorkflowTemplateByID(*store_, ctx_, id);
    Result<std::optional<WorkflowTemplatePO>> by_title =
        GetWorkflowTemplateByOriginalTitle(*store_, ctx_, "Own");
    // The padding checks that the lookup trims its argument before comparing.
    Result<std::optional<WorkflowTemplatePO>> by_source =
        GetWorkflowTemplateBySourceProjectID(*store_, ctx_, " " + *seed.source_project + " ");
    ListWorkflowTemplatesOption one;
    // Narrows the listing to this round's template, because the rows of earlier rounds are still
    // in the table.
    one.TemplateIDs = {id};
    Result<WorkflowTemplatePage> listed = ListWorkflowTemplates(*store_, ctx_, one);
    ASSERT_TRUE(by_id.has_value() && by_id->has_value());
    ASSERT_TRUE(by_title.has_value() && by_title->has_value());
    // Only success is asserted, as the deleted case rightly finds no row; whether there is one is
    // compared with c.status below.
    ZELNOR_ASSERT_OK(by_source);
    ZELNOR_ASSERT_OK(listed);
    ASSERT_EQ(listed->Templates.size(), 1u);
    // The original-title lookup finds the lowest id whose own title matches: the first case.
    EXPECT_EQ((*by_title)->Title, "Own");
    // The source lookup skips templates shown as deleted.
    EXPECT_EQ(by_source->has_value(), c.status != "deleted");
    // Lookup by id and the listing also return templates shown as deleted, so these two reads
    // exist in each round; the source lookup joins them when it found a row.
    std::vector<WorkflowTemplatePO> reads = {**by_id, listed->Templates[0]};
    if (by_source->has_value()) reads.push_back(**by_source);
    for (const WorkflowTemplatePO& t : reads) {
      EXPECT_EQ(t.ID, id);
      EXPECT_EQ(t.Title, want_title);
      EXPECT_EQ(t.Description, c.converted ? "app description" : "");
      EXPECT_EQ(t.CoverResourceID, c.converted ? "app-cover" : "");
      EXPECT_EQ(t.OwnerType, c.owner_type);
      EXPECT_EQ(t.Status, c.status);
      EXPECT_EQ(t.OwnerID, c.owner_id);
      EXPECT_EQ(t.SortOrder, c.sort_order);
      EXPECT_EQ(t.ApplyCount, c.apply_count);
      EXPECT_EQ(t.OstrandeWorkspaceID.value_or(""), c.workspace);
      // The legacy workspace id is blanked once an app exists, whereas the source project on the
      // next line still comes from the template's own row.
      EXPECT_EQ(t.LegacyWorkspaceID, c.converted ? "" : "legacy-own");
      EXPECT_EQ(t.SourceProjectID, seed.source_project);
      if (c.converted) {
        EXPECT_EQ(t.AppID, std::optional<int64_t>(app_id));
        // The two flags are expected to differ, so reading one column in place of the other would
        // fail.
        EXPECT_EQ(t.AppHomepageVisible, std::optional<bool>(true));
        EXPECT_EQ(t.AppCanvasVisible, std::optional<bool>(false));
      } else {
        // Without an app these stay unset rather than false, which lets a caller tell "no app"
        // from "app hidden".
        EXPECT_FALSE(t.AppID.has_value());
        EXPECT_FALSE(t.AppHomepageVisible.has_value());
        EXPECT_FALSE(t.AppCanvasVisible.has_value());
      }
    }
    Result<std::optional<WorkflowTemplateSnapshotPO>> snap =
        GetWorkflowTemplateSnapshot(*store_, ctx_, id);
    ZELNOR_ASSERT_OK(snap);
    // For the deleted app the call succeeds with an empty optional, although both a stored
    // snapshot and an app version exist.
    ASSERT_EQ(snap->has_value(), c.snapshot);
    if (c.snapshot) {
      EXPECT_EQ((*snap)->TemplateID, id);
      EXPECT_TRUE(
          SameJSON((*snap)->SnapshotJSON.text,
                   c.converted ? R"({"nodes":[{"id":"from-app"}],"edges":[]})" : kSnapshot));
    }
  }
}

// Covers which version stands in for the snapshot of a converted template: the app's published
// version if one is set, otherwise its highest version number, otherwise none. A published version
// that belongs to another app is an error.
TEST_P(TemplatesTest, SnapshotOfConvertedTemplateFollowsTheAppsVersion) {
  const int64_t pinned = SeedTemplate({});
  const int64_t latest = SeedTemplate({});
  const int64_t foreign = SeedTemplate({});
  const int64_t versionless = SeedTemplate({});
  const int64_t pinned_app = SeedApp(pinned, {});
  const int64_t latest_app = SeedApp(latest, {});
  const int64_t foreign_app = SeedApp(foreign, {});
  SeedApp(versionless, {});
  const int64_t v1 = SeedVersion(pinned_app, 1, R"({"v":1})");
  SeedVersion(pinned_app, 2, R"({"v":2})");
  SeedVersion(latest_app, 1, R"({"v":1})");
  SeedVersion(latest_app, 2, R"({"v":2})");
  // Serves twice: it is the highest version of latest_app, and also the version of another app
  // that foreign_app is pointed at below.
  const int64_t other = SeedVersion(latest_app, 3, R"({"v":3})");
  // Pins version 1 although version 2 exists, so getting {"v":1} back shows that the published
  // version goes ahead of the highest number.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", pinned_app)
                       .UpdateColumns(ctx_, {{"published_version_id", v1}}));
  // The id exists but its version belongs to latest_app, so a lookup by id alone would wrongly
  // serve {"v":3} here.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", foreign_app)
                       .UpdateColumns(ctx_, {{"published_version_id", other}}));

  struct Case {
    const char* name;
    int64_t id;
    const char* want;  // nullptr: absent
  };
  for (const Case& c :
       {Case{"published version", pinned, R"({"v":1})"},
        Case{"latest version", latest, R"({"v":3})"}, Case{"no version", versionless, nullptr}}) {
    SCOPED_TRACE(c.name);
    Result<std::optional<WorkflowTemplateSnapshotPO>> got =
        GetWorkflowTemplateSnapshot(*store_, ctx_, c.id);
    ZELNOR_ASSERT_OK(got);
    ASSERT_EQ(got->has_value(), c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_TRUE(SameJSON((*got)->SnapshotJSON.text, c.want));
      // The served snapshot carries a time of its own even though no snapshot row is stored for
      // the template.
      EXPECT_FALSE((*got)->UpdatedAt.IsZero());
    }
  }
  // Reported as an error and not as an empty result, so a broken reference cannot be mistaken for
  // an app that has no version yet.
  Result<std::optional<WorkflowTemplateSnapshotPO>> wrong =
      GetWorkflowTemplateSnapshot(*store_, ctx_, foreign);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(orm::ErrRecordNotFound));
  // Nothing was stored for the converted templates.
  EXPECT_EQ(Count("workflow_template_snapshots"), 0);
}

TEST_P(TemplatesTest, AppAndWorkspaceLookups) {
  database::WorkspacePO ws;
  ws.WorkspaceID = "legacy-1";
  ws.OstrandeWorkspaceID = "ws-1";
  // This row is what lets the "legacy id mapped" case below turn legacy-1 into ws-1.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &ws));
  const int64_t t = SeedTemplate({});
  AppSeed gone;
  gone.deleted = true;
  gone.workspace = "ws-app";
  const int64_t app = SeedApp(t, gone);
  Result<std::optional<WorkflowAppPO>> found = GetWorkflowAppByLegacyTemplateID(*store_, ctx_, t);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->ID, app);  // deleted apps count
  EXPECT_EQ((*found)->WorkspaceID, "ws-app");
  // An unknown template id is no failure: the call succeeds with an empty optional.
  Result<std::optional<WorkflowAppPO>> none =
      GetWorkflowAppByLegacyTemplateID(*store_, ctx_, 999999);
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  struct Case {
    const char* name;
    std::string legacy;
    std::optional<std::string> pub;
    std::string want;
  };
  // In the first case legacy-1 would map to ws-1, so the answer ws-9 shows that the public id is
  // taken without consulting the mapping.
  const Case cases[] = {
      {"public id wins", "legacy-1", "ws-9", "ws-9"},
      {"legacy id mapped", "legacy-1", std::nullopt, "ws-1"},
      {"neither", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The template is never stored; the workspace is worked out from the two fields of the struct
    // passed in.
    WorkflowTemplatePO tmpl;
    tmpl.LegacyWorkspaceID = c.legacy;
    tmpl.OstrandeWorkspaceID = c.pub;
    Result<std::string> got = ResolveWorkflowTemplateWorkspaceID(*store_, ctx_, tmpl);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST_P(TemplatesTest, SnapshotListingLeavesOutConvertedTemplates) {
  const int64_t plain = SeedTemplate({});
  TemplateSeed gone;
  gone.status = "deleted";
  const int64_t deleted = SeedTemplate(gone);
  const int64_t converted = SeedTemplate({});
  // The converted template has a stored snapshot as well, so its absence from the result comes
  // from its app and not from a missing row.
  for (int64_t id : {plain, deleted, converted}) SeedSnapshot(id, kSnapshot);
  SeedApp(converted, {});
  Result<std::vector<WorkflowTemplateSnapshotPO>> got =
      ListWorkflowTemplateSnapshots(*store_, ctx_);
  ZELNOR_ASSERT_OK(got);
  // A deleted template stays in this listing, unlike a converted one, and the rows come in the
  // order the templates were created.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].TemplateID, plain);
  EXPECT_EQ((*got)[1].TemplateID, deleted);
}

TEST_P(TemplatesTest, Categories) {
  WorkflowTemplateCategoryPO c;
  c.Name = "Portraits";
  ZELNOR_ASSERT_OK(CreateWorkflowTemplateCategory(*store_, ctx_, &c));
  EXPECT_GT(c.ID, 0);
  EXPECT_EQ(c.Status, "draft");
  // B and A share the order value 1, and B is created first. The listings below expect B ahead of
  // A, so the name does not break the tie.
  const int64_t b = SeedCategory("B", "published", 1);
  const int64_t a = SeedCategory("A", "published", 1);
  const int64_t z = SeedCategory("Z", "published", -1);

  // Moves time on from the creation, so that the UpdatedAt check cannot pass on the time stored
  // back then.
  clock_.Advance(std::chrono::seconds(5));
  Result<std::optional<WorkflowTemplateCategoryPO>> up = UpdateWorkflowTemplateCategory(
      *store_, ctx_, c.ID, {{"name", "Faces"}, {"status", "published"}});
  ASSERT_TRUE(up.has_value() && up->has_value()) << (up ? "" : up.error().Text());
  EXPECT_EQ((*up)->Name, "Faces");
  EXPECT_EQ((*up)->Status, "published");
  EXPECT_TRUE(SameTime((*up)->UpdatedAt, clock_.StoredNow()));

  // Drops what the setup sent, so the count below covers a single call. An empty map must not
  // issue an UPDATE; it just returns the current row.
  statements_.Clear();
  Result<std::optional<WorkflowTemplateCategoryPO>> same =
      UpdateWorkflowTemplateCategory(*store_, ctx_, c.ID, {});
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ(statements_.Sent(), 1u);  // only the read
  // An unknown category gives success with an empty optional. UpdateWorkflowTemplate differs:
  // there an unknown id is orm::ErrRecordNotFound.
  Result<std::optional<WorkflowTemplateCategoryPO>> none =
      UpdateWorkflowTemplateCategory(*store_, ctx_, 999999, {{"name", "x"}});
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  clock_.Advance(std::chrono::seconds(5));
  ZELNOR_ASSERT_OK(DeleteWorkflowTemplateCategory(*store_, ctx_, b, 42));
  // Deleting an unknown category succeeds too, so callers need not look first.
  ZELNOR_ASSERT_OK(DeleteWorkflowTemplateCategory(*store_, ctx_, 999999, 42));
  // Deletion only marks the row, and the lookup by id does not filter on status, so the category
  // is still found.
  Result<std::optional<WorkflowTemplateCategoryPO>> gone =
      GetWorkflowTemplateCategoryByID(*store_, ctx_, b);
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  EXPECT_EQ((*gone)->Status, "deleted");
  ASSERT_TRUE((*gone)->DeletedAt.has_value());
  // Both times are the same instant, so the deletion has to take the clock once or at least store
  // one value in both columns.
  EXPECT_TRUE(SameTime(*(*gone)->DeletedAt, (*gone)->UpdatedAt));
  EXPECT_TRUE(SameTime((*gone)->UpdatedAt, clock_.StoredNow()));
  EXPECT_EQ((*gone)->UpdatedBy, std::optional<int64_t>(42));

  struct Case {
    const char* name;
    ListWorkflowTemplateCategoriesOption option;
    std::vector<int64_t> want;
  };
  // The options are a status and a list of ids to leave out. " published " matches z, c and a: c
  // was published by the update above, and b has been deleted since. An empty status does not
  // filter, which is why the deleted b is still listed in the first and third cases.
  const Case cases[] = {
      {"all, deleted included", {}, {z, c.ID, b, a}},
      {"trimmed status", {" published ", {}}, {z, c.ID, a}},
      {"excluded ids", {"", {a, z}}, {c.ID, b}},
      {"deleted only", {"deleted", {}}, {b}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Result<std::vector<WorkflowTemplateCategoryPO>> got =
        ListWorkflowTemplateCategories(*store_, ctx_, k.option);
    ZELNOR_ASSERT_OK(got);
    std::vector<int64_t> ids;
    for (const WorkflowTemplateCategoryPO& x : *got) ids.push_back(x.ID);
    // Comparing vectors checks the order as well as the members.
    EXPECT_EQ(ids, k.want);
  }
}

// Update maps name columns: anything but a stored column of the record is refused unsent.
TEST_P(TemplatesTest, UpdateMapsAreCheckedBeforeAnyStatement) {
  const int64_t t = SeedTemplate({});
  const int64_t c = SeedCategory("Cat", "published", 0);
  const WorkflowTemplatePO before = BaseRow(t);
  // The kinds of map to refuse: a column that does not exist, a name that carries SQL text, the
  // primary key, the app fields that the record has but the table does not store, and one column
  // given twice. Column names become part of the statement and cannot be bound as parameters, so
  // they must match a stored column exactly.
  const std::vector<orm::ColumnMap> bad = {
      {{"nope", "x"}},
      {{"title\" = 'x', \"status", "x"}},
      {{"id", int64_t{5}}},
      {{"app_id", int64_t{5}}},
      {{"app_homepage_visible", false}},
      {{"app_canvas_visible", false}},
      {{"title", "ok"}, {"title", "twice"}},
  };
  for (const orm::ColumnMap& m : bad) {
    SCOPED_TRACE(m.items()[0].first);
    // Needed in each round, because the fixture's recorder keeps counting across calls.
    statements_.Clear();
    Result<std::optional<WorkflowTemplatePO>> ut = UpdateWorkflowTemplate(*store_, ctx_, t, m, "");
    ASSERT_FALSE(ut.has_value());
    EXPECT_TRUE(ut.error().Is(orm::ErrInvalidColumn)) << ut.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    if (m.items()[0].first.rfind("app_", 0) == 0) continue;  // category has no such field either
    Result<std::optional<WorkflowTemplateCategoryPO>> uc =
        UpdateWorkflowTemplateCategory(*store_, ctx_, c, m);
    ASSERT_FALSE(uc.has_value());
    EXPECT_TRUE(uc.error().Is(orm::ErrInvalidColumn)) << uc.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  const WorkflowTemplatePO after = BaseRow(t);
  EXPECT_EQ(after.Title, before.Title);
  // An unchanged UpdatedAt shows that the row was not even touched, which equal titles alone would
  // not.
  EXPECT_TRUE(SameTime(after.UpdatedAt, before.UpdatedAt));
}

TEST_P(TemplatesTest, UpdateAndDelete) {
  const int64_t t = SeedTemplate({});
  clock_.Advance(std::chrono::seconds(3));
  // The map and the snapshot go in one call. The template has no snapshot row yet, so this one is
  // inserted.
  Result<std::optional<WorkflowTemplatePO>> got = UpdateWorkflowTemplate(
      *store_, ctx_, t, {{"title", "Renamed"}, {"status", "draft"}}, kSnapshot);
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().Text());
  EXPECT_EQ((*got)->Title, "Renamed");
  EXPECT_EQ((*got)->Status, "draft");
  EXPECT_TRUE(SameTime((*got)->UpdatedAt, clock_.StoredNow()));
  Result<std::optional<WorkflowTemplateSnapshotPO>> snap =
      GetWorkflowTemplateSnapshot(*store_, ctx_, t);
  ASSERT_TRUE(snap.has_value() && snap->has_value());
  EXPECT_TRUE(SameTime((*snap)->UpdatedAt, clock_.StoredNow()));

  // A second snapshot replaces the first.
  clock_.Advance(std::chrono::seconds(3));
  // An empty map with a snapshot still writes the snapshot; an empty snapshot string, as other
  // tests pass, goes with updates that leave it alone.
  ZELNOR_ASSERT_OK(UpdateWorkflowTemplate(*store_, ctx_, t, {}, R"({"nodes":[]})"));
  snap = GetWorkflowTemplateSnapshot(*store_, ctx_, t);
  ASSERT_TRUE(snap.has_value() && snap->has_value());
  EXPECT_TRUE(SameJSON((*snap)->SnapshotJSON.text, R"({"nodes":[]})"));
  EXPECT_TRUE(SameTime((*snap)->UpdatedAt, clock_.StoredNow()));
  // Still one row after two writes: the second write replaced the row in place.
  EXPECT_EQ(Count("workflow_template_snapshots"), 1);

  clock_.Advance(std::chrono::seconds(3));
  ZELNOR_ASSERT_OK(DeleteWorkflowTemplate(*store_, ctx_, t, 77));
  // The row is read from the table because deletion is a status change with a time and a user, not
  // the removal of the row.
  const WorkflowTemplatePO row = BaseRow(t);
  EXPECT_EQ(row.Status, "deleted");
  ASSERT_TRUE(row.DeletedAt.has_value());
  EXPECT_TRUE(SameTime(*row.DeletedAt, clock_.StoredNow()));
  EXPECT_TRUE(SameTime(row.UpdatedAt, clock_.StoredNow()));
  EXPECT_EQ(row.UpdatedBy, std::optional<int64_t>(77));
  // Deleting the template leaves its snapshot stored.
  EXPECT_EQ(Count("workflow_template_snapshots"), 1);
}

TEST_P(TemplatesTest, ConvertedAndUnknownTemplatesAreRefused) {
  const int64_t t = SeedTemplate({});
  // An app that refers to the template is all that makes it converted; nothing on the template row
  // is set here.
  const int64_t app = SeedApp(t, {});
  const WorkflowTemplatePO before = BaseRow(t);
  const std::string converted =
      "template has been converted to app " + std::to_string(app) + "; manage it through Apps";
  struct Case {
    const char* name;
    // The calls return different Result types, so each case reduces its own to an Error to fit one
    // table.
    std::function<Error()> call;
    std::string want;  // empty: record not found
  };
  // The first case changes nothing and is refused all the same, so the conversion check has to run
  // before an update is dismissed as empty. The delete carries its own prefix ahead of the same
  // text.
  const Case cases[] = {
      {"update, empty",
       [&] { return testsupport::ErrorOf(UpdateWorkflowTemplate(*store_, ctx_, t, {}, "")); },
       "update workflow template: " + converted},
      {"update, map and snapshot",
       [&] {
         return testsupport::ErrorOf(
             UpdateWorkflowTemplate(*store_, ctx_, t, {{"title", "x"}}, kSnapshot));
       },
       "update workflow template: " + converted},
      {"delete", [&] { return testsupport::ErrorOf(DeleteWorkflowTemplate(*store_, ctx_, t, 1)); },
       "delete workflow template: " + converted},
      {"update unknown",
       [&] { return testsupport::ErrorOf(UpdateWorkflowTemplate(*store_, ctx_, 999999, {}, "")); },
       ""},
      {"delete unknown",
       [&] { return testsupport::ErrorOf(DeleteWorkflowTemplate(*store_, ctx_, 999999, 1)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.call();
    ASSERT_FALSE(e.IsNil());
    if (c.want.empty()) {
      // Checked by identity and not by text, since this is the error that callers can test for.
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want);
    }
  }
  const WorkflowTemplatePO after = BaseRow(t);
  EXPECT_EQ(after.Title, before.Title);
  EXPECT_EQ(after.Status, before.Status);
  // One of the refused updates carried a snapshot, so this also shows that none was written ahead
  // of the refusal.
  EXPECT_EQ(Count("workflow_template_snapshots"), 0);
}

TEST_P(TemplatesTest, FaultInSnapshotUpsertOfUpdateLeavesBothRows) {
  const int64_t t = SeedTemplate({});
  SeedSnapshot(t, kSnapshot);
  const WorkflowTemplatePO before = BaseRow(t);
  const Error injected = Error::New("injected");
  // BEGIN, the lock, the app lookup, the template update, the snapshot upsert.
  statements_.FailAt(5, injected);
  Result<std::optional<WorkflowTemplatePO>> got =
      UpdateWorkflowTemplate(*store_, ctx_, t, {{"title", "Lost"}}, R"({"nodes":[]})");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(injected)) << got.error().Text();
  // The template update, the fourth statement, had already gone through when the fifth failed. The
  // old title therefore proves that the two writes share one transaction.
  EXPECT_EQ(BaseRow(t).Title, before.Title);
  Result<std::optional<WorkflowTemplateSnapshotPO>> snap =
      GetWorkflowTemplateSnapshot(*store_, ctx_, t);
  ASSERT_TRUE(snap.has_value() && snap->has_value());
  EXPECT_TRUE(SameJSON((*snap)->SnapshotJSON.text, kSnapshot));
}

TEST_P(TemplatesTest, SnapshotCompareAndSet) {
  const int64_t t = SeedTemplate({});
  SeedSnapshot(t, kSnapshot);
  Result<std::optional<WorkflowTemplateSnapshotPO>> snap =
      GetWorkflowTemplateSnapshot(*store_, ctx_, t);
  ASSERT_TRUE(snap.has_value() && snap->has_value());
  // UpdatedAt serves as the version of the snapshot: a rewrite succeeds only while the stored time
  // still equals the one the caller read.
  const Time seen = (*snap)->UpdatedAt;
  // The clock has to move before the successful write. Otherwise the new UpdatedAt would equal
  // seen, and the repeated attempt at the end would match again.
  clock_.Advance(std::chrono::seconds(1));
  Result<bool> stale = UpdateWorkflowTemplateSnapshotIfUnchanged(
      *store_, ctx_, t, seen.Add(-std::chrono::seconds(1)), R"({"stale":true})");
  ZELNOR_ASSERT_OK(stale);
  // Losing the comparison is an ordinary false and not an error, and the missing row below gives
  // the same answer, so the caller cannot tell the two apart.
  EXPECT_FALSE(*stale);
  Result<bool> missing =
      UpdateWorkflowTemplateSnapshotIfUnchanged(*store_, ctx_, 999999, seen, R"({})");
  ZELNOR_ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
  Result<bool> fresh =
      UpdateWorkflowTemplateSnapshotIfUnchanged(*store_, ctx_, t, seen, R"({"fresh":true})");
  ZELNOR_ASSERT_OK(fresh);
  EXPECT_TRUE(*fresh);
  snap = GetWorkflowTemplateSnapshot(*store_, ctx_, t);
  ASSERT_TRUE(snap.has_value() && snap->has_value());
  EXPECT_TRUE(SameJSON((*snap)->SnapshotJSON.text, R"({"fresh":true})"));
  EXPECT_TRUE(SameTime((*snap)->UpdatedAt, clock_.StoredNow()));
  // The same expectation again is stale now.
  Result<bool> again =
      UpdateWorkflowTemplateSnapshotIfUnchanged(*store_, ctx_, t, seen, R"({"again":true})");
  ZELNOR_ASSERT_OK(again);
  EXPECT_FALSE(*again);
}

TEST_P(TemplatesTest, OriginsAndVersionNumbers) {
  // A null origin is refused with a message of its own before anything is read from it.
  Status nil = CreateWorkflowProjectTemplateOrigin(*store_, ctx_, nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(), "workflow project template origin is required");
  WorkflowProjectTemplateOriginPO first;
  first.ProjectID = "proj-1";
  first.TemplateID = 1;
  first.TemplateSnapshotUpdatedAt = clock_.StoredNow();
  first.AppliedByUserID = 5;
  ZELNOR_ASSERT_OK(CreateWorkflowProjectTemplateOrigin(*store_, ctx_, &first));
  // The same project with another template: the second write reports success but changes nothing,
  // as the read below still finds template 1.
  WorkflowProjectTemplateOriginPO second = first;
  second.TemplateID = 2;
  ZELNOR_ASSERT_OK(CreateWorkflowProjectTemplateOrigin(*store_, ctx_, &second));
  Result<std::optional<WorkflowProjectTemplateOriginPO>> got =
      GetWorkflowProjectTemplateOrigin(*store_, ctx_, " proj-1 ");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->TemplateID, 1);
  EXPECT_EQ((*got)->AppliedByUserID, 5);

  // A workflow without versions yields 0 rather than an error or an empty optional.
  Result<int64_t> none = LatestWorkflowVersionNumber(*store_, ctx_, "wf-1");
  ZELNOR_ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  // Inserted out of order, so that the last row written, 2, is not the answer; only the highest
  // number, 3, is.
  for (int64_t v : {1, 3, 2}) {
    WorkflowVersionPO row;
    row.WorkflowID = "wf-1";
    row.Version = v;
    row.OwnerType = "user";
    row.OwnerID = "1";
    row.GraphDraft = orm::Json("{}");
    row.CompiledPlan = orm::Json("{}");
    row.Status = "draft";
    Status st = db_.Create(ctx_, &row);
    ZELNOR_ASSERT_OK(st);
  }
  Result<int64_t> latest = LatestWorkflowVersionNumber(*store_, ctx_, "wf-1");
  ZELNOR_ASSERT_OK(latest);
  EXPECT_EQ(*latest, 3);
}

TEST_P(TemplatesTest, ApplyCounterIsOneStatement) {
  const int64_t t = SeedTemplate({});
  ZELNOR_ASSERT_OK(IncrementWorkflowTemplateApplyCount(*store_, ctx_, t));
  ZELNOR_ASSERT_OK(IncrementWorkflowTemplateApplyCount(*store_, ctx_, 999999));
  // Two calls, two statements: the counter is raised without a read before it and without a
  // transaction around it. The unknown id is accepted and changes no row.
  EXPECT_EQ(statements_.Sent(), 2u);
  EXPECT_EQ(BaseRow(t).ApplyCount, 1);
}

TEST_P(TemplatesTest, BlankIDsSendNothing) {
  WorkflowProjectTemplateOriginPO padded;
  // Padding is refused on a write although reads trim it. A row stored as " proj " could not be
  // found again, because the lookup would search for "proj".
  padded.ProjectID = " proj ";
  padded.TemplateID = 1;
  padded.AppliedByUserID = 1;
  padded.TemplateSnapshotUpdatedAt = clock_.StoredNow();
  WorkflowProjectTemplateOriginPO blank = padded;
  blank.ProjectID = "  ";
  struct Case {
    const char* name;
    std::function<Error()> call;
    bool refused;
  };
  // Reads with a blank id succeed with an empty result, while origin writes with a blank or padded
  // id fail. Both are settled before a statement is sent.
  const Case cases[] = {
      {"source project \"\"",
       [&] {
         return testsupport::ErrorOf(GetWorkflowTemplateBySourceProjectID(*store_, ctx_, ""));
       },
       false},
      {"source project \"  \"",
       [&] {
         return testsupport::ErrorOf(GetWorkflowTemplateBySourceProjectID(*store_, ctx_, "  "));
       },
       false},
      {"origin read \"\"",
       [&] { return testsupport::ErrorOf(GetWorkflowProjectTemplateOrigin(*store_, ctx_, "")); },
       false},
      {"origin read \"  \"",
       [&] { return testsupport::ErrorOf(GetWorkflowProjectTemplateOrigin(*store_, ctx_, "  ")); },
       false},
      {"version number \"\"",
       [&] { return testsupport::ErrorOf(LatestWorkflowVersionNumber(*store_, ctx_, "")); }, false},
      {"version number \"  \"",
       [&] { return testsupport::ErrorOf(LatestWorkflowVersionNumber(*store_, ctx_, "  ")); },
       false},
      {"origin write blank",
       [&] {
         return testsupport::ErrorOf(CreateWorkflowProjectTemplateOrigin(*store_, ctx_, &blank));
       },
       true},
      {"origin write padded",
       [&] {
         return testsupport::ErrorOf(CreateWorkflowProjectTemplateOrigin(*store_, ctx_, &padded));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error e = c.call();
    // IsNil is true for success, so it has to be the opposite of refused.
    EXPECT_EQ(e.IsNil(), !c.refused) << (e.IsNil() ? "" : e.Text());
    if (c.refused) {
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound));
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Count("workflow_project_template_origins"), 0);
}

TEST_P(TemplatesTest, DoneContextsSendNothing) {
  // The records are filled in as a normal call would need them, so that the done context is what
  // stops the call and not some other check on its arguments.
  WorkflowTemplateCategoryPO cat;
  cat.Name = "c";
  WorkflowTemplatePO t;
  t.Title = "t";
  WorkflowTemplateSnapshotPO s;
  s.SnapshotJSON = orm::Json(kSnapshot);
  WorkflowProjectTemplateOriginPO o;
  o.ProjectID = "p";
  using testsupport::ErrorOf;
  // Each entry takes the context as a parameter and must use it in place of ctx_, or the call
  // would run with a live one. A catalog function that takes a context needs an entry here to be
  // covered. The ids need not exist, since no statement may reach the database.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"CreateWorkflowTemplateCategory",
           [&](const Context& c) {
             return ErrorOf(CreateWorkflowTemplateCategory(*store_, c, &cat));
           }},
          {"UpdateWorkflowTemplateCategory",
           [&](const Context& c) {
             return ErrorOf(UpdateWorkflowTemplateCategory(*store_, c, 1, {{"name", "x"}}));
           }},
          {"DeleteWorkflowTemplateCategory",
           [&](const Context& c) {
             return ErrorOf(DeleteWorkflowTemplateCategory(*store_, c, 1, 1));
           }},
          {"GetWorkflowTemplateCategoryByID",
           [&](const Context& c) {
             return ErrorOf(GetWorkflowTemplateCategoryByID(*store_, c, 1));
           }},
          {"ListWorkflowTemplateCategories",
           [&](const Context& c) {
             return ErrorOf(ListWorkflowTemplateCategories(*store_, c, {}));
           }},
          {"CreateWorkflowTemplateWithSnapshot",
           [&](const Context& c) {
             return ErrorOf(CreateWorkflowTemplateWithSnapshot(*store_, c, &t, &s));
           }},
          {"GetWorkflowTemplateByID",
           [&](const Context& c) { return ErrorOf(GetWorkflowTemplateByID(*store_, c, 1)); }},
          {"GetWorkflowTemplateBySourceProjectID",
           [&](const Context& c) {
             return ErrorOf(GetWorkflowTemplateBySourceProjectID(*store_, c, "p"));
           }},
          {"GetWorkflowTemplateByOriginalTitle",
           [&](const Context& c) {
             return ErrorOf(GetWorkflowTemplateByOriginalTitle(*store_, c, "t"));
           }},
          {"GetWorkflowAppByLegacyTemplateID",
           [&](const Context& c) {
             return ErrorOf(GetWorkflowAppByLegacyTemplateID(*store_, c, 1));
           }},
          {"UpdateWorkflowTemplate",
           [&](const Context& c) {
             return ErrorOf(UpdateWorkflowTemplate(*store_, c, 1, {}, ""));
           }},
          {"DeleteWorkflowTemplate",
           [&](const Context& c) { return ErrorOf(DeleteWorkflowTemplate(*store_, c, 1, 1)); }},
          {"IncrementWorkflowTemplateApplyCount",
           [&](const Context& c) {
             return ErrorOf(IncrementWorkflowTemplateApplyCount(*store_, c, 1));
           }},
          {"GetWorkflowTemplateSnapshot",
           [&](const Context& c) { return ErrorOf(GetWorkflowTemplateSnapshot(*store_, c, 1)); }},
          {"ListWorkflowTemplateSnapshots",
           [&](const Context& c) { return ErrorOf(ListWorkflowTemplateSnapshots(*store_, c)); }},
          {"UpdateWorkflowTemplateSnapshotIfUnchanged",
           [&](const Context& c) {
             return ErrorOf(UpdateWorkflowTemplateSnapshotIfUnchanged(*store_, c, 1,
                                                                      clock_.StoredNow(), "{}"));
           }},
          {"CreateWorkflowProjectTemplateOrigin",
           [&](const Context& c) {
             return ErrorOf(CreateWorkflowProjectTemplateOrigin(*store_, c, &o));
           }},
          {"GetWorkflowProjectTemplateOrigin",
           [&](const Context& c) {
             return ErrorOf(GetWorkflowProjectTemplateOrigin(*store_, c, "p"));
           }},
          {"LatestWorkflowVersionNumber",
           [&](const Context& c) { return ErrorOf(LatestWorkflowVersionNumber(*store_, c, "w")); }},
          {"ListWorkflowTemplates",
           [&](const Context& c) { return ErrorOf(ListWorkflowTemplates(*store_, c, {})); }},
      });
}

// The parameter names the dialect, so each test above runs twice and its expectations have to hold
// on both databases.
INSTANTIATE_TEST_SUITE_P(Dialects, TemplatesTest, ::testing::Values("postgres", "sqlite"));

// ---- concurrency, PostgreSQL only

class TemplateConcurrencyTest : public TemplatesTest {};

// A conversion that holds the template row commits while an update waits for it: the update then
// fails with the conversion text and writes nothing.
TEST_P(TemplateConcurrencyTest, UpdateWaitingOnAConversionFailsAfterIt) {
  const int64_t t = SeedTemplate({});
  // The conversion needs a connection apart from the one the updater uses, or the two could not
  // wait for each other.
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Result<orm::Session> tx = other->Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  // Takes the row lock that an update asks for first, so the updater stops here before it looks
  // for an app.
  ZELNOR_ASSERT_OK(tx->Exec(ctx_, "SELECT id FROM workflow_templates WHERE id = ? FOR UPDATE", t));
  WorkflowAppPO app;
  app.LegacyTemplateID = t;
  app.Slug = "converted";
  app.Title = "Converted";
  app.OwnerUserID = 1;
  app.Visibility = "public";
  app.Status = "published";
  app.OutputType = "image";
  // Still uncommitted, so other sessions cannot see the app yet. If the update looked for it
  // before holding the lock, it would find none and go on to write.
  ZELNOR_ASSERT_OK(tx->Create(ctx_, &app));

  Result<std::optional<WorkflowTemplatePO>> got;
  // got is written by this thread and read by the test only after join, so it needs no lock.
  std::thread updater([&] {
    got = UpdateWorkflowTemplate(*store_, ctx_, t, {{"title", "Late"}}, kSnapshot);
  });
  // Wait until the updater is blocked on the row lock.
  bool waiting = false;
  // Up to 600 polls 50 ms apart, about 30 seconds, so an updater that never blocks makes the test
  // fail rather than hang.
  for (int i = 0; i < 600 && !waiting; ++i) {
    int64_t n = 0;
    // Asked on other and not on tx, because PostgreSQL can keep showing the same activity data for
    // the length of a transaction.
    Result<bool> found = other->ScanRow(ctx_, &n,
                                        "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                        "current_database() AND wait_event_type = 'Lock'");
    waiting = found && *found && n > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // EXPECT lets the test go on to the commit and the join. Returning here would destroy a thread
  // that is still joinable, which ends the process.
  EXPECT_TRUE(waiting);
  // Releases the row and makes the app visible in one step, so the updater's app lookup, a
  // statement after its lock, finds the app.
  ZELNOR_ASSERT_OK(tx->Commit(ctx_));
  updater.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "update workflow template: template has been converted to app " +
                                    std::to_string(app.ID) + "; manage it through Apps");
  // "Template" is the title the seed gave, so the late update left no trace.
  EXPECT_EQ(BaseRow(t).Title, "Template");
  EXPECT_EQ(Count("workflow_template_snapshots"), 0);
}

// The other order: an update holding the template row keeps a conversion out until it commits.
TEST_P(TemplateConcurrencyTest, ConversionWaitsForAnUpdateHoldingTheRow) {
  const int64_t t = SeedTemplate({});
  // Holds the updater at its first UPDATE statement. The row lock and the app lookup come before
  // it in the transaction, so the lock is already held at the pause.
  testsupport::StatementPause at_update(testsupport::NthStatement("UPDATE", 1));
  orm::Options options;
  options.observer = at_update.Observer();
  // The pause is attached to this session alone, so statements of the other sessions run on.
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Result<std::optional<WorkflowTemplatePO>> got;
  std::thread updater([&] {
    got = UpdateWorkflowTemplate(Store(*paused), ctx_, t, {{"title", "First"}}, "");
  });
  ASSERT_TRUE(at_update.WaitReached());  // the update holds the row lock
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Result<orm::Session> tx = other->Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  // NOWAIT turns the wait into an immediate error. A plain FOR UPDATE would block this thread,
  // which is the one that has to release the updater.
  Result<int64_t> locked =
      tx->Exec(ctx_, "SELECT id FROM workflow_templates WHERE id = ? FOR UPDATE NOWAIT", t);
  EXPECT_FALSE(locked.has_value());  // a conversion cannot take the row meanwhile
  // In PostgreSQL the failed statement has aborted the transaction, so it can only be rolled back.
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  // Has to come before join, since the updater is still held at its UPDATE.
  at_update.Release();
  updater.join();
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(BaseRow(t).Title, "First");
}

TEST_P(TemplateConcurrencyTest, SixteenRewritesWithOneExpectationChangeOnce) {
  const int64_t t = SeedTemplate({});
  SeedSnapshot(t, kSnapshot);
  // One reading shared by the sixteen writers, so each of them starts from an expectation that is
  // true at that moment.
  const Time seen = GetWorkflowTemplateSnapshot(*store_, ctx_, t).value()->UpdatedAt;
  // Gives the winner's write a time other than seen. Without the step the stored time would stay
  // equal and later writers would succeed as well.
  clock_.Advance(std::chrono::seconds(1));
  std::atomic<int> changed{0};
  std::atomic<int> failed{0};
  testsupport::RunAtOnce(16, [&](int i) {
    Result<bool> r = UpdateWorkflowTemplateSnapshotIfUnchanged(
        *store_, ctx_, t, seen, R"({"writer":)" + std::to_string(i) + "}");
    // Three outcomes are kept apart: an error, a change, and a plain false for a writer that came
    // too late. One change and no errors leave fifteen of the last kind.
    if (!r) {
      ++failed;
    } else if (*r) {
      ++changed;
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(changed.load(), 1);
}

TEST_P(TemplateConcurrencyTest, SixteenOriginsOfOneProjectKeepTheFirst) {
  WorkflowProjectTemplateOriginPO first;
  first.ProjectID = "proj";
  first.TemplateID = 100;
  first.TemplateSnapshotUpdatedAt = clock_.StoredNow();
  first.AppliedByUserID = 1;
  // Stored before the threads start, so the row that must survive is known: template 100, against
  // 200 to 215 from the threads.
  ZELNOR_ASSERT_OK(CreateWorkflowProjectTemplateOrigin(*store_, ctx_, &first));
  std::atomic<int> failed{0};
  testsupport::RunAtOnce(16, [&](int i) {
    WorkflowProjectTemplateOriginPO o = first;
    o.TemplateID = 200 + i;
    // A thread that finds the project taken has to get success, not a duplicate-key error.
    if (!CreateWorkflowProjectTemplateOrigin(*store_, ctx_, &o).ok()) ++failed;
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Count("workflow_project_template_origins"), 1);
  EXPECT_EQ(GetWorkflowProjectTemplateOrigin(*store_, ctx_, "proj").value()->TemplateID, 100);
}

TEST_P(TemplateConcurrencyTest, ConcurrentAppliesAllCount) {
  const int64_t t = SeedTemplate({});
  constexpr int kThreads = 20;
  constexpr int kEach = 50;  // 1,000 applies
  std::atomic<int> failed{0};
  testsupport::RunAtOnce(kThreads, [&](int) {
    for (int k = 0; k < kEach; ++k) {
      // Failures are counted separately, so a wrong total below points to lost increments and not
      // to calls that returned an error.
      if (!IncrementWorkflowTemplateApplyCount(*store_, ctx_, t).ok()) ++failed;
    }
  });
  EXPECT_EQ(failed.load(), 0);
  // Reading the count and writing it back in separate statements could lose increments here;
  // adding to it inside one UPDATE keeps all 20 * 50 = 1,000.
  EXPECT_EQ(BaseRow(t).ApplyCount, kThreads * kEach);
}

// These tests rely on FOR UPDATE, NOWAIT and pg_stat_activity, which SQLite does not have.
INSTANTIATE_TEST_SUITE_P(Postgres, TemplateConcurrencyTest, ::testing::Values("postgres"));

}  // namespace
}  // namespace zelnor::workflow
