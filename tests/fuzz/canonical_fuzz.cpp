// Canonical JSON.
//
// Properties: the streaming pass and the value-tree pass give the same bytes or both refuse;
// canonical JSON is canonical (a second pass leaves it as it is), it is semantically equal to the
// input, and writing its parsed value canonically gives the same bytes.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zelnor::fuzz::Bytes(data, size);
  std::string streamed;
  const bool streamed_ok = zelnor::json::CanonicalizeStream(text, streamed);
  zelnor::Result<std::string> tree = zelnor::json::CanonicalizeTree(text);
  ZELNOR_FUZZ_CHECK(streamed_ok == tree.has_value());
  if (streamed_ok && tree.has_value()) ZELNOR_FUZZ_CHECK(streamed == *tree);
  zelnor::Result<std::string> canonical = zelnor::json::Canonicalize(text);
  ZELNOR_FUZZ_CHECK(canonical.has_value() == tree.has_value());
  (void)zelnor::json::SemanticEqual(text, text);
  if (!canonical) return 0;
  zelnor::Result<std::string> again = zelnor::json::Canonicalize(*canonical);
  ZELNOR_FUZZ_CHECK(again.has_value() && *again == *canonical);
  ZELNOR_FUZZ_CHECK(zelnor::json::SemanticEqual(text, *canonical));
  zelnor::Result<zelnor::json::Value> v = zelnor::json::Parse(*canonical);
  ZELNOR_FUZZ_CHECK(v.has_value());
  ZELNOR_FUZZ_CHECK(zelnor::json::CanonicalWrite(*v) == *canonical);
  return 0;
}
