// One id given by a caller to name a stored row. A blank id compares equal to every row whose
// column is empty (a root comment's root_id, a pending binding's skelt_project_id), and a padded
// one names no row the way its caller meant: stores refuse both before any statement.
#pragma once

#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor::database {

// Whether id can name a row: not empty and without white space at either end.
bool UsableID(std::string_view id);

// Whether id is empty or white space only: it names no row, and a read by it answers none without a
// statement.
bool BlankID(std::string_view id);

// Ok for a usable id; otherwise "<what> %q is blank or padded", wrapping orm::ErrRecordNotFound (no
// row has such an id), so callers that handle a missing row handle this one too.
Status CheckCallerID(std::string_view what, std::string_view id);

}  // namespace zelnor::database
