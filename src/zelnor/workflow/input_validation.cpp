/*
 * Builds the validation error record and its two texts: the constructor makes sure there is a
 * cause, AsError takes over the cause's text, and PublicMessage filters ids and field through
 * SafeValidationIdentifier, while Expected is shown as given apart from the length cut.
 */
#include "zelnor/workflow/input_validation.h"

#include <utility>

#include "zelnor/base/strings.h"

namespace zelnor::workflow {
namespace {

constexpr size_t kPublicExpectedLimit = 800;
constexpr size_t kSafeIdentifierLimit = 96;

bool validationSafeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '[' || c == ']';
}

}  // namespace

// Members are initialised in declaration order and cause_ is declared after Expected, so the
// fallback reads the finished member; the parameter has been moved from by then.
InputValidationError::InputValidationError(std::string nodeID, std::string sourceNodeID,
                                           std::string field, std::string expected,
                                           zelnor::Error cause)
    : NodeID(std::move(nodeID)),
      SourceNodeID(std::move(sourceNodeID)),
      Field(std::move(field)),
      Expected(std::move(expected)),
      cause_(cause ? std::move(cause) : zelnor::Error::New(Expected)) {}

std::string InputValidationError::PublicMessage() const {
  std::string out =
      NodeID.empty() ? std::string("Input") : Sprintf("Node %q", SafeValidationIdentifier(NodeID));
  if (!SourceNodeID.empty())
    out += Sprintf(" from node %q", SafeValidationIdentifier(SourceNodeID));
  if (!Field.empty()) {
    out += " field ";
    out += SafeValidationIdentifier(Field);
  }
  out += ": ";
  // A cut inside a UTF-8 sequence would put invalid UTF-8 in front of users: cut before it.
  std::string_view expected = CutUTF8(Expected, kPublicExpectedLimit);
  out += expected;
  // An Expected of exactly 800 bytes is not cut and gets no ellipsis.
  if (expected.size() < Expected.size()) out += "\u2026";
  return out;
}

zelnor::Error InputValidationError::AsError() const {
  return zelnor::Error::Typed(cause_.Text(), *this, {cause_});
}

std::string SafeValidationIdentifier(std::string_view value) {
  // The limit counts bytes, and a single unfit byte hides the whole value: "n 1" becomes
  // "[redacted]".
  if (value.empty() || value.size() > kSafeIdentifierLimit) return "[redacted]";
  for (char c : value) {
    if (!validationSafeByte(c)) return "[redacted]";
  }
  return std::string(value);
}

}  // namespace zelnor::workflow
