// Fixture of the review decision and recognition queue tests: the TV channel fixture with the audit
// log, a project p1 of user 7 to publish from, the guard's fence table, and helpers that make first
// publications and staged revisions with or without media and recognition state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/deletion_faults.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/publication.h"
#include "zelnor/database/publishing/templates/publication_content.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/database/publishing/tvchannel/tv_testing.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

inline const Time kReviewEpoch = Time::FromUnix(1700000000, 0);

// A binding JSON with media version version ("" for a binding without media).
inline std::string ReviewBinding(const std::string& version, const std::string& key = "k") {
  return "{\"resource_id\":\"r\",\"object_key\":\"" + key + "\",\"media_version\":\"" + version +
         "\",\"size\":1}";
}

// A recognition meta JSON of generation on queue.
inline std::string ReviewMeta(int64_t generation, const std::string& queue = "q") {
  return "{\"task_queue\":\"" + queue + "\",\"generation\":" + std::to_string(generation) + "}";
}

// Project p1 of owner 7 in workspace ws-1, with the TV catalog of TVChannelTest (featured_canvas,
// film, music), the audit log and the fence table; pub_ without and guarded_ with the
// account-deletion guard, both queuing recognitions on "recognition".
class PublicationFixture : public TVChannelTest {
 public:
  // The cases of the tables of the tests reach the fixture through a pointer.
  using TVChannelTest::ctx_;
  using TVChannelTest::Member;
  using TVChannelTest::Run;

 protected:
  void SetUp() override {
    TVChannelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<ProjectPO, WorkspacePO, TemplateAuditLogPO, AccountDeletionFencePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    WorkspacePO w;
    w.WorkspaceID = "ws-1";
    w.OstrandeWorkspaceID = "pub-ws-1";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
    ProjectPO p;
    p.ProjectID = "p1";
    p.UserID = 7;
    p.LegacyWorkspaceID = "ws-1";
    p.OstrandeWorkspaceID = "pub-ws-1";
    p.Type = "canvas";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
    clock_.Set(kReviewEpoch);
    pub_ = Database(db_, false);
    pub_.GalleryRecognitionQueue = "recognition";
    guarded_ = Database(db_, false);
    guarded_.GalleryRecognitionQueue = "recognition";
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    statements_.Clear();
  }

 public:
  TemplatesPO Candidate(const std::string& status, bool visible, const std::string& name) {
    TemplatesPO t;
    t.UserID = 7;
    t.SourceType = "project";
    t.SourceID = "p1";
    t.Name = name;
    t.PreviewPath = "/preview.mp4";
    t.Status = status;
    t.IsPublished = status == "approved" && visible;
    t.PubliclyVisible = visible;
    return t;
  }

  TemplatesPO Row(int64_t id) {
    TemplatesPO t;
    Status st = db_.Model<TemplatesPO>().Unscoped().Where("id = ?", id).First(ctx_, &t);
    ZELNOR_EXPECT_OK(st);
    return t;
  }

  Database pub_;
  Database guarded_;
};

class ReviewQueueTest : public PublicationFixture {
 public:
  // A first publication under review: the live row "pending" (or as given), never published.
  TemplatesPO First(const std::string& status = "pending", bool visible = true) {
    TemplatesPO t = Candidate("pending", visible, "first");
    ZELNOR_EXPECT_OK(CreateTemplate(pub_, ctx_, &t, visible));
    if (status != "pending") {
      Result<int64_t> n =
          db_.Exec(ctx_, "UPDATE templates SET status = ? WHERE id = ?", status, t.ID);
      ZELNOR_EXPECT_OK(n);
    }
    return Row(t.ID);
  }

  // A live approved template of p1 ("live") with a staged pending revision ("staged").
  // Each on a project of its own.
  TemplatesPO Staged(bool stagedVisible = true) {
    ProjectPO p;
    p.ProjectID = "staged-" + std::to_string(++projects_);
    p.UserID = 7;
    p.LegacyWorkspaceID = "ws-1";
    p.OstrandeWorkspaceID = "pub-ws-1";
    p.Type = "canvas";
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &p));
    TemplatesPO first = Candidate("approved", true, "live");
    first.SourceID = p.ProjectID;
    ZELNOR_EXPECT_OK(SubmitProjectPublication(pub_, ctx_, &first));
    TemplatesPO next = Candidate("pending", stagedVisible, "staged");
    next.SourceID = p.ProjectID;
    ZELNOR_EXPECT_OK(SubmitProjectPublication(pub_, ctx_, &next));
    return Row(first.ID);
  }

  // Sets the live recognition of id: binding with media version, status, generation.
  void LiveJob(int64_t id, const std::string& version, const std::string& status,
               int64_t generation, const std::string& queue = "q") {
    Result<int64_t> n =
        db_.Exec(ctx_,
                 "UPDATE templates SET publication_media_binding = CAST(? AS jsonb), "
                 "video_recognition_status = ?, video_recognition_meta = "
                 "CAST(? AS jsonb) WHERE id = ?",
                 ReviewBinding(version), status, ReviewMeta(generation, queue), id);
    ZELNOR_ASSERT_OK(n);
  }

  // Sets the staged revision's media and recognition of id.
  void StagedJob(int64_t id, const std::string& version, const std::string& status,
                 int64_t generation, const std::string& queue = "sq") {
    const std::string recognition =
        "{\"duration_seconds\":null,\"language\":null,"
        "\"aspect_ratio\":null,\"task_queue\":\"" +
        queue + "\",\"generation\":" + std::to_string(generation) +
        ",\"sources\":null,\"status\":\"" + status + "\"}";
    Result<int64_t> n =
        db_.Exec(ctx_,
                 "UPDATE templates SET review_content = jsonb_set(jsonb_set(review_content, "
                 "'{media_binding}', CAST(? AS jsonb)), '{video_recognition}', CAST(? AS jsonb)) "
                 "WHERE id = ?",
                 ReviewBinding(version), recognition, id);
    ZELNOR_ASSERT_OK(n);
  }

  // Audit rows of the template as "action:old_status:new_status:old_published:new_published:
  // operator:remark:extra".
  std::vector<std::string> Audit(int64_t id) {
    std::vector<std::string> rows;
    Status st = db_.Scan(ctx_, &rows,
                         "SELECT concat_ws(':', action, old_status, new_status, "
                         "COALESCE(old_published::text, ''), COALESCE(new_published::text, ''), "
                         "operator_id, remark, extra_data::text) FROM template_audit_logs WHERE "
                         "template_id = ? ORDER BY id",
                         id);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }

  ::zelnor::testsupport::TableSnapshot Snapshot() {
    const std::vector<std::string> tables = {"templates", "template_audit_logs",
                                             "gallery_zelnor_tv_template_tabs"};
    Result<::zelnor::testsupport::TableSnapshot> s =
        ::zelnor::testsupport::SnapshotTables(db_, ctx_, tables);
    ZELNOR_EXPECT_OK(s);
    return s ? *s : ::zelnor::testsupport::TableSnapshot();
  }

  Status Fence(int64_t user) {
    std::vector<int64_t> users{user};
    return InstallAccountDeletionFences(guarded_, ctx_, "op-1", users, {}, {}, {});
  }

  // A pool of its own on the test database, with an observer (statements not recorded).
  Database OwnHandle(orm::StatementObserver observer = {}) {
    orm::Options options;
    options.clock = clock_.AsClock();
    if (!observer.before && !observer.after) {
      observer.after = [](const Context&, const orm::StatementInfo&, const orm::StatementResult&) {
      };
    }
    options.observer = std::move(observer);
    Result<orm::Session> s = OpenSession(std::move(options));
    ZELNOR_EXPECT_OK(s) << (s ? "" : s.error().Text());
    Database h = s ? Database(*s, false) : Database();
    h.GalleryRecognitionQueue = "recognition";
    return h;
  }

  int projects_ = 0;
};

}  // namespace zelnor::database::testsupport
