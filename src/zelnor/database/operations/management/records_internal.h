// The internal helpers of records.h: shared by the family's own sources and tests only.
#pragma once

#include <initializer_list>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/database/operations/management/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// ErrManagementInvalidText() for the first such text, else success.
Status checkManagementTexts(std::initializer_list<std::string_view> texts);
// The same over the text and JSON values of a column map.
Status checkManagementColumnTexts(const orm::ColumnMap& columns);

// checkManagementTexts over every text of the record.
Status checkManagementRecordTexts(const ManagementParseBatchPO& r);
Status checkManagementRecordTexts(const ManagementAuditLogPO& r);
Status checkManagementRecordTexts(const ManagementTrendSearchJobPO& r);
Status checkManagementRecordTexts(const ManagementTrendSearchArtifactPO& r);
Status checkManagementRecordTexts(const ManagementParseItemPO& r);

}  // namespace zelnor::database
