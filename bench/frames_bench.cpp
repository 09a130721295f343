// Streamed assistant text on the task timeline against the same statements over raw libpq, on the
// same server in the same run:
//   - single content frames (ApplyAgentPlatformAssistantText) from 32 writers into the open burst
//     of one hot task, and from 25 writers over 100 tasks (each writer owns four tasks);
//   - 128-frame content checkpoints (ApplyAgentPlatformAssistantTextCheckpoint) on the hot task
//     (one writer: a run's checkpoints come in stream order) and from 25 writers over 100 tasks.
// The raw side sends the statement texts the store sent (taken from its observer once at start)
// with values it computes by hand: the same replay probes, the same locks in the same order, the
// whole-row saves of the burst and its message, the task's counters, the event and, for a
// checkpoint, the receipt read and the cursor moves of run and conversation. Prints the frames per
// second of each side, the store/raw speed ratio of the medians and the statements per operation
// of each side; a ratio is printed only when the counts agree.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/taskstream/assistant_text.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

// Run opens this many stores and raw connections, and the spread benchmarks take theirs from the
// same two vectors, so kSpreadWriters must not exceed it.
constexpr int kHotWriters = 32;
constexpr int kSpreadWriters = 25;
// Has to be a multiple of kSpreadWriters: SpreadTask divides the two to get each writer's share,
// 100 / 25 = 4 tasks.
constexpr int kSpreadTasks = 100;
constexpr int kFramesPerCheckpoint = 128;
constexpr char kFrameText[] = "chunk-8b";

std::vector<db::Database> g_stores;  // one single-connection pool per writer
std::vector<PGconn*> g_raw;          // one connection per writer
// Numbers the source event ids of single frames on both sides. A repeated id would count as a
// replay, so threads draw from one atomic counter and the sides add their own prefix, "s-" or
// "r-".
std::atomic<int64_t> g_source{0};

// The raw side picks statements by position: 0 is the probe before the transaction, 1 BEGIN, 2 to
// 10 the body that RawApply sends, 11 COMMIT.
std::vector<std::string> g_frame_sql;       // the 12 statements of a content frame
// By position: 0 BEGIN, 1 task, 2 run, 3 receipts, 4 probe, 5 to 13 the body shared with a single
// frame, 14 conversation, 15 and 16 the cursor moves, 17 COMMIT.
std::vector<std::string> g_checkpoint_sql;  // the 18 statements of a content checkpoint

// Per task: its run, thread, conversation, and (for checkpoints) the next cursor major.
struct BenchTask {
  std::string id, run, thread, conversation;
  // Atomic, which also makes the struct impossible to copy; tasks are therefore built in place in
  // the map and handed round by reference.
  std::atomic<uint64_t> major{1};
};
// Filled by AddTask before any benchmark thread starts. The writers then look tasks up with at(),
// which never inserts, so the map needs no lock.
std::map<std::string, BenchTask> g_tasks;

// The current time as text for a libpq parameter, cut to microseconds, the finest step a Postgres
// timestamp holds.
std::string Now() {
  return orm::FormatTimestampPostgres(
      Time::Now().UTC().Truncate(std::chrono::microseconds(1)).UnixMicro());
}

db::AgentPlatformActivitySnapshotBuilder SnapshotBuilder() {
  return [](const db::AgentPlatformTaskPO&,
            const db::AgentPlatformActivityPO& a) -> Result<std::string> {
    return R"({"kind":"assistant_text","id":")" + a.ActivityID + "\"}";
  };
}
// RawApply writes the same JSON by hand into safe_payload_json. Change both together, or the two
// sides store different events.
db::AgentPlatformActivityDeltaBuilder DeltaBuilder() {
  return
      [](const db::AgentPlatformActivityPO& a, const std::string& appended) -> Result<std::string> {
        return R"({"id":")" + a.ActivityID + R"(","delta":)" + zelnor::json::Quote(appended) + "}";
      };
}

// Derives the message, burst and platform message ids from the task id alone ("b-store-hot" for
// task "store-hot"), so each frame of a task names the burst that AddTask opened. The phase is
// "content"; AddTask overwrites it for the opening call.
db::ApplyAgentPlatformAssistantTextInput ContentInput(const BenchTask& t, std::string source,
                                                      std::string cursor, std::string text) {
  db::ApplyAgentPlatformAssistantTextInput in;
  in.TaskID = t.id;
  in.RunID = t.run;
  in.SourceEventID = std::move(source);
  in.PlatformSSEID = std::move(cursor);
  in.MessageID = "m-" + t.id;
  in.TextBurstID = "b-" + t.id;
  in.PlatformMessageID = "p-" + t.id;
  in.Phase = "content";
  in.Text = std::move(text);
  return in;
}

// Serves twice: AddTask stores this record as the task's run, and StoreCheckpoint passes it as the
// run it expects. Building both here keeps them equal.
db::AgentPlatformRunPO ExpectedRun(const BenchTask& t) {
  db::AgentPlatformRunPO run;
  run.RunID = t.run;
  run.TaskID = t.id;
  run.ConversationID = t.conversation;
  run.ProjectID = "p";
  run.ThreadID = t.thread;
  run.PlatformConversationID = "apc-" + t.id;
  run.PlatformSessionID = "aps";
  return run;
}

// One checkpoint's frames. Each call takes a new major, so the first gives cursors "1-1" to
// "1-128" and the second "2-1" to "2-128". Cursors of a task thus keep rising and no receipt id
// comes up twice.
std::vector<db::AgentPlatformContentFrame> NextFrames(BenchTask& t) {
  const std::string major = std::to_string(t.major.fetch_add(1));
  std::vector<db::AgentPlatformContentFrame> frames;
  frames.reserve(kFramesPerCheckpoint);
  for (int i = 1; i <= kFramesPerCheckpoint; ++i) {
    frames.push_back({major + "-" + std::to_string(i), kFrameText});
  }
  return frames;
}

// An ignored frame is reported as a failure, since it would otherwise count as a fast write that
// did no work.
Status StoreFrame(const db::Database& store, const Context& ctx, const BenchTask& t) {
  Result<db::ApplyAgentPlatformAssistantTextResult> r = db::ApplyAgentPlatformAssistantText(
      store, ctx, ContentInput(t, "s-" + std::to_string(++g_source), "1-0", kFrameText),
      SnapshotBuilder(), DeltaBuilder());
  if (!r) return zelnor::Fail(r.error());
  if (r->Ignored) return zelnor::Errorf("frame ignored");
  return zelnor::Ok();
}

Status StoreCheckpoint(const db::Database& store, const Context& ctx, BenchTask& t) {
  std::vector<db::AgentPlatformContentFrame> frames = NextFrames(t);
  // The input carries the batch's last cursor and no text of its own; the text travels in the
  // frames. The cursor has to be read here, before the frames are moved into the call below.
  db::ApplyAgentPlatformAssistantTextInput in = ContentInput(t, "", frames.back().Cursor, "");
  Result<db::ApplyAgentPlatformAssistantTextCheckpointResult> r =
      db::ApplyAgentPlatformAssistantTextCheckpoint(
          store, ctx, ExpectedRun(t), in, std::move(frames), SnapshotBuilder(), DeltaBuilder());
  if (!r) return zelnor::Fail(r.error());
  // A call that succeeds but applies nothing, or whose result is marked ignored, fails the
  // benchmark as a single ignored frame does.
  if (!r->Applied || r->Applied->Ignored) return zelnor::Errorf("checkpoint applied nothing");
  return zelnor::Ok();
}

// ---- the raw side

using Row = std::map<std::string, std::optional<std::string>>;

// Which column each placeholder of a statement stands for: "col" = $n in SET and WHERE clauses,
// and the column list of an INSERT ... VALUES.
std::map<int, std::string> Placeholders(const std::string& sql) {
  std::map<int, std::string> out;
  if (sql.starts_with("INSERT")) {
    // Takes the text from the first "(" to the next ")", which is the column list, and gives the
    // quoted names the numbers 1, 2, 3 in order. INSERT INTO "t" ("a","b") VALUES ($1,$2) yields 1
    // = a, 2 = b. This relies on one placeholder per column in list order.
    const size_t open = sql.find('(');
    const size_t close = sql.find(')', open);
    std::vector<std::string> columns;
    static const std::regex column(R"re("([a-z_]+)")re");
    const std::string list = sql.substr(open, close - open);
    for (auto it = std::sregex_iterator(list.begin(), list.end(), column);
         it != std::sregex_iterator(); ++it) {
      columns.push_back((*it)[1]);
    }
    for (size_t i = 0; i < columns.size(); ++i) out[static_cast<int>(i + 1)] = columns[i];
    return out;
  }
  // Matches a name with or without quotes followed by "= $n": "status" = $3 yields 3 = status.
  // Other forms, such as a placeholder inside a function call, are not picked up.
  static const std::regex assign(R"re("?([a-z_]+)"?\s*=\s*\$(\d+))re");
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), assign); it != std::sregex_iterator();
       ++it) {
    out[std::stoi((*it)[2])] = (*it)[1];
  }
  return out;
}

// The placeholders of every captured statement, worked out once before the benchmarks run.
std::map<std::string, std::map<int, std::string>> g_placeholders;

// The statement's parameters from the values of its columns (a missing column is an error).
bool Bind(const std::string& sql, const Row& values, std::vector<std::optional<std::string>>* out,
          std::string* error) {
  out->clear();
  // Uses find and not operator[], because writer threads share this map and must not insert into
  // it.
  auto known = g_placeholders.find(sql);
  if (known == g_placeholders.end()) {
    *error = "statement not captured: " + sql;
    return false;
  }
  // The map iterates in ascending placeholder number, so pushing the values in turn puts $1 first.
  // A column used in both SET and WHERE gets the same value in both places.
  for (const auto& [n, column] : known->second) {
    auto it = values.find(column);
    if (it == values.end()) {
      *error = "no value for " + column + " in " + sql;
      return false;
    }
    // Detects a gap in the numbering. With placeholders 1 and 3 known, the vector holds one value
    // when 3 comes up, 1 is not 2, and the call fails before a value can slide into the wrong
    // parameter.
    if (static_cast<int>(out->size()) != n - 1) {
      *error = "placeholders out of order in " + sql;
      return false;
    }
    out->push_back(it->second);
  }
  return true;
}

// Runs a statement and reads its first row (every value, as the store maps the whole record);
// false on an error or, when `need` is set, on no row.
bool RawRow(PGconn* conn, const std::string& sql,
            const std::vector<std::optional<std::string>>& params, Row* row, bool need,
            std::string* error) {
  // The result is owned here from this point on and must be cleared on every way out.
  PGresult* res = RawExecNullable(conn, sql, params, error);
  if (res == nullptr) return false;
  // Without a row the map stays empty, which is how callers read a probe: empty means the event
  // has not been applied yet.
  row->clear();
  if (PQntuples(res) > 0) {
    const int cols = PQnfields(res);
    for (int c = 0; c < cols; ++c) {
      (*row)[PQfname(res, c)] =
          PQgetisnull(res, 0, c) ? std::nullopt : std::optional<std::string>(PQgetvalue(res, 0, c));
    }
  } else if (need) {
    *error = "no row for " + sql;
    PQclear(res);
    return false;
  }
  PQclear(res);
  return true;
}

// For the writes, whose parameters come from named columns. A row read by RawRow can be changed in
// a few columns and passed straight back, as the others still hold what was read.
bool RawBound(PGconn* conn, const std::string& sql, const Row& values, std::string* error) {
  std::vector<std::optional<std::string>> params;
  if (!Bind(sql, values, &params, error)) return false;
  PGresult* res = RawExecNullable(conn, sql, params, error);
  if (res == nullptr) return false;
  PQclear(res);
  return true;
}

// NULL and a missing column both read as 0, so a counter that was never set starts at 1 after the
// first increment.
int64_t Int(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || !it->second ? 0 : std::strtoll(it->second->c_str(), nullptr, 10);
}
// NULL and a missing column both become the empty string; use the row itself where that difference
// matters.
std::string Str(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || !it->second ? std::string() : *it->second;
}

// The frame's body on an open transaction: `sql` holds the statements from the first probe on
// (probe, BEGIN-less: task lock, probe, run lock, burst, message, two saves, counters, event).
bool RawApply(PGconn* conn, const std::vector<std::string>& sql, const BenchTask& t,
              const std::string& source, const std::string& text, std::string* error) {
  // sql[0] is never sent from here: it is BEGIN for a frame and the probe already run for a
  // checkpoint. Indexes 1 to 9 mean the same in both cases, which is what lets the two share this
  // function.
  const std::string engine = "agent_platform";
  Row task, probe, run, burst, message;
  // The task row comes first and stays locked until the transaction ends. Writers of one hot task
  // therefore queue here, and what is read below cannot change under them.
  if (!RawRow(conn, sql[1], {t.id}, &task, true, error)) return false;
  // Repeats the caller's probe now that the task is locked, as another writer could have applied
  // the same event between that probe and the lock.
  if (!RawRow(conn, sql[2], {t.id, engine, source}, &probe, false, error)) return false;
  if (!probe.empty()) {
    *error = "replayed";
    return false;
  }
  const std::string status = Str(task, "status");
  if (status == "failed" || status == "canceled" || status == "completed") {
    *error = "task closed";
    return false;
  }
  if (!RawRow(conn, sql[3], {t.run, t.id}, &run, true, error)) return false;
  // Finds the burst by kind and status, so the task needs a running assistant_text activity of
  // this run; AddTask opens it. No row is an error.
  if (!RawRow(conn, sql[4], {t.id, t.run, "assistant_text", "running"}, &burst, true, error)) {
    return false;
  }
  if (!RawRow(conn, sql[5], {Str(task, "thread_id"), Str(burst, "message_id"), t.run}, &message,
              true, error)) {
    return false;
  }
  const std::string now = Now();
  // The whole text is rewritten, not just the new piece. That loses nothing of other writers only
  // because the burst was read after the task lock was taken.
  burst["content_text"] = Str(burst, "content_text") + text;
  burst["last_source_chunk_seq"] = std::to_string(Int(burst, "last_source_chunk_seq") + 1);
  burst["revision"] = std::to_string(Int(burst, "revision") + 1);
  burst["updated_at"] = now;
  // The save names the columns of the whole record. The four set above are new, the rest go back
  // as read, and the key in the WHERE clause comes from the same row.
  if (!RawBound(conn, sql[6], burst, error)) return false;
  // The message repeats the burst's full text, once as a plain column and once inside the JSON
  // below, so one frame sends the accumulated text three times in all.
  message["content_text"] = burst["content_text"];
  message["agui_message_json"] =
      "{\"content\":" + zelnor::json::Quote(*burst["content_text"]) +
      ",\"id\":" + zelnor::json::Quote(Str(burst, "message_id")) +
      ",\"platformMessageId\":" + zelnor::json::Quote(Str(burst, "platform_message_id")) +
      ",\"role\":\"assistant\"}";
  message["updated_at"] = now;
  if (!RawBound(conn, sql[7], message, error)) return false;
  // The event takes the number after the stored counter, and both event counters move to it: with
  // next_event_seq at 7 the event is number 8 and both columns become 8. The task lock keeps two
  // writers from taking the same number.
  const std::string seq = std::to_string(Int(task, "next_event_seq") + 1);
  // next_activity_seq goes back unchanged, since no activity is added, but the captured statement
  // sets it and Bind refuses a column without a value.
  Row counters = {{"next_activity_seq", Str(task, "next_activity_seq")},
                  {"next_event_seq", seq},
                  {"last_event_seq", seq},
                  {"updated_at", now},
                  {"task_id", t.id}};
  if (!RawBound(conn, sql[8], counters, error)) return false;
  // Carries the burst's revision after the increment and only the appended text, unlike the saves
  // above. The nullopt entries are bound as NULL, which Bind tells apart from a missing column.
  Row event = {{"event_id", "evt_" + zelnor::NewUUIDv4()},
               {"task_id", t.id},
               {"run_id", Str(burst, "run_id")},
               {"activity_id", Str(burst, "activity_id")},
               {"task_event_seq", seq},
               {"event_type", "activity.delta"},
               {"activity_revision", *burst["revision"]},
               {"payload_protocol", "tob.activity.v1"},
               {"safe_payload_json", R"({"id":")" + Str(burst, "activity_id") + R"(","delta":)" +
                                         zelnor::json::Quote(text) + "}"},
               {"source_engine", engine},
               {"source_event_id", source},
               {"published_at", std::nullopt},
               {"publish_attempts", "0"},
               {"next_publish_at", std::nullopt},
               {"created_at", now}};
  return RawBound(conn, sql[9], event, error);
}

bool RawEnd(PGconn* conn, bool ok, std::string* error) {
  // Ends the transaction on failure too, so that the writer's next call on this connection does
  // not start inside an aborted one. The error text set by the caller is left as it is.
  if (!ok) {
    PQclear(PQexec(conn, "ROLLBACK"));
    return false;
  }
  PGresult* res = RawExecNullable(conn, "COMMIT", {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  return true;
}

bool RawFrame(PGconn* conn, const BenchTask& t, std::string* error) {
  const std::string source = "r-" + std::to_string(++g_source);
  Row probe;
  // This probe runs before BEGIN, so a replay would be turned away without opening a transaction
  // or taking a lock.
  if (!RawRow(conn, g_frame_sql[0], {t.id, "agent_platform", source}, &probe, false, error)) {
    return false;
  }
  if (!probe.empty()) {
    *error = "replayed";
    return false;
  }
  PGresult* res = RawExecNullable(conn, "BEGIN", {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  // Statements 1 to 10 of the 12: the probe has been sent above, and COMMIT is left to RawEnd.
  const std::vector<std::string> body(g_frame_sql.begin() + 1, g_frame_sql.end() - 1);
  // body[0] is BEGIN; RawApply reads from body[1] on.
  return RawEnd(conn, RawApply(conn, body, t, source, kFrameText, error), error);
}

bool RawCheckpoint(PGconn* conn, BenchTask& t, std::string* error) {
  const std::vector<std::string>& sql = g_checkpoint_sql;
  std::vector<db::AgentPlatformContentFrame> frames = NextFrames(t);
  const std::string event = "TEXT_MESSAGE_CONTENT";
  PGresult* res = RawExecNullable(conn, "BEGIN", {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  // The work sits in a lambda so that each early return still goes through RawEnd, which rolls
  // back or commits.
  auto body = [&]() -> bool {
    Row task, run, conversation;
    if (!RawRow(conn, sql[1], {t.id}, &task, true, error)) return false;
    if (!RawRow(conn, sql[2], {t.run}, &run, true, error)) return false;
    // The task must still point at this run and both must be running. AddTask creates them that
    // way, and nothing in the benchmarks closes them.
    if (Str(task, "current_run_id") != t.run || Str(run, "status") != "running" ||
        Str(task, "status") != "running") {
      *error = "stream no longer writable";
      return false;
    }
    // The stored cursor is behind every frame of the batch (one writer per task).
    // The receipts' source event ids go as one array, as the store binds a list.
    std::vector<std::string> receipts;
    // One receipt id per frame, made of run, cursor and event name, such as
    // "run-raw-hotcp:1-1:TEXT_MESSAGE_CONTENT".
    for (const auto& f : frames) receipts.push_back(t.run + ":" + f.Cursor + ":" + event);
    std::vector<std::optional<std::string>> params = {t.id, std::string("agent_platform"),
                                                      RawArray(receipts)};
    PGresult* in = RawExecNullable(conn, sql[3], params, error);
    if (in == nullptr) return false;
    // One receipt found is enough to refuse the whole batch; it is never applied in part.
    const int found = PQntuples(in);
    PQclear(in);
    if (found != 0) {
      *error = "frames already applied";
      return false;
    }
    std::string text;
    // The 128 texts of 8 bytes become one append of 1,024 bytes, so a checkpoint costs one burst
    // save, one message save and one event, and raises the revision by 1, not by 128.
    for (const auto& f : frames) text += f.Text;
    const std::string cursor = frames.back().Cursor;
    // The batch is recorded under the id of its last frame, the same string as the last entry of
    // receipts.
    const std::string source = t.run + ":" + cursor + ":" + event;
    Row probe;
    if (!RawRow(conn, sql[4], {t.id, "agent_platform", source}, &probe, false, error)) {
      return false;
    }
    // Statements 4 to 13. Element 0 is the probe just sent, which RawApply skips, so its sql[1] is
    // statement 5 and its sql[9], the event, is statement 13.
    const std::vector<std::string> apply(sql.begin() + 4, sql.begin() + 14);
    if (!RawApply(conn, apply, t, source, text, error)) return false;
    // The conversation is read only after the task, run, burst and message. Keep this order equal
    // to the captured one, or the sides no longer take their locks alike.
    if (!RawRow(conn, sql[14], {t.conversation}, &conversation, true, error)) return false;
    const std::string now = Now();
    // Run and conversation move to the same cursor in the same transaction as the text, so a
    // rollback leaves neither ahead of what was written.
    if (!RawBound(conn, sql[15],
                  {{"last_platform_sse_id", cursor}, {"updated_at", now}, {"run_id", t.run}},
                  error)) {
      return false;
    }
    return RawBound(conn, sql[16],
                    {{"last_platform_sse_id", cursor}, {"updated_at", now}, {"id", t.conversation}},
                    error);
  };
  return RawEnd(conn, body(), error);
}

// ---- benchmarks

BenchTask& SpreadTask(const char* side, int writer, int64_t i) {
  // Writer w cycles through tasks w, w + 25, w + 50 and w + 75. For writer 3 at i = 6, 6 % 4 = 2
  // gives task 3 + 50 = 53. No two writers share a task, so they do not wait for each other's task
  // locks.
  const int task = writer + kSpreadWriters * static_cast<int>(i % (kSpreadTasks / kSpreadWriters));
  return g_tasks.at(std::string(side) + "-" + std::to_string(task));
}

// Turns a Status into the bool and error text that the RunWriters callbacks return, the form the
// raw functions already use.
bool StoreOk(const Status& st, std::string* error) {
  if (!st.ok()) *error = st.error().Text();
  return st.ok();
}

void BM_FrameHotStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  // The 1 is the number of frames one call stands for; the checkpoint benchmarks pass 128 there,
  // so both kinds report in frames per second.
  RunWriters(state, Side::kStore, "frames/s", 1, [&](int w, int64_t, std::string* error) {
    return StoreOk(StoreFrame(g_stores[static_cast<size_t>(w)], ctx, g_tasks.at("store-hot")),
                   error);
  });
}
void BM_FrameHotRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "frames/s", 1, [&](int w, int64_t, std::string* error) {
    // Each side has its own hot task, so the store's rows and locks do not affect the raw run.
    return RawFrame(g_raw[static_cast<size_t>(w)], g_tasks.at("raw-hot"), error);
  });
}
void BM_FrameSpreadStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  RunWriters(state, Side::kStore, "frames/s", 1, [&](int w, int64_t i, std::string* error) {
    return StoreOk(StoreFrame(g_stores[static_cast<size_t>(w)], ctx, SpreadTask("store", w, i)),
                   error);
  });
}
void BM_FrameSpreadRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "frames/s", 1, [&](int w, int64_t i, std::string* error) {
    return RawFrame(g_raw[static_cast<size_t>(w)], SpreadTask("raw", w, i), error);
  });
}
// Uses a task apart from the single-frame one, so the frames of the 32 writers do not touch the
// burst measured here.
void BM_CheckpointHotStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  RunWriters(state, Side::kStore, "frames/s", kFramesPerCheckpoint,
             [&](int w, int64_t, std::string* error) {
               return StoreOk(StoreCheckpoint(g_stores[static_cast<size_t>(w)], ctx,
                                              g_tasks.at("store-hotcp")),
                              error);
             });
}
void BM_CheckpointHotRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "frames/s", kFramesPerCheckpoint,
             [&](int w, int64_t, std::string* error) {
               // One writer only: RawCheckpoint does not compare cursors and counts on the batches
               // of a task arriving in order.
               return RawCheckpoint(g_raw[static_cast<size_t>(w)], g_tasks.at("raw-hotcp"), error);
             });
}
void BM_CheckpointSpreadStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  RunWriters(state, Side::kStore, "frames/s", kFramesPerCheckpoint,
             [&](int w, int64_t i, std::string* error) {
               // Works on the same 100 tasks per side as the single-frame spread benchmark;
               // ResetTexts empties their texts in between.
               return StoreOk(StoreCheckpoint(g_stores[static_cast<size_t>(w)], ctx,
                                              SpreadTask("store", w, i)),
                              error);
             });
}
void BM_CheckpointSpreadRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "frames/s", kFramesPerCheckpoint,
             [&](int w, int64_t i, std::string* error) {
               return RawCheckpoint(g_raw[static_cast<size_t>(w)], SpreadTask("raw", w, i), error);
             });
}

// ---- set-up

std::vector<std::string> Capture(const std::function<bool()>& fn, bool* ok) {
  return zelnor::bench::Texts(zelnor::bench::Capture(fn, ok));
}

// A running task with its run, conversation and an open burst (started through the store).
bool AddTask(const Context& ctx, const db::Database& store, const std::string& id) {
  // Creates the entry in place. References into a std::map stay valid as more tasks are added, so
  // t can be used throughout.
  BenchTask& t = g_tasks[id];
  t.id = id;
  t.run = "run-" + id;
  t.thread = "th-" + id;
  t.conversation = "conv-" + id;
  const orm::Session& s = store.DB;
  db::AgentPlatformConversationPO conv;
  conv.ID = t.conversation;
  conv.ProjectID = "p";
  conv.ThreadID = t.thread;
  conv.UserID = 1;
  conv.PlatformConversationID = "apc-" + id;
  conv.Status = "active";
  db::AgentPlatformTaskPO task;
  task.TaskID = id;
  task.ProjectID = "p";
  task.ThreadID = t.thread;
  task.ConversationID = t.conversation;
  task.UserID = 1;
  task.ExperienceVersion = 2;
  task.ActivitySchemaVersion = 1;
  task.Status = "running";
  task.Revision = 1;
  task.RootRunID = t.run;
  // Must name the run created below and go with status "running" on both rows, or RawCheckpoint
  // stops with "stream no longer writable".
  task.CurrentRunID = t.run;
  task.GenerationApprovalPolicy = "inherit";
  task.StartedAt = s.Now();
  db::AgentPlatformRunPO run = ExpectedRun(t);
  run.RunReason = "initial";
  run.RunScope = "task";
  run.ClientRunID = "client-" + id;
  run.Status = "running";
  if (!Check(s.Create(ctx, &conv), "conversation") || !Check(s.Create(ctx, &task), "task") ||
      !Check(s.Create(ctx, &run), "run")) {
    return false;
  }
  // Opens the burst and its message, which the raw side looks up but never creates. The text is
  // empty, and the cursor "0-0" lies before the first checkpoint's "1-1".
  db::ApplyAgentPlatformAssistantTextInput start = ContentInput(t, "start-" + id, "0-0", "");
  start.Phase = "start";
  return Check(
      db::ApplyAgentPlatformAssistantText(store, ctx, start, SnapshotBuilder(), DeltaBuilder()),
      "start burst");
}

// Empties the bursts' texts between runs, so that no side works on longer rows than the other.
void ResetTexts(const benchmark::State& state) {
  // One thread is enough, as the two updates cover the rows of all tasks on both sides. A frame
  // rewrites the whole text, so its cost grows with the run: after 1,000 frames a burst holds
  // 8,000 bytes.
  if (state.thread_index() != 0) return;
  PQclear(PQexec(g_raw[0],
                 "UPDATE agent_platform_activities SET content_text = ''; "
                 "UPDATE agent_platform_messages SET content_text = ''"));
}

void PrintPair(const zelnor::bench::RatioReporter& reporter, const std::string& store,
               const std::string& raw, const char* what) {
  // Rates need both results, and a benchmark filter on the command line can leave one out.
  if (reporter.Find(store) != nullptr && reporter.Find(raw) != nullptr) {
    zelnor::bench::PrintRates(reporter, store, raw, what, "frames/s");
  }
  zelnor::bench::PrintRatio(reporter, store, raw, what);
}

// The order matters: connections, tables, tasks, then one captured operation of each kind, the
// placeholder map, a trial of the raw side, and only then the timed runs. A failure before the
// timed runs returns 1.
int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  for (int w = 0; w < kHotWriters; ++w) {
    // The last argument keeps each pool at one connection, so a store writer has exactly what a
    // raw writer has.
    auto session = zelnor::bench::OpenStore(ctx, dsn, 1);
    if (!Check(session, "open")) return 1;
    g_stores.emplace_back(*session, false);
    PGconn* raw = zelnor::bench::ConnectRaw(dsn);
    if (raw == nullptr) return 1;
    g_raw.push_back(raw);
  }
  // Taken only after the loop has filled the vector; growing it later could move the elements and
  // leave this reference dangling.
  const db::Database& store = g_stores[0];
  if (!Check(store.DB.AutoMigrate<db::AgentPlatformTaskPO, db::AgentPlatformActivityPO,
                                  db::AgentPlatformActivityEventPO, db::AgentPlatformRunPO,
                                  db::AgentPlatformMessagePO, db::AgentPlatformConversationPO>(ctx),
             "migrate") ||
      !Check(zelnor::testsupport::CreateHostTables(ctx, store.DB), "host tables")) {
    return 1;
  }
  // Makes the same set for each side: "store-hot", "store-hotcp" and "store-0" to "store-99", then
  // the same with "raw", 204 tasks in all.
  for (const char* side : {"store", "raw"}) {
    for (const std::string& name : {std::string("hot"), std::string("hotcp")}) {
      if (!AddTask(ctx, store, std::string(side) + "-" + name)) return 1;
    }
    for (int i = 0; i < kSpreadTasks; ++i) {
      if (!AddTask(ctx, store, std::string(side) + "-" + std::to_string(i))) return 1;
    }
  }

  bool ok = true;
  // Captures one real frame after the burst is open, so the list holds the statements of a plain
  // append and none from opening a burst.
  g_frame_sql =
      Capture([&] { return Check(StoreFrame(store, ctx, g_tasks.at("store-hot")), "frame"); }, &ok);
  g_checkpoint_sql = Capture(
      [&] { return Check(StoreCheckpoint(store, ctx, g_tasks.at("store-hotcp")), "checkpoint"); },
      &ok);
  // The raw side picks statements by index, so another count means that the positions have shifted
  // and the wrong statements would be sent. The checkpoint list is printed to help adjust the
  // indexes.
  if (!ok || g_frame_sql.size() != 12 || g_checkpoint_sql.size() != 18) {
    std::fprintf(stderr, "unexpected statements: frame %zu, checkpoint %zu\n", g_frame_sql.size(),
                 g_checkpoint_sql.size());
    for (const auto& s : g_checkpoint_sql) std::fprintf(stderr, "  %s\n", s.c_str());
    return 1;
  }
  for (const std::vector<std::string>* list : {&g_frame_sql, &g_checkpoint_sql}) {
    // Keyed by text, so a statement used by both frames and checkpoints shares one entry. The map
    // must be complete here, as the threads only read it.
    for (const std::string& sql : *list) g_placeholders[sql] = Placeholders(sql);
  }
  std::string error;
  // Runs each raw operation once, untimed, so that an unbound column or a wrong index ends the
  // program with its message before any measuring.
  if (!RawFrame(g_raw[0], g_tasks.at("raw-hot"), &error) ||
      !RawCheckpoint(g_raw[0], g_tasks.at("raw-hotcp"), &error)) {
    std::fprintf(stderr, "raw side: %s\n", error.c_str());
    return 1;
  }

  for (auto* b : {benchmark::RegisterBenchmark("BM_FrameHotStore", BM_FrameHotStore),
                  benchmark::RegisterBenchmark("BM_FrameHotRawLibpq", BM_FrameHotRawLibpq)}) {
    // Measures wall time, because the writers spend much of a call waiting for the server and for
    // each other's locks, which CPU time would not show.
    b->Threads(kHotWriters)->UseRealTime()->Unit(benchmark::kMicrosecond)->Setup(ResetTexts);
  }
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_FrameSpreadStore", BM_FrameSpreadStore),
        benchmark::RegisterBenchmark("BM_FrameSpreadRawLibpq", BM_FrameSpreadRawLibpq),
        benchmark::RegisterBenchmark("BM_CheckpointSpreadStore", BM_CheckpointSpreadStore),
        benchmark::RegisterBenchmark("BM_CheckpointSpreadRawLibpq", BM_CheckpointSpreadRawLibpq)}) {
    // The thread count must stay at kSpreadWriters: SpreadTask gives a higher writer number tasks
    // that belong to another writer, or that do not exist.
    b->Threads(kSpreadWriters)->UseRealTime()->Unit(benchmark::kMicrosecond)->Setup(ResetTexts);
  }
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_CheckpointHotStore", BM_CheckpointHotStore),
        benchmark::RegisterBenchmark("BM_CheckpointHotRawLibpq", BM_CheckpointHotRawLibpq)}) {
    // Sets no thread count, which leaves the library's default of one thread and so the single
    // writer this task needs.
    b->UseRealTime()->Unit(benchmark::kMicrosecond)->Setup(ResetTexts);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  PrintPair(reporter, "BM_FrameHotStore", "BM_FrameHotRawLibpq",
            "single frames, 32 writers, one hot task (target >= 0.8x)");
  PrintPair(reporter, "BM_FrameSpreadStore", "BM_FrameSpreadRawLibpq",
            "single frames, 25 writers over 100 tasks (target >= 0.8x)");
  PrintPair(reporter, "BM_CheckpointHotStore", "BM_CheckpointHotRawLibpq",
            "128-frame checkpoints, one hot task (target >= 0.8x)");
  PrintPair(reporter, "BM_CheckpointSpreadStore", "BM_CheckpointSpreadRawLibpq",
            "128-frame checkpoints, 25 writers over 100 tasks (target >= 0.8x)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "frames_bench", zelnor::bench::Run);
}
