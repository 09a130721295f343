// The utility tools' likes and uses against the same statements over raw libpq: 32 users, each on
// its own connection, each operation a like or an unlike (alternately) and a use in a new project,
// spread over the fifteen built-in tools. The raw side sends the texts the store sent, with the
// count it derives from its own locked read, as the store does.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/publishing/workflowapps/utility_tools.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/utility_tools.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace wf = zelnor::workflow;

// Measures the cost of the store layer over plain libpq by driving two worker callbacks,
// storeOperation and rawOperation, through the same RunWriters loop. Run first prepares what both
// need: the schema and g_tools, one g_users entry per worker, then the statement lists captured
// from real store calls. rawSend walks those lists and rebinds each statement to the current tool,
// user and project, carrying the like count and the insert's outcome from one statement to the
// next. The lists must be filled before the benchmarks start, as the workers read them without a
// lock.
constexpr int kUsers = 32;

// Indexed by the worker number w, so a worker advances its own nextProject without a lock as long
// as no two threads share w.
struct toolUser {
  std::unique_ptr<wf::Store> store;
  PGconn* raw = nullptr;
  int64_t nextProject = 0;  // projects of this user, never reused across repetitions
};
std::vector<toolUser> g_users;
std::vector<std::string> g_tools;
std::vector<Sent> g_likeSent, g_unlikeSent, g_useSent;

// Steps one tool per iteration, starting at a different offset per worker. With fifteen tools, w =
// 3 gets index 2 at i = 14 (17 % 15) and again at i = 29 (32 % 15). The odd tool count flips the
// parity of i between visits, so a like is followed by an unlike of the same tool; an even count
// would repeat the same action each time.
const std::string& toolOf(int w, int64_t i) {
  return g_tools[static_cast<size_t>(w + i) % g_tools.size()];
}
// The two ranges keep the sides from touching each other's like rows, though both work on the same
// tools; they stay apart while w is below 1000.
int64_t userOf(Side side, int w) { return (side == Side::kStore ? 1000 : 2000) + w; }
std::string projectOf(Side side, int w, int64_t n) {
  return std::string(side == Side::kStore ? "s-" : "r-") + std::to_string(w) + "-" +
         std::to_string(n);
}

// ---- the store's side

bool storeOperation(int w, int64_t i, std::string* error) {
  const Context ctx = Context::Background();
  const wf::Store& store = *g_users[w].store;
  const std::string& tool = toolOf(w, i);
  Result<int64_t> liked =
      wf::SetWorkflowUtilityToolLiked(store, ctx, tool, userOf(Side::kStore, w), i % 2 == 0);
  if (!liked) {
    *error = liked.error().Text();
    return false;
  }
  Status used = wf::RecordWorkflowUtilityToolUse(
      store, ctx, tool, projectOf(Side::kStore, w, g_users[w].nextProject++),
      userOf(Side::kStore, w));
  if (!used) {
    *error = used.error().Text();
    return false;
  }
  return true;
}

// ---- the raw side

// Sends the captured statements of one like, unlike or use with this call's values.
bool rawSend(PGconn* conn, const std::vector<Sent>& sent, const std::string& tool, int64_t user,
             const std::string& project, std::string* error) {
  const std::string now = Time::Now().FormatRFC3339Nano();
  int64_t count = 0;
  // Starts true so that the UPDATE of a like or unlike is sent; only a use insert that changed no
  // row clears it.
  bool inserted = true;
  for (const Sent& s : sent) {
    if (s.sql.starts_with("UPDATE") && !inserted) continue;  // a use already counted
    std::vector<std::optional<std::string>> params = s.params;
    const bool lock = s.sql.find("FOR UPDATE") != std::string::npos;
    const bool like = s.sql.starts_with("INSERT INTO \"workflow_utility_tool_likes\"");
    const bool unlike = s.sql.starts_with("DELETE FROM \"workflow_utility_tool_likes\"");
    const bool use = s.sql.starts_with("INSERT INTO \"workflow_utility_tool_uses\"");
    const bool likeCount = s.sql.find("\"like_count\"") != std::string::npos;
    if (lock) {
      // Only the first parameter is replaced; anything else the store bound to the locking read
      // stays as captured.
      params[0] = tool;
    } else if (like) {
      params = {tool, std::to_string(user), now};
    } else if (unlike) {
      params = {tool, std::to_string(user)};
    } else if (use) {
      params = {tool, project, std::to_string(user), now};
    } else if (s.sql.starts_with("UPDATE") && likeCount) {
      // Parameters are positional, so this order has to match the placeholders of the captured
      // text. With 7 read under the lock, a like that inserts a row binds 8, and a repeated like
      // that inserts none binds 7 again.
      params = {std::to_string(count), tool};
    } else if (s.sql.starts_with("UPDATE")) {
      params = {tool};
    }
    PGresult* res = RawExecNullable(conn, s.sql, params, error);
    if (res == nullptr) {
      std::string ignored;
      // Ends the open transaction so the connection can be used again. A failed COMMIT has already
      // ended it, and the rollback's own message goes to a separate string to keep the first
      // error.
      if (s.sql != "COMMIT") RawExecValues(conn, "ROLLBACK", {}, &ignored);
      return false;
    }
    if (lock && PQntuples(res) == 1)
      count = std::atoll(PQgetvalue(res, 0, PQfnumber(res, "like_count")));
    // PQcmdTuples gives an empty string for commands such as BEGIN, which atoll turns into 0.
    const int64_t changed = std::atoll(PQcmdTuples(res));
    if (like && changed > 0) ++count;
    if (unlike && changed > 0 && count > 0) --count;
    if (use) inserted = changed > 0;
    ReadEveryValue(res);
  }
  return true;
}

bool rawOperation(int w, int64_t i, std::string* error) {
  PGconn* conn = g_users[w].raw;
  const std::string& tool = toolOf(w, i);
  const bool liked = i % 2 == 0;
  // The project is empty here because only a use insert reads it. If this send fails, the use is
  // skipped and nextProject does not advance.
  return rawSend(conn, liked ? g_likeSent : g_unlikeSent, tool, userOf(Side::kRaw, w), "", error) &&
         rawSend(conn, g_useSent, tool, userOf(Side::kRaw, w),
                 projectOf(Side::kRaw, w, g_users[w].nextProject++), error);
}

// ---- benchmarks

void BM_LikesAndUsesStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "operations/s", 1, storeOperation);
}
void BM_LikesAndUsesRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "operations/s", 1, rawOperation);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  Result<orm::Session> admin = OpenStore(ctx, dsn);
  if (!Check(admin, "open")) return 1;
  const database::Database handle(*admin, false);
  if (!Check(database::EnsureWorkflowUtilityToolSchema(&handle, ctx), "tool schema")) return 1;
  for (const auto& d : database::WorkflowUtilityToolDefinitions()) g_tools.emplace_back(d.ToolID);

  std::vector<orm::Session> sessions;
  std::vector<PGconn*> raws;
  if (!OpenWriters(ctx, dsn, kUsers, &sessions, &raws)) return 1;
  g_users.resize(kUsers);
  for (int w = 0; w < kUsers; ++w) {
    g_users[w].store = std::make_unique<wf::Store>(sessions[w]);
    g_users[w].raw = raws[w];
  }

  const wf::Store& first = *g_users[0].store;
  bool ok = true;
  // The like is captured before the unlike so that the unlike has a row to delete. User 1 and
  // project "capture" lie outside the values userOf and projectOf produce, so these rows never
  // collide with measured ones.
  g_likeSent = Capture(
      [&] {
        return Check(wf::SetWorkflowUtilityToolLiked(first, ctx, g_tools[0], 1, true), "like");
      },
      &ok);
  g_unlikeSent = Capture(
      [&] {
        return Check(wf::SetWorkflowUtilityToolLiked(first, ctx, g_tools[0], 1, false), "unlike");
      },
      &ok);
  g_useSent = Capture(
      [&] {
        return Check(wf::RecordWorkflowUtilityToolUse(first, ctx, g_tools[0], "capture", 1), "use");
      },
      &ok);
  if (!ok) return 1;
  // One raw operation of each kind checks the replay before anything is measured.
  std::string error;
  if (!rawOperation(0, 0, &error) || !rawOperation(0, 1, &error)) {
    std::fprintf(stderr, "raw replay: %s\n", error.c_str());
    return 1;
  }

  for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"BM_LikesAndUsesStore", BM_LikesAndUsesStore},
           {"BM_LikesAndUsesRawLibpq", BM_LikesAndUsesRawLibpq}}) {
    benchmark::RegisterBenchmark(name, fn)->Threads(kUsers)->UseRealTime()->Unit(
        benchmark::kMicrosecond);
  }
  RatioReporter ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  // These names must match what the registration yields: UseRealTime adds "/real_time" and
  // Threads(kUsers) adds "/threads:32", so a change to either has to be repeated here.
  PrintRatesAndRatio(ratios, "BM_LikesAndUsesStore/real_time/threads:32",
                     "BM_LikesAndUsesRawLibpq/real_time/threads:32",
                     "32 users liking and using the fifteen tools", "operations/s");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "utility_tools_bench", zelnor::bench::Run);
}
