/*
 * Checks the workspace identity rules in two layers: plain tests for selection, id syntax,
 * condition texts, context values and null sessions, then tests on PostgreSQL for the mapping
 * queries and the Resolver. The database fixture writes its rows through db_ and offers counted_,
 * a second session that reaches the same database through a counting proxy. Tests that claim a
 * number of statements must therefore run the code under test on counted_ inside Statements, while
 * set-up on db_ stays out of the count.
 */
#include "zelnor/capability/workspaceownership/workspaceownership.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/counting_proxy.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::workspaceownership {
namespace {

using database::ProjectPO;
using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;
using database::WorkspacePO;

// Lets a failure message print an Error that may hold no error, as after a call that was expected
// to fail but succeeded.
std::string ErrText(const Error& e) { return e ? e.Text() : "<nil>"; }

// ---- rules without a database

class FixedResolver : public LegacyWorkspaceResolver {
 public:
  // Ids not listed here fail with "no such alias", which stands for a lookup failure in the host.
  std::map<std::string, Result<std::string>> answers;
  // Counts every call, failed ones included, so a test can tell a cached answer from a repeated
  // question.
  int calls = 0;
  Result<std::string> ResolveLegacyWorkspace(const Context&, std::string_view id) override {
    ++calls;
    auto it = answers.find(std::string(id));
    if (it == answers.end()) return Fail(Error::New("no such alias"));
    return it->second;
  }
};

// Covers each way out of ResolveWorkspaceSelection: no selection, one agreed id, disagreement, no
// resolver, a bad answer and bad input.
TEST(WorkspaceSelectionTest, Resolution) {
  FixedResolver resolver;
  resolver.answers = {{"legacy-1", std::string("pub-1")},
                      {"legacy-bad", std::string("-bad")},
                      {"legacy-2", std::string("pub-2")}};
  const Error lookup_failure = Error::New("no such alias");
  struct Case {
    std::string name;
    std::vector<WorkspaceSelection> selections;
    bool with_resolver;
    std::string want;
    Error want_err;
  };
  // The 256-byte public id passes the scope rule and is stopped by the governance rule, whose
  // limit is 255. "Public" with a capital fails because the namespace is compared byte for byte.
  // The cases with only public ids run without a resolver, which shows that none is needed for
  // them.
  const std::vector<Case> cases = {
      {"none", {}, false, "", Error()},
      {"public", {{"pub-1", "public"}}, false, "pub-1", Error()},
      {"legacy and public naming one workspace",
       {{"legacy-1", "legacy"}, {"pub-1", "public"}, {"legacy-1", "legacy"}},
       true,
       "pub-1",
       Error()},
      {"two public ids",
       {{"pub-1", "public"}, {"pub-2", "public"}},
       false,
       "",
       ErrWorkspaceSelectionConflict},
      {"legacy without resolver",
       {{"legacy-1", "legacy"}},
       false,
       "",
       ErrWorkspaceAliasUnavailable},
      {"alias answer invalid", {{"legacy-bad", "legacy"}}, true, "", ErrWorkspaceSelectionInvalid},
      {"public of 256 bytes",
       {{std::string(256, 'a'), "public"}},
       false,
       "",
       ErrWorkspaceSelectionInvalid},
      {"public starting with a hyphen",
       {{"-pub", "public"}},
       false,
       "",
       ErrWorkspaceSelectionInvalid},
      {"public with a space", {{"pub 1", "public"}}, false, "", ErrWorkspaceSelectionInvalid},
      {"other namespace", {{"pub-1", "Public"}}, false, "", ErrWorkspaceSelectionInvalid},
      {"empty id", {{"", "public"}}, false, "", ErrWorkspaceSelectionInvalid},
  };
  for (const Case& c : cases) {
    // Only some cases get a resolver; the others pass null, which matters just when a legacy id
    // has to be looked up.
    Result<std::string> got = ResolveWorkspaceSelection(
        Context::Background(), c.with_resolver ? &resolver : nullptr, c.selections);
    if (c.want_err) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Is looks through wrapping, which the invalid alias case needs: its sentinel is wrapped
      // with further text, so plain equality would not describe it.
      EXPECT_TRUE(got.error().Is(c.want_err)) << c.name << ": " << got.error().Text();
    } else {
      ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The cache of one call asks the resolver once per legacy id.
  resolver.calls = 0;
  std::vector<WorkspaceSelection> twice = {{"legacy-1", "legacy"}, {"legacy-1", "legacy"}};
  ZELNOR_ASSERT_OK(ResolveWorkspaceSelection(Context::Background(), &resolver, twice));
  EXPECT_EQ(resolver.calls, 1);

  // An alias the resolver does not know keeps the resolver's own text behind a prefix. It carries
  // no sentinel of this package.
  Result<std::string> failed = ResolveWorkspaceSelection(
      Context::Background(), &resolver, std::vector<WorkspaceSelection>{{"legacy-x", "legacy"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "resolve legacy workspace: no such alias");
  // A malformed answer is worded the other way round, with the sentinel first and the detail after
  // it, so callers can match it as an invalid selection.
  Result<std::string> invalid = ResolveWorkspaceSelection(
      Context::Background(), &resolver, std::vector<WorkspaceSelection>{{"legacy-bad", "legacy"}});
  EXPECT_EQ(invalid.error().Text(), "invalid workspace selection: invalid alias response");
}

TEST(WorkspaceIdentifierTest, Rules) {
  // Quotes and backslashes are printable, so they are allowed in a legacy id; they reach the
  // database as values and need no ban.
  EXPECT_TRUE(ValidLegacyID("o'brien\\ws\"1"));
  EXPECT_TRUE(ValidLegacyID(std::string(255, '~')));
  EXPECT_FALSE(ValidLegacyID(std::string(256, 'a')));
  EXPECT_FALSE(ValidLegacyID("ws "));
  EXPECT_FALSE(ValidLegacyID(""));
  // The byte 0x7f is 127, one above the highest accepted value.
  EXPECT_FALSE(ValidLegacyID("ws\x7f"));
  // Uses each of the six punctuation marks that may follow the first byte.
  EXPECT_TRUE(ValidPublicID("A1-.:@_|z"));
  EXPECT_TRUE(ValidPublicID(std::string(255, 'a')));
  // A legacy id and a public id share the 255-byte limit, though the scope rule alone would accept
  // 256.
  EXPECT_FALSE(ValidPublicID(std::string(256, 'a')));
  EXPECT_FALSE(ValidPublicID("_a"));
  // The slash is printable and passes the scope rule, but it is not among the marks the governance
  // rule permits.
  EXPECT_FALSE(ValidPublicID("a/b"));
}

// Compares exact text as well as the number of values, because a placeholder without its value, or
// a value without its placeholder, would break the statement.
TEST(WorkspaceConditionTest, PredicateAndUnscopedTexts) {
  struct Case {
    std::string prefix, public_id;
    std::vector<std::string> legacy;
    std::string want;
    size_t values;
  };
  // The value count is one for the public id plus one for each legacy id, so two legacy ids give
  // three. The first case passes a legacy id with an empty public id and still expects no values:
  // the legacy id alone must not select rows.
  const Case cases[] = {
      {"p.", "", {"ws-1"}, "1 = 0", 0},
      {"projects.", "pub-1", {}, "projects.ostrande_workspace_id = ?", 1},
      {"p.",
       "pub-1",
       {"ws-1"},
       "(p.ostrande_workspace_id = ? OR ((p.ostrande_workspace_id IS NULL OR "
       "p.ostrande_workspace_id = '') AND p.workspace_id IN (?)))",
       2},
      {"",
       "pub-1",
       {"ws-1", "ws-2"},
       "(ostrande_workspace_id = ? OR ((ostrande_workspace_id IS NULL OR ostrande_workspace_id = "
       "'') AND workspace_id IN (?,?)))",
       3},
  };
  for (const Case& c : cases) {
    orm::Expr e = Predicate(c.prefix, c.public_id, c.legacy);
    EXPECT_EQ(e.sql(), c.want);
    EXPECT_EQ(e.args().size(), c.values) << c.want;
  }
  // Unscoped returns plain text without placeholders, so there are no values to check.
  EXPECT_EQ(Unscoped(""),
            "((ostrande_workspace_id IS NULL OR ostrande_workspace_id = '') AND (workspace_id IS "
            "NULL OR workspace_id = ''))");
  EXPECT_EQ(Unscoped("p."),
            "((p.ostrande_workspace_id IS NULL OR p.ostrande_workspace_id = '') AND "
            "(p.workspace_id IS NULL OR p.workspace_id = ''))");
}

TEST(WorkspaceContextTest, RequestScopeAndAdmission) {
  const Context bg = Context::Background();
  // A context without a stored scope gives a default one that is not usable.
  EXPECT_FALSE(RequestScopeFromContext(bg).Usable);
  EXPECT_TRUE(
      RequestScopeFromContext(WithRequestScope(bg, {"pub-1", 7, {"pub-1", "public"}})).Usable);
  // A scope needs both a positive user id and a workspace id; each of these two lines leaves out
  // one of them.
  EXPECT_FALSE(RequestScopeFromContext(WithRequestScope(bg, {"pub-1", 0, {}})).Usable);
  EXPECT_FALSE(RequestScopeFromContext(WithRequestScope(bg, {"", 7, {}})).Usable);

  // An hour ahead leaves ample time for the checks below to run before it expires.
  const Admission later{"pub-1", 7, "gu", "member", Time::Now().Add(std::chrono::hours(1))};
  const Context admitted = WithAdmission(bg, later);
  EXPECT_TRUE(AdmissionFromContext(admitted, 7, "pub-1").Admits);
  EXPECT_FALSE(AdmissionFromContext(admitted, 8, "pub-1").Admits);
  // Workspace ids are compared byte for byte, so a difference in case alone is another workspace.
  EXPECT_FALSE(AdmissionFromContext(admitted, 7, "PUB-1").Admits);
  // The stored admission comes back even when it does not admit this user, so a caller can read it
  // but must still test Admits.
  EXPECT_EQ(AdmissionFromContext(admitted, 8, "pub-1").Admission, later);
  Admission now = later;
  // The outcome does not depend on the clock moving on: expiry must lie strictly after the current
  // time, so an equal reading fails too.
  now.ExpiresAt = Time::Now();  // expires this instant: checked a moment later
  EXPECT_FALSE(AdmissionFromContext(WithAdmission(bg, now), 7, "pub-1").Admits);
  EXPECT_FALSE(AdmissionFromContext(bg, 7, "pub-1").Admits);
}

TEST(LegacyTrendingSourceIDTest, AgreesWithPython) {
  // python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_OID,
  //   "legacy_trending_workflow_apps_v1:" + kind + ":" + slug))'
  struct Case {
    std::string kind, slug, want;
  };
  // The expected ids come from an independent implementation, which pins the prefix, the
  // separators and the name space together. The empty slug shows that the trailing colon stays in
  // the name, and the accented one that the UTF-8 bytes are hashed as they are.
  for (const Case& c : std::vector<Case>{
           {"project", "cinematic-trailer", "b8da79b1-5821-546d-a282-e570571cf294"},
           {"canvas", "cinematic-trailer", "e250676a-931b-5f0d-bef5-dcd139c360ac"},
           {"project", "a", "7dc77a44-f8ee-56e8-9961-d59d28f66351"},
           {"canvas", "", "d98858f6-e605-5c33-bad1-987f16b0c673"},
           {"project", "\xc3\xa9 slug", "031a2d42-d9c5-5e67-bfc0-884b0a1a1a58"},
       }) {
    EXPECT_EQ(LegacyTrendingSourceID(c.kind, c.slug), c.want) << c.kind << ":" << c.slug;
  }
}

// Shows the order of the checks when there is no session: input is validated first, then the
// answers that need no query are given, and only then is the mapping reported as unavailable.
TEST(LegacyMappingTest, WithoutSession) {
  const Context ctx = Context::Background();
  // No ids means nothing to look up, so the null session is not an error.
  ZELNOR_EXPECT_OK(ResolveLegacyBatch(ctx, nullptr, {}));
  const std::vector<std::string> one = {"ws-1"};
  EXPECT_TRUE(ResolveLegacyBatch(ctx, nullptr, one).error() == ErrMappingUnavailable);
  EXPECT_TRUE(LegacyIDs(ctx, nullptr, "pub-1").error() == ErrMappingUnavailable);
  // The malformed id is reported ahead of the absent session.
  EXPECT_TRUE(LegacyIDs(ctx, nullptr, "-bad").error() == ErrWorkspaceSelectionInvalid);
  EXPECT_EQ(*Resolve(ctx, nullptr, "", ""), "");
  // A valid public id is returned without a lookup, so neither the session nor the unrelated
  // legacy id matters.
  EXPECT_EQ(*Resolve(ctx, nullptr, "other-ws", "pub-9"), "pub-9");
  EXPECT_TRUE(Resolve(ctx, nullptr, "ws-1", "").error() == ErrMappingUnavailable);
  // An invalid public id fails the call; it does not fall back to the valid legacy id beside it.
  EXPECT_TRUE(Resolve(ctx, nullptr, "ws-1", "bad id").error() == ErrWorkspaceSelectionInvalid);
}

// ---- on PostgreSQL

class WorkspaceDatabaseTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip in the base set-up does not leave this function, so it has to return here before it
    // uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE((db_.AutoMigrate<WorkspacePO, ProjectPO>(ctx_).ok()));
    // The proxy forwards to the host and port of the test database, and the rewritten DSN points
    // the second session at the proxy.
    Result<std::pair<std::string, std::string>> host = testsupport::DSNHostPort(database_->dsn());
    ZELNOR_ASSERT_OK(host);
    proxy_ = std::make_unique<testsupport::CountingProxy>();
    ASSERT_TRUE(proxy_->Start(host->first, host->second));
    Result<std::string> dsn = testsupport::CountedDSN(database_->dsn(), *proxy_);
    ZELNOR_ASSERT_OK(dsn);
    // A single connection, opened by the query below, keeps the traffic of connecting out of later
    // counts.
    Result<orm::Session> counted = orm::Open(ctx_, orm::kPostgres, *dsn, {.max_open = 1});
    ZELNOR_ASSERT_OK(counted);
    counted_ = *counted;
    ZELNOR_ASSERT_OK(counted_.Query(ctx_, "SELECT 1"));  // the connection, opened
  }
  void TearDown() override {
    // The session closes before the proxy it talks through is destroyed, and the base class tears
    // down last.
    counted_.Close();
    proxy_.reset();
    PostgresSessionTest::TearDown();
  }

  // Passing nullopt leaves the public id unset, while "" stores an empty string; the mapping tests
  // use both forms of a missing id.
  void Workspace(std::string legacy, std::optional<std::string> public_id) {
    WorkspacePO w;
    w.WorkspaceID = std::move(legacy);
    w.OstrandeWorkspaceID = std::move(public_id);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }
  void Project(std::string id, std::string legacy, std::string public_id) {
    ProjectPO p;
    p.ProjectID = std::move(id);
    p.LegacyWorkspaceID = std::move(legacy);
    p.OstrandeWorkspaceID = std::move(public_id);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  // Writes a published app with one version whose source ids are the derived ones. With
  // canvas_matches false the project id still fits but the canvas id does not, which gives a near
  // miss for the frozen-source check.
  void TrendingApp(int64_t id, const std::string& slug, bool canvas_matches = true) {
    WorkflowAppPO app;
    app.ID = id;
    app.Slug = slug;
    app.Title = slug;
    app.Visibility = "public";
    app.Status = "published";
    app.OutputType = "video";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &app));
    WorkflowAppVersionPO v;
    v.AppID = id;
    v.Version = 1;
    v.SourceProjectID = LegacyTrendingSourceID("project", slug);
    v.SourceCanvasID = canvas_matches ? LegacyTrendingSourceID("canvas", slug) : "other";
    v.SnapshotJSON = orm::Json("{}");
    v.InterfaceJSON = orm::Json("{}");
    v.Status = "published";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &v));
  }

  // The statements the counted session sends while fn runs.
  template <class F>
  int64_t Statements(F fn) {
    // The proxy's counter only grows, so the difference is what fn caused, provided nothing else
    // uses the proxy meanwhile.
    const int64_t before = proxy_->statements();
    fn();
    return proxy_->statements() - before;
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<testsupport::CountingProxy> proxy_;
  orm::Session counted_;
};

// Each project is one combination of the two columns. "moved" is the telling one: it shares ws-1
// with the workspace asked for, but its own public id pub-2 takes precedence and keeps it out.
TEST_F(WorkspaceDatabaseTest, PredicateAndUnscopedSelectRows) {
  Project("public", "", "pub-1");
  Project("legacy", "ws-1", "");
  Project("promoted", "ws-1", "pub-1");
  Project("moved", "ws-1", "pub-2");
  Project("personal", "", "");
  Project("other", "ws-2", "");
  const std::vector<std::string> legacy = {"ws-1"};
  // Ordering by project_id makes the lists comparable, so the expected values below are in
  // alphabetical order.
  auto ids = [&](const orm::Expr& condition) {
    Result<std::vector<std::string>> got = db_.Table("projects AS p")
                                               .Where("?", condition)
                                               .Order("project_id")
                                               .Pluck<std::string>(ctx_, "project_id");
    ZELNOR_EXPECT_OK(got);
    return got.value_or(std::vector<std::string>{});
  };
  EXPECT_EQ(ids(Predicate("p.", "pub-1", legacy)),
            (std::vector<std::string>{"legacy", "promoted", "public"}));
  // Without legacy ids the row known only by ws-1 drops out, leaving the two that carry pub-1
  // themselves.
  EXPECT_EQ(ids(Predicate("p.", "pub-1", {})), (std::vector<std::string>{"promoted", "public"}));
  EXPECT_EQ(ids(Predicate("p.", "", legacy)), std::vector<std::string>{});
  // Only the row with both columns empty counts as unscoped; a legacy id alone is enough to give a
  // row a workspace.
  EXPECT_EQ(ids(orm::Expr(Unscoped("p."))), std::vector<std::string>{"personal"});
}

TEST_F(WorkspaceDatabaseTest, TwoHundredFiftyIdsCostOneStatement) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    // Every fiftieth id ends in a single quote, a backslash and a double quote, five in all, to
    // show that such characters survive being packed into one parameter.
    const std::string legacy = "ws-" + std::to_string(i) + (i % 50 == 0 ? "'\\\"" : "");
    Workspace(legacy, "pub-" + std::to_string(i));
    ids.push_back(legacy);
  }
  std::vector<std::string> asked = ids;
  // The call asks for 370 ids, of which 250 are distinct.
  asked.insert(asked.end(), ids.begin(), ids.begin() + 120);  // repeats are asked once
  Result<std::map<std::string, std::string>> got;
  EXPECT_EQ(Statements([&] { got = ResolveLegacyBatch(ctx_, &counted_, asked); }), 1);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 250u);
  EXPECT_EQ(got->at("ws-50'\\\""), "pub-50");
  EXPECT_EQ(got->at("ws-249"), "pub-249");

  Result<std::string> one;
  // Resolve hands its single id to the batch function, so it costs one statement as well.
  EXPECT_EQ(Statements([&] { one = Resolve(ctx_, &counted_, "ws-0'\\\"", ""); }), 1);
  EXPECT_EQ(*one, "pub-0");
  // An invalid id fails before any query.
  std::vector<std::string> bad = {"ws-1", "ws 2"};
  EXPECT_EQ(Statements([&] { got = ResolveLegacyBatch(ctx_, &counted_, bad); }), 0);
  EXPECT_TRUE(got.error() == ErrWorkspaceSelectionInvalid);
}

// Sets up one kind of broken mapping per legacy id, then asks in both directions, since a row can
// be fine on its own and in conflict because of another.
TEST_F(WorkspaceDatabaseTest, MappingSentinels) {
  Workspace("ws-ok", "pub-ok");
  // One legacy id with two public ids: the batch meets a second row for it, and LegacyIDs sees the
  // other row through its conflict flag.
  Workspace("ws-twice", "pub-a");
  Workspace("ws-twice", "pub-b");
  // Two legacy ids with one public id: the batch query flags either of them, and LegacyIDs finds
  // two rows.
  Workspace("ws-share-1", "pub-shared");
  Workspace("ws-share-2", "pub-shared");
  Workspace("ws-empty", "");
  Workspace("ws-null", std::nullopt);
  // The second row of this legacy id has no public id, which exercises the IS NULL arm of the
  // query by public id.
  Workspace("ws-history", "pub-h");
  Workspace("ws-history", std::nullopt);
  // The leading hyphen breaks the governance rule, so a stored value is checked just as strictly
  // as an outside one.
  Workspace("ws-invalid", "-pub");
  struct Case {
    std::vector<std::string> ids;
    Error want;
  };
  // A batch with one known and one missing id fails as a whole and returns no partial map. The
  // last id holds quotes and SQL text but no space, so it passes ValidLegacyID, is sent as a value
  // and simply matches no row.
  const std::vector<Case> cases = {
      {{"ws-ok"}, Error()},
      {{"ws-missing"}, ErrMappingNotFound},
      {{"ws-ok", "ws-missing"}, ErrMappingNotFound},
      {{"ws-twice"}, ErrMappingConflict},
      {{"ws-share-1"}, ErrMappingConflict},
      {{"ws-empty"}, ErrMappingConflict},
      {{"ws-null"}, ErrMappingConflict},
      {{"ws-invalid"}, ErrMappingConflict},
      {{"o'brien\\\";DROP/**/TABLE/**/workspaces;--"}, ErrMappingNotFound},
  };
  for (const Case& c : cases) {
    Result<std::map<std::string, std::string>> got = ResolveLegacyBatch(ctx_, &db_, c.ids);
    if (!c.want) {
      ZELNOR_EXPECT_OK(got) << c.ids[0];
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.ids[0];
    // Plain equality is used here because the mapping functions return the sentinels without
    // wrapping.
    EXPECT_TRUE(got.error() == c.want) << c.ids[0] << ": " << ErrText(got.error());
  }

  struct LegacyCase {
    std::string public_id;
    std::vector<std::string> want;
    Error want_err;
  };
  // An unknown public id yields an empty list without an error, unlike an unknown legacy id, which
  // is ErrMappingNotFound.
  for (const LegacyCase& c : std::vector<LegacyCase>{
           {"pub-ok", {"ws-ok"}, Error()},
           {"pub-none", {}, Error()},
           {"pub-shared", {}, ErrMappingConflict},
           {"pub-a", {}, ErrMappingConflict},  // its legacy id has another row
           {"pub-h", {}, ErrMappingConflict},  // ... one without a public id
           {"bad id", {}, ErrWorkspaceSelectionInvalid},
       }) {
    Result<std::vector<std::string>> got = LegacyIDs(ctx_, &db_, c.public_id);
    if (c.want_err) {
      ASSERT_FALSE(got.has_value()) << c.public_id;
      EXPECT_TRUE(got.error() == c.want_err) << c.public_id << ": " << ErrText(got.error());
    } else {
      ZELNOR_ASSERT_OK(got) << c.public_id << ": " << ErrText(got.error());
      EXPECT_EQ(*got, c.want) << c.public_id;
    }
  }

  // A failing query is the bare sentinel: no database text.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE workspaces"));
  const std::vector<std::string> ok = {"ws-ok"};
  Result<std::map<std::string, std::string>> gone = ResolveLegacyBatch(ctx_, &db_, ok);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error() == ErrMappingUnavailable) << gone.error().Text();
  Result<std::vector<std::string>> gone_ids = LegacyIDs(ctx_, &db_, "pub-ok");
  EXPECT_TRUE(gone_ids.error() == ErrMappingUnavailable) << gone_ids.error().Text();
}

// Follows one resolver through rows that name a project, a workspace, both or neither, with the
// frozen trending source as the special case that belongs to no workspace.
TEST_F(WorkspaceDatabaseTest, FrozenSourcesAndConflicts) {
  Workspace("ws-1", "pub-1");
  Project("proj-1", "ws-1", "");
  const std::string frozen = LegacyTrendingSourceID("project", "cinematic-trailer");

  // Without the workflow tables a project without a row is missing.
  {
    // This resolver lives in its own block, so nothing it has cached can affect the one used after
    // the workflow tables exist.
    Resolver r(&db_);
    Result<std::string> got = r.resolve(ctx_, {frozen, "", ""}, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == ErrProjectMissing) << got.error().Text();
  }
  ASSERT_TRUE((db_.AutoMigrate<WorkflowAppPO, WorkflowAppVersionPO>(ctx_).ok()));
  // The two apps differ only in whether the canvas id matches, so the opposite results below come
  // from that check.
  TrendingApp(1, "cinematic-trailer");
  TrendingApp(2, "mismatched", /*canvas_matches=*/false);

  Resolver r(&db_);
  // An empty string here is a successful answer: the source is frozen and has no owner.
  EXPECT_EQ(*r.resolve(ctx_, {frozen, "", ""}, true), "");
  // The same resolver has just accepted this project, so the permission must be applied on each
  // call and not remembered with the project.
  EXPECT_TRUE(r.resolve(ctx_, {frozen, "", ""}, false).error() == ErrProjectMissing);
  // A frozen source has no workspace, so a row that claims one contradicts it.
  EXPECT_TRUE(r.resolve(ctx_, {frozen, "ws-1", ""}, true).error() == ErrConflict);
  EXPECT_TRUE(
      r.resolve(ctx_, {LegacyTrendingSourceID("project", "mismatched"), "", ""}, true).error() ==
      ErrProjectMissing);
  // The project row holds only ws-1, so its owner is found in two steps: project to legacy id,
  // then legacy id to pub-1.
  EXPECT_EQ(*r.resolve(ctx_, {"proj-1", "", ""}, false), "pub-1");
  // A workspace named by the row itself is accepted in either form as long as it leads to the
  // project's owner; pub-2 does not and is a conflict.
  EXPECT_EQ(*r.resolve(ctx_, {"proj-1", "ws-1", ""}, false), "pub-1");
  EXPECT_EQ(*r.resolve(ctx_, {"proj-1", "", "pub-1"}, false), "pub-1");
  EXPECT_TRUE(r.resolve(ctx_, {"proj-1", "", "pub-2"}, false).error() == ErrConflict);
  EXPECT_EQ(*r.resolve(ctx_, {"", "ws-1", ""}, false), "pub-1");
  // A row that names neither a project nor a workspace has no owner, and that is not an error.
  EXPECT_EQ(*r.resolve(ctx_, {"", "", ""}, false), "");
  Result<std::string> unmapped = r.resolve(ctx_, {"", "ws-unknown", ""}, false);
  EXPECT_TRUE(unmapped.error() == ErrMappingNotFound);
}

// 1,000 resource rows over 300 projects (60 of them frozen sources, 80 known only by their legacy
// workspace) and 200 legacy workspaces.
TEST_F(WorkspaceDatabaseTest, ResolverOverAThousandRows) {
  ASSERT_TRUE((db_.AutoMigrate<WorkflowAppPO, WorkflowAppVersionPO>(ctx_).ok()));
  for (int w = 0; w < 200; ++w) Workspace("ws-" + std::to_string(w), "pub-" + std::to_string(w));
  std::vector<std::string> project_ids;
  std::map<std::string, std::string> owner;  // project -> public workspace ("" for frozen)
  for (int p = 0; p < 300; ++p) {
    // Projects 200 to 299 wrap round to workspaces 0 to 99, so some workspaces own two projects.
    const int w = p % 200;
    // The first 60 get an app but no project row, the next 80 a row with only a legacy id, and the
    // remaining 160 a row with both ids.
    if (p < 60) {
      const std::string slug = "app-" + std::to_string(p);
      TrendingApp(p + 1, slug);
      project_ids.push_back(LegacyTrendingSourceID("project", slug));
      owner[project_ids.back()] = "";
    } else if (p < 140) {
      project_ids.push_back("proj-" + std::to_string(p));
      Project(project_ids.back(), "ws-" + std::to_string(w), "");
      owner[project_ids.back()] = "pub-" + std::to_string(w);
    } else {
      project_ids.push_back("proj-" + std::to_string(p));
      Project(project_ids.back(), "ws-" + std::to_string(w), "pub-" + std::to_string(w));
      owner[project_ids.back()] = "pub-" + std::to_string(w);
    }
  }
  std::vector<Columns> rows;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    // With 300 projects and 1,000 rows each project comes up at least three times, which gives the
    // caches repeated ids to absorb.
    const std::string& project = project_ids[i % 300];
    Columns row{project, "", ""};
    // Frozen projects keep both columns empty, because a workspace beside a frozen source would be
    // a conflict.
    if (i % 3 == 1 && !owner[project].empty()) {
      // Dropping the four characters of "pub-" leaves the number: row 61 belongs to project 61,
      // owned by "pub-61", and so names "ws-61".
      row.WorkspaceID = "ws-" + owner[project].substr(4);  // the row names its legacy workspace
    } else if (i % 3 == 2 && !owner[project].empty()) {
      row.OstrandeWorkspaceID = owner[project];
    }
    // Replaces the row built above, so every tenth one is resolved from its legacy workspace
    // alone; row 210, for example, names ws-10 and expects pub-10.
    if (i % 10 == 0) row = Columns{"", "ws-" + std::to_string(i % 200), ""};  // no project
    rows.push_back(row);
    want.push_back(row.ProjectID.empty() ? "pub-" + std::to_string(i % 200) : owner[project]);
  }

  Resolver resolver(&counted_);
  Status primed;
  // Only the call to Prime is counted; its status is checked afterwards, outside the counted
  // function.
  const int64_t prime_statements = Statements([&] { primed = resolver.Prime(ctx_, rows); });
  ZELNOR_ASSERT_OK(primed);
  // One read of the projects; for the 60 projects without a row, the two table checks and one read
  // of the frozen sources; one read of the 200 distinct legacy workspaces.
  EXPECT_EQ(prime_statements, 1 + 3 + 1);
  int64_t resolve_statements = Statements([&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      // Frozen sources are allowed for all rows, since the 60 projects without a row would fail
      // otherwise.
      Result<std::string> got = resolver.resolve(ctx_, rows[i], true);
      ZELNOR_ASSERT_OK(got) << i << ": " << got.error().Text();
      EXPECT_EQ(*got, want[i]) << i;
    }
  });
  // After Prime every answer must come from memory, so the cost of a batch does not grow with its
  // number of rows.
  EXPECT_EQ(resolve_statements, 0);
}

}  // namespace
}  // namespace zelnor::workspaceownership
