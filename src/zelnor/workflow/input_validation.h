// Input validation errors of the workflow engine, the identifiers that may appear in their
// user-facing messages, and the media types a node interface accepts in its resource inputs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"

namespace zelnor::workflow {

// A graph or node input that is wrong. Two messages: Error() is the detailed internal text of the
// cause (logs, wrapping); PublicMessage() is safe to show to users. As an Error (AsError) it has
// the cause's text, wraps the cause and carries this record: err.As<InputValidationError>().
class InputValidationError {
 public:
  // A nil cause is replaced by an error whose text is `expected`, so the cause is always set.
  InputValidationError(std::string nodeID, std::string sourceNodeID, std::string field,
                       std::string expected, zelnor::Error cause);

  std::string NodeID;        // node whose input is wrong; empty for the whole graph
  std::string SourceNodeID;  // upstream node involved, if any
  std::string Field;         // path of the offending field, e.g. "resources.media_type"
  std::string Expected;      // a fixed, user-safe sentence of what is expected

  // The text of the cause.
  const std::string& Error() const { return cause_.Text(); }
  const zelnor::Error& Unwrap() const { return cause_; }
  // "Input" or "Node %q", then " from node %q" and " field <field>" when set (identifiers through
  // SafeValidationIdentifier), ": " and Expected cut to at most 800 bytes at a whole UTF-8 sequence
  // with "…" appended when it was longer.
  std::string PublicMessage() const;
  zelnor::Error AsError() const;

 private:
  zelnor::Error cause_;
};

// value when it is 1 to 96 bytes of ASCII letters, digits, "_", ".", "-", "[" and "]"; otherwise
// "[redacted]".
std::string SafeValidationIdentifier(std::string_view value);

// The media types a node interface accepts in its resource inputs (empty: no restriction known).
// Only the first model counts: a speech dubbing with Seed Audio 1.5 takes image, video or audio.
// Comparisons are exact.
std::vector<std::string> MediaResourceInputTypes(std::string_view nodeInterface,
                                                 std::string_view genType,
                                                 std::span<const std::string> models = {});

// Checks the media type of a resource input (trimmed) against MediaResourceInputTypes (image, video
// and audio when that is empty). A missing type or "any", and a type outside the list, fail with an
// InputValidationError on "resources.media_type" whose cause wraps ErrNodeInvalidPayload.
Status ValidateMediaResourceType(std::string_view nodeInterface, std::string_view genType,
                                 std::string_view mediaType,
                                 std::span<const std::string> models = {});

}  // namespace zelnor::workflow
