// Log fields carried by a context, and entries of the process-wide logger that carry them.
//
// The fields live in the context under a private key and are never changed once stored: injecting
// fields builds a new set for a child context. The capability layer's observers read "log_id" with
// ExtractLoggerFieldString and copy it into their own entries; authentication adds "auth_origin",
// "user_id", "key_id" and "workspace_id" with InjectLoggerFields.
//
// The entries are written through the settable process-wide logger (obs::GlobalLogger), which this
// system leaves at the logging facility's default: plain text on standard error, Info and above.
#pragma once

#include "zelnor/obs/log.h"

namespace zelnor::common::logging {

using obs::Entry;
using obs::Fields;
using obs::FieldValue;

// An entry of the process-wide logger carrying `fields`.
using obs::WithFields;
// An entry of the process-wide logger carrying the context's log fields (none when it holds none).
using obs::WithContext;
// A copy of the context's log fields; empty when it holds none.
using obs::ExtractLoggerFields;
// The value stored under a key, or nullopt.
using obs::ExtractLoggerField;
// The text stored under a key; nullopt when the key is absent or holds a value of another kind.
using obs::ExtractLoggerFieldString;
// A child context whose fields are the parent's merged with the given ones (the given ones win);
// the context itself when the given fields are empty.
using obs::InjectLoggerFields;

}  // namespace zelnor::common::logging
