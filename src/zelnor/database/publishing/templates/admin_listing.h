// The moderators' and administrators' views of the templates: the queue of templates waiting for
// review and the administration list with its filter, its fixed sort orders and its counts. All
// read without locks; a count and a page are separate statements. Nothing is validated: a status,
// type or key that no row carries matches nothing, an unknown order falls back to the default, and
// a creation bound PostgreSQL cannot read as a time fails the statement with the database's error.
//
// The effective review state of a template is its review_status when not empty, else its status
// ("COALESCE(NULLIF(review_status, ''), status)"): a live template with a staged revision in review
// counts as pending, one whose staged revision was rejected as rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The publication window of approved, published, publicly visible templates.
struct AdminTemplatePublicationFilter {
  std::optional<Time> StartAt;      // inclusive lower bound of created_at
  Time EndAt;                       // exclusive upper bound of created_at
  std::optional<Time> CertifiedAt;  // only authors in the certified cohort at (EndAt, CertifiedAt)
};

// The administration filter; an empty text, a zero number or an absent value sets no condition.
struct AdminTemplateFilter {
  std::string TVPinTab;  // a TV tab whose public templates are listed ("all": the whole channel)
  std::optional<AdminTemplatePublicationFilter> Publication;
  int64_t TemplateID = 0;
  std::string Status;  // effective review state; ignored with TVPinTab
  int64_t UserID = 0;
  std::optional<std::vector<int64_t>> UserIDs;  // present and empty: no template
  std::string ProjectID;                        // trimmed
  std::string Category;
  std::string SourceType;
  std::string SourceProjectType;  // under the source project type rule
  std::optional<bool> IsPublished;
  std::string Keyword;         // name pattern, "%" and "_" acting as wildcards
  std::string CreatedAtStart;  // inclusive, a date-time text
  std::string CreatedAtEnd;    // inclusive, a date-time text
  std::string OrderBy;
  std::string OrderDir;  // "asc" or "desc"; anything else is "desc"
};

// The effective review state as SQL.
inline constexpr std::string_view kTemplateEffectiveReviewState =
    "COALESCE(NULLIF(review_status, ''), status)";

// The index of the review queue (the templates waiting, in their order), for the host's migration
// (the tests build it too): a page of the queue reads its rows, not the reviewed templates.
inline constexpr std::string_view kTemplatePendingQueueIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_templates_pending_queue ON templates (created_at, id) WHERE "
    "COALESCE(NULLIF(review_status, ''), status) = 'pending' AND deleted_at IS NULL";

// The indexes of the administration list's default order ("sort_order ASC NULLS LAST, created_at
// DESC, id DESC"), of every live template and of those of one effective review state, for the
// host's migration (the tests build them too). The other orders of the list sort its matches.
inline constexpr std::string_view kTemplateAdminPageIndexesSQL =
    "CREATE INDEX IF NOT EXISTS idx_templates_admin_page ON templates (sort_order ASC NULLS LAST, "
    "created_at DESC, id DESC) WHERE deleted_at IS NULL;"
    "CREATE INDEX IF NOT EXISTS idx_templates_admin_state_page ON templates "
    "((COALESCE(NULLIF(review_status, ''), status)), sort_order ASC NULLS LAST, created_at DESC, "
    "id "
    "DESC) WHERE deleted_at IS NULL";

// Templates whose effective review state is "pending", of the source project type when given,
// oldest first ("created_at ASC, id ASC"); limit and offset apply when above 0.
Result<std::vector<TemplatesPO>> ListPendingTemplatesWithSourceProjectType(
    const Database& db, const Context& ctx, std::string_view sourceProjectType, int limit,
    int offset);
Result<std::vector<TemplatesPO>> ListPendingTemplates(const Database& db, const Context& ctx,
                                                      int limit, int offset);
Result<int64_t> CountPendingTemplatesWithSourceProjectType(const Database& db, const Context& ctx,
                                                           std::string_view sourceProjectType);
Result<int64_t> CountPendingTemplates(const Database& db, const Context& ctx);

// The templates under the filter in its order, ended by the id: "id DESC" with a publication
// window, otherwise the id in the direction of the key before it, so tied rows (rows inserted
// together, sort_order 0 by default) are paged whole; limit and offset apply when above 0.
Result<std::vector<TemplatesPO>> ListAllTemplatesForAdminWithFilter(const Database& db,
                                                                    const Context& ctx,
                                                                    const AdminTemplateFilter& f,
                                                                    int limit, int offset);
Result<std::vector<TemplatesPO>> ListAllTemplatesForAdmin(const Database& db, const Context& ctx,
                                                          std::string_view status, int limit,
                                                          int offset);
Result<int64_t> CountAllTemplatesForAdminWithFilter(const Database& db, const Context& ctx,
                                                    const AdminTemplateFilter& f);
Result<int64_t> CountAllTemplatesForAdmin(const Database& db, const Context& ctx,
                                          std::string_view status);

}  // namespace zelnor::database
