/*
 * Exercises the recovery metadata codec on plain records first, then the job functions against a
 * PostgreSQL session. The database tests share one fixture: a claim puts the row "edit-1" in
 * place, the function under test runs through the store, and the row is read back through the
 * session directly. The fixture's statement log shows whether a call reached the database, and its
 * clock sets the time that a mutation writes. Concurrency tests open one session per thread and
 * release the threads together through a latch. Expected errors are told apart by kind or text,
 * and a failed call is followed by a look at what the row still holds.
 */
#include "zelnor/database/publishing/storyboards/generation_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Number of threads, sessions and latch arrivals in the concurrency tests; the three must agree,
// because a latch waiting for more arrivals than there are threads would block for good.
constexpr int kClaimers = 16;

// Drops the value and keeps the error, so reads returning different record types fit one table of
// Status callbacks.
template <class T>
Status JobCallStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Stores the text as given, without the encoder, so that malformed JSON and values out of range
// can reach the decoder.
EditHistoryPO WithMetadata(std::string metadata) {
  EditHistoryPO job;
  job.Metadata = orm::Json(std::move(metadata));
  return job;
}

// Metadata that decodes and can be claimed. Two calls with the same fingerprint give equal
// identities, which is what lets a second proposal count as a repeat of the first.
GenerationRecoveryMetadata Recovery(std::string fingerprint = "fp") {
  GenerationRecoveryMetadata m;
  m.AuthorityNamespace = "ns";
  m.ProtocolVersion = 1;
  m.ClientRequestID = "req-1";
  m.RequestFingerprint = std::move(fingerprint);
  m.Slot = "video";
  m.Execution = "running";
  m.Revision = 1;
  // The second argument is nanoseconds: 500000000 is half a second, encoded below as ".5Z".
  m.UpdatedAt = Time::FromUnix(1700000000, 500000000);
  return m;
}

// The accepted text has an unknown key "extra" and neither authority namespace nor fingerprint, so
// decoding asks for less than claiming does. The refused texts then cover NULL, bad JSON, a wrong
// type and values out of range, all with the same error.
TEST(GenerationRecoveryMetadataTest, DecodesOnlyTheRecoveryProtocol) {
  const std::string ok =
      R"({"generation_recovery_protocol":1,"client_request_id":"r","slot":"firstFrame",)"
      R"("execution":"unknown","revision":3,"updated_at":"2024-01-02T03:04:05.5Z","extra":[1]})";
  const EditHistoryPO withOk = WithMetadata(ok);
  Result<GenerationRecoveryMetadata> good = DecodeGenerationRecoveryMetadata(&withOk);
  ZELNOR_ASSERT_OK(good);
  EXPECT_EQ(good->Revision, 3);
  EXPECT_EQ(good->Slot, "firstFrame");
  // An empty optional stands for a NULL column, which differs from a column holding text that
  // cannot be parsed.
  struct Case {
    const char* name;
    std::optional<std::string> metadata;
  };
  const Case cases[] = {
      {"NULL", std::nullopt},
      {"not an object", "[1]"},
      {"not JSON", "{"},
      {"revision as text",
       R"({"generation_recovery_protocol":1,"slot":"video","execution":"running","revision":"1"})"},
      {"protocol 2",
       R"({"generation_recovery_protocol":2,"slot":"video","execution":"running","revision":1})"},
      {"revision 0",
       R"({"generation_recovery_protocol":1,"slot":"video","execution":"running","revision":0})"},
      {"capital slot",
       R"({"generation_recovery_protocol":1,"slot":"Video","execution":"running","revision":1})"},
      {"unknown execution",
       R"({"generation_recovery_protocol":1,"slot":"video","execution":"queued","revision":1})"},
      {"no slot", R"({"generation_recovery_protocol":1,"execution":"running","revision":1})"},
  };
  for (const Case& c : cases) {
    EditHistoryPO job;
    if (c.metadata) job.Metadata = orm::Json(*c.metadata);
    Result<GenerationRecoveryMetadata> got = DecodeGenerationRecoveryMetadata(&job);
    // Has to be a fatal check, since the next line reads the error and there is none when decoding
    // succeeds.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(ErrGenerationRecoveryUnsupported)) << c.name;
  }
  EXPECT_TRUE(
      DecodeGenerationRecoveryMetadata(nullptr).error().Is(ErrGenerationRecoveryUnsupported));
}

// Compares the encoded text as a whole, so a change of key order or an empty optional key written
// out fails here.
TEST(GenerationRecoveryMetadataTest, EncodesKeysInOrderWithoutEmptyOptionalOnes) {
  EditHistoryPO job;
  GenerationRecoveryMetadata m = Recovery();
  m.AuthorityNamespace.clear();
  // Moving the time to a zone one hour ahead and back to UTC keeps the instant: 1700000000 is
  // 22:13:20 on 2023-11-14, and the text must end in Z rather than in an offset.
  m.UpdatedAt = Time::FromUnix(1700000000, 500000000).In(3600);
  m.UpdatedAt = m.UpdatedAt.UTC();
  ZELNOR_ASSERT_OK(SetGenerationRecoveryMetadata(&job, m));
  ASSERT_TRUE(job.Metadata.has_value());
  EXPECT_EQ(
      job.Metadata->text,
      R"({"generation_recovery_protocol":1,"client_request_id":"req-1","request_fingerprint":"fp",)"
      R"("slot":"video","execution":"running","revision":1,"updated_at":"2023-11-14T22:13:20.5Z"})");
  // With both optional fields set, the namespace must come first and the failure code last, around
  // the keys checked above.
  m.FailureCode = "E1";
  m.AuthorityNamespace = "ns";
  ZELNOR_ASSERT_OK(SetGenerationRecoveryMetadata(&job, m));
  EXPECT_TRUE(job.Metadata->text.starts_with(R"({"authority_namespace":"ns",)"));
  EXPECT_TRUE(job.Metadata->text.ends_with(R"(,"failure_code":"E1"})"));
}

// Adds the two tables and a store to the PostgreSQL session. The store works on the session db_,
// so the statement log and injected failures also apply to calls made through it.
class GenerationJobsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<EditHistoryPO, ResourceVersionPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
  }

  // The job the tests claim: edit-1, storyboard sb, clip, user 7. A test changes one field of a
  // fresh copy to produce a single difference in identity.
  EditHistoryPO Proposal(std::string fingerprint = "fp") {
    EditHistoryPO job;
    job.EditID = "edit-1";
    job.StoryboardID = "sb";
    job.ClipID = "clip";
    job.EditType = "generate";
    job.Prompt = "a cat";
    job.ThreadID = "thread";
    job.Turn = 2;
    job.Status = "generating";
    job.UserID = 7;
    ZELNOR_EXPECT_OK(SetGenerationRecoveryMetadata(&job, Recovery(std::move(fingerprint))));
    return job;
  }

  // Reads the row by edit id past the functions under test. A failed read is recorded as a test
  // failure and yields an empty record, so the caller goes on.
  EditHistoryPO Stored(const std::string& id = "edit-1") {
    EditHistoryPO row;
    ZELNOR_EXPECT_OK(db_.Model<EditHistoryPO>().Where("edit_id = ?", id).First(ctx_, &row));
    return row;
  }

  // Checks that the claim succeeded, not that it inserted. The fatal check leaves this helper
  // alone; the calling test continues.
  void Claim(const EditHistoryPO& job) {
    EditHistoryPO stored;
    bool claimed = false;
    Status st = ClaimStoryboardGenerationJob(store_, ctx_, job, &stored, &claimed);
    ZELNOR_ASSERT_OK(st);
  }

  // Returns -1 when the metadata does not decode, a value no valid revision can have, so the
  // comparison in the caller fails as well.
  int64_t Revision(const EditHistoryPO& row) {
    Result<GenerationRecoveryMetadata> m = DecodeGenerationRecoveryMetadata(&row);
    ZELNOR_EXPECT_OK(m);
    return m ? m->Revision : -1;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Follows a plain edit without recovery metadata: the empty id becomes a 36-character UUID and the
// metadata column stays NULL. The update is then run on an existing row and on an id with no row.
TEST_F(GenerationJobsTest, CreateAndUpdateEditHistory) {
  EditHistoryPO job;
  job.StoryboardID = "sb";
  job.ClipID = "c";
  job.EditType = "trim";
  job.ThreadID = "t";
  job.Status = "done";
  ZELNOR_ASSERT_OK(CreateEditHistory(store_, ctx_, &job));
  EXPECT_EQ(job.EditID.size(), 36u);
  EXPECT_FALSE(Stored(job.EditID).Metadata.has_value());
  job.Prompt = "changed";
  job.ResultVersion = 4;
  ZELNOR_ASSERT_OK(UpdateEditHistory(store_, ctx_, &job));
  EXPECT_EQ(Stored(job.EditID).Prompt, "changed");
  EXPECT_EQ(Stored(job.EditID).ResultVersion, 4);
  EditHistoryPO missing = job;
  // No row has this id, so the update has to insert; reading the row back proves it did.
  missing.EditID = "new-one";
  ZELNOR_ASSERT_OK(UpdateEditHistory(store_, ctx_, &missing));
  EXPECT_EQ(Stored("new-one").Prompt, "changed");
}

// Refused arguments and rows not found give the same error, so the statement count is what tells
// them apart. The matching rows exist beforehand, and the reads at the end succeed with the full
// arguments, so the failures come from the one argument changed.
TEST_F(GenerationJobsTest, ScopedAndResultReadsWithEmptyArgumentsSendNothing) {
  Claim(Proposal());
  ResourceVersionPO v;
  v.ID = "v1";
  v.StoryboardID = "sb";
  v.ClipID = "clip";
  v.ResourceID = "res";
  v.ResourceType = "video";
  v.VersionNumber = 3;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &v));
  // The version is made inactive so that the successful read at the end shows that inactive
  // versions are found too.
  ZELNOR_ASSERT_OK(
      db_.Model<ResourceVersionPO>().Where("id = ?", "v1").UpdateColumn(ctx_, "is_active", false));
  struct Case {
    const char* name;
    std::function<Status()> call;
    // Whether the call should reach the database: false for a blank id or a version below 1, true
    // when the arguments are valid but match no row.
    bool sends;
  };
  const Case cases[] = {
      {"scoped, no storyboard",
       [&] { return JobCallStatus(GetScopedGenerationJob(store_, ctx_, "", "edit-1")); }, false},
      {"scoped, no edit",
       [&] { return JobCallStatus(GetScopedGenerationJob(store_, ctx_, "sb", "")); }, false},
      {"scoped, other storyboard",
       [&] { return JobCallStatus(GetScopedGenerationJob(store_, ctx_, "sb2", "edit-1")); }, true},
      {"result, no storyboard",
       [&] {
         return JobCallStatus(
             GetGenerationResultVersion(store_, ctx_, "", "clip", "video", "res", 3));
       },
       false},
      {"result, no clip",
       [&] {
         return JobCallStatus(
             GetGenerationResultVersion(store_, ctx_, "sb", "", "video", "res", 3));
       },
       false},
      {"result, no resource",
       [&] {
         return JobCallStatus(
             GetGenerationResultVersion(store_, ctx_, "sb", "clip", "video", "", 3));
       },
       false},
      {"result, version 0",
       [&] {
         return JobCallStatus(
             GetGenerationResultVersion(store_, ctx_, "sb", "clip", "video", "res", 0));
       },
       false},
      {"result, other slot",
       [&] {
         // Resource and number match the stored version, but its type is "video", so the slot type
         // alone makes this read miss.
         return JobCallStatus(
             GetGenerationResultVersion(store_, ctx_, "sb", "clip", "firstFrame", "res", 3));
       },
       true},
      {"mutate, no edit",
       [&] {
         // The blank edit id is refused before the callback could run; that refusal wraps the
         // not-found error, so it fits the common check below.
         EditHistoryPO j;
         return MutateGenerationJob(
             store_, ctx_, "sb", "",
             [](EditHistoryPO&, GenerationRecoveryMetadata&) -> Result<bool> { return true; }, &j);
       },
       false},
  };
  for (const Case& c : cases) {
    // Clears the log so that the count below belongs to this case and not to the setup or the case
    // before.
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(statements_.Sent() > 0, c.sends) << c.name;
  }
  Result<EditHistoryPO> job = GetScopedGenerationJob(store_, ctx_, "sb", "edit-1");
  ZELNOR_ASSERT_OK(job);
  EXPECT_EQ(job->Prompt, "a cat");
  Result<ResourceVersionPO> result =
      GetGenerationResultVersion(store_, ctx_, "sb", "clip", "video", "res", 3);
  ZELNOR_ASSERT_OK(result);
  EXPECT_EQ(result->ID, "v1");
}

// Removes one required part of the proposal at a time: the client request id, the fingerprint, or
// the metadata as a whole.
TEST_F(GenerationJobsTest, ClaimRefusesAProposalWithoutIdentityBeforeAnyStatement) {
  for (const char* field : {"client", "fingerprint", "metadata"}) {
    EditHistoryPO job = Proposal();
    GenerationRecoveryMetadata m = Recovery();
    if (std::string(field) == "client") m.ClientRequestID.clear();
    if (std::string(field) == "fingerprint") m.RequestFingerprint.clear();
    ZELNOR_ASSERT_OK(SetGenerationRecoveryMetadata(&job, m));
    // Must follow the encoding above, which would otherwise fill the metadata in again.
    if (std::string(field) == "metadata") job.Metadata.reset();
    statements_.Clear();
    EditHistoryPO stored;
    // Starts as true so that the check below proves the call sets it to false even when it refuses
    // the proposal.
    bool claimed = true;
    Status st = ClaimStoryboardGenerationJob(store_, ctx_, job, &stored, &claimed);
    ASSERT_FALSE(st.ok()) << field;
    EXPECT_EQ(st.error().Text(), "invalid recoverable generation claim");
    EXPECT_FALSE(claimed);
    EXPECT_EQ(statements_.Sent(), 0u) << field;
  }
}

// Has two phases. With a row already claimed, sixteen later proposals must all lose, with or
// without a conflict; with an empty table, sixteen equal proposals must give one insert and
// fifteen repeats that succeed.
TEST_F(GenerationJobsTest, SixteenClaimsOfOneIdentityClaimOnce) {
  std::vector<Database> claimers;
  for (int i = 0; i < kClaimers; ++i) {
    orm::Options options;
    // One connection per session, and one session per thread, so the claims run as separate
    // transactions that compete in the database instead of queueing for a shared connection.
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    claimers.emplace_back(*s, false);
  }
  struct Case {
    const char* name;
    std::function<void(EditHistoryPO&)> change;  // applied to the losers' proposals
    bool conflict;
    // False when the proposal's user differs from the stored row's; the losers must then get an
    // empty record along with the conflict.
    bool handedBack = true;  // whether the losers receive the stored row
  };
  const Case cases[] = {
      {"same identity, other prompt", [](EditHistoryPO& j) { j.Prompt = "a dog"; }, false},
      {"other fingerprint",
       [](EditHistoryPO& j) {
         ZELNOR_ASSERT_OK(SetGenerationRecoveryMetadata(&j, Recovery("fp2")));
       },
       true},
      {"other user", [](EditHistoryPO& j) { j.UserID = 8; }, true, false},
      {"other clip", [](EditHistoryPO& j) { j.ClipID = "clip2"; }, true},
  };
  for (const Case& c : cases) {
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM storyboard_edit_history"));
    // The winner is claimed before the threads start, which is why the expected number of inserts
    // below is zero and not one.
    Claim(Proposal());
    const EditHistoryPO first = Stored();
    std::atomic<int> claimedCount{0}, conflicts{0}, others{0};
    std::latch start(kClaimers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaimers; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, which holds because the threads are joined before those variables go out of
      // scope.
      threads.emplace_back([&, i] {
        EditHistoryPO job = Proposal();
        c.change(job);
        // Building the proposal comes before the wait, so the threads leave the latch with nothing
        // but the claim to do.
        start.arrive_and_wait();
        EditHistoryPO stored;
        bool claimed = false;
        Status st = ClaimStoryboardGenerationJob(claimers[i], ctx_, job, &stored, &claimed);
        if (claimed) ++claimedCount;
        // The condition chooses between two tests: a loser that may see the row must have the
        // stored id and prompt, and one that may not must have an empty id. A thread can add to
        // this counter twice, which is harmless as the expected total is zero.
        if (c.handedBack ? stored.EditID != "edit-1" || stored.Prompt != "a cat"
                         : !stored.EditID.empty()) {
          ++others;
        }
        if (!st.ok() && st.error().Is(ErrGenerationRequestConflict))
          ++conflicts;
        else if (!st.ok())
          ++others;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(claimedCount.load(), 0) << c.name;
    EXPECT_EQ(others.load(), 0) << c.name;
    EXPECT_EQ(conflicts.load(), c.conflict ? kClaimers : 0) << c.name;
    // Comparing the metadata text, not a decoded value, shows that no losing claim rewrote the
    // row.
    EXPECT_EQ(Stored().Metadata->text, first.Metadata->text) << c.name;
    EXPECT_EQ(Stored().UserID, 7) << c.name;
  }
  // Into an empty table: exactly one of sixteen inserts.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM storyboard_edit_history"));
  std::atomic<int> claimedCount{0}, failures{0};
  std::latch start(kClaimers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i) {
    threads.emplace_back([&, i] {
      EditHistoryPO job = Proposal();
      start.arrive_and_wait();
      EditHistoryPO stored;
      bool claimed = false;
      if (!ClaimStoryboardGenerationJob(claimers[i], ctx_, job, &stored, &claimed).ok()) ++failures;
      if (claimed) ++claimedCount;
      // Losers must also receive the row, so a repeat that succeeded with an empty record counts
      // as a failure.
      if (stored.EditID != "edit-1") ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(claimedCount.load(), 1);
  EXPECT_EQ(failures.load(), 0);
}

// An edit stored without metadata cannot be matched to a request, so a claim of its id is a
// conflict, and the claim does not fill the metadata in. The row is still handed back, since
// storyboard and user are the proposal's.
TEST_F(GenerationJobsTest, AClaimOnAJobWithoutMetadataConflicts) {
  EditHistoryPO plain = Proposal();
  plain.Metadata.reset();
  ZELNOR_ASSERT_OK(CreateEditHistory(store_, ctx_, &plain));
  EditHistoryPO stored;
  bool claimed = true;
  Status st = ClaimStoryboardGenerationJob(store_, ctx_, Proposal(), &stored, &claimed);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrGenerationRequestConflict));
  EXPECT_FALSE(claimed);
  EXPECT_EQ(stored.EditID, "edit-1");
  EXPECT_FALSE(Stored().Metadata.has_value());
}

// Sixteen writers append to one text. The status stays "generating" throughout, so the guard on
// status would let a stale writer through; it is the locked read that makes each writer see the
// previous commit.
TEST_F(GenerationJobsTest, MutationsCommitOneAfterAnother) {
  Claim(Proposal());
  std::vector<Database> writers;
  for (int i = 0; i < kClaimers; ++i) {
    orm::Options options;
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    writers.emplace_back(*s, false);
  }
  std::atomic<int> failures{0};
  std::latch start(kClaimers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      EditHistoryPO job;
      Status st = MutateGenerationJob(
          writers[i], ctx_, "sb", "edit-1",
          [](EditHistoryPO& j, GenerationRecoveryMetadata&) -> Result<bool> {
            // Appending depends on the value read, so a lost update would leave fewer than sixteen
            // letters.
            j.ErrorMessage += "x";
            return true;
          },
          &job);
      if (!st.ok()) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The claim stores revision 1 and sixteen commits add one each, giving 17; a smaller number
  // means two writers started from the same revision.
  EXPECT_EQ(Revision(Stored()), 1 + kClaimers);
  EXPECT_EQ(Stored().ErrorMessage, std::string(kClaimers, 'x'));
}

// Changes a column outside the stored seven together with some inside them, then compares the
// caller's record with the row.
TEST_F(GenerationJobsTest, MutationWritesTheObservedColumnsOnly) {
  Claim(Proposal());
  // The clock is two hours ahead of UTC, so the expected 08:00:00.25Z shows that the time is
  // converted before it is stored.
  clock_.Set(Time::FromUnix(1800000000, 250000000).In(7200));
  EditHistoryPO job;
  Status st = MutateGenerationJob(
      store_, ctx_, "sb", "edit-1",
      [](EditHistoryPO& j, GenerationRecoveryMetadata& m) -> Result<bool> {
        j.Prompt = "not stored";
        j.Status = "succeeded";
        j.ResultResourceID = "res";
        j.ResultVersion = 2;
        m.Execution = "succeeded";
        return true;
      },
      &job);
  ZELNOR_ASSERT_OK(st);
  // The caller gets the record as the callback left it, including the prompt that was not written,
  // so it can differ from the row.
  EXPECT_EQ(job.Prompt, "not stored");
  EditHistoryPO row = Stored();
  EXPECT_EQ(row.Prompt, "a cat");
  EXPECT_EQ(row.Status, "succeeded");
  EXPECT_EQ(row.ResultResourceID, "res");
  EXPECT_EQ(row.ResultVersion, 2);
  Result<GenerationRecoveryMetadata> m = DecodeGenerationRecoveryMetadata(&row);
  ZELNOR_ASSERT_OK(m);
  // The callback did not touch the revision; the step from 1 to 2 comes from the mutation itself.
  EXPECT_EQ(m->Revision, 2);
  EXPECT_EQ(m->Execution, "succeeded");
  EXPECT_EQ(m->UpdatedAt.FormatRFC3339Nano(), "2027-01-15T08:00:00.25Z");
}

// Four ways to end without a stored change: the callback reports none, the callback fails, the
// identity changes, or the UPDATE is refused. In all of them the caller's record shows the
// callback's edits while the row keeps its status and metadata.
TEST_F(GenerationJobsTest, FailedOrEmptyMutationsLeaveTheRowAlone) {
  Claim(Proposal());
  const EditHistoryPO before = Stored();
  struct Case {
    const char* name;
    GenerationJobMutation mutate;
    size_t failAt;  // statement of the mutation refused by the observer; 0: none
    std::function<bool(const Error&)> expect;
  };
  const Error injected = Error::New("injected");
  const Case cases[] = {
      {"no change",
       [](EditHistoryPO& j, GenerationRecoveryMetadata& m) -> Result<bool> {
         // Both values are changed but false is returned, so they must be dropped; the transaction
         // still ends with COMMIT, not with an error.
         j.Status = "x";
         m.Revision = 9;
         return false;
       },
       0, [](const Error&) { return false; }},
      {"callback error",
       [](EditHistoryPO& j, GenerationRecoveryMetadata&) -> Result<bool> {
         j.Status = "x";
         return Fail(Error::New("callback"));
       },
       0, [](const Error& e) { return e.Text() == "callback"; }},
      {"authority changed",
       [](EditHistoryPO& j, GenerationRecoveryMetadata& m) -> Result<bool> {
         j.Status = "x";
         m.AuthorityNamespace = "other";
         return true;
       },
       0, [](const Error& e) { return e.Is(ErrGenerationRequestConflict); }},
      // BEGIN, the locked read, then the guarded UPDATE.
      {"update refused",
       [](EditHistoryPO& j, GenerationRecoveryMetadata&) -> Result<bool> {
         j.Status = "x";
         return true;
       },
       3, [&](const Error& e) { return e.Is(injected); }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    if (c.failAt > 0) statements_.FailAt(c.failAt, injected);
    EditHistoryPO job;
    Status st = MutateGenerationJob(store_, ctx_, "sb", "edit-1", c.mutate, &job);
    if (std::string(c.name) == "no change") {
      ZELNOR_EXPECT_OK(st) << c.name;
      EXPECT_EQ(statements_.Sql().back(), "COMMIT") << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(c.expect(st.error())) << c.name << ": " << st.error().Text();
    }
    // Holds for the failures too: the record is filled before the outcome is known, so a caller
    // must not take it for the stored state when the call fails.
    EXPECT_EQ(job.Status, "x") << c.name;
    EditHistoryPO after = Stored();
    EXPECT_EQ(after.Status, before.Status) << c.name;
    EXPECT_EQ(after.Metadata->text, before.Metadata->text) << c.name;
  }
}

// Each case also sets a valid status, so a refusal that rolled back just the metadata would show
// up as "done" in the row.
TEST_F(GenerationJobsTest, AMutationThatBreaksTheMetadataOrTheIdentityIsRefused) {
  using testsupport::ErrorIs;
  struct Case {
    const char* name;
    std::function<void(GenerationRecoveryMetadata&)> change;
    Error want;
  };
  const Case cases[] = {
      {"execution outside its values", [](GenerationRecoveryMetadata& m) { m.Execution = "done"; },
       ErrGenerationObservationInvalid},
      {"slot outside its values", [](GenerationRecoveryMetadata& m) { m.Slot = "Video"; },
       ErrGenerationObservationInvalid},
      {"another protocol", [](GenerationRecoveryMetadata& m) { m.ProtocolVersion = 2; },
       ErrGenerationObservationInvalid},
      {"a revision that stays below one", [](GenerationRecoveryMetadata& m) { m.Revision = -5; },
       ErrGenerationObservationInvalid},
      {"another client request id",
       [](GenerationRecoveryMetadata& m) { m.ClientRequestID = "req-2"; },
       ErrGenerationRequestConflict},
      {"another fingerprint", [](GenerationRecoveryMetadata& m) { m.RequestFingerprint = "fp2"; },
       ErrGenerationRequestConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM storyboard_edit_history"));
    Claim(Proposal());
    EditHistoryPO job;
    Status st = MutateGenerationJob(
        store_, ctx_, "sb", "edit-1",
        [&](EditHistoryPO& j, GenerationRecoveryMetadata& m) -> Result<bool> {
          j.Status = "done";
          c.change(m);
          return true;
        },
        &job);
    EXPECT_THAT(st, ErrorIs(c.want));
    EditHistoryPO after = Stored();
    // The status the callback set must be gone together with the bad metadata, as both belong to
    // one transaction.
    EXPECT_EQ(after.Status, "generating");
    Result<GenerationRecoveryMetadata> m = DecodeGenerationRecoveryMetadata(&after);
    ZELNOR_ASSERT_OK(m);
    EXPECT_EQ(m->Execution, "running");
    EXPECT_EQ(m->Revision, 1);
    // The job still answers its request, and can still be observed.
    EditHistoryPO stored;
    bool claimed = true;
    // Repeating the original claim finds the job without inserting, which would fail if the
    // refused change had reached the stored identity.
    ZELNOR_EXPECT_OK(ClaimStoryboardGenerationJob(store_, ctx_, Proposal(), &stored, &claimed));
    EXPECT_FALSE(claimed);
    // A valid observation afterwards shows that the refusal left no lock or broken metadata
    // behind.
    ZELNOR_EXPECT_OK(MutateGenerationJob(
        store_, ctx_, "sb", "edit-1",
        [](EditHistoryPO&, GenerationRecoveryMetadata& m) -> Result<bool> {
          m.Execution = "succeeded";
          return true;
        },
        &job));
  }
}

// The conflict is the same in all four cases; what differs is whether the caller sees the row.
// User and storyboard decide that, while a different clip or fingerprint under the same owner
// still returns it.
TEST_F(GenerationJobsTest, AConflictingClaimOfAnotherUsersJobDoesNotHandItOut) {
  Claim(Proposal());
  struct Case {
    const char* name;
    std::function<void(EditHistoryPO&)> change;
    bool rowHandedBack;
  };
  const Case cases[] = {
      {"other user", [](EditHistoryPO& j) { j.UserID = 8; }, false},
      {"other storyboard", [](EditHistoryPO& j) { j.StoryboardID = "sb-other"; }, false},
      {"same owner, other clip", [](EditHistoryPO& j) { j.ClipID = "clip2"; }, true},
      {"same owner, other fingerprint",
       [](EditHistoryPO& j) {
         ZELNOR_ASSERT_OK(SetGenerationRecoveryMetadata(&j, Recovery("fp2")));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditHistoryPO job = Proposal();
    c.change(job);
    EditHistoryPO stored;
    bool claimed = true;
    Status st = ClaimStoryboardGenerationJob(store_, ctx_, job, &stored, &claimed);
    EXPECT_THAT(st, testsupport::ErrorIs(ErrGenerationRequestConflict));
    EXPECT_FALSE(claimed);
    if (c.rowHandedBack) {
      EXPECT_EQ(stored.Prompt, "a cat");
      EXPECT_EQ(stored.UserID, 7);
    } else {
      // The claim has read the row to compare it, so an empty id, prompt and metadata here show
      // that the record was not passed on.
      EXPECT_TRUE(stored.EditID.empty());
      EXPECT_TRUE(stored.Prompt.empty());
      EXPECT_FALSE(stored.Metadata.has_value());
    }
  }
}

// The claim, an insert, and the locked read are not affected by a trigger on UPDATE, so the
// mutation gets as far as its write. PostgreSQL skips the row when a BEFORE trigger returns NULL
// and reports zero rows without an error, so the row count is what has to reveal the failure.
TEST_F(GenerationJobsTest, AGuardedUpdateThatChangesNoRowFails) {
  Claim(Proposal());
  EditHistoryPO job;
  Status st;
  // A trigger that skips the update of a "generating" row stands for a row whose status no longer
  // matches the status read: the guarded UPDATE changes no row.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE FUNCTION bump_status() RETURNS trigger AS $$ BEGIN "
                            "IF OLD.status = 'generating' THEN RETURN NULL; END IF; RETURN NEW; "
                            "END $$ LANGUAGE plpgsql"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "CREATE TRIGGER skip_update BEFORE UPDATE ON storyboard_edit_history "
                            "FOR EACH ROW EXECUTE FUNCTION bump_status()"));
  st = MutateGenerationJob(
      store_, ctx_, "sb", "edit-1",
      [](EditHistoryPO& j, GenerationRecoveryMetadata&) -> Result<bool> {
        j.Status = "done";
        return true;
      },
      &job);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "generation job changed while committing an observation");
}

// Reads, claims and mutations stop on a cancelled context before any statement, whereas creating
// and updating an edit run without the caller's context and must still succeed.
TEST_F(GenerationJobsTest, ADoneContextSendsNothing) {
  // Claimed with the live context, so the calls below would have a job to find if they ignored the
  // cancellation.
  Claim(Proposal());
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  EditHistoryPO stored;
  bool claimed = false;
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"scoped",
       [&] { return JobCallStatus(GetScopedGenerationJob(store_, done, "sb", "edit-1")); }},
      {"claim",
       [&] { return ClaimStoryboardGenerationJob(store_, done, Proposal(), &stored, &claimed); }},
      {"mutate",
       [&] {
         return MutateGenerationJob(
             store_, done, "sb", "edit-1",
             [](EditHistoryPO&, GenerationRecoveryMetadata&) -> Result<bool> { return true; },
             &stored);
       }},
      {"result",
       [&] {
         return JobCallStatus(
             GetGenerationResultVersion(store_, done, "sb", "clip", "video", "r", 1));
       }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(context::Canceled)) << c.name << ": " << st.error().Text();
    EXPECT_TRUE(statements_.Statements().empty()) << c.name;
  }
  EditHistoryPO created = Proposal();
  // The id edit-1 is taken by the claim above, so it is cleared to have a new one assigned. The
  // update that follows relies on that id being written back into the record, since a blank one
  // would be refused.
  created.EditID = "";
  ZELNOR_EXPECT_OK(CreateEditHistory(store_, done, &created));
  ZELNOR_EXPECT_OK(UpdateEditHistory(store_, done, &created));
}

}  // namespace
}  // namespace zelnor::database
