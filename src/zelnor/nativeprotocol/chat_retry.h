// Chat retries: a prepared request whose options name source members of earlier prepared requests,
// each of its members re-running one of them (possibly with changed execution settings) under an
// operation id derived from its source:
//   "chat_retry_" + digest {"Source":{member_id,attempt_id,config_hash,request_id,node_id},
//                           "Execution":canonical execution,"Revision":new graph revision}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/nativeprotocol/identity.h"

namespace zelnor::nativeprotocol {

inline constexpr size_t kMaxChatRetrySources = 32;
inline constexpr std::string_view kChatRetryOperationPrefix = "chat_retry_";

// One source attempt of a chat retry: its member ref in place, then the request that holds it and
// its graph node.
struct ChatRetrySource {
  MemberRef Ref;
  std::string RequestID;
  std::string NodeID;

  static const json::Record<ChatRetrySource>& JsonRecord();
  friend bool operator==(const ChatRetrySource&, const ChatRetrySource&) = default;
};

struct ChatRetry {
  std::string SourceRevision;            // the graph revision the sources were prepared at
  std::vector<ChatRetrySource> Sources;  // 1 to 32, one per node

  static const json::Record<ChatRetry>& JsonRecord();
  friend bool operator==(const ChatRetry&, const ChatRetry&) = default;
};

struct ChatRetryOptions {
  std::optional<ChatRetry> Retry;   // absent: the request is no chat retry
  std::string ScopeRetryRequestID;  // possibly empty
};

// The chat-retry options of a prepared request's options ("chat_retry", "scope_retry_request_id";
// other keys ignored). A decode error unchanged; ErrInvalid for a padded scope retry request id, a
// padded revision, no sources or more than 32, a padded source field or two sources of one node.
Result<ChatRetryOptions> ReadChatRetry(std::string_view options);
// The same of options already parsed (as ReadChatRetry parses them: repeated keys refused).
Result<ChatRetryOptions> ReadChatRetry(const json::Value& options);

// The operation id of the chat retry of one source with the execution it runs at the new revision.
// ErrInvalid for an execution that is not JSON, or a padded revision, request id or member ref
// field (the node id is hashed as it is).
Result<std::string> ChatRetryOperation(const ChatRetrySource& source, std::string_view execution,
                                       std::string_view revision);

}  // namespace zelnor::nativeprotocol
