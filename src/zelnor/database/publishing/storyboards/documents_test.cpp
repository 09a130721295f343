/*
 * Runs the storyboard document operations against a real database session and checks both what
 * they return and what they leave in the row. A test usually creates storyboards with Add, calls
 * an operation through store_, then fetches the row again with Read, since a caller's record is
 * not refreshed with the new revision. The statements_ recorder shows which SQL was sent and can
 * make a chosen statement fail; it is cleared just before a counted call because setup and Read
 * send statements too. Moving clock_ forward separates the times of successive writes.
 */
#include "zelnor/database/publishing/storyboards/documents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Drops the value and keeps the error, so that operations with different Result types fit the one
// std::function<Status()> column of the cancellation table.
template <class T>
Status DocumentCallStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// db_, clock_ and statements_ come from the base fixture. store_ wraps the same session, so what
// the tests write directly through db_ is visible to the operations under test.
class StoryboardDocumentsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this override
    // has to check for it before it uses db_.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<StoryboardPO, StoryboardTrackPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
  }

  // Without a node the workflow node id is stored as NULL, while "" is stored as an empty string.
  // Both count as regular storyboards, but a lookup by node id tells them apart.
  StoryboardPO Add(const std::string& id, const std::string& project,
                   std::optional<std::string> node = std::nullopt) {
    StoryboardPO sb;
    sb.ID = id;
    sb.ProjectID = project;
    sb.WorkflowNodeID = std::move(node);
    sb.ThreadID = "thread-" + id;
    sb.UserID = 7;
    Status st = CreateStoryboard(store_, ctx_, &sb);
    // The helper returns a value, so it needs the EXPECT form; a fatal assertion can only return
    // from a void function.
    ZELNOR_EXPECT_OK(st);
    return sb;
  }

  // Inserts through db_ because the storyboard operations write no tracks. The clip info is raw
  // JSON text, which lets a test store shapes that do not decode as clips. The storyboard need not
  // exist: TracksAndClips adds a track for "sb-other" without creating it.
  void Track(const std::string& id, const std::string& storyboard, int32_t order,
             std::string clipInfo) {
    StoryboardTrackPO t;
    t.ID = id;
    t.StoryboardID = storyboard;
    t.Type = "video";
    t.TrackOrder = order;
    t.ClipInfo = orm::Json(std::move(clipInfo));
    Status st = db_.Create(ctx_, &t);
    ZELNOR_ASSERT_OK(st);
  }

  // When the row cannot be read, this records a failure and returns a default record, so the
  // caller's later expectations still run.
  StoryboardPO Read(const std::string& id) {
    Result<StoryboardPO> got = GetStoryboard(store_, ctx_, id);
    ZELNOR_EXPECT_OK(got);
    return got.value_or(StoryboardPO{});
  }

  // An absent list and an empty one both come back as an empty vector. Tests that must tell them
  // apart look at items or at the raw column.
  static std::vector<std::string> List(const StoryboardPO& sb) {
    return sb.ResourceIDList.items.value_or(std::vector<std::string>{});
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Sets only the project and the thread; the other values are checked on the row read back from the
// database, not on the record passed in.
TEST_F(StoryboardDocumentsTest, CreateFillsIdAndDefaults) {
  StoryboardPO sb;
  sb.ProjectID = "p";
  sb.ThreadID = "t";
  ZELNOR_ASSERT_OK(CreateStoryboard(store_, ctx_, &sb));
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens. The new id must be written
  // back into sb for the Read below to find the row.
  EXPECT_EQ(sb.ID.size(), 36u);
  StoryboardPO got = Read(sb.ID);
  EXPECT_EQ(got.Title, "Untitled");
  EXPECT_EQ(got.FPS, 30);
  EXPECT_EQ(got.AspectRatio, "16:9");
  EXPECT_EQ(got.CreationSource, "runtime");
  EXPECT_EQ(got.DocumentRevision, 0);
  EXPECT_TRUE(List(got).empty());
  EXPECT_FALSE(got.StoryboardChatThreadID.has_value());
  EXPECT_TRUE(got.CreatedAt.Equal(clock_.StoredNow()));
}

// Advancing the clock a second between the inserts for "p" gives them distinct created_at values,
// so newest-first order is decided by time and not by the tie-break on id.
TEST_F(StoryboardDocumentsTest, ReadsByProjectAndNode) {
  Add("sb-old", "p");
  clock_.Advance(std::chrono::seconds(1));
  Add("sb-new", "p", "");
  clock_.Advance(std::chrono::seconds(1));
  Add("sb-node", "p", "node-1");
  Add("sb-other", "q");

  Result<StoryboardPO> regular = GetStoryboardByProjectID(store_, ctx_, "p");
  ZELNOR_ASSERT_OK(regular);
  // sb-node is newer still, but its non-empty node id keeps it out of the regular storyboards.
  EXPECT_EQ(regular->ID, "sb-new");
  Result<std::vector<StoryboardPO>> regulars = GetStoryboardsByProjectID(store_, ctx_, "p");
  ZELNOR_ASSERT_OK(regulars);
  ASSERT_EQ(regulars->size(), 2u);
  EXPECT_EQ((*regulars)[0].ID, "sb-new");
  // The spaces around the project id are trimmed before matching, and the node storyboard is
  // included this time, so it comes first of the three.
  Result<std::vector<StoryboardPO>> all = GetAllStoryboardsByProjectID(store_, ctx_, " p ");
  ZELNOR_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "sb-node");
  statements_.Clear();
  Result<std::vector<StoryboardPO>> blank = GetAllStoryboardsByProjectID(store_, ctx_, "   ");
  ZELNOR_ASSERT_OK(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(statements_.Sent(), 0u);

  Result<StoryboardPO> node = GetStoryboardByWorkflowNodeID(store_, ctx_, "p", "node-1");
  ZELNOR_ASSERT_OK(node);
  EXPECT_EQ(node->ID, "sb-node");
  // '' finds the row whose node id is '' and not the one whose node id is NULL.
  Result<StoryboardPO> empty = GetStoryboardByWorkflowNodeID(store_, ctx_, "p", "");
  ZELNOR_ASSERT_OK(empty);
  EXPECT_EQ(empty->ID, "sb-new");
  // The only storyboard of "q" has a NULL node id, and in SQL comparing NULL with '' is not true,
  // so nothing matches.
  Result<StoryboardPO> none = GetStoryboardByWorkflowNodeID(store_, ctx_, "q", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound));
  Result<StoryboardPO> missing = GetStoryboard(store_, ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
}

TEST_F(StoryboardDocumentsTest, DocumentCompareAndSet) {
  StoryboardPO sb = Add("sb", "p");
  ZELNOR_ASSERT_OK(AddResourceIDToStoryboard(store_, ctx_, "sb", "r1"));
  for (int i = 0; i < 4; ++i) ZELNOR_ASSERT_OK(TouchStoryboard(store_, ctx_, "sb", clock_.Now()));
  // One appended resource id and four touches each add 1, which gives 5.
  ASSERT_EQ(Read("sb").DocumentRevision, 5);

  StoryboardDocumentUpdate update;
  update.Duration = 12.5;
  update.FPS = 24;
  update.UpdatedAt = Time::Date(2024, 6, 1, 0, 0, 0, 0, 0);
  // The caller expects revision 4 while the row is at 5, so the UPDATE matches no row. That is
  // reported as false and not as an error, and neither the duration nor the revision moves.
  Result<bool> stale = UpdateStoryboardDocument(store_, ctx_, "sb", update, 4);
  ZELNOR_ASSERT_OK(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(Read("sb").DocumentRevision, 5);
  EXPECT_EQ(Read("sb").Duration, 0);

  Result<bool> applied = UpdateStoryboardDocument(store_, ctx_, "sb", update, 5);
  ZELNOR_ASSERT_OK(applied);
  EXPECT_TRUE(*applied);
  StoryboardPO got = Read("sb");
  EXPECT_EQ(got.DocumentRevision, 6);
  EXPECT_EQ(got.Duration, 12.5);
  EXPECT_EQ(got.FPS, 24);
  EXPECT_EQ(got.Title, "Untitled");  // not given: kept
  // The list held "r1" before this write. Leaving ResourceIDList unset does not keep it, unlike
  // the unset title: a caller that wants to keep the list has to pass it again.
  ASSERT_TRUE(got.ResourceIDList.items.has_value());
  EXPECT_TRUE(got.ResourceIDList.items->empty());  // not given: stored as []
  EXPECT_TRUE(got.UpdatedAt.Equal(update.UpdatedAt));

  // An unknown id gives the same false as a stale revision, so the result alone does not tell a
  // caller which of the two happened.
  Result<bool> unknown = UpdateStoryboardDocument(store_, ctx_, "nope", update, std::nullopt);
  ZELNOR_ASSERT_OK(unknown);
  EXPECT_FALSE(*unknown);
  update.Title = "Cut";
  // Without an expected revision the write applies whatever the stored one is, and it still bumps,
  // from 6 to 7.
  Result<bool> unconditional = UpdateStoryboardDocument(store_, ctx_, "sb", update, std::nullopt);
  ZELNOR_ASSERT_OK(unconditional);
  EXPECT_TRUE(*unconditional);
  EXPECT_EQ(Read("sb").Title, "Cut");
  EXPECT_EQ(Read("sb").DocumentRevision, 7);
}

TEST_F(StoryboardDocumentsTest, HeadWrites) {
  Add("sb", "p");
  const Time at = Time::Date(2024, 7, 1, 0, 0, 0, 0, 0);
  ZELNOR_ASSERT_OK(UpdateStoryboardAspectRatio(store_, ctx_, "sb", "9:16", at));
  StoryboardPO got = Read("sb");
  EXPECT_EQ(got.AspectRatio, "9:16");
  EXPECT_EQ(got.DocumentRevision, 1);
  EXPECT_TRUE(got.UpdatedAt.Equal(at));

  // Duration: a column-only write.
  clock_.Advance(std::chrono::seconds(30));
  // Since this write does not bump, a compare-and-set holding revision 1 would still succeed after
  // it.
  ZELNOR_ASSERT_OK(UpdateStoryboardDuration(store_, ctx_, "sb", 42));
  got = Read("sb");
  EXPECT_EQ(got.Duration, 42);
  EXPECT_EQ(got.DocumentRevision, 1);
  EXPECT_TRUE(got.UpdatedAt.Equal(at));
  // Here an unknown id is an error, while the touch and aspect ratio writes below accept one
  // silently.
  Status missing = UpdateStoryboardDuration(store_, ctx_, "nope", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));

  // Unknown ids: nothing changes, no error.
  ZELNOR_EXPECT_OK(TouchStoryboard(store_, ctx_, "nope", at));
  ZELNOR_EXPECT_OK(UpdateStoryboardAspectRatio(store_, ctx_, "nope", "1:1", at));

  // Save-or-insert, then the bump.
  got.Title = "Saved";
  got.DocumentRevision = 100;  // never written
  statements_.Clear();
  ZELNOR_ASSERT_OK(UpdateStoryboard(store_, ctx_, &got));
  const std::vector<std::string> sql = statements_.Sql();
  // The four statements are BEGIN, the write of the whole record, the bump and COMMIT.
  ASSERT_EQ(sql.size(), 4u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_EQ(sql[2],
            "UPDATE \"storyboards\" SET \"document_revision\" = document_revision + 1 "
            "WHERE (id = $1)");
  EXPECT_EQ(sql[3], "COMMIT");
  StoryboardPO saved = Read("sb");
  EXPECT_EQ(saved.Title, "Saved");
  // The row was at 1 and the bump made it 2. Had the record's 100 been saved, the result would be
  // 101.
  EXPECT_EQ(saved.DocumentRevision, 2);
  EXPECT_TRUE(saved.UpdatedAt.Equal(clock_.StoredNow()));

  StoryboardPO fresh;
  fresh.ID = "sb-new";
  fresh.ProjectID = "p2";
  fresh.ThreadID = "t";
  fresh.DocumentRevision = 9;
  ZELNOR_ASSERT_OK(UpdateStoryboard(store_, ctx_, &fresh));
  // The same holds for an inserted row: the 9 in the record is ignored, the row starts at 0 and
  // the bump makes it 1.
  EXPECT_EQ(Read("sb-new").DocumentRevision, 1);
  StoryboardPO noID;
  EXPECT_FALSE(UpdateStoryboard(store_, ctx_, &noID).ok());

  // A fault in the bump rolls the write back.
  saved.Title = "Lost";
  statements_.Clear();
  // BEGIN is the first statement, the save the second and the bump the third, so the fault strikes
  // after the new title was sent but before the commit.
  statements_.FailAt(3, Error::New("injected"));
  EXPECT_FALSE(UpdateStoryboard(store_, ctx_, &saved).ok());
  EXPECT_EQ(Read("sb").Title, "Saved");
  EXPECT_EQ(Read("sb").DocumentRevision, 2);
}

// The cases run in order on one storyboard, each starting from the list and revision the previous
// one left. Inserting or moving a case changes the expected values of those after it.
TEST_F(StoryboardDocumentsTest, ResourceListEdits) {
  Add("sb", "p");
  const Time created = Read("sb").UpdatedAt;
  struct Case {
    const char* name;
    std::function<Status()> edit;
    std::vector<std::string> list;
    int64_t revision;
  };
  // Traced through the first case: "a" is appended, "" is skipped, the second "a" is already in
  // the grown list, and "b" is appended. That is one write, so the revision is 1. The vectors are
  // named variables because the lambdas capture them by reference and the operations take a span,
  // which owns nothing.
  const std::vector<std::string> aEmptyAB{"a", "", "a", "b"};
  const std::vector<std::string> present{"a", "b"};
  const std::vector<std::string> removeA{"a"};
  const Case cases[] = {
      {"add ids skips empty and repeated ones",
       [&] { return AddResourceIDsToStoryboard(store_, ctx_, "sb", aEmptyAB); },
       {"a", "b"},
       1},
      {"present ids still bump",
       [&] { return AddResourceIDsToStoryboard(store_, ctx_, "sb", present); },
       {"a", "b"},
       2},
      {"one present id writes nothing",
       [&] { return AddResourceIDToStoryboard(store_, ctx_, "sb", "b"); },
       {"a", "b"},
       2},
      {"an empty id is appended once",
       [&] { return AddResourceIDToStoryboard(store_, ctx_, "sb", ""); },
       {"a", "b", ""},
       3},
      {"", [&] { return AddResourceIDToStoryboard(store_, ctx_, "sb", ""); }, {"a", "b", ""}, 3},
      {"append a second copy",
       [&] { return AddResourceIDToStoryboard(store_, ctx_, "sb", "a"); },
       {"a", "b", ""},
       3},
  };
  // The revisions run 1, 2, 2, 3, 3, 3: adding several ids bumps even when the list stays the
  // same, adding a single id only when it is appended.
  for (const Case& c : cases) {
    clock_.Advance(std::chrono::seconds(1));
    Status st = c.edit();
    ZELNOR_ASSERT_OK(st) << c.name << ": " << st.error().Text();
    StoryboardPO got = Read("sb");
    EXPECT_EQ(List(got), c.list) << c.name;
    EXPECT_EQ(got.DocumentRevision, c.revision) << c.name;
  }
  // Both copies of an id go.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE storyboards SET resource_id_list = '[\"a\",\"b\",\"a\"]'"));
  // The raw UPDATE above stores a duplicate, which the add operations would not create. It leaves
  // the revision at 3, so the removal makes it 4.
  ZELNOR_ASSERT_OK(RemoveResourceIDsFromStoryboard(store_, ctx_, "sb", removeA));
  StoryboardPO got = Read("sb");
  EXPECT_EQ(List(got), std::vector<std::string>{"b"});
  EXPECT_EQ(got.DocumentRevision, 4);
  EXPECT_TRUE(got.UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_FALSE(got.UpdatedAt.Equal(created));
  const std::vector<std::string> removeB{"b"};
  ZELNOR_ASSERT_OK(RemoveResourceIDsFromStoryboard(store_, ctx_, "sb", removeB));
  std::vector<std::string> raw;
  // Reads the column as text because List would show an absent list as empty too.
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &raw, "SELECT resource_id_list::text FROM storyboards"));
  EXPECT_EQ(raw, std::vector<std::string>{"[]"});

  // The edit's statements: a locked read, then one update.
  statements_.Clear();
  ZELNOR_ASSERT_OK(AddResourceIDToStoryboard(store_, ctx_, "sb", "z"));
  const std::vector<std::string> sql = statements_.Sql();
  ASSERT_EQ(sql.size(), 4u);
  // The lock has to be taken by the read. Otherwise two edits could start from the same list, and
  // the later write would drop the id the earlier one added.
  EXPECT_EQ(sql[1],
            "SELECT \"storyboards\".* FROM \"storyboards\" WHERE (id = $1) ORDER BY "
            "\"storyboards\".\"id\" LIMIT 1 FOR UPDATE");
  EXPECT_EQ(sql[2],
            "UPDATE \"storyboards\" SET \"resource_id_list\" = $1, \"updated_at\" = $2, "
            "\"document_revision\" = document_revision + 1 WHERE (id = $3)");

  // Empty lists send nothing; unknown storyboards are not found.
  statements_.Clear();
  ZELNOR_EXPECT_OK(AddResourceIDsToStoryboard(store_, ctx_, "sb", {}));
  ZELNOR_EXPECT_OK(RemoveResourceIDsFromStoryboard(store_, ctx_, "sb", {}));
  EXPECT_EQ(statements_.Sent(), 0u);
  // All three calls run while the list is being built, before the first check in the loop body.
  for (Status st : {AddResourceIDToStoryboard(store_, ctx_, "nope", "x"),
                    AddResourceIDsToStoryboard(store_, ctx_, "nope", removeA),
                    RemoveResourceIDsFromStoryboard(store_, ctx_, "nope", removeA)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
  }
}

// Four tracks of "sb" cover unset, undecodable, empty and filled clip info, and a track of another
// storyboard holds a clip with the id being searched.
TEST_F(StoryboardDocumentsTest, TracksAndClips) {
  Add("sb", "p");
  // This is a single object where a list of clips is expected, so decoding fails although it
  // contains the id "c1".
  Track("t-bad", "sb", 1, R"({"id":"c1"})");
  Track("t-empty", "sb", 2, "[]");
  // Holds a null element, then c0 without a volume, then c1 with volume 0 and a key, "extra", that
  // decoding has to tolerate.
  Track("t-good", "sb", 3,
        R"([null,{"id":"c0","resource_id":"r0","start_time":0,"end_time":1,"source_start":0,)"
        R"("source_end":1,"clip_order":0,"is_user_modified":false,"status":"ready",)"
        R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z"},)"
        R"({"id":"c1","resource_id":"r1","volume":0,"extra":true,"start_time":1.5,"end_time":2,)"
        R"("source_start":0,"source_end":0.5,"clip_order":1,"is_user_modified":true,)"
        R"("status":"ready","created_at":"2024-01-02T03:04:05.25Z",)"
        R"("updated_at":"2024-01-02T03:04:05Z"}])");
  Track("t-other", "sb-other", 1, R"([{"id":"c1","resource_id":"elsewhere"}])");
  {
    // Built by hand because the helper always sets clip info and here it must stay unset. The
    // track is inserted last with order 0, so its place at the front comes from sorting and not
    // from insertion.
    StoryboardTrackPO t;
    t.ID = "t-null";
    t.StoryboardID = "sb";
    t.Type = "audio";
    t.TrackOrder = 0;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  }

  Result<std::vector<StoryboardTrackPO>> tracks = GetTracksByStoryboardID(store_, ctx_, "sb");
  ZELNOR_ASSERT_OK(tracks);
  std::vector<std::string> order;
  for (const StoryboardTrackPO& t : *tracks) order.push_back(t.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"t-null", "t-bad", "t-empty", "t-good"}));
  EXPECT_EQ((*tracks)[0].Volume, 30);  // the column default

  // The walk passes the unset, undecodable and empty tracks, then the null element and c0, before
  // it reaches c1 in t-good.
  Result<FindClipInStoryboardResult> found = FindClipInStoryboard(store_, ctx_, "sb", "c1");
  ZELNOR_ASSERT_OK(found);
  EXPECT_EQ(found->Track.ID, "t-good");
  EXPECT_EQ(found->Clip.ResourceID, "r1");
  ASSERT_TRUE(found->Clip.Volume.has_value());
  EXPECT_EQ(*found->Clip.Volume, 0);
  // The id differs only in case, which is enough to miss because the match is exact.
  Result<FindClipInStoryboardResult> miss = FindClipInStoryboard(store_, ctx_, "sb", "C1");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(orm::ErrRecordNotFound));

  Result<std::vector<std::optional<StoryboardClip>>> clips =
      GetClipsFromTrack(store_, ctx_, "t-good");
  ZELNOR_ASSERT_OK(clips);
  // The null element keeps its slot, so positions in the result are the positions in the stored
  // array.
  ASSERT_EQ(clips->size(), 3u);
  EXPECT_FALSE((*clips)[0].has_value());
  EXPECT_FALSE((*clips)[1]->Volume.has_value());
  for (const char* id : {"t-null", "t-empty"}) {
    Result<std::vector<std::optional<StoryboardClip>>> none = GetClipsFromTrack(store_, ctx_, id);
    ZELNOR_ASSERT_OK(none) << id;
    EXPECT_TRUE(none->empty()) << id;
  }
  // FindClipInStoryboard steps over this same track, but asking for its clips directly reports the
  // failure.
  EXPECT_FALSE(GetClipsFromTrack(store_, ctx_, "t-bad").has_value());  // the decoding error
  Result<std::vector<std::optional<StoryboardClip>>> absent = GetClipsFromTrack(store_, ctx_, "x");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Is(orm::ErrRecordNotFound));
}

// Storyboard "c" gets no track, so the page after "b" goes on with "d". The next page starts from
// the last id of the previous one, and the spaces around it are trimmed.
TEST_F(StoryboardDocumentsTest, LegacyCandidatesPageByIdAmongStoryboardsWithTracks) {
  for (const char* id : {"a", "b", "c", "d", "e"}) Add(id, std::string("p-") + id);
  for (const char* id : {"a", "b", "d", "e"}) Track(std::string("t-") + id, id, 0, "[]");
  Result<std::vector<std::string>> first =
      ListLegacyVideoEditorStoryboardIDs(store_, ctx_, "", std::nullopt, 2);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "b"}));
  Result<std::vector<std::string>> next =
      ListLegacyVideoEditorStoryboardIDs(store_, ctx_, " b ", std::nullopt, 2);
  ZELNOR_ASSERT_OK(next);
  EXPECT_EQ(*next, (std::vector<std::string>{"d", "e"}));

  // Changed at or after the time: the storyboard row, or one of its tracks.
  const Time since = clock_.Now().Add(std::chrono::seconds(10));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE storyboards SET updated_at = ? WHERE id = 'b'", since));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE storyboard_tracks SET updated_at = ? WHERE id = 't-e'", since));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE storyboards SET updated_at = ? WHERE id = 'c'", since));
  Result<std::vector<std::string>> changed =
      ListLegacyVideoEditorStoryboardIDs(store_, ctx_, "", since, 100);
  ZELNOR_ASSERT_OK(changed);
  // "b" qualifies by its own row and "e" by its track. "c" was changed as well but holds no track,
  // so it stays out.
  EXPECT_EQ(*changed, (std::vector<std::string>{"b", "e"}));

  for (int limit : {0, 101, -1}) {
    statements_.Clear();
    Result<std::vector<std::string>> bad =
        ListLegacyVideoEditorStoryboardIDs(store_, ctx_, "", std::nullopt, limit);
    ASSERT_FALSE(bad.has_value()) << limit;
    EXPECT_EQ(bad.error().Text(), "limit must be between 1 and 100");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // A default Database has no session. The limit is valid here, so the error can only come from
  // the missing session.
  Result<std::vector<std::string>> nil =
      ListLegacyVideoEditorStoryboardIDs(Database(), ctx_, "", std::nullopt, 1);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Text(), "database is nil");
  statements_.FailAt(1, Error::New("injected"));
  Result<std::vector<std::string>> failed =
      ListLegacyVideoEditorStoryboardIDs(store_, ctx_, "", std::nullopt, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "list Legacy Video Editor migration candidates: injected");
}

// Calls the operations with a context cancelled beforehand: those bound to it must fail without
// sending anything, the others must finish as usual.
TEST_F(StoryboardDocumentsTest, ADoneContextStopsOnlyTheOperationsThatRunWithIt) {
  Add("sb", "p");
  Add("sb-n", "p", "n");
  Track("t", "sb", 0, "[]");
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  // A complete stored record, so that the update below fails because of the context and not for
  // want of an id.
  StoryboardPO sb = Read("sb");
  StoryboardDocumentUpdate update;
  struct Case {
    const char* name;
    std::function<Status()> call;
    bool bound;  // runs with the caller's context
  };
  const std::vector<std::string> ids{"x"};
  const Case cases[] = {
      {"all by project",
       [&] { return DocumentCallStatus(GetAllStoryboardsByProjectID(store_, done, "p")); }, true},
      {"update", [&] { return UpdateStoryboard(store_, done, &sb); }, true},
      {"touch", [&] { return TouchStoryboard(store_, done, "sb", clock_.Now()); }, true},
      {"document",
       [&] { return DocumentCallStatus(UpdateStoryboardDocument(store_, done, "sb", update, 0)); },
       true},
      {"aspect",
       [&] { return UpdateStoryboardAspectRatio(store_, done, "sb", "1:1", clock_.Now()); }, true},
      {"duration", [&] { return UpdateStoryboardDuration(store_, done, "sb", 3); }, true},
      {"legacy page",
       [&] {
         return DocumentCallStatus(
             ListLegacyVideoEditorStoryboardIDs(store_, done, "", std::nullopt, 5));
       },
       true},
      {"get", [&] { return DocumentCallStatus(GetStoryboard(store_, done, "sb")); }, false},
      {"by project",
       [&] { return DocumentCallStatus(GetStoryboardByProjectID(store_, done, "p")); }, false},
      {"regulars", [&] { return DocumentCallStatus(GetStoryboardsByProjectID(store_, done, "p")); },
       false},
      {"by node",
       [&] {
         Result<StoryboardPO> r = GetStoryboardByWorkflowNodeID(store_, done, "p", "n");
         return DocumentCallStatus(r);
       },
       false},
      {"add one", [&] { return AddResourceIDToStoryboard(store_, done, "sb", "x"); }, false},
      {"add many", [&] { return AddResourceIDsToStoryboard(store_, done, "sb", ids); }, false},
      {"remove", [&] { return RemoveResourceIDsFromStoryboard(store_, done, "sb", ids); }, false},
      {"tracks", [&] { return DocumentCallStatus(GetTracksByStoryboardID(store_, done, "sb")); },
       false},
      {"track", [&] { return DocumentCallStatus(GetTrackByID(store_, done, "t")); }, false},
      {"clips", [&] { return DocumentCallStatus(GetClipsFromTrack(store_, done, "t")); }, false},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    if (c.bound) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().Is(context::Canceled)) << c.name << ": " << st.error().Text();
      // Nothing was recorded at all, so even the transaction of UpdateStoryboard did not get as
      // far as its BEGIN.
      EXPECT_TRUE(statements_.Statements().empty()) << c.name;
    } else {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
      // At least one statement shows that the call really reached the database and did not merely
      // return early with success.
      EXPECT_GT(statements_.Sent(), 0u) << c.name;
    }
  }
  // Kept out of the table because it needs a record of its own. The project is a new one, so the
  // insert cannot collide with the regular storyboard of "p".
  StoryboardPO created;
  created.ProjectID = "p-done";
  created.ThreadID = "t";
  ZELNOR_EXPECT_OK(CreateStoryboard(store_, done, &created));
}

}  // namespace
}  // namespace zelnor::database
