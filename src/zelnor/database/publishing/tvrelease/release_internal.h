// The tvrelease family's internal helpers.
#pragma once

#include "zelnor/database/publishing/tvrelease/release.h"

namespace zelnor::database::tvrelease {

// An index definition as PostgreSQL prints it with the casts to character varying or text, white
// space and parentheses removed.
std::string normalizeTVIndexText(std::string_view text);

}  // namespace zelnor::database::tvrelease
