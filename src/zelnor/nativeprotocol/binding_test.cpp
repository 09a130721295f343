#include "zelnor/nativeprotocol/binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/binding_internal.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {
namespace {

constexpr std::string_view kProdLane = "environment=prod;runtime_queue=tob-native";

NativeProtocolBinding ValidBinding() {
  NativeProtocolBinding b;
  b.TaskID = "task-1";
  b.RunID = "run-1";
  b.ProjectID = "project-1";
  b.ThreadID = "thread-1";
  b.ConversationID = "conversation-1";
  b.UserID = 42;
  b.Protocol = "native-members-v1";
  b.BackendLane = std::string(kProdLane);
  b.APBaseURL = "https://ap.example.test";
  b.APTenantID = "tenant-1";
  b.APConversationID = "ap-conversation-1";
  b.APPresetID = "preset-1";
  b.AllowedTools = {{"workflow_prepare_generation_batch", "call"},
                    {"workflow_execute_generation_batch", "approval"}};
  return b;
}

TEST(NativeProtocolBindingTest, JSONFormWritesEveryKeyInOrder) {
  Result<std::string> text = json::Marshal(ValidBinding());
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"task_id":"task-1","run_id":"run-1","project_id":"project-1",)"
                   R"("thread_id":"thread-1","conversation_id":"conversation-1","user_id":42,)"
                   R"("protocol":"native-members-v1",)"
                   R"("backend_lane":"environment=prod;runtime_queue=tob-native",)"
                   R"("ap_base_url":"https://ap.example.test","ap_tenant_id":"tenant-1",)"
                   R"("ap_conversation_id":"ap-conversation-1","ap_preset_id":"preset-1",)"
                   R"("allowed_tools":{"workflow_execute_generation_batch":"approval",)"
                   R"("workflow_prepare_generation_batch":"call"}})");
  NativeProtocolBinding back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back, json::kStrictExact));
  EXPECT_EQ(back, ValidBinding());
}

TEST(NativeProtocolBindingTest, BaseURLTable) {
  struct Case {
    std::string url;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"https://ap.example.test", true},
      {"http://ap.example.test", true},
      {"http://ap.example.test:8080", true},
      {"http://127.0.0.1:9000", true},
      {"http://[::1]:9000", true},
      {"HTTPS://ap.example.test", true},  // a parsed scheme has no case
      {"https://ap.example.test/", false},
      {"https://ap.example.test/v1", false},
      {"https://user@ap.example.test", false},
      {"https://user:secret@ap.example.test", false},
      {"https://ap.example.test?x=1", false},
      {"https://ap.example.test?", false},
      {"https://ap.example.test#top", false},
      {"https://ap.example.test#", false},
      {"ftp://ap.example.test", false},
      {"wss://ap.example.test", false},
      {"https://", false},
      {"https://:8080", false},
      {"https:ap.example.test", false},
      {"ap.example.test", false},
      {"//ap.example.test", false},
      {"https://ap example.test", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(validNativeProtocolBaseURL(c.url), c.valid);
    NativeProtocolBinding b = ValidBinding();
    b.APBaseURL = c.url;
    EXPECT_EQ(b.valid(), c.valid);
  }
}

TEST(NativeProtocolBindingTest, AllowedToolsTable) {
  struct Case {
    std::string name;
    std::map<std::string, CallKind> tools;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"one call", {{"ask_user_question", "approval"}}, true},
      {"inner space in a name", {{"ask user", "call"}}, true},
      {"no tools", {}, false},
      {"empty name", {{"", "call"}}, false},
      {"padded name", {{" ask_user_question", "approval"}}, false},
      {"name with a trailing tab", {{"ask_user_question\t", "approval"}}, false},
      {"kind in capitals", {{"ask_user_question", "Approval"}}, false},
      {"kind CALL", {{"ask_user_question", "CALL"}}, false},
      {"empty kind", {{"ask_user_question", ""}}, false},
      {"padded kind", {{"ask_user_question", "call "}}, false},
      {"another kind", {{"ask_user_question", "result"}}, false},
      {"one bad among good", {{"a", "call"}, {"b", "approval"}, {"c", "deny"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeProtocolBinding b = ValidBinding();
    b.AllowedTools = c.tools;
    EXPECT_EQ(b.valid(), c.valid);
  }
}

TEST(NativeProtocolBindingTest, FieldTable) {
  using Edit = std::function<void(NativeProtocolBinding&)>;
  struct Case {
    std::string name;
    Edit edit;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](NativeProtocolBinding&) {}, true},
      {"long ids have no limit",
       [](NativeProtocolBinding& b) { b.TaskID = std::string(4096, 't'); }, true},
      {"inner spaces", [](NativeProtocolBinding& b) { b.APPresetID = "preset one"; }, true},
      {"any lane text", [](NativeProtocolBinding& b) { b.BackendLane = "lane"; }, true},
      {"other protocol", [](NativeProtocolBinding& b) { b.Protocol = "native-members-v2"; }, false},
      {"protocol in capitals", [](NativeProtocolBinding& b) { b.Protocol = "NATIVE-MEMBERS-V1"; },
       false},
      {"padded protocol", [](NativeProtocolBinding& b) { b.Protocol = "native-members-v1 "; },
       false},
      {"user 0", [](NativeProtocolBinding& b) { b.UserID = 0; }, false},
      {"negative user", [](NativeProtocolBinding& b) { b.UserID = -7; }, false},
      {"empty task", [](NativeProtocolBinding& b) { b.TaskID.clear(); }, false},
      {"padded run", [](NativeProtocolBinding& b) { b.RunID = " run-1"; }, false},
      {"empty project", [](NativeProtocolBinding& b) { b.ProjectID.clear(); }, false},
      {"padded thread", [](NativeProtocolBinding& b) { b.ThreadID = "thread-1\n"; }, false},
      {"empty conversation", [](NativeProtocolBinding& b) { b.ConversationID.clear(); }, false},
      {"empty lane", [](NativeProtocolBinding& b) { b.BackendLane.clear(); }, false},
      {"padded base URL", [](NativeProtocolBinding& b) { b.APBaseURL = " https://ap.test"; },
       false},
      {"empty tenant", [](NativeProtocolBinding& b) { b.APTenantID.clear(); }, false},
      {"blank runtime conversation",
       [](NativeProtocolBinding& b) { b.APConversationID = "\xc2\xa0"; }, false},
      {"empty preset", [](NativeProtocolBinding& b) { b.APPresetID.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeProtocolBinding b = ValidBinding();
    c.edit(b);
    EXPECT_EQ(b.valid(), c.valid);
  }
}

TEST(NativeProtocolBindingTest, ScopeAndRoute) {
  const NativeProtocolBinding b = ValidBinding();
  const Scope scope = b.Scope();
  EXPECT_EQ(scope, (Scope{"https://ap.example.test", "tenant-1", "42", "task-1",
                          "native-members-v1", std::string(kProdLane)}));
  ZELNOR_EXPECT_OK(scope.key());
  EXPECT_EQ(b.Route(),
            (NativeProtocolRoute{"https://ap.example.test", "tenant-1", std::string(kProdLane)}));
}

TEST(NativeProtocolRouteTest, AllowsInvocationFromTable) {
  const NativeProtocolRoute frozen{"https://ap.example.test", "tenant-1",
                                   "environment=prod;runtime_queue=tob-native"};
  struct Case {
    std::string name;
    NativeProtocolRoute serving;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"same route", frozen, true},
      {"ordinary queue of the environment",
       {frozen.APBaseURL, frozen.APTenantID, "environment=prod;runtime_queue=tob-native-a1"},
       true},
      {"other base URL",
       {"https://ap2.example.test", frozen.APTenantID, frozen.BackendLane},
       false},
      {"base URL with a slash",
       {"https://ap.example.test/", frozen.APTenantID, frozen.BackendLane},
       false},
      {"base URL in capitals",
       {"https://AP.example.test", frozen.APTenantID, frozen.BackendLane},
       false},
      {"other tenant", {frozen.APBaseURL, "tenant-2", frozen.BackendLane}, false},
      {"tenant in capitals", {frozen.APBaseURL, "Tenant-1", frozen.BackendLane}, false},
      {"other environment",
       {frozen.APBaseURL, frozen.APTenantID, "environment=beta;runtime_queue=tob-native"},
       false},
      {"history queue",
       {frozen.APBaseURL, frozen.APTenantID, "environment=prod;runtime_queue=tob-native-blue-1"},
       false},
      {"empty lane", {frozen.APBaseURL, frozen.APTenantID, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frozen.AllowsInvocationFrom(c.serving), c.allowed);
  }
  // A frozen ordinary queue takes the base queue of its environment.
  const NativeProtocolRoute ordinary{frozen.APBaseURL, frozen.APTenantID,
                                     "environment=prod;runtime_queue=tob-native-a1"};
  EXPECT_TRUE(ordinary.AllowsInvocationFrom(frozen));
  // Empty lanes never match, not even each other.
  const NativeProtocolRoute empty{frozen.APBaseURL, frozen.APTenantID, ""};
  EXPECT_FALSE(empty.AllowsInvocationFrom(empty));
}

TEST(CompareNativeProtocolJSONTest, CanonicalFormsDecide) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[true,null]})", R"({"b": [true, null], "a": 1})", true},
      {R"({"t":"<x>"})", R"({"t":"\u003cx\u003e"})", true},
      {R"({"a":1})", R"({"a":1.0})", false},  // numbers compare by their literal text
      {R"({"a":"1"})", R"({"a":1})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"([1,2])", R"([2,1])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    Status st = CompareNativeProtocolJSON(c.a, c.b);
    if (c.same) {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrConflict));
    }
  }
  // A document that is not canonical JSON is refused as invalid, whichever side it is on.
  for (std::string_view bad : {R"({"a":1,"a":2})", R"({"a":1} x)", "", "{"}) {
    SCOPED_TRACE(bad);
    Status left = CompareNativeProtocolJSON(bad, R"({"a":1})");
    Status right = CompareNativeProtocolJSON(R"({"a":1})", bad);
    ASSERT_FALSE(left.ok());
    ASSERT_FALSE(right.ok());
    EXPECT_TRUE(left.error().Is(ErrInvalid));
    EXPECT_TRUE(right.error().Is(ErrInvalid));
    EXPECT_FALSE(left.error().Is(ErrConflict));
  }
}

}  // namespace
}  // namespace zelnor::nativeprotocol
