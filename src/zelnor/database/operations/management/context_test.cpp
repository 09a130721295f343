// Every operation of the family under a cancelled or expired context (the context's error, no
// statement), and with blank or padded ids (refused or answered with nothing, no statement).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelnor/database/operations/management/leases.h"
#include "zelnor/database/operations/management/management_testing.h"
#include "zelnor/database/operations/management/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// One row of the done-context table: a label for failure output and a call that takes the database
// and context as arguments, so that the same list can run under several contexts. Each call folds
// its outcome into a plain Error, whatever type the operation itself returns.
struct ManagementOperation {
  const char* name;
  std::function<Error(const OperationsDatabase&, const Context&)> call;
};

// The callables run after this function has returned, so the ones that need the time capture it
// with [=], which copies the Time behind the reference. A reference capture would point at the
// caller's temporary, which is gone by the time the loop body runs.
std::vector<ManagementOperation> ManagementOperations(const Time& now) {
  return {
      {"create audit log",
       [](const auto& db, const auto& ctx) {
         ManagementAuditLogPO r;
         return ErrorOf(CreateManagementAuditLog(db, ctx, &r));
       }},
      {"audit by batch",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(ListManagementAuditLogsByBatchID(db, ctx, "b", 0, 0));
       }},
      {"audit for operator",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(ListManagementAuditLogsForOperator(db, ctx, 1, "", "", 0, 0));
       }},
      {"audit count",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(CountManagementAuditLogsByBatchID(db, ctx, "b"));
       }},
      {"audit delete",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(DeleteManagementAuditLogsForOperator(db, ctx, 1, {1}));
       }},
      {"audit merge",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(MergeManagementImportArtifactURLs(db, ctx, 1, "t", {"u"}));
       }},
      {"create batch",
       [](const auto& db, const auto& ctx) {
         ManagementParseBatchPO b;
         // A batch without an id is refused with the not-found error, so one is set here to leave
         // the done context as the only reason to fail.
         b.BatchID = "b";
         return ErrorOf(CreateManagementParseBatch(db, ctx, &b));
       }},
      {"create items",
       [](const auto& db, const auto& ctx) {
         std::vector<ManagementParseItemPO> items(2);
         // Both items get the batch id, because a blank one is a reason for refusal of its own and
         // could hide the context's error.
         for (auto& i : items) i.BatchID = "b";
         return ErrorOf(CreateManagementParseItems(db, ctx, &items));
       }},
      {"batch for operator",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(GetManagementParseBatchForOperator(db, ctx, 1, "b"));
       }},
      {"items by batch",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(ListManagementParseItemsByBatch(db, ctx, "b"));
       }},
      {"stale batches",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(ListStaleManagementParseBatches(db, ctx, now, 0));
       }},
      {"update batch",
       [](const auto& db, const auto& ctx) {
         orm::ColumnMap m{{"status", "running"}};
         return ErrorOf(UpdateManagementParseBatch(db, ctx, "b", &m));
       }},
      {"update item",
       [](const auto& db, const auto& ctx) {
         orm::ColumnMap m{{"status", "running"}};
         return ErrorOf(UpdateManagementParseItem(db, ctx, "b", 0, &m));
       }},
      {"fail items",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(FailNonTerminalManagementParseItems(db, ctx, "b", now, "m"));
       }},
      {"create job",
       [](const auto& db, const auto& ctx) {
         ManagementTrendSearchJobPO j;
         j.JobID = "j";
         return ErrorOf(CreateManagementTrendSearchJob(db, ctx, &j));
       }},
      {"get job",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(GetManagementTrendSearchJob(db, ctx, "j"));
       }},
      {"list jobs",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(ListManagementTrendSearchJobs(db, ctx, now, "research", 10, 0));
       }},
      {"save job",
       [](const auto& db, const auto& ctx) {
         ManagementTrendSearchJobPO j;
         j.JobID = "j";
         return ErrorOf(SaveManagementTrendSearchJob(db, ctx, &j));
       }},
      {"start job",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(StartUnsubmittedManagementTrendSearchJob(db, ctx, "j", now));
       }},
      {"fail job",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(FailUnsubmittedManagementTrendSearchJob(db, ctx, "j", "m", now));
       }},
      {"initialise job",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(
             InitializeManagementTrendSearchSubmission(db, ctx, "j", "fp", "{}", "", "s", now));
       }},
      {"trace",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(UpdateManagementTrendSearchJobTrace(db, ctx, "j", "r", "", ""));
       }},
      {"create artifact",
       [](const auto& db, const auto& ctx) {
         ManagementTrendSearchArtifactPO a;
         a.ArtifactID = "a";
         return ErrorOf(CreateManagementTrendSearchArtifact(db, ctx, &a));
       }},
      {"artifact by upload",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(GetManagementTrendSearchArtifactByUploadID(db, ctx, "u"));
       }},
      {"artifact",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(GetManagementTrendSearchArtifact(db, ctx, "a"));
       }},
      {"save artifact",
       [](const auto& db, const auto& ctx) {
         ManagementTrendSearchArtifactPO a;
         a.ArtifactID = "a";
         return ErrorOf(SaveManagementTrendSearchArtifact(db, ctx, &a));
       }},
      {"artifacts by ids",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(ListManagementTrendSearchArtifactsByJobAndIDs(db, ctx, "j", {"a"}));
       }},
      {"issue handle",
       [](const auto& db, const auto& ctx) {
         ManagementTrendSearchMediaHandlePO h;
         h.HandleID = "h";
         h.JobID = "j";
         // Blank content is refused as well, so the handle names its content besides its own id
         // and its job.
         h.SourceContentID = "c";
         return ErrorOf(IssueManagementTrendSearchMediaHandle(db, ctx, &h));
       }},
      {"get handle",
       [](const auto& db, const auto& ctx) {
         return ErrorOf(GetManagementTrendSearchMediaHandle(db, ctx, "h"));
       }},
      {"save handle",
       [](const auto& db, const auto& ctx) {
         ManagementTrendSearchMediaHandlePO h;
         h.HandleID = "h";
         return ErrorOf(SaveManagementTrendSearchMediaHandle(db, ctx, &h));
       }},
      {"claim handle",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(ClaimManagementTrendSearchMediaHandle(db, ctx, "h", now));
       }},
      {"redact",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(RedactExpiredManagementTrendSearchMediaURLs(db, ctx, now));
       }},
      {"research recovery",
       [=](const auto& db, const auto& ctx) {
         // Recoveries and claims take a pointer and answer an absent database with success or no
         // job. They need an open one here, or they would return before the context is used.
         return ErrorOf(RecoverExpiredManagementResearchMetricsSubmissions(&db, ctx, "s", now));
       }},
      {"research claim",
       [=](const auto& db, const auto& ctx) {
         // The same instant serves as the current time and as the end of the lease. The lease
         // length has no effect, because the claim already stops at its recovery step, whose
         // UPDATE is the first to receive the context.
         return ErrorOf(ClaimManagementResearchMetricsJob(&db, ctx, "s", "w", now, now));
       }},
      {"research renew",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(RenewManagementResearchMetricsJobLease(db, ctx, "j", "s", "w", now));
       }},
      {"research save",
       [](const auto& db, const auto& ctx) {
         // A blank job id, scope or owner would end the save before its UPDATE receives the
         // context, so "j", "s" and "w" are all filled in.
         ManagementTrendSearchJobPO j;
         j.JobID = "j";
         return ErrorOf(SaveManagementResearchMetricsJobOwned(db, ctx, &j, "s", "w"));
       }},
      {"marketing claim",
       [=](const auto& db, const auto& ctx) {
         return ErrorOf(ClaimManagementMarketingJob(&db, ctx, "top_ads", "s", "w", now, now));
       }},
      {"marketing renew",
       [=](const auto& db, const auto& ctx) {
         // Renewal goes through the top videos wrapper, which covers the general marketing renewal
         // too, since the wrapper only adds the job type.
         return ErrorOf(RenewManagementTopVideosJobLease(db, ctx, "j", "s", "w", now));
       }},
      {"marketing save",
       [](const auto& db, const auto& ctx) {
         ManagementTrendSearchJobPO j;
         j.JobID = "j";
         // The marketing save checks the job type before anything else that can fail here, so a
         // supported one is needed to get as far as the context.
         j.JobType = "top_videos";
         return ErrorOf(SaveManagementTopVideosJobOwned(db, ctx, &j, "s", "w"));
       }},
  };
}

// Gives the suite its own name and adds nothing else; ops_, ctx_, clock_ and statements_ are
// inherited from the fixture.
class ManagementContextTest : public testsupport::ManagementTest {};

TEST_F(ManagementContextTest, ADoneContextSendsNoStatement) {
  // Both contexts derive from the fixture's ctx_, which itself stays usable, and both are done
  // before the first operation runs.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has expired as soon as it is set, so the test needs no
  // sleep. It is measured on the real steady clock, not on the fixture's clock_, which only
  // supplies the times passed as arguments.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const ManagementOperation& op : ManagementOperations(clock_.Now())) {
    // Each operation runs twice, and the expected error differs: a cancelled context must not be
    // reported as a missed deadline, nor the other way round.
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(op.name) + ": " + want.Text());
      // Clearing before every call keeps the statements of the fixture or of an earlier operation
      // out of this one's check.
      statements_.Clear();
      Error err = op.call(ops_, ctx);
      // An operation that ignores its context would give no error at all, so the message covers
      // the nil case before asking for a text.
      EXPECT_TRUE(err.Is(want)) << (err.IsNil() ? "no error" : err.Text());
      // The right error alone is not enough: an operation could send its statement first and
      // notice the context afterwards. EXPECT rather than ASSERT lets the remaining operations run
      // after a failure.
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
}

// Blank or padded ids: writes refused (wrapping the not-found error), reads answer nothing.
TEST_F(ManagementContextTest, BlankIDsSendNoStatement) {
  // Read once and shared by the cases below. They can capture it by reference because the table
  // lives and dies inside this test body.
  const Time now = clock_.Now();
  struct Case {
    const char* name;
    std::function<Error(const std::string& id)> call;
    // True expects the not-found error, and that holds for single-row reads such as "get job" as
    // well as for writes. False is used for the two list calls, where a blank id simply matches no
    // rows.
    bool refused;  // else: no error and nothing
  };
  const Case cases[] = {
      {"create batch",
       [&](const std::string& id) {
         ManagementParseBatchPO b;
         b.BatchID = id;
         return ErrorOf(CreateManagementParseBatch(ops_, ctx_, &b));
       },
       true},
      {"create items",
       [&](const std::string& id) {
         std::vector<ManagementParseItemPO> items(1);
         items[0].BatchID = id;
         return ErrorOf(CreateManagementParseItems(ops_, ctx_, &items));
       },
       true},
      {"batch for operator",
       [&](const std::string& id) {
         return ErrorOf(GetManagementParseBatchForOperator(ops_, ctx_, 1, id));
       },
       true},
      {"items by batch",
       [&](const std::string& id) {
         auto r = ListManagementParseItemsByBatch(ops_, ctx_, id);
         // Returned rows are turned into an error, so that the single nil check in the loop
         // catches both a failed call and a list that should have been empty.
         return r && !r->empty() ? Errorf("rows") : ErrorOf(r);
       },
       false},
      {"update batch",
       [&](const std::string& id) {
         orm::ColumnMap m{{"status", "x"}};
         return ErrorOf(UpdateManagementParseBatch(ops_, ctx_, id, &m));
       },
       true},
      {"update item",
       [&](const std::string& id) {
         orm::ColumnMap m{{"status", "x"}};
         return ErrorOf(UpdateManagementParseItem(ops_, ctx_, id, 0, &m));
       },
       true},
      {"fail items",
       [&](const std::string& id) {
         return ErrorOf(FailNonTerminalManagementParseItems(ops_, ctx_, id, now, "m"));
       },
       true},
      {"create job",
       [&](const std::string& id) {
         ManagementTrendSearchJobPO j;
         j.JobID = id;
         return ErrorOf(CreateManagementTrendSearchJob(ops_, ctx_, &j));
       },
       true},
      {"get job",
       [&](const std::string& id) { return ErrorOf(GetManagementTrendSearchJob(ops_, ctx_, id)); },
       true},
      {"start job",
       [&](const std::string& id) {
         return ErrorOf(StartUnsubmittedManagementTrendSearchJob(ops_, ctx_, id, now));
       },
       true},
      {"fail job",
       [&](const std::string& id) {
         return ErrorOf(FailUnsubmittedManagementTrendSearchJob(ops_, ctx_, id, "m", now));
       },
       true},
      {"initialise job",
       [&](const std::string& id) {
         return ErrorOf(
             InitializeManagementTrendSearchSubmission(ops_, ctx_, id, "fp", "{}", "", "s", now));
       },
       true},
      {"trace",
       [&](const std::string& id) {
         return ErrorOf(UpdateManagementTrendSearchJobTrace(ops_, ctx_, id, "r", "", ""));
       },
       true},
      {"artifact by upload",
       [&](const std::string& id) {
         return ErrorOf(GetManagementTrendSearchArtifactByUploadID(ops_, ctx_, id));
       },
       true},
      {"artifact",
       [&](const std::string& id) {
         return ErrorOf(GetManagementTrendSearchArtifact(ops_, ctx_, id));
       },
       true},
      {"artifacts of a blank job",
       [&](const std::string& id) {
         // The artifact id is a proper one, so an empty answer can only come from the blank job
         // id.
         auto r = ListManagementTrendSearchArtifactsByJobAndIDs(ops_, ctx_, id, {"a"});
         return r && !r->empty() ? Errorf("rows") : ErrorOf(r);
       },
       false},
      {"issue handle for blank content",
       [&](const std::string& id) {
         ManagementTrendSearchMediaHandlePO h;
         // The handle and job ids are valid and only the content id varies, which ties the refusal
         // to the content.
         h.HandleID = "h";
         h.JobID = "j";
         h.SourceContentID = id;
         return ErrorOf(IssueManagementTrendSearchMediaHandle(ops_, ctx_, &h));
       },
       true},
      {"get handle",
       [&](const std::string& id) {
         return ErrorOf(GetManagementTrendSearchMediaHandle(ops_, ctx_, id));
       },
       true},
      {"claim handle",
       [&](const std::string& id) {
         return ErrorOf(ClaimManagementTrendSearchMediaHandle(ops_, ctx_, id, now));
       },
       true},
      {"renew lease",
       [&](const std::string& id) {
         // The job id is checked before the lease is looked at, so the expected answer is the
         // not-found error and not the lease-lost one.
         return ErrorOf(RenewManagementResearchMetricsJobLease(ops_, ctx_, id, "s", "w", now));
       },
       true},
      {"owner save",
       [&](const std::string& id) {
         ManagementTrendSearchJobPO j;
         j.JobID = id;
         // With an unsupported type the save would fail on the type and never reach the id check
         // that this case is about.
         j.JobType = "top_ads";
         return ErrorOf(SaveManagementMarketingJobOwned(ops_, ctx_, &j, "s", "w"));
       },
       true},
  };
  for (const Case& c : cases) {
    // The three ids are empty, nothing but spaces, and text with a leading space. The last one is
    // not blank, so it shows that padding is refused and not trimmed away.
    for (const std::string id : {"", "  ", " padded"}) {
      // The two list cases therefore run with two ids and the refused ones with all three.
      if (!c.refused && id == " padded") continue;  // a padded id is only refused by writes
      // The brackets make an empty id and one of two spaces distinguishable in the failure output.
      SCOPED_TRACE(std::string(c.name) + " [" + id + "]");
      statements_.Clear();
      Error err = c.call(id);
      if (c.refused) {
        // Is also matches when the not-found error is wrapped in a more specific one, so the exact
        // text is left open.
        EXPECT_TRUE(err.Is(orm::ErrRecordNotFound)) << (err.IsNil() ? "no error" : err.Text());
      } else {
        EXPECT_TRUE(err.IsNil()) << err.Text();
      }
      // Checked for both kinds of case: a refusal or an empty answer must be decided before the
      // database is asked.
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
