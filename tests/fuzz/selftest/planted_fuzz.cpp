// The fuzz step's self-test: a copy of the percent decoder of base/url with an off-by-one planted
// in its bounds check ("%4" at the end of the input reads one byte past it). scripts/fuzz runs
// this target with the same budget as the others and fails when the fuzzer does NOT report the
// overflow, so a fuzz step that finds nothing is known to be able to find something.
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/strings.h"

namespace {

std::optional<std::string> PlantedPercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 > s.size()) return std::nullopt;  // planted: the reader has i + 2 >= s.size()
      const int hi = zelnor::HexValue(s[i + 1]);
      const int lo = zelnor::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)PlantedPercentDecode(zelnor::fuzz::Bytes(data, size));
  return 0;
}
