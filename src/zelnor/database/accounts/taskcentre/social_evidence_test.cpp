/*
 * Runs the social evidence reader against a real PostgreSQL database. A test builds projects,
 * resource versions, accounts and posts with the fixture's helpers, then reads the fact through
 * Post and compares the target id, where an empty string means no evidence. The rows stay in place
 * between steps of a test, so later expectations also show that earlier posts are still refused.
 * Recorded statements let some tests check how many queries were sent, which requires clearing the
 * record after the setup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/taskcentre/social_evidence_internal.h"
#include "zelnor/database/accounts/taskcentre/taskcentre_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::TaskCentreTest;

using testsupport::kUser;
using testsupport::kWorkspace;

class TaskSocialPostTest : public TaskCentreTest {
 protected:
  // Uses a non-fatal check, because gtest's fatal ones need a function returning void. On failure
  // "<error>" is returned, so that a failed read cannot pass for the empty answer that many tests
  // expect.
  std::string Post(bool connector, int64_t uid = kUser, const std::string& ws = kWorkspace) {
    Result<std::string> got = ReadTaskSocialPostFact(db_, ctx_, uid, ws, connector);
    ZELNOR_EXPECT_OK(got);
    return got.value_or("<error>");
  }
  // Counts only statements that read the targets as their main table, with the name quoted or not;
  // the version and project queries of the matcher are left out.
  size_t TargetQueries() {
    size_t n = 0;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find("FROM social_publisher_publish_targets") != std::string::npos ||
          sql.find("FROM \"social_publisher_publish_targets\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

TEST_F(TaskSocialPostTest, DirectPathMatchesTheUsersReadyVideo) {
  Project("p1", kUser, kWorkspace);
  Version("r1", "default", kUser, kWorkspace, "p1");
  LinkedAccount(kUser);
  // The empty version id stands for "default", which is the version created above.
  DirectPost("t1", kUser, Videos({{"r1", ""}}));
  EXPECT_EQ(Post(false), "t1");
  // Not a connector post.
  EXPECT_EQ(Post(true), "");
}

TEST_F(TaskSocialPostTest, YouTubeTakesTheBatchVideosOnlyOnTheDirectPath) {
  Project("p1", kUser, kWorkspace);
  Version("own", "default", kUser, kWorkspace, "p1");
  Version("batch", "default", kUser, kWorkspace, "p1");
  LinkedAccount(kUser, "youtube");
  // The target lists a video that is not the user's; the batch lists the user's.
  DirectPost("t1", kUser, Videos({{"missing", ""}}), Videos({{"batch", ""}}), "youtube");
  // The target's own list is not empty, so this passes only because the platform is "youtube" and
  // the batch list takes its place.
  EXPECT_EQ(Post(false), "t1");
  // On the connector path the target's own video is used.
  ConnectorPost("t2", kUser, Videos({{"own", ""}}), "p1", "youtube");
  Exec(
      "UPDATE social_publisher_publish_batches SET post_payload = "
      "'{\"media\":[{\"resource_id\":\"missing\",\"media_type\":\"video\"}]}' WHERE batch_id = "
      "'b-t2'");
  EXPECT_EQ(Post(true), "t2");
  // Now neither list names an existing video. The direct post t1 would still match, but the
  // connector query does not see it.
  Exec(
      "UPDATE social_publisher_publish_targets SET post_payload = "
      "'{\"media\":[{\"resource_id\":\"missing\",\"media_type\":\"video\"}]}' WHERE target_id = "
      "'t2'");
  EXPECT_EQ(Post(true), "");
}

TEST_F(TaskSocialPostTest, EmptyTargetMediaFallsBackToTheBatch) {
  Project("p1", kUser, kWorkspace);
  Version("r1", "default", kUser, kWorkspace, "p1");
  LinkedAccount(kUser);
  DirectPost("t1", kUser, SocialPostPayload{}, Videos({{"r1", ""}}));
  EXPECT_EQ(Post(false), "t1");
}

TEST_F(TaskSocialPostTest, ConnectorPathNeedsAConfirmedStepAndALiveProject) {
  Project("p1", kUser, kWorkspace);
  Project("gone", kUser, kWorkspace, true);
  Version("r1", "default", kUser, kWorkspace, "p1");
  // Three posts that differ in one point each: t1 has an unconfirmed step, t2 a deleted project,
  // and t3 meets both conditions. As t1 and t2 sort before t3, the answer "t3" also proves that
  // they are filtered out rather than merely reached later.
  ConnectorPost("t1", kUser, Videos({{"r1", ""}}), "p1", "tiktok", false);
  EXPECT_EQ(Post(true), "");
  ConnectorPost("t2", kUser, Videos({{"r1", ""}}), "gone");
  EXPECT_EQ(Post(true), "");
  ConnectorPost("t3", kUser, Videos({{"r1", ""}}), "p1");
  EXPECT_EQ(Post(true), "t3");
  EXPECT_EQ(Post(true, kUser, "ws-other"), "");
}

// The six rules of the matcher, one reference at a time.
TEST_F(TaskSocialPostTest, MatcherRules) {
  // Each version differs from the plain r1 in one respect, so a refused row points to one rule.
  // Only r1's default version has storage paths, which the path cases rely on: the URL case
  // reduces to "oss/r1.mp4" and meets its oss_key.
  Project("p1", kUser, kWorkspace);
  Project("p-del", kUser, kWorkspace, true);
  Project("p-other-ws", kUser, "ws-2");
  Project("p-other-user", 7, kWorkspace);
  Version("r1", "default", kUser, kWorkspace, "p1", "video", "ready", "nas/r1.mp4", "oss/r1.mp4");
  Version("r1", "v2", kUser, kWorkspace, "p1");
  Version("r-del", "default", kUser, kWorkspace, "p-del");
  Version("r-ws2", "default", kUser, "ws-2", "p-other-ws");
  Version("r-foreign", "default", kUser, kWorkspace, "p-other-user");
  Version("r-noproj", "default", kUser, kWorkspace, "");
  Version("r-noproj-nows", "default", kUser, "", "");
  Version("r-image", "default", kUser, kWorkspace, "p1", "image");
  Version("r-pending", "default", kUser, kWorkspace, "p1", "video", "pending");
  Version("r-theirs", "default", 7, kWorkspace, "p1");
  struct Case {
    const char* name;
    taskVideoRef ref;
    std::string workspace;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"resource, default version", {.ResourceID = "r1"}, kWorkspace, true},
           {"resource, named version", {.ResourceID = "r1", .VersionID = "v2"}, kWorkspace, true},
           {"resource, unknown version",
            {.ResourceID = "r1", .VersionID = "v3"},
            kWorkspace,
            false},
           {"deleted project", {.ResourceID = "r-del"}, kWorkspace, false},
           {"another workspace", {.ResourceID = "r-ws2"}, kWorkspace, false},
           {"another user's project", {.ResourceID = "r-foreign"}, kWorkspace, false},
           {"no project, same workspace", {.ResourceID = "r-noproj"}, kWorkspace, true},
           {"no project, other workspace", {.ResourceID = "r-noproj"}, "ws-2", false},
           {"no project, both workspaces empty", {.ResourceID = "r-noproj-nows"}, "", true},
           {"no project or workspace, workspace asked",
            {.ResourceID = "r-noproj-nows"},
            kWorkspace,
            false},
           {"an image", {.ResourceID = "r-image"}, kWorkspace, false},
           {"not ready", {.ResourceID = "r-pending"}, kWorkspace, false},
           {"another owner", {.ResourceID = "r-theirs"}, kWorkspace, false},
           {"path by nas", {.Path = "nas/r1.mp4", .ProjectID = "p1"}, kWorkspace, true},
           {"path by URL",
            {.Path = "https://cdn.x.com/oss/r1.mp4", .ProjectID = "p1"},
            kWorkspace,
            true},
           {"path without project", {.Path = "nas/r1.mp4"}, kWorkspace, false},
           {"path of another project",
            {.Path = "nas/r1.mp4", .ProjectID = "p-del"},
            kWorkspace,
            false},
           {"resource and wrong path",
            {.ResourceID = "r1", .Path = "nas/x.mp4"},
            kWorkspace,
            false},
       }) {
    // Adds the case name to a failure inside the loop, where the line alone would not tell which
    // row broke.
    SCOPED_TRACE(c.name);
    Result<std::optional<taskVideoRef>> got =
        readTaskVideoEvidenceMatch(db_, ctx_, kUser, c.workspace, {c.ref});
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->has_value(), c.match);
  }
  // The first matching reference, as a copy; no references: no statement.
  Result<std::optional<taskVideoRef>> got = readTaskVideoEvidenceMatch(
      db_, ctx_, kUser, kWorkspace,
      {{.EvidenceKey = "a", .ResourceID = "r-del"}, {.EvidenceKey = "b", .ResourceID = "r1"}});
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // Reference a does find its version, but the project is deleted, so the search goes on to b.
  EXPECT_EQ((*got)->EvidenceKey, "b");
  // Drops the statements of the cases above; otherwise the count of zero below could not hold.
  statements_.Clear();
  got = readTaskVideoEvidenceMatch(db_, ctx_, kUser, kWorkspace, {});
  ZELNOR_ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(TaskSocialPostTest, StoredPayloadIsNormalisedOnRead) {
  Project("p1", kUser, kWorkspace);
  Version("r1", "default", kUser, kWorkspace, "p1");
  LinkedAccount(kUser);
  // This payload only gets the row created; the update below overwrites it with raw JSON. It needs
  // no WHERE because t1 is the only target.
  DirectPost("t1", kUser, Videos({{"x", ""}}));
  // Padded ids, a media type in capitals, out-of-order items: trimmed, lower-cased, sorted.
  Exec(
      "UPDATE social_publisher_publish_targets SET post_payload = '{\"media\":["
      "{\"resource_id\":\"nope\",\"media_type\":\"image\",\"sort_order\":0},"
      "{\"resource_id\":\"  r1 \",\"media_type\":\" VIDEO \",\"sort_order\":5}]}'");
  // The image comes first and is passed over. The second item matches only if its id is trimmed to
  // "r1" and its type becomes "video".
  EXPECT_EQ(Post(false), "t1");
}

TEST_F(TaskSocialPostTest, HundredUnmatchedTargetsCostTwoTargetQueries) {
  LinkedAccount(kUser);
  for (int i = 0; i < 100; ++i) {
    char id[16];
    // Three digits keep text order equal to numeric order: t000 to t099, and later t100 after
    // them. Without the zeros "t10" would sort before "t2".
    std::snprintf(id, sizeof id, "t%03d", i);
    DirectPost(id, kUser, Videos({{"nothing", ""}}));
  }
  statements_.Clear();
  EXPECT_EQ(Post(false), "");
  // The first page is full, so the walk cannot know that it was the last and asks once more. That
  // second query is also the last statement sent, because an empty page returns before matching.
  EXPECT_EQ(TargetQueries(), 2u);
  const std::vector<std::string> sql = statements_.Sql();
  ASSERT_FALSE(sql.empty());
  EXPECT_NE(sql.back().find("target_id >"), std::string::npos) << sql.back();
  // The 101st target, a match, is read by the second page.
  Project("p1", kUser, kWorkspace);
  Version("r1", "default", kUser, kWorkspace, "p1");
  DirectPost("t100", kUser, Videos({{"r1", ""}}));
  statements_.Clear();
  EXPECT_EQ(Post(false), "t100");
  EXPECT_EQ(TargetQueries(), 2u);
}

TEST_F(TaskSocialPostTest, DoneContextsSendNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ReadTaskSocialPostFact",
           [&](const Context& c) {
             return ErrorOf(ReadTaskSocialPostFact(db_, c, kUser, kWorkspace, false));
           }},
          {"readTaskVideoEvidenceMatch",
           [&](const Context& c) {
             // One reference is passed on purpose: an empty list would send nothing even with a
             // live context and prove nothing.
             return ErrorOf(
                 readTaskVideoEvidenceMatch(db_, c, kUser, kWorkspace, {{.ResourceID = "r"}}));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
