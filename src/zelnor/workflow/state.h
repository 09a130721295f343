// The state model of a compiled plan: every node declares the outputs it writes and, per input key,
// where the input's value is read from (a run-input member or an upstream node's output).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/workflow/generic_json.h"

namespace zelnor::workflow {

// The binding of one node input.
struct WorkflowStateRead {
  std::string Source;             // "run_input"; empty or "node" for an upstream node's output
  std::string Key;                // run-input reads: the top-level member of the run input
  std::string SourceNodeID;       // node reads: the upstream node
  std::string OutputKey;          // node reads: a key of the upstream node's writes
  std::vector<std::string> Path;  // further segments: member names or decimal list indexes
  // When present, the read collects the resources of every nested read into one collection and
  // its other fields are not used (only the input key "resources" carries it).
  std::vector<WorkflowStateRead> Sources;
  std::string ResourceMediaType;    // media type of the bare resource ids a legacy read yields
  std::string ResourceCardinality;  // "one" or "many" on a legacy read; empty on typed reads

  static const json::Record<WorkflowStateRead>& JsonRecord();
  friend bool operator==(const WorkflowStateRead&, const WorkflowStateRead&) = default;
};

// Input key to its binding; written with the keys sorted by their bytes.
using WorkflowStateReads = std::map<std::string, WorkflowStateRead>;

// The declaration of one output.
struct WorkflowStateWrite {
  std::string Kind;  // "text", "json", "any", "any_map", "resource", "resource_collection", ...
  std::string MediaType;  // resource kinds: "audio", "image", "video" or "any"
  JSONMap Schema;         // a JSON schema of the output, copied from the port or the declaration

  static const json::Record<WorkflowStateWrite>& JsonRecord();
  friend bool operator==(const WorkflowStateWrite&, const WorkflowStateWrite&) = default;
};

// Output key to its declaration; written with the keys sorted by their bytes.
using WorkflowStateWrites = std::map<std::string, WorkflowStateWrite>;

}  // namespace zelnor::workflow
