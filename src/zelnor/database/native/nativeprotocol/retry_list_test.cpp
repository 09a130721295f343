/*
 * Checks the retry listing on seeded retries: its order, the page boundary with its cursor, and
 * the refusals. Each case calls the listing as user 42 on task-1 unless it tests another caller,
 * and the recorded statements show whether a refusal came before the database was used. Creation
 * times are rewritten after seeding, so the expected order does not depend on how fast the rows
 * were made.
 */
#include "zelnor/database/native/nativeprotocol/retry_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

class RetryListTest : public testsupport::RetrySourceTest {
 protected:
  void SetUp() override {
    RetrySourceTest::SetUp();
    // Nothing more is done when the base fixture was skipped or failed, as its state may then be
    // incomplete.
    if (IsSkipped() || HasFatalFailure()) return;
    // Drops the statements of the seeding, so that counts start with the test's own calls.
    statements_.Clear();
  }
  Result<NativeProtocolRetryList> List(const std::string& cursor = "", int64_t actor = 42) {
    return ListNativeProtocolRetryOperations(store_, ctx_, Route(), actor,
                                             {"p1", "th-task-1", "task-1", cursor});
  }
  // Sets the creation time of the receipt command id.
  void CreatedAt(const std::string& id, const Time& at) {
    ZELNOR_ASSERT_OK(db_.Model<AgentPlatformTaskCommandPO>()
                         .Where("command_id = ?", id)
                         .UpdateColumns(ctx_, {{"created_at", at}}));
  }
};

TEST_F(RetryListTest, UndecidedRetriesFirstThenNewestFirstInPagesOf50) {
  // No retries: an empty page.
  Result<NativeProtocolRetryList> empty = List();
  ZELNOR_ASSERT_OK(empty);
  EXPECT_TRUE(empty->Operations.empty());
  EXPECT_EQ(empty->NextCursor, "");
  EXPECT_EQ(json::Marshal(*empty).value_or(""), R"({"operations":[],"next_cursor":""})");

  // 50 terminal retries, newest last; one undecided active retry, the oldest of all.
  const Time base = clock_.Now();
  std::vector<std::string> terminal;
  // With the active retry this makes 51 receipts, one more than a page holds, which forces a
  // second page with a single entry.
  const int n = 50;
  for (int i = 0; i < n; ++i) {
    const SeededRetry r =
        SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteTerminal),
                  "op-" + std::to_string(i));
    // Two of them share one time: their command ids order them.
    CreatedAt(r.Credential, base.Add(std::chrono::seconds(i == 1 ? 0 : i)));
    terminal.push_back(r.Credential);
  }
  const SeededRetry active = SeedRetry(source_, members_, "op-source", 0,
                                       std::string(kNativeRetryRouteActive), "op-active");
  // An hour older than the others, so only its rank can put it first.
  CreatedAt(active.Credential, base.Add(-std::chrono::hours(1)));

  // Restarts the count so that the printed number covers one page.
  statements_.Clear();
  Result<NativeProtocolRetryList> first = List();
  ZELNOR_ASSERT_OK(first);
  ASSERT_EQ(first->Operations.size(), 50u);
  EXPECT_NE(first->NextCursor, "");
  EXPECT_EQ(first->Operations[0].OperationCredential, active.Credential);
  // The status comes from the retry's live state, which is still undecided.
  EXPECT_EQ(first->Operations[0].Status, "awaiting_user");
  EXPECT_EQ(first->Operations[1].OperationCredential, terminal[n - 1]);
  std::printf("statements per page of 50: %zu\n", statements_.Sent());

  Result<NativeProtocolRetryList> second = List(first->NextCursor);
  ZELNOR_ASSERT_OK(second);
  ASSERT_EQ(second->Operations.size(), 1u);
  EXPECT_EQ(second->NextCursor, "");
  // The two of one time: the higher command id first, on either side of the cursor.
  const std::string low = std::min(terminal[0], terminal[1]);
  EXPECT_EQ(second->Operations[0].OperationCredential, low);
  std::set<std::string> seen;
  for (const auto& r : first->Operations) seen.insert(r.OperationCredential);
  for (const auto& r : second->Operations) seen.insert(r.OperationCredential);
  // 50 and 1 entries with 51 distinct ids: the cursor neither repeated nor lost a receipt.
  EXPECT_EQ(seen.size(), 51u);
}

TEST_F(RetryListTest, RefusalsAndMalformedCursors) {
  struct Case {
    const char* name;
    NativeProtocolRetryListContext list;
    int64_t actor;
    Error want;
    // True when the refusal must come before any statement. The not-found cases have well-formed
    // input, so they need the task read and leave this false.
    bool unsent;
  };
  // Encodes the JSON properly, so that a case using it unchanged is refused for its content and
  // not for its encoding.
  const auto cursor = [](const std::string& json) { return Base64URLEncode(json); };
  const std::vector<Case> cases = {
      {"blank task", {"p1", "th-task-1", "  ", ""}, 42, ErrInvalid, true},
      {"padded cursor", {"p1", "th-task-1", "task-1", "abc "}, 42, ErrInvalid, true},
      {"no actor", {"p1", "th-task-1", "task-1", ""}, 0, ErrInvalid, true},
      {"not base64url", {"p1", "th-task-1", "task-1", "a+b/"}, 42, ErrInvalid, true},
      {"padded base64",
       {"p1", "th-task-1", "task-1", cursor(R"({"rank":0})") + "="},
       42,
       ErrInvalid,
       true},
      {"rank 2",
       {"p1", "th-task-1", "task-1", cursor(R"({"rank":2,"at":"2024-01-01T00:00:00Z","id":"x"})")},
       42,
       ErrInvalid,
       true},
      {"zero time",
       {"p1", "th-task-1", "task-1", cursor(R"({"rank":0,"at":"0001-01-01T00:00:00Z","id":"x"})")},
       42,
       ErrInvalid,
       true},
      {"empty id",
       {"p1", "th-task-1", "task-1", cursor(R"({"rank":1,"at":"2024-01-01T00:00:00Z","id":""})")},
       42,
       ErrInvalid,
       true},
      {"another user", {"p1", "th-task-1", "task-1", ""}, 43, orm::ErrRecordNotFound, false},
      {"another thread", {"p1", "th-2", "task-1", ""}, 42, orm::ErrRecordNotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, or the statements of an earlier one would count against it.
    statements_.Clear();
    Error err = ErrorOf(ListNativeProtocolRetryOperations(store_, ctx_, Route(), c.actor, c.list));
    // An unexpected success gives an empty error, printed as "no error" instead of a message.
    EXPECT_TRUE(err.Is(c.want)) << (err ? err.Text() : "no error");
    if (c.unsent) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // A serving route the binding does not allow.
  nativeprotocol::NativeProtocolRoute other = Route();
  // The task and the actor still match here, so the refusal comes from comparing the binding's
  // route with the serving one: a conflict and not a not-found.
  other.APTenantID = "tenant-9";
  EXPECT_TRUE(ErrorOf(ListNativeProtocolRetryOperations(store_, ctx_, other, 42,
                                                        {"p1", "th-task-1", "task-1", ""}))
                  .Is(ErrConflict));
  // A cancelled context sends nothing.
  ExpectUnsentWhenCancelled({{"list", [&](const Context& done) {
                                // The input is valid throughout, so only the cancelled context can
                                // keep the statements from being sent.
                                return ErrorOf(ListNativeProtocolRetryOperations(
                                    store_, done, Route(), 42, {"p1", "th-task-1", "task-1", ""}));
                              }}});
}

}  // namespace
}  // namespace zelnor::database
