/*
 * Runs the stored prepared-request reads against a Postgres database: the read by key, the paged
 * walk, the target-scope check and the chat-retry check. Rows get there in two ways, through the
 * normal derivation and the store's registration, or written straight into the table when a test
 * needs a row that the store would not have produced. The checks then run on that table under one
 * common scope, and results are compared with the ids, refs and normalised snapshot that the
 * derivation returned. The fixtures share the database handle and a log of executed statements,
 * which proves how many queries a walk makes. Host tables must exist before anything is
 * registered, and the chat-retry fixture adds a source request on top of that.
 */
#include "zelnor/nativeprotocol/prepared_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/chat_retry.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_internal.h"
#include "zelnor/nativeprotocol/rows.h"
#include "zelnor/orm/errors.h"

namespace zelnor::nativeprotocol {
namespace {

// Rows and reads use this one scope unless a test changes a field of a copy. Such a copy stands
// for another tenant of the table or for an invalid scope, while the rows already stored stay
// under the original scope key.
Scope StoreScope() {
  return Scope{"https://runtime.example/",
               "tenant-1",
               "42",
               "task-1",
               "native-members-v1",
               "environment=prod;runtime_queue=tob-native"};
}

// The output slot is fixed, so the handle alone tells the members of one batch apart. Two members
// with the same handle in one request would be refused as duplicates, which is why batches here
// use h1 and h2. The execution is taken as written, so a test can pass text that is not canonical.
PreparedMember StoreMember(std::string handle, std::string node, std::string execution) {
  PreparedMember m;
  m.LogicalHandle = std::move(handle);
  m.OutputSlot = "image";
  m.NodeID = std::move(node);
  m.NodeInterface = "media.generate.image";
  m.Execution.bytes = std::move(execution);
  return m;
}

// Fixture for tests that need the host tables. Registered requests and raw rows land in the same
// table under the key of StoreScope, so the walk meets both kinds.
class PreparedStoreTest : public testsupport::PostgresSessionTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // asked for here before the database is used.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(testsupport::CreateHostTables(ctx_, db_));
  }

  // Prepares and registers a request; returns it with its normalised snapshot.
  std::pair<PreparedRequest, PreparedSnapshot> Register(std::string_view operation,
                                                        std::vector<PreparedMember> members,
                                                        std::string_view options) {
    // Filled by the derivation with the normalised form: members sorted by handle and slot,
    // executions canonical. Tests compare reads with this and not with the arguments they passed.
    PreparedSnapshot snapshot;
    auto prepared = newPreparedRequest(StoreScope(), operation, members, options, &snapshot);
    ZELNOR_EXPECT_OK(prepared);
    // The failure is already recorded. The empty pair keeps the helper from dereferencing a
    // missing request, and the caller goes on with an empty id.
    if (!prepared) return {};
    Status registered = NewStore(db_).RegisterRequest(ctx_, StoreScope(), prepared->Request);
    ZELNOR_EXPECT_OK(registered);
    return {*prepared, snapshot};
  }

  // Stores a request row as given, bypassing the store's checks.
  void PutRaw(const std::string& key, const Request& request) {
    // The row key is passed apart from the request's own id, so a test can make the two disagree.
    // The payload is the plain marshalled request, the same form that the walk decodes.
    NativeCoreRequestPO row;
    row.Key = key;
    row.ScopeKey = *StoreScope().key();
    std::string payload = *json::Marshal(request);
    row.Payload.assign(payload.begin(), payload.end());
    ZELNOR_ASSERT_OK(db_.Model<NativeCoreRequestPO>().Create(ctx_, &row));
  }

  // Counts the walk's page queries in the statement log by the "key > " of their cursor condition.
  // The log keeps growing, so clear it just before the walk that is to be measured.
  size_t PageQueries() const {
    size_t n = 0;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find("key > ") != std::string::npos) ++n;
    }
    return n;
  }

  Context ctx_ = Context::Background();
};

// The members are passed as h2, h1 and must come back as h1, h2, each ref still beside its own
// member. The execution { "a" : 1 } comes back without its spaces.
TEST_F(PreparedStoreTest, ReadPreparedMembersReturnsTheStoredSnapshotAndRefs) {
  auto [prepared, snapshot] = Register(
      "op-1", {StoreMember("h2", "n2", R"({"b":1})"), StoreMember("h1", "n1", R"({ "a" : 1 })")},
      R"({"plan":"x"})");
  auto read = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), prepared.Request.ID);
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(read->Snapshot, snapshot);
  EXPECT_EQ(read->Snapshot.Members[0].LogicalHandle, "h1");
  EXPECT_EQ(read->Snapshot.Members[0].Execution.bytes, R"({"a":1})");
  EXPECT_EQ(read->Refs, prepared.Refs);

  // A well-formed id with no row gets past the argument check, so the store's not-found error must
  // come through unchanged and not as ErrInvalid.
  auto missing = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), std::string(64, 'f'));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound)) << missing.error().Text();

  // The backend lane is part of the scope key, so an id that exists in one lane is simply not
  // found from another.
  Scope otherLane = StoreScope();
  otherLane.BackendLane = "environment=beta;runtime_queue=tob-native";
  auto elsewhere = ReadPreparedMembers(NewStore(db_), ctx_, otherLane, prepared.Request.ID);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().Is(orm::ErrRecordNotFound));

  // Empty, padded and 513-byte ids are refused as arguments. ErrInvalid, as opposed to not found,
  // shows that they never reached the lookup.
  for (std::string id : {std::string(""), " " + prepared.Request.ID, std::string(513, 'a')}) {
    auto refused = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrInvalid));
  }
  // The id is a good one here, so the refusal can only come from the scope, which has no key
  // without a task id.
  Scope blank = StoreScope();
  blank.TaskID = "";
  auto noScope = ReadPreparedMembers(NewStore(db_), ctx_, blank, prepared.Request.ID);
  ASSERT_FALSE(noScope.has_value());
  EXPECT_TRUE(noScope.error().Is(ErrInvalid));
}

// Options in every form canonical JSON rewrites (HTML characters, escapes, numbers, key order,
// white space, nesting) read back and re-verify, by key and in the walk alike.
TEST_F(PreparedStoreTest, StoredRequestsOfEveryOptionFormVerify) {
  // The fourth entry repeats the snapshot's own key names inside the options and holds a string
  // that looks like the end of a snapshot. It would break a derivation that placed the options by
  // searching the text. The last entry has the line and paragraph separators as raw UTF-8 bytes,
  // where the first has one as an escape.
  const std::vector<std::string> options = {
      R"({"z":"<a&b>","a":"\u00e9\u2028\/","n":[1.0,-0,1e2,12345678901234567890]})",
      R"({ "plan" : { "b" : [ {}, [] ], "a" : "x\"y\\z" }, "canvas_id" : "c" })",
      R"({"k":"\u003c\ud83d\ude00\t"})",
      R"({"version":1,"options":{"version":1},"members":[],"x":",\"version\":1}"})",
      "{\"s\":\"\xe2\x80\xa8 & \xe2\x80\xa9\",\"K\":\"</k>\"}",
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < options.size(); ++i) {
    SCOPED_TRACE(options[i]);
    auto [prepared, snapshot] =
        Register("op-" + std::to_string(i), {StoreMember("h", "n", R"({"e":"<>"})")}, options[i]);
    ids.push_back(prepared.Request.ID);
    auto read = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), prepared.Request.ID);
    ZELNOR_ASSERT_OK(read);
    // (The decoded snapshot's raw JSON is the same JSON, not always in the same bytes.)
    EXPECT_EQ(CanonicalJSON(read->Snapshot.Options.bytes).value_or(""), snapshot.Options.bytes);
    EXPECT_EQ(read->Snapshot.OperationID, snapshot.OperationID);
    EXPECT_EQ(read->Refs, prepared.Refs);
  }
  // Ids are digests and follow no registration order, while the walk goes by ascending key, so the
  // expected list is sorted first.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> visited;
  // The walk hands over what the read by key returns.
  Status walked = VisitPreparedMembers(NewStore(db_), ctx_, StoreScope(),
                                       [&](const Request& request, const PreparedSnapshot& snapshot,
                                           const std::vector<MemberRef>& refs) -> Status {
                                         visited.push_back(request.ID);
                                         // Reading by key inside the visitor works because the
                                         // walk holds its page in memory. It also compares two
                                         // routes to the same result: the walk may decode the
                                         // snapshot from the payload parse it already has, while
                                         // the read by key parses the options text again.
                                         auto read = ReadPreparedMembers(NewStore(db_), ctx_,
                                                                         StoreScope(), request.ID);
                                         ZELNOR_EXPECT_OK(read);
                                         if (read) {
                                           EXPECT_EQ(snapshot, read->Snapshot);
                                           EXPECT_EQ(refs, read->Refs);
                                         }
                                         return Ok();
                                       });
  ZELNOR_ASSERT_OK(walked);
  EXPECT_EQ(visited, ids);
}

// Each altered text is stored as a consistent request whose id matches its own members and
// options. What must be refused is therefore the content of the snapshot, not a mismatch between
// row key and payload.
TEST_F(PreparedStoreTest, StoredRequestsThatAreNotFaithfulSnapshotsAreRefused) {
  auto [prepared, snapshot] = Register("op-1", {StoreMember("h1", "n1", R"({"a":1})")}, "{}");
  const std::string options = prepared.Request.Options.bytes;

  // Keys that decode into a declared field under case folding, before and after the options, or
  // an unknown one among them: each stored text derives its own request id (NewRequest), the
  // snapshot read from it does not derive that id.
  const std::string tail = R"(,"version":1})";
  // The slices below rely on "version" being the last key of the canonical snapshot. The check
  // stops the test here if that layout changes, before any offset is computed from it.
  ASSERT_TRUE(options.ends_with(tail));
  const std::string head = options.substr(0, options.find(R"("options":)"));
  // The options value lies between head and tail. "options": takes 10 bytes, so the value starts
  // at head.size() + 10, and what is left after removing head, those 10 bytes and the tail is its
  // length: 2 for the {} used here.
  const std::string storedOptions =
      options.substr(head.size() + 10, options.size() - head.size() - 10 - tail.size());
  // Members out of their order (the derivation sorts them by handle and slot).
  const size_t open = options.find(R"("members":[)") + 11;
  // Points at the closing bracket of the member list. With open just behind the 11 bytes of
  // "members":[, the text between them is the single member object without brackets.
  const size_t close = options.find(R"(],"operation_id")");
  const std::string member = options.substr(open, close - open);
  std::string earlier = member;
  // The replaced text "logical_handle":"h1" is 21 bytes long. Handle h0 sorts before h1, so a list
  // holding h1 and then h0 is not in the order that the derivation produces.
  earlier.replace(earlier.find(R"("logical_handle":"h1")"), 21, R"("logical_handle":"h0")");
  const std::vector<std::pair<std::string, std::string>> folded = {
      {"members out of order",
       options.substr(0, open) + member + "," + earlier + options.substr(close)},
      {"a key folding onto version after the options",
       head + R"("options":)" + storedOptions + R"(,"versioN":1,"version":1})"},
      {"a key folding onto options after them",
       head + R"("options":)" + storedOptions + ",\"option\u017f\":{}" + tail},
      {"an options object of its own after them",
       head + R"("options":)" + storedOptions + R"(,"optionsx":{})" + tail},
      {"a key folding onto options before them", R"({"Options":{"z":1},)" + options.substr(1)},
  };
  for (const auto& [name, text] : folded) {
    SCOPED_TRACE(name);
    // Canonical text is stored so that the walk can decode from the payload's own parse, while the
    // read by key parses the text anew. Both must reject it.
    auto canonical = CanonicalJSON(text);
    ZELNOR_ASSERT_OK(canonical);
    auto request = NewRequest(StoreScope(), prepared.Refs, *canonical);
    ZELNOR_ASSERT_OK(request);
    PutRaw(request->ID, *request);
    auto read = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), request->ID);
    ASSERT_FALSE(read.has_value());
    // Both kinds are accepted because the texts fail at different steps: an unknown key stops the
    // strict decoder with ErrInvalid, while a text that decodes but derives another id ends in
    // ErrConflict.
    EXPECT_TRUE(read.error().Is(ErrConflict) || read.error().Is(ErrInvalid)) << read.error().Text();
    Status walked = VisitPreparedRequests(
        NewStore(db_), ctx_, StoreScope(),
        [](const Request&, const PreparedSnapshot&) -> Status { return Ok(); });
    ASSERT_FALSE(walked.ok());
    // The registered row is still in the table and verifies, so the walk's error is that of the
    // altered row. Equal text shows that the walk and the read by key fail at the same step.
    EXPECT_EQ(walked.error().Text(), read.error().Text());
    // Without this the next case's walk could stop at this row, if its key sorts first, and report
    // the wrong error.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "DELETE FROM agent_native_core_requests WHERE key = ?", request->ID));
  }

  // An extra key inside a member: the request rules accept it, the strict snapshot read does not.
  std::string extra = options;
  // Placed before "logical_handle", the new key keeps the member's keys in sorted order, so the
  // unknown key is the only thing wrong with the text.
  extra.insert(extra.find(R"("logical_handle")"), R"("extra":1,)");
  auto withExtra = NewRequest(StoreScope(), prepared.Refs, extra);
  ZELNOR_ASSERT_OK(withExtra);
  PutRaw(withExtra->ID, *withExtra);
  auto extraRead = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), withExtra->ID);
  ASSERT_FALSE(extraRead.has_value());
  EXPECT_TRUE(extraRead.error().Is(ErrInvalid)) << extraRead.error().Text();

  // Version 2.
  std::string version = options;
  version.replace(version.find(R"("version":1)"), 11, R"("version":2)");
  // The id is derived from the version 2 text itself, so it would match. The version check comes
  // before the derivation and refuses the snapshot first.
  auto withVersion = NewRequest(StoreScope(), prepared.Refs, version);
  PutRaw(withVersion->ID, *withVersion);
  auto versionRead = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), withVersion->ID);
  ASSERT_FALSE(versionRead.has_value());
  EXPECT_TRUE(versionRead.error().Is(ErrInvalid)) << versionRead.error().Text();

  // A label changed in the stored payload under the old id: the id no longer derives.
  Request altered = prepared.Request;
  std::string relabelled = options;
  relabelled.insert(relabelled.find(R"("output_slot")"), R"("node_label":"changed",)");
  altered.Options.bytes = relabelled;
  // Row key, payload id and requested id all agree here, so the refusal has to come from deriving
  // the id again.
  PutRaw(std::string(64, 'a'), Request{std::string(64, 'a'), altered.Members, altered.Options});
  auto alteredRead = ReadPreparedMembers(NewStore(db_), ctx_, StoreScope(), std::string(64, 'a'));
  ASSERT_FALSE(alteredRead.has_value());
  EXPECT_TRUE(alteredRead.error().Is(ErrConflict)) << alteredRead.error().Text();
}

TEST_F(PreparedStoreTest, WalkReadsPagesOf32InKeyOrder) {
  struct Case {
    int requests;
    size_t pages;
  };
  // Only a page with fewer than 32 rows ends the walk. 40 requests give pages of 32 and 8, exactly
  // 32 give a full page and then an empty one, and none still costs one query.
  for (const Case& c : {Case{40, 2}, Case{32, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.requests);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_native_core_requests"));
    std::vector<std::string> ids;
    for (int i = 0; i < c.requests; ++i) {
      ids.push_back(Register("op-" + std::to_string(i), {StoreMember("h", "n", R"({"i":1})")}, "{}")
                        .first.Request.ID);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> visited;
    // Registering the requests ran statements too. Clearing after the setup leaves only the walk's
    // own in the log, which the total count further down depends on.
    statements_.Clear();
    Status walked =
        VisitPreparedMembers(NewStore(db_), ctx_, StoreScope(),
                             [&](const Request& request, const PreparedSnapshot& snapshot,
                                 const std::vector<MemberRef>& refs) {
                               visited.push_back(request.ID);
                               EXPECT_EQ(refs.size(), snapshot.Members.size());
                               return Ok();
                             });
    ZELNOR_ASSERT_OK(walked);
    EXPECT_EQ(visited, ids);
    EXPECT_EQ(PageQueries(), c.pages);
    // Each request is verified from its page's row: the pages are all the walk reads.
    EXPECT_EQ(statements_.Sql().size(), c.pages);
  }
}

TEST_F(PreparedStoreTest, WalkStopsAtTheFirstError) {
  for (int i = 0; i < 3; ++i)
    Register("op-" + std::to_string(i), {StoreMember("h", "n", "{}")}, "{}");
  // Compared by identity with Is below, so the test fails if the walk replaces the visitor's error
  // with one of its own.
  const Error stop = Errorf("stop here");
  int calls = 0;
  Status walked = VisitPreparedRequests(NewStore(db_), ctx_, StoreScope(),
                                        [&](const Request&, const PreparedSnapshot&) -> Status {
                                          ++calls;
                                          return stop;
                                        });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(walked.error().Is(stop));
  // VisitPreparedRequests would wrap the visitor in a lambda that is never empty, so it has to
  // hand an empty one on as null for the walk to refuse it.
  EXPECT_TRUE(
      VisitPreparedRequests(NewStore(db_), ctx_, StoreScope(), nullptr).error().Is(ErrInvalid));

  // A row whose payload is another request than its key.
  auto [prepared, snapshot] = Register("op-9", {StoreMember("h", "n", "{}")}, "{}");
  // The payload is a valid request, but its id is not the row's key. The walk compares the two
  // before it verifies anything, so the visitor does not see this row.
  PutRaw(std::string(64, '0'), prepared.Request);
  Status mismatch =
      VisitPreparedRequests(NewStore(db_), ctx_, StoreScope(),
                            [](const Request&, const PreparedSnapshot&) { return Ok(); });
  EXPECT_TRUE(mismatch.error().Is(ErrConflict)) << mismatch.error().Text();
}

// Builds the options by pasting text, without escaping. The nodes are ready JSON strings with
// commas between them, as in "n1","n2", and extra must start with its own comma because it follows
// the closing bracket of the list.
std::string TargetOptions(std::string_view id, std::string_view revision, std::string_view canvas,
                          std::string_view nodes, std::string_view extra = "") {
  return R"({"target_scope_id":")" + std::string(id) + R"(","graph_revision":")" +
         std::string(revision) + R"(","canvas_id":")" + std::string(canvas) +
         R"(","target_node_ids":[)" + std::string(nodes) + "]" + std::string(extra) + "}";
}

TEST_F(PreparedStoreTest, TargetScopeCheck) {
  // The scope that most cases are measured against: operation op-1, canvas c1, revision r1, nodes
  // n1 and n2.
  Register("op-1", {StoreMember("h", "n", "{}")},
           TargetOptions("ts-a", "r1", "c1", R"("n1","n2")"));
  // This scope belongs to a scope retry, so its id stays taken even for an identical request. Its
  // node n7 is used by no other stored scope, which keeps it out of the shared-node cases.
  Register("op-1", {StoreMember("h2", "n", "{}")},
           TargetOptions("ts-c", "r1", "c1", R"("n7")", R"(,"scope_retry_request_id":"req-0")"));
  // Becomes "n0" to "n32", 33 different nodes, so that the number of targets is the only thing
  // wrong in its case.
  std::string many;
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
  enum Want { kOK, kInvalid, kConflict };
  struct Case {
    std::string name;
    std::string operation;
    std::string options;
    Want want;
  };
  // A clash over nodes needs the same operation, the same canvas, another revision and a common
  // node. Scope ts-b at r2 with n2 and n5 meets ts-a at r1 on n2 and is refused; changing any one
  // of the four conditions makes it pass. The kInvalid cases fail while the new options are read,
  // before any stored row is looked at. The case without a scope passes despite its repeated node,
  // since there is nothing to check.
  const std::vector<Case> cases = {
      {"same scope, nodes reordered", "op-1", TargetOptions("ts-a", "r1", "c1", R"("n2","n1")"),
       kOK},
      {"same scope, one node more", "op-1", TargetOptions("ts-a", "r1", "c1", R"("n1","n2","n3")"),
       kConflict},
      {"same scope, another operation", "op-2", TargetOptions("ts-a", "r1", "c1", R"("n1","n2")"),
       kConflict},
      {"same scope id as a scope retry", "op-1", TargetOptions("ts-c", "r1", "c1", R"("n7")"),
       kConflict},
      {"new revision sharing a node", "op-1", TargetOptions("ts-b", "r2", "c1", R"("n2","n5")"),
       kConflict},
      {"new revision, disjoint", "op-1", TargetOptions("ts-b", "r2", "c1", R"("n5")"), kOK},
      {"same revision sharing a node", "op-1", TargetOptions("ts-b", "r1", "c1", R"("n2")"), kOK},
      {"another canvas sharing a node", "op-1", TargetOptions("ts-b", "r2", "c2", R"("n2")"), kOK},
      {"another operation sharing a node", "op-2", TargetOptions("ts-b", "r2", "c1", R"("n2")"),
       kOK},
      {"no scope", "op-2", R"({"canvas_id":"c1","target_node_ids":["n1","n1"]})", kOK},
      {"revision without a scope id", "op-1", TargetOptions("", "r1", "c1", R"("n1")"), kInvalid},
      {"scope id without a revision", "op-1", TargetOptions("ts-x", "", "c1", R"("n1")"), kInvalid},
      {"no canvas", "op-1", TargetOptions("ts-x", "r1", "", R"("n1")"), kInvalid},
      {"no targets", "op-1", TargetOptions("ts-x", "r1", "c1", ""), kInvalid},
      {"33 targets", "op-1", TargetOptions("ts-x", "r1", "c1", many), kInvalid},
      {"blank target", "op-1", TargetOptions("ts-x", "r1", "c1", R"("n1"," ")"), kInvalid},
      {"repeated target", "op-1", TargetOptions("ts-x", "r1", "c1", R"("n1","n1")"), kInvalid},
      {"513-byte scope id", "op-1", TargetOptions(std::string(513, 's'), "r1", "c1", R"("n1")"),
       kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked =
        ValidatePreparedTargetScope(NewStore(db_), ctx_, StoreScope(), c.operation, c.options);
    switch (c.want) {
      case kOK:
        ZELNOR_EXPECT_OK(checked);
        break;
      case kInvalid:
        EXPECT_TRUE(checked.error().Is(ErrInvalid)) << checked.error().Text();
        break;
      case kConflict:
        EXPECT_TRUE(checked.error().Is(ErrConflict)) << checked.error().Text();
        break;
    }
  }
  // Options that are not an object must fail, but the kind of error is left open here.
  EXPECT_FALSE(ValidatePreparedTargetScope(NewStore(db_), ctx_, StoreScope(), "op-1", "[]").ok());
}

// Stored scopes whose options canonical JSON rewrote (key order, white space, HTML characters,
// escapes) and whose keys match under case folding are read as written.
TEST_F(PreparedStoreTest, TargetScopeCheckReadsStoredOptionsInEveryForm) {
  // The nodes are stored as n2, n1 and the canvas as an escaped c>1. The cases below write the
  // same values in plain form and sorted, and must still count as the same scope.
  Register("op-1", {StoreMember("h", "n", "{}")},
           R"({ "target_node_ids" : ["n2","n1"], "graph_revision":"r<1>", "target_scope_id":)"
           R"("ts&a", "canvas_id":"c\u003e1", "pad":"\u2028" })");
  // Canonical form keeps the spelling of keys, so these reach the check in mixed case and match
  // only through the decoder's case folding.
  Register("op-1", {StoreMember("h2", "n", "{}")},
           R"({"TARGET_SCOPE_ID":"ts-f","Graph_Revision":"r1","canvas_ID":"c>1",)"
           R"("target_node_ids":["n9"]})");
  struct Case {
    std::string name;
    std::string operation;
    std::string options;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the same scope", "op-1", TargetOptions("ts&a", "r<1>", "c>1", R"("n1","n2")"), true},
      {"the same scope id, another operation", "op-2",
       TargetOptions("ts&a", "r<1>", "c>1", R"("n1","n2")"), false},
      {"a new revision sharing a node", "op-1", TargetOptions("ts-b", "r2", "c>1", R"("n1")"),
       false},
      {"the folded scope id, another operation", "op-2",
       TargetOptions("ts-f", "r1", "c>1", R"("n9")"), false},
      {"the folded scope again", "op-1", TargetOptions("ts-f", "r1", "c>1", R"("n9")"), true},
      {"a new revision sharing the folded scope's node", "op-1",
       TargetOptions("ts-g", "r3", "c>1", R"("n9")"), false},
  };
  // A scope that was misread or overlooked would let the conflict cases pass, so those cases prove
  // the stored values were found, and the accepted ones prove they compare equal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked =
        ValidatePreparedTargetScope(NewStore(db_), ctx_, StoreScope(), c.operation, c.options);
    if (c.ok) {
      ZELNOR_EXPECT_OK(checked);
    } else {
      EXPECT_TRUE(checked.error().Is(ErrConflict)) << checked.error().Text();
    }
  }
}

// Operation and scope are repeated exactly, which would be accepted for an ordinary request. The
// conflict comes from the chat retry in the stored options. The source it lists has no stored
// request, and needs none, because the target-scope check does not follow sources.
TEST_F(PreparedStoreTest, TargetScopeOfAStoredChatRetryIsTaken) {
  const std::string chat =
      R"(,"chat_retry":{"source_revision":"r0","sources":[{"member_id":"m","attempt_id":"a",)"
      R"("config_hash":"h","request_id":"q","node_id":"n1"}]})";
  Register("op-1", {StoreMember("h", "n", "{}")},
           TargetOptions("ts-r", "r1", "c1", R"("n1")", chat));
  Status checked = ValidatePreparedTargetScope(NewStore(db_), ctx_, StoreScope(), "op-1",
                                               TargetOptions("ts-r", "r1", "c1", R"("n1")", chat));
  EXPECT_TRUE(checked.error().Is(ErrConflict)) << checked.error().Text();
}

// Adds a stored source request and builders for a retry of its first member. The retry itself is
// never registered, since ValidateChatRetryMember takes its snapshot as an argument and reads only
// the source request.
class ChatRetryMemberTest : public PreparedStoreTest {
 protected:
  void SetUp() override {
    PreparedStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [prepared, snapshot] = Register(
        "op-1",
        {StoreMember("h1", "n1", R"({"seed":1})"), StoreMember("h2", "n2", R"({"seed":2})")},
        R"({"graph_revision":"r1"})");
    sourceRequest_ = prepared.Request.ID;
    // Refs are in member order, and h1 sorts before h2, so index 0 is the ref of node n1.
    source_ = ChatRetrySource{prepared.Refs[0], sourceRequest_, "n1"};
  }

  // A chat-retry member of n1 re-running the source with a new seed at revision r2.
  PreparedMember RetryMember() const {
    PreparedMember m = StoreMember("h1", "n1", R"({"seed":1})");
    PreparedRetryAttempt retry;
    retry.Source = source_.Ref;
    retry.Execution.bytes = R"({"seed":9})";
    // The validator derives this id again from the listed source, the retry's execution and the
    // graph revision in the snapshot's options. The r2 here must therefore stay the same as in
    // RetrySnapshot.
    retry.OperationID = *ChatRetryOperation(source_, retry.Execution.bytes, "r2");
    m.RetryAttempt = retry;
    return m;
  }

  // The operation can be overridden to claim a different one from that of the source request. The
  // retry member stays valid either way, as its operation id does not depend on this value.
  PreparedSnapshot RetrySnapshot(const ChatRetrySource& listed,
                                 std::string operation = "op-1") const {
    PreparedSnapshot snapshot;
    snapshot.OperationID = std::move(operation);
    snapshot.Members = {RetryMember()};
    snapshot.Options.bytes =
        R"({"graph_revision":"r2","chat_retry":{"source_revision":"r1","sources":[)" +
        *json::Marshal(listed) + "]}}";
    return snapshot;
  }

  std::string sourceRequest_;
  ChatRetrySource source_;
};

// Each refused case departs from the faithful retry in one point and keeps the earlier checks
// satisfied, so that it reaches the check it is meant for.
TEST_F(ChatRetryMemberTest, AcceptsAFaithfulRetryAndRefusesTheRest) {
  enum Want { kOK, kConflict, kNotFound };
  struct Case {
    std::string name;
    PreparedSnapshot snapshot;
    PreparedMember member;
    Want want;
  };
  std::vector<Case> cases;
  cases.push_back({"faithful", RetrySnapshot(source_), RetryMember(), kOK});
  {
    PreparedMember m = RetryMember();
    // The operation id still derives, because it is built from the retry's execution. The
    // difference shows only when the member's own execution is compared with the stored source
    // member's, seed 9 against seed 1.
    m.Execution.bytes = R"({"seed":9})";  // the change belongs in the retry attempt
    cases.push_back(
        {"own execution differs from the source's", RetrySnapshot(source_), m, kConflict});
  }
  {
    PreparedMember m = RetryMember();
    m.RetryAttempt->Source.AttemptID = "another";
    cases.push_back({"retry names another source ref", RetrySnapshot(source_), m, kConflict});
  }
  {
    PreparedMember m = RetryMember();
    // The source ref still matches the listed one, so the member gets as far as the comparison of
    // operation ids.
    m.RetryAttempt->OperationID = "chat_retry_" + std::string(64, '0');
    cases.push_back(
        {"operation not derived from the source", RetrySnapshot(source_), m, kConflict});
  }
  {
    PreparedMember m = RetryMember();
    m.RetryAttempt.reset();
    cases.push_back({"no retry attempt", RetrySnapshot(source_), m, kConflict});
  }
  {
    PreparedMember m = RetryMember();
    m.NodeID = "n3";
    cases.push_back({"no source of its node", RetrySnapshot(source_), m, kConflict});
  }
  {
    PreparedSnapshot plain = RetrySnapshot(source_);
    plain.Options.bytes = R"({"graph_revision":"r2"})";
    cases.push_back({"request is no chat retry", plain, RetryMember(), kConflict});
  }
  // Fails only after the source request has been read, when its op-1 is compared with the
  // snapshot's op-2.
  cases.push_back({"source request of another operation", RetrySnapshot(source_, "op-2"),
                   RetryMember(), kConflict});
  {
    ChatRetrySource unknown = source_;
    unknown.RequestID = std::string(64, 'e');
    PreparedMember m = RetryMember();
    // The operation id is derived again for the changed source, so that the check on it passes and
    // the read of the source request is reached. The read's not-found error must then come back
    // unchanged, not turned into ErrConflict.
    m.RetryAttempt->OperationID = *ChatRetryOperation(unknown, m.ExecutionSnapshot().bytes, "r2");
    cases.push_back({"source request not found", RetrySnapshot(unknown), m, kNotFound});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked =
        ValidateChatRetryMember(NewStore(db_), ctx_, StoreScope(), c.snapshot, c.member);
    switch (c.want) {
      case kOK:
        ZELNOR_EXPECT_OK(checked);
        break;
      case kConflict:
        EXPECT_TRUE(checked.error().Is(ErrConflict)) << checked.error().Text();
        break;
      case kNotFound:
        EXPECT_TRUE(checked.error().Is(orm::ErrRecordNotFound)) << checked.error().Text();
        break;
    }
  }
}

}  // namespace
}  // namespace zelnor::nativeprotocol
