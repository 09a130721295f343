#include "zelnor/nativeprotocol/runtime_json.h"

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {

bool validWireID(std::string_view id) { return id.size() <= kMaxWireIDBytes && validID(id); }

bool validWireIDs(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!validWireID(id)) return false;
  }
  return true;
}

Status checkRuntimeJSONBounds(std::string_view what, std::string_view raw) {
  if (raw.size() > kMaxRuntimeJSONBytes) {
    return Errorf("%w: %s: JSON exceeds %d bytes", ErrInvalid, what, kMaxRuntimeJSONBytes);
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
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
