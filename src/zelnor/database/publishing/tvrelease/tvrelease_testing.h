// Fixture of the TV release tests: the two databases under their deployment names
// ("video_gateway" and "zelnor_operations") on the test server, made anew for each test, with a
// base templates table in the main one and the pinned pool in the operations one.
//
// The names are fixed, so tests of different processes (ctest runs them in parallel) take turns:
// each holds a session advisory lock of the server's maintenance database for its whole run, on
// a pool of one connection kept for that purpose alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/pg_dump.h"
#include "tests/support/postgres.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templates/gallery_pinned.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/publishing/tvrelease/clock.h"
#include "zelnor/database/publishing/tvrelease/release.h"
#include "zelnor/database/publishing/tvrelease/seed.h"

namespace zelnor::testsupport {}  // namespace zelnor::testsupport

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;
using tvrelease::kTVMainDatabaseName;
using tvrelease::kTVOperationsDatabaseName;

// A template row of the base table; the defaults make a live TV template.
struct TVReleaseTemplate {
  std::vector<std::string> tags = {"zelnor_tv"};
  std::string status = "approved";
  bool published = true;
  bool visible = true;
  bool deleted = false;
  std::string createdAt = "2026-01-01T00:00:00Z";
  std::string updatedAt = "2026-01-01T00:00:00Z";
};

// The templates table as the host creates it, before any TV column.
inline constexpr std::string_view kTVBaseTemplatesDDL =
    "CREATE TABLE templates (id bigserial PRIMARY KEY, user_id bigint NOT NULL DEFAULT 0, "
    "name text NOT NULL DEFAULT '', tag text[] NOT NULL DEFAULT '{}', review_content jsonb, "
    "review_status character varying(16) NOT NULL DEFAULT '', "
    "status character varying(20) NOT NULL DEFAULT 'pending', "
    "is_published boolean NOT NULL DEFAULT false, publicly_visible boolean NOT NULL DEFAULT true, "
    "created_at timestamp with time zone, updated_at timestamp with time zone, "
    "deleted_at timestamp with time zone)";

class TVReleaseTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = *PostgresDSN();
    orm::Options one;
    one.max_open = 1;
    one.max_idle = 1;
    Result<orm::Session> lock = orm::Open(ctx_, orm::kPostgres, server_, one);
    ZELNOR_ASSERT_OK(lock);
    lock_ = *lock;
    Result<orm::ResultSet> held = lock_.Query(
        ctx_, "SELECT pg_advisory_lock(hashtext('zelnor tests: tv release databases'))");
    ZELNOR_ASSERT_OK(held);
    for (std::string_view name : {kTVMainDatabaseName, kTVOperationsDatabaseName}) {
      for (const std::string& sql :
           {"DROP DATABASE IF EXISTS " + std::string(name) + " WITH (FORCE)",
            "CREATE DATABASE " + std::string(name)}) {
        Result<int64_t> r = lock_.Exec(ctx_, sql);
        ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
      }
    }
    main_ = Open(kTVMainDatabaseName);
    ops_ = Open(kTVOperationsDatabaseName);
    ASSERT_TRUE(main_.IsOpen() && ops_.IsOpen());
    mainDB_ = Database(main_, false);
    opsDB_ = OperationsDatabase(ops_, false);
    Main(std::string(kTVBaseTemplatesDDL));
    Status st = EnsureGalleryPinnedTemplatesTable(opsDB_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  void TearDown() override {
    mainDB_ = Database();
    opsDB_ = OperationsDatabase();
    main_ = orm::Session();
    ops_ = orm::Session();
    if (lock_.IsOpen()) {  // the databases go with the test; the lock with its connection
      for (std::string_view name : {kTVMainDatabaseName, kTVOperationsDatabaseName}) {
        Result<int64_t> r =
            lock_.Exec(ctx_, "DROP DATABASE IF EXISTS " + std::string(name) + " WITH (FORCE)");
        ZELNOR_EXPECT_OK(r);
      }
    }
    lock_ = orm::Session();
    PostgresSessionTest::TearDown();
  }

  orm::Session Open(std::string_view name, bool observed = true) {
    Result<std::string> dsn = WithDatabaseName(server_, std::string(name));
    ZELNOR_EXPECT_OK(dsn);
    if (!dsn) return orm::Session();
    orm::Options options;
    options.clock = clock_.AsClock();
    if (observed) options.observer = statements_.Observer();
    Result<orm::Session> s = orm::Open(ctx_, orm::kPostgres, *dsn, options);
    ZELNOR_EXPECT_OK(s) << (s ? "" : s.error().Text());
    return s ? *s : orm::Session();
  }

  std::string MainDSN() const {
    return *WithDatabaseName(server_, std::string(kTVMainDatabaseName));
  }

  static void Exec(const orm::Session& s, const std::string& sql) {
    Status st = s.ExecScript(Context::Background(), sql);
    ZELNOR_ASSERT_OK(st) << sql << ": " << st.error().Text();
  }
  void Main(const std::string& sql) { Exec(main_, sql); }
  void Ops(const std::string& sql) { Exec(ops_, sql); }

  template <class T = int64_t>
  T One(const orm::Session& s, const std::string& sql) {
    T out{};
    Result<bool> r = s.ScanRow(ctx_, &out, sql);
    EXPECT_TRUE(r.has_value() && *r) << sql << ": " << (r ? "no row" : r.error().Text());
    return out;
  }

  // The channel's base script on the main database (tables and the ten template columns).
  void CreateTVTables() {
    Status st = main_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      for (std::string_view sql : TVBaseDDL()) {
        if (Result<int64_t> r = tx.Exec(ctx_, sql); !r) return Fail(r.error());
      }
      return Ok();
    });
    ZELNOR_ASSERT_OK(st);
  }

  int64_t AddTemplate(const TVReleaseTemplate& t = {}) {
    std::string tags = "{";
    for (size_t i = 0; i < t.tags.size(); ++i) tags += (i ? ",\"" : "\"") + t.tags[i] + "\"";
    tags += "}";
    int64_t id = 0;
    Result<bool> r = main_.ScanRow(
        ctx_, &id,
        "INSERT INTO templates (tag, status, is_published, publicly_visible, created_at, "
        "updated_at, deleted_at) VALUES (CAST(? AS text[]), ?, ?, ?, CAST(? AS timestamptz), "
        "CAST(? AS timestamptz), CASE WHEN ? THEN now() END) RETURNING id",
        tags, t.status, t.published, t.visible, t.createdAt, t.updatedAt, t.deleted);
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error().Text());
    return id;
  }

  // Pins ids in this order into the operations database's pool.
  void PoolPins(const std::vector<int64_t>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      Result<int64_t> r = ops_.Exec(
          ctx_,
          "INSERT INTO gallery_pinned_templates (template_id, sort_index, created_at, updated_at, "
          "created_by) VALUES (?, ?, now(), now(), 1)",
          ids[i], static_cast<int64_t>(i));
      ZELNOR_ASSERT_OK(r);
    }
  }

  // The All pins as (template id, position), in position order.
  std::vector<std::tuple<int64_t, int64_t>> AllPins() {
    std::vector<std::tuple<int64_t, int64_t>> out;
    Status st = main_.Scan(ctx_, &out,
                           "SELECT template_id, CAST(pin_sort_index AS bigint) FROM "
                           "gallery_zelnor_tv_template_tabs WHERE tab_key = 'all' AND "
                           "pin_sort_index IS NOT NULL ORDER BY pin_sort_index");
    ZELNOR_EXPECT_OK(st);
    return out;
  }

  std::string Dump() {
    Result<std::string> d = SchemaOnlyDump(MainDSN());
    ZELNOR_EXPECT_OK(d) << (d ? "" : d.error().Text());
    return d ? *d : "";
  }

  // The statements since the last Clear that change something.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const std::string& sql : statements_.Sql()) {
      for (std::string_view verb :
           {"INSERT", "UPDATE", "DELETE", "ALTER", "CREATE", "DROP", "DO", "LOCK", "COMMENT"}) {
        if (sql.starts_with(verb) || sql.find("\n" + std::string(verb)) != std::string::npos) {
          out.push_back(sql);
          break;
        }
      }
    }
    return out;
  }

  const Context ctx_ = Context::Background();
  std::string server_;
  orm::Session lock_;
  orm::Session main_;
  orm::Session ops_;
  Database mainDB_;
  OperationsDatabase opsDB_;
};

}  // namespace zelnor::database::testsupport
