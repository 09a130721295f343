/*
 * Supplies the runtime's side of one paused native task. The snapshots and the acceptance are read
 * from disk on each call, while the binding and the resume request are built here from literals.
 * Both builders repeat the same conversation, tenant, user and preset values, so a change to one
 * must be carried into the other and into the JSON files.
 */
#include "tests/support/nativedelivery/runtime_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zelnor::testsupport {

std::string RuntimeFixture(std::string_view name) {
  std::string path = ZELNOR_NATIVE_FIXTURES_DIR;
  path += '/';
  path.append(name);
  std::ifstream in(path, std::ios::binary);
  // A non-fatal check, because gtest's fatal assertions need a function returning void. After a
  // failed open the read below yields no characters and the result is empty.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  // Line breaks at the end are stripped, so a file holding {} and a final newline gives just {};
  // those inside the document stay.
  std::string text = out.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string PausedSnapshotFixture() { return RuntimeFixture("paused_snapshot.json"); }
std::string RunningSnapshotFixture() { return RuntimeFixture("running_snapshot.json"); }
std::string AcceptedResumeFixture() { return RuntimeFixture("accepted_202.json"); }

std::string ChildSnapshotFixture(std::string_view status) {
  std::string text = RuntimeFixture("child_snapshot.json");
  // The match is exact, so the file must write this pair without spaces. Only the first occurrence
  // is replaced: with "failed" it becomes "status":"failed", and the default leaves the text
  // unchanged.
  const std::string running = R"("status":"running")";
  const size_t at = text.find(running);
  EXPECT_NE(at, std::string::npos);
  // The check above does not stop the function, and replace at npos would throw std::out_of_range.
  if (at != std::string::npos) {
    text.replace(at, running.size(), R"("status":")" + std::string(status) + "\"");
  }
  return text;
}

nativeprotocol::NativeProtocolBinding FixtureBinding(std::string_view taskID,
                                                     std::string_view runID,
                                                     std::string_view threadID,
                                                     std::string_view conversationID) {
  nativeprotocol::NativeProtocolBinding b;
  b.TaskID = std::string(taskID);
  b.RunID = std::string(runID);
  b.ProjectID = "p1";
  b.ThreadID = std::string(threadID);
  b.ConversationID = std::string(conversationID);
  // The same user appears as the text "42" in the identity of FixtureResumeRequest.
  b.UserID = 42;
  b.Protocol = "native-members-v1";
  b.BackendLane = "environment=prod;runtime_queue=tob-native";
  b.APBaseURL = "https://ap.example.test";
  b.APTenantID = "tenant-1";
  b.APConversationID = "ap-conversation-1";
  b.APPresetID = "preset-1";
  b.AllowedTools = {{"plain_tool", "call"}};
  return b;
}

Result<nativeprotocol::APResumeRequest> FixtureResumeRequest(std::string_view idempotencyKey,
                                                             std::string_view content) {
  nativeprotocol::APIdentity identity;
  identity.Session = nativeprotocol::Session{"ap-conversation-1", "ap-session-1"};
  identity.TenantID = "tenant-1";
  identity.UserID = "42";
  identity.PresetID = "preset-1";
  nativeprotocol::APPause pause;
  pause.Session = identity.Session;
  pause.Calls = {{"c1", "call"}};
  nativeprotocol::Resume feedback;
  feedback.ConversationID = identity.Session.ConversationID;
  feedback.ResumeFrom = identity.Session.ParentSessionID;
  // The id must be the one listed in pause.Calls. The content goes in as raw JSON, so a plain text
  // answer has to bring its own quotes.
  feedback.ToolResults = {{"c1", json::RawJSON{std::string(content)}}};
  return nativeprotocol::BuildAPResume(identity, pause, feedback, idempotencyKey);
}

}  // namespace zelnor::testsupport
