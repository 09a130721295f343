#pragma once

// The schema of a test database as pg_dump --schema-only prints it, for tests that prove a set-up
// idempotent (run it again: the dump must not change). The random key of the \restrict and
// \unrestrict lines that newer clients write is left out.

#include <sstream>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/process.h"

namespace zelnor::testsupport {

inline Result<std::string> SchemaOnlyDump(const std::string& dsn) {
  Result<std::string> path = process::LookPath("pg_dump");
  if (!path) return Fail(path.error());
  process::RunRequest req;
  req.path = *path;
  req.args = {"--schema-only", "--no-owner", "--no-privileges", dsn};
  req.stdout_limit = 16 << 20;
  process::RunResult r = process::Run(Context::Background(), req);
  if (!r.err.IsNil()) return Fail(Errorf("pg_dump: %w: %s", r.err, r.err_output));
  std::istringstream lines(r.out);
  std::string dump, line;
  while (std::getline(lines, line)) {
    if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) continue;
    dump += line;
    dump += '\n';
  }
  return dump;
}

}  // namespace zelnor::testsupport
