/*
 * Runs authorisation attempts against a live database and checks the row that stays behind as well
 * as the value returned. A test begins an attempt from a fixture proposal, moves it on with saves
 * and a claim, and may attach it; the calls after that probe replay and refusal. The expected
 * attempt passed to a change is a copy in memory, often an older one, while the store decides on
 * the stored row, so many checks turn on the difference between the two. The statement counter is
 * shared by the calls of a test and is cleared just before a stretch that has to be counted. Three
 * tests open a second session to set calls against each other, because the order in which rows are
 * locked shows only between two transactions.
 */
#include "zelnor/database/workspace/connectors/attempts.h"

#include <gtest/gtest.h>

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
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/connectors_attempts_testing.h"
#include "zelnor/database/workspace/connectors/listing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorAttemptTest;
using testsupport::ErrorOf;
using testsupport::RunAtOnce;

// Used for failure messages only; a nil error gets a fixed text instead of a call to Text().
std::string ErrText(const Error& err) { return err.IsNil() ? "no error" : err.Text(); }

// No error text carries what the provider flow handed over.
void ExpectNoSecret(const Error& err) {
  // The search is for the bare word, so it catches only values that the tests spell with it, such
  // as authz-secret-1. New test values handed over by the provider flow need the word in them to
  // be covered.
  if (!err.IsNil()) {
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }
}

// Takes one personal attempt from begin to attach, then repeats the calls on the completed row.
// The first half shows what each step stores, the second that completion freezes it.
TEST_F(ConnectorAttemptTest, ScriptedProviderFlow) {
  const Context c = RequestOf(member_);
  Result<TobConnectorAttemptPO> begun = ConnectorBeginAttempt(store_, c, Proposal(member_, "r1"));
  ZELNOR_ASSERT_OK(begun);
  EXPECT_EQ(begun->State, "pending");
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(begun->ID.size(), 36u);
  EXPECT_EQ(begun->ScopeType, "user");
  EXPECT_EQ(begun->Namespace, "connector");
  // The member has no connection in this slot yet, so there is nothing to aim at and the target
  // stays unset.
  EXPECT_FALSE(begun->TargetID.has_value());
  EXPECT_EQ(begun->ReturnURL, "https://host/return");

  Result<TobConnectorAttemptPO> again = ConnectorBeginAttempt(store_, c, Proposal(member_, "r1"));
  ZELNOR_ASSERT_OK(again);
  // An equal id shows that the second begin found the first row by its request key instead of
  // making a new one.
  EXPECT_EQ(again->ID, begun->ID);

  // The helper derives its other values from the authorisation id: authz-secret-1 gives the setup
  // reference setup-secret-authz-secret-1 and the fingerprint fp-secret-authz-secret-1, as the
  // checks below spell out.
  TobConnectorAttemptPO claimed = Authorise(member_, *begun, "authz-secret-1");
  EXPECT_EQ(claimed.State, "active");
  EXPECT_EQ(claimed.AuthorizationID, "authz-secret-1");
  EXPECT_EQ(claimed.SetupReference, "setup-secret-authz-secret-1");
  EXPECT_EQ(claimed.RedirectURL, "https://p/redirect-secret");
  EXPECT_EQ(claimed.AttachFingerprint, "fp-secret-authz-secret-1");
  // Compares whole rows, so a field that was changed in the returned copy but not written back, or
  // the reverse, fails here.
  EXPECT_EQ(StoredAttempt("r1"), claimed);

  Result<TobConnectorAttemptPO> got = ConnectorGetAttempt(store_, c, "P", member_.ID, "r1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, claimed);

  Result<TobConnectorConnectionPO> conn = ConnectorAttach(store_, c, &claimed, "label");
  ZELNOR_ASSERT_OK(conn);
  // A first attach starts the connection at version 1. The number is checked again after the
  // second attach below, where it must not have moved.
  EXPECT_EQ(conn->Version, 1);
  EXPECT_EQ(conn->Status, "active");
  EXPECT_EQ(conn->AuthorizationID, "authz-secret-1");
  EXPECT_EQ(conn->MemberUserIDs, "[]");
  EXPECT_EQ(conn->AccountLabel, "label");
  const TobConnectorAttemptPO done = StoredAttempt("r1");
  EXPECT_EQ(done.ResultID, conn->ID);
  // Attaching sets the result id and leaves the state at active, so completion has to be read from
  // ResultID and not from State.
  EXPECT_EQ(done.State, "active");

  Result<std::vector<TobConnectorConnectionPO>> list = ConnectorList(store_, c, "P", member_.ID);
  ZELNOR_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, conn->ID);

  // A completed attempt replays: get, begin and saves return it unchanged, attach the connection.
  got = ConnectorGetAttempt(store_, c, "P", member_.ID, "r1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->ResultID, conn->ID);
  again = ConnectorBeginAttempt(store_, c, Proposal(member_, "r1"));
  ZELNOR_ASSERT_OK(again);
  // The expected attempt is the copy from before the attach, without a result id. On an open
  // attempt, going from active to failed would be a conflict; success here shows that the stored
  // row's completion is found first and the change is never run.
  Result<TobConnectorAttemptPO> saved =
      ConnectorSaveAttemptState(store_, c, &claimed, "failed", "", "", "");
  ZELNOR_ASSERT_OK(saved);
  EXPECT_EQ(*saved, done);
  Result<TobConnectorConnectionPO> twice = ConnectorAttach(store_, c, &claimed, "label");
  ZELNOR_ASSERT_OK(twice);
  EXPECT_EQ(twice->ID, conn->ID);
  // An attach that went through again instead of replaying would show as a higher version or
  // another connection id.
  EXPECT_EQ(twice->Version, 1);
}

// Each case begins once or twice under its own key and judges the last begin by its error and by
// whether it reached the database.
TEST_F(ConnectorAttemptTest, BeginEdgeCases) {
  // The longest request id allowed; one more byte in the next case must be refused, which pins the
  // limit from both sides.
  const std::string r128(128, 'r');
  struct Case {
    const char* name;
    std::function<void(TobConnectorAttemptPO&)> first;   // nullptr: no earlier begin
    std::function<void(TobConnectorAttemptPO&)> second;  // the begin under test
    Error want;
    // False marks proposals refused on their own content. The identity cases keep true: their
    // refusal comes only after at least one statement has gone out.
    bool sent = true;  // statements sent by the second begin
  };
  // Changes nothing but is not null, so a case that uses it as first does get an earlier begin,
  // with the plain proposal.
  auto none = [](TobConnectorAttemptPO&) {};
  // Start and Ads differ from the accepted words only in case and must be refused, so values are
  // compared exactly. A second begin with another provider key or kind conflicts with the stored
  // description, while a foreign global uid is reported as an identity error even though a row
  // exists under the key.
  const std::vector<Case> cases = {
      {"128-byte request id", nullptr, [&](auto& a) { a.RequestID = r128; }, Error()},
      {"129-byte request id", nullptr, [&](auto& a) { a.RequestID = r128 + "r"; },
       ErrConnectorInvalid, false},
      {"blank request id", nullptr, [](auto& a) { a.RequestID = "   "; }, ErrConnectorInvalid,
       false},
      {"empty provider key", nullptr, [](auto& a) { a.ProviderKey = ""; }, ErrConnectorInvalid,
       false},
      {"129-byte provider key", nullptr, [](auto& a) { a.ProviderKey = std::string(129, 'p'); },
       ErrConnectorInvalid, false},
      {"empty plugin id", nullptr, [](auto& a) { a.PluginID = ""; }, ErrConnectorInvalid, false},
      {"empty source", nullptr, [](auto& a) { a.Source = ""; }, ErrConnectorInvalid, false},
      {"empty provider plugin id", nullptr, [](auto& a) { a.ProviderPluginID = ""; },
       ErrConnectorInvalid, false},
      {"other kind", nullptr, [](auto& a) { a.Kind = "Start"; }, ErrConnectorInvalid, false},
      {"other scope", nullptr, [](auto& a) { a.ScopeType = "team"; }, ErrConnectorInvalid, false},
      {"other namespace", nullptr, [](auto& a) { a.Namespace = "Ads"; }, ErrConnectorInvalid,
       false},
      {"blank workspace id", nullptr, [](auto& a) { a.WorkspaceID = " "; }, ErrConnectorInvalid,
       false},
      {"same key, same description", none, none, Error()},
      {"same key, other provider key", none, [](auto& a) { a.ProviderKey = "prov2"; },
       ErrConnectorConflict},
      {"same key, other kind", none, [](auto& a) { a.Kind = "resolve"; }, ErrConnectorConflict},
      {"same key, other global uid", none, [](auto& a) { a.GlobalUID = "gid-x"; },
       ErrConnectorIdentity},
      {"same key, other namespace: another key", none, [](auto& a) { a.Namespace = "ads"; },
       Error()},
      {"global uid not the caller's", nullptr, [](auto& a) { a.GlobalUID = "gid-x"; },
       ErrConnectorIdentity},
      {"public workspace not the caller's", nullptr, [](auto& a) { a.OstrandeWorkspaceID = "Q"; },
       ErrConnectorIdentity},
  };
  // The cases share one database, so each gets its own key, k1, k2 and so on; otherwise a case
  // would replay the attempt of the one before. Cases about the request id overwrite the key.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(++n);
    TobConnectorAttemptPO first = Proposal(member_, key);
    std::string firstID;
    if (c.first) {
      c.first(first);
      Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, RequestOf(member_), first);
      ZELNOR_ASSERT_OK(a);
      firstID = a->ID;
    }
    TobConnectorAttemptPO second = Proposal(member_, key);
    c.second(second);
    // Cleared after the earlier begin, so that only the statements of the begin under test are
    // counted.
    statements_.Clear();
    Result<TobConnectorAttemptPO> got = ConnectorBeginAttempt(store_, RequestOf(member_), second);
    const Error err = ErrorOf(got);
    ExpectNoSecret(err);
    if (c.want.IsNil()) {
      EXPECT_TRUE(err.IsNil()) << ErrText(err);
      // The ids are compared only when the second proposal leaves the namespace empty. The ads
      // case uses another request key, so it succeeds with an attempt of its own.
      if (got && c.first && second.Namespace.empty()) {
        EXPECT_EQ(got->ID, firstID);
      }
    } else {
      EXPECT_TRUE(err.Is(c.want)) << ErrText(err);
    }
    // Compares two truth values: whether anything was sent, not how many statements it took.
    EXPECT_EQ(statements_.Sent() > 0, c.sent);
  }
}

// Covers how the connection already in a slot decides what may begin, and how a change in the slot
// cuts off attempts begun before it.
TEST_F(ConnectorAttemptTest, SlotRules) {
  // A workspace connection of provider "prov" held by owner_.
  TobConnectorConnectionPO slot = Connection("s1", "P", "P", owner_);
  // The slot is looked up by workspace, provider key and scope, so the row needs the provider key
  // that the proposals carry; with another key it would not be found and no target would be set.
  slot.ProviderKey = "prov";
  slot.OwnerUserID = owner_.ID;
  Insert(slot);

  // resolve in workspace scope while the slot exists: conflict; in user scope accepted.
  TobConnectorAttemptPO resolve = Proposal(owner_, "res", "workspace");
  resolve.Kind = "resolve";
  EXPECT_TRUE(
      ErrorOf(ConnectorBeginAttempt(store_, RequestOf(owner_), resolve)).Is(ErrConnectorConflict));
  // Personal scope is a separate slot, looked up by user as well. The workspace row s1 is not in
  // it, so a resolve finds it empty and may begin.
  TobConnectorAttemptPO personal = Proposal(owner_, "res-user", "user");
  personal.Kind = "resolve";
  ZELNOR_EXPECT_OK(ConnectorBeginAttempt(store_, RequestOf(owner_), personal));

  // A workspace re-authorisation by a member without the right to reconnect: forbidden.
  EXPECT_TRUE(ErrorOf(ConnectorBeginAttempt(store_, RequestOf(member_),
                                            Proposal(member_, "m", "workspace")))
                  .Is(ErrConnectorForbidden));

  // A re-authorisation aims at the slot; once the slot changes version every later call conflicts.
  Result<TobConnectorAttemptPO> reauth =
      ConnectorBeginAttempt(store_, RequestOf(owner_), Proposal(owner_, "re", "workspace"));
  ZELNOR_ASSERT_OK(reauth);
  // The target is frozen at begin as the pair s1 and 1, and both parts must still match the slot
  // on later calls.
  EXPECT_EQ(reauth->TargetID, "s1");
  EXPECT_EQ(reauth->TargetVersion, 1);
  // The connection stays s1 and stays enabled; only its version moves past 1. The refusals below
  // therefore come from the version half of the target alone.
  ZELNOR_ASSERT_OK(ConnectorSetEnabled(store_, RequestOf(owner_), "P", owner_.ID, "s1", true, 1));
  const Context c = RequestOf(owner_);
  // The calls run while this list is built, one after the other, and the loop only judges the
  // stored errors. The begin is included because a replay must not quietly aim the old attempt at
  // the new version.
  const std::vector<std::pair<const char*, Error>> calls = {
      {"get", ErrorOf(ConnectorGetAttempt(store_, c, "P", owner_.ID, "re"))},
      {"begin", ErrorOf(ConnectorBeginAttempt(store_, c, Proposal(owner_, "re", "workspace")))},
      {"save", ErrorOf(ConnectorSaveAttemptState(store_, c, &*reauth, "x", "", "", ""))},
      {"claim", ErrorOf(ConnectorClaimAttach(store_, c, &*reauth, "fp", "whole_workspace", {}))},
  };
  for (const auto& [name, err] : calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(err.Is(ErrConnectorConflict)) << ErrText(err);
  }

  // A first-time attempt overtaken by another attempt that made the connection.
  Result<TobConnectorAttemptPO> late =
      ConnectorBeginAttempt(store_, RequestOf(member_), Proposal(member_, "late"));
  ZELNOR_ASSERT_OK(late);
  // The late attempt was begun on an empty slot and so has no target. This flow, for the same user
  // and provider under another key, fills the slot, and an attempt without a target is current
  // only while the slot is empty.
  Flow(member_, Proposal(member_, "early"), "authz-secret-early");
  const Context m = RequestOf(member_);
  EXPECT_TRUE(
      ErrorOf(ConnectorGetAttempt(store_, m, "P", member_.ID, "late")).Is(ErrConnectorConflict));
  EXPECT_TRUE(ErrorOf(ConnectorSaveAttemptState(store_, m, &*late, "x", "", "", ""))
                  .Is(ErrConnectorConflict));
}

// Runs short sequences of saves and claims, each on a fresh attempt, to pin which stored values
// are final, which are written once and which may be replaced.
TEST_F(ConnectorAttemptTest, SaveAndClaimSequences) {
  using Step = std::function<Result<TobConnectorAttemptPO>(const TobConnectorAttemptPO&)>;
  const Context c = RequestOf(member_);
  auto save = [&](std::string state, std::string authz, std::string setup, std::string url) {
    // The strings are captured by copy because the step runs long after the call that built it has
    // returned and its parameters are gone.
    return Step([=, this](const TobConnectorAttemptPO& a) {
      return ConnectorSaveAttemptState(store_, c, &a, state, authz, setup, url);
    });
  };
  auto claim = [&](std::string fp) {
    return Step([=, this](const TobConnectorAttemptPO& a) {
      return ConnectorClaimAttach(store_, c, &a, fp, "whole_workspace", {});
    });
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Error last;  // of the last step; the earlier ones succeed
    // Left null where the error and the comparison with the earlier row already say enough; the
    // loop then skips it.
    std::function<void(const TobConnectorAttemptPO&)> check = nullptr;  // the stored row after
  };
  // The states x and y are accepted because only active and failed are final. Traced for the URL
  // case: the first save stores A, u1 and x; the second passes an empty authorisation id, which
  // keeps A, and replaces the others, leaving A, u2 and y.
  const std::vector<Case> cases = {
      {"failed, then active",
       {save("failed", "", "", ""), save("active", "", "", "")},
       ErrConnectorConflict},
      {"failed twice",
       {save("failed", "", "", ""), save("failed", "", "", "")},
       Error(),
       [](const auto& a) { EXPECT_EQ(a.State, "failed"); }},
      {"active, then pending",
       {save("active", "A", "", ""), save("pending", "", "", "")},
       ErrConnectorConflict},
      {"authorisation A, then B",
       {save("x", "A", "", ""), save("x", "B", "", "")},
       ErrConnectorConflict},
      {"authorisation A, then none with a new URL",
       {save("x", "A", "", "u1"), save("y", "", "", "u2")},
       Error(),
       [](const auto& a) {
         EXPECT_EQ(a.AuthorizationID, "A");
         EXPECT_EQ(a.RedirectURL, "u2");
         EXPECT_EQ(a.State, "y");
       }},
      {"setup S, then T", {save("x", "", "S", ""), save("x", "", "T", "")}, ErrConnectorConflict},
      {"setup S twice", {save("x", "", "S", ""), save("x", "", "S", "")}, Error()},
      {"empty state", {save("", "", "", "")}, ErrConnectorInvalid},
      {"claim F twice",
       {claim("F"), claim("F")},
       Error(),
       [](const auto& a) { EXPECT_EQ(a.AttachFingerprint, "F"); }},
      {"claim F, then G", {claim("F"), claim("G")}, ErrConnectorConflict},
      {"claim with an empty fingerprint", {claim("")}, ErrConnectorInvalid},
  };
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string key = "s" + std::to_string(++n);
    Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, key));
    ZELNOR_ASSERT_OK(a);
    // Each step receives the row returned by the step before, as a host would pass it on. In the
    // case of claim F, then G, the second claim therefore already carries F in its expected
    // attempt.
    TobConnectorAttemptPO current = *a;
    for (size_t i = 0; i < cs.steps.size(); ++i) {
      Result<TobConnectorAttemptPO> r = cs.steps[i](current);
      // Only the last step may fail. An earlier failure stops the test, since the steps after it
      // would start from a row that was never written.
      if (i + 1 < cs.steps.size()) {
        ZELNOR_ASSERT_OK(r);
        current = *r;
      } else if (cs.last.IsNil()) {
        ZELNOR_EXPECT_OK(r);
      } else {
        EXPECT_TRUE(ErrorOf(r).Is(cs.last)) << ErrText(ErrorOf(r));
        // For a case with one step, current is still the row from begin, so this also covers
        // refusals of the very first change.
        EXPECT_EQ(StoredAttempt(key), current);  // nothing written
      }
    }
    if (cs.check) cs.check(StoredAttempt(key));
  }
  // A claim of an expected attempt that carries another fingerprint conflicts unsent.
  Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, "fp"));
  ZELNOR_ASSERT_OK(a);
  // Set in memory only; the stored row has no fingerprint. The conflict can thus come only from
  // the expected copy, which is why no statement is needed.
  a->AttachFingerprint = "F";
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(ConnectorClaimAttach(store_, c, &*a, "G", "", {})).Is(ErrConnectorConflict));
  EXPECT_EQ(statements_.Sent(), 0u);
  // An expected attempt with another id under the key conflicts.
  a->AttachFingerprint.reset();
  // A well-formed id that belongs to no attempt here. The request key still finds the stored row,
  // and the difference in id must stop the save. The fingerprint was reset first so that the id is
  // the only difference.
  a->ID = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(
      ErrorOf(ConnectorSaveAttemptState(store_, c, &*a, "x", "", "", "")).Is(ErrConnectorConflict));
  // No expected attempt.
  EXPECT_TRUE(ErrorOf(ConnectorSaveAttemptState(store_, c, nullptr, "x", "", "", ""))
                  .Is(ErrConnectorInvalid));
  EXPECT_TRUE(
      ErrorOf(ConnectorClaimAttach(store_, c, nullptr, "F", "", {})).Is(ErrConnectorInvalid));
}

// A completed attempt replays only while its connection is live, enabled and usable by the caller.
// The test takes these away one at a time and tells the two errors apart.
TEST_F(ConnectorAttemptTest, CompletedAttemptReplaysOnlyWhileCurrent) {
  // A workspace connection of the owner shared with the whole workspace, attached by owner_.
  TobConnectorAttemptPO attempt;
  // The flow also hands back its attempt through the last argument; the saves and the attach below
  // pass it as the expected one.
  TobConnectorConnectionPO conn =
      Flow(owner_, Proposal(owner_, "w", "workspace"), "authz-secret-w", &attempt);
  // The steps below address the connection by its id, so the test ends here if the flow yielded
  // none.
  ASSERT_FALSE(conn.ID.empty());
  const TobConnectorAttemptPO done = StoredAttempt("w");
  // Saving pending over an active attempt would conflict if the change ran, so a success from this
  // call can only be a replay.
  auto saveAny = [&](const UserPO& u) {
    return ConnectorSaveAttemptState(store_, RequestOf(u), &attempt, "pending", "", "", "");
  };
  Result<TobConnectorAttemptPO> replayed = saveAny(owner_);
  ZELNOR_ASSERT_OK(replayed);
  EXPECT_EQ(*replayed, done);

  // The owner loses the use: a risk block on the authorising user stops the replay.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE users SET zelnor_risk_action_id = 'a' WHERE id = ?", owner_.ID));
  // The connection itself still matches the attempt, only the user may no longer use it; hence
  // forbidden and not conflict.
  Error err = ErrorOf(saveAny(owner_));
  EXPECT_TRUE(err.Is(ErrConnectorForbidden)) << ErrText(err);
  // The block is lifted before the connection is touched, so that the next refusals stem from the
  // connection and not from the user.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE users SET zelnor_risk_action_id = '' WHERE id = ?", owner_.ID));

  // Disabled, then removed: conflict.
  ZELNOR_ASSERT_OK(
      ConnectorSetEnabled(store_, RequestOf(owner_), "P", owner_.ID, conn.ID, false, 1));
  err = ErrorOf(saveAny(owner_));
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << ErrText(err);
  err = ErrorOf(ConnectorAttach(store_, RequestOf(owner_), &attempt, "label"));
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << ErrText(err);
  ZELNOR_ASSERT_OK(ConnectorDelete(store_, RequestOf(owner_), "P", owner_.ID, conn.ID));
  // After the removal the answer is a conflict, not a missing record: the attempt row is still
  // there, but its result id no longer leads to a live connection.
  err = ErrorOf(ConnectorGetAttempt(store_, RequestOf(owner_), "P", owner_.ID, "w"));
  EXPECT_TRUE(err.Is(ErrConnectorConflict)) << ErrText(err);
  // Neither the refused calls nor the removal of the connection altered the completed row.
  EXPECT_EQ(StoredAttempt("w"), done);
}

// The one attempt begun here belongs to the member, lies in the namespace connector and has no
// frozen intent; each case departs from that in one respect.
TEST_F(ConnectorAttemptTest, GetRefusals) {
  const Context c = RequestOf(member_);
  ZELNOR_ASSERT_OK(ConnectorBeginAttempt(store_, c, Proposal(member_, "g")));
  struct Case {
    const char* name;
    // Held as a function so that the call runs inside the loop, under the trace of its own case.
    std::function<Error()> call;
    Error want;
  };
  // No attempt exists under the other user's id, yet that case wants forbidden and not a missing
  // record: the caller is checked against the requested user before absence is reported.
  const std::vector<Case> cases = {
      {"unknown key",
       [&] { return ErrorOf(ConnectorGetAttempt(store_, c, "P", member_.ID, "nope")); },
       ErrConnectorNotFound},
      {"other namespace",
       [&] {
         return ErrorOf(ConnectorGetAttemptInNamespace(store_, c, "P", member_.ID, "g", "ads"));
       },
       ErrConnectorNotFound},
      {"another user's request",
       [&] { return ErrorOf(ConnectorGetAttempt(store_, c, "P", other_.ID, "g")); },
       ErrConnectorForbidden},
      {"an intent in the context, none frozen",
       [&] {
         return ErrorOf(ConnectorGetAttempt(store_, Request(member_).Intent("n", "", {}).Build(),
                                            "P", member_.ID, "g"));
       },
       ErrConnectorConflict},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Error err = cs.call();
    EXPECT_TRUE(err.Is(cs.want)) << ErrText(err);
  }
}

// Sixteen begins race for one request key over two sessions; exactly one row may result.
TEST_F(ConnectorAttemptTest, ConcurrentBeginsOfOneKey) {
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  // Every fourth begin describes the attempt otherwise. Whichever begin inserts first fixes the
  // description: the begins that match it get the one attempt, the others a conflict.
  std::vector<std::string> plugins(16);
  // Each entry starts as a failure, so a begin that never ran cannot pass for a success.
  std::vector<Result<TobConnectorAttemptPO>> results(16, Fail(Error::New("not run")));
  RunAtOnce(16, [&](int i) {
    TobConnectorAttemptPO p = Proposal(member_, "same");
    // True for 3, 7, 11 and 15, so four of the sixteen differ. All four are odd and therefore run
    // on the second session, opposite the even ones on the first.
    if (i % 4 == 3) p.PluginID = "plugin-other";
    // Each thread writes only its own element, so the vectors need no lock.
    plugins[i] = p.PluginID;
    Database store(i % 2 == 0 ? db_ : *other, false);
    results[i] = ConnectorBeginAttempt(store, RequestOf(member_), p);
  });
  ASSERT_EQ(Count("tob_connector_attempts"), 1);
  const TobConnectorAttemptPO stored = StoredAttempt("same");
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // The winner is not known beforehand, so the stored row decides what to expect: 12 successes
    // and 4 conflicts if a common description came first, the reverse if plugin-other did.
    if (plugins[i] == stored.PluginID) {
      ZELNOR_ASSERT_OK(results[i]);
      EXPECT_EQ(results[i]->ID, stored.ID);
    } else {
      EXPECT_TRUE(ErrorOf(results[i]).Is(ErrConnectorConflict)) << ErrText(ErrorOf(results[i]));
    }
  }
}

TEST_F(ConnectorAttemptTest, BeginAndSaveOfOneAttemptNeverDeadlock) {
  // A workspace re-authorisation: begin (replaying) and a save both lock the attempt and the slot.
  TobConnectorConnectionPO slot = Connection("s1", "P", "P", owner_);
  slot.ProviderKey = "prov";
  slot.OwnerUserID = owner_.ID;
  Insert(slot);
  const TobConnectorAttemptPO proposal = Proposal(owner_, "dl", "workspace");
  Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, RequestOf(owner_), proposal);
  ZELNOR_ASSERT_OK(a);
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  const Database otherStore(*other, false);
  std::vector<std::string> failures;
  std::mutex mu;
  // One race may miss the critical overlap, so it is repeated. The same expected attempt serves
  // all rounds, because a save of pending keeps the attempt open and leaves the slot's version
  // alone.
  for (int round = 0; round < 200; ++round) {
    RunAtOnce(2, [&](int i) {
      Error err = i == 0 ? ErrorOf(ConnectorBeginAttempt(store_, RequestOf(owner_), proposal))
                         : ErrorOf(ConnectorSaveAttemptState(otherStore, RequestOf(owner_), &*a,
                                                             "pending", "", "", "u"));
      // Either call may report the deadlock, since the database picks which transaction to give
      // up; the mutex guards the list they both append to.
      if (!err.IsNil()) {
        std::lock_guard lock(mu);
        failures.push_back(err.Text());
      }
    });
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

TEST_F(ConnectorAttemptTest, BeginHoldingTheAttemptMakesASaveWait) {
  // A replaying begin paused after it locked the attempt row, before the slot: a save of the same
  // attempt waits on the attempt row (it has taken nothing the begin needs), then both succeed.
  TobConnectorConnectionPO slot = Connection("s1", "P", "P", owner_);
  slot.ProviderKey = "prov";
  slot.OwnerUserID = owner_.ID;
  Insert(slot);
  const TobConnectorAttemptPO proposal = Proposal(owner_, "hold", "workspace");
  Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, RequestOf(owner_), proposal);
  ZELNOR_ASSERT_OK(a);
  // Matches the first statement that names the connections table and locks it, which is the
  // begin's lock on the slot.
  testsupport::StatementPause pause(
      testsupport::NthContaining({"tob_connector_connections", "FOR UPDATE"}, 1));
  orm::Options options;
  // The observer belongs to this session alone. The save below goes through the fixture's store
  // and is not paused, so it can wait only on a row lock.
  options.observer = pause.Observer();
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Database pausedStore(*paused, false);
  ZELNOR_ASSERT_OK(pausedStore.EnableAccountDeletionGuards(ctx_));
  Error beginErr, saveErr;
  std::thread begin(
      [&] { beginErr = ErrorOf(ConnectorBeginAttempt(pausedStore, RequestOf(owner_), proposal)); });
  // The save may start only once the begin holds the attempt row; started sooner, it could take
  // the row first and the order under test would not arise.
  ASSERT_TRUE(pause.WaitReached());
  std::thread save([&] {
    saveErr = ErrorOf(ConnectorSaveAttemptState(store_, RequestOf(owner_), &*a, "x", "", "", "u"));
  });
  // This is the real proof of the wait. Both calls would also succeed if they simply ran one after
  // the other.
  EXPECT_TRUE(SomeoneWaits());
  // Must come before the joins: the begin stays paused until then, and the save waits for the
  // begin.
  pause.Release();
  begin.join();
  save.join();
  // The errors are read only after both joins, so no thread is still writing them.
  EXPECT_TRUE(beginErr.IsNil()) << ErrText(beginErr);
  EXPECT_TRUE(saveErr.IsNil()) << ErrText(saveErr);
  // The save went second, and the replaying begin did not put the state back to pending.
  EXPECT_EQ(StoredAttempt("hold").State, "x");
}

// Blank keys and contexts that have already ended must be refused without any traffic to the
// database.
TEST_F(ConnectorAttemptTest, BlankIDsAndEndedContextsSendNothing) {
  const Context c = RequestOf(member_);
  Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, "b"));
  ZELNOR_ASSERT_OK(a);
  for (const char* id : {"", "  "}) {
    SCOPED_TRACE(std::string("[") + id + "]");
    TobConnectorAttemptPO blank = *a;
    blank.RequestID = id;
    TobConnectorAttemptPO blankWorkspace = *a;
    blankWorkspace.WorkspaceID = id;
    statements_.Clear();
    Error err = ErrorOf(ConnectorGetAttempt(store_, c, "P", member_.ID, id));
    EXPECT_TRUE(err.Is(ErrConnectorNotFound)) << ErrText(err);
    // The connector error also matches the ORM's own missing-record error, so callers that test
    // for either one recognise it.
    EXPECT_TRUE(err.Is(orm::ErrRecordNotFound));
    // For a get, a blank workspace id is invalid input, unlike a blank request id, which merely
    // finds nothing.
    EXPECT_TRUE(
        ErrorOf(ConnectorGetAttempt(store_, c, id, member_.ID, "b")).Is(ErrConnectorInvalid));
    // The same two blank copies go through all four calls that take an expected attempt, and there
    // either blank id counts as invalid.
    for (const TobConnectorAttemptPO* e : {&blank, &blankWorkspace}) {
      EXPECT_TRUE(ErrorOf(ConnectorSaveAttemptState(store_, c, e, "x", "", "", ""))
                      .Is(ErrConnectorInvalid));
      EXPECT_TRUE(ErrorOf(ConnectorClaimAttach(store_, c, e, "F", "", {})).Is(ErrConnectorInvalid));
      EXPECT_TRUE(ErrorOf(ConnectorFreezeAttemptMetadata(store_, c, e, "n", "", {}))
                      .Is(ErrConnectorInvalid));
      EXPECT_TRUE(ErrorOf(ConnectorAttach(store_, c, e, "l")).Is(ErrConnectorInvalid));
    }
    TobConnectorAttemptPO p = Proposal(member_, id);
    EXPECT_TRUE(ErrorOf(ConnectorBeginAttempt(store_, c, p)).Is(ErrConnectorInvalid));
    // One count at the end covers all calls since the counter was cleared at the top of the round.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  const TobConnectorAttemptPO expected = *a;
  // The arguments here are otherwise valid, and the request is rebuilt on the given context for
  // each call, so only the ended context can be what stops them.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ConnectorBeginAttempt",
           [&](const Context& d) {
             return ErrorOf(ConnectorBeginAttempt(store_, RequestOf(member_, d), expected));
           }},
          {"ConnectorGetAttempt",
           [&](const Context& d) {
             return ErrorOf(
                 ConnectorGetAttempt(store_, RequestOf(member_, d), "P", member_.ID, "b"));
           }},
          {"ConnectorSaveAttemptState",
           [&](const Context& d) {
             return ErrorOf(ConnectorSaveAttemptState(store_, RequestOf(member_, d), &expected, "x",
                                                      "", "", ""));
           }},
          {"ConnectorClaimAttach",
           [&](const Context& d) {
             return ErrorOf(
                 ConnectorClaimAttach(store_, RequestOf(member_, d), &expected, "F", "", {}));
           }},
          {"ConnectorFreezeAttemptMetadata",
           [&](const Context& d) {
             return ErrorOf(ConnectorFreezeAttemptMetadata(store_, RequestOf(member_, d), &expected,
                                                           "n", "", {}));
           }},
          {"ConnectorAttach",
           [&](const Context& d) {
             return ErrorOf(ConnectorAttach(store_, RequestOf(member_, d), &expected, "l"));
           }},
      });
  EXPECT_EQ(StoredAttempt("b"), expected);
}

// An administrative request may read a user's attempt but may neither change it nor begin one in
// the user's name.
TEST_F(ConnectorAttemptTest, AdministrativeReadersGetButNeverChange) {
  const Context c = RequestOf(member_);
  Result<TobConnectorAttemptPO> a = ConnectorBeginAttempt(store_, c, Proposal(member_, "adm"));
  ZELNOR_ASSERT_OK(a);
  testsupport::ConnectorRequest r;
  // The request names the same user and workspace as the attempt, so the refusals below come from
  // the kind of request and not from ownership.
  r.Scope(member_.ID, "P").Marker(member_.ID);
  const Context admin = r.Build();
  ZELNOR_EXPECT_OK(ConnectorGetAttempt(store_, admin, "P", member_.ID, "adm"));
  EXPECT_TRUE(ErrorOf(ConnectorSaveAttemptState(store_, admin, &*a, "x", "", "", ""))
                  .Is(ErrConnectorForbidden));
  // Uses a new key, so the refusal concerns beginning as such and does not depend on an attempt
  // already stored.
  EXPECT_TRUE(ErrorOf(ConnectorBeginAttempt(store_, admin, Proposal(member_, "adm2")))
                  .Is(ErrConnectorForbidden));
}

}  // namespace
}  // namespace zelnor::database
