#include "zelnor/workflow/edge_bindings.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/edge_bindings_internal.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/native_media_output_binding.h"
#include "zelnor/workflow/native_media_output_binding_internal.h"
#include "zelnor/workflow/prompt_inputs_internal.h"
#include "zelnor/workflow/resources.h"

namespace zelnor::workflow {
namespace {

constexpr std::string_view kEdgeAttachInterface = "workflow.resource.attach";

bool edgeResourceKind(std::string_view kind) {
  return kind == "resource" || kind == "resource_collection";
}

bool edgeHasResourcesPort(const NodeSpecRegistry* registry, std::string_view nodeInterface) {
  const NodeExecutorSpec* spec = registry == nullptr ? nullptr : registry->Lookup(nodeInterface);
  if (spec == nullptr) return false;
  for (const NodePortSpec& port : spec->InputPorts) {
    if (port.ID == "resources") return true;
  }
  return false;
}

// A text member of an object, trimmed (stringInputRef's rule on a decoded object).
std::string_view edgeTextView(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  if (member == nullptr || !member->IsString()) return std::string_view();
  return TrimSpace(member->AsString());
}

std::string edgeText(const json::Value& object, std::string_view name) {
  return std::string(edgeTextView(object, name));
}

// What the derivation needs of one node's input refs, read once: the texts it tests, the node ids
// its prompt inputs name, and the decoded object that prompt routing extends in place (encoded
// again once, at the end).
struct edgeInputRefs {
  json::Value object = json::Value::Object();  // empty for empty or null input refs
  std::optional<Error> objectError;            // input refs that are not an object
  std::string genType, model;
  // The two below are read from the object (and `mentionedIDs`) when first asked, by
  // edgeReadPromptIDs: most targets never ask.
  bool promptIDsRead = false;
  // The input refs read as an object whose prompt_inputs is a list of objects with text node ids.
  bool promptInputsReadable = false;
  PlanTextSet<std::string> promptNodeIDs;  // trimmed text node ids of the entries
  // The ids of the entries mention routing added that `object` lacks (see objectPartial).
  std::span<const std::string> mentionedIDs;
  bool promptListChecked = false;  // prompt_inputs known to be a list of objects
  bool dirty = false;
  // `object` lacks prompt inputs that mention routing added (their ids are `mentionedIDs`): it
  // is read again from the node's input refs before it is extended.
  bool objectPartial = false;
  // The media types a connected resource may have, per the target's interface, gen_type and model
  // (nullptr until asked; empty: no restriction known without the model): held by the
  // compilation's memo, or by `ownMediaTypes` without one.
  const std::vector<std::string>* acceptedMediaTypes = nullptr;
  std::optional<std::vector<std::string>> ownMediaTypes;
};

// The accepted media types per target interface, gen_type and model, found once per compilation
// (node-based: the lists stay where they are).
// Looked up by a key built on the stack (interface, gen_type and model joined by NULs).
struct edgeMediaTypesKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};
using edgeMediaTypesMemo = std::unordered_map<std::string, std::vector<std::string>,
                                              edgeMediaTypesKeyHash, std::equal_to<>>;

edgeInputRefs edgeInputRefsOf(json::Value object);

edgeInputRefs edgeReadInputRefs(const RawMessage& inputRefs) {
  edgeInputRefs refs;
  refs.promptIDsRead = true;  // none, and not readable
  if (inputRefs.empty()) return refs;
  auto decoded = DecodeGenericObject(inputRefs.bytes);
  if (!decoded) {
    refs.objectError = decoded.error();
    return refs;
  }
  return edgeInputRefsOf(std::move(*decoded));
}

// What the derivation needs of input refs decoded as an object.
edgeInputRefs edgeInputRefsOf(json::Value object) {
  edgeInputRefs refs;
  refs.object = std::move(object);
  refs.genType = edgeText(refs.object, "gen_type");
  refs.model = edgeText(refs.object, "model");
  return refs;
}

// Reads the prompt inputs' node ids of the refs' object, and the ids mention routing added, once.
void edgeReadPromptIDs(edgeInputRefs& refs) {
  if (refs.promptIDsRead) return;
  refs.promptIDsRead = true;
  const json::Value* list = refs.object.Find("prompt_inputs");
  refs.promptInputsReadable = list == nullptr || list->IsNull() || list->IsArray();
  if (list != nullptr && list->IsArray()) {
    for (const json::Value& entry : list->Items()) {
      if (entry.IsNull()) continue;
      if (!entry.IsObject()) {
        refs.promptInputsReadable = false;
        continue;
      }
      const json::Value* id = entry.Find("node_id");
      if (id == nullptr || id->IsNull()) continue;
      if (!id->IsString()) {
        refs.promptInputsReadable = false;
        continue;
      }
      const std::string_view trimmed = TrimSpace(id->AsString());
      if (!refs.promptNodeIDs.contains(trimmed)) refs.promptNodeIDs.insert(std::string(trimmed));
    }
  }
  for (const std::string& id : refs.mentionedIDs) {
    if (!refs.promptNodeIDs.contains(id)) refs.promptNodeIDs.insert(id);
  }
}

bool edgeMentions(edgeInputRefs& refs, std::string_view sourceNodeID) {
  edgeReadPromptIDs(refs);
  return refs.promptInputsReadable && refs.promptNodeIDs.contains(TrimSpace(sourceNodeID));
}

// addNodePromptInputRef on the read input refs (of the target's `inputRefs`): the entry is
// appended in place.
Status edgeAddPromptInput(edgeInputRefs& refs, std::string_view targetID,
                          const RawMessage& inputRefs, const std::string& sourceID,
                          const std::string& outputKey) {
  if (refs.objectError) return promptInputsDecodeError(targetID, *refs.objectError);
  edgeReadPromptIDs(refs);  // before the object is read whole: the ids count once
  if (refs.objectPartial) {
    auto whole = DecodeGenericObject(inputRefs.bytes);
    if (!whole) return promptInputsDecodeError(targetID, whole.error());
    refs.object = std::move(*whole);
    refs.objectPartial = false;
  }
  if (!refs.promptListChecked) {
    Status list = promptInputsCheck(refs.object.Find("prompt_inputs"));
    if (!list) return promptInputsDecodeError(targetID, list.error());
    if (json::Value* member = refs.object.Find("prompt_inputs");
        member == nullptr || member->IsNull()) {
      refs.object.Set("prompt_inputs", json::Value::Array());
    }
    refs.promptListChecked = true;
  }
  if (refs.promptNodeIDs.contains(sourceID)) return Ok();
  refs.object.Find("prompt_inputs")->Push(promptInputEntry(sourceID, sourceID, outputKey));
  refs.promptNodeIDs.insert(sourceID);
  refs.dirty = true;
  return Ok();
}

// Writes back input refs that prompt routing extended.
Status edgeFlushInputRefs(CompiledPlanNode& node, edgeInputRefs& refs) {
  if (!refs.dirty) return Ok();
  auto encoded = EncodeGenericJSON(refs.object);
  if (!encoded) return promptInputsEncodeError(node.NodeID, encoded.error());
  node.InputRefs = RawMessage(std::move(*encoded));
  refs.dirty = false;
  return Ok();
}

Status edgeValidateMediaBinding(const CompiledPlanNode& source, const CompiledPlanNode& target,
                                const WorkflowStateWrite& write, edgeInputRefs& refs,
                                edgeMediaTypesMemo* memo = nullptr) {
  if (!edgeResourceKind(write.Kind)) return Ok();
  const std::string_view mediaType = TrimSpace(write.MediaType);
  if (mediaType.empty() || mediaType == "any") return Ok();
  if (refs.acceptedMediaTypes == nullptr) {
    // Nothing is checked for a target without a known restriction; otherwise the model counts.
    auto accepted = [&] {
      const std::string models[] = {refs.model};
      std::vector<std::string> types;
      if (!MediaResourceInputTypes(target.NodeInterface, refs.genType).empty()) {
        types = MediaResourceInputTypes(target.NodeInterface, refs.genType, models);
        if (types.empty()) types = {"image", "video", "audio"};
      }
      return types;
    };
    if (memo != nullptr) {
      const std::string_view parts[] = {target.NodeInterface, refs.genType, refs.model};
      char small[128];
      std::string large;
      const size_t size = parts[0].size() + parts[1].size() + parts[2].size() + 2;
      char* key = size <= sizeof(small) ? small : (large.resize(size), large.data());
      size_t at = 0;
      for (size_t p = 0; p < 3; ++p) {
        if (p > 0) key[at++] = '\0';
        std::copy(parts[p].begin(), parts[p].end(), key + at);
        at += parts[p].size();
      }
      auto it = memo->find(std::string_view(key, size));
      if (it == memo->end()) {
        it = memo->emplace(std::string(key, size), accepted()).first;
      }
      refs.acceptedMediaTypes = &it->second;
    } else {
      refs.acceptedMediaTypes = &refs.ownMediaTypes.emplace(accepted());
    }
  }
  const std::vector<std::string>& accepted = *refs.acceptedMediaTypes;
  if (accepted.empty() ||
      std::find(accepted.begin(), accepted.end(), mediaType) != accepted.end()) {
    return Ok();
  }
  // The check's own failure names what is expected.
  const std::string models[] = {refs.model};
  Status checked = ValidateMediaResourceType(target.NodeInterface, refs.genType, mediaType, models);
  const InputValidationError* failed =
      checked ? nullptr : checked.error().As<InputValidationError>();
  return InputValidationError(
             target.NodeID, source.NodeID, "resources.media_type",
             failed != nullptr ? failed->Expected : std::string(),
             Errorf("compile graph draft: edge %s -> %s routes %s resources into %s, which does "
                    "not accept that media type",
                    source.NodeID, target.NodeID, mediaType, target.NodeInterface))
      .AsError();
}

// The canonical input keys found so far, per (target interface, output kind, trimmed handle): the
// key an edge binds depends on nothing else, so each combination asks the catalogue once.
class edgeInputKeyMemo {
 public:
  // The key remembered for the combination, or nullptr. Edges in a row mostly repeat the last
  // combination, which is compared without building its name.
  const std::string* Find(std::string_view nodeInterface, std::string_view kind,
                          std::string_view handle) {
    handle = TrimSpace(handle);
    if (last_ != nullptr && nodeInterface == lastInterface_ && kind == lastKind_ &&
        handle == lastHandle_) {
      return last_;
    }
    lastInterface_.assign(nodeInterface);
    lastKind_.assign(kind);
    lastHandle_.assign(handle);
    name_.assign(nodeInterface);
    name_.push_back('\0');
    name_.append(kind);
    name_.push_back('\0');
    name_.append(handle);
    auto it = keys_.find(std::string_view(name_));
    last_ = it == keys_.end() ? nullptr : &it->second;
    return last_;
  }
  // Remembers the key of the combination last given to Find.
  void Remember(std::string key) { last_ = &keys_.emplace(name_, std::move(key)).first->second; }

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::string name_;
  std::unordered_map<std::string, std::string, hash, std::equal_to<>> keys_;
  // The combination last given to Find and its key, when known (the map's nodes stay put).
  std::string lastInterface_, lastKind_, lastHandle_;
  const std::string* last_ = nullptr;

 public:
  edgeMediaTypesMemo mediaTypes;
};

// resolveTargetInputKey with the target's input refs read by `refsOf` when the media check needs
// them; with `memo`, a combination seen before takes its remembered key.
template <class RefsOf>
Result<std::string> edgeTargetInputKey(const CompiledPlanNode& source,
                                       const CompiledPlanNode& target,
                                       const WorkflowStateWrite& write, std::string_view handle,
                                       const NodeSpecRegistry* registry, RefsOf&& refsOf,
                                       edgeInputKeyMemo* memo = nullptr) {
  if (memo != nullptr) {
    if (const std::string* known = memo->Find(target.NodeInterface, write.Kind, handle)) {
      if (std::string_view(*known) == "resources") {
        Status media = edgeValidateMediaBinding(source, target, write, refsOf(), &memo->mediaTypes);
        if (!media) return Fail(media.error());
      }
      return *known;
    }
  }
  std::string key(TrimSpace(handle));
  if (key.empty()) key = defaultTargetInputKey(target, write, registry);
  if (key.empty()) {
    if (memo != nullptr) memo->Remember(std::string());
    return std::string();
  }
  if (shouldRouteLegacyResourceHandleToResources(target, write, key, registry)) key = "resources";
  std::optional<std::string> canonical = canonicalInputPortID(target.NodeInterface, key, registry);
  if (!canonical) {
    return Fail(
        InputValidationError(target.NodeID, "", "edges.targetHandle",
                             "unknown target handle; choose an input declared by this target node",
                             Errorf("compile graph draft: edge %s -> %s references unknown target "
                                    "handle %q",
                                    source.NodeID, target.NodeID, key))
            .AsError());
  }
  if (memo != nullptr) memo->Remember(*canonical);
  if (std::string_view(*canonical) == "resources") {
    Status media = edgeValidateMediaBinding(source, target, write, refsOf(),
                                            memo != nullptr ? &memo->mediaTypes : nullptr);
    if (!media) return Fail(media.error());
  }
  return std::move(*canonical);
}

// The collection rule: the new read (the source node's output) joins the target's "resources"
// sources in place; a present single read becomes the first source, and the read keeps nothing but
// its sources. A new list is sized for `expected` sources (the target's incoming edges), so it is
// allocated once. `collection` is the target's collection once it holds sources alone (nothing
// else writes "resources" while the edges are read), so later sources skip the lookup by key;
// `derivedFrom`, when given, receives where the sources the edges add start.
void edgeCollectResource(WorkflowStateReads& reads, WorkflowStateRead*& collection,
                         const std::string& sourceNodeID, const std::string& outputKey,
                         size_t expected, uint32_t* derivedFrom) {
  if (collection == nullptr) {
    WorkflowStateRead& present = reads["resources"];
    if (present.Sources.empty() && (!present.Source.empty() || !present.SourceNodeID.empty())) {
      WorkflowStateRead single = std::move(present);
      present = WorkflowStateRead();
      present.Sources.reserve(expected + 1);
      present.Sources.push_back(std::move(single));
    } else if (!present.Source.empty() || !present.Key.empty() || !present.SourceNodeID.empty() ||
               !present.OutputKey.empty() || !present.Path.empty() ||
               !present.ResourceMediaType.empty() || !present.ResourceCardinality.empty()) {
      std::vector<WorkflowStateRead> sources = std::move(present.Sources);
      present = WorkflowStateRead();
      present.Sources = std::move(sources);
    }  // else it holds its sources alone already
    if (present.Sources.capacity() == 0) present.Sources.reserve(expected);
    collection = &present;
    if (derivedFrom != nullptr) *derivedFrom = static_cast<uint32_t>(present.Sources.size());
  }
  WorkflowStateRead& read = collection->Sources.emplace_back();
  read.SourceNodeID = sourceNodeID;
  read.OutputKey = outputKey;
}

Error edgeReadError(const CompiledPlanNode& node, std::string field, std::string expected,
                    Error cause) {
  return InputValidationError(node.NodeID, "", std::move(field), std::move(expected),
                              std::move(cause))
      .AsError();
}

}  // namespace

Status DeriveReadsFromEdges(std::vector<CompiledPlanNode>& nodes,
                            std::span<const CompiledPlanEdge> edges,
                            const NodeSpecRegistry* registry, DecodedInputRefs* decoded) {
  // Positions by id (a repeated id keeps its last position).
  std::unordered_map<std::string_view, uint32_t> byID;
  byID.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) byID[nodes[i].NodeID] = static_cast<uint32_t>(i);
  auto of = [&](std::string_view id) {
    auto it = byID.find(id);
    return it == byID.end() ? kNoPlanPosition : it->second;
  };
  PlanEdgeEnds ends;
  ends.reserve(edges.size());
  for (const CompiledPlanEdge& edge : edges)
    ends.emplace_back(of(edge.FromNodeID), of(edge.ToNodeID));
  return DeriveReadsFromEdges(nodes, edges, ends, registry, decoded);
}

Status DeriveReadsFromEdges(std::vector<CompiledPlanNode>& nodes,
                            std::span<const CompiledPlanEdge> edges, const PlanEdgeEnds& ends,
                            const NodeSpecRegistry* registry, DecodedInputRefs* decoded,
                            const MentionedPromptInputs* mentioned, DerivedResourceSources* derived,
                            std::vector<bool>* reencoded) {
  if (derived != nullptr) derived->assign(nodes.size(), kNoPlanPosition);
  auto derivedFrom = [&](size_t i) { return derived != nullptr ? &(*derived)[i] : nullptr; };
  // Each node's read, in place (read when first asked for).
  std::vector<std::optional<edgeInputRefs>> inputRefs(nodes.size());
  auto refsOf = [&](size_t i) -> edgeInputRefs& {
    if (!inputRefs[i]) {
      if (decoded != nullptr && i < decoded->size() && (*decoded)[i]) {
        edgeInputRefs& refs = inputRefs[i].emplace(edgeInputRefsOf(std::move(*(*decoded)[i])));
        (*decoded)[i].reset();
        if (mentioned != nullptr) {
          refs.mentionedIDs = mentioned->Of(i);
          refs.objectPartial = !refs.mentionedIDs.empty();
        }
      } else {
        inputRefs[i].emplace(edgeReadInputRefs(nodes[i].InputRefs));
      }
    }
    return *inputRefs[i];
  };
  edgeInputKeyMemo keys;
  std::unordered_set<std::string_view> bound;  // native output nodes that have their producer
  std::vector<uint32_t> incoming(nodes.size(), 0);
  std::vector<WorkflowStateRead*> collections(nodes.size(), nullptr);  // see edgeCollectResource
  for (const auto& [from, to] : ends) {
    if (to != kNoPlanPosition) ++incoming[to];
  }
  // Per source node, the output an edge without source handle reads, resolved at its first such
  // edge: most edges have no handle, and their source's writes are not searched again.
  struct plainOutput {
    const std::string* key = nullptr;
    const WorkflowStateWrite* write = nullptr;
  };
  std::vector<plainOutput> plainOutputs(nodes.size());
  // An edge's source id is its node's id (the same text): the reads take it from the edge, which
  // is at hand, instead of from the source node.

  // A target is read at its first edge (its interface text, its decoded refs), blocks of their
  // own that in a large draft are waits on memory: those of the target a few edges on are loaded
  // ahead.
  constexpr size_t ahead = 8;
  for (size_t e = 0; e < edges.size(); ++e) {
    if (e + ahead < ends.size() && ends[e + ahead].second != ends[e + ahead - 1].second) {
      const uint32_t next = ends[e + ahead].second;
      if (next != kNoPlanPosition) {
        __builtin_prefetch(nodes[next].NodeInterface.data());
        if (decoded != nullptr && next < decoded->size() && (*decoded)[next] &&
            (*decoded)[next]->IsObject()) {
          __builtin_prefetch((*decoded)[next]->Members().data());
        }
      }
    }
    const CompiledPlanEdge& edge = edges[e];
    const auto [from, to] = ends[e];
    if (from == kNoPlanPosition || to == kNoPlanPosition) continue;
    const CompiledPlanNode& source = nodes[from];
    CompiledPlanNode& target = nodes[to];
    const bool plainHandle = edge.SourceHandle.empty();
    std::optional<ResolvedOutputRef> output;
    if (plainHandle && plainOutputs[from].key != nullptr) {  // the source writes something
      output.emplace(ResolvedOutputRef{*plainOutputs[from].key, *plainOutputs[from].write});
    } else {
      if (source.Writes.empty()) continue;
      auto resolved = resolveOutputRef(source, edge.SourceHandle, registry);
      if (!resolved) return Fail(resolved.error());
      output.emplace(*resolved);
      if (plainHandle) plainOutputs[from] = plainOutput{&output->Key, &output->Write};
    }
    const size_t targetIndex = to;
    auto key = edgeTargetInputKey(
        source, target, output->Write, edge.TargetHandle, registry,
        [&]() -> edgeInputRefs& { return refsOf(targetIndex); }, &keys);
    if (!key) return Fail(key.error());
    // The key as a view: comparing a view with a literal checks the length before any bytes.
    const std::string_view keyView = *key;
    if (TrimSpace(keyView).empty()) continue;
    const bool resourceOutput = edgeResourceKind(output->Write.Kind);

    if (keyView == "kling_references") {
      if (resourceOutput) continue;  // the frame selectors use it
      return edgeReadError(
          target, "edges.targetHandle", "kling_references accepts resource outputs only",
          Errorf("compile graph draft: edge %s -> %s routes %s output into %s", source.NodeID,
                 target.NodeID, output->Write.Kind, "kling_references"));
    }
    if (keyView == "native_output" && target.NodeInterface == kEdgeAttachInterface) {
      auto read = nativeMediaOutputResourceRead(source, target, output->Key, output->Write);
      if (!read) return Fail(read.error());
      auto existing = target.Reads.find("resource_id");
      if (bound.contains(target.NodeID) ||
          (existing != target.Reads.end() && !existing->second.SourceNodeID.empty())) {
        return edgeReadError(target, "reads.resource_id",
                             "native output requires exactly one producer",
                             Errorf("native output node %q has multiple producers", target.NodeID));
      }
      target.Reads["resource_id"] = std::move(*read);
      bound.insert(target.NodeID);
      continue;
    }
    if (keyView == "prompt") {
      edgeInputRefs& refs = refsOf(targetIndex);
      if (edgeMentions(refs, edge.FromNodeID)) {
        if (resourceOutput) {
          // Collected into resources, so held to the media types resources accept.
          Status media =
              edgeValidateMediaBinding(source, target, output->Write, refs, &keys.mediaTypes);
          if (!media) return Fail(media.error());
          edgeCollectResource(target.Reads, collections[to], edge.FromNodeID, output->Key,
                              incoming[to], derivedFrom(to));
        }
        continue;
      }
      // A non-blank text prompt (routing changes only the object's prompt inputs).
      if (!edgeTextView(refs.object, "prompt").empty() &&
          std::string_view(source.NodeInterface) == "media.generate.text") {
        Status added =
            edgeAddPromptInput(refs, target.NodeID, target.InputRefs, source.NodeID, output->Key);
        if (!added) return Fail(added.error());
        continue;
      }
    }
    if (keyView == "resource_id" && target.NodeInterface == kEdgeAttachInterface &&
        !edgeTextView(refsOf(targetIndex).object, "resource_id").empty()) {
      continue;  // the authored resource wins
    }
    if (keyView == "resources") {
      edgeCollectResource(target.Reads, collections[to], edge.FromNodeID, output->Key, incoming[to],
                          derivedFrom(to));
      continue;
    }
    WorkflowStateRead read;
    read.SourceNodeID = edge.FromNodeID;
    read.OutputKey = output->Key;
    if (target.Reads.contains(*key)) {
      return edgeReadError(
          target, "input_refs." + *key,
          "singular input receives multiple upstream values; keep exactly one source",
          Errorf("compile graph draft: node %q receives multiple upstream values for singular "
                 "input %q",
                 target.NodeID, *key));
    }
    target.Reads.emplace(std::move(*key), std::move(read));
  }

  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!inputRefs[i]) continue;
    if (reencoded != nullptr && inputRefs[i]->dirty) (*reencoded)[i] = true;
    Status flushed = edgeFlushInputRefs(nodes[i], *inputRefs[i]);
    if (!flushed) return Fail(flushed.error());
  }
  for (const CompiledPlanNode& node : nodes) {
    auto declared = nativeMediaOutputReferenceFromNode(node);
    if (!declared) return Fail(declared.error());
    if (*declared && !bound.contains(node.NodeID)) {
      return edgeReadError(node, "input_refs.native_output",
                           "connect the declared producer result to native_output",
                           Errorf("native output node %q has no producer dependency", node.NodeID));
    }
  }
  return Ok();
}

Result<std::string> resolveTargetInputKey(const CompiledPlanNode& source,
                                          const CompiledPlanNode& target,
                                          const WorkflowStateWrite& write, std::string_view handle,
                                          const NodeSpecRegistry* registry) {
  std::optional<edgeInputRefs> refs;
  return edgeTargetInputKey(source, target, write, handle, registry, [&]() -> edgeInputRefs& {
    if (!refs) refs = edgeReadInputRefs(target.InputRefs);
    return *refs;
  });
}

std::string defaultTargetInputKey(const CompiledPlanNode& target, const WorkflowStateWrite& write,
                                  const NodeSpecRegistry* registry) {
  if (isMediaGenerationInterface(target.NodeInterface) &&
      (write.Kind == "json" || write.Kind == "text" || write.Kind == "any_map")) {
    return "prompt";
  }
  if (target.NodeInterface == kEdgeAttachInterface) return "resource_id";
  if (edgeResourceKind(write.Kind) && edgeHasResourcesPort(registry, target.NodeInterface)) {
    return "resources";
  }
  return std::string();
}

bool shouldRouteLegacyResourceHandleToResources(const CompiledPlanNode& target,
                                                const WorkflowStateWrite& write,
                                                std::string_view handle,
                                                const NodeSpecRegistry* registry) {
  const std::string_view trimmed = TrimSpace(handle);
  const bool legacy = trimmed == "resourceId" || trimmed == "resourceIds" ||
                      trimmed == "resource_id" || trimmed == "resource_ids";
  return legacy && edgeResourceKind(write.Kind) &&
         edgeHasResourcesPort(registry, target.NodeInterface);
}

Status validateMediaResourceBinding(const CompiledPlanNode& source, const CompiledPlanNode& target,
                                    const WorkflowStateWrite& write) {
  if (!edgeResourceKind(write.Kind)) return Ok();
  edgeInputRefs refs = edgeReadInputRefs(target.InputRefs);
  return edgeValidateMediaBinding(source, target, write, refs);
}

Status validateStaticMediaResourceInputs(const CompiledPlanNode& node) {
  if (node.InputRefs.empty()) return Ok();
  auto refs = DecodeGenericJSON(node.InputRefs.bytes);
  if (!refs) return Ok();
  return validateStaticMediaResourceInputs(node, *refs);
}

Status validateStaticMediaResourceInputs(const CompiledPlanNode& node, const json::Value& refs) {
  if (!refs.IsObject()) return Ok();
  const json::Value* resources = refs.Find("resources");
  if (resources == nullptr || !resources->IsObject()) return Ok();
  const std::string genType = edgeText(refs, "gen_type");
  if (MediaResourceInputTypes(node.NodeInterface, genType).empty()) return Ok();
  auto entries = NormalizeResourceCollection(*resources);
  if (!entries) return Ok();
  const std::string models[] = {edgeText(refs, "model")};
  for (const ResourceEntry& entry : *entries) {
    const std::string_view mediaType = TrimSpace(entry.MediaType);
    Status checked = ValidateMediaResourceType(node.NodeInterface, genType, mediaType, models);
    if (checked) continue;
    const InputValidationError* failed = checked.error().As<InputValidationError>();
    Error cause =
        mediaType.empty() || mediaType == "any"
            ? Errorf("compile graph draft: node %q resources require an explicit media_type",
                     node.NodeID)
            : Errorf(
                  "compile graph draft: node %q resources contain %s media for %s, which does "
                  "not accept that media type",
                  node.NodeID, mediaType, node.NodeInterface);
    return edgeReadError(node, "resources.media_type",
                         failed != nullptr ? failed->Expected : std::string(), std::move(cause));
  }
  return Ok();
}

bool nodeMentionsSourceAsPromptInput(const CompiledPlanNode& target,
                                     std::string_view sourceNodeID) {
  if (target.InputRefs.empty()) return false;
  edgeInputRefs refs = edgeReadInputRefs(target.InputRefs);
  return edgeMentions(refs, sourceNodeID);
}

Status addNodePromptInputRef(CompiledPlanNode& target, const CompiledPlanNode& source,
                             std::string_view outputKey) {
  edgeInputRefs refs = edgeReadInputRefs(target.InputRefs);
  Status added = edgeAddPromptInput(refs, target.NodeID, target.InputRefs, source.NodeID,
                                    std::string(outputKey));
  if (!added) return Fail(added.error());
  return edgeFlushInputRefs(target, refs);
}

UpstreamIndex::UpstreamIndex(std::span<const CompiledPlanEdge> edges) {
  ids_.reserve(edges.size());
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (parent, child) per edge
  pairs.reserve(edges.size());
  auto index = [&](std::string_view id) {
    return ids_.emplace(id, static_cast<uint32_t>(ids_.size())).first->second;
  };
  for (const CompiledPlanEdge& edge : edges) {
    const uint32_t from = index(edge.FromNodeID);
    pairs.emplace_back(from, index(edge.ToNodeID));
  }
  const size_t n = ids_.size();
  parentStart_.assign(n + 1, 0);
  for (auto [from, to] : pairs) ++parentStart_[to + 1];
  for (size_t i = 0; i < n; ++i) parentStart_[i + 1] += parentStart_[i];
  parents_.resize(pairs.size());
  std::vector<uint32_t> next(parentStart_.begin(), parentStart_.end() - 1);
  for (auto [from, to] : pairs) parents_[next[to]++] = from;
  sortShortParentLists();
  reached_.assign(n, 0);
}

UpstreamIndex::UpstreamIndex(size_t nodeCount, const PlanEdgeEnds& ends) {
  parentStart_.assign(nodeCount + 1, 0);
  for (auto [from, to] : ends) ++parentStart_[to + 1];
  for (size_t i = 0; i < nodeCount; ++i) parentStart_[i + 1] += parentStart_[i];
  parents_.resize(ends.size());
  std::vector<uint32_t> next(parentStart_.begin(), parentStart_.end() - 1);
  for (auto [from, to] : ends) parents_[next[to]++] = from;
  sortShortParentLists();
  reached_.assign(nodeCount, 0);
}

void UpstreamIndex::sortShortParentLists() {
  for (size_t i = 0; i + 1 < parentStart_.size(); ++i) {
    if (parentStart_[i + 1] - parentStart_[i] > kSearchedParents) continue;
    std::sort(parents_.begin() + parentStart_[i], parents_.begin() + parentStart_[i + 1]);
  }
}

std::span<const uint32_t> UpstreamIndex::parentsOf(uint32_t i) const {
  return std::span<const uint32_t>(parents_).subspan(parentStart_[i],
                                                     parentStart_[i + 1] - parentStart_[i]);
}

int64_t UpstreamIndex::indexOf(std::string_view id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? -1 : static_cast<int64_t>(it->second);
}

bool UpstreamIndex::IsAncestor(std::string_view source, std::string_view node) {
  const int64_t s = indexOf(source);
  const int64_t n = indexOf(node);
  if (s < 0 || n < 0) return false;  // no edge names it
  return IsAncestorAt(static_cast<uint32_t>(s), static_cast<uint32_t>(n));
}

bool UpstreamIndex::IsAncestorAt(uint32_t s, uint32_t n) {
  const std::span<const uint32_t> direct = parentsOf(static_cast<uint32_t>(n));
  if (walkNode_ != n) {
    // A new reading node. A short parent list answers a direct parent by a search; else (or
    // when the search fails) the node's walk starts from its parents, whose marks answer every
    // later direct parent of the node at once.
    if (direct.size() <= kSearchedParents &&
        std::binary_search(direct.begin(), direct.end(), static_cast<uint32_t>(s))) {
      return true;
    }
    walkNode_ = n;
    ++epoch_;
    pending_.clear();
    for (uint32_t parent : direct) {
      if (reached_[parent] == epoch_) continue;
      reached_[parent] = epoch_;
      pending_.push_back(parent);
    }
  }
  if (reached_[s] == epoch_) return true;
  while (!pending_.empty()) {
    const uint32_t next = pending_.back();
    pending_.pop_back();
    bool found = false;
    for (uint32_t parent : parentsOf(next)) {
      if (reached_[parent] == epoch_) continue;
      reached_[parent] = epoch_;
      pending_.push_back(parent);
      found = found || parent == static_cast<uint32_t>(s);
    }
    if (found) return true;
  }
  return false;
}

UpstreamIndex buildUpstreamIndex(const std::vector<CompiledPlanNode>& /*nodes*/,
                                 std::span<const CompiledPlanEdge> edges) {
  return UpstreamIndex(edges);
}

namespace {

// The node of a source id (nullptr when none), by the compilation's node index; Prefetch starts
// loading an id's slot for a lookup a few sources later.
struct edgeSourceByIndex {
  const std::vector<CompiledPlanNode>& nodes;
  const PlanNodeIndex& index;
  const CompiledPlanNode* operator()(std::string_view id) const {
    const int64_t source = index.Find(id);
    return source < 0 ? nullptr : &nodes[source];
  }
  // The slot of an id read `ahead` sources later, and the node of one read `ahead / 2` later
  // (found through its slot, prefetched before), with its first output.
  void Prefetch(std::string_view slotID, std::string_view nodeID) const {
    index.Prefetch(slotID);
    const int64_t at = index.Find(nodeID);
    if (at < 0) return;
    const CompiledPlanNode& node = nodes[at];
    __builtin_prefetch(&node.Writes);
    if (!node.Writes.empty()) __builtin_prefetch(&*node.Writes.begin());
  }
};

// The same by a map of the nodes by id.
struct edgeSourceByID {
  const planNodesByID& nodes;
  const CompiledPlanNode* operator()(std::string_view id) const {
    auto source = nodes.find(id);
    return source == nodes.end() ? nullptr : source->second;
  }
  void Prefetch(std::string_view, std::string_view) const {}
};

// validateStateReadBinding with `sourceOf(id)` answering the node of a source id (nullptr when
// none; an edgeSourceByIndex or edgeSourceByID) and `isAncestor(source)` whether that node is an
// ancestor of `node`.
// Of a collection, only the first `checkedSources` sources are checked.
template <class SourceOf, class IsAncestor>
Status edgeCheckReadBinding(const CompiledPlanNode& node, std::string_view key,
                            const WorkflowStateRead& read, const SourceOf& sourceOf,
                            IsAncestor& isAncestor, size_t checkedSources = SIZE_MAX) {
  // The Field of a failure, built only for one.
  auto reads = [&] { return "reads." + std::string(key); };
  if (!read.Sources.empty()) {
    if (key != "resources") {
      return edgeReadError(
          node, reads(),
          "only resources may collect multiple sources; use one source for this input",
          Errorf("compile graph draft: node %q read %q may not collect multiple sources",
                 node.NodeID, key));
    }
    const std::span<const WorkflowStateRead> sources =
        std::span(read.Sources).first(std::min(read.Sources.size(), checkedSources));
    constexpr size_t ahead = 2 * kPlanPrefetchAhead;
    for (size_t k = 0; k < sources.size(); ++k) {
      if (k + ahead / 2 < sources.size()) {
        sourceOf.Prefetch(sources[std::min(k + ahead, sources.size() - 1)].SourceNodeID,
                          sources[k + ahead / 2].SourceNodeID);
      }
      Status checked = edgeCheckReadBinding(node, key, sources[k], sourceOf, isAncestor);
      if (!checked) return Fail(checked.error());
    }
    return Ok();
  }
  if (read.Source == "run_input") {
    if (!read.Key.empty()) return Ok();
    return edgeReadError(
        node, reads() + ".key", "a nonempty key is required for source=run_input",
        Errorf("compile graph draft: node %q read %q requires key for run_input source",
               node.NodeID, key));
  }
  if (!read.Source.empty() && read.Source != "node") {
    return edgeReadError(node, reads() + ".source",
                         "source must be run_input or an edge-derived node",
                         Errorf("compile graph draft: node %q read %q has unsupported source %q",
                                node.NodeID, key, read.Source));
  }
  if (read.SourceNodeID.empty()) {
    return edgeReadError(
        node, reads() + ".source_node_id", "source_node_id is required",
        Errorf("compile graph draft: node %q read %q requires source_node_id", node.NodeID, key));
  }
  const CompiledPlanNode* source = sourceOf(read.SourceNodeID);
  if (source == nullptr) {
    return edgeReadError(
        node, reads() + ".source_node_id", "the source node must exist in graph_draft.nodes",
        Errorf("compile graph draft: node %q read %q references missing source_node_id %q",
               node.NodeID, key, read.SourceNodeID));
  }
  if (!isAncestor(*source)) {
    return edgeReadError(
        node, reads(), "the source node requires an active upstream dependency edge",
        Errorf("compile graph draft: node %q read %q references non-upstream node %q", node.NodeID,
               key, read.SourceNodeID));
  }
  if (read.OutputKey.empty()) {
    return edgeReadError(
        node, reads() + ".output_key", "output_key is required",
        Errorf("compile graph draft: node %q read %q requires output_key", node.NodeID, key));
  }
  if (!source->Writes.contains(read.OutputKey)) {
    return edgeReadError(
        node, reads() + ".output_key", "select an output declared by the source node",
        Errorf("compile graph draft: node %q read %q references undeclared output %s.%s",
               node.NodeID, key, read.SourceNodeID, read.OutputKey));
  }
  return Ok();
}

}  // namespace

Status ValidateStateBindings(const std::vector<CompiledPlanNode>& nodes,
                             std::span<const CompiledPlanEdge> edges) {
  planNodesByID byID;
  byID.reserve(nodes.size());
  for (const CompiledPlanNode& node : nodes) byID[node.NodeID] = &node;
  UpstreamIndex upstream = buildUpstreamIndex(nodes, edges);
  for (const CompiledPlanNode& node : nodes) {
    for (const auto& [key, read] : node.Reads) {  // key order: the reported failure is fixed
      Status checked = validateStateReadBinding(node, key, read, byID, upstream);
      if (!checked) return Fail(checked.error());
    }
  }
  return Ok();
}

Status ValidateStateBindings(const std::vector<CompiledPlanNode>& nodes, const PlanEdgeEnds& ends,
                             const PlanNodeIndex& index, const DerivedResourceSources* derived) {
  // Built at the first read that asks: edge-derived reads alone ask nothing of it.
  std::optional<UpstreamIndex> upstream;
  const edgeSourceByIndex sourceOf{nodes, index};
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto isAncestor = [&](const CompiledPlanNode& source) {
      if (!upstream) upstream.emplace(nodes.size(), ends);
      return upstream->IsAncestorAt(static_cast<uint32_t>(&source - nodes.data()),
                                    static_cast<uint32_t>(i));
    };
    // The reads of the node two places on live in a block of their own: loaded ahead.
    if (i + 2 < nodes.size() && !nodes[i + 2].Reads.empty()) {
      __builtin_prefetch(&*nodes[i + 2].Reads.begin());
    }
    const uint32_t derivedFrom = derived != nullptr ? (*derived)[i] : kNoPlanPosition;
    for (const auto& [key, read] : nodes[i].Reads) {  // key order: the reported failure is fixed
      // The edges' sources of the collection pass by construction (see DerivedResourceSources).
      const size_t checkedSources =
          derivedFrom != kNoPlanPosition && std::string_view(key) == "resources" ? derivedFrom
                                                                                 : SIZE_MAX;
      if (checkedSources == 0 && !read.Sources.empty()) continue;
      Status checked =
          edgeCheckReadBinding(nodes[i], key, read, sourceOf, isAncestor, checkedSources);
      if (!checked) return Fail(checked.error());
    }
  }
  return Ok();
}

Status validateStateReadBinding(const CompiledPlanNode& node, std::string_view key,
                                const WorkflowStateRead& read, const planNodesByID& nodes,
                                UpstreamIndex& upstream) {
  const edgeSourceByID sourceOf{nodes};
  auto isAncestor = [&](const CompiledPlanNode& source) {
    return upstream.IsAncestor(source.NodeID, node.NodeID);
  };
  return edgeCheckReadBinding(node, key, read, sourceOf, isAncestor);
}

}  // namespace zelnor::workflow
