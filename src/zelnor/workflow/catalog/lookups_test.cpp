/*
 * Runs the lookups, likes and use count against seeded apps, mostly as tables of named cases whose
 * SCOPED_TRACE tells which one failed. The fixture's statements_ has two uses: it records what was
 * sent, which shows that some answers need no statement, and it makes a chosen statement fail. Its
 * record builds up, so tests clear it after seeding and just before the call they measure. The
 * tests with 32 workers give each its own session and then compare the stored counters with the
 * number of calls or like rows.
 */
#include "zelnor/workflow/catalog/lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/catalog_testing.h"

namespace zelnor::workflow {
namespace {

using database::WorkflowAppVersionPO;
using testsupport::WorkflowAppLikePO;
using testsupport::WorkflowAppPO;

class LookupsTest : public testsupport::CatalogTest {
 protected:
  // The row stays and only gets a deleted_at, which is the state the lookups' "deleted_at IS NULL"
  // conditions have to filter out.
  void Delete(int64_t id) {
    ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                         .Where("id = ?", id)
                         .Updates(ctx_, {{"deleted_at", clock_.Now()}}));
  }
  int64_t LikeRows(int64_t app_id) {
    Result<int64_t> n = db_.Model<WorkflowAppLikePO>().Where("app_id = ?", app_id).Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    // No real count is -1, so a failed query also fails the comparison in the caller. The check
    // above is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    return n ? *n : -1;
  }
};

TEST_F(LookupsTest, SingleLookups) {
  const int64_t a = SeedApp(7, "alpha", "private", "published", "p-1", "c-1");
  // Beta is frozen from the same project and canvas as alpha, so the lookup by source has two
  // candidates and must pick the lower id.
  const int64_t b = SeedApp(7, "beta", "private", "published", "p-1", "c-1");
  const int64_t gone = SeedApp(7, "gone", "private", "published", "p-9", "c-9");
  Delete(gone);
  // A later version of alpha from another canvas does not make alpha findable by it.
  WorkflowAppPO patch = NewApp(0, "x");
  WorkflowAppVersionPO later = NewVersion(7, "published", "p-2", "c-2");
  ZELNOR_ASSERT_OK(UpdateWorkflowAppWithVersion(*store_, ctx_, 7, a, &patch, &later));

  // Each call is wrapped in a lambda so that different lookups fit one table and run only inside
  // their own trace.
  struct Case {
    const char* name;
    std::function<Result<std::optional<WorkflowAppPO>>()> call;
    int64_t want;  // 0: none
  };
  // The mixed source pairs the project of alpha's first version with the canvas of its later one.
  // No version row holds both, so it must find nothing.
  const Case cases[] = {
      {"by id", [&] { return GetWorkflowAppByID(*store_, ctx_, b); }, b},
      {"by id, deleted", [&] { return GetWorkflowAppByID(*store_, ctx_, gone); }, 0},
      {"by id, missing", [&] { return GetWorkflowAppByID(*store_, ctx_, 999999); }, 0},
      {"by slug", [&] { return GetWorkflowAppBySlug(*store_, ctx_, "beta"); }, b},
      {"by padded slug", [&] { return GetWorkflowAppBySlug(*store_, ctx_, "  beta\t"); }, b},
      {"by slug, deleted", [&] { return GetWorkflowAppBySlug(*store_, ctx_, "gone"); }, 0},
      {"by slug, missing", [&] { return GetWorkflowAppBySlug(*store_, ctx_, "nope"); }, 0},
      {"by first source, lowest id",
       [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "p-1", "c-1"); }, a},
      {"by padded first source",
       [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, " p-1 ", " c-1 "); }, a},
      {"by a later version's source",
       [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "p-2", "c-2"); }, 0},
      {"by a mixed source",
       [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "p-1", "c-2"); }, 0},
      {"by a deleted app's source",
       [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "p-9", "c-9"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<WorkflowAppPO>> got = c.call();
    ZELNOR_ASSERT_OK(got);
    // This has to be fatal, because the checks below dereference the app.
    ASSERT_EQ(got->has_value(), c.want != 0);
    if (c.want != 0) {
      EXPECT_EQ((*got)->ID, c.want);
      EXPECT_EQ((*got)->WorkspaceID, "ws-1");
    }
  }
}

TEST_F(LookupsTest, BlankTextIdsAnswerNoneWithoutAStatement) {
  // With an app in the table, an empty answer cannot come from an empty catalogue.
  SeedApp(7, "alpha");
  struct Case {
    const char* name;
    std::function<Result<std::optional<WorkflowAppPO>>()> call;
  };
  const Case cases[] = {
      {"empty slug", [&] { return GetWorkflowAppBySlug(*store_, ctx_, ""); }},
      {"blank slug", [&] { return GetWorkflowAppBySlug(*store_, ctx_, "  "); }},
      {"empty project", [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "", "c-1"); }},
      {"blank project", [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "  ", "c-1"); }},
      {"empty canvas", [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "p-1", ""); }},
      {"blank canvas", [&] { return GetWorkflowAppByVersionSource(*store_, ctx_, "p-1", " \t"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing for each case keeps the seeding and the earlier cases out of the record that is
    // checked below.
    statements_.Clear();
    Result<std::optional<WorkflowAppPO>> got = c.call();
    ZELNOR_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

TEST_F(LookupsTest, ByIDs) {
  const int64_t a = SeedApp(7, "a");
  const int64_t b = SeedApp(7, "b");
  const int64_t gone = SeedApp(7, "gone");
  Delete(gone);
  statements_.Clear();
  Result<std::map<int64_t, WorkflowAppPO>> none =
      GetWorkflowAppsByIDs(*store_, ctx_, std::vector<int64_t>{});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(statements_.Statements().empty());

  // Six ids with two repeats, one deleted app and one unknown id leave two entries, a and b.
  const std::vector<int64_t> ids = {b, a, b, gone, 999999, a};
  Result<std::map<int64_t, WorkflowAppPO>> got = GetWorkflowAppsByIDs(*store_, ctx_, ids);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(a).Slug, "a");
  EXPECT_EQ(got->at(b).WorkspaceID, "ws-1");
  // Nothing was recorded for the empty list above, so this one statement belongs to the read of
  // all six ids.
  EXPECT_EQ(statements_.Sent(), 1u);

  const Error injected = Error::New("injected");
  statements_.FailAt(1, injected);
  got = GetWorkflowAppsByIDs(*store_, ctx_, ids);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "get workflow apps by ids: injected");
}

TEST_F(LookupsTest, FailuresAreWrapped) {
  const Error injected = Error::New("injected");
  struct Case {
    const char* name;
    std::function<Error()> call;
    const char* text;
  };
  // The ids and texts need not match any row, since the first statement already fails.
  const Case cases[] = {
      {"by id", [&] { return testsupport::ErrorOf(GetWorkflowAppByID(*store_, ctx_, 1)); },
       "get workflow app: injected"},
      {"by slug", [&] { return testsupport::ErrorOf(GetWorkflowAppBySlug(*store_, ctx_, "s")); },
       "get workflow app by slug: injected"},
      {"by source",
       [&] { return testsupport::ErrorOf(GetWorkflowAppByVersionSource(*store_, ctx_, "p", "c")); },
       "get workflow app by version source: injected"},
      {"liked", [&] { return testsupport::ErrorOf(IsWorkflowAppLiked(*store_, ctx_, 1, 2)); },
       "check workflow app like: injected"},
      {"liked set",
       [&] {
         return testsupport::ErrorOf(
             GetWorkflowAppLikedSet(*store_, ctx_, std::vector<int64_t>{1}, 2));
       },
       "list workflow app likes: injected"},
      {"set liked",
       [&] { return testsupport::ErrorOf(SetWorkflowAppLiked(*store_, ctx_, 1, 2, true)); },
       "set workflow app like: injected"},
      {"use count",
       [&] { return testsupport::ErrorOf(IncrementWorkflowAppUseCount(*store_, ctx_, 1)); },
       "increment workflow app use count: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    statements_.FailAt(1, injected);
    Error e = c.call();
    EXPECT_EQ(e.Text(), c.text);
    // Beyond the text, the original error must still be found inside the wrapped one, so that
    // callers can test for it.
    EXPECT_TRUE(e.Is(injected));
  }
}

TEST_F(LookupsTest, ResolveWorkspace) {
  SeedWorkspace("legacy-1", "ws-mapped");
  // A null want means that the case expects an error; an empty text is a valid answer, as in the
  // case with both ids empty.
  struct Case {
    const char* name;
    const char* legacy;
    std::optional<std::string> ostrande;
    const char* want;
    Error error;
  };
  const Case cases[] = {
      {"public id wins", "legacy-1", "ws-public", "ws-public", {}},
      {"legacy id mapped", "legacy-1", std::nullopt, "ws-mapped", {}},
      {"legacy id mapped past an empty public id", "legacy-1", "", "ws-mapped", {}},
      {"both empty", "", std::nullopt, "", {}},
      {"malformed public id", "", "-bad", nullptr,
       workspaceownership::ErrWorkspaceSelectionInvalid},
      {"unmapped legacy id", "legacy-x", std::nullopt, nullptr,
       workspaceownership::ErrMappingNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The app is never stored: the resolver works from the two ids in the record it is given.
    WorkflowAppPO app;
    app.LegacyWorkspaceID = c.legacy;
    app.OstrandeWorkspaceID = c.ostrande;
    Result<std::string> got = ResolveWorkflowAppWorkspaceID(*store_, ctx_, app);
    if (c.want != nullptr) {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(c.error)) << got.error().Text();
    }
  }
}

TEST_F(LookupsTest, LikesAndUnlikes) {
  const int64_t id = SeedApp(7, "liked");
  // The steps build on one another and must run in this order. User 11's like counts once however
  // often it is repeated, user 12 raises the count to 2, and user 11's unlike brings it back to 1.
  // The last two steps find no row to delete, so the count stays at 1.
  struct Step {
    const char* name;
    int64_t user;
    bool liked;
    int64_t count;  // returned and stored
    int64_t rows;
  };
  const Step steps[] = {
      {"like", 11, true, 1, 1},          {"like twice", 11, true, 1, 1},
      {"another user", 12, true, 2, 2},  {"unlike", 11, false, 1, 1},
      {"unlike again", 11, false, 1, 1}, {"unlike a user who never liked", 13, false, 1, 1},
  };
  Time previous = ReadApp(id).UpdatedAt;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Moving the clock gives each step its own time, so a step that leaves the count unchanged
    // still has to show a new UpdatedAt.
    clock_.Advance(std::chrono::seconds(1));
    Result<SetWorkflowAppLikedResult> got = SetWorkflowAppLiked(*store_, ctx_, id, s.user, s.liked);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->LikeCount, s.count);
    EXPECT_EQ(got->Liked, s.liked);
    const WorkflowAppPO app = ReadApp(id);
    EXPECT_EQ(app.LikeCount, s.count);
    EXPECT_EQ(app.UpdatedAt, clock_.StoredNow());  // every like or unlike stamps the app
    EXPECT_NE(app.UpdatedAt, previous);
    previous = app.UpdatedAt;
    EXPECT_EQ(LikeRows(id), s.rows);
  }
  // The liked test and set treat user 0 as liking nothing, without a statement.
  statements_.Clear();
  EXPECT_FALSE(*IsWorkflowAppLiked(*store_, ctx_, id, 0));
  EXPECT_TRUE(GetWorkflowAppLikedSet(*store_, ctx_, std::vector<int64_t>{id}, 0)->empty());
  EXPECT_TRUE(GetWorkflowAppLikedSet(*store_, ctx_, std::vector<int64_t>{}, 12)->empty());
  EXPECT_TRUE(statements_.Statements().empty());
  EXPECT_TRUE(*IsWorkflowAppLiked(*store_, ctx_, id, 12));
  EXPECT_FALSE(*IsWorkflowAppLiked(*store_, ctx_, id, 11));
  EXPECT_TRUE(*IsWorkflowAppLiked(*store_, ctx_, 999999, 12) == false);
  const int64_t other = SeedApp(7, "other");
  ZELNOR_ASSERT_OK(SetWorkflowAppLiked(*store_, ctx_, other, 12, true));
  // App 999999 has no like and id is listed twice, so two keys are expected.
  Result<std::map<int64_t, bool>> set =
      GetWorkflowAppLikedSet(*store_, ctx_, std::vector<int64_t>{id, other, 999999, id}, 12);
  ZELNOR_ASSERT_OK(set);
  EXPECT_EQ(*set, (std::map<int64_t, bool>{{id, true}, {other, true}}));

  // A counter already at 0 with a like row: the row goes, the count stays 0.
  ZELNOR_ASSERT_OK(
      db_.Model<WorkflowAppPO>().Where("id = ?", id).Updates(ctx_, {{"like_count", int64_t{0}}}));
  // User 12's like row is left from the steps above while the counter was just forced to 0. The
  // delete therefore hits a row, and only the guard on the count prevents -1.
  Result<SetWorkflowAppLikedResult> zero = SetWorkflowAppLiked(*store_, ctx_, id, 12, false);
  ZELNOR_ASSERT_OK(zero);
  EXPECT_EQ(zero->LikeCount, 0);
  EXPECT_EQ(ReadApp(id).LikeCount, 0);
  EXPECT_FALSE(*IsWorkflowAppLiked(*store_, ctx_, id, 12));

  // Missing and deleted apps: record-not-found, wrapped; nothing stored.
  Delete(other);
  // User 20 has liked nothing so far, and the liked test does not look at the app, so a like row
  // stored by mistake would show up even for a deleted or missing app.
  for (int64_t app : {other, int64_t{999999}}) {
    Result<SetWorkflowAppLikedResult> r = SetWorkflowAppLiked(*store_, ctx_, app, 20, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(r.error().Text().starts_with("set workflow app like: ")) << r.error().Text();
    EXPECT_FALSE(*IsWorkflowAppLiked(*store_, ctx_, app, 20));
  }

  // A failed counter update rolls the like row back.
  const int64_t before = LikeRows(id);
  statements_.Clear();
  statements_.FailAt(4, Error::New("injected"));  // BEGIN, lock, insert, update
  // User 30 has no like yet, so the third statement really inserts a row before the fourth fails.
  // An unchanged number of rows then proves the rollback.
  Result<SetWorkflowAppLikedResult> failed = SetWorkflowAppLiked(*store_, ctx_, id, 30, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "set workflow app like: injected");
  EXPECT_EQ(LikeRows(id), before);
}

TEST_F(LookupsTest, UsersBelowOneNeitherLikeNorUnlike) {
  const int64_t id = SeedApp(7, "anonymous");
  // Zero and a negative id are each tried with like and unlike, four combinations in all.
  for (const int64_t user : {int64_t{0}, int64_t{-5}}) {
    for (const bool liked : {true, false}) {
      SCOPED_TRACE(std::to_string(user) + (liked ? " likes" : " unlikes"));
      statements_.Clear();
      Result<SetWorkflowAppLikedResult> got = SetWorkflowAppLiked(*store_, ctx_, id, user, liked);
      EXPECT_THAT(got, testsupport::ErrorIs(orm::ErrRecordNotFound));
      // The matcher above is not fatal, so the error may be read only after checking that there is
      // one.
      if (!got) {
        EXPECT_EQ(got.error().Text(), "set workflow app like: " + orm::ErrRecordNotFound.Text());
      }
      // Not even a BEGIN may be sent, so the user id has to be refused before the transaction
      // opens.
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  EXPECT_EQ(ReadApp(id).LikeCount, 0);
  EXPECT_EQ(LikeRows(id), 0);
  // A valid user succeeds on the same app, so the refusals above were due to the user ids and not
  // to the app.
  EXPECT_THAT(
      SetWorkflowAppLiked(*store_, ctx_, id, 9, true),
      testsupport::IsOkAndHolds(::testing::Field(&SetWorkflowAppLikedResult::LikeCount, 1)));
  EXPECT_EQ(ReadApp(id).LikeCount, 1);
  EXPECT_EQ(LikeRows(id), 1);
}

TEST_F(LookupsTest, ThirtyTwoUsersLikeAndUnlikeOneApp) {
  const int64_t id = SeedApp(7, "storm");
  // The vector has its full size from the start, and each worker writes only its own slot, so no
  // lock is needed.
  std::vector<Error> errors(32);
  testsupport::RunAtOnce(32, [&](int i) {
    // Separate sessions make the workers compete for the app's row lock in the database.
    Result<orm::Session> own = OpenSession();
    if (!own) {
      errors[i] = own.error();
      return;
    }
    Store store(*own);
    const int64_t user = 100 + i;
    for (int round = 0; round < 4 && errors[i].IsNil(); ++round) {
      // Rounds 0 and 2 like for everyone; rounds 1 and 3 unlike unless i is divisible by 3. Worker
      // 1 goes like, unlike, like, unlike and ends without a row, while worker 3 likes four times
      // and ends with one.
      const bool liked = round % 2 == 0 || i % 3 == 0;
      errors[i] = testsupport::ErrorOf(SetWorkflowAppLiked(store, ctx_, id, user, liked));
    }
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  const int64_t rows = LikeRows(id);
  // A counter update lost between two workers would leave the count different from the number of
  // like rows.
  EXPECT_EQ(ReadApp(id).LikeCount, rows);
  // The multiples of 3 from 0 to 30 are 11 workers.
  EXPECT_EQ(rows, 11);  // the users whose last round likes: i % 3 == 0
}

TEST_F(LookupsTest, UseCount) {
  const int64_t id = SeedApp(7, "used");
  const Time updated = ReadApp(id).UpdatedAt;
  // The clock moves on so that a stamped UpdatedAt would differ from the value saved above.
  clock_.Advance(std::chrono::minutes(5));
  statements_.Clear();
  ZELNOR_ASSERT_OK(IncrementWorkflowAppUseCount(*store_, ctx_, id));
  std::vector<std::string> sql = statements_.Sql();
  // A single statement that contains the addition shows that the count is not read first and
  // written back, which is what the parallel part below relies on.
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0].find("use_count + 1"), std::string::npos) << sql[0];
  EXPECT_EQ(sql[0].find("updated_at"), std::string::npos) << sql[0];

  // 1,000 uses from 32 connections at once.
  std::atomic<int> failures{0};
  testsupport::RunAtOnce(32, [&](int i) {
    Result<orm::Session> own = OpenSession();
    if (!own) {
      ++failures;
      return;
    }
    Store store(*own);
    const int uses = i < 8 ? 32 : 31;  // 8 * 32 + 24 * 31 = 1,000
    for (int u = 0; u < uses; ++u) {
      if (!IncrementWorkflowAppUseCount(store, ctx_, id).ok()) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  const WorkflowAppPO app = ReadApp(id);
  // The 1 is the single call made before the workers started.
  EXPECT_EQ(app.UseCount, 1 + 1000);
  EXPECT_EQ(app.UpdatedAt, updated);

  // Missing or deleted: record-not-found as it is.
  const int64_t gone = SeedApp(7, "gone");
  Delete(gone);
  for (int64_t app_id : {gone, int64_t{999999}}) {
    Status st = IncrementWorkflowAppUseCount(*store_, ctx_, app_id);
    ASSERT_FALSE(st.ok());
    // Plain equality, where the like test uses Is, because this error must come back without a
    // prefix.
    EXPECT_EQ(st.error(), orm::ErrRecordNotFound);
  }
}

TEST_F(LookupsTest, DoneContextsSendNothing) {
  const int64_t id = SeedApp(7, "done");
  const std::vector<int64_t> ids = {id};
  // Each entry passes on the context it is given, not ctx_. The other arguments are valid ones,
  // such as user 3 and a list with one id, because a blank slug or a user 0 would skip the
  // statement anyway and prove nothing about the context.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"GetWorkflowAppByID",
           [&](const Context& c) {
             return testsupport::ErrorOf(GetWorkflowAppByID(*store_, c, id));
           }},
          {"GetWorkflowAppsByIDs",
           [&](const Context& c) {
             return testsupport::ErrorOf(GetWorkflowAppsByIDs(*store_, c, ids));
           }},
          {"GetWorkflowAppBySlug",
           [&](const Context& c) {
             return testsupport::ErrorOf(GetWorkflowAppBySlug(*store_, c, "done"));
           }},
          {"GetWorkflowAppByVersionSource",
           [&](const Context& c) {
             return testsupport::ErrorOf(GetWorkflowAppByVersionSource(*store_, c, "p-1", "c-1"));
           }},
          {"IsWorkflowAppLiked",
           [&](const Context& c) {
             return testsupport::ErrorOf(IsWorkflowAppLiked(*store_, c, id, 3));
           }},
          {"GetWorkflowAppLikedSet",
           [&](const Context& c) {
             return testsupport::ErrorOf(GetWorkflowAppLikedSet(*store_, c, ids, 3));
           }},
          {"SetWorkflowAppLiked",
           [&](const Context& c) {
             return testsupport::ErrorOf(SetWorkflowAppLiked(*store_, c, id, 3, true));
           }},
          {"IncrementWorkflowAppUseCount",
           [&](const Context& c) {
             return testsupport::ErrorOf(IncrementWorkflowAppUseCount(*store_, c, id));
           }},
      });
  // The workspace lookup reports every failed mapping read as unavailable, a done context's
  // included; it sends nothing either.
  auto [cancelled, cancel] = WithCancel(ctx_);
  // The context is cancelled before the call, so the resolver meets it already done.
  cancel();
  WorkflowAppPO legacy;
  // With only the legacy id set, the answer depends on reading the mapping, which is the step that
  // must fail here.
  legacy.LegacyWorkspaceID = "legacy-1";
  statements_.Clear();
  Result<std::string> resolved = ResolveWorkflowAppWorkspaceID(*store_, cancelled, legacy);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(resolved.error().Is(workspaceownership::ErrMappingUnavailable));
  EXPECT_TRUE(statements_.Statements().empty());
}

}  // namespace
}  // namespace zelnor::workflow
