// The canvas node and edge readers, fed arbitrary JSON (the first byte picks node or edge).
//
// Properties: a refused input leaves the record untouched; for valid UTF-8 input, read, write,
// read again gives the same record, with Extra equal once the first read's members (kept as
// written) are compacted.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/workflow/canvas_snapshot.h"
#include "zelnor/workflow/generic_json.h"

namespace {

template <class R>
void fuzzCanvasRoundTrip(std::string_view text,
                         zelnor::Status (*read)(std::string_view, R*),
                         zelnor::Status (*write)(std::string&, const R&)) {
  R record;
  record.ID = "untouched";
  if (!read(text, &record).ok()) {
    ZELNOR_FUZZ_CHECK(record.ID == "untouched");
    return;
  }
  std::string written;
  if (!write(written, record).ok()) return;
  R again;
  ZELNOR_FUZZ_CHECK(read(written, &again).ok());
  if (record.Extra) {
    for (auto& [key, raw] : *record.Extra) {
      auto compact = zelnor::workflow::CompactRawJSON(raw.bytes);
      ZELNOR_FUZZ_CHECK(compact.has_value());
      raw = zelnor::workflow::RawMessage(*compact);
    }
  } else {
    ZELNOR_FUZZ_CHECK(again.Extra.has_value() && again.Extra->empty());
    again.Extra.reset();
  }
  ZELNOR_FUZZ_CHECK(again == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zelnor::fuzz::Split in = zelnor::fuzz::SplitSelector(data, size);
  zelnor::json::ReadOptions strict;
  strict.replace_invalid_utf8 = false;
  strict.duplicates = zelnor::json::Duplicates::kLastWins;
  if (!zelnor::json::Parse(in.rest, strict).has_value()) {
    // Not valid UTF-8 JSON: only no crash, and a refusal leaves the record alone.
    zelnor::workflow::CanvasWorkflowNode node;
    node.ID = "untouched";
    if (!zelnor::workflow::ReadCanvasWorkflowNode(in.rest, &node).ok()) {
      ZELNOR_FUZZ_CHECK(node.ID == "untouched");
    }
    return 0;
  }
  if (in.selector % 2 == 0) {
    fuzzCanvasRoundTrip(in.rest, &zelnor::workflow::ReadCanvasWorkflowNode,
                        &zelnor::workflow::AppendCanvasWorkflowNode);
  } else {
    fuzzCanvasRoundTrip(in.rest, &zelnor::workflow::ReadCanvasWorkflowEdge,
                        &zelnor::workflow::AppendCanvasWorkflowEdge);
  }
  return 0;
}
