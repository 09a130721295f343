/*
 * Parses stream cursors and picks the later of two. LaterNativeProtocolCursor compares the parsed
 * numbers but returns one of the given texts unchanged, so leading zeros survive.
 */
#include "zelnor/nativeprotocol/cursors.h"

#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {
namespace {

constexpr size_t kCursorMaxDigits = 20;

bool cursorPart(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > kCursorMaxDigits) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // With value 1844674407370955161 a digit 5 passes and gives UINT64_MAX, while for a digit 6
    // the limit drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;  // value * 10 + digit overflows
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

Result<NativeStreamID> ParseNativeStreamID(std::string_view raw) {
  size_t dash = raw.find('-');
  NativeStreamID id;
  // The test for a missing dash must come first, because the later operands compute with its
  // position.
  if (dash == std::string_view::npos || raw.find('-', dash + 1) != std::string_view::npos ||
      !cursorPart(raw.substr(0, dash), id.major) || !cursorPart(raw.substr(dash + 1), id.minor)) {
    return Fail(Errorf("%w: stream cursor %q", ErrInvalid, raw));
  }
  return id;
}

Result<std::string> LaterNativeProtocolCursor(std::string_view current, std::string_view incoming) {
  // The incoming cursor is parsed before the empty current one is accepted, so a bad cursor is
  // never stored as the first.
  auto next = ParseNativeStreamID(incoming);
  if (!next) return Fail(next.error());
  if (current.empty()) return std::string(incoming);
  auto kept = ParseNativeStreamID(current);
  if (!kept) return Fail(kept.error());
  if (*next > *kept) return std::string(incoming);
  return std::string(current);
}

}  // namespace zelnor::nativeprotocol
