// The result and error envelope of the zelnor executable. Every command ends in exactly one JSON
// document: a result, two-space indented, on standard output; or an error object, compact and with
// its keys in byte order, on standard error. Both end with one line break and escape < > & (and
// U+2028, U+2029). No writer prints an error's own text, a raw service message or a credential.
//
// Exit codes: 0 success, 2 usage/arguments/configuration, 3 credential or sign-in, 4 connection to
// the MCP endpoint, 5 tool or authorisation failure, 6 output failure.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"

namespace zelnor {
class Regex;
}

namespace zelnor::capabilitycli {

// A destination of output bytes (standard output, standard error, a buffer in tests). Writes all of
// the bytes or fails.
using Writer = std::function<Status(std::string_view bytes)>;

// A writer on a file descriptor (retries short writes and EINTR; EPIPE, EBADF... are errors).
Writer FdWriter(int fd);

inline constexpr int kExitOK = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCredential = 3;
inline constexpr int kExitConnect = 4;
inline constexpr int kExitTool = 5;
inline constexpr int kExitOutput = 6;

inline constexpr std::string_view kOutputFailedMessage = "Cannot write command result";

// Writes {"error":{"code":code,"message":message}} compact to w and returns exit. A failure to
// write is ignored: the exit code stands.
int WriteError(const Writer& w, int exit, std::string_view code, std::string_view message);

// Writes an error object whose body holds the given members (key -> JSON text of the value), sorted
// by key, compact, and returns exit. Used by the writers of this package and of the transfer and
// assistant-host commands.
int FailWithBody(const Writer& w, int exit, const std::map<std::string, std::string>& body);

// Writes an already encoded result (two-space indented JSON without the final line break) followed
// by one line break to out and returns 0; an encoding error or a failed write becomes OUTPUT_FAILED
// on errOut and 6.
int WriteEncoded(const Writer& out, const Writer& errOut, const Result<std::string>& document);

// The indented encoding of a result value: a record, a map, or a json::Value.
template <class T>
Result<std::string> EncodeResult(const T& value) {
  return json::Marshal(value,
                       json::WriteOptions{.escape_html = true, .sort_keys = true, .indent = 2});
}
Result<std::string> EncodeResult(const json::Value& value, bool sort_keys);

// Writes value as an indented result to out and returns 0, or OUTPUT_FAILED on errOut and 6.
template <class T>
int Write(const Writer& out, const Writer& errOut, const T& value) {
  return WriteEncoded(out, errOut, EncodeResult(value));
}

// NOT_AVAILABLE, "<feature> is not available in this build of zelnor", exit 2.
int NotAvailable(const Writer& errOut, std::string_view feature);

// The sanitised tool error object for the failed call of command `operation`; returns 5.
int WriteToolError(const Writer& out, std::string_view operation, const Error& err);

// The connection error object; returns 4.
int WriteConnectError(const Writer& out, const Error& err);

// Adds "diagnostics" to body when the error chain carries non-empty transport diagnostics.
void AddErrorDiagnostics(std::map<std::string, std::string>& body, const Error& err);

// ^[A-Z][A-Z0-9_]{0,63}$
const Regex& ProductInvocationID();  // ^[A-Za-z0-9_.:-]{1,128}$
const Regex& SemverPattern();
const Regex& Sha256HexRe();  // ^[0-9a-f]{64}$
const Regex& UpgradeFlowBlockRe();

}  // namespace zelnor::capabilitycli
