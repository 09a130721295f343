/*
 * Runs the task-fact reads against seeded database rows and compares the results as
 * "task/objective=evidence" strings, so a changed order fails as surely as a wrong fact. The
 * fixture supplies the database, the clock, the row builders and a log of sent SQL; tests clear
 * that log just before the call whose statements they count. Table-driven tests share one database
 * across their cases, so each case deletes the previous case's rows before it seeds its own. The
 * referral tests add their own helpers for invitees and slots.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/taskcentre/taskcentre_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::TaskCentreTest;

using testsupport::kUser;
using testsupport::kWorkspace;

// Keeps the order in which the facts came back, so an expected list fixes both content and order,
// and a mismatch prints as readable text.
std::vector<std::string> Keys(const std::vector<TaskSourceFact>& facts) {
  std::vector<std::string> out;
  for (const TaskSourceFact& f : facts)
    out.push_back(f.TaskID + "/" + f.ObjectiveID + "=" + f.EvidenceKey);
  return out;
}

TEST_F(TaskCentreTest, Profile) {
  struct Case {
    const char* name;
    int64_t uid;
    std::string avatar, title;
    bool met;
  };
  // The second row stores user 42's path for user 43: the path is the same as in the first row,
  // but the folder's id no longer matches the owner. The placeholder rows show that title matching
  // ignores case and surrounding spaces.
  for (const Case& c : std::vector<Case>{
           {"complete", 42, "zelnor/creator/42/avatar/me.png", "Ada", true},
           {"another user's avatar", 43, "zelnor/creator/42/avatar/me.png", "Ada", false},
           {"placeholder in other case", 42, "creator/42/avatar/me.png", "  yOUR NAME  ", false},
           {"second placeholder", 42, "creator/42/avatar/me.png", "zelnor user", false},
           {"blank title", 42, "creator/42/avatar/me.png", "   ", false},
           {"default avatar", 42, "home/avatar-default.png", "Ada", false},
       }) {
    SCOPED_TRACE(c.name);
    // The cases reuse one profile id and mostly one user, so a row left behind could collide with
    // the next case or answer for it.
    Exec("DELETE FROM creator_profiles");
    CreatorProfilePO p;
    p.ID = "prof-uuid";
    p.UserID = c.uid;
    p.AvatarPath = c.avatar;
    p.BioTitle = c.title;
    Create(&p);
    Result<std::string> got = ReadTaskProfileFact(db_, ctx_, c.uid);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, c.met ? "prof-uuid" : "");
  }
  // The last case's profile is still stored, so an empty result here also shows that the lookup is
  // bound to the user id.
  Result<std::string> none = ReadTaskProfileFact(db_, ctx_, 999);
  ZELNOR_ASSERT_OK(none);
  EXPECT_EQ(*none, "");
}

TEST_F(TaskCentreTest, Brandkit) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // VALUES of (brandkit_id, created_by_user_id, deleted_at,
                                    // logo_assets, color_palettes, color_palette, typography)
    std::string want;
  };
  // A null color_palettes lets the older color_palette column count, and a hex value needs its
  // "#": "#abc" is usable, "abc" is not. The last row has a usable logo but an empty id, which
  // leaves no evidence key and so no fact.
  for (const Case& c : std::vector<Case>{
           {"older single palette",
            {"('k1', 42, NULL, NULL, NULL, '[{\"colors\":[{\"hex\":\"#abc\"}]}]', NULL)"},
            "k1"},
           {"colour without #",
            {"('k1', 42, NULL, NULL, NULL, '[{\"colors\":[{\"hex\":\"abc\"}]}]', NULL)"},
            ""},
           {"deleted kit", {"('k1', 42, now(), '[{\"url\":\"u\"}]', NULL, NULL, NULL)"}, ""},
           {"another user's kit", {"('k1', 7, NULL, '[{\"url\":\"u\"}]', NULL, NULL, NULL)"}, ""},
           {"font", {"('k1', 42, NULL, '[]', '[]', NULL, '[{\"Family\":\"Inter\"}]')"}, "k1"},
           {"valid row without id ends the search",
            {"('', 42, NULL, '[{\"url\":\"u\"}]', NULL, NULL, NULL)"},
            ""},
       }) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM brandkits");
    for (const std::string& row : c.rows) {
      Exec(
          "INSERT INTO brandkits (brandkit_id, created_by_user_id, deleted_at, logo_assets, "
          "color_palettes, color_palette, typography) VALUES " +
          row);
    }
    std::vector<TaskSourceFact> facts = Facts(kUser, kWorkspace, {"save_brandkit"});
    // An empty want means no fact at all, not a fact with an empty evidence key.
    EXPECT_EQ(Keys(facts),
              c.want.empty() ? std::vector<std::string>{}
                             : std::vector<std::string>{"save_brandkit/brandkit_saved=" + c.want});
  }
}

TEST_F(TaskCentreTest, Gallery) {
  // Each of the other three projects differs from p1 in one respect: it is deleted, in workspace
  // ws-2, or owned by user 7. Their templates below are approved and written by the user, so only
  // the project can rule them out.
  Project("p1", kUser, "", false, kWorkspace);
  Project("p-del", kUser, "", true, kWorkspace);
  Project("p-other", kUser, "", false, "ws-2");
  Project("p-theirs", 7, "", false, kWorkspace);
  struct Case {
    const char* name;
    std::string source, status, review;
    int64_t author;
    bool met;
  };
  // A non-empty review status outweighs the status in these rows: rejected with review pending
  // counts, pending with review rejected does not. With an empty review the status decides, and
  // both approved and pending count.
  for (const Case& c : std::vector<Case>{
           {"approved", "p1", "approved", "", kUser, true},
           {"pending without review", "p1", "pending", "", kUser, true},
           {"rejected with staged review", "p1", "rejected", "pending", kUser, true},
           {"pending and rejected review", "p1", "pending", "rejected", kUser, false},
           {"rejected", "p1", "rejected", "", kUser, false},
           {"deleted project", "p-del", "approved", "", kUser, false},
           {"other workspace", "p-other", "approved", "", kUser, false},
           {"someone else's project", "p-theirs", "approved", "", kUser, false},
       }) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM templates");
    Exec(
        "INSERT INTO templates (id, user_id, source_type, source_id, status, review_status) "
        "VALUES (77, " +
        std::to_string(c.author) + ", 'project', '" + c.source + "', '" + c.status + "', '" +
        c.review + "')");
    EXPECT_EQ(Keys(Facts(kUser, kWorkspace, {"publish_gallery"})),
              c.met ? std::vector<std::string>{"publish_gallery/gallery_public=77"}
                    : std::vector<std::string>{});
  }
}

// Accounts a1 and a2 spell the same platform differently and must merge into one fact. The last
// three each miss one condition: a4 is not connected, a5 has no provider value, and a6 is on an
// unknown platform.
TEST_F(TaskCentreTest, SocialAccountsGiveOneFactPerPlatform) {
  for (const auto& [id, platform, connected, provider] :
       std::vector<std::tuple<std::string, std::string, bool, std::string>>{
           {"a1", "TikTok", true, "p1"},
           {"a2", "tik-tok", true, "p2"},
           {"a3", "instagram", true, "p3"},
           {"a4", "facebook", false, "p4"},
           {"a5", "youtube", true, ""},
           {"a6", "myspace", true, "p6"}}) {
    SocialPublisherSocialAccountPO a =
        ::zelnor::testsupport::SocialAccountRow(kUser, "prof", provider);
    a.SocialAccountID = id;
    a.Platform = platform;
    if (connected) a.ConnectedAt = db_.Now();
    Create(&a);
  }
  // The plain task id requests both social objectives; no post is seeded, so only the account
  // facts appear.
  EXPECT_EQ(Keys(Facts(kUser, kWorkspace, {"social_connect_post"})),
            (std::vector<std::string>{"social_connect_post/social_bound=platform:tiktok",
                                      "social_connect_post/social_bound=platform:instagram"}));
}

TEST_F(TaskCentreTest, ObjectiveKeyReadsOnlyThatObjective) {
  // This connected account would yield a social_bound fact if that check ran, so the empty result
  // below means something.
  SocialPublisherSocialAccountPO a = ::zelnor::testsupport::SocialAccountRow(kUser, "prof", "p1");
  a.Platform = "tiktok";
  a.ConnectedAt = db_.Now();
  Create(&a);
  statements_.Clear();
  EXPECT_TRUE(Facts(kUser, kWorkspace, {"social_connect_post:social_posted"}).empty());
  // The post check may send SQL of its own. The two patterns catch a plain select from the
  // accounts table, while a join to it with an ON clause passes.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("social_publisher_social_accounts\" WHERE"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("FROM \"social_publisher_social_accounts\""), std::string::npos) << sql;
  }
  EXPECT_EQ(Keys(Facts(kUser, kWorkspace, {"social_connect_post:social_bound"})),
            (std::vector<std::string>{"social_connect_post/social_bound=platform:tiktok"}));
  // An objective needs its task prefix, so "social_bound" alone selects nothing. A list of unknown
  // names must not be treated like an empty list, which would run every check.
  statements_.Clear();
  EXPECT_TRUE(Facts(kUser, kWorkspace, {"nothing", "social_bound"}).empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(TaskCentreTest, SocialPostedPrefersDirectThenConnector) {
  Project("p1", kUser, kWorkspace);
  Version("r1", "default", kUser, kWorkspace, "p1");
  // The video's resource id r1 is the version seeded above, which ties the post to the user's own
  // project.
  ConnectorPost("c1", kUser, Videos({{"r1", ""}}), "p1");
  EXPECT_EQ(Keys(Facts(kUser, kWorkspace, {"social_connect_post:social_posted"})),
            (std::vector<std::string>{"social_connect_post/social_posted=c1"}));
  // The connector post stays stored, so the change from c1 to d1 shows that the direct post is
  // preferred and that one fact is returned, not two.
  LinkedAccount(kUser);
  DirectPost("d1", kUser, Videos({{"r1", ""}}));
  EXPECT_EQ(Keys(Facts(kUser, kWorkspace, {"social_connect_post:social_posted"})),
            (std::vector<std::string>{"social_connect_post/social_posted=d1"}));
}

TEST_F(TaskCentreTest, MCPBindingAtTheClock) {
  const Time now = clock_.StoredNow();
  // Gives a quoted SQL literal at an offset from the fixture's clock, ready to be joined into the
  // inserts below.
  auto at = [&](std::chrono::seconds d) { return "'" + now.Add(d).FormatRFC3339Nano() + "'"; };
  struct Case {
    const char* name;
    std::string binding_ws, grant_ws, grant_expiry, binding_expiry, client;
    bool revoked;
    std::vector<std::string> clients;
    bool met;
  };
  const auto later = at(std::chrono::seconds(60)), now_text = at(std::chrono::seconds(0));
  // An empty binding workspace fits any workspace, yet the grant's own workspace must still match.
  // Expiry must lie strictly after the clock: 60 seconds ahead passes, the exact instant fails. An
  // empty client list sets no limit, while a non-empty one must contain the binding's client.
  for (
      const Case& c : std::vector<Case>{
          {"valid", kWorkspace, kWorkspace, later, later, "cli", false, {}, true},
          {"binding in any workspace", "", kWorkspace, later, later, "cli", false, {}, true},
          {"grant of another workspace", "", "ws-2", later, later, "cli", false, {}, false},
          {"binding of another workspace",
           "ws-2",
           kWorkspace,
           later,
           later,
           "cli",
           false,
           {},
           false},
          {"grant expires now", kWorkspace, kWorkspace, now_text, later, "cli", false, {}, false},
          {"binding expires now", kWorkspace, kWorkspace, later, now_text, "cli", false, {}, false},
          {"revoked binding", kWorkspace, kWorkspace, later, later, "cli", true, {}, false},
          {"listed client", kWorkspace, kWorkspace, later, later, "cli", false, {"x", "cli"}, true},
          {"unlisted client", kWorkspace, kWorkspace, later, later, "cli", false, {"x"}, false},
      }) {
    SCOPED_TRACE(c.name);
    // Bindings are deleted before the grants and inserted after them, so no binding ever names a
    // missing grant.
    Exec("DELETE FROM capability_oauth_bindings");
    Exec("DELETE FROM capability_grants");
    Exec(
        "INSERT INTO capability_grants (id, user_id, workspace_id, application_id, expires_at) "
        "VALUES ('g1', 42, '" +
        c.grant_ws + "', 'app', " + c.grant_expiry + ")");
    Exec(
        "INSERT INTO capability_oauth_bindings (id, user_id, workspace_id, application_id, "
        "grant_id, client_id, revoked_at, expires_at) VALUES ('bind-1', 42, '" +
        c.binding_ws + "', 'app', 'g1', '" + c.client + "', " + (c.revoked ? "now()" : "NULL") +
        ", " + c.binding_expiry + ")");
    EXPECT_EQ(Keys(Facts(kUser, kWorkspace, {"connect_mcp"}, c.clients)),
              c.met ? std::vector<std::string>{"connect_mcp/mcp_authorized=bind-1"}
                    : std::vector<std::string>{});
  }
}

TEST_F(TaskCentreTest, AppLikeAndPublicApp) {
  App("(5, 'public', 'published', 1), (6, 'private', 'published', 1), "
      "(7, 'public', 'published', NULL), (8, 'public', 'draft', 1)");
  // The user likes all three apps, but each fails one condition: 6 is private, 7 has a null last
  // column, and 8 is a draft.
  Exec("INSERT INTO workflow_app_likes (app_id, user_id) VALUES (6, 42), (7, 42), (8, 42)");
  EXPECT_TRUE(Facts(kUser, kWorkspace, {"like_app"}).empty());
  Exec("INSERT INTO workflow_app_likes (app_id, user_id) VALUES (5, 42)");
  EXPECT_EQ(Keys(Facts(kUser, kWorkspace, {"like_app"})),
            (std::vector<std::string>{"like_app/app_liked=5"}));
  ZELNOR_EXPECT_OK(TaskPublicApp(handle_, ctx_, "5"));
  // App 99 has no row; it gets the same error as the apps that exist but do not qualify.
  for (const char* id : {"6", "7", "8", "99"}) {
    Status st = TaskPublicApp(handle_, ctx_, id);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << id;
  }
  // The last id has 20 digits and exceeds the int64 maximum of 9223372036854775807, so it is
  // refused as not a valid id, with no statement sent.
  for (const char* id : {"", "  ", "0", "-5", "5a", "abc", "99999999999999999999"}) {
    statements_.Clear();
    Status st = TaskPublicApp(handle_, ctx_, id);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << id;
    EXPECT_EQ(statements_.Sent(), 0u) << id;
  }
}

// Two of the seven checks lose a table. The app like check runs after both, so its fact shows that
// the read went on past each failure.
TEST_F(TaskCentreTest, FailedCheckKeepsTheOtherFacts) {
  App("(5, 'public', 'published', 1)");
  Exec("INSERT INTO workflow_app_likes (app_id, user_id) VALUES (5, 42)");
  Exec("DROP TABLE brandkits");
  Exec("DROP TABLE capability_grants CASCADE");
  std::vector<TaskSourceFact> facts;
  Status st = ReadTaskStaticFacts(handle_, ctx_, kUser, kWorkspace, {}, {}, &facts);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(Keys(facts), (std::vector<std::string>{"like_app/app_liked=5"}));
  const std::string text = st.error().Text();
  EXPECT_NE(text.find("brandkits"), std::string::npos) << text;
  EXPECT_NE(text.find("\n"), std::string::npos) << text;
  EXPECT_NE(text.find("capability_"), std::string::npos) << text;
}

// Seeds invitees and frozen slots with plain SQL. Slot keys are text, so a test can store keys
// that are not valid user ids.
class TaskReferralTest : public TaskCentreTest {
 protected:
  void Invitee(int64_t id, bool rewarded = false, int64_t inviter = kUser) {
    Exec("INSERT INTO users (id, invited_by_user_id, first_publish_rewarded) VALUES (" +
         std::to_string(id) + ", " + std::to_string(inviter) + ", " +
         (rewarded ? "true" : "false") + ")");
  }
  void Slot(int slot, const std::string& key, const std::string& activity = "classroom") {
    Exec(
        "INSERT INTO task_center_invite_slots (user_id, activity_id, evidence_key, slot) VALUES "
        "(42, '" +
        activity + "', '" + key + "', " + std::to_string(slot) + ")");
  }
  // Passes the read's error on unchanged, so tests can compare its exact text.
  Result<std::vector<std::string>> Read() {
    Result<std::vector<TaskSourceFact>> facts = ReadTaskReferralFacts(handle_, ctx_, kUser);
    if (!facts) return Fail(facts.error());
    return Keys(*facts);
  }
};

// Ids are inserted in descending order, so insertion order cannot give the expected result. Of 3,
// 5, 7, 9 and 11 the lowest three are taken; user 2 is lower and rewarded but was invited by
// someone else.
TEST_F(TaskReferralTest, LowestThreeWithoutSlots) {
  for (int64_t id : {11, 9, 7, 5, 3}) Invitee(id, id == 5);
  Invitee(2, true, 1000);
  Result<std::vector<std::string>> got = Read();
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got,
            (std::vector<std::string>{
                "invite_friends/invite_registered=3", "invite_friends/invite_registered=5",
                "invite_friends/invite_registered=7", "invite_friends/invite_video_submitted=5"}));
}

// Slots 1 and 2 hold 9 and 7, yet 7 is listed first: frozen invitees are ordered by id, not by
// slot. Then 3 fills the one free place. The slot for "other" belongs to another activity and must
// not move 3 forward.
TEST_F(TaskReferralTest, FrozenSlotsComeFirst) {
  for (int64_t id : {11, 9, 7, 5, 3}) Invitee(id, id == 9);
  Slot(1, "9");
  Slot(2, "7");
  Slot(1, "3", "other");
  Result<std::vector<std::string>> got = Read();
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got,
            (std::vector<std::string>{
                "invite_friends/invite_registered=7", "invite_friends/invite_registered=9",
                "invite_friends/invite_registered=3", "invite_friends/invite_video_submitted=9"}));
  // Three slots: no further invitee; a slot naming someone no longer invited is dropped.
  Slot(3, "500");
  got = Read();
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"invite_friends/invite_registered=7",
                                            "invite_friends/invite_registered=9",
                                            "invite_friends/invite_video_submitted=9"}));
}

TEST_F(TaskReferralTest, InvalidSlotKeyFailsTheRead) {
  // A valid invitee exists, so a read that merely skipped the bad key would succeed with a fact
  // for 3.
  Invitee(3);
  for (const char* key : {"abc", "0", "-4", "7x", ""}) {
    SCOPED_TRACE(key);
    Exec("DELETE FROM task_center_invite_slots");
    Slot(1, key);
    Result<std::vector<std::string>> got = Read();
    ASSERT_FALSE(got.has_value());
    // The text is spelled out instead of using the constant, so a change to the constant's wording
    // fails here.
    EXPECT_EQ(got.error().Text(), "invalid task center invitee identity");
  }
}

TEST_F(TaskReferralTest, SlotTableKeepsItsBounds) {
  // Slot 4 breaks the table's check, which allows 1 to 3.
  Result<int64_t> r = db_.Exec(ctx_,
                               "INSERT INTO task_center_invite_slots (user_id, activity_id, "
                               "evidence_key, slot) VALUES (42, 'classroom', '5', 4)");
  EXPECT_FALSE(r.has_value());
  Slot(1, "5");
  // Key 6 differs from key 5, so the primary key permits this row; the unique index over user,
  // activity and slot refuses it.
  r = db_.Exec(ctx_,
               "INSERT INTO task_center_invite_slots (user_id, activity_id, evidence_key, "
               "slot) VALUES (42, 'classroom', '6', 1)");
  EXPECT_FALSE(r.has_value());
}

TEST_F(TaskCentreTest, DoneContextsSendNothing) {
  std::vector<TaskSourceFact> facts;
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ReadTaskProfileFact",
           [&](const Context& c) { return ErrorOf(ReadTaskProfileFact(db_, c, kUser)); }},
          {"ReadTaskReferralFacts",
           [&](const Context& c) { return ErrorOf(ReadTaskReferralFacts(handle_, c, kUser)); }},
          {"TaskPublicApp",
           [&](const Context& c) { return ErrorOf(TaskPublicApp(handle_, c, "5")); }},
          {"ReadTaskStaticFacts one check",
           [&](const Context& c) {
             // Requesting a single task keeps the result to one check's error instead of several
             // joined together.
             return ErrorOf(
                 ReadTaskStaticFacts(handle_, c, kUser, kWorkspace, {}, {"like_app"}, &facts));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
