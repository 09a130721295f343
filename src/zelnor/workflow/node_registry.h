// The node interface catalogue: the contract of every node interface the engine knows (its
// schemas, typed ports and version), and the registry the compiler looks contracts up in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"

namespace zelnor::workflow {

// A JSON Schema document held as a generic JSON object; null when absent. Written as JSON it is
// left out when absent or an empty object (the contract fields below carry kOmitEmpty).
class SchemaMap : public json::Value {
 public:
  SchemaMap() = default;
  SchemaMap(json::Value value) : json::Value(std::move(value)) {}  // NOLINT: implicit by design
  bool Empty() const { return IsNull() || (IsObject() && size() == 0); }
};

// One typed port of a node interface.
struct NodePortSpec {
  std::string ID;         // an input port's id is also the input_refs or read key that feeds it
  std::string Kind;       // "text", "model", "resource", "resource_collection", "json" or "any_map"
  std::string MediaType;  // "image", "video", "audio", "any", or empty for no restriction
  bool Required = false;
  json::Value Schema;                // optional schema of the port value; null when absent
  std::vector<std::string> Aliases;  // other names of the port for edge handles and input keys

  static const json::Record<NodePortSpec>& JsonRecord();
  friend bool operator==(const NodePortSpec&, const NodePortSpec&) = default;
};

// The contract of one node interface.
struct NodeExecutorSpec {
  std::string NodeInterface;  // unique within a registry; compared exactly
  std::string Name;
  std::string Description;
  SchemaMap InputSchema;   // schema of the node's input_refs object
  SchemaMap OutputSchema;  // schema of the node's output object
  std::vector<NodePortSpec> InputPorts;
  std::vector<NodePortSpec> OutputPorts;
  int64_t Version = 0;  // at least 1 once registered

  static const json::Record<NodeExecutorSpec>& JsonRecord();
  friend bool operator==(const NodeExecutorSpec&, const NodeExecutorSpec&) = default;
};

// A catalogue of node contracts by interface identifier. It is filled when it is made and only read
// afterwards; it has no order and no lock.
class NodeSpecRegistry {
 public:
  NodeSpecRegistry() = default;

  // Adds one contract, with Version raised to 1 when it is not positive. Fails with a text naming
  // the fault for an empty interface or one already registered (the stored contract stays).
  Status Register(NodeExecutorSpec spec);

  // The contract registered under exactly this identifier (case and blanks count), or nullptr.
  const NodeExecutorSpec* Lookup(std::string_view nodeInterface) const;

  size_t size() const { return specs_.size(); }

 private:
  friend NodeSpecRegistry NewNodeSpecRegistry(std::vector<NodeExecutorSpec> specs);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, NodeExecutorSpec, Hash, std::equal_to<>> specs_;
};

// A registry of the given contracts, registered in order. A registration error is a programming
// fault: the process ends ("panic: " and the error's text on standard error, then abort).
NodeSpecRegistry NewNodeSpecRegistry(std::vector<NodeExecutorSpec> specs);

// A registry of the fifteen built-in interfaces, with schema documents of its own.
NodeSpecRegistry NewDefaultNodeSpecRegistry();

}  // namespace zelnor::workflow

namespace zelnor::json {

// A schema document encodes and decodes as the JSON value it holds; it counts as empty when absent
// or an object without members.
template <>
struct Codec<workflow::SchemaMap> {
  static Status Encode(std::string& out, const workflow::SchemaMap& v, const WriteOptions& o) {
    return Codec<Value>::Encode(out, v, o);
  }
  static Status Decode(const Value& v, workflow::SchemaMap& out, DecodeState& st) {
    return Codec<Value>::Decode(v, out, st);
  }
  static bool IsEmpty(const workflow::SchemaMap& v) { return v.Empty(); }
  static std::string GoType() { return "map[string]interface {}"; }
};

}  // namespace zelnor::json
