#include "zelnor/database/workspace/billing/admissions.h"

#include <cstddef>
#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr size_t kMaxKindBytes = 64;
constexpr size_t kMaxOperationIDBytes = 128;
constexpr size_t kMaxSnapshotBytes = 4096;
constexpr size_t kMaxPayloadBytes = 1048576;

// Not blank, not padded, at most max bytes, and text a column can store (no NUL byte, valid
// UTF-8).
bool validKey(const std::string& key, size_t max) {
  std::string_view trimmed = TrimSpace(std::string_view(key));
  return !trimmed.empty() && trimmed.size() == key.size() && key.size() <= max && StorableText(key);
}

bool validAdmission(const PlomBillingAdmissionPO* row) {
  return row != nullptr && validKey(row->Kind, kMaxKindBytes) &&
         validKey(row->OperationID, kMaxOperationIDBytes) && !row->Snapshot.empty() &&
         row->Snapshot.size() <= kMaxSnapshotBytes && !row->Payload.empty() &&
         row->Payload.size() <= kMaxPayloadBytes;
}

}  // namespace

Status SavePlomBillingAdmission(const Database& db, const Context& ctx,
                                PlomBillingAdmissionPO* row) {
  if (!validAdmission(row)) return Error::New("invalid plom billing admission");
  if (row->CreatedAt.IsZero()) row->CreatedAt = db.DB.Now();
  Result<int64_t> inserted = db.DB.Model<PlomBillingAdmissionPO>()
                                 .OnConflict(orm::OnConflict::DoNothing({"kind", "operation_id"}))
                                 .Create(ctx, row);
  if (!inserted) return Fail(inserted.error());
  if (*inserted == 1) return Ok();

  Result<std::optional<PlomBillingAdmissionPO>> stored =
      GetPlomBillingAdmission(db, ctx, row->Kind, row->OperationID);
  if (!stored) return Fail(stored.error());
  if (stored->has_value() && (*stored)->Snapshot == row->Snapshot &&
      (*stored)->Payload == row->Payload) {
    return Ok();  // a replay of the recorded admission
  }
  return Error::New("plom billing admission conflict");
}

Result<std::optional<PlomBillingAdmissionPO>> GetPlomBillingAdmission(
    const Database& db, const Context& ctx, std::string_view kind, std::string_view operation_id) {
  // Admissions are recorded only under usable keys; a blank one names none (a row that reached the
  // table with an empty key included).
  if (BlankID(kind) || BlankID(operation_id)) return std::nullopt;
  PlomBillingAdmissionPO row;
  Status st = db.DB.Model<PlomBillingAdmissionPO>()
                  .Where("kind = ? AND operation_id = ?", kind, operation_id)
                  .Take(ctx, &row);
  if (st.ok()) return row;
  if (st.error().Is(orm::ErrRecordNotFound)) return std::nullopt;
  return Fail(st.error());
}

}  // namespace zelnor::database
