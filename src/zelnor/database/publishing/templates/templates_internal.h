// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/templates.h"

namespace zelnor::database {

// Ok for text PostgreSQL stores whole; otherwise "template <field> is not storable text" wrapping
// ErrTemplateInvalidText.
Status checkTemplateText(std::string_view field, std::string_view text);

}  // namespace zelnor::database
