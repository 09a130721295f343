// The resume attempt: the one step that moves a paused runtime session towards its resume. Every
// writer that may complete a pause (the ingest of a paused session, decisions and answers,
// executions) calls TryResumeNativeProtocolFacts at its end, in its own transaction and under the
// task and run locks: it supersedes calls made stale by a user steer, derives the approval
// feedback from the member decisions, makes sure a result collection exists while results are
// missing, enqueues the resume command ("native-pause-" + resume key) once every pending call is
// bound and answered, and brings the pause activity up to date. A task that holds its export stop
// is never resumed this way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kResumeCommandPrefix = "native-pause-";

// The steer's answer to a question superseded by it (override arguments; 245 bytes).
inline constexpr std::string_view kSteerSupersededQuestionAnswer =
    "{\"answers\":{\"__steered__\":\"User sent a new steering message while this question was "
    "being generated. Read the <bus-message source=\\\"user\\\"> in the conversation history and "
    "incorporate it before asking any remaining questions.\"},\"questions\":null}";

// What a writer of a pause's facts achieved (in memory only).
struct NativeProtocolAdvance {
  bool PauseConfirmed = false;
  std::string CommandID;     // the resume or export stop that now exists for the pause
  std::string DiagnosticID;  // the diagnostics row of a rejected snapshot
  int64_t PendingDecisions = 0;
  int64_t PendingBindings = 0;
  int64_t PendingResults = 0;
};

// The resume attempt for the paused session, in the caller's transaction tx (which holds the task
// and run locks). No confirmed pause: nothing to do. Errors (nativeprotocol::ErrConflict for a
// different stored resume or feedback) are returned; the caller rolls back.
Status TryResumeNativeProtocolFacts(const Context& ctx, const orm::Session& tx,
                                    const nativeprotocol::NativeProtocolBinding& binding,
                                    const nativeprotocol::Session& session,
                                    NativeProtocolAdvance* advance);

}  // namespace zelnor::database
