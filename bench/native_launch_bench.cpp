// The launch guards of native runs against the same statements over raw libpq: a node claim
// (ClaimNativeNodeExecution on a node run already running, so every call locks the task, the agent
// run, the run and the node run and reads the run back against its protocol facts) on graph runs of
// 1 and 64 nodes, and the start-command list over 10^5 command rows. The raw side replays the
// statements the store sent and makes the same pure readback calls (the plan compiled again, the
// checksum, the submission id) in the same run; the pure calls alone are measured too, to print the
// readback's share of a claim.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/native/native_member_records.h"
#include "zelnor/workflow/nativeruns/launch.h"
#include "zelnor/workflow/nativeruns/native_world.h"
#include "zelnor/workflow/nativeruns/start_commands.h"
#include "zelnor/workflow/store/schema.h"

namespace zelnor::bench {
namespace {

namespace wf = zelnor::workflow;
namespace nt = zelnor::workflow::nativetesting;

// One seeded graph with all that its benchmarks read. seedGraph fills it before the first run, and
// the benchmarks then see it only through const references. selected and executionIDs run in
// parallel: both follow the order of the registered request's members.
struct graphCase {
  int nodes = 0;
  wf::WorkflowRunPO run;
  std::string nodeRunID;
  nativeprotocol::PreparedSnapshot snapshot;  // as read back
  std::string snapshotBytes;                  // as stored
  std::vector<std::string> selected;
  std::vector<std::string> executionIDs;
  // The statements of one real claim, replayed unchanged: both sides claim the same node run of
  // the same graph, so no ids have to be swapped.
  std::vector<Sent> sent;
};

// Keyed by node count, the same number the benchmarks take as their argument. While it is empty,
// seedGraph knows that the shared task has not been seeded yet.
std::map<int, graphCase> g_graphs;
std::unique_ptr<wf::Store> g_store;
PGconn* g_raw = nullptr;
std::vector<Sent> g_listSent;
// A fixed clock for the list, so that each store call asks with the same time as the captured
// statements.
Time g_now;

// A graph of `nodes` nodes: `nodes` / 2 chains of an attachment feeding an image member (an image
// member alone for one node), with the attachments' resources pinned.
Result<nativeprotocol::PreparedSnapshot> graphSnapshot(int nodes) {
  wf::NativeExecutionPlan plan;
  plan.Mode = "full_dag";
  plan.InputRefs = wf::RawMessage("{}");
  std::vector<std::string> members;
  // For 64 nodes this makes 32 chains of two nodes each. An odd count above one would lose a node
  // (5 gives 2 chains, so 4 nodes), and seedGraph's node run check would then refuse the graph.
  const int chains = nodes == 1 ? 1 : nodes / 2;
  for (int i = 0; i < chains; ++i) {
    const std::string img = "img" + std::to_string(i);
    wf::GraphDraftNode image;
    image.ID = img;
    image.NodeType = "task";
    image.NodeInterface = "media.generate.image";
    // Prompt and seed change with the chain (chain 2 gets seed 15838), so no two members have the
    // same inputs.
    image.InputRefs =
        wf::RawMessage(R"({"model":"seedream-4","prompt":"shot )" + std::to_string(i) +
                       R"( at dusk","options":{"seed":)" + std::to_string(i * 7919) + "}}");
    plan.Draft.Nodes.push_back(image);
    members.push_back(img);
    if (nodes == 1) continue;
    const std::string att = "att" + std::to_string(i);
    wf::GraphDraftNode attach;
    attach.ID = att;
    attach.NodeType = "task";
    attach.NodeInterface = "workflow.resource.attach";
    attach.InputRefs = wf::RawMessage(R"({"resource_id":"res-)" + std::to_string(i) + "\"}");
    plan.Draft.Nodes.push_back(attach);
    wf::GraphDraftEdge edge;
    edge.ID = att + "->" + img;
    edge.Source = att;
    edge.Target = img;
    edge.TargetHandle = "resources";
    plan.Draft.Edges.push_back(edge);
    // Pins the same res-<i> that the attachment node of this chain names in its inputs.
    plan.Resources.push_back(wf::FrozenResourceRef{"", "res-" + std::to_string(i),
                                                   "v-" + std::to_string(i), "",
                                                   "objects/res-" + std::to_string(i)});
  }
  // Only the image nodes are execution members, so a graph of 64 nodes has 32 of them and the
  // attachments appear in the draft alone. The list is set before the loop below because each
  // member's record is derived from the whole plan.
  plan.ExecutionNodeIDs = members;
  nativeprotocol::PreparedSnapshot snapshot;
  snapshot.OperationID = "op-" + std::to_string(nodes);
  for (const std::string& id : members) {
    Result<wf::NativeMediaSnapshot> record = nt::NativeMemberRecordOf(plan, id, {});
    if (!record) return Fail(record.error());
    Result<std::string> bytes = json::Marshal(*record);
    if (!bytes) return Fail(bytes.error());
    nativeprotocol::PreparedMember member;
    member.LogicalHandle = id;
    member.NodeID = id;
    member.NodeInterface = "media.generate.image";
    member.OutputSlot = "image";
    member.Execution = json::RawJSON{*bytes};
    snapshot.Members.push_back(std::move(member));
  }
  Result<std::string> planBytes = json::Marshal(plan);
  if (!planBytes) return Fail(planBytes.error());
  // The plan goes in as JSON already marshalled, not as a quoted string. The canvas id is spliced
  // in without escaping, so it must hold no quote or backslash.
  snapshot.Options = json::RawJSON{R"({"canvas_id":")" + std::string(nt::kWorldCanvas) +
                                   R"(","execution_plan":)" + *planBytes + "}"};
  return snapshot;
}

// The readback's pure work on one claim: the stored request decoded strictly and its ids derived
// again (as the fact store's read does), the plan compiled again, its checksum, the submission id.
bool pureReadback(const graphCase& g) {
  const Context ctx = Context::Background();
  nativeprotocol::PreparedSnapshot decoded;
  if (!json::Unmarshal(g.snapshotBytes, &decoded, json::kStrict).ok()) return false;
  // The derived request is checked only for success. The compilation below works from g.snapshot,
  // not from the copy decoded here.
  Result<nativeprotocol::PreparedRequest> derived = nativeprotocol::NewPreparedRequest(
      nt::NativeWorld::DefaultBinding().Scope(), decoded.OperationID, decoded.Members,
      decoded.Options.bytes);
  if (!derived) return false;
  Result<wf::NativeCompiledExecution> compiled =
      wf::CompileNativeExecutionPlan(ctx, &g.snapshot, g.run.WorkflowRunID, g.selected);
  if (!compiled) return false;
  Result<std::string> checksum = wf::NativeMemberPlanChecksum(&compiled->Plan);
  // The id is not used further, so DoNotOptimize keeps the compiler from dropping the work that is
  // to be measured.
  benchmark::DoNotOptimize(wf::NativeSubmissionID(g.executionIDs));
  // Compares with the checksum of the seeded run, so a plan that compiles differently fails the
  // benchmark instead of being timed. The test of checksum comes first because it may hold an
  // error.
  return checksum && *checksum == g.run.PlanChecksum;
}

// Claims the graph's one chosen node run, the same one on every call. A result that is not Handled
// counts as a failure too, so that a call which declined the work is not timed as a claim.
Status storeClaim(const graphCase& g) {
  wf::GuardedStepResult got = wf::ClaimNativeNodeExecution(*g_store, Context::Background(),
                                                           g.run.WorkflowRunID, g.nodeRunID);
  if (!got.ok()) return Fail(got.Err);
  if (!got.Handled) return Error::New("claim not handled");
  return Ok();
}

void BM_NodeClaimStore(benchmark::State& state) {
  const graphCase& g = g_graphs.at(static_cast<int>(state.range(0)));
  RunCalls(state, Side::kStore, "claim failed", [&] { return storeClaim(g); });
}
void BM_NodeClaimRawLibpq(benchmark::State& state) {
  const graphCase& g = g_graphs.at(static_cast<int>(state.range(0)));
  // The replay and the pure work sit in one call, so the raw side carries both costs of a claim.
  // The pure work is skipped when the replay fails.
  RunCalls(state, Side::kRaw, "raw claim failed",
           [&] { return RawReplaySent(g_raw, g.sent) && pureReadback(g); });
}
// Sends no statements. Run divides its time by that of BM_NodeClaimStore to get the readback's
// share.
void BM_ReadbackPure(benchmark::State& state) {
  const graphCase& g = g_graphs.at(static_cast<int>(state.range(0)));
  RunCalls(state, Side::kRaw, "pure readback failed", [&] { return pureReadback(g); });
}

// Reads g_now, so seedCommands must have set it before the first call.
Result<std::vector<std::string>> storeList() {
  return wf::ListNativeMemberDispatch(*g_store, Context::Background(),
                                      nt::NativeWorld::DefaultBinding().Route(), g_now, 32, {});
}
// Demands a full page of 32 ids, since a short or empty list would time less work. Even the smoke
// run seeds 500 rows on the route.
void BM_ListStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "list failed", [] {
    Result<std::vector<std::string>> ids = storeList();
    return ids.has_value() && ids->size() == 32;
  });
}
void BM_ListRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw list failed", [] { return RawReplaySent(g_raw, g_listSent); });
}

// Builds one graph run, puts it in the state the claim expects, captures a claim and files the
// case under its node count. Returns 0 on success and 1 on failure, with the case stored only at
// the very end.
int seedGraph(const Context& ctx, const orm::Session& db, int nodes, int commandRows) {
  nt::NativeWorld world(db, nt::NativeWorld::DefaultBinding());
  // The graphs share one task, so only the first call seeds it.
  if (g_graphs.empty() && !Check(world.SeedTask(ctx, Time::FromUnix(1800000000, 0)), "seed task")) {
    return 1;
  }
  Result<nativeprotocol::PreparedSnapshot> snapshot = graphSnapshot(nodes);
  if (!Check(snapshot, "graph snapshot")) return 1;
  if (!Check(world.RegisterRequest(ctx, *snapshot), "register request")) return 1;
  graphCase g;
  g.nodes = nodes;
  // Taken from the prepared request, so this has to follow RegisterRequest.
  for (const nativeprotocol::PreparedMember& m : world.prepared().Snapshot.Members) {
    g.selected.push_back(m.NodeID);
    g.executionIDs.push_back(world.ExecutionOfNode(m.NodeID));
  }
  Result<nt::NativeWorldRun> run = world.GraphRun(ctx, g.selected, true);
  if (!Check(run, "graph run")) return 1;
  // The attachments need node runs too: the 64-node graph has 32 members but must show 64 runs
  // here. Otherwise the benchmark's argument would misstate the graph's size.
  if (static_cast<int>(run->NodeRuns.size()) != nodes) {
    std::fprintf(stderr, "graph of %d nodes has %zu node runs\n", nodes, run->NodeRuns.size());
    return 1;
  }
  // The run and, below, the node run are set to running directly, so that the captured claim and
  // all the timed ones start from the same state.
  Result<int64_t> running =
      db.Exec(ctx, "UPDATE workflow_runs SET status = 'running' WHERE workflow_run_id = ?",
              run->Run.WorkflowRunID);
  if (!Check(running, "run running")) return 1;
  // This copy was read before the UPDATE above, so its status is not refreshed. The benchmarks use
  // only its WorkflowRunID and PlanChecksum.
  g.run = run->Run;
  g.nodeRunID = run->NodeRuns.back().NodeRunID;
  Result<int64_t> claimed = db.Exec(
      ctx, "UPDATE workflow_node_runs SET status = 'running' WHERE node_run_id = ?", g.nodeRunID);
  if (!Check(claimed, "node running")) return 1;
  g.snapshot = world.prepared().Snapshot;
  Result<std::string> snapshotBytes = json::Marshal(g.snapshot);
  if (!Check(snapshotBytes, "snapshot bytes")) return 1;
  g.snapshotBytes = std::move(*snapshotBytes);
  bool ok = true;
  // Performs one real claim while its statements are recorded, which also proves that the seeded
  // state can be claimed. The pure readback is tried once below for the same reason, before
  // anything is timed.
  g.sent = Capture([&] { return Check(storeClaim(g), "claim"); }, &ok);
  if (!ok || !pureReadback(g)) return 1;
  g_graphs[nodes] = std::move(g);
  (void)commandRows;
  return 0;
}

// Fills the command table, then captures one list call. With 100,000 rows each tenant gets 50,000,
// of which 5,000 are processing.
int seedCommands(const Context& ctx, const orm::Session& db, int rows) {
  const nativeprotocol::NativeProtocolBinding binding = nt::NativeWorld::DefaultBinding();
  nativeprotocol::NativeProtocolBinding other = binding;
  other.APTenantID = "tenant-2";
  // Half of the rows on the route, half on another tenant; a tenth of each leased (processing).
  for (const auto& [b, prefix] :
       std::vector<std::pair<nativeprotocol::NativeProtocolBinding, std::string>>{
           {binding, "on-"}, {other, "off-"}}) {
    // One payload text serves all rows of a half. The rows differ by the number appended to the
    // prefix, and the prefix keeps the ids and idempotency keys of the halves apart.
    wf::nativeMemberDispatchPayload payload;
    payload.Binding = b;
    payload.ExecutionID = "x";
    Result<std::string> text = json::Marshal(payload);
    if (!Check(text, "payload")) return 1;
    Result<int64_t> n = db.Exec(
        ctx,
        "INSERT INTO agent_platform_task_commands (command_id, task_id, command_type, "
        "idempotency_key, payload_json, status, attempts, last_error_code, created_at, updated_at) "
        "SELECT ? || g, ?, 'native_member_workflow_start', ? || g, ?::jsonb, "
        "CASE WHEN g % 10 = 0 THEN 'processing' ELSE 'pending' END, 0, '', "
        "timestamptz '2027-01-01' + g * interval '1 second', "
        "timestamptz '2027-01-01' + g * interval '1 second' FROM generate_series(1, ?) AS g",
        prefix, std::string(nt::kWorldTask), prefix, *text, static_cast<int64_t>(rows / 2));
    if (!Check(n, "seed commands")) return 1;
  }
  // Refreshes the planner's statistics after the bulk insert, before the list is captured and
  // timed.
  if (!Check(db.Exec(ctx, "ANALYZE agent_platform_task_commands"), "analyze")) return 1;
  // Lies in 2030, later than every seeded row: the last of 50,000 is stamped less than a day after
  // the start of 2027. It must be set before the capture, which lists with it.
  g_now = Time::FromUnix(1900000000, 0);
  bool ok = true;
  g_listSent = Capture([&] { return Check(storeList(), "list"); }, &ok);
  return ok ? 0 : 1;
}

// Seeds and captures everything first, then registers and runs the benchmarks, and prints the
// ratios last, because these come from the times the reporter gathered.
int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  orm::Session session;
  if (!OpenStoreAndRaw(ctx, dsn, &session, &g_raw)) return 1;
  g_store = std::make_unique<wf::Store>(session);
  Status migrated =
      session.AutoMigrate<database::AgentPlatformTaskPO, database::AgentPlatformTaskCommandPO,
                          database::AgentPlatformRunPO, wf::WorkflowRunPO, wf::WorkflowNodeRunPO>(
          ctx);
  if (!Check(migrated, "migrate")) return 1;
  if (!Check(testsupport::CreateHostTables(ctx, session), "host tables")) return 1;
  if (!Check(wf::EnsureNodeExecutionJobSchema(*g_store, ctx), "jobs")) return 1;
  const int commandRows = SmokeRun() ? 1000 : 100000;
  for (int nodes : {1, 64}) {
    if (seedGraph(ctx, session, nodes, commandRows) != 0) return 1;
  }
  if (seedCommands(ctx, session, commandRows) != 0) return 1;
  for (int nodes : {1, 64}) {
    // No iteration count is fixed, so the library chooses it and a claim has to be repeatable any
    // number of times. The names therefore end in the node count alone, as in
    // BM_NodeClaimStore/64, which the ratio lookups below rely on.
    benchmark::RegisterBenchmark("BM_NodeClaimStore", BM_NodeClaimStore)
        ->Arg(nodes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_NodeClaimRawLibpq", BM_NodeClaimRawLibpq)
        ->Arg(nodes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_ReadbackPure", BM_ReadbackPure)
        ->Arg(nodes)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_ListStore", BM_ListStore)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ListRawLibpq", BM_ListRawLibpq)->Unit(benchmark::kMicrosecond);
  RatioReporter ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  for (int nodes : {1, 64}) {
    const std::string arg = "/" + std::to_string(nodes);
    const std::string what = "node claim, graph of " + std::to_string(nodes) + " nodes";
    PrintRatio(ratios, "BM_NodeClaimStore" + arg, "BM_NodeClaimRawLibpq" + arg, what);
    // The pure time over the store's time: a ratio of 0.25 prints as 25%.
    const std::optional<Ratio> share =
        ratios.RatioOf("BM_ReadbackPure" + arg, "BM_NodeClaimStore" + arg);
    if (share)
      std::printf("%s: the readback's pure work is %.0f%% of a claim\n", what.c_str(),
                  share->real * 100);
  }
  PrintRatio(ratios, "BM_ListStore", "BM_ListRawLibpq",
             "start-command list over " + std::to_string(commandRows) + " rows");
  if (!g_listSent.empty()) {
    // Explains the last statement captured from the list call, with the parameters it was sent
    // with.
    PrintPlan(g_raw, "start-command list", g_listSent.back().sql, g_listSent.back().params,
              "an index on agent_platform_task_commands (command_type, "
              "(payload_json->'binding'->>'ap_tenant_id')) "
              "WHERE status IN ('pending', 'processing')");
  }
  // Releases the global store while the session it was built from is still in scope.
  g_store.reset();
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "native_launch_bench", zelnor::bench::Run);
}
