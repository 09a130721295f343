/*
 * Exercises grant validation, intent encoding and the comparison with a frozen intent against a
 * PostgreSQL database. The fixture seeds user rows and builds request contexts whose admissions
 * decide who may be listed, and the tests pass both to the functions under test. Where the number
 * or wording of statements matters, a test clears the statement recorder after seeding, so that it
 * sees just the calls being checked. The tests of context intents work on hand-written values and
 * seed no users.
 */
#include "zelnor/database/workspace/connectors/grants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"

namespace zelnor::database {
namespace {

using testsupport::ConnectorRequest;
using testsupport::ConnectorStoreTest;
using testsupport::ErrorOf;

class ConnectorGrantTest : public ConnectorStoreTest {
 protected:
  // n users admitted to P as members of caller's request (caller an owner of P).
  std::vector<UserPO> SeedMembers(int n) {
    // Inserts rows only. The admissions come from Request, so a seeded user who is not passed to
    // it exists but is not admitted.
    std::vector<UserPO> out;
    for (int i = 0; i < n; ++i) out.push_back(SeedUser());
    return out;
  }
  ConnectorRequest Request(const UserPO& caller, const std::vector<UserPO>& members,
                           const std::string& workspace = "P") {
    // Scope has to come before the caller's Admit: the builder compares the user with the scope to
    // tell the caller's own admission from the entries for other users. The workspace argument
    // moves only the members' admissions; the scope and the caller stay on P.
    ConnectorRequest r;
    r.Scope(caller.ID, "P").Admit(caller, "P", "owner");
    for (const UserPO& m : members) r.Admit(m, workspace, "member");
    return r;
  }
};

TEST_F(ConnectorGrantTest, Grants) {
  UserPO caller = SeedUser();
  std::vector<UserPO> m = SeedMembers(3);
  // Admitted below like the ordinary members, so the deletion time is the one thing that can get
  // this user refused.
  UserPO deleted = SeedUser({.DeleteAt = Time::Now()});
  UserPO unadmitted = SeedUser();
  UserPO guest = SeedUser();
  UserPO otherUID = SeedUser();
  // Carries a risk action id, which the grant does not look at; it reads only the id, global uid
  // and deletion time.
  UserPO blocked = SeedUser({.RiskActionID = "act-1"});
  // The unadmitted user is left out on purpose, and the guest is added separately because Request
  // admits everyone as "member".
  ConnectorRequest base = Request(caller, {m[0], m[1], m[2], deleted, blocked});
  base.Admit(guest, "P", "guest");
  // The admission is made from an altered copy while the row keeps its uid. As the eighth user
  // seeded, the row holds "gid-8" and the admission says "not-gid-8".
  UserPO renamed = otherUID;
  renamed.GlobalUID = "not-" + otherUID.GlobalUID;
  base.Admit(renamed, "P", "member");
  const Context ctx = base.Build();
  // The case that passes {c, a} expects a first, which relies on ids growing in the order of
  // seeding.
  const int64_t a = m[0].ID, b = m[1].ID, c = m[2].ID;
  // A nil err marks a case that must succeed with exactly the text in want; otherwise only the
  // error is compared.
  struct Case {
    const char* name;
    std::string mode;
    std::vector<int64_t> members;
    std::string want;  // "" with err
    Error err;
  };
  const std::vector<Case> cases = {
      {"whole, no members", "whole_workspace", {}, "[]", Error()},
      {"whole with members", "whole_workspace", {a}, "", ErrConnectorInvalid},
      {"specific, none", "specific_members", {}, "[]", Error()},
      {"specific, sorted",
       "specific_members",
       {c, a},
       "[" + std::to_string(a) + "," + std::to_string(c) + "]",
       Error()},
      {"repeat", "specific_members", {b, b}, "", ErrConnectorInvalid},
      {"zero", "specific_members", {0}, "", ErrConnectorInvalid},
      {"negative", "specific_members", {-b}, "", ErrConnectorInvalid},
      {"unknown user", "specific_members", {a, 999999}, "", ErrConnectorInvalid},
      {"not admitted", "specific_members", {unadmitted.ID}, "", ErrConnectorInvalid},
      {"deleted", "specific_members", {deleted.ID}, "", ErrConnectorInvalid},
      {"role that does not count", "specific_members", {guest.ID}, "", ErrConnectorInvalid},
      {"another global uid", "specific_members", {otherUID.ID}, "", ErrConnectorInvalid},
      {"risk-blocked members may be listed",
       "specific_members",
       {blocked.ID},
       "[" + std::to_string(blocked.ID) + "]",
       Error()},
      {"other mode", "everyone", {}, "", ErrConnectorInvalid},
  };
  // All cases share one context and these assertions, so the case name in the message is what
  // tells a failure apart.
  for (const Case& k : cases) {
    Result<std::string> got = connectorGrant(store_, ctx, "P", k.mode, k.members);
    if (k.err.IsNil()) {
      ASSERT_TRUE(got.has_value()) << k.name << ": " << got.error().Text();
      EXPECT_EQ(*got, k.want) << k.name;
    } else {
      EXPECT_TRUE(ErrorOf(got).Is(k.err)) << k.name;
    }
  }
}

TEST_F(ConnectorGrantTest, ThousandMembersAndOneMore) {
  UserPO caller = SeedUser();
  // One statement creates all 1001 users. Each gets its own global uid, since an empty one would
  // be refused even for an admitted member.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO users (external_id, email, global_uid, created_at, updated_at) "
               "SELECT 'bulk-' || g, 'b' || g || '@x.io', 'bulk-gid-' || g, now(), now() "
               "FROM generate_series(1, 1001) g"));
  std::vector<UserPO> users;
  // Ordering by id makes the list below ascending already, so it can be compared directly with the
  // sorted result.
  ZELNOR_ASSERT_OK(
      db_.Model<UserPO>().Where("external_id LIKE 'bulk-%'").Order("id").Find(ctx_, &users));
  ASSERT_EQ(users.size(), 1001u);
  const Context ctx = Request(caller, users).Build();
  std::vector<int64_t> ids;
  for (const UserPO& u : users) ids.push_back(u.ID);
  // Drops the statements of the seeding, so the count below covers the refused call alone.
  statements_.Clear();
  EXPECT_TRUE(
      ErrorOf(connectorGrant(store_, ctx, "P", "specific_members", ids)).Is(ErrConnectorInvalid));
  // 1001 ids exceed the limit of 1000, and the size is checked before the users are read, so no
  // row is locked for an oversized request.
  EXPECT_EQ(statements_.Sent(), 0u);
  // Exactly 1000 remain, the largest list that passes.
  ids.pop_back();
  Result<std::string> got = connectorGrant(store_, ctx, "P", "specific_members", ids);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Text that cannot be decoded falls back to an empty list, which differs from the 1000 ids and
  // fails the test.
  EXPECT_EQ(connectorMemberIDs(*got).value_or(std::vector<int64_t>{}), ids);
}

TEST_F(ConnectorGrantTest, RequestScopeOfAnotherWorkspace) {
  UserPO caller = SeedUser();
  UserPO m = SeedUser();
  // Selected as the legacy id L of P: checked against P's admissions.
  Context legacy = ConnectorRequest()
                       .Scope(caller.ID, "P", "L", "legacy")
                       .Admit(caller, "P", "owner")
                       .Admit(m, "P", "member")
                       .Build();
  // L is accepted because it is the legacy source id of the scope, and m is then found under P. Q
  // is neither the scope's workspace nor its source, so it is forbidden before any member is
  // looked at.
  Result<std::string> got = connectorGrant(store_, legacy, "L", "specific_members", {m.ID});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(ErrorOf(connectorGrant(store_, legacy, "Q", "specific_members", {m.ID}))
                  .Is(ErrConnectorForbidden));
  // Without a scope the admissions of the workspace id passed in count.
  Context none = ConnectorRequest().Admit(m, "W", "member").Build();
  ZELNOR_EXPECT_OK(connectorGrant(store_, none, "W", "specific_members", {m.ID}));
  // The admission is filed under W, so looking in P finds none. Without a scope there is nothing
  // to contradict, hence the error is about the member and not a forbidden workspace.
  EXPECT_TRUE(ErrorOf(connectorGrant(store_, none, "P", "specific_members", {m.ID}))
                  .Is(ErrConnectorInvalid));
}

TEST_F(ConnectorGrantTest, MembersAreLockedInAscendingOrder) {
  UserPO caller = SeedUser();
  std::vector<UserPO> m = SeedMembers(3);
  const Context ctx = Request(caller, m).Build();
  statements_.Clear();
  // Row locks last only as long as their transaction, so the grant runs on a store bound to tx, as
  // a caller that needs the locks would do. The ids go in as third, first, second to show that the
  // input order does not matter.
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Result<std::string> got = connectorGrant(store_.WithTx(tx), ctx, "P", "specific_members",
                                             {m[2].ID, m[0].ID, m[1].ID});
    if (!got) return Fail(got.error());
    return Ok();
  }));
  std::vector<std::string> sql = statements_.Sql();
  // The transaction's opening and closing statements surround the single query of the grant, which
  // is therefore at index 1.
  ASSERT_EQ(sql.size(), 3u);
  // The ids travel as one array parameter, so the text is the same for any number of members.
  // ORDER BY together with FOR SHARE is what gives the lock order.
  EXPECT_EQ(sql[1],
            "SELECT id, global_uid, delete_at FROM \"users\" WHERE (id = ANY($1)) ORDER BY id "
            "FOR SHARE");
}

TEST_F(ConnectorGrantTest, IntentInTheContextIsACopy) {
  EXPECT_FALSE(connectorContextIntent(ctx_).has_value());
  std::vector<int64_t> members = {7, 3};
  Context ctx = WithConnectorMetadataIntent(ctx_, " name ", "", members);
  // Changes the caller's vector after the call; the context must still hold {7, 3}.
  members.push_back(1);
  std::optional<ConnectorMetadataIntent> got = connectorContextIntent(ctx);
  ASSERT_TRUE(got.has_value());
  // Blanks, the empty mode and the member order come back untouched, because normalising is left
  // to encoding and comparing.
  EXPECT_EQ(*got, (ConnectorMetadataIntent{" name ", "", {7, 3}}));
  // The reverse direction: emptying the returned copy must not reach the intent in the context.
  got->MemberUserIDs.clear();
  EXPECT_EQ(connectorContextIntent(ctx)->MemberUserIDs, (std::vector<int64_t>{7, 3}));
}

TEST_F(ConnectorGrantTest, EncodedIntentBytes) {
  UserPO caller = SeedUser();
  std::vector<UserPO> m = SeedMembers(2);
  const Context ctx = Request(caller, m).Build();
  // 255 of these characters take 765 bytes, so the name is accepted only if the limit counts code
  // points and not bytes.
  std::string name255, name256;
  for (int i = 0; i < 255; ++i) name255 += "\xe2\x82\xac";  // U+20AC, three bytes
  name256 = name255 + "\xe2\x82\xac";
  // The variable names are not the values: three holds the id of the user seeded first, which must
  // come first in the encoded list.
  const std::string seven = std::to_string(m[1].ID), three = std::to_string(m[0].ID);
  struct Case {
    const char* name;
    std::string scope;
    ConnectorMetadataIntent intent;
    std::string want;
    Error err;
  };
  // The literal with the two separators is split after each escape because a hex escape takes in
  // all hex digits that follow, and the next letters, c and d, would be swallowed.
  const std::vector<Case> cases = {
      {"members sorted",
       "workspace",
       {"Ads", "specific_members", {m[1].ID, m[0].ID}},
       "{\"display_name\":\"Ads\",\"grant_mode\":\"specific_members\",\"member_user_ids\":[" +
           three + "," + seven + "]}",
       Error()},
      {"trimmed, escaped, default mode",
       "workspace",
       {"  <a> & b\xe2\x80\xa8"
        "c\xe2\x80\xa9"
        "d \t",
        "",
        {}},
       "{\"display_name\":\"\\u003ca\\u003e \\u0026 b\\u2028c\\u2029d\",\"grant_mode\":"
       "\"whole_workspace\",\"member_user_ids\":[]}",
       Error()},
      {"255 code points",
       "user",
       {name255, "whole_workspace", {}},
       "{\"display_name\":\"" + name255 +
           "\",\"grant_mode\":\"whole_workspace\",\"member_user_ids\":[]}",
       Error()},
      {"256 code points", "user", {name256, "", {}}, "", ErrConnectorInvalid},
      {"personal specific_members", "user", {"x", "specific_members", {}}, "", ErrConnectorInvalid},
      {"personal with members", "", {"x", "", {m[0].ID}}, "", ErrConnectorInvalid},
      {"invalid grant", "workspace", {"x", "whole_workspace", {m[0].ID}}, "", ErrConnectorInvalid},
  };
  // The text is compared byte for byte, so a change of key order, blanks or escaping fails here.
  for (const Case& c : cases) {
    Result<std::string> got = connectorEncodeIntent(store_, ctx, "P", c.scope, c.intent);
    if (c.err.IsNil()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_TRUE(ErrorOf(got).Is(c.err)) << c.name;
    }
  }
  // A personal intent under a scope of another workspace is refused by the grant's scope check.
  EXPECT_TRUE(ErrorOf(connectorEncodeIntent(store_, ctx, "Q", "user", {"x", "", {}}))
                  .Is(ErrConnectorForbidden));
}

TEST_F(ConnectorGrantTest, ContextIntentAgainstTheFrozenOne) {
  TobConnectorAttemptPO attempt;
  // The frozen texts are written out by hand, since the check reads only the context and the
  // attempt and needs no users or admissions.
  attempt.MetadataIntent =
      "{\"display_name\":\"Ads\",\"grant_mode\":\"specific_members\",\"member_user_ids\":[3,7]}";
  TobConnectorAttemptPO whole;
  whole.MetadataIntent =
      "{\"display_name\":\"Ads\",\"grant_mode\":\"whole_workspace\",\"member_user_ids\":[]}";
  TobConnectorAttemptPO none;
  TobConnectorAttemptPO garbled;
  // The name is a number and the mode is missing, so decoding gives nothing and an intent in the
  // context must conflict.
  garbled.MetadataIntent = "{\"display_name\":1}";
  // The attempt pointers refer to the locals above, which have to outlive the table. A nullopt
  // intent leaves the context without one.
  struct Case {
    const char* name;
    std::optional<ConnectorMetadataIntent> intent;
    const TobConnectorAttemptPO* attempt;
    bool pass;
  };
  // {3, 8} has as many members as [3,7] but lacks 7, while {3} already fails on the count. "Ads "
  // passes because the requested name is trimmed before it is compared.
  const std::vector<Case> cases = {
      {"no intent", std::nullopt, &none, true},
      {"members in another order", ConnectorMetadataIntent{"Ads", "specific_members", {7, 3}},
       &attempt, true},
      {"repeated member", ConnectorMetadataIntent{"Ads", "specific_members", {3, 3}}, &attempt,
       false},
      {"missing member", ConnectorMetadataIntent{"Ads", "specific_members", {3}}, &attempt, false},
      {"other member", ConnectorMetadataIntent{"Ads", "specific_members", {3, 8}}, &attempt, false},
      {"trailing blank", ConnectorMetadataIntent{"Ads ", "specific_members", {3, 7}}, &attempt,
       true},
      {"other name", ConnectorMetadataIntent{"Ad", "specific_members", {3, 7}}, &attempt, false},
      {"empty mode is whole", ConnectorMetadataIntent{"Ads", "", {}}, &whole, true},
      {"other mode", ConnectorMetadataIntent{"Ads", "whole_workspace", {3, 7}}, &attempt, false},
      {"nothing frozen", ConnectorMetadataIntent{"Ads", "", {}}, &none, false},
      {"frozen intent garbled", ConnectorMetadataIntent{"Ads", "", {}}, &garbled, false},
  };
  for (const Case& c : cases) {
    // Each case starts again from the plain context, so no intent carries over from the case
    // before.
    Context ctx = ctx_;
    if (c.intent) {
      ctx = WithConnectorMetadataIntent(ctx, c.intent->DisplayName, c.intent->GrantMode,
                                        c.intent->MemberUserIDs);
    }
    Status st = connectorCheckContextIntent(ctx, *c.attempt);
    if (c.pass) {
      ZELNOR_EXPECT_OK(st) << c.name;
    } else {
      EXPECT_TRUE(ErrorOf(st).Is(ErrConnectorConflict)) << c.name;
    }
  }
}

TEST_F(ConnectorGrantTest, EndedContextsSendNothing) {
  UserPO caller = SeedUser();
  std::vector<UserPO> m = SeedMembers(1);
  // Cancelled only after seeding, which needs a live context; the request built on top inherits
  // the cancellation.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  const Context ctx = Request(caller, m).Build(cancelled);
  statements_.Clear();
  // The member is valid and admitted, so the cancellation is the only cause of failure. It must
  // come through as it is and not as an invalid grant.
  EXPECT_TRUE(ErrorOf(connectorGrant(store_, ctx, "P", "specific_members", {m[0].ID}))
                  .Is(context::Canceled));
  EXPECT_TRUE(ErrorOf(FindWorkspaceLegacyIDs(store_, ctx, std::vector<std::string>{"P"}, true))
                  .Is(context::Canceled));
  // Covers both calls above: neither may send a statement once its context has ended.
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
