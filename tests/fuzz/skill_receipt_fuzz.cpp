// The skill receipt reader.
//
// Property: a valid receipt that is read is written in its file form, read again and written again
// to the same bytes.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/capabilitycli/skill.h"
#include "zelnor/capabilitycli/skill_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace skill = zelnor::capabilitycli::cliskills;
  zelnor::Result<skill::receipt> r = skill::decodeReceipt(zelnor::fuzz::Bytes(data, size));
  if (!r) return 0;
  const bool valid = skill::validReceipt(*r);
  zelnor::Result<std::string> first = skill::encodeReceipt(*r);
  if (!first) return 0;
  zelnor::Result<skill::receipt> back = skill::decodeReceipt(*first);
  ZELNOR_FUZZ_CHECK(back.has_value());
  ZELNOR_FUZZ_CHECK(skill::validReceipt(*back) == valid);
  zelnor::Result<std::string> second = skill::encodeReceipt(*back);
  ZELNOR_FUZZ_CHECK(second.has_value() && *second == *first);
  return 0;
}
