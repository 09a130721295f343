/*
 * Exercises reservations, related candidates and view counters against a database, through the
 * handles, clock and statement recorder of the GalleryTest fixture. Sequential tests check stored
 * rows and the number of statements sent; concurrent ones give each client its own handle and
 * release them together, so the database has to settle the races. Refused keys and done contexts
 * are checked by the statement count as well as by the result.
 */
#include "zelnor/database/publishing/templates/internal_gallery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templates/gallery_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::GalleryTemplateSpec;
using testsupport::GalleryTest;
using testsupport::RunAtOnce;
using IDList = std::vector<int64_t>;

constexpr std::string_view kNotPending =
    "internal gallery project create reservation is not pending";

// Builds a request under the fixed service "skelt". The template id, title and the fingerprint
// derived from the title vary, so a test can tell from a returned row which request stored it.
InternalGalleryProjectCreatePO ReservationRequest(const std::string& key, int64_t templateID = 1,
                                                  const std::string& title = "title") {
  InternalGalleryProjectCreatePO r;
  r.CallerService = "skelt";
  r.ClientRequestID = key;
  r.TemplateID = templateID;
  r.GlobalUID = "g-1";
  r.WorkspaceID = "w-1";
  r.Title = title;
  r.RequestFingerprint = "fp-" + title;
  return r;
}

class InternalGalleryTest : public GalleryTest {};

TEST_F(InternalGalleryTest, ReserveOnceCompleteOnce) {
  InternalGalleryProjectCreatePO first = ReservationRequest("r1", 4, "first");
  Result<ReserveInternalGalleryProjectCreateResult> a =
      ReserveInternalGalleryProjectCreate(handle_, ctx_, &first);
  ZELNOR_ASSERT_OK(a);
  EXPECT_TRUE(a->Created);
  EXPECT_EQ(a->Reservation.Status, "pending");
  EXPECT_EQ(a->Reservation.CreatedAt, clock_.StoredNow());
  EXPECT_EQ(a->Reservation.UpdatedAt, clock_.StoredNow());

  // Moves time on between the two requests, so an equal CreatedAt below shows that the stored row
  // came back and not a newly stamped one.
  clock_.Advance(std::chrono::seconds(5));
  // Same key, different template and title: the retry succeeds, but it must return the first
  // request's values.
  InternalGalleryProjectCreatePO second = ReservationRequest("r1", 9, "another title");
  Result<ReserveInternalGalleryProjectCreateResult> b =
      ReserveInternalGalleryProjectCreate(handle_, ctx_, &second);
  ZELNOR_ASSERT_OK(b);
  EXPECT_FALSE(b->Created);
  EXPECT_EQ(b->Reservation.TemplateID, 4);
  EXPECT_EQ(b->Reservation.Title, "first");
  EXPECT_EQ(b->Reservation.RequestFingerprint, "fp-first");
  EXPECT_EQ(b->Reservation.CreatedAt, a->Reservation.CreatedAt);

  // The steps share state and run in order: the first completes "r1", which is why the second is
  // refused. A key with no reservation gets the same message as one already completed.
  const struct {
    const char* name;
    std::string key;
    std::string err;  // empty: success
  } steps[] = {
      {"complete", "r1", ""},
      {"complete again", "r1", std::string(kNotPending)},
      {"never reserved", "r2", std::string(kNotPending)},
  };
  for (const auto& s : steps) {
    Status st =
        CompleteInternalGalleryProjectCreate(handle_, ctx_, "skelt", s.key, "proj-1", "th-1");
    if (s.err.empty()) {
      ZELNOR_EXPECT_OK(st) << s.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << s.name;
      EXPECT_EQ(st.error().Text(), s.err) << s.name;
    }
  }
  Result<std::optional<InternalGalleryProjectCreatePO>> got =
      GetInternalGalleryProjectCreate(handle_, ctx_, "skelt", "r1");
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Status, "completed");
  EXPECT_EQ((*got)->ProjectID, "proj-1");
  EXPECT_EQ((*got)->ThreadID, "th-1");
  // The clock moved 5 seconds after the reservation, so this holds only if the completion itself
  // stamped UpdatedAt.
  EXPECT_EQ((*got)->UpdatedAt, clock_.StoredNow());
  Result<std::optional<InternalGalleryProjectCreatePO>> none =
      GetInternalGalleryProjectCreate(handle_, ctx_, "skelt", "never");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // The request id alone does not identify a reservation: "r1" under another service is a
  // different key.
  Result<std::optional<InternalGalleryProjectCreatePO>> otherService =
      GetInternalGalleryProjectCreate(handle_, ctx_, "other", "r1");
  ZELNOR_ASSERT_OK(otherService);
  EXPECT_FALSE(otherService->has_value());
}

// The writes refuse empty, blank and padded keys with an error, while the read answers none for
// empty or blank ones. In each case no statement may reach the database.
TEST_F(InternalGalleryTest, BlankKeysSendNothing) {
  const struct {
    const char* name;
    std::string service, key;
  } cases[] = {
      {"empty service", "", "r"}, {"blank service", " ", "r"},  {"padded service", "skelt ", "r"},
      {"empty key", "skelt", ""}, {"blank key", "skelt", "\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    InternalGalleryProjectCreatePO row = ReservationRequest(c.key);
    row.CallerService = c.service;
    Error reserve = ErrorOf(ReserveInternalGalleryProjectCreate(handle_, ctx_, &row));
    Error complete =
        ErrorOf(CompleteInternalGalleryProjectCreate(handle_, ctx_, c.service, c.key, "p", "t"));
    for (const Error& e : {reserve, complete}) {
      ASSERT_FALSE(e.IsNil());
      // The refusal matches the not-found error, so callers that test for an absent record handle
      // a bad key the same way.
      EXPECT_TRUE(e.Is(orm::ErrRecordNotFound)) << e.Text();
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  for (const auto& [service, key] :
       std::vector<std::pair<std::string, std::string>>{{"", "r"}, {"s", "  "}}) {
    statements_.Clear();
    Result<std::optional<InternalGalleryProjectCreatePO>> got =
        GetInternalGalleryProjectCreate(handle_, ctx_, service, key);
    ZELNOR_ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(InternalGalleryTest, ConcurrentReservationsAndCompletions) {
  constexpr int kClients = 16;
  std::vector<Database> handles;
  for (int i = 0; i < kClients; ++i) handles.push_back(OwnHandle());
  // Each slot starts as a failure, so a client that never ran fails the check below instead of
  // passing unnoticed.
  std::vector<Result<ReserveInternalGalleryProjectCreateResult>> results(kClients,
                                                                         Fail(Errorf("not run")));
  RunAtOnce(kClients, [&](int i) {
    // One key for all clients but template ids 100 to 115, so the id in a returned row names the
    // client whose insert won.
    InternalGalleryProjectCreatePO row =
        ReservationRequest("same", 100 + i, "title " + std::to_string(i));
    results[i] = ReserveInternalGalleryProjectCreate(handles[i], ctx_, &row);
  });
  int created = 0;
  int64_t winner = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    if (r->Created) {
      ++created;
      winner = r->Reservation.TemplateID;
    }
  }
  EXPECT_EQ(created, 1);
  // The 15 losers must carry the winner's template id, not the one they sent.
  for (const auto& r : results) EXPECT_EQ(r->Reservation.TemplateID, winner);

  // Both completions aim at the one pending row with different project ids; exactly one may
  // succeed, and the other must get the not-pending error.
  std::vector<Error> completions(2);
  RunAtOnce(2, [&](int i) {
    completions[i] = ErrorOf(CompleteInternalGalleryProjectCreate(handles[i], ctx_, "skelt", "same",
                                                                  "p" + std::to_string(i), "t"));
  });
  const int failed = std::count_if(completions.begin(), completions.end(),
                                   [](const Error& e) { return !e.IsNil(); });
  EXPECT_EQ(failed, 1);
  for (const Error& e : completions) {
    if (!e.IsNil()) {
      EXPECT_EQ(e.Text(), kNotPending);
    }
  }
}

TEST_F(InternalGalleryTest, RelatedCandidates) {
  // One spec is reused for all the templates, so a setting stays in force until it is reset. The
  // order of the assignments below decides what each template gets.
  GalleryTemplateSpec spec;
  spec.name = "excluded";
  // The highest remix count, so this template would come first if excludeID were ignored.
  spec.remixes = 100;
  const int64_t excluded = AddTemplate(spec);
  spec.name = "private";
  // Not visible, yet expected in the result: the candidates are chosen without regard to
  // visibility.
  spec.visible = false;
  spec.remixes = 50;
  const int64_t priv = AddTemplate(spec);
  spec.visible = true;
  spec.name = "unreviewed";
  // Ties with "reviewed" at 10 remixes, so the review time decides. PostgreSQL puts nulls first in
  // descending order, hence the unreviewed template precedes the reviewed one.
  spec.reviewedAt = std::nullopt;
  spec.remixes = 10;
  const int64_t unreviewed = AddTemplate(spec);
  spec.name = "reviewed";
  spec.reviewedAt = Time::FromUnix(1700000000, 0);
  const int64_t reviewed = AddTemplate(spec);
  spec.name = "pending";
  spec.status = "pending";
  AddTemplate(spec);
  spec.status = "approved";
  spec.name = "deleted";
  spec.deleted = true;
  AddTemplate(spec);
  spec.deleted = false;
  spec.remixes = 0;
  spec.name = "filler";
  // With these 60 there are 63 eligible templates besides the excluded one, more than the default
  // limit, so a result of exactly 50 proves that the limit was applied.
  for (int i = 0; i < 60; ++i) AddTemplate(spec);

  Result<std::vector<TemplatesPO>> got =
      ListInternalGalleryRelatedCandidates(handle_, ctx_, excluded, 0);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 50u);
  EXPECT_EQ((IDList{(*got)[0].ID, (*got)[1].ID, (*got)[2].ID}),
            (IDList{priv, unreviewed, reviewed}));
  for (const TemplatesPO& t : *got) {
    EXPECT_NE(t.ID, excluded);
    EXPECT_NE(t.Name, "pending");
    EXPECT_NE(t.Name, "deleted");
  }
  // Now the private template is left out, so the one with 100 remixes leads, and a limit of 2 cuts
  // the list before "reviewed".
  Result<std::vector<TemplatesPO>> two =
      ListInternalGalleryRelatedCandidates(handle_, ctx_, priv, 2);
  ZELNOR_ASSERT_OK(two);
  EXPECT_EQ(IDs(*two), (IDList{excluded, unreviewed}));
  Result<std::vector<TemplatesPO>> negative =
      ListInternalGalleryRelatedCandidates(handle_, ctx_, priv, -3);
  ZELNOR_ASSERT_OK(negative);
  EXPECT_EQ(negative->size(), 50u);
}

TEST_F(InternalGalleryTest, BatchViews) {
  const int64_t four = AddTemplate("four");
  const int64_t nine = AddTemplate("nine");
  GalleryTemplateSpec spec;
  spec.deleted = true;
  const int64_t deleted = AddTemplate(spec);
  const Time updated = Time::FromUnix(1700000000, 0);
  // The expected counts are cumulative across the steps: "nine" gets 1 from the first, nothing
  // from the empty list, and 1 more from the third, which makes 2. The last column is the number
  // of statements, 0 for the empty list.
  const struct {
    const char* name;
    IDList ids;
    int64_t four, nine;
    size_t sent;
  } steps[] = {
      {"repeats", {four, four, nine}, 1, 1, 1},
      {"empty", {}, 1, 1, 0},
      {"missing and deleted", {deleted, 424242, nine}, 1, 2, 1},
  };
  for (const auto& s : steps) {
    statements_.Clear();
    ZELNOR_ASSERT_OK(IncrementTemplateViewCounts(handle_, ctx_, s.ids)) << s.name;
    EXPECT_EQ(statements_.Sent(), s.sent) << s.name;
    EXPECT_EQ(Column("view_count", four), s.four) << s.name;
    EXPECT_EQ(Column("view_count", nine), s.nine) << s.name;
  }
  EXPECT_EQ(Column("view_count", deleted), 0);
  // The latest updated_at in the table is still the templates' original time, so none of the
  // increments moved it.
  Time t;
  Result<bool> r = db_.ScanRow(ctx_, &t, "SELECT max(updated_at) FROM templates");
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ(t, updated);
}

// Batches of overlapping ids in opposite orders, at once on their own connections: none
// deadlocks and every increment counts.
TEST_F(InternalGalleryTest, ConcurrentBatchViews) {
  const IDList ids = {AddTemplate("a"), AddTemplate("b"), AddTemplate("c")};
  constexpr int kClients = 8;
  constexpr int kEach = 50;
  std::vector<Database> handles;
  for (int i = 0; i < kClients; ++i) handles.push_back(OwnHandle());
  std::vector<Error> errors(kClients);
  RunAtOnce(kClients, [&](int i) {
    IDList mine = ids;
    // Odd clients pass the ids reversed. If rows were locked in the order given, two clients could
    // each hold a row the other needs.
    if (i % 2 == 1) std::reverse(mine.begin(), mine.end());
    for (int n = 0; n < kEach && errors[i].IsNil(); ++n) {
      errors[i] = ErrorOf(IncrementTemplateViewCounts(handles[i], ctx_, mine));
    }
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  // 8 clients times 50 batches: each id must reach 400, so a lost update shows up as a smaller
  // count.
  for (int64_t id : ids) EXPECT_EQ(Column("view_count", id), kClients * kEach);
}

TEST_F(InternalGalleryTest, DoneContextsSendNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ReserveInternalGalleryProjectCreate",
           [&](const Context& c) {
             // The arguments in these calls are valid, so the refusal must come from the context
             // and not from the key check.
             InternalGalleryProjectCreatePO row = ReservationRequest("r");
             return ErrorOf(ReserveInternalGalleryProjectCreate(handle_, c, &row));
           }},
          {"CompleteInternalGalleryProjectCreate",
           [&](const Context& c) {
             return ErrorOf(CompleteInternalGalleryProjectCreate(handle_, c, "s", "r", "p", "t"));
           }},
          {"GetInternalGalleryProjectCreate",
           [&](const Context& c) {
             return ErrorOf(GetInternalGalleryProjectCreate(handle_, c, "s", "r"));
           }},
          {"ListInternalGalleryRelatedCandidates",
           [&](const Context& c) {
             return ErrorOf(ListInternalGalleryRelatedCandidates(handle_, c, 1, 0));
           }},
          {"IncrementTemplateViewCounts",
           [&](const Context& c) {
             // The list must not be empty: with no ids the function returns success without
             // looking at the context.
             return ErrorOf(IncrementTemplateViewCounts(handle_, c, {1, 2}));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
