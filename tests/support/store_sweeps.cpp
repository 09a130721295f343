/*
 * Drives store operations, registered as table rows, through oversized id lists, tied pages and
 * malformed text, and compares what comes back with what the seed stored. The three Expect methods
 * share one shape: empty the row's tables through the admin session, seed, call the row's own
 * functions, and collect mismatches as strings, so one broken row does not stop the rows after it.
 * The order matters, because the comparisons take the seeded rows to be the whole content of the
 * tables. ReportSweep runs last in each and turns the strings into test failures and one summary
 * line.
 */
#include "tests/support/store_sweeps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

namespace zelnor::testsupport {

namespace {

std::string storeJoined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A text with its unprintable bytes escaped, for a failure's line.
std::string storeShown(const std::string& s) {
  // Iterating as unsigned char matters: a plain char may be signed, and byte 0xff would then be
  // negative and print as more than two hex digits. The three bytes a, NUL, b come out as "a\x00b"
  // in quotes, so a cut text and a whole one look different in the failure line.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return "\"" + out + "\"";
}

// The ids that came back more or less often than once, for a failure's line.
std::string storeCounted(const std::set<std::string>& want, const std::vector<std::string>& got) {
  // Two passes over the counts: the wanted ids that were lost or repeated, then the ids that came
  // back without having been seeded. With a and b wanted and a, a, c returned, the result is "a
  // x2, b x0, c (not stored) x1".
  std::map<std::string, int> seen;
  for (const std::string& id : got) ++seen[id];
  std::vector<std::string> wrong;
  for (const std::string& id : want) {
    const int n = seen.count(id) ? seen[id] : 0;
    if (n != 1) wrong.push_back(id + " x" + std::to_string(n));
  }
  for (const auto& [id, n] : seen) {
    if (!want.count(id)) wrong.push_back(id + " (not stored) x" + std::to_string(n));
  }
  // With 70,000 ids passed, a broken operation could return a huge list, so five entries are shown
  // and the rest counted: eight wrong ids give five entries and "and 3 more".
  if (wrong.size() > 5) {
    const size_t more = wrong.size() - 5;
    wrong.resize(5);
    wrong.push_back("and " + std::to_string(more) + " more");
  }
  return storeJoined(wrong);
}

}  // namespace

Status EmptyTables(const orm::Session& s, const Context& ctx, std::span<const std::string> tables) {
  // TRUNCATE without a table name is not valid SQL, so a row that lists no tables has to return
  // here.
  if (tables.empty()) return Ok();
  std::vector<std::string> quoted;
  for (const std::string& t : tables) quoted.push_back(orm::Session::QuoteIdentifier(t));
  if (s.Dialect() != orm::kPostgres) {
    // The tables are emptied one by one in the order given, so where foreign keys are enforced the
    // referring tables have to be listed before those they refer to. The first error ends the
    // loop.
    for (const std::string& t : quoted) ZELNOR_RETURN_IF_ERROR(s.Exec(ctx, "DELETE FROM " + t));
    return Ok();
  }
  std::string list;
  for (const std::string& t : quoted) list += (list.empty() ? "" : ", ") + t;
  // One statement names all the tables, so those that refer to one another can be listed in any
  // order. CASCADE reaches further than the list: a table that refers to a listed one is emptied
  // too, even if the row does not name it.
  ZELNOR_RETURN_IF_ERROR(s.Exec(ctx, "TRUNCATE " + list + " RESTART IDENTITY CASCADE"));
  return Ok();
}

Status AnalyzeTables(const orm::Session& s, const Context& ctx,
                     std::span<const std::string> tables) {
  if (tables.empty() || s.Dialect() != orm::kPostgres) return Ok();
  std::string list;
  for (const std::string& t : tables) {
    list += (list.empty() ? "" : ", ") + orm::Session::QuoteIdentifier(t);
  }
  ZELNOR_RETURN_IF_ERROR(s.Exec(ctx, "ANALYZE " + list));
  return Ok();
}

void ReportSweep(const std::string& kind, const std::string& family,
                 const std::vector<std::string>& operations, size_t cases,
                 const std::string& cases_name, const std::vector<std::string>& failures) {
  // ADD_FAILURE does not return from the function, so every collected failure is reported and the
  // summary line is still printed after them.
  for (const std::string& f : failures) ADD_FAILURE() << kind << " sweep " << family << ": " << f;
  std::printf("%s sweep %s: %zu operations (%s), %zu %s, %zu failures\n", kind.c_str(),
              family.c_str(), operations.size(), storeJoined(operations).c_str(), cases,
              cases_name.c_str(), failures.size());
  // Output to a pipe is buffered, so without the flush a later crash of the test binary could lose
  // the line.
  std::fflush(stdout);
}

std::vector<std::string> SweepIdList(std::span<const std::string> stored, bool numeric,
                                     size_t size) {
  // Missing numeric ids start 1,000 past the largest stored one, so they cannot hit a seeded row:
  // with 3 and 7 stored they run from 1007 upwards. std::stoll throws on an id that is not a
  // number, so a row's numeric flag must fit its seed.
  int64_t past = 0;
  if (numeric) {
    for (const std::string& id : stored) past = std::max<int64_t>(past, std::stoll(id));
  }
  std::vector<std::string> ids;
  ids.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    ids.push_back(numeric ? std::to_string(past + 1000 + static_cast<int64_t>(i))
                          : "sweep-missing-" + std::to_string(i));
  }
  if (stored.empty()) return ids;
  // The fixed positions need a size of at least 501. In the loop below, the modulus and the added
  // 1 keep the index between 1 and size - 2, so neither end is overwritten; for 70,000 ids the
  // second stored id lands at 999 and the third at 1996.
  for (size_t at : {size_t{0}, size_t{499}, size_t{500}, size - 1}) ids[at] = stored.front();
  // The others spread over the list, off the batch boundaries.
  for (size_t i = 1; i < stored.size(); ++i) ids[(i * 997 + 1) % (size - 2) + 1] = stored[i];
  return ids;
}

void IdListSweep::Expect(const std::string& family, std::span<const IdListRow> rows) const {
  const Context ctx = Context::Background();
  std::vector<std::string> operations, failures;
  size_t calls = 0;
  for (const IdListRow& row : rows) {
    operations.push_back(row.operation);
    auto failure = [&](const std::string& what) {
      failures.push_back(row.operation + ": " + what);
    };
    if (Status st = EmptyTables(admin_, ctx, row.tables); !st) {
      failure("empty: " + st.error().Text());
      continue;
    }
    Result<std::vector<std::string>> stored = row.seed(ctx);
    if (!stored) {
      failure("seed: " + stored.error().Text());
      continue;
    }
    // Without a stored row, an operation that returns nothing at all would pass, so an empty seed
    // counts as a failure.
    if (stored->empty()) {
      failure("the seed stored no row");
      continue;
    }
    const std::vector<std::string> ids = SweepIdList(*stored, row.numeric);
    ++calls;
    Result<std::vector<std::string>> got = row.call(ctx, ids);
    if (!got) {
      failure("70,000 ids: " + got.error().Text());
      continue;
    }
    const std::set<std::string> want(stored->begin(), stored->end());
    std::multiset<std::string> seen(got->begin(), got->end());
    // Both checks are needed. With a and b wanted, a returned twice has the right size but the
    // wrong count, while a, b and c have the right counts but the wrong size.
    bool once = seen.size() == want.size();
    for (const std::string& id : want) once = once && seen.count(id) == 1;
    if (!once) failure("70,000 ids: each stored row not once: " + storeCounted(want, *got));
  }
  ReportSweep("id-list", family, operations, calls, "calls", failures);
}

SweepPageFn PageByOffset(
    std::function<Result<std::vector<std::string>>(const Context&, int offset, int limit)> read) {
  return [read = std::move(read)](const Context& ctx, const std::string& cursor,
                                  int page_size) -> Result<SweepPage> {
    const int offset = cursor.empty() ? 0 : std::stoi(cursor);
    ZELNOR_ASSIGN_OR_RETURN(std::vector<std::string> ids, read(ctx, offset, page_size));
    SweepPage page;
    // A full page gets a cursor even when it was the last, so 1,000 rows in pages of 20 take 50
    // full reads and one empty read that ends the listing.
    if (static_cast<int>(ids.size()) >= page_size) {
      page.next = std::to_string(offset + static_cast<int>(ids.size()));
    }
    // The move has to follow the cursor's computation, which still reads the size of ids.
    page.ids = std::move(ids);
    return page;
  };
}

void PagingSweep::Expect(const std::string& family, std::span<const PageRow> rows) const {
  const Context ctx = Context::Background();
  std::vector<std::string> operations, failures;
  size_t reads = 0;
  for (const PageRow& row : rows) {
    operations.push_back(row.operation);
    auto failure = [&](const std::string& what) {
      failures.push_back(row.operation + ": " + what);
    };
    if (Status st = EmptyTables(admin_, ctx, row.tables); !st) {
      failure("empty: " + st.error().Text());
      continue;
    }
    if (Status st = row.seed(ctx, row.rows); !st) {
      failure("seed: " + st.error().Text());
      continue;
    }
    // The planner's statistics of the seeded rows, as a database that has run a while keeps
    // them: tables never analysed are planned as nearly empty, and a join over the 1,000 rows
    // then runs as a nested loop of a million probes a page until the autovacuum gets to them.
    if (Status st = AnalyzeTables(admin_, ctx, row.tables); !st) {
      failure("analyze: " + st.error().Text());
      continue;
    }
    // All page sizes read the same seeded rows, so the page function must not change them.
    for (int size : row.page_sizes) {
      std::vector<std::string> got;
      std::string cursor;
      bool failed = false;
      // A listing that never ends stops after twice the pages it needs.
      const int most_pages = 2 * (row.rows / size + 2);
      // For 1,000 rows in pages of 20 the limit is 2 * (50 + 2) = 104 reads, where 51 are enough.
      // A cursor that does not advance thus ends as a count mismatch instead of a hang. A page
      // size of 0 would divide by zero above.
      for (int pages = 0; pages < most_pages; ++pages) {
        ++reads;
        Result<SweepPage> page = row.page(ctx, cursor, size);
        if (!page) {
          failure("pages of " + std::to_string(size) + ": " + page.error().Text());
          failed = true;
          break;
        }
        if (static_cast<int>(page->ids.size()) > size) {
          failure("pages of " + std::to_string(size) + ": a page of " +
                  std::to_string(page->ids.size()));
          failed = true;
          break;
        }
        got.insert(got.end(), page->ids.begin(), page->ids.end());
        if (page->next.empty() || page->ids.empty()) break;
        cursor = page->next;
      }
      if (failed) continue;
      std::set<std::string> distinct(got.begin(), got.end());
      // The total alone is not enough: one row lost and another read twice still makes 1,000
      // reads, but only 999 distinct ids.
      if (got.size() != static_cast<size_t>(row.rows) || distinct.size() != got.size()) {
        std::map<std::string, int> seen;
        for (const std::string& id : got) ++seen[id];
        size_t twice = 0;
        for (const auto& [id, n] : seen) twice += n > 1 ? 1 : 0;
        failure("pages of " + std::to_string(size) + ": " + std::to_string(distinct.size()) +
                " distinct rows of " + std::to_string(row.rows) + ", " + std::to_string(twice) +
                " more than once, " + std::to_string(got.size()) + " read");
      }
    }
  }
  ReportSweep("paging", family, operations, reads, "pages read", failures);
}

std::vector<std::string> SweepBadTexts() {
  // The explicit length keeps the NUL inside the first text; built from the literal alone, it
  // would end after the a. The last text is well-formed UTF-8 with multi-byte characters.
  return {std::string("a\0b", 3), "\xff\xfe", "ab\xc3\x28", "\xed\xa0\x80 surrogate",
          "ok \xe2\x82\xac caf\xc3\xa9"};
}

std::vector<std::string> SweepPaddedIds(const std::string& id) {
  return {"", " ", " " + id, id + " ", "\t" + id, id + "\n", std::string(1, '\0') + id};
}

void TextSweep::Expect(const std::string& family, std::span<const TextRow> texts,
                       std::span<const BlankIdRow> blanks) const {
  const Context ctx = Context::Background();
  std::vector<std::string> operations, failures;
  size_t cases = 0;
  for (const TextRow& row : texts) {
    operations.push_back(row.operation);
    for (const std::string& text : SweepBadTexts()) {
      auto failure = [&](const std::string& what) {
        failures.push_back(row.operation + " " + storeShown(text) + ": " + what);
      };
      // Emptying before each text lets a row insert under a fixed id every time without a
      // conflict.
      if (Status st = EmptyTables(admin_, ctx, row.tables); !st) {
        failure("empty: " + st.error().Text());
        continue;
      }
      if (row.setup) {
        if (Status st = row.setup(ctx); !st) {
          failure("set-up: " + st.error().Text());
          continue;
        }
      }
      ++cases;
      // Cleared after the set-up and read straight after the call, so the count covers the call's
      // own statements.
      statements_.Clear();
      Result<std::optional<std::string>> got = row.call(ctx, text);
      const size_t sent = statements_.Sent();
      if (!got) {
        // A row without an invalid function has every refusal reported as a failure.
        if (!row.invalid || !row.invalid(got.error())) {
          failure("refused with an error that is not the invalid-argument one: " +
                  got.error().Text());
        } else if (sent != 0) {
          failure("refused after " + std::to_string(sent) + " statements were sent");
        }
        continue;
      }
      // A nullopt says the row has no read-back, so acceptance of the text is then enough.
      if (got->has_value() && **got != text) {
        failure("stored and read back as " + storeShown(**got));
      }
    }
  }
  for (const BlankIdRow& row : blanks) {
    operations.push_back(row.operation);
    auto failure = [&](const std::string& what) {
      failures.push_back(row.operation + ": " + what);
    };
    if (Status st = EmptyTables(admin_, ctx, row.tables); !st) {
      failure("empty: " + st.error().Text());
      continue;
    }
    Result<std::string> id = row.seed(ctx);
    if (!id) {
      failure("seed: " + id.error().Text());
      continue;
    }
    // The padded forms first: a writer's control call may change or remove the row.
    for (const std::string& padded : SweepPaddedIds(*id)) {
      ++cases;
      Result<bool> matched = row.call(ctx, padded);
      if (matched && *matched) failure("the id " + storeShown(padded) + " matched the row");
    }
    ++cases;
    // The control call gives the padded cases their meaning: an operation that matches nothing
    // whatever the id would otherwise pass. With seven padded forms, a row that seeds counts as
    // eight cases.
    Result<bool> control = row.call(ctx, *id);
    if (!control || !*control) {
      failure("the stored id " + storeShown(*id) + " matched nothing" +
              (control ? std::string() : ": " + control.error().Text()));
    }
  }
  ReportSweep("text", family, operations, cases, "cases", failures);
}

}  // namespace zelnor::testsupport
