// A graph submission fixture for the tests of native plans: a resource attachment, a garment
// selection, a preview, image members and video editor members, written in frozen form with every
// member record repeating the plan as the preparer writes it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/native/execution_plan.h"
#include "zelnor/workflow/native/frozen_inputs.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/native/member_execution.h"
#include "zelnor/workflow/native/native_member_records.h"

namespace zelnor::workflow::nativetesting {

inline std::string ContentKeyOf(const std::string& text) {
  Result<json::Value> value = DecodeGenericJSON(text);
  EXPECT_TRUE(value);
  return *NativeContentKey(*value);
}

// A plan of one task node with the given input refs, as compiled for workflow "exec".
inline CompiledPlan OneNodePlan(std::string refs,
                                std::string nodeInterface = "media.generate.image") {
  CompiledPlan plan;
  plan.SchemaVersion = 1;
  plan.WorkflowID = "exec";
  plan.Version = 1;
  CompiledPlanNode node;
  node.NodeID = "n1";
  node.NodeType = "task";
  node.NodeInterface = std::move(nodeInterface);
  node.InputRefs = RawMessage(std::move(refs));
  plan.Nodes.push_back(std::move(node));
  return plan;
}

inline GraphDraftNode DraftNode(std::string id, std::string nodeInterface, std::string refs,
                                std::string type = "task") {
  GraphDraftNode node;
  node.ID = std::move(id);
  node.NodeType = std::move(type);
  node.NodeInterface = std::move(nodeInterface);
  node.InputRefs = RawMessage(std::move(refs));
  return node;
}

inline GraphDraftEdge DraftEdge(std::string source, std::string target, std::string handle) {
  GraphDraftEdge edge;
  edge.ID = source + "->" + target;
  edge.Source = std::move(source);
  edge.Target = std::move(target);
  edge.TargetHandle = std::move(handle);
  return edge;
}

inline FrozenResourceRef StoredPin(const std::string& id) {
  return FrozenResourceRef{"", id, "v-" + id, "", "objects/" + id};
}

// The plan and the members; Snapshot() writes them into a prepared request.
struct GraphFixture {
  NativeExecutionPlan Plan;
  std::map<std::string, NativeMediaSnapshot> Records;  // by node id, in the members' order below
  std::vector<std::string> MemberOrder;
  std::map<std::string, nativeprotocol::PreparedMember> Members;
  std::map<std::string, std::string> RawRecords;  // a member's execution JSON written as is
  std::string RawOptions;                         // the options written as is

  nativeprotocol::PreparedSnapshot Snapshot() const {
    nativeprotocol::PreparedSnapshot snapshot;
    snapshot.OperationID = "op-1";
    for (const std::string& id : MemberOrder) {
      nativeprotocol::PreparedMember member = Members.at(id);
      auto raw = RawRecords.find(id);
      Result<std::string> record = json::Marshal(Records.at(id));
      EXPECT_TRUE(record) << record.error().Text();
      member.Execution = json::RawJSON{raw != RawRecords.end() ? raw->second
                                       : record                ? *record
                                                               : std::string()};
      snapshot.Members.push_back(std::move(member));
    }
    Result<std::string> plan = json::Marshal(Plan);
    EXPECT_TRUE(plan) << plan.error().Text();
    std::string options =
        "{\"canvas_id\":\"c1\",\"execution_plan\":" + (plan ? *plan : std::string("null")) + "}";
    snapshot.Options = json::RawJSON{RawOptions.empty() ? std::move(options) : RawOptions};
    return snapshot;
  }

  // Makes node `id` a member whose record repeats the plan (resources given by identity key).
  void AddMember(const std::string& id, std::vector<std::string> resourceKeys = {}) {
    const GraphDraftNode* draftNode = nullptr;
    for (const GraphDraftNode& node : Plan.Draft.Nodes) {
      if (node.ID == id) draftNode = &node;
    }
    ASSERT_NE(draftNode, nullptr) << id;
    Result<NativeMediaSnapshot> record = NativeMemberRecordOf(Plan, id, resourceKeys);
    ASSERT_TRUE(record) << record.error().Text();
    Records[id] = std::move(*record);

    nativeprotocol::PreparedMember member;
    member.LogicalHandle = id;
    member.NodeID = id;
    member.NodeInterface = draftNode->NodeInterface;
    member.OutputSlot =
        std::string(FindNativeMemberInterface(draftNode->NodeInterface)->OutputSlot);
    Members[id] = std::move(member);
    MemberOrder.push_back(id);
    Plan.ExecutionNodeIDs.push_back(id);
  }
};

// The prompt of the fixture's run input and its content key.
inline const std::string& PromptKey() {
  static const std::string key = ContentKeyOf("\"a red dress\"");
  return key;
}
inline const std::string& CountKey() {
  static const std::string key = ContentKeyOf("1");
  return key;
}

// The frozen value map of the fixture.
inline std::string FixtureInputRefs() {
  std::map<std::string, std::string> values = {{PromptKey(), "\"a red dress\""}, {CountKey(), "1"}};
  std::string out = "{";
  for (const auto& [key, value] : values) {
    if (out.size() > 1) out += ',';
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// att (attachment, no member) -> pre (preview) -> img1; gar (garment) -> img2; `editors` video
// editor nodes ved1.. standing alone. Every node but att is a member; img1 carries an entity pin.
// `beforeMembers` changes the plan before the member records are derived from it; `extraPins`
// adds resources (by identity key) to members' records.
inline GraphFixture BuildGraphFixture(
    int editors = 1, const std::function<void(GraphFixture&)>& beforeMembers = {},
    const std::map<std::string, std::vector<std::string>>& extraPins = {}) {
  GraphFixture f;
  f.Plan.Mode = "full_dag";
  const std::string prompt = R"({"$ref":["run","input",")" + PromptKey() + R"("]})";
  const std::string count = R"({"$ref":["run","input",")" + CountKey() + R"("]})";
  f.Plan.Draft.Nodes = {
      DraftNode("att", "workflow.resource.attach", R"({"resource_id":"res-1"})"),
      DraftNode("gar", "media.generate.garment",
                R"({"selected_items":[{"resource_id":"res-2","slot":"top"}]})"),
      DraftNode("pre", "media.resource.preview", "{}"),
      DraftNode(
          "img1", "media.generate.image",
          R"({"model":"seedream-4","prompt":)" + prompt + R"(,"options":{"count":)" + count + "}}"),
      DraftNode("img2", "media.generate.image",
                R"({"model":"seedream-4","prompt":)" + prompt + "}"),
  };
  for (int i = 1; i <= editors; ++i) {
    f.Plan.Draft.Nodes.push_back(DraftNode("ved" + std::to_string(i), "workflow.video_editor",
                                           R"({"storyboard_id":"sb-)" + std::to_string(i) + "\"}"));
  }
  f.Plan.Draft.Edges = {DraftEdge("att", "pre", "resources"), DraftEdge("pre", "img1", "resources"),
                        DraftEdge("gar", "img2", "resources")};
  f.Plan.InputRefs = RawMessage(FixtureInputRefs());
  f.Plan.Resources = {StoredPin("res-1"), StoredPin("res-2"),
                      FrozenResourceRef{"https://cdn.example.com/clip.mp4", "", "", "", ""}};
  f.Plan.EntityPins = {{"img1", "entity-7"}};
  if (beforeMembers) beforeMembers(f);
  auto pins = [&](const std::string& id, std::vector<std::string> keys) {
    if (auto extra = extraPins.find(id); extra != extraPins.end()) {
      keys.insert(keys.end(), extra->second.begin(), extra->second.end());
    }
    return keys;
  };
  f.AddMember("gar", pins("gar", {"res-2"}));
  f.AddMember("pre", pins("pre", {}));
  f.AddMember("img1", pins("img1", {"res-1"}));
  f.AddMember("img2", pins("img2", {}));
  for (int i = 1; i <= editors; ++i) {
    const std::string id = "ved" + std::to_string(i);
    f.AddMember(id,
                pins(id, i == 1 ? std::vector<std::string>{"url:https://cdn.example.com/clip.mp4"}
                                : std::vector<std::string>{}));
  }
  return f;
}

}  // namespace zelnor::workflow::nativetesting
