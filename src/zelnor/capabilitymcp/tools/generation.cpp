/*
 * Publishes a media generation gateway as eight MCP tools, with the descriptions the model reads
 * and the output schemas that results are checked against. RegisterGeneration is the entry point:
 * it builds descriptions from the sentence tables, looks up input schemas by tool name and gives
 * the shared registration one small handler per tool. On a call the handler passes the context,
 * principal and decoded request to the gateway and returns its answer. Reads of a generation also
 * pass a process-wide poll tracker, whose state outlives the call. The wording varies with the ui
 * flag alone.
 */
#include "zelnor/capabilitymcp/tools/generation.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/time.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/polltracker/polltracker.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/capabilitymcp/tools/registration_internal.h"

namespace zelnor::capabilitymcp {

// The output schema of zelnor_generation_quote, built afresh on each call: the quote record's
// members with their enums; workspace_id, media_type, status, unit, is_estimate, quoted_at and
// resolved required; further members allowed.
json::Schema generationQuoteOutputSchema();

// The output schema of zelnor_generation_models_list, built afresh on each call: workspace_id and
// catalogs (image, video and audio objects) required; further members allowed.
json::Schema generationModelsOutputSchema();

namespace {

namespace generation = capabilitygeneration;
using capabilityauth::Principal;

// ---- descriptions: sentences joined by single blanks

// The text the three starts share (appended with a leading blank).
constexpr std::array<std::string_view, 14> kCommonStartSentences = {
    "A start durably accepts one asynchronous operation, not a Task or Agent prompt wrapper, "
    "and delivers exactly one file; it may consume credits.",
    "Do not ask the user to choose a model, aspect ratio, resolution or duration: omit what "
    "they did not state (the server default model and the model's defaults apply) and start "
    "at once, because the user's request is the authorization and a confirmation card in "
    "front of it is friction, not safety; call zelnor_generation_models_list only to validate "
    "a model they named, when they ask what is available, or to compare model prices.",
    "Save client_request_id and every original argument and retry only that same input after "
    "an uncertain submission.",
    "A user message asking to retry a failed generation (including the text the Zelnor card's "
    "Retry button sends) is explicit authorization: resubmit at once with the same inputs, a "
    "NEW client_request_id and the original approval_mode, without asking again; never retry "
    "on your own initiative.",
    "Defaults and exact resource versions are frozen; changing parameters requires a new ID "
    "only for a new user-requested operation.",
    "approval_mode defaults to auto and the generation starts immediately, so omit it.",
    "Pass ask only when the user, in the current message, explicitly asks to review and "
    "confirm before anything runs; never carry ask over from an earlier turn or card into a "
    "new request (a retry of the same generation keeps its original approval_mode).",
    "When approval is required (that explicit request, or workspace policy, which stays "
    "authoritative) the Zelnor card shows the model, parameters and estimated credits before "
    "anything runs and the user can approve or reject it via zelnor_generation_respond, never "
    "inferred consent.",
    "Omitted project_id creates an idempotent project in the explicitly authorized workspace "
    "and additionally requires project:create; never select the latest project.",
    "For a later start in the same conversation pass the exact project_id returned by your "
    "own earlier start, so the user's files land in one Canvas project instead of one new "
    "project per file; omit project_id only for the first start or when the user asks for a "
    "separate project, and never guess or pick one from a list.",
    "References are exact Resource {resource_id,version_id} pairs of the given project_id, "
    "not URLs, file/NAS paths, provider parameters or Agent Platform IDs; references require "
    "project_id.",
    "Model, parameters and references are validated synchronously: INVALID_ARGUMENT carries "
    "field/reason/detail and creates nothing, so correct the input and retry with the same "
    "client_request_id.",
    "Read zelnor_generation_get for execution, delivery and Canvas status separately; "
    "acceptance is not completion or a host background-notification promise.",
    "Outputs are exact Resource pairs; download only with zelnor_resource_download and its "
    "existing resource:download authorization.",
};

// Follows the start text when the card is on (also with a leading blank).
constexpr std::array<std::string_view, 2> kCardSentences = {
    "Hosts supporting MCP Apps can render the generation card; the card refreshes itself via "
    "zelnor_generation_get, handles ask approval submission, and resolves outputs via "
    "zelnor_resource_download directly inside the card, so end your turn after start, keep "
    "your reply brief, do not output internal IDs (such as generation_id, project_id or "
    "node_id) in user-facing text unless asked, do not issue model-driven "
    "zelnor_generation_get or zelnor_resource_download queries, and do not direct the user to "
    "open a Canvas URL.",
    "Without a rendered card, provide the generation_id and do not promise automatic "
    "notification after this turn ends.",
};

// zelnor_generation_quote.
constexpr std::array<std::string_view, 14> kQuoteSentences = {
    "Estimate the credits for ONE image, video or audio generation before starting it.",
    "Read-only: requires generation:read, creates no project/task/generation/Canvas node, "
    "reserves no credits, and never approves or executes anything.",
    "Pass media_type and the same content/model parameters as the corresponding start.",
    "Pass prompt except for video-dubbing, which requires one source video and "
    "target_language and forbids prompt.",
    "Omit client_request_id, approval_mode and output_name.",
    "Image mode is inferred from reference_images; video/audio require mode.",
    "Omitted model and generation parameters use the same live defaults as start.",
    "References require project_id and exact Resource versions.",
    "Each call recalculates using the service's currently loaded pricing rules and "
    "subscription context; it does not reuse an approval estimate or guarantee a locked/final "
    "price.",
    "Return the resolved parameters, quoted_at, unit=credits and status.",
    "Only status=estimated carries estimated_credits; unavailable and missing prices never "
    "mean free.",
    "pricing_basis=maximum_duration means billing_duration_seconds is an estimation basis, "
    "not the requested output length.",
    "To compare costs or choose the cheapest model, discover candidates with "
    "zelnor_generation_models_list, quote supported candidates with comparable parameters, "
    "and state which candidates were compared; never rank unknown prices as zero.",
    "Do not call start just to learn a price, and do not make quote a mandatory step before "
    "every generation.",
};

// zelnor_generation_models_list.
constexpr std::array<std::string_view, 7> kModelsListSentences = {
    "Discover the current authorized workspace's canonical model options, modes, defaults and "
    "capability profiles for both Generation and Canvas editing (unified get_model_options "
    "3-tier protocol).",
    "With no node_type/key/media_type it returns available query dimensions and mode "
    "defaults.",
    "Pass node_type (Text/Image/Video/Audio/Agent) + key (e.g. videoModel, videoAspectRatio, "
    "audioVoice, agent_type, skill_ids) or media_type + mode for compact options, and "
    "optionally search or model/agent_type to narrow dependent options.",
    "Set include_capabilities=true with node_type, its model key and one exact model to "
    "retrieve its full model_profile.",
    "TTS voice paging supports media_type=audio, mode=text-to-speech and a discovered model.",
    "Optional project_id narrows authorization; no project is created.",
    "Call it only when the user names a model that must be validated, explicitly asks what is "
    "available, needs model price comparisons, or a start needs a value only discovery gives "
    "(such as a text-to-speech voice_id); it is not a routine step before every start, and "
    "never a way to make the user pick a model in chat.",
};

// The audio start, ahead of its variant of the start text.
constexpr std::array<std::string_view, 5> kAudioSentences = {
    "Generate audio using a discovered model.",
    "For Seed Audio 1.5 video-dubbing, supply one project video reference and one supported "
    "target_language from the model catalog; omit prompt and consume the returned audio "
    "resources.",
    "Reference-to-audio with Seed Audio 1.5 can use text, audio, one image alone, or one "
    "video plus audio.",
    "Music still delivers one file even when a music provider produces several takes.",
    "For mode='music', composition_mode is required: use 'auto' (AI Music on Canvas) when "
    "only prompt is given (at most 3000 characters; forbids duration_seconds, instrumental, "
    "lyrics and title), or 'custom' (Lyrics to Music on Canvas) when specifying "
    "duration_seconds (10-360), instrumental (true forbids lyrics; false/omitted requires "
    "lyrics up to 5000 characters), lyrics or title (at most 80 characters); in 'custom' mode "
    "prompt is the music style description (tags) and must not exceed 1000 characters.",
};

// zelnor_generation_get, ahead of the card sentence when the card is on.
constexpr std::array<std::string_view, 5> kGetSentences = {
    "Read the same generation_id without resubmitting, regenerating or fetching files.",
    "execution_status, delivery_status and canvas_status are independent; respect "
    "poll_after_seconds (which backs off progressively on repeated unchanged polls, while "
    "omitting redundant unchanged resolved metadata).",
    "Present returned approval and ask the user before responding.",
    "Outputs contain exact Resource versions, no inline download URL.",
    "Give canvas_url for editing; do not promise automatic host wakeups or background "
    "notifications.",
};

// The image start, ahead of the start text.
constexpr std::array<std::string_view, 2> kImageSentences = {
    "Generate images from the user's prompt and optional reference_images.",
    "Use count (1 to 4, default 1) for the number of independent image executions requested "
    "by the user; when the user asks to generate 2 to 4 images at once, ALWAYS call "
    "zelnor_generation_image_start ONLY ONCE with count set to that number (and optional "
    "prompts array if each image has a distinct scene, angle or subject) — NEVER call "
    "zelnor_generation_image_start multiple times in the same turn, so only one Generation "
    "card is mounted in the conversation and displays all outputs together.",
};

// A single text instead of a sentence table, so it skips genJoined. It ends without a blank
// because the start text appended to it brings its own.
constexpr std::string_view kVideoText =
    "Generate one video. mode is required and must match the model's supported modes and typed "
    "references; never split this call into internal workflow operations.";

// Appended to the get description when the card is on (with its leading blank).
constexpr std::string_view kGetCardSentence =
    " When the host renders the Zelnor generation card, the card calls this tool automatically in "
    "the background; do not call it from the model unless the user explicitly asks to re-check.";

constexpr std::string_view kRespondDescription =
    "Save the user's explicit approve or reject decision for generation_id and its current "
    "immutable approval_request_id. No parameter edits are accepted, and a saved rejection cannot "
    "be reversed by replay. Never approve on the user's behalf. After a timeout read the same "
    "generation before any retry; do not rotate IDs or change approval_mode to bypass waiting.";

constexpr std::string_view kCancelDescription =
    "Request cancellation for the existing generation_id only. cancel_requested is an intent, not "
    "confirmation that execution has stopped; read zelnor_generation_get for the actual state. "
    "Never start replacement generation automatically, and preserve already delivered Resources.";

// The audio start may deliver several files: its copy of the start text says so at the first
// mention (and only there).
constexpr std::string_view kOneFile = "and delivers exactly one file";
// Begins with the whole of kOneFile, so the replaced text still contains the text that was
// searched for. Running genAudioStartText twice over one string would find it again and repeat the
// exception; the swap must be made once, on a fresh copy.
constexpr std::string_view kOneFileExceptDubbing =
    "and delivers exactly one file except when video-dubbing returns multiple audio files";

// Joins the sentences in table order with one blank between neighbours, so {"A.", "B."} becomes
// "A. B.". The tables state their own size: with a count too low the table does not compile, and
// with one too high the spare entries are empty and each adds a stray blank.
template <size_t N>
std::string genJoined(const std::array<std::string_view, N>& sentences) {
  std::string out;
  for (std::string_view s : sentences) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The text shared by the three starts, with its leading blank; the card sentences follow when the
// card is on.
std::string genStartText(bool ui) {
  // The blank in front lets a caller append the result straight to a tool's own text. Sentences in
  // the tables must therefore not begin or end with a blank, or the description would hold two in
  // a row.
  std::string text = " " + genJoined(kCommonStartSentences);
  if (ui) text += " " + genJoined(kCardSentences);
  return text;
}

// Turns the shared start text into the audio version by swapping one clause. The argument is taken
// by value, so the caller's string keeps the plain wording. If the clause is reworded in
// kCommonStartSentences but not in kOneFile, the search finds nothing and the text comes back
// unchanged, with no error.
std::string genAudioStartText(std::string common) {
  if (size_t at = common.find(kOneFile); at != std::string::npos) {
    // The replaced range ends before the semicolon, so the rest of the sentence survives: "one
    // file; it may consume credits." becomes "one file except when video-dubbing returns multiple
    // audio files; it may consume credits."
    common.replace(at, kOneFile.size(), kOneFileExceptDubbing);
  }
  return common;
}

// ---- output schemas

json::Value genTypedSchema(std::string_view type) {
  json::Value s = json::Value::Object();
  s.Append("type", json::Value::String(std::string(type)));
  return s;
}

// Limits a string to the listed values in the order given: {"credits"} yields
// {"type":"string","enum":["credits"]}. A value outside the list fails the output schema, so a new
// status or unit from the gateway has to be added at the caller first.
json::Value genStringEnum(std::initializer_list<std::string_view> values) {
  json::Value s = genTypedSchema("string");
  json::Value list = json::Value::Array();
  for (std::string_view v : values) list.Push(json::Value::String(std::string(v)));
  s.Append("enum", std::move(list));
  return s;
}

json::Value genStringArray() {
  json::Value s = genTypedSchema("array");
  s.Append("items", genTypedSchema("string"));
  return s;
}

// {"type":"object","properties":...,"required":[...]}, further members allowed.
json::Schema genOpenObjectSchema(std::string_view tool, json::Value properties,
                                 std::initializer_list<std::string_view> required) {
  // The names are not compared with the members of properties. A misspelt one still makes valid
  // JSON Schema, but one that demands a member the results do not have, so keep the two in step.
  json::Value names = json::Value::Array();
  for (std::string_view r : required) names.Push(json::Value::String(std::string(r)));
  json::Value doc = genTypedSchema("object");
  doc.Append("properties", std::move(properties));
  doc.Append("required", std::move(names));
  // A failure here is a mistake in the constants of this code and not in a request, so it is
  // reported with the tool's name. RegistrationFailed must not return, because the next line takes
  // the compiled schema without another check.
  auto schema = json::Schema::Compile(doc);
  if (!schema) RegistrationFailed(tool, schema.error());
  return std::move(*schema);
}

// The read handler: a successful read passes the process-wide tracker, which paces repeated
// unchanged reads of the same generation by the same caller.
Result<generation::View> genPacedRead(generation::Gateway& gateway, const Context& ctx,
                                      const Principal& principal,
                                      const generation::GetRequest& request) {
  // A failed read leaves before the tracker is touched, so it neither resets nor advances the run
  // of unchanged reads. After intervals of 1 and 2, a failure followed by a good read of the same
  // state gives 4.
  Result<generation::View> view = gateway.Get(ctx, principal, request);
  if (!view) return Fail(view.error());
  // The principal goes in because runs are kept apart by caller: a second application reading the
  // same generation starts at the gateway's own interval. The view is moved away; the tracker's
  // version, perhaps with a longer interval and fewer members, is what the tool returns.
  return DefaultPollTracker().applyGenerationPollThrottling(principal, std::move(*view),
                                                            Time::Now());
}

// Returns a copy of the tool's input schema. A missing entry is passed on as nullopt instead of
// stopping the registration, so one forgotten schema disables that tool and leaves the lookups of
// the others alone.
std::optional<json::Schema> genInputSchema(const InputSchemas& schemas, std::string_view tool) {
  auto it = schemas.find(std::string(tool));
  if (it == schemas.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Members are published in the order they are appended. The required list leaves out project_id,
// estimated_credits, reason, pricing_basis and billing_duration_seconds, because a quote with
// status unavailable has no price to give and must still pass.
json::Schema generationQuoteOutputSchema() {
  json::Value p = json::Value::Object();
  p.Append("workspace_id", genTypedSchema("string"));
  p.Append("project_id", genTypedSchema("string"));
  p.Append("media_type", genStringEnum({"image", "video", "audio"}));
  p.Append("status", genStringEnum({"estimated", "unavailable"}));
  p.Append("unit", genStringEnum({"credits"}));
  // Built by hand since genStringEnum makes string values. The type boolean with the enum [true]
  // means that a quote with is_estimate false fails the output check instead of reaching the
  // caller.
  json::Value estimate = genTypedSchema("boolean");
  json::Value only_true = json::Value::Array();
  only_true.Push(json::Value::Bool(true));
  estimate.Append("enum", std::move(only_true));
  p.Append("is_estimate", std::move(estimate));
  p.Append("quoted_at", genTypedSchema("string"));
  p.Append("resolved", genTypedSchema("object"));
  p.Append("estimated_credits", genTypedSchema("number"));
  p.Append("reason", genTypedSchema("string"));
  p.Append("pricing_basis", genStringEnum({"parameters", "maximum_duration"}));
  p.Append("billing_duration_seconds", genTypedSchema("number"));
  return genOpenObjectSchema(
      toolnames::kGenerationQuote, std::move(p),
      {"workspace_id", "media_type", "status", "unit", "is_estimate", "quoted_at", "resolved"});
}

// Describes the outer shape. Members such as query, options and model_profile are plain objects
// with nothing said about their insides, so a profile can gain fields without a change here, while
// an array in place of one of these objects is refused.
json::Schema generationModelsOutputSchema() {
  json::Value p = json::Value::Object();
  p.Append("workspace_id", genTypedSchema("string"));
  p.Append("query", genTypedSchema("object"));
  p.Append("available_node_types", genStringArray());
  p.Append("available_keys", genTypedSchema("object"));
  p.Append("options", genTypedSchema("object"));
  p.Append("default_skill_ids", genStringArray());
  p.Append("model_profile", genTypedSchema("object"));
  p.Append("profile_error", genTypedSchema("object"));
  p.Append("warnings", genStringArray());
  p.Append("hint", genTypedSchema("string"));
  json::Value media = json::Value::Object();
  // The three catalogs are typed but not required, so an empty catalogs object passes, whereas
  // {"image":[]} inside it does not.
  for (std::string_view m : {"image", "video", "audio"}) {
    media.Append(std::string(m), genTypedSchema("object"));
  }
  json::Value catalogs = genTypedSchema("object");
  catalogs.Append("properties", std::move(media));
  p.Append("catalogs", std::move(catalogs));
  return genOpenObjectSchema(toolnames::kGenerationModelsList, std::move(p),
                             {"workspace_id", "catalogs"});
}

// The handlers hold the shared gateway pointer by value, so the gateway stays alive while the
// server keeps them, even after the caller drops its own reference. On a call they work with the
// principal passed to them, not with the argument given here. The schemas are copied and need not
// outlive this function.
void RegisterGeneration(mcp::Server& server, std::shared_ptr<generation::Gateway> gateway,
                        const Principal& principal, const InputSchemas& schemas,
                        const json::Schema& view_output_schema, bool ui) {
  namespace tn = toolnames;
  // One copy serves the six tools that answer with a View: the three starts, get, respond and
  // cancel. Quote and models build their own schemas instead.
  const std::optional<json::Schema> view = view_output_schema;

  // The three flags after the description are, in order, the read-only hint, the idempotent hint
  // and the task card. A quote sets the first alone.
  registerStrictProductToolWithUI<generation::QuoteRequest, generation::Quote>(
      server, principal, tn::kGenerationQuote, genJoined(kQuoteSentences), true, false, false,
      genInputSchema(schemas, tn::kGenerationQuote), generationQuoteOutputSchema(),
      [gateway](const Context& ctx, const Principal& p, const generation::QuoteRequest& in) {
        return gateway->Quote(ctx, p, in);
      });
  // The answer is raw JSON, so the gateway's document is passed on as text once it has met the
  // output schema: undeclared members reach the caller and a number such as 2.50 keeps its
  // trailing zero.
  registerStrictProductToolWithUI<generation::ModelsRequest, json::RawJSON>(
      server, principal, tn::kGenerationModelsList, genJoined(kModelsListSentences), true, false,
      false, genInputSchema(schemas, tn::kGenerationModelsList), generationModelsOutputSchema(),
      [gateway](const Context& ctx, const Principal& p, const generation::ModelsRequest& in) {
        return gateway->ListModels(ctx, p, in);
      });

  // Built once for the three starts. It is const and the audio start edits a copy, so the dubbing
  // exception cannot leak into the image or video text.
  const std::string start_text = genStartText(ui);
  // Starts are marked idempotent because the model is told to repeat an uncertain submission with
  // the same client_request_id. The ui value that sets the card flag here has also chosen the
  // wording of start_text, so the card and its sentences come and go together.
  registerStrictProductToolWithUI<generation::ImageRequest, generation::View>(
      server, principal, tn::kGenerationImageStart, genJoined(kImageSentences) + start_text, false,
      true, ui, genInputSchema(schemas, tn::kGenerationImageStart), view,
      [gateway](const Context& ctx, const Principal& p, const generation::ImageRequest& in) {
        return gateway->StartImage(ctx, p, in);
      });
  registerStrictProductToolWithUI<generation::VideoRequest, generation::View>(
      server, principal, tn::kGenerationVideoStart, std::string(kVideoText) + start_text, false,
      true, ui, genInputSchema(schemas, tn::kGenerationVideoStart), view,
      [gateway](const Context& ctx, const Principal& p, const generation::VideoRequest& in) {
        return gateway->StartVideo(ctx, p, in);
      });
  // The swap is made on the start text before it is joined to the audio sentences, so these lie
  // outside the search and keep their own remark on music delivering one file.
  registerStrictProductToolWithUI<generation::AudioRequest, generation::View>(
      server, principal, tn::kGenerationAudioStart,
      genJoined(kAudioSentences) + genAudioStartText(start_text), false, true, ui,
      genInputSchema(schemas, tn::kGenerationAudioStart), view,
      [gateway](const Context& ctx, const Principal& p, const generation::AudioRequest& in) {
        return gateway->StartAudio(ctx, p, in);
      });

  std::string get_description = genJoined(kGetSentences);
  // Appended directly because the sentence carries its leading blank. It keeps the model from
  // polling beside the card; without a card the model has to read the status itself, so the
  // sentence must stay out.
  if (ui) get_description += kGetCardSentence;
  // The card flag stays false even when ui is true: a read changes its description with the card
  // but does not mount another one.
  registerStrictProductToolWithUI<generation::GetRequest, generation::View>(
      server, principal, tn::kGenerationGet, get_description, true, false, false,
      genInputSchema(schemas, tn::kGenerationGet), view,
      [gateway](const Context& ctx, const Principal& p, const generation::GetRequest& in) {
        // The captured pointer is dereferenced on each read, so RegisterGeneration must not be
        // given a null gateway.
        return genPacedRead(*gateway, ctx, p, in);
      });
  // The returned View skips the tracker, so it comes back in full with the gateway's own poll
  // interval and does not shift the pacing of later reads. The card flag is off because the card
  // belongs to the start.
  registerStrictProductToolWithUI<generation::RespondRequest, generation::View>(
      server, principal, tn::kGenerationRespond, kRespondDescription, false, true, false,
      genInputSchema(schemas, tn::kGenerationRespond), view,
      [gateway](const Context& ctx, const Principal& p, const generation::RespondRequest& in) {
        return gateway->Respond(ctx, p, in);
      });
  // Takes the same request record as the read but looks up its input schema under its own name, so
  // the two can be validated differently. Like respond, it bypasses the tracker.
  registerStrictProductToolWithUI<generation::GetRequest, generation::View>(
      server, principal, tn::kGenerationCancel, kCancelDescription, false, true, false,
      genInputSchema(schemas, tn::kGenerationCancel), view,
      [gateway](const Context& ctx, const Principal& p, const generation::GetRequest& in) {
        return gateway->Cancel(ctx, p, in);
      });
}

}  // namespace zelnor::capabilitymcp
