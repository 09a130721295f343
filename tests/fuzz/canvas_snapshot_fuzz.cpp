// The canvas node and edge readers, fed arbitrary JSON (the first byte picks node or edge).
//
// Properties: a refused input leaves the record untouched; for valid UTF-8 input, read, write,
// read again gives the same record, with Extra equal once the first read's members (kept as
// written) are compacted. One exception: a kept member whose key matches a known key only under
// case folding (say "ID" beside "id") is read into that field again when the known member is left
// out of the writing (an empty "id"), so for such records only the second read is checked.
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/workflow/canvas_snapshot.h"
#include "zelnor/workflow/generic_json.h"

namespace {

// Whether a kept member's key matches one of the record's known keys under case folding.
template <class R>
bool shadowsKnownKey(const R& record) {
  if (!record.Extra) return false;
  for (const auto& [key, raw] : *record.Extra) {
    for (const auto& field : R::JsonRecord().fields()) {
      if (zelnor::EqualFold(field->key, key)) return true;
    }
  }
  return false;
}

template <class R>
void fuzzCanvasRoundTrip(std::string_view text, zelnor::Status (*read)(std::string_view, R*),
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
  if (shadowsKnownKey(record)) return;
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
