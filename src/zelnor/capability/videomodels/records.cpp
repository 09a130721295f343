/*
 * Ties the fields of the catalogue structs to their JSON names, so that one table per struct
 * decides the text json::Marshal writes. Each JsonRecord builds its table in a local static on the
 * first call and returns the same object afterwards. C++ makes that first build thread-safe, and
 * the table is never deleted, so it stays usable while other statics are destroyed at exit. Keys
 * come out in the order of the Field calls. A field with kOmitEmpty is left out when it holds its
 * empty value; one without it is written even then.
 */
#include "zelnor/capability/videomodels/records.h"

namespace zelnor::videomodels {

using json::kOmitEmpty;

// Every field may be omitted, so a default profile is written as {}. A Stability of 0 or a flag
// set to false therefore looks the same in the text as one that was not set.
const json::Record<ExecutionRequestProfile>& ExecutionRequestProfile::JsonRecord() {
  using R = ExecutionRequestProfile;
  // new auto deduces the value type of the whole Field chain, so the finished table itself lives
  // on the heap and the reference does not point at a temporary.
  static const auto& r =
      *new auto(json::Record<R>("ExecutionRequestProfile")
                    .Field("model_id", &R::ModelID, kOmitEmpty)
                    .Field("default_resolution", &R::DefaultResolution, kOmitEmpty)
                    .Field("max_output_tokens", &R::MaxOutputTokens, kOmitEmpty)
                    .Field("thinking_level", &R::ThinkingLevel, kOmitEmpty)
                    .Field("gateway_protocol", &R::GatewayProtocol, kOmitEmpty)
                    .Field("stability", &R::Stability, kOmitEmpty)
                    .Field("similarity_boost", &R::SimilarityBoost, kOmitEmpty)
                    .Field("style", &R::Style, kOmitEmpty)
                    .Field("use_speaker_boost", &R::UseSpeakerBoost, kOmitEmpty)
                    .Field("subtitle_enable", &R::SubtitleEnable, kOmitEmpty));
  return r;
}

// Only the fields a mode uses need appear, because the others stay at zero or empty. A
// ceiling_allowed policy with 5 and 10 gives {"mode":"ceiling_allowed","allowed_seconds":[5,10]},
// while a clamp_range policy from 10 to 360 gives min_seconds and max_seconds and no list. A lower
// bound of 0 is not written.
const json::Record<DurationPolicy>& DurationPolicy::JsonRecord() {
  using R = DurationPolicy;
  static const auto& r = *new auto(json::Record<R>("DurationPolicy")
                                       .Field("mode", &R::Mode, kOmitEmpty)
                                       .Field("min_seconds", &R::MinSeconds, kOmitEmpty)
                                       .Field("max_seconds", &R::MaxSeconds, kOmitEmpty)
                                       .Field("allowed_seconds", &R::AllowedSeconds, kOmitEmpty));
  return r;
}

// Separate from default_resolution in the request profile: nano-banana-2 has "2k" there and still
// writes {} for this policy. An empty Allowed list is dropped, so the text cannot tell it from
// having no list.
const json::Record<ResolutionPolicy>& ResolutionPolicy::JsonRecord() {
  using R = ResolutionPolicy;
  static const auto& r = *new auto(json::Record<R>("ResolutionPolicy")
                                       .Field("default", &R::Default, kOmitEmpty)
                                       .Field("allowed", &R::Allowed, kOmitEmpty));
  return r;
}

// match_closest appears only when true. With three allowed ratios and the flag set the text is
// {"allowed":["16:9","9:16","1:1"],"match_closest":true}; with the flag false only the list
// remains.
const json::Record<AspectRatioPolicy>& AspectRatioPolicy::JsonRecord() {
  using R = AspectRatioPolicy;
  static const auto& r = *new auto(json::Record<R>("AspectRatioPolicy")
                                       .Field("default", &R::Default, kOmitEmpty)
                                       .Field("allowed", &R::Allowed, kOmitEmpty)
                                       .Field("match_closest", &R::MatchClosest, kOmitEmpty));
  return r;
}

// The error and disabled cases are independent, and either may be missing. nano-banana-2 names a
// model for both but no ability key, so on_error_ability_key is absent from its text.
const json::Record<FallbackPolicy>& FallbackPolicy::JsonRecord() {
  using R = FallbackPolicy;
  static const auto& r =
      *new auto(json::Record<R>("FallbackPolicy")
                    .Field("on_error_model", &R::OnErrorModel, kOmitEmpty)
                    .Field("on_error_ability_key", &R::OnErrorAbilityKey, kOmitEmpty)
                    .Field("on_disabled_model", &R::OnDisabledModel, kOmitEmpty));
  return r;
}

// voice_id is the one key written even when empty, and it comes first, so each element of a
// voice_catalog array opens with it.
const json::Record<TTSVoiceCatalogEntry>& TTSVoiceCatalogEntry::JsonRecord() {
  using R = TTSVoiceCatalogEntry;
  static const auto& r = *new auto(json::Record<R>("TTSVoiceCatalogEntry")
                                       .Field("voice_id", &R::VoiceID)
                                       .Field("display_name", &R::DisplayName, kOmitEmpty)
                                       .Field("name", &R::Name, kOmitEmpty)
                                       .Field("description", &R::Description, kOmitEmpty)
                                       .Field("language", &R::Language, kOmitEmpty)
                                       .Field("language_hint", &R::LanguageHint, kOmitEmpty));
  return r;
}

// gen_type, the request profile and the four policies lack kOmitEmpty, so they are present in
// every profile, with an empty policy shown as {}. voice_catalog is dropped when it has no
// entries, which keeps it out of the profiles that are not for speech.
const json::Record<ExecutionProfile>& ExecutionProfile::JsonRecord() {
  using R = ExecutionProfile;
  // Several members have the same names as their types. Qualified with the class, a name such as
  // DurationPolicy finds the data member, so these are member pointers and not uses of the type.
  static const auto& r = *new auto(json::Record<R>("ExecutionProfile")
                                       .Field("canonical_key", &R::CanonicalKey, kOmitEmpty)
                                       .Field("gen_type", &R::GenType)
                                       .Field("execution_route", &R::ExecutionRoute, kOmitEmpty)
                                       .Field("provider_binding", &R::ProviderBinding, kOmitEmpty)
                                       .Field("ability_key", &R::AbilityKey, kOmitEmpty)
                                       .Field("request_profile", &R::RequestProfile)
                                       .Field("duration_policy", &R::DurationPolicy)
                                       .Field("resolution_policy", &R::ResolutionPolicy)
                                       .Field("aspect_ratio_policy", &R::AspectRatioPolicy)
                                       .Field("fallback_policy", &R::FallbackPolicy)
                                       .Field("voice_catalog", &R::VoiceCatalog, kOmitEmpty));
  return r;
}

// Nothing is omitted, because empty values carry meaning in a rule: an empty model_pattern covers
// the whole kind and a min_plan_level of 0 is the lowest level in the built-in rules. Leaving
// either out would hide that from a reader of the text.
const json::Record<ModelAccessRule>& ModelAccessRule::JsonRecord() {
  using R = ModelAccessRule;
  static const auto& r = *new auto(json::Record<R>("ModelAccessRule")
                                       .Field("gen_type", &R::GenType)
                                       .Field("model_pattern", &R::ModelPattern)
                                       .Field("min_plan_level", &R::MinPlanLevel)
                                       .Field("display_name", &R::DisplayName));
  return r;
}

// Both keys are always written, so a weight of 0 stays visible in the text.
const json::Record<PlanOffVideoModelWeight>& PlanOffVideoModelWeight::JsonRecord() {
  using R = PlanOffVideoModelWeight;
  static const auto& r = *new auto(json::Record<R>("PlanOffVideoModelWeight")
                                       .Field("model", &R::Model)
                                       .Field("weight", &R::Weight));
  return r;
}

// support_types and durations are written even when empty, whereas the catalogue entry below omits
// its fields of the same names. The two texts for one video model can therefore differ in which
// keys they hold.
const json::Record<VideoModelMeta>& VideoModelMeta::JsonRecord() {
  using R = VideoModelMeta;
  static const auto& r =
      *new auto(json::Record<R>("VideoModelMeta")
                    .Field("display_name", &R::DisplayName)
                    .Field("ability_key", &R::AbilityKey)
                    .Field("provider", &R::Provider)
                    .Field("user_group", &R::UserGroup, kOmitEmpty)
                    .Field("support_types", &R::SupportTypes)
                    .Field("durations", &R::Durations)
                    .Field("resolutions", &R::Resolutions, kOmitEmpty)
                    .Field("aspect_ratios", &R::AspectRatios, kOmitEmpty)
                    .Field("supports_sound", &R::SupportsSound, kOmitEmpty)
                    .Field("supports_multi_shot", &R::SupportsMultiShot, kOmitEmpty));
  return r;
}

// Only gen_type, display_name, visible and execution_profile are written in every entry; a hidden
// model thus shows visible as false, while an Order of 0 disappears. UseCDNReferenceURLs,
// ActivePricing and PresentFields are left out of the table on purpose, so their values do not
// reach the text. That includes the marks that tell an explicit zero from an absent field.
const json::Record<ModelCatalogEntry>& ModelCatalogEntry::JsonRecord() {
  using R = ModelCatalogEntry;
  // A new serialised member needs its own Field call here, since a member without one is silently
  // missing from the text. execution_profile has no kOmitEmpty, so even a default one adds an
  // object with an empty gen_type, a {} for the request profile and a {} for each policy.
  static const auto& r = *new auto(
      json::Record<R>("ModelCatalogEntry")
          .Field("canonical_key", &R::CanonicalKey, kOmitEmpty)
          .Field("gen_type", &R::GenType)
          .Field("display_name", &R::DisplayName)
          .Field("ability_key", &R::AbilityKey, kOmitEmpty)
          .Field("provider", &R::Provider, kOmitEmpty)
          .Field("aliases", &R::Aliases, kOmitEmpty)
          .Field("order", &R::Order, kOmitEmpty)
          .Field("visible", &R::Visible)
          .Field("internal_only", &R::InternalOnly, kOmitEmpty)
          .Field("enhance", &R::Enhance, kOmitEmpty)
          .Field("support_types", &R::SupportTypes, kOmitEmpty)
          .Field("durations", &R::Durations, kOmitEmpty)
          .Field("resolutions", &R::Resolutions, kOmitEmpty)
          .Field("aspect_ratios", &R::AspectRatios, kOmitEmpty)
          .Field("supports_sound", &R::SupportsSound, kOmitEmpty)
          .Field("supports_multi_shot", &R::SupportsMultiShot, kOmitEmpty)
          .Field("max_reference_inputs", &R::MaxReferenceInputs, kOmitEmpty)
          .Field("default_options", &R::DefaultOptions, kOmitEmpty)
          .Field("supported_quality", &R::SupportedQuality, kOmitEmpty)
          .Field("supported_complexity", &R::SupportedComplexity, kOmitEmpty)
          .Field("enable_tail_image", &R::EnableTailImage, kOmitEmpty)
          .Field("support_text_to_gen", &R::SupportTextToGen, kOmitEmpty)
          .Field("support_input_to_output", &R::SupportInputToOutput, kOmitEmpty)
          .Field("enable_in_agent", &R::EnableInAgent, kOmitEmpty)
          .Field("enable_in_main_agent", &R::EnableInMainAgent, kOmitEmpty)
          .Field("user_group", &R::UserGroup, kOmitEmpty)
          .Field("supported_formats", &R::SupportedFormats, kOmitEmpty)
          .Field("speed_range", &R::SpeedRange, kOmitEmpty)
          .Field("execution_profile", &R::ExecutionProfile)
          .Field("max_reference_images", &R::MaxReferenceImages, kOmitEmpty)
          .Field("max_reference_videos", &R::MaxReferenceVideos, kOmitEmpty)
          .Field("max_reference_audios", &R::MaxReferenceAudios, kOmitEmpty)
          .Field("max_mixed_reference_inputs", &R::MaxMixedReferenceInputs, kOmitEmpty)
          .Field("min_reference_video_duration", &R::MinReferenceVideoDuration, kOmitEmpty)
          .Field("max_reference_video_duration", &R::MaxReferenceVideoDuration, kOmitEmpty)
          .Field("min_reference_video_fps", &R::MinReferenceVideoFPS, kOmitEmpty)
          .Field("max_reference_video_fps", &R::MaxReferenceVideoFPS, kOmitEmpty)
          .Field("min_reference_audio_duration", &R::MinReferenceAudioDuration, kOmitEmpty)
          .Field("max_reference_audio_file_duration", &R::MaxReferenceAudioFileDuration, kOmitEmpty)
          .Field("max_reference_audio_duration", &R::MaxReferenceAudioDuration, kOmitEmpty)
          .Field("min_reference_image_width", &R::MinReferenceImageWidth, kOmitEmpty)
          .Field("max_reference_image_width", &R::MaxReferenceImageWidth, kOmitEmpty)
          .Field("min_reference_image_height", &R::MinReferenceImageHeight, kOmitEmpty)
          .Field("max_reference_image_height", &R::MaxReferenceImageHeight, kOmitEmpty)
          .Field("min_reference_image_aspect_ratio", &R::MinReferenceImageAspectRatio, kOmitEmpty)
          .Field("max_reference_image_aspect_ratio", &R::MaxReferenceImageAspectRatio, kOmitEmpty)
          .Field("min_reference_image_pixels", &R::MinReferenceImagePixels, kOmitEmpty)
          .Field("max_reference_image_pixels", &R::MaxReferenceImagePixels, kOmitEmpty)
          .Field("max_reference_media_size_bytes", &R::MaxReferenceMediaSizeBytes, kOmitEmpty)
          .Field("max_prompt_characters", &R::MaxPromptCharacters, kOmitEmpty)
          .Field("supported_reference_formats", &R::SupportedReferenceFormats, kOmitEmpty)
          .Field("supported_video_reference_formats", &R::SupportedVideoReferenceFormats,
                 kOmitEmpty)
          .Field("supported_audio_reference_formats", &R::SupportedAudioReferenceFormats,
                 kOmitEmpty));
  return r;
}

}  // namespace zelnor::videomodels
