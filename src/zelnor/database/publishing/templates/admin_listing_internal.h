// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/admin_listing.h"

namespace zelnor::database {

// The source project type rule: the trimmed text when it is exactly "workflow_canvas", else
// "canvas".
std::string adminSourceProjectType(std::string_view requested);

// q with the filter's conditions added in their fixed order; runs nothing. s builds the cohort
// sub-select of a publication window with CertifiedAt.
orm::Query<TemplatesPO> applyAdminTemplateFilters(const orm::Session& s, orm::Query<TemplatesPO> q,
                                                  const AdminTemplateFilter& f);

}  // namespace zelnor::database
