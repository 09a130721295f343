/*
 * Pins the exact JSON text of the task records and checks how they decode. The Encoding test runs
 * a table of cases, each of which builds a record, marshals it and compares the whole string, so
 * key order, left-out keys and escapes all count. The other tests check the schema descriptions of
 * StartRequest, decoding through embedded records in lenient and strict mode, and values that must
 * survive a decode. MinimalTask and kTaskKeys describe the same task as a record and as text, and
 * have to be changed together.
 */
#include "zelnor/capability/taskrecords/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilitytasks {
namespace {

// Holds a function rather than a record, because each case builds a different type; they only
// share the encoded string as a result.
struct EncodeCase {
  std::string name;
  std::function<zelnor::Result<std::string>()> encode;
  std::string want;
};

// Sets just the five members that are written without kOmitEmpty, so the cases can add optional
// ones and see exactly what changes.
Task MinimalTask() {
  Task t;
  t.TaskID = "t1";
  t.ProjectID = "p1";
  t.ConversationID = "c1";
  t.Status = "running";
  t.CanvasURL = "https://app/canvas?p=1&t=2";
  return t;
}

// Has no braces, so a case can append more keys before closing the object. The same text serves as
// expected output and as input for the decode test.
constexpr char kTaskKeys[] =
    R"("task_id":"t1","project_id":"p1","conversation_id":"c1","status":"running",)"
    R"("canvas_url":"https://app/canvas?p=1\u0026t=2")";

// Shared by the result case. ObjectHash is set to "h" here, yet the expected JSON of the download
// has no such key, so the case also shows that the hash is not sent.
capabilityresources::Download SampleDownload() {
  capabilityresources::Download d;
  // Filled by position: project, workspace, resource, version, name, media type and status, the
  // order in which the keys appear in the expected text.
  d.Base = {"p1", "w1", "r1", "v1", "out.mp4", "video/mp4", "ready"};
  d.ObjectHash = "h";
  d.URL = "https://dl/x";
  d.MimeType = "video/mp4";
  // The last two arguments are nanoseconds and the zone offset in seconds; with both at zero the
  // text ends in "05Z", without a fraction.
  d.ExpiresAt = Time::Date(2025, 1, 2, 3, 4, 5, 0, 0);
  return d;
}

TEST(TaskRecordsTest, Encoding) {
  const std::string task_keys = kTaskKeys;
  const std::vector<EncodeCase> cases = {
      {"start request leaves out the host context and empty optionals",
       [] {
         StartRequest r;
         // Filled in on purpose: the expected text must not contain it, which proves that the host
         // context stays in the process.
         r.HostContext.bytes = R"({"secret":1})";
         r.RequestID = "req-1";
         r.Query = "make a video";
         return json::Marshal(r);
       },
       R"({"request_id":"req-1","query":"make a video"})"},
      {"full start request",
       [] {
         // RequireApproval is false here and still appears in the output, because kOmitEmpty looks
         // at whether the optional is set and not at the value in it.
         return json::Marshal(
             StartRequest{{}, "req-1", "p1", "q", "existing", "c1", false, "high"});
       },
       R"({"request_id":"req-1","project_id":"p1","query":"q","conversation_mode":"existing",)"
       R"("conversation_id":"c1","require_approval":false,"thinking_level":"high"})"},
      {"minimal task", [] { return json::Marshal(MinimalTask()); }, "{" + task_keys + "}"},
      {"task with pending actions",
       [] {
         Task t = MinimalTask();
         t.ActionURL = "https://app/a";
         t.PollAfterSeconds = 5;
         t.RetryStart = true;
         t.Reason = "waiting";
         // Covers the left-out strings inside nested lists: the empty input type and the first
         // option's empty description give no key, while the false MultiSelect is still written.
         // The extra braces build the vector inside its optional.
         PendingAction ask{"question",
                           "a1",
                           Question{false,
                                    {{QuestionItem{"",
                                                   "q1",
                                                   "Which?",
                                                   {{QuestionOption{"o1", "One", ""},
                                                     QuestionOption{"o2", "Two", "second"}}},
                                                   false,
                                                   true}}},
                                    true},
                           {}};
         // The first member's spec has uneven spacing and must come out compact, as
         // {"model":"x","n":[1,2]}. The second has neither spec nor estimate, so both keys must be
         // missing.
         PendingAction approve{
             "approval",
             "a2",
             std::nullopt,
             {ApprovalMember{"m1", "n1", "Video",
                             json::RawJSON{R"({ "model" : "x" , "n":[1, 2] })"}, 12.5},
              ApprovalMember{"m2", "n2", "Image", {}, std::nullopt}}};
         // Reason was set before the actions but is expected after them, since the order comes
         // from the record table and not from the assignments.
         t.PendingActions = {ask, approve};
         return json::Marshal(t);
       },
       "{" + task_keys +
           R"(,"action_url":"https://app/a","poll_after_seconds":5,"retry_start":true,)"
           R"("pending_actions":[{"kind":"question","action_id":"a1","question":{"questions":[)"
           R"({"question_item_id":"q1","question":"Which?","options":[)"
           R"({"option_id":"o1","label":"One"},)"
           R"({"option_id":"o2","label":"Two","description":"second"}],"multi_select":false,)"
           R"("allow_other":true}],"allow_skip":true}},{"kind":"approval","action_id":"a2",)"
           R"("members":[{"member_id":"m1","node_id":"n1","node_label":"Video",)"
           R"("spec":{"model":"x","n":[1,2]},"estimated_credits":12.5},)"
           R"({"member_id":"m2","node_id":"n2","node_label":"Image"}]}],"reason":"waiting"})"},
      {"respond request with an answer",
       [] {
         // One entry has only options and the other only text, so each shows the other's key being
         // left out. The empty Decisions list must leave no key either.
         RespondRequest r{"t1",
                          "a1",
                          QuestionAnswer{"",
                                         {QuestionAnswerEntry{"q1", {"o1", "o2"}, ""},
                                          QuestionAnswerEntry{"q2", {}, "other"}},
                                         false},
                          {}};
         return json::Marshal(r);
       },
       R"({"task_id":"t1","action_id":"a1","answer":{"answers":[{"question_item_id":"q1",)"
       R"("selected_option_ids":["o1","o2"]},{"question_item_id":"q2","other_text":"other"}]}})"},
      {"respond request with decisions, one undecided",
       [] {
         // The undecided member must be written as null. If its key were dropped, a client could
         // not see that the member was listed without a decision.
         return json::Marshal(
             RespondRequest{"t1",
                            "a2",
                            std::nullopt,
                            {MemberDecision{"m1", true}, MemberDecision{"m2", std::nullopt}}});
       },
       R"({"task_id":"t1","action_id":"a2","decisions":[{"member_id":"m1","approved":true},)"
       R"({"member_id":"m2","approved":null}]})"},
      {"empty answer object is still written when present",
       [] {
         // The answer holds nothing but the skip flag, and its object must still be there with
         // that single key.
         return json::Marshal(RespondRequest{"t1", "a1", QuestionAnswer{"", {}, true}, {}});
       },
       R"({"task_id":"t1","action_id":"a1","answer":{"skipped":true}})"},
      {"respond receipt",
       [] {
         // Zero pending decisions must show up as 0 and not vanish.
         return json::Marshal(RespondReceipt{"t1", "a1", 2, 0, true});
       },
       R"({"task_id":"t1","action_id":"a1","decisions_saved":2,"pending_decisions":0,)"
       R"("resume_queued":true})"},
      {"result without receipt embeds the task first (absent downloads are null)",
       [] {
         // Receipt and Downloads are both left unset to show the contrast: the first gives no key,
         // the second gives null.
         Result r;
         r.Task = MinimalTask();
         r.DownloadStatus = "none";
         return json::Marshal(r);
       },
       "{" + task_keys + R"(,"downloads":null,"download_status":"none"})"},
      {"result with receipt and download",
       [] {
         // The largest case: it goes through each level of nesting in a result, with embedded
         // records at the top, in the receipt and in the download.
         Result r;
         r.Task = MinimalTask();
         ResultReceipt receipt;
         receipt.TaskID = "t1";
         receipt.RootRunID = "run1";
         receipt.ProjectID = "p1";
         // 6000 nanoseconds are 6 microseconds, so the expected fraction is .000006, with trailing
         // zeros cut.
         receipt.CapturedAt = Time::Date(2025, 1, 2, 3, 4, 5, 6000, 0);
         receipt.Results.GraphRevision = "g7";
         receipt.Results.DeliveryStatus = "complete";
         TerminalOutput node;
         node.NodeID = "n1";
         node.Status = "succeeded";
         node.Outputs = std::vector<OutputRef>{{"video", "r1", "v1", "", "", "video/mp4", ""}};
         StructuredOutput text_out;
         text_out.OutputKey = "caption";
         text_out.Kind = "text";
         // Set to an empty string rather than left unset, so "text":"" is expected. The second
         // structured output leaves Text unset and must have no such key.
         text_out.Text = "";
         text_out.Status = "ok";
         StructuredOutput value_out;
         value_out.OutputKey = "meta";
         value_out.Kind = "json";
         value_out.WrapperKinds = {"list"};
         value_out.Value.bytes = "[1, {\"a\" : \"<b>\"}]";
         value_out.Resources = {OutputRef{"k", "r2", "v2", "hash", "bind", "", "item"}};
         value_out.Status = "ok";
         value_out.Reason = "r";
         node.StructuredOutputs = {text_out, value_out};
         receipt.Results.Nodes = std::vector<TerminalOutput>{node};
         // The empty node interface must be left out of the issue.
         receipt.Results.Issues = {ExecutionIssue{"n2", "", "failed", "E1"}};
         r.Receipt = receipt;
         ResultDownload dl;
         dl.NodeID = "n1";
         dl.OutputKey = "video";
         dl.Download = SampleDownload();
         r.Downloads = std::vector<ResultDownload>{dl};
         r.DownloadStatus = "ready";
         return json::Marshal(r);
       },
       "{" + task_keys +
           R"(,"receipt":{"task_id":"t1","root_run_id":"run1","project_id":"p1",)"
           R"("captured_at":"2025-01-02T03:04:05.000006Z","graph_revision":"g7",)"
           R"("delivery_status":"complete","nodes":[{"node_id":"n1","status":"succeeded",)"
           R"("outputs":[{"output_key":"video","resource_id":"r1","version_id":"v1",)"
           R"("media_type":"video/mp4"}],"structured_outputs":[{"output_key":"caption",)"
           R"("kind":"text","text":"","status":"ok"},{"output_key":"meta","kind":"json",)"
           R"("wrapper_kinds":["list"],"value":[1,{"a":"\u003cb\u003e"}],"resources":[)"
           R"({"output_key":"k","resource_id":"r2","version_id":"v2","object_hash":"hash",)"
           R"("storage_binding":"bind","item_id":"item"}],"status":"ok","reason":"r"}]}],)"
           R"("issues":[{"node_id":"n2","status":"failed","code":"E1"}]},)"
           R"("downloads":[{"node_id":"n1","output_key":"video","project_id":"p1",)"
           R"("workspace_id":"w1","resource_id":"r1","version_id":"v1","name":"out.mp4",)"
           R"("media_type":"video/mp4","status":"ready","url":"https://dl/x",)"
           R"("mime_type":"video/mp4","expires_at":"2025-01-02T03:04:05Z"}],)"
           R"("download_status":"ready"})"},
      {"receipt without issues or nodes (an absent list is null)",
       [] {
         // Almost everything stays at its default, to show which keys survive: the strings are
         // written as "", the unset Nodes as null, and the empty Issues list is gone.
         ResultReceipt receipt;
         // An offset of 3600 seconds must be kept as +01:00. The clock time stays 03:04:05 and is
         // not shifted to UTC.
         receipt.CapturedAt = Time::Date(2025, 1, 2, 3, 4, 5, 0, 3600);
         return json::Marshal(receipt);
       },
       R"({"task_id":"","root_run_id":"","project_id":"",)"
       R"("captured_at":"2025-01-02T03:04:05+01:00",)"
       R"("graph_revision":"","delivery_status":"","nodes":null})"},
      {"canvas view",
       [] {
         // The revision is empty and must leave no key, while the second node's output count of 0
         // must be written.
         CanvasView v{
             "t1",
             "p1",
             "u",
             "running",
             "building",
             "",
             2,
             true,
             {{CanvasViewNode{"n1", "", "done", 1}, CanvasViewNode{"n2", "video", "queued", 0}}},
             {{CanvasViewEdge{"n1", "n2"}}}};
         return json::Marshal(v);
       },
       R"({"task_id":"t1","project_id":"p1","canvas_url":"u","status":"running",)"
       R"("graph_status":"building","total_nodes":2,"truncated":true,"nodes":[)"
       R"({"id":"n1","status":"done","output_count":1},)"
       R"({"id":"n2","interface":"video","status":"queued","output_count":0}],)"
       R"("edges":[{"source":"n1","target":"n2"}]})"},
  };
  for (const EncodeCase& c : cases) {
    zelnor::Result<std::string> got = c.encode();
    // Checked before the result is read, since the comparison below needs a value. The case name
    // is added because all cases fail at the same lines.
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Reads the descriptions from the record table, where a schema would find them, and not from the
// constants, so a Field that lost its description would fail the test.
TEST(TaskRecordsTest, StartRequestDescriptionsAreDeclared) {
  // Both start empty, so a key that is renamed or missing from the table makes the comparison
  // fail.
  std::string require, thinking;
  for (const auto& field : StartRequest::JsonRecord().fields()) {
    if (field->key == "require_approval") require = field->description;
    if (field->key == "thinking_level") thinking = field->description;
  }
  EXPECT_EQ(require,
            "Initial Ask preference (default true). Existing conversation mode and pending "
            "approvals remain authoritative.");
  EXPECT_EQ(thinking, "low, medium, high or xhigh; omitted inherits Gateway defaults");
}

TEST(TaskRecordsTest, ResultDecodesLenientlyThroughEmbeddedRecords) {
  // The input mixes keys that no record declares, such as "unknown" at the top and "future" inside
  // a node, with gaps such as the receipt's missing root_run_id. Lenient decoding has to step over
  // both.
  const std::string text =
      std::string("{") + kTaskKeys +
      R"(,"unknown":{"deep":[1,2,3]},"receipt":{"task_id":"t1",)"
      R"("captured_at":"2025-01-02T03:04:05Z",)"
      R"("graph_revision":"g","nodes":[{"node_id":"n","outputs":[],"future":true}]},)"
      R"("downloads":[{"node_id":"n1","output_key":"video","resource_id":"r1",)"
      R"("url":"https://dl/x",)"
      R"("expires_at":"2025-01-02T03:04:05Z","can_download":true}],"download_status":"ready"})";
  Result r;
  ASSERT_TRUE(json::Unmarshal(text, &r, json::kLenient).ok());
  EXPECT_EQ(r.Task, MinimalTask());
  ASSERT_TRUE(r.Receipt.has_value());
  EXPECT_EQ(r.Receipt->Results.GraphRevision, "g");
  ASSERT_EQ(r.Receipt->Results.Nodes->size(), 1u);
  EXPECT_EQ(r.Receipt->Results.Nodes->at(0).NodeID, "n");
  ASSERT_EQ(r.Downloads->size(), 1u);
  // The resource_id key sits directly in the download object but belongs to Base, so it has to
  // pass through two levels of embedding.
  EXPECT_EQ(r.Downloads->at(0).Download.Base.ResourceID, "r1");
  EXPECT_EQ(r.Downloads->at(0).Download.CanDownload, std::optional<bool>(true));
  EXPECT_EQ(r.DownloadStatus, "ready");

  // The same text must fail in strict mode, which shows that the lenient pass succeeded because of
  // its mode. A fresh record is used so that nothing carries over from the first decode.
  Result strict;
  EXPECT_FALSE(json::Unmarshal(text, &strict, json::kStrict).ok());
}

TEST(TaskRecordsTest, RoundTrips) {
  // An explicit null must leave the optional unset and must not be read as false, which would turn
  // "undecided" into a refusal.
  MemberDecision undecided;
  ZELNOR_ASSERT_OK(
      json::Unmarshal(R"({"member_id":"m","approved":null})", &undecided, json::kStrict));
  EXPECT_FALSE(undecided.Approved.has_value());

  ApprovalMember member;
  // Strict mode rejects undeclared keys but not missing ones: node_id and node_label are absent
  // here and decode to empty strings.
  ZELNOR_ASSERT_OK(
      json::Unmarshal(R"({"member_id":"m","spec":{"a": [1, 2.50]},"estimated_credits":1e2})",
                      &member, json::kStrict));
  EXPECT_EQ(member.EstimatedCredits, std::optional<double>(100));
  // Numbers are treated in two ways. The estimate is parsed, so 1e2 comes back as 100, while the
  // 2.50 inside the raw spec keeps its digits and only the space is removed.
  EXPECT_EQ(json::Marshal(member).value(),
            R"({"member_id":"m","node_id":"","node_label":"","spec":{"a":[1,2.50]},)"
            R"("estimated_credits":100})");

  StructuredOutput out;
  ZELNOR_ASSERT_OK(json::Unmarshal(R"({"text":"","value":null})", &out, json::kStrict));
  // An empty string in the input must give a set optional, so that encoding the record again would
  // still write the text key.
  EXPECT_EQ(out.Text, std::optional<std::string>(""));
}

}  // namespace
}  // namespace zelnor::capabilitytasks
