// Display translations of published workflow apps (table workflow_app_translations): one row per
// app for its own title and description (version_id 0) and one per app version for that version's
// texts. Translations never touch the app's frozen canvas or its input and output contract.
//
// An operator saves against a source fingerprint of the app's texts and the source version's
// interface schema; the save is refused when either changed since it was read, advances the app's
// admin_revision and leaves a "translate" audit row. Saves lock the app row (FOR UPDATE) and no
// other row; they do not run under the account-deletion write scope. Reads take no locks.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/audit.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// One translated text and the fingerprint (WorkflowAppTextHash) of the source text it translates;
// the store keeps the fingerprint and does not check it.
struct WorkflowAppTranslation {
  std::string Text;
  std::string SourceHash;

  // {"source_hash", "text"}: keys in sorted order.
  static const json::Record<WorkflowAppTranslation>& JsonRecord();
  friend bool operator==(const WorkflowAppTranslation&, const WorkflowAppTranslation&) = default;
};

// Locale -> field name -> translation. Written as JSON with the keys of every level sorted; the
// store fixes neither locales nor field names.
using WorkflowAppTranslations =
    std::map<std::string, std::map<std::string, WorkflowAppTranslation>>;

// Lower-case hex SHA-256 of the text's bytes (64 characters).
std::string WorkflowAppTextHash(std::string_view text);

// The source fingerprint: WorkflowAppTextHash of the compact array [title, description, version
// id, interface schema], the schema as a string holding the column's text as the database
// returned it.
std::string WorkflowAppTranslationSourceHash(const database::WorkflowAppPO& app,
                                             const database::WorkflowAppVersionPO& version);

// The rows of the given apps whose version_id is 0 or one of version_ids, in no defined order: the
// metadata rows always come back. App ids below 1 are left out; no statement when none is left.
Result<std::vector<database::WorkflowAppTranslationPO>> ReadWorkflowAppTranslations(
    const Store& store, const Context& ctx, std::span<const int64_t> app_ids,
    std::span<const int64_t> version_ids);

// The app and the version that translations are made from.
struct WorkflowAppTranslationSourceResult {
  database::WorkflowAppPO App;
  database::WorkflowAppVersionPO Version;
};

// The translation source of the app, read without locks. An app id below 1:
// orm::ErrRecordNotFound, unsent.
Result<WorkflowAppTranslationSourceResult> WorkflowAppTranslationSource(const Store& store,
                                                                        const Context& ctx,
                                                                        int64_t app_id);

// In one transaction: locks the app's source, refuses with ErrWorkflowAppConflict a stale
// revision, another source version or another source hash (byte-wise), then writes the rows of
// version 0 (metadata) and version_id (fields), both always: each starts from its previous row,
// a locale with at least one field replaces that locale whole, a locale with no fields is
// removed, other locales stay. Then admin_revision + 1 (updated_at untouched) and one "translate"
// audit row with the previous and the written rows. Failures before anything is read: "operator
// is required", then orm::ErrRecordNotFound for an app id below 1. A previous row that does not
// decode, and any database error, come back unchanged; nothing is written then.
Status SaveWorkflowAppTranslations(const Store& store, const Context& ctx, int64_t app_id,
                                   int64_t version_id, const WorkflowAppAdminGuard& guard,
                                   std::string_view source_hash,
                                   const WorkflowAppTranslations& metadata,
                                   const WorkflowAppTranslations& fields);

}  // namespace zelnor::workflow
