/*
 * Reads the target scope out of a request's options and brings it into one normal form. The text
 * overload parses and hands over to the value overload, which tells three outcomes apart: no scope
 * named, a scope that breaks the rules, and a valid one with its targets sorted. Both only work on
 * their arguments and touch no store.
 */
#include "zelnor/nativeprotocol/target_scope.h"

#include <algorithm>

#include "zelnor/base/json/reader.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/target_scope_internal.h"

namespace zelnor::nativeprotocol {

// The record is built on the first call and never destroyed, so the reference stays valid even
// during program exit.
const json::Record<preparedTargetScope>& preparedTargetScope::JsonRecord() {
  static const auto& r = *new auto(json::Record<preparedTargetScope>("preparedTargetScope")
                                       .Field("canvas_id", &preparedTargetScope::CanvasID)
                                       .Field("target_scope_id", &preparedTargetScope::ID)
                                       .Field("graph_revision", &preparedTargetScope::Revision)
                                       .Field("target_node_ids", &preparedTargetScope::Targets));
  return r;
}

Result<std::optional<preparedTargetScope>> readPreparedTargetScope(std::string_view options) {
  // Repeated keys are refused: options are canonical wherever they were stored.
  Result<json::Value> parsed = json::Parse(options, json::ReadOptions{});
  if (!parsed) return Fail(parsed.error());
  return readPreparedTargetScope(*parsed);
}

Result<std::optional<preparedTargetScope>> readPreparedTargetScope(const json::Value& options) {
  preparedTargetScope target;
  if (Status decoded = json::FromValue(options, &target, json::kLenient); !decoded) {
    return Fail(decoded.error());
  }
  // Only when both are empty is there no scope; a canvas or targets alone are then ignored. An id
  // without a revision, or the reverse, goes on to the check below.
  if (target.ID.empty() && target.Revision.empty()) return std::optional<preparedTargetScope>();
  if (!ValidWireIDs({target.ID, target.Revision, target.CanvasID}) || target.Targets.empty() ||
      target.Targets.size() > kMaxTargetNodes) {
    return Fail(Errorf("%w: target scope needs an id, a revision, a canvas and 1 to %d nodes",
                       ErrInvalid, kMaxTargetNodes));
  }
  // Sorting makes the order in the options irrelevant to equality and puts repeats side by side,
  // so comparing with the predecessor is enough: {"b", "a", "b"} becomes {"a", "b", "b"} and is
  // refused at i = 2.
  std::sort(target.Targets.begin(), target.Targets.end());
  for (size_t i = 0; i < target.Targets.size(); ++i) {
    if (!ValidWireID(target.Targets[i]) || (i > 0 && target.Targets[i] == target.Targets[i - 1])) {
      return Fail(
          Errorf("%w: target node %q blank, padded or repeated", ErrInvalid, target.Targets[i]));
    }
  }
  return std::optional<preparedTargetScope>(std::move(target));
}

}  // namespace zelnor::nativeprotocol
