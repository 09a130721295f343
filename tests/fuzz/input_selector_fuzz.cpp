// Input selector rendering, fed arbitrary input refs against a fixed scope (a run input and two
// upstream outputs, one of them nested beyond the render depth).
//
// Properties: empty input comes back empty; a rendering that succeeds is one JSON value; a
// failure never leaves a partial result.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/workflow/input_selector.h"

namespace {

const zelnor::workflow::InputSelectorScope& fuzzSelectorScope() {
  static const zelnor::workflow::InputSelectorScope scope = [] {
    zelnor::workflow::InputSelectorScope s;
    s.RunInput =
        zelnor::json::Parse(
            R"({"x":5,"s":"text","n":null,"items":["a","b"],"rich":{"kind":"text","data":{"content":"hi"}}})")
            .value();
    s.NodeOutputs["N"] =
        zelnor::json::Parse(R"({"items":[10,20,30],"o":{"$ref":["run","input"]}})").value();
    std::string deep = "1";
    for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
    s.NodeOutputs["D"] = zelnor::json::Parse(deep).value();
    return s;
  }();
  return scope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = zelnor::fuzz::Bytes(data, size);
  zelnor::Result<std::string> out =
      zelnor::workflow::RenderInputSelectors(input, &fuzzSelectorScope());
  if (input.empty()) {
    ZELNOR_FUZZ_CHECK(out.has_value() && out->empty());
    return 0;
  }
  if (!out) return 0;
  ZELNOR_FUZZ_CHECK(zelnor::json::Parse(*out).has_value());
  return 0;
}
