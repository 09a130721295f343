// Drafts for the compiler's tests: parsed from JSON, written from short node and edge forms, and
// generated at random (seeded) as acyclic or cyclic graphs of media generation nodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/workflow/graph.h"

namespace zelnor::testsupport {}

namespace zelnor::workflow::testsupport {
using namespace ::zelnor::testsupport;

// The end-to-end drafts with their expected plans: NAME.draft.json, NAME.plan.json, NAME.sha256
// (the folder is given by the build: ZELNOR_WORKFLOW_COMPILE_FIXTURES).
inline std::filesystem::path CompileFixtureDir() { return ZELNOR_WORKFLOW_COMPILE_FIXTURES; }

inline std::string CompileReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The names of the fixtures, sorted.
inline std::vector<std::string> CompileFixtureNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(CompileFixtureDir())) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = ".draft.json";
    if (file.size() > suffix.size() && file.ends_with(suffix)) {
      names.push_back(file.substr(0, file.size() - suffix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A draft read as the execution store reads one (lenient record decoding).
inline Result<GraphDraft> DraftFromJSON(std::string_view text) {
  GraphDraft draft;
  Status status = json::Unmarshal(text, &draft);
  if (!status) return Fail(status.error());
  return draft;
}

// {"id":id,"node_type":"task","node_interface":iface,"input_refs":refs} (refs left out when empty).
inline std::string DraftNodeJSON(const std::string& id, const std::string& iface,
                                 const std::string& refs = "", const std::string& extra = "") {
  std::string out = R"({"id":")" + id + R"(","node_type":"task")";
  if (!iface.empty()) out += R"(,"node_interface":")" + iface + "\"";
  if (!refs.empty()) out += R"(,"input_refs":)" + refs;
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

inline std::string DraftEdgeJSON(const std::string& from, const std::string& to,
                                 const std::string& extra = "") {
  std::string out = R"({"source":")" + from + R"(","target":")" + to + "\"";
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

inline std::string DraftJSON(const std::vector<std::string>& nodes,
                             const std::vector<std::string>& edges = {}) {
  std::string out = R"({"nodes":[)";
  for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  out += R"(],"edges":[)";
  for (size_t i = 0; i < edges.size(); ++i) out += (i ? "," : "") + edges[i];
  return out + "]}";
}

// A random draft of n image nodes ("n0".."n<n-1>", in a shuffled draft order) with about `degree`
// edges per node. Acyclic drafts only add edges from an earlier to a later node of a hidden order;
// cyclic ones then close one cycle. Some edges repeat, some are disabled.
inline GraphDraft RandomCompileDraft(uint64_t seed, size_t n, double degree, bool cyclic) {
  std::mt19937_64 rng(seed);
  std::vector<size_t> rank(n);
  for (size_t i = 0; i < n; ++i) rank[i] = i;
  std::shuffle(rank.begin(), rank.end(), rng);  // rank[i]: node i's place in the hidden order
  GraphDraft draft;
  for (size_t i = 0; i < n; ++i) {
    GraphDraftNode node;
    node.ID = "n" + std::to_string(i);
    node.NodeType = "task";
    node.NodeInterface = "media.generate.image";
    node.InputRefs = RawMessage(R"({"model":"m","prompt":"p"})");
    draft.Nodes.push_back(std::move(node));
  }
  auto addEdge = [&](size_t from, size_t to, bool disabled) {
    GraphDraftEdge edge;
    edge.Source = draft.Nodes[from].ID;
    edge.Target = draft.Nodes[to].ID;
    edge.IsDisabled = disabled;
    draft.Edges.push_back(std::move(edge));
  };
  if (n >= 2) {
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    const size_t count = static_cast<size_t>(degree * static_cast<double>(n));
    for (size_t e = 0; e < count; ++e) {
      size_t a = pick(rng), b = pick(rng);
      if (a == b) continue;
      if (rank[a] > rank[b]) std::swap(a, b);
      addEdge(a, b, rng() % 10 == 0);
      if (rng() % 8 == 0) addEdge(a, b, false);  // the same pair again
    }
    if (cyclic) {
      // A back edge from the last node of the hidden order to the first, through a chain.
      std::vector<size_t> byRank(n);
      for (size_t i = 0; i < n; ++i) byRank[rank[i]] = i;
      const size_t len = 2 + rng() % std::min<size_t>(n - 1, 6);
      for (size_t k = 0; k + 1 < len; ++k) addEdge(byRank[k], byRank[k + 1], false);
      addEdge(byRank[len - 1], byRank[0], false);
    }
  }
  return draft;
}

}  // namespace zelnor::workflow::testsupport
