// The billing snapshot: who pays for a run that was accepted through a personal API key of Plom
// (version 1) or Skelt (version 2). The payer is frozen into a snapshot when the run is accepted
// and carried with it: in the request context while the request lasts, and under the key
// "plom_billing_snapshot" of the run's stored execution-context JSON afterwards. A snapshot never
// changes once frozen: carrying it on keeps the stored value, and a different contract is refused
// rather than overwritten.
//
// Every error of this package is ErrInvalidSnapshot or wraps it. Contract failures are recorded (a
// counter and a log line) before they are returned; recording never changes a result.
//
// Stored snapshots are decoded strictly: exactly the declared keys, each at most once, nothing
// after the object. A snapshot that some reader could see differently from another (a repeated key,
// or a key in another letter case that a case-insensitive reader would take and a case-sensitive
// one would not) is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/obs/log.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::common::plombilling {

// "invalid plom billing snapshot".
extern const Error ErrInvalidSnapshot;

// The billing identity of a personal key.
struct Principal {
  std::string KeyID;
  int64_t UserID = 0;
  std::string GlobalUID;
  std::string SourceService;        // "" or "ostrande" for Plom keys, "skelt" for Skelt keys
  std::string OstrandeWorkspaceID;  // Skelt keys: the owner's workspace on the Ostrande platform

  bool IsSkelt() const { return SourceService == "skelt"; }
  bool IsPlom() const { return SourceService.empty() || SourceService == "ostrande"; }

  friend bool operator==(const Principal&, const Principal&) = default;
  static const json::Record<Principal>& JsonRecord();
};

// The frozen payer of a run.
struct Snapshot {
  int64_t Version = 0;              // 1 (Plom) or 2 (Skelt)
  std::string Origin;               // version 2: "skelt_service"
  std::string OstrandeWorkspaceID;  // version 2: equals OwnerID
  std::string KeyID;
  int64_t UserID = 0;
  std::string GlobalUID;
  std::string ProjectID;
  std::string WorkspaceID;
  std::string OwnerID;       // the billing owner (version 2: the Ostrande workspace)
  std::string ProductScope;  // "PLOM" or "SKELT"
  std::string UsageScope;    // "GENERAL"

  bool IsSkelt() const { return Version == 2 && Origin == "skelt_service"; }
  Status Validate() const;
  // Both valid and equal in every field but KeyID: another key of the same payer for the same
  // project and owner is the same contract.
  bool SameContract(const Snapshot& other) const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  static const json::Record<Snapshot>& JsonRecord();
};

// Validates, then writes compact JSON with the keys in field order ("<", ">", "&" escaped).
Result<std::string> Encode(const Snapshot& snapshot);
// Decodes one JSON object strictly (see above) and validates it. A decoding failure reads "invalid
// plom billing snapshot: " and the decoder's message; data after the object gives
// ErrInvalidSnapshot itself.
Result<Snapshot> Decode(std::string_view data);

// ---- contracts in the request context
// ------------------------------------------------------------------

enum class Kind : uint8_t { kNone = 0, kPlom = 1, kSkelt = 2, kConflict = 3 };

// What a request context says about who pays.
class Contract {
 public:
  Kind kind() const { return kind_; }
  // The principal and the snapshot held by the context; nullptr when it holds none.
  const Principal* principal() const { return has_p_ ? &principal_ : nullptr; }
  const Snapshot* snapshot() const { return has_s_ ? &snapshot_ : nullptr; }
  bool HasPrincipal() const { return has_p_; }
  bool HasSnapshot() const { return has_s_; }

 private:
  friend Contract Current(const Context& ctx);
  Kind kind_ = Kind::kNone;
  Principal principal_;
  Snapshot snapshot_;
  bool has_p_ = false;
  bool has_s_ = false;
};

// A child context carrying the billing principal of a personal key (set by personal-key
// authentication), the workspace of the paying key, or the frozen snapshot (set by the request
// layer).
Context WithPrincipal(const Context& ctx, Principal principal);
Context WithWorkspace(const Context& ctx, std::string workspace_id);
Context WithSnapshot(const Context& ctx, Snapshot snapshot);
// What the context holds; nullptr when absent.
const Principal* PrincipalFrom(const Context& ctx);
const std::string* WorkspaceFrom(const Context& ctx);
const Snapshot* SnapshotFrom(const Context& ctx);

// The contract of the context. The kind is the snapshot's (Skelt for version 2 from
// "skelt_service", Plom for version 1, conflict for anything else); with only a principal, the
// principal's; with both of different kinds, conflict. The snapshot is not validated here.
Contract Current(const Context& ctx);

// Checks that the context's contract bills `owner_id`: nothing to check without a contract;
// otherwise a valid snapshot whose actor matches the principal, whose workspace matches the paying
// key's workspace (when there is one) and whose owner is owner_id. Failures are recorded and
// returned.
Status CheckOwner(const Context& ctx, std::string_view owner_id);

// ---- the snapshot inside an execution-context JSON object
// ---------------------------------------------

// The key of the execution context that holds the snapshot.
inline constexpr std::string_view kSnapshotKey = "plom_billing_snapshot";

// The snapshot stored in an execution context (empty when there is none). Empty text, white space
// and "null" count as an empty object.
Result<std::string> ReadJSON(std::string_view raw);
// The execution context with `snapshot` stored in it: a snapshot already stored must be the same
// contract and stays as it is. The result is compact, keys in byte order.
Result<std::string> WriteJSON(std::string_view raw, std::string_view snapshot);
// The execution context without a snapshot: the input itself when it holds none; empty when nothing
// else remains.
Result<std::string> StripJSON(std::string_view raw);
// The next execution context carrying the previous one's snapshot. A run without a snapshot cannot
// take one on.
Result<std::string> PreserveJSON(std::string_view previous, std::string_view next);

// ---- observation
// ------------------------------------------------------------------------------------------

// Optional detail of one outcome; amounts in cents.
struct Evidence {
  std::string SourceID;
  std::string ReservationID;
  std::optional<int64_t> RequestedCent;
  std::optional<int64_t> ReservedCent;
  std::optional<int64_t> ActualCompensatedCent;
  std::optional<int64_t> VisibleCompensatedCent;
};

// Records a contract outcome (not in a Skelt contract): one count of
// zelnor_plom_billing_contract_total and the log event "plom_billing_contract". Returns err
// unchanged.
Error ContractOutcome(const Context& ctx, std::string_view operation, std::string_view stage,
                      std::string_view reason, const Error& err,
                      std::span<const Evidence> evidence = {});

// The five label values of an outcome: operation, stage, result, reason, env. Values outside their
// closed lists read "unknown".
struct Labels {
  std::string operation;
  std::string stage;
  std::string result;
  std::string reason;
  std::string env;
};

// The package's collectors. Made on first use; Init() registers them with the default registry (a
// failing registration is ignored).
std::shared_ptr<obs::CounterVec> ContractTotal();          // zelnor_plom_billing_contract_total
std::shared_ptr<obs::CounterVec> CreditOperationsTotal();  // zelnor_plom_credit_operations_total
std::shared_ptr<obs::HistogramVec>
CreditOperationDuration();  // ..._credit_operation_duration_seconds
void Init();

}  // namespace zelnor::common::plombilling
