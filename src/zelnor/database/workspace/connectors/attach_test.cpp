/*
 * Drives connector attempts through begin, the provider flow and attach on a PostgreSQL database,
 * then reads the stored rows back to see what was really committed. A connection made by one
 * attach is the slot that the next begin of the same provider pins, so the order of calls inside a
 * test decides whether attach inserts, renews or refuses. The first tests follow the two
 * namespaces and the refusals. Later ones fail statements, kill the backend or hold one
 * transaction at a chosen statement while another session works, to show that attach is all or
 * nothing and that races end in a conflict rather than two live connections.
 */
#include "zelnor/database/workspace/connectors/attach.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/connectors_attempts_testing.h"
#include "zelnor/database/workspace/connectors/listing.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorAttemptTest;
using testsupport::ErrorOf;
using testsupport::RunAtOnce;
using testsupport::StatementPause;

// Keeps a failed expectation readable when the call succeeded although a refusal was wanted.
std::string AttachErrText(const Error& err) { return err.IsNil() ? "no error" : err.Text(); }

class ConnectorAttachTest : public ConnectorAttemptTest {
 protected:
  // Begin and the provider flow of owner_'s workspace attempt under key in ns, with sharing.
  TobConnectorAttemptPO Claimed(const std::string& key, const std::string& ns,
                                const std::string& authz) {
    // The name is padded with blanks on purpose: connections made from this attempt are expected
    // to show "Team", so the intent is trimmed before it is frozen.
    Result<TobConnectorAttemptPO> begun = ConnectorBeginAttemptWithSharing(
        store_, RequestOf(owner_), Proposal(owner_, key, "workspace", ns), " Team  ",
        "specific_members", {member_.ID});
    ZELNOR_EXPECT_OK(begun);
    // The helper returns a value, so it cannot stop the test with a fatal assertion; it hands back
    // an empty attempt and leaves the recorded failure to explain what follows.
    if (!begun) return {};
    return Authorise(owner_, *begun, authz);
  }
};

// Two rounds on one slot in "ads". The first attach finds no slot and inserts version 1; the
// second moves that row from 1 to 2 while retiring it and inserts its copy at 2 as well, so old
// and new row share a version and differ by id.
TEST_F(ConnectorAttachTest, AdsFlowReplacesTheConnection) {
  TobConnectorAttemptPO first = Claimed("a1", "ads", "authz-secret-1");
  EXPECT_EQ(StoredAttempt("a1", "ads").State, "active");
  Result<TobConnectorConnectionPO> made =
      ConnectorAttach(store_, RequestOf(owner_), &first, "acct");
  ZELNOR_ASSERT_OK(made);
  EXPECT_EQ(made->Version, 1);
  EXPECT_EQ(made->DisplayName, "Team");  // the frozen intent, not attach's arguments
  EXPECT_EQ(made->GrantMode, "specific_members");
  EXPECT_EQ(made->MemberUserIDs, "[" + std::to_string(member_.ID) + "]");
  EXPECT_EQ(StoredAttempt("a1", "ads").State, "attached");

  // A begin in "ads" starts in "starting".
  Result<TobConnectorAttemptPO> second =
      ConnectorBeginAttempt(store_, RequestOf(owner_), Proposal(owner_, "a2", "workspace", "ads"));
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->State, "starting");
  // Begin pins the live connection as its target, which is what lets the second attach tell a
  // renewal from a first-time connection.
  EXPECT_EQ(second->TargetID, made->ID);
  TobConnectorAttemptPO claimed = Authorise(owner_, *second, "authz-secret-2");
  // This attempt has no frozen intent, and the slot already has a name and sharing, so "Other" and
  // the empty grant mode passed here must leave no trace in the copy.
  Result<TobConnectorConnectionPO> renewed =
      ConnectorAttachWithSharing(store_, RequestOf(owner_), &claimed, "acct2", "Other", "", {});
  ZELNOR_ASSERT_OK(renewed);
  EXPECT_NE(renewed->ID, made->ID);
  EXPECT_EQ(renewed->Version, 2);
  EXPECT_EQ(renewed->AuthorizationID, "authz-secret-2");
  EXPECT_EQ(renewed->AccountLabel, "acct2");
  EXPECT_EQ(renewed->DisplayName, "Team");
  EXPECT_EQ(renewed->GrantMode, "specific_members");
  // Read by the old id: the retired row stays in the table as a record and is not deleted.
  const TobConnectorConnectionPO old = StoredConnection(made->ID);
  EXPECT_TRUE(old.RemovedAt.has_value());
  EXPECT_FALSE(old.Enabled);
  EXPECT_EQ(old.Version, 2);
  EXPECT_EQ(StoredAttempt("a2", "ads").State, "attached");
  EXPECT_EQ(StoredAttempt("a2", "ads").ResultID, renewed->ID);
  // A double attach returns the same connection.
  Result<TobConnectorConnectionPO> again =
      ConnectorAttach(store_, RequestOf(owner_), &claimed, "acct2");
  // The caller's copy still dates from before the first attach and carries no result id. The
  // replay therefore has to come from the stored row, which was completed in the meantime.
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->ID, renewed->ID);
}

// The same two rounds in "connector", which is what begin makes of the empty namespace given here.
// The renewal writes into the existing row, so id and creation time stay while version,
// authorisation id and account label move on.
TEST_F(ConnectorAttachTest, ConnectorReauthorisationRenewsInPlace) {
  TobConnectorAttemptPO first = Claimed("c1", "", "authz-secret-1");
  Result<TobConnectorConnectionPO> made = ConnectorAttach(store_, RequestOf(owner_), &first, "a");
  ZELNOR_ASSERT_OK(made);
  TobConnectorAttemptPO plain;
  Result<TobConnectorAttemptPO> second =
      ConnectorBeginAttempt(store_, RequestOf(owner_), Proposal(owner_, "c2", "workspace"));
  ZELNOR_ASSERT_OK(second);
  plain = Authorise(owner_, *second, "authz-secret-2");
  Result<TobConnectorConnectionPO> renewed = ConnectorAttachWithSharing(
      store_, RequestOf(owner_), &plain, "b", "Ignored", "whole_workspace", {});
  ZELNOR_ASSERT_OK(renewed);
  EXPECT_EQ(renewed->ID, made->ID);
  EXPECT_EQ(renewed->Version, 2);
  EXPECT_EQ(renewed->AuthorizationID, "authz-secret-2");
  EXPECT_EQ(renewed->AccountLabel, "b");
  EXPECT_EQ(renewed->DisplayName, made->DisplayName);
  EXPECT_EQ(renewed->GrantMode, made->GrantMode);
  EXPECT_EQ(renewed->MemberUserIDs, made->MemberUserIDs);
  // An unchanged creation time tells an update in place from a delete followed by an insert under
  // the same id.
  EXPECT_EQ(renewed->CreatedAt, made->CreatedAt);
  // A completed attempt in this namespace stays "active", where one in "ads" ends as "attached".
  // Completion must therefore be read from the result id and not from the state.
  EXPECT_EQ(StoredAttempt("c2").State, "active");
  // The count takes in removed rows too, so 1 means the renewal left no retired row behind.
  EXPECT_EQ(Count("tob_connector_connections"), 1);
}

// Runs attach against attempts or arguments it has to turn down, with one accepted case that marks
// the exact edge of the name limit.
TEST_F(ConnectorAttachTest, AttachRefusals) {
  struct Case {
    const char* name;
    std::function<Error()> call;
    // A nil error here means that the call is expected to succeed.
    Error want;
  };
  const Context c = RequestOf(member_);
  // Called inside the lambdas, so each attempt is begun when its case runs and pins the slot as it
  // is at that moment, not as it was when the table was built.
  auto begin = [&](const std::string& key) {
    Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, key));
    ZELNOR_EXPECT_OK(a);
    return a.value_or(TobConnectorAttemptPO{});
  };
  // Each "é" takes two bytes in UTF-8, so this is 256 code points in 512 bytes.
  const std::string long256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Cutting two bytes removes one whole character and leaves 255 code points in 510 bytes. A limit
  // that counted bytes would refuse this name, so the accepted case proves that code points are
  // counted.
  const std::string ok255 = long256.substr(2);
  const std::vector<Case> cases = {
      {"a pending attempt",
       [&] {
         // The provider flow is left out, so the attempt is still "pending" and has no
         // authorisation id to attach.
         TobConnectorAttemptPO a = begin("pending");
         return ErrorOf(ConnectorAttach(store_, c, &a, "l"));
       },
       ErrConnectorConflict},
      {"another authorisation id",
       [&] {
         TobConnectorAttemptPO a = Authorise(member_, begin("other"), "authz-secret-x");
         // Changes the caller's copy alone; the stored attempt keeps "authz-secret-x", and the
         // mismatch between the two must be noticed.
         a.AuthorizationID = "authz-secret-y";
         return ErrorOf(ConnectorAttach(store_, c, &a, "l"));
       },
       ErrConnectorConflict},
      {"256 code points",
       [&] {
         TobConnectorAttemptPO a = Authorise(member_, begin("long"), "authz-secret-l");
         return ErrorOf(ConnectorAttachWithSharing(store_, c, &a, "l", long256, "", {}));
       },
       ErrConnectorInvalid},
      {"255 code points",
       [&] {
         TobConnectorAttemptPO a = Authorise(member_, begin("fits"), "authz-secret-f");
         return ErrorOf(ConnectorAttachWithSharing(store_, c, &a, "l", ok255, "", {}));
       },
       Error()},
      {"no expected attempt", [&] { return ErrorOf(ConnectorAttach(store_, c, nullptr, "l")); },
       ErrConnectorInvalid},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Error err = cs.call();
    if (cs.want.IsNil()) {
      EXPECT_TRUE(err.IsNil()) << AttachErrText(err);
    } else {
      EXPECT_TRUE(err.Is(cs.want)) << AttachErrText(err);
      // The authorisation ids used in these cases contain "secret", so finding that word in a
      // refusal would mean that an id leaked into the error text.
      EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
    }
  }
}

// "late" begins when the slot is empty, then "early" connects the slot and its connection is
// deleted. At attach the slot is empty again, so the comparison of the pinned target alone would
// pass; the removal after the begin is what has to stop the attach.
TEST_F(ConnectorAttachTest, RemovedSinceBeginIsNotBroughtBack) {
  const Context c = RequestOf(member_);
  Result<TobConnectorAttemptPO> late = ConnectorBeginAttempt(store_, c, Proposal(member_, "late"));
  ZELNOR_ASSERT_OK(late);
  // The clock is moved by hand so that begin, connection and removal get distinct times. With
  // equal times, "removed since the attempt began" could not be decided clearly.
  clock_.Advance(std::chrono::seconds(1));
  TobConnectorConnectionPO conn = Flow(member_, Proposal(member_, "early"), "authz-secret-e");
  clock_.Advance(std::chrono::seconds(1));
  ZELNOR_ASSERT_OK(ConnectorDelete(store_, c, "P", member_.ID, conn.ID));
  TobConnectorAttemptPO claimed = Authorise(member_, *late, "authz-secret-l");
  Error err = ErrorOf(ConnectorAttach(store_, c, &claimed, "l"));
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << AttachErrText(err);
  // The refused attempt must not count as completed, or later calls would try to replay a
  // connection that was never made.
  EXPECT_FALSE(StoredAttempt("late").ResultID.has_value());
}

// With no intent frozen and no slot to inherit from, the connection gets the defaults: the whole
// workspace, an empty member list stored as the text "[]", and no name.
TEST_F(ConnectorAttachTest, WorkspaceAttachWithoutIntent) {
  TobConnectorAttemptPO attempt;
  TobConnectorConnectionPO conn =
      Flow(owner_, Proposal(owner_, "w", "workspace"), "authz-secret-w", &attempt);
  EXPECT_EQ(conn.GrantMode, "whole_workspace");
  EXPECT_EQ(conn.MemberUserIDs, "[]");
  EXPECT_EQ(conn.DisplayName, "");
  EXPECT_EQ(conn.OwnerUserID, owner_.ID);
  EXPECT_EQ(conn.AuthorizedByUserID, owner_.ID);
  EXPECT_EQ(conn.ScopeType, "workspace");
}

// Takes one attempt past the point where freezing is allowed, then takes a second one through
// freeze, repeated freeze, begin, attach and replay, so that the same intent is met at each stage.
TEST_F(ConnectorAttachTest, FreezeRules) {
  const Context c = RequestOf(owner_);
  auto begin = [&](const std::string& key) {
    Result<TobConnectorAttemptPO> a =
        ConnectorBeginAttempt(store_, c, Proposal(owner_, key, "workspace"));
    ZELNOR_EXPECT_OK(a);
    return a.value_or(TobConnectorAttemptPO{});
  };
  // Too late after the provider flow made progress.
  TobConnectorAttemptPO a = begin("f1");
  // A stored setup reference with no intent is the progress that closes the window. Passing the
  // freshly saved row to the freeze rules out a stale copy as the cause of the conflict.
  Result<TobConnectorAttemptPO> saved =
      ConnectorSaveAttemptState(store_, c, &a, "setup", "", "setup-secret", "");
  ZELNOR_ASSERT_OK(saved);
  Error err = ErrorOf(ConnectorFreezeAttemptMetadata(store_, c, &*saved, "n", "", {}));
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << AttachErrText(err);

  // Twice the same, another member order: the same attempt; another name: conflict.
  TobConnectorAttemptPO b = begin("f2");
  // The members are given in one order here and in the opposite order below. Both must encode to
  // the same text, because a repeated freeze is compared by its encoding.
  Result<TobConnectorAttemptPO> frozen = ConnectorFreezeAttemptMetadata(
      store_, c, &b, "Name", "specific_members", {other_.ID, member_.ID});
  ZELNOR_ASSERT_OK(frozen);
  EXPECT_FALSE(frozen->MetadataIntent.empty());
  Result<TobConnectorAttemptPO> same = ConnectorFreezeAttemptMetadata(
      store_, c, &b, "Name", "specific_members", {member_.ID, other_.ID});
  ZELNOR_ASSERT_OK(same);
  // "b" is still the copy from before the first freeze. It is accepted because the attempt is
  // matched on what it describes, and the intent is not part of that.
  EXPECT_EQ(same->MetadataIntent, frozen->MetadataIntent);
  err = ErrorOf(ConnectorFreezeAttemptMetadata(store_, c, &b, "Other", "specific_members",
                                               {member_.ID, other_.ID}));
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << AttachErrText(err);
  // A begin whose context carries another intent conflicts with the frozen one.
  err = ErrorOf(ConnectorBeginAttemptWithSharing(store_, c, Proposal(owner_, "f2", "workspace"),
                                                 "Other", "", {}));
  // Begin finds the stored "f2" row and compares encoded intents before returning it, so a
  // repeated begin cannot quietly swap the frozen sharing for another.
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << AttachErrText(err);
  // A frozen intent is applied at attach.
  TobConnectorAttemptPO claimed = Authorise(owner_, *same, "authz-secret-f2");
  // The arguments contradict the frozen intent on purpose, so the checks below show which of the
  // two attach used.
  Result<TobConnectorConnectionPO> conn =
      ConnectorAttachWithSharing(store_, c, &claimed, "l", "Ignored", "whole_workspace", {});
  ZELNOR_ASSERT_OK(conn);
  EXPECT_EQ(conn->DisplayName, "Name");
  EXPECT_EQ(conn->GrantMode, "specific_members");
  // After completion a freeze with the same intent replays; with another it conflicts.
  ZELNOR_EXPECT_OK(ConnectorFreezeAttemptMetadata(store_, c, &claimed, "Name", "specific_members",
                                                  {member_.ID, other_.ID}));
  // The name is the same and just the grant mode differs, which shows that the sharing counts in
  // the comparison as well.
  err = ErrorOf(ConnectorFreezeAttemptMetadata(store_, c, &claimed, "Name", "whole_workspace", {}));
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << AttachErrText(err);
}

// Repeats one attach while a different statement is refused in each round. If attach ran 20
// statements, rounds 1 to 20 would fail and round 21 would succeed and end the loop; 60 merely
// bounds the search.
TEST_F(ConnectorAttachTest, FailuresLeaveNothingBehind) {
  const Context c = RequestOf(member_);
  Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, "f"));
  ZELNOR_ASSERT_OK(a);
  TobConnectorAttemptPO claimed = Authorise(member_, *a, "authz-secret-f");
  // Taken after the provider flow, so it is the exact row that each failed attach has to leave in
  // place.
  const TobConnectorAttemptPO before = StoredAttempt("f");

  // Every statement of the attach fails once in turn, the attempt's write right after the
  // connection's INSERT among them: nothing is left behind.
  bool afterConnectionWrite = false;
  for (size_t k = 1; k < 60; ++k) {
    statements_.Clear();
    statements_.FailAt(k, Errorf("injected"));
    Error err = ErrorOf(ConnectorAttach(store_, c, &claimed, "l"));
    // Success means that k has passed the last statement. The loop must end before the checks
    // below, since a connection now rightly exists.
    if (err.IsNil()) break;
    bool inserted = false;
    for (const auto& st : statements_.Statements()) {
      // Walks up to the refused statement and remembers whether the connection's INSERT had
      // already run before it.
      if (st.refused) {
        // The most telling round: the connection is written and the attempt's own update is
        // refused, so nothing but the rollback of the shared transaction can take the connection
        // away again.
        if (inserted && st.sql.starts_with("UPDATE") &&
            st.sql.find("tob_connector_attempts") != std::string::npos) {
          afterConnectionWrite = true;
        }
        break;
      }
      inserted = inserted || (st.sql.starts_with("INSERT") &&
                              st.sql.find("tob_connector_connections") != std::string::npos);
    }
    EXPECT_EQ(Count("tob_connector_connections"), 0) << "k=" << k;
    EXPECT_EQ(StoredAttempt("f"), before) << "k=" << k;
  }
  // Guards against an empty proof: if attach wrote in another order or split its work, the round
  // described above would never occur and the loop alone would still pass.
  EXPECT_TRUE(afterConnectionWrite);
  statements_.Clear();
}

// Here the server process dies instead of a statement being refused, so the client has no chance
// to send a rollback; PostgreSQL itself has to discard the open transaction.
TEST_F(ConnectorAttachTest, TerminatedBackendLeavesNothing) {
  const Context c = RequestOf(member_);
  Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, "t"));
  ZELNOR_ASSERT_OK(a);
  TobConnectorAttemptPO claimed = Authorise(member_, *a, "authz-secret-t");
  const TobConnectorAttemptPO before = StoredAttempt("t");
  // Stops attach at the attempt's update, after the connection's INSERT and before the commit.
  // Both spellings are matched because the table name may be quoted or not.
  StatementPause pause([](std::string_view sql) {
    return sql.starts_with("UPDATE \"tob_connector_attempts\"") ||
           sql.starts_with("UPDATE tob_connector_attempts");
  });
  orm::Options options;
  options.observer = pause.Observer();
  // With a single connection in the pool, the process id read below belongs to the very backend
  // that attach will use.
  options.max_open = 1;
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  std::vector<int64_t> pid;
  ZELNOR_ASSERT_OK(paused->Scan(ctx_, &pid, "SELECT pg_backend_pid()"));
  ASSERT_EQ(pid.size(), 1u);
  Database pausedStore(*paused, false);
  ZELNOR_ASSERT_OK(pausedStore.EnableAccountDeletionGuards(ctx_));
  Error err;
  std::thread attach([&] { err = ErrorOf(ConnectorAttach(pausedStore, c, &claimed, "l")); });
  ASSERT_TRUE(pause.WaitReached());
  std::vector<bool> ended;
  // Sent through another session, as the paused one is busy. The cast is needed because the
  // function takes an integer while the id was read as a 64-bit value.
  Status killed = db_.Scan(ctx_, &ended, "SELECT pg_terminate_backend(CAST(? AS integer))", pid[0]);
  ZELNOR_EXPECT_OK(killed);
  // Lets the held statement go on to a connection that is gone by now; without the release the
  // join would wait forever.
  pause.Release();
  attach.join();
  // The kind of error is left open, since a lost connection is no refusal by the connector rules.
  EXPECT_FALSE(err.IsNil());
  EXPECT_EQ(Count("tob_connector_connections"), 0);
  EXPECT_EQ(StoredAttempt("t"), before);
}

// Both attempts begin while the slot is empty, so both pin "no slot" and there is no connection
// row whose lock could put them in order.
TEST_F(ConnectorAttachTest, RacesOnOneSlot) {
  // Two first-time attaches of different attempts for one slot: one live connection, one conflict.
  const Context c = RequestOf(member_);
  TobConnectorAttemptPO x, y;
  {
    Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, "x"));
    Result<TobConnectorAttemptPO> b = ConnectorBeginAttempt(store_, c, Proposal(member_, "y"));
    ASSERT_TRUE(a.has_value() && b.has_value());
    x = Authorise(member_, *a, "authz-secret-x");
    y = Authorise(member_, *b, "authz-secret-y");
  }
  // A session of its own gives the second attach a separate transaction, so the two can really
  // overlap.
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  const Database otherStore(*other, false);
  Error errs[2];
  RunAtOnce(2, [&](int i) {
    errs[i] = i == 0 ? ErrorOf(ConnectorAttach(store_, c, &x, "l"))
                     : ErrorOf(ConnectorAttach(otherStore, c, &y, "l"));
  });
  // The two values differ exactly when one attach succeeded and the other failed, whichever of
  // them won.
  EXPECT_NE(errs[0].IsNil(), errs[1].IsNil());
  for (const Error& e : errs) {
    if (!e.IsNil()) {
      EXPECT_TRUE(e.Is(ErrConnectorConflict)) << e.Text();
    }
  }
  std::vector<int64_t> live;
  ZELNOR_ASSERT_OK(db_.Scan(
      ctx_, &live, "SELECT count(*) FROM tob_connector_connections WHERE removed_at IS NULL"));
  EXPECT_EQ(live, std::vector<int64_t>{1});
}

// Runs four rounds, two namespaces with either side first. A delete that wins leaves the attach
// with a target that no longer exists; an attach that wins makes the delete wait and then act on
// what the attach committed.
TEST_F(ConnectorAttachTest, AttachRacingADeleteOfItsSlot) {
  for (const std::string ns : {"connector", "ads"}) {
    for (const bool deleteFirst : {true, false}) {
      SCOPED_TRACE(ns + (deleteFirst ? ": delete first" : ": attach first"));
      // Emptying both tables lets the rounds reuse the request ids "s0" and "s1" and start from a
      // slot at its first version.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM tob_connector_connections"));
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM tob_connector_attempts"));
      const Context c = RequestOf(owner_);
      TobConnectorAttemptPO firstAttempt;
      TobConnectorConnectionPO slot =
          Flow(owner_, Proposal(owner_, "s0", "workspace", ns), "authz-secret-0", &firstAttempt);
      Result<TobConnectorAttemptPO> b =
          ConnectorBeginAttempt(store_, c, Proposal(owner_, "s1", "workspace", ns));
      ZELNOR_ASSERT_OK(b);
      TobConnectorAttemptPO claimed = Authorise(owner_, *b, "authz-secret-1");
      // The attach pauses once it holds the attempt row and the slot, before its first write.
      StatementPause pause([](std::string_view sql) {
        return sql.starts_with("SELECT count(*)") || sql.starts_with("UPDATE");
      });
      orm::Options options;
      options.observer = pause.Observer();
      Result<orm::Session> paused = OpenSession(options);
      ZELNOR_ASSERT_OK(paused);
      Database pausedStore(*paused, false);
      ZELNOR_ASSERT_OK(pausedStore.EnableAccountDeletionGuards(ctx_));
      Error attachErr, deleteErr;
      if (deleteFirst) {
        deleteErr = ErrorOf(ConnectorDelete(store_, c, "P", owner_.ID, slot.ID));
        // Nothing has to be held in this order, so the pause is lifted before attach starts;
        // otherwise attach would stop with no other thread to release it.
        pause.Release();
        attachErr = ErrorOf(ConnectorAttach(pausedStore, c, &claimed, "l"));
        EXPECT_TRUE(deleteErr.IsNil()) << deleteErr.Text();
        // The attempt pinned the slot before the delete, so its target id now names a connection
        // that is no longer the live one.
        EXPECT_TRUE(attachErr.Is(ErrConnectorConflict)) << AttachErrText(attachErr);
        continue;
      }
      std::thread attach(
          [&] { attachErr = ErrorOf(ConnectorAttach(pausedStore, c, &claimed, "l")); });
      ASSERT_TRUE(pause.WaitReached());
      std::thread del(
          [&] { deleteErr = ErrorOf(ConnectorDelete(store_, c, "P", owner_.ID, slot.ID)); });
      // Makes sure that the delete is blocked on a lock before attach goes on. Released earlier,
      // the two might run one after the other and the round would prove nothing about the race.
      ASSERT_TRUE(SomeoneWaits());
      pause.Release();
      attach.join();
      del.join();
      EXPECT_TRUE(attachErr.IsNil()) << attachErr.Text();
      // Once attach commits, the waiting delete looks at the same id again. In "connector" that
      // row is still live, so it is removed after its renewal; in "ads" it has just been retired,
      // so the delete finds nothing and the new copy survives.
      if (ns == "connector") {
        EXPECT_TRUE(deleteErr.IsNil()) << deleteErr.Text();
        EXPECT_TRUE(StoredConnection(slot.ID).RemovedAt.has_value());
      } else {
        EXPECT_TRUE(deleteErr.Is(ErrConnectorNotFound)) << AttachErrText(deleteErr);
      }
    }
  }
}

// The connection is stored under workspace "L" while the attempt is begun under "P". The slot must
// be found through the alias and renewed with the same id, version 1 becoming 2, as the row moves
// to "P".
TEST_F(ConnectorAttachTest, ALegacySlotIsCarriedToThePublicID) {
  SeedWorkspace("L", "P");
  TobConnectorConnectionPO legacy = Connection("s1", "L", "P", owner_);
  legacy.ProviderKey = "prov";
  legacy.OwnerUserID = owner_.ID;
  legacy.DisplayName = "Kept";
  Insert(legacy);
  TobConnectorAttemptPO attempt;
  TobConnectorConnectionPO renewed =
      Flow(owner_, Proposal(owner_, "leg", "workspace"), "authz-secret-leg", &attempt);
  EXPECT_EQ(renewed.ID, "s1");
  EXPECT_EQ(renewed.WorkspaceID, "P");
  EXPECT_EQ(renewed.Version, 2);
  EXPECT_EQ(renewed.DisplayName, "Kept");
  const TobConnectorConnectionPO stored = StoredConnection("s1");
  EXPECT_EQ(stored.WorkspaceID, "P");
  EXPECT_FALSE(stored.RemovedAt.has_value());
  // Shows that begin already found the row under the legacy id and pinned it, so attach did not
  // have to discover it for itself.
  EXPECT_EQ(StoredAttempt("leg").TargetID, "s1");
}

// Collects refusals from many entry points while secrets are stored, then searches their texts and
// checks that nothing was logged.
TEST_F(ConnectorAttachTest, NoLogLinesAndNoSecretsOverTheFlow) {
  testsupport::ConnectorCapturedLog log;
  const Context c = RequestOf(owner_);
  TobConnectorAttemptPO claimed = Claimed("sec", "", "authz-secret-s");
  std::vector<Error> errors;
  // Refusals along the way, each after the secrets were stored.
  TobConnectorAttemptPO wrong = claimed;
  wrong.AuthorizationID = "authz-secret-other";
  errors.push_back(ErrorOf(ConnectorAttach(store_, c, &wrong, "l")));
  errors.push_back(
      ErrorOf(ConnectorSaveAttemptState(store_, c, &claimed, "x", "authz-secret-b", "", "")));
  // The state matches the stored one here, so the refusal comes from a setup reference that
  // differs from the one already saved.
  errors.push_back(
      ErrorOf(ConnectorSaveAttemptState(store_, c, &claimed, "active", "", "setup-secret-b", "")));
  errors.push_back(ErrorOf(ConnectorClaimAttach(store_, c, &claimed, "fp-secret-b", "", {})));
  errors.push_back(ErrorOf(ConnectorFreezeAttemptMetadata(store_, c, &claimed, "Secret", "", {})));
  errors.push_back(ErrorOf(ConnectorGetAttempt(store_, RequestOf(member_), "P", owner_.ID, "sec")));
  Result<TobConnectorConnectionPO> conn = ConnectorAttach(store_, c, &claimed, "l");
  ZELNOR_ASSERT_OK(conn);
  ZELNOR_ASSERT_OK(ConnectorList(store_, c, "P", owner_.ID));
  // Disabling the connection makes the completed attempt unfit for replay, which turns the next
  // attach and the next read into refusals whose texts can be searched too.
  ZELNOR_ASSERT_OK(ConnectorSetEnabled(store_, c, "P", owner_.ID, conn->ID, false, 1));
  errors.push_back(ErrorOf(ConnectorAttach(store_, c, &claimed, "l")));
  errors.push_back(ErrorOf(ConnectorGetAttempt(store_, c, "P", owner_.ID, "sec")));
  for (const Error& err : errors) {
    ASSERT_FALSE(err.IsNil());
    // Fragments are searched instead of whole values, so a shortened or partly masked secret would
    // be noticed as well.
    for (const char* secret : {"secret", "Secret", "https://", "authz", "fp-", "setup"}) {
      EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
    }
  }
  EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
}  // namespace zelnor::database
