// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/gallery_listing.h"

namespace zelnor::database {

// The filter's conditions added to q, in this order: the base (status "approved", published,
// publicly visible), the certification, the keyword match, the category, the tags, the excluded
// ids. No order, limit, selection or join; Order plays no part. A zero EvaluationTime is read from
// the system clock here: the operations below fill it from the session's clock first.
orm::Query<TemplatesPO> applyApprovedPublishedTemplateFilters(
    orm::Query<TemplatesPO> q, const ApprovedPublishedTemplateFilter& filter);

// The keyword match added to q as one parenthesised condition: the lower-cased name, or the
// trimmed and lower-cased bio title of the author's creator profile, contains the keyword
// (LIKE with "%", the escaped keyword, "%", escape character "\"). keyword is normalised. On
// PostgreSQL it is "templates.id IN (the name matches UNION the profile-title matches)", each read
// through its trigram index (kTemplateSearchIndexesSQL).
orm::Query<TemplatesPO> whereTemplateSearchMatches(orm::Query<TemplatesPO> q,
                                                   std::string_view keyword);

// The rank of a template for a normalised keyword, lower is better: 0 the trimmed name equals
// it, 1 the trimmed bio title equals it, 2 the trimmed name starts with it, 3 the trimmed bio title
// starts with it, 4 the name contains it, 5 the trimmed bio title contains it, 6 none. A CASE
// expression without direction, with its six arguments: the keyword twice, the prefix pattern
// twice, the contains pattern twice.
orm::Expr templateSearchRankSQL(std::string_view keyword);

// Fails before any statement when a search keyword cannot be sent: bytes that are not UTF-8
// ("template search keyword is not valid UTF-8") or a NUL byte (wrapping orm::ErrNulInText).
Status checkTemplateSearchKeyword(std::string_view raw);

}  // namespace zelnor::database
