/*
 * Runs the template listing operations against a PostgreSQL database and compares the names, ids
 * or counts they return with rows each test has just inserted. Tests that touch the database share
 * a fixture with a handle, a context, a clock and a statement recorder; two of them need no
 * database and check the keyword normalisation and the rank expression alone. The recorder is
 * cleared after the setup and read after the call, which is how a test proves that a refused or
 * empty request sent nothing. Rows are usually built from one spec changed step by step, so a
 * field set for one row carries over to the next unless it is put back.
 */
#include "zelnor/database/publishing/templates/gallery_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templates/admin_listing.h"
#include "zelnor/database/publishing/templates/gallery_listing_internal.h"
#include "zelnor/database/publishing/templates/gallery_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::GalleryTemplateSpec;
using testsupport::GalleryTest;
using Strings = std::vector<std::string>;
using IDList = std::vector<int64_t>;

// Passes the keyword on untouched and leaves the other fields at their defaults, so trimming,
// lower-casing and escaping are left to the operation under test.
ApprovedPublishedTemplateFilter SearchFor(const std::string& keyword) {
  ApprovedPublishedTemplateFilter f;
  f.Search = keyword;
  return f;
}

// Both helpers record a failed call as a test failure and carry on, so one bad case in a loop does
// not hide the ones after it.
class GalleryListingTest : public GalleryTest {
 protected:
  // The default limit and offset of 0 mean no paging. A failed call returns an empty list, which
  // could pass for a legitimate "no match"; the recorded failure is what tells the two apart.
  Strings Listed(const ApprovedPublishedTemplateFilter& f, int limit = 0, int offset = 0) {
    Result<std::vector<TemplatesPO>> got =
        ListApprovedPublishedTemplatesExcluding(handle_, ctx_, f, limit, offset);
    ZELNOR_EXPECT_OK(got);
    return got ? Names(*got) : Strings{};
  }
  // A failed call gives -1, a value no count can have, so the caller's comparison fails as well.
  int64_t Counted(const ApprovedPublishedTemplateFilter& f) {
    Result<int64_t> got = CountApprovedPublishedTemplatesExcluding(handle_, ctx_, f);
    ZELNOR_EXPECT_OK(got);
    return got ? *got : -1;
  }
};

// Trimming covers Unicode white space such as U+00A0 and U+3000, not just ASCII. Lower-casing maps
// one character to one: U+0130 becomes a plain "i" with no combining dot, and U+1E9E becomes
// U+00DF rather than "ss". The characters "%", "_" and "\" pass through unchanged, because
// escaping belongs to the later step that builds the LIKE patterns.
TEST(NormalizeTemplateSearchKeywordTest, Cases) {
  const struct {
    std::string raw, want;
  } cases[] = {
      {"  Cats  ", "cats"},
      {"\t\u00a0Sunset Beach\u3000\n", "sunset beach"},
      {"   ", ""},
      {"", ""},
      {"\u0130STANBUL", "istanbul"},
      {"STRA\u1e9eE", "stra\u00dfe"},
      {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},
      {"100% A_B \\x", "100% a_b \\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeTemplateSearchKeyword(c.raw), c.want) << c.raw;
}

// Arguments bind to the placeholders by position, so a swapped pair would still be valid SQL but
// rank wrongly. The "_" in the keyword makes the two forms distinguishable: the equality tests
// take "a_b" as it is, the LIKE patterns take "a\_b".
TEST(TemplateSearchRankSQLTest, ArgumentsInOrder) {
  orm::Expr rank = templateSearchRankSQL("a_b");
  // Stops the test here on a wrong count, since the loop below indexes the arguments by the
  // expected size.
  ASSERT_EQ(rank.args().size(), 6u);
  const Strings want = {"a_b", "a_b", "a\\_b%", "a\\_b%", "%a\\_b%", "%a\\_b%"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rank.args()[i].value().text(), want[i]) << i;
  EXPECT_TRUE(rank.sql().starts_with("CASE WHEN LOWER(TRIM(templates.name)) = LOWER(?) THEN 0"));
  EXPECT_TRUE(rank.sql().ends_with("THEN 5 ELSE 6 END"));
}

// Our lower-casing and the database's LOWER (UTF-8 character type) agree beyond ASCII.
TEST_F(GalleryListingTest, LowerCasingAgreesWithTheDatabase) {
  // Covers letters where lower-casing rules may differ: the dotted capital I, the capital sharp s,
  // and the final sigma U+03C2, which is already lower case and must not be folded to U+03C3.
  for (const std::string s :
       {"\u0130stanbul", "STRA\u1e9eE stra\u00dfe", "\u03a3\u039f\u03a6\u0399\u0391 \u03c3\u03c2",
        "\u00c9COLE", "Caf\u00c9", "\u0414\u041e\u041c", "ABC"}) {
    std::string db;
    Result<bool> r = db_.ScanRow(ctx_, &db, "SELECT LOWER(?)", s);
    ASSERT_TRUE(r.has_value() && *r);
    // The keyword is lowered in this process but the stored name by the database. If the two
    // disagreed on a letter, a LIKE on that letter would find nothing even when the user typed the
    // name exactly.
    EXPECT_EQ(NormalizeTemplateSearchKeyword(s), db) << s;
  }
  AddTemplate("istanbul nights");
  AddTemplate("\u03c3\u03bf\u03c6\u03b9\u03b1");
  AddTemplate("Stra\u00dfe");
  EXPECT_EQ(Listed(SearchFor("\u0130STANBUL")), Strings{"istanbul nights"});
  EXPECT_EQ(Listed(SearchFor("\u03a3\u039f\u03a6")), Strings{"\u03c3\u03bf\u03c6\u03b9\u03b1"});
  EXPECT_EQ(Listed(SearchFor("STRA\u1e9eE")), Strings{"Stra\u00dfe"});
}

// The rows are inserted out of rank order, so ascending ids could not produce the expected list.
// For "sunset" the ranks are: "Sunset" 0, "Portrait" 1 through its author's bio title, "Sunset
// beach" 2, "Red sunset" 4. "Mountains" matches neither way and is filtered out, which leaves a
// count of 4.
TEST_F(GalleryListingTest, SearchRanksExactBioPrefixContains) {
  AddTemplate("Red sunset", 1);
  AddTemplate("Sunset beach", 2);
  AddTemplate("Portrait", 3);
  // The padding around the title makes the exact rank depend on trimming; untrimmed, "  Sunset "
  // would only contain the keyword and "Portrait" would drop behind "Red sunset".
  AddProfile(3, "  Sunset ");
  AddTemplate("Sunset", 4);
  AddTemplate("Mountains", 5);
  EXPECT_EQ(Listed(SearchFor("sunset")),
            (Strings{"Sunset", "Portrait", "Sunset beach", "Red sunset"}));
  EXPECT_EQ(Counted(SearchFor("sunset")), 4);
  // The bio title's prefix and contains ranks (3, 5) come after the name's of the same kind.
  AddProfile(6, "sunsets daily");
  // "Lake" gets rank 3 because "sunsets daily" starts with the keyword, and "Forest" below gets
  // rank 5 because "my sunset world" only contains it. They therefore land on either side of "Red
  // sunset" with rank 4.
  AddTemplate("Lake", 6);
  AddProfile(7, "my sunset world");
  AddTemplate("Forest", 7);
  EXPECT_EQ(Listed(SearchFor("SUNSET")),
            (Strings{"Sunset", "Portrait", "Sunset beach", "Lake", "Red sunset", "Forest"}));
}

// All four names start with "cat", so they share rank 2 and the review time decides, latest first.
// "cat b" precedes "cat a" because it was inserted first and has the lower id.
TEST_F(GalleryListingTest, TiesByIDAndUnreviewedLast) {
  GalleryTemplateSpec spec;
  spec.name = "cat unreviewed";
  spec.reviewedAt = std::nullopt;
  // The unreviewed row gets a later creation time than "cat newer", yet must still come last, so
  // creation time does not stand in for the missing review. PostgreSQL puts NULL first in a
  // descending sort unless told otherwise, so the order has to place it explicitly.
  spec.createdAt = Time::FromUnix(1800000000, 0);
  AddTemplate(spec);
  AddTemplate("cat b");
  AddTemplate("cat a");
  spec.name = "cat newer";
  spec.reviewedAt = Time::FromUnix(1700000100, 0);
  spec.createdAt = Time::FromUnix(1700000000, 0);
  AddTemplate(spec);
  EXPECT_EQ(Listed(SearchFor("cat")), (Strings{"cat newer", "cat b", "cat a", "cat unreviewed"}));
  // Without a keyword there is no rank to sort by, and the same review time and id order applies.
  EXPECT_EQ(Listed({}), (Strings{"cat newer", "cat b", "cat a", "cat unreviewed"}));
}

TEST_F(GalleryListingTest, LikesOrder) {
  GalleryTemplateSpec spec;
  spec.name = "few";
  spec.likes = 1;
  AddTemplate(spec);
  spec.name = "many";
  spec.likes = 9;
  // An older review time sets the two orders against each other: by likes "many" leads with 9 to
  // 1, by review time "few" does.
  spec.reviewedAt = Time::FromUnix(1600000000, 0);
  AddTemplate(spec);
  ApprovedPublishedTemplateFilter f;
  f.Order = "likes";
  EXPECT_EQ(Listed(f), (Strings{"many", "few"}));
  // The order value is matched case-sensitively. "LIKES" is not an error but falls back to the
  // review order, which reverses the result.
  f.Order = "LIKES";
  EXPECT_EQ(Listed(f), (Strings{"few", "many"}));
}

TEST_F(GalleryListingTest, KeywordsMatchLiterally) {
  for (const std::string name :
       {"100% real", "100 real", "a_b", "axb", "back\\slash", "backslash", "Cats club", "dogs"}) {
    AddTemplate(name);
  }
  // Names come in pairs that an unescaped pattern would confuse. "a_b" would also find "axb",
  // "100%" would also find "100 real", and a bare "%" would return all eight rows instead of the
  // one that holds a percent sign. In "k\s" a raw backslash would escape the "s" and find
  // "backslash" instead. The quoted SQL is plain text that no name contains.
  const struct {
    std::string search;
    Strings want;  // in the list order: rank, then ascending id
  } cases[] = {
      {"100%", {"100% real"}},
      {"a_b", {"a_b"}},
      {"k\\s", {"back\\slash"}},
      {"  Cats  ", {"Cats club"}},
      {"%", {"100% real"}},
      {"_", {"a_b"}},
      {"'; DROP TABLE templates; --", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Listed(SearchFor(c.search)), c.want) << c.search;
  // White space only is no search: everything, in review order.
  EXPECT_EQ(Listed(SearchFor(" \t ")).size(), 8u);
  EXPECT_EQ(Counted(SearchFor(" \t ")), 8);
}

TEST_F(GalleryListingTest, UnsendableKeywordsFailCleanly) {
  AddTemplate("cats");
  // The explicit length keeps the bytes after the NUL; built from the pointer alone, the string
  // would end at "ca" and be a valid keyword.
  const std::string nul("ca\0ts", 5);
  const struct {
    const char* name;
    std::string search;
    const Error* is;  // the error's sentinel, when it has one
  } cases[] = {
      {"nul", nul, &orm::ErrNulInText},
      {"invalid utf-8", "ca\xfft", nullptr},
      {"cut sequence", "caf\xc3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the setup and the previous case recorded, so the count at the end of the loop
    // covers only the three calls below.
    statements_.Clear();
    Error list =
        ErrorOf(ListApprovedPublishedTemplatesExcluding(handle_, ctx_, SearchFor(c.search), 10, 0));
    Error count =
        ErrorOf(CountApprovedPublishedTemplatesExcluding(handle_, ctx_, SearchFor(c.search)));
    // The id list must not be empty: an empty one returns early with success, and the keyword
    // error would not show.
    Error pinned = ErrorOf(FilterCreatorGalleryPinnedIDs(handle_, ctx_, {1}, SearchFor(c.search)));
    for (const Error& e : {list, count, pinned}) {
      ASSERT_FALSE(e.IsNil());
      if (c.is != nullptr) {
        EXPECT_TRUE(e.Is(*c.is)) << e.Text();
      } else {
        EXPECT_EQ(e.Text(), "template search keyword is not valid UTF-8");
      }
    }
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// A keyword of 10 KiB must go through the pattern and the rank expression whole. The letters
// around it in the stored name leave only the contains match, so the row is not found by equality
// or by prefix.
TEST_F(GalleryListingTest, LongKeyword) {
  const std::string keyword(10240, 'k');
  AddTemplate("x" + keyword + "y");
  AddTemplate("short");
  EXPECT_EQ(Listed(SearchFor(keyword)).size(), 1u);
  EXPECT_EQ(Counted(SearchFor(keyword)), 1);
}

// A certification counts from its start, inclusive, to its end, exclusive. At t the window of
// "ends now" has just closed and that of "starts now" has just opened. The names are sorted before
// comparing because only membership matters here.
TEST_F(GalleryListingTest, CreatorOnlyAtTheEvaluationTime) {
  const Time t = clock_.Now();
  const Time hour_before = t.Add(-std::chrono::hours(1));
  const Time hour_after = t.Add(std::chrono::hours(1));
  AddTemplate("ends now", 1);
  AddCertification(1, "featured", hour_before, t);
  AddTemplate("starts now", 2);
  AddCertification(2, "super", t);
  AddTemplate("revoked", 3);
  // The window has no end and began an hour ago, so the revocation time alone keeps this author
  // out.
  AddCertification(3, "featured", hour_before, std::nullopt, hour_before);
  AddTemplate("other level", 4);
  AddCertification(4, "basic", hour_before);
  AddTemplate("starts later", 5);
  AddCertification(5, "featured", hour_after);
  AddTemplate("open", 6);
  AddCertification(6, "featured", hour_before, hour_after);
  AddTemplate("uncertified", 7);
  ApprovedPublishedTemplateFilter f;
  f.CreatorOnly = true;  // the zero evaluation time: the session clock's now, t
  std::vector<std::string> got = Listed(f);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"open", "starts now"}));
  // Moving an explicit time one hour on swaps the edges: "open" ends at exactly this instant and
  // drops out, "starts later" begins at it and comes in, and "starts now" has no end and stays.
  f.EvaluationTime = hour_after;
  got = Listed(f);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"starts later", "starts now"}));
}

TEST_F(GalleryListingTest, FilterConditions) {
  GalleryTemplateSpec spec;
  spec.name = "ab";
  spec.tags = {"a", "b", "c"};
  spec.category = "film";
  const int64_t ab = AddTemplate(spec);
  spec.name = "a only";
  spec.tags = {"a"};
  AddTemplate(spec);
  // A template must carry every requested tag, in whatever order it stores them, and may carry
  // more. So "b", "a" passes here and "a", "b", "c" passes above, while "a only" fails for want of
  // "b".
  spec.name = "music ab";
  spec.tags = {"b", "a"};
  spec.category = "music";
  AddTemplate(spec);
  // From here each row has the wanted tags and category and breaks just one base condition. The
  // field is put back before the next row; otherwise a row could be left out for the previous
  // row's reason and its own condition would go untested.
  spec.name = "private";
  spec.category = "film";
  spec.visible = false;
  AddTemplate(spec);
  spec.visible = true;
  spec.name = "pending";
  spec.status = "pending";
  AddTemplate(spec);
  spec.status = "approved";
  spec.name = "unpublished";
  spec.published = false;
  AddTemplate(spec);
  spec.published = true;
  spec.name = "deleted";
  spec.deleted = true;
  AddTemplate(spec);

  ApprovedPublishedTemplateFilter f;
  f.Tags = {"a", "b"};
  std::vector<std::string> got = Listed(f);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"ab", "music ab"}));
  f.Category = "film";
  EXPECT_EQ(Listed(f), Strings{"ab"});
  // Excluding the one remaining row empties both the list and the count. The id that belongs to no
  // row has no effect.
  f.ExcludeIDs = {ab, 999999};
  EXPECT_EQ(Listed(f), Strings{});
  EXPECT_EQ(Counted(f), 0);
}

TEST_F(GalleryListingTest, PinnedIDsNarrowedToWhatTheGalleryShows) {
  const int64_t shown = AddTemplate("cats");
  GalleryTemplateSpec spec;
  spec.name = "cats private";
  spec.visible = false;
  const int64_t hidden = AddTemplate(spec);
  const int64_t other = AddTemplate("dogs");
  using Pins = std::map<int64_t, bool>;
  // The result is a map keyed by id, so a repeated id yields one entry. An id that does not pass
  // is absent rather than present with the value false, so callers must test for the key.
  const struct {
    const char* name;
    IDList ids;
    ApprovedPublishedTemplateFilter filter;
    Pins want;
  } cases[] = {
      {"repeats", {shown, shown, hidden}, {}, Pins{{shown, true}}},
      {"search", {shown, other}, SearchFor("CATS"), Pins{{shown, true}}},
      {"none pass", {hidden}, {}, Pins{}},
  };
  for (const auto& c : cases) {
    Result<Pins> got = FilterCreatorGalleryPinnedIDs(handle_, ctx_, c.ids, c.filter);
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // With no ids the answer is known to be empty, and no statement is spent on it.
  statements_.Clear();
  Result<Pins> empty = FilterCreatorGalleryPinnedIDs(handle_, ctx_, {}, {});
  ZELNOR_ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// A template that is approved and published but private is shown only by the reads that require
// is_published alone.
TEST_F(GalleryListingTest, PrivateTemplateOnlyInPublishedLists) {
  GalleryTemplateSpec spec;
  spec.name = "private";
  spec.user = 9;
  spec.visible = false;
  const int64_t id = AddTemplate(spec);
  // This list does not look at public visibility, so the private row appears here and in none of
  // the reads below.
  Result<std::vector<TemplatesPO>> all = ListTemplates(handle_, ctx_, "", "id", "asc", 0, 0);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(IDs(*all), IDList{id});
  EXPECT_EQ(Listed({}), Strings{});
  Result<std::vector<TemplatesPO>> byIDs = ListTemplatesByIDs(handle_, ctx_, {id});
  ZELNOR_ASSERT_OK(byIDs);
  EXPECT_TRUE(byIDs->empty());
  // The author's published list and its count also require public visibility, even though the
  // names speak only of publication.
  Result<std::vector<TemplatesPO>> byUser = ListPublishedTemplatesByUser(handle_, ctx_, 9, 0, 0);
  ZELNOR_ASSERT_OK(byUser);
  EXPECT_TRUE(byUser->empty());
  Result<int64_t> n = CountPublishedTemplatesByUser(handle_, ctx_, 9);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(GalleryListingTest, CallerOrdersAreCheckedBeforeAnyStatement) {
  AddTemplate("x");
  const struct {
    std::string column, direction;
  } bad[] = {
      {"name\"; DROP TABLE templates; --", "asc"},
      {"name;", "asc"},
      {" name", "asc"},
      {"name ", "asc"},
      {"", "asc"},
      {"Name", "asc"},
      {"unknown", "asc"},
      {"keep_previous_preview", "asc"},
      {"templates.name", "asc"},
      {"name", "sideways"},
      {"name", "asc;"},
      {"name", " desc"},
      {"name", "asc, id"},
  };
  // Column names and directions cannot be bound as parameters, so they become part of the
  // statement text and must match a known value exactly. Surrounding spaces, another letter case
  // in the column, or a table prefix are refused instead of being cleaned up.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.column + " " + c.direction);
    statements_.Clear();
    EXPECT_FALSE(ListTemplates(handle_, ctx_, "", c.column, c.direction, 0, 0).has_value());
    // The bad pair comes second, after a valid one, so checking only the first pair would not be
    // enough to pass.
    EXPECT_FALSE(ListTemplatesWithMultiOrder(handle_, ctx_, "", "", {"id", c.column},
                                             {"asc", c.direction}, 0, 0)
                     .has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(GalleryListingTest, CallerOrders) {
  GalleryTemplateSpec spec;
  spec.name = "b";
  spec.likes = 1;
  spec.category = "film";
  spec.tags = {"t"};
  AddTemplate(spec);
  spec.name = "a";
  spec.likes = 5;
  AddTemplate(spec);
  spec.name = "c";
  spec.likes = 3;
  spec.category = "music";
  spec.tags = {};
  AddTemplate(spec);
  // With likes b 1, a 5 and c 3, the descending order is a, c, b. In the mixed-case row "music"
  // sorts before "film" when descending, so c leads and the name orders the other two. When the
  // numbers of columns and directions differ, the whole order is dropped without an error.
  const struct {
    const char* name;
    Strings columns, directions;
    Strings want;  // sorted when the statement has no order
    bool ordered;
  } cases[] = {
      {"one desc", {"like_count"}, {"DESC"}, {"a", "c", "b"}, true},
      {"empty is ascending", {"name"}, {""}, {"a", "b", "c"}, true},
      {"mixed case", {"category", "name"}, {"Desc", "aSc"}, {"c", "a", "b"}, true},
      {"two columns one direction", {"name", "id"}, {"desc"}, {"a", "b", "c"}, false},
      {"none", {}, {}, {"a", "b", "c"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<std::vector<TemplatesPO>> got =
        ListTemplatesWithMultiOrder(handle_, ctx_, "", "", c.columns, c.directions, 0, 0);
    ZELNOR_ASSERT_OK(got);
    Strings names = Names(*got);
    // Without ORDER BY the database may return rows in any order, so only the set of names can be
    // compared.
    if (!c.ordered) std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
    ASSERT_EQ(statements_.Sql().size(), 1u);
    EXPECT_EQ(statements_.Sql()[0].find("ORDER BY") != std::string::npos, c.ordered);
  }
  Result<std::vector<TemplatesPO>> film =
      ListTemplates(handle_, ctx_, "film", "name", "desc", 0, 0);
  ZELNOR_ASSERT_OK(film);
  EXPECT_EQ(Names(*film), (Strings{"b", "a"}));
  // The category and tag leave "a" and "b" in name order; skipping one and taking one gives "b".
  Result<std::vector<TemplatesPO>> tagged =
      ListTemplatesWithMultiOrder(handle_, ctx_, "film", "t", {"name"}, {"asc"}, 1, 1);
  ZELNOR_ASSERT_OK(tagged);
  EXPECT_EQ(Names(*tagged), Strings{"b"});
  Result<int64_t> n = CountTemplates(handle_, ctx_, "", "t");
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
}

TEST_F(GalleryListingTest, PagingAppliesOnlyAboveZero) {
  for (const std::string name : {"a", "b", "c", "d"}) AddTemplate(name);
  // Zero and negative values mean "not set" and must stay out of the statement: LIMIT 0 would
  // return no rows, and PostgreSQL rejects a negative limit. The last case shows that an offset
  // applies without a limit.
  const struct {
    int limit, offset;
    Strings want;
  } cases[] = {
      {0, 0, {"a", "b", "c", "d"}},
      {-1, -1, {"a", "b", "c", "d"}},
      {2, 0, {"a", "b"}},
      {2, 1, {"b", "c"}},
      {0, 3, {"d"}},
  };
  for (const auto& c : cases) {
    Result<std::vector<TemplatesPO>> got =
        ListTemplates(handle_, ctx_, "", "name", "", c.limit, c.offset);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(Names(*got), c.want) << c.limit << " " << c.offset;
    // The gallery list has its own order rather than the name, so only the size of the page is
    // compared.
    EXPECT_EQ(Listed({}, c.limit, c.offset).size(), c.want.size());
  }
}

TEST_F(GalleryListingTest, AuthorReadsAndSums) {
  GalleryTemplateSpec spec;
  spec.user = 7;
  spec.likes = 2;
  spec.name = "old approved";
  spec.createdAt = Time::FromUnix(1600000000, 0);
  AddTemplate(spec);
  spec.name = "pending";
  spec.status = "pending";
  spec.createdAt = Time::FromUnix(1650000000, 0);
  AddTemplate(spec);
  spec.name = "unlisted";
  spec.status = "unlisted";
  spec.likes = 10;
  spec.createdAt = Time::FromUnix(1660000000, 0);
  const int64_t unlisted = AddTemplate(spec);
  // The deleted row keeps the status "unlisted" and the 10 likes of the row before it, so a read
  // that forgot the deletion would show in the sums: 24 likes instead of 14.
  spec.name = "deleted";
  spec.deleted = true;
  AddTemplate(spec);
  AddTemplate("someone else's", 8);
  Run("UPDATE templates SET process_view_count = 3, copy_count = 1 WHERE user_id = 7");

  Result<std::vector<TemplatesPO>> all = ListTemplatesByUser(handle_, ctx_, 7);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(Names(*all), (Strings{"unlisted", "pending", "old approved"}));
  Result<std::vector<TemplatesPO>> listed = ListTemplatesByUserWithStatus(handle_, ctx_, 7, 1, 1);
  ZELNOR_ASSERT_OK(listed);
  EXPECT_EQ(Names(*listed), Strings{"old approved"});
  EXPECT_EQ(*CountTemplatesByUserWithStatus(handle_, ctx_, 7), 2);
  Result<std::vector<TemplatesPO>> statuses =
      ListTemplatesByUserAndStatuses(handle_, ctx_, 7, {"approved", "unlisted"}, 0, 0);
  ZELNOR_ASSERT_OK(statuses);
  EXPECT_EQ(Names(*statuses), (Strings{"unlisted", "old approved"}));
  // An empty status list means no status condition and counts the three rows that are not deleted;
  // a status that no row has gives 0.
  EXPECT_EQ(*CountTemplatesByUserAndStatuses(handle_, ctx_, 7, {}), 3);
  EXPECT_EQ(*CountTemplatesByUserAndStatuses(handle_, ctx_, 7, {"rejected"}), 0);
  Result<std::vector<TemplatesPO>> published = ListPublishedTemplatesByUser(handle_, ctx_, 7, 5, 0);
  ZELNOR_ASSERT_OK(published);
  EXPECT_EQ(Names(*published), Strings{"old approved"});
  EXPECT_EQ(*CountPublishedTemplatesByUser(handle_, ctx_, 7), 1);

  EXPECT_EQ(*SumTemplateLikeCountByUser(handle_, ctx_, 7), 14);  // unlisted included
  // SQL's SUM over no rows is NULL, so an author without templates has to be turned into 0
  // explicitly.
  EXPECT_EQ(*SumTemplateLikeCountByUser(handle_, ctx_, 12345), 0);
  Result<TemplateProcessStats> stats = SumTemplateProcessStatsByUser(handle_, ctx_, 7);
  ZELNOR_ASSERT_OK(stats);
  // The update gave each of the author's rows 3 views and 1 copy. The approved and pending rows
  // make 6 and 2; counting the unlisted one too would give 9 and 3.
  EXPECT_EQ(stats->ProcessViewCount, 6);  // unlisted left out
  EXPECT_EQ(stats->CopyCount, 2);
  Result<TemplateProcessStats> none = SumTemplateProcessStatsByUser(handle_, ctx_, 12345);
  ZELNOR_ASSERT_OK(none);
  EXPECT_EQ(none->ProcessViewCount, 0);
  EXPECT_EQ(none->CopyCount, 0);
  (void)unlisted;
}

TEST_F(GalleryListingTest, ListTemplatesByIDs) {
  const int64_t a = AddTemplate("a");
  const int64_t b = AddTemplate("b");
  GalleryTemplateSpec spec;
  spec.name = "pending";
  spec.status = "pending";
  const int64_t pending = AddTemplate(spec);
  // An id that is unknown or belongs to a pending template is left out without an error, so the
  // result may be shorter than the request. The names are sorted because the order is not under
  // test.
  Result<std::vector<TemplatesPO>> got = ListTemplatesByIDs(handle_, ctx_, {b, pending, a, 424242});
  ZELNOR_ASSERT_OK(got);
  Strings names = Names(*got);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"a", "b"}));
  statements_.Clear();
  Result<std::vector<TemplatesPO>> none = ListTemplatesByIDs(handle_, ctx_, {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Each call gets arguments that would otherwise reach the database, such as {1} where an empty id
// list would send nothing anyway. Only the context can then be the reason that no statement goes
// out. A new listing operation needs its own entry here.
TEST_F(GalleryListingTest, DoneContextsSendNothing) {
  const ApprovedPublishedTemplateFilter search = SearchFor("x");
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ListTemplates",
           [&](const Context& c) {
             return ErrorOf(ListTemplates(handle_, c, "", "id", "", 0, 0));
           }},
          {"ListTemplatesWithMultiOrder",
           [&](const Context& c) {
             return ErrorOf(ListTemplatesWithMultiOrder(handle_, c, "", "t", {}, {}, 0, 0));
           }},
          {"CountTemplates",
           [&](const Context& c) { return ErrorOf(CountTemplates(handle_, c, "", "")); }},
          {"ListTemplatesByUser",
           [&](const Context& c) { return ErrorOf(ListTemplatesByUser(handle_, c, 1)); }},
          {"ListPublishedTemplatesByUser",
           [&](const Context& c) {
             return ErrorOf(ListPublishedTemplatesByUser(handle_, c, 1, 0, 0));
           }},
          {"CountPublishedTemplatesByUser",
           [&](const Context& c) { return ErrorOf(CountPublishedTemplatesByUser(handle_, c, 1)); }},
          {"ListTemplatesByUserAndStatuses",
           [&](const Context& c) {
             return ErrorOf(ListTemplatesByUserAndStatuses(handle_, c, 1, {"a"}, 0, 0));
           }},
          {"CountTemplatesByUserAndStatuses",
           [&](const Context& c) {
             return ErrorOf(CountTemplatesByUserAndStatuses(handle_, c, 1, {}));
           }},
          {"ListTemplatesByUserWithStatus",
           [&](const Context& c) {
             return ErrorOf(ListTemplatesByUserWithStatus(handle_, c, 1, 0, 0));
           }},
          {"CountTemplatesByUserWithStatus",
           [&](const Context& c) {
             return ErrorOf(CountTemplatesByUserWithStatus(handle_, c, 1));
           }},
          {"SumTemplateLikeCountByUser",
           [&](const Context& c) { return ErrorOf(SumTemplateLikeCountByUser(handle_, c, 1)); }},
          {"SumTemplateProcessStatsByUser",
           [&](const Context& c) { return ErrorOf(SumTemplateProcessStatsByUser(handle_, c, 1)); }},
          {"ListTemplatesByIDs",
           [&](const Context& c) { return ErrorOf(ListTemplatesByIDs(handle_, c, {1})); }},
          {"ListApprovedPublishedTemplatesExcluding",
           [&](const Context& c) {
             return ErrorOf(ListApprovedPublishedTemplatesExcluding(handle_, c, search, 10, 0));
           }},
          {"CountApprovedPublishedTemplatesExcluding",
           [&](const Context& c) {
             return ErrorOf(CountApprovedPublishedTemplatesExcluding(handle_, c, search));
           }},
          {"FilterCreatorGalleryPinnedIDs",
           [&](const Context& c) {
             return ErrorOf(FilterCreatorGalleryPinnedIDs(handle_, c, {1}, search));
           }},
      });
}

// 1,000 templates of one author tied on every key the lists order by (one instant, sort order 0, no
// likes), approved, published, public and with a staged revision in review: every paged list,
// read in pages of 20, of 1 and of 999, gives each template exactly once, in the order of its
// last key with the id after it in that key's direction.
TEST_F(GalleryListingTest, TiedRowsArePagedWholeByID) {
  Run("INSERT INTO templates (name, user_id, status, review_status, is_published, "
      "publicly_visible, like_count, view_count, remix_count, reviewed_at, created_at, updated_at) "
      "SELECT 't' || g, 1, 'approved', 'pending', true, true, 0, 0, 0, "
      "'2026-01-02 03:04:05+00', '2026-01-02 03:04:05+00', '2026-01-02 03:04:05+00' "
      "FROM generate_series(1, 1000) g");
  // Planned on the statistics of the 1,000 rows, as a database that has run a while is.
  Run("ANALYZE templates");
  // The ids are read back instead of being assumed to run from 1 to 1000, since the sequence need
  // not start at 1.
  ZELNOR_ASSERT_OK_AND_ASSIGN(const IDList ascending,
                              db_.Model<TemplatesPO>().Order("id").Pluck<int64_t>(ctx_, "id"));
  ASSERT_EQ(ascending.size(), 1000u);
  const IDList descending(ascending.rbegin(), ascending.rend());

  using Page = std::function<Result<std::vector<TemplatesPO>>(int limit, int offset)>;
  auto admin = [&](std::string orderBy, std::string dir, bool window = false) -> Page {
    AdminTemplateFilter f;
    f.OrderBy = std::move(orderBy);
    f.OrderDir = std::move(dir);
    if (window)
      f.Publication = AdminTemplatePublicationFilter{std::nullopt, Time::Now(), std::nullopt};
    // The filter is captured by value because the returned function outlives this call; a
    // reference to the local would dangle.
    return [this, f](int limit, int offset) {
      return ListAllTemplatesForAdminWithFilter(handle_, ctx_, f, limit, offset);
    };
  };
  struct Case {
    const char* name;
    Page page;
    const IDList* want;
  };
  // The direction of a caller's sort_order does not reach the id: both cases expect descending
  // ids. Ordering by created_at ascending does turn them, and with two orders the second one,
  // ascending, decides.
  const Case cases[] = {
      {"admin, default order", admin("", ""), &descending},
      {"admin, sort order ascending", admin("sort_order", "asc"), &descending},
      {"admin, sort order descending", admin("sort_order", "desc"), &descending},
      {"admin, like count descending", admin("like_count", "desc"), &descending},
      {"admin, creation ascending", admin("created_at", "asc"), &ascending},
      {"admin, publication window", admin("", "", true), &descending},
      {"pending queue",
       [&](int limit, int offset) {
         return ListPendingTemplatesWithSourceProjectType(handle_, ctx_, "", limit, offset);
       },
       &ascending},
      {"published by user",
       [&](int limit, int offset) {
         return ListPublishedTemplatesByUser(handle_, ctx_, 1, limit, offset);
       },
       &descending},
      {"by user and statuses",
       [&](int limit, int offset) {
         return ListTemplatesByUserAndStatuses(handle_, ctx_, 1, {"approved"}, limit, offset);
       },
       &descending},
      {"by user with status",
       [&](int limit, int offset) {
         return ListTemplatesByUserWithStatus(handle_, ctx_, 1, limit, offset);
       },
       &descending},
      {"templates by like count descending",
       [&](int limit, int offset) {
         return ListTemplates(handle_, ctx_, "", "like_count", "desc", limit, offset);
       },
       &descending},
      {"templates by id ascending",
       [&](int limit, int offset) {
         return ListTemplates(handle_, ctx_, "", "id", "asc", limit, offset);
       },
       &ascending},
      {"templates by two orders",
       [&](int limit, int offset) {
         return ListTemplatesWithMultiOrder(handle_, ctx_, "", "", {"like_count", "created_at"},
                                            {"desc", "asc"}, limit, offset);
       },
       &ascending},
      {"gallery",
       [&](int limit, int offset) {
         return ListApprovedPublishedTemplatesExcluding(handle_, ctx_, {}, limit, offset);
       },
       &ascending},
  };
  for (const Case& c : cases) {
    // Each page is a separate statement, and PostgreSQL may order tied rows differently as the
    // limit and offset change. Without the id as the final key, a row could appear on two pages
    // and another on none. With 999 the second page holds a single row.
    for (int size : {20, 1, 999}) {
      SCOPED_TRACE(std::string(c.name) + ", pages of " + std::to_string(size));
      IDList got;
      for (int offset = 0; offset < 1000; offset += size) {
        Result<std::vector<TemplatesPO>> rows = c.page(size, offset);
        ZELNOR_ASSERT_OK(rows);
        for (const TemplatesPO& t : *rows) got.push_back(t.ID);
      }
      // The number of distinct ids reveals repeated or lost rows separately from a wrong order,
      // which the next comparison catches.
      EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 1000u);
      EXPECT_EQ(got, *c.want);
    }
  }
  // The author's whole list, unpaged, in the same order.
  Result<std::vector<TemplatesPO>> byUser = ListTemplatesByUser(handle_, ctx_, 1);
  ZELNOR_ASSERT_OK(byUser);
  EXPECT_EQ(IDs(*byUser), descending);
}

}  // namespace
}  // namespace zelnor::database
