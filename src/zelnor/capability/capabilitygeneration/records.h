// Wire records of the generation tools: the three start requests (image, video, audio), the quote
// and model-list requests, the generation view that every generation tool returns, and the errors
// of the generation contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::capabilitygeneration {

// A reference to one resource version used as input.
struct ResourceRef {
  std::string ResourceID;
  std::string VersionID;

  static const json::Record<ResourceRef>& JsonRecord();
  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

// The keys every start request shares, embedded in place.
struct CommonRequest {
  std::string ClientRequestID;  // the caller's idempotency key
  std::string ProjectID;
  std::string ApprovalMode;
  std::string Model;
  std::string CatalogVersion;
  std::string Prompt;
  std::string OutputName;

  static const json::Record<CommonRequest>& JsonRecord();
  friend bool operator==(const CommonRequest&, const CommonRequest&) = default;
};

// count and prompts come before the embedded common keys.
struct ImageRequest {
  std::optional<int64_t> Count;
  std::vector<std::string> Prompts;
  CommonRequest Common;  // embedded
  std::vector<ResourceRef> ReferenceImages;
  std::string AspectRatio;
  std::string Resolution;

  static const json::Record<ImageRequest>& JsonRecord();
  friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};

struct VideoRequest {
  CommonRequest Common;  // embedded
  std::string Mode;
  double DurationSeconds = 0;
  std::string AspectRatio;
  std::string Resolution;
  std::optional<ResourceRef> FirstFrame;
  std::optional<ResourceRef> LastFrame;
  std::vector<ResourceRef> ReferenceImages;
  std::vector<ResourceRef> ReferenceVideos;
  std::vector<ResourceRef> ReferenceAudios;
  std::optional<ResourceRef> SourceVideo;
  std::optional<bool> GenerateAudio;

  static const json::Record<VideoRequest>& JsonRecord();
  friend bool operator==(const VideoRequest&, const VideoRequest&) = default;
};

struct AudioRequest {
  CommonRequest Common;  // embedded
  std::string Mode;
  std::vector<ResourceRef> ReferenceImages;
  std::vector<ResourceRef> ReferenceVideos;
  std::vector<ResourceRef> ReferenceAudios;
  std::string TargetLanguage;
  std::string VoiceID;
  int64_t SampleRate = 0;
  std::string Format;
  std::optional<int64_t> SpeechRate;
  std::optional<int64_t> LoudnessRate;
  std::optional<int64_t> PitchRate;
  std::string CompositionMode;
  bool Instrumental = false;
  std::string Lyrics;
  std::string Title;
  int64_t DurationSeconds = 0;

  static const json::Record<AudioRequest>& JsonRecord();
  friend bool operator==(const AudioRequest&, const AudioRequest&) = default;
};

struct QuoteRequest {
  std::optional<int64_t> Count;
  std::string MediaType;
  std::string ProjectID;
  std::string Model;
  std::string CatalogVersion;
  std::string Prompt;
  std::string Mode;
  std::string AspectRatio;
  std::string Resolution;
  double DurationSeconds = 0;
  std::vector<ResourceRef> ReferenceImages;
  std::vector<ResourceRef> ReferenceVideos;
  std::vector<ResourceRef> ReferenceAudios;
  std::string TargetLanguage;
  std::optional<ResourceRef> FirstFrame;
  std::optional<ResourceRef> LastFrame;
  std::optional<ResourceRef> SourceVideo;
  std::optional<bool> GenerateAudio;
  std::string VoiceID;
  int64_t SampleRate = 0;
  std::string Format;
  std::optional<int64_t> SpeechRate;
  std::optional<int64_t> LoudnessRate;
  std::optional<int64_t> PitchRate;
  std::string CompositionMode;
  bool Instrumental = false;
  std::string Lyrics;
  std::string Title;

  static const json::Record<QuoteRequest>& JsonRecord();
  friend bool operator==(const QuoteRequest&, const QuoteRequest&) = default;
};

struct Quote {
  std::string WorkspaceID;
  std::string ProjectID;
  std::string MediaType;
  std::string Status;
  std::string Unit;
  bool IsEstimate = false;
  std::string QuotedAt;
  json::RawJSON Resolved;
  std::optional<double> EstimatedCredits;
  std::string Reason;
  std::string PricingBasis;
  double BillingDurationSeconds = 0;

  static const json::Record<Quote>& JsonRecord();
  friend bool operator==(const Quote&, const Quote&) = default;
};

// The arguments of the model list; its answer is raw JSON.
struct ModelsRequest {
  std::string ProjectID;
  std::string NodeType;
  std::string Key;
  std::string AgentType;
  std::string Search;
  bool IncludeCapabilities = false;
  std::string MediaType;
  std::string Mode;
  std::string Model;
  std::string VoiceQuery;
  std::string VoiceCursor;
  int64_t VoiceLimit = 0;

  static const json::Record<ModelsRequest>& JsonRecord();
  friend bool operator==(const ModelsRequest&, const ModelsRequest&) = default;
};

struct GetRequest {
  std::string GenerationID;

  static const json::Record<GetRequest>& JsonRecord();
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

struct RespondRequest {
  std::string GenerationID;
  std::string ApprovalRequestID;
  std::string Decision;

  static const json::Record<RespondRequest>& JsonRecord();
  friend bool operator==(const RespondRequest&, const RespondRequest&) = default;
};

struct Approval {
  std::string ApprovalRequestID;
  std::string NodeID;
  std::string NodeLabel;
  json::RawJSON Spec;
  std::optional<double> EstimatedCredits;

  static const json::Record<Approval>& JsonRecord();
  friend bool operator==(const Approval&, const Approval&) = default;
};

// One output of a generation: the resource keys in place, then the output's own keys.
struct Output {
  ResourceRef Ref;  // embedded
  std::string NodeID;
  std::string OutputName;
  std::string AspectRatio;
  std::string Name;
  std::string MediaType;
  std::string Status;
  std::string PreviewURL;
  std::string MimeType;
  std::optional<Time> ExpiresAt;
  std::optional<bool> CanDownload;

  static const json::Record<Output>& JsonRecord();
  friend bool operator==(const Output&, const Output&) = default;
};

// What every generation tool returns.
struct View {
  std::string GenerationID;
  std::string ProjectID;
  std::string CanvasID;
  std::string NodeID;
  std::string WorkflowRunID;
  std::string MediaType;
  std::string Prompt;
  std::string OutputName;
  std::string Status;
  std::string ExecutionStatus;
  std::string DeliveryStatus;
  std::string DownloadStatus;
  std::string CanvasStatus;
  std::string CanvasURL;
  json::RawJSON Resolved;
  std::optional<capabilitygeneration::Approval> Approval;
  std::vector<Output> Outputs;
  int64_t PollAfterSeconds = 0;
  std::string Reason;
  std::optional<Time> StartedAt;

  static const json::Record<View>& JsonRecord();
  friend bool operator==(const View&, const View&) = default;
};

// ---- errors

// "GENERATION_REQUEST_CONFLICT": the client request id is already bound to a different request.
extern const Error ErrConflict;
// "GENERATION_APPROVAL_STALE": the approval no longer applies.
extern const Error ErrActionStale;
extern const Error ErrCanceled;
extern const Error ErrTargetSuperseded;

// A refused generation input. Its text is "GENERATION_INVALID_INPUT" and it wraps the capability
// sentinel ErrInvalidArgument, so an invalid input is an invalid-argument error; the tool surface
// passes Field, Reason and Message on as field, reason and detail.
struct InvalidInputError {
  std::string Field;    // the argument
  std::string Reason;   // a machine reason
  std::string Message;  // a correction hint

  Error AsError() const;
  friend bool operator==(const InvalidInputError&, const InvalidInputError&) = default;
};

}  // namespace zelnor::capabilitygeneration
