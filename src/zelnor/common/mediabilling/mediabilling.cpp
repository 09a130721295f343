/*
 * Describes the media-billing structs to the JSON layer and turns a normalised quote into success
 * or an error. Each record pairs JSON keys with struct members, and the outer types reach the
 * inner ones through their members: Normalized holds Limits and Usage, which in turn hold Bound
 * and Media. The order of the Field calls is the order of the keys in the written text, so moving
 * or renaming one changes the output.
 */
#include "zelnor/common/mediabilling/mediabilling.h"

namespace zelnor::common::mediabilling {

const json::Record<Bound>& Bound::JsonRecord() {
  // The record is built on the first call, which the language makes thread-safe for a local
  // static, and is never destroyed, so the returned reference stays valid until the process ends.
  // A number marked kOmitEmpty is left out when it is 0: a bound with maximum 30 and minimum 0
  // writes "maximum" but no "minimum".
  static const auto& r = *new auto(json::Record<Bound>("Bound")
                                       .Field("state", &Bound::State)
                                       .Field("maximum", &Bound::Maximum, json::kOmitEmpty)
                                       .Field("minimum", &Bound::Minimum, json::kOmitEmpty)
                                       .Field("tolerance", &Bound::Tolerance, json::kOmitEmpty));
  return r;
}

const json::Record<Limits>& Limits::JsonRecord() {
  // "bounds" has no omit flag, so an absent map is written as null instead of vanishing.
  static const auto& r = *new auto(json::Record<Limits>("Limits")
                                       .Field("model", &Limits::Model)
                                       .Field("mode", &Limits::Mode, json::kOmitEmpty)
                                       .Field("ability_key", &Limits::AbilityKey, json::kOmitEmpty)
                                       .Field("bounds", &Limits::Bounds)
                                       .Field("video_file", &Limits::VideoFile)
                                       .Field("audio_file", &Limits::AudioFile)
                                       .Field("mixed", &Limits::Mixed));
  return r;
}

const json::Record<Media>& Media::JsonRecord() {
  static const auto& r = *new auto(json::Record<Media>("Media")
                                       .Field("identity", &Media::Identity, json::kOmitEmpty)
                                       .Field("version", &Media::Version, json::kOmitEmpty)
                                       .Field("fingerprint", &Media::Fingerprint, json::kOmitEmpty)
                                       .Field("kind", &Media::Kind)
                                       .Field("duration", &Media::Duration));
  return r;
}

const json::Record<Usage>& Usage::JsonRecord() {
  // The counts and seconds are written even when 0, while the two containers are dropped when
  // empty.
  static const auto& r =
      *new auto(json::Record<Usage>("Usage")
                    .Field("prepared_references", &Usage::PreparedReferences, json::kOmitEmpty)
                    .Field("reference_image_count", &Usage::ReferenceImageCount)
                    .Field("reference_video_count", &Usage::ReferenceVideoCount)
                    .Field("reference_audio_count", &Usage::ReferenceAudioCount)
                    .Field("input_video_seconds", &Usage::InputVideoSeconds)
                    .Field("reference_audio_seconds", &Usage::ReferenceAudioSeconds)
                    .Field("edit_source_seconds", &Usage::EditSourceSeconds)
                    .Field("media", &Usage::Media, json::kOmitEmpty));
  return r;
}

const json::Record<Cap>& Cap::JsonRecord() {
  static const auto& r = *new auto(json::Record<Cap>("Cap")
                                       .Field("field", &Cap::Field)
                                       .Field("raw", &Cap::Raw)
                                       .Field("billable", &Cap::Billable)
                                       .Field("limit", &Cap::Limit));
  return r;
}

const json::Record<Violation>& Violation::JsonRecord() {
  // An actual value of 0 is left out, so a reader of the JSON cannot tell a measured zero from a
  // value that was not given.
  static const auto& r = *new auto(json::Record<Violation>("Violation")
                                       .Field("code", &Violation::Code)
                                       .Field("field", &Violation::Field)
                                       .Field("actual", &Violation::Actual, json::kOmitEmpty)
                                       .Field("limit", &Violation::Limit, json::kOmitEmpty)
                                       .Field("message", &Violation::Message));
  return r;
}

const json::Record<Normalized>& Normalized::JsonRecord() {
  // The two optional lists keep three states apart in the text: absent is null, present but empty
  // is [], and otherwise the elements.
  static const auto& r =
      *new auto(json::Record<Normalized>("Normalized")
                    .Field("normalizer_version", &Normalized::NormalizerVersion)
                    .Field("capability_hash", &Normalized::CapabilityHash)
                    .Field("resource_fingerprint", &Normalized::ResourceFingerprint)
                    .Field("limits", &Normalized::Limits)
                    .Field("raw_usage", &Normalized::RawUsage)
                    .Field("billable_usage", &Normalized::BillableUsage)
                    .Field("caps_applied", &Normalized::CapsApplied)
                    .Field("input_violations", &Normalized::InputViolations)
                    .Field("quote_status", &Normalized::QuoteStatus)
                    .Field("executable", &Normalized::Executable));
  return r;
}

Status Normalized::Validate() const {
  // The flag decides alone: an executable quote passes even if violations are listed.
  if (Executable) return Ok();
  // Absent and empty lists give the same error, and this test must stay ahead of front(), which is
  // undefined on an empty vector.
  if (!InputViolations || InputViolations->empty()) {
    return Error::New("reference input is incomplete");
  }
  // The order of the list matters, because later violations do not reach the error text.
  const Violation& first = InputViolations->front();
  return Error::New(first.Code + ": " + first.Message);
}

}  // namespace zelnor::common::mediabilling
