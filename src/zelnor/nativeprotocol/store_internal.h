// The building blocks of the fact store, shared by the package's operations: the write-once put,
// the fact read, the session lock, the early-feedback test, the feedback rules with the fixed
// answers, the observation rules of failed execute calls and the question metadata rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/identity_internal.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/rows.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::nativeprotocol {

// ---- the write-once rule

namespace internal {
// The payload of a record: its fact encoding.
template <class T>
std::string factPayload(const T& record) {
  Result<std::string> encoded = json::Marshal(record);
  if (!encoded) AbortNonJSONIdentity(encoded.error());
  return std::move(*encoded);
}

Error payloadConflict(std::string_view table, std::string_view key);
Status decodePayload(std::string_view table, std::string_view payload, void* out,
                     Status (*decode)(std::string_view, void*));

template <class T>
Status decodeInto(std::string_view text, void* out) {
  return json::Unmarshal(text, static_cast<T*>(out), json::kLenient);
}
}  // namespace internal

namespace internal {
// The two statements of the write-once rule on one fact table, written once per table.
template <class Row>
const std::string& insertFactSQL() {
  static const std::string& sql =
      *new std::string("INSERT INTO \"" + std::string(Row::TableName()) +
                       "\" (\"key\",\"scope_key\",\"payload\") VALUES (?,?,?) "
                       "ON CONFLICT DO NOTHING");
  return sql;
}
template <class Row>
const std::string& readFactSQL() {
  static const std::string& sql =
      *new std::string("SELECT payload FROM \"" + std::string(Row::TableName()) +
                       "\" WHERE key = ? AND scope_key = ? LIMIT 1");
  return sql;
}
// The stored payload under (key, scopeKey); the ORM's not-found error when there is none.
Result<std::string> readPayload(const Context& ctx, const orm::Session& tx, const std::string& sql,
                                std::string_view scopeKey, std::string_view key);
}  // namespace internal

// Inserts (key, scopeKey, payload) with ON CONFLICT DO NOTHING, reads the row back by key and
// scope key, and compares the payloads byte for byte: true when this call inserted the row, false
// for a replay, ErrConflict for another payload. A key stored under another scope key is not
// found (the ORM's not-found error). Two statements, nothing else.
template <class Row>
Result<bool> putPayloadInserted(const Context& ctx, const orm::Session& tx,
                                std::string_view scopeKey, std::string_view key,
                                std::string_view payload) {
  Result<int64_t> inserted = tx.Exec(ctx, internal::insertFactSQL<Row>(), key, scopeKey,
                                     orm::Value::Bytes(std::string(payload)));
  if (!inserted) return Fail(inserted.error());
  Result<std::string> stored =
      internal::readPayload(ctx, tx, internal::readFactSQL<Row>(), scopeKey, key);
  if (!stored) return Fail(stored.error());
  if (*stored != payload) return Fail(internal::payloadConflict(Row::TableName(), key));
  return *inserted == 1;
}

template <class Row, class T>
Result<bool> putFactInserted(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                             std::string_view key, const T& record) {
  return putPayloadInserted<Row>(ctx, tx, scopeKey, key, internal::factPayload(record));
}

template <class Row, class T>
Status putFact(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
               std::string_view key, const T& record) {
  Result<bool> inserted = putFactInserted<Row>(ctx, tx, scopeKey, key, record);
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

// Reads the fact under (key, scopeKey) into *out; the ORM's not-found error passes unchanged.
template <class Row, class T>
Status readFact(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                std::string_view key, T* out) {
  Result<std::string> stored =
      internal::readPayload(ctx, tx, internal::readFactSQL<Row>(), scopeKey, key);
  if (!stored) return Fail(stored.error());
  return internal::decodePayload(Row::TableName(), *stored, out, &internal::decodeInto<T>);
}

// readFact where a missing row means absent: true when found.
template <class Row, class T>
Result<bool> readFactIfAny(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                           std::string_view key, T* out) {
  Status read = readFact<Row>(ctx, tx, scopeKey, key, out);
  if (!read) {
    if (read.error().Is(orm::ErrRecordNotFound)) return false;
    return Fail(read.error());
  }
  return true;
}

// Reads of the session-scoped facts. Raw JSON members come back in canonical form.
Result<bool> readBindingIfAny(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                              std::string_view callKey, CallBinding* out);
Result<bool> readFeedbackIfAny(const Context& ctx, const orm::Session& tx,
                               std::string_view scopeKey, std::string_view callKey, Feedback* out);
// The confirmed pause's calls, or nullopt.
Result<std::optional<std::vector<PendingCall>>> readPauseCalls(const Context& ctx,
                                                               const orm::Session& tx,
                                                               std::string_view scopeKey,
                                                               const Session& session);
// True when calls holds one with call's tool call id and kind.
bool pauseHolds(const std::vector<PendingCall>& calls, const PendingCall& call);

// Writes the session fact and locks its row (FOR UPDATE) until the outermost transaction ends.
Status lockSession(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                   const Session& session);

// Feedback stored before its call was bound or its pause confirmed must agree with the call (and,
// when requestID is not empty, carry that request id and no question id); ErrConflict otherwise.
Status checkEarlyFeedback(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                          const Session& session, const PendingCall& call,
                          std::string_view requestID);

// RegisterCall's checks and write inside a transaction that holds the session lock.
Status registerCallLocked(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                          const Session& session, const CallBinding& binding);

// ---- feedback

// The fixed tool results (canonical JSON, byte for byte) and denial reasons.
std::string_view executionRejectedResult();        // a request of another task, 404 bytes
std::string_view executionRejectedBeforeResult();  // rejected before execution, 237 bytes
std::string_view executionUnavailableResult();     // generation service unavailable, 339 bytes
std::string_view invalidApprovalReason();          // 245 bytes
std::string_view invalidApprovalShortReason();     // 83 bytes

Feedback invalidApprovalFeedback(const PendingCall& call, std::string_view requestID);
Feedback executionRejectionFeedback(const PendingCall& call);
Feedback executionUnavailableFeedback(const PendingCall& call);

// The feedback with canonical content or a copied approval with canonical override arguments;
// ErrInvalid for a feedback of the wrong shape, or content, override arguments or a reason holding
// U+0000 (the resume of the pause is stored as jsonb, which refuses it).
Result<Feedback> normalizeFeedback(const Feedback& feedback);
// ErrConflict unless the feedback is the fixed answer of the binding's shape.
Status validateInvalidApprovalFeedback(const CallBinding& binding, const Feedback& feedback);
Status validateExecutionRejectionFeedback(const CallBinding& binding, const Feedback& feedback);
// A normalised feedback against its call's stored binding (question, request id, fixed answers).
Status checkFeedbackAgainstBinding(const CallBinding& binding, const Feedback& feedback);

// ---- observed execute results

// The failure text in execute call metadata ({"result": "<text>"}, at most 16,384 bytes).
std::optional<std::string> observedExecuteResult(std::string_view metadata);
// The HTTP status of "HTTP nnn: body" (0 when none) and the body.
std::pair<int, std::string> splitAPHTTPStatus(std::string_view text);
// Whether the worker's answer is the active-task mismatch, and whether it is a worker failure.
std::pair<bool, bool> observedWorkerExecuteFailure(std::string_view text);
// The failure text (when the metadata held one) and whether the execute dispatch failed.
std::pair<std::optional<std::string>, bool> observedExecuteDispatchFailure(
    std::string_view metadata);
enum class ExecuteFailure { kRejection, kUnavailable };
ExecuteFailure classifyObservedExecuteFailure(std::string_view text);

// ---- question metadata

struct QuestionOption {
  std::string Label;
  std::string Description;
  static const json::Record<QuestionOption>& JsonRecord();
};
struct QuestionItem {
  std::string Question;
  std::vector<QuestionOption> Options;
  bool MultiSelect = false;
  static const json::Record<QuestionItem>& JsonRecord();
};
struct QuestionMetadata {
  std::string Type;
  std::vector<QuestionItem> Questions;
  static const json::Record<QuestionMetadata>& JsonRecord();
};

// Limits of question metadata: the restricted form's size, and the caps of the unrestricted form.
inline constexpr size_t kMaxQuestionMetadataBytes = 65536;
inline constexpr size_t kMaxUnrestrictedMetadataBytes = 33554432;  // 32 MiB
inline constexpr int kMaxUnrestrictedMetadataDepth = 64;

// Decodes and checks question metadata; *out holds what was decoded also when a rule fails
// (ErrInvalid). U+0000 is refused anywhere in the metadata, in both forms.
Status ReadQuestionMetadataWithPolicy(std::string_view metadata, bool unrestricted,
                                      QuestionMetadata* out);
// The question call of an approval call with question metadata; ErrInvalid for an invalid session
// or call, a kind other than "approval" or metadata that breaks the rules; metadata that is not
// JSON fails with CanonicalJSON's error.
Result<QuestionCall> newQuestionCall(const Session& session, const PendingCall& call,
                                     std::string_view metadata, bool unrestricted = false);
// "question_" + digest of [conversation id, parent session id, tool call id].
std::string questionID(const Session& session, std::string_view toolCallID);

}  // namespace zelnor::nativeprotocol
