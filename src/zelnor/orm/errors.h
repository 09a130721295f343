// Errors of the database session.
//
// A statement the server refuses fails with an error whose text carries the server's message
// ("ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)" on PostgreSQL,
// the library's message on SQLite) and whose DbError payload carries the SQLSTATE and the other
// diagnostic fields:
//
//   if (const orm::DbError* db = err.As<orm::DbError>(); db && db->sqlstate == "40001") ...
//
// A statement stopped by its context fails with the context's own error (context::Canceled or
// context::DeadlineExceeded, or the cause the context was cancelled with).
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor::orm {

// What a single-row read (First, Take, Last) reports when no row matches: "record not found".
extern const Error ErrRecordNotFound;
// Begin on a session that is already bound to a transaction, or Commit/Rollback on one that did not
// begin it: "invalid transaction".
extern const Error ErrInvalidTransaction;
// A statement, Commit or Rollback on a transaction that has ended: "sql: transaction has already
// been committed or rolled back".
extern const Error ErrTxDone;
// A COMMIT that the server answered with ROLLBACK (the transaction had failed): "commit
// unexpectedly resulted in rollback".
extern const Error ErrTxCommitRollback;
// A column map or column name that the record does not declare, or names its primary key:
// "invalid column" (wrapped with the details; nothing is written).
extern const Error ErrInvalidColumn;
// An update or delete without conditions: "WHERE conditions required".
extern const Error ErrMissingWhereClause;
// An operation that needs a declared record used on a type without a table: "unsupported data".
extern const Error ErrUnsupported;
// A session that was never opened: "orm: session is not open".
extern const Error ErrNotOpen;
// A statement on the session of a dedicated connection after its callback returned (the connection
// is closed): "sql: connection is already closed".
extern const Error ErrConnDone;
// A statement on a session made by UnconnectedSession: "orm: no database behind the session".
extern const Error ErrNoDatabase;
// A text (or JSON) parameter holding a NUL byte on a database whose text cannot hold one
// (PostgreSQL): "orm: text parameter contains a NUL byte", wrapped with the parameter's number. The
// statement is not sent. Bytes parameters keep their NUL bytes.
extern const Error ErrNulInText;

// Diagnostics of an error reported by the database.
struct DbError {
  std::string dialect;   // "postgres" or "sqlite"
  std::string severity;  // "ERROR", "FATAL", ... (PostgreSQL)
  std::string sqlstate;  // "23505", ...; SQLite constraint failures map to the matching SQLSTATE
  std::string message;   // the primary message
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;
  int sqlite_code = 0;  // the extended result code on SQLite
};

// The SQLSTATE of the first DbError in err's tree, or "".
std::string_view SqlState(const Error& err);
// True for a unique or primary-key violation (SQLSTATE 23505 or SQLite's UNIQUE/PRIMARY KEY
// failure).
bool IsUniqueViolation(const Error& err);
// True for a serialization failure (40001) or a deadlock (40P01).
bool IsRetryable(const Error& err);
// True when the error text, lower-cased, says a table is missing ("no such table" or "does not
// exist").
bool IsMissingTable(const Error& err);

}  // namespace zelnor::orm
