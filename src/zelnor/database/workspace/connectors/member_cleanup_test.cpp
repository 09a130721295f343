/*
 * Runs the clean-up against a seeded store, on the unified connector tables and then on the legacy
 * ones. A typical test seeds rows around one leaving user, captures a snapshot, sometimes changes
 * a row or passes the snapshot through JSON, applies it and reads the rows back. The statement
 * recorder shared by the fixtures shows how many statements were sent or wrote, so it has to be
 * cleared right before the call under test. The legacy fixture derives from the unified one and
 * swaps the tables after the common seeding. Races and faults are made repeatable by pausing or
 * failing a chosen statement.
 */
#include "zelnor/database/workspace/connectors/member_cleanup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorErrText;
using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;
using testsupport::RunAtOnce;
using testsupport::StatementPause;

// The store's tables with the member U (leaver_) and the other users owner_ and other_ of
// workspace P (legacy id L); the clock has a fraction of a second.
class MemberCleanupTest : public ConnectorStoreTest {
 protected:
  // A skip or fatal failure in the base set-up returns from that function only, so it is asked for
  // here before the database is used. The recorder is cleared last so that the seeding does not
  // count in a test.
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fraction is 123456000 ns, which is 123456 whole microseconds. PostgreSQL keeps
    // timestamps to the microsecond, so the value read back equals the one written, and the JSON
    // test can expect .123456 exactly.
    clock_.Set(Time::Date(2025, 6, 7, 8, 9, 10, 123456000, 0));
    leaver_ = SeedUser();
    owner_ = SeedUser();
    other_ = SeedUser();
    SeedWorkspace("L", "P");
    statements_.Clear();
  }

  // A live workspace connection of P stored under workspace, held, owned and authorised by holder.
  TobConnectorConnectionPO Shared(const std::string& id, const UserPO& holder,
                                  const std::string& workspace = "P") {
    // The storage id and the public id are separate arguments here: Shared("c5", leaver_, "L")
    // stores the row under L while its public workspace stays P. Such a row is what the aliases of
    // a capture are for.
    TobConnectorConnectionPO c = Connection(id, workspace, "P", holder);
    c.UpdatedAt = clock_.Now();
    c.CreatedAt = clock_.Now();
    return c;
  }
  // An open workspace attempt of P in namespace "ads" started by user.
  TobConnectorAttemptPO Attempt(const std::string& id, const UserPO& user,
                                const std::string& state = "pending") {
    TobConnectorAttemptPO a;
    a.ID = id;
    a.WorkspaceID = "P";
    a.UserID = user.ID;
    a.ScopeType = "workspace";
    a.Namespace = "ads";
    a.RequestID = "req-" + id;
    a.ProviderKey = "prov-" + id;
    a.PluginID = "plugin";
    a.Source = "market";
    a.ProviderPluginID = "pp";
    a.GlobalUID = user.GlobalUID;
    a.OstrandeWorkspaceID = "P";
    a.Kind = "start";
    a.State = state;
    // The word secret in this field and in the redirect URL is a marker. The JSON test searches
    // the snapshot text for it to show that neither field is carried along.
    a.SetupReference = "setup-secret-" + id;
    a.RedirectURL = "https://p/redirect-secret-" + id;
    a.CreatedAt = clock_.Now();
    a.UpdatedAt = clock_.Now();
    return a;
  }
  // Takes the row by value, so Create gets a pointer to a copy and the caller's row stays as the
  // test built it.
  void Put(TobConnectorAttemptPO a) {
    Status st = db_.Create(ctx_, &a);
    ZELNOR_ASSERT_OK(st);
  }
  // Builds the frozen metadata of an attempt that shares with the given users. The comma goes
  // before each id but the first: {4, 7} gives [4,7], and an empty list gives [].
  std::string Intent(std::vector<int64_t> members) {
    std::string ids;
    for (int64_t id : members) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    return "{\"display_name\":\"\",\"grant_mode\":\"specific_members\",\"member_user_ids\":[" +
           ids + "]}";
  }
  // Reads one row back by id. The check is non-fatal because a fatal gtest assertion cannot be
  // used in a function that returns a value; after a failure the caller compares against a row
  // that may hold just the defaults.
  TobConnectorConnectionPO ConnectionRow(const std::string& id) {
    TobConnectorConnectionPO c;
    Status st = db_.Model<TobConnectorConnectionPO>().Where("id = ?", id).Take(ctx_, &c);
    ZELNOR_EXPECT_OK(st) << id << ": " << ConnectorErrText(ErrorOf(st));
    return c;
  }
  TobConnectorAttemptPO AttemptRow(const std::string& id) {
    TobConnectorAttemptPO a;
    Status st = db_.Model<TobConnectorAttemptPO>().Where("id = ?", id).Take(ctx_, &a);
    ZELNOR_EXPECT_OK(st) << id << ": " << ConnectorErrText(ErrorOf(st));
    return a;
  }
  // Captures the departure of leaver_ from P, with any further storage ids as aliases. The vector
  // is a parameter, so it outlives the span that the call takes of it.
  Result<AdsMemberCleanup> Capture(std::vector<std::string> aliases = {}) {
    return AdsCaptureMemberCleanup(store_, ctx_, "P", leaver_.GlobalUID, aliases);
  }
  // The statements since the last Clear that write.
  size_t Writes() {
    // Goes by the first word of the SQL text, so a SELECT ... FOR UPDATE, which locks but does not
    // change a row, is not counted.
    size_t n = 0;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.starts_with("UPDATE") || sql.starts_with("INSERT") || sql.starts_with("DELETE")) ++n;
    }
    return n;
  }
  // Raw SQL lets a test put a row into a state directly, such as version 5 on a captured
  // connection, without going through the store's own operations.
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // leaver_ is the member being removed in these tests. owner_ mostly holds the rows that must
  // survive or merely lose a list entry, and other_ is a third user for mismatched identities and
  // longer lists.
  UserPO leaver_, owner_, other_;
};

// An absent list gives an empty result, so a test need not tell absent from empty here. The order
// is kept, which matters because apply locks the rows in snapshot order.
std::vector<std::string> RevisionIDs(
    const std::optional<std::vector<AdsMemberConnectionRevision>>& r) {
  std::vector<std::string> ids;
  for (const auto& x : r.value_or(std::vector<AdsMemberConnectionRevision>{})) ids.push_back(x.ID);
  return ids;
}
std::vector<std::string> RevisionIDs(
    const std::optional<std::vector<AdsMemberAttemptRevision>>& r) {
  std::vector<std::string> ids;
  for (const auto& x : r.value_or(std::vector<AdsMemberAttemptRevision>{})) ids.push_back(x.ID);
  return ids;
}

// ---- unified tables

TEST_F(MemberCleanupTest, CaptureJsonApplyAndApplyAgain) {
  // Created before the capture, so the zero count checked at the end covers the capture, the first
  // apply and the repeated one.
  testsupport::ConnectorCapturedLog log;
  const std::string U = std::to_string(leaver_.ID);
  // The owner's connection was authorised by the leaver. The user id and the global uid are
  // changed together, because a row on which the two point to different people is refused as an
  // identity error.
  TobConnectorConnectionPO byLeaver = Shared("c1", owner_);
  byLeaver.AuthorizedByUserID = leaver_.ID;
  byLeaver.GlobalUID = leaver_.GlobalUID;
  Insert(byLeaver);
  // The leaver's id stands in the middle of the list, so removing it has to close the gap: [3,U,9]
  // must become [3,9].
  TobConnectorConnectionPO listing = Shared("c2", owner_);
  listing.GrantMode = "specific_members";
  listing.MemberUserIDs = "[3," + U + ",9]";
  Insert(listing);
  Insert(Shared("c3", owner_));                         // whole workspace, not the leaver's
  Insert(Connection("c4", "P", "P", leaver_, "user"));  // personal: never touched
  Insert(Shared("c5", leaver_, "L"));                   // the leaver's, under the legacy id
  Put(Attempt("a1", leaver_));                          // started by the leaver
  TobConnectorAttemptPO shares = Attempt("a2", owner_, "active");
  shares.MetadataIntent = Intent({leaver_.ID});
  Put(shares);                 // another user's, sharing with the leaver
  Put(Attempt("a3", owner_));  // another user's, not involving the leaver
  // A result id together with the attached state marks an attempt that has finished. It must stay
  // out of the snapshot although the leaver started it.
  TobConnectorAttemptPO done = Attempt("a4", leaver_, "attached");
  done.ResultID = "c9";
  Put(done);                              // completed
  Put(Attempt("a5", leaver_, "failed"));  // failed
  Put(Attempt("a6", leaver_, "starting"));

  statements_.Clear();
  // The alias is needed for c5, which is stored under L. The capture must find it beside the rows
  // under P and still send no write.
  Result<AdsMemberCleanup> snap = Capture({"L"});
  ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(snap->WorkspaceID, "P");
  EXPECT_EQ(snap->StorageWorkspaceIDs, (std::vector<std::string>{"P", "L"}));
  EXPECT_EQ(snap->UserID, leaver_.ID);
  EXPECT_EQ(snap->GlobalUID, leaver_.GlobalUID);
  ASSERT_TRUE(snap->Canonical.has_value());
  // Of the five connections, c3 does not involve the leaver and c4 is personal, which leaves c1,
  // c2 and c5.
  EXPECT_EQ(RevisionIDs(snap->Canonical->Connections),
            (std::vector<std::string>{"c1", "c2", "c5"}));
  EXPECT_EQ(RevisionIDs(snap->Canonical->Attempts), (std::vector<std::string>{"a1", "a2", "a6"}));
  // With the unified tables present the revisions go under Canonical, and the two legacy lists
  // stay absent.
  EXPECT_FALSE(snap->Connections.has_value());
  EXPECT_FALSE(snap->Attempts.has_value());

  // The JSON text: ids, versions and times only; empty legacy lists as null.
  Result<std::string> text = json::Marshal(*snap);
  ZELNOR_ASSERT_OK(text);
  // Position 1 is right behind the opening brace, so canonical must be the first key and its
  // connections must start with c1 at version 1.
  EXPECT_EQ(text->find("\"canonical\":{\"connections\":[{\"id\":\"c1\",\"version\":1}"), 1u)
      << *text;
  EXPECT_NE(text->find("{\"id\":\"a1\",\"updated_at\":\"2025-06-07T08:09:10.123456Z\"}"),
            std::string::npos)
      << *text;
  // The expected text spans two neighbouring keys, so it fixes their order as well as the order of
  // the storage ids, with the public id first.
  EXPECT_NE(text->find("\"storage_workspace_ids\":[\"P\",\"L\"],\"user_id\":" + U),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\"connections\":null,\"attempts\":null}"), std::string::npos) << *text;
  // Fragments of the seeded values that must not appear anywhere in the text, since the host may
  // store it.
  for (const char* secret : {"secret", "https://", "authz", "setup", "fp-"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << *text;
  }
  // The apply below gets the copy read back from JSON and not the captured object, which shows
  // that the text alone carries what an apply needs.
  AdsMemberCleanup read;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &read, json::kStrict));
  EXPECT_EQ(read, *snap);

  // Moves the clock to 08:09:15.123456, so an updated_at written by the apply can be told from the
  // seeded time.
  clock_.Advance(std::chrono::seconds(5));
  const Time applied = clock_.Now();
  statements_.Clear();
  Status st = AdsApplyMemberCleanup(store_, ctx_, &read);
  ZELNOR_ASSERT_OK(st) << ConnectorErrText(ErrorOf(st));
  // One write for each captured row: the connections c1, c2 and c5 and the attempts a1, a2 and a6.
  // Locking reads are not in this number.
  EXPECT_EQ(Writes(), 6u);

  // Retiring keeps the row: it gets a removal time, is switched off and moves from version 1 to 2.
  const TobConnectorConnectionPO retired = ConnectionRow("c1");
  EXPECT_TRUE(retired.RemovedAt.has_value());
  EXPECT_FALSE(retired.Enabled);
  EXPECT_EQ(retired.Version, 2);
  EXPECT_EQ(retired.UpdatedAt, applied);
  // Losing a list entry also raises the version to 2, so an edit prepared against version 1 is
  // recognised as stale, but the connection itself stays live.
  const TobConnectorConnectionPO trimmed = ConnectionRow("c2");
  EXPECT_EQ(trimmed.MemberUserIDs, "[3,9]");
  EXPECT_EQ(trimmed.Version, 2);
  EXPECT_FALSE(trimmed.RemovedAt.has_value());
  EXPECT_EQ(ConnectionRow("c3").Version, 1);
  EXPECT_EQ(ConnectionRow("c4").Version, 1);
  EXPECT_FALSE(ConnectionRow("c4").RemovedAt.has_value());
  EXPECT_TRUE(ConnectionRow("c5").RemovedAt.has_value());
  for (const char* id : {"a1", "a2", "a6"}) {
    const TobConnectorAttemptPO a = AttemptRow(id);
    EXPECT_EQ(a.State, "failed") << id;
    // The fallback "x" makes a NULL redirect fail the check: the column must hold the empty text.
    EXPECT_EQ(a.RedirectURL.value_or("x"), "") << id;
    EXPECT_EQ(a.UpdatedAt, applied) << id;
  }
  EXPECT_EQ(AttemptRow("a3").State, "pending");
  EXPECT_EQ(AttemptRow("a4").State, "attached");

  // Again: nothing is written.
  statements_.Clear();
  // The snapshot still says version 1 while the rows are at 2, yet this is no conflict: c1 and c5
  // are already retired, c2 no longer lists the leaver and the attempts have failed, so no row
  // needs a change.
  st = AdsApplyMemberCleanup(store_, ctx_, &read);
  ZELNOR_ASSERT_OK(st) << ConnectorErrText(ErrorOf(st));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(ConnectionRow("c2").Version, 2);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(MemberCleanupTest, JsonReadsNullAndEmptyListsAlike) {
  for (const char* lists : {"null", "[]"}) {
    // The text leaves out storage_workspace_ids, so the list reads as empty, and the apply below
    // must still accept the snapshot with its workspace id alone.
    const std::string text = std::string("{\"canonical\":{\"connections\":") + lists +
                             ",\"attempts\":" + lists +
                             "},\"workspace_id\":\"P\",\"user_id\":0,\"global_uid\":\"g\","
                             "\"connections\":" +
                             lists + ",\"attempts\":" + lists + "}";
    AdsMemberCleanup snap;
    ZELNOR_ASSERT_OK(json::Unmarshal(text, &snap, json::kStrict)) << text;
    ASSERT_TRUE(snap.Canonical.has_value());
    EXPECT_TRUE(
        snap.Canonical->Connections.value_or(std::vector<AdsMemberConnectionRevision>{}).empty());
    EXPECT_TRUE(snap.StorageWorkspaceIDs.empty());
    statements_.Clear();
    ZELNOR_EXPECT_OK(AdsApplyMemberCleanup(store_, ctx_, &snap)) << text;
    // User 0 with no revisions leaves nothing to do, so the apply succeeds before it asks the
    // database anything.
    EXPECT_EQ(statements_.Sent(), 0u) << text;
  }
  // storage_workspace_ids and canonical are left out when empty or absent.
  AdsMemberCleanup bare;
  bare.WorkspaceID = "P";
  bare.GlobalUID = "g";
  Result<std::string> text = json::Marshal(bare);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text,
            "{\"workspace_id\":\"P\",\"user_id\":0,\"global_uid\":\"g\","
            "\"connections\":null,\"attempts\":null}");
}

TEST_F(MemberCleanupTest, CaptureRefusals) {
  const std::string U = std::to_string(leaver_.ID);
  // One refusal: seed puts the offending row in place, and want is the sentinel the error must
  // match.
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::vector<std::string> aliases;
    Error want;
    // False for the cases where the arguments alone decide, which must be refused before the first
    // statement. The others can be found out only by reading rows.
    bool sends = true;
  };
  const std::vector<Case> cases = {
      {"blank alias", [] {}, {"L", "  "}, ErrAdsInvalid, false},
      {"empty alias", [] {}, {""}, ErrAdsInvalid, false},
      {"authorised by the member's id under another global uid",
       [&] {
         // The authorising user id is the leaver's, but the global uid belongs to other_. The
         // capture must refuse the row instead of trusting either id by itself.
         TobConnectorConnectionPO c = Shared("x1", owner_);
         c.AuthorizedByUserID = leaver_.ID;
         c.GlobalUID = other_.GlobalUID;
         Insert(c);
       },
       {},
       ErrConnectorIdentity},
      {"the member's global uid on another authoriser",
       [&] {
         // The reverse mismatch: the row keeps the owner's user id and gets the leaver's global
         // uid. Going by the user id alone would pass it over as somebody else's connection.
         TobConnectorConnectionPO c = Shared("x1", owner_);
         c.GlobalUID = leaver_.GlobalUID;
         Insert(c);
       },
       {},
       ErrConnectorIdentity},
      {"an attempt of the member's id under another global uid",
       [&] {
         // The same rule for attempts, where the pair compared is the user who started the attempt
         // and its global uid.
         TobConnectorAttemptPO a = Attempt("y1", leaver_);
         a.GlobalUID = other_.GlobalUID;
         Put(a);
       },
       {},
       ErrConnectorIdentity},
      {"a malformed member list",
       [&] {
         // The grant mode is set so that the list decides who has access. The text [1, is JSON cut
         // short, and it must be an error, not a list in which the leaver does not appear.
         TobConnectorConnectionPO c = Shared("x1", owner_);
         c.GrantMode = "specific_members";
         c.MemberUserIDs = "[1,";
         Insert(c);
       },
       {},
       ErrConnectorInvalid},
      {"a malformed frozen intent",
       [&] {
         // The owner started this attempt, so whether the leaver is involved depends on the
         // intent, and an intent that cannot be parsed must not count as a no.
         TobConnectorAttemptPO a = Attempt("y1", owner_);
         a.MetadataIntent = "{\"grant_mode\":";
         Put(a);
       },
       {},
       ErrConnectorInvalid},
      {"two users with the global uid",
       [&] { SeedUser({.GlobalUID = leaver_.GlobalUID}); },
       {},
       ErrAdsIdentity},
  };
  for (const Case& c : cases) {
    c.seed();
    // Cleared after the seeding, so that the count below holds the statements of the capture
    // alone.
    statements_.Clear();
    const Error err = ErrorOf(Capture(c.aliases));
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << ConnectorErrText(err);
    if (!c.sends) {
      EXPECT_EQ(statements_.Sent(), 0u) << c.name;
    }
    // The cases share one database, so each must leave it empty for the next. Otherwise the row of
    // an earlier case could cause the error that a later one expects.
    Exec("DELETE FROM tob_connector_connections");
    Exec("DELETE FROM tob_connector_attempts");
    // Removes the second user seeded for the duplicate case and spares leaver_ itself, whose id is
    // excluded, because later cases still capture that member.
    Exec("DELETE FROM users WHERE global_uid = '" + leaver_.GlobalUID + "' AND id <> " + U);
  }
  // Blank workspace or global uid: nothing is sent.
  for (auto [ws, g] : std::vector<std::pair<std::string, std::string>>{
           {"", "g"}, {" ", "g"}, {"P", ""}, {"P", "  "}}) {
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(AdsCaptureMemberCleanup(store_, ctx_, ws, g, {})).Is(ErrAdsInvalid));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(MemberCleanupTest, StorageIDs) {
  // aliases goes into the capture, storage is the list the snapshot must hold, and applies tells
  // whether the apply accepts that list.
  struct Case {
    std::vector<std::string> aliases;
    std::vector<std::string> storage;
    bool applies;
  };
  // With the aliases P and L the P is dropped, because it equals the workspace id, and the result
  // is P, L. With L twice both are kept, giving P, L, L: the capture succeeds and the repeat comes
  // to light when the snapshot is applied.
  for (const Case& c : std::vector<Case>{{{}, {"P"}, true},
                                         {{"P", "L"}, {"P", "L"}, true},
                                         {{"L", "L"}, {"P", "L", "L"}, false}}) {
    Result<AdsMemberCleanup> snap = Capture(c.aliases);
    ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
    EXPECT_EQ(snap->StorageWorkspaceIDs, c.storage);
    statements_.Clear();
    const Error err = ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &*snap));
    if (c.applies) {
      EXPECT_TRUE(err.IsNil()) << ConnectorErrText(err);
    } else {
      EXPECT_TRUE(err.Is(ErrAdsInvalid)) << ConnectorErrText(err);
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

TEST_F(MemberCleanupTest, ApplyArgumentChecksSendNothing) {
  // A snapshot that is well formed as it stands. Each case below spoils one thing in a copy of it,
  // so the refusal can be put down to that one edit.
  AdsMemberCleanup good;
  good.WorkspaceID = "P";
  good.GlobalUID = leaver_.GlobalUID;
  good.UserID = leaver_.ID;
  good.Connections = std::vector<AdsMemberConnectionRevision>{{"c1", 1}};
  struct Case {
    const char* name;
    std::function<void(AdsMemberCleanup&)> edit;
    Error want;
  };
  const std::vector<Case> cases = {
      {"empty workspace", [](auto& s) { s.WorkspaceID = ""; }, ErrAdsInvalid},
      {"empty global uid", [](auto& s) { s.GlobalUID = ""; }, ErrAdsInvalid},
      {"blank storage id",
       [](auto& s) {
         s.StorageWorkspaceIDs = {"P", " "};
       },
       ErrAdsInvalid},
      {"repeated storage id",
       [](auto& s) {
         s.StorageWorkspaceIDs = {"P", "L", "L"};
       },
       ErrAdsInvalid},
      {"workspace not among the storage ids", [](auto& s) { s.StorageWorkspaceIDs = {"L"}; },
       ErrAdsInvalid},
      {"negative user", [](auto& s) { s.UserID = -1; }, ErrAdsInvalid},
      {"legacy revision without id", [](auto& s) { (*s.Connections)[0].ID = ""; }, ErrAdsInvalid},
      {"legacy revision at version 0", [](auto& s) { (*s.Connections)[0].Version = 0; },
       ErrAdsInvalid},
      {"legacy attempt without time",
       [](auto& s) {
         // A default Time stands for a revision without updated_at. An apply could not tell from
         // it whether the attempt had changed since the capture.
         s.Attempts = std::vector<AdsMemberAttemptRevision>{{"a1", Time{}}};
       },
       ErrAdsInvalid},
      {"user 0 with legacy revisions", [](auto& s) { s.UserID = 0; }, ErrAdsInvalid},
      {"user 0 with unified revisions",
       [](auto& s) {
         // The legacy list is dropped so that the unified attempt is the one revision left. The
         // refusal is then the connector sentinel, while the case before it gets the advertising
         // one.
         s.UserID = 0;
         s.Connections.reset();
         s.Canonical = ConnectorMemberCleanup{};
         s.Canonical->Attempts = std::vector<AdsMemberAttemptRevision>{{"a1", Time::Now()}};
       },
       ErrConnectorInvalid},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that an edit does not carry over into the next.
    AdsMemberCleanup s = good;
    c.edit(s);
    statements_.Clear();
    const Error err = ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &s));
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << ConnectorErrText(err);
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(AdsApplyMemberCleanup(store_, ctx_, nullptr)).Is(ErrAdsInvalid));
  // A user 0 snapshot without revisions is applied without a transaction.
  AdsMemberCleanup none = good;
  // User 0 is valid by itself and is refused only together with revisions, so the legacy list has
  // to go as well.
  none.UserID = 0;
  none.Connections.reset();
  ZELNOR_EXPECT_OK(AdsApplyMemberCleanup(store_, ctx_, &none));
  none.Canonical = ConnectorMemberCleanup{};
  ZELNOR_EXPECT_OK(AdsApplyMemberCleanup(store_, ctx_, &none));
  EXPECT_EQ(statements_.Sent(), 0u);

  // Malformed unified revisions are refused inside the apply's transaction.
  AdsMemberCleanup bad = good;
  bad.Connections.reset();
  bad.Canonical = ConnectorMemberCleanup{};
  // Version 0 is not a valid revision here either, but unlike in the legacy list above it is a
  // connector error.
  bad.Canonical->Connections = std::vector<AdsMemberConnectionRevision>{{"c1", 0}};
  EXPECT_TRUE(ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &bad)).Is(ErrConnectorInvalid));
  // The member's users row gone: the store's not-found error.
  AdsMemberCleanup gone = good;
  gone.Connections.reset();
  gone.Canonical = ConnectorMemberCleanup{};
  // An id well above those seeded, so there is no users row to lock. The empty unified snapshot
  // does not end the apply early: with a non-zero user the row is still looked up.
  gone.UserID = leaver_.ID + 1000;
  EXPECT_TRUE(ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &gone)).Is(orm::ErrRecordNotFound));
  // Now a users row is found, but its global uid is not the one in the snapshot, so the error
  // changes from not found to an identity failure.
  gone.UserID = other_.ID;  // another global uid
  EXPECT_TRUE(ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &gone)).Is(ErrConnectorIdentity));
}

TEST_F(MemberCleanupTest, CancelledContextSendsNothing) {
  // Cancelled before the first call, so each operation must notice it before it sends its first
  // statement.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  AdsMemberCleanup snap;
  snap.WorkspaceID = "P";
  snap.GlobalUID = leaver_.GlobalUID;
  // A real user id is needed here. With user 0 and no revisions the apply has nothing to do, and
  // it might succeed without showing how it treats the context.
  snap.UserID = leaver_.ID;
  statements_.Clear();
  EXPECT_FALSE(AdsCaptureMemberCleanup(store_, cancelled, "P", leaver_.GlobalUID, {}).has_value());
  EXPECT_FALSE(AdsApplyMemberCleanup(store_, cancelled, &snap).ok());
  // The same check on a snapshot with a unified part, after the one without.
  snap.Canonical = ConnectorMemberCleanup{};
  EXPECT_FALSE(AdsApplyMemberCleanup(store_, cancelled, &snap).ok());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(MemberCleanupTest, NoUsersRowForTheGlobalUID) {
  // A user 0 snapshot captures nothing; a row carrying the global uid is an identity failure.
  Result<AdsMemberCleanup> snap = AdsCaptureMemberCleanup(store_, ctx_, "P", "g-unknown", {});
  ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
  EXPECT_EQ(snap->UserID, 0);
  ASSERT_TRUE(snap->Canonical.has_value());
  // Nothing found is stored as an absent list and not as an empty one, which JSON then writes as
  // null.
  EXPECT_FALSE(snap->Canonical->Connections.has_value());
  Result<std::string> text = json::Marshal(*snap);
  ZELNOR_ASSERT_OK(text);
  EXPECT_NE(text->find("\"user_id\":0"), std::string::npos);
  // The result of such a capture can be passed on as it is: the apply accepts user 0 because there
  // are no revisions.
  ZELNOR_EXPECT_OK(AdsApplyMemberCleanup(store_, ctx_, &*snap));

  // Without a users row there is no user id to compare, but the row still carries the global uid.
  // Reporting success would leave a connection behind that belongs to the departed member.
  TobConnectorConnectionPO c = Shared("x1", owner_);
  c.GlobalUID = "g-unknown";
  Insert(c);
  EXPECT_TRUE(ErrorOf(AdsCaptureMemberCleanup(store_, ctx_, "P", "g-unknown", {}))
                  .Is(ErrConnectorIdentity));
}

TEST_F(MemberCleanupTest, Bounds) {
  // Inserts n live connections in one statement, with ids made of the prefix and a number, such as
  // a1 to a256. They belong to owner_ and do not involve the leaver, so the test shows that the
  // limit counts the rows read and not those that would change.
  auto connections = [&](const std::string& workspace, int n, const std::string& prefix) {
    Exec(
        "INSERT INTO tob_connector_connections (id, workspace_id, user_id, scope_type, "
        "ostrande_workspace_id, provider_key, plugin_id, source, provider_plugin_id, "
        "authorization_id, global_uid, status, version, member_user_ids) SELECT '" +
        prefix + "' || i, '" + workspace + "', " + std::to_string(owner_.ID) +
        ", 'workspace', 'P', '" + prefix + "' || i, 'p', 's', 'pp', 'a', '" + owner_.GlobalUID +
        "', 'active', 1, '[]' FROM generate_series(1, " + std::to_string(n) + ") i");
  };
  // 256 rows under one storage id are exactly the limit and pass. One more makes 257, and the
  // capture must refuse instead of returning part of the rows.
  connections("P", 256, "a");
  ZELNOR_EXPECT_OK(Capture());
  connections("P", 1, "b");
  EXPECT_TRUE(ErrorOf(Capture()).Is(ErrConnectorConflict));
  // Two storage ids: 512 in all.
  connections("L", 255, "c");
  ZELNOR_EXPECT_OK(Capture({"L"}));
  connections("L", 1, "d");
  EXPECT_TRUE(ErrorOf(Capture({"L"})).Is(ErrConnectorConflict));
  Exec("DELETE FROM tob_connector_connections");

  // The attempts have one limit for the workspace, whatever the number of storage ids: 4096 pass
  // and 4097 are refused. These too are the owner's and would not be changed.
  auto attempts = [&](int n, const std::string& prefix) {
    Exec(
        "INSERT INTO tob_connector_attempts (id, workspace_id, user_id, scope_type, namespace, "
        "request_id, provider_key, plugin_id, source, provider_plugin_id, global_uid, "
        "ostrande_workspace_id, kind, state, target_version, updated_at) SELECT '" +
        prefix + "' || i, 'P', " + std::to_string(owner_.ID) + ", 'workspace', 'ads', '" + prefix +
        "' || i, 'p', 'p', 's', 'pp', '" + owner_.GlobalUID +
        "', 'P', 'start', 'pending', 0, now() FROM generate_series(1, " + std::to_string(n) +
        ") i");
  };
  attempts(4096, "a");
  ZELNOR_EXPECT_OK(Capture());
  attempts(1, "b");
  EXPECT_TRUE(ErrorOf(Capture()).Is(ErrConnectorConflict));
}

TEST_F(MemberCleanupTest, ChangedSinceCaptureRollsEverythingBack) {
  const std::string U = std::to_string(leaver_.ID);
  struct Case {
    const char* name;
    std::string change;  // SQL run between capture and apply
  };
  // The changed row is not the first one the apply reaches. For c2 at version 5, both attempts and
  // c1 have been written by then; for a2, a1 has. The second case leaves updated_at alone, so the
  // new result id by itself must count as a change.
  for (const Case& c : std::vector<Case>{
           {"another version", "UPDATE tob_connector_connections SET version = 5 WHERE id = 'c2'"},
           {"a completed attempt",
            "UPDATE tob_connector_attempts SET result_id = 'c7' WHERE id = 'a2'"},
           {"touched again",
            "UPDATE tob_connector_attempts SET updated_at = now() WHERE id = 'a2'"},
       }) {
    Exec("DELETE FROM tob_connector_connections");
    Exec("DELETE FROM tob_connector_attempts");
    Insert(Shared("c1", leaver_));
    TobConnectorConnectionPO listing = Shared("c2", owner_);
    listing.GrantMode = "specific_members";
    listing.MemberUserIDs = "[" + U + "]";
    Insert(listing);
    Put(Attempt("a1", leaver_));
    Put(Attempt("a2", leaver_));
    Result<AdsMemberCleanup> snap = Capture();
    ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
    Exec(c.change);
    // Read after the outside change, so the comparison below expects that change to survive and
    // just the work of the apply to be undone.
    const TobConnectorAttemptPO a2 = AttemptRow("a2");
    const TobConnectorConnectionPO c2 = ConnectionRow("c2");
    EXPECT_TRUE(ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &*snap)).Is(ErrConnectorConflict))
        << c.name;
    // a1 comes first in the snapshot and was already set to failed inside the transaction, so
    // pending shows that the rollback took that write back.
    EXPECT_EQ(AttemptRow("a1").State, "pending") << c.name;
    EXPECT_EQ(AttemptRow("a2"), a2) << c.name;
    EXPECT_FALSE(ConnectionRow("c1").RemovedAt.has_value()) << c.name;
    EXPECT_EQ(ConnectionRow("c2"), c2) << c.name;
  }
}

TEST_F(MemberCleanupTest, FailureAtTheThirdConnectionLeavesEverything) {
  // Four connections put the fault in the middle of the list: two are already written, the third
  // is being read and the fourth has not been reached.
  for (const char* id : {"c1", "c2", "c3", "c4"}) Insert(Shared(id, leaver_));
  Put(Attempt("a1", leaver_));
  Result<AdsMemberCleanup> snap = Capture();
  ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
  // BEGIN, the users row, the attempt's read and update, two reads and updates of connections:
  // the ninth statement reads the third connection.
  statements_.Clear();
  statements_.FailAt(9, Errorf("injected"));
  // The text must be the injected one exactly: a database error reaches the caller as it is and is
  // not turned into a conflict.
  EXPECT_EQ(ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &*snap)).Text(), "injected");
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  // Confirms that the ninth statement really was the locking read of a connection. If the apply
  // gains or loses a statement, this check points to the count above.
  bool refusedRead = false;
  for (const auto& s : sent) {
    if (s.refused) {
      refusedRead = s.sql.find("tob_connector_connections") != std::string::npos &&
                    s.sql.find("FOR UPDATE") != std::string::npos;
    }
  }
  EXPECT_TRUE(refusedRead) << ::testing::PrintToString(statements_.Sql());
  EXPECT_EQ(AttemptRow("a1").State, "pending");
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    EXPECT_EQ(ConnectionRow(id).Version, 1) << id;
    EXPECT_FALSE(ConnectionRow(id).RemovedAt.has_value()) << id;
  }
}

TEST_F(MemberCleanupTest, ApplyRacingADisplayNameChange) {
  // Two connections list the member; the owner renames one while the apply runs, in both orders.
  const std::string U = std::to_string(leaver_.ID);
  Context ownerCtx = ConnectorRequest()
                         .Scope(owner_.ID, "P")
                         .Admit(owner_, "P", "owner")
                         .Admit(leaver_, "P", "member")
                         .Admit(other_, "P", "member")
                         .Build();
  for (bool applyFirst : {true, false}) {
    Exec("DELETE FROM tob_connector_connections");
    for (const char* id : {"c1", "c2"}) {
      TobConnectorConnectionPO c = Shared(id, owner_);
      c.GrantMode = "specific_members";
      // Both users are listed, so the apply has to leave other_ in place, and the result can be
      // told from that of the rename, which writes both ids again.
      c.MemberUserIDs = "[" + std::to_string(other_.ID) + "," + U + "]";
      Insert(c);
    }
    Result<AdsMemberCleanup> snap = Capture();
    ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
    // The n-th UPDATE statement of a connection (not a read FOR UPDATE).
    auto nthUpdate = [](int n) {
      // The counter lives in the closure, hence mutable. It is raised only after both text checks
      // match, so with n = 2 the first connection update passes and the second one is held.
      return [n, seen = 0](std::string_view sql) mutable {
        return sql.starts_with("UPDATE") &&
               sql.find("tob_connector_connections") != std::string_view::npos && ++seen == n;
      };
    };
    // The apply holds both connections before its second write; the rename holds c2 before its
    // write.
    StatementPause pause(applyFirst ? nthUpdate(2) : nthUpdate(1));
    // The pause observes a session of its own, so it holds back whichever operation runs on that
    // session. The rival uses store_ and runs on until it meets a row lock.
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    Database pausedDB(*paused, false);
    auto rename = [&](const Database& on) {
      // The rename expects c2 at version 1, the version both operations saw at the start. That is
      // what makes it fail once the apply has moved the row to 2.
      return ErrorOf(ConnectorUpdateMetadata(
          on, ownerCtx, "P", owner_.ID, "c2", 1, "Renamed", "specific_members",
          {std::min(other_.ID, leaver_.ID), std::max(other_.ID, leaver_.ID)}));
    };
    Error first, second;
    std::thread t([&] {
      first =
          applyFirst ? ErrorOf(AdsApplyMemberCleanup(pausedDB, ctx_, &*snap)) : rename(pausedDB);
    });
    // The rival may start only when the first operation is held with its locks taken. Without this
    // wait the order of the two would be left to the scheduler.
    ASSERT_TRUE(pause.WaitReached());
    std::thread u([&] {
      second = applyFirst ? rename(store_) : ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &*snap));
    });
    // Shows that the rival is really blocked by the locks before the pause ends. Otherwise the
    // test could pass with the two running one after the other.
    EXPECT_TRUE(SomeoneWaits());
    pause.Release();
    t.join();
    u.join();
    // The apply wins: it commits c2 at version 2 without the leaver, and the rename, which waited
    // for version 1, must not put the leaver back.
    if (applyFirst) {
      EXPECT_TRUE(first.IsNil()) << ConnectorErrText(first);
      EXPECT_TRUE(second.Is(ErrConnectorConflict)) << ConnectorErrText(second);
      EXPECT_EQ(ConnectionRow("c2").MemberUserIDs, "[" + std::to_string(other_.ID) + "]");
    } else {
      // The rename wins: the apply has already written c1 when it waits for c2, then finds version
      // 2 where the snapshot says 1 and gives up c1 as well.
      EXPECT_TRUE(first.IsNil()) << ConnectorErrText(first);
      EXPECT_TRUE(second.Is(ErrConnectorConflict)) << ConnectorErrText(second);
      EXPECT_EQ(ConnectionRow("c2").DisplayName, "Renamed");
      EXPECT_EQ(ConnectionRow("c1").Version, 1);  // the apply rolled back whole
    }
  }
}

TEST_F(MemberCleanupTest, TwoAppliesOfOneSnapshot) {
  for (const char* id : {"c1", "c2", "c3"}) Insert(Shared(id, leaver_));
  Put(Attempt("a1", leaver_));
  Result<AdsMemberCleanup> snap = Capture();
  ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
  // Each thread writes its own slot of a vector whose size is fixed beforehand, so the results
  // need no lock.
  std::vector<Error> errs(2);
  RunAtOnce(2, [&](int i) { errs[i] = ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &*snap)); });
  for (const Error& e : errs) EXPECT_TRUE(e.IsNil()) << ConnectorErrText(e);
  // Version 2 and not 3: the apply that came second found the work done and still reported
  // success, where a plain comparison of versions would have been a conflict.
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_EQ(ConnectionRow(id).Version, 2) << id;
  EXPECT_EQ(AttemptRow("a1").State, "failed");
}

// ---- legacy tables (no unified columns)

class LegacyMemberCleanupTest : public MemberCleanupTest {
 protected:
  // The base fixture has created the unified tables, so they are dropped before the legacy ones
  // are made. The check that the unified schema is no longer found matters, because the tests
  // would otherwise run the unified path again.
  void SetUp() override {
    MemberCleanupTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("DROP TABLE tob_connector_connections, tob_connector_attempts");
    Status st = db_.AutoMigrate<WorkspaceAdsConnectionPO, WorkspaceAdsAttemptPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    ASSERT_FALSE(HasUnifiedConnectorSchema(&store_, ctx_));
    statements_.Clear();
  }
  // One user fills both the authorising id and the global uid, so the row is consistent by
  // default. A test for a mismatch overwrites one of the two.
  WorkspaceAdsConnectionPO Legacy(const std::string& id, const UserPO& authoriser,
                                  const std::string& workspace = "P") {
    WorkspaceAdsConnectionPO c;
    c.ID = id;
    c.WorkspaceID = workspace;
    c.Platform = "plat-" + id;
    c.PluginID = "plugin";
    c.Source = "market";
    c.ProviderPluginID = "pp";
    c.AuthorizationID = "authz-secret-" + id;
    c.AuthorizedByUserID = authoriser.ID;
    c.GlobalUID = authoriser.GlobalUID;
    c.OstrandeWorkspaceID = "P";
    c.GrantMode = "whole_workspace";
    c.MemberUserIDs = "[]";
    c.Enabled = true;
    c.Status = "active";
    c.Version = 1;
    c.UpdatedAt = clock_.Now();
    return c;
  }
  void PutLegacy(WorkspaceAdsConnectionPO c) {
    Status st = db_.Create(ctx_, &c);
    ZELNOR_ASSERT_OK(st);
  }
  // The legacy attempt names its starter in ActorID, where the unified row uses UserID. The two
  // must be set from the same user for the identities to agree.
  WorkspaceAdsAttemptPO LegacyAttempt(const std::string& id, const UserPO& actor,
                                      const std::string& state = "pending") {
    WorkspaceAdsAttemptPO a;
    a.ID = id;
    a.WorkspaceID = "P";
    a.ActorID = actor.ID;
    a.RequestID = "req-" + id;
    a.Platform = "plat";
    a.PluginID = "plugin";
    a.Source = "market";
    a.ProviderPluginID = "pp";
    a.GlobalUID = actor.GlobalUID;
    a.OstrandeWorkspaceID = "P";
    a.Kind = "start";
    a.State = state;
    a.RedirectURL = "https://p/redirect-secret";
    a.UpdatedAt = clock_.Now();
    return a;
  }
  void PutLegacy(WorkspaceAdsAttemptPO a) {
    Status st = db_.Create(ctx_, &a);
    ZELNOR_ASSERT_OK(st);
  }
  WorkspaceAdsConnectionPO LegacyRow(const std::string& id) {
    WorkspaceAdsConnectionPO c;
    ZELNOR_EXPECT_OK(db_.Model<WorkspaceAdsConnectionPO>().Where("id = ?", id).Take(ctx_, &c));
    return c;
  }
  WorkspaceAdsAttemptPO LegacyAttemptRow(const std::string& id) {
    WorkspaceAdsAttemptPO a;
    ZELNOR_EXPECT_OK(db_.Model<WorkspaceAdsAttemptPO>().Where("id = ?", id).Take(ctx_, &a));
    return a;
  }
};

TEST_F(LegacyMemberCleanupTest, CaptureJsonApplyAndApplyAgain) {
  const std::string U = std::to_string(leaver_.ID);
  PutLegacy(Legacy("c1", leaver_));
  WorkspaceAdsConnectionPO listing = Legacy("c2", owner_);
  listing.GrantMode = "specific_members";
  listing.MemberUserIDs = "[3," + U + ",9]";
  PutLegacy(listing);
  PutLegacy(Legacy("c3", owner_));
  PutLegacy(Legacy("c4", leaver_, "L"));
  PutLegacy(LegacyAttempt("a1", leaver_));
  PutLegacy(LegacyAttempt("a2", leaver_, "failed"));
  WorkspaceAdsAttemptPO done = LegacyAttempt("a3", leaver_, "attached");
  done.ResultID = "c1";
  PutLegacy(done);
  PutLegacy(LegacyAttempt("a4", owner_));

  Result<AdsMemberCleanup> snap = Capture({"L"});
  ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
  // The reverse of the unified case: the revisions are in the top-level lists and there is no
  // canonical part, which the JSON below then leaves out.
  EXPECT_FALSE(snap->Canonical.has_value());
  EXPECT_EQ(RevisionIDs(snap->Connections), (std::vector<std::string>{"c1", "c2", "c4"}));
  EXPECT_EQ(RevisionIDs(snap->Attempts), std::vector<std::string>{"a1"});
  Result<std::string> text = json::Marshal(*snap);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(text->find("canonical"), std::string::npos);
  AdsMemberCleanup read;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &read, json::kStrict));
  EXPECT_EQ(read, *snap);

  clock_.Advance(std::chrono::seconds(3));
  statements_.Clear();
  Status st = AdsApplyMemberCleanup(store_, ctx_, &read);
  ZELNOR_ASSERT_OK(st) << ConnectorErrText(ErrorOf(st));
  // Four writes: the connections c1, c2 and c4 and the attempt a1. a2 has failed and a3 is
  // completed, so neither was captured.
  EXPECT_EQ(Writes(), 4u);
  // A legacy connection is retired through its Deleted flag, where the unified one gets a removal
  // time. The version goes from 1 to 2 in both.
  EXPECT_TRUE(LegacyRow("c1").Deleted);
  EXPECT_EQ(LegacyRow("c1").Version, 2);
  EXPECT_EQ(LegacyRow("c2").MemberUserIDs, "[3,9]");
  EXPECT_FALSE(LegacyRow("c2").Deleted);
  EXPECT_EQ(LegacyRow("c3").Version, 1);
  EXPECT_TRUE(LegacyRow("c4").Deleted);
  EXPECT_EQ(LegacyAttemptRow("a1").State, "failed");
  EXPECT_EQ(LegacyAttemptRow("a1").RedirectURL.value_or("x"), "");
  EXPECT_EQ(LegacyAttemptRow("a1").UpdatedAt, clock_.Now());
  EXPECT_EQ(LegacyAttemptRow("a4").State, "pending");

  statements_.Clear();
  ZELNOR_ASSERT_OK(AdsApplyMemberCleanup(store_, ctx_, &read));
  EXPECT_EQ(Writes(), 0u);
}

// The clean-up on the legacy advertising tables is one transaction too: a fault at any statement
// of the apply, or a backend ended before it, leaves the connections and attempts as they were.
TEST_F(LegacyMemberCleanupTest, AtomicitySweep) {
  // Shared by the two callbacks: setup fills it from freshly seeded rows and run applies it, so
  // setup has to come first.
  AdsMemberCleanup snapshot;
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "AdsApplyMemberCleanup",
      .tables = {"workspace_ads_connections", "workspace_ads_authorization_attempts"},
      .setup = [&](const Context& ctx) -> Status {
        PutLegacy(Legacy("c1", leaver_));
        WorkspaceAdsConnectionPO listing = Legacy("c2", owner_);
        listing.GrantMode = "specific_members";
        listing.MemberUserIDs = "[3," + std::to_string(leaver_.ID) + ",9]";
        PutLegacy(listing);
        PutLegacy(Legacy("c4", leaver_, "L"));
        PutLegacy(LegacyAttempt("a1", leaver_));
        // PutLegacy reports its errors to gtest and returns nothing, so this is how a failed seed
        // becomes a Status and keeps the sweep from running on incomplete rows.
        if (HasFailure()) return Errorf("the seed failed");
        Result<AdsMemberCleanup> snap =
            AdsCaptureMemberCleanup(store_, ctx, "P", leaver_.GlobalUID, {{"L"}});
        if (!snap) return Fail(snap.error());
        snapshot = std::move(*snap);
        return Ok();
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // A copy of the store with its session replaced by the one the sweep hands in, so that the
        // statements of the apply go where the sweep can make them fail. store_ itself keeps its
        // session.
        Database db = store_;
        db.DB = s;
        return AdsApplyMemberCleanup(db, ctx, &snapshot);
      },
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/connectors", rows);
}

TEST_F(LegacyMemberCleanupTest, Refusals) {
  // No users row while a live connection or an open attempt carries the global uid.
  WorkspaceAdsConnectionPO c = Legacy("c1", owner_);
  // The row keeps the owner's user id and names a global uid that has no users row. The legacy
  // path answers with the advertising identity error, where the unified path uses the connector
  // one.
  c.GlobalUID = "g-gone";
  PutLegacy(c);
  EXPECT_TRUE(ErrorOf(AdsCaptureMemberCleanup(store_, ctx_, "P", "g-gone", {})).Is(ErrAdsIdentity));
  Exec("DELETE FROM workspace_ads_connections");
  WorkspaceAdsAttemptPO a = LegacyAttempt("a1", owner_);
  a.GlobalUID = "g-gone";
  PutLegacy(a);
  EXPECT_TRUE(ErrorOf(AdsCaptureMemberCleanup(store_, ctx_, "P", "g-gone", {})).Is(ErrAdsIdentity));
  Exec("DELETE FROM workspace_ads_authorization_attempts");
  // With both tables empty the same global uid is no longer an error: the capture succeeds with
  // user 0.
  Result<AdsMemberCleanup> none = AdsCaptureMemberCleanup(store_, ctx_, "P", "g-gone", {});
  ZELNOR_ASSERT_OK(none) << ConnectorErrText(ErrorOf(none));
  EXPECT_EQ(none->UserID, 0);

  // A malformed member list; two users of one global uid.
  WorkspaceAdsConnectionPO bad = Legacy("c2", owner_);
  bad.GrantMode = "specific_members";
  // This is valid JSON, but 0 is not accepted as a member id, so the list counts as malformed just
  // like text that cannot be parsed.
  bad.MemberUserIDs = "[0]";
  PutLegacy(bad);
  EXPECT_TRUE(ErrorOf(Capture()).Is(ErrAdsInvalid));
  // The malformed row has to go first, or it could be the cause of an error in the next capture,
  // which is meant to fail on the duplicate user.
  Exec("DELETE FROM workspace_ads_connections");
  SeedUser({.GlobalUID = leaver_.GlobalUID});
  EXPECT_TRUE(ErrorOf(Capture()).Is(ErrAdsIdentity));
}

TEST_F(LegacyMemberCleanupTest, ChangedSinceCaptureRollsBack) {
  const std::string U = std::to_string(leaver_.ID);
  // The two changes stop the apply at different points. A new version on c2 is found after both
  // attempts and c1 have been written, so those must be rolled back; a result id on a1 is found at
  // the first row, before a2 or c1 is reached.
  for (const char* change :
       {"UPDATE workspace_ads_connections SET version = 4 WHERE id = 'c2'",
        "UPDATE workspace_ads_authorization_attempts SET result_id = 'c1' WHERE id = 'a1'"}) {
    Exec("DELETE FROM workspace_ads_connections");
    Exec("DELETE FROM workspace_ads_authorization_attempts");
    PutLegacy(Legacy("c1", leaver_));
    WorkspaceAdsConnectionPO listing = Legacy("c2", owner_);
    listing.GrantMode = "specific_members";
    listing.MemberUserIDs = "[" + U + "]";
    PutLegacy(listing);
    PutLegacy(LegacyAttempt("a1", leaver_));
    PutLegacy(LegacyAttempt("a2", leaver_));
    Result<AdsMemberCleanup> snap = Capture();
    ZELNOR_ASSERT_OK(snap) << ConnectorErrText(ErrorOf(snap));
    Exec(change);
    EXPECT_TRUE(ErrorOf(AdsApplyMemberCleanup(store_, ctx_, &*snap)).Is(ErrAdsConflict)) << change;
    EXPECT_EQ(LegacyAttemptRow("a2").State, "pending") << change;
    EXPECT_FALSE(LegacyRow("c1").Deleted) << change;
  }
}

}  // namespace
}  // namespace zelnor::database
