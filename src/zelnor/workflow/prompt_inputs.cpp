#include "zelnor/workflow/prompt_inputs.h"

#include <functional>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_validation.h"

namespace zelnor::workflow {
namespace {

using promptPairView = std::pair<std::string_view, std::string_view>;

struct promptPairViewHash {
  size_t operator()(promptPairView pair) const { return promptInputDependencyPairHash{}(pair); }
};
using promptPairViewSet = std::unordered_set<promptPairView, promptPairViewHash>;

bool promptEligible(const CompiledPlanNode& node) {
  return isMediaGenerationInterface(node.NodeInterface) && !node.InputRefs.empty();
}

// A target's input refs after its mentions, with the extended object when they changed.
struct promptMentionResult {
  MentionPromptInputs refs;
  json::Value object;
};

// The decoded refs (`known`, or decoded here when nullptr) are copied only for a node that changes.
Result<promptMentionResult> promptWithMentions(const CompiledPlanNode& target,
                                               const promptEdgesBySource& incoming,
                                               const planNodesByID& nodes,
                                               const NodeSpecRegistry* registry,
                                               const json::Value* known);

// The text of a list element, or nullptr.
const std::string* promptText(const json::Value& value) {
  return value.IsString() ? &value.AsString() : nullptr;
}

}  // namespace

const Regex& promptMentionPattern() {
  static const Regex pattern = Regex::MustCompile(R"(@\[([^\]]+)\]\(([^)]+)\))");
  return pattern;
}

size_t promptInputDependencyPairHash::operator()(
    std::pair<std::string_view, std::string_view> pair) const {
  const size_t a = std::hash<std::string_view>{}(pair.first);
  const size_t b = std::hash<std::string_view>{}(pair.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Error promptInputsDecodeError(std::string_view nodeID, const Error& cause) {
  return InputValidationError(
             std::string(nodeID), "", "input_refs.prompt_inputs",
             "must be an array of prompt input objects",
             Errorf("compile graph draft: node %q prompt_inputs decode failed: %w", nodeID, cause))
      .AsError();
}

Error promptInputsEncodeError(std::string_view nodeID, const Error& cause) {
  return Errorf("compile graph draft: node %q prompt_inputs encode failed: %w", nodeID, cause);
}

json::Value promptInputEntry(std::string label, const std::string& nodeID,
                             const std::string& outputKey) {
  std::vector<json::Value> ref;
  ref.reserve(4);
  ref.push_back(json::Value::String("nodes"));
  ref.push_back(json::Value::String(nodeID));
  ref.push_back(json::Value::String("output"));
  ref.push_back(json::Value::String(outputKey));
  std::vector<json::Member> content;
  content.push_back({"$ref", json::Value::Array(std::move(ref))});
  // Members in key order, as decoded generic objects hold them.
  std::vector<json::Member> entry;
  entry.reserve(3);
  entry.push_back({"content", json::Value::Object(std::move(content))});
  entry.push_back({"label", json::Value::String(std::move(label))});
  entry.push_back({"node_id", json::Value::String(nodeID)});
  return json::Value::Object(std::move(entry));
}

Status promptInputsCheck(const json::Value* value) {
  if (value == nullptr || value->IsNull()) return Ok();
  if (!value->IsArray()) {
    return Errorf("json: cannot unmarshal %s into Go value of type []map[string]interface {}",
                  json::KindName(value->kind()));
  }
  for (const json::Value& item : value->Items()) {
    if (!item.IsObject() && !item.IsNull()) {
      return Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                    json::KindName(item.kind()));
    }
  }
  return Ok();
}

Result<std::vector<json::Value>> promptInputsArray(const json::Value* value) {
  Status checked = promptInputsCheck(value);
  if (!checked) return Fail(checked.error());
  if (value == nullptr || value->IsNull()) return std::vector<json::Value>();
  return value->Items();
}

Status derivePromptInputsFromMentions(std::vector<CompiledPlanNode>& nodes,
                                      std::span<const CompiledPlanEdge> activeEdges,
                                      const NodeSpecRegistry* registry, DecodedInputRefs* decoded) {
  planNodesByID byID;
  byID.reserve(nodes.size());
  for (const CompiledPlanNode& node : nodes) byID[node.NodeID] = &node;
  std::unordered_map<std::string_view, promptEdgesBySource> incoming;
  for (const CompiledPlanEdge& edge : activeEdges) {
    incoming[edge.ToNodeID][edge.FromNodeID] = &edge;  // the last edge of a pair is kept
  }
  // Changes are applied once every node has passed, so a failure changes nothing.
  std::vector<std::pair<size_t, promptMentionResult>> changed;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const CompiledPlanNode& node = nodes[i];
    if (!promptEligible(node)) continue;
    auto edges = incoming.find(node.NodeID);
    if (edges == incoming.end() || edges->second.empty()) continue;
    const json::Value* known = decoded != nullptr && i < decoded->size() && (*decoded)[i]
                                   ? &*(*decoded)[i]
                                   : nullptr;
    auto refs = promptWithMentions(node, edges->second, byID, registry, known);
    if (!refs) return Fail(refs.error());
    if (refs->refs.Changed) changed.emplace_back(i, std::move(*refs));
  }
  for (auto& [i, refs] : changed) {
    nodes[i].InputRefs = std::move(refs.refs.InputRefs);
    if (decoded != nullptr && i < decoded->size()) (*decoded)[i] = std::move(refs.object);
  }
  return Ok();
}

Result<MentionPromptInputs> inputRefsWithMentionPromptInputs(const CompiledPlanNode& target,
                                                             const promptEdgesBySource& incoming,
                                                             const planNodesByID& nodes,
                                                             const NodeSpecRegistry* registry) {
  auto refs = promptWithMentions(target, incoming, nodes, registry, nullptr);
  if (!refs) return Fail(refs.error());
  return std::move(refs->refs);
}

namespace {

Result<promptMentionResult> promptWithMentions(const CompiledPlanNode& target,
                                               const promptEdgesBySource& incoming,
                                               const planNodesByID& nodes,
                                               const NodeSpecRegistry* registry,
                                               const json::Value* known) {
  promptMentionResult unchanged{{target.InputRefs, false}, json::Value()};
  std::optional<json::Value> own;
  const json::Value* refs = known;
  if (refs == nullptr) {
    auto decodedRefs = DecodeGenericObject(target.InputRefs.bytes);
    if (!decodedRefs) return Fail(promptInputsDecodeError(target.NodeID, decodedRefs.error()));
    own = std::move(*decodedRefs);
    refs = &*own;
  }
  const json::Value* prompt = refs->Find("prompt");
  const std::string_view text =
      prompt != nullptr && prompt->IsString() ? std::string_view(prompt->AsString()) : "";
  if (text.find("@[") == std::string_view::npos) return unchanged;
  auto entries = promptInputsArray(refs->Find("prompt_inputs"));
  if (!entries) return Fail(promptInputsDecodeError(target.NodeID, entries.error()));

  std::unordered_set<std::string> present;
  for (const json::Value& entry : *entries) {
    if (!entry.IsObject()) continue;
    const json::Value* id = entry.Find("node_id");
    if (id == nullptr || !id->IsString()) continue;
    const std::string_view trimmed = TrimSpace(id->AsString());
    if (!trimmed.empty()) present.emplace(trimmed);
  }
  const size_t before = entries->size();
  for (const std::vector<std::string_view>& match : promptMentionPattern().FindAllSubmatch(text)) {
    const std::string_view label = TrimSpace(match[1]);
    const std::string id(TrimSpace(match[2]));
    if (id.empty() || present.contains(id)) continue;
    auto edge = incoming.find(id);
    if (edge == incoming.end()) continue;
    auto source = nodes.find(id);
    if (source == nodes.end()) continue;
    auto output = resolveOutputKey(*source->second, edge->second->SourceHandle, registry);
    if (!output) return Fail(output.error());
    entries->push_back(
        promptInputEntry(std::string(label.empty() ? std::string_view(id) : label), id,
                         output->Key));
    present.insert(id);
  }
  if (entries->size() == before) return unchanged;
  json::Value object = own ? std::move(*own) : *refs;
  object.Set("prompt_inputs", json::Value::Array(std::move(*entries)));
  auto encoded = EncodeGenericJSON(object);
  if (!encoded) return Fail(promptInputsEncodeError(target.NodeID, encoded.error()));
  return promptMentionResult{{RawMessage(std::move(*encoded)), true}, std::move(object)};
}

}  // namespace

Result<std::vector<CompiledPlanEdge>> derivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::span<const CompiledPlanEdge> activeEdges,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded) {
  return derivePromptInputDependencyEdges(
      nodes, std::vector<CompiledPlanEdge>(activeEdges.begin(), activeEdges.end()), disabledPairs,
      decoded);
}

Result<std::vector<CompiledPlanEdge>> derivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::vector<CompiledPlanEdge>&& activeEdges,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded) {
  std::vector<CompiledPlanEdge> all = std::move(activeEdges);
  // Node positions by id (views into the nodes, which outlive the call); the pairs that already
  // have an edge as positions (an edge naming no node cannot be a prompt input's pair).
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) ids.emplace(nodes[i].NodeID, static_cast<uint32_t>(i));
  auto pairOf = [](uint32_t from, uint32_t to) { return uint64_t{from} << 32 | to; };
  std::unordered_set<uint64_t> existing;
  existing.reserve(all.size());
  for (const CompiledPlanEdge& edge : all) {
    auto from = ids.find(edge.FromNodeID);
    auto to = ids.find(edge.ToNodeID);
    if (from != ids.end() && to != ids.end()) existing.insert(pairOf(from->second, to->second));
  }

  // Every node's selectors first (each checked as it comes, so the first failure is the same),
  // so that the edge list grows once, by at most their number.
  struct selectedDependency {
    uint32_t source, node;  // positions
    promptInputNodeOutputDependency dependency;
  };
  std::vector<selectedDependency> selected;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const CompiledPlanNode& node = nodes[i];
    if (!promptEligible(node)) continue;
    auto dependencies = decoded != nullptr && i < decoded->size() && (*decoded)[i]
                            ? promptInputNodeOutputDependencies(*(*decoded)[i])
                            : promptInputNodeOutputDependencies(node.InputRefs);
    if (!dependencies) return Fail(promptInputsDecodeError(node.NodeID, dependencies.error()));
    // A node's position is that of its id (the first node's, should a list given from outside
    // repeat an id), so pairs compare ids as texts do.
    const uint32_t self = ids.find(node.NodeID)->second;
    for (promptInputNodeOutputDependency& dependency : *dependencies) {
      auto source = ids.find(dependency.SourceNodeID);
      if (source == ids.end()) {
        return Fail(
            InputValidationError(node.NodeID, "", "input_refs.prompt_inputs",
                                 "referenced producer is missing; include it in graph_draft.nodes "
                                 "or use run.input for external inputs",
                                 Errorf("compile graph draft: node %q prompt_inputs references "
                                        "missing node %q",
                                        node.NodeID, dependency.SourceNodeID))
                .AsError());
      }
      selected.push_back({source->second, self, std::move(dependency)});
    }
  }
  all.reserve(all.size() + selected.size());
  for (selectedDependency& s : selected) {
    const uint64_t pair = pairOf(s.source, s.node);
    if (existing.contains(pair) ||
        disabledPairs.contains(promptPairView(nodes[s.source].NodeID, nodes[s.node].NodeID))) {
      continue;
    }
    CompiledPlanEdge edge;
    edge.FromNodeID = std::move(s.dependency.SourceNodeID);
    edge.ToNodeID = nodes[s.node].NodeID;
    edge.SourceHandle = std::move(s.dependency.OutputKey);
    all.push_back(std::move(edge));
    existing.insert(pair);
  }
  return all;
}

Result<std::vector<promptInputNodeOutputDependency>> promptInputNodeOutputDependencies(
    const RawMessage& inputRefs) {
  auto refs = DecodeGenericObject(inputRefs.bytes);
  if (!refs) return Fail(refs.error());
  return promptInputNodeOutputDependencies(*refs);
}

Result<std::vector<promptInputNodeOutputDependency>> promptInputNodeOutputDependencies(
    const json::Value& refs) {
  std::vector<promptInputNodeOutputDependency> out;
  const json::Value* list = refs.Find("prompt_inputs");
  if (list == nullptr || list->IsNull()) return out;
  Status checked = promptInputsCheck(list);
  if (!checked) return Fail(checked.error());
  promptPairViewSet seen;
  std::vector<promptInputNodeOutputDependency> found;
  for (const json::Value& entry : list->Items()) {
    if (!entry.IsObject()) continue;
    const json::Value* content = entry.Find("content");
    if (content == nullptr) continue;
    if (auto dependency = promptInputNodeOutputSelector(*content)) {
      found.push_back(std::move(*dependency));
    }
  }
  // Views into `found`, which no longer grows.
  for (promptInputNodeOutputDependency& dependency : found) {
    if (!seen.emplace(dependency.SourceNodeID, dependency.OutputKey).second) continue;
    out.push_back(dependency);
  }
  return out;
}

std::optional<promptInputNodeOutputDependency> promptInputNodeOutputSelector(
    const json::Value& value) {
  if (!value.IsObject()) return std::nullopt;
  const json::Value* ref = value.Find("$ref");
  if (ref == nullptr || !ref->IsArray() || ref->size() < 4) return std::nullopt;
  const std::vector<json::Value>& items = ref->Items();
  const std::string* nodes = promptText(items[0]);
  const std::string* source = promptText(items[1]);
  const std::string* output = promptText(items[2]);
  const std::string* key = promptText(items[3]);
  if (nodes == nullptr || *nodes != "nodes" || output == nullptr || *output != "output" ||
      source == nullptr || key == nullptr) {
    return std::nullopt;
  }
  const std::string_view sourceID = TrimSpace(*source);
  const std::string_view outputKey = TrimSpace(*key);
  if (sourceID.empty() || outputKey.empty()) return std::nullopt;
  return promptInputNodeOutputDependency{std::string(sourceID), std::string(outputKey)};
}

}  // namespace zelnor::workflow
