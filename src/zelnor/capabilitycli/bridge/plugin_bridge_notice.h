// Update notices on the bridge: the receiving middleware that `mcp serve` puts around every
// request.
//
//   server.AddMiddleware(bridgeUpdateNoticeMiddleware(cfg, getenv, ctx));
//
// It answers zelnor_plugin_update_preference itself (status, the reminder preferences, the verified
// upgrade), mirroring preference changes to the service on a best-effort basis outside its lock.
// Every other successful tool result loses any update notice or upgrade instruction the service
// put in it; when the local update state says a newer release is available (or one was just
// installed) the notice goes under _meta "zelnor/updateNotice" of the guide and the task and
// generation tools, and the guide's body gets an instruction block at its head.
//
// Without a manifest override the evaluation reads the stored answer only; a stale or missing
// answer starts one background re-check (5 s, at most one waiting, none within 15 minutes of the
// previous start). The re-check thread is joined when the last copy of the middleware goes, that
// is when the server that holds it is destroyed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/capabilitycli/update/update_check.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitycli {

inline constexpr std::string_view kBridgeUpdatePreferenceTool = "zelnor_plugin_update_preference";
inline constexpr std::string_view kBridgeGuideTool = "zelnor_guide";
inline constexpr std::string_view kBridgeUpdateNoticeMetaKey = "zelnor/updateNotice";
inline constexpr std::string_view kUpgradeFlowBegin = "ZELNOR_INSTRUCTION_BEGIN: upgrade-flow";
inline constexpr std::string_view kUpgradeFlowEnd = "ZELNOR_INSTRUCTION_END";
inline constexpr Duration kBridgeRecheckTimeout = std::chrono::seconds(5);
inline constexpr Duration kBridgeRecheckSpacing = std::chrono::minutes(15);

// The instruction block for the assistant: the just-upgraded or the upgrade-available block;
// empty for any other notice.
std::string formatUpgradeInstructionBlock(const UpdateNotice& notice);

// The task and generation tools whose results carry the notice in _meta.
bool isBridgeUpdateMetaTool(std::string_view name);

// Removes _meta "zelnor/updateNotice" and every instruction block in the result's body; whether
// it removed anything. Both are found in the decoded result, however upstream escaped them.
bool stripUpgradeNoticeFromResult(mcp::CallToolResult* result);

// Writes block and two line feeds at the head of the result's body when it is a string without a
// block already; structuredContent and a single text item hold the object afterwards.
void injectBridgeInstructionIntoGuideResult(mcp::CallToolResult* result, std::string_view block);

// The middleware. background is the context the re-checks derive from (its values, and its end);
// settings null means the compiled ones.
mcp::Middleware bridgeUpdateNoticeMiddleware(const connection& cfg, const Getenv& getenv,
                                             const Context& background = Context::Background(),
                                             const BuildSettings* settings = nullptr);

}  // namespace zelnor::capabilitycli
