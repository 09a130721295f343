/*
 * Checks the trending template record and its JSON column types, first in memory and then through
 * the database. The plain tests call the predicates, json::Marshal, Scan and Bind directly. The
 * fixture tests write a row with Seed or CreateTrendingTemplate, in some cases change it by raw
 * SQL, and read it back by id or as column text. Their raw statements carry no WHERE clause, so
 * they count on the table holding just the row that the test wrote.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/trending/trending_testing.h"

namespace zelnor::database {
namespace {

using testsupport::TrendingTest;

TEST(TrendingRecordsTest, Predicates) {
  // Visible has three states: unset counts as visible, as does true, and an explicit false hides
  // the slot.
  InputField slot;
  EXPECT_TRUE(slot.IsVisible());
  slot.Visible = true;
  EXPECT_TRUE(slot.IsVisible());
  slot.Visible = false;
  EXPECT_FALSE(slot.IsVisible());
  // The threshold lies between 1 and 2: a slot that takes a single item is not elastic, and
  // neither is one whose count is 0.
  for (const auto& [max, elastic] :
       std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {2, true}}) {
    slot.MaxCount = max;
    EXPECT_EQ(slot.IsElasticSlot(), elastic) << max;
  }
  // The match is exact, with no case folding or trimming: "Image" and " image" are refused
  // although "image" is accepted.
  for (const auto& [type, resource] :
       std::vector<std::pair<std::string, bool>>{{"image", true},
                                                 {"video", true},
                                                 {"audio", true},
                                                 {"Image", false},
                                                 {"text", false},
                                                 {"", false},
                                                 {" image", false}}) {
    EXPECT_EQ(IsResourceType(type), resource) << type;
  }
  TrendingTemplatePO t;
  EXPECT_FALSE(t.IsMultiStep());
  // One step is already enough for IsMultiStep; it is the empty list that answers false.
  t.ExecutionSteps.items.push_back(ExecutionStep{});
  EXPECT_TRUE(t.IsMultiStep());
  // Modes are compared exactly as well, and an empty mode is neither of the two, so a record
  // without a mode answers false to both.
  for (const auto& [mode, faas, avatar] :
       std::vector<std::tuple<std::string, bool, bool>>{{"", false, false},
                                                        {"faas", true, false},
                                                        {"avatar", false, true},
                                                        {"FaaS", false, false},
                                                        {" avatar", false, false}}) {
    t.ExecutionMode = mode;
    EXPECT_EQ(t.IsFaaSMode(), faas) << mode;
    EXPECT_EQ(t.IsAvatarMode(), avatar) << mode;
  }
}

TEST(TrendingRecordsTest, JSONShapesLeaveOutEmptyOptionalKeys) {
  // "required" is written even when false, while the keys left unset here do not appear at all.
  // Comparing whole strings also pins the order of the keys.
  InputField bare{.ID = "s1", .Name = "Photo", .Type = "image"};
  EXPECT_EQ(json::Marshal(bare).value_or(""),
            R"({"id":"s1","name":"Photo","type":"image","required":false})");
  InputField full = bare;
  full.Required = true;
  full.Placeholder = "p";
  full.Default = "d";
  full.Accept = "image/*";
  full.Role = "subject";
  full.Options = {{.Value = "a", .Label = "A"}};
  full.MaxCount = 3;
  full.Locked = true;
  // An explicit false has to reach the JSON: if it were dropped like an unset value, the slot
  // would read back as visible.
  full.Visible = false;
  EXPECT_EQ(json::Marshal(full).value_or(""),
            R"({"id":"s1","name":"Photo","type":"image","required":true,"placeholder":"p",)"
            R"("default":"d","accept":"image/*","role":"subject","options":[{"value":"a",)"
            R"("label":"A"}],"max_count":3,"locked":true,"visible":false})");
  // "show_on_canvas" is written when false, like "required" above, but the empty model,
  // dependencies and task parameters are left out.
  ExecutionStep step{.StepID = "a", .Name = "A", .Type = "image", .Prompt = "p", .OutputSlot = "o"};
  EXPECT_EQ(json::Marshal(step).value_or(""),
            R"({"step_id":"a","name":"A","type":"image","prompt":"p","output_slot":"o",)"
            R"("show_on_canvas":false})");
  step.Model = "m";
  step.DependsOn = {"z"};
  step.TaskParams = {{"k", "v"}};
  // Optional keys appear at their fixed places, not at the end: "model" follows "prompt", and
  // "depends_on" comes before "output_slot".
  EXPECT_EQ(json::Marshal(step).value_or(""),
            R"({"step_id":"a","name":"A","type":"image","prompt":"p","model":"m",)"
            R"("depends_on":["z"],"output_slot":"o","show_on_canvas":false,)"
            R"("task_params":{"k":"v"}})");
  EXPECT_EQ(json::Marshal(OutputField{.Type = "video"}).value_or(""), R"({"type":"video"})");
  // The unset last frame gives no "last_frame" key, and the source without an image gives no
  // "image" key.
  FrameConfig frames{.FirstFrame = FrameSourceConfig{.Type = "slot", .SlotID = "s1"}};
  EXPECT_EQ(json::Marshal(frames).value_or(""),
            R"({"first_frame":{"type":"slot","slot_id":"s1"}})");
}

// The column types on values of each kind.
TEST(TrendingRecordsTest, ColumnKinds) {
  // The std::function lets one loop drive five column types through the same checks, each with its
  // own expected message.
  struct Case {
    const char* name;
    std::function<Status(const orm::Value&)> scan;
    const char* unsupported;
  };
  SlotListJSON slots;
  ExecutionStepsJSON steps;
  OutputSchemaJSON outputs;
  JSONMap map;
  FrameConfigJSON frames;
  // The lambdas hold references to the five objects above, so the checks after the loop go on with
  // the same objects, as the loop left them.
  const std::vector<Case> cases = {
      {"SlotListJSON", [&](const orm::Value& v) { return slots.Scan(v); },
       "unsupported type for SlotListJSON"},
      {"ExecutionStepsJSON", [&](const orm::Value& v) { return steps.Scan(v); },
       "unsupported type for ExecutionStepsJSON"},
      {"OutputSchemaJSON", [&](const orm::Value& v) { return outputs.Scan(v); },
       "unsupported type for OutputSchemaJSON"},
      {"JSONMap", [&](const orm::Value& v) { return map.Scan(v); }, "unsupported type for JSONMap"},
      {"FrameConfigJSON", [&](const orm::Value& v) { return frames.Scan(v); },
       "unsupported type for FrameConfigJSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Integers, booleans, floats and timestamps can't carry JSON text, so each is refused with a
    // message that names the column type.
    for (const orm::Value& v : {orm::Value::Int(1), orm::Value::Bool(true), orm::Value::Float(1.5),
                                orm::Value::Timestamp(0)}) {
      Status st = c.scan(v);
      // ASSERT stops the test here, because the next line reads the error of a status that must
      // have failed.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.unsupported);
    }
    // NULL is not an unsupported kind: each of the five types takes it without an error.
    ZELNOR_EXPECT_OK(c.scan(orm::Value::Null()));
  }
  // Text and bytes alike.
  ZELNOR_ASSERT_OK(
      slots.Scan(orm::Value::Bytes(R"([{"id":"a","name":"A","type":"video","required":true}])")));
  // Must hold before items[0] is read on the next line.
  ASSERT_EQ(slots.items.size(), 1u);
  EXPECT_TRUE(slots.items[0].Required);
  ZELNOR_ASSERT_OK(map.Scan(orm::Value::Text(R"({"a":"x"})")));
  EXPECT_EQ(map.items, (std::map<std::string, std::string>{{"a", "x"}}));
  // A decoding error is the decoder's, and the destination keeps its value.
  EXPECT_FALSE(slots.Scan(orm::Value::Text("{")).ok());
  // Still the one slot scanned from bytes above: the broken "{" neither cleared nor replaced it.
  EXPECT_EQ(slots.items.size(), 1u);
  // "[1]" is valid JSON but an array where an object is needed, so it fails too, and the config
  // stays unset as the NULL scan left it.
  EXPECT_FALSE(frames.Scan(orm::Value::Text("[1]")).ok());
  EXPECT_FALSE(frames.config.has_value());
  // The output schema: empty text, array, single object, neither.
  ZELNOR_ASSERT_OK(outputs.Scan(orm::Value::Text("")));
  // Empty text counts as no outputs, not as broken JSON.
  EXPECT_TRUE(outputs.items.empty());
  ZELNOR_ASSERT_OK(outputs.Scan(orm::Value::Text(R"({"type":"image","name":"cover"})")));
  // A lone object is read as a list of one, so code that uses the schema has one shape to handle.
  ASSERT_EQ(outputs.items.size(), 1u);
  EXPECT_EQ(outputs.items[0].Name, "cover");
  // Both wrong shapes and broken JSON give this one message: "3" is neither array nor object,
  // "[1]" is an array with a wrong element, and "{" does not parse.
  for (const char* bad : {"3", R"("text")", "[1]", "{"}) {
    Status st = outputs.Scan(orm::Value::Text(bad));
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().Text(), "output_schema must be JSON array or single object") << bad;
  }
  // Written forms of the empty values.
  EXPECT_EQ(SlotListJSON{}.Bind().text(), "[]");
  EXPECT_EQ(ExecutionStepsJSON{}.Bind().text(), "[]");
  // The output schema and the frame config bind as SQL NULL when empty, while the other three
  // types bind as an empty JSON array or object.
  EXPECT_TRUE(OutputSchemaJSON{}.Bind().IsNull());
  EXPECT_EQ(JSONMap{}.Bind().text(), "{}");
  EXPECT_TRUE(FrameConfigJSON{}.Bind().IsNull());
}

TEST_F(TrendingTest, EveryJSONColumnRoundTrips) {
  TrendingTemplatePO t;
  t.Slug = "full";
  t.Name = "Full";
  // The space and the double quote test the quoting of array elements: both tags must come back
  // unchanged and still as two.
  t.Tags = StringArray({"a b", "c\"d"});
  t.ExampleOutputs = StringArray({"x.mp4"});
  // MaxCount and Visible hold values that differ from an unset slot, so losing either one on the
  // way would show in the comparison below.
  t.Slots.items = {
      InputField{.ID = "s", .Name = "S", .Type = "image", .MaxCount = 2, .Visible = false}};
  t.PresetResources.items = std::map<std::string, std::string>{{"bg", "oss://bg.png"}};
  t.ExecutionSteps.items = {ExecutionStep{.StepID = "1",
                                          .Name = "one",
                                          .Type = "image",
                                          .Prompt = "p",
                                          .DependsOn = {"0"},
                                          .OutputSlot = "o",
                                          .ShowOnCanvas = true,
                                          .TaskParams = {{"k", "v"}}}};
  t.OutputSchema.items = {OutputField{.Type = "video", .AspectRatio = "16:9"}};
  // Just the last frame is set, so the first one must come back unset rather than as an empty
  // source.
  t.FrameConfig.config = FrameConfig{.LastFrame = FrameSourceConfig{.Type = "image", .Image = "i"}};
  t.ExecutionMode = "faas";
  ZELNOR_ASSERT_OK(CreateTrendingTemplate(ops_, ctx_, &t));
  // The id was filled in through the pointer given to the create call, and the read below needs
  // it.
  ASSERT_GT(t.ID, 0);
  EXPECT_FALSE(t.CreatedAt.IsZero());
  Result<TrendingTemplatePO> got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->Tags, t.Tags);
  EXPECT_EQ(got->ExampleOutputs, t.ExampleOutputs);
  EXPECT_EQ(got->Slots, t.Slots);
  EXPECT_EQ(got->PresetResources, t.PresetResources);
  EXPECT_EQ(got->ExecutionSteps, t.ExecutionSteps);
  EXPECT_EQ(got->OutputSchema, t.OutputSchema);
  EXPECT_EQ(got->FrameConfig, t.FrameConfig);
  EXPECT_TRUE(got->IsFaaSMode());
}

TEST_F(TrendingTest, EmptyColumnsAreStoredAsTheirEmptyForms) {
  TrendingTemplatePO t = Seed("bare");
  std::vector<std::string> stored;
  // concat_ws skips NULL arguments, hence the coalesce calls: without them this row would read
  // "[]|{}|[]" and not show which columns are NULL.
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &stored,
               "SELECT concat_ws('|', slots::text, coalesce(output_schema::text, 'NULL'), "
               "preset_resources::text, execution_steps::text, "
               "coalesce(frame_config::text, 'NULL')) FROM trending_templates"));
  EXPECT_EQ(stored, (std::vector<std::string>{"[]|NULL|{}|[]|NULL"}));
}

TEST_F(TrendingTest, SingleStoredOutputObjectReadsAsListAndSavesAsArray) {
  TrendingTemplatePO t = Seed("one");
  // Raw SQL is needed to store a lone object, since the column type writes its list as an array.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE trending_templates SET output_schema = "
                            "'{\"type\":\"image\",\"name\":\"cover\"}'::jsonb"));
  Result<TrendingTemplatePO> got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->OutputSchema.items.size(), 1u);
  EXPECT_EQ(got->OutputSchema.items[0].Name, "cover");
  ZELNOR_ASSERT_OK(SaveTrendingTemplate(ops_, ctx_, &*got));
  std::vector<std::string> stored;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &stored, "SELECT output_schema::text FROM trending_templates"));
  // The text is jsonb's own rendering, with a space after each colon and comma and "name" sorted
  // before "type", so it differs from what json::Marshal writes.
  EXPECT_EQ(stored, (std::vector<std::string>{R"([{"name": "cover", "type": "image"}])"}));
}

TEST_F(TrendingTest, WrongStoredShapeFailsTheRead) {
  TrendingTemplatePO t = Seed("bad");
  // The number 3 is valid jsonb, so the database accepts it and the failure comes when the column
  // type scans it.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE trending_templates SET output_schema = '3'::jsonb"));
  Result<TrendingTemplatePO> got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ASSERT_FALSE(got.has_value());
  // Looks for the message as a part of the text, so the read may add words of its own around it.
  EXPECT_NE(got.error().Text().find("output_schema must be JSON array or single object"),
            std::string::npos)
      << got.error().Text();
  // A column of another kind than JSON text: the column type's own refusal.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "ALTER TABLE trending_templates ALTER COLUMN slots TYPE bigint "
                            "USING 7"));
  // Clears the bad value from the first half. Otherwise either column could fail the read, and the
  // check below would not show that slots was refused.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE trending_templates SET output_schema = NULL"));
  got = GetTrendingTemplateByID(ops_, ctx_, t.ID);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("unsupported type for SlotListJSON"), std::string::npos)
      << got.error().Text();
}

}  // namespace
}  // namespace zelnor::database
