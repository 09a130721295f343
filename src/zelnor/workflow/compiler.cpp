#include "zelnor/workflow/compiler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/workflow/compiler_internal.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/edge_bindings.h"
#include "zelnor/workflow/edge_bindings_internal.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/kling_frame_selectors.h"
#include "zelnor/workflow/kling_frame_selectors_internal.h"
#include "zelnor/workflow/plan_index.h"
#include "zelnor/workflow/prompt_inputs.h"

namespace zelnor::workflow {
namespace {

constexpr std::string_view kCompileRuntimeContextKeys[] = {"canvas_id", "canvasId",  "project_id",
                                                           "projectId", "thread_id", "threadId"};
constexpr std::string_view kCompileDeprecatedMediaKeys[] = {
    "audio",  "image",           "video",           "audios",           "images",
    "videos", "referenceAudios", "referenceVideos", "reference_audios", "reference_videos"};

template <size_t N>
bool compileListed(const std::string_view (&list)[N], std::string_view key) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

zelnor::Error compileInvalid(std::string nodeID, std::string field, std::string expected,
                             zelnor::Error cause) {
  return InputValidationError(std::move(nodeID), "", std::move(field), std::move(expected),
                              std::move(cause))
      .AsError();
}

// A key list as the messages print it: "[a b]".
std::string compileKeyList(const std::vector<std::string>& keys) {
  return "[" + Join(keys, " ") + "]";
}

// Removes the members whose key `drop` selects; the removed keys, sorted.
std::vector<std::string> compileEraseKeys(json::Value& object,
                                          const std::function<bool(std::string_view)>& drop) {
  std::vector<std::string> removed;
  std::vector<json::Member>& members = object.MutableMembers();
  std::erase_if(members, [&](const json::Member& m) {
    if (!drop(m.key)) return false;
    removed.push_back(m.key);
    return true;
  });
  std::sort(removed.begin(), removed.end());
  return removed;
}

// The keys of the object's members (or of the reads) that the closed properties do not declare,
// sorted; `keyOf` gives an entry's key.
template <class Entries, class KeyOf>
std::vector<std::string> compileUndeclaredKeys(const Entries& entries, KeyOf&& keyOf,
                                               const json::Value& properties) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    const std::string& key = keyOf(entry);
    if (properties.Find(key) == nullptr) out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status compileRejectDeprecated(std::string_view nodeID, const std::vector<std::string>& keys) {
  if (keys.empty()) return Ok();
  return compileInvalid(
      std::string(nodeID), "input_refs." + keys.front(),
      "deprecated media resource field; use a typed resources collection instead",
      Errorf("compile graph draft: node %q input_refs use deprecated media resource keys %s; use "
             "resources instead",
             nodeID, compileKeyList(keys)));
}

Status compileRejectUnsupported(std::string_view nodeID, std::string_view nodeInterface,
                                const InputRefsEdit& refs, const NodeSpecRegistry* registry) {
  if (refs.Original->empty()) return Ok();
  const json::Value* properties = closedInputProperties(nodeInterface, registry);
  if (properties == nullptr || !refs.IsObject) return Ok();
  std::vector<std::string> keys = compileUndeclaredKeys(
      refs.Object.Members(), [](const json::Member& m) -> const std::string& { return m.key; },
      *properties);
  if (keys.empty()) return Ok();
  return compileInvalid(std::string(nodeID), "input_refs." + keys.front(),
                        "unsupported field; remove it and use declared input fields",
                        Errorf("compile graph draft: node %q input_refs contain unsupported keys "
                               "%s for %s",
                               nodeID, compileKeyList(keys), nodeInterface));
}

// A plan is stored as jsonb, which holds neither the character U+0000 nor bytes that are not UTF-8
// nor unpaired surrogates. Text is written with U+FFFD for such bytes, so only a NUL in it is
// refused; kept members are copied as written, so they must be UTF-8 and hold none of those
// escapes either.
constexpr std::string_view kCompileNULExpected = "text must not contain NUL characters";
constexpr std::string_view kCompileRawExpected =
    "must be valid UTF-8 JSON without \\u0000 or unpaired surrogate escapes";

bool compileHasNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The value of the four hexadecimal digits at `at`, or -1.
int32_t compileHex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// True when the kept text holds an escape that jsonb refuses: "\u0000", or a surrogate escape
// that is not a high one followed by a low one. Escapes are read left to right, so an escaped
// backslash is never taken for the start of one.
bool compileHasUnstorableEscape(std::string_view raw) {
  size_t at = 0;
  while ((at = raw.find('\\', at)) != std::string_view::npos) {
    if (at + 1 >= raw.size()) return false;
    if (raw[at + 1] != 'u') {
      at += 2;
      continue;
    }
    const int32_t unit = compileHex4(raw, at + 2);
    at += 6;
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at + 1 >= raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return true;
      const int32_t low = compileHex4(raw, at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      at += 6;
    }
  }
  return false;
}

bool compileStorableRaw(const RawMessage& raw) {
  return raw.empty() || (ValidUTF8(raw.bytes) && !compileHasUnstorableEscape(raw.bytes));
}

// True when a text or member name anywhere in the value holds a NUL; walks without recursion.
bool compileValueHasNUL(const json::Value& value) {
  std::vector<const json::Value*> open = {&value};
  while (!open.empty()) {
    const json::Value* v = open.back();
    open.pop_back();
    if (v->IsString() && compileHasNUL(v->AsString())) return true;
    if (v->IsArray()) {
      for (const json::Value& item : v->Items()) open.push_back(&item);
    } else if (v->IsObject()) {
      for (const json::Member& m : v->Members()) {
        if (compileHasNUL(m.key)) return true;
        open.push_back(&m.value);
      }
    }
  }
  return false;
}

// True when a text of the read or of its sources holds a NUL (the sources' nesting is bounded by
// then).
bool compileReadHasNUL(const WorkflowStateRead& read) {
  if (compileHasNUL(read.Source) || compileHasNUL(read.Key) || compileHasNUL(read.SourceNodeID) ||
      compileHasNUL(read.OutputKey) || compileHasNUL(read.ResourceMediaType) ||
      compileHasNUL(read.ResourceCardinality)) {
    return true;
  }
  for (const std::string& segment : read.Path) {
    if (compileHasNUL(segment)) return true;
  }
  for (const WorkflowStateRead& source : read.Sources) {
    if (compileReadHasNUL(source)) return true;
  }
  return false;
}

zelnor::Error compileNULError(std::string_view nodeID, std::string field) {
  Error cause = Errorf("compile graph draft: node %q %s contains a NUL character", nodeID, field);
  return compileInvalid(std::string(nodeID), std::move(field), std::string(kCompileNULExpected),
                        std::move(cause));
}

zelnor::Error compileRawError(std::string_view nodeID, std::string field) {
  Error cause = Errorf(
      "compile graph draft: node %q %s must be valid UTF-8 without \\u0000 or unpaired surrogate "
      "escapes",
      nodeID, field);
  return compileInvalid(std::string(nodeID), std::move(field), std::string(kCompileRawExpected),
                        std::move(cause));
}

// A draft node whose texts and kept members a stored plan can hold; a NUL or a kept member that is
// not storable fails as a validation error of that field.
Status compileStorableNode(const GraphDraftNode& node) {
  if (compileHasNUL(node.ID)) return compileNULError(node.ID, "id");
  if (compileHasNUL(node.NodeType)) return compileNULError(node.ID, "node_type");
  if (compileHasNUL(node.NodeInterface)) return compileNULError(node.ID, "node_interface");
  if (!compileStorableRaw(node.InputRefs)) return compileRawError(node.ID, "input_refs");
  if (!compileStorableRaw(node.Policy)) return compileRawError(node.ID, "policy");
  for (const auto& [key, read] : node.Reads) {
    if (compileHasNUL(key)) return compileNULError(node.ID, "reads");
    if (compileReadHasNUL(read)) return compileNULError(node.ID, "reads." + key);
  }
  for (const auto& [key, write] : node.Writes) {
    if (compileHasNUL(key)) return compileNULError(node.ID, "writes");
    if (compileHasNUL(write.Kind) || compileHasNUL(write.MediaType) ||
        compileValueHasNUL(write.Schema)) {
      return compileNULError(node.ID, "writes." + key);
    }
  }
  return Ok();
}

// The same for the members of an active edge that its plan edge carries.
Status compileStorableEdge(const GraphDraftEdge& edge) {
  auto failed = [&](std::string field, std::string_view expected, std::string_view what) {
    Error cause =
        Errorf("compile graph draft: edge %s -> %s %s %s", edge.Source, edge.Target, field, what);
    return InputValidationError(edge.Target, edge.Source, std::move(field), std::string(expected),
                                std::move(cause))
        .AsError();
  };
  if (compileHasNUL(edge.SourceHandle)) {
    return failed("edges.sourceHandle", kCompileNULExpected, "contains a NUL character");
  }
  if (compileHasNUL(edge.TargetHandle)) {
    return failed("edges.targetHandle", kCompileNULExpected, "contains a NUL character");
  }
  if (!compileStorableRaw(edge.Condition)) {
    return failed("edges.condition", kCompileRawExpected,
                  "must be valid UTF-8 without \\u0000 or unpaired surrogate escapes");
  }
  return Ok();
}

// Steps 7 to 16 of one accepted draft node.
// `decoded` receives the object the node's input refs hold, when they decode as one, and
// `reencoded` whether the refs were written again (by the generic codec).
Result<CompiledPlanNode> compileNode(const GraphDraftNode& draft, const NodeSpecRegistry* registry,
                                     std::optional<json::Value>& decoded, bool& reencoded) {
  // Before the reads are copied, folded or checked, each of which walks sources recursively.
  Status status = validateStateReadNesting(draft.ID, draft.Reads);
  if (!status) return Fail(status.error());
  status = compileStorableNode(draft);
  if (!status) return Fail(status.error());
  // One decode serves every input-ref step; the object is encoded once if a step changed it.
  InputRefsEdit refs(draft.InputRefs);
  const bool stripped = !stripRuntimeContextKeys(refs).empty();
  moveFractionalDuration(draft.NodeInterface, refs);
  auto encoded = refs.Encoded();
  if (!encoded) {
    const char* step = stripped ? "strip runtime context input_refs: %w"
                                : "normalize media generate duration input_refs: %w";
    return Fail(
        Errorf("compile graph draft: node %q: %w", draft.ID, Errorf(step, encoded.error())));
  }
  status =
      compileRejectDeprecated(draft.ID, deprecatedMediaResourceKeys(draft.NodeInterface, refs));
  if (!status) return Fail(status.error());
  status = compileRejectUnsupported(draft.ID, draft.NodeInterface, refs, registry);
  if (!status) return Fail(status.error());

  auto reads = filterRunInputReads(
      draft.ID, normalizeLegacyMediaStateReads(draft.NodeInterface, draft.Reads));
  if (!reads) return Fail(reads.error());
  status = validateStateReadInputKeys(draft.ID, draft.NodeInterface, *reads, registry);
  if (!status) return Fail(status.error());

  CompiledPlanNode node;
  node.NodeID = draft.ID;
  node.NodeType = draft.NodeType;
  node.NodeInterface = draft.NodeInterface;
  node.InputRefs = std::move(*encoded);
  reencoded = refs.Changed;
  node.Reads = std::move(*reads);
  node.Writes = draft.Writes;
  node.Policy = draft.Policy;
  node.TimeoutSeconds = draft.TimeoutSeconds;
  // The decoded object is what the node's input refs now encode (or read back as, unchanged).
  if (refs.IsObject) status = validateStaticMediaResourceInputs(node, refs.Object);
  if (!status) return Fail(status.error());
  if (refs.IsObject) decoded = std::move(refs.Object);
  return node;
}

}  // namespace

// ---- input refs ---------------------------------------------------------------------------------

InputRefsEdit::InputRefsEdit(const RawMessage& refs) : Original(&refs) {
  if (refs.empty()) return;
  auto decoded = DecodeGenericObject(refs.bytes);
  if (!decoded) return;
  Object = std::move(*decoded);
  IsObject = true;
}

Result<RawMessage> InputRefsEdit::Encoded() const {
  if (!Changed) return *Original;
  auto text = EncodeGenericJSON(Object);
  if (!text) return Fail(text.error());
  return RawMessage(std::move(*text));
}

std::vector<std::string> stripRuntimeContextKeys(InputRefsEdit& refs) {
  if (!refs.IsObject) return {};
  std::vector<std::string> removed = compileEraseKeys(refs.Object, [](std::string_view key) {
    return compileListed(kCompileRuntimeContextKeys, key);
  });
  if (!removed.empty()) refs.Changed = true;
  return removed;
}

bool moveFractionalDuration(std::string_view nodeInterface, InputRefsEdit& refs) {
  if (!refs.IsObject || !isMediaGenerationInterface(nodeInterface)) return false;
  const json::Value* duration = refs.Object.Find("duration");
  if (duration == nullptr || !duration->IsNumber()) return false;
  auto value = duration->ToDouble();
  if (!value || std::trunc(*value) == *value) return false;
  if (refs.Object.Find("duration_float") == nullptr) refs.Object.Set("duration_float", *duration);
  compileEraseKeys(refs.Object, [](std::string_view key) { return key == "duration"; });
  refs.Changed = true;
  return true;
}

std::vector<std::string> deprecatedMediaResourceKeys(std::string_view nodeInterface,
                                                     const InputRefsEdit& refs) {
  if (!refs.IsObject || !isMediaGenerationInterface(nodeInterface)) return {};
  std::vector<std::string> keys;
  for (const json::Member& m : refs.Object.Members()) {
    if (compileListed(kCompileDeprecatedMediaKeys, m.key)) keys.push_back(m.key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

const json::Value* closedInputProperties(std::string_view nodeInterface,
                                         const NodeSpecRegistry* registry) {
  if (TrimSpace(nodeInterface).empty() || registry == nullptr) return nullptr;
  const NodeExecutorSpec* spec = registry->Lookup(nodeInterface);
  if (spec == nullptr || spec->InputSchema.Empty() || !spec->InputSchema.IsObject()) return nullptr;
  const json::Value* additional = spec->InputSchema.Find("additionalProperties");
  if (additional == nullptr || !additional->IsBool() || additional->AsBool()) return nullptr;
  const json::Value* properties = spec->InputSchema.Find("properties");
  if (properties == nullptr || !properties->IsObject() || properties->size() == 0) return nullptr;
  return properties;
}

Result<StrippedInputRefs> stripRuntimeContextInputRefsWithReport(const RawMessage& inputRefs) {
  InputRefsEdit refs(inputRefs);
  std::vector<std::string> dropped = stripRuntimeContextKeys(refs);
  auto encoded = refs.Encoded();
  if (!encoded) return Fail(Errorf("strip runtime context input_refs: %w", encoded.error()));
  return StrippedInputRefs{std::move(*encoded), std::move(dropped)};
}

Result<RawMessage> normalizeMediaGenerateDurationInputRefs(std::string_view nodeInterface,
                                                           const RawMessage& inputRefs) {
  InputRefsEdit refs(inputRefs);
  moveFractionalDuration(nodeInterface, refs);
  auto encoded = refs.Encoded();
  if (!encoded) {
    return Fail(Errorf("normalize media generate duration input_refs: %w", encoded.error()));
  }
  return encoded;
}

Result<StrippedInputRefs> stripDeprecatedMediaResourceInputRefsWithReport(
    std::string_view nodeInterface, const RawMessage& inputRefs) {
  InputRefsEdit refs(inputRefs);
  std::vector<std::string> dropped = deprecatedMediaResourceKeys(nodeInterface, refs);
  if (!dropped.empty()) {
    compileEraseKeys(refs.Object, [](std::string_view key) {
      return compileListed(kCompileDeprecatedMediaKeys, key);
    });
    refs.Changed = true;
  }
  auto encoded = refs.Encoded();
  if (!encoded)
    return Fail(Errorf("strip deprecated media resource input_refs: %w", encoded.error()));
  return StrippedInputRefs{std::move(*encoded), std::move(dropped)};
}

Status rejectDeprecatedMediaResourceInputRefs(std::string_view nodeID,
                                              std::string_view nodeInterface,
                                              const RawMessage& inputRefs) {
  auto stripped = stripDeprecatedMediaResourceInputRefsWithReport(nodeInterface, inputRefs);
  if (!stripped) return Errorf("compile graph draft: node %q: %w", nodeID, stripped.error());
  return compileRejectDeprecated(nodeID, stripped->Dropped);
}

Status rejectUnsupportedInputRefs(std::string_view nodeID, std::string_view nodeInterface,
                                  const RawMessage& inputRefs, const NodeSpecRegistry* registry) {
  if (inputRefs.empty() || closedInputProperties(nodeInterface, registry) == nullptr) return Ok();
  return compileRejectUnsupported(nodeID, nodeInterface, InputRefsEdit(inputRefs), registry);
}

// ---- reads --------------------------------------------------------------------------------------

Status validateStateReadNesting(std::string_view nodeID, const WorkflowStateReads& reads) {
  for (const auto& [key, read] : reads) {
    if (!stateReadNestsDeeperThan(read, kMaxStateReadSourceLevels)) continue;
    return compileInvalid(
        std::string(nodeID), "reads." + key + ".sources",
        Sprintf("sources may nest at most %d levels; list every source in one sources list",
                kMaxStateReadSourceLevels),
        Errorf("compile graph draft: node %q read %q nests sources deeper than %d levels", nodeID,
               key, kMaxStateReadSourceLevels));
  }
  return Ok();
}

bool isRunInputStateRead(const WorkflowStateRead& read) {
  if (read.Sources.empty()) return read.Source == "run_input";
  return std::all_of(read.Sources.begin(), read.Sources.end(),
                     [](const WorkflowStateRead& source) { return isRunInputStateRead(source); });
}

Result<WorkflowStateReads> filterRunInputReads(std::string_view nodeID,
                                               const WorkflowStateReads& reads) {
  WorkflowStateReads out;
  for (const auto& [key, read] : reads) {
    if (isRunInputStateRead(read)) {
      out.emplace(key, read);
      continue;
    }
    if (read.Source.empty() || read.Source == "node") {
      return Fail(compileInvalid(
          std::string(nodeID), "reads." + key,
          "node-to-node reads must be derived from an edge, not authored directly",
          Errorf("compile graph draft: node %q read %q must be derived from an edge, not authored "
                 "directly",
                 nodeID, key)));
    }
    return Fail(compileInvalid(
        std::string(nodeID), "reads." + key + ".source", "authored reads must use source=run_input",
        Errorf("compile graph draft: node %q read %q has unsupported source %q", nodeID, key,
               read.Source)));
  }
  return out;
}

Status validateStateReadInputKeys(std::string_view nodeID, std::string_view nodeInterface,
                                  const WorkflowStateReads& reads,
                                  const NodeSpecRegistry* registry) {
  if (reads.empty()) return Ok();
  const json::Value* properties = closedInputProperties(nodeInterface, registry);
  if (properties == nullptr) return Ok();
  std::vector<std::string> keys = compileUndeclaredKeys(
      reads, [](const auto& entry) -> const std::string& { return entry.first; }, *properties);
  if (keys.empty()) return Ok();
  return compileInvalid(std::string(nodeID), "reads." + keys.front(),
                        "unsupported input key; bind a declared node input",
                        Errorf("compile graph draft: node %q reads contain unsupported input keys "
                               "%s for %s",
                               nodeID, compileKeyList(keys), nodeInterface));
}

// ---- nodes --------------------------------------------------------------------------------------

namespace {

// normalizeNodes into `out`, the accepted ids added to `index` at their positions (views of the
// draft's ids); `promptInputs`, when given, counts the entries of the media generation nodes'
// decoded prompt_inputs lists, and `reencoded` marks the nodes whose input refs were written
// again.
Status compileNormalizeNodes(std::span<const GraphDraftNode> draftNodes,
                             const NodeSpecRegistry* registry, NormalizedNodes& out,
                             PlanNodeIndex& index, size_t* promptInputs = nullptr,
                             std::vector<bool>* reencoded = nullptr) {
  out.Nodes.reserve(draftNodes.size());
  out.Decoded.resize(draftNodes.size());
  for (size_t i = 0; i < draftNodes.size(); ++i) {
    const GraphDraftNode& draft = draftNodes[i];
    if (i + kPlanPrefetchAhead < draftNodes.size()) {
      index.Prefetch(draftNodes[i + kPlanPrefetchAhead].ID);
    }
    if (draft.ID.empty()) {
      return compileInvalid("", "graph_draft.nodes.id", "each node requires a nonempty unique id",
                            Errorf("compile graph draft: node id is required"));
    }
    // Added here, before the checks of its type: a node that fails them ends the call anyway.
    if (!index.Insert(draft.ID, static_cast<uint32_t>(out.Nodes.size()))) {
      return compileInvalid(draft.ID, "id", "duplicate node id; each node id must be unique",
                            Errorf("compile graph draft: duplicate node id %q", draft.ID));
    }
    if (draft.NodeType.empty()) {
      return compileInvalid(draft.ID, "node_type", "node_type is required",
                            Errorf("compile graph draft: node %q type is required", draft.ID));
    }
    if (draft.NodeType == "agent" && draft.NodeInterface.empty()) {
      return compileInvalid(
          draft.ID, "node_interface", "agent nodes require a registered node_interface",
          Errorf("compile graph draft: agent node %q node_interface is required", draft.ID));
    }
    if (draft.TimeoutSeconds < 0) {
      return compileInvalid(
          draft.ID, "timeout_seconds", "must be >= 0",
          Errorf("compile graph draft: node %q timeout_seconds must be >= 0", draft.ID));
    }
    std::optional<json::Value>& decoded = out.Decoded[out.Nodes.size()];
    bool written = false;
    auto node = compileNode(draft, registry, decoded, written);
    if (!node) return node.error();
    if (reencoded != nullptr && written) (*reencoded)[out.Nodes.size()] = true;
    if (promptInputs != nullptr && decoded && isMediaGenerationInterface(node->NodeInterface)) {
      const json::Value* list = decoded->Find("prompt_inputs");
      if (list != nullptr && list->IsArray()) *promptInputs += list->size();
    }
    out.Nodes.push_back(std::move(*node));
  }
  return Ok();
}

// normalizeEdges with `has` answering the position of an id (-1 for none); the accepted edges'
// positions are appended to `ends` when given. With `index`, the ids of the edges a few places
// ahead are prefetched; `disabled`, when given, receives the (source, target) pairs of the
// disabled edges.
// Room is made for `more` edges after them.
template <class Has>
Result<std::vector<CompiledPlanEdge>> compileNormalizeEdges(
    std::span<const GraphDraftEdge> edges, Has&& has, PlanEdgeEnds* ends, size_t more = 0,
    const PlanNodeIndex* index = nullptr, promptInputDependencyPairSet* disabled = nullptr) {
  std::vector<CompiledPlanEdge> out;
  out.reserve(edges.size() + more);
  if (ends != nullptr) ends->reserve(edges.size() + more);
  // The last accepted edge's target and its position: edges into one node often come in a row,
  // and a repeated target is not looked up again.
  std::string_view lastTarget;
  int64_t lastTo = -1;
  for (size_t i = 0; i < edges.size(); ++i) {
    const GraphDraftEdge& edge = edges[i];
    if (index != nullptr && i + kPlanPrefetchAhead < edges.size()) {
      const GraphDraftEdge& ahead = edges[i + kPlanPrefetchAhead];
      index->Prefetch(ahead.Source);
      // A target repeated from the edge before is found in the cache anyway.
      if (ahead.Target != edges[i + kPlanPrefetchAhead - 1].Target) index->Prefetch(ahead.Target);
    }
    if (edge.IsDisabled) {
      if (disabled != nullptr) {
        disabled->insert(promptInputDependencyPairKey{edge.Source, edge.Target});
      }
      continue;
    }
    if (edge.Source.empty() || edge.Target.empty()) {
      return Fail(compileInvalid(
          "", "graph_draft.edges", "each active edge requires source and target node ids",
          Errorf("compile graph draft: edge source and target are required")));
    }
    const int64_t from = has(edge.Source);
    if (from < 0) {
      return Fail(compileInvalid(
          edge.Source, "edges.source",
          "edge source node is missing; include it in graph_draft.nodes or remove the edge",
          Errorf("compile graph draft: edge source %q not found", edge.Source)));
    }
    const int64_t to = lastTo >= 0 && edge.Target == lastTarget ? lastTo : has(edge.Target);
    if (to < 0) {
      return Fail(compileInvalid(
          edge.Target, "edges.target",
          "edge target node is missing; include it in graph_draft.nodes or remove the edge",
          Errorf("compile graph draft: edge target %q not found", edge.Target)));
    }
    if (Status storable = compileStorableEdge(edge); !storable) return Fail(storable.error());
    CompiledPlanEdge& compiled = out.emplace_back();  // in place: the list is sized already
    compiled.FromNodeID = edge.Source;
    compiled.ToNodeID = edge.Target;
    compiled.SourceHandle = edge.SourceHandle;
    compiled.TargetHandle = edge.TargetHandle;
    compiled.Condition = edge.Condition;
    if (ends != nullptr) ends->emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
    lastTarget = edge.Target;
    lastTo = to;
  }
  return out;
}

}  // namespace

Result<NormalizedNodes> normalizeNodes(std::span<const GraphDraftNode> draftNodes,
                                       const NodeSpecRegistry* registry) {
  NormalizedNodes out;
  PlanNodeIndex index(draftNodes.size());
  Status status = compileNormalizeNodes(draftNodes, registry, out, index);
  if (!status) return Fail(status.error());
  out.Index.reserve(out.Nodes.size());
  for (const CompiledPlanNode& node : out.Nodes) out.Index.insert(node.NodeID);
  return out;
}

// ---- edges --------------------------------------------------------------------------------------

Result<std::vector<CompiledPlanEdge>> normalizeEdges(std::span<const GraphDraftEdge> edges,
                                                     const std::unordered_set<std::string>& index) {
  return compileNormalizeEdges(
      edges, [&](const std::string& id) -> int64_t { return index.contains(id) ? 0 : -1; },
      nullptr);
}

namespace {

// The graph over node positions, built once per compilation: per edge its (from, to) positions (-1
// for an id that is no node), in-degrees (a repeated edge counted each time; an edge from outside
// the nodes holds its target back for good) and each node's children in edge order (a repeated
// edge listed again), as one flat array.
struct compileGraph {
  std::vector<std::pair<int64_t, int64_t>> edges;
  std::vector<int64_t> inDegree;
  std::vector<size_t>
      childStart;  // node i's children are children[childStart[i], childStart[i + 1])
  std::vector<int64_t> children;

  // Positions by id (a repeated id keeps its last position).
  compileGraph(const std::vector<CompiledPlanNode>& nodes,
               std::span<const CompiledPlanEdge> planEdges)
      : inDegree(nodes.size(), 0), childStart(nodes.size() + 1, 0) {
    std::unordered_map<std::string_view, int64_t> position;
    position.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) position[nodes[i].NodeID] = static_cast<int64_t>(i);
    auto of = [&](std::string_view id) -> int64_t {
      auto it = position.find(id);
      return it == position.end() ? -1 : it->second;
    };
    edges.reserve(planEdges.size());
    for (const CompiledPlanEdge& edge : planEdges)
      edges.emplace_back(of(edge.FromNodeID), of(edge.ToNodeID));
    link();
  }

  // Positions already found: every edge joins two of the `n` nodes.
  compileGraph(size_t n, const PlanEdgeEnds& ends) : inDegree(n, 0), childStart(n + 1, 0) {
    edges.assign(ends.begin(), ends.end());
    link();
  }

  std::span<const int64_t> childrenOf(int64_t i) const {
    return std::span<const int64_t>(children).subspan(childStart[i],
                                                      childStart[i + 1] - childStart[i]);
  }

 private:
  void link() {
    const size_t n = inDegree.size();
    for (auto [from, to] : edges) {
      if (to < 0) continue;
      ++inDegree[to];
      if (from >= 0) ++childStart[from + 1];
    }
    for (size_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
    children.resize(childStart.back());
    std::vector<size_t> next(childStart.begin(), childStart.end() - 1);
    for (auto [from, to] : edges) {
      if (from >= 0 && to >= 0) children[next[from]++] = to;
    }
  }
};

Status compileEnsureAcyclic(const compileGraph& graph) {
  const size_t n = graph.inDegree.size();
  std::vector<int64_t> inDegree = graph.inDegree;
  std::vector<int64_t> queue;
  queue.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (inDegree[i] == 0) queue.push_back(static_cast<int64_t>(i));
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    for (int64_t child : graph.childrenOf(queue[head])) {
      if (--inDegree[child] == 0) queue.push_back(child);
    }
  }
  if (queue.size() < n) {
    return compileInvalid("", "graph_draft.edges",
                          "graph must be acyclic; remove a dependency edge that closes the cycle",
                          Errorf("compile graph draft: graph must be acyclic"));
  }
  return Ok();
}

// The plan order as positions, taking at each step the ready node that comes first in the given
// order; empty when the edges do not order every node.
std::vector<int64_t> compileTopologicalOrder(const compileGraph& graph) {
  const size_t n = graph.inDegree.size();
  std::vector<int64_t> inDegree = graph.inDegree;
  // The ready nodes by draft position: taking the smallest is taking the first of a queue kept in
  // draft order. The nodes ready from the start are a list in ascending order already, taken from
  // the front; only the nodes their edges release go through the heap.
  std::vector<int64_t> first;
  for (size_t i = 0; i < n; ++i) {
    if (inDegree[i] == 0) first.push_back(static_cast<int64_t>(i));
  }
  size_t firstAt = 0;
  std::vector<int64_t> heap;
  std::vector<int64_t> order;
  order.reserve(n);
  while (firstAt < first.size() || !heap.empty()) {
    int64_t next;
    if (heap.empty() || (firstAt < first.size() && first[firstAt] < heap.front())) {
      next = first[firstAt++];
    } else {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      next = heap.back();
      heap.pop_back();
    }
    order.push_back(next);
    for (int64_t child : graph.childrenOf(next)) {
      if (--inDegree[child] == 0) {
        heap.push_back(child);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    }
  }
  if (order.size() != n) order.clear();
  return order;
}

// Puts the nodes in the given order of positions (nodes[k] becomes the node at order[k]) in place,
// one cycle of the permutation at a time, so no second list of nodes is held. A node already in
// its place is not touched (a move reaches into its maps' nodes).
void compileReorder(std::vector<CompiledPlanNode>& nodes, const std::vector<int64_t>& order) {
  std::vector<bool> placed(nodes.size(), false);
  for (size_t start = 0; start < nodes.size(); ++start) {
    if (placed[start] || static_cast<size_t>(order[start]) == start) continue;
    CompiledPlanNode first = std::move(nodes[start]);
    size_t k = start;
    while (static_cast<size_t>(order[k]) != start) {
      nodes[k] = std::move(nodes[order[k]]);
      placed[k] = true;
      k = static_cast<size_t>(order[k]);
    }
    nodes[k] = std::move(first);
    placed[k] = true;
  }
}

// annotateAllowedNextNodes on nodes that hold no successors yet, over a closed graph whose
// positions `placed` maps to the nodes' places: each (from, to) pair's first edge appends `to`.
// A node's children are its edges' targets in edge order, so its successors are its children
// with repeats dropped (a mark per node says which node last listed it); the id appended is the
// target node's own, the same text as the edge's.
void compileAnnotateSuccessors(std::vector<CompiledPlanNode>& nodes, const compileGraph& graph,
                               const std::vector<int64_t>& placed) {
  std::vector<uint32_t> listedBy(nodes.size(), 0);  // from + 1 of the node that last listed it
  for (size_t from = 0; from < nodes.size(); ++from) {
    // The ids are read from the children's nodes, in a large draft waits on memory: those of the
    // node two places on are loaded ahead.
    if (from + 2 < nodes.size()) {
      for (int64_t to : graph.childrenOf(static_cast<int64_t>(from + 2))) {
        __builtin_prefetch(&nodes[placed[to]].NodeID);
      }
    }
    const std::span<const int64_t> children = graph.childrenOf(static_cast<int64_t>(from));
    if (children.empty()) continue;
    std::vector<std::string>& next = nodes[placed[from]].AllowedNextNodes;
    next.reserve(children.size());  // room for repeats too: the capacity shows nowhere
    for (int64_t to : children) {
      if (listedBy[to] == from + 1) continue;
      listedBy[to] = static_cast<uint32_t>(from + 1);
      next.push_back(nodes[placed[to]].NodeID);
    }
  }
}

}  // namespace

Status ensureAcyclic(const std::vector<CompiledPlanNode>& nodes,
                     std::span<const CompiledPlanEdge> edges) {
  return compileEnsureAcyclic(compileGraph(nodes, edges));
}

std::vector<CompiledPlanNode> topologicalSortNodes(std::vector<CompiledPlanNode> nodes,
                                                   std::span<const CompiledPlanEdge> edges) {
  if (nodes.size() < 2 || edges.empty()) return nodes;
  const std::vector<int64_t> order = compileTopologicalOrder(compileGraph(nodes, edges));
  if (!order.empty()) compileReorder(nodes, order);
  return nodes;
}

void annotateAllowedNextNodes(std::vector<CompiledPlanNode>& nodes,
                              std::span<const CompiledPlanEdge> edges) {
  std::unordered_map<std::string_view, std::vector<std::string>> successors;
  promptInputDependencyPairSet seen;
  seen.reserve(edges.size());
  for (const CompiledPlanEdge& edge : edges) {
    if (!seen.emplace(promptInputDependencyPairKey{edge.FromNodeID, edge.ToNodeID}).second)
      continue;
    successors[edge.FromNodeID].push_back(edge.ToNodeID);
  }
  for (CompiledPlanNode& node : nodes) {
    auto it = successors.find(node.NodeID);
    if (it != successors.end() && !it->second.empty())
      node.AllowedNextNodes = std::move(it->second);
  }
}

// ---- the compiler -------------------------------------------------------------------------------

const NodeSpecRegistry& defaultCompileNodeSpecRegistry() {
  static const NodeSpecRegistry& registry = *new NodeSpecRegistry(NewDefaultNodeSpecRegistry());
  return registry;
}

Result<CompileResult> CompileGraphDraft(const GraphDraft* draft, const CompileOption* option) {
  if (draft == nullptr) {
    return Fail(compileInvalid("", "graph_draft", "provide a graph draft",
                               Errorf("compile graph draft: draft is required")));
  }
  if (option == nullptr) return Fail(Errorf("compile graph draft: option is required"));
  if (option->WorkflowID.empty())
    return Fail(Errorf("compile graph draft: workflow id is required"));
  if (option->Version <= 0) return Fail(Errorf("compile graph draft: version must be positive"));
  if (draft->Nodes.empty()) {
    return Fail(compileInvalid("", "graph_draft.nodes", "at least one node is required",
                               Errorf("compile graph draft: at least one node is required")));
  }

  const NodeSpecRegistry* registry = &defaultCompileNodeSpecRegistry();
  // One index of the node ids (views of the draft's) and the positions of every plan edge serve
  // every stage up to the sort, which moves the nodes: the stages look nodes up by position.
  NormalizedNodes normalized;
  PlanNodeIndex index(draft->Nodes.size());
  // The dependency edges join the active edges in the same list, so it is sized for both at once:
  // they come at most one per authored prompt input (the entries that mentions add select
  // producers that an active edge connects already, which gives no dependency edge).
  size_t authoredPromptInputs = 0;
  // Per node position, whether its input refs are text the generic codec wrote (by a stage that
  // changed them), which the checksum takes as it is.
  std::vector<bool> reencoded(draft->Nodes.size(), false);
  Status status = compileNormalizeNodes(draft->Nodes, registry, normalized, index,
                                        &authoredPromptInputs, &reencoded);
  if (!status) return Fail(status.error());
  std::vector<CompiledPlanNode>& nodes = normalized.Nodes;

  status = DeriveWritesFromNodeContracts(nodes, registry);
  if (!status) return Fail(status.error());
  PlanEdgeEnds ends;
  promptInputDependencyPairSet disabled;
  auto active = compileNormalizeEdges(
      draft->Edges, [&](std::string_view id) { return index.Find(id); }, &ends,
      authoredPromptInputs, &index, &disabled);
  if (!active) return Fail(active.error());
  DecodedInputRefs& decoded = normalized.Decoded;
  // The routed nodes' decodings stay without the entries mentions add (see MentionedPromptInputs).
  MentionedPromptInputs mentioned;
  status =
      DerivePromptInputsFromMentions(nodes, *active, ends, index, registry, &decoded, &mentioned);
  if (!status) return Fail(status.error());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!mentioned.Of(i).empty()) reencoded[i] = true;  // written from the decoded object
  }

  auto edges =
      DerivePromptInputDependencyEdges(nodes, std::move(*active), ends, index, disabled, &decoded);
  if (!edges) return Fail(edges.error());

  // One graph over node positions serves the cycle check, the sort and the successors; the stages
  // in between change no node id and no edge. The sort is the cycle check: it orders every node
  // exactly when the graph has no cycle (Kahn's algorithm reaches the same nodes in any order).
  const compileGraph graph(nodes.size(), ends);
  std::vector<int64_t> order;
  if (nodes.size() >= 2 && !edges->empty()) {
    order = compileTopologicalOrder(graph);
    if (order.empty()) {
      status = compileEnsureAcyclic(graph);  // words the failure
      if (!status) return Fail(status.error());
    }
  } else {
    status = compileEnsureAcyclic(graph);  // a one-node self loop
    if (!status) return Fail(status.error());
  }
  DerivedResourceSources derived;
  status = DeriveReadsFromEdges(nodes, *edges, ends, registry, &decoded, &mentioned, &derived,
                                &reencoded);
  if (!status) return Fail(status.error());
  DecodedInputRefs().swap(decoded);  // no later stage reads input refs decoded
  status = ValidateStateBindings(nodes, ends, index, &derived);
  if (!status) return Fail(status.error());
  PlanEdgeEnds().swap(ends);
  status = validateKlingFrameSelectors(nodes, *edges, registry);
  if (!status) return Fail(status.error());

  CompileResult result;
  std::vector<int64_t> placed(nodes.size());
  if (order.empty()) {
    for (size_t i = 0; i < placed.size(); ++i) placed[i] = static_cast<int64_t>(i);
  } else {
    for (size_t i = 0; i < order.size(); ++i) placed[order[i]] = static_cast<int64_t>(i);
  }
  if (!order.empty()) compileReorder(nodes, order);
  result.Plan.Nodes = std::move(nodes);
  // Normalised nodes hold no successors and every plan edge joins two of them.
  compileAnnotateSuccessors(result.Plan.Nodes, graph, placed);
  result.Plan.SchemaVersion = 1;
  result.Plan.WorkflowID = option->WorkflowID;
  result.Plan.Version = option->Version;
  if (!edges->empty()) result.Plan.Edges = std::move(*edges);

  std::vector<bool> compactRefs(placed.size(), false);  // by place
  for (size_t i = 0; i < placed.size(); ++i) compactRefs[placed[i]] = reencoded[i];
  auto checksum = PlanChecksum(result.Plan, compactRefs);
  if (!checksum) return Fail(checksum.error());
  result.Checksum = std::move(*checksum);
  return result;
}

}  // namespace zelnor::workflow
