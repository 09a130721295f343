/*
 * Turns a compiled plan and its run input into a draft that names run-input values by content key,
 * and works out the outputs of attachment, garment and preview nodes before anything runs.
 * Freezing parses the run input once, then takes the nodes in plan order: it walks the input refs,
 * rewrites the reads that draw on the run input alone, and gathers the selected values in two
 * maps, one kept for the whole plan and one cleared per node. Static outputs are fed back into the
 * selector scope as they are built, so a later node can refer to an earlier one. The dependency
 * lookup then takes those finished outputs and follows the edges backwards from one node.
 */
#include "zelnor/workflow/native/frozen_inputs.h"

#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/input_selector.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/native/frozen_inputs_internal.h"
#include "zelnor/workflow/native/identifiers.h"
#include "zelnor/workflow/resources.h"
#include "zelnor/workflow/state_render.h"

namespace zelnor::workflow {
namespace {

using json::Value;
using nativeprotocol::ErrInvalid;

constexpr std::string_view kRunInputExpression = "native.run.input";

// The two collectors of one freezing: the plan's values and the current node's.
struct FrozenCollectors {
  std::map<std::string, Value> plan;
  std::map<std::string, Value> node;

  // Files the value in both maps under its content key and returns that key for the caller to put
  // into the reference. try_emplace leaves an existing entry alone, so references to equal content
  // share one entry: after 1 has been saved, saving 1.0 yields the same key and adds nothing.
  Result<std::string> Save(const Value& value) {
    Result<std::string> key = NativeContentKey(value);
    if (!key) return Fail(key.error());
    plan.try_emplace(*key, value);
    node.try_emplace(*key, value);
    return *key;
  }
};

// The map iterates in ascending key order, so equal maps give equal text. An empty map gives {}.
Result<std::string> encodeValueMap(const std::map<std::string, Value>& values) {
  Value object = Value::Object();
  for (const auto& [key, value] : values) object.Append(key, value);
  return EncodeGenericJSON(object);
}

// nodeID is empty when the run input itself is at fault, since no single node can be blamed then.
Error inputError(std::string nodeID, std::string field, std::string expected, Error cause) {
  return InputValidationError(std::move(nodeID), "", std::move(field), std::move(expected),
                              std::move(cause))
      .AsError();
}

// A selector failure's public message, or nullptr when the failure is no selector failure.
const ErrInputSelectorNotFound* selectorFailure(const Error& err) {
  return err.As<ErrInputSelectorNotFound>();
}

// A value of a node's input refs with every run-input reference replaced by its content key.
Result<Value> walkFrozenValue(const Value& value, int depth, const Value& runInput,
                              FrozenCollectors& collectors) {
  // The root is depth 0 and each array or object level adds one; scalars are counted too because
  // this test comes before the type tests. With 63 arrays around a 1 under a member v, the 1 sits
  // at depth 64 and passes; with 64 arrays it sits at 65 and fails. The limit also bounds the
  // recursion.
  if (depth > kNativeWalkMaxDepth) {
    return Fail(
        Errorf("%w: input refs nested deeper than %d levels", ErrInvalid, kNativeWalkMaxDepth));
  }
  if (value.IsArray()) {
    Value out = Value::Array();
    for (const Value& item : value.Items()) {
      Result<Value> walked = walkFrozenValue(item, depth + 1, runInput, collectors);
      if (!walked) return Fail(walked.error());
      out.Push(std::move(*walked));
    }
    return out;
  }
  if (!value.IsObject()) return value;
  // The shape of $ref is checked before its target is looked at, so a one-element list fails even
  // when it does not point to the run input.
  if (const Value* ref = value.Find("$ref"); ref != nullptr) {
    if (!ref->IsArray() || ref->size() < 2) {
      return Fail(Errorf("%w: $ref must be a list of at least two elements", ErrInvalid));
    }
    const std::vector<Value>& items = ref->Items();
    // References to other places fall through to the plain object copy below, which keeps their
    // sibling members and walks the $ref list like an ordinary array.
    if (items[0].IsString() && items[0].AsString() == "run" && items[1].IsString() &&
        items[1].AsString() == "input") {
      std::vector<std::string> path;
      path.reserve(items.size() - 2);
      // Elements from index 2 on form the path. A list index has to be written as a string, "0"
      // and not 0. With exactly two elements the path stays empty and selects the whole run input.
      for (size_t i = 2; i < items.size(); ++i) {
        if (!items[i].IsString()) {
          return Fail(Errorf("%w: run input selector segment %d is not a string", ErrInvalid,
                             static_cast<int64_t>(i)));
        }
        path.push_back(items[i].AsString());
      }
      Result<const Value*> found = WalkInputSelectorPath(runInput, path, kRunInputExpression);
      if (!found) return Fail(found.error());
      Result<std::string> key = collectors.Save(**found);
      if (!key) return Fail(key.error());
      // The new object holds $ref alone, so siblings of the old one are dropped, and the path
      // shrinks to one segment, the content key. For example
      // {"$ref":["run","input","a","b"],"x":1} becomes {"$ref":["run","input",key]}, which
      // resolves against the frozen value map, where the key is a top-level member.
      Value frozen = Value::Object();
      frozen.Append("$ref", Value::Array({Value::String("run"), Value::String("input"),
                                          Value::String(std::move(*key))}));
      return frozen;
    }
  }
  Value out = Value::Object();
  for (const json::Member& member : value.Members()) {
    Result<Value> walked = walkFrozenValue(member.value, depth + 1, runInput, collectors);
    if (!walked) return Fail(walked.error());
    out.Append(member.key, std::move(*walked));
  }
  return out;
}

// A read that draws on the run input only, made to read its value by content key.
Result<WorkflowStateRead> freezeRead(const WorkflowStateRead& read, const InputSelectorScope& scope,
                                     FrozenCollectors& collectors) {
  // Sources take precedence: they are frozen one by one, to any nesting, and the outer read's own
  // fields stay as they were.
  if (!read.Sources.empty()) {
    WorkflowStateRead out = read;
    for (WorkflowStateRead& source : out.Sources) {
      Result<WorkflowStateRead> frozen = freezeRead(source, scope, collectors);
      if (!frozen) return Fail(frozen.error());
      source = std::move(*frozen);
    }
    return out;
  }
  // FreezeNativeGraphInputs filters with nativeReadUsesOnlyRunInput first, so reads from elsewhere
  // do not get this far from there.
  if (read.Source != "run_input") return read;
  Result<SelectedValue> selected = ResolveWorkflowStateRead(read, scope);
  if (!selected) return Fail(selected.error());
  Result<std::string> key = collectors.Save(selected->get());
  if (!key) return Fail(key.error());
  WorkflowStateRead out = read;
  // The key now names the selected value itself, so the path must be emptied or it would be
  // followed a second time inside that value. Key "doc" with path {"title"} over
  // {"doc":{"title":"T"}} becomes the content key of "T" with no path. The remaining fields, such
  // as ResourceMediaType, come along with the copy.
  out.Key = std::move(*key);
  out.Path.clear();
  return out;
}

// Freezing passes true, so a missing run input counts as {}; the static outputs pass false, so
// empty text goes to the decoder and its failure is reported.
Result<Value> readRunInput(std::string_view runInput, bool emptyIsObject) {
  if (runInput.empty() && emptyIsObject) return Value::Object();
  Result<Value> parsed = DecodeGenericJSON(runInput);
  if (!parsed) {
    return Fail(inputError("", "execution_plan.input_refs", std::string(kNativeRunInputExpected),
                           parsed.error()));
  }
  // The move is spelled out because *parsed is not a plain local variable, and returning it would
  // otherwise copy.
  return std::move(*parsed);
}

// ---- the rendered inputs of the nodes with static outputs, read as Go reads them

struct GarmentItem {
  std::string ResourceID;
  std::string Slot;
  static const json::Record<GarmentItem>& JsonRecord() {
    // Built on the first call and never destroyed, so references to the record stay valid even
    // while other statics are torn down. The other records in this namespace are made the same
    // way.
    static const auto& r = *new auto(json::Record<GarmentItem>("GarmentItem")
                                         .Field("resource_id", &GarmentItem::ResourceID)
                                         .Field("slot", &GarmentItem::Slot));
    return r;
  }
};

// The part of a garment node's rendered inputs that garmentOutput needs. An empty list is a
// failure there.
struct GarmentInputs {
  std::vector<GarmentItem> SelectedItems;
  static const json::Record<GarmentInputs>& JsonRecord() {
    static const auto& r = *new auto(json::Record<GarmentInputs>("GarmentInputs")
                                         .Field("selected_items", &GarmentInputs::SelectedItems));
    return r;
  }
};

// The collection stays generic JSON at this stage; previewOutput leaves the reading of its entries
// to NormalizeResourceCollection.
struct PreviewInputs {
  JSONMap Resources;
  static const json::Record<PreviewInputs>& JsonRecord() {
    static const auto& r = *new auto(
        json::Record<PreviewInputs>("PreviewInputs").Field("resources", &PreviewInputs::Resources));
    return r;
  }
};

struct AttachInputs {
  std::string ResourceID;
  static const json::Record<AttachInputs>& JsonRecord() {
    static const auto& r = *new auto(
        json::Record<AttachInputs>("AttachInputs").Field("resource_id", &AttachInputs::ResourceID));
    return r;
  }
};

// Wraps the entries as {"result":{"kind":"resource_collection","resources":[...]}}, so that a
// later node can select them through the path nodes, id, output, result.
Value collectionOutput(Value resources) {
  Value result = Value::Object();
  result.Append("kind", Value::String("resource_collection"));
  result.Append("resources", std::move(resources));
  Value out = Value::Object();
  out.Append("result", std::move(result));
  return out;
}

Result<Value> garmentOutput(const std::string& nodeID, const Value& rendered) {
  GarmentInputs inputs;
  Status read = json::FromValue(rendered, &inputs);
  // An unreadable value and an empty list are reported alike. The reader's own error is not passed
  // on; the cause is ErrInvalid in both cases.
  if (!read || inputs.SelectedItems.empty()) {
    return Fail(inputError(nodeID, "input_refs.selected_items",
                           "provide at least one selected garment item with resource_id",
                           ErrInvalid));
  }
  Value resources = Value::Array();
  for (const GarmentItem& item : inputs.SelectedItems) {
    // One item without an id fails the whole node, so a shortened collection is never returned.
    if (item.ResourceID.empty()) {
      return Fail(inputError(nodeID, "input_refs.selected_items.resource_id",
                             "every selected garment item requires a resource_id", ErrInvalid));
    }
    Value entry = Value::Object();
    entry.Append("resource_id", Value::String(item.ResourceID));
    // Garment items carry no media type of their own, so the output states image for each of them.
    entry.Append("media_type", Value::String("image"));
    resources.Push(std::move(entry));
  }
  return collectionOutput(std::move(resources));
}

Result<Value> previewOutput(const std::string& nodeID, const Value& rendered) {
  PreviewInputs inputs;
  // Unlike the garment and attachment cases, a read error here is handed on unchanged, without a
  // field or an expected text.
  if (Status read = json::FromValue(rendered, &inputs); !read) return Fail(read.error());
  std::optional<std::vector<ResourceEntry>> entries =
      NormalizeResourceCollection(static_cast<const Value&>(inputs.Resources));
  // No collection at all and a collection without entries both fail. This differs from a preview
  // that could not be rendered, which the caller skips before coming here.
  if (!entries || entries->empty()) {
    return Fail(inputError(nodeID, "input_refs.resources",
                           "preview requires a nonempty typed resource collection", ErrInvalid));
  }
  Value resources = Value::Array();
  for (const ResourceEntry& entry : *entries) {
    Value item = Value::Object();
    item.Append("resource_id", Value::String(entry.ResourceID));
    // An entry of unknown type gets no media_type member, not an empty one.
    if (!entry.MediaType.empty()) item.Append("media_type", Value::String(entry.MediaType));
    resources.Push(std::move(item));
  }
  return collectionOutput(std::move(resources));
}

Result<Value> attachOutput(const CompiledPlanNode& node, const Value& rendered) {
  AttachInputs inputs;
  Status read = json::FromValue(rendered, &inputs);
  // An id of another JSON type, such as the number 7, fails the read and gets the same message as
  // an empty id.
  if (!read || inputs.ResourceID.empty()) {
    return Fail(inputError(node.NodeID, "input_refs.resource_id",
                           "resource attachment requires a nonempty resource_id string",
                           ErrInvalid));
  }
  // The type comes from the node's write named result. Without such a write, or when it declares
  // no type, the output says file.
  std::string mediaType;
  if (auto it = node.Writes.find("result"); it != node.Writes.end())
    mediaType = it->second.MediaType;
  if (mediaType.empty()) mediaType = "file";
  Value result = Value::Object();
  result.Append("kind", Value::String("resource"));
  result.Append("resource_id", Value::String(inputs.ResourceID));
  result.Append("media_type", Value::String(std::move(mediaType)));
  // The id appears both at the top level and inside result, so a selector can reach it by either
  // path.
  Value out = Value::Object();
  out.Append("resource_id", Value::String(inputs.ResourceID));
  out.Append("result", std::move(result));
  return out;
}

}  // namespace

// The prefix sets web addresses apart from plain resource ids in the same set of keys. Validity is
// not checked here, so a pin with neither field gives an empty key.
std::string FrozenResourceRef::IdentityKey() const {
  if (!SourceURL.empty()) return "url:" + SourceURL;
  return ResourceID;
}

// Only source_url is omitted when empty. A stored version without a hash still writes
// "object_hash":"", and a web address writes its four empty fields.
const json::Record<FrozenResourceRef>& FrozenResourceRef::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<FrozenResourceRef>("FrozenResourceRef")
                    .Field("source_url", &FrozenResourceRef::SourceURL, json::kOmitEmpty)
                    .Field("resource_id", &FrozenResourceRef::ResourceID)
                    .Field("version_id", &FrozenResourceRef::VersionID)
                    .Field("object_hash", &FrozenResourceRef::ObjectHash)
                    .Field("oss_key", &FrozenResourceRef::OSSKey));
  return r;
}

// SourceURL alone decides which of the two forms is checked. ObjectHash may be empty for a stored
// version, since it is not among the fields tested there.
bool validNativePin(const FrozenResourceRef& pin) {
  if (pin.SourceURL.empty()) {
    return !pin.ResourceID.empty() && !pin.VersionID.empty() && !TrimSpace(pin.OSSKey).empty();
  }
  // A web address with a stored field set is refused, so a valid pin has exactly one form.
  if (!pin.ResourceID.empty() || !pin.VersionID.empty() || !pin.OSSKey.empty() ||
      !pin.ObjectHash.empty()) {
    return false;
  }
  // Trimming can only shorten the text, so comparing the sizes is enough to detect blanks at
  // either end.
  if (TrimSpace(pin.SourceURL).size() != pin.SourceURL.size()) return false;
  std::optional<URLParts> parts = SplitURL(pin.SourceURL);
  if (!parts) return false;
  const std::string scheme = ToLower(parts->scheme);
  if (scheme != "http" && scheme != "https") return false;
  return !parts->host.empty() && !parts->has_user_info;
}

// The key follows the encoded value and not the text it was parsed from, so 1, 1.0 and 10e-1 share
// one key. A change in the encoding would change the keys.
Result<std::string> NativeContentKey(const Value& value) {
  Result<std::string> encoded = EncodeGenericJSON(value);
  if (!encoded) return Fail(encoded.error());
  const std::string one[] = {std::move(*encoded)};
  return NativeSubmissionID(one);
}

bool nativeReadUsesOnlyRunInput(const WorkflowStateRead& read) {
  if (read.Sources.empty()) return read.Source == "run_input";
  // One source from elsewhere is enough to say no, and the outer read's own Source is not
  // consulted once there are sources.
  for (const WorkflowStateRead& source : read.Sources) {
    if (!nativeReadUsesOnlyRunInput(source)) return false;
  }
  return true;
}

// Stops at the first failure and returns no partial graph. Freezing the result again with its
// Values as the run input gives the same graph, because each content key is a top-level member
// there and selects the value it was made from.
Result<FrozenNativeGraph> FreezeNativeGraphInputs(const CompiledPlan& plan,
                                                  std::string_view runInput) {
  Result<Value> parsedRunInput = readRunInput(runInput, true);
  if (!parsedRunInput) return Fail(parsedRunInput.error());
  InputSelectorScope scope;
  scope.RunInput = std::move(*parsedRunInput);
  // Refers into scope, so input refs and reads select from the same parsed value; scope.RunInput
  // must not be replaced while the loop runs.
  const Value& runValue = *scope.RunInput;

  FrozenCollectors collectors;
  FrozenNativeGraph out;
  out.Draft.Nodes.reserve(plan.Nodes.size());
  for (const CompiledPlanNode& node : plan.Nodes) {
    // Only the node's map starts afresh. Without this, a node's inputs would also list the values
    // of the nodes before it.
    collectors.node.clear();
    // A node without input refs is treated as {} and freezes to {}, where decoding the empty text
    // would fail.
    Result<Value> refs =
        node.InputRefs.bytes.empty() ? Value::Object() : DecodeGenericJSON(node.InputRefs.bytes);
    if (!refs) return Fail(refs.error());
    Result<Value> walked = walkFrozenValue(*refs, 0, runValue, collectors);
    if (!walked) {
      // The node's name is added by wrapping with %w, so the original error can still be found
      // underneath by Is and As.
      Error cause = Errorf("node %s: %w", node.NodeID, walked.error());
      if (const ErrInputSelectorNotFound* selector = selectorFailure(walked.error())) {
        return Fail(inputError(node.NodeID, "input_refs", selector->PublicMessage(), cause));
      }
      return Fail(inputError(node.NodeID, "input_refs", std::string(kNativeWalkExpected), cause));
    }
    Result<std::string> frozenRefs = EncodeGenericJSON(*walked);
    if (!frozenRefs) return Fail(frozenRefs.error());

    WorkflowStateReads kept;
    for (const auto& [key, read] : node.Reads) {
      // A read that touches another node's output is left out of the draft altogether, not copied
      // as it stands.
      if (!nativeReadUsesOnlyRunInput(read)) continue;
      Result<WorkflowStateRead> frozen = freezeRead(read, scope, collectors);
      if (!frozen) {
        if (const ErrInputSelectorNotFound* selector = selectorFailure(frozen.error())) {
          // The field names the read by its key: a read stored as prompt is reported as
          // reads.prompt.
          return Fail(
              inputError(node.NodeID, "reads." + key, selector->PublicMessage(), frozen.error()));
        }
        return Fail(frozen.error());
      }
      kept.emplace(key, std::move(*frozen));
    }

    // InputRefs and Reads are the frozen versions; the other fields set here are taken over from
    // the plan unchanged.
    GraphDraftNode draftNode;
    draftNode.ID = node.NodeID;
    draftNode.NodeType = node.NodeType;
    draftNode.NodeInterface = node.NodeInterface;
    draftNode.InputRefs = RawMessage(std::move(*frozenRefs));
    draftNode.Reads = std::move(kept);
    draftNode.Writes = node.Writes;
    draftNode.Policy = node.Policy;
    draftNode.TimeoutSeconds = node.TimeoutSeconds;
    out.Draft.Nodes.push_back(std::move(draftNode));

    // Encoded after the reads are frozen, so the node's map holds the values of both its input
    // refs and its reads.
    Result<std::string> nodeInputs = encodeValueMap(collectors.node);
    if (!nodeInputs) return Fail(nodeInputs.error());
    out.NodeInputs[node.NodeID] = std::move(*nodeInputs);
  }
  if (plan.Edges) {
    out.Draft.Edges.reserve(plan.Edges->size());
    // Ends, handles and condition are carried over; the draft edge's other fields keep their
    // defaults, such as an empty ID.
    for (const CompiledPlanEdge& edge : *plan.Edges) {
      GraphDraftEdge draftEdge;
      draftEdge.Source = edge.FromNodeID;
      draftEdge.Target = edge.ToNodeID;
      draftEdge.SourceHandle = edge.SourceHandle;
      draftEdge.TargetHandle = edge.TargetHandle;
      draftEdge.Condition = edge.Condition;
      out.Draft.Edges.push_back(std::move(draftEdge));
    }
  }
  Result<std::string> values = encodeValueMap(collectors.plan);
  if (!values) return Fail(values.error());
  out.Values = std::move(*values);
  return out;
}

Result<NativeStaticOutputs> NativeStaticResourceOutputs(const Context& ctx,
                                                        const CompiledPlan& plan,
                                                        std::string_view runInput) {
  Result<Value> parsedRunInput = readRunInput(runInput, false);
  if (!parsedRunInput) return Fail(parsedRunInput.error());
  InputSelectorScope scope;
  scope.RunInput = std::move(*parsedRunInput);
  // Plan order matters: an output enters the scope before the next node is rendered. A preview
  // listed after the attachment it shows gets an output, while one listed before it cannot be
  // rendered and is passed over.
  for (const CompiledPlanNode& node : plan.Nodes) {
    const bool attach = node.NodeInterface == kNativeResourceAttachInterface;
    const bool garment = node.NodeInterface == kNativeGarmentInterface;
    const bool preview = node.NodeInterface == kNativePreviewInterface;
    if (!attach && !garment && !preview) continue;
    Result<std::string> rendered =
        RenderWorkflowStateInputsWithContext(ctx, node.InputRefs.bytes, node.Reads, &scope);
    if (!rendered) {
      // A preview may wait for a node that has yet to run, so a failed rendering means no output
      // for now. Attachments and garments have to be renderable at this point, and their failure
      // ends the call.
      if (preview) continue;
      if (const ErrInputSelectorNotFound* selector = selectorFailure(rendered.error())) {
        return Fail(
            inputError(node.NodeID, "input_refs", selector->PublicMessage(), rendered.error()));
      }
      return Fail(rendered.error());
    }
    Result<Value> inputs = DecodeGenericJSON(*rendered);
    if (!inputs) return Fail(inputs.error());
    // The filter above lets three interfaces through, so the last branch is a preview.
    Result<Value> output = attach    ? attachOutput(node, *inputs)
                           : garment ? garmentOutput(node.NodeID, *inputs)
                                     : previewOutput(node.NodeID, *inputs);
    if (!output) return Fail(output.error());
    // The scope's map doubles as the result: storing the output here both returns it in the end
    // and makes it selectable for the nodes that follow.
    scope.NodeOutputs.insert_or_assign(node.NodeID, std::move(*output));
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole map
  // would be copied.
  return std::move(scope.NodeOutputs);
}

// Searches depth first against the direction of the edges, starting at nodeID, and records the
// known outputs it meets.
std::optional<NativeDependencyInputs> NativeMemberDependencyInputs(
    const CompiledPlan& plan, std::string_view nodeID, const NativeStaticOutputs& known) {
  // Maps a node to the sources of its incoming edges. The views point into the plan's strings and
  // are not kept: recorded ids are copied into strings.
  std::unordered_map<std::string_view, std::vector<std::string_view>> sources;
  if (plan.Edges) {
    for (const CompiledPlanEdge& edge : *plan.Edges)
      sources[edge.ToNodeID].push_back(edge.FromNodeID);
  }
  NativeDependencyInputs recorded;
  // The start counts as visited, and a node is queued at most once, so the search ends even on a
  // cycle.
  std::set<std::string_view> visited = {nodeID};
  std::vector<std::string_view> pending = {nodeID};
  while (!pending.empty()) {
    std::string_view current = pending.back();
    pending.pop_back();
    auto it = sources.find(current);
    if (it == sources.end()) continue;
    for (std::string_view source : it->second) {
      // Looked up per edge and before the visited test, so a source feeding two nodes on the way
      // is encoded twice, with the same result.
      if (auto output = known.find(source); output != known.end()) {
        Result<std::string> encoded = EncodeGenericJSON(output->second);
        if (encoded)
          recorded.insert_or_assign(std::string(source), RawMessage(std::move(*encoded)));
      }
      // A source without a static output is still followed, since a node further up may have one.
      if (visited.insert(source).second) pending.push_back(source);
    }
  }
  if (recorded.empty()) return std::nullopt;
  return recorded;
}

}  // namespace zelnor::workflow
