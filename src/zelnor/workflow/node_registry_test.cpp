// The built-in node catalogue, registration and lookup, and the catalogue's JSON form.
#include "zelnor/workflow/node_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/workflow/node_registry_internal.h"

namespace zelnor::workflow {
namespace {

// The input ports shared by the five generation rows. The flag reaches the prompt alone; the model
// is required either way, and the resources port leaves Required at its default. Its aliases are
// compared in order with the rest of the port.
std::vector<NodePortSpec> catalogueGenerationPorts(bool promptRequired) {
  return {
      {.ID = "prompt", .Kind = "text", .Required = promptRequired},
      {.ID = "model", .Kind = "model", .Required = true},
      {.ID = "resources",
       .Kind = "resource_collection",
       .MediaType = "any",
       .Aliases = {"reference", "references", "reference_image", "reference_images",
                   "reference_asset", "reference_assets"}},
  };
}

// The single output port of a node that yields resources. The callers differ in media type and in
// one alias, such as "avatar_image" for the avatar node.
std::vector<NodePortSpec> catalogueResultPort(std::string mediaType, std::string alias) {
  return {
      {.ID = "result", .Kind = "resource_collection", .MediaType = mediaType, .Aliases = {alias}}};
}

// What one built-in contract is expected to hold. The two schema flags record just whether a
// schema is present, so a changed schema body passes the row comparison.
struct CatalogueRow {
  std::string nodeInterface;
  std::string name;
  std::string description;
  int64_t version;
  bool inputSchema;
  bool outputSchema;
  std::vector<NodePortSpec> inputs;
  std::vector<NodePortSpec> outputs;
};

// The expected catalogue, written out by hand instead of derived from the code under test. Rows
// are matched to specs by index, so a new built-in needs its row at the same place in the order.
std::vector<CatalogueRow> catalogueRows() {
  // Video is the one generation row whose prompt is optional. Its two extra ports follow the
  // common three, because port lists are compared element by element.
  std::vector<NodePortSpec> videoPorts = catalogueGenerationPorts(false);
  videoPorts.push_back({.ID = "tail_image", .Kind = "resource", .MediaType = "image"});
  videoPorts.push_back(
      {.ID = "kling_references", .Kind = "resource_collection", .MediaType = "any"});
  return {
      {"media.generate",
       "Generate Media",
       "Generate media with the user-selected model via the Zelnor generation pipeline.",
       1,
       true,
       true,
       catalogueGenerationPorts(true),
       {}},
      {"media.generate.image", "Generate Image",
       "Generate an image with an Internal Gateway-backed image model.", 1, true, true,
       catalogueGenerationPorts(true), catalogueResultPort("image", "generated_media")},
      {"media.generate.video", "Generate Video",
       "Generate a video with an Internal Gateway-backed video model.", 1, true, true, videoPorts,
       catalogueResultPort("video", "generated_media")},
      {"media.generate.audio", "Generate Audio",
       "Generate music or speech audio with an Internal Gateway-backed audio model.", 1, true, true,
       catalogueGenerationPorts(true), catalogueResultPort("audio", "generated_media")},
      {"media.generate.text",
       "Generate Text",
       "Generate text or structured JSON from text, image, and video inputs with an Internal "
       "Gateway-backed Gemini "
       "model.",
       1,
       true,
       true,
       catalogueGenerationPorts(true),
       {{.ID = "result", .Kind = "text"}}},
      {"media.generate.avatar",
       "Select Avatar Appearance",
       "Select a system avatar pose or an uploaded character image and expose it as an image "
       "resource for "
       "downstream generation.",
       1,
       true,
       true,
       {},
       catalogueResultPort("image", "avatar_image")},
      {"media.generate.garment",
       "Select Garment Resources",
       "Select uploaded or preset garment images and expose only the current garment selection for "
       "downstream "
       "virtual try-on generation.",
       2,
       true,
       true,
       {},
       catalogueResultPort("image", "garment_images")},
      {"media.resource.preview",
       "Preview Image Resource",
       "Pass an upstream image resource through a first-class preview node without generation or "
       "mutation.",
       1,
       true,
       true,
       {{.ID = "resources", .Kind = "resource_collection", .MediaType = "image", .Required = true}},
       catalogueResultPort("image", "previewed_media")},
      {"media.resource.transform",
       "Transform Media Resource",
       "Run a toolbar-style operation against an existing media resource and return the "
       "transformed resource.",
       1,
       true,
       true,
       {{.ID = "resources", .Kind = "resource_collection", .Required = true},
        {.ID = "operation", .Kind = "text", .Required = true},
        {.ID = "params", .Kind = "json"}},
       catalogueResultPort("any", "transformed_media")},
      {"workflow.resource.attach",
       "Attach Workflow Resource",
       "Return an existing user-attached Zelnor resource for a workflow file node without writing "
       "legacy canvas "
       "elements. Agent-produced file outputs are owned by the agent node and are not attached "
       "here.",
       1,
       true,
       false,
       {{.ID = "resource_id", .Kind = "resource"},
        {.ID = "native_output", .Kind = "resource_collection"}},
       catalogueResultPort("any", "attached_resource")},
      {"workflow.agent.run",
       "Run Workflow Agent",
       "Run an AgentPlatform-backed agent node and return structured JSON outputs for downstream "
       "workflow nodes.",
       1,
       true,
       true,
       {{.ID = "context", .Kind = "any_map"}},
       {}},
      {"workflow.video_editor",
       "Video Editor",
       "",
       1,
       true,
       false,
       {{.ID = "resources", .Kind = "resource_collection", .MediaType = "image"},
        {.ID = "resources", .Kind = "resource_collection", .MediaType = "video"},
        {.ID = "resources", .Kind = "resource_collection", .MediaType = "audio"}},
       {{.ID = "result", .Kind = "resource_collection", .MediaType = "video"}}},
      {"workflow.solution.start", "Start Solution Workflow", "", 1, false, false, {}, {}},
      {"workflow.commands.decision.submit", "Submit Decision", "", 1, false, false, {}, {}},
      {"workflow.commands.approval.confirm", "Confirm Approval", "", 1, false, false, {}, {}},
  };
}

// Compares the two lists field by field. The size check is an ASSERT because the loop indexes
// specs by row number and would read past the end of a shorter list. Index 10, used after the
// loop, is workflow.agent.run, so inserting a row before it means changing that index as well.
TEST(NodeCatalogueTest, BuiltInSpecsInRegistrationOrder) {
  const std::vector<CatalogueRow> rows = catalogueRows();
  const std::vector<NodeExecutorSpec> specs = builtInNodeExecutorSpecs();
  ASSERT_EQ(specs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const CatalogueRow& want = rows[i];
    const NodeExecutorSpec& got = specs[i];
    // Names the row in a failure message; the checks below sit on the same lines for all rows.
    SCOPED_TRACE(want.nodeInterface);
    EXPECT_EQ(got.NodeInterface, want.nodeInterface);
    EXPECT_EQ(got.Name, want.name);
    EXPECT_EQ(got.Description, want.description);
    EXPECT_EQ(got.Version, want.version);
    EXPECT_EQ(!got.InputSchema.Empty(), want.inputSchema);
    EXPECT_EQ(!got.OutputSchema.Empty(), want.outputSchema);
    EXPECT_EQ(got.InputPorts, want.inputs);
    EXPECT_EQ(got.OutputPorts, want.outputs);
  }
  // The agent's output schema is a bare object schema.
  EXPECT_EQ(json::Write(specs[10].OutputSchema), R"({"type":"object"})");
}

// Finding each spec by its own interface, together with the count of 15, shows that the default
// registry has neither lost an entry nor gained one. Each stored spec must also equal a freshly
// built one.
TEST(NodeCatalogueTest, DefaultRegistryHoldsEveryBuiltInSpec) {
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  const std::vector<NodeExecutorSpec> specs = builtInNodeExecutorSpecs();
  EXPECT_EQ(registry.size(), 15u);
  for (const NodeExecutorSpec& spec : specs) {
    const NodeExecutorSpec* got = registry.Lookup(spec.NodeInterface);
    ASSERT_NE(got, nullptr) << spec.NodeInterface;
    EXPECT_EQ(*got, spec);
  }
}

// The failing names differ from a registered one by case or by a space at either end, or are empty
// or unknown, so a lookup that trims or folds case is caught.
TEST(NodeCatalogueTest, LookupIsExact) {
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  EXPECT_NE(registry.Lookup("media.generate"), nullptr);
  for (std::string_view name :
       {"Media.generate", " media.generate", "media.generate ", "MEDIA.GENERATE", "", "x"}) {
    EXPECT_EQ(registry.Lookup(name), nullptr) << '"' << name << '"';
  }
}

// Looks at independence from two sides: different addresses with equal contents for two
// registries, then an edit to one spec list that must not show in another.
TEST(NodeCatalogueTest, RegistriesAndSpecListsShareNoSchema) {
  const NodeSpecRegistry a = NewDefaultNodeSpecRegistry();
  const NodeSpecRegistry b = NewDefaultNodeSpecRegistry();
  const NodeExecutorSpec* specA = a.Lookup("media.generate.video");
  const NodeExecutorSpec* specB = b.Lookup("media.generate.video");
  ASSERT_NE(specA, nullptr);
  ASSERT_NE(specB, nullptr);
  EXPECT_NE(&specA->InputSchema, &specB->InputSchema);
  EXPECT_EQ(*specA, *specB);

  std::vector<NodeExecutorSpec> first = builtInNodeExecutorSpecs();
  const std::vector<NodeExecutorSpec> second = builtInNodeExecutorSpecs();
  // Relies on spec 0 being media.generate with a "properties" member in its input schema, since
  // the result of Find is dereferenced at once.
  first[0].InputSchema.Find("properties")->Set("added", json::Value::Bool(true));
  // Port 0 is the prompt, which has no aliases in the catalogue, so the second list must still
  // show none.
  first[0].InputPorts[0].Aliases.push_back("changed");
  EXPECT_EQ(second[0].InputSchema.Find("properties")->Find("added"), nullptr);
  EXPECT_TRUE(second[0].InputPorts[0].Aliases.empty());
  // Compares with a third list built after the edit, which would reveal a change that had reached
  // data shared by later calls.
  EXPECT_EQ(second, builtInNodeExecutorSpecs());
}

// Versions below one are raised to one when stored: 0 and -3 both become 1, while 1 and 7 stay as
// given.
TEST(NodeCatalogueTest, RegisterStoresVersionAtLeastOne) {
  struct Case {
    int64_t given, stored;
  };
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{7, 7}, Case{1, 1}}) {
    // A new registry for each case, because the cases reuse one interface and a second
    // registration of it would be refused.
    NodeSpecRegistry registry;
    NodeExecutorSpec spec;
    spec.NodeInterface = "custom.node";
    spec.Version = c.given;
    ASSERT_TRUE(registry.Register(spec));
    ASSERT_NE(registry.Lookup("custom.node"), nullptr);
    EXPECT_EQ(registry.Lookup("custom.node")->Version, c.stored) << c.given;
  }
}

// Refusals come back as an error status with a fixed text and leave the registry usable: the same
// object still accepts another spec at the end.
TEST(NodeCatalogueTest, RegisterRefusals) {
  NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();

  NodeExecutorSpec empty;
  // With a name set, the empty interface is what the refusal must be about.
  empty.Name = "nameless";
  Status st = registry.Register(empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "workflow: register node executor spec with empty node_interface");

  NodeExecutorSpec duplicate;
  duplicate.NodeInterface = "media.generate";
  duplicate.Name = "Other";
  st = registry.Register(duplicate);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "workflow: register node_interface=media.generate already registered");
  // The first registration wins: the stored name is still "Generate Media", not "Other", and two
  // refusals have left the count at 15.
  EXPECT_EQ(registry.Lookup("media.generate")->Name, "Generate Media");
  EXPECT_EQ(registry.size(), 15u);

  // White space is not trimmed: an interface of blanks is an interface.
  NodeExecutorSpec blanks;
  blanks.NodeInterface = "  ";
  EXPECT_TRUE(registry.Register(blanks));
  EXPECT_NE(registry.Lookup("  "), nullptr);
}

// The first spec keeps its default version and is stored with 1; the second shows that a given
// version of 4 survives the bulk path too.
TEST(NodeCatalogueTest, NewRegistryRegistersInOrder) {
  std::vector<NodeExecutorSpec> specs(2);
  specs[0].NodeInterface = "a";
  specs[1].NodeInterface = "b";
  specs[1].Version = 4;
  const NodeSpecRegistry registry = NewNodeSpecRegistry(specs);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.Lookup("a")->Version, 1);
  EXPECT_EQ(registry.Lookup("b")->Version, 4);
}

// Building a registry from a list returns no status, so the errors that Register would report end
// the process instead, with "panic: " before the same text.
TEST(NodeCatalogueDeathTest, RegistrationFaultEndsTheProcess) {
  // The threadsafe style runs the binary again for each death check, so the set-up above the check
  // is executed in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<NodeExecutorSpec> specs(2);
  specs[0].NodeInterface = "twice";
  specs[1].NodeInterface = "twice";
  EXPECT_DEATH(NewNodeSpecRegistry(specs),
               "panic: workflow: register node_interface=twice already registered");
  // A list of one default spec, whose interface is empty.
  EXPECT_DEATH(NewNodeSpecRegistry(std::vector<NodeExecutorSpec>(1)),
               "panic: workflow: register node executor spec with empty node_interface");
}

// Checks the exact text, including the order of the fields, and then that reading the text and
// writing it again gives the same text.
TEST(NodeCatalogueTest, JsonFormLeavesOutEmptyFields) {
  struct Case {
    std::string name;
    NodeExecutorSpec spec;
    std::string want;
  };
  NodeExecutorSpec bare;
  bare.NodeInterface = "workflow.solution.start";
  bare.Name = "Start Solution Workflow";
  bare.Version = 1;
  // Schemas that are objects without members are left out just like absent ones, so this case
  // expects the same text as the bare spec.
  NodeExecutorSpec emptySchemas = bare;
  emptySchemas.InputSchema = json::Value::Object();
  emptySchemas.OutputSchema = json::Value::Object();
  NodeExecutorSpec full = bare;
  full.Description = "d";
  full.InputSchema = json::Value::Object({{"type", json::Value::String("object")}});
  full.OutputSchema = json::Value::Object({{"type", json::Value::String("object")}});
  // Port "p" has an id alone and is written as {"id":"p"}. Port "q" sets all its fields, and its
  // empty object schema is written as "schema":{}, unlike an empty schema of the spec itself.
  full.InputPorts = {{.ID = "p"},
                     {.ID = "q",
                      .Kind = "resource",
                      .MediaType = "image",
                      .Required = true,
                      .Schema = json::Value::Object(),
                      .Aliases = {"r"}}};
  full.OutputPorts = {{.ID = "result", .Kind = "text"}};
  const Case cases[] = {
      {"bare", bare,
       R"({"node_interface":"workflow.solution.start","name":"Start Solution Workflow","version":1})"},
      {"empty schemas", emptySchemas,
       R"({"node_interface":"workflow.solution.start","name":"Start Solution Workflow","version":1})"},
      {"full", full,
       R"({"node_interface":"workflow.solution.start","name":"Start Solution Workflow","description":"d",)"
       R"("input_schema":{"type":"object"},"output_schema":{"type":"object"},"input_ports":[{"id":"p"},)"
       R"({"id":"q","kind":"resource","media_type":"image","required":true,"schema":{},"aliases":["r"]}],)"
       R"("output_ports":[{"id":"result","kind":"text"}],"version":1})"},
  };
  // The second comparison is between texts, not specs: the empty schemas are missing from the
  // text, so they cannot be restored by reading it.
  for (const Case& c : cases) {
    Result<std::string> text = json::Marshal(c.spec);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    NodeExecutorSpec back;
    ASSERT_TRUE(json::Unmarshal(*text, &back, json::kStrictExact)) << c.name;
    EXPECT_EQ(json::Marshal(back).value(), c.want) << c.name;
  }
}

// Needs no expected text, so new built-ins are covered without an edit here. A field that is
// written but lost or altered on reading shows up as a difference between the two texts.
TEST(NodeCatalogueTest, BuiltInSpecsRoundTripThroughJson) {
  for (const NodeExecutorSpec& spec : builtInNodeExecutorSpecs()) {
    Result<std::string> text = json::Marshal(spec);
    ASSERT_TRUE(text) << spec.NodeInterface;
    NodeExecutorSpec back;
    ASSERT_TRUE(json::Unmarshal(*text, &back, json::kStrictExact)) << spec.NodeInterface;
    EXPECT_EQ(json::Marshal(back).value(), *text);
  }
}

}  // namespace
}  // namespace zelnor::workflow
