/*
 * Pins down what the storyboard records declare and how a clip is stored as JSON. The schema tests
 * compare column kinds, nullability, default SQL, index definitions and the export column order
 * with literal expectations, so a changed declaration fails here until the literals follow. The
 * same test fixes the status and recovery version lists that the guards share. The codec test
 * sends clips through Marshal and Unmarshal and compares the text, because which keys are written
 * or left out is part of the stored format.
 */
#include "zelnor/database/publishing/storyboards/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/publishing/storyboards/records_internal.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

// The checks themselves live in the shared testing helper, which takes the record types as
// template arguments. A record that is missing from this list is not covered by them here.
TEST(StoryboardsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<StoryboardPO, StoryboardTrackPO, StoryboardExportPO,
                                     EditHistoryPO, ResourceVersionPO, ShotResourceVersionPO,
                                     VideoEditorUnderstandingArtifactPO>();
}

// FindColumn gives a null pointer for a name the schema lacks, so each lookup is asserted before
// it is dereferenced. The two nullability checks differ on purpose: export_params must hold a
// value and falls back to an empty object, while clip_info may be NULL, which readers of that
// column have to allow for.
TEST(StoryboardsRecordsTest, JsonColumns) {
  const orm::FieldDef* list = StoryboardPO::OrmSchema().FindColumn("resource_id_list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->kind, orm::SqlKind::kJson);
  const orm::FieldDef* params = StoryboardExportPO::OrmSchema().FindColumn("export_params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->kind, orm::SqlKind::kJson);
  EXPECT_TRUE(params->not_null);
  EXPECT_EQ(params->default_sql, "'{}'");
  const orm::FieldDef* clips = StoryboardTrackPO::OrmSchema().FindColumn("clip_info");
  ASSERT_NE(clips, nullptr);
  EXPECT_EQ(clips->kind, orm::SqlKind::kJson);
  EXPECT_FALSE(clips->not_null);
}

// Three layers are checked in turn: single columns, the indexes of four tables, and the full
// column order of the exports. The shared lists of statuses and versions follow at the end.
TEST(StoryboardsRecordsTest, ColumnsDefaultsAndIndexes) {
  struct Case {
    const orm::Schema& schema;
    const char* column;
    bool not_null;
    // This is SQL text, not a value: a string default keeps its quotes, as in "'runtime'". An
    // empty text stands for no default at all, whereas "''" is a default of the empty string, as
    // runtime_env has.
    const char* default_sql;
  };
  const Case cases[] = {
      {StoryboardPO::OrmSchema(), "workflow_node_id", false, ""},
      {StoryboardPO::OrmSchema(), "thread_id", true, ""},
      {StoryboardPO::OrmSchema(), "title", false, "'Untitled'"},
      {StoryboardPO::OrmSchema(), "fps", true, "30"},
      {StoryboardPO::OrmSchema(), "aspect_ratio", true, "'16:9'"},
      {StoryboardPO::OrmSchema(), "duration", false, "0"},
      {StoryboardPO::OrmSchema(), "document_revision", true, "0"},
      {StoryboardPO::OrmSchema(), "creation_source", false, "'runtime'"},
      {StoryboardPO::OrmSchema(), "storyboard_chat_thread_id", false, ""},
      {StoryboardTrackPO::OrmSchema(), "volume", false, "30"},
      {StoryboardTrackPO::OrmSchema(), "hidden", true, "false"},
      {StoryboardTrackPO::OrmSchema(), "clip_revision", true, "0"},
      {ResourceVersionPO::OrmSchema(), "storyboard_id", false, ""},
      {ResourceVersionPO::OrmSchema(), "clip_id", true, ""},
      {ResourceVersionPO::OrmSchema(), "is_default", false, "false"},
      {ResourceVersionPO::OrmSchema(), "is_active", false, "true"},
      {ResourceVersionPO::OrmSchema(), "generated_by_user_id", false, ""},
      {StoryboardExportPO::OrmSchema(), "storyboard_id", true, ""},
      {StoryboardExportPO::OrmSchema(), "user_id", true, ""},
      {StoryboardExportPO::OrmSchema(), "status", true, ""},
      {StoryboardExportPO::OrmSchema(), "recovery_protocol_version", true, "0"},
      {StoryboardExportPO::OrmSchema(), "runtime_env", true, "''"},
      {StoryboardExportPO::OrmSchema(), "canvas_delivery_status", true, "''"},
      {StoryboardExportPO::OrmSchema(), "canvas_delivery_next_at", false, ""},
      {StoryboardExportPO::OrmSchema(), "worker_lease_until", false, ""},
      {StoryboardExportPO::OrmSchema(), "failure_json", false, ""},
  };
  for (const Case& c : cases) {
    const orm::FieldDef* f = c.schema.FindColumn(c.column);
    // The column name is streamed into each check because the cases share these lines, so a
    // failure would otherwise not tell which row of the table it came from.
    ASSERT_NE(f, nullptr) << c.column;
    EXPECT_EQ(f->not_null, c.not_null) << c.column;
    EXPECT_EQ(f->default_sql, c.default_sql) << c.column;
  }
  // Renders an index as one line of text, for example "idx_resource_versions_storyboard_clip
  // (storyboard_id,clip_id)", with " unique" after the name and " WHERE ..." at the end where they
  // apply. Comparing text covers name, uniqueness, column order and predicate at once.
  const auto indexes = [](const orm::Schema& schema) {
    std::vector<std::string> out;
    for (const orm::IndexDef& i : schema.indexes()) {
      std::string text = i.name + (i.unique ? " unique" : "") + " (";
      // The comma is left out where the name equals the last column's name, which works as long as
      // an index does not repeat a column.
      for (const std::string& c : i.columns) text += c + (c == i.columns.back() ? "" : ",");
      out.push_back(text + ")" + (i.where.empty() ? "" : " WHERE " + i.where));
    }
    // Sorting makes the order of declaration irrelevant, so the expected lists below must be in
    // ascending text order.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(
      indexes(StoryboardPO::OrmSchema()),
      (std::vector<std::string>{"idx_storyboards_chat_thread (storyboard_chat_thread_id) WHERE "
                                "storyboard_chat_thread_id IS NOT NULL",
                                "idx_storyboards_project_id (project_id)",
                                "idx_storyboards_workflow_node_id (workflow_node_id)"}));
  EXPECT_EQ(indexes(StoryboardTrackPO::OrmSchema()),
            std::vector<std::string>{"idx_storyboard_tracks_storyboard_id (storyboard_id)"});
  // Neither index is unique, so neither would refuse a repeated version number; that is left to
  // the check made under the scope lock when versions are created.
  EXPECT_EQ(
      indexes(ResourceVersionPO::OrmSchema()),
      (std::vector<std::string>{"idx_resource_versions_clip_id (clip_id)",
                                "idx_resource_versions_storyboard_clip (storyboard_id,clip_id)"}));
  // The predicate of the recoverable index spells out the same three statuses, in the same order,
  // as storyboardExportNonTerminalStatuses() below. A new non-terminal status has to be added in
  // both places, or rows with it would fall outside the partial index.
  EXPECT_EQ(indexes(StoryboardExportPO::OrmSchema()),
            (std::vector<std::string>{"idx_content_hash (content_hash)",
                                      "idx_storyboard_exports_pending_delivery "
                                      "(runtime_env,canvas_delivery_next_at,export_id) WHERE "
                                      "status = 'completed' AND canvas_delivery_status = 'pending'",
                                      "idx_storyboard_exports_recoverable "
                                      "(runtime_env,created_at,export_id) WHERE status IN "
                                      "('queued', 'processing', 'renderer_processing')",
                                      "idx_storyboard_exports_renderer_task_id (renderer_task_id)",
                                      "idx_storyboard_exports_resource_id (resource_id)"}));
  // Unlike the indexes, the columns are compared unsorted: moving a field in the record is a
  // change this test reports.
  std::vector<std::string> columns;
  for (const orm::FieldDef& f : StoryboardExportPO::OrmSchema().fields())
    columns.push_back(f.column);
  EXPECT_EQ(columns, (std::vector<std::string>{"export_id",
                                               "storyboard_id",
                                               "user_id",
                                               "status",
                                               "content_hash",
                                               "recovery_protocol_version",
                                               "runtime_env",
                                               "canvas_delivery_status",
                                               "canvas_delivery_next_at",
                                               "renderer_task_id",
                                               "renderer_submit_state",
                                               "renderer_submit_started_at",
                                               "worker_owner_id",
                                               "worker_lease_until",
                                               "output_path",
                                               "resource_id",
                                               "file_size",
                                               "duration",
                                               "resolution",
                                               "quality",
                                               "output_format",
                                               "export_params",
                                               "error_message",
                                               "failure_json",
                                               "created_at",
                                               "completed_at"}));
  StoryboardExportFailure failure{"render", "E1"};
  // A failed Marshal turns into the empty string and so shows up as a mismatch. The key order,
  // stage before code, is part of the expectation.
  EXPECT_EQ(json::Marshal(failure).value_or(""), "{\"stage\":\"render\",\"code\":\"E1\"}");
  EXPECT_EQ(storyboardExportNonTerminalStatuses(),
            (std::vector<std::string>{"queued", "processing", "renderer_processing"}));
  EXPECT_EQ(storyboardExportSupportedRecoveryVersions(),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Covers two extremes of a clip, one with its optional keys filled and one nearly empty, then
// input that the encoder would not produce itself.
TEST(StoryboardsRecordsTest, ClipCodec) {
  StoryboardClip full;
  full.ID = "c1";
  full.ResourceID = "r1";
  full.ShotName = "shot";
  full.StartTime = 1.5;
  full.EndTime = 3;
  full.SourceEnd = 1.5;
  full.ClipOrder = 2;
  // Zero is chosen because it must differ from unset: the volume is optional, so a stored 0 writes
  // "volume":0 while an unset one writes no key.
  full.Volume = 0;
  full.IsUserModified = true;
  full.Status = "ready";
  full.ClipType = "text";
  full.Text = "hello";
  full.Props = {{"font", json::Value::String("serif")}};
  // The 250000000 nanoseconds come out as ".25", without trailing zeros, and the zero offset as
  // "Z". UpdatedAt has no fraction, and its text then has no decimal point either.
  full.CreatedAt = Time::Date(2024, 1, 2, 3, 4, 5, 250000000, 0);
  full.UpdatedAt = Time::Date(2024, 1, 2, 3, 4, 5, 0, 0);
  // Shows which keys may vanish: shot_name, volume, clip_type, text and props are left out when
  // unset, whereas resource_id, status, the numbers and the flag are written with their zero
  // values.
  StoryboardClip bare;
  bare.ID = "c2";
  bare.CreatedAt = full.UpdatedAt;
  bare.UpdatedAt = full.UpdatedAt;
  struct Case {
    const char* name;
    const StoryboardClip& clip;
    const char* json;
  };
  const Case cases[] = {
      {"every key, volume 0 written", full,
       R"({"id":"c1","resource_id":"r1","shot_name":"shot","start_time":1.5,"end_time":3,)"
       R"("source_start":0,"source_end":1.5,"clip_order":2,"volume":0,"is_user_modified":true,)"
       R"("status":"ready","clip_type":"text","text":"hello","props":{"font":"serif"},)"
       R"("created_at":"2024-01-02T03:04:05.25Z","updated_at":"2024-01-02T03:04:05Z"})"},
      {"empty optional keys left out", bare,
       R"({"id":"c2","resource_id":"","start_time":0,"end_time":0,"source_start":0,)"
       R"("source_end":0,"clip_order":0,"is_user_modified":false,"status":"",)"
       R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = json::Marshal(c.clip);
    ZELNOR_ASSERT_OK(text) << c.name;
    EXPECT_EQ(*text, c.json) << c.name;
    StoryboardClip back;
    ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back)) << c.name;
    // Encoding the decoded clip again checks every written key without comparing fields one by
    // one. If decoding turned volume 0 into an absent volume, for instance, the key would be
    // missing from this second text.
    Result<std::string> again = json::Marshal(back);
    ZELNOR_ASSERT_OK(again);
    EXPECT_EQ(*again, c.json) << c.name;
  }

  // Unknown keys are ignored, missing ones stay zero, "volume" absent stays absent, and null
  // elements keep their places.
  std::vector<std::optional<StoryboardClip>> clips;
  Status st = json::Unmarshal(
      R"([{"id":"a","volume":7,"mystery":{"x":1}},null,{"id":"b","created_at":"2024-05-06T07:08:09.5+02:00"}])",
      &clips);
  ZELNOR_ASSERT_OK(st);
  ASSERT_EQ(clips.size(), 3u);
  ASSERT_TRUE(clips[0].has_value());
  EXPECT_EQ(clips[0]->Volume, std::optional<int64_t>(7));
  EXPECT_EQ(clips[0]->Status, "");
  // The null must survive as an empty optional in the middle; dropping it would move "b" from
  // index 2 to index 1.
  EXPECT_FALSE(clips[1].has_value());
  ASSERT_TRUE(clips[2].has_value());
  EXPECT_FALSE(clips[2]->Volume.has_value());
  // 07:08:09.5 at +02:00 is 05:08:09.5 in UTC. Equal compares the instant, so the offset kept by
  // the decoded value does not matter.
  EXPECT_TRUE(clips[2]->CreatedAt.Equal(Time::Date(2024, 5, 6, 5, 8, 9, 500000000, 0)));
  // A timestamp that cannot be parsed fails the decoding as a whole instead of leaving a zero time
  // behind.
  std::vector<std::optional<StoryboardClip>> bad;
  EXPECT_FALSE(json::Unmarshal(R"([{"id":"a","created_at":"yesterday"}])", &bad).ok());
}

}  // namespace
}  // namespace zelnor::database
