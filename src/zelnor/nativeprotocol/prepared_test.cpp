/*
 * Checks that preparing members, requests and chat retries yields reproducible identifiers and
 * canonical JSON, and that malformed input is refused with the right error kind. Fixture functions
 * build a fresh scope and two members per call, so a test can alter its copy without touching
 * another test. The main path runs from a scope and a member through PrepareMember to a MemberRef,
 * which then feeds a retry attempt or a chat retry source. Expected digests come from a constant
 * table, so they hold only while the fixture literals stay as they are. The remaining tests start
 * from these valid fixtures and change one thing per case.
 */
#include "zelnor/nativeprotocol/prepared.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/chat_retry.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_internal.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/target_scope.h"
#include "zelnor/nativeprotocol/target_scope_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// From tests/oracle/preparedcases (go run tests/oracle/preparedcases/main.go).
const std::map<std::string, std::string> kPreparedOracle = {
    {"scope_key", "8b579c056f581397a1282a7e2ee32cbc968b52c391ad3df005a58ea2aa2436c6"},
    {"hero.member_id", "de0f2d35e15b816c2058c1c9ce829d85d892ac0c298ef9b67daeb76b18be0b78"},
    {"hero.attempt_id", "1fc8baf168cf3d5027a3226930f2d1c2eba9b3b8077982af35da593ed6daf088"},
    {"hero.config_hash", "15fa76cdb01074f4fd5a7f006db3eab69e1652bc39e20af93a194374d70b8521"},
    {"retry.attempt_id", "934f6c559543c0068e76ef3581ba9635ce37942df9d4cfb9e87776a98e736f16"},
    {"retry.config_hash", "15fa76cdb01074f4fd5a7f006db3eab69e1652bc39e20af93a194374d70b8521"},
    {"changed.attempt_id", "3e2fdb323fa92ac78a26eb98385bf128d346a2a888181944056aed2b1d1d0e5d"},
    {"changed.config_hash", "ab4b767e6013976dd42deb3e4959416fdf9b57bc36d0005cc710c0fc2d6b8826"},
    {"request.options",
     "{\"members\":[{\"execution\":{\"duration\":5},\"logical_handle\":\"h0\",\"node_id\":\"n2\","
     "\"node_interface\":\"media.generate.video\",\"output_slot\":\"video\"},{\"execution\":{"
     "\"prompt\":\"a \\u003ccat\\u003e \\u0026 "
     "dog\",\"seed\":1.0,\"sizes\":[512,1e3]},\"logical_handle\":\"h1\",\"node_id\":\"n1\",\"node_"
     "interface\":\"media.generate.image\",\"node_label\":\"Hero "
     "\\u003c1\\u003e\",\"output_slot\":\"image\"}],\"operation_id\":\"op-1\",\"options\":{"
     "\"canvas_id\":\"c1\",\"graph_revision\":\"r1\",\"target_node_ids\":[\"n2\",\"n1\"],\"target_"
     "scope_id\":\"ts-1\"},\"version\":1}"},
    {"request.id", "a7bd237de47db2fa700c553ef9950229fbed9774f4079ef76589bcb1ca5a1451"},
    {"chat_retry.operation",
     "chat_retry_a9f387bb2375b0aa37371170a57e6416d61d933957488158bbcf5c32d151323b"},
};

// Looks up with at(), which throws on an unknown name. A mistyped key therefore fails the test
// instead of comparing against an empty string.
const std::string& Oracle(const std::string& name) { return kPreparedOracle.at(name); }

// These literals are inputs to the recorded digests. Changing one means the table has to be
// regenerated too, starting with scope_key.
Scope OracleScope() {
  return Scope{"https://runtime.example/",
               "tenant-1",
               "42",
               "task-1",
               "native-members-v1",
               "environment=prod;runtime_queue=tob-native"};
}

PreparedMember Hero() {
  PreparedMember m;
  m.LogicalHandle = "h1";
  m.OutputSlot = "image";
  m.NodeID = "n1";
  m.NodeInterface = "media.generate.image";
  m.NodeLabel = "Hero <1>";
  m.Execution.bytes = R"({"seed": 1.0, "prompt": "a <cat> & dog", "sizes": [512, 1e3]})";
  return m;
}

// Handle h0 sorts before the h1 of Hero, which the ordering checks rely on. NodeLabel stays unset,
// and the canonical options then carry no node_label key for this member.
PreparedMember Clip() {
  PreparedMember m;
  m.LogicalHandle = "h0";
  m.OutputSlot = "video";
  m.NodeID = "n2";
  m.NodeInterface = "media.generate.video";
  m.Execution.bytes = R"({"duration":5})";
  return m;
}

// Keys are unsorted here and come out sorted in request.options. The array keeps its order, n2
// before n1, because canonical form reorders object keys and not array elements.
constexpr std::string_view kOracleOptions =
    R"({"target_scope_id": "ts-1", "graph_revision": "r1", "canvas_id": "c1", "target_node_ids": ["n2", "n1"]})";

// A fatal gtest assertion needs a function returning void, so this one records a failure and
// carries on. The empty MemberRef avoids dereferencing a failed result, and comparisons in the
// caller then fail as well.
MemberRef HeroRef() {
  auto prepared = PrepareMember(OracleScope(), "op-1", Hero());
  ZELNOR_EXPECT_OK(prepared);
  return prepared ? prepared->Ref : MemberRef{};
}

TEST(PreparedOracleTest, MemberIdentitiesMatchTheOracle) {
  // Stops the test at once if the scope key differs, before the member digests are compared.
  ASSERT_EQ(*OracleScope().key(), Oracle("scope_key"));
  const MemberRef hero = HeroRef();
  EXPECT_EQ(hero.MemberID, Oracle("hero.member_id"));
  EXPECT_EQ(hero.AttemptID, Oracle("hero.attempt_id"));
  EXPECT_EQ(hero.ConfigHash, Oracle("hero.config_hash"));

  // A retry with no execution of its own reuses the member's configuration. The config hash
  // therefore equals the hero's, while the new operation gives a new attempt ID and the member ID
  // stays put.
  PreparedMember retry = Hero();
  retry.RetryAttempt = PreparedRetryAttempt{"retry-op-1", hero, {}};
  auto retried = PrepareMember(OracleScope(), "op-1", retry);
  ZELNOR_ASSERT_OK(retried);
  EXPECT_EQ(retried->Ref.MemberID, hero.MemberID);
  EXPECT_EQ(retried->Ref.AttemptID, Oracle("retry.attempt_id"));
  EXPECT_EQ(retried->Ref.ConfigHash, Oracle("retry.config_hash"));

  // This retry brings its own execution, so the earlier attempt and hash in its reference need not
  // match the hero's current ones. Only the member ID is taken from the real reference.
  PreparedMember changed = Hero();
  changed.RetryAttempt = PreparedRetryAttempt{
      "retry-op-2", MemberRef{hero.MemberID, "earlier-attempt", "earlier-hash"},
      json::RawJSON{R"({"seed": 2, "prompt": "a <cat>"})"}};
  auto changedRef = PrepareMember(OracleScope(), "op-1", changed);
  ZELNOR_ASSERT_OK(changedRef);
  EXPECT_EQ(changedRef->Ref.AttemptID, Oracle("changed.attempt_id"));
  EXPECT_EQ(changedRef->Ref.ConfigHash, Oracle("changed.config_hash"));
  // The returned member holds the canonical form of the retry execution, not the bytes passed in:
  // seed was first and now follows prompt.
  EXPECT_EQ(changedRef->Member.RetryAttempt->Execution.bytes,
            R"({"prompt":"a \u003ccat\u003e","seed":2})");
}

TEST(PreparedOracleTest, RequestIdAndChatRetryOperationMatchTheOracle) {
  const std::vector<PreparedMember> given = {Hero(), Clip()};  // descending handles
  PreparedSnapshot snapshot;
  auto prepared = newPreparedRequest(OracleScope(), "op-1", given, kOracleOptions, &snapshot);
  ZELNOR_ASSERT_OK(prepared);
  EXPECT_EQ(prepared->Request.ID, Oracle("request.id"));
  EXPECT_EQ(prepared->Request.Options.bytes, Oracle("request.options"));
  // Fatal, because the next lines index both elements.
  ASSERT_EQ(snapshot.Members.size(), 2u);
  EXPECT_EQ(snapshot.Members[0].LogicalHandle, "h0");  // stored in ascending order
  EXPECT_EQ(snapshot.Members[1].LogicalHandle, "h1");
  // The hero was passed first but sorts second, h0 before h1, so its reference sits at index 1.
  // Refs must be paired with the stored members, not with the caller's list.
  EXPECT_EQ(prepared->Refs[1], HeroRef());                      // refs in the stored order
  EXPECT_EQ(given[0].Execution.bytes, Hero().Execution.bytes);  // the caller's list is untouched

  ChatRetrySource source{HeroRef(), Oracle("request.id"), "n1"};
  auto operation = ChatRetryOperation(source, R"({"seed": 3, "prompt": "x"})", "r2");
  ZELNOR_ASSERT_OK(operation);
  EXPECT_EQ(*operation, Oracle("chat_retry.operation"));
}

// The label is part of the canonical options, so changing it gives another request ID. It plays no
// part in member, attempt or config identity, so the references stay equal.
TEST(PreparedRequestTest, LabelChangesTheRequestIdOnly) {
  PreparedMember relabelled = Hero();
  relabelled.NodeLabel = "Hero <2>";
  auto a = NewPreparedRequest(OracleScope(), "op-1", {Hero(), Clip()}, kOracleOptions);
  auto b = NewPreparedRequest(OracleScope(), "op-1", {relabelled, Clip()}, kOracleOptions);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Request.ID, b->Request.ID);
  EXPECT_EQ(a->Refs, b->Refs);
}

TEST(PreparedRequestTest, RefusalsAreErrInvalid) {
  // The node differs but the handle h1 and slot image are the same as Hero's. The clash is judged
  // on handle and slot, so a separate node does not avoid it.
  PreparedMember sameSlot = Hero();
  sameSlot.NodeID = "n9";
  PreparedMember padded = Hero();
  padded.NodeInterface = "media.generate.image ";
  PreparedMember arrayExecution = Hero();
  arrayExecution.Execution.bytes = "[1]";
  PreparedMember emptyExecution = Hero();
  emptyExecution.Execution.bytes = "";
  // Handles h0 to h32 are distinct, so the number of members is the cause of the refusal and not a
  // repeated handle and slot.
  std::vector<PreparedMember> tooMany;
  for (int i = 0; i < 33; ++i) {
    PreparedMember m = Clip();
    m.LogicalHandle = "h" + std::to_string(i);
    tooMany.push_back(m);
  }
  struct Case {
    std::string name;
    std::string operation;
    std::vector<PreparedMember> members;
    std::string options;
  };
  const std::vector<Case> cases = {
      {"no members", "op-1", {}, "{}"},
      {"33 members", "op-1", tooMany, "{}"},
      {"padded operation", " op-1", {Hero()}, "{}"},
      {"options array", "op-1", {Hero()}, "[]"},
      {"options empty", "op-1", {Hero()}, ""},
      {"options trailing", "op-1", {Hero()}, "{} {}"},
      {"options duplicate escaped key", "op-1", {Hero()}, R"({"a":1,"\u0061":2})"},
      {"same handle and slot", "op-1", {Hero(), sameSlot}, "{}"},
      {"padded interface", "op-1", {padded}, "{}"},
      {"execution array", "op-1", {arrayExecution}, "{}"},
      {"execution empty", "op-1", {emptyExecution}, "{}"},
      {"options too deep",
       "op-1",
       {Hero()},
       "{\"a\":" + std::string(kMaxRuntimeJSONDepth, '[') + std::string(kMaxRuntimeJSONDepth, ']') +
           "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewPreparedRequest(OracleScope(), c.operation, c.members, c.options);
    // Fatal, since error() may only be read when there is no value. A case that is wrongly
    // accepted also ends the loop, so later cases do not run.
    ASSERT_FALSE(request.has_value());
    EXPECT_TRUE(request.error().Is(ErrInvalid)) << request.error().Text();
  }
}

TEST(PreparedRequestTest, SizeCapOnOptionsAndSnapshot) {
  // Options of exactly 32 MiB as received are accepted when the snapshot stays within 32 MiB
  // (blanks vanish in the canonical form); one byte more is refused.
  std::string options = "{\"a\":1" + std::string(kMaxPreparedJSONBytes - 7, ' ') + "}";
  // The text before the blanks is 6 bytes and the closing brace is 1, hence the 7 subtracted
  // above: 6 + (cap - 7) + 1 = cap.
  ASSERT_EQ(options.size(), kMaxPreparedJSONBytes);
  ZELNOR_EXPECT_OK(NewPreparedRequest(OracleScope(), "op-1", {Clip()}, options));
  // The extra blank goes in before the closing brace, so the text stays valid JSON and only its
  // size changes.
  options.insert(options.size() - 1, " ");
  auto over = NewPreparedRequest(OracleScope(), "op-1", {Clip()}, options);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrInvalid));
  // A snapshot whose canonical form passes 32 MiB is refused though each object is within.
  std::string big = "{\"s\":\"" + std::string(kMaxPreparedJSONBytes / 2, 'x') + "\"}";
  // Each execution is half the cap plus 8 bytes of JSON framing. Two of them come to the cap plus
  // 16 bytes before any other member field is counted.
  PreparedMember a = Clip();
  a.Execution.bytes = big;
  PreparedMember b = Hero();
  b.Execution.bytes = big;
  auto snapshot = NewPreparedRequest(OracleScope(), "op-1", {a, b}, "{}");
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(snapshot.error().Is(ErrInvalid));
}

// A retry reference has to name the same member. Without an execution of its own, its config hash
// must also equal the member's current one; with one, the hash is not compared. Mismatches and
// malformed retry fields are reported as ErrConflict, unlike the ErrInvalid used for bad requests.
TEST(PrepareMemberTest, RetryAttemptMustFitItsMember) {
  const MemberRef hero = HeroRef();
  struct Case {
    std::string name;
    PreparedRetryAttempt retry;
    bool ok;
  };
  // These two lengths sit on either side of the limit: 256 bytes is accepted and 257 is refused.
  const std::string op257(257, 'o');
  const std::string op256(256, 'o');
  const std::vector<Case> cases = {
      {"same config, initial hash", {"r", hero, {}}, true},
      {"no execution, another hash", {"r", {hero.MemberID, hero.AttemptID, "other"}, {}}, false},
      {"own execution, any hash", {"r", {hero.MemberID, "a", "other"}, {R"({"x":1})"}}, true},
      {"another member", {"r", {"m2", hero.AttemptID, hero.ConfigHash}, {}}, false},
      {"operation of 256 bytes", {op256, hero, {}}, true},
      {"operation of 257 bytes", {op257, hero, {}}, false},
      {"padded operation", {"r ", hero, {}}, false},
      {"blank source attempt", {"r", {hero.MemberID, "", hero.ConfigHash}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedMember m = Hero();
    m.RetryAttempt = c.retry;
    auto prepared = PrepareMember(OracleScope(), "op-1", m);
    if (c.ok) {
      ZELNOR_ASSERT_OK(prepared);
      // An accepted retry keeps the member's identity but must never reuse the attempt ID of the
      // initial run.
      EXPECT_EQ(prepared->Ref.MemberID, hero.MemberID);
      EXPECT_NE(prepared->Ref.AttemptID, hero.AttemptID);
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_TRUE(prepared.error().Is(ErrConflict)) << prepared.error().Text();
    }
  }
  // Kept apart from the table because the expected kind differs: the reference is valid, and an
  // execution that is not a JSON object gives ErrInvalid.
  PreparedMember badExecution = Hero();
  badExecution.RetryAttempt = PreparedRetryAttempt{"r", hero, {"[1]"}};
  auto refused = PrepareMember(OracleScope(), "op-1", badExecution);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrInvalid));
}

TEST(PreparedMemberTest, ExecutionSnapshotAndApprovalInterfaces) {
  PreparedMember m = Hero();
  // Comparing addresses shows that a reference to the member's own field is returned, not a copy.
  // It is therefore valid only as long as the member is.
  EXPECT_EQ(&m.ExecutionSnapshot(), &m.Execution);
  m.RetryAttempt = PreparedRetryAttempt{"r", HeroRef(), {}};
  // A retry attempt alone does not switch the snapshot. While its execution bytes are empty, the
  // member's own execution is still used.
  EXPECT_EQ(&m.ExecutionSnapshot(), &m.Execution);
  // An empty object counts as an execution, since the choice depends on whether there are bytes
  // and not on whether the object has keys.
  m.RetryAttempt->Execution.bytes = "{}";
  EXPECT_EQ(&m.ExecutionSnapshot(), &m.RetryAttempt->Execution);
  for (std::string_view name :
       {"media.generate.audio", "media.generate.image", "media.generate.video"}) {
    EXPECT_TRUE(IsGenerationApprovalInterface(name));
  }
  // The match is exact: a different letter case, a bare prefix and an empty name are all rejected.
  for (std::string_view name : {"media.generate.Video", "media.generate", "text.generate", ""}) {
    EXPECT_FALSE(IsGenerationApprovalInterface(name));
  }
}

TEST(ChatRetryTest, ReadChatRetryOptions) {
  // An unknown key such as other is ignored, and a missing chat_retry is a success with an empty
  // Retry, not an error.
  auto none = ReadChatRetry(R"({"scope_retry_request_id":"req-1","other":[1]})");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->Retry.has_value());
  EXPECT_EQ(none->ScopeRetryRequestID, "req-1");

  auto some = ReadChatRetry(
      R"({"chat_retry":{"source_revision":"r1","sources":[{"member_id":"m","attempt_id":"a",)"
      R"("config_hash":"h","request_id":"q","node_id":"n1"}]}})");
  ASSERT_TRUE(some.has_value()) << some.error().Text();
  ASSERT_TRUE(some->Retry.has_value());
  EXPECT_EQ(some->Retry->Sources.at(0).Ref, (MemberRef{"m", "a", "h"}));
  EXPECT_EQ(some->Retry->Sources.at(0).NodeID, "n1");
  // An explicit null is accepted as well, whereas a string in the same place is refused further
  // down.
  ZELNOR_EXPECT_OK(ReadChatRetry(R"({"chat_retry":null})"));

  // The node text is spliced in without escaping, so pass only text that needs none in JSON.
  auto source = [](std::string node) {
    return R"({"member_id":"m","attempt_id":"a","config_hash":"h","request_id":"q","node_id":")" +
           node + R"("})";
  };
  std::string many;
  // Nodes n0 to n32 are distinct, so the 33 sources are refused for their number and not for a
  // repeated node.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + source("n" + std::to_string(i));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"padded scope retry id", R"({"scope_retry_request_id":" req-1"})"},
      {"no sources", R"({"chat_retry":{"source_revision":"r1","sources":[]}})"},
      {"33 sources", R"({"chat_retry":{"source_revision":"r1","sources":[)" + many + "]}}"},
      {"same node twice", R"({"chat_retry":{"source_revision":"r1","sources":[)" + source("n1") +
                              "," + source("n1") + "]}}"},
      {"padded revision",
       R"({"chat_retry":{"source_revision":"r1 ","sources":[)" + source("n1") + "]}}"},
      {"blank node", R"({"chat_retry":{"source_revision":"r1","sources":[)" + source("") + "]}}"},
  };
  for (const auto& [name, options] : refused) {
    SCOPED_TRACE(name);
    auto read = ReadChatRetry(options);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(ErrInvalid)) << read.error().Text();
  }
  // Decode errors come back unchanged; nothing hostile is accepted.
  for (std::string_view hostile :
       {R"({"chat_retry":"x"})", "", "{} {}", "[]",
        R"({"scope_retry_request_id":"a","scope_retry_request_id":"b"})",
        R"({"scope_retry_request_id":"a","scope_retry_request_\u0069d":"b"})",
        R"({"chat_retry":{"source_revision":"r","sources":[{"member_id":1}]}})"}) {
    SCOPED_TRACE(hostile);
    // Only the refusal is checked here, not its kind, because decode errors are passed through and
    // need not be ErrInvalid.
    EXPECT_FALSE(ReadChatRetry(hostile).has_value());
  }
  // The 513 characters have no padding, so the length alone causes the refusal.
  EXPECT_TRUE(ReadChatRetry(R"({"scope_retry_request_id":")" + std::string(513, 'r') + "\"}")
                  .error()
                  .Is(ErrInvalid));
}

TEST(TargetScopeTest, ReadsSortedTargetsAndRefusesHostileOptions) {
  // The result has two layers: the outer one reports a read error, the inner one whether a scope
  // is present. Without target_scope_id the read succeeds with no scope, and the repeated n1 is
  // not refused.
  auto none = readPreparedTargetScope(R"({"canvas_id":"c1","target_node_ids":["n1","n1"]})");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto read = readPreparedTargetScope(
      R"({"target_scope_id":"ts","graph_revision":"r","canvas_id":"c","target_node_ids":["n2","n10","n1"]})");
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Sorting is by bytes and not by number, so n10 comes before n2 because 1 is less than 2.
  EXPECT_EQ((*read)->Targets, (std::vector<std::string>{"n1", "n10", "n2"}));
  // Marshalling writes the fields in a fixed order that is not alphabetical, unlike the canonical
  // options, so this text must not be compared with canonical JSON.
  EXPECT_EQ(
      *json::Marshal(**read),
      R"({"canvas_id":"c","target_scope_id":"ts","graph_revision":"r","target_node_ids":["n1","n10","n2"]})");
  for (std::string_view hostile :
       {"", "{} x", "[1]", R"({"target_scope_id":"a","target_scope_id":"b"})",
        R"({"target_scope_id":"a","target_scope_\u0069d":"b"})", R"({"target_node_ids":"n1"})"}) {
    // The last input has no target_scope_id, yet it is still refused: a wrongly typed field is an
    // error even when no scope would result.
    SCOPED_TRACE(hostile);
    EXPECT_FALSE(readPreparedTargetScope(hostile).has_value());
  }
}

TEST(ChatRetryTest, OperationIdDependsOnEveryInput) {
  const ChatRetrySource source{HeroRef(), "req", "n1"};
  auto base = ChatRetryOperation(source, R"({"seed":3})", "r2");
  ZELNOR_ASSERT_OK(base);
  EXPECT_TRUE(base->starts_with("chat_retry_"));
  // The prefix chat_retry_ is 11 characters and the digest after it is 64.
  EXPECT_EQ(base->size(), 11u + 64u);
  // The execution is made canonical before hashing, so blanks do not change the ID, while a
  // different seed or revision does.
  EXPECT_EQ(*ChatRetryOperation(source, R"({ "seed" : 3 })", "r2"), *base);  // canonical
  EXPECT_NE(*ChatRetryOperation(source, R"({"seed":4})", "r2"), *base);
  EXPECT_NE(*ChatRetryOperation(source, R"({"seed":3})", "r3"), *base);
  ChatRetrySource otherNode = source;
  otherNode.NodeID = " n1";  // hashed as it is, not checked
  auto node = ChatRetryOperation(otherNode, R"({"seed":3})", "r2");
  ZELNOR_ASSERT_OK(node);
  EXPECT_NE(*node, *base);

  // Padding in the request ID is refused, in contrast to the node ID above, which is accepted with
  // its blank and changes the result.
  ChatRetrySource padded = source;
  padded.RequestID = "req ";
  // The four calls cover a padded request ID, an empty revision, an empty execution and text after
  // the JSON object. They all run before the first check, as they fill the list being looped over.
  for (auto result :
       {ChatRetryOperation(padded, R"({"seed":3})", "r2"),
        ChatRetryOperation(source, R"({"seed":3})", ""), ChatRetryOperation(source, "", "r2"),
        ChatRetryOperation(source, "{} x", "r2")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(ErrInvalid)) << result.error().Text();
  }
}

}  // namespace
}  // namespace zelnor::nativeprotocol
