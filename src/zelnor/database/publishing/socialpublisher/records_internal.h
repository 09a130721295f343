// The socialpublisher family's internal helpers.
#pragma once

#include "zelnor/database/publishing/socialpublisher/records.h"

namespace zelnor::database {

// ErrSocialPublisherInvalidText() for the first such text, else success.
Status checkSocialPublisherTexts(std::initializer_list<std::string_view> texts);

}  // namespace zelnor::database
