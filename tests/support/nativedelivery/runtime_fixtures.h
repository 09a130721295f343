// The external agent runtime's documents for one native task, as JSON files in fixtures/: the
// paused session "ap-session-1" of runtime conversation "ap-conversation-1" (tenant "tenant-1",
// user 42, preset "preset-1") waiting on one plain call "c1" of "plain_tool", the 202 body that
// accepts its resume as child session "ap-session-2" (stream "stream-2"), and that child's
// snapshot.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/runtime_resume.h"

namespace zelnor::testsupport {

// The bytes of fixtures/<name> (test failure and empty text when it cannot be read).
std::string RuntimeFixture(std::string_view name);

// The paused snapshot of ap-session-1 ("paused_snapshot.json").
std::string PausedSnapshotFixture();
// A snapshot of ap-session-1 that is not paused ("running_snapshot.json").
std::string RunningSnapshotFixture();
// The runtime's 202 body accepting the resume ("accepted_202.json").
std::string AcceptedResumeFixture();
// The child ap-session-2 of ap-session-1 with the given status ("child_snapshot.json").
std::string ChildSnapshotFixture(std::string_view status = "running");

// A binding of the fixtures' runtime conversation (project "p1", user 42, lane
// "environment=prod;runtime_queue=tob-native", base URL "https://ap.example.test", tenant
// "tenant-1", preset "preset-1", the one tool "plain_tool" of kind "call") for the given task, run,
// thread and service conversation.
nativeprotocol::NativeProtocolBinding FixtureBinding(std::string_view taskID,
                                                     std::string_view runID,
                                                     std::string_view threadID,
                                                     std::string_view conversationID);

// The request that resumes the paused fixture session, answering its call c1 with content, under
// the idempotency key (as the resume attempt enqueues it).
Result<nativeprotocol::APResumeRequest> FixtureResumeRequest(std::string_view idempotencyKey,
                                                             std::string_view content);

}  // namespace zelnor::testsupport
