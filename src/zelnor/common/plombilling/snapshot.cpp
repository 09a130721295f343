/*
 * Carries the billing snapshot of a run in two ways: as a value in the context, which CheckOwner
 * compares with the principal, workspace and owner, and as one member of a stored
 * execution-context JSON object. ReadJSON and WriteJSON pass that member through Decode, which
 * checks its form and then the rules of its version. WriteJSON does not replace a stored snapshot:
 * it accepts a second one that states the same contract, and the stored bytes stay. PreserveJSON
 * builds on the other three JSON functions to carry a snapshot from one stored object into the
 * next.
 */
#include <map>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/common/plombilling/plombilling.h"

namespace zelnor::common::plombilling {

// Failures built in this file are this error or wrap it with %w, so one test recognises them
// whatever the detail.
const Error ErrInvalidSnapshot = Error::New("invalid plom billing snapshot");

const json::Record<Principal>& Principal::JsonRecord() {
  // Built once at the first call and never destroyed, so it stays usable while other static
  // objects are torn down.
  static const auto& r = *new auto(
      json::Record<Principal>("Principal")
          .Field("key_id", &Principal::KeyID)
          .Field("user_id", &Principal::UserID)
          .Field("global_uid", &Principal::GlobalUID)
          .Field("source_service", &Principal::SourceService, json::kOmitEmpty)
          .Field("ostrande_workspace_id", &Principal::OstrandeWorkspaceID, json::kOmitEmpty));
  return r;
}

// Origin and the Ostrande workspace are omitted when empty. A valid version 1 snapshot has both
// empty and so gets nine members; a valid version 2 one gets eleven.
const json::Record<Snapshot>& Snapshot::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<Snapshot>("Snapshot")
          .Field("version", &Snapshot::Version)
          .Field("origin", &Snapshot::Origin, json::kOmitEmpty)
          .Field("ostrande_workspace_id", &Snapshot::OstrandeWorkspaceID, json::kOmitEmpty)
          .Field("key_id", &Snapshot::KeyID)
          .Field("user_id", &Snapshot::UserID)
          .Field("global_uid", &Snapshot::GlobalUID)
          .Field("project_id", &Snapshot::ProjectID)
          .Field("workspace_id", &Snapshot::WorkspaceID)
          .Field("owner_id", &Snapshot::OwnerID)
          .Field("product_scope", &Snapshot::ProductScope)
          .Field("usage_scope", &Snapshot::UsageScope));
  return r;
}

namespace {

constexpr std::string_view kUserOwnerPrefix = "user_v1:";

// Non-empty and without white space at either end.
bool Trimmed(std::string_view s) { return TrimSpace(s).size() == s.size(); }
// Trimmed alone accepts an empty string, as version 1 allows for the project id. Inner white space
// passes both: "a b" is present, " a" is not.
bool Present(std::string_view s) { return !s.empty() && Trimmed(s); }

bool HasSpace(std::string_view s) {
  // Steps by decoded rune, not by byte, so that a character of several bytes is judged as a whole.
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (IsSpace(r.rune)) return true;
    i += r.size;
  }
  return false;
}

// 1 to 128 bytes, no white space anywhere.
bool SkeltIdentifier(std::string_view s) { return !s.empty() && s.size() <= 128 && !HasSpace(s); }

// The owner must equal the Ostrande workspace, so testing the owner as an identifier covers both;
// two empty ids are equal but fail that test.
Status validateSkelt(const Snapshot& s) {
  const bool ok = s.Version == 2 && s.Origin == "skelt_service" && s.UserID > 0 &&
                  s.ProductScope == "SKELT" && s.UsageScope == "GENERAL" &&
                  s.OwnerID == s.OstrandeWorkspaceID && !s.OwnerID.starts_with(kUserOwnerPrefix) &&
                  SkeltIdentifier(s.KeyID) && SkeltIdentifier(s.GlobalUID) &&
                  SkeltIdentifier(s.ProjectID) && SkeltIdentifier(s.WorkspaceID) &&
                  SkeltIdentifier(s.OwnerID);
  return ok ? Ok() : Status(ErrInvalidSnapshot);
}

const ContextKey<Principal> principalKey;
const ContextKey<Snapshot> snapshotKey;
const ContextKey<std::string> workspaceKey;

Kind PrincipalKind(const Principal& p) { return p.IsSkelt() ? Kind::kSkelt : Kind::kPlom; }

// Looks at the form only, without Validate. A snapshot that is neither Skelt nor version 1 counts
// as a conflict, whereas a principal always gets one of the two real kinds.
Kind SnapshotKind(const Snapshot& s) {
  if (s.IsSkelt()) return Kind::kSkelt;
  if (s.Version == 1) return Kind::kPlom;
  return Kind::kConflict;
}

// Without a principal there is nothing to compare, and the check passes. The key id must be
// present but need not match: a principal with key "k2" fits a snapshot made with "k1" when the
// user, the global uid and the kind agree. For Skelt the Ostrande workspaces must agree too.
Status checkPrincipal(const Context& ctx, const Snapshot& snapshot) {
  const Principal* p = PrincipalFrom(ctx);
  if (p == nullptr) return Ok();
  const bool ok =
      !p->KeyID.empty() && p->UserID == snapshot.UserID && p->GlobalUID == snapshot.GlobalUID &&
      p->IsSkelt() == snapshot.IsSkelt() &&
      (!p->IsSkelt() || (!p->OstrandeWorkspaceID.empty() &&
                         p->OstrandeWorkspaceID == snapshot.OstrandeWorkspaceID)) &&
      (p->SourceService.empty() || p->SourceService == "skelt" || p->SourceService == "ostrande");
  return ok ? Ok() : Status(ErrInvalidSnapshot);
}

// ---- execution contexts
// ---------------------------------------------------------------------------

// The members of an execution-context object, each value with its bytes as stored (so that a
// snapshot is decoded, and other members written back, from what was stored rather than from a
// re-rendering), in ascending key order; a repeated key keeps its last value.
using Fields = std::map<std::string, json::RawJSON>;

Result<Fields> contextFields(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  // Empty, blank and "null" texts count as an object without members, so a first write can start
  // from nothing; "[]" or "7" is refused below.
  if (trimmed.empty() || trimmed == "null") return Fields{};
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> parsed = json::Parse(raw, options);
  if (!parsed || !parsed->IsObject()) {
    return Fail(Errorf("%w: execution context must be an object", ErrInvalidSnapshot));
  }
  Fields fields;
  for (const json::Member& m : parsed->Members()) {
    // Cut from raw, the text that was parsed, and then copied, so that the map does not depend on
    // the caller's buffer.
    auto bytes = json::SourceBytes(raw, m.value);
    if (!bytes) return Fail(Errorf("%w: %v", ErrInvalidSnapshot, bytes.error()));
    fields[m.key] = json::RawJSON{std::string(*bytes)};
  }
  return fields;
}

// The object written again: keys in ascending byte order, every value its stored bytes compacted,
// "<", ">" and "&" escaped.
Result<std::string> WriteFields(const Fields& fields) { return json::Marshal(fields); }

// The JSON functions are given no context, so their outcomes go to ContractOutcome with the
// background one.
Error Record(std::string_view operation, std::string_view stage, std::string_view reason,
             const Error& err) {
  return ContractOutcome(Context::Background(), operation, stage, reason, err);
}

}  // namespace

// ---- snapshot
// -------------------------------------------------------------------------------------------

Status Snapshot::Validate() const {
  if (Version == 2) return validateSkelt(*this);
  // Versions other than 1 and 2 fail here. Unlike version 2, version 1 may have an empty project
  // id, but not one with white space at its ends.
  const bool ok = Version == 1 && Origin.empty() && OstrandeWorkspaceID.empty() && UserID > 0 &&
                  ProductScope == "PLOM" && UsageScope == "GENERAL" && Present(KeyID) &&
                  Present(GlobalUID) && Present(WorkspaceID) && Present(OwnerID) &&
                  Trimmed(ProjectID) && !OwnerID.starts_with(kUserOwnerPrefix);
  return ok ? Ok() : Status(ErrInvalidSnapshot);
}

// An invalid snapshot matches nothing, not even itself. The key id is blanked in copies before the
// comparison, so snapshots that differ just in "k1" and "k2" are the same contract, while another
// owner or scope makes a different one.
bool Snapshot::SameContract(const Snapshot& other) const {
  if (!Validate() || !other.Validate()) return false;
  Snapshot a = *this;
  Snapshot b = other;
  a.KeyID.clear();
  b.KeyID.clear();
  return a == b;
}

Result<std::string> Encode(const Snapshot& snapshot) {
  if (Status s = snapshot.Validate(); !s) return Fail(s.error());
  return json::Marshal(snapshot);
}

Result<Snapshot> Decode(std::string_view data) {
  // Exactly the declared keys, each once: a stored snapshot must read the same to every reader,
  // whether it matches keys by exact name or regardless of letter case, first or last occurrence.
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kRefuseAll;
  Result<json::Value> parsed = json::Parse(data, options);
  bool trailing = false;
  if (!parsed) {
    // Trailing data alone earns a second parse. For an object with an undeclared key followed by
    // stray text, the caller thus hears of the key first; other read errors end here.
    const json::ReadError* re = parsed.error().As<json::ReadError>();
    if (re == nullptr || re->kind != json::ReadError::Kind::kTrailing) {
      return Fail(Errorf("%w: %v", ErrInvalidSnapshot, parsed.error()));
    }
    // The first value decides the decoding error; data after it is refused afterwards.
    options.allow_trailing = true;
    parsed = json::Parse(data, options);
    if (!parsed) return Fail(Errorf("%w: %v", ErrInvalidSnapshot, parsed.error()));
    trailing = true;
  }
  Snapshot snapshot;
  if (Status s = json::FromValue(*parsed, &snapshot, json::kStrictExact); !s) {
    return Fail(Errorf("%w: %v", ErrInvalidSnapshot, s.error()));
  }
  if (trailing) return Fail(ErrInvalidSnapshot);
  if (Status s = snapshot.Validate(); !s) return Fail(s.error());
  return snapshot;
}

// ---- contexts
// -------------------------------------------------------------------------------------------

Context WithPrincipal(const Context& ctx, Principal principal) {
  return WithValue(ctx, principalKey, std::move(principal));
}
Context WithWorkspace(const Context& ctx, std::string workspace_id) {
  return WithValue(ctx, workspaceKey, std::move(workspace_id));
}
// Stored without a check; CheckOwner validates the snapshot when it needs it.
Context WithSnapshot(const Context& ctx, Snapshot snapshot) {
  return WithValue(ctx, snapshotKey, std::move(snapshot));
}
// These three lookups give null for a value that was not set, which the code below treats as
// absent rather than as an error.
const Principal* PrincipalFrom(const Context& ctx) { return ctx.Value(principalKey); }
const std::string* WorkspaceFrom(const Context& ctx) { return ctx.Value(workspaceKey); }
const Snapshot* SnapshotFrom(const Context& ctx) { return ctx.Value(snapshotKey); }

// Copies what the context holds and derives one kind from it, validating nothing. A lone principal
// or a lone snapshot decides by itself; when both are there, they must agree, so a Plom principal
// beside a Skelt snapshot gives kConflict.
Contract Current(const Context& ctx) {
  Contract c;
  const Principal* p = PrincipalFrom(ctx);
  const Snapshot* s = SnapshotFrom(ctx);
  if (p != nullptr) {
    c.principal_ = *p;
    c.has_p_ = true;
  }
  if (s != nullptr) {
    c.snapshot_ = *s;
    c.has_s_ = true;
  }
  const Kind pk = p == nullptr ? Kind::kNone : PrincipalKind(*p);
  const Kind sk = s == nullptr ? Kind::kNone : SnapshotKind(*s);
  if (s == nullptr) {
    c.kind_ = pk;
  } else if (p != nullptr && pk != sk) {
    c.kind_ = Kind::kConflict;
  } else {
    c.kind_ = sk;
  }
  return c;
}

// A context with neither principal nor snapshot passes, since no contract binds it; a principal
// without a snapshot fails. The checks run from snapshot to actor, workspace and owner, and the
// first failure names the reason. Validate comes first because the later checks rely on ids that
// are filled in.
Status CheckOwner(const Context& ctx, std::string_view owner_id) {
  constexpr std::string_view kOp = "check_owner";
  Contract contract = Current(ctx);
  if (contract.kind() == Kind::kNone) return Ok();
  const Snapshot* snapshot = contract.snapshot();
  if (snapshot == nullptr) {
    return ContractOutcome(ctx, kOp, "snapshot", "snapshot_missing",
                           Errorf("%w: unresolved owner", ErrInvalidSnapshot));
  }
  if (Status s = snapshot->Validate(); !s) {
    return ContractOutcome(ctx, kOp, "snapshot", "invalid_snapshot", s.error());
  }
  if (!checkPrincipal(ctx, *snapshot)) {
    return ContractOutcome(ctx, kOp, "actor", "actor_mismatch",
                           Errorf("%w: actor mismatch", ErrInvalidSnapshot));
  }
  // A workspace that was not set is skipped, but one set to an empty string is compared and fails,
  // as a valid snapshot has a non-empty workspace id.
  if (const std::string* ws = WorkspaceFrom(ctx); ws != nullptr && *ws != snapshot->WorkspaceID) {
    return ContractOutcome(ctx, kOp, "workspace", "workspace_mismatch",
                           Errorf("%w: workspace mismatch", ErrInvalidSnapshot));
  }
  if (owner_id != snapshot->OwnerID) {
    return ContractOutcome(ctx, kOp, "owner", "owner_mismatch",
                           Errorf("%w: owner mismatch", ErrInvalidSnapshot));
  }
  return Ok();
}

// ---- execution contexts
// ---------------------------------------------------------------------------

Result<std::string> ReadJSON(std::string_view raw) {
  auto fields = contextFields(raw);
  if (!fields) return Fail(fields.error());
  auto it = fields->find(std::string(kSnapshotKey));
  // An empty string means that no snapshot is stored, which PreserveJSON tells apart from a
  // failure. A snapshot that is found is decoded just to check it, and its stored bytes are
  // returned.
  if (it == fields->end()) return std::string();
  if (auto decoded = Decode(it->second.bytes); !decoded) {
    return Fail(Record("read_snapshot", "decode", "invalid_snapshot", decoded.error()));
  }
  return std::move(it->second.bytes);
}

// Both texts are checked before anything is written. If "k1" is stored and the same contract comes
// in with "k2", the result still holds the "k1" snapshot.
Result<std::string> WriteJSON(std::string_view raw, std::string_view snapshot) {
  constexpr std::string_view kOp = "write_snapshot";
  auto fields = contextFields(raw);
  if (!fields) return Fail(Record(kOp, "decode", "invalid_snapshot", fields.error()));
  auto incoming = Decode(snapshot);
  if (!incoming) return Fail(Record(kOp, "decode", "invalid_snapshot", incoming.error()));
  if (auto it = fields->find(std::string(kSnapshotKey)); it != fields->end()) {
    // The stored payer stays; only the same contract may be written over it.
    auto stored = Decode(it->second.bytes);
    if (!stored || !stored->SameContract(*incoming)) {
      return Fail(Record(kOp, "snapshot", "snapshot_conflict",
                         Errorf("%w: conflicting persisted context", ErrInvalidSnapshot)));
    }
  } else {
    (*fields)[std::string(kSnapshotKey)] = json::RawJSON{std::string(snapshot)};
  }
  return WriteFields(*fields);
}

Result<std::string> StripJSON(std::string_view raw) {
  auto fields = contextFields(raw);
  if (!fields) return Fail(fields.error());
  auto it = fields->find(std::string(kSnapshotKey));
  // Without a snapshot the input goes back byte for byte, not rewritten. Otherwise the member is
  // removed without being decoded, so an invalid one can be stripped too.
  if (it == fields->end()) return std::string(raw);
  fields->erase(it);
  // An object left without members becomes an empty text, which contextFields reads as no members
  // again.
  if (fields->empty()) return std::string();
  return WriteFields(*fields);
}

// The previous object decides: its snapshot must survive into the next one, and if it had none,
// the next may not bring one.
Result<std::string> PreserveJSON(std::string_view previous, std::string_view next) {
  auto prior = ReadJSON(previous);
  if (!prior) return Fail(prior.error());
  if (prior->empty()) {
    auto upcoming = ReadJSON(next);
    // An unreadable next object and one that carries a snapshot both end in the error below.
    if (upcoming && upcoming->empty()) return std::string(next);
    return Fail(Errorf("%w: ordinary run cannot adopt Plom billing", ErrInvalidSnapshot));
  }
  auto upcoming = ReadJSON(next);
  if (!upcoming) return Fail(upcoming.error());
  if (!upcoming->empty()) {
    auto a = Decode(*prior);
    auto b = Decode(*upcoming);
    if (!a || !b || !a->SameContract(*b)) {
      return Fail(Record("preserve_snapshot", "snapshot", "snapshot_conflict",
                         Errorf("%w: conflicting persisted context", ErrInvalidSnapshot)));
    }
  }
  // The strip has to come before the write. WriteJSON keeps a snapshot it finds, so with "k1"
  // before and "k2" in next, the result would otherwise hold "k2" instead of the prior bytes.
  auto stripped = StripJSON(next);
  if (!stripped) return Fail(stripped.error());
  return WriteJSON(*stripped, *prior);
}

}  // namespace zelnor::common::plombilling
