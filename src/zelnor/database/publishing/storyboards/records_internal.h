// The storyboards family's internal helpers.
#pragma once

#include "zelnor/database/publishing/storyboards/records.h"

namespace zelnor::database {

// The statuses of an export that is still to finish, in this order; every non-terminal guard uses
// this list.
const std::vector<std::string>& storyboardExportNonTerminalStatuses();

// The recovery protocol versions that the lease operations drive (1 to 7); every version guard uses
// this list.
const std::vector<int64_t>& storyboardExportSupportedRecoveryVersions();

// ErrStoryboardInvalidText() for the first such text, else success.
Status checkStoryboardTexts(std::initializer_list<std::string_view> texts);

// The same over every text and JSON column of the record.
Status checkStoryboardRecordTexts(const orm::Schema& schema, const void* record);

}  // namespace zelnor::database
