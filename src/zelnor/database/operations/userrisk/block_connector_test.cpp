// A committed block seen through the connector actor, and its release.
#include <gtest/gtest.h>

#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions.h"
#include "zelnor/database/operations/userrisk/sanctions.h"
#include "zelnor/database/operations/userrisk/schema.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"

namespace zelnor::database {
namespace {

class RiskBlockConnectorTest : public testsupport::ConnectorStoreTest {
 protected:
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = EnsureUserRiskTables(&store_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
};

TEST_F(RiskBlockConnectorTest, ActorRefusedWhileBlockedAndResolvedAfterRelease) {
  UserPO u = SeedUser();
  const Context ctx =
      testsupport::ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "member").Build();
  ASSERT_TRUE(ConnectorActor(store_, ctx, "P", u.ID).has_value());

  Result<RiskReservation> r =
      ReserveScopedRiskAccountAction(store_, ctx_, u.ID, 9, "abuse", "zelnor");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(AuthorizeRiskAccountAction(store_, ctx_, &r->Action, u.GlobalUID).ok());
  // Authorised but not committed: the user is not blocked yet.
  ASSERT_TRUE(ConnectorActor(store_, ctx, "P", u.ID).has_value());
  ASSERT_TRUE(CommitZelnorRiskBlock(store_, ctx_, &r->Action).ok());

  Result<ConnectorActorRecord> blocked = ConnectorActor(store_, ctx, "P", u.ID);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(ErrConnectorForbidden)) << blocked.error().Text();

  ASSERT_TRUE(
      UnblockZelnorRiskUser(store_, ctx_, u.ID, 9, r->Action.ActionID, "appeal granted").ok());
  Result<ConnectorActorRecord> released = ConnectorActor(store_, ctx, "P", u.ID);
  ASSERT_TRUE(released.has_value()) << released.error().Text();
  EXPECT_EQ(released->User.ZelnorRiskActionID, "");
  EXPECT_TRUE(released->User.ZelnorRiskReleasedAt.has_value());
}

}  // namespace
}  // namespace zelnor::database
