// The internal helpers of records.h: shared by the family's own sources and tests only.
#pragma once

#include <initializer_list>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/database/operations/userrisk/records.h"

namespace zelnor::database {

// ErrUserRiskInvalidText() for the first such text, else success.
Status checkUserRiskTexts(std::initializer_list<std::string_view> texts);

}  // namespace zelnor::database
