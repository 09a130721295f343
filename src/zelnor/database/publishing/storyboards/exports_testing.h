// The fixture of the export queue's tests: a fresh database (PostgreSQL or SQLite) with
// storyboard_exports, a seed row, leases set on the database clock and row dumps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/publishing/storyboards/exports.h"
#include "zelnor/database/publishing/storyboards/exports_internal.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database::testsupport {

using namespace ::zelnor::testsupport;

class ExportQueueTest : public DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = db_.AutoMigrate<StoryboardExportPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // A queued export at version 6, pending submission, with one render parameter and no lease.
  static StoryboardExportPO NewExport(std::string id) {
    StoryboardExportPO e;
    e.ExportID = std::move(id);
    e.StoryboardID = "sb";
    e.UserID = 7;
    e.Status = "queued";
    e.RecoveryProtocolVersion = 6;
    e.RuntimeEnv = "env";
    e.RendererSubmitState = "pending";
    e.ExportParams = JSONObject(std::map<std::string, json::Value>{{"a", json::Value::Int(1)}});
    return e;
  }

  void Insert(StoryboardExportPO row) {
    Status st = UpdateExport(store_, ctx_, &row);
    ZELNOR_ASSERT_OK(st);
  }

  void Exec(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // Gives the export to owner with an expiry seconds away from the database time (in the past when
  // negative), written directly.
  void SetLease(const std::string& id, const std::string& owner, int64_t seconds) {
    const std::string expiry = postgres() ? "CURRENT_TIMESTAMP + (? * INTERVAL '1 second')"
                                          : "datetime(CURRENT_TIMESTAMP, ?)";
    Result<int64_t> r =
        postgres()
            ? db_.Exec(ctx_,
                       "UPDATE storyboard_exports SET worker_owner_id = ?, worker_lease_until = " +
                           expiry + " WHERE export_id = ?",
                       owner, seconds, id)
            : db_.Exec(ctx_,
                       "UPDATE storyboard_exports SET worker_owner_id = ?, worker_lease_until = " +
                           expiry + " WHERE export_id = ?",
                       owner, Sprintf("%+d seconds", seconds), id);
    ZELNOR_ASSERT_OK(r);
    ASSERT_EQ(*r, 1);
  }

  // Moves the export's expiry an hour into the past, as if its lease had run out.
  void ExpireLease(const std::string& id) {
    Result<int64_t> r =
        postgres()
            ? db_.Exec(ctx_,
                       "UPDATE storyboard_exports SET worker_lease_until = CURRENT_TIMESTAMP - "
                       "INTERVAL '1 hour' WHERE export_id = ?",
                       id)
            : db_.Exec(ctx_,
                       "UPDATE storyboard_exports SET worker_lease_until = "
                       "datetime(CURRENT_TIMESTAMP, '-3600 seconds') WHERE export_id = ?",
                       id);
    ZELNOR_ASSERT_OK(r);
    ASSERT_EQ(*r, 1);
  }

  // Whole seconds from the database time to the export's expiry, read by s (a transaction keeps
  // PostgreSQL's time fixed). SQLite's clock moves per statement, so its answer may be one less.
  int64_t LeaseSecondsLeft(const orm::Session& s, const std::string& id) {
    int64_t seconds = -1;
    Result<bool> found =
        postgres()
            ? s.ScanRow(
                  ctx_, &seconds,
                  "SELECT CAST(ROUND(EXTRACT(EPOCH FROM worker_lease_until - now())) AS bigint) "
                  "FROM storyboard_exports WHERE export_id = ?",
                  id)
            : s.ScanRow(ctx_, &seconds,
                        "SELECT CAST(strftime('%s', worker_lease_until) AS integer) - "
                        "CAST(strftime('%s', 'now') AS integer) FROM storyboard_exports WHERE "
                        "export_id = ?",
                        id);
    EXPECT_TRUE(found.has_value() && *found) << id;
    return seconds;
  }

  StoryboardExportPO Row(const std::string& id) {
    Result<StoryboardExportPO> row = GetExport(store_, ctx_, id);
    ZELNOR_EXPECT_OK(row) << id << ": " << (row ? "" : row.error().Text());
    return row.value_or(StoryboardExportPO{});
  }

  bool Exists(const std::string& id) {
    Result<int64_t> n = db_.Model<StoryboardExportPO>().Where("export_id = ?", id).Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(0) > 0;
  }

  // "live" or "expired" on the database clock ("NULL" without an expiry).
  std::string LeaseState(const std::string& id) {
    std::string state;
    Result<bool> found = db_.ScanRow(
        ctx_, &state,
        "SELECT CASE WHEN worker_lease_until IS NULL THEN 'NULL' WHEN " +
            storyboardExportLeaseIsLiveSQL(store_) +
            " THEN 'live' ELSE 'expired' END FROM storyboard_exports WHERE export_id = ?",
        id);
    EXPECT_TRUE(found.has_value() && *found) << id;
    return state;
  }

  // Every column of the export as text: JSON canonical, the lease expiry only as its state on the
  // database clock ("live", "expired").
  std::map<std::string, std::string> Dump(const std::string& id) {
    const StoryboardExportPO row = Row(id);
    std::map<std::string, std::string> out;
    for (const orm::FieldDef& f : StoryboardExportPO::OrmSchema().fields()) {
      const orm::Value v = f.access->Bind(&row);
      if (v.IsNull()) {
        out[f.column] = "NULL";
      } else if (f.column == "worker_lease_until") {
        out[f.column] = LeaseState(id);
      } else if (f.kind == orm::SqlKind::kJson) {
        out[f.column] = json::Canonicalize(v.text()).value_or("<bad json> " + v.text());
      } else {
        out[f.column] = v.DebugString();
      }
    }
    return out;
  }

  // The columns whose text differs between two dumps, with their new text.
  static std::map<std::string, std::string> Changes(
      const std::map<std::string, std::string>& before,
      const std::map<std::string, std::string>& after) {
    std::map<std::string, std::string> out;
    for (const auto& [column, text] : after) {
      auto it = before.find(column);
      if (it == before.end() || it->second != text) out[column] = text;
    }
    return out;
  }

  // The text a dump shows for a time.
  static std::string TimeText(Time t) { return orm::ColumnType<Time>::Bind(t).DebugString(); }

  const Context ctx_ = Context::Background();
  Database store_;
};

}  // namespace zelnor::database::testsupport
