// The helpers that the files of bridge and its tests share, kept out of its public header
// plugin_bridge_notice.h.
#pragma once

#include "zelnor/capabilitycli/bridge/plugin_bridge_notice.h"

namespace zelnor::capabilitycli {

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
