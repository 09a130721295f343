// The identifying members the canvas tools add to a gateway's raw answer (injectJSONFields). The
// first byte picks the members (bit 0 project_id, bit 1 workflow_node_id, each empty otherwise);
// the rest is the answer.
//
// Properties:
//   - an answer that is not one JSON object comes back byte for byte, and so does an object that
//     already has every non-empty member;
//   - otherwise the result is one object with unique keys in ascending byte order: every member of
//     the answer (a repeated key with its last value) with an equal value, and each missing
//     non-empty member as that string;
//   - an answer returned unchanged although a member was missing is one whose values do not
//     compact (the re-encoding failed).
#include <map>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/tools/canvas.h"
#include "zelnor/capabilitymcp/tools/canvas_internal.h"

namespace {

using zelnor::json::Value;

zelnor::Result<Value> ReadLastWins(std::string_view text) {
  zelnor::json::ReadOptions o;
  o.duplicates = zelnor::json::Duplicates::kLastWins;
  return zelnor::json::Parse(text, o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [selector, text] = zelnor::fuzz::SplitSelector(data, size);
  std::map<std::string, std::string> fields = {
      {"project_id", (selector & 1) ? "p1" : ""},
      {"workflow_node_id", (selector & 2) ? "n\"<1>\xe2\x80\xa8" : ""},
  };
  const std::string raw(text);
  const std::string out = zelnor::capabilitymcp::injectJSONFields({raw}, fields).bytes;
  zelnor::Result<Value> in = ReadLastWins(raw);
  bool missing = false;
  if (in && in->IsObject()) {
    for (const auto& [key, value] : fields) missing |= !value.empty() && in->Find(key) == nullptr;
  }
  if (!missing) {
    ZELNOR_FUZZ_CHECK(out == raw);
    return 0;
  }
  if (out == raw) {
    bool compacts = true;
    for (const zelnor::json::Member& m : in->Members()) {
      auto bytes = zelnor::json::SourceBytes(raw, m.value);
      compacts &= bytes.has_value() && zelnor::json::Compact(*bytes).has_value();
    }
    ZELNOR_FUZZ_CHECK(!compacts);
    return 0;
  }
  zelnor::json::ReadOptions top;
  top.duplicates = zelnor::json::Duplicates::kRefuseTopLevel;  // values keep their own repeats
  zelnor::Result<Value> got = zelnor::json::Parse(out, top);
  ZELNOR_FUZZ_CHECK(got.has_value() && got->IsObject());
  const auto& members = got->Members();
  for (size_t i = 1; i < members.size(); ++i) {
    ZELNOR_FUZZ_CHECK(members[i - 1].key < members[i].key);
  }
  size_t expected = in->size();
  for (const zelnor::json::Member& m : in->Members()) {
    const Value* kept = got->Find(m.key);
    ZELNOR_FUZZ_CHECK(kept != nullptr);
    ZELNOR_FUZZ_CHECK(zelnor::json::CanonicalWrite(*kept) == zelnor::json::CanonicalWrite(m.value));
  }
  for (const auto& [key, value] : fields) {
    if (value.empty() || in->Find(key) != nullptr) continue;
    ++expected;
    const Value* added = got->Find(key);
    ZELNOR_FUZZ_CHECK(added != nullptr && added->IsString() && added->AsString() == value);
  }
  ZELNOR_FUZZ_CHECK(members.size() == expected);
  return 0;
}
