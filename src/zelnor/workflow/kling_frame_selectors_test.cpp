/*
 * Tests two ways in which a node refers to another node's output. The frame selector table builds
 * a plan of producer A and consumer V, derives the writes from the node contracts and runs
 * validateKlingFrameSelectors on it. The NativeMediaOutputTest cases read the native_output
 * declaration of a "workflow.resource.attach" node, and then resolve it against a producer's
 * output into a read path. Most rows differ from a passing one in a single respect, so a failure
 * points at the rule concerned.
 */
#include "zelnor/workflow/kling_frame_selectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/kling_frame_selectors_internal.h"
#include "zelnor/workflow/native_media_output_binding.h"
#include "zelnor/workflow/native_media_output_binding_internal.h"
#include "zelnor/workflow/plan_testing.h"

namespace zelnor::workflow {
namespace {

using testsupport::PlanNode;

// The input refs of a video node with one frame reference, or with the given references.
std::string klingTestRefs(
    std::string model = R"("kling-4")",
    std::string references =
        R"([{"type":"first_frame","resource_id":{"$ref":["nodes","A","output","result","resources","0","resource_id"]}}])") {
  // Both arguments are pasted in as raw JSON, so a text model needs its own quotes: R"("kling-4")"
  // is a text, while "4" is a number and serves the row for a model that is not text.
  return R"({"model":)" + model + R"(,"prompt":"p","kling_references":)" + references + "}";
}

// Here `type` is put between quotes and must come without them, whereas `selector` is raw JSON.
std::string klingTestReference(std::string type, std::string selector) {
  return R"([{"type":")" + type + R"(","resource_id":)" + selector + "}]";
}

TEST(KlingFrameSelectorsTest, Table) {
  const std::string selector =
      R"({"$ref":["nodes","A","output","result","resources","0","resource_id"]})";
  // The defaults describe the passing plan, so a row spells out only what it changes.
  // Initialisation goes by position: a row that sets targetHandle must also repeat iface and
  // producer.
  struct Case {
    std::string name;
    std::string refs;
    std::string field;  // empty: passes
    std::string iface = "media.generate.video";
    std::string producer = "media.generate.image";
    std::string targetHandle = "kling_references";
    bool edge = true;
  };
  const std::string field0 = "input_refs.kling_references.0.resource_id";
  // The row for literal ids uses the model "other", which would fail any selector. That it passes
  // shows that texts, nulls and entries that are no object are skipped before the model is looked
  // at. The last row has a literal id at 0 and a bad role at 1, and the error must name 1, the
  // place in the whole list.
  const std::vector<Case> cases = {
      {"the passing case", klingTestRefs(), ""},
      {"model Kling-4.0", klingTestRefs(R"("Kling-4.0")"), ""},
      {"model KLING_40", klingTestRefs(R"("KLING_40")"), ""},
      {"model with blanks", klingTestRefs(R"(" kling 4 ")"), ""},
      {"middle and last frames",
       klingTestRefs(R"("kling4")", R"([{"type":"middle_frame","resource_id":)" + selector +
                                        R"(},{"type":"last_frame","resource_id":)" + selector +
                                        "}]"),
       ""},
      {"an any collection producer", klingTestRefs(), "", "media.generate.video",
       "media.resource.transform"},
      {"literal ids and non-objects are not examined",
       klingTestRefs(
           R"("other")",
           R"([{"type":"first_frame","resource_id":"r1"},"x",null,{"resource_id":null}])"),
       ""},
      {"no kling_references list", R"({"model":"x","kling_references":{"a":1}})", ""},
      {"input refs that are not an object", R"(["x"])", ""},
      {"a disabled edge", klingTestRefs(), field0, "media.generate.video", "media.generate.image",
       "kling_references", false},
      {"another target handle", klingTestRefs(), field0, "media.generate.video",
       "media.generate.image", "resources"},
      {"resource 1",
       klingTestRefs(
           R"("kling-4")",
           klingTestReference(
               "first_frame",
               R"({"$ref":["nodes","A","output","result","resources","1","resource_id"]})")),
       field0},
      {"model kling v4", klingTestRefs(R"("kling v4")"), field0},
      {"a model that is not text", klingTestRefs("4"), field0},
      {"role refer_image",
       klingTestRefs(R"("kling-4")", klingTestReference("refer_image", selector)), field0},
      {"an image interface", klingTestRefs(), field0, "media.generate.image"},
      {"a second member beside $ref",
       klingTestRefs(
           R"("kling-4")",
           klingTestReference(
               "first_frame",
               R"({"$ref":["nodes","A","output","result","resources","0","resource_id"],"x":1})")),
       field0},
      {"a missing source node",
       klingTestRefs(
           R"("kling-4")",
           klingTestReference(
               "first_frame",
               R"({"$ref":["nodes","Z","output","result","resources","0","resource_id"]})")),
       field0},
      {"another output key",
       klingTestRefs(
           R"("kling-4")",
           klingTestReference(
               "first_frame",
               R"({"$ref":["nodes","A","output","image","resources","0","resource_id"]})")),
       field0},
      {"a video producer", klingTestRefs(), field0, "media.generate.video", "media.generate.video"},
      {"the first offending reference is named",
       klingTestRefs(R"("kling-4")",
                     R"([{"type":"first_frame","resource_id":"r1"},{"type":"x","resource_id":)" +
                         selector + "}]"),
       "input_refs.kling_references.1.resource_id"},
  };
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CompiledPlanNode> nodes = {PlanNode("A", c.producer, R"({"prompt":"a"})"),
                                           PlanNode("V", c.iface, c.refs)};
    // The writes come from each node's interface through the registry, so a row changes the kind
    // and media type of A's output just by naming another producer.
    ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
    std::vector<CompiledPlanEdge> edges;
    // A disabled edge is modelled by leaving it out, as the validator receives only enabled ones.
    // The edge names no output handle and resolves to A's "result": the selector with that key
    // passes and the one with "image" fails.
    if (c.edge) edges.push_back(testsupport::PlanEdge("A", "V", "", c.targetHandle));
    Status checked = validateKlingFrameSelectors(nodes, edges, &registry);
    if (c.field.empty()) {
      EXPECT_TRUE(checked) << checked.error().Text();
      continue;
    }
    // Must stop the test on an unexpected pass, because the error is read next.
    ASSERT_FALSE(checked);
    const auto* invalid = checked.error().As<InputValidationError>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Field, c.field);
    EXPECT_EQ(invalid->NodeID, "V");
    EXPECT_EQ(invalid->Expected,
              "bind a first/middle/last frame to the first resource of an enabled upstream "
              "kling_references edge");
    // The internal text names the node but not the entry; the entry's index is found only in
    // Field.
    EXPECT_EQ(checked.error().Text(),
              "compile graph draft: node \"V\" kling_references frame selector requires a "
              "matching resource dependency");
  }
}

TEST(NativeMediaOutputTest, Declaration) {
  struct Case {
    std::string refs;
    std::string want;  // the declaration as JSON, "none", or the Field of the failure
    std::string iface = "workflow.resource.attach";
  };
  // Serves both as the marker of a failing row and as the field name that the failure must carry.
  const std::string invalid = "input_refs.native_output";
  // The index runs from 0 to 19, so 19 passes while 20 and -1 fail, and null counts as missing. An
  // empty resource_id does not clash with a declaration but "r1" does. A native_output of null
  // means none was declared, whereas {} is an incomplete declaration and fails. Other interfaces
  // are not decoded at all: "not json" on an image node gives "none" and no error.
  const Case cases[] = {
      {R"({"native_output":{"source_node_id":"P","output_index":19}})",
       R"({"source_node_id":"P","output_index":19})"},
      {R"({"native_output":{"source_node_id":"P","output_index":0},"resource_id":""})",
       R"({"source_node_id":"P","output_index":0})"},
      {R"({"native_output":{"source_node_id":"P","output_index":20}})", invalid},
      {R"({"native_output":{"source_node_id":"P","output_index":-1}})", invalid},
      {R"({"native_output":{"source_node_id":"P"}})", invalid},
      {R"({"native_output":{"source_node_id":"P","output_index":null}})", invalid},
      {R"({"native_output":{"source_node_id":" ","output_index":1}})", invalid},
      {R"({"native_output":{"source_node_id":"P","output_index":1},"resource_id":"r1"})", invalid},
      {R"({"native_output":{}})", invalid},
      {R"({"native_output":null,"resource_id":"r1"})", "none"},
      {R"({"resource_id":"r1"})", "none"},
      {"null", "none"},
      {"", "none", "media.generate.image"},
      {"not json", "none", "media.generate.image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    auto declared = nativeMediaOutputReferenceFromNode(PlanNode("N", c.iface, c.refs));
    // Failing rows are recognised by comparing `want` with the field name, so no declaration may
    // be written with that same text.
    if (c.want == invalid) {
      ASSERT_FALSE(declared);
      const auto* failure = declared.error().As<InputValidationError>();
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->Field, invalid);
      EXPECT_EQ(failure->NodeID, "N");
      EXPECT_EQ(failure->Expected,
                "declare a producer and output_index from 0 to 19 without resource_id");
      EXPECT_EQ(declared.error().Text(),
                "native output node \"N\" requires one producer/index and cannot use a previous "
                "resource_id");
      continue;
    }
    ASSERT_TRUE(declared) << declared.error().Text();
    if (c.want == "none") {
      // The result has two layers: the call succeeded, and the optional inside is empty because
      // the node declares nothing.
      EXPECT_FALSE(declared->has_value());
    } else {
      ASSERT_TRUE(declared->has_value());
      // The first star opens the result and the second the optional. Comparing the JSON text also
      // fixes the order of the members.
      EXPECT_EQ(json::Marshal(**declared).value(), c.want);
    }
  }
}

// Input refs that do not decode fail with the reader's error, not a validation error.
TEST(NativeMediaOutputTest, UnreadableInputRefs) {
  // An index of 1.5 fails in the reader as a value of the wrong type, unlike 20 or -1, which are
  // read and then refused by the range check. The same empty text that passes as "none" on an
  // image node is an error here, because an attach node's refs are decoded.
  const std::string cases[] = {"", "[1]",
                               R"({"native_output":{"source_node_id":"P","output_index":1.5}})",
                               R"({"native_output":"P"})"};
  for (const std::string& refs : cases) {
    auto declared =
        nativeMediaOutputReferenceFromNode(PlanNode("N", "workflow.resource.attach", refs));
    ASSERT_FALSE(declared) << refs;
    EXPECT_EQ(declared.error().As<InputValidationError>(), nullptr) << refs;
  }
  // A node made without input refs behaves like one with empty text and reports the same end of
  // input.
  EXPECT_EQ(
      nativeMediaOutputReferenceFromNode(PlanNode("N", "workflow.resource.attach")).error().Text(),
      "unexpected end of JSON input");
}

// The read is granted only if the source node, the output key and the kind of write all fit the
// declaration. On success the numeric index 2 becomes the text "2" in the path.
TEST(NativeMediaOutputTest, ResourceRead) {
  const CompiledPlanNode target =
      PlanNode("N", "workflow.resource.attach",
               R"({"native_output":{"source_node_id":"P","output_index":2}})");
  const WorkflowStateWrite collection{"resource_collection", "image", JSONMap()};
  struct Case {
    std::string source;
    std::string outputKey;
    WorkflowStateWrite write;
    std::string want;  // the read as JSON, or empty for the binding failure
  };
  // Each failing row spoils one condition: a source other than P, a key other than "result", or a
  // single resource in place of a collection.
  const Case cases[] = {
      {"P", "result", collection,
       R"({"source_node_id":"P","output_key":"result","path":["resources","2","resource_id"]})"},
      {"Q", "result", collection, ""},
      {"P", "image", collection, ""},
      {"P", "result", WorkflowStateWrite{"resource", "image", JSONMap()}, ""},
  };
  for (const Case& c : cases) {
    auto read = nativeMediaOutputResourceRead(PlanNode(c.source, "media.generate.image"), target,
                                              c.outputKey, c.write);
    if (!c.want.empty()) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(json::Marshal(*read).value(), c.want);
      continue;
    }
    ASSERT_FALSE(read);
    const auto* failure = read.error().As<InputValidationError>();
    ASSERT_NE(failure, nullptr);
    // The three mismatches share this field and sentence, even where the source id is right and
    // the key or the kind is wrong.
    EXPECT_EQ(failure->Field, "input_refs.native_output.source_node_id");
    EXPECT_EQ(failure->Expected, "connect the declared producer's result to native_output");
    EXPECT_EQ(read.error().Text(),
              "native output node \"N\" must depend on its declared producer result collection");
  }
  // The target's own declaration errors pass unchanged.
  auto read = nativeMediaOutputResourceRead(PlanNode("P", "media.generate.image"),
                                            PlanNode("N", "workflow.resource.attach"), "result",
                                            collection);
  ASSERT_FALSE(read);
  // The target has no input refs, so its declaration cannot be read. The reader's own error comes
  // back in place of the binding failure, although source, key and write would fit.
  EXPECT_EQ(read.error().Text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace zelnor::workflow
