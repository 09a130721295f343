/*
 * Checks how a review decision on a gallery template is validated, applied and reported. The first
 * tests work on rows built in memory and cover the version token, the choice of tags and the JSON
 * forms of the records. The later ones use PostgreSQL: a test inserts a row, builds a
 * GalleryDecision that names the row's revision, version or status, passes it to Decide, and then
 * reads back the row, its audit entries or a table snapshot. Order matters there, because a token
 * describes the row at the moment it is read and a later update makes it stale. The statement log
 * is shared as well, so it is cleared just before a call whose statements are counted.
 */
#include "zelnor/database/publishing/templatereview/review_decisions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templatereview/review_decisions_internal.h"
#include "zelnor/database/publishing/templates/review_testing.h"
#include "zelnor/database/publishing/templates/tv_labels.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::kReviewEpoch;
using testsupport::ReviewQueueTest;

// Fills ten of the twelve hashed values and leaves the media binding and the remix snapshot unset,
// so those two hash as null. No review revision id is set either, since one would replace the hash
// altogether. The row is not stored; tests change the copy they get.
TemplatesPO ReviewSample() {
  TemplatesPO t;
  t.SourceType = "project";
  t.SourceID = "p1";
  t.Name = "n";
  t.Description = "d";
  t.CoverPath = "/c";
  t.VideoCoverPath = "/vc";
  t.PreviewPath = "/p";
  t.AspectRatio = "16:9";
  t.Category = "film";
  t.PubliclyVisible = true;
  return t;
}

// Spells out the hashed JSON by hand instead of building it from the row, so a change in the
// order, number or form of the values fails here. Such a change would make tokens that reviewers
// already hold stale.
TEST(ReviewContentVersionTest, RevisionIDElseTheHashOfTheTwelveValues) {
  TemplatesPO t = ReviewSample();
  Result<std::string> token = ReviewContentVersion(t);
  ZELNOR_ASSERT_OK(token);
  EXPECT_EQ(*token,
            TVVersionOfJSON("[\"project\",\"p1\",\"n\",\"d\",\"/c\",\"/vc\",\"/p\",\"16:9\","
                            "\"film\",true,null,null]"));

  // Both optional values are set at once to show their different forms: the binding goes in as a
  // JSON object, the snapshot as a Base64 string of its raw bytes. The seven bytes {"a":1} become
  // "eyJhIjoxfQ==".
  t.RemixSnapshot = orm::Json("{\"a\":1}");
  t.PublicationMediaBinding = orm::Json(testsupport::ReviewBinding("v1"));
  token = ReviewContentVersion(t);
  ZELNOR_ASSERT_OK(token);
  EXPECT_EQ(*token, TVVersionOfJSON("[\"project\",\"p1\",\"n\",\"d\",\"/c\",\"/vc\",\"/p\","
                                    "\"16:9\",\"film\",true,{\"resource_id\":\"r\","
                                    "\"object_key\":\"k\",\"media_version\":\"v1\",\"size\":1},\"" +
                                    Base64Encode("{\"a\":1}") + "\"]"));

  // The copy has to be taken before the revision id is set below; with a revision id the token
  // would no longer depend on the name.
  TemplatesPO renamed = t;
  renamed.Name = "other";
  EXPECT_NE(*ReviewContentVersion(renamed), *token) << "a creator's change makes a token stale";

  // The row still holds the snapshot and the binding here, so this also shows that a revision id
  // wins over the hash even when all the hashed values are present.
  t.ReviewRevisionID = "rev-1";
  EXPECT_EQ(*ReviewContentVersion(t), "rev-1");

  // Starts from a fresh sample, because t now has a revision id and its token would not come from
  // the hash. The text "[1]" is valid JSON but an array, so it fails as a binding and not as JSON.
  TemplatesPO broken = ReviewSample();
  broken.PublicationMediaBinding = orm::Json("[1]");
  EXPECT_FALSE(ReviewContentVersion(broken).has_value());
}

// Each source of tags has its own word: "live" for the stored row, "submitted" for the review view
// and "chosen" for the decision. The result therefore tells which source was used.
TEST(EffectiveReviewTagsTest, Table) {
  // Builds the live row of a case. The source type stays "project" from ReviewSample, so status
  // "approved" together with a revision id is what selects the live tags; a pending row without a
  // revision id counts as a first publication.
  auto row = [](const char* status, const char* revision, std::vector<std::string> tags,
                bool managed) {
    TemplatesPO t = ReviewSample();
    t.Status = status;
    t.ReviewRevisionID = revision;
    t.Tag = StringArray(std::move(tags));
    t.ZelnorTVMembershipManaged = managed;
    return t;
  };
  TemplatesPO view = ReviewSample();
  view.Tag = StringArray({"submitted"});
  using Tags = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    TemplatesPO live;
    // No value and an empty list differ: no value falls back to the view's tags, while an empty
    // list is the reviewer's choice and yields no tags at all.
    Tags tags;
    std::vector<std::string> want;
  } cases[] = {
      {"staged revision of an approved project template: live tags",
       row("approved", "rev", {"live"}, false),
       Tags({"chosen"}),
       {"live"}},
      {"first publication, tags given",
       row("pending", "", {"live"}, false),
       Tags({"chosen"}),
       {"chosen"}},
      {"an empty list is a choice",
       row("pending", "", {"live"}, false),
       Tags(std::vector<std::string>{}),
       {}},
      {"no tags: the submitted ones",
       row("pending", "", {"live"}, false),
       std::nullopt,
       {"submitted"}},
      {"managed, live in the channel: appended last",
       row("pending", "", {"zelnor_tv", "live"}, true),
       Tags({"a", "b"}),
       {"a", "b", "zelnor_tv"}},
      {"managed, live not in the channel: removed",
       row("pending", "", {"live"}, true),
       Tags({"zelnor_tv", "a", "zelnor_tv"}),
       {"a"}},
      {"not managed: the chosen membership",
       row("pending", "", {"zelnor_tv"}, false),
       Tags({"a"}),
       {"a"}},
  };
  // The cast gives gtest a plain vector to compare with want. In the case where the chosen tags
  // are "zelnor_tv", "a", "zelnor_tv", both copies of the managed tag are dropped, and as the live
  // row lacks it nothing is appended, which leaves "a".
  for (const Case& c : cases) {
    EXPECT_EQ(
        static_cast<const std::vector<std::string>&>(effectiveReviewTags(c.live, view, c.tags)),
        c.want)
        << c.name;
  }
}

// The difference between a missing member and an empty one has to survive parsing, because an
// empty expected map already makes a decision strict, as StrictAndNonStrictChecks shows.
TEST(ReviewRecordsTest, JsonForms) {
  ReviewOptions absent;
  ZELNOR_ASSERT_OK(json::Unmarshal("{}", &absent));
  EXPECT_FALSE(absent.ExpectedStatuses.has_value());
  ReviewOptions empty;
  ZELNOR_ASSERT_OK(json::Unmarshal("{\"expected_review_statuses\":{}}", &empty));
  ASSERT_TRUE(empty.ExpectedStatuses.has_value()) << "a given empty map is kept apart from none";
  EXPECT_TRUE(empty.ExpectedStatuses->empty());

  // Template ids are strings in this map, since JSON object keys are strings. The entry leaves out
  // canvas_quality and gives media_attributes as null; both have to read as no value, while
  // featured_selected false has to stay a given false.
  ReviewOptions labeled;
  ZELNOR_ASSERT_OK(
      json::Unmarshal("{\"labeling_by_template\":{\"7\":{\"expected_labeling_version\":"
                      "\"v\",\"quality\":{\"content_quality\":\"high\"},\"zelnor_tv\":{"
                      "\"membership\":\"include\",\"tab_keys\":[\"film\"],"
                      "\"featured_selected\":false},\"media_attributes\":null}}}",
                      &labeled));
  const ReviewLabeling& l = labeled.Labeling->at("7");
  EXPECT_EQ(l.ExpectedLabelingVersion, "v");
  EXPECT_EQ(l.Quality.Content, "high");
  EXPECT_FALSE(l.Quality.Canvas.has_value());
  EXPECT_EQ(l.TV.Edit.Membership, "include");
  EXPECT_EQ(l.TV.Featured, std::optional<bool>(false));
  EXPECT_FALSE(l.Media.has_value());

  // The word struct is required: a function of the same name is declared in this namespace and
  // hides the type in plain use.
  struct ReviewDetails details;
  details.LabelVersion = "lv";
  // Compares the whole text, which fixes the order of the keys and the spelling of "LabelVersion".
  // Unset grades are written as null and the tab list as an empty array, but an empty review
  // version and an unset rejection reason are left out.
  EXPECT_EQ(*json::Marshal(details),
            "{\"quality\":{\"content_quality\":null,\"canvas_quality\":null},"
            "\"media_attributes\":null,\"included\":false,\"featured_selected\":false,"
            "\"tab_keys\":[],\"LabelVersion\":\"lv\"}");
  // The reason is optional, so an empty string that was set is still written, unlike the unset one
  // above. A client can thus tell a rejection without text from no rejection.
  details.State.ReviewVersion = "t";
  details.State.RejectionReason = "";
  EXPECT_NE(json::Marshal(details)->find("\"review_version\":\"t\""), std::string::npos);
  EXPECT_NE(json::Marshal(details)->find("\"review_rejection_reason\":\"\""), std::string::npos);
}

// ---- decisions on PostgreSQL
// -------------------------------------------------------------------------

class ReviewDecisionTest : public ReviewQueueTest {
 protected:
  // Runs on pub_ unless a test passes another handle, such as guarded_. A successful call may
  // still hold no result, so callers check both the outer Result and the inner optional.
  Result<std::optional<GalleryReviewResult>> Decide(int64_t id, const GalleryDecision& d,
                                                    const Database* db = nullptr) {
    return DecideGalleryReview(db ? *db : pub_, ctx_, id, d);
  }
  // Reads the row anew on each call, so the token matches what is stored now and not an older copy
  // held by the test. On an error it records a failure and returns an empty string, which lets the
  // test run on to its own checks.
  std::string Token(int64_t id) {
    Result<std::string> t = ReviewContentVersion(Row(id));
    ZELNOR_EXPECT_OK(t);
    return t ? *t : "";
  }
  // Gives the value that a decision has to send as expected_labeling_version. It depends on the
  // stored row, so tests call it after their updates.
  std::string LabelVersion(int64_t id) {
    Result<TVLabeling> l = ReadTVLabeling(db_, ctx_, Row(id));
    ZELNOR_EXPECT_OK(l);
    return l ? l->Version : "";
  }
  // Copies the tags into a plain vector, so that they can be compared with a vector literal.
  static std::vector<std::string> Tags(const TemplatesPO& t) { return t.Tag; }
  // Strict options for row as it stands ("pending"): its version and status, and, unless
  // labelingVersion is none, a labeling with that expected version and the members given.
  void Expect(GalleryDecision& d, int64_t id, std::optional<std::string> labelingVersion,
              const std::string& members = "") {
    // The id in decimal is the key in all three maps of the options, so the labeling, the version
    // and the status of one template meet under the same string.
    const std::string key = std::to_string(id);
    // The members are pasted into the JSON as they are, so they must be valid member text without
    // a leading comma. For id 7, version "v" and members "quality":{} the text is
    // {"labeling_by_template":{"7":{"expected_labeling_version":"v","quality":{}}}}. Empty members
    // add no comma, which keeps the object valid.
    if (labelingVersion) {
      const std::string text = "{\"labeling_by_template\":{\"" + key +
                               "\":{\"expected_labeling_version\":\"" + *labelingVersion + "\"" +
                               (members.empty() ? "" : "," + members) + "}}}";
      ZELNOR_ASSERT_OK(json::Unmarshal(text, &d.Options)) << text;
    }
    // Setting these maps is what makes the decision strict. The token is read here, so a test that
    // wants a stale version changes the row after this call. The status is fixed, so the helper
    // suits only rows that are still pending.
    d.Options.ExpectedVersions = std::map<std::string, std::string>{{key, Token(id)}};
    d.Options.ExpectedStatuses = std::map<std::string, std::string>{{key, "pending"}};
  }
};

// A staged revision can be confirmed in two ways: by naming its revision id, or, in strict mode,
// by an expected version and status for the template. Once either map is present or
// RequireVersions is set, the right revision id alone is no longer enough.
TEST_F(ReviewDecisionTest, StrictAndNonStrictChecks) {
  using Map = std::optional<std::map<std::string, std::string>>;
  struct Case {
    const char* name;
    // When true, the decision names the row's current revision id; otherwise Revision keeps its
    // default.
    bool rightRevision;
    Map versions;
    Map statuses;
    bool requireVersions;
    bool ok;
  };
  // The last two cases, at index 5 and 6, start with empty maps that the loop fills by position. A
  // case inserted before them shifts those numbers, so the index test in the loop has to move with
  // it.
  const Case cases[] = {
      {"no options and no revision on a staged revision", false, std::nullopt, std::nullopt, false,
       false},
      {"no options, the right revision", true, std::nullopt, std::nullopt, false, true},
      {"a versions map without the template, right revision", true,
       Map(std::map<std::string, std::string>{{"999", "x"}}), std::nullopt, false, false},
      {"an empty statuses map is strict", true, std::nullopt,
       Map(std::map<std::string, std::string>{}), false, false},
      {"strict without options", true, std::nullopt, std::nullopt, true, false},
      {"strict, right version and status, no revision", false,
       Map(std::map<std::string, std::string>{}), Map(std::map<std::string, std::string>{}), false,
       true},
      {"strict, right version, wrong status", false, Map(std::map<std::string, std::string>{}),
       Map(std::map<std::string, std::string>{}), false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Gives each case a database with just its own template, because a case that succeeds leaves
    // its row rejected.
    Run("DELETE FROM templates");
    TemplatesPO row = Staged();
    GalleryDecision d;
    d.Approve = false;
    d.OperatorID = 3;
    d.Reason = "no";
    d.RequireVersions = c.requireVersions;
    if (c.rightRevision) d.Revision = row.ReviewRevisionID;
    d.Options.ExpectedVersions = c.versions;
    d.Options.ExpectedStatuses = c.statuses;
    const std::string key = std::to_string(row.ID);
    // The key is known only once the row is inserted, so the table cannot hold it. For a staged
    // row the version token is the revision id itself, which is why that id is the right expected
    // version. Case 6 differs only in the status, so the status alone causes its refusal.
    if (i == 5 || i == 6) {
      (*d.Options.ExpectedVersions)[key] = row.ReviewRevisionID;
      (*d.Options.ExpectedStatuses)[key] = i == 5 ? "pending" : "rejected";
    }
    // Taken after the row is inserted and before the decision, so that a refused decision can be
    // shown to have written nothing.
    const testsupport::TableSnapshot before = Snapshot();
    Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
    if (c.ok) {
      ZELNOR_ASSERT_OK(r);
      EXPECT_TRUE(r->has_value());
      EXPECT_EQ(Row(row.ID).ReviewStatus, "rejected");
    } else {
      // Checks the identity of the error as well as its text: the same error has to come back
      // whichever check failed.
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrTemplateReviewChanged)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), "publication changed; reload before reviewing");
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

TEST_F(ReviewDecisionTest, FirstPublicationVersionTokenAndStatus) {
  TemplatesPO row = First();
  const std::string key = std::to_string(row.ID);
  GalleryDecision d;
  d.Approve = true;
  d.OperatorID = 3;
  // Records the token before the rename below. Swapping the two steps would give a current token,
  // and the first decision would succeed.
  Expect(d, row.ID, std::nullopt);
  Run("UPDATE templates SET name = 'renamed' WHERE id = " + key);
  Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
  ASSERT_FALSE(r.has_value()) << "the creator renamed the publication after the reviewer read it";
  EXPECT_TRUE(r.error().Is(ErrTemplateReviewChanged));

  (*d.Options.ExpectedVersions)[key] = Token(row.ID);
  // Only the version was renewed. The expected status "pending" still holds, because the refused
  // attempt left the row under review.
  r = Decide(row.ID, d);
  ZELNOR_ASSERT_OK(r);
  TemplatesPO after = Row(row.ID);
  EXPECT_EQ(after.Status, "approved");
  EXPECT_TRUE(after.IsPublished);

  r = Decide(row.ID, d);
  ASSERT_FALSE(r.has_value()) << "an approved template is no longer under review";
  EXPECT_TRUE(r.error().Is(ErrTemplateReviewChanged));
}

// A repeated rejection, for example a request sent twice, succeeds without a result as long as it
// agrees with what is recorded. A different reason is a conflict, since the reviewer has not seen
// the earlier one.
TEST_F(ReviewDecisionTest, RejectAgain) {
  struct Case {
    const char* name;
    bool recorded;
    const char* reason;
    bool fails;
  } cases[] = {
      {"same reason", true, "blurry", false},
      {"no rejection recorded", false, "anything", false},
      {"another reason", true, "too long", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM templates");
    Run("DELETE FROM template_audit_logs");
    TemplatesPO row = First("rejected");
    // Two rejections are stored so that the test shows which one counts. The reason is compared
    // with the later one, "blurry"; a comparison with "older" would fail the first case. With no
    // rejection stored there is nothing to contradict, and any reason passes.
    if (c.recorded) {
      Run("INSERT INTO template_audit_logs (template_id, action, remark, created_at) VALUES (" +
          std::to_string(row.ID) + ", 'reject', 'older', '2023-01-01'), (" +
          std::to_string(row.ID) + ", 'reject', 'blurry', '2023-02-01')");
    }
    const testsupport::TableSnapshot before = Snapshot();
    GalleryDecision d;
    d.OperatorID = 3;
    d.Reason = c.reason;
    statements_.Clear();
    Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
    // Stronger than the snapshot check after it: an update that wrote the same values again would
    // leave the snapshot equal but would still appear among the writes.
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(Snapshot(), before);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrTemplateReviewChanged));
    } else {
      ZELNOR_ASSERT_OK(r);
      EXPECT_FALSE(r->has_value()) << "no result for a repeated rejection";
    }
  }
}

TEST_F(ReviewDecisionTest, StagedApproveAndRejectFollowTheStateTable) {
  // Reject: the live row stays, the staged revision is marked and the audit row inserted.
  TemplatesPO row = Staged(false);
  // Gives the live row a tag that differs from the one chosen at approval, so the end of the test
  // can tell the two apart. The row is read again afterwards because later checks compare against
  // it.
  Run("UPDATE templates SET tag = '{live}' WHERE id = " + std::to_string(row.ID));
  row = Row(row.ID);
  const std::string revision = row.ReviewRevisionID;
  GalleryDecision reject;
  reject.OperatorID = 3;
  reject.OperatorName = "rev";
  reject.Reason = "blurry";
  reject.Revision = revision;
  Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, reject);
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(r->has_value());
  TemplatesPO after = Row(row.ID);
  EXPECT_EQ(after.Name, "live");
  EXPECT_EQ(after.Status, "approved");
  EXPECT_TRUE(after.IsPublished);
  // The reviewer of the live row must not change here, because the rejection concerns only the
  // staged revision.
  EXPECT_EQ(after.ReviewedBy, row.ReviewedBy);
  EXPECT_EQ(after.ReviewStatus, "rejected");
  // The revision id and its content stay in place after a rejection. The approval further down
  // depends on that: it names the same id and publishes the same content.
  EXPECT_EQ(after.ReviewRevisionID, revision);
  EXPECT_EQ(after.ReviewContent.text, row.ReviewContent.text);
  EXPECT_EQ((*r)->CreatorID, 7);
  EXPECT_GT((*r)->Audit.ID, 0) << "a rejection's audit row is stored";
  // The fields are action, old status, new status, published before and after, operator, reason
  // and extra data. The old status is "pending", that of the staged revision, although the live
  // row is "approved".
  EXPECT_EQ(Audit(row.ID), (std::vector<std::string>{"reject:pending:rejected:true:true:3:blurry:"
                                                     "{\"review_version\": \"" +
                                                     revision + "\"}"}));

  // Reject again with the same reason: nothing.
  r = Decide(row.ID, reject);
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());

  // Approve the rejected revision: it becomes live and is cleared.
  GalleryDecision approve;
  approve.Approve = true;
  approve.OperatorID = 4;
  approve.Revision = revision;
  approve.Tags = std::vector<std::string>{"chosen"};
  // Moves the clock before the approval, so that the time checked below belongs to this decision.
  clock_.Set(Time::FromUnix(1700003600, 0));
  r = Decide(row.ID, approve);
  ZELNOR_ASSERT_OK(r);
  after = Row(row.ID);
  EXPECT_EQ(after.Name, "staged");
  EXPECT_EQ(after.Status, "approved");
  EXPECT_FALSE(after.IsPublished) << "the staged revision is private";
  EXPECT_FALSE(after.PubliclyVisible);
  EXPECT_EQ(after.ReviewedBy, std::optional<int64_t>(4));
  EXPECT_EQ(after.ReviewedAt, std::optional<Time>(Time::FromUnix(1700003600, 0)));
  EXPECT_TRUE(after.ReviewContent.empty());
  EXPECT_EQ(after.ReviewStatus, "");
  EXPECT_EQ(after.ReviewRevisionID, "");
  EXPECT_EQ(Tags(after), (std::vector<std::string>{"live"}))
      << "an approved project template keeps its live tags";
  EXPECT_EQ((*r)->Audit.ID, 0) << "an approval's audit record is the caller's to store";
  EXPECT_EQ((*r)->Audit.Action, "approve");
  EXPECT_EQ((*r)->Audit.OldStatus, "rejected");
  EXPECT_EQ((*r)->Audit.NewStatus, "approved");
  // The live row was published and the staged revision is private, so this approval takes the
  // template out of public view. The audit record has to show that change from true to false.
  EXPECT_EQ((*r)->Audit.OldPublished, std::optional<bool>(true));
  EXPECT_EQ((*r)->Audit.NewPublished, std::optional<bool>(false));
  EXPECT_EQ((*r)->Audit.ExtraData, "");
  // The one entry is the earlier rejection; neither the repeated rejection nor the approval added
  // a row.
  EXPECT_EQ(Audit(row.ID).size(), 1u);
}

// Without a staged revision the decision acts on the row itself, so a rejection changes its status
// and reviewer directly. No revision id is needed in the non-strict form.
TEST_F(ReviewDecisionTest, FirstPublicationApproveAndReject) {
  TemplatesPO rejected = First();
  GalleryDecision reject;
  reject.OperatorID = 3;
  reject.Reason = "no";
  Result<std::optional<GalleryReviewResult>> r = Decide(rejected.ID, reject);
  ZELNOR_ASSERT_OK(r);
  TemplatesPO after = Row(rejected.ID);
  EXPECT_EQ(after.Status, "rejected");
  EXPECT_FALSE(after.IsPublished);
  EXPECT_EQ(after.ReviewedBy, std::optional<int64_t>(3));
  EXPECT_EQ(Audit(rejected.ID),
            (std::vector<std::string>{"reject:pending:rejected:false:false:3:no:{}"}))
      << "a non-strict rejection of a first publication carries no token";

  // Approves the row that was just rejected: a rejected first publication can still be approved
  // without being submitted again. The tags take effect here, unlike those given for an approved
  // project template.
  GalleryDecision approve;
  approve.Approve = true;
  approve.OperatorID = 4;
  approve.Likes = 12;
  approve.Tags = std::vector<std::string>{"a", "b"};
  r = Decide(rejected.ID, approve);
  ZELNOR_ASSERT_OK(r);
  after = Row(rejected.ID);
  EXPECT_EQ(after.Status, "approved");
  EXPECT_TRUE(after.IsPublished);
  EXPECT_EQ(after.LikeCount, 12);
  EXPECT_EQ(Tags(after), (std::vector<std::string>{"a", "b"}));
  // The first publication time comes from the fixture's clock, which this test does not move.
  EXPECT_EQ(after.FirstPublishedAt, std::optional<Time>(kReviewEpoch));

  // The second argument makes the row private. Its approval sets no first publication time, so
  // that time is still open for a later public release.
  TemplatesPO hidden = First("pending", false);
  approve.Likes.reset();
  r = Decide(hidden.ID, approve);
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(Row(hidden.ID).FirstPublishedAt.has_value());
  // Unlike the staged approval above, this one stores its audit row itself. The old status and the
  // old published flag are empty, and the place of the reason holds the constant.
  EXPECT_EQ(Audit(hidden.ID),
            (std::vector<std::string>{
                "approve::approved::false:4:" + std::string(kInitialPrivateAuthorVersion) + ":{}"}))
      << "a private first approval is recorded as such";
}

// The reviewer's list replaces "old" but cannot remove the managed tag: the choice "x" and the
// live tags "zelnor_tv", "old" give "x", "zelnor_tv". The featured canvas lets the row be a member
// without a category tab.
TEST_F(ReviewDecisionTest, ManagedMembershipIsKept) {
  TemplatesPO row = First();
  Run("UPDATE templates SET zelnor_tv_membership_managed = true, tag = '{zelnor_tv,old}', "
      "canvas_quality = 'featured' WHERE id = " +
      std::to_string(row.ID));
  GalleryDecision d;
  d.Approve = true;
  d.OperatorID = 3;
  d.Tags = std::vector<std::string>{"x"};
  Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(Tags(Row(row.ID)), (std::vector<std::string>{"x", "zelnor_tv"}));
}

// Reaches the same tags as the managed case, but through a flag on the decision; the update here
// does not mark the membership as managed. For an unmanaged row without that flag the chosen list
// is taken as it is, and "x" would drop the membership.
TEST_F(ReviewDecisionTest, PreserveBatchTV) {
  TemplatesPO row = First();
  Run("UPDATE templates SET tag = '{zelnor_tv,old}', canvas_quality = 'featured' WHERE id = " +
      std::to_string(row.ID));
  GalleryDecision d;
  d.Approve = true;
  d.OperatorID = 3;
  d.PreserveBatchTV = true;
  d.Tags = std::vector<std::string>{"x"};
  Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(Tags(Row(row.ID)), (std::vector<std::string>{"x", "zelnor_tv"}));
}

// Runs each labeling through a full approval, as the checks depend on the decision's tags, the
// stored grades and the requested edit together.
TEST_F(ReviewDecisionTest, Labeling) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;  // the decision's tags
    std::optional<std::string> storedCanvas;
    std::optional<std::string> storedContent;
    std::string labeling;  // JSON of the labeling without its version
    bool strict;
    // The exact error text. When it is set, the snapshot comparison covers the stored state, and
    // the two expected values below are checked only after a success.
    std::string error;  // "" for success
    std::optional<std::string> canvasAfter;
    std::vector<std::string> tabsAfter;
  };
  // Featured is a canvas grade, not a flag of its own. Setting it to true on an ungraded canvas
  // stores "featured"; setting it to false on a featured canvas needs another grade in the same
  // request, such as "normal", or it conflicts. A member whose canvas is not featured also needs a
  // tab, which is why the "normal" case sends "film" and the last case, with "high" and no tab,
  // fails.
  const Case cases[] = {
      {"featured true without a canvas grade sets featured",
       {"zelnor_tv"},
       std::nullopt,
       "high",
       "\"zelnor_tv\":{\"featured_selected\":true}",
       true,
       "",
       "featured",
       {}},
      {"featured false on a featured canvas conflicts",
       {"zelnor_tv"},
       "featured",
       "high",
       "\"zelnor_tv\":{\"featured_selected\":false}",
       true,
       "FEATURED_CLASSIFICATION_CONFLICT",
       "featured",
       {}},
      {"featured false with another canvas grade leaves featured",
       {"zelnor_tv"},
       "featured",
       "high",
       "\"zelnor_tv\":{\"featured_selected\":false,\"tab_keys\":[\"film\"]},"
       "\"quality\":{\"canvas_quality\":\"normal\"}",
       true,
       "",
       "normal",
       {"film"}},
      {"exclude with tab keys",
       {"zelnor_tv"},
       "featured",
       "high",
       "\"zelnor_tv\":{\"membership\":\"exclude\",\"tab_keys\":[\"film\"]}",
       true,
       "ZELNOR_TV_TAB_REQUIRES_PARENT",
       "featured",
       {}},
      {"include with tab keys",
       {"x"},
       std::nullopt,
       "high",
       "\"zelnor_tv\":{\"membership\":\"include\",\"tab_keys\":[\"film\"]},"
       "\"quality\":{\"canvas_quality\":\"high\"}",
       true,
       "",
       "high",
       {"film"}},
      {"a membership outside the two",
       {"x"},
       std::nullopt,
       "high",
       "\"zelnor_tv\":{\"membership\":\"maybe\"}",
       true,
       "invalid Zelnor TV request",
       std::nullopt,
       {}},
      {"an unknown content grade",
       {"x"},
       std::nullopt,
       std::nullopt,
       "\"quality\":{\"content_quality\":\"great\"}",
       true,
       "INVALID_QUALITY",
       std::nullopt,
       {}},
      {"an unknown canvas grade",
       {"x"},
       std::nullopt,
       std::nullopt,
       "\"quality\":{\"canvas_quality\":\"great\"}",
       true,
       "INVALID_QUALITY",
       std::nullopt,
       {}},
      {"strict: a TV member without content grade",
       {"zelnor_tv"},
       "featured",
       std::nullopt,
       "",
       true,
       "QUALITY_REQUIRED",
       "featured",
       {}},
      {"a TV member without a category tab",
       {"zelnor_tv"},
       "high",
       "high",
       "",
       true,
       "ZELNOR_TV_CATEGORY_REQUIRED",
       "high",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM templates");
    // Tab memberships are in a table of their own, so it is emptied as well; tabs left over from
    // one case would change the next one's outcome.
    Run("DELETE FROM gallery_zelnor_tv_template_tabs");
    TemplatesPO row = First();
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE templates SET canvas_quality = ?, content_quality = ? WHERE id = ?",
                 c.storedCanvas, c.storedContent, row.ID));
    GalleryDecision d;
    d.Approve = true;
    d.OperatorID = 3;
    d.Tags = c.tags;
    // Runs after the grades are stored, so that both the version token and the labeling version
    // describe the row being decided on. Otherwise a case could stop at a version check before it
    // reaches the rule it is meant to test.
    Expect(d, row.ID, LabelVersion(row.ID), c.labeling);
    const testsupport::TableSnapshot before = Snapshot();
    Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(Snapshot(), before);
      continue;
    }
    ZELNOR_ASSERT_OK(r);
    TemplatesPO after = Row(row.ID);
    EXPECT_EQ(after.CanvasQuality, c.canvasAfter);
    // Reads the tabs back from the database, so the check covers what was stored and not only what
    // the decision reported.
    Result<TVLabeling> labels = ReadTVLabeling(db_, ctx_, after);
    ZELNOR_ASSERT_OK(labels);
    EXPECT_EQ(labels->Labels.TabKeys, c.tabsAfter);
  }
}

// These errors have no shared object to test against, in contrast to ErrTemplateReviewChanged.
// Code that handles them has to compare the text, as the Labeling test does.
TEST_F(ReviewDecisionTest, LabelingErrorsAreFreshPlainErrors) {
  TemplatesPO row = First();
  GalleryDecision d;
  d.Approve = true;
  d.OperatorID = 3;
  // The version token and the status are right, so the labeling version is the only thing that can
  // fail. Both calls can use the same row because the first is refused.
  Expect(d, row.ID, "stale");
  Result<std::optional<GalleryReviewResult>> first = Decide(row.ID, d);
  Result<std::optional<GalleryReviewResult>> second = Decide(row.ID, d);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().Text(), "LABELING_CHANGED");
  EXPECT_FALSE(first.error().Is(second.error())) << "made fresh each time; compared by text";
}

// The row is a TV member with a featured canvas but no content grade. The decision gives no tags,
// so the submitted ones, with the membership, apply.
TEST_F(ReviewDecisionTest, QualityRequiredOnlyWhenStrict) {
  TemplatesPO row = First();
  Run("UPDATE templates SET tag = '{zelnor_tv}', canvas_quality = 'featured' WHERE id = " +
      std::to_string(row.ID));
  GalleryDecision d;
  d.Approve = true;
  d.OperatorID = 3;
  d.RequireVersions = true;
  Expect(d, row.ID, std::nullopt);
  Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "QUALITY_REQUIRED");
  // Has neither expected maps nor RequireVersions, so it is not strict and the missing content
  // grade is accepted. It reuses the row, which is still pending after the refusal.
  GalleryDecision loose;
  loose.Approve = true;
  loose.OperatorID = 3;
  r = Decide(row.ID, loose);
  ZELNOR_ASSERT_OK(r);
}

// Makes a chosen statement inside the decision fail and checks that the writes before it are
// undone too. The statement is found by its text, so the test keeps working when other statements
// are added before it.
TEST_F(ReviewDecisionTest, FaultsLeaveTheTemplateAsItWas) {
  struct Case {
    const char* name;
    const char* failing;  // prefix of the statement that fails
    bool approve;
  } cases[] = {
      {"the rejection's audit insert", "INSERT INTO \"template_audit_logs\"", false},
      {"the tab replacement", "DELETE FROM gallery_zelnor_tv_template_tabs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM templates");
    TemplatesPO row = First();
    // Both grades are needed for the approval to pass its checks; without them it would be refused
    // before the tab replacement is sent.
    Run("UPDATE templates SET canvas_quality = 'high', content_quality = 'high' WHERE id = " +
        std::to_string(row.ID));
    GalleryDecision d;
    d.Approve = c.approve;
    d.OperatorID = 3;
    d.Reason = "r";
    Expect(d, row.ID, LabelVersion(row.ID),
           "\"zelnor_tv\":{\"membership\":\"include\",\"tab_keys\":[\"film\"]}");
    // Find the statement's position in a dry run that rolls back.
    const testsupport::TableSnapshot before = Snapshot();
    // Zero also means not found. That is unambiguous because the first statement of the dry run is
    // its BEGIN, so a match has a higher index.
    size_t position = 0;
    {
      statements_.Clear();
      // The decision runs on a handle bound to this transaction, so its writes belong to the outer
      // one. The error returned at the end makes the transaction roll back even though the
      // decision succeeded, and the row is free for the real run.
      Status dry = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
        Database h = pub_.WithTx(tx);
        Result<std::optional<GalleryReviewResult>> r = DecideGalleryReview(h, ctx_, row.ID, d);
        ZELNOR_EXPECT_OK(r);
        return Error::New("roll back");
      });
      ASSERT_FALSE(dry.ok());
      const std::vector<std::string> sql = statements_.Sql();
      for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i].starts_with(c.failing)) {
          position = i;  // counted from the dry run's BEGIN, which the real run lacks
          break;
        }
      }
      ASSERT_GT(position, 0u) << "the statement is sent";
    }
    // If the dry run had left anything behind, the real run would start from another state and
    // might send other statements, and the position would no longer fit.
    ASSERT_EQ(Snapshot(), before);
    const Error injected = Error::New("injected");
    statements_.FailAt(position, injected);
    Result<std::optional<GalleryReviewResult>> r = Decide(row.ID, d);
    ASSERT_FALSE(r.has_value());
    // The caller has to receive the injected error itself, not a general one that hides the cause.
    EXPECT_TRUE(r.error().Is(injected)) << r.error().Text();
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ReviewDecisionTest, GuardedDecisionOfAFencedOwnerWritesNothing) {
  TemplatesPO row = First();
  GalleryDecision d;
  d.Approve = true;
  d.OperatorID = 3;
  // Shows that the guarded handle works before the fence, so the later refusal is due to the fence
  // and not to the handle.
  Result<std::optional<GalleryReviewResult>> ok = Decide(row.ID, d, &guarded_);
  ZELNOR_ASSERT_OK(ok);

  // A second row is needed because the first is approved by now and would be refused for that
  // reason. The snapshot follows the fence, so that the fence's own write does not count as a
  // change.
  TemplatesPO next = First();
  ZELNOR_ASSERT_OK(Fence(7));
  const testsupport::TableSnapshot before = Snapshot();
  Result<std::optional<GalleryReviewResult>> r = Decide(next.ID, d, &guarded_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAccountDeleting)) << r.error().Text();
  EXPECT_EQ(Snapshot(), before);
}

// Both handles have to report the same error: the guarded one must not turn a missing row into an
// account error.
TEST_F(ReviewDecisionTest, MissingTemplateIsNotFound) {
  GalleryDecision d;
  for (const Database* h : {&pub_, &guarded_}) {
    Result<std::optional<GalleryReviewResult>> r = Decide(424242, d, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
  }
}

TEST_F(ReviewDecisionTest, ReviewDetails) {
  statements_.Clear();
  Result<std::map<int64_t, struct ReviewDetails>> none =
      ReviewDetails(pub_, ctx_, std::span<const TemplatesPO>());
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u) << "an empty list makes no query";

  // Three kinds of row: one without labels, one TV member and one with a rejected staged revision.
  // Only the last needs its reason looked up, which makes the second query below necessary.
  TemplatesPO plain = First();
  TemplatesPO tv = First();
  Run("UPDATE templates SET tag = '{zelnor_tv}', canvas_quality = 'featured', "
      "content_quality = 'high' WHERE id = " +
      std::to_string(tv.ID));
  // Inserted in reverse order on purpose: the check below expects "film" before "music", so the
  // result cannot simply follow the order of insertion.
  Member(tv.ID, "music");
  Member(tv.ID, "film");
  TemplatesPO rejected = Staged();
  GalleryDecision reject;
  reject.OperatorID = 3;
  reject.Reason = "blurry";
  reject.Revision = rejected.ReviewRevisionID;
  ZELNOR_ASSERT_OK(Decide(rejected.ID, reject));

  // The rows are read after all updates and before the log is cleared. That way they carry their
  // final state, and these reads are not counted among the two statements below.
  const std::vector<TemplatesPO> rows = {Row(plain.ID), Row(tv.ID), Row(rejected.ID)};
  statements_.Clear();
  Result<std::map<int64_t, struct ReviewDetails>> details = ReviewDetails(pub_, ctx_, rows);
  ZELNOR_ASSERT_OK(details);
  EXPECT_EQ(statements_.Sent(), 2u) << "memberships and the rejections, one query each";
  // The batch has to agree with the functions for a single row. A reviewer sends these versions
  // back as the expected ones, so a difference would make decisions based on the list look stale.
  for (const TemplatesPO& row : rows) {
    SCOPED_TRACE(row.ID);
    const struct ReviewDetails& got = details->at(row.ID);
    Result<TVLabeling> live = ReadTVLabeling(db_, ctx_, row);
    ZELNOR_ASSERT_OK(live);
    EXPECT_EQ(got.LabelVersion, live->Version);
    EXPECT_EQ(got.Labels.TabKeys, live->Labels.TabKeys);
    EXPECT_EQ(got.State.ReviewVersion, *ReviewContentVersion(row));
  }
  EXPECT_EQ(details->at(plain.ID).Labels.TabKeys, std::vector<std::string>{});
  EXPECT_FALSE(details->at(plain.ID).State.RejectionReason.has_value());
  EXPECT_TRUE(details->at(tv.ID).Labels.Included);
  EXPECT_TRUE(details->at(tv.ID).Labels.Featured);
  EXPECT_EQ(details->at(tv.ID).Labels.TabKeys, (std::vector<std::string>{"film", "music"}));
  EXPECT_EQ(details->at(tv.ID).State.Quality.Content, "high");
  EXPECT_EQ(details->at(rejected.ID).State.RejectionReason, "blurry");

  const std::vector<TemplatesPO> open = {Row(plain.ID)};
  statements_.Clear();
  ZELNOR_ASSERT_OK(ReviewDetails(pub_, ctx_, open));
  EXPECT_EQ(statements_.Sent(), 1u) << "no rejection query without a rejected view";
}

// The state is built from the row's own fields, so an unsaved sample is enough. The review version
// stays empty here; ReviewDetails, tested above, does fill it.
TEST_F(ReviewDecisionTest, SavedReviewState) {
  TemplatesPO t = ReviewSample();
  t.ContentQuality = "high";
  Result<ReviewState> state = SavedReviewState(t);
  ZELNOR_ASSERT_OK(state);
  EXPECT_EQ(state->Quality.Content, "high");
  EXPECT_FALSE(state->Media.has_value());
  EXPECT_TRUE(state->ReviewVersion.empty());
  // Without a binding there is no media part, as the first half shows. With one, the media version
  // comes from the binding and the generation, 2, from the recognition data.
  t.PublicationMediaBinding = orm::Json(testsupport::ReviewBinding("v1"));
  t.VideoRecognitionStatus = "pending";
  t.VideoRecognitionMeta = orm::Json(testsupport::ReviewMeta(2));
  state = SavedReviewState(t);
  ZELNOR_ASSERT_OK(state);
  ASSERT_TRUE(state->Media.has_value());
  EXPECT_EQ(state->Media->MediaVersion, "v1");
  EXPECT_EQ(state->Media->RecognitionGeneration, 2);
}

// Covers a cancelled and an expired context, on both handles for the decision and on the plain one
// for the details. An ended request must not reach the database at all.
TEST_F(ReviewDecisionTest, EndedContextSendsNothing) {
  TemplatesPO row = First();
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  // Waits until the deadline of one nanosecond has been noticed, so that the context has surely
  // expired before its first use and the test does not depend on timing.
  while (expired.Err().IsNil()) {
  }
  const std::vector<TemplatesPO> rows = {row};
  for (const Context* c : {&cancelled, &expired}) {
    statements_.Clear();
    GalleryDecision d;
    d.Approve = true;
    Result<std::optional<GalleryReviewResult>> r = DecideGalleryReview(pub_, *c, row.ID, d);
    EXPECT_FALSE(r.has_value());
    Result<std::optional<GalleryReviewResult>> g = DecideGalleryReview(guarded_, *c, row.ID, d);
    EXPECT_FALSE(g.has_value());
    Result<std::map<int64_t, struct ReviewDetails>> details = ReviewDetails(pub_, *c, rows);
    EXPECT_FALSE(details.has_value());
    // Counts the statements of all three calls together, as the log is cleared once per context.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
