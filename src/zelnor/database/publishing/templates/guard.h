// The account-deletion guard of template writes. A template write touches two owners of data: the
// template's author and the project the template was made from. Every template write that can put
// content in public runs inside one of these:
//
//   orm::ColumnMap changes{{"name", name}};
//   Status st = WithStoredTemplateAccountDeletionWrite(
//       db, ctx, id,
//       [&](const Database& tx) -> Status {
//         Result<int64_t> n = tx.DB.Model<TemplatesPO>().Where("id = ?", id).Updates(ctx, changes);
//         if (!n) return Fail(n.error());
//         return Ok();
//       },
//       &changes);
//
// Guard off (or the handle without a session), the callback runs at once on the handle: no read,
// no check, no lock. Guard on, it runs at most once, inside one transaction of
// WithAccountDeletionScopesWrite (accountdeletion/guard.h) in which no fence covers the author or
// the source project of any template involved and each template's source project is still the one
// its scope was computed from; the stored variant also holds the template row FOR NO KEY UPDATE and
// finds it with the owner, source type and source id it had before the guard began.
//
// Lock order: the shared fence locks of every scope (ascending key), then the scope projects' rows
// as the scoped guard reads them, then the template row (stored variant).
//
// Template writes and their guard. Template writes that can put content in public run in
// WithTemplateAccountDeletionWrite / WithStoredTemplateAccountDeletionWrite (guard.h): the source
// project of each template (the project itself, or its resource's project, or that resource's
// thread's project) is resolved before the guard and again inside it on the bound handle, so a move
// in between is ErrAccountDeletionScopeChanged; the stored variant guards the row as stored and as
// the changes leave it, then locks it FOR NO KEY UPDATE after the scoped guard's fence locks and
// project reads. The audit log's operations take either handle (Database or OperationsDatabase);
// its migration text is one constant (kTemplateAuditLogMigrationSQL). The schema upgrades serialise
// on hashtext advisory keys, process stats first, then copy instances. bench/template_guard_bench
// measures the guarded write against raw libpq.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// Runs write under the guard of t and of the related templates (scopes {user_id, source project}
// in that order). Source projects are resolved before the transaction (an error there sends no
// transaction) and again inside it; a change between the two is ErrAccountDeletionScopeChanged.
Status WithTemplateAccountDeletionWrite(const Database& db, const Context& ctx,
                                        const TemplatesPO& t, const AccountDeletionWriteFunc& write,
                                        std::span<const TemplatesPO> related = {});

// Runs write under the guard of the stored template id, as stored and as the changes will leave
// it: of the changes only "user_id" (its value's text read as a base-10 64-bit integer),
// "source_type" and "source_id" (texts) count; any other value of those keys is
// ErrAccountDeletionScopeChanged. The stored read's error (orm::ErrRecordNotFound for a missing or
// soft-deleted template) comes back unchanged.
Status WithStoredTemplateAccountDeletionWrite(const Database& db, const Context& ctx, int64_t id,
                                              const AccountDeletionWriteFunc& write,
                                              const orm::ColumnMap* changes = nullptr);

}  // namespace zelnor::database
