// Rendering of a node's inputs from state reads, fed arbitrary input refs (the first byte picks
// the reads) against a fixed scope with a text resource resolver.
//
// Properties: a rendering that succeeds is one JSON object with no repeated key.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/workflow/state_render.h"

namespace {

using zelnor::workflow::WorkflowStateRead;
using zelnor::workflow::WorkflowStateReads;

// Answers from the id alone, so a rendering never depends on outside state: "t", the id held by
// the run input's "res", gives "text of t". The id "bad" is the failing case, and the fixed scope
// itself holds no such id.
class fuzzTextResolver : public zelnor::workflow::WorkflowTextResourceResolver {
 public:
  zelnor::Result<std::string> ResolveTextResource(
      const zelnor::Context&,
      const zelnor::workflow::WorkflowTextResourceResolveRequest& r) override {
    if (r.ResourceID == "bad") return zelnor::Fail(zelnor::Errorf("unavailable"));
    return "text of " + r.ResourceID;
  }
};

// Built on the first call and then shared by every input. It is handed out const, so one input
// cannot change what the next one reads.
const zelnor::workflow::InputSelectorScope& fuzzRenderScope() {
  static const zelnor::workflow::InputSelectorScope scope = [] {
    zelnor::workflow::InputSelectorScope s;
    // The values include awkward shapes on purpose: "ids" has a blank second item, and "sel" is
    // plain data that looks like a reference to "brief".
    s.RunInput =
        zelnor::json::Parse(
            R"({"brief":["a","b"],"ids":["r1"," "],"res":{"kind":"text_resource","resource_id":"t"},)"
            R"("sel":{"$ref":["run","input","brief"]}})")
            .value();
    s.NodeOutputs["img"] =
        zelnor::json::Parse(
            R"({"result":{"kind":"resource","resource_id":"i1","media_type":"image"}})")
            .value();
    s.NodeOutputs["txt"] =
        zelnor::json::Parse(R"({"result":{"kind":"text","text":"hello"}})").value();
    s.NodeOutputs["map"] =
        zelnor::json::Parse(R"({"result":{"kind":"any_map","value":{"a":[1]}}})").value();
    s.SetTextResources(std::make_shared<fuzzTextResolver>(), {"run", "p", "t", 1, ""});
    return s;
  }();
  return scope;
}

WorkflowStateRead fuzzRunRead(std::string key, std::vector<std::string> path = {},
                              std::string cardinality = "") {
  WorkflowStateRead r;
  r.Source = "run_input";
  r.Key = std::move(key);
  r.Path = std::move(path);
  r.ResourceCardinality = std::move(cardinality);
  // Set on each run-input read, even those that feed a prompt or a context.
  r.ResourceMediaType = "image";
  return r;
}

WorkflowStateRead fuzzNodeRead(std::string node, std::vector<std::string> path = {}) {
  WorkflowStateRead r;
  r.SourceNodeID = std::move(node);
  // Must match the single top-level key of the node outputs in the scope, or these reads would
  // name an output that is not there.
  r.OutputKey = "result";
  r.Path = std::move(path);
  return r;
}

const std::vector<WorkflowStateReads>& fuzzReadSets() {
  static const std::vector<WorkflowStateReads> sets = [] {
    std::vector<WorkflowStateReads> v;
    // With no reads, the input refs are all the renderer has to work from.
    v.push_back({});
    // Path steps are strings even for an array index: "0" in "brief" names "a".
    v.push_back({{"prompt", fuzzRunRead("brief", {"0"})}, {"image", fuzzNodeRead("img")}});
    v.push_back({{"resources", fuzzNodeRead("img")}});
    v.push_back({{"resources", fuzzRunRead("ids", {}, "many")}});
    v.push_back({{"prompt", fuzzRunRead("res")}, {"context", fuzzRunRead("sel")}});
    // The key " text " keeps its outer spaces, so the renderer also meets a name that is not
    // trimmed.
    v.push_back({{"n", fuzzNodeRead("map", {"a", "0"})}, {" text ", fuzzNodeRead("txt")}});
    WorkflowStateRead collect;
    // One read that gathers from two sources, a single image resource and the "ids" list with its
    // blank item.
    collect.Sources = {fuzzNodeRead("img"), fuzzRunRead("ids", {}, "many")};
    v.push_back({{"resources", collect}});
    return v;
  }();
  return sets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zelnor::fuzz::Split in = zelnor::fuzz::SplitSelector(data, size);
  // The remainder keeps any selector byte in range: with seven sets, 9 picks index 2, the lone
  // "resources" read of "img".
  const WorkflowStateReads& reads = fuzzReadSets()[in.selector % fuzzReadSets().size()];
  zelnor::Result<std::string> out = zelnor::workflow::RenderWorkflowStateInputsWithContext(
      zelnor::Context::Background(), in.rest, reads, &fuzzRenderScope());
  // A refusal is an acceptable outcome for arbitrary refs; only a successful rendering is checked.
  if (!out) return 0;
  zelnor::json::ReadOptions strict;  // repeated keys refused
  zelnor::Result<zelnor::json::Value> parsed = zelnor::json::Parse(*out, strict);
  ZELNOR_FUZZ_CHECK(parsed.has_value() && parsed->IsObject());
  return 0;
}
