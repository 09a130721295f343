/*
 * Pins the JSON text that the canvas records encode to, and how a commit request is read back. The
 * first test runs a table of closures that build a record and marshal it, then compares the result
 * with the expected string byte by byte, so key order, omitted keys and escaping all count. The
 * second checks that raw values survive decoding and that unknown keys depend on the decoding
 * mode. The last fixes the texts of the canvas error sentinels.
 */
#include "zelnor/capability/capabilitycanvas/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilitycanvas {
namespace {

// The record is built and marshalled inside a closure because the cases use different record
// types, while the table needs one element type. The closure runs in the loop, so a failure can be
// reported with the case name.
struct EncodeCase {
  std::string name;
  std::function<Result<std::string>()> encode;
  std::string want;
};

TEST(CanvasRecordsTest, Encoding) {
  const std::vector<EncodeCase> cases = {
      {"minimal read request",
       [] {
         // Empty strings and empty lists drop their keys here, and project_id alone remains.
         return json::Marshal(ReadRequest{"", "p1", "", {}, {}});
       },
       R"({"project_id":"p1"})"},
      {"full read request",
       [] {
         return json::Marshal(ReadRequest{"c1", "p1", "run1", {"n1", "n2"}, {"edges"}});
       },
       R"({"client_request_id":"c1","project_id":"p1","workflow_run_id":"run1",)"
       R"("node_ids":["n1","n2"],"include":["edges"]})"},
      {"minimal commit request",
       [] {
         // An empty base_revision is still written, unlike the four empty members after it, whose
         // keys disappear.
         return json::Marshal(CommitRequest{"p1", "", {}, {}, {}, {}});
       },
       R"({"project_id":"p1","base_revision":""})"},
      {"commit request carries raw JSON compactly",
       [] {
         CommitRequest r{"p1",
                         "rev3",
                         {json::RawJSON{R"({ "id" : "g1" })"}},
                         {json::RawJSON{R"({"id":"n1","label":"<x>"})"}, json::RawJSON{"7"}},
                         {},
                         json::RawJSON{R"([ "a", "b" ])"}};
         return json::Marshal(r);
       },
       R"({"project_id":"p1","base_revision":"rev3","groups":[{"id":"g1"}],)"
       R"("nodes":[{"id":"n1","label":"\u003cx\u003e"},7],"delete_ids":["a","b"]})"},
      {"run request with absent and present booleans",
       [] {
         // The two booleans differ in presence, not truth: a set false is written as
         // failed_only:false, while std::nullopt leaves its key out.
         return json::Marshal(RunRequest{"p1", "c1", "", "g1", false, std::nullopt});
       },
       R"({"project_id":"p1","client_request_id":"c1","group_node_id":"g1","failed_only":false})"},
      {"cancel request",
       [] {
         return json::Marshal(CancelRequest{"p1", "run1"});
       },
       R"({"project_id":"p1","workflow_run_id":"run1"})"},
      {"minimal run result",
       [] {
         // The three lists are left unset and come out as null, whereas the unset reason, project,
         // URL and run keys vanish.
         RunResult r;
         r.DeliveryStatus = "queued";
         r.Status = "accepted";
         r.CanvasStatus = "idle";
         return json::Marshal(r);
       },
       R"({"delivery_status":"queued","outputs":null,"status":"accepted",)"
       R"("selected_node_ids":null,"skipped_completed_node_ids":null,"canvas_status":"idle"})"},
      {"run result with present empty lists",
       [] {
         // emplace() sets the optional to an empty vector, which encodes as [] where the unset one
         // in the case above gave null.
         RunResult r;
         r.Outputs.emplace();
         r.SelectedNodeIDs.emplace();
         r.SkippedCompletedNodeIDs.emplace();
         return json::Marshal(r);
       },
       R"({"delivery_status":"","outputs":[],"status":"",)"
       R"("selected_node_ids":[],"skipped_completed_node_ids":[],"canvas_status":""})"},
      {"full run result",
       [] {
         // Members are initialised by position, so this must follow the declaration order of
         // RunResult. In the doubled braces the outer pair fills the optional and the inner pair
         // the vector.
         RunResult r{"complete",  {{Output{"n1", "r1", "v1", "a.png", "image/png", "ready"}}},
                     "done",      "p1",
                     "https://c", "finished",
                     "succeeded", "run1",
                     {{"n1"}},    {{"n0"}},
                     "idle"};
         return json::Marshal(r);
       },
       R"({"delivery_status":"complete","outputs":[{"node_id":"n1","resource_id":"r1",)"
       R"("version_id":"v1","name":"a.png","media_type":"image/png","status":"ready"}],)"
       R"("reason":"done","project_id":"p1","canvas_url":"https://c","status":"finished",)"
       R"("run_status":"succeeded","workflow_run_id":"run1","selected_node_ids":["n1"],)"
       R"("skipped_completed_node_ids":["n0"],"canvas_status":"idle"})"},
      {"timeline read",
       [] {
         return json::Marshal(TimelineReadRequest{"p1", "w1", {}});
       },
       R"({"project_id":"p1","workflow_node_id":"w1"})"},
      {"timeline commit without patch writes null",
       [] {
         // An empty raw patch is written as null and keeps its key, unlike the empty delete_ids of
         // a commit request, which is dropped.
         return json::Marshal(TimelineCommitRequest{"p1", "w1", "k1", {}});
       },
       R"({"project_id":"p1","workflow_node_id":"w1","idempotency_key":"k1","patch":null})"},
      {"timeline commit",
       [] {
         return json::Marshal(
             TimelineCommitRequest{"p1", "w1", "k1", json::RawJSON{R"({"ops": []})"}});
       },
       R"({"project_id":"p1","workflow_node_id":"w1","idempotency_key":"k1","patch":{"ops":[]}})"},
      {"embed session request", [] { return json::Marshal(EmbedSessionRequest{"p1"}); },
       R"({"project_id":"p1"})"},
      {"embed session result",
       [] {
         // The empty fifth member is the backend id, and its key is left out, as are the user's
         // empty email and name. The false permission is written.
         EmbedSessionResult r{"p1",
                              "w1",
                              "cv1",
                              "th1",
                              "",
                              "tok",
                              "2025-01-01T00:00:00Z",
                              EmbedSessionUser{42, "sub-1", "", ""},
                              EmbedSessionPermissions{true, false, true}};
         return json::Marshal(r);
       },
       R"({"project_id":"p1","workspace_id":"w1","canvas_id":"cv1","thread_id":"th1",)"
       R"("access_token":"tok","expires_at":"2025-01-01T00:00:00Z","user":{"user_id":42,)"
       R"("sub":"sub-1"},"permissions":{"can_read":true,"can_write":false,"can_execute":true}})"},
      {"embed session result with optional keys",
       [] {
         // Here the optional keys are filled and the rest stay at their defaults, which shows that
         // empty strings and false permissions keep their keys. The id -1 checks that the number
         // is signed.
         EmbedSessionResult r;
         r.BackendID = "b1";
         r.User = EmbedSessionUser{-1, "s", "a@b.c", "Ann"};
         return json::Marshal(r);
       },
       R"({"project_id":"","workspace_id":"","canvas_id":"","thread_id":"","backend_id":"b1",)"
       R"("access_token":"","expires_at":"","user":{"user_id":-1,"sub":"s","email":"a@b.c",)"
       R"("name":"Ann"},"permissions":{"can_read":false,"can_write":false,"can_execute":false}})"},
  };
  for (const EncodeCase& c : cases) {
    Result<std::string> got = c.encode();
    // The result is checked before *got reads its value in the next line.
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CanvasRecordsTest, CommitRequestKeepsRawValuesWhenDecoding) {
  CommitRequest r;
  // Lenient mode skips the key "unknown". The nodes stay unparsed, so an object, a null and a
  // number can share one list, and delete_ids accepts a string.
  ZELNOR_ASSERT_OK(
      json::Unmarshal(R"({"project_id":"p","nodes":[{"id":"n1"},null,3],"delete_ids":"x",)"
                      R"("unknown":1})",
                      &r, json::kLenient));
  // The size must hold before the indexing below. The null counts as an element, which puts the 3
  // at index 2.
  ASSERT_EQ(r.Nodes.size(), 3u);
  EXPECT_EQ(r.Nodes[0].bytes, R"({"id":"n1"})");
  EXPECT_EQ(r.Nodes[2].bytes, "3");
  EXPECT_EQ(r.DeleteIDs.bytes, R"("x")");
  // A fresh record keeps the earlier decode out of this check; the same unknown key now makes
  // decoding fail.
  CommitRequest strict;
  EXPECT_FALSE(json::Unmarshal(R"({"unknown":1})", &strict, json::kStrict).ok());
}

TEST(CanvasRecordsTest, Sentinels) {
  EXPECT_EQ(ErrBindingRequired.Text(), "CANVAS_TIMELINE_BINDING_REQUIRED");
  EXPECT_EQ(ErrTargetConflict.Text(), "CANVAS_TARGET_CONFLICT");
  EXPECT_EQ(ErrConflict.Text(), "CANVAS_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(ErrBusy.Text(), "CANVAS_TARGET_BUSY");
  // Two conflicts with different texts must not match each other, or code that branches on Is
  // would confuse them.
  EXPECT_FALSE(ErrConflict.Is(ErrTargetConflict));
}

}  // namespace
}  // namespace zelnor::capabilitycanvas
