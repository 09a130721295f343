// The input-schema middleware on tool-call arguments from a client: the input is the raw
// arguments of one tools/call, sent (by the selector byte) to a trusted-schema tool, the task start
// or a patched tool of a small server.
//
// Properties: every answer is a tool result; a refused call never reaches the tool's handler and
// its only text is an envelope that names a field and a known reason; the same call answers the
// same way twice.
#include <atomic>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/capabilitymcp/inputschemas/canvas.h"
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware.h"
#include "zelnor/mcp/server.h"

namespace {

using namespace zelnor;

std::atomic<int> handled{0};

mcp::Server& fuzzServer() {
  static mcp::Server* server = [] {
    auto* s = new mcp::Server(mcp::Implementation{"zelnor-mcp", "fuzz", ""});
    auto handler = [](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
      ++handled;
      return mcp::CallToolResult{};
    };
    auto canvas = capabilitymcp::CanvasInputSchemas();
    if (!canvas) std::abort();
    (void)s->AddRawTool(R"({"name":"zelnor_canvas_read","inputSchema":{"type":"object"}})",
                        handler);
    (void)s->AddRawTool(R"({"name":"zelnor_task_start","inputSchema":{"type":"object"}})", handler);
    (void)s->AddRawTool(
        R"({"name":"zelnor_project_create","inputSchema":{"type":"object","properties":{"title":{"type":"string"},"count":{"type":"integer"},"mode":{"type":"string","enum":["a","b"]}}}})",
        handler);
    capabilitymcp::ToolMetadataMap metadata;
    metadata["zelnor_project_create"].InputSchemaPatch = *json::Parse(
        R"({"required":["title"],"properties":{"title":{"maxLength":8},"count":{"maximum":5},"mode":{"enum":["b"]}},"anyOf":[{"required":["count"]},{"required":["mode"]}]})");
    s->AddMiddleware(capabilitymcp::InputSchemaMiddleware(std::move(metadata), true, {*canvas}));
    return s;
  }();
  return *server;
}

Result<std::string> call(std::string_view tool, std::string_view arguments) {
  mcp::ServerRequest r;
  r.method = "tools/call";
  r.params =
      R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}";
  return fuzzServer().Handle(Context::Background(), r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split in = fuzz::SplitSelector(data, size);
  static constexpr std::string_view kTools[] = {"zelnor_canvas_read", "zelnor_task_start",
                                                "zelnor_project_create"};
  std::string_view tool = kTools[in.selector % 3];
  int before = handled.load();
  Result<std::string> first = call(tool, in.rest);
  bool reached = handled.load() != before;
  Result<std::string> second = call(tool, in.rest);
  ZELNOR_FUZZ_CHECK(first.has_value() == second.has_value());
  if (!first) return 0;  // params the server cannot read: its own JSON-RPC error
  ZELNOR_FUZZ_CHECK(*first == *second);
  auto result = json::Parse(*first);
  ZELNOR_FUZZ_CHECK(result.has_value() && result->IsObject());
  const json::Value* is_error = result->Find("isError");
  if (is_error == nullptr || !is_error->AsBool()) {
    ZELNOR_FUZZ_CHECK(reached);
    return 0;
  }
  ZELNOR_FUZZ_CHECK(!reached);
  const json::Value* content = result->Find("content");
  ZELNOR_FUZZ_CHECK(content != nullptr && content->Items().size() == 1);
  const std::string* text = mcp::ContentText(content->Items()[0]);
  ZELNOR_FUZZ_CHECK(text != nullptr);
  auto envelope = json::Parse(*text);
  ZELNOR_FUZZ_CHECK(envelope.has_value() && envelope->IsObject());
  const json::Value* code = envelope->Find("code");
  const json::Value* field = envelope->Find("field");
  const json::Value* reason = envelope->Find("reason");
  ZELNOR_FUZZ_CHECK(code != nullptr && code->IsString() && code->AsString() == "INVALID_ARGUMENT");
  ZELNOR_FUZZ_CHECK(field != nullptr && field->IsString() && !field->AsString().empty());
  ZELNOR_FUZZ_CHECK(reason != nullptr && reason->IsString() && !reason->AsString().empty());
  return 0;
}
