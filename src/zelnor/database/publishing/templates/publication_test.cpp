/*
 * Checks how template versions are submitted, reviewed, edited and dated, first with plain
 * function calls on hand-built rows, then against a database through PublicationFixture. In the
 * database tests Candidate builds a row, SubmitProjectPublication creates a template or versions
 * the project's existing one, and ReviewPublication or UpdateCreatorPublication acts on the staged
 * revision. Row, Newest, Audit and Snapshot then read back what was stored. Tables of cases that
 * share project p1 delete the templates first, since a row left over would turn a first submission
 * into a later version. The concurrency tests open a session for each writer and look at the final
 * rows as well as the errors.
 */
#include "zelnor/database/publishing/templates/publication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/deletion_faults.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/publishing/templates/guard_testing.h"
#include "zelnor/database/publishing/templates/publication_content.h"
#include "zelnor/database/publishing/templates/publication_content_internal.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/database/publishing/templates/review_testing.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::RunAtOnce;

// 1700000000 is 2023-11-14T22:13:20Z, the text that the key order test expects. Other times in the
// tests are written as offsets from it, so that past, present and future are exact to the second.
const Time kPublicationEpoch = Time::FromUnix(1700000000, 0);

// The arguments are pasted into the JSON without escaping, so they must hold no quote or
// backslash.
std::string PublicationBinding(const std::string& objectKey, const std::string& version) {
  return "{\"resource_id\":\"r\",\"object_key\":\"" + objectKey + "\",\"media_version\":\"" +
         version + "\",\"size\":1}";
}

// An empty version gives a row with no binding at all, so its file key falls back to the preview
// path. With a version the object key is "k" in all samples, and two samples with one preview
// differ by their version alone.
TemplatesPO PublicationSample(const char* type, const char* preview, const char* version) {
  TemplatesPO t;
  t.SourceType = type;
  t.SourceID = "src";
  t.PreviewPath = preview;
  if (*version != 0) t.PublicationMediaBinding = orm::Json(PublicationBinding("k", version));
  return t;
}

// Pins the JSON text of a version and the columns of its update. The staged text is stored in
// rows, so a renamed key would leave stored versions unreadable under the new name.
TEST(PublicationContentTest, KeyOrderAndTheSeventeenColumns) {
  TemplatesPO t;
  t.Name = "n";
  t.Tag = StringArray({"a"});
  t.PubliclyVisible = true;
  // 9007199254740993 is 2^53 + 1, the first whole number that a double cannot hold. A snapshot
  // that passed through doubles would come back ending in 992.
  t.RemixSnapshot = orm::Json("{\"n\":9007199254740993}");
  Result<TemplatePublicationContent> c = PublicationContent(t);
  ZELNOR_ASSERT_OK(c);
  Result<std::string> text = json::Marshal(*c);
  ZELNOR_ASSERT_OK(text);
  // A literal comparison, since a semantic one would miss a change in key order. It also shows
  // that the absent upload time leaves no key while the absent binding is written as null.
  EXPECT_EQ(*text,
            "{\"media_binding\":null,\"video_recognition\":{\"duration_seconds\":null,"
            "\"language\":null,\"aspect_ratio\":null,\"generation\":0,\"sources\":null},"
            "\"name\":\"n\",\"description\":\"\",\"cover_path\":\"\",\"video_cover_path\":\"\","
            "\"preview_path\":\"\",\"aspect_ratio\":\"\",\"category\":\"\",\"tags\":[\"a\"],"
            "\"remix_snapshot\":{\"n\":9007199254740993},\"publicly_visible\":true}");
  // With a time set, the key appears and comes first, ahead of media_binding.
  t.MediaUploadedAt = kPublicationEpoch;
  c = PublicationContent(t);
  ZELNOR_ASSERT_OK(c);
  text = json::Marshal(*c);
  ZELNOR_ASSERT_OK(text);
  EXPECT_TRUE(
      text->starts_with("{\"media_uploaded_at\":\"2023-11-14T22:13:20Z\",\"media_binding\""))
      << *text;

  Result<orm::ColumnMap> updates = c->updates();
  ZELNOR_ASSERT_OK(updates);
  std::vector<std::string> names;
  // The names are read in the map's own order, so the expected list checks the order of the Set
  // calls too, with the five video columns just before media_uploaded_at.
  for (const auto& [column, value] : updates->items()) names.push_back(column);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "publication_media_binding", "name", "description", "cover_path",
                       "video_cover_path", "preview_path", "aspect_ratio", "category", "tag",
                       "remix_snapshot", "publicly_visible", "video_duration_seconds",
                       "video_language", "video_aspect_ratio", "video_recognition_status",
                       "video_recognition_meta", "media_uploaded_at"}));

  // A number where the binding needs a string. The row must be refused rather than read as one
  // without a binding, or its file would be judged by the preview path instead.
  t.PublicationMediaBinding = orm::Json("{\"resource_id\": 5}");
  EXPECT_FALSE(PublicationContent(t).has_value()) << "a stored binding that does not decode";
}

TEST(PublicationContentTest, SameWorkFile) {
  // The cases reach the different exits of sameWorkFile. In the one with a single binding just one
  // side has a version, the previews "" and "k" differ, and the keys decide: object key "k"
  // against preview path "k". With no file on either side, two empty keys are equal.
  struct Case {
    const char* name;
    TemplatesPO a, b;
    bool same;
  } cases[] = {
      {"project, equal versions, other previews", PublicationSample("project", "/a", "v1"),
       PublicationSample("project", "/b", "v1"), true},
      {"resource, equal versions, other previews", PublicationSample("resource", "/a", "v1"),
       PublicationSample("resource", "/b", "v1"), false},
      {"project, other versions", PublicationSample("project", "/a", "v1"),
       PublicationSample("project", "/a", "v2"), false},
      {"same preview, no binding", PublicationSample("project", "/a", ""),
       PublicationSample("project", "/a", ""), true},
      {"other preview, no binding", PublicationSample("project", "/a", ""),
       PublicationSample("project", "/b", ""), false},
      {"one binding, same object key as the other's preview",
       PublicationSample("project", "", "v1"), PublicationSample("project", "k", ""), true},
      {"no file on either side", PublicationSample("project", "", ""),
       PublicationSample("project", "", ""), true},
  };
  for (const Case& c : cases) {
    Result<bool> same = sameWorkFile(c.a, c.b);
    ZELNOR_ASSERT_OK(same) << c.name;
    EXPECT_EQ(*same, c.same) << c.name;
  }
  // The previews are equal here, so the answer would be true if the bad binding were taken for a
  // missing one. The error shows that versions are decoded before the previews are compared.
  TemplatesPO broken = PublicationSample("project", "/a", "");
  broken.PublicationMediaBinding = orm::Json("[1]");
  EXPECT_FALSE(sameWorkFile(broken, PublicationSample("project", "/a", "")).has_value());
}

TEST(PublicationContentTest, SubmittedFileTime) {
  const Time now = kPublicationEpoch;
  // The two earlier rows have different files and different times, 60 and 600 seconds back, so the
  // returned time tells which row it came from.
  const Time earlier = now.Add(-std::chrono::seconds(60));
  const Time live_time = now.Add(-std::chrono::seconds(600));
  TemplatesPO latest = PublicationSample("project", "/a", "");
  latest.MediaUploadedAt = earlier;
  TemplatesPO live = PublicationSample("project", "/b", "");
  live.MediaUploadedAt = live_time;
  struct Case {
    const char* name;
    TemplatesPO next;
    std::optional<Time> proposed;
    // With "/a" proposed one second ahead, the proposal is dropped, latest matches, and its time
    // of 60 seconds back is expected. The zero time is not after now, so it is the zero check that
    // stops it. The case without a file proposes a valid time and still expects none.
    std::optional<Time> want;
  } cases[] = {
      {"an upload time one second ahead is ignored", PublicationSample("project", "/a", ""),
       now.Add(std::chrono::seconds(1)), earlier},
      {"an upload time of now is taken", PublicationSample("project", "/a", ""), now, now},
      {"the zero time is no upload time", PublicationSample("project", "/a", ""), Time(), earlier},
      {"the live row's file", PublicationSample("project", "/b", ""), std::nullopt, live_time},
      {"a new file without a time", PublicationSample("project", "/c", ""), std::nullopt,
       std::nullopt},
      {"no file", PublicationSample("project", "", ""), now, std::nullopt},
      {"a binding only", PublicationSample("project", "", "v9"), earlier, earlier},
  };
  for (const Case& c : cases) {
    Result<std::optional<Time>> got = submittedFileTime(c.next, &latest, &live, c.proposed, now);
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PublicationContentTest, LatestVersion) {
  // With ReviewContent empty the result is a plain copy, so the status stays "approved" and is not
  // replaced by the empty review status.
  TemplatesPO live = PublicationSample("project", "/a", "");
  live.ID = 3;
  live.Name = "live";
  live.Status = "approved";
  live.MediaUploadedAt = kPublicationEpoch;
  Result<TemplatesPO> copy = LatestTemplatePublication(live);
  ZELNOR_ASSERT_OK(copy);
  EXPECT_EQ(copy->Name, "live");
  EXPECT_EQ(copy->Status, "approved");
  EXPECT_EQ(copy->MediaUploadedAt, live.MediaUploadedAt);

  struct Case {
    const char* name;
    std::string preview;
    std::optional<Time> want;
  } cases[] = {
      {"same preview path keeps the live upload time", "/a", kPublicationEpoch},
      {"another preview path has none", "/other", std::nullopt},
  };
  for (const Case& c : cases) {
    TemplatesPO staged = live;
    staged.ReviewStatus = "rejected";
    // The staged JSON has no media_uploaded_at, so a time in the result can come from the live row
    // alone. The keys it leaves out, such as "description", must not make the decoding fail.
    staged.ReviewContent = orm::Json(
        "{\"media_binding\": null, \"video_recognition\": {\"generation\": 2, \"status\": "
        "\"pending\", \"task_queue\": \"q\"}, \"name\": \"next\", \"preview_path\": \"" +
        c.preview +
        "\", \"tags\": [\"t\"], \"remix_snapshot\": null, \"publicly_visible\": false}");
    Result<TemplatesPO> latest = LatestTemplatePublication(staged);
    ZELNOR_ASSERT_OK(latest) << c.name << ": " << latest.error().Text();
    EXPECT_EQ(latest->Name, "next") << c.name;
    EXPECT_EQ(latest->Status, "rejected") << c.name;
    // The id is not part of the content, so it has to come from the live row.
    EXPECT_EQ(latest->ID, 3) << c.name;
    EXPECT_EQ(latest->VideoRecognitionStatus, std::optional<std::string>("pending")) << c.name;
    EXPECT_EQ(latest->MediaUploadedAt, c.want) << c.name;
  }
  TemplatesPO malformed = live;
  // Well-formed JSON with a number as the name: the type error must reach the caller, not turn
  // into a version with an empty name.
  malformed.ReviewContent = orm::Json("{\"name\": 5}");
  EXPECT_FALSE(LatestTemplatePublication(malformed).has_value());
}

// Runs initializePublication on approved, published rows and changes the tags, the canvas and the
// visibility. The private case keeps IsPublished as it was, since this function clears the flag
// for a demoted TV candidate alone; visibility decides just the first date here.
TEST(PublicationContentTest, InitializePublication) {
  const Time now = kPublicationEpoch;
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    std::optional<std::string> canvas;
    bool visible;
    const char* status;
    bool published;
    bool first_published;
  } cases[] = {
      {"tv candidate with a high canvas", {"zelnor_tv"}, "high", true, "pending", false, false},
      {"tv candidate with a featured canvas",
       {"zelnor_tv"},
       "featured",
       true,
       "approved",
       true,
       true},
      {"plain public approval", {}, std::nullopt, true, "approved", true, true},
      {"private approval", {}, std::nullopt, false, "approved", true, false},
  };
  for (const Case& c : cases) {
    TemplatesPO t = PublicationSample("project", "/a", "v1");
    t.Tag = StringArray(c.tags);
    t.CanvasQuality = c.canvas;
    t.Status = "approved";
    t.IsPublished = true;
    // Five seconds after now, so the time must be dropped in all four cases, whatever happens to
    // the status.
    t.MediaUploadedAt = now.Add(std::chrono::seconds(5));
    ZELNOR_ASSERT_OK(initializePublication(&t, c.visible, "queue-a", now)) << c.name;
    EXPECT_EQ(t.Status, c.status) << c.name;
    EXPECT_EQ(t.IsPublished, c.published) << c.name;
    EXPECT_EQ(t.FirstPublishedAt.has_value(), c.first_published) << c.name;
    EXPECT_EQ(t.MediaUploadedAt, std::nullopt) << c.name << ": a future upload time";
    EXPECT_EQ(t.VideoRecognitionStatus, std::optional<std::string>("pending")) << c.name;
    // Recognition starts at generation 1 because there is no previous version, and the queue
    // passed in must reach the stored meta.
    EXPECT_NE(t.VideoRecognitionMeta.text.find("\"task_queue\":\"queue-a\",\"generation\":1"),
              std::string::npos)
        << t.VideoRecognitionMeta.text;
  }
}

// Helpers over the fixture's database. The ones that read report a failure without stopping the
// test and return an empty or impossible value, so the comparisons after them fail too.
class PublicationTest : public testsupport::PublicationFixture {
 public:
  // Shows the staged version if there is one, else the live row; compare with Row, which gives the
  // stored columns.
  TemplatesPO Newest(int64_t id) {
    Result<TemplatesPO> latest = LatestTemplatePublication(Row(id));
    ZELNOR_EXPECT_OK(latest);
    return latest ? *latest : TemplatesPO();
  }
  // Audit rows of the template as "action:new_status:new_published:operator:remark".
  std::vector<std::string> Audit(int64_t id) {
    std::vector<std::string> rows;
    // Ordered by id, so the last element is the row written last. PostgreSQL turns the boolean
    // into "true" or "false" when it is joined to text.
    Status st = db_.Scan(ctx_, &rows,
                         "SELECT action || ':' || new_status || ':' || new_published || ':' || "
                         "operator_id || ':' || remark FROM template_audit_logs WHERE "
                         "template_id = ? ORDER BY id",
                         id);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }
  int64_t Templates() {
    // Starts at -1, so a failed query is not taken for an empty table.
    int64_t n = -1;
    Result<bool> r = db_.ScanRow(ctx_, &n, "SELECT count(*) FROM templates");
    ZELNOR_EXPECT_OK(r);
    return n;
  }
  testsupport::TableSnapshot Snapshot() {
    // The tables compared before and after a refused or failed write. A write to a table that is
    // not in this list would go unnoticed.
    const std::vector<std::string> tables = {"templates", "template_audit_logs", "projects",
                                             "gallery_zelnor_tv_template_tabs"};
    Result<testsupport::TableSnapshot> s = testsupport::SnapshotTables(db_, ctx_, tables);
    ZELNOR_EXPECT_OK(s);
    return s ? *s : testsupport::TableSnapshot();
  }
  // A live approved template of p1 ("live") with a staged pending revision ("staged").
  TemplatesPO Staged() {
    // The first submission is approved and goes live. The second one for the same project is
    // pending, so it is staged on that row instead of making a new one; the returned row therefore
    // holds both the live columns and the revision id that a reviewer needs.
    TemplatesPO first = Candidate("approved", true, "live");
    ZELNOR_EXPECT_OK(SubmitProjectPublication(pub_, ctx_, &first));
    TemplatesPO next = Candidate("pending", true, "staged");
    ZELNOR_EXPECT_OK(SubmitProjectPublication(pub_, ctx_, &next));
    return Row(first.ID);
  }
  Status Fence(int64_t user, const std::string& workspace) {
    // A user of 0 or an empty workspace means none, so a case can fence one kind of scope and
    // leave the other out.
    std::vector<int64_t> users;
    if (user > 0) users.push_back(user);
    std::vector<std::string> workspaces;
    if (!workspace.empty()) workspaces.push_back(workspace);
    return InstallAccountDeletionFences(guarded_, ctx_, "op-1", users, {}, {}, workspaces);
  }
};

// Checks the visibility argument of CreateTemplate. The candidate itself is built as not visible,
// so the first case shows that a request left out stores true rather than the row's own value.
TEST_F(PublicationTest, CreateTemplateVisibility) {
  struct Case {
    const char* name;
    std::optional<bool> requested;
    const char* status;
    bool stored_visible;
    std::vector<std::string> audit;
  } cases[] = {
      {"none requested stores visible", std::nullopt, "pending", true, {}},
      {"private approved",
       false,
       "approved",
       false,
       {"approve:approved:false:7:initial private author version"}},
      {"private pending", false, "pending", false, {}},
      {"public approved", true, "approved", true, {}},
  };
  for (const Case& c : cases) {
    TemplatesPO t = Candidate(c.status, false, c.name);
    // An image source with no source id keeps these rows apart from the project's template, so the
    // cases need no clean-up between them.
    t.SourceType = "image";
    t.SourceID = "";
    ZELNOR_ASSERT_OK(CreateTemplate(pub_, ctx_, &t, c.requested)) << c.name;
    EXPECT_EQ(Row(t.ID).PubliclyVisible, c.stored_visible) << c.name;
    // Of the four cases just the approved private one leaves an audit row; its 7 is the operator
    // id.
    EXPECT_EQ(Audit(t.ID), c.audit) << c.name;
  }
}

TEST_F(PublicationTest, FirstSubmission) {
  // Thirty seconds before the expected clock time, so it is a valid upload time and must be stored
  // unchanged.
  const Time uploaded = kPublicationEpoch.Add(-std::chrono::seconds(30));
  struct Case {
    const char* name;
    const char* status;
    bool visible;
    std::vector<std::string> tags;
    const char* canvas;
    std::optional<Time> upload;
    const char* stored_status;
    bool published;
    bool first_published;
    std::optional<Time> stored_upload;
    size_t audit_rows;
  } cases[] = {
      {"approved public",
       "approved",
       true,
       {},
       "normal",
       uploaded,
       "approved",
       true,
       true,
       uploaded,
       0},
      {"approved private",
       "approved",
       false,
       {},
       "normal",
       std::nullopt,
       "approved",
       false,
       false,
       std::nullopt,
       1},
      {"tv candidate without featured canvas",
       "approved",
       true,
       {"zelnor_tv"},
       "normal",
       std::nullopt,
       "pending",
       false,
       false,
       std::nullopt,
       0},
      {"tv candidate with featured canvas",
       "approved",
       true,
       {"zelnor_tv"},
       "featured",
       std::nullopt,
       "approved",
       true,
       true,
       std::nullopt,
       0},
      {"pending",
       "pending",
       true,
       {},
       "normal",
       std::nullopt,
       "pending",
       false,
       false,
       std::nullopt,
       0},
      {"an upload time one second ahead is ignored",
       "pending",
       true,
       {},
       "normal",
       kPublicationEpoch.Add(std::chrono::seconds(1)),
       "pending",
       false,
       false,
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A project's second submission versions the template it already has, so a row left by the
    // case before would make this one a later submission.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
    TemplatesPO t = Candidate(c.status, c.visible, "first");
    t.Tag = StringArray(c.tags);
    t.CanvasQuality = c.canvas;
    t.MediaUploadedAt = c.upload;
    Status st = SubmitProjectPublication(pub_, ctx_, &t);
    ZELNOR_ASSERT_OK(st);
    TemplatesPO row = Row(t.ID);
    EXPECT_EQ(row.Status, c.stored_status);
    EXPECT_EQ(row.IsPublished, c.published);
    EXPECT_EQ(row.PubliclyVisible, c.visible);
    // The first date is the clock's time, not the upload time, and is expected just where the row
    // ends up approved, published and visible.
    EXPECT_EQ(row.FirstPublishedAt,
              c.first_published ? std::optional<Time>(kPublicationEpoch) : std::nullopt);
    EXPECT_EQ(row.MediaUploadedAt, c.stored_upload);
    // An approved private version has no first date, so its audit row is the one trace that a
    // later public approval can rely on.
    EXPECT_EQ(Audit(t.ID).size(), c.audit_rows);
  }
}

// Submits twice for one project and checks whether the second version goes live or waits as a
// staged revision. The live columns and the newest version are examined separately, because
// staging must leave the former alone.
TEST_F(PublicationTest, LaterSubmissions) {
  const Time first_upload = kPublicationEpoch.Add(-std::chrono::seconds(100));
  struct Case {
    const char* name;
    bool first_visible;
    std::vector<std::string> first_tags;
    // Changes the stored row between the two submissions, to reach states that the first
    // submission does not produce; null for none.
    std::function<void(PublicationTest*, int64_t)> before;  // after the first submission
    std::function<void(TemplatesPO*)> next;                 // the second candidate
    // Chooses between two sets of checks below: cleared review columns for a version that went
    // live, or a new revision id and unchanged live columns for a staged one.
    bool live;  // the second one went live (else staged)
    std::function<void(PublicationTest*, const TemplatesPO& row, const TemplatesPO& newest)> check;
  };
  const Case cases[] = {
      {"pending stages",
       true,
       {},
       nullptr,
       [](TemplatesPO* t) { t->Status = "pending"; },
       false,
       [&](PublicationTest*, const TemplatesPO& row, const TemplatesPO& newest) {
         EXPECT_EQ(row.Name, "live");
         EXPECT_EQ(newest.Name, "next");
         // The second candidate brings no upload time but has the same preview path, so it takes
         // over the time of the live file.
         EXPECT_EQ(newest.MediaUploadedAt, std::optional<Time>(first_upload))
             << "the live upload time kept for the same work file";
       }},
      {"approved goes live",
       true,
       {},
       nullptr,
       [](TemplatesPO*) {},
       true,
       [&](PublicationTest*, const TemplatesPO& row, const TemplatesPO&) {
         EXPECT_EQ(row.Name, "next");
         // The clock stood 50 seconds before the epoch at the first submission. A value equal to
         // the epoch would mean that the second approval had overwritten the first date.
         EXPECT_EQ(row.FirstPublishedAt,
                   std::optional<Time>(kPublicationEpoch.Add(-std::chrono::seconds(50))))
             << "kept from the first publication";
         EXPECT_EQ(row.MediaUploadedAt, std::optional<Time>(first_upload));
       }},
      {"tv candidate without a category is staged",
       true,
       {"zelnor_tv"},
       nullptr,
       [](TemplatesPO* t) { t->Tag = StringArray({"zelnor_tv"}); },
       false,
       [](PublicationTest*, const TemplatesPO& row, const TemplatesPO& newest) {
         EXPECT_EQ(row.Status, "pending") << "the first one was pending already";
         EXPECT_EQ(newest.Name, "next");
       }},
      {"tv candidate with a category goes live",
       true,
       {"zelnor_tv"},
       [](PublicationTest* f, int64_t id) {
         // The TV tag had left the first submission pending and unlisted, so the row is made
         // approved and published directly, without a first date.
         f->Run("UPDATE templates SET status = 'approved', is_published = true WHERE id = " +
                std::to_string(id));
         f->Member(id, "film");
       },
       [](TemplatesPO* t) { t->Tag = StringArray({"zelnor_tv"}); },
       true,
       [](PublicationTest*, const TemplatesPO& row, const TemplatesPO&) {
         EXPECT_EQ(row.Name, "next");
         // The published flag already rules out a first publication, so the missing date is not
         // filled in with the time of this approval.
         EXPECT_EQ(row.FirstPublishedAt, std::nullopt) << "published before";
       }},
      {"a managed tv tag stays as the channel keeps it",
       true,
       {"a", "zelnor_tv"},
       [](PublicationTest* f, int64_t id) {
         // Marks the membership as managed by the channel. The next submission asks for tag "b"
         // alone, and the stored tags must still contain "zelnor_tv".
         f->Run(
             "UPDATE templates SET zelnor_tv_membership_managed = true, canvas_quality = "
             "'featured' WHERE id = " +
             std::to_string(id));
       },
       [](TemplatesPO* t) { t->Tag = StringArray({"b"}); },
       true,
       [](PublicationTest*, const TemplatesPO& row, const TemplatesPO&) {
         EXPECT_EQ(std::vector<std::string>(row.Tag), (std::vector<std::string>{"b", "zelnor_tv"}));
       }},
      {"keep previous preview",
       true,
       {},
       nullptr,
       [](TemplatesPO* t) {
         t->Status = "pending";
         // Another path and a valid new upload time are both given, yet KeepPreviousPreview has to
         // discard the two together. Keeping the new time with the old path would date a file by
         // the upload of a different one.
         t->PreviewPath = "/other.mp4";
         t->MediaUploadedAt = kPublicationEpoch;
         t->KeepPreviousPreview = true;
       },
       false,
       [&](PublicationTest*, const TemplatesPO&, const TemplatesPO& newest) {
         EXPECT_EQ(newest.PreviewPath, "/preview.mp4");
         EXPECT_EQ(newest.MediaUploadedAt, std::optional<Time>(first_upload));
       }},
      {"a new file without an upload time has none",
       true,
       {},
       nullptr,
       [](TemplatesPO* t) {
         t->Status = "pending";
         // The path changes and no time is given, so the live file's time must not be carried over
         // to the new file.
         t->PreviewPath = "/other.mp4";
       },
       false,
       [](PublicationTest*, const TemplatesPO&, const TemplatesPO& newest) {
         EXPECT_EQ(newest.MediaUploadedAt, std::nullopt);
       }},
      {"public after a private first version",
       false,
       {},
       nullptr,
       [](TemplatesPO*) {},
       true,
       [](PublicationTest* f, const TemplatesPO& row, const TemplatesPO&) {
         EXPECT_TRUE(row.IsPublished);
         // The private first version left its audit row, so this approval counts as the first
         // publication and is dated now. The audit count stays at 1 because a public approval adds
         // no such row here.
         EXPECT_EQ(row.FirstPublishedAt, std::optional<Time>(kPublicationEpoch));
         EXPECT_EQ(f->Audit(row.ID).size(), 1u);
       }},
      {"public after a public first version has its first time already",
       true,
       {},
       [](PublicationTest* f, int64_t id) {
         // Leaves last_published_at as the single sign of an earlier publication. That alone must
         // stop a new first date, even though the template is unlisted and has no first date.
         f->Run(
             "UPDATE templates SET first_published_at = NULL, last_published_at = now(), "
             "is_published = false WHERE id = " +
             std::to_string(id));
       },
       [](TemplatesPO*) {},
       true,
       [](PublicationTest*, const TemplatesPO& row, const TemplatesPO&) {
         EXPECT_EQ(row.FirstPublishedAt, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
    // The first submission runs 50 seconds before the second, so the times of the two can be told
    // apart. The first upload, 100 seconds before the epoch, still lies in the past at that moment
    // and is accepted.
    clock_.Set(kPublicationEpoch.Add(-std::chrono::seconds(50)));
    TemplatesPO first = Candidate("approved", c.first_visible, "live");
    first.Tag = StringArray(c.first_tags);
    first.MediaUploadedAt = first_upload;
    ZELNOR_ASSERT_OK(SubmitProjectPublication(pub_, ctx_, &first));
    if (c.before) c.before(this, first.ID);
    const TemplatesPO before = Row(first.ID);
    clock_.Set(kPublicationEpoch);
    TemplatesPO next = Candidate("approved", true, "next");
    // The candidate starts out approved and visible; the case then changes what it needs, so a
    // case with an empty function tests a plain approved version.
    c.next(&next);
    Status st = SubmitProjectPublication(pub_, ctx_, &next);
    ZELNOR_ASSERT_OK(st);
    // The caller's row gets the id of the existing template, and the count shows that no second
    // row was made.
    EXPECT_EQ(next.ID, first.ID);
    EXPECT_EQ(Templates(), 1);
    TemplatesPO row = Row(first.ID);
    if (c.live) {
      EXPECT_EQ(row.Status, "approved");
      // A version that goes live must clear the review columns, or Newest would still lay the old
      // staged content over the new live row.
      EXPECT_TRUE(row.ReviewContent.empty());
      EXPECT_EQ(row.ReviewStatus, "");
      EXPECT_EQ(row.ReviewRevisionID, "");
    } else {
      EXPECT_EQ(row.ReviewStatus, "pending");
      // A new revision id is what makes a decision on an earlier revision fail, so staging must
      // not reuse the one before.
      EXPECT_NE(row.ReviewRevisionID, before.ReviewRevisionID);
      EXPECT_EQ(row.Name, before.Name) << "the live columns stay";
      // The status is written back to the caller's row: a TV candidate sent as "approved" without
      // a category comes back as "pending".
      EXPECT_EQ(next.Status, "pending");
    }
    c.check(this, row, Newest(first.ID));
  }
}

TEST_F(PublicationTest, ProjectTemplateIsTheNewestLiveOne) {
  struct Case {
    const char* name;
    // Each entry is split at its first and last slash, and the part after the last one says
    // whether the row is soft-deleted.
    std::vector<std::string> rows;  // source type, source id, deleted ("project/p1/live")
    std::optional<size_t> want;     // index into rows
  } cases[] = {
      {"none", {}, std::nullopt},
      {"other projects and sources only", {"project/p2/live", "image/p1/live"}, std::nullopt},
      {"the newest of two", {"project/p1/live", "project/p1/live"}, 1},
      {"a soft-deleted newest is left out", {"project/p1/live", "project/p1/deleted"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
    std::vector<int64_t> ids;
    for (const std::string& row : c.rows) {
      const size_t a = row.find('/');
      const size_t b = row.rfind('/');
      int64_t id = 0;
      // Inserted by plain SQL, since submitting twice would version one template and could not
      // produce two live rows for one project.
      Result<bool> r = db_.ScanRow(
          ctx_, &id,
          "INSERT INTO templates (user_id, source_type, source_id, name, deleted_at) VALUES "
          "(7, ?, ?, 'n', CASE WHEN ? THEN now() END) RETURNING id",
          row.substr(0, a), row.substr(a + 1, b - a - 1), row.substr(b + 1) == "deleted");
      ASSERT_TRUE(r.has_value() && *r);
      ids.push_back(id);
    }
    Result<std::optional<TemplatesPO>> got = GetProjectPublicationTemplate(pub_, ctx_, "p1");
    ZELNOR_ASSERT_OK(got);
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      // In the case of two live rows the second id is expected. When the newest is soft-deleted,
      // the older live row must be found instead of nothing.
      EXPECT_EQ((*got)->ID, ids[*c.want]);
    }
  }
}

// A blank project id is settled before the database is asked. A submission fails, with and without
// the guard, while the lookup succeeds with no template; "  " shows that spaces count as blank.
TEST_F(PublicationTest, BlankProjectIDsSendNothing) {
  for (const char* id : {"", "  "}) {
    SCOPED_TRACE(std::string("'") + id + "'");
    statements_.Clear();
    TemplatesPO t = Candidate("approved", true, "x");
    t.SourceID = id;
    EXPECT_FALSE(SubmitProjectPublication(pub_, ctx_, &t).ok());
    EXPECT_FALSE(SubmitProjectPublication(guarded_, ctx_, &t).ok());
    Result<std::optional<TemplatesPO>> got = GetProjectPublicationTemplate(pub_, ctx_, id);
    ZELNOR_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(PublicationTest, ADoneContextSendsNoStatement) {
  TemplatesPO row = Staged();
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  // Waits for the one-nanosecond limit to be noticed, so that the context is surely done before it
  // is used.
  while (expired.Err().IsNil()) {
  }
  const std::vector<std::pair<const char*, std::function<Status(const Context&)>>> ops = {
      {"CreateTemplate",
       [&](const Context& c) {
         TemplatesPO t = Candidate("approved", true, "x");
         return CreateTemplate(pub_, c, &t);
       }},
      {"SubmitProjectPublication",
       [&](const Context& c) {
         TemplatesPO t = Candidate("approved", true, "x");
         return SubmitProjectPublication(guarded_, c, &t);
       }},
      {"GetProjectPublicationTemplate",
       [&](const Context& c) -> Status {
         Result<std::optional<TemplatesPO>> r = GetProjectPublicationTemplate(pub_, c, "p1");
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"ReviewPublication",
       [&](const Context& c) {
         return ReviewPublication(pub_, c, row.ID, row.ReviewRevisionID, true, 9);
       }},
      {"UpdateCreatorPublication",
       [&](const Context& c) {
         return UpdateCreatorPublication(guarded_, c, row.ID, {{"name", json::Value::String("x")}});
       }},
  };
  for (const auto& [name, op] : ops) {
    for (const Context* c : {&cancelled, &expired}) {
      SCOPED_TRACE(name);
      // Staged and the operations before this one may have sent statements, so the recorder is
      // cleared to count those of a single call.
      statements_.Clear();
      Status st = op(*c);
      ASSERT_FALSE(st.ok());
      // The error must match the context's own, so a caller can tell a cancellation from a passed
      // deadline and both from a database error.
      EXPECT_TRUE(st.error().Is(c->Err())) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

TEST_F(PublicationTest, MissingProjectCreatesNothing) {
  // The source id is well formed but names no project, so this failure comes from looking the
  // project up, unlike the blank ids above.
  TemplatesPO t = Candidate("approved", true, "x");
  t.SourceID = "nope";
  Status st = SubmitProjectPublication(pub_, ctx_, &t);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
  EXPECT_EQ(Templates(), 0);
}

TEST_F(PublicationTest, StagedContentSurvivesJsonbRerendering) {
  TemplatesPO first = Candidate("approved", true, "live");
  ZELNOR_ASSERT_OK(SubmitProjectPublication(pub_, ctx_, &first));
  TemplatesPO next = Candidate("pending", true, "staged");
  // The snapshot holds a number beyond the exact range of a double, and keys of different lengths
  // that jsonb will reorder.
  next.RemixSnapshot = orm::Json("{\"big\": 9007199254740993, \"a\": [1.50, \"x\"]}");
  // 1500 microseconds before the epoch gives the time a fraction of a second, 22:13:19.9985, which
  // must survive being written to text and read back.
  next.MediaUploadedAt = kPublicationEpoch.Add(-std::chrono::microseconds(1500));
  ZELNOR_ASSERT_OK(SubmitProjectPublication(pub_, ctx_, &next));
  Result<TemplatePublicationContent> sent = PublicationContent(next);
  ZELNOR_ASSERT_OK(sent);
  // PostgreSQL re-renders jsonb: keys by length, a space after each colon and comma.
  std::string stored;
  Result<bool> r = db_.ScanRow(ctx_, &stored, "SELECT review_content::text FROM templates");
  ASSERT_TRUE(r.has_value() && *r);
  Result<std::string> sent_text = json::Marshal(*sent);
  ZELNOR_ASSERT_OK(sent_text);
  // Proves that the stored text really differs from the text that was sent. Without this the
  // comparison below could pass without testing a re-rendered value.
  EXPECT_NE(stored, *sent_text);
  TemplatePublicationContent decoded;
  ZELNOR_ASSERT_OK(json::Unmarshal(stored, &decoded));
  Result<std::string> decoded_text = json::Marshal(decoded);
  ZELNOR_ASSERT_OK(decoded_text);
  Result<std::string> sent_again = json::Marshal(*sent);
  ZELNOR_ASSERT_OK(sent_again);
  EXPECT_EQ(decoded.Name, "staged");
  EXPECT_EQ(decoded.MediaUploadedAt, next.MediaUploadedAt);
  EXPECT_NE(decoded.RemixSnapshot.bytes.find("9007199254740993"), std::string::npos)
      << decoded.RemixSnapshot.bytes;
  // Compares the JSON values, because key order and spacing no longer match after storage.
  EXPECT_TRUE(json::SemanticEqual(decoded.RemixSnapshot.bytes, sent->RemixSnapshot.bytes));
  EXPECT_TRUE(json::SemanticEqual(*decoded_text, *sent_again)) << *decoded_text;
  EXPECT_EQ(PublicationContent(Newest(first.ID))->Name, "staged");
}

// Follows one staged revision through its whole review: refused ids, two rejections, an approval,
// and a second approval that comes too late.
TEST_F(PublicationTest, ReviewDecisions) {
  TemplatesPO row = Staged();
  // An empty id is tested as well, because the review columns of a template with nothing staged
  // hold the empty string too.
  for (const std::string& rev : {std::string(), std::string("stale")}) {
    Status st = ReviewPublication(pub_, ctx_, row.ID, rev, true, 99);
    EXPECT_TRUE(!st.ok() && st.error().Is(ErrTemplateReviewChanged)) << rev;
  }
  // Two rejections both succeed and keep the staged content and its revision id.
  for (int i = 0; i < 2; ++i) {
    ZELNOR_ASSERT_OK(ReviewPublication(pub_, ctx_, row.ID, row.ReviewRevisionID, false, 99));
    TemplatesPO after = Row(row.ID);
    EXPECT_EQ(after.ReviewStatus, "rejected");
    EXPECT_EQ(after.ReviewRevisionID, row.ReviewRevisionID);
    EXPECT_EQ(after.ReviewContent, row.ReviewContent);
    EXPECT_EQ(after.Name, "live");
    // A rejection keeps the live version, so it must not stamp that row with a reviewer or a
    // review time.
    EXPECT_FALSE(after.ReviewedAt.has_value());
    EXPECT_FALSE(after.ReviewedBy.has_value());
  }
  // The rejected revision can still be approved; a live approved project template keeps its tags.
  ZELNOR_ASSERT_OK(ReviewPublication(pub_, ctx_, row.ID, row.ReviewRevisionID, true, 99,
                                     std::vector<std::string>{"ignored"}));
  TemplatesPO after = Row(row.ID);
  EXPECT_EQ(after.Name, "staged");
  EXPECT_EQ(after.Status, "approved");
  EXPECT_TRUE(after.IsPublished);
  EXPECT_EQ(after.ReviewedBy, std::optional<int64_t>(99));
  EXPECT_EQ(after.ReviewedAt, std::optional<Time>(kPublicationEpoch));
  EXPECT_TRUE(after.ReviewContent.empty());
  EXPECT_EQ(after.ReviewRevisionID, "");
  // The reviewer's list was passed but the template was already live and approved, so "ignored"
  // must not show up in the tags.
  EXPECT_TRUE(after.Tag.empty());
  // The approval cleared the revision id, so the id that was valid a moment ago no longer matches
  // anything.
  Status st = ReviewPublication(pub_, ctx_, row.ID, row.ReviewRevisionID, true, 98);
  EXPECT_TRUE(!st.ok() && st.error().Is(ErrTemplateReviewChanged));
}

TEST_F(PublicationTest, ApprovalEdgeCases) {
  struct Case {
    const char* name;
    std::string first_status;
    bool visible;  // of the staged version
    std::vector<std::string> first_tags;
    std::optional<std::vector<std::string>> reviewer_tags;
    // A nil error means that the approval is expected to succeed. The fields after it are not
    // looked at in the case that expects a failure.
    Error want;
    std::vector<std::string> tags;
    bool published;
    bool first_published;
    size_t audit_rows;
  };
  const Case cases[] = {
      {"pending template takes the reviewer's tags",
       "pending",
       true,
       {"x"},
       std::vector<std::string>{"a"},
       {},
       {"a"},
       true,
       true,
       0},
      {"pending template without a reviewer list keeps the staged tags",
       "pending",
       true,
       {"x"},
       std::nullopt,
       {},
       {"x"},
       true,
       true,
       0},
      {"private approval in the initial review",
       "pending",
       false,
       {},
       std::nullopt,
       {},
       {},
       false,
       false,
       1},
      {"tv candidate without a category",
       "pending",
       true,
       {"zelnor_tv"},
       std::nullopt,
       ErrTVCategoryRequired,
       {},
       false,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
    // Submitted as "pending" in all cases, so the template is still in its initial review when the
    // second version is staged and approved. That is the state in which a reviewer's tags count
    // and a first date can be set.
    TemplatesPO first = Candidate(c.first_status, true, "first");
    first.Tag = StringArray(c.first_tags);
    ZELNOR_ASSERT_OK(SubmitProjectPublication(pub_, ctx_, &first));
    TemplatesPO next = Candidate("pending", c.visible, "second");
    next.Tag = StringArray(c.first_tags);
    ZELNOR_ASSERT_OK(SubmitProjectPublication(pub_, ctx_, &next));
    const TemplatesPO staged = Row(first.ID);
    const testsupport::TableSnapshot before = Snapshot();
    Status st =
        ReviewPublication(pub_, ctx_, first.ID, staged.ReviewRevisionID, true, 99, c.reviewer_tags);
    if (!c.want.IsNil()) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
      // A refused approval must leave the staged revision, the template and the audit log exactly
      // as they were, so that it can be tried again once a category is chosen.
      EXPECT_EQ(Snapshot(), before);
      continue;
    }
    ZELNOR_ASSERT_OK(st);
    TemplatesPO row = Row(first.ID);
    EXPECT_EQ(std::vector<std::string>(row.Tag), c.tags);
    EXPECT_EQ(row.IsPublished, c.published);
    EXPECT_EQ(row.FirstPublishedAt.has_value(), c.first_published);
    // The private approval is the case that expects 1, which is the row written by
    // recordPrivateApproval.
    EXPECT_EQ(Audit(first.ID).size(), c.audit_rows);
  }
}

// RecordFirstPublication over real rows: the template as it was, the visibility applied; the map
// it fills and the audit rows it writes.
TEST_F(PublicationTest, FirstPublicationClock) {
  // The flags describe the row before the approval and visible describes the approval itself. A
  // first date needs a visible approval, no sign of an earlier publication, and either an initial
  // review or the private evidence. The case without evidence differs from the one with it by the
  // audit row alone.
  struct Case {
    const char* name;
    const char* status;
    bool published;
    bool last_published;
    bool private_evidence;  // an audit row of a private first version exists
    bool visible;
    bool sets_first;
    size_t audit_after;
  } cases[] = {
      {"public approval in the initial review", "pending", false, false, false, true, true, 0},
      {"public approval after a rejection", "rejected", false, false, false, true, true, 0},
      {"public approval after a private first version", "approved", false, false, true, true, true,
       1},
      {"public approval of an approved template without evidence", "approved", false, false, false,
       true, false, 0},
      {"public approval of a template once public", "approved", false, true, true, true, false, 1},
      {"public approval of a published template", "pending", true, false, false, true, false, 0},
      {"private approval of a new pending template", "pending", false, false, false, false, false,
       1},
      {"second private approval, now approved", "approved", false, false, true, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM template_audit_logs"));
    TemplatesPO t = Candidate(c.status, true, "t");
    // No project is involved, so the rows of earlier cases can stay; the audit rows are looked up
    // by template id.
    t.SourceType = "image";
    t.SourceID = "";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
    // The published flag and the last date are set by SQL after the insert, which allows
    // combinations such as a pending template that is already published.
    Run(std::string("UPDATE templates SET is_published = ") + (c.published ? "true" : "false") +
        ", last_published_at = " + (c.last_published ? "now()" : "NULL") +
        " WHERE id = " + std::to_string(t.ID));
    if (c.private_evidence) {
      // The evidence is written as operator 7, while the call under test uses 8. The last audit
      // row then shows whose it is.
      ZELNOR_ASSERT_OK(recordPrivateApproval(db_, ctx_, t.ID, 7, kPublicationEpoch));
    }
    const TemplatesPO previous = Row(t.ID);
    orm::ColumnMap changes;
    ZELNOR_ASSERT_OK(
        RecordFirstPublication(db_, ctx_, &changes, previous, c.visible, 8, kPublicationEpoch));
    // RecordFirstPublication just fills the map and does not update the template, so the result is
    // checked here and not in the row.
    EXPECT_EQ(changes.Has("first_published_at"), c.sets_first);
    const std::vector<std::string> audit = Audit(t.ID);
    EXPECT_EQ(audit.size(), c.audit_after);
    if (!audit.empty()) {
      // In the second private approval the 7 proves that no row by operator 8 was added.
      EXPECT_EQ(audit.back(),
                "approve:approved:false:" + std::string(c.private_evidence ? "7" : "8") +
                    ":initial private author version");
    }
  }
}

// An author's edit of a live template must become a staged revision that starts from the current
// content and changes the given keys alone.
TEST_F(PublicationTest, AuthorEdits) {
  const std::string binding = PublicationBinding("obj", "v1");
  struct Case {
    const char* name;
    std::map<std::string, json::Value> edit;
    std::function<void(const TemplatesPO& before, const TemplatesPO& newest,
                       const TemplatePublicationContent& staged)>
        check;
  };
  const Case cases[] = {
      {"only the name",
       {{"name", json::Value::String("edited")}},
       [](const TemplatesPO& before, const TemplatesPO& newest, const TemplatePublicationContent&) {
         EXPECT_EQ(newest.Name, "edited");
         EXPECT_EQ(newest.PreviewPath, before.PreviewPath);
         EXPECT_TRUE(json::SemanticEqual(newest.PublicationMediaBinding.text,
                                         before.PublicationMediaBinding.text))
             << newest.PublicationMediaBinding.text;
         EXPECT_EQ(newest.Description, before.Description);
       }},
      {"a changed preview path drops the binding",
       {{"preview_path", json::Value::String("/n")}},
       [](const TemplatesPO&, const TemplatesPO& newest, const TemplatePublicationContent& staged) {
         EXPECT_EQ(newest.PreviewPath, "/n");
         // The binding describes the old file, so it goes together with the old path. Recognition
         // moves from generation 1 to 2 with an empty status, and the upload time is lost because
         // "/n" and the object key "obj" are different files.
         EXPECT_TRUE(newest.PublicationMediaBinding.empty());
         EXPECT_FALSE(staged.MediaBinding.has_value());
         EXPECT_EQ(staged.VideoRecognition.Status, "");
         EXPECT_EQ(staged.VideoRecognition.Meta.Generation, 2);
         EXPECT_EQ(newest.MediaUploadedAt, std::nullopt);
       }},
      {"an unchanged preview path keeps it",
       {{"preview_path", json::Value::String("/preview.mp4")}},
       [&](const TemplatesPO& before, const TemplatesPO& newest,
           const TemplatePublicationContent&) {
         EXPECT_TRUE(json::SemanticEqual(newest.PublicationMediaBinding.text,
                                         before.PublicationMediaBinding.text))
             << newest.PublicationMediaBinding.text;
         // Sending the path that is already stored is no change of file, so the binding and its
         // upload time both stay.
         EXPECT_EQ(newest.MediaUploadedAt, before.MediaUploadedAt);
       }},
      {"a key that is no content key",
       {{"colour", json::Value::String("red")}},
       [](const TemplatesPO& before, const TemplatesPO& newest, const TemplatePublicationContent&) {
         // The unknown key is ignored rather than refused, and the checks after the loop show that
         // a pending revision is made all the same.
         EXPECT_EQ(newest.Name, before.Name);
       }},
      {"tags win over tag",
       {{"tag", json::Value::Array({json::Value::String("old")})},
        {"tags", json::Value::Array({json::Value::String("new")})}},
       [](const TemplatesPO&, const TemplatesPO& newest, const TemplatePublicationContent&) {
         EXPECT_EQ(std::vector<std::string>(newest.Tag), (std::vector<std::string>{"new"}));
       }},
      {"tag alone",
       {{"tag", json::Value::Array({json::Value::String("t")})}},
       [](const TemplatesPO&, const TemplatesPO& newest, const TemplatePublicationContent&) {
         EXPECT_EQ(std::vector<std::string>(newest.Tag), (std::vector<std::string>{"t"}));
       }},
      {"a valid upload time",
       {{"media_uploaded_at", json::Value::String("2023-11-14T22:00:00Z")}},
       [](const TemplatesPO&, const TemplatesPO& newest, const TemplatePublicationContent&) {
         ASSERT_TRUE(newest.MediaUploadedAt.has_value());
         // 22:00:00 is 13 minutes and 20 seconds before 22:13:20, which gives the 800 seconds.
         EXPECT_EQ(*newest.MediaUploadedAt, kPublicationEpoch.Add(-std::chrono::seconds(800)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
    TemplatesPO first = Candidate("approved", true, "live");
    first.PublicationMediaBinding = orm::Json(binding);
    first.MediaUploadedAt = kPublicationEpoch.Add(-std::chrono::seconds(5));
    ZELNOR_ASSERT_OK(SubmitProjectPublication(pub_, ctx_, &first));
    const TemplatesPO before = Row(first.ID);
    Status st = UpdateCreatorPublication(pub_, ctx_, first.ID, c.edit);
    ZELNOR_ASSERT_OK(st);
    TemplatesPO row = Row(first.ID);
    EXPECT_EQ(row.Name, "live") << "the live columns stay";
    EXPECT_EQ(row.Status, "approved");
    EXPECT_EQ(row.ReviewStatus, "pending");
    EXPECT_EQ(row.ReviewRevisionID.size(), 36u);
    TemplatePublicationContent staged;
    // The stored JSON is decoded directly as well, because Newest merges it with live columns and
    // could hide a value that is missing from the staged text.
    ZELNOR_ASSERT_OK(json::Unmarshal(row.ReviewContent.text, &staged));
    c.check(before, Newest(first.ID), staged);
  }
}

TEST_F(PublicationTest, AuthorEditOfWrongTypeIsRefused) {
  TemplatesPO row = Staged();
  struct Case {
    const char* key;
    json::Value value;
    // The key named in the error text. It differs from the key sent in one case: "tag" is reported
    // as "tags", the content key that both names feed.
    const char* reported;
  } cases[] = {
      {"name", json::Value::Int(5), "name"},
      {"tags", json::Value::String("a"), "tags"},
      {"tag", json::Value::Bool(true), "tags"},
      {"publicly_visible", json::Value::String("yes"), "publicly_visible"},
      {"preview_path", json::Value::Int(1), "preview_path"},
      {"media_binding", json::Value::String("b"), "media_binding"},
      {"video_recognition", json::Value::Array({}), "video_recognition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const testsupport::TableSnapshot before = Snapshot();
    Status st = UpdateCreatorPublication(pub_, ctx_, row.ID, {{c.key, c.value}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), std::string("invalid publication content: ") + c.reported);
    // A template with a revision already staged is used, so this also shows that a refused edit
    // does not replace the earlier one.
    EXPECT_EQ(Snapshot(), before);
  }
  // A caller's upload time that is no time is not refused, and the template still versions.
  ZELNOR_ASSERT_OK(UpdateCreatorPublication(
      pub_, ctx_, row.ID,
      {{"name", json::Value::String("ok")}, {"media_uploaded_at", json::Value::String("soon")}}));
  EXPECT_EQ(Newest(row.ID).Name, "ok");
  // A further submission reads the content that the edit above left behind, so it would fail if
  // the bad time had been stored as text that does not decode.
  TemplatesPO next = Candidate("pending", true, "again");
  ZELNOR_EXPECT_OK(SubmitProjectPublication(pub_, ctx_, &next));
  EXPECT_EQ(Newest(row.ID).Name, "again");
}

// The edit gives the staged content a new revision id while the reviewer still holds the old one.
// The approval must fail, or it would publish a name that the reviewer has not seen.
TEST_F(PublicationTest, AuthorEditBetweenReadAndDecisionFailsTheDecision) {
  TemplatesPO row = Staged();
  ZELNOR_ASSERT_OK(
      UpdateCreatorPublication(pub_, ctx_, row.ID, {{"name", json::Value::String("edited")}}));
  Status st = ReviewPublication(pub_, ctx_, row.ID, row.ReviewRevisionID, true, 99);
  EXPECT_TRUE(!st.ok() && st.error().Is(ErrTemplateReviewChanged));
  EXPECT_EQ(Row(row.ID).Name, "live");
  EXPECT_EQ(Newest(row.ID).Name, "edited");
}

TEST_F(PublicationTest, ConcurrentFirstSubmissionsMakeOneTemplate) {
  constexpr int kWriters = 16;
  std::vector<Error> errors(kWriters);
  // Every writer opens its own session, so the calls really compete in the database, and stores
  // its error in its own slot, which needs no lock.
  RunAtOnce(kWriters, [&](int i) {
    Result<orm::Session> s = OpenSession();
    if (!s) {
      errors[i] = s.error();
      return;
    }
    Database db(*s, false);
    db.GalleryRecognitionQueue = "recognition";
    // Even writers send "approved" and odd ones "pending", so both ways of submitting race for the
    // same project.
    TemplatesPO t = Candidate(i % 2 == 0 ? "approved" : "pending", true, "w" + std::to_string(i));
    t.Tag = StringArray({"zelnor_tv"});
    errors[i] = ErrorOf(SubmitProjectPublication(db, ctx_, &t));
    s->Close();
  });
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(errors[i].IsNil()) << i << ": " << errors[i].Text();
  }
  // Whoever comes first creates the template and the others must version it. Two writers that both
  // found none would show up as a count of 2.
  EXPECT_EQ(Templates(), 1);
}

TEST_F(PublicationTest, ConcurrentReviewersOnOneRevision) {
  struct Case {
    const char* name;
    bool approve;
    // Two approvals give one success, since the first clears the revision id that the second
    // needs. Two rejections both succeed, because a rejection keeps the id.
    int want_ok;
  } cases[] = {{"two approvals", true, 1}, {"two rejections", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
    const TemplatesPO row = Staged();
    std::vector<Error> errors(2);
    RunAtOnce(2, [&](int i) {
      Result<orm::Session> s = OpenSession();
      if (!s) {
        errors[i] = s.error();
        return;
      }
      errors[i] = ErrorOf(ReviewPublication(Database(*s, false), ctx_, row.ID, row.ReviewRevisionID,
                                            c.approve, 90 + i));
      s->Close();
    });
    int ok = 0;
    for (const Error& e : errors) {
      if (e.IsNil()) {
        ++ok;
      } else {
        // The loser must get the error for a changed revision, not a deadlock or some other
        // database failure.
        EXPECT_TRUE(e.Is(ErrTemplateReviewChanged)) << e.Text();
      }
    }
    EXPECT_EQ(ok, c.want_ok);
  }
}

// Submissions take the project row, then the newest template, then the TV catalog lock: a second
// submission held at any of them waits for the first and then versions its template.
TEST_F(PublicationTest, SubmissionLockInterleavings) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> at;  // the first writer stops before this statement
  } cases[] = {
      {"held after the project lock", testsupport::NthStatement("SELECT", 2)},
      {"held after the template lock",
       testsupport::NthStatement("SELECT pg_advisory_xact_lock", 1)},
      {"held before its commit", testsupport::NthStatement("COMMIT", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
    TemplatesPO live = Candidate("approved", true, "live");
    live.Tag = StringArray({"zelnor_tv"});
    ZELNOR_ASSERT_OK(SubmitProjectPublication(pub_, ctx_, &live));
    // Gives the template a TV category, so the first writer's approved version can go live
    // although it carries the TV tag.
    Member(live.ID, "film");
    testsupport::StatementPause pause(c.at);
    orm::Options options;
    // Just the first session is watched, so the second writer runs freely until a lock stops it.
    options.observer = pause.Observer();
    Result<orm::Session> first_session = OpenSession(options);
    Result<orm::Session> second_session = OpenSession();
    ASSERT_TRUE(first_session.has_value() && second_session.has_value());
    Error first_err, second_err;
    std::thread first([&] {
      TemplatesPO t = Candidate("approved", true, "first");
      t.Tag = StringArray({"zelnor_tv"});
      first_err = ErrorOf(SubmitProjectPublication(Database(*first_session, false), ctx_, &t));
    });
    // The second writer must not start before the first one holds its locks, or the order of the
    // two would be left to chance.
    ASSERT_TRUE(pause.WaitReached());
    std::atomic<bool> second_done = false;
    std::thread second([&] {
      TemplatesPO t = Candidate("pending", true, "second");
      second_err = ErrorOf(SubmitProjectPublication(Database(*second_session, false), ctx_, &t));
      second_done = true;
    });
    // Looks for a lock request that is not granted, at most 6000 times with 10 milliseconds
    // between, about a minute. It also stops when the second writer finishes early, which the
    // check after the loop then reports.
    for (int i = 0; i < 6000 && !second_done; ++i) {
      int64_t waiting = 0;
      Result<bool> r =
          db_.ScanRow(ctx_, &waiting,
                      "SELECT count(*) FROM pg_locks WHERE pid IN (SELECT pid FROM "
                      "pg_stat_activity WHERE datname = current_database()) AND NOT granted");
      ZELNOR_ASSERT_OK(r);
      if (waiting > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(second_done) << "the second submission waits for the first";
    // The pause must end before the joins: the first writer is held inside its submission, and the
    // second waits for that one's locks.
    pause.Release();
    first.join();
    second.join();
    EXPECT_TRUE(first_err.IsNil()) << first_err.Text();
    EXPECT_TRUE(second_err.IsNil()) << second_err.Text();
    EXPECT_EQ(Templates(), 1);
    TemplatesPO row = Row(live.ID);
    // The final state proves the order: the first version is live and the second is staged on top
    // of it, with neither lost.
    EXPECT_EQ(row.Name, "first");
    EXPECT_EQ(Newest(live.ID).Name, "second");
    first_session->Close();
    second_session->Close();
  }
}

TEST_F(PublicationTest, GuardRefusesFencedAuthorsAndProjects) {
  TemplatesPO row = Staged();
  struct Case {
    const char* name;
    int64_t fenced_user;
    const char* fenced_workspace;
    // In the workspace case the author is 9, who is not fenced, so the refusal can come from the
    // project's workspace alone.
    int64_t author;
  } cases[] = {
      {"author fenced", 8, "", 8},
      {"source project's workspace fenced", 0, "pub-ws-1", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fence left by the case before would refuse the writes too and hide a missing check in this
    // one.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
    Run("UPDATE templates SET user_id = " + std::to_string(c.author));
    ZELNOR_ASSERT_OK(Fence(c.fenced_user, c.fenced_workspace));
    const testsupport::TableSnapshot before = Snapshot();
    TemplatesPO next = Candidate("approved", true, "blocked");
    next.UserID = c.author;
    // A submission, a review and an edit are all tried on the same staged template. The review is
    // by operator 99, who is not fenced, so it must be refused because of the template's author or
    // project.
    const Status results[] = {
        SubmitProjectPublication(guarded_, ctx_, &next),
        ReviewPublication(guarded_, ctx_, row.ID, row.ReviewRevisionID, true, 99),
        UpdateCreatorPublication(guarded_, ctx_, row.ID, {{"name", json::Value::String("x")}}),
    };
    for (const Status& st : results) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrAccountDeleting)) << st.error().Text();
    }
    // Taken after the fence was installed, so the comparison covers just what the three refused
    // calls might have written.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(PublicationTest, GuardSeesATemplateCreatedAfterItsPreRead) {
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  // Another session inserts a template for p1 just before the watched session's first transaction
  // begins, that is, between the guard's first look and its locked work.
  testsupport::BeforeFirstBegin hook([&] {
    return testsupport::Changed(
        other->Exec(ctx_,
                    "INSERT INTO templates (user_id, source_type, source_id, name) VALUES "
                    "(7, 'project', 'p1', 'raced')"));
  });
  orm::Options options;
  options.observer = hook.Observer();
  Result<orm::Session> session = OpenSession(options);
  ZELNOR_ASSERT_OK(session);
  Database db(*session, false);
  ZELNOR_ASSERT_OK(db.EnableAccountDeletionGuards(ctx_));
  TemplatesPO t = Candidate("approved", true, "mine");
  Status st = SubmitProjectPublication(db, ctx_, &t);
  EXPECT_TRUE(hook.Fired());
  ASSERT_FALSE(st.ok());
  // The guard had worked out whom to check without the raced template. It must report that this
  // set has changed instead of going on with the old one.
  EXPECT_TRUE(st.error().Is(ErrAccountDeletionScopeChanged)) << st.error().Text();
  // The one row is the raced insert, so the refused submission added none.
  EXPECT_EQ(Templates(), 1);
  session->Close();
  other->Close();
}

// Every statement k of a write fails in turn: nothing stays, and the rerun succeeds.
TEST_F(PublicationTest, AFaultAtAnyStatementWritesNothing) {
  // Filled in by the review case's seed and read by its write, because each reset creates the
  // template and its revision anew.
  int64_t review_id = 0;
  std::string review_revision;
  struct Case {
    const char* name;
    std::function<void(PublicationTest*)> seed;
    std::function<Status(PublicationTest*)> write;
  };
  const Case cases[] = {
      {"first submission, private approved", nullptr,
       [](PublicationTest* f) {
         TemplatesPO t = f->Candidate("approved", false, "new");
         return SubmitProjectPublication(f->guarded_, f->ctx_, &t);
       }},
      {"version going live",
       [](PublicationTest* f) {
         TemplatesPO t = f->Candidate("approved", true, "live");
         ZELNOR_ASSERT_OK(SubmitProjectPublication(f->pub_, f->ctx_, &t));
       },
       [](PublicationTest* f) {
         TemplatesPO t = f->Candidate("approved", true, "next");
         t.Tag = StringArray({"zelnor_tv"});
         t.CanvasQuality = "featured";
         return SubmitProjectPublication(f->guarded_, f->ctx_, &t);
       }},
      {"version staged",
       [](PublicationTest* f) {
         TemplatesPO t = f->Candidate("approved", true, "live");
         ZELNOR_ASSERT_OK(SubmitProjectPublication(f->pub_, f->ctx_, &t));
       },
       [](PublicationTest* f) {
         TemplatesPO t = f->Candidate("pending", true, "next");
         return SubmitProjectPublication(f->guarded_, f->ctx_, &t);
       }},
      {"private approval of a new template",
       [&](PublicationTest* f) {
         TemplatesPO t = f->Candidate("pending", true, "first");
         ZELNOR_ASSERT_OK(SubmitProjectPublication(f->pub_, f->ctx_, &t));
         // The private version is staged while the template is still pending, so approving it also
         // writes an audit row and adds that statement to the ones that are made to fail.
         TemplatesPO next = f->Candidate("pending", false, "private");
         ZELNOR_ASSERT_OK(SubmitProjectPublication(f->pub_, f->ctx_, &next));
         review_id = t.ID;
         review_revision = f->Row(t.ID).ReviewRevisionID;
       },
       [&](PublicationTest* f) {
         return ReviewPublication(f->guarded_, f->ctx_, review_id, review_revision, true, 99);
       }},
  };
  const Error injected = Errorf("injected fault");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reset = [&] {
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM templates"));
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM template_audit_logs"));
      // Restarting the sequence gives each run the same template ids.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ALTER SEQUENCE templates_id_seq RESTART"));
      if (c.seed) c.seed(this);
    };
    reset();
    statements_.Clear();
    ZELNOR_ASSERT_OK(c.write(this));
    // A run without a fault counts the statements of this write, which sets how many positions the
    // loop has to try.
    const size_t sent = statements_.Sent();
    // Guards against a loop that tests next to nothing because the recorder saw no statements.
    ASSERT_GT(sent, 3u);
    for (size_t k = 1; k <= sent; ++k) {
      SCOPED_TRACE(k);
      reset();
      const testsupport::TableSnapshot before = Snapshot();
      statements_.Clear();
      // The k-th statement fails while those before it have already run, so an unchanged snapshot
      // means that their effects were rolled back. With k equal to sent, it is the last statement
      // that fails.
      statements_.FailAt(k, injected);
      Status st = c.write(this);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
      EXPECT_EQ(Snapshot(), before);
      statements_.Clear();
      // Runs on the state that the failure left, without a reset, so a half-finished transaction
      // or a lock still held would show here.
      ZELNOR_EXPECT_OK(c.write(this)) << "the rerun";
    }
  }
}

}  // namespace
}  // namespace zelnor::database
