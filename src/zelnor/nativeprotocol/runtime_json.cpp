#include "zelnor/nativeprotocol/runtime_json.h"

#include <cstdint>
#include <cstring>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json_internal.h"

namespace zelnor::nativeprotocol {

bool ValidWireID(std::string_view id) {
  return id.size() <= kMaxWireIDBytes && ValidProtocolID(id);
}

bool ValidWireIDs(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!ValidWireID(id)) return false;
  }
  return true;
}

namespace {

// The index of the first '"' or '\\' of raw at or after i, else raw.size(): eight bytes a step
// over the long plain runs of large string values.
size_t nextQuoteOrEscape(std::string_view raw, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  constexpr uint64_t kQuotes = kOnes * '"';
  constexpr uint64_t kEscapes = kOnes * '\\';
  for (; i + 8 <= raw.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, raw.data() + i, sizeof word);
    const uint64_t q = word ^ kQuotes;
    const uint64_t e = word ^ kEscapes;
    if ((((q - kOnes) & ~q) | ((e - kOnes) & ~e)) & kHighs) break;  // one of the eight is either
  }
  while (i < raw.size() && raw[i] != '"' && raw[i] != '\\') ++i;
  return i;
}

}  // namespace

Status checkRuntimeJSONBounds(std::string_view what, std::string_view raw) {
  if (raw.size() > kMaxRuntimeJSONBytes) {
    return Errorf("%w: %s: JSON exceeds %d bytes", ErrInvalid, what, kMaxRuntimeJSONBytes);
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (in_string) {
      i = nextQuoteOrEscape(raw, i);
      if (i == raw.size()) break;
      if (raw[i] == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else {
        in_string = false;
      }
      continue;
    }
    const char c = raw[i];
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxRuntimeJSONDepth) {
          return Errorf("%w: %s: JSON nests deeper than %d levels", ErrInvalid, what,
                        kMaxRuntimeJSONDepth);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;  // unbalanced closers are the parser's to report
        break;
      default:
        break;
    }
  }
  return Ok();
}

Result<std::string> canonicalRuntimeJSON(std::string_view what, std::string_view raw) {
  if (Status bounds = checkRuntimeJSONBounds(what, raw); !bounds) return Fail(bounds.error());
  return CanonicalJSON(raw);
}

}  // namespace zelnor::nativeprotocol
