// Test helpers of the task-centre facts (test binaries only).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/socialposting/social_posting_host.h"
#include "tests/support/status_matchers.h"
#include "tests/support/taskcentre/task_centre_tables_testing.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/accounts/taskcentre/facts.h"
#include "zelnor/database/accounts/taskcentre/records.h"
#include "zelnor/database/accounts/taskcentre/social_evidence.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/socialpublisher/records.h"
#include "zelnor/database/publishing/socialpublisher/schema.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/records.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

// The user and public workspace most cases read.
inline constexpr int64_t kUser = 42;
// A std::string rather than a literal, as it is handed to helpers that take const std::string&;
// inline gives all including files the same object.
inline const std::string kWorkspace = "ws-1";

// A fresh PostgreSQL database with every table the facts read, and the handle on it.
class TaskCentreTest : public PostgresSessionTest {
 protected:
  // Creates the tables in three steps on top of the base fixture's database: those of the listed
  // records, the social publisher's, and those supplied by the task-centre support code.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, not this one. Without
    // this test the steps below would go on with a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    handle_ = Database(db_, false);
    Status st = db_.AutoMigrate<UserPO, CreatorProfilePO, ProjectPO, TemplatesPO,
                                ResourceVersionV2Descriptor, BrandkitPO, WorkflowAppPO,
                                WorkflowAppLikePO, TaskCenterInviteSlot>(ctx_);
    ZELNOR_ASSERT_OK(st);
    st = EnsureSocialPublisherTables(&handle_, ctx_);
    ZELNOR_ASSERT_OK(st);
    st = CreateTaskCentreHostTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
    // Leaves table creation out of the recorded statements. Rows inserted by a test come later, so
    // a test that counts queries clears the record again after its setup.
    statements_.Clear();
  }

  // Runs raw SQL for rows and states that the record helpers do not cover, such as overwriting a
  // stored payload. A failing statement is reported with its text.
  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // Workflow apps from VALUES rows of (id, visibility, status, published_version_id).
  void App(const std::string& rows) {
    // Slugs are derived from the ids, so app 5 gets "app-5" and apps with different ids do not
    // share one. Title, owner 1 and output type are the same for all rows.
    Exec(
        "INSERT INTO workflow_apps (id, slug, title, owner_user_id, output_type, visibility, "
        "status, published_version_id) SELECT v.id, 'app-' || v.id, 'App', 1, 'image', v.vis, "
        "v.st, v.pv FROM (VALUES " +
        rows + ") AS v(id, vis, st, pv)");
  }

  // A project of the user in the public workspace.
  void Project(const std::string& id, int64_t uid, const std::string& workspace,
               bool deleted = false, const std::string& legacy_workspace = "") {
    // The workspace argument fills ostrande_workspace_id, the column the evidence queries compare;
    // the older workspace_id gets legacy_workspace and is empty unless a test sets it.
    Exec(
        "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, "
        "is_deleted) VALUES ('" +
        id + "', " + std::to_string(uid) + ", '" + legacy_workspace + "', '" + workspace + "', " +
        (deleted ? "true" : "false") + ")");
  }

  // A version of a resource.
  void Version(const std::string& resource, const std::string& version, int64_t uid,
               const std::string& workspace, const std::string& project,
               const std::string& media = "video", const std::string& status = "ready",
               const std::string& nas_path = "", const std::string& oss_key = "") {
    // The defaults give a ready video, which is what the matcher's queries ask for. The paths
    // default to empty, so a version can be found by path only if the test names one.
    Exec(
        "INSERT INTO resource_versions_v2 (resource_id, version_id, owner_user_id, "
        "ostrande_workspace_id, project_id, media_type, status, nas_path, oss_key) VALUES ('" +
        resource + "', '" + version + "', " + std::to_string(uid) + ", '" + workspace + "', '" +
        project + "', '" + media + "', '" + status + "', '" + nas_path + "', '" + oss_key + "')");
  }

  // A payload carrying the given videos (resource id, version id).
  static SocialPostPayload Videos(std::vector<std::pair<std::string, std::string>> videos) {
    SocialPostPayload p;
    for (auto& [resource, version] : videos) {
      // The size is read while the item is being built, before it is added, so the videos are
      // numbered 0, 1, 2 in the order given and keep that order when the payload is sorted on
      // reading.
      p.Media.items.push_back(
          SocialPostMedia{.ResourceID = resource,
                          .ResourceVersionID = version,
                          .MediaType = "video",
                          .SortOrder = static_cast<int64_t>(p.Media.items.size())});
    }
    return p;
  }

  // Takes a pointer to any record type the session can create, so the post helpers share one
  // checked insert.
  void Create(auto* record) {
    Status st = db_.Create(ctx_, record);
    ZELNOR_ASSERT_OK(st);
  }

  // The user's linked account under the posting profile "prof-<uid>".
  void LinkedAccount(int64_t uid, const std::string& platform = "tiktok") {
    // The ids are derived from the uid alone: user 42 gets "acc-42", "prof-42" and "pa-42".
    // DirectPost builds the same strings, and the direct query joins target, batch and account on
    // them, so a change here must be made there too.
    const std::string u = std::to_string(uid);
    SocialPublisherSocialAccountPO a = SocialAccountRow(uid, "prof-" + u, "pa-" + u);
    a.SocialAccountID = "acc-" + u;
    a.Platform = platform;
    a.ConnectedAt = db_.Now();
    Create(&a);
  }

  // A directly posted target of the user (call LinkedAccount first).
  void DirectPost(const std::string& target, int64_t uid, const SocialPostPayload& payload,
                  const SocialPostPayload& batch_payload = {},
                  const std::string& platform = "tiktok", const std::string& project = "") {
    const std::string u = std::to_string(uid);
    // The batch id is the target id with "b-" in front; tests use this to update a batch directly,
    // as with "b-t2". Each post gets a batch of its own.
    SocialPublisherPublishBatchPO b = SocialBatchRow(uid, "prof-" + u, "b-" + target);
    // An empty project is accepted on the direct path, so most tests need no project for the post
    // itself, only for the video.
    b.ProjectID = project;
    b.PostPayload = batch_payload;
    Create(&b);
    SocialPublisherPublishTargetPO t = SocialTargetRow(b, "acc-" + u, target);
    t.Platform = platform;
    // The direct query compares this with the linked account's provider id and also demands a post
    // id that is not empty; leaving out either line would hide the target.
    t.ProviderAccountID = "pa-" + u;
    t.Status = "published";
    t.PlatformPostID = "post-" + target;
    t.PostPayload = payload;
    Create(&t);
  }

  // A target posted through a connector; confirmed: its step is confirmed by a person.
  void ConnectorPost(const std::string& target, int64_t uid, const SocialPostPayload& payload,
                     const std::string& project, const std::string& platform = "tiktok",
                     bool confirmed = true) {
    const std::string u = std::to_string(uid);
    // The profile is empty, as the connector path joins no social account. The batch payload is
    // not set either, so a test that needs one writes it with Exec.
    SocialPublisherPublishBatchPO b = SocialBatchRow(uid, "", "b-" + target);
    b.ProjectID = project;
    b.Provider = "connector";
    // The connector query requires a submission time on the batch and on the target, so both are
    // set.
    b.SubmittedAt = db_.Now();
    Create(&b);
    SocialPublisherPublishTargetPO t = SocialTargetRow(b, "", target);
    t.Provider = "connector";
    t.Platform = platform;
    t.Status = "published";
    t.PublishEnabled = true;
    t.SubmittedAt = db_.Now();
    t.PostPayload = payload;
    Create(&t);
    SocialPublisherPublishJobPO j = SocialJobRow(b, "j-" + target);
    // The job's provider is "connector_v2", while batch and target use "connector". The query
    // checks both spellings, so they must not be made alike.
    j.Provider = "connector_v2";
    Create(&j);
    SocialPublisherConnectorStepPO s;
    // The step links job and target: the query reaches the job through the batch and then looks
    // for a step naming the target. With confirmed false all other conditions still hold, which
    // lets a test isolate that one.
    s.JobID = j.JobID;
    s.TargetID = target;
    s.State = "published";
    s.ManualConfirmed = confirmed;
    s.ExternalID = "ext-" + target;
    Create(&s);
  }

  // Takes tasks before clients, the reverse of the order in which ReadTaskStaticFacts receives
  // them. Both are lists of strings, so a swap would compile unnoticed.
  std::vector<TaskSourceFact> Facts(int64_t uid, const std::string& workspace,
                                    std::vector<std::string> tasks = {},
                                    std::vector<std::string> clients = {}) {
    std::vector<TaskSourceFact> facts;
    Status st = ReadTaskStaticFacts(handle_, ctx_, uid, workspace, clients, tasks, &facts);
    // Non-fatal, since this function returns a value; after a failure the caller gets whatever
    // facts were collected.
    ZELNOR_EXPECT_OK(st);
    return facts;
  }

  const Context ctx_ = Context::Background();
  // Default-constructed here and assigned in SetUp, because db_ is ready only after the base
  // fixture has run.
  Database handle_;
};

}  // namespace zelnor::database::testsupport
