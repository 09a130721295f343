/*
 * Checks the compiled canvas schemas from three sides: the verdicts on a shared table of
 * instances, the set of tools with the keywords of their documents, and the exact text of selected
 * properties. Each test builds its own schemas, so the tests can run in any order. The text
 * comparisons rely on compileInputSchema sorting object members, while arrays keep the order in
 * which they were written.
 */
#include "zelnor/capabilitymcp/inputschemas/canvas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/inputschemas/schema_cases_testing.h"

namespace zelnor::capabilitymcp {
namespace {

// Returns the keys in document order, so an ElementsAre on the result checks the order of the
// members as well as their names.
std::vector<std::string> CanvasKeys(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.Members()) keys.push_back(m.key);
  return keys;
}

TEST(CanvasInputSchemas, EdgeCaseTable) {
  Result<InputSchemas> schemas = CanvasInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  for (const testsupport::SchemaCase& c : testsupport::CanvasSchemaCases()) {
    auto schema = schemas->find(c.tool);
    // A case that names an unknown tool ends the test here, before the end iterator would be
    // dereferenced below.
    ASSERT_NE(schema, schemas->end()) << c.tool;
    Result<json::Value> instance = json::Parse(c.instance);
    ASSERT_TRUE(instance) << c.instance;
    Status st = schema->second.Validate(*instance);
    // Compares the verdict in both directions, so a wrongly accepted instance fails as a wrongly
    // refused one does. The error text is read only when there is an error.
    EXPECT_EQ(st.ok(), c.valid) << c.tool << ": " << c.name << ": "
                                << (st.ok() ? "accepted" : st.error().Text());
  }
}

TEST(CanvasInputSchemas, SixToolsWithTheirRules) {
  Result<InputSchemas> schemas = CanvasInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  std::vector<std::string> names;
  for (const auto& [name, schema] : *schemas) names.push_back(name);
  // The list must match completely, so adding a tool to the builder fails here until its name is
  // added too.
  EXPECT_THAT(
      names, ::testing::UnorderedElementsAre(
                 "zelnor_canvas_read", "zelnor_canvas_commit", "zelnor_canvas_timeline_read",
                 "zelnor_canvas_timeline_commit", "zelnor_canvas_run", "zelnor_canvas_run_cancel"));

  const json::Value& read = schemas->at("zelnor_canvas_read").document();
  EXPECT_THAT(CanvasKeys(read), ::testing::ElementsAre("additionalProperties", "not", "properties",
                                                       "required", "type"));
  // The outer "not" wrapper of the rule text is gone because its value now sits under the
  // document's own "not". The two names keep their written order, as only object members are
  // sorted.
  EXPECT_EQ(json::Write(*read.Find("not")),
            R"({"required":["workflow_run_id","client_request_id"]})");
  const json::Value& run = schemas->at("zelnor_canvas_run").document();
  EXPECT_THAT(CanvasKeys(run), ::testing::ElementsAre("additionalProperties", "allOf", "properties",
                                                      "required", "type"));
  EXPECT_EQ(run.Find("allOf")->size(), 3u);
  // Listing the exact keys also proves that no rule keyword has slipped into the tools that have
  // none.
  for (const char* plain : {"zelnor_canvas_commit", "zelnor_canvas_timeline_read",
                            "zelnor_canvas_timeline_commit", "zelnor_canvas_run_cancel"}) {
    EXPECT_THAT(CanvasKeys(schemas->at(plain).document()),
                ::testing::ElementsAre("additionalProperties", "properties", "required", "type"))
        << plain;
  }
}

// Only the commit revision and the members that say what their free-form objects hold carry a
// description.
TEST(CanvasInputSchemas, Descriptions) {
  Result<InputSchemas> schemas = CanvasInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  std::vector<std::string> described;
  // The map yields the tools by name and each document yields its properties by key, which is why
  // the expected list is alphabetical. Only a property's own description counts, not one nested
  // deeper in its schema.
  for (const auto& [tool, schema] : *schemas) {
    for (const json::Member& p : schema.document().Find("properties")->Members()) {
      if (p.value.Find("description") != nullptr) described.push_back(tool + "." + p.key);
    }
  }
  EXPECT_THAT(described,
              ::testing::ElementsAre(
                  "zelnor_canvas_commit.base_revision", "zelnor_canvas_commit.delete_ids",
                  "zelnor_canvas_commit.edges", "zelnor_canvas_commit.groups",
                  "zelnor_canvas_commit.nodes", "zelnor_canvas_timeline_commit.patch"));
  const json::Value& nodes =
      *schemas->at("zelnor_canvas_commit").document().Find("properties")->Find("nodes");
  // No minItems and no uniqueItems appear because nodes is built with -1 and false; the
  // description must match character for character.
  EXPECT_EQ(json::Write(nodes, {.escape_html = false}),
            R"({"description":"Node upserts: {id, type (canonical, only for new nodes), label?, )"
            R"(parentId?, data?}. data uses the authored field names zelnor_canvas_read returns )"
            R"(for that node type (Text: content or textPrompt/textModel; Image: )"
            R"(imagePrompt/imageModel/imageAspectRatio/imageResolution; Video: )"
            R"(videoPrompt/videoModel/videoAspectRatio/videoResolution/videoDurationSeconds; )"
            R"(Audio: audioPrompt/audioModel/audioType/audioVoice; Agent: )"
            R"(prompt/agent_type/model/skill_ids; File: fileResourceId; never description); send )"
            R"(only changed fields.","items":{"type":"object"},"maxItems":50,"type":"array"})");
  // The paths stand in the order of the builder's list, not sorted, so reordering them there
  // breaks this comparison.
  EXPECT_EQ(
      json::Write(
          *schemas->at("zelnor_canvas_timeline_read").document().Find("properties")->Find("paths")),
      R"({"items":{"enum":[".video-editor/manifest.json","document/settings.json",)"
      R"("document/assets.json","document/tracks.json","document/clips.json",)"
      R"("document/timeline.json","runtime/export.json"],"type":"string"},"maxItems":10,)"
      R"("type":"array","uniqueItems":true})");
}

}  // namespace
}  // namespace zelnor::capabilitymcp
