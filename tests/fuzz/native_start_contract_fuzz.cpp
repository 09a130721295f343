// The start contract of a native-protocol run, read from continuation contexts (the accepted one
// comes from the runtime through the host).
//
// The selector's low bit reads the rest as one context given twice; otherwise the rest is cut at
// its first NUL byte into a frozen and an accepted context.
//
// Properties: a start field that is found is canonical JSON as written in the context; the same
// context twice never conflicts with itself and gives the field's contract; both orders of two
// contexts agree on whether a contract comes back; a contract written and read back strictly is
// the same contract.
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/start_contract.h"

namespace np = zelnor::nativeprotocol;

namespace {

void checkContract(const zelnor::Result<std::optional<np::NativeProtocolStartContract>>& got) {
  if (!got || !got->has_value()) return;
  zelnor::Result<std::string> text = zelnor::json::Marshal(**got);
  ZELNOR_FUZZ_CHECK(text.has_value());
  np::NativeProtocolStartContract back;
  ZELNOR_FUZZ_CHECK(zelnor::json::Unmarshal(*text, &back, zelnor::json::kStrictExact).ok());
  ZELNOR_FUZZ_CHECK(back == **got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zelnor::fuzz::Split in = zelnor::fuzz::SplitSelector(data, size);
  if (in.selector & 1) {
    const std::string_view context = in.rest;
    zelnor::Result<std::optional<std::string>> field = np::NativeProtocolStartField(context);
    if (field && field->has_value()) {
      ZELNOR_FUZZ_CHECK(np::CanonicalJSON(**field).has_value());
    }
    auto contract = np::NativeProtocolAcceptedStartContract(context, context);
    if (!field) {
      ZELNOR_FUZZ_CHECK(!contract.has_value());
    } else if (!field->has_value()) {
      ZELNOR_FUZZ_CHECK(contract.has_value() && !contract->has_value());
    } else if (!contract) {
      ZELNOR_FUZZ_CHECK(contract.error().Is(np::ErrInvalid));
      ZELNOR_FUZZ_CHECK(!contract.error().Is(np::ErrConflict));
    } else {
      ZELNOR_FUZZ_CHECK(contract->has_value());
    }
    checkContract(contract);
    return 0;
  }
  const size_t cut = in.rest.find('\0');
  const std::string_view frozen = in.rest.substr(0, cut);
  const std::string_view accepted =
      cut == std::string_view::npos ? std::string_view() : in.rest.substr(cut + 1);
  auto forward = np::NativeProtocolAcceptedStartContract(frozen, accepted);
  auto backward = np::NativeProtocolAcceptedStartContract(accepted, frozen);
  if (forward && backward) {
    ZELNOR_FUZZ_CHECK(forward->has_value() == backward->has_value());
  }
  checkContract(forward);
  checkContract(backward);
  return 0;
}
