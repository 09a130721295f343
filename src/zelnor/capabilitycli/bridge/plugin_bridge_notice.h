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

}  // namespace zelnor::capabilitycli
