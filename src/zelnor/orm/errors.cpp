/*
 * Defines the shared error values and sorts database failures into kinds a caller can act on. Two
 * of the checks compare the SQLSTATE that SqlState takes from a DbError, while the check for a
 * missing table searches the message text.
 */
#include "zelnor/orm/errors.h"

#include "zelnor/base/strings.h"

namespace zelnor::orm {

const Error ErrRecordNotFound = Error::New("record not found");
const Error ErrInvalidTransaction = Error::New("invalid transaction");
const Error ErrTxDone = Error::New("sql: transaction has already been committed or rolled back");
const Error ErrTxCommitRollback = Error::New("commit unexpectedly resulted in rollback");
const Error ErrInvalidColumn = Error::New("invalid column");
const Error ErrMissingWhereClause = Error::New("WHERE conditions required");
const Error ErrUnsupported = Error::New("unsupported data");
const Error ErrNotOpen = Error::New("orm: session is not open");
const Error ErrConnDone = Error::New("sql: connection is already closed");
const Error ErrNoDatabase = Error::New("orm: no database behind the session");
const Error ErrNulInText = Error::New("orm: text parameter contains a NUL byte");

// Gives an empty view when err carries no DbError, so the code comparisons below are simply false
// for other errors.
std::string_view SqlState(const Error& err) {
  const DbError* db = err.As<DbError>();
  return db == nullptr ? std::string_view() : std::string_view(db->sqlstate);
}

bool IsUniqueViolation(const Error& err) { return SqlState(err) == "23505"; }

bool IsRetryable(const Error& err) {
  std::string_view state = SqlState(err);
  // In PostgreSQL these are a serialization failure and a detected deadlock.
  return state == "40001" || state == "40P01";
}

bool IsMissingTable(const Error& err) {
  if (err.IsNil()) return false;
  // Lowercasing first makes the match independent of the message's case.
  std::string text = ToLower(err.Text());
  return text.find("no such table") != std::string::npos ||
         text.find("does not exist") != std::string::npos;
}

}  // namespace zelnor::orm
