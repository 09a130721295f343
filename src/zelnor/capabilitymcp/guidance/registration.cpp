#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/guidance/guidance.h"

namespace zelnor::capabilitymcp {
namespace {

// The raw arguments of a guide call are at most this long.
constexpr size_t kGuideArgumentsMaxBytes = 32768;

// The output schema of the guide tool: the four text members of guideResult, all required,
// nothing else.
constexpr std::string_view kGuideOutputSchema =
    R"({"type":"object","properties":{"topic":{"type":"string"},"source":{"type":"string"},)"
    R"("body":{"type":"string"},"safety":{"type":"string"}},)"
    R"("required":["topic","source","body","safety"],"additionalProperties":{"not":{}}})";

// The guide needs no scope: one OAuth scheme with an empty scope list.
constexpr std::string_view kGuideSecurityMeta =
    R"({"securitySchemes":[{"type":"oauth2","scopes":[]}]})";

// Exactly one JSON object of valid UTF-8 whose only member is a non-empty string `topic`, given
// once, with nothing but white space after it.
Status checkGuideArguments(std::string_view raw) {
  if (raw.size() > kGuideArgumentsMaxBytes) return capabilityimage::ErrInvalidArgument;
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kRefuseAll;
  options.max_bytes = kGuideArgumentsMaxBytes;
  options.replace_invalid_utf8 = false;
  Result<json::Value> parsed = json::Parse(raw, options);
  if (!parsed || !parsed->IsObject() || parsed->Members().size() != 1) {
    return capabilityimage::ErrInvalidArgument;
  }
  const json::Member& member = parsed->Members().front();
  if (member.key != "topic" || !member.value.IsString() || member.value.AsString().empty()) {
    return capabilityimage::ErrInvalidArgument;
  }
  return Ok();
}

}  // namespace

Result<guideResult> handleGuide(const guidanceConfig& config, bool taskCard,
                                std::string_view rawArguments, const guideInput& input) {
  if (Status checked = checkGuideArguments(rawArguments); !checked) {
    return Fail(checked.error());
  }
  return assembleGuide(config, taskCard, input.topic);
}

Status registerGuidance(mcp::Server& server, guidanceConfig config, std::string inputSchema,
                        std::optional<bool> taskCard) {
  mcp::Tool tool;
  tool.name = std::string(toolnames::kGuide);
  tool.description = std::string(kGuideDescription);
  tool.input_schema = std::move(inputSchema);
  tool.output_schema = std::string(kGuideOutputSchema);
  tool.annotations = R"({"readOnlyHint":true,"idempotentHint":true})";
  tool.meta = std::string(kGuideSecurityMeta);
  return server.AddTypedTool<guideInput, guideResult>(
      tool,
      [config = std::move(config), card = taskCard.value_or(false)](
          const Context&, const mcp::CallToolRequest& request, const guideInput& input)
          -> Result<guideResult> { return handleGuide(config, card, request.arguments, input); });
}

}  // namespace zelnor::capabilitymcp
