// The start contract of a native-protocol run: the member "native_protocol_start" of the run's
// continuation context, frozen when the run is created and accepted with the runtime's start. It
// names the protocol, backend lane, runtime base URL, tenant, preset and allowed tools the task's
// binding is built from.
//
//   Result<std::optional<NativeProtocolStartContract>> contract =
//       NativeProtocolAcceptedStartContract(run.ContinuationContextJSON.text, accepted);
//   if (!contract) return Fail(contract.error());
//   if (!*contract) ...   // the run does not use the protocol
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/records.h"

namespace zelnor::nativeprotocol {

// The key of the start contract inside a continuation context.
inline constexpr std::string_view kNativeProtocolStartKey = "native_protocol_start";

// The contract itself is not checked field by field: its values are checked by the binding built
// from it (NativeProtocolBinding::valid).
struct NativeProtocolStartContract {
  std::string Protocol;
  std::string BackendLane;
  std::string APBaseURL;
  std::string APTenantID;
  std::string APPresetID;
  std::map<std::string, CallKind> AllowedTools;

  static const json::Record<NativeProtocolStartContract>& JsonRecord();
  friend bool operator==(const NativeProtocolStartContract&,
                         const NativeProtocolStartContract&) = default;
};

// The raw value of "native_protocol_start" in a continuation context, as written there; nullopt
// when the context is empty or has no such key. ErrInvalid when the context is not a JSON object
// (null counts as an object without keys; repeated keys: the last wins), and, when the key is
// there, when the whole context is not canonical JSON (repeated keys, trailing data, ...).
Result<std::optional<std::string>> NativeProtocolStartField(std::string_view context);

// The start envelope of a run: the raw value of "native_protocol_start" in a continuation context,
// byte for byte as written there (not re-encoded), or nullopt when the key is absent. Unlike
// NativeProtocolStartField the context is only decoded, never checked for canonical form: the
// literal null decodes to no object (absent, no error), a key whose value is null is present
// ("null"), and a repeated key keeps its last value. Any other decoding failure (empty bytes, not
// JSON, trailing data, JSON that is not an object) is ErrInvalid.
Result<std::optional<std::string>> NativeProtocolStartEnvelope(
    std::string_view continuationContext);

// The contract of a run from its frozen continuation context and the one the runtime accepted:
// nullopt when neither has the start field (the run does not use the protocol); ErrConflict when
// only one has it; CompareNativeProtocolJSON's error when the two differ; ErrInvalid when the
// frozen field does not decode strictly (a key other than the six, a value of another type) or
// is null. A run's own contract is read with the same context twice.
Result<std::optional<NativeProtocolStartContract>> NativeProtocolAcceptedStartContract(
    std::string_view frozen, std::string_view accepted);

}  // namespace zelnor::nativeprotocol
