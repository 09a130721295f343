/*
 * Checks a sharing choice against the request and the users table, and turns it into fixed JSON
 * text that can be stored and compared later. Encoding an intent normalises the name and mode,
 * hands the members to the grant check, and splices the returned id array into the JSON object.
 * The later check decodes that text and applies the same normalisation to the intent in the
 * context before comparing. Both directions therefore have to agree on trimming, the default mode
 * and the member rules.
 */
#include "zelnor/database/workspace/connectors/grants.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"

namespace zelnor::database {
namespace {

namespace wo = workspaceownership;

// Being in the unnamed namespace, the key is reachable from outside only through the functions
// below that set and read it.
const ContextKey<ConnectorMetadataIntent> connectorMetadataIntentKey;

constexpr size_t kConnectorDisplayNameLimit = 255;

// Encoding and checking both go through here, so an intent sent with "" matches one frozen as
// "whole_workspace". The result may view the argument, which must outlive it.
std::string_view connectorIntentMode(std::string_view mode) {
  return mode.empty() ? kConnectorGrantWholeWorkspace : mode;
}

// Keeps the order it is given, so callers sort first; {3, 7} becomes [3,7] and an empty list [].
void appendIntentMembers(std::string& out, const std::vector<int64_t>& members) {
  out += '[';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendInt(out, members[i]);
  }
  out += ']';
}

// The stored intent, decoded; nullopt when it is not one.
std::optional<ConnectorMetadataIntent> decodeStoredIntent(std::string_view text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc || !doc->IsObject()) return std::nullopt;
  ConnectorMetadataIntent intent;
  const json::Value* name = doc->Find("display_name");
  const json::Value* mode = doc->Find("grant_mode");
  const json::Value* members = doc->Find("member_user_ids");
  if (name == nullptr || !name->IsString() || mode == nullptr || !mode->IsString()) {
    return std::nullopt;
  }
  intent.DisplayName = name->AsString();
  intent.GrantMode = mode->AsString();
  // A missing or null list counts as no members, whereas one element that is not an int64 rejects
  // the whole text.
  if (members != nullptr && !members->IsNull()) {
    if (!members->IsArray()) return std::nullopt;
    for (const json::Value& m : members->Items()) {
      if (!m.IsNumber()) return std::nullopt;
      Result<int64_t> id = m.ToInt64();
      if (!id) return std::nullopt;
      intent.MemberUserIDs.push_back(*id);
    }
  }
  return intent;
}

}  // namespace

Result<std::string> connectorGrant(const Database& db, const Context& ctx,
                                   std::string_view workspaceID, std::string_view grantMode,
                                   const std::vector<int64_t>& members) {
  // "specific_members" with an empty list passes and yields [], the same text as a whole-workspace
  // grant, so the mode has to be kept beside it.
  const bool whole = grantMode == kConnectorGrantWholeWorkspace && members.empty();
  const bool specific =
      grantMode == kConnectorGrantSpecificMembers && members.size() <= kConnectorGrantMemberLimit;
  if (!whole && !specific) return Fail(ErrConnectorInvalid);
  // Sorting puts repeats side by side for the neighbour test: {7, 3, 7} becomes {3, 7, 7} and
  // fails at i = 2. It also fixes the order of the stored text.
  std::vector<int64_t> sorted = members;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] <= 0 || (i > 0 && sorted[i] == sorted[i - 1])) return Fail(ErrConnectorInvalid);
  }
  // Admissions are looked up under the scope's own workspace id. With scope P selected as legacy
  // L, a call for L passes the check below and its members are then sought in P.
  std::string admittedIn(workspaceID);
  if (wo::RequestScopeLookup found = wo::RequestScopeFromContext(ctx); found.Usable) {
    const wo::RequestScope& scope = found.Scope;
    if (scope.WorkspaceID != workspaceID &&
        !(scope.Source.Namespace == wo::kNamespaceLegacy && scope.Source.ID == workspaceID)) {
      return Fail(ErrConnectorForbidden);
    }
    admittedIn = scope.WorkspaceID;
  }
  if (!sorted.empty()) {
    // Locking in id order keeps two grants with overlapping members from deadlocking on these
    // rows. The share locks last until the caller's transaction ends, so the rows cannot change
    // before it commits.
    ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> rows, db.DB.Model<UserPO>()
                                                          .Select("id, global_uid, delete_at")
                                                          .Where("?", IDIn(db.DB, "id", sorted))
                                                          .Order("id")
                                                          .ForShare()
                                                          .All(ctx));
    // The ids are unique by now, so fewer rows means that some id has no user.
    if (rows.size() < sorted.size()) return Fail(ErrConnectorInvalid);
    for (const UserPO& row : rows) {
      // The global uid must match the row as well as the id. An empty uid is refused even if the
      // row's is empty too.
      wo::AdmissionLookup admission = workspaceActorAdmission(ctx, row.ID, admittedIn);
      if (!admission.Admits || admission.Admission.GlobalUID.empty() ||
          admission.Admission.GlobalUID != row.GlobalUID || row.DeleteAt.has_value() ||
          !connectorWorkspaceRole(admission.Admission.Role)) {
        return Fail(ErrConnectorInvalid);
      }
    }
  }
  std::string out;
  appendIntentMembers(out, sorted);
  return out;
}

Context WithConnectorMetadataIntent(const Context& ctx, std::string displayName,
                                    std::string grantMode, std::vector<int64_t> members) {
  return WithValue(
      ctx, connectorMetadataIntentKey,
      ConnectorMetadataIntent{std::move(displayName), std::move(grantMode), std::move(members)});
}

std::optional<ConnectorMetadataIntent> connectorContextIntent(const Context& ctx) {
  const ConnectorMetadataIntent* intent = ctx.Value(connectorMetadataIntentKey);
  if (intent == nullptr) return std::nullopt;
  return *intent;
}

Result<std::string> connectorEncodeIntent(const Database& db, const Context& ctx,
                                          std::string_view workspaceID, std::string_view scope,
                                          const ConnectorMetadataIntent& intent) {
  // Counted before trimming, so 255 letters and one trailing blank are refused.
  if (CountRunes(intent.DisplayName) > kConnectorDisplayNameLimit) {
    return Fail(ErrConnectorInvalid);
  }
  const std::string_view name = TrimSpace(intent.DisplayName);
  const std::string_view mode = connectorIntentMode(intent.GrantMode);
  if (connectorScope(scope) == kConnectorScopeUser &&
      (mode != kConnectorGrantWholeWorkspace || !intent.MemberUserIDs.empty())) {
    return Fail(ErrConnectorInvalid);
  }
  // Personal intents come through here too, which gives them the same request scope check.
  Result<std::string> members = connectorGrant(db, ctx, workspaceID, mode, intent.MemberUserIDs);
  if (!members) return Fail(members.error());
  // Written by hand to keep the key order fixed. The members are already JSON text and go in
  // unquoted.
  std::string out = "{\"display_name\":";
  json::AppendString(out, name);
  out += ",\"grant_mode\":";
  json::AppendString(out, mode);
  out += ",\"member_user_ids\":";
  out += *members;
  out += '}';
  return out;
}

std::optional<ConnectorMetadataIntent> connectorDecodeIntent(std::string_view text) {
  return decodeStoredIntent(text);
}

Status connectorCheckContextIntent(const Context& ctx, const TobConnectorAttemptPO& attempt) {
  std::optional<ConnectorMetadataIntent> want = connectorContextIntent(ctx);
  if (!want) return Ok();
  // Only this direction conflicts: a frozen intent with no intent in the context has already
  // passed above.
  if (attempt.MetadataIntent.empty()) return ErrConnectorConflict;
  std::optional<ConnectorMetadataIntent> stored = decodeStoredIntent(attempt.MetadataIntent);
  if (!stored) return ErrConnectorConflict;
  // The stored side is compared as it is, because encoding has already trimmed the name and filled
  // in the mode.
  if (TrimSpace(want->DisplayName) != stored->DisplayName ||
      connectorIntentMode(want->GrantMode) != stored->GrantMode ||
      want->MemberUserIDs.size() != stored->MemberUserIDs.size()) {
    return ErrConnectorConflict;
  }
  // With equal counts and no repeats in the request, finding each stored id is enough to prove
  // both lists equal, as the grant stores an id once. {3, 3} against [3,7] has the right count but
  // a set of one, so it conflicts.
  const std::set<int64_t> given(want->MemberUserIDs.begin(), want->MemberUserIDs.end());
  if (given.size() != want->MemberUserIDs.size()) return ErrConnectorConflict;
  for (int64_t id : stored->MemberUserIDs) {
    if (!given.contains(id)) return ErrConnectorConflict;
  }
  return Ok();
}

}  // namespace zelnor::database
