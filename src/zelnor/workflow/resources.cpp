/*
 * Reduces a JSON value that names one resource, or a collection of them, to a flat list of
 * entries. The "kind" text picks the path: a collection passes its items and its own media type to
 * deduplicateResourceEntries, while a single resource is built in place. Both read text through
 * resourceText as views, and a kept entry copies that text into strings of its own.
 */
#include "zelnor/workflow/resources.h"

#include <set>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/workflow/resources_internal.h"

namespace zelnor::workflow {
namespace {

// The text under `key`, or empty when it is absent or not text.
std::string_view resourceText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? std::string_view(v->AsString()) : std::string_view();
}

}  // namespace

std::optional<std::vector<ResourceEntry>> NormalizeResourceCollection(const json::Value& output) {
  if (!output.IsObject()) return std::nullopt;
  const std::string_view kind = resourceText(output, "kind");
  if (kind == "resource_collection") {
    const json::Value* resources = output.Find("resources");
    // A collection whose list is absent or not an array is still a collection, so the answer is an
    // empty list and not nullopt.
    if (resources == nullptr || !resources->IsArray()) return std::vector<ResourceEntry>{};
    return deduplicateResourceEntries(resources->Items(), resourceText(output, "media_type"));
  }
  if (kind == "resource") {
    const std::string_view id = TrimSpace(resourceText(output, "resource_id"));
    if (id.empty()) return std::nullopt;
    std::vector<ResourceEntry> entries;
    entries.push_back(
        ResourceEntry{std::string(id), std::string(resourceText(output, "media_type"))});
    return entries;
  }
  return std::nullopt;
}

std::vector<ResourceEntry> deduplicateResourceEntries(const std::vector<json::Value>& rawResources,
                                                      std::string_view fallbackMediaType) {
  std::vector<ResourceEntry> out;
  std::set<std::string, std::less<>> seen;
  for (const json::Value& raw : rawResources) {
    if (!raw.IsObject()) continue;
    const std::string_view id = TrimSpace(resourceText(raw, "resource_id"));
    if (id.empty()) continue;
    std::string_view mediaType = resourceText(raw, "media_type");
    // The fallback is settled before the key is built, so under fallback "image" the items ("any",
    // "r1") and ("image", "r1") both give "image:r1" and the second is dropped.
    if (mediaType.empty() || mediaType == "any") mediaType = fallbackMediaType;
    std::string key;
    key.reserve(mediaType.size() + 1 + id.size());
    key.append(mediaType).append(":").append(id);
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(ResourceEntry{std::string(id), std::string(mediaType)});
  }
  return out;
}

}  // namespace zelnor::workflow
