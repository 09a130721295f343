#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "tests/support/deletion_faults.h"

namespace zelnor::testsupport {

namespace {

std::string sweepJoined(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The statements an operation's session sends: counted and their texts kept; statement fail_at
// (1: the first; 0: none) fails unsent.
struct SweepCounter {
  std::mutex mu;
  std::vector<std::string> sql;
  size_t fail_at = 0;

  orm::StatementObserver Observer() {
    orm::StatementObserver o;
    o.before = [this](const Context&, const orm::StatementInfo& s) -> Status {
      std::lock_guard lock(mu);
      sql.emplace_back(s.sql);
      if (sql.size() == fail_at) return Errorf("injected fault at statement %d", fail_at);
      return Ok();
    };
    return o;
  }
  // Starts a run: nothing counted, statement k refused (0: none).
  void Reset(size_t k) {
    std::lock_guard lock(mu);
    sql.clear();
    fail_at = k;
  }
};

// The first line where two dumps differ, for a failure's text: of a long line, the part around
// the first difference.
std::string sweepFirstDifference(const std::string& want, const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  auto lineAt = [](const std::string& s, size_t at) {
    size_t from = s.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    size_t to = s.find('\n', at);
    if (to == std::string::npos) to = s.size();
    const size_t start = at > from + 150 ? at - 150 : from;
    std::string part = s.substr(start, std::min<size_t>(to - start, 300));
    return (start > from ? "..." : "") + part + (start + part.size() < to ? "..." : "");
  };
  return "want \"" + lineAt(want, i) + "\", got \"" + lineAt(got, i) + "\"";
}

// A script that sets every sequence of the database back to where it stands now.
constexpr std::string_view kSweepSequenceScript =
    "SELECT coalesce(string_agg(format('SELECT setval(%L, %s, %s);', format('%I.%I', schemaname, "
    "sequencename), coalesce(last_value, start_value), CASE WHEN last_value IS NULL THEN 'false' "
    "ELSE 'true' END), "
    "''), '') FROM pg_sequences";

// Empties the tables and sets the sequences their columns own back to their start, as TRUNCATE
// ... RESTART IDENTITY CASCADE does, but by DELETE: a TRUNCATE of a score of tables costs a few
// hundred milliseconds, and a sweep restores before every faulted statement. The script is one
// implicit transaction; when a row of another table still refers to a row it deletes, it fails
// whole and the TRUNCATE runs instead.
Status sweepEmpty(const orm::Session& admin, const Context& ctx,
                  std::span<const std::string> tables) {
  std::vector<std::string> quoted, classes;
  for (const std::string& t : tables) {
    quoted.push_back(orm::Session::QuoteIdentifier(t));
    std::string literal = "'";
    for (char c : quoted.back()) literal += c == '\'' ? std::string("''") : std::string(1, c);
    classes.push_back(literal + "'::regclass");
  }
  std::string script;
  for (const std::string& t : quoted) script += "DELETE FROM " + t + ";";
  script +=
      "SELECT setval(s.seqrelid, s.seqstart, false) FROM pg_sequence s JOIN pg_depend d ON "
      "d.classid = 'pg_class'::regclass AND d.objid = s.seqrelid AND d.refclassid = "
      "'pg_class'::regclass AND d.deptype IN ('a', 'i') WHERE d.refobjid IN (" +
      sweepJoined(classes, ", ") + ")";
  if (Status st = admin.ExecScript(ctx, script); st) return Ok();
  Result<int64_t> truncated =
      admin.Exec(ctx, "TRUNCATE " + sweepJoined(quoted, ", ") + " RESTART IDENTITY CASCADE");
  if (!truncated) return Fail(truncated.error());
  return Ok();
}

std::string sweepShort(std::string_view sql) {
  std::string s(sql.substr(0, 100));
  if (sql.size() > 100) s += "...";
  return s;
}

}  // namespace

std::string FirstDifference(const std::string& want, const std::string& got) {
  return sweepFirstDifference(want, got);
}

Result<std::string> DumpTables(const orm::Session& s, const Context& ctx,
                               std::span<const std::string> tables,
                               std::span<const std::string> left_out) {
  if (tables.empty()) return std::string();
  // One statement for every table (the sweep dumps after every faulted statement): a row per
  // table, numbered in the order given.
  const std::string row = left_out.empty()
                              ? "row_to_json(t)::text"
                              : "(row_to_json(t)::jsonb - string_to_array(?::text, ','))::text";
  std::string sql;
  std::vector<orm::Arg> args;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT " + std::to_string(i) +
           " AS n, coalesce(string_agg(r, E'\\n' ORDER BY r), '') FROM (SELECT " + row +
           " AS r FROM " + orm::Session::QuoteIdentifier(tables[i]) + " t) rows";
    if (!left_out.empty()) args.emplace_back(sweepJoined(left_out, ","));
  }
  sql += " ORDER BY n";
  Result<orm::ResultSet> rs = s.QueryArgs(ctx, sql, std::move(args));
  if (!rs) return Fail(Errorf("dump %s: %w", sweepJoined(tables, ", "), rs.error()));
  if (rs->size() != tables.size()) {
    return Fail(Errorf("dump: %d rows for %d tables", rs->size(), tables.size()));
  }
  std::string out;
  for (size_t i = 0; i < tables.size(); ++i) out += tables[i] + ":\n" + rs->At(i, 1).text() + "\n";
  return out;
}

Result<std::string> DumpRows(const orm::Session& s, const Context& ctx,
                             std::span<const std::string> tables) {
  std::string out;
  for (const std::string& table : tables) {
    Result<orm::ResultSet> rs =
        s.Query(ctx, "SELECT * FROM " + orm::Session::QuoteIdentifier(table));
    if (!rs) return Fail(Errorf("dump %s: %w", table, rs.error()));
    std::vector<std::string> rows;
    for (size_t r = 0; r < rs->size(); ++r) {
      std::string line;
      for (const orm::Value& v : rs->Row(r)) line += v.DebugString() + "|";
      rows.push_back(std::move(line));
    }
    std::sort(rows.begin(), rows.end());
    out += table + ":\n" + sweepJoined(rows, "\n") + "\n";
  }
  return out;
}

SweepReport AtomicitySweep::Run(std::span<const SweepRow> rows) const {
  SweepReport report;
  const Context ctx = Context::Background();
  static std::atomic<int> sessions{0};

  for (const SweepRow& row : rows) {
    report.operations.push_back(row.operation);
    auto failure = [&](const std::string& what) {
      report.failures.push_back(row.operation + ": " + what);
    };
    auto restore = [&]() -> Status {
      if (Status st = sweepEmpty(admin_, ctx, row.tables); !st) return Fail(st.error());
      return row.setup ? row.setup(ctx) : Ok();
    };
    // A session of the operation's own, named so that its backends can be ended.
    auto openNamed = [&](orm::StatementObserver observer,
                         const std::string& name) -> Result<orm::Session> {
      orm::Options options;
      options.clock = clock_;
      options.observer = std::move(observer);
      return orm::Open(ctx, orm::kPostgres, WithApplicationName(dsn_, name), std::move(options));
    };
    auto open = [&](orm::StatementObserver observer, std::string* name) {
      *name = "atomicity-sweep-" + std::to_string(++sessions);
      return openNamed(std::move(observer), *name);
    };
    auto dump = [&]() { return DumpTables(admin_, ctx, row.tables, row.volatile_columns); };

    // The clean run.
    if (Status st = restore(); !st) {
      failure("set-up: " + st.error().Text());
      continue;
    }
    Result<std::string> before = dump();
    if (!before) {
      failure(before.error().Text());
      continue;
    }
    // One session runs the clean run, the refused statements and the retries.
    SweepCounter counter;
    std::string op_name;
    Result<orm::Session> op = open(counter.Observer(), &op_name);
    if (!op) {
      failure(op.error().Text());
      continue;
    }
    if (Status st = row.run(ctx, *op); !st) {
      failure("the clean run failed: " + st.error().Text());
      continue;
    }
    const std::vector<std::string> sent = counter.sql;
    if (row.check) {
      if (Status st = row.check(ctx); !st) {
        failure("the clean run's result: " + st.error().Text());
        continue;
      }
    }
    Result<std::string> after = dump();
    if (!after) {
      failure(after.error().Text());
      continue;
    }
    if (sent.size() < 2) {
      failure("sends " + std::to_string(sent.size()) + " statement(s): no row needed");
      continue;
    }

    // The states a fault may leave.
    std::vector<std::string> allowed = {*before};
    bool usable = true;
    for (const auto& intermediate : row.intermediates) {
      Status st = restore();
      if (st) st = intermediate(ctx);
      Result<std::string> d = st ? dump() : Result<std::string>(Fail(st.error()));
      if (!d) {
        failure("intermediate state: " + d.error().Text());
        usable = false;
        break;
      }
      allowed.push_back(*d);
    }
    if (!usable) continue;

    for (const char* variant : {"fail", "kill"}) {
      const bool kill = std::string_view(variant) == "kill";
      for (size_t k = 1; k <= sent.size(); ++k) {
        const std::string at = std::string(variant) + " at statement " + std::to_string(k) + " (" +
                               sweepShort(sent[k - 1]) + ")";
        ++report.statements;
        if (Status st = restore(); !st) {
          failure(at + ": restore: " + st.error().Text());
          continue;
        }
        // Sequences do not roll back: the retry starts from where the set-up left them, as the
        // clean run did.
        Result<orm::ResultSet> sequences = admin_.Query(ctx, kSweepSequenceScript);
        if (!sequences) {
          failure(at + ": " + sequences.error().Text());
          continue;
        }
        Status result;
        {
          std::string name;
          if (kill) {
            name = "atomicity-sweep-" + std::to_string(++sessions);
            KillAtStatement kill_at(admin_, name, static_cast<int>(k));
            Result<orm::Session> paused = openNamed(kill_at.Observer(), name);
            if (!paused) {
              failure(at + ": " + paused.error().Text());
              continue;
            }
            result = kill_at.Run([&] { return row.run(ctx, *paused); });
            if (!kill_at.reached()) {
              failure(at + ": the operation sent fewer statements than in the clean run");
              continue;
            }
          } else {
            counter.Reset(k);
            result = row.run(ctx, *op);
            counter.Reset(0);
          }
        }
        Result<std::string> left = dump();
        if (!left) {
          failure(at + ": " + left.error().Text());
          continue;
        }
        if (result) {
          // A fault the operation may absorb (a read for its log alone) is no failure when the
          // operation then did all of its work.
          if (*left != *after) {
            if (row.ignores_optional_reads) {
              ++report.absorbed;
            } else {
              failure(at +
                      ": the operation reported success: " + sweepFirstDifference(*after, *left));
            }
          }
          continue;
        }
        if (std::find(allowed.begin(), allowed.end(), *left) == allowed.end()) {
          failure(at + ": left a half-written state: " + sweepFirstDifference(*before, *left));
          continue;
        }
        if (!row.retried) continue;
        if (Status st = admin_.ExecScript(ctx, sequences->At(0, 0).text()); !st) {
          failure(at + ": " + st.error().Text());
          continue;
        }
        if (Status st = row.run(ctx, *op); !st) {
          failure(at + ": the retry failed: " + st.error().Text());
          continue;
        }
        Result<std::string> retried = dump();
        if (!retried) {
          failure(at + ": " + retried.error().Text());
          continue;
        }
        if (*retried != *after) {
          failure(at + ": the retry did not reach the clean run's result: " +
                  sweepFirstDifference(*after, *retried));
          continue;
        }
        if (row.check) {
          if (Status st = row.check(ctx); !st) {
            failure(at + ": the retry's result: " + st.error().Text());
          }
        }
      }
    }
  }
  return report;
}

void AtomicitySweep::Expect(const std::string& family, std::span<const SweepRow> rows) const {
  SweepReport report = Run(rows);
  for (const std::string& f : report.failures) ADD_FAILURE() << family << ": " << f;
  const std::string absorbed =
      report.absorbed ? ", " + std::to_string(report.absorbed) + " absorbed" : std::string();
  std::printf("atomicity sweep %s: %zu operations (%s), %zu statements faulted, %zu failures%s\n",
              family.c_str(), report.operations.size(),
              sweepJoined(report.operations, ", ").c_str(), report.statements,
              report.failures.size(), absorbed.c_str());
  std::fflush(stdout);
}

}  // namespace zelnor::testsupport
