// The JSON reader under its policies. The first byte picks the policy (bits 0-1 the repeated-key
// rule, bit 2 trailing data allowed, bit 3 invalid UTF-8 refused, bit 4 a depth cap of 1 + bits
// 5-7 levels, bits 5-7 all set a size cap); the rest of the input is the document.
//
// Properties:
//   - a document that is read is written, read again to an equal value, and written again to the
//     same bytes;
//   - the value's source bytes are read again to the same value;
//   - loosening a policy never refuses what the stricter one read, and reads the same value.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"

namespace {

using zelnor::json::Duplicates;
using zelnor::json::ReadOptions;
using zelnor::json::Value;

ReadOptions OptionsOf(uint8_t selector, size_t size) {
  ReadOptions o;
  switch (selector & 3) {
    case 0:
      o.duplicates = Duplicates::kRefuseAll;
      break;
    case 1:
      o.duplicates = Duplicates::kRefuseTopLevel;
      break;
    default:
      o.duplicates = Duplicates::kLastWins;
      break;
  }
  o.allow_trailing = (selector & 4) != 0;
  o.replace_invalid_utf8 = (selector & 8) == 0;
  if (selector & 16) o.max_depth = 1 + ((selector >> 5) & 7);
  // A size cap that some inputs exceed: about three quarters of this one, from the selector.
  if ((selector & 0xE0) == 0xE0) o.max_bytes = size - size / 4;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [selector, text] = zelnor::fuzz::SplitSelector(data, size);
  const ReadOptions options = OptionsOf(selector, text.size());
  zelnor::Result<Value> v = zelnor::json::Parse(text, options);
  if (!v) {
    // Every failure carries its reader payload.
    ZELNOR_FUZZ_CHECK(v.error().As<zelnor::json::ReadError>() != nullptr);
    return 0;
  }

  // Write, read, write: the same value and the same bytes.
  for (bool sorted : {false, true}) {
    zelnor::json::WriteOptions w;
    w.sort_keys = sorted;
    const std::string first = zelnor::json::Write(*v, w);
    ReadOptions again;
    again.duplicates = Duplicates::kLastWins;
    zelnor::Result<Value> back = zelnor::json::Parse(first, again);
    ZELNOR_FUZZ_CHECK(back.has_value());
    if (!sorted) ZELNOR_FUZZ_CHECK(*back == *v);
    ZELNOR_FUZZ_CHECK(zelnor::json::Write(*back, w) == first);
  }

  // The source bytes of the value read again give the same value.
  zelnor::Result<std::string_view> source = zelnor::json::SourceBytes(text, *v);
  ZELNOR_FUZZ_CHECK(source.has_value());
  ReadOptions exact = options;
  exact.allow_trailing = false;
  exact.max_bytes = 0;
  zelnor::Result<Value> reread = zelnor::json::Parse(*source, exact);
  ZELNOR_FUZZ_CHECK(reread.has_value());
  ZELNOR_FUZZ_CHECK(*reread == *v);

  // A looser policy reads the same value.
  ReadOptions loose = options;
  loose.max_bytes = 0;
  loose.max_depth = 10000;
  loose.duplicates = Duplicates::kLastWins;
  loose.replace_invalid_utf8 = true;
  zelnor::Result<Value> loosely = zelnor::json::Parse(text, loose);
  ZELNOR_FUZZ_CHECK(loosely.has_value());
  ZELNOR_FUZZ_CHECK(*loosely == *v);
  return 0;
}
