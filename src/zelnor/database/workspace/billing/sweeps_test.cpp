// The family's store sweeps: caller text and keys, and the replay of a recorded admission.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/replay_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/workspace/billing/admissions.h"

namespace zelnor::database {
namespace {

const std::vector<std::string> kAdmissions = {"plom_billing_admissions"};

// Copies byte for byte without a terminator; a NUL inside the string is kept.
orm::Bytes bytesOf(const std::string& s) { return orm::Bytes(s.begin(), s.end()); }

class BillingSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal failure or a skip in the base set-up returns here without stopping this function, so
    // it has to be checked before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The host creates plom_billing_admissions; the test makes it from the record.
    ZELNOR_ASSERT_OK(db_.AutoMigrate<PlomBillingAdmissionPO>(ctx_));
    db = Database(db_, false);
  }

  // Looks under "credit", the kind that the rows in this fixture are saved with. The result has
  // three outcomes: an error, an empty optional when no row has the id, or the row.
  Result<std::optional<PlomBillingAdmissionPO>> Stored(const Context& ctx,
                                                       const std::string& op) const {
    return GetPlomBillingAdmission(db, ctx, "credit", op);
  }

  const Context ctx_ = Context::Background();
  Database db;
};

// Compares the whole text, so the same message with anything wrapped around it does not count as
// this refusal.
bool invalidAdmission(const Error& err) { return err.Text() == "invalid plom billing admission"; }

TEST_F(BillingSweepsTest, TextSweep) {
  const std::vector<testsupport::TextRow> texts = {
      {
          // The operation id is the key: stored whole and found by it, or refused.
          .operation = "SavePlomBillingAdmission",
          .tables = kAdmissions,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // Only the operation id varies. The other fields are fixed and not empty, so a refusal
            // comes from the swept text.
            PlomBillingAdmissionPO row{"credit", text, bytesOf("{}"), bytesOf("p"), {}};
            if (Status st = SavePlomBillingAdmission(db, ctx, &row); !st) return Fail(st.error());
            Result<std::optional<PlomBillingAdmissionPO>> got = Stored(ctx, text);
            if (!got) return Fail(got.error());
            // A save that succeeds but cannot be found again is reported as an error, since
            // neither permitted outcome, stored whole or refused, took place.
            if (!*got) return Fail(Errorf("not found by its operation id"));
            // Returns the id read from the row, not the text passed in, so that an altered id
            // would show.
            return std::optional<std::string>((*got)->OperationID);
          },
          .invalid = invalidAdmission,
      },
  };
  const std::vector<testsupport::BlankIdRow> blanks = {{
      .operation = "GetPlomBillingAdmission",
      .tables = kAdmissions,
      .seed = [&](const Context& ctx) -> Result<std::string> {
        // Puts a real row in the table first, so that a lookup by a blank id has something it
        // could wrongly return.
        PlomBillingAdmissionPO row{"credit", "op-1", bytesOf("{}"), bytesOf("p"), {}};
        if (Status st = SavePlomBillingAdmission(db, ctx, &row); !st) return Fail(st.error());
        return std::string("op-1");
      },
      .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
        Result<std::optional<PlomBillingAdmissionPO>> got = Stored(ctx, id);
        if (!got) return Fail(got.error());
        return got->has_value();
      },
  }};
  testsupport::TextSweep(db_, statements_).Expect("workspace/billing", texts, blanks);
}

TEST_F(BillingSweepsTest, ReplaySweep) {
  const std::vector<testsupport::ReplayRow> rows = {{
      // The snapshot is the caller's encoded bytes: a replay sends the same bytes (a re-rendered
      // JSON is other bytes, so the replay keeps the first rendering); a different payload under
      // the key is the conflict.
      .operation = "SavePlomBillingAdmission",
      .tables = kAdmissions,
      .call = [&](const Context& ctx, const orm::Session& s,
                  const testsupport::ReplayCall& c) -> Status {
        // Folds each variant other than the different one into the first, so a re-rendered replay
        // sends the first rendering's bytes again.
        const testsupport::ReplayVariant v = c.variant == testsupport::kReplayDifferent
                                                 ? testsupport::kReplayDifferent
                                                 : testsupport::kReplayFirst;
        // The key and the time come from the sweep; the payload stays the same, so only the
        // snapshot can differ between calls under one key.
        PlomBillingAdmissionPO row{"credit", c.key, bytesOf(testsupport::ReplayJSON(v)),
                                   bytesOf("payload"), c.at};
        // Saves through the session handed in by the sweep, not the fixture's db, so that the
        // sweep decides where each call runs.
        return SavePlomBillingAdmission(Database(s, false), ctx, &row);
      },
      .conflict = [](const Error& err) { return err.Text() == "plom billing admission conflict"; },
      .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
        // Counts the rows under one key, which shows whether a replay added a second one.
        return db_.Model<PlomBillingAdmissionPO>()
            .Where("kind = 'credit' AND operation_id = ?", key)
            .Count(ctx);
      },
  }};
  testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/billing", rows);
}

}  // namespace
}  // namespace zelnor::database
