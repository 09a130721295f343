/*
 * Exercises the voice and edit-video stores on the database, clock and statement record of
 * GrowthStoreTest. Voices are built with values derived from their id, stored through the store's
 * own functions and read back by voice id, which also finds soft-deleted ones. The clock is moved
 * between writes so that ordering and updated_at can be checked exactly. The last tests cover
 * table set-up and the refusal of bad ids before any statement is sent.
 */
#include "zelnor/database/accounts/accounts/voices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accounts/growth_testing.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::GrowthStoreTest;

class VoicesTest : public GrowthStoreTest {
 protected:
  // Derives the name and the provider id from the voice id: "v-1" gives "voice v-1" and "p-v-1".
  // They are built from v.VoiceID because id has been moved from. The provider is empty unless
  // given, which leaves the default to the store.
  UserVoicePO Voice(std::string id, int64_t user, std::string status, std::string provider = "") {
    UserVoicePO v;
    v.VoiceID = std::move(id);
    v.UserID = user;
    v.Name = "voice " + v.VoiceID;
    v.ProviderVoiceID = "p-" + v.VoiceID;
    v.Provider = std::move(provider);
    v.Status = std::move(status);
    v.MetaInfo = orm::Json("{\"lang\": \"en\"}");
    return v;
  }
  // Takes a copy, which the store completes with provider and times, and returns it for
  // comparison. The one-second step gives successive voices different creation times, which the
  // newest-first check relies on.
  UserVoicePO Create(UserVoicePO v) {
    Status st = CreateUserVoice(plain_, ctx_, &v);
    ZELNOR_EXPECT_OK(st);
    clock_.Advance(std::chrono::seconds(1));
    return v;
  }
  // Uses the lookup that ignores deleted_at, so tests can inspect a voice after its soft delete. A
  // missing row is a non-fatal failure and yields an empty record.
  UserVoicePO Read(const std::string& id) {
    Result<std::optional<UserVoicePO>> v = GetUserVoiceByID(plain_, ctx_, id);
    EXPECT_TRUE(v.has_value() && v->has_value());
    return v.has_value() && v->has_value() ? **v : UserVoicePO();
  }
};

TEST_F(VoicesTest, ListingAndProviderLookupSkipDeletedAndOtherStatuses) {
  // For user 1 only the first voice meets every condition of the provider lookup. The others each
  // miss one: still cloning, failed, soft-deleted, or owned by user 2.
  Create(Voice("v-ready", 1, "ready", "minimax"));
  Create(Voice("v-cloning", 1, "cloning"));
  Create(Voice("v-failed", 1, "failed"));
  Create(Voice("v-gone", 1, "ready"));
  Create(Voice("v-other-user", 2, "ready"));
  ZELNOR_ASSERT_OK(SoftDeleteUserVoice(plain_, ctx_, "v-gone"));
  // Ready again but still soft-deleted: status writes leave deleted_at alone.
  ZELNOR_ASSERT_OK(UpdateUserVoiceStatus(plain_, ctx_, "v-gone", "ready", ""));

  Result<std::vector<UserVoicePO>> list = ListUserVoices(plain_, ctx_, 1);
  ZELNOR_ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const UserVoicePO& v : *list) ids.push_back(v.VoiceID);
  // "v-cloning" was created one second after "v-ready", so it comes first.
  EXPECT_EQ(ids, (std::vector<std::string>{"v-cloning", "v-ready"}));  // newest first

  struct Case {
    const char* name;
    std::string providerID;
    bool found;
  };
  // All five cases must succeed without an error; a lookup that finds nothing only lacks a value.
  const Case cases[] = {{"ready", "p-v-ready", true},
                        {"still cloning", "p-v-cloning", false},
                        {"soft-deleted", "p-v-gone", false},
                        {"another user's", "p-v-other-user", false},
                        {"blank", "  ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<UserVoicePO>> v =
        GetUserVoiceByProviderVoiceID(plain_, ctx_, 1, c.providerID);
    ZELNOR_ASSERT_OK(v);
    EXPECT_EQ(v->has_value(), c.found);
  }
  // A provider that was given is kept, and an empty one becomes the default.
  EXPECT_EQ(Read("v-ready").Provider, "minimax");
  EXPECT_EQ(Read("v-cloning").Provider, "eleven_labs");
}

TEST_F(VoicesTest, UpdatesWriteWhatTheyName) {
  const UserVoicePO created = Create(Voice("v-1", 1, "cloning"));
  // The voice came without times, so both were filled from one reading of the clock.
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  ZELNOR_ASSERT_OK(UpdateUserVoiceStatus(plain_, ctx_, "v-1", "ready", ""));
  UserVoicePO v = Read("v-1");
  EXPECT_EQ(v.Status, "ready");
  // The empty provider id in the call above must not erase the stored one.
  EXPECT_EQ(v.ProviderVoiceID, "p-v-1");
  // Create moved the clock on by a second, so this differs from the creation time and proves the
  // write.
  EXPECT_EQ(v.UpdatedAt, clock_.StoredNow());
  ZELNOR_ASSERT_OK(UpdateUserVoiceStatus(plain_, ctx_, "v-1", "ready", "p-new"));
  EXPECT_EQ(Read("v-1").ProviderVoiceID, "p-new");

  ZELNOR_ASSERT_OK(UpdateUserVoicePreviewAudioKey(plain_, ctx_, "v-1", "prev.mp3"));
  EXPECT_EQ(Read("v-1").PreviewAudioKey, "prev.mp3");
  // An empty key is written, not skipped, unlike an empty field in UpdateUserVoice.
  ZELNOR_ASSERT_OK(UpdateUserVoicePreviewAudioKey(plain_, ctx_, "v-1", ""));
  EXPECT_EQ(Read("v-1").PreviewAudioKey, "");

  clock_.Advance(std::chrono::minutes(1));
  // Only the id and the name are set, so every other stored value checked below must survive the
  // update, apart from updated_at.
  UserVoicePO change;
  change.VoiceID = "v-1";
  change.Name = "renamed";
  ZELNOR_ASSERT_OK(UpdateUserVoice(plain_, ctx_, &change));
  v = Read("v-1");
  EXPECT_EQ(v.Name, "renamed");
  EXPECT_EQ(v.Status, "ready");  // empty in the record: kept
  EXPECT_EQ(v.MetaInfo.text, "{\"lang\": \"en\"}");
  EXPECT_EQ(v.UpdatedAt, clock_.StoredNow());
  EXPECT_FALSE(v.DeletedAt.has_value());

  clock_.Advance(std::chrono::minutes(1));
  ZELNOR_ASSERT_OK(SoftDeleteUserVoice(plain_, ctx_, "v-1"));
  v = Read("v-1");
  EXPECT_EQ(v.Status, "deleted");
  ASSERT_TRUE(v.DeletedAt.has_value());
  // Exact equality needs both columns to come from the same reading of the clock.
  EXPECT_EQ(*v.DeletedAt, v.UpdatedAt);
  EXPECT_EQ(v.UpdatedAt, clock_.StoredNow());

  // Missing rows: no error, no row.
  ZELNOR_EXPECT_OK(UpdateUserVoiceStatus(plain_, ctx_, "v-none", "ready", ""));
  Result<std::optional<UserVoicePO>> none = GetUserVoiceByID(plain_, ctx_, "v-none");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(VoicesTest, EditVideoKeepsTheFirstCreation) {
  Result<bool> isNew = IsEditVideoNewUser(plain_, ctx_, 5);
  ZELNOR_ASSERT_OK(isNew);
  EXPECT_TRUE(*isNew);
  ZELNOR_ASSERT_OK(SetUserCreatedVideo(plain_, ctx_, 5, "thread-1", "res-1", ""));
  // Taken before the clock moves, as the time the first call must have stored.
  const Time first = clock_.StoredNow();
  clock_.Advance(std::chrono::minutes(1));
  // Differs in every value and comes a minute later, so a replaced field would show.
  ZELNOR_ASSERT_OK(SetUserCreatedVideo(plain_, ctx_, 5, "thread-2", "res-2", "proj-2"));
  Result<std::optional<UserEditVideoCreatedPO>> row = GetUserEditVideoCreated(plain_, ctx_, 5);
  ASSERT_TRUE(row.has_value() && row->has_value());
  // Compares the whole record. The project id stays empty although the second call brought
  // "proj-2": later calls do not fill gaps.
  EXPECT_EQ((**row), (UserEditVideoCreatedPO{5, "thread-1", "res-1", "", first}));
  isNew = IsEditVideoNewUser(plain_, ctx_, 5);
  ZELNOR_ASSERT_OK(isNew);
  EXPECT_FALSE(*isNew);
}

TEST_F(VoicesTest, SetUpLeavesAnExistingVoiceTableAndCompletesEditVideo) {
  // Replaces the fixture's tables with ones that have only their key column, so a set-up that adds
  // columns can be told from one that does not.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE user_voices, user_edit_video_created"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "CREATE TABLE user_voices (voice_id text PRIMARY KEY)"));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "CREATE TABLE user_edit_video_created (user_id bigint PRIMARY KEY)"));
  Database db(db_, true);
  ZELNOR_ASSERT_OK(EnsureUserVoiceTable(&db));
  ZELNOR_ASSERT_OK(EnsureUserEditVideoCreatedTable(&db));
  Result<bool> voiceName = db_.HasColumn(ctx_, "user_voices", "name");
  Result<bool> threadID = db_.HasColumn(ctx_, "user_edit_video_created", "thread_id");
  ASSERT_TRUE(voiceName.has_value() && threadID.has_value());
  EXPECT_FALSE(*voiceName);  // an existing table is left alone
  EXPECT_TRUE(*threadID);    // columns added on every call
  // With the table gone, the same call has to create it in full, name column included.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE user_voices"));
  ZELNOR_ASSERT_OK(EnsureUserVoiceTable(&db));
  voiceName = db_.HasColumn(ctx_, "user_voices", "name");
  ZELNOR_ASSERT_OK(voiceName);
  EXPECT_TRUE(*voiceName);
}

// Covers an empty id, one of spaces only and one with a leading space. Writes refuse all three.
TEST_F(VoicesTest, BlankIDsSendNothing) {
  for (std::string id : {"", "  ", " v-1"}) {
    SCOPED_TRACE("[" + id + "]");
    statements_.Clear();
    UserVoicePO v = Voice(id, 1, "ready");
    // For the last entry the bad id is the thread id, the one SetUserCreatedVideo checks.
    const Error writes[] = {
        ErrorOf(CreateUserVoice(plain_, ctx_, &v)),
        ErrorOf(UpdateUserVoice(plain_, ctx_, &v)),
        ErrorOf(UpdateUserVoiceStatus(plain_, ctx_, id, "ready", "")),
        ErrorOf(UpdateUserVoicePreviewAudioKey(plain_, ctx_, id, "k")),
        ErrorOf(SoftDeleteUserVoice(plain_, ctx_, id)),
        ErrorOf(SetUserCreatedVideo(plain_, ctx_, 1, id, "", "")),
    };
    // A refused id gives the same error as a row that was not found, although nothing was looked
    // up.
    for (const Error& e : writes) EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << e.Text();
    // " v-1" is padded but not blank, so the read would send a statement for it and the check for
    // an empty record below would fail.
    if (BlankID(id)) {
      Result<std::optional<UserVoicePO>> read = GetUserVoiceByID(plain_, ctx_, id);
      ZELNOR_ASSERT_OK(read);
      EXPECT_FALSE(read->has_value());
    }
    EXPECT_TRUE(statements_.Statements().empty());
  }
}

}  // namespace
}  // namespace zelnor::database
