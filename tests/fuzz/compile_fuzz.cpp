// The graph compiler, fed arbitrary drafts read from JSON.
//
// Properties: a compilation succeeds or returns an error, never crashes; a plan parses as JSON
// that is valid UTF-8 and holds no NUL character (so jsonb can store it), reads back into the plan
// records, and its checksum is PlanChecksum of the plan and SHA-256 of its encoding; compiling the
// same draft again gives the same bytes.
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/graph.h"

namespace {

// True when a text or member name anywhere in the value holds a NUL; walks without recursion.
bool compileFuzzHasNUL(const zelnor::json::Value& value) {
  auto nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  std::vector<const zelnor::json::Value*> open = {&value};
  while (!open.empty()) {
    const zelnor::json::Value* v = open.back();
    open.pop_back();
    if (v->IsString() && nul(v->AsString())) return true;
    if (v->IsArray()) {
      for (const zelnor::json::Value& item : v->Items()) open.push_back(&item);
    } else if (v->IsObject()) {
      for (const zelnor::json::Member& m : v->Members()) {
        if (nul(m.key)) return true;
        open.push_back(&m.value);
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelnor::workflow;
  GraphDraft draft;
  if (!zelnor::json::Unmarshal(zelnor::fuzz::Bytes(data, size), &draft).ok()) return 0;
  const CompileOption option{"wf-fuzz", 1};
  zelnor::Result<CompileResult> got = CompileGraphDraft(&draft, &option);
  if (!got) return 0;
  zelnor::Result<std::string> bytes = EncodeCompiledPlan(got->Plan);
  ZELNOR_FUZZ_CHECK(bytes.has_value());
  zelnor::json::ReadOptions any;  // kept members may repeat a key, as authored
  any.duplicates = zelnor::json::Duplicates::kLastWins;
  any.replace_invalid_utf8 = false;  // what jsonb refuses, as the plan store would
  zelnor::Result<zelnor::json::Value> parsed = zelnor::json::Parse(*bytes, any);
  ZELNOR_FUZZ_CHECK(parsed.has_value());
  ZELNOR_FUZZ_CHECK(!compileFuzzHasNUL(*parsed));
  CompiledPlan back;
  ZELNOR_FUZZ_CHECK(zelnor::json::Unmarshal(*bytes, &back).ok());
  zelnor::Result<std::string> sum = PlanChecksum(&got->Plan);
  ZELNOR_FUZZ_CHECK(sum.has_value() && *sum == got->Checksum);
  ZELNOR_FUZZ_CHECK(got->Checksum == zelnor::Sha256Hex(*bytes));
  zelnor::Result<CompileResult> again = CompileGraphDraft(&draft, &option);
  ZELNOR_FUZZ_CHECK(again.has_value() && again->Checksum == got->Checksum);
  return 0;
}
