// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// cursor_ack.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/cursor_ack.h"

namespace zelnor::database {

// In tx (task and run already locked): reads the run, locks the binding's conversation row FOR
// UPDATE, and moves each cursor to the later of its own and cursor, writing only what changes.
// nativeprotocol::ErrConflict for a conversation of another thread or runtime conversation;
// nativeprotocol::ErrInvalid for a malformed cursor, given or stored.
Result<std::string> acknowledgeNativeProtocolCursor(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view cursor);

// Whether a task or run status is final: "completed", "failed" or "canceled".
bool nativeProtocolFinishedStatus(std::string_view status);

// The binding a task gets from its run's accepted start on a runtime conversation.
nativeprotocol::NativeProtocolBinding nativeProtocolBindingOf(
    const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
    const nativeprotocol::NativeProtocolStartContract& contract, std::string_view apConversationID);

}  // namespace zelnor::database
