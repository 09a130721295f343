/*
 * Builds the catalogue of node contracts and the registry that finds them by interface name. Small
 * helpers assemble ports and schemas, registrySpec joins them into one contract, and
 * builtInNodeExecutorSpecs lists the built-in ones. NewNodeSpecRegistry moves such a list through
 * Register, which checks and stores each entry, and ends the process on the first refusal. Lookup
 * then hands out pointers into the registry's own map, so a registry must outlive what was looked
 * up in it. The two JsonRecord functions hold the JSON field tables of ports and contracts, each
 * built once on first use.
 */
#include "zelnor/workflow/node_registry.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "zelnor/workflow/node_registry_internal.h"
#include "zelnor/workflow/schemas.h"
#include "zelnor/workflow/schemas_internal.h"

namespace zelnor::workflow {
namespace {

// Ends the process for a catalogue that cannot be built: a fault in the code, not in any input.
[[noreturn]] void registryPanic(const Error& err) {
  // abort does not promise to flush stdio buffers, so pending output is written first; it then
  // also comes ahead of the panic text.
  std::fflush(stdout);
  std::fprintf(stderr, "panic: %s\n", err.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

// Leaves Schema null, so a port made here carries no schema and the field is left out of its JSON.
NodePortSpec registryPort(std::string_view id, std::string_view kind, std::string_view mediaType,
                          bool required, std::initializer_list<std::string_view> aliases = {}) {
  NodePortSpec port;
  port.ID = id;
  port.Kind = kind;
  port.MediaType = mediaType;
  port.Required = required;
  port.Aliases.reserve(aliases.size());
  for (std::string_view alias : aliases) port.Aliases.emplace_back(alias);
  return port;
}

// Takes the ports as a pack rather than an initializer_list, whose const elements could only be
// copied; here temporaries are moved in. The comma fold pushes them left to right, so the ports
// keep the order written at the call.
template <class... P>
std::vector<NodePortSpec> registryPorts(P&&... ports) {
  std::vector<NodePortSpec> out;
  out.reserve(sizeof...(P));
  (out.push_back(std::forward<P>(ports)), ...);
  return out;
}

// The single output port of the media nodes: "result", a resource collection of `mediaType`,
// known downstream also under `alias`.
std::vector<NodePortSpec> registryResultPort(std::string_view mediaType, std::string_view alias) {
  return registryPorts(registryPort("result", "resource_collection", mediaType, false, {alias}));
}

// "prompt", "model" and the reference resources of the generation interfaces.
std::vector<NodePortSpec> registryGenerationPorts(bool promptRequired, size_t capacity = 3) {
  // The capacity is only a reservation: callers that append more ports pass the final count, as
  // the video ports do with 5 (these three plus two), and avoid a reallocation.
  std::vector<NodePortSpec> ports;
  ports.reserve(capacity);
  ports.push_back(registryPort("prompt", "text", "", promptRequired));
  ports.push_back(registryPort("model", "model", "", true));
  // The six aliases let edges or input keys with any of these names reach the one "resources"
  // port; dropping one would cut off the graphs that use it.
  ports.push_back(registryPort("resources", "resource_collection", "any", false,
                               {"reference", "references", "reference_image", "reference_images",
                                "reference_asset", "reference_assets"}));
  return ports;
}

// The common ports with an optional prompt, so a video can be asked for from resources alone as
// far as the ports go; the model stays required.
std::vector<NodePortSpec> registryVideoGenerationPorts() {
  std::vector<NodePortSpec> ports = registryGenerationPorts(false, 5);
  ports.push_back(registryPort("tail_image", "resource", "image", false));
  ports.push_back(registryPort("kling_references", "resource_collection", "any", false));
  return ports;
}

// Builds the schema of a string limited to the given values: {"image"} gives
// {"type":"string","enum":["image"]}.
json::Value registryGenType(std::initializer_list<std::string_view> types) {
  std::vector<json::Value> values;
  values.reserve(types.size());
  for (std::string_view t : types) values.push_back(json::Value::String(std::string(t)));
  std::vector<json::Member> members;
  members.reserve(2);
  members.push_back({"type", json::Value::String("string")});
  members.push_back({"enum", json::Value::Array(std::move(values))});
  return json::Value::Object(std::move(members));
}

// One built-in contract; everything moves into place. A null schema is an absent one.
NodeExecutorSpec registrySpec(std::string_view nodeInterface, std::string_view name,
                              std::string_view description, int64_t version,
                              json::Value inputSchema, json::Value outputSchema,
                              std::vector<NodePortSpec> inputPorts,
                              std::vector<NodePortSpec> outputPorts) {
  NodeExecutorSpec spec;
  spec.NodeInterface = nodeInterface;
  spec.Name = name;
  spec.Description = description;
  // The json::Value converts implicitly to SchemaMap here. A null value stays null, which
  // SchemaMap::Empty reports as empty, so the JSON form has no such field.
  spec.InputSchema = std::move(inputSchema);
  spec.OutputSchema = std::move(outputSchema);
  spec.InputPorts = std::move(inputPorts);
  spec.OutputPorts = std::move(outputPorts);
  spec.Version = version;
  return spec;
}

// The generic interface lists gen_type too because its enum has nine values to choose from; the
// image and text interfaces use the shorter list, as their enum has a single value.
constexpr std::string_view kGenericRequired[] = {"gen_type", "prompt", "model"};
constexpr std::string_view kPromptModelRequired[] = {"prompt", "model"};

}  // namespace

// The record is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit; initialization of a function-local static is also thread-safe. Only "id" is
// written unconditionally: a port with Required false has no "required" member.
const json::Record<NodePortSpec>& NodePortSpec::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<NodePortSpec>("NodePortSpec")
                    .Field("id", &NodePortSpec::ID)
                    .Field("kind", &NodePortSpec::Kind, json::kOmitEmpty)
                    .Field("media_type", &NodePortSpec::MediaType, json::kOmitEmpty)
                    .Field("required", &NodePortSpec::Required, json::kOmitEmpty)
                    .Field("schema", &NodePortSpec::Schema, json::kOmitEmpty)
                    .Field("aliases", &NodePortSpec::Aliases, json::kOmitEmpty));
  return r;
}

// The schemas are SchemaMap fields, so their codec decides what is empty: both null and {} are
// left out. "node_interface", "name" and "version" have no omit flag and are written even when
// empty or zero.
const json::Record<NodeExecutorSpec>& NodeExecutorSpec::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<NodeExecutorSpec>("NodeExecutorSpec")
                    .Field("node_interface", &NodeExecutorSpec::NodeInterface)
                    .Field("name", &NodeExecutorSpec::Name)
                    .Field("description", &NodeExecutorSpec::Description, json::kOmitEmpty)
                    .Field("input_schema", &NodeExecutorSpec::InputSchema, json::kOmitEmpty)
                    .Field("output_schema", &NodeExecutorSpec::OutputSchema, json::kOmitEmpty)
                    .Field("input_ports", &NodeExecutorSpec::InputPorts, json::kOmitEmpty)
                    .Field("output_ports", &NodeExecutorSpec::OutputPorts, json::kOmitEmpty)
                    .Field("version", &NodeExecutorSpec::Version));
  return r;
}

// Both checks come before any change to the map, so a refused contract leaves the registry as it
// was. The contract is taken by value, so a caller that moved it in does not get it back on
// failure.
Status NodeSpecRegistry::Register(NodeExecutorSpec spec) {
  if (spec.NodeInterface.empty()) {
    return Error::New("workflow: register node executor spec with empty node_interface");
  }
  if (specs_.contains(spec.NodeInterface)) {
    return Errorf("workflow: register node_interface=%s already registered", spec.NodeInterface);
  }
  // A version of 0, the field's default, or a negative one is stored as 1; garment's 2 stays 2.
  if (spec.Version <= 0) spec.Version = 1;
  // The key is copied out before spec is moved, so it does not depend on the order in which the
  // map builds its key and value. The stored contract keeps its own NodeInterface as well.
  std::string key = spec.NodeInterface;
  specs_.emplace(std::move(key), std::move(spec));
  return Ok();
}

// The transparent hash and equality let the string_view be searched without building a
// std::string. The pointer survives later registrations, since a rehash of an unordered_map does
// not move its elements, but not the registry's destruction.
const NodeExecutorSpec* NodeSpecRegistry::Lookup(std::string_view nodeInterface) const {
  auto it = specs_.find(nodeInterface);
  return it == specs_.end() ? nullptr : &it->second;
}

// Reads specs_ directly as a friend to reserve room for all contracts, which avoids rehashing
// while they are registered. With two contracts of one interface the first is stored and the
// second ends the process.
NodeSpecRegistry NewNodeSpecRegistry(std::vector<NodeExecutorSpec> specs) {
  NodeSpecRegistry registry;
  registry.specs_.reserve(specs.size());
  for (NodeExecutorSpec& spec : specs) {
    if (Status st = registry.Register(std::move(spec)); !st) registryPanic(st.error());
  }
  return registry;
}

NodeSpecRegistry NewDefaultNodeSpecRegistry() {
  // The same as registering each built-in contract into an empty registry.
  return NewNodeSpecRegistry(builtInNodeExecutorSpecs());
}

// Each call builds new contracts and schema values. A new entry needs an interface name not used
// by another, or NewDefaultNodeSpecRegistry aborts.
std::vector<NodeExecutorSpec> builtInNodeExecutorSpecs() {
  using json::Value;
  std::vector<NodeExecutorSpec> specs;
  // Matches the number of entries below; a stale number would cost a reallocation, not
  // correctness.
  specs.reserve(15);
  // The output port list is empty here, while the entries for a single kind of media each declare
  // a "result" port with its media type.
  specs.push_back(registrySpec(
      "media.generate", "Generate Media",
      "Generate media with the user-selected model via the Zelnor generation pipeline.", 1,
      mediaGenerateInputSchema(
          kGenericRequired,
          registryGenType({"image", "video", "music", "speech_audio", "text", "split_image",
                           "inpaint", "remove_background", "edit_text_apply"})),
      mediaGenerateOutputSchema(), registryGenerationPorts(true), {}));
  specs.push_back(
      registrySpec("media.generate.image", "Generate Image",
                   "Generate an image with an Internal Gateway-backed image model.", 1,
                   mediaGenerateInputSchema(kPromptModelRequired, registryGenType({"image"})),
                   mediaGenerateOutputSchema(), registryGenerationPorts(true),
                   registryResultPort("image", "generated_media")));
  // Uses its own input schema and port list: the prompt is optional here, and "tail_image" and
  // "kling_references" are added.
  specs.push_back(registrySpec("media.generate.video", "Generate Video",
                               "Generate a video with an Internal Gateway-backed video model.", 1,
                               mediaGenerateVideoInputSchema(), mediaGenerateOutputSchema(),
                               registryVideoGenerationPorts(),
                               registryResultPort("video", "generated_media")));
  specs.push_back(
      registrySpec("media.generate.audio", "Generate Audio",
                   "Generate music or speech audio with an Internal Gateway-backed audio model.", 1,
                   mediaGenerateAudioInputSchema(), mediaGenerateOutputSchema(),
                   registryGenerationPorts(true), registryResultPort("audio", "generated_media")));
  // The result port is built by hand because registryResultPort makes a resource collection,
  // whereas this output is of kind "text" and has no alias. The output schema is its own too.
  specs.push_back(registrySpec(
      "media.generate.text", "Generate Text",
      "Generate text or structured JSON from text, image, and video inputs with an Internal "
      "Gateway-backed Gemini model.",
      1, mediaGenerateInputSchema(kPromptModelRequired, registryGenType({"text"})),
      textGenerateOutputSchema(), registryGenerationPorts(true),
      registryPorts(registryPort("result", "text", "", false))));
  specs.push_back(registrySpec("media.generate.avatar", "Select Avatar Appearance",
                               "Select a system avatar pose or an uploaded character image and "
                               "expose it as an image resource "
                               "for downstream generation.",
                               1, avatarAppearanceInputSchema(), mediaGenerateOutputSchema(), {},
                               registryResultPort("image", "avatar_image")));
  // The only built-in contract at version 2. Like the avatar entry it has no input ports, so its
  // selection is described by the input schema alone.
  specs.push_back(registrySpec(
      "media.generate.garment", "Select Garment Resources",
      "Select uploaded or preset garment images and expose only the current garment selection for "
      "downstream virtual try-on generation.",
      2, garmentSelectionInputSchema(), mediaGenerateOutputSchema(), {},
      registryResultPort("image", "garment_images")));
  specs.push_back(registrySpec(
      "media.resource.preview", "Preview Image Resource",
      "Pass an upstream image resource through a first-class preview node without generation or "
      "mutation.",
      1, imagePreviewInputSchema(), mediaGenerateOutputSchema(),
      registryPorts(registryPort("resources", "resource_collection", "image", true)),
      registryResultPort("image", "previewed_media")));
  // The empty media type on the input means no restriction, and the output is "any", since the
  // kind of the result is not fixed by the contract.
  specs.push_back(registrySpec(
      "media.resource.transform", "Transform Media Resource",
      "Run a toolbar-style operation against an existing media resource and return the transformed "
      "resource.",
      1, mediaResourceTransformInputSchema(), mediaGenerateOutputSchema(),
      registryPorts(registryPort("resources", "resource_collection", "", true),
                    registryPort("operation", "text", "", true),
                    registryPort("params", "json", "", false)),
      registryResultPort("any", "transformed_media")));
  // Both input ports are optional, so the ports alone do not demand a source. The output schema is
  // null and therefore absent from the JSON.
  specs.push_back(registrySpec(
      "workflow.resource.attach", "Attach Workflow Resource",
      "Return an existing user-attached Zelnor resource for a workflow file node without writing "
      "legacy canvas elements. Agent-produced file outputs are owned by the agent node and are not "
      "attached here.",
      1, canvasResourceAttachInputSchema(), Value(),
      registryPorts(registryPort("resource_id", "resource", "", false),
                    registryPort("native_output", "resource_collection", "", false)),
      registryResultPort("any", "attached_resource")));
  // The output schema {"type":"object"} asks only for an object and, having a member, is written
  // to JSON, unlike the null schema of the entry above.
  specs.push_back(registrySpec(
      "workflow.agent.run", "Run Workflow Agent",
      "Run an AgentPlatform-backed agent node and return structured JSON outputs for downstream "
      "workflow nodes.",
      1, workflowAgentRunInputSchema(), Value::Object({{"type", Value::String("object")}}),
      registryPorts(registryPort("context", "any_map", "", false)), {}));
  // Three ports share the id "resources" and differ only in media type, so the id alone does not
  // tell them apart; code that indexes ports by id would keep just one.
  specs.push_back(registrySpec(
      "workflow.video_editor", "Video Editor", "", 1, workflowVideoEditorInputSchema(), Value(),
      registryPorts(registryPort("resources", "resource_collection", "image", false),
                    registryPort("resources", "resource_collection", "video", false),
                    registryPort("resources", "resource_collection", "audio", false)),
      registryPorts(registryPort("result", "resource_collection", "video", false))));
  // This and the next two contracts carry only an interface, a name and a version: null schemas,
  // no ports and an empty description. They still have to be listed, or Lookup returns nullptr for
  // them.
  specs.push_back(registrySpec("workflow.solution.start", "Start Solution Workflow", "", 1, Value(),
                               Value(), {}, {}));
  specs.push_back(registrySpec("workflow.commands.decision.submit", "Submit Decision", "", 1,
                               Value(), Value(), {}, {}));
  specs.push_back(registrySpec("workflow.commands.approval.confirm", "Confirm Approval", "", 1,
                               Value(), Value(), {}, {}));
  return specs;
}

}  // namespace zelnor::workflow
