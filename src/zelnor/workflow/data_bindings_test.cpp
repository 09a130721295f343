/*
 * Checks how node writes are derived, how output handles and port aliases resolve to keys, and how
 * legacy media read keys fold into one "resources" read. Most tests run a table of rows through
 * one function and compare its result, or its marshalled JSON, with a literal; failing rows also
 * check the InputValidationError carried by the error. A small catalogue and a node builder with a
 * fixed id feed the tests of writes, handles and ports, while the legacy read tests need no
 * catalogue. Expected texts are exact, so a reworded error message or a renamed JSON member fails
 * here.
 */
#include "zelnor/workflow/data_bindings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/data_bindings_internal.h"
#include "zelnor/workflow/input_validation.h"

namespace zelnor::workflow {
namespace {

// MediaType is left empty here; the catalogue sets it afterwards on the ports that need one.
NodePortSpec bindingsPort(std::string id, std::string kind, std::vector<std::string> aliases = {}) {
  NodePortSpec port;
  port.ID = std::move(id);
  port.Kind = std::move(kind);
  port.Aliases = std::move(aliases);
  return port;
}

// A small catalogue: "test.ports" with aliased outputs and inputs, "test.noports" with none,
// "test.blank" whose only output port id is blank, "workflow.resource.attach" with one output.
NodeSpecRegistry bindingsRegistry() {
  // The order of the output ports matters: p1 carries the alias "p2" and stands before the port
  // whose id is p2, so a first-match search for "p2" ends at p1. The port tests below rest on this
  // clash.
  NodeExecutorSpec ports;
  ports.NodeInterface = "test.ports";
  ports.OutputPorts = {bindingsPort("p1", "text", {"p2"}), bindingsPort("p2", "json"),
                       bindingsPort("media", "resource", {"image"})};
  // Index 2 is the "media" port, so reordering the list above would put the media type on another
  // port.
  ports.OutputPorts[2].MediaType = "image";
  ports.InputPorts = {bindingsPort("prompt", "text", {"text"}),
                      bindingsPort("resources", "resource_collection")};
  NodeExecutorSpec none;
  none.NodeInterface = "test.noports";
  NodeExecutorSpec blank;
  // The only port id is a single space, which trims to nothing, so this contract exists and has a
  // port but yields no write.
  blank.NodeInterface = "test.blank";
  blank.OutputPorts = {bindingsPort(" ", "text")};
  NodeExecutorSpec attach;
  attach.NodeInterface = "workflow.resource.attach";
  attach.OutputPorts = {bindingsPort("resource", "resource")};
  attach.OutputPorts[0].MediaType = "any";
  return NewNodeSpecRegistry({ports, none, blank, attach});
}

// The id is always "n1", which the expected error texts and the NodeID checks quote. With the
// default refs the node has empty input refs, a different input from the text "{}".
CompiledPlanNode bindingsNode(std::string iface, std::string refs = "") {
  CompiledPlanNode node;
  node.NodeID = "n1";
  node.NodeType = "task";
  node.NodeInterface = std::move(iface);
  node.InputRefs = RawMessage(std::move(refs));
  return node;
}

// The members come out in ascending key order, not in the order the writes were added, so the
// expected strings must list their keys sorted.
std::string bindingsWritesJSON(const WorkflowStateWrites& writes) {
  return json::Marshal(writes).value();
}

// The result kind and media type follow gen_type alone, and input that cannot be read as one never
// fails.
TEST(NodeWritesTest, MediaGenerateByGenType) {
  struct Case {
    std::string refs;
    std::string want;
  };
  // Missing refs, the number 7 and a list all fall back to image, as does "inpaint". " video "
  // shows that the value is trimmed, and "text" gives a write without any media type.
  const std::vector<Case> cases = {
      {"", R"({"result":{"kind":"resource_collection","media_type":"image"}})"},
      {"{}", R"({"result":{"kind":"resource_collection","media_type":"image"}})"},
      {R"({"gen_type":"image"})",
       R"({"result":{"kind":"resource_collection","media_type":"image"}})"},
      {R"({"gen_type":"inpaint"})",
       R"({"result":{"kind":"resource_collection","media_type":"image"}})"},
      {R"({"gen_type":" video "})",
       R"({"result":{"kind":"resource_collection","media_type":"video"}})"},
      {R"({"gen_type":"music"})",
       R"({"result":{"kind":"resource_collection","media_type":"audio"}})"},
      {R"({"gen_type":"speech_audio"})",
       R"({"result":{"kind":"resource_collection","media_type":"audio"}})"},
      {R"({"gen_type":"text"})", R"({"result":{"kind":"text"}})"},
      {R"({"gen_type":7})", R"({"result":{"kind":"resource_collection","media_type":"image"}})"},
      {R"(["not an object"])", R"({"result":{"kind":"resource_collection","media_type":"image"}})"},
  };
  const NodeSpecRegistry registry = bindingsRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    CompiledPlanNode node = bindingsNode("media.generate", c.refs);
    // An authored write that must vanish: each expected string holds "result" alone, so a
    // derivation that merged instead of replacing would fail every row.
    node.Writes["authored"] = WorkflowStateWrite{"text", "", {}};
    auto writes = deriveNodeWrites(node, &registry);
    ZELNOR_ASSERT_OK(writes);
    EXPECT_EQ(bindingsWritesJSON(*writes), c.want);
  }
}

// An agent's outputs come from its own input refs: no declaration gives the default "result",
// while a malformed one, or one in which no entry has an id or key, is an error.
TEST(NodeWritesTest, AgentOutputs) {
  struct Case {
    std::string name;
    std::string refs;
    std::string want;           // the writes, or the error text
    // Doubles as the switch between outcomes: a row that leaves it empty must succeed, so a
    // failing row has to fill it in.
    std::string expected = "";  // InputValidationError.Expected when it fails
  };
  // In the "later wins" row " a " trims to "a" and is then declared again as text. The second
  // declaration replaces the whole entry, so neither the media type nor the schema of the first
  // survives. An entry without id or key is skipped as long as another entry has one.
  const std::vector<Case> cases = {
      {"empty refs", "", R"({"result":{"kind":"any_map"}})"},
      {"empty object", "{}", R"({"result":{"kind":"any_map"}})"},
      {"empty list", R"({"outputs":[]})", R"({"result":{"kind":"any_map"}})"},
      {"null outputs", R"({"outputs":null})", R"({"result":{"kind":"any_map"}})"},
      {"blank id, key summary", R"({"outputs":[{"id":" ","key":"summary","type":""}]})",
       R"({"summary":{"kind":"any_map"}})"},
      {"typed outputs, later wins",
       R"({"outputs":[{"id":" a ","type":" json ","media_type":" image ","schema":{"type":"object","n":1.0}},{"key":"b"},{"id":"a","type":"text"}]})",
       R"({"a":{"kind":"text"},"b":{"kind":"any_map"}})"},
      {"first output keyless is skipped", R"({"outputs":[{"type":"text"},{"id":"x"}]})",
       R"({"x":{"kind":"any_map"}})"},
      {"no key at all", R"({"outputs":[{"id":"","key":""}]})",
       R"(compile graph draft: node "n1" agent outputs require stable id/key)",
       "each output requires a stable nonempty id or key"},
      {"outputs an object", R"({"outputs":{"id":"x"}})",
       "compile graph draft: node \"n1\" agent outputs decode failed: json: cannot unmarshal "
       "object "
       "into Go struct field agentOutputsDeclaration.outputs of type []agentOutputDeclaration",
       "must be an array of declared output objects"},
      {"refs a list", R"([1])",
       "compile graph draft: node \"n1\" agent outputs decode failed: json: cannot unmarshal array "
       "into Go value of type agentOutputsDeclaration",
       "must be an array of declared output objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null registry is enough, because the agent interface takes its outputs from the input refs
    // and not from a catalogue contract.
    auto writes = deriveNodeWrites(bindingsNode("workflow.agent.run", c.refs), nullptr);
    if (c.expected.empty()) {
      ZELNOR_ASSERT_OK(writes);
      EXPECT_EQ(bindingsWritesJSON(*writes), c.want);
      continue;
    }
    // An ASSERT and not an EXPECT: reading the error of a result that holds a value is not valid,
    // so the test has to end here.
    ASSERT_FALSE(writes.has_value());
    EXPECT_EQ(writes.error().Text(), c.want);
    const InputValidationError* detail = writes.error().As<InputValidationError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->NodeID, "n1");
    EXPECT_EQ(detail->Field, "input_refs.outputs");
    EXPECT_EQ(detail->Expected, c.expected);
  }
}

TEST(NodeWritesTest, ByInterface) {
  // Declared before the table because the rows store its address; the row "no registry" stores
  // null instead.
  const NodeSpecRegistry registry = bindingsRegistry();
  struct Case {
    std::string name;
    std::string iface;
    bool authored;
    const NodeSpecRegistry* registry;
    std::string want;
  };
  // Only the attach interface keeps "mine", and only when it was authored; without it the ports of
  // the contract apply. In the last row the ports are declared p1, p2, media, yet the JSON starts
  // with media because the keys are sorted.
  const std::vector<Case> cases = {
      {"attach keeps authored writes", "workflow.resource.attach", true, &registry,
       R"({"mine":{"kind":"json"}})"},
      {"attach without writes takes its ports", "workflow.resource.attach", false, &registry,
       R"({"resource":{"kind":"resource","media_type":"any"}})"},
      {"unknown interface loses authored writes", "test.unknown", true, &registry, "{}"},
      {"no registry", "test.ports", true, nullptr, "{}"},
      {"spec without output ports", "test.noports", true, &registry, "{}"},
      {"blank port ids only", "test.blank", false, &registry, "{}"},
      {"ports in order", "test.ports", true, &registry,
       R"({"media":{"kind":"resource","media_type":"image"},"p1":{"kind":"text"},"p2":{"kind":"json"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledPlanNode node = bindingsNode(c.iface);
    if (c.authored) node.Writes["mine"] = WorkflowStateWrite{"json", "", {}};
    auto writes = deriveNodeWrites(node, c.registry);
    ZELNOR_ASSERT_OK(writes);
    EXPECT_EQ(bindingsWritesJSON(*writes), c.want);
  }
}

TEST(NodeWritesTest, DeriveForEveryNodeStopsAtTheFirstError) {
  // The middle node declares one output with neither id nor key, which is the error that ends the
  // loop between a node that derives well and one that would.
  std::vector<CompiledPlanNode> nodes = {bindingsNode("media.generate", R"({"gen_type":"video"})"),
                                         bindingsNode("workflow.agent.run", R"({"outputs":[{}]})"),
                                         bindingsNode("media.generate")};
  // Deriving this node would replace its writes with "result" alone, so the survival of "kept"
  // proves that the loop ended before it.
  nodes[2].Writes["kept"] = WorkflowStateWrite{"text", "", {}};
  Status s = DeriveWritesFromNodeContracts(nodes, nullptr);
  ASSERT_FALSE(s.ok());
  // There is no rollback: the node ahead of the failing one keeps its derived write, video from
  // its gen_type.
  EXPECT_EQ(nodes[0].Writes.at("result").MediaType, "video");
  EXPECT_TRUE(nodes[2].Writes.contains("kept"));  // never reached
}

// A handle is first looked up among the node's own writes, and only then through the canonical
// port id.
TEST(OutputKeyTest, Resolution) {
  const NodeSpecRegistry registry = bindingsRegistry();
  struct Case {
    std::string name;
    std::string iface;
    // Set by hand and not derived, so that a row can leave out a key its contract declares.
    std::vector<std::string> writes;
    std::string handle;
    std::string want;  // the key, or empty for the error
    std::string error = "";
  };
  // The two "p2" rows differ only in the writes. With p1 and p2 written, " p2 " trims to a direct
  // hit on p2; with p1 alone the direct lookup misses, and the alias on the first port leads to
  // p1. The error texts quote the handle after trimming, and an empty handle appears as "result".
  const std::vector<Case> cases = {
      {"empty handle is result", "media.generate", {"result"}, "", "result"},
      {"blank handle is result", "media.generate", {"result"}, "  ", "result"},
      {"generated_media of media.generate",
       "media.generate",
       {"result"},
       "generated_media",
       "result"},
      {"direct key, trimmed", "test.ports", {"p1", "p2"}, " p2 ", "p2"},
      {"alias before a port of that id", "test.ports", {"p1"}, "p2", "p1"},
      {"alias of a later port", "test.ports", {"media"}, "image", "media"},
      {"empty handle without result",
       "test.ports",
       {"p1"},
       "",
       "",
       R"(compile graph draft: edge from node "n1" references unknown output handle "result")"},
      {"unknown handle",
       "test.ports",
       {"p1"},
       " nope ",
       "",
       R"(compile graph draft: edge from node "n1" references unknown output handle "nope")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledPlanNode node = bindingsNode(c.iface);
    // Every write gets the kind "text" whatever its port declares, so the later check of the kind
    // only shows that the write entry came along with the key.
    for (const std::string& key : c.writes) node.Writes[key] = WorkflowStateWrite{"text", "", {}};
    auto resolved = resolveOutputKey(node, c.handle, &registry);
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(resolved);
      EXPECT_EQ(resolved->Key, c.want);
      EXPECT_EQ(resolved->Write.Kind, "text");
      continue;
    }
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().Text(), c.error);
    const InputValidationError* detail = resolved.error().As<InputValidationError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->NodeID, "n1");
    EXPECT_EQ(detail->Field, "edges.sourceHandle");
    EXPECT_EQ(detail->Expected,
              "unknown output handle; choose an output declared by this source node");
  }
}

TEST(PortIDTest, CanonicalOutputAndInputPorts) {
  const NodeSpecRegistry registry = bindingsRegistry();
  // The null registry shows that this alias is built in and needs no contract. The next line shows
  // that it is matched exactly: a leading blank defeats it, unlike the trimmed port ids and
  // aliases.
  EXPECT_EQ(canonicalOutputPortID("media.generate", "generated_media", nullptr), "result");
  EXPECT_EQ(canonicalOutputPortID("media.generate", " generated_media", nullptr), "");
  // The answer is p1 although a port with the id p2 exists, since the ports are searched in order
  // and p1 has "p2" as an alias.
  EXPECT_EQ(canonicalOutputPortID("test.ports", " p2\t", &registry), "p1");
  EXPECT_EQ(canonicalOutputPortID("test.ports", "missing", &registry), "");
  EXPECT_EQ(canonicalOutputPortID("test.unknown", "p1", &registry), "");

  struct Case {
    std::string iface;
    std::string value;
    // Tells a refusal (nullopt) from a value handed back, which an empty string could not do.
    std::optional<std::string> want;
  };
  // "p1" is an output port of test.ports, so among its input ports it matches nothing and is
  // refused. Where there are no input ports to match against, the value comes back with its
  // blanks.
  const std::vector<Case> cases = {
      {"test.ports", " text ", "prompt"},     {"test.ports", "resources", "resources"},
      {"test.ports", "p1", std::nullopt},     {"test.noports", " as is ", " as is "},
      {"test.unknown", " as is ", " as is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface + "/" + c.value);
    EXPECT_EQ(canonicalInputPortID(c.iface, c.value, &registry), c.want);
  }
  // The same interface and value give nullopt with the registry: without a contract the handle
  // passes through unchecked.
  EXPECT_EQ(canonicalInputPortID("test.ports", "p1", nullptr), "p1");
}

TEST(StringInputRefTest, TrimsUnicodeBlanks) {
  // The doubled backslashes leave the escapes to the JSON decoder, which turns them into a
  // no-break space and an ideographic space; trimming only ASCII blanks would keep both.
  EXPECT_EQ(stringInputRef(RawMessage("{\"a\":\"\\u00a0 x \\u3000\"}"), "a"), "x");
  // Of two members with the same name the later one counts.
  EXPECT_EQ(stringInputRef(RawMessage(R"({"a":"x","a":" y "})"), "a"), "y");
  EXPECT_EQ(stringInputRef(RawMessage(R"({"a":1})"), "a"), "");
  EXPECT_EQ(stringInputRef(RawMessage(R"({"b":"x"})"), "a"), "");
  EXPECT_EQ(stringInputRef(RawMessage("null"), "a"), "");
  // Text after the object makes the whole input unreadable, so even the well-formed member before
  // it is not returned.
  EXPECT_EQ(stringInputRef(RawMessage(R"({"a":"x"} trailing)"), "a"), "");
  EXPECT_EQ(stringInputRef(RawMessage(), "a"), "");
}

// A read of a run input that names no source node and leaves the media type and cardinality empty,
// so that any value found in them later was filled in by the code under test.
WorkflowStateRead bindingsRunInput(std::string key) {
  WorkflowStateRead read;
  read.Source = "run_input";
  read.Key = std::move(key);
  return read;
}

// Folding keeps the existing "resources" read first, appends the legacy reads by ascending key
// ("image" sorts before "images") and leaves "prompt" alone.
TEST(LegacyReadsTest, FoldIntoResources) {
  // R0 under resources, R2 under image, R1 under images: resources = [R0, R2, R1].
  WorkflowStateRead r0 = bindingsRunInput("refs");
  WorkflowStateRead r1 = bindingsRunInput("gallery");
  WorkflowStateRead r2 = bindingsRunInput("cover");
  r2.ResourceMediaType = "video";  // set fields stay
  WorkflowStateReads reads = {
      {"resources", r0}, {"image", r2}, {"images", r1}, {"prompt", bindingsRunInput("p")}};
  const WorkflowStateReads out = normalizeLegacyMediaStateReads("media.generate.video", reads);
  // The "refs" read gains no shape, as neither "resources" nor "refs" is a legacy key. The cover
  // read keeps its own "video" and takes only the missing cardinality "one" from the key "image";
  // the gallery read takes both values from "images".
  EXPECT_EQ(
      json::Marshal(out).value(),
      R"({"prompt":{"source":"run_input","key":"p"},"resources":{"sources":[)"
      R"({"source":"run_input","key":"refs"},)"
      R"({"source":"run_input","key":"cover","resource_media_type":"video","resource_cardinality":"one"},)"
      R"({"source":"run_input","key":"gallery","resource_media_type":"image","resource_cardinality":"many"}]}})");
}

TEST(LegacyReadsTest, KeysAndInterfaces) {
  struct Case {
    std::string name;
    std::string iface;
    WorkflowStateReads reads;
    std::string want;
  };
  // Blanks are treated unevenly: " image" stays an ordinary read, while " resource_id " is folded.
  // A single legacy key becomes a plain read without a sources list; two become a list. In the
  // last row the key "resources" has no legacy shape, so the read's own key "videos" supplies it.
  const std::vector<Case> cases = {
      {"blank before image is not legacy",
       "media.generate.image",
       {{" image", bindingsRunInput("a")}},
       R"({" image":{"source":"run_input","key":"a"}})"},
      {"resource_id with blanks is legacy",
       "media.generate",
       {{" resource_id ", bindingsRunInput("a")}},
       R"({"resources":{"source":"run_input","key":"a","resource_cardinality":"one"}})"},
      {"two legacy keys without resources",
       "media.generate.audio",
       {{"audio", bindingsRunInput("a")}, {"referenceAudios", bindingsRunInput("b")}},
       R"({"resources":{"sources":[{"source":"run_input","key":"a","resource_media_type":"audio","resource_cardinality":"one"},)"
       R"({"source":"run_input","key":"b","resource_media_type":"audio","resource_cardinality":"many"}]}})"},
      {"avatar untouched",
       "media.generate.avatar",
       {{"image", bindingsRunInput("a")}},
       R"({"image":{"source":"run_input","key":"a"}})"},
      {"garment untouched",
       "media.generate.garment",
       {{"images", bindingsRunInput("a")}},
       R"({"images":{"source":"run_input","key":"a"}})"},
      {"resources annotated from its own key",
       "media.generate",
       {{"resources", bindingsRunInput("videos")}},
       R"({"resources":{"source":"run_input","key":"videos","resource_media_type":"video","resource_cardinality":"many"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Marshal(normalizeLegacyMediaStateReads(c.iface, c.reads)).value(), c.want);
  }
}

TEST(LegacyReadsTest, AnnotationAndShapes) {
  WorkflowStateRead byPath;
  // With an empty hint and an empty Key, the last path segment, "images", is what supplies the
  // shape.
  byPath.SourceNodeID = "up";
  byPath.Path = {"out", "images"};
  WorkflowStateRead annotated = annotateLegacyResourceStateRead(byPath, "");
  EXPECT_EQ(annotated.ResourceMediaType, "image");
  EXPECT_EQ(annotated.ResourceCardinality, "many");

  WorkflowStateRead nested;
  // When a read has sources, only the sources are annotated: the outer read keeps the value set
  // here and its cardinality stays empty. The source named "other" matches no legacy key and stays
  // unfilled.
  nested.ResourceMediaType = "kept";
  nested.Sources = {bindingsRunInput("video"), bindingsRunInput("other")};
  WorkflowStateRead withSources = annotateLegacyResourceStateRead(nested, "");
  EXPECT_EQ(withSources.ResourceMediaType, "kept");
  EXPECT_EQ(withSources.ResourceCardinality, "");
  EXPECT_EQ(withSources.Sources[0].ResourceMediaType, "video");
  EXPECT_EQ(withSources.Sources[1].ResourceMediaType, "");

  using Shape = LegacyResourceShape;
  // Keys are trimmed but compared with case, so "Image" has no shape. The resource id keys give a
  // cardinality with an empty media type, which is still a shape and not nullopt.
  EXPECT_EQ(legacyResourceStateReadShape(" reference_videos "), (Shape{"video", "many"}));
  EXPECT_EQ(legacyResourceStateReadShape("resourceId"), (Shape{"", "one"}));
  EXPECT_EQ(legacyResourceStateReadShape("resource_ids"), (Shape{"", "many"}));
  EXPECT_EQ(legacyResourceStateReadShape("Image"), std::nullopt);
}

}  // namespace
}  // namespace zelnor::workflow
