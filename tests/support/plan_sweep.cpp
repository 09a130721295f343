/*
 * Runs database operations against seeded tables, then has PostgreSQL explain the statements they
 * sent and checks that each plan reads a bounded number of rows. Expect walks the rows in order
 * and calls Run, which seeds, records the operation's statements on a session of its own, picks
 * the ones worth explaining and hands each plan tree to planCheckNode. The text helpers all work
 * on lowercased SQL, so planLower has to come first. Run remembers in seeded_ which seed is still
 * in place, so the order of rows decides how often the tables are filled.
 */
#include "tests/support/plan_sweep.h"

#include <algorithm>
#include <cctype>

#include "tests/support/database.h"
#include "tests/support/plan_check.h"
#include "tests/support/store_sweeps.h"

namespace zelnor::testsupport {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string planLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether sql names the table as a word.
bool planNames(const std::string& lower_sql, const std::string& table) {
  // The SQL arrives lowercased, so the table name must be too. A hit counts only when neither
  // neighbour is a letter, digit or underscore: "jobs" is found in "from jobs where" and in
  // "\"jobs\"", but not in "old_jobs" or "jobs_archive". A rejected hit moves the search on by one
  // character, so a later true mention is still found.
  const std::string t = planLower(table);
  for (size_t at = lower_sql.find(t); at != std::string::npos; at = lower_sql.find(t, at + 1)) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    const bool before = at == 0 || !word(lower_sql[at - 1]);
    const bool after = at + t.size() >= lower_sql.size() || !word(lower_sql[at + t.size()]);
    if (before && after) return true;
  }
  return false;
}

// Whether the statement leaves every table as it found it: a SELECT (row locks change no row) or
// transaction control. Anything else (a write, a WITH that may write) counts as a write.
bool planOnlyReads(const std::string& lower_sql) {
  // Leading spaces and opening parentheses are skipped so that "(select ...) union ..." is judged
  // by its first keyword.
  size_t i = 0;
  while (i < lower_sql.size() &&
         (std::isspace(static_cast<unsigned char>(lower_sql[i])) || lower_sql[i] == '(')) {
    ++i;
  }
  const std::string_view head = std::string_view(lower_sql).substr(i);
  // Matched as prefixes. The trailing space in "set " and "show " keeps longer words that begin
  // the same way from matching.
  for (std::string_view read :
       {"select", "begin", "commit", "rollback", "savepoint", "release", "set ", "show "}) {
    if (head.starts_with(read)) return true;
  }
  return false;
}

// Whether the statement reads rows a plan can show: a query, or a write that finds its rows.
bool planExplains(const std::string& lower_sql) {
  size_t i = 0;
  while (i < lower_sql.size() &&
         (std::isspace(static_cast<unsigned char>(lower_sql[i])) || lower_sql[i] == '(')) {
    ++i;
  }
  const std::string_view head = std::string_view(lower_sql).substr(i);
  if (head.starts_with("select") || head.starts_with("with") || head.starts_with("update") ||
      head.starts_with("delete")) {
    return true;
  }
  // A plain INSERT ... VALUES finds no rows, so it is left out. The word "select" anywhere in the
  // text is enough to have an INSERT explained.
  return head.starts_with("insert") && lower_sql.find("select") != std::string::npos;
}

bool planIn(const std::vector<std::string>& tables, const std::string& t) {
  return std::find(tables.begin(), tables.end(), t) != tables.end();
}

// Visits the plan tree depth first and adds to one shared finding, so scans and problems from all
// levels of a statement end up together. A node can add more than one problem, for example a Seq
// Scan that also reads past the bound.
void planCheckNode(const json::Value& node, const PlanRow& row, int64_t bound,
                   PlanFinding* finding) {
  const std::string type = PlanText(node.Find("Node Type"));
  const std::string relation = PlanText(node.Find("Relation Name"));
  // EXPLAIN reports row counts as an average per loop, so totals need the loop count. The floor of
  // 1 covers a node that reports zero loops.
  const int64_t loops = std::max<int64_t>(1, PlanCount(node.Find("Actual Loops")));
  if (!relation.empty()) {
    // Rows thrown away by a filter or recheck were still read, so they count. With 50 loops, 3
    // rows returned and 1 removed by the filter, the total is 50 * (3 + 1) = 200.
    const int64_t read = loops * (PlanCount(node.Find("Actual Rows")) +
                                  PlanCount(node.Find("Rows Removed by Filter")) +
                                  PlanCount(node.Find("Rows Removed by Index Recheck")));
    finding->most_read = std::max(finding->most_read, read);
    std::string scan = type + " on " + relation;
    if (const std::string index = PlanText(node.Find("Index Name")); !index.empty()) {
      scan += " using " + index;
    }
    finding->scans.push_back(scan + " (" + std::to_string(read) + " rows)");
    // A small table is excused from both the row bound and the Seq Scan rule, though its reads
    // still show in scans and most_read.
    const bool small = planIn(row.small_tables, relation);
    if (read > bound && !small) {
      finding->problems.push_back(scan + " read " + std::to_string(read) + " rows (bound " +
                                  std::to_string(bound) + ")");
    }
    const std::vector<std::string>& queues =
        row.queue_tables.empty() ? row.tables : row.queue_tables;
    if (type == "Seq Scan" && planIn(queues, relation) && !small) {
      finding->problems.push_back("Seq Scan on " + relation);
    }
  }
  if (type == "Sort") {
    // The rows entering a sort are taken from its children, because the node's own count is what
    // it passed on. Under a LIMIT of 100 a sort of 100000 rows may report only 100.
    int64_t input = 0;
    if (const json::Value* children = node.Find("Plans")) {
      for (const json::Value& child : children->Items()) {
        input += std::max<int64_t>(1, PlanCount(child.Find("Actual Loops"))) *
                 PlanCount(child.Find("Actual Rows"));
      }
    }
    if (input > bound) {
      finding->problems.push_back("Sort of " + std::to_string(input) + " rows (bound " +
                                  std::to_string(bound) + ")");
    }
  }
  if (const json::Value* children = node.Find("Plans")) {
    for (const json::Value& child : children->Items()) planCheckNode(child, row, bound, finding);
  }
}

}  // namespace

// Errors from seeding, the operation or the explaining end the run at once, while broken plan
// rules come back inside the findings. Although const, it updates seeded_, so what one call does
// depends on the calls before it.
Result<std::vector<PlanFinding>> PlanSweep::Run(const PlanRow& row) const {
  const Context ctx = Context::Background();
  std::string seed_key;
  if (!row.seed_name.empty()) {
    // The key joins the seed name and the tables with newlines, so the same name over other
    // tables, or the same tables in another order, is a different seed.
    seed_key = row.seed_name;
    for (const std::string& t : row.tables) seed_key += "\n" + t;
  }
  // An empty key never matches, so a row without a seed name is seeded every time. The memory is
  // cleared before the tables are emptied, so a failure halfway cannot leave a stale key behind.
  if (seed_key.empty() || seed_key != seeded_) {
    seeded_.clear();
    ZELNOR_RETURN_IF_ERROR(EmptyTables(admin_, ctx, row.tables));
    ZELNOR_RETURN_IF_ERROR(row.seed(ctx));
    for (const std::string& t : row.tables) {
      ZELNOR_RETURN_IF_ERROR(admin_.Exec(ctx, "ANALYZE " + orm::Session::QuoteIdentifier(t)));
    }
  }
  // Kept for the next row of the same seed unless this row's operation writes.
  seeded_.clear();
  // The operation gets a fresh session with its own recorder, so seeding and ANALYZE, which go
  // through admin_, never appear among the recorded statements.
  StatementRecorder recorder;
  orm::Options options;
  options.clock = clock_;
  options.observer = recorder.Observer();
  ZELNOR_ASSIGN_OR_RETURN(orm::Session s, orm::Open(ctx, orm::kPostgres, dsn_, std::move(options)));
  ZELNOR_RETURN_IF_ERROR(row.run(ctx, s));
  const std::vector<StatementRecorder::Statement> sent = recorder.Statements();
  // Every statement sent is looked at, even a refused or failed one, and a single possible write
  // is enough to force a new seed. If the operation itself fails, this point is not reached and
  // the key stays empty.
  if (std::all_of(sent.begin(), sent.end(), [](const StatementRecorder::Statement& st) {
        return planOnlyReads(planLower(st.sql));
      })) {
    seeded_ = seed_key;
  }
  // With the default limit of 100 the bound is 10 * 100 + 100 = 1100 rows. The constant part
  // leaves room for operations with a very small limit.
  const int64_t bound = 10 * row.limit + 100;
  std::vector<PlanFinding> findings;
  for (const StatementRecorder::Statement& st : sent) {
    if (st.refused || !st.err.IsNil()) continue;
    const std::string lower = planLower(st.sql);
    if (!planExplains(lower)) continue;
    bool names = false;
    for (const std::string& t : row.tables) names = names || planNames(lower, t);
    if (!names) continue;
    // Explaining starts after the whole operation has finished, so a plan's counts reflect the
    // tables as the operation left them. ANALYZE makes the server really execute the statement,
    // which is where the actual row counts come from.
    ZELNOR_ASSIGN_OR_RETURN(std::string text,
                            PlanJSON(ctx, admin_, st, "ANALYZE, BUFFERS, TIMING OFF"));
    Result<json::Value> plan = json::Parse(text);
    if (!plan) return Fail(plan.error());
    // PostgreSQL wraps its JSON plan in an array with one element per statement, so one statement
    // must give exactly one element.
    if (!plan->IsArray() || plan->size() != 1) return Fail(Errorf("plan: not one plan: %s", text));
    const json::Value* root = plan->Items().front().Find("Plan");
    if (root == nullptr) return Fail(Errorf("plan: no root: %s", text));
    PlanFinding finding;
    finding.sql = st.sql;
    planCheckNode(*root, row, bound, &finding);
    findings.push_back(std::move(finding));
  }
  return findings;
}

void PlanSweep::Expect(const std::string& family, std::span<const PlanRow> rows) const {
  std::vector<std::string> operations, failures;
  size_t explained = 0;
  for (const PlanRow& row : rows) {
    operations.push_back(row.operation);
    Result<std::vector<PlanFinding>> findings = Run(row);
    // A row that cannot run is noted and the sweep goes on, so one report covers the whole family.
    if (!findings) {
      failures.push_back(row.operation + ": " + findings.error().Text());
      continue;
    }
    // Without this check a row whose tables are misspelled, or whose operation sends nothing,
    // would pass without testing anything.
    if (findings->empty()) {
      failures.push_back(row.operation + ": sent no statement that reads its tables");
    }
    for (const PlanFinding& f : *findings) {
      ++explained;
      if (f.problems.empty()) continue;
      std::string scans;
      for (const std::string& s : f.scans) scans += (scans.empty() ? "" : "; ") + s;
      std::string problems;
      for (const std::string& p : f.problems) problems += (problems.empty() ? "" : "; ") + p;
      // The failure lists all scans beside the problems, and the SQL is cut to 300 bytes to keep
      // the line readable.
      failures.push_back(row.operation + ": " + problems + " [" + scans + "] in " +
                         f.sql.substr(0, 300));
    }
  }
  ReportSweep("plan", family, operations, explained, "statements explained", failures);
}

}  // namespace zelnor::testsupport
