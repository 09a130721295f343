/*
 * Checks the rules that the connector records and their helpers keep without the connector
 * operations. The fallback, error-mapping and risk-block tests run small tables of cases over
 * in-memory values. The tests on ConnectorSchemaTest use the fixture's database: one alters the
 * tables between calls of the schema probe, one inserts pairs of rows to see which the unique keys
 * refuse, and one reads a stored row back. The refusals go through connectorMapError, so they tie
 * the text of real database errors to the conflict that callers see.
 */
#include "zelnor/database/workspace/connectors/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"
#include "zelnor/database/workspace/connectors/records_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorStoreTest;

TEST(ConnectorRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<TobConnectorConnectionPO, TobConnectorAttemptPO,
                                     WorkspaceLegacyIDPO, WorkspaceAdsConnectionPO,
                                     WorkspaceAdsAttemptPO>();
}

TEST(ConnectorRecordsTest, EffectiveOwnerAndAuthoriserFallBackToTheHolder) {
  struct Case {
    int64_t stored;
    int64_t effective;
  };
  // The fallback turns on "above 0", not on "not zero": -3 yields the holder 7 just as 0 does,
  // while 9 is returned as stored.
  for (const Case& c : std::vector<Case>{{0, 7}, {-3, 7}, {9, 9}}) {
    TobConnectorConnectionPO row;
    row.UserID = 7;
    row.OwnerUserID = c.stored;
    row.AuthorizedByUserID = c.stored;
    EXPECT_EQ(row.EffectiveOwnerUserID(), c.effective) << c.stored;
    EXPECT_EQ(row.EffectiveAuthorizedByUserID(), c.effective) << c.stored;
  }
}

TEST(ConnectorRecordsTest, MapErrorTurnsUniqueViolationsIntoConflicts) {
  // One value serves as input and expectation, so its row checks that an unrelated error comes
  // back as it went in.
  const Error timeout = Errorf("read tcp: i/o timeout");
  struct Case {
    Error in;
    Error want;
  };
  // The letter case varies because the match runs on lower-cased text: "Duplicate Key value"
  // matches as "duplicate key". The wrapped row shows that the marker may stand behind a prefix,
  // here "create: ".
  const std::vector<Case> cases = {
      {Error(), Error()},
      {Errorf("ERROR: boom (SQLSTATE 23505)"), ErrConnectorConflict},
      {Errorf("Duplicate Key value violates unique constraint"), ErrConnectorConflict},
      {Errorf("UNIQUE constraint failed: tob_connector_attempts.id"), ErrConnectorConflict},
      {Errorf("create: %w", Errorf("DUPLICATE KEY")), ErrConnectorConflict},
      {timeout, timeout},
      {ErrConnectorNotFound, ErrConnectorNotFound},
  };
  for (const Case& c : cases) {
    Error got = connectorMapError(c.in);
    // A nil result passes only where nil is wanted; any other result is matched with Is.
    EXPECT_TRUE(got.IsNil() ? c.want.IsNil() : got.Is(c.want)) << c.in.Text();
  }
}

TEST(ConnectorRecordsTest, RiskBlockIsTheActionIDAlone) {
  struct Case {
    std::string action;
    bool released;
    bool blocked;
  };
  // The second row has a release time without an action id and is not blocked; the last has both
  // and stays blocked, so the time has no say in either direction.
  for (const Case& c : std::vector<Case>{{"", false, false},
                                         {"", true, false},
                                         {"act-1", false, true},
                                         {"act-2", true, true}}) {  // blocked again after a release
    UserPO u;
    u.ZelnorRiskActionID = c.action;
    if (c.released) u.ZelnorRiskReleasedAt = Time::Now();
    EXPECT_EQ(connectorRiskBlocked(u), c.blocked) << c.action << " " << c.released;
  }
}

class ConnectorSchemaTest : public ConnectorStoreTest {};

TEST_F(ConnectorSchemaTest, ProbeAsksTheCatalogueEveryTime) {
  EXPECT_TRUE(HasUnifiedConnectorSchema(&store_, ctx_));
  EXPECT_FALSE(HasUnifiedConnectorSchema(nullptr, ctx_));
  // A Database that was never opened has no session, which is a different path from the null
  // pointer above.
  Database unopened;
  EXPECT_FALSE(HasUnifiedConnectorSchema(&unopened, ctx_));

  // Dropping the column and adding it back catches a remembered answer: a cached true would fail
  // the next check, a cached false the one after it.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE tob_connector_connections DROP COLUMN display_name"));
  EXPECT_FALSE(HasUnifiedConnectorSchema(&store_, ctx_));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE tob_connector_connections ADD COLUMN display_name text"));
  EXPECT_TRUE(HasUnifiedConnectorSchema(&store_, ctx_));
  // The connections table is whole again here, so the false that follows can come only from the
  // attempts table.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE tob_connector_attempts DROP COLUMN metadata_intent"));
  EXPECT_FALSE(HasUnifiedConnectorSchema(&store_, ctx_));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE tob_connector_attempts"));
  EXPECT_FALSE(HasUnifiedConnectorSchema(&store_, ctx_));

  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(HasUnifiedConnectorSchema(&store_, cancelled));
}

TEST_F(ConnectorSchemaTest, UniqueKeysRefuseSecondRowsAsConflicts) {
  UserPO a = SeedUser();
  UserPO b = SeedUser();
  // Takes the row by value, so whatever Create writes into it stays out of the case table.
  auto insert = [&](TobConnectorConnectionPO c) { return db_.Create(ctx_, &c); };
  struct Case {
    const char* name;
    TobConnectorConnectionPO first, second;
    bool conflict;
  };
  TobConnectorConnectionPO ws1 = Connection("c1", "P", "P", a);
  TobConnectorConnectionPO ws2 = Connection("c2", "P", "P", b);
  // Sharing the provider key puts both rows in one workspace slot although their users differ,
  // which shows that the user is no part of that key.
  ws2.ProviderKey = ws1.ProviderKey;
  TobConnectorConnectionPO removed = ws2;
  removed.ID = "c3";
  // Only live rows occupy a slot, so this copy of ws2 with a removal time may stand beside ws1.
  removed.RemovedAt = Time::Now();
  TobConnectorConnectionPO u1 = Connection("c4", "P", "P", a, "user");
  TobConnectorConnectionPO u2 = u1;
  u2.ID = "c5";
  TobConnectorConnectionPO uEmpty = u1;
  uEmpty.ID = "c6";
  // An empty scope must fall under the personal key too; otherwise c4 and c6 could both be live
  // for one user and provider.
  uEmpty.ScopeType = "";
  TobConnectorConnectionPO uOther = Connection("c7", "P", "P", b, "user");
  uOther.ProviderKey = u1.ProviderKey;
  const std::vector<Case> cases = {
      {"workspace slot", ws1, ws2, true},
      {"workspace slot, second removed", ws1, removed, false},
      {"user slot", u1, u2, true},
      {"user slot, empty scope counts as user", u1, uEmpty, true},
      {"user slot of another user", u1, uOther, false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table because ids such as c1 and c4 recur; a leftover row
    // would cause a conflict on the primary key rather than on the slot.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM tob_connector_connections"));
    ZELNOR_ASSERT_OK(insert(c.first)) << c.name;
    Status st = insert(c.second);
    if (c.conflict) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(connectorMapError(st.error()).Is(ErrConnectorConflict)) << c.name;
    } else {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    }
  }

  TobConnectorAttemptPO attempt;
  attempt.ID = "a1";
  attempt.WorkspaceID = "P";
  attempt.UserID = a.ID;
  attempt.ScopeType = "user";
  attempt.Namespace = "connector";
  attempt.RequestID = "req-1";
  attempt.Kind = "start";
  attempt.State = "pending";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &attempt));
  // The copy differs only in its id, so the refusal comes from the key over workspace, user,
  // request id and namespace.
  TobConnectorAttemptPO same = attempt;
  same.ID = "a2";
  Status st = db_.Create(ctx_, &same);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(connectorMapError(st.error()).Is(ErrConnectorConflict)) << st.error().Text();
  TobConnectorAttemptPO ads = attempt;
  ads.ID = "a3";
  // The namespace is part of that key, so the same request id may be used once for "connector" and
  // once for "ads".
  ads.Namespace = "ads";
  ZELNOR_EXPECT_OK(db_.Create(ctx_, &ads));
}

TEST_F(ConnectorSchemaTest, EnabledFalseIsStoredAsGiven) {
  UserPO a = SeedUser();
  TobConnectorConnectionPO c = Connection("c1", "P", "P", a);
  // The column defaults to TRUE, so a false left out of the insert as a zero value would read back
  // as true.
  c.Enabled = false;
  Insert(c);
  TobConnectorConnectionPO stored;
  ZELNOR_ASSERT_OK(
      db_.Model<TobConnectorConnectionPO>().Where("id = ?", "c1").First(ctx_, &stored));
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.ScopeType, "workspace");
  EXPECT_TRUE(stored.CreatedAt.has_value());
}

}  // namespace
}  // namespace zelnor::database
