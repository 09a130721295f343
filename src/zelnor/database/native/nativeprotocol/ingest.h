// The ingest of a paused session: the host reports what it observed of a runtime session that
// waits for tool results (the runtime's snapshot, and requests, call bindings and feedback it
// already knows), and ApplyNativeProtocolFacts turns the report into facts in one transaction,
// then tries to resume the session, or enqueues the task's export stop when its video export
// failed. A snapshot that breaks the runtime's contract is no error: it is recorded once in the
// diagnostics table and the call succeeds with the diagnostic's id.
//
// Lock order: the task row, then its run (LockNativeProtocolTask), then the facts' session row,
// the commands and the activities (the resume attempt's order).
//
// Paused sessions (ingest.h, resume_attempt.h, pause_activity.h, approval_view.h,
// question_display.h, scope_continuation.h). ApplyNativeProtocolFacts turns a report of a paused
// session into facts in one transaction (task, then run, locked first); a snapshot that breaks the
// runtime's contract only writes its diagnostics row (ON CONFLICT DO NOTHING, one per task, run and
// session). Every writer that may complete a pause ends with TryResumeNativeProtocolFacts under
// those locks: steer supersession, approval feedback from the decisions, the result collection, the
// resume command ("native-pause-" + resume key, written once and compared by value without its
// delivery state, environment and metadata, since jsonb renders 1e3 as 1000 and -0 as 0), then
// syncNativeProtocolPauseActivity, which keeps one "native_pause" activity per paused session and
// numbers its events through the tasks appender (supersede events, then barrier events of the
// closed narration, then the change event); an unchanged activity (payload equal by value) writes
// nothing. Optional reads inside a caller's transaction (the steer markers' count, the delivery
// view and anchor of the sync, every read of SynthesizeHistoricalNativePauseActivities) run in
// savepoints, so their failure leaves the transaction usable. Questions are displayed in the form
// they were accepted in (their unrestricted flag). The family links runqueue (steer markers) and
// generationbatches (the narration sealing). Tests: pause_testing.h (testsupport::PauseTest).
//
// Benchmark: bench/ingest_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/records.h"

namespace zelnor::database {

inline constexpr std::string_view kPauseContractInvalidCode = "ap_pause_contract_invalid";

// What the host observed of a paused session (in memory only).
struct NativeProtocolFacts {
  bool ExportFailed = false;        // stop the session instead of resuming it
  nativeprotocol::Session Session;  // the runtime conversation and the paused session
  std::vector<nativeprotocol::Request> Requests;
  std::vector<nativeprotocol::CallBinding> Calls;
  std::vector<nativeprotocol::Feedback> Feedback;
  std::string APSnapshot;  // the runtime's snapshot of the paused session; may be empty
};

// Applies the report in one transaction (see the file comment). nativeprotocol::ErrInvalid before
// any statement for an invalid binding, another runtime conversation or an unclean parent session;
// nativeprotocol::ErrConflict when the task, run or stored binding no longer match, the run is on
// another session, the export failed without a confirmed pause, or a fact conflicts;
// ErrNativeProtocolSessionNotPaused for a well-formed snapshot that shows no pause. Any error rolls
// the whole ingest back.
Result<NativeProtocolAdvance> ApplyNativeProtocolFacts(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    const NativeProtocolFacts& facts);

}  // namespace zelnor::database
