// base/time: the RFC 3339 and duration parsers.
//
// Properties: what the strict parser reads the lenient one reads to the same time; a time the
// strict parser reads is formatted back to a text read to the same time; a duration that is read is
// formatted back to a text read to the same duration.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zelnor::fuzz::Bytes(data, size);
  zelnor::Result<zelnor::Time> lenient = zelnor::Time::ParseRFC3339(text);
  zelnor::Result<zelnor::Time> strict = zelnor::Time::ParseRFC3339Strict(text);
  if (strict) ZELNOR_FUZZ_CHECK(lenient.has_value() && *lenient == *strict);
  if (lenient) (void)lenient->FormatRFC3339Nano();
  // Only a strict time formats back to a readable text: the lenient reader takes offsets such as
  // +99:99 that no RFC 3339 text can hold (as Go's does).
  if (strict) {
    const std::string formatted = strict->FormatRFC3339Nano();
    zelnor::Result<zelnor::Time> back = zelnor::Time::ParseRFC3339Strict(formatted);
    ZELNOR_FUZZ_CHECK(back.has_value() && *back == *strict);
  }

  zelnor::Result<zelnor::Duration> d = zelnor::ParseDuration(text);
  if (d) {
    const std::string formatted = zelnor::FormatDuration(*d);
    zelnor::Result<zelnor::Duration> back = zelnor::ParseDuration(formatted);
    ZELNOR_FUZZ_CHECK(back.has_value() && *back == *d);
  }
  return 0;
}
