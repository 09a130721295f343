/*
 * Runs the revocation of a saved inventory against seeded tables and checks which rows change,
 * that a repeat changes nothing, and that a failure or a lost session leaves no partial result.
 * The fixture supplies saved_; tests then alter either the live rows or an inventory taken from
 * it, so that the two disagree in one chosen way. StepSnapshot before and after a call shows
 * whether anything was written.
 */
#include "zelnor/database/accounts/accountdeletionsteps/local_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/deletion_faults.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_steps_testing.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

class LocalAccessTest : public testsupport::DeletionMemberStepsTest {
 protected:
  // What revocation changes, one line per row.
  std::vector<std::string> Access() {
    // A NULL time is turned into '-' because joining NULL to text would make the whole line NULL.
    // Converting to UTC keeps the text independent of the session's time zone.
    return Column(
        "SELECT 'key ' || key_id || ' ' || coalesce((revoked_at AT TIME ZONE 'UTC')::text, '-') "
        "FROM personal_api_keys UNION ALL "
        "SELECT 'share ' || share_id || ' ' || is_deleted FROM shares UNION ALL "
        "SELECT 'template ' || id || ' ' || is_published || ' ' || "
        "coalesce((deleted_at AT TIME ZONE 'UTC')::text, '-') FROM templates UNION ALL "
        "SELECT 'app ' || id || ' ' || coalesce((deleted_at AT TIME ZONE 'UTC')::text, '-') "
        "FROM workflow_apps ORDER BY 1");
  }
  // Sorted as text, because inventory order follows the JSON of the whole row and would make the
  // expected lists depend on other columns.
  static std::vector<std::string> Ids(const AccountDeletionInventory& inv, const std::string& table,
                                      const std::string& key) {
    std::vector<std::string> ids;
    auto it = inv.Rows->find(table);
    if (it == inv.Rows->end()) return ids;
    for (const AccountDeletionRow& r : it->second) ids.push_back(DeletionRowText(r, key));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// The time the test clock gives, in the form that Access prints: UTC, six decimals and no zone.
const std::string kRevokedAt = "2025-06-15 15:06:40.123456";

TEST_F(LocalAccessTest, RevokesWithdrawsAndRepeats) {
  // What the seeded identity's inventory holds of each kind.
  EXPECT_EQ(Ids(saved_, "personal_api_keys", "key_id"),
            (std::vector<std::string>{"key-1", "key-4"}));
  EXPECT_EQ(Ids(saved_, "shares", "share_id"), (std::vector<std::string>{"s-closed", "s-own"}));
  // A key revoked by its owner keeps its time; a template already withdrawn keeps its time and
  // is unpublished.
  Exec("UPDATE personal_api_keys SET revoked_at = '2024-09-01T00:00:00Z' WHERE key_id = 'key-4'");
  Exec("UPDATE templates SET deleted_at = '2024-09-02T00:00:00Z' WHERE id = 11");
  Status st = RevokeAccountDeletionLocalAccess(guarded_, ctx_, saved_);
  ZELNOR_ASSERT_OK(st);
  // key-3 and s-else are not in the inventory, so their lines must still show them untouched.
  std::vector<std::string> want = {
      "key key-1 " + kRevokedAt, "key key-3 -",        "key key-4 2024-09-01 00:00:00",
      "share s-closed true",     "share s-else false", "share s-own true"};
  for (const std::string& id : Ids(saved_, "templates", "id")) {
    want.push_back("template " + id + " false " +
                   (id == "11" ? std::string("2024-09-02 00:00:00") : kRevokedAt));
  }
  for (const std::string& id : Ids(saved_, "workflow_apps", "id")) {
    want.push_back("app " + id + " " + kRevokedAt);
  }
  const std::vector<std::string> got = Access();
  // Looks for each wanted line and does not compare the full lists, so a row outside the inventory
  // is checked only where it is named, as template 14 is below.
  for (const std::string& w : want) {
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  }
  EXPECT_NE(std::find(got.begin(), got.end(), "template 14 true -"), got.end());

  // Again, later: nothing that matters changes.
  const testsupport::TableSnapshot once = StepSnapshot();
  // Moves the clock about 116 days past the first call, from 2025-06-15 into October. A second
  // call that overwrote a revocation or withdrawal time would then differ from the snapshot.
  clock_.Set(Time::FromUnix(1760000000, 0));
  ZELNOR_ASSERT_OK(RevokeAccountDeletionLocalAccess(guarded_, ctx_, saved_));
  EXPECT_EQ(StepSnapshot(), once);
}

TEST_F(LocalAccessTest, AnEmptyInventoryCommitsAnEmptyTransaction) {
  AccountDeletionInventory inv = saved_;
  inv.Rows->clear();
  const testsupport::TableSnapshot before = StepSnapshot();
  statements_.Clear();
  ZELNOR_ASSERT_OK(RevokeAccountDeletionLocalAccess(guarded_, ctx_, inv));
  // The exact list shows that a table without saved rows costs no query at all.
  EXPECT_EQ(statements_.Sql(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
  EXPECT_EQ(StepSnapshot(), before);
}

// A frozen row that is gone or re-created fails the whole call: no key of it stays revoked.
TEST_F(LocalAccessTest, AChangedRowFailsTheWholeCall) {
  // A case alters the live row through sql or the saved inventory through change. The text is the
  // complete error message, so the added wording for keys is checked as well.
  struct Case {
    std::string name;
    std::string sql;
    std::function<void(AccountDeletionInventory&)> change;
    std::string text;
  };
  const std::string changed = "account deletion scope changed";
  // back() picks the last saved row of its table. By the time it fails, the other key, or both
  // keys in the share case, have been revoked, so there is something to roll back.
  const std::vector<Case> cases = {
      {"a share re-created with a new creation time",
       "UPDATE shares SET created_at = '2024-12-01T00:00:00Z' WHERE share_id = 's-own'", nullptr,
       changed},
      {"a key re-created",
       "UPDATE personal_api_keys SET created_at = '2024-12-01T00:00:00Z' WHERE key_id = 'key-4'",
       nullptr, changed + ": personal_api_keys incarnation changed"},
      {"a template gone", "DELETE FROM templates WHERE id = 11", nullptr, changed},
      {"an app gone", "DELETE FROM workflow_apps WHERE id = 21", nullptr, changed},
      {"a key without id", "",
       [](AccountDeletionInventory& i) {
         (*i.Rows)["personal_api_keys"].back()["key_id"] = json::Value::String("");
       },
       changed},
      {"a share without a valid creation time", "",
       [](AccountDeletionInventory& i) {
         (*i.Rows)["shares"].back()["created_at"] = json::Value::String("yesterday");
       },
       changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDeletionInventory inv = saved_;
    if (c.change) c.change(inv);
    const testsupport::TableSnapshot before = StepSnapshot();
    Status outer = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      if (!c.sql.empty()) {
        Result<int64_t> r = tx.Exec(ctx_, c.sql);
        ZELNOR_EXPECT_OK(r);
      }
      Status st = RevokeAccountDeletionLocalAccess(guarded_.WithTx(tx), ctx_, inv);
      EXPECT_FALSE(st.ok());
      if (!st.ok()) {
        EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged));
        EXPECT_EQ(st.error().Text(), c.text);
      }
      // Counted while the outer transaction is still open, so zero shows that the failed call
      // undid its own revocations before the outer rollback could hide them. It relies on no key
      // being revoked at the start.
      Result<int64_t> revoked =
          tx.Table("personal_api_keys").Where("revoked_at IS NOT NULL").Count(ctx_);
      EXPECT_TRUE(revoked.has_value() && *revoked == 0);
      return Errorf("rolled back");
    });
    EXPECT_FALSE(outer.ok());
    EXPECT_EQ(StepSnapshot(), before);
  }
}

TEST_F(LocalAccessTest, InterruptedAtEveryStatement) {
  const testsupport::TableSnapshot before = StepSnapshot();
  const Error injected = Errorf("injected");
  int statements = 0;
  // Fails statement k in each round until a run gets through. That run had one statement fewer
  // than k, so success at k = 13 would mean 12 statements.
  for (int k = 1; k < 100; ++k) {
    statements_.Clear();
    statements_.FailAt(static_cast<size_t>(k), injected);
    Status st = RevokeAccountDeletionLocalAccess(guarded_, ctx_, saved_);
    statements_.FailAt(0, Error());
    if (st.ok()) {
      statements = k - 1;
      break;
    }
    EXPECT_TRUE(st.error().Is(injected)) << k << ": " << st.error().Text();
    ASSERT_EQ(StepSnapshot(), before) << "statement " << k;
  }
  ASSERT_GT(statements, 5);
  const testsupport::TableSnapshot uninterrupted = StepSnapshot();
  // The run that got through has committed, so these updates put the tables back by hand for the
  // second pass. Template 13 is excluded because it starts out unpublished; the assertion that
  // follows proves the reset complete.
  Exec("UPDATE personal_api_keys SET revoked_at = NULL");
  Exec("UPDATE shares SET is_deleted = false");
  Exec("UPDATE templates SET deleted_at = NULL, is_published = (id <> 13)");
  Exec("UPDATE workflow_apps SET deleted_at = NULL");
  ASSERT_EQ(StepSnapshot(), before);
  for (int k = 1; k <= statements; ++k) {
    const std::string app = "z9-revoke-" + std::to_string(k);
    testsupport::ExpectStepFailsWhenKilledAt(
        ctx_, db_, database_->dsn(), clock_, app, k, [&](const Database& victim) -> Status {
          return RevokeAccountDeletionLocalAccess(victim, ctx_, saved_);
        });
    ASSERT_EQ(StepSnapshot(), before) << "backend ended at statement " << k;
  }
  // After all the killed attempts a plain run must reach the same end state, times included, since
  // this test does not move the clock.
  ZELNOR_ASSERT_OK(RevokeAccountDeletionLocalAccess(guarded_, ctx_, saved_));
  EXPECT_EQ(StepSnapshot(), uninterrupted);
}

TEST_F(LocalAccessTest, ADoneContextSendsNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"RevokeAccountDeletionLocalAccess",
           [&](const Context& c) {
             // The call has to use the context it is handed; with ctx_ it would run the revocation
             // for real.
             return ErrorOf(RevokeAccountDeletionLocalAccess(guarded_, c, saved_));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
