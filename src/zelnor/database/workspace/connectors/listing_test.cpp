/*
 * Drives the listing functions against seeded tables and checks the rows, rights and errors they
 * return, and in some tests the number of statements they send. The fixture seeds a separate
 * owner, authoriser and caller. Tests insert connections between them, build a request context
 * that carries the admissions, and call the store with it. Most tests walk a table of cases over
 * the same database, so each pass has to restore the rows it depends on before it acts.
 */
#include "zelnor/database/workspace/connectors/listing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;

// Selects what Request gives the caller. The first three are admissions to P with that role.
// kMarker records a marker and no admission for the caller, and the tests expect such an actor to
// have AdminRead.
enum class Role { kOwner, kAdmin, kMember, kMarker };

// Keeps owner, authoriser and caller as three different users, so a right the caller shows comes
// from a role or a grant and not from owning the row, unless a test sets that up itself.
class ConnectorListingTest : public ConnectorStoreTest {
 protected:
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skipped or failed setup must be
    // caught before users are seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = SeedUser();
    authoriser_ = SeedUser();
    caller_ = SeedUser();
  }
  // A workspace connection of owner_, authorised by authoriser_, stored under workspace.
  TobConnectorConnectionPO Shared(const std::string& id, const std::string& workspace = "P",
                                  const std::string& pub = "P") {
    // No scope is passed here, which gives a workspace connection. Tests pass "user" as the last
    // argument when they want a personal one.
    TobConnectorConnectionPO c = Connection(id, workspace, pub, owner_);
    c.OwnerUserID = owner_.ID;
    c.AuthorizedByUserID = authoriser_.ID;
    // Use requires the row's global uid to equal the authoriser's. Tests that need an unusable row
    // overwrite this field afterwards.
    c.GlobalUID = authoriser_.GlobalUID;
    return c;
  }
  // n workspace connections (ids prefix0..), inserted in one statement per 100.
  void InsertShared(int n, const std::string& prefix, const std::string& workspace = "P") {
    // Ids are the prefix plus a running number, so two calls in one test need different prefixes.
    // With n = 0 the list is empty and nothing is added.
    std::vector<TobConnectorConnectionPO> rows;
    for (int i = 0; i < n; ++i) rows.push_back(Shared(prefix + std::to_string(i), workspace));
    ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));
  }
  // The request of caller_ in P (named as source, in the namespace ns) with the owner's and the
  // authoriser's admissions.
  Context Request(Role role, std::string source = "", std::string ns = "public") {
    return RequestOf(role, std::move(source), std::move(ns)).Build();
  }
  // Returns the unfinished request, so a test can store it in a case table or build it later over
  // a context of its own.
  ConnectorRequest RequestOf(Role role, std::string source = "", std::string ns = "public") {
    ConnectorRequest r;
    // The public workspace is P throughout. Only the source and the namespace change when a test
    // lets the caller name a legacy id.
    r.Scope(caller_.ID, "P", std::move(source), std::move(ns));
    switch (role) {
      case Role::kOwner:
        r.Admit(caller_, "P", "owner");
        break;
      case Role::kAdmin:
        r.Admit(caller_, "P", "admin");
        break;
      case Role::kMember:
        r.Admit(caller_, "P", "member");
        break;
      case Role::kMarker:
        r.Marker(caller_.ID);
        break;
    }
    // Both parties must be admitted in P, because the listing counts only admitted users. Without
    // this line no row made by Shared would be usable.
    r.Admit(owner_, "P", "owner").Admit(authoriser_, "P", "member");
    return r;
  }
  // Keeps the order of the entries, so comparing the result checks the sort order as well as the
  // membership.
  std::vector<std::string> IDs(const std::vector<ConnectorAccess>& entries) {
    std::vector<std::string> ids;
    for (const ConnectorAccess& e : entries) ids.push_back(e.Connection.ID);
    return ids;
  }

  UserPO owner_, authoriser_, caller_;
};

// Checks the limit on each side alone and on the merged total. A nil want stands for success.
TEST_F(ConnectorListingTest, SharedLimit) {
  struct Case {
    const char* name;
    int underP, underL;
    Error want;
  };
  const std::vector<Case> cases = {
      {"256 under the public id", 256, 0, Error()},
      {"257 under the public id", 257, 0, ErrConnectorConflict},
      {"256 under the legacy id", 0, 256, Error()},
      {"257 under the legacy id", 0, 257, ErrConnectorConflict},
      {"200 under the public id and 100 under the legacy id", 200, 100, ErrConnectorConflict},
  };
  // Makes L the legacy id of P, so rows under L are read when the caller names P. It is seeded
  // once, since the cases clear only the connections.
  SeedWorkspace("L", "P");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case would otherwise add to the count and shift the limit.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM tob_connector_connections"));
    InsertShared(c.underP, "p");
    // For the 200 and 100 case to overflow, at least 57 of these rows must have a slot that is
    // free under P, since an occupied one is dropped before the total is taken.
    InsertShared(c.underL, "l", "L");
    Result<std::vector<ConnectorAccess>> got =
        ConnectorListAccess(store_, Request(Role::kMember), "P", caller_.ID);
    if (!c.want.IsNil()) {
      EXPECT_TRUE(ErrorOf(got).Is(c.want));
      continue;
    }
    ZELNOR_ASSERT_OK(got);
    ASSERT_EQ(got->size(), 256u);
    for (const ConnectorAccess& e : *got) {
      // Checks that the rows were also evaluated, not merely returned up to the limit.
      EXPECT_TRUE(e.CanUse);
      EXPECT_EQ(e.Connection.WorkspaceID, "P");  // legacy rows are shown under the public id
    }
  }
}

// Lists the same workspace with 1, 50 and 256 shared rows and compares the statement counts. The
// counts are compared with each other and not with a fixed number, so the test does not pin how
// many statements a listing needs.
TEST_F(ConnectorListingTest, StatementsDoNotGrowWithSharedRows) {
  SeedWorkspace("L", "P");
  // A single personal row in every pass keeps the cost of personal rows constant, so a difference
  // can come only from the shared ones.
  Insert(Connection("mine", "P", "P", caller_, "user"));
  std::vector<size_t> sent;
  // Lives outside the loop because rows are kept between passes: 1 is inserted, then 49, then 206,
  // which brings the totals to 1, 50 and 256.
  int inserted = 0;
  for (int n : {1, 50, 256}) {
    // Every row with owners and authorisers of its own, admitted and live.
    std::vector<TobConnectorConnectionPO> rows;
    ConnectorRequest r;
    r.Scope(caller_.ID, "P").Admit(caller_, "P", "member");
    for (; inserted < n; ++inserted) {
      // Fresh users for each row make the distinct subjects grow to 2, 100 and 512. With one
      // common owner, a lookup per user would go unnoticed.
      UserPO o = SeedUser(), a = SeedUser();
      TobConnectorConnectionPO c = Connection("s" + std::to_string(inserted), "P", "P", o);
      c.OwnerUserID = o.ID;
      c.AuthorizedByUserID = a.ID;
      c.GlobalUID = a.GlobalUID;
      rows.push_back(c);
    }
    if (!rows.empty()) {
      ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows));
    }
    // The request is new in each pass while earlier rows remain, so every user seeded so far has
    // to be admitted again. The caller already has an admission from above.
    std::vector<UserPO> users;
    ZELNOR_ASSERT_OK(db_.Model<UserPO>().Find(ctx_, &users));
    for (const UserPO& u : users) {
      if (u.ID != caller_.ID) r.Admit(u, "P", "member");
    }
    // Cleared after the seeding and the users read, so only the listing itself is counted.
    statements_.Clear();
    Result<std::vector<ConnectorAccess>> got =
        ConnectorListAccess(store_, r.Build(), "P", caller_.ID);
    ZELNOR_ASSERT_OK(got);
    // The extra entry is the personal row "mine".
    ASSERT_EQ(got->size(), static_cast<size_t>(n) + 1);
    // Proves that the lookup found every owner and authoriser, since one that was missed would
    // make its row unusable.
    for (const ConnectorAccess& e : *got) EXPECT_TRUE(e.CanUse) << e.Connection.ID;
    sent.push_back(statements_.Sent());
  }
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1], sent[2]);
}

// Follows one connection limited to named members through the eyes of a plain member, a manager,
// an administrative reader and finally the named member.
TEST_F(ConnectorListingTest, SpecificMembersVisibility) {
  UserPO listed = SeedUser();
  TobConnectorConnectionPO c = Shared("specific");
  c.GrantMode = "specific_members";
  // The member list is stored as text in array form, so a user with id 12 gives "[12]". The caller
  // is not in it.
  c.MemberUserIDs = "[" + std::to_string(listed.ID) + "]";
  Insert(c);
  // A control row open to the whole workspace. If it fails as well, the cause is not the member
  // list.
  Insert(Shared("whole"));
  struct Case {
    const char* name;
    Role role;
    bool sees;
    bool canUse, canManage;
  };
  const std::vector<Case> cases = {
      {"member not granted", Role::kMember, false, false, false},
      {"manager not granted", Role::kAdmin, true, false, true},
      {"administrative read", Role::kMarker, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ConnectorAccess>> got =
        ConnectorListAccess(store_, Request(c.role), "P", caller_.ID);
    ZELNOR_ASSERT_OK(got);
    // Points into the result of this pass and stays null when the row is not listed, which is what
    // the first case expects.
    const ConnectorAccess* entry = nullptr;
    for (const ConnectorAccess& e : *got) {
      if (e.Connection.ID == "specific") entry = &e;
      if (e.Connection.ID == "whole") {
        EXPECT_EQ(e.CanUse, c.role != Role::kMarker);  // the marker never uses a connection
      }
    }
    EXPECT_EQ(entry != nullptr, c.sees);
    if (entry != nullptr) {
      EXPECT_EQ(entry->CanUse, c.canUse);
      EXPECT_EQ(entry->CanManage, c.canManage);
      // Holds in every case that reaches it, because reconnecting needs CanUse and neither the
      // manager nor the marker is granted here.
      EXPECT_FALSE(entry->CanReconnect);
      // The owner is judged apart from the caller, so it is filled in even when the caller may not
      // use the row.
      EXPECT_TRUE(entry->Owner.has_value());
      EXPECT_EQ(entry->Actor.AdminRead, c.role == Role::kMarker);
    }
  }
  // The listed member uses it.
  Context ctx = ConnectorRequest()
                    .Scope(listed.ID, "P")
                    .Admit(listed, "P", "member")
                    .Admit(owner_, "P", "owner")
                    .Admit(authoriser_, "P", "member")
                    .Build();
  Result<std::vector<ConnectorAccess>> got = ConnectorListAccess(store_, ctx, "P", listed.ID);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"specific", "whole"}));
  for (const ConnectorAccess& e : *got) EXPECT_TRUE(e.CanUse);
}

// Spoils the owner in three ways and checks that the connection stays listed but cannot be used. A
// last step leaves both users intact and changes the uid on the row instead.
TEST_F(ConnectorListingTest, SubjectsThatDoNotCount) {
  struct Case {
    const char* name;
    std::function<void()> spoil;  // what happens to the owner
    bool ownerAbsent;
  };
  const std::vector<Case> cases = {
      {"owner fenced", [&] { Fence("user", std::to_string(owner_.ID)); }, true},
      {"owner deleted",
       [&] {
         ZELNOR_ASSERT_OK(
             db_.Exec(ctx_, "UPDATE users SET delete_at = now() WHERE id = ?", owner_.ID));
       },
       true},
      {"owner blocked again after a release",
       [&] {
         ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                                   "UPDATE users SET zelnor_risk_action_id = 'a2', "
                                   "zelnor_risk_released_at = now() WHERE id = ?",
                                   owner_.ID));
       },
       true},
  };
  Insert(Shared("c1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
    // Undoes what the previous case did to the users, so each spoil acts alone.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE users SET delete_at = NULL, zelnor_risk_action_id = '', "
                              "zelnor_risk_released_at = NULL"));
    c.spoil();
    // The manager is included to show that the role does not bring back the right to use.
    for (Role role : {Role::kMember, Role::kAdmin}) {
      Result<std::vector<ConnectorAccess>> got =
          ConnectorListAccess(store_, Request(role), "P", caller_.ID);
      ZELNOR_ASSERT_OK(got);
      ASSERT_EQ(got->size(), 1u);  // still granted (whole workspace), so still listed
      EXPECT_EQ((*got)[0].Owner.has_value(), !c.ownerAbsent);
      // Only the owner was spoiled, so the authoriser is still reported. The two parties are
      // looked up independently.
      EXPECT_TRUE((*got)[0].Authorizer.has_value());
      EXPECT_FALSE((*got)[0].CanUse);
      EXPECT_FALSE((*got)[0].CanReconnect);
    }
  }
  // The authoriser's global uid no longer matches the row's.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE users SET delete_at = NULL, zelnor_risk_action_id = ''"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE tob_connector_connections SET global_uid = 'other'"));
  Result<std::vector<ConnectorAccess>> got =
      ConnectorListAccess(store_, Request(Role::kMember), "P", caller_.ID);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_FALSE((*got)[0].CanUse);
  // Both parties still count here, so CanUse is false because of the uid comparison alone.
  EXPECT_TRUE((*got)[0].Owner.has_value());
}

// Lists the same data twice, first by the public id, where legacy rows are merged in, then by the
// legacy id, where rows with an occupied slot are taken out.
TEST_F(ConnectorListingTest, LegacyRows) {
  SeedWorkspace("L", "P");
  // Personal rows under the legacy id: one whose slot holds a removed row under P (hidden), one
  // free (shown under P), one of another public workspace (hidden).
  TobConnectorConnectionPO hidden = Connection("legacy-hidden", "L", "P", caller_, "user");
  hidden.ProviderKey = "x";
  Insert(hidden);
  TobConnectorConnectionPO removed = Connection("removed", "P", "P", caller_, "user");
  removed.ProviderKey = "x";
  // A removed row is not listed itself but still occupies slot "x", and that is enough to hide
  // legacy-hidden.
  removed.RemovedAt = Time::Now();
  Insert(removed);
  Insert(Connection("legacy-free", "L", "P", caller_, "user"));
  Insert(Connection("legacy-other", "L", "Q", caller_, "user"));
  Insert(Connection("mine", "P", "P", caller_, "user"));
  // Shared: one under L whose slot is live under P.
  TobConnectorConnectionPO shadowed = Shared("legacy-shadowed", "L");
  shadowed.ProviderKey = "y";
  Insert(shadowed);
  TobConnectorConnectionPO live = Shared("live");
  live.ProviderKey = "y";
  Insert(live);
  // Its provider key is not "y", so its slot is free and it joins the list.
  Insert(Shared("legacy-shared", "L"));

  Result<std::vector<ConnectorAccess>> got =
      ConnectorListAccess(store_, Request(Role::kMember), "P", caller_.ID);
  ZELNOR_ASSERT_OK(got);
  // Personal rows come first, and within each group the merged row follows the one stored under P.
  // legacy-hidden loses to slot "x", legacy-shadowed to slot "y", and legacy-other belongs to Q.
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"mine", "legacy-free", "live", "legacy-shared"}));
  for (const ConnectorAccess& e : *got) EXPECT_EQ(e.Connection.WorkspaceID, "P");

  // The caller names the legacy id: rows under L whose slot is occupied under P are dropped, and
  // so are rows of another public workspace.
  got = ConnectorListAccess(store_, Request(Role::kMember, "L", "legacy"), "L", caller_.ID);
  ZELNOR_ASSERT_OK(got);
  // mine and live are stored under P and are not read for L. The rows on slots "x" and "y" are
  // dropped because those slots are occupied under P.
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"legacy-free", "legacy-shared"}));
}

// A manager of P never meets a connection of another public workspace: not listed, not read, not
// changed, whether the row sits under P's own id or under a legacy id that is another
// workspace's public id.
TEST_F(ConnectorListingTest, RowsOfAnotherPublicWorkspaceStayOutOfReach) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::string named;  // the id the caller names
    ConnectorRequest request;
    bool listingConflicts;  // the listing refuses instead of leaving the row out
  };
  // In the first case L is both the legacy id of P and the public id of Y, so the name is
  // ambiguous and the listing must refuse. In the second case the name is clear and the row is
  // simply left out.
  const std::vector<Case> cases = {
      {"legacy id that is another workspace's public id",
       [&] {
         SeedWorkspace("L", "P");
         SeedWorkspace("Y", "L");
         Insert(Shared("x-conn", "L", "L"));
       },
       "L", RequestOf(Role::kAdmin, "L", "legacy"), true},
      {"row of Q stored under P", [&] { Insert(Shared("x-conn", "P", "Q")); }, "P",
       RequestOf(Role::kAdmin), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM tob_connector_connections"));
    // The workspace links of the first case must go as well, or they would still apply in the
    // second.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM workspaces"));
    c.seed();
    const Context ctx = c.request.Build();
    Result<std::vector<ConnectorAccess>> listed =
        ConnectorListAccess(store_, ctx, c.named, caller_.ID);
    if (c.listingConflicts) {
      EXPECT_TRUE(ErrorOf(listed).Is(ErrConnectorConflict)) << ErrorOf(listed).Text();
    } else {
      ZELNOR_ASSERT_OK(listed);
      EXPECT_EQ(IDs(*listed), std::vector<std::string>{});
    }
    // Any error will do for the reads and changes below. What matters is that none of them
    // succeeds.
    EXPECT_FALSE(ConnectorGet(store_, ctx, c.named, caller_.ID, "x-conn").has_value());
    EXPECT_FALSE(
        ConnectorInspectConnection(store_, ctx, c.named, caller_.ID, "x-conn").has_value());
    EXPECT_FALSE(
        ConnectorSetEnabled(store_, ctx, c.named, caller_.ID, "x-conn", false, 1).has_value());
    EXPECT_FALSE(ConnectorDelete(store_, ctx, c.named, caller_.ID, "x-conn").ok());
    std::vector<TobConnectorConnectionPO> rows;
    // Read directly from the table, without the access rules. An unset RemovedAt shows that the
    // delete did nothing; an unchanged version and enabled flag show the same for
    // ConnectorSetEnabled.
    ZELNOR_ASSERT_OK(
        db_.Model<TobConnectorConnectionPO>().Where("id = ?", "x-conn").Find(ctx_, &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].RemovedAt.has_value());
    EXPECT_EQ(rows[0].Version, 1);
    EXPECT_EQ(rows[0].Status, "active");
    EXPECT_TRUE(rows[0].Enabled);
  }
}

// Sets ConnectorListAccess against ConnectorList on the same rows, so the expected lists differ by
// exactly the shared row that cannot be used.
TEST_F(ConnectorListingTest, ListKeepsPersonalRowsAndUsableSharedRows) {
  TobConnectorConnectionPO personal = Connection("mine", "P", "P", caller_, "user");
  personal.GlobalUID = "another";  // CanUse false
  Insert(personal);
  Insert(Shared("usable"));
  TobConnectorConnectionPO unusable = Shared("unusable");
  unusable.GlobalUID = "another";  // CanUse false, still listed to the grantee
  Insert(unusable);
  TobConnectorConnectionPO elsewhere = Shared("elsewhere");
  elsewhere.OstrandeWorkspaceID = "Q";  // another public workspace's: never listed
  Insert(elsewhere);
  Result<std::vector<ConnectorAccess>> entries =
      ConnectorListAccess(store_, Request(Role::kMember), "P", caller_.ID);
  ZELNOR_ASSERT_OK(entries);
  // The personal row leads and the shared rows follow by provider key. "unusable" is present
  // because the caller is still granted.
  EXPECT_EQ(IDs(*entries), (std::vector<std::string>{"mine", "unusable", "usable"}));
  Result<std::vector<TobConnectorConnectionPO>> rows =
      ConnectorList(store_, Request(Role::kMember), "P", caller_.ID);
  ZELNOR_ASSERT_OK(rows);
  std::vector<std::string> ids;
  for (const TobConnectorConnectionPO& r : *rows) ids.push_back(r.ID);
  // "mine" is kept although CanUse is false for it too, since the filter applies to workspace rows
  // only.
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "usable"}));
}

// Covers the ways to pass an inspection: the right to use, the right to manage, or a grant without
// use. Without one of them the answer is forbidden, and an unknown id is not found.
TEST_F(ConnectorListingTest, Inspection) {
  TobConnectorConnectionPO specific = Shared("specific");
  // No member ids are set, so the caller is not granted.
  specific.GrantMode = "specific_members";
  Insert(specific);
  TobConnectorConnectionPO broken = Shared("broken");
  // The uid matches no authoriser, so the row cannot be used. The member passes through the grant
  // alone, which is why canUse stays false in that case.
  broken.GlobalUID = "other";
  Insert(broken);
  Insert(Shared("whole"));
  struct Case {
    const char* name;
    Role role;
    std::string id;
    Error want;
    bool canUse = false;
  };
  const std::vector<Case> cases = {
      {"member, granted and usable", Role::kMember, "whole", Error(), true},
      {"member, granted but not usable", Role::kMember, "broken", Error()},
      {"member, not granted", Role::kMember, "specific", ErrConnectorForbidden},
      {"manager, not granted", Role::kAdmin, "specific", Error()},
      {"unknown id", Role::kMember, "nope", ErrConnectorNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ConnectorAccess> got =
        ConnectorInspectConnection(store_, Request(c.role), "P", caller_.ID, c.id);
    // Runs next to the inspection because both must agree on every case, in the error as well as
    // in the row.
    Result<TobConnectorConnectionPO> row =
        ConnectorGet(store_, Request(c.role), "P", caller_.ID, c.id);
    if (!c.want.IsNil()) {
      EXPECT_TRUE(ErrorOf(got).Is(c.want));
      EXPECT_TRUE(ErrorOf(row).Is(c.want));
      continue;
    }
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->CanUse, c.canUse);
    ZELNOR_ASSERT_OK(row);
    EXPECT_EQ(row->ID, c.id);
  }
}

// Checks which user ids are reported, in what order and to whom. The id prefixes a to d matter,
// since the rows are read in id order.
TEST_F(ConnectorListingTest, SubjectIDs) {
  UserPO other = SeedUser(), third = SeedUser();
  // Owned and authorised by the caller.
  TobConnectorConnectionPO own = Connection("own", "P", "P", caller_);
  Insert(own);
  Result<std::vector<int64_t>> ids =
      SharedConnectorSubjectIDs(store_, Request(Role::kMember), "P", caller_.ID, "");
  ZELNOR_ASSERT_OK(ids);
  // Owner and authoriser are both the caller, who is never reported, so nothing is left.
  EXPECT_TRUE(ids->empty());

  // A row of another public workspace stored under P adds nothing.
  TobConnectorConnectionPO foreign = Shared("b-foreign");
  foreign.OstrandeWorkspaceID = "Q";
  Insert(foreign);
  // A specific row that omits the caller: only managers see its subjects.
  TobConnectorConnectionPO specific = Shared("c-specific");
  specific.OwnerUserID = other.ID;
  specific.AuthorizedByUserID = third.ID;
  specific.GrantMode = "specific_members";
  Insert(specific);
  // Repeats and the caller are listed once, in order of first appearance.
  TobConnectorConnectionPO mixed = Shared("a-mixed");
  mixed.OwnerUserID = authoriser_.ID;
  mixed.AuthorizedByUserID = caller_.ID;
  Insert(mixed);
  Insert(Shared("d-whole"));

  // As a member: a-mixed gives the authoriser and skips the caller, b-foreign and c-specific give
  // nothing, and d-whole gives the owner while its authoriser is a repeat.
  ids = SharedConnectorSubjectIDs(store_, Request(Role::kMember), "P", caller_.ID, "");
  ZELNOR_ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{authoriser_.ID, owner_.ID}));
  ids = SharedConnectorSubjectIDs(store_, Request(Role::kAdmin), "P", caller_.ID, "");
  ZELNOR_ASSERT_OK(ids);
  // A manager also sees c-specific, whose two users come between those of a-mixed and d-whole.
  EXPECT_EQ(*ids, (std::vector<int64_t>{authoriser_.ID, other.ID, third.ID, owner_.ID}));
  ids = SharedConnectorSubjectIDs(store_, Request(Role::kAdmin), "P", caller_.ID, "c-specific");
  ZELNOR_ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{other.ID, third.ID}));
  // Naming the foreign row directly does not help, not even for a manager.
  ids = SharedConnectorSubjectIDs(store_, Request(Role::kAdmin), "P", caller_.ID, "b-foreign");
  ZELNOR_ASSERT_OK(ids);
  EXPECT_TRUE(ids->empty());
}

// Takes one stored row as the snapshot, changes the table or the snapshot, and checks which error
// the comparison gives.
TEST_F(ConnectorListingTest, Snapshot) {
  Insert(Shared("c1"));
  Result<TobConnectorConnectionPO> seen =
      ConnectorGet(store_, Request(Role::kMember), "P", caller_.ID, "c1");
  ZELNOR_ASSERT_OK(seen);
  // The untouched row must pass first, so that the refusals below can be put down to the changes.
  ZELNOR_EXPECT_OK(ConnectorCheckSnapshot(store_, Request(Role::kMember), "P", caller_.ID, &*seen));
  struct Case {
    const char* name;
    std::string change;  // SQL applied to c1 before the check
    Error want;
    std::function<void(TobConnectorConnectionPO&)> expect = nullptr;  // changes the expected row
  };
  const std::vector<Case> cases = {
      {"version", "version = version + 1", ErrConnectorConflict},
      {"authorization id", "authorization_id = 'authz-2'", ErrConnectorConflict},
      {"global uid", "global_uid = 'g-2'", ErrConnectorIdentity},  // the use check refuses first
      {"enabled flag", "enabled = false", ErrConnectorConflict},
      {"disabled as seen", "enabled = false", ErrConnectorConflict,
       [](TobConnectorConnectionPO& r) { r.Enabled = false; }},
      {"not active", "status = 'reauthorization_required'", ErrConnectorConflict},
      {"owner left: not usable", "owner_user_id = 999999", ErrConnectorIdentity},
      {"removed", "removed_at = now()", ErrConnectorNotFound},
      {"unchanged", "", Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM tob_connector_connections"));
    // Puts the original row back with its id and version, so each case begins with a table that
    // matches the snapshot.
    Insert(*seen);
    // An empty change has to be skipped, as the statement would end after SET. No WHERE is needed
    // because the table holds only this row.
    if (!c.change.empty()) {
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE tob_connector_connections SET " + c.change));
    }
    TobConnectorConnectionPO expected = *seen;
    // Works on a copy, so seen stays intact for the next case. Here it makes snapshot and row both
    // disabled, which must still be a conflict.
    if (c.expect) c.expect(expected);
    Status st = ConnectorCheckSnapshot(store_, Request(Role::kMember), "P", caller_.ID, &expected);
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(st);
    } else {
      EXPECT_TRUE(ErrorOf(st).Is(c.want)) << (st.ok() ? "ok" : st.error().Text());
    }
  }
  // A snapshot that is not usable by the caller even though nothing changed.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE tob_connector_connections SET global_uid = 'x'"));
  TobConnectorConnectionPO expected = *seen;
  // The snapshot is brought in line with the row, so only the right to use can fail. The admin
  // role shows that being a manager does not replace it.
  expected.GlobalUID = "x";
  EXPECT_TRUE(
      ErrorOf(ConnectorCheckSnapshot(store_, Request(Role::kAdmin), "P", caller_.ID, &expected))
          .Is(ErrConnectorIdentity));
}

// Passes an empty and a white space id in each position, once as the connection and once as the
// workspace, and expects an answer without a single statement.
TEST_F(ConnectorListingTest, BlankIDsSendNothing) {
  const Context ctx = Request(Role::kMember);
  for (const char* id : {"", "  "}) {
    SCOPED_TRACE(std::string("[") + id + "]");
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(ConnectorInspectConnection(store_, ctx, "P", caller_.ID, id))
                    .Is(ErrConnectorNotFound));
    EXPECT_TRUE(ErrorOf(ConnectorGet(store_, ctx, "P", caller_.ID, id)).Is(ErrConnectorNotFound));
    TobConnectorConnectionPO blank;
    blank.ID = id;
    EXPECT_TRUE(ErrorOf(ConnectorCheckSnapshot(store_, ctx, "P", caller_.ID, &blank))
                    .Is(ErrConnectorInvalid));
    // From here on the blank value is the workspace id and no longer the connection id.
    EXPECT_TRUE(ErrorOf(ConnectorListAccess(store_, ctx, id, caller_.ID)).Is(ErrConnectorInvalid));
    EXPECT_TRUE(ErrorOf(ConnectorList(store_, ctx, id, caller_.ID)).Is(ErrConnectorInvalid));
    // Asks only for some error, without fixing which one.
    EXPECT_FALSE(ErrorOf(SharedConnectorSubjectIDs(store_, ctx, id, caller_.ID, "")).IsNil());
    // Checked once after all the calls, so a statement sent by one of them fails the pass.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  statements_.Clear();
  // Only white space is tried here. An empty connection id would mean all shared rows and would
  // send statements.
  Result<std::vector<int64_t>> none = SharedConnectorSubjectIDs(store_, ctx, "P", caller_.ID, "  ");
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(ErrorOf(ConnectorCheckSnapshot(store_, ctx, "P", caller_.ID, nullptr))
                  .Is(ErrConnectorInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Calls each function with contexts that have already ended and expects an error and no statement.
// ErrorOf reduces the different result types to a plain error, so all the calls fit in one table.
TEST_F(ConnectorListingTest, EndedContextsSendNothing) {
  Insert(Shared("c1"));
  // Kept unbuilt, because each call below builds it over the context it is handed and so combines
  // the admissions with the ended state.
  const ConnectorRequest req = RequestOf(Role::kMember);
  TobConnectorConnectionPO seen = Shared("c1");
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ConnectorListAccess",
           [&](const Context& c) {
             return ErrorOf(ConnectorListAccess(store_, req.Build(c), "P", caller_.ID));
           }},
          {"ConnectorList",
           [&](const Context& c) {
             return ErrorOf(ConnectorList(store_, req.Build(c), "P", caller_.ID));
           }},
          {"ConnectorInspectConnection",
           [&](const Context& c) {
             return ErrorOf(
                 ConnectorInspectConnection(store_, req.Build(c), "P", caller_.ID, "c1"));
           }},
          {"ConnectorGet",
           [&](const Context& c) {
             return ErrorOf(ConnectorGet(store_, req.Build(c), "P", caller_.ID, "c1"));
           }},
          {"SharedConnectorSubjectIDs",
           [&](const Context& c) {
             // The empty connection id is deliberate: a blank one would be answered before the
             // context is looked at.
             return ErrorOf(SharedConnectorSubjectIDs(store_, req.Build(c), "P", caller_.ID, ""));
           }},
          {"ConnectorCheckSnapshot",
           [&](const Context& c) {
             return ErrorOf(ConnectorCheckSnapshot(store_, req.Build(c), "P", caller_.ID, &seen));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
