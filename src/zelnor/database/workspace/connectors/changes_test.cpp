/*
 * Drives the calls that change a connector connection against a live PostgreSQL database and
 * checks both the returned error and the stored row. The first tests make one call at a time and
 * follow the version number, which a written change raises by one and a refused change leaves
 * alone. Later tests count, fail or pause the statements a change sends, to show that its writes
 * commit or vanish together. The last ones run changes against each other and against writers of
 * the users table, holding one side at a chosen statement so that the order of locks is fixed
 * rather than left to chance.
 */
#include "zelnor/database/workspace/connectors/changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"
#include "zelnor/database/workspace/connectors/listing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;
using testsupport::NthContaining;
using testsupport::RunAtOnce;
using testsupport::StatementPause;

// Matches on the leading text, so it depends on removed_at being the first column the tombstone
// sets. The failure test uses it twice: to find the statement's position and to pause just before
// it.
bool IsLegacyTombstone(std::string_view sql) {
  return sql.starts_with("UPDATE tob_connector_connections SET removed_at");
}

// Gives each test four users with fixed parts, and short ways to build requests, seed rows and
// read them back without going through the code under test.
class ConnectorChangeTest : public ConnectorStoreTest {
 protected:
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before any user is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = SeedUser();
    admin_ = SeedUser();
    member_ = SeedUser();
    listed_ = SeedUser();
  }
  // The request of user in P with every other seeded user admitted (owner_ as "owner", admin_ as
  // "admin", the rest as "member").
  Context RequestOf(const UserPO& user, const Context& base = Context::Background()) {
    // Whoever is neither owner_ nor admin_ falls through to "member", including a user seeded
    // inside a test.
    auto role = [&](const UserPO& u) {
      return u.ID == owner_.ID ? "owner" : u.ID == admin_.ID ? "admin" : "member";
    };
    ConnectorRequest r;
    // The caller is admitted here and left out of the loop below, so each user is admitted once
    // whoever is asking.
    r.Scope(user.ID, "P").Admit(user, "P", role(user));
    for (const UserPO* u : {&owner_, &admin_, &member_, &listed_}) {
      if (u->ID != user.ID) r.Admit(*u, "P", role(*u));
    }
    // Building on base lets a test pass a context that has already ended and still get a complete
    // request.
    return r.Build(base);
  }
  // A workspace connection of owner_ under workspace (public id P).
  TobConnectorConnectionPO Shared(const std::string& id, const std::string& workspace = "P") {
    // The workspace the row is stored under and its public id are separate: Shared("legacy", "L")
    // is stored under L but still belongs to P.
    TobConnectorConnectionPO c = Connection(id, workspace, "P", owner_);
    c.OwnerUserID = owner_.ID;
    return c;
  }
  // Queries the table directly with no filter on removal, so removed rows come back too. A failed
  // read is reported but does not stop the test, which then goes on with a default row.
  TobConnectorConnectionPO Row(const std::string& id) {
    TobConnectorConnectionPO r;
    Status st = db_.Model<TobConnectorConnectionPO>().Where("id = ?", id).Take(ctx_, &r);
    ZELNOR_EXPECT_OK(st);
    return r;
  }
  // How many UPDATE statements were sent since the last Clear.
  size_t Updates() {
    size_t n = 0;
    // Compares the start of the text, so a SELECT that ends in FOR UPDATE is not counted.
    for (const std::string& sql : statements_.Sql()) n += sql.starts_with("UPDATE") ? 1 : 0;
    return n;
  }
  // A store on its own session (guard on).
  Database StoreOn(const orm::Session& s) {
    // A store on a session with its own observer can be paused while db_ and the other stores keep
    // working.
    Database d(s, false);
    ZELNOR_EXPECT_OK(d.EnableAccountDeletionGuards(ctx_));
    return d;
  }

  // owner_ owns the rows made by Shared, admin_ manages them without owning them, member_ may use
  // but not manage them, and listed_ is there to be named in a sharing list.
  UserPO owner_, admin_, member_, listed_;
};

// Runs one change per case on a fresh row at version 1. An expected version of 2 means the change
// was written, and 1 means the row must be exactly as it was.
TEST_F(ConnectorChangeTest, Changes) {
  struct Case {
    const char* name;
    std::function<void(TobConnectorConnectionPO&)> seed;  // the row c1 before the change
    std::function<Error(const std::string& id)> change;
    // A nil Error stands for success.
    Error want;
    int64_t version;  // of c1 afterwards
    std::function<void(const TobConnectorConnectionPO&)> check = nullptr;
  };
  auto reauth = [](TobConnectorConnectionPO& r) { r.Status = "reauthorization_required"; };
  // Ties the row to member_ through both UserID and GlobalUID and clears the owner, so the cases
  // on it call as member_.
  auto personal = [&](TobConnectorConnectionPO& r) {
    r.ScopeType = "user";
    r.UserID = member_.ID;
    r.GlobalUID = member_.GlobalUID;
    r.OwnerUserID = 0;
  };
  // Narrows the grant without adding admin_ to it. That separates managing from using: admin_ may
  // still disable such a row, but may neither enable nor mark it.
  auto specific = [&](TobConnectorConnectionPO& r) { r.GrantMode = "specific_members"; };
  auto nothing = [](TobConnectorConnectionPO&) {};
  // The returned function runs after this one has returned, so on and v are copied. u is held by
  // reference and must therefore name something that outlives the table, as the fixture's users
  // do.
  auto enable = [&](const UserPO& u, bool on, int64_t v) {
    return [&, on, v](const std::string& id) {
      return ErrorOf(ConnectorSetEnabled(store_, RequestOf(u), "P", u.ID, id, on, v));
    };
  };
  // The version is checked only when there is something to write: version 7 passes on a row
  // already marked and conflicts on one that is not.
  auto mark = [&](const UserPO& u, int64_t v) {
    return [&, v](const std::string& id) {
      return ErrorOf(ConnectorMarkReauthorizationRequired(store_, RequestOf(u), "P", u.ID, id, v));
    };
  };
  // The name, mode and member list are copied into the returned function for the same lifetime
  // reason as in enable.
  auto meta = [&](const UserPO& u, int64_t v, std::string name, std::string mode,
                  std::vector<int64_t> members) {
    return [&, v, name, mode, members](const std::string& id) {
      return ErrorOf(
          ConnectorUpdateMetadata(store_, RequestOf(u), "P", u.ID, id, v, name, mode, members));
    };
  };
  // Each é takes two bytes in UTF-8, so this is 255 code points in 510 bytes. Its acceptance shows
  // that the limit counts code points, not bytes.
  const std::string e255 = [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  // Pairs of cases differ in one thing, so the expected error points at one rule. For example,
  // owner_ enabling with version 1 is held back by the status in the first case, while versions 2
  // and 0 conflict on an ordinary row.
  const std::vector<Case> cases = {
      {"enable a row awaiting re-authorisation", reauth, enable(owner_, true, 1),
       ErrConnectorConflict, 1},
      {"disable a row awaiting re-authorisation", reauth, enable(owner_, false, 1), Error(), 2,
       [](const TobConnectorConnectionPO& r) { EXPECT_FALSE(r.Enabled); }},
      {"enable again, written though unchanged", nothing, enable(admin_, true, 1), Error(), 2},
      {"enable with a stale version", nothing, enable(owner_, true, 2), ErrConnectorConflict, 1},
      {"enable with version 0", nothing, enable(owner_, true, 0), ErrConnectorConflict, 1},
      {"member cannot manage", nothing, enable(member_, false, 1), ErrConnectorForbidden, 1},
      {"manager cannot enable what he may not use", specific, enable(admin_, true, 1),
       ErrConnectorForbidden, 1},
      {"manager disables what he may not use", specific, enable(admin_, false, 1), Error(), 2},
      {"mark", nothing, mark(member_, 1), Error(), 2,
       [](const TobConnectorConnectionPO& r) {
         // Marking does two things in one write: it sets the status and switches the connection
         // off.
         EXPECT_EQ(r.Status, "reauthorization_required");
         EXPECT_FALSE(r.Enabled);
       }},
      {"mark an already marked row with a stale version", reauth, mark(member_, 7), Error(), 1},
      {"mark with a stale version", nothing, mark(member_, 7), ErrConnectorConflict, 1},
      {"mark without use", specific, mark(admin_, 1), ErrConnectorForbidden, 1},
      {"display name of 255 code points", nothing, meta(owner_, 1, e255, "whole_workspace", {}),
       Error(), 2, [&](const TobConnectorConnectionPO& r) { EXPECT_EQ(r.DisplayName, e255); }},
      {"display name trimmed", nothing, meta(owner_, 1, "  Ads  ", "whole_workspace", {}), Error(),
       2, [](const TobConnectorConnectionPO& r) { EXPECT_EQ(r.DisplayName, "Ads"); }},
      {"sharing with listed members", nothing,
       meta(owner_, 1, "Ads", "specific_members", {listed_.ID}), Error(), 2,
       [&](const TobConnectorConnectionPO& r) {
         EXPECT_EQ(r.GrantMode, "specific_members");
         // The list is stored as JSON array text, so a single member with id 42 is kept as "[42]".
         EXPECT_EQ(r.MemberUserIDs, "[" + std::to_string(listed_.ID) + "]");
       }},
      {"sharing with an unknown member", nothing,
       meta(owner_, 1, "Ads", "specific_members", {987654}), ErrConnectorInvalid, 1},
      {"sharing edited by a manager who does not own it", nothing,
       meta(admin_, 1, "Ads", "whole_workspace", {}), ErrConnectorForbidden, 1},
      {"metadata with a stale version", nothing, meta(owner_, 2, "Ads", "whole_workspace", {}),
       ErrConnectorConflict, 1},
      {"personal row with specific members", personal,
       meta(member_, 1, "Mine", "specific_members", {}), ErrConnectorInvalid, 1},
      {"personal row with members", personal, meta(member_, 1, "Mine", "", {listed_.ID}),
       ErrConnectorInvalid, 1},
      {"personal row, name only", personal, meta(member_, 1, "Mine", "", {}), Error(), 2,
       [](const TobConnectorConnectionPO& r) {
         EXPECT_EQ(r.DisplayName, "Mine");
         // A personal row has no sharing to edit: the call passes an empty mode and the stored
         // grant stays as it was.
         EXPECT_EQ(r.GrantMode, "whole_workspace");
       }},
      {"unknown id", nothing,
       [&](const std::string&) {
         // Ignores the id it is given and asks for one that does not exist. The seeded row is
         // still read afterwards and must be untouched.
         return ErrorOf(
             ConnectorSetEnabled(store_, RequestOf(owner_), "P", owner_.ID, "nope", true, 1));
       },
       ErrConnectorNotFound, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, c1, c2 and so on, because the rows of earlier cases stay in the
    // table.
    const std::string id = "c" + std::to_string(++n);
    TobConnectorConnectionPO row = Shared(id);
    c.seed(row);
    Insert(row);
    // Reading the row back, rather than keeping the one that was inserted, makes the later
    // comparison one between two stored rows.
    const TobConnectorConnectionPO before = Row(id);
    Error err = c.change(id);
    if (c.want.IsNil()) {
      EXPECT_TRUE(err.IsNil()) << err.Text();
    } else {
      // Is also accepts an error that matches several kinds, such as a not-found error that is an
      // ORM not-found error as well. The text is asked for only when there is an error.
      EXPECT_TRUE(err.Is(c.want)) << (err.IsNil() ? "no error" : err.Text());
    }
    const TobConnectorConnectionPO after = Row(id);
    EXPECT_EQ(after.Version, c.version);
    // An unchanged version is not enough on its own: every compared field has to match, so a write
    // that forgot to raise the version is caught.
    if (c.version == before.Version) {
      EXPECT_EQ(after, before);  // refused or nothing to write: the row is untouched
    }
    // Cases without a check hold an empty function, and calling one would throw.
    if (c.check) c.check(after);
  }
}

// The administrative read marker admits reads only: even as the connection's owner it changes
// nothing, like an attempt.
TEST_F(ConnectorChangeTest, AdministrativeReadersChangeNothing) {
  UserPO reader = SeedUser();
  TobConnectorConnectionPO shared = Shared("c-shared");
  // Makes the reader the owner, so a refusal can't be put down to missing ownership.
  shared.OwnerUserID = reader.ID;
  Insert(shared);
  Insert(Connection("c-personal", "P", "P", reader, "user"));
  ConnectorRequest r;
  // The request carries the marker and admits nobody as a member of P.
  r.Scope(reader.ID, "P").Marker(reader.ID);
  const Context ctx = r.Build();
  for (const char* id : {"c-shared", "c-personal"}) {
    SCOPED_TRACE(id);
    const TobConnectorConnectionPO before = Row(id);
    statements_.Clear();
    struct Op {
      const char* name;
      Error err;
    };
    // The four calls run in order while this list is being built, all on the same row. Each can
    // pass version 1 because none of those before it may have written.
    const std::vector<Op> ops = {
        {"disable", ErrorOf(ConnectorSetEnabled(store_, ctx, "P", reader.ID, id, false, 1))},
        {"rename", ErrorOf(ConnectorUpdateMetadata(store_, ctx, "P", reader.ID, id, 1, "n",
                                                   "whole_workspace", {}))},
        {"delete", ErrorOf(ConnectorDelete(store_, ctx, "P", reader.ID, id))},
        {"reauthorise",
         ErrorOf(ConnectorMarkReauthorizationRequired(store_, ctx, "P", reader.ID, id, 1))},
    };
    for (const Op& op : ops) {
      EXPECT_TRUE(op.err.Is(ErrConnectorForbidden)) << op.name << ": " << op.err.Text();
    }
    // The refusal has to come before any write, not from rolling one back.
    EXPECT_EQ(Updates(), 0u);
    EXPECT_EQ(Row(id), before);
  }
}

// Covers what a change returns, and input refused before the database is asked.
TEST_F(ConnectorChangeTest, ResultsAndTooLongNames) {
  Insert(Shared("c1"));
  Result<TobConnectorConnectionPO> got =
      ConnectorSetEnabled(store_, RequestOf(owner_), "P", owner_.ID, "c1", false, 1);
  ZELNOR_ASSERT_OK(got);
  // The returned row equals the stored one, so a caller can go on with its version without reading
  // again.
  EXPECT_EQ(*got, Row("c1"));
  EXPECT_EQ(got->Version, 2);
  // The time of the change comes from the fixture's clock, which makes an exact comparison
  // possible.
  EXPECT_EQ(got->UpdatedAt, clock_.StoredNow().UTC());

  // One code point more than the longest name the table of cases accepts. The call passes the
  // current version, 2, so the name is the sole reason to refuse.
  std::string e256;
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(ConnectorUpdateMetadata(store_, RequestOf(owner_), "P", owner_.ID, "c1", 2,
                                              e256, "whole_workspace", {}))
                  .Is(ErrConnectorInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
  // More members than a grant may name are refused as unsent, whoever the members are.
  std::vector<int64_t> many(1001);
  // Fills in 1 to 1001, all positive and distinct, so the refusal is due to the count and not to a
  // zero or repeated id.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i) + 1;
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(ConnectorUpdateMetadata(store_, RequestOf(owner_), "P", owner_.ID, "c1", 2,
                                              "n", "specific_members", many))
                  .Is(ErrConnectorInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);

  // A mark of a row already marked writes nothing.
  ZELNOR_ASSERT_OK(
      ConnectorMarkReauthorizationRequired(store_, RequestOf(owner_), "P", owner_.ID, "c1", 2));
  statements_.Clear();
  // The mark before this raised the version from 2 to 3. This one passes the stale version 1 and
  // still succeeds, since a row already marked is left as it is.
  ZELNOR_ASSERT_OK(
      ConnectorMarkReauthorizationRequired(store_, RequestOf(owner_), "P", owner_.ID, "c1", 1));
  EXPECT_EQ(Updates(), 0u);
  EXPECT_EQ(Row("c1").Version, 3);
}

// Deleting keeps the row in the table with a removal time, disabled and one version higher. The
// calls that look it up must then answer as if it did not exist.
TEST_F(ConnectorChangeTest, DeleteHidesTheRowFromEveryRead) {
  Insert(Shared("c1"));
  // admin_ deletes a row owned by owner_: managing is enough, ownership is not needed.
  Result<std::string> provider =
      ConnectorDeleteReturningProvider(store_, RequestOf(admin_), "P", admin_.ID, "c1");
  ZELNOR_ASSERT_OK(provider);
  // The fixture derives the provider key from the row's id, which other tests rely on when they
  // write "provider-current".
  EXPECT_EQ(*provider, "provider-c1");
  TobConnectorConnectionPO row = Row("c1");
  EXPECT_TRUE(row.RemovedAt.has_value());
  EXPECT_FALSE(row.Enabled);
  EXPECT_EQ(row.Version, 2);
  // Asks as the owner, so that not-found can only come from the removal and not from a lack of
  // rights.
  const Context ctx = RequestOf(owner_);
  const std::vector<std::pair<const char*, Error>> reads = {
      {"read", ErrorOf(connectorRead(store_, ctx, "P", "c1", false))},
      {"use", ErrorOf(ConnectorAccessConnection(store_, ctx, "P", owner_.ID, "c1", false))},
      {"manage", ErrorOf(ConnectorAccessConnection(store_, ctx, "P", owner_.ID, "c1", true))},
      {"inspect", ErrorOf(ConnectorInspectConnection(store_, ctx, "P", owner_.ID, "c1"))},
      {"get", ErrorOf(ConnectorGet(store_, ctx, "P", owner_.ID, "c1"))},
      {"delete again", ErrorOf(ConnectorDelete(store_, ctx, "P", owner_.ID, "c1"))},
      {"enable", ErrorOf(ConnectorSetEnabled(store_, ctx, "P", owner_.ID, "c1", true, 2))},
  };
  // The enable passes version 2, the row's current one, so a conflict can't hide the not-found
  // answer.
  for (const auto& [name, err] : reads) EXPECT_TRUE(err.Is(ErrConnectorNotFound)) << name;
  Result<std::vector<ConnectorAccess>> listed = ConnectorListAccess(store_, ctx, "P", owner_.ID);
  ZELNOR_ASSERT_OK(listed);
  // The list leaves the removed row out instead of failing.
  EXPECT_TRUE(listed->empty());
  // A member may not delete.
  Insert(Shared("c2"));
  EXPECT_TRUE(ErrorOf(ConnectorDelete(store_, RequestOf(member_), "P", member_.ID, "c2"))
                  .Is(ErrConnectorForbidden));
}

TEST_F(ConnectorChangeTest, LegacyRowsMoveOnTheirFirstChange) {
  // Makes L a workspace whose public id is P, so rows stored under L are reached by requests for
  // P.
  SeedWorkspace("L", "P");
  // A row read through the legacy id moves to P.
  Insert(Shared("legacy", "L"));
  Result<TobConnectorConnectionPO> moved =
      ConnectorSetEnabled(store_, RequestOf(owner_), "P", owner_.ID, "legacy", false, 1);
  ZELNOR_ASSERT_OK(moved);
  // The move is part of the change itself: workspace and enabled flag are written together and the
  // version rises once, from 1 to 2.
  EXPECT_EQ(moved->WorkspaceID, "P");
  EXPECT_EQ(moved->Version, 2);
  EXPECT_EQ(Row("legacy").WorkspaceID, "P");

  // A row under P whose legacy slot still holds live rows of P: they are removed, disabled and
  // raised by one; a legacy row of another public workspace and one of another provider stay.
  Insert(Shared("current"));
  TobConnectorConnectionPO stale = Shared("stale", "L");
  // Shared would have given it "provider-stale". Taking the key of "current" puts both rows in the
  // same provider slot, which is what makes this one a leftover to remove.
  stale.ProviderKey = "provider-current";
  Insert(stale);
  TobConnectorConnectionPO other = Shared("other", "L");
  other.ProviderKey = "provider-other";
  Insert(other);
  Result<TobConnectorConnectionPO> changed = ConnectorUpdateMetadata(
      store_, RequestOf(owner_), "P", owner_.ID, "current", 1, "Renamed", "whole_workspace", {});
  ZELNOR_ASSERT_OK(changed);
  EXPECT_EQ(changed->DisplayName, "Renamed");
  TobConnectorConnectionPO tomb = Row("stale");
  EXPECT_TRUE(tomb.RemovedAt.has_value());
  EXPECT_FALSE(tomb.Enabled);
  EXPECT_EQ(tomb.Version, 2);
  // The tombstone carries the same time as the change that caused it.
  EXPECT_EQ(tomb.UpdatedAt, changed->UpdatedAt);
  EXPECT_FALSE(Row("other").RemovedAt.has_value());
  EXPECT_EQ(Row("other").Version, 1);
}

// A change that also removes a legacy row sends two updates. If the second fails, by an error or
// by a lost connection, the first must be undone with it.
TEST_F(ConnectorChangeTest, FailuresAfterTheCompareAndSetLeaveNothing) {
  SeedWorkspace("L", "P");
  // Empties the table first, because the test needs the same two rows at version 1 for more than
  // one run.
  auto seed = [&] {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM tob_connector_connections"));
    Insert(Shared("current"));
    TobConnectorConnectionPO stale = Shared("stale", "L");
    stale.ProviderKey = "provider-current";
    Insert(stale);
  };
  auto change = [&](const Database& store) {
    return ErrorOf(
        ConnectorSetEnabled(store, RequestOf(owner_), "P", owner_.ID, "current", false, 1));
  };
  // Where the tombstone falls among the statements of the change.
  seed();
  statements_.Clear();
  // A successful run comes first, to learn where the tombstone falls among the statements.
  ASSERT_TRUE(change(store_).IsNil());
  const std::vector<std::string> sent = statements_.Sql();
  size_t at = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    // The position counts from one, so 0 would mean that no tombstone was sent.
    if (IsLegacyTombstone(sent[i])) at = i + 1;
  }
  // Guards the index below. With the tombstone at index 5, at is 6 and sent[at - 2] is index 4,
  // the statement just before it.
  ASSERT_GT(at, 1u);
  ASSERT_TRUE(sent[at - 2].starts_with("UPDATE")) << sent[at - 2];  // the compare-and-set

  // An injected failure of the tombstone.
  seed();
  const TobConnectorConnectionPO current = Row("current"), stale = Row("stale");
  // Set after the seeding and the two reads, because the position was counted from the first
  // statement of the change itself.
  statements_.FailAt(at, Errorf("injected"));
  EXPECT_FALSE(change(store_).IsNil());
  EXPECT_EQ(Row("current"), current);
  EXPECT_EQ(Row("stale"), stale);

  // The backend terminated before the tombstone.
  StatementPause pause(IsLegacyTombstone);
  orm::Options options;
  options.observer = pause.Observer();
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  const Database pausedStore = StoreOn(*paused);
  Error err;
  // Needs its own thread, since the call blocks at the pause while this one ends its connection.
  std::thread t([&] { err = change(pausedStore); });
  ASSERT_TRUE(pause.WaitReached());
  // The paused change has an open transaction and no statement running, which PostgreSQL reports
  // as "idle in transaction". That state picks out its backend, and the pid test spares the one
  // running this query.
  Result<int64_t> killed = db_.Exec(
      ctx_,
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid() AND state = 'idle in transaction'");
  ZELNOR_ASSERT_OK(killed);
  pause.Release();
  // err is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_FALSE(err.IsNil());
  EXPECT_EQ(Row("current"), current);
  EXPECT_EQ(Row("stale"), stale);
}

// Two sessions change the same row, both from version 1. The second has to wait for the first and
// must then notice that its version is out of date.
TEST_F(ConnectorChangeTest, TwoChangesWithOneVersion) {
  Insert(Shared("c1"));
  // Stops the first change after its update but before the commit, while it still holds the row
  // lock.
  StatementPause beforeCommit(testsupport::NthStatement("COMMIT", 1));
  orm::Options options;
  options.observer = beforeCommit.Observer();
  Result<orm::Session> first = OpenSession(options);
  Result<orm::Session> second = OpenSession();
  ASSERT_TRUE(first.has_value() && second.has_value());
  const Database firstStore = StoreOn(*first), secondStore = StoreOn(*second);
  Error firstErr, secondErr;
  // Atomic because this thread reads it while the second change is still running. The two errors
  // are plain because they are read after the joins.
  std::atomic<bool> secondDone = false;
  std::thread a([&] {
    firstErr =
        ErrorOf(ConnectorSetEnabled(firstStore, RequestOf(owner_), "P", owner_.ID, "c1", false, 1));
  });
  ASSERT_TRUE(beforeCommit.WaitReached());  // the first holds the row
  std::thread b([&] {
    secondErr = ErrorOf(ConnectorUpdateMetadata(secondStore, RequestOf(owner_), "P", owner_.ID,
                                                "c1", 1, "x", "whole_workspace", {}));
    secondDone = true;
  });
  // Waits until a session is blocked on a lock, so the second change is known to have reached the
  // row before the first is let go.
  ASSERT_TRUE(SomeoneWaits());
  EXPECT_FALSE(secondDone);
  beforeCommit.Release();
  a.join();
  b.join();
  EXPECT_TRUE(firstErr.IsNil()) << firstErr.Text();
  // Once the first commits, the row is at version 2 and the second change's version 1 no longer
  // matches.
  EXPECT_TRUE(secondErr.Is(ErrConnectorConflict)) << (secondErr.IsNil() ? "ok" : secondErr.Text());
  EXPECT_EQ(Row("c1").Version, 2);
  EXPECT_EQ(Row("c1").DisplayName, "");
}

TEST_F(ConnectorChangeTest, SixteenChangesWithOneVersion) {
  Insert(Shared("c1"));
  std::mutex mu;
  int ok = 0, conflicts = 0;
  std::vector<std::string> others;
  // Odd numbers call as owner_ and even ones as admin_. Multiples of three, six of the sixteen,
  // ask to disable and the rest to enable. Enabling an enabled row is still a write, so whichever
  // call comes first raises the version.
  RunAtOnce(16, [&](int i) {
    Error err = ErrorOf(ConnectorSetEnabled(store_, RequestOf(i % 2 ? owner_ : admin_), "P",
                                            i % 2 ? owner_.ID : admin_.ID, "c1", i % 3 != 0, 1));
    // The calls run side by side, and the counters and the list are shared between them.
    std::lock_guard lock(mu);
    if (err.IsNil()) {
      ++ok;
    } else if (err.Is(ErrConnectorConflict)) {
      ++conflicts;
    } else {
      others.push_back(err.Text());
    }
  });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, 15);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(others.empty()) << others.front();
  EXPECT_EQ(Row("c1").Version, 2);
}

// Lets a mark, a delete and an update of the owner's users row run together on a fresh connection
// in each round. They take overlapping row locks, and a deadlock would show up as an error from
// one of them.
TEST_F(ConnectorChangeTest, RacesEndWithoutDeadlock) {
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what, const Error& err) {
    std::lock_guard lock(mu);
    failures.push_back(what + ": " + err.Text());
  };
  for (int round = 0; round < 8; ++round) {
    const std::string id = "r" + std::to_string(round);
    Insert(Shared(id));
    RunAtOnce(3, [&](int i) {
      switch (i) {
        case 0: {  // a change by a member
          Error err = ErrorOf(ConnectorMarkReauthorizationRequired(store_, RequestOf(member_), "P",
                                                                   member_.ID, id, 1));
          // Losing to the delete is a fair outcome for the mark, so not-found and conflict are
          // accepted and other errors recorded.
          if (!err.IsNil() && !err.Is(ErrConnectorNotFound) && !err.Is(ErrConnectorConflict)) {
            fail("change", err);
          }
          break;
        }
        case 1: {  // a delete by the owner
          // The delete takes no version, so a mark that gets in first does not make it conflict.
          Error err = ErrorOf(ConnectorDelete(store_, RequestOf(owner_), "P", owner_.ID, id));
          if (!err.IsNil() && !err.Is(ErrConnectorNotFound)) fail("delete", err);
          break;
        }
        default: {  // an update of the owner's users row
          Error err = ErrorOf(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
            Result<int64_t> n =
                tx.Exec(ctx_, "UPDATE users SET updated_at = now() WHERE id = ?", owner_.ID);
            if (!n) return Fail(n.error());
            return Ok();
          }));
          if (!err.IsNil()) fail("users", err);
        }
      }
    });
    // The row ends up removed whichever call came first.
    EXPECT_TRUE(Row(id).RemovedAt.has_value());
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// Each case stops a change at one statement, lets another session write a users row, and then
// releases the change. A write that gets in before the change locks that row must be seen, and one
// that comes later must wait.
TEST_F(ConnectorChangeTest, InterleavingsWithAUsersWriter) {
  // A mark by member_ locks member_'s row, the connection, then the owner's row (the authoriser is
  // the owner); a sharing edit by owner_ locks owner_'s row, the connection, then listed_'s row.
  struct Case {
    const char* name;
    // The change is held just before the statement this picks.
    std::function<bool(std::string_view)> pauseAt;
    bool mark;         // else the sharing edit
    int64_t written;   // the users row the writer changes (risk block set, or deleted)
    bool writerWaits;  // the change holds that row already
    Error changeErr;   // of the paused change once released
  };
  // The first users row locked FOR SHARE is the caller's own, so the second is the owner's in a
  // mark and the listed member's in a sharing edit. Pausing there leaves that row still open to
  // the writer.
  const std::vector<Case> cases = {
      {"mark: owner blocked before the connection lock",
       NthContaining({"tob_connector_connections", "FOR UPDATE"}, 1), true, owner_.ID, false,
       ErrConnectorForbidden},
      {"mark: caller written before the connection lock",
       NthContaining({"tob_connector_connections", "FOR UPDATE"}, 1), true, member_.ID, true,
       Error()},
      {"mark: owner blocked before the owner lock", NthContaining({"\"users\"", "FOR SHARE"}, 2),
       true, owner_.ID, false, ErrConnectorForbidden},
      {"mark: owner written before the update", testsupport::NthStatement("UPDATE", 1), true,
       owner_.ID, true, Error()},
      {"sharing: member deleted before the member lock",
       NthContaining({"\"users\"", "FOR SHARE"}, 2), false, listed_.ID, false, ErrConnectorInvalid},
      {"sharing: member written before the update", testsupport::NthStatement("UPDATE", 1), false,
       listed_.ID, true, Error()},
  };
  Result<orm::Session> writer = OpenSession();
  ZELNOR_ASSERT_OK(writer);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the block and deletion written by the case before, which would otherwise make the
    // next change fail for the wrong reason.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE users SET zelnor_risk_action_id = '', delete_at = NULL"));
    const std::string id = "i" + std::to_string(++n);
    Insert(Shared(id));
    StatementPause pause(c.pauseAt);
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    const Database pausedStore = StoreOn(*paused);
    Error changeErr;
    std::thread change([&] {
      changeErr =
          c.mark ? ErrorOf(ConnectorMarkReauthorizationRequired(pausedStore, RequestOf(member_),
                                                                "P", member_.ID, id, 1))
                 : ErrorOf(ConnectorUpdateMetadata(pausedStore, RequestOf(owner_), "P", owner_.ID,
                                                   id, 1, "n", "specific_members", {listed_.ID}));
    });
    ASSERT_TRUE(pause.WaitReached());
    Error written;
    std::thread write([&] {
      written = ErrorOf(writer->Transaction(ctx_, [&](orm::Session& tx) -> Status {
        // Bounds the wait, so a lock that is not released ends in an error instead of a hang. SET
        // LOCAL lasts for this transaction, and the session is used again by the next case.
        if (Result<int64_t> r = tx.Exec(ctx_, "SET LOCAL lock_timeout = '20s'"); !r) {
          return Fail(r.error());
        }
        // Sets the risk block and the deletion together, so one statement serves both the cases
        // that block an owner and the one that deletes a member.
        Result<int64_t> r = tx.Exec(ctx_,
                                    "UPDATE users SET zelnor_risk_action_id = 'act-1', "
                                    "delete_at = now() WHERE id = ?",
                                    c.written);
        if (!r) return Fail(r.error());
        return Ok();
      }));
    });
    if (c.writerWaits) {
      // The change already holds a lock on this users row, so the writer must be seen waiting
      // before the change is released.
      ASSERT_TRUE(SomeoneWaits());
    } else {
      // Nothing holds the row yet, so the write finishes first and the released change finds it
      // when it takes its own lock.
      write.join();
      EXPECT_TRUE(written.IsNil()) << written.Text();
    }
    pause.Release();
    change.join();
    // The other branch has joined this thread already, and joining it twice would throw.
    if (c.writerWaits) write.join();
    EXPECT_TRUE(written.IsNil()) << written.Text();
    if (c.changeErr.IsNil()) {
      EXPECT_TRUE(changeErr.IsNil()) << changeErr.Text();
      // The waiting write commits after the change, so it does not affect it: the change goes
      // through and the version goes from 1 to 2.
      EXPECT_EQ(Row(id).Version, 2);
    } else {
      EXPECT_TRUE(changeErr.Is(c.changeErr)) << (changeErr.IsNil() ? "no error" : changeErr.Text());
      // A refused change leaves the version at 1.
      EXPECT_EQ(Row(id).Version, 1);
    }
  }
}

// Both refusals have to come before any statement is sent, for each of the five changing calls.
TEST_F(ConnectorChangeTest, BlankIDsAndEndedContextsSendNothing) {
  Insert(Shared("c1"));
  using Call = std::function<Error(const Context&, std::string_view id)>;
  const std::vector<std::pair<const char*, Call>> ops = {
      {"ConnectorUpdateMetadata",
       [&](const Context& c, std::string_view id) {
         return ErrorOf(
             ConnectorUpdateMetadata(store_, c, "P", owner_.ID, id, 1, "n", "whole_workspace", {}));
       }},
      {"ConnectorSetEnabled",
       [&](const Context& c, std::string_view id) {
         return ErrorOf(ConnectorSetEnabled(store_, c, "P", owner_.ID, id, true, 1));
       }},
      {"ConnectorDeleteReturningProvider",
       [&](const Context& c, std::string_view id) {
         return ErrorOf(ConnectorDeleteReturningProvider(store_, c, "P", owner_.ID, id));
       }},
      {"ConnectorDelete",
       [&](const Context& c, std::string_view id) {
         return ErrorOf(ConnectorDelete(store_, c, "P", owner_.ID, id));
       }},
      {"ConnectorMarkReauthorizationRequired",
       [&](const Context& c, std::string_view id) {
         return ErrorOf(ConnectorMarkReauthorizationRequired(store_, c, "P", owner_.ID, id, 1));
       }},
  };
  for (const auto& [name, call] : ops) {
    // The last id would match the seeded row if it were trimmed, so the refusal shows that padded
    // ids are not repaired.
    for (const char* id : {"", "  ", " c1"}) {
      SCOPED_TRACE(std::string(name) + " [" + id + "]");
      statements_.Clear();
      Error err = call(RequestOf(owner_), id);
      EXPECT_TRUE(err.Is(ErrConnectorNotFound));
      // One error answers to both kinds, so callers that test for the ORM's not-found error work
      // as well.
      EXPECT_TRUE(err.Is(orm::ErrRecordNotFound));
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  std::vector<testsupport::ContextOperation> ended;
  for (const auto& [name, call] : ops) {
    // Copies the function into the stored operation. The id is a real one here, so the ended
    // context is the one thing that can stop the call.
    ended.push_back(
        {name, [&, call = call](const Context& c) { return call(RequestOf(owner_, c), "c1"); }});
  }
  testsupport::ExpectDoneContextsSendNothing(ctx_, statements_, ended);
  EXPECT_EQ(Row("c1").Version, 1);
}

}  // namespace
}  // namespace zelnor::database
