/*
 * Finds the start contract inside a continuation context and decodes it. The two field readers
 * return the raw text of the member and differ in strictness: one also demands canonical JSON of
 * the whole context, the other only decodes it. NativeProtocolAcceptedStartContract uses the
 * strict reader on both contexts, compares the two raw values and decodes the frozen one only
 * after they agree.
 */
#include "zelnor/nativeprotocol/start_contract.h"

#include "zelnor/base/json/reader.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {

const json::Record<NativeProtocolStartContract>& NativeProtocolStartContract::JsonRecord() {
  using C = NativeProtocolStartContract;
  static const auto& r = *new auto(json::Record<C>("NativeProtocolStartContract")
                                       .Field("protocol", &C::Protocol)
                                       .Field("backend_lane", &C::BackendLane)
                                       .Field("ap_base_url", &C::APBaseURL)
                                       .Field("ap_tenant_id", &C::APTenantID)
                                       .Field("ap_preset_id", &C::APPresetID)
                                       .Field("allowed_tools", &C::AllowedTools));
  return r;
}

Result<std::optional<std::string>> NativeProtocolStartField(std::string_view context) {
  // Only a context of zero bytes counts as absent. One made of blanks goes on to the parser and is
  // refused.
  if (context.empty()) return std::optional<std::string>();
  // The object's own reading: member values stay raw and a repeated key keeps its last value.
  json::ReadOptions read;
  read.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> parsed = json::Parse(context, read);
  if (!parsed) return Fail(Errorf("%w: continuation context: %v", ErrInvalid, parsed.error()));
  if (parsed->IsNull()) return std::optional<std::string>();
  if (!parsed->IsObject()) {
    return Fail(Errorf("%w: continuation context is a JSON %s, not an object", ErrInvalid,
                       json::KindName(parsed->kind())));
  }
  const json::Value* field = parsed->Find(kNativeProtocolStartKey);
  if (field == nullptr) return std::optional<std::string>();
  // Used only as a check, the canonical text is dropped. It runs after the lookup, so
  // {"a":1,"a":2} passes as absent, while the same repeat beside the start key is ErrInvalid.
  if (Result<std::string> canonical = CanonicalJSON(context); !canonical) {
    return Fail(canonical.error());
  }
  // Takes the bytes from the context itself, so spacing and number forms such as 1e2 survive. They
  // are copied into a string that does not depend on the caller's buffer.
  Result<std::string_view> raw = json::SourceBytes(context, *field);
  if (!raw) return Fail(Errorf("%w: continuation context: %v", ErrInvalid, raw.error()));
  return std::optional<std::string>(std::string(*raw));
}

Result<std::optional<std::string>> NativeProtocolStartEnvelope(
    std::string_view continuationContext) {
  json::ReadOptions read;
  read.duplicates = json::Duplicates::kLastWins;
  // There is no shortcut for empty input here, so empty bytes fail to parse and give ErrInvalid,
  // unlike in NativeProtocolStartField.
  Result<json::Value> parsed = json::Parse(continuationContext, read);
  if (!parsed) return Fail(Errorf("%w: continuation context: %v", ErrInvalid, parsed.error()));
  if (parsed->IsNull()) return std::optional<std::string>();
  if (!parsed->IsObject()) {
    return Fail(Errorf("%w: continuation context is a JSON %s, not an object", ErrInvalid,
                       json::KindName(parsed->kind())));
  }
  const json::Value* field = parsed->Find(kNativeProtocolStartKey);
  if (field == nullptr) return std::optional<std::string>();
  Result<std::string_view> raw = json::SourceBytes(continuationContext, *field);
  if (!raw) return Fail(Errorf("%w: continuation context: %v", ErrInvalid, raw.error()));
  return std::optional<std::string>(std::string(*raw));
}

Result<std::optional<NativeProtocolStartContract>> NativeProtocolAcceptedStartContract(
    std::string_view frozen, std::string_view accepted) {
  // Both contexts are read before any comparison, so a malformed one gives ErrInvalid and not
  // ErrConflict. If both are malformed, the frozen one's error is returned.
  Result<std::optional<std::string>> frozenField = NativeProtocolStartField(frozen);
  if (!frozenField) return Fail(frozenField.error());
  Result<std::optional<std::string>> acceptedField = NativeProtocolStartField(accepted);
  if (!acceptedField) return Fail(acceptedField.error());
  if (!*frozenField && !*acceptedField) return std::optional<NativeProtocolStartContract>();
  if (!*frozenField || !*acceptedField) {
    return Fail(Errorf("%w: start contract present in only one continuation context", ErrConflict));
  }
  // Must follow the presence checks above, which make both double dereferences valid. Once the
  // values agree, decoding the frozen one is enough.
  if (Status same = CompareNativeProtocolJSON(**frozenField, **acceptedField); !same) {
    return Fail(same.error());
  }
  Result<json::Value> value = json::Parse(**frozenField);
  if (!value) return Fail(Errorf("%w: start contract: %v", ErrInvalid, value.error()));
  // A null member counts as present for the field reader, so it reaches this point and has to be
  // refused here.
  if (value->IsNull()) return Fail(Errorf("%w: start contract is null", ErrInvalid));
  NativeProtocolStartContract contract;
  // Strict decoding refuses unknown keys and keys in other letter case, but a missing key leaves
  // its field empty.
  if (Status st = json::FromValue(*value, &contract, json::kStrictExact); !st) {
    return Fail(Errorf("%w: start contract: %v", ErrInvalid, st.error()));
  }
  return std::optional<NativeProtocolStartContract>(std::move(contract));
}

}  // namespace zelnor::nativeprotocol
