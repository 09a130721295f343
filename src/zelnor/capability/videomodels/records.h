// The records of the model catalogue: execution profiles and their policies, voice entries, access
// rules, plan-off weights, video display records, catalogue entries and the published snapshot.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::videomodels {

// The kind of a model: "video", "image", "music", "text", "speech_audio".
using ModelGenType = std::string;
// Where a snapshot came from ("static" for the built-in one).
using SnapshotSource = std::string;

inline constexpr std::string_view kSnapshotSourceStatic = "static";

struct ExecutionRequestProfile {
  std::string ModelID;
  std::string DefaultResolution;
  int MaxOutputTokens = 0;
  std::string ThinkingLevel;
  std::string GatewayProtocol;
  double Stability = 0;
  double SimilarityBoost = 0;
  double Style = 0;
  bool UseSpeakerBoost = false;
  bool SubtitleEnable = false;
  static const json::Record<ExecutionRequestProfile>& JsonRecord();
};

// "clamp_range" uses MinSeconds/MaxSeconds, "ceiling_allowed" uses AllowedSeconds.
struct DurationPolicy {
  std::string Mode;
  int MinSeconds = 0;
  int MaxSeconds = 0;
  std::vector<int> AllowedSeconds;
  static const json::Record<DurationPolicy>& JsonRecord();
};

struct ResolutionPolicy {
  std::string Default;
  std::vector<std::string> Allowed;
  static const json::Record<ResolutionPolicy>& JsonRecord();
};

struct AspectRatioPolicy {
  std::string Default;
  std::vector<std::string> Allowed;
  bool MatchClosest = false;
  static const json::Record<AspectRatioPolicy>& JsonRecord();
};

// Model names here are display names.
struct FallbackPolicy {
  std::string OnErrorModel;
  std::string OnErrorAbilityKey;
  std::string OnDisabledModel;
  static const json::Record<FallbackPolicy>& JsonRecord();
};

struct TTSVoiceCatalogEntry {
  std::string VoiceID;
  std::string DisplayName;
  std::string Name;
  std::string Description;
  std::string Language;
  std::string LanguageHint;
  static const json::Record<TTSVoiceCatalogEntry>& JsonRecord();
};

// How one model is run.
struct ExecutionProfile {
  std::string CanonicalKey;
  ModelGenType GenType;
  std::string ExecutionRoute;
  std::string ProviderBinding;
  std::string AbilityKey;
  videomodels::ExecutionRequestProfile RequestProfile;
  videomodels::DurationPolicy DurationPolicy;
  videomodels::ResolutionPolicy ResolutionPolicy;
  videomodels::AspectRatioPolicy AspectRatioPolicy;
  videomodels::FallbackPolicy FallbackPolicy;
  std::vector<TTSVoiceCatalogEntry> VoiceCatalog;
  static const json::Record<ExecutionProfile>& JsonRecord();
};

// The minimum plan level for the models whose names match ModelPattern (an empty pattern names the
// whole operation kind).
struct ModelAccessRule {
  std::string GenType;
  std::string ModelPattern;
  int MinPlanLevel = 0;
  std::string DisplayName;
  static const json::Record<ModelAccessRule>& JsonRecord();
};

struct PlanOffVideoModelWeight {
  std::string Model;
  int Weight = 0;
  static const json::Record<PlanOffVideoModelWeight>& JsonRecord();
};

// The display record of a video model.
struct VideoModelMeta {
  std::string DisplayName;
  std::string AbilityKey;
  std::string Provider;
  std::string UserGroup;
  std::vector<std::string> SupportTypes;
  std::vector<int> Durations;
  std::vector<std::string> Resolutions;
  std::vector<std::string> AspectRatios;
  bool SupportsSound = false;
  bool SupportsMultiShot = false;
  static const json::Record<VideoModelMeta>& JsonRecord();
};

struct ActiveVideoPricingRate {
  std::string Resolution;
  std::optional<bool> HasVideoInput;
  int64_t CreditCentPerSecond = 0;
};

struct ActiveVideoPricingWindow {
  Time StartAt;
  Time EndAt;
  std::vector<ActiveVideoPricingRate> Rates;
};

// One flag per optional field of a catalogue entry: the entry gives that field explicitly, so an
// explicit zero, false or empty list stays apart from an absent one.
struct PresentFieldFlags {
#define ZELNOR_PRESENT_FIELD(name) bool name = false;
#include "zelnor/capability/videomodels/present_fields.def"
#undef ZELNOR_PRESENT_FIELD
  friend bool operator==(const PresentFieldFlags&, const PresentFieldFlags&) = default;
};

// One model of any kind.
struct ModelCatalogEntry {
  bool UseCDNReferenceURLs = false;  // not serialised
  std::string CanonicalKey;
  ModelGenType GenType;
  std::string DisplayName;
  std::string AbilityKey;
  std::string Provider;
  std::vector<std::string> Aliases;
  int Order = 0;
  bool Visible = false;
  bool InternalOnly = false;
  bool Enhance = false;
  std::vector<std::string> SupportTypes;
  std::vector<int> Durations;
  std::vector<std::string> Resolutions;
  std::vector<std::string> AspectRatios;
  bool SupportsSound = false;
  bool SupportsMultiShot = false;
  int MaxReferenceInputs = 0;
  std::map<std::string, json::Value> DefaultOptions;
  std::vector<std::string> SupportedQuality;
  std::vector<std::string> SupportedComplexity;
  bool EnableTailImage = false;
  bool SupportTextToGen = false;
  bool SupportInputToOutput = false;
  bool EnableInAgent = false;
  bool EnableInMainAgent = false;
  std::string UserGroup;
  std::vector<std::string> SupportedFormats;
  std::vector<double> SpeedRange;
  videomodels::ExecutionProfile ExecutionProfile;
  std::vector<ActiveVideoPricingWindow> ActivePricing;  // not serialised
  int MaxReferenceImages = 0;
  int MaxReferenceVideos = 0;
  int MaxReferenceAudios = 0;
  int MaxMixedReferenceInputs = 0;
  double MinReferenceVideoDuration = 0;
  int MaxReferenceVideoDuration = 0;
  double MinReferenceVideoFPS = 0;
  double MaxReferenceVideoFPS = 0;
  double MinReferenceAudioDuration = 0;
  int MaxReferenceAudioFileDuration = 0;
  int MaxReferenceAudioDuration = 0;
  int MinReferenceImageWidth = 0;
  int MaxReferenceImageWidth = 0;
  int MinReferenceImageHeight = 0;
  int MaxReferenceImageHeight = 0;
  double MinReferenceImageAspectRatio = 0;
  double MaxReferenceImageAspectRatio = 0;
  int64_t MinReferenceImagePixels = 0;
  int64_t MaxReferenceImagePixels = 0;
  int64_t MaxReferenceMediaSizeBytes = 0;
  int MaxPromptCharacters = 0;
  std::vector<std::string> SupportedReferenceFormats;
  std::vector<std::string> SupportedVideoReferenceFormats;
  std::vector<std::string> SupportedAudioReferenceFormats;
  PresentFieldFlags PresentFields;  // not serialised
  static const json::Record<ModelCatalogEntry>& JsonRecord();
};

// The published catalogue. Keys of CatalogByDisplay: kind, a zero byte, canonical key. Keys of
// ExecutionByDisplay: "exec", a zero byte, kind, a zero byte, canonical key. VideoCatalogByDisplay
// is keyed by the exact display name.
struct ResolvedSnapshot {
  SnapshotSource Source;
  std::vector<ModelAccessRule> AccessRules;
  std::vector<ModelCatalogEntry> Catalog;
  std::map<ModelGenType, std::vector<ModelCatalogEntry>> CatalogByGenType;
  std::map<std::string, ModelCatalogEntry> CatalogByDisplay;
  std::vector<ModelCatalogEntry> ExplicitCatalog;
  std::map<ModelGenType, std::vector<ModelCatalogEntry>> ExplicitCatalogByGenType;
  std::vector<ExecutionProfile> ExecutionProfiles;
  std::map<std::string, ExecutionProfile> ExecutionByDisplay;
  std::vector<VideoModelMeta> VideoCatalog;
  std::map<std::string, VideoModelMeta> VideoCatalogByDisplay;
  std::vector<PlanOffVideoModelWeight> PlanOffVideoModelWeights;
  std::vector<PlanOffVideoModelWeight> PaidPlanOffVideoModelWeights;
};

// The last good copy of a snapshot's thirteen parts.
struct lastGoodSections {
  SnapshotSource Source;
  std::vector<ModelCatalogEntry> Catalog;
  std::map<ModelGenType, std::vector<ModelCatalogEntry>> CatalogByGenType;
  std::map<std::string, ModelCatalogEntry> CatalogByDisplay;
  std::vector<ModelCatalogEntry> ExplicitCatalog;
  std::map<ModelGenType, std::vector<ModelCatalogEntry>> ExplicitCatalogByGenType;
  std::vector<ExecutionProfile> ExecutionProfiles;
  std::map<std::string, ExecutionProfile> ExecutionByDisplay;
  std::vector<VideoModelMeta> VideoCatalog;
  std::map<std::string, VideoModelMeta> VideoCatalogByDisplay;
  std::vector<ModelAccessRule> AccessRules;
  std::vector<PlanOffVideoModelWeight> PlanOffVideoModelWeights;
  std::vector<PlanOffVideoModelWeight> PaidPlanOffVideoModelWeights;
};

}  // namespace zelnor::videomodels
