// Blank ids from callers across generation jobs and shot versions: rows stored with empty ids (a
// job whose edit and storyboard ids are empty, a shot version outside any project, a clip version
// without storyboard) belong to nobody's request, and a blank or padded id must reach none of them
// nor send a statement.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/storyboards/generation_jobs.h"
#include "zelnor/database/publishing/storyboards/shot_versions.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Drops the value of a read's result and keeps its error, so reads with different result types can
// share the one notFound check. A read that did find a row becomes Ok, which notFound counts as a
// failure.
template <class T>
Status BlankCallStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The stored job in SetUp and the proposed job in the claim case both carry this metadata and user
// 7. A claim that got past the id check would therefore meet a row with the same client request id
// and fingerprint.
GenerationRecoveryMetadata BlankIDRecovery() {
  GenerationRecoveryMetadata m;
  m.ProtocolVersion = 1;
  m.ClientRequestID = "req";
  m.RequestFingerprint = "fp";
  m.Slot = "video";
  m.Execution = "running";
  m.Revision = 1;
  return m;
}

// Seeds one row per table through db_ directly, because the store functions under test refuse or
// ignore blank ids and could not create such rows. The tests then call those functions through
// store_ and compare Dump before and after.
class StoryboardBlankIDTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal assertion or a skip inside the base SetUp returns only from that function, so
    // without this check the seeding would go on with no usable session.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<EditHistoryPO, ResourceVersionPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // store_ has to be assigned before the next call, which creates the shot versions table
    // through it; the other two tables come from AutoMigrate above.
    store_ = Database(db_, false);
    st = EnsureShotResourceVersionsTable(&store_);
    ZELNOR_ASSERT_OK(st);
    // Rows stored with empty ids, as a host or an older writer left them.
    EditHistoryPO job;
    // The edit id and storyboard id stay unset, so this row is stored under an empty edit id,
    // exactly what an unchecked "" would match.
    job.EditType = "generate";
    job.Status = "generating";
    job.UserID = 7;
    ZELNOR_ASSERT_OK(SetGenerationRecoveryMetadata(&job, BlankIDRecovery()));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &job));
    ResourceVersionPO clip;
    clip.ID = "rv";
    // Only the storyboard id is blank here; the type "video" and version 1 are the ones the
    // GetGenerationResultVersion cases ask for.
    clip.StoryboardID = "";
    clip.ResourceType = "video";
    clip.VersionNumber = 1;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &clip));
    ShotResourceVersionPO shot;
    // The project id stays unset, while name, type and version equal the arguments used in the
    // tests. Only the handling of the project id then keeps a blank call away from this row, and
    // being active it is also in reach of the active-version functions.
    shot.ShotName = "shot";
    shot.ResourceType = "image";
    shot.VersionNumber = 1;
    shot.IsActive = true;
    shot.Status = "stored";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &shot));
  }

  // Every row of the three tables, for "nothing changed".
  std::string Dump() {
    // Each table becomes one line of JSON rows, ordered by key so that two dumps of the same data
    // are equal strings. string_agg over no rows gives NULL, which COALESCE turns into an empty
    // string. The check on the read is non-fatal because a fatal gtest assertion cannot be used in
    // a function that returns a value.
    std::string out;
    for (const char* sql :
         {"SELECT COALESCE(string_agg(row_to_json(t)::text, ',' ORDER BY edit_id), '') FROM "
          "storyboard_edit_history t",
          "SELECT COALESCE(string_agg(row_to_json(t)::text, ',' ORDER BY id), '') FROM "
          "shot_resource_versions t",
          "SELECT COALESCE(string_agg(row_to_json(t)::text, ',' ORDER BY id), '') FROM "
          "resource_versions t"}) {
      std::string rows;
      Result<bool> read = db_.ScanRow(ctx_, &rows, sql);
      ZELNOR_EXPECT_OK(read);
      out += rows + "\n";
    }
    return out;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(StoryboardBlankIDTest, BlankIdsFindNothingAndSendNothing) {
  const std::string before = Dump();
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    // Any other error, such as a failed statement, does not pass: the caller has to see the same
    // answer as for an id that does not exist.
    const auto notFound = [](const Status& st) {
      return !st.ok() && st.error().Is(orm::ErrRecordNotFound);
    };
    // List reads answer a blank id with success and an empty list, so an error fails this check as
    // well.
    const auto none = [](const Result<std::vector<ShotResourceVersionPO>>& r) {
      return r.has_value() && r->empty();
    };
    // The lambdas hold id by reference and run only in the loop below, within the same pass, so
    // building the table calls nothing.
    const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
        {"GetScopedGenerationJob storyboard",
         [&] { return notFound(BlankCallStatus(GetScopedGenerationJob(store_, ctx_, id, ""))); }},
        {"GetScopedGenerationJob edit",
         [&] { return notFound(BlankCallStatus(GetScopedGenerationJob(store_, ctx_, "", id))); }},
        {"GetGenerationResultVersion storyboard",
         [&] {
           return notFound(
               BlankCallStatus(GetGenerationResultVersion(store_, ctx_, id, "c", "video", "r", 1)));
         }},
        {"GetGenerationResultVersion clip",
         [&] {
           // With id "" both the storyboard and the resource arguments are blank, as on the stored
           // clip, whose type and version also match.
           return notFound(
               BlankCallStatus(GetGenerationResultVersion(store_, ctx_, "", id, "video", "", 1)));
         }},
        {"GetGenerationResultVersion resource",
         [&] {
           return notFound(BlankCallStatus(
               GetGenerationResultVersion(store_, ctx_, "sb", "c", "video", id, 1)));
         }},
        {"GetShotResourceVersions",
         [&] { return none(GetShotResourceVersions(store_, ctx_, id, "shot")); }},
        {"GetShotResourceVersionsByType",
         [&] { return none(GetShotResourceVersionsByType(store_, ctx_, id, "shot", "image")); }},
        {"GetActiveShotResourceVersions",
         [&] { return none(GetActiveShotResourceVersions(store_, ctx_, id, "shot")); }},
        {"GetActiveShotResourceVersion",
         [&] {
           return notFound(
               BlankCallStatus(GetActiveShotResourceVersion(store_, ctx_, id, "shot", "image")));
         }},
        {"GetShotMaxVersionNumber",
         [&] {
           // An error becomes -1 and fails the comparison. The stored shot has version 1, so
           // reaching it would give 1; only a successful 0 passes.
           return GetShotMaxVersionNumber(store_, ctx_, id, "shot", "image").value_or(-1) == 0;
         }},
        {"GetShotResourceVersionByNumber",
         [&] {
           return notFound(BlankCallStatus(
               GetShotResourceVersionByNumber(store_, ctx_, id, "shot", "image", 1)));
         }},
        {"GetShotResourceVersionByResourceID project",
         [&] {
           return notFound(BlankCallStatus(
               GetShotResourceVersionByResourceID(store_, ctx_, id, "shot", "image", "")));
         }},
        {"GetShotResourceVersionByResourceID resource",
         [&] {
           return notFound(BlankCallStatus(
               GetShotResourceVersionByResourceID(store_, ctx_, "p", "shot", "image", id)));
         }},
        {"BatchUpdateShotResourceVersionStatus",
         [&] {
           // Two blank ids make a batch with nothing to update, which succeeds, whereas the
           // single-row update in the next test refuses a blank id.
           return BatchUpdateShotResourceVersionStatus(store_, ctx_, {id, id}, "x").ok();
         }},
    };
    // Counting starts after the dump and the building of the table, so the zero below speaks for
    // the calls alone, all of them together.
    statements_.Clear();
    for (const auto& [name, call] : cases) EXPECT_TRUE(call()) << name;
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Dump(), before);
}

// Writes refuse a blank or padded id with CheckCallerID: an error naming the id that wraps
// orm::ErrRecordNotFound, before any statement.
TEST_F(StoryboardBlankIDTest, WritesRefuseBlankOrPaddedIds) {
  const std::string before = Dump();
  // The last two ids would become "edit-1" if trimmed. They must be refused as they are, not
  // quietly cleaned up and used.
  for (const std::string id : {"", "  ", " edit-1", "edit-1\n"}) {
    SCOPED_TRACE("[" + id + "]");
    const auto shotVersion = [&](std::string project) {
      ShotResourceVersionPO v;
      v.ProjectID = std::move(project);
      v.ShotName = "shot";
      v.ResourceType = "image";
      v.IsActive = true;
      return v;
    };
    // Despite its name this callback changes the status and answers true, so a mutation that
    // reached a stored job would have something to write.
    const auto noChange = [](EditHistoryPO& j, GenerationRecoveryMetadata&) -> Result<bool> {
      j.Status = "changed";
      return true;
    };
    struct Case {
      const char* name;
      std::function<Status()> call;
      const char* text;  // the start of the refusal
    };
    const Case cases[] = {
        {"ClaimStoryboardGenerationJob",
         [&] {
           EditHistoryPO proposed;
           proposed.EditID = id;
           proposed.UserID = 7;
           ZELNOR_EXPECT_OK(SetGenerationRecoveryMetadata(&proposed, BlankIDRecovery()));
           EditHistoryPO stored;
           // Starts as true so that the check below proves the refused claim resets it.
           bool claimed = true;
           Status st = ClaimStoryboardGenerationJob(store_, ctx_, proposed, &stored, &claimed);
           EXPECT_FALSE(claimed);
           EXPECT_EQ(stored.EditID, "");
           return st;
         },
         "edit id "},
        {"UpdateEditHistory",
         [&] {
           EditHistoryPO record;
           record.EditID = id;
           record.Status = "overwritten";
           return UpdateEditHistory(store_, ctx_, &record);
         },
         "edit id "},
        {"MutateGenerationJob storyboard",
         [&] {
           // The other id is well formed in both mutate cases, so the expected text shows which of
           // the two arguments was refused.
           EditHistoryPO job;
           return MutateGenerationJob(store_, ctx_, id, "edit-1", noChange, &job);
         },
         "storyboard id "},
        {"MutateGenerationJob edit",
         [&] {
           EditHistoryPO job;
           return MutateGenerationJob(store_, ctx_, "sb", id, noChange, &job);
         },
         "edit id "},
        {"SetActiveShotResourceVersion",
         [&] { return SetActiveShotResourceVersion(store_, ctx_, id, "shot", "image", 1); },
         "project id "},
        {"CreateNextShotResourceVersion",
         [&] {
           ShotResourceVersionPO v = shotVersion(id);
           return CreateNextShotResourceVersion(store_, ctx_, &v);
         },
         "project id "},
        {"DeactivateAllVersionsByType",
         [&] { return DeactivateAllVersionsByType(store_, ctx_, id, "shot", "image"); },
         "project id "},
        {"UpdateShotResourceVersionStatus",
         [&] { return UpdateShotResourceVersionStatus(store_, ctx_, id, "x"); },
         "shot resource version id "},
        {"CompleteShotResourceVersionGenerateAndActivate",
         [&] {
           // This refusal carries an extra prefix from the step that looks up the target version,
           // so the expected text starts with that prefix.
           return CompleteShotResourceVersionGenerateAndActivate(store_, ctx_, id, "r", "done", "");
         },
         "get target shot resource version: shot resource version id "},
    };
    for (const Case& c : cases) {
      // Cleared for every case, so a statement that was sent is reported under the name of the
      // call that sent it.
      statements_.Clear();
      Status st = c.call();
      // Fatal, because the lines below read the error, which exists only when the call failed.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << c.name << ": " << st.error().Text();
      EXPECT_TRUE(st.error().Text().starts_with(c.text)) << c.name << ": " << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u) << c.name;
    }
  }
  EXPECT_EQ(Dump(), before);
}

}  // namespace
}  // namespace zelnor::database
