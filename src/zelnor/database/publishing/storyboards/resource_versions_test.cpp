#include "zelnor/database/publishing/storyboards/resource_versions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

constexpr const char* kScopeError =
    "resource version access requires both storyboard_id and clip_id";

template <class T>
Status VersionCallStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

class ResourceVersionsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<ResourceVersionPO>(ctx_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    store_ = Database(db_, false);
  }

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
    if (v.ID.empty()) v.ID = "v-" + v.ClipID + "-" + v.ResourceType + "-" +
                             std::to_string(v.VersionNumber) + "-" + v.StoryboardID.value_or("-");
    Status st = db_.Create(ctx_, &v);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  std::vector<int32_t> Numbers(const std::string& storyboard, const std::string& clip) {
    Result<std::vector<ResourceVersionPO>> rows = GetResourceVersions(store_, ctx_, storyboard, clip);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    std::vector<int32_t> out;
    if (rows) {
      for (const ResourceVersionPO& r : *rows) out.push_back(r.VersionNumber);
    }
    return out;
  }

  std::vector<ResourceVersionPO> All() {
    std::vector<ResourceVersionPO> rows;
    EXPECT_TRUE(db_.Model<ResourceVersionPO>().Order("id").Find(ctx_, &rows).ok());
    return rows;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(ResourceVersionsTest, ScopeAndEdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a legacy row is seen and changed by every storyboard holding the clip",
       [&] {
         Insert(Version(std::nullopt, "c-legacy", 1));
         Insert(Version("", "c-legacy", 2));
         Insert(Version("sb-b", "c-legacy", 3));
         EXPECT_EQ(Numbers("sb-a", "c-legacy"), (std::vector<int32_t>{2, 1}));
         EXPECT_EQ(Numbers("sb-b", "c-legacy"), (std::vector<int32_t>{3, 2, 1}));
         ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb-a", "c-legacy", 1).ok());
         Result<ResourceVersionPO> def = GetDefaultResourceVersion(store_, ctx_, "sb-b", "c-legacy");
         ASSERT_TRUE(def.has_value()) << def.error().Text();
         EXPECT_EQ(def->VersionNumber, 1);
       }},
      {"an insert stores an active version",
       [&] {
         ResourceVersionPO v = Version("sb", "c-active", 1);
         v.IsActive = false;
         ASSERT_TRUE(CreateResourceVersion(store_, ctx_, &v).ok());
         EXPECT_EQ(v.ID.size(), 36u);
         EXPECT_TRUE(v.IsActive);  // read back from the column default
         EXPECT_EQ(Numbers("sb", "c-active"), std::vector<int32_t>{1});
       }},
      {"a withdrawn version is not listed but still counts for the maximum",
       [&] {
         for (int32_t n = 1; n <= 3; ++n) Insert(Version("sb", "c-max", n));
         ASSERT_TRUE(SoftDeleteResourceVersion(store_, ctx_, "sb", "c-max", 3).ok());
         EXPECT_EQ(Numbers("sb", "c-max"), (std::vector<int32_t>{2, 1}));
         int32_t max = -1;
         ASSERT_TRUE(GetMaxVersionNumber(store_, ctx_, "sb", "c-max", &max).ok());
         EXPECT_EQ(max, 3);
         ASSERT_TRUE(GetMaxVersionNumberByType(store_, ctx_, "sb", "c-max", "image", &max).ok());
         EXPECT_EQ(max, 0);
       }},
      {"a number no row has leaves no default",
       [&] {
         Insert(Version("sb", "c-none", 1));
         ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb", "c-none", 1).ok());
         ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb", "c-none", 9).ok());
         Result<ResourceVersionPO> def = GetDefaultResourceVersion(store_, ctx_, "sb", "c-none");
         ASSERT_FALSE(def.has_value());
         EXPECT_TRUE(def.error().Is(orm::ErrRecordNotFound));
       }},
      {"a withdrawn default is marked but not returned",
       [&] {
         Insert(Version("sb", "c-wd", 1));
         Insert(Version("sb", "c-wd", 2));
         ASSERT_TRUE(SoftDeleteResourceVersion(store_, ctx_, "sb", "c-wd", 2).ok());
         ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb", "c-wd", 2).ok());
         std::vector<ResourceVersionPO> rows;
         ASSERT_TRUE(db_.Model<ResourceVersionPO>()
                         .Where("clip_id = ? AND is_default = ?", "c-wd", true)
                         .Find(ctx_, &rows)
                         .ok());
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0].VersionNumber, 2);
         EXPECT_FALSE(GetDefaultResourceVersion(store_, ctx_, "sb", "c-wd").has_value());
       }},
      {"defaults by type keep the other types'",
       [&] {
         Insert(Version("sb", "c-type", 1, "video"));
         Insert(Version("sb", "c-type", 2, "video"));
         Insert(Version("sb", "c-type", 1, "audio"));
         ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb", "c-type", 1).ok());  // both types
         ASSERT_TRUE(SetDefaultVersionByType(store_, ctx_, "sb", "c-type", "video", 2).ok());
         Result<ResourceVersionPO> video =
             GetDefaultResourceVersionByType(store_, ctx_, "sb", "c-type", "video");
         ASSERT_TRUE(video.has_value());
         EXPECT_EQ(video->VersionNumber, 2);
         Result<ResourceVersionPO> audio =
             GetDefaultResourceVersionByType(store_, ctx_, "sb", "c-type", "audio");
         ASSERT_TRUE(audio.has_value());
         EXPECT_EQ(audio->VersionNumber, 1);
         Result<std::vector<ResourceVersionPO>> byType =
             GetResourceVersionsByType(store_, ctx_, "sb", "c-type", "video");
         ASSERT_TRUE(byType.has_value());
         ASSERT_EQ(byType->size(), 2u);
         EXPECT_EQ((*byType)[0].VersionNumber, 2);
         // Listing orders by type, then number descending.
         Result<std::vector<ResourceVersionPO>> all = GetResourceVersions(store_, ctx_, "sb", "c-type");
         ASSERT_TRUE(all.has_value());
         ASSERT_EQ(all->size(), 3u);
         EXPECT_EQ((*all)[0].ResourceType, "audio");
         EXPECT_EQ((*all)[1].VersionNumber, 2);
       }},
      {"clearing with a blank type clears every type",
       [&] {
         Insert(Version("sb", "c-clear", 1, "video"));
         Insert(Version("sb", "c-clear", 1, "audio"));
         ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb", "c-clear", 1).ok());
         ASSERT_TRUE(ClearDefaultResourceVersions(store_, ctx_, "sb", "c-clear", " video ").ok());
         EXPECT_TRUE(GetDefaultResourceVersionByType(store_, ctx_, "sb", "c-clear", "audio")
                         .has_value());
         ASSERT_TRUE(ClearDefaultResourceVersions(store_, ctx_, "sb", "c-clear", "   ").ok());
         EXPECT_FALSE(GetDefaultResourceVersion(store_, ctx_, "sb", "c-clear").has_value());
       }},
      {"ids are stored as given and compared trimmed",
       [&] {
         ResourceVersionPO v = Version("sb", " c-pad", 1);
         ASSERT_TRUE(CreateResourceVersion(store_, ctx_, &v).ok());
         EXPECT_TRUE(Numbers("sb", " c-pad").empty());
         EXPECT_TRUE(Numbers("sb", "c-pad").empty());
         EXPECT_EQ(Numbers(" sb ", "c-max"), (std::vector<int32_t>{2, 1}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST_F(ResourceVersionsTest, BlankScopeFailsBeforeAnyStatement) {
  int32_t max = 7;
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
      {"default", [&] { return VersionCallStatus(GetDefaultResourceVersion(store_, ctx_, "", "")); }},
      {"default by type",
       [&] { return VersionCallStatus(GetDefaultResourceVersionByType(store_, ctx_, "\t", "c", "v")); }},
      {"max", [&] { return GetMaxVersionNumber(store_, ctx_, " ", "c", &max); }},
      {"max by type", [&] { return GetMaxVersionNumberByType(store_, ctx_, "sb", " ", "v", &max); }},
      {"set default", [&] { return SetDefaultVersion(store_, ctx_, "", "c", 1); }},
      {"set default by type", [&] { return SetDefaultVersionByType(store_, ctx_, "sb", "", "v", 1); }},
      {"soft delete", [&] { return SoftDeleteResourceVersion(store_, ctx_, " ", " ", 1); }},
  };
  for (const Case& c : cases) {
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
  for (int32_t n = 1; n <= 250; ++n) versions.push_back(Version("sb", "c-batch", n));
  statements_.Clear();
  ASSERT_TRUE(BatchCreateResourceVersions(store_, ctx_, &versions).ok());
  std::vector<std::string> kinds;
  for (const testsupport::StatementRecorder::Statement& s : statements_.Statements()) {
    kinds.push_back(s.sql.substr(0, s.sql.find(' ')));
    if (s.sql.starts_with("INSERT")) {
      EXPECT_EQ(s.depth, 1);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"BEGIN", "INSERT", "INSERT", "INSERT", "COMMIT"}));
  EXPECT_EQ(All().size(), 250u);

  // A batch that fits one statement sends only that statement.
  std::vector<ResourceVersionPO> small{Version("sb", "c-small", 1), Version("sb", "c-small", 2)};
  statements_.Clear();
  ASSERT_TRUE(BatchCreateResourceVersions(store_, ctx_, &small).ok());
  ASSERT_EQ(statements_.Sql().size(), 1u);
  EXPECT_TRUE(statements_.Sql()[0].starts_with("INSERT INTO \"resource_versions\""));
  std::vector<ResourceVersionPO> none;
  statements_.Clear();
  ASSERT_TRUE(BatchCreateResourceVersions(store_, ctx_, &none).ok());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ResourceVersionsTest, AFailedBatchStoresNothingButEveryRecordHasItsId) {
  std::vector<ResourceVersionPO> versions;
  for (int32_t n = 1; n <= 101; ++n) versions.push_back(Version("sb", "c", n));
  versions.back().ClipID = "";
  Status st = BatchCreateResourceVersions(store_, ctx_, &versions);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kScopeError);
  for (const ResourceVersionPO& v : versions) EXPECT_EQ(v.ID.size(), 36u);
  EXPECT_TRUE(All().empty());

  // A fault in the second INSERT rolls the first back.
  std::vector<ResourceVersionPO> again;
  for (int32_t n = 1; n <= 150; ++n) again.push_back(Version("sb", "c", n));
  const Error injected = Error::New("injected");
  statements_.Clear();
  statements_.FailAt(3, injected);  // BEGIN, INSERT, INSERT
  Status failed = BatchCreateResourceVersions(store_, ctx_, &again);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(injected)) << failed.error().Text();
  EXPECT_EQ(statements_.Sql().back(), "ROLLBACK");
  EXPECT_TRUE(All().empty());
}

TEST_F(ResourceVersionsTest, DefaultSettersAreOneTransaction) {
  Insert(Version("sb", "c", 1));
  Insert(Version("sb", "c", 2));
  ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb", "c", 1).ok());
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
    ASSERT_TRUE(SetDefaultVersion(store_, ctx_, "sb", "c", 1).ok());
    const std::vector<std::string> sql = statements_.Sql();
    ASSERT_EQ(sql.size(), 4u) << c.name;
    EXPECT_EQ(sql[0], "BEGIN");
    EXPECT_EQ(sql[3], "COMMIT");
    const Error injected = Error::New("injected");
    statements_.Clear();
    statements_.FailAt(3, injected);  // BEGIN, clear, set
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(injected)) << c.name;
    Result<ResourceVersionPO> def = GetDefaultResourceVersion(store_, ctx_, "sb", "c");
    ASSERT_TRUE(def.has_value()) << c.name;  // the cleared default came back with the rollback
    EXPECT_EQ(def->VersionNumber, 1) << c.name;
  }
}

TEST_F(ResourceVersionsTest, ADoneContextSendsNothing) {
  Insert(Version("sb", "c", 1));
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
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
       [&] { return VersionCallStatus(GetResourceVersionsByType(store_, done, "sb", "c", "video")); }},
      {"default", [&] { return VersionCallStatus(GetDefaultResourceVersion(store_, done, "sb", "c")); }},
      {"default by type",
       [&] {
         return VersionCallStatus(GetDefaultResourceVersionByType(store_, done, "sb", "c", "video"));
       }},
      {"max", [&] { return GetMaxVersionNumber(store_, done, "sb", "c", &max); }},
      {"max by type", [&] { return GetMaxVersionNumberByType(store_, done, "sb", "c", "v", &max); }},
      {"set default", [&] { return SetDefaultVersion(store_, done, "sb", "c", 1); }},
      {"set default by type",
       [&] { return SetDefaultVersionByType(store_, done, "sb", "c", "video", 1); }},
      {"soft delete", [&] { return SoftDeleteResourceVersion(store_, done, "sb", "c", 1); }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(context::Canceled)) << c.name << ": " << st.error().Text();
    EXPECT_TRUE(statements_.Statements().empty()) << c.name;
  }
  EXPECT_EQ(max, 0);
  EXPECT_EQ(All().size(), 1u);
}

}  // namespace
}  // namespace zelnor::database
