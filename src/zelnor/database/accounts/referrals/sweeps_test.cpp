// The store sweeps of referrals: the rewards marked by 70,000 ids, the create-if-absent replayed by
// its invitee (sixteen callers at once) and the inviter's listing paged through ties.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/accounts/referrals/referrals.h"

namespace zelnor::database {
namespace {

// Every test here hands a sweep driver rows of lambdas: one seeds or calls an operation on the
// real tables, another reads back what was stored. The lambdas capture the fixture by reference,
// so they are valid only while the test body runs.
class ReferralSweepsTest : public ::zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal assertion inside the base SetUp only returns from that function, so it has
    // to be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, true);
    ZELNOR_ASSERT_OK(EnsureReferralTables(&ops_));
  }
  // The invitee a sweep key stands for (a new number per key).
  int64_t Invitee(const std::string& key) {
    // Sweep callers can arrive at the same time, and inserting into a std::map while another
    // thread reads it is a data race.
    std::lock_guard lock(mu_);
    // The size is taken before the insert, so the first key gets 100, the second 101, and a key
    // seen again keeps its number. Nothing is erased, so no number is handed out twice.
    auto [it, added] = invitees_.try_emplace(key, static_cast<int64_t>(invitees_.size()) + 100);
    return it->second;
  }

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
  // Guards invitees_.
  std::mutex mu_;
  std::map<std::string, int64_t> invitees_;
};

TEST_F(ReferralSweepsTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {{
      .operation = "MarkRewardsAsNotified",
      .numeric = true,
      .tables = {"user_referrals"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        // The five rows start out rewarded but not notified, so whatever the read-back finds
        // marked was marked by the call. Each needs its own invitee, hence g in that column.
        ZELNOR_RETURN_IF_ERROR(db_.Scan(
            ctx, &ids,
            "INSERT INTO user_referrals (inviter_user_id, invitee_user_id, invite_code, "
            "inviter_rewarded, inviter_notified, created_at, updated_at) SELECT 1, g, 'CODE1', "
            "TRUE, FALSE, now(), now() FROM generate_series(1, 5) g RETURNING id::text"));
        return ids;
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        std::vector<int64_t> numbers;
        // std::stoll throws on text that is not a number or does not fit, instead of returning an
        // error, so the ids must be decimal int64 values.
        for (const std::string& id : ids) numbers.push_back(std::stoll(id));
        ZELNOR_RETURN_IF_ERROR(MarkRewardsAsNotified(ops_, ctx, numbers));
        std::vector<std::string> marked;
        // Reads every marked row, not just the requested ids, so a mark on a row nobody asked for
        // shows up too.
        ZELNOR_RETURN_IF_ERROR(
            db_.Scan(ctx, &marked,
                     "SELECT id::text FROM user_referrals WHERE inviter_notified ORDER BY id"));
        return marked;
      },
  }};
  testsupport::IdListSweep(db_).Expect("accounts/referrals", rows);
}

TEST_F(ReferralSweepsTest, ReplaySweep) {
  const std::vector<testsupport::ReplayRow> rows = {{
      .operation = "CreateReferralIfAbsent",
      .tables = {"user_referrals"},
      .call = [&](const Context& ctx, const orm::Session& s,
                  const testsupport::ReplayCall& call) -> Status {
        UserReferralPO r;
        // The differing replay keeps the invitee and changes only the inviter, from 1 to 2, so it
        // meets the row that is already there.
        r.InviterUserID = call.variant == testsupport::kReplayDifferent ? 2 : 1;
        r.InviteeUserID = Invitee(call.key);
        r.InviteCode = "CODE1";
        // Runs on the session the sweep passes in, not on ops_, so the write belongs to the
        // session under test.
        return testsupport::SweepStatus(
            CreateReferralIfAbsent(OperationsDatabase(s, false), ctx, &r));
      },
      .count =
          [&](const Context& ctx, const std::string& key) {
            // Counts by invitee alone, so a second row would be seen whichever inviter it carried.
            // Invitee returns the number the call used for the same key.
            return db_.Model<UserReferralPO>()
                .Where("invitee_user_id = ?", Invitee(key))
                .Count(ctx);
          },
      // The first referral of an invitee stays: a later one is done nothing with.
      .different_conflicts = false,
  }};
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("accounts/referrals", rows);
}

TEST_F(ReferralSweepsTest, PagingSweep) {
  const std::vector<testsupport::PageRow> rows = {{
      .operation = "ListReferralsByInviter",
      .tables = {"user_referrals"},
      .seed =
          [&](const Context& ctx, int n) {
            // All n rows share one created_at, so time alone cannot order them and the pages stay
            // disjoint only if the listing breaks ties by something unique.
            return testsupport::SweepStatus(db_.Exec(
                ctx,
                "INSERT INTO user_referrals (inviter_user_id, invitee_user_id, invite_code, "
                "created_at, updated_at) SELECT 1, g, 'CODE1', '2025-01-01Z', '2025-01-01Z' FROM "
                "generate_series(1, ?) g",
                n));
          },
      .page = testsupport::PageByOffset(
          [&](const Context& ctx, int offset, int limit) -> Result<std::vector<std::string>> {
            // Inviter 1 is the one the seed writes, so the pages cover exactly the seeded rows.
            Result<ListReferralsByInviterResult> page =
                ListReferralsByInviter(ops_, ctx, 1, offset, limit);
            if (!page) return Fail(page.error());
            std::vector<std::string> ids;
            for (const UserReferralPO& r : page->Rows) ids.push_back(std::to_string(r.ID));
            return ids;
          }),
  }};
  testsupport::PagingSweep(db_).Expect("accounts/referrals", rows);
}

// Caller text of the referral writers: refused before any statement, or stored whole.
TEST_F(ReferralSweepsTest, TextSweep) {
  // A refusal is recognised by part of its message, so rewording that message breaks every row
  // below.
  auto invalid = [](const Error& e) {
    return e.Text().find("holds a NUL byte or is not valid UTF-8") != std::string::npos;
  };
  // Looks up invitee 10, the number all the referral rows below write; changing it in one place
  // makes the read-back find nothing.
  auto stored = [&](const Context& ctx) -> Result<std::optional<UserReferralPO>> {
    return GetReferralByInvitee(ops_, ctx, 10);
  };
  const std::vector<std::string> tables = {"user_referrals", "invite_code_usage_logs"};
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "CreateReferral",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            UserReferralPO r;
            r.InviterUserID = 1;
            r.InviteeUserID = 10;
            r.InviteCode = "CODE1";  // at most 8 characters: the name carries the text
            r.InviteeName = text;
            ZELNOR_RETURN_IF_ERROR(CreateReferral(ops_, ctx, &r));
            ZELNOR_ASSIGN_OR_RETURN(auto row, stored(ctx));
            // No row and a NULL name both come back as no value, which keeps them apart from a
            // stored empty string.
            if (!row || !row->InviteeName) return std::optional<std::string>();
            return std::optional<std::string>(*row->InviteeName);
          },
          .invalid = invalid,
      },
      {
          .operation = "CreateReferralIfAbsent",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            UserReferralPO r;
            r.InviterUserID = 1;
            r.InviteeUserID = 10;
            r.InviteCode = "CODE1";
            r.InviteeName = text;
            // An invitee who already has a referral is left alone, so the text can be read back
            // only when invitee 10 had no row before this call.
            ZELNOR_RETURN_IF_ERROR(testsupport::SweepStatus(CreateReferralIfAbsent(ops_, ctx, &r)));
            ZELNOR_ASSIGN_OR_RETURN(auto row, stored(ctx));
            if (!row || !row->InviteeName) return std::optional<std::string>();
            return std::optional<std::string>(*row->InviteeName);
          },
          .invalid = invalid,
      },
      {
          .operation = "UpdateReferralInviterRewarded",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // The update needs a referral to work on. This one is created without a name, so a
            // name read back afterwards can only come from the update.
            UserReferralPO r;
            r.InviterUserID = 1;
            r.InviteeUserID = 10;
            r.InviteCode = "CODE1";
            return CreateReferral(ops_, ctx, &r);
          },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(
                testsupport::SweepStatus(UpdateReferralInviterRewarded(ops_, ctx, 10, text, 30)));
            ZELNOR_ASSIGN_OR_RETURN(auto row, stored(ctx));
            if (!row || !row->InviteeName) return std::optional<std::string>();
            return std::optional<std::string>(*row->InviteeName);
          },
          .invalid = invalid,
      },
      {
          .operation = "LogInviteCodeUsage",
          .tables = tables,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text goes into both text arguments, while the read-back looks at invite_code
            // alone.
            ZELNOR_RETURN_IF_ERROR(LogInviteCodeUsage(ops_, ctx, text, text));
            std::vector<std::string> codes;
            ZELNOR_RETURN_IF_ERROR(
                db_.Scan(ctx, &codes, "SELECT invite_code FROM invite_code_usage_logs"));
            // The log is read without a filter, so exactly one row is expected; none, or a
            // leftover beside the new one, counts as nothing stored.
            if (codes.size() != 1) return std::optional<std::string>();
            return std::optional<std::string>(codes[0]);
          },
          .invalid = invalid,
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("accounts/referrals", texts);
}

}  // namespace
}  // namespace zelnor::database
