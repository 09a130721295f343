/*
 * Works out which state keys each compiled plan node writes, resolves edge handles to those
 * writes, and folds old media input keys into one "resources" read. DeriveWritesFromNodeContracts
 * fills node.Writes from an agent's declared outputs, the gen_type input or the registry's output
 * ports. resolveOutputRef and resolveOutputKey search that same map, so they give useful answers
 * only once it is filled. Handles that miss there are translated through the port ids and aliases
 * in the registry. On the reading side, normalizeLegacyMediaStateReads merges old keys and has
 * annotateLegacyResourceStateRead add a media type and cardinality to them. A null registry is
 * accepted throughout and acts as one that knows no interface.
 */
#include "zelnor/workflow/data_bindings.h"

#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/input_validation.h"

namespace zelnor::workflow {
namespace {

// One output an agent node declares in its input refs.
struct agentOutputDeclaration {
  std::string ID;
  std::string Key;
  std::string Type;
  std::string MediaType;
  JSONMap Schema;

  static const json::Record<agentOutputDeclaration>& JsonRecord() {
    // Built on the first call and never freed, so the returned reference stays valid even while
    // other statics are destroyed at exit.
    static const auto& r = *new auto(json::Record<agentOutputDeclaration>("agentOutputDeclaration")
                                         .Field("id", &agentOutputDeclaration::ID)
                                         .Field("key", &agentOutputDeclaration::Key)
                                         .Field("type", &agentOutputDeclaration::Type)
                                         .Field("media_type", &agentOutputDeclaration::MediaType)
                                         .Field("schema", &agentOutputDeclaration::Schema));
    return r;
  }
};

struct agentOutputsDeclaration {
  std::vector<agentOutputDeclaration> Outputs;

  static const json::Record<agentOutputsDeclaration>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<agentOutputsDeclaration>("agentOutputsDeclaration")
                      .Field("outputs", &agentOutputsDeclaration::Outputs));
    return r;
  }
};

// Matched exactly. Membership only decides whether legacy reads are folded; for writes,
// deriveNodeWrites treats "media.generate" alone as special and sends the longer names to the
// registry.
constexpr std::string_view kBindingsMediaGenerationInterfaces[] = {
    "media.generate", "media.generate.text", "media.generate.audio", "media.generate.image",
    "media.generate.video"};

// Keys that are legacy exactly as written, and keys that are legacy once trimmed.
constexpr std::string_view kBindingsLegacyExactKeys[] = {
    "audio",  "image",           "video",           "audios",           "images",
    "videos", "referenceAudios", "referenceVideos", "reference_audios", "reference_videos"};
constexpr std::string_view kBindingsLegacyTrimmedKeys[] = {"resourceId", "resourceIds",
                                                           "resource_id", "resource_ids"};

// Each key in the two tables above needs a row here too. Without one, a read under that key would
// still be folded into "resources", but its key would give no media type or cardinality.
struct bindingsLegacyShapeRow {
  std::string_view key;
  LegacyResourceShape shape;
};
// Singular names map to "one" and plural or reference names to "many". The resource id keys leave
// the media type empty because the name says nothing about it.
constexpr bindingsLegacyShapeRow kBindingsLegacyShapes[] = {
    {"audio", {"audio", "one"}},
    {"image", {"image", "one"}},
    {"video", {"video", "one"}},
    {"audios", {"audio", "many"}},
    {"images", {"image", "many"}},
    {"videos", {"video", "many"}},
    {"referenceAudios", {"audio", "many"}},
    {"reference_audios", {"audio", "many"}},
    {"referenceVideos", {"video", "many"}},
    {"reference_videos", {"video", "many"}},
    {"resourceId", {"", "one"}},
    {"resource_id", {"", "one"}},
    {"resourceIds", {"", "many"}},
    {"resource_ids", {"", "many"}},
};

template <size_t N>
bool bindingsContains(const std::string_view (&table)[N], std::string_view value) {
  for (std::string_view entry : table) {
    if (entry == value) return true;
  }
  return false;
}

// Whitespace matters for the first table only: " image " is not a legacy key and keeps its own
// entry, while " resourceId " is one.
bool bindingsIsLegacyKey(std::string_view key) {
  return bindingsContains(kBindingsLegacyExactKeys, key) ||
         bindingsContains(kBindingsLegacyTrimmedKeys, TrimSpace(key));
}

const NodeExecutorSpec* bindingsLookup(const NodeSpecRegistry* registry,
                                       std::string_view nodeInterface) {
  return registry == nullptr ? nullptr : registry->Lookup(nodeInterface);
}

// The id of the first port whose id or one of whose aliases equals value; empty when none does.
std::string bindingsMatchPort(const std::vector<NodePortSpec>& ports, std::string_view value) {
  for (const NodePortSpec& port : ports) {
    if (port.ID == value) return port.ID;
    // A port's aliases are tried before the next port's id, so port order decides when an alias of
    // one port equals the id of a later one.
    for (const std::string& alias : port.Aliases) {
      if (alias == value) return port.ID;
    }
  }
  return std::string();
}

// Both failures of agentWritesFromInputRefs go through here, so they report the same field path
// and differ only in the expectation and the cause.
Error bindingsAgentOutputsError(std::string_view nodeID, std::string expected, Error cause) {
  return InputValidationError(std::string(nodeID), "", "input_refs.outputs", std::move(expected),
                              std::move(cause))
      .AsError();
}

}  // namespace

bool isMediaGenerationInterface(std::string_view nodeInterface) {
  return bindingsContains(kBindingsMediaGenerationInterfaces, nodeInterface);
}

// Stops at the first node that fails. Nodes before it already hold their new writes, and the
// failing node and those after it keep the old ones, so the vector may be half updated on error.
Status DeriveWritesFromNodeContracts(std::vector<CompiledPlanNode>& nodes,
                                     const NodeSpecRegistry* registry) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    CompiledPlanNode& node = nodes[i];
    // The interface text of the node two places on, a block of its own: loaded ahead.
    if (i + 2 < nodes.size()) __builtin_prefetch(nodes[i + 2].NodeInterface.data());
    auto writes = deriveNodeWrites(node, registry);
    if (!writes) return Fail(writes.error());
    node.Writes = std::move(*writes);
  }
  return Ok();
}

// The order of the cases is the precedence: agent declarations, then writes already present on an
// attach node, then the gen_type rule, then registry ports. An attach node without writes falls
// through to its ports, and an interface that is unknown or has no output ports yields an empty
// map, not an error.
Result<WorkflowStateWrites> deriveNodeWrites(const CompiledPlanNode& node,
                                             const NodeSpecRegistry* registry) {
  // Views compared with literals check the length before any bytes.
  const std::string_view nodeInterface = node.NodeInterface;
  if (nodeInterface == "workflow.agent.run") {
    return agentWritesFromInputRefs(node.NodeID, node.InputRefs);
  }
  if (nodeInterface == "workflow.resource.attach" && !node.Writes.empty()) {
    return node.Writes;
  }
  if (nodeInterface == "media.generate") return mediaGenerateWrites(node.InputRefs);
  const NodeExecutorSpec* spec = bindingsLookup(registry, node.NodeInterface);
  if (spec == nullptr || spec->OutputPorts.empty()) return WorkflowStateWrites();
  return writesFromPorts(spec->OutputPorts);
}

// Always yields one write, under "result". For example, "speech_audio" gives a resource_collection
// of audio and "text" gives kind text with no media type. A missing, unreadable or unrecognised
// gen_type ends up as image.
WorkflowStateWrites mediaGenerateWrites(const RawMessage& inputRefs) {
  const std::string genTypeText = stringInputRef(inputRefs, "gen_type");
  const std::string_view genType = genTypeText;
  WorkflowStateWrite result;
  if (genType == "text") {
    result.Kind = "text";
  } else {
    result.Kind = "resource_collection";
    if (genType == "music" || genType == "speech_audio") {
      result.MediaType = "audio";
    } else if (genType == "video") {
      result.MediaType = "video";
    } else {
      result.MediaType = "image";
    }
  }
  WorkflowStateWrites writes;
  writes.emplace("result", std::move(result));
  return writes;
}

WorkflowStateWrites writesFromPorts(std::span<const NodePortSpec> ports) {
  WorkflowStateWrites writes;
  for (const NodePortSpec& port : ports) {
    if (TrimSpace(port.ID).empty()) continue;
    // Assignment through the index means a later port with the same id replaces the earlier one.
    writes[port.ID] = WorkflowStateWrite{port.Kind, port.MediaType, JSONMap(port.Schema)};
  }
  return writes;
}

// Tells two empty cases apart: no declared outputs gives a default "result" write of kind any_map,
// while outputs that all lack both id and key are an error. When only some lack them, those are
// skipped and the rest are kept.
Result<WorkflowStateWrites> agentWritesFromInputRefs(std::string_view nodeID,
                                                     const RawMessage& inputRefs) {
  agentOutputsDeclaration declared;
  if (!inputRefs.empty()) {
    Status s = json::Unmarshal(inputRefs.bytes, &declared);
    if (!s) {
      return Fail(bindingsAgentOutputsError(
          nodeID, "must be an array of declared output objects",
          Errorf("compile graph draft: node %q agent outputs decode failed: %w", nodeID,
                 s.error())));
    }
  }
  WorkflowStateWrites writes;
  if (declared.Outputs.empty()) {
    writes.emplace("result", WorkflowStateWrite{"any_map", "", JSONMap()});
    return writes;
  }
  for (agentOutputDeclaration& output : declared.Outputs) {
    // A blank id falls back to the key. An output with id " ", key "report" and no type is written
    // as "report" with kind any_map. If two outputs end up with the same name, the later one wins.
    std::string_view key = TrimSpace(output.ID);
    if (key.empty()) key = TrimSpace(output.Key);
    if (key.empty()) continue;
    std::string_view kind = TrimSpace(output.Type);
    writes[std::string(key)] =
        WorkflowStateWrite{kind.empty() ? std::string("any_map") : std::string(kind),
                           std::string(TrimSpace(output.MediaType)), std::move(output.Schema)};
  }
  if (writes.empty()) {
    return Fail(bindingsAgentOutputsError(
        nodeID, "each output requires a stable nonempty id or key",
        Errorf("compile graph draft: node %q agent outputs require stable id/key", nodeID)));
  }
  return writes;
}

// Same lookup as resolveOutputRef, repackaged as a ResolvedOutput; its errors are passed on
// unchanged.
Result<ResolvedOutput> resolveOutputKey(const CompiledPlanNode& node, std::string_view handle,
                                        const NodeSpecRegistry* registry) {
  auto output = resolveOutputRef(node, handle, registry);
  if (!output) return Fail(output.error());
  return ResolvedOutput{output->Key, output->Write};
}

Result<ResolvedOutputRef> resolveOutputRef(const CompiledPlanNode& node, std::string_view handle,
                                           const NodeSpecRegistry* registry) {
  std::string key(TrimSpace(handle));
  // An edge without a handle means the default output, the same name that media generation and
  // agents without declared outputs write to.
  if (key.empty()) key = "result";
  // Names that were actually written come first, so the registry is consulted only for a handle
  // that is not itself a key in Writes.
  if (auto it = node.Writes.find(key); it != node.Writes.end()) {
    return ResolvedOutputRef{it->first, it->second};
  }
  const std::string canonical = canonicalOutputPortID(node.NodeInterface, key, registry);
  if (!canonical.empty()) {
    if (auto it = node.Writes.find(canonical); it != node.Writes.end()) {
      // Returns the key from the map and not the handle, so an edge that used an alias continues
      // with the canonical name.
      return ResolvedOutputRef{it->first, it->second};
    }
  }
  return Fail(InputValidationError(
                  node.NodeID, "", "edges.sourceHandle",
                  "unknown output handle; choose an output declared by this source node",
                  Errorf("compile graph draft: edge from node %q references unknown output "
                         "handle %q",
                         node.NodeID, key))
                  .AsError());
}

// An empty result means no match. The "generated_media" case comes before the registry lookup
// because mediaGenerateWrites always names its output "result", whatever ports are registered, and
// so it also works with a null registry.
std::string canonicalOutputPortID(std::string_view nodeInterface, std::string_view value,
                                  const NodeSpecRegistry* registry) {
  if (nodeInterface == "media.generate" && value == "generated_media") return "result";
  const NodeExecutorSpec* spec = bindingsLookup(registry, nodeInterface);
  if (spec == nullptr) return std::string();
  return bindingsMatchPort(spec->OutputPorts, TrimSpace(value));
}

std::optional<std::string> canonicalInputPortID(std::string_view nodeInterface,
                                                std::string_view value,
                                                const NodeSpecRegistry* registry) {
  const NodeExecutorSpec* spec = bindingsLookup(registry, nodeInterface);
  // With no declared input ports there is nothing to check against, so the value is returned as
  // given, untrimmed. Only an interface that declares ports can reject a name, which it does with
  // nullopt.
  if (spec == nullptr || spec->InputPorts.empty()) return std::string(value);
  std::string id = bindingsMatchPort(spec->InputPorts, TrimSpace(value));
  if (id.empty()) return std::nullopt;
  return id;
}

// Empty input, a decode failure, a non-object, a missing member and a non-string member all give
// an empty string, so callers cannot tell these apart from a blank value. The text is copied
// because the decoded document goes away on return.
std::string stringInputRef(const RawMessage& inputRefs, std::string_view name) {
  if (inputRefs.empty()) return std::string();
  auto refs = DecodeGenericJSON(inputRefs.bytes);
  if (!refs || !refs->IsObject()) return std::string();
  const json::Value* member = refs->Find(name);
  if (member == nullptr || !member->IsString()) return std::string();
  return std::string(TrimSpace(member->AsString()));
}

// For a media interface, reads under "image" and "video" become one "resources" read whose Sources
// are the image read followed by the video read. A single legacy read is moved to "resources"
// without a wrapping collection. Other keys pass through unchanged, as does the whole map for
// other interfaces.
WorkflowStateReads normalizeLegacyMediaStateReads(std::string_view nodeInterface,
                                                  WorkflowStateReads reads) {
  if (reads.empty() || !isMediaGenerationInterface(nodeInterface)) {
    return reads;
  }
  WorkflowStateReads out;
  std::optional<WorkflowStateRead> resources;
  // Taken before the loop so that the sources of an existing "resources" read come ahead of those
  // from legacy keys, wherever the key sorts. Its value is moved from here, which is why the loop
  // must skip that key.
  if (auto it = reads.find("resources"); it != reads.end()) {
    resources = annotateLegacyResourceStateRead(std::move(it->second), "");
  }
  for (auto& [key, read] : reads) {  // std::map: ascending byte order
    if (key == "resources") continue;
    if (!bindingsIsLegacyKey(key)) {
      out.emplace(key, std::move(read));
      continue;
    }
    WorkflowStateRead annotated = annotateLegacyResourceStateRead(std::move(read), key);
    if (!resources) {
      resources = std::move(annotated);
      continue;
    }
    WorkflowStateRead merged;
    // Either side may be a plain read or a collection. Plain reads are added whole and collections
    // contribute their sources, so repeated merging extends one flat list and adds no nesting
    // level per key.
    if (resources->Sources.empty()) {
      merged.Sources.push_back(std::move(*resources));
    } else {
      merged.Sources = std::move(resources->Sources);
    }
    if (annotated.Sources.empty()) {
      merged.Sources.push_back(std::move(annotated));
    } else {
      for (WorkflowStateRead& source : annotated.Sources)
        merged.Sources.push_back(std::move(source));
    }
    resources = std::move(merged);
  }
  // Cannot collide with an entry already in out, because the loop never copies the "resources" key
  // there.
  if (resources) out.emplace("resources", std::move(*resources));
  return out;
}

// A read without sources counts as one level and each enclosing collection adds one. A collection
// of plain reads is therefore two levels deep: not deeper than 2, but deeper than 1. The walk uses
// its own stack, so deep input does not use up the call stack.
bool stateReadNestsDeeperThan(const WorkflowStateRead& read, size_t levels) {
  if (read.Sources.empty()) return levels < 1;
  if (levels < 2) return true;
  // Reads that collect, with their level; a read without sources is one level deeper than its
  // collection, which was within the bound, and is never put on the stack.
  std::vector<std::pair<const WorkflowStateRead*, size_t>> open = {{&read, 1}};
  while (!open.empty()) {
    const auto [collection, level] = open.back();
    open.pop_back();
    // With levels at 2, a collection found inside the root is pushed at level 2; when it is
    // popped, 2 + 1 exceeds 2 and the answer is true.
    if (level + 1 > levels) return true;  // its sources lie below the bound
    for (const WorkflowStateRead& source : collection->Sources) {
      if (!source.Sources.empty()) open.emplace_back(&source, level + 1);
    }
  }
  return false;
}

// The shape comes from the first name that matches: the hint, then the read's own key, then the
// last path element. An empty hint matches no row, so the read's own names decide. Only empty
// fields are filled, which keeps values set earlier.
WorkflowStateRead annotateLegacyResourceStateRead(WorkflowStateRead read,
                                                  std::string_view keyHint) {
  std::optional<LegacyResourceShape> shape = legacyResourceStateReadShape(keyHint);
  if (!shape) shape = legacyResourceStateReadShape(read.Key);
  if (!shape && !read.Path.empty()) shape = legacyResourceStateReadShape(read.Path.back());
  if (!read.Sources.empty()) {
    // Only the plain reads at the bottom are annotated; the collection's own fields stay as they
    // are. The hint is handed down, so a source under "images" is marked as image and "many" even
    // if its own key says otherwise.
    for (WorkflowStateRead& source : read.Sources) {
      source = annotateLegacyResourceStateRead(std::move(source), keyHint);
    }
    return read;
  }
  if (shape) {
    if (read.ResourceMediaType.empty()) read.ResourceMediaType = std::string(shape->MediaType);
    if (read.ResourceCardinality.empty())
      read.ResourceCardinality = std::string(shape->Cardinality);
  }
  return read;
}

// Trims for every key, unlike bindingsIsLegacyKey, since it is also given read keys and path
// elements. Returns nullopt for a name without a row, which differs from a row whose media type is
// empty.
std::optional<LegacyResourceShape> legacyResourceStateReadShape(std::string_view key) {
  const std::string_view trimmed = TrimSpace(key);
  for (const bindingsLegacyShapeRow& row : kBindingsLegacyShapes) {
    if (row.key == trimmed) return row.shape;
  }
  return std::nullopt;
}

}  // namespace zelnor::workflow
