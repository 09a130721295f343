// The compiled plan's encoder, fed arbitrary plans read from JSON.
//
// Properties: the encoding parses as JSON; it reads back into the plan records and encodes again
// to the same bytes when it is valid UTF-8 (an invalid byte is written \ufffd and comes back as
// U+FFFD, so from the second encoding on the bytes are stable); the checksum covers exactly those
// bytes.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/graph.h"

namespace {

bool fuzzPlanValidUTF8(std::string_view s) {
  zelnor::json::ReadOptions strict;
  strict.replace_invalid_utf8 = false;
  strict.duplicates = zelnor::json::Duplicates::kLastWins;
  return zelnor::json::Parse(s, strict).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelnor::workflow::CompiledPlan;
  CompiledPlan plan;
  if (!zelnor::json::Unmarshal(zelnor::fuzz::Bytes(data, size), &plan).ok()) return 0;
  zelnor::Result<std::string> first = zelnor::workflow::EncodeCompiledPlan(plan);
  if (!first) return 0;  // a kept member read from text is JSON, but a number may not be a double
  zelnor::json::ReadOptions any;  // kept members may repeat a key, as authored
  any.duplicates = zelnor::json::Duplicates::kLastWins;
  ZELNOR_FUZZ_CHECK(zelnor::json::Parse(*first, any).has_value());
  zelnor::Result<std::string> sum = zelnor::workflow::PlanChecksum(&plan);
  ZELNOR_FUZZ_CHECK(sum.has_value() && *sum == zelnor::Sha256Hex(*first));

  CompiledPlan back;
  ZELNOR_FUZZ_CHECK(zelnor::json::Unmarshal(*first, &back).ok());
  zelnor::Result<std::string> second = zelnor::workflow::EncodeCompiledPlan(back);
  ZELNOR_FUZZ_CHECK(second.has_value());
  if (fuzzPlanValidUTF8(*first)) ZELNOR_FUZZ_CHECK(*second == *first);
  CompiledPlan again;
  ZELNOR_FUZZ_CHECK(zelnor::json::Unmarshal(*second, &again).ok());
  zelnor::Result<std::string> third = zelnor::workflow::EncodeCompiledPlan(again);
  ZELNOR_FUZZ_CHECK(third.has_value() && *third == *second);
  return 0;
}
