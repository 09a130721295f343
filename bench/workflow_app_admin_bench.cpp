// The workflow app back office against the same statements over raw libpq, on the same server in
// the same run (paired, interleaved repetitions in a scratch database):
//
//  - the published order: the first app of a group of 10^3 and of 10^4 published apps moved after
//    the last (one schema per size; 10^2 and 10^3 under bench/run-smoke). Every move renumbers the
//    whole group, so each call is the locked catalogue read, the records of the moved apps, one
//    UPDATE and one audit row per app (inserted 100 a statement) in one transaction. The raw side
//    sends the same texts: it places the apps from the same locked read, reads the same records,
//    builds both snapshots of each app from the row it read, and sends the updates and the audit
//    batches. Both sides move the same group, one after the other, so each starts from the order
//    the other left.
//  - the admin list's "pending" page 1 of 20 over 10^5 versions (5*10^4 apps with two versions,
//    every fifth newest one pending review; 10^4 versions under bench/run-smoke): the count, the
//    versions, their apps and their owners' e-mail, replayed as captured on the raw side.
//
// Prints each pair's ratio with the statements per operation and the time per operation.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/time.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/admin.h"
#include "zelnor/workflow/catalog/order.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

// Used in the store's reorder option and in the raw side's operator_id audit value, so both sides
// write the same operator.
constexpr int64_t kOperator = 900;
// StorePending demands exactly this many records, so the seed must leave at least one full page
// pending. The smoke run has 10000 versions, 5000 apps and 1000 pending ones.
constexpr int64_t kPageSize = 20;
// Must equal the rows per INSERT that the store sends: RawMove reuses the captured text unchanged
// for a full batch, and Run derives the expected statement count from it.
constexpr size_t kAuditBatch = 100;

// ---- the published order

struct Group {
  // Suffix for the schema and the benchmark names: 1000 apps give n1000, schema order_n1000 and
  // BM_Reorder_n1000_Store.
  std::string name;
  int64_t apps = 0;
  // Empty until Run has created and seeded the schema; StoreMove dereferences it without a check.
  std::optional<workflow::Store> store;
  PGconn* raw = nullptr;
  // Kept in step with the database by Moved, not read back from it. Both sides share it, so a move
  // made behind its back would make the next one ask for the wrong apps.
  std::deque<int64_t> order;  // the group's ids in catalogue order
  int64_t revision = 0;       // every app's admin_revision (each move renumbers all of them)
  // The statements of one store move in the order sent. RawMove finds each by its position.
  std::vector<Sent> captured;
  // The number of statements one move should take, computed in Run and compared with the capture.
  size_t statements = 0;
};
// Filled completely before Run takes pointers to its elements for the benchmark callbacks; growing
// it after that could leave those pointers dangling.
std::vector<Group> g_groups;

// Describes the next move for either side from the shared model. With order 1, 2, 3 it asks for 1
// after 3, and once that is recorded, for 2 after 1. One revision serves both apps because each
// move raises the revision of the whole group. The order must not be empty.
workflow::WorkflowAppReorderOption FirstToEnd(const Group& g) {
  workflow::WorkflowAppReorderOption o;
  o.OperatorID = kOperator;
  o.AppID = g.order.front();
  o.TargetAppID = g.order.back();
  o.ExpectedRevision = g.revision;
  o.TargetExpectedRevision = g.revision;
  o.Placement = "after";
  return o;
}

// Records one committed move: order 1, 2, 3 at revision 0 becomes 2, 3, 1 at revision 1. Call it
// exactly once per commit, since the next move's expected revisions come from here.
void Moved(Group& g) {
  g.order.push_back(g.order.front());
  g.order.pop_front();
  ++g.revision;
}

// A failed move leaves the model untouched, so the order and revision still describe what the
// database holds.
Status StoreMove(Group& g) {
  Status st = workflow::ReorderPublishedWorkflowApp(*g.store, Context::Background(), FirstToEnd(g));
  if (st.ok()) Moved(g);
  return st;
}

// The snapshot of one read row: every column but the ones the store leaves out, numbers and flags
// bare, texts quoted, with the given sort order, revision and time.
std::string RawSnapshot(PGresult* res, int row, const std::string& sort_order,
                        const std::string& revision, const std::string& updated_at) {
  std::string out = "{";
  const int columns = PQnfields(res);
  for (int c = 0; c < columns; ++c) {
    const char* name = PQfname(res, c);
    if (std::strcmp(name, "credit_cost_cent") == 0 || std::strcmp(name, "workspace_id") == 0)
      continue;
    // The renamed column takes over the workspace_id key. The column that really has that name is
    // skipped above, so the key cannot appear twice.
    std::string key = std::strcmp(name, "ostrande_workspace_id") == 0 ? "workspace_id" : name;
    // Nulls are left out, not written as null. The test comes before the replacements below, so a
    // null sort_order stays absent even when a new value was passed in.
    if (PQgetisnull(res, row, c)) continue;
    std::string value = PQgetvalue(res, row, c);
    // The three replacements change only the text; the column's type still decides the quoting, so
    // a new sort_order of 7 is written bare as 7.
    if (key == "sort_order") value = sort_order;
    if (key == "admin_revision") value = revision;
    if (key == "updated_at") value = updated_at;
    // A length above 1 means a member already follows the opening brace. Counting columns instead
    // would misplace commas, because some are skipped.
    if (out.size() > 1) out.push_back(',');
    out += json::Quote(key);
    out.push_back(':');
    const Oid type = PQftype(res, c);
    // The column already holds JSON text such as ["a","b"], so it is embedded as it stands;
    // quoting it would turn the array into a string.
    if (key == "tags") {
      out += value;
    } else if (type == 16) {  // bool
      // PostgreSQL's text form of a bool is t or f, while JSON needs the full words.
      out += value == "t" ? "true" : "false";
    } else if (type == 20 || type == 23) {  // int8, int4
      out += value;
    } else {
      out += json::Quote(value);
    }
  }
  out.push_back('}');
  return out;
}

// The columns of an INSERT's column list, in order.
std::vector<std::string> InsertColumns(const std::string& sql) {
  // Takes the text between the first opening parenthesis and the next closing one, so the column
  // list must be the statement's first parenthesis. A list of "app_id", "action" gives app_id and
  // action, with quotes and spaces stripped.
  std::vector<std::string> out;
  const size_t open = sql.find('(');
  const size_t close = sql.find(')', open);
  std::string list = sql.substr(open + 1, close - open - 1);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // The last name has no comma after it, so the end of the list stands in for one; start then
    // passes the end and the loop stops.
    if (comma == std::string::npos) comma = list.size();
    std::string col = list.substr(start, comma - start);
    col.erase(std::remove(col.begin(), col.end(), '"'), col.end());
    col.erase(std::remove(col.begin(), col.end(), ' '), col.end());
    out.push_back(col);
    start = comma + 1;
  }
  return out;
}

// Ends the open transaction so that the connection and its row locks are free for later calls. The
// format adds no newline: libpq's messages bring their own, and a caller's own text must too.
bool RawFailed(PGconn* conn, const std::string& what, const std::string& error) {
  std::fprintf(stderr, "raw %s: %s", what.c_str(), error.c_str());
  PQclear(PQexec(conn, "ROLLBACK"));
  return false;
}

// The same move over raw libpq, with the texts the store sent (see the file comment).
bool RawMove(Group& g) {
  // The texts are reused, but the parameters of the records read, the updates and the audit
  // batches are rebuilt for each call, since the ids, revisions and time change with every move.
  // BEGIN, the locked read, SAVEPOINT and COMMIT go out as captured.
  const std::vector<Sent>& c = g.captured;
  // BEGIN, the locked read, the records, n updates, [SAVEPOINT,] the batches, COMMIT: the session
  // opens a savepoint only for more than one batch (and releases it with the commit).
  const Sent& begin = c[0];
  const Sent& locked = c[1];
  const Sent& records = c[2];
  const Sent& update = c[3];
  // The updates fill positions 3 to 2 + apps. With 100 apps, position 103 is the only insert and
  // 104 the commit; with 1000, position 1003 is the savepoint and 1004 the first of ten inserts.
  const bool savepoints = c[3 + g.apps].sql.starts_with("SAVEPOINT");
  const Sent* savepoint = savepoints ? &c[3 + g.apps] : nullptr;
  const Sent& insert = c[(savepoints ? 4 : 3) + g.apps];
  const Sent& commit = c[c.size() - 1];
  std::string error;
  PGresult* res = RawExecSent(g.raw, begin, &error);
  if (res == nullptr) return RawFailed(g.raw, "begin", error);
  PQclear(res);
  res = RawExecSent(g.raw, locked, &error);
  if (res == nullptr) return RawFailed(g.raw, "locked read", error);
  struct Place {
    int64_t id;
    bool pinned;
    int64_t sort_order;
    std::string updated_at;
    int64_t revision;
  };
  std::vector<Place> places;
  for (int r = 0; r < PQntuples(res); ++r) {
    // Columns are read by position: id, pinned flag, sort order, update time, revision. A null
    // number would arrive as an empty string, on which stoll throws.
    places.push_back({std::stoll(PQgetvalue(res, r, 0)), PQgetvalue(res, r, 1)[0] == 't',
                      std::stoll(PQgetvalue(res, r, 2)), PQgetvalue(res, r, 3),
                      std::stoll(PQgetvalue(res, r, 4))});
  }
  PQclear(res);
  const workflow::WorkflowAppReorderOption o = FirstToEnd(g);
  // These and the pointers in group point into places, which must not grow or be reordered from
  // here on.
  const Place* moved = nullptr;
  const Place* target = nullptr;
  for (const Place& p : places) {
    if (p.id == o.AppID) moved = &p;
    if (p.id == o.TargetAppID) target = &p;
  }
  // Checks the locked rows against the shared model before anything is written: both apps present,
  // at the expected revision, and on the same side of the pinned split, as only apps with the same
  // flag are renumbered together.
  if (moved == nullptr || target == nullptr || moved->revision != o.ExpectedRevision ||
      target->revision != o.TargetExpectedRevision || moved->pinned != target->pinned) {
    return RawFailed(g.raw, "plan", "the group is not as planned\n");
  }
  std::vector<const Place*> group;
  for (const Place& p : places) {
    if (p.pinned == moved->pinned) group.push_back(&p);
  }
  // Rebuilds the catalogue order whatever order the rows came in: lowest sort order first, then
  // latest update, then highest id. The seed and the moves keep sort orders distinct, so the
  // tie-breakers matter only for other data.
  std::sort(group.begin(), group.end(), [](const Place* a, const Place* b) {
    if (a->sort_order != b->sort_order) return a->sort_order < b->sort_order;
    if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
    return a->id > b->id;
  });
  const size_t from =
      static_cast<size_t>(std::find(group.begin(), group.end(), moved) - group.begin());
  size_t to = static_cast<size_t>(std::find(group.begin(), group.end(), target) - group.begin());
  // Erasing the moved app shifts a later target down by one, so the insert position is corrected
  // beforehand. With four apps, from is 0 and to is 3: to drops to 2, then rises to 3, which is
  // the end of the three that remain.
  if (from < to) --to;
  ++to;
  group.erase(group.begin() + static_cast<std::ptrdiff_t>(from));
  group.insert(group.begin() + static_cast<std::ptrdiff_t>(to), moved);
  std::string ids = "{";
  for (size_t i = 0; i < group.size(); ++i) {
    // Only apps whose number changes are read and written. This test must match the one in the
    // update loop, where row_of.at throws for an id that was not fetched here.
    if (group[i]->sort_order == static_cast<int64_t>(i)) continue;
    if (ids.size() > 1) ids.push_back(',');
    ids += std::to_string(group[i]->id);
  }
  ids.push_back('}');
  // A copy, so the captured statement keeps its own parameters. The ids travel as one array
  // literal: three apps in the order 1, 2, 3 give {2,3,1} after the move.
  Sent read = records;
  read.params = {ids};
  PGresult* rows = RawExecSent(g.raw, read, &error);
  if (rows == nullptr) return RawFailed(g.raw, "records", error);
  // Maps an id to its result row, so the loop below can follow the new order without relying on
  // the order in which the records came back.
  std::map<int64_t, int> row_of;
  int id_column = PQfnumber(rows, "id");
  int version_column = PQfnumber(rows, "published_version_id");
  for (int r = 0; r < PQntuples(rows); ++r) row_of[std::stoll(PQgetvalue(rows, r, id_column))] = r;

  // One time for the whole move, shared by the updates, the after snapshots and the audit rows, so
  // that they agree.
  const std::string now = Time::Now().FormatRFC3339Nano();
  const std::vector<std::string> columns = InsertColumns(insert.sql);
  std::vector<std::optional<std::string>> batch;
  size_t in_batch = 0;
  bool ok = true;
  // Sends the collected audit values as one INSERT and empties the batch; with nothing collected
  // it succeeds without a statement. On failure the message is left in error for the caller.
  auto flush = [&]() {
    if (in_batch == 0) return true;
    Sent s;
    s.sql = insert.sql;
    if (in_batch != kAuditBatch) {
      // The last, shorter batch: as many value lists as rows.
      const size_t values = s.sql.find(" VALUES ");
      // The 8 is the length of " VALUES " with both spaces, so head ends just before the first
      // value list. Two rows of three columns then become ($1,$2,$3),($4,$5,$6).
      std::string head = s.sql.substr(0, values + 8);
      int n = 1;
      for (size_t r = 0; r < in_batch; ++r) {
        head += r == 0 ? "(" : ",(";
        for (size_t k = 0; k < columns.size(); ++k) {
          head += (k == 0 ? "$" : ",$") + std::to_string(n++);
        }
        head += ")";
      }
      const size_t returning = s.sql.find(" RETURNING ");
      if (returning != std::string::npos) head += s.sql.substr(returning);
      s.sql = head;
    }
    s.params = std::move(batch);
    // A moved-from vector has no guaranteed content, so it is cleared before the next batch is
    // collected.
    batch.clear();
    in_batch = 0;
    PGresult* done = RawExecSent(g.raw, s, &error);
    if (done == nullptr) return false;
    ReadEveryValue(done);
    return true;
  };
  // Audit values wait here until all updates are sent, because the captured transaction runs every
  // update before the savepoint and the first insert.
  std::vector<std::vector<std::optional<std::string>>> audit_rows;
  for (size_t i = 0; i < group.size() && ok; ++i) {
    if (group[i]->sort_order == static_cast<int64_t>(i)) continue;
    const int r = row_of.at(group[i]->id);
    const std::string id = std::to_string(group[i]->id);
    // Takes the old sort order, revision and time from the locked read, and the other columns from
    // the records row.
    const std::string before =
        RawSnapshot(rows, r, std::to_string(group[i]->sort_order),
                    std::to_string(group[i]->revision), group[i]->updated_at);
    Sent u = update;
    // Must follow the placeholder order of the captured UPDATE: sort order, revision, update time,
    // id. The new sort order is the app's index, so the first app gets 0.
    u.params = {std::to_string(i), std::to_string(group[i]->revision + 1), now, id};
    PGresult* done = RawExecSent(g.raw, u, &error);
    if (done == nullptr) {
      ok = false;
      break;
    }
    PQclear(done);
    const std::string after =
        RawSnapshot(rows, r, std::to_string(i), std::to_string(group[i]->revision + 1), now);
    std::vector<std::optional<std::string>>& values = audit_rows.emplace_back();
    for (const std::string& col : columns) {
      if (col == "app_id") {
        values.push_back(id);
      } else if (col == "version_id") {
        values.push_back(std::string(PQgetvalue(rows, r, version_column)));
      } else if (col == "operator_id") {
        values.push_back(std::to_string(kOperator));
      } else if (col == "action") {
        values.push_back(std::string("reorder"));
      } else if (col == "reason") {
        values.push_back(std::string("调整已发布应用排序"));
      } else if (col == "before_json") {
        values.push_back(before);
      } else if (col == "after_json") {
        values.push_back(after);
      } else {
        // Any column not named above gets the move's time, so an audit column that holds something
        // else needs its own branch.
        values.push_back(now);
      }
    }
  }
  if (ok && savepoint != nullptr) {
    PGresult* done = RawExecSent(g.raw, *savepoint, &error);
    ok = done != nullptr;
    if (done != nullptr) PQclear(done);
  }
  if (ok) {
    for (auto& values : audit_rows) {
      if (!ok) break;
      for (auto& v : values) batch.push_back(std::move(v));
      // Flushes at exactly 100 rows. A remainder waits for the flush after the loop: 250 rows
      // would go out as 100, 100 and 50.
      if (++in_batch == kAuditBatch && !flush()) ok = false;
    }
  }
  // The snapshots and version ids were copied into strings, so the result can go before the last
  // batch is sent.
  PQclear(rows);
  if (!ok || !flush()) return RawFailed(g.raw, "write", error);
  if (PGresult* done = RawExecSent(g.raw, commit, &error); done != nullptr) {
    PQclear(done);
  } else {
    return RawFailed(g.raw, "commit", error);
  }
  // Only after the commit has succeeded: advancing the model earlier would leave it ahead of the
  // database if the transaction failed.
  Moved(g);
  return true;
}

bool SeedGroup(const Context& ctx, const orm::Session& session, const Group& g) {
  // Versions and apps share the ids 1 to n, so each app's published_version_id is its own id. Sort
  // orders run from 0 to n - 1 without gaps, so moving the first app to the end changes every
  // number. The checks stop at the first failure.
  const std::string n = std::to_string(g.apps);
  return Check(session.AutoMigrate<db::WorkflowAppPO, db::WorkflowAppVersionPO,
                                   db::WorkflowAppAuditPO>(ctx),
               "migrate") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_app_versions (id, app_id, version, "
                            "source_project_id, source_canvas_id, snapshot_json, interface_schema, "
                            "status, created_by, created_at, published_at) SELECT i, i, 1, 'p-' || "
                            "i, 'c-' || i, '{\"nodes\":[]}', '{\"inputs\":[]}', 'published', 1, "
                            "now(), now() FROM generate_series(1, " +
                                n + ") AS i"),
               "seed versions") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_apps (id, slug, title, description, "
                            "owner_user_id, ostrande_workspace_id, visibility, status, "
                            "output_type, tags, published_version_id, sort_order, created_at, "
                            "updated_at) SELECT i, 'app-' || i, 'App ' || i, 'words', 1 + i % 50, "
                            "'ws-1', 'public', 'published', 'image', '[\"a\",\"b\"]', i, i - 1, "
                            "now(), now() FROM generate_series(1, " +
                                n + ") AS i"),
               "seed apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_apps"), "analyze apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_app_versions"), "analyze versions");
}

// ---- the admin list's pending page

struct Pending {
  std::optional<workflow::Store> store;
  PGconn* raw = nullptr;
  // Total versions, two per app, so the number of apps is half of this.
  int64_t versions = 0;
  std::vector<Sent> captured;
};
Pending g_pending;

workflow::ListAdminWorkflowAppsOption PendingPage() {
  workflow::ListAdminWorkflowAppsOption o;
  o.State = "pending";
  o.Limit = kPageSize;
  return o;
}

// A short page counts as a failure, so a wrong seed or filter cannot pass as a fast result.
bool StorePending() {
  Result<workflow::WorkflowAppAdminList> got =
      workflow::ListAdminWorkflowApps(*g_pending.store, Context::Background(), PendingPage());
  return got && static_cast<int64_t>(got->Records.size()) == kPageSize;
}

bool SeedPending(const Context& ctx, const orm::Session& session, int64_t versions) {
  // Every fifth app has a pending second version. Creation times lie a * 2 + v seconds back, which
  // differs for every version: 3 and 4 for app 1, 5 and 6 for app 2. Versions go in before apps,
  // whose insert looks up the id of version 1. Owners run from 1 to 60 but users only to 50, so
  // some owners, such as 51 for pending app 50, have no e-mail row.
  const std::string apps = std::to_string(versions / 2);
  return Check(session.AutoMigrate<db::WorkflowAppPO, db::WorkflowAppVersionPO>(ctx), "migrate") &&
         Check(session.Exec(ctx, "CREATE TABLE users (id bigint PRIMARY KEY, email text)"),
               "users") &&
         Check(session.Exec(ctx,
                            "INSERT INTO users (id, email) SELECT i, 'user' || i || "
                            "'@example.com' FROM generate_series(1, 50) AS i"),
               "seed users") &&
         Check(
             session.Exec(ctx,
                          "INSERT INTO workflow_app_versions (app_id, version, source_project_id, "
                          "source_canvas_id, snapshot_json, interface_schema, status, "
                          "created_by, created_at) SELECT a, v, 'p-' || a, 'c-' || a, "
                          "'{\"nodes\":[]}', '{\"inputs\":[]}', CASE WHEN v = 2 AND a % 5 = 0 "
                          "THEN 'pending_review' WHEN v = 2 THEN 'published' ELSE 'superseded' "
                          "END, 1, now() - (a * 2 + v) * interval '1 second' FROM "
                          "generate_series(1, " +
                              apps + ") AS a, generate_series(1, 2) AS v"),
             "seed versions") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_apps (id, slug, title, owner_user_id, "
                            "visibility, status, output_type, published_version_id, created_at, "
                            "updated_at) SELECT a, 'app-' || a, 'App ' || a, 1 + a % 60, "
                            "'public', CASE WHEN a % 5 = 0 THEN 'draft' ELSE 'published' END, "
                            "'image', (SELECT id FROM workflow_app_versions WHERE app_id = a AND "
                            "version = 1), now(), now() FROM generate_series(1, " +
                                apps + ") AS a"),
               "seed apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_apps"), "analyze apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_app_versions"), "analyze versions");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = SmokeRun();
  for (int64_t apps : {smoke ? 100 : 1'000, smoke ? 1'000 : 10'000}) {
    Group g;
    g.name = "n" + std::to_string(apps);
    g.apps = apps;
    g_groups.push_back(std::move(g));
  }
  for (Group& g : g_groups) {
    const std::string schema = "order_" + g.name;
    if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return 1;
    orm::Session session;
    if (!OpenStoreAndRaw(ctx, InSchema(dsn, schema), &session, &g.raw)) return 1;
    if (!SeedGroup(ctx, session, g)) return 1;
    g.store.emplace(session);
    // Matches the seed, where app i has sort order i - 1.
    for (int64_t i = 1; i <= g.apps; ++i) g.order.push_back(i);
    bool ok = true;
    // This is a real, committed move, so afterwards the model stands at revision 1 with app 2 in
    // front.
    g.captured = Capture([&] { return Check(StoreMove(g), "store move"); }, &ok);
    // Rounds up: 100 apps need 1 batch, 1000 need 10, and 101 would need 2.
    const size_t batches = (static_cast<size_t>(g.apps) + kAuditBatch - 1) / kAuditBatch;
    // BEGIN, the locked read and the records make 3, then come the updates, the batches, a
    // savepoint if there are several batches, and COMMIT. 100 apps give 105 statements, 1000 give
    // 1015.
    g.statements = 3 + static_cast<size_t>(g.apps) + batches + (batches > 1 ? 1 : 0) + 1;
    // RawMove picks statements by position, so a different count would make it send the wrong
    // text; the run stops here instead.
    if (!ok || g.captured.size() != g.statements) {
      std::fprintf(stderr, "capture failed for %s (ok %d, %zu statements, %zu expected)\n",
                   g.name.c_str(), ok ? 1 : 0, g.captured.size(), g.statements);
      return 1;
    }
    if (!RawMove(g)) return 1;  // the raw side works before it is measured
  }

  g_pending.versions = smoke ? 10'000 : 100'000;
  {
    if (!AdminExec(dsn.c_str(), "CREATE SCHEMA admin_pending")) return 1;
    orm::Session session;
    if (!OpenStoreAndRaw(ctx, InSchema(dsn, "admin_pending"), &session, &g_pending.raw)) return 1;
    if (!SeedPending(ctx, session, g_pending.versions)) return 1;
    g_pending.store.emplace(session);
    bool ok = true;
    g_pending.captured = Capture([&] { return StorePending(); }, &ok);
    if (!ok || g_pending.captured.size() != 4) {
      std::fprintf(stderr, "capture failed for the pending page (ok %d, %zu statements)\n",
                   ok ? 1 : 0, g_pending.captured.size());
      return 1;
    }
    // Position 1 is the versions query, which follows the count.
    PrintPlan(g_pending.raw, "pending page versions", g_pending.captured[1].sql,
              g_pending.captured[1].params,
              "an index on workflow_app_versions (status, created_at, id)");
  }

  for (Group& g : g_groups) {
    // The callbacks run later, inside RunSpecifiedBenchmarks, so they hold a copied pointer to the
    // global element instead of a reference to this loop's variable.
    Group* group = &g;
    benchmark::RegisterBenchmark(("BM_Reorder_" + g.name + "_Store").c_str(),
                                 [group](benchmark::State& st) {
                                   RunCalls(st, Side::kStore, "store move failed",
                                            [group] { return StoreMove(*group); });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Reorder_" + g.name + "_RawLibpq").c_str(),
                                 [group](benchmark::State& st) {
                                   RunCalls(st, Side::kRaw, "raw move failed",
                                            [group] { return RawMove(*group); });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(
      "BM_PendingPage_Store",
      [](benchmark::State& st) { RunCalls(st, Side::kStore, "store page failed", StorePending); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_PendingPage_RawLibpq",
                               [](benchmark::State& st) {
                                 RunCalls(st, Side::kRaw, "raw page failed", [] {
                                   // The page only reads, so the captured statements can be
                                   // replayed with their parameters unchanged, unlike a move.
                                   return RawReplaySent(g_pending.raw, g_pending.captured);
                                 });
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Group& g : g_groups) {
    const std::string what = "reorder, first of " + std::to_string(g.apps) + " apps to the end";
    // These names must be spelled as at registration, since the reporter looks the figures up by
    // name.
    PrintRatio(reporter, "BM_Reorder_" + g.name + "_Store", "BM_Reorder_" + g.name + "_RawLibpq",
               what);
    if (const RatioReporter::Figures* m = reporter.Find("BM_Reorder_" + g.name + "_Store");
        m != nullptr) {
      std::printf("%s: store %.3f ms per move\n", what.c_str(), m->real);
    }
  }
  const std::string what =
      "admin list, pending page 1 of 20 over " + std::to_string(g_pending.versions) + " versions";
  PrintRatio(reporter, "BM_PendingPage_Store", "BM_PendingPage_RawLibpq", what);
  if (const RatioReporter::Figures* m = reporter.Find("BM_PendingPage_Store"); m != nullptr) {
    std::printf("%s: store %.3f ms per page\n", what.c_str(), m->real);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workflow_app_admin_bench",
                                      zelnor::bench::Run);
}
