/*
 * Turns the constants of a node's input refs and its compiled reads into the JSON text its
 * executor receives. Each read resolves to a value that borrows from the scope or owns a newly
 * built one; it then has its text resources replaced where the key calls for it, is shaped for the
 * executor and, under "resources", is merged, before it is stored by trimmed key. The stored
 * values are laid over the constants as a sorted list of pointers, and selectors are resolved
 * while that list is written. The scope, the constants and the stored values must therefore stay
 * in place and unchanged until the output string is complete.
 */
#include "zelnor/workflow/state_render.h"

#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/workflow/executor_inputs_internal.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_selector_internal.h"
#include "zelnor/workflow/resources.h"
#include "zelnor/workflow/state_render_internal.h"

namespace zelnor::workflow {
namespace {

// Gives read failures the type that callers pick out with As; decoding, text resource and encoding
// failures are plain Errorf errors instead.
zelnor::Error stateReadFailure(std::string_view selector, std::string reason) {
  return ErrInputSelectorNotFound{std::string(selector), std::move(reason)}.AsError();
}

// Allocated once and not freed, so the reference stays valid even while other statics are
// destroyed at exit.
const json::Value& stateRenderNull() {
  static const json::Value& null = *new json::Value();
  return null;
}

// Stands in for a null scope pointer, so the code after it needs no null checks. Not freed, for
// the same reason as the null value above.
const InputSelectorScope& emptyStateRenderScope() {
  static const InputSelectorScope& scope = *new InputSelectorScope();
  return scope;
}

// The entries in order, the first of each (media type, id) kept.
std::vector<ResourceEntry> stateDeduplicate(std::vector<ResourceEntry> entries) {
  // The key joins both parts, as in "image:i1", so the same id under two media types, or with and
  // without one, counts as two entries.
  std::set<std::string, std::less<>> seen;
  std::vector<ResourceEntry> out;
  out.reserve(entries.size());
  for (ResourceEntry& e : entries) {
    // insert reports false for a key already seen, so r1, r2, r1 of one media type becomes r1, r2
    // in that order.
    if (!seen.insert(e.MediaType + ":" + e.ResourceID).second) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// The output's native_output_count, when it is a whole number from 1 to 20.
bool stateNativeOutputCounted(const json::Value& output) {
  if (!output.IsObject()) return false;
  const json::Value* count = output.Find("native_output_count");
  if (count == nullptr || !count->IsNumber()) return false;
  auto d = count->ToDouble();
  // The range tests come before the cast, so only values from 1 to 20 are converted to int. 2.5 is
  // cut to 2, differs from it and is refused, while 20 passes.
  return d && *d >= 1 && *d <= 20 && *d == static_cast<double>(static_cast<int>(*d));
}

// Whether some number in `value` has no double form (a long literal or one with an exponent is
// the only kind that can lack one). Walks without recursion.
bool stateHasUnencodableNumber(const json::Value& value) {
  // An explicit stack keeps deeply nested values from using up the call stack. The order of the
  // visits does not matter for a yes or no answer.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case json::Kind::kNumber: {
        const std::string_view text = v->NumberText();
        // A plain literal of at most 300 characters stays below 10^300 and so fits a double, whose
        // limit is about 1.8e308; the conversion is skipped for it. "1e400" is short but has an
        // exponent, so it is converted and found to fail.
        if ((text.size() > 300 || text.find_first_of("eE") != std::string_view::npos) &&
            !v->ToDouble()) {
          return true;
        }
        break;
      }
      case json::Kind::kArray:
        for (const json::Value& item : v->Items()) pending.push_back(&item);
        break;
      case json::Kind::kObject:
        for (const json::Member& m : v->Members()) pending.push_back(&m.value);
        break;
      default:
        break;
    }
  }
  return false;
}

// The object's members by key, a stored value replacing a constant of the same key.
std::vector<InputSelectorMember> stateRenderMembers(
    const json::Value& constants, const std::map<std::string, SelectedValue, std::less<>>& stored) {
  // Merges two lists that are both sorted by key. With constants model, prompt and stored image,
  // prompt the result is image (stored), model (constant), prompt (stored). The members hold
  // pointers, so both arguments must outlive the returned list.
  std::vector<InputSelectorMember> members;
  members.reserve(constants.size() + stored.size());
  const std::vector<json::Member>& fixed = constants.Members();  // in key order, no repeats
  auto s = stored.begin();
  size_t c = 0;
  while (c < fixed.size() || s != stored.end()) {
    if (s == stored.end() || (c < fixed.size() && fixed[c].key < s->first)) {
      members.push_back({fixed[c].key, &fixed[c].value});
      ++c;
      continue;
    }
    // On equal keys the constant is stepped over without being written, which makes the stored
    // value win and keeps the key from appearing twice.
    if (c < fixed.size() && fixed[c].key == s->first) ++c;
    members.push_back({s->first, &s->second.get()});
    ++s;
  }
  return members;
}

}  // namespace

// Lets the caller leave a value borrowed when there is nothing to replace. Only "kind" is looked
// at: a text resource with no usable id still counts, and the replacing walk then reports it.
bool containsWorkflowTextResource(const json::Value& value) {
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->IsArray()) {
      for (const json::Value& item : v->Items()) pending.push_back(&item);
    } else if (v->IsObject()) {
      const json::Value* kind = v->Find("kind");
      if (kind != nullptr && kind->IsString() && kind->AsString() == "text_resource") return true;
      for (const json::Member& m : v->Members()) pending.push_back(&m.value);
    }
  }
  return false;
}

// Edits its own `value` in place. A failure returns only the error, so the caller gets either a
// value with the resources replaced or none, not a partly replaced one.
Result<json::Value> MaterializeWorkflowTextResources(
    const Context& ctx, json::Value value, WorkflowTextResourceResolver* resolver,
    const WorkflowTextResourceResolveRequest& request) {
  // Depth first in document order, without recursion; replaced objects are not entered.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->IsArray()) {
      std::vector<json::Value>& items = v->MutableItems();
      // Pushed in reverse because the stack hands back the last one first: for [A, B] it pushes B,
      // then A, and A is resolved before B. The pointers stay valid because the vector is not
      // resized during the walk.
      for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back(&*it);
      continue;
    }
    if (!v->IsObject()) continue;
    const json::Value* kind = v->Find("kind");
    if (kind == nullptr || !kind->IsString() || kind->AsString() != "text_resource") {
      std::vector<json::Member>& members = v->MutableMembers();
      for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back(&it->value);
      continue;
    }
    const json::Value* rawID = v->Find("resource_id");
    // An absent or non-string id is treated like a blank one, so all three give the same error.
    const std::string id(rawID != nullptr && rawID->IsString() ? TrimSpace(rawID->AsString())
                                                               : std::string_view());
    if (id.empty()) return Fail(Errorf("text_resource.resource_id is required"));
    // Checked only when a text resource is reached, so other values need no resolver. A blank id
    // is reported first, resolver or not.
    if (resolver == nullptr) return Fail(Errorf("text resource resolver is not configured"));
    // A copy for each resource: the other fields of the request are passed on as they are, and the
    // caller's request keeps its own ResourceID.
    WorkflowTextResourceResolveRequest one = request;
    one.ResourceID = id;
    auto text = resolver->ResolveTextResource(ctx, one);
    if (!text) return Fail(Errorf("resolve text resource %s: %w", id, text.error()));
    // The new object has just these two members, so anything else the text resource carried is
    // dropped. It is assigned over the old object in its place, which leaves pointers to its
    // siblings valid.
    std::vector<json::Member> replaced;
    replaced.push_back({"kind", json::Value::String("text")});
    replaced.push_back({"text", json::Value::String(std::move(*text))});
    *v = json::Value::Object(std::move(replaced));
  }
  return value;
}

Result<SelectedValue> canonicalLegacyResourceStateReadValue(const WorkflowStateRead& read,
                                                            SelectedValue value) {
  const std::string& cardinality = read.ResourceCardinality;
  // A typed read leaves here untouched, so a borrowed value stays borrowed.
  if (cardinality.empty()) return value;
  const json::Value& v = value.get();
  // An object counts as typed output whatever the cardinality says, so even an unsupported
  // cardinality is accepted here if the object is a resource.
  if (v.IsObject()) {
    auto entries = NormalizeResourceCollection(v);
    if (!entries) {
      return Fail(stateReadFailure(
          "resources", "legacy resource read resolved to an invalid typed resource output"));
    }
    return SelectedValue::Own(CanonicalResourceCollectionValue(*entries));
  }
  std::vector<ResourceEntry> entries;
  auto addID = [&](const std::string& raw) {
    const std::string_view id = TrimSpace(raw);
    // Blank ids are skipped rather than refused, so a singular read of "   " gives an empty
    // collection. The media type comes from the read and is the same for each id.
    if (!id.empty()) entries.push_back(ResourceEntry{std::string(id), read.ResourceMediaType});
  };
  if (cardinality == "one") {
    if (!v.IsString()) {
      return Fail(stateReadFailure(
          "resources", "legacy singular resource read must resolve to a resource ID string"));
    }
    addID(v.AsString());
  } else if (cardinality == "many") {
    if (!v.IsArray()) {
      return Fail(stateReadFailure(
          "resources", "legacy plural resource read must resolve to a resource ID array"));
    }
    for (const json::Value& item : v.Items()) {
      if (!item.IsString()) {
        return Fail(
            stateReadFailure("resources", "legacy resource list must contain resource ID strings"));
      }
      addID(item.AsString());
    }
  } else {
    return Fail(
        stateReadFailure("resources", "unsupported legacy resource cardinality " + cardinality));
  }
  // With media type "image", ["a", " ", "a"] ends as one entry: the blank was skipped and the
  // second "a" is a repeat.
  return SelectedValue::Own(CanonicalResourceCollectionValue(stateDeduplicate(std::move(entries))));
}

// The result may point into `scope`, which must outlive it and not change meanwhile.
Result<SelectedValue> ResolveWorkflowStateRead(const WorkflowStateRead& read,
                                               const InputSelectorScope& scope) {
  // Sources take precedence over the other fields. This branch returns before the legacy
  // conversion, so the cardinality of the collecting read itself has no effect.
  if (!read.Sources.empty()) {
    std::vector<ResourceEntry> entries;
    for (const WorkflowStateRead& source : read.Sources) {
      // Each source goes through the whole function, so legacy ids become collections and counted
      // native outputs are cut to one entry before they are collected.
      auto value = ResolveWorkflowStateRead(source, scope);
      if (!value) return Fail(value.error());
      auto collected = NormalizeResourceCollection(value->get());
      if (!collected) {
        return Fail(
            stateReadFailure("resources", "collected source must provide a resource output"));
      }
      entries.insert(entries.end(), collected->begin(), collected->end());
    }
    return SelectedValue::Own(
        CanonicalResourceCollectionValue(stateDeduplicate(std::move(entries))));
  }

  SelectedValue selected;
  if (read.Source == "run_input") {
    if (read.Key.empty()) return Fail(stateReadFailure("run_input", "key is required"));
    // Handed over as a callable, so the text is built only if the walk asks for it. It names the
    // full path whichever segment fails, such as state.run_input.empty.0.
    auto expr = [&] {
      std::string out = "state.run_input." + read.Key;
      for (const std::string& segment : read.Path) out.append(".").append(segment);
      return out;
    };
    // A missing run input is walked as null, so the failure comes from the walk and names the
    // segment it could not enter.
    const json::Value& input = scope.RunInput ? *scope.RunInput : stateRenderNull();
    auto found = WalkInputSelectorPath(input, std::span(&read.Key, 1), expr);
    if (found) found = WalkInputSelectorPath(**found, read.Path, expr);
    if (!found) return Fail(found.error());
    selected = SelectedValue::Borrow(**found);
  } else {
    // Any Source other than "run_input" lands here, not just "node" or an empty one.
    const std::string& nodeID = read.SourceNodeID;
    if (nodeID.empty()) {
      return Fail(stateReadFailure("reads", "source_node_id or source=run_input is required"));
    }
    // Completion is judged only by the presence of an output, so an unknown node id gives the same
    // error as a node that has not finished.
    auto output = scope.NodeOutputs.find(nodeID);
    if (output == scope.NodeOutputs.end()) {
      return Fail(stateReadFailure(nodeID, "upstream node not yet completed: " + nodeID));
    }
    if (read.OutputKey.empty()) return Fail(stateReadFailure(nodeID, "output_key is required"));
    auto expr = [&] { return "state.nodes." + nodeID + "." + read.OutputKey; };
    auto found = WalkInputSelectorPath(output->second, std::span(&read.OutputKey, 1), expr);
    if (!found) return Fail(found.error());
    const json::Value* at = *found;
    if (!read.Path.empty()) {
      const json::Value* kind = at->IsObject() ? at->Find("kind") : nullptr;
      const json::Value* wrapped = at->IsObject() ? at->Find("value") : nullptr;
      // Both the kind and a "value" member are needed to step inside. For
      // {"kind":"any_map","value":{"a":{"b":7}}} the path a, b finds 7; an object of another kind
      // is walked from its own top, even if it has a "value".
      if (kind != nullptr && kind->IsString() && kind->AsString() == "any_map" &&
          wrapped != nullptr) {
        found = WalkInputSelectorPath(*wrapped, read.Path,
                                      [&] { return expr() + ".value." + Join(read.Path, "."); });
      } else {
        found = WalkInputSelectorPath(*at, read.Path,
                                      [&] { return expr() + "." + Join(read.Path, "."); });
      }
      if (!found) return Fail(found.error());
      selected = SelectedValue::Borrow(**found);
    } else if (stateNativeOutputCounted(*at)) {
      auto entries = NormalizeResourceCollection(*at);
      // A counted output gives only its first resource: count 3 with g1 and g2 listed yields g1.
      // The check for emptiness matters, since resize(1) on an empty list would add a blank entry;
      // an empty or invalid output is passed on whole.
      if (entries && !entries->empty()) {
        entries->resize(1);
        selected = SelectedValue::Own(CanonicalResourceCollectionValue(*entries));
      } else {
        selected = SelectedValue::Borrow(*at);
      }
    } else {
      selected = SelectedValue::Borrow(*at);
    }
  }
  return canonicalLegacyResourceStateReadValue(read, std::move(selected));
}

Result<SelectedValue> mergeRenderedResourceInputs(const json::Value* existing,
                                                  SelectedValue rendered) {
  // Checked before the early return below, so a rendered value that is no resource fails even when
  // there is nothing to merge it with.
  auto renderedEntries = NormalizeResourceCollection(rendered.get());
  if (!renderedEntries) return Fail(stateReadFailure("resources", "expected resource output"));
  if (existing == nullptr || existing->IsNull()) return rendered;
  auto entries = NormalizeResourceCollection(*existing);
  if (!entries) {
    return Fail(
        stateReadFailure("resources", "input_refs resources must be a resource collection"));
  }
  // Appending the rendered entries last lets the existing ones keep their places: [a] with [b, a]
  // gives [a, b].
  entries->insert(entries->end(), renderedEntries->begin(), renderedEntries->end());
  return SelectedValue::Own(
      CanonicalResourceCollectionValue(stateDeduplicate(std::move(*entries))));
}

Result<std::string> RenderWorkflowStateInputsWithContext(const Context& ctx,
                                                         std::string_view inputRefs,
                                                         const WorkflowStateReads& reads,
                                                         const InputSelectorScope* scope) {
  const InputSelectorScope& in = scope != nullptr ? *scope : emptyStateRenderScope();
  json::Value constants = json::Value::Object();
  // Empty text and a JSON null both leave the constants an empty object. Other kinds that are not
  // objects fail with a type error before any read is tried.
  if (!inputRefs.empty()) {
    auto decoded = DecodeGenericJSON(inputRefs);
    if (!decoded) {
      return Fail(Errorf("inputselector: decode input_refs constants: %w", decoded.error()));
    }
    if (decoded->IsObject()) {
      constants = std::move(*decoded);
    } else if (!decoded->IsNull()) {
      const zelnor::Error notObject =
          json::DecodeState{}.TypeError(json::KindName(decoded->kind()), "map[string]interface {}");
      return Fail(Errorf("inputselector: decode input_refs constants: %w", notObject));
    }
  }

  // Reads in key order: the first failure reported is always the same one.
  std::map<std::string, SelectedValue, std::less<>> stored;
  for (const auto& [rawKey, read] : reads) {
    // Keys that differ only in surrounding blanks become one here. The later one in byte order
    // replaces the earlier, except under "resources", where they are merged.
    const std::string_view key = TrimSpace(rawKey);
    if (key.empty()) return Fail(stateReadFailure("reads", "input key is required"));
    auto value = ResolveWorkflowStateRead(read, in);
    if (!value) return Fail(value.error());
    if (isWorkflowTextInputKey(key) && containsWorkflowTextResource(value->get())) {
      // The replacing walk needs a value it can edit, so it is taken out of `value`, which is
      // filled again from the result below.
      auto materialized = MaterializeWorkflowTextResources(
          ctx, std::move(*value).Take(), in.TextResourceResolver(), in.TextResourceRequest());
      if (!materialized) {
        return Fail(
            Errorf("inputselector: materialize text input %s: %w", key, materialized.error()));
      }
      *value = SelectedValue::Own(std::move(*materialized));
    }
    // Must follow the replacement of text resources: the {"kind":"text"} object made there is what
    // gets unwrapped here to a plain string for a key such as "prompt".
    auto converted = workflowStateValueForExecutor(key, std::move(*value));
    if (!converted) return Fail(converted.error());
    if (key == "resources") {
      auto present = stored.find(key);
      // A value already stored under this key was merged with the constant when it was stored, so
      // it is used in place of the constant.
      const json::Value* existing =
          present != stored.end() ? &present->second.get() : constants.Find("resources");
      auto merged = mergeRenderedResourceInputs(existing, std::move(*converted));
      if (!merged) return Fail(merged.error());
      converted = std::move(merged);
    }
    // Done after the merge, because `existing` may point at the very entry that is overwritten
    // here.
    stored.insert_or_assign(std::string(key), std::move(*converted));
  }

  const std::vector<InputSelectorMember> members = stateRenderMembers(constants, stored);
  // Read values are rendered where they lie; a number in them without a double form fails as
  // encoding the object would, before any selector is looked at.
  for (const auto& [key, value] : stored) {
    if (!stateHasUnencodableNumber(value.get())) continue;
    // Encodes the members in key order only to obtain the error; the text is thrown away.
    std::string scratch;
    for (const InputSelectorMember& m : members) {
      if (Status s = AppendGenericJSON(scratch, *m.value); !s) {
        return Fail(Errorf("inputselector: encode rendered workflow state input: %w", s.error()));
      }
    }
  }
  std::string out;
  // Read values pass through here as well as constants, so a selector that a read brought in from
  // the run input is resolved too.
  if (Status s = appendRenderedInputMembers(out, members, in); !s) return Fail(s.error());
  return out;
}

}  // namespace zelnor::workflow
