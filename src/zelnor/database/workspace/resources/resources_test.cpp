/*
 * Runs the resource reads, writes and media metadata calls against a real PostgreSQL session and
 * checks both what they answer and what they send. The fixture fills the legacy table through the
 * session and the fake version-2 store through CreateResource, then offers two handles on the same
 * data: one reads through the store, the other reads the legacy table. Two logs serve as evidence,
 * the SQL statements sent and the calls the store received. Both accumulate, so a test clears them
 * just before the step it measures. The last test drives LegacyResourceReader directly, where the
 * filter rules show without any routing.
 */
#include "zelnor/database/workspace/resources/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/resourcestore/fake_resource_store_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Minutes after 10:00 on one fixed day, so At(3) is 10:03. Rows seeded with distinct minutes have
// one definite order by creation time.
Time At(int minute) { return Time::Date(2025, 3, 1, 10, minute, 0, 0, 0); }

// What a read answered: the resource ids in order, "not found", or the error text.
using Answer = std::vector<std::string>;
// A miss needs a value of its own, because an empty Answer already means a list read that
// succeeded with no rows.
const Answer kNotFound = {"<not found>"};

// Only orm::ErrRecordNotFound becomes kNotFound. Another error turns into its text, so an
// unexpected failure shows up in the mismatch instead of passing as a miss.
Answer AnswerOf(const Result<ResourcePO>& r) {
  if (!r) return r.error().Is(orm::ErrRecordNotFound) ? kNotFound : Answer{r.error().Text()};
  return {r->ResourceID};
}
// Pass sorted as true where the read promises no order, and false where the order itself is under
// test. An error here becomes its text even when it is orm::ErrRecordNotFound, since a list read
// without matches must succeed.
Answer AnswerOf(const Result<std::vector<ResourcePO>>& r, bool sorted) {
  if (!r) return {r.error().Text()};
  Answer ids;
  for (const ResourcePO& p : *r) ids.push_back(p.ResourceID);
  if (sorted) std::sort(ids.begin(), ids.end());
  return ids;
}

// Gives each test freshly seeded rows in both stores. The ids tell where an answer came from:
// those starting with l exist only in the legacy table, v1 and v2 only in the version-2 store.
class ResourceRoutingTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<ResourcePO>(ctx_).ok()));
    ZELNOR_ASSERT_OK(testsupport::FakeResourceStore::CreateTables(ctx_, db_));
    struct L {
      const char *id, *thread, *project;
      int64_t user;
      const char *path, *type, *from;
      int minute;
    };
    // Placeholders: "placeholder_1" and "placeholders.png" (the unescaped underscore matches the
    // s); "placeholder" alone is none.
    const L legacy[] = {
        {"l1", "t1", "p1", 1, "/a.png", "image", "user_upload", 0},
        {"l2", "t1", "p1", 1, "placeholder_1", "image", "artifact", 1},
        {"l3", "t1", "p1", 2, "placeholders.png", "image", "other", 2},
        {"l4", "t1", "p2", 1, "placeholder", "video", "artifact", 3},
        {"l5", "t2", "p2", 2, "/a.png", "image", "user_upload", 4},
    };
    // These rows go in through the session, because CreateResource writes to the injected writer
    // and would never reach the legacy table.
    for (const L& l : legacy) {
      ResourcePO r;
      r.ResourceID = l.id;
      r.ThreadID = l.thread;
      r.ProjectID = l.project;
      r.UserID = l.user;
      r.Path = l.path;
      r.ResourceType = l.type;
      r.ResourceFrom = l.from;
      r.CreatedAt = At(l.minute);
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
    }
    // The tag starts each entry of the call log, as in "v2 GetResourceByID l1", which tells
    // several stores apart within one test.
    store_ = testsupport::NewFakeResourceStore(db_, {.tag = "v2"});
    proxied_ = Database(db_, false);
    proxied_.SetVersionWriter(store_);
    proxied_.SetVersionUpdater(store_);
    proxied_.SetReadProxy(store_);
    // Same writer and updater as proxied_, but no read proxy, so a difference between the two
    // handles' answers comes from read routing alone.
    writeOnly_ = Database(db_, false);
    writeOnly_.SetVersionWriter(store_);
    writeOnly_.SetVersionUpdater(store_);
    // v1 repeats the thread, project, user and path of l1, so a read by any of these shows by its
    // id which store answered. The negative minutes give v1 09:30 and v2 09:50, which makes v2 the
    // newer one.
    const L v2[] = {
        {"v1", "t1", "p1", 1, "/a.png", "image", "user_upload", -30},
        {"v2", "t1", "p1", 1, "/b.png", "image", "artifact", -10},
    };
    for (const L& l : v2) {
      ResourcePO r;
      r.ResourceID = l.id;
      r.ThreadID = l.thread;
      r.ProjectID = l.project;
      r.UserID = l.user;
      r.Path = l.path;
      r.ResourceType = l.type;
      r.ResourceFrom = l.from;
      r.CreatedAt = At(0).Add(std::chrono::minutes(l.minute));
      ZELNOR_ASSERT_OK(CreateResource(proxied_, ctx_, r));
    }
    // Drops the seeding writes from the log, so a test that expects no calls can check for an
    // empty log straight away.
    store_->ClearCalls();
  }

  const Context ctx_ = Context::Background();
  // One store plays writer, updater and read proxy, so its single log shows the calls of all three
  // roles in order.
  std::shared_ptr<testsupport::FakeResourceStore> store_;
  Database proxied_;
  Database writeOnly_;  // no read proxy: reads go to the legacy table
};

// Each case runs the same read on both handles. The pairs of expected answers show that the two
// sources are never combined: l1 is not found through the proxy, and v1 is not found without it.
TEST_F(ResourceRoutingTest, EachReadWithAndWithoutAProxy) {
  struct Case {
    const char* name;
    std::function<Answer(const Database&)> read;
    Answer legacy;
    Answer proxied;
    // Written without the store's tag, which the loop adds. An empty text claims more than a
    // silent proxy: neither handle may send a statement.
    const char* proxyCall;  // the proxy's operation and arguments, "" for none
  };
  const std::vector<Case> cases = {
      {"GetResource legacy id",
       [&](const Database& d) { return AnswerOf(GetResource(d, ctx_, "l1")); },
       {"l1"},
       kNotFound,
       "GetResourceByID l1"},
      {"GetResource v2 id",
       [&](const Database& d) { return AnswerOf(GetResource(d, ctx_, "v1")); },
       kNotFound,
       {"v1"},
       "GetResourceByID v1"},
      {"GetResourceByThreadIDAndPath",
       [&](const Database& d) {
         // The thread matters here, since l5 has the same path in t2.
         return AnswerOf(GetResourceByThreadIDAndPath(d, ctx_, "t1", "/a.png"));
       },
       {"l1"},
       {"v1"},
       "GetResourceByThreadAndPath t1,/a.png"},
      {"GetResourceByProjectIDAndPath",
       [&](const Database& d) {
         // Within p2 only l5 has this path. The store's /a.png belongs to p1, so the proxied read
         // misses.
         return AnswerOf(GetResourceByProjectIDAndPath(d, ctx_, "p2", "/a.png"));
       },
       {"l5"},
       kNotFound,
       "GetResourceByProjectAndPath p2,/a.png"},
      {"GetResourceByPath takes a user (crossed names)",
       [&](const Database& d) { return AnswerOf(GetResourceByPath(d, ctx_, 2, "/a.png")); },
       {"l5"},
       kNotFound,
       "GetResourceByUserAndPath 2,/a.png"},
      {"GetResourceByPathOnly (crossed names)",
       [&](const Database& d) { return AnswerOf(GetResourceByPathOnly(d, ctx_, "/a.png")); },
       {"l1"},
       {"v1"},
       "GetResourceByPath /a.png"},
      {"placeholder of a type: the unescaped underscore",
       [&](const Database& d) {
         // Both l2 and l3 are image placeholders of t1. The first in resource_id order is
         // returned, hence l2.
         return AnswerOf(GetPlaceholderResourceByThreadIDAndType(d, ctx_, "t1", "image"));
       },
       {"l2"},
       kNotFound,
       "GetPlaceholderByThreadAndType t1,image"},
      {"\"placeholder\" alone is no placeholder",
       [&](const Database& d) {
         // l4 is the only video of t1, but its path is exactly "placeholder". The underscore in
         // the pattern demands one more character, so the row does not match.
         return AnswerOf(GetPlaceholderResourceByThreadIDAndType(d, ctx_, "t1", "video"));
       },
       kNotFound, kNotFound, "GetPlaceholderByThreadAndType t1,video"},
      {"GetResourcesByThreadID leaves placeholders out",
       [&](const Database& d) { return AnswerOf(GetResourcesByThreadID(d, ctx_, "t1"), true); },
       {"l1", "l4"},
       {"v1", "v2"},
       "GetResourcesByThreadID t1"},
      {"GetResourcesByProjectID",
       [&](const Database& d) { return AnswerOf(GetResourcesByProjectID(d, ctx_, "p1"), true); },
       {"l1"},
       {"v1", "v2"},
       "GetResourcesByProjectID p1"},
      {"GetResourcesByUserID",
       [&](const Database& d) { return AnswerOf(GetResourcesByUserID(d, ctx_, 2), true); },
       {"l5"},
       {},
       "GetResourcesByUserID 2"},
      {"GetAllResourcesByThreadID newest first, placeholders in",
       [&](const Database& d) { return AnswerOf(GetAllResourcesByThreadID(d, ctx_, "t1"), false); },
       {"l4", "l3", "l2", "l1"},
       {"v2", "v1"},
       "GetAllResourcesByThreadID t1"},
      {"GetResourcesByIDs",
       [&](const Database& d) {
         // The list mixes ids of both stores. Through the proxy only v1 comes back: ids it does
         // not know are not looked up in the legacy table afterwards.
         return AnswerOf(GetResourcesByIDs(d, ctx_, {"l1", "v1", "l5"}), true);
       },
       {"l1", "l5"},
       {"v1"},
       "GetResourcesByIDs l1,v1,l5"},
      {"GetResourcesByProjectIDAndPaths keeps placeholders",
       [&](const Database& d) {
         // A placeholder asked for by its path is returned, so l2 appears here although
         // GetResourcesByProjectID leaves it out for the same project.
         return AnswerOf(
             GetResourcesByProjectIDAndPaths(d, ctx_, "p1", {"/a.png", "placeholder_1"}), true);
       },
       {"l1", "l2"},
       {"v1"},
       "GetResourcesByProjectAndPaths p1 /a.png,placeholder_1"},
      {"GetResourcesByProjectIDAndResourceIDs",
       [&](const Database& d) {
         // l5 exists but belongs to p2, so the project condition drops it from the legacy answer.
         return AnswerOf(GetResourcesByProjectIDAndResourceIDs(d, ctx_, "p1", {"l1", "l5", "v2"}),
                         true);
       },
       {"l1"},
       {"v2"},
       "GetResourcesByProjectAndIDs p1 l1,l5,v2"},
      {"GetAllProjectResourcesByThreadID: uploads and artefacts, oldest first",
       [&](const Database& d) {
         // Compared unsorted, because oldest first is part of the promise. On the legacy side l3
         // falls out for its origin "other" and l2 as a placeholder, although its origin is
         // "artifact". The proxy receives the plain thread read, with neither origins nor an order
         // in the call.
         return AnswerOf(GetAllProjectResourcesByThreadID(d, ctx_, "t1"), false);
       },
       {"l1", "l4"},
       {"v1", "v2"},
       "GetResourcesByThreadID t1"},
      {"empty id list: no statement, no call",
       [&](const Database& d) { return AnswerOf(GetResourcesByIDs(d, ctx_, {}), false); },
       {},
       {},
       ""},
      {"empty path list",
       [&](const Database& d) {
         return AnswerOf(GetResourcesByProjectIDAndPaths(d, ctx_, "p1", {}), false);
       },
       {},
       {},
       ""},
      {"empty resource id list",
       [&](const Database& d) {
         return AnswerOf(GetResourcesByProjectIDAndResourceIDs(d, ctx_, "p1", {}), false);
       },
       {},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs are cleared for every case, so the counts below belong to this case alone.
    store_->ClearCalls();
    statements_.Clear();
    EXPECT_EQ(c.read(writeOnly_), c.legacy);
    // The store is still this handle's writer and updater, and a read must not reach it through
    // those roles.
    EXPECT_TRUE(store_->Calls().empty());
    if (std::string(c.proxyCall).empty()) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
    EXPECT_EQ(c.read(proxied_), c.proxied);
    std::vector<std::string> calls = store_->Calls();
    if (std::string(c.proxyCall).empty()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(statements_.Sent(), 0u);
    } else {
      // Exactly one call means the read is routed once, with no second attempt. It is an assertion
      // because the next line indexes the first entry.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], std::string("v2 ") + c.proxyCall);
    }
  }
}

TEST_F(ResourceRoutingTest, LegacyRecordsAreMarkedAndReadOnly) {
  Result<ResourcePO> legacy = GetResource(writeOnly_, ctx_, "l1");
  ZELNOR_ASSERT_OK(legacy);
  EXPECT_TRUE(legacy->Legacy);
  // A valid object on purpose: had the merge run before the refusal, Info would now read
  // {"b":1,"template_id":7}.
  legacy->Info = "{\"b\":1}";
  const Context c = WithResourceWorkflowProvenance(ctx_, {.TemplateID = 7});
  using Write = std::function<Status(ResourcePO&)>;
  // The record is passed by reference, so a merge made in place would be visible to the caller
  // even when the write fails.
  const std::vector<Write> writes = {
      [&](ResourcePO& r) { return CreateResource(proxied_, c, r); },
      [&](ResourcePO& r) { return UpdateResource(proxied_, c, r); },
      [&](ResourcePO& r) { return UpdateResourceMetadata(proxied_, c, r); },
  };
  for (const Write& w : writes) {
    Status st = w(*legacy);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrLegacyResourceReadOnly));
    EXPECT_EQ(st.error().Text(), "legacy resource is read-only");
    // The refusal comes before the merge, so a rejected record is left exactly as the caller had
    // it.
    EXPECT_EQ(legacy->Info, "{\"b\":1}");
  }
  EXPECT_TRUE(store_->Calls().empty());

  Result<ResourcePO> fresh = GetResource(proxied_, ctx_, "v1");
  ZELNOR_ASSERT_OK(fresh);
  EXPECT_FALSE(fresh->Legacy);
  // The seeding set no version id, yet the record read back carries "default".
  EXPECT_EQ(fresh->VersionID, "default");
}

TEST_F(ResourceRoutingTest, AProxyMissIsRecordNotFound) {
  // The store now reports "found" but hands over no record. v1 does exist, so the miss below can
  // only come from the missing record.
  store_->AnswerFoundWithoutRecord(true);
  Result<ResourcePO> r = GetResource(proxied_, ctx_, "v1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound));
  store_->AnswerFoundWithoutRecord(false);

  const Error down = Errorf("proxy down");
  store_->FailOperation("GetResourceByID", down);
  // l1 is present in the legacy table. Getting the proxy's error instead of that row shows that a
  // failing proxy does not cause a fallback.
  r = GetResource(proxied_, ctx_, "l1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(down));
  store_->FailOperation("GetAllResourcesByThreadID", down);
  Result<std::vector<ResourcePO>> all = GetAllResourcesByThreadID(proxied_, ctx_, "t1");
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(down));
}

TEST_F(ResourceRoutingTest, KeysAreDistinctInFirstSeenOrder) {
  // The second key is a plain duplicate. The third shares its path but has another user, so it
  // must survive the removal of duplicates.
  const std::vector<ResourceKey> keys = {{1, "/a.png"}, {1, "/a.png"}, {2, "/a.png"}};
  // Without a proxy: one statement that binds the keys' user ids and paths as two lists, paired
  // by position in first-seen order.
  statements_.Clear();
  Result<std::map<ResourceKey, ResourcePO>> legacy = GetResourcesByKeys(writeOnly_, ctx_, keys);
  ZELNOR_ASSERT_OK(legacy);
  ASSERT_EQ(statements_.Sent(), 1u);
  const auto stmt = statements_.Statements()[0];
  EXPECT_NE(stmt.sql.find("(user_id, path) IN (SELECT * FROM unnest(CAST($1 AS bigint[]), "
                          "CAST($2 AS text[])))"),
            std::string::npos)
      << stmt.sql;
  ASSERT_EQ(stmt.args.size(), 2u);
  using Texts = std::vector<std::string>;
  EXPECT_EQ(orm::ParseTextArray(stmt.args[0].text()), Result<Texts>(Texts{"1", "2"}));
  // The path appears twice because position pairs it with a user: 1 with the first, 2 with the
  // second. Removing equal paths from this list on its own would leave user 2 without a partner.
  EXPECT_EQ(orm::ParseTextArray(stmt.args[1].text()), Result<Texts>(Texts{"/a.png", "/a.png"}));
  ASSERT_EQ(legacy->size(), 2u);
  EXPECT_EQ(legacy->at(ResourceKey{1, "/a.png"}).ResourceID, "l1");
  EXPECT_EQ(legacy->at(ResourceKey{2, "/a.png"}).ResourceID, "l5");

  Result<std::map<ResourceKey, ResourcePO>> proxied = GetResourcesByKeys(proxied_, ctx_, keys);
  ZELNOR_ASSERT_OK(proxied);
  // The proxy also receives the keys without the duplicate, in one call.
  EXPECT_EQ(store_->Calls(), std::vector<std::string>{"v2 GetResourcesByKeys 1:/a.png,2:/a.png"});
  // A key without a resource is absent from the map. User 2 has no /a.png in the store, so only
  // the key of user 1 is there.
  ASSERT_EQ(proxied->size(), 1u);
  EXPECT_EQ(proxied->at(ResourceKey{1, "/a.png"}).ResourceID, "v1");

  store_->ClearCalls();
  statements_.Clear();
  // No keys means no work on either route: an empty map, no statement and no call.
  for (const Database* d : {&writeOnly_, &proxied_}) {
    Result<std::map<ResourceKey, ResourcePO>> none = GetResourcesByKeys(*d, ctx_, {});
    ZELNOR_ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_TRUE(store_->Calls().empty());
}

TEST_F(ResourceRoutingTest, WritesNeedTheirCollaborator) {
  // A handle with no collaborators at all. Creating needs the writer, while updating and deleting
  // need the updater, and each side has its own sentinel.
  Database none(db_, false);
  ResourcePO r;
  r.ResourceID = "x";
  Status st = CreateResource(none, ctx_, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrResourceVersionWriterNotConfigured));
  for (Status s : {UpdateResource(none, ctx_, r), UpdateResourceMetadata(none, ctx_, r),
                   DeleteResource(none, ctx_, "t1", "x")}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrResourceVersionUpdaterNotConfigured));
  }
  // The delete reaches the updater as a version delete that names only the resource id. The thread
  // id does not appear in the logged call.
  ZELNOR_ASSERT_OK(DeleteResource(proxied_, ctx_, "t1", "v2"));
  EXPECT_EQ(store_->Calls(), std::vector<std::string>{"v2 DeleteVersion v2"});
  EXPECT_TRUE(GetResource(proxied_, ctx_, "v2").error().Is(orm::ErrRecordNotFound));
  const Error refused = Errorf("refused");
  store_->FailOperation("UpdateVersion", refused);
  Result<ResourcePO> v1 = GetResource(proxied_, ctx_, "v1");
  ZELNOR_ASSERT_OK(v1);
  st = UpdateResource(proxied_, ctx_, *v1);
  ASSERT_FALSE(st);
  // The collaborator's own error can still be recognised with Is after it has passed through
  // UpdateResource.
  EXPECT_TRUE(st.error().Is(refused));
}

TEST_F(ResourceRoutingTest, ProvenanceMergesIntoInfo) {
  // Covers two separate decisions: whether to merge at all, and which members to write. A brand
  // kit alone does not start a merge, but it is written when another field does.
  struct Case {
    const char* name;
    ResourceWorkflowProvenance provenance;
    std::string info;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"template id only", {.TemplateID = 7}, R"({"b":1})", R"({"b":1,"template_id":7})"},
      {"brand kit alone merges nothing", {.BrandkitID = "bk"}, R"({ "b" : 1 })", R"({ "b" : 1 })"},
      {"blank run id passes but writes nothing",
       {.WorkflowRunID = "   "},
       R"({ "z":1, "a":2 })",
       R"({"a":2,"z":1})"},
      {"every member, trimmed, replacing",
       {.TemplateID = 3,
        .WorkflowRunID = " run ",
        .LaunchType = "app",
        .LaunchID = "l",
        .BrandkitID = " bk"},
       R"({"template_id":1,"x":"<y>"})",
       R"({"brandkit_id":"bk","launch_id":"l","launch_type":"app","template_id":3,)"
       R"("workflow_run_id":"run","x":"\u003cy\u003e"})"},
      {"empty info", {.LaunchID = "l"}, "", R"({"launch_id":"l"})"},
      {"no provenance", {}, "not json", "not json"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourcePO r;
    // Every case gets its own id and path, so no case meets a record stored by an earlier one.
    r.ResourceID = "m" + std::to_string(++n);
    r.ThreadID = "t9";
    r.Path = "/m" + std::to_string(n);
    r.Info = c.info;
    ZELNOR_ASSERT_OK(
        CreateResource(proxied_, WithResourceWorkflowProvenance(ctx_, c.provenance), r));
    // Checked twice: the caller's record is changed in place, and the same text must come back
    // from the store.
    EXPECT_EQ(r.Info, c.want);
    Result<ResourcePO> stored = GetResource(proxied_, ctx_, r.ResourceID);
    ZELNOR_ASSERT_OK(stored);
    EXPECT_EQ(stored->Info, c.want);
  }
}

TEST_F(ResourceRoutingTest, InfoThatIsNoObjectIsKeptAndLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Replaces the process-wide logger with one that collects lines. The sink refers to the local
  // vector and mutex, and the lock covers log lines written from other threads.
  obs::SetGlobalLogger(obs::NewJSONLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return Ok();
  }));
  const Context c = WithResourceWorkflowProvenance(ctx_, {.TemplateID = 7});
  // An array, a bare string and broken text: the first two are valid JSON but not objects, the
  // third does not parse. All three are treated alike.
  const std::vector<std::string> infos = {"[1,2]", "\"text\"", "{broken"};
  int n = 0;
  for (const std::string& info : infos) {
    ResourcePO r;
    r.ResourceID = "k" + std::to_string(++n);
    r.ThreadID = "t8";
    r.Path = "/k" + std::to_string(n);
    r.Info = info;
    // The write itself must succeed. Only the merge is skipped.
    ZELNOR_ASSERT_OK(UpdateResourceMetadata(proxied_, c, r));
    EXPECT_EQ(r.Info, info);
  }
  // The logger has to be detached while the vector and the mutex its sink refers to still exist.
  obs::SetGlobalLogger(nullptr);
  // One warning for each write, no more. The loop below relies on this when it matches line i with
  // resource k(i+1).
  ASSERT_EQ(lines.size(), infos.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("\"level\":\"warning\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"message\":\"resource info is not a JSON object; workflow "
                            "provenance not merged\""),
              std::string::npos)
        << lines[i];
    EXPECT_NE(lines[i].find("\"resource_id\":\"k" + std::to_string(i + 1) + "\""),
              std::string::npos)
        << lines[i];
  }
}

// The order of preference is by capability first and by collaborator second: a completer on the
// updater, then one on the writer, and only then an enricher.
TEST_F(ResourceRoutingTest, MediaMetadataAsksTheUpdaterThenTheWriter) {
  // Three stores with different faces: this one can only enrich, the next can only complete, and
  // the plain one offers neither.
  auto enricherUpdater =
      testsupport::NewFakeResourceStore(db_, {.enricher = true, .tag = "updater"});
  auto completerWriter =
      testsupport::NewFakeResourceStore(db_, {.completer = true, .tag = "writer"});
  auto plainWriter = testsupport::NewFakeResourceStore(db_, {.tag = "plain"});
  ResourcePO r;
  r.ResourceID = "v1";
  const std::vector<std::string> fields = {"width", "height"};
  struct Case {
    const char* name;
    std::shared_ptr<testsupport::FakeResourceStore> updater, writer;
    std::vector<std::string> wantComplete;
  };
  // In the first case the updater is asked first but cannot complete, so the writer's completer is
  // used rather than the updater's enricher. With a plain writer the enricher gets its turn, and
  // with nothing offered the call still succeeds.
  const std::vector<Case> cases = {
      {"updater enriches only: writer completes",
       enricherUpdater,
       completerWriter,
       {"writer CompleteResourceMediaMetadata width,height"}},
      {"neither completes: the updater's enricher",
       enricherUpdater,
       plainWriter,
       {"updater EnsureResourceMediaMetadata width,height"}},
      {"nothing offered: unchanged", plainWriter, plainWriter, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stores are shared between the cases, so calls left from the previous case have to go
    // first.
    for (auto* s : {enricherUpdater.get(), completerWriter.get(), plainWriter.get()}) {
      s->ClearCalls();
    }
    Database d(db_, false);
    d.SetVersionUpdater(c.updater);
    d.SetVersionWriter(c.writer);
    Result<ResourcePO> got = CompleteResourceMediaMetadata(d, ctx_, r, fields);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->ResourceID, "v1");
    std::vector<std::string> calls;
    // Collecting from all three stores proves both that the expected one was asked and that no
    // other was.
    for (auto* s : {enricherUpdater.get(), completerWriter.get(), plainWriter.get()}) {
      for (std::string& call : s->Calls()) calls.push_back(std::move(call));
    }
    EXPECT_EQ(calls, c.wantComplete);
  }
  // A legacy record is handed back unchanged, nothing asked.
  Database d(db_, false);
  d.SetVersionUpdater(enricherUpdater);
  enricherUpdater->ClearCalls();
  ResourcePO legacy = r;
  legacy.Legacy = true;
  ZELNOR_ASSERT_OK(EnsureResourceMediaMetadata(d, ctx_, legacy, fields));
  EXPECT_TRUE(enricherUpdater->Calls().empty());
}

TEST_F(ResourceRoutingTest, TransactionCopiesRebindAndSeeTheirWrites) {
  // This store lacks the face for rebinding to a transaction, so WithTx has nothing to call on it.
  auto fixed = testsupport::NewFakeResourceStore(db_, {.withDB = false, .tag = "fixed"});
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // WithTx returns a new handle whose collaborators are bound to the transaction. proxied_
    // itself stays outside, and the visibility checks below depend on that.
    Database in_tx = proxied_.WithTx(tx);
    auto bound = std::dynamic_pointer_cast<testsupport::FakeResourceStore>(in_tx.readProxy());
    EXPECT_NE(bound.get(), store_.get());
    // The null check belongs here: a failed cast would satisfy the comparison above, since null
    // also differs from the original store.
    EXPECT_TRUE(bound != nullptr && bound->session().InTransaction());
    ResourcePO r;
    r.ResourceID = "tx1";
    r.ThreadID = "t7";
    r.Path = "/tx.png";
    if (Status w = CreateResource(in_tx, ctx_, r); !w) return w;
    ZELNOR_EXPECT_OK(GetResource(in_tx, ctx_, "tx1"));
    // The row is not committed yet, so only the handle bound to the transaction can see it.
    EXPECT_TRUE(GetResource(proxied_, ctx_, "tx1").error().Is(orm::ErrRecordNotFound));
    // The legacy reads of a copy run in the transaction too.
    Database legacy_in_tx = writeOnly_.WithTx(tx);
    EXPECT_TRUE(legacy_in_tx.DB.InTransaction());
    // A store without WithDB is kept as it is.
    Database plain(db_, false);
    plain.SetReadProxy(fixed);
    EXPECT_EQ(plain.WithTx(tx).readProxy().get(), fixed.get());
    // Returning an error makes Transaction roll back, and the record written above must vanish
    // with it.
    return Errorf("roll back");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(GetResource(proxied_, ctx_, "tx1").error().Is(orm::ErrRecordNotFound));
  // The copies shared the original's call log.
  const std::vector<std::string> calls = store_->Calls();
  // The log lives in memory and not in the database, so the write stays recorded after its row has
  // been rolled back.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "v2 WriteVersion tx1"), calls.end());
}

// A legacy row of another user stored without thread, project or path: a blank id or path must
// not find it, through the proxy or the table, and neither is asked.
TEST_F(ResourceRoutingTest, BlankIdsAndPathsFindNothing) {
  // Its thread, project and path stay empty, so a query that compared these columns with an empty
  // text would find it.
  ResourcePO loose;
  loose.ResourceID = "loose";
  loose.UserID = 9;
  loose.ResourceType = "image";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &loose));
  for (const Database* d : {&writeOnly_, &proxied_}) {
    // Two spaces would not equal an empty column. That value checks that text made only of
    // whitespace counts as blank too.
    for (const std::string id : {"", "  "}) {
      SCOPED_TRACE("[" + id + "]");
      statements_.Clear();
      store_->ClearCalls();
      // Each call has one blank argument and otherwise plausible ones, so every argument is shown
      // to be checked by itself. User 9 owns the loose row, which makes the read by owner and path
      // a real temptation.
      const Result<ResourcePO> singles[] = {
          GetResource(*d, ctx_, id),
          GetResourceByThreadIDAndPath(*d, ctx_, id, "/a.png"),
          GetResourceByThreadIDAndPath(*d, ctx_, "t1", id),
          GetResourceByProjectIDAndPath(*d, ctx_, id, "/a.png"),
          GetResourceByProjectIDAndPath(*d, ctx_, "p1", id),
          GetResourceByPath(*d, ctx_, 9, id),
          GetResourceByPathOnly(*d, ctx_, id),
          GetPlaceholderResourceByThreadIDAndType(*d, ctx_, id, "image"),
      };
      for (const Result<ResourcePO>& r : singles) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
      }
      // Unlike the single reads, these succeed with nothing. A list holding only blanks, such as
      // {id, id}, loses all its entries and must then behave like an empty list, not like an
      // absent filter.
      const Result<std::vector<ResourcePO>> lists[] = {
          GetResourcesByThreadID(*d, ctx_, id),
          GetResourcesByProjectID(*d, ctx_, id),
          GetAllResourcesByThreadID(*d, ctx_, id),
          GetResourcesByIDs(*d, ctx_, {id, id}),
          GetResourcesByProjectIDAndPaths(*d, ctx_, "p1", {id}),
          GetResourcesByProjectIDAndPaths(*d, ctx_, id, {"/a.png"}),
          GetResourcesByProjectIDAndResourceIDs(*d, ctx_, "p1", {id}),
          GetResourcesByProjectIDAndResourceIDs(*d, ctx_, id, {"l1"}),
      };
      for (const Result<std::vector<ResourcePO>>& r : lists) {
        ZELNOR_ASSERT_OK(r);
        EXPECT_TRUE(r->empty());
      }
      // One check covers all sixteen reads above, since both logs were cleared before the first.
      EXPECT_EQ(statements_.Sent(), 0u);
      EXPECT_TRUE(store_->Calls().empty());
    }
  }
}

// 70,000 ids on the legacy table, past the server's parameter limit if each were one.
TEST_F(ResourceRoutingTest, LegacyListsPastTheParameterLimitAreOneStatement) {
  std::vector<std::string> ids, paths;
  // PostgreSQL accepts at most 65,535 parameters in a statement, so 70,000 ids bound one by one
  // would be refused.
  for (int i = 0; i < 70000; ++i) {
    ids.push_back("x" + std::to_string(i));
    paths.push_back("/x" + std::to_string(i));
  }
  // The only real row stands last, so a list that was cut short would lose it and the test would
  // fail.
  ids.push_back("l1");
  paths.push_back("/a.png");
  statements_.Clear();
  Result<std::vector<ResourcePO>> byIDs = GetResourcesByIDs(writeOnly_, ctx_, ids);
  ZELNOR_ASSERT_OK(byIDs);
  ASSERT_EQ(byIDs->size(), 1u);
  EXPECT_EQ(byIDs->front().ResourceID, "l1");
  Result<std::vector<ResourcePO>> byPaths =
      GetResourcesByProjectIDAndPaths(writeOnly_, ctx_, "p1", paths);
  ZELNOR_ASSERT_OK(byPaths);
  ASSERT_EQ(byPaths->size(), 1u);
  EXPECT_EQ(byPaths->front().ResourceID, "l1");
  // One statement for each of the two reads, so the lists were not split into batches either.
  EXPECT_EQ(statements_.Sent(), 2u);
  // Keys too: their user ids and paths are two parameters, however many keys.
  std::vector<ResourceKey> keys;
  // 40,000 keys are enough here, because a key has two parts and binding them singly would take
  // 80,000 parameters.
  for (int i = 0; i < 40000; ++i) keys.push_back({1, "/k" + std::to_string(i)});
  keys.push_back({1, "/a.png"});
  statements_.Clear();
  Result<std::map<ResourceKey, ResourcePO>> byKeys = GetResourcesByKeys(writeOnly_, ctx_, keys);
  ZELNOR_ASSERT_OK(byKeys);
  ASSERT_EQ(byKeys->size(), 1u);
  EXPECT_EQ(byKeys->begin()->second.ResourceID, "l1");
  EXPECT_EQ(statements_.Sent(), 1u);
}

TEST_F(ResourceRoutingTest, ACancelledContextSendsNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelled before the first read, so the count at the end must be zero for both routes.
  cancel();
  statements_.Clear();
  EXPECT_TRUE(GetResource(writeOnly_, cancelled, "l1").error().Is(context::Canceled));
  EXPECT_TRUE(GetResourcesByThreadID(writeOnly_, cancelled, "t1").error().Is(context::Canceled));
  EXPECT_TRUE(
      GetResourcesByKeys(writeOnly_, cancelled, {{1, "/a.png"}}).error().Is(context::Canceled));
  // The cancellation must come through as itself and not be turned into a miss on the proxied
  // route.
  EXPECT_TRUE(GetResource(proxied_, cancelled, "v1").error().Is(context::Canceled));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ResourceRoutingTest, LegacyReaderFilterRule) {
  LegacyResourceReader reader(db_, false);
  struct Case {
    const char* name;
    LegacyResourceFilter filter;
    Answer list;
    Answer get;
  };
  // Starts from a filter with nothing set and lets the case fill in only the fields it is about,
  // so everything else stays absent.
  auto f = [](auto fill) {
    LegacyResourceFilter out;
    fill(out);
    return out;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"nothing set: every row", {}, {"l1", "l2", "l3", "l4", "l5"}, {"l1"}},
      {"present empty ids match nothing",
       f([](LegacyResourceFilter& x) { x.ResourceIDs = V{}; }),
       {},
       kNotFound},
      {"present empty paths", f([](LegacyResourceFilter& x) { x.Paths = V{}; }), {}, kNotFound},
      {"present empty keys",
       f([](LegacyResourceFilter& x) { x.Keys = std::vector<ResourceKey>{}; }),
       {},
       kNotFound},
      {"absent lists with a user",
       f([](LegacyResourceFilter& x) { x.UserID = 2; }),
       {"l3", "l5"},
       {"l3"}},
      {"both placeholder flags: no row",
       f([](LegacyResourceFilter& x) {
         // The two conditions exclude each other, so no row can match. The statement is still
         // sent, because only a present empty list is answered without one.
         x.ExcludePlaceholders = true;
         x.OnlyPlaceholders = true;
       }),
       {},
       kNotFound},
      {"only placeholders",
       f([](LegacyResourceFilter& x) { x.OnlyPlaceholders = true; }),
       {"l2", "l3"},
       {"l2"}},
      {"keys and a thread",
       f([](LegacyResourceFilter& x) {
         // Shows that a key matches as a pair. l5 fits the first key but lies in t2, and l4 fits
         // the second. l1 has user 1 and path /a.png, which occur only in different keys, so it
         // must not appear.
         x.ThreadID = "t1";
         x.Keys = std::vector<ResourceKey>{{2, "/a.png"}, {1, "placeholder"}};
       }),
       {"l4"},
       {"l4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    EXPECT_EQ(AnswerOf(reader.List(ctx_, c.filter), true), c.list);
    EXPECT_EQ(AnswerOf(reader.Get(ctx_, c.filter)), c.get);
    const LegacyResourceFilter& x = c.filter;
    const bool present_empty = (x.ResourceIDs && x.ResourceIDs->empty()) ||
                               (x.Paths && x.Paths->empty()) || (x.Keys && x.Keys->empty());
    // Two statements are the one of List plus the one of Get. A present empty list must save both.
    EXPECT_EQ(statements_.Sent(), present_empty ? 0u : 2u);
  }
  // A single read takes the first row in resource_id order.
  statements_.Clear();
  ZELNOR_ASSERT_OK(reader.Get(ctx_, {}));
  ASSERT_EQ(statements_.Sent(), 1u);
  EXPECT_NE(statements_.Sql()[0].find("ORDER BY \"resources\".\"resource_id\" LIMIT 1"),
            std::string::npos)
      << statements_.Sql()[0];

  // With the version-2 store configured, rows whose resource it already holds are hidden.
  ResourcePO moved;
  // Takes over the id of a legacy row under another path, because hiding goes by the resource id
  // and not by the path.
  moved.ResourceID = "l1";
  moved.ThreadID = "t1";
  moved.Path = "/moved.png";
  ZELNOR_ASSERT_OK(CreateResource(proxied_, ctx_, moved));
  LegacyResourceReader hiding(db_, true);
  LegacyResourceFilter thread;
  thread.ThreadID = "t1";
  // Only l1 disappears. The reader without the flag still returns it below, so the row was hidden
  // by the query and not removed from the table.
  EXPECT_EQ(AnswerOf(hiding.List(ctx_, thread), true), (Answer{"l2", "l3", "l4"}));
  EXPECT_EQ(AnswerOf(reader.List(ctx_, thread), true), (Answer{"l1", "l2", "l3", "l4"}));
}

}  // namespace
}  // namespace zelnor::database
