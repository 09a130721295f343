/*
 * Describes how the generation requests, quotes and views appear as JSON, and turns an
 * invalid-input value into an Error. The JsonRecord functions build a table of key names and
 * member pointers on first use and hand out that same table from then on; it is deliberately not
 * freed. Fields marked kOmitEmpty leave no key when empty, and the others are written regardless.
 * The three start requests take their shared keys from an embedded part, while the quote request
 * lists its own.
 */
#include "zelnor/capability/capabilitygeneration/records.h"

#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilitygeneration {

using json::kOmitEmpty;

// Both ids are written even when empty, so a reference without a version still shows an empty
// version_id instead of losing the key.
const json::Record<ResourceRef>& ResourceRef::JsonRecord() {
  static const auto& r = *new auto(json::Record<ResourceRef>("ResourceRef")
                                       .Field("resource_id", &ResourceRef::ResourceID)
                                       .Field("version_id", &ResourceRef::VersionID));
  return r;
}

// client_request_id and prompt are written even when empty, and the other five keys can drop out.
// An image request that uses prompts therefore still carries a prompt key, empty or not.
const json::Record<CommonRequest>& CommonRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<CommonRequest>("CommonRequest")
                    .Field("client_request_id", &CommonRequest::ClientRequestID)
                    .Field("project_id", &CommonRequest::ProjectID, kOmitEmpty)
                    .Field("approval_mode", &CommonRequest::ApprovalMode, kOmitEmpty)
                    .Field("model", &CommonRequest::Model, kOmitEmpty)
                    .Field("catalog_version", &CommonRequest::CatalogVersion, kOmitEmpty)
                    .Field("prompt", &CommonRequest::Prompt)
                    .Field("output_name", &CommonRequest::OutputName, kOmitEmpty));
  return r;
}

const json::Record<ImageRequest>& ImageRequest::JsonRecord() {
  // Embed takes no key, so the members of Common get no wrapper object of their own. It stands
  // third, after count and prompts, and its place in the chain sets where the shared keys appear
  // in the output; moving it would change text that is compared byte by byte.
  static const auto& r =
      *new auto(json::Record<ImageRequest>("ImageRequest")
                    .Field("count", &ImageRequest::Count, kOmitEmpty)
                    .Field("prompts", &ImageRequest::Prompts, kOmitEmpty)
                    .Embed(&ImageRequest::Common)
                    .Field("reference_images", &ImageRequest::ReferenceImages, kOmitEmpty)
                    .Field("aspect_ratio", &ImageRequest::AspectRatio, kOmitEmpty)
                    .Field("resolution", &ImageRequest::Resolution, kOmitEmpty));
  return r;
}

// mode is the one key of the video part that is written even when empty; the frames, references
// and source clip appear when given. Nothing here checks that the inputs suit the mode, since the
// table describes shape and not validity.
const json::Record<VideoRequest>& VideoRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<VideoRequest>("VideoRequest")
                    .Embed(&VideoRequest::Common)
                    .Field("mode", &VideoRequest::Mode)
                    .Field("duration_seconds", &VideoRequest::DurationSeconds, kOmitEmpty)
                    .Field("aspect_ratio", &VideoRequest::AspectRatio, kOmitEmpty)
                    .Field("resolution", &VideoRequest::Resolution, kOmitEmpty)
                    .Field("first_frame", &VideoRequest::FirstFrame, kOmitEmpty)
                    .Field("last_frame", &VideoRequest::LastFrame, kOmitEmpty)
                    .Field("reference_images", &VideoRequest::ReferenceImages, kOmitEmpty)
                    .Field("reference_videos", &VideoRequest::ReferenceVideos, kOmitEmpty)
                    .Field("reference_audios", &VideoRequest::ReferenceAudios, kOmitEmpty)
                    .Field("source_video", &VideoRequest::SourceVideo, kOmitEmpty)
                    .Field("generate_audio", &VideoRequest::GenerateAudio, kOmitEmpty));
  return r;
}

// As in the video request, mode is written even when empty. The rates show what kOmitEmpty means
// for numbers: a plain 0 counts as empty and loses its key, as a default limit does in the
// catalog's list request. A member can carry an explicit 0 or false if its type can also be unset,
// as std::optional can; the canvas run request writes failed_only:false that way.
const json::Record<AudioRequest>& AudioRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<AudioRequest>("AudioRequest")
                    .Embed(&AudioRequest::Common)
                    .Field("mode", &AudioRequest::Mode)
                    .Field("reference_images", &AudioRequest::ReferenceImages, kOmitEmpty)
                    .Field("reference_videos", &AudioRequest::ReferenceVideos, kOmitEmpty)
                    .Field("reference_audios", &AudioRequest::ReferenceAudios, kOmitEmpty)
                    .Field("target_language", &AudioRequest::TargetLanguage, kOmitEmpty)
                    .Field("voice_id", &AudioRequest::VoiceID, kOmitEmpty)
                    .Field("sample_rate", &AudioRequest::SampleRate, kOmitEmpty)
                    .Field("format", &AudioRequest::Format, kOmitEmpty)
                    .Field("speech_rate", &AudioRequest::SpeechRate, kOmitEmpty)
                    .Field("loudness_rate", &AudioRequest::LoudnessRate, kOmitEmpty)
                    .Field("pitch_rate", &AudioRequest::PitchRate, kOmitEmpty)
                    .Field("composition_mode", &AudioRequest::CompositionMode, kOmitEmpty)
                    .Field("instrumental", &AudioRequest::Instrumental, kOmitEmpty)
                    .Field("lyrics", &AudioRequest::Lyrics, kOmitEmpty)
                    .Field("title", &AudioRequest::Title, kOmitEmpty)
                    .Field("duration_seconds", &AudioRequest::DurationSeconds, kOmitEmpty));
  return r;
}

// This request does not embed the common part but repeats project_id, model, catalog_version and
// prompt itself, and has no client_request_id, approval_mode or output_name. media_type is the
// sole key written when empty; prompt and mode, which the start requests write regardless, may be
// absent here. The settings of the image, video and audio requests are merged into one flat list,
// apart from the image request's prompts. Nothing ties the lists together, so a setting added to a
// start request reaches quotes only if it is added here as well.
const json::Record<QuoteRequest>& QuoteRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<QuoteRequest>("QuoteRequest")
                    .Field("count", &QuoteRequest::Count, kOmitEmpty)
                    .Field("media_type", &QuoteRequest::MediaType)
                    .Field("project_id", &QuoteRequest::ProjectID, kOmitEmpty)
                    .Field("model", &QuoteRequest::Model, kOmitEmpty)
                    .Field("catalog_version", &QuoteRequest::CatalogVersion, kOmitEmpty)
                    .Field("prompt", &QuoteRequest::Prompt, kOmitEmpty)
                    .Field("mode", &QuoteRequest::Mode, kOmitEmpty)
                    .Field("aspect_ratio", &QuoteRequest::AspectRatio, kOmitEmpty)
                    .Field("resolution", &QuoteRequest::Resolution, kOmitEmpty)
                    .Field("duration_seconds", &QuoteRequest::DurationSeconds, kOmitEmpty)
                    .Field("reference_images", &QuoteRequest::ReferenceImages, kOmitEmpty)
                    .Field("reference_videos", &QuoteRequest::ReferenceVideos, kOmitEmpty)
                    .Field("reference_audios", &QuoteRequest::ReferenceAudios, kOmitEmpty)
                    .Field("target_language", &QuoteRequest::TargetLanguage, kOmitEmpty)
                    .Field("first_frame", &QuoteRequest::FirstFrame, kOmitEmpty)
                    .Field("last_frame", &QuoteRequest::LastFrame, kOmitEmpty)
                    .Field("source_video", &QuoteRequest::SourceVideo, kOmitEmpty)
                    .Field("generate_audio", &QuoteRequest::GenerateAudio, kOmitEmpty)
                    .Field("voice_id", &QuoteRequest::VoiceID, kOmitEmpty)
                    .Field("sample_rate", &QuoteRequest::SampleRate, kOmitEmpty)
                    .Field("format", &QuoteRequest::Format, kOmitEmpty)
                    .Field("speech_rate", &QuoteRequest::SpeechRate, kOmitEmpty)
                    .Field("loudness_rate", &QuoteRequest::LoudnessRate, kOmitEmpty)
                    .Field("pitch_rate", &QuoteRequest::PitchRate, kOmitEmpty)
                    .Field("composition_mode", &QuoteRequest::CompositionMode, kOmitEmpty)
                    .Field("instrumental", &QuoteRequest::Instrumental, kOmitEmpty)
                    .Field("lyrics", &QuoteRequest::Lyrics, kOmitEmpty)
                    .Field("title", &QuoteRequest::Title, kOmitEmpty));
  return r;
}

// is_estimate is written even when false, so a reader can tell a firm figure from an estimate
// without guessing at an absent key. estimated_credits, by contrast, may be missing, and then
// reason and pricing_basis may be missing too; a reader has to cope with a quote that has a status
// and a unit but no figure.
const json::Record<Quote>& Quote::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Quote>("Quote")
                    .Field("workspace_id", &Quote::WorkspaceID)
                    .Field("project_id", &Quote::ProjectID, kOmitEmpty)
                    .Field("media_type", &Quote::MediaType)
                    .Field("status", &Quote::Status)
                    .Field("unit", &Quote::Unit)
                    .Field("is_estimate", &Quote::IsEstimate)
                    .Field("quoted_at", &Quote::QuotedAt)
                    .Field("resolved", &Quote::Resolved)
                    .Field("estimated_credits", &Quote::EstimatedCredits, kOmitEmpty)
                    .Field("reason", &Quote::Reason, kOmitEmpty)
                    .Field("pricing_basis", &Quote::PricingBasis, kOmitEmpty)
                    .Field("billing_duration_seconds", &Quote::BillingDurationSeconds, kOmitEmpty));
  return r;
}

// Every field may be omitted, so a request with nothing filled in encodes as {}. A new filter
// should be omittable as well if that is to stay true.
const json::Record<ModelsRequest>& ModelsRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ModelsRequest>("ModelsRequest")
                    .Field("project_id", &ModelsRequest::ProjectID, kOmitEmpty)
                    .Field("node_type", &ModelsRequest::NodeType, kOmitEmpty)
                    .Field("key", &ModelsRequest::Key, kOmitEmpty)
                    .Field("agent_type", &ModelsRequest::AgentType, kOmitEmpty)
                    .Field("search", &ModelsRequest::Search, kOmitEmpty)
                    .Field("include_capabilities", &ModelsRequest::IncludeCapabilities, kOmitEmpty)
                    .Field("media_type", &ModelsRequest::MediaType, kOmitEmpty)
                    .Field("mode", &ModelsRequest::Mode, kOmitEmpty)
                    .Field("model", &ModelsRequest::Model, kOmitEmpty)
                    .Field("voice_query", &ModelsRequest::VoiceQuery, kOmitEmpty)
                    .Field("voice_cursor", &ModelsRequest::VoiceCursor, kOmitEmpty)
                    .Field("voice_limit", &ModelsRequest::VoiceLimit, kOmitEmpty));
  return r;
}

// Gateway takes this one record for both Get and Cancel, so a key added here becomes part of both
// calls.
const json::Record<GetRequest>& GetRequest::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<GetRequest>("GetRequest").Field("generation_id", &GetRequest::GenerationID));
  return r;
}

// A reply needs two ids that come from different levels of a View: generation_id stands at the
// top, and approval_request_id inside its approval. All three keys are written even when empty, so
// an unset decision shows up as an empty value and not as an absent key.
const json::Record<RespondRequest>& RespondRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<RespondRequest>("RespondRequest")
                    .Field("generation_id", &RespondRequest::GenerationID)
                    .Field("approval_request_id", &RespondRequest::ApprovalRequestID)
                    .Field("decision", &RespondRequest::Decision));
  return r;
}

// View carries this under its approval key. spec is written even when nothing has been filled in,
// whereas estimated_credits is dropped when empty, so the question can be put without a price.
const json::Record<Approval>& Approval::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Approval>("Approval")
                    .Field("approval_request_id", &Approval::ApprovalRequestID)
                    .Field("node_id", &Approval::NodeID)
                    .Field("node_label", &Approval::NodeLabel)
                    .Field("spec", &Approval::Spec)
                    .Field("estimated_credits", &Approval::EstimatedCredits, kOmitEmpty));
  return r;
}

// The embedded reference comes first, without a key of its own, so its members lead the object.
// name, media_type and status are written regardless. can_download has kOmitEmpty, so if the key
// is absent a reader should take it that no download was announced.
const json::Record<Output>& Output::JsonRecord() {
  static const auto& r = *new auto(json::Record<Output>("Output")
                                       .Embed(&Output::Ref)
                                       .Field("node_id", &Output::NodeID, kOmitEmpty)
                                       .Field("output_name", &Output::OutputName, kOmitEmpty)
                                       .Field("aspect_ratio", &Output::AspectRatio, kOmitEmpty)
                                       .Field("name", &Output::Name)
                                       .Field("media_type", &Output::MediaType)
                                       .Field("status", &Output::Status)
                                       .Field("preview_url", &Output::PreviewURL, kOmitEmpty)
                                       .Field("mime_type", &Output::MimeType, kOmitEmpty)
                                       .Field("expires_at", &Output::ExpiresAt, kOmitEmpty)
                                       .Field("can_download", &Output::CanDownload, kOmitEmpty));
  return r;
}

// Gateway answers Cancel, Get, Respond and the three Start calls with this record, so a change
// here affects all six. outputs is written even when there are none yet, which lets a reader look
// it up without testing for the key; approval, resolved and poll_after_seconds appear only when
// set. Of the status keys, download_status alone can be missing.
const json::Record<View>& View::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<View>("View")
                    .Field("generation_id", &View::GenerationID)
                    .Field("project_id", &View::ProjectID)
                    .Field("canvas_id", &View::CanvasID, kOmitEmpty)
                    .Field("node_id", &View::NodeID)
                    .Field("workflow_run_id", &View::WorkflowRunID, kOmitEmpty)
                    .Field("media_type", &View::MediaType)
                    .Field("prompt", &View::Prompt, kOmitEmpty)
                    .Field("output_name", &View::OutputName, kOmitEmpty)
                    .Field("status", &View::Status)
                    .Field("execution_status", &View::ExecutionStatus)
                    .Field("delivery_status", &View::DeliveryStatus)
                    .Field("download_status", &View::DownloadStatus, kOmitEmpty)
                    .Field("canvas_status", &View::CanvasStatus)
                    .Field("canvas_url", &View::CanvasURL)
                    .Field("resolved", &View::Resolved, kOmitEmpty)
                    .Field("approval", &View::Approval, kOmitEmpty)
                    .Field("outputs", &View::Outputs)
                    .Field("poll_after_seconds", &View::PollAfterSeconds, kOmitEmpty)
                    .Field("reason", &View::Reason, kOmitEmpty)
                    .Field("started_at", &View::StartedAt, kOmitEmpty));
  return r;
}

// Unlike the sentinels, which are fixed objects built once, this error is made on each call
// because it carries the details held in this object.
Error InvalidInputError::AsError() const {
  // The text gives the outcome its own code, *this supplies the typed details, and the list links
  // it to the general ErrInvalidArgument. Dropping that link would leave the error with nothing to
  // relate it to the general argument failure.
  return Error::Typed("GENERATION_INVALID_INPUT", *this, {capabilityauth::ErrInvalidArgument});
}

}  // namespace zelnor::capabilitygeneration
