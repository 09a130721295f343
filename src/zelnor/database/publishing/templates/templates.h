// Reads of the gallery's templates (the row record TemplatesPO, publishing/gallery/records.h).
#pragma once

#include <cstdint>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/gallery/records.h"

namespace zelnor::database {

// The live template with this id; orm::ErrRecordNotFound, unchanged, when there is none (a
// soft-deleted template is none), so callers can tell a missing template from a failure.
Result<TemplatesPO> GetTemplateByID(const Database& db, const Context& ctx, int64_t id);

}  // namespace zelnor::database
