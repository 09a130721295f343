/*
 * Tests the video routes on three levels: the decision rule alone on in-memory state, the database
 * functions on migrated tables, and concurrent or faulted transactions. Each fixture test starts
 * with one run, run-v, and adds node runs with jobs to it; the recorded statements then show how
 * many transactions began, or that nothing was sent at all. Concurrent callers get a session each,
 * since the locks take effect between separate transactions. The last test also covers other
 * multi-statement writes of the run library.
 */
#include "zelnor/workflow/runs/video_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/runs/run_status.h"
#include "zelnor/workflow/runs/runs_testing.h"
#include "zelnor/workflow/runs/video_routes_internal.h"

namespace zelnor::workflow {
namespace {

using ::zelnor::testsupport::ErrorOf;
using ::zelnor::testsupport::RunAtOnce;

class VideoRoutesTest : public testsupport::RunsTest {
 protected:
  // run-v has to exist before Job can add node runs to it. The statement log is emptied last, so a
  // test doesn't see the setup in its counts.
  void SetUp() override {
    RunsTest::SetUp();
    // Control comes back to this point even if the base setup skipped or failed, and the lines
    // below need what it sets up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(
        (db_.AutoMigrate<VideoGenerationRouteDecision, VideoGenerationRouteUserState>(ctx_).ok()));
    ZELNOR_ASSERT_OK(CreateRun("run-v", {}, ""));
    statements_.Clear();
  }

  // A node run of run-v and its job, for admissions.
  testsupport::NodeExecutionJobPO Job(const std::string& node,
                                      const std::string& status = "pending",
                                      const std::string& task = "") {
    // The ids are derived from the node name: node a gives job-a, so a test can name a job without
    // holding it. started_at is left unset, so these jobs don't count as history until a test
    // fills it in.
    WorkflowNodeRunPO n = NewNode("run-v", node, "media.generate.video");
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &n));
    testsupport::NodeExecutionJobPO job;
    job.JobID = "job-" + node;
    job.WorkflowRunID = "run-v";
    job.NodeRunID = n.NodeRunID;
    job.NodeID = node;
    job.NodeInterface = "media.generate.video";
    job.IdempotencyKey = "job-" + node;
    job.ExecutorType = "generation";
    job.Status = status;
    job.ProviderTaskID = task;
    job.SubmitRequestJSON = orm::Json(R"({"prompt":"p"})");
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &job));
    return job;
  }

  // The defaults pass the sample (0 < 1) and carry verified payment facts with one paid key, which
  // leaves the outcome to the user's state. At a user's first admission order-1 is a new payment;
  // at later ones it is already known.
  static VideoRouteAdmission Admission(double sample = 0, double probability = 1) {
    VideoRouteAdmission a;
    a.Decision.UserID = 7;
    a.Decision.ProjectID = "proj";
    a.Decision.GenerationPlan = orm::Json(R"({"model":"gen"})");
    a.Decision.Sample = sample;
    a.Probability = probability;
    a.PaymentVerified = true;
    a.PaidKeys = {"order-1"};
    return a;
  }
};

struct RuleCase {
  const char* name;
  // state before
  int64_t seq;
  bool last_routed;
  int64_t revision;
  // If this is lower than the revision after the keys are merged, a payment hasn't had its
  // protection yet.
  int64_t protected_revision;
  std::vector<std::string> observed;
  // admission
  bool whitelisted;
  bool verified;
  std::vector<std::string> paid;
  const char* candidate_reason;
  bool with_plan;
  double sample;
  double probability;
  // expected
  const char* reason;
  bool selected;
  int64_t want_revision;  // the decision's payment revision
  // Size of the key list afterwards, which shows whether the paid keys were merged.
  size_t want_observed;
};

TEST(VideoRouteRule, EachBranch) {
  // Several rows meet more than one condition and so fix the order of the branches. "first after
  // payment" also has a routed last admission, but k1 lifts the revision from 0 to 1, above the
  // protected 0, and that is looked at first. "payment unavailable" brings k2 unverified, and the
  // list stays at one key. "whitelist routes after a routed one" has sample 0.9 against
  // probability 0 and is still selected, while k9 isn't recorded.
  const RuleCase cases[] = {
      {"first generation",
       0,
       false,
       0,
       0,
       {},
       false,
       true,
       {"k1"},
       "",
       true,
       0,
       1,
       "first_generation",
       false,
       1,
       1},
      {"first after payment",
       1,
       true,
       0,
       0,
       {},
       false,
       true,
       {"k1"},
       "",
       true,
       0,
       1,
       "first_after_payment",
       false,
       1,
       1},
      {"same keys go to the sample",
       2,
       false,
       1,
       1,
       {"k1"},
       false,
       true,
       {"k1"},
       "",
       true,
       0,
       1,
       "selected",
       true,
       1,
       1},
      {"consecutive protection",
       3,
       true,
       1,
       1,
       {"k1"},
       false,
       true,
       {"k1"},
       "",
       true,
       0,
       1,
       "consecutive_protection",
       false,
       1,
       1},
      {"payment unavailable",
       3,
       false,
       1,
       1,
       {"k1"},
       false,
       false,
       {"k2"},
       "",
       true,
       0,
       1,
       "payment_unavailable",
       false,
       1,
       1},
      {"candidate reason stays",
       3,
       false,
       1,
       1,
       {"k1"},
       false,
       true,
       {},
       "resolution_unsupported",
       true,
       0,
       1,
       "resolution_unsupported",
       false,
       1,
       1},
      {"sample equal to probability",
       3,
       false,
       1,
       1,
       {"k1"},
       false,
       true,
       {},
       "",
       true,
       0.5,
       0.5,
       "sample_miss",
       false,
       1,
       1},
      {"probability 0 never routes",
       3,
       false,
       1,
       1,
       {"k1"},
       false,
       true,
       {},
       "",
       true,
       0,
       0,
       "sample_miss",
       false,
       1,
       1},
      {"probability above every sample",
       3,
       false,
       1,
       1,
       {"k1"},
       false,
       true,
       {},
       "",
       false,
       0.999,
       2,
       "selected",
       true,
       1,
       1},
      {"whitelist routes after a routed one",
       3,
       true,
       1,
       1,
       {"k1"},
       true,
       true,
       {"k9"},
       "",
       true,
       0.9,
       0,
       "whitelist",
       true,
       1,
       1},
      {"whitelist without plan",
       0,
       false,
       0,
       0,
       {},
       true,
       true,
       {},
       "",
       false,
       0,
       1,
       "generation_incompatible",
       false,
       0,
       0},
      {"whitelist keeps the caller's reason",
       0,
       false,
       0,
       0,
       {},
       true,
       true,
       {},
       "model_blocked",
       true,
       0,
       1,
       "model_blocked",
       false,
       0,
       0},
  };
  for (const RuleCase& c : cases) {
    VideoGenerationRouteUserState state;
    state.GenerationSeq = c.seq;
    state.LastAdmissionWasFallback = c.last_routed;
    state.PaymentRevision = c.revision;
    state.ProtectedPaymentRevision = c.protected_revision;
    // A copy, because the rule appends to the list and the cases are const.
    std::vector<std::string> observed = c.observed;
    VideoRouteAdmission a;
    a.Whitelisted = c.whitelisted;
    a.PaymentVerified = c.verified;
    a.PaidKeys = c.paid;
    a.Probability = c.probability;
    a.Decision.Sample = c.sample;
    a.Decision.Reason = c.candidate_reason;
    a.Decision.Selected = true;      // ignored
    a.Decision.Stage = "completed";  // ignored
    if (c.with_plan) a.Decision.GenerationPlan = orm::Json(R"({"m":1})");
    VideoGenerationRouteDecision d = decideVideoRoute(a, &state, &observed);
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.Selected, c.selected) << c.name;
    // The candidate went in as completed, so this also shows that the rule sets the stage itself.
    EXPECT_EQ(d.Stage, c.selected ? "generation" : "original") << c.name;
    EXPECT_EQ(d.GenerationSeq, c.seq + 1) << c.name;
    EXPECT_EQ(state.GenerationSeq, c.seq + 1) << c.name;
    EXPECT_EQ(state.LastAdmissionWasFallback, c.selected) << c.name;
    EXPECT_EQ(d.PaymentRevision, c.want_revision) << c.name;
    EXPECT_EQ(observed.size(), c.want_observed) << c.name;
  }
}

TEST_F(VideoRoutesTest, FirstAdmissionCountsTheUsersHistory) {
  // Three earlier started video jobs of user 7 (another node interface and an unstarted one do not
  // count).
  for (const char* node : {"h1", "h2", "h3"}) {
    Job(node, "completed");
    // The admission counts jobs by started_at and not by status, so the completed status alone
    // wouldn't make them history.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE node_execution_jobs SET started_at = ? WHERE job_id = ?",
                              clock_.Now(), std::string("job-") + node));
  }
  Job("h4", "pending");
  testsupport::NodeExecutionJobPO job = Job("new");
  Result<VideoGenerationRouteDecision> d = AdmitVideoRoute(*store_, ctx_, job, Admission());
  ZELNOR_ASSERT_OK(d);
  // The count of 3 becomes the sequence, which rules out first_generation. Then order-1 is new,
  // the revision goes from 0 to 1, and the payment protection decides. The decision takes number 3
  // + 1 = 4.
  EXPECT_NE(d->Reason, "first_generation");
  EXPECT_EQ(d->Reason, "first_after_payment");
  EXPECT_EQ(d->GenerationSeq, 4);

  // Another user without history: first generation even with a sample of 0.
  testsupport::NodeExecutionJobPO other = Job("other");
  VideoRouteAdmission fresh = Admission(0, 1);
  // User 8 has neither a state row nor started jobs, so the history count is 0.
  fresh.Decision.UserID = 8;
  Result<VideoGenerationRouteDecision> first = AdmitVideoRoute(*store_, ctx_, other, fresh);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->Reason, "first_generation");
  EXPECT_EQ(first->GenerationSeq, 1);

  // Admitting the same job again answers the first decision and counts nothing.
  Result<VideoGenerationRouteDecision> again =
      AdmitVideoRoute(*store_, ctx_, other, Admission(0.9, 1));
  // The repeated admission names user 7 and sample 0.9, but the lookup goes by job id and returns
  // the stored decision before the rule runs.
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->Reason, "first_generation");
  Result<std::optional<VideoGenerationRouteDecision>> stored =
      GetVideoRouteDecision(*store_, ctx_, "job-other");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->GenerationSeq, 1);
  VideoGenerationRouteUserState state;
  ZELNOR_ASSERT_OK(db_.Model<VideoGenerationRouteUserState>()
                       .Where("user_id = ?", int64_t{8})
                       .First(ctx_, &state));
  EXPECT_EQ(state.GenerationSeq, 1);
  // The paid key is saved even though the admission was kept as a first generation; the next one
  // compares its keys against this list.
  EXPECT_EQ(state.ObservedPaidKeys.text, R"(["order-1"])");
}

// Without the row lock, concurrent admissions could read the same counter and flag. The expected
// result is what eight admissions one after the other would give: kept as first generation,
// routed, kept, routed and so on.
TEST_F(VideoRoutesTest, EightAdmissionsOfOneUserAreSerialised) {
  constexpr int kAdmissions = 8;
  std::vector<testsupport::NodeExecutionJobPO> jobs;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kAdmissions; ++i) {
    jobs.push_back(Job("n" + std::to_string(i)));
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    // Each caller gets its own session, so the transactions can run side by side.
    stores.push_back(std::make_unique<Store>(*s));
  }
  std::vector<Error> errs(kAdmissions);
  RunAtOnce(kAdmissions, [&](int i) {
    // Probability 2 lets the sample of 0 through, so a decision that isn't routed is due to a
    // protection.
    errs[i] = ErrorOf(AdmitVideoRoute(*stores[i], ctx_, jobs[i], Admission(0, 2)));
  });
  for (const Error& e : errs) EXPECT_TRUE(e.IsNil()) << e.Text();
  std::vector<VideoGenerationRouteDecision> decisions;
  ZELNOR_ASSERT_OK(
      db_.Model<VideoGenerationRouteDecision>().Order("generation_seq ASC").Find(ctx_, &decisions));
  ASSERT_EQ(decisions.size(), static_cast<size_t>(kAdmissions));
  for (int i = 0; i < kAdmissions; ++i) {
    // Numbers 1 to 8 without a gap or repeat: no two admissions counted from the same state.
    EXPECT_EQ(decisions[i].GenerationSeq, i + 1);
    if (i > 0) {
      // Neighbours in sequence order can't both be routed. If an admission had read a stale flag,
      // two in a row could appear.
      EXPECT_FALSE(decisions[i].Selected && decisions[i - 1].Selected) << i;
    }
  }
  EXPECT_EQ(decisions[0].Reason, "first_generation");
  // Number 1 already used up the protection for order-1, which the other callers send too, so
  // number 2 reaches the sample.
  EXPECT_TRUE(decisions[1].Selected);
}

// Two admissions of one user, each order forced: the one that holds the user's state row decides
// first, the other waits for it and gets the next sequence.
TEST_F(VideoRoutesTest, AdmissionsOfOneUserWaitOnTheStateRow) {
  for (const bool first_is_a : {true, false}) {
    const std::string tag = first_is_a ? "ab" : "ba";
    testsupport::NodeExecutionJobPO a = Job("a-" + tag);
    testsupport::NodeExecutionJobPO b = Job("b-" + tag);
    const testsupport::NodeExecutionJobPO& first = first_is_a ? a : b;
    const testsupport::NodeExecutionJobPO& second = first_is_a ? b : a;
    VideoRouteAdmission admission = Admission(0, 2);
    // A separate user for each pass, so that both start without a state row and can expect
    // sequences 1 and 2.
    admission.Decision.UserID = first_is_a ? 41 : 42;
    ::zelnor::testsupport::StatementPause at_decision_read(
        ::zelnor::testsupport::NthStatement("SELECT \"video_generation_route_decisions\".*", 1));
    orm::Options options;
    // The first admission stops at its lookup of an existing decision. By then it has inserted and
    // locked the user's state row but hasn't committed.
    options.observer = at_decision_read.Observer();
    Result<orm::Session> paused = OpenSession(options);
    Result<orm::Session> other = OpenSession();
    ASSERT_TRUE(paused.has_value() && other.has_value());
    Store paused_store(*paused);
    Store other_store(*other);
    // Starting as failures, the results can't pass the check below unless the threads assign them.
    Result<VideoGenerationRouteDecision> got_first = Fail(Error::New("not run"));
    Result<VideoGenerationRouteDecision> got_second = Fail(Error::New("not run"));
    std::thread t([&] { got_first = AdmitVideoRoute(paused_store, ctx_, first, admission); });
    // Started before this point, the second admission could reach the state row first.
    ASSERT_TRUE(at_decision_read.WaitReached());
    std::thread u([&] { got_second = AdmitVideoRoute(other_store, ctx_, second, admission); });
    // Releasing the first before the second is seen waiting would leave the order to chance and
    // show nothing about the lock.
    ASSERT_TRUE(WaitForWaiter()) << tag;
    at_decision_read.Release();
    t.join();
    u.join();
    ASSERT_TRUE(got_first.has_value() && got_second.has_value()) << tag;
    EXPECT_EQ(got_first->GenerationSeq, 1) << tag;
    EXPECT_EQ(got_first->Reason, "first_generation") << tag;
    // The 2 shows that the second admission read the counter after the first had saved it; from a
    // stale counter it would have computed 1 again.
    EXPECT_EQ(got_second->GenerationSeq, 2) << tag;
  }
}

TEST_F(VideoRoutesTest, CanceledNodeRunAndDeadlocks) {
  testsupport::NodeExecutionJobPO job = Job("c");
  SetNode("run-v", "c", "canceled");
  statements_.Clear();
  // WithNodeRunResult refuses a canceled node run, and the admission hands that error through.
  Result<VideoGenerationRouteDecision> refused = AdmitVideoRoute(*store_, ctx_, job, Admission());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), context::Canceled);
  size_t begins = 0;
  // Each attempt opens one transaction, so the number of BEGINs is the number of attempts.
  for (const std::string& sql : statements_.Sql()) begins += sql == "BEGIN";
  EXPECT_EQ(begins, 1u);  // not retried

  testsupport::NodeExecutionJobPO live = Job("d");
  const Error deadlock =
      Error::Typed("deadlock detected", orm::DbError{.dialect = "postgres", .sqlstate = "40P01"});
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  // Notes each delay and then waits for real, so the retry loop behaves as it does through
  // AdmitVideoRoute.
  VideoRouteWait record = [&](const Context& c, std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    return c.Sleep(d);
  };
  statements_.Clear();
  statements_.FailAt(3, deadlock, /*sticky=*/true);  // the user-state insert of every attempt
  Result<VideoGenerationRouteDecision> failed =
      admitVideoRouteWith(*store_, ctx_, live, Admission(), record);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(orm::SqlState(failed.error()), "40P01");
  // Three attempts have two gaps, 5 * 1 and 5 * 2 ms; after the last failure there is no wait.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5),
                                                           std::chrono::milliseconds(10)}));
  begins = 0;
  for (const std::string& sql : statements_.Sql()) begins += sql == "BEGIN";
  EXPECT_EQ(begins, 3u);
  // Removes the sticky fault, which would otherwise hit the next admission too.
  statements_.FailAt(0, Error());

  // A serialisation failure on the first attempt only: the second attempt decides.
  waits.clear();
  statements_.Clear();
  statements_.FailAt(3, Error::Typed("could not serialize access",
                                     orm::DbError{.dialect = "postgres", .sqlstate = "40001"}));
  // The same job as before: the three failed attempts stored no decision for it, so this call has
  // to make one.
  Result<VideoGenerationRouteDecision> retried =
      admitVideoRouteWith(*store_, ctx_, live, Admission(), record);
  ZELNOR_ASSERT_OK(retried);
  EXPECT_EQ(waits.size(), 1u);

  // Any other failure is not retried; a done context ends the waits.
  testsupport::NodeExecutionJobPO third = Job("e");
  waits.clear();
  statements_.Clear();
  // An error without an SQLSTATE isn't retryable, so the loop ends after one attempt even though
  // the fault is sticky.
  statements_.FailAt(3, Error::New("other"), true);
  EXPECT_FALSE(admitVideoRouteWith(*store_, ctx_, third, Admission(), record).has_value());
  EXPECT_TRUE(waits.empty());
  statements_.FailAt(0, Error());
}

TEST_F(VideoRoutesTest, AdvanceFinalFinishAndFailure) {
  testsupport::NodeExecutionJobPO job = Job("a", "running", "task-1");
  VideoRouteAdmission routed = Admission();
  // As an ordinary first admission of its user the job would be kept as first_generation; the
  // whitelist gets it routed.
  routed.Whitelisted = true;
  ZELNOR_ASSERT_OK(AdmitVideoRoute(*store_, ctx_, job, routed));
  ASSERT_TRUE((*GetVideoRouteDecision(*store_, ctx_, "job-a"))->Selected);

  // The result of a provider task that the job doesn't carry must not move the route.
  testsupport::NodeExecutionJobPO stale = job;
  stale.ProviderTaskID = "task-other";
  Result<bool> moved = AdvanceVideoRoute(*store_, ctx_, stale, orm::Json(R"({"e":1})"),
                                         orm::Json(R"({"r":1})"), {"path/1", "hash-1"});
  ZELNOR_ASSERT_OK(moved);
  EXPECT_FALSE(*moved);
  EXPECT_EQ((*GetVideoRouteDecision(*store_, ctx_, "job-a"))->Stage, "generation");

  moved = AdvanceVideoRoute(*store_, ctx_, job, orm::Json(R"({"e":1})"), orm::Json(R"({"r":1})"),
                            {"path/1", "hash-1"});
  ZELNOR_ASSERT_OK(moved);
  EXPECT_TRUE(*moved);
  VideoGenerationRouteDecision d = **GetVideoRouteDecision(*store_, ctx_, "job-a");
  EXPECT_EQ(d.Stage, "enhancement");
  EXPECT_EQ(d.IntermediatePath, "path/1");
  EXPECT_EQ(d.IntermediateObjectHash, "hash-1");
  EXPECT_EQ(d.GenerationTaskID, "task-1");
  // The space after the colon isn't in what Job wrote: the request comes back as PostgreSQL prints
  // stored jsonb, so texts must be compared in that form.
  EXPECT_EQ(d.GenerationRequest.text, R"({"prompt": "p"})");
  std::optional<testsupport::NodeExecutionJobPO> reset = ReadJob("run-v:a");
  // The job looks unsubmitted again, with no trace of task-1; that id and the request are now kept
  // in the decision.
  EXPECT_EQ(reset->Status, "pending");
  EXPECT_EQ(reset->ProviderTaskID, "");
  EXPECT_EQ(reset->ProviderStatus, "pending");
  EXPECT_TRUE(reset->SubmitRequestJSON.empty());
  // A repeated call for task-1 finds a pending job with an empty task id and changes nothing.
  EXPECT_FALSE(*AdvanceVideoRoute(*store_, ctx_, job, orm::Json("{}"), orm::Json("{}"), {}));

  // An empty intermediate list writes an empty path and hash.
  testsupport::NodeExecutionJobPO bare = Job("b", "running", "task-2");
  ZELNOR_ASSERT_OK(AdmitVideoRoute(*store_, ctx_, bare, routed));
  ASSERT_TRUE(*AdvanceVideoRoute(*store_, ctx_, bare, orm::Json("{}"), orm::Json("{}"), {}));
  EXPECT_EQ((*GetVideoRouteDecision(*store_, ctx_, "job-b"))->IntermediatePath, "");

  ZELNOR_ASSERT_OK(RecordVideoRouteFailure(*store_, ctx_, "job-a", "enhancer timeout"));
  EXPECT_EQ((*GetVideoRouteDecision(*store_, ctx_, "job-a"))->FailureDetail, "enhancer timeout");
  ZELNOR_ASSERT_OK(FinishVideoRoute(*store_, ctx_, job, "", true));
  EXPECT_EQ((*GetVideoRouteDecision(*store_, ctx_, "job-a"))->Stage, "failed");
  ZELNOR_ASSERT_OK(FinishVideoRoute(*store_, ctx_, job, "res-9", false));  // final stays
  EXPECT_EQ((*GetVideoRouteDecision(*store_, ctx_, "job-a"))->Stage, "failed");
  // Unlike FinishVideoRoute, RecordVideoRouteFinal has no condition on the stage, so with a
  // resource id it takes even a failed route to completed.
  ZELNOR_ASSERT_OK(
      RecordVideoRouteFinal(*store_, ctx_, "job-a", "enh-1", "res-1", orm::Json(R"({"ok":true})")));
  d = **GetVideoRouteDecision(*store_, ctx_, "job-a");
  EXPECT_EQ(d.Stage, "completed");
  EXPECT_EQ(d.FinalResourceID, "res-1");
  EXPECT_EQ(d.EnhancementTaskID, "enh-1");
  ZELNOR_ASSERT_OK(FinishVideoRoute(*store_, ctx_, job, "", true));
  EXPECT_EQ((*GetVideoRouteDecision(*store_, ctx_, "job-a"))->Stage, "completed");

  // Unselected decisions are never touched.
  testsupport::NodeExecutionJobPO plain = Job("p", "running", "task-3");
  VideoRouteAdmission unrouted = Admission();
  // User 99 has no state yet, so the default admission is kept and the decision is unselected.
  unrouted.Decision.UserID = 99;
  ASSERT_EQ(AdmitVideoRoute(*store_, ctx_, plain, unrouted)->Reason, "first_generation");
  // Both calls succeed while matching no row, because they look for a selected decision.
  ZELNOR_ASSERT_OK(RecordVideoRouteFinal(*store_, ctx_, "job-p", "enh", "res", orm::Json("{}")));
  ZELNOR_ASSERT_OK(RecordVideoRouteFailure(*store_, ctx_, "job-p", "x"));
  d = **GetVideoRouteDecision(*store_, ctx_, "job-p");
  EXPECT_EQ(d.Stage, "original");
  EXPECT_EQ(d.FailureDetail, "");
}

TEST_F(VideoRoutesTest, TablesReadyLatchesOnSuccessOnly) {
  Result<orm::Session> fresh = OpenSession();
  ZELNOR_ASSERT_OK(fresh);
  // A store of its own, whose latch isn't set yet.
  Store store(*fresh);
  // generation_result is the last column checked, so this false comes after both tables and the
  // other four columns were found.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE video_generation_route_decisions DROP COLUMN generation_result"));
  EXPECT_FALSE(VideoRouteTablesReady(store, ctx_));
  EXPECT_FALSE(VideoRouteTablesReady(store, ctx_));  // asked again, not remembered
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "ALTER TABLE video_generation_route_decisions ADD COLUMN generation_result jsonb"));
  EXPECT_TRUE(VideoRouteTablesReady(store, ctx_));
  // With the state table gone, a true answer can come only from the latch.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE video_generation_route_user_state"));
  statements_.Clear();
  EXPECT_TRUE(VideoRouteTablesReady(store, ctx_));
  EXPECT_TRUE(VideoRouteTablesReady(Store(store), ctx_));  // copies share the latch
}

TEST_F(VideoRoutesTest, BlankIdsAndDoneContexts) {
  testsupport::NodeExecutionJobPO blank;
  blank.JobID = " ";
  statements_.Clear();
  EXPECT_FALSE(GetVideoRouteDecision(*store_, ctx_, "  ")->has_value());
  EXPECT_TRUE(
      ErrorOf(AdmitVideoRoute(*store_, ctx_, blank, Admission())).Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(ErrorOf(AdvanceVideoRoute(*store_, ctx_, blank, orm::Json("{}"), orm::Json("{}"), {}))
                  .Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(ErrorOf(RecordVideoRouteFinal(*store_, ctx_, "", "e", "r", orm::Json("{}")))
                  .Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(
      ErrorOf(FinishVideoRoute(*store_, ctx_, blank, "r", false)).Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(ErrorOf(RecordVideoRouteFailure(*store_, ctx_, "", "x")).Is(orm::ErrRecordNotFound));
  // Ids are checked before a transaction is opened or a query is sent, so not even a BEGIN is
  // logged.
  EXPECT_EQ(statements_.Sent(), 0u);

  testsupport::NodeExecutionJobPO job = Job("x");
  auto [canceled, cancel] = WithCancel(ctx_);
  cancel();
  statements_.Clear();
  // No decision exists for job-x, yet the errors must be the cancellation and not a missing row.
  std::vector<Error> errs = {
      ErrorOf(AdmitVideoRoute(*store_, canceled, job, Admission())),
      ErrorOf(AdvanceVideoRoute(*store_, canceled, job, orm::Json("{}"), orm::Json("{}"), {})),
      ErrorOf(GetVideoRouteDecision(*store_, canceled, "job-x")),
      ErrorOf(RecordVideoRouteFinal(*store_, canceled, "job-x", "e", "r", orm::Json("{}"))),
      ErrorOf(FinishVideoRoute(*store_, canceled, job, "r", false)),
      ErrorOf(RecordVideoRouteFailure(*store_, canceled, "job-x", "d")),
  };
  for (size_t i = 0; i < errs.size(); ++i) EXPECT_TRUE(errs[i].Is(context::Canceled)) << i;
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The run library's multi-statement writes, each faulted at every statement (tests/support's
// sweep): a run with its node runs, a context binding, a cancellation with its node runs and jobs,
// and a video route's admission and advance leave all of it or none of it.
TEST_F(VideoRoutesTest, AtomicitySweep) {
  using ::zelnor::testsupport::SweepRow;
  using ::zelnor::testsupport::SweepStatus;
  const std::vector<std::string> tables = {"canvases",
                                           "workflow_runs",
                                           "workflow_node_runs",
                                           "node_execution_jobs",
                                           "video_generation_route_decisions",
                                           "video_generation_route_user_state"};
  // The fixture's canvas and video run, seeded again after the sweep emptied the tables.
  auto base = [&]() -> Status {
    SeedCanvas("canvas-1", "proj");
    if (Status st = CreateRun("run-v", {}, ""); !st) return Fail(st.error());
    // The seed helpers can report trouble as a gtest failure, which a caller that looks at the
    // Status wouldn't notice, so it's turned into an error here.
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  };
  // A canvas run with two media node runs, one of them running with a submitted job.
  auto canvasRun = [&]() -> Status {
    if (Status st = base(); !st) return st;
    if (Status st = CreateRun("run-1", {"a", "b"}); !st) return Fail(st.error());
    SetNode("run-1", "a", "running", "running");
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  };
  // Filled by a row's setup and read by its run, so a run depends on its own setup having gone
  // first.
  testsupport::NodeExecutionJobPO job;
  auto withJob = [&](const std::string& status, const std::string& task) {
    // status and task are captured by value, because this closure is called after withJob has
    // returned and its parameters are gone.
    return [&, status, task](const Context&) -> Status {
      if (Status st = base(); !st) return st;
      job = Job("a", status, task);
      return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
    };
  };
  VideoRouteAdmission routed = Admission();
  // Only a selected decision can be advanced, and the whitelist gets there in one admission.
  routed.Whitelisted = true;
  const std::vector<SweepRow> rows = {
      {
          .operation = "CreateWorkflowRun",
          .tables = tables,
          .setup = [&](const Context&) { return base(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            CreateWorkflowRunOption opt;
            opt.Run = NewRun("run-1");
            opt.NodeRuns.push_back(NewNode("run-1", "a"));
            opt.NodeRuns.push_back(NewNode("run-1", "b"));
            return CreateWorkflowRun(Store(s), ctx, &opt);
          },
      },
      {
          .operation = "MergeWorkflowRunContextObject",
          .tables = tables,
          .setup = [&](const Context&) { return canvasRun(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(MergeWorkflowRunContextObject(Store(s), ctx, "run-1", "binding",
                                                             orm::Json(R"({"v":1})")));
          },
      },
      {
          .operation = "CancelWorkflowRunAndNodeRuns",
          .tables = tables,
          .setup = [&](const Context&) { return canvasRun(); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return CancelWorkflowRunAndNodeRuns(Store(s), ctx, "run-1");
          },
      },
      {
          .operation = "AdmitVideoRoute",
          .tables = tables,
          .setup = withJob("pending", ""),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(AdmitVideoRoute(Store(s), ctx, job, routed));
          },
      },
      {
          .operation = "AdvanceVideoRoute",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            if (Status st = withJob("running", "task-1")(ctx); !st) return st;
            // This admission goes through the fixture's own store and not through the session that
            // the row's run receives; it is preparation, not part of the operation under test.
            return SweepStatus(AdmitVideoRoute(*store_, ctx_, job, routed));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<bool> moved = AdvanceVideoRoute(Store(s), ctx, job, orm::Json(R"({"e":1})"),
                                                   orm::Json(R"({"r":1})"), {"path/1", "hash-1"});
            if (!moved) return Fail(moved.error());
            // A false result would mean that nothing was written, and a sweep over no change would
            // show nothing about atomicity, so it's reported as an error.
            return *moved ? Ok() : Status(Errorf("the route did not advance"));
          },
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/runs", rows);
}

}  // namespace
}  // namespace zelnor::workflow
