/*
 * Exercises the life of a storyboard export row, from creation under a lease through renderer
 * submission, acceptance and completion to canvas delivery, on two database dialects. The table
 * tests reseed one row, dump it, run a single operation and compare the returned flag and the
 * exact set of changed columns. Two further groups watch the fixture's statement recorder to show
 * that blank ids, bad arguments and a canceled context stop a call before anything is sent. The
 * rest covers the listing queries, the promotion of old rows and one run in which a second worker
 * takes over after a crash. Seeding has to come before the dump, or the seeded values would count
 * as changes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/publishing/storyboards/exports.h"
#include "zelnor/database/publishing/storyboards/exports_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// 64 lower-case letters, the shape the fixed submission accepts. The refusal cases derive their
// bad digests from it by cutting, padding or changing case.
const std::string kDigest(64, 'a');

// Gives text in the quoted form that the row dump uses for string columns, so an empty string
// reads as two quote marks and stays distinct from a bare NULL.
std::string Quoted(std::string_view s) { return Sprintf("%q", s); }

// The starting row of a state-table case: export "s" of storyboard "sb" in runtime env "env".
struct ExportStart {
  // The defaults describe an unsubmitted version-6 row held by worker "w", so a case names only
  // what differs. Cases use designated initializers, which must follow the declaration order here;
  // moving a field breaks those that name it.
  std::string status = "queued";
  int64_t version = 6;
  std::string submit = "pending";
  std::string task;
  std::string lease = "live";  // "live", "expired" or "none" (no owner, no expiry)
  std::string delivery;
  // Left empty, the column stays unset, which is not the same as due now: a pending delivery
  // without a due time cannot be claimed.
  std::optional<Time> deliveryNext;
  std::string resource;
  std::string output;
  bool fixedKey = false;  // export_params carries the digest of a fixed submission
  // Raw JSON text, stored as it stands, for a row that already carries a failure before the
  // operation runs.
  std::optional<std::string> failure;
};

// The base fixture supplies the store, context, clock and statement recorder, plus the row helpers
// such as Insert, SetLease, Dump and Changes.
class ExportTransitionsTest : public testsupport::ExportQueueTest {
 protected:
  // Leaves exactly one row in the table, so cases in a loop do not see each other's writes. It can
  // raise a fatal failure through its helpers, which ends only this function; callers therefore
  // check HasFatalFailure afterwards.
  void Seed(const ExportStart& start) {
    Exec("DELETE FROM storyboard_exports");
    StoryboardExportPO e = NewExport("s");
    e.Status = start.status;
    e.RecoveryProtocolVersion = start.version;
    e.RendererSubmitState = start.submit;
    e.RendererTaskID = start.task;
    e.CanvasDeliveryStatus = start.delivery;
    e.CanvasDeliveryNextAt = start.deliveryNext;
    e.ResourceID = start.resource;
    e.OutputPath = start.output;
    // The digest joins the parameters that NewExport already sets, giving both keys in one object,
    // the shape that a fixed submission leaves behind.
    if (start.fixedKey)
      e.ExportParams.fields->emplace("_rendererFixedSubmit", json::Value::String(kDigest));
    if (start.failure) e.FailureJSON = orm::Json(*start.failure);
    Insert(e);
    // The lease goes on after the insert because it changes a stored row. Both kinds keep "w" as
    // owner, so an expired row still names its last holder; other values of the field add no
    // lease.
    if (start.lease == "live") SetLease("s", "w", 3600);
    if (start.lease == "expired") SetLease("s", "w", -3600);
  }

  // What a completion reports: the renderer's task, or a cached output when task is empty.
  StoryboardExportPO Outcome(const std::string& task, int64_t version,
                             const std::string& resource) {
    // The id is fixed to "s"; a test that completes another row has to overwrite it. The version
    // is the one the caller reports, and together with an empty or filled task it decides which
    // completion rules apply.
    StoryboardExportPO e = NewExport("s");
    e.RendererTaskID = task;
    e.RecoveryProtocolVersion = version;
    e.ResourceID = resource;
    e.OutputPath = "out.mp4";
    e.FileSize = 10;
    e.Duration = 1.5;
    e.CompletedAt = t_;
    e.CanvasDeliveryStatus = "pending";
    e.CanvasDeliveryNextAt = due_;
    return e;
  }

  // Initialized from the base fixture's clock, which is constructed before the members of this
  // class.
  const Time t_ = clock_.Now();
  // Both due times are fixed instants and not offsets from t_, so whether a delivery is due does
  // not hang on which clock the operation reads.
  const Time due_ = Time::FromUnix(1'000'000'000, 0);    // long past on any clock
  const Time later_ = Time::FromUnix(4'102'444'800, 0);  // 2100
};

// Checks the single-row operations one transition at a time. A refused transition is a successful
// call that returns false and leaves the row as it was, not an error.
TEST_P(ExportTransitionsTest, StateTable) {
  // A filled task marks a renderer completion, an empty one a cached completion. The cached
  // outcomes differ in version and resource, to show that versions 4 and 7 both complete and that
  // the resource must match the one stored on the row.
  const StoryboardExportPO renderer = Outcome("task-9", 6, "res");
  const StoryboardExportPO cached = Outcome("", 4, "res");
  const StoryboardExportPO cached7 = Outcome("", 7, "res");
  const StoryboardExportPO otherResource = Outcome("", 4, "other");
  // The columns that change in both kinds of completion. Resource and output path are left out
  // because a cached completion finds them already on the row, so they do not show up as changes
  // there.
  const std::map<std::string, std::string> completed = {
      {"worker_lease_until", "NULL"},
      {"status", Quoted("completed")},
      {"renderer_submit_state", Quoted("accepted")},
      {"file_size", "10"},
      {"completed_at", TimeText(t_)},
      {"canvas_delivery_status", Quoted("pending")},
      {"canvas_delivery_next_at", TimeText(due_)},
      {"worker_owner_id", Quoted("")}};
  // Takes the first map by value, so the shared set of completion columns stays untouched. A key
  // in both maps takes the value from the second.
  auto with = [](std::map<std::string, std::string> m,
                 const std::map<std::string, std::string>& more) {
    for (const auto& [k, v] : more) m[k] = v;
    return m;
  };
  // Parameters are compared as exact text, so key order matters: "_" sorts before "a".
  const std::string keyed = Sprintf("{\"_rendererFixedSubmit\":%q,\"a\":1}", kDigest);
  const std::string plain = "{\"a\":1}";
  const std::string failure = "{\"code\":\"E1\",\"stage\":\"render\"}";
  // The first member is the stage and the second the code, while the stored JSON lists code before
  // stage.
  const StoryboardExportFailure first{"render", "E1"};
  const StoryboardExportFailure second{"upload", "E2"};

  struct Case {
    const char* name;
    ExportStart start;
    // Wrapped in a function so that it runs after Seed. Called while the table is being built, it
    // would meet a row that does not exist yet.
    std::function<Result<bool>()> op;
    // True when the operation applied, false when the state of the row did not allow it.
    bool flag;
    // Holds only the columns expected to differ. A running lease is shown as the word "live" and
    // not as a time, so extending one that is already live counts as no change; that is why the
    // successful replay case lists nothing.
    std::map<std::string, std::string> changes;
  };
  // Lease demands differ by operation. Renewing works on an expired lease while the owner still
  // matches; processing, submitting and failing need a live one. Acceptance names no owner and
  // goes through even with no lease, so a renderer's answer can be recorded after its worker is
  // gone. It does need a row in "submitting", which makes a second acceptance, or one before
  // submission, return false.
  const Case cases[] = {
      {"claim a live lease",
       {},
       [&] {
         // "w" still holds the row, so "B" gets false and neither owner nor expiry moves.
         return ClaimStoryboardExport(store_, ctx_, "s", "B", "env", t_, t_.Add(seconds(30)));
       },
       false,
       {}},
      {"claim an expired lease",
       {.lease = "expired"},
       [&] {
         // Expiry alone frees the row: "B" replaces "w" without any release. The status stays
         // "queued", since a claim touches only the owner and the expiry.
         return ClaimStoryboardExport(store_, ctx_, "s", "B", "env", t_, t_.Add(seconds(30)));
       },
       true,
       {{"worker_owner_id", Quoted("B")}, {"worker_lease_until", "live"}}},
      {"claim a free row",
       {.lease = "none"},
       [&] {
         // With no owner and no expiry, the claim ends in the same two column changes as taking
         // over an expired lease.
         return ClaimStoryboardExport(store_, ctx_, "s", "B", "env", t_, t_.Add(seconds(30)));
       },
       true,
       {{"worker_owner_id", Quoted("B")}, {"worker_lease_until", "live"}}},
      {"claim a completed row",
       {.status = "completed", .lease = "none"},
       [&] {
         // Being free is not enough, the export must also be unfinished. Completed rows are
         // claimed through the separate delivery claim.
         return ClaimStoryboardExport(store_, ctx_, "s", "B", "env", t_, t_.Add(seconds(30)));
       },
       false,
       {}},
      {"renew an expired lease",
       {.lease = "expired"},
       [&] { return RenewStoryboardExportLease(store_, ctx_, "s", "w", seconds(30)); },
       true,
       {{"worker_lease_until", "live"}}},
      {"renew another's lease",
       {},
       [&] { return RenewStoryboardExportLease(store_, ctx_, "s", "B", seconds(30)); },
       false,
       {}},
      {"renew a failed row",
       {.status = "failed"},
       [&] { return RenewStoryboardExportLease(store_, ctx_, "s", "w", seconds(30)); },
       false,
       {}},
      {"release",
       {},
       [&] { return ReleaseStoryboardExportLeaseIfOwned(store_, ctx_, "s", "w"); },
       true,
       {{"worker_owner_id", Quoted("")}, {"worker_lease_until", "NULL"}}},
      {"processing",
       {},
       [&] { return MarkStoryboardExportProcessingIfOwned(store_, ctx_, "s", "w", t_); },
       true,
       {{"status", Quoted("processing")}}},
      {"processing with a task",
       {.task = "task-1"},
       [&] { return MarkStoryboardExportProcessingIfOwned(store_, ctx_, "s", "w", t_); },
       true,
       {{"status", Quoted("renderer_processing")}}},
      {"processing on an expired lease",
       {.lease = "expired"},
       [&] { return MarkStoryboardExportProcessingIfOwned(store_, ctx_, "s", "w", t_); },
       false,
       {}},
      {"submit",
       {},
       [&] { return MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "s", "w", t_, ""); },
       true,
       {{"renderer_submit_state", Quoted("submitting")},
        {"renderer_submit_started_at", TimeText(t_)}}},
      {"submit twice",
       {.submit = "submitting"},
       [&] { return MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "s", "w", t_, ""); },
       false,
       {}},
      {"submit fixed",
       {},
       [&] {
         // A digest makes the submission fixed: the version goes from 6 to 7 and the digest is
         // stored in the parameters. With an empty digest, as in the plain submit case, both stay
         // as they were.
         return MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "s", "w", t_, kDigest);
       },
       true,
       {{"renderer_submit_state", Quoted("submitting")},
        {"renderer_submit_started_at", TimeText(t_)},
        {"recovery_protocol_version", "7"},
        {"export_params", keyed}}},
      {"submit fixed at version 5",
       {.version = 5},
       [&] {
         // Version 5 cannot carry a fixed submission, and the refusal is total: the submit state
         // does not move either. The same row without a digest is submitted normally in the next
         // case.
         return MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "s", "w", t_, kDigest);
       },
       false,
       {}},
      {"submit at version 5",
       {.version = 5},
       [&] { return MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "s", "w", t_, ""); },
       true,
       {{"renderer_submit_state", Quoted("submitting")},
        {"renderer_submit_started_at", TimeText(t_)}}},
      {"submit on an expired lease",
       {.lease = "expired"},
       [&] { return MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "s", "w", t_, ""); },
       false,
       {}},
      {"replay",
       {.version = 7, .submit = "submitting", .fixedKey = true},
       [&] { return ClaimStoryboardExportReplayIfOwned(store_, ctx_, "s", "w", seconds(30)); },
       true,
       {}},
      {"replay at version 6",
       {.submit = "submitting"},
       [&] { return ClaimStoryboardExportReplayIfOwned(store_, ctx_, "s", "w", seconds(30)); },
       false,
       {}},
      {"accept fixed without a lease",
       {.version = 7, .submit = "submitting", .lease = "none", .fixedKey = true},
       [&] { return PersistStoryboardExportAccepted(store_, ctx_, "s", "task-9"); },
       true,
       {{"renderer_task_id", Quoted("task-9")},
        {"renderer_submit_state", Quoted("accepted")},
        {"status", Quoted("renderer_processing")},
        {"recovery_protocol_version", "6"},
        {"export_params", plain}}},
      {"accept",
       {.submit = "submitting", .lease = "expired"},
       [&] { return PersistStoryboardExportAccepted(store_, ctx_, "s", " task-9 "); },
       true,
       {{"renderer_task_id", Quoted(" task-9 ")},
        {"renderer_submit_state", Quoted("accepted")},
        {"status", Quoted("renderer_processing")}}},
      {"accept twice",
       {.status = "renderer_processing", .submit = "accepted", .task = "task-1"},
       [&] { return PersistStoryboardExportAccepted(store_, ctx_, "s", "task-9"); },
       false,
       {}},
      {"accept before submitting",
       {},
       [&] { return PersistStoryboardExportAccepted(store_, ctx_, "s", "task-9"); },
       false,
       {}},
      {"complete from the renderer",
       {.status = "renderer_processing", .submit = "accepted", .task = "task-1"},
       [&] { return CompleteStoryboardExportIfOwned(store_, ctx_, &renderer, "w", t_); },
       true,
       [&] {
         // Built by a lambda that is called on the spot, because one of the shared columns must be
         // taken out again. The reported "task-9" replaces the stored "task-1"; a row with no
         // stored task refuses this kind of completion.
         auto m = with(completed, {{"renderer_task_id", Quoted("task-9")},
                                   {"resource_id", Quoted("res")},
                                   {"output_path", Quoted("out.mp4")},
                                   {"duration", "1.5"}});
         m.erase("renderer_submit_state");  // already "accepted"
         return m;
       }()},
      {"complete from the renderer without a stored task",
       {},
       [&] { return CompleteStoryboardExportIfOwned(store_, ctx_, &renderer, "w", t_); },
       false,
       {}},
      {"complete cached",
       {.version = 4, .resource = "res", .output = "out.mp4"},
       [&] { return CompleteStoryboardExportIfOwned(store_, ctx_, &cached, "w", t_); },
       true,
       with(completed, {{"duration", "1.5"}})},
      {"complete cached, another resource",
       {.version = 4, .resource = "res", .output = "out.mp4"},
       [&] { return CompleteStoryboardExportIfOwned(store_, ctx_, &otherResource, "w", t_); },
       false,
       {}},
      {"complete cached at version 7",
       {.version = 7,
        .submit = "submitting",
        .resource = "res",
        .output = "out.mp4",
        .fixedKey = true},
       [&] { return CompleteStoryboardExportIfOwned(store_, ctx_, &cached7, "w", t_); },
       true,
       with(completed, {{"duration", "1.5"}})},
      {"complete another's export",
       {.status = "renderer_processing", .submit = "accepted", .task = "task-1"},
       [&] { return CompleteStoryboardExportIfOwned(store_, ctx_, &renderer, "B", t_); },
       false,
       {}},
      {"fail fixed as indeterminate",
       {.version = 7, .submit = "submitting", .fixedKey = true},
       [&] {
         // Two failures go in and only the first is stored. Failing also ends the fixed
         // submission: the version returns from 7 to 6 and the digest leaves the parameters, while
         // "a" stays.
         return FailStoryboardExportIfOwned(store_, ctx_, "s", "w", "boom", "indeterminate", t_,
                                            {first, second});
       },
       true,
       {{"worker_lease_until", "NULL"},
        {"status", Quoted("failed")},
        {"error_message", Quoted("boom")},
        {"worker_owner_id", Quoted("")},
        {"failure_json", failure},
        {"renderer_submit_state", Quoted("indeterminate")},
        {"recovery_protocol_version", "6"},
        {"export_params", plain}}},
      {"fail rejected after acceptance",
       {.status = "renderer_processing", .submit = "accepted", .task = "task-1"},
       [&] {
         // Once the renderer has accepted, the export cannot be failed as rejected, and the whole
         // failure is refused, not just the submit state. A blank submit state, as in a later
         // case, fails the row and leaves that column alone.
         return FailStoryboardExportIfOwned(store_, ctx_, "s", "w", "boom", "rejected", t_,
                                            {first});
       },
       false,
       {}},
      {"fail as accepted",
       {.submit = "submitting", .task = "task-1"},
       [&] { return FailStoryboardExportIfOwned(store_, ctx_, "s", "w", "boom", "accepted", t_); },
       true,
       {{"worker_lease_until", "NULL"},
        {"status", Quoted("failed")},
        {"error_message", Quoted("boom")},
        {"worker_owner_id", Quoted("")},
        {"renderer_submit_state", Quoted("accepted")}}},
      {"fail keeps an earlier failure",
       {.failure = failure},
       [&] { return FailStoryboardExportIfOwned(store_, ctx_, "s", "w", "boom", " ", t_); },
       true,
       {{"worker_lease_until", "NULL"},
        {"status", Quoted("failed")},
        {"error_message", Quoted("boom")},
        {"worker_owner_id", Quoted("")}}},
      {"fail on an expired lease",
       {.lease = "expired"},
       [&] { return FailStoryboardExportIfOwned(store_, ctx_, "s", "w", "boom", "", t_); },
       false,
       {}},
      {"delivery claim",
       {.status = "completed", .lease = "none", .delivery = "pending", .deliveryNext = due_},
       [&] { return ClaimStoryboardExportDelivery(store_, ctx_, "s", "env", "D", seconds(30)); },
       true,
       {{"worker_owner_id", Quoted("D")}, {"worker_lease_until", "live"}}},
      {"delivery claim before due",
       {.status = "completed", .lease = "none", .delivery = "pending", .deliveryNext = later_},
       [&] { return ClaimStoryboardExportDelivery(store_, ctx_, "s", "env", "D", seconds(30)); },
       false,
       {}},
      {"delivery claim without due time",
       {.status = "completed", .lease = "none", .delivery = "pending"},
       [&] { return ClaimStoryboardExportDelivery(store_, ctx_, "s", "env", "D", seconds(30)); },
       false,
       {}},
      {"delivery claim of a held delivery",
       {.status = "completed", .delivery = "pending", .deliveryNext = due_},
       [&] { return ClaimStoryboardExportDelivery(store_, ctx_, "s", "env", "D", seconds(30)); },
       false,
       {}},
      {"delivery claim in another env",
       {.status = "completed", .lease = "none", .delivery = "pending", .deliveryNext = due_},
       [&] { return ClaimStoryboardExportDelivery(store_, ctx_, "s", "other", "D", seconds(30)); },
       false,
       {}},
      {"delivery claim after cancellation",
       {.status = "completed", .lease = "none", .delivery = "canceled", .deliveryNext = due_},
       [&] { return ClaimStoryboardExportDelivery(store_, ctx_, "s", "env", "D", seconds(30)); },
       false,
       {}},
      {"delivery retry",
       {.status = "completed", .delivery = "pending", .deliveryNext = due_},
       [&] { return FinishStoryboardExportDelivery(store_, ctx_, "s", "w", later_); },
       true,
       {{"canvas_delivery_next_at", TimeText(later_)},
        {"worker_owner_id", Quoted("")},
        {"worker_lease_until", "NULL"}}},
      {"delivery done",
       {.status = "completed", .delivery = "pending", .deliveryNext = due_},
       [&] { return FinishStoryboardExportDelivery(store_, ctx_, "s", "w", std::nullopt); },
       true,
       {{"canvas_delivery_status", Quoted("completed")},
        {"canvas_delivery_next_at", "NULL"},
        {"worker_owner_id", Quoted("")},
        {"worker_lease_until", "NULL"}}},
      {"delivery finish on an expired lease",
       {.status = "completed", .lease = "expired", .delivery = "pending", .deliveryNext = due_},
       [&] { return FinishStoryboardExportDelivery(store_, ctx_, "s", "w", std::nullopt); },
       false,
       {}},
      {"delivery finish after cancellation",
       {.status = "completed", .delivery = "canceled"},
       [&] { return FinishStoryboardExportDelivery(store_, ctx_, "s", "w", std::nullopt); },
       false,
       {}},
  };
  for (const Case& c : cases) {
    Seed(c.start);
    // A fatal assertion inside a helper returns only from the helper. Without this check the case
    // would go on against a half-prepared row.
    if (HasFatalFailure()) return;
    // Taken after seeding, so that the difference holds only what the operation itself wrote.
    const auto before = Dump("s");
    Result<bool> r = c.op();
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.flag) << c.name;
    // Whole maps are compared, so an unexpected change fails the case just as a missing one does.
    EXPECT_EQ(Changes(before, Dump("s")), c.changes) << c.name;
  }
}

// Cancellation asks for no owner and overrides a live lease. An unfinished export turns to
// "failed"; a completed one keeps its status and loses only a delivery that is still pending.
TEST_P(ExportTransitionsTest, Cancellation) {
  struct Case {
    const char* name;
    ExportStart start;
    std::string message;
    StoryboardExportFailure failure;
    // True when the status itself went to "failed".
    bool transitioned;
    // Reports the cancellation of a completed export's delivery only. The held export in the first
    // case also ends with its delivery marked "canceled", yet this stays false because the status
    // change is what is reported.
    bool deliveryCanceled;
    std::map<std::string, std::string> changes;
  };
  // A message of mere white space is replaced by a default text, while one with content keeps its
  // outer spaces. The failure is stored even when stage and code are empty. Canceling a version-7
  // row drops its digest and returns it to version 6, but leaves the submit state at "submitting".
  const Case cases[] = {
      {"a held export",
       {.version = 7,
        .submit = "submitting",
        .delivery = "pending",
        .deliveryNext = due_,
        .fixedKey = true},
       " \t",
       {},
       true,
       false,
       {{"worker_lease_until", "NULL"},
        {"canvas_delivery_next_at", "NULL"},
        {"status", Quoted("failed")},
        {"error_message", Quoted("Export canceled")},
        {"failure_json", "{\"code\":\"\",\"stage\":\"\"}"},
        {"worker_owner_id", Quoted("")},
        {"canvas_delivery_status", Quoted("canceled")},
        {"recovery_protocol_version", "6"},
        {"export_params", "{\"a\":1}"}}},
      {"a message kept untrimmed",
       {.lease = "none"},
       " stop ",
       {"user", "C1"},
       true,
       false,
       {{"status", Quoted("failed")},
        {"error_message", Quoted(" stop ")},
        {"failure_json", "{\"code\":\"C1\",\"stage\":\"user\"}"},
        {"canvas_delivery_status", Quoted("canceled")}}},
      {"a completed export with a pending delivery",
       {.status = "completed", .delivery = "pending", .deliveryNext = due_},
       "stop",
       {},
       false,
       true,
       {{"canvas_delivery_next_at", "NULL"},
        {"worker_lease_until", "NULL"},
        {"canvas_delivery_status", Quoted("canceled")},
        {"worker_owner_id", Quoted("")}}},
      {"a failed export", {.status = "failed"}, "stop", {}, false, false, {}},
      {"a completed export with a finished delivery",
       {.status = "completed", .delivery = "completed"},
       "stop",
       {},
       false,
       false,
       {}},
  };
  for (const Case& c : cases) {
    Seed(c.start);
    if (HasFatalFailure()) return;
    const auto before = Dump("s");
    // The id is passed with spaces around it and must still find row "s"; unlike the message, it
    // is trimmed.
    Result<StoryboardExportCancelOutcome> r =
        CancelStoryboardExport(store_, ctx_, " s ", c.message, c.failure);
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->StatusTransitioned, c.transitioned) << c.name;
    EXPECT_EQ(r->DeliveryCanceled, c.deliveryCanceled) << c.name;
    EXPECT_EQ(r->Record.ExportID, "s") << c.name;
    const auto after = Dump("s");
    EXPECT_EQ(Changes(before, after), c.changes) << c.name;
    // The returned record has to show the status after the cancellation, so it is compared with a
    // fresh read of the row.
    EXPECT_EQ(r->Record.Status, Row("s").Status) << c.name;
  }
  // A worker whose export was canceled finds its next write refused.
  Seed({});
  ZELNOR_ASSERT_OK(CancelStoryboardExport(store_, ctx_, "s", "", {}));
  StoryboardExportPO done = Outcome("task-9", 6, "res");
  Result<bool> completed = CompleteStoryboardExportIfOwned(store_, ctx_, &done, "w", t_);
  ZELNOR_ASSERT_OK(completed);
  EXPECT_FALSE(*completed);

  // An id that matches no row is an error, whereas an export that is already finished gives a
  // successful outcome with both flags false.
  Result<StoryboardExportCancelOutcome> missing =
      CancelStoryboardExport(store_, ctx_, "nope", "", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
}

// Malformed arguments are errors with a fixed text, unlike the false that a valid call gets from a
// row in the wrong state.
TEST_P(ExportTransitionsTest, RefusalsWriteNothing) {
  Seed({});
  // Its empty task makes it a cached outcome, and version 3 gets it refused; the same shape at
  // versions 4 and 7 completes in the state table.
  StoryboardExportPO noFrozenOutput = Outcome("", 3, "res");
  struct Case {
    const char* name;
    // The operations return different result types. Reducing them to their error lets one table
    // hold them all.
    std::function<Error()> call;
    std::string text;
  };
  const Case cases[] = {
      {"digest of 63",
       [&] {
         // Dropping one letter leaves 63, one short of the required length.
         return testsupport::ErrorOf(MarkStoryboardExportSubmitStartedIfOwned(
             store_, ctx_, "s", "w", t_, kDigest.substr(1)));
       },
       "invalid renderer manifest digest"},
      {"upper-case digest",
       [&] {
         // The length is right, so what is refused here is the letter case.
         return testsupport::ErrorOf(MarkStoryboardExportSubmitStartedIfOwned(
             store_, ctx_, "s", "w", t_, std::string(64, 'A')));
       },
       "invalid renderer manifest digest"},
      {"padded digest",
       [&] {
         // One space and 63 letters make 64 characters, so a check of the length alone would let
         // this through.
         return testsupport::ErrorOf(MarkStoryboardExportSubmitStartedIfOwned(
             store_, ctx_, "s", "w", t_, " " + kDigest.substr(1)));
       },
       "invalid renderer manifest digest"},
      {"blank task id",
       [&] {
         // Blank is judged after trimming, yet an id with content is stored as given: the state
         // table keeps " task-9 " with its spaces.
         return testsupport::ErrorOf(PersistStoryboardExportAccepted(store_, ctx_, "s", " "));
       },
       "renderer task id is required"},
      {"cached at version 3",
       [&] {
         return testsupport::ErrorOf(
             CompleteStoryboardExportIfOwned(store_, ctx_, &noFrozenOutput, "w", t_));
       },
       "cached export requires a frozen resource and output"},
      {"no record",
       [&] {
         // A null record is answered with an error before its fields are read.
         return testsupport::ErrorOf(
             CompleteStoryboardExportIfOwned(store_, ctx_, nullptr, "w", t_));
       },
       "export is required"},
      {"cancel a blank id",
       [&] { return testsupport::ErrorOf(CancelStoryboardExport(store_, ctx_, "  ", "", {})); },
       "export id is required"},
      {"update no record",
       [&] { return testsupport::ErrorOf(UpdateExport(store_, ctx_, nullptr)); },
       "export is required"},
      {"create no record",
       [&] { return testsupport::ErrorOf(CreateExport(store_, ctx_, nullptr)); },
       "export is required"},
  };
  const auto before = Dump("s");
  for (const Case& c : cases) {
    // Clearing right before the call makes the count below belong to this call alone, free of
    // seeding, dumps and earlier cases.
    statements_.Clear();
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    // Stricter than an unchanged row: not even a read may go out before the arguments are checked.
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  EXPECT_EQ(Dump("s"), before);
}

// Every operation that names an export, owner or storyboard: a blank one sends nothing; writes
// refuse it as a missing row, reads answer none.
TEST_P(ExportTransitionsTest, BlankIDsSendNothing) {
  // Row "s" exists, so a case that blanks only the owner or the environment still names a real
  // export, and the blank value is what decides.
  Seed({});
  // The task id makes this a renderer completion, which keeps the rules for cached exports out of
  // the way and leaves the blank id as the ground for refusal.
  StoryboardExportPO blank = NewExport(" ");
  blank.RendererTaskID = "task";
  StoryboardExportPO seeded = Outcome("task", 6, "res");
  // Covers both the empty string and white space. The table is rebuilt on each pass because its
  // lambdas refer to this pass's id.
  for (const std::string id : {"", "  "}) {
    struct Case {
      const char* name;
      std::function<Error()> call;
      bool refused;  // false: answers none
    };
    const Case cases[] = {
        {"get", [&] { return testsupport::ErrorOf(GetExport(store_, ctx_, id)); }, true},
        {"latest", [&] { return testsupport::ErrorOf(GetLatestExport(store_, ctx_, id)); }, true},
        {"by hash",
         [&] { return testsupport::ErrorOf(GetExportByContentHash(store_, ctx_, id, "h")); }, true},
        {"by blank hash",
         [&] { return testsupport::ErrorOf(GetExportByContentHash(store_, ctx_, "sb", id)); },
         true},
        {"by storyboard",
         [&] {
           // The list has to be present and empty; the error handed on is then checked by the
           // loop, which expects none.
           auto r = GetExportsByStoryboard(store_, ctx_, id, 0);
           EXPECT_TRUE(r && r->empty());
           return testsupport::ErrorOf(r);
         },
         false},
        {"recoverable",
         [&] {
           auto r = GetRecoverableExports(store_, ctx_, id);
           EXPECT_TRUE(r && r->empty());
           return testsupport::ErrorOf(r);
         },
         false},
        {"cancelable",
         [&] {
           // Only the storyboard is blank in a way that matters. An empty last argument is allowed
           // and excludes no export.
           auto r = ListCancelableStoryboardExports(store_, ctx_, id, "");
           EXPECT_TRUE(r && r->empty());
           return testsupport::ErrorOf(r);
         },
         false},
        {"deliveries",
         [&] {
           auto r = GetPendingStoryboardExportDeliveries(store_, ctx_, id);
           EXPECT_TRUE(r && r->empty());
           return testsupport::ErrorOf(r);
         },
         false},
        {"promote",
         [&] {
           // The fallback of -1 keeps an error from passing for zero promoted rows.
           auto r = PromoteExpiredLegacyStoryboardExports(store_, ctx_, t_, id);
           EXPECT_EQ(r.value_or(-1), 0);
           return testsupport::ErrorOf(r);
         },
         false},
        {"delivery claim env",
         [&] {
           // A blank environment matches no row and so answers false, while a blank owner in the
           // same operation is refused as a missing row. The fallback of true makes an error fail
           // the check.
           auto r = ClaimStoryboardExportDelivery(store_, ctx_, "s", id, "D", seconds(1));
           EXPECT_FALSE(r.value_or(true));
           return testsupport::ErrorOf(r);
         },
         false},
        {"update",
         [&] {
           // Here the blank id travels inside the record and not as an argument.
           StoryboardExportPO e = NewExport(id);
           return testsupport::ErrorOf(UpdateExport(store_, ctx_, &e));
         },
         true},
        {"mark failed",
         [&] { return testsupport::ErrorOf(MarkExportFailedIfIncomplete(store_, ctx_, id, "x")); },
         true},
        {"renew id",
         [&] {
           // Operations that take both an id and an owner are tried with one blank at a time, so
           // that each check has to work without the other.
           return testsupport::ErrorOf(
               RenewStoryboardExportLease(store_, ctx_, id, "w", seconds(1)));
         },
         true},
        {"renew owner",
         [&] {
           return testsupport::ErrorOf(
               RenewStoryboardExportLease(store_, ctx_, "s", id, seconds(1)));
         },
         true},
        {"release owner",
         [&] {
           return testsupport::ErrorOf(ReleaseStoryboardExportLeaseIfOwned(store_, ctx_, "s", id));
         },
         true},
        {"processing owner",
         [&] {
           return testsupport::ErrorOf(
               MarkStoryboardExportProcessingIfOwned(store_, ctx_, "s", id, t_));
         },
         true},
        {"submit id",
         [&] {
           return testsupport::ErrorOf(
               MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, id, "w", t_, ""));
         },
         true},
        {"replay owner",
         [&] {
           return testsupport::ErrorOf(
               ClaimStoryboardExportReplayIfOwned(store_, ctx_, "s", id, seconds(1)));
         },
         true},
        {"accept id",
         [&] {
           return testsupport::ErrorOf(PersistStoryboardExportAccepted(store_, ctx_, id, "task"));
         },
         true},
        {"complete id",
         [&] {
           return testsupport::ErrorOf(
               CompleteStoryboardExportIfOwned(store_, ctx_, &blank, "w", t_));
         },
         true},
        {"complete owner",
         [&] {
           // The record itself is complete and names row "s"; only the owner is blank.
           return testsupport::ErrorOf(
               CompleteStoryboardExportIfOwned(store_, ctx_, &seeded, id, t_));
         },
         true},
        {"fail owner",
         [&] {
           return testsupport::ErrorOf(
               FailStoryboardExportIfOwned(store_, ctx_, "s", id, "x", "", t_));
         },
         true},
        {"delivery claim owner",
         [&] {
           return testsupport::ErrorOf(
               ClaimStoryboardExportDelivery(store_, ctx_, "s", "env", id, seconds(1)));
         },
         true},
        {"delivery finish owner",
         [&] {
           return testsupport::ErrorOf(
               FinishStoryboardExportDelivery(store_, ctx_, "s", id, std::nullopt));
         },
         true},
    };
    for (const Case& c : cases) {
      statements_.Clear();
      Error err = c.call();
      // The error converts to bool only when asked, hence the cast; the comparison then covers
      // refusals and empty answers alike.
      EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name << " [" << id << "]";
      if (err) {
        // A blank name looks to the caller like a row that was not found, so no separate error has
        // to be handled.
        EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << c.name << ": " << err.Text();
      }
      EXPECT_EQ(statements_.Sent(), 0u) << c.name << " [" << id << "]";
    }
  }
}

TEST_P(ExportTransitionsTest, ADoneContextSendsNothing) {
  Seed({});
  // Cancels a child context. The fixture's own ctx_ stays usable for seeding and for reading rows.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  StoryboardExportPO record = Outcome("task", 6, "res");
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  // The ids, owners and environments are all filled in, so the refusal of blank names cannot be
  // what stops these calls.
  const Case cases[] = {
      {"leased creation",
       [&] {
         // The owner comes from the record and the length of the lease from the argument.
         StoryboardExportPO e = NewExport("n");
         e.WorkerOwnerID = "w";
         return testsupport::ErrorOf(CreateStoryboardExportWithLease(store_, done, &e, seconds(1)));
       }},
      {"get", [&] { return testsupport::ErrorOf(GetExport(store_, done, "s")); }},
      {"by hash",
       [&] { return testsupport::ErrorOf(GetExportByContentHash(store_, done, "sb", "h")); }},
      {"newer",
       [&] { return testsupport::ErrorOf(HasNewerStoryboardExport(store_, done, "sb", "s", t_)); }},
      {"recoverable",
       [&] { return testsupport::ErrorOf(GetRecoverableExports(store_, done, "env")); }},
      {"mark failed",
       [&] { return testsupport::ErrorOf(MarkExportFailedIfIncomplete(store_, done, "s", "x")); }},
      {"claim",
       [&] {
         return testsupport::ErrorOf(ClaimStoryboardExport(store_, done, "s", "B", "env", t_, t_));
       }},
      {"renew",
       [&] {
         return testsupport::ErrorOf(
             RenewStoryboardExportLease(store_, done, "s", "w", seconds(1)));
       }},
      {"release",
       [&] {
         return testsupport::ErrorOf(ReleaseStoryboardExportLeaseIfOwned(store_, done, "s", "w"));
       }},
      {"processing",
       [&] {
         return testsupport::ErrorOf(
             MarkStoryboardExportProcessingIfOwned(store_, done, "s", "w", t_));
       }},
      {"submit",
       [&] {
         return testsupport::ErrorOf(
             MarkStoryboardExportSubmitStartedIfOwned(store_, done, "s", "w", t_, ""));
       }},
      {"replay",
       [&] {
         return testsupport::ErrorOf(
             ClaimStoryboardExportReplayIfOwned(store_, done, "s", "w", seconds(1)));
       }},
      {"accept",
       [&] {
         return testsupport::ErrorOf(PersistStoryboardExportAccepted(store_, done, "s", "task"));
       }},
      {"complete",
       [&] {
         return testsupport::ErrorOf(
             CompleteStoryboardExportIfOwned(store_, done, &record, "w", t_));
       }},
      {"fail",
       [&] {
         return testsupport::ErrorOf(
             FailStoryboardExportIfOwned(store_, done, "s", "w", "x", "", t_));
       }},
      {"cancel",
       [&] { return testsupport::ErrorOf(CancelStoryboardExport(store_, done, "s", "", {})); }},
      {"cancelable",
       [&] {
         return testsupport::ErrorOf(ListCancelableStoryboardExports(store_, done, "sb", ""));
       }},
      {"promote",
       [&] {
         return testsupport::ErrorOf(
             PromoteExpiredLegacyStoryboardExports(store_, done, t_, "env"));
       }},
      {"deliveries",
       [&] {
         return testsupport::ErrorOf(GetPendingStoryboardExportDeliveries(store_, done, "env"));
       }},
      {"delivery claim",
       [&] {
         return testsupport::ErrorOf(
             ClaimStoryboardExportDelivery(store_, done, "s", "env", "D", seconds(1)));
       }},
      {"delivery finish",
       [&] {
         return testsupport::ErrorOf(
             FinishStoryboardExportDelivery(store_, done, "s", "w", std::nullopt));
       }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    // The cause must remain recognizable as a cancellation, so a caller can tell it from a missing
    // row.
    EXPECT_TRUE(err.Is(context::Canceled)) << c.name << ": " << err.Text();
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  // The operations that run without the caller's context still run.
  StoryboardExportPO created = NewExport("bg");
  ZELNOR_EXPECT_OK(CreateExport(store_, done, &created));
  ZELNOR_EXPECT_OK(UpdateExport(store_, done, &created));
  // Not found, rather than canceled, is the answer of a lookup that really ran. The queued export
  // "s" of this storyboard does not count as a latest one.
  EXPECT_TRUE(GetLatestExport(store_, done, "sb").error().Is(orm::ErrRecordNotFound));
  ZELNOR_EXPECT_OK(GetExportsByStoryboard(store_, done, "sb", 0));
}

TEST_P(ExportTransitionsTest, FixedSubmissionOnNullParams) {
  // Two different nulls: the first is an SQL NULL, the second a JSON document whose value is null.
  // Both have to be treated as an empty object that can take the digest.
  for (const char* stored : {"NULL", "'null'"}) {
    if (!postgres() && std::string_view(stored) == "NULL") continue;  // no ALTER COLUMN there
    Seed({});
    // The column is declared NOT NULL, so the update below would fail without this. Running it
    // again on the second pass does no harm, as PostgreSQL accepts the statement on a column that
    // is already nullable.
    if (postgres()) {
      Exec("ALTER TABLE storyboard_exports ALTER COLUMN export_params DROP NOT NULL");
    }
    // Has no WHERE clause and needs none: Seed left a single row.
    Exec(std::string("UPDATE storyboard_exports SET export_params = ") + stored);
    Result<bool> r = MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "s", "w", t_, kDigest);
    ZELNOR_ASSERT_OK(r);
    EXPECT_TRUE(*r) << stored;
    // The digest is the only key left, because overwriting the parameters also removed "a".
    EXPECT_EQ(Dump("s")["export_params"], Sprintf("{\"_rendererFixedSubmit\":%q}", kDigest))
        << stored;
  }
}

TEST_P(ExportTransitionsTest, CancelableList) {
  const Time t = t_;
  struct Given {
    const char* id;
    const char* status;
    const char* delivery;
  };
  // The three unfinished states are listed, and so is a completed export whose delivery is still
  // pending. A finished delivery or a failed export is not, even when the failed one has a pending
  // delivery.
  const Given seeds[] = {{"q", "queued", ""},
                         {"p", "processing", ""},
                         {"r", "renderer_processing", ""},
                         {"cp", "completed", "pending"},
                         {"cd", "completed", "completed"},
                         {"f", "failed", "pending"}};
  for (size_t i = 0; i < std::size(seeds); ++i) {
    StoryboardExportPO e = NewExport(seeds[i].id);
    e.Status = seeds[i].status;
    e.CanvasDeliveryStatus = seeds[i].delivery;
    // One second apart in table order, so "q" is the oldest and the expected order has no ties.
    e.CreatedAt = t.Add(seconds(static_cast<int64_t>(i)));
    Insert(e);
  }
  // Unfinished like the first rows, but it belongs to another storyboard and must not appear in
  // the lists below.
  StoryboardExportPO elsewhere = NewExport("other");
  elsewhere.StoryboardID = "sb2";
  Insert(elsewhere);
  auto ids = [&](const char* storyboard, const char* exclude) {
    Result<std::vector<StoryboardExportPO>> rows =
        ListCancelableStoryboardExports(store_, ctx_, storyboard, exclude);
    // A fatal assertion returns without a value and cannot be used in a lambda that returns a
    // list, so a failure is recorded here and the loop runs over an empty fallback.
    ZELNOR_EXPECT_OK(rows);
    std::vector<std::string> out;
    for (const StoryboardExportPO& r : rows.value_or(std::vector<StoryboardExportPO>{})) {
      out.push_back(r.ExportID);
    }
    return out;
  };
  // Newest first: "cp" was created at t+3 s, "r" at t+2, "p" at t+1 and "q" at t. "cd" and "f" are
  // newer still but cannot be canceled.
  EXPECT_EQ(ids("sb", ""), (std::vector<std::string>{"cp", "r", "p", "q"}));
  // Both arguments are trimmed; otherwise " sb " would match no row and " p " would exclude none.
  EXPECT_EQ(ids(" sb ", " p "), (std::vector<std::string>{"cp", "r", "q"}));
}

// Promotion moves unfinished version-0 rows of one environment, created no later than the cutoff,
// to version 1 and settles their submit state.
TEST_P(ExportTransitionsTest, LegacyPromotion) {
  const Time cutoff = t_;
  struct Given {
    const char* id;
    const char* status;
    int64_t version;
    const char* submit;
    const char* task;
    const char* env;
    Duration age;  // created this long before the cutoff (negative: after)
    const char* wantStatus;
    int64_t wantVersion;
    const char* wantSubmit;
  };
  // A stored task means the renderer has accepted, so "tasked" also moves to
  // "renderer_processing". "submitting" keeps its state, and "plain", which records neither,
  // becomes "indeterminate". With an age of 0 s "submitting" also shows that the cutoff itself is
  // included. The last five rows each miss one condition and stay as they are.
  const Given seeds[] = {
      {"plain", "queued", 0, "", "", "env", hours(1), "queued", 1, "indeterminate"},
      {"tasked", "processing", 0, "pending", "task-1", "env", hours(1), "renderer_processing", 1,
       "accepted"},
      {"submitting", "processing", 0, "submitting", "", "env", seconds(0), "processing", 1,
       "submitting"},
      {"young", "queued", 0, "", "", "env", -hours(1), "queued", 0, ""},
      {"no env", "queued", 0, "", "", "", hours(1), "queued", 0, ""},
      {"other env", "queued", 0, "", "", "other", hours(1), "queued", 0, ""},
      {"done", "completed", 0, "", "", "env", hours(1), "completed", 0, ""},
      {"current", "queued", 6, "pending", "", "env", hours(1), "queued", 6, "pending"},
  };
  for (const Given& s : seeds) {
    StoryboardExportPO e = NewExport(s.id);
    e.Status = s.status;
    e.RecoveryProtocolVersion = s.version;
    e.RendererSubmitState = s.submit;
    e.RendererTaskID = s.task;
    e.RuntimeEnv = s.env;
    // An age of one hour gives cutoff minus 1 h; the negative age of "young" gives cutoff plus 1
    // h, too recent to be promoted.
    e.CreatedAt = cutoff.Add(-s.age);
    Insert(e);
  }
  // The insert stored an empty string. This makes it a real NULL, which promotion has to handle as
  // an unknown submit state.
  Exec("UPDATE storyboard_exports SET renderer_submit_state = NULL WHERE export_id = 'plain'");
  Result<int64_t> n = PromoteExpiredLegacyStoryboardExports(store_, ctx_, cutoff, "env");
  ZELNOR_ASSERT_OK(n);
  // "plain", "tasked" and "submitting".
  EXPECT_EQ(*n, 3);
  for (const Given& s : seeds) {
    // All eight rows are read back, so a change to one that should have been passed over is caught
    // as well.
    const StoryboardExportPO row = Row(s.id);
    EXPECT_EQ(row.Status, s.wantStatus) << s.id;
    EXPECT_EQ(row.RecoveryProtocolVersion, s.wantVersion) << s.id;
    EXPECT_EQ(row.RendererSubmitState, s.wantSubmit) << s.id;
  }
  // Promoted rows are claimable like any other.
  Result<bool> claimed =
      ClaimStoryboardExport(store_, ctx_, "plain", "w", "env", t_, t_.Add(seconds(30)));
  ZELNOR_ASSERT_OK(claimed);
  EXPECT_TRUE(*claimed);
}

// The path of a version-6 export through a crash of its first owner.
TEST_P(ExportTransitionsTest, FixedSubmissionSurvivesACrash) {
  // Worker "A" creates and submits, "B" takes over and completes, and "D" delivers; all three use
  // the same owner column in turn.
  StoryboardExportPO e = NewExport("e1");
  e.WorkerOwnerID = "A";
  ZELNOR_ASSERT_OK(CreateStoryboardExportWithLease(store_, ctx_, &e, seconds(60)));
  // The fatal assertion leaves only this lambda, so the test itself continues with the next step
  // after a failed one.
  auto yes = [](const Result<bool>& r, const char* step) {
    ZELNOR_ASSERT_OK(r) << step << ": " << r.error().Text();
    EXPECT_TRUE(*r) << step;
  };
  yes(MarkStoryboardExportProcessingIfOwned(store_, ctx_, "e1", "A", t_), "processing");
  // No task is stored yet, so the status is the plain "processing" and not "renderer_processing".
  EXPECT_EQ(Row("e1").Status, "processing");
  // The digest raises the row to version 7, which is what later lets another worker replay the
  // submission.
  yes(MarkStoryboardExportSubmitStartedIfOwned(store_, ctx_, "e1", "A", t_, kDigest), "submit");
  StoryboardExportPO row = Row("e1");
  EXPECT_EQ(row.RecoveryProtocolVersion, 7);
  EXPECT_EQ(row.ExportParams.fields->count("_rendererFixedSubmit"), 1u);

  ExpireLease("e1");  // A crashed
  // The claim changes owner and expiry but keeps the submit state and the digest, both of which
  // the replay depends on.
  yes(ClaimStoryboardExport(store_, ctx_, "e1", "B", "env", t_, t_.Add(seconds(60))), "claim by B");
  // Allowed because the row is at version 7, still "submitting", and now leased to "B". At version
  // 6 the same call returns false.
  yes(ClaimStoryboardExportReplayIfOwned(store_, ctx_, "e1", "B", seconds(60)), "replay");
  // The answer to the first worker's submission arrives late. The call names no owner, so it is
  // recorded while "B" holds the lease, and that lease stays with "B".
  yes(PersistStoryboardExportAccepted(store_, ctx_, "e1", "task-1"), "acceptance by A");
  row = Row("e1");
  // Acceptance ends the fixed submission, which takes the row from version 7 back to 6.
  EXPECT_EQ(row.RecoveryProtocolVersion, 6);
  EXPECT_EQ(row.Status, "renderer_processing");
  EXPECT_EQ(row.ExportParams, NewExport("x").ExportParams);  // only the key removed
  EXPECT_EQ(row.WorkerOwnerID, "B");

  StoryboardExportPO outcome = Outcome("task-1", 6, "res");
  // Outcome always fills in id "s", so the real one has to be set here.
  outcome.ExportID = "e1";
  // Completion clears the lease of "B" and sets a pending delivery with a due time in the past, so
  // the delivery can be listed and claimed at once.
  yes(CompleteStoryboardExportIfOwned(store_, ctx_, &outcome, "B", t_), "completion");
  Result<std::vector<StoryboardExportPO>> pending =
      GetPendingStoryboardExportDeliveries(store_, ctx_, "env");
  ZELNOR_ASSERT_OK(pending);
  // Must be fatal, since reading the front of an empty list below would be undefined.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().ExportID, "e1");
  yes(ClaimStoryboardExportDelivery(store_, ctx_, "e1", "env", "D", seconds(30)), "delivery claim");
  // No time means delivered for good; passing a time would put the delivery back for a later try.
  yes(FinishStoryboardExportDelivery(store_, ctx_, "e1", "D", std::nullopt), "delivery finish");
  row = Row("e1");
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.CanvasDeliveryStatus, "completed");
  EXPECT_FALSE(row.CanvasDeliveryNextAt.has_value());
  EXPECT_EQ(row.WorkerOwnerID, "");
  // With the delivery finished, nothing is left to hand to another worker.
  Result<std::vector<StoryboardExportPO>> none =
      GetPendingStoryboardExportDeliveries(store_, ctx_, "env");
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(ExportTransitionsTest, PendingDeliveries) {
  struct Given {
    const char* id;
    const char* status;
    const char* delivery;
    std::optional<Time> next;
    const char* env;
    int64_t lease;  // 0 none, > 0 live, < 0 expired
  };
  // The "d" rows must be listed; each "x-" row breaks exactly one condition: free lease, due time
  // reached, due time set, matching environment, pending delivery or completed status. "d1" shows
  // that an expired lease counts as free.
  const Given seeds[] = {
      {"d2", "completed", "pending", due_.Add(seconds(2)), "env", 0},
      {"d1", "completed", "pending", due_, "env", -60},
      {"d3", "completed", "pending", due_.Add(seconds(2)), "env", 0},
      {"x-live", "completed", "pending", due_, "env", 60},
      {"x-later", "completed", "pending", later_, "env", 0},
      {"x-never", "completed", "pending", std::nullopt, "env", 0},
      {"x-env", "completed", "pending", due_, "other", 0},
      {"x-noenv", "completed", "pending", due_, "", 0},
      {"x-done", "completed", "completed", due_, "env", 0},
      {"x-running", "queued", "pending", due_, "env", 0},
  };
  for (const Given& s : seeds) {
    StoryboardExportPO e = NewExport(s.id);
    e.Status = s.status;
    e.CanvasDeliveryStatus = s.delivery;
    e.CanvasDeliveryNextAt = s.next;
    e.RuntimeEnv = s.env;
    Insert(e);
    if (s.lease != 0) SetLease(s.id, "w", s.lease);
  }
  Result<std::vector<StoryboardExportPO>> rows =
      GetPendingStoryboardExportDeliveries(store_, ctx_, "env");
  ZELNOR_ASSERT_OK(rows);
  std::vector<std::string> ids;
  for (const StoryboardExportPO& r : *rows) ids.push_back(r.ExportID);
  // Ordered by due time, so "d1" comes first although it was inserted second. "d2" and "d3" share
  // a due time and follow in id order, which is also the order of insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2", "d3"}));
  // An empty environment must not be taken as a match for rows that have none, such as "x-noenv".
  Result<std::vector<StoryboardExportPO>> none =
      GetPendingStoryboardExportDeliveries(store_, ctx_, "");
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // Ten deliveries that are all due, kept in an environment of their own so that the lists for
  // "env" are not affected.
  for (int i = 0; i < 10; ++i) {
    StoryboardExportPO e = NewExport(Sprintf("m%d", i));
    e.Status = "completed";
    e.CanvasDeliveryStatus = "pending";
    e.CanvasDeliveryNextAt = due_;
    e.RuntimeEnv = "many";
    Insert(e);
  }
  Result<std::vector<StoryboardExportPO>> eight =
      GetPendingStoryboardExportDeliveries(store_, ctx_, "many");
  ZELNOR_ASSERT_OK(eight);
  // One call hands out at most eight; the other two wait for a later call.
  EXPECT_EQ(eight->size(), 8u);
  // A retry leaves the row unlisted until its time has come.
  ASSERT_TRUE(
      ClaimStoryboardExportDelivery(store_, ctx_, "d1", "env", "D", seconds(30)).value_or(false));
  // Passing a time keeps the delivery pending and releases the lease, but the row is not due again
  // until that time.
  ASSERT_TRUE(FinishStoryboardExportDelivery(store_, ctx_, "d1", "D", later_).value_or(false));
  rows = GetPendingStoryboardExportDeliveries(store_, ctx_, "env");
  ZELNOR_ASSERT_OK(rows);
  // "d2" and "d3" remain; "d1" is free again but not yet due.
  EXPECT_EQ(rows->size(), 2u);
}

// Runs the whole suite once for each dialect. Tests that need dialect-specific SQL branch on
// postgres().
INSTANTIATE_TEST_SUITE_P(Dialects, ExportTransitionsTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
