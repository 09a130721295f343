/*
 * Exercises the version-2 descriptor reads, the NAS path compare-and-set, the brand kit owner
 * check and the bound metadata read against a PostgreSQL session. One fixture seeds projects, a
 * legacy workspace and eleven version rows, and the tests pick rows by id for the ownership or
 * status situation they stand for, so changing a seeded row shifts expectations in several tests.
 * Many tests clear the recorded statements just before a call and then count what was sent, which
 * proves that an early answer really costs no database trip.
 */
#include "zelnor/database/workspace/resources/descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Seeds and direct updates go through the inherited db_, while the functions under test receive
// db, the Database built from it.
class DescriptorTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base only ends the base function, so this one has to stop
    // by itself before it uses db_.
    if (IsSkipped() || HasFatalFailure()) return;
    // The project and workspace tables are needed as well as the version table, because reads look
    // up the owner there.
    ASSERT_TRUE(
        (db_.AutoMigrate<ProjectPO, WorkspacePO, ResourceVersionV2Descriptor, BrandkitPO>(ctx_)
             .ok()));
    // pA belongs to wsA and pB to wsB, so a row under pA is expected to show as "@wsA".
    for (auto [id, ws] : {std::pair{"pA", "wsA"}, std::pair{"pB", "wsB"}}) {
      ProjectPO p;
      p.ProjectID = id;
      p.UserID = 1;
      p.OstrandeWorkspaceID = ws;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    }
    // Maps the legacy id legacy-1 to wsA. Row r7 carries only that legacy id, and reading it has
    // to give "r7/default@wsA".
    WorkspacePO w;
    w.WorkspaceID = "legacy-1";
    w.OstrandeWorkspaceID = "wsA";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
    struct V {
      const char *id, *version, *project, *legacy, *ws, *status, *nas;
    };
    // r1 has two versions. r2, r3 and r4 share one path, with r2 deleted. r5, r6 and r7 have no
    // project and differ in their workspace: a public one, none, and a legacy one. r9 names
    // another workspace than its project's, and r10 names a project that has no row.
    const V rows[] = {
        {"r1", "default", "pA", "", "", "ready", "/n/1"},
        {"r1", "v2", "pA", "", "", "ready", "/n/1v2"},
        {"r2", "default", "pA", "", "", "deleted", "/n/shared"},
        {"r3", "default", "pA", "", "", "ready", "/n/shared"},
        {"r4", "default", "pA", "", "", "ready", "/n/shared"},
        {"r5", "default", "", "", "wsA", "ready", "/n/5"},
        {"r6", "default", "", "", "", "ready", "/n/6"},
        {"r7", "default", "", "legacy-1", "", "ready", "/n/7"},
        {"r8", "default", "pB", "", "", "ready", "/n/8"},
        {"r9", "default", "pA", "", "wsX", "ready", "/n/9"},
        {"r10", "default", "gone", "", "", "ready", "/n/10"},
    };
    for (const V& v : rows) {
      ResourceVersionV2Descriptor d;
      d.ResourceID = v.id;
      d.VersionID = v.version;
      d.ProjectID = v.project;
      d.LegacyWorkspaceID = v.legacy;
      d.OstrandeWorkspaceID = v.ws;
      d.Status = v.status;
      d.NASPath = v.nas;
      d.ObjectHash = "abc";
      // The key comes from the resource id alone, so both versions of r1 hold "k/r1".
      d.OSSKey = std::string("k/") + v.id;
      d.Metadata = R"({"w":1})";
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &d));
    }
    // Project-less rows keep NULL projects, as the store writes them.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE resource_versions_v2 SET project_id = NULL WHERE "
                              "resource_id IN ('r5', 'r7')"));
    db = Database(db_, false);
    // Drops the seeding statements from the record, so that a test counts only its own.
    statements_.Clear();
  }

  const Context ctx_ = Context::Background();
  // Assigned at the end of SetUp, so it is usable only when the seeding went through.
  Database db;
};

// "<resource>/<version>@<workspace>", "absent", or the error text.
std::string Shown(const Result<OptionalResourceVersionV2Descriptor>& r) {
  // The error has to be handled first, since a failed result holds no optional to look into.
  if (!r) return r.error().Text();
  if (!r->has_value()) return "absent";
  // WorkspaceID is the resolved owner and not a stored column, so the part after "@" proves that
  // the resolution ran.
  return (*r)->ResourceID + "/" + (*r)->VersionID + "@" + (*r)->WorkspaceID;
}

// The reads are kept as closures so that none runs while the table is built; each runs right after
// the statement record is cleared.
TEST_F(DescriptorTest, ReadsByVersionAndProject) {
  struct Case {
    const char* name;
    std::function<Result<OptionalResourceVersionV2Descriptor>()> read;
    std::string want;
    bool statement = true;
  };
  // The exact reads treat blanks differently. Without a project, " r1 " and "v2 " find r1/v2. The
  // project-bound read trims the resource and project ids but not the version, so "v2 " finds
  // nothing there. The deleted r2 is absent from the default read and visible when the last
  // argument of the exact read is true.
  const std::vector<Case> cases = {
      {"default version", [&] { return GetResourceVersionV2Descriptor(db, ctx_, "r1"); },
       "r1/default@wsA"},
      {"deleted default is absent", [&] { return GetResourceVersionV2Descriptor(db, ctx_, "r2"); },
       "absent"},
      {"exact read with deleted ones",
       [&] { return GetExactResourceVersionV2Descriptor(db, ctx_, "r2", "default", true); },
       "r2/default@wsA"},
      {"exact read trims",
       [&] { return GetExactResourceVersionV2Descriptor(db, ctx_, " r1 ", "v2 ", false); },
       "r1/v2@wsA"},
      {"for project: version untrimmed",
       [&] { return GetExactResourceVersionV2DescriptorForProject(db, ctx_, "r1", "v2 ", "pA"); },
       "absent"},
      {"for project: ids trimmed",
       [&] { return GetExactResourceVersionV2DescriptorForProject(db, ctx_, " r1", "v2", " pA "); },
       "r1/v2@wsA"},
      {"for project: another project",
       [&] { return GetResourceVersionV2DescriptorForProject(db, ctx_, "r1", "pB"); }, "absent"},
      {"for project: blank project, no statement",
       [&] { return GetResourceVersionV2DescriptorForProject(db, ctx_, "r1", "  "); }, "absent",
       false},
      {"for project: blank resource, no statement",
       [&] { return GetResourceVersionV2DescriptorForProject(db, ctx_, "", "pA"); }, "absent",
       false},
      {"no project: own workspace", [&] { return GetResourceVersionV2Descriptor(db, ctx_, "r5"); },
       "r5/default@wsA"},
      {"legacy workspace resolved", [&] { return GetResourceVersionV2Descriptor(db, ctx_, "r7"); },
       "r7/default@wsA"},
      {"own workspace conflicts with the project's",
       [&] { return GetResourceVersionV2Descriptor(db, ctx_, "r9"); },
       "resource workspace ownership conflicts with its project"},
      {"missing project", [&] { return GetResourceVersionV2Descriptor(db, ctx_, "r10"); },
       "resource project ownership row is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    EXPECT_EQ(Shown(c.read()), c.want);
    // Only whether anything was sent is compared, not how much, because a read may need a further
    // statement to resolve the workspace.
    EXPECT_EQ(statements_.Sent() > 0, c.statement);
  }
  // The table compared only the error text. This repeats the r9 read to check the error's
  // identity, which is what a caller can test with Is.
  Result<OptionalResourceVersionV2Descriptor> conflict =
      GetResourceVersionV2Descriptor(db, ctx_, "r9");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(workspaceownership::ErrConflict));
}

// A row qualifies through its project, or, when it has no project, through its workspace. r5 has
// no project and belongs to wsA, so it is found with pZ and wsA but not with pZ and wsB. A
// matching project is not enough when a different workspace is asked for: r8 is in pB, which
// belongs to wsB, so asking with wsA gives nothing.
TEST_F(DescriptorTest, ProjectOrWorkspace) {
  struct Case {
    const char *resource, *project, *workspace;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"r1", "pA", "", "r1/default@wsA"},
      {"r1", "pA", "wsA", "r1/default@wsA"},
      {"r5", "pZ", "wsA", "r5/default@wsA"},    // project-less row of the workspace
      {"r6", "pZ", "wsA", "absent"},            // project-less row without any workspace
      {"r7", "pZ", " wsA ", "r7/default@wsA"},  // legacy workspace resolved to it
      {"r8", "pB", "wsA", "absent"},            // the project belongs to another workspace
      {"r8", "pB", "", "r8/default@wsB"},
      {"r5", "pZ", "wsB", "absent"},
      {"r2", "pA", "", "absent"},  // deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " " + c.project + " " + c.workspace);
    EXPECT_EQ(Shown(GetResourceVersionV2DescriptorForProjectOrWorkspace(db, ctx_, c.resource,
                                                                        c.project, c.workspace)),
              c.want);
  }
  statements_.Clear();
  EXPECT_EQ(Shown(GetResourceVersionV2DescriptorForProjectOrWorkspace(db, ctx_, "r1", "pA", "wsA")),
            "r1/default@wsA");
  // Stops here when nothing was recorded, since the next check indexes the first statement.
  ASSERT_GE(statements_.Sent(), 1u);
  // A project-less row that has only a legacy workspace id, such as r7, passes this condition,
  // because its owner is known only after the legacy id is resolved. r6 has neither workspace
  // column filled and is dropped by the query itself. The text also pins the parameter numbers, so
  // a new parameter bound ahead of $3 or $4 changes it.
  EXPECT_NE(statements_.Sql()[0].find(
                "(project_id = $3 OR (COALESCE(project_id, '') = '' AND (ostrande_workspace_id = "
                "$4 OR (COALESCE(ostrande_workspace_id, '') = '' AND NOT ((ostrande_workspace_id "
                "IS NULL OR ostrande_workspace_id = '') AND (workspace_id IS NULL OR workspace_id "
                "= ''))))))"),
            std::string::npos)
      << statements_.Sql()[0];
  // A blank project ends the call before any statement, even though a workspace is given.
  statements_.Clear();
  EXPECT_EQ(Shown(GetResourceVersionV2DescriptorForProjectOrWorkspace(db, ctx_, "r1", " ", "wsA")),
            "absent");
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(DescriptorTest, NASPathCandidates) {
  // An error comes back as a one-element list holding its text, so a failed read shows up in the
  // comparison instead of looking like an empty list.
  auto ids = [&](std::vector<std::string> exclude) {
    Result<std::vector<ResourceVersionV2Descriptor>> r =
        GetResourceVersionV2DescriptorsForProjectNASPath(db, ctx_, "pA", "/n/shared", exclude);
    std::vector<std::string> out;
    if (!r) return std::vector<std::string>{r.error().Text()};
    for (const auto& d : *r) {
      EXPECT_EQ(d.WorkspaceID, "wsA");
      out.push_back(d.ResourceID);
    }
    // Sorting keeps the expectations independent of the order in which rows are returned.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Only the size is checked, since the test does not fix which two of the three rows come back.
  EXPECT_EQ(ids({}).size(), 2u);  // three share the path: never more than two
  // With r3 left out exactly two rows remain, so the cap hides none and both can be named.
  const std::vector<std::string> without_r3 = ids({"r3"});
  EXPECT_EQ(without_r3, (std::vector<std::string>{"r2", "r4"}));  // the deleted one is a candidate
  EXPECT_EQ(ids({"r3", "r4"}), (std::vector<std::string>{"r2"}));
  EXPECT_EQ(ids({"r2", "r3", "r4"}), std::vector<std::string>{});
  statements_.Clear();
  // A blank project or a blank path gives an empty list as a success, not an error.
  for (auto [project, path] : {std::pair{" ", "/n/shared"}, std::pair{"pA", " "}}) {
    Result<std::vector<ResourceVersionV2Descriptor>> none =
        GetResourceVersionV2DescriptorsForProjectNASPath(db, ctx_, project, path, {});
    ZELNOR_ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Resource ids to leave out bind as one parameter, however many (70,000 would pass the server's
// parameter limit one by one).
TEST_F(DescriptorTest, NASPathExclusionsPastTheParameterLimitAreOneStatement) {
  // None of the 70,000 generated ids exists, so only r3 at the end affects the result: r2, r3 and
  // r4 share the path, and r2 and r4 remain. Placing r3 last also shows that the end of the list
  // is honoured.
  std::vector<std::string> exclude;
  for (int i = 0; i < 70000; ++i) exclude.push_back("x" + std::to_string(i));
  exclude.push_back("r3");
  statements_.Clear();
  Result<std::vector<ResourceVersionV2Descriptor>> r =
      GetResourceVersionV2DescriptorsForProjectNASPath(db, ctx_, "pA", "/n/shared", exclude);
  ZELNOR_ASSERT_OK(r);
  std::vector<std::string> found;
  for (const auto& d : *r) found.push_back(d.ResourceID);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"r2", "r4"}));
  // Two rows come back but only one resolution is sent, so the owners are not looked up row by
  // row.
  EXPECT_EQ(statements_.Sent(), 1u + 1u);  // the read and one workspace resolution
}

// A version stored with an empty resource id is no answer to a blank one.
TEST_F(DescriptorTest, BlankResourceIdIsAbsent) {
  // ResourceID stays empty on purpose. The row has a known project and is ready, so a query for an
  // empty id would find it; "absent" can then only come from the check ahead of the query.
  ResourceVersionV2Descriptor blank;
  blank.VersionID = "default";
  blank.ProjectID = "pB";
  blank.Status = "ready";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &blank));
  for (const std::string id : {"", "  "}) {
    statements_.Clear();
    EXPECT_EQ(Shown(GetResourceVersionV2Descriptor(db, ctx_, id)), "absent");
    EXPECT_EQ(Shown(GetExactResourceVersionV2Descriptor(db, ctx_, id, "default", true)), "absent");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(DescriptorTest, NASPathCompareAndSet) {
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE resource_versions_v2 SET oss_key = NULL WHERE resource_id = 'r1'"));
  // Reads the row afresh on each call, so the expectations see the stored path and not the
  // arguments of the update.
  auto path = [&] {
    return Shown(GetResourceVersionV2Descriptor(db, ctx_, "r1")) + " " +
           (*GetResourceVersionV2Descriptor(db, ctx_, "r1"))->NASPath;
  };
  // A NULL object key matches an empty expectation; a repeat succeeds again.
  for (int i = 0; i < 2; ++i) {
    // In the second round the stored path is already "/n/1b" and no longer the expected "/n/1",
    // yet the call succeeds, so a caller may repeat an update whose outcome it did not learn. The
    // blanks around the resource id, the hash and the new path are trimmed, as the stored value
    // checked below shows.
    Status st = UpdateResourceVersionV2NASPath(db, ctx_, " r1 ", "default", "pA", "", " abc ",
                                               "/n/1", " /n/1b ");
    ZELNOR_EXPECT_OK(st);
  }
  EXPECT_EQ(path(), "r1/default@wsA /n/1b");
  struct Case {
    const char *resource, *version, *project, *oss, *hash, *previous, *next;
  };
  // Each entry breaks exactly one condition and satisfies the others, so a condition dropped from
  // the update would let its entry through. At this point r1 has a NULL key, the hash "abc" and
  // the path "/n/1b".
  const Case misses[] = {
      {"r1", "default", "pA", "", "other", "/n/1b", "/n/1c"},       // another object
      {"r1", "default", "pA", "k/r1", "abc", "/n/1b", "/n/1c"},     // key expected, NULL stored
      {"r1", "default", "pA", "", "abc", "/n/moved", "/n/1c"},      // the path moved on
      {"r1", "default", "pB", "", "abc", "/n/1b", "/n/1c"},         // another project
      {"r2", "default", "pA", "k/r2", "abc", "/n/shared", "/n/x"},  // deleted
  };
  for (const Case& c : misses) {
    Status st = UpdateResourceVersionV2NASPath(db, ctx_, c.resource, c.version, c.project, c.oss,
                                               c.hash, c.previous, c.next);
    ASSERT_FALSE(st) << c.resource << " " << c.previous;
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound));
  }
  // Reads the path once more to show that the failed updates wrote nothing.
  EXPECT_EQ(path(), "r1/default@wsA /n/1b");
  statements_.Clear();
  // The resource, the version, the project and the new path are left blank in turn. The key, the
  // hash and the previous path are empty in these cases too, but they are not among the required
  // values the error names.
  for (const Case& c :
       {Case{" ", "default", "pA", "", "", "", "/x"}, Case{"r1", "", "pA", "", "", "", "/x"},
        Case{"r1", "default", " ", "", "", "", "/x"},
        Case{"r1", "default", "pA", "", "", "", "  "}}) {
    Status st = UpdateResourceVersionV2NASPath(db, ctx_, c.resource, c.version, c.project, c.oss,
                                               c.hash, c.previous, c.next);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "resource version NAS path update requires resource, version, project, and path");
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(DescriptorTest, BrandkitOwner) {
  BrandkitPO live{"bk", 5, std::nullopt};
  // Has the same creator as the live kit, so only the deletion time can make the answer for user 5
  // false.
  BrandkitPO gone{"bk-old", 5, Time::Date(2025, 1, 1, 0, 0, 0, 0, 0)};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &live));
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &gone));
  struct Case {
    const char* id;
    int64_t user;
    bool want;
    bool statement;
  };
  // A user id of 0 or below and a blank kit id are answered false without a statement. User 6 and
  // the deleted kit need the database to be told apart from the owner's case.
  const Case cases[] = {{"bk", 5, true, true},   {" bk ", 5, true, true},
                        {"bk", 6, false, true},  {"bk-old", 5, false, true},
                        {"bk", 0, false, false}, {"bk", -1, false, false},
                        {"  ", 5, false, false}};
  for (const Case& c : cases) {
    statements_.Clear();
    Result<bool> owner = IsBrandkitOwner(db, ctx_, c.id, c.user);
    // Not being the owner is a successful answer of false, so no case here may return an error.
    ZELNOR_ASSERT_OK(owner);
    EXPECT_EQ(*owner, c.want) << c.id << " " << c.user;
    EXPECT_EQ(statements_.Sent() > 0, c.statement) << c.id << " " << c.user;
  }
}

// r3 gets a JSON null and r4 gets text that is not JSON. The first has to read as no metadata,
// while the second has to surface as an error.
TEST_F(DescriptorTest, BoundMetadata) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE resource_versions_v2 SET metadata = 'null' WHERE resource_id "
                            "= 'r3'; "));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE resource_versions_v2 SET metadata = '{bad' WHERE resource_id "
                            "= 'r4'"));
  struct Case {
    const char* name;
    PublicationMediaBinding binding;
    std::string want;  // the members, "absent" or "error"
  };
  // The hash matches regardless of case ("ABC" against the stored "abc"), but the object key has
  // to match exactly ("K/r1" fails against "k/r1"). An empty version is not taken to mean
  // "default", and a missing hash does not act as a wildcard.
  const std::vector<Case> cases = {
      {"hash in upper case", {"r1", "default", "k/r1", "", "ABC"}, "w=1"},
      {"object key differs in case", {"r1", "default", "K/r1", "", "abc"}, "absent"},
      {"other hash", {"r1", "default", "k/r1", "", "abd"}, "absent"},
      {"no version", {"r1", "", "k/r1", "", "abc"}, "absent"},
      {"no hash", {"r1", "default", "k/r1", "", ""}, "absent"},
      {"deleted version", {"r2", "default", "k/r2", "", "abc"}, "absent"},
      {"null metadata", {"r3", "default", "k/r3", "", "abc"}, "absent"},
      {"metadata that does not decode", {"r4", "default", "k/r4", "", "abc"}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BoundResourceMetadata(db, ctx_, c.binding);
    std::string shown;
    if (!got) {
      shown = "error";
    } else if (!got->has_value()) {
      shown = "absent";
    } else {
      // Unwraps the result and then the optional; the seeded {"w":1} becomes "w=1".
      for (const auto& [k, v] : **got) shown += k + "=" + std::to_string(*v.ToInt64());
    }
    EXPECT_EQ(shown, c.want);
  }
}

TEST_F(DescriptorTest, ACancelledContextSendsNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelled before any operation starts, so this covers the check on entry and not an
  // interruption halfway.
  cancel();
  // The calls have different result types; reducing each one to its error lets them share one
  // list.
  const std::vector<std::pair<const char*, std::function<Error()>>> ops = {
      {"descriptor", [&] { return GetResourceVersionV2Descriptor(db, cancelled, "r1").error(); }},
      {"candidates",
       [&] {
         return GetResourceVersionV2DescriptorsForProjectNASPath(db, cancelled, "pA", "/n/1", {})
             .error();
       }},
      {"compare-and-set",
       [&] {
         Status st =
             UpdateResourceVersionV2NASPath(db, cancelled, "r1", "default", "pA", "", "", "a", "b");
         return st ? Error() : st.error();
       }},
      {"brand kit", [&] { return IsBrandkitOwner(db, cancelled, "bk", 5).error(); }},
  };
  for (const auto& [name, op] : ops) {
    statements_.Clear();
    EXPECT_TRUE(op().Is(context::Canceled)) << name;
    // The error alone could also come from a statement that was sent and then given up; the zero
    // count rules that out.
    EXPECT_EQ(statements_.Sent(), 0u) << name;
  }
}

}  // namespace
}  // namespace zelnor::database
