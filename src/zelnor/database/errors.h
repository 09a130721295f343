// The sentinel errors of the data-access layer and its two shared error utilities.
//
// The sentinels, their texts and the two that are not plain errors are listed in errors.def.
// They are compared by identity anywhere in an error's cause tree:
//
//   if (err.Is(database::ErrAccountDeleting)) ...   // also true for ErrProjectDeleted
//
// A store family returns these sentinels; it does not define sentinels of the data-access layer of
// its own (a new one is a line in errors.def).
#pragma once

#include <string>

#include "zelnor/base/error.h"

namespace zelnor::database {

#define ZELNOR_SENTINEL(name, text) extern const Error name;
#define ZELNOR_SENTINEL_WRAPPING(name, wrapped) extern const Error name;
#define ZELNOR_SENTINEL_ALIAS(name, target) extern const Error& name;
#include "zelnor/database/errors.def"
#undef ZELNOR_SENTINEL
#undef ZELNOR_SENTINEL_WRAPPING
#undef ZELNOR_SENTINEL_ALIAS

// An error that names an idempotency violation with a machine code, e.g. Code
// "IDEMPOTENT_VIOLATION" and Message "canvas snapshot already exists (idempotent violation)".
// Build it with New(); find it with err.As<IdempotentViolationError>().
struct IdempotentViolationError {
  std::string Code;
  std::string Message;
  zelnor::Error Err;  // the cause; may be nil

  // Message alone without a cause, else Message + ": " + the cause's text.
  std::string Error() const;
  // The cause (nil when absent).
  const zelnor::Error& Unwrap() const { return Err; }
  const std::string& GetCode() const { return Code; }

  // The error value carrying this record: its text is Error() and its cause (for Is) is Err.
  static zelnor::Error New(std::string code, std::string message, zelnor::Error err = {});
};

// True when the error's text, lower-cased, contains "duplicate key value violates unique
// constraint", "unique constraint" or "duplicate key"; false for a nil error. A test on the text
// only, so any error wrapping such a message also answers true.
bool IsUniqueConstraintViolation(const zelnor::Error& err);

}  // namespace zelnor::database
