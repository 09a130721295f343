// The normalised media-billing usage of one generation quote: what the reference inputs measure,
// what is billed, which caps were applied and which limits the inputs break.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::common::mediabilling {

struct Bound {
  std::string State;
  double Maximum = 0;
  double Minimum = 0;
  double Tolerance = 0;
  friend bool operator==(const Bound&, const Bound&) = default;
  static const json::Record<Bound>& JsonRecord();
};

struct Limits {
  std::string Model;
  std::string Mode;
  std::string AbilityKey;
  std::optional<std::map<std::string, Bound>> Bounds;  // null when absent
  Bound VideoFile;
  Bound AudioFile;
  Bound Mixed;
  friend bool operator==(const Limits&, const Limits&) = default;
  static const json::Record<Limits>& JsonRecord();
};

struct Media {
  std::string Identity;
  std::string Version;
  std::string Fingerprint;
  std::string Kind;
  double Duration = 0;  // seconds
  friend bool operator==(const Media&, const Media&) = default;
  static const json::Record<Media>& JsonRecord();
};

struct Usage {
  std::map<std::string, std::string> PreparedReferences;
  int64_t ReferenceImageCount = 0;
  int64_t ReferenceVideoCount = 0;
  int64_t ReferenceAudioCount = 0;
  double InputVideoSeconds = 0;
  double ReferenceAudioSeconds = 0;
  double EditSourceSeconds = 0;
  std::vector<mediabilling::Media> Media;
  friend bool operator==(const Usage&, const Usage&) = default;
  static const json::Record<Usage>& JsonRecord();
};

struct Cap {
  std::string Field;
  double Raw = 0;
  double Billable = 0;
  double Limit = 0;
  friend bool operator==(const Cap&, const Cap&) = default;
  static const json::Record<Cap>& JsonRecord();
};

struct Violation {
  std::string Code;
  std::string Field;
  double Actual = 0;
  double Limit = 0;
  std::string Message;
  friend bool operator==(const Violation&, const Violation&) = default;
  static const json::Record<Violation>& JsonRecord();
};

struct Normalized {
  std::string NormalizerVersion;
  std::string CapabilityHash;
  std::string ResourceFingerprint;
  mediabilling::Limits Limits;
  Usage RawUsage;
  Usage BillableUsage;
  std::optional<std::vector<Cap>> CapsApplied;            // null when absent
  std::optional<std::vector<Violation>> InputViolations;  // null when absent
  std::string QuoteStatus;
  bool Executable = false;

  // Nil when the quote is executable; otherwise "reference input is incomplete" without violations,
  // else the first violation's code, ": " and its message.
  Status Validate() const;

  friend bool operator==(const Normalized&, const Normalized&) = default;
  static const json::Record<Normalized>& JsonRecord();
};

}  // namespace zelnor::common::mediabilling
