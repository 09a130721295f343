/*
 * Checks connector access against a seeded store: who may use, manage, share and reconnect a
 * connection, how slots and legacy ids resolve, and which calls send no statement. The tests
 * mostly seed users, insert rows, build a context that names the scoped user and the admitted
 * users, and then call the public check or one of its helpers. The largest one drives a table of
 * callers and parties through both the public check and the flag computation, so that errors and
 * flags are compared separately. Tests that count statements clear the recorder first.
 */
#include "zelnor/database/workspace/connectors/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;

// How the calling user appears in the request. The first three are admitted with that role, kNone
// gets no admission, and the two marker callers get a marker in its place. kOwner and kMarkerOwner
// are also the owner of the row.
enum class Caller { kOwner, kAdmin, kMember, kNone, kMarker, kMarkerOwner };
// State of a row's owner or authoriser. kNotAdmitted is an ordinary user row; it differs only in
// that the request does not admit the user.
enum class Party { kOK, kFenced, kDeleted, kRiskBlocked, kNotAdmitted };
// Which identity field of the stored row is made to differ. A wrong public workspace already stops
// the read, while a wrong global uid shows up later, in CanUse.
enum class Mismatch { kNone, kGlobalUID, kPublicWorkspace };

// One combination and its expected outcome. The defaults describe a workspace row open to the
// whole workspace with both parties in order, so an entry spells out just what differs.
struct MatrixRow {
  const char* name;
  Caller caller;
  std::string scope = "workspace";
  std::string mode = "whole_workspace";
  // Puts the caller's id in the member list, which matters only under specific_members.
  bool listed = false;
  Mismatch mismatch = Mismatch::kNone;
  Party owner = Party::kOK;
  Party authoriser = Party::kOK;
  // Flags (when the caller resolves) and the errors of the use and manage checks.
  bool use = false, manage = false, edit = false, reconnect = false;
  // A nil error means that the check must succeed.
  Error useErr, manageErr;
};

class ConnectorAccessTest : public ConnectorStoreTest {
 protected:
  // kOK and kNotAdmitted take the same path here, because admission belongs to the request and not
  // to the user row.
  UserPO SeedParty(Party p) {
    UserSeed seed;
    if (p == Party::kDeleted) seed.DeleteAt = Time::Now();
    if (p == Party::kRiskBlocked) {  // blocked again after an earlier release
      seed.RiskActionID = "act-9";
      seed.RiskReleasedAt = Time::Now();
    }
    UserPO u = SeedUser(seed);
    // The fence names the user by id, which is known only once the row has been seeded.
    if (p == Party::kFenced) Fence("user", std::to_string(u.ID));
    return u;
  }
};

TEST_F(ConnectorAccessTest, Matrix) {
  const Error kForbidden = ErrConnectorForbidden, kIdentity = ErrConnectorIdentity,
              kNotFound = ErrConnectorNotFound;
  // For use, a missing grant gives kForbidden before identity is considered, so an unlisted member
  // and a member facing a wrong global uid end differently. For manage, missing rights give
  // kForbidden whatever the state of the parties, which is why a fenced owner changes only useErr
  // for a member.
  const std::vector<MatrixRow> rows = {
      {.name = "owner",
       .caller = Caller::kOwner,
       .use = true,
       .manage = true,
       .edit = true,
       .reconnect = true},
      {.name = "admin", .caller = Caller::kAdmin, .use = true, .manage = true, .reconnect = true},
      {.name = "member", .caller = Caller::kMember, .use = true, .manageErr = kForbidden},
      {.name = "member listed",
       .caller = Caller::kMember,
       .mode = "specific_members",
       .listed = true,
       .use = true,
       .manageErr = kForbidden},
      {.name = "member not listed",
       .caller = Caller::kMember,
       .mode = "specific_members",
       .useErr = kForbidden,
       .manageErr = kForbidden},
      {.name = "admin not listed",
       .caller = Caller::kAdmin,
       .mode = "specific_members",
       .manage = true,
       .useErr = kForbidden},
      {.name = "owner not listed",
       .caller = Caller::kOwner,
       .mode = "specific_members",
       .use = true,
       .manage = true,
       .edit = true,
       .reconnect = true},
      {.name = "unknown grant mode",
       .caller = Caller::kMember,
       .mode = "everyone",
       .useErr = kForbidden,
       .manageErr = kForbidden},
      {.name = "global uid mismatch",
       .caller = Caller::kMember,
       .mismatch = Mismatch::kGlobalUID,
       .useErr = kIdentity,
       .manageErr = kForbidden},
      // A row of another public workspace is not read at all: the flags below are what its
      // access would be, the operations find no connection.
      {.name = "public workspace mismatch",
       .caller = Caller::kAdmin,
       .mismatch = Mismatch::kPublicWorkspace,
       .manage = true,
       .useErr = kNotFound,
       .manageErr = kNotFound},
      {.name = "owner fenced",
       .caller = Caller::kMember,
       .owner = Party::kFenced,
       .useErr = kIdentity,
       .manageErr = kForbidden},
      {.name = "owner deleted",
       .caller = Caller::kMember,
       .owner = Party::kDeleted,
       .useErr = kIdentity,
       .manageErr = kForbidden},
      {.name = "owner risk-blocked again",
       .caller = Caller::kMember,
       .owner = Party::kRiskBlocked,
       .useErr = kIdentity,
       .manageErr = kForbidden},
      {.name = "owner left (not admitted)",
       .caller = Caller::kAdmin,
       .owner = Party::kNotAdmitted,
       .manage = true,
       .useErr = kIdentity},
      {.name = "authoriser fenced",
       .caller = Caller::kMember,
       .authoriser = Party::kFenced,
       .useErr = kIdentity,
       .manageErr = kForbidden},
      {.name = "authoriser deleted",
       .caller = Caller::kOwner,
       .authoriser = Party::kDeleted,
       .manage = true,
       .edit = true,
       .useErr = kIdentity},
      {.name = "authoriser risk-blocked again",
       .caller = Caller::kMember,
       .authoriser = Party::kRiskBlocked,
       .useErr = kIdentity,
       .manageErr = kForbidden},
      {.name = "authoriser not admitted",
       .caller = Caller::kMember,
       .authoriser = Party::kNotAdmitted,
       .useErr = kIdentity,
       .manageErr = kForbidden},
      {.name = "no admission",
       .caller = Caller::kNone,
       .useErr = kForbidden,
       .manageErr = kForbidden},
      {.name = "marker", .caller = Caller::kMarker, .useErr = kIdentity, .manageErr = kForbidden},
      {.name = "marker naming the owner",
       .caller = Caller::kMarkerOwner,
       .manage = true,
       .edit = true,
       .useErr = kIdentity},
      {.name = "personal",
       .caller = Caller::kMember,
       .scope = "user",
       .use = true,
       .manage = true,
       .reconnect = true},
      {.name = "personal, empty scope",
       .caller = Caller::kMember,
       .scope = "",
       .use = true,
       .manage = true,
       .reconnect = true},
      {.name = "personal, another global uid",
       .caller = Caller::kMember,
       .scope = "user",
       .mismatch = Mismatch::kGlobalUID,
       .manage = true,
       .reconnect = true,
       .useErr = kIdentity},
      {.name = "personal, another public workspace",
       .caller = Caller::kMember,
       .scope = "user",
       .mismatch = Mismatch::kPublicWorkspace,
       .manage = true,
       .reconnect = true,
       .useErr = kNotFound,
       .manageErr = kNotFound},
      {.name = "personal, marker",
       .caller = Caller::kMarker,
       .scope = "user",
       .use = true,
       .manage = true,
       .reconnect = true},
  };
  int n = 0;
  for (const MatrixRow& r : rows) {
    SCOPED_TRACE(r.name);
    const bool callerOwns = r.caller == Caller::kOwner || r.caller == Caller::kMarkerOwner;
    UserPO owner = SeedParty(r.owner);
    UserPO authoriser = SeedParty(r.authoriser);
    // A caller who owns the row must be the very user seeded as its owner; otherwise the caller is
    // a further, unrelated user.
    UserPO caller = callerOwns ? owner : SeedUser();
    // The empty scope counts as personal too, in line with connectorScope.
    const bool personal = r.scope != "workspace";
    TobConnectorConnectionPO c =
        Connection("c" + std::to_string(++n), "P", "P", personal ? caller : owner, r.scope);
    // Owner and authoriser are separate users, so each can fail alone. The row carries the
    // authoriser's global uid because that is the one connectorAccess compares.
    if (!personal) {
      c.OwnerUserID = owner.ID;
      c.AuthorizedByUserID = authoriser.ID;
      c.GlobalUID = authoriser.GlobalUID;
      c.GrantMode = r.mode;
      if (r.listed) c.MemberUserIDs = "[" + std::to_string(caller.ID) + "]";
    }
    // Has to follow the block above, which sets GlobalUID and would overwrite the mismatch.
    if (r.mismatch == Mismatch::kGlobalUID) c.GlobalUID = "another-global-uid";
    if (r.mismatch == Mismatch::kPublicWorkspace) c.OstrandeWorkspaceID = "Q";
    Insert(c);

    ConnectorRequest req;
    req.Scope(caller.ID, "P");
    switch (r.caller) {
      case Caller::kOwner:
        req.Admit(caller, "P", "owner");
        break;
      case Caller::kAdmin:
        req.Admit(caller, "P", "admin");
        break;
      case Caller::kMember:
        req.Admit(caller, "P", "member");
        break;
      case Caller::kNone:
        break;
      case Caller::kMarker:
      case Caller::kMarkerOwner:
        // No admission goes with the marker. On a workspace row the plain marker caller may then
        // neither use nor manage, while the one who owns the row may still manage it and edit its
        // sharing.
        req.Marker(caller.ID);
        break;
    }
    // A caller who owns the row was dealt with in the switch. Admitting it again here would give
    // kMarkerOwner the admission that its entry is meant to lack.
    if (r.owner != Party::kNotAdmitted && !callerOwns) req.Admit(owner, "P", "owner");
    if (r.authoriser != Party::kNotAdmitted) req.Admit(authoriser, "P", "member");
    const Context ctx = req.Build();

    Result<ConnectorAccess> use =
        ConnectorAccessConnection(store_, ctx, "P", caller.ID, c.ID, false);
    Result<ConnectorAccess> manage =
        ConnectorAccessConnection(store_, ctx, "P", caller.ID, c.ID, true);
    // An ASSERT leaves just the lambda, so a wrong use result does not keep the manage result from
    // being compared.
    auto expectError = [](const Result<ConnectorAccess>& got, const Error& want) {
      if (want.IsNil()) {
        ZELNOR_EXPECT_OK(got);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(want)) << got.error().Text();
      }
    };
    expectError(use, r.useErr);
    expectError(manage, r.manageErr);

    Result<ConnectorActorRecord> actor = ConnectorActor(store_, ctx, "P", caller.ID);
    // Without an actor there are no flags to compare, so the entry ends after its two error
    // checks.
    if (r.caller == Caller::kNone) {
      EXPECT_FALSE(actor.has_value());
      continue;
    }
    ZELNOR_ASSERT_OK(actor);
    // connectorRead does not look at the public workspace, so a row marked "Q" still comes back
    // and its flags can be compared, although the public check reports it as not found.
    Result<TobConnectorConnectionPO> row = connectorRead(store_, ctx, "P", c.ID, false);
    ZELNOR_ASSERT_OK(row);
    Result<ConnectorAccess> access = connectorAccess(store_, ctx, *actor, *row, false);
    ZELNOR_ASSERT_OK(access);
    EXPECT_EQ(access->CanUse, r.use);
    EXPECT_EQ(access->CanManage, r.manage);
    EXPECT_EQ(access->CanEditSharing, r.edit);
    EXPECT_EQ(access->CanReconnect, r.reconnect);
    // On a personal row both parties are the actor, whatever the state of the two seeded users.
    EXPECT_EQ(access->Owner.has_value(), personal || r.owner == Party::kOK);
    EXPECT_EQ(access->Authorizer.has_value(), personal || r.authoriser == Party::kOK);
    EXPECT_EQ(access->Connection, *row);
  }
}

TEST_F(ConnectorAccessTest, PersonalRowsOfOthersAndOtherScopes) {
  UserPO five = SeedUser();
  UserPO six = SeedUser();
  TobConnectorConnectionPO mine = Insert(Connection("c5", "P", "P", five, "user"));
  // The caller is an admin, to show that the role does not open another user's personal row.
  Context ctx = ConnectorRequest().Scope(six.ID, "P").Admit(six, "P", "admin").Build();
  Result<TobConnectorConnectionPO> read =
      connectorReadForActor(store_, ctx, "P", six.ID, "c5", false);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrConnectorNotFound));
  Result<ConnectorActorRecord> actor = ConnectorActor(store_, ctx, "P", six.ID);
  ZELNOR_ASSERT_OK(actor);
  // Hands the row over directly, which exercises the ownership test of connectorAccess without the
  // SQL filter in front of it.
  Result<ConnectorAccess> access = connectorAccess(store_, ctx, *actor, mine, false);
  ASSERT_FALSE(access.has_value());
  EXPECT_TRUE(access.error().Is(ErrConnectorNotFound));
  TobConnectorConnectionPO odd = mine;
  // The row still belongs to the other user, yet the scope decides the error, because ownership is
  // compared only after the scope is known to be personal.
  odd.ScopeType = "team";
  access = connectorAccess(store_, ctx, *actor, odd, false);
  ASSERT_FALSE(access.has_value());
  EXPECT_TRUE(access.error().Is(ErrConnectorInvalid));
  // A removed row is not found.
  TobConnectorConnectionPO gone = Connection("c6", "P", "P", six, "user");
  gone.RemovedAt = Time::Now();
  Insert(gone);
  // The user owns this row and would be allowed to manage it, so the removal alone explains the
  // refusal.
  EXPECT_TRUE(ErrorOf(ConnectorAccessConnection(store_, ctx, "P", six.ID, "c6", true))
                  .Is(ErrConnectorNotFound));
}

TEST_F(ConnectorAccessTest, MemberTexts) {
  std::string thousand = "[";
  // The first id goes without a comma. The finished text has 2893 digits, 999 commas and 2
  // brackets, 3894 bytes in all, far below the byte limit.
  for (int i = 1; i <= 1000; ++i) thousand += (i > 1 ? "," : "") + std::to_string(i);
  thousand += "]";
  ASSERT_LE(thousand.size(), 21002u);
  std::string thousandOne = thousand;
  // Turns the closing bracket into a comma and appends one more id. At 3899 bytes the text can be
  // refused only for its count.
  thousandOne.back() = ',';
  thousandOne += "1001]";
  // Two bytes in front, 21000 spaces and one bracket make 21003. Spaces are valid JSON there, so
  // length alone separates this text from the next one, which has 20999 spaces and passes.
  std::string long21003 = "[1" + std::string(21003 - 3, ' ') + "]";
  ASSERT_EQ(long21003.size(), 21003u);
  std::string long21002 = "[1" + std::string(21002 - 3, ' ') + "]";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    // Compared for valid texts only.
    size_t count = 0;
  };
  // The two long numbers sit on either side of the limit: 9223372036854775807 is the largest
  // int64_t and passes, and one more does not fit. The fraction is a JSON number and fails in the
  // integer conversion, while the quoted id already fails the number test.
  const std::vector<Case> cases = {
      {"repeat", "[3,9,3]", false},
      {"zero", "[0]", false},
      {"negative", "[-4]", false},
      {"21003 bytes", long21003, false},
      {"21002 bytes", long21002, true, 1},
      {"1001 ids", thousandOne, false},
      {"1000 ids", thousand, true, 1000},
      {"null", "null", true, 0},
      {"empty", "[]", true, 0},
      {"object", "{}", false},
      {"string", "\"[1]\"", false},
      {"text ids", "[\"1\"]", false},
      {"fraction", "[1.5]", false},
      {"beyond 64 bits", "[9223372036854775808]", false},
      {"largest", "[9223372036854775807]", true, 1},
      {"not JSON", "[1,", false},
      {"trailing data", "[1] [2]", false},
      {"empty text", "", false},
  };
  for (const Case& c : cases) {
    Result<std::vector<int64_t>> ids = connectorMemberIDs(c.text);
    EXPECT_EQ(ids.has_value(), c.valid) << c.name;
    if (ids) {
      EXPECT_EQ(ids->size(), c.count) << c.name;
    } else {
      // A text that does not parse, a wrong shape and a bad id all give the same error.
      EXPECT_TRUE(ids.error().Is(ErrConnectorInvalid)) << c.name;
    }
  }
}

TEST_F(ConnectorAccessTest, SpecificMembersEdgeCases) {
  UserPO owner = SeedUser(), four = SeedUser(), nine = SeedUser(), admin = SeedUser();
  UserPO authoriser = SeedUser();
  TobConnectorConnectionPO c = Connection("c1", "P", "P", owner);
  c.OwnerUserID = owner.ID;
  c.AuthorizedByUserID = authoriser.ID;
  // Differs from the authoriser's uid, so use cannot succeed in this test; what matters is which
  // error comes out.
  c.GlobalUID = "not-the-authorisers";
  c.GrantMode = "specific_members";
  c.MemberUserIDs = "[" + std::to_string(nine.ID) + "," + std::to_string(admin.ID) + "]";
  Insert(c);
  // Admits the owner and the authoriser along with the caller, so both parties resolve and the
  // global uid is the one identity problem left.
  auto request = [&](const UserPO& u, const std::string& role) {
    return ConnectorRequest()
        .Scope(u.ID, "P")
        .Admit(u, "P", role)
        .Admit(owner, "P", "owner")
        .Admit(authoriser, "P", "member")
        .Build();
  };
  // Not in the list: the missing grant is reported although the global uid is wrong too.
  EXPECT_TRUE(
      ErrorOf(ConnectorAccessConnection(store_, request(four, "member"), "P", four.ID, "c1", false))
          .Is(ErrConnectorForbidden));
  // In the list: the grant holds, so the wrong global uid is what remains.
  EXPECT_TRUE(
      ErrorOf(ConnectorAccessConnection(store_, request(nine, "member"), "P", nine.ID, "c1", false))
          .Is(ErrConnectorIdentity));
  Result<ConnectorAccess> managed =
      ConnectorAccessConnection(store_, request(admin, "admin"), "P", admin.ID, "c1", true);
  ZELNOR_ASSERT_OK(managed);
  EXPECT_TRUE(managed->CanManage);
  EXPECT_FALSE(managed->CanEditSharing);
  // Both are false here: the admin manages the row without being able to use it, and reconnecting
  // depends on use.
  EXPECT_EQ(managed->CanReconnect, managed->CanUse);
  // An invalid member list grants nobody but the owner.
  TobConnectorConnectionPO broken = c;
  // The repeated id makes the whole text invalid, so being named in it does not help the user.
  broken.MemberUserIDs = "[" + std::to_string(nine.ID) + "," + std::to_string(nine.ID) + "]";
  EXPECT_FALSE(connectorGranted(broken, nine.ID));
  // Holds because ownership is compared before the list is parsed.
  EXPECT_TRUE(connectorGranted(broken, owner.ID));
}

TEST_F(ConnectorAccessTest, LegacyRowsThroughThePublicID) {
  UserPO u = SeedUser();
  SeedWorkspace("L", "P");
  TobConnectorConnectionPO legacy = Insert(Connection("c-old", "L", "P", u));
  // Stored under the same legacy id as c-old but for public workspace "Q", so
  // ostrande_workspace_id is what keeps it from the actor.
  TobConnectorConnectionPO foreign = Insert(Connection("c-foreign", "L", "Q", u));
  const Context byPublic = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "owner").Build();
  Result<ConnectorAccess> a =
      ConnectorAccessConnection(store_, byPublic, "P", u.ID, "c-old", false);
  ZELNOR_ASSERT_OK(a);
  EXPECT_EQ(a->Connection.WorkspaceID, "P");  // in memory only
  EXPECT_TRUE(a->CanUse);
  // Reads under "L" to show that the stored row kept its workspace id.
  Result<TobConnectorConnectionPO> stored = connectorRead(store_, ctx_, "L", "c-old", false);
  ZELNOR_ASSERT_OK(stored);
  EXPECT_EQ(stored->WorkspaceID, "L");
  // A legacy row of another public workspace stays hidden.
  EXPECT_TRUE(ErrorOf(ConnectorAccessConnection(store_, byPublic, "P", u.ID, "c-foreign", false))
                  .Is(ErrConnectorNotFound));
  // Named by the legacy id, the row is visible while its slot is free under P.
  const Context byLegacy =
      ConnectorRequest().Scope(u.ID, "P", "L", "legacy").Admit(u, "P", "owner").Build();
  ZELNOR_EXPECT_OK(ConnectorAccessConnection(store_, byLegacy, "L", u.ID, "c-old", false));
  // Once the slot is occupied under P (by a removed row), both ways lose the legacy row.
  TobConnectorConnectionPO tomb = Connection("c-new", "P", "P", u);
  // The shared provider key puts both rows in the same slot. A removed row is enough, as occupancy
  // counts live and removed rows alike.
  tomb.ProviderKey = legacy.ProviderKey;
  tomb.RemovedAt = Time::Now();
  Insert(tomb);
  EXPECT_TRUE(ErrorOf(ConnectorAccessConnection(store_, byPublic, "P", u.ID, "c-old", false))
                  .Is(ErrConnectorNotFound));
  EXPECT_TRUE(ErrorOf(ConnectorAccessConnection(store_, byLegacy, "L", u.ID, "c-old", false))
                  .Is(ErrConnectorNotFound));
}

TEST_F(ConnectorAccessTest, SlotsAndEffectiveSlot) {
  UserPO u = SeedUser();
  const Context ctx = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "owner").Build();
  Result<ConnectorActorRecord> actor = ConnectorActor(store_, ctx, "P", u.ID);
  ZELNOR_ASSERT_OK(actor);
  // Three rows are set up: workspace rows c1 (key k) and c2 (key f) under "L", and personal row c3
  // (key k) under "P". c3 shares its key with c1 but not its scope, so it does not occupy the
  // workspace slot k under "P".
  TobConnectorConnectionPO legacy = Connection("c1", "L", "P", u);
  legacy.ProviderKey = "k";
  Insert(legacy);
  TobConnectorConnectionPO foreign = Connection("c2", "L", "Q", u);
  foreign.ProviderKey = "f";
  Insert(foreign);
  TobConnectorConnectionPO personal = Connection("c3", "P", "P", u, "user");
  personal.ProviderKey = "k";
  Insert(personal);

  using Slot = std::optional<TobConnectorConnectionPO>;
  // The workspace slot k has no row under "P", so the lookup goes on to "L" and returns c1 as a
  // row of "P".
  Result<Slot> s =
      connectorEffectiveSlot(store_, ctx, *actor, "P", "L", u.ID, "k", "workspace", false);
  ZELNOR_ASSERT_OK(s);
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->ID, "c1");
  EXPECT_EQ((*s)->WorkspaceID, "P");
  // Without a legacy id the lookup ends at "P", and c1 is out of reach.
  s = connectorEffectiveSlot(store_, ctx, *actor, "P", "", u.ID, "k", "workspace", false);
  ZELNOR_ASSERT_OK(s);
  EXPECT_FALSE(s->has_value());
  // The legacy row for key f belongs to "Q", while the actor's public id is "P".
  EXPECT_TRUE(
      ErrorOf(connectorEffectiveSlot(store_, ctx, *actor, "P", "L", u.ID, "f", "workspace", false))
          .Is(ErrConnectorConflict));
  // The empty scope reads as "user", so the first step already finds c3 under "P" and "L" is not
  // consulted.
  s = connectorEffectiveSlot(store_, ctx, *actor, "P", "L", u.ID, "k", "", true);
  ZELNOR_ASSERT_OK(s);
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->ID, "c3");

  // The listing does not filter by public workspace, so the key of c2 appears next to that of c1.
  Result<std::set<std::string>> keys = connectorOccupiedSlots(store_, ctx, "L", u.ID, "workspace");
  ZELNOR_ASSERT_OK(keys);
  EXPECT_EQ(*keys, (std::set<std::string>{"f", "k"}));
  // The value_or fallback is the opposite of the expected answer, here and in the next check, so a
  // failed query cannot pass as a correct result.
  EXPECT_EQ(connectorSlotOccupied(store_, ctx, "P", u.ID, "", "k").value_or(false), true);
  // Personal slots are kept per user: c3 leaves the same slot free for another user id.
  EXPECT_EQ(connectorSlotOccupied(store_, ctx, "P", u.ID + 1, "user", "k").value_or(true), false);

  // The tombstone removes the legacy slot's live rows of P, not those of Q or the excluded one.
  ZELNOR_ASSERT_OK(
      connectorTombstoneLegacySlot(store_, ctx, "L", "P", "", u.ID, "k", "workspace", Time::Now()));
  Result<TobConnectorConnectionPO> gone = connectorRead(store_, ctx, "L", "c1", false);
  EXPECT_TRUE(ErrorOf(gone).Is(ErrConnectorNotFound));
  TobConnectorConnectionPO after;
  // Queries by id with no removed_at condition, since connectorRead no longer finds the row.
  ZELNOR_ASSERT_OK(db_.Model<TobConnectorConnectionPO>().Where("id = ?", "c1").First(ctx_, &after));
  EXPECT_FALSE(after.Enabled);
  // The row went in with version 1, and the tombstone raised it once.
  EXPECT_EQ(after.Version, 2);
  EXPECT_TRUE(after.RemovedAt.has_value());
  // Removed now, the slot under L is occupied, so the effective slot under P falls back to none.
  keys = connectorOccupiedSlots(store_, ctx, "L", u.ID, "workspace");
  EXPECT_EQ(*keys, (std::set<std::string>{"f", "k"}));
  // Cleared so that the count covers just the next call, which returns on the empty legacy id
  // before it builds any SQL.
  statements_.Clear();
  ZELNOR_EXPECT_OK(
      connectorTombstoneLegacySlot(store_, ctx, "", "P", "", u.ID, "k", "workspace", Time::Now()));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ConnectorAccessTest, AttemptOwnership) {
  UserPO owner = SeedUser(), member = SeedUser();
  TobConnectorConnectionPO slot = Insert(Connection("c1", "P", "P", owner));
  const Context ownerCtx =
      ConnectorRequest().Scope(owner.ID, "P").Admit(owner, "P", "owner").Build();
  // Admits the owner as well, so the slot's owner resolves and the member's refusal comes from the
  // missing role.
  const Context memberCtx = ConnectorRequest()
                                .Scope(member.ID, "P")
                                .Admit(member, "P", "member")
                                .Admit(owner, "P", "owner")
                                .Build();
  ConnectorActorRecord o = *ConnectorActor(store_, ownerCtx, "P", owner.ID);
  ConnectorActorRecord m = *ConnectorActor(store_, memberCtx, "P", member.ID);
  // Copies the identity of the given actor, so the attempt passes the identity comparison and the
  // outcome depends on scope and slot.
  auto attempt = [](const ConnectorActorRecord& a, std::string scope) {
    TobConnectorAttemptPO t;
    t.ScopeType = std::move(scope);
    t.GlobalUID = a.User.GlobalUID;
    t.OstrandeWorkspaceID = a.PublicID();
    return t;
  };
  TobConnectorAttemptPO other = attempt(o, "user");
  // The scope stays "user", which would be accepted with a matching uid, so the refusal shows that
  // identity is compared first.
  other.GlobalUID = "x";
  struct Case {
    const char* name;
    Context ctx;
    ConnectorActorRecord actor;
    TobConnectorAttemptPO attempt;
    // Null stands for a slot that has no row yet.
    const TobConnectorConnectionPO* slot;
    Error want;
  };
  // With a slot the rights on its row decide, and without one the manager role does. The owner in
  // the last entry has that role and is still refused, because "team" is neither personal nor
  // workspace.
  const std::vector<Case> cases = {
      {"personal", memberCtx, m, attempt(m, ""), nullptr, Error()},
      {"other identity", ownerCtx, o, other, nullptr, ErrConnectorIdentity},
      {"workspace, owner reconnects", ownerCtx, o, attempt(o, "workspace"), &slot, Error()},
      {"workspace, member cannot reconnect", memberCtx, m, attempt(m, "workspace"), &slot,
       ErrConnectorForbidden},
      {"workspace, new slot, manager", ownerCtx, o, attempt(o, "workspace"), nullptr, Error()},
      {"workspace, new slot, member", memberCtx, m, attempt(m, "workspace"), nullptr,
       ErrConnectorForbidden},
      {"unknown scope", ownerCtx, o, attempt(o, "team"), nullptr, ErrConnectorForbidden},
  };
  for (const Case& c : cases) {
    Status st = connectorAttemptAccess(store_, c.ctx, c.actor, c.attempt, c.slot);
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    } else {
      EXPECT_TRUE(ErrorOf(st).Is(c.want)) << c.name;
    }
  }
}

TEST_F(ConnectorAccessTest, BlankIDsAndEndedContextsSendNothing) {
  UserPO u = SeedUser();
  Insert(Connection("c1", "P", "P", u));
  const ConnectorRequest req = ConnectorRequest().Scope(u.ID, "P").Admit(u, "P", "owner");
  using Call = std::function<Error(const Context&, std::string_view ws, std::string_view id)>;
  // Gives the entry points one signature, so the same blank and ended inputs can be run through
  // each of them. The actor lookup has no connection id and ignores that argument.
  const std::vector<std::pair<const char*, Call>> ops = {
      {"use",
       [&](const Context& c, auto ws, auto id) {
         return ErrorOf(ConnectorAccessConnection(store_, c, ws, u.ID, id, false));
       }},
      {"manage",
       [&](const Context& c, auto ws, auto id) {
         return ErrorOf(ConnectorAccessConnection(store_, c, ws, u.ID, id, true));
       }},
      {"read", [&](const Context& c, auto ws,
                   auto id) { return ErrorOf(connectorRead(store_, c, ws, id, false)); }},
      {"read for actor",
       [&](const Context& c, auto ws, auto id) {
         return ErrorOf(connectorReadForActor(store_, c, ws, u.ID, id, false));
       }},
      {"actor", [&](const Context& c, auto ws,
                    auto) { return ErrorOf(ConnectorActor(store_, c, ws, u.ID)); }},
  };
  for (const auto& [name, call] : ops) {
    // Text made up of spaces counts as blank, just like the empty string.
    for (const char* id : {"", "  "}) {
      statements_.Clear();
      Error err = call(req.Build(), "P", id);
      if (std::string_view(name) != "actor") {
        EXPECT_TRUE(err.Is(ErrConnectorNotFound)) << name;
      }
      // Now the workspace id is the blank one, while the connection id names an existing row.
      err = call(req.Build(), id, "c1");
      EXPECT_FALSE(err.IsNil()) << name;
      if (std::string_view(name) != "actor") {
        // Covers both calls above, because the recorder was cleared once, before the first.
        EXPECT_EQ(statements_.Sent(), 0u) << name << " [" << id << "]";
      }
    }
  }
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline lies one millisecond in the past, so the context has expired before the first
  // call and the test need not wait.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [name, call] : ops) {
    for (const auto& [base, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      // Both ids are valid and the row exists, which leaves the ended context as the reason to
      // fail.
      Error err = call(req.Build(base), "P", "c1");
      // The context's own error has to reach the caller; turning it into ErrConnectorNotFound
      // would make a cancelled request look like a missing connection.
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
