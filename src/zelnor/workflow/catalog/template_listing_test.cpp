/*
 * Checks the listing on the postgres and sqlite dialects, plus the keyword normalisation on its
 * own without a database. The database tests seed rows through the fixture, list them and compare
 * the ids; the filter tables sort both sides, while the paging test compares the order too. Where
 * the number of statements matters, statements_ is cleared after seeding and just before the call,
 * because it is shared by the whole test. The case tables set a trace, so a failure names its
 * case.
 */
#include "zelnor/workflow/catalog/template_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/workflow/catalog/template_listing_internal.h"
#include "zelnor/workflow/catalog/templates_testing.h"

namespace zelnor::workflow {
namespace {

using testsupport::TemplatesTest;
using testsupport::WorkflowTemplatePO;

class TemplateListingTest : public TemplatesTest {
 protected:
  // A failed listing is recorded as a test failure and returns no ids, leaving *total untouched.
  // Callers that preset total to -1 therefore cannot mistake a failure for an empty list.
  std::vector<int64_t> IDs(const ListWorkflowTemplatesOption& option, int64_t* total = nullptr) {
    Result<WorkflowTemplatePage> page = ListWorkflowTemplates(*store_, ctx_, option);
    ZELNOR_EXPECT_OK(page);
    std::vector<int64_t> ids;
    if (!page) return ids;
    for (const WorkflowTemplatePO& t : page->Templates) ids.push_back(t.ID);
    if (total != nullptr) *total = page->Total;
    return ids;
  }
  static std::vector<int64_t> Sorted(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST(TemplateSearchKeywords, TrimDeduplicateAndCap) {
  struct Case {
    const char* name;
    std::string keyword;
    std::vector<std::string> keywords;
    std::vector<std::string> want;
  };
  // In the last case eleven candidates come in: "a", "A" and "a" fold into one, "b" to "h" bring
  // the list to eight, and "i" is dropped.
  const Case cases[] = {
      {"case-insensitive repeats keep the first form",
       "  Foo ",
       {"foo", "FOO", " bar", ""},
       {"Foo", "bar"}},
      {"blank ones skipped", " ", {"\t", "x"}, {"x"}},
      {"at most eight, Keyword first",
       "k0",
       {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"},
       {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"}},
      {"repeats do not use up the cap",
       "a",
       {"A", "a", "b", "c", "d", "e", "f", "g", "h", "i"},
       {"a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeWorkflowTemplateSearchKeywords(c.keyword, c.keywords), c.want);
  }
}

TEST_P(TemplateListingTest, PublicScopes) {
  database::WorkspacePO ws;
  // This row ties the legacy id to the public one, so a viewer of ws-1 is also matched through
  // "legacy-1".
  ws.WorkspaceID = "legacy-1";
  ws.OstrandeWorkspaceID = "ws-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &ws));
  int64_t order = 0;
  // An absent pub stores no public workspace id, while "" stores an empty one. Both forms are
  // seeded because the predicates must treat them alike.
  auto seed = [&](std::string owner_type, std::optional<int64_t> owner, std::string status,
                  std::string legacy, std::optional<std::string> pub) {
    TemplateSeed s;
    s.owner_type = std::move(owner_type);
    s.owner_id = owner;
    s.status = std::move(status);
    s.legacy_workspace = std::move(legacy);
    s.workspace = std::move(pub);
    s.sort_order = ++order;
    return SeedTemplate(s);
  };
  const int64_t official = seed("official", std::nullopt, "published", "", std::nullopt);
  const int64_t draft = seed("official", std::nullopt, "draft", "", std::nullopt);
  const int64_t mine = seed("user", 7, "published", "", "");
  const int64_t theirs = seed("user", 8, "published", "", std::nullopt);
  const int64_t mine_in_ws = seed("user", 7, "draft", "", "ws-1");
  const int64_t legacy_only = seed("user", 9, "published", "legacy-1", std::nullopt);
  // Has the viewer's legacy id but another workspace's public id, so the public id must win and
  // keep it out of ws-1.
  const int64_t other_public = seed("user", 9, "published", "legacy-1", "ws-2");
  const int64_t deleted_in_ws = seed("user", 9, "deleted", "", "ws-1");
  // No workspace row is seeded for ws-3, so its legacy list is empty and the predicate compares
  // the public id alone.
  const int64_t in_ws3 = seed("user", 10, "published", "", "ws-3");
  const int64_t hidden = seed("official", std::nullopt, "published", "", std::nullopt);
  const int64_t shown = seed("official", std::nullopt, "published", "", std::nullopt);
  AppSeed hidden_app;
  hidden_app.visibility = "public";
  // The hidden and shown templates differ only in this flag, so any difference between them in the
  // results comes from the home page filter.
  hidden_app.homepage_visible = false;
  SeedApp(hidden, hidden_app);
  AppSeed shown_app;
  shown_app.visibility = "public";
  SeedApp(shown, shown_app);
  (void)theirs;
  (void)other_public;
  (void)deleted_in_ws;

  auto pub = [](std::string scope, int64_t viewer, std::string viewer_ws) {
    ListWorkflowTemplatesOption o;
    o.PublicOnly = true;
    o.PublicScope = std::move(scope);
    o.ViewerUserID = viewer;
    o.ViewerWorkspaceID = std::move(viewer_ws);
    return o;
  };
  ListWorkflowTemplatesOption drafts = pub("official", 0, "");
  drafts.PublicIncludeDrafts = true;
  // With neither viewer set, "all" comes down to its official part, and the draft shows that
  // PublicIncludeDrafts reaches that part too.
  ListWorkflowTemplatesOption all_drafts = pub("all", 0, "");
  all_drafts.PublicIncludeDrafts = true;
  ListWorkflowTemplatesOption with_hidden = pub("", 0, "");
  with_hidden.IncludeHiddenApps = true;
  // These filters are read only outside the public catalogue. If they were applied here, no row
  // could be both official and owned by a user, and the list would be empty.
  ListWorkflowTemplatesOption ignored = pub("official", 0, "");
  ignored.Status = "draft";
  ignored.OwnerType = "user";
  ignored.OwnerID = 7;
  // The padded values check the trimming. PublicOnly stays false, so the home page filter is not
  // added and the hidden template is expected.
  ListWorkflowTemplatesOption plain;
  plain.Status = " published ";
  plain.OwnerType = " official ";
  ListWorkflowTemplatesOption owned;
  owned.OwnerID = 7;

  struct Case {
    const char* name;
    ListWorkflowTemplatesOption option;
    std::vector<int64_t> want;
  };
  // In the case with both viewers, the official part gives official and shown, the personal part
  // mine, and the workspace part mine_in_ws by its public id and legacy_only by its legacy id.
  // mine_in_ws is not personal, as it has a workspace.
  const Case cases[] = {
      {"official, empty scope", pub("", 0, ""), {official, shown}},
      {"official with drafts", drafts, {official, draft, shown}},
      {"all with drafts, no viewer", all_drafts, {official, draft, shown}},
      {"unknown scope", pub("bogus", 7, "ws-1"), {official, shown}},
      {"padded scope", pub(" personal ", 7, ""), {mine}},
      {"personal, viewer 0", pub("personal", 0, ""), {}},
      {"personal, viewer 7", pub("personal", 7, ""), {mine}},
      {"workspace, no viewer workspace", pub("workspace", 7, ""), {}},
      {"workspace with a legacy id", pub("workspace", 0, "ws-1"), {mine_in_ws, legacy_only}},
      {"workspace without a legacy id", pub("workspace", 0, "ws-3"), {in_ws3}},
      {"all without viewers", pub("all", 0, ""), {official, shown}},
      {"all with both viewers",
       pub("all", 7, "ws-1"),
       {official, mine, mine_in_ws, legacy_only, shown}},
      {"hidden apps included", with_hidden, {official, hidden, shown}},
      {"status and owner ignored in public lists", ignored, {official, shown}},
      {"outside the public catalogue hidden apps stay", plain, {official, hidden, shown}},
      {"by owner", owned, {mine, mine_in_ws}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t total = -1;
    EXPECT_EQ(Sorted(IDs(c.option, &total)), Sorted(c.want));
    EXPECT_EQ(total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_P(TemplateListingTest, CategoryFilters) {
  const int64_t live = SeedCategory("Live", "published", 0);
  const int64_t hidden = SeedCategory("Hidden", "draft", 0);
  // One seed is reused and changed between the inserts, so the three templates differ only in
  // their category.
  TemplateSeed s;
  const int64_t none = SeedTemplate(s);
  s.category_id = live;
  const int64_t in_live = SeedTemplate(s);
  s.category_id = hidden;
  const int64_t in_hidden = SeedTemplate(s);

  ListWorkflowTemplatesOption published;
  published.RequirePublishedCategory = true;
  ListWorkflowTemplatesOption excluded;
  excluded.ExcludedCategoryIDs = {live};
  // CategoryID is set as well, to show that it is ignored once UncategorizedOnly is on; applying
  // both would match nothing.
  ListWorkflowTemplatesOption uncategorized;
  uncategorized.UncategorizedOnly = true;
  uncategorized.CategoryID = live;
  ListWorkflowTemplatesOption of_hidden;
  of_hidden.CategoryID = hidden;
  ListWorkflowTemplatesOption of_hidden_published = of_hidden;
  of_hidden_published.RequirePublishedCategory = true;
  ListWorkflowTemplatesOption by_ids;
  // The last id belongs to no seeded template and must simply match nothing instead of failing the
  // call.
  by_ids.TemplateIDs = {none, in_hidden, 999999};
  struct Case {
    const char* name;
    ListWorkflowTemplatesOption option;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"published categories", published, {none, in_live}},
      {"excluded category", excluded, {none, in_hidden}},
      {"uncategorised wins over a category", uncategorized, {none}},
      {"one category", of_hidden, {in_hidden}},
      {"one unpublished category, published required", of_hidden_published, {}},
      {"by ids", by_ids, {none, in_hidden}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sorted(IDs(c.option)), Sorted(c.want));
  }
  // A caller's list longer than the server's parameter limit binds as one parameter, on either
  // dialect.
  ListWorkflowTemplatesOption many;
  // The loop adds 70,000 ids, more than the 65,535 parameters that Postgres accepts in one
  // statement.
  for (int64_t id = 1'000'000; id < 1'070'000; ++id) many.TemplateIDs.push_back(id);
  // Both lists are long, and each must still take effect: TemplateIDs lets in_live and in_hidden
  // through, then the excluded category removes in_hidden.
  many.ExcludedCategoryIDs = many.TemplateIDs;
  many.ExcludedCategoryIDs.push_back(hidden);
  many.TemplateIDs.push_back(in_live);
  many.TemplateIDs.push_back(in_hidden);
  statements_.Clear();
  EXPECT_EQ(IDs(many), std::vector<int64_t>{in_live});
  // One count and one page fetch, so the long lists are not split over several statements.
  EXPECT_EQ(statements_.Sent(), 2u);
}

TEST_P(TemplateListingTest, KeywordSearch) {
  const int64_t cat = SeedCategory("Landscapes", "published", 0);
  TemplateSeed s;
  s.title = "Portrait studio";
  const int64_t portrait = SeedTemplate(s);
  s.title = "Plain";
  s.description = "a sunny beach";
  const int64_t beach = SeedTemplate(s);
  s.title = "Other";
  // The seed carries over from one template to the next. Without this reset, and the category
  // reset below, "sunny" or "landscape" would match later templates as well.
  s.description = "";
  s.category_id = cat;
  const int64_t landscape = SeedTemplate(s);
  s.title = "100% real";
  s.category_id.reset();
  const int64_t percent = SeedTemplate(s);
  s.title = "Converted own title";
  const int64_t converted = SeedTemplate(s);
  SeedApp(converted, {});  // listed as "App <id>" with the app's description

  auto kw = [](std::string keyword, std::vector<std::string> keywords = {}) {
    ListWorkflowTemplatesOption o;
    o.Keyword = std::move(keyword);
    o.Keywords = std::move(keywords);
    return o;
  };
  // Together with the keyword "x0" these make nine, so "beach" falls past the cap of eight. If it
  // were searched, the beach template would turn up.
  std::vector<std::string> many = {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "beach"};
  struct Case {
    const char* name;
    ListWorkflowTemplatesOption option;
    std::vector<int64_t> want;
  };
  // The wildcard cases use patterns that would match if left unescaped: "Pl_in" would find
  // "Plain", "Port%dio" would find "Portrait studio", and a lone "%" would find every template.
  const Case cases[] = {
      {"title, any case", kw("PORTRAIT"), {portrait}},
      {"description", kw(" sunny "), {beach}},
      {"category name", kw("landscape"), {landscape}},
      {"any keyword matches", kw("studio", {"Studio", "beach"}), {portrait, beach}},
      {"the ninth keyword is not searched", kw("x0", many), {}},
      {"an underscore is no wildcard", kw("Pl_in"), {}},
      {"a percent sign is no wildcard", kw("Port%dio"), {}},
      {"a lone percent sign matches only one", kw("%"), {percent}},
      {"a percent sign in the text", kw("100% REAL"), {percent}},
      {"the converted template is found by its app's text", kw("app description"), {converted}},
      {"not by its own title", kw("Converted own"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sorted(IDs(c.option)), Sorted(c.want));
  }
}

TEST_P(TemplateListingTest, PagingAndTotal) {
  std::vector<int64_t> want;
  // The value 1 appears twice, so two rows tie on sort_order and only the id decides between them.
  // They take the second and third places of the expected order.
  for (int64_t order : {3, 1, 2, 1, 0}) {
    TemplateSeed s;
    s.sort_order = order;
    SeedTemplate(s);
  }
  // sort_order, then id.
  Result<std::vector<int64_t>> ids =
      db_.Model<WorkflowTemplatePO>().Order("sort_order ASC, id ASC").Pluck<int64_t>(ctx_, "id");
  ZELNOR_ASSERT_OK(ids);
  want = *ids;
  struct Case {
    int64_t limit, offset;
    std::vector<int64_t> want;
  };
  // Zero and negative values mean no limit and no offset. The pages 2/0 and 2/2 meet exactly
  // between the two tied rows, so an unstable order could show one of them twice. An offset of 5
  // is past the last row: the page is empty, but the total stays 5.
  const Case cases[] = {
      {0, 0, want},
      {-1, -3, want},
      {2, 0, {want[0], want[1]}},
      {2, 2, {want[2], want[3]}},
      {0, 3, {want[3], want[4]}},
      {10, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    ListWorkflowTemplatesOption o;
    o.Limit = c.limit;
    o.Offset = c.offset;
    int64_t total = -1;
    statements_.Clear();
    EXPECT_EQ(IDs(o, &total), c.want);
    EXPECT_EQ(total, 5);
    EXPECT_EQ(statements_.Sent(), 2u);  // the count and the page
  }
}

TEST_P(TemplateListingTest, WorkspaceLookupFailsBeforeAnyQuery) {
  // The padded " all " checks that the scope is trimmed before deciding on the lookup; otherwise
  // the lookup would be skipped and the queries sent.
  for (const char* scope : {"workspace", " all "}) {
    SCOPED_TRACE(scope);
    ListWorkflowTemplatesOption o;
    o.PublicOnly = true;
    o.PublicScope = scope;
    o.ViewerWorkspaceID = "bad id!";
    statements_.Clear();
    Result<WorkflowTemplatePage> page = ListWorkflowTemplates(*store_, ctx_, o);
    ASSERT_FALSE(page.has_value());
    // The error must still be recognisable as the lookup's own, and the zero below shows that
    // neither the count nor the page was tried.
    EXPECT_TRUE(page.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid))
        << page.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_P(TemplateListingTest, FailuresAreWrapped) {
  const Error injected = Error::New("injected");
  // The count is the first statement the listing sends, so failing it must give the count prefix.
  statements_.FailAt(1, injected);
  Result<WorkflowTemplatePage> count = ListWorkflowTemplates(*store_, ctx_, {});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().Text(), "count workflow templates: injected");
  // The position counts from this call: the new listing's count passes as the first statement and
  // its page fetch fails as the second.
  statements_.FailAt(2, injected);
  Result<WorkflowTemplatePage> page = ListWorkflowTemplates(*store_, ctx_, {});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Text(), "list workflow templates: injected");
  // The added prefix must not hide the cause, so callers can still test for the underlying error.
  EXPECT_TRUE(page.error().Is(injected));
}

// Each TEST_P above runs once per dialect, which covers both the ILIKE and the LIKE form of the
// keyword search.
INSTANTIATE_TEST_SUITE_P(Dialects, TemplateListingTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::workflow
