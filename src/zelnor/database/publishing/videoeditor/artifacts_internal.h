// The videoeditor family's internal helpers.
#pragma once

#include "zelnor/database/publishing/videoeditor/artifacts.h"

namespace zelnor::database {

// Drops the unique indexes on artifact_id and the retired columns, migrates the record, and drops
// such indexes again.
Status evolveVideoEditorUnderstandingArtifactTable(const Database* db);

// The names, ascending, of the table's unique indexes, other than the primary key's, whose one
// column is artifact_id.
Result<std::vector<std::string>> videoEditorUnderstandingArtifactIDUniqueIndexes(
    const Database* db);

}  // namespace zelnor::database
