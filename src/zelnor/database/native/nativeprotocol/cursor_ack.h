// Runtime stream cursors kept per run and per conversation (last_platform_sse_id): the
// acknowledgement of a cursor reported by a bound runtime invocation moves both forward only,
// under the routing locks (task, then run) and then the conversation row's lock; and the initial
// cursor of a new task's first run, which continues after the stream of the earlier native task
// that used the same runtime conversation, so that the new run does not replay it.
//
//   Result<std::string> cursor = AcknowledgeNativeProtocolControl(db, ctx, route, inv, "12-0");
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// sweep paging: exempt AcknowledgeNativeProtocolControl, its cursor is the runtime stream's position
// acknowledged on one run, not a page of a listing
// sweep plan: exempt AcknowledgeNativeProtocolControl, writes the one run and conversation its
// binding names (key reads under the routing locks), no listing
// Acknowledges the cursor for the invocation's bound run; returns the run's cursor afterwards. A
// malformed cursor is nativeprotocol::ErrInvalid unsent; routing errors unchanged.
Result<std::string> AcknowledgeNativeProtocolControl(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view cursor);

// The cursor a fresh first run of a native task starts reading the runtime conversation at: the
// last cursor of the earlier native task of the same thread that ran on it with the same binding
// values, else empty. No start contract, or no runtime conversation: empty. The task and run
// must describe a fresh first run, and the binding they will have must be valid with the run's
// preset (else nativeprotocol::ErrConflict). The conversation row is read FOR UPDATE on db's
// session (held as long as a transaction db carries). History that does not qualify gives the
// empty cursor; read errors are returned.
Result<std::string> NativeProtocolInitialCursor(const Database& db, const Context& ctx,
                                                const AgentPlatformTaskPO& task,
                                                const AgentPlatformRunPO& run,
                                                std::string_view frozenContext,
                                                std::string_view apConversationID);

}  // namespace zelnor::database
