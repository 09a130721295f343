// The target scope of a prepared request: a set of target nodes of one canvas at one revision of
// its graph, named in the request's options ("canvas_id", "target_scope_id", "graph_revision",
// "target_node_ids"). Reading it is pure; the check against the stored requests of a fact scope is
// in prepared_store.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"

namespace zelnor::nativeprotocol {

inline constexpr size_t kMaxTargetNodes = 32;

struct preparedTargetScope {
  std::string CanvasID;
  std::string ID;
  std::string Revision;
  std::vector<std::string> Targets;  // sorted ascending, distinct

  static const json::Record<preparedTargetScope>& JsonRecord();
  // Identical scopes have equal JSON forms (keys canvas_id, target_scope_id, graph_revision,
  // target_node_ids; targets sorted).
  friend bool operator==(const preparedTargetScope&, const preparedTargetScope&) = default;
};

}  // namespace zelnor::nativeprotocol
