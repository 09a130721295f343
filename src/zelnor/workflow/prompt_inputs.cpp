#include "zelnor/workflow/prompt_inputs.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/prompt_inputs_internal.h"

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

// The passes over the nodes read each one's interface text and decoded refs, blocks of their own
// that in a large draft are waits on memory: those of the node two places on are loaded ahead.
void promptPrefetchNode(const std::vector<CompiledPlanNode>& nodes, const DecodedInputRefs* decoded,
                        size_t i) {
  if (i + 2 >= nodes.size()) return;
  __builtin_prefetch(nodes[i + 2].NodeInterface.data());
  if (decoded != nullptr && i + 2 < decoded->size() && (*decoded)[i + 2] &&
      (*decoded)[i + 2]->IsObject()) {
    __builtin_prefetch((*decoded)[i + 2]->Members().data());
  }
}

// A target's input refs after its mentions, with the extended object when they changed and were
// decoded here. Refs known decoded are extended in place instead; `undo` then takes the entries
// back out.
struct promptMentionResult {
  MentionPromptInputs refs;
  json::Value object;
  // What the known object's prompt_inputs was before: absent, null, or a list of `listSize`.
  // kUnchanged: the known object was not extended.
  enum class listBefore { kAbsent, kNull, kList, kUnchanged } before = listBefore::kList;
  size_t listSize = 0;

  void undo(json::Value& known) const {
    if (before == listBefore::kUnchanged) return;
    if (before == listBefore::kAbsent) {
      std::erase_if(known.MutableMembers(),
                    [](const json::Member& m) { return m.key == "prompt_inputs"; });
      return;
    }
    json::Value* list = known.Find("prompt_inputs");
    if (before == listBefore::kNull) {
      *list = json::Value();
      return;
    }
    std::vector<json::Value>& items = list->MutableItems();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(listSize), items.end());
  }
};

// The text of a list element, or nullptr.
const std::string* promptText(const json::Value& value) {
  return value.IsString() ? &value.AsString() : nullptr;
}

}  // namespace

const Regex& promptMentionPattern() {
  static const Regex& pattern = *new Regex(Regex::MustCompile(R"(@\[([^\]]+)\]\(([^)]+)\))"));
  return pattern;
}

namespace {

// promptMentions appended to `out`.
void promptAppendMentions(std::string_view text,
                          std::vector<std::pair<std::string_view, std::string_view>>& out) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    for (const std::vector<std::string_view>& match :
         promptMentionPattern().FindAllSubmatch(text)) {
      out.emplace_back(match[1], match[2]);
    }
    return;
  }
  // A match starts at "@[", its label runs to the first "]" (at least one byte), a "(" follows
  // at once and the id runs to the next ")" (at least one byte); the search goes on after it.
  // Every "@[" before that "]" has the same first "]" after it, and with it the same outcome:
  // when the "(" or the id is missing, the search goes on after the "]", so each byte is looked
  // at a bounded number of times however many "@[" wait on one "]".
  size_t at = 0;
  while ((at = text.find("@[", at)) != std::string_view::npos) {
    const size_t label = at + 2;
    const size_t close = text.find(']', label);
    if (close == std::string_view::npos) break;  // no later "@[" can close either
    if (close == label) {  // an empty label; the next "@[" starts after this "]"
      ++at;
      continue;
    }
    const size_t id = close + 2;
    if (id > text.size() || text[close + 1] != '(') {
      at = close + 1;
      continue;
    }
    const size_t end = text.find(')', id);
    if (end == std::string_view::npos) break;  // nor can a later one
    if (end == id) {
      at = close + 1;
      continue;
    }
    out.emplace_back(text.substr(label, close - label), text.substr(id, end - id));
    at = end + 1;
  }
}

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> promptMentions(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  promptAppendMentions(text, out);
  return out;
}

size_t promptInputDependencyPairHash::operator()(
    std::pair<std::string_view, std::string_view> pair) const {
  const size_t a = std::hash<std::string_view>{}(pair.first);
  const size_t b = std::hash<std::string_view>{}(pair.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Error promptInputsDecodeError(std::string_view nodeID, const Error& cause) {
  // A number beyond double range fails the whole decode, wherever it lies: the error names the
  // member that holds it rather than the prompt inputs.
  if (const auto* number = cause.As<GenericNumberRangeError>(); number != nullptr) {
    return InputValidationError(
               std::string(nodeID), "",
               number->Path.empty() ? std::string("input_refs") : "input_refs." + number->Path,
               "must be a number within double-precision range",
               Errorf("compile graph draft: node %q prompt_inputs decode failed: %w", nodeID,
                      cause))
        .AsError();
  }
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

namespace {

// Views of node ids.
using promptIDSet = PlanTextSet<std::string_view>;

// One prompt input entry as the generic codec writes promptInputEntry(label, id, outputKey).
void promptAppendEntry(std::string& out, std::string_view label, std::string_view id,
                       std::string_view outputKey) {
  out.append(R"({"content":{"$ref":["nodes",)");
  json::AppendString(out, id);
  out.append(R"(,"output",)");
  json::AppendString(out, outputKey);
  out.append(R"(]},"label":)");
  json::AppendString(out, label);
  out.append(R"(,"node_id":)");
  json::AppendString(out, id);
  out.push_back('}');
}

// A prompt input entry that mentions add: views into the decoded refs and the prompt.
struct promptAddedEntry {
  std::string_view label, id;
  const std::string* outputKey;
};

// The lists one target's routing fills, kept from target to target so that their room is
// allocated once per compilation instead of once per target.
struct promptScratch {
  std::vector<std::pair<std::string_view, std::string_view>> mentions;
  promptIDSet present;
  std::vector<promptAddedEntry> added;
};

// EncodeGenericJSON of `refs` with the `added` entries appended to its "prompt_inputs" list (a
// list of them alone when it is absent or null), without changing `refs`: members in key order,
// each written by the generic codec. Decoded objects hold their members in key order already, so
// the members are sorted only when they are not. `rawSize` is the length of the refs' text, from
// which the new text's room is guessed.
Result<std::string> promptEncodeWithEntries(const json::Value& refs,
                                            std::span<const promptAddedEntry> added,
                                            size_t rawSize) {
  constexpr std::string_view kList = "prompt_inputs";
  const std::vector<json::Member>& members = refs.Members();
  auto byKey = [](const json::Member* a, const json::Member* b) { return a->key < b->key; };
  std::vector<const json::Member*> order;
  bool sorted = true;
  for (size_t i = 1; i < members.size() && sorted; ++i) {
    sorted = !(members[i].key < members[i - 1].key);
  }
  if (!sorted) {
    order.reserve(members.size());
    for (const json::Member& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), byKey);
  }
  std::string out;
  // Room for a text's worst case too: the writer asks for six bytes per byte of a text.
  out.reserve(64 + 160 * added.size() + 2 * rawSize);
  bool placed = false;
  auto writeList = [&](const json::Value* list) -> Status {
    json::AppendString(out, kList);
    out.append(":[");
    bool first = true;
    if (list != nullptr && list->IsArray()) {
      for (const json::Value& item : list->Items()) {
        if (!first) out.push_back(',');
        first = false;
        Status s = AppendGenericJSON(out, item);
        if (!s) return Fail(s.error());
      }
    }
    for (const promptAddedEntry& a : added) {
      if (!first) out.push_back(',');
      first = false;
      promptAppendEntry(out, a.label, a.id, *a.outputKey);
    }
    out.push_back(']');
    placed = true;
    return Ok();
  };
  out.push_back('{');
  for (size_t k = 0; k < members.size(); ++k) {
    const json::Member* m = sorted ? &members[k] : order[k];
    if (out.size() > 1) out.push_back(',');
    if (!placed && std::string_view(m->key) > kList) {
      Status s = writeList(nullptr);
      if (!s) return Fail(s.error());
      out.push_back(',');
    }
    if (m->key == kList) {
      Status s = writeList(&m->value);
      if (!s) return Fail(s.error());
      continue;
    }
    json::AppendString(out, m->key);
    out.push_back(':');
    Status s = AppendGenericJSON(out, m->value);
    if (!s) return Fail(s.error());
  }
  if (!placed) {
    if (out.size() > 1) out.push_back(',');
    Status s = writeList(nullptr);
    if (!s) return Fail(s.error());
  }
  out.push_back('}');
  return out;
}

// A target's input refs after its mentions: `producer(id)` answers the node of a mentioned id and
// its (last) active edge into the target, or nullptrs. Refs known decoded (`known`) are, with
// `mentionIDs`, left as they are (the new text written from them, the added ids appended to
// `mentionIDs`), else extended in place when entries are added (the result tells how to take them
// back out); refs not known are decoded here and an unchanged result holds no text.
template <class Producer>
Result<promptMentionResult> promptWithMentions(const CompiledPlanNode& target, Producer&& producer,
                                               const NodeSpecRegistry* registry, json::Value* known,
                                               std::vector<std::string>* mentionIDs,
                                               promptScratch& scratch) {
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
  if (text.find("@[") == std::string_view::npos) return promptMentionResult();
  const json::Value* list = refs->Find("prompt_inputs");
  Status checked = promptInputsCheck(list);
  if (!checked) return Fail(promptInputsDecodeError(target.NodeID, checked.error()));

  // Views into the decoded refs and the prompt, which stay put until the entries are added.
  promptIDSet& present = scratch.present;
  present.clear();
  if (list != nullptr && list->IsArray()) {
    for (const json::Value& entry : list->Items()) {
      if (!entry.IsObject()) continue;
      const json::Value* id = entry.Find("node_id");
      if (id == nullptr || !id->IsString()) continue;
      const std::string_view trimmed = TrimSpace(id->AsString());
      if (!trimmed.empty() && !present.contains(trimmed)) present.insert(trimmed);
    }
  }
  std::vector<promptAddedEntry>& added = scratch.added;
  added.clear();
  scratch.mentions.clear();
  promptAppendMentions(text, scratch.mentions);
  for (const auto& [rawLabel, rawID] : scratch.mentions) {
    const std::string_view label = TrimSpace(rawLabel);
    const std::string_view id = TrimSpace(rawID);
    if (id.empty() || present.contains(id)) continue;
    const auto [source, edge] = producer(id);
    if (source == nullptr || edge == nullptr) continue;
    auto output = resolveOutputRef(*source, edge->SourceHandle, registry);
    if (!output) return Fail(output.error());
    added.push_back({label.empty() ? id : label, id, &output->Key});
    present.insert(id);
  }
  if (added.empty()) return promptMentionResult();
  promptMentionResult result;
  if (known != nullptr && mentionIDs != nullptr) {
    auto encoded = promptEncodeWithEntries(*known, added, target.InputRefs.bytes.size());
    if (!encoded) return Fail(promptInputsEncodeError(target.NodeID, encoded.error()));
    for (const promptAddedEntry& a : added) mentionIDs->emplace_back(a.id);
    result.refs = {RawMessage(std::move(*encoded)), true};
    result.before = promptMentionResult::listBefore::kUnchanged;
    return result;
  }
  std::vector<json::Value> entryValues;
  entryValues.reserve(added.size());
  for (const promptAddedEntry& a : added) {
    entryValues.push_back(promptInputEntry(std::string(a.label), std::string(a.id), *a.outputKey));
  }
  json::Value* object = known;
  if (object == nullptr) {
    result.object = std::move(*own);
    object = &result.object;
  }
  json::Value* entries = object->Find("prompt_inputs");
  if (entries != nullptr && entries->IsArray()) {
    result.listSize = entries->size();
    for (json::Value& entry : entryValues) entries->Push(std::move(entry));
  } else {
    result.before = entries == nullptr ? promptMentionResult::listBefore::kAbsent
                                       : promptMentionResult::listBefore::kNull;
    object->Set("prompt_inputs", json::Value::Array(std::move(entryValues)));
  }
  auto encoded = EncodeGenericJSON(*object);
  if (!encoded) {
    if (known != nullptr) result.undo(*known);
    return Fail(promptInputsEncodeError(target.NodeID, encoded.error()));
  }
  result.refs = {RawMessage(std::move(*encoded)), true};
  return result;
}

// DerivePromptInputsFromMentions with `hasIncoming(i)` telling whether node i has an incoming
// active edge and `producerOf(i)` the producer lookup of its mentions.
template <class HasIncoming, class ProducerOf>
Status promptDeriveMentions(std::vector<CompiledPlanNode>& nodes, const NodeSpecRegistry* registry,
                            DecodedInputRefs* decoded, MentionedPromptInputs* mentioned,
                            HasIncoming&& hasIncoming, ProducerOf&& producerOf) {
  // Changes are applied once every node has passed, so a failure changes nothing: known decodings
  // extended on the way are taken back.
  std::vector<std::pair<size_t, promptMentionResult>> changed;
  auto knownOf = [&](size_t i) -> json::Value* {
    return decoded != nullptr && i < decoded->size() && (*decoded)[i] ? &*(*decoded)[i] : nullptr;
  };
  MentionedPromptInputs ids;
  if (mentioned != nullptr) ids.Start.reserve(nodes.size() + 1);
  promptScratch scratch;
  for (size_t i = 0; i < nodes.size(); ++i) {
    promptPrefetchNode(nodes, decoded, i);
    if (mentioned != nullptr) ids.Start.push_back(static_cast<uint32_t>(ids.IDs.size()));
    const CompiledPlanNode& node = nodes[i];
    if (!promptEligible(node) || !hasIncoming(i)) continue;
    auto refs = promptWithMentions(node, producerOf(i), registry, knownOf(i),
                                   mentioned != nullptr ? &ids.IDs : nullptr, scratch);
    if (!refs) {
      for (auto& [k, done] : changed) {
        if (json::Value* known = knownOf(k)) done.undo(*known);
      }
      return Fail(refs.error());
    }
    if (refs->refs.Changed) changed.emplace_back(i, std::move(*refs));
  }
  for (auto& [i, refs] : changed) {
    nodes[i].InputRefs = std::move(refs.refs.InputRefs);
    if (decoded != nullptr && i < decoded->size() && !(*decoded)[i]) {
      (*decoded)[i] = std::move(refs.object);
    }
  }
  if (mentioned != nullptr) {
    ids.Start.push_back(static_cast<uint32_t>(ids.IDs.size()));
    *mentioned = std::move(ids);
  }
  return Ok();
}

// The producer lookup over maps by id.
auto promptProducerByID(const promptEdgesBySource& incoming, const planNodesByID& nodes) {
  return [&incoming, &nodes](
             std::string_view id) -> std::pair<const CompiledPlanNode*, const CompiledPlanEdge*> {
    auto edge = incoming.find(id);
    if (edge == incoming.end()) return {nullptr, nullptr};
    auto source = nodes.find(id);
    if (source == nodes.end()) return {nullptr, nullptr};
    return {source->second, edge->second};
  };
}

// Per target its incoming edges in edge order, as (source, edge) positions in one flat array built
// in one pass, for the targets `wanted(to)` selects: a short list is searched from its end, without
// a table to probe at random; the pairs of the long lists (a wide fan-in) go to a table, so that
// many questions about one target cost a constant each.
class promptIncomingEdges {
 public:
  template <class Wanted>
  promptIncomingEdges(size_t n, const PlanEdgeEnds& ends, Wanted&& wanted)
      : start_(n + 1, 0), long_(0) {
    for (const auto& [from, to] : ends) {
      if (wanted(from, to)) ++start_[to + 1];
    }
    size_t longEdges = 0;
    for (size_t i = 0; i < n; ++i) {
      if (start_[i + 1] > kScanned) longEdges += start_[i + 1];
    }
    for (size_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
    in_.resize(start_[n]);
    long_ = PlanPairMap(longEdges);
    std::vector<uint32_t> next(start_.begin(), start_.end() - 1);
    for (size_t e = 0; e < ends.size(); ++e) {
      const auto [from, to] = ends[e];
      if (!wanted(from, to)) continue;
      in_[next[to]++] = {from, static_cast<uint32_t>(e)};
      if (start_[to + 1] - start_[to] > kScanned) long_.Assign(from, to, static_cast<uint32_t>(e));
    }
  }

  // The (source, edge) positions of the edges into `target`, in edge order.
  std::span<const std::pair<uint32_t, uint32_t>> Of(uint32_t target) const {
    return std::span(in_).subspan(start_[target], start_[target + 1] - start_[target]);
  }

  // The last edge from `source` into `target` (a target the constructor wanted), or -1.
  int64_t Last(uint32_t source, uint32_t target) const {
    if (start_[target + 1] - start_[target] > kScanned) return long_.Find(source, target);
    for (uint32_t k = start_[target + 1]; k > start_[target]; --k) {
      if (in_[k - 1].first == source) return in_[k - 1].second;
    }
    return -1;
  }

 private:
  static constexpr uint32_t kScanned = 16;
  std::vector<uint32_t> start_;  // target i's edges are in_[start_[i], start_[i + 1])
  std::vector<std::pair<uint32_t, uint32_t>> in_;
  PlanPairMap long_;
};

}  // namespace

Status DerivePromptInputsFromMentions(std::vector<CompiledPlanNode>& nodes,
                                      std::span<const CompiledPlanEdge> activeEdges,
                                      const NodeSpecRegistry* registry, DecodedInputRefs* decoded) {
  planNodesByID byID;
  byID.reserve(nodes.size());
  for (const CompiledPlanNode& node : nodes) byID[node.NodeID] = &node;
  std::unordered_map<std::string_view, promptEdgesBySource> incoming;
  for (const CompiledPlanEdge& edge : activeEdges) {
    incoming[edge.ToNodeID][edge.FromNodeID] = &edge;  // the last edge of a pair is kept
  }
  const promptEdgesBySource none;
  auto incomingOf = [&](size_t i) -> const promptEdgesBySource& {
    auto edges = incoming.find(nodes[i].NodeID);
    return edges == incoming.end() ? none : edges->second;
  };
  return promptDeriveMentions(
      nodes, registry, decoded, nullptr, [&](size_t i) { return !incomingOf(i).empty(); },
      [&](size_t i) { return promptProducerByID(incomingOf(i), byID); });
}

Status DerivePromptInputsFromMentions(std::vector<CompiledPlanNode>& nodes,
                                      std::span<const CompiledPlanEdge> activeEdges,
                                      const PlanEdgeEnds& activeEnds, const PlanNodeIndex& index,
                                      const NodeSpecRegistry* registry, DecodedInputRefs* decoded,
                                      MentionedPromptInputs* mentioned) {
  const size_t n = nodes.size();
  // Which nodes have an incoming active edge.
  std::vector<bool> incoming(n, false);
  for (const auto& [from, to] : activeEnds) incoming[to] = true;
  // The targets whose producers can be asked for: those with an incoming edge whose prompt may
  // hold a mention (a prompt known decoded without "@[" holds none; refs not known decoded are
  // read by the routing itself).
  std::vector<bool> asked(n, false);
  for (size_t i = 0; i < n; ++i) {
    promptPrefetchNode(nodes, decoded, i);
    if (!incoming[i] || !promptEligible(nodes[i])) continue;
    if (decoded != nullptr && i < decoded->size() && (*decoded)[i]) {
      const json::Value* prompt = (*decoded)[i]->Find("prompt");
      if (prompt == nullptr || !prompt->IsString() ||
          prompt->AsString().find("@[") == std::string::npos) {
        continue;
      }
    }
    asked[i] = true;
  }
  // Per asked target its incoming active edges, for the last edge of each (source, target) pair.
  const promptIncomingEdges last(n, activeEnds, [&](uint32_t, uint32_t to) { return asked[to]; });
  return promptDeriveMentions(
      nodes, registry, decoded, mentioned, [&](size_t i) { return incoming[i]; },
      [&](size_t i) {
        // A producer's edge is read for its source handle, in a large draft a wait on memory:
        // the handles of the last few edges into the target two places on are loaded ahead.
        if (i + 2 < n) {
          const auto ahead = last.Of(static_cast<uint32_t>(i + 2));
          for (size_t k = ahead.size() > 4 ? ahead.size() - 4 : 0; k < ahead.size(); ++k) {
            __builtin_prefetch(&activeEdges[ahead[k].second].SourceHandle);
          }
        }
        return [&, i](std::string_view id)
                   -> std::pair<const CompiledPlanNode*, const CompiledPlanEdge*> {
          const int64_t source = index.Find(id);
          if (source < 0) return {nullptr, nullptr};
          const int64_t edge = last.Last(static_cast<uint32_t>(source), static_cast<uint32_t>(i));
          if (edge < 0) return {nullptr, nullptr};
          return {&nodes[source], &activeEdges[edge]};
        };
      });
}

Result<MentionPromptInputs> inputRefsWithMentionPromptInputs(const CompiledPlanNode& target,
                                                             const promptEdgesBySource& incoming,
                                                             const planNodesByID& nodes,
                                                             const NodeSpecRegistry* registry) {
  promptScratch scratch;
  auto refs = promptWithMentions(target, promptProducerByID(incoming, nodes), registry, nullptr,
                                 nullptr, scratch);
  if (!refs) return Fail(refs.error());
  if (!refs->refs.Changed) return MentionPromptInputs{target.InputRefs, false};
  return std::move(refs->refs);
}

Result<std::vector<CompiledPlanEdge>> DerivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::span<const CompiledPlanEdge> activeEdges,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded) {
  return DerivePromptInputDependencyEdges(
      nodes, std::vector<CompiledPlanEdge>(activeEdges.begin(), activeEdges.end()), disabledPairs,
      decoded);
}

Result<std::vector<CompiledPlanEdge>> DerivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::vector<CompiledPlanEdge>&& activeEdges,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded) {
  // Node positions by id (a repeated id keeps its first position, so pairs compare ids as texts
  // do); an edge naming no node has no position and cannot be a prompt input's pair.
  PlanNodeIndex index(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) index.Insert(nodes[i].NodeID, static_cast<uint32_t>(i));
  PlanEdgeEnds ends;
  ends.reserve(activeEdges.size());
  for (const CompiledPlanEdge& edge : activeEdges) {
    const int64_t from = index.Find(edge.FromNodeID);
    const int64_t to = index.Find(edge.ToNodeID);
    ends.emplace_back(from < 0 ? kNoPlanPosition : static_cast<uint32_t>(from),
                      to < 0 ? kNoPlanPosition : static_cast<uint32_t>(to));
  }
  return DerivePromptInputDependencyEdges(nodes, std::move(activeEdges), ends, index, disabledPairs,
                                          decoded);
}

Result<std::vector<CompiledPlanEdge>> DerivePromptInputDependencyEdges(
    const std::vector<CompiledPlanNode>& nodes, std::vector<CompiledPlanEdge>&& activeEdges,
    PlanEdgeEnds& ends, const PlanNodeIndex& index,
    const promptInputDependencyPairSet& disabledPairs, const DecodedInputRefs* decoded) {
  std::vector<CompiledPlanEdge> all = std::move(activeEdges);
  // Every node's selectors first (each checked as it comes, so the first failure is the same),
  // so that the edge list grows once, by at most their number.
  struct selectedDependency {
    uint32_t source, node;  // positions
    promptInputNodeOutputDependency dependency;
  };
  std::vector<selectedDependency> selected;
  for (size_t i = 0; i < nodes.size(); ++i) {
    promptPrefetchNode(nodes, decoded, i);
    const CompiledPlanNode& node = nodes[i];
    if (!promptEligible(node)) continue;
    auto dependencies = decoded != nullptr && i < decoded->size() && (*decoded)[i]
                            ? promptInputNodeOutputDependencies(*(*decoded)[i])
                            : promptInputNodeOutputDependencies(node.InputRefs);
    if (!dependencies) return Fail(promptInputsDecodeError(node.NodeID, dependencies.error()));
    // A node's position is that of its id in the index (its own when the ids are distinct).
    const uint32_t self = index.size() == nodes.size()
                              ? static_cast<uint32_t>(i)
                              : static_cast<uint32_t>(index.Find(node.NodeID));
    for (promptInputNodeOutputDependency& dependency : *dependencies) {
      const int64_t source = index.Find(dependency.SourceNodeID);
      if (source < 0) {
        return Fail(
            InputValidationError(node.NodeID, "", "input_refs.prompt_inputs",
                                 "referenced producer is missing; include it in graph_draft.nodes "
                                 "or use run.input for external inputs",
                                 Errorf("compile graph draft: node %q prompt_inputs references "
                                        "missing node %q",
                                        node.NodeID, dependency.SourceNodeID))
                .AsError());
      }
      selected.push_back({static_cast<uint32_t>(source), self, std::move(dependency)});
    }
  }
  if (selected.empty()) return all;
  // The pairs that already have an edge, among the edges into the nodes that select producers
  // (the only pairs asked about).
  std::vector<bool> selecting(nodes.size(), false);
  for (const selectedDependency& s : selected) selecting[s.node] = true;
  auto asked = [&](uint32_t from, uint32_t to) {
    return from != kNoPlanPosition && to != kNoPlanPosition && selecting[to];
  };
  const promptIncomingEdges existing(nodes.size(), ends, asked);
  PlanPairMap added(selected.size());  // the pairs the dependency edges join
  all.reserve(all.size() + selected.size());
  ends.reserve(ends.size() + selected.size());
  for (selectedDependency& s : selected) {
    if (existing.Last(s.source, s.node) >= 0 || added.Contains(s.source, s.node) ||
        (!disabledPairs.empty() &&
         disabledPairs.contains(promptPairView(nodes[s.source].NodeID, nodes[s.node].NodeID)))) {
      continue;
    }
    CompiledPlanEdge edge;
    edge.FromNodeID = std::move(s.dependency.SourceNodeID);
    edge.ToNodeID = nodes[s.node].NodeID;
    edge.SourceHandle = std::move(s.dependency.OutputKey);
    all.push_back(std::move(edge));
    ends.emplace_back(s.source, s.node);
    added.Insert(s.source, s.node);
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
  for (const json::Value& entry : list->Items()) {
    if (!entry.IsObject()) continue;
    const json::Value* content = entry.Find("content");
    if (content == nullptr) continue;
    if (auto dependency = promptInputNodeOutputSelector(*content)) {
      out.push_back(std::move(*dependency));
    }
  }
  if (out.size() < 2) return out;
  // The first of each pair kept in place: a list scan while few, a set of views once many.
  size_t kept = 0;
  if (out.size() <= 16) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (std::find(out.begin(), out.begin() + kept, out[i]) != out.begin() + kept) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
  } else {
    promptPairViewSet seen;
    std::vector<promptInputNodeOutputDependency> distinct;
    for (const promptInputNodeOutputDependency& dependency : out) {
      // Views into `out`, which no longer changes.
      if (seen.emplace(dependency.SourceNodeID, dependency.OutputKey).second) {
        distinct.push_back(dependency);
      }
    }
    return distinct;
  }
  out.resize(kept);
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
