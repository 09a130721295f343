// Equality of stored JSON documents by meaning, shared by the writers of the task timeline, the
// run queue and the generation stores (PostgreSQL re-renders jsonb, so stored bytes are never
// compared as they are).
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor::database {

// The first JSON value in raw, every number kept as its literal text; the bytes after it are not
// examined. Empty input or a malformed first value is an error.
Result<json::Value> AgentPlatformDecodeJSON(std::string_view raw);

// True when both inputs decode and their re-encodings (members sorted by key, no white space,
// numbers as written) are byte-identical: member order, spacing and escapes do not matter, 1 and
// 1.0 differ, and input that does not decode equals nothing, itself included.
bool AgentPlatformJSONSemanticallyEqual(std::string_view left, std::string_view right);

// AgentPlatformJSONSemanticallyEqual of the two documents as a jsonb column stores them: every
// number is compared in its agentPlatformJSONNumberAsStored form, so "1e2" equals "100" while 1
// and 1.0 still differ. For comparing a document with one read back from a jsonb column.
bool AgentPlatformJSONStoredEqual(std::string_view left, std::string_view right);

}  // namespace zelnor::database
