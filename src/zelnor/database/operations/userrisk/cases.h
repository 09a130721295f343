// The case list of the back office, case reads and the manual review.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The one rule version whose publications count for the case list.
inline constexpr std::string_view kUserRiskPublishedRuleVersion = "user_risk_mvp_v11";

struct ListUserRiskCasesOption {
  std::string ScanID;         // '' for any
  int64_t UserID = 0;         // 0 or less for any; else the user as principal or member
  UserRiskCaseStatus Status;  // '' for any
  UserRiskSeverity Severity;  // '' for any
  bool IncludeHistorical = false;
  int Offset = 0;
  int Limit = 0;  // 1 to 100, otherwise 20
};

// A ranked page of cases: the current set, or, until a first scan of the counted rule version is
// published, also every case of direct scans that recorded no publication (every case with
// IncludeHistorical). Ranked by the metric "action_score" where present, else the score, then by
// score, newest first; read without evidence and with the subject normalised.
Result<UserRiskPage<UserRiskCasePO>> ListUserRiskCases(const Database& db, const Context& ctx,
                                                       const ListUserRiskCasesOption& opt);

// The full case with its subject normalised; none (no error) when there is none.
Result<std::optional<UserRiskCasePO>> GetUserRiskCase(const Database& db, const Context& ctx,
                                                      std::string_view caseID);

// The manual review of a pending case ("confirmed" or "dismissed"), a compare-and-set on the
// pending status: a case reviewed before is ErrUserRiskCaseConflict, a missing one the not-found
// error. The compare-and-set and the read-back of the case run in one transaction.
Result<std::optional<UserRiskCasePO>> ReviewUserRiskCase(const Database& db, const Context& ctx,
                                                         std::string_view caseID,
                                                         const UserRiskCaseStatus& status,
                                                         int64_t reviewerUserID,
                                                         std::string_view note);

}  // namespace zelnor::database
