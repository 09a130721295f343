/*
 * Tests the JSON form of canvas nodes, edges and snapshots, mostly by reading text, writing the
 * record and comparing exact strings. Further cases look at the record between the two steps, at
 * failed reads and writes that must change nothing, and at records built in code. The exact
 * strings fix the sort order, the escaping, and which empty members are written, so a change to a
 * field's flags shows up here.
 */
#include "zelnor/workflow/canvas_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"

namespace zelnor::workflow {
namespace {

// Even an empty node is written as an object, so after a failed write the empty string returned
// here also fails the caller's comparison.
std::string canvasWriteNode(const CanvasWorkflowNode& node) {
  std::string out;
  Status s = AppendCanvasWorkflowNode(out, node);
  ZELNOR_EXPECT_OK(s);
  return out;
}

// Each case checks the written text first and then that reading it again gives an equal record, so
// writing settles after one pass.
TEST(CanvasNodeCodecTest, ReadThenWrite) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Known numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so it comes back ending in 992, while the kept 1.0 keeps its spelling. "ID" and "id" feed one
  // field and the later one wins, so the order in the input decides between "a" and "b".
  // Upper-case keys sort before lower-case ones.
  const std::vector<Case> cases = {
      {"unknown members kept as written and sorted",
       R"({"type":"t","zeta":{ "k" : 1.0, "s":"<" },"id":"n1","position":{"x":1.5,"y":-2},"alpha":[1, 2e0]})",
       R"({"alpha":[1,2e0],"id":"n1","position":{"x":1.5,"y":-2},"type":"t","zeta":{"k":1.0,"s":"\u003c"}})"},
      {"width only when given", R"({"id":"a","type":"t","position":{"x":0,"y":0},"width":0})",
       R"({"id":"a","position":{"x":0,"y":0},"type":"t","width":0})"},
      {"height and parent", R"({"id":"a","type":"t","height":12.5,"parentId":"g"})",
       R"({"height":12.5,"id":"a","parentId":"g","position":{"x":0,"y":0},"type":"t"})"},
      {"data {} kept", R"({"id":"a","type":"t","data":{}})",
       R"({"data":{},"id":"a","position":{"x":0,"y":0},"type":"t"})"},
      {"data null is absent", R"({"id":"a","type":"t","data":null})",
       R"({"id":"a","position":{"x":0,"y":0},"type":"t"})"},
      {"numbers in data rewritten, in kept members not",
       R"({"id":"a","type":"t","data":{"n":1.0,"big":9007199254740993,"s":"<"},"extra":1.0})",
       R"({"data":{"big":9007199254740992,"n":1,"s":"\u003c"},"extra":1.0,"id":"a","position":{"x":0,"y":0},"type":"t"})"},
      {"ID beside id", R"({"id":"a","ID":"b","type":"t"})",
       R"({"ID":"b","id":"b","position":{"x":0,"y":0},"type":"t"})"},
      {"case variant before the exact key", R"({"ID":"b","id":"a","type":"t"})",
       R"({"ID":"b","id":"a","position":{"x":0,"y":0},"type":"t"})"},
      {"JSON null", "null", R"({"id":"","position":{"x":0,"y":0},"type":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanvasWorkflowNode node;
    // A leftover id would show in the JSON null case, whose input sets no member at all.
    node.ID = "stale";
    Status s = ReadCanvasWorkflowNode(c.input, &node);
    ZELNOR_ASSERT_OK(s);
    const std::string written = canvasWriteNode(node);
    EXPECT_EQ(written, c.want);
    // Read again: the same record, Extra equal once the first read's members are compacted.
    CanvasWorkflowNode again;
    ZELNOR_ASSERT_OK(ReadCanvasWorkflowNode(written, &again));
    // The first read keeps spaces and "<" as written, while the second sees the writer's compact,
    // escaped form. Without this step the two Extra maps would differ in bytes though not in
    // meaning.
    if (node.Extra) {
      for (auto& [key, raw] : *node.Extra) raw = RawMessage(CompactRawJSON(raw.bytes).value());
    }
    if (!node.Extra) {  // read from null: written without members, read back with none
      ASSERT_TRUE(again.Extra.has_value());
      EXPECT_TRUE(again.Extra->empty());
      again.Extra.reset();
    }
    EXPECT_EQ(again, node);
  }
}

TEST(CanvasNodeCodecTest, ReadKeepsExtraAsWritten) {
  CanvasWorkflowNode node;
  // "x" is a key of the position object, not of the node, so at this level it counts as unknown.
  ASSERT_TRUE(ReadCanvasWorkflowNode(R"({"id":"a","Type":"T","x": [ 1 ]})", &node).ok());
  EXPECT_EQ(node.Type, "T");  // letter case folds into the field...
  ASSERT_TRUE(node.Extra.has_value());
  EXPECT_EQ(node.Extra->size(), 2u);  // ...and the key stays beside it
  EXPECT_EQ(node.Extra->at("Type").bytes, R"("T")");
  EXPECT_EQ(node.Extra->at("x").bytes, "[ 1 ]");
  EXPECT_FALSE(node.Data.has_value());
  EXPECT_FALSE(node.Width.has_value());

  // The exact key read last wins the field; the folded one is kept as written and, when the field
  // is empty and so left out of the writing, is what the next read takes.
  CanvasWorkflowEdge edge;
  ZELNOR_ASSERT_OK(ReadCanvasWorkflowEdge(R"({"ID":"b","id":"","type":"t"})", &edge));
  EXPECT_EQ(edge.ID, "");
  EXPECT_EQ(edge.Extra->at("ID").bytes, R"("b")");
  std::string written;
  ZELNOR_ASSERT_OK(AppendCanvasWorkflowEdge(written, edge));
  // The empty id is omitted, but source and target, missing from the input too, are written as
  // empty strings.
  EXPECT_EQ(written, R"({"ID":"b","source":"","target":"","type":"t"})");
  CanvasWorkflowEdge again;
  ZELNOR_ASSERT_OK(ReadCanvasWorkflowEdge(written, &again));
  EXPECT_EQ(again.ID, "b");

  CanvasWorkflowNode fromNull;
  ZELNOR_ASSERT_OK(ReadCanvasWorkflowNode("null", &fromNull));
  // An absent Extra tells a JSON null apart from an object that had no unknown members.
  EXPECT_FALSE(fromNull.Extra.has_value());
}

TEST(CanvasNodeCodecTest, ReadErrorsLeaveTheRecord) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The cases fail at different stages: the cut-off object while parsing, the others while
  // decoding into the record. 1e400 is valid JSON, but it is beyond the largest double, about
  // 1.8e308, and data needs a double.
  const std::vector<Case> cases = {
      {R"({"id":5})",
       "json: cannot unmarshal number into Go struct field CanvasWorkflowNode.id of type string"},
      {"[1]", "json: cannot unmarshal array into Go value of type CanvasWorkflowNode"},
      {R"({"id":"a",)", "unexpected end of JSON input"},
      {R"({"data":{"n":1e400}})",
       "json: cannot unmarshal number 1e400 into Go struct field CanvasWorkflowNode.data of type "
       "float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    CanvasWorkflowNode node;
    // The reader replaces *out only on success, so this id must survive each failure.
    node.ID = "kept";
    Status s = ReadCanvasWorkflowNode(c.input, &node);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_EQ(node.ID, "kept");
  }
}

TEST(CanvasNodeCodecTest, WriteRules) {
  CanvasWorkflowNode node;
  node.ID = "real";
  node.Type = "t";
  // The kept "id" loses to the field's "real", while "z" has no rival and is written without its
  // spaces.
  node.Extra = std::map<std::string, RawMessage>{{"id", RawMessage(R"("fake")")},
                                                 {"z", RawMessage(" { \"a\" : 1 } ")}};
  EXPECT_EQ(canvasWriteNode(node),
            R"({"id":"real","position":{"x":0,"y":0},"type":"t","z":{"a":1}})");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  CanvasWorkflowNode nonFinite;
  nonFinite.ID = "a";
  nonFinite.Width = nan;
  nonFinite.Height = std::numeric_limits<double>::infinity();
  // One coordinate without a JSON form makes the whole position fail to encode, so the member
  // disappears although Y is a valid 0. The empty type stays, because it is not an
  // omitted-when-empty field.
  nonFinite.Position.X = nan;
  EXPECT_EQ(canvasWriteNode(nonFinite), R"({"id":"a","type":""})");

  CanvasWorkflowNode broken;
  broken.Extra = std::map<std::string, RawMessage>{{"bad", RawMessage("{oops")}};
  // Text already in the buffer must survive the failure; a writer that appended as it went would
  // leave half an object after it.
  std::string out = "prefix";
  Status s = AppendCanvasWorkflowNode(out, broken);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'o' "
            "looking for beginning of object key string");
  EXPECT_EQ(out, "prefix");
}

TEST(CanvasEdgeCodecTest, ReadThenWrite) {
  CanvasWorkflowEdge edge;
  // The input has no id, so none is written. Inside data 2.50 becomes 2.5, and "source" sorts
  // before "sourceHandle" because a prefix comes first.
  ZELNOR_ASSERT_OK(ReadCanvasWorkflowEdge(
      R"({"source":"a","target":"b","animated":true,"sourceHandle":"out","data":{"w":2.50}})",
      &edge));
  EXPECT_EQ(edge.Source, "a");
  std::string out;
  ZELNOR_ASSERT_OK(AppendCanvasWorkflowEdge(out, edge));
  EXPECT_EQ(out,
            R"({"animated":true,"data":{"w":2.5},"source":"a","sourceHandle":"out","target":"b"})");
}

TEST(CanvasSnapshotTest, NestedNodesAndEdges) {
  const std::string input =
      R"({"meta":{"projectId":"p","version":"2"},"nodes":[{"id":"n","type":"t","extra":{ "k" : 1.0 }}],"edges":null})";
  CanvasWorkflowSnapshot snapshot;
  ASSERT_TRUE(json::Unmarshal(input, &snapshot).ok());
  ASSERT_TRUE(snapshot.Nodes.has_value());
  ASSERT_EQ(snapshot.Nodes->size(), 1u);
  // The spaces show that the nested node was read from its own source bytes, not from a rendered
  // value.
  EXPECT_EQ((*snapshot.Nodes)[0].Extra->at("extra").bytes, R"({ "k" : 1.0 })");
  EXPECT_FALSE(snapshot.Edges.has_value());
  // Two orders meet here: the snapshot keeps the order of its record, meta, nodes, edges, while
  // members inside a node are sorted by key.
  EXPECT_EQ(
      json::Marshal(snapshot).value(),
      R"({"meta":{"projectId":"p","version":"2"},"nodes":[{"extra":{"k":1.0},"id":"n","position":{"x":0,"y":0},"type":"t"}],"edges":null})");
  // Each meta field is omitted when empty, which leaves {}; the absent lists are still written, as
  // null.
  EXPECT_EQ(json::Marshal(CanvasWorkflowSnapshot{}).value(),
            R"({"meta":{},"nodes":null,"edges":null})");
}

}  // namespace
}  // namespace zelnor::workflow
