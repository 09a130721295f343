/*
 * Runs the resource version operations against a PostgreSQL session and checks both what they
 * return and which statements they send. The fixture creates the version and track tables, and its
 * helpers write rows directly through the session, so a test can lay down legacy or withdrawn rows
 * that the operations then have to handle. Results are read back through the operations where
 * scoping matters and straight from the table where hidden rows matter. The concurrency tests open
 * a separate session per thread, since contention on the scope lock needs separate connections.
 * The transaction tests clear the statement recorder just before a call, then count its statements
 * or make the nth one fail, so their indexes depend on the exact order of lock, read and write.
 */
#include "zelnor/database/publishing/storyboards/resource_versions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Compared with the whole error text, so a change of wording in the operations fails the
// blank-scope and failed-batch tests.
constexpr const char* kScopeError =
    "resource version access requires both storyboard_id and clip_id";

// Drops the value and keeps only success or the error, so calls that return a Result fit the same
// std::function<Status()> tables as calls that return a Status.
template <class T>
Status VersionCallStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Fixture for the tests below. The inherited session db_ gives unscoped access for setup and
// inspection, while store_ wraps that same session for the operations under test, so the inherited
// recorder statements_ sees their statements too.
class ResourceVersionsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The track table is needed besides the versions: legacy rows come into a scope only through
    // the clip_info of a track.
    Status st = db_.AutoMigrate<ResourceVersionPO, StoryboardTrackPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
  }

  // Builds a record without an id, so the create calls generate one. The number also names the
  // resource: number 3 gives "res-3". Passing nullopt as storyboard makes a legacy record with
  // NULL.
  static ResourceVersionPO Version(std::optional<std::string> storyboard, std::string clip,
                                   int32_t number, std::string type = "video") {
    ResourceVersionPO v;
    v.StoryboardID = std::move(storyboard);
    v.ClipID = std::move(clip);
    v.ResourceID = "res-" + std::to_string(number);
    v.ResourceType = std::move(type);
    v.VersionNumber = number;
    return v;
  }

  // Inserts rows as they are (legacy rows without storyboard included).
  void Insert(ResourceVersionPO v) {
    // Derives a readable id from clip, type, number and storyboard: clip c-legacy, number 1, no
    // storyboard gives v-c-legacy-video-1--, and an empty storyboard ends in a single dash. Two
    // rows equal in all four parts would get the same id.
    if (v.ID.empty())
      v.ID = "v-" + v.ClipID + "-" + v.ResourceType + "-" + std::to_string(v.VersionNumber) + "-" +
             v.StoryboardID.value_or("-");
    // Goes through the session rather than CreateResourceVersion, which would refuse a missing
    // storyboard and check the number.
    Status st = db_.Create(ctx_, &v);
    ZELNOR_ASSERT_OK(st);
  }

  // Version numbers in listing order, which is descending as long as the clip has one resource
  // type. A failed read is reported as a test failure and yields an empty list.
  std::vector<int32_t> Numbers(const std::string& storyboard, const std::string& clip) {
    Result<std::vector<ResourceVersionPO>> rows =
        GetResourceVersions(store_, ctx_, storyboard, clip);
    ZELNOR_EXPECT_OK(rows);
    std::vector<int32_t> out;
    if (rows) {
      for (const ResourceVersionPO& r : *rows) out.push_back(r.VersionNumber);
    }
    return out;
  }

  int64_t Count(const std::string& sql) {
    // A count cannot be negative, so -1 in a failure message means that no value was read.
    int64_t n = -1;
    Result<bool> read = db_.ScanRow(ctx_, &n, sql);
    EXPECT_TRUE(read.has_value() && *read) << sql;
    return n;
  }

  // A track of the storyboard holding clips with these ids.
  void Track(const std::string& storyboard, const std::vector<std::string>& clips) {
    StoryboardTrackPO t;
    // The running counter keeps ids distinct when one storyboard gets several tracks.
    t.ID = "track-" + storyboard + "-" + std::to_string(++tracks_);
    t.StoryboardID = storyboard;
    t.Type = "video";
    std::string info = "[";
    for (const std::string& c : clips) {
      // The text starts as "[" with size 1, so only the first clip goes without a comma. Ids are
      // pasted in unescaped and must not contain quotes or backslashes. For c-1 and c-2 the result
      // is [{"id":"c-1","resource_id":"r"},{"id":"c-2","resource_id":"r"}].
      if (info.size() > 1) info += ",";
      info += R"({"id":")" + c + R"(","resource_id":"r"})";
    }
    t.ClipInfo = orm::Json(info + "]");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  }

  // Reads the whole table past scope and is_active filters, so rows that the operations hide can
  // be checked too. Ordering by id makes the result repeatable.
  std::vector<ResourceVersionPO> All() {
    std::vector<ResourceVersionPO> rows;
    ZELNOR_EXPECT_OK(db_.Model<ResourceVersionPO>().Order("id").Find(ctx_, &rows));
    return rows;
  }

  const Context ctx_ = Context::Background();
  // Usable only after SetUp has run to its end; until then it is not bound to the session.
  Database store_;
  int tracks_ = 0;
};

// The cases share one database and run in list order. Each keeps to its own clip id so that rows
// do not mix, except the last, which also reads what the c-max case left behind.
TEST_F(ResourceVersionsTest, ScopeAndEdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a legacy row is seen and changed by every storyboard holding the clip",
       [&] {
         // The clip stands second in this track, so the match has to look through the whole
         // clip_info array and not just its first element.
         Track("sb-a", {"c-other", "c-legacy"});
         Track("sb-b", {"c-legacy"});
         Insert(Version(std::nullopt, "c-legacy", 1));
         // An empty storyboard counts as legacy just as NULL does. Number 3 below belongs to sb-b
         // itself, which is why sb-a lists only 2 and 1.
         Insert(Version("", "c-legacy", 2));
         Insert(Version("sb-b", "c-legacy", 3));
         EXPECT_EQ(Numbers("sb-a", "c-legacy"), (std::vector<int32_t>{2, 1}));
         EXPECT_EQ(Numbers("sb-b", "c-legacy"), (std::vector<int32_t>{3, 2, 1}));
         // Both storyboards reach the same stored row, so a default set through sb-a is then read
         // through sb-b.
         ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb-a", "c-legacy", 1));
         Result<ResourceVersionPO> def =
             GetDefaultResourceVersion(store_, ctx_, "sb-b", "c-legacy");
         ZELNOR_ASSERT_OK(def);
         EXPECT_EQ(def->VersionNumber, 1);
       }},
      {"an insert stores an active version",
       [&] {
         ResourceVersionPO v = Version("sb", "c-active", 1);
         // The record asks for an inactive row on purpose: the insert has to ignore this and store
         // an active one.
         v.IsActive = false;
         ZELNOR_ASSERT_OK(CreateResourceVersion(store_, ctx_, &v));
         EXPECT_EQ(v.ID.size(), 36u);
         EXPECT_TRUE(v.IsActive);  // read back from the column default
         EXPECT_EQ(Numbers("sb", "c-active"), std::vector<int32_t>{1});
       }},
      {"a withdrawn version is not listed but still counts for the maximum",
       [&] {
         for (int32_t n = 1; n <= 3; ++n) Insert(Version("sb", "c-max", n));
         ZELNOR_ASSERT_OK(SoftDeleteResourceVersion(store_, ctx_, "sb", "c-max", 3));
         EXPECT_EQ(Numbers("sb", "c-max"), (std::vector<int32_t>{2, 1}));
         int32_t max = -1;
         ZELNOR_ASSERT_OK(GetMaxVersionNumber(store_, ctx_, "sb", "c-max", &max));
         EXPECT_EQ(max, 3);
         // There are no image rows, so the 3 left in max from the call before has to be
         // overwritten with 0.
         ZELNOR_ASSERT_OK(GetMaxVersionNumberByType(store_, ctx_, "sb", "c-max", "image", &max));
         EXPECT_EQ(max, 0);
       }},
      {"a number no row has leaves no default",
       [&] {
         Insert(Version("sb", "c-none", 1));
         ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb", "c-none", 1));
         // The clear step runs before the set step and does not depend on it: version 1 loses its
         // mark, then no row matches 9.
         ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb", "c-none", 9));
         Result<ResourceVersionPO> def = GetDefaultResourceVersion(store_, ctx_, "sb", "c-none");
         ASSERT_FALSE(def.has_value());
         EXPECT_TRUE(def.error().Is(orm::ErrRecordNotFound));
       }},
      {"a withdrawn default is marked but not returned",
       [&] {
         Insert(Version("sb", "c-wd", 1));
         Insert(Version("sb", "c-wd", 2));
         ZELNOR_ASSERT_OK(SoftDeleteResourceVersion(store_, ctx_, "sb", "c-wd", 2));
         ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb", "c-wd", 2));
         std::vector<ResourceVersionPO> rows;
         // Read from the table because the default getters return active rows only and would hide
         // the marked, withdrawn row.
         ZELNOR_ASSERT_OK(db_.Model<ResourceVersionPO>()
                              .Where("clip_id = ? AND is_default = ?", "c-wd", true)
                              .Find(ctx_, &rows));
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0].VersionNumber, 2);
         EXPECT_FALSE(GetDefaultResourceVersion(store_, ctx_, "sb", "c-wd").has_value());
       }},
      {"defaults by type keep the other types'",
       [&] {
         Insert(Version("sb", "c-type", 1, "video"));
         Insert(Version("sb", "c-type", 2, "video"));
         Insert(Version("sb", "c-type", 1, "audio"));
         // Number 1 exists as video and as audio, so both rows become default. The by-type call
         // then moves only the video mark from 1 to 2.
         ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb", "c-type", 1));  // both types
         ZELNOR_ASSERT_OK(SetDefaultVersionByType(store_, ctx_, "sb", "c-type", "video", 2));
         Result<ResourceVersionPO> video =
             GetDefaultResourceVersionByType(store_, ctx_, "sb", "c-type", "video");
         ZELNOR_ASSERT_OK(video);
         EXPECT_EQ(video->VersionNumber, 2);
         Result<ResourceVersionPO> audio =
             GetDefaultResourceVersionByType(store_, ctx_, "sb", "c-type", "audio");
         ZELNOR_ASSERT_OK(audio);
         EXPECT_EQ(audio->VersionNumber, 1);
         Result<std::vector<ResourceVersionPO>> byType =
             GetResourceVersionsByType(store_, ctx_, "sb", "c-type", "video");
         ZELNOR_ASSERT_OK(byType);
         ASSERT_EQ(byType->size(), 2u);
         EXPECT_EQ((*byType)[0].VersionNumber, 2);
         // Listing orders by type, then number descending.
         Result<std::vector<ResourceVersionPO>> all =
             GetResourceVersions(store_, ctx_, "sb", "c-type");
         ZELNOR_ASSERT_OK(all);
         // Expected order is audio 1, video 2, video 1.
         ASSERT_EQ(all->size(), 3u);
         EXPECT_EQ((*all)[0].ResourceType, "audio");
         EXPECT_EQ((*all)[1].VersionNumber, 2);
       }},
      {"clearing with a blank type clears every type",
       [&] {
         Insert(Version("sb", "c-clear", 1, "video"));
         Insert(Version("sb", "c-clear", 1, "audio"));
         ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb", "c-clear", 1));
         // The padded type is trimmed and clears video alone, so audio keeps its default until the
         // blank type clears the rest.
         ZELNOR_ASSERT_OK(ClearDefaultResourceVersions(store_, ctx_, "sb", "c-clear", " video "));
         ZELNOR_EXPECT_OK(GetDefaultResourceVersionByType(store_, ctx_, "sb", "c-clear", "audio"));
         ZELNOR_ASSERT_OK(ClearDefaultResourceVersions(store_, ctx_, "sb", "c-clear", "   "));
         EXPECT_FALSE(GetDefaultResourceVersion(store_, ctx_, "sb", "c-clear").has_value());
       }},
      {"ids are stored as given and compared trimmed",
       [&] {
         ResourceVersionPO v = Version("sb", " c-pad", 1);
         ZELNOR_ASSERT_OK(CreateResourceVersion(store_, ctx_, &v));
         // The stored clip id keeps its leading space, while the argument is trimmed to "c-pad"
         // before the comparison. Neither spelling therefore finds the row.
         EXPECT_TRUE(Numbers("sb", " c-pad").empty());
         EXPECT_TRUE(Numbers("sb", "c-pad").empty());
         // Uses the rows of the c-max case above, where 3 was withdrawn, so this case cannot run
         // on its own. The padded storyboard is trimmed to "sb" and matches.
         EXPECT_EQ(Numbers(" sb ", "c-max"), (std::vector<int32_t>{2, 1}));
       }},
  };
  // A failed ASSERT inside a case returns from its lambda only, so the later cases still run; the
  // trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// A legacy row (no storyboard) belongs only to the storyboards whose tracks hold its clip.
TEST_F(ResourceVersionsTest, ALegacyRowIsOutOfReachOfStoryboardsThatDoNotHoldItsClip) {
  Track("owner-sb", {"c-shared"});
  Track("other-sb", {"c-own"});
  ResourceVersionPO legacy = Version(std::nullopt, "c-shared", 1);
  legacy.ResourceID = "victim-resource";
  Insert(legacy);
  ZELNOR_ASSERT_OK_AND_ASSIGN(std::vector<ResourceVersionPO> seen,
                              GetResourceVersions(store_, ctx_, "other-sb", "c-shared"));
  EXPECT_TRUE(seen.empty());
  int32_t max = -1;
  ZELNOR_ASSERT_OK(GetMaxVersionNumber(store_, ctx_, "other-sb", "c-shared", &max));
  EXPECT_EQ(max, 0);
  // The three writes report success although they match no row. That they changed nothing shows
  // only in the unscoped read that follows.
  ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "other-sb", "c-shared", 1));
  ZELNOR_ASSERT_OK(SoftDeleteResourceVersion(store_, ctx_, "other-sb", "c-shared", 1));
  ZELNOR_ASSERT_OK(ClearDefaultResourceVersions(store_, ctx_, "other-sb", "c-shared", ""));
  std::vector<ResourceVersionPO> rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].IsActive);
  EXPECT_FALSE(rows[0].IsDefault);
  ZELNOR_ASSERT_OK_AND_ASSIGN(std::vector<ResourceVersionPO> owned,
                              GetResourceVersions(store_, ctx_, "owner-sb", "c-shared"));
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].ResourceID, "victim-resource");
  ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "owner-sb", "c-shared", 1));
  // The table still holds a single row here, so index 0 is the legacy row, now changed by the
  // storyboard that holds its clip.
  EXPECT_TRUE(All()[0].IsDefault);
  // Numbering from the other storyboard does not see the legacy number either: its own version 1.
  ResourceVersionPO mine = Version("other-sb", "c-shared", 1);
  ZELNOR_EXPECT_OK(CreateResourceVersion(store_, ctx_, &mine));
}

// Two creators that both read the maximum and create its successor at once: one of them stores
// it, the other is refused, and no number is stored twice in the scope.
TEST_F(ResourceVersionsTest, ConcurrentCreatorsOfOneNumberStoreItOnce) {
  constexpr int kCreators = 2;
  std::vector<Database> creators;
  for (int i = 0; i < kCreators; ++i) {
    orm::Options options;
    // One connection per session, and one session per creator, so the two transactions really
    // compete in the database. All sessions are opened before a thread starts, because a failed
    // ASSERT returns from the test and destroying a joinable std::thread ends the process.
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    creators.emplace_back(*s, false);
  }
  // Holds both creators back until each has read the maximum. Both then see 0 and both try to
  // store number 1.
  std::latch read(kCreators);
  std::mutex mu;
  std::vector<ResourceVersionPO> stored;
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      int32_t max = -1;
      Status got = GetMaxVersionNumber(creators[i], ctx_, "sb-1", "clip-1", &max);
      // Has to come before the check of the read: a creator that returned without arriving would
      // leave the other waiting forever.
      read.arrive_and_wait();
      if (!got) {
        ++other;
        return;
      }
      ResourceVersionPO v = Version("sb-1", "clip-1", max + 1);
      v.ResourceID = "res-by-" + std::to_string(i);
      Status st = CreateResourceVersion(creators[i], ctx_, &v);
      if (st) {
        // The vector is shared by the threads and needs the mutex; the two counters are atomic and
        // do not.
        std::lock_guard lock(mu);
        stored.push_back(v);
      } else if (st.error().Is(ErrResourceVersionNumberInUse)) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  // Has to be fatal, since stored[0] is read below.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(refused.load(), 1);
  std::vector<ResourceVersionPO> rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].VersionNumber, 1);
  // The row in the table has to be the one whose creator was told it succeeded, not the refused
  // creator's record.
  EXPECT_EQ(rows[0].ID, stored[0].ID);
  EXPECT_EQ(rows[0].ResourceID, stored[0].ResourceID);
  ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb-1", "clip-1", 1));
  EXPECT_EQ(Count("SELECT count(*) FROM resource_versions WHERE is_default"), 1);
}

TEST_F(ResourceVersionsTest, ANumberInUseIsRefused) {
  Insert(Version("sb", "c", 1));
  Insert(Version("sb", "c", 2));
  ZELNOR_ASSERT_OK(SoftDeleteResourceVersion(store_, ctx_, "sb", "c", 2));
  // Without this track the legacy number 3 would lie outside the scope of sb and would not be
  // refused.
  Track("sb", {"c"});
  Insert(Version(std::nullopt, "c", 3));  // a legacy row the storyboard holds
  struct Case {
    const char* name;
    ResourceVersionPO version;
    bool refused;
  };
  const Case cases[] = {
      {"an active number", Version("sb", "c", 1), true},
      {"a withdrawn number", Version("sb", "c", 2), true},
      {"a legacy number of the scope", Version("sb", "c", 3), true},
      {"the same number of another type", Version("sb", "c", 1, "image"), false},
      {"the same number in another storyboard", Version("sb-2", "c", 1), false},
      {"a free number", Version("sb", "c", 4), false},
  };
  // Records accepted in one round stay stored for the next, so the accepted cases must differ from
  // one another in storyboard, type or number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceVersionPO one = c.version;
    one.ID = "";
    Status st = CreateResourceVersion(store_, ctx_, &one);
    std::vector<ResourceVersionPO> batch{c.version};
    batch[0].ID = "";
    batch[0].VersionNumber += 100;  // free in the scope: only the batch's own repeat below clashes
    batch.push_back(c.version);
    batch[1].ID = "";
    batch[1].VersionNumber += 100;
    Status repeated = BatchCreateResourceVersions(store_, ctx_, &batch);
    EXPECT_THAT(repeated, testsupport::ErrorIs(ErrResourceVersionNumberInUse));
    if (c.refused) {
      EXPECT_THAT(st, testsupport::ErrorIs(ErrResourceVersionNumberInUse));
      // Number 50 is free, so it would be stored if the batch were inserted in part. The count of
      // 50s after the loop shows that the clash in the second record refused the first as well.
      std::vector<ResourceVersionPO> again{Version("sb", "c", 50), c.version};
      again[1].ID = "";
      EXPECT_THAT(BatchCreateResourceVersions(store_, ctx_, &again),
                  testsupport::ErrorIs(ErrResourceVersionNumberInUse));
    } else {
      ZELNOR_EXPECT_OK(st);
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM resource_versions WHERE version_number = 50"), 0);
  // The repeated batches used 101 to 104, so a row above 100 would mean that one of them left
  // something behind.
  EXPECT_EQ(Count("SELECT count(*) FROM resource_versions WHERE version_number > 100"), 0);
}

// Create-next from several connections at once numbers 1, 2, 3, ... in the scope (and per type
// with the by-type form).
TEST_F(ResourceVersionsTest, CreateNextNumbersEachVersionOnce) {
  constexpr int kCreators = 8;
  constexpr int kEach = 5;
  std::vector<Database> creators;
  for (int i = 0; i < kCreators; ++i) {
    orm::Options options;
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    creators.emplace_back(*s, false);
  }
  std::latch start(kCreators);
  std::mutex mu;
  // A multiset keeps repeats: a number handed out twice shows up with count 2, where a set would
  // hide it.
  std::map<std::string, std::multiset<int32_t>> numbers;  // by resource type
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) {
        // Even creators make videos and odd ones images, while the first four number across all
        // types and the last four per type. Both forms thus compete for both types. The 0 is only
        // a placeholder that the call replaces.
        ResourceVersionPO v = Version("sb", "c-next", 0, i % 2 == 0 ? "video" : "image");
        Status st = i < kCreators / 2 ? CreateNextResourceVersion(creators[i], ctx_, &v)
                                      : CreateNextResourceVersionByType(creators[i], ctx_, &v);
        if (!st) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        numbers[v.ResourceType].insert(v.VersionNumber);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Stored as returned, no (type, number) twice.
  EXPECT_EQ(Count("SELECT count(*) FROM (SELECT DISTINCT resource_type, version_number "
                  "FROM resource_versions) d"),
            kCreators * kEach);
  std::multiset<int32_t> all;
  for (const auto& [type, ns] : numbers) {
    // Uniqueness is checked per type only. The by-type form may give an image a number that a
    // video already has, and the all-types form may leave gaps within a type.
    for (int32_t n : ns) EXPECT_EQ(ns.count(n), 1u) << type << " " << n;
    all.insert(ns.begin(), ns.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kCreators * kEach));
  int32_t max = 0;
  ZELNOR_ASSERT_OK(GetMaxVersionNumber(store_, ctx_, "sb", "c-next", &max));
  // Each creation raises the highest number by at most one, so 40 creations cannot pass 40;
  // by-type numbering can keep it lower.
  EXPECT_LE(max, kCreators * kEach);
  ResourceVersionPO next = Version("sb", "c-next", 0);
  ZELNOR_ASSERT_OK(CreateNextResourceVersion(store_, ctx_, &next));
  EXPECT_EQ(next.VersionNumber, max + 1);
  ResourceVersionPO audio = Version("sb", "c-next", 0, "audio");
  ZELNOR_ASSERT_OK(CreateNextResourceVersionByType(store_, ctx_, &audio));
  // Audio has no rows yet, so it starts at 1 however high the other types have gone.
  EXPECT_EQ(audio.VersionNumber, 1);
}

TEST_F(ResourceVersionsTest, BlankScopeFailsBeforeAnyStatement) {
  // Starts at 7 so that the 0 checked after the loop has to come from the failing calls.
  int32_t max = 7;
  // Only the second record is blank, so the batch has to check the whole list before it sends
  // anything for the valid first one.
  std::vector<ResourceVersionPO> batch{Version("sb", "c", 1), Version("sb", " ", 2)};
  ResourceVersionPO noStoryboard = Version(std::nullopt, "c", 1);
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"create", [&] { return CreateResourceVersion(store_, ctx_, &noStoryboard); }},
      {"batch", [&] { return BatchCreateResourceVersions(store_, ctx_, &batch); }},
      {"clear", [&] { return ClearDefaultResourceVersions(store_, ctx_, " ", "c", ""); }},
      {"list", [&] { return VersionCallStatus(GetResourceVersions(store_, ctx_, "  ", "c")); }},
      {"list by type",
       [&] { return VersionCallStatus(GetResourceVersionsByType(store_, ctx_, "sb", "", "v")); }},
      {"default",
       [&] { return VersionCallStatus(GetDefaultResourceVersion(store_, ctx_, "", "")); }},
      {"default by type",
       [&] {
         // A tab counts as blank just as spaces do.
         return VersionCallStatus(GetDefaultResourceVersionByType(store_, ctx_, "\t", "c", "v"));
       }},
      {"max", [&] { return GetMaxVersionNumber(store_, ctx_, " ", "c", &max); }},
      {"max by type",
       [&] { return GetMaxVersionNumberByType(store_, ctx_, "sb", " ", "v", &max); }},
      {"set default", [&] { return SetDefaultVersion(store_, ctx_, "", "c", 1); }},
      {"set default by type",
       [&] { return SetDefaultVersionByType(store_, ctx_, "sb", "", "v", 1); }},
      {"soft delete", [&] { return SoftDeleteResourceVersion(store_, ctx_, " ", " ", 1); }},
  };
  for (const Case& c : cases) {
    // Cleared before every call, so the count below belongs to that call alone.
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), kScopeError) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  EXPECT_EQ(max, 0);  // a failed maximum read reports 0
  Status missing = CreateResourceVersion(store_, ctx_, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "resource version is required");
}

TEST_F(ResourceVersionsTest, BatchesOfAHundredInOneTransaction) {
  std::vector<ResourceVersionPO> versions;
  // At 100 rows per statement, 250 records make inserts of 100, 100 and 50 rows, hence the three
  // INSERTs expected below.
  for (int32_t n = 1; n <= 250; ++n) versions.push_back(Version("sb", "c-batch", n));
  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchCreateResourceVersions(store_, ctx_, &versions));
  std::vector<std::string> kinds;
  for (const testsupport::StatementRecorder::Statement& s : statements_.Statements()) {
    // Keeps the first word of each statement, enough to compare the order without tying the test
    // to the full SQL.
    kinds.push_back(s.sql.substr(0, s.sql.find(' ')));
    if (s.sql.starts_with("INSERT")) {
      EXPECT_EQ(s.depth, 1);
    }
  }
  // The scope lock and the read of the numbers in use, then the inserts.
  EXPECT_EQ(kinds, (std::vector<std::string>{"BEGIN", "SELECT", "SELECT", "INSERT", "INSERT",
                                             "INSERT", "COMMIT"}));
  EXPECT_EQ(All().size(), 250u);

  // A batch that fits one statement inserts with one statement, after one lock and one read per
  // scope, in ascending order of the scopes.
  std::vector<ResourceVersionPO> small{Version("sb-z", "c-small", 1), Version("sb-a", "c-small", 2),
                                       Version("sb-z", "c-small", 2)};
  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchCreateResourceVersions(store_, ctx_, &small));
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  // Seven statements for two scopes: BEGIN, two locks, two reads, one INSERT, COMMIT. The locks
  // are therefore at 1 and 2 and the INSERT at 5, and sb-a comes first although the list starts
  // with sb-z.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_TRUE(sent[1].sql.find("pg_advisory_xact_lock") != std::string::npos);
  ASSERT_EQ(sent[1].args.size(), 1u);
  // The literal is split before c-small because a hex escape takes every hex digit that follows:
  // written in one piece, \x1f would swallow the c.
  EXPECT_EQ(sent[1].args[0].text(),
            "resource_version\x1fsb-a\x1f"
            "c-small");
  EXPECT_EQ(sent[2].args[0].text(),
            "resource_version\x1fsb-z\x1f"
            "c-small");
  EXPECT_TRUE(sent[5].sql.starts_with("INSERT INTO \"resource_versions\""));
  std::vector<ResourceVersionPO> none;
  statements_.Clear();
  ZELNOR_ASSERT_OK(BatchCreateResourceVersions(store_, ctx_, &none));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ResourceVersionsTest, AFailedBatchStoresNothingButEveryRecordHasItsId) {
  std::vector<ResourceVersionPO> versions;
  for (int32_t n = 1; n <= 101; ++n) versions.push_back(Version("sb", "c", n));
  // The blank record is number 101, beyond the first hundred. The empty table below shows that all
  // scopes are checked before the first group is inserted.
  versions.back().ClipID = "";
  Status st = BatchCreateResourceVersions(store_, ctx_, &versions);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kScopeError);
  // Ids are assigned before the scope check, so even the record that failed it carries a
  // 36-character UUID.
  for (const ResourceVersionPO& v : versions) EXPECT_EQ(v.ID.size(), 36u);
  EXPECT_TRUE(All().empty());

  // A fault in the second INSERT rolls the first back.
  std::vector<ResourceVersionPO> again;
  // Two inserts, of 100 and 50 rows, so the fifth statement is the second INSERT and fails when
  // the first has already run.
  for (int32_t n = 1; n <= 150; ++n) again.push_back(Version("sb", "c", n));
  const Error injected = Error::New("injected");
  statements_.Clear();
  statements_.FailAt(5, injected);  // BEGIN, lock, numbers in use, INSERT, INSERT
  Status failed = BatchCreateResourceVersions(store_, ctx_, &again);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(injected)) << failed.error().Text();
  EXPECT_EQ(statements_.Sql().back(), "ROLLBACK");
  EXPECT_TRUE(All().empty());
}

TEST_F(ResourceVersionsTest, DefaultSettersAreOneTransaction) {
  Insert(Version("sb", "c", 1));
  Insert(Version("sb", "c", 2));
  ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb", "c", 1));
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"all types", [&] { return SetDefaultVersion(store_, ctx_, "sb", "c", 2); }},
      {"one type", [&] { return SetDefaultVersionByType(store_, ctx_, "sb", "c", "video", 2); }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    // Puts the default back on version 1 for the round and records the statements of a successful
    // setter: BEGIN, scope lock, clear, set, COMMIT.
    ZELNOR_ASSERT_OK(SetDefaultVersion(store_, ctx_, "sb", "c", 1));
    const std::vector<std::string> sql = statements_.Sql();
    ASSERT_EQ(sql.size(), 5u) << c.name;
    EXPECT_EQ(sql[0], "BEGIN");
    EXPECT_NE(sql[1].find("pg_advisory_xact_lock"), std::string::npos) << c.name;  // the scope
    EXPECT_EQ(sql[4], "COMMIT");
    const Error injected = Error::New("injected");
    statements_.Clear();
    // Fails the set step once the clear has run, the point where a setter without a transaction
    // would leave the scope with no default.
    statements_.FailAt(4, injected);  // BEGIN, the scope lock, clear, set
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(injected)) << c.name;
    Result<ResourceVersionPO> def = GetDefaultResourceVersion(store_, ctx_, "sb", "c");
    ZELNOR_ASSERT_OK(def) << c.name;  // the cleared default came back with the rollback
    EXPECT_EQ(def->VersionNumber, 1) << c.name;
  }
}

TEST_F(ResourceVersionsTest, ADoneContextSendsNothing) {
  Insert(Version("sb", "c", 1));
  auto [done, cancel] = WithCancel(ctx_);
  // Cancelled before any operation starts, so each call below meets a context that is already
  // done.
  cancel();
  // Numbers 2 and 3 are free in the scope, so the cancelled context is the only reason for the
  // creations to fail.
  ResourceVersionPO v = Version("sb", "c", 2);
  std::vector<ResourceVersionPO> batch{Version("sb", "c", 3)};
  int32_t max = 5;
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"create", [&] { return CreateResourceVersion(store_, done, &v); }},
      {"batch", [&] { return BatchCreateResourceVersions(store_, done, &batch); }},
      {"clear", [&] { return ClearDefaultResourceVersions(store_, done, "sb", "c", ""); }},
      {"list", [&] { return VersionCallStatus(GetResourceVersions(store_, done, "sb", "c")); }},
      {"list by type",
       [&] {
         return VersionCallStatus(GetResourceVersionsByType(store_, done, "sb", "c", "video"));
       }},
      {"default",
       [&] { return VersionCallStatus(GetDefaultResourceVersion(store_, done, "sb", "c")); }},
      {"default by type",
       [&] {
         return VersionCallStatus(
             GetDefaultResourceVersionByType(store_, done, "sb", "c", "video"));
       }},
      {"max", [&] { return GetMaxVersionNumber(store_, done, "sb", "c", &max); }},
      {"max by type",
       [&] { return GetMaxVersionNumberByType(store_, done, "sb", "c", "v", &max); }},
      {"set default", [&] { return SetDefaultVersion(store_, done, "sb", "c", 1); }},
      {"set default by type",
       [&] { return SetDefaultVersionByType(store_, done, "sb", "c", "video", 1); }},
      {"soft delete", [&] { return SoftDeleteResourceVersion(store_, done, "sb", "c", 1); }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    // The error has to be the context's own, which tells a cancelled call apart from one refused
    // for another reason.
    EXPECT_TRUE(st.error().Is(context::Canceled)) << c.name << ": " << st.error().Text();
    EXPECT_TRUE(statements_.Statements().empty()) << c.name;
  }
  EXPECT_EQ(max, 0);
  // Only the row inserted at the start remains, so neither creation stored anything.
  EXPECT_EQ(All().size(), 1u);
}

}  // namespace
}  // namespace zelnor::database
