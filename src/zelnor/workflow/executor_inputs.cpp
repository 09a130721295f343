/*
 * Converts a value selected for a node input into the plain shape its input key expects.
 * workflowStateValueForExecutor drives the work: it reads the value's "kind", classifies the key
 * with resourceInputKey, then unwraps a member, extracts resource ids, builds a canonical
 * collection or hands the value back untouched. The resource helpers check media types and trim
 * ids along the way. There is no shared state; a borrowed input stays borrowed when it is
 * unwrapped or passed through, while ids and collections come back as newly owned values.
 */
#include "zelnor/workflow/executor_inputs.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/workflow/executor_inputs_internal.h"
#include "zelnor/workflow/input_selector.h"

namespace zelnor::workflow {
namespace {

// The input key is carried as the error's Selector and the text as its Reason, so callers can get
// the typed error back with As instead of parsing a message.
zelnor::Error executorInputFailure(std::string_view selector, std::string reason) {
  return ErrInputSelectorNotFound{std::string(selector), std::move(reason)}.AsError();
}

// The text under `key`, or nullptr when absent or not a text.
const std::string* executorText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? &v->AsString() : nullptr;
}

// A media type that is set (not missing, empty or "any") must be the key's expected one.
Status executorMediaTypeCheck(std::string_view key, const json::Value& object) {
  const ResourceInputKey family = resourceInputKey(key);
  // An empty expected type covers resource_id, resources and keys outside the resource families,
  // so any media type passes for them.
  if (family.mediaType.empty()) return Ok();
  const std::string* mediaType = executorText(object, "media_type");
  if (mediaType == nullptr || mediaType->empty() || *mediaType == "any" ||
      *mediaType == family.mediaType) {
    return Ok();
  }
  return executorInputFailure(
      key, Sprintf("expected %s resource, got %s resource", family.mediaType, *mediaType));
}

json::Value executorIDList(std::vector<std::string> ids) {
  std::vector<json::Value> items;
  items.reserve(ids.size());
  for (std::string& id : ids) items.push_back(json::Value::String(std::move(id)));
  return json::Value::Array(std::move(items));
}

}  // namespace

SelectedValue SelectedValue::Member(std::string_view key) && {
  // Find is dereferenced without a test in both branches, so a caller must have checked that the
  // member exists; each call below does so first.
  if (borrowed_ != nullptr) return Borrow(*borrowed_->Find(key));
  return Own(std::move(*owned_.Find(key)));
}

bool isWorkflowTextInputKey(std::string_view key) {
  return key == "text" || key == "brief" || key == "prompt" || key == "caption" ||
         key == "content" || key == "voiceover_text";
}

ResourceInputKey resourceInputKey(std::string_view key) {
  using K = ResourceInputKind;
  if (key == "audio") return {K::kSingular, "audio"};
  if (key == "image" || key == "tail_image") return {K::kSingular, "image"};
  if (key == "video") return {K::kSingular, "video"};
  if (key == "resource_id") return {K::kSingular, ""};
  if (key == "audios" || key == "reference_audios") return {K::kPlural, "audio"};
  if (key == "images") return {K::kPlural, "image"};
  if (key == "videos" || key == "reference_videos") return {K::kPlural, "video"};
  if (key == "resources") return {K::kCollection, ""};
  // Matching is exact, so "Images" falls through to here and counts as no resource key, with no
  // expected media type.
  return {};
}

json::Value CanonicalResourceCollectionValue(const std::vector<ResourceEntry>& entries) {
  std::vector<json::Value> resources;
  resources.reserve(entries.size());
  for (const ResourceEntry& e : entries) {
    std::vector<json::Member> members;
    if (!e.MediaType.empty()) members.push_back({"media_type", json::Value::String(e.MediaType)});
    members.push_back({"resource_id", json::Value::String(e.ResourceID)});
    resources.push_back(json::Value::Object(std::move(members)));
  }
  std::vector<json::Member> members;
  members.push_back({"kind", json::Value::String("resource_collection")});
  members.push_back({"resources", json::Value::Array(std::move(resources))});
  return json::Value::Object(std::move(members));
}

Result<std::string> resourceIDFromStateOutput(std::string_view key, const json::Value& output) {
  // The type is checked before the id is looked at, so a mismatch fails even when the id is
  // missing.
  if (Status s = executorMediaTypeCheck(key, output); !s) return Fail(s.error());
  const std::string* id = executorText(output, "resource_id");
  return id != nullptr ? std::string(TrimSpace(*id)) : std::string();
}

Result<std::vector<std::string>> resourceIDsFromStateOutput(std::string_view key,
                                                            const json::Value& output) {
  std::vector<std::string> ids;
  const json::Value* resources = output.Find("resources");
  if (resources == nullptr || !resources->IsArray()) return ids;
  // The ids kept so far, as views of the output's own texts (which outlive the call): a repeat
  // is found in constant time, so a long collection costs linear time.
  std::unordered_set<std::string_view> seen;
  seen.reserve(resources->size());
  for (const json::Value& element : resources->Items()) {
    if (!element.IsObject()) continue;
    const std::string* id = executorText(element, "resource_id");
    // Elements without a text id are skipped before the type check, so their media type can't fail
    // the call. An element with a blank id, or a repeat, is still checked.
    if (id == nullptr) continue;
    if (Status s = executorMediaTypeCheck(key, element); !s) return Fail(s.error());
    const std::string_view trimmed = TrimSpace(*id);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    ids.emplace_back(trimmed);
  }
  return ids;
}

Result<json::Value> resourceCollectionFromStateOutput(const json::Value& output) {
  auto entries = NormalizeResourceCollection(output);
  if (!entries) return Fail(executorInputFailure("resources", "expected resource output"));
  return CanonicalResourceCollectionValue(*entries);
}

Result<SelectedValue> workflowStateValueForExecutor(std::string_view key, SelectedValue value) {
  // For an owned value this reference points into value itself, so nothing may read v once value
  // has been moved; the branches that move it return at once.
  const json::Value& v = value.get();
  if (!v.IsObject()) return value;
  const std::string* kindText = executorText(v, "kind");
  if (kindText == nullptr) return value;
  const std::string_view kind = *kindText;
  const ResourceInputKey family = resourceInputKey(key);

  if (kind == "any") {
    if (key == "agent_content" && v.Find("value") != nullptr)
      return std::move(value).Member("value");
    return value;
  }
  if (kind == "text") {
    // This test comes before the key check, so a text output lacking its member passes through
    // even under "image" instead of failing.
    if (v.Find("text") == nullptr) return value;
    if (isWorkflowTextInputKey(key)) return std::move(value).Member("text");
    return Fail(executorInputFailure(key, "expected resource input, got text output"));
  }
  if (kind == "json") {
    // One level is unwrapped and the result is not converted again: a typed object held in "value"
    // comes out as it is.
    if (v.Find("value") != nullptr) return std::move(value).Member("value");
    return value;
  }
  if (kind == "resource_collection" || kind == "resource") {
    if (family.kind == ResourceInputKind::kCollection) {
      auto collection = resourceCollectionFromStateOutput(v);
      if (!collection) return Fail(collection.error());
      return SelectedValue::Own(std::move(*collection));
    }
    // For a key outside the resource families the ids gathered here go unused and the whole value
    // is returned at the end of the branch.
    std::vector<std::string> ids;
    if (kind == "resource_collection") {
      auto found = resourceIDsFromStateOutput(key, v);
      if (!found) return Fail(found.error());
      ids = std::move(*found);
    } else {
      auto id = resourceIDFromStateOutput(key, v);
      if (!id) return Fail(id.error());
      if (family.kind == ResourceInputKind::kSingular) {
        return SelectedValue::Own(json::Value::String(std::move(*id)));
      }
      // An empty id adds nothing, so under "images" it gives [] and not [""].
      if (!id->empty()) ids.push_back(std::move(*id));
    }
    if (family.kind == ResourceInputKind::kPlural) {
      return SelectedValue::Own(executorIDList(std::move(ids)));
    }
    if (family.kind == ResourceInputKind::kSingular) {
      // The ids are already trimmed and distinct, so " r1 " and "r1" count as one resource and
      // pass.
      if (ids.size() > 1) {
        return Fail(executorInputFailure(
            key, Sprintf("%s expects a single resource, got %d resources", key, ids.size())));
      }
      return SelectedValue::Own(json::Value::String(ids.empty() ? std::string() : ids[0]));
    }
    return value;
  }
  if (kind == "any_map") {
    // Presence is enough: a null or empty "value" passes, and the wrapper is kept, unlike for
    // "json".
    if (v.Find("value") != nullptr) return value;
    return Fail(executorInputFailure(key, "any_map output requires object value"));
  }
  return value;
}

}  // namespace zelnor::workflow
