/*
 * Serves the guide over MCP. RegisterGuidance moves the configuration into the tool's handler;
 * each call decodes the arguments, has handleGuide check the raw text and assemble the guide, and
 * returns the result as JSON text. The handler only reads the configuration, so concurrent calls
 * share it without locking.
 */
#include "zelnor/capabilitymcp/tools/registration.h"

#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/guidance/guidance.h"
#include "zelnor/capabilitymcp/guidance/guidance_internal.h"
#include "zelnor/capabilitymcp/tools/envelope.h"
#include "zelnor/capabilitymcp/tools/scopes.h"

namespace zelnor::capabilitymcp {

Result<guideResult> handleGuide(const guidanceConfig& config, bool taskCard,
                                std::string_view rawArguments, const guideInput& input) {
  // The raw text is checked before input.topic is used, because a decoded value no longer shows a
  // repeated key, trailing data or excess length.
  if (Status checked = CheckObject(rawArguments, {"topic"}); !checked) {
    return Fail(checked.error());
  }
  return assembleGuide(config, taskCard, input.topic);
}

Status RegisterGuidance(mcp::Server& server, guidanceConfig config, std::string inputSchema,
                        std::optional<bool> taskCard) {
  mcp::Tool tool;
  tool.name = std::string(toolnames::kGuide);
  tool.description = std::string(kGuideDescription);
  tool.input_schema = std::move(inputSchema);
  // Derived from guideResult, so a change to that struct's record also changes the schema that
  // clients see.
  tool.output_schema = SchemaText(json::DeriveSchema<guideResult>());
  tool.annotations = R"({"readOnlyHint":true,"idempotentHint":true})";
  tool.meta = SchemaText(ProductSecurityMeta(toolnames::kGuide));
  // The checked registration hands over the raw arguments; CheckObject decides what passes, and
  // every failure leaves as the tool error envelope.
  return server.AddCheckedTool(
      tool,
      [config = std::move(config), card = taskCard.value_or(false)](
          const Context&, const mcp::CallToolRequest& request) -> Result<std::string> {
        guideInput input;
        if (Status decoded = json::Unmarshal(request.arguments, &input); !decoded) {
          input = guideInput{};  // CheckObject refuses what does not decode
        }
        Result<guideResult> result = handleGuide(config, card, request.arguments, input);
        // The caller gets the tool error envelope here, not the refusal's own text.
        if (!result) return Fail(SafeError(result.error()));
        return json::Marshal(*result);
      });
}

}  // namespace zelnor::capabilitymcp
