// The node schemas: their shape, their independence, and what they accept.
#include "zelnor/workflow/schemas.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/workflow/node_registry.h"
#include "zelnor/workflow/node_registry_internal.h"
#include "zelnor/workflow/schemas_internal.h"

namespace zelnor::workflow {
namespace {

// Text with members in the order they were added. Turning off sort_keys makes every comparison
// through this helper check member order as well as content; with sorting on, a builder that
// swapped two properties would still pass.
std::string schemaTextOf(const json::Value& v) {
  json::WriteOptions o;
  o.sort_keys = false;
  return json::Write(v, o);
}

// Keys in the order Members() yields them. Callers compare the result with a vector, so a key that
// is missing, added or moved fails the test.
std::vector<std::string> schemaKeysOf(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.Members()) keys.push_back(m.key);
  return keys;
}

// Follows `path` one Find at a time and returns a reference to the value reached; an empty path
// gives `v` itself. The result points into `v`, so when `v` is a temporary it may be used only
// within the same full expression, as in schemaKeysOf(schemaAt(builder(), ...)). A missing key is
// recorded as a test failure and a null value is returned, so the calling test carries on and its
// own comparison then fails too.
const json::Value& schemaAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at->Find(key);
    if (at == nullptr) {
      ADD_FAILURE() << "missing " << key;
      // Static because the function returns a reference: a local value would be destroyed on
      // return.
      static const json::Value kNull;
      return kNull;
    }
  }
  // `at` is never null here, since it starts at `v` and each failed Find returns inside the loop.
  return *at;
}

// The 21 properties of the media generation schema, in order.
std::vector<std::string> schemaMediaGenerationKeys() {
  // The order matters as much as the names, because tests compare this list with the keys of
  // "properties" by position. The video test appends its two extra keys to a copy, so an addition
  // here changes what is expected of the generic, image, text, audio and video interfaces alike.
  return {"gen_type",
          "model",
          "prompt",
          "aspect_ratio",
          "file_name",
          "resources",
          "duration",
          "duration_float",
          "resolution",
          "voice_id",
          "require_durable",
          "require_exact_parameters",
          "allow_parameter_retry",
          "generation_mode",
          "generation_mode_billing",
          "negative_prompt",
          "kling_references",
          "video_mode",
          "edit_scene",
          "options",
          "prompt_inputs"};
}

// Checks that json::Schema accepts each schema in two passes: first the builders called directly,
// then whatever the registered specs hold. The first pass also reaches pieces such as the avatar
// angle, which otherwise appear only inside a larger schema.
TEST(NodeSchemaTest, EveryBuiltSchemaCompiles) {
  // One entry, not zero: it drives the path where mediaGenerateInputSchema writes a "required"
  // list, while the call with {} drives the path that leaves it out. "x" is not among the declared
  // properties, which JSON Schema permits in "required".
  static constexpr std::string_view kNone[] = {"x"};
  const std::vector<json::Value> builders = {
      resourceCollectionInputSchema(),
      imagePreviewInputSchema(),
      canvasResourceAttachInputSchema(),
      avatarAppearanceAngleInputSchema(),
      avatarAppearanceInputSchema(),
      garmentSelectionInputSchema(),
      mediaGenerateInputSchema({}, json::Value::Object()),
      mediaGenerateInputSchema(kNone, json::Value::Object()),
      mediaGenerateVideoInputSchema(),
      mediaGenerateAudioInputSchema(),
      mediaResourceTransformInputSchema(),
      mediaGenerateOutputSchema(),
      textGenerateOutputSchema(),
      workflowAgentRunInputSchema(),
      workflowVideoEditorInputSchema(),
  };
  for (const json::Value& schema : builders) {
    EXPECT_TRUE(json::Schema::Compile(schema)) << schemaTextOf(schema);
  }
  for (const NodeExecutorSpec& spec : builtInNodeExecutorSpecs()) {
    // Iterates over pointers, so that neither schema is copied and input and output go through the
    // same check.
    for (const SchemaMap* schema : {&spec.InputSchema, &spec.OutputSchema}) {
      // A spec may leave either schema empty; there is nothing to compile then, so it is skipped
      // and does not count as a failure.
      if (schema->Empty()) continue;
      Result<json::Schema> compiled = json::Schema::Compile(*schema);
      // error() is read only when compilation failed, so the message ends after the interface name
      // on success.
      EXPECT_TRUE(compiled) << spec.NodeInterface << ": "
                            << (compiled ? "" : compiled.error().Text());
    }
  }
}

// Compares whole documents as text, so a changed member order, limit, enum value or "required"
// entry fails. The adjacent raw literals are joined into one string with no whitespace between
// tokens, which is the form the writer gives; a line break or space inside a literal would break
// the match.
TEST(NodeSchemaTest, SmallSchemasAsBuilt) {
  struct Case {
    std::string name;
    json::Value schema;
    std::string want;
  };
  const Case cases[] = {
      {"resource collection", resourceCollectionInputSchema(),
       R"({"type":"object","properties":{"kind":{"type":"string","enum":["resource_collection"]},)"
       R"("media_type":{"type":"string"},"resources":{"type":"array","items":{"type":"object","properties":)"
       R"({"resource_id":{"type":"string","minLength":1},"media_type":{"type":"string"}},)"
       R"("required":["resource_id"],"additionalProperties":false}}},"required":["kind","resources"],)"
       R"("additionalProperties":false})"},
      {"resource attach", canvasResourceAttachInputSchema(),
       R"({"type":"object","properties":{"resource_id":{"type":"string","minLength":1},"native_output":)"
       R"({"type":"object","properties":{"source_node_id":{"type":"string","minLength":1},"output_index":)"
       R"({"type":"integer","minimum":0,"maximum":19}},"required":["source_node_id","output_index"],)"
       R"("additionalProperties":false}},"anyOf":[{"required":["resource_id"]},{"required":["native_output"]}],)"
       R"("additionalProperties":false})"},
      {"garment selection", garmentSelectionInputSchema(),
       R"({"type":"object","properties":{"selected_items":{"type":"array","minItems":1,"items":{"type":"object",)"
       R"("properties":{"slot":{"type":"string","enum":["outfit","top","outerwear","bottoms","shoes"]},)"
       R"("resource_id":{"type":"string","minLength":1},"name":{"type":"string"}},)"
       R"("required":["slot","resource_id"],"additionalProperties":false}}},"required":["selected_items"],)"
       R"("additionalProperties":false})"},
      {"text output", textGenerateOutputSchema(),
       R"({"type":"object","properties":{"result":{"type":"object","properties":{"kind":{"type":"string",)"
       R"("minLength":1}},"required":["kind"]},"_meta":{"type":"object"}},"required":["result"]})"},
      {"avatar angle", avatarAppearanceAngleInputSchema(),
       R"({"type":"object","properties":{"model":{"type":"string"},"horizontal_angle":{"type":"number"},)"
       R"("vertical_angle":{"type":"number"},"zoom":{"type":"number"},"additional_prompt":{"type":"string"}},)"
       R"("additionalProperties":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(schemaTextOf(c.schema), c.want) << c.name;
}

TEST(NodeSchemaTest, MediaGenerationSchemaShape) {
  // The reverse of the property order, where "model" comes before "prompt". Getting
  // ["prompt","model"] back shows that the list follows the argument and is not rebuilt from the
  // properties.
  static constexpr std::string_view kRequired[] = {"prompt", "model"};
  // A plain string is not a schema, but it is never compiled here. It serves as a marker: finding
  // "g" under "gen_type" shows that the argument is inserted unchanged.
  const json::Value withRequired = mediaGenerateInputSchema(kRequired, json::Value::String("g"));
  EXPECT_EQ(schemaKeysOf(schemaAt(withRequired, {"properties"})), schemaMediaGenerationKeys());
  EXPECT_EQ(schemaTextOf(schemaAt(withRequired, {"required"})), R"(["prompt","model"])");
  EXPECT_EQ(schemaTextOf(schemaAt(withRequired, {"properties", "gen_type"})), R"("g")");
  EXPECT_EQ(schemaTextOf(schemaAt(withRequired, {"additionalProperties"})), "false");

  const json::Value withoutRequired = mediaGenerateInputSchema({}, json::Value::Object());
  // Uses Find directly because absence is the expected result; schemaAt would record a failure for
  // the missing key.
  EXPECT_EQ(withoutRequired.Find("required"), nullptr);
  EXPECT_EQ(schemaKeysOf(withoutRequired),
            (std::vector<std::string>{"type", "properties", "additionalProperties"}));

  // In the items of this array "required" stands before "properties", unlike in the closed objects
  // compared elsewhere in these tests, and the text comparison holds that order in place. The
  // limit of 15 is exercised with real documents of 15 and 16 entries in BoundaryDocuments.
  EXPECT_EQ(
      schemaTextOf(schemaAt(withRequired, {"properties", "kling_references"})),
      R"({"type":"array","maxItems":15,"items":{"type":"object","required":["type"],"properties":{"type":)"
      R"({"type":"string","enum":["first_frame","middle_frame","last_frame","refer_image","feature_video",)"
      R"("base_video","element","voice"]},"id":{"type":"string"},"resource_id":{"type":"string"},)"
      R"("url":{"type":"string"},"element_id":{"type":"string"},"voice_id":{"type":"string"}},)"
      R"("additionalProperties":false}})");
  // "content" has the empty schema {}, which accepts any JSON value, while the other three
  // properties must be strings.
  EXPECT_EQ(schemaTextOf(schemaAt(withRequired, {"properties", "prompt_inputs"})),
            R"({"type":"array","items":{"type":"object","properties":{"label":{"type":"string"},)"
            R"("mention_id":{"type":"string"},"node_id":{"type":"string"},"content":{}},)"
            R"("additionalProperties":false}})");
  // Generation and transform collections name versions; the preview collection does not.
  const std::vector<std::string> versioned = {"resource_id", "version_id", "media_type"};
  EXPECT_EQ(schemaKeysOf(schemaAt(withRequired, {"properties", "resources", "properties",
                                                 "resources", "items", "properties"})),
            versioned);
  // The schema is a temporary that lives until the end of this full expression, long enough for
  // schemaKeysOf to copy the keys out of the reference.
  EXPECT_EQ(schemaKeysOf(schemaAt(
                mediaResourceTransformInputSchema(),
                {"properties", "resources", "properties", "resources", "items", "properties"})),
            versioned);
  EXPECT_EQ(
      schemaKeysOf(schemaAt(imagePreviewInputSchema(), {"properties", "resources", "properties",
                                                        "resources", "items", "properties"})),
      (std::vector<std::string>{"resource_id", "media_type"}));
}

// A "minLength" under the top-level "properties" would apply whichever "anyOf" alternative
// matched, so a dubbing document with "prompt":"" would be rejected. The base property is
// therefore a bare string, and the first alternative alone demands a non-empty prompt.
TEST(NodeSchemaTest, VideoAndAudioMovePromptMinimumIntoTheFirstAlternative) {
  for (const json::Value& schema :
       {mediaGenerateVideoInputSchema(), mediaGenerateAudioInputSchema()}) {
    EXPECT_EQ(schemaTextOf(schemaAt(schema, {"properties", "prompt"})), R"({"type":"string"})");
    // The reference stays valid through the loop body because the braced list holding both schemas
    // lives as long as the loop.
    const json::Value& anyOf = schemaAt(schema, {"anyOf"});
    // ASSERT rather than EXPECT, since the next statement indexes the array and must not run if it
    // is empty.
    ASSERT_EQ(anyOf.size(), 2u);
    // Both parts are needed: "properties" says nothing about an absent key, so without "required"
    // a document with no prompt at all would match this alternative.
    EXPECT_EQ(schemaTextOf(anyOf.Items()[0]),
              R"({"required":["prompt"],"properties":{"prompt":{"type":"string","minLength":1}}})");
  }
  const json::Value video = mediaGenerateVideoInputSchema();
  std::vector<std::string> videoKeys = schemaMediaGenerationKeys();
  videoKeys.push_back("tail_image");
  videoKeys.push_back("edit_source");
  // The two video keys must come after the shared ones, not among them.
  EXPECT_EQ(schemaKeysOf(schemaAt(video, {"properties"})), videoKeys);
  // "gen_type" is optional for video, where its enum has a single value. Audio, with two values to
  // choose from, lists it as required below.
  EXPECT_EQ(schemaTextOf(schemaAt(video, {"required"})), R"(["model"])");
  EXPECT_EQ(schemaTextOf(schemaAt(video, {"properties", "gen_type"})),
            R"({"type":"string","enum":["video"]})");
  EXPECT_EQ(
      schemaTextOf(schemaAt(video, {"properties", "edit_source"})),
      R"({"type":"object","properties":{"resource_id":{"type":"string","minLength":1},)"
      R"("media_type":{"type":"string","enum":["video"]}},"required":["resource_id","media_type"],)"
      R"("additionalProperties":false})");
  const json::Value audio = mediaGenerateAudioInputSchema();
  EXPECT_EQ(schemaKeysOf(schemaAt(audio, {"properties"})), schemaMediaGenerationKeys());
  EXPECT_EQ(schemaTextOf(schemaAt(audio, {"required"})), R"(["gen_type","model"])");
  EXPECT_EQ(schemaTextOf(schemaAt(audio, {"properties", "gen_type"})),
            R"({"type":"string","enum":["music","speech_audio"]})");
}

TEST(NodeSchemaTest, EnumsInTheirOrder) {
  // Held by value, not by reference: the registry is a temporary that is destroyed at the end of
  // this statement, while the copy is used by the checks below.
  const json::Value generic = NewDefaultNodeSpecRegistry().Lookup("media.generate")->InputSchema;
  EXPECT_EQ(
      schemaTextOf(schemaAt(generic, {"properties", "gen_type", "enum"})),
      R"(["image","video","music","speech_audio","text","split_image","inpaint","remove_background",)"
      R"("edit_text_apply"])");
  EXPECT_EQ(schemaTextOf(schemaAt(generic, {"required"})), R"(["gen_type","prompt","model"])");
  // The 21 operations compared as one text, so a new operation has to be added here at the same
  // position as in the schema.
  EXPECT_EQ(
      schemaTextOf(
          schemaAt(mediaResourceTransformInputSchema(), {"properties", "operation", "enum"})),
      R"(["audio.trim","audio.voice_separation","image.upscale","image.remove_background",)"
      R"("image.grid_crop","image.depth_extract","image.inpaint","image.relight","image.reangle",)"
      R"("image.expression_transfer","video.extract_frame","video.separate_audio","video.depth_extract",)"
      R"("video.crop","video.trim","video.upscale","video.translate","video.remove_subtitle",)"
      R"("video.reshoot.extract","video.reshoot.compose","video.smart_analysis"])");
}

// Edits one document in two places, inside a nested object and inside an array, and then checks
// that a document built earlier still equals a freshly built one.
TEST(NodeSchemaTest, BuildersReturnIndependentDocuments) {
  json::Value first = mediaGenerateVideoInputSchema();
  const json::Value second = mediaGenerateVideoInputSchema();
  first.Find("properties")
      ->Find("resources")
      ->Find("properties")
      ->Set("added", json::Value::Bool(true));
  // Empties the array in place. MutableItems() changes `first` itself, so the edit would show in
  // `second` if the two shared this array.
  first.Find("anyOf")->MutableItems().clear();
  EXPECT_EQ(second, mediaGenerateVideoInputSchema());
  // Needed alongside the check above: if the builder handed out one shared document, `second` and
  // the fresh result would carry the same edits and still compare equal. In that case `first`
  // would equal `second`, and this line fails.
  EXPECT_NE(first, second);
}

// The keys the compiler accepts in input_refs: every property of a closed input schema.
TEST(NodeSchemaTest, AcceptedTopLevelKeysOfClosedSchemas) {
  std::vector<std::string> videoKeys = schemaMediaGenerationKeys();
  videoKeys.push_back("tail_image");
  videoKeys.push_back("edit_source");
  // Includes only closed schemas; "workflow.agent.run" and "workflow.video_editor" are open and so
  // have no entry. Map order does not matter, but the order inside each key list does.
  const std::map<std::string, std::vector<std::string>> want = {
      {"media.generate", schemaMediaGenerationKeys()},
      {"media.generate.image", schemaMediaGenerationKeys()},
      {"media.generate.text", schemaMediaGenerationKeys()},
      {"media.generate.audio", schemaMediaGenerationKeys()},
      {"media.generate.video", videoKeys},
      {"media.generate.avatar",
       {"avatar_id", "resource_id", "pose_id", "pose_image_url", "framing", "aspect_ratio",
        "reuse_resource_id", "angle"}},
      {"media.generate.garment", {"selected_items"}},
      {"media.resource.preview", {"resources"}},
      {"media.resource.transform", {"operation", "resources", "params"}},
      {"workflow.resource.attach", {"resource_id", "native_output"}},
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const NodeExecutorSpec& spec : builtInNodeExecutorSpecs()) {
    // IsObject() is tested before Find, so a spec whose input schema is not an object yields null
    // and is skipped below.
    const json::Value* closed =
        spec.InputSchema.IsObject() ? spec.InputSchema.Find("additionalProperties") : nullptr;
    // Keeps a schema only when "additionalProperties" is the boolean false. If it is absent, true
    // or a schema object, unknown keys can be accepted and the property list would not be the full
    // set of allowed keys.
    if (closed == nullptr || !closed->IsBool() || closed->AsBool()) continue;
    got[spec.NodeInterface] = schemaKeysOf(schemaAt(spec.InputSchema, {"properties"}));
  }
  // Comparing whole maps works in both directions: a closed interface missing from `want` fails
  // just as a listed one that is no longer closed or registered does.
  EXPECT_EQ(got, want);
}

// One row of the table below: `document` is JSON text to be checked against the input schema of
// `nodeInterface`, `valid` is whether validation should succeed, and `name` identifies the row in
// failure messages.
struct BoundaryCase {
  std::string name;
  const char* nodeInterface;
  std::string document;
  bool valid;
};

// Joins `n` copies of `item` with commas and adds no brackets, so the caller supplies them: "a"
// with 3 gives a,a,a. Zero gives an empty string, which is still a valid array body.
std::string boundaryRepeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += item;
  }
  return out;
}

// A video document whose "node_run_id" is `length` letters long. It has no "prompt", so the first
// "anyOf" alternative cannot match and the outcome rests on the draft alternative. The cases use
// 0, 96 and 97: only 96 is accepted, which fixes the upper limit and shows that an empty id is
// refused.
std::string boundaryDraft(size_t length) {
  return R"({"model":"Seedance 2.5","resolution":"4k","options":{"seedance_draft_source":{"node_run_id":")" +
         std::string(length, 'r') + R"("}}})";
}

// Runs each document through the path lookup, compile, parse, validate, using the registered
// schema and not the builder's result, so it also covers which schema is attached to which
// interface name.
TEST(NodeSchemaTest, BoundaryDocuments) {
  const std::string kling = R"({"type":"element","id":"e"})";
  // An unfinished document: "options" is left open, and each dubbing case adds "target_language"
  // and the two closing braces. The empty "prompt" rules out the first alternative, so "ja" passes
  // and "" fails on the dubbing alternative alone.
  const std::string dubbing =
      R"({"gen_type":"speech_audio","model":"seed-audio-1.5","prompt":"","options":{"audio_mode":"video-dubbing",)";
  // Rows mostly come in pairs on both sides of a rule, differing as little as possible:
  // output_index 19 passes and 20 fails, one garment item passes and none fails. An unknown key is
  // refused by the closed schemas but accepted by the open agent run and video editor. When a
  // limit changes, move both rows of its pair, or one of them stops testing the edge.
  const BoundaryCase cases[] = {
      {"attach output 19", "workflow.resource.attach",
       R"({"native_output":{"source_node_id":"n","output_index":19}})", true},
      {"attach output 20", "workflow.resource.attach",
       R"({"native_output":{"source_node_id":"n","output_index":20}})", false},
      {"attach output -1", "workflow.resource.attach",
       R"({"native_output":{"source_node_id":"n","output_index":-1}})", false},
      {"attach resource", "workflow.resource.attach", R"({"resource_id":"r"})", true},
      {"attach with neither key", "workflow.resource.attach", R"({})", false},
      {"attach with an unknown key", "workflow.resource.attach", R"({"resource_id":"r","x":1})",
       false},
      {"kling 15", "media.generate.video",
       R"({"model":"m","prompt":"p","kling_references":[)" + boundaryRepeat(kling, 15) + "]}",
       true},
      {"kling 16", "media.generate.video",
       R"({"model":"m","prompt":"p","kling_references":[)" + boundaryRepeat(kling, 16) + "]}",
       false},
      {"draft run id 96", "media.generate.video", boundaryDraft(96), true},
      {"draft run id 97", "media.generate.video", boundaryDraft(97), false},
      {"draft run id empty", "media.generate.video", boundaryDraft(0), false},
      {"video draft at 720p", "media.generate.video",
       R"({"model":"seedance-2.5","resolution":"720p","options":{"seedance_draft_source":{"node_run_id":"r"}}})",
       false},
      {"video with an empty prompt", "media.generate.video", R"({"model":"m","prompt":""})", false},
      {"video without a model", "media.generate.video", R"({"prompt":"p"})", false},
      {"video with edit source", "media.generate.video",
       R"({"model":"m","prompt":"p","tail_image":"t","edit_source":{"resource_id":"r","media_type":"video"}})",
       true},
      {"garment 0 items", "media.generate.garment", R"({"selected_items":[]})", false},
      {"garment 1 item", "media.generate.garment",
       R"({"selected_items":[{"slot":"top","resource_id":"r"}]})", true},
      {"garment unknown slot", "media.generate.garment",
       R"({"selected_items":[{"slot":"hat","resource_id":"r"}]})", false},
      {"avatar by id", "media.generate.avatar", R"({"avatar_id":"a","framing":"half_body"})", true},
      {"avatar by resource", "media.generate.avatar", R"({"resource_id":"r","angle":{"zoom":1.5}})",
       true},
      {"avatar with both", "media.generate.avatar", R"({"avatar_id":"a","resource_id":"r"})",
       false},
      {"avatar with neither", "media.generate.avatar", R"({"pose_id":"p"})", false},
      {"audio with a prompt", "media.generate.audio",
       R"({"gen_type":"music","model":"m","prompt":"p"})", true},
      {"audio dubbing", "media.generate.audio", dubbing + R"("target_language":"ja"}})", true},
      {"audio dubbing without language", "media.generate.audio",
       dubbing + R"("target_language":""}})", false},
      {"audio without prompt or options", "media.generate.audio",
       R"({"gen_type":"speech_audio","model":"m"})", false},
      {"generic with unknown key", "media.generate",
       R"({"gen_type":"image","prompt":"p","model":"m","x":1})", false},
      {"generic complete", "media.generate",
       R"({"gen_type":"image","prompt":"p","model":"m","resources":{"kind":"resource_collection",)"
       R"("resources":[{"resource_id":"r","version_id":"v"}]},"duration":5})",
       true},
      {"image with another gen_type", "media.generate.image",
       R"({"gen_type":"video","prompt":"p","model":"m"})", false},
      {"preview with a version", "media.resource.preview",
       R"({"resources":{"kind":"resource_collection","resources":[{"resource_id":"r","version_id":"v"}]}})",
       false},
      {"transform", "media.resource.transform",
       R"({"operation":"video.trim","resources":{"kind":"resource_collection","resources":[]},"params":{}})",
       true},
      {"transform unknown operation", "media.resource.transform",
       R"({"operation":"video.blur","resources":{"kind":"resource_collection","resources":[]}})",
       false},
      {"agent run", "workflow.agent.run",
       R"({"agent_type":"a","prompt":"p","outputs":[{}],"extra":1})", true},
      {"agent run without outputs", "workflow.agent.run",
       R"({"agent_type":"a","prompt":"p","outputs":[]})", false},
      {"video editor", "workflow.video_editor", R"({"storyboard_id":"s","anything":true})", true},
  };
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  for (const BoundaryCase& c : cases) {
    const NodeExecutorSpec* spec = registry.Lookup(c.nodeInterface);
    // The pointer is dereferenced next, so an unregistered name has to stop here. A failed ASSERT
    // leaves the whole test, and the remaining rows are not run.
    ASSERT_NE(spec, nullptr) << c.name;
    Result<json::Schema> schema = json::Schema::Compile(spec->InputSchema);
    ASSERT_TRUE(schema) << c.name;
    Result<json::Value> doc = json::Parse(c.document);
    // Separates a typing mistake in the table from a rejected document: without this check,
    // malformed JSON in a row expecting false could be taken for a correct rejection.
    ASSERT_TRUE(doc) << c.name << ": " << c.document;
    Status st = schema->Validate(*doc);
    // The cast turns the Status into a plain bool to compare with `valid`. The error text is added
    // only when validation failed, so a document that was wrongly accepted is reported by name
    // alone.
    EXPECT_EQ(static_cast<bool>(st), c.valid) << c.name << ": " << (st ? "" : st.error().Text());
  }
}

}  // namespace
}  // namespace zelnor::workflow
