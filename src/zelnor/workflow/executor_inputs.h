// Executor input shapes: node outputs are typed values (objects whose "kind" says what they hold),
// while executors take plain shapes under their input keys (a prompt is a text, "image" one
// resource id, "images" a list of ids, "resources" a resource collection). These functions convert
// a selected value into the shape its input key expects, checking media types on the way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/workflow/resources.h"

namespace zelnor::workflow {

// A value selected for a node input: either borrowed from where it lies (a scope, the input refs;
// the owner keeps it alive and unchanged) or held by this object. Converting or passing it on
// never copies a borrowed value; only Take() on a borrowed value does.
class SelectedValue {
 public:
  SelectedValue() = default;  // an owned null
  static SelectedValue Borrow(const json::Value& value) {
    SelectedValue v;
    v.borrowed_ = &value;
    return v;
  }
  static SelectedValue Own(json::Value value) {
    SelectedValue v;
    v.owned_ = std::move(value);
    return v;
  }
  const json::Value& get() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  bool IsBorrowed() const { return borrowed_ != nullptr; }
  // The value itself: moved out when owned, copied when borrowed.
  json::Value Take() && { return borrowed_ != nullptr ? *borrowed_ : std::move(owned_); }
  // Member `key` of this object value (it must have one), borrowed from the same owner or moved
  // out of this one.
  SelectedValue Member(std::string_view key) &&;

 private:
  const json::Value* borrowed_ = nullptr;
  json::Value owned_;
};

// The resource kind of a resource input key, and the media type it expects ("" for none).
enum class ResourceInputKind { kNone, kSingular, kPlural, kCollection };
struct ResourceInputKey {
  ResourceInputKind kind = ResourceInputKind::kNone;
  std::string_view mediaType;
};

// {"kind": "resource_collection", "resources": [{"media_type"?, "resource_id"}, ...]} from the
// entries in their order; media_type only when not empty. Members are in key order.
json::Value CanonicalResourceCollectionValue(const std::vector<ResourceEntry>& entries);

}  // namespace zelnor::workflow
