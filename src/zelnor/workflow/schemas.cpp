/*
 * Builds JSON Schema documents as in-memory values that describe the inputs and outputs of
 * workflow operations. Small helpers in the unnamed namespace assemble the recurring pieces, and
 * the public functions nest them into one finished tree per call, returned by value. Nothing is
 * kept between calls, so a caller may change its result without affecting later ones. The video
 * and audio generation schemas start from a shared base and then edit it, loosening its prompt
 * rule and adding alternatives, so a change to the base reaches both.
 */
#include "zelnor/workflow/schemas.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/workflow/schemas_internal.h"

namespace zelnor::workflow {
namespace {

using json::Member;
using json::Value;

// Small builders that move every part into place: the catalogue rebuilds all schemas for every
// registry, so nothing is copied twice.
Member schemaMember(std::string_view key, Value value) {
  // The key is copied into an owned string, so the view only has to stay valid during this call.
  // The value is moved on from the by-value parameter, so callers holding a named subtree should
  // pass it with std::move.
  return Member{std::string(key), std::move(value)};
}

// Takes a parameter pack rather than an initializer_list because initializer_list elements are
// const and could only be copied out. The fold appends the members left to right, so they are
// handed over in the order written at the call. Keys are not checked for duplicates here.
template <class... M>
Value schemaObject(M&&... members) {
  std::vector<Member> out;
  out.reserve(sizeof...(M));
  (out.push_back(std::forward<M>(members)), ...);
  return Value::Object(std::move(out));
}

// Copies the text, so the result does not depend on the lifetime of the view.
Value schemaText(std::string_view s) { return Value::String(std::string(s)); }

// Makes the string array behind both "enum" and "required". Order and repeats are kept as passed,
// so each name should be listed once.
Value schemaTextList(std::initializer_list<std::string_view> texts) {
  std::vector<Value> items;
  items.reserve(texts.size());
  for (std::string_view t : texts) items.push_back(schemaText(t));
  return Value::Array(std::move(items));
}

// Constrains the type only: "object" made this way accepts any keys, and "string" accepts the
// empty string.
Value schemaOfType(std::string_view type) {
  return schemaObject(schemaMember("type", schemaText(type)));
}
Value schemaString() { return schemaOfType("string"); }
Value schemaObjectType() { return schemaOfType("object"); }

// minLength 1 rejects "" but accepts a single space. It does not make the property mandatory
// either: a missing key passes unless the enclosing object also names it in "required".
Value schemaNonEmptyString() {
  return schemaObject(schemaMember("type", schemaText("string")),
                      schemaMember("minLength", Value::Int(1)));
}

// Enum matching is exact, so another letter case or extra spaces fail. The type entry repeats what
// the enum values already imply.
Value schemaStringEnum(std::initializer_list<std::string_view> values) {
  return schemaObject(schemaMember("type", schemaText("string")),
                      schemaMember("enum", schemaTextList(values)));
}

// Sets no minItems, so an empty array passes. Callers that need at least one element build the
// array schema by hand.
Value schemaArrayOf(Value items) {
  return schemaObject(schemaMember("type", schemaText("array")),
                      schemaMember("items", std::move(items)));
}

// Names here must match the keys under "properties" letter for letter. In a closed object, a
// required name that is not also declared as a property could never be satisfied.
Member schemaRequired(std::initializer_list<std::string_view> names) {
  return schemaMember("required", schemaTextList(names));
}

// additionalProperties looks only at the "properties" of the same schema object, not at those
// inside an "anyOf" or "oneOf" branch. Every key that a branch relies on must therefore also be
// declared beside this member.
Member schemaClosed() { return schemaMember("additionalProperties", Value::Bool(false)); }

// A closed resource collection; the items of the generation and transform inputs may also name a
// version ("version_id").
Value schemaResourceCollection(bool versioned) {
  // Built as a vector rather than through schemaObject because one entry is conditional. The
  // capacity of 3 fits the versioned form; the other form uses two.
  std::vector<Member> itemProperties;
  itemProperties.reserve(3);
  itemProperties.push_back(schemaMember("resource_id", schemaNonEmptyString()));
  // Since the item is closed, leaving this property out makes an item that carries "version_id"
  // invalid, rather than letting the key pass unchecked.
  if (versioned) itemProperties.push_back(schemaMember("version_id", schemaString()));
  itemProperties.push_back(schemaMember("media_type", schemaString()));
  Value item = schemaObject(schemaMember("type", schemaText("object")),
                            schemaMember("properties", Value::Object(std::move(itemProperties))),
                            schemaRequired({"resource_id"}), schemaClosed());
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("kind", schemaStringEnum({"resource_collection"})),
                                schemaMember("media_type", schemaString()),
                                schemaMember("resources", schemaArrayOf(std::move(item))))),
      schemaRequired({"kind", "resources"}), schemaClosed());
}

// The "anyOf" alternative that asks for a non-empty prompt (video and audio generation).
Value schemaPromptAlternative() {
  // Both parts are needed: "properties" alone would pass when the prompt is missing, and
  // "required" alone would accept an empty one. The alternative stays open because it is tested
  // against the whole input, where "model" and other keys are present too.
  return schemaObject(
      schemaRequired({"prompt"}),
      schemaMember("properties", schemaObject(schemaMember("prompt", schemaNonEmptyString()))));
}

// Turns "properties"."prompt" of a generation schema into a plain string.
void schemaPlainPrompt(Value& schema) {
  // Alternatives can only add restrictions to the base. If the base kept minLength 1, an empty
  // prompt would be refused even where another alternative matches; after this change,
  // schemaPromptAlternative is what demands text. A schema without "properties" is left unchanged.
  if (Value* properties = schema.Find("properties")) properties->Set("prompt", schemaString());
}

}  // namespace

// The unversioned form: an item may hold "resource_id" and "media_type", and one with "version_id"
// is rejected.
Value resourceCollectionInputSchema() { return schemaResourceCollection(false); }

// Nests the unversioned collection under a single mandatory key, so the collection itself is not
// accepted as the top-level value.
Value imagePreviewInputSchema() {
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("resources", resourceCollectionInputSchema()))),
      schemaRequired({"resources"}), schemaClosed());
}

// The input names a resource directly or points to an output of a node. anyOf accepts either one
// or both together, and rejects an input with neither.
Value canvasResourceAttachInputSchema() {
  // Both bounds are inclusive, so 0 through 19 pass, twenty positions in all, while -1 and 20
  // fail.
  Value outputIndex =
      schemaObject(schemaMember("type", schemaText("integer")),
                   schemaMember("minimum", Value::Int(0)), schemaMember("maximum", Value::Int(19)));
  Value nativeOutput =
      schemaObject(schemaMember("type", schemaText("object")),
                   schemaMember("properties",
                                schemaObject(schemaMember("source_node_id", schemaNonEmptyString()),
                                             schemaMember("output_index", std::move(outputIndex)))),
                   schemaRequired({"source_node_id", "output_index"}), schemaClosed());
  // Filled with push_back so that each alternative is moved in; a braced list would copy them.
  std::vector<Value> anyOf;
  anyOf.reserve(2);
  anyOf.push_back(schemaObject(schemaRequired({"resource_id"})));
  anyOf.push_back(schemaObject(schemaRequired({"native_output"})));
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("resource_id", schemaNonEmptyString()),
                                schemaMember("native_output", std::move(nativeOutput)))),
      schemaMember("anyOf", Value::Array(std::move(anyOf))), schemaClosed());
}

// Nothing is required, so an empty object is valid, but unknown keys are refused. The angles and
// zoom are numbers without limits in this schema, so range checks have to happen elsewhere.
Value avatarAppearanceAngleInputSchema() {
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("model", schemaString()),
                                schemaMember("horizontal_angle", schemaOfType("number")),
                                schemaMember("vertical_angle", schemaOfType("number")),
                                schemaMember("zoom", schemaOfType("number")),
                                schemaMember("additional_prompt", schemaString()))),
      schemaClosed());
}

// oneOf demands exactly one source. With only "avatar_id" the first branch matches and the input
// passes; with both ids two branches match and it fails, as it does with neither. This differs
// from the anyOf in canvasResourceAttachInputSchema, which tolerates both.
Value avatarAppearanceInputSchema() {
  std::vector<Value> oneOf;
  oneOf.reserve(2);
  oneOf.push_back(schemaObject(schemaRequired({"avatar_id"})));
  oneOf.push_back(schemaObject(schemaRequired({"resource_id"})));
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember(
          "properties",
          schemaObject(schemaMember("avatar_id", schemaString()),
                       schemaMember("resource_id", schemaString()),
                       schemaMember("pose_id", schemaString()),
                       schemaMember("pose_image_url", schemaString()),
                       schemaMember("framing", schemaStringEnum({"half_body", "full_body"})),
                       schemaMember("aspect_ratio", schemaString()),
                       schemaMember("reuse_resource_id", schemaString()),
                       schemaMember("angle", avatarAppearanceAngleInputSchema()))),
      schemaMember("oneOf", Value::Array(std::move(oneOf))), schemaClosed());
}

// At least one item must be selected, each with a slot from the fixed list and a non-empty
// resource id. The schema does not compare items with each other, so two entries for the same slot
// validate.
Value garmentSelectionInputSchema() {
  Value item = schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("slot", schemaStringEnum({"outfit", "top", "outerwear",
                                                                       "bottoms", "shoes"})),
                                schemaMember("resource_id", schemaNonEmptyString()),
                                schemaMember("name", schemaString()))),
      schemaRequired({"slot", "resource_id"}), schemaClosed());
  Value selected =
      schemaObject(schemaMember("type", schemaText("array")),
                   schemaMember("minItems", Value::Int(1)), schemaMember("items", std::move(item)));
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties", schemaObject(schemaMember("selected_items", std::move(selected)))),
      schemaRequired({"selected_items"}), schemaClosed());
}

// Shared base for the video and audio schemas. The caller supplies the mandatory names and the
// schema for "gen_type"; the names are copied, so the span only has to outlive the call. The
// result is closed, so a new generation parameter must be added here or by the builder that
// extends the base. The prompt may be absent unless named in required, but may not be empty until
// schemaPlainPrompt relaxes it.
Value mediaGenerateInputSchema(std::span<const std::string_view> required, Value genType) {
  // Only "type" is mandatory in an item. The schema does not tie a type to the id or url field
  // that goes with it, so {"type": "voice"} alone passes.
  Value klingItem = schemaObject(
      schemaMember("type", schemaText("object")), schemaRequired({"type"}),
      schemaMember(
          "properties",
          schemaObject(
              schemaMember("type", schemaStringEnum({"first_frame", "middle_frame", "last_frame",
                                                     "refer_image", "feature_video", "base_video",
                                                     "element", "voice"})),
              schemaMember("id", schemaString()), schemaMember("resource_id", schemaString()),
              schemaMember("url", schemaString()), schemaMember("element_id", schemaString()),
              schemaMember("voice_id", schemaString()))),
      schemaClosed());
  // Allows 0 to 15 entries; a sixteenth makes the input invalid.
  Value kling = schemaObject(schemaMember("type", schemaText("array")),
                             schemaMember("maxItems", Value::Int(15)),
                             schemaMember("items", std::move(klingItem)));
  // "content" gets an empty schema, which accepts any JSON value, while the keys around it are
  // fixed and their values must be strings.
  Value promptInput = schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties", schemaObject(schemaMember("label", schemaString()),
                                              schemaMember("mention_id", schemaString()),
                                              schemaMember("node_id", schemaString()),
                                              schemaMember("content", Value::Object()))),
      schemaClosed());

  std::vector<Member> properties;
  // 21 properties are added below; "tail_image" and "edit_source" bring the video schema to 23.
  // Raise the number when adding a property, or the vector may reallocate as it grows.
  properties.reserve(23);  // room for the two that the video schema adds
  properties.push_back(schemaMember("gen_type", std::move(genType)));
  properties.push_back(schemaMember("model", schemaString()));
  properties.push_back(schemaMember("prompt", schemaNonEmptyString()));
  properties.push_back(schemaMember("aspect_ratio", schemaString()));
  properties.push_back(schemaMember("file_name", schemaString()));
  properties.push_back(schemaMember("resources", schemaResourceCollection(true)));
  properties.push_back(schemaMember("duration", schemaOfType("integer")));
  properties.push_back(schemaMember("duration_float", schemaOfType("number")));
  properties.push_back(schemaMember("resolution", schemaString()));
  properties.push_back(schemaMember("voice_id", schemaString()));
  properties.push_back(schemaMember("require_durable", schemaOfType("boolean")));
  properties.push_back(schemaMember("require_exact_parameters", schemaOfType("boolean")));
  properties.push_back(schemaMember("allow_parameter_retry", schemaOfType("boolean")));
  properties.push_back(schemaMember("generation_mode", schemaString()));
  properties.push_back(schemaMember("generation_mode_billing", schemaStringEnum({"paid", "free"})));
  properties.push_back(schemaMember("negative_prompt", schemaString()));
  properties.push_back(schemaMember("kling_references", std::move(kling)));
  properties.push_back(schemaMember(
      "video_mode",
      schemaStringEnum({"multi_reference", "frame_to_video", "edit_video", "extend_video"})));
  properties.push_back(schemaMember("edit_scene", schemaString()));
  // Left as an open object because the video and audio schemas put their own demands on its
  // contents inside an alternative.
  properties.push_back(schemaMember("options", schemaObjectType()));
  properties.push_back(schemaMember("prompt_inputs", schemaArrayOf(std::move(promptInput))));

  std::vector<Member> members;
  members.reserve(5);  // room for the "anyOf" of the video and audio schemas
  members.push_back(schemaMember("type", schemaText("object")));
  members.push_back(schemaMember("properties", Value::Object(std::move(properties))));
  // With no mandatory names the keyword is left out altogether, as older JSON Schema drafts do not
  // allow an empty "required" array.
  if (!required.empty()) {
    std::vector<Value> names;
    names.reserve(required.size());
    for (std::string_view name : required) names.push_back(schemaText(name));
    members.push_back(schemaMember("required", Value::Array(std::move(names))));
  }
  members.push_back(schemaClosed());
  return Value::Object(std::move(members));
}

// "model" is mandatory, and beyond that the input needs either a non-empty prompt or a complete
// draft reference. For example, model "seedance-2.5" with resolution "4k" and a draft node_run_id
// passes without a prompt; change the resolution to "720p" and the second alternative fails, so a
// prompt is needed. "gen_type" may be omitted, but if given must be "video".
Value mediaGenerateVideoInputSchema() {
  static constexpr std::string_view kRequired[] = {"model"};
  Value schema = mediaGenerateInputSchema(kRequired, schemaStringEnum({"video"}));

  // The run id must have 1 to 96 characters, and no other key may accompany it.
  Value draftSource = schemaObject(
      schemaMember("type", schemaText("object")), schemaRequired({"node_run_id"}),
      schemaMember("properties",
                   schemaObject(schemaMember(
                       "node_run_id", schemaObject(schemaMember("type", schemaText("string")),
                                                   schemaMember("minLength", Value::Int(1)),
                                                   schemaMember("maxLength", Value::Int(96)))))),
      schemaClosed());
  // Deliberately not closed by schemaClosed, so other options can be sent along with the draft
  // source.
  Value options = schemaObject(
      schemaMember("type", schemaText("object")), schemaRequired({"seedance_draft_source"}),
      schemaMember("properties",
                   schemaObject(schemaMember("seedance_draft_source", std::move(draftSource)))));
  // All three keys are listed as required because "properties" does not test a missing key:
  // without the list, an input lacking them would match this alternative. The model and resolution
  // limits apply only here; an input with a prompt can use other values through the first
  // alternative.
  Value draftRendition = schemaObject(
      schemaRequired({"model", "resolution", "options"}),
      schemaMember(
          "properties",
          schemaObject(
              schemaMember("model", schemaStringEnum({"seedance-2.5", "seedance2.5", "Seedance 2.5",
                                                      "Seedance 2.5 [Internal]"})),
              schemaMember("resolution", schemaStringEnum({"1080p", "4k"})),
              schemaMember("options", std::move(options)))));
  std::vector<Value> anyOf;
  anyOf.reserve(2);
  anyOf.push_back(schemaPromptAlternative());
  anyOf.push_back(std::move(draftRendition));
  // Works alongside the base members rather than replacing them, so "model" stays mandatory and
  // unknown keys stay forbidden whichever alternative matches.
  schema.Set("anyOf", Value::Array(std::move(anyOf)));

  // Needed for the draft alternative, which says nothing about the prompt: an empty one sent with
  // a valid draft source would otherwise fail the base rule.
  schemaPlainPrompt(schema);
  // Find gives a pointer into schema, so these changes land in the value returned below. The two
  // properties must go into this top-level object because the schema is closed.
  if (Value* properties = schema.Find("properties")) {
    properties->Set("tail_image", schemaString());
    // The source itself is optional, but once present it needs both keys, and "media_type" can
    // only be "video".
    properties->Set(
        "edit_source",
        schemaObject(
            schemaMember("type", schemaText("object")),
            schemaMember("properties",
                         schemaObject(schemaMember("resource_id", schemaNonEmptyString()),
                                      schemaMember("media_type", schemaStringEnum({"video"})))),
            schemaRequired({"resource_id", "media_type"}), schemaClosed()));
  }
  return schema;
}

// Here "gen_type" is mandatory as well, since it can take two values. A "music" input cannot match
// the dubbing alternative and so needs a non-empty prompt; "speech_audio" can match either one.
Value mediaGenerateAudioInputSchema() {
  static constexpr std::string_view kRequired[] = {"gen_type", "model"};
  Value schema = mediaGenerateInputSchema(kRequired, schemaStringEnum({"music", "speech_audio"}));
  schemaPlainPrompt(schema);

  // Both keys are mandatory, so ordinary options without an audio mode do not turn an input into a
  // dubbing request. Further option keys are allowed.
  Value options = schemaObject(
      schemaMember("type", schemaText("object")), schemaRequired({"audio_mode", "target_language"}),
      schemaMember("properties",
                   schemaObject(schemaMember("audio_mode", schemaStringEnum({"video-dubbing"})),
                                schemaMember("target_language", schemaNonEmptyString()))));
  // Only "options" has to be required here, because the base already insists on "model" and
  // "gen_type". The prompt may be absent, but if present it must equal the listed value or the
  // input has to match through the prompt alternative.
  Value dubbing = schemaObject(
      schemaRequired({"options"}),
      schemaMember("properties",
                   schemaObject(schemaMember("model", schemaStringEnum(
                                                          {"seed-audio-1.5", "Seed Audio 1.5"})),
                                schemaMember("gen_type", schemaStringEnum({"speech_audio"})),
                                schemaMember("prompt", schemaStringEnum({""})),
                                schemaMember("options", std::move(options)))));
  std::vector<Value> anyOf;
  anyOf.reserve(2);
  anyOf.push_back(schemaPromptAlternative());
  anyOf.push_back(std::move(dubbing));
  schema.Set("anyOf", Value::Array(std::move(anyOf)));
  return schema;
}

// Takes versioned resources, so an item may carry "version_id". "params" is optional and open: the
// schema does not check that its contents suit the chosen operation.
Value mediaResourceTransformInputSchema() {
  // Closed list: a new operation is rejected by this schema until its exact name is added here.
  Value operation = schemaStringEnum({
      "audio.trim",
      "audio.voice_separation",
      "image.upscale",
      "image.remove_background",
      "image.grid_crop",
      "image.depth_extract",
      "image.inpaint",
      "image.relight",
      "image.reangle",
      "image.expression_transfer",
      "video.extract_frame",
      "video.separate_audio",
      "video.depth_extract",
      "video.crop",
      "video.trim",
      "video.upscale",
      "video.translate",
      "video.remove_subtitle",
      "video.reshoot.extract",
      "video.reshoot.compose",
      "video.smart_analysis",
  });
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("operation", std::move(operation)),
                                schemaMember("resources", schemaResourceCollection(true)),
                                schemaMember("params", schemaObjectType()))),
      schemaRequired({"operation", "resources"}), schemaClosed());
}

// Describes types without requiring any field or closing the object, so results can carry
// whichever fields apply, and extra ones too. Width, height and cost must be whole numbers, while
// the duration may have a fraction.
Value mediaGenerateOutputSchema() {
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("resource_id", schemaString()),
                                schemaMember("resource_ids", schemaArrayOf(schemaString())),
                                schemaMember("output_path", schemaString()),
                                schemaMember("output_url", schemaString()),
                                schemaMember("watermark_path", schemaString()),
                                schemaMember("output_width", schemaOfType("integer")),
                                schemaMember("output_height", schemaOfType("integer")),
                                schemaMember("output_duration", schemaOfType("number")),
                                schemaMember("credit_cost", schemaOfType("integer")),
                                schemaMember("thread_id", schemaString()))));
}

// Requires a result object with a non-empty "kind". Both levels stay open, so the result can hold
// further fields that depend on its kind.
Value textGenerateOutputSchema() {
  Value result = schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties", schemaObject(schemaMember("kind", schemaNonEmptyString()))),
      schemaRequired({"kind"}));
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties", schemaObject(schemaMember("result", std::move(result)),
                                              schemaMember("_meta", schemaObjectType()))),
      schemaRequired({"result"}));
}

// Requires an agent type, a prompt and at least one output description. Unlike the generation
// inputs, the object is left open, so a misspelled optional key passes unnoticed by the schema.
Value workflowAgentRunInputSchema() {
  // An empty list is refused by minItems, and a missing one by "required" below. Each entry only
  // has to be an object.
  Value outputs = schemaObject(schemaMember("type", schemaText("array")),
                               schemaMember("items", schemaObjectType()),
                               schemaMember("minItems", Value::Int(1)));
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties",
                   schemaObject(schemaMember("agent_type", schemaNonEmptyString()),
                                schemaMember("preset_id", schemaString()),
                                schemaMember("preset_version", schemaString()),
                                schemaMember("prompt", schemaNonEmptyString()),
                                schemaMember("model", schemaString()),
                                schemaMember("skill_ids", schemaArrayOf(schemaString())),
                                schemaMember("format_contract", schemaObjectType()),
                                schemaMember("context", schemaObjectType()),
                                schemaMember("input_refs_manifest", schemaObjectType()),
                                schemaMember("prompt_refs", schemaArrayOf(schemaObjectType())),
                                schemaMember("outputs", std::move(outputs)),
                                schemaMember("output_schema", schemaObjectType()),
                                schemaMember("config_override", schemaObjectType()),
                                schemaMember("attachments", schemaArrayOf(schemaObjectType())))),
      schemaRequired({"agent_type", "prompt", "outputs"}));
}

// Nothing is required and the object is open, so even {} validates. Several keys are declared in
// both snake_case and camelCase, and the schema neither prefers one spelling nor forbids sending
// both. Code that reads the input must therefore decide which applies and cope with neither being
// there.
Value workflowVideoEditorInputSchema() {
  return schemaObject(
      schemaMember("type", schemaText("object")),
      schemaMember("properties", schemaObject(schemaMember("storyboard_id", schemaNonEmptyString()),
                                              schemaMember("storyboardId", schemaString()),
                                              schemaMember("export", schemaObjectType()),
                                              schemaMember("export_request", schemaObjectType()),
                                              schemaMember("exportRequest", schemaObjectType()),
                                              schemaMember("resources", schemaObjectType()),
                                              schemaMember("resource_id", schemaString()),
                                              schemaMember("resourceId", schemaString()),
                                              schemaMember("input_resources", schemaObjectType()),
                                              schemaMember("brand_context", schemaObjectType()))));
}

}  // namespace zelnor::workflow
