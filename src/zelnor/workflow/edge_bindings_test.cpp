/*
 * Runs edge derivation, read validation and the ancestor index against tables of small plans,
 * randomly built graphs and one long chain. The table tests build nodes, fill in their writes from
 * the contracts, put in place any authored reads, call the function under test and compare either
 * the resulting JSON text or the members of the validation error. Writes have to come before
 * derivation or validation, because both judge an edge or read by what its source node writes.
 * Other tests call the internal helpers directly with hand-made outputs or input refs. The
 * ancestor index is judged against a plain set-building walk kept here as a reference.
 */
#include "zelnor/workflow/edge_bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/workflow/data_bindings.h"
#include "zelnor/workflow/edge_bindings_internal.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/plan_testing.h"

namespace zelnor::workflow {
namespace {

using testsupport::PlanEdge;
using testsupport::PlanNode;

// Built positionally in the tables, so trailing handles may be left out: {"U", "T"} is an edge
// with both handles empty, which asks for the default output and the default input. A target
// handle alone needs an empty string in third place, as in {"I1", "T", "", "resources"}.
struct edgeTestEdge {
  std::string from, to, sourceHandle, targetHandle;
};

// Keeps the order of the list, which matters to the results: collected resource sources come out
// in edge order, and an earlier edge can claim a singular input before a later one reaches it.
std::vector<CompiledPlanEdge> edgeTestEdges(const std::vector<edgeTestEdge>& edges) {
  std::vector<CompiledPlanEdge> out;
  for (const edgeTestEdge& e : edges) {
    out.push_back(PlanEdge(e.from, e.to, e.sourceHandle, e.targetHandle));
  }
  return out;
}

// The expected failure of a case: an InputValidationError with these members and text.
struct edgeTestFailure {
  // The node the error blames, which is not always the target: an unknown output handle is
  // reported on the source I1, an unknown target handle on T.
  std::string nodeID;
  std::string field;
  std::string text;
  // Compared even when left empty, so a row that omits it also demands that the error names no
  // source node.
  std::string sourceNodeID;
  std::string expected;  // checked when not empty
};

// The ASSERT macros return only from this helper, not from the calling test, so a mismatch in one
// row still lets the caller's loop go on to the next. Callers must not rely on the status having
// been a failure after this returns.
void edgeExpectFailure(const Status& st, const edgeTestFailure& want) {
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), want.text);
  // The null check has to stop the helper here, since an error of another type gives no members to
  // compare. The text is compared before it, so such an error still shows its message.
  const auto* invalid = st.error().As<InputValidationError>();
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->NodeID, want.nodeID);
  EXPECT_EQ(invalid->Field, want.field);
  EXPECT_EQ(invalid->SourceNodeID, want.sourceNodeID);
  if (!want.expected.empty()) {
    EXPECT_EQ(invalid->Expected, want.expected);
  }
}

// The producers every case may connect: S1 and S2 write text (media.generate, gen_type text), X is
// a text generation node, I1 and I2 write images, V1 videos, P is an image producer for native
// output, U has an interface outside the catalogue (no writes). The case's target T comes last.
std::vector<CompiledPlanNode> edgeTestProducers() {
  // Returns a new list on each call because derivation changes nodes in place. The writes are not
  // set here; the caller derives them from the contracts once the target has been appended.
  return {PlanNode("S1", "media.generate", R"j({"gen_type":"text","prompt":"s"})j"),
          PlanNode("S2", "media.generate", R"j({"gen_type":"text","prompt":"s"})j"),
          PlanNode("X", "media.generate.text", R"j({"prompt":"x"})j"),
          PlanNode("I1", "media.generate.image", R"j({"prompt":"i"})j"),
          PlanNode("I2", "media.generate.image", R"j({"prompt":"i"})j"),
          PlanNode("V1", "media.generate.video", R"j({"prompt":"v"})j"),
          PlanNode("P", "media.generate", R"j({"prompt":"p"})j"),
          PlanNode("U", "x.unknown", R"j({})j")};
}

TEST(EdgeReadsTest, Table) {
  // Rows are filled positionally and may stop early: no failure means success is expected, and
  // empty authored reads mean that T starts without any.
  struct Case {
    std::string name;
    std::string iface;
    std::string refs;
    std::vector<edgeTestEdge> edges;
    // Compared as text, so it must match the encoder's output exactly, without spaces. "{}" says
    // that no read was added; rows that expect a failure leave it empty because it is never
    // compared there.
    std::string wantReads;  // T's reads as JSON
    std::optional<edgeTestFailure> failure;
    std::string wantRefs;       // T's input refs afterwards; empty: unchanged
    std::string authoredReads;  // T's reads before, as JSON
  };
  const std::string image = "media.generate.image";
  const std::string attach = "workflow.resource.attach";
  // Declares output 0 of P as the one to publish. The row that connects P properly turns this into
  // a read of P's "result" with the path resources, 0, resource_id; the other native rows keep
  // these refs and vary only the edges.
  const std::string nativeRefs = R"j({"native_output":{"source_node_id":"P","output_index":0}})j";
  // The text rows show how one kind of edge ends differently depending on T's refs. S1 into an
  // image node without prompt gives a "prompt" read. X into a node with the prompt "hello" gives
  // no read but a prompt input holding a selector, and a second edge from X adds nothing more.
  // With the prompt " " the same edge gives a read again, since blank text counts as none. A text
  // source that is already mentioned binds nothing.
  const std::vector<Case> cases = {
      {"a source without writes binds nothing", image, R"j({"model":"m"})j", {{"U", "T"}}, "{}"},
      {"text into a prompt",
       image,
       R"j({"model":"m"})j",
       {{"S1", "T"}},
       R"j({"prompt":{"source_node_id":"S1","output_key":"result"}})j"},
      {"a second text into the prompt",
       image,
       R"j({"model":"m"})j",
       {{"S1", "T"}, {"S2", "T"}},
       "",
       edgeTestFailure{"T", "input_refs.prompt",
                       "compile graph draft: node \"T\" receives multiple upstream values for "
                       "singular input \"prompt\"",
                       "",
                       "singular input receives multiple upstream values; keep exactly one "
                       "source"}},
      {"identical edges into a singular input",
       image,
       R"j({})j",
       {{"S1", "T"}, {"S1", "T"}},
       "",
       edgeTestFailure{"T", "input_refs.prompt",
                       "compile graph draft: node \"T\" receives multiple upstream values for "
                       "singular input \"prompt\""}},
      {"identical edges into resources",
       image,
       R"j({})j",
       {{"I1", "T", "", "resources"}, {"I1", "T", "", "resources"}},
       R"j({"resources":{"sources":[{"source_node_id":"I1","output_key":"result"},{"source_node_id":"I1","output_key":"result"}]}})j"},
      {"a target outside the catalogue takes the trimmed handle",
       "x.unknown",
       "",
       {{"I1", "T", "", " custom "}},
       R"j({"custom":{"source_node_id":"I1","output_key":"result"}})j"},
      {"a target without input ports takes the handle",
       "workflow.solution.start",
       "",
       {{"I1", "T", "", "anything"}},
       R"j({"anything":{"source_node_id":"I1","output_key":"result"}})j"},
      {"a target without ports and no handle binds nothing",
       "workflow.solution.start",
       "",
       {{"I1", "T"}},
       "{}"},
      {"generated_media and a blank handle select result",
       image,
       R"j({})j",
       {{"P", "T", "generated_media"}, {"I1", "T", "  "}},
       R"j({"resources":{"sources":[{"source_node_id":"P","output_key":"result"},{"source_node_id":"I1","output_key":"result"}]}})j"},
      {"two image producers after an authored run-input read",
       image,
       R"j({})j",
       {{"I1", "T"}, {"I2", "T"}},
       R"j({"resources":{"sources":[{"source":"run_input","key":"refs","path":["a"]},{"source_node_id":"I1","output_key":"result"},{"source_node_id":"I2","output_key":"result"}]}})j",
       std::nullopt,
       "",
       R"j({"resources":{"source":"run_input","key":"refs","path":["a"]}})j"},
      {"resource_id is routed to resources",
       image,
       R"j({})j",
       {{"I1", "T", "", " resource_id "}},
       R"j({"resources":{"sources":[{"source_node_id":"I1","output_key":"result"}]}})j"},
      {"a routed resource keeps its media check",
       image,
       R"j({})j",
       {{"V1", "T", "", "resource_id"}},
       "",
       edgeTestFailure{"T", "resources.media_type",
                       "compile graph draft: edge V1 -> T routes video resources into "
                       "media.generate.image, which does not accept that media type",
                       "V1",
                       "accepted media_type: image; replace the resource or connect it to a "
                       "compatible input"}},
      {"the media check reads gen_type",
       "media.generate",
       R"j({"gen_type":"video"})j",
       {{"V1", "T", "", "resources"}},
       R"j({"resources":{"sources":[{"source_node_id":"V1","output_key":"result"}]}})j"},
      {"kling_references from a resource output",
       "media.generate.video",
       R"j({})j",
       {{"I1", "T", "", "kling_references"}},
       "{}"},
      {"kling_references from a text output",
       "media.generate.video",
       R"j({})j",
       {{"S1", "T", "", "kling_references"}},
       "",
       edgeTestFailure{"T", "edges.targetHandle",
                       "compile graph draft: edge S1 -> T routes text output into "
                       "kling_references",
                       "", "kling_references accepts resource outputs only"}},
      {"an unknown target handle",
       image,
       R"j({})j",
       {{"I1", "T", "", "bogus"}},
       "",
       edgeTestFailure{"T", "edges.targetHandle",
                       "compile graph draft: edge I1 -> T references unknown target handle "
                       "\"bogus\"",
                       "", "unknown target handle; choose an input declared by this target node"}},
      {"an unknown output handle",
       image,
       R"j({})j",
       {{"I1", "T", "nope"}},
       "",
       edgeTestFailure{"I1", "edges.sourceHandle",
                       "compile graph draft: edge from node \"I1\" references unknown output "
                       "handle \"nope\""}},
      {"a mentioned resource source joins resources",
       image,
       R"j({"prompt":"@[x](I1)","prompt_inputs":[{"node_id":" I1 "}]})j",
       {{"I1", "T", "", "prompt"}},
       R"j({"resources":{"sources":[{"source_node_id":"I1","output_key":"result"}]}})j"},
      {"a mentioned resource source keeps its media check",
       image,
       R"j({"prompt":"@[x](V1)","prompt_inputs":[{"node_id":"V1"}]})j",
       {{"V1", "T", "", "prompt"}},
       "",
       edgeTestFailure{"T", "resources.media_type",
                       "compile graph draft: edge V1 -> T routes video resources into "
                       "media.generate.image, which does not accept that media type",
                       "V1",
                       "accepted media_type: image; replace the resource or connect it to a "
                       "compatible input"}},
      {"a mentioned source of an accepted media type joins resources",
       "media.generate.video",
       R"j({"prompt":"@[x](V1)","prompt_inputs":[{"node_id":"V1"}]})j",
       {{"I1", "T", "", "resources"}, {"V1", "T", "", "prompt"}},
       R"j({"resources":{"sources":[{"source_node_id":"I1","output_key":"result"},{"source_node_id":"V1","output_key":"result"}]}})j"},
      {"a mentioned text source binds nothing",
       image,
       R"j({"prompt":"@[x](S1)","prompt_inputs":[{"node_id":"S1"}]})j",
       {{"S1", "T"}},
       "{}"},
      {"a text generation node becomes a prompt input once",
       image,
       R"j({"prompt":"hello","z":1.50})j",
       {{"X", "T"}, {"X", "T", "", "prompt"}},
       "{}",
       std::nullopt,
       R"j({"prompt":"hello","prompt_inputs":[{"content":{"$ref":["nodes","X","output","result"]},"label":"X","node_id":"X"}],"z":1.5})j"},
      {"a text generation node without prompt text reads the prompt",
       image,
       R"j({"prompt":" "})j",
       {{"X", "T"}},
       R"j({"prompt":{"source_node_id":"X","output_key":"result"}})j"},
      {"unreadable prompt inputs fail when one is added",
       image,
       R"j({"prompt":"hello","prompt_inputs":{"a":1}})j",
       {{"X", "T"}},
       "",
       edgeTestFailure{"T", "input_refs.prompt_inputs",
                       "compile graph draft: node \"T\" prompt_inputs decode failed: json: cannot "
                       "unmarshal object into Go value of type []map[string]interface {}",
                       "", "must be an array of prompt input objects"}},
      {"an authored resource id wins", attach, R"j({"resource_id":"r1"})j", {{"I1", "T"}}, "{}"},
      {"an attach node without id reads the producer",
       attach,
       R"j({"resource_id":" "})j",
       {{"I1", "T"}},
       R"j({"resource_id":{"source_node_id":"I1","output_key":"result"}})j"},
      {"native output with its producer",
       attach,
       nativeRefs,
       {{"P", "T", "", "native_output"}},
       R"j({"resource_id":{"source_node_id":"P","output_key":"result","path":["resources","0","resource_id"]}})j"},
      {"native output with two producers",
       attach,
       nativeRefs,
       {{"P", "T", "", "native_output"}, {"P", "T", "", "native_output"}},
       "",
       edgeTestFailure{"T", "reads.resource_id", "native output node \"T\" has multiple producers",
                       "", "native output requires exactly one producer"}},
      {"native output after a resource_id read",
       attach,
       nativeRefs,
       {{"I1", "T", "", "resource_id"}, {"P", "T", "", "native_output"}},
       "",
       edgeTestFailure{"T", "reads.resource_id",
                       "native output node \"T\" has multiple producers"}},
      {"native output without producer",
       attach,
       nativeRefs,
       {},
       "",
       edgeTestFailure{"T", "input_refs.native_output",
                       "native output node \"T\" has no producer dependency", "",
                       "connect the declared producer result to native_output"}},
      {"native output from another producer",
       attach,
       nativeRefs,
       {{"I1", "T", "", "native_output"}},
       "",
       edgeTestFailure{"T", "input_refs.native_output.source_node_id",
                       "native output node \"T\" must depend on its declared producer result "
                       "collection"}},
  };
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list per row, since derivation adds reads, may rewrite input refs and leaves a list
    // that must be discarded after a failure.
    std::vector<CompiledPlanNode> nodes = edgeTestProducers();
    // T goes last so that nodes.back() below is the target whichever producers the row connects.
    nodes.push_back(PlanNode("T", c.iface, c.refs));
    // Needed before the reads: edges are resolved through the source's writes, and a source
    // without any binds nothing, as the row with U shows.
    ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
    if (!c.authoredReads.empty()) {
      // Authored reads must be in place before derivation, because edges add to them. In the row
      // that has one, the single run-input read of "resources" becomes the first of three
      // collected sources, followed by I1 and I2.
      ASSERT_TRUE(json::Unmarshal(c.authoredReads, &nodes.back().Reads));
    }
    // The temporary edge vector lives until the end of this statement, which covers the whole call
    // that views it through a span.
    Status derived = DeriveReadsFromEdges(nodes, edgeTestEdges(c.edges), &registry);
    if (c.failure) {
      edgeExpectFailure(derived, *c.failure);
      // After a failure the nodes may be partly changed, so nothing about them is compared.
      continue;
    }
    ASSERT_TRUE(derived) << derived.error().Text();
    EXPECT_EQ(json::Marshal(nodes.back().Reads).value(), c.wantReads);
    // Refs that no edge touches must keep their exact bytes. Only the row that adds a prompt input
    // expects new ones, and there the whole object is encoded again: its keys come out sorted and
    // 1.50 becomes 1.5.
    EXPECT_EQ(nodes.back().InputRefs.bytes, c.wantRefs.empty() ? c.refs : c.wantRefs);
  }
}

// Calls the key helpers with hand-made outputs, so each combination of target interface, output
// kind and handle can be tried without a producer that writes that kind.
TEST(EdgeReadsTest, InputKeys) {
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  const WorkflowStateWrite text{"text", "", JSONMap()};
  // The media type is "image" so that the check made on a "resources" binding passes for the
  // targets in the table, leaving the chosen key as the only thing under test.
  const WorkflowStateWrite images{"resource_collection", "image", JSONMap()};
  const WorkflowStateWrite any{"any", "", JSONMap()};
  struct Case {
    std::string iface;
    WorkflowStateWrite write;
    std::string handle;
    // The canonical input expected. Empty means that the edge is accepted but binds nothing, as
    // with an "any" output into a video node without a handle.
    std::string want;
    // Whether the legacy redirect applies, which is separate from the key. "reference_images" also
    // ends at "resources", but through the mapping to the canonical port, so its row keeps false.
    // On an attach node "resource_id" is an input of its own and must not be redirected.
    bool route = false;
  };
  const Case cases[] = {
      {"media.generate.image", text, "", "prompt"},
      {"media.generate", WorkflowStateWrite{"json", "", JSONMap()}, "", "prompt"},
      {"media.generate.video", WorkflowStateWrite{"any_map", "", JSONMap()}, "", "prompt"},
      {"media.generate.video", images, "", "resources"},
      {"media.generate.video", any, "", ""},
      {"workflow.resource.attach", any, "", "resource_id"},
      {"media.resource.preview", images, "", "resources"},
      {"media.resource.preview", text, "", ""},
      {"workflow.video_editor", images, "resourceIds", "resources", true},
      {"media.generate.image", images, "reference_images", "resources"},
      {"media.generate.image", text, "resource_id", "", false},
      {"workflow.resource.attach", images, "resource_id", "resource_id", false},
      {"x.unknown", images, "", ""},
  };
  // One source serves every row because the output being connected is passed separately as the
  // row's write.
  const CompiledPlanNode source = PlanNode("S", "media.generate.image");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface + " " + c.handle);
    const CompiledPlanNode target = PlanNode("T", c.iface);
    EXPECT_EQ(shouldRouteLegacyResourceHandleToResources(target, c.write, c.handle, &registry),
              c.route);
    auto key = resolveTargetInputKey(source, target, c.write, c.handle, &registry);
    // This row's empty key is not compared: a refused handle is an error, which must stay distinct
    // from a successful empty result meaning that nothing is bound.
    if (c.iface == "media.generate.image" && c.handle == "resource_id") {
      ASSERT_FALSE(key);  // a text output is not routed, and resource_id is no input there
      continue;
    }
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, c.want);
  }
}

TEST(EdgeReadsTest, PromptInputHelpers) {
  struct Case {
    std::string refs;
    bool mentions;
  };
  // A null entry is passed over, but an entry with a numeric node_id makes the whole list
  // unreadable, so the later "S" in that row does not count. Refs of the wrong shape answer false
  // rather than fail.
  const Case cases[] = {
      {R"j({"prompt_inputs":[{"node_id":" S "}]})j", true},
      {R"j({"prompt_inputs":[null,{"node_id":"S"}]})j", true},
      {R"j({"prompt_inputs":[{"node_id":"Q"}]})j", false},
      {R"j({"prompt_inputs":[{"node_id":1},{"node_id":"S"}]})j", false},
      {R"j({"prompt_inputs":{"node_id":"S"}})j", false},
      {R"j([1])j", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The source id is passed with a leading space and one row stores " S ", so a match needs
    // trimming on both sides.
    EXPECT_EQ(nodeMentionsSourceAsPromptInput(PlanNode("T", "media.generate", c.refs), " S"),
              c.mentions)
        << c.refs;
  }
  const CompiledPlanNode source = PlanNode("S", "media.generate.text");
  CompiledPlanNode target = PlanNode("T", "media.generate");
  // The target starts without prompt inputs, so the list itself has to be created along with its
  // first entry.
  ASSERT_TRUE(addNodePromptInputRef(target, source, "result"));
  EXPECT_EQ(
      target.InputRefs.bytes,
      R"j({"prompt_inputs":[{"content":{"$ref":["nodes","S","output","result"]},"label":"S","node_id":"S"}]})j");
  // Entries are matched by node id alone. Asking for another output of the same source succeeds
  // but changes nothing, so the selector still ends in "result" and not "other".
  ASSERT_TRUE(addNodePromptInputRef(target, source, "other"));  // already named: unchanged
  EXPECT_EQ(
      target.InputRefs.bytes,
      R"j({"prompt_inputs":[{"content":{"$ref":["nodes","S","output","result"]},"label":"S","node_id":"S"}]})j");
  // The same refs that merely answer false in the mention check must fail here, because adding an
  // entry would otherwise have to replace content that cannot be read as an object.
  CompiledPlanNode broken = PlanNode("T", "media.generate", "[1]");
  Status st = addNodePromptInputRef(broken, source, "result");
  edgeExpectFailure(st, {"T", "input_refs.prompt_inputs",
                         "compile graph draft: node \"T\" prompt_inputs decode failed: json: "
                         "cannot unmarshal array into Go value of type map[string]interface {}"});
}

// Checks media types written directly into a node's refs, with no edges involved. Only a readable
// "resources" object is examined; a bare array, refs that are not an object and empty refs all
// pass.
TEST(EdgeReadsTest, StaticMediaResources) {
  struct Case {
    std::string iface;
    std::string refs;
    std::string text;  // empty: passes
    std::string expected;
  };
  // A media type on the collection covers items without one, while "any" on an item counts as no
  // type at all. In the row with r1 and r2 the first item is accepted and the second, " video "
  // trimmed to "video", fails. The two speech_audio rows differ only in the model, and the same
  // video passes in one and fails in the other. An unknown gen_type has no known restriction, so
  // even a missing type passes.
  const Case cases[] = {
      {"media.generate.image",
       R"j({"resources":{"kind":"resource_collection","resources":[{"resource_id":"r1"}]}})j",
       "compile graph draft: node \"N\" resources require an explicit media_type",
       "set an explicit media_type: image"},
      {"media.generate.image",
       R"j({"resources":{"kind":"resource_collection","resources":[{"resource_id":"r1","media_type":"any"}]}})j",
       "compile graph draft: node \"N\" resources require an explicit media_type",
       "set an explicit media_type: image"},
      {"media.generate.image",
       R"j({"resources":{"kind":"resource_collection","media_type":"image","resources":[{"resource_id":"r1"}]}})j",
       ""},
      {"media.generate.image",
       R"j({"resources":{"kind":"resource_collection","resources":[{"resource_id":"r1","media_type":"image"},{"resource_id":"r2","media_type":" video "}]}})j",
       "compile graph draft: node \"N\" resources contain video media for media.generate.image, "
       "which does not accept that media type",
       "accepted media_type: image; replace the resource or connect it to a compatible input"},
      {"media.generate",
       R"j({"gen_type":"speech_audio","model":"Seed Audio 1.5","resources":{"kind":"resource","resource_id":"r","media_type":"video"}})j",
       ""},
      {"media.generate",
       R"j({"gen_type":"speech_audio","model":"other","resources":{"kind":"resource","resource_id":"r","media_type":"video"}})j",
       "compile graph draft: node \"N\" resources contain video media for media.generate, which "
       "does not accept that media type",
       "accepted media_type: audio; replace the resource or connect it to a compatible input"},
      {"media.generate",
       R"j({"gen_type":"unknown","resources":{"kind":"resource","resource_id":"r"}})j", ""},
      {"workflow.agent.run", R"j({"resources":{"kind":"resource","resource_id":"r"}})j", ""},
      {"media.generate.image", R"j({"resources":[{"resource_id":"r1"}]})j", ""},
      {"media.generate.image", R"j([1])j", ""},
      {"media.generate.image", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refs);
    Status st = validateStaticMediaResourceInputs(PlanNode("N", c.iface, c.refs));
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    // The empty source node id is part of the expectation: a static resource comes from no
    // producer, whereas the same field in an edge failure names one, such as V1.
    edgeExpectFailure(st, {"N", "resources.media_type", c.text, "", c.expected});
  }
}

// Each row gives C a set of reads and checks them against a small graph. The reads are written by
// hand rather than derived, which allows reads that no edge would produce, such as one from a
// sibling.
TEST(StateBindingsTest, Table) {
  struct Case {
    std::string name;
    std::vector<edgeTestEdge> edges;
    std::string reads;  // C's reads as JSON
    std::optional<edgeTestFailure> failure;
  };
  // A reaches C only through B, so a read of A cannot be answered from C's direct parents and
  // needs the walk.
  const std::vector<edgeTestEdge> chain = {{"A", "B"}, {"B", "C"}};
  // B exists and declares "result" but no path leads from it to C, so reading it fails on ancestry
  // alone.
  const std::vector<edgeTestEdge> siblings = {{"A", "B"}, {"A", "C"}};
  // Fills in what the failing rows share: the error is always on the reading node C and carries no
  // source node id, even when the text names a source.
  auto failure = [](std::string field, std::string text, std::string expected) {
    return edgeTestFailure{"C", std::move(field), std::move(text), "", std::move(expected)};
  };
  // Some rows also fix which fault is reported first. The read with source "weird" lacks an output
  // key too, yet the source is what fails; a read of Z is reported as a missing node, not as a
  // non-upstream one. In the last row "b" is written first and is also wrong, but "a" must be
  // reported. A nested read fails under the name of its collection, hence reads.resources.key.
  const std::vector<Case> cases = {
      {"a grandparent", chain, R"j({"x":{"source_node_id":"A","output_key":"result"}})j"},
      {"a parent through the node source", chain,
       R"j({"x":{"source":"node","source_node_id":"B","output_key":"result"}})j"},
      {"a run-input read", {}, R"j({"x":{"source":"run_input","key":"k"}})j"},
      {"collected sources", chain,
       R"j({"resources":{"sources":[{"source_node_id":"A","output_key":"result"},{"source":"run_input","key":"k"}]}})j"},
      {"a sibling", siblings, R"j({"x":{"source_node_id":"B","output_key":"result"}})j",
       failure("reads.x",
               "compile graph draft: node \"C\" read \"x\" references non-upstream node \"B\"",
               "the source node requires an active upstream dependency edge")},
      {"sources on another key", chain,
       R"j({"x":{"sources":[{"source_node_id":"A","output_key":"result"}]}})j",
       failure("reads.x",
               "compile graph draft: node \"C\" read \"x\" may not collect multiple sources",
               "only resources may collect multiple sources; use one source for this input")},
      {"a nested run-input read without key", chain,
       R"j({"resources":{"sources":[{"source":"run_input"}]}})j",
       failure("reads.resources.key",
               "compile graph draft: node \"C\" read \"resources\" requires key for run_input "
               "source",
               "a nonempty key is required for source=run_input")},
      {"no source node", chain, R"j({"x":{"output_key":"result"}})j",
       failure("reads.x.source_node_id",
               "compile graph draft: node \"C\" read \"x\" requires source_node_id",
               "source_node_id is required")},
      {"a missing source node", chain, R"j({"x":{"source_node_id":"Z","output_key":"result"}})j",
       failure("reads.x.source_node_id",
               "compile graph draft: node \"C\" read \"x\" references missing source_node_id "
               "\"Z\"",
               "the source node must exist in graph_draft.nodes")},
      {"no output key", chain, R"j({"x":{"source_node_id":"A"}})j",
       failure("reads.x.output_key",
               "compile graph draft: node \"C\" read \"x\" requires output_key",
               "output_key is required")},
      {"an undeclared output", chain, R"j({"x":{"source_node_id":"A","output_key":"nope"}})j",
       failure("reads.x.output_key",
               "compile graph draft: node \"C\" read \"x\" references undeclared output A.nope",
               "select an output declared by the source node")},
      {"an unsupported source", chain, R"j({"x":{"source":"weird","source_node_id":"A"}})j",
       failure("reads.x.source",
               "compile graph draft: node \"C\" read \"x\" has unsupported source \"weird\"",
               "source must be run_input or an edge-derived node")},
      {"reads are checked in key order", siblings,
       R"j({"b":{"source":"weird"},"a":{"source_node_id":"B","output_key":"result"}})j",
       failure("reads.a",
               "compile graph draft: node \"C\" read \"a\" references non-upstream node \"B\"",
               "")},
  };
  const NodeSpecRegistry registry = NewDefaultNodeSpecRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CompiledPlanNode> nodes = {PlanNode("A", "media.generate.image"),
                                           PlanNode("B", "media.generate.image"),
                                           PlanNode("C", "media.generate.image")};
    // Gives A, B and C their declared "result" output; without it the rows expected to pass would
    // fail as reads of undeclared outputs.
    ASSERT_TRUE(DeriveWritesFromNodeContracts(nodes, &registry));
    ASSERT_TRUE(json::Unmarshal(c.reads, &nodes[2].Reads));
    Status st = ValidateStateBindings(nodes, edgeTestEdges(c.edges));
    if (c.failure) {
      edgeExpectFailure(st, *c.failure);
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
}

// The ancestor sets as first described: per node, every node reached by walking from its parents
// through their parents.
std::map<std::string, std::set<std::string>> edgeTestAncestorSets(
    const std::vector<std::string>& ids, const std::vector<CompiledPlanEdge>& edges) {
  // Maps each node to its direct parents, so the walk below goes against the direction of the
  // edges. Repeated edges give repeated parents, which the result set absorbs.
  std::map<std::string, std::vector<std::string>> parents;
  for (const CompiledPlanEdge& e : edges) parents[e.ToNodeID].push_back(e.FromNodeID);
  std::map<std::string, std::set<std::string>> sets;
  for (const std::string& id : ids) {
    std::set<std::string>& set = sets[id];
    // Starts from the parents and not from the node, so a node becomes its own ancestor only when
    // a cycle or a self edge leads back to it. A node without incoming edges gets an empty list
    // from the map and thus an empty set.
    std::vector<std::string> stack = parents[id];
    while (!stack.empty()) {
      // Copied because pop_back destroys the element, and the id is still needed for the insert
      // and the lookup after it.
      std::string next = stack.back();
      stack.pop_back();
      // Expands a node only the first time it is reached; without this a cycle would keep the
      // stack filled forever.
      if (!set.insert(next).second) continue;
      for (const std::string& p : parents[next]) stack.push_back(p);
    }
  }
  return sets;
}

// On random small graphs (cycles and repeated edges included), every question in a random order
// gets the answer of the ancestor sets.
TEST(UpstreamIndexTest, AgreesWithAncestorSets) {
  // A fixed seed gives the same sequence of numbers in every run, so the round number printed with
  // a failure can be used to reach that graph again.
  std::mt19937 random(20240229);
  for (int round = 0; round < 300; ++round) {
    // Every third round is wider, with a fan-in into its last node past the parent lists that
    // are searched by halves (UpstreamIndex marks those instead).
    const bool wide = round % 3 == 2;
    // Between 1 and 9 nodes, or 1 and 40 in wide rounds. A single node is included on purpose as
    // the smallest graph, which leaves the fan-in below empty.
    const int n = 1 + static_cast<int>(random() % (wide ? 40 : 9));
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(i));
    std::vector<CompiledPlanEdge> edges;
    const int m = static_cast<int>(random() % (2 * n + 1));
    // The periods 2 and 3 combine, so wide graphs occur in both forms: round 2 is wide and
    // acyclic, round 5 wide and possibly cyclic.
    const bool acyclic = round % 2 == 0;
    for (int i = 0; i < m; ++i) {
      int a = static_cast<int>(random() % n);
      int b = static_cast<int>(random() % n);
      // Pointing every edge from a lower to a higher number rules out cycles: the pair (5, 2)
      // becomes 2 -> 5 and a pair of equal numbers is dropped. In the other rounds such self edges
      // stay in.
      if (acyclic && a >= b) {
        if (a == b) continue;
        std::swap(a, b);
      }
      edges.push_back(PlanEdge(ids[a], ids[b]));
    }
    // Adds every other node plus one repeat as parents of the last node, so n = 40 gives it at
    // least 40 entries and n = 10 at least 10. Wide rounds therefore fall on both sides of the
    // limit of 16. These edges also run from lower to higher numbers, so an acyclic graph stays
    // acyclic.
    if (wide) {
      std::vector<int> fanIn;
      for (int i = 0; i + 1 < n; ++i) fanIn.push_back(i);
      // Makes the parents arrive in no particular order, so a search by halves can succeed only if
      // the index has sorted the list itself.
      std::shuffle(fanIn.begin(), fanIn.end(), random);
      for (int i : fanIn) edges.push_back(PlanEdge(ids[i], ids[n - 1]));
      if (!fanIn.empty()) edges.push_back(PlanEdge(ids[fanIn.front()], ids[n - 1]));  // a repeat
    }
    const auto sets = edgeTestAncestorSets(ids, edges);
    std::vector<std::pair<std::string, std::string>> questions;
    for (const std::string& node : ids) {
      // Includes each node asked about itself, which is true only on a cycle.
      for (const std::string& source : ids) questions.emplace_back(source, node);
      // An id that no edge names must answer false rather than fail. The same holds for a graph
      // node that happened to get no edges, since the index learns its ids from the edges.
      questions.emplace_back("absent", node);
    }
    // Grouped by reading node as the validation asks, then shuffled.
    for (bool shuffled : {false, true}) {
      if (shuffled) std::shuffle(questions.begin(), questions.end(), random);
      // Each order gets a new index, so that no walk carries over from the first pass. The index
      // views the ids inside edges, which stays unchanged and outlives it.
      UpstreamIndex index = buildUpstreamIndex({}, edges);
      for (const auto& [source, node] : questions) {
        EXPECT_EQ(index.IsAncestor(source, node), sets.at(node).contains(source))
            << "round " << round << ": " << source << " -> " << node;
      }
    }
  }
}

// A chain far longer than any ancestor-set approach could hold: the last node reads the first.
TEST(UpstreamIndexTest, LongChain) {
  // With a set per node this chain would need 0 + 1 + ... + 19999 = 199,990,000 entries, while the
  // index keeps one parent per node and a single walk.
  const int n = 20000;
  std::vector<CompiledPlanNode> nodes;
  std::vector<CompiledPlanEdge> edges;
  for (int i = 0; i < n; ++i) {
    nodes.push_back(PlanNode("n" + std::to_string(i), "x.unknown"));
    // Set by hand because this interface has no contract to derive writes from, and the reads
    // below need a declared "result".
    nodes.back().Writes["result"] = WorkflowStateWrite{"text", "", JSONMap()};
    if (i > 0) {
      edges.push_back(PlanEdge(nodes[i - 1].NodeID, nodes[i].NodeID));
      WorkflowStateRead read;
      read.SourceNodeID = nodes[i - 1].NodeID;
      read.OutputKey = "result";
      // Every node but the first reads its direct parent, which the index can answer without
      // walking, so thousands of reading nodes add little work.
      nodes[i].Reads["in"] = read;
    }
  }
  WorkflowStateRead first;
  first.SourceNodeID = "n0";
  first.OutputKey = "result";
  // Reads are checked in key order and "first" sorts before "in", so the far read comes first and
  // sends the walk back over all 19,999 edges to n0. The node's direct read is checked after that.
  nodes.back().Reads["first"] = first;
  EXPECT_TRUE(ValidateStateBindings(nodes, edges));
}

}  // namespace
}  // namespace zelnor::workflow
