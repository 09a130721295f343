// The templatereview family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templatereview/review_decisions.h"

namespace zelnor::database {

// The review version token of t: its review revision id when one is staged; otherwise TVVersion
// of [source type, source id, name, description, cover path, video cover path, preview path,
// aspect ratio, category, publicly visible, the media binding (object or null), the remix snapshot
// (its bytes in Base64, or null)]. A stored binding that does not decode is an error.
Result<std::string> reviewContentVersion(const TemplatesPO& t);

// The tag list a decision works on. The live tags for a staged revision of an approved project
// template; else tags when given, else the review view's. With the live row's membership managed,
// "zelnor_tv" is dropped and appended once at the end when the live tags hold it.
StringArray effectiveReviewTags(const TemplatesPO& live, const TemplatesPO& view,
                                const std::optional<std::vector<std::string>>& tags);

}  // namespace zelnor::database
