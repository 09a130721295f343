/*
 * Checks that an inventory's scope version keeps its stored value and reacts only to the changes
 * meant to count. Three JSON inventories with known hashes drive the tests: one is decoded and
 * hashed, and the result is held against the stored hash, the written-out canonical text, or the
 * hash of an altered copy. ScopeVersion, which streams row texts into the hash, is also held
 * against a hash of the whole marshalled canonical copy. The last test changes the process's TZ
 * variable and puts it back.
 */
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version_internal.h"

namespace zelnor::database {
namespace {

// Stored inventories as the host keeps them, and their scope versions. Applied markers are keyed by
// these versions: a change of the canonical form or of the JSON writer fails here.
struct GoldenVector {
  // Printed when a check fails, to tell which vector of the loop it was.
  const char* name;
  const char* inventory;
  // What ScopeVersion returns, without the profile prefix that ClosureScopeVersion puts in front,
  // for closure inventories too.
  const char* version;
};
// Other tests pick vectors by position, [1] for the two-user closure and [2] for the soft delete,
// so a new vector belongs at the end. The second holds 9223372036854775807, the largest int64_t,
// which a reader going through double would round, and a time with nine fractional digits and a
// +05:30 offset.
const GoldenVector kGoldenVectors[] = {
    {"empty closure",
     R"({"profile_version":"zelnor-account-close-retain-artifacts-v1","identity":{"global_uid":"g"},)"
     R"("users":[],"workspaces":null,"rows":null,"unchecked":["identity.local_binding_absent"]})",
     "262709fdeeab1d72d1d523c300a4a017d486aea5cf669976b2ed47db2d21a24b"},
    {"closure of two users",
     R"({"profile_version":"zelnor-account-close-retain-artifacts-v1","identity":{"global_uid":"g1",)"
     R"("alias_global_uids":["g0"],"product_user_ids":[9223372036854775807],"external_id":"e<1>&"},)"
     R"("users":[{"id":2,"global_uid":"g1","external_id":"","created_at":"2024-02-29T23:59:59.123456789+05:30"},)"
     R"({"id":9223372036854775807,"global_uid":"g0","external_id":"é\u2028","created_at":"2024-01-01T00:00:00Z"}],)"
     R"("workspaces":null,"rows":null,"unchecked":null})",
     "b3946549c866d3d71df98bd8d63289a568666935b000025753844294d19c9462"},
    {"soft delete with rows, workspaces and a handoff",
     R"({"profile_version":"zelnor-admin-soft-delete-20261027-v2","identity":{"global_uid":"g1"},)"
     R"("users":[{"id":1,"global_uid":"g1","external_id":"e1","created_at":"2023-11-14T22:13:20.5Z"}],)"
     R"("workspaces":[{"workspace_id":"w1","ostrande_workspace_id":"pub1","owner_id":1,)"
     R"("created_at":"2023-11-14T22:13:20Z","owned":true,"members":[{"WorkspaceID":"w1","UserID":1,)"
     R"("Role":"owner","CreatedAt":"2023-11-14T22:13:20Z","UpdatedAt":"2024-05-01T00:00:00Z"}]},)"
     R"({"workspace_id":"w2","ostrande_workspace_id":"","owner_id":7,"created_at":"2023-11-14T22:13:20-08:00",)"
     R"("owned":false,"members":[{"WorkspaceID":"w2","UserID":1,"Role":"member","CreatedAt":"2023-11-14T22:13:20Z",)"
     R"("UpdatedAt":"2023-11-14T22:13:20Z"},{"WorkspaceID":"w2","UserID":5,"Role":"member",)"
     R"("CreatedAt":"2023-11-14T22:13:20Z","UpdatedAt":"2023-11-14T22:13:20Z"},{"WorkspaceID":"w2",)"
     R"("UserID":7,"Role":"owner","CreatedAt":"2023-11-14T22:13:20Z","UpdatedAt":"2023-11-14T22:13:20Z"}]}],)"
     R"("thread_handoffs":[{"workspace_id":"wh","ostrande_workspace_id":"pubh","created_at":"2023-11-14T22:13:20Z",)"
     R"("owner":{"id":8,"global_uid":"g8","external_id":"e8","created_at":"2023-11-14T22:13:20Z"}}],)"
     R"("rows":{"projects":[{"project_id":"p2","workspace_id":"w1","ostrande_workspace_id":"pub1",)"
     R"("user_id":1,"is_deleted":true,"created_at":"2023-11-14T22:13:20Z"},{"project_id":"p1",)"
     R"("workspace_id":"wh","user_id":8,"main_thread_id":"t9","locator_only":true,)"
     R"("source_table":"threads","created_at":"2023-11-14T22:13:20Z"}],"threads":[{"thread_id":"t1",)"
     R"("project_id":"p1","user_id":1,"status":"running","current_run_id":"r1","completed_chat_turn":3,)"
     R"("title":"a <b> & c","created_at":"2023-11-14T22:13:20.000001Z"}],"personal_api_keys":[{"key_id":"k1",)"
     R"("user_id":1,"revoked_at":null,"created_at":"2023-11-14T22:13:20Z"}]},"unchecked":[]})",
     "6f4ea4ea9aea3ba69b83a67fb96e9b97e30f8ac151add474a65a1a62ca1444db"},
};

// Uses the non-fatal check because it returns a value: gtest's fatal assertions work only in
// functions returning void. After a parse error the test is marked failed but goes on with
// whatever was decoded.
AccountDeletionInventory Decode(const std::string& text) {
  AccountDeletionInventory inv;
  Status st = json::Unmarshal(text, &inv, json::kStrict);
  ZELNOR_EXPECT_OK(st);
  return inv;
}

// An error is recorded as a failure here, so two failing calls that return the same fallback
// cannot pass an equality check unnoticed.
std::string Version(const AccountDeletionInventory& inv) {
  Result<std::string> v = ScopeVersion(inv);
  ZELNOR_EXPECT_OK(v);
  return v.value_or("");
}

TEST(ScopeVersionTest, GoldenVectors) {
  for (const GoldenVector& g : kGoldenVectors) {
    const AccountDeletionInventory inv = Decode(g.inventory);
    // Takes the streaming route, where row texts are sorted as strings; the next check sorts row
    // objects through DeletionSortRows. Both must give one order, or the hashes part.
    EXPECT_EQ(Version(inv), g.version) << g.name;
    // The spliced text equals the plain encoding of the canonical copy.
    EXPECT_EQ(Sha256Hex(json::Marshal(accountDeletionCanonicalScope(inv)).value_or("")), g.version)
        << g.name;
    // Encode, decode and hash again: the same version.
    Result<std::string> text = json::Marshal(inv);
    ZELNOR_ASSERT_OK(text);
    // The reread inventory must lead to the same key. Writing +05:30 as UTC, or null as [], would
    // already change the hash.
    EXPECT_EQ(Version(Decode(*text)), g.version) << g.name;
  }
}

// The bytes hashed, written out once: fields in declaration order, keys in byte order, volatile
// columns gone, members reduced and their updated_at zero, HTML characters escaped.
TEST(ScopeVersionTest, CanonicalText) {
  // This vector exercises the reductions. Workspace w2 is not owned, so member 5, neither its
  // owner 7 nor the listed user 1, is dropped. Project p1 is locator_only and loses user_id and
  // main_thread_id; p2 loses the public id pub1, which its legacy id w1 already gives. The
  // projects arrive as p2, p1 and leave as p1, p2: both texts start with the same created_at, and
  // then "locator_only" sorts before "project_id".
  const AccountDeletionInventory inv = Decode(kGoldenVectors[2].inventory);
  Result<std::string> text = json::Marshal(accountDeletionCanonicalScope(inv));
  ZELNOR_ASSERT_OK(text);
  // The literals break in mid-token and join into one string, so only the joined text counts when
  // editing.
  EXPECT_EQ(
      *text,
      R"({"profile_version":"zelnor-admin-soft-delete-20261027-v2","identity":{"global_uid":"g1"})"
      R"(,"users":[{"id":1,"global_uid":"g1","external_id":"e1","created_at":"2023-11-14T22:13:20)"
      R"(.5Z"}],"workspaces":[{"workspace_id":"w1","ostrande_workspace_id":"pub1","owner_id":1,"c)"
      R"(reated_at":"2023-11-14T22:13:20Z","owned":true,"members":[{"WorkspaceID":"w1","UserID":1)"
      R"(,"Role":"owner","CreatedAt":"2023-11-14T22:13:20Z","UpdatedAt":"0001-01-01T00:00:00Z"}]})"
      R"(,{"workspace_id":"w2","ostrande_workspace_id":"","owner_id":7,"created_at":"2023-11-14T2)"
      R"(2:13:20-08:00","owned":false,"members":[{"WorkspaceID":"w2","UserID":1,"Role":"member",")"
      R"(CreatedAt":"2023-11-14T22:13:20Z","UpdatedAt":"0001-01-01T00:00:00Z"},{"WorkspaceID":"w2)"
      R"(","UserID":7,"Role":"owner","CreatedAt":"2023-11-14T22:13:20Z","UpdatedAt":"0001-01-01T0)"
      R"(0:00:00Z"}]}],"thread_handoffs":[{"workspace_id":"wh","ostrande_workspace_id":"pubh","cr)"
      R"(eated_at":"2023-11-14T22:13:20Z","owner":{"id":8,"global_uid":"g8","external_id":"e8","c)"
      R"(reated_at":"2023-11-14T22:13:20Z"}}],"rows":{"personal_api_keys":[{"created_at":"2023-11)"
      R"(-14T22:13:20Z","key_id":"k1","user_id":1}],"projects":[{"created_at":"2023-11-14T22:13:2)"
      R"(0Z","locator_only":true,"project_id":"p1","source_table":"threads","workspace_id":"wh"},)"
      R"({"created_at":"2023-11-14T22:13:20Z","project_id":"p2","user_id":1,"workspace_id":"w1"}])"
      R"(,"threads":[{"created_at":"2023-11-14T22:13:20.000001Z","project_id":"p1","thread_id":"t)"
      R"(1","title":"a \u003cb\u003e \u0026 c","user_id":1}]},"unchecked":[]})");
}

TEST(ScopeVersionTest, ClosureVersion) {
  const AccountDeletionInventory inv = Decode(kGoldenVectors[1].inventory);
  Result<std::string> v = ClosureScopeVersion(inv);
  ZELNOR_ASSERT_OK(v);
  // The prefix is spelled out instead of taken from kAccountClosureProfileVersion, so changing
  // that constant fails here: it is part of the returned key.
  EXPECT_EQ(*v,
            std::string("zelnor-account-close-retain-artifacts-v1:") + kGoldenVectors[1].version);
}

// Absent lists and rows are null, hashed as null: an empty list or map in their place is another
// scope; thread_handoffs is left out either way.
TEST(ScopeVersionTest, AbsentAgainstEmpty) {
  const AccountDeletionInventory absent = Decode(kGoldenVectors[1].inventory);
  // The cases below mean something only if decoding keeps null as an absent optional instead of an
  // empty container.
  EXPECT_FALSE(absent.Workspaces.has_value());
  EXPECT_FALSE(absent.Rows.has_value());
  EXPECT_FALSE(absent.Unchecked.has_value());
  Result<std::string> text = json::Marshal(accountDeletionCanonicalScope(absent));
  ZELNOR_ASSERT_OK(text);
  // With workspaces directly followed by rows, the text also shows that an absent thread_handoffs
  // writes no member at all, since it would stand between the two.
  EXPECT_NE(text->find(R"("workspaces":null,"rows":null,"unchecked":null})"), std::string::npos)
      << *text;
  struct Case {
    std::string name;
    std::function<void(AccountDeletionInventory&)> fill;
    // True when the filled inventory must hash like the absent one, false when the version must
    // differ.
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"workspaces []", [](auto& inv) { inv.Workspaces.emplace(); }, false},
      {"rows {}", [](auto& inv) { inv.Rows.emplace(); }, false},
      {"unchecked []", [](auto& inv) { inv.Unchecked.emplace(); }, false},
      {"thread_handoffs []", [](auto& inv) { inv.ThreadHandoffs.emplace(); }, true},
  };
  const std::string version = Version(absent);
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so just one member differs from the absent inventory.
    AccountDeletionInventory inv = absent;
    c.fill(inv);
    EXPECT_EQ(Version(inv) == version, c.keeps) << c.name;
    // Written and read back, present and absent stay as they were.
    EXPECT_EQ(Version(Decode(json::Marshal(inv).value_or(""))), Version(inv)) << c.name;
  }
}

TEST(ScopeVersionTest, WhatKeepsAndWhatChangesIt) {
  const AccountDeletionInventory base = Decode(kGoldenVectors[2].inventory);
  const std::string version = Version(base);
  using Change = std::function<void(AccountDeletionInventory&)>;
  // Returns a reference into the inventory passed in, so assignments through it edit that copy.
  // Row 0 is t1, the single thread of the vector.
  auto thread = [](AccountDeletionInventory& inv) -> AccountDeletionRow& {
    return (*inv.Rows)["threads"][0];
  };
  // Finds the row by id, not by position, as the vector lists p2 before p1.
  auto project = [](AccountDeletionInventory& inv, const std::string& id) -> AccountDeletionRow& {
    for (AccountDeletionRow& r : (*inv.Rows)["projects"]) {
      if (DeletionRowText(r, "project_id") == id) return r;
    }
    // Gives the lambda something to return when no id matches; cases should name p1 or p2, or they
    // edit the first row.
    return (*inv.Rows)["projects"][0];
  };
  struct Case {
    std::string name;
    Change change;
    // Whether the version must stay equal to the base's after the change.
    bool keeps;
  };
  // The first seven cases cover the seven entries of kScopeVolatileColumns one by one, so a column
  // added there needs a case here. Some of them, such as deleted_at on the thread, add a column
  // the base row lacks, which shows that its presence does not count either. The lambdas capture
  // the two helpers by reference and must not outlive this test.
  const std::vector<Case> cases = {
      {"status", [&](auto& inv) { thread(inv)["status"] = json::Value::String("done"); }, true},
      {"deleted_at",
       [&](auto& inv) { thread(inv)["deleted_at"] = json::Value::String("2025-01-01T00:00:00Z"); },
       true},
      {"is_deleted",
       [&](auto& inv) { project(inv, "p2")["is_deleted"] = json::Value::Bool(false); }, true},
      {"revoked_at",
       [&](auto& inv) {
         (*inv.Rows)["personal_api_keys"][0]["revoked_at"] = json::Value::String("x");
       },
       true},
      {"is_published", [&](auto& inv) { thread(inv)["is_published"] = json::Value::Bool(true); },
       true},
      {"current_run_id",
       [&](auto& inv) { thread(inv)["current_run_id"] = json::Value::String("r2"); }, true},
      {"completed_chat_turn",
       [&](auto& inv) { thread(inv)["completed_chat_turn"] = json::Value::Int(4); }, true},
      {"row order",
       [&](auto& inv) { std::swap((*inv.Rows)["projects"][0], (*inv.Rows)["projects"][1]); }, true},
      {"member updated_at",
       [&](auto& inv) { (*(*inv.Workspaces)[0].Members)[0].UpdatedAt = Time::FromUnix(1, 0); },
       true},
      {"owner of a locator_only project",
       [&](auto& inv) { project(inv, "p1")["user_id"] = json::Value::Int(99); }, true},
      {"main thread of a locator_only project",
       [&](auto& inv) { project(inv, "p1")["main_thread_id"] = json::Value::String("t0"); }, true},
      {"public id filled in from the workspace",
       [&](auto& inv) {
         project(inv, "p2")["ostrande_workspace_id"] = json::Value::String("pub1");
       },
       true},
      {"public id filled in from the handoff",
       [&](auto& inv) {
         // The base p1 has no public id. Its legacy id wh leads to the handoff whose public id is
         // pubh, so the filled-in value equals the derived one and the column is left out both
         // times.
         project(inv, "p1")["ostrande_workspace_id"] = json::Value::String("pubh");
       },
       true},
      {"public id emptied",
       [&](auto& inv) { project(inv, "p2")["ostrande_workspace_id"] = json::Value::String(""); },
       true},
      {"new member of a foreign workspace",
       [&](auto& inv) {
         (*inv.Workspaces)[1].Members->push_back(
             WorkspaceMemberPO{"w2", 6, "member", Time::FromUnix(5, 0), Time()});
       },
       true},
      {"members null instead of empty",
       [&](auto& inv) {
         (*inv.Workspaces)[1].Members->clear();
         // Taken after the clear, so the two inventories differ only in an empty member list
         // against an absent one. The canonical copy always assigns a list, which makes both hash
         // as [].
         AccountDeletionInventory other = inv;
         (*other.Workspaces)[1].Members.reset();
         // Compares the two altered forms with each other. The case itself still expects a new
         // version, because clearing removed members 1 and 7, whom the canonical copy keeps.
         EXPECT_EQ(Version(inv), Version(other));
       },
       false},
      {"another public id",
       [&](auto& inv) {
         // Workspace w1 leads to pub1, so this value is not the derived one; the column stays in
         // the row and enters the hash.
         project(inv, "p2")["ostrande_workspace_id"] = json::Value::String("pub-other");
       },
       false},
      {"owner of a project",
       [&](auto& inv) { project(inv, "p2")["user_id"] = json::Value::Int(2); }, false},
      {"a kept column", [&](auto& inv) { thread(inv)["title"] = json::Value::String("renamed"); },
       false},
      {"integer against its float form",
       [&](auto& inv) { project(inv, "p2")["user_id"] = json::Value::NumberLiteral("1.0"); },
       false},
      {"a new row",
       [&](auto& inv) {
         // Copies the row, although the helper returns a reference, so that t1 stays unchanged and
         // the addition is the only difference.
         AccountDeletionRow r = thread(inv);
         r["thread_id"] = json::Value::String("t2");
         (*inv.Rows)["threads"].push_back(r);
       },
       false},
      {"a removed row", [&](auto& inv) { (*inv.Rows)["personal_api_keys"].clear(); }, false},
      {"a new unchecked code", [&](auto& inv) { inv.Unchecked->push_back("x.y"); }, false},
      {"the owner's membership of a foreign workspace",
       [&](auto& inv) { (*(*inv.Workspaces)[1].Members)[2].Role = "admin"; }, false},
      {"a new member of a foreign workspace who is a departing user",
       [&](auto& inv) {
         (*inv.Workspaces)[1].Members->push_back(
             WorkspaceMemberPO{"w2", 1, "viewer", Time::FromUnix(5, 0), Time()});
       },
       false},
      {"a new member of an owned workspace",
       [&](auto& inv) {
         (*inv.Workspaces)[0].Members->push_back(
             WorkspaceMemberPO{"w1", 6, "member", Time::FromUnix(5, 0), Time()});
       },
       false},
      {"a member's creation time",
       [&](auto& inv) { (*(*inv.Workspaces)[0].Members)[0].CreatedAt = Time::FromUnix(5, 0); },
       false},
      {"the handoff's owner", [&](auto& inv) { (*inv.ThreadHandoffs)[0].Owner.ID = 9; }, false},
      {"the locator_only marker", [&](auto& inv) { project(inv, "p1").erase("locator_only"); },
       false},
      {"the profile", [&](auto& inv) { inv.ProfileVersion = "x"; }, false},
  };
  for (const Case& c : cases) {
    // Changes must not add up from case to case, so each works on its own copy of the base.
    AccountDeletionInventory inv = base;
    c.change(inv);
    if (c.keeps) {
      EXPECT_EQ(Version(inv), version) << c.name;
    } else {
      EXPECT_NE(Version(inv), version) << c.name;
    }
  }
  // Pure: the inventory is not changed.
  AccountDeletionInventory copy = base;
  (void)Version(copy);
  // Compared as full JSON, not by version, because a version would not show a change to a volatile
  // column or to the row order.
  EXPECT_EQ(json::Marshal(copy).value_or(""), json::Marshal(base).value_or(""));
}

// Record times keep their own offset, so the local time zone of the process never matters.
TEST(ScopeVersionTest, LocalTimeZoneDoesNotMatter) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may overwrite or free the storage getenv points to.
  // Afterwards the old pointer is only tested for null.
  const std::string saved = old == nullptr ? "" : old;
  std::vector<std::string> seen;
  // One zone at UTC, one ahead of it and one behind. If w2's 22:13:20-08:00 were converted to UTC,
  // it would be written as 06:13:20Z of the next day and the hash would change.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/Los_Angeles"}) {
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; setenv alone changes only the environment.
    tzset();
    for (const GoldenVector& g : kGoldenVectors) {
      // Decoded inside the loop so that parsing, writing and hashing all run under the zone being
      // tried.
      const AccountDeletionInventory inv = Decode(g.inventory);
      Result<std::string> text = json::Marshal(inv);
      ZELNOR_ASSERT_OK(text);
      EXPECT_EQ(Version(Decode(*text)), g.version) << zone << ": " << g.name;
    }
  }
  // An unset TZ is not the same as one set to some value, so a variable that was absent is removed
  // again.
  if (old == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  // Applies the restored zone to the C library too, for tests that run later in this process.
  tzset();
}

}  // namespace
}  // namespace zelnor::database
