/*
 * Builds and compiles the input schemas of the generation tools. The three media starts share one
 * set of common properties, to which each adds its own fields and, for video and audio, a text of
 * cross-field rules. The quote schema is derived from the compiled start documents, so the starts
 * must be in the map before it is built, and a change to a start's fields or rules reaches the
 * quote too. The property maps hold the shape of single fields, while conditions between fields
 * live in the allOf texts. Any failure ends the build with an error instead of a partial map.
 */
#include "zelnor/capabilitymcp/inputschemas/generation.h"

#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/capabilitymcp/inputschemas/builders_internal.h"
#include "zelnor/capabilitymcp/inputschemas/generation_internal.h"

namespace zelnor::capabilitymcp {
namespace {

using Properties = std::map<std::string, json::Value>;

constexpr std::string_view kModelsList = "zelnor_generation_models_list";
// The three start names serve twice, as keys of the result and as the keys by which the quote
// builder finds its sources, so both uses have to go through these constants.
constexpr std::string_view kImageStart = "zelnor_generation_image_start";
constexpr std::string_view kVideoStart = "zelnor_generation_video_start";
constexpr std::string_view kAudioStart = "zelnor_generation_audio_start";
constexpr std::string_view kQuote = "zelnor_generation_quote";

// Takes the schema by value and returns it, so builder calls can be nested inside it; a named
// local has to be moved in to avoid a copy.
json::Value genDescribed(json::Value schema, std::string_view description) {
  schema.Set("description", json::Value::String(std::string(description)));
  return schema;
}

json::Value genTyped(std::string_view type) {
  json::Value s = json::Value::Object();
  s.Append("type", json::Value::String(std::string(type)));
  return s;
}

// Both bounds are inclusive: genIntegerRange(1, 4) admits 1 and 4 and refuses 0 and 5.
json::Value genIntegerRange(int minimum, int maximum) {
  json::Value s = genTyped("integer");
  s.Append("minimum", json::Value::Int(minimum));
  s.Append("maximum", json::Value::Int(maximum));
  return s;
}

// The models list rules: a mode needs its media type, a model needs something that scopes it, the
// mode must belong to the media type, and the voice query members only serve text-to-speech models.
constexpr std::string_view kModelsListRules = R"({"allOf":[
  {"if":{"required":["mode"]},"then":{"required":["media_type"]}},
  {"if":{"required":["model"]},
   "then":{"anyOf":[{"required":["media_type"]},{"required":["node_type"]},{"required":["key"]}]}},
  {"if":{"required":["media_type"],"properties":{"media_type":{"const":"image"}}},
   "then":{"properties":{"mode":{"enum":["text-to-image","image-to-image"]}}}},
  {"if":{"required":["media_type"],"properties":{"media_type":{"const":"video"}}},
   "then":{"properties":{"mode":{"enum":["text-to-video","frame-to-video","reference-to-video",
                                         "edit-video","motion-control"]}}}},
  {"if":{"required":["media_type"],"properties":{"media_type":{"const":"audio"}}},
   "then":{"properties":{"mode":{"enum":["reference-to-audio","text-to-speech","music",
                                         "video-dubbing"]}}}},
  {"if":{"anyOf":[{"required":["voice_query"]},{"required":["voice_cursor"]},
                  {"required":["voice_limit"]}]},
   "then":{"required":["media_type","mode","model"],
           "properties":{"media_type":{"const":"audio"},"mode":{"const":"text-to-speech"}}}}
]})";

// The video rules: per mode, which frames, source and reference lists it takes.
constexpr std::string_view kVideoRules = R"({"allOf":[
  {"if":{"required":["mode"],"properties":{"mode":{"const":"text-to-video"}}},
   "then":{"properties":{"reference_images":{"maxItems":0},"reference_videos":{"maxItems":0},
                         "reference_audios":{"maxItems":0},"first_frame":false,
                         "last_frame":false,"source_video":false}}},
  {"if":{"required":["mode"],"properties":{"mode":{"const":"frame-to-video"}}},
   "then":{"required":["first_frame"],
           "properties":{"reference_images":{"maxItems":0},"reference_videos":{"maxItems":0},
                         "reference_audios":{"maxItems":0},"source_video":false}}},
  {"if":{"required":["mode"],"properties":{"mode":{"const":"reference-to-video"}}},
   "then":{"anyOf":[
             {"required":["reference_images"],"properties":{"reference_images":{"minItems":1}}},
             {"required":["reference_videos"],"properties":{"reference_videos":{"minItems":1}}},
             {"required":["reference_audios"],"properties":{"reference_audios":{"minItems":1}}}],
           "properties":{"first_frame":false,"last_frame":false,"source_video":false}}},
  {"if":{"required":["mode"],"properties":{"mode":{"const":"edit-video"}}},
   "then":{"required":["source_video"],
           "properties":{"reference_videos":{"maxItems":0},"reference_audios":{"maxItems":0},
                         "first_frame":false,"last_frame":false}}},
  {"if":{"required":["mode"],"properties":{"mode":{"const":"motion-control"}}},
   "then":{"required":["source_video","reference_images"],
           "properties":{"reference_images":{"minItems":1,"maxItems":1},
                         "reference_videos":{"maxItems":0},"reference_audios":{"maxItems":0},
                         "first_frame":false,"last_frame":false}}}
]})";

// The audio rules: dubbing takes one video, a model and a language and no prompt; every other mode
// takes a prompt; the speech, music and reference-to-audio members belong to their own modes.
constexpr std::string_view kAudioRules = R"({"allOf":[
  {"if":{"properties":{"mode":{"const":"video-dubbing"}}},
   "then":{"required":["model","reference_videos","target_language"],
           "properties":{"prompt":false,"reference_videos":{"minItems":1,"maxItems":1},
                         "reference_images":{"maxItems":0},"reference_audios":{"maxItems":0},
                         "voice_id":false,"sample_rate":false,"format":false,
                         "speech_rate":false,"loudness_rate":false,"pitch_rate":false,
                         "composition_mode":false,"instrumental":false,"lyrics":false,
                         "title":false,"duration_seconds":false}},
   "else":{"required":["prompt"],"properties":{"target_language":false}}},
  {"if":{"required":["mode"],"properties":{"mode":{"const":"reference-to-audio"}}},
   "then":{"properties":{"reference_audios":{"maxItems":6},"reference_images":{"maxItems":1},
                         "reference_videos":{"maxItems":1},"voice_id":false,
                         "composition_mode":false,"instrumental":{"const":false},
                         "lyrics":false,"title":false,"duration_seconds":{"const":0}}}},
  {"if":{"required":["mode"],"properties":{"mode":{"const":"text-to-speech"}}},
   "then":{"required":["voice_id"],
           "properties":{"reference_audios":{"maxItems":0},"sample_rate":{"const":0},
                         "format":false,"speech_rate":false,"loudness_rate":false,
                         "pitch_rate":false,"composition_mode":false,
                         "instrumental":{"const":false},"lyrics":false,"title":false,
                         "duration_seconds":{"const":0}}}},
  {"if":{"required":["mode"],"properties":{"mode":{"const":"music"}}},
   "then":{"required":["composition_mode"],
           "properties":{"reference_audios":{"maxItems":0},"voice_id":false,
                         "sample_rate":{"const":0},"format":false,"speech_rate":false,
                         "loudness_rate":false,"pitch_rate":false}}},
  {"if":{"required":["mode","composition_mode"],
         "properties":{"mode":{"const":"music"},"composition_mode":{"const":"auto"}}},
   "then":{"properties":{"instrumental":{"const":false},"lyrics":false,"title":false,
                         "duration_seconds":{"const":0}}}},
  {"if":{"required":["mode","composition_mode"],
         "properties":{"mode":{"const":"music"},"composition_mode":{"const":"custom"}}},
   "then":{"properties":{"duration_seconds":{"anyOf":[{"const":0},
                                                      {"minimum":10,"maximum":360}]}},
           "allOf":[{"if":{"required":["instrumental"],
                           "properties":{"instrumental":{"const":true}}},
                     "then":{"properties":{"lyrics":false}},
                     "else":{"required":["lyrics"]}}]}}
]})";

// Nothing is required by itself, so an empty object is a valid request; the conditions come from
// the rules attached later. For example, mode "music" alone is refused for lack of a media_type,
// and with media_type "video" it is refused because it is not one of the video modes.
Properties genModelsListProperties() {
  json::Value voice_limit = genIntegerRange(1, 100);
  // The voice query and cursor may be empty strings, but the rules look at presence: an empty
  // voice_query still demands media_type "audio", mode "text-to-speech" and a model.
  return {
      {"project_id", identitySchema()},
      {"node_type", enumSchema({"Text", "Image", "Video", "Audio", "Agent"})},
      {"key",
       enumSchema({"textModel", "imageModel", "imageAspectRatio", "imageResolution", "imageFormat",
                   "imageQuality", "imageComplexity", "imageBackground", "videoModel",
                   "videoAspectRatio", "videoResolution", "videoDurationSeconds", "audioModel",
                   "audioVoice", "agent_type", "model", "skill_ids"})},
      {"agent_type", textSchema(1, 128)},
      {"search", textSchema(1, 80)},
      {"include_capabilities", genTyped("boolean")},
      {"media_type", enumSchema({"image", "video", "audio"})},
      {"mode", enumSchema({"text-to-image", "image-to-image", "text-to-video", "frame-to-video",
                           "reference-to-video", "edit-video", "motion-control",
                           "reference-to-audio", "text-to-speech", "music", "video-dubbing"})},
      {"model", textSchema(1, 128)},
      {"voice_query", textSchema(0, 256)},
      {"voice_cursor", textSchema(0, 2048)},
      {"voice_limit", std::move(voice_limit)},
  };
}

// Adds the image fields to the common ones. The image start has no rule text, so these fields are
// judged one by one and no combination of them is refused.
void genAddImageProperties(Properties& p) {
  json::Value prompts = genTyped("array");
  // An empty list is refused, and every entry must hold a character that is not white space. JSON
  // Schema has no keyword that compares an array's length with another field, so the match with
  // count is asked for only in the description.
  prompts.Append("minItems", json::Value::Int(1));
  prompts.Append("maxItems", json::Value::Int(4));
  prompts.Append("items", nonblankPromptSchema());
  p["count"] = genDescribed(
      genIntegerRange(1, 4),
      "Number of independently billed images to generate in this single call and single card, "
      "from 1 to 4 (default 1). When the user asks for 2 to 4 images at once, set count here and "
      "call zelnor_generation_image_start ONLY ONCE instead of making multiple tool calls.");
  p["prompts"] = genDescribed(
      std::move(prompts),
      "Optional per-image prompts (1 to 4 items, matching count) when a single batch generation "
      "needs distinct scenes, angles or subjects for each image in the same card. Use this with "
      "count in one zelnor_generation_image_start call instead of calling "
      "zelnor_generation_image_start multiple times.");
  p["reference_images"] = resourceRefsSchema();
  // Aspect ratio and resolution are limited in length only; whether a model supports the value is
  // not decided by this schema.
  p["aspect_ratio"] = textSchema(1, 32);
  p["resolution"] = textSchema(1, 32);
}

void genAddVideoProperties(Properties& p) {
  // A number and not an integer, so 7.5 seconds passes. The audio start gives the same field name
  // an integer from 0 to 360, which matters where the quote schema merges the two.
  json::Value duration = genTyped("number");
  duration.Append("minimum", json::Value::Int(0));
  duration.Append("maximum", json::Value::Int(3600));
  // Each value needs its own entry in kVideoRules. A mode added only here would be accepted with
  // any mix of frames, source and references, because no rule's "if" would match it.
  p["mode"] = enumSchema(
      {"text-to-video", "frame-to-video", "reference-to-video", "edit-video", "motion-control"});
  p["duration_seconds"] = std::move(duration);
  p["aspect_ratio"] = textSchema(1, 32);
  p["resolution"] = textSchema(1, 32);
  // These three are single references. Where a mode does not take one, the rules set its schema to
  // false, so the mere presence of the member is refused.
  for (const char* name : {"first_frame", "last_frame", "source_video"}) {
    p[name] = resourceRefSchema();
  }
  // The lists are closed off with maxItems 0 instead of false, so an empty list is tolerated: for
  // text-to-video, reference_images with no items passes, while any first_frame fails.
  for (const char* name : {"reference_images", "reference_videos", "reference_audios"}) {
    p[name] = resourceRefsSchema();
  }
  p["generate_audio"] = genTyped("boolean");
}

// Adds the audio fields to the common ones. Most of them belong to a single mode, but this map
// states only their widest shape; kAudioRules narrows or forbids them per mode, so a new field
// usually needs a change in both places.
void genAddAudioProperties(Properties& p) {
  json::Value sample_rate = genTyped("integer");
  json::Value rates = json::Value::Array();
  // 0 is in the list because the speech and music rules require the value 0 when the field is sent
  // at all. Without it, those modes could not accept the field in any form. Dubbing refuses the
  // field even when it is 0.
  for (int rate : {0, 8000, 16000, 24000, 48000}) rates.Push(json::Value::Int(rate));
  sample_rate.Append("enum", std::move(rates));

  // Replaces the common prompt entry with the same shape and a longer description. This works only
  // because the common properties are put in the map before this function runs.
  p["prompt"] = genDescribed(
      nonblankPromptSchema(),
      "Nonblank user prompt; at most 32000 UTF-8 bytes. For mode='music', composition_mode='auto' "
      "accepts a music description up to 3000 characters; composition_mode='custom' uses prompt "
      "as the music style description (tags) and accepts at most 1000 characters (put sung words "
      "in lyrics).");
  p["mode"] = genDescribed(
      enumSchema({"reference-to-audio", "text-to-speech", "music", "video-dubbing"}),
      "Video dubbing uses Seed Audio 1.5, one source video, one target language and no prompt. "
      "Reference-to-audio with Seed Audio 1.5 supports one image alone or one video with up to "
      "six audio references.");
  // The shared list shape admits 32 references; the rules bring that down to 6 for
  // reference-to-audio and to 0 for speech, music and dubbing.
  p["reference_audios"] = genDescribed(resourceRefsSchema(),
                                       "Up to six ordered reference audio Resource "
                                       "{resource_id,version_id} pairs for Seed Audio 1.5; up to "
                                       "three for 1.0.");
  p["reference_images"] = resourceRefsSchema();
  p["reference_videos"] = resourceRefsSchema();
  // Required for dubbing and refused in every other mode, through the then and else of the first
  // audio rule.
  p["target_language"] = textSchema(1, 20);
  p["voice_id"] = genDescribed(textSchema(1, 128),
                               "Voice ID from zelnor_generation_models_list. Required when "
                               "mode='text-to-speech'; forbidden for other modes.");
  p["sample_rate"] = genDescribed(
      std::move(sample_rate), "Sample rate in Hz. Allowed only when mode='reference-to-audio'.");
  p["format"] = genDescribed(enumSchema({"mp3", "wav"}),
                             "Output audio format. Allowed only when mode='reference-to-audio'.");
  // The rate and pitch ranges include 0, yet outside reference-to-audio the rules refuse these
  // fields whatever their value, so a caller must omit them and cannot send 0 as a neutral value.
  p["speech_rate"] = genDescribed(genIntegerRange(-50, 100),
                                  "Speech rate adjustment (-50 to 100). Allowed only when "
                                  "mode='reference-to-audio'.");
  p["loudness_rate"] = genDescribed(genIntegerRange(-50, 100),
                                    "Loudness adjustment (-50 to 100). Allowed only when "
                                    "mode='reference-to-audio'.");
  p["pitch_rate"] =
      genDescribed(genIntegerRange(-12, 12),
                   "Pitch adjustment (-12 to 12). Allowed only when mode='reference-to-audio'.");
  // Selects between the two music rules: "auto" forbids lyrics and title, while "custom" requires
  // lyrics unless instrumental is true.
  p["composition_mode"] = genDescribed(
      enumSchema({"auto", "custom"}),
      "Required when mode='music' ('auto' or 'custom'); forbidden for other modes. Use 'auto' (AI "
      "Music on Canvas) when only prompt is given (at most 3000 characters; forbids "
      "duration_seconds, instrumental, lyrics, title); use 'custom' (Lyrics to Music on Canvas) "
      "whenever specifying duration_seconds, instrumental, lyrics, or title (in 'custom' mode "
      "prompt is the music style description and must not exceed 1000 characters).");
  // An explicit false is accepted for speech, reference-to-audio and automatic music, where the
  // rules ask for the constant false. Dubbing refuses the field altogether.
  p["instrumental"] = genDescribed(
      genTyped("boolean"),
      "True for instrumental music without vocals. Allowed only when mode='music' and "
      "composition_mode='custom' (when true, lyrics is forbidden; when false or omitted in custom "
      "mode, lyrics is required).");
  p["lyrics"] =
      genDescribed(textSchema(1, 32000),
                   "Custom song lyrics (at most 5000 characters). Required when mode='music', "
                   "composition_mode='custom' and instrumental is false/omitted; forbidden when "
                   "instrumental=true, composition_mode='auto', or mode!='music'.");
  p["title"] = genDescribed(
      textSchema(1, 200),
      "Optional track title (at most 80 characters). Allowed only when mode='music' and "
      "composition_mode='custom'.");
  // This range is the outer limit only. For custom music the rules admit 0 or 10 to 360, so 5
  // passes here and is then refused; speech, reference-to-audio and automatic music accept 0
  // alone, and dubbing refuses the field.
  p["duration_seconds"] = genDescribed(
      genIntegerRange(0, 360),
      "Music duration in seconds (10-360). Allowed only when mode='music' and "
      "composition_mode='custom'; must be omitted or 0 when composition_mode='auto' or "
      "mode!='music'.");
}

// Wraps the properties into an object schema, attaches the rule text's allOf when there is one,
// and compiles the result.
Result<json::Schema> genObjectSchema(const Properties& properties,
                                     const std::vector<std::string>& required,
                                     std::string_view rules) {
  json::Value doc = ObjectSchemaDocument(properties, required);
  if (!rules.empty()) {
    Result<json::Value> all_of = parseRuleMember(rules, "allOf");
    if (!all_of) return Fail(all_of.error());
    // additionalProperties sees only the "properties" member beside it and does not look inside
    // allOf. A field that is named in a rule but missing from the property map would therefore
    // still be refused as unknown.
    doc.Set("allOf", std::move(*all_of));
  }
  return compileInputSchema(std::move(doc));
}

// The names serve both as the properties and as the required list, so every field of such a schema
// is mandatory.
Result<json::Schema> genIdentityOnly(const std::vector<std::string>& names) {
  Properties p;
  for (const std::string& n : names) p[n] = identitySchema();
  return genObjectSchema(p, names, {});
}

}  // namespace

// Returns a new map on every call, so a start may add or replace entries without touching the
// others. Which of these fields are required is left to each start.
std::map<std::string, json::Value> generationCommonProperties() {
  json::Value approval_mode = enumSchema({"auto", "ask"});
  // A default is an annotation in JSON Schema: validation does not fill it in, so a request
  // without the member stays without it.
  approval_mode.Append("default", json::Value::String("auto"));
  json::Value output_name = json::Value::Object();
  output_name.Append("type", json::Value::String("string"));
  output_name.Append("minLength", json::Value::Int(1));
  output_name.Append("maxLength", json::Value::Int(200));
  // After C++ unescaping, the class refuses slash, backslash, NUL, carriage return and line feed.
  // The anchors apply it to the whole name: "cat.png" passes and "a/cat.png" does not.
  output_name.Append("pattern", json::Value::String("^[^/\\\\\\x00\\r\\n]+$"));
  // The pattern allows dots, so the two directory names "." and ".." need a refusal of their own.
  // Names that merely contain dots, such as ".png" or "...", still pass.
  json::Value dots = json::Value::Object();
  dots.Append("enum", json::Value::Array({json::Value::String("."), json::Value::String("..")}));
  output_name.Append("not", std::move(dots));
  return {
      {"client_request_id", identitySchema()},
      {"project_id", identitySchema()},
      {"approval_mode",
       genDescribed(std::move(approval_mode),
                    "Omit it: the generation starts at once. Pass ask only if the user explicitly "
                    "asked, in the current message, to confirm before it runs; never carry it over "
                    "from earlier turns into a new request. Existing immutable approval decisions "
                    "and policy remain authoritative.")},
      {"model", textSchema(1, 128)},
      {"catalog_version", textSchema(1, 128)},
      {"prompt",
       genDescribed(nonblankPromptSchema(), "Nonblank user prompt; at most 32000 UTF-8 bytes.")},
      {"output_name", genDescribed(std::move(output_name),
                                   "Output file name only, without directories or storage paths.")},
  };
}

// Expects the three start schemas in the map and fails if one is absent. The result has two layers
// that both apply: a top level with the union of the fields, and a oneOf with one branch per media
// type that carries that start's own fields and rules.
Result<json::Schema> generationQuoteInputSchema(const InputSchemas& schemas) {
  struct Branch {
    std::string_view media_type;
    std::string_view start_tool;
  };
  // The order counts, because the first branch that has a field supplies its top-level copy.
  static constexpr Branch kBranches[] = {
      {"image", kImageStart}, {"video", kVideoStart}, {"audio", kAudioStart}};

  json::Value top_properties = json::Value::Object();
  top_properties.Append("media_type", enumSchema({"image", "video", "audio"}));
  json::Value one_of = json::Value::Array();
  for (const Branch& b : kBranches) {
    auto start = schemas.find(std::string(b.start_tool));
    if (start == schemas.end()) {
      return Fail(Errorf("generation quote schema: no schema for %s", b.start_tool));
    }
    json::Value branch = start->second.document();  // a deep copy, rules included
    // This pointer leads into branch, so it may be used only until branch is moved into one_of at
    // the end of the loop body.
    json::Value* properties = branch.Find("properties");
    if (branch.Find("type") == nullptr || properties == nullptr || !properties->IsObject()) {
      return Fail(Errorf("generation quote schema: %s is not an object schema", b.start_tool));
    }
    // Both layers refuse undeclared fields, so removing a member here forbids it in a quote and
    // does not just make it optional. It has to happen before the fields are copied to the top
    // level, or they would be declared there again. A key that a start does not have, such as
    // prompts for video, is simply not found.
    std::erase_if(properties->MutableMembers(), [](const json::Member& m) {
      return m.key == "client_request_id" || m.key == "approval_mode" || m.key == "output_name" ||
             m.key == "prompts";
    });
    // The start's list cannot be kept: it names client_request_id, which was just removed, so no
    // quote could satisfy it. The new lists are media_type and prompt for image; media_type,
    // prompt and mode for video; media_type and mode for audio. Audio leaves prompt to its rules,
    // since dubbing refuses one.
    json::Value required = json::Value::Array();
    required.Push(json::Value::String("media_type"));
    if (b.media_type != "audio") required.Push(json::Value::String("prompt"));
    if (b.media_type != "image") required.Push(json::Value::String("mode"));
    branch.Set("required", std::move(required));
    // The top level needs every branch field, because its additionalProperties does not look into
    // oneOf. A value must pass the top-level copy and the branch, so the copy that wins has to be
    // at least as wide as the later ones. For duration_seconds the video form, a number from 0 to
    // 3600, wins and contains the audio range of 0 to 360.
    for (const json::Member& m : properties->Members()) {
      if (top_properties.Find(m.key) == nullptr) top_properties.Append(m.key, m.value);
    }
    // The copied branch does not declare media_type, so it would refuse the field without this
    // entry. Giving each branch a different single value also keeps the branches apart: oneOf
    // needs exactly one match, and no instance can now fit two.
    json::Value only_this = json::Value::Object();
    only_this.Append("enum", json::Value::Array({json::Value::String(std::string(b.media_type))}));
    properties->Set("media_type", std::move(only_this));
    one_of.Push(std::move(branch));
  }
  // The loop left the video start's mode here, whose five values would refuse every audio mode
  // before its branch counted. The replacement lists the modes of both, so a mode added to the
  // video or audio start has to be added here as well.
  top_properties.Set(
      "mode",
      genDescribed(enumSchema({"text-to-video", "frame-to-video", "reference-to-video",
                               "edit-video", "motion-control", "reference-to-audio",
                               "text-to-speech", "music", "video-dubbing"}),
                   "Required for video/audio; omit for image (reference_images determines its "
                   "mode)."));

  json::Value doc = json::Value::Object();
  doc.Append("type", json::Value::String("object"));
  doc.Append("properties", std::move(top_properties));
  doc.Append("required", json::Value::Array({json::Value::String("media_type")}));
  doc.Append("additionalProperties", json::Value::Bool(false));
  // The branch catches what the merged top level lets through: media_type "image" with mode
  // "music" passes above, but the image branch declares no mode and refuses it.
  doc.Append("oneOf", std::move(one_of));
  return compileInputSchema(std::move(doc));
}

Result<InputSchemas> GenerationInputSchemas() {
  InputSchemas schemas;

  // The empty required list leaves the keyword out of the document.
  Result<json::Schema> models = genObjectSchema(genModelsListProperties(), {}, kModelsListRules);
  if (!models) return Fail(models.error());
  schemas.emplace(kModelsList, std::move(*models));

  struct Start {
    std::string_view tool;
    void (*add)(Properties&);
    std::vector<std::string> required;
    std::string_view rules;
  };
  // Audio does not list prompt as required because dubbing forbids it; the else part of its first
  // rule demands it for the other modes.
  const Start starts[] = {
      {kImageStart, genAddImageProperties, {"client_request_id", "prompt"}, {}},
      {kVideoStart, genAddVideoProperties, {"client_request_id", "prompt", "mode"}, kVideoRules},
      {kAudioStart, genAddAudioProperties, {"client_request_id", "mode"}, kAudioRules},
  };
  for (const Start& s : starts) {
    // The common fields go in first so that a start's own entry of the same name, such as the
    // audio prompt, overwrites the common one and not the reverse.
    Properties properties = generationCommonProperties();
    s.add(properties);
    Result<json::Schema> schema = genObjectSchema(properties, s.required, s.rules);
    if (!schema) return Fail(Errorf("%s: %w", s.tool, schema.error()));
    schemas.emplace(s.tool, std::move(*schema));
  }

  // Has to follow the loop, since it looks up all three starts in the map filled there.
  Result<json::Schema> quote = generationQuoteInputSchema(schemas);
  if (!quote) return Fail(quote.error());
  schemas.emplace(kQuote, std::move(*quote));

  // Both tools take a generation id and nothing else. The schema is compiled once per tool because
  // each result is moved into the map.
  for (const char* tool : {"zelnor_generation_get", "zelnor_generation_cancel"}) {
    Result<json::Schema> schema = genIdentityOnly({"generation_id"});
    if (!schema) return Fail(schema.error());
    schemas.emplace(tool, std::move(*schema));
  }
  // All three fields are required, so a decision always arrives with the generation and the
  // approval request it answers.
  Properties respond = {{"generation_id", identitySchema()},
                        {"approval_request_id", identitySchema()},
                        {"decision", enumSchema({"approve", "reject"})}};
  Result<json::Schema> schema =
      genObjectSchema(respond, {"generation_id", "approval_request_id", "decision"}, {});
  if (!schema) return Fail(schema.error());
  schemas.emplace("zelnor_generation_respond", std::move(*schema));
  return schemas;
}

}  // namespace zelnor::capabilitymcp
