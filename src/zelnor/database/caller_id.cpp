/*
 * Judges an id by trimming it: an unchanged length means no white space at either end, an empty
 * result means blank.
 */
#include "zelnor/database/caller_id.h"

#include "zelnor/base/strings.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

// The empty check is needed because an empty id also keeps its length when trimmed, 0 == 0.
bool UsableID(std::string_view id) { return !id.empty() && TrimSpace(id).size() == id.size(); }

bool BlankID(std::string_view id) { return TrimSpace(id).empty(); }

Status CheckCallerID(std::string_view what, std::string_view id) {
  if (UsableID(id)) return Ok();
  return Errorf("%s %q is blank or padded: %w", what, id, orm::ErrRecordNotFound);
}

}  // namespace zelnor::database
