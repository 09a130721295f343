// The MCP HTTP client's text/event-stream parser. The first byte seeds how the stream is cut into
// chunks; the rest is the stream.
//
// Property: the events (names and data) do not depend on how the stream was cut.
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/mcp/sse_parser.h"

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

Events Run(std::string_view stream, uint8_t cut, bool bytewise = false) {
  Events events;
  auto on_event = [&](const std::string& event, const std::string& data) {
    events.emplace_back(event, data);
  };
  zelnor::mcp::internal::SseParser parser;
  if (cut == 0 && !bytewise) {
    parser.Feed(stream, on_event);
  } else {
    // Chunks of 1 to 8 bytes, the lengths taken in turn from the bits of `cut`.
    size_t at = 0;
    unsigned bits = cut;
    while (at < stream.size()) {
      size_t n = bytewise ? 1 : 1 + (bits & 7);
      bits = (bits >> 3) | ((bits & 7) << 5);
      n = std::min(n, stream.size() - at);
      parser.Feed(stream.substr(at, n), on_event);
      at += n;
    }
  }
  parser.Finish(on_event);
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [cut, stream] = zelnor::fuzz::SplitSelector(data, size);
  const Events whole = Run(stream, 0);
  ZELNOR_FUZZ_CHECK(Run(stream, cut) == whole);
  // Byte by byte.
  ZELNOR_FUZZ_CHECK(Run(stream, 1, true) == whole);
  return 0;
}
