/*
 * Holds the generation input schemas to their contract from two sides: the shared case table sends
 * argument objects through the validator, and the other tests compare the schema documents with
 * exact JSON text. Nearly everything starts from a fresh GenerationInputSchemas result, which is
 * asserted before it is dereferenced. The expected texts list object keys alphabetically and enum
 * values in their declared order, so a reordering of an enum fails as surely as a changed bound.
 * The last tests call the two internal helpers directly, to show that callers share no state and
 * that a missing start schema comes back as an error.
 */
#include "zelnor/capabilitymcp/inputschemas/generation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/inputschemas/generation_internal.h"
#include "zelnor/capabilitymcp/inputschemas/schema_cases_testing.h"

namespace zelnor::capabilitymcp {
namespace {

// Malformed text records a failure and yields a default value instead of stopping the test. The
// recorded failure matters for cases that expect a rejection: a typo in the instance cannot pass
// for a schema verdict.
json::Value GenParsed(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Keys come out in Members() order, so a caller that compares with ElementsAre checks the order
// along with the names.
std::vector<std::string> GenKeys(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.Members()) keys.push_back(m.key);
  return keys;
}

TEST(GenerationInputSchemas, EdgeCaseTable) {
  Result<InputSchemas> schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  for (const testsupport::SchemaCase& c : testsupport::GenerationSchemaCases()) {
    // A lookup with find turns a misspelt tool name into a failure that names it. The assertion
    // ends the test there, while a wrong verdict below lets the remaining cases run.
    auto schema = schemas->find(c.tool);
    ASSERT_NE(schema, schemas->end()) << c.tool;
    Status st = schema->second.Validate(GenParsed(c.instance));
    // The error text is read only when validation failed, so an unexpected rejection shows its
    // reason and an unexpected acceptance just says "accepted".
    EXPECT_EQ(st.ok(), c.valid) << c.tool << ": " << c.name << ": "
                                << (st.ok() ? "accepted" : st.error().Text());
  }
}

TEST(GenerationInputSchemas, NamesTheEightTools) {
  Result<InputSchemas> schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  std::vector<std::string> names;
  for (const auto& [name, schema] : *schemas) names.push_back(name);
  // Extra names fail here as well as missing ones, so adding a ninth tool means extending this
  // list. The order is left open.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "zelnor_generation_models_list", "zelnor_generation_image_start",
                         "zelnor_generation_video_start", "zelnor_generation_audio_start",
                         "zelnor_generation_quote", "zelnor_generation_get",
                         "zelnor_generation_cancel", "zelnor_generation_respond"));
}

// The rules live only in top-level composition keywords, which the published wire form leaves
// out: what remains lists every property and requires only the always-required names.
TEST(GenerationInputSchemas, RulesSitOnlyInTopLevelCompositionKeywords) {
  Result<InputSchemas> schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  const json::Value& video = schemas->at("zelnor_generation_video_start").document();
  EXPECT_THAT(GenKeys(video), ::testing::ElementsAre("additionalProperties", "allOf", "properties",
                                                     "required", "type"));
  // These are the seven common properties and the eleven of the video tool. Each is listed
  // whatever the mode, because the limits per mode sit in "allOf".
  EXPECT_THAT(GenKeys(*video.Find("properties")),
              ::testing::ElementsAre("approval_mode", "aspect_ratio", "catalog_version",
                                     "client_request_id", "duration_seconds", "first_frame",
                                     "generate_audio", "last_frame", "mode", "model", "output_name",
                                     "project_id", "prompt", "reference_audios", "reference_images",
                                     "reference_videos", "resolution", "source_video"));
  // A member that only some modes need stays out of this list: first_frame, which frame-to-video
  // demands, is asked for by a rule instead.
  EXPECT_EQ(json::Write(*video.Find("required")), R"(["client_request_id","prompt","mode"])");

  const json::Value& quote = schemas->at("zelnor_generation_quote").document();
  EXPECT_THAT(GenKeys(quote), ::testing::ElementsAre("additionalProperties", "oneOf", "properties",
                                                     "required", "type"));
  // Only media_type is common to the three branches' needs: an image quote has no mode, and video
  // dubbing takes no prompt.
  EXPECT_EQ(json::Write(*quote.Find("required")), R"(["media_type"])");
  EXPECT_THAT(
      GenKeys(*quote.Find("properties")),
      ::testing::ElementsAre(
          "aspect_ratio", "catalog_version", "composition_mode", "count", "duration_seconds",
          "first_frame", "format", "generate_audio", "instrumental", "last_frame", "loudness_rate",
          "lyrics", "media_type", "mode", "model", "pitch_rate", "project_id", "prompt",
          "reference_audios", "reference_images", "reference_videos", "resolution", "sample_rate",
          "source_video", "speech_rate", "target_language", "title", "voice_id"));
  // The first branch that has a property gives it: the video duration, the image prompt.
  const json::Value& props = *quote.Find("properties");
  // The wider video bounds have to win at the top, since an instance must pass both the top level
  // and its branch. With the audio shape (an integer up to 360), a video of 12.5 seconds would be
  // refused before its branch counted.
  EXPECT_EQ(json::Write(*props.Find("duration_seconds")),
            R"({"maximum":3600,"minimum":0,"type":"number"})");
  EXPECT_EQ(json::Write(*props.Find("prompt")->Find("description")),
            R"("Nonblank user prompt; at most 32000 UTF-8 bytes.")");
  // Video and audio both have this list and video comes first, so the audio wording must not show
  // up here.
  EXPECT_EQ(props.Find("reference_audios")->Find("description"), nullptr);
  // Unlike the other shared properties, "mode" joins both lists, five video modes and then four
  // audio modes. Taking the video list alone would refuse "music" at the top level.
  EXPECT_EQ(json::Write(*props.Find("mode")),
            R"({"description":"Required for video/audio; omit for image (reference_images )"
            R"(determines its mode).","enum":["text-to-video","frame-to-video",)"
            R"("reference-to-video","edit-video","motion-control","reference-to-audio",)"
            R"("text-to-speech","music","video-dubbing"],"type":"string"})");
  const json::Value& branches = *quote.Find("oneOf");
  // Fatal, because the checks below index the branches 0 to 2.
  ASSERT_EQ(branches.size(), 3u);
  std::vector<std::string> branch_media, branch_required;
  for (const json::Value& b : branches.Items()) {
    // Each branch admits a single, different media_type, so no instance can match two of them,
    // which "oneOf" would reject.
    branch_media.push_back(json::Write(*b.Find("properties")->Find("media_type")));
    branch_required.push_back(json::Write(*b.Find("required")));
  }
  EXPECT_THAT(branch_media, ::testing::ElementsAre(R"({"enum":["image"]})", R"({"enum":["video"]})",
                                                   R"({"enum":["audio"]})"));
  // The audio branch leaves prompt to its rules, because dubbing forbids it while the other audio
  // modes need it. client_request_id is gone from all three lists.
  EXPECT_THAT(branch_required, ::testing::ElementsAre(R"(["media_type","prompt"])",
                                                      R"(["media_type","prompt","mode"])",
                                                      R"(["media_type","mode"])"));
  // The image schema has no mode and so no rules to copy; the other two branches must keep theirs.
  EXPECT_EQ(branches.Items()[0].Find("allOf"), nullptr);
  EXPECT_NE(branches.Items()[1].Find("allOf"), nullptr);
  EXPECT_NE(branches.Items()[2].Find("allOf"), nullptr);
}

TEST(GenerationInputSchemas, PropertyShapes) {
  Result<InputSchemas> schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  // A row has to name a tool and a property that exist, since the pointer from Find is
  // dereferenced at once.
  auto prop = [&](const char* tool, const char* name) {
    return json::Write(*schemas->at(tool).document().Find("properties")->Find(name));
  };
  struct Row {
    const char* tool;
    const char* name;
    const char* want;
  };
  const Row rows[] = {
      {"zelnor_generation_image_start", "client_request_id",
       R"({"maxLength":128,"minLength":1,"pattern":"^[A-Za-z0-9_.:-]+$","type":"string"})"},
      {"zelnor_generation_image_start", "model",
       R"({"maxLength":128,"minLength":1,"pattern":"^[^\\x00]*$","type":"string"})"},
      {"zelnor_generation_image_start", "output_name",
       R"({"description":"Output file name only, without directories or storage paths.",)"
       R"("maxLength":200,"minLength":1,"not":{"enum":[".",".."]},)"
       R"("pattern":"^[^/\\\\\\x00\\r\\n]+$","type":"string"})"},
      {"zelnor_generation_video_start", "first_frame",
       R"({"additionalProperties":false,"properties":{"resource_id":{"maxLength":128,)"
       R"("minLength":1,"pattern":"^[^/:\\\\?\u0026#%\\s\\x00]+$","type":"string"},)"
       R"("version_id":{"maxLength":128,"minLength":1,)"
       R"("pattern":"^[^/:\\\\?\u0026#%\\s\\x00]+$","type":"string"}},)"
       R"("required":["resource_id","version_id"],"type":"object"})"},
      {"zelnor_generation_video_start", "mode",
       R"({"enum":["text-to-video","frame-to-video","reference-to-video","edit-video",)"
       R"("motion-control"],"type":"string"})"},
      {"zelnor_generation_audio_start", "sample_rate",
       R"({"description":"Sample rate in Hz. Allowed only when mode='reference-to-audio'.",)"
       R"("enum":[0,8000,16000,24000,48000],"type":"integer"})"},
      {"zelnor_generation_audio_start", "duration_seconds",
       R"({"description":"Music duration in seconds (10-360). Allowed only when mode='music' )"
       R"(and composition_mode='custom'; must be omitted or 0 when composition_mode='auto' or )"
       R"(mode!='music'.","maximum":360,"minimum":0,"type":"integer"})"},
      {"zelnor_generation_models_list", "key",
       R"({"enum":["textModel","imageModel","imageAspectRatio","imageResolution",)"
       R"("imageFormat","imageQuality","imageComplexity","imageBackground","videoModel",)"
       R"("videoAspectRatio","videoResolution","videoDurationSeconds","audioModel",)"
       R"("audioVoice","agent_type","model","skill_ids"],"type":"string"})"},
      {"zelnor_generation_models_list", "voice_cursor",
       R"({"maxLength":2048,"minLength":0,"pattern":"^[^\\x00]*$","type":"string"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(prop(r.tool, r.name), r.want) << r.tool << " " << r.name;
  // The pattern reads as a run without NUL, one character that is neither white space nor NUL, and
  // another run without NUL. Thus " a" passes, while "  " has nothing for the middle part.
  EXPECT_EQ(prop("zelnor_generation_image_start", "prompt"),
            R"({"description":"Nonblank user prompt; at most 32000 UTF-8 bytes.",)"
            R"("maxLength":32000,"minLength":1,"pattern":"^[^\\x00]*[^\\s\\x00][^\\x00]*$",)"
            R"("type":"string"})");
  EXPECT_EQ(json::Write(*schemas->at("zelnor_generation_image_start")
                             .document()
                             .Find("properties")
                             ->Find("approval_mode")
                             ->Find("default")),
            R"("auto")");
}

// \s is RE2's [\t\n\f\r ], so a vertical tab or a no-break space counts as a
// visible character.
TEST(GenerationInputSchemas, BlankMeansAsciiWhiteSpace) {
  Result<InputSchemas> schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  const json::Schema& image = schemas->at("zelnor_generation_image_start");
  // These characters stay out of the shared case table because a second validator runs that table
  // too, and its dialect may count them as white space.
  EXPECT_TRUE(image.IsValid(GenParsed(R"({"client_request_id":"c","prompt":"\u000b"})")));
  EXPECT_TRUE(image.IsValid(GenParsed(R"({"client_request_id":"c","prompt":"\u00a0"})")));
  EXPECT_FALSE(image.IsValid(GenParsed(R"({"client_request_id":"c","prompt":" \f"})")));
}

TEST(GenerationInputSchemas, EveryCallBuildsNewSchemas) {
  Result<InputSchemas> first = GenerationInputSchemas();
  Result<InputSchemas> second = GenerationInputSchemas();
  ASSERT_TRUE(first && second);
  for (const auto& [name, schema] : *first) {
    // Equal content is the claim here; the check on the common properties below covers
    // independence.
    EXPECT_EQ(schema.document(), second->at(name).document()) << name;
  }

  std::map<std::string, json::Value> common = generationCommonProperties();
  EXPECT_THAT(GenKeys(json::Value::Object([&] {
                std::vector<json::Member> m;
                for (auto& [k, v] : common) m.push_back({k, v});
                return m;
              }())),
              ::testing::ElementsAre("approval_mode", "catalog_version", "client_request_id",
                                     "model", "output_name", "project_id", "prompt"));
  // A boolean is not an object, so if the helper handed out shared storage, the next call would
  // return this value and fail the IsObject check.
  common["prompt"] = json::Value::Bool(false);
  EXPECT_TRUE(generationCommonProperties().at("prompt").IsObject());
}

TEST(GenerationQuoteInputSchema, LeavesTheStartSchemasUnchanged) {
  Result<InputSchemas> schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  // The copy is taken before the call, so a change made in place to any entry shows up in the
  // comparison.
  InputSchemas before = *schemas;
  Result<json::Schema> quote = generationQuoteInputSchema(*schemas);
  ZELNOR_ASSERT_OK(quote);
  for (const auto& [name, schema] : before) {
    EXPECT_EQ(schema.document(), schemas->at(name).document()) << name;
  }
  // Rebuilding from the finished map, which already holds a quote entry, must give that same entry
  // again.
  EXPECT_EQ(quote->document(), schemas->at("zelnor_generation_quote").document());
}

TEST(GenerationQuoteInputSchema, NeedsTheThreeStartSchemas) {
  Result<InputSchemas> schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  // The image schema remains, so the error has to name the one that is absent and not merely the
  // first of the three.
  schemas->erase("zelnor_generation_video_start");
  Result<json::Schema> quote = generationQuoteInputSchema(*schemas);
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().Text(),
            "generation quote schema: no schema for zelnor_generation_video_start");
}

}  // namespace
}  // namespace zelnor::capabilitymcp
