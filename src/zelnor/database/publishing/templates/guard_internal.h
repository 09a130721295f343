// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/guard.h"

namespace zelnor::database {

// The id of the project a template was made from, read through db (inside the guard, within its
// transaction): source_id for a "project" template (possibly empty); "" for an empty source id;
// otherwise the resource's project, or its thread's project. Errors of the resource and thread
// reads come back unchanged (orm::ErrRecordNotFound for a missing one); "template source resource
// unavailable" and "template source project unavailable" are plain errors.
Result<std::string> templateSourceProject(const Database& db, const Context& ctx,
                                          const TemplatesPO& t);

}  // namespace zelnor::database
