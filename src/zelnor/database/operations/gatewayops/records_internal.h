// The internal helpers of records.h: shared by the family's own sources and tests only.
#pragma once

#include <initializer_list>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/database/operations/gatewayops/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// ErrGatewayOpsInvalidText() for the first such text, else success.
Status checkGatewayOpsTexts(std::initializer_list<std::string_view> texts);
// The same over the text and JSON values of a column map.
Status checkGatewayOpsColumnTexts(const orm::ColumnMap& columns);
// checkGatewayOpsTexts over every text of the record.
Status checkGatewayOpsRecordTexts(const GatewayRequestRecordPO& r);
Status checkGatewayOpsRecordTexts(const GatewayRuleCandidatePO& r);
Status checkGatewayOpsRecordTexts(const GatewayRuleSetPO& r);

}  // namespace zelnor::database
