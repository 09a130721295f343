/*
 * Runs the schema release against PostgreSQL databases in chosen starting states and compares the
 * receipt or error text, the statements sent and the stored rows with exact expectations. Most
 * tests arrange a state through the main database, clear the statement record, call the release in
 * one mode and then inspect what it sent. The record accumulates over a test, so the clear has to
 * come right before the run being judged. Where several cases share one database, a case undoes or
 * rebuilds its change so that the next one starts from a known state. The last tests check the
 * index text normalisation without a database and inserts made while a large release builds its
 * indexes.
 */
#include "zelnor/database/publishing/tvrelease/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/templates/schema.h"
#include "zelnor/database/publishing/tvrelease/clock_internal.h"
#include "zelnor/database/publishing/tvrelease/release_internal.h"
#include "zelnor/database/publishing/tvrelease/tvrelease_testing.h"

namespace zelnor::database::testsupport {
namespace {

using tvrelease::Mode;
using tvrelease::Receipt;

// Holds the shortcuts for the release tests; the databases, the pool pins and the statement record
// come from the base fixture.
class TVReleaseRunTest : public TVReleaseTest {
 protected:
  // A null ops is replaced by opsDB_, so this helper cannot express "no operations database"; a
  // test that needs that calls tvrelease::Run itself.
  Result<Receipt> Release(const Mode& mode, const OperationsDatabase* ops = nullptr) {
    return tvrelease::Run(mainDB_, ctx_, ops == nullptr ? &opsDB_ : ops, mode);
  }

  // A complete database: one apply with two eligible pool templates.
  void Complete() {
    int64_t a = AddTemplate();
    int64_t b = AddTemplate();
    PoolPins({b, a});
    Result<Receipt> r = Release(Mode::Apply());
    ZELNOR_ASSERT_OK(r);
  }

  // Matches a case-sensitive substring anywhere in a recorded statement. "advisory_lock" therefore
  // finds pg_try_advisory_lock and pg_advisory_lock, but not the transaction form
  // pg_advisory_xact_lock.
  bool SentAny(std::string_view fragment) {
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(TVReleaseRunTest, ApplyOnABaseDatabaseCreatesEverythingAndAgainFindsItInPlace) {
  // The hidden template is pinned between the two visible ones, so the seed has to close the gap:
  // b gets position 0 and a gets 1, not 2. It also explains the receipt's source=3 inserted=2.
  int64_t hidden = AddTemplate({.visible = false});
  int64_t a = AddTemplate();
  int64_t b = AddTemplate();
  PoolPins({b, hidden, a});

  Result<Receipt> r = Release(Mode::Apply());
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->Applied);
  EXPECT_EQ(r->String(),
            "database=video_gateway migration=created template_columns=12 tv_tables=2 "
            "verified_indexes=5 presets=7 all_pins=2 orphan_keys=0 empty_rows=0 "
            "initialization=source=3 inserted=2");
  EXPECT_EQ(AllPins(), (std::vector<std::tuple<int64_t, int64_t>>{{b, 0}, {a, 1}}));
  // Taken after the first apply and compared at the very end, so neither the second apply nor the
  // verify run may change the contents.
  const std::string before = Dump();

  statements_.Clear();
  Result<Receipt> again = Release(Mode::Apply());
  ZELNOR_ASSERT_OK(again);
  EXPECT_FALSE(again->Applied);
  EXPECT_EQ(again->String(),
            "database=video_gateway migration=existing template_columns=12 tv_tables=2 "
            "verified_indexes=5 presets=7 all_pins=2 orphan_keys=0 empty_rows=0 "
            "initialization=preserved existing pins");
  EXPECT_TRUE(Writes().empty()) << Writes().front();
  EXPECT_FALSE(SentAny("CREATE INDEX"));

  statements_.Clear();
  Result<Receipt> verified = Release(Mode::Verify());
  ZELNOR_ASSERT_OK(verified);
  // Receipt equality includes Applied, which String() leaves out, so this also requires that
  // verify reports no repair.
  EXPECT_EQ(*verified, *again);
  EXPECT_FALSE(SentAny("advisory_lock"));
  EXPECT_EQ(Dump(), before);
}

// Each state here has all its columns and indexes in place by name but breaks a rule, so the
// writing modes must refuse it just as verify does, without sending a write.
TEST_F(TVReleaseRunTest, WhatIsNotMerelyIncompleteIsNeverRepaired) {
  Complete();
  struct Case {
    const char* name;
    const char* arrange;
    const char* want;
    const char* undo;
    // Needed for the changed column type. The verification counts 25 of 26 matching columns and
    // calls that incomplete, which is where verify stops. The writing modes go on to the repair,
    // which finds all 26 columns present with one mismatch and refuses the shape.
    const char* verifyWant = nullptr;  // when "verify" says otherwise
  };
  // The two bad membership rows each trip one counter only: 'ghost' is a member row of a tab that
  // does not exist, while the 'film' row names an existing tab but is neither member nor pinned.
  const std::vector<Case> cases = {
      {"a primary key missing",
       "ALTER TABLE gallery_zelnor_tv_tabs DROP CONSTRAINT gallery_zelnor_tv_tabs_pkey",
       "unexpected TV primary keys: 1 of two match",
       "ALTER TABLE gallery_zelnor_tv_tabs ADD PRIMARY KEY (key)"},
      {"an orphan membership",
       "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, is_member) SELECT "
       "min(id), 'ghost', true FROM templates",
       "invalid TV catalog: featured=true orphan_keys=1 empty_rows=0",
       "DELETE FROM gallery_zelnor_tv_template_tabs WHERE tab_key = 'ghost'"},
      {"an empty row",
       "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key) SELECT min(id), 'film' "
       "FROM templates",
       "invalid TV catalog: featured=true orphan_keys=0 empty_rows=1",
       "DELETE FROM gallery_zelnor_tv_template_tabs WHERE tab_key = 'film'"},
      {"a column of another type", "ALTER TABLE templates ALTER COLUMN video_language TYPE text",
       "unrecognized existing TV schema: 26/26 columns present, 25 match; inspect before retrying",
       "ALTER TABLE templates ALTER COLUMN video_language TYPE character varying(16)",
       "Zelnor TV migration incomplete: 25 of 26 base columns match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Main(c.arrange);
    // All three modes run on the same broken state, which works because a refused run leaves it as
    // it was.
    for (const Mode& mode : {Mode::Verify(), Mode::Apply(), Mode::DevStartup()}) {
      SCOPED_TRACE(mode.value);
      statements_.Clear();
      Result<Receipt> r = Release(mode);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(),
                mode == Mode::Verify() && c.verifyWant != nullptr ? c.verifyWant : c.want);
      EXPECT_TRUE(Writes().empty());
    }
    // Restores the complete database; without it the next case would fail with this case's
    // message.
    Main(c.undo);
  }
}

TEST_F(TVReleaseRunTest, VerifyOnAnIncompleteDatabaseWritesNothing) {
  const std::string before = Dump();
  Result<Receipt> r = Release(Mode::Verify());
  ASSERT_FALSE(r.has_value());
  // The error kind matters besides the text: errIncomplete is what lets a writing mode go on to
  // the repair.
  EXPECT_TRUE(r.error().Is(tvrelease::errIncomplete)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "Zelnor TV migration incomplete: 0 of 26 base columns match");
  EXPECT_TRUE(Writes().empty());
  EXPECT_FALSE(SentAny("advisory_lock"));
  EXPECT_EQ(Dump(), before);

  // Complete but for one index.
  Complete();
  // With all columns matching, the verification gets as far as the indexes and can name the one
  // that is missing.
  Main("DROP INDEX idx_templates_tag_gin");
  statements_.Clear();
  r = Release(Mode::Verify());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Zelnor TV migration incomplete: missing indexes idx_templates_tag_gin");
  EXPECT_TRUE(Writes().empty());
}

TEST_F(TVReleaseRunTest, RefusesAnotherDatabaseOrMissingBaseColumnsBeforeAnyLock) {
  // db_ is a test database of another name with the same base table.
  Exec(db_, std::string(kTVBaseTemplatesDDL));
  // Read from the server because the refusal quotes the actual database name.
  const std::string other = One<std::string>(db_, "SELECT current_database()");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Database handle;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another database", [] {}, Database(db_, false),
       "unexpected TV works database \"" + other + "\" or missing base template columns"},
      {"no review_content", [&] { Main("ALTER TABLE templates DROP COLUMN review_content"); },
       mainDB_, "unexpected TV works database \"video_gateway\" or missing base template columns"},
      {"tag of another type",
       [&] {
         Main("ALTER TABLE templates ALTER COLUMN tag TYPE text USING array_to_string(tag, ',')");
       },
       mainDB_, "unexpected TV works database \"video_gateway\" or missing base template columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    statements_.Clear();
    Result<Receipt> r = tvrelease::Run(c.handle, ctx_, &opsDB_, Mode::Apply());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // The name and the base columns are judged from a single statement, so a refused run has sent
    // exactly one and has not reached the lock.
    EXPECT_EQ(statements_.Sent(), 1u);
    EXPECT_FALSE(SentAny("advisory_lock"));
    // pg_locks lists the advisory locks of the whole server; the database filter limits the count
    // to those taken in the main database. It is asked over a separate session, so it would also
    // see a lock left behind by the run's own connection.
    EXPECT_EQ(One(lock_,
                  "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                  "database = (SELECT oid FROM pg_database WHERE datname = "
                  "'video_gateway')"),
              0);
  }
}

TEST_F(TVReleaseRunTest, RefusesIndexesOfTheRightNameWithAnotherDefinition) {
  struct Case {
    const char* name;
    const char* rebuild;
    const char* index;
  };
  // Each rebuild keeps the expected index name, so a check by name alone would find nothing
  // missing. The invalid case sets indisvalid by hand to get the state that a failed CREATE INDEX
  // CONCURRENTLY leaves behind.
  const std::vector<Case> cases = {
      {"unique",
       "CREATE UNIQUE INDEX idx_templates_video_recognition_open ON templates (id) "
       "WHERE video_recognition_status IN ('pending', 'running')",
       "idx_templates_video_recognition_open"},
      {"another operator class",
       "CREATE INDEX idx_templates_candidate_recognition ON templates USING gin "
       "((review_content -> 'video_recognition') jsonb_ops) WHERE deleted_at IS NULL AND "
       "review_status IN ('pending', 'rejected')",
       "idx_templates_candidate_recognition"},
      {"invalid",
       "CREATE INDEX idx_templates_tag_gin ON templates USING gin (tag); "
       "UPDATE pg_index SET indisvalid = false WHERE indexrelid = "
       "'idx_templates_tag_gin'::regclass",
       "idx_templates_tag_gin"},
      {"another predicate",
       "CREATE INDEX idx_gallery_zelnor_tv_template_tabs_member ON "
       "gallery_zelnor_tv_template_tabs (tab_key, template_id)",
       "idx_gallery_zelnor_tv_template_tabs_member"},
  };
  Complete();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The drop goes first because the name must be free before the altered index can take it.
    Main(std::string("DROP INDEX ") + c.index + "; " + c.rebuild);
    statements_.Clear();
    Result<Receipt> r = Release(Mode::Apply());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), std::string("index ") + c.index +
                                    " exists with an invalid state or unexpected definition; "
                                    "inspect before retrying");
    EXPECT_FALSE(SentAny("CREATE INDEX"));
    EXPECT_TRUE(Writes().empty());
    // Once the altered index is gone the database is merely incomplete, which apply may repair.
    // The rebuilt index also gives the next case a complete database to start from.
    Main(std::string("DROP INDEX ") + c.index);
    Result<Receipt> repaired = Release(Mode::Apply());  // the plain form is built again
    ZELNOR_ASSERT_OK(repaired);
    EXPECT_TRUE(repaired->Applied);
  }
}

// The same catalog, one tab but no featured tab, is an error for the production mode and something
// to fill in for development start-up.
TEST_F(TVReleaseRunTest, TabsWithoutTheFeaturedTabAreRefusedInApplyAndSeededInDevStartup) {
  int64_t a = AddTemplate();
  PoolPins({a});
  CreateTVTables();
  // The name and sort order are chosen by the test, so the final check can tell whether seeding
  // the presets overwrote a tab that was already there.
  Main("INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order) VALUES ('film', 'Cinema', 9)");
  Result<Receipt> apply = Release(Mode::Apply());
  ASSERT_FALSE(apply.has_value());
  EXPECT_EQ(apply.error().Text(), "invalid TV catalog: featured=false orphan_keys=0 empty_rows=0");

  // The operations database of dev-startup is checked by name too.
  Result<Receipt> dev = Release(Mode::DevStartup());
  ZELNOR_ASSERT_OK(dev);
  EXPECT_EQ(dev->Migration, "existing");
  EXPECT_EQ(dev->Initialization, "preserved existing pins");
  EXPECT_EQ(dev->Presets, 7);
  // The pool holds one pin, yet All stays empty: on a catalog that already has a tab, this run
  // adds the missing presets and leaves the pins alone, even when there are none.
  EXPECT_EQ(dev->AllPins, 0);
  EXPECT_EQ(One<std::string>(main_, "SELECT name FROM gallery_zelnor_tv_tabs WHERE key = 'film'"),
            "Cinema");
}

TEST_F(TVReleaseRunTest, ApplyChecksTheProductionOperationsDatabase) {
  // Wraps a connected session whose database merely has another name, so the refusal comes from
  // the name check and not from a failed connection.
  OperationsDatabase other(db_, false);
  struct Case {
    const char* name;
    const OperationsDatabase* ops;
    std::string want;
  };
  const std::string otherName = One<std::string>(db_, "SELECT current_database()");
  const std::vector<Case> cases = {
      {"absent", nullptr, "production operations database unavailable"},
      {"another name", &other, "unexpected production operations database \"" + otherName + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    // Called directly because Release would turn the null of the first case into opsDB_.
    Result<Receipt> r = tvrelease::Run(mainDB_, ctx_, c.ops, Mode::Apply());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(Writes().empty());
  }
}

TEST_F(TVReleaseRunTest, UnknownModeAndDoneContextsSendNothing) {
  // Modes are compared exactly, letter case included, and an unknown one is refused before any
  // statement is sent.
  Result<Receipt> r = Release(Mode{"Apply"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unknown Zelnor TV migration mode \"Apply\"");
  EXPECT_EQ(statements_.Sent(), 0u);
  ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"Run",
           [&](const Context& c) {
             return ErrorOf(tvrelease::Run(mainDB_, c, &opsDB_, Mode::Apply()));
           }},
          {"UpgradeTVPublicationClock",
           [&](const Context& c) {
             return ErrorOf(tvrelease::UpgradeTVPublicationClock(main_, c, &opsDB_));
           }},
          {"TVPublicationState",
           [&](const Context& c) { return ErrorOf(tvrelease::TVPublicationState(main_, c)); }},
          {"EnsureZelnorTVSchema",
           [&](const Context& c) {
             // The hook stores its receipt in the handle it is given, so it works on a local copy
             // and leaves the fixture's handle alone.
             Database copy = mainDB_;
             return ErrorOf(EnsureZelnorTVSchema(&copy, c, "dev", &opsDB_));
           }},
      });
}

// Both runs may start on the same incomplete database. Whichever gets the lock second must verify
// only after the first has finished, find everything in place and report Applied as false.
TEST_F(TVReleaseRunTest, TwoApplyRunsSerialiseOnTheSessionLock) {
  int64_t a = AddTemplate();
  PoolPins({a});
  std::atomic<int> applied{0};
  std::vector<Error> errors(2);
  RunAtOnce(2, [&](int i) {
    Result<Receipt> r = Release(Mode::Apply());
    // Each thread writes its own slot, so the vector needs no lock; the shared counter is atomic
    // because both threads could raise it.
    errors[i] = ErrorOf(r);
    if (r && r->Applied) ++applied;
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(AllPins(), (std::vector<std::tuple<int64_t, int64_t>>{{a, 0}}));

  // Nothing of the runs' sessions is left on the pooled connections.
  RunAtOnce(4, [&](int) {
    // "0" means no timeout, the server's default. A SET that had leaked from a release into the
    // pool would show here as its own value, such as 5s.
    EXPECT_EQ(One<std::string>(main_, "SHOW statement_timeout"), "0");
    EXPECT_EQ(One<std::string>(main_, "SHOW lock_timeout"), "0");
  });
  EXPECT_EQ(One(main_,
                "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            0);
}

TEST_F(TVReleaseRunTest, TheSecondApplyWaitsForTheFirstsSessionLock) {
  int64_t a = AddTemplate();
  PoolPins({a});
  // The first run stops right after it took the lock.
  StatementPause afterLock([](std::string_view sql) { return sql.starts_with("SET search_path"); });
  // The pausing observer sits on a session of its own, so only the first run stops; the second
  // goes through mainDB_ and is free to poll.
  orm::Options options;
  options.observer = afterLock.Observer();
  Result<orm::Session> first = orm::Open(ctx_, orm::kPostgres, MainDSN(), options);
  ZELNOR_ASSERT_OK(first);
  Result<Receipt> firstResult, secondResult;
  std::thread one(
      [&] { firstResult = tvrelease::Run(Database(*first, false), ctx_, &opsDB_, Mode::Apply()); });
  // The second run may start only once the first is known to hold the lock; otherwise it could win
  // the lock itself and the roles would swap.
  ASSERT_TRUE(afterLock.WaitReached());
  // The first run's statements go to its own observer, so after this clear the lock attempts
  // counted below are those of the second run.
  statements_.Clear();
  std::thread two([&] { secondResult = Release(Mode::Apply()); });
  auto tries = [&] {
    int n = 0;
    for (const std::string& sql : statements_.Sql())
      n += sql.find("pg_try_advisory_lock") != std::string::npos;
    return n;
  };
  // Waits at most 600 times 50 ms, 30 seconds, and ends as soon as a second attempt is seen.
  for (int i = 0; i < 600 && tries() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(tries(), 2);  // refused at least once while the first run holds the lock
  // Must come before the joins: the first run cannot finish while it is paused, and the second
  // polls for as long as the first holds the lock.
  afterLock.Release();
  one.join();
  two.join();
  ZELNOR_ASSERT_OK(firstResult);
  ZELNOR_ASSERT_OK(secondResult);
  EXPECT_TRUE(firstResult->Applied);
  EXPECT_FALSE(secondResult->Applied);
  EXPECT_EQ(secondResult->Migration, "existing");
}

// Builds the older split schema by hand, with memberships and pins in separate tables, and follows
// it through a refused upgrade, a refused apply and a successful upgrade.
TEST_F(TVReleaseRunTest, LegacyDevelopmentSchemaIsUpgradedWithEveryPinVerified) {
  Main(
      "ALTER TABLE templates ADD COLUMN content_quality text CONSTRAINT "
      "ck_templates_content_quality "
      "CHECK (content_quality IN ('high', 'low')), ADD COLUMN canvas_quality text CONSTRAINT "
      "ck_templates_canvas_quality CHECK (canvas_quality IN ('high', 'low')), ADD COLUMN "
      "zelnor_tv_membership_managed boolean NOT NULL DEFAULT false");
  Main(
      "CREATE TABLE gallery_zelnor_tv_tabs (key text PRIMARY KEY CONSTRAINT "
      "gallery_zelnor_tv_tabs_key_check CHECK (key <> 'all'), name text NOT NULL, name_zh_cn "
      "text, sort_order integer NOT NULL CONSTRAINT gallery_zelnor_tv_tabs_sort_order_check CHECK "
      "(sort_order > 1), is_visible boolean NOT NULL DEFAULT false, archived_at timestamptz, "
      "created_by bigint, updated_by bigint, created_at timestamptz NOT NULL DEFAULT now(), "
      "updated_at timestamptz NOT NULL DEFAULT now())");
  // In this shape the foreign key demands an existing tab and the check on tabs bars the key
  // 'all', so a pin of the All tab cannot be a row here and lives only in the pin table.
  Main(
      "CREATE TABLE gallery_zelnor_tv_template_tabs (template_id bigint NOT NULL, tab_key text "
      "NOT NULL CONSTRAINT gallery_zelnor_tv_template_tabs_tab_key_fkey REFERENCES "
      "gallery_zelnor_tv_tabs (key), CONSTRAINT ck_zelnor_tv_template_tabs_not_featured CHECK "
      "(tab_key <> 'featured_canvas'), PRIMARY KEY (template_id, tab_key))");
  // There is no foreign key to the tabs, which is what allows the pin of the unknown tab 'ghost'
  // further down.
  Main(
      "CREATE TABLE gallery_zelnor_tv_pins (template_id bigint NOT NULL, tab_key text NOT NULL, "
      "sort_index integer NOT NULL, updated_by bigint, updated_at timestamptz NOT NULL DEFAULT "
      "now(), PRIMARY KEY (tab_key, template_id))");
  Main("CREATE TABLE gallery_zelnor_tv_pin_seed_state (seeded_at timestamptz)");
  int64_t a = AddTemplate(), b = AddTemplate(), c = AddTemplate();
  Main(
      "INSERT INTO gallery_zelnor_tv_tabs (key, name, sort_order) VALUES ('film', 'Film', 3), "
      "('music', 'Music', 4)");
  Main(Sprintf("INSERT INTO gallery_zelnor_tv_template_tabs VALUES (%d, 'film'), (%d, 'music')", a,
               b));
  // Together with the memberships this covers the ways rows can merge: a is member and pin of
  // film, b is a member without a pin, and c and a are pinned in All without being members of it.
  Main(
      Sprintf("INSERT INTO gallery_zelnor_tv_pins (template_id, tab_key, sort_index, updated_by) "
              "VALUES (%d, 'film', 0, 5), (%d, 'all', 0, 5), (%d, 'all', 1, 5)",
              a, c, a));

  // A pin of an unknown tab stops the upgrade before it changes anything.
  Main(
      Sprintf("INSERT INTO gallery_zelnor_tv_pins (template_id, tab_key, sort_index) VALUES "
              "(%d, 'ghost', 0)",
              b));
  const std::string before = Dump();
  Result<Receipt> refused = Release(Mode::DevStartup());
  ASSERT_FALSE(refused.has_value());
  // Searched for rather than compared whole, since the script's own message arrives wrapped in the
  // step's name and the database's error text.
  EXPECT_NE(refused.error().Text().find("TV structure upgraded-20261124: "), std::string::npos)
      << refused.error().Text();
  EXPECT_NE(refused.error().Text().find(
                "DEV TV legacy classification contains oversized names or unknown pin scopes"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(Dump(), before);

  // "apply" does not upgrade the legacy schema.
  Result<Receipt> apply = Release(Mode::Apply());
  ASSERT_FALSE(apply.has_value());
  // 15 of the 26 column names exist and 9 of them fit, so 6 have another definition. Apply treats
  // such a shape as unknown and stops.
  EXPECT_EQ(apply.error().Text(),
            "unrecognized existing TV schema: 15/26 columns present, 9 match; inspect before "
            "retrying");

  Main(Sprintf("DELETE FROM gallery_zelnor_tv_pins WHERE tab_key = 'ghost'"));
  Result<Receipt> r = Release(Mode::DevStartup());
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Migration, "upgraded-20261124");
  EXPECT_EQ(r->Initialization, "preserved existing pins");
  EXPECT_EQ(r->AllPins, 2);
  EXPECT_EQ(r->Presets, 7);
  std::vector<std::tuple<int64_t, std::string, bool, std::optional<int64_t>>> rows;
  ZELNOR_ASSERT_OK(
      main_.Scan(ctx_, &rows,
                 "SELECT template_id, tab_key, is_member, CAST(pin_sort_index AS bigint) "
                 "FROM gallery_zelnor_tv_template_tabs ORDER BY tab_key, template_id"));
  using Row = std::tuple<int64_t, std::string, bool, std::optional<int64_t>>;
  // Film's membership and pin of a end up in one row (true, 0), b keeps a null position, and the
  // two All pins become rows with is_member false that keep their order, c at 0 and a at 1.
  std::vector<Row> want = {Row{c, "all", false, 0}, Row{a, "all", false, 1},
                           Row{a, "film", true, 0}, Row{b, "music", true, std::nullopt}};
  // The expected rows are written in pin order but the query sorts by tab and template, so they
  // are brought into that order before comparing. Tab and template form the key, so there are no
  // ties.
  std::sort(want.begin(), want.end(), [](const Row& x, const Row& y) {
    return std::tie(std::get<1>(x), std::get<0>(x)) < std::tie(std::get<1>(y), std::get<0>(y));
  });
  EXPECT_EQ(rows, want);
  EXPECT_EQ(One(main_, "SELECT count(*) FROM gallery_zelnor_tv_pins"), 3);  // the old table stays
}

TEST_F(TVReleaseRunTest, EnsureZelnorTVSchemaRunsOnlyForDev) {
  struct Case {
    const char* environment;
    bool runs;
  };
  for (const Case& c :
       {Case{" Dev ", true}, Case{"DEV", true}, Case{"prod", false}, Case{"", false}}) {
    SCOPED_TRACE(c.environment);
    // A new handle for each case, so a receipt stored by an earlier one cannot satisfy the check.
    Database handle(main_, false);
    statements_.Clear();
    Status st = EnsureZelnorTVSchema(&handle, ctx_, c.environment, &opsDB_);
    ZELNOR_ASSERT_OK(st);
    if (!c.runs) {
      EXPECT_EQ(statements_.Sent(), 0u);
      EXPECT_EQ(handle.ZelnorTVDevSchemaReceipt, "");
      continue;
    }
    // The migration word is left open because it differs between cases: the first "dev" run finds
    // the base database and creates the tables, the second finds them existing.
    EXPECT_TRUE(handle.ZelnorTVDevSchemaReceipt.starts_with(
        "[ZelnorTVDevSchema] database=video_gateway migration="))
        << handle.ZelnorTVDevSchemaReceipt;
  }
  Database handle(main_, false);
  EXPECT_EQ(handle.ZelnorTVDevSchemaReceipt, "");
  // Even a null ops is accepted here, because any environment other than "dev" returns before the
  // databases matter.
  Status st = EnsureZelnorTVSchema(&handle, ctx_, "prod", nullptr);
  ZELNOR_EXPECT_OK(st);

  // A handle without a session and one of another dialect get the same refusal, so neither reaches
  // PostgreSQL-specific SQL.
  Database closed;
  Database sqlite(orm::UnconnectedSession("sqlite"), false);
  for (Database* unsupported : {&closed, &sqlite}) {
    Status refused = EnsureZelnorTVSchema(unsupported, ctx_, "dev", nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "DEV Zelnor TV migration requires PostgreSQL");
  }
}

// A new install: the host's start-up made templates from the whole record, TV columns included,
// and no TV table exists yet. Each mode that writes makes the tables; verify then finds them.
TEST_F(TVReleaseRunTest, ANewInstallWhoseTemplatesTheRecordMadeIsReleased) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> release;  // the receipt line
  };
  const std::vector<Case> cases = {
      {"apply",
       [&]() -> Result<std::string> {
         ZELNOR_ASSIGN_OR_RETURN(Receipt r, Release(Mode::Apply()));
         // Apply has to report a repair here; a run that only verified would mean the starting
         // state was not a new install.
         if (!r.Applied) return Fail(Errorf("apply changed nothing"));
         return r.String();
       }},
      {"dev start-up",
       [&]() -> Result<std::string> {
         Database handle(main_, false);
         ZELNOR_RETURN_IF_ERROR(EnsureZelnorTVSchema(&handle, ctx_, "dev", &opsDB_));
         return handle.ZelnorTVDevSchemaReceipt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the database back to before the host's start-up, so the second case does not find the
    // tables the first one made. One statement drops them together, whatever references them.
    Main(
        "DROP TABLE IF EXISTS gallery_zelnor_tv_template_tabs, gallery_zelnor_tv_tabs, "
        "template_audit_logs, templates");
    ZELNOR_ASSERT_OK(EnsureTemplatesTable(mainDB_));
    const int64_t a = AddTemplate();
    // The pool pins live in the operations database and survive the drop above; the first case's
    // pin would otherwise still be there for the second case's seed.
    Ops("DELETE FROM gallery_pinned_templates");
    PoolPins({a});

    Result<std::string> line = c.release();
    ZELNOR_ASSERT_OK(line);
    // Only the middle of the line is compared: the development receipt has a prefix in front, and
    // the seed's message at the end is not the point here.
    EXPECT_NE(line->find("database=video_gateway migration=created template_columns=12 "
                         "tv_tables=2 verified_indexes=5 presets=7 all_pins=1"),
              std::string::npos)
        << *line;
    EXPECT_EQ(AllPins(), (std::vector<std::tuple<int64_t, int64_t>>{{a, 0}}));

    Result<Receipt> verified = Release(Mode::Verify());
    ZELNOR_ASSERT_OK(verified);
    EXPECT_EQ(verified->Migration, "existing");
    EXPECT_FALSE(verified->Applied);
  }
}

// The first publication times of a long history take longer to fill than the five seconds a
// table change may take: the release still completes. Each template's update is made to cost
// at least 2.5 ms, over enough templates with approval evidence to need at least seven seconds.
TEST_F(TVReleaseRunTest, ApplyFillsTheFirstPublicationTimesOfALongHistory) {
  // 2800 updates of 2.5 ms each sleep for 7 seconds in total, clear of the 5 second limit that the
  // table scripts have.
  constexpr int kTemplates = 2800;
  Main(
      Sprintf("INSERT INTO templates (tag, status, is_published, publicly_visible, created_at, "
              "updated_at) SELECT ARRAY['gallery'], 'approved', true, true, "
              "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM generate_series(1, %d)",
              kTemplates));
  // The audit rows below are generated over this id range, one for each id, so every template gets
  // its approval evidence.
  const int64_t first = One(main_, "SELECT min(id) FROM templates");
  const int64_t last = One(main_, "SELECT max(id) FROM templates");
  Ops(std::string(tvrelease::reviewAuditDDL()));
  // The approval is dated one day after the templates were created, so a first publication time of
  // 2 January can only come from the audit row and not from created_at.
  Ops(
      Sprintf("INSERT INTO template_audit_logs (template_id, action, old_status, new_status, "
              "old_published, new_published, operator_id, created_at) SELECT g, 'approve', "
              "'pending', 'approved', false, true, 1, '2026-01-02T00:00:00Z' "
              "FROM generate_series(%d, %d) AS g",
              first, last));
  // Created after the insert and fired per updated row, so it slows the clock's backfill and not
  // the setup. RETURN NEW is required: a BEFORE trigger that returns null would skip the update.
  Main(
      "CREATE FUNCTION slow_template_update() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.0025); RETURN NEW; END $$; "
      "CREATE TRIGGER slow_template_update BEFORE UPDATE ON templates FOR EACH ROW "
      "EXECUTE FUNCTION slow_template_update()");

  Result<Receipt> r = Release(Mode::Apply());
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->Applied);
  EXPECT_EQ(One(main_,
                "SELECT count(*) FROM templates WHERE first_published_at = "
                "'2026-01-02T00:00:00Z'"),
            kTemplates);
}

TEST(TVIndexNormalizationTest, RemovesCastsSpaceAndParentheses) {
  struct Case {
    const char* printed;
    const char* want;
  };
  // The casts go together with their array brackets, so ::text[] disappears whole, while quotes,
  // commas and letter case stay. The result, such as pin_sort_indexISNOTNULL, is no longer SQL and
  // serves only for comparison.
  for (const Case& c : {
           Case{"((video_recognition_status)::text = ANY ((ARRAY['pending'::character varying, "
                "'running'::character varying])::text[]))",
                "video_recognition_status=ANYARRAY['pending','running']"},
           Case{"(review_content -> 'video_recognition'::text)",
                "review_content->'video_recognition'"},
           Case{"(pin_sort_index IS NOT NULL)", "pin_sort_indexISNOTNULL"},
           Case{"tab_key,template_id", "tab_key,template_id"},
       }) {
    EXPECT_EQ(tvrelease::normalizeTVIndexText(c.printed), c.want);
  }
}

}  // namespace
}  // namespace zelnor::database::testsupport

namespace zelnor::database::testsupport {
namespace {

// The index builds of a release over 10^6 templates run concurrently: a writer on another
// connection keeps inserting templates while they are built.
TEST_F(TVReleaseRunTest, AWriterKeepsGoingDuringTheIndexBuilds) {
  // A million rows make the builds last long enough for inserts to start and finish inside them.
  Main(
      "INSERT INTO templates (tag, status, is_published, publicly_visible, created_at, "
      "updated_at) SELECT ARRAY['zelnor_tv', 'tag' || (g % 100)], 'approved', true, true, "
      "now(), now() FROM generate_series(1, 1000000) AS g");
  // Counts the concurrent builds in progress: raised before such a statement is sent and lowered
  // once it has returned, and read by the writer thread.
  std::atomic<int> building{0};
  orm::Options options;
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    if (s.sql.starts_with("CREATE INDEX CONCURRENTLY")) ++building;
    return Ok();
  };
  options.observer.after = [&](const Context&, const orm::StatementInfo& s,
                               const orm::StatementResult&) {
    if (s.sql.starts_with("CREATE INDEX CONCURRENTLY")) --building;
  };
  Result<orm::Session> observed = orm::Open(ctx_, orm::kPostgres, MainDSN(), options);
  ZELNOR_ASSERT_OK(observed);
  // Has its own session outside the observer, so its inserts do not wait for the release's
  // connection and do not touch the counter.
  orm::Session writer = Open(kTVMainDatabaseName, /*observed=*/false);

  std::atomic<bool> done{false};
  std::atomic<int> duringBuilds{0};
  Error writerError;
  std::chrono::steady_clock::duration took{};
  RunAtOnce(2, [&](int i) {
    if (i == 0) {
      auto start = std::chrono::steady_clock::now();
      Result<Receipt> r = tvrelease::Run(Database(*observed, false), ctx_, &opsDB_, Mode::Apply());
      took = std::chrono::steady_clock::now() - start;
      ZELNOR_EXPECT_OK(r);
      // Set even when the release failed, which is why the check above is not fatal; otherwise the
      // writer would loop forever.
      done = true;
      return;
    }
    while (!done) {
      // An insert counts only if a build was running both before and after it. One that had been
      // blocked until the builds ended would read zero afterwards and not be counted.
      const bool inBuild = building.load() > 0;
      Result<int64_t> r = writer.Exec(ctx_,
                                      "INSERT INTO templates (tag, created_at) VALUES "
                                      "(ARRAY['zelnor_tv'], now())");
      if (!r) {
        // Ends the writer at its first failure and keeps the error, which is checked once both
        // threads have finished.
        writerError = r.error();
        return;
      }
      if (inBuild && building.load() > 0) ++duringBuilds;
    }
  });
  EXPECT_TRUE(writerError.IsNil()) << writerError.Text();
  EXPECT_GT(duringBuilds.load(), 0);
  // The duration is recorded for reading and not checked, since it depends on the machine.
  RecordProperty(
      "release_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::printf(
      "release over 10^6 templates: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace zelnor::database::testsupport
