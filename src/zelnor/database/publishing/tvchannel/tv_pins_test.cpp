/*
 * Checks how a TV tab's pins are parsed, merged, read and edited, first as plain functions over
 * tables of cases and then against Postgres. The database tests seed templates, memberships and
 * pins with the fixture's helpers, read a tab to get its pins and their version, and hand that
 * version back to EditTVPins, which refuses one that no longer matches. The recorder statements_
 * shows what an edit wrote or makes one statement fail; it is cleared just before the call under
 * test so that seeding does not count. Tests with two sessions stop one at a chosen statement
 * while the other runs, so the overlap does not depend on timing.
 */
#include "zelnor/database/publishing/tvchannel/tv_pins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/publishing/tvchannel/tv_pins_internal.h"
#include "zelnor/database/publishing/tvchannel/tv_testing.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::TVChannelTest;
using testsupport::TVTemplateSpec;
using IDs = std::vector<int64_t>;

// Keeps the list order and includes inactive pins, so comparing the result checks positions as
// well as membership. The word struct is needed because a function named TVPins hides the type.
IDs PinIDs(const struct TVPins& pins) {
  IDs ids;
  for (const TVPin& p : pins.Items) ids.push_back(p.TemplateID);
  return ids;
}

// With only a version given, the edit asks for no order, no removal and no clear, which the merge
// answers with the list unchanged.
TVPinEdit PinEdit(const std::string& version, std::vector<std::string> ordered = {},
                  std::vector<std::string> removed = {}, bool clear = false) {
  TVPinEdit e;
  e.ExpectedVersion = version;
  e.OrderedIDs = std::move(ordered);
  e.RemovedIDs = std::move(removed);
  e.Clear = clear;
  return e;
}

// Characters around the digits make an id fail instead of being skipped, so " 7" and "7x" are not
// read as 7. The largest 64-bit value passes, and the next one up fails rather than being clamped
// or wrapped.
TEST(ParseTVIDsTest, Cases) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<IDs> want;  // nullopt: ErrTVInvalid
  };
  const Case cases[] = {
      {{}, IDs{}},
      {{"7", "12"}, IDs{7, 12}},
      {{"+7"}, IDs{7}},
      {{"007"}, IDs{7}},
      {{"9223372036854775807"}, IDs{9223372036854775807}},
      {{"0"}, std::nullopt},
      {{"-3"}, std::nullopt},
      {{"abc"}, std::nullopt},
      {{"7", "007"}, std::nullopt},
      {{"7", "7"}, std::nullopt},
      {{"+-3"}, std::nullopt},
      {{"+"}, std::nullopt},
      {{" 7"}, std::nullopt},
      {{"7x"}, std::nullopt},
      {{""}, std::nullopt},
      {{"9223372036854775808"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<IDs> got = parseTVIDs(c.ids);
    // The label shows the first id alone, so each case with several ids starting with "7" reads
    // "7,...". An empty list gets its own word because front() needs an element.
    std::string name = c.ids.empty() ? "none" : c.ids.front() + (c.ids.size() > 1 ? ",..." : "");
    if (c.want) {
      ZELNOR_ASSERT_OK(got) << name;
      EXPECT_EQ(*got, *c.want) << name;
    } else {
      // A fatal check, because error() on the next line has a meaning only when there is no value.
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_TRUE(got.error().Is(ErrTVInvalid)) << name;
    }
  }
}

// The expected lists fix the merge rule: an inactive pin keeps its place, the active ones fill the
// other places in the requested order, and new ids follow at the end. For the order 3, 1, 4 over
// 1, 2, 3, pin 2 stays second, 3 and 1 go around it and 4 comes last, giving 3, 2, 1, 4.
TEST(MergeTVPinsTest, Cases) {
  // A (1) active, X (2) inactive, B (3) active.
  struct TVPins current;
  // The third value is the reason a pin is inactive; an empty one marks it active.
  current.Items = {{1, "A", ""}, {2, "X", "unlisted"}, {3, "B", ""}};
  struct Case {
    const char* name;
    TVPinEdit edit;
    std::optional<IDs> order;  // nullopt: ErrTVInvalid
    IDs added;
  };
  // A non-empty order must name each active pin that is not being removed: 3 alone fails because 1
  // is active too, but 3 and 5 pass when 1 is removed. An empty order means no reordering, so
  // removing 1 without one gives 2, 3. Clear goes with neither an order nor a removal.
  const Case cases[] = {
      {"the merge example", PinEdit("v", {"3", "1", "4"}), IDs{3, 2, 1, 4}, {4}},
      {"no ids", PinEdit("v"), IDs{1, 2, 3}, {}},
      {"clear", PinEdit("v", {}, {}, true), IDs{}, {}},
      {"clear with an id", PinEdit("v", {"1"}, {}, true), std::nullopt, {}},
      {"clear with a removal", PinEdit("v", {}, {"1"}, true), std::nullopt, {}},
      {"remove one", PinEdit("v", {}, {"1"}), IDs{2, 3}, {}},
      {"remove the inactive pin", PinEdit("v", {}, {"2"}), IDs{1, 3}, {}},
      {"remove a pin that is not one", PinEdit("v", {}, {"9"}), std::nullopt, {}},
      {"ordered and removed", PinEdit("v", {"3", "1"}, {"1"}), std::nullopt, {}},
      {"an order leaves an active pin out", PinEdit("v", {"3"}), std::nullopt, {}},
      {"an inactive pin needs no mention", PinEdit("v", {"3", "1"}), IDs{3, 2, 1}, {}},
      {"a mention of an inactive pin is ignored", PinEdit("v", {"2", "3", "1"}), IDs{3, 2, 1}, {}},
      {"add without an order", PinEdit("v", {}, {}), IDs{1, 2, 3}, {}},
      {"remove and reorder", PinEdit("v", {"3", "5"}, {"1"}), IDs{2, 3, 5}, {5}},
      {"a bad id", PinEdit("v", {"0"}), std::nullopt, {}},
      {"a repeated id", PinEdit("v", {"3", "1", "003"}), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    Result<TVPinMerge> got = mergeTVPins(current, c.edit);
    if (c.order) {
      ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->order, *c.order) << c.name;
      // Holds just the ids that were not pinned before, such as 4 in the first case, while order
      // holds old and new pins together.
      EXPECT_EQ(got->added, c.added) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(ErrTVInvalid)) << c.name;
    }
  }
}

// The first id is 2^53 + 1, the smallest positive integer a double cannot hold. Written as a JSON
// number it could come back one lower from a reader that uses doubles, which is why the id has to
// be a string.
TEST(TVPinJSONTest, IDAsStringReasonLeftOutWhenEmpty) {
  struct TVPins pins;
  pins.Version = "v";
  Result<std::string> none = json::Marshal(pins);
  ZELNOR_ASSERT_OK(none);
  // An empty pin list is written as an empty array, neither null nor left out.
  EXPECT_EQ(*none, R"({"items":[],"pin_version":"v"})");
  pins.Items = {{9007199254740993, "a", ""}, {2, "", "missing"}};
  Result<std::string> text = json::Marshal(pins);
  ZELNOR_ASSERT_OK(text);
  // Only the empty reason is dropped; an empty name is still written, as the missing template 2
  // shows.
  EXPECT_EQ(*text,
            R"({"items":[{"template_id":"9007199254740993","name":"a"},)"
            R"({"template_id":"2","name":"","inactive_reason":"missing"}],"pin_version":"v"})");
  struct TVPins back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back));
  EXPECT_EQ(PinIDs(back), (IDs{9007199254740993, 2}));
  EXPECT_EQ(back.Items[1].Reason, "missing");
}

// Gives the tests two views of a tab: Read for the pins as callers get them, Rows for the stored
// rows behind them, where membership and position are separate columns.
class TVPinsTest : public TVChannelTest {
 protected:
  // A failed read is reported without ending the test and yields an empty pin list, so callers
  // need no check of their own before using the result.
  struct TVPins Read(const std::string& key) {
    Result<struct TVPins> p = TVPins(handle_, ctx_, key);
    ZELNOR_EXPECT_OK(p) << key << ": " << (p ? "" : p.error().Text());
    struct TVPins none;
    return p ? *p : none;
  }
  // (template_id, is_member, pin_sort_index) of a tab's rows, by template id.
  std::vector<std::tuple<int64_t, bool, std::optional<int64_t>>> Rows(const std::string& key) {
    // The position is optional because a member that is not pinned has a row with a null
    // pin_sort_index.
    std::vector<std::tuple<int64_t, bool, std::optional<int64_t>>> rows;
    ZELNOR_EXPECT_OK(
        db_.Scan(ctx_, &rows,
                 "SELECT template_id, is_member, pin_sort_index FROM "
                 "gallery_zelnor_tv_template_tabs WHERE tab_key = ? ORDER BY template_id",
                 key));
    return rows;
  }
};

// Several templates fail more than one check, so the reasons also show which check wins: missing,
// then unlisted, then outside_tv, then outside_tab.
TEST_F(TVPinsTest, ReasonsInTheirOrder) {
  int64_t active = AddTemplate({.name = "active"});
  // Deleted and pending at once; the expected "missing" shows that deletion is reported ahead of
  // the status.
  int64_t deleted = AddTemplate({.name = "gone", .status = "pending", .deleted = true});
  // Lacks the TV tag as well as approval, so "unlisted" has to win over "outside_tv".
  int64_t pending = AddTemplate({.name = "pending", .tags = {"other"}, .status = "pending"});
  int64_t unpublished = AddTemplate({.name = "draft", .published = false});
  int64_t hidden = AddTemplate({.name = "private", .visible = false});
  // Featured, so without its missing TV tag it would belong to featured_canvas. In film it is no
  // member either, and "outside_tv" still comes before "outside_tab".
  int64_t offTV = AddTemplate({.name = "off", .tags = {"other"}, .canvasQuality = "featured"});
  int64_t featured = AddTemplate({.name = "featured", .canvasQuality = "featured"});
  const IDs all = {active, deleted, pending, unpublished, hidden, offTV, featured};
  // Pins are stored directly because an edit would refuse the inactive templates. The index in the
  // list is the position, so the same list is the expected order in each tab.
  for (const char* tab : {"all", "featured_canvas", "film"}) {
    for (size_t i = 0; i < all.size(); ++i) Pin(all[i], tab, static_cast<int>(i));
  }
  // Adds membership to a row that already holds a pin; the position stays. The template named
  // active gets no such membership, hence its "outside_tab" in film.
  Member(featured, "film");
  struct Case {
    const char* tab;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"all", {"", "missing", "unlisted", "unlisted", "unlisted", "outside_tv", ""}},
      {"featured_canvas",
       {"outside_tab", "missing", "unlisted", "unlisted", "unlisted", "outside_tv", ""}},
      {"film", {"outside_tab", "missing", "unlisted", "unlisted", "unlisted", "outside_tv", ""}},
  };
  for (const Case& c : cases) {
    struct TVPins pins = Read(c.tab);
    ASSERT_EQ(pins.Items.size(), c.reasons.size()) << c.tab;
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      EXPECT_EQ(pins.Items[i].Reason, c.reasons[i]) << c.tab << " pin " << i;
    }
    EXPECT_EQ(PinIDs(pins), all) << c.tab;
    EXPECT_EQ(pins.Items[0].Name, "active");
    // The version follows from the tab key and the ids in order, inactive pins included, so it can
    // be computed here without asking the database.
    EXPECT_EQ(pins.Version, TVVersion(std::string(c.tab), all)) << c.tab;
  }
}

// Each case tries to append one new template to a tab. Being active is enough for "all",
// featured_canvas also wants the featured quality, and film wants membership.
TEST_F(TVPinsTest, NewPinsMustBeActivePinsOfTheTab) {
  int64_t member = AddTemplate();
  // Gives film a member that is not pinned, so the "not a member" case is refused for its own
  // template and not because the tab has no members.
  Member(member, "film");
  struct Case {
    const char* name;
    const char* tab;
    TVTemplateSpec spec;
    bool member;
    bool ok;
  };
  const Case cases[] = {
      {"deleted", "all", {.deleted = true}, false, false},
      {"not approved", "all", {.status = "rejected"}, false, false},
      {"not published", "all", {.published = false}, false, false},
      {"not public", "all", {.visible = false}, false, false},
      {"without the TV tag", "all", {.tags = {"x"}}, false, false},
      {"any active TV template in all", "all", {}, false, true},
      {"not featured", "featured_canvas", {.canvasQuality = "high"}, false, false},
      {"featured", "featured_canvas", {.canvasQuality = "featured"}, false, true},
      {"not a member", "film", {}, false, false},
      {"a member", "film", {}, true, true},
  };
  for (const Case& c : cases) {
    int64_t id = AddTemplate(c.spec);
    if (c.member) Member(id, c.tab);
    struct TVPins before = Read(c.tab);
    std::vector<std::string> order;
    // Names the active pins already in the tab, because an order that leaves one out is refused
    // with the same ErrTVInvalid and would hide the reason under test.
    for (const TVPin& p : before.Items) {
      if (p.Reason.empty()) order.push_back(std::to_string(p.TemplateID));
    }
    order.push_back(std::to_string(id));
    statements_.Clear();
    Result<struct TVPins> r = EditTVPins(handle_, ctx_, c.tab, PinEdit(before.Version, order), 2);
    if (c.ok) {
      ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
      // A new pin goes after the existing ones, whatever else the tab holds.
      EXPECT_EQ(PinIDs(*r).back(), id) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(ErrTVInvalid)) << c.name << ": " << r.error().Text();
      // The refusal has to come before the first write is sent; a rollback of written rows would
      // not satisfy this.
      EXPECT_TRUE(Writes().empty()) << c.name;
    }
  }
}

// Starts film as a, x, b with x inactive, then asks for b, a, c. Pin x keeps index 1, so the list
// becomes b, x, a, c with positions 0, 1, 2, 3, which read by template id are a 2, x 1, b 0, c 3.
TEST_F(TVPinsTest, EditWritesPositionsAndClears) {
  int64_t a = AddTemplate({.name = "A"});
  int64_t x = AddTemplate({.name = "X", .status = "unlisted"});
  int64_t b = AddTemplate({.name = "B"});
  int64_t c = AddTemplate({.name = "C"});
  // Without membership, a and b would read as inactive pins and the order could not move them, and
  // c would be refused as a new pin.
  for (int64_t id : {a, x, b, c}) Member(id, "film");
  Pin(a, "film", 0);
  Pin(x, "film", 1);
  Pin(b, "film", 2);
  struct TVPins before = Read("film");
  Result<struct TVPins> merged = EditTVPins(
      handle_, ctx_, "film",
      PinEdit(before.Version, {std::to_string(b), std::to_string(a), std::to_string(c)}), 8);
  ZELNOR_ASSERT_OK(merged);
  EXPECT_EQ(PinIDs(*merged), (IDs{b, x, a, c}));
  EXPECT_NE(merged->Version, before.Version);
  std::vector<std::optional<int64_t>> positions;
  for (auto& [id, isMember, index] : Rows("film")) positions.push_back(index);
  EXPECT_EQ(positions, (std::vector<std::optional<int64_t>>{2, 1, 0, 3}));  // a, x, b, c by id

  // The same order again writes nothing and answers the same pins.
  statements_.Clear();
  Result<struct TVPins> same = EditTVPins(
      handle_, ctx_, "film",
      PinEdit(merged->Version, {std::to_string(b), std::to_string(a), std::to_string(c)}), 8);
  ZELNOR_ASSERT_OK(same);
  EXPECT_EQ(same->Version, merged->Version);
  EXPECT_TRUE(Writes().empty());

  // Pins of "all" are pin-only rows; clear deletes them there and unpins the members of film.
  Result<struct TVPins> allPinned =
      EditTVPins(handle_, ctx_, "all",
                 PinEdit(Read("all").Version, {std::to_string(a), std::to_string(b)}), 8);
  ZELNOR_ASSERT_OK(allPinned);
  EXPECT_EQ(Rows("all").size(), 2u);
  for (const char* tab : {"all", "film"}) {
    // The version is read again for each tab, since the edits above changed it and an old one
    // would be refused.
    Result<struct TVPins> cleared =
        EditTVPins(handle_, ctx_, tab, PinEdit(Read(tab).Version, {}, {}, true), 8);
    ZELNOR_ASSERT_OK(cleared) << tab << ": " << cleared.error().Text();
    EXPECT_TRUE(cleared->Items.empty()) << tab;
  }
  EXPECT_TRUE(Rows("all").empty());
  auto film = Rows("film");
  // The clear also takes x, the inactive pin, and the four rows stay because they still carry the
  // membership.
  ASSERT_EQ(film.size(), 4u);
  for (auto& [id, isMember, index] : film) {
    EXPECT_TRUE(isMember);
    EXPECT_FALSE(index.has_value());
  }
}

// A hidden tab can be read and edited like a visible one, while an archived tab counts as not
// found although its row exists. A bad version matters to the edit alone, so those cases still
// expect the read to succeed.
TEST_F(TVPinsTest, TabsAndVersions) {
  Run("INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order, archived_at) VALUES "
      "('old', 'Old', 9, now())");
  int64_t id = AddTemplate();
  Member(id, "music");
  struct Case {
    const char* name;
    const char* tab;
    std::string version;  // "current" for the tab's own
    Error want;
  };
  const Case cases[] = {
      {"hidden tab", "music", "current", Error()},
      {"archived tab", "old", "current", ErrTVNotFound},
      {"unknown tab", "nope", "current", ErrTVNotFound},
      {"empty version", "music", "", ErrTVInvalid},
      {"stale version", "music", "stale", ErrTVChanged},
  };
  for (const Case& c : cases) {
    Result<struct TVPins> read = TVPins(handle_, ctx_, c.tab);
    if (c.want.Is(ErrTVNotFound)) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_TRUE(read.error().Is(ErrTVNotFound)) << c.name;
    } else {
      ZELNOR_ASSERT_OK(read) << c.name << ": " << read.error().Text();
    }
    std::string version = c.version == "current" ? (read ? read->Version : "x") : c.version;
    statements_.Clear();
    Result<struct TVPins> r =
        EditTVPins(handle_, ctx_, c.tab, PinEdit(version, {std::to_string(id)}), 3);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
      EXPECT_TRUE(Writes().empty()) << c.name;
    } else {
      ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(PinIDs(*r), IDs{id});
    }
  }
}

// Eight edits start from the same version, each pinning a different template. The first to commit
// changes the version, so the other seven must fail with ErrTVChanged instead of overwriting its
// list.
TEST_F(TVPinsTest, OneOfEightPinEditsWins) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(std::to_string(AddTemplate()));
  const std::string version = Read("all").Version;
  // One session for each writer, so that the edits overlap in the database rather than queue on a
  // shared connection.
  std::vector<orm::Session> sessions;
  for (int i = 0; i < 8; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(*s);
  }
  // Sized before the threads start; each writes its own slot, so the vector needs no lock.
  std::vector<Error> errors(8);
  testsupport::RunAtOnce(8, [&](int i) {
    errors[i] = ErrorOf(
        EditTVPins(Database(sessions[i], false), ctx_, "all", PinEdit(version, {ids[i]}), i));
  });
  int won = 0;
  for (const Error& e : errors) {
    if (!e) {
      ++won;
    } else {
      EXPECT_TRUE(e.Is(ErrTVChanged)) << e.Text();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Read("all").Items.size(), 1u);
}

// The two tabs have different pins locks, so the catalog lock is what makes the second edit wait.
// Both succeed in the end, because a version depends on its own tab's pins and the edit of "all"
// leaves film's unchanged.
TEST_F(TVPinsTest, PinEditsOfTwoTabsSerialiseOnTheCatalogLock) {
  int64_t id = AddTemplate();
  Member(id, "film");
  const std::string allVersion = Read("all").Version;
  const std::string filmVersion = Read("film").Version;
  testsupport::StatementPause beforeCommit(testsupport::NthStatement("COMMIT", 1));
  orm::Options paused;
  paused.observer = beforeCommit.Observer();
  Result<orm::Session> first = OpenSession(paused);
  Result<orm::Session> second = OpenSession();
  ASSERT_TRUE(first.has_value() && second.has_value());
  Error firstErr, secondErr;
  std::thread one([&] {
    firstErr = ErrorOf(EditTVPins(Database(*first, false), ctx_, "all",
                                  PinEdit(allVersion, {std::to_string(id)}), 1));
  });
  // The second edit may start only once the first stands before its COMMIT. Its advisory locks
  // belong to the transaction, so they are held at that point.
  ASSERT_TRUE(beforeCommit.WaitReached());
  std::atomic<bool> secondDone{false};
  std::thread two([&] {
    secondErr = ErrorOf(EditTVPins(Database(*second, false), ctx_, "film",
                                   PinEdit(filmVersion, {std::to_string(id)}), 2));
    secondDone = true;
  });
  bool waiting = false;
  // Asks the database whether a session is waiting instead of trusting one fixed sleep. It gives
  // up after 600 rounds of 10 ms, about six seconds.
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = AdvisoryWaiters() == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not a fatal check: returning here would destroy threads that were not joined, which ends the
  // whole process.
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(secondDone);
  beforeCommit.Release();
  one.join();
  two.join();
  EXPECT_FALSE(firstErr) << firstErr.Text();
  EXPECT_FALSE(secondErr) << secondErr.Text();
  EXPECT_EQ(PinIDs(Read("all")), IDs{id});
  EXPECT_EQ(PinIDs(Read("film")), IDs{id});
}

TEST_F(TVPinsTest, LockOrderInterleavings) {
  // Pin edits lock the catalog, then the tab's pins; catalog edits the catalog alone. Each case
  // stops the first writer at a statement and sees the second wait for an advisory lock.
  int64_t id = AddTemplate();
  Member(id, "film");
  struct Case {
    const char* name;
    bool firstPins;       // the first writer edits film's pins (else renames music)
    const char* pauseAt;  // the statement the first writer stops before
    int nth;
    bool secondPins;
    Error secondWant;
  };
  // In the first case the pause comes before the second advisory lock, so the pin edit holds the
  // catalog lock alone and the rename must still wait. In the second both edits carry the same
  // version, which is stale once the first commits. In the third the rename of music leaves film's
  // pins as they were, so the waiting edit's version still holds.
  const Case cases[] = {
      {"pin edit holds the catalog, before its pins lock", true, "SELECT pg_advisory_xact_lock", 2,
       false, Error()},
      {"pin edit before commit, a pin edit of the same tab", true, "COMMIT", 1, true, ErrTVChanged},
      {"catalog edit before commit, a pin edit", false, "COMMIT", 1, true, Error()},
  };
  // Gives each rename a new name, so it is a real change. No case has two renaming writers, so the
  // two threads do not share the counter.
  int round = 0;
  for (const Case& c : cases) {
    // Unpins the template left by the round before; otherwise the next pin edit would ask for the
    // list that is already there and write nothing.
    Run("UPDATE gallery_zelnor_tv_template_tabs SET pin_sort_index = NULL");
    const std::string pinVersion = Read("film").Version;
    const std::string catalogVersion = CatalogVersion();
    // Both writers use the versions read above, before either starts, so the second acts on what
    // it knew before the first committed.
    auto write = [&](const orm::Session& s, bool pins) -> Error {
      if (pins) {
        return ErrorOf(EditTVPins(Database(s, false), ctx_, "film",
                                  PinEdit(pinVersion, {std::to_string(id)}), 1));
      }
      TVTabEdit rename;
      rename.ExpectedVersion = catalogVersion;
      rename.Name = "Music " + std::to_string(++round);
      return ErrorOf(EditTVCatalog(Database(s, false), ctx_, "rename", "music", rename, 1));
    };
    testsupport::StatementPause pause(testsupport::NthStatement(c.pauseAt, c.nth));
    orm::Options paused;
    paused.observer = pause.Observer();
    Result<orm::Session> first = OpenSession(paused);
    Result<orm::Session> second = OpenSession();
    ASSERT_TRUE(first.has_value() && second.has_value());
    Error firstErr, secondErr;
    std::thread one([&] { firstErr = write(*first, c.firstPins); });
    ASSERT_TRUE(pause.WaitReached()) << c.name;
    std::atomic<bool> secondDone{false};
    std::thread two([&] {
      secondErr = write(*second, c.secondPins);
      secondDone = true;
    });
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting; ++i) {
      waiting = AdvisoryWaiters() == 1;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting) << c.name;
    EXPECT_FALSE(secondDone) << c.name;
    pause.Release();
    one.join();
    two.join();
    EXPECT_FALSE(firstErr) << c.name << ": " << firstErr.Text();
    if (c.secondWant) {
      EXPECT_TRUE(secondErr.Is(c.secondWant)) << c.name << ": " << secondErr.Text();
    } else {
      EXPECT_FALSE(secondErr) << c.name << ": " << secondErr.Text();
    }
    // Closes both sessions within the round, while the pause that the first one's observer comes
    // from still exists.
    first->Close();
    second->Close();
  }
}

TEST_F(TVPinsTest, AReadSeesOneSnapshot) {
  int64_t a = AddTemplate();
  int64_t b = AddTemplate();
  Pin(a, "all", 0);
  const struct TVPins old = Read("all");
  // The read stops before its pin query, after its snapshot was taken by the catalog query; an edit
  // commits meanwhile.
  testsupport::StatementPause beforePins(testsupport::NthStatement("SELECT tt.template_id", 1));
  orm::Options paused;
  paused.observer = beforePins.Observer();
  Result<orm::Session> reader = OpenSession(paused);
  ZELNOR_ASSERT_OK(reader);
  Result<struct TVPins> seen;
  std::thread read([&] { seen = TVPins(Database(*reader, false), ctx_, "all"); });
  ASSERT_TRUE(beforePins.WaitReached());
  // Returns while the reader is still stopped, so a read holds no lock that an edit needs.
  Result<struct TVPins> edited = EditTVPins(
      handle_, ctx_, "all", PinEdit(old.Version, {std::to_string(b), std::to_string(a)}), 1);
  ZELNOR_ASSERT_OK(edited);
  beforePins.Release();
  read.join();
  ZELNOR_ASSERT_OK(seen);
  // The reader gets the list from before the edit together with the version of that list, although
  // b, a is already committed.
  EXPECT_EQ(PinIDs(*seen), IDs{a});
  EXPECT_EQ(seen->Version, old.Version);

  // Racing reads and edits: every read is one list with its own version.
  std::vector<std::string> versions = {edited->Version};
  std::vector<Result<struct TVPins>> reads(4);
  std::vector<orm::Session> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(*OpenSession());
  // Task 4 swaps b, a to a, b while tasks 0 to 3 read, each on its own session.
  testsupport::RunAtOnce(5, [&](int i) {
    if (i == 4) {
      (void)EditTVPins(handle_, ctx_, "all",
                       PinEdit(edited->Version, {std::to_string(a), std::to_string(b)}), 1);
      return;
    }
    reads[i] = TVPins(Database(sessions[i], false), ctx_, "all");
  });
  for (const Result<struct TVPins>& r : reads) {
    ZELNOR_ASSERT_OK(r);
    // Computes the version again from the ids the read returned; ids from one side of the edit
    // with a version from the other would not match.
    EXPECT_EQ(r->Version, TVVersion(std::string("all"), PinIDs(*r)));
    EXPECT_TRUE(PinIDs(*r) == (IDs{b, a}) || PinIDs(*r) == (IDs{a, b}));
  }
}

// Swaps two pins and makes the last write fail, after the upsert has already stored the new
// positions. Finding a, b afterwards shows that the whole edit was undone.
TEST_F(TVPinsTest, AFailedUnpinRollsThePositionsBack) {
  int64_t a = AddTemplate();
  int64_t b = AddTemplate();
  Member(a, "film");
  Member(b, "film");
  Pin(a, "film", 0);
  Pin(b, "film", 1);
  const struct TVPins before = Read("film");
  // Resets the count, so that BEGIN is statement one for the fault set below.
  statements_.Clear();
  // BEGIN, two locks, catalog, pins, upsert, delete, then the unpin: the eighth statement.
  statements_.FailAt(8, Errorf("injected unpin fault"));
  Result<struct TVPins> r = EditTVPins(
      handle_, ctx_, "film", PinEdit(before.Version, {std::to_string(b), std::to_string(a)}), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("injected unpin fault"), std::string::npos) << r.error().Text();
  // Copied before the reads further down add statements of their own. Index 7 is the eighth
  // statement, and the size check guards that access.
  std::vector<std::string> sql = statements_.Sql();
  ASSERT_GE(sql.size(), 8u);
  EXPECT_TRUE(
      sql[7].starts_with("UPDATE gallery_zelnor_tv_template_tabs SET pin_sort_index = NULL"))
      << sql[7];
  // The catalog lock first, then the tab's pins lock.
  std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  // Index 0 is BEGIN, so the locks are at 1 and 2. Taking them in one fixed order keeps two edits
  // from each holding the lock the other wants.
  EXPECT_EQ(sent[1].args.at(0).text(), "gallery/zelnor_tv/catalog");
  EXPECT_EQ(sent[2].args.at(0).text(), "gallery/zelnor_tv/pins/film");
  EXPECT_EQ(PinIDs(Read("film")), (IDs{a, b}));
  EXPECT_EQ(Read("film").Version, before.Version);
}

}  // namespace
}  // namespace zelnor::database
