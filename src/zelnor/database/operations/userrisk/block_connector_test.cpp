// A committed block seen through the connector actor, and its release.
#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions.h"
#include "zelnor/database/operations/userrisk/sanctions.h"
#include "zelnor/database/operations/userrisk/schema.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"

namespace zelnor::database {
namespace {

// Gives each test a connector store that also has the user risk tables, which the block and
// release calls work on.
class RiskBlockConnectorTest : public testsupport::ConnectorStoreTest {
 protected:
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the table setup would run on a store that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = EnsureUserRiskTables(&store_);
    ZELNOR_ASSERT_OK(st);
  }
};

TEST_F(RiskBlockConnectorTest, ActorRefusedWhileBlockedAndResolvedAfterRelease) {
  UserPO u = SeedUser();
  const Context ctx =
      testsupport::ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "member").Build();
  ZELNOR_ASSERT_OK(ConnectorActor(store_, ctx, "P", u.ID));

  // One Action runs through reserving, authorising and committing, and its ActionID later names
  // the block to release.
  Result<RiskReservation> r =
      ReserveScopedRiskAccountAction(store_, ctx_, u.ID, 9, "abuse", "zelnor");
  ZELNOR_ASSERT_OK(r);
  ZELNOR_ASSERT_OK(AuthorizeRiskAccountAction(store_, ctx_, &r->Action, u.GlobalUID));
  // Authorised but not committed: the user is not blocked yet.
  ZELNOR_ASSERT_OK(ConnectorActor(store_, ctx, "P", u.ID));
  ZELNOR_ASSERT_OK(CommitZelnorRiskBlock(store_, ctx_, &r->Action));

  // The context is the one accepted twice above, so the refusal can only come from the stored
  // block.
  Result<ConnectorActorRecord> blocked = ConnectorActor(store_, ctx, "P", u.ID);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(ErrConnectorForbidden)) << blocked.error().Text();

  ZELNOR_ASSERT_OK(
      UnblockZelnorRiskUser(store_, ctx_, u.ID, 9, r->Action.ActionID, "appeal granted"));
  Result<ConnectorActorRecord> released = ConnectorActor(store_, ctx, "P", u.ID);
  ZELNOR_ASSERT_OK(released);
  // A release clears the action ID but leaves its time on the user.
  EXPECT_EQ(released->User.ZelnorRiskActionID, "");
  EXPECT_TRUE(released->User.ZelnorRiskReleasedAt.has_value());
}

}  // namespace
}  // namespace zelnor::database
