// The social publishing store in the store sweeps: every write that sends more than one statement
// faulted at each statement (tests/support's atomicity sweep), the set-up's steps seen through a
// view of the tables' columns, indexes, constraints and triggers; the draft creations and target
// replacements of one user against each other (the lock-order sweep).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/socialpublisher/accounts.h"
#include "zelnor/database/publishing/socialpublisher/batches.h"
#include "zelnor/database/publishing/socialpublisher/records.h"
#include "zelnor/database/publishing/socialpublisher/socialpublisher_testing.h"

namespace zelnor::database::socialpublisher_sweeps {
namespace {

// Names the same seven tables that the chain of fresh states in AtomicitySweep creates; a table
// added to the set-up belongs in both places. IF EXISTS lets the script run when a table is
// already gone.
constexpr std::string_view kNoSocialTablesSQL =
    "DROP TABLE IF EXISTS social_publisher_zernio_profiles, social_publisher_social_accounts, "
    "social_publisher_publish_batches, social_publisher_publish_targets, "
    "social_publisher_publish_jobs, social_publisher_publish_attempts, "
    "social_publisher_connector_steps CASCADE";

// The target table from before publish_enabled, over the targets already there.
constexpr std::string_view kTargetsBeforePublishEnabledSQL =
    "ALTER TABLE social_publisher_publish_targets DROP COLUMN publish_enabled";

// The base fixture has run EnsureSocialPublisherTables by the time a test body starts, because
// ensure_in_set_up_ keeps its default of true. A test that needs missing or older tables has to
// take them away itself.
class SocialSweepsTest : public testsupport::SocialPublisherStoreTest {
 protected:
  // Goes through ExecScript because one caller passes two statements in one string, an ALTER TABLE
  // and an UPDATE.
  Status Script(const Context& ctx, std::string_view sql) { return db_.ExecScript(ctx, sql); }
  // Inserts the row directly instead of going through the upsert, so the seed does not depend on
  // the function under test and can start out deleted. The account's own id is derived from the
  // provider's: "prov-1" is stored as "acc-prov-1".
  Status SeedAccount(const Context& ctx, const std::string& provider, bool deleted) {
    SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(5, "p5", provider);
    a.SocialAccountID = "acc-" + provider;
    if (deleted) a.DeletedAt = clock_.Now();
    return db_.Create(ctx, &a);
  }
  // The tables a fresh set-up creates, in its order, each with its indexes.
  template <class R>
  std::function<Status(const Context&)> Created(std::function<Status(const Context&)> before) {
    // Holds a copy of the previous step, so running one closure replays the chain up to it: the
    // third one makes profiles, then accounts, then batches. It also holds the fixture's pointer
    // and must not outlive the test.
    return [this, before](const Context& ctx) -> Status {
      // The first link of the chain is built from an empty function, and calling an empty
      // std::function throws.
      if (before) ZELNOR_RETURN_IF_ERROR(before(ctx));
      return db_.MigrateSchema(ctx, R::OrmSchema());
    };
  }
};

TEST_F(SocialSweepsTest, AtomicitySweep) {
  // The view is listed under tables in the rows below, which lets a schema change be compared in
  // the same way as changed rows. Its own name does not start with the prefix it collects.
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaViewOfPrefix(db_, ctx_, "social_sweep_schema", "social_publisher_"));
  // The four tables watched by the rows that write data. The job, attempt and connector step
  // tables appear in the schema rows alone.
  const std::vector<std::string> tables = {
      "social_publisher_zernio_profiles", "social_publisher_social_accounts",
      "social_publisher_publish_batches", "social_publisher_publish_targets"};
  // A fresh set-up creates each table with its indexes in one transaction and then runs the
  // PostgreSQL script as one: each table made so far is a state a fault may leave.
  std::vector<std::function<Status(const Context&)>> fresh;
  // The empty argument means that no table comes before this one. Each later line passes
  // fresh.back() by value, so the copy is made before push_back can move the vector's elements.
  fresh.push_back(Created<SocialPublisherZernioProfilePO>({}));
  fresh.push_back(Created<SocialPublisherSocialAccountPO>(fresh.back()));
  fresh.push_back(Created<SocialPublisherPublishBatchPO>(fresh.back()));
  fresh.push_back(Created<SocialPublisherPublishTargetPO>(fresh.back()));
  fresh.push_back(Created<SocialPublisherPublishJobPO>(fresh.back()));
  fresh.push_back(Created<SocialPublisherPublishAttemptPO>(fresh.back()));
  // The end of the chain: all seven tables with their indexes stand, but the PostgreSQL script has
  // not run.
  fresh.push_back(Created<SocialPublisherConnectorStepPO>(fresh.back()));
  // A shared template for the rows below. The creations take their batch by pointer, so each
  // closure works on its own copy and leaves this one unchanged between runs.
  SocialPublisherPublishBatchPO batch = testsupport::SocialBatchRow(5, "p5", "b1");
  // In each row, setup prepares the data through the fixture's own handles, while run sends its
  // statements through the session it is given, which is where the faults are placed. The
  // intermediates are states accepted besides the untouched and the finished one; a row without
  // them has to be all or nothing.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "EnsureSocialPublisherTables",
          .tables = {"social_sweep_schema"},
          .setup = [&](const Context& ctx) { return Script(ctx, kNoSocialTablesSQL); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // A named handle, because EnsureSocialPublisherTables takes a pointer and a temporary
            // has no address to give.
            Database handle(s, false);
            return EnsureSocialPublisherTables(&handle, ctx);
          },
          .intermediates = fresh,
      },
      {
          // The column and its backfill: a fault leaves neither, or both.
          .operation = "EnsureSocialPublisherTables (targets before publish_enabled)",
          .tables = {"social_sweep_schema", "social_publisher_publish_batches",
                     "social_publisher_publish_targets"},
          .setup = [&](const Context& ctx) -> Status {
            // The tables are ensured again here because the row above drops them in its own
            // set-up.
            ZELNOR_RETURN_IF_ERROR(EnsureSocialPublisherTables(&db_handle_, ctx));
            SocialPublisherPublishBatchPO b = batch;
            std::vector<SocialPublisherPublishTargetPO> targets = {
                testsupport::SocialTargetRow(b, "a1", "t1")};
            // One target must be stored before the column goes. Over an empty table the backfill
            // would have nothing to fill, and a column added without its backfill would look
            // complete.
            ZELNOR_RETURN_IF_ERROR(
                CreateSocialPublisherBatchWithTargets(db_handle_, ctx, &b, &targets));
            // Comes last, so that the target just stored becomes a row from before the column
            // existed.
            return Script(ctx, kTargetsBeforePublishEnabledSQL);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Database handle(s, false);
            return EnsureSocialPublisherTables(&handle, ctx);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            // Builds the one partial state that is accepted: the column is there, nullable and
            // without a default, and the stored target already reads true. A column still holding
            // NULL matches neither this state nor the starting one.
            return Script(ctx,
                          "ALTER TABLE social_publisher_publish_targets ADD COLUMN publish_enabled "
                          "boolean; UPDATE social_publisher_publish_targets SET publish_enabled = "
                          "true");
          }},
          .volatile_columns = {"updated_at"},
      },
      {
          .operation = "CreateSocialPublisherBatchWithTargets",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            SocialPublisherPublishBatchPO b = batch;
            // This status makes the creation count against the user's draft limit, so the
            // statements of the limit check are among those faulted.
            b.Status = "post_draft";
            std::vector<SocialPublisherPublishTargetPO> targets = {
                testsupport::SocialTargetRow(b, "a1", "t1"),
                testsupport::SocialTargetRow(b, "a2", "t2")};
            // With no intermediates listed, a batch without targets, or with t1 but not t2, counts
            // as a broken write.
            return CreateSocialPublisherBatchWithTargets(Database(s, false), ctx, &b, &targets);
          },
      },
      {
          .operation = "ReplaceSocialPublisherTargets",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // Leaves batch b1 with the single target t1 on account a1, which the run then
            // replaces.
            SocialPublisherPublishBatchPO b = batch;
            std::vector<SocialPublisherPublishTargetPO> targets = {
                testsupport::SocialTargetRow(b, "a1", "t1")};
            return CreateSocialPublisherBatchWithTargets(db_handle_, ctx, &b, &targets);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // On the caller's transaction, as its contract asks.
            return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
              // The new targets share neither an id nor an account with the stored t1. The state
              // before is t1 and the state after is t2 with t3, so a mixture of the two is easy to
              // tell from both.
              std::vector<SocialPublisherPublishTargetPO> targets = {
                  testsupport::SocialTargetRow(batch, "a2", "t2"),
                  testsupport::SocialTargetRow(batch, "a3", "t3")};
              // The handle wraps tx and not s: the replacement's statements have to belong to the
              // transaction opened here, so that an error returned from this body undoes them
              // together.
              return ReplaceSocialPublisherTargets(Database(tx, false), ctx, 5, "b1", &targets);
            });
          },
      },
      {
          // No transaction: the update stands when the read-back that follows fails (the
          // contract returns Previous with that error), and the retry writes the same values.
          .operation = "UpsertSocialPublisherAccountReturning",
          .tables = tables,
          .setup = [&](const Context& ctx) { return SeedAccount(ctx, "prov-1", true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Reports the same provider id that the set-up stored as a deleted account, so the
            // upsert meets an existing row instead of inserting a new one.
            SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(5, "p5", "prov-1");
            // The stored row has the id "acc-prov-1", so this report brings a different id for the
            // same provider account.
            a.SocialAccountID = "acc-new";
            a.Username = "renamed";
            SocialPublisherAccountWrite out;
            return UpsertSocialPublisherAccountReturning(Database(s, false), ctx, &a, &out);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            // Reproduces the update without its read-back by calling the plain upsert with the
            // same username, which is the state left when the read after the write fails.
            SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(5, "p5", "prov-1");
            a.Username = "renamed";
            return UpsertSocialPublisherAccount(db_handle_, ctx, &a);
          }},
      },
      {
          .operation = "UpsertSocialPublisherAccount",
          .tables = tables,
          .setup = [&](const Context& ctx) { return SeedAccount(ctx, "prov-1", false); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Here the stored account is live, so this row covers the update of an existing
            // account, while the row above starts from a deleted one.
            SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(5, "p5", "prov-1");
            a.Username = "renamed";
            return UpsertSocialPublisherAccount(Database(s, false), ctx, &a);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            // Repeats exactly what the run writes. The finished update is therefore also accepted
            // as the state after a call that reported an error.
            SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(5, "p5", "prov-1");
            a.Username = "renamed";
            return UpsertSocialPublisherAccount(db_handle_, ctx, &a);
          }},
      },
      {
          .operation = "DisconnectMissingSocialPublisherAccountsReturning",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // One account to keep and two to disconnect. With two, a fault between them would show
            // as one gone and one still live, which is not among the accepted states.
            ZELNOR_RETURN_IF_ERROR(SeedAccount(ctx, "keep", false));
            ZELNOR_RETURN_IF_ERROR(SeedAccount(ctx, "gone-1", false));
            return SeedAccount(ctx, "gone-2", false);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The set holds the accounts to keep, not those to remove. SweepStatus reduces the
            // returned list to a status, since this sweep looks at the stored rows and not at the
            // answer.
            return testsupport::SweepStatus(DisconnectMissingSocialPublisherAccountsReturning(
                Database(s, false), ctx, 5, "p5", "", std::set<std::string>{"keep"}));
          },
      },
      {
          .operation = "SoftDeleteMissingSocialPublisherAccounts",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            ZELNOR_RETURN_IF_ERROR(SeedAccount(ctx, "keep", false));
            return SeedAccount(ctx, "gone-1", false);
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The same keep list as above, so "gone-1" is the account to be deleted and "keep" has
            // to come through unchanged.
            return testsupport::SweepStatus(SoftDeleteMissingSocialPublisherAccounts(
                Database(s, false), ctx, 5, "p5", "", std::set<std::string>{"keep"}));
          },
      },
  };
  // The closures in rows refer to batch and the fixture by reference, so the sweep has to finish
  // inside this body.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/socialpublisher", rows);
}

// The reconciliations keep the accounts whose provider ids the caller lists (70,000 of them, the
// five stored among missing ones) and take away the others: the kept accounts are what the
// caller reads back live afterwards, and "gone" is not among them.
TEST_F(SocialSweepsTest, IdListSweep) {
  // Stores six accounts but returns five ids, "prov-1" to "prov-5". The sweep builds its long list
  // around the returned ids, which leaves "gone" as the one stored account that is not listed.
  auto seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
    std::vector<std::string> kept;
    for (int i = 1; i <= 5; ++i) {
      kept.push_back("prov-" + std::to_string(i));
      ZELNOR_RETURN_IF_ERROR(SeedAccount(ctx, kept.back(), false));
    }
    ZELNOR_RETURN_IF_ERROR(SeedAccount(ctx, "gone", false));
    return kept;
  };
  // Reads the table without a user filter, which is enough because the seed writes for one user.
  // There is no ORDER BY, so the order of the ids means nothing.
  auto live = [&](const Context& ctx) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &ids,
                                    "SELECT provider_account_id FROM "
                                    "social_publisher_social_accounts WHERE deleted_at IS NULL"));
    return ids;
  };
  const std::vector<testsupport::IdListRow> rows = {
      {
          .operation = "DisconnectMissingSocialPublisherAccountsReturning",
          .tables = {"social_publisher_social_accounts"},
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // Turning the span into a set drops duplicates and the caller's order, so neither can
            // affect the result.
            ZELNOR_ASSIGN_OR_RETURN(auto gone, DisconnectMissingSocialPublisherAccountsReturning(
                                                   db_handle_, ctx, 5, "p5", "",
                                                   std::set<std::string>(ids.begin(), ids.end())));
            // The size is tested first because front() on an empty vector is undefined. The id is
            // tested as well: one account disconnected is still wrong if it is one of the five
            // listed.
            if (gone.size() != 1 || gone.front().ProviderAccountID != "gone") {
              return Fail(Errorf("%d accounts disconnected, want the one not listed",
                                 static_cast<int>(gone.size())));
            }
            return live(ctx);
          },
      },
      {
          .operation = "SoftDeleteMissingSocialPublisherAccounts",
          .tables = {"social_publisher_social_accounts"},
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(
                int64_t gone,
                SoftDeleteMissingSocialPublisherAccounts(
                    db_handle_, ctx, 5, "p5", "", std::set<std::string>(ids.begin(), ids.end())));
            // This function returns a count and no rows, so the count shows that one account went,
            // and the live read that follows shows that it was not a listed one.
            if (gone != 1) {
              return Fail(
                  Errorf("%d accounts deleted, want the one not listed", static_cast<int>(gone)));
            }
            return live(ctx);
          },
      }};
  testsupport::IdListSweep(db_).Expect("publishing/socialpublisher", rows);
}

TEST_F(SocialSweepsTest, LockOrderSweep) {
  // Two batches of user 5 whose targets are replaced, and new post drafts of the same user under
  // the draft limit's lock.
  for (const char* id : {"b1", "b2"}) {
    // Each batch starts with one target, such as "b1-t0", while the invariant below asks for two.
    // It can hold for a batch only after that batch has been replaced at least once.
    SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "p5", id);
    std::vector<SocialPublisherPublishTargetPO> targets = {
        testsupport::SocialTargetRow(b, "a1", std::string(id) + "-t0")};
    ZELNOR_ASSERT_OK(CreateSocialPublisherBatchWithTargets(db_handle_, ctx_, &b, &targets));
  }
  // Numbers the targets and drafts of all operations. It is atomic because operations run at the
  // same time, and two of them drawing the same number would produce the same id.
  std::atomic<int> made{0};
  // Takes the session as a parameter because the random operations run on db_, while the forced
  // pair must run on the sessions handed to it.
  auto replace = [&](const Context& ctx, const orm::Session& s, const std::string& batch) {
    return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
      SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "p5", batch);
      // One number serves both targets of a replacement, so number 7 on batch b1 gives "b1-t7" and
      // "b1-u7". Ids left by earlier replacements are not used again.
      const std::string n = std::to_string(++made);
      std::vector<SocialPublisherPublishTargetPO> targets = {
          testsupport::SocialTargetRow(b, "a1", batch + "-t" + n),
          testsupport::SocialTargetRow(b, "a2", batch + "-u" + n)};
      return ReplaceSocialPublisherTargets(Database(tx, false), ctx, 5, batch, &targets);
    });
  };
  // Draft ids look like "draft-3" and never equal b1 or b2, so the drafts stay out of the
  // invariant on replaced batches. Unlike replace, this closure opens no transaction around the
  // call.
  auto draft = [&](const Context& ctx, const orm::Session& s) -> Status {
    SocialPublisherPublishBatchPO b =
        testsupport::SocialBatchRow(5, "p5", "draft-" + std::to_string(++made));
    b.Status = "post_draft";
    std::vector<SocialPublisherPublishTargetPO> targets = {
        testsupport::SocialTargetRow(b, "a1", b.BatchID + "-t")};
    return CreateSocialPublisherBatchWithTargets(Database(s, false), ctx, &b, &targets);
  };
  testsupport::LockOrderGroup group;
  group.name = "publishing/socialpublisher";
  group.ops = {
      {.name = "ReplaceSocialPublisherTargets",
       .weight = 3,
       .run = [&](int, std::mt19937_64& rng) -> Status {
         // An even random number picks b1 and an odd one b2, so replacements meet sometimes on the
         // same batch and sometimes on different ones.
         return replace(ctx_, db_, rng() % 2 == 0 ? "b1" : "b2");
       }},
      {.name = "CreateSocialPublisherBatchWithTargets",
       .run = [&](int, std::mt19937_64&) -> Status { return draft(ctx_, db_); }},
  };
  // Nothing in this group deletes drafts, so once the limit is reached further creations are
  // refused, and that is an expected answer. The text is compared too, so a refusal that carries
  // the message but not the error's identity is also accepted.
  group.tolerated = [](const Error& e) {
    return e.Is(ErrSocialPublisherPostDraftLimitExceeded) ||
           e.Text().find("social publisher post draft limit exceeded") != std::string::npos;
  };
  group.invariants = [&](const Context& ctx) {
    std::vector<std::string> problems;
    // Counts drafts without naming a user, which works because each batch in this test belongs to
    // user 5. Count uses the fixture's own context, which is why the parameter goes unused.
    if (Count("SELECT count(*) FROM social_publisher_publish_batches WHERE status = 'post_draft' "
              "AND deleted_at IS NULL") > kSocialPublisherMaxPostDrafts) {
      problems.push_back("more live post drafts than the limit");
    }
    // Lists the batches whose number of live targets differs from two. If two replacements of b1
    // both left their targets live, b1 would have four and be reported.
    if (Count("SELECT count(*) FROM (SELECT batch_id FROM social_publisher_publish_targets WHERE "
              "deleted_at IS NULL AND batch_id IN ('b1', 'b2') GROUP BY batch_id HAVING count(*) "
              "<> 2) x") != 0) {
      problems.push_back("a replaced batch does not hold exactly its last two live targets");
    }
    (void)ctx;
    return problems;
  };
  // Recognises a locking read by its text, so a replacement that stopped using FOR UPDATE would no
  // longer be matched here.
  auto firstLock = [](std::string_view sql) {
    return sql.find("FOR UPDATE") != std::string_view::npos;
  };
  // Sets two replacements of the same batch against each other at their locking reads, a meeting
  // that the random operations reach only by chance.
  group.forced = {
      {.a = {"replace b1", firstLock,
             [&](const Context& ctx, const orm::Session& s) { return replace(ctx, s, "b1"); }},
       .b = {"replace b1 again", firstLock,
             [&](const Context& ctx, const orm::Session& s) { return replace(ctx, s, "b1"); }}}};
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// The upsert takes the reported values (the latest report wins), so it is no replay; but sixteen
// reports of one new account at once must leave one row, each call succeeding, never a raw
// unique violation.
TEST_F(SocialSweepsTest, SixteenReportsOfOneNewAccountAtOnce) {
  // Each call gets a handle on its own pool, so the sixteen upserts do not queue for the
  // connections of a single pool and can reach the database together.
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  // Sized before the calls start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Error> errors(16);
  testsupport::RunAtOnce(16, [&](int i) {
    SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(5, "p5", "prov-new");
    // The sixteen reports carry different account ids, "acc-0" to "acc-15", for one provider id,
    // so what they compete for is the provider account.
    a.SocialAccountID = "acc-" + std::to_string(i);
    // Errors are collected here and checked after RunAtOnce has returned, which names each failed
    // call by its text from the test's own thread.
    errors[i] = testsupport::ErrorOf(UpsertSocialPublisherAccount(handles[i], ctx_, &a));
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  // Has no filter on deleted_at, so a second row would be counted even if it had been marked
  // deleted.
  EXPECT_EQ(Count("SELECT count(*) FROM social_publisher_social_accounts WHERE "
                  "provider_account_id = 'prov-new'"),
            1);
}

TEST_F(SocialSweepsTest, PlanSweep) {
  // 10^5 profiles, all but 100 retired: each poll reads the live ones.
  auto seedProfiles = [&](const Context& ctx) -> Status {
    // One complete row serves as the pattern for the copies, and the expressions below replace the
    // columns that must differ from row to row.
    SocialPublisherZernioProfilePO p = testsupport::SocialProfileRow(0, "");
    p.ProfileID = "template";
    ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &p));
    // Rows 1 to 100 are live, and the even numbers are in 'prod', so the poll of that environment
    // has 50 live copies to find among 100,000. The live rows being so few is what makes a full
    // read of the table stand out in the plan.
    return testsupport::CopyTemplateRows(
        ctx, db_, "social_publisher_zernio_profiles", "profile_id",
        {{"profile_id", "'profile-' || i"},
         {"user_id", "i"},
         {"environment", "CASE WHEN i % 2 = 0 THEN 'prod' ELSE '' END"},
         {"deleted_at",
          "CASE WHEN i <= 100 THEN NULL ELSE TIMESTAMPTZ '2024-01-01 00:00:00+00' END"}},
        1, 100000);
  };
  const std::vector<std::string> profiles = {"social_publisher_zernio_profiles"};
  // The returned closure runs after poll has returned, so it captures the environment by value; a
  // reference would point at a parameter that is gone.
  auto poll = [&](std::string environment) {
    return [environment](const Context& ctx, const orm::Session& s) -> Status {
      return testsupport::SweepStatus(ListActiveSocialPublisherProfilesForPollByEnvironment(
          Database(s, false), ctx, environment, 100));
    };
  };
  // The three polls name the same seed and seed_name, so their plans are judged on the same data.
  const std::vector<testsupport::PlanRow> rows = {
      {.operation = "ListActiveSocialPublisherProfilesForPollByEnvironment",
       .tables = profiles,
       .seed = seedProfiles,
       .seed_name = "profiles",
       .run = poll("prod")},
      {.operation = "ListActiveSocialPublisherProfilesForPoll",
       .tables = profiles,
       .seed = seedProfiles,
       .seed_name = "profiles",
       .run = [&](const Context& ctx, const orm::Session& s) -> Status {
         return testsupport::SweepStatus(
             ListActiveSocialPublisherProfilesForPoll(Database(s, false), ctx, 100));
       }},
      {.operation = "ListActiveSocialPublisherProfilesForAccountPoll",
       .tables = profiles,
       .seed = seedProfiles,
       .seed_name = "profiles",
       .run = [&](const Context& ctx, const orm::Session& s) -> Status {
         return testsupport::SweepStatus(
             ListActiveSocialPublisherProfilesForAccountPoll(Database(s, false), ctx, 100));
       }},
  };
  // A copy that can grow: rows is const, and the batch poll needs a seed of its own.
  std::vector<testsupport::PlanRow> all = rows;
  all.push_back({
      // 10^5 batches with a posted target each, 100 of them still publishing.
      .operation = "ListSocialPublisherPublishingBatchesForPostPollByEnvironment",
      .tables = {"social_publisher_publish_batches", "social_publisher_publish_targets",
                 "social_publisher_zernio_profiles"},
      .seed = [&](const Context& ctx) -> Status {
        SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "p5", "template");
        SocialPublisherPublishTargetPO t = testsupport::SocialTargetRow(b, "a1", "template");
        // Set on the template target so that the copies count as posted, which makes the batches
        // candidates for a poll of their posts.
        t.ProviderPostID = "post";
        ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &b));
        ZELNOR_RETURN_IF_ERROR(db_.Create(ctx, &t));
        // Used for batches and targets alike, so that a batch and its target agree: number 100 is
        // 'publishing' on both sides and number 101 is 'published' on both.
        const std::string status = "CASE WHEN i <= 100 THEN 'publishing' ELSE 'published' END";
        ZELNOR_RETURN_IF_ERROR(testsupport::CopyTemplateRows(
            ctx, db_, "social_publisher_publish_batches", "batch_id",
            {{"batch_id", "'b-' || i"}, {"status", status}}, 1, 100000));
        // Target "t-7" points to batch "b-7", which gives each copied batch exactly one copied
        // target.
        return testsupport::CopyTemplateRows(
            ctx, db_, "social_publisher_publish_targets", "target_id",
            {{"target_id", "'t-' || i"}, {"batch_id", "'b-' || i"}, {"status", status}}, 1, 100000);
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // The limit of 100 equals the number of copied batches still publishing. The profiles
        // table is declared small because this seed puts no rows into it, so reading it whole is
        // no sign of a bad plan.
        return testsupport::SweepStatus(
            ListSocialPublisherPublishingBatchesForPostPollByEnvironment(Database(s, false), ctx,
                                                                         "", 100));
      },
      .small_tables = {"social_publisher_zernio_profiles"},
  });
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/socialpublisher", all);
}

TEST_F(SocialSweepsTest, TextSweep) {
  const std::vector<std::string> tables = {
      "social_publisher_zernio_profiles", "social_publisher_social_accounts",
      "social_publisher_publish_batches", "social_publisher_publish_targets"};
  // Tells a refusal of the text itself from other failures, so a call that fails for another
  // reason does not pass as a proper refusal.
  auto invalid = [](const Error& e) { return e.Is(ErrSocialPublisherInvalidText()); };
  // Each call writes the given text to one column and returns what a read finds there, so a text
  // that was altered or cut on its way into the table can be told from one stored whole.
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateSocialPublisherProfile",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            SocialPublisherZernioProfilePO p = testsupport::SocialProfileRow(5, "");
            p.ProfileName = text;
            ZELNOR_RETURN_IF_ERROR(CreateSocialPublisherProfile(db_handle_, ctx, &p));
            // Reads the profile back from the database, because p still holds the text that was
            // sent and would hide a change made on storing.
            ZELNOR_ASSIGN_OR_RETURN(SocialPublisherZernioProfilePO got,
                                    GetSocialPublisherProfileByID(db_handle_, ctx, p.ProfileID));
            return std::optional<std::string>(got.ProfileName);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpsertSocialPublisherAccount",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            SocialPublisherSocialAccountPO a = testsupport::SocialAccountRow(5, "p5", "prov-1");
            a.DisplayName = text;
            ZELNOR_RETURN_IF_ERROR(UpsertSocialPublisherAccount(db_handle_, ctx, &a));
            std::vector<std::string> names;
            ZELNOR_RETURN_IF_ERROR(
                db_.Scan(ctx, &names, "SELECT display_name FROM social_publisher_social_accounts"));
            // The read has no filter, so exactly one stored account is required; with more,
            // names[0] could be the text of another row.
            if (names.size() != 1) return Fail(Errorf("%d accounts stored", names.size()));
            return std::optional<std::string>(names[0]);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateSocialPublisherBatchWithTargets",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "p5", "b1");
            b.Title = text;
            std::vector<SocialPublisherPublishTargetPO> targets = {
                testsupport::SocialTargetRow(b, "a1", "t1")};
            ZELNOR_RETURN_IF_ERROR(
                CreateSocialPublisherBatchWithTargets(db_handle_, ctx, &b, &targets));
            ZELNOR_ASSIGN_OR_RETURN(SocialPublisherPublishBatchPO got,
                                    GetSocialPublisherBatch(db_handle_, ctx, 5, "b1"));
            return std::optional<std::string>(got.Title);
          },
          .invalid = invalid,
      },
      {
          .operation = "ReplaceSocialPublisherTargets",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // The replacement needs a stored batch. It is created without targets, so the t1 read
            // back later can come only from the call.
            SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "p5", "b1");
            return CreateSocialPublisherBatchWithTargets(db_handle_, ctx, &b, nullptr);
          },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "p5", "b1");
            std::vector<SocialPublisherPublishTargetPO> targets = {
                testsupport::SocialTargetRow(b, "a1", "t1")};
            // Set after the row is built, so the text under test reaches the target as it is and
            // the helper's other values stay valid.
            targets[0].Platform = text;
            ZELNOR_RETURN_IF_ERROR(
                ReplaceSocialPublisherTargets(db_handle_, ctx, 5, "b1", &targets));
            std::vector<std::string> platforms;
            ZELNOR_RETURN_IF_ERROR(db_.Scan(
                ctx, &platforms,
                "SELECT platform FROM social_publisher_publish_targets WHERE target_id = 't1'"));
            if (platforms.size() != 1) return Fail(Errorf("%d targets stored", platforms.size()));
            return std::optional<std::string>(platforms[0]);
          },
          .invalid = invalid,
      },
  };
  // Returns the id of the batch it stored, so the sweep has one id known to exist to set beside
  // its blank ones.
  auto seedBatch = [&](const Context& ctx) -> Result<std::string> {
    SocialPublisherPublishBatchPO b = testsupport::SocialBatchRow(5, "p5", "b1");
    ZELNOR_RETURN_IF_ERROR(CreateSocialPublisherBatchWithTargets(db_handle_, ctx, &b, nullptr));
    return std::string("b1");
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetSocialPublisherBatch",
          .tables = tables,
          .seed = seedBatch,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<SocialPublisherPublishBatchPO> got =
                GetSocialPublisherBatch(db_handle_, ctx, 5, id);
            // Passes the error on unchanged, so the sweep sees which error a blank id gets and not
            // merely that the read failed.
            if (!got) return Fail(got.error());
            return true;
          },
      },
      {
          .operation = "ReplaceSocialPublisherTargets",
          .tables = tables,
          .seed = seedBatch,
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // No targets are passed, which leaves the id as the one input that can decide whether
            // the call succeeds.
            ZELNOR_RETURN_IF_ERROR(ReplaceSocialPublisherTargets(db_handle_, ctx, 5, id, nullptr));
            return true;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("publishing/socialpublisher", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database::socialpublisher_sweeps
