/*
 * Checks the values derived from a generation record, first on records built in memory and then on
 * the table in a PostgreSQL session. The derivation tests start from a valid record or snapshot
 * and change one thing at a time, so a failure points at a single rule. The table tests migrate
 * twice, compare the server's own description of the table, and then insert rows that differ just
 * enough to hit one unique index.
 */
#include "zelnor/capability/generationstore/operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/database/errors.h"

namespace zelnor::capabilitygeneration {
namespace {

namespace plombilling = common::plombilling;

// Only the fields that the count, node id and prompt accessors read are set; the rest keep their
// defaults.
Record ImageRecord(std::string input) {
  Record r;
  r.ID = "gen-1";
  r.MediaType = "image";
  r.NodeID = "X";
  r.InputJSON = std::move(input);
  return r;
}

// One table drives three accessors, since node ids and run ids both follow from the count.
TEST(GenerationRecordTest, ImageCountNodeIDsAndRunIDs) {
  struct Case {
    std::string name;
    std::string media_type;
    std::string input;
    int count;
    std::vector<std::string> node_ids;
    std::string run_id_of_r7;
  };
  // The run id expected whenever the count is below 2, including the unusable count 0.
  const std::string single = "capability-generation:gen-1";
  // The rows cover three outcomes. Absent or null counts, empty input and other media types give
  // 1; 2 and 4 are taken as they are; 5, 0, -1, a text count, cut-off JSON and a list all give 0,
  // which also leaves the node id list empty.
  const std::vector<Case> cases = {
      {"video with count 3", "video", R"({"count":3})", 1, {"X"}, single},
      {"image without input", "image", "", 1, {"X"}, single},
      {"image without count", "image", R"({"prompt":"a"})", 1, {"X"}, single},
      {"image with null count", "image", R"({"count":null})", 1, {"X"}, single},
      {"image with count 1", "image", R"({"count":1})", 1, {"X"}, single},
      {"image with count 2", "image", R"({"count":2})", 2, {"X", "X-2"}, single + ":r7"},
      {"image with count 4",
       "image",
       R"({"count":4})",
       4,
       {"X", "X-2", "X-3", "X-4"},
       single + ":r7"},
      {"image with count 5", "image", R"({"count":5})", 0, {}, single},
      {"image with count 0", "image", R"({"count":0})", 0, {}, single},
      {"image with negative count", "image", R"({"count":-1})", 0, {}, single},
      {"image with text count", "image", R"({"count":"2"})", 0, {}, single},
      {"image with broken input", "image", R"({"count":)", 0, {}, single},
      {"image with a list as input", "image", "[1]", 0, {}, single},
      {"media type written otherwise", "Image", R"({"count":4})", 1, {"X"}, single},
  };
  for (const Case& c : cases) {
    Record r = ImageRecord(c.input);
    r.MediaType = c.media_type;
    EXPECT_EQ(r.ImageCount(), c.count) << c.name;
    EXPECT_EQ(r.NodeIDs(), c.node_ids) << c.name;
    EXPECT_EQ(r.ClientRunIDFor("r7"), c.run_id_of_r7) << c.name;
  }
  // With count 4 the valid indexes are 0 to 3, so 4 and -1 lie just outside on either side.
  const Record four = ImageRecord(R"({"count":4})");
  EXPECT_EQ(four.NodeIDAt(4), "");
  EXPECT_EQ(four.NodeIDAt(-1), "");
  EXPECT_EQ(four.NodeIDAt(3), "X-4");
  // The count is still 4 here, so the empty result comes from the missing node id alone.
  Record no_node = four;
  no_node.NodeID.clear();
  EXPECT_EQ(no_node.NodeIDAt(0), "");
  EXPECT_EQ(four.SourceID(), "capability-generation:gen-1");
}

TEST(GenerationRecordTest, PromptAt) {
  // The second entry of prompts is empty on purpose: index 1 is inside the list but must still
  // fall back to "base".
  const std::string input = R"({"prompt":"base","prompts":["first",""],"count":2})";
  const Record image = ImageRecord(input);
  EXPECT_EQ(image.PromptAt(0), "first");
  EXPECT_EQ(image.PromptAt(1), "base");
  // Index 7 lies beyond both the list and the count of 2, and still gets the shared prompt.
  EXPECT_EQ(image.PromptAt(7), "base");
  EXPECT_EQ(image.PromptAt(-1), "base");
  Record video = image;
  // The same input under another media type: "first" is ignored.
  video.MediaType = "video";
  EXPECT_EQ(video.PromptAt(0), "base");
  EXPECT_EQ(ImageRecord("").PromptAt(0), "");
  EXPECT_EQ(ImageRecord(R"({"prompt":1})").PromptAt(0), "");
  // The text in prompts fails the whole decode, so the valid prompt "p" is lost with it.
  EXPECT_EQ(ImageRecord(R"({"prompts":"x","prompt":"p"})").PromptAt(0), "");
}

// A personal-key generation whose stored snapshot matches it.
Record PersonalKeyRecord(const plombilling::Snapshot& s, std::string application) {
  Record r;
  r.ID = "gen-2";
  r.ApplicationID = std::move(application);
  r.UserID = s.UserID;
  r.WorkspaceID = s.WorkspaceID;
  r.ProjectID = s.ProjectID;
  r.AuthOrigin = "personal_key";
  r.GlobalUID = s.GlobalUID;
  r.KeyID = s.KeyID;
  // The result is dereferenced unchecked, so the snapshot passed in must be one that Encode
  // accepts.
  r.BillingSnapshotJSON = *plombilling::Encode(s);
  r.Environment = "prod";
  r.BackendLane = "lane-b";
  return r;
}

// The base snapshot for the hosted "zelnor-plom" application. It sets no Ostrande workspace, which
// a later check relies on.
plombilling::Snapshot PlomSnapshot() {
  plombilling::Snapshot s;
  s.Version = 1;
  s.KeyID = "key-1";
  s.UserID = 42;
  s.GlobalUID = "gu-42";
  s.ProjectID = "proj-1";
  s.WorkspaceID = "ws-1";
  s.OwnerID = "owner-1";
  s.ProductScope = "PLOM";
  s.UsageScope = "GENERAL";
  return s;
}

// Derived from the snapshot above, so the user, key, project and workspace are the same and only
// the product side differs. Owner and Ostrande workspace share the id "ost-9".
plombilling::Snapshot SkeltSnapshot() {
  plombilling::Snapshot s = PlomSnapshot();
  s.Version = 2;
  s.Origin = "skelt_service";
  s.OstrandeWorkspaceID = "ost-9";
  s.OwnerID = "ost-9";
  s.ProductScope = "SKELT";
  return s;
}

TEST(GenerationRecordTest, BillingSnapshotOnlyForConsistentPersonalKeyRecords) {
  // Both snapshots are encoded here first, so one that Encode rejects stops the test before
  // PersonalKeyRecord dereferences a failed result.
  ZELNOR_ASSERT_OK(plombilling::Encode(PlomSnapshot()));
  ZELNOR_ASSERT_OK(plombilling::Encode(SkeltSnapshot()));
  struct Case {
    std::string name;
    Record record;
    bool usable;
  };
  // Takes the record by value, so each case alters its own copy and the shared base stays valid.
  auto with = [](Record r, auto change) {
    change(r);
    return r;
  };
  const Record plom = PersonalKeyRecord(PlomSnapshot(), "zelnor-plom");
  const Record skelt = PersonalKeyRecord(SkeltSnapshot(), "zelnor-skelt");
  // The two crossed cases pair a snapshot of one product with the application of the other. All
  // ids agree there, so only the application check can refuse them. The three grant cases likewise
  // each set one field on an otherwise matching record.
  const std::vector<Case> cases = {
      {"plom", plom, true},
      {"skelt", skelt, true},
      {"owner named and equal", with(plom, [](Record& r) { r.BillingOwnerID = "owner-1"; }), true},
      {"owner named and different", with(plom, [](Record& r) { r.BillingOwnerID = "owner-2"; }),
       false},
      {"skelt snapshot under the plom application",
       PersonalKeyRecord(SkeltSnapshot(), "zelnor-plom"), false},
      {"plom snapshot under the skelt application",
       PersonalKeyRecord(PlomSnapshot(), "zelnor-skelt"), false},
      {"oauth origin", with(plom, [](Record& r) { r.AuthOrigin = ""; }), false},
      {"first party", with(plom, [](Record& r) { r.AuthOrigin = "first_party"; }), false},
      {"other key", with(plom, [](Record& r) { r.KeyID = "key-2"; }), false},
      {"other user", with(plom, [](Record& r) { r.UserID = 43; }), false},
      {"other global uid", with(plom, [](Record& r) { r.GlobalUID = "gu-43"; }), false},
      {"other project", with(plom, [](Record& r) { r.ProjectID = "proj-2"; }), false},
      {"other workspace", with(plom, [](Record& r) { r.WorkspaceID = "ws-2"; }), false},
      {"grant id", with(plom, [](Record& r) { r.GrantID = "grant-1"; }), false},
      {"grant revision", with(plom, [](Record& r) { r.GrantRevision = 1; }), false},
      {"grant expiry",
       with(plom, [](Record& r) { r.GrantExpiresAt = Time::Date(2030, 1, 1, 0, 0, 0, 0, 0); }),
       false},
      {"no snapshot", with(plom, [](Record& r) { r.BillingSnapshotJSON.clear(); }), false},
      {"broken snapshot", with(plom, [](Record& r) { r.BillingSnapshotJSON = "{"; }), false},
  };
  for (const Case& c : cases) {
    Result<plombilling::Snapshot> got = c.record.BillingSnapshot();
    EXPECT_EQ(got.has_value(), c.usable) << c.name;
    // The error is compared with the sentinel itself, so broken JSON must give the same plain
    // refusal as a mismatch.
    if (!got) {
      EXPECT_TRUE(got.error() == capabilityauth::ErrPermissionDenied) << c.name;
    }
  }
  EXPECT_EQ(skelt.OstrandeWorkspace(), "ost-9");
  // This snapshot is accepted, so the empty text comes from the snapshot and not from a refusal.
  EXPECT_EQ(plom.OstrandeWorkspace(), "");
}

TEST(GenerationRecordTest, AccessScopeAndDelegation) {
  Record skelt = PersonalKeyRecord(SkeltSnapshot(), "zelnor-skelt");
  EXPECT_EQ(skelt.Access(), (capabilityauth::ProjectAccess{42, "ws-1", "proj-1"}));
  // The numeric user id 42 appears as text in the scope.
  EXPECT_EQ(skelt.Scope(), (nativeprotocol::Scope{"prod", "zelnor-skelt", "42", "gen-2",
                                                  "capability-generation.v1", "lane-b"}));
  capabilityauth::TaskDelegation d = skelt.Delegation();
  EXPECT_EQ(d.AuthOrigin, "personal_key");
  EXPECT_EQ(d.OstrandeWorkspaceID, "ost-9");
  // Delegation does not fill SourceID, and an absent grant expiry arrives as the default Time.
  EXPECT_EQ(d.SourceID, "");
  EXPECT_EQ(d.GrantExpiresAt, Time());
  EXPECT_EQ(d.ProjectAccess, skelt.Access());

  // A snapshot naming another key: no snapshot, no Ostrande workspace, still the delegation.
  Record other_key = skelt;
  other_key.KeyID = "key-2";
  EXPECT_FALSE(other_key.BillingSnapshot().has_value());
  EXPECT_EQ(other_key.OstrandeWorkspace(), "");
  capabilityauth::TaskDelegation od = other_key.Delegation();
  // The delegation carries the record's own key id, not the one inside the snapshot.
  EXPECT_EQ(od.KeyID, "key-2");
  EXPECT_EQ(od.OstrandeWorkspaceID, "");
  EXPECT_EQ(od.GlobalUID, "gu-42");
  EXPECT_EQ(od.ApplicationID, "zelnor-skelt");

  // AuthOrigin is left empty, so no snapshot is decoded and the grant fields pass through
  // unchanged.
  Record grant;
  grant.GrantID = "grant-1";
  grant.GrantRevision = 3;
  grant.GrantExpiresAt = Time::Date(2031, 2, 3, 4, 5, 6, 0, 0);
  capabilityauth::TaskDelegation gd = grant.Delegation();
  EXPECT_EQ(gd.GrantID, "grant-1");
  EXPECT_EQ(gd.GrantRevision, 3);
  EXPECT_EQ(gd.GrantExpiresAt, Time::Date(2031, 2, 3, 4, 5, 6, 0, 0));
}

class GenerationTableTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();

  // The columns and indexes of the table as the server describes them.
  std::string Describe() {
    // Both queries append to one string, a line per row with "|" after each value. The fixed ORDER
    // BY clauses make two descriptions comparable as plain text.
    std::string out;
    auto append = [&](std::string_view sql) {
      Result<orm::ResultSet> rows = db_.Query(ctx_, sql, std::string(Record::TableName()));
      ZELNOR_EXPECT_OK(rows);
      // A failed query is reported and skipped, since the loop below needs a result set.
      if (!rows) return;
      for (size_t i = 0; i < rows->size(); ++i) {
        // The comma joins two appends into one loop body, so the separator follows NULL values
        // too.
        for (const orm::Value& v : rows->Row(i)) out += v.IsNull() ? "NULL" : v.text(), out += "|";
        out += "\n";
      }
    };
    append(
        "SELECT column_name, data_type, coalesce(character_maximum_length::text, ''), "
        "is_nullable, coalesce(column_default, '') FROM information_schema.columns "
        "WHERE table_name = ? ORDER BY ordinal_position");
    append("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = ? ORDER BY indexname");
    return out;
  }

  // Fills the required columns that have no default. The two parameters are the parts that the
  // uniqueness checks vary.
  Record Row(std::string id, std::string client_request_id) {
    Record r;
    r.ID = std::move(id);
    r.ApplicationID = "app";
    r.UserID = 1;
    r.WorkspaceID = "ws";
    r.ClientRequestID = std::move(client_request_id);
    r.ProjectID = "p";
    r.ThreadID = "t";
    r.NodeID = "n";
    r.MediaType = "image";
    // Exactly 64 characters, the full width of the column.
    r.InputHash = std::string(64, 'a');
    r.InputJSON = "{}";
    r.Environment = "dev";
    r.BackendLane = "main";
    r.ApprovalMode = "auto";
    return r;
  }
};

TEST_F(GenerationTableTest, MigratesOnceWithNamedIndexesAndUniqueness) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Record>(ctx_));
  const std::string first = Describe();
  // Migrating an existing table must change nothing, so the two descriptions have to be equal.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Record>(ctx_));
  EXPECT_EQ(Describe(), first);
  // The text before "|" is the index name and the rest its definition. The column order matters as
  // well as the set, since it comes from the positions in the schema.
  EXPECT_NE(
      first.find("idx_capability_generation_request|CREATE UNIQUE INDEX "
                 "idx_capability_generation_request ON public.capability_generation_operations "
                 "USING btree (application_id, user_id, workspace_id, client_request_id)"),
      std::string::npos)
      << first;
  EXPECT_NE(first.find("CREATE UNIQUE INDEX idx_capability_generation_run ON "
                       "public.capability_generation_operations USING btree (workflow_run_id)"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("CREATE INDEX idx_capability_generation_due ON "
                       "public.capability_generation_operations USING btree (terminal, "
                       "next_attempt_at)"),
            std::string::npos)
      << first;
  // The parts are name, type, length, nullable and default. A text column has no length, hence the
  // empty third part; input_hash below has a length but no default.
  EXPECT_NE(first.find("global_uid|text||NO|''::text|"), std::string::npos) << first;
  EXPECT_NE(first.find("input_hash|character varying|64|NO||"), std::string::npos) << first;

  Record a = Row("g1", "c1");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  EXPECT_EQ(a.CanvasStatus, "pending");  // the database default, read back

  // The primary key is new and the run id is unset, so only the request index can reject this row.
  Record same_request = Row("g2", "c1");
  Status dup = db_.Create(ctx_, &same_request);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(database::IsUniqueConstraintViolation(dup.error()));

  // Absent workflow run ids do not collide; equal ones do.
  Record b = Row("g3", "c3");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &b));
  Record c = Row("g4", "c4");
  c.WorkflowRunID = "run-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &c));
  Record d = Row("g5", "c5");
  // Row id and request id are both new, which leaves the run index as the only cause of the
  // violation.
  d.WorkflowRunID = "run-1";
  Status run_dup = db_.Create(ctx_, &d);
  ASSERT_FALSE(run_dup.ok());
  EXPECT_TRUE(database::IsUniqueConstraintViolation(run_dup.error()));

  // Another user may reuse the client request id.
  Record other_user = Row("g6", "c1");
  // The request id "c1" is already taken by user 1; changing the user alone makes the indexed
  // combination new.
  other_user.UserID = 2;
  ZELNOR_EXPECT_OK(db_.Create(ctx_, &other_user));
}

}  // namespace
}  // namespace zelnor::capabilitygeneration
