/*
 * Checks the scope table, parsing, the set operations, the JSON forms, the capability table, the
 * OAuth selection rule and the error texts. Most tests run a list of cases in which a missing
 * expected value means the input must be refused with ErrInvalidArgument. Sets are built through
 * the Set helper or ParseScopes, so the set tests also depend on parsing. Several tests pin exact
 * texts, counts and table positions, and a change to either table has to be matched here.
 */
#include "zelnor/capability/scopes/scopes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilityauth {
namespace {

// Gives owned copies in table order. That order starts with the image scopes and is not sorted,
// which makes it useful input for the sorting test.
std::vector<std::string> AllNames() {
  std::vector<std::string> names;
  for (const ScopeDefinition& row : ScopeDefinitions()) names.emplace_back(row.Name);
  return names;
}

// A failed parse is recorded against the test and gives an empty set, so the test runs on without
// reading a missing value.
ScopeSet Set(std::initializer_list<std::string_view> names) {
  Result<ScopeSet> set = ParseScopes(names);
  ZELNOR_EXPECT_OK(set);
  return set ? *set : ScopeSet();
}

TEST(ScopeDefinitionsTest, Table) {
  ASSERT_EQ(ScopeDefinitions().size(), 20u);
  EXPECT_EQ(ScopeDefinitions().front().Name, "image:read");
  EXPECT_EQ(ScopeDefinitions().back().Name, "asset:delete");
  for (const ScopeDefinition& row : ScopeDefinitions()) {
    // Ties the hand-written Domain to the name: for "canvas:execute" the colon is at 6, so the
    // domain must be "canvas". Without a colon the whole name would have to equal the domain.
    EXPECT_EQ(row.Name.substr(0, row.Name.find(':')), row.Domain) << row.Name;
    EXPECT_FALSE(row.Title.empty()) << row.Name;
  }
  const ScopeDefinition* execute = FindScopeDefinition("canvas:execute");
  ASSERT_NE(execute, nullptr);
  EXPECT_EQ(execute->Title, "Run and cancel canvas workflows (may consume credits)");
  // One capital letter is enough to miss, because names are compared byte by byte.
  EXPECT_EQ(FindScopeDefinition("Canvas:execute"), nullptr);
}

// Covers the canonical text of good lists and the refusals. Names are never trimmed, split or
// expanded, so a leading space, two names in one string and a wildcard all fail as undefined.
TEST(ParseScopesTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::optional<std::string> want;  // canonical text; nullopt for INVALID_ARGUMENT
  };
  const std::vector<std::string> sixty_five(65, "project:read");
  // The twenty defined names filled up with 45 copies of an undefined one, 65 in total: one more
  // than the limit.
  std::vector<std::string> sixty_five_distinct = AllNames();
  while (sixty_five_distinct.size() < 65) sixty_five_distinct.push_back("nope");
  const std::vector<Case> cases = {
      {"sorted and joined", {"task:read", "project:read"}, "project:read task:read"},
      {"empty list", {}, ""},
      {"one name", {"asset:write"}, "asset:write"},
      {"byte order",
       {"resource:write", "resource:download", "resource:read"},
       "resource:download resource:read resource:write"},
      {"duplicate", {"project:read", "project:read"}, std::nullopt},
      {"capital letter", {"Project:read"}, std::nullopt},
      {"empty name", {""}, std::nullopt},
      {"domain only", {"project"}, std::nullopt},
      {"two names in one", {"project:read task:read"}, std::nullopt},
      {"surrounding space", {" project:read"}, std::nullopt},
      {"wildcard", {"project:*"}, std::nullopt},
      {"offline access is no scope", {"offline_access"}, std::nullopt},
      {"undefined after valid names", {"project:read", "project:write"}, std::nullopt},
      {"65 names", sixty_five, std::nullopt},
      {"65 names checked before the names", sixty_five_distinct, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<ScopeSet> got = ParseScopes(std::span<const std::string>(c.input));
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(ErrInvalidArgument)) << c.name;
      EXPECT_EQ(got.error().Text(), "INVALID_ARGUMENT") << c.name;
      // A refused case holds no set, so the checks below must be skipped.
      continue;
    }
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->String(), *c.want) << c.name;
  }
}

// Every defined name together still parses, so the table itself has no repeated name: a repeat
// would be refused. It also shows that twenty names fit under the limit.
TEST(ParseScopesTest, AllTwentyScopes) {
  std::vector<std::string> names = AllNames();
  Result<ScopeSet> set = ParseScopes(names);
  ZELNOR_ASSERT_OK(set);
  std::vector<std::string> got = set->Names();
  ASSERT_EQ(got.size(), 20u);
  // The table's last row comes first here, because "asset:delete" sorts before "asset:download"
  // and all other domains start with a later letter.
  EXPECT_EQ(got.front(), "asset:delete");
  EXPECT_EQ(got.back(), "task:read");
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Input order never changes the canonical form.
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  EXPECT_EQ(ParseScopes(reversed).value(), *set);
  // Runs the string_view overload on the same names, to show that both overloads give an equal
  // set.
  std::vector<std::string_view> views(reversed.begin(), reversed.end());
  EXPECT_EQ(ParseScopes(views).value(), *set);
}

TEST(ScopeSetTest, Membership) {
  ScopeSet set = Set({"project:read", "task:read"});
  EXPECT_TRUE(set.Has("project:read"));
  EXPECT_TRUE(set.Has("task:read"));
  // Parts of a name, and two names joined as they are in the stored text, must not match. A plain
  // substring search of that text would find them.
  EXPECT_FALSE(set.Has("project"));
  EXPECT_FALSE(set.Has("read"));
  EXPECT_FALSE(set.Has(""));
  EXPECT_FALSE(set.Has("project:read task:read"));
  EXPECT_FALSE(ScopeSet().Has(""));
  EXPECT_TRUE(ScopeSet().Empty());
  EXPECT_TRUE(ScopeSet().Names().empty());
  EXPECT_FALSE(set.Empty());
}

TEST(ScopeSetTest, IntersectAndSubset) {
  ScopeSet a = Set({"asset:read", "project:read", "task:read"});
  ScopeSet b = Set({"task:read", "asset:read", "canvas:read"});
  // Only the names in both sets remain, in canonical order, although b was written with
  // "task:read" first.
  EXPECT_EQ(a.Intersect(b).String(), "asset:read task:read");
  EXPECT_EQ(a.Intersect(ScopeSet()).String(), "");
  EXPECT_TRUE(ScopeSet().IsSubsetOf(a));
  EXPECT_TRUE(ScopeSet().IsSubsetOf(ScopeSet()));
  EXPECT_TRUE(Set({"task:read"}).IsSubsetOf(a));
  EXPECT_TRUE(a.IsSubsetOf(a));
  // Fails on "project:read", which b lacks. Sharing some names is not enough.
  EXPECT_FALSE(a.IsSubsetOf(b));
  EXPECT_FALSE(a.IsSubsetOf(ScopeSet()));
}

TEST(ScopeSetTest, WithAndWithout) {
  ScopeSet set = Set({"project:read"});
  EXPECT_EQ(set.With("asset:read").String(), "asset:read project:read");
  // Adding a name already held must return an equal set rather than reach the parser, which would
  // refuse the duplicate.
  EXPECT_EQ(set.With("project:read"), set);
  EXPECT_EQ(set.Without("project:read"), ScopeSet());
  // Removing a name the set does not hold changes nothing.
  EXPECT_EQ(set.Without("task:read"), set);
  EXPECT_EQ(set.String(), "project:read");  // unchanged
}

// The statement runs in a child process, since it ends the one it runs in. The pattern is anchored
// at both ends, so the panic line must be all that is written to standard error.
TEST(ScopeSetDeathTest, CodeDefinedNamesThatDoNotParseEndTheProcess) {
  EXPECT_EXIT(Set({"project:read"}).With("project:write"), ::testing::ExitedWithCode(2),
              "^panic: invalid code-defined capability scopes\n$");
}

// Each of the five dependent scopes appears once alone and once with its base. The sixth case
// shows that a read scope of another domain does not stand in for "canvas:read".
TEST(ScopeSetTest, HasDependencies) {
  struct Case {
    std::vector<std::string> names;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"canvas:execute"}, false},
      {{"resource:download"}, false},
      {{"canvas:write"}, false},
      {{"task:execute"}, false},
      {{"generation:execute"}, false},
      {{"canvas:execute", "canvas:write", "generation:read"}, false},
      {{"canvas:execute", "canvas:read"}, true},
      {{"resource:download", "resource:read"}, true},
      {{"task:execute", "task:read"}, true},
      {{"generation:execute", "generation:read"}, true},
      {{"resource:write"}, true},
      {{"asset:download"}, true},
      {{"project:delete", "asset:write"}, true},
      {{}, true},
  };
  for (const Case& c : cases) {
    ScopeSet set = ParseScopes(std::span<const std::string>(c.names)).value();
    EXPECT_EQ(set.HasDependencies(), c.want) << set.String();
  }
}

TEST(ScopeSetTest, AllowsTarget) {
  struct Case {
    ScopeSet set;
    std::string kind;
    bool want;
  };
  // All three names may appear in a project grant, but "image:read" may not appear in a workspace
  // grant, so this one set gives a different answer for each kind. Adding "project:create", a
  // workspace-only scope, makes the project answer false too.
  ScopeSet project_kind = Set({"image:read", "project:read", "asset:download"});
  const std::vector<Case> cases = {
      {project_kind, "project", true},
      {project_kind.With("project:create"), "project", false},
      {project_kind, "workspace", false},
      {Set({"image:generate"}), "workspace", false},
      {Set({"project:read", "asset:delete", "task:execute"}), "workspace", true},
      {Set({"image:generate", "image:read"}), "project", true},
      {ScopeSet(), "project", true},
      {ScopeSet(), "workspace", true},
      {ScopeSet(), "Project", false},
      {ScopeSet(), "", false},
      {Set({"project:read"}), "Workspace", false},
  };
  // The cases with an empty set and an unknown kind matter most: no scope is there to object, so
  // the kind itself must be refused.
  for (const Case& c : cases) {
    EXPECT_EQ(c.set.AllowsTarget(c.kind), c.want) << c.set.String() << " / " << c.kind;
  }
}

TEST(ScopeSetTest, InDomainAndAssetNames) {
  EXPECT_TRUE(Set({"asset:read", "asset:write"}).InDomain("asset"));
  // An empty set belongs to no domain, unlike in AllowsTarget, where it passes both known kinds.
  EXPECT_FALSE(ScopeSet().InDomain("asset"));
  EXPECT_FALSE(Set({"asset:read", "project:read"}).InDomain("asset"));
  EXPECT_FALSE(Set({"asset:read"}).InDomain("Asset"));
  EXPECT_FALSE(Set({"asset:read"}).InDomain(""));
  // Other domains are dropped and the rest come back in canonical order, not in the order given.
  EXPECT_EQ(Set({"project:read", "asset:write", "task:read", "asset:download"}).AssetNames(),
            (std::vector<std::string>{"asset:download", "asset:write"}));
  EXPECT_TRUE(Set({"project:read"}).AssetNames().empty());
}

TEST(ScopeSetJSONTest, Marshal) {
  // An empty set must be written as an array, because UnmarshalJSON refuses null.
  EXPECT_EQ(ScopeSet().MarshalJSON(), "[]");
  EXPECT_EQ(Set({"task:read", "project:read"}).MarshalJSON(), R"(["project:read","task:read"])");
}

TEST(ScopeSetJSONTest, Unmarshal) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> want;  // canonical text; nullopt for INVALID_ARGUMENT
  };
  std::string at_cap = R"(["project:read"])";
  // The array is 16 bytes long, so 8176 spaces go in after the bracket to reach exactly 8192. The
  // extra leading space below makes 8193, which shows that white space counts toward the limit.
  at_cap.insert(1, 8192 - at_cap.size(), ' ');
  std::string over_cap = " " + at_cap;
  const std::vector<Case> cases = {
      {"canonical order", R"(["task:read","project:read"])", "project:read task:read"},
      {"empty array", "[]", ""},
      {"white space around", " \t\r\n[ \"asset:read\" ]\n ", "asset:read"},
      {"8192 bytes", at_cap, "project:read"},
      {"8193 bytes", over_cap, std::nullopt},
      {"null", "null", std::nullopt},
      {"string", R"("project:read")", std::nullopt},
      {"object", R"({"scopes":["project:read"]})", std::nullopt},
      {"number item", R"(["project:read",1])", std::nullopt},
      {"null item", R"([null])", std::nullopt},
      {"nested array", R"([["project:read"]])", std::nullopt},
      {"undefined name", R"(["project:write"])", std::nullopt},
      {"duplicate name", R"(["task:read","task:read"])", std::nullopt},
      {"space separated names", R"(["project:read task:read"])", std::nullopt},
      {"not closed", R"(["project:read")", std::nullopt},
      {"trailing data", R"(["project:read"] [])", std::nullopt},
      {"empty input", "", std::nullopt},
      {"only white space", "   ", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF[]", std::nullopt},
      {"escaped name", R"(["project\u003aread"])", "project:read"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty set makes the later Empty check meaningful: a failed call that
    // left the set untouched would be caught.
    ScopeSet set = Set({"canvas:read"});  // decoding replaces any earlier content
    Status s = set.UnmarshalJSON(c.input);
    if (!c.want) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_TRUE(s.error().Is(ErrInvalidArgument)) << c.name;
      EXPECT_TRUE(set.Empty()) << c.name;
      continue;
    }
    ZELNOR_ASSERT_OK(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(set.String(), *c.want) << c.name;
  }
}

// A minimal record with one ScopeSet field, so that the codec is reached through the record
// machinery and not called directly.
struct Holder {
  ScopeSet Scopes;
  static const json::Record<Holder>& JsonRecord() {
    static const auto r = json::Record<Holder>("Holder").Field("scopes", &Holder::Scopes);
    return r;
  }
};

TEST(ScopeSetJSONTest, AsARecordField) {
  EXPECT_EQ(json::Marshal(Holder{}).value(), R"({"scopes":[]})");
  EXPECT_EQ(json::Marshal(Holder{Set({"task:read", "asset:read"})}).value(),
            R"({"scopes":["asset:read","task:read"]})");
  Holder h;
  ZELNOR_ASSERT_OK(json::Unmarshal(R"({"scopes":["task:read","asset:read"]})", &h));
  EXPECT_EQ(h.Scopes.String(), "asset:read task:read");
  // Reuses h, which still holds two scopes from the decode above, so the Empty check below proves
  // that a failed decode clears the field.
  Status bad = json::Unmarshal(R"({"scopes":["task:read","nope"]})", &h);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrInvalidArgument));
  EXPECT_TRUE(h.Scopes.Empty());
  // A bare string is not taken as a list of one name.
  EXPECT_FALSE(json::Unmarshal(R"({"scopes":"task:read"})", &h).ok());
}

TEST(PublicProductScopesTest, FourteenScopesWithoutImageOrAsset) {
  ScopeSet set = PublicProductScopes();
  std::vector<std::string> names = set.Names();
  EXPECT_EQ(names.size(), 14u);
  // Compares the full text, so adding, removing or renaming one public scope fails here even if
  // the count stays the same.
  EXPECT_EQ(set.String(),
            "canvas:execute canvas:read canvas:write generation:execute generation:read "
            "project:create project:delete project:read project:update resource:download "
            "resource:read resource:write task:execute task:read");
  EXPECT_TRUE(set.HasDependencies());
  // Every public scope must fit a workspace grant; a single project-only scope would make this
  // false.
  EXPECT_TRUE(set.AllowsTarget("workspace"));
  EXPECT_TRUE(set.AssetNames().empty());
}

TEST(CapabilityDefinitionsTest, Table) {
  std::vector<CapabilityDefinition> defs = CapabilityDefinitions();
  ASSERT_EQ(defs.size(), 33u);
  EXPECT_EQ(defs.front().Name, "image.context");
  EXPECT_EQ(defs.back().Name, "asset.remove");
  struct Expect {
    size_t index;
    std::string name;
    std::string scopes;
  };
  // Positions count from zero, so 32 is the last of the 33 rows. A row inserted in the middle
  // shifts the later ones and shows up here.
  const std::vector<Expect> spot = {
      {1, "image.generate", "image:generate image:read"},
      {4, "asset.list", "asset:read"},
      {12, "resource.download", "resource:download resource:read"},
      {18, "generation.start", "generation:execute generation:read"},
      {22, "canvas.commit", "canvas:read canvas:write"},
      {26, "canvas.run.cancel", "canvas:execute canvas:read"},
      {27, "asset.download", "asset:download asset:read"},
      {32, "asset.remove", "asset:delete"},
  };
  for (const Expect& e : spot) {
    EXPECT_EQ(defs[e.index].Name, e.name);
    EXPECT_EQ(defs[e.index].RequiredScopes.String(), e.scopes) << e.name;
  }
  std::set<std::string> seen;
  for (const CapabilityDefinition& def : defs) {
    // Inserting into the set reports false for a name already seen, which is how a repeated
    // capability name is caught.
    EXPECT_TRUE(seen.insert(def.Name).second) << def.Name;
    EXPECT_FALSE(def.RequiredScopes.Empty()) << def.Name;
    // A capability that required a dependent scope without its base would fail here, so each row
    // must list both.
    EXPECT_TRUE(def.RequiredScopes.HasDependencies()) << def.Name;
    // The public product offers the task scopes, yet no capability may require them.
    EXPECT_FALSE(def.RequiredScopes.Has("task:read")) << def.Name;
    EXPECT_FALSE(def.RequiredScopes.Has("task:execute")) << def.Name;
  }
  // Each call builds a fresh list the caller may change.
  defs[0].Name = "changed";
  // Had the function handed out shared storage, the changed name would show up here.
  EXPECT_EQ(CapabilityDefinitions()[0].Name, "image.context");
}

TEST(ValidOAuthSelectionTest, Table) {
  struct Case {
    std::string name;
    std::string workspace;
    std::string grant;
    bool want;
  };
  // Each length case has an identifier at its limit or one byte over it: 255 and 256 for the
  // workspace, 128 and 129 for the grant. In the cases that are too long the other identifier is
  // valid, so the length alone causes the refusal. The NUL case passes its length of 3 explicitly,
  // because a plain literal would end at the NUL and become the valid "w".
  const std::vector<Case> cases = {
      {"both empty", "", "", true},
      {"both set", "ws_1", "grant-1", true},
      {"workspace without grant", "ws_1", "", false},
      {"grant without workspace", "", "grant-1", false},
      {"longest", std::string(255, 'w'), std::string(128, 'g'), true},
      {"workspace too long", std::string(256, 'w'), "g", false},
      {"grant too long", "w", std::string(129, 'g'), false},
      {"printable edges", "!~", "~!", true},
      {"space", "ws 1", "g", false},
      {"tab", "w", "g\t1", false},
      {"delete character", "w\x7f", "g", false},
      {"control character", "w", "g\x01", false},
      {"non-ASCII letter", "w\xC3\xA9", "g", false},
      {"invalid UTF-8", "w", "g\xFF", false},
      {"NUL byte", std::string("w\0x", 3), "g", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidOAuthSelection(c.workspace, c.grant), c.want) << c.name;
  }
}

// Comparing sentinels by identity would still pass if a text changed, so the exact codes are
// pinned here.
TEST(AuthSentinelTest, Texts) {
  EXPECT_EQ(ErrUnauthenticated.Text(), "UNAUTHENTICATED");
  EXPECT_EQ(ErrPermissionDenied.Text(), "PERMISSION_DENIED");
  EXPECT_EQ(ErrDownloadSubscriptionRequired.Text(), "DOWNLOAD_SUBSCRIPTION_REQUIRED");
  EXPECT_EQ(ErrNotFound.Text(), "NOT_FOUND");
  EXPECT_EQ(ErrUnavailable.Text(), "DEPENDENCY_UNAVAILABLE");
  EXPECT_EQ(ErrInvalidArgument.Text(), "INVALID_ARGUMENT");
  EXPECT_EQ(ErrDisabled.Text(), "CAPABILITY_DISABLED");
}

}  // namespace
}  // namespace zelnor::capabilityauth
